/*
 * Checks the exact text of the monthly mail against summaries built for March 2025 by Build. One
 * test compares the whole body of a month with sales, a USD credit note, a rejected CFE, a listed
 * collection and received purchases. Others check the subject variants, an empty preliminary
 * testing month, singular and plural wordings, the optional rate lines, each attachment case and
 * the small helpers. kOpening and kClosing are the fixed first and last paragraphs for kHeading
 * with no portal address.
 */
#include "internal/monthly/letter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/monthly/internal.hpp"
#include "internal/monthly/testing.hpp"

namespace tesk::monthly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Parses a decimal literal for the tests.
base::Decimal D(const char* s) { return base::Decimal::MustParse(s); }

// Emisor name, RUC, and not a testing ledger.
const Heading kHeading{"Emisor S.A.", "219999990016", false};

constexpr const char* kOpening =
    "Hola,\n\nEste es el resumen de los comprobantes que emitió Emisor S.A. (RUC 219999990016) en marzo de 2025, "
    "por fecha de emisión, para la liquidación del IVA.\n\n";
constexpr const char* kClosing =
    "Este correo lo manda el sistema de facturación electrónica de Orvalia una vez por mes, cuando DGI recibe el "
    "reporte diario del último día del mes. A quién le llega y qué lleva lo decide quien administra el emisor, en "
    "el portal de facturación electrónica.\n";

// An error is reported through EXPECT_TRUE with its message, and an empty Summary comes back so
// the test can go on.
Summary MustBuild(const std::vector<Issued>& issued, bool purchases = false,
                  const std::vector<Received>& received = {}) {
  auto s = Build("2025-03", issued, received, purchases);
  EXPECT_TRUE(s) << s.error().message();
  return s.value_or(Summary{});
}

// An e-Ticket marked as a collection with its payable set. Clearing the receptor leaves both name
// and document empty, so the letter names it "consumidor final".
Issued Collection(int64_t number, const char* payable) {
  Issued c = testing::IssuedCFE(cfe::ETicket, "B", number, "2025-03-14", "0");
  c.totals.collection = true;
  c.totals.payable = D(payable);
  c.receptor = {};
  return c;
}

TEST(Letter, Subject) {
  Summary s = MustBuild({});
  Letter l{kHeading};
  EXPECT_EQ(Subject(s, l), "Resumen de marzo de 2025 de Emisor S.A.");
  l.preliminary = true;
  EXPECT_EQ(Subject(s, l), "Resumen preliminar de marzo de 2025 de Emisor S.A.");
  l.heading.testing = true;
  EXPECT_EQ(Subject(s, l), "PRUEBA (Testing): Resumen preliminar de marzo de 2025 de Emisor S.A.");
  l.preliminary = false;
  EXPECT_EQ(Subject(s, l), "PRUEBA (Testing): Resumen de marzo de 2025 de Emisor S.A.");
}

// Worked totals from the expected text: e-Factura A-1 gives net 1000, VAT 220, total 1220. The USD
// note 100 × 40 gives net 4000, VAT 880, total 4880, subtracted. So sales are net −3000, VAT −660
// and total −3660, and the rejected A-3 is left out.
TEST(Letter, WholeTextInItsOrder) {
  Issued credit = testing::IssuedCFE(cfe::EFacturaCreditNote, "A", 2, "2025-03-12", "100");
  credit.totals.currency = "USD";
  credit.totals.exchange_rate = D("40");
  credit.verdict = "";
  Issued rejected = testing::IssuedCFE(cfe::EFactura, "A", 3, "2025-03-13");
  rejected.verdict = "BE";
  // Three received CFE: the first and the perception share the default emisor, and the third has
  // its own RUC, hence "3 comprobantes de 2 proveedores". Purchase totals are net 3000, VAT 660
  // and total 1220 + 1250 + 1220 = 3690, and the perception's MntTotal beyond net and VAT gives
  // the unread warning for A-2.
  testing::CFEFields one, perception, other;
  perception.number = "2";
  perception.totals = {{"MntNetoIVATasaBasica", "1000"}, {"MntIVATasaBasica", "220"}, {"MntTotal", "1250"}};
  other.emisor_ruc = "210000000010";
  Summary s = MustBuild(
      {testing::IssuedCFE(cfe::EFactura, "A", 1, "2025-03-10"), credit, rejected, Collection(1, "500")}, true,
      {{"AE", testing::CFEXML(one)}, {"", testing::CFEXML(perception)}, {"AE", testing::CFEXML(other)}});
  // Collections are listed one by one. Detail is "pdfs", but the PDFs are left out, so the text
  // says that only the spreadsheet goes and adds the size paragraph with the portal named without
  // an address.
  Letter l{kHeading, false, true, "pdfs", true, ""};
  EXPECT_EQ(Text(s, l),
            std::string(kOpening) +
                "Ventas del mes, en pesos. Las notas de crédito restan y las de débito suman.\n\n"
                "Exento o no gravado: $ 0,00\n"
                "Tasa mínima (10%): neto $ 0,00, IVA $ 0,00\n"
                "Tasa básica (22%): neto $ -3.000,00, IVA $ -660,00\n"
                "IVA total: $ -660,00\n"
                "Total: $ -3.660,00\n"
                "\nComprobantes que cuentan:\n"
                "- e-Factura: 1, $ 1.220,00\n"
                "- Nota de Crédito de e-Factura: 1, $ -4.880,00\n"
                "\n"
                "Hay un comprobante en otra moneda: está en pesos con el tipo de cambio de cada uno.\n\n"
                "Atención: Hay un comprobante todavía sin la respuesta de DGI (Nota de Crédito de e-Factura A-2): "
                "cuenta en el resumen, y si DGI lo rechaza, el resumen cambia.\n\n"
                "Atención: DGI rechazó un comprobante del mes (e-Factura A-3): no vale y no está en el resumen.\n\n"
                "Cobranzas del mes, que no llevan IVA y no están sumadas (1):\n"
                "- e-Ticket Cobranza B-1 del 14/03/2025, de consumidor final, $ 500,00\n"
                "\n"
                "Compras recibidas por intercambio, en pesos. Es una ayuda parcial: solo los comprobantes recibidos "
                "por intercambio; no incluye compras en papel ni las anteriores al corte.\n\n"
                "Exento o no gravado: $ 0,00\n"
                "Tasa mínima (10%): neto $ 0,00, IVA $ 0,00\n"
                "Tasa básica (22%): neto $ 3.000,00, IVA $ 660,00\n"
                "IVA total: $ 660,00\n"
                "Total: $ 3.690,00\n"
                "\n3 comprobantes de 2 proveedores.\n\n"
                "Atención: Una compra recibida tiene montos que este resumen no separa por tasa, como percepciones o "
                "IVA en suspenso (e-Factura A-2): conviene mirarla en su PDF.\n\n"
                "Va adjunta la planilla, con una fila por comprobante.\n\n"
                "Los PDF de los comprobantes no van en este correo porque pasan de lo que conviene mandar por mail "
                "(10 MB). Se bajan en un zip del portal de facturación electrónica, en la pantalla del mes, con un "
                "usuario del emisor.\n\n" +
                kClosing);
}

// Empty, preliminary, testing month with detail "summary": nothing is said about attachments, and
// the closing line gives the portal's address in parentheses.
TEST(Letter, EmptyMonthOfATestingLedgerPreliminary) {
  Letter l{{"Emisor S.A.", "219999990016", true}, true, false, "summary", false, "https://portal.example"};
  EXPECT_EQ(Text(MustBuild({}), l),
            "Hola,\n\n"
            "PRUEBA: este resumen es del ambiente de prueba de DGI (Testing). Sus comprobantes no tienen valor "
            "fiscal.\n\n"
            "Este es el resumen de los comprobantes que emitió Emisor S.A. (RUC 219999990016) en marzo de 2025, por "
            "fecha de emisión, para la liquidación del IVA.\n\n"
            "Es preliminar: DGI todavía no recibió el reporte diario del último día del mes, así que puede cambiar. "
            "El definitivo llega solo cuando DGI lo reciba.\n\n"
            "En el mes no hay comprobantes con IVA.\n\n"
            "Este correo lo manda el sistema de facturación electrónica de Orvalia una vez por mes, cuando DGI recibe "
            "el reporte diario del último día del mes. A quién le llega y qué lleva lo decide quien administra el "
            "emisor, en el portal de facturación electrónica (https://portal.example).\n");
}

TEST(Letter, PiecesThatDependOnCounts) {
  // Detail "spreadsheet", with collections not listed and no portal address.
  Letter l{kHeading, false, false, "spreadsheet", false, ""};
  // Collections not listed: singular and plural.
  EXPECT_THAT(Text(MustBuild({Collection(1, "5")}), l),
              HasSubstr("En el mes no hay comprobantes con IVA.\n\n"
                        "Además hubo una cobranza, que no lleva IVA y no está sumada.\n\n"
                        "Va adjunta la planilla"));
  EXPECT_THAT(Text(MustBuild({Collection(1, "5"), Collection(2, "5"), Collection(3, "5")}), l),
              HasSubstr("Además hubo 3 cobranzas, que no llevan IVA y no están sumadas.\n\n"));

  // Two CFE in another currency; exports and another rate only when not zero.
  Issued a = testing::IssuedCFE(cfe::EFactura, "A", 1, "2025-03-10");
  a.totals.currency = "EUR";
  a.totals.exchange_rate = D("45");
  Issued b = a;
  b.number = 2;
  // A non-zero export amount brings in the exports line right after the exempt line; no other-rate
  // amounts, so no other-rate line.
  Issued e = testing::IssuedCFE(cfe::EFacturaExport, "E", 1, "2025-03-10");
  e.totals.export_amount = D("1234.5");
  const std::string two = Text(MustBuild({a, b, e}), l);
  EXPECT_THAT(two, HasSubstr("Hay 2 comprobantes en otra moneda: están en pesos con el tipo de cambio de cada uno.\n\n"));
  EXPECT_THAT(two, HasSubstr("Exento o no gravado: $ 0,00\nExportación de servicios: $ 1.234,50\nTasa mínima"));
  EXPECT_THAT(two, Not(HasSubstr("Otra tasa")));

  // Purchases asked for: none; one of one emisor; another rate.
  EXPECT_THAT(Text(MustBuild({}, true), l),
              HasSubstr("anteriores al corte.\n\nEn el mes no llegó ninguna por intercambio.\n\nVa adjunta"));
  testing::CFEFields other;
  // Other-rate amounts only: the other-rate line appears, and with one CFE from one emisor both
  // counts take the singular.
  other.totals = {{"MntNetoIVAOtra", "100"}, {"MntIVAOtra", "15.5"}, {"MntTotal", "115.5"}};
  const std::string one = Text(MustBuild({}, true, {{"AE", testing::CFEXML(other)}}), l);
  EXPECT_THAT(one, HasSubstr("Otra tasa: neto $ 100,00, IVA $ 15,50\nIVA total: $ 15,50\n"));
  EXPECT_THAT(one, HasSubstr("\nUn comprobante de un proveedor.\n\n"));
}

TEST(Letter, WhatGoesWithTheMail) {
  const Summary s = MustBuild({});
  const std::string one = "Va adjunta la planilla, con una fila por comprobante.\n\n";
  const std::string both =
      "Van adjuntos la planilla, con una fila por comprobante, y los PDF de los comprobantes en un zip.\n\n";
  const std::string left_out = "(10 MB). Se bajan en un zip del portal de facturación electrónica (https://p.uy), en";
  // Each case gives a detail, whether the PDFs were left out, and the attachment sentence expected
  // right after the empty-month line. An empty detail falls to the spreadsheet-only wording.
  struct kase {
    const char* detail;
    bool left;
    std::string attached;
  };
  for (const kase& k : {kase{"summary", false, ""}, kase{"spreadsheet", false, one}, kase{"", false, one},
                        kase{"pdfs", false, both}, kase{"pdfs", true, one}}) {
    const std::string text = Text(s, {kHeading, false, false, k.detail, k.left, "https://p.uy"});
    const std::string after = "En el mes no hay comprobantes con IVA.\n\n" + k.attached;
    // Checks what comes right after the attachment sentence: the size paragraph when the PDFs were
    // left out, else the closing line.
    EXPECT_THAT(text, HasSubstr(after + (k.left ? "Los PDF" : "Este correo"))) << k.detail << k.left;
    // The size paragraph, with the portal address, appears exactly when the PDFs were left out.
    EXPECT_EQ(text.find(left_out) != std::string::npos, k.left) << k.detail;
  }
  // PDFs asked for in a month without any: the workbook goes alone, and
  // the text says why.
  Letter none{kHeading, false, false, "spreadsheet", false, "https://p.uy"};
  // no_pdfs adds its sentence after the attachment sentence and before the closing line.
  none.no_pdfs = true;
  EXPECT_THAT(Text(s, none), HasSubstr("En el mes no hay comprobantes con IVA.\n\n" + one +
                                       "No van PDF: en el mes no hay comprobantes emitidos.\n\nEste correo"));
}

TEST(Letter, SmallHelpers) {
  EXPECT_EQ(pesos(D("-5")), "$ -5,00");
  // Three decimals stay as they are; only fewer than two are padded.
  EXPECT_EQ(pesos(D("1234567.891")), "$ 1.234.567,891");
  EXPECT_EQ(amount("UYU", D("12.5")), "$ 12,50");
  EXPECT_EQ(amount("USD", D("12.5")), "USD 12,50");
  EXPECT_EQ(shortDay("2025-03-14"), "14/03/2025");
  // A date of another length comes back unchanged.
  EXPECT_EQ(shortDay("2025-3-14"), "2025-3-14");
  EXPECT_EQ(portal(""), "portal de facturación electrónica");
  EXPECT_EQ(portal("https://x.uy"), "portal de facturación electrónica (https://x.uy)");
  Line l;
  EXPECT_EQ(counterpart(l), "consumidor final");
  l.counterpart.document = "12345678";
  EXPECT_EQ(counterpart(l), "12345678");
  l.counterpart.name = "Juan";
  EXPECT_EQ(counterpart(l), "Juan");
  EXPECT_EQ(plural(1, "una", "%d varias"), "una");
  // Only exactly 1 takes the singular; 0 uses the plural format.
  EXPECT_EQ(plural(0, "una", "%d varias"), "0 varias");
}

}  // namespace
}  // namespace tesk::monthly
