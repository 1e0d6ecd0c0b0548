/*
 * Exercises the billing commands through cli::Run in process. A fixture gives each test a
 * temporary directory of ledgers, certificates, accounts and billing files, a settable clock and
 * environment, and a fake gateway and fake SES. A second group runs the built tesk-server binary
 * under `env -i`, so that two real processes can race. The tests cover refusals of flags and
 * environment before any file is made, the text and JSON forms of each command, and a declined
 * charge being told once under concurrency, SIGTERM and a full disk. Exit statuses seen are 0 on
 * success, 1 for a failed run, 2 for usage, 3 for a missing chat database and 5 for configuration
 * or directory problems.
 */
#include "internal/cli/billing_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/billingdb/testing.hpp"
#include "internal/cli/run.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/filling_disk.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;
using tesk::testing::TempDir;

const base::Context bg = base::Context::Background();
constexpr const char* kEmisor = "211111110015";

// SetUp creates the ledgers and certificates directories and the accounts database, but never the
// billing file, so tests can assert that refused commands leave it absent.
class BillingCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ledgers);
    std::filesystem::create_directories(certs);
    ASSERT_TRUE(accounts::Create(accountsPath));
  }

  // Captures stdout and stderr in memory; `text` chooses text output over JSON. It returns the
  // exit status with both streams so failures can print them.
  testing::Ran Run(std::vector<std::string> args, bool text, const base::Context& ctx = bg) {
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    const int status = cli::Run(ctx, Server(), args, text, streams, deps);
    return {status, out.str(), err.str()};
  }
  testing::Ran Text(std::vector<std::string> args) { return Run(std::move(args), true); }
  testing::Ran JSON(std::vector<std::string> args) { return Run(std::move(args), false); }

  // An emisor with its first CFE in Production signed `first` and a card
  // on file.
  void addEmisor(const std::string& ruc, base::Time first) {
    // The ledger file is named <ruc>.production.sqlite. Opening the billing database afterward
    // creates it, so every test that calls this has a billing file from then on.
    auto l = ledger::Create(ledgers + "/" + ruc + ".production.sqlite", "production", first);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(ledger::testing::InsertCFE(*l, {.SignedAt = first}));
    ASSERT_TRUE(l->Close());
    auto db = billingdb::Open(billing);
    ASSERT_TRUE(db);
    ASSERT_TRUE(billingdb::testing::InsertCard(*db, billingdb::testing::SampleCard(ruc)));
  }

  // The settings of the gateway and of SES, with a sender of the notices.
  void mailThrough(const FakeServer& gateway, const notify::FakeSES& ses) {
    // Sets the whole environment at once, replacing anything a test put there earlier.
    env = {{"DLOCAL_API_URL", gateway.base_url()},
           {"DLOCAL_API_KEY", "k"},
           {"DLOCAL_SECRET_KEY", "s"},
           {"TESK_MAIL_FROM", "Orvalia <cobros@orvalia.uy>"},
           {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
           {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey},
           {"TESK_SES_ENDPOINT", ses.endpoint()}};
  }

  // The issuer comes last so that a test can swap it through args.back(), as the first test does
  // with "123".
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
  // 2026-11-15 15:00 UTC; the full-disk test's stamp reads '2026-11-15T15:00:00Z' from this value.
  // Tests move time by assigning to `now`.
  base::Time now = base::FromCivil(2026, 11, 15, 15, 0, 0, 0, 0);
  // Each lambda reads the fixture's members at call time, so changes to now, env or user_name
  // between commands take effect. An unset variable reads as empty, which the commands treat as
  // missing.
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
  // The secret is left out, so dlocalFromEnvironment refuses every combination of command and dry
  // run alike.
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
  // None of the refused invocations above created the billing file.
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
  // Replaces the issuer, which runArgs puts last, with a three-digit value.
  bad.back() = "123";
  r = JSON(bad);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(R"(--issuer \"123\" is not a valid RUC: it must be 12 digits)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Dornel's is 217777770013"), std::string::npos) << r.out;

  // The chat's database belongs to the API server: a missing one is never made.
  env = {{"DLOCAL_API_URL", "http://127.0.0.1:1"}, {"DLOCAL_API_KEY", "k"}, {"DLOCAL_SECRET_KEY", "s"}};
  auto chat = runArgs("run");
  chat.insert(chat.end(), {"--chat", dir.Join("chat.sqlite")});
  r = JSON(chat);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find(R"("code":"chat_not_found")"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.Join("chat.sqlite")));

  // Retry without --ruc is refused by the command itself; an explicit empty one is refused by
  // checkRUC.
  r = JSON(runArgs("retry"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("billing retry needs --ruc"), std::string::npos) << r.out;
  auto empty = runArgs("retry");
  empty.insert(empty.end(), {"--ruc", ""});
  r = JSON(empty);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(R"(--ruc \"\" is not a valid RUC: it must be 12 digits)"), std::string::npos) << r.out;
}

TEST_F(BillingCommandTest, RunAgainstTheGateway) {
  FakeServer gateway([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"id":"D-1","amount":1218.78,"status":"PAID"})"};
  });
  env = {{"DLOCAL_API_URL", gateway.base_url()}, {"DLOCAL_API_KEY", "k"}, {"DLOCAL_SECRET_KEY", "s"}};
  // With no emisors on record, the text report is exactly the empty-run line.
  EXPECT_EQ(Text(runArgs("run")).out, "no emisores to bill\n");

  // An emisor with a CFE in Production and a card: a dry run plans the charge only.
  addEmisor(kEmisor, now - std::chrono::hours(2));
  auto dry = runArgs("run");
  dry.push_back("--dry-run");
  auto r = Text(dry);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "211111110015  charge  month of 2026-11-15\n"
                   "dry run: nothing was charged, written, mailed or issued\n");
  // The lists of an emisor are never null.
  r = JSON(dry);
  EXPECT_NE(r.out.find(R"({"emisores":[{"ruc":"211111110015","step":"charge","period_start":"2026-11-15",)"
                       R"("charges":[],"invoices":[]}],"dry_run":true})"),
            std::string::npos)
      << r.out;
  // The dry run planned the charge without a single request to the gateway.
  EXPECT_TRUE(gateway.requests().empty());

  // The run charges it; the invoice waits for the emisor's profile.
  r = Text(runArgs("run"));
  // rfind at position 0 checks a prefix: the charge is paid, while the invoice fails because the
  // test ledger has no profile. Exactly one gateway request was made.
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
  // An unknown RUC is described without being stored, and opening the file created it with mode
  // 0600.
  EXPECT_EQ(r.out, "211111110015  not_started  no card\n");
  struct stat st {};
  ASSERT_EQ(::stat(billing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = JSON({"billing", "show", "--billing", billing, "--ruc", kEmisor});
  EXPECT_NE(r.out.find(R"("price":{"net":"999.00","vat":"219.78","total":"1218.78","currency":"UYU"})"),
            std::string::npos)
      << r.out;

  EXPECT_EQ(Text({"billing", "show", "--billing", billing}).out, "no emisores in the billing database\n");
  // Differs from kEmisor only in its last digit, and is refused with the check-digit hint.
  r = JSON({"billing", "show", "--billing", billing, "--ruc", "211111110016"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("12 digits, the last one its check digit"), std::string::npos) << r.out;

  // A parent directory that does not exist yields billing_directory_missing with status 5.
  r = JSON({"billing", "show", "--billing", dir.Join("no/such/billing.sqlite")});
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.out.find("billing_directory_missing"), std::string::npos) << r.out;
}

TEST_F(BillingCommandTest, CancelKeepsTheFirstDayAndRemovesTheCertificateWhenTold) {
  // --certs without --remove-certificate, then the reverse. Both are refused before the billing
  // file exists.
  auto r = JSON({"billing", "cancel", "--billing", billing, "--ruc", kEmisor, "--certs", certs});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--certs goes with --remove-certificate, and only with it"), std::string::npos) << r.out;
  r = JSON({"billing", "cancel", "--billing", billing, "--ruc", kEmisor, "--remove-certificate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(std::filesystem::exists(billing));

  // The backup file with a date in its name is listed and removed along with the current
  // certificate and password.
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
  // The dry run wrote nothing the real database can see.
  EXPECT_EQ(Text({"billing", "show", "--billing", billing, "--ruc", kEmisor}).out, "211111110015  not_started  no card\n");

  r = Text({"billing", "cancel", "--billing", billing, "--ruc", kEmisor, "--note", "  pidió la baja  "});
  EXPECT_EQ(r.out, "cancelled 211111110015 on 2026-11-15\n");
  // Two days on and another operator: the repeat reports the first day and actor, and, without
  // --remove-certificate, an empty file list.
  now += std::chrono::hours(48);
  deps.user_name = [] { return std::string("otro"); };
  r = JSON({"billing", "cancel", "--billing", billing, "--ruc", kEmisor});
  EXPECT_NE(r.out.find(R"("cancelled_on":"2026-11-15","cancelled_by":"operator:renzo")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("removed_files":[])"), std::string::npos) << r.out;
}

TEST_F(BillingCommandTest, ShowTellsEachChargeAndInvoice) {
  constexpr const char* kOther = "212222220011";
  {
    auto db = billingdb::Open(billing);
    ASSERT_TRUE(db);
    // Two emisors, each with a card, a first invoice date and an attempt. The first also gets a
    // declined attempt before a paid second one.
    for (const std::string ruc : {kEmisor, kOther}) {
      auto card = billingdb::testing::InsertCard(*db, billingdb::testing::SampleCard(ruc));
      ASSERT_TRUE(card);
      ASSERT_TRUE(db->NoteFirstIssued(bg, ruc, "2026-11-15"));
      billingdb::Attempt a;
      a.RUC = ruc;
      a.PeriodStart = "2026-11-15";
      a.Number = 1;
      a.OrderID = "tesk-" + ruc + "-20261115-1";
      a.Amount = billing::MonthlyPrice().Total;
      a.CardID = *card;
      a.StartedBy = "run";
      ASSERT_TRUE(db->StartAttempt(bg, a, now - std::chrono::hours(3)));
      if (ruc == kEmisor) {
        // Declined first (its detail from outside, with a line end), paid by hand.
        ASSERT_TRUE(db->SettleAttempt(bg, a.OrderID, "declined", "D-1", "dLocal Go 400: code 4001: Card\nnot found",
                                      now - std::chrono::hours(3)));
        a.Number = 2;
        a.OrderID = "tesk-" + ruc + "-20261115-2";
        a.StartedBy = "operator:renzo";
        ASSERT_TRUE(db->StartAttempt(bg, a, now - std::chrono::hours(1)));
      }
      ASSERT_TRUE(db->SettleAttempt(bg, a.OrderID, "paid", "D-2", "", now - std::chrono::hours(1)));
      ASSERT_TRUE(db->PrepareInvoice(bg, ruc, "2026-11-15", "billing-" + ruc + "-2026-11-15", "{}", now));
    }
    // One invoice is issued as 111 A-7 and the other records a failure, so both invoice lines are
    // covered.
    ASSERT_TRUE(db->RecordInvoiceIssued(bg, kEmisor, "2026-11-15", 111, "A", 7, now));
    ASSERT_TRUE(db->RecordInvoiceFailure(bg, kOther, "2026-11-15", "the issuer's certificate: none in the directory"));
  }
  const auto r = Text({"billing", "show", "--billing", billing});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The output checks the card line, the escaped "\n", the empty detail's trailing space and both
  // invoice forms.
  EXPECT_EQ(r.out,
            "211111110015  current  card VI 1111, until 12/2030, pagos@example.com  next charge 2026-12-15\n"
            "  2026-11-15 attempt 1  declined  1218.78  tesk-211111110015-20261115-1 "
            "dLocal Go 400: code 4001: Card\\nnot found\n"
            "  2026-11-15 attempt 2  paid  1218.78  tesk-211111110015-20261115-2 \n"
            "  invoice of 2026-11-15: 111 A-7\n"
            "212222220011  current  card VI 1111, until 12/2030, pagos@example.com  next charge 2026-12-15\n"
            "  2026-11-15 attempt 1  paid  1218.78  tesk-212222220011-20261115-1 \n"
            "  invoice of 2026-11-15 not issued: the issuer's certificate: none in the directory\n");
}

TEST_F(BillingCommandTest, RetryAsksAboutAnUnknownAttemptAndChargesNothingNew) {
  std::mutex mu;
  std::string search = R"({"data":[],"totalPages":1})";
  FakeServer gateway([&](const FakeRequest& req) {
    std::lock_guard lock(mu);
    // A POST, the charge, gets 503 and leaves the attempt unknown. Any other request is the
    // payment search, whose answer the test changes under the mutex.
    if (req.method == "POST") return FakeResponse{503, "text/plain", "busy"};
    return FakeResponse{200, "application/json", search};
  });
  // Counts charge requests only, ignoring searches.
  auto charges = [&] {
    int n = 0;
    for (const auto& req : gateway.requests()) n += req.method == "POST";
    return n;
  };
  env = {{"DLOCAL_API_URL", gateway.base_url()}, {"DLOCAL_API_KEY", "k"}, {"DLOCAL_SECRET_KEY", "s"}};
  addEmisor(kEmisor, now - std::chrono::hours(2));
  auto r = Text(runArgs("run"));
  EXPECT_NE(r.out.find("  charge tesk-211111110015-20261115-1: unknown dLocal Go did not answer"), std::string::npos)
      << r.out;
  ASSERT_EQ(charges(), 1);

  // Five minutes later the operator retries: the run only asks.
  auto retry = runArgs("retry");
  retry.insert(retry.end(), {"--ruc", kEmisor});
  now += std::chrono::minutes(5);
  // Five minutes later, with the search still empty, the retry's step is settle. It posts no new
  // charge; its last request was the search at /v1/payments.
  r = Text(retry);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "211111110015  settle  month of 2026-11-15\n");
  EXPECT_EQ(charges(), 1);
  EXPECT_EQ(gateway.requests().back().path, "/v1/payments");

  // The gateway has it paid: the retry settles it and charges nothing.
  {
    std::lock_guard lock(mu);
    // The gateway now reports the order as paid under payment D-9.
    search = R"({"data":[{"id":"D-9","amount":1218.78,"status":"PAID","order_id":"tesk-211111110015-20261115-1"}],)"
             R"("totalPages":1})";
  }
  now += std::chrono::minutes(10);
  r = Text(retry);
  // The retry settles the existing attempt as paid and still never charges again. Below, the
  // single attempt carries D-9 and keeps StartedBy "run".
  EXPECT_EQ(r.out.rfind("211111110015  none\n  charge tesk-211111110015-20261115-1: paid \n", 0), 0u) << r.out;
  EXPECT_EQ(charges(), 1);
  auto db = billingdb::Open(billing);
  ASSERT_TRUE(db);
  auto attempts = db->Attempts(bg, kEmisor);
  ASSERT_TRUE(attempts);
  ASSERT_EQ(attempts->size(), 1u);
  EXPECT_EQ((*attempts)[0].PaymentID, "D-9");
  EXPECT_EQ((*attempts)[0].StartedBy, "run");
}

TEST_F(BillingCommandTest, ARunThatFailsAtAnEmisorReportsTheOnesBefore) {
  FakeServer gateway([](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; });
  env = {{"DLOCAL_API_URL", gateway.base_url()}, {"DLOCAL_API_KEY", "k"}, {"DLOCAL_SECRET_KEY", "s"}};
  {
    auto db = billingdb::Open(billing);
    ASSERT_TRUE(db);
    // Three cancelled emisors; the third gets an impossible first_issued date so that describing
    // it fails.
    for (const std::string ruc : {kEmisor, "212222220011", "213333330018"}) {
      ASSERT_TRUE(db->Cancel(bg, ruc, "2026-11-01", "operator:renzo", ""));
    }
    ASSERT_TRUE(billingdb::DBAccess::db(*db).Exec(bg, "UPDATE emisores SET first_issued = '2026-13-45' WHERE ruc = ?",
                                                  "213333330018"));
  }
  // The run fails with status 1 and code internal, and the message starts with the failing RUC.
  // The data still reports the two emisors before it, and no request reaches the gateway.
  const auto r = JSON(runArgs("run"));
  EXPECT_EQ(r.status, 1) << r.out;
  auto v = base::json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(v->Find("error")->Find("code")->text(), "internal");
  EXPECT_EQ(v->Find("error")->Find("message")->text().rfind("213333330018: ", 0), 0u) << r.out;
  const auto& billed = v->Find("data")->Find("emisores")->items();
  ASSERT_EQ(billed.size(), 2u) << r.out;
  EXPECT_EQ(billed[0].Find("ruc")->text(), kEmisor);
  EXPECT_EQ(billed[1].Find("ruc")->text(), "212222220011");
  EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(BillingCommandTest, TheEmisorIsMailedOnlyWithASender) {
  notify::FakeSES ses;
  FakeServer gateway([](const FakeRequest&) {
    return FakeResponse{400, "application/json", R"({"code":4001,"message":"Card not found"})"};
  });
  constexpr const char* kOther = "212222220011";
  addEmisor(kEmisor, now - std::chrono::hours(2));
  addEmisor(kOther, now - std::chrono::hours(2));
  env = {{"DLOCAL_API_URL", gateway.base_url()},
         {"DLOCAL_API_KEY", "k"},
         {"DLOCAL_SECRET_KEY", "s"},
         {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
         {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey},
         {"TESK_SES_ENDPOINT", ses.endpoint()}};
  auto only = [&](const std::string& ruc) {
    auto args = runArgs("run");
    args.insert(args.end(), {"--ruc", ruc});
    return Text(args);
  };
  // Without TESK_MAIL_FROM, the declined emisor waits until 2026-11-16 and SES receives nothing.
  auto r = only(kEmisor);
  EXPECT_EQ(r.out.rfind("211111110015  wait  month of 2026-11-15  retry on 2026-11-16\n", 0), 0u) << r.out;
  EXPECT_TRUE(ses.bodies().empty());

  // With a sender, the second emisor's decline is mailed once to the card's address.
  env["TESK_MAIL_FROM"] = "Orvalia <cobros@orvalia.uy>";
  r = only(kOther);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto mails = ses.bodies();
  ASSERT_EQ(mails.size(), 1u) << r.out;
  EXPECT_NE(mails[0].find("pagos@example.com"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("No pudimos cobrar la facturaci"), std::string::npos) << mails[0];
}

// How many descriptors of this process have the file at `path` open.
size_t openedHere(const std::string& path) {
  size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// Two runs at once tell a declined charge once: the second, started while
// SES holds the first one's mail, waits for the first to end and finds the
// decline told.
TEST_F(BillingCommandTest, TwoRunsAtOnceTellADeclineOnce) {
  std::promise<void> mailing;
  std::promise<void> go;
  notify::FakeSES ses;
  FakeServer gateway([](const FakeRequest&) {
    return FakeResponse{400, "application/json", R"({"code":4001,"message":"Card not found"})"};
  });
  addEmisor(kEmisor, now - std::chrono::hours(2));
  mailThrough(gateway, ses);
  // Only the first mail blocks: it signals `mailing`, then waits for `go`, holding the first run
  // inside its mail.
  ses.onMail([&mailing, released = go.get_future().share()](size_t taken) {
    if (taken != 1) return;
    mailing.set_value();
    released.wait();
  });
  testing::Ran first, second;
  std::atomic<bool> second_ended{false};
  std::thread one([&] { first = JSON(runArgs("run")); });
  mailing.get_future().wait();
  std::thread two([&] {
    second = JSON(runArgs("run"));
    second_ended = true;
  });
  // The first mail goes on once the second run waits for the first, its
  // lock file open beside the first one's (or, were there no lock, once
  // it has mailed too).
  const std::string lock = std::filesystem::canonical(billing).string() + ".billing-run.lock";
  // Stops waiting once the second run has the lock open, has mailed too, or has ended. Any of the
  // three keeps the test from hanging whether or not locking works.
  while (openedHere(lock) < 2 && ses.bodies().size() < 2 && !second_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  go.set_value();
  one.join();
  two.join();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  // Both runs end at wait, but only the first reports told. There is one mail and one gateway
  // request, so the second neither charged nor mailed.
  EXPECT_NE(first.out.find(R"("step":"wait")"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(R"("told":true)"), std::string::npos) << first.out;
  EXPECT_NE(second.out.find(R"("step":"wait")"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find(R"("told":true)"), std::string::npos) << second.out;
  EXPECT_EQ(ses.bodies().size(), 1u);
  EXPECT_EQ(gateway.requests().size(), 1u);

  // A dry run takes no lock: it waits for nothing and tells nobody.
  auto held = sys::LockFile(bg, lock, billing, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  auto dry = runArgs("run");
  dry.push_back("--dry-run");
  EXPECT_EQ(JSON(dry).status, 0);
  EXPECT_EQ(ses.bodies().size(), 1u);
}

// A run stopped by SIGTERM while SES has the decline's mail says so, and
// names the notice as one that may have gone; the next run neither mails
// nor posts it again.
TEST_F(BillingCommandTest, ARunStoppedDuringTheDeclinesMailToldItOnce) {
  notify::FakeSES ses;
  FakeServer gateway([](const FakeRequest&) {
    return FakeResponse{400, "application/json", R"({"code":4001,"message":"Card not found"})"};
  });
  addEmisor(kEmisor, now - std::chrono::hours(2));
  int64_t ana = 0;
  {
    auto people = accounts::Open(accountsPath);
    ASSERT_TRUE(people) << people.error().message();
    // Grants the emisor an admin and creates the chat database, so that the decline is also posted
    // to that member's chat thread.
    ASSERT_TRUE(people->AddEmisor(bg, accounts::Operator("test"), kEmisor));
    auto member = people->Grant(bg, accounts::Operator("test"), "ana@example.com", "Ana", kEmisor, "admin");
    ASSERT_TRUE(member) << member.error().message();
    ana = member->UserID;
    ASSERT_TRUE(chatlog::DB::Open(dir.Join("chat.sqlite")));
  }
  mailThrough(gateway, ses);
  auto args = runArgs("run");
  args.insert(args.end(), {"--chat", dir.Join("chat.sqlite")});

  // SES holds its answer; the stop comes once it has the mail.
  const base::Context stop = bg.WithCancel();
  // SES keeps its answer back. The hook cancels the context with SIGTERM as soon as SES has the
  // mail, so the stop lands while the mail is in flight.
  ses.holdAnswers();
  ses.onMail([&stop](size_t) { stop.CancelBySignal(SIGTERM); });
  auto r = Run(args, true, stop);
  ses.releaseAnswers();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // In text mode a failed run prints nothing on stdout. The error says the mail may have gone and
  // that the decline is recorded as told.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: 211111110015: stopped once the emisor was told of the decline of "
                       "tesk-211111110015-20261115-1 (its mail may have gone), which is recorded as told and not told "
                       "again: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("hint: the command was stopped by SIGTERM"), std::string::npos) << r.err;

  // The next run waits, tells nothing new (no "told" key), sends no second mail, and the chat
  // thread holds one post, counted by Delete's return value.
  r = JSON(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("step":"wait")"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(R"("told")"), std::string::npos) << r.out;
  EXPECT_EQ(ses.bodies().size(), 1u);
  auto chat = chatlog::DB::Open(dir.Join("chat.sqlite"));
  ASSERT_TRUE(chat);
  auto thread = chat->FindThread(bg, ana, kEmisor, "production");
  ASSERT_TRUE(thread) << thread.error().message();
  auto posts = chat->Delete(bg, thread->ID, now);  // how many there were
  ASSERT_TRUE(posts);
  EXPECT_EQ(*posts, 1);
}

// The disk fills once SES took the decline's mail: the failure names the
// notice and that the next run would mail it again, and its hint stamps it
// by hand; followed, the next run mails nothing.
TEST_F(BillingCommandTest, AStampLostToAFullDiskIsWrittenAsTheHintSays) {
  notify::FakeSES ses;
  FakeServer gateway([](const FakeRequest&) {
    return FakeResponse{400, "application/json", R"({"code":4001,"message":"Card not found"})"};
  });
  addEmisor(kEmisor, now - std::chrono::hours(2));
  mailThrough(gateway, ses);
  std::atomic<bool> full{false};
  ses.onMail([&full](size_t) { full = true; });
  auto r = [&] {
    // Commits to billing.sqlite fail with SQLITE_FULL once the hook has seen the mail. The decline
    // is therefore mailed but its stamp never commits.
    const tesk::testing::CommitFaultGuard filling(
        [&](const std::string& path) { return full && path.ends_with("/billing.sqlite") ? SQLITE_FULL : SQLITE_OK; });
    return Text(runArgs("run"));
  }();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("error: 211111110015: the notice of the decline of tesk-211111110015-20261115-1 to "
                       "pagos@example.com went, but the billing file could not stamp it as told, so the next run "
                       "mails it again: database or disk is full"),
            std::string::npos)
      << r.err;
  const std::string then = "then stamp it as told before any other run of billing run or retry, which would mail it "
                           "again (`";
  // Cuts the sqlite3 command out of the hint, between the backtick after `then` and the closing
  // "`), then run the same command again".
  const size_t at = r.err.find("hint: the disk holding ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const size_t from = r.err.find(then, at);
  ASSERT_NE(from, std::string::npos) << r.err;
  const size_t end = r.err.find("`), then run the same command again", from);
  ASSERT_NE(end, std::string::npos) << r.err;
  const std::string stamp = r.err.substr(from + then.size(), end - from - then.size());
  // The temporary path needs no quoting, and the SQL has no special characters, so it sits in
  // double quotes.
  EXPECT_EQ(stamp, "sqlite3 " + billing +
                       R"( "UPDATE attempts SET told_at = '2026-11-15T15:00:00Z' WHERE order_id = )"
                       R"('tesk-211111110015-20261115-1' AND told_at IS NULL")");
  ASSERT_EQ(ses.bodies().size(), 1u);

  // Running the hint's command through the shell stamps the decline. The following run then mails
  // nothing.
  auto stamped = tesk::testing::RunCommand({"sh", "-c", stamp});
  ASSERT_EQ(stamped.status, 0) << stamped.out << stamped.err;
  r = JSON(runArgs("run"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(R"("told")"), std::string::npos) << r.out;
  EXPECT_EQ(ses.bodies().size(), 1u);
}

// The parameter picks a real small disk (true) or injected faults (false), as the instantiation
// names show.
class BillingDiskTest : public BillingCommandTest, public ::testing::WithParamInterface<bool> {};

// The billing file's disk fills while SES holds its answer to a decline's
// mail, and stays full for the next two hourly runs: neither mails the
// decline again, each fails with the disk's hint. Once the disk is freed
// the decline is mailed once more, and only once.
TEST_P(BillingDiskTest, ADeclineHeldByAFullDiskIsMailedAtMostOnceMore) {
  std::filesystem::create_directory(dir.Join("disk"));
  tesk::testing::FillingDisk disk(GetParam(), dir.Join("disk"));
  // Skips when the platform cannot provide the filling disk.
  if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
  billing = disk.Join("billing.sqlite");
  notify::FakeSES ses;
  FakeServer gateway([](const FakeRequest&) {
    return FakeResponse{400, "application/json", R"({"code":4001,"message":"Card not found"})"};
  });
  addEmisor(kEmisor, now - std::chrono::hours(2));
  mailThrough(gateway, ses);
  const auto runAt = [&](int hour) {
    now = base::FromCivil(2026, 11, 15, hour, 0, 0, 0, 0);
    disk.NextRun();
    return Text(runArgs("run"));
  };
  // A first run finds SES refusing the mail: the decline is untold.
  ses.answer(400, "<ErrorResponse><Error><Code>MessageRejected</Code></Error></ErrorResponse>", "MessageRejected");
  EXPECT_EQ(runAt(15).status, 0);
  ses.answer(200, "");
  std::atomic<size_t> mails{0};
  // Every mail that SES accepts fills the disk right after.
  ses.onMail([&](size_t) {
    ++mails;
    disk.Fill();
  });

  // At 16:00 the mail goes but its stamp cannot be written.
  auto r = runAt(16);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("went, but the billing file could not stamp it as told"), std::string::npos) << r.err;
  // At 17:00 and 18:00 the run refuses to mail into a full disk, so the mail count stays at one.
  for (int hour : {17, 18}) {
    r = runAt(hour);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("error: 211111110015: the notice of the decline of tesk-211111110015-20261115-1 to "
                         "pagos@example.com was not mailed: the disk holding " +
                         billing + " has "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("so that what is sent can be recorded: this notice was not mailed\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("hint: the disk holding " + billing +
                         " is full: free space on it, then run the same command again"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(mails.load(), 1u);

  // Once the disk is freed, 19:00 mails the decline a second time and stamps it, and 20:00 mails
  // nothing: two mails in all.
  disk.Free();
  r = runAt(19);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(runAt(20).status, 0);
  EXPECT_EQ(mails.load(), 2u);
}

INSTANTIATE_TEST_SUITE_P(OnASmallDiskOrItsSeams, BillingDiskTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SmallDisk" : "Seams";
                         });

// ---- the built tesk-server ----

class BillingToolTest : public BillingCommandTest {
 protected:
  // tesk-server with only the gateway's settings in its environment.
  tesk::testing::Ran Tool(const std::string& gateway, std::vector<std::string> args) const {
    // `env -i` clears the environment except for PATH and the gateway settings, so no mailer is
    // configured. TESK_BINARY_DIR comes from the build.
    std::vector<std::string> argv = {"env",
                                     "-i",
                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "DLOCAL_API_URL=" + gateway,
                                     "DLOCAL_API_KEY=k",
                                     "DLOCAL_SECRET_KEY=s",
                                     std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tesk::testing::RunCommand(argv);
  }
  // The order_id of every charge request, with "?" for an unreadable body, sorted so the
  // comparison ignores which process sent it.
  static std::vector<std::string> chargedOrders(const FakeServer& gateway) {
    std::vector<std::string> out;
    for (const auto& req : gateway.requests()) {
      if (req.method != "POST") continue;
      auto v = base::json::Parse(req.body);
      out.push_back(v && v->Find("order_id") ? v->Find("order_id")->text() : "?");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BillingToolTest, TwoRunsAtOnceChargeEachOrderOnce) {
  // A slow gateway, so that the runs overlap.
  FakeServer gateway([](const FakeRequest& req) {
    if (req.method == "POST") {
      // Charge answers are slowed so that the two processes overlap; searches answer at once with
      // nothing found.
      return FakeResponse{200, "application/json", R"({"id":"D-1","amount":1218.78,"status":"PAID"})", {}, 400};
    }
    return FakeResponse{200, "application/json", R"({"data":[],"totalPages":1})"};
  });
  // Signed a minute ago: each month starts today, on the tool's own clock.
  const base::Time first =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - std::chrono::minutes(1);
  const std::vector<std::string> rucs = {kEmisor, "212222220011", "213333330018"};
  for (const auto& ruc : rucs) addEmisor(ruc, first);

  tesk::testing::Ran ran[2];
  {
    std::thread other([&] { ran[1] = Tool(gateway.base_url(), runArgs("run")); });
    ran[0] = Tool(gateway.base_url(), runArgs("run"));
    other.join();
  }
  for (const auto& r : ran) {
    // A run that meets the other's attempt first ends with that error.
    if (r.status != 0) {
      EXPECT_NE(r.out.find("the attempt is on record already"), std::string::npos) << r.out << r.err;
    }
  }
  const std::string day = billing::Day(first);
  std::vector<std::string> want;
  for (const auto& ruc : rucs) {
    // The expected order id drops the dashes from the day: 2026-11-15 becomes
    // tesk-<ruc>-20261115-1.
    want.push_back("tesk-" + ruc + "-" + day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2) + "-1");
  }
  // Across both processes, each of the three orders was charged exactly once, and each emisor has
  // a single paid attempt.
  EXPECT_EQ(chargedOrders(gateway), want);
  auto db = billingdb::Open(billing);
  ASSERT_TRUE(db);
  for (const auto& ruc : rucs) {
    auto attempts = db->Attempts(bg, ruc);
    ASSERT_TRUE(attempts);
    ASSERT_EQ(attempts->size(), 1u) << ruc;
    EXPECT_EQ((*attempts)[0].Status, "paid") << ruc;
  }
}

TEST_F(BillingToolTest, RetryAndShow) {
  FakeServer gateway([](const FakeRequest& req) {
    if (req.method == "POST") return FakeResponse{503, "text/plain", "busy"};
    return FakeResponse{200, "application/json", R"({"data":[],"totalPages":1})"};
  });
  const base::Time first =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - std::chrono::minutes(1);
  addEmisor(kEmisor, first);
  // The 503 leaves the first attempt unknown after one charge.
  ASSERT_EQ(Tool(gateway.base_url(), runArgs("run")).status, 0);
  ASSERT_EQ(chargedOrders(gateway).size(), 1u);

  auto retry = runArgs("retry");
  retry.insert(retry.end(), {"--ruc", kEmisor, "-o", "text"});
  // In the binary too, the retry only searches: its step is settle and the charge count stays at
  // one.
  auto r = Tool(gateway.base_url(), retry);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "211111110015  settle  month of " + billing::Day(first) + "\n");
  EXPECT_EQ(chargedOrders(gateway).size(), 1u);

  // billing show makes its database, at the schema's first version.
  const std::string fresh = dir.Join("fresh.sqlite");
  // An empty gateway URL does not matter to show. The new file's user_version below is 1.
  r = Tool("", {"billing", "show", "--billing", fresh, "--ruc", kEmisor, "-o", "text"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "211111110015  not_started  no card\n");
  auto version = tesk::testing::RunCommand({"sqlite3", fresh, "PRAGMA user_version"});
  EXPECT_EQ(version.out, "1\n") << version.err;
}

}  // namespace
}  // namespace tesk::cli
