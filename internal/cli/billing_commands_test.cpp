#include "internal/cli/billing_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/billingdb/testing.hpp"
#include "internal/cli/run.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;
using tesk::testing::TempDir;

const base::Context bg = base::Context::Background();
constexpr const char* kEmisor = "211111110015";

class BillingCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ledgers);
    std::filesystem::create_directories(certs);
    ASSERT_TRUE(accounts::Create(accountsPath));
  }

  testing::Ran Run(std::vector<std::string> args, bool text) {
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    const int status = cli::Run(bg, Server(), args, text, streams, deps);
    return {status, out.str(), err.str()};
  }
  testing::Ran Text(std::vector<std::string> args) { return Run(std::move(args), true); }
  testing::Ran JSON(std::vector<std::string> args) { return Run(std::move(args), false); }

  std::vector<std::string> runArgs(std::string command) const {
    return {"billing", std::move(command), "--billing", billing, "--accounts", accountsPath,
            "--ledgers", ledgers, "--certs", certs, "--issuer", "217777770013"};
  }

  TempDir dir{"tesk-billing-cli-"};
  std::string billing = dir.Join("billing.sqlite");
  std::string accountsPath = dir.Join("accounts.sqlite");
  std::string ledgers = dir.Join("emisores");
  std::string certs = dir.Join("certs");
  std::map<std::string, std::string> env;
  base::Time now = base::FromCivil(2026, 11, 15, 15, 0, 0, 0, 0);
  Dependencies deps = {
      .now = [this] { return now; },
      .getenv =
          [this](std::string_view name) {
            auto it = env.find(std::string(name));
            return it == env.end() ? std::string() : it->second;
          },
      .user_name = [] { return std::string("renzo"); },
  };
};

TEST_F(BillingCommandTest, RunRefusesWhatItCannotUseBeforeOpeningAnything) {
  env = {{"DLOCAL_API_URL", "http://127.0.0.1:1"}, {"DLOCAL_API_KEY", "k"}};
  for (const std::string command : {"run", "retry"}) {
    for (bool dry : {false, true}) {
      auto args = runArgs(command);
      args.insert(args.end(), {"--ruc", kEmisor});
      if (dry) args.push_back("--dry-run");
      const auto r = JSON(args);
      EXPECT_EQ(r.status, 5) << command;
      EXPECT_NE(r.out.find(R"("code":"billing_unconfigured")"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("dLocal Go is not configured: DLOCAL_API_URL, DLOCAL_API_KEY and DLOCAL_SECRET_KEY must "
                           "be set"),
                std::string::npos)
          << r.out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(billing));

  // The keys go only over TLS, and never into the output.
  env = {{"DLOCAL_API_URL", "http://gateway.example"}, {"DLOCAL_API_KEY", "the-key"}, {"DLOCAL_SECRET_KEY", "the-secret"}};
  auto r = JSON(runArgs("run"));
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.out.find("dLocal Go is not configured: DLOCAL_API_URL must be an https address"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("the-secret"), std::string::npos);
  EXPECT_EQ(r.out.find("the-key"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(billing));

  auto bad = runArgs("run");
  bad.back() = "123";
  r = JSON(bad);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(R"(--issuer \"123\" is not a RUC)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Dornel's is 217777770013"), std::string::npos) << r.out;

  // The chat's database belongs to the API server: a missing one is never made.
  env = {{"DLOCAL_API_URL", "http://127.0.0.1:1"}, {"DLOCAL_API_KEY", "k"}, {"DLOCAL_SECRET_KEY", "s"}};
  auto chat = runArgs("run");
  chat.insert(chat.end(), {"--chat", dir.Join("chat.sqlite")});
  r = JSON(chat);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find(R"("code":"chat_not_found")"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.Join("chat.sqlite")));

  r = JSON(runArgs("retry"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("billing retry needs --ruc"), std::string::npos) << r.out;
  auto empty = runArgs("retry");
  empty.insert(empty.end(), {"--ruc", ""});
  r = JSON(empty);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(R"(--ruc \"\" is not a RUC)"), std::string::npos) << r.out;
}

TEST_F(BillingCommandTest, RunAgainstTheGateway) {
  FakeServer gateway([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"id":"D-1","amount":1218.78,"status":"PAID"})"};
  });
  env = {{"DLOCAL_API_URL", gateway.base_url()}, {"DLOCAL_API_KEY", "k"}, {"DLOCAL_SECRET_KEY", "s"}};
  EXPECT_EQ(Text(runArgs("run")).out, "no emisores to bill\n");

  // An emisor with a CFE in Production and a card: a dry run plans the charge only.
  {
    auto l = ledger::Create(ledgers + "/" + kEmisor + ".production.sqlite", "production", now);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(ledger::testing::InsertCFE(*l, {.SignedAt = now - std::chrono::hours(2)}));
    ASSERT_TRUE(l->Close());
    auto db = billingdb::Open(billing);
    ASSERT_TRUE(db);
    ASSERT_TRUE(billingdb::testing::InsertCard(*db, billingdb::testing::SampleCard(kEmisor)));
  }
  auto dry = runArgs("run");
  dry.push_back("--dry-run");
  auto r = Text(dry);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "211111110015  charge  month of 2026-11-15\n"
                   "dry run: nothing was charged, written, mailed or issued\n");
  EXPECT_TRUE(gateway.requests().empty());

  // The run charges it; the invoice waits for the emisor's profile.
  r = Text(runArgs("run"));
  EXPECT_EQ(r.out.rfind("211111110015  none\n"
                        "  charge tesk-211111110015-20261115-1: paid \n"
                        "  invoice of 2026-11-15 failed: its Production ledger's profile: ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST_F(BillingCommandTest, ShowCreatesTheDatabaseAndTellsEachEmisor) {
  auto r = Text({"billing", "show", "--billing", billing, "--ruc", kEmisor});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "211111110015  not_started  no card\n");
  struct stat st {};
  ASSERT_EQ(::stat(billing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = JSON({"billing", "show", "--billing", billing, "--ruc", kEmisor});
  EXPECT_NE(r.out.find(R"("price":{"net":"999.00","vat":"219.78","total":"1218.78","currency":"UYU"})"),
            std::string::npos)
      << r.out;

  EXPECT_EQ(Text({"billing", "show", "--billing", billing}).out, "no emisores in the billing database\n");
  r = JSON({"billing", "show", "--billing", billing, "--ruc", "211111110016"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("12 digits, the last one its check digit"), std::string::npos) << r.out;

  r = JSON({"billing", "show", "--billing", dir.Join("no/such/billing.sqlite")});
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.out.find("billing_directory_missing"), std::string::npos) << r.out;
}

TEST_F(BillingCommandTest, CancelKeepsTheFirstDayAndRemovesTheCertificateWhenTold) {
  auto r = JSON({"billing", "cancel", "--billing", billing, "--ruc", kEmisor, "--certs", certs});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--certs goes with --remove-certificate, and only with it"), std::string::npos) << r.out;
  r = JSON({"billing", "cancel", "--billing", billing, "--ruc", kEmisor, "--remove-certificate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(std::filesystem::exists(billing));

  for (const std::string name : {"211111110015.p12", "211111110015.password", "211111110015.20261101T000000Z.p12.bak"}) {
    std::ofstream(certs + "/" + name) << "x";
  }
  r = Text({"billing", "cancel", "--billing", billing, "--ruc", kEmisor, "--remove-certificate", "--certs", certs,
            "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("would cancel 211111110015 on 2026-11-15\n  removed 211111110015.p12\n"
                        "  removed 211111110015.password\n  removed 211111110015.20261101T000000Z.p12.bak\n",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(certs + "/211111110015.p12"));

  r = Text({"billing", "cancel", "--billing", billing, "--ruc", kEmisor, "--note", "  pidió la baja  "});
  EXPECT_EQ(r.out, "cancelled 211111110015 on 2026-11-15\n");
  now += std::chrono::hours(48);
  deps.user_name = [] { return std::string("otro"); };
  r = JSON({"billing", "cancel", "--billing", billing, "--ruc", kEmisor});
  EXPECT_NE(r.out.find(R"("cancelled_on":"2026-11-15","cancelled_by":"operator:renzo")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("removed_files":[])"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tesk::cli
