/*
 * Checks the Montevideo helpers with instants built in UTC by the UTC helper, so each expectation
 * shows the three-hour shift. It covers writing instants to the second, reading DGI timestamps
 * with and without an offset, validating days, and where days begin and end.
 */
#include "internal/calendar/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tesk::calendar {
namespace {

using namespace std::chrono_literals;

base::Time UTC(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  return base::FromCivil(y, mo, d, h, mi, s, ns, 0);
}

TEST(Instant, WritesMontevideoToTheSecond) {
  EXPECT_EQ("", Instant(base::Time{}));
  // 02:30 UTC on 1 January is still 31 December at 23:30 in Montevideo.
  EXPECT_EQ("2024-12-31T23:30:00-03:00", Instant(UTC(2025, 1, 1, 2, 30, 0)));
  // The 999 ms fraction is dropped, not rounded up to 10:20:31.
  EXPECT_EQ("2025-03-14T10:20:30-03:00", Instant(UTC(2025, 3, 14, 13, 20, 30, 999'000'000)));
  // No summer time: a January day of 2014 is still at -03:00.
  EXPECT_EQ("2014-01-15T09:00:00-03:00", Instant(UTC(2014, 1, 15, 12, 0, 0)));
}

TEST(ParseDGITime, Accepted) {
  struct Case {
    const char* in;
    base::Time want;
    int offset;
  };
  // Zone-less texts are trimmed and read as Montevideo wall time: 10:20:30 gives 13:20:30 UTC with
  // offset -10800. Offset texts keep their own offset, so +02:00 gives 08:20:30 UTC and 7200.
  const Case cases[] = {
      {" 2025-03-14T10:20:30 ", UTC(2025, 3, 14, 13, 20, 30), -10800},
      {"2025-03-14T10:20:30Z", UTC(2025, 3, 14, 10, 20, 30), 0},
      {"2025-03-14T10:20:30.25-03:00", UTC(2025, 3, 14, 13, 20, 30, 250'000'000), -10800},
      {"2025-03-14T10:20:30+02:00", UTC(2025, 3, 14, 8, 20, 30), 7200},
      {"\t2025-03-14T10:20:30.5\n", UTC(2025, 3, 14, 13, 20, 30, 500'000'000), -10800},
  };
  for (const auto& c : cases) {
    auto got = ParseDGITime(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(c.want, got->instant) << c.in;
    EXPECT_EQ(c.offset, got->offset_seconds) << c.in;
  }
}

TEST(ParseDGITime, Refused) {
  // Each text fails both readers: a bare day, another layout, empty text, a time without seconds,
  // and a day that does not exist.
  for (const char* in : {"2025-03-14", "14/03/2025 10:20", "", "2025-03-14T10:20", "2025-02-30T10:20:30"}) {
    auto got = ParseDGITime(in);
    ASSERT_FALSE(got.has_value()) << in;
    // The zone-less reader's message names the text it could not read.
    EXPECT_NE(std::string::npos, got.error().message().find(in)) << got.error().message();
  }
}

TEST(IsDay, Cases) {
  EXPECT_TRUE(IsDay("2024-02-29"));
  EXPECT_TRUE(IsDay("2025-12-31"));
  // Refused: a non-leap 29 February, unpadded fields, months 13 and 00, 31 April, no hyphens,
  // surrounding whitespace, non-ASCII bytes in place of a digit, and empty text.
  for (const char* s : {"2023-02-29", "2024-2-9", "2024-13-01", "2024-00-10", "2024-04-31", "20240209",
                        " 2024-02-09", "2024-02-09 ", "2024-02-09\n", "\xd9\xa2" "024-02-09", ""}) {
    EXPECT_FALSE(IsDay(s)) << s;
  }
}

TEST(Day, TakenInMontevideo) {
  // 02:59:59 UTC is the last second of the previous Montevideo day, and 03:00:00 UTC starts the
  // next one, which is the instant StartOfDay returns.
  EXPECT_EQ("2024-12-31", Day(UTC(2025, 1, 1, 2, 59, 59)));
  EXPECT_EQ("2025-01-01", Day(UTC(2025, 1, 1, 3, 0, 0)));
  auto start = StartOfDay("2025-01-01");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(UTC(2025, 1, 1, 3, 0, 0), *start);
  // 2025 is not a leap year, so StartOfDay refuses 29 February.
  EXPECT_FALSE(StartOfDay("2025-02-29").has_value());
}

}  // namespace
}  // namespace tesk::calendar
