/*
 * Tests the retention checks and sums. R builds a retention that passes on its own (rate 5, base
 * 200), so each case changes one field. Check files problems under "items[0].retentions" as a line
 * would. Retaining wraps a list in an Item with a given vat, for the totals and the e-Resguardo
 * rules.
 */
#include "internal/cfe/retentions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

// Only code and amount vary. The defaults pass every check, so any problem comes from what a case
// changes.
Retention R(std::string code, std::string_view amount = "10") {
  return Retention{.code = std::move(code), .rate = D("5"), .base_amount = D("200"), .amount = D(amount)};
}

std::vector<Problem> Check(const std::vector<Retention>& list) {
  std::vector<Problem> out;
  Collector add(out);
  checkRetentions(list, "items[0].retentions", add);
  return out;
}

TEST(CheckRetentions, Count) {
  EXPECT_EQ((std::vector<Problem>{
                {"items[0].retentions", "a line of an e-Resguardo has 1 to 5 retentions, got 0"}}),
            Check({}));
  // Five is the upper bound and passes.
  EXPECT_TRUE(Check({R("1"), R("2"), R("3"), R("4"), R("5")}).empty());
  // Six are too many, and each is still checked.
  std::vector<Retention> six = {R("1"), R("2"), R("3"), R("4"), R("5"), R("0")};
  // The sixth retention's code "0" is all zeros, so a code problem follows the count problem. This
  // shows the loop still checks each retention after the count fails.
  EXPECT_EQ((std::vector<Problem>{
                {"items[0].retentions", "a line of an e-Resguardo has 1 to 5 retentions, got 6"},
                {"items[0].retentions[5].code",
                 R"("0" must be DGI's code of up to 8 digits, such as 2183211 (form and line))"}}),
            Check(six));
}

TEST(CheckRetentions, Fields) {
  // Each case lists its problems relative to "items[0].retentions[0]". The loop below prefixes
  // them, so ".code" becomes "items[0].retentions[0].code".
  const struct {
    const char* name;
    Retention r;
    // The rate is judged by its written decimals, so 5.0000 fails, while base and amount are
    // judged by value, so a base written 5.000 passes. A missing rate is zero and passes. Info
    // counts characters, not bytes: 149 'x' plus 'é' make 150.
    std::vector<Problem> want;  // fields under items[0].retentions[0]
  } cases[] = {
      {"codes that pass", R("2183211"), {}},
      {"one digit", R("1"), {}},
      {"leading zeros", R("00000001"), {}},
      {"only zeros",
       R("00000000"),
       {{".code", R"("00000000" must be DGI's code of up to 8 digits, such as 2183211 (form and line))"}}},
      {"nine digits",
       R("123456789"),
       {{".code", R"("123456789" must be DGI's code of up to 8 digits, such as 2183211 (form and line))"}}},
      {"blank inside",
       R("218 3211"),
       {{".code", R"("218 3211" must be DGI's code of up to 8 digits, such as 2183211 (form and line))"}}},
      {"empty code",
       R(""),
       {{".code", R"("" must be DGI's code of up to 8 digits, such as 2183211 (form and line))"}}},
      {"rate 999.999", {.code = "1", .rate = D("999.999"), .base_amount = D("1"), .amount = D("1")}, {}},
      {"rate 1000",
       {.code = "1", .rate = D("1000"), .base_amount = D("1"), .amount = D("1")},
       {{".rate", "must be a percentage from 0 to 999.999, with at most 3 decimals"}}},
      {"rate written with 4 decimals",
       {.code = "1", .rate = D("5.0000"), .base_amount = D("1"), .amount = D("1")},
       {{".rate", "must be a percentage from 0 to 999.999, with at most 3 decimals"}}},
      {"negative rate",
       {.code = "1", .rate = D("-1"), .base_amount = D("1"), .amount = D("1")},
       {{".rate", "must be a percentage from 0 to 999.999, with at most 3 decimals"}}},
      {"no rate; base written 5.000", {.code = "1", .base_amount = D("5.000"), .amount = D("1")}, {}},
      {"base of a tenth of a cent",
       {.code = "1", .base_amount = D("0.001"), .amount = D("1")},
       {{".base", "has more than 2 decimals"}}},
      {"zero base and negative amount",
       {.code = "1", .amount = D("-0.001")},
       {{".base", "must be greater than zero"}, {".amount", "must be greater than zero"}}},
      {"16 integer digits",
       {.code = "1", .base_amount = D("1000000000000000"), .amount = D("999999999999999.99")},
       {{".base", "has more than 15 integer digits"}}},
      {"info of 150 characters",
       {.code = "1", .base_amount = D("1"), .info = std::string(149, 'x') + "é", .amount = D("1")},
       {}},
      {"info of 151 characters",
       {.code = "1", .base_amount = D("1"), .info = std::string(150, 'x') + "é", .amount = D("1")},
       {{".info", "is longer than 150 characters"}}},
  };
  for (const auto& c : cases) {
    std::vector<Problem> want;
    for (const Problem& p : c.want) want.push_back({"items[0].retentions[0]" + p.field, p.message});
    EXPECT_EQ(want, Check({c.r})) << c.name;
  }
}

Item Retaining(std::string vat, std::vector<Retention> list) {
  Item i;
  i.vat = std::move(vat);
  i.retentions = std::move(list);
  return i;
}

// Worked: code 300 → 1. Code 200 → 2 + 3 − 100 = −95, with the annul line negated. Code 100 →
// 4.005. Retained sums all three to −89.995, and no code is fiscal credit.
TEST(RetentionTotals, ByCodeInOrderOfFirstUse) {
  Document doc;
  doc.type = EResguardo;
  doc.items = {Retaining("", {R("300", "1"), R("200", "2")}),
               Retaining("", {R("200", "3"), R("100", "4.005")}), Retaining("annul", {R("200", "100")})};
  RetentionSums s = retentionTotals(doc);
  EXPECT_EQ((std::vector<RetentionTotal>{{"300", D("1")}, {"200", D("-95")}, {"100", D("4.005")}}), s.codes);
  EXPECT_EQ(D("-89.995"), s.retained);  // exact, never rounded
  EXPECT_TRUE(s.fiscal_credit.IsZero());

  // Fiscal credit: exactly 7 characters beginning 2181.
  doc.items = {Retaining("", {R("2181001", "10"), R("2181", "1"), R("21810011", "2"), R("2182001", "4")})};
  // Only 2181001 has 7 characters starting 2181, so fiscal credit is 10, and the other three (1 +
  // 2 + 4) make 7 retained.
  s = retentionTotals(doc);
  EXPECT_EQ(D("10"), s.fiscal_credit);
  EXPECT_EQ(D("7"), s.retained);
}

TEST(CheckResguardo, Rules) {
  auto check = [](const Document& doc) {
    std::vector<Problem> out;
    Collector add(out);
    checkResguardo(doc, add);
    return out;
  };
  Document doc;
  doc.type = EResguardo;
  // Twenty lines with codes "1" to "20" reach the limit exactly. Adding a twenty-first distinct
  // code next exceeds it.
  for (int i = 0; i < 20; ++i) doc.items.push_back(Retaining("", {R(std::to_string(i + 1))}));
  EXPECT_TRUE(check(doc).empty());
  doc.items.push_back(Retaining("", {R("21")}));
  EXPECT_EQ((std::vector<Problem>{{"items", "an e-Resguardo adds up at most 20 codes of retention, got 21"}}),
            check(doc));
  // Only an e-Resguardo is judged.
  doc.type = EFactura;
  // The same twenty-one codes on an e-Factura file nothing, because checkResguardo returns at
  // once.
  EXPECT_TRUE(check(doc).empty());

  const std::vector<Problem> unreferenced = {
      {"references", "a line with vat annul must come with a reference to the e-Resguardo it adjusts"}};
  // The annul line needs a reference that is neither global nor of another type. A global
  // e-Resguardo reference and an e-Factura reference both leave the problem; only a specific
  // e-Resguardo reference clears it.
  Document annul;
  annul.type = EResguardo;
  annul.items = {Retaining("annul", {R("1")})};
  EXPECT_EQ(unreferenced, check(annul));
  annul.references = {Reference{
      .type = EResguardo,
      .global = true,
  }};
  EXPECT_EQ(unreferenced, check(annul));
  annul.references.push_back(Reference{.type = EFactura, .series = "A", .number = 1});
  EXPECT_EQ(unreferenced, check(annul));
  annul.references.push_back(Reference{.type = EResguardo, .series = "A", .number = 2});
  EXPECT_TRUE(check(annul).empty());
}

}  // namespace
}  // namespace tesk::cfe
