// billing show and billing cancel, run in this process with a fixed clock
// (10:30 of 2026-12-20 in Montevideo) on billing databases the tests make.
#include "internal/cli/billing_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/format.hpp"
#include "internal/cli/run.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

const base::Context bg = base::Context::Background();
const std::string kRUC = "211111110015";

class BillingCommandTest : public ::testing::Test {
 protected:
  struct Ran {
    int status = -1;
    std::string out, err;
  };

  Ran Run(std::vector<std::string> args, bool text = false) {
    if (text) args.insert(args.end(), {"-o", "text"});
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    const int status = cli::Run(bg, Server(), args, false, streams, deps);
    return {status, out.str(), err.str()};
  }

  // The emisor's row in the billing database.
  billingdb::Emisor row() {
    auto db = billingdb::Open(path);
    EXPECT_TRUE(db) << db.error().message();
    auto e = db->EmisorOf(bg, kRUC);
    EXPECT_TRUE(e);
    return *e;
  }

  tesk::testing::TempDir dir{"tesk-billing-cli-"};
  std::string path = dir.Join("billing.sqlite");
  base::Time now = base::FromCivil(2026, 12, 20, 13, 30, 0, 0, 0);
  std::string user = "renzo";
  Dependencies deps = {
      .now = [this] { return now; },
      .getenv = [](std::string_view) { return std::string(); },
      .user_name = [this] { return user; },
  };
};

TEST_F(BillingCommandTest, ShowMakesTheDatabaseAndTellsEachEmisor) {
  Ran bad = Run({"billing", "show", "--billing", path, "--ruc", "123"}, true);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: --ruc \"123\" is not a RUC\nhint: 12 digits, the last one its check digit\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "made before the flag is checked";
  EXPECT_EQ(st.st_mode & 0777, 0600);

  Ran none = Run({"billing", "show", "--billing", path}, true);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no emisores in the billing database\n");
  EXPECT_NE(Run({"billing", "show", "--billing", path}).out.find(R"("data":{"emisores":[]})"), std::string::npos);

  Ran one = Run({"billing", "show", "--billing", path, "--ruc", kRUC}, true);
  EXPECT_EQ(one.out, "211111110015  not_started  no card\n");
  Ran json = Run({"billing", "show", "--billing", path, "--ruc", kRUC});
  EXPECT_NE(json.out.find(R"("price":{"net":"999.00","vat":"219.78","total":"1218.78","currency":"UYU"})"),
            std::string::npos)
      << json.out;

  Ran missing = Run({"billing", "show", "--billing", dir.Join("gone/billing.sqlite")}, true);
  EXPECT_EQ(missing.status, 5);
  EXPECT_NE(missing.err.find("the billing database's directory does not exist"), std::string::npos) << missing.err;
  EXPECT_NE(Run({"billing", "show", "--billing", dir.Join("gone/billing.sqlite")})
                .out.find("\"code\":\"billing_directory_missing\""),
            std::string::npos);
}

TEST_F(BillingCommandTest, CancelKeepsTheFirstDayAndTellsTheLastMonth) {
  const std::string certs = dir.Join("certs");
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--certs", certs}, std::vector<std::string>{"--remove-certificate"}}) {
    std::vector<std::string> args = {"billing", "cancel", "--billing", path, "--ruc", kRUC};
    args.insert(args.end(), flags.begin(), flags.end());
    Ran r = Run(args, true);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --certs goes with --remove-certificate, and only with it\nhint: pass --certs "
                     "/data/certs with --remove-certificate\n");
    EXPECT_FALSE(std::filesystem::exists(path));
  }

  {
    auto db = billingdb::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->NoteFirstIssued(bg, kRUC, "2026-11-15"));
  }
  Ran first = Run({"billing", "cancel", "--billing", path, "--ruc", kRUC, "--note", "  pidió la baja  "}, true);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "cancelled 211111110015 on 2026-12-20: its last month charged is 2026-12-15 to 2027-01-14\n");
  EXPECT_EQ(row().CancelNote, "pidió la baja");

  now += std::chrono::hours(72);
  user = "ana";
  Ran second = Run({"billing", "cancel", "--billing", path, "--ruc", kRUC});
  EXPECT_NE(second.out.find(R"("data":{"ruc":"211111110015","cancelled_on":"2026-12-20",)"
                            R"("cancelled_by":"operator:renzo","last_month":{"index":1,"start":"2026-12-15",)"
                            R"("end":"2027-01-14"},"removed_files":[]})"),
            std::string::npos)
      << second.out;
}

TEST_F(BillingCommandTest, ADryRunListsTheCertificateFilesAndChangesNothing) {
  const std::string certs = dir.Join("certs");
  std::filesystem::create_directory(certs);
  const std::vector<std::string> names = {kRUC + ".p12", kRUC + ".password", kRUC + ".20260301T120000Z.p12.bak",
                                          "210000000019.p12"};
  for (const std::string& n : names) std::ofstream(certs + "/" + n) << "x";

  Ran dry = Run({"billing", "cancel", "--billing", path, "--ruc", kRUC, "--remove-certificate", "--certs", certs,
                 "--dry-run"},
                true);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would cancel 211111110015 on 2026-12-20\n  removed 211111110015.p12\n  removed "
                     "211111110015.password\n  removed 211111110015.20260301T120000Z.p12.bak\n");
  for (const std::string& n : names) EXPECT_TRUE(std::filesystem::exists(certs + "/" + n)) << n;
  EXPECT_EQ(row().CancelledOn, "");

  Ran done = Run({"billing", "cancel", "--billing", path, "--ruc", kRUC, "--remove-certificate", "--certs", certs});
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_FALSE(std::filesystem::exists(certs + "/" + kRUC + ".p12"));
  EXPECT_TRUE(std::filesystem::exists(certs + "/210000000019.p12"));
  const billingdb::Emisor e = row();
  EXPECT_EQ(e.CancelledOn, "2026-12-20");
  EXPECT_EQ(e.CertificateRemovedBy, "operator:renzo");
}

}  // namespace
}  // namespace tesk::cli
