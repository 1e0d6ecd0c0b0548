/*
 * Checks Decimal through its public calls: parsing keeps the written scale, comparison goes by
 * value, sums and products keep trailing zeros, rounding and division go half away from zero, and
 * the text forms, int64 conversion and integer-digit count give the values shown. Most tests are
 * case tables run under SCOPED_TRACE, so a failure names its input. Many cases sit at or past the
 * int64 limits, to show that results stay exact where 64-bit arithmetic would overflow.
 */
#include "internal/base/decimal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tesk::base {
namespace {

// MustParse aborts on a bad literal, so every string handed to D must be valid; refusals are
// tested through Parse instead.
Decimal D(std::string_view s) { return Decimal::MustParse(s); }

TEST(DecimalTest, ParseKeepsTheWrittenScale) {
  struct Case {
    std::string text;
    std::string coefficient;
    int32_t scale;
    std::string literal;
    std::string shortest;
  };
  const std::string big = std::string("1").append(1000, '0');  // 10^1000
  // Each row gives the input, the coefficient in base 10, the scale, Literal() and String().
  // "1.50e+1" has 2 written decimals less an exponent of 1, so scale 1, coefficient 150, literal
  // "15.0"; "1e2" would reach -2 and is held at 0 with coefficient 100. A sign on zero vanishes
  // ("-0.00" keeps scale 2 but prints "0.00"), and leading zeros drop ("007.10").
  const Case cases[] = {
      {"0", "0", 0, "0", "0"},
      {"12", "12", 0, "12", "12"},
      {"1.50", "150", 2, "1.50", "1.5"},
      {"2.000", "2000", 3, "2.000", "2"},
      {"-1.50", "-150", 2, "-1.50", "-1.5"},
      {"+3", "3", 0, "3", "3"},
      {".5", "5", 1, "0.5", "0.5"},
      {"5.", "5", 0, "5", "5"},
      {"-0.00", "0", 2, "0.00", "0"},
      {"-0.0", "0", 1, "0.0", "0"},
      {"-0", "0", 0, "0", "0"},
      {"100", "100", 0, "100", "100"},
      {"0.125", "125", 3, "0.125", "0.125"},
      {"007.10", "710", 2, "7.10", "7.1"},
      {"1.5e1", "15", 0, "15", "15"},
      {"1.5e-1", "15", 2, "0.15", "0.15"},
      {"1e2", "100", 0, "100", "100"},
      {"1E-2", "1", 2, "0.01", "0.01"},
      {"1.5e3", "1500", 0, "1500", "1500"},
      {"1.50e+1", "150", 1, "15.0", "15"},
      {"-2.5E0", "-25", 1, "-2.5", "-2.5"},
      {"1e1000", big, 0, big, big},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890123456789", 9,
       "123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
      {"-9223372036854775808", "-9223372036854775808", 0, "-9223372036854775808", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::Parse(c.text);
    // ASSERT ends this case on a refusal, so the later checks never dereference an empty Result;
    // the streamed message says why Parse refused.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->coefficient().get_str(), c.coefficient);
    EXPECT_EQ(d->scale(), c.scale);
    EXPECT_EQ(d->Literal(), c.literal);
    EXPECT_EQ(d->String(), c.shortest);
  }
}

TEST(DecimalTest, ParseRefuses) {
  // Five thousand digits is valid syntax, so its refusal can only come from a length limit; the
  // checks below expect "too long" in the message.
  const std::string long_text(5000, '1');
  // The refused inputs cover a bare sign, point or exponent, exponents past kMaxExponent either
  // way (1e1001 fails where 1e1000 parses), surrounding white space, separators, other bases, a
  // non-ASCII digit, doubled signs, a fractional exponent, Infinity and NaN.
  const std::string_view cases[] = {
      "", "1.2.3", "abc", "1e100000", "1e-100000", "1e1001", " 1", "1 ", "+", "-", ".", "-.", "1e", "1e+",
      "e5", "1,5", "0x10", "1_000", "١", "--1", "+-1", "1e5.5", "Infinity", "NaN", long_text,
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto d = Decimal::Parse(text);
    ASSERT_FALSE(d.has_value()) << d->Literal();
    // Every refusal, whatever its cause, carries the ErrBadDecimal identity and a message prefixed
    // with that sentinel's text.
    EXPECT_TRUE(Is(d.error(), ErrBadDecimal));
    EXPECT_TRUE(d.error().message().starts_with("invalid decimal: ")) << d.error().message();
  }
  EXPECT_EQ(Decimal::Parse("abc").error().message(), "invalid decimal: \"abc\"");
  EXPECT_NE(Decimal::Parse("1e100000").error().message().find("exponent"), std::string::npos);
  EXPECT_NE(Decimal::Parse(long_text).error().message().find("too long"), std::string::npos);
}

TEST(DecimalTest, ComparisonIsByValue) {
  EXPECT_EQ(D("2.000"), D("2"));
  EXPECT_EQ(D("2.000").scale(), 3);
  EXPECT_EQ(D("-0.00"), Decimal());
  EXPECT_LT(D("1.5"), D("1.50001"));
  EXPECT_GT(D("-1"), D("-1.01"));
  EXPECT_LT(D("-100"), D("0.001"));
  EXPECT_EQ(D("1.10").Cmp(D("1.1")), 0);
  EXPECT_EQ(D("1.11").Cmp(D("1.1")), 1);
  EXPECT_EQ(D("1.09").Cmp(D("1.1")), -1);
  // Where bringing both to one scale leaves 64 bits.
  EXPECT_EQ(D("9223372036854775807").Cmp(D("9223372036854775806.9")), 1);
  EXPECT_EQ(D("-9223372036854775808").Cmp(D("-9223372036854775807.99")), -1);
  EXPECT_EQ(D("1").Cmp(D("0.0000000000000000009")), 1);
  EXPECT_EQ(D("0.0000000000000000001").Cmp(D("0.00000000000000000010")), 0);
  EXPECT_EQ(D("-2").Cmp(D("-1.999999999999999999")), -1);
  EXPECT_EQ(D("1e2") <=> D("100.0"), std::strong_ordering::equal);
  EXPECT_EQ(Decimal(int64_t{42}), D("42.00"));
}

TEST(DecimalTest, Arithmetic) {
  struct Case {
    std::string_view a, b, sum, difference, product;
  };
  // Each row lists a, b and the expected Literal of a+b, a-b and a*b. A sum or difference takes
  // the larger scale (1.50 + 2.5 = 4.00) and a product the sum of both scales (1.50 × 2.5 = 3.750,
  // scale 2 + 1), and 0.1 + 0.2 is exactly 0.3.
  const Case cases[] = {
      {"1.50", "2.5", "4.00", "-1.00", "3.750"},
      {"0.1", "0.2", "0.3", "-0.1", "0.02"},
      {"999.00", "0.22", "999.22", "998.78", "219.7800"},
      {"-3", "0.001", "-2.999", "-3.001", "-0.003"},
      {"0", "-0.00", "0.00", "0.00", "0.00"},
      {"9223372036854775807", "1", "9223372036854775808", "9223372036854775806", "9223372036854775807"},
      {"-0.25", "0.25", "0.00", "-0.50", "-0.0625"},
      {"123456789012345678901234567890", "1", "123456789012345678901234567891",
       "123456789012345678901234567889", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ((D(c.a) + D(c.b)).Literal(), c.sum);
    EXPECT_EQ((D(c.a) - D(c.b)).Literal(), c.difference);
    EXPECT_EQ((D(c.a) * D(c.b)).Literal(), c.product);
    Decimal sum = D(c.a), difference = D(c.a);
    sum += D(c.b);
    difference -= D(c.b);
    EXPECT_EQ(sum.Literal(), c.sum);
    EXPECT_EQ(difference.Literal(), c.difference);
  }
  Decimal x = D("1.5");
  x += D("0.25");
  EXPECT_EQ(x.Literal(), "1.75");
  x -= D("2");
  EXPECT_EQ(x.Literal(), "-0.25");
  EXPECT_EQ((-x).Literal(), "0.25");
  EXPECT_EQ(x.Abs().Literal(), "0.25");
  EXPECT_EQ(x.Sign(), -1);
  EXPECT_TRUE(x.IsNegative());
  EXPECT_FALSE(x.IsZero());
  EXPECT_EQ((-Decimal()).String(), "0");
}

TEST(DecimalTest, RoundHalfAwayFromZero) {
  struct Case {
    std::string_view text;
    int32_t places;
    std::string_view want;
  };
  // Rounding works on the exact decimal, so 2.675 goes to 2.68 and -0.005 to -0.01; negative
  // places round left of the point (155 at -1 is 160), extra places only pad with zeros, and a
  // result that rounds to zero carries no sign (-0.004 gives 0.00).
  const Case cases[] = {
      {"0.005", 2, "0.01"},
      {"-0.005", 2, "-0.01"},
      {"2.675", 2, "2.68"},
      {"1.005", 2, "1.01"},
      {"0.004", 2, "0.00"},
      {"-0.004", 2, "0.00"},
      {"2.665", 2, "2.67"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"1.4999", 0, "1"},
      {"219.78", 2, "219.78"},
      {"1.5", 3, "1.500"},
      {"7", 2, "7.00"},
      {"33.333333", 2, "33.33"},
      {"0.71", 1, "0.7"},
      {"9.995", 2, "10.00"},
      {"155", -1, "160"},
      {"-155", -1, "-160"},
      {"144.9", -1, "140"},
      // Where a coefficient, a power of ten or a product leaves 64 bits.
      {"9223372036854775807", 2, "9223372036854775807.00"},
      {"-9223372036854775808", 0, "-9223372036854775808"},
      {"-922337203685477580.8", 0, "-922337203685477581"},
      {"92233720368547758.075", 2, "92233720368547758.08"},
      {"922337203685477580.75", 1, "922337203685477580.8"},
      {"123.456", 16, "123.4560000000000000"},
      {"123.456", 19, "123.4560000000000000000"},
      {"0.5000000000000000000", 0, "1"},
      {"-0.4999999999999999999", 0, "0"},
      {"0.0000000000000000005", 18, "0.000000000000000001"},
      {"0", 30, "0.000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.places));
    Decimal r = D(c.text).Round(c.places);
    EXPECT_EQ(r.Literal(), c.want);
    // StringFixed must agree with Round followed by Literal for every row.
    EXPECT_EQ(D(c.text).StringFixed(c.places), c.want);
  }
  // 1.005 loses its final 5 at two places; 1.010 only drops a trailing zero, which leaves the
  // value unchanged.
  EXPECT_TRUE(D("1.005").ChangesWhenRounded(2));
  EXPECT_FALSE(D("1.000").ChangesWhenRounded(2));
  EXPECT_FALSE(D("1.010").ChangesWhenRounded(2));
}

TEST(DecimalTest, Truncate) {
  struct Case {
    std::string_view text;
    int32_t places;
    std::string_view want;
  };
  // Truncation drops digits toward zero for either sign (-2.679 to -2.67) and pads like Round when
  // places exceed the scale.
  const Case cases[] = {
      {"2.679", 2, "2.67"}, {"-2.679", 2, "-2.67"}, {"0.009", 2, "0.00"},
      {"5", 2, "5.00"},     {"1.5", 0, "1"},        {"-1.5", 0, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(D(c.text).Truncate(c.places).Literal(), c.want);
  }
}

TEST(DecimalTest, Div) {
  struct Case {
    std::string_view a, b;
    int32_t places;
    std::string_view want;
  };
  // Rows give dividend, divisor, places and the quotient's Literal. The sign follows all four sign
  // pairs, the last kept digit rounds half away from zero (1/8 = 0.125 gives 0.13), and each
  // result has exactly `places` decimals: 0.001/1000 = 0.000001 is 0.0000 at four places.
  const Case cases[] = {
      {"10", "3", 16, "3.3333333333333333"},
      {"2", "3", 16, "0.6666666666666667"},
      {"-2", "3", 16, "-0.6666666666666667"},
      {"2", "-3", 16, "-0.6666666666666667"},
      {"-2", "-3", 16, "0.6666666666666667"},
      {"100", "3", 2, "33.33"},
      {"1", "8", 2, "0.13"},
      {"-1", "8", 2, "-0.13"},
      {"4050", "40.5", 2, "100.00"},
      {"1.5", "0.5", 0, "3"},
      {"0.001", "1000", 4, "0.0000"},
      {"0.001", "1000", 6, "0.000001"},
      {"123456789", "0.001", 0, "123456789000"},
      {"0", "7", 3, "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    auto q = D(c.a).Div(D(c.b), c.places);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(q->Literal(), c.want);
  }
  EXPECT_EQ(D("10").Div(D("3"))->Literal(), "3.3333333333333333");
  // "Divide, then round": 1.115's double rounding.
  EXPECT_EQ(D("100").Div(D("3"))->Round(2).Literal(), "33.33");

  // A zero divisor is refused whatever its scale, with ErrBadDecimal as identity.
  auto bad = D("1").Div(D("0.00"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadDecimal));
  EXPECT_NE(bad.error().message().find("by zero"), std::string::npos);
}

TEST(DecimalTest, NormalizedAndText) {
  struct Case {
    std::string_view text, normalized, fixed3;
  };
  // String() must equal Normalized().Literal(), and StringFixed(3) pads or rounds half away from
  // zero: 1234.5675 becomes 1234.568.
  const Case cases[] = {
      {"1.50", "1.5", "1.500"},       {"-0.0", "0", "0.000"},       {"100", "100", "100.000"},
      {"100.00", "100", "100.000"},   {"1e2", "100", "100.000"},    {"0.125", "0.125", "0.125"},
      {"-0.1250", "-0.125", "-0.125"}, {"40.50", "40.5", "40.500"}, {"1234.5675", "1234.5675", "1234.568"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808.000"},
      {"-92233720368547758.080", "-92233720368547758.08", "-92233720368547758.080"},
      {"92233720368547758080.0", "92233720368547758080", "92233720368547758080.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(D(c.text).Normalized().Literal(), c.normalized);
    EXPECT_EQ(D(c.text).String(), c.normalized);
    EXPECT_EQ(D(c.text).StringFixed(3), c.fixed3);
  }
  // Normalizing zero brings the scale down to 0 even when it was written with decimals.
  EXPECT_EQ(D("-0.00").Normalized().scale(), 0);
  EXPECT_EQ(Decimal(mpz_class(15), -2).Literal(), "1500");
  // Copies keep the scale, zero's included.
  const Decimal zero(mpz_class(0), 3), negative = D("-1.50");
  // The copy constructor skips copying a zero coefficient but must still copy the scale, so 0.000
  // stays 0.000.
  Decimal copy = zero;
  EXPECT_EQ(copy.Literal(), "0.000");
  copy = negative;
  EXPECT_EQ(copy.Literal(), "-1.50");
  EXPECT_EQ(Decimal(negative).Literal(), "-1.50");
  EXPECT_EQ(Decimal(mpz_class(-15), 3).Literal(), "-0.015");
}

TEST(DecimalTest, ToInt64) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t want;
  };
  // An integer value converts whatever its scale (42.000, 1e3), a fraction is refused (1.5), and
  // values one past either int64 bound are refused.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"42.000", true, 42},
      {"-7.0", true, -7},
      {"1e3", true, 1000},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.5", false, 0},
      {"0.001", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = -1;
    EXPECT_EQ(D(c.text).ToInt64(&got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(DecimalTest, IntegerDigits) {
  struct Case {
    std::string_view text;
    int want;
  };
  // The count is of digits before the point in the value, so fractions give 0, 1e10 gives 11 and
  // trailing fractional zeros (10000000.00) add nothing.
  const Case cases[] = {
      {"0", 0},         {"0.05", 0},  {"0.999", 0}, {"1", 1},      {"9.99", 1}, {"10", 2},
      {"-123.45", 3},   {"99", 2},    {"100", 3},   {"1e10", 11},  {"9999999", 7},
      {"10000000.00", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(D(c.text).IntegerDigits(), c.want);
  }
}

}  // namespace
}  // namespace tesk::base
