/*
 * Checks checkMonth against exact AAAA-MM spellings and writeAmounts' optional parts, each through
 * a table of cases compared string for string.
 */
#include "internal/cli/month_helpers.hpp"

#include <gtest/gtest.h>

#include "internal/cli/failure.hpp"

namespace tesk::cli {
namespace {

TEST(MonthHelpersTest, ChecksTheMonthExactly) {
  EXPECT_TRUE(checkMonth("2026-12"));
  EXPECT_TRUE(checkMonth("2026-01"));
  // Each rejected spelling must give the same code and hint, and quote the input back unchanged in
  // the message. The cases cover a month out of range (13, 00), a short field, the wrong
  // separator, a trailing day and the empty string.
  for (std::string_view bad : {"2026-13", "2026-1", "26-12", "2026/12", "2026-12-01", "2026-00", ""}) {
    auto st = checkMonth(bad);
    ASSERT_FALSE(st) << bad;
    const Failure* f = FailureOf(st.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, "usage");
    EXPECT_EQ(f->message, "--month \"" + std::string(bad) + "\" is not a month AAAA-MM");
    EXPECT_EQ(f->hint, "e.g. --month 2026-12");
  }
}

TEST(MonthHelpersTest, WritesTheAmountsWithTheirOptionalParts) {
  auto d = [](const char* s) { return base::Decimal::MustParse(s); };
  monthly::Amounts basic{.net_basic = d("1000"), .vat_basic = d("220"), .total = d("1220")};
  struct Case {
    const char* name;
    monthly::Amounts amounts;
    std::string want;
  };
  monthly::Amounts exported = basic;
  exported.export_amount = d("1234567.5");
  monthly::Amounts other_vat = basic;
  other_vat.vat_other = d("-18");
  // In the third case, writeAmounts must print VAT 202,00, which is 220 plus the other rate's -18.
  // The total stays the given 1.220,00. The exports case shows thousands grouped by dots:
  // 1234567.5 prints as 1.234.567,50.
  const Case cases[] = {
      {"basic rate only", basic,
       "  exempt 0,00; minimum rate net 0,00 VAT 0,00; basic rate net 1.000,00 VAT 220,00\n"
       "  VAT 220,00, total 1.220,00\n"},
      {"exports", exported,
       "  exempt 0,00; minimum rate net 0,00 VAT 0,00; basic rate net 1.000,00 VAT 220,00; exported 1.234.567,50\n"
       "  VAT 220,00, total 1.220,00\n"},
      {"VAT at another rate alone", other_vat,
       "  exempt 0,00; minimum rate net 0,00 VAT 0,00; basic rate net 1.000,00 VAT 220,00; other rate net 0,00 VAT "
       "-18,00\n"
       "  VAT 202,00, total 1.220,00\n"},
  };
  for (const Case& c : cases) {
    StringWriter w;
    writeAmounts(w, c.amounts);
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tesk::cli
