// The month of notify::MakeMonthFixture through the commands: what
// `month show` and `list` print of it must stay byte for byte the files of
// testdata/month/, made from the outputs of an earlier build that read every
// signed CFE of the month and held every listed CFE as a record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cli/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

// 10:00 in Montevideo on 2026-11-02: October is over.
const base::Time kNovember = base::FromCivil(2026, 11, 2, 13, 0, 0, 0, 0);

class MonthFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = notify::MakeMonthFixture(ledger_);
    ASSERT_TRUE(made) << made.error().message();
  }

  testing::ToolRan Local(std::vector<std::string> args) const {
    Dependencies d = DefaultDependencies();
    d.now = [] { return kNovember; };
    testing::SetEnvironment(d, {});
    args.insert(args.end(), {"--ledger", ledger_});
    return testing::RunToolRead(Server(), d, args);
  }

  // Compares `got` with testdata/month/`name`; on a difference, leaves what
  // came, and the ledger it came from, in the build directory to look at.
  void same(const std::string& name, const std::string& got) const {
    if (got == tesk::testing::ReadFile(std::string(TESK_TESTDATA) + "/month/" + name)) return;
    const std::string kept = std::string(TESK_BINARY_DIR) + "/month-fixture-" + name;
    tesk::testing::WriteFile(kept, got);
    tesk::testing::WriteFile(std::string(TESK_BINARY_DIR) + "/month-fixture.sqlite",
                             tesk::testing::ReadFile(ledger_));
    ADD_FAILURE() << name << " differs from testdata/month/" << name << "; this run's is " << kept;
  }

  tesk::testing::TempDir dir_{"tesk-month-fixture-"};
  std::string ledger_ = dir_.Join("219999990016.testing.sqlite");
};

TEST_F(MonthFixtureTest, ShownAndListedAsTheyAlwaysWere) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"show.json", {"month", "show", "--month", "2026-10", "-o", "json"}},
      {"show.txt", {"month", "show", "--month", "2026-10", "-o", "text"}},
      {"list.json", {"list", "--date", "2026-10-01", "-o", "json"}},
      {"list.txt", {"list", "--date", "2026-10-01", "-o", "text"}},
      {"list-buyer.json", {"list", "--receptor", "210000000019", "-o", "json"}},
      {"list-buyer.txt", {"list", "--receptor-name", "compras", "-o", "text"}},
  };
  for (const auto& [name, args] : runs) {
    testing::ToolRan ran = Local(args);
    ASSERT_EQ(ran.status, 0) << name << ": " << ran.err;
    same(name, ran.out);
  }
}

}  // namespace
}  // namespace tesk::cli
