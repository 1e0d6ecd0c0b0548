#include "internal/base/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "internal/base/format.hpp"

namespace tesk::base {

namespace {

static_assert(sizeof(long) == 8, "mpz_class's long constructors must take 64 bits");

// Longer texts are refused by Parse: no amount, rate or quantity comes near
// it, and it bounds the work and memory a hostile text can ask for.
constexpr size_t kMaxLength = 4096;

// 10^0 .. 10^(kPowCache-1), built once; larger powers are computed.
constexpr int kPowCache = 64;

const std::array<mpz_class, kPowCache>& PowCache() {
  static const std::array<mpz_class, kPowCache> cache = [] {
    std::array<mpz_class, kPowCache> c;
    c[0] = 1;
    for (int i = 1; i < kPowCache; ++i) c[i] = c[i - 1] * 10;
    return c;
  }();
  return cache;
}

// 10^n (n >= 0): a cached power, or one computed into `scratch`.
const mpz_class& Pow10(int64_t n, mpz_class& scratch) {
  if (n < kPowCache) return PowCache()[n];
  mpz_ui_pow_ui(scratch.get_mpz_t(), 10, static_cast<unsigned long>(n));
  return scratch;
}

// x × 10^n (n >= 0) in place.
void MulPow10(mpz_class& x, int64_t n) {
  if (n <= 0 || x == 0) return;
  mpz_class scratch;
  mpz_mul(x.get_mpz_t(), x.get_mpz_t(), Pow10(n, scratch).get_mpz_t());
}

// `num` divided by `den` (den != 0), rounded half away from zero.
mpz_class DivRound(const mpz_class& num, const mpz_class& den) {
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  if (r != 0) {
    mpz_mul_2exp(r.get_mpz_t(), r.get_mpz_t(), 1);
    if (mpz_cmpabs(r.get_mpz_t(), den.get_mpz_t()) >= 0) {
      if ((sgn(num) < 0) != (sgn(den) < 0)) {
        q -= 1;
      } else {
        q += 1;
      }
    }
  }
  return q;
}

// out = a + b (or a − b) where a has scale sa, b has scale sb, at the larger scale.
void AddAligned(mpz_class& out, const mpz_class& a, int32_t sa, const mpz_class& b, int32_t sb,
                bool subtract) {
  auto op = subtract ? mpz_sub : mpz_add;
  if (sa == sb) {
    op(out.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    return;
  }
  mpz_class scratch, t;
  if (sa < sb) {
    mpz_mul(t.get_mpz_t(), a.get_mpz_t(), Pow10(sb - sa, scratch).get_mpz_t());
    op(out.get_mpz_t(), t.get_mpz_t(), b.get_mpz_t());
  } else {
    mpz_mul(t.get_mpz_t(), b.get_mpz_t(), Pow10(sa - sb, scratch).get_mpz_t());
    op(out.get_mpz_t(), a.get_mpz_t(), t.get_mpz_t());
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 10^0 .. 10^18, the powers of ten a long holds.
constexpr std::array<long, 19> kLongPow10 = [] {
  std::array<long, 19> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// The coefficient `c` at `places` decimals instead of `scale` (rescaled, or
// divided and rounded half away from zero), computed in a long without
// touching the heap: false when it or a step does not fit, and the caller
// takes the general path.
bool RoundedLong(const mpz_class& c, int32_t scale, int32_t places, long* out) {
  if (!c.fits_slong_p()) return false;
  const long v = c.get_si();
  const int64_t shift = static_cast<int64_t>(scale) - places;
  if (shift <= 0) {
    if (v == 0) {
      *out = 0;
      return true;
    }
    if (-shift >= static_cast<int64_t>(kLongPow10.size())) return false;
    return !__builtin_mul_overflow(v, kLongPow10[static_cast<size_t>(-shift)], out);
  }
  if (shift >= static_cast<int64_t>(kLongPow10.size())) return false;
  const long p = kLongPow10[static_cast<size_t>(shift)];
  long q = v / p;
  const long r = v % p;  // |r| < p <= 10^18, so 2|r| fits
  if (r != 0 && 2 * (r < 0 ? -r : r) >= p) q += v < 0 ? -1 : 1;
  *out = q;
  return true;
}

// The text of a coefficient whose digits (of its magnitude) are `digits`, with
// `scale` of them after the point.
std::string WithPoint(std::string_view digits, bool negative, int32_t scale_) {
  std::string out;
  out.reserve(digits.size() + static_cast<size_t>(scale_) + 3);
  if (negative) out.push_back('-');
  size_t scale = static_cast<size_t>(scale_);
  if (scale == 0) {
    out += digits;
  } else if (digits.size() > scale) {
    out.append(digits, 0, digits.size() - scale);
    out.push_back('.');
    out.append(digits.substr(digits.size() - scale));
  } else {
    out += "0.";
    out.append(scale - digits.size(), '0');
    out += digits;
  }
  return out;
}

// The text of the long `v` with `scale` decimals.
std::string LongLiteral(long v, int32_t scale) {
  // |LONG_MIN| does not fit a long; take the magnitude unsigned.
  const unsigned long m = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, m);
  return WithPoint(std::string_view(buf, static_cast<size_t>(end - buf)), v < 0, scale);
}

}  // namespace

Decimal::Decimal(int64_t v) : coef_(static_cast<long>(v)) {}

Decimal::Decimal(mpz_class coefficient, int32_t scale) : coef_(std::move(coefficient)), scale_(scale) {
  // A negative scale is folded into the coefficient: scales are never below 0.
  if (scale_ < 0) {
    MulPow10(coef_, -static_cast<int64_t>(scale_));
    scale_ = 0;
  }
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  if (text.size() > kMaxLength) {
    return Fail(Errorf("%w: a text of %d bytes is too long (at most %d)", ErrBadDecimal, text.size(),
                       kMaxLength));
  }
  auto bad = [&] { return Fail(Errorf("%w: %q", ErrBadDecimal, text)); };

  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The digits of the integer part and of the fraction, without the point.
  std::string digits;
  digits.reserve(text.size());
  size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && IsDigit(text[i])) {
    digits.push_back(text[i++]);
    ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      digits.push_back(text[i++]);
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return bad();

  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i >= text.size() || !IsDigit(text[i])) return bad();
    bool too_big = false;
    while (i < text.size() && IsDigit(text[i])) {
      exponent = exponent * 10 + (text[i++] - '0');
      if (exponent > kMaxExponent) {
        too_big = true;
        exponent = kMaxExponent + 1;  // saturate; the digits are still checked
      }
    }
    if (i == text.size() && too_big) {
      return Fail(Errorf("%w: %q has an exponent beyond ±%d", ErrBadDecimal, text, kMaxExponent));
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return bad();

  Decimal d;
  // Leading zeros are dropped so that the fast path covers "000…01".
  size_t first = digits.find_first_not_of('0');
  if (first != std::string::npos) {
    std::string_view significant = std::string_view(digits).substr(first);
    if (significant.size() <= 18) {
      long v = 0;
      for (char c : significant) v = v * 10 + (c - '0');
      d.coef_ = v;
    } else {
      d.coef_.set_str(std::string(significant), 10);
    }
  }
  if (negative) d.coef_ = -d.coef_;
  int64_t scale = static_cast<int64_t>(frac_digits) - exponent;
  if (scale >= 0) {
    d.scale_ = static_cast<int32_t>(scale);
  } else {
    MulPow10(d.coef_, -scale);
    d.scale_ = 0;
  }
  return d;
}

Decimal Decimal::MustParse(std::string_view text) {
  auto d = Parse(text);
  if (!d) {
    std::fprintf(stderr, "Decimal::MustParse: %s\n", d.error().message().c_str());
    std::abort();
  }
  return *std::move(d);
}

int Decimal::IntegerDigits() const {
  if (coef_ == 0) return 0;
  mpz_class a = abs(coef_);
  int64_t n = static_cast<int64_t>(mpz_sizeinbase(a.get_mpz_t(), 10));
  // mpz_sizeinbase may be one too large for base 10.
  if (n > 1) {
    mpz_class scratch;
    if (a < Pow10(n - 1, scratch)) --n;
  }
  return static_cast<int>(std::max<int64_t>(0, n - scale_));
}

Decimal Decimal::operator-() const {
  Decimal d = *this;
  d.coef_ = -d.coef_;
  return d;
}

Decimal Decimal::Abs() const {
  Decimal d = *this;
  d.coef_ = abs(d.coef_);
  return d;
}

Decimal Decimal::operator+(const Decimal& o) const {
  Decimal d;
  AddAligned(d.coef_, coef_, scale_, o.coef_, o.scale_, false);
  d.scale_ = std::max(scale_, o.scale_);
  return d;
}

Decimal Decimal::operator-(const Decimal& o) const {
  Decimal d;
  AddAligned(d.coef_, coef_, scale_, o.coef_, o.scale_, true);
  d.scale_ = std::max(scale_, o.scale_);
  return d;
}

// At one scale the sum is made in place, in the memory already held.
Decimal& Decimal::operator+=(const Decimal& o) {
  if (scale_ != o.scale_) return *this = *this + o;
  mpz_add(coef_.get_mpz_t(), coef_.get_mpz_t(), o.coef_.get_mpz_t());
  return *this;
}

Decimal& Decimal::operator-=(const Decimal& o) {
  if (scale_ != o.scale_) return *this = *this - o;
  mpz_sub(coef_.get_mpz_t(), coef_.get_mpz_t(), o.coef_.get_mpz_t());
  return *this;
}

Decimal Decimal::operator*(const Decimal& o) const {
  Decimal d;
  d.coef_ = coef_ * o.coef_;
  d.scale_ = scale_ + o.scale_;
  return d;
}

int Decimal::Cmp(const Decimal& o) const {
  int sa = sgn(coef_), sb = sgn(o.coef_);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Coefficients that fit a long, brought to one scale without the heap.
  if (coef_.fits_slong_p() && o.coef_.fits_slong_p()) {
    long a = coef_.get_si(), b = o.coef_.get_si();
    const int64_t shift = static_cast<int64_t>(scale_) - o.scale_;
    const size_t n = static_cast<size_t>(shift < 0 ? -shift : shift);
    if (n < kLongPow10.size() && !__builtin_mul_overflow(shift < 0 ? a : b, kLongPow10[n], shift < 0 ? &a : &b)) {
      return a < b ? -1 : (a > b ? 1 : 0);
    }
  }
  int c;
  if (scale_ == o.scale_) {
    c = cmp(coef_, o.coef_);
  } else {
    mpz_class scratch, t;
    if (scale_ < o.scale_) {
      mpz_mul(t.get_mpz_t(), coef_.get_mpz_t(), Pow10(o.scale_ - scale_, scratch).get_mpz_t());
      c = cmp(t, o.coef_);
    } else {
      mpz_mul(t.get_mpz_t(), o.coef_.get_mpz_t(), Pow10(scale_ - o.scale_, scratch).get_mpz_t());
      c = cmp(coef_, t);
    }
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  int c = Cmp(o);
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

Decimal Decimal::Round(int32_t places) const {
  if (long v; places >= 0 && RoundedLong(coef_, scale_, places, &v)) {
    Decimal d;
    if (v != 0) d.coef_ = v;
    d.scale_ = places;
    return d;
  }
  if (scale_ <= places) {
    Decimal d = *this;
    MulPow10(d.coef_, static_cast<int64_t>(places) - scale_);
    d.scale_ = places;
    return d;
  }
  mpz_class scratch;
  return Decimal(DivRound(coef_, Pow10(static_cast<int64_t>(scale_) - places, scratch)), places);
}

Decimal Decimal::Truncate(int32_t places) const {
  if (scale_ <= places) {
    Decimal d = *this;
    MulPow10(d.coef_, static_cast<int64_t>(places) - scale_);
    d.scale_ = places;
    return d;
  }
  mpz_class scratch, q;
  const mpz_class& p = Pow10(static_cast<int64_t>(scale_) - places, scratch);
  mpz_tdiv_q(q.get_mpz_t(), coef_.get_mpz_t(), p.get_mpz_t());
  return Decimal(std::move(q), places);
}

Result<Decimal> Decimal::Div(const Decimal& divisor, int32_t places) const {
  if (divisor.IsZero()) {
    return Fail(Errorf("%w: division of %s by zero", ErrBadDecimal, String()));
  }
  // a/b × 10^places = ca × 10^(sb − sa + places) / cb.
  int64_t e = static_cast<int64_t>(divisor.scale_) - scale_ + places;
  mpz_class num = coef_, den = divisor.coef_;
  if (e >= 0) {
    MulPow10(num, e);
  } else {
    MulPow10(den, -e);
  }
  return Decimal(DivRound(num, den), places);
}

Decimal Decimal::Normalized() const {
  Decimal d = *this;
  if (d.coef_ == 0) {
    d.scale_ = 0;
    return d;
  }
  while (d.scale_ > 0 && mpz_divisible_ui_p(d.coef_.get_mpz_t(), 10)) {
    mpz_divexact_ui(d.coef_.get_mpz_t(), d.coef_.get_mpz_t(), 10);
    --d.scale_;
  }
  return d;
}

std::string Decimal::String() const {
  if (coef_.fits_slong_p()) {
    long v = coef_.get_si();
    int32_t scale = v == 0 ? 0 : scale_;
    while (scale > 0 && v % 10 == 0) {
      v /= 10;
      --scale;
    }
    return LongLiteral(v, scale);
  }
  return Normalized().Literal();
}

std::string Decimal::StringFixed(int32_t places) const {
  if (long v; places >= 0 && RoundedLong(coef_, scale_, places, &v)) return LongLiteral(v, places);
  return Round(places).Literal();
}

std::string Decimal::Literal() const {
  if (coef_.fits_slong_p()) return LongLiteral(coef_.get_si(), scale_);
  return WithPoint(mpz_class(abs(coef_)).get_str(10), coef_ < 0, scale_);
}

bool Decimal::ToInt64(int64_t* out) const {
  mpz_class v;
  if (scale_ == 0) {
    v = coef_;
  } else {
    mpz_class scratch, r;
    mpz_tdiv_qr(v.get_mpz_t(), r.get_mpz_t(), coef_.get_mpz_t(), Pow10(scale_, scratch).get_mpz_t());
    if (r != 0) return false;
  }
  if (!v.fits_slong_p()) return false;
  if (out != nullptr) *out = v.get_si();
  return true;
}

}  // namespace tesk::base
