/*
 * Checks the time helpers against the text and numbers Go's time package gives. It covers RFC 3339
 * parsing with its refusal messages, local and day parsing at a fixed offset, the seconds-wide
 * forms past 2262, the formatters, civil conversion with normalisation, and Go's duration syntax
 * both ways. Most expected instants are built with the UTC helper, which is itself FromCivil at
 * offset 0, while literal Time(...) values pin absolute counts on their own. Several tables
 * round-trip, so formatted text must parse back to the same instant and offset, and printed
 * durations must parse back to the same count.
 */
#include "internal/base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace tesk::base {
namespace {

using namespace std::chrono_literals;

// Builds an instant from civil fields read as UTC. Because it goes through FromCivil, a fault
// there shows up in most tables, not only the Civil tests.
Time UTC(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) { return FromCivil(y, mo, d, h, mi, s, ns, 0); }

// Montevideo's fixed offset, three hours west of UTC (-10800 seconds). Local 10:20 at this offset
// is 13:20 UTC.
constexpr int kUYT = -3 * 3600;

TEST(ParseRFC3339, Accepted) {
  struct Case {
    const char* in;
    Time want;
    int offset;
  };
  // Each case must give both the instant and the offset the text was written with.
  // "10:20:30.1+05:30" is 04:50:30.1 UTC, because a lone fraction digit is a tenth (100'000'000
  // ns) and the offset is subtracted. "22:00-23:59" adds 23h59m and lands at 21:59 on the next
  // day. The last two cases are Time::min() and Time::max() written to the nanosecond, so the ends
  // of 64-bit nanoseconds are reachable. The first number is 1900 written as negative seconds
  // before 1970.
  const Case cases[] = {
      {"2025-03-14T10:20:30-03:00", UTC(2025, 3, 14, 13, 20, 30), kUYT},
      {"2025-03-14T10:20:30Z", UTC(2025, 3, 14, 10, 20, 30), 0},
      {"2025-03-14T10:20:30.123456789-03:00", UTC(2025, 3, 14, 13, 20, 30, 123'456'789), kUYT},
      {"2025-03-14T10:20:30.1+05:30", UTC(2025, 3, 14, 4, 50, 30, 100'000'000), 5 * 3600 + 30 * 60},
      {"2025-03-14T10:20:30.000Z", UTC(2025, 3, 14, 10, 20, 30), 0},
      {"2025-03-14T10:20:30+00:00", UTC(2025, 3, 14, 10, 20, 30), 0},
      {"2025-03-14T10:20:30-00:00", UTC(2025, 3, 14, 10, 20, 30), 0},
      {"2025-03-14t10:20:30z", UTC(2025, 3, 14, 10, 20, 30), 0},  // lower case, as RFC 3339 allows
      {"2025-03-14t10:20:30.5-03:00", UTC(2025, 3, 14, 13, 20, 30, 500'000'000), kUYT},
      {"2024-02-29T23:59:59+14:00", UTC(2024, 2, 29, 9, 59, 59), 14 * 3600},
      {"2024-12-31T22:00:00-23:59", UTC(2025, 1, 1, 21, 59, 0), -(23 * 3600 + 59 * 60)},
      {"1969-12-31T23:59:59.5Z", Time(-500ms), 0},
      {"1970-01-01T00:00:00Z", Time{}, 0},
      {"1900-01-01T00:00:00Z", Time(-2'208'988'800s), 0},
      {"1677-09-21T00:12:43.145224192Z", Time::min(), 0},
      {"2262-04-11T23:47:16.854775807Z", Time::max(), 0},
  };
  // ASSERT_TRUE ends the test at the first refusal, so got-> is never read from an error.
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(c.want, got->instant) << c.in;
    EXPECT_EQ(c.offset, got->offset_seconds) << c.in;
  }
}

// Refusals carry Go's time.Parse messages where Go refuses the text too.
TEST(ParseRFC3339, Refused) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The messages come in three shapes. A layout mismatch names the text left over and the layout
  // element it failed against. A range error on a complete match omits the layout. Anything after
  // a full match is "extra text", with control and non-ASCII bytes quoted as \x escapes.
  // "2025-02-29" is refused only because 2025 is not a leap year. One nanosecond past Time::max()
  // is refused, which shows the upper bound is exact.
  const Case cases[] = {
      {"2025-03-14", R"(parsing time "2025-03-14" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2025-03-14T10:20:30",
       R"(parsing time "2025-03-14T10:20:30" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2025-13-01T00:00:00Z", R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
      {"2025-00-01T00:00:00Z", R"(parsing time "2025-00-01T00:00:00Z": month out of range)"},
      {"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {"2025-04-31T00:00:00Z", R"(parsing time "2025-04-31T00:00:00Z": day out of range)"},
      {"2025-04-00T00:00:00Z", R"(parsing time "2025-04-00T00:00:00Z": day out of range)"},
      {"2025-03-14T24:00:00Z", R"(parsing time "2025-03-14T24:00:00Z": hour out of range)"},
      {"2025-03-14T10:60:00Z", R"(parsing time "2025-03-14T10:60:00Z": minute out of range)"},
      {"2025-03-14T10:20:60Z", R"(parsing time "2025-03-14T10:20:60Z": second out of range)"},
      {"2025-03-14T10:20:30+24:00", R"(parsing time "2025-03-14T10:20:30+24:00": time zone offset hour out of range)"},
      {"2025-03-14T10:20:30+03:60",
       R"(parsing time "2025-03-14T10:20:30+03:60": time zone offset minute out of range)"},
      {"2025-03-14T10:20:30+0300",
       R"(parsing time "2025-03-14T10:20:30+0300" as "2006-01-02T15:04:05Z07:00": cannot parse "+0300" as "Z07:00")"},
      {"2025-03-14T10:20:30 03:00",
       R"(parsing time "2025-03-14T10:20:30 03:00" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:00" as "Z07:00")"},
      {"2025-03-14 10:20:30Z",
       R"(parsing time "2025-03-14 10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:20:30Z" as "T")"},
      {"2025-3-14T10:20:30Z",
       R"(parsing time "2025-3-14T10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-14T10:20:30Z" as "01")"},
      {"25-03-14T10:20:30Z",
       R"(parsing time "25-03-14T10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse "25-03-14T10:20:30Z" as "2006")"},
      // Go's fallback parser would take a one-digit hour; RFC 3339 does not.
      {"2025-03-14T1:20:30Z",
       R"(parsing time "2025-03-14T1:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1:20:30Z" as "15")"},
      {"2025-03-14T10:20:30.Z",
       R"(parsing time "2025-03-14T10:20:30.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2025-03-14T10:20:30,5Z",
       R"(parsing time "2025-03-14T10:20:30,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse ",5Z" as "Z07:00")"},
      {"2025-03-14T10:20:30Z ", R"(parsing time "2025-03-14T10:20:30Z ": extra text: " ")"},
      {"2025-03-14T10:20:30-03:00x", R"(parsing time "2025-03-14T10:20:30-03:00x": extra text: "x")"},
      {" 2025-03-14T10:20:30Z",
       R"(parsing time " 2025-03-14T10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 2025-03-14T10:20:30Z" as "2006")"},
      // At most nine fraction digits (Go would read more and drop the rest).
      {"2025-03-14T10:20:30.1234567891Z",
       R"(parsing time "2025-03-14T10:20:30.1234567891Z": fraction of a second longer than 9 digits)"},
      // Outside 64-bit nanoseconds.
      {"0001-01-01T00:00:00Z",
       R"(parsing time "0001-01-01T00:00:00Z": outside the instants that can be held (1677-09-21 to 2262-04-11))"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": outside the instants that can be held (1677-09-21 to 2262-04-11))"},
      // Go's quoting of control and non-ASCII bytes.
      {"2025-03-14T10:20:30Z\n", R"(parsing time "2025-03-14T10:20:30Z\x0a": extra text: "\x0a")"},
      {"2025-03-14T10:20:30Z\xc3\xa9", R"(parsing time "2025-03-14T10:20:30Z\xc3\xa9": extra text: "\xc3\xa9")"},
      {"\"2025", R"(parsing time "\"2025" as "2006-01-02T15:04:05Z07:00": cannot parse "\"2025" as "2006")"},
  };
  // ASSERT_FALSE comes before error() is read, so a wrongly accepted text stops the test rather
  // than reading an error that is not there.
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(c.message, got.error().message()) << c.in;
  }
}

TEST(ParseLocalTime, ReadsAtTheGivenOffset) {
  // At kUYT, local 10:20:30 is 13:20:30 UTC. The next case also shows that a lower-case "t" and a
  // two-digit fraction are read: .25 is 250'000'000 ns.
  auto got = ParseLocalTime("2025-03-14T10:20:30", kUYT);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(UTC(2025, 3, 14, 13, 20, 30), *got);
  got = ParseLocalTime("2025-03-14t10:20:30.25", kUYT);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(UTC(2025, 3, 14, 13, 20, 30, 250'000'000), *got);
  got = ParseLocalTime("2024-12-31T22:00:00", 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(UTC(2024, 12, 31, 22, 0, 0), *got);
}

TEST(ParseLocalTime, Refused) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The layout has no zone element, so an offset or "Z" after the seconds is extra text rather
  // than a zone. Date range checks still apply, so 30 February is refused with the same wording as
  // ParseRFC3339.
  const Case cases[] = {
      {"2025-03-14T10:20:30-03:00", R"(parsing time "2025-03-14T10:20:30-03:00": extra text: "-03:00")"},
      {"2025-03-14T10:20:30Z", R"(parsing time "2025-03-14T10:20:30Z": extra text: "Z")"},
      {"2025-03-14T10:20", R"(parsing time "2025-03-14T10:20" as "2006-01-02T15:04:05": cannot parse "" as ":")"},
      {"2025-03-14", R"(parsing time "2025-03-14" as "2006-01-02T15:04:05": cannot parse "" as "T")"},
      {"14/03/2025 10:20",
       R"(parsing time "14/03/2025 10:20" as "2006-01-02T15:04:05": cannot parse "14/03/2025 10:20" as "2006")"},
      {"2025-02-30T10:20:30", R"(parsing time "2025-02-30T10:20:30": day out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseLocalTime(c.in, kUYT);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(c.message, got.error().message()) << c.in;
  }
}

TEST(ParseDay, RealDatesOnly) {
  // Midnight at kUYT is 03:00 UTC. 2024-02-29 is a real date because 2024 is a leap year.
  auto got = ParseDay("2024-02-29", kUYT);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(UTC(2024, 2, 29, 3, 0, 0), *got);
  got = ParseDay("2025-01-01", 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(UTC(2025, 1, 1, 0, 0, 0), *got);

  struct Case {
    const char* in;
    const char* message;
  };
  // In "20240209", after the four-digit year the layout wants "-" and finds "0209", so the
  // remainder is quoted. "2024-02-09T00:00:00" matches the whole layout first, so the time part is
  // extra text rather than a mismatch.
  const Case cases[] = {
      {"2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2024-02-9", R"(parsing time "2024-02-9" as "2006-01-02": cannot parse "9" as "02")"},
      {"2024-2-09", R"(parsing time "2024-2-09" as "2006-01-02": cannot parse "2-09" as "01")"},
      {"2024-02-09 ", R"(parsing time "2024-02-09 ": extra text: " ")"},
      {"2024-02-09T00:00:00", R"(parsing time "2024-02-09T00:00:00": extra text: "T00:00:00")"},
      {"20240209", R"(parsing time "20240209" as "2006-01-02": cannot parse "0209" as "-")"},
      {"", R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
  };
  for (const auto& c : cases) {
    auto bad = ParseDay(c.in, kUYT);
    ASSERT_FALSE(bad.has_value()) << c.in;
    EXPECT_EQ(c.message, bad.error().message()) << c.in;
  }
}

// Instants to the second reach the years past 2262 that nanoseconds cannot
// hold, agree with the nanosecond forms where both reach, and refuse what
// the nanosecond parsers refuse.
TEST(Seconds, WideInstants) {
  // 9999-12-31 lies past Time::max() in 2262. The seconds form holds it, while ParseRFC3339
  // refuses it (checked below). At kUYT the same instant is written on the previous day at 21:00.
  auto last = ParseRFC3339Seconds("9999-12-31T00:00:00Z");
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(FormatRFC3339Seconds(*last), "9999-12-31T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Seconds(*last, kUYT), "9999-12-30T21:00:00-03:00");
  // ParseDaySeconds at kUYT gives 03:00 UTC, three hours after the UTC midnight above. One day
  // later the year needs five digits, and the formatter writes them all.
  auto day = ParseDaySeconds("9999-12-31", kUYT);
  ASSERT_TRUE(day.has_value()) << day.error().message();
  EXPECT_EQ(*day - *last, std::chrono::hours(3));
  EXPECT_EQ(FormatRFC3339Seconds(*day + std::chrono::days(1)), "10000-01-01T03:00:00Z");
  EXPECT_FALSE(ParseRFC3339("9999-12-31T00:00:00Z").has_value());

  // The narrow parse may fail, as for year 0000, which is outside 64-bit nanoseconds; the wide
  // parse must not. Where both succeed, the wide instant must equal the narrow one floored to the
  // second (the .789 fraction dropped), and both must format the same at -10800.
  for (const char* s : {"2026-03-01T12:34:56.789-03:00", "1960-01-01T00:00:00Z", "0000-01-01T00:00:00Z"}) {
    auto wide = ParseRFC3339Seconds(s);
    ASSERT_TRUE(wide.has_value()) << s;
    if (auto narrow = ParseRFC3339(s)) {
      EXPECT_EQ(*wide, std::chrono::floor<std::chrono::seconds>(narrow->instant)) << s;
      EXPECT_EQ(FormatRFC3339Seconds(*wide, -10800), FormatRFC3339(narrow->instant, -10800)) << s;
    }
  }
  // Each refusal must carry exactly ParseRFC3339's message, so the two parsers share their
  // wording. These texts cover a bad day, a missing time, hour 24 and empty input.
  for (const char* s : {"2026-02-30T00:00:00Z", "2026-03-01", "2026-03-01T24:00:00Z", ""}) {
    auto bad = ParseRFC3339Seconds(s);
    ASSERT_FALSE(bad.has_value()) << s;
    EXPECT_EQ(bad.error().message(), ParseRFC3339(s).error().message()) << s;
  }
  EXPECT_EQ(ParseDaySeconds("2027-02-30", kUYT).error().message(), R"(parsing time "2027-02-30": day out of range)");
}

TEST(Format, RFC3339AndNano) {
  struct Case {
    Time t;
    int offset;
    const char* rfc3339;
    const char* nano;
  };
  // RFC3339 drops the fraction rather than rounding it, so 999'999'999 ns still prints :30. Nano
  // trims trailing zeros, so 120'000'000 ns becomes ".12". Time(-1ns) must print
  // 23:59:59.999999999 on 1969-12-31, so negative counts are floored toward the past, not
  // truncated toward zero. The same holds a day and a half-second earlier.
  const Case cases[] = {
      {UTC(2025, 3, 14, 13, 20, 30), 0, "2025-03-14T13:20:30Z", "2025-03-14T13:20:30Z"},
      {UTC(2025, 3, 14, 13, 20, 30), kUYT, "2025-03-14T10:20:30-03:00", "2025-03-14T10:20:30-03:00"},
      {UTC(2025, 3, 14, 13, 20, 30, 999'999'999), kUYT, "2025-03-14T10:20:30-03:00",
       "2025-03-14T10:20:30.999999999-03:00"},
      {UTC(2025, 3, 14, 13, 20, 30, 120'000'000), 0, "2025-03-14T13:20:30Z", "2025-03-14T13:20:30.12Z"},
      {UTC(2025, 3, 14, 13, 20, 30, 1), 0, "2025-03-14T13:20:30Z", "2025-03-14T13:20:30.000000001Z"},
      {UTC(2025, 1, 1, 2, 30, 0), kUYT, "2024-12-31T23:30:00-03:00", "2024-12-31T23:30:00-03:00"},
      {UTC(2025, 3, 14, 0, 0, 0), 5 * 3600 + 30 * 60, "2025-03-14T05:30:00+05:30", "2025-03-14T05:30:00+05:30"},
      {Time{}, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time(-1ns), 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time(-86'400s - 500ms), 0, "1969-12-30T23:59:59Z", "1969-12-30T23:59:59.5Z"},
      {Time::min(), 0, "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
      {Time::max(), 0, "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
  };
  // The round trip goes through the Nano text because only it keeps the fraction. The offset
  // written must come back unchanged as well.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rfc3339, FormatRFC3339(c.t, c.offset));
    EXPECT_EQ(c.nano, FormatRFC3339Nano(c.t, c.offset));
    // And back again.
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano << ": " << back.error().message();
    EXPECT_EQ(c.t, back->instant) << c.nano;
    EXPECT_EQ(c.offset, back->offset_seconds) << c.nano;
  }
  EXPECT_EQ("2025-03-14T13:20:30Z", FormatRFC3339(UTC(2025, 3, 14, 13, 20, 30)));
}

TEST(Format, RoundTripsOfParsedText) {
  // Parsing and then formatting at the parsed offset must reproduce the text exactly. This holds
  // only because each input's fraction has no trailing zeros (".1", ".000001"), which is just what
  // Nano writes.
  for (const char* s : {"2025-03-14T10:20:30.123456789-03:00", "2025-03-14T10:20:30.1-03:00", "2000-02-29T00:00:00Z",
                        "1950-06-15T12:00:00.000001+01:00"}) {
    auto got = ParseRFC3339(s);
    ASSERT_TRUE(got.has_value()) << s << ": " << got.error().message();
    EXPECT_EQ(s, FormatRFC3339Nano(got->instant, got->offset_seconds));
  }
}

TEST(Format, GoDefault) {
  // Go's default layout is date, space, time, a fraction only when non-zero, then the offset as
  // ±hhmm and the zone name. 12:00 UTC at kUYT prints 09:00 -0300.
  EXPECT_EQ("2026-03-01 12:00:00 +0000 UTC", FormatGoDefault(UTC(2026, 3, 1, 12, 0, 0), 0, "UTC"));
  EXPECT_EQ("2026-03-01 12:00:00.5 +0000 UTC", FormatGoDefault(UTC(2026, 3, 1, 12, 0, 0, 500'000'000), 0, "UTC"));
  EXPECT_EQ("2026-03-01 09:00:00.000000001 -0300 UYT", FormatGoDefault(UTC(2026, 3, 1, 12, 0, 0, 1), kUYT, "UYT"));
  // An unnamed zone prints its offset in place of the name, as Go does.
  EXPECT_EQ("2026-03-01 17:30:00 +0530 +0530", FormatGoDefault(UTC(2026, 3, 1, 12, 0, 0), 19800, ""));
  // One second before 1970 must land on the last second of 1969, so this formatter also floors
  // negative instants.
  EXPECT_EQ("1969-12-31 23:59:59 +0000 UTC", FormatGoDefault(Time(-1s), 0, "UTC"));
}

TEST(Civil, ToCivil) {
  // 2025-03-14 was a Friday, and the weekday is counted from Sunday as 0. At kUYT, 13:20:30 UTC is
  // 10:20:30 local, and the 7 ns carries through unchanged.
  Civil c = ToCivil(UTC(2025, 3, 14, 13, 20, 30, 7), kUYT);
  EXPECT_EQ(2025, c.year);
  EXPECT_EQ(3, c.month);
  EXPECT_EQ(14, c.day);
  EXPECT_EQ(10, c.hour);
  EXPECT_EQ(20, c.minute);
  EXPECT_EQ(30, c.second);
  EXPECT_EQ(7, c.nanosecond);
  EXPECT_EQ(5, c.weekday);  // a Friday

  // 02:59:59 UTC on 1 January at kUYT is 23:59:59 on 31 December, so year, month and day must all
  // roll back together.
  c = ToCivil(UTC(2025, 1, 1, 2, 59, 59), kUYT);
  EXPECT_EQ(2024, c.year);
  EXPECT_EQ(12, c.month);
  EXPECT_EQ(31, c.day);
  EXPECT_EQ(23, c.hour);
  EXPECT_EQ(2, c.weekday);  // a Tuesday

  struct WeekdayCase {
    Time t;
    int weekday;
  };
  // 1970-01-01 was a Thursday (4), and one nanosecond earlier is a Wednesday. The ends of the
  // range check that weekday arithmetic on large negative and positive day counts stays in 0 to 6.
  const WeekdayCase days[] = {
      {Time{}, 4},         {Time(-1ns), 3},  {UTC(2024, 2, 29, 0, 0, 0), 4}, {UTC(2000, 1, 1, 0, 0, 0), 6},
      {Time::min(), 2},    {Time::max(), 5},
  };
  for (const auto& d : days) EXPECT_EQ(d.weekday, ToCivil(d.t, 0).weekday) << FormatRFC3339Nano(d.t);

  // Before 1970 every field stays non-negative. -1ns gives second 59 and nanosecond 999'999'999,
  // not -1.
  c = ToCivil(Time(-1ns), 0);
  EXPECT_EQ(1969, c.year);
  EXPECT_EQ(12, c.month);
  EXPECT_EQ(31, c.day);
  EXPECT_EQ(23, c.hour);
  EXPECT_EQ(59, c.minute);
  EXPECT_EQ(59, c.second);
  EXPECT_EQ(999'999'999, c.nanosecond);
}

// The extremes of int and int64_t are fed to FromCivil below to check that it clamps instead of
// overflowing.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

TEST(Civil, FromCivilNormalises) {
  struct Case {
    Time got;
    Time want;
  };
  // Month 13 of 2025 is January 2026. Month 0 is December 2024, and month -11 is January 2024. Day
  // 0 of March is 28 February in 2025 but 29 February in 2024. A negative second or nanosecond
  // borrows from the earlier fields, and 1'500'000'000 ns carries one second. Inputs outside
  // 64-bit nanoseconds, including every field at its type's extreme, must give the nearest end,
  // Time::min() or Time::max().
  const Case cases[] = {
      {FromCivil(2025, 13, 1, 0, 0, 0, 0, 0), UTC(2026, 1, 1, 0, 0, 0)},
      {FromCivil(2025, 0, 1, 0, 0, 0, 0, 0), UTC(2024, 12, 1, 0, 0, 0)},
      {FromCivil(2025, -11, 15, 0, 0, 0, 0, 0), UTC(2024, 1, 15, 0, 0, 0)},
      {FromCivil(2025, -12, 15, 0, 0, 0, 0, 0), UTC(2023, 12, 15, 0, 0, 0)},
      {FromCivil(2025, 25, 1, 0, 0, 0, 0, 0), UTC(2027, 1, 1, 0, 0, 0)},
      {FromCivil(2025, 3, 0, 0, 0, 0, 0, 0), UTC(2025, 2, 28, 0, 0, 0)},
      {FromCivil(2024, 3, 0, 0, 0, 0, 0, 0), UTC(2024, 2, 29, 0, 0, 0)},
      {FromCivil(2025, 1, 32, 0, 0, 0, 0, 0), UTC(2025, 2, 1, 0, 0, 0)},
      {FromCivil(2025, 12, 32, 0, 0, 0, 0, 0), UTC(2026, 1, 1, 0, 0, 0)},
      {FromCivil(2025, 1, 1, 24, 0, 0, 0, 0), UTC(2025, 1, 2, 0, 0, 0)},
      {FromCivil(2025, 1, 1, 0, 0, -1, 0, 0), UTC(2024, 12, 31, 23, 59, 59)},
      {FromCivil(2025, 1, 1, 0, 0, 0, -1, 0), UTC(2024, 12, 31, 23, 59, 59, 999'999'999)},
      {FromCivil(2025, 1, 1, 0, 0, 0, 1'500'000'000, 0), UTC(2025, 1, 1, 0, 0, 1, 500'000'000)},
      {FromCivil(2025, 1, 1, 0, 90, 0, 0, 0), UTC(2025, 1, 1, 1, 30, 0)},
      // The offset: a Montevideo midnight is 03:00 UTC.
      {FromCivil(2025, 1, 1, 0, 0, 0, 0, kUYT), UTC(2025, 1, 1, 3, 0, 0)},
      // Before 1970.
      {FromCivil(1969, 12, 31, 23, 59, 59, 0, 0), Time(-1s)},
      {FromCivil(1900, 3, 1, 0, 0, 0, 0, 0), Time(-2'203'891'200s)},
      // Beyond 64-bit nanoseconds: the nearest end.
      {FromCivil(1, 1, 1, 0, 0, 0, 0, 0), Time::min()},
      {FromCivil(9999, 12, 31, 0, 0, 0, 0, 0), Time::max()},
      {FromCivil(1970, 1, 1, 0, 0, 0, 0, 0), Time{}},
      {FromCivil(kIntMax, kIntMax, kIntMax, kIntMax, kIntMax, kIntMax, kInt64Max, kIntMin), Time::max()},
      {FromCivil(kIntMin, kIntMin, kIntMin, kIntMin, kIntMin, kIntMin, kInt64Min, kIntMax), Time::min()},
      {FromCivil(1970, 1, 1, 0, 0, 0, kInt64Max, 0), Time::max()},
      {FromCivil(1970, 1, 1, 0, 0, 0, kInt64Min, 0), Time::min()},
  };
  // The comparison is on Nano text, so a failure prints readable dates instead of raw counts.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.want), FormatRFC3339Nano(c.got));
}

TEST(Civil, ValidDate) {
  // 2000 is a leap year (divisible by 400), while 1900 is not (divisible by 100 only). Months
  // below 1, including -1, are refused.
  EXPECT_TRUE(ValidDate(2024, 2, 29));
  EXPECT_TRUE(ValidDate(2000, 2, 29));
  EXPECT_TRUE(ValidDate(2025, 12, 31));
  EXPECT_TRUE(ValidDate(2025, 4, 30));
  EXPECT_FALSE(ValidDate(2023, 2, 29));
  EXPECT_FALSE(ValidDate(1900, 2, 29));
  EXPECT_FALSE(ValidDate(2025, 4, 31));
  EXPECT_FALSE(ValidDate(2025, 13, 1));
  EXPECT_FALSE(ValidDate(2025, 0, 1));
  EXPECT_FALSE(ValidDate(2025, 1, 0));
  EXPECT_FALSE(ValidDate(2025, 1, 32));
  EXPECT_FALSE(ValidDate(2025, -1, 1));
}

// The bounds of 64-bit nanoseconds, about 2562047h47m16.854775807s each way.
constexpr Duration kMaxDuration = Duration::max();
constexpr Duration kMinDuration = Duration::min();

// Go's own table from time_test.go, and the system's flag values.
TEST(ParseDuration, Accepted) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Go accepts a sign, a number with an optional fraction, and a unit, with parts repeated in any
  // order and summed ("10.5s4m" is 4m10.5s). The units are ns, us, two spellings of µs, ms, s, m
  // and h. Fractions past nanosecond precision are dropped: "0.3333333333333333333h" is exactly
  // 20min. 2^53+1 ns must come back exact, so the sum is kept in integers and not in a double.
  // Each bound is reached exactly, and the minimum only with a minus sign.
  const Case cases[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5s + 600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0s", 1s},
      {"1.00s", 1s},
      {"1.004s", 1s + 4ms},
      {"1.0040s", 1s + 4ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},  // U+00B5
      {"12\xce\xbcs", 12us},  // U+03BC
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10s + 500ms},
      {"-2m3.4s", -(2min + 3s + 400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14s + 425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"9223372036s854ms775us807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-9223372036854775.808us", kMinDuration},
      {"-9223372036s854ms775us808ns", kMinDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"6h", 6h},
      {"30m", 30min},
      {"1.5h", 90min},
      {"-2m", -2min},
      {"300ms", 300ms},
      {"24h", 24h},
      {"0s", 0ns},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    // Comparing counts makes a failure print plain integers.
    EXPECT_EQ(c.want.count(), got->count()) << c.in;
  }
}

TEST(ParseDuration, Refused) {
  struct Case {
    const char* in;
    const char* message;
  };
  // Empty text, or text that does not start with a number, gives "invalid duration". A number with
  // no unit gives "missing unit". An unknown unit quotes the unit as read, including the space in
  // " h" and the capital "H". Going one past either bound is "invalid duration", and
  // "9223372036854775.808us" fails only because the positive side stops one nanosecond short.
  // Non-UTF-8 bytes are quoted as \x escapes.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h1d", R"(time: unknown unit "d" in duration "1h1d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"soon", R"(time: invalid duration "soon")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999h", R"(time: invalid duration "99999999999999999999999h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(c.message, got.error().message()) << c.in;
  }
}

TEST(FormatDuration, AsGo) {
  struct Case {
    const char* want;
    Duration d;
  };
  // Below a second, a single unit is used (ns, µs or ms) with a trimmed fraction; the µs sign is
  // written as bytes C2 B5. From one second on, the text is hours and minutes where non-zero, then
  // seconds with their fraction. Minutes and seconds are always written after a larger unit, so 6h
  // is "6h0m0s" and 8min+1ns is "8m0.000000001s". The minimum prints its full magnitude with a
  // minus sign.
  const Case cases[] = {
      {"0s", 0ns},
      {"1ns", 1ns},
      {"1.1\xc2\xb5s", 1100ns},
      {"2.2ms", 2200us},
      {"3.3s", 3300ms},
      {"4m5s", 4min + 5s},
      {"4m5.001s", 4min + 5001ms},
      {"5h6m7.001s", 5h + 6min + 7001ms},
      {"8m0.000000001s", 8min + 1ns},
      {"2562047h47m16.854775807s", kMaxDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
      {"6h0m0s", 6h},
      {"1h30m0s", 90min},
      {"30m0s", 30min},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {"-2m0s", -2min},
      {"-1ns", -1ns},
      {"24h0m0s", 24h},
      {"1m0s", 1min},
      {"999.999999ms", 999999999ns},
  };
  // Every printed text must parse back to the same count. This covers the µs form and both bounds.
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, FormatDuration(c.d));
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(c.d.count(), back->count()) << c.want;
  }
}

}  // namespace
}  // namespace tesk::base
