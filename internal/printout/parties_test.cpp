// The printed header at DGI's maxima for the parties (names of 150
// characters, addresses of 70): nothing of either party is cut or drawn over
// anything else, as pdftotext reads the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/printout/internal.hpp"
#include "internal/printout/printout.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::printout {
namespace {

using namespace tesk::printout::testing;

// Realistic names and addresses as long as DGI allows.
constexpr std::string_view kIssuerName =
    "Cooperativa Agraria de Productores Lecheros y Hortifrutícolas de los Departamentos de San José, Colonia y "
    "Florida - Sociedad Anónima Cerrada (CUDPABF)";
// The same name in capitals, still 150 runes, so the layout is tested with capital letters as
// well.
constexpr std::string_view kIssuerNameUpper =
    "COOPERATIVA AGRARIA DE PRODUCTORES LECHEROS Y HORTIFRUTICOLAS DE LOS DEPARTAMENTOS DE SAN JOSE, COLONIA Y "
    "FLORIDA - SOCIEDAD ANONIMA CERRADA (CUDPABF)";
constexpr std::string_view kIssuerAddress = "Avenida General José Gervasio Artigas 1234 esq. Bulevar España, Ap. 51";
constexpr std::string_view kIssuerAddressUpper = "AVENIDA GENERAL JOSE GERVASIO ARTIGAS 1234 ESQ. BULEVAR ESPAÑA, AP. 51";
constexpr std::string_view kTradeName = "Lácteos y Granja del Sur Ltda.";
constexpr std::string_view kBuyerName =
    "Compañía Uruguaya de Distribución, Importación y Exportación de Maquinaria Agrícola, Repuestos y Servicios "
    "Técnicos del Litoral Norte Sociedad Anónima";
constexpr std::string_view kBuyerAddress = "Camino Carlos A. López 45678 entre Avenida Millán y Calle J. Larrañaga";

// RuneCount counts code points, so accented letters and Ñ count once although UTF-8 stores them in
// two bytes.
TEST(Parties, FixturesAreAtDGIsMaxima) {
  for (std::string_view name : {kIssuerName, kIssuerNameUpper, kBuyerName}) EXPECT_EQ(base::RuneCount(name), 150u);
  for (std::string_view a : {kIssuerAddress, kIssuerAddressUpper, kBuyerAddress}) EXPECT_EQ(base::RuneCount(a), 70u);
  EXPECT_EQ(base::RuneCount(kTradeName), 30u);
}

// A logo of `width` × `height` pixels; the header scales it into 36 × 30 mm.
std::shared_ptr<const Logo> logoOf(int width, int height) {
  // This uses EXPECT rather than ASSERT because the helper returns a value. A refused logo gives
  // nullptr, so the caller goes on as if there were no logo.
  auto logo = ReadLogo(plainPNG(width, height));
  EXPECT_TRUE(logo.has_value());
  return logo ? std::make_shared<const Logo>(*logo) : nullptr;
}

// Starts from the emisor() fixture and overrides only the fields the header prints, setting each
// to its longest test value.
cfe::Issuer longEmisor(std::string_view name, std::string_view address) {
  cfe::Issuer p = emisor();
  p.name = std::string(name);
  p.trade_name = std::string(kTradeName);
  p.address = std::string(address);
  p.city = "Ciudad de la Costa";
  p.department = "Canelones";
  return p;
}

// A single blank between lines lets a name wrapped at blanks be matched whole as one substring.
std::string joinedText(const std::vector<headerLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  return base::Join(texts, " ");
}

// Without the settings' extra lines, every profile at DGI's maxima fits the
// issuer block whole, at 7 points or more, with or without a logo.
TEST(IssuerBlock, DGIsMaximaFitWholeWithoutExtraLines) {
  // No logo, a square logo and a wide logo each take away a different part of the block's space.
  for (auto logo : {std::shared_ptr<const Logo>(), logoOf(300, 300), logoOf(360, 100)}) {
    for (auto [name, address] : {std::pair{kIssuerName, kIssuerAddress}, {kIssuerNameUpper, kIssuerAddressUpper}}) {
      Settings s = settings();
      s.Logo = logo;
      const cfe::Issuer profile = longEmisor(name, address);
      const issuerLayout b = issuerBlock(profile.name, profile.trade_name, profile.address,
                                         place(profile.city, profile.department), s);
      SCOPED_TRACE(std::string(name.substr(0, 11)) + (logo ? " with a logo" : " without a logo"));
      EXPECT_TRUE(b.leftOut.empty());
      // Every line must fit between the first line's x and 120.
      const double x = b.lines.front().x;
      for (const auto& l : b.lines) {
        EXPECT_GE(l.size, 7);
        EXPECT_LE(l.y, 44);
        EXPECT_LE(textWidth(l.text, l.size, l.bold), 120 - x) << l.text;
      }
      const std::string all = joinedText(b.lines);
      EXPECT_THAT(all, ::testing::HasSubstr(std::string(name)));
      EXPECT_THAT(all, ::testing::HasSubstr(std::string(address)));
      EXPECT_THAT(all, ::testing::HasSubstr("Ciudad de la Costa, Canelones"));
      // The profile alone must pass CheckHeader, since the same layout is rendered in the Render
      // test.
      EXPECT_TRUE(CheckHeader(profile, s).has_value());

      // The extra lines are what gives way.
      s.Address = std::string(kIssuerAddress);
      s.Phone = "2900 0000";
      s.Email = "ventas@lacteosygranjadelsur.com.uy";
      s.Website = "www.lacteosygranjadelsur.com.uy";
      auto full = CheckHeader(profile, s);
      ASSERT_FALSE(full.has_value());
      EXPECT_TRUE(base::Is(full.error(), ErrHeaderFull));
    }
  }
}

TEST(IssuerBlock, ALongNameKeepsItsLastWords) {
  const std::string name = "Compañía Uruguaya de Distribución de Productos Farmacéuticos, Veterinarios y Agrícolas del "
                           "Este Sociedad Anónima Cerrada (CUDPAB)";
  const issuerLayout b = issuerBlock(name, "", "Av. 1", "Montevideo", settings());
  // The whole name comes first and in order, followed at once by the address, so no words are
  // dropped from its end.
  EXPECT_THAT(joinedText(b.lines), ::testing::StartsWith(name + " Av. 1"));
  for (const auto& l : b.lines) EXPECT_LE(textWidth(l.text, l.size, l.bold), 108) << l.text;
  // A word wider than the block is broken inside.
  const std::string word(60, 'W');
  const issuerLayout broken = issuerBlock(word, "", "", "", settings());
  std::string joined;
  for (const auto& l : broken.lines) {
    // Only bold lines are joined, with nothing between them, so the pieces must rebuild the word
    // exactly: no hyphen or blank is added at the breaks.
    if (l.bold) joined += l.text;
    EXPECT_LE(textWidth(l.text, l.size, l.bold), 108);
  }
  EXPECT_EQ(joined, word);
}

// One word of `pdftotext -bbox`, in points from the page's top-left corner.
struct word {
  double xMin, yMin, xMax, yMax;
  std::string text;
};

// Each "<word " tag of page 1 is scanned for its four box values and its text, up to 511 bytes
// before the next "<". A tag that does not yield all five fields is skipped, and only "&amp;" is
// turned back into "&".
std::vector<word> words(const std::string& path) {
  auto r = run("pdftotext -bbox -f 1 -l 1 '" + path + "' -");
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<word> out;
  // Searching again from at + 1 moves past the tag just read.
  for (size_t at = r.output.find("<word "); at != std::string::npos; at = r.output.find("<word ", at + 1)) {
    word w{};
    char text[512] = {};
    if (std::sscanf(r.output.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">%511[^<]",
                    &w.xMin, &w.yMin, &w.xMax, &w.yMax, text) == 5) {
      w.text = base::ReplaceAll(text, "&amp;", "&");
      out.push_back(std::move(w));
    }
  }
  return out;
}

// The page's words in the order they were drawn, joined by single blanks.
std::string rawText(const std::string& path) {
  auto r = run("pdftotext -raw -enc UTF-8 -f 1 -l 1 '" + path + "' -");
  EXPECT_EQ(r.status, 0) << r.output;
  std::string out;
  // Fields splits on any whitespace, so line breaks become single blanks and a wrapped name or
  // address still matches as one substring.
  for (std::string_view w : base::Fields(r.output)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Printed with and without a logo, in Spanish and bilingual, the page holds
// both parties whole, and no word's box overlaps another's or leaves the page.
TEST(Render, BothPartiesAtDGIsMaximaPrintWholeWithoutOverprinting) {
  struct Case {
    std::string name;
    cfe::Type type;
    std::string language;
    std::shared_ptr<const Logo> logo;
    std::string_view issuerName, issuerAddress;
  };
  // The four cases cover both document types, with and without a logo, Spanish and bilingual, and
  // both the accented and capital issuer texts.
  const Case cases[] = {
      {"e-Factura without a logo", cfe::EFactura, "", nullptr, kIssuerName, kIssuerAddress},
      {"bilingual e-Factura in USD with a wide logo", cfe::EFactura, "en", logoOf(360, 100), kIssuerNameUpper,
       kIssuerAddressUpper},
      {"e-Ticket to a C.I. with a square logo", cfe::ETicket, "", logoOf(300, 300), kIssuerName, kIssuerAddress},
      {"bilingual e-Ticket to a C.I.", cfe::ETicket, "en", nullptr, kIssuerNameUpper, kIssuerAddressUpper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cfe::Issuer profile = longEmisor(c.issuerName, c.issuerAddress);
    cfe::Document sale;
    sale.type = c.type;
    sale.series = "A";
    sale.number = 1;
    sale.issue_date = "2025-03-01";
    sale.payment = "credit";
    sale.language = c.language;
    sale.receiver = cfe::Receiver{.doc_type = "rut", .document = "219999990016", .name = std::string(kBuyerName),
                                  .address = std::string(kBuyerAddress), .city = "Ciudad de la Costa",
                                  .department = "Canelones"};
    // An e-Ticket's buyer is named by a C.I. number instead of the RUT set just above.
    if (c.type == cfe::ETicket) {
      sale.receiver->doc_type = "ci";
      sale.receiver->document = "12345672";
    }
    // Bilingual cases also print a due date, USD currency and an exchange rate, which adds more
    // text to the header.
    if (c.language == "en") {
      sale.due_date = "2025-03-31";
      sale.currency = "USD";
      sale.exchange_rate = base::Decimal::MustParse("39.125");
    }
    sale.items = {cfe::Item{.name = "Servicio", .quantity = 1, .unit_price = base::Decimal::MustParse("1000"),
                            .vat = "basic"}};
    // A fixed signing time keeps the output the same from run to run.
    auto r = cfe::Build(sale, profile, cfe::Options{.signed_at = marchFirst()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Settings s = SettingsOf(profile, c.logo);
    // Render is only tested on settings that CheckHeader accepts.
    ASSERT_TRUE(CheckHeader(profile, s).has_value());
    auto printed = Render(signedXML(r->xml), s, "", c.language, "production");
    ASSERT_TRUE(printed.has_value()) << printed.error().message();
    const std::string path = writeTemp("parties.pdf", printed->PDF);

    const std::string text = rawText(path);
    for (std::string_view whole : {c.issuerName, c.issuerAddress, kBuyerName, kBuyerAddress}) {
      EXPECT_THAT(text, ::testing::HasSubstr(std::string(whole)));
    }

    const std::vector<word> all = words(path);
    // A lower bound, so that a failed or empty extraction cannot pass the overlap check with no
    // words to compare.
    ASSERT_GT(all.size(), 50u);
    for (size_t i = 0; i < all.size(); ++i) {
      const word& a = all[i];
      // 595.28 × 841.89 points is an A4 page.
      EXPECT_TRUE(a.xMin >= 0 && a.yMin >= 0 && a.xMax <= 595.28 && a.yMax <= 841.89) << a.text;
      for (size_t j = i + 1; j < all.size(); ++j) {
        const word& b = all[j];
        // Boxes that only touch, or overlap by less than 0.01 point on either axis, are not
        // counted as overlapping.
        const double e = 0.01;
        // Two boxes overlap only when their ranges overlap on both axes; each pair of words is
        // checked once.
        const bool overlap =
            a.xMin < b.xMax - e && b.xMin < a.xMax - e && a.yMin < b.yMax - e && b.yMin < a.yMax - e;
        EXPECT_FALSE(overlap) << "\"" << a.text << "\" (" << a.xMin << ", " << a.yMin << ", " << a.xMax << ", "
                              << a.yMax << ") overlaps \"" << b.text << "\" (" << b.xMin << ", " << b.yMin << ", "
                              << b.xMax << ", " << b.yMax << ")";
      }
    }
  }
}

}  // namespace
}  // namespace tesk::printout
