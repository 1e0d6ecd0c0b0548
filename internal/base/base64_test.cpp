/*
 * Checks base64 round trips for every tail length, fixed encodings, decoding with line ends and
 * padding together with the exact fault offsets, and base32 against the RFC 4648 vectors.
 */
#include "internal/base/base64.hpp"

#include <gtest/gtest.h>

namespace tesk::base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Sizes 0 to 5 hit each remainder modulo 3 at least once, and 256 covers every byte value,
  // including those above 0x7F.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 256u}) {
    std::string data = all.substr(0, n);
    std::string text = EncodeBase64(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  // These bytes produce "+" and "/", the last two alphabet characters.
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodesLikeTheStandardEncoding) {
  struct Case {
    std::string text;
    std::string want;  // decoded bytes, or the error when `fails`
    bool fails = false;
  };
  // Each expected offset points at the fault: the space at byte 8, the cut-short quantum that
  // starts at byte 4, and "-" or "_" where the character itself stands.
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmE=\n", "fooba"},
      {"Zm\n8=", "fo"},
      {"Zm9=", "fo"},  // leftover bits are not checked
      {"Zg=\n=", "f"},
      {"", ""},
      {"Zm9vYmFy ", "illegal base64 data at input byte 8", true},
      {"Zm9vYmE", "illegal base64 data at input byte 4", true},
      {"Zm8", "illegal base64 data at input byte 0", true},
      {"Z===", "illegal base64 data at input byte 1", true},
      {"Zg=", "illegal base64 data at input byte 3", true},
      {"Zg=x", "illegal base64 data at input byte 2", true},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4", true},
      {"Zm-v", "illegal base64 data at input byte 2", true},
      {"Zm9v_w==", "illegal base64 data at input byte 4", true},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.text);
    if (c.fails) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tesk::base

namespace tesk::base {
namespace {

TEST(Base32, RFC4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeBase32(in), want) << in;
  // The lower-case alphabet changes only the letters; the digits 2 to 7 stay the same.
  EXPECT_EQ(EncodeBase32("foobar", /*lower=*/true), "mzxw6ytboi");
}

}  // namespace
}  // namespace tesk::base
