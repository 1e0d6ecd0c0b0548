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

std::shared_ptr<const Logo> squareLogo() {
  auto l = std::make_shared<Logo>();
  l->Width = 300;
  l->Height = 300;
  return l;
}

TEST(IssuerBlock, PlacesNameAndFixedLinesWithoutLogo) {
  auto b = issuerBlock("Ejemplo S.A.", "Ejemplo", "Av. 18 de Julio 1234", "Montevideo", settings());
  ASSERT_EQ(b.lines.size(), 4u);
  EXPECT_EQ(b.lines[0], (headerLine{12, 17, 11, true, "Ejemplo S.A."}));
  EXPECT_EQ(b.lines[1].text, "Ejemplo");
  EXPECT_DOUBLE_EQ(b.lines[1].y, 22);
  EXPECT_NEAR(b.lines[3].y, 30.4, 1e-9);
  EXPECT_EQ(b.lines[3].text, "Montevideo");
  EXPECT_TRUE(b.leftOut.empty());

  // The address and place print even when empty; the trade name does not.
  auto bare = issuerBlock("X", "", "", "", settings());
  ASSERT_EQ(bare.lines.size(), 3u);
  EXPECT_EQ(bare.lines[1].text, "");
}

TEST(IssuerBlock, LogoNarrowsTheBlockAndAllowsThreeNameLines) {
  Settings s = settings();
  s.Logo = squareLogo();  // scale min(36/300, 30/300) = 0.1: 30 mm wide
  const std::string name = "Compañía Uruguaya de Servicios Generales y Representaciones Sociedad Anónima";
  auto b = issuerBlock(name, "", "Dirección", "Montevideo", s);
  EXPECT_DOUBLE_EQ(b.lines[0].x, 46);  // 12 + 30 + 4
  int nameLines = 0;
  for (const auto& l : b.lines) {
    if (l.bold) {
      EXPECT_LE(textWidth(l.text, 11, true), 120 - 46);
      ++nameLines;
    }
  }
  EXPECT_EQ(nameLines, 3);
  EXPECT_EQ(issuerBlock(name, "", "", "", settings()).lines[1].y, 22);  // two name lines without a logo
}

TEST(IssuerBlock, ContactsShareLinesAndLowLinesAreLeftOut) {
  Settings s = settings();
  s.Phone = "2900 0000";
  s.Email = "ventas@ejemplo.com.uy";
  auto joined = issuerBlock("Ejemplo S.A.", "", "Av. 1", "Montevideo", s);
  EXPECT_EQ(joined.lines.back().text, "Tel. 2900 0000  ·  ventas@ejemplo.com.uy");

  // A logo, a name of three lines, a trade name, the address to show, a
  // phone, an e-mail and a web site: the extra lines fall below 44.
  s.Logo = squareLogo();
  s.Address = "Sucursal Centro, Colonia 999";
  s.Website = "https://www.ejemplo-de-empresa-con-nombre-largo.com.uy";
  const std::string name = "Compañía Uruguaya de Servicios Generales y Representaciones Sociedad Anónima";
  auto full = issuerBlock(name, "Ejemplo", "Av. 1", "Montevideo", s);
  EXPECT_FALSE(full.leftOut.empty());
  EXPECT_EQ(full.leftOut.front(), "Sucursal Centro, Colonia 999");
  for (const auto& l : full.lines) EXPECT_LE(l.y, 44);

  cfe::Issuer profile = emisor();
  profile.name = name;
  profile.trade_name = "Ejemplo";
  auto err = CheckHeader(profile, s);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), ErrHeaderFull));
  EXPECT_THAT(err.error().message(),
              ::testing::StartsWith("the emisor's identification does not fit the top of the printed CFE: "
                                    "\"Sucursal Centro, Colonia 999 / "));
  EXPECT_THAT(err.error().message(), HasSubstr("would be left out; shorten the name, the address to show, the "
                                               "phone, the email or the website, or use a narrower logo"));
  EXPECT_TRUE(CheckHeader(emisor(), settings()).has_value());

  // Render prints the same emisor without those lines.
  document doc = factura();
  doc.parsed.header.issuer.name = name;
  doc.parsed.header.issuer.trade_name = "Ejemplo";
  page p;
  drawHeader(doc, p, s, 1, 1);
  EXPECT_FALSE(anyTextHas(p, "Sucursal Centro"));
  EXPECT_TRUE(anyTextHas(p, "Ejemplo"));
}

TEST(Place, CityAndDepartment) {
  EXPECT_EQ(place("Montevideo", "Montevideo"), "Montevideo");
  EXPECT_EQ(place("Pando", "Canelones"), "Pando, Canelones");
  EXPECT_EQ(place("", "Canelones"), "Canelones");
  EXPECT_EQ(place("Pando", ""), "Pando");
}

TEST(ReceiverDocument, KindCountryAndNumber) {
  const cfe::XMLReceiver rut{.doc_type_code = "2", .country = "UY", .document = "219999990016"};
  EXPECT_EQ(receiverDocument(rut, wordingOf("en")), "RUC (UY): 219999990016");
  const cfe::XMLReceiver ci{.doc_type_code = "3", .country = "UY", .document = "12345672"};
  EXPECT_EQ(receiverDocument(ci, wordingOf("en")), "C.I. / ID card (UY): 12345672");
  EXPECT_EQ(receiverDocument(ci, wordingOf("")), "C.I. (UY): 12345672");
  const cfe::XMLReceiver passport{.doc_type_code = "5", .country = "AR", .document_ext = "AB123"};
  EXPECT_EQ(receiverDocument(passport, wordingOf("")), "Pasaporte (AR): AB123");
}

TEST(Header, IdentificationBox) {
  struct Case {
    int type;
    std::string collection;
    std::string typeLine;
  } cases[] = {
      {111, "", "e-Factura"},
      {111, "1", "e-Factura Cobranza"},
      {112, "", "Nota de Crédito de e-Factura"},
      {122, "", "NC de e-Factura Exportación"},
      {123, "", "ND de e-Factura Exportación"},
  };
  for (const auto& c : cases) {
    document doc = factura();
    doc.cfeType = c.type;
    doc.parsed.header.id.collection = c.collection;
    page p;
    drawHeader(doc, p, settings(), 1, 1);
    auto t = only(p, c.typeLine);
    ASSERT_TRUE(t) << c.typeLine;
    EXPECT_NEAR(t->x, 128, 0.01);
    EXPECT_NEAR(t->y, 25, 0.01);
    EXPECT_FALSE(t->bold);
  }

  document doc = factura();
  page p;
  drawHeader(doc, p, settings(), 1, 1);
  auto ruc = only(p, "RUC 219999990016");
  ASSERT_TRUE(ruc);
  EXPECT_TRUE(ruc->bold);
  EXPECT_NEAR(ruc->y, 18.5, 0.01);
  EXPECT_TRUE(only(p, "Serie A  Nº 1"));
  auto pay = only(p, "Forma de pago: Crédito");
  ASSERT_TRUE(pay);
  EXPECT_NEAR(pay->y, 38, 0.01);
  ASSERT_EQ(boxes(p, false).size(), 2u);  // the identification box and the buyer's
  EXPECT_NEAR(boxes(p, false)[0].height, 31, 0.01);

  doc.preview = true;
  doc.words = wordingOf("en");
  page pv;
  drawHeader(doc, pv, settings(), 1, 1);
  EXPECT_TRUE(only(pv, "Serie A  Nº (al emitir)"));
  auto english = only(pv, "Payment: Credit");
  ASSERT_TRUE(english);
  EXPECT_NEAR(english->y, 42.4, 0.01);
  EXPECT_NEAR(english->size, 9, 0.01);
  EXPECT_NEAR(boxes(pv, false)[0].height, 33, 0.01);
}

TEST(Header, BuyerBoxAndLines) {
  const cfe::XMLReceiver passportAR{.doc_type_code = "5", .country = "AR", .document_ext = "AB123",
                                    .name = "Juan Pérez", .address = "Calle 1"};
  cfe::XMLReceiver passportUY = passportAR;
  passportUY.country = "UY";
  struct Case {
    std::string name;
    int type;
    std::optional<cfe::XMLReceiver> receiver;
    std::string boxText;  // empty: no box
    std::vector<std::string> lines;
  } cases[] = {
      {"ticket abroad", 101, passportAR, "", {"Pasaporte (AR): AB123", "Juan Pérez", "Calle 1"}},
      {"ticket at home", 101, passportUY, "CONSUMO FINAL", {"Pasaporte (UY): AB123", "Juan Pérez", "Calle 1"}},
      {"ticket anonymous", 101, std::nullopt, "CONSUMO FINAL", {}},
      {"factura", 111, factura().parsed.header.receiver, "RUC COMPRADOR", {"Cliente S.A.", "Rambla 1", "Montevideo"}},
      {"boleta", 151, factura().parsed.header.receiver, "RUC VENDEDOR", {"Cliente S.A.", "Rambla 1", "Montevideo"}},
      {"remito to a C.I.",
       181,
       cfe::XMLReceiver{.doc_type_code = "3", .country = "UY", .document = "12345672", .name = "Ana",
                        .address = "Calle 2", .city = "Pando", .department = "Canelones", .country_name = "Uruguay"},
       "",
       {"C.I. (UY): 12345672", "Ana", "Calle 2", "Pando, Canelones, Uruguay"}},
  };
  for (const auto& c : cases) {
    document doc = factura();
    doc.cfeType = c.type;
    doc.parsed.header.receiver = c.receiver;
    page p;
    drawHeader(doc, p, settings(), 1, 1);
    SCOPED_TRACE(c.name);
    if (c.boxText.empty()) {
      EXPECT_FALSE(anyTextHas(p, "CONSUMO FINAL") || anyTextHas(p, "RUC COMPRADOR") || anyTextHas(p, "RUC VENDEDOR"));
      EXPECT_EQ(boxes(p, false).size(), 1u);
    } else {
      auto b = only(p, c.boxText);
      ASSERT_TRUE(b);
      EXPECT_TRUE(b->bold);
      EXPECT_NEAR(b->y, c.boxText == "CONSUMO FINAL" ? 55.5 : 52.5, 0.01);
    }
    std::vector<drawn> buyer;
    for (const auto& d : texts(p)) {
      if (std::abs(d.x - 80) < 0.01) buyer.push_back(d);
    }
    ASSERT_EQ(buyer.size(), c.lines.size());
    const double first = c.lines.size() > 3 ? 49.2 : 51;
    for (size_t i = 0; i < buyer.size(); ++i) {
      EXPECT_EQ(buyer[i].text, c.lines[i]);
      EXPECT_NEAR(buyer[i].y, first + 4.2 * static_cast<double>(i), 0.01);
      EXPECT_EQ(buyer[i].bold, buyer[i].text == c.receiver->name && i == 0) << buyer[i].text;
    }
  }
  // The RUC of an e-Factura's buyer goes in the box.
  page p;
  drawHeader(factura(), p, settings(), 1, 1);
  auto ruc = only(p, "210000000012");
  ASSERT_TRUE(ruc);
  EXPECT_NEAR(ruc->x, 15, 0.01);
  EXPECT_NEAR(ruc->y, 58, 0.01);
}

TEST(Header, FieldsPageLineAndTitles) {
  document doc = factura();
  doc.parsed.header.id.due_date = "2025-03-31";
  doc.parsed.header.totals.currency = "USD";
  doc.parsed.header.totals.exchange_rate = "40.5";

  page one;
  drawHeader(doc, one, settings(), 1, 1);
  auto f = only(one, "Fecha: 01/03/2025      Vencimiento: 31/03/2025      Moneda: USD      Tipo de cambio: 40,500");
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->y, 66, 0.01);
  EXPECT_FALSE(anyTextHas(one, "Página"));
  EXPECT_THAT(rules(one), ElementsAre(::testing::DoubleNear(70, 0.01), ::testing::DoubleNear(76, 0.01)));
  auto qty = only(one, "Cant.");
  ASSERT_TRUE(qty);
  EXPECT_TRUE(qty->bold);
  EXPECT_NEAR(qty->x + textWidth("Cant.", 9, true), 30, 0.01);
  EXPECT_NEAR(only(one, "IVA")->x, 130, 0.01);

  page two;
  drawHeader(doc, two, settings(), 1, 2);
  auto pl = only(two, "Página 1 de 2");
  ASSERT_TRUE(pl);
  EXPECT_NEAR(pl->x + textWidth("Página 1 de 2", 9, false), 198, 0.01);

  doc.words = wordingOf("en");
  page bi;
  drawHeader(doc, bi, settings(), 1, 2);
  const std::string pageLine = "Página 1 de 2 / Page 1 of 2";
  auto bpl = only(bi, pageLine);
  ASSERT_TRUE(bpl);
  // The fields pack into rows ending at 67.4; the page line sits on the first.
  std::vector<drawn> rows;
  for (const auto& d : texts(bi)) {
    if (std::abs(d.x - 12) < 0.01 && d.y > 55 && d.y < 69) rows.push_back(d);
  }
  ASSERT_GE(rows.size(), 2u);
  EXPECT_NEAR(rows.back().y, 67.4, 0.01);
  EXPECT_NEAR(rows.front().y, bpl->y, 0.01);
  EXPECT_THAT(rows.front().text, ::testing::StartsWith("Fecha / Date: 01/03/2025    Vencimiento / Due date"));
  EXPECT_LE(textWidth(rows.front().text, 9, false), 186 - textWidth(pageLine, 9, false) - 4);
  EXPECT_THAT(rules(bi), ElementsAre(::testing::DoubleNear(69.4, 0.01), ::testing::DoubleNear(78, 0.01)));
  auto vat = only(bi, "IVA");
  ASSERT_TRUE(vat);
  EXPECT_NEAR(vat->x, 114, 0.01);
  EXPECT_NEAR(vat->y, 72.9, 0.01);
  auto vatEnglish = only(bi, "VAT");
  ASSERT_TRUE(vatEnglish);
  EXPECT_FALSE(vatEnglish->bold);
  EXPECT_NEAR(vatEnglish->y, 76.7, 0.01);
}

}  // namespace
}  // namespace tesk::printout
