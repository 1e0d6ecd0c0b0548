/*
 * Tests the type rules through their public functions. Collect runs any check against a fresh
 * Collector and returns what it filed. TypeFields does this for checkTypeFields, so the export and
 * shipment cases also pass through it. Fields reduces problems to their field names where only
 * which fields fail matters. Most tests are case tables, each built on an empty Document that sets
 * only the fields under test, with the case name streamed into the failure message.
 */
#include "internal/cfe/rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

using Problems = std::vector<Problem>;

// Takes std::function so each test can pass a lambda that captures its own document and arguments.
Problems Collect(const std::function<void(Collector&)>& check) {
  Problems out;
  Collector add(out);
  check(add);
  return out;
}

Problems TypeFields(const Document& doc) {
  return Collect([&](Collector& add) { checkTypeFields(doc, add); });
}

// Used where the messages come from checkIdentity or checkText, so only the field names are
// compared.
std::vector<std::string> Fields(const Problems& list) {
  std::vector<std::string> out;
  for (const Problem& p : list) out.push_back(p.field);
  return out;
}

TEST(CheckTypeFields, RemitoLeavesSaleFieldsEmpty) {
  Document doc;
  doc.type = ERemito;
  // The remito gets a valid shipment so no shipment problem mixes in. The four problems then come
  // out in the order checkTypeFields files them.
  doc.shipment = Shipment{.kind = "sale"};
  doc.payment = "cash";
  doc.due_date = "2026-04-01";
  doc.payment_methods = {PaymentMethod{.code = 1, .amount = D("10")}};
  doc.currency = "USD";
  EXPECT_EQ(
      (Problems{
          {"payment", "e-Remito has no form of payment (FmaPago); leave it empty"},
          {"due_date", "e-Remito has no due date; leave it empty"},
          {"payment_methods", "e-Remito has no payment methods (zona E)"},
          {"currency", "an e-Remito has no amounts, so no currency nor exchange rate; leave them empty"},
      }),
      TypeFields(doc));

  // A rate alone is also refused, under the currency and once.
  Document rate;
  // A rate with no currency, and then with one, both give a single "currency" problem, because the
  // two conditions share one message.
  rate.type = ERemito;
  rate.shipment = Shipment{.kind = "internal"};
  rate.exchange_rate = D("40");
  EXPECT_EQ(std::vector<std::string>{"currency"}, Fields(TypeFields(rate)));
  rate.currency = "USD";
  EXPECT_EQ(std::vector<std::string>{"currency"}, Fields(TypeFields(rate)));

  // An e-Resguardo has no payment either, and no VAT.
  Document resguardo;
  // Needs no shipment, not being a remito, so only the payment and VAT problems appear, in that
  // order.
  resguardo.type = EResguardo;
  resguardo.payment = "credit";
  resguardo.prices_include_vat = true;
  EXPECT_EQ((Problems{{"payment", "e-Resguardo has no form of payment (FmaPago); leave it empty"},
                      {"prices_include_vat", "e-Resguardo carries no VAT: leave it false"}}),
            TypeFields(resguardo));

  Document boleta;
  // Here a boleta is refused only prices_include_vat; its principal and lines are judged by other
  // functions.
  boleta.type = EBoleta;
  boleta.prices_include_vat = true;
  EXPECT_EQ((Problems{{"prices_include_vat", "e-Boleta de entrada carries no VAT: leave it false"}}),
            TypeFields(boleta));

  // Unsupported types are refused elsewhere.
  Document unknown = doc;
  // Type(999) is not Supported, so checkTypeFields returns before any check, even with the
  // remito's filled fields copied from doc.
  unknown.type = Type(999);
  EXPECT_TRUE(TypeFields(unknown).empty());
}

TEST(CheckTypeFields, ExportTerms) {
  // Shared by the cases of 121 that leave the clause empty.
  const std::string clause_required_121 =
      "is required on e-Factura Exportación: the Incoterm, such as FOB or CIF, or N/A";
  // Each case sets only a type and terms. 124 also gets a sale shipment in the loop, so
  // checkShipment adds nothing and only export problems remain.
  const struct {
    const char* name;
    Type type;
    std::optional<ExportTerms> terms;
    Problems want;
  } cases[] = {
      {"121 without clause nor mode",
       EFacturaExport,
       ExportTerms{.transport = "sea"},
       {{"export.clause", clause_required_121},
        {"export.mode",
         "is required on e-Factura Exportación: goods for an export of goods, services for one of "
         "services"}}},
      {"124 needs no clause",
       ERemitoExport,
       ExportTerms{.transport = "sea"},
       {{"export.mode",
         "is required on e-Remito de Exportación: goods for an export of goods, services for one of "
         "services"}}},
      {"a note needs no mode",
       EFacturaExportCreditNote,
       ExportTerms{.transport = "sea"},
       {{"export.clause",
         "is required on Nota de Crédito de e-Factura Exportación: the Incoterm, such as FOB or CIF, or "
         "N/A"}}},
      {"complete", EFacturaExport, ExportTerms{"fob", "goods", "air"}, {}},
      {"N/A", EFacturaExport, ExportTerms{"N/A", "services", "none"}, {}},
      {"n/a",
       EFacturaExport,
       ExportTerms{"n/a", "services", "none"},
       {{"export.clause", R"("n/a" must be an Incoterm of 1 to 3 letters, such as FOB or CIF, or N/A)"}}},
      {"four letters",
       EFacturaExport,
       ExportTerms{"FOBS", "goods", "sea"},
       {{"export.clause", R"("FOBS" must be an Incoterm of 1 to 3 letters, such as FOB or CIF, or N/A)"}}},
      {"a digit",
       EFacturaExport,
       ExportTerms{"F0B", "goods", "sea"},
       {{"export.clause", R"("F0B" must be an Incoterm of 1 to 3 letters, such as FOB or CIF, or N/A)"}}},
      {"unknown mode and transport",
       EFacturaExportDebitNote,
       ExportTerms{"CIF", "Goods", "rail"},
       {{"export.mode",
         R"(must be goods, consignment, revisable_price, exclave, services, principal or other, got "Goods")"},
        {"export.transport", R"(must be sea, air, land, other or none, got "rail")"}}},
      {"empty transport",
       EFacturaExport,
       ExportTerms{"CIF", "goods", ""},
       {{"export.transport", R"(must be sea, air, land, other or none, got "")"}}},
      {"export type without terms",
       EFacturaExport,
       std::nullopt,
       {{"export", "e-Factura Exportación needs the export data: clause, mode and transport"}}},
      {"e-Ticket with terms: one problem",
       ETicket,
       ExportTerms{"FOBS", "x", "y"},
       {{"export",
         "goes only on the export types, 121 to 124; an export of services on an e-Ticket or e-Factura "
         "uses items with vat export"}}},
  };
  // 124 skips the clause but still needs a mode, and the credit note of 121 needs a clause but no
  // mode. "N/A" matches the clause pattern, while "n/a", four letters and a digit do not. Mode is
  // exact, so "Goods" fails. A non-export type with bad terms gets only the single "export"
  // problem.
  for (const auto& c : cases) {
    Document doc;
    doc.type = c.type;
    doc.export_terms = c.terms;
    if (c.type == ERemitoExport) doc.shipment = Shipment{.kind = "sale"};
    EXPECT_EQ(c.want, TypeFields(doc)) << c.name;
  }
}

TEST(CheckTypeFields, Shipment) {
  Document factura;
  factura.type = EFactura;
  factura.shipment = Shipment{.kind = "sale"};
  // A shipment on a non-remito is refused whatever its contents.
  EXPECT_EQ((Problems{{"shipment", "goes only on a remito, 124 or 181"}}), TypeFields(factura));

  Document remito;
  remito.type = ERemito;
  EXPECT_EQ((Problems{{"shipment", "e-Remito needs the shipment: its kind, sale or internal"}}),
            TypeFields(remito));

  // Kinds are matched exactly: "Sale" with a capital is refused.
  remito.shipment = Shipment{.kind = "Sale"};
  EXPECT_EQ((Problems{{"shipment.kind", R"(must be sale or internal, got "Sale")"}}), TypeFields(remito));

  // An owner identified by a NIE gets that one identity problem, and its
  // name is still checked.
  remito.shipment = Shipment{.kind = "internal", .owner = Owner{.doc_type = "nie", .document = "x"}};
  // The NIE owner has no name, so both the doc_type problem and "is required" for the name appear.
  // The NIE document never reaches checkIdentity.
  EXPECT_EQ(
      (Problems{{"shipment.owner.doc_type",
                 "the owner of the goods is identified by rut, ci, other, passport, dni or nife, not a NIE"},
                {"shipment.owner.name", "is required"}}),
      TypeFields(remito));

  // This rut document is refused by checkIdentity, and the name is one character past 150, so both
  // fields fail. The next owner, with another document and a short name, passes.
  remito.shipment->owner =
      Owner{.doc_type = "rut", .document = "210000000018", .name = std::string(151, 'n')};
  EXPECT_EQ((std::vector<std::string>{"shipment.owner.document", "shipment.owner.name"}),
            Fields(TypeFields(remito)));
  remito.shipment->owner = Owner{.doc_type = "rut", .document = "210000000019", .name = "Dueño"};
  EXPECT_TRUE(TypeFields(remito).empty());
}

TEST(CheckPrincipal, ByType) {
  // The issuer's RUC is reused by the "own RUC" case; other is a principal that passes every
  // check.
  Issuer issuer;
  issuer.ruc = "210000000019";
  const Principal other{.doc_type = "rut", .document = "211111110015", .name = "Mandante"};
  // Run straight through checkPrincipal. The on-behalf types require a principal.
  // no_vat_certificate passes on behalf but is refused on a boleta credit note bought on behalf.
  // The ci case gets only the doc_type problem. An empty rut document and a missing name fail in
  // checkIdentity and CheckPartyName.
  const struct {
    const char* name;
    Type type;
    bool resale;
    std::optional<Principal> principal;
    Problems want;
  } cases[] = {
      {"on behalf without principal",
       ETicketOnBehalf,
       false,
       std::nullopt,
       {{"principal",
         "e-Ticket Venta por Cuenta Ajena names the principal on whose behalf it sells (Complemento Fiscal): "
         "doc_type, document and name"}}},
      {"on behalf", EFacturaOnBehalf, false, other, {}},
      {"the emisor's own RUC",
       ETicketOnBehalf,
       false,
       Principal{.doc_type = "rut", .document = "210000000019", .name = "Yo"},
       {{"principal.document", "is the emisor's own RUC: the principal is someone else"}}},
      {"no VAT certificate on behalf",
       ETicketOnBehalf,
       false,
       Principal{.doc_type = "rut", .document = "211111110015", .name = "M", .no_vat_certificate = true},
       {}},
      {"on an e-Factura",
       EFactura,
       false,
       other,
       {{"principal",
         "goes only on the sales on behalf of others, 131 to 143, and on an e-Boleta de entrada of foreign "
         "currency bought on behalf of another"}}},
      {"e-Boleta without resale",
       EBoleta,
       false,
       Principal{.doc_type = "ci", .name = ""},
       {{"principal",
         "an e-Boleta de entrada names a principal only when it buys foreign currency for resale on behalf "
         "of another (foreign_currency_resale)"}}},
      {"e-Boleta bought on behalf, by ci",
       EBoleta,
       true,
       Principal{.doc_type = "ci", .document = "12345672", .name = "Ana"},
       {{"principal.doc_type",
         R"(a principal of a purchase of foreign currency is identified by nie, rut or nife, got "ci")"}}},
      {"e-Boleta bought on behalf without VAT certificate",
       EBoletaCreditNote,
       true,
       Principal{.doc_type = "rut", .document = "211111110015", .name = "M", .no_vat_certificate = true},
       {{"principal.no_vat_certificate", "goes only on the sales on behalf of others, 131 to 143"}}},
      {"identity and name",
       EFacturaOnBehalfDebitNote,
       false,
       Principal{.doc_type = "rut", .document = ""},
       {{"principal.document", "is required"}, {"principal.name", "is required"}}},
      {"unsupported type", Type(999), false, other, {}},
  };
  for (const auto& c : cases) {
    Document doc;
    doc.type = c.type;
    doc.foreign_currency_resale = c.resale;
    doc.principal = c.principal;
    EXPECT_EQ(c.want, Collect([&](Collector& add) { checkPrincipal(doc, issuer, add); })) << c.name;
  }
}

TEST(CheckBoleta, LinesAgainstSeller) {
  // Builds an e-Boleta whose receiver, the seller, has the given doc_type or is absent, with one
  // item per vat.
  auto boleta = [](std::optional<std::string> seller, std::vector<std::string> vats, bool resale = false) {
    Document doc;
    doc.type = EBoleta;
    if (seller) doc.receiver = Receiver{.doc_type = *seller};
    for (auto& v : vats) doc.items.push_back(Item{.vat = v});
    doc.foreign_currency_resale = resale;
    return doc;
  };
  auto check = [](const Document& doc) { return Collect([&](Collector& add) { checkBoleta(doc, add); }); };

  // A ci seller cannot have small_taxpayer lines.
  EXPECT_EQ(
      (Problems{
          {"items[0].vat",
           "small_taxpayer is a line sold by a taxpayer, whom the receiver (the seller) identifies by rut"}}),
      check(boleta("ci", {"small_taxpayer"})));
  // With no receiver, none of the seller rules apply.
  EXPECT_TRUE(check(boleta(std::nullopt, {"small_taxpayer", "imeba", "non_taxpayer"})).empty());
  // The imeba line passes with a rut seller; only non_taxpayer is refused, at index 1.
  EXPECT_EQ(
      (Problems{{"items[1].vat",
                 "non_taxpayer is a line sold by someone without a RUC, and the receiver (the seller) has "
                 "one: use small_taxpayer or imeba"}}),
      check(boleta("rut", {"imeba", "non_taxpayer"})));
  // foreign_currency without the resale flag is refused even with a rut seller.
  EXPECT_EQ((Problems{{"items[0].vat",
                       "foreign_currency goes with foreign_currency_resale: the purchase of foreign currency "
                       "for resale against pesos"}}),
            check(boleta("rut", {"foreign_currency"})));

  // A purchase of foreign currency: only such lines, paid in pesos. A line
  // already refused for its seller is not judged again.
  Document resale = boleta("ci", {"foreign_currency", "free", "imeba"}, true);
  resale.currency = "USD";
  EXPECT_EQ(
      (Problems{
          {"items[1].vat",
           R"(a purchase of foreign currency for resale has only foreign_currency lines, got "free")"},
          {"items[2].vat",
           "imeba is a line sold by a taxpayer, whom the receiver (the seller) identifies by rut"},
          {"currency", "a purchase of foreign currency for resale is paid in pesos: the boleta is in UYU"}}),
      check(resale));
  resale.currency = "UYU";
  // Keeps only the foreign_currency line; with UYU, nothing is left to refuse.
  resale.items.resize(1);
  EXPECT_TRUE(check(resale).empty());

  // The flag on a supported non-boleta is refused under its own field name.
  Document ticket;
  ticket.type = ETicket;
  ticket.foreign_currency_resale = true;
  EXPECT_EQ((Problems{{"foreign_currency_resale",
                       "goes only on an e-Boleta de entrada and its notes, 151 to 153"}}),
            check(ticket));
}

TEST(CheckLanguage, OnlyKnownCodes) {
  // Empty means Spanish only. Codes are case-sensitive, and Spanish itself ("es") is not a second
  // language.
  for (const char* ok : {"", "en"}) {
    EXPECT_TRUE(Collect([&](Collector& add) { checkLanguage(ok, add); }).empty()) << ok;
  }
  for (const char* bad : {"EN", "es"}) {
    EXPECT_EQ(
        (Problems{{"language", base::Format("%q is not a language the CFE can also be printed in: use en, "
                                            "or leave it out for Spanish only",
                                            bad)}}),
        Collect([&](Collector& add) { checkLanguage(bad, add); }))
        << bad;
  }
}

TEST(KnownCurrency, ExactCodes) {
  // Withdrawn codes such as VEF are included, as are UYI and UYR. "XXX", "AAA" and "ZZZ" are
  // absent, and wrong lengths or lowercase fail.
  for (const char* code : {"USD", "UYU", "UYI", "UYR", "VEF", "AED", "ZWL", "EUR"}) {
    EXPECT_TRUE(KnownCurrency(code)) << code;
  }
  for (const char* code : {"usd", "", "US", "USDX", "XXX", "AAA", "ZZZ"}) {
    EXPECT_FALSE(KnownCurrency(code)) << code;
  }
}

// "40.1230" passes because decimals count by value. "9999.9991" reports the bound, which is
// checked before decimals.
TEST(CheckExchangeRate, Cases) {
  const struct {
    const char *rate, *want;
  } cases[] = {
      {"0.001", ""},
      {"9999.999", ""},
      {"40.1230", ""},  // the fourth decimal is a zero
      {"9999.9991", "must be at most 9999.999"},
      {"10000", "must be at most 9999.999"},
      {"40.1234", "has more than 3 decimals"},
      {"0", "must be more than zero"},
      {"-1", "must be more than zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, checkExchangeRate(D(c.rate))) << c.rate;
}

}  // namespace
}  // namespace tesk::cfe
