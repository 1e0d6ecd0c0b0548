/*
 * Table tests for the BER reader and for the OBJECT IDENTIFIER and INTEGER codecs. Each reader
 * input is read with readBER, re-encoded with der() and compared with the expected DER, and the
 * sawBER flag is checked too. Malformed input must fail with the exact message. The other tests
 * build elements with berOID, berPrimitive and berInteger and round-trip them through decodeOID
 * and decodeInt64.
 */
#include "internal/sign/internal.hpp"

#include <gtest/gtest.h>

#include "internal/sign/testing.hpp"

namespace tesk::sign {
namespace {

using testing::Hex;
using testing::Unhex;

// One row of the reader table. An error of "*" means only that the input must read; an empty error
// means success, with `der` as the expected rewrite.
struct readCase {
  const char* name;
  std::string in;      // hex
  std::string der;     // hex of the rewrite, or empty when an error is expected
  bool sawBER;
  std::string error;
};

// Concatenates n copies of s; used for long contents and for deep nesting.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReadBER, RewritesBERFormsAndRefusesMalformedInput) {
  const readCase cases[] = {
      {"DER stays as it is", "3005 0403 414243", "3005 0403 414243", false, ""},
      {"indefinite length", "3080 0401 41 0000", "3003 040141", true, ""},
      {"pieced OCTET STRING joined", "2480 0401 41 0402 4243 0000", "0403414243", true, ""},
      {"pieces of pieces", "2480 2480 0401 41 0000 0401 42 0000", "04024142", true, ""},
      {"pieced UTF8String joined", "2c07 0c01 61 0c02 6263", "0c03616263", true, ""},
      {"long-form length below 128", "0481 05 4142434445", "0405 4142434445", true, ""},
      {"long-form length with a leading zero", "0482 0001 41", "0401 41", true, ""},
      {"long-form length of 128 is DER", "0481 80" + repeat("41", 128), "0481 80" + repeat("41", 128), false, ""},
      {"high tag number", "9f8100 00", "9f8100 00", false, ""},
      {"set members keep their order", "3106 0201 02 0201 01", "3106 0201 02 0201 01", false, ""},
      {"depth 40 is accepted", repeat("3080", 41) + repeat("0000", 41), "", true, "*"},
      {"depth 41", repeat("3080", 42) + repeat("0000", 42), "", false, "BER: nested too deep"},
      {"five length octets", "0485 0000000001 41", "", false, "BER: bad length"},
      {"more length octets than data", "0484 0000", "", false, "BER: bad length"},
      {"primitive with an open length", "0480 0000", "", false, "BER: a primitive element with an open length"},
      {"UTF8String in OCTET STRING pieces", "2c80 0401 61 0000", "", false, "BER: a string in pieces of another type"},
      {"one byte", "04", "", false, "BER: truncated"},
      {"contents cut short", "0405 4142", "", false, "BER: truncated"},
      {"open length never closed", "3080 0401 41", "", false, "BER: truncated"},
      {"no length after the tag", "1f8100", "", false, "BER: truncated"},
      {"tag of five octets", "1fffffffff01 00", "", false, "BER: bad tag"},
      {"tag cut short", "1f81", "", false, "BER: bad tag"},
      {"child overruns its parent", "3003 0405 41", "", false, "BER: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool saw = false;
    std::string in = Unhex(c.in);
    auto r = readBER(in, 0, saw);
    // The depth-40 row nests 41 indefinite-length SEQUENCEs, which puts the innermost at depth 40,
    // the deepest allowed, so only success is checked. The next row's 42 levels go one past the
    // limit.
    if (c.error == "*") {  // only that it reads
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Every successful row is exactly one whole element, so nothing may be left after it.
    EXPECT_TRUE(r->rest.empty());
    EXPECT_EQ(Hex(r->element.der()), Hex(Unhex(c.der)));
    EXPECT_EQ(saw, c.sawBER);
  }
}

// readBER consumes only one element. Of "0401 41 0500" it reads the OCTET STRING and returns the
// remaining two octets in `rest`.
TEST(ReadBER, LeavesWhatFollowsTheElement) {
  bool saw = false;
  std::string in = Unhex("0401 41 0500");
  auto r = readBER(in, 0, saw);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Hex(r->rest), "0500");
  EXPECT_EQ(r->element.tag, 4u);
}

TEST(DecodeOID, DottedFormAndMalformedIdentifiers) {
  EXPECT_EQ(*decodeOID(berOID("1.2.840.113549.1.7.1")), "1.2.840.113549.1.7.1");
  EXPECT_EQ(*decodeOID(berOID("2.999.3")), "2.999.3");
  EXPECT_EQ(Hex(berOID("1.2.840.113549.2.5").der()), "06082a864886f70d0205");
  // Three malformed contents: empty, a last sub-identifier left open by its continuation bit, and
  // a sub-identifier padded with a leading 0x80 octet.
  for (const char* bad : {"", "2a86", "2a8048"}) {
    auto r = decodeOID(berPrimitive(kUniversal, kTagOID, Unhex(bad)));
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // An element that is not tagged as an OBJECT IDENTIFIER is refused, even though it has contents.
  EXPECT_FALSE(decodeOID(berOctets("x")).has_value());
}

TEST(DecodeInt64, DERIntegersOnly) {
  struct {
    const char* hex;
    int64_t want;
  } good[] = {{"00", 0}, {"7f", 127}, {"0080", 128}, {"ff", -1}, {"ff7f", -129}, {"200001", 2097153},
              {"7fffffffffffffff", INT64_MAX}};
  for (const auto& g : good) {
    auto r = decodeInt64(berPrimitive(kUniversal, kTagInteger, Unhex(g.hex)));
    ASSERT_TRUE(r.has_value()) << g.hex;
    EXPECT_EQ(*r, g.want) << g.hex;
    // Each value must also round-trip: berInteger has to produce the same minimal contents. For
    // example, 128 needs its leading 00 so it is not read as a negative number.
    EXPECT_EQ(Hex(berInteger(g.want).value), g.hex);
  }
  // Refused: empty contents, the non-minimal 0001 and ff80, and nine octets whose value is greater
  // than INT64_MAX.
  for (const char* bad : {"", "0001", "ff80", "008000000000000000"}) {
    EXPECT_FALSE(decodeInt64(berPrimitive(kUniversal, kTagInteger, Unhex(bad))).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tesk::sign
