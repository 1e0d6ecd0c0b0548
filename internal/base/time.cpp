// Instants, RFC 3339 text and Go's duration syntax, after Go's package time.
// Civil dates use the days-from-civil algorithms std::chrono is built on,
// on 64-bit integers, so that nothing depends on the process's time zone,
// locale or C library (no mktime, timegm or strptime).
//
// The parser follows the structure of Go's time.Parse for the three fixed
// layouts used here, so that its refusals carry Go's messages ("parsing
// time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T"",
// "parsing time "x": month out of range", "extra text: ..."). Where it
// differs from Go's time.Parse(time.RFC3339, ...):
//   - lower-case "t" and "z" are accepted (RFC 3339 allows them; Go does not);
//   - at most 9 fraction digits, after a point only (Go reads any number,
//     drops those past 9, and also takes a comma);
//   - the hour must have two digits and a zone offset be at most 23:59 (Go's
//     fallback parser takes "T1:04:05" and offsets up to 24:60);
//   - instants must fit 64-bit nanoseconds, 1677-09-21 to 2262-04-11.
#include "internal/base/time.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/format.hpp"

namespace tesk::base {

// H. Hinnant's days_from_civil and civil_from_days, the algorithms behind
// std::chrono::sys_days.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

YMD CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// The instant of normalised civil fields, or nothing when it does not fit
// in 64-bit nanoseconds (about 1677-09-21 to 2262-04-11).
std::optional<Time> CivilToTime(int64_t year, int64_t month, int64_t day, int64_t hour,
                                int64_t minute, int64_t second, int64_t nanosecond,
                                int64_t offset_seconds) {
  // Month into 1..12, carrying into the year (Go's Date does the same).
  year += FloorDiv(month - 1, 12);
  month = FloorMod(month - 1, 12) + 1;
  // Nanoseconds into 0..999999999, carrying into the seconds.
  second += FloorDiv(nanosecond, kNanosPerSecond);
  nanosecond = FloorMod(nanosecond, kNanosPerSecond);
  // Keep the year where the day count cannot overflow.
  if (year < -1'000'000'000 || year > 1'000'000'000) return std::nullopt;
  int64_t days = DaysFromCivil(year, month, 1);
  int64_t secs = 0;
  int64_t part = 0;
  if (__builtin_add_overflow(days, day - 1, &days)) return std::nullopt;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &secs)) return std::nullopt;
  if (__builtin_mul_overflow(hour, int64_t{3600}, &part) || __builtin_add_overflow(secs, part, &secs)) {
    return std::nullopt;
  }
  if (__builtin_mul_overflow(minute, int64_t{60}, &part) || __builtin_add_overflow(secs, part, &secs)) {
    return std::nullopt;
  }
  if (__builtin_add_overflow(secs, second, &secs)) return std::nullopt;
  if (__builtin_sub_overflow(secs, offset_seconds, &secs)) return std::nullopt;
  // Before 1970 a second and a negative part of it, so that the earliest
  // instant (-2^63 ns) is reached without passing through an overflow.
  if (secs < 0 && nanosecond > 0) {
    secs += 1;
    nanosecond -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanosecond, &ns)) {
    return std::nullopt;
  }
  return Time(Duration(ns));
}

// Go's time.quote: double quotes, `"` and `\` escaped, every byte of a
// control or non-ASCII character as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void AppendInt(std::string& b, int64_t v, int width) {
  if (v < 0) {
    b += '-';
    v = -v;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) b += '0';
  while (n > 0) b += digits[--n];
}

// ".123" for the fraction of a second without trailing zeros; nothing when
// it is zero (Go's ".999999999").
void AppendFraction(std::string& b, int64_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  b += '.';
  b.append(digits, n);
}

// Go's "-0700" / "-07:00": sign, hours, [colon,] minutes; the offset's
// seconds are dropped as Go drops them.
void AppendNumericZone(std::string& b, int offset_seconds, bool colon) {
  int zone = offset_seconds / 60;
  if (zone < 0) {
    b += '-';
    zone = -zone;
  } else {
    b += '+';
  }
  AppendInt(b, zone / 60, 2);
  if (colon) b += ':';
  AppendInt(b, zone % 60, 2);
}

void AppendDateTime(std::string& b, const Civil& c, char sep) {
  AppendInt(b, c.year, 4);
  b += '-';
  AppendInt(b, c.month, 2);
  b += '-';
  AppendInt(b, c.day, 2);
  b += sep;
  AppendInt(b, c.hour, 2);
  b += ':';
  AppendInt(b, c.minute, 2);
  b += ':';
  AppendInt(b, c.second, 2);
}

// ---- Parsing ---------------------------------------------------------------

enum class Elem { kLiteral, kYear, kMonth, kDay, kHour, kMinute, kSecond, kZone };

struct Chunk {
  Elem elem;
  std::string_view text;  // the literal, or the layout's text of the element
};

constexpr std::array<Chunk, 12> kRFC3339Chunks = {{
    {Elem::kYear, "2006"},
    {Elem::kLiteral, "-"},
    {Elem::kMonth, "01"},
    {Elem::kLiteral, "-"},
    {Elem::kDay, "02"},
    {Elem::kLiteral, "T"},
    {Elem::kHour, "15"},
    {Elem::kLiteral, ":"},
    {Elem::kMinute, "04"},
    {Elem::kLiteral, ":"},
    {Elem::kSecond, "05"},
    {Elem::kZone, "Z07:00"},
}};

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kLocalLayout = "2006-01-02T15:04:05";
constexpr std::string_view kDayLayout = "2006-01-02";

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  bool has_zone = false;
  int offset = 0;
};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum with fixed = true: exactly two digits.
bool GetTwo(std::string_view& s, int& out) {
  if (!IsDigit(s, 0) || !IsDigit(s, 1)) return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// "cannot parse <value> as <element>" (Go's ParseError without a message).
Error CannotParse(std::string_view layout, std::string_view value, std::string_view rest,
                  std::string_view elem) {
  return Errorf("parsing time %s as %s: cannot parse %s as %s", TimeQuote(value), TimeQuote(layout),
                TimeQuote(rest), TimeQuote(elem));
}

// Go's ParseError with a message: "parsing time <value><message>".
Error ParseMessage(std::string_view value, std::string_view message) {
  return Errorf("parsing time %s%s", TimeQuote(value), message);
}

// Reads `value` by the first `count` chunks of the RFC 3339 layout (which
// are the whole of `layout`): the day layout is its first five chunks, the
// zone-less layout all but the last. Lower-case "t" and "z" are accepted.
Result<Fields> ParseLayout(std::string_view value, std::string_view layout, size_t count) {
  const std::string_view whole = value;
  Fields f;
  for (size_t i = 0; i < count; ++i) {
    const Chunk& c = kRFC3339Chunks[i];
    const std::string_view hold = value;
    bool ok = true;
    std::string_view range;  // Go's rangeErrString
    switch (c.elem) {
      case Elem::kLiteral: {
        const char want = c.text[0];
        const bool match = !value.empty() &&
                           (value[0] == want || (want == 'T' && value[0] == 't'));
        if (!match) return Fail(CannotParse(layout, whole, value, c.text));
        value.remove_prefix(1);
        continue;
      }
      case Elem::kYear:
        if (value.size() < 4 || !IsDigit(value, 0) || !IsDigit(value, 1) || !IsDigit(value, 2) ||
            !IsDigit(value, 3)) {
          ok = false;
          break;
        }
        f.year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
        value.remove_prefix(4);
        break;
      case Elem::kMonth:
        ok = GetTwo(value, f.month);
        if (ok && (f.month < 1 || f.month > 12)) range = "month";
        break;
      case Elem::kDay:
        // The day is checked against its month once everything is read, as Go does.
        ok = GetTwo(value, f.day);
        break;
      case Elem::kHour:
        // Go's fallback parser also takes a one-digit hour; RFC 3339 wants two.
        ok = GetTwo(value, f.hour);
        if (ok && f.hour >= 24) range = "hour";
        break;
      case Elem::kMinute:
        ok = GetTwo(value, f.minute);
        if (ok && f.minute >= 60) range = "minute";
        break;
      case Elem::kSecond:
        ok = GetTwo(value, f.second);
        if (!ok) break;
        if (f.second >= 60) {
          range = "second";
          break;
        }
        // A fraction of one or more digits after the seconds.
        if (value.size() >= 2 && value[0] == '.' && IsDigit(value, 1)) {
          size_t n = 1;
          while (IsDigit(value, n)) ++n;
          const size_t digits = n - 1;
          if (digits > 9) {
            return Fail(ParseMessage(whole, ": fraction of a second longer than 9 digits"));
          }
          int64_t ns = 0;
          for (size_t k = 1; k < n; ++k) ns = ns * 10 + (value[k] - '0');
          for (size_t k = digits; k < 9; ++k) ns *= 10;
          f.nanos = ns;
          value.remove_prefix(n);
        }
        break;
      case Elem::kZone: {
        if (!value.empty() && (value[0] == 'Z' || value[0] == 'z')) {
          value.remove_prefix(1);
          f.has_zone = true;
          f.offset = 0;
          break;
        }
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        std::string_view hh = value.substr(1, 2);
        std::string_view mm = value.substr(4, 2);
        const char sign = value[0];
        value.remove_prefix(6);
        int hr = 0;
        int mi = 0;
        ok = GetTwo(hh, hr) && GetTwo(mm, mi);
        if (ok && hr > 23) range = "time zone offset hour";
        if (ok && mi > 59) range = "time zone offset minute";
        if (sign != '+' && sign != '-') ok = false;
        f.has_zone = true;
        f.offset = (hr * 60 + mi) * 60 * (sign == '-' ? -1 : 1);
        break;
      }
    }
    if (!range.empty()) return Fail(ParseMessage(whole, Format(": %s out of range", range)));
    if (!ok) return Fail(CannotParse(layout, whole, hold, c.text));
  }
  if (!value.empty()) return Fail(ParseMessage(whole, ": extra text: " + TimeQuote(value)));
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return Fail(ParseMessage(whole, ": day out of range"));
  return f;
}

Result<Time> FieldsToTime(std::string_view value, const Fields& f, int offset_seconds) {
  auto t = CivilToTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos, offset_seconds);
  if (!t) {
    // Go's times reach far wider; ours are 64-bit nanoseconds since 1970.
    return Fail(ParseMessage(value, ": outside the instants that can be held (1677-09-21 to 2262-04-11)"));
  }
  return *t;
}

}  // namespace

Result<ParsedTime> ParseRFC3339(std::string_view s) {
  auto f = ParseLayout(s, kRFC3339Layout, kRFC3339Chunks.size());
  if (!f) return Fail(f.error());
  auto t = FieldsToTime(s, *f, f->offset);
  if (!t) return Fail(t.error());
  return ParsedTime{*t, f->offset};
}

Result<Time> ParseLocalTime(std::string_view s, int offset_seconds) {
  auto f = ParseLayout(s, kLocalLayout, kRFC3339Chunks.size() - 1);
  if (!f) return Fail(f.error());
  return FieldsToTime(s, *f, offset_seconds);
}

Result<Time> ParseDay(std::string_view s, int offset_seconds) {
  auto f = ParseLayout(s, kDayLayout, 5);
  if (!f) return Fail(f.error());
  return FieldsToTime(s, *f, offset_seconds);
}

namespace {

// The civil fields of a count of seconds since 1970 (the nanosecond 0).
Civil CivilOfSeconds(int64_t secs) {
  const int64_t days = FloorDiv(secs, kSecondsPerDay);
  const int64_t sod = secs - days * kSecondsPerDay;
  const YMD ymd = CivilFromDays(days);
  Civil c{};
  c.year = static_cast<int>(ymd.year);
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return c;
}

// The seconds since 1970 of parsed fields; four-digit years cannot overflow.
Seconds FieldsToSeconds(const Fields& f, int offset_seconds) {
  const int64_t days = DaysFromCivil(f.year, f.month, f.day);
  return Seconds(std::chrono::seconds(days * kSecondsPerDay + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 +
                                      f.second - offset_seconds));
}

}  // namespace

Result<Seconds> ParseRFC3339Seconds(std::string_view s) {
  auto f = ParseLayout(s, kRFC3339Layout, kRFC3339Chunks.size());
  if (!f) return Fail(f.error());
  return FieldsToSeconds(*f, f->offset);
}

Result<Seconds> ParseDaySeconds(std::string_view s, int offset_seconds) {
  auto f = ParseLayout(s, kDayLayout, 5);
  if (!f) return Fail(f.error());
  return FieldsToSeconds(*f, offset_seconds);
}

namespace {

// RFC 3339's form of the civil time `c` at `offset_seconds`, with the
// fraction of a second only when `fraction`.
std::string RFC3339Of(const Civil& c, int offset_seconds, bool fraction) {
  std::string b;
  b.reserve(35);
  AppendDateTime(b, c, 'T');
  if (fraction) AppendFraction(b, c.nanosecond);
  if (offset_seconds == 0) {
    b += 'Z';
  } else {
    AppendNumericZone(b, offset_seconds, true);
  }
  return b;
}

}  // namespace

std::string FormatRFC3339Seconds(Seconds t, int offset_seconds) {
  return RFC3339Of(CivilOfSeconds(t.time_since_epoch().count() + offset_seconds), offset_seconds, false);
}

Civil ToCivil(Time t, int offset_seconds) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
  Civil c = CivilOfSeconds(secs + offset_seconds);
  c.nanosecond = nanos;
  return c;
}

Time FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
               int offset_seconds) {
  if (auto t = CivilToTime(year, month, day, hour, minute, second, nanosecond, offset_seconds)) return *t;
  // Beyond what 64-bit nanoseconds hold: the nearest end, found roughly.
  const double approx_days = (static_cast<double>(year) - 1970.0) * 365.2425 +
                             (static_cast<double>(month) - 1.0) * 30.436875 + (static_cast<double>(day) - 1.0);
  const double approx_secs = approx_days * 86400.0 + static_cast<double>(hour) * 3600.0 +
                             static_cast<double>(minute) * 60.0 + static_cast<double>(second) +
                             static_cast<double>(nanosecond) / 1e9 - static_cast<double>(offset_seconds);
  return approx_secs < 0 ? Time::min() : Time::max();
}

bool ValidDate(int year, int month, int day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(month, year);
}

std::string FormatRFC3339(Time t, int offset_seconds) {
  return RFC3339Of(ToCivil(t, offset_seconds), offset_seconds, false);
}

std::string FormatRFC3339Nano(Time t, int offset_seconds) {
  return RFC3339Of(ToCivil(t, offset_seconds), offset_seconds, true);
}

std::string FormatGoDefault(Time t, int offset_seconds, std::string_view zone) {
  const Civil c = ToCivil(t, offset_seconds);
  std::string b;
  b.reserve(40);
  AppendDateTime(b, c, ' ');
  AppendFraction(b, c.nanosecond);
  b += ' ';
  AppendNumericZone(b, offset_seconds, false);
  b += ' ';
  if (!zone.empty()) {
    b += zone;
  } else {
    // Go prints "-0700" in place of an unnamed zone's name.
    AppendNumericZone(b, offset_seconds, false);
  }
  return b;
}

// ---- Durations (Go's time.ParseDuration and Duration.String) ---------------

namespace {

constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

// Go's leadingInt: the leading [0-9]*, failing on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > kOverflowLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kOverflowLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Go's leadingFraction: the leading [0-9]*, keeping what precision fits.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kOverflowLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kOverflowLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" /* U+00B5 micro sign */ || u == "\xce\xbcs" /* U+03BC mu */) {
    return 1'000;
  }
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

Error InvalidDuration(std::string_view orig) { return Errorf("time: invalid duration %s", TimeQuote(orig)); }

// Go's fmtFrac: the fraction of v/10^prec without trailing zeros (and
// without the point when it is zero), written backwards into buf ending at w.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    size_t pl = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    const bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      LeadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    size_t i = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Fail(Errorf("time: missing unit in duration %s", TimeQuote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const auto unit = UnitOf(u);
    if (!unit) return Fail(Errorf("time: unknown unit %s in duration %s", TimeQuote(u), TimeQuote(orig)));
    if (v > kOverflowLimit / *unit) return Fail(InvalidDuration(orig));
    v *= *unit;
    if (f > 0) {
      // A double is exact enough to the nanosecond for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kOverflowLimit) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kOverflowLimit) return Fail(InvalidDuration(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));  // two's complement; 1<<63 gives the minimum
  if (d > kOverflowLimit - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  // The longest is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  const int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < 1'000'000'000) {
    // Under a second: smaller units, like 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, buf + sizeof buf);
    } else if (u < 1'000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      --w;  // "µ" is two bytes (U+00B5)
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    // u is now whole seconds.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        // Stop at hours: days can be of different lengths.
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

}  // namespace tesk::base
