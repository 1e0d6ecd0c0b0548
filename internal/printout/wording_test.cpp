/*
 * Tests the wording tables and number forms: the English table's size and that each translation
 * keeps its format's placeholders in order, how wordingOf picks bilingual or Spanish wording and
 * what both, bothf, alone, alonef and gloss give in each, and the printed forms of numbers,
 * amounts, rates and days, including inputs returned unchanged.
 */
#include "internal/printout/wording.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tesk::printout {
namespace {

TEST(Translations, EnglishTableIsComplete) {
  const auto& en = translations().at("en");
  // The count pins the table, so adding or removing an entry must update it.
  EXPECT_EQ(en.size(), 73u);
  // A format and its translation take the same values in the same order.
  const std::regex verb("%[sd]");
  // The placeholders of a text in order, concatenated: "Página %d de %d" gives "%d%d".
  auto verbs = [&](const std::string& s) {
    std::string out;
    for (std::sregex_iterator it(s.begin(), s.end(), verb), end; it != end; ++it) out += it->str();
    return out;
  };
  for (const auto& [es, other] : en) {
    EXPECT_FALSE(other.empty()) << es;
    EXPECT_EQ(verbs(es), verbs(other)) << es;
  }
}

TEST(Wording, BilingualAndSpanish) {
  const wording en = wordingOf("en");
  const wording es = wordingOf("es");
  EXPECT_TRUE(en.bilingual());
  EXPECT_FALSE(es.bilingual());
  EXPECT_FALSE(wordingOf("").bilingual());
  EXPECT_FALSE(wordingOf("EN").bilingual());

  EXPECT_EQ(en.both("Fecha"), "Fecha / Date");
  EXPECT_EQ(es.both("Fecha"), "Fecha");
  // A label missing from the table prints in Spanish alone, even in a bilingual wording.
  EXPECT_EQ(en.both("Sello digital"), "Sello digital");  // never glossed

  EXPECT_EQ(en.bothf("Página %d de %d", 1, 2), "Página 1 de 2 / Page 1 of 2");
  EXPECT_EQ(es.bothf("Página %d de %d", 1, 2), "Página 1 de 2");
  EXPECT_EQ(en.bothf("Total %s", "USD"), "Total USD");
  EXPECT_EQ(en.bothf("Total a pagar %s", "$"), "Total a pagar $ / Amount due $");

  EXPECT_EQ(en.alone("Contado"), "Cash");
  EXPECT_EQ(en.alone("RUC COMPRADOR"), "");
  EXPECT_EQ(es.alone("Contado"), "");
  // Only the format is translated; the value "Crédito" is printed as given.
  EXPECT_EQ(en.alonef("Forma de pago: %s", "Crédito"), "Payment: Crédito");
  EXPECT_EQ(en.alonef("Total %s", "UYU"), "");
  EXPECT_EQ(es.alonef("Forma de pago: %s", "Contado"), "");

  EXPECT_EQ(en.gloss("I.V.A. al día - 2025", "I.V.A. al día"), "I.V.A. al día - 2025 (VAT up to date)");
  EXPECT_EQ(es.gloss("I.V.A. al día - 2025", "I.V.A. al día"), "I.V.A. al día - 2025");
  EXPECT_EQ(en.gloss("Sello digital", "Sello digital"), "Sello digital");
}

TEST(NumberForms, Number) {
  struct Case {
    std::string text;
    int min;
    std::string want;
  } cases[] = {
      {"1234567.5", 2, "1.234.567,50"},
      {"0.125", 2, "0,125"},
      {"-5", 2, "-5,00"},
      {"38.5", 3, "38,500"},
      {"2.000", 0, "2"},
      {"1.5", 0, "1,5"},
      {"-1234.567", 0, "-1.234,567"},
      {"100", 0, "100"},
      {"1000", 0, "1.000"},
      {"999999", 2, "999.999,00"},
      {"0", 2, "0,00"},
      {"", 2, ""},
      {"N/A", 2, "N/A"},
      {"1,5", 2, "1,5"},
  };
  // "1,5" does not parse as a decimal and comes back as it is; "2.000" with no minimum loses its
  // zeros.
  for (const auto& c : cases) EXPECT_EQ(number(c.text, c.min), c.want) << c.text << " min " << c.min;
}

TEST(NumberForms, AmountPercentDay) {
  EXPECT_EQ(Amount(base::Decimal::MustParse("1220")), "1.220,00");
  EXPECT_EQ(Amount(base::Decimal::MustParse("0")), "0,00");
  EXPECT_EQ(Amount(base::Decimal::MustParse("-1234.5670")), "-1.234,567");

  EXPECT_EQ(percent("22.00"), "22%");
  EXPECT_EQ(percent("7.5"), "7.5%");
  EXPECT_EQ(percent("10.000"), "10%");
  EXPECT_EQ(percent(""), "");
  EXPECT_EQ(percent("basic"), "basic");

  struct Case {
    std::string in, want;
  } days[] = {
      {"2025-03-01", "01/03/2025"}, {"2024-02-29", "29/02/2024"}, {"01/03/2025", "01/03/2025"},
      {"2025-02-29", "2025-02-29"}, {"2025-13-01", "2025-13-01"}, {"2025-3-1", "2025-3-1"},
      {"", ""},                     {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
  };
  // Not a leap year, month 13, an unpadded day and a day with a time all come back unchanged.
  for (const auto& c : days) EXPECT_EQ(dayMonthYear(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tesk::printout
