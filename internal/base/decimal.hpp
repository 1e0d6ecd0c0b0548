// Exact decimals for money, quantities and rates: an arbitrary-precision
// integer coefficient and a base-10 scale (value = coefficient × 10^-scale).
// A decimal remembers the scale it was written with ("1.50" has scale 2,
// "2.000" scale 3); comparison is by value. Rounding is half away from zero.
// Never touches floating point.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "internal/base/error.hpp"

namespace tesk::base {

inline constexpr Sentinel ErrBadDecimal{"invalid decimal"};

class Decimal {
 public:
  static constexpr std::string_view kTypeName = "decimal.Decimal";
  // Exponents beyond this (either sign) are refused by Parse, so that a
  // hostile "1e999999999" cannot exhaust memory.
  static constexpr int kMaxExponent = 1000;

  Decimal() = default;  // 0 with scale 0
  Decimal(int64_t v);    // NOLINT(google-explicit-constructor)
  Decimal(mpz_class coefficient, int32_t scale);
  // A copy of zero takes no memory.
  Decimal(const Decimal& o) : scale_(o.scale_) {
    if (sgn(o.coef_) != 0) coef_ = o.coef_;
  }
  Decimal(Decimal&&) noexcept = default;
  Decimal& operator=(const Decimal&) = default;
  Decimal& operator=(Decimal&&) noexcept = default;
  ~Decimal() = default;

  // Reads "12", "-1.50", "+3", ".5", "5.", "1.5e3", "1E-2". The scale is the
  // number of decimals written, less the exponent, never below 0
  // ("1.5e1" = 15 scale 0, "1.5e-1" = 0.15 scale 2). White space is refused.
  static Result<Decimal> Parse(std::string_view text);
  // Like Parse, for a literal known to be valid; aborts on a bad literal.
  static Decimal MustParse(std::string_view text);

  const mpz_class& coefficient() const { return coef_; }
  int32_t scale() const { return scale_; }
  int Sign() const { return sgn(coef_); }
  bool IsZero() const { return coef_ == 0; }
  bool IsNegative() const { return coef_ < 0; }
  // The number of digits before the decimal point (0 for |x| < 1).
  int IntegerDigits() const;

  Decimal operator-() const;
  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal& operator+=(const Decimal& o);
  Decimal& operator-=(const Decimal& o);
  Decimal Abs() const;

  bool operator==(const Decimal& o) const { return Cmp(o) == 0; }
  std::strong_ordering operator<=>(const Decimal& o) const;
  int Cmp(const Decimal& o) const;

  // Rounded half away from zero to `places` decimals (scale becomes
  // `places`; a number with fewer decimals is only rescaled).
  Decimal Round(int32_t places) const;
  // Truncated toward zero to `places` decimals.
  Decimal Truncate(int32_t places) const;
  // The exact quotient rounded half away from zero to `places` decimals.
  // Division by zero is an error.
  Result<Decimal> Div(const Decimal& divisor, int32_t places = 16) const;
  // Whether rounding to `places` would change the value.
  bool ChangesWhenRounded(int32_t places) const { return Round(places) != *this; }
  // The same value with trailing fractional zeros dropped.
  Decimal Normalized() const;

  // Shortest text: no exponent, no trailing fractional zeros, "0" for zero
  // (never "-0"): 1.50 → "1.5", 2.000 → "2".
  std::string String() const;
  // Fixed text with exactly `places` decimals, rounded half away from zero.
  std::string StringFixed(int32_t places) const;
  // Text with the scale as written ("1.50" stays "1.50").
  std::string Literal() const;
  // The value as an int64 when it is an integer that fits.
  bool ToInt64(int64_t* out) const;

 private:
  mpz_class coef_ = 0;
  int32_t scale_ = 0;
};

}  // namespace tesk::base
