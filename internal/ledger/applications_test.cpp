/*
 * Tests the applications of collections to invoices through the Ledger's Apply,
 * ReverseApplication, Applications and Unapplied, and through the appliedWithStanding read. Each
 * test inserts CFE rows with add, giving totals, buyer and references. It may give one CFE DGI's
 * "BE" verdict with reject. It then applies by type, series and number built by request, and
 * checks the answered standings, the refusal messages and error kinds, and the rows counted in the
 * applications and application_reversals tables.
 */
#include "internal/ledger/applications.hpp"

#include <gtest/gtest.h>

#include "internal/ledger/ledger.hpp"
#include "internal/ledger/note_references.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using base::Decimal;

// The instant every request records; the first test finds it stored in the application row as
// recorded_at.
const base::Time kNow = base::FromCivil(2026, 3, 5, 12, 0, 0, 0, 0);

// A CFE row as far as applications look at it.
struct Row {
  // The defaults make an invoice of type 111, number 1, payable 1000.00, in pesos (no currency
  // named), for the default receptor, with no references; tests override only what they vary.
  int type = 111;
  int64_t number = 1;
  std::string payable = "1000.00";
  std::string currency;
  bool collection = false;
  std::string receptor = "210000000014";
  // The references inserted with the CFE; they decide whether what it has left or what it owes can
  // be told, as UntoldStandings shows.
  std::vector<noteReferenceRow> refs;
};

// A reference naming no CFE; each collection applied here carries one, and with it the
// collection's whole payable stays to apply (1000 left before the first test applies 600).
noteReferenceRow global() { return {.line = 1, .global = true, .reason = "pago a cuenta"}; }
// A reference on `line` to e-Factura A-`number`; an empty `amount` leaves unsaid how much of that
// CFE it covers, which makes standings untold when two CFE are named.
noteReferenceRow naming(int64_t line, int64_t number, std::string amount = "") {
  return {.line = line, .cfeType = 111, .series = "A", .number = number, .amount = std::move(amount)};
}

class ApplicationsTest : public OpenLedgerTest {
 protected:
  // Inserts the CFE of `r` and then its references in a separate write, and answers its id, or 0
  // after a failed expectation; total equals payable, and a collection's payable is also its
  // non-billable amount.
  int64_t add(const Row& r) {
    cfe::Totals t;
    t.currency = r.currency;
    t.total = t.payable = Decimal::MustParse(r.payable);
    t.collection = r.collection;
    if (r.collection) t.non_billable = t.payable;
    auto id = testing::InsertCFE(
        *l_, {.Type = r.type, .Number = r.number, .Totals = t, .ReceptorDocument = r.receptor});
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE(LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) {
      return insertNoteReferences(bg_, tx, id.value_or(0), r.refs);
    }));
    return id.value_or(0);
  }
  // Gives `cfe_id` DGI's "BE" verdict through an envelope holding only it; the ledger then treats
  // the CFE as rejected.
  void reject(int64_t cfe_id) {
    auto env = testing::InsertEnvelope(*l_, {cfe_id});
    ASSERT_TRUE(env);
    ASSERT_TRUE(testing::InsertVerdict(*l_, cfe_id, *env, "BE"));
  }
  // Builds a request between e-Factura A-`collection` and A-`invoice`; the default rate "0" is the
  // one for two CFE in one currency.
  static ApplyRequest request(int64_t collection, int64_t invoice, std::string amount, std::string rate = "0") {
    return {.Collection = {.Type = 111, .Series = "A", .Number = collection},
            .Invoice = {.Type = 111, .Series = "A", .Number = invoice},
            .Amount = Decimal::MustParse(amount),
            .Rate = Decimal::MustParse(rate),
            .By = "ana@example.com",
            .Now = kNow};
  }
  // Runs Apply expecting a refusal and answers its message, or an empty string when Apply
  // succeeds.
  std::string refusal(const ApplyRequest& r) {
    auto got = l_->Apply(bg_, r);
    EXPECT_FALSE(got);
    return got ? "" : got.error().message();
  }
  // The standings of application `id` as reversing it twice would not
  // change: read through the connection.
  Applied standing(int64_t id) {
    auto got = appliedWithStanding(bg_, db(), id);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(Applied{});
  }
};

TEST_F(ApplicationsTest, ApplyRecordsAndAnswersTheStandings) {
  const int64_t invoice = add({.number = 1});
  const int64_t collection = add({.number = 2, .collection = true, .refs = {global()}});

  // Of a 1000.00 collection and a 1000.00 invoice, 600 applied leaves 1000 - 600 = 400 on each
  // side.
  auto got = l_->Apply(bg_, request(2, 1, "600"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Collection, (CFERef{.ID = collection, .Type = 111, .Series = "A", .Number = 2}));
  EXPECT_EQ(got->Invoice.ID, invoice);
  EXPECT_EQ(got->InvoiceAmount, Decimal::MustParse("600"));
  EXPECT_EQ(got->Rate, Decimal());
  EXPECT_EQ(got->RecordedBy, "ana@example.com");
  EXPECT_EQ(got->RecordedAt, kNow);
  EXPECT_EQ(got->Unapplied, Decimal::MustParse("400"));
  EXPECT_EQ(got->Owed, Decimal::MustParse("400"));
  // Amounts are stored with two decimals, and the zero rate as NULL.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM applications WHERE amount = '600.00' AND invoice_amount = '600.00' "
                        "AND rate IS NULL AND recorded_at = '2026-03-05T12:00:00Z'"),
            1);

  // Only 400 is left, so 500 is refused; the same request, run again, is checked for its
  // ErrOverApplied kind.
  EXPECT_EQ(refusal(request(2, 1, "500")),
            "the amount exceeds what is left: e-Factura A-2 has 400.00 UYU left to apply, and the application takes "
            "500.00 UYU");
  EXPECT_TRUE(base::Is(l_->Apply(bg_, request(2, 1, "500")).error(), cfe::ErrOverApplied));
  // An amount with three decimals is refused by the check of the amount itself.
  EXPECT_EQ(refusal(request(2, 1, "10.005")),
            "the collection cannot be applied to it: the amount must be more than zero, with at most 2 decimals, got "
            "10.005");
  EXPECT_EQ(refusal(request(2, 9, "1")), "no such CFE on record: e-Factura A-9");
  EXPECT_TRUE(base::Is(l_->Apply(bg_, request(7, 1, "1")).error(), ErrNoSuchCFE));
  // None of the refusals above wrote a row.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM applications"), 1);

  auto listed = l_->Applications(bg_, invoice);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The listing by the invoice's id reads back the same application Apply answered, without the
  // standings.
  EXPECT_EQ((*listed)[0], static_cast<const Application&>(*got));
  auto stored = l_->CFE(bg_, 111, "A", 2);
  ASSERT_TRUE(stored);
  // Unapplied, given the collection's stored totals, agrees with the 400 Apply answered.
  auto left = l_->Unapplied(bg_, collection, stored->Totals);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_TRUE(left->known);
  EXPECT_EQ(left->left, Decimal::MustParse("400"));
}

TEST_F(ApplicationsTest, AcrossCurrencies) {
  add({.number = 1, .payable = "100.00", .currency = "USD"});
  add({.number = 2, .collection = true, .refs = {global()}});
  add({.number = 3, .payable = "500.00"});

  // A pesos collection on a USD invoice needs a rate, and two CFE in pesos must be given none.
  EXPECT_EQ(refusal(request(2, 1, "1000")),
            "the collection cannot be applied to it: e-Factura A-2 is in UYU and e-Factura A-1 in USD: give the rate "
            "agreed with the buyer, in pesos per USD");
  EXPECT_EQ(refusal(request(2, 3, "100", "40")),
            "the collection cannot be applied to it: e-Factura A-2 and e-Factura A-3 are both in UYU: give no rate");

  // 1000 pesos at 40.25 pesos per USD give 1000 / 40.25 = 24.844…, kept as 24.84; the invoice owes
  // 100.00 - 24.84 = 75.16, and the collection has nothing left. Its currency reads empty, since
  // its totals name none.
  auto got = l_->Apply(bg_, request(2, 1, "1000", "40.25"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->InvoiceCurrency, "USD");
  EXPECT_EQ(got->CollectionCurrency, "");
  EXPECT_EQ(got->InvoiceAmount.StringFixed(2), "24.84");
  EXPECT_EQ(got->Rate, Decimal::MustParse("40.25"));
  EXPECT_EQ(got->Owed, Decimal::MustParse("75.16"));
  EXPECT_EQ(got->Unapplied, Decimal());
  EXPECT_EQ(count(db(), "SELECT count(*) FROM applications WHERE invoice_amount = '24.84' AND rate = '40.25'"), 1);
}

TEST_F(ApplicationsTest, BuyersMustAgree) {
  add({.number = 1});
  add({.number = 2, .collection = true, .receptor = "211111110019", .refs = {global()}});
  add({.number = 3, .receptor = ""});
  add({.number = 4, .collection = true, .receptor = "", .refs = {global()}});
  // The collection and the invoice are made out to different documents, so the application is
  // refused.
  EXPECT_EQ(refusal(request(2, 1, "1")),
            "the collection cannot be applied to it: e-Factura A-2 is made out to \"211111110019\" and e-Factura A-1 "
            "to \"210000000014\": a payment is applied only to the same buyer's invoices");
  // Two CFE with no receptor at all are refused too: an empty document does not make them the same
  // buyer.
  EXPECT_TRUE(base::Is(l_->Apply(bg_, request(4, 3, "1")).error(), cfe::ErrNotApplicable));
}

TEST_F(ApplicationsTest, ARejectedCFEStopsCounting) {
  const int64_t invoice = add({.number = 1});
  add({.number = 2, .collection = true, .refs = {global()}});
  auto got = l_->Apply(bg_, request(2, 1, "600"));
  ASSERT_TRUE(got) << got.error().message();

  // Rejecting the invoice after the application keeps the row but stops it counting, so both
  // standings return to their full 1000, and new applications to the invoice are refused with
  // ErrRejected.
  reject(invoice);
  const Applied after = standing(got->ID);
  EXPECT_EQ(after.InvoiceVerdict, "BE");
  EXPECT_FALSE(after.Effect().Counts());
  EXPECT_EQ(after.Unapplied, Decimal::MustParse("1000"));
  EXPECT_EQ(after.Owed, Decimal::MustParse("1000"));
  EXPECT_EQ(refusal(request(2, 1, "100")), "e-Factura A-1: DGI rejected it, so it is void");
  EXPECT_TRUE(base::Is(l_->Apply(bg_, request(2, 1, "100")).error(), cfe::ErrRejected));
}

TEST_F(ApplicationsTest, ReversalKeepsTheApplicationAndHappensOnce) {
  add({.number = 1});
  const int64_t collection = add({.number = 2, .collection = true, .refs = {global()}});
  auto got = l_->Apply(bg_, request(2, 1, "600"));
  ASSERT_TRUE(got) << got.error().message();

  const base::Time later = kNow + std::chrono::hours(1);
  // The reversal answers the standings as if the application had never counted: 1000 on each side.
  auto reversed = l_->ReverseApplication(bg_, got->ID, "operator:luis", later);
  ASSERT_TRUE(reversed) << reversed.error().message();
  EXPECT_EQ(reversed->ReversedBy, "operator:luis");
  EXPECT_EQ(reversed->ReversedAt, later);
  EXPECT_EQ(reversed->Unapplied, Decimal::MustParse("1000"));
  EXPECT_EQ(reversed->Owed, Decimal::MustParse("1000"));

  // A second reversal, by another user and later, answers the first reversal unchanged and adds no
  // row.
  auto again = l_->ReverseApplication(bg_, got->ID, "bea@example.com", later + std::chrono::hours(1));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *reversed);
  EXPECT_EQ(count(db(), "SELECT count(*) FROM application_reversals"), 1);

  // Listed by the collection's id, the application still shows, carrying its first reversal.
  auto listed = l_->Applications(bg_, collection);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ReversedBy, "operator:luis");

  // An id with no application is refused with ErrNoSuchApplication and writes nothing.
  auto unknown = l_->ReverseApplication(bg_, 99, "operator:luis", later);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no such application on record: 99");
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoSuchApplication));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM application_reversals"), 1);
}

TEST_F(ApplicationsTest, ADryRunLeavesNothingAndShowsTheNextId) {
  add({.number = 1});
  add({.number = 2, .collection = true, .refs = {global()}});
  // A dry run answers the standings and the id a real apply then gets, without leaving a row.
  auto dry = l_->DryRun().Apply(bg_, request(2, 1, "600"));
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Unapplied, Decimal::MustParse("400"));
  EXPECT_EQ(dry->Owed, Decimal::MustParse("400"));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM applications"), 0);
  auto real = l_->Apply(bg_, request(2, 1, "600"));
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(real->ID, dry->ID);
}

TEST_F(ApplicationsTest, UntoldStandings) {
  add({.number = 1});
  add({.number = 2, .collection = true, .refs = {global()}});
  add({.number = 3});
  auto first = l_->Apply(bg_, request(2, 1, "100"));
  ASSERT_TRUE(first) << first.error().message();
  // A credit note naming two CFE without saying how much of each.
  add({.type = 112, .number = 4, .payable = "50.00", .refs = {naming(1, 1), naming(2, 3)}});
  EXPECT_FALSE(standing(first->ID).Owed);
  EXPECT_EQ(refusal(request(2, 1, "100")),
            "the collection cannot be applied to it: what e-Factura A-1 owes cannot be told: a note or a collection "
            "names it without saying how much of it");

  // A collection naming two invoices without amounts cannot tell what it has left.
  add({.number = 5, .collection = true, .refs = {naming(1, 1), naming(2, 3)}});
  // Collection A-5 names two invoices without amounts, so what it has left cannot be told and
  // applying it is refused.
  EXPECT_EQ(refusal(request(5, 3, "100")),
            "the collection cannot be applied to it: what e-Factura A-5 has left to apply cannot be told: it "
            "references a CFE in another currency, or several without an amount for each");
}

}  // namespace
}  // namespace tesk::ledger
