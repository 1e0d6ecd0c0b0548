#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/printout/internal.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::printout {
namespace {

using ::testing::ElementsAre;
using namespace tesk::printout::testing;

using cells = std::vector<std::vector<std::string>>;

TEST(LayoutItem, CellsOfEachColumnSet) {
  const cfe::XMLItem minimum{.indicator_code = "2", .name = "Producto", .quantity = "2.000", .unit = "N/A",
                             .unit_price = "250", .amount = "500"};
  cfe::XMLItem annul = minimum;
  annul.indicator_code = "9";
  annul.unit = "kg";
  cfe::XMLItem noAmount = minimum;
  noAmount.indicator_code = "8";
  noAmount.amount = "";
  noAmount.discount = "10.5";
  noAmount.quantity = "1.5";

  struct Case {
    std::string name;
    int type;
    std::string language;
    cfe::XMLItem item;
    cells want;
  } cases[] = {
      {"minimum", 111, "", minimum, {{"2"}, {"Producto"}, {"Mínimo"}, {"250,00"}, {""}, {"500,00"}}},
      {"annulment", 111, "", annul, {{"2 kg"}, {"Producto"}, {"Anula"}, {"250,00"}, {""}, {"-500,00"}}},
      {"no amount", 111, "", noAmount, {{"1,5"}, {"Producto"}, {"Rebaja"}, {"250,00"}, {"10,50"}, {""}}},
      {"bilingual", 111, "en", minimum, {{"2"}, {"Producto"}, {"Mínimo / Minimum"}, {"250,00"}, {""}, {"500,00"}}},
      {"remito", 181, "", annul, {{"-2 kg"}, {"Producto"}}},
      {"unknown indicator", 111, "", cfe::XMLItem{.indicator_code = "4", .quantity = "1"},
       {{"1"}, {""}, {""}, {""}, {""}, {""}}},
  };
  for (const auto& c : cases) {
    document doc = factura();
    doc.cfeType = c.type;
    doc.words = wordingOf(c.language);
    itemRow row = layoutItem(doc, c.item);
    EXPECT_EQ(row.cells, c.want) << c.name;
    EXPECT_NEAR(row.height, 5.2, 1e-9) << c.name;
  }
}

TEST(LayoutItem, RowHeightFollowsTheLongestCell) {
  document doc = factura();
  cfe::XMLItem item{.indicator_code = "3", .quantity = "1", .unit_price = "1", .amount = "1"};
  // A name that breaks into 3 lines of 95 mm and a description into 2.
  auto filling = [](size_t lines) {
    std::string s = "Mantenimiento";
    while (wrap(s + " Mantenimiento", 9, 95, false).size() <= lines) s += " Mantenimiento";
    return s;
  };
  item.name = filling(3);
  item.description = filling(2);
  itemRow row = layoutItem(doc, item);
  ASSERT_EQ(row.cells[1].size(), 5u);
  for (const auto& l : row.cells[1]) EXPECT_LE(textWidth(l, 9, false), 95);
  EXPECT_NEAR(row.height, 22, 1e-9);

  page p;
  row.draw(p, 100, columnsOf(doc));
  auto t = texts(p);
  ASSERT_EQ(t.size(), 9u);  // quantity, 5 description lines, VAT word, price, amount
  EXPECT_NEAR(t[0].y, 103.2, 0.01);
  EXPECT_NEAR(t[0].x + textWidth("1", 9, false), 30, 0.01);
  EXPECT_NEAR(t[1].x, 33, 0.01);
  EXPECT_NEAR(t[5].y, 103.2 + 4 * 4.2, 0.01);
  for (size_t i = 6; i < t.size(); ++i) EXPECT_NEAR(t[i].y, 103.2, 0.01) << t[i].text;

  // The bilingual set leaves the description 79 mm.
  doc.words = wordingOf("en");
  const itemRow narrow = layoutItem(doc, item);
  for (const auto& l : narrow.cells[1]) EXPECT_LE(textWidth(l, 9, false), 79);
  EXPECT_DOUBLE_EQ(descriptionWidth(columnsOf(doc)), 79);
  doc.cfeType = cfe::ERemito;
  EXPECT_DOUBLE_EQ(descriptionWidth(columnsOf(doc)), 165);
}

TEST(LayoutItem, ResguardoRetentions) {
  document doc = factura();
  doc.cfeType = cfe::EResguardo;
  const cfe::XMLItem item{.retentions = {{.code = "2183110", .rate = "7.00", .base_amount = "1000", .amount = "70"},
                                         {.code = "1146", .rate = "2.5", .base_amount = "200.5", .amount = "5.01"}}};
  itemRow row = layoutItem(doc, item);
  EXPECT_EQ(row.cells, (cells{{"2183110", "1146"}, {"7%", "2.5%"}, {"1.000,00", "200,50"}, {"70,00", "5,01"}}));
  EXPECT_NEAR(row.height, 9.4, 1e-9);
  page p;
  row.draw(p, 80, columnsOf(doc));
  auto rate = only(p, "2.5%");
  ASSERT_TRUE(rate);
  EXPECT_NEAR(rate->x + textWidth("2.5%", 9, false), 110, 0.01);
  EXPECT_NEAR(rate->y, 87.4, 0.01);
}

TEST(TotalLines, ByType) {
  using T = totalLine;
  struct Case {
    std::string name;
    int type;
    std::string language;
    cfe::XMLTotals totals;
    std::vector<totalLine> want;
  } cases[] = {
      {"payable equals total",
       111,
       "",
       factura().totals(),
       {T{"Neto IVA tasa básica 22%", "1.000,00", false}, T{"IVA tasa básica 22%", "220,00", false},
        T{"Total UYU", "1.220,00", true}}},
      {"non-billable amount",
       111,
       "",
       {.currency = "UYU", .exempt = "5", .rate_basic = "22.000", .total = "5.00", .non_billable = "100.00",
        .payable = "105.00"},
       {T{"Exento", "5,00", false}, T{"Total UYU", "5,00", true}, T{"Monto no facturable UYU", "100,00", false},
        T{"Total a pagar UYU", "105,00", true}}},
      {"boleta", 151, "", {.currency = "USD", .exempt = "5", .total = "5.00", .payable = "5.00"},
       {T{"No gravado", "5,00", false}, T{"Total USD", "5,00", true}}},
      {"bilingual",
       111,
       "en",
       factura().totals(),
       {T{"Neto IVA tasa básica 22% / Net at basic rate 22%", "1.000,00", false},
        T{"IVA tasa básica 22% / VAT at basic rate 22%", "220,00", false}, T{"Total UYU", "1.220,00", true}}},
      {"export", 121, "", {.currency = "USD", .export_amount = "300", .total = "300.00", .payable = "300.00"},
       {T{"Exportación y asimiladas", "300,00", false}, T{"Total USD", "300,00", true}}},
      {"remito", 181, "", {.lines = "3"}, {}},
      {"resguardo",
       182,
       "",
       {.currency = "UYU", .retained = "75.01", .fiscal_credit = "1.5",
        .retentions = {{"2183110", "70.00"}, {"1146", "5.01"}}},
       {T{"Código 2183110", "70,00", false}, T{"Código 1146", "5,01", false},
        T{"Créditos fiscales UYU", "1,50", false}, T{"Total retenido/percibido UYU", "75,01", true}}},
  };
  for (const auto& c : cases) {
    document doc = factura();
    doc.cfeType = c.type;
    doc.words = wordingOf(c.language);
    doc.parsed.header.totals = c.totals;
    EXPECT_EQ(totalLines(doc), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tesk::printout
