// Instants, RFC 3339 text and Go's duration syntax. An instant is a
// system_clock time point in nanoseconds; text is always written in a fixed
// offset the caller names (Montevideo's lives in package calendar), never
// through the process's time-zone database.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tesk::base {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// A parsed RFC 3339 time: the instant and the offset it was written with.
struct ParsedTime {
  Time instant;
  int offset_seconds = 0;
};

// Parses "2006-01-02T15:04:05Z07:00" with an optional fraction of 1 to 9
// digits ("T" and "Z" also in lower case, as Go accepts them).
Result<ParsedTime> ParseRFC3339(std::string_view s);
// Parses "2006-01-02T15:04:05" with an optional fraction and no offset, as a
// time at `offset_seconds` east of UTC.
Result<Time> ParseLocalTime(std::string_view s, int offset_seconds);
// Parses a day "2006-01-02" that must be a real date, giving midnight at
// `offset_seconds` east of UTC.
Result<Time> ParseDay(std::string_view s, int offset_seconds);

// Go's time.RFC3339: "2006-01-02T15:04:05Z" at offset 0, else "+hh:mm".
std::string FormatRFC3339(Time t, int offset_seconds = 0);

// An instant to the second in 64-bit seconds since 1970, for the few
// instants that may lie past 2262 (such as a token's expiry, which may be
// as late as 9999-12-31): any year that four digits write, and beyond.
using Seconds = std::chrono::sys_seconds;
// ParseRFC3339 for an instant to the second: the same refusals, the
// fraction dropped, every year the layout reads (0000 to 9999) held.
Result<Seconds> ParseRFC3339Seconds(std::string_view s);
// ParseDay for an instant to the second: midnight of the real date `s` at
// `offset_seconds` east of UTC, any four-digit year.
Result<Seconds> ParseDaySeconds(std::string_view s, int offset_seconds);
// FormatRFC3339 of an instant to the second; a year past 9999 is written
// with all its digits ("10000-01-01T03:00:00Z").
std::string FormatRFC3339Seconds(Seconds t, int offset_seconds = 0);
// Go's time.RFC3339Nano: as RFC3339 with a fraction whose trailing zeros
// are dropped (none when it is zero).
std::string FormatRFC3339Nano(Time t, int offset_seconds = 0);
// Go's default text of a time: "2026-03-01 12:00:00 +0000 UTC" (fraction
// when non-zero, as Go prints it), with `zone` as the zone's name.
std::string FormatGoDefault(Time t, int offset_seconds, std::string_view zone);

// The civil fields of `t` at `offset_seconds` east of UTC.
struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanosecond;
  int weekday;  // 0 = Sunday
};
Civil ToCivil(Time t, int offset_seconds);
// The instant of a civil time at `offset_seconds` (fields are normalised:
// month 13 is January of the next year, day 0 the last of the previous month).
Time FromCivil(int year, int month, int day, int hour, int minute, int second,
               int64_t nanosecond, int offset_seconds);
// A proleptic Gregorian date, with a year wide enough for any day count.
struct YMD {
  int64_t year;
  int month;
  int day;
};
// Days since 1970-01-01 of year-month-day (a real date, or month and day in
// range), and the date of a day count; exact for years within ±10^9.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
YMD CivilFromDays(int64_t days);
bool IsLeap(int64_t year);
// The number of days in `month` (1 to 12) of `year`.
int DaysIn(int month, int64_t year);

// Whether year-month-day is a real date.
bool ValidDate(int year, int month, int day);

// Go's time.ParseDuration ("6h", "30m", "1h30m", "1.5h", "-2m", "300ms").
Result<Duration> ParseDuration(std::string_view s);
// Go's Duration.String ("6h0m0s", "30m0s", "1.5s", "0s").
std::string FormatDuration(Duration d);

}  // namespace tesk::base
