/*
 * Exercises the error model through its public calls: a Sentinel's identity is its address, Errorf
 * wraps only through %w and collects sentinels in argument order without repeats, As finds the
 * outermost matching detail, and Result and Status carry errors by value. The local sentinels and
 * the Failure detail serve as fixtures.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "internal/base/format.hpp"

namespace tesk::base {
namespace {

inline constexpr Sentinel ErrA{"a failed"};
inline constexpr Sentinel ErrB{"b failed"};
inline constexpr Sentinel ErrC{"c failed"};
inline constexpr Sentinel ErrSameText{"a failed"};  // same text, another identity

// A typed payload, as the command frame's failure is.
struct Failure : ErrorDetail {
  explicit Failure(std::string c) : code(std::move(c)) {}
  std::string code;
};

struct OtherDetail : ErrorDetail {};

TEST(Error, SentinelAsError) {
  Error e = ErrA;
  EXPECT_EQ(e.message(), "a failed");
  EXPECT_EQ(Error(ErrB).message(), "b failed");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
  EXPECT_FALSE(Is(e, ErrSameText));  // identity is the object, not its text
  // An Error built from a string alone carries no sentinel, so even matching text is not ErrA.
  EXPECT_FALSE(Is(Error("a failed"), ErrA));
}

TEST(Error, TwoLevelsAndTwoWrappedErrors) {
  // The inner error's sentinels are flattened into one list in left-to-right order, so Is is a
  // single linear search.
  Error err = Errorf("outer: %w", Errorf("%w: %w", ErrA, ErrB));
  EXPECT_EQ(err.message(), "outer: a failed: b failed");
  EXPECT_TRUE(Is(err, ErrA));
  EXPECT_TRUE(Is(err, ErrB));
  EXPECT_FALSE(Is(err, ErrC));
  ASSERT_EQ(err.sentinels().size(), 2u);
  EXPECT_EQ(err.sentinels()[0], &ErrA);
  EXPECT_EQ(err.sentinels()[1], &ErrB);
}

TEST(Error, WrapsOnlyThroughW) {
  Error inner = Errorf("%w: %s", ErrA, "detail");
  EXPECT_EQ(inner.message(), "a failed: detail");
  EXPECT_TRUE(Is(inner, ErrA));

  // %v and %s keep the text but drop the identity, as in Go.
  Error flat = Errorf("context: %v", inner);
  EXPECT_EQ(flat.message(), "context: a failed: detail");
  EXPECT_FALSE(Is(flat, ErrA));
  EXPECT_FALSE(Is(Errorf("%s", ErrB), ErrB));

  // A %w of a value that is not an error wraps nothing.
  Error bad = Errorf("%w", "text");
  // A %w on a non-error prints Go's bad-verb text and wraps nothing.
  EXPECT_EQ(bad.message(), "%!w(string=text)");
  EXPECT_TRUE(bad.sentinels().empty());

  // No arguments at all.
  EXPECT_EQ(Errorf("plain").message(), "plain");
}

TEST(Error, WrappedInArgumentOrderOnce) {
  // Sentinels follow the arguments' order, not the order in which the verbs appear in the format.
  Error reordered = Errorf("%[2]w then %[1]w", ErrA, ErrB);
  EXPECT_EQ(reordered.message(), "b failed then a failed");
  ASSERT_EQ(reordered.sentinels().size(), 2u);
  EXPECT_EQ(reordered.sentinels()[0], &ErrA);
  EXPECT_EQ(reordered.sentinels()[1], &ErrB);

  // Wrapping the same argument twice records its sentinel once.
  Error twice = Errorf("%[1]w / %[1]w", ErrC);
  EXPECT_EQ(twice.message(), "c failed / c failed");
  EXPECT_EQ(twice.sentinels().size(), 1u);
}

TEST(Error, AsFindsTheOutermostDetail) {
  Error inner = Error::WithDetail(std::make_shared<Failure>("inner"), "inner failure");
  Error middle = Errorf("middle: %w", inner);
  // WithDetail puts its own detail ahead of everything middle carries, so As on top finds "outer"
  // though "inner" lies below it.
  Error outer = Error::WithDetail(std::make_shared<Failure>("outer"), "outer failure", {middle});
  Error top = Errorf("top: %w", outer);

  ASSERT_NE(As<Failure>(middle), nullptr);
  EXPECT_EQ(As<Failure>(middle)->code, "inner");
  ASSERT_NE(As<Failure>(top), nullptr);
  EXPECT_EQ(As<Failure>(top)->code, "outer");
  EXPECT_EQ(As<OtherDetail>(top), nullptr);
  EXPECT_EQ(As<Failure>(Error("none")), nullptr);
  EXPECT_EQ(top.message(), "top: outer failure");

  // Two wrapped errors: the left one is met first.
  Error left = Error::WithDetail(std::make_shared<Failure>("left"), "left", {Error(ErrA)});
  Error right = Error::WithDetail(std::make_shared<Failure>("right"), "right", {Error(ErrB)});
  // With two wrapped errors the left argument's details come first, while both sides' sentinels
  // are kept.
  Error both = Errorf("%w and %w", left, right);
  EXPECT_EQ(both.message(), "left and right");
  ASSERT_NE(As<Failure>(both), nullptr);
  EXPECT_EQ(As<Failure>(both)->code, "left");
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, ErrB));
}

TEST(Error, ResultAndStatus) {
  // Fail turns the Error into std::unexpected, which converts to Status.
  auto fails = []() -> Status { return Fail(Errorf("step: %w", ErrC)); };
  Status s = fails();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrC));
  EXPECT_EQ(s.error().message(), "step: c failed");

  // Fail takes a Sentinel through Error's implicit constructor.
  auto named = []() -> Result<int> { return Fail(ErrA); };
  Result<int> r = named();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrA));

  Result<int> ok = 5;
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(Ok().has_value());

  // Copies keep identities and details.
  Error original = Error::WithDetail(std::make_shared<Failure>("x"), "m", {Error(ErrB)});
  Error copy = original;
  EXPECT_TRUE(Is(copy, ErrB));
  // Copying an Error copies the shared_ptrs, so both copies point at one Failure object.
  EXPECT_EQ(As<Failure>(copy), As<Failure>(original));
}

TEST(Error, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  // A text that does not start with a capital letter is kept as it is.
  const std::string unknown = ErrnoText(-1);
  ASSERT_FALSE(unknown.empty());
  EXPECT_FALSE(unknown[0] >= 'A' && unknown[0] <= 'Z');
}

}  // namespace
}  // namespace tesk::base
