/*
 * Tests DescribeCFE and receptorExchangeOf against a ledger that the fixture opens for each test.
 * Helpers insert CFEs with their totals and note references, verdicts (each inside an envelope)
 * and applications. The checks look at which correction keys the encoded record writes and at the
 * sums in them. They also cover the receptor exchange status built from raw outbox, ack and answer
 * rows, the whole record compared with a stored JSON file, and a ledger error that ends the
 * description.
 */
#include "internal/api/describe.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/text.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/note_references.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::api {
namespace {

using cfe::samples::D;
using ledger::noteReferenceRow;

// One fixed instant for applications, reversals, deliveries and the sample emisor, so the records
// and the stored JSON come out the same on every run.
const base::Time kNow = base::FromCivil(2026, 3, 5, 12, 0, 0, 0, 0);

// Defaults: type 111, number 1, payable 1000.00, empty currency (UYU once described), not a
// collection, no references.
struct Row {
  int type = 111;
  int64_t number = 1;
  std::string payable = "1000.00";
  std::string currency;
  bool collection = false;
  std::vector<noteReferenceRow> refs;
};

// A reference in series "A" at `line` naming the CFE type/number; an empty `amount` means the note
// does not state how much of that CFE it covers.
noteReferenceRow naming(int64_t line, int type, int64_t number, std::string amount = "") {
  return {.line = line, .cfeType = type, .series = "A", .number = number, .amount = std::move(amount)};
}

// The keys a record writes.
std::set<std::string> keys(const CFE& c) {
  // Optional keys that are absent are left out of the encoded JSON, so this set tells the tests
  // which fields the description filled.
  std::set<std::string> out;
  const base::json::Value v = base::record::Encode(c);
  for (const auto& m : v.members()) out.insert(m.first);
  return out;
}

class DescribeTest : public ledger::OpenLedgerTest {
 protected:
  // Total and payable are the same sum; a collection's whole payable is non-billable. The
  // references are written in their own transaction after the CFE exists, because they need its
  // id. Failures are EXPECTs, so the test goes on with id 0.
  int64_t add(const Row& r, const std::function<void(ledger::testing::CFERow&)>& change = nullptr) {
    cfe::Totals t;
    t.currency = r.currency;
    t.total = t.payable = D(r.payable);
    t.collection = r.collection;
    if (r.collection) t.non_billable = t.payable;
    ledger::testing::CFERow row{.Type = r.type, .Number = r.number, .Totals = t, .ReceptorDocument = "210000000019"};
    if (change) change(row);
    auto id = ledger::testing::InsertCFE(*l_, row);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE(ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) {
      return ledger::insertNoteReferences(bg_, tx, id.value_or(0), r.refs);
    }));
    return id.value_or(0);
  }
  // A verdict belongs to an envelope, so one holding only this CFE is inserted first. The ASSERTs
  // end only this helper, not the calling test.
  void verdict(int64_t cfe_id, std::string_view status, const std::vector<ledger::Rejection>& reasons = {}) {
    auto env = ledger::testing::InsertEnvelope(*l_, {cfe_id});
    ASSERT_TRUE(env);
    ASSERT_TRUE(ledger::testing::InsertVerdict(*l_, cfe_id, *env, status, reasons));
  }
  // Reads the CFE back in series "A"; on error it returns an empty Issued after recording the
  // failure.
  ledger::Issued issued(int type, int64_t number) {
    auto got = l_->CFE(bg_, type, "A", number);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(ledger::Issued{});
  }
  CFE describe(int type, int64_t number) {
    auto got = DescribeCFE(bg_, *l_, issued(type, number));
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(CFE{});
  }
  // Applies `amount` of collection 111/A/`collection` to invoice 111/A/`invoice`, at kNow.
  ledger::ApplyRequest apply(int64_t collection, int64_t invoice, std::string amount) {
    return {.Collection = {.Type = 111, .Series = "A", .Number = collection},
            .Invoice = {.Type = 111, .Series = "A", .Number = invoice},
            .Amount = D(amount),
            .By = "ana@example.com",
            .Now = kNow};
  }
};

// The keys describeCorrections may add; correctionKeys keeps only these, so each check ignores the
// rest of the record.
const std::set<std::string> kCorrectionKeys{"corrected_by", "credited", "debited", "balance",   "untold_notes",
                                            "collected_by", "collected", "owed",    "applications", "applied",
                                            "unapplied",    "corrects",  "untold_collections"};

std::set<std::string> correctionKeys(const CFE& c) {
  std::set<std::string> out;
  for (const std::string& k : keys(c)) {
    if (kCorrectionKeys.contains(k)) out.insert(k);
  }
  return out;
}

// Invoices 1–3 of 1000, collection 4 of 500 with a global reference, and credit note 5 naming
// invoices 2 and 3 with no amounts.
TEST_F(DescribeTest, CorrectionsAndApplications) {
  add({.number = 1});
  add({.number = 2});
  add({.number = 3});
  add({.number = 4, .payable = "500.00", .collection = true, .refs = {{.line = 1, .global = true, .reason = "pago"}}});
  // A credit note naming invoices 2 and 3 without saying how much of each.
  add({.type = 112, .number = 5, .payable = "100.00", .refs = {naming(1, 111, 2), naming(2, 111, 3)}});

  // With nothing referencing or applied to it, an invoice writes no correction key at all.
  EXPECT_EQ(correctionKeys(describe(111, 1)), std::set<std::string>{});

  // 300 applied, then 50 applied and reversed: only the 300 counts, so invoice 1 owes 1000 − 300 =
  // 700.
  auto first = l_->Apply(bg_, apply(4, 1, "300"));
  ASSERT_TRUE(first) << first.error().message();
  auto second = l_->Apply(bg_, apply(4, 1, "50"));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(l_->ReverseApplication(bg_, second->ID, "operator:luis", kNow));

  CFE invoice = describe(111, 1);
  EXPECT_EQ(correctionKeys(invoice), (std::set<std::string>{"applications", "applied", "owed"}));
  EXPECT_EQ(invoice.Applied, Money(D("300")));
  EXPECT_EQ(invoice.Owed, Money(D("700")));

  // Both applications are listed, and the reversed one has Counts false; the collection has 500 −
  // 300 = 200 left to apply.
  CFE collection = describe(111, 4);
  EXPECT_EQ(correctionKeys(collection), (std::set<std::string>{"applications", "applied", "unapplied"}));
  ASSERT_EQ(collection.Applications.size(), 2u);
  EXPECT_TRUE(collection.Applications[0].Counts);
  EXPECT_FALSE(collection.Applications[1].Counts);
  EXPECT_EQ(collection.Applied, Money(D("300")));
  EXPECT_EQ(collection.Unapplied, Money(D("200")));

  // The note names these invoices without an amount, so its entry has no Amount, it is counted in
  // UntoldNotes and no "owed" is written.
  for (int64_t n : {2, 3}) {
    CFE named = describe(111, n);
    EXPECT_EQ(correctionKeys(named), (std::set<std::string>{"corrected_by", "credited", "debited", "balance",
                                                            "untold_notes"}));
    ASSERT_EQ(named.CorrectedBy.size(), 1u);
    EXPECT_FALSE(named.CorrectedBy[0].Amount);
    EXPECT_EQ(named.UntoldNotes, 1);
  }
  CFE note = describe(112, 5);
  ASSERT_EQ(note.Corrects.size(), 2u);
  // The second reference names invoice 3, which is in the ledger.
  EXPECT_TRUE(note.Corrects[1].OnRecord);
}

// Invoice 1 of 1000, invoice 2 in USD and a type-181 CFE of 0. Three notes name invoice 1, and
// invoice 3 names the type-181 one.
TEST_F(DescribeTest, NotesThatChangeNoSum) {
  add({.number = 1});
  add({.number = 2, .payable = "20.00", .currency = "USD"});
  add({.type = 181, .number = 1, .payable = "0"});
  // Rejected by DGI; in another currency with no amount stated; an invoice naming a remito.
  const int64_t rejected = add({.type = 112, .number = 1, .payable = "100.00", .refs = {naming(1, 111, 1)}});
  verdict(rejected, "BE");
  add({.type = 112, .number = 2, .payable = "100.00", .refs = {naming(1, 111, 1)}});
  add({.type = 112, .number = 3, .payable = "5.00", .refs = {naming(1, 111, 1)}},
      [](ledger::testing::CFERow& r) { r.Totals.currency = "USD"; });
  add({.number = 3, .refs = {naming(1, 181, 1)}});

  // All three notes are listed in order. The rejected note keeps its verdict and amount, yet
  // Credited is 100 rather than 200, giving balance 1000 − 100 = 900. The USD note states no
  // amount, so it adds to UntoldNotes, and with an unknown amount there is no "owed".
  CFE invoice = describe(111, 1);
  ASSERT_EQ(invoice.CorrectedBy.size(), 3u);
  EXPECT_EQ(invoice.CorrectedBy[0].Verdict, "BE");
  EXPECT_EQ(invoice.CorrectedBy[0].Amount, Money(D("100")));
  EXPECT_EQ(invoice.CorrectedBy[1].Verdict, "");
  EXPECT_FALSE(invoice.CorrectedBy[2].Amount);
  EXPECT_EQ(invoice.CorrectedBy[2].Currency, "USD");
  EXPECT_EQ(invoice.Credited, Money(D("100")));
  EXPECT_EQ(invoice.Balance, Money(D("900")));
  EXPECT_EQ(invoice.UntoldNotes, 1);
  EXPECT_FALSE(invoice.Owed);

  // Invoice 3 is listed against it, and every sum is 0 because its payable is 0.
  CFE remito = describe(181, 1);
  ASSERT_EQ(remito.CorrectedBy.size(), 1u);
  EXPECT_EQ(remito.CorrectedBy[0].Number, 3);
  EXPECT_EQ(remito.Credited, Money(D("0")));
  EXPECT_EQ(remito.Debited, Money(D("0")));
  EXPECT_EQ(remito.Balance, Money(D("0")));
  EXPECT_EQ(remito.Owed, Money(D("0")));
}

// Four CFEs with outbound rows: skipped as 'testing', skipped with no RUC, sent through outbox 7,
// and not yet sent through outbox 8. Outbox 7 gets receipts BS, AS, a cfe_ack AS and BS again,
// plus an answer BE for the sent CFE; outbox 8 gets only BS.
TEST_F(DescribeTest, ReceptorExchange) {
  const int64_t skipped = add({.number = 1});
  const int64_t no_ruc = add({.number = 2});
  const int64_t sent = add({.number = 3});
  const int64_t waiting = add({.number = 4});
  ASSERT_TRUE(ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    auto exec = [&](std::string_view sql) -> base::Status {
      auto r = tx.Exec(bg_, sql);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    };
    const std::string outbox =
        "INSERT INTO exchange_outbox (id, kind, partner_ruc, xml, created_at, sent_to, sent_at, failure, reply) "
        "VALUES (7, 'sobre', '210000000019', x'00', '2026-03-05T12:00:00Z', 'https://r.example/ws', "
        "'2026-03-05T12:01:00Z', '', 'ok'), (8, 'sobre', '210000000019', x'00', '2026-03-05T12:00:00Z', NULL, "
        "NULL, 'timeout', NULL)";
    const std::string rows = base::Format(
        "INSERT INTO outbound_cfes (cfe_id, partner_ruc, outbox_id, ordinal, skipped, recorded_at) VALUES "
        "(%d, '210000000019', NULL, NULL, 'testing', 'x'), (%d, '', NULL, NULL, 'no_ruc', 'x'), "
        "(%d, '210000000019', 7, 1, NULL, 'x'), (%d, '210000000019', 8, 1, NULL, 'x')",
        skipped, no_ruc, sent, waiting);
    const std::string acks = base::Format(
        "INSERT INTO outbound_acks (id, outbox_id, kind, response_id, receiver_id, status, rejections, channel, xml, "
        "received_at) VALUES (1, 7, 'envelope_ack', 1, 1, 'BS', '[]', 'ws', x'00', 'x'), (2, 7, 'envelope_ack', 2, "
        "1, 'AS', '[]', 'ws', x'00', 'x'), (3, 7, 'cfe_ack', 3, 1, 'AS', '[]', 'ws', x'00', 'x'), (4, 7, "
        "'envelope_ack', 4, 1, 'BS', '[{\"Code\":\"S06\",\"Description\":\"Firma\",\"Detail\":\"\"}]', 'ws', x'00', "
        "'x'), (5, 8, 'envelope_ack', 5, 1, 'BS', '[{\"Code\":\"S06\",\"Description\":\"Firma\",\"Detail\":\"\"}]', "
        "'ws', x'00', 'x');"
        "INSERT INTO outbound_answers (ack_id, cfe_id, status, rejections) VALUES (3, %d, 'BE', "
        "'[{\"Code\":\"E02\",\"Description\":\"Precio\",\"Detail\":\"\"}]')",
        sent);
    for (const std::string& s : {outbox, rows, acks}) {
      if (auto st = exec(s); !st) return st;
    }
    return base::Ok();
  }));
  auto of = [&](int64_t id) {
    auto got = receptorExchangeOf(bg_, *l_, id);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::nullopt);
  };
  // A skip with a RUC shows its reason as Status. A skip with an empty RUC gives no exchange, and
  // so does a CFE with no outbound row.
  EXPECT_EQ(of(skipped), (ReceptorExchange{.RUC = "210000000019", .Status = "testing"}));
  EXPECT_EQ(of(no_ruc), std::nullopt);
  EXPECT_EQ(of(add({.number = 5})), std::nullopt);
  // Sobre 7 was received after a rejection, and a copy of it rejected
  // after: it stays received. Sobre 8 has only its rejection.
  EXPECT_EQ(of(sent), (ReceptorExchange{.RUC = "210000000019",
                                        .Status = "sent",
                                        .Sobre = 7,
                                        .SentTo = "https://r.example/ws",
                                        .SentAt = "2026-03-05T09:01:00-03:00",
                                        .Reply = "ok",
                                        .Receipt = "AS",
                                        .Answer = "BE",
                                        .AnswerReasons = {{.Code = "E02", .Description = "Precio"}}}));
  // Outbox 8 has no sent_to or sent_at, only its failure: the status is "waiting", with its one BS
  // receipt and that receipt's reasons.
  EXPECT_EQ(of(waiting), (ReceptorExchange{.RUC = "210000000019", .Status = "waiting", .Sobre = 8,
                                           .Failure = "timeout", .Receipt = "BS",
                                           .ReceiptReasons = {{.Code = "S06", .Description = "Firma"}}}));
}

// A signed sample e-factura with key, adenda, language, an AE verdict with a reason, a requested
// mail, a credit note of 50 with its own key, and an outbound row skipped as not_electronic. Every
// part of the whole record is filled, so the stored JSON checks them all.
TEST_F(DescribeTest, TheWholeRecord) {
  ASSERT_TRUE(ledger::testing::SetSampleEmisor(*l_, kNow));
  cfe::Document sale = cfe::samples::Ticket();
  sale.type = cfe::EFactura;
  sale.receiver = cfe::samples::RUT();
  auto row = ledger::testing::SignedRow(cfe::samples::Emisor(), sale, cfe::samples::SignedAt());
  ASSERT_TRUE(row) << row.error().message();
  row->Key = "pedido-17";
  row->Adenda = "Gracias";
  row->Language = "en";
  row->ReceptorDocument = "210000000019";
  auto id = ledger::testing::InsertCFE(*l_, *row);
  ASSERT_TRUE(id) << id.error().message();
  verdict(*id, "AE", {{.Code = "A01", .Description = "Observado", .Detail = "línea 1"}});
  ASSERT_TRUE(l_->RequestDelivery(bg_, cfe::EFactura, "A", 1, "compras@example.com", "sale", kNow));
  add({.type = 112, .number = 1, .payable = "50.00", .refs = {naming(1, 111, 1, "50.00")}},
      [](ledger::testing::CFERow& r) { r.Key = "devolución-1"; });
  ASSERT_TRUE(ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(bg_,
                     "INSERT INTO outbound_cfes (cfe_id, partner_ruc, skipped, recorded_at) VALUES (?, "
                     "'210000000019', 'not_electronic', '2026-03-05T12:00:00Z')",
                     *id);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }));

  CFE whole = describe(111, 1);
  EXPECT_FALSE(whole.SecurityCode.empty());
  EXPECT_EQ(Marshal(whole) + "\n", cfe::samples::ReadFile(std::string(TESK_TESTDATA) + "/whole_cfe.json"));

  // A signed XML that does not read back leaves the sale out, and the seal.
  ledger::Issued broken = issued(111, 1);
  broken.XML = "<CFE/>";
  auto got = DescribeCFE(bg_, *l_, broken);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->Sale);
  EXPECT_TRUE(got->SecurityCode.empty());
  EXPECT_EQ(got->Verdict, "AE");
}

TEST_F(DescribeTest, ALedgerErrorEndsTheDescription) {
  add({.number = 1});
  const ledger::Issued one = issued(111, 1);
  // Dropping the table makes the mails step fail; DescribeCFE returns that error, whose message
  // names the table, instead of a record.
  ASSERT_TRUE(db().Exec(bg_, "DROP TABLE deliveries"));
  auto got = DescribeCFE(bg_, *l_, one);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("deliveries"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace tesk::api
