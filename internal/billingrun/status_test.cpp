/*
 * Runs Describe against a fresh SQLite billing database made in a temporary directory. Each test
 * seeds cards, first-issued days, charge attempts and invoices through billingdb. It then checks
 * either the computed Status fields or the JSON that base::record::Encode and base::json::Dump
 * make of it. The charge helper starts an attempt and settles it at the same instant unless its
 * status is "unknown", so a test can leave an attempt open. The describe helper evaluates at kNow
 * unless given another instant.
 */
#include "internal/billingrun/status.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/billingdb/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::billingrun {
namespace {

using billingdb::testing::InsertCard;
using billingdb::testing::SampleCard;

const base::Context bg = base::Context::Background();
// The one emisor every test bills; the same digits appear inside the order ids and invoice keys
// that the JSON checks expect.
constexpr std::string_view kRUC = "211111110015";
// 2026-11-20 09:00 in Montevideo.
const base::Time kNow = base::FromCivil(2026, 11, 20, 12, 0, 0, 0, 0);

class DescribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens its own database file, so no rows carry over from one test to the next.
    auto opened = billingdb::Open(dir_.Join("billing.sqlite"));
    ASSERT_TRUE(opened) << opened.error().message();
    // db_ is optional so the DB can be built from Open's result after construction; a failed
    // ASSERT in SetUp stops the test before the body uses an empty db_.
    db_.emplace(std::move(*opened));
  }
  // Starts attempt `number` of the month `start` at `at` and settles it.
  void charge(int64_t card, std::string start, int64_t number, std::string status, base::Time at) {
    billingdb::Attempt a;
    a.Number = number;
    // The order id is built from RUC, period start and attempt number, so a test can rebuild it
    // later to settle the same attempt, as TheStateOfEachStep does for attempt 2.
    a.OrderID = billing::OrderID(kRUC, start, number);
    a.RUC = kRUC;
    a.PeriodStart = start;
    // Every attempt charges one month's total, which is the amount 1218.78 that the JSON check
    // expects.
    a.Amount = billing::MonthlyPrice().Total;
    a.CardID = card;
    a.StartedBy = "run";
    ASSERT_TRUE(db_->StartAttempt(bg, a, at));
    // With "unknown" the attempt stays started but unsettled, which is how a test reaches the
    // "settling" state.
    if (status != "unknown") {
      ASSERT_TRUE(db_->SettleAttempt(bg, a.OrderID, status, "pay-" + std::to_string(number), "", at));
    }
  }
  Status describe(base::Time now = kNow) {
    auto s = Describe(bg, *db_, kRUC, now);
    EXPECT_TRUE(s) << s.error().message();
    // value_or keeps later checks running on an empty Status; the EXPECT above has already marked
    // the test as failed.
    return s.value_or(Status{});
  }

  tesk::testing::TempDir dir_{"tesk-billingrun-"};
  std::optional<billingdb::DB> db_;
};

TEST_F(DescribeTest, AnEmisorNeverSeen) {
  const Status s = describe();
  // Only the kAlways fields and the kList lists appear: card, owed and the day fields are empty,
  // so kOmit keeps them out, while both lists still print as [].
  EXPECT_EQ(base::json::Dump(base::record::Encode(s)),
            R"({"ruc":"211111110015","price":{"net":"999.00","vat":"219.78","total":"1218.78","currency":"UYU"},)"
            R"("state":"not_started","charges":[],"invoices":[]})");
  // Describe only reads, so describing an unknown RUC adds no emisor to the database.
  EXPECT_TRUE(db_->Emisores(bg)->empty());
}

TEST_F(DescribeTest, PaidUpThenCancelled) {
  const int64_t card = *InsertCard(*db_, SampleCard(std::string(kRUC)));
  ASSERT_TRUE(db_->NoteFirstIssued(bg, kRUC, "2026-11-15"));
  // Charged at 13:00 UTC, which the status writes as 10:00 at -03:00 in LastCharge.At below.
  charge(card, "2026-11-15", 1, "paid", base::FromCivil(2026, 11, 15, 13, 0, 0, 0, 0));
  ASSERT_TRUE(db_->PrepareInvoice(bg, kRUC, "2026-11-15", "billing-211111110015-2026-11-15", "{}", kNow));
  ASSERT_TRUE(db_->RecordInvoiceIssued(bg, kRUC, "2026-11-15", 111, "A", 1043, kNow));

  Status s = describe();
  EXPECT_EQ(s.State, "current");
  EXPECT_EQ(s.FirstIssued, "2026-11-15");
  // The next charge falls one month after the first-issued day, as the paid month runs from the
  // 15th.
  EXPECT_EQ(s.NextChargeOn, "2026-12-15");
  EXPECT_FALSE(s.Owed);
  ASSERT_TRUE(s.LastCharge);
  EXPECT_EQ(s.LastCharge->At, "2026-11-15T10:00:00-03:00");
  const std::string json = base::json::Dump(base::record::Encode(s));
  EXPECT_NE(json.find(R"("card":{"brand":"VI","last4":"1111","expiry_month":12,"expiry_year":2030,)"
                      R"("email":"pagos@example.com","saved_at":"2026-11-10T12:00:00-03:00",)"
                      R"("saved_by":"admin@example.com"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("charges":[{"period_start":"2026-11-15","attempt":1,)"
                      R"("order_id":"tesk-211111110015-20261115-1","amount":"1218.78","status":"paid",)"
                      R"("at":"2026-11-15T10:00:00-03:00","by":"run","payment_id":"pay-1"}])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("invoices":[{"period_start":"2026-11-15","type":111,"series":"A","number":1043,)"
                      R"("issued_at":"2026-11-20T09:00:00-03:00"}])"),
            std::string::npos)
      << json;
  // Neither the card's token nor any database id may reach the JSON.
  EXPECT_EQ(json.find("card-token-secret"), std::string::npos);
  EXPECT_EQ(json.find(R"("id")"), std::string::npos);

  ASSERT_TRUE(db_->Cancel(bg, kRUC, "2026-11-20", "operator:ana", ""));
  // Sixty days on, past the former next charge day, a cancelled emisor shows no next charge and
  // owes nothing.
  s = describe(kNow + std::chrono::days(60));
  EXPECT_EQ(s.State, "cancelled");
  EXPECT_EQ(s.CancelledOn, "2026-11-20");
  EXPECT_EQ(s.NextChargeOn, "");
  EXPECT_FALSE(s.Owed);
}

TEST_F(DescribeTest, TheStateOfEachStep) {
  const int64_t card = *InsertCard(*db_, SampleCard(std::string(kRUC)));
  ASSERT_TRUE(db_->NoteFirstIssued(bg, kRUC, "2026-11-15"));
  Status s = describe();
  // A card and a first-issued day with no attempt yet make the first month due, ending the day
  // before the following month starts.
  EXPECT_EQ(s.State, "due");
  ASSERT_TRUE(s.Owed);
  EXPECT_EQ(*s.Owed, (billing::Period{0, "2026-11-15", "2026-12-14"}));

  // Declined on the 19th: retried on the 20th, as planned on the 19th.
  charge(card, "2026-11-15", 1, "declined", base::FromCivil(2026, 11, 19, 12, 0, 0, 0, 0));
  // Described at 18:00 UTC on the 19th, still the decline's Montevideo day, the retry falls on the
  // 20th; at kNow, on the 20th itself, the state is due again.
  s = describe(base::FromCivil(2026, 11, 19, 18, 0, 0, 0, 0));
  EXPECT_EQ(s.State, "failing");
  EXPECT_EQ(s.RetryOn, "2026-11-20");
  EXPECT_EQ(s.Owed->Start, "2026-11-15");
  EXPECT_EQ(s.NextChargeOn, "2026-12-15");
  EXPECT_EQ(describe().State, "due");

  // Started in the same second as the first: the later in the list is the last.
  charge(card, "2026-11-15", 2, "unknown", base::FromCivil(2026, 11, 19, 12, 0, 0, 0, 0));
  s = describe();
  // An unsettled attempt gives "settling" and clears the retry day, whatever the earlier attempt's
  // outcome.
  EXPECT_EQ(s.State, "settling");
  ASSERT_TRUE(s.LastCharge);
  EXPECT_EQ(s.LastCharge->Attempt, 2);
  EXPECT_EQ(s.RetryOn, "");

  ASSERT_TRUE(db_->SettleAttempt(bg, billing::OrderID(kRUC, "2026-11-15", 2), "declined", "", "", kNow));
  charge(card, "2026-11-15", 3, "declined", kNow);
  charge(card, "2026-11-15", 4, "declined", kNow);
  // Once attempt 2 is declined and attempts 3 and 4 decline as well, four declines for the month
  // give "exhausted".
  EXPECT_EQ(describe().State, "exhausted");
}

TEST_F(DescribeTest, NoCurrentCardAndAnInvoiceNotIssued) {
  // The card is given an explicit saved-at instant, and with this setup Describe reports no card,
  // so the "card" key is absent from the JSON.
  const int64_t card = *InsertCard(*db_, SampleCard(std::string(kRUC)), "2026-11-18T00:00:00Z");
  ASSERT_TRUE(db_->NoteFirstIssued(bg, kRUC, "2026-10-15"));
  charge(card, "2026-10-15", 1, "paid", base::FromCivil(2026, 10, 15, 13, 0, 0, 0, 0));
  ASSERT_TRUE(db_->PrepareInvoice(bg, kRUC, "2026-10-15", "billing-211111110015-2026-10-15", "{}", kNow));
  // A recorded failure leaves the invoice unissued, so only period_start and last_error are
  // written and the other fields are omitted.
  ASSERT_TRUE(db_->RecordInvoiceFailure(bg, kRUC, "2026-10-15", "no CAE in force"));
  const Status s = describe();
  EXPECT_FALSE(s.Card);
  EXPECT_EQ(s.State, "no_card");
  // The October month was paid, so the owed period moves on to the November month.
  EXPECT_EQ(s.Owed->Start, "2026-11-15");
  const std::string json = base::json::Dump(base::record::Encode(s));
  EXPECT_EQ(json.find(R"("card")"), std::string::npos);
  EXPECT_NE(json.find(R"("invoices":[{"period_start":"2026-10-15","last_error":"no CAE in force"}])"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace tesk::billingrun
