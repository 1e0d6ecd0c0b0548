// A port of Go's strconv.FormatFloat, for the %e %f %g %x %b verbs of the
// printer. Digits come from std::to_chars; the layout is strconv's.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "internal/base/internal.hpp"

namespace tesk::base {

namespace {

// strconv's decimalSlice: digits d[0:nd] with the decimal point before
// digit dp. Zero has nd == 0.
struct Decimal {
  // The digits with no sign and no point; after FromScientific or FromFixed the last one is never
  // '0', so 1200 is d "12" with dp 4.
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

// Dropping trailing zeros leaves the value unchanged because dp is untouched, so "1200" with dp 4
// becomes "12" with dp 4. When every digit was a zero the result is the canonical zero, nd 0 and
// dp 0.
void TrimZeros(Decimal& dec) {
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  if (dec.d.empty()) dec.dp = 0;
}

// Digits of std::to_chars' scientific output "[-]d[.ddd]e±xx".
Decimal FromScientific(std::string_view s) {
  Decimal dec;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') dec.d.push_back(c);
  }
  int exp = 0;
  // std::from_chars does not accept a leading '+', so it is skipped; a '-' is parsed with the
  // number, "e-05" giving -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  size_t lead = dec.d.find_first_not_of('0');
  if (lead == std::string::npos) {
    dec.d.clear();
    dec.dp = 0;
    return dec;
  }
  // Scientific output has one digit before the point, so the point sits exp + 1 digits in:
  // "1.2345e+02" gives d "12345", dp 3, that is 123.45.
  dec.dp = exp + 1;
  TrimZeros(dec);
  return dec;
}

// Digits of std::to_chars' fixed output "[-]ddd[.ddd]".
Decimal FromFixed(std::string_view s) {
  Decimal dec;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t point = s.find('.');
  std::string_view ip = s.substr(0, point);
  std::string_view fp = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  // Joins integer and fractional digits; dp is the integer digit count less the leading zeros
  // dropped. "0.00125" gives "000125", lead 3, d "125", dp 1 - 3 = -2. "123.40" gives d "1234", dp
  // 3.
  std::string all = std::string(ip) + std::string(fp);
  size_t lead = all.find_first_not_of('0');
  if (lead == std::string::npos) return dec;
  dec.d = all.substr(lead);
  dec.dp = static_cast<int>(ip.size()) - static_cast<int>(lead);
  TrimZeros(dec);
  return dec;
}

// Runs std::to_chars in one of three modes: shortest round-trip text when no format is given,
// shortest text in the given format when prec is negative, or exactly prec digits after the point.
template <class F>
std::string ToChars(F v, std::optional<std::chars_format> fmt, int prec) {
  // Large enough for any fixed output of a double with precision <= 1e6.
  std::string out(prec + 400, '\0');
  std::to_chars_result res;
  if (!fmt) {
    res = std::to_chars(out.data(), out.data() + out.size(), v);
  } else if (prec < 0) {
    res = std::to_chars(out.data(), out.data() + out.size(), v, *fmt);
  } else {
    res = std::to_chars(out.data(), out.data() + out.size(), v, *fmt, prec);
  }
  out.resize(res.ec == std::errc() ? static_cast<size_t>(res.ptr - out.data()) : 0);
  return out;
}

// strconv.fmtE.
void FmtE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
  // Does no rounding of its own: the caller asked std::to_chars for exactly the digits needed, and
  // missing ones print as zeros. d "12345", dp 3, prec 2 gives "1.23e+02"; zero prints exponent
  // +00.
  if (neg) dst.push_back('-');
  dst.push_back(d.nd() != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      dst.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  int exp = d.dp - 1;
  if (d.nd() == 0) exp = 0;
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

// strconv.fmtF.
void FmtF(std::string& dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    // When dp exceeds nd, zeros fill out the integer part: d "12" with dp 4 prints 1200. A dp of
    // zero or below leaves just the leading 0.
    int m = std::min(d.nd(), d.dp);
    dst.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Digit i after the point is d[dp + i - 1], and any index outside d reads as '0': d "125",
      // dp -2, prec 5 reads indexes -2 to 2, giving "0.00125".
      int j = d.dp + i - 1;
      dst.push_back(0 <= j && j < d.nd() ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

// The pieces of a finite float: value = mant × 2^(exp - mantbits), with mantbits 23 for float and
// 52 for double.
struct FloatBits {
  bool neg;
  uint64_t mant;
  int exp;
  unsigned mantbits;
  bool special;  // Inf or NaN, already written
};

// The first half of strconv.genericFtoa: sign, mantissa and exponent.
FloatBits Decompose(std::string& dst, double v, int bit_size) {
  // For bit_size 32 the value is first converted to float, so every later step sees the float's
  // bits.
  FloatBits fb{};
  unsigned expbits = 0;
  int bias = 0;
  uint64_t bits = 0;
  if (bit_size == 32) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    fb.mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    bits = std::bit_cast<uint64_t>(v);
    fb.mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  fb.neg = (bits >> (expbits + fb.mantbits)) != 0;
  int exp = static_cast<int>(bits >> fb.mantbits) & ((1 << expbits) - 1);
  uint64_t mant = bits & ((uint64_t{1} << fb.mantbits) - 1);
  if (exp == (1 << expbits) - 1) {
    dst += mant != 0 ? "NaN" : (fb.neg ? "-Inf" : "+Inf");
    fb.special = true;
    return fb;
  }
  // Subnormals use exponent field 1 with no implicit bit; normal numbers get the implicit 1 at bit
  // mantbits. 1.0 as a double has field 1023 and mant 2^52, giving exp 0.
  if (exp == 0) {
    ++exp;
  } else {
    mant |= uint64_t{1} << fb.mantbits;
  }
  fb.mant = mant;
  fb.exp = exp + bias;
  return fb;
}

// strconv.fmtB.
void FmtB(std::string& dst, const FloatBits& fb) {
  if (fb.neg) dst.push_back('-');
  dst += std::to_string(fb.mant);
  dst.push_back('p');
  // The binary exponent of the integer mant, in decimal: 1.0 prints 4503599627370496p-52.
  // std::to_string already writes the '-' of a negative exponent.
  int exp = fb.exp - static_cast<int>(fb.mantbits);
  if (exp >= 0) dst.push_back('+');
  dst += std::to_string(exp);
}

// strconv.fmtX.
void FmtX(std::string& dst, int prec, char fmt, const FloatBits& fb) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  // Moves the implicit bit from bit mantbits to bit 60, leaving 60 fraction bits, 15 hex digits,
  // below it.
  mant <<= 60 - fb.mantbits;
  // Subnormals lack that bit, so they shift up until their leading 1 reaches bit 60, each shift
  // taking one from exp; zero is left as it is.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec) * 4;
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even: extra holds the dropped bits, and ORing in the kept low bit makes an
    // exact half (1 << 59) round up only when the kept digits are odd.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // A carry out of the leading digit, as 0x1.f rounded to no digits becoming 0x2, is undone by
    // halving and adding one to exp.
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  std::string_view hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  if (fb.neg) dst.push_back('-');
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  // Shortest form prints hex digits until no set bits remain and omits the point when the fraction
  // is zero; an explicit precision prints exactly prec digits.
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else if (exp < 1000) {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 1000));
    dst.push_back(static_cast<char>('0' + exp / 100 % 10));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

}  // namespace

// strconv.AppendFloat(dst, v, fmt, prec, bitSize) for fmt in b e E f g G x X.
// Digits come from std::to_chars, which is exact: shortest round-trip
// digits, or the exact binary value rounded half to even, as strconv does.
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bit_size) {
  FloatBits fb = Decompose(dst, v, bit_size);
  if (fb.special) return;
  if (fmt == 'b') return FmtB(dst, fb);
  if (fmt == 'x' || fmt == 'X') return FmtX(dst, prec, fmt, fb);

  double a = std::fabs(v);
  bool shortest = prec < 0;
  Decimal digs;
  if (shortest) {
    // Shortest digits of a float come from the float itself, so they round-trip as float rather
    // than as double.
    std::string s = bit_size == 32 ? ToChars(static_cast<float>(a), std::chars_format::scientific, -1)
                                   : ToChars(a, std::chars_format::scientific, -1);
    digs = FromScientific(s);
    // prec is set so the layout prints exactly the shortest digits: for 0.1 (d "1", dp 0) %e gets
    // 0 and gives 1e-01, %f gets 1 and gives 0.1.
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(digs.nd() - 1, 0); break;
      case 'f': prec = std::max(digs.nd() - digs.dp, 0); break;
      default: prec = digs.nd(); break;  // g, G
    }
  } else if (fmt == 'f') {
    digs = FromFixed(ToChars(a, std::chars_format::fixed, prec));
  } else {
    // to_chars' scientific precision counts digits after the point, hence digits - 1. %e wants
    // prec + 1 significant digits; %g's precision already counts significant digits, with 0
    // meaning 1.
    int digits = prec;
    if (fmt == 'e' || fmt == 'E') {
      digits = prec + 1;
    } else {  // g, G
      if (prec == 0) prec = 1;
      digits = prec;
    }
    digs = FromScientific(ToChars(a, std::chars_format::scientific, digits - 1));
  }

  switch (fmt) {
    case 'e':
    case 'E':
      return FmtE(dst, fb.neg, digs, prec, fmt);
    case 'f':
      return FmtF(dst, fb.neg, digs, prec);
    default: {  // g, G
      int eprec = prec;
      // eprec is the exponent at which %g switches to e-form. A precision wider than the digits is
      // cut to nd when the integer part needs no zeros past the last digit; shortest output always
      // switches at 6.
      if (eprec > digs.nd() && digs.nd() >= digs.dp) eprec = digs.nd();
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      // 1234567.0 shortest has d "1234567", dp 7, exp 6 ≥ 6, so it prints 1.234567e+06; 0.0001 has
      // exp -4 and stays 0.0001.
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd()) prec = digs.nd();
        return FmtE(dst, fb.neg, digs, prec - 1, fmt == 'G' ? 'E' : 'e');
      }
      // 123.45 shortest has nd 5, dp 3, prec 5, leaving 2 places: 123.45. For 100 under %.5g, d
      // "1", dp 3, prec becomes 1, leaving 0 places: 100.
      if (prec > digs.dp) prec = digs.nd();
      return FmtF(dst, fb.neg, digs, std::max(prec - digs.dp, 0));
    }
  }
}

}  // namespace tesk::base
