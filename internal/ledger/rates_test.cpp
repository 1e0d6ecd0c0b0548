/*
 * Exercises rate recording, fiscal-rate lookup, currency listing, sale pricing and peso conversion
 * against an opened ledger fixture. RatesTest adds a record helper that stores a batch at kNow.
 * Most tests seed rates through it and then call the free functions with db(), so those functions
 * read the same database. The cases are tables traced against the fiscal rule: the latest rate
 * before the day, no more than ten days earlier.
 */
#include "internal/ledger/rates.hpp"

#include <gtest/gtest.h>

#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using base::Decimal;

// kNow is noon UTC on 2026-03-21; the recording tests compare recorded_at with stamp(kNow).
const base::Time kNow = base::FromCivil(2026, 3, 21, 12, 0, 0, 0, 0);

// Builds a USD rate with source "bcu" unless another source is given.
ExchangeRate usd(const std::string& date, const std::string& rate, const std::string& source = "bcu") {
  return ExchangeRate{.Currency = "USD", .Date = date, .Rate = Decimal::MustParse(rate), .Source = source};
}

class RatesTest : public OpenLedgerTest {
 protected:
  // ASSERT_TRUE inside a helper returns only from record, so after a failed seed the calling test
  // runs on and its later expectations fail.
  void record(const std::vector<ExchangeRate>& rates) {
    auto n = l_->RecordExchangeRates(bg_, rates, kNow);
    ASSERT_TRUE(n) << n.error().message();
  }
};

TEST_F(RatesTest, FiscalRateIsTheLatestBeforeTheDayWithinTenDays) {
  record({usd("2026-03-02", "39.1"), usd("2026-03-05", "39.5"), usd("2026-03-09", "39.9")});
  struct Case {
    std::string day, want;
  };
  // Traced with rates on 03-02, 03-05 and 03-09. For the 9th, the rate must close strictly before,
  // giving 03-05. For the 19th, the earliest allowed day is 03-09, which qualifies. For the 20th,
  // the earliest is 03-10, so nothing is found. For the 2nd, nothing closed before it.
  const Case cases[] = {
      {"2026-03-09", "2026-03-05"}, {"2026-03-10", "2026-03-09"}, {"2026-03-16", "2026-03-09"},
      {"2026-03-19", "2026-03-09"}, {"2026-03-02", ""},           {"2026-03-20", ""},
  };
  for (const Case& c : cases) {
    auto got = fiscalRate(bg_, db(), "USD", c.day);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.day;
      EXPECT_TRUE(base::Is(got.error(), ErrNoExchangeRate));
      EXPECT_EQ(got.error().message(),
                "no exchange rate on record for the currency and day: USD before " + c.day);
      continue;
    }
    ASSERT_TRUE(got) << c.day << ": " << got.error().message();
    EXPECT_EQ(got->Date, c.want) << c.day;
  }
  // A date in another form fails before any query, and the message quotes it with %q.
  auto bad = fiscalRate(bg_, db(), "USD", "9/3/2026");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "date \"9/3/2026\" must be AAAA-MM-DD");
  // No EUR rate is seeded, so the lookup fails.
  EXPECT_FALSE(fiscalRate(bg_, db(), "EUR", "2026-03-09"));
}

TEST_F(RatesTest, RecordingCountsOnlyWhatChanged) {
  auto n = l_->RecordExchangeRates(bg_, {usd("2026-03-02", "39.10")}, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // The same rate written as 39.1 from another source changes nothing and counts 0. The row keeps
  // source bcu and the first stamp.
  n = l_->RecordExchangeRates(bg_, {usd("2026-03-02", "39.1", "hand")}, kNow + std::chrono::hours(1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  std::string rate, source, at;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT rate, source, recorded_at FROM exchange_rates").Scan(rate, source, at));
  EXPECT_EQ(rate + " " + source + " " + at, "39.1 bcu " + stamp(kNow));
  // A different rate counts 1 and replaces both the source and the stamp.
  n = l_->RecordExchangeRates(bg_, {usd("2026-03-02", "39.2", "hand")}, kNow + std::chrono::hours(1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT rate, source, recorded_at FROM exchange_rates").Scan(rate, source, at));
  EXPECT_EQ(rate + " " + source + " " + at, "39.2 hand " + stamp(kNow + std::chrono::hours(1)));

  // Each batch fails on a negative rate, February 30, the lowercase "usd" or a zero rate. Three of
  // them open with a valid rate that must not be stored.
  const std::vector<ExchangeRate> bad[] = {
      {usd("2026-03-03", "40"), usd("2026-03-04", "-1")},
      {usd("2026-03-03", "40"), usd("2026-02-30", "40")},
      {usd("2026-03-03", "40"), ExchangeRate{.Currency = "usd", .Date = "2026-03-04", .Rate = Decimal::MustParse("1")}},
      {usd("2026-03-03", "0")},
  };
  for (const auto& batch : bad) {
    auto refused = l_->RecordExchangeRates(bg_, batch, kNow);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(" is not one"), std::string::npos) << refused.error().message();
  }
  auto negative = l_->RecordExchangeRates(bg_, bad[0], kNow);
  EXPECT_EQ(negative.error().message(), "exchange rate USD 2026-03-04 -1 is not one");
  // Only the 39.2 row remains, which shows that the valid leading rates of the refused batches
  // were never written.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM exchange_rates"), 1);
}

TEST_F(RatesTest, CurrenciesSinceReadsTheTotals) {
  auto totals = [](const std::string& currency) {
    cfe::Totals t;
    t.currency = currency;
    return t;
  };
  // CFE 5 is signed in February, before the since day. The expected list shows that a CFE without
  // a currency adds none and that UYU is listed, sorted by the query's ORDER BY.
  ASSERT_TRUE(testing::InsertCFEs(*l_, {
                                           {.Number = 1, .Totals = totals("USD")},
                                           {.Number = 2, .Totals = totals("")},
                                           {.Number = 3, .Totals = totals("UYU")},
                                           {.Number = 4, .Totals = totals("EUR")},
                                           {.Number = 5, .SignedAt = base::FromCivil(2026, 2, 1, 15, 0, 0, 0, 0),
                                            .Totals = totals("BRL")},
                                       }));
  auto got = l_->CurrenciesSince(bg_, "2026-03-01");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"EUR", "USD", "UYU"}));
}

TEST_F(RatesTest, PriceSaleTakesTheFiscalRateAndCompletesReferences) {
  // A rate on the 19th is the fiscal rate for a sale issued on the 20th.
  record({ExchangeRate{.Currency = "USD", .Date = "2026-03-19", .Rate = Decimal::MustParse("39.8765"), .Source = "bcu"}});
  cfe::Document sale{.type = cfe::Type(111), .issue_date = "2026-03-20", .currency = "USD"};
  ASSERT_TRUE(priceSale(bg_, db(), sale));
  EXPECT_EQ(sale.exchange_rate.Literal(), "39.877");

  sale.exchange_rate = Decimal::MustParse("41");
  ASSERT_TRUE(priceSale(bg_, db(), sale));
  EXPECT_EQ(sale.exchange_rate, Decimal::MustParse("41"));

  cfe::Document unknown{.type = cfe::Type(111), .issue_date = "2026-03-20", .currency = "ZZZ"};
  ASSERT_TRUE(priceSale(bg_, db(), unknown));
  EXPECT_TRUE(unknown.exchange_rate.IsZero());

  // For a sale on 2026-04-20, the rate of 03-19 is more than ten days earlier, so pricing fails
  // with the sale hint appended to the message.
  cfe::Document late{.type = cfe::Type(111), .issue_date = "2026-04-20", .currency = "USD"};
  auto st = priceSale(bg_, db(), late);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoExchangeRate));
  EXPECT_EQ(st.error().message(), "no exchange rate on record for the currency and day: USD before 2026-04-20; "
                                  "give the sale's exchange_rate");

  cfe::Totals t;
  t.currency = "USD";
  t.exchange_rate = Decimal::MustParse("39.5");
  t.total = t.payable = Decimal::MustParse("100");
  ASSERT_TRUE(testing::InsertCFE(*l_, {.Type = cfe::Type(111), .Number = 7, .IssueDate = "2026-03-02", .Totals = t}));
  // The note carries its own rate of 40, so no fiscal lookup happens. Of its references, the first
  // is on record, the global one is skipped and number 8 is not on record.
  cfe::Document note{.type = cfe::Type(112), .issue_date = "2026-03-20", .currency = "USD",
                     .exchange_rate = Decimal::MustParse("40")};
  note.references = {
      cfe::Reference{.type = cfe::Type(111), .series = "A", .number = 7, .reason = "x"},
      cfe::Reference{.reason = "global", .global = true},
      cfe::Reference{.type = cfe::Type(111), .series = "A", .number = 8, .reason = "elsewhere"},
  };
  cfe::RecordedByPosition found;
  // st is not asserted; found is filled whatever the completion returns.
  st = priceSale(bg_, db(), note, &found);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found.contains(0));
  EXPECT_EQ(found[0].currency, "USD");
  EXPECT_EQ(found[0].issue_date, "2026-03-02");
  EXPECT_EQ(found[0].payable, Decimal::MustParse("100"));
  EXPECT_EQ(found[0].exchange_rate, Decimal::MustParse("39.5"));
}

TEST_F(RatesTest, InPesosUsesTheFiscalRateOnlyForSalesOfTheDay) {
  record({usd("2026-03-19", "40"), ExchangeRate{.Currency = "EUR", .Date = "2026-03-01", .Rate = Decimal::MustParse("45"), .Source = "bcu"}});
  // 02:00 UTC on the 21st is still the 20th in Montevideo, so issue date 2026-03-21 falls after
  // the report's day.
  const base::Time signedAt = base::FromCivil(2026, 3, 21, 2, 0, 0, 0, 0);  // the 20th in Montevideo
  auto summary = [](int type, const std::string& currency, const std::string& date, const std::string& rate) {
    cfe::Summary s{.type = cfe::Type(type), .series = "A", .number = 1, .issue_date = date};
    s.totals.currency = currency;
    s.totals.exchange_rate = Decimal::MustParse(rate);
    s.totals.total = Decimal::MustParse("10");
    return s;
  };
  struct Case {
    std::string name;
    cfe::Summary s;
    std::string want;  // the total in pesos, or the error
  };
  // Every total is 10. The invoice uses the fiscal rate 40 (400). The note, the e-Resguardo and
  // the later-dated CFE keep 39 (390). EUR's only rate, from 03-01, is more than ten days before
  // the 20th and the currency is quoted, so it fails. The lowercase "chf" note has a zero rate and
  // is named in upper case.
  const Case cases[] = {
      {"pesos as they are", summary(111, "", "2026-03-20", "0"), "10"},
      {"invoice at the fiscal rate", summary(111, "USD", "2026-03-20", "39"), "400"},
      {"credit note at its own", summary(112, "USD", "2026-03-20", "39"), "390"},
      {"e-Resguardo at its own", summary(182, "USD", "2026-03-20", "39"), "390"},
      {"dated after the report's day", summary(111, "USD", "2026-03-21", "39"), "390"},
      {"unquoted currency at its own", summary(111, "CHF", "2026-03-20", "50"), "500"},
      {"quoted without a rate", summary(111, "EUR", "2026-03-20", "44"),
       "e-Factura A-1: no exchange rate on record for the currency and day: EUR before 2026-03-20"},
      {"no rate at all", summary(112, "chf", "2026-03-20", "0"), "Nota de Crédito de e-Factura A-1 is in CHF without an exchange rate"},
  };
  for (const Case& c : cases) {
    auto got = inPesos(bg_, db(), c.s, signedAt);
    EXPECT_EQ(got ? got->total.String() : got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tesk::ledger
