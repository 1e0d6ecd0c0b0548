/*
 * Checks the exact JSON that ToJSON gives for built summaries: the key order, which keys are left
 * out or kept when empty, and the text form of amounts and rates. The first test covers an empty
 * month with and without purchases. The second builds a USD credit note and a collection, then
 * checks one counted line, the collection's optional keys, the type tally, the foreign count, the
 * first warning's kind and that purchases are absent.
 */
#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/monthly/summary.hpp"
#include "internal/monthly/testing.hpp"

namespace tesk::monthly {
namespace {

// The JSON of an Amounts whose nine fields are all zero, each written as the string "0".
constexpr const char* kZeros =
    R"({"exempt":"0","export":"0","net_minimum":"0","net_basic":"0","net_other":"0","vat_minimum":"0",)"
    R"("vat_basic":"0","vat_other":"0","total":"0"})";

TEST(SummaryJSON, EmptyMonthHasZerosAndEmptyLists) {
  auto without = Build("2025-03", {}, {}, false);
  ASSERT_TRUE(without);
  EXPECT_EQ(base::json::Dump(ToJSON(*without)),
            std::string(R"({"month":"2025-03","sales":)") + kZeros +
                R"(,"types":[],"counted":[],"collections":[],"rejected":[],"foreign":0,"warnings":[]})");

  // Asking for purchases adds a purchases object, with zero totals and three empty lists, between
  // foreign and warnings.
  auto with = Build("2025-03", {}, {}, true);
  ASSERT_TRUE(with);
  EXPECT_EQ(base::json::Dump(ToJSON(*with)),
            std::string(R"({"month":"2025-03","sales":)") + kZeros +
                R"(,"types":[],"counted":[],"collections":[],"rejected":[],"foreign":0,"purchases":{"totals":)" +
                kZeros + R"(,"counted":[],"excluded":[],"unread":[]},"warnings":[]})");
}

TEST(SummaryJSON, LinesTalliesAndWarnings) {
  Issued c = testing::IssuedCFE(cfe::EFacturaCreditNote, "A", 12, "2025-03-10", "10.50");
  c.totals.currency = "USD";
  c.totals.exchange_rate = base::Decimal::MustParse("39.500");
  // An empty verdict leaves the note awaiting DGI's answer, so it gets status "awaiting", has no
  // verdict key and gives the warning checked further down.
  c.verdict = "";
  Issued ticket = testing::IssuedCFE(cfe::ETicket, "B", 1, "2025-03-11", "0");
  ticket.totals.collection = true;
  ticket.receptor = {};
  auto s = Build("2025-03", {c, ticket}, {}, false);
  ASSERT_TRUE(s);
  const base::json::Value v = ToJSON(*s);

  // Worked numbers: net_basic 10.50 × 39.5 = 414.75; vat_basic 2.31 × 39.5 = 91.245, which rounds
  // to 91.25; total 12.81 × 39.5 = 505.995, which rounds to 506. Each takes sign −1 for a credit
  // note, while payable_pesos stays positive. The rate "39.500" is dumped as "39.5".
  const base::json::Value& line = v.Find("counted")->items().at(0);
  EXPECT_EQ(base::json::Dump(line),
            R"({"type":112,"name":"Nota de Crédito de e-Factura","series":"A","number":12,"issue_date":"2025-03-10",)"
            R"("counterpart":{"name":"Cliente S.A.","document":"210000000010"},"currency":"USD","exchange_rate":"39.5",)"
            R"("amounts":{"exempt":"0","export":"0","net_minimum":"0","net_basic":"10.5","net_other":"0",)"
            R"("vat_minimum":"0","vat_basic":"2.31","vat_other":"0","total":"12.81"},"payable":"12.81",)"
            R"("payable_pesos":"506","pesos":{"exempt":"0","export":"0","net_minimum":"0","net_basic":"-414.75",)"
            R"("net_other":"0","vat_minimum":"0","vat_basic":"-91.25","vat_other":"0","total":"-506"},)"
            R"("effect":"subtracts","status":"awaiting"})");

  // A collection says so; an empty counterpart is an empty object; a verdict is written when there is one.
  const base::json::Value& collection = v.Find("collections")->items().at(0);
  EXPECT_EQ(base::json::Dump(*collection.Find("collection")), "true");
  EXPECT_EQ(base::json::Dump(*collection.Find("counterpart")), "{}");
  // The ticket keeps the verdict its test helper gives it, so this key appears.
  EXPECT_EQ(base::json::Dump(*collection.Find("verdict")), R"("AE")");

  EXPECT_EQ(base::json::Dump(*v.Find("types")),
            R"([{"type":112,"name":"Nota de Crédito de e-Factura","count":1,"pesos":{"exempt":"0","export":"0",)"
            R"("net_minimum":"0","net_basic":"-414.75","net_other":"0","vat_minimum":"0","vat_basic":"-91.25",)"
            R"("vat_other":"0","total":"-506"}}])");
  EXPECT_EQ(base::json::Dump(*v.Find("foreign")), "1");
  EXPECT_EQ(base::json::Dump(v.Find("warnings")->items().at(0).members().at(0).second), R"("awaiting")");
  EXPECT_EQ(v.Find("purchases"), nullptr);
}

}  // namespace
}  // namespace tesk::monthly
