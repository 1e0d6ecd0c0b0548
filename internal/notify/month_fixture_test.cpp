// A month of every kind of CFE the system issues (MakeMonthFixture): its
// view and its workbook must stay byte for byte the files of
// testdata/month/, made from the outputs of an earlier build that read every
// signed CFE of the month (view.json is what `month show` answers as JSON).
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/notify/monthly_mail.hpp"
#include "internal/notify/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::notify {
namespace {

// 10:00 in Montevideo on 2026-11-02: October is over.
const base::Time kNovember = base::FromCivil(2026, 11, 2, 13, 0, 0, 0, 0);

// Compares `got` with testdata/month/`name`; on a difference, leaves what
// came, and the ledger at `path` it came from, in the build directory to
// look at.
void same(const std::string& name, const std::string& got, const std::string& path) {
  if (got == tesk::testing::ReadFile(std::string(TESK_TESTDATA) + "/month/" + name)) return;
  const std::string kept = std::string(TESK_BINARY_DIR) + "/month-fixture-" + name;
  tesk::testing::WriteFile(kept, got);
  tesk::testing::WriteFile(std::string(TESK_BINARY_DIR) + "/month-fixture.sqlite", tesk::testing::ReadFile(path));
  ADD_FAILURE() << name << " differs from testdata/month/" << name << "; this run's is " << kept;
}

TEST(MonthFixture, TheViewAndTheWorkbookAreAsTheyAlwaysWere) {
  tesk::testing::TempDir dir("tesk-month-fixture-");
  const std::string path = dir.Join("219999990016.testing.sqlite");
  auto made = MakeMonthFixture(path);
  ASSERT_TRUE(made) << made.error().message();
  auto l = ledger::Open(path);
  ASSERT_TRUE(l) << l.error().message();
  const base::Context ctx = base::Context::Background();

  auto view = ViewMonth(ctx, *l, "2026-10", kNovember);
  ASSERT_TRUE(view) << view.error().message();
  same("view.json", base::json::Dump(ToJSON(*view)), path);
  // The view of the sums alone is the same without the counted lines.
  auto sums = ViewMonth(ctx, *l, "2026-10", kNovember, true);
  ASSERT_TRUE(sums) << sums.error().message();
  EXPECT_TRUE(sums->Summary.counted.empty());
  MonthView whole = *view;
  whole.Summary.counted.clear();
  EXPECT_EQ(base::json::Dump(ToJSON(*sums)), base::json::Dump(ToJSON(whole)));

  auto workbook = MonthSpreadsheet(ctx, *l, "2026-10");
  ASSERT_TRUE(workbook) << workbook.error().message();
  same("workbook.xlsx", *workbook, path);
}

}  // namespace
}  // namespace tesk::notify
