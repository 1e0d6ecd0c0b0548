/*
 * Tests the printed trailer of a CFE: the digital seal (its verification URL, security code and QR
 * drawing), the adenda, the sections and totals above the footer, and the footer with its CAE box.
 * Most tests start from factura(), change only the fields under test, draw onto a fresh page and
 * read back what was drawn through boxes, texts, rules and only. Positions are checked against
 * fixed coordinates, so moving a layout constant in the drawing code shows up here as a changed x
 * or y.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.hpp"
#include "internal/printout/internal.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::printout {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace tesk::printout::testing;

// The URL carries the security code query-escaped ('+', '/' and '=' become %2B, %2F and %3D).
// ShortCode of "ab+/cd==" is "ab+/cd", and a three-character code comes back whole.
TEST(Seal, FieldsInOrder) {
  auto s = seal(factura());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->URL,
            "https://www.efactura.dgi.gub.uy/consultaQR/cfe?219999990016,111,A,1,1220.00,01/03/2025,ab%2B%2Fcd%3D%3D");
  EXPECT_EQ(s->SecurityCode, "ab+/cd==");
  EXPECT_EQ(s->ShortCode(), "ab+/cd");
  EXPECT_EQ(Seal{.SecurityCode = "abc"}.ShortCode(), "abc");

  struct Case {
    std::string name;
    int type;
    std::string signedAt;
    // The URL fields after the series and number: the amount and then the day as dd/mm/yyyy.
    std::string tail;  // the amount and the day
  } cases[] = {
      {"a day back in Montevideo", 111, "2025-03-01T02:30:00Z", "1220.00,28/02/2025"},
      {"an e-Remito carries 0", 181, "2025-03-01T01:30:00-03:00", "0,01/03/2025"},
      {"an e-Resguardo its retention", 182, "2025-03-01T01:30:00-03:00", "75.01,01/03/2025"},
      {"an export e-Remito its total", 124, "2025-03-01T01:30:00-03:00", "1220.00,01/03/2025"},
  };
  // The first row is signed at 02:30 UTC, which is still 28/02 in Montevideo, three hours behind
  // UTC, so the URL's day comes from local time. The other rows show which amount each type puts
  // in the URL: 0 for 181, the retained total for 182 and the document total for 124.
  for (const auto& c : cases) {
    document doc = factura();
    doc.cfeType = c.type;
    doc.parsed.signed_at = c.signedAt;
    // retained is set in every case, so the 111 and 124 rows also show that their URL ignores it.
    doc.parsed.header.totals.retained = "75.01";
    auto got = seal(doc);
    ASSERT_TRUE(got.has_value()) << c.name;
    // The substring runs from the type to the start of the escaped code, so the series, number,
    // amount and day are all pinned at once.
    EXPECT_THAT(got->URL, HasSubstr("," + std::to_string(c.type) + ",A,1," + c.tail + ",ab%2B")) << c.name;
  }
}

TEST(Seal, Failures) {
  document unsignedDoc = factura();
  // An empty digest is what marks the document as unsigned.
  unsignedDoc.digestValue.clear();
  auto e = seal(unsignedDoc);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(base::Is(e.error(), ErrNotSigned));
  EXPECT_EQ(e.error().message(), "the CFE is not signed");

  document badTime = factura();
  // A space instead of 'T' and no seconds or zone make the signing time unreadable; the error
  // names the XML element it came from.
  badTime.parsed.signed_at = "2025-03-01 01:30";
  auto t = seal(badTime);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), ::testing::StartsWith("read TmstFirma: "));
}

// Unreserved characters stay as they are, a space becomes '+', and every other byte becomes an
// uppercase %XX escape, so the two UTF-8 bytes of 'ñ' give two escapes.
TEST(QueryEscape, LikeAURLQuery) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a b+c/d=\n"), "a+b%2Bc%2Fd%3D%0A");
  EXPECT_EQ(queryEscape("ñ"), "%C3%B1");
}

// The QR sits in a 24-unit square from x 15 to 39 and y 250 to 274, with the security code line
// below it; a preview without QR or seal draws an outlined box holding placeholders.
TEST(DrawSeal, QRRunsAndCodes) {
  auto qr = encodeQR("https://www.efactura.dgi.gub.uy/consultaQR/cfe?219999990016,111,A,1,1220.00,01/03/2025,x");
  ASSERT_TRUE(qr.has_value());
  ASSERT_GE(qr->size, 21);
  const Seal s{.SecurityCode = "ab+/cd==", .URL = "x"};
  page p;
  drawSeal(p, &*qr, &s, wordingOf("en"));
  // One filled rectangle per run of dark modules, all inside the square.
  int runs = 0;
  // A run starts at each dark module whose left neighbour is light or that opens the row; a row
  // dark, dark, light, dark gives two runs.
  for (int r = 0; r < qr->size; ++r) {
    for (int c = 0; c < qr->size; ++c) {
      if (qr->at(r, c) && (c == 0 || !qr->at(r, c - 1))) ++runs;
    }
  }
  const auto fills = boxes(p, true);
  EXPECT_EQ(static_cast<int>(fills.size()), runs);
  // m is one module's side: 24 divided by the module count, about 1.143 for a 21-module QR.
  const double m = 24.0 / qr->size;
  for (const auto& f : fills) {
    EXPECT_GE(f.x, 15 - 0.01);
    EXPECT_LE(f.x + f.width, 39 + 0.01);
    EXPECT_GE(f.y, 250 - 0.01);
    EXPECT_LE(f.y + f.height, 274 + 0.01);
    EXPECT_NEAR(f.height, m, 0.001);
  }
  // The finder pattern's top row: seven dark modules in one run.
  EXPECT_NEAR(fills[0].x, 15, 0.001);
  EXPECT_NEAR(fills[0].width, 7 * m, 0.001);
  // With English wording the code line carries the shortened code and the gloss in parentheses; it
  // starts at x 12, left of the square.
  auto code = only(p, "Código de seguridad: ab+/cd (security code)");
  ASSERT_TRUE(code);
  EXPECT_NEAR(code->x, 12, 0.01);
  EXPECT_NEAR(code->y, 279, 0.01);

  page preview;
  // Preview: no QR and no seal, Spanish wording; nothing is filled and a single outlined box is
  // drawn.
  drawSeal(preview, nullptr, nullptr, wordingOf(""));
  EXPECT_TRUE(boxes(preview, true).empty());
  ASSERT_EQ(boxes(preview, false).size(), 1u);
  auto sd = only(preview, "Sello digital");
  ASSERT_TRUE(sd);
  // "Sello digital" is centred on x 27, the middle of the 15 to 39 square.
  EXPECT_NEAR(sd->x + textWidth("Sello digital", 9, false) / 2, 27, 0.01);
  EXPECT_NEAR(sd->y, 261, 0.01);
  auto later = only(preview, "(al emitir)");
  ASSERT_TRUE(later);
  // The second placeholder sits one 4.2 line below the first.
  EXPECT_NEAR(later->y, 265.2, 0.01);
  EXPECT_TRUE(only(preview, "Código de seguridad: (al emitir)"));
}

// Lines split on CRLF, an inner empty line is kept, the trailing empty one is dropped, whitespace
// alone gives no line, and a long line is wrapped so each piece fits 180 wide at size 9.
TEST(Adenda, Lines) {
  EXPECT_THAT(adendaLines("Pedido 12\r\n\r\nEntregar de mañana\r\n"), ElementsAre("Pedido 12", "", "Entregar de mañana"));
  EXPECT_TRUE(adendaLines(" \r\n \t").empty());
  const std::string longLine(300, 'x');
  auto pieces = adendaLines(longLine);
  ASSERT_GT(pieces.size(), 1u);
  for (const auto& l : pieces) EXPECT_LE(textWidth(l, 9, false), 180);

  adendaPart part{.top = 100, .lines = {"uno", "", "tres"}, .continued = true};
  // Every line counts 4.2, the empty one included, plus 8 for the box: 3 × 4.2 + 8 = 20.6, the box
  // height checked below.
  EXPECT_NEAR(part.height(), 3 * 4.2 + 8, 1e-9);
  page p;
  part.draw(p, wordingOf("en"));
  ASSERT_EQ(boxes(p, false).size(), 1u);
  EXPECT_NEAR(boxes(p, false)[0].height, 20.6, 0.01);
  auto title = only(p, "ADENDA (continuación) / ADDENDUM (continued)");
  ASSERT_TRUE(title);
  EXPECT_TRUE(title->bold);
  // The title sits 5 below the part's top of 100.
  EXPECT_NEAR(title->y, 105, 0.01);
  EXPECT_NEAR(only(p, "uno")->y, 105 + 4.2, 0.01);
  EXPECT_NEAR(only(p, "tres")->y, 105 + 3 * 4.2, 0.01);  // the empty line keeps its place
}

// exportLine trims the clause and joins clause, sale mode and transport with "; "; in a bilingual
// print each label and value gets its " / " English form. Reference dates print as dd/mm/yyyy,
// amounts in printed form, and a global reference as "Global: " and its reason.
TEST(TrailerSections, ExportReferencesPaymentsAndShipment) {
  document exp = factura();
  exp.cfeType = cfe::EFacturaExport;
  exp.parsed.header.id.sale_clause = " FOB ";
  exp.parsed.header.id.sale_mode = "1";
  exp.parsed.header.id.transport_code = "1";
  EXPECT_EQ(exportLine(exp),
            "Cláusula de venta: FOB; Modalidad de venta: Régimen General, exportación de bienes; "
            "Vía de transporte: Marítimo");
  // "N/A" is also dropped: the bilingual line below has no clause.
  exp.parsed.header.id.sale_clause = "N/A";
  exp.parsed.header.id.transport_code = "8";  // "none" prints nothing
  exp.words = wordingOf("en");
  EXPECT_EQ(exportLine(exp),
            "Modalidad de venta / Sale mode: Régimen General, exportación de bienes / General regime, export of goods");

  document note = factura();
  note.parsed.references = {
      {.type_code = "111", .series = "A", .number = "12", .reason = "Devolución", .date = "2025-02-10", .amount = "500.00"},
      {.global = "1", .reason = "Ajuste de precios"},
  };
  note.parsed.payments = cfe::XMLPayments{{{.gloss = "Transferencia", .amount = "1220"}}};
  EXPECT_THAT(referenceLines(note),
              ElementsAre("e-Factura A-12 del 10/02/2025, por 500,00: Devolución", "Global: Ajuste de precios"));
  EXPECT_THAT(paymentLines(note), ElementsAre("Transferencia: 1.220,00"));
  // Shipment code 2 prints as internal transfers and puts the shipment section first.
  note.parsed.header.id.shipment_code = "2";
  auto sections = trailerSections(note);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "Traslado");
  EXPECT_THAT(sections[0].lines, ElementsAre("Tipo de traslado: Traslados internos"));
  EXPECT_EQ(sections[1].title, "Referencias");
  EXPECT_EQ(sections[2].title, "Medios de pago");
  // An export section only on the export types.
  note.parsed.header.id.sale_mode = "1";
  // Still three sections: a factura gets no export section even with a sale mode set.
  EXPECT_EQ(trailerSections(note).size(), 3u);
}

// The complement (the principal) comes before third-party goods; the principal's section is not
// legal and is drawn at size 9, the goods' section is legal and gets a size-12 title and 5.6 rows.
TEST(TrailerSections, PrincipalBeforeGoodsOfThirdParties) {
  document doc = factura();
  doc.parsed.complement = cfe::XMLComplement{.doc_type_code = "5", .country = "AR", .document = "P-77",
                                             .name = "Mandante S.A."};
  doc.parsed.header.id.vat_not_up_to_date = "2";
  doc.parsed.header.id.third_party_goods = "1";
  doc.parsed.header.id.owner_doc_type_code = "2";
  doc.parsed.header.id.owner_country = "UY";
  doc.parsed.header.id.owner_document = "211111110018";
  doc.parsed.header.id.owner_name = "Dueño S.R.L.";
  auto sections = trailerSections(doc);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].title, "Por cuenta de");
  EXPECT_THAT(sections[0].lines, ElementsAre("Mandante S.A.", "Pasaporte (AR): P-77", "No IVA al día mandante"));
  EXPECT_FALSE(sections[0].legal);
  EXPECT_EQ(sections[1].title, "Bienes de Terceros");
  EXPECT_THAT(sections[1].lines, ElementsAre("Dueño S.R.L.", "RUC (UY): 211111110018"));
  EXPECT_TRUE(sections[1].legal);

  const auto totals = totalLines(doc);
  // 4 + 3 totals × 5 + 4.2 × 4 + 3 + 5.6 × 3 + 3
  EXPECT_NEAR(trailerHeight(sections, totals), 4 + 15 + 16.8 + 3 + 16.8 + 3, 1e-9);
  page p;
  drawTrailer(p, 100, sections, totals, doc.words);
  // One rule, 1 below the trailer's top of 100.
  EXPECT_THAT(rules(p), ElementsAre(::testing::DoubleNear(101, 0.01)));
  auto principal = only(p, "Por cuenta de");
  ASSERT_TRUE(principal);
  // The first section title sits 6 below the top.
  EXPECT_NEAR(principal->y, 106, 0.01);
  EXPECT_NEAR(principal->size, 9, 0.01);
  auto goods = only(p, "Bienes de Terceros");
  ASSERT_TRUE(goods);
  // The principal's title and its three lines take four 4.2 rows, then a gap of 3 before the next
  // title.
  EXPECT_NEAR(goods->y, 106 + 4.2 * 3 + 4.2 + 3, 0.01);
  EXPECT_NEAR(goods->size, 12, 0.01);
  auto owner = only(p, "Dueño S.R.L.");
  ASSERT_TRUE(owner);
  // Lines of a legal section are 5.6 apart.
  EXPECT_NEAR(owner->y, goods->y + 5.6, 0.01);
  auto total = only(p, "Total UYU");
  ASSERT_TRUE(total);
  EXPECT_NEAR(total->x, 125, 0.01);
  // Title and two owner lines take three 5.6 rows, then the gap of 3, and "Total UYU" is the third
  // total row, two 5-unit rows below the first.
  EXPECT_NEAR(total->y, goods->y + 5.6 * 2 + 5.6 + 3 + 2 * 5, 0.01);
  auto amount = only(p, "1.220,00");
  ASSERT_TRUE(amount);
  // Amounts are right-aligned at x 198, bold, while labels start at x 125.
  EXPECT_NEAR(amount->x + textWidth("1.220,00", 9, true), 198, 0.01);
}

TEST(DrawTrailer, EmptyRemitoAndBilingualLabels) {
  document remito = factura();
  remito.cfeType = cfe::ERemito;
  // A plain e-Remito prints no sections and no totals.
  EXPECT_TRUE(trailerSections(remito).empty());
  EXPECT_TRUE(totalLines(remito).empty());
  // An empty trailer still takes 4.
  EXPECT_DOUBLE_EQ(trailerHeight({}, {}), 4);

  // Labels wider than 198 − 125 − the amount − 4 move left in a bilingual
  // print; a Spanish print keeps 125 whatever their width.
  const std::vector<totalLine> totals = {
      {"Neto IVA tasa básica 22% / Net at basic rate 22%", "1.000,00", false},
      {"Total UYU", "1.220,00", true},
  };
  const double widestLabel = textWidth(totals[0].label, 9, false);
  const double widestAmount = textWidth("1.220,00", 9, true);
  page bi, es;
  drawTrailer(bi, 80, {}, totals, wordingOf("en"));
  drawTrailer(es, 80, {}, totals, wordingOf(""));
  // All bilingual labels share one x: 198 minus the widest amount, a gap of 4 and the widest
  // label, so "Total UYU" lines up with the long label.
  EXPECT_NEAR(only(bi, totals[0].label)->x, 198 - widestAmount - 4 - widestLabel, 0.01);
  EXPECT_NEAR(only(bi, "Total UYU")->x, 198 - widestAmount - 4 - widestLabel, 0.01);
  EXPECT_NEAR(only(es, totals[0].label)->x, 125, 0.01);
  // The second total row, 11 below the trailer's top of 80.
  EXPECT_NEAR(only(es, "Total UYU")->y, 91, 0.01);
}

// Footer lines start at x 45 from y 253 in 4.2 steps. An "I.V.A. al día" line appears only when
// VATUpToDate is set, a bilingual print glosses each line in parentheses and wraps the long one,
// and a preview prints placeholders for the CAE number, range and expiry.
TEST(Footer, LinesAndCAEBox) {
  struct Case {
    std::string name;
    int type;
    std::string language;
    std::string regime;
    bool vat;
    bool preview;
    std::vector<std::string> want;
  } cases[] = {
      {"factura",
       111,
       "",
       "Res. 1234/2012",
       false,
       false,
       {"Res. 1234/2012", "Puede verificar comprobante en www.efactura.dgi.gub.uy", "CAE Nº 90251234567",
        "Serie A, del Nº 1 al Nº 1000"}},
      {"ticket",
       101,
       "",
       "2012-06-01",
       true,
       false,
       {"Fecha emisor: 01/06/2012", "Puede verificar comprobante en https://ejemplo.com.uy/verificar",
        "I.V.A. al día", "CAE Nº 90251234567", "Serie A, del Nº 1 al Nº 1000"}},
      {"ticket on behalf", 131, "", "2012-06", false, true,
       {"Fecha emisor: 2012-06", "Puede verificar comprobante en www.efactura.dgi.gub.uy", "CAE Nº (al emitir)",
        "Serie y rango del CAE: (al emitir)"}},
      {"bilingual",
       111,
       "en",
       "2012-06-01",
       true,
       false,
       {"Fecha emisor: 01/06/2012 (e-invoicing since)", "Puede verificar comprobante en www.efactura.dgi.gub.uy (you can",
        "verify this document there)", "I.V.A. al día (VAT up to date)", "CAE Nº 90251234567",
        "Serie A, del Nº 1 al Nº 1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    document doc = factura();
    doc.cfeType = c.type;
    doc.words = wordingOf(c.language);
    doc.preview = c.preview;
    Settings s = settings();
    s.RegimeEntry = c.regime;
    s.VATUpToDate = c.vat;
    page p;
    drawFooter(doc, p, s);
    std::vector<drawn> lines;
    for (const auto& d : texts(p)) {
      // Only texts at x 45 belong to the footer's line column; the CAE expiry box is drawn
      // elsewhere.
      if (std::abs(d.x - 45) < 0.01) lines.push_back(d);
    }
    ASSERT_EQ(lines.size(), c.want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.want[i]);
      EXPECT_NEAR(lines[i].y, 253 + 4.2 * static_cast<double>(i), 0.01);
    }
    // The expiry is the CAE's date or, in a preview, the placeholder; both bold at y 271.5.
    auto expiry = only(p, c.preview ? "CAE (al emitir)" : "CAE 31/12/2026");
    ASSERT_TRUE(expiry);
    EXPECT_TRUE(expiry->bold);
    EXPECT_NEAR(expiry->y, 271.5, 0.01);
    EXPECT_TRUE(only(p, "Fecha de vencimiento"));
  }
}

TEST(Footer, LongFooterSpreadsTo274) {
  // A ticket whose verification page breaks into several lines gives more
  // than 6 footer lines, spread evenly from 253 to 274 so that the last one
  // stays above the security code at 279: bilingual, and also in Spanish
  // with a page of 100 characters, the longest a profile may hold.
  struct Case {
    std::string language;
    std::string url;
  } cases[] = {
      {"en", "https://www.ejemplo-de-empresa.com.uy/comprobantes/verificacion"},
      {"", "https://www.ejemplo-de-empresa-uruguaya.com.uy/comprobantes-electronicos/verificacion-de-comprobantes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    document doc = factura();
    doc.cfeType = cfe::ETicket;
    doc.words = wordingOf(c.language);
    Settings s = settings();
    s.VATUpToDate = true;
    s.VerificationURL = c.url;
    page p;
    drawFooter(doc, p, s);
    std::vector<double> ys;
    for (const auto& d : texts(p)) {
      if (std::abs(d.x - 45) < 0.01) ys.push_back(d.y);
    }
    ASSERT_GT(ys.size(), 6u);
    // The lines spread over 21 units: seven lines give a step of 3.5, at 253, 256.5 and so on up
    // to 274.
    const double step = 21.0 / static_cast<double>(ys.size() - 1);
    for (size_t i = 0; i < ys.size(); ++i) EXPECT_NEAR(ys[i], 253 + step * static_cast<double>(i), 0.01);
    EXPECT_NEAR(ys.back(), 274, 0.01);
    if (ys.size() == 7) {
      EXPECT_NEAR(step, 3.5, 1e-9);
    }
  }
}

}  // namespace
}  // namespace tesk::printout
