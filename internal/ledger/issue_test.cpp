/*
 * Tests Issue and saleHash on a ledger set up by IssuingTest. They cover the frozen hash encoding,
 * replays and key reuse, and refusals that take no number. They also check the order of refusals
 * without a profile, which CFEs must be sent, and what the stored row holds. The rest cover
 * buyers' addresses that mail cannot carry, and note references with their overcredits. Most cases
 * issue through the fixture's issue helper, then read the ledger back through its own methods or
 * through SQL counts on db().
 */
#include "internal/ledger/issue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/issue_testing.hpp"
#include "internal/sign/testing.hpp"

namespace tesk::ledger {
namespace {

using cfe::samples::D;

// The exact compact JSON expected for the sale below. It fixes key order, the empty series, number
// 0, decimals as strings and the escaping of quotes, newlines and non-ASCII text.
constexpr char kFrozenSaleJSON[] =
    R"({"type":101,"series":"","number":0,"issue_date":"2026-03-01","payment":"cash","prices_include_vat":false,)"
    R"("receiver":{"doc_type":"ci","document":"1.234.567-2","name":"Ana \"la\" <Pé>"},"items":[{"name":"Café & )"
    R"(medialunas","description":"Dos\nunidades","quantity":"2","unit_price":"100.5","vat":"basic","discount":"0"}],)"
    R"("mail_to":"ana@example.uy"})";
// The expected digest of exactly kFrozenSaleJSON; if either comparison fails, saleHash no longer
// recognises sales issued earlier.
constexpr char kFrozenSaleHash[] = "47fbd3112c6968f866a736c00bf7b59cf14a2d493a8156d3791918edf38f49df";

// The sale hash must never change for a sale: a retry of a sale issued
// before a change would be refused. These bytes and this hash are frozen.
TEST(SaleHash, EncodingIsFrozen) {
  // Series cleared and number zero, as Issue requires of a sale, so the frozen bytes are those of
  // a sale that can actually be issued.
  cfe::Document sale = cfe::samples::Ticket();
  sale.series.clear();
  sale.number = 0;
  // Quotes, angle brackets and an accented letter in the name pin down how text is escaped.
  sale.receiver = cfe::Receiver{.doc_type = "ci", .document = "1.234.567-2", .name = "Ana \"la\" <Pé>"};
  sale.mail_to = "ana@example.uy";
  // Checked before the hash, so a failure shows whether the encoding or the hashing changed.
  EXPECT_EQ(cfe::Marshal(sale), kFrozenSaleJSON);
  EXPECT_EQ(saleHash(sale), kFrozenSaleHash);
}

class IssueTest : public IssuingTest {};

TEST_F(IssueTest, TheSameKeyAndSaleReplays) {
  // The first issue on an empty ledger takes number 1.
  auto first = issue(ticket(), "k1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Number, 1);
  EXPECT_FALSE(first->Replayed);
  // Replaying with the same key and sale answers the earlier CFE unchanged: same ID, number and
  // XML.
  auto again = issue(ticket(), "k1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Number, 1);
  EXPECT_EQ(again->XML, first->XML);

  // One sale differs by a quantity and one only by mail_to; both count as different sales because
  // the hash covers the whole JSON.
  cfe::Document more = ticket();
  more.items[0].quantity = D("3");
  cfe::Document mailed = ticket();
  mailed.mail_to = "a@b.uy";
  for (const cfe::Document& other : {more, mailed}) {
    auto reused = issue(other, "k1");
    ASSERT_FALSE(reused);
    EXPECT_TRUE(base::Is(reused.error(), ErrKeyReused));
    EXPECT_EQ(reused.error().message(), "idempotency key already used for a different sale: k1");
  }
  // No number went to the replay nor the refusals; without a key the same
  // sale is issued again.
  auto next = issue(ticket());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Number, 2);
  next = issue(ticket());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Number, 3);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM cfes WHERE key = 'k1'"), 1);
  // Each CFE keeps the serial of the certificate that signed it.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM cfes WHERE signer_serial = '4242'"), 3);
}

TEST_F(IssueTest, RefusalsUseNoNumber) {
  cfe::Document numbered = ticket();
  // A series set by the caller is refused before any number or key is looked at.
  numbered.series = "A";
  auto refused = issue(numbered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the ledger assigns series and number: leave them empty in the sale");

  cfe::Document invalid = ticket();
  invalid.items.clear();
  // An empty item list fails when the sale is built, after the key "bad" was looked up; the
  // rollback leaves that key free, as checked at the end.
  refused = issue(invalid, "bad");
  ASSERT_FALSE(refused);
  EXPECT_NE(cfe::AsValidationError(refused.error()), nullptr) << refused.error().message();

  // Signed on the day before the first report day, in Montevideo.
  cfe::Issuer p = profile_;
  // From 2026-03-01 on. 02:59 UTC on March 1 is 23:59 on 2026-02-28 in Montevideo, one day too
  // early.
  p.reports_since = "2026-03-01";
  ASSERT_TRUE(l_->SetProfile(bg_, p, kSigned));
  cfe::Document early = ticket();
  early.issue_date = "2026-02-28";
  refused = issue(early, "", base::FromCivil(2026, 3, 1, 2, 59, 0, 0, 0));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrBeforeReports));
  EXPECT_EQ(refused.error().message(),
            "the ledger reports to DGI from a later day: it signs on 2026-02-28 and reports from 2026-03-01");

  // A dry run shows the number the next issue takes.
  auto dry = l_->DryRun().Issue(bg_, request(ticket()));
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Number, 1);
  EXPECT_FALSE(dry->XML.empty());
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM cfes"), 0);
  // 03:00 UTC is midnight of 2026-03-01 in Montevideo, the first day allowed.
  auto issued = issue(ticket(), "", base::FromCivil(2026, 3, 1, 3, 0, 0, 0, 0));
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(issued->Number, 1);
  // A key that only a refused sale used is free.
  issued = issue(ticket(), "bad");
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(issued->Number, 2);
}

TEST_F(IssueTest, WithoutProfileTheSeriesIsRefusedFirst) {
  // A freshly created ledger has no profile, which is read only inside the transaction.
  auto other = Create(at("other.sqlite"), "testing", kSigned);
  ASSERT_TRUE(other);
  cfe::Document numbered = ticket();
  numbered.number = 7;
  // The numbered sale hits ErrSaleNumbered, not ErrNoProfile, because that check runs before the
  // transaction.
  auto refused = other->Issue(bg_, request(numbered));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrSaleNumbered));
  refused = other->Issue(bg_, request(ticket()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoProfile));
}

TEST_F(IssueTest, MustSendDeliveryAndRecordedColumns) {
  cfe::Document toRUT = ticket();
  toRUT.receiver = cfe::samples::RUT();
  cfe::Document big = ticket();
  // A unit price of 100000 puts this e-Ticket over the UI threshold.
  big.items[0].unit_price = D("100000");
  big.receiver = cfe::Receiver{.doc_type = "ci", .document = "11111111", .name = "Ana"};
  cfe::Document mailed = ticket();
  mailed.mail_to = "buyer@example.uy";
  mailed.adenda = "Gracias";
  mailed.receiver = cfe::Receiver{.doc_type = "ci", .document = "12345672", .name = "Pérez & Cía. S.A."};
  struct {
    const char* name;
    cfe::Document sale;
    bool sendAll, want;
  } cases[] = {
      {"small e-Ticket to a consumer", ticket(), false, false},
      {"e-Ticket to a RUT", toRUT, false, true},
      {"e-Factura", invoice("1000"), false, true},
      {"e-Ticket over the UI threshold", big, false, true},
      {"send all", ticket(), true, true},
      {"mailed", mailed, false, false},
  };
  // Each case issues one CFE on the same ledger, so numbers keep rising across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IssueRequest r = request(c.sale);
    r.SendAll = c.sendAll;
    auto issued = l_->Issue(bg_, r);
    ASSERT_TRUE(issued) << issued.error().message();
    EXPECT_EQ(issued->MustSend, c.want);
    // The stored must_send column agrees with what Issue answered.
    EXPECT_EQ(count(db(), base::Format("SELECT must_send FROM cfes WHERE id = %d", issued->ID)), c.want ? 1 : 0);
    expectValidAndVerified(issued->XML);
    // The stored row reads back as what Issue answered.
    auto stored = l_->CFE(bg_, issued->Type, issued->Series, issued->Number);
    ASSERT_TRUE(stored) << stored.error().message();
    // Reading the row back through CFE yields a value equal to the Issued answer, so every field
    // Issue reports is stored.
    EXPECT_EQ(*stored, *issued);
  }
  // Only the mailed case named a mail_to, so exactly one delivery exists.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM deliveries"), 1);
  // The receptor name key drops accents, punctuation and case: "Pérez & Cía. S.A." becomes 'perez
  // cia sa'. A sale-requested delivery carries the signing time and no instead_of.
  EXPECT_EQ(count(db(),
                  "SELECT COUNT(*) FROM deliveries d JOIN cfes c ON c.id = d.cfe_id WHERE d.address = "
                  "'buyer@example.uy' AND d.requested_by = 'sale' AND d.requested_at = '2026-03-01T14:05:09Z' AND "
                  "d.instead_of IS NULL AND c.adenda = 'Gracias' AND c.receptor_document = '12345672' AND "
                  "c.receptor_name_key = 'perez cia sa' AND c.receptor_name_signed = c.receptor_name AND "
                  "c.receptor_document_signed = '12345672'"),
            1);
  // Signed at 01:30 UTC: still the day before in Montevideo.
  cfe::Document late = ticket();
  late.issue_date = "2026-03-01";
  // 01:30 UTC on March 2 is 22:30 on March 1 in Montevideo, so signed_on is 2026-03-01.
  auto issued = issue(late, "late", base::FromCivil(2026, 3, 2, 1, 30, 0, 0, 0));
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM cfes WHERE key = 'late' AND signed_on = '2026-03-01'"), 1);
}

// A sale whose buyer's address mail cannot carry is issued; only its mail
// is given up, at once, with an alert saying why: so is one whose domain
// is no host name, plain or once in its ASCII form (full-width "＠" maps
// to "@"). A domain that is not plain ASCII is no such address: it goes
// in its ASCII form.
TEST_F(IssueTest, ABuyersAddressMailCannotCarryGivesOnlyItsMailUp) {
  struct Case {
    std::string to;
    // An empty notice means the address is kept and its delivery waits to be sent.
    std::string notice;  // part of the alert's; none when the mail waits
  };
  std::vector<Case> cases = {
      {"ñandú@example.com", "el servicio de correo no acepta direcciones con tildes, eñes u otras letras fuera de "
                            "ASCII antes de la @"},
      {"compras@☃.uy", "lo que va después de la @ no es un dominio que el correo pueda usar"},
      {"compras@cliente.com.uy＠evil.example", "lo que va después de la @ no es un dominio que el correo pueda usar"},
      {"compras@cliente..uy", "lo que va después de la @ no es un dominio que el correo pueda usar"},
      {"compras@ñandú.uy", ""},
  };
  // The mail writer would not read these back as the same bare address; one
  // that is no email address at all refuses the sale.
  for (const cfe::samples::UnmailableLocalPart& c : cfe::samples::UnmailableLocalParts()) {
    // A local part that is no email address at all fails validation with its first problem on
    // mail_to, and no CFE is issued.
    if (!c.is_email) {
      cfe::Document sale = ticket();
      sale.mail_to = c.address;
      auto refused = issue(sale, "");
      ASSERT_FALSE(refused) << c.address;
      const auto* invalid = cfe::AsValidationError(refused.error());
      ASSERT_NE(invalid, nullptr) << refused.error().message();
      EXPECT_EQ(invalid->problems.at(0).field, "mail_to");
      continue;
    }
    // Every other unmailable local part is issued, with its mail given up for the local-part
    // reason.
    cases.push_back({c.address, "lo que va antes de la @ lleva un signo que el correo no acepta, o un punto al "
                                "principio, al final o dos seguidos"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    cfe::Document sale = ticket();
    sale.mail_to = c.to;
    auto issued = issue(sale, "");
    ASSERT_TRUE(issued) << issued.error().message();
    // MailGivenUp is set exactly when a notice is expected.
    EXPECT_EQ(issued->MailGivenUp.has_value(), !c.notice.empty());
    if (issued->MailGivenUp) {
      EXPECT_EQ(issued->MailGivenUp->Address, c.to);
      EXPECT_TRUE(issued->MailGivenUp->Reason.starts_with(base::Format("%q: ", c.to))) << issued->MailGivenUp->Reason;
    }
    // A waiting delivery shows among the due ones; a given-up one does not.
    auto due = l_->DueDeliveries(bg_, base::FromCivil(2026, 3, 2, 0, 0, 0, 0, 0), std::chrono::minutes(30));
    ASSERT_TRUE(due) << due.error().message();
    const bool waits = std::ranges::any_of(*due, [&](const Delivery& d) { return d.Address == c.to; });
    EXPECT_EQ(waits, c.notice.empty());
    auto alerts = l_->OpenAlerts(bg_);
    ASSERT_TRUE(alerts);
    // Same name format Issue uses, so the alert subject can be matched exactly.
    const std::string name = base::Format("%s %s-%d", issued->Type, issued->Series, issued->Number);
    const std::string subject = name + " to " + c.to;
    auto alert = std::ranges::find_if(*alerts, [&](const StoredAlert& a) { return a.Subject == subject; });
    if (c.notice.empty()) {
      EXPECT_EQ(alert, alerts->end());
      continue;
    }
    ASSERT_NE(alert, alerts->end());
    // A given-up address raises a delivery_failed alert for audience "both", its message starting
    // with the name, the address and the quoted reason.
    EXPECT_EQ(alert->Kind, "delivery_failed");
    EXPECT_EQ(alert->Audience, "both");
    EXPECT_TRUE(alert->Message.starts_with(
        base::Format("cannot mail %s to %s, so its delivery was given up at once: \"%s\": ", name, c.to, c.to)))
        << alert->Message;
    EXPECT_NE(alert->Notice.find(c.notice), std::string::npos) << alert->Notice;
  }
}

TEST_F(IssueTest, NoteReferencesAndOvercredits) {
  // The invoice takes number 1, the CFE the notes below refer to.
  auto invoiced = issue(invoice("1000"));
  ASSERT_TRUE(invoiced) << invoiced.error().message();
  // One reference points at that invoice and one at number 99, which is not in the ledger; neither
  // credit exceeds a balance, so no overcredit.
  auto first = issue(creditNote("300", {reference(1, D("300")), reference(99, D("5"))}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Overcredits.empty());
  expectValidAndVerified(first->XML);
  auto refs = l_->References(bg_, first->ID);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_TRUE((*refs)[0].OnRecord);
  EXPECT_FALSE((*refs)[1].OnRecord);

  // Only 1000 − 300 = 700 is left on the invoice, so crediting 800 is reported as an overcredit,
  // yet the note is still issued.
  auto over = issue(creditNote("800", {reference(1, D("800"))}), "n2");
  ASSERT_TRUE(over) << over.error().message();
  ASSERT_EQ(over->Overcredits.size(), 1u);
  EXPECT_EQ(over->Overcredits[0].Balance, D("700.00"));
  EXPECT_EQ(over->Overcredits[0].Credit, D("800"));
  // Two references from the first note plus one from the second.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM note_references"), 3);
  // Its replay reports none.
  auto replayed = issue(creditNote("800", {reference(1, D("800"))}), "n2");
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(replayed->Replayed);
  // The replay answers the stored CFE, and overcredits are computed only on a fresh issue, so none
  // are reported.
  EXPECT_TRUE(replayed->Overcredits.empty());
  // Both credit notes count as corrections of e-Factura A-1.
  auto corrections = l_->Corrections(bg_, cfe::EFactura, "A", 1);
  ASSERT_TRUE(corrections);
  EXPECT_EQ(corrections->size(), 2u);
}

}  // namespace
}  // namespace tesk::ledger
