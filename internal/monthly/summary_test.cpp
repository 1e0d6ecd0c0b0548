/*
 * Tests for the monthly summary: month validation and Montevideo day boundaries, how `Build` sorts
 * each issued CFE into counted, rejected or collection lines and converts it to pesos, the
 * warnings it raises, how received CFE become purchases, and the order `sortLines` imposes.
 * Helpers build every summary for month 2025-03 from fixtures in testing.hpp. One test checks that
 * feeding a `Builder` one CFE at a time gives the same summary as a single `Build` call, with or
 * without keeping the counted lines.
 */
#include "internal/monthly/summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/base/time.hpp"
#include "internal/monthly/internal.hpp"
#include "internal/monthly/testing.hpp"

namespace tesk::monthly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CFEFields;
using testing::CFEXML;
using testing::IssuedCFE;

// Parses an exact decimal literal so expectations compare amounts without floating point.
base::Decimal D(const char* s) { return base::Decimal::MustParse(s); }

// Turns an RFC 3339 text into the instant it names, for the month-boundary checks.
base::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339)->instant; }

// Builds month 2025-03 and records a non-fatal failure when `Build` fails, returning an empty
// `Summary` so the test goes on; the error message is streamed only when there is no value.
Summary MustBuild(const std::vector<Issued>& issued, const std::vector<Received>& received = {},
                  bool purchases = false) {
  auto s = Build("2025-03", issued, received, purchases);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s.value_or(Summary{});
}

// Builds with purchases on so the received list is read too, and returns "(no error)" on success
// so a missing error shows up as a plain string mismatch.
std::string BuildError(const std::vector<Issued>& issued, const std::vector<Received>& received = {}) {
  auto s = Build("2025-03", issued, received, true);
  return s ? "(no error)" : s.error().message();
}

// An accepted e-Factura A-1 dated 2025-03-10 in USD with net 1000, VAT 220 and total 1220; a null
// `rate` leaves the exchange rate unset.
Issued Dollars(const char* rate) {
  Issued c = IssuedCFE(cfe::EFactura, "A", 1, "2025-03-10");
  c.totals.currency = "USD";
  if (rate) c.totals.exchange_rate = D(rate);
  return c;
}

// A received CFE is its answer paired with its XML; the default answer "AE" makes it an accepted
// purchase.
Received Purchase(CFEFields f, std::string answer = "AE") { return {std::move(answer), CFEXML(f)}; }

std::vector<std::string> Labels(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.Label());
  return out;
}

// Every malformed month must fail both `Valid` and `Build` with the same message, quoted by %q;
// "0000-01" shows that year zero is accepted.
TEST(Month, ValidAndBuildRefuseOtherForms) {
  for (const char* bad : {"2025-1", "2025-13", "25-03", "2025-03-01", "2025-00", "2025/03", "2O25-03", ""}) {
    EXPECT_FALSE(Valid(bad)) << bad;
    auto s = Build(bad, {}, {}, false);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().message(), base::Format("month %q must be AAAA-MM", bad));
  }
  // Spells out the %q quoting literally so the expected text does not depend on `Format`.
  EXPECT_FALSE(Build("2025-1", {}, {}, false).has_value());
  EXPECT_EQ(Build("2025-1", {}, {}, false).error().message(), "month \"2025-1\" must be AAAA-MM");
  for (const char* good : {"2025-03", "2025-12", "0000-01"}) EXPECT_TRUE(Valid(good)) << good;
}

// 2024 is a leap year and 1900 is not, since it is a century not divisible by 400; an invalid
// month yields a pair of empty strings.
TEST(Month, DaysOfPreviousInMontevideo) {
  EXPECT_EQ(Days("2024-02"), std::make_pair(std::string("2024-02-01"), std::string("2024-02-29")));
  EXPECT_EQ(Days("2025-02").second, "2025-02-28");
  EXPECT_EQ(Days("1900-02").second, "1900-02-28");
  EXPECT_EQ(Days("2025-04").second, "2025-04-30");
  EXPECT_EQ(Days("2025-12").second, "2025-12-31");
  EXPECT_EQ(Days("2025-13"), std::make_pair(std::string(), std::string()));

  // The local month starts at 03:00 UTC, so 02:59Z on March 1 still belongs to February.
  EXPECT_EQ(Of(At("2026-03-01T02:59:00Z")), "2026-02");
  EXPECT_EQ(Of(At("2026-03-01T03:00:00Z")), "2026-03");
  for (const char* january : {"2026-01-01T03:00:00Z", "2026-01-15T12:00:00Z", "2026-02-01T02:59:59Z"}) {
    EXPECT_EQ(Previous(At(january)), "2025-12") << january;
  }
  // 02:59:59Z on 2026-01-01 is still December 2025 locally, so the previous month is November.
  EXPECT_EQ(Previous(At("2026-01-01T02:59:59Z")), "2025-11");
  EXPECT_EQ(Previous(At("2026-03-15T12:00:00Z")), "2026-02");
}

// Only A-1 is counted: A-2 and A-3 fall outside March, and A-4's date "2025-03" has no day; the
// total 1220 is A-1's alone.
TEST(Build, TakesOnlyTheMonthsIssueDates) {
  Summary s = MustBuild({IssuedCFE(cfe::EFactura, "A", 1, "2025-03-31"), IssuedCFE(cfe::EFactura, "A", 2, "2025-04-01"),
                         IssuedCFE(cfe::EFactura, "A", 3, "2025-02-28"), IssuedCFE(cfe::EFactura, "A", 4, "2025-03")});
  EXPECT_THAT(Labels(s.counted), ElementsAre("e-Factura A-1"));
  EXPECT_EQ(s.sales.total, D("1220"));
}

// An empty currency is read as pesos: the line reports UYU with rate 1, and the stray rate 3 is
// not applied.
TEST(Build, PesosLineWithoutCurrency) {
  Issued c = IssuedCFE(cfe::ETicket, "A", 7, "2025-03-02", "10.005");
  c.totals.currency = "";
  c.totals.exchange_rate = D("3");  // ignored for pesos
  Summary s = MustBuild({c});
  ASSERT_EQ(s.counted.size(), 1u);
  const Line& l = s.counted[0];
  EXPECT_EQ(l.currency, "UYU");
  EXPECT_EQ(l.exchange_rate.String(), "1");
  EXPECT_EQ(l.pesos.net_basic.String(), "10.01");  // rounded half away from zero
  EXPECT_EQ(l.effect, "adds");
  EXPECT_EQ(s.foreign, 0);
}

// A foreign CFE fails whether its rate is unset, zero or negative, all with the same message.
TEST(Build, ForeignCurrencyNeedsItsOwnRate) {
  EXPECT_EQ(BuildError({Dollars(nullptr)}), "CFE e-Factura A-1 is in USD without its exchange rate");
  EXPECT_EQ(BuildError({Dollars("0")}), "CFE e-Factura A-1 is in USD without its exchange rate");
  EXPECT_EQ(BuildError({Dollars("-1")}), "CFE e-Factura A-1 is in USD without its exchange rate");

  Issued c = Dollars("39.5");
  c.totals.net_minimum = D("0.03");
  c.totals.net_basic = D("0.03");
  c.totals.vat_basic = D("0");
  c.totals.total = D("0.06");
  c.totals.payable = D("0.06");
  Summary s = MustBuild({c});
  ASSERT_EQ(s.counted.size(), 1u);
  const Line& l = s.counted[0];
  // Each amount is converted and rounded by itself: 1.185 → 1.19 twice, while
  // the total 2.37 is not their sum.
  EXPECT_EQ(l.pesos.net_minimum, D("1.19"));
  EXPECT_EQ(l.pesos.net_basic, D("1.19"));
  EXPECT_EQ(l.pesos.total, D("2.37"));
  EXPECT_EQ(l.payable_pesos, D("2.37"));
  EXPECT_EQ(l.exchange_rate.String(), "39.5");
  EXPECT_EQ(l.amounts.total, D("0.06"));
  EXPECT_EQ(s.foreign, 1);
  // Sales add the lines' rounded amounts, 1.19 + 1.19 = 2.38, one cent above the converted total
  // of 2.37.
  EXPECT_EQ(s.sales.net_minimum + s.sales.net_basic, D("2.38"));
}

// Same-day lines order by type code, then series and number. A "BE" verdict sends a CFE to the
// rejected lines even when it is a collection. An unanswered collection that need not be sent goes
// to the collections. Any other verdict, such as "11", is counted as accepted.
TEST(Build, WhereEachLineGoes) {
  Issued credit = IssuedCFE(cfe::EFacturaCreditNote, "A", 2, "2025-03-05", "100");
  Issued debit = IssuedCFE(cfe::EFacturaDebitNote, "A", 3, "2025-03-05", "10");
  Issued rejected = IssuedCFE(cfe::EFactura, "A", 4, "2025-03-06");
  rejected.verdict = "BE";
  Issued rejected_collection = IssuedCFE(cfe::ETicket, "A", 5, "2025-03-06");
  rejected_collection.verdict = "BE";
  rejected_collection.totals.collection = true;
  Issued collection = IssuedCFE(cfe::EFactura, "A", 6, "2025-03-07");
  collection.totals.collection = true;
  collection.verdict = "";
  collection.must_send = false;
  Issued remito = IssuedCFE(cfe::ERemito, "R", 1, "2025-03-08");
  Issued boleta = IssuedCFE(cfe::EBoleta, "B", 1, "2025-03-08");
  Issued resguardo = IssuedCFE(cfe::EResguardo, "G", 1, "2025-03-08");
  Issued export_invoice = IssuedCFE(cfe::EFacturaExport, "E", 1, "2025-03-09");
  export_invoice.totals = {};
  export_invoice.totals.currency = "UYU";
  export_invoice.totals.export_amount = D("500");
  export_invoice.totals.total = D("500");
  Issued other_verdict = IssuedCFE(cfe::EFactura, "A", 1, "2025-03-04");
  other_verdict.verdict = "11";

  Summary s = MustBuild({credit, debit, rejected, rejected_collection, collection, remito, boleta, resguardo,
                         export_invoice, other_verdict});

  EXPECT_THAT(Labels(s.counted),
              ElementsAre("e-Factura A-1", "Nota de Crédito de e-Factura A-2", "Nota de Débito de e-Factura A-3",
                          "e-Boleta de entrada B-1", "e-Remito R-1", "e-Resguardo G-1", "e-Factura Exportación E-1"));
  EXPECT_THAT(Labels(s.rejected), ElementsAre("e-Ticket Cobranza A-5", "e-Factura A-4"));
  EXPECT_THAT(Labels(s.collections), ElementsAre("e-Factura Cobranza A-6"));

  // Looks up a counted line by label, returning an empty `Line` when there is none so a missing
  // label fails the comparison instead of crashing.
  auto line = [&](const std::string& label) {
    for (const Line& l : s.counted) {
      if (l.Label() == label) return l;
    }
    return Line{};
  };
  EXPECT_EQ(line("e-Factura A-1").status, "accepted");
  EXPECT_EQ(line("e-Factura A-1").verdict, "11");
  EXPECT_EQ(line("Nota de Crédito de e-Factura A-2").effect, "subtracts");
  // The credit note's net 100 plus 22 VAT gives 122, entered with a negative sign.
  EXPECT_EQ(line("Nota de Crédito de e-Factura A-2").pesos.total, D("-122"));
  EXPECT_EQ(line("Nota de Débito de e-Factura A-3").effect, "adds");
  // These types are listed with effect "none" and add no amounts, not even zero-valued ones.
  for (const char* none : {"e-Remito R-1", "e-Boleta de entrada B-1", "e-Resguardo G-1"}) {
    EXPECT_EQ(line(none).effect, "none") << none;
    EXPECT_EQ(line(none).pesos, Amounts{}) << none;
  }
  EXPECT_EQ(line("e-Factura Exportación E-1").pesos.export_amount, D("500"));
  for (const Line& l : s.rejected) {
    EXPECT_EQ(l.status, "rejected");
    EXPECT_EQ(l.effect, "none");
    EXPECT_EQ(l.pesos, Amounts{});
  }
  EXPECT_EQ(s.collections[0].status, "reported");
  EXPECT_EQ(s.collections[0].effect, "none");

  // 1220 + 12.20 − 122 + 500.
  EXPECT_EQ(s.sales.total, D("1610.20"));
  EXPECT_EQ(s.sales.export_amount, D("500"));
  std::vector<std::pair<int, int64_t>> tallies;
  // The tallies cover only counted lines, one entry per type code in ascending order, so the
  // rejected e-Ticket and the collection add no entry.
  for (const TypeCount& t : s.types) tallies.emplace_back(t.type.code(), t.count);
  EXPECT_THAT(tallies, ElementsAre(std::pair(111, 1), std::pair(112, 1), std::pair(113, 1), std::pair(121, 1),
                                   std::pair(151, 1), std::pair(181, 1), std::pair(182, 1)));
  EXPECT_EQ(s.types[1].name, "Nota de Crédito de e-Factura");
  EXPECT_EQ(s.types[1].pesos.total, D("-122"));
  EXPECT_EQ(s.types[5].pesos, Amounts{});

  // A single "rejected" warning lists the rejected lines in their sorted order, not in the order
  // they were given.
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].kind, "rejected");
  EXPECT_EQ(s.warnings[0].message,
            "DGI rejected 2 CFE of the month, which are void and not summed: e-Ticket Cobranza A-5, e-Factura A-4");
  EXPECT_EQ(s.warnings[0].notice,
            "DGI rechazó 2 comprobantes del mes (e-Ticket Cobranza A-5, e-Factura A-4): no valen y no están en el "
            "resumen.");
}

// With one CFE, the Spanish notice switches to singular wording ("un comprobante", "no vale").
TEST(Build, OneRejectedCFE) {
  Issued c = IssuedCFE(cfe::EFactura, "A", 1, "2025-03-10");
  c.verdict = "BE";
  Summary s = MustBuild({c});
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].message, "DGI rejected 1 CFE of the month, which are void and not summed: e-Factura A-1");
  EXPECT_EQ(s.warnings[0].notice, "DGI rechazó un comprobante del mes (e-Factura A-1): no vale y no está en el resumen.");
}

// An empty verdict on a CFE that must be sent raises the awaiting warning. A-3 needs no sending,
// so it is counted with status "reported" and left out of the warning.
TEST(Build, AwaitingNoticeSingularAndPlural) {
  auto waiting = [](int64_t n, bool must_send) {
    Issued c = IssuedCFE(cfe::EFactura, "A", n, "2025-03-10");
    c.verdict = "";
    c.must_send = must_send;
    return c;
  };
  Summary one = MustBuild({waiting(1, true), waiting(3, false)});
  ASSERT_EQ(one.warnings.size(), 1u);
  EXPECT_EQ(one.counted[1].status, "reported");
  EXPECT_EQ(one.warnings[0].kind, "awaiting");
  EXPECT_EQ(one.warnings[0].message, "1 CFE still await DGI's verdict and count in the sums: e-Factura A-1");
  EXPECT_EQ(one.warnings[0].notice,
            "Hay un comprobante todavía sin la respuesta de DGI (e-Factura A-1): cuenta en el resumen, y si DGI lo "
            "rechaza, el resumen cambia.");

  // The CFE are given as A-2 then A-1, yet the notice lists them sorted; both still count, so the
  // total is 2 × 1220 = 2440.
  Summary two = MustBuild({waiting(2, true), waiting(1, true)});
  ASSERT_EQ(two.warnings.size(), 1u);
  EXPECT_EQ(two.warnings[0].notice,
            "Hay 2 comprobantes todavía sin la respuesta de DGI (e-Factura A-1, e-Factura A-2): cuentan en el "
            "resumen, y si DGI rechaza alguno, el resumen cambia.");
  EXPECT_EQ(two.sales.total, D("2440"));
}

// The receptor's document is trimmed while its name is kept verbatim. A ticket without a receptor
// has an empty counterpart.
TEST(Build, CounterpartIsTheReceptor) {
  Issued c = IssuedCFE(cfe::EFactura, "A", 1, "2025-03-10");
  c.receptor = {.name = " Juan & Cía ", .document = " 1234567-8 "};
  Issued ticket = IssuedCFE(cfe::ETicket, "A", 2, "2025-03-10");
  ticket.receptor = {};
  Summary s = MustBuild({c, ticket});
  ASSERT_EQ(s.counted.size(), 2u);
  EXPECT_EQ(s.counted[0].counterpart, Party{});  // the e-Ticket, first by its type code
  EXPECT_EQ(s.counted[1].counterpart.document, "1234567-8");
  EXPECT_EQ(s.counted[1].counterpart.name, " Juan & Cía ");  // the name as the CFE writes it
}

// 300 issued and 20 received CFE, added one at a time, must give exactly the `Build` result. With
// `keep` false the only difference is an empty counted list. `Finish` consumes the builder, hence
// the `std::move`.
TEST(Build, OneCFEAtATimeWithOrWithoutTheCountedLines) {
  const std::vector<Issued> issued = testing::ManyIssued(300);
  const std::vector<Received> received = testing::ManyReceived(20);
  const Summary whole = MustBuild(issued, received, true);
  for (bool keep : {true, false}) {
    auto b = Builder::Start("2025-03", keep);
    ASSERT_TRUE(b);
    for (const Issued& c : issued) ASSERT_TRUE(b->Add(c));
    auto s = std::move(*b).Finish(received, true);
    ASSERT_TRUE(s) << s.error().message();
    Summary want = whole;
    if (!keep) want.counted.clear();
    EXPECT_EQ(*s, want) << keep;
  }
  // `Start` refuses a malformed month just as `Build` does.
  EXPECT_FALSE(Builder::Start("2025-3"));
}

// With purchases off, `purchases` stays unset; with purchases on, it is set but empty.
TEST(Build, EmptyMonth) {
  Summary s = MustBuild({}, {}, false);
  EXPECT_EQ(s.month, "2025-03");
  EXPECT_EQ(s.sales, Amounts{});
  EXPECT_TRUE(s.types.empty() && s.counted.empty() && s.collections.empty() && s.rejected.empty());
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_FALSE(s.purchases.has_value());
  Summary p = MustBuild({}, {}, true);
  ASSERT_TRUE(p.purchases.has_value());
  EXPECT_EQ(*p.purchases, Purchases{});
}

// A-2's MntTotal of 1250 exceeds net plus VAT (1000 + 220), so it is counted and also listed as
// unread. An answer other than "AE" or "BE", whether empty or "XX", counts the purchase as
// unanswered. The April CFE appears in neither list.
TEST(Purchases, CountedExcludedAndWarned) {
  CFEFields invoice;
  CFEFields perception = invoice;
  perception.number = "2";
  perception.totals = {{"MntNetoIVATasaBasica", "1000"}, {"MntIVATasaBasica", "220"}, {"MntTotal", "1250"},
                       {"MntPagar", "1250"}};
  CFEFields rejected = invoice;
  rejected.number = "3";
  CFEFields unanswered = invoice;
  unanswered.number = "4";
  CFEFields credit = invoice;
  // The spaces around " 112 " are trimmed, so this reads as a credit note, which subtracts.
  credit.type = " 112 ";
  CFEFields collection = invoice;
  collection.number = "5";
  collection.collection = "1";
  CFEFields export_invoice = invoice;
  export_invoice.type = "121";
  CFEFields remito = invoice;
  remito.type = "181";
  CFEFields boleta = invoice;
  boleta.type = "151";
  CFEFields next_month = invoice;
  next_month.number = "9";
  next_month.issue_date = "2025-04-01";
  CFEFields on_behalf = invoice;
  on_behalf.type = "142";
  CFEFields strange = invoice;
  // A type that is not a number is labelled "CFE tipo 0" and excluded.
  strange.type = "x";

  Summary s = MustBuild({},
                        {Purchase(invoice), Purchase(invoice, "BE"), Purchase(perception), Purchase(rejected, "BE"),
                         Purchase(unanswered, ""), Purchase(credit, "XX"), Purchase(collection),
                         Purchase(export_invoice), Purchase(remito), Purchase(boleta), Purchase(next_month),
                         Purchase(on_behalf), Purchase(strange)},
                        true);
  ASSERT_TRUE(s.purchases);
  const Purchases& p = *s.purchases;
  // The second copy of e-Factura A-1 (answered BE this time) is the same CFE: counted once, as first seen.
  EXPECT_THAT(Labels(p.counted), ElementsAre("e-Factura A-1", "e-Factura A-2", "e-Factura A-4",
                                             "Nota de Crédito de e-Factura A-1",
                                             "Nota de Crédito de e-Factura Venta por Cuenta Ajena A-1"));
  // Exclusions are sorted like the counted lines: the unreadable type 0 first, then by type code.
  EXPECT_THAT(Labels(p.excluded),
              ElementsAre("CFE tipo 0 A-1", "e-Factura A-3", "e-Factura Cobranza A-5", "e-Factura Exportación A-1",
                          "e-Boleta de entrada A-1", "e-Remito A-1"));
  EXPECT_EQ(p.counted[2].status, "purchase_unanswered");
  EXPECT_EQ(p.counted[3].status, "purchase_unanswered");
  EXPECT_EQ(p.counted[3].effect, "subtracts");
  EXPECT_EQ(p.counted[0].counterpart, (Party{"Proveedor S.A.", "219999990016"}));
  EXPECT_EQ(p.excluded[1].status, "purchase_rejected");
  EXPECT_THAT(p.unread, ElementsAre("e-Factura A-2"));
  // 1220 + 1250 + 1220 − 1220 − 1220.
  EXPECT_EQ(p.totals.total, D("1250"));
  // Net basic follows the same signs: 1000 + 1000 + 1000 − 1000 − 1000 = 1000.
  EXPECT_EQ(p.totals.net_basic, D("1000"));

  // Unread purchases warn before rejected purchases.
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_EQ(s.warnings[0].kind, "purchases_unread");
  EXPECT_EQ(s.warnings[0].message,
            "1 CFE received have amounts this summary does not read by rate, such as perceptions: e-Factura A-2");
  EXPECT_EQ(s.warnings[0].notice,
            "Una compra recibida tiene montos que este resumen no separa por tasa, como percepciones o IVA en "
            "suspenso (e-Factura A-2): conviene mirarla en su PDF.");
  EXPECT_EQ(s.warnings[1].kind, "purchases_rejected");
  EXPECT_EQ(s.warnings[1].message, "the emisor rejected 1 CFE received, which are not summed: e-Factura A-3");
  EXPECT_EQ(s.warnings[1].notice, "El emisor rechazó un comprobante recibido (e-Factura A-3), que no está en las compras.");
}

// A is first seen with "BE", so it stays rejected and its later "AE" copy is ignored. The notice
// takes the plural form and lists A-1 before A-2, after the issued side's awaiting warning.
TEST(Purchases, PluralWarningsFollowTheSummarysOwn) {
  Issued waiting = IssuedCFE(cfe::EFactura, "A", 1, "2025-03-10");
  waiting.verdict = "";
  CFEFields a, b;
  b.number = "2";
  for (CFEFields* f : {&a, &b}) f->totals = {{"MntTotal", "10"}};
  Summary s = MustBuild({waiting}, {Purchase(b, "BE"), Purchase(a, "BE"), Purchase(a, "AE")}, true);
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_EQ(s.warnings[0].kind, "awaiting");
  EXPECT_EQ(s.warnings[1].notice,
            "El emisor rechazó 2 comprobantes recibidos (e-Factura A-1, e-Factura A-2), que no están en las compras.");
}

// Only the first bad amount is reported: the error names MntTotal's "12,5" and not MntPagar's "x".
// The CFE number "007" appears in the label as written.
TEST(Purchases, Failures) {
  CFEFields comma;
  comma.totals = {{"MntNetoIVATasaBasica", " 10 "}, {"MntTotal", "12,5"}, {"MntPagar", "x"}};
  EXPECT_EQ(BuildError({}, {Purchase(comma)}),
            "CFE e-Factura A-1 of RUC 219999990016: read MntTotal: invalid decimal: \"12,5\"");
  CFEFields dollars;
  dollars.number = "007";
  dollars.totals = {{"TpoMoneda", "USD"}, {"MntTotal", "10"}};
  // A received CFE in a foreign currency without TpoCambio fails just as an issued one does.
  EXPECT_EQ(BuildError({}, {Purchase(dollars)}), "CFE e-Factura A-007 of RUC 219999990016 is in USD without its exchange rate");
  // When the XML cannot be read there is no label, so the error names "a CFE received".
  EXPECT_THAT(BuildError({}, {{"AE", "not xml"}}), StartsWith("a CFE received: read CFE: "));
  // Without purchases the received list is not read.
  EXPECT_TRUE(Build("2025-03", {}, {{"AE", "not xml"}}, false).has_value());
}

// The rate " 40.000 " is trimmed and shown as 40. Each amount converts on its own: 10.005 × 40 =
// 400.2, 2.2011 × 40 = 88.044 → 88.04, 12.21 × 40 = 488.4. The line is not unread because 10.005 +
// 2.2011 equals MntTotal 12.2061 exactly.
TEST(Purchases, DollarsConvertedWithTheirRate) {
  CFEFields f;
  f.totals = {{"TpoMoneda", "USD"}, {"TpoCambio", " 40.000 "}, {"MntNetoIVATasaBasica", "10.005"},
              {"MntIVATasaBasica", "2.2011"}, {"MntTotal", "12.2061"}, {"MntPagar", "12.21"}};
  Summary s = MustBuild({}, {Purchase(f)}, true);
  const Line& l = s.purchases->counted.at(0);
  EXPECT_EQ(l.exchange_rate.String(), "40");
  EXPECT_EQ(l.pesos.net_basic, D("400.2"));
  EXPECT_EQ(l.pesos.vat_basic, D("88.04"));
  EXPECT_EQ(l.payable_pesos, D("488.4"));
  EXPECT_TRUE(s.purchases->unread.empty());
}

// On 2025-03-01, type 101 comes before 111. Then number 9 comes before 10 because numbers compare
// numerically, and series A before B. Ties break on the counterpart document, and the two
// identical a1 lines keep their input order.
TEST(SortLines, ByDateTypeSeriesNumberThenDocument) {
  auto line = [](const char* date, int type, const char* series, int64_t number, const char* doc) {
    Line l;
    l.issue_date = date;
    l.type = cfe::Type(type);
    l.series = series;
    l.number = number;
    l.counterpart.document = doc;
    l.name = doc;
    return l;
  };
  std::vector<Line> lines = {line("2025-03-02", 101, "A", 1, "x"),  line("2025-03-01", 111, "B", 1, "y"),
                             line("2025-03-01", 111, "A", 10, "z"), line("2025-03-01", 111, "A", 9, "b2"),
                             line("2025-03-01", 111, "A", 9, "a1"), line("2025-03-01", 101, "Z", 99, "w"),
                             line("2025-03-01", 111, "A", 9, "a1")};
  lines.back().name = "second a1";
  sortLines(lines);
  std::vector<std::string> names;
  for (const Line& l : lines) names.push_back(l.name);
  EXPECT_THAT(names, ElementsAre("w", "a1", "second a1", "b2", "z", "y", "x"));
}

// The same CFE from two emisores is counted twice, not merged, ordered by the emisor's RUC.
TEST(Purchases, TwoEmisoresSameCFESortByRUC) {
  CFEFields a, b;
  a.emisor_ruc = "219999990016";
  b.emisor_ruc = "210000000010";
  Summary s = MustBuild({}, {Purchase(a), Purchase(b)}, true);
  ASSERT_EQ(s.purchases->counted.size(), 2u);
  EXPECT_EQ(s.purchases->counted[0].counterpart.document, "210000000010");
  EXPECT_EQ(s.purchases->counted[1].counterpart.document, "219999990016");
}

}  // namespace
}  // namespace tesk::monthly
