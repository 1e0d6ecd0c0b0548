#include "internal/cli/failure.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"

namespace tesk::cli {
namespace {

TEST(FailureTest, TablesKeepTheirOrder) {
  ASSERT_EQ(ErrorCodes().size(), 59u);
  EXPECT_EQ(ErrorCodes().front().code, "usage");
  EXPECT_EQ(ErrorCodes()[1].code, "input_unreadable");
  EXPECT_EQ(ErrorCodes().back().code, "internal");
  ASSERT_EQ(ExitCodes().size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(ExitCodes()[static_cast<size_t>(i)].code, i);
}

TEST(FailureTest, ExitCodeOf) {
  struct Case {
    std::string_view code;
    int status;
  } cases[] = {
      {"usage", 2}, {"attention_needed", 4}, {"xmllint_not_found", 5}, {"server_unavailable", 6},
      {"forbidden", 7}, {"internal", 1}, {"ledger_not_found", 3}, {"no_such_code", 1}, {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCodeOf(c.code), c.status) << c.code;
}

TEST(FailureTest, FoundThroughWrapping) {
  base::Error f = Fail("not_on_record", "no such CFE", "check the key");
  EXPECT_EQ(f.message(), "no such CFE");

  base::Error wrapped = base::Errorf("open: %w", base::Errorf("read: %w", f));
  const Failure* found = FailureOf(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "not_on_record");
  EXPECT_EQ(found->message, "no such CFE");
  EXPECT_EQ(found->hint, "check the key");

  // Of two failures, the first met from the outside in.
  base::Error two = base::Errorf("%w: %w", Fail("usage", "first", ""), Fail("internal", "second", ""));
  ASSERT_NE(FailureOf(two), nullptr);
  EXPECT_EQ(FailureOf(two)->message, "first");

  EXPECT_EQ(FailureOf(base::Error("plain")), nullptr);
}

}  // namespace
}  // namespace tesk::cli
