/*
 * Tests the printout end to end and through the package's internal layout. Helpers build sales,
 * sign them at a fixed time with the testing helpers, and inflate each page's content stream so
 * that drawn operators can be searched. Render tests check the seal, page count, title, watermark
 * and printed text of the written PDF. PageFlow tests call layout on a parsed document to check
 * where rows, rules, the trailer, continuation notes and adenda boxes land. Other tests cover
 * unsigned input, previews, footer checks, QR encoder failure, SettingsOf, and a sample PDF kept
 * in the build directory.
 */
#include "internal/printout/printout.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/printout/internal.hpp"
#include "internal/printout/sample.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::printout {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace tesk::printout::testing;

// One item of quantity 1 at 1000 with basic VAT by default; a sale of one such line has the amount
// 1220.00 that the seal URL is checked against below.
cfe::Item line(std::string name, const char* price = "1000", std::string vat = "basic") {
  return cfe::Item{.name = std::move(name), .quantity = 1, .unit_price = base::Decimal::MustParse(price),
                   .vat = std::move(vat)};
}

// An e-Factura of `items` lines to a buyer with a RUC, issued on the 1st of
// March 2025.
cfe::Document facturaSale(int items) {
  // An e-Factura on credit to a buyer identified by RUC; the items are numbered from 1, so the
  // last row of a sale of n items reads "Artículo n", which the page checks look for.
  cfe::Document d;
  d.type = cfe::EFactura;
  d.issue_date = "2025-03-01";
  d.payment = "credit";
  d.receiver = cfe::Receiver{.doc_type = "rut", .document = "219999990016", .name = "Cliente de Ejemplo S.A.",
                             .address = "Av. Ejemplo 1234", .city = "Montevideo", .department = "Montevideo"};
  for (int i = 1; i <= items; ++i) d.items.push_back(line("Artículo " + std::to_string(i)));
  return d;
}

// Built and signed at marchFirst(), which is where the seal's date 01/03/2025 comes from.
std::string signedFactura(int items) { return signedXML(built(facturaSale(items), marchFirst())); }


// The content stream of every page of a PDF written by writePDF, inflated.
std::vector<std::string> pageContents(const std::string& pdf) {
  // Each match of this exact dictionary opening is taken as one page stream; the decimal length
  // follows the marker, and the data starts 10 bytes after the next ">>\nstream\n", which is
  // exactly that delimiter's length.
  static constexpr std::string_view marker = "<< /Filter /FlateDecode /Length ";
  std::vector<std::string> out;
  // Searching again from at + 1 moves past the current match, so each stream is read once and in
  // file order.
  for (size_t at = pdf.find(marker); at != std::string::npos; at = pdf.find(marker, at + 1)) {
    const size_t length = std::stoul(pdf.substr(at + marker.size()));
    const size_t data = pdf.find(">>\nstream\n", at) + 10;
    // Inflated output is capped at 4 MiB (1 << 22).
    out.push_back(inflate(pdf.substr(data, length), 1 << 22));
  }
  return out;
}

// All pages joined, so that a single HasSubstr covers any page.
std::string contents(const std::string& pdf) {
  std::string out;
  for (const auto& c : pageContents(pdf)) out += c;
  return out;
}

// The seal URL is DGI's consultaQR page followed by the RUC, type code 111, series A, number 1,
// the amount 1220.00, the signing day as dd/mm/yyyy and the escaped digest. The same seal must
// come back from ReadSeal.
TEST(Render, SignedFacturaInTestingCarriesARealSeal) {
  const std::string xml = signedFactura(1);
  auto parsed = cfe::Parse(xml);
  ASSERT_TRUE(parsed.has_value());
  const std::string digest(base::TrimSpace(parsed->digest_value));
  ASSERT_FALSE(digest.empty());

  // Any environment but "production" adds the test watermark.
  auto printed = Render(xml, settings(), "", "es", "testing");
  ASSERT_TRUE(printed.has_value()) << printed.error().message();
  // The digest is base64, so its '+', '/' and '=' reach the URL percent-escaped by queryEscape.
  const std::string url =
      "https://www.efactura.dgi.gub.uy/consultaQR/cfe?219999990016,111,A,1,1220.00,01/03/2025," + queryEscape(digest);
  EXPECT_EQ(printed->Seal.URL, url);
  EXPECT_EQ(printed->Seal.SecurityCode, digest);
  EXPECT_EQ(printed->Pages, 1);
  EXPECT_EQ(PageCount(printed->PDF), 1);
  EXPECT_EQ(printed->Type, cfe::EFactura);
  EXPECT_EQ(printed->Series, "A");
  EXPECT_EQ(printed->Number, 1);
  EXPECT_THAT(printed->PDF, HasSubstr("/Title (e-Factura A-1)"));

  auto again = ReadSeal(xml);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, printed->Seal);

  const std::string path = writeTemp("factura_testing.pdf", printed->PDF);
  expectQpdfAccepts(path);
  EXPECT_EQ(decodeQR(path), url);
  const std::string text = pdfText(path);
  // Only the first 6 characters of the digest are printed (ShortCode).
  EXPECT_THAT(text, HasSubstr("Código de seguridad: " + digest.substr(0, 6)));
  EXPECT_THAT(text, HasSubstr("RUC COMPRADOR"));
  EXPECT_THAT(text, HasSubstr("Total UYU"));
  EXPECT_THAT(text, HasSubstr("1.220,00"));
  EXPECT_THAT(text, HasSubstr("CAE Nº 90251234567"));
  EXPECT_THAT(contents(printed->PDF), HasSubstr("(PRUEBA - SIN VALOR FISCAL) Tj"));

  // The environment changes only the watermark; the QR code still holds the same URL.
  auto production = Render(xml, settings(), "", "es", "production");
  ASSERT_TRUE(production.has_value());
  const std::string prodPath = writeTemp("factura_production.pdf", production->PDF);
  EXPECT_THAT(contents(production->PDF), Not(HasSubstr("PRUEBA")));
  EXPECT_EQ(decodeQR(prodPath), url);
}

// A receptor's name typed with combining marks (e and U+0301 for "é")
// prints as the letters it shows on screen; the signed XML keeps it as
// it came.
TEST(Render, ANameTypedWithCombiningMarksPrintsAsTyped) {
  // Decomposed spelling: each accent or tilde is a separate combining code point after its base
  // letter.
  const std::string decomposed = "Jose\u0301 N\u0303u\u0301n\u0303ez S.A.";
  cfe::Document sale = facturaSale(1);
  sale.receiver->name = decomposed;
  const std::string xml = signedXML(built(sale, marchFirst()));
  EXPECT_THAT(xml, HasSubstr(decomposed));
  auto printed = Render(xml, settings(), "", "es", "production");
  ASSERT_TRUE(printed.has_value()) << printed.error().message();
  const std::string text = pdfText(writeTemp("decomposed.pdf", printed->PDF));
  EXPECT_THAT(text, HasSubstr("José Ñúñez S.A."));
  // No character may be replaced by a question mark.
  EXPECT_THAT(text, Not(HasSubstr("?")));
}

// With 32 rows, rows 1 to 31 stay on page 1 and row 32 opens page 2; the CAE data and CAE range
// print only on the last page, while the security code prints on both.
TEST(Render, ThirtyTwoLinesMakeTwoPages) {
  auto printed = Render(signedFactura(32), settings(), "", "", "testing");
  ASSERT_TRUE(printed.has_value()) << printed.error().message();
  EXPECT_EQ(printed->Pages, 2);
  EXPECT_EQ(PageCount(printed->PDF), 2);
  // The watermark is on every page, under everything else.
  const auto pages = pageContents(printed->PDF);
  ASSERT_EQ(pages.size(), 2u);
  // Each content stream must begin with the grey watermark text, so it is drawn first and
  // everything else is painted over it.
  for (const auto& c : pages) EXPECT_TRUE(c.starts_with("q 0.75 g BT /F2 ")) << c.substr(0, 80);
  EXPECT_THAT(pages[1], HasSubstr("(PRUEBA - SIN VALOR FISCAL) Tj"));
  const std::string path = writeTemp("thirty_two.pdf", printed->PDF);
  expectQpdfAccepts(path);
  const std::string first = pdfText(path, 1), second = pdfText(path, 2);
  EXPECT_THAT(first, HasSubstr("Continúa en la página siguiente."));
  EXPECT_THAT(first, HasSubstr("Página 1 de 2"));
  EXPECT_THAT(first, HasSubstr("Artículo 31"));
  EXPECT_THAT(first, Not(HasSubstr("Artículo 32")));
  EXPECT_THAT(first, Not(HasSubstr("CAE Nº")));
  EXPECT_THAT(first, Not(HasSubstr("Serie A, del Nº")));
  EXPECT_THAT(first, HasSubstr("Código de seguridad: "));
  EXPECT_THAT(second, HasSubstr("Página 2 de 2"));
  EXPECT_THAT(second, HasSubstr("Artículo 32"));
  EXPECT_THAT(second, HasSubstr("CAE Nº 90251234567"));
  EXPECT_THAT(second, HasSubstr("Serie A, del Nº 1 al Nº 1000"));
  EXPECT_THAT(second, Not(HasSubstr("Continúa")));
  EXPECT_THAT(second, HasSubstr("Código de seguridad: "));
}

// The fixture e-Factura with `n` one-line items.
document withItems(int n) {
  document doc = factura();
  doc.parsed.items.clear();
  for (int i = 1; i <= n; ++i) {
    doc.parsed.items.push_back({.indicator_code = "3", .name = "Artículo " + std::to_string(i), .quantity = "1",
                                .unit_price = "1000", .amount = "1000.00"});
  }
  return doc;
}

// Rows start at 80 mm and take 5.2 mm each, and the trailer's rule sits 1 mm below the last row.
// With 20 rows it is at 80 + 104 + 1 = 185. With 31 rows the rows reach 241.2 and the trailer
// moves alone to page 2, where its rule is at 81. With 32 rows the single row on page 2 puts it at
// 86.2.
TEST(PageFlow, RowsAndTrailer) {
  const Seal s{.SecurityCode = "ab+/cd==", .URL = "https://example/x"};
  struct Case {
    std::string name;
    int items;
    int pages;
    int lastRowPage;     // page (from 1) of the last item row
    double trailerRule;  // where the trailer's rule is drawn, on the last page
  } cases[] = {
      {"no items", 0, 1, 0, 81},
      {"31 rows fill the page down to 241.2", 31, 2, 1, 81},  // the trailer moves alone
      {"the 32nd row opens a page", 32, 2, 2, 80 + 5.2 + 1},
      {"a trailer that fits", 20, 1, 1, 80 + 20 * 5.2 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    document doc = withItems(c.items);
    // A fixed seal whose short code "ab+/cd" is looked for on every page.
    auto pages = layout(doc, settings(), "", "", &s);
    ASSERT_TRUE(pages.has_value()) << pages.error().message();
    ASSERT_EQ(static_cast<int>(pages->size()), c.pages);
    if (c.items > 0) {
      const std::string last = "Artículo " + std::to_string(c.items);
      auto row = only((*pages)[static_cast<size_t>(c.lastRowPage - 1)], last);
      ASSERT_TRUE(row);
    }
    if (c.items == 31) {
      // The 31st row's text sits 3.2 mm below its row's top, which starts at 80 + 30 × 5.2, giving
      // 239.2.
      EXPECT_NEAR(only(pages->front(), "Artículo 31")->y, 80 + 30 * 5.2 + 3.2, 0.01);
    }
    for (size_t i = 0; i < pages->size(); ++i) {
      const page& p = (*pages)[i];
      const bool lastPage = i + 1 == pages->size();
      // The continuation note appears only on pages other than the last, the CAE data only on the
      // last, and "Página i de 2" only when there are two pages. The RUC, the security code and
      // the QR code appear on every page.
      EXPECT_EQ(textsEqual(p, "Continúa en la página siguiente.").size(), lastPage ? 0u : 1u);
      EXPECT_EQ(anyTextHas(p, "CAE Nº"), lastPage);
      EXPECT_EQ(anyTextHas(p, "Página " + std::to_string(i + 1) + " de 2"), c.pages == 2);
      EXPECT_TRUE(only(p, "RUC 219999990016"));
      EXPECT_TRUE(only(p, "Código de seguridad: ab+/cd"));
      EXPECT_FALSE(boxes(p, true).empty());  // the QR code
    }
    // Rules: 70 and 76 of the header, then the trailer's on the last page.
    auto lastRules = rules(pages->back());
    ASSERT_EQ(lastRules.size(), 3u);
    EXPECT_NEAR(lastRules[2], c.trailerRule, 0.01);
    if (c.pages == 2) {
      EXPECT_EQ(rules(pages->front()).size(), 2u);  // no trailer on page 1
      auto cont = only(pages->front(), "Continúa en la página siguiente.");
      ASSERT_TRUE(cont);
      EXPECT_NEAR(cont->x, 45, 0.01);
      EXPECT_NEAR(cont->y, 254, 0.01);
    }
  }
}

// Forty adenda lines after 26 rows fill one box of 36 lines on page 2 and continue on page 3,
// where the CAE data is printed because that page is last.
TEST(PageFlow, AdendaBoxesAfterALowTrailer) {
  // 26 rows end at 215.2 and the trailer (3 totals, 19 mm) at 234.2: not
  // even one adenda line fits below it.
  document doc = withItems(26);
  // Spanish-only wording, so that the box title is exactly "ADENDA".
  doc.words = wordingOf("");
  std::string adenda;
  for (int i = 1; i <= 40; ++i) adenda += "Línea " + std::to_string(i) + "\r\n";
  const Seal s{.SecurityCode = "ab+/cd==", .URL = "https://example/x"};
  auto pages = layout(doc, settings(), adenda, "", &s);
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_TRUE(textsEqual((*pages)[0], "ADENDA").empty());
  auto first = only((*pages)[1], "ADENDA");
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->y, 86, 0.01);
  ASSERT_EQ(boxes((*pages)[1], false).size(), 3u);  // identification, buyer, adenda
  EXPECT_NEAR(boxes((*pages)[1], false)[2].y, 81, 0.01);
  // The box height is 8 mm plus 4.2 mm per line: 36 × 4.2 + 8 = 159.2, ending at 240.2.
  EXPECT_NEAR(boxes((*pages)[1], false)[2].height, 36 * 4.2 + 8, 0.01);
  EXPECT_TRUE(only((*pages)[1], "Línea 36"));
  EXPECT_TRUE(textsEqual((*pages)[1], "Línea 37").empty());
  auto cont = only((*pages)[2], "ADENDA (continuación)");
  ASSERT_TRUE(cont);
  EXPECT_NEAR(cont->y, 86, 0.01);
  EXPECT_NEAR(only((*pages)[2], "Línea 40")->y, 86 + 4 * 4.2, 0.01);
  EXPECT_TRUE(anyTextHas((*pages)[2], "CAE Nº"));

  // An adenda that fits goes under the trailer on the same page.
  document small = withItems(1);
  auto one = layout(small, settings(), "Pedido 12", "", &s);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  auto box = only(one->front(), "ADENDA");
  ASSERT_TRUE(box);
  // With one row and a 19 mm trailer the title lands at 80 + 5.2 + 19 + 5 + 5 = 114.2.
  EXPECT_NEAR(box->y, 80 + 5.2 + 19 + 5 + 5, 0.01);

  // Three pages are three pages of the file.
  auto printed = Render(signedFactura(26), settings(), adenda, "", "testing");
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->Pages, 3);
  EXPECT_EQ(PageCount(printed->PDF), 3);
}

// A draft without a signature digest fails in both Render and ReadSeal with exactly the sentinel's
// message. Preview of the same draft still works: it has an empty seal and number 0, but keeps the
// series.
TEST(Render, UnsignedAndPreview) {
  const std::string draft = built(facturaSale(1), marchFirst());
  auto r = Render(draft, settings(), "", "", "testing");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNotSigned));
  EXPECT_EQ(r.error().message(), "the CFE is not signed");
  auto rs = ReadSeal(draft);
  ASSERT_FALSE(rs.has_value());
  EXPECT_TRUE(base::Is(rs.error(), ErrNotSigned));

  auto preview = Preview(draft, settings(), "", "");
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  EXPECT_EQ(preview->Seal, Seal{});
  EXPECT_EQ(preview->Number, 0);
  EXPECT_EQ(preview->Series, "A");
  EXPECT_EQ(preview->Type, cfe::EFactura);
  // The parentheses are backslash-escaped because the title is a PDF literal string.
  EXPECT_THAT(preview->PDF, HasSubstr("/Title (e-Factura \\(vista previa\\))"));
  const std::string path = writeTemp("preview.pdf", preview->PDF);
  expectQpdfAccepts(path);
  const std::string text = pdfText(path);
  EXPECT_THAT(text, HasSubstr("Nº (al emitir)"));
  EXPECT_THAT(text, HasSubstr("Código de seguridad: (al emitir)"));
  EXPECT_THAT(text, HasSubstr("CAE Nº (al emitir)"));
  EXPECT_THAT(text, HasSubstr("Serie y rango del CAE: (al emitir)"));
  EXPECT_THAT(contents(preview->PDF), HasSubstr("(VISTA PREVIA - SIN VALOR) Tj"));

  // A signed CFE previews the same way, its signature unread.
  auto signedPreview = Preview(signedFactura(1), settings(), "", "");
  ASSERT_TRUE(signedPreview.has_value());
  EXPECT_EQ(signedPreview->Seal, Seal{});
}

// An e-Ticket needs the verification URL, while an e-Factura prints DGI's site instead. The regime
// entry is required even for a preview. When both fields are missing, one message names them,
// regime entry first. A reader failure is passed through with ParseSupported's message unchanged.
TEST(Render, FooterDataIsChecked) {
  cfe::Document ticket = facturaSale(1);
  ticket.type = cfe::ETicket;
  ticket.payment = "cash";
  // An e-Ticket here has no receiver and is paid in cash.
  ticket.receiver.reset();
  const std::string signedTicket = signedXML(built(ticket, marchFirst()));
  Settings noPage = settings();
  noPage.VerificationURL.clear();
  auto r = Render(signedTicket, noPage, "", "", "testing");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrFooterIncomplete));
  EXPECT_EQ(r.error().message(),
            "the footer data of the printed CFE is incomplete: verification_url, the emisor's page where buyers "
            "verify e-Tickets, is missing");

  // An e-Factura needs no verification page; its footer names DGI's site.
  auto factura = Render(signedFactura(1), noPage, "", "", "testing");
  ASSERT_TRUE(factura.has_value());
  EXPECT_THAT(pdfText(writeTemp("no_page.pdf", factura->PDF)),
              HasSubstr("Puede verificar comprobante en www.efactura.dgi.gub.uy"));

  Settings noEntry = settings();
  noEntry.RegimeEntry.clear();
  auto p = Preview(built(facturaSale(1), marchFirst()), noEntry, "", "");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrFooterIncomplete));
  EXPECT_EQ(p.error().message(),
            "the footer data of the printed CFE is incomplete: regime_entry, the date the emisor entered the "
            "regime or its resolution, is missing");

  // Both missing are named at once, so that one correction mends both.
  noEntry.VerificationURL.clear();
  auto both = Render(signedTicket, noEntry, "", "", "testing");
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(base::Is(both.error(), ErrFooterIncomplete));
  EXPECT_EQ(both.error().message(),
            "the footer data of the printed CFE is incomplete: regime_entry, the date the emisor entered the "
            "regime or its resolution, and verification_url, the emisor's page where buyers verify e-Tickets, are "
            "missing");

  auto broken = Render("<CFE/>", settings(), "", "", "testing");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), cfe::ParseSupported("<CFE/>").error().message());
}

TEST(Render, EncoderFailureIsReported) {
  // Text of 8000 bytes exceeds the largest 8-bit QR symbol at level M, so the encoder returns null
  // and the error carries the "encode the QR code: " prefix.
  auto qr = encodeQR(std::string(8000, 'x'));  // beyond what level M holds
  ASSERT_FALSE(qr.has_value());
  EXPECT_THAT(qr.error().message(), ::testing::StartsWith("encode the QR code: "));
}

TEST(SettingsOf, FromTheProfile) {
  cfe::Issuer profile = emisor();
  profile.appearance = {.address = "Colonia 1", .phone = "2900", .email = "a@b.uy", .website = "b.uy",
                        .vat_up_to_date = true};
  auto logo = std::make_shared<const Logo>();
  Settings s = SettingsOf(profile, logo);
  // Both values come from the emisor() fixture's profile; the four appearance lines and the VAT
  // flag come from profile.appearance.
  EXPECT_EQ(s.RegimeEntry, "2012-06-01");
  EXPECT_EQ(s.VerificationURL, "https://ejemplo.com.uy/verificar");
  EXPECT_TRUE(s.VATUpToDate);
  EXPECT_EQ(s.Address, "Colonia 1");
  EXPECT_EQ(s.Phone, "2900");
  EXPECT_EQ(s.Email, "a@b.uy");
  EXPECT_EQ(s.Website, "b.uy");
  // The logo pointer is shared, not copied, and a null logo stays null.
  EXPECT_EQ(s.Logo, logo);
  EXPECT_EQ(SettingsOf(profile, nullptr).Logo, nullptr);
}

// The sample sale printed as a person would see it: a bilingual e-Factura
// with a logo, kept under the build directory for the demo to render.
TEST(Render, SampleSaleWithLogo) {
  // A 360 × 120 image of 40-pixel squares alternating between two RGB colours, since (x/40 + y/40)
  // is even or odd in a checkerboard.
  const std::string png = makePNG({.width = 360, .height = 120, .samples = [](int x, int y) {
                                     const bool band = (x / 40 + y / 40) % 2 == 0;
                                     return band ? std::vector<unsigned>{20, 70, 160}
                                                 : std::vector<unsigned>{240, 180, 30};
                                   }});
  auto logo = ReadLogo(png);
  ASSERT_TRUE(logo.has_value()) << logo.error().message();
  cfe::Issuer profile = emisor();
  profile.trade_name = "Ejemplo";
  profile.appearance = {.address = "Sucursal Centro, Colonia 999", .phone = "2900 0000",
                        .email = "ventas@ejemplo.com.uy", .website = "www.ejemplo.com.uy", .vat_up_to_date = true};
  const Settings s = SettingsOf(profile, std::make_shared<const Logo>(*logo));
  // The header must fit with a trade name, four appearance lines and the logo.
  ASSERT_TRUE(CheckHeader(profile, s).has_value());

  cfe::Document sale = SampleSale("2025-03-01");
  // SampleSale leaves the series and number unset, so they are supplied here before building.
  sale.series = "A";
  sale.number = 1;
  auto r = cfe::Build(sale, profile, cfe::Options{.signed_at = marchFirst()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // With "en" the page carries the English glosses checked below, such as "Payment: Credit",
  // "Básico / Basic" and "(security code)".
  auto printed = Render(signedXML(r->xml), s, sale.adenda, "en", "testing");
  ASSERT_TRUE(printed.has_value()) << printed.error().message();
  EXPECT_EQ(printed->Pages, 1);

  // The file is written under the build tree, using the TESK_BINARY_DIR macro, so that it stays
  // after the test.
  const std::string dir = std::string(TESK_BINARY_DIR) + "/internal/printout";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/sample_sale.pdf";
  ::tesk::testing::WriteFile(path, printed->PDF);
  expectQpdfAccepts(path);
  EXPECT_EQ(decodeQR(path), printed->Seal.URL);
  const std::string text = pdfText(path);
  EXPECT_THAT(text, HasSubstr("ADENDA / ADDENDUM"));
  EXPECT_THAT(text, HasSubstr("Ejemplo de adenda del comprobante"));
  EXPECT_THAT(text, HasSubstr("Payment: Credit"));
  EXPECT_THAT(text, HasSubstr("Servicio de ejemplo"));
  EXPECT_THAT(text, HasSubstr("Básico / Basic"));
  EXPECT_THAT(text, HasSubstr("(security code)"));
  // The logo is embedded as an image XObject named Logo.
  EXPECT_THAT(printed->PDF, HasSubstr("/XObject << /Logo "));
}

}  // namespace
}  // namespace tesk::printout
