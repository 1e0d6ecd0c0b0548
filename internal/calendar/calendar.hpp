// The system's civil time. Every business date, signing time, deadline and
// report day is taken in Montevideo, a fixed zone three hours behind UTC with
// no daylight saving (the time-zone database would shift dates before 2015,
// when Uruguay still had summer time). Also the forms of DGI's timestamps.
// Everything here is constant or pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace tesk::calendar {

// A fixed time zone: a name and its offset east of UTC.
struct Zone {
  std::string_view name;
  int offset_seconds;
};

// Montevideo: "UYT", 10,800 seconds behind UTC.
inline constexpr Zone Montevideo{"UYT", -10800};

// Exactly four ASCII digits, a hyphen, two digits, a hyphen, two digits.
const re2::RE2& DayPattern();

// `t` in Montevideo as a DGI timestamp, "2025-03-14T10:20:30-03:00", the
// fraction of a second cut off. The unset instant (base::Time{}) gives "".
std::string Instant(base::Time t);

// Reads a timestamp as DGI, other emisores and this system write them: the
// text trimmed, then RFC 3339 (the instant keeps the offset it was written
// with), else a zone-less "2006-01-02T15:04:05" read as Montevideo wall time;
// either may carry a fraction of a second. When both fail, the error of the
// zone-less reading.
base::Result<base::ParsedTime> ParseDGITime(std::string_view s);

// Whether `s` matches DayPattern and is a real Gregorian date. Not trimmed.
bool IsDay(std::string_view s);

// The civil fields of `t` in Montevideo.
base::Civil InMontevideo(base::Time t);

// The day of `t` in Montevideo, "2006-01-02".
std::string Day(base::Time t);

// The instant at which the day `s` ("2006-01-02", a real date) starts in
// Montevideo.
base::Result<base::Time> StartOfDay(std::string_view s);

}  // namespace tesk::calendar
