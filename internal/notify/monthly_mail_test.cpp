#include "internal/notify/monthly_mail.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sqlite3.h>

#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/monthly/mail_names.hpp"
#include "internal/notify/alerts.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/printout/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/stop_at_answer.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::notify {
namespace {

using namespace std::chrono_literals;

// The month handled: 2026-03, whose last day DGI hears of on 2026-04-01.
constexpr std::string_view kMonth = "2026-03";
constexpr std::string_view kLastDay = "2026-03-31";
const base::Time kApril = base::FromCivil(2026, 4, 1, 13, 0, 0, 0, 0);

class MonthlyMailTest : public ledger::OpenLedgerTest {
 protected:
  void SetUp() override {
    OpenLedgerTest::SetUp();
    profile_ = cfe::samples::Emisor();
    profile_.caes.clear();
    profile_.regime_entry = "2026-01-01";
    profile_.verification_url = "https://ejemplo.com.uy/verificar";
    profile_.reports_since = "2026-03-01";
    profile_.monthly_mail.to = {"contador@example.com"};
    profile_.testing_mail_to = {"pruebas@example.com"};
    setProfile();
  }

  void setProfile() {
    auto st = l_->SetProfile(bg_, profile_, base::FromCivil(2026, 3, 1, 13, 0, 0, 0, 0));
    ASSERT_TRUE(st) << st.error().message();
  }

  // Issues `type` A-`number` on 2026-03-10 (a real signed CFE); with
  // `verdict`, DGI's verdict on it.
  void issue(cfe::Type type, int64_t number, std::string_view verdict = "") {
    cfe::Document sale = cfe::samples::Ticket();
    sale.type = type;
    sale.number = number;
    sale.issue_date = "2026-03-10";
    if (type == cfe::EFactura) sale.receiver = cfe::samples::RUT();
    auto row = ledger::testing::SignedRow(profile_, sale, base::FromCivil(2026, 3, 10, 15, 0, 0, 0, 0));
    ASSERT_TRUE(row) << row.error().message();
    auto id = ledger::testing::InsertCFE(*l_, *row);
    ASSERT_TRUE(id) << id.error().message();
    if (verdict.empty()) return;
    auto envelope = ledger::testing::InsertEnvelope(*l_, {*id});
    ASSERT_TRUE(envelope);
    ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, *envelope, "AS"));
    ASSERT_TRUE(ledger::testing::InsertVerdict(*l_, *id, *envelope, verdict));
  }

  // The report of the month's last day, with DGI's receipt `status` (none
  // when empty).
  void reportLastDay(const std::string& status) {
    auto built = l_->BuildReport(bg_, kLastDay, sign::testing::Own(), kApril - 10h, true);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(built->Built);
    if (status.empty()) return;
    auto st = l_->RecordReportReceipt(bg_, built->Built->ID, {.Status = status, .Ack = "<ACKRepDiario/>"}, kApril);
    ASSERT_TRUE(st) << st.error().message();
  }

  base::Status due(base::Time now = kApril, bool dry_run = false) {
    return SendDueMonthly(bg_, *l_, ses_, config_, now, dry_run, &sent_);
  }
  base::Status now(std::string_view by = "cli", bool dry_run = false, base::Time at = kApril) {
    return SendMonthly(bg_, *l_, ses_, config_, kMonth, by, at, dry_run, &sent_);
  }
  std::vector<ledger::MonthlyMail> attempts() {
    auto got = l_->MonthlyMails(bg_, kMonth);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::vector<ledger::MonthlyMail>{});
  }
  std::vector<std::string> openAlerts() {
    auto open = l_->OpenAlerts(bg_);
    EXPECT_TRUE(open);
    std::vector<std::string> out;
    for (const auto& a : *open) out.push_back(a.Kind + " " + a.Subject);
    return out;
  }
  void refuse() { fake_.answer(500, R"({"message":"throttled"})", "InternalFailure"); }

  cfe::Issuer profile_;
  FakeSES fake_;
  SES ses_ = NewSES(kTestAccess, fake_.endpoint());
  MonthlyConfig config_{.From = "Orvalia <no-reply@example.com>", .PortalURL = "https://portal.example.com"};
  std::optional<MonthlySent> sent_;
};

TEST_F(MonthlyMailTest, TheScheduleTakesTheMonthBeforeMontevideosCurrentOne) {
  const std::pair<base::Time, std::string> cases[] = {
      {base::FromCivil(2026, 1, 1, 2, 30, 0, 0, 0), "2025-11"},
      {base::FromCivil(2026, 1, 1, 3, 0, 0, 0, 0), "2025-12"},
  };
  for (const auto& [at, month] : cases) {
    ASSERT_TRUE(due(at));
    EXPECT_EQ(sent_->Month, month);
    EXPECT_FALSE(sent_->Mail);
  }
}

TEST_F(MonthlyMailTest, TheScheduleWaitsForItsReasons) {
  // No report of the last day, one without a receipt, a rejected one.
  ASSERT_TRUE(due());
  EXPECT_EQ(sent_->Waiting, "awaiting_report");
  reportLastDay("");
  ASSERT_TRUE(due());
  EXPECT_EQ(sent_->Waiting, "awaiting_report");
  reportLastDay("BR");
  ASSERT_TRUE(due());
  EXPECT_EQ(sent_->Waiting, "awaiting_report");

  profile_.reports_since.clear();
  setProfile();
  ASSERT_TRUE(due());
  EXPECT_EQ(sent_->Waiting, "before_reports");

  // A testing ledger whose accountant is named and nobody tests the mail.
  profile_.reports_since = "2026-03-01";
  profile_.testing_mail_to.clear();
  setProfile();
  ASSERT_TRUE(due());
  EXPECT_EQ(sent_->Waiting, "no_addressees");
  auto refused = now();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoAddressees));
  EXPECT_EQ(refused.error().message(), "nobody gets the monthly mail");
  EXPECT_FALSE(sent_);
  EXPECT_TRUE(attempts().empty());
  EXPECT_TRUE(fake_.bodies().empty());
}

TEST_F(MonthlyMailTest, RepeatedScheduledFailuresRaiseTheAlertAndASentMailClosesIt) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  refuse();
  // People's failed mails never count toward the alert.
  for (int i = 0; i < 3; ++i) {
    auto st = now();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotSent));
    EXPECT_TRUE(st.error().message().starts_with("mail not sent: SES 500: ")) << st.error().message();
    ASSERT_TRUE(sent_ && sent_->Mail);
  }
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(due(kApril + std::chrono::hours(run)));
    EXPECT_TRUE(sent_->Failure.starts_with("SES 500: ")) << sent_->Failure;
    EXPECT_EQ(sent_->Alerts.size(), run == 3 ? 1u : 0u) << run;
  }
  EXPECT_EQ(openAlerts(), std::vector<std::string>{"monthly_mail_failed 2026-03"});
  EXPECT_EQ(attempts().size(), 6u);

  fake_.answer(200, "");
  ASSERT_TRUE(due(kApril + 4h));
  EXPECT_TRUE(sent_->Failure.empty());
  EXPECT_TRUE(sent_->Alerts.empty());
  EXPECT_TRUE(openAlerts().empty());
  ASSERT_TRUE(due(kApril + 5h));
  EXPECT_EQ(sent_->Waiting, "sent");
  EXPECT_EQ(attempts().size(), 7u);
}

// A try SES may have taken without saying so is no failure: after two
// refusals, a Ctrl-C while SES holds the mail records the try as one that
// may have gone, and no alert; the next refusal, a day later, is the third.
TEST_F(MonthlyMailTest, ATryThatMayHaveGoneIsNoFailure) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  refuse();
  for (int run = 1; run <= 2; ++run) ASSERT_TRUE(due(kApril + std::chrono::hours(run)));
  class Interrupted final : public Mailer {
   public:
    base::Result<std::string> Send(const base::Context& ctx, const Mail&) const override {
      ctx.Cancel();
      return base::Fail(base::Error::WithDetail(
          std::make_shared<ServiceFailure>("the run was interrupted before SES answered",
                                           ServiceFailure::Reached::kMayHaveGone),
          "SES: context canceled", {base::Error(base::ErrCanceled)}));
    }
  } interrupted;
  const base::Context ctx = bg_.WithCancel();
  auto st = SendDueMonthly(ctx, *l_, interrupted, config_, kApril + 3h, false, &sent_);
  EXPECT_TRUE(st) << st.error().message();
  ASSERT_EQ(attempts().size(), 3u);
  EXPECT_EQ(attempts()[2].Failure, "may have gone: SES: context canceled");
  EXPECT_TRUE(openAlerts().empty());

  ASSERT_TRUE(due(kApril + 27h));
  EXPECT_TRUE(sent_->Failure.starts_with("SES 500: ")) << sent_->Failure;
  ASSERT_EQ(sent_->Alerts.size(), 1u);
  EXPECT_TRUE(sent_->Alerts[0].Notice.starts_with("El resumen de 2026-03 para el contador no se pudo mandar 3 veces"))
      << sent_->Alerts[0].Notice;
}

// A stop once SES answered, with another writer holding the ledger, still
// records the try, for the schedule's mail and a person's alike: a rerun
// at once sends nothing again (a sent month, or one held a day).
TEST_F(MonthlyMailTest, AStopAfterTheAnswerKeepsTheTry) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  struct Case {
    std::string name;
    bool schedule;
    bool unconfirmed;
  };
  const Case cases[] = {
      {"schedule, taken", true, false},
      {"schedule, unconfirmed", true, true},
      {"person, taken", false, false},
      {"person, unconfirmed", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      auto r = tx.Exec(bg_, "DELETE FROM monthly_mails");
      if (!r) return base::Fail(r.error());
      return base::Ok();
    }));
    RecordingMailer answering;
    if (c.unconfirmed) {
      answering.refusal = "the run was interrupted before SES answered";
      answering.service = true;
      answering.reach = ServiceFailure::Reached::kMayHaveGone;
    }
    const base::Context stopped = bg_.WithCancel();
    tesk::testing::StopAtAnswer stop(stopped, at("ledger.sqlite"));
    answering.answered = [&] { stop(); };
    auto st = c.schedule ? SendDueMonthly(stopped, *l_, answering, config_, kApril, false, &sent_)
                         : SendMonthly(stopped, *l_, answering, config_, kMonth, "cli", kApril, false, &sent_);
    EXPECT_EQ(static_cast<bool>(st), c.schedule || !c.unconfirmed) << (st ? "" : st.error().message());
    EXPECT_GE(stop.attempts(), 1);
    ASSERT_EQ(answering.sent.size(), 1u);
    ASSERT_EQ(attempts().size(), 1u);
    EXPECT_EQ(attempts()[0].Sent(), !c.unconfirmed);

    ASSERT_TRUE(due(kApril + 1h));
    EXPECT_EQ(sent_->Waiting, c.unconfirmed ? "may_have_gone" : "sent");
    if (!c.schedule && c.unconfirmed) {
      auto held = now("cli", false, kApril + 1h);
      ASSERT_FALSE(held);
      EXPECT_TRUE(base::Is(held.error(), ErrMonthlyMailHeld));
    }
    EXPECT_TRUE(fake_.bodies().empty());
  }
}

// A mailer that stops the run just before it hands the mail to SES, as
// SIGTERM does there, then lets SES's client see the stop: the mail never
// leaves.
class StoppedAtHandover final : public Mailer {
 public:
  explicit StoppedAtHandover(const Mailer& ses) : ses_(ses) {}
  base::Result<std::string> Send(const base::Context& ctx, const Mail& mail) const override {
    ctx.CancelBySignal(SIGTERM);
    return ses_.Send(ctx, mail);
  }

 private:
  const Mailer& ses_;
};

// A run stopped just before its mail was handed to SES records no try: the
// try written before the send is taken away again. Three such stops of
// the schedule raise no alert and a person's reads as stopped, never as
// refused; the next run mails the month once.
TEST_F(MonthlyMailTest, AStopBeforeTheHandoverRecordsNoTry) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  const StoppedAtHandover stopping(ses_);
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    const base::Context ctx = bg_.WithCancel();
    auto st = run < 4 ? SendDueMonthly(ctx, *l_, stopping, config_, kApril + std::chrono::hours(run), false, &sent_)
                      : SendMonthly(ctx, *l_, stopping, config_, kMonth, "cli", kApril, false, &sent_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
    EXPECT_FALSE(base::Is(st.error(), ErrNotSent));
    EXPECT_TRUE(st.error().message().starts_with(
        "the mail of 2026-03 to pruebas@example.com was not sent, and no try of it is on record: SES: "))
        << st.error().message();
    EXPECT_TRUE(attempts().empty());
    EXPECT_TRUE(openAlerts().empty());
  }
  EXPECT_TRUE(fake_.bodies().empty());
  ASSERT_TRUE(due(kApril + 5h));
  EXPECT_TRUE(sent_->Failure.empty()) << sent_->Failure;
  EXPECT_TRUE(sent_->Alerts.empty());
  EXPECT_EQ(fake_.bodies().size(), 1u);
}

// The try is on record before the mail is handed to SES. When that write
// fails (a full disk), or the disk has too little room left for the record
// after the send, nothing is sent and the failure says so; once the disk
// has room the mail goes, once.
TEST_F(MonthlyMailTest, ATryThatCannotBeWrittenFirstSendsNothing) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  config_.LedgerFile = at("ledger.sqlite");
  RecordingMailer watching;
  std::vector<std::string> seen;  // the try on record as SES is asked
  watching.answered = [&] {
    for (const auto& a : attempts()) seen.push_back(a.Failure);
  };
  const std::string what = "the mail of 2026-03 to pruebas@example.com";
  for (const bool write_fails : {true, false}) {  // else too little room is left
    std::optional<tesk::testing::CommitFaultGuard> full;
    std::optional<tesk::testing::FreeRoomGuard> small;
    if (write_fails) {
      full.emplace([](const std::string&) { return SQLITE_FULL; });
    } else {
      small.emplace([](const std::string&) { return uint64_t{512} << 10; });
    }
    for (const bool schedule : {true, false}) {
      SCOPED_TRACE(base::Format("write fails %v, schedule %v", write_fails, schedule));
      auto st = schedule ? SendDueMonthly(bg_, *l_, watching, config_, kApril, false, &sent_)
                         : SendMonthly(bg_, *l_, watching, config_, kMonth, "cli", kApril, false, &sent_);
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrMonthlyMailUnmarked));
      EXPECT_EQ(st.error().message(),
                write_fails
                    ? what + " was not sent: its try could not be written before it went: database or disk is full"
                    : what + ": the disk holding " + config_.LedgerFile +
                          " has 512 KiB available (as df shows it), less than the 1024 KiB kept so that what "
                          "is sent can be recorded: nothing was sent");
      const auto fault = sys::DiskFaultOf(st.error());
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->kind, sys::DiskFault::Kind::kFull);
    }
  }
  EXPECT_TRUE(watching.sent.empty());
  EXPECT_TRUE(attempts().empty());

  ASSERT_TRUE(SendDueMonthly(bg_, *l_, watching, config_, kApril, false, &sent_));
  EXPECT_EQ(watching.sent.size(), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"may have gone: handed to SES, and no answer of SES's is on record (the "
                                           "run ended, or the record failed)"});
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_TRUE(attempts()[0].Sent());
  EXPECT_EQ(attempts()[0].MessageID, "id-1");
}

// When the record of SES's answer fails (a full disk), the try written
// before the send stays and holds the mail a day: the failure names the
// mail and the hold, a rerun within the day sends nothing, one after it
// sends the mail once. A refusal whose record fails is held alike, since
// its try cannot be written either.
TEST_F(MonthlyMailTest, ARecordThatFailsAfterTheAnswerHoldsTheMailADay) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  // Fails the second commit: the record after the answer.
  const auto failRecord = [] {
    return std::make_unique<tesk::testing::CommitFaultGuard>(
        [commits = 0](const std::string&) mutable { return ++commits == 2 ? SQLITE_FULL : 0; });
  };
  auto failing = failRecord();
  auto st = due();
  failing.reset();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrMonthlyMailUnrecorded));
  EXPECT_EQ(st.error().message(),
            "the mail of 2026-03 to pruebas@example.com went, but its record failed: database or disk is full; the "
            "try written before it stays, as one that may have gone, and holds the month's mail until "
            "2026-04-02T10:00:00-03:00");
  EXPECT_EQ(fake_.bodies().size(), 1u);
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_TRUE(attempts()[0].Failure.starts_with("may have gone: ")) << attempts()[0].Failure;

  ASSERT_TRUE(due(kApril + 23h));
  EXPECT_EQ(sent_->Waiting, "may_have_gone");
  auto held = now("cli", false, kApril + 23h);
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrMonthlyMailHeld));
  EXPECT_EQ(fake_.bodies().size(), 1u);
  ASSERT_TRUE(due(kApril + 24h));
  EXPECT_TRUE(sent_->Failure.empty());
  ASSERT_TRUE(due(kApril + 25h));
  EXPECT_EQ(sent_->Waiting, "sent");
  EXPECT_EQ(fake_.bodies().size(), 2u);

  // A person's preliminary mail that SES refuses, its record failing.
  refuse();
  failing = failRecord();
  st = SendMonthly(bg_, *l_, ses_, config_, "2026-02", "cli", kApril, false, &sent_);
  failing.reset();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrMonthlyMailUnrecorded));
  EXPECT_TRUE(st.error().message().starts_with("the mail of 2026-02 to pruebas@example.com was not sent (SES 500: "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("holds the month's mail until 2026-04-02T10:00:00-03:00"), std::string::npos);
  auto later = SendMonthly(bg_, *l_, ses_, config_, "2026-02", "cli", kApril + 1h, false, &sent_);
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrMonthlyMailHeld));
}

// A record that finds the ledger held by another writer says so once: of a
// mail SES took, that it may have reached its recipient; of one SES
// refused, that it did not go; of each, until when the try written before
// it holds the month's mail should the run stop.
TEST_F(MonthlyMailTest, ARecordThatWaitsSaysWhatBecameOfTheMail) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  const std::string ledger = at("ledger.sqlite");
  config_.LedgerFile = ledger;
  const std::string what = "the mail of 2026-03 to pruebas@example.com";
  struct Case {
    std::string name;
    bool refused;
    base::Time at;
    std::string line;
  };
  const auto waits = [&](std::string_view became, std::string_view until) {
    return what + " " + std::string(became) + "; its record waits for another run writing " + ledger +
           ", however long that takes; stopped now, the try written before it stays, as one that may have gone, and "
           "holds the month's mail until " + std::string(until);
  };
  const Case cases[] = {
      {"refused", true, kApril, waits("did not go", "2026-04-02T10:00:00-03:00")},
      {"taken", false, kApril + 1h, waits("may have reached its recipient", "2026-04-02T11:00:00-03:00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {
      refuse();
    } else {
      fake_.answer(200, "");
    }
    std::vector<std::string> said;
    config_.Say = [&](const std::string& line) { said.push_back(line); };
    int commits = 0;
    {
      // The first commit is the try; the record finds the ledger held once.
      tesk::testing::CommitFaultGuard busy(
          [&](const std::string&) { return ++commits == 2 ? SQLITE_BUSY : SQLITE_OK; });
      (void)now("cli", false, c.at);
    }
    config_.Say = nullptr;
    EXPECT_EQ(said, std::vector<std::string>{c.line});
    EXPECT_GE(commits, 3);
    ASSERT_TRUE(sent_);
    EXPECT_EQ(sent_->Failure.empty(), !c.refused) << sent_->Failure;
  }
}

// A run killed once SES answered, before its record: the try written
// before the send is what is left, so a rerun within the day sends
// nothing, and after it the mail goes once.
TEST_F(MonthlyMailTest, AKillAfterTheAnswerLeavesTheTryThatHoldsTheMail) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  const std::string path = at("ledger.sqlite");
  l_.reset();  // the child opens its own connection
  const std::string said = tesk::testing::InChild([&]() -> std::string {
    auto book = ledger::Open(path);
    if (!book) return book.error().message();
    class KilledAtAnswer final : public Mailer {
     public:
      explicit KilledAtAnswer(const Mailer& ses) : ses_(ses) {}
      base::Result<std::string> Send(const base::Context& ctx, const Mail& mail) const override {
        auto answer = ses_.Send(ctx, mail);
        ::kill(::getpid(), SIGKILL);
        return answer;
      }

     private:
      const Mailer& ses_;
    } killed(ses_);
    std::optional<MonthlySent> sent;
    auto st = SendDueMonthly(base::Context::Background(), *book, killed, config_, kApril, false, &sent);
    return st ? "lived" : st.error().message();
  });
  EXPECT_EQ(said, "");  // killed: it said nothing
  auto reopened = ledger::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  l_ = std::make_unique<ledger::Ledger>(std::move(*reopened));
  EXPECT_EQ(fake_.bodies().size(), 1u);
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_TRUE(attempts()[0].Failure.starts_with("may have gone: ")) << attempts()[0].Failure;

  ASSERT_TRUE(due(kApril + 1h));
  EXPECT_EQ(sent_->Waiting, "may_have_gone");
  ASSERT_TRUE(due(kApril + 24h));
  EXPECT_TRUE(sent_->Failure.empty());
  ASSERT_TRUE(due(kApril + 25h));
  EXPECT_EQ(sent_->Waiting, "sent");
  EXPECT_EQ(fake_.bodies().size(), 2u);
}

// A mail SES may have taken without saying so (its answer is not SES's) is
// held a day, whoever tried it, so that nobody gets it twice at once: the
// schedule waits, a person's request is refused, in a dry run too, and no
// second mail goes out; a day later it goes again.
TEST_F(MonthlyMailTest, AMailThatMayHaveGoneIsHeldADay) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  fake_.answer(200, "{}");
  const auto expectHeld = [&](base::Time at, const std::string& message) {
    ASSERT_TRUE(due(at));
    EXPECT_EQ(sent_->Waiting, "may_have_gone");
    EXPECT_FALSE(sent_->Mail);
    for (const bool dry_run : {true, false}) {
      auto held = now("cli", dry_run, at);
      ASSERT_FALSE(held);
      EXPECT_TRUE(base::Is(held.error(), ErrMonthlyMailHeld));
      EXPECT_EQ(held.error().message(), message);
    }
  };

  // The schedule's try.
  ASSERT_TRUE(due());
  EXPECT_EQ(sent_->Failure, "SES answer: no MessageId");
  ASSERT_TRUE(sent_->Refusal);
  EXPECT_TRUE(mayHaveGone(*sent_->Refusal));
  EXPECT_TRUE(sent_->Alerts.empty());
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_EQ(attempts()[0].Failure, "may have gone: SES answer: no MessageId");
  expectHeld(kApril + 1h, "the mail of 2026-03 may have gone at 2026-04-01T10:00:00-03:00 and is held until "
                          "2026-04-02T10:00:00-03:00, so that nobody gets it twice: SES answer: no MessageId");
  expectHeld(kApril + 24h - 1s, "the mail of 2026-03 may have gone at 2026-04-01T10:00:00-03:00 and is held until "
                                "2026-04-02T10:00:00-03:00, so that nobody gets it twice: SES answer: no MessageId");
  EXPECT_EQ(fake_.bodies().size(), 1u);

  // A person's, a day later: it reads "may have gone", never "not sent".
  auto st = now("cli", false, kApril + 24h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mail may have gone: SES answer: no MessageId");
  EXPECT_TRUE(base::Is(st.error(), ErrMayHaveGone));
  EXPECT_FALSE(base::Is(st.error(), ErrNotSent));
  expectHeld(kApril + 25h, "the mail of 2026-03 may have gone at 2026-04-02T10:00:00-03:00 and is held until "
                           "2026-04-03T10:00:00-03:00, so that nobody gets it twice: SES answer: no MessageId");
  EXPECT_EQ(fake_.bodies().size(), 2u);
  EXPECT_EQ(attempts().size(), 2u);
  EXPECT_TRUE(openAlerts().empty());

  fake_.answer(200, "");
  ASSERT_TRUE(due(kApril + 48h));
  EXPECT_TRUE(sent_->Failure.empty());
  EXPECT_TRUE(sent_->Mail);
  ASSERT_TRUE(due(kApril + 49h));
  EXPECT_EQ(sent_->Waiting, "sent");
  EXPECT_EQ(fake_.bodies().size(), 3u);
}

// A preliminary mail that may have gone holds only the preliminary one:
// the month's final mail goes once DGI accepted the last day's report.
TEST_F(MonthlyMailTest, APreliminaryMailThatMayHaveGoneHoldsNoFinalOne) {
  issue(cfe::ETicket, 1);
  fake_.answer(200, "{}");
  ASSERT_FALSE(now("cli", false, kApril - 12h));
  auto held = now("cli", false, kApril - 11h);
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrMonthlyMailHeld));
  reportLastDay("AR");
  fake_.answer(200, "");
  ASSERT_TRUE(due());
  EXPECT_TRUE(sent_->Final);
  EXPECT_TRUE(sent_->Failure.empty());
  EXPECT_EQ(fake_.bodies().size(), 2u);
}

// An addressee recorded before the address rule refused it stops no mail
// to the others: it is left out and named. With none left nothing reaches
// SES: the try fails naming them and the mend, and counts toward the
// operators' alert, which carries that text.
TEST_F(MonthlyMailTest, AnAddresseeMailCannotCarryIsLeftOut) {
  issue(cfe::ETicket, 1);
  reportLastDay("AR");
  profile_.testing_mail_to = {"juan.@cliente.example", "a(b)@cliente.example"};
  ASSERT_TRUE(ledger::testing::InsertProfile(*l_, profile_, kApril - 1h));
  auto st = now();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotSent));
  EXPECT_TRUE(fake_.bodies().empty());  // SES was not asked
  ASSERT_TRUE(sent_ && sent_->Mail);
  EXPECT_TRUE(sent_->Mail->To.empty());
  EXPECT_EQ(sent_->AddressField, "testing_mail_to");
  EXPECT_EQ(sent_->LeftOut.size(), 2u);
  const std::string failure =
      R"(mail can carry none of the addresses of testing_mail_to, so it went to nobody: "juan.@cliente.example": )"
      R"(the part before the @ is not ASCII letters, digits and the signs !#$%&'*+-/=?^_`{|}~ between single )"
      R"(dots: it ends with a dot; "a(b)@cliente.example": the part before the @ is not ASCII letters, digits and )"
      R"(the signs !#$%&'*+-/=?^_`{|}~ between single dots: it holds "("; correct testing_mail_to with tesk )"
      R"(profile set)";
  EXPECT_EQ(sent_->Failure, failure);
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_TRUE(attempts()[0].Recipients.empty());
  EXPECT_EQ(attempts()[0].Failure, failure);
  // The schedule counts its own tries: the third raises the alert with it.
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(due(kApril + std::chrono::hours(run)));
    EXPECT_EQ(sent_->Failure, failure);
  }
  ASSERT_EQ(sent_->Alerts.size(), 1u);
  EXPECT_NE(sent_->Alerts[0].Message.find(failure), std::string::npos) << sent_->Alerts[0].Message;
  EXPECT_TRUE(fake_.bodies().empty());

  // Beside a good address, one that mail cannot carry stops nothing.
  profile_.testing_mail_to = {"juan.@cliente.example", "pruebas@example.com"};
  ASSERT_TRUE(ledger::testing::InsertProfile(*l_, profile_, kApril - 1h));
  ASSERT_TRUE(due(kApril + 4h));
  EXPECT_TRUE(sent_->Failure.empty()) << sent_->Failure;
  EXPECT_EQ(sent_->Mail->To, std::vector<std::string>{"pruebas@example.com"});
  ASSERT_EQ(sent_->LeftOut.size(), 1u);
  EXPECT_EQ(sent_->LeftOut[0].Address, "juan.@cliente.example");
  EXPECT_TRUE(sent_->Alerts.empty());
  EXPECT_EQ(fake_.bodies().size(), 1u);
  EXPECT_EQ(attempts().back().Recipients, std::vector<std::string>{"pruebas@example.com"});
}

TEST_F(MonthlyMailTest, APersonsMailsAreFinalOnlyOnceTheLastDayIsAccepted) {
  issue(cfe::ETicket, 1);
  // Before the report: a preliminary mail that goes leaves the month open.
  ASSERT_TRUE(now("cli", false, kApril - 12h));
  EXPECT_FALSE(sent_->Final);
  EXPECT_NE(sent_->Mail->Subject.find("preliminar"), std::string::npos) << sent_->Mail->Subject;
  auto view = ViewMonth(bg_, *l_, kMonth, kApril);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_FALSE(view->Mail.Sent);
  ASSERT_EQ(view->Mail.Attempts.size(), 1u);
  EXPECT_EQ(view->Mail.Attempts[0].TriedAt, "2026-04-01T01:00:00Z");
  EXPECT_EQ(view->Mail.Attempts[0].RequestedBy, "cli");

  // After it the schedule mails the final summary; a failed one of the
  // schedule and then a person's final mail end the month too.
  reportLastDay("AR");
  refuse();
  ASSERT_TRUE(due());
  EXPECT_TRUE(sent_->Final);
  EXPECT_FALSE(sent_->Failure.empty());
  fake_.answer(200, "");
  ASSERT_TRUE(now());
  EXPECT_TRUE(sent_->Final);
  ASSERT_TRUE(due(kApril + 1h));
  EXPECT_EQ(sent_->Waiting, "sent");
  view = ViewMonth(bg_, *l_, kMonth, kApril);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Mail.Sent);
  EXPECT_EQ(view->LastDayReport, "AR");
}

TEST_F(MonthlyMailTest, TheDetailDecidesTheAttachmentsAndADryRunRecordsNothing) {
  issue(cfe::ETicket, 1);
  issue(cfe::EFactura, 1);
  reportLastDay("AR");

  // The default detail: the workbook, named and typed; a dry run builds it.
  ASSERT_TRUE(due(kApril, true));
  ASSERT_TRUE(sent_->Mail);
  ASSERT_EQ(sent_->Mail->Attachments.size(), 1u);
  EXPECT_EQ(sent_->Mail->Attachments[0].Name, "resumen-219999990016-2026-03.xlsx");
  EXPECT_EQ(sent_->Mail->Attachments[0].ContentType,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(sent_->Mail->To, std::vector<std::string>{"pruebas@example.com"});
  EXPECT_EQ(sent_->Mail->From, "Orvalia <no-reply@example.com>");
  EXPECT_TRUE(attempts().empty());
  EXPECT_TRUE(fake_.bodies().empty());

  // "pdfs" that fit: the workbook, then the archive.
  profile_.monthly_mail.detail = "pdfs";
  setProfile();
  ASSERT_TRUE(now("cli", true));
  ASSERT_EQ(sent_->Mail->Attachments.size(), 2u);
  EXPECT_EQ(sent_->Mail->Attachments[1].Name, "comprobantes-219999990016-2026-03.zip");
  EXPECT_EQ(sent_->Mail->Attachments[1].ContentType, "application/zip");
  EXPECT_EQ(sent_->Detail, "pdfs");
  EXPECT_FALSE(sent_->PDFsLeftOut);

  // "summary": no attachment at all, and the report says [].
  profile_.monthly_mail.detail = "summary";
  setProfile();
  ASSERT_TRUE(now());
  EXPECT_TRUE(sent_->Mail->Attachments.empty());
  const std::string report = base::json::Dump(base::record::Encode(ReportOf(*sent_, false)));
  EXPECT_NE(report.find(R"("detail":"summary","pdfs_left_out":false,"to":["pruebas@example.com"],)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(R"("attachments":[],"dry_run":false})"), std::string::npos) << report;
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_EQ(attempts()[0].Detail, "summary");
  EXPECT_EQ(attempts()[0].Recipients, std::vector<std::string>{"pruebas@example.com"});
}

// PDFs asked for in a month without CFE: no empty archive goes, and the
// text says there are no PDFs rather than that they are attached.
TEST_F(MonthlyMailTest, AMonthWithoutCFEGetsNoArchive) {
  profile_.monthly_mail.detail = "pdfs";
  setProfile();
  ASSERT_TRUE(now("cli", true));
  ASSERT_TRUE(sent_->Mail);
  ASSERT_EQ(sent_->Mail->Attachments.size(), 1u);
  EXPECT_EQ(sent_->Mail->Attachments[0].Name, "resumen-219999990016-2026-03.xlsx");
  EXPECT_NE(sent_->Mail->Text.find("No van PDF: en el mes no hay comprobantes emitidos."), std::string::npos)
      << sent_->Mail->Text;
  EXPECT_EQ(sent_->Mail->Text.find("zip"), std::string::npos) << sent_->Mail->Text;
  EXPECT_FALSE(sent_->PDFsLeftOut);
}

TEST_F(MonthlyMailTest, PDFsOverTheLimitAreLeftOutAndTheWorkbookGoesAlone) {
  // A logo of noise, which no compression shrinks, makes every PDF weigh
  // half a megabyte: twenty-two of them do not fit in 10 MB.
  uint32_t seed = 1;
  const std::string logo = printout::testing::makePNG({.width = 400, .height = 400, .samples = [&](int, int) {
                                                         std::vector<unsigned> rgb;
                                                         for (int i = 0; i < 3; ++i) {
                                                           seed = seed * 1103515245 + 12345;
                                                           rgb.push_back((seed >> 16) & 0xff);
                                                         }
                                                         return rgb;
                                                       }});
  auto set = l_->SetLogo(bg_, logo, kApril - 48h);
  ASSERT_TRUE(set) << set.error().message();
  for (int n = 1; n <= 22; ++n) issue(cfe::ETicket, n);
  profile_.monthly_mail.detail = "pdfs";
  setProfile();
  reportLastDay("AR");

  ASSERT_TRUE(due());
  ASSERT_TRUE(sent_->Mail);
  ASSERT_EQ(sent_->Mail->Attachments.size(), 1u);
  EXPECT_EQ(sent_->Mail->Attachments[0].Name, "resumen-219999990016-2026-03.xlsx");
  EXPECT_EQ(sent_->Detail, "spreadsheet");
  EXPECT_TRUE(sent_->PDFsLeftOut);
  EXPECT_NE(sent_->Mail->Text.find("(10 MB)"), std::string::npos) << sent_->Mail->Text;
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_EQ(attempts()[0].Detail, "spreadsheet");

  // The whole archive, asked for on its own, is indeed over the limit.
  auto archive = MonthPDFs(bg_, *l_, kMonth);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_GT(static_cast<int64_t>(archive->size()), monthly::MaxAttachmentBytes);
}

TEST_F(MonthlyMailTest, TheArchiveHoldsEveryPrintableCFEStored) {
  issue(cfe::EFactura, 1, "AE");
  issue(cfe::ETicket, 1);
  issue(cfe::ETicket, 2, "BE");
  auto archive = MonthPDFs(bg_, *l_, kMonth);
  ASSERT_TRUE(archive) << archive.error().message();
  // Read by python3's zipfile, which checks every CRC; one entry written
  // out for qpdf.
  const std::string zip = at("month.zip");
  tesk::testing::WriteFile(zip, *archive);
  auto listed = tesk::testing::RunCommand(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size == i.compress_size)\n"
       "open(sys.argv[2], 'wb').write(z.read('101-A-1.pdf'))\n",
       zip, at("one.pdf")});
  EXPECT_EQ(listed.out, "111-A-1.pdf 0 True\n101-A-1.pdf 0 True\n") << listed.err;
  printout::testing::expectQpdfAccepts(at("one.pdf"));

  auto empty = MonthPDFs(bg_, *l_, "2026-02");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 22u);  // the end record alone

  auto bad = MonthPDFs(bg_, *l_, "2026-3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "month \"2026-3\" must be AAAA-MM");

  // A profile without the footer's data stops the whole archive.
  profile_.verification_url.clear();
  setProfile();
  auto footer = MonthPDFs(bg_, *l_, kMonth);
  ASSERT_FALSE(footer);
  EXPECT_TRUE(footer.error().message().starts_with(
      "CFE e-Ticket A-1: the footer data of the printed CFE is incomplete"))
      << footer.error().message();
  EXPECT_TRUE(base::Is(footer.error(), printout::ErrFooterIncomplete));
}

TEST_F(MonthlyMailTest, TheViewOfAMonth) {
  auto view = ViewMonth(bg_, *l_, kMonth, base::FromCivil(2026, 3, 31, 12, 0, 0, 0, 0));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_FALSE(view->Ended);
  const std::string json = base::json::Dump(ToJSON(*view));
  EXPECT_NE(json.find(R"("ended":false,"last_day_report":"","mail":{"settings":{"to":["contador@example.com"]},)"
                      R"("addressees":["pruebas@example.com"],"sent":false,"attempts":[]}})"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.starts_with(R"({"summary":{"month":"2026-03",)")) << json;

  profile_.monthly_mail = {};
  setProfile();
  ASSERT_TRUE(l_->RecordMonthlyMail(bg_, {.Month = "2026-03",
                                          .Final = true,
                                          .RequestedBy = "schedule",
                                          .Recipients = {"a@example.com"},
                                          .Detail = "summary",
                                          .TriedAt = base::FromCivil(2026, 4, 1, 13, 0, 0, 123, 0),
                                          .Failure = "SES 500: down"}));
  view = ViewMonth(bg_, *l_, kMonth, kApril);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Ended);
  const std::string later = base::json::Dump(ToJSON(*view));
  EXPECT_NE(later.find(R"("mail":{"settings":{},"addressees":[],"sent":false,"attempts":[{"final":true,)"
                       R"("requested_by":"schedule","recipients":["a@example.com"],"detail":"summary",)"
                       R"("tried_at":"2026-04-01T13:00:00Z","failure":"SES 500: down"}]}})"),
            std::string::npos)
      << later;

  auto bad = ViewMonth(bg_, *l_, "2026-13", kApril);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "month \"2026-13\" must be AAAA-MM");
}

}  // namespace
}  // namespace tesk::notify
