/*
 * Tests the ledger's deliveries against an open test ledger: requesting one, when one is due or
 * awaits DGI's verdict, failures and the give-up rule, tries that count no attempt, marks written
 * before a mail is handed over, and withholding with test copies. The fixture's helpers turn
 * DueDeliveries and DeliveriesAwaitingVerdict into lists of ids, so each test compares plain id
 * vectors. Every time is kNow plus whole minutes, and every due check uses the 30-minute retry
 * wait, so a last try at T leaves a delivery not due at T+29 and due again at T+30.
 */
#include "internal/ledger/deliveries.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using std::chrono::minutes;
using testing::CFERow;

// A fixed instant, so every retry time in the tests is exact arithmetic on it.
const base::Time kNow = base::FromCivil(2026, 3, 3, 12, 0, 0, 0, 0);
// The retry wait given to DueDeliveries and DeliveriesHeld: a waiting delivery whose last try is
// less than this old is held, not due.
constexpr base::Duration kRetry = minutes(30);

class DeliveriesTest : public OpenLedgerTest {
 protected:
  // Inserts the CFE row, reports a failed insert as a test failure, and gives 0 then, so the test
  // goes on to fail on what follows.
  int64_t issue(const CFERow& row) {
    auto id = testing::InsertCFE(*l_, row);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // The ids of the deliveries due at `at`, in the ledger's order; an error reads as an empty list
  // after being reported.
  std::vector<int64_t> due(base::Time at = kNow) {
    auto got = l_->DueDeliveries(bg_, at, kRetry);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<int64_t> ids;
    for (const Delivery& d : got.value_or(std::vector<Delivery>{})) ids.push_back(d.ID);
    return ids;
  }
  // The ids of the deliveries that wait for DGI's verdict on their CFE before they may be mailed.
  std::vector<int64_t> awaiting() {
    auto got = l_->DeliveriesAwaitingVerdict(bg_);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<int64_t> ids;
    for (const Delivery& d : got.value_or(std::vector<Delivery>{})) ids.push_back(d.ID);
    return ids;
  }
  // The delivery just requested, taken as the largest id in the table.
  int64_t lastDelivery() { return count(db(), "SELECT max(id) FROM deliveries"); }
};

// Two e-Facturas must go to DGI and a ticket need not; deliveries of the e-Facturas wait for a
// verdict, and one whose CFE was rejected (BE) never becomes due, nor may be requested again.
TEST_F(DeliveriesTest, DueAfterAVerdictOtherThanARejection) {
  const int64_t invoice = issue({.Type = cfe::EFactura, .Number = 1, .MustSend = true});
  const int64_t rejected = issue({.Type = cfe::EFactura, .Number = 2, .MustSend = true});
  // Without MustSend this CFE is not sent to DGI, so its delivery needs no verdict.
  const int64_t ticket = issue({.Type = cfe::ETicket, .Number = 1});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "a@b.uy", "sale", kNow));
  const int64_t first = lastDelivery();
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 2, "a@b.uy", "sale", kNow));
  const int64_t second = lastDelivery();
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::ETicket, "A", 1, "c@d.uy", "person", kNow));
  const int64_t third = lastDelivery();
  issue({.Type = cfe::EFactura, .Number = 3, .MustSend = true});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 3, "e@f.uy", "sale", kNow));
  // A fourth, withheld delivery shows that withholding takes a delivery out of both lists.
  ASSERT_TRUE(l_->WithholdDelivery(bg_, lastDelivery(), kNow, "held", {}));
  // Before any verdict only the ticket's delivery is due.
  EXPECT_EQ(due(), std::vector<int64_t>{third});
  // The ticket needs no verdict and the withheld one waits for nothing.
  EXPECT_EQ(awaiting(), (std::vector<int64_t>{first, second}));

  // One sobre carries both invoices; AE on the first and BE on the second: the first becomes due,
  // the second leaves the awaiting list without becoming due.
  auto env = testing::InsertEnvelope(*l_, {invoice, rejected});
  ASSERT_TRUE(env);
  ASSERT_TRUE(testing::InsertVerdict(*l_, invoice, *env, "AE"));
  ASSERT_TRUE(testing::InsertVerdict(*l_, rejected, *env, "BE"));
  EXPECT_EQ(due(), (std::vector<int64_t>{first, third}));
  EXPECT_EQ(awaiting(), std::vector<int64_t>{});
  (void)second;
  (void)ticket;

  // A new request for the rejected CFE is refused with ErrRejectedCFE, its message naming the CFE.
  auto refused = l_->RequestDelivery(bg_, cfe::EFactura, "A", 2, "a@b.uy", "person", kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRejectedCFE));
  EXPECT_EQ(refused.error().message(), "e-Factura A-2: DGI rejected this CFE");
  auto missing = l_->RequestDelivery(bg_, cfe::EFactura, "A", 9, "a@b.uy", "person", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such CFE on record: e-Factura A-9");

  // Counted before the bad request, to show a refused address leaves no delivery row behind.
  const int64_t before = count(db(), "SELECT count(*) FROM deliveries");
  auto bad = l_->RequestDelivery(bg_, cfe::ETicket, "A", 1, "no-at-sign", "person", kNow);
  ASSERT_FALSE(bad);
  const cfe::ValidationError* v = cfe::AsValidationError(bad.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->problems, (std::vector<cfe::Problem>{{"to", "\"no-at-sign\" is not an email address"}}));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM deliveries"), before);
}

// Three failures leave the delivery waiting and held for the retry wait each; the fourth brings
// its attempts to maxDeliveryAttempts (4), gives it up and raises a delivery_failed alert.
TEST_F(DeliveriesTest, TheFourthFailureGivesUp) {
  const int64_t cfe = issue({.Type = cfe::EFactura, .Number = 1});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "a@b.uy", "sale", kNow));
  const int64_t id = lastDelivery();
  base::Time at = kNow;
  // Each failure at `at` holds the delivery until at+30: not due at at+29, due at at+30; the next
  // failure is then recorded at that time.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto gaveUp = l_->RecordDelivery(bg_, id, at, "", "421 busy");
    ASSERT_TRUE(gaveUp) << gaveUp.error().message();
    EXPECT_FALSE(*gaveUp);
    EXPECT_TRUE(due(at + minutes(29)).empty()) << attempt;
    EXPECT_EQ(due(at + minutes(30)), std::vector<int64_t>{id}) << attempt;
    at += minutes(30);
  }
  // Attempts go from 3 to 4 here, so this failure gives the delivery up.
  auto gaveUp = l_->RecordDelivery(bg_, id, at, "", "550 no such user");
  ASSERT_TRUE(gaveUp);
  EXPECT_TRUE(*gaveUp);
  // A given-up delivery is never due again, even a day later.
  EXPECT_TRUE(due(at + std::chrono::hours(24)).empty());
  auto alerts = l_->OpenAlerts(bg_);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ((*alerts)[0].Kind, "delivery_failed");
  EXPECT_EQ((*alerts)[0].Subject, "e-Factura A-1 to a@b.uy");
  EXPECT_EQ((*alerts)[0].Message, "could not mail e-Factura A-1 to a@b.uy after 4 attempts, the last: 550 no such user");
  // Stored for its kind's audience; a row stored without one, as older
  // ledgers hold, reads the kind's too.
  EXPECT_EQ((*alerts)[0].Audience, "both");
  EXPECT_EQ(count(db(), "SELECT count(*) FROM alerts WHERE audience = 'both'"), 1);
  // Blanking the stored audience, as an older ledger's row would have it.
  ASSERT_TRUE(db().Exec(bg_, "UPDATE alerts SET audience = ''"));
  auto older = l_->OpenAlerts(bg_);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->at(0).Audience, "both");
  auto states = l_->DeliveriesOf(bg_, cfe);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].Status, "failed");
  EXPECT_EQ((*states)[0].Failure, "550 no such user");
  // An id with no delivery gets the same not-waiting error as a finished one.
  auto unknown = l_->RecordDelivery(bg_, 999, at, "", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "delivery 999 is not waiting to be sent");
}

// A try that failed for what is not the mail's own (its mail may have gone,
// or the mail service holds its recipient) counts no attempt and waits the
// retry time; what a run recorded of a delivery no longer waiting stays,
// whatever another run records after it.
TEST_F(DeliveriesTest, ATryCountsNoAttemptAndOnlyAWaitingDeliveryIsRecorded) {
  // Five tries 30 minutes apart, more than maxDeliveryAttempts, still give nothing up, since a try
  // counts no attempt; then, once sent, no later record of any kind changes the row.
  const int64_t cfe = issue({.Type = cfe::EFactura, .Number = 1});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "a@b.uy", "sale", kNow));
  const int64_t id = lastDelivery();
  // Each try holds the delivery for the retry wait just as a failure does.
  for (int run = 0; run < 5; ++run) {
    const base::Time at = kNow + minutes(30) * run;
    ASSERT_TRUE(l_->RecordDeliveryTried(bg_, id, at, "SES: no answer"));
    EXPECT_TRUE(due(at + minutes(29)).empty()) << run;
    EXPECT_EQ(due(at + minutes(30)), std::vector<int64_t>{id}) << run;
  }
  // Five tries, no attempts.
  EXPECT_EQ(count(db(), "SELECT attempts FROM deliveries"), 0);
  auto states = l_->DeliveriesOf(bg_, cfe);
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[0].Status + ": " + (*states)[0].Failure, "waiting: SES: no answer");

  // Sent three hours on; the recorded send time is what DeliveriesOf gives back.
  const base::Time sentAt = kNow + std::chrono::hours(3);
  auto sent = l_->RecordDelivery(bg_, id, sentAt, "<m1@mail>", "");
  ASSERT_TRUE(sent) << sent.error().message();
  auto notWaiting = [&](const base::Error& err) {
    EXPECT_TRUE(base::Is(err, ErrDeliveryNotWaiting));
    EXPECT_EQ(err.message(), base::Format("delivery %d is not waiting to be sent", id));
  };
  // A second send, a failure and a try after the send are each refused with ErrDeliveryNotWaiting.
  auto twice = l_->RecordDelivery(bg_, id, sentAt + minutes(1), "<m2@mail>", "");
  ASSERT_FALSE(twice);
  notWaiting(twice.error());
  auto failed = l_->RecordDelivery(bg_, id, sentAt + minutes(1), "", "busy");
  ASSERT_FALSE(failed);
  notWaiting(failed.error());
  auto tried = l_->RecordDeliveryTried(bg_, id, sentAt + minutes(1), "SES: no answer");
  ASSERT_FALSE(tried);
  notWaiting(tried.error());
  // The row still holds the first message id and no attempts.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM deliveries WHERE message_id = '<m1@mail>' AND attempts = 0"), 1);
  states = l_->DeliveriesOf(bg_, cfe);
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[0].SentAt, sentAt);

  // A withheld delivery cannot be tried either.
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "c@d.uy", "person", kNow));
  ASSERT_TRUE(l_->WithholdDelivery(bg_, lastDelivery(), kNow, "held", {}));
  auto held = l_->RecordDeliveryTried(bg_, lastDelivery(), kNow, "x");
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrDeliveryNotWaiting));
}

// A delivery sent after two failures keeps the count of 2 and the last failure's text; a bounce
// recorded later turns its status to bounced and its failure to the bounce.
TEST_F(DeliveriesTest, SentAfterFailuresKeepsItsAttempts) {
  const int64_t cfe = issue({.Type = cfe::EFactura, .Number = 1});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "a@b.uy", "sale", kNow));
  const int64_t id = lastDelivery();
  // Failures at kNow and 40 minutes on, each past the 30-minute wait of the one before.
  ASSERT_TRUE(l_->RecordDelivery(bg_, id, kNow, "", "busy"));
  ASSERT_TRUE(l_->RecordDelivery(bg_, id, kNow + minutes(40), "", "busy"));
  auto sent = l_->RecordDelivery(bg_, id, kNow + minutes(80), "<m1@mail>", "");
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_EQ(count(db(), "SELECT attempts FROM deliveries"), 2);
  // A sent delivery is never due again.
  EXPECT_TRUE(due(kNow + std::chrono::hours(5)).empty());
  auto states = l_->DeliveriesOf(bg_, cfe);
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[0],
            (DeliveryState{.Address = "a@b.uy", .RequestedAt = kNow, .Status = "sent",
                           .SentAt = kNow + minutes(80), .Failure = "busy", .RequestedBy = "sale"}));
  // The bounce is written straight into the row to read it back through DeliveriesOf.
  ASSERT_TRUE(db().Exec(bg_, "UPDATE deliveries SET bounced_at = '2026-03-04T00:00:00Z', bounce = 'gone'"));
  states = l_->DeliveriesOf(bg_, cfe);
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[0].Status + " " + (*states)[0].Failure, "bounced gone");
}

// A mark written before a mail is handed over holds the delivery as one
// that may have gone; taken away (the mail never left) the row is as it
// was, its earlier failed try included; sent under it, the row keeps that
// try's failure. Held deliveries say until when.
TEST_F(DeliveriesTest, AMarkHoldsTheMailUntilTakenAway) {
  // One failed try at kNow, then a mark 40 minutes on, tested once taken away and once followed by
  // a send under it.
  const int64_t cfe = issue({.Type = cfe::EFactura, .Number = 1});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "a@b.uy", "sale", kNow));
  const int64_t id = lastDelivery();
  // The failure at kNow holds the delivery until kNow+30, and DeliveriesHeld says so, with
  // MayHaveGone false.
  ASSERT_TRUE(l_->RecordDelivery(bg_, id, kNow, "", "421 busy"));
  const base::Time at = kNow + minutes(40);
  auto state = [&] {
    auto got = l_->DeliveriesOf(bg_, cfe);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::vector<DeliveryState>{DeliveryState{}}).at(0);
  };
  auto held = [&](base::Time when) {
    auto got = l_->DeliveriesHeld(bg_, when, kRetry);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::vector<HeldDelivery>{});
  };
  // At kNow+10 the delivery is within the wait of its failure.
  ASSERT_EQ(held(kNow + minutes(10)).size(), 1u);
  EXPECT_FALSE(held(kNow + minutes(10))[0].MayHaveGone);
  EXPECT_EQ(held(kNow + minutes(10))[0].Until, kNow + kRetry);

  // The taken-away case runs first: it puts the row back as it was, so the sent case starts from
  // the same row.
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent under the mark" : "taken away");
    // A mark at kNow+40 holds the delivery as a try would: not due at at+29, due at at+30.
    auto mark = l_->MarkDeliveryLeaving(bg_, id, at);
    ASSERT_TRUE(mark) << mark.error().message();
    EXPECT_TRUE(due(at + minutes(29)).empty());
    EXPECT_EQ(due(at + kRetry), std::vector<int64_t>{id});
    EXPECT_TRUE(state().MayHaveGone);
    EXPECT_EQ(state().Failure, "may have gone: handed to the mail service, and its answer was not recorded");
    const auto h = held(at + minutes(1));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Held.ID, id);
    EXPECT_EQ(h[0].Held.CFE.Series, "A");
    EXPECT_EQ(h[0].Until, at + kRetry);
    EXPECT_TRUE(h[0].MayHaveGone);
    if (!sent) {
      // Taking the mark away restores the earlier failure, so the delivery is due again from
      // kNow+kRetry, its failure's retry time.
      ASSERT_TRUE(l_->UnmarkDelivery(bg_, *mark));
      EXPECT_EQ(state().Failure, "421 busy");
      EXPECT_FALSE(state().MayHaveGone);
      EXPECT_EQ(due(kNow + kRetry), std::vector<int64_t>{id});
      continue;
    }
    // Sent with the mark given: the status is sent, the failure is the one from before the mark,
    // and attempts stay at the earlier failure's 1.
    ASSERT_TRUE(l_->RecordDelivery(bg_, id, at, "<m1@mail>", "", &*mark));
    EXPECT_EQ(state().Status + ": " + state().Failure, "sent: 421 busy");
    EXPECT_EQ(count(db(), "SELECT attempts FROM deliveries"), 1);
    // What is recorded after the mark stays: taking it away changes nothing.
    ASSERT_TRUE(l_->UnmarkDelivery(bg_, *mark));
    EXPECT_EQ(state().Status, "sent");
    EXPECT_TRUE(held(at + minutes(1)).empty());
    auto again = l_->MarkDeliveryLeaving(bg_, id, at);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrDeliveryNotWaiting));
  }
}

// Withholding with test addresses validates each of them, turns the original into a withheld
// delivery and adds one waiting copy per address, each carrying the original's requester and
// address.
TEST_F(DeliveriesTest, WithholdingMakesTestCopies) {
  const int64_t cfe = issue({.Type = cfe::EFactura, .Number = 1});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "buyer@b.uy", "sale", kNow));
  const int64_t id = lastDelivery();
  // The second address has no at sign; the problem's field names it by its index, 1.
  auto bad = l_->WithholdDelivery(bg_, id, kNow, "testing", {"t1@x.uy", "nope"});
  ASSERT_FALSE(bad);
  ASSERT_NE(cfe::AsValidationError(bad.error()), nullptr);
  EXPECT_EQ(cfe::AsValidationError(bad.error())->problems[0].field, "instead_to[1]");

  // Two copies come back with their stored CFE and XML, and both are due at once while the
  // original is not.
  auto copies = l_->WithholdDelivery(bg_, id, kNow, "DGI's testing environment", {"t1@x.uy", "t2@x.uy"});
  ASSERT_TRUE(copies) << copies.error().message();
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ((*copies)[0].Address, "t1@x.uy");
  EXPECT_EQ((*copies)[1].InsteadOf, "buyer@b.uy");
  EXPECT_EQ((*copies)[1].RequestedBy, "sale");
  EXPECT_EQ((*copies)[0].CFE.ID, cfe);
  EXPECT_EQ((*copies)[0].CFE.XML, "<CFE/>");
  EXPECT_EQ(due(), (std::vector<int64_t>{(*copies)[0].ID, (*copies)[1].ID}));

  // A withheld delivery is no longer waiting, so it cannot be withheld again.
  auto again = l_->WithholdDelivery(bg_, id, kNow, "again", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), base::Format("delivery %d is not waiting to be sent", id));
  auto states = l_->DeliveriesOf(bg_, cfe);
  ASSERT_TRUE(states);
  // The original comes first, withheld with its reason, then the copies, waiting and naming the
  // address they stand in for.
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].Status + " " + (*states)[0].Failure, "withheld DGI's testing environment");
  EXPECT_EQ((*states)[1].Status + " " + (*states)[1].InsteadOf, "waiting buyer@b.uy");
}

}  // namespace
}  // namespace tesk::ledger
