// month show, month spreadsheet and month mail run in-process on a testing
// ledger of the sample emisor, the mail service a fake SES and the tesk API
// a fake, both on 127.0.0.1; "now" is the test's.
#include "internal/cli/month_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/filling_disk.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

constexpr std::string_view kMonth = "2026-10";
// 10:00 in Montevideo on 2026-11-02: October is over.
const base::Time kNovember = base::FromCivil(2026, 11, 2, 13, 0, 0, 0, 0);

class MonthCommandsTest : public ::testing::Test {
 protected:
  // `reach`: who may reach the fixture's folder.
  explicit MonthCommandsTest(tesk::testing::TempDir::Reach reach = tesk::testing::TempDir::Reach::kThisUser)
      : dir_("tesk-month-", reach) {}

  void SetUp() override {
    makeLedger();
    env_ = {{"TESK_MAIL_FROM", "Orvalia <no-reply@example.com>"},
            {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
            {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey},
            {"TESK_SES_ENDPOINT", ses_.endpoint()},
            {"TESK_TOKEN", "agent-token"},
            {"TESK_SERVER", api_.base_url()}};
  }

  // The sample emisor's testing ledger at ledger_, with its profile.
  void makeLedger() {
    auto made = ledger::Create(ledger_, "testing", base::FromCivil(2026, 10, 1, 12, 0, 0, 0, 0));
    ASSERT_TRUE(made) << made.error().message();
    profile_ = cfe::samples::Emisor();
    profile_.caes.clear();
    profile_.reports_since = "2026-10-01";
    profile_.monthly_mail.to = {"contador@example.com"};
    profile_.testing_mail_to = {"pruebas@example.com"};
    setProfile();
  }

  void setProfile() {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    auto st = book->SetProfile(base::Context::Background(), profile_, base::FromCivil(2026, 10, 1, 12, 0, 0, 0, 0));
    ASSERT_TRUE(st) << st.error().message();
  }

  // An e-Ticket A-1 of 2026-10-15, signed.
  void issueTicket() {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    cfe::Document sale = cfe::samples::Ticket();
    sale.issue_date = "2026-10-15";
    auto row = ledger::testing::SignedRow(profile_, sale, base::FromCivil(2026, 10, 15, 15, 0, 0, 0, 0));
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(ledger::testing::InsertCFE(*book, *row));
  }

  // The report of 2026-10-31 with DGI's receipt `status`.
  void reportLastDay(const std::string& status) {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    const base::Context ctx = base::Context::Background();
    auto built = book->BuildReport(ctx, "2026-10-31", sign::testing::Own(), kNovember - std::chrono::hours(20), true);
    ASSERT_TRUE(built && built->Built) << (built ? "held" : built.error().message());
    ASSERT_TRUE(book->RecordReportReceipt(ctx, built->Built->ID, {.Status = status, .Ack = "<ACKRepDiario/>"},
                                          kNovember - std::chrono::hours(19)));
  }

  Dependencies deps() const {
    Dependencies d = DefaultDependencies();
    d.now = [this] { return now_; };
    testing::SetEnvironment(d, env_);
    return d;
  }

  testing::ToolRan Run(std::vector<std::string> args, const Tool& tool = Server()) const {
    return testing::RunToolRead(tool, deps(), args);
  }
  testing::ToolRan Local(std::vector<std::string> args) const {
    args.insert(args.end(), {"--ledger", ledger_});
    return Run(args);
  }
  testing::ToolRan Remote(std::vector<std::string> args) const {
    args.insert(args.end(), {"--ruc", "210000000019"});
    return Run(args, Client());
  }

  std::string hint(const testing::ToolRan& r) const { return r.errorText("hint"); }

  // Takes away every try of the month: its mail is due again.
  void forgetTries() {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    const base::Context ctx = base::Context::Background();
    ASSERT_TRUE(ledger::LedgerAccess::write(*book, ctx, [&](sys::Tx& tx) -> base::Status {
      auto r = tx.Exec(ctx, "DELETE FROM monthly_mails");
      if (!r) return base::Fail(r.error());
      return base::Ok();
    }));
  }

  FakeResponse Answer(const FakeRequest& r) {
    auto it = answers_.find(r.method + " " + r.path);
    if (it == answers_.end()) {
      return {.status = 404,
              .content_type = "application/json",
              .body = R"({"ok":false,"error":{"code":"not_on_record","message":"no such thing"}})"};
    }
    return it->second(r);
  }

  base::Time now_ = kNovember;
  tesk::testing::TempDir dir_;
  std::string ledger_ = dir_.Join("219999990016.testing.sqlite");
  cfe::Issuer profile_;
  std::map<std::string, std::string> env_;
  notify::FakeSES ses_;
  std::map<std::string, std::function<FakeResponse(const FakeRequest&)>> answers_;
  FakeServer api_{[this](const FakeRequest& r) { return Answer(r); }};
};

TEST_F(MonthCommandsTest, TheMonthIsCheckedBeforeTheLedgerOrTheAPI) {
  const std::string missing = dir_.Join("210000000019.testing.sqlite");
  const std::vector<std::vector<std::string>> commands = {
      {"month", "show"}, {"month", "spreadsheet", "--out", dir_.Join("x.xlsx")}, {"month", "mail"}};
  for (const std::vector<std::string>& command : commands) {
    for (std::string month : {"2026-1", "2026-13"}) {
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--month", month});
      for (bool remote : {false, true}) {
        std::vector<std::string> road = args;
        if (remote) {
          road.insert(road.end(), {"--ruc", "210000000019"});
        } else {
          road.insert(road.end(), {"--ledger", missing});
        }
        testing::ToolRan r = Run(road, remote ? Client() : Server());
        SCOPED_TRACE(base::Join(road, " "));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.message(), "--month \"" + month + "\" is not a month AAAA-MM");
        EXPECT_EQ(hint(r), "e.g. --month 2026-12");
      }
    }
  }
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_FALSE(*sys::Exists(missing));
}

TEST_F(MonthCommandsTest, AMonthWithoutCFEShownAsText) {
  profile_.monthly_mail = {};
  setProfile();
  testing::ToolRan r = Local({"month", "show", "--month", "2026-10", "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2026-10, in pesos (credit notes subtract):\n"
            "  exempt 0,00; minimum rate net 0,00 VAT 0,00; basic rate net 0,00 VAT 0,00\n"
            "  VAT 0,00, total 0,00\n"
            "collections, not summed: 0; rejected by DGI, void: 0\n"
            "received through the exchange (partial), 0 CFE:\n"
            "  exempt 0,00; minimum rate net 0,00 VAT 0,00; basic rate net 0,00 VAT 0,00\n"
            "  VAT 0,00, total 0,00\n"
            "mail to the accountant: not sent; goes to nobody; last day's report: none yet\n");
}

TEST_F(MonthCommandsTest, TheViewSaysWhetherTheMonthEndedAndWhoGetsItsMail) {
  issueTicket();
  testing::ToolRan october = Local({"month", "show", "--month", "2026-10"});
  ASSERT_EQ(october.status, 0) << october.out;
  EXPECT_EQ(october.data("ended"), "true");
  EXPECT_EQ(october.data("mail"),
            R"({"settings":{"to":["contador@example.com"]},"addressees":["pruebas@example.com"],"sent":false,)"
            R"("attempts":[]})");
  testing::ToolRan november = Local({"month", "show", "--month", "2026-11", "-o", "text"});
  ASSERT_EQ(november.status, 0);
  EXPECT_TRUE(november.out.ends_with(
      "mail to the accountant: not sent; goes to pruebas@example.com; last day's report: none yet\n"))
      << november.out;
  EXPECT_EQ(Local({"month", "show", "--month", "2026-11"}).data("ended"), "false");
  testing::ToolRan text = Local({"month", "show", "--month", "2026-10", "-o", "text"});
  EXPECT_NE(text.out.find("  e-Ticket: 1, total "), std::string::npos) << text.out;
}

TEST_F(MonthCommandsTest, TheSpreadsheetGoesToANewFileOnly) {
  issueTicket();
  const std::string out = dir_.Join("d.xlsx");
  testing::ToolRan dry = Local({"month", "spreadsheet", "--month", "2026-10", "--out", out, "--dry-run", "-o", "text"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("would write ")) << dry.out;
  EXPECT_TRUE(dry.out.ends_with(" bytes to " + out + "\n")) << dry.out;
  EXPECT_FALSE(*sys::Exists(out));

  testing::ToolRan wrote = Local({"month", "spreadsheet", "--month", "2026-10", "--out", out, "-o", "text"});
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "wrote" + dry.out.substr(std::string("would write").size()));
  auto sheets = tesk::testing::RunCommand(
      {"python3", "-c",
       "import re, sys, zipfile\n"
       "print(re.findall(r'<sheet name=\"([^\"]*)\"', zipfile.ZipFile(sys.argv[1]).read('xl/workbook.xml').decode()))",
       out});
  EXPECT_EQ(sheets.out, "['Resumen', 'Comprobantes', 'Compras recibidas']\n") << sheets.err;

  for (bool dry_run : {false, true}) {
    std::vector<std::string> args = {"month", "spreadsheet", "--month", "2026-10", "--out", out};
    if (dry_run) args.push_back("--dry-run");
    testing::ToolRan again = Local(args);
    EXPECT_EQ(again.status, 3);
    EXPECT_EQ(again.code(), "output_exists");
  }

  // A name the folder takes, but not with the mark of its temporary file:
  // the write fails, and nothing reads as written.
  const std::string unwritable = dir_.Join(std::string(245, 'x') + ".xlsx");
  testing::ToolRan failed = Local({"month", "spreadsheet", "--month", "2026-10", "--out", unwritable, "-o", "text"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(failed.out, "") << failed.err;
  EXPECT_NE(failed.err.find(base::ErrnoText(ENAMETOOLONG)), std::string::npos) << failed.err;
  EXPECT_FALSE(*sys::Exists(unwritable));
}

TEST_F(MonthCommandsTest, TheMailNeedsItsSettings) {
  const std::string start = "set TESK_MAIL_FROM to an address, such as ";
  env_["TESK_MAIL_FROM"] = "";
  testing::ToolRan r = Local({"month", "mail", "--dry-run"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.code(), "mail_unconfigured");
  EXPECT_EQ(r.message(), "the mail settings are not in the environment");
  EXPECT_TRUE(hint(r).starts_with(start)) << hint(r);
  EXPECT_EQ(hint(r).find("AWS_"), std::string::npos) << "a dry run needs no keys: " << hint(r);
  // A sender set but malformed is told as such.
  env_["TESK_MAIL_FROM"] = "not an address";
  r = Local({"month", "mail", "--dry-run"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.message(), "TESK_MAIL_FROM holds \"not an address\", which is not an address: mail: no angle-addr");
  EXPECT_TRUE(hint(r).starts_with("correct TESK_MAIL_FROM: an address is bare")) << hint(r);
  // A sender or reply-to that mail cannot carry names its variable.
  const struct {
    std::string from, reply, message;
  } unmailable[] = {
      {"Orvalia <no-reply@example.com＠evil.example>", "",
       "TESK_MAIL_FROM holds \"no-reply@example.com＠evil.example\": the domain is not a host name"},
      {"no-reply@example.com", "ñandú@example.com",
       "TESK_MAIL_REPLY_TO holds \"ñandú@example.com\": the part before the @ is not plain ASCII"},
  };
  for (const auto& c : unmailable) {
    env_["TESK_MAIL_FROM"] = c.from;
    env_["TESK_MAIL_REPLY_TO"] = c.reply;
    testing::ToolRan r = Local({"month", "mail", "--dry-run"});
    EXPECT_EQ(r.code(), "mail_unconfigured");
    EXPECT_TRUE(r.message().starts_with(c.message)) << r.message();
  }
  env_.erase("TESK_MAIL_REPLY_TO");
  // A sender with a display name, a dry run and no keys: it runs.
  env_["TESK_MAIL_FROM"] = "Orvalia <no-reply@example.com>";
  env_.erase("AWS_ACCESS_KEY_ID");
  env_.erase("AWS_SECRET_ACCESS_KEY");
  testing::ToolRan dry = Local({"month", "mail", "--dry-run", "-o", "text"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "nothing to mail for 2026-10: awaiting_report\n");
  testing::ToolRan keyless = Local({"month", "mail"});
  EXPECT_EQ(keyless.status, 5);
}

TEST_F(MonthCommandsTest, TheScheduledRunWaitsThenMailsOnce) {
  // A month before reports_since (set so before any CFE: a later day than
  // one signed is refused).
  profile_.reports_since = "2026-11-01";
  setProfile();
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: before_reports\n");
  profile_.reports_since = "2026-10-01";
  setProfile();
  issueTicket();
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: awaiting_report\n");
  profile_.reports_since.clear();
  setProfile();
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: before_reports\n");

  // Nobody tests a testing ledger's mail: the schedule waits, a person is told.
  profile_.reports_since = "2026-10-01";
  profile_.testing_mail_to.clear();
  setProfile();
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: no_addressees\n");
  testing::ToolRan unset = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(unset.status, 4);
  EXPECT_EQ(unset.code(), "monthly_mail_unset");
  EXPECT_EQ(unset.message(), "nobody gets the monthly mail");
  EXPECT_EQ(unset.data("month"), "");

  // Before the last day's report is accepted a person's mail is preliminary
  // and the schedule still sends the final one.
  profile_.testing_mail_to = {"pruebas@example.com"};
  setProfile();
  testing::ToolRan early = Local({"month", "mail", "--month", "2026-10"});
  ASSERT_EQ(early.status, 0) << early.out;
  EXPECT_EQ(early.data("mail").find(R"({"final":false,"detail":"spreadsheet","pdfs_left_out":false,)"
                                    R"("to":["pruebas@example.com"],)"),
            0u)
      << early.out;
  reportLastDay("AR");
  testing::ToolRan final_run = Local({"month", "mail", "-o", "text"});
  ASSERT_EQ(final_run.status, 0) << final_run.err;
  EXPECT_TRUE(final_run.out.starts_with("mailed to pruebas@example.com: PRUEBA")) << final_run.out;
  EXPECT_NE(final_run.out.find("\n  attached resumen-219999990016-2026-10.xlsx ("), std::string::npos);
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: sent\n");
  EXPECT_EQ(ses_.bodies().size(), 2u);
}

TEST_F(MonthCommandsTest, RefusedScheduledMailsRaiseTheAlertUntilOneGoes) {
  issueTicket();
  reportLastDay("AR");
  ses_.answer(500, R"({"message":"throttled"})", "InternalFailure");
  for (int run = 1; run <= 2; ++run) {
    now_ = kNovember + std::chrono::hours(run);
    testing::ToolRan r = Local({"month", "mail", "-o", "text"});
    EXPECT_EQ(r.status, 0) << run << r.err;
    EXPECT_TRUE(r.out.starts_with("SES did not take the mail of 2026-10, tried again next run: SES 500")) << r.out;
  }
  now_ = kNovember + std::chrono::hours(3);
  testing::ToolRan third = Local({"month", "mail"});
  EXPECT_EQ(third.status, 4);
  EXPECT_EQ(third.code(), "attention_needed");
  EXPECT_NE(third.data("alerts").find(R"("kind":"monthly_mail_failed","subject":"2026-10")"), std::string::npos)
      << third.out;
  now_ = kNovember + std::chrono::hours(4);
  testing::ToolRan tolerated = Local({"month", "mail", "--alerts-ok", "-o", "text"});
  EXPECT_EQ(tolerated.status, 0);
  EXPECT_NE(tolerated.out.find("\nALERT monthly_mail_failed (2026-10): the summary of 2026-10 for the accountant "
                               "failed 4 times"),
            std::string::npos)
      << tolerated.out;

  // A person's refused mail fails with the record beside it.
  testing::ToolRan person = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(person.status, 6);
  EXPECT_EQ(person.code(), "mail_failed");
  EXPECT_TRUE(person.message().starts_with("mail not sent: SES 500")) << person.message();
  EXPECT_EQ(hint(person), "SES is in trouble: the next runs try again; the attempt is on record");
  EXPECT_EQ(person.data("month"), R"("2026-10")");
  EXPECT_NE(person.data("failure"), "");

  ses_.answer(200, "");
  now_ = kNovember + std::chrono::hours(5);
  testing::ToolRan sent = Local({"month", "mail"});
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(sent.data("alerts"), "[]");
  auto book = ledger::Open(ledger_);
  ASSERT_TRUE(book);
  auto open = book->OpenAlerts(base::Context::Background());
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  EXPECT_EQ(Local({"month", "mail"}).data("waiting"), R"("sent")");
}

// Runs of different mailing commands mail different rows and never wait on
// each other: a notify and a month mail started while a deliver mails, its
// first mail held by SES until they ended, end 0 before it does, each mail
// going once.
TEST_F(MonthCommandsTest, NotifyAndMonthMailGoWhileADeliverMails) {
  profile_.regime_entry = "2012-06-01";
  profile_.verification_url = "https://ejemplo.com.uy/verificar";
  setProfile();
  issueTicket();
  reportLastDay("AR");
  constexpr int kBuyers = 10;
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    const base::Context ctx = base::Context::Background();
    for (int n = 2; n <= kBuyers + 1; ++n) {
      cfe::Document sale = cfe::samples::Ticket();
      sale.issue_date = "2026-11-01";
      sale.number = n;
      auto row = ledger::testing::SignedRow(profile_, sale, kNovember - std::chrono::hours(12));
      ASSERT_TRUE(row) << row.error().message();
      row->MustSend = false;
      ASSERT_TRUE(ledger::testing::InsertCFE(*book, *row));
      ASSERT_TRUE(book->RequestDelivery(ctx, sale.type, sale.series, n, base::Format("comprador%d@example.com", n),
                                        "person", kNovember - std::chrono::hours(12)));
    }
    ASSERT_TRUE(book->RecordAlerts(ctx, "check", {{"cae_expiring", "101", "the CAE expires", "El CAE vence"}},
                                   kNovember - std::chrono::hours(1)));
  }
  env_["TESK_OPS_EMAILS"] = "ops@example.com";
  ses_.holdAnswers("comprador");

  std::atomic<bool> delivered = false;
  testing::ToolRan deliver;
  std::thread mailing([&] {
    deliver = Local({"deliver"});
    delivered = true;
  });
  EXPECT_TRUE(ses_.waitForMails(1));
  testing::ToolRan notified, month;
  std::thread other([&] { notified = Local({"notify"}); });
  month = Local({"month", "mail"});
  other.join();
  EXPECT_FALSE(delivered) << "the deliver run ended first";
  ses_.releaseAnswers();
  mailing.join();
  EXPECT_EQ(deliver.status, 0) << deliver.out;
  EXPECT_EQ(notified.status, 0) << notified.out;
  EXPECT_EQ(notified.data("alerts"), "1");
  EXPECT_EQ(month.status, 0) << month.out;
  EXPECT_EQ(month.data("mail").find(R"({"final":true,)"), 0u) << month.out;

  std::map<std::string, int> mails;
  for (const std::string& body : ses_.bodies()) {
    const base::json::Value sent = *base::json::Parse(body);
    for (const auto& to : sent.Find("Destination")->Find("ToAddresses")->items()) ++mails[to.text()];
  }
  EXPECT_EQ(mails.size(), static_cast<size_t>(kBuyers + 2));
  for (const auto& [to, times] : mails) EXPECT_EQ(times, 1) << to;
  EXPECT_EQ(mails.count("ops@example.com"), 1u);
  EXPECT_EQ(mails.count("pruebas@example.com"), 1u);
}

// The ledger among users: its folder shared with a group of an owner and a
// member, as a shop's host runs it. As root, children take the two users.
class SharedLedgerTest : public MonthCommandsTest {
 protected:
  SharedLedgerTest() : MonthCommandsTest(tesk::testing::TempDir::Reach::kEveryUser) {}

  static constexpr uid_t kOwner = 1;
  static constexpr uid_t kMember = 2;
  static constexpr gid_t kGroup = 65534;

  void SetUp() override {
    MonthCommandsTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "taking two other users needs root";
    profile_.regime_entry = "2012-06-01";
    profile_.verification_url = "https://ejemplo.com.uy/verificar";
    setProfile();
    env_["TESK_OPS_EMAILS"] = "ops@example.com";
    ASSERT_EQ(::chown(dir_.path().c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0770), 0);
    auto resolved = sys::ResolvePath(ledger_);
    ASSERT_TRUE(resolved);
    real_ = *resolved;
  }

  // The ledger and the files SQLite keeps beside it made the owner's, with
  // permission bits `mode`.
  void ownersWith(mode_t mode) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = ledger_ + suffix;
      ASSERT_EQ(::chown(file.c_str(), kOwner, kGroup), 0) << file;
      ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file;
    }
  }

  // Something for each mailing command to mail: a delivery of e-Ticket A-2
  // asked, the month's last report accepted, an alert for the operators.
  void dueEverywhere() {
    issueTicket();
    {
      auto book = ledger::Open(ledger_);
      ASSERT_TRUE(book);
      const base::Context ctx = base::Context::Background();
      cfe::Document sale = cfe::samples::Ticket();
      sale.issue_date = "2026-11-01";
      sale.number = 2;
      auto row = ledger::testing::SignedRow(profile_, sale, kNovember - std::chrono::hours(12));
      ASSERT_TRUE(row) << row.error().message();
      row->MustSend = false;
      ASSERT_TRUE(ledger::testing::InsertCFE(*book, *row));
      ASSERT_TRUE(book->RequestDelivery(ctx, sale.type, sale.series, 2, "comprador@example.com", "person",
                                        kNovember - std::chrono::hours(12)));
      ASSERT_TRUE(book->RecordAlerts(ctx, "check", {{"cae_expiring", "101", "the CAE expires", "El CAE vence"}},
                                     kNovember - std::chrono::hours(1)));
    }
    reportLastDay("AR");
  }

  // How `args` on the ledger ended as `uid`: its exit status, then its
  // failure's message and hint when it failed.
  std::string runs(uid_t uid, std::vector<std::string> args) {
    return tesk::testing::AsUser(uid, kGroup, [&] {
      testing::ToolRan r = Local(std::move(args));
      if (r.status == 0) return std::string("0");
      return base::Format("%d %s\nhint: %s", r.status, r.message(), hint(r));
    });
  }
  // Whether `uid` takes the sender lock of a sync.
  std::string sends(uid_t uid) {
    return tesk::testing::AsUser(uid, kGroup, [&] {
      StringWriter err;
      auto lock = senderLock(base::Context::Background(), ledger_, deps(), err);
      return lock ? "taken" + err.str() : lock.error().message();
    });
  }
  // The lock files in the ledger's folder.
  std::vector<std::string> locks() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().extension() == ".lock") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string real_;  // the ledger's path, resolved, as its locks are beside it
};

// A member who may only read the ledger mails nothing it could not record,
// and takes no lock its writers would wait for: it is refused first, told
// every step that lets the group write the ledger. In a folder the group
// may write in, it moves and removes the files beside the ledger itself.
TEST_F(SharedLedgerTest, AMemberWhoMayOnlyReadMailsNothing) {
  ASSERT_NO_FATAL_FAILURE(dueEverywhere());
  ASSERT_NO_FATAL_FAILURE(ownersWith(0640));
  const std::string owner = sys::UserName(kOwner);
  const std::string refused =
      "1 this user may read but not write " + real_ + "\nhint: run the command as " + owner + ", the user " + real_ +
      " belongs to; or, for the members of its group " + sys::GroupName(kGroup) + " to write it: as root or as " +
      owner + ", give the group read and write permission on it (`test ! -L " + real_ + " && chmod g+rw -- " + real_ +
      "`); " + testing::NoneOpenText(real_) + ", move the -shm out of the database's "
      "folder rather than remove it: it has no mark that tells SQLite's, so it may be another's own file, and SQLite "
      "makes its own again (`ls -l -- " + real_ + "-shm` shows whose it is); remove the -wal, which holds nothing "
      "the database needs while it is empty, as it was at this refusal (`find " + real_ + "-wal -maxdepth 0 -type f "
      "-empty -delete` removes it only then; if a run has written pages in it since, it is kept, and the same "
      "command run again tells what to do with it), then run the same command again";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"notify"}, {"month", "mail"}, {"deliver"}}) {
    EXPECT_EQ(runs(kMember, args), refused) << args[0];
  }
  EXPECT_EQ(sends(kMember), "this user may read but not write " + real_);
  EXPECT_TRUE(ses_.bodies().empty());
  EXPECT_TRUE(locks().empty());
  // What was due goes with the owner's runs.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"notify"}, {"month", "mail"}, {"deliver"}}) {
    EXPECT_EQ(runs(kOwner, args), "0") << args[0];
  }
  EXPECT_EQ(ses_.bodies().size(), 3u);
}

// A ledger shared with its group after its owner's runs: the lock files and
// the files SQLite keeps beside it were made owner-only, and a member is
// told of all of them at once, with the commands that mend them; the
// owner's next run brings them to the ledger, and the member's runs go.
TEST_F(SharedLedgerTest, ALedgerSharedAfterUseServesItsGroupAfterItsOwnersNextRun) {
  ASSERT_NO_FATAL_FAILURE(ownersWith(0600));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"deliver"}, {"notify"}, {"month", "mail"}}) {
    EXPECT_EQ(runs(kOwner, args), "0") << args[0];
  }
  EXPECT_EQ(sends(kOwner), "taken");
  ASSERT_EQ(locks(), (std::vector<std::string>{"219999990016.testing.sqlite.deliver.lock",
                                               "219999990016.testing.sqlite.lock",
                                               "219999990016.testing.sqlite.month-mail.lock",
                                               "219999990016.testing.sqlite.notify.lock"}));
  ASSERT_EQ(::chmod(ledger_.c_str(), 0660), 0);

  const std::string owner = sys::UserName(kOwner);
  std::vector<std::string> told;
  std::string words;
  for (const char* suffix : {".lock", ".deliver.lock", ".notify.lock", ".month-mail.lock"}) {
    told.push_back(real_ + suffix + " belongs to " + owner);
  }
  for (const char* suffix : {".lock", ".deliver.lock", ".notify.lock", ".month-mail.lock"}) {
    words += " " + real_ + suffix;
  }
  // The -wal and -shm stop every command, the lock files only those that
  // take them: a read command too is told of them all, each with what it
  // stops.
  const std::string strays = base::Format(
      "1 %[1]s-wal belongs to %[2]s and %[1]s-shm belongs to %[2]s, and this user may not read them, so the database "
      "%[1]s cannot be read; %[3]s and %[4]s, and this user may not open them, so `sync`, `envelope send`, `envelope "
      "status`, `report send`, `deliver`, `notify` and `month mail` cannot run on it; no other command takes them\n"
      "hint: " + testing::NoneOpenText(real_) + ", move the -shm out of the database's folder rather than remove it: it has no mark that tells SQLite's, so it may be another's "
      "own file, and SQLite makes its own again (`ls -l -- %[1]s-shm` shows whose it is); remove the -wal, which "
      "holds nothing the database needs while it is empty, as it was at this refusal (`find %[1]s-wal -maxdepth 0 "
      "-type f -empty -delete` removes it only then; if a run has written pages in it since, it is kept, and the "
      "same command run again tells what to do with it); remove the lock files, which hold nothing the database "
      "needs (`rm --%[5]s`), then run the same command again",
      real_, owner, base::Join({told.begin(), told.end() - 1}, ", "), told.back(), words);
  EXPECT_EQ(runs(kMember, {"deliver"}), strays);
  EXPECT_EQ(runs(kMember, {"notify"}), strays);
  EXPECT_EQ(runs(kMember, {"ledger", "show"}), strays);

  EXPECT_EQ(runs(kOwner, {"deliver"}), "0");
  ASSERT_NO_FATAL_FAILURE(dueEverywhere());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"deliver"}, {"notify"}, {"month", "mail"}}) {
    EXPECT_EQ(runs(kMember, args), "0") << args[0];
  }
  EXPECT_EQ(sends(kMember), "taken");
  EXPECT_EQ(ses_.bodies().size(), 3u);
  for (const std::string& lock : locks()) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join(lock).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << lock;
    EXPECT_EQ(st.st_gid, kGroup) << lock;
  }
}

// A month mail SES answered 200 {} (no MessageId) may have gone, whichever
// road tried it: it is on record as such and held a day, so a second run at
// once, scheduled or asked for, sends nothing. Nothing reads "not sent";
// the scheduled run still ends 0 and a person's mail_failed.
TEST_F(MonthCommandsTest, AMailThatMayHaveGoneIsHeldADay) {
  issueTicket();
  reportLastDay("AR");
  ses_.answer(200, "{}");
  testing::ToolRan scheduled = Local({"month", "mail", "-o", "text"});
  EXPECT_EQ(scheduled.status, 0) << scheduled.err;
  EXPECT_EQ(scheduled.out,
            "the mail of 2026-10 may have gone, but SES did not confirm it; the attempt is on record, and the mail "
            "is held a day before it goes again: SES answer: no MessageId\n");
  // month show, where the hold's hint sends the operator, tells the try.
  testing::ToolRan shown = Local({"month", "show", "--month", "2026-10", "-o", "text"});
  EXPECT_NE(shown.out.find("mail to the accountant: may have gone (SES did not confirm it); goes to "
                           "pruebas@example.com; last day's report: AR\n  tried 2026-11-02T13:00:00Z, final, by "
                           "schedule, to pruebas@example.com: may have gone: SES answer: no MessageId\n"),
            std::string::npos)
      << shown.out;
  const std::string held =
      "the mail of 2026-10 may have gone at 2026-11-02T10:00:00-03:00 and is held until 2026-11-03T10:00:00-03:00, "
      "so that nobody gets it twice: SES answer: no MessageId";
  now_ = kNovember + std::chrono::hours(1);
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: may_have_gone\n");
  testing::ToolRan refused = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(refused.status, 6);
  EXPECT_EQ(refused.code(), "mail_failed");
  EXPECT_EQ(refused.message(), held);
  EXPECT_EQ(hint(refused),
            "nothing was mailed now; once the hold ends, tesk-server month mail --month 2026-10 mails it again "
            "(tesk-server month show --month 2026-10 lists the tries)");
  EXPECT_EQ(ses_.bodies().size(), 1u);

  // A person's a day later, twice.
  now_ = kNovember + std::chrono::hours(24);
  testing::ToolRan person = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(person.status, 6);
  EXPECT_EQ(person.code(), "mail_failed");
  EXPECT_EQ(person.message(), "mail may have gone: SES answer: no MessageId");
  EXPECT_EQ(hint(person),
            "the answer did not come from SES, or was cut: check TESK_SES_ENDPOINT (set here in place of the region's "
            "SES address; unset, mail goes to the region's) and any proxy between the host and SES; the mail may have "
            "gone; the attempt is on record, and the mail is held a day before it goes again");
  EXPECT_EQ(person.data("failure"), R"("SES answer: no MessageId")");
  testing::ToolRan again = Local({"month", "mail", "--month", "2026-10", "-o", "text"});
  EXPECT_EQ(again.status, 6);
  EXPECT_TRUE(again.err.starts_with("error: the mail of 2026-10 may have gone at 2026-11-03T10:00:00-03:00 ")) << again.err;
  EXPECT_EQ(again.err.find("not sent"), std::string::npos) << again.err;
  EXPECT_EQ(ses_.bodies().size(), 2u);

  ses_.answer(200, "");
  now_ = kNovember + std::chrono::hours(48);
  EXPECT_EQ(Local({"month", "mail"}).data("mail").find(R"({"final":true,)"), 0u);
  EXPECT_EQ(Local({"month", "mail"}).data("waiting"), R"("sent")");
  EXPECT_EQ(ses_.bodies().size(), 3u);
}

// month mail stopped by SIGTERM while SES holds the mail never reads as
// done, nor as nothing mailed: the try is on record as one that may have
// gone, the run fails as stopped and says until when the mail is held and
// what mails it then; a run at once sends nothing, and once the hold ends
// what the hint names mails it.
TEST_F(MonthCommandsTest, AStoppedRunSaysTheMailMayHaveGone) {
  issueTicket();
  reportLastDay("AR");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // its start
    std::string then;
  };
  const Case cases[] = {
      {{"month", "mail"}, "context canceled by SIGTERM", "the next run mails the month"},
      {{"month", "mail", "--month", "2026-10"}, "mail may have gone: SES: ",
       "tesk-server month mail --month 2026-10 mails it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then);
    const base::Context ctx = base::Context::Background().WithCancel();
    std::promise<void> ended;
    ses_.onMail([&ctx, gone = ended.get_future().share()](size_t) {
      ctx.CancelBySignal(SIGTERM);
      gone.wait();
    });
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--ledger", ledger_});
    const testing::ToolRan stopped = testing::RunToolRead(Server(), deps(), args, {}, ctx);
    ended.set_value();
    ses_.onMail(nullptr);
    const size_t mailed = ses_.bodies().size();
    EXPECT_NE(stopped.status, 0);
    EXPECT_NE(stopped.out.find(R"("ok":false)"), std::string::npos) << stopped.out;
    EXPECT_EQ(stopped.code(), "internal");
    EXPECT_TRUE(stopped.message().starts_with(c.message)) << stopped.message();
    EXPECT_TRUE(stopped.message().ends_with("context canceled by SIGTERM")) << stopped.message();
    const std::string until = calendar::Instant(now_ + std::chrono::hours(24));
    EXPECT_EQ(hint(stopped), "the command was stopped by SIGTERM; the mail of 2026-10 was handed to SES and may have "
                             "gone: its try is on record and holds the mail until " +
                                 until + ", after which " + c.then +
                                 " (tesk-server month show --month 2026-10 lists the tries)");
    EXPECT_EQ(stopped.data("may_have_gone"), "true");
    EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: may_have_gone\n");
    EXPECT_EQ(Local({"month", "mail", "--month", "2026-10"}).code(), "mail_failed");
    EXPECT_EQ(ses_.bodies().size(), mailed);

    now_ += std::chrono::hours(24);
    EXPECT_EQ(Local(c.args).status, 0);
    EXPECT_EQ(ses_.bodies().size(), mailed + 1);
    EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: sent\n");
    forgetTries();
  }
}

// month mail stopped by SIGTERM just before its mail is handed to SES (the
// stop comes as its try is written) mails nothing, leaves no try, and says
// what the next run does: three such stops of the schedule raise no alert.
TEST_F(MonthCommandsTest, AStopBeforeTheHandoverLeavesNoTry) {
  issueTicket();
  reportLastDay("AR");
  const std::vector<std::vector<std::string>> runs = {
      {"month", "mail"}, {"month", "mail"}, {"month", "mail"}, {"month", "mail", "--month", "2026-10"}};
  for (size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE(run);
    now_ = kNovember + std::chrono::hours(run);
    const base::Context ctx = base::Context::Background().WithCancel();
    std::vector<std::string> args = runs[run];
    args.insert(args.end(), {"--ledger", ledger_});
    const testing::ToolRan stopped = [&] {
      const tesk::testing::CommitFaultGuard stopping([&](const std::string&) {
        ctx.CancelBySignal(SIGTERM);
        return SQLITE_OK;
      });
      return testing::RunToolRead(Server(), deps(), args, {}, ctx);
    }();
    EXPECT_EQ(stopped.code(), "internal");
    EXPECT_TRUE(stopped.message().starts_with(
        "the mail of 2026-10 to pruebas@example.com was not sent, and no try of it is on record: SES: "))
        << stopped.message();
    EXPECT_EQ(hint(stopped), run < 3 ? "the command was stopped by SIGTERM; nothing was mailed and no try is on "
                                       "record: the next run mails the month when it is due"
                                     : "the command was stopped by SIGTERM; nothing was mailed and no try is on "
                                       "record: tesk-server month mail --month 2026-10 mails it");
  }
  EXPECT_TRUE(ses_.bodies().empty());
  testing::ToolRan shown = Local({"month", "show", "--month", "2026-10"});
  EXPECT_NE(shown.data("mail").find(R"("attempts":[])"), std::string::npos) << shown.out;
  testing::ToolRan next = Local({"month", "mail"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.data("alerts"), "[]");
  EXPECT_EQ(ses_.bodies().size(), 1u);
}

// A full disk: when the try cannot be written before the send nothing is
// mailed and the failure says so; when the record after SES's answer
// fails, the failure names the mail that went and its hold, and running
// again as the hint says mails nothing before the hold ends.
TEST_F(MonthCommandsTest, AFullDiskNeverMailsTheMonthTwice) {
  issueTicket();
  reportLastDay("AR");
  const testing::ToolRan unmarked = [&] {
    const tesk::testing::CommitFaultGuard full(
        [&](const std::string& file) { return file == ledger_ ? SQLITE_FULL : SQLITE_OK; });
    return Local({"month", "mail"});
  }();
  EXPECT_EQ(unmarked.code(), "internal");
  EXPECT_EQ(unmarked.message(), "the mail of 2026-10 to pruebas@example.com was not sent: its try could not be "
                                "written before it went: database or disk is full");
  EXPECT_EQ(hint(unmarked), "the disk holding " + ledger_ + " is full: free space on it, then run the same command "
                            "again");
  EXPECT_TRUE(ses_.bodies().empty());

  // Full once SES took the mail.
  const testing::ToolRan unrecorded = [&] {
    const tesk::testing::CommitFaultGuard full(
        [&](const std::string& file) { return file == ledger_ && !ses_.bodies().empty() ? SQLITE_FULL : SQLITE_OK; });
    return Local({"month", "mail"});
  }();
  EXPECT_EQ(unrecorded.code(), "internal");
  EXPECT_EQ(unrecorded.message(),
            "the mail of 2026-10 to pruebas@example.com went, but its record failed: database or disk is full; the "
            "try written before it stays, as one that may have gone, and holds the month's mail until "
            "2026-11-03T10:00:00-03:00");
  EXPECT_EQ(hint(unrecorded), "the disk holding " + ledger_ + " is full: free space on it, then run the same "
                              "command again: the held mail does not go again before its hold ends");
  EXPECT_EQ(ses_.bodies().size(), 1u);
  for (const auto& args : {std::vector<std::string>{"month", "mail", "-o", "text"},
                           std::vector<std::string>{"month", "mail", "--month", "2026-10", "-o", "text"}}) {
    testing::ToolRan again = Local(args);
    EXPECT_TRUE(again.out == "nothing to mail for 2026-10: may_have_gone\n" ||
                again.err.starts_with("error: the mail of 2026-10 may have gone at "))
        << again.out << again.err;
  }
  now_ = kNovember + std::chrono::hours(24);
  EXPECT_EQ(Local({"month", "mail"}).status, 0);
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: sent\n");
  EXPECT_EQ(ses_.bodies().size(), 2u);
}

// The ledger's disk fills while SES holds the month's mail, and stays full:
// the record fails and the mail is held a day; after each hold nothing is
// sent while the disk has no room for the record, each run saying so with
// the disk's hint; once it is freed the mail goes once more, and only once.
// So for the schedule and for a person's mail alike. The disk is a small
// tmpfs (as root), or the seams that stand for one.
class MonthOnAFullDiskTest : public MonthCommandsTest,
                             public ::testing::WithParamInterface<bool> {};  // a small disk, else the seams

TEST_P(MonthOnAFullDiskTest, AHeldMailGoesOnceMoreInAll) {
  for (const auto& args : {std::vector<std::string>{"month", "mail"},
                           std::vector<std::string>{"month", "mail", "--month", "2026-10"}}) {
    SCOPED_TRACE(args.size());
    tesk::testing::TempDir folder("tesk-full-disk-");
    tesk::testing::FillingDisk disk(GetParam(), folder.path());
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    ledger_ = disk.Join("219999990016.testing.sqlite");
    ASSERT_NO_FATAL_FAILURE(makeLedger());
    issueTicket();
    reportLastDay("AR");
    now_ = kNovember;
    const size_t before = ses_.bodies().size();
    ses_.onMail([&disk](size_t) { disk.Fill(); });
    const auto run = [&](const std::vector<std::string>& a) {
      disk.NextRun();
      return Local(a);
    };
    const std::string disk_hint =
        "the disk holding " + ledger_ + " is full: free space on it, then run the same command again";

    const testing::ToolRan unrecorded = run(args);
    EXPECT_EQ(unrecorded.code(), "internal") << unrecorded.out << unrecorded.err;
    EXPECT_TRUE(unrecorded.message().starts_with(
        "the mail of 2026-10 to pruebas@example.com went, but its record failed: "))
        << unrecorded.message();
    EXPECT_EQ(hint(unrecorded), disk_hint + ": the held mail does not go again before its hold ends");
    for (int hold = 1; hold <= 4; ++hold) {
      SCOPED_TRACE(hold);
      now_ = kNovember + std::chrono::hours(24 * hold);
      const testing::ToolRan refused = run(args);
      EXPECT_EQ(refused.code(), "internal") << refused.out << refused.err;
      EXPECT_TRUE(refused.message().starts_with("the mail of 2026-10 to pruebas@example.com: the disk holding " +
                                                ledger_ + " has "))
          << refused.message();
      EXPECT_TRUE(refused.message().ends_with(
          " KiB available (as df shows it), less than the 1024 KiB kept so that what is sent can be recorded: "
          "nothing was sent"))
          << refused.message();
      EXPECT_EQ(hint(refused), disk_hint);
    }
    EXPECT_EQ(ses_.bodies().size(), before + 1);

    disk.Free();
    const testing::ToolRan freed = run(args);
    EXPECT_EQ(freed.status, 0) << freed.out << freed.err;
    EXPECT_EQ(run({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: sent\n");
    ses_.onMail(nullptr);
    EXPECT_EQ(ses_.bodies().size(), before + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, MonthOnAFullDiskTest, ::testing::Bool(),
                         [](const auto& small) { return small.param ? "SmallDisk" : "Seams"; });

// The record of SES's answer waits for another writer of the ledger as long
// as it must, and says so once on standard error, naming the ledger, the
// mail and the end of the hold that keeps it from going twice.
TEST_F(MonthCommandsTest, TheRecordSaysOnceThatItWaitsForAnotherWriter) {
  issueTicket();
  reportLastDay("AR");
  std::optional<sys::Database> other;
  ses_.onMail([&](size_t) {
    auto db = sys::Database::Open(ledger_);
    ASSERT_TRUE(db) << db.error().message();
    other.emplace(std::move(*db));
    ASSERT_EQ(sqlite3_exec(other->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  sys::SetRecordAfterSendHook([&](int attempt) {
    if (attempt == 2) {
      EXPECT_EQ(sqlite3_exec(other->handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  });
  testing::ToolRan waited = Local({"month", "mail", "-o", "text"});
  sys::SetRecordAfterSendHook(nullptr);
  ses_.onMail(nullptr);
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.err, "the mail of 2026-10 to pruebas@example.com may have reached its recipient; its record "
                        "waits for another run writing " + ledger_ + ", however long that takes; stopped now, the try "
                        "written before it stays, as one that may have gone, and holds the month's mail until "
                        "2026-11-03T10:00:00-03:00\n");
  EXPECT_EQ(Local({"month", "mail", "-o", "text"}).out, "nothing to mail for 2026-10: sent\n");
}

// month mail tells a refusal SES names as notify does: one for the host's
// clock names the clock.
TEST_F(MonthCommandsTest, AFailedMailIsToldAsNotifyTellsIt) {
  issueTicket();
  reportLastDay("AR");
  ses_.answer(400, R"({"message":"Request has expired."})", "RequestExpired");
  testing::ToolRan person = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(person.status, 6);
  EXPECT_EQ(person.code(), "mail_failed");
  EXPECT_TRUE(person.message().starts_with("mail not sent: ")) << person.message();
  EXPECT_EQ(hint(person),
            "SES refused the request as dated more than 15 minutes off its own clock (RequestExpired): set the host's "
            "clock right (NTP); the attempt is on record");
}

// An addressee recorded before the address rule refused it is left out and
// named with its mend; with none left, SES is not asked and the hint names
// the field to mend, not SES's credentials. A mail SES refuses as its own
// is told by its addresses too.
TEST_F(MonthCommandsTest, AnAddresseeMailCannotCarryIsLeftOutAndNamed) {
  issueTicket();
  reportLastDay("AR");
  const auto store = [&](std::vector<std::string> testing_mail_to) {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    profile_.testing_mail_to = std::move(testing_mail_to);
    ASSERT_TRUE(ledger::testing::InsertProfile(*book, profile_, kNovember - std::chrono::hours(1)));
  };
  store({"pruebas@example.com", "ana..lopez@example.com"});
  const std::string why =
      R"("ana..lopez@example.com": the part before the @ is not ASCII letters, digits and the signs )"
      R"(!#$%&'*+-/=?^_`{|}~ between single dots: it has two dots in a row)";
  testing::ToolRan mailed = Local({"month", "mail", "--month", "2026-10", "-o", "text"});
  // The others got it; the run fails naming the one left out, and month
  // show names it until it is mended.
  EXPECT_EQ(mailed.status, 6) << mailed.err;
  EXPECT_TRUE(mailed.out.starts_with("mailed to pruebas@example.com: ")) << mailed.out;
  const std::string left_out = "left out ana..lopez@example.com: " + why +
                               "; correct testing_mail_to with tesk profile set\n";
  EXPECT_TRUE(mailed.out.ends_with(left_out)) << mailed.out;
  EXPECT_EQ(mailed.err, "error: the mail of 2026-10 left out ana..lopez@example.com (" + why +
                            ")\nhint: correct the profile's testing_mail_to with tesk-server profile set; then "
                            "tesk-server month mail --month 2026-10 mails the month to every addressee, again to "
                            "those who got it (tesk-server month show --month 2026-10 names those left out until "
                            "then)\n");
  ASSERT_EQ(ses_.bodies().size(), 1u);
  testing::ToolRan shown = Local({"month", "show", "--month", "2026-10", "-o", "text"});
  EXPECT_TRUE(shown.out.ends_with(left_out)) << shown.out;
  EXPECT_NE(Local({"month", "show", "--month", "2026-10"}).data("mail").find(
                R"("left_out":[{"address":"ana..lopez@example.com","reason":)"),
            std::string::npos);

  // Corrected, the address is named as one the sent mail never reached,
  // with the run that mails it; that run mails every addressee.
  store({"pruebas@example.com", "ana.lopez@example.com"});
  shown = Local({"month", "show", "--month", "2026-10", "-o", "text"});
  EXPECT_TRUE(shown.out.ends_with(
      "mail to the accountant: sent; went to pruebas@example.com; last day's report: AR\n"
      "  ana.lopez@example.com never got it: month mail --month 2026-10 mails the month to every addressee, again "
      "to those who got it\n  tried 2026-11-02T13:00:00Z, final, by cli, to pruebas@example.com: sent\n"))
      << shown.out;
  testing::ToolRan all = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(ses_.bodies().size(), 2u);
  EXPECT_NE(ses_.bodies()[1].find("ana.lopez@example.com"), std::string::npos);
  EXPECT_NE(ses_.bodies()[1].find("pruebas@example.com"), std::string::npos);
  EXPECT_EQ(Local({"month", "show", "--month", "2026-10", "-o", "text"}).out.find("never got it"), std::string::npos);

  store({"ana..lopez@example.com"});
  testing::ToolRan nobody = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(nobody.status, 6);
  EXPECT_EQ(nobody.code(), "mail_failed");
  EXPECT_EQ(hint(nobody), "correct the profile's testing_mail_to with tesk-server profile set: mail can carry none "
                          "of its addresses; the attempt is on record");
  EXPECT_EQ(ses_.bodies().size(), 2u);
  testing::ToolRan text = Local({"month", "mail", "--month", "2026-10", "-o", "text"});
  EXPECT_TRUE(text.out.starts_with("nobody was mailed the summary of 2026-10: mail can carry none of the addresses "
                                   "of testing_mail_to, so it went to nobody: " + why))
      << text.out;

  store({"pruebas@example.com"});
  ses_.answer(400, R"({"message":"Illegal address"})", "BadRequestException");
  testing::ToolRan refused = Local({"month", "mail", "--month", "2026-10"});
  EXPECT_EQ(refused.code(), "mail_failed");
  EXPECT_EQ(hint(refused), "SES refused the mail to pruebas@example.com for its addresses: correct the one its error "
                           "names in the profile's testing_mail_to with tesk-server profile set; the attempt is on "
                           "record");
}

// On a host without libcurl month mail says what to install, as sync does,
// and records no attempt.
TEST_F(MonthCommandsTest, WithoutLibcurlTheMailSaysWhatToInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  issueTicket();
  reportLastDay("AR");
  auto mail = [&] {
    sys::UseCurlLibraryFile("libtesk-absent.so.4");
    for (const bool scheduled : {true, false}) {
      auto r = scheduled ? Local({"month", "mail"}) : Local({"month", "mail", "--month", "2026-10"});
      std::fprintf(stderr, "%d %s ~ %s ~ %s\n", r.status, r.code().c_str(), r.message().c_str(),
                   hint(r).c_str());
    }
    auto book = ledger::Open(ledger_);
    auto attempts = book ? book->MonthlyMails(base::Context::Background(), "2026-10")
                         : base::Result<std::vector<ledger::MonthlyMail>>(base::Fail(book.error()));
    tesk::testing::ExitRemovingTempDirs(attempts ? static_cast<int>(attempts->size()) : 99);
  };
  EXPECT_EXIT(mail(), ::testing::ExitedWithCode(0),
              "^(1 internal ~ SES: [^~]*: cannot start the HTTP client: cannot load libtesk-absent.so.4: [^~]* ~ "
              "install libcurl [^\n]*\n){2}$");
}

TEST_F(MonthCommandsTest, ThroughTheAPI) {
  // month mail needs --month there, and asks nothing without it.
  testing::ToolRan due = Remote({"month", "mail"});
  EXPECT_EQ(due.status, 2);
  EXPECT_EQ(due.message(), "--ruc needs --month");
  EXPECT_EQ(hint(due), "pass --month AAAA-MM; the month that is due goes on its own from the server");
  EXPECT_TRUE(api_.requests().empty());

  const std::string months = "/v1/emisores/210000000019/months/2026-10";
  answers_["POST " + months + "/mail"] = [](const FakeRequest&) {
    return FakeResponse{.content_type = "application/json",
                        .body = R"({"ok":true,"data":{"final":true,"detail":"summary","pdfs_left_out":false,)"
                                R"("to":["contador@example.com"],"subject":"Resumen","text":"Hola,\n",)"
                                R"("attachments":[],"dry_run":true,"extra":1}})"};
  };
  testing::ToolRan mailed = Remote({"month", "mail", "--month", "2026-10", "--dry-run"});
  ASSERT_EQ(mailed.status, 0) << mailed.out << mailed.err;
  EXPECT_NE(mailed.out.find(R"("data":{"month":"2026-10","mail":{"final":true,"detail":"summary",)"
                            R"("pdfs_left_out":false,"to":["contador@example.com"],"subject":"Resumen",)"
                            R"("text":"Hola,\n","attachments":[],"dry_run":true},"alerts":[],"dry_run":true})"),
            std::string::npos)
      << mailed.out;
  EXPECT_EQ(api_.requests().back().target, months + "/mail?dry_run=true");

  // The view as the API answers it, printed in its own key order.
  answers_["GET " + months] = [](const FakeRequest&) {
    return FakeResponse{
        .content_type = "application/json",
        .body = R"({"ok":true,"data":{"mail":{"sent":true,"addressees":["contador@example.com"],"settings":{},)"
                R"("attempts":[]},"ended":true,"last_day_report":"AR","summary":{"month":"2026-10","sales":)"
                R"({"exempt":"0","export":"0","net_minimum":"0","net_basic":"1000","net_other":"0",)"
                R"("vat_minimum":"0","vat_basic":"220","vat_other":"0","total":"1220"},"types":[],"counted":[],)"
                R"("collections":[],"rejected":[],"foreign":0,"warnings":[]}}})"};
  };
  testing::ToolRan shown = Remote({"month", "show", "--month", "2026-10", "-o", "text"});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_EQ(shown.out,
            "2026-10, in pesos (credit notes subtract):\n"
            "  exempt 0,00; minimum rate net 0,00 VAT 0,00; basic rate net 1.000,00 VAT 220,00\n"
            "  VAT 220,00, total 1.220,00\n"
            "collections, not summed: 0; rejected by DGI, void: 0\n"
            "mail to the accountant: sent; goes to contador@example.com; last day's report: AR\n");
  testing::ToolRan shown_json = Remote({"month", "show", "--month", "2026-10"});
  EXPECT_NE(shown_json.out.find(R"("ended":true,"last_day_report":"AR","mail":{"settings":{},)"), std::string::npos)
      << shown_json.out;

  answers_["GET " + months + "/spreadsheet"] = [](const FakeRequest&) {
    return FakeResponse{.content_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                        .body = "PK-not-really"};
  };
  const std::string out = dir_.Join("remota.xlsx");
  testing::ToolRan sheet = Remote({"month", "spreadsheet", "--month", "2026-10", "--out", out, "-o", "text"});
  ASSERT_EQ(sheet.status, 0) << sheet.out << sheet.err;
  EXPECT_EQ(sheet.out, "wrote 13 bytes to " + out + "\n");
  EXPECT_EQ(tesk::testing::ReadFile(out), "PK-not-really");
}

}  // namespace
}  // namespace tesk::cli
