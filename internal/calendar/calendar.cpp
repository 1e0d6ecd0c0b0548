/*
 * Implements the Montevideo helpers by passing the zone's fixed offset to base's RFC 3339,
 * civil-time and day functions. DayPattern's compiled regular expression is built once and shared
 * by every caller.
 */
#include "internal/calendar/calendar.hpp"

#include <chrono>
#include <cstdio>

#include "internal/base/text.hpp"

namespace tesk::calendar {

const re2::RE2& DayPattern() {
  // A function-local static is compiled on its first call, and C++ makes that initialisation
  // thread-safe.
  static const re2::RE2 pattern("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  return pattern;
}

std::string Instant(base::Time t) {
  // The unset instant prints as "" rather than as a timestamp, so absent times stay empty in
  // output.
  if (t == base::Time{}) return "";
  // floor rounds toward earlier times, so 13:20:30.999 UTC becomes 10:20:30-03:00 and never rounds
  // up to the next second.
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return base::FormatRFC3339(base::Time(whole), Montevideo.offset_seconds);
}

base::Result<base::ParsedTime> ParseDGITime(std::string_view s) {
  std::string_view text = base::TrimSpace(s);
  // RFC 3339 is tried first and keeps its written offset; only text it refuses is read as
  // Montevideo wall time, whose error is the one returned.
  if (auto parsed = base::ParseRFC3339(text)) return *parsed;
  auto local = base::ParseLocalTime(text, Montevideo.offset_seconds);
  if (!local) return base::Fail(local.error());
  return base::ParsedTime{*local, Montevideo.offset_seconds};
}

bool IsDay(std::string_view s) {
  if (!re2::RE2::FullMatch(s, DayPattern())) return false;
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    // The pattern has already guaranteed ASCII digits at these positions, so "2024-02-29" yields
    // 2024, 2 and 29 for ValidDate.
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  return base::ValidDate(num(0, 4), num(5, 2), num(8, 2));
}

base::Civil InMontevideo(base::Time t) { return base::ToCivil(t, Montevideo.offset_seconds); }

std::string Day(base::Time t) {
  base::Civil c = InMontevideo(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

base::Result<base::Time> StartOfDay(std::string_view s) {
  return base::ParseDay(s, Montevideo.offset_seconds);
}

}  // namespace tesk::calendar
