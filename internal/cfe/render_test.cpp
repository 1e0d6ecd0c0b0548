/*
 * Tests the two rendering stages. One case compares the full output of render with a stored file;
 * the rest inspect the intermediate XMLBody or fragments of encodeCFE's text. Body fills missing
 * line amounts with 100.00 each and uses the sample issuer, the CAE for the document's type and a
 * fixed signing time, so cases vary only the document and totals. Encoded runs both stages the
 * same way. Indentation in the substring checks follows nesting: body children at four spaces,
 * header sections at six, their fields at eight.
 */
#include "internal/cfe/internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

using samples::D;
using ::testing::HasSubstr;
using ::testing::Not;

// A one-line peso total: net 201.00 plus VAT 44.22 gives 245.22, which is both the total and the
// payable amount.
Totals PesosBasic() {
  Totals t;
  t.currency = "UYU";
  t.net_basic = D("201.00");
  t.vat_basic = D("44.22");
  t.total = D("245.22");
  t.payable = D("245.22");
  t.lines = 1;
  return t;
}

// Any change to element order, number formatting, indentation or the trailing newline breaks this
// comparison against the stored file.
TEST(Render, OneItemTicketByteForByte) {
  const std::vector<base::Decimal> amounts = {D("201.00")};
  auto xml = render(samples::Ticket(), samples::Emisor(), samples::CAEFor(ETicket), PesosBasic(), amounts,
                    samples::SignedAt());
  ASSERT_TRUE(xml.has_value()) << xml.error().message();
  EXPECT_EQ(samples::ReadFile(TESK_TESTDATA "/eticket_unsigned.xml"), *xml);
}

TEST(Render, NumberForms) {
  const struct {
    const char *in, *money, *rate, *amount;
  } cases[] = {
      {"1234.5", "1234.50", "1234.500", "1234.50"},
      {"0", "0.00", "0.000", ""},
      {"0.000", "0.00", "0.000", ""},
      {"-0.005", "-0.01", "-0.005", "-0.01"},
      {"-0.001", "0.00", "-0.001", "0.00"},  // non-zero, so written, and never "-0.00"
      {"38.5", "38.50", "38.500", "38.50"},
      {"10.0005", "10.00", "10.001", "10.00"},
  };
  // Each row checks the three formatters on one input. For example, "10.0005" rounds to "10.00" as
  // money and "10.001" as a rate.
  for (const auto& c : cases) {
    EXPECT_EQ(c.money, moneyText(D(c.in))) << c.in;
    EXPECT_EQ(c.rate, rateText(D(c.in))) << c.in;
    EXPECT_EQ(c.amount, amount(D(c.in))) << c.in;
  }
}

// An empty vector means "not given", so each item gets 100.00. Tests that care about amounts pass
// their own.
XMLBody Body(const Document& doc, const Totals& totals, std::vector<base::Decimal> amounts = {}) {
  if (amounts.empty()) amounts.assign(doc.items.size(), D("100.00"));
  return renderBody(doc, samples::Emisor(), samples::CAEFor(doc.type), totals, amounts, samples::SignedAt());
}

std::string Encoded(const Document& doc, const Totals& totals) {
  return encodeCFE(doc.type.element(), Body(doc, totals));
}

// Quantity and unit price keep their Decimal text without padding, so "1.000" becomes "1" and
// "100.50" becomes "100.5". Amounts use two decimals, so 0.375 becomes "0.38". The item with an
// empty vat word has no indicator.
TEST(Render, ItemNumbersAndDiscounts) {
  Document doc = samples::Ticket();
  doc.items = {samples::Line("a", "1.000", "100.50", "basic"), samples::Line("b", "0.125", "3", "basic"),
               samples::Line("c", "1", "1", "basic"), samples::Line("d", "1", "2", "")};
  doc.items[0].discount = D("0");
  doc.items[1].discount = D("-1");
  doc.items[2].discount = D("0.5");
  doc.items[2].unit = "kg";
  XMLBody b = Body(doc, PesosBasic(), {D("100.5"), D("0.375"), D("0.5"), D("2")});
  ASSERT_EQ(4u, b.items.size());
  EXPECT_EQ((XMLItem{.line = "1", .indicator_code = "3", .name = "a", .quantity = "1", .unit = "N/A",
                     .unit_price = "100.5", .amount = "100.50"}),
            b.items[0]);
  EXPECT_EQ("0.125", b.items[1].quantity);
  EXPECT_EQ("", b.items[1].discount);  // a negative discount is not written
  EXPECT_EQ("0.38", b.items[1].amount);
  EXPECT_EQ("0.50", b.items[2].discount);
  EXPECT_EQ("kg", b.items[2].unit);
  EXPECT_EQ("", b.items[3].indicator_code);
}

TEST(Render, RemitoCarriesNoPricesNorPayment) {
  Document doc = samples::Ticket();
  doc.type = ERemito;
  doc.payment.clear();
  doc.shipment = Shipment{.kind = "sale"};
  doc.items = {samples::Line("Cajas", "3", "10", "")};
  Totals t = PesosBasic();
  XMLBody b = Body(doc, t);
  EXPECT_EQ("", b.header.id.payment_code);
  // The "sale" kind maps through the shipment table to "1". With no owner, the third-party flag
  // stays empty.
  EXPECT_EQ("1", b.header.id.shipment_code);
  EXPECT_EQ("", b.header.id.third_party_goods);
  EXPECT_EQ((XMLItem{.line = "1", .name = "Cajas", .quantity = "3", .unit = "N/A"}), b.items[0]);
  EXPECT_EQ(XMLTotals{.lines = "1"}, b.header.totals);
  EXPECT_FALSE(b.payments.has_value());
  const std::string xml = Encoded(doc, t);
  EXPECT_THAT(xml, Not(HasSubstr("MediosPago")));
  // Without payments the body goes straight from Detalle to an empty Referencia and then to
  // CAEData.
  EXPECT_THAT(xml, HasSubstr("    </Detalle>\n    <Referencia></Referencia>\n    <CAEData>\n"));
  EXPECT_THAT(xml, HasSubstr("      <Totales>\n        <CantLinDet>1</CantLinDet>\n      </Totales>\n"));
}

// The two 1146 retentions are summed, 15 + 7 = 22. Code 2181234 totals 70 and, being seven runes
// starting with 2181, also brings out the fiscal credit.
TEST(Render, ResguardoItemsAndTotals) {
  Document doc = samples::Ticket();
  doc.type = EResguardo;
  doc.payment.clear();
  Item a;
  a.vat = "basic";  // an indicator, though rarely set on a resguardo line
  a.retentions = {{.code = "2181234", .rate = D("0"), .base_amount = D("1000"), .amount = D("70")},
                  {.code = "1146", .rate = D("7.5"), .base_amount = D("200"), .info = "x", .amount = D("15")}};
  Item b;
  b.retentions = {{.code = "1146", .rate = D("7"), .base_amount = D("100"), .amount = D("7")}};
  doc.items = {a, b};
  Totals t;
  t.currency = "UYU";
  t.retained = D("22");
  t.fiscal_credit = D("70");
  t.lines = 2;
  // The zero line amounts are passed only to fill the slots; resguardo lines never write them.
  XMLBody body = Body(doc, t, {D("0"), D("0")});
  EXPECT_EQ((XMLItem{.line = "1",
                     .indicator_code = "3",
                     .retentions = {{.code = "2181234", .base_amount = "1000.00", .amount = "70.00"},
                                    {.code = "1146", .rate = "7.500", .base_amount = "200.00", .info = "x",
                                     .amount = "15.00"}}}),
            body.items[0]);
  EXPECT_EQ("", body.items[1].indicator_code);
  EXPECT_EQ((XMLTotals{.currency = "UYU",
                       .retained = "22.00",
                       .fiscal_credit = "70.00",
                       .lines = "2",
                       .retentions = {{"2181234", "70.00"}, {"1146", "22.00"}}}),
            body.header.totals);
  EXPECT_THAT(encodeCFE("eResg", body),
              HasSubstr("<Totales>\n        <TpoMoneda>UYU</TpoMoneda>\n        <MntTotRetenido>22.00</MntTotRetenido>\n"
                        "        <MntTotCredFisc>70.00</MntTotCredFisc>\n        <CantLinDet>2</CantLinDet>\n"
                        "        <RetencPercep>\n"));

  // Without a fiscal-credit code there is no MntTotCredFisc.
  doc.items = {b};
  EXPECT_EQ("", Body(doc, t, {D("0")}).header.totals.fiscal_credit);
}

TEST(Render, ExportTermsAndSaleMode) {
  Totals t = PesosBasic();
  t.net_basic = D("0");
  Document exp = samples::Ticket();
  exp.type = EFacturaExport;
  // An empty mode with export terms leaves the sale mode blank, even though the only item is an
  // export line.
  exp.export_terms = ExportTerms{.clause = "FOB", .mode = "", .transport = "sea"};
  exp.items = {samples::Line("x", "1", "1", "export")};
  XMLBody b = Body(exp, t);
  EXPECT_EQ("0.00", b.header.totals.export_amount);  // written even when zero
  EXPECT_EQ("FOB", b.header.id.sale_clause);
  EXPECT_EQ("", b.header.id.sale_mode);
  EXPECT_EQ("1", b.header.id.transport_code);
  exp.export_terms->mode = "services";
  // "services" maps through the sale-mode table to "90".
  EXPECT_EQ("90", Body(exp, t).header.id.sale_mode);

  Document remito = exp;
  remito.type = ERemitoExport;
  remito.shipment = Shipment{.kind = "sale"};
  // A remito for export keeps the total and the export amount, clears payable and has no payment
  // section.
  XMLBody rb = Body(remito, t);
  EXPECT_EQ("0.00", rb.header.totals.export_amount);
  EXPECT_EQ("", rb.header.totals.payable);
  EXPECT_EQ("245.22", rb.header.totals.total);
  EXPECT_FALSE(rb.payments.has_value());

  // A plain invoice with an export item gets the fallback sale mode, but it is not an export type,
  // so its zero export amount stays blank.
  Document fact = samples::Ticket();
  fact.type = EFactura;
  fact.items.push_back(samples::Line("y", "1", "1", "export"));
  EXPECT_EQ("90", Body(fact, t).header.id.sale_mode);
  EXPECT_EQ("", Body(fact, t).header.totals.export_amount);
  fact.items.pop_back();
  EXPECT_EQ("", Body(fact, t).header.id.sale_mode);
}

TEST(Render, CurrencyRatesAndNonBillable) {
  Document doc = samples::Ticket();
  Totals t = PesosBasic();
  t.currency = "USD";
  t.exchange_rate = D("40.1");
  t.net_minimum = D("10");
  t.net_basic = D("-5");
  t.exempt = D("0");
  // The negative basic net is still written, but its rate is not, while the positive minimum net
  // brings the minimum rate. The zero exempt amount is blank. The foreign currency adds the
  // exchange rate "40.100".
  EXPECT_EQ((XMLTotals{.currency = "USD",
                       .exchange_rate = "40.100",
                       .net_minimum = "10.00",
                       .net_basic = "-5.00",
                       .rate_minimum = "10.000",
                       .vat_basic = "44.22",
                       .total = "245.22",
                       .lines = "1",
                       .payable = "245.22"}),
            Body(doc, t).header.totals);

  t = PesosBasic();
  EXPECT_EQ("", Body(doc, t).header.totals.exchange_rate);
  EXPECT_EQ("", Body(doc, t).header.totals.non_billable);
  // A non_billable_negative item is enough to write MontoNF, here as "0.00".
  doc.items.push_back(samples::Line("Seña", "1", "0", "non_billable_negative"));
  EXPECT_EQ("0.00", Body(doc, t).header.totals.non_billable);  // written even when zero
}

TEST(Render, Receivers) {
  const struct {
    Receiver in;
    XMLReceiver want;
  } cases[] = {
      {{.doc_type = "passport", .document = "AB123", .name = "Ann"},
       {.doc_type_code = "5", .country = "UY", .document_ext = "AB123", .name = "Ann"}},
      {{.doc_type = "ci", .country = "UY", .document = "11111111"},
       {.doc_type_code = "3", .country = "UY", .document = "11111111"}},
      {{.doc_type = "dni", .country = "AR", .document = "20111222"},
       {.doc_type_code = "6", .country = "AR", .document_ext = "20111222"}},
      {{.document = "ignored", .name = "Solo nombre", .city = "Salto"}, {.name = "Solo nombre", .city = "Salto"}},
  };
  for (const auto& c : cases) {
    Document doc = samples::Ticket();
    doc.receiver = c.in;
    EXPECT_EQ(c.want, Body(doc, PesosBasic()).header.receiver) << c.in.doc_type;
  }
  EXPECT_FALSE(Body(samples::Ticket(), PesosBasic()).header.receiver.has_value());

  Document doc = samples::Ticket();
  // Checks that &, < and > in the name are escaped in the output, and that empty address fields
  // produce no elements.
  doc.receiver = Receiver{.doc_type = "rut", .document = "210000000019", .name = "Compras & Cía <SA>"};
  EXPECT_THAT(Encoded(doc, PesosBasic()),
              HasSubstr("<Receptor>\n        <TipoDocRecep>2</TipoDocRecep>\n        <CodPaisRecep>UY</CodPaisRecep>\n"
                        "        <DocRecep>210000000019</DocRecep>\n"
                        "        <RznSocRecep>Compras &amp; Cía &lt;SA&gt;</RznSocRecep>\n      </Receptor>\n"));
}

// The "other" owner type maps to 4 and goes to DocPropExt, with the country defaulting to "UY". A
// "rut" owner maps into 1 to 3 and uses DocProp instead.
TEST(Render, ShipmentOwner) {
  Document doc = samples::Ticket();
  doc.type = ERemito;
  doc.shipment = Shipment{.kind = "internal",
                          .owner = Owner{.doc_type = "other", .document = "X-1", .name = "Dueño"}};
  XMLID id = Body(doc, PesosBasic()).header.id;
  EXPECT_EQ("2", id.shipment_code);
  EXPECT_EQ("1", id.third_party_goods);
  EXPECT_EQ("4", id.owner_doc_type_code);
  EXPECT_EQ("UY", id.owner_country);
  EXPECT_EQ("", id.owner_document);
  EXPECT_EQ("X-1", id.owner_document_ext);
  EXPECT_EQ("Dueño", id.owner_name);
  doc.shipment->owner = Owner{.doc_type = "rut", .country = "UY", .document = "210000000019", .name = "D"};
  id = Body(doc, PesosBasic()).header.id;
  EXPECT_EQ("210000000019", id.owner_document);
  EXPECT_EQ("", id.owner_document_ext);
}

// The resale flag flips from "1" to "2" once a principal exists. The certificate flag alone
// controls IVAalDia.
TEST(Render, PrincipalAndResale) {
  Document doc = samples::Ticket();
  doc.type = EBoleta;
  doc.foreign_currency_resale = true;
  EXPECT_EQ("1", Body(doc, PesosBasic()).header.id.foreign_currency_resale);
  EXPECT_FALSE(Body(doc, PesosBasic()).complement.has_value());

  doc.principal = Principal{.doc_type = "rut", .document = "211111110015", .name = "Mandante",
                            .no_vat_certificate = true};
  XMLBody b = Body(doc, PesosBasic());
  EXPECT_EQ("2", b.header.id.foreign_currency_resale);
  EXPECT_EQ("2", b.header.id.vat_not_up_to_date);
  EXPECT_EQ((XMLComplement{.issuer_ruc = "219999990016", .doc_type_code = "2", .country = "UY",
                           .document = "211111110015", .name = "Mandante"}),
            b.complement);
  doc.principal->no_vat_certificate = false;
  EXPECT_EQ("", Body(doc, PesosBasic()).header.id.vat_not_up_to_date);
  EXPECT_THAT(Encoded(doc, PesosBasic()),
              HasSubstr("    </CAEData>\n    <Compl_Fiscal>\n      <Compl_Fiscal_Data>\n"
                        "        <RUCEmisor>219999990016</RUCEmisor>\n"));
}

TEST(Render, ReferencesAndPaymentMethods) {
  Document doc = samples::Ticket();
  doc.type = EFacturaCreditNote;
  doc.currency = "USD";
  // This covers a global reference, a zero amount that is still written in the document's USD with
  // an unset rate, an explicit UYU reference without a rate, and a reference with no amount, which
  // gets no currency.
  doc.references = {
      {.reason = "Anulación", .global = true},
      {.type = EFactura, .series = "A", .number = 7, .date = "2026-02-01", .amount = D("0")},
      {.type = EFactura, .series = "B", .number = 8, .date = "2026-02-02", .amount = D("12.5"),
       .currency = "UYU"},
      {.type = EFactura, .series = "C", .number = 9, .date = "2026-02-03", .reason = "x"},
  };
  // Code 0 leaves CodMP blank; the empty gloss still produces an empty GlosaMP element.
  doc.payment_methods = {{.code = 0, .gloss = "", .amount = D("1")}, {.code = 3, .gloss = "Tarjeta", .amount = D("2.5")}};
  XMLBody b = Body(doc, PesosBasic());
  ASSERT_EQ(4u, b.references.size());
  EXPECT_EQ((XMLReference{.line = "1", .global = "1", .reason = "Anulación"}), b.references[0]);
  EXPECT_EQ((XMLReference{.line = "2", .type_code = "111", .series = "A", .number = "7", .date = "2026-02-01",
                          .amount = "0.00", .currency = "USD", .exchange_rate = "0.000"}),
            b.references[1]);
  EXPECT_EQ("UYU", b.references[2].currency);
  EXPECT_EQ("", b.references[2].exchange_rate);
  EXPECT_EQ((XMLReference{.line = "4", .type_code = "111", .series = "C", .number = "9", .reason = "x",
                          .date = "2026-02-03"}),
            b.references[3]);
  ASSERT_TRUE(b.payments.has_value());
  EXPECT_EQ((std::vector<XMLPaymentMethod>{{"1", "", "", "1.00"}, {"2", "3", "Tarjeta", "2.50"}}),
            b.payments->methods);
  const std::string xml = Encoded(doc, PesosBasic());
  EXPECT_THAT(xml, HasSubstr("<MedioPago>\n        <NroLinMP>1</NroLinMP>\n        <GlosaMP></GlosaMP>\n"));
  EXPECT_THAT(xml, HasSubstr("<Referencia>\n        <NroLinRef>1</NroLinRef>\n        <IndGlobal>1</IndGlobal>\n"
                             "        <RazonRef>Anulación</RazonRef>\n      </Referencia>\n"));
}

TEST(Render, EscapesAndInvalidCharacters) {
  Document doc = samples::Ticket();
  // Quotes, tab and carriage return become character references. The control byte and the lone
  // invalid byte each become U+FFFD in the expected output.
  doc.items[0].name = "a\"b'c\td\re\x01" "f\xff";
  const std::string xml = Encoded(doc, PesosBasic());
  EXPECT_THAT(xml, HasSubstr("<NomItem>a&#34;b&#39;c&#x9;d&#xD;e\uFFFDf\uFFFD</NomItem>"));
}

}  // namespace
}  // namespace tesk::cfe
