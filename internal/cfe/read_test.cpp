/*
 * Tests the CFE readers against hand-built XML and against documents rendered by this system.
 * Parse and ParseTree must give the same record, or the same refusal, for the same bytes.
 * ParseSupported must refuse bodies outside the seven families and unsupported types. The helpers
 * code, meaning and parseInteger are checked on edge inputs. ReadDocument must give back, field
 * for field, a sale that went through withRounding, computeTotals and render. Error messages are
 * compared exactly or by prefix, so rewording an error in the reader breaks these tests.
 */
#include "internal/cfe/read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cfe/json.hpp"
#include "internal/cfe/internal.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cfe/totals.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::cfe {
namespace {

using samples::D;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The XML declaration this builds is exactly 38 characters long. Refusals relies on that count
// when it swaps the declaration with substr(38).
std::string Doc(const std::string& family, const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><CFE xmlns="http://cfe.dgi.gub.uy" version="1.0"><)" + family +
         ">" + inner + "</" + family + "></CFE>";
}

// An Encabezado of type `type` numbered A 1, with extra IdDoc elements, an
// optional Receptor and the Totales' content.
std::string Header(const std::string& type, const std::string& id_extra, const std::string& receptor = "",
                   const std::string& totals = "<TpoMoneda>UYU</TpoMoneda>") {
  // id_extra goes inside IdDoc after FchEmis, which is where FmaPago and other IdDoc fields are
  // injected. The default Totales carries only TpoMoneda UYU, so no exchange rate is read unless a
  // case supplies one.
  return "<Encabezado><IdDoc><TipoCFE>" + type + "</TipoCFE><Serie>A</Serie><Nro>1</Nro><FchEmis>2026-03-01</FchEmis>" +
         id_extra + "</IdDoc>" + receptor + "<Totales>" + totals + "</Totales></Encabezado>";
}

// NroLinDet comes first, and its text is the number the reader quotes in item errors such as "item
// 4 has IndFact 0".
std::string Item(const std::string& line, const std::string& content) {
  return "<Item><NroLinDet>" + line + "</NroLinDet>" + content + "</Item>";
}

std::string Detail(const std::string& items) { return "<Detalle>" + items + "</Detalle>"; }

// IndFact 3 is a value ReadDocument accepts on eTck and eFact bodies. The refusal cases use 0, 4,
// 5 and 99 against it.
const std::string kBasicItem = Item("1", "<IndFact>3</IndFact><NomItem>x</NomItem><Cantidad>1</Cantidad><PrecioUnitario>10</PrecioUnitario>");

// The body uses a prefix, TipoCFE sits in a foreign namespace, an unknown element and a repeated
// Nro appear, Detalle appears twice, and a non-DSig Signature precedes the real one.
TEST(Parse, BodyAndSignatureInAnyNamespace) {
  const std::string xml =
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      R"(<ns0:CFE xmlns:ns0="http://cfe.dgi.gub.uy" xmlns:o="urn:other" version="1.0">)"
      R"(<ns0:eTck><ns0:TmstFirma>2026-03-01T11:05:09-03:00</ns0:TmstFirma>)"
      R"(<ns0:Encabezado><ns0:IdDoc><o:TipoCFE>101</o:TipoCFE><ns0:Nro>1</ns0:Nro><ns0:Nro> 2 </ns0:Nro>)"
      R"(<ns0:Extra>ignored</ns0:Extra></ns0:IdDoc>)"
      R"(<ns0:Receptor><ns0:RznSocRecep>A &amp; B&#xA;</ns0:RznSocRecep></ns0:Receptor></ns0:Encabezado>)"
      R"(<ns0:Detalle><ns0:Item><ns0:NroLinDet>1</ns0:NroLinDet></ns0:Item></ns0:Detalle>)"
      R"(<ns0:Detalle><ns0:Item><ns0:NroLinDet>2</ns0:NroLinDet></ns0:Item></ns0:Detalle>)"
      R"(<ns0:Referencia><ns0:Referencia><ns0:NroLinRef>1</ns0:NroLinRef></ns0:Referencia></ns0:Referencia>)"
      R"(<ns0:CAEData><ns0:CAE_ID>90261234567</ns0:CAE_ID></ns0:CAEData></ns0:eTck>)"
      // A Signature outside XML-DSig's namespace does not count.
      R"(<Signature xmlns="urn:not-dsig"><SignedInfo><Reference><DigestValue>no</DigestValue></Reference></SignedInfo></Signature>)"
      R"(<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo><Reference URI="">)"
      R"(<DigestValue>q1w2e3=</DigestValue></Reference></SignedInfo></Signature></ns0:CFE>)";
  // Parse matches by local name only, so the ns0: and o: prefixes do not stop any field from being
  // read.
  auto p = Parse(xml);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ("eTck", p->family);
  // The urn:not-dsig Signature comes first, yet its "no" is skipped: only the XML-DSig namespace
  // counts.
  EXPECT_EQ("q1w2e3=", p->digest_value);
  EXPECT_EQ("2026-03-01T11:05:09-03:00", p->signed_at);
  EXPECT_EQ("101", p->header.id.type_code);
  EXPECT_EQ(" 2 ", p->header.id.number);  // the last occurrence, untrimmed
  ASSERT_TRUE(p->header.receiver.has_value());
  // The entity and the character reference are decoded, and the trailing newline is kept.
  EXPECT_EQ("A & B\n", p->header.receiver->name);
  // Items accumulate across the two Detalle elements instead of the second replacing the first.
  ASSERT_EQ(2u, p->items.size());
  EXPECT_EQ("2", p->items[1].line);
  ASSERT_EQ(1u, p->references.size());
  EXPECT_EQ("90261234567", p->cae.id);
  // Absent MediosPago and Compl_Fiscal leave these optionals empty rather than holding empty
  // records.
  EXPECT_FALSE(p->payments.has_value());
  EXPECT_TRUE(p->PaymentMethods().empty());
  EXPECT_FALSE(p->complement.has_value());

  // Read from a tree another reader made: the same record.
  auto tree = sys::ParseXML(xml);
  ASSERT_TRUE(tree.has_value());
  // The defaulted operator== on Parsed compares every field, including family and digest_value.
  auto fromTree = ParseTree(tree->get());
  ASSERT_TRUE(fromTree.has_value()) << fromTree.error().message();
  EXPECT_EQ(*p, *fromTree);
}

TEST(Parse, Documents) {
  const struct {
    const char* name;
    std::string xml;
    const char* error_prefix;  // nullptr: no error
  } cases[] = {
      {"empty root", "<CFE/>", nullptr},
      {"no declaration", "<CFE><eTck/></CFE>", nullptr},
      {"declared UTF-8 in capitals", R"(<?xml version="1.0" encoding="UTF-8"?><CFE/>)", nullptr},
      {"not XML", "this is not XML", "read CFE: "},
      {"unclosed", "<CFE><eTck></CFE>", "read CFE: "},
      {"latin-1", R"(<?xml version="1.0" encoding="ISO-8859-1"?><CFE/>)",
       R"(read CFE: encoding "ISO-8859-1" declared)"},
      {"version 1.1", R"(<?xml version="1.1" encoding="UTF-8"?><CFE/>)", R"(read CFE: unsupported version "1.1")"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.xml);
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_THAT(p.error().message(), StartsWith(c.error_prefix)) << c.name;
    }
    // From a tree read without forcing UTF-8 (a latin-1 one converted): the
    // same record or the same refusal.
    if (auto tree = sys::ParseXML(c.xml)) {
      auto fromTree = ParseTree(tree->get());
      ASSERT_EQ(p.has_value(), fromTree.has_value()) << c.name;
      if (p) {
        EXPECT_EQ(*p, *fromTree) << c.name;
      } else {
        EXPECT_EQ(p.error().message(), fromTree.error().message()) << c.name;
      }
    }
  }
  // A root with no child elements yields a record equal to a default-constructed Parsed.
  auto empty = Parse("<CFE/>");
  EXPECT_EQ(Parsed{}, *empty);
}

// The first case is a sobre, whose first child Caratula is taken as the body, so the CFE nested
// deeper is never reached.
TEST(ParseSupported, RefusesOtherDocumentsAndTypes) {
  const struct {
    std::string xml, error;
  } cases[] = {
      {"<EnvioCFE><Caratula/><CFE><eTck/></CFE></EnvioCFE>",
       "not a CFE of the supported types: no eTck, eFact, eFact_Exp, eRem, eRem_Exp, eResg or eBoleta element"},
      {Doc("eTck", Header("105", "")), "CFE type 105 is not supported"},
      {Doc("eTck", "<TmstFirma/>"), "CFE type 0 is not supported"},
      {Doc("eTck", Header("x", "")), "CFE type 0 is not supported"},
  };
  for (const auto& c : cases) {
    auto p = ParseSupported(c.xml);
    ASSERT_FALSE(p.has_value()) << c.xml;
    EXPECT_EQ(c.error, p.error().message());
  }
  // The TipoCFE is read through code, which trims " 111 ", so the spaces do not prevent EFactura.
  auto ok = ParseSupported(Doc("eFact", Header(" 111 ", "")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(EFactura, ok->header.id.Type());
}

TEST(Read, CodesAndMeanings) {
  const struct {
    const char* text;
    int64_t code;
  } codes[] = {{"", 0}, {" 2 ", 2}, {"+02", 2}, {"-3", -3}, {"2.0", 0}, {"abc", 0}, {"99999999999999999999", 0},
               {"9223372036854775807", 9223372036854775807}};
  for (const auto& c : codes) EXPECT_EQ(c.code, code(c.text)) << c.text;

  // Payment goes through code, so " 2 " becomes 2, which maps to "credit". Code 3 has no word and
  // gives "".
  EXPECT_EQ("credit", XMLID{.payment_code = " 2 "}.Payment());
  EXPECT_EQ("", XMLID{.payment_code = "3"}.Payment());
  EXPECT_EQ("export", XMLItem{.indicator_code = "10"}.VAT());
  EXPECT_EQ("", XMLItem{.indicator_code = "4"}.VAT());
  EXPECT_EQ("", XMLItem{}.VAT());
  EXPECT_TRUE(XMLID{.vat_not_up_to_date = "3"}.PrincipalLacksVAT());
  EXPECT_FALSE(XMLID{.vat_not_up_to_date = "1"}.PrincipalLacksVAT());
  // The leading zero is allowed, so "01" reads as 1.
  EXPECT_TRUE(XMLID{.collection = "01"}.IsCollection());
  // 4294967397 is 2^32 + 101. Cutting it to 32 bits would give type 101, but a value beyond range
  // must give Type(0).
  EXPECT_EQ(Type(0), XMLReference{.type_code = "4294967397"}.Type());

  // Whitespace alone trims to empty and gives 0. Failures wrap the cause after "read <name>: ".
  EXPECT_EQ(0, *parseInteger("Nro", "  "));
  EXPECT_EQ(12, *parseInteger("Nro", " 12 "));
  EXPECT_EQ(R"(read Nro: parsing "1x": invalid syntax)", parseInteger("Nro", "1x").error().message());
  EXPECT_EQ(R"(read Nro: parsing "99999999999999999999": value out of range)",
            parseInteger("Nro", "99999999999999999999").error().message());
}

// A sale with prices including VAT whose rounding line Build adds: the CFE
// reads back as the sale, without that line and without what the document
// does not carry.
TEST(ReadDocument, GivesBackTheSale) {
  // Tab and newline characters in text, quantity "1.000", a discount, a global reference, one
  // reference in another currency and two payment methods all must survive the round trip.
  Document sale;
  sale.type = EFactura;
  sale.series = "B";
  sale.number = 77;
  sale.issue_date = "2026-03-01";
  sale.internal_id = "F-77";
  sale.payment = "credit";
  sale.due_date = "2026-04-01";
  sale.prices_include_vat = true;
  sale.currency = "USD";
  sale.exchange_rate = D("40.5");
  sale.receiver = Receiver{.doc_type = "rut", .document = "210000000019", .name = "Compras & Cía",
                           .address = "Calle 1", .city = "Salto", .department = "Salto", .country_name = "Uruguay"};
  sale.items = {samples::Line("Servicio\tA", "1.000", "10.01", "basic"), samples::Line("Libro", "2", "5.5", "minimum")};
  sale.items[0].description = "línea 1\nlínea 2";
  sale.items[0].unit = "h";
  sale.items[1].discount = D("1");
  sale.references = {{.reason = "Ajuste", .global = true},
                     {.type = EFactura, .series = "A", .number = 7, .date = "2026-02-01", .amount = D("3.5")},
                     {.type = EFactura, .series = "A", .number = 8, .date = "2026-02-02", .amount = D("100"),
                      .currency = "UYU"}};
  sale.payment_methods = {{.code = 0, .gloss = "Cheque", .amount = D("5")}, {.code = 2, .gloss = "Tarjeta", .amount = D("8")}};
  sale.adenda = "not carried";
  sale.mail_to = "a@example.com";

  // withRounding must actually add a line here; the ASSERT guards that, or the test would not
  // exercise dropping it.
  Rounded r = withRounding(sale);
  ASSERT_TRUE(r.added);
  std::vector<base::Decimal> amounts;
  // Amounts come from r.document, not sale, so the rendered totals include the rounding line.
  for (const cfe::Item& i : r.document.items) amounts.push_back(lineAmount(i));
  auto xml = render(r.document, samples::Emisor(), samples::CAEFor(EFactura, "B"),
                    computeTotals(r.document, amounts), amounts, samples::SignedAt());
  ASSERT_TRUE(xml.has_value());
  ASSERT_THAT(*xml, HasSubstr("<NomItem>Redondeo</NomItem>"));

  auto got = ReadDocument(*xml);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // want is built from the original sale, not r.document, so the read-back must have dropped the
  // Redondeo line. Only adenda and mail_to, which the XML does not carry, are cleared.
  Document want = sale;
  want.adenda.clear();
  want.mail_to.clear();
  EXPECT_EQ(want, *got) << Marshal(want) << "\n" << Marshal(*got);
  EXPECT_EQ(2u, got->items.size());
}

TEST(ReadDocument, RoundTripsEachShape) {
  // e-Remito with an owner outside Uruguay's documents, export with terms,
  // a sale on behalf of a principal.
  Document remito = samples::Ticket();
  // Payment is cleared because an e-Remito carries no form of payment, and ReadDocument leaves it
  // empty for one.
  remito.type = ERemito;
  remito.payment.clear();
  remito.items = {samples::Line("Cajas", "3", "0", "")};
  // A passport owner keeps its "UY" country through the round trip.
  remito.shipment = Shipment{.kind = "sale", .owner = Owner{.doc_type = "passport", .country = "UY", .document = "P1", .name = "O"}};

  Document exp = samples::Ticket();
  exp.type = EFacturaExport;
  exp.currency = "USD";
  exp.exchange_rate = D("39.125");
  exp.export_terms = ExportTerms{.clause = "FOB", .mode = "goods", .transport = "sea"};
  exp.receiver = Receiver{.doc_type = "other", .country = "AR", .document = "30-1", .name = "Importadora"};
  exp.items = {samples::Line("Lana", "10", "3.25", "export")};
  exp.items[0].ncm = "5101";

  Document behalf = samples::Ticket();
  behalf.type = EFacturaOnBehalf;
  behalf.receiver = Receiver{.doc_type = "rut", .document = "210000000019", .name = "R"};
  behalf.principal = Principal{.doc_type = "ci", .document = "11111111", .name = "M", .no_vat_certificate = true};

  for (const Document& sale : {remito, exp, behalf}) {
    std::vector<base::Decimal> amounts;
    // e-Remito lines get zero amounts; other types get lineAmount.
    for (const cfe::Item& i : sale.items) amounts.push_back(sale.type == ERemito ? base::Decimal() : lineAmount(i));
    auto xml = render(sale, samples::Emisor(), samples::CAEFor(sale.type), computeTotals(sale, amounts), amounts,
                      samples::SignedAt());
    auto got = ReadDocument(*xml);
    ASSERT_TRUE(got.has_value()) << sale.type.String() << ": " << got.error().message();
    Document want = sale;
    // Only unit_price is reset, since the rendered e-Remito has no price to read back.
    if (sale.type == ERemito) want.items[0].unit_price = {};  // an e-Remito carries no prices
    EXPECT_EQ(want, *got) << Marshal(want) << "\n" << Marshal(*got);
  }
}

TEST(ReadDocument, Refusals) {
  const std::string pay = "<FmaPago>1</FmaPago>";
  const struct {
    const char* name;
    std::string xml;
    std::string error;
  } cases[] = {
      {"e-Ticket without FmaPago", Doc("eTck", Header("101", "") + Detail(kBasicItem)),
       "FmaPago 0 is neither cash (1) nor credit (2)"},
      {"FmaPago 3", Doc("eTck", Header("101", "<FmaPago>3</FmaPago>") + Detail(kBasicItem)),
       "FmaPago 3 is neither cash (1) nor credit (2)"},
      {"TipoDocRecep 9 on an e-Factura",
       Doc("eFact", Header("111", pay, "<Receptor><TipoDocRecep>9</TipoDocRecep><DocRecep>1</DocRecep></Receptor>") +
                        Detail(kBasicItem)),
       "TipoDocRecep 9 is not a document type tesk issues to"},
      {"receiver without kind on an e-Factura",
       Doc("eFact", Header("111", pay, "<Receptor><RznSocRecep>R</RznSocRecep></Receptor>") + Detail(kBasicItem)),
       "TipoDocRecep 0 is not a document type tesk issues to"},
      {"unknown principal document",
       Doc("eFact", Header("141", pay) + Detail(kBasicItem) +
                        "<Compl_Fiscal><Compl_Fiscal_Data><TipoDocMdte>9</TipoDocMdte></Compl_Fiscal_Data></Compl_Fiscal>"),
       "TipoDocMdte 9 is not a document type tesk writes"},
      {"e-Ticket item without IndFact", Doc("eTck", Header("101", pay) + Detail(Item("4", "<NomItem>x</NomItem>"))),
       "item 4 has IndFact 0, which tesk does not issue on e-Ticket"},
      {"unknown IndFact", Doc("eTck", Header("101", pay) + Detail(Item("1", "<IndFact>4</IndFact>"))),
       "item 1 has IndFact 4, which tesk does not issue on e-Ticket"},
      {"free indicator on an e-Ticket", Doc("eTck", Header("101", pay) + Detail(Item("1", "<IndFact>5</IndFact>"))),
       "item 1 has IndFact 5, which tesk does not issue on e-Ticket"},
      {"a number that does not read, then another",
       Doc("eTck", Header("101", pay) +
                       Detail(Item("1", "<IndFact>3</IndFact><Cantidad>dos</Cantidad>")) +
                       "<Referencia><Referencia><NroLinRef>1</NroLinRef><TpoDocRef>abc</TpoDocRef></Referencia></Referencia>"),
       R"(read Cantidad: invalid decimal: "dos")"},
      {"a number that does not read, then an unknown indicator",
       Doc("eTck", Header("101", pay) + Detail(Item("1", "<IndFact>3</IndFact><Cantidad>dos</Cantidad>") +
                                                Item("2", "<IndFact>99</IndFact>"))),
       "item 2 has IndFact 99, which tesk does not issue on e-Ticket"},
      {"TpoCambio", Doc("eTck", Header("101", pay, "", "<TpoMoneda>USD</TpoMoneda><TpoCambio>40,5</TpoCambio>") +
                                    Detail(kBasicItem)),
       R"(read TpoCambio: invalid decimal: "40,5")"},
      {"a sobre", "<EnvioCFE><Caratula/></EnvioCFE>",
       "not a CFE of the supported types: no eTck, eFact, eFact_Exp, eRem, eRem_Exp, eResg or eBoleta element"},
  };
  for (const auto& c : cases) {
    auto got = ReadDocument(c.xml);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(c.error, got.error().message()) << c.name;
  }

  std::string bad_number = Doc("eTck", Header("101", pay) + Detail(kBasicItem));
  // 12 is the length of "<Nro>1</Nro>". Its first occurrence is IdDoc's Nro, which becomes "1e3"
  // and fails integer parsing.
  bad_number.replace(bad_number.find("<Nro>1</Nro>"), 12, "<Nro>1e3</Nro>");
  EXPECT_EQ(R"(read Nro: parsing "1e3": invalid syntax)", ReadDocument(bad_number).error().message());

  // substr(38) cuts Doc's UTF-8 declaration so the ISO-8859-1 one stands alone and Parse refuses
  // the document.
  auto latin = ReadDocument(R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" +
                            Doc("eTck", Header("101", pay)).substr(38));
  ASSERT_FALSE(latin.has_value());
  EXPECT_THAT(latin.error().message(), StartsWith("read CFE: "));
}

TEST(ReadDocument, LenientReadings) {
  const std::string pay = "<FmaPago>1</FmaPago>";
  // An e-Remito has neither a form of payment nor indicators.
  auto remito = ReadDocument(Doc("eRem", Header("181", "") + Detail(Item("1", "<NomItem>x</NomItem><UniMed>N/A</UniMed>"))));
  ASSERT_TRUE(remito.has_value()) << remito.error().message();
  EXPECT_EQ("", remito->payment);
  EXPECT_EQ("", remito->items[0].vat);
  EXPECT_EQ("", remito->items[0].unit);

  // Export without TipoDocRecep: the document from DocRecep.
  auto exp = ReadDocument(Doc("eFact_Exp", Header("121", pay, "<Receptor><CodPaisRecep>AR</CodPaisRecep><DocRecep>30-1</DocRecep></Receptor>") +
                                               Detail(Item("1", "<IndFact>10</IndFact>"))));
  ASSERT_TRUE(exp.has_value()) << exp.error().message();
  // Without TipoDocRecep, doc_type stays empty while the country and DocRecep are kept.
  EXPECT_EQ((Receiver{.country = "AR", .document = "30-1"}), exp->receiver);

  const struct {
    std::string receptor;
    Receiver want;
  } receivers[] = {
      {"<TipoDocRecep>2</TipoDocRecep><CodPaisRecep>UY</CodPaisRecep><DocRecep>210000000019</DocRecep>",
       {.doc_type = "rut", .document = "210000000019"}},
      {"<TipoDocRecep>5</TipoDocRecep><CodPaisRecep>UY</CodPaisRecep><DocRecep>x</DocRecep><DocRecepExt>P9</DocRecepExt>",
       {.doc_type = "passport", .country = "UY", .document = "P9"}},
  };
  for (const auto& c : receivers) {
    auto got = ReadDocument(Doc("eFact", Header("111", pay, "<Receptor>" + c.receptor + "</Receptor>") + Detail(kBasicItem)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(c.want, got->receiver);
  }

  // A MedioPago without CodMP; a reference in the CFE's own currency.
  auto doc = ReadDocument(Doc(
      "eTck", Header("102", pay, "", "<TpoMoneda>USD</TpoMoneda><TpoCambio>40</TpoCambio>") + Detail(kBasicItem) +
                  "<MediosPago><MedioPago><NroLinMP>1</NroLinMP><GlosaMP>Efectivo</GlosaMP><ValorPago>3</ValorPago></MedioPago></MediosPago>"
                  "<Referencia><Referencia><NroLinRef>1</NroLinRef><TpoDocRef>101</TpoDocRef><Serie>A</Serie>"
                  "<NroCFERef>5</NroCFERef><MntCFEref>10.00</MntCFEref><TpoMonedaRef>USD</TpoMonedaRef>"
                  "<TpoCambioRef>40.000</TpoCambioRef></Referencia></Referencia>"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ((std::vector<PaymentMethod>{{.code = 0, .gloss = "Efectivo", .amount = D("3")}}), doc->payment_methods);
  ASSERT_EQ(1u, doc->references.size());
  EXPECT_EQ("", doc->references[0].currency);
  EXPECT_EQ(D("40"), doc->references[0].exchange_rate);
  // "10.00" and "40.000" compare equal to D("10") and D("40"), so trailing zeros in the XML do not
  // matter.
  EXPECT_EQ(D("10"), doc->references[0].amount);
  EXPECT_EQ("USD", doc->currency);
  EXPECT_EQ(D("40"), doc->exchange_rate);
}

}  // namespace
}  // namespace tesk::cfe
