/*
 * Table tests for the reference rules and the balance sums. The checkReferences cases compare full
 * problem lists, so they pin both the wording and the order in which checks file problems. Ref and
 * WithAmount build references, and D parses decimal constants. Other tests trace
 * CompleteReferences, FillNoteAmount, Corrected and CreditExceeds with small amounts whose results
 * can be worked out by hand.
 */
#include "internal/cfe/references.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

// Decimals here keep their written scale, which the amount and rate cases rely on, such as
// "10.000" against "10.00".
base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

using Problems = std::vector<Problem>;

// Builds a reference with no amount, date, reason or currency and not global, so each case changes
// only the field it tests.
Reference Ref(Type type, std::string series, int64_t number) {
  return Reference{.type = type, .series = std::move(series), .number = number};
}

Reference WithAmount(Reference r, std::string_view amount) {
  r.amount = D(amount);
  return r;
}

// Runs checkReferences into a fresh list, so a case with no problems expects an empty vector.
Problems References(const Document& doc) {
  Problems out;
  Collector add(out);
  checkReferences(doc, add);
  return out;
}

TEST(CheckReferences, Cases) {
  // Ninety "é" are 90 characters but 180 bytes, which shows the limit counts characters.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "é";
  // Three globals: the first is valid, the second's reason is blank once trimmed, and the third
  // sets a number, which identifies a CFE.
  Reference global{.reason = "anula todo", .global = true};
  Reference blank_global{.reason = " \t ", .global = true};
  Reference numbered_global{.number = 7, .reason = "x", .global = true};

  struct Case {
    std::string name;
    Document doc;
    Problems want;
  };
  // Sets only type, currency and references. An empty currency leaves the sale in pesos.
  auto sale = [](Type type, std::vector<Reference> refs, std::string currency = "") {
    return Document{.type = type, .currency = std::move(currency), .references = std::move(refs)};
  };
  Reference long_reason = Ref(EFactura, "A", 1);
  long_reason.reason = accents + "é";
  Reference ok_reason = Ref(EFactura, "A", 2);
  ok_reason.reason = accents;
  Reference currency_only = Ref(EFactura, "A", 1);
  currency_only.currency = "USD";
  Reference rate_only = Ref(EFactura, "A", 2);
  rate_only.exchange_rate = D("40");
  // Naming UYU explicitly still forbids a rate.
  Reference uyu_rate = WithAmount(Ref(EFactura, "A", 1), "1");
  uyu_rate.currency = "UYU";
  uyu_rate.exchange_rate = D("40");
  // Currency matching is exact, so lower case is refused.
  Reference lower_usd = WithAmount(Ref(EFactura, "A", 2), "1");
  lower_usd.currency = "usd";
  // Four decimals draw the fault returned by checkExchangeRate.
  Reference long_rate = WithAmount(Ref(EFactura, "A", 3), "1");
  long_rate.currency = "USD";
  long_rate.exchange_rate = D("40.1234");
  Reference bad_date = Ref(EFactura, "A", 1);
  bad_date.date = "2011-09-30";

  // Messages name each type as "code (name)". In the repeat case, the global reference between the
  // two "A" 5 entries does not hide the repeat, "B" 5 is another CFE, and the repeat also draws
  // the scale problem. The code-199 credit note gets its family list with no e-Remito.
  const Case cases[] = {
      {"note without references",
       sale(EFacturaCreditNote, {}),
       {{"references", "Nota de Crédito de e-Factura must reference the CFE it corrects"}}},
      {"e-Factura naming an e-Ticket",
       sale(EFactura, {Ref(ETicket, "A", 1)}),
       {{"references[0].type",
         "e-Factura references one of 111 (e-Factura), 112 (Nota de Crédito de e-Factura), 113 (Nota de Débito de "
         "e-Factura), 181 (e-Remito), got 101"}}},
      {"unsupported code named by number",
       sale(EFacturaCreditNote, {Ref(Type(199), "A", 1)}),
       {{"references[0].type",
         "Nota de Crédito de e-Factura references one of 111 (e-Factura), 112 (Nota de Crédito de e-Factura), 113 "
         "(Nota de Débito de e-Factura), got 199"}}},
      {"collection on an e-Ticket names its family only",
       Document{.type = ETicket, .collection = true, .references = {Ref(ERemito, "A", 1)}},
       {{"references[0].type",
         "e-Ticket references one of 101 (e-Ticket), 102 (Nota de Crédito de e-Ticket), 103 (Nota de Débito de "
         "e-Ticket), got 181"}}},
      {"reason of 90 characters passes, 91 does not",
       sale(EFactura, {long_reason, ok_reason}),
       {{"references[0].reason", "is longer than 90 characters"}}},
      {"global references",
       sale(EFactura, {global, blank_global, numbered_global}),
       {{"references[1].reason", "a global reference must give the reason"},
        {"references[2]",
         "a global reference cannot identify a CFE; leave type, series, number, date and amount empty"}}},
      {"same CFE twice and amounts by written decimals",
       sale(EFactura, {WithAmount(Ref(EFactura, "A", 5), "10.00"), global, WithAmount(Ref(EFactura, "A", 5), "10.000"),
                       Ref(EFactura, "B", 5), WithAmount(Ref(EFactura, "A", 6), "-1")}),
       {{"references[2]", "references the same CFE as an earlier line"},
        {"references[2].amount", "must be zero or more, with at most 2 decimals"},
        {"references[4].amount", "must be zero or more, with at most 2 decimals"}}},
      {"amount in a sale in dollars needs the rate",
       sale(EFactura, {WithAmount(Ref(EFactura, "A", 1), "5")}, "USD"),
       {{"references[0].exchange_rate", "is required: the exchange rate of the referenced CFE, in USD"}}},
      {"amount in a sale in pesos", sale(EFactura, {WithAmount(Ref(EFactura, "A", 1), "5")}), {}},
      {"currency and rate without an amount",
       sale(EFactura, {currency_only, rate_only}),
       {{"references[0]", "currency and exchange_rate go only with an amount"},
        {"references[1]", "currency and exchange_rate go only with an amount"}}},
      {"currency checks",
       sale(EFactura, {uyu_rate, lower_usd, long_rate}),
       {{"references[0].exchange_rate", "goes only with a currency other than UYU"},
        {"references[1].currency", "\"usd\" is not a currency a CFE admits"},
        {"references[2].exchange_rate", "has more than 3 decimals"}}},
      {"series, number and date",
       sale(EFactura, {Ref(EFactura, "a", 0), bad_date}),
       {{"references[0].series", "\"a\" is not valid"},
        {"references[0].number", "must be 1 to 9999999"},
        {"references[1].date", "\"2011-09-30\" must be a date AAAA-MM-DD"}}},
      {"e-Resguardo names any code of DGI's table",
       sale(EResguardo, {Ref(Type(201), "A", 1), Ref(Type(199), "A", 2)}),
       {{"references[1].type", "199 is not a CFE type of DGI's table"}}},
      {"remitos carry no amounts",
       sale(ERemito, {WithAmount(Ref(EFactura, "A", 1), "5")}),
       {{"references[0].amount", "a reference to or from a remito carries no amount"}}},
      {"export remito to an export invoice may",
       sale(ERemitoExport, {WithAmount(Ref(EFacturaExport, "A", 1), "5")}),
       {}},
      {"export remito to an export remito may not",
       sale(ERemitoExport, {WithAmount(Ref(ERemitoExport, "A", 1), "5")}),
       {{"references[0].amount", "a reference to or from a remito carries no amount"}}},
      {"unsupported sale: no type check", sale(Type(199), {Ref(Type(5), "A", 1)}), {}},
  };
  // Each case's name goes with a failed expectation, so a broken row can be found.
  for (const auto& c : cases) {
    const Problems got = References(c.doc);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The 41st reference also carries a bad series. The count problem comes first and the
// per-reference check still runs. Dropping that reference leaves 40, which pass cleanly.
TEST(CheckReferences, MoreThanFortyStillCheckedOneByOne) {
  Document doc{.type = EFactura};
  for (int i = 1; i <= 41; ++i) doc.references.push_back(Ref(EFactura, "A", i));
  doc.references.back().series = "a";
  const Problems want = {{"references", "at most 40 references, got 41"},
                         {"references[40].series", "\"a\" is not valid"}};
  EXPECT_EQ(References(doc), want);
  doc.references.pop_back();
  EXPECT_EQ(References(doc), Problems{});
}

// The integer lists rely on Type being built from a code. An export remito may name an export
// invoice or an export remito, an e-Remito may name 101, 111 or 181, and code 199 gets an empty
// list.
TEST(ReferableTypes, ByType) {
  EXPECT_EQ(referableTypes(Document{.type = EResguardo}), std::nullopt);
  EXPECT_EQ(referableTypes(Document{.type = EFacturaDebitNote}), (std::vector<Type>{111, 112, 113}));
  EXPECT_EQ(referableTypes(Document{.type = EFactura, .collection = true}), (std::vector<Type>{111, 112, 113}));
  EXPECT_EQ(referableTypes(Document{.type = ERemitoExport}), (std::vector<Type>{121, 124}));
  EXPECT_EQ(referableTypes(Document{.type = ERemito}), (std::vector<Type>{101, 111, 181}));
  EXPECT_EQ(referableTypes(Document{.type = Type(199)}), std::vector<Type>{});
}

TEST(CompleteReferences, FillsFromTheRecordAndReportsContradictions) {
  const RecordedCFE usd{
      .currency = "USD", .exchange_rate = D("40.50"), .issue_date = "2025-01-02", .payable = D("1000")};
  const std::vector<Reference> refs = {
      WithAmount(Ref(EFactura, "A", 1), "100"), Ref(EFactura, "A", 2),  // no amount: untouched
      WithAmount(Ref(EFactura, "A", 3), "1000"),                        // not on record
  };
  // Position 1 is on record but has no amount, and position 2 has an amount but no record, so both
  // must come back equal to their inputs.
  auto done = CompleteReferences(refs, {{0, usd}, {1, usd}});
  ASSERT_TRUE(done.status) << done.status.error().message();
  ASSERT_EQ(done.references.size(), 3u);
  EXPECT_EQ(done.references[0].currency, "USD");
  // Decimal equality is by value, so the record's "40.50" compares equal to "40.5".
  EXPECT_EQ(done.references[0].exchange_rate, D("40.5"));
  EXPECT_EQ(done.references[0].date, "2025-01-02");
  EXPECT_EQ(done.references[1], refs[1]);
  EXPECT_EQ(done.references[2], refs[2]);
  EXPECT_TRUE(refs[0].currency.empty());  // the input stays as it was

  // Every field contradicts the record and the amount is a cent over 1000, so four problems come
  // back, in the order the fields are checked.
  Reference wrong = WithAmount(Ref(EFactura, "A", 1), "1000.01");
  wrong.currency = "EUR";
  wrong.exchange_rate = D("41");
  wrong.date = "2025-01-03";
  // The second record is in pesos with payable zero: it sets no cap, and its currency and date are
  // still filled even though the status fails.
  Reference peso = WithAmount(Ref(EFactura, "A", 2), "5");
  peso.exchange_rate = D("3");  // a peso record has no rate to compare
  auto bad = CompleteReferences(std::vector<Reference>{wrong, peso},
                                {{0, usd}, {1, RecordedCFE{.issue_date = "2025-01-02", .payable = D("0")}}});
  ASSERT_FALSE(bad.status);
  const ValidationError* v = AsValidationError(bad.status.error());
  ASSERT_NE(v, nullptr);
  const Problems want = {
      {"references[0].currency", "the referenced CFE is in USD"},
      {"references[0].exchange_rate", "the referenced CFE's exchange rate is 40.5"},
      {"references[0].date", "the referenced CFE is dated 2025-01-02"},
      {"references[0].amount", "is more than the referenced CFE's amount to pay, 1000.00"},
  };
  EXPECT_EQ(v->problems, want);
  EXPECT_EQ(bad.references[1].currency, "UYU");
  EXPECT_EQ(bad.references[1].date, "2025-01-02");
}

TEST(FillNoteAmount, Cases) {
  const RecordedCFE record{.issue_date = "2025-01-02", .payable = D("500")};
  const Document note{.type = EFacturaCreditNote, .references = {Ref(EFactura, "A", 1)}};
  struct Case {
    std::string name;
    Document doc;
    std::string payable;
    RecordedByPosition recorded;
    bool filled;
  };
  Document two = note;
  two.references.push_back(Ref(EFactura, "A", 2));
  Document in_usd = note;
  in_usd.currency = "USD";
  Document invoice = note;
  invoice.type = EFactura;
  Document with_amount = note;
  with_amount.references[0].amount = D("1");
  // Cases cover both edges of the cap: 500 equals the record and fills, 600 does not. The rest
  // each break one condition: the payable is negative, there are two references, no record,
  // another currency, an invoice instead of a note, or an amount already given.
  const Case cases[] = {
      {"fills", note, "200", {{0, record}}, true},
      {"the whole amount", note, "500", {{0, record}}, true},
      {"more than the CFE's", note, "600", {{0, record}}, false},
      {"negative", note, "-1", {{0, record}}, false},
      {"two references", two, "200", {{0, record}}, false},
      {"not on record", note, "200", {}, false},
      {"another currency", in_usd, "200", {{0, record}}, false},
      {"not a note", invoice, "200", {{0, record}}, false},
      {"amount already given", with_amount, "200", {{0, record}}, false},
  };
  for (const auto& c : cases) {
    auto got = FillNoteAmount(c.doc, D(c.payable), c.recorded);
    EXPECT_EQ(got.filled, c.filled) << c.name;
    // The expected list is the input, with the amount set only when the fill happened.
    std::vector<Reference> want = c.doc.references;
    if (c.filled) want[0].amount = D(c.payable);
    EXPECT_EQ(got.references, want) << c.name;
  }
}

TEST(Corrected, SumsNotesAndCollections) {
  const Totals invoice{.payable = D("1000")};
  const std::vector<Correction> corrections = {
      {.note_type = EFacturaCreditNote, .payable = D("999"), .amount = D("300"), .named = 3},
      {.note_type = EFacturaDebitNote, .payable = D("50"), .named = 1},
      {.note_type = EFacturaCreditNote, .payable = D("100"), .amount = D("100"), .named = 1, .rejected = true},
      {.note_type = EFactura, .collection = true, .payable = D("120"), .note_currency = "UYU", .named = 1},
      {.note_type = EFactura, .collection = true, .payable = D("80"), .named = 2},
      {.note_type = EFactura, .payable = D("7"), .amount = D("7"), .named = 1},  // neither note nor collection
  };
  // The first credit names three CFE but gives 300, so its amount is used. The debit names one, so
  // its payable of 50 is its share. The rejected credit is skipped. The "UYU" collection matches
  // the empty invoice currency. The collection naming two CFE is untold. The last entry is
  // ignored.
  const Balance b = Corrected(invoice, corrections);
  EXPECT_EQ(b, (Balance{.credited = D("300"),
                        .debited = D("50"),
                        .remaining = D("750"),
                        .collected = D("120"),
                        .owed = D("630"),
                        .untold_collections = 1}));

  // Both have unknown shares: one names two CFE and the other is in dollars. Each raises untold
  // and leaves remaining and owed at 1000.
  const Correction two_named{.note_type = EFacturaCreditNote, .payable = D("10"), .named = 2};
  const Correction other_currency{
      .note_type = EFacturaCreditNote, .payable = D("10"), .note_currency = "USD", .named = 1};
  for (const Correction& c : {two_named, other_currency}) {
    const std::vector<Correction> one = {c};
    EXPECT_EQ(Corrected(invoice, one), (Balance{.remaining = D("1000"), .untold = 1, .owed = D("1000")}));
  }
}

TEST(CreditExceeds, Cases) {
  const Totals invoice{.payable = D("100")};
  auto credit = [](std::string_view amount) {
    return Correction{.note_type = ETicketCreditNote, .payable = D(amount), .named = 1};
  };
  const Correction untold{.note_type = ETicketDebitNote, .payable = D("1"), .named = 2};
  const Correction debit{.note_type = ETicketDebitNote, .payable = D("500"), .named = 1};
  struct Case {
    std::string name;
    std::vector<Correction> earlier;
    Correction note;
    bool exceeds;
  };
  Correction rejected = credit("100.01");
  rejected.rejected = true;
  // Against payable 100: a credit of 100.01 exceeds and 100 does not. An untold earlier note
  // blocks the verdict. A debit never exceeds. A note of unknown share does not.
  const Case cases[] = {
      {"a cent over", {}, credit("100.01"), true},
      {"all of it", {}, credit("100"), false},
      {"after an untold note", {untold}, credit("100.01"), false},
      {"a debit note", {}, debit, false},
      {"rejected itself still counts", {}, rejected, true},
      {"share unknown", {}, Correction{.note_type = ETicketCreditNote, .payable = D("900"), .named = 2}, false},
  };
  for (const auto& c : cases) {
    auto got = CreditExceeds(invoice, c.earlier, c.note);
    EXPECT_EQ(got.exceeds, c.exceeds) << c.name;
  }
  // The earlier credit of 30 leaves 70, which the credit of 80 exceeds, and `share` reports the
  // 80.
  const std::vector<Correction> earlier = {credit("30")};
  auto got = CreditExceeds(invoice, earlier, credit("80"));
  EXPECT_TRUE(got.exceeds);
  EXPECT_EQ(got.before.remaining, D("70"));
  EXPECT_EQ(got.share, D("80"));
}

}  // namespace
}  // namespace tesk::cfe
