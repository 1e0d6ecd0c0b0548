/*
 * Tests pinning down the billing rules: the plan's price, the monthly periods counted from an
 * account's first-issued day, the period holding a given day, the next charge date, the invoice
 * and charge texts, and Plan's decision for an account. Each period start is computed from the
 * anchor plus a number of months, clamped to the month's last day, and a period ends the day
 * before the next start. The helpers attempt and owing build accounts whose only charge is for the
 * period starting 2025-03-01. Plan is checked case by case against the kind of step it returns,
 * the attempt number, the retry day and the count of declines.
 */
#include "internal/billing/billing.hpp"

#include <gtest/gtest.h>

#include "internal/base/time.hpp"

namespace tesk::billing {
namespace {

// Net, VAT and total are fixed decimals; the last check shows the total is exactly net plus VAT,
// with no rounding gap between them.
TEST(MonthlyPrice, IsExactToTheCent) {
  const Price p = MonthlyPrice();
  EXPECT_EQ(p.Net.StringFixed(2), "999.00");
  EXPECT_EQ(p.VAT.Literal(), "219.78");
  EXPECT_EQ(p.Total.Literal(), "1218.78");
  EXPECT_EQ(p.Net + p.VAT, p.Total);
}

// Every start is counted from the anchor, not from the previous start. From 2025-01-31, index 1
// clamps to 2025-02-28, yet index 2 goes back to 2025-03-31.
TEST(PeriodAt, CountsEveryStartFromTheAnchor) {
  struct Case {
    std::string anchor;
    int64_t index;
    std::string start, end;
  };
  // End is one day before the next start. For anchor 2025-01-31, index 0 ends 2025-02-27 because
  // index 1 starts on the clamped 2025-02-28. For 2024-02-29, index 12 clamps to 2025-02-28 and
  // index 13 returns to the 29th.
  const Case cases[] = {
      {"2025-01-31", 0, "2025-01-31", "2025-02-27"},
      {"2025-01-31", 1, "2025-02-28", "2025-03-30"},
      {"2025-01-31", 2, "2025-03-31", "2025-04-29"},
      {"2025-01-31", 3, "2025-04-30", "2025-05-30"},
      {"2024-02-29", 0, "2024-02-29", "2024-03-28"},
      {"2024-02-29", 1, "2024-03-29", "2024-04-28"},
      {"2024-02-29", 12, "2025-02-28", "2025-03-28"},
      {"2024-02-29", 13, "2025-03-29", "2025-04-28"},
      {"2026-11-15", 1, "2026-12-15", "2027-01-14"},  // across the year
      {"2026-12-31", 2, "2027-02-28", "2027-03-30"},
  };
  for (const Case& c : cases) {
    auto p = PeriodAt(c.anchor, c.index);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (Period{c.index, c.start, c.end})) << c.anchor << " " << c.index;
  }
}

// Invalid calendar days, empty anchors, negative indexes and indexes too large to reach a date are
// all errors. The message quotes the index and the anchor as given.
TEST(PeriodAt, RefusesWhatIsNoPeriod) {
  struct Case {
    std::string anchor;
    int64_t index;
    std::string message;
  };
  const Case cases[] = {
      {"2025-02-30", 0, "billing: no period 0 from \"2025-02-30\""},
      {"", 0, "billing: no period 0 from \"\""},
      {"2025-01-31", -1, "billing: no period -1 from \"2025-01-31\""},
      {"2025-01-31", INT64_MAX, "billing: no period 9223372036854775807 from \"2025-01-31\""},
  };
  for (const Case& c : cases) {
    auto p = PeriodAt(c.anchor, c.index);
    ASSERT_FALSE(p) << c.anchor;
    EXPECT_EQ(p.error().message(), c.message);
  }
}

// With anchor 2025-01-31, a day before the anchor yields an empty optional rather than an error.
// 2026-01-31 is the start of index 12, and the day before it still belongs to index 11.
TEST(PeriodOn, FindsThePeriodHoldingADay) {
  struct Case {
    std::string day;
    std::optional<int64_t> index;
  };
  const Case cases[] = {
      {"2025-01-30", std::nullopt}, {"2025-01-31", 0}, {"2025-02-27", 0}, {"2025-02-28", 1},
      {"2025-03-30", 1},            {"2025-03-31", 2}, {"2026-01-30", 11}, {"2026-01-31", 12},
  };
  for (const Case& c : cases) {
    auto p = PeriodOn("2025-01-31", c.day);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->has_value(), c.index.has_value()) << c.day;
    if (c.index) {
      EXPECT_EQ((*p)->Index, *c.index) << c.day;
    }
  }
  // Text that is not a day, whether in the day or the anchor, is an error, unlike a day before the
  // anchor.
  EXPECT_FALSE(PeriodOn("2025-01-31", "yesterday"));
  EXPECT_FALSE(PeriodOn("nope", "2025-01-31"));
}

// For anchor 2026-11-15, a day before the anchor gives the anchor itself. A day that is a period
// start gives the following start, so a charge is never dated today.
TEST(NextChargeOn, IsTheNextStartUnlessCancelledOrNotStarted) {
  Account a{.RUC = "211111110015", .FirstIssued = "2026-11-15"};
  EXPECT_EQ(NextChargeOn(a, "2026-11-15"), "2026-12-15");
  EXPECT_EQ(NextChargeOn(a, "2026-11-01"), "2026-11-15");
  EXPECT_EQ(NextChargeOn(a, "2026-12-14"), "2026-12-15");
  EXPECT_EQ(NextChargeOn(a, "2026-12-15"), "2027-01-15");
  // Once CancelledOn is set, no next charge is given, even though 2027-01-15 lies before the
  // cancellation. An account without a first-issued day also gets none.
  a.CancelledOn = "2027-03-01";
  EXPECT_EQ(NextChargeOn(a, "2026-12-15"), "");
  EXPECT_EQ(NextChargeOn(Account{}, "2026-12-15"), "");
}

TEST(Texts, OrderIDDescriptionAndDates) {
  // The order id joins the RUC, the period start with its dashes removed, and the attempt number.
  // This is how each retry of one month gets its own id.
  EXPECT_EQ(OrderID("211111110015", "2026-11-15", 3), "tesk-211111110015-20261115-3");
  EXPECT_EQ(ChargeDescription("211111110015", Period{0, "2026-11-15", "2026-12-14"}),
            "Facturación electrónica 211111110015, noviembre de 2026");
  EXPECT_EQ(MonthName("2026-09-01"), "septiembre de 2026");
  EXPECT_EQ(MonthName("2027-01-31"), "enero de 2027");
  EXPECT_EQ(shortDate("2026-11-05"), "05/11/2026");
  // Day arithmetic crosses leap days, year ends and month starts in both directions.
  EXPECT_EQ(addDays("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(addDays("2026-12-31", 1), "2027-01-01");
  EXPECT_EQ(addDays("2026-03-01", -1), "2026-02-28");
  // Far beyond what an instant holds (year 2262), and beyond any date.
  EXPECT_EQ(addDays("9999-12-31", 1), "10000-01-01");
  // A shift that would overflow leaves the day unchanged, so these edge cases come back as given.
  EXPECT_EQ(addDays("2026-01-01", INT64_MAX), "2026-01-01");
  EXPECT_EQ(addDays("2026-01-01", INT64_MIN), "2026-01-01");
  // Texts that are not days pass through unchanged.
  for (std::string bad : {"", "2026-02-30", "15/11/2026", "2026-1-05"}) {
    EXPECT_EQ(MonthName(bad), bad);
    EXPECT_EQ(shortDate(bad), bad);
    EXPECT_EQ(addDays(bad, 3), bad);
  }
  // The instant 02:00 on the 10th falls on the 9th by Day's count of days. Plan's "wait a day"
  // case below relies on this same attempt time.
  EXPECT_EQ(Day(base::FromCivil(2025, 3, 10, 2, 0, 0, 0, 0)), "2025-03-09");
}

// An attempt of the period that starts 2025-03-01, started at `at`.
Attempt attempt(int64_t number, std::string_view status, base::Time at = base::FromCivil(2025, 3, 10, 2, 0, 0, 0, 0)) {
  // The attempt's order id is built the same way Plan builds it, so the expected ids in the Plan
  // tests match. The final empty field is left unset in every test attempt.
  return Attempt{number, OrderID("211111110015", "2025-03-01", number), std::string(status), at, ""};
}

// An account anchored 2025-03-01, with a card unless `card` is false. A charge record is added
// only when there are attempts, so owing({}) has no charges at all.
Account owing(std::vector<Attempt> attempts, bool card = true) {
  Account a{.RUC = "211111110015", .FirstIssued = "2025-03-01", .HasCard = card};
  if (!attempts.empty()) a.Charges.push_back(Charge{"2025-03-01", std::move(attempts)});
  return a;
}

TEST(Plan, WalksTheOldestUnpaidPeriod) {
  struct Case {
    std::string name;
    Account account;
    std::string today;
    bool by_hand;
    std::string kind;
    int64_t attempt = 0;
    std::string retry_on;
    int64_t failed = 0;
  };
  const std::vector<Attempt> four = {attempt(1, "declined"), attempt(2, "declined"), attempt(3, "declined"),
                                     attempt(4, "declined")};
  // Retries wait longer as declines add up, each wait counted from the last attempt's local day
  // (2025-03-09). One decline waits until the 10th, two until the 12th, and three until the 16th.
  // Four declines mean exhausted. By hand skips both the wait and the exhaustion, taking the next
  // attempt number. A "refused" attempt is not counted in Failed but still uses up its number, so
  // the next attempt is 3.
  const Case cases[] = {
      {"first charge", owing({}), "2025-03-01", false, "charge", 1},
      {"no card", owing({}, false), "2025-03-05", false, "no_card"},
      {"before the anchor", owing({}), "2025-02-28", false, "none"},
      // Started 23:00 on 2025-03-09 in Montevideo: the retry day is the 10th.
      {"wait a day", owing({attempt(1, "declined")}), "2025-03-09", false, "wait", 0, "2025-03-10", 1},
      {"retry day", owing({attempt(1, "declined")}), "2025-03-10", false, "charge", 2, "", 1},
      {"retry without card", owing({attempt(1, "declined")}, false), "2025-03-10", false, "no_card", 0, "", 1},
      {"refused is no decline", owing({attempt(1, "declined"), attempt(2, "refused")}), "2025-03-10", false,
       "charge", 3, "", 1},
      {"two declines wait three days", owing({attempt(1, "declined"), attempt(2, "declined")}), "2025-03-11", false,
       "wait", 0, "2025-03-12", 2},
      {"three declines wait a week",
       owing({attempt(1, "declined"), attempt(2, "declined"), attempt(3, "declined")}), "2025-03-15", false, "wait",
       0, "2025-03-16", 3},
      {"exhausted", owing(four), "2025-04-30", false, "exhausted", 0, "", 4},
      {"by hand after four", owing(four), "2025-03-10", true, "charge", 5, "", 4},
      {"by hand waits for nothing", owing({attempt(1, "declined")}), "2025-03-09", true, "charge", 2, "", 1},
  };
  for (const Case& c : cases) {
    auto s = Plan(c.account, c.today, c.by_hand);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->Kind, c.kind) << c.name;
    EXPECT_EQ(s->Attempt, c.attempt) << c.name;
    EXPECT_EQ(s->RetryOn, c.retry_on) << c.name;
    EXPECT_EQ(s->Failed, c.failed) << c.name;
    // Only a charge carries an order id, and it is built from the attempt number Plan chose.
    if (c.kind == "charge") {
      EXPECT_EQ(s->OrderID, OrderID("211111110015", "2025-03-01", c.attempt)) << c.name;
    }
    // Every kind except none names the owed period: index 0, from 2025-03-01 to 2025-03-31.
    if (c.kind != "none") {
      EXPECT_EQ(s->Period, (Period{0, "2025-03-01", "2025-03-31"})) << c.name;
    }
  }
}

TEST(Plan, NeverChargesTwice) {
  // An attempt whose outcome is not known is settled first, whatever today,
  // the declines, the card and by-hand say.
  for (std::string status : {"pending", "unknown"}) {
    for (bool by_hand : {false, true}) {
      for (std::string today : {"2025-03-01", "2025-03-11", "2026-01-01"}) {
        // The pending or unknown attempt is last, follows two declines and has no card. Each of
        // these would otherwise lead to wait, no_card or charge, yet settle still wins.
        Account a = owing({attempt(1, "declined"), attempt(2, "declined"), attempt(3, status)}, false);
        auto s = Plan(a, today, by_hand);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Kind, "settle") << status << " " << today;
        EXPECT_EQ(s->Settle.Number, 3);
        EXPECT_EQ(s->Settle.OrderID, "tesk-211111110015-20250301-3");
      }
    }
  }
  // A paid month is never planned again: the next owed one is.
  Account a = owing({attempt(1, "declined"), attempt(2, "paid")});
  // A paid month means nothing is owed on 2025-03-20, even by hand. On 2025-04-01 the next period
  // is owed and its numbering restarts at attempt 1.
  auto s = Plan(a, "2025-03-20", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "none");
  s = Plan(a, "2025-04-01", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "charge");
  EXPECT_EQ(s->Period, (Period{1, "2025-04-01", "2025-04-30"}));
  EXPECT_EQ(s->OrderID, "tesk-211111110015-20250401-1");
}

// Periods are owed up to the earlier of today and the cancellation day. A period that started
// 2025-02-15, before the cancellation on the 16th, is still charged on the 17th.
TEST(Plan, OwesOnlyWhatStartedBeforeTheCancellation) {
  Account a{.RUC = "211111110015", .FirstIssued = "2025-01-15", .HasCard = true};
  a.Charges = {Charge{"2025-01-15", {attempt(1, "paid")}}};
  // Cancelled yesterday; the period that started the day before is unpaid.
  a.CancelledOn = "2025-02-16";
  auto s = Plan(a, "2025-02-17", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "charge");
  EXPECT_EQ(s->Period.Start, "2025-02-15");
  // Nothing after it, however late.
  a.Charges.push_back(Charge{"2025-02-15", {attempt(1, "paid")}});
  // With both started periods paid, nothing after the cancellation is owed, however late today is.
  s = Plan(a, "2026-06-01", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "none");
  // A cancellation ahead leaves today as the horizon.
  a.CancelledOn = "2025-12-31";
  // With the cancellation still ahead, today 2025-03-20 is the limit. The periods from 01-15 and
  // 02-15 are paid, so the one starting 03-15 is owed.
  s = Plan(a, "2025-03-20", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "charge");
  EXPECT_EQ(s->Period.Start, "2025-03-15");
}

TEST(Plan, AnOlderUnpaidPeriodComesFirst) {
  Account a{.RUC = "211111110015", .FirstIssued = "2025-01-15", .HasCard = true};
  a.Charges = {Charge{"2025-02-15", {attempt(1, "paid")}}};
  // The period from 2025-01-15 has no charge while the one from 02-15 is paid, so Plan goes back
  // to index 0.
  auto s = Plan(a, "2025-03-01", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "charge");
  EXPECT_EQ(s->Period.Index, 0);
}

TEST(Plan, NotStartedAndErrors) {
  Account a = owing({attempt(1, "pending")});
  a.FirstIssued = "";
  // A missing first-issued day gives not_started before the pending attempt is looked at, so this
  // check comes ahead of settling.
  auto s = Plan(a, "2025-03-10", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "not_started");
  // An invalid anchor is an error from Plan, with the same message PeriodAt gives. An unreadable
  // today is also an error.
  a.FirstIssued = "2025-02-30";
  s = Plan(a, "2025-03-10", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "billing: no period 0 from \"2025-02-30\"");
  EXPECT_FALSE(Plan(owing({}), "today", false));
}

}  // namespace
}  // namespace tesk::billing
