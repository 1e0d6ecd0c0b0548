// The operators' notices: the server kinds, urgency, and NotifyOps over a
// real operations database with a mailer that keeps what it is given.
#include "internal/notify/ops.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/testing.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/stop_at_answer.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::notify {
namespace {

const base::Context bg = base::Context::Background();

class KeptMailer : public Mailer {
 public:
  base::Result<std::string> Send(const base::Context&, const Mail& mail) const override {
    if (refuse) return base::Fail(base::Errorf("SES said 500"));
    mails.push_back(mail);
    return std::string("id");
  }
  mutable std::vector<Mail> mails;
  bool refuse = false;
};

TEST(ServerKindsTest, NoticesAndUrgency) {
  std::vector<std::string_view> kinds;
  for (const ServerKind& k : ServerKinds()) kinds.push_back(k.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"unit_failed", "api_unreachable", "oom_killed", "disk_filling",
                                                  "aws_cli_key_expiring", "backup_down", "backup_stale",
                                                  "backup_unchecked"}));
  EXPECT_EQ(ServerNotice("host-check", "disk_filling", "/data"),
            "El disco de datos (/data) pasó el 80%: agrandarlo antes de que se llene.");
  EXPECT_EQ(ServerNotice("unit", "disk_filling", "/data"), std::nullopt);
  EXPECT_EQ(ServerNotice("host-check", "nope", "/data"), std::nullopt);

  struct Case {
    std::string source, kind;
    bool urgent;
  };
  for (const Case& c : std::vector<Case>{{"ledger", "chat_model_failed", true},
                                         {"ledger", "report_late", true},
                                         {"ledger", "disk_filling", false},
                                         {"chat-review", "chat_model_failed", false},
                                         {"signup", "signup_ready", true},
                                         {"chat", "signup_ready", true},
                                         {"billing", "billing_charge_unknown", true},
                                         {"billing", "signup_ready", false},
                                         {"unit", "unit_failed", true},
                                         {"unit", "made_up", false},
                                         {"host-check", "backup_stale", true},
                                         {"host-check", "disk_filling", false}}) {
    EXPECT_EQ(urgentEvent({.Source = c.source, .Kind = c.kind}), c.urgent) << c.source << " " << c.kind;
  }
}

class NotifyOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = opslog::DB::Open(dir.Join("ops.sqlite"));
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::make_unique<opslog::DB>(std::move(*opened));
  }

  int64_t Raise(std::string_view source, std::string_view kind, std::string_view subject, base::Time at) {
    const std::string notice = ServerNotice(source, kind, subject).value_or("Aviso: " + std::string(subject) + ". Más");
    auto e = db->Raise(bg, source, "", kind, subject, "technical detail", notice, at);
    EXPECT_TRUE(e) << e.error().message();
    return e ? e->ID : 0;
  }

  Sent Notify(bool digest, std::optional<funnel::Report> report = std::nullopt, bool dry_run = false) {
    Sent sent;
    std::optional<Digest> d;
    if (digest) d = Digest{report};
    auto st = NotifyOps(bg, *db, mailer, now, d, config, dry_run, &sent);
    EXPECT_TRUE(st) << st.error().message();
    return sent;
  }

  tesk::testing::TempDir dir{"tesk-notify-ops-"};
  std::unique_ptr<opslog::DB> db;
  KeptMailer mailer;
  OpsConfig config{.From = "tesk@orvalia.uy", .Ops = {"ops@orvalia.uy", "renzo@orvalia.uy"},
                   .Database = "/data/ops/ops.sqlite"};
  base::Time now = base::FromCivil(2026, 11, 7, 15, 0, 0, 0, 0);
};

TEST_F(NotifyOpsTest, UrgentThenDigest) {
  EXPECT_TRUE(Notify(false).Mails.empty());
  EXPECT_TRUE(Notify(true).Mails.empty());

  const int64_t stale = Raise("host-check", "backup_stale", "X", now - std::chrono::hours(1));
  const int64_t disk = Raise("host-check", "disk_filling", "/data", now - std::chrono::hours(2));
  Sent urgent = Notify(false);
  ASSERT_EQ(urgent.Mails.size(), 1u);
  EXPECT_EQ(urgent.Alerts, 1);
  const Mail& m = urgent.Mails[0];
  EXPECT_EQ(m.Subject, "tesk: El respaldo continuo de X está atrasado");
  EXPECT_EQ(m.To, config.Ops);
  EXPECT_EQ(m.Text, base::Format(
                        "Avisos urgentes de la operación de tesk.\n\n"
                        "#%d [servidor] %s\n"
                        "   [backup_stale, de host-check, desde el 07/11/2026 14:00 UTC, abierto] technical detail\n\n"
                        "En el servidor, tesk-server ops list --ops /data/ops/ops.sqlite los lista, y\n"
                        "tesk-server ops review --ops /data/ops/ops.sqlite --event <número> --by <quién> --outcome "
                        "<qué se hizo> marca uno revisado.\n",
                        stale, *ServerNotice("host-check", "backup_stale", "X")));
  EXPECT_EQ(mailer.mails.size(), 1u);
  EXPECT_TRUE(Notify(false).Mails.empty());  // told already; the disk waits for the digest

  Sent daily = Notify(true);
  ASSERT_EQ(daily.Mails.size(), 1u);
  EXPECT_EQ(daily.Alerts, 1);
  EXPECT_EQ(daily.Mails[0].Subject, "tesk: resumen del día, 1 nuevo y 1 abierto");
  const std::string& text = daily.Mails[0].Text;
  const size_t news = text.find("Nuevos desde el último aviso:\n\n#" + std::to_string(disk) + " ");
  const size_t open = text.find("Siguen abiertos, ya avisados:\n\n#" + std::to_string(stale) + " ");
  EXPECT_TRUE(text.starts_with("Resumen del día de la operación de tesk.\n\nNuevos")) << text;
  EXPECT_NE(news, std::string::npos) << text;
  EXPECT_NE(open, std::string::npos) << text;
  EXPECT_LT(news, open);

  // An urgent event that ended before anyone was told waits for the digest.
  const int64_t down = Raise("host-check", "backup_down", "litestream", now);
  ASSERT_TRUE(db->Resolve(bg, {down}, now + std::chrono::minutes(5)));
  EXPECT_TRUE(Notify(false).Mails.empty());
  Sent later = Notify(true);
  ASSERT_EQ(later.Mails.size(), 1u);
  EXPECT_NE(later.Mails[0].Text.find("abierto] technical detail"), std::string::npos);
  EXPECT_NE(later.Mails[0].Text.find("ya resuelto el 07/11/2026 15:05 UTC] technical detail"), std::string::npos)
      << later.Mails[0].Text;
  EXPECT_EQ(later.Mails[0].Subject, "tesk: resumen del día, 1 nuevo y 2 abiertos");
}

TEST_F(NotifyOpsTest, FunnelSectionDryRunAndRefusal) {
  funnel::Report still{.Since = "2026-11-06", .Until = "2026-11-06"};
  still.Waiting.Card = 2;
  EXPECT_TRUE(Notify(true, still).Mails.empty());  // only waiting counts: the funnel did not move
  funnel::Report moved = still;
  moved.Steps.SignupsRequested = 1;
  config.Database = "";
  Sent s = Notify(true, moved);
  ASSERT_EQ(s.Mails.size(), 1u);
  EXPECT_EQ(s.Mails[0].Subject, "tesk: resumen del día, 0 nuevos y 0 abiertos");
  EXPECT_EQ(s.Mails[0].Text, "Resumen del día de la operación de tesk.\n\n" + funnel::DigestSection(moved) +
                                 "En el servidor, tesk-server ops list --ops <base> los lista, y\n"
                                 "tesk-server ops review --ops <base> --event <número> --by <quién> --outcome <qué "
                                 "se hizo> marca uno revisado.\n");

  Raise("unit", "unit_failed", "a.service", now);
  Raise("ledger", "report_late", "day", now);
  Sent dry = Notify(false, std::nullopt, true);
  ASSERT_EQ(dry.Mails.size(), 1u);
  EXPECT_EQ(dry.Mails[0].Subject, "tesk: 2 avisos urgentes");
  EXPECT_EQ(mailer.mails.size(), 1u);  // the funnel's digest only

  mailer.refuse = true;
  Sent refused;
  auto st = NotifyOps(bg, *db, mailer, now, std::nullopt, config, false, &refused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotSent));
  EXPECT_EQ(st.error().message(), "mail not sent: SES said 500");
  EXPECT_EQ(refused.Mails.size(), 1u);
  auto untold = db->Unnotified(bg);
  ASSERT_TRUE(untold);
  EXPECT_EQ(untold->size(), 2u);  // nothing marked
}

// An operators' mail SES may have taken without saying so counts as sent:
// its news are told, so the urgent run at once mails nothing again and the
// digest carries them among those still open, not as news. It reads "may
// have gone", never "not sent".
TEST_F(NotifyOpsTest, AMailThatMayHaveGoneCountsAsTold) {
  for (const bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "the digest" : "the urgent mail");
    const int64_t id = Raise("host-check", digest ? "disk_filling" : "backup_stale", "X", now);
    FakeSES fake;
    const SES ses = NewSES(kTestAccess, fake.endpoint());
    fake.answer(200, "{}");
    const auto asked = [](bool daily) { return daily ? std::optional<Digest>(Digest{}) : std::nullopt; };
    Sent sent;
    auto st = NotifyOps(bg, *db, ses, now, asked(digest), config, false, &sent);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mail may have gone: SES answer: no MessageId");
    EXPECT_TRUE(base::Is(st.error(), ErrMayHaveGone));
    EXPECT_FALSE(base::Is(st.error(), ErrNotSent));
    EXPECT_TRUE(mayHaveGone(st.error()));
    EXPECT_EQ(sent.Mails.size(), 1u);
    EXPECT_EQ(sent.Alerts, 1);

    fake.answer(200, "");
    ASSERT_TRUE(NotifyOps(bg, *db, ses, now + std::chrono::minutes(5), std::nullopt, config, false, &sent));
    EXPECT_TRUE(sent.Mails.empty());
    EXPECT_EQ(fake.bodies().size(), 1u);
    ASSERT_TRUE(NotifyOps(bg, *db, ses, now + std::chrono::hours(24), asked(true), config, false, &sent));
    ASSERT_EQ(sent.Mails.size(), 1u);
    EXPECT_EQ(sent.Alerts, 0);
    EXPECT_TRUE(sent.Mails[0].Text.starts_with(base::Format(
        "Resumen del día de la operación de tesk.\n\nSiguen abiertos, ya avisados:\n\n#%d [servidor] ", id)))
        << sent.Mails[0].Text;
    ASSERT_TRUE(db->Resolve(bg, {id}, now));
  }
}

// A stop once SES answered, with another writer holding the operations
// database, leaves the news told: they were marked before the mail went,
// so nothing is left to write and the run ends without waiting. A mail
// the service says never left (here stopped before it was handed over)
// has its mark taken back, waiting for the other writer, so that the next
// run mails it.
TEST_F(NotifyOpsTest, AStopAfterTheAnswerKeepsTheMarkOfAMailThatWent) {
  using Reached = ServiceFailure::Reached;
  struct Case {
    std::string name;
    std::optional<Reached> failure;  // none: SES took it
  };
  for (const Case& c : std::vector<Case>{{"taken", std::nullopt},
                                         {"unconfirmed", Reached::kMayHaveGone},
                                         {"never left", Reached::kNotSent}}) {
    SCOPED_TRACE(c.name);
    const int64_t id = Raise("host-check", "backup_stale", c.name, now);
    RecordingMailer answering;
    if (c.failure) {
      answering.refusal = "the run was interrupted before SES answered";
      answering.service = true;
      answering.reach = *c.failure;
    }
    const bool never_left = c.failure == Reached::kNotSent;
    {
      const base::Context stopped = base::Context::Background().WithCancel();
      tesk::testing::StopAtAnswer stop(stopped, dir.Join("ops.sqlite"));
      answering.answered = [&] { stop(); };
      Sent sent;
      auto st = NotifyOps(stopped, *db, answering, now, std::nullopt, config, false, &sent);
      EXPECT_TRUE(stop.stopped());
      EXPECT_EQ(static_cast<bool>(st), !c.failure);
      if (!st) {
        EXPECT_TRUE(base::Is(st.error(), never_left ? ErrNotSent : ErrMayHaveGone)) << st.error().message();
        EXPECT_FALSE(base::Is(st.error(), ErrMarkKept)) << st.error().message();
      }
      EXPECT_EQ(stop.attempts(), never_left ? 1 : 0);
      EXPECT_EQ(answering.sent.size(), never_left ? 0u : 1u);
    }
    Sent again = Notify(false);
    EXPECT_EQ(again.Mails.size(), never_left ? 1u : 0u);
    EXPECT_EQ(mailer.mails.size(), never_left ? 1u : 0u);
    mailer.mails.clear();
    ASSERT_TRUE(db->Resolve(bg, {id}, now));
  }
}

// The news are marked told, and that committed, before the mail is handed
// to SES: a kill the moment SES answered, before the run wrote anything
// more, leaves them told, and the next run mails nothing again.
TEST_F(NotifyOpsTest, AKillOnceSESAnsweredLeavesTheNewsTold) {
  Raise("host-check", "backup_stale", "X", now);
  FakeSES fake;
  const SES ses = NewSES(kTestAccess, fake.endpoint());
  class DyingMailer : public Mailer {
   public:
    explicit DyingMailer(const Mailer& mailer) : mailer_(mailer) {}
    base::Result<std::string> Send(const base::Context& ctx, const Mail& mail) const override {
      auto id = mailer_.Send(ctx, mail);
      ::raise(SIGKILL);
      return id;
    }

   private:
    const Mailer& mailer_;
  };
  const std::string path = dir.Join("ops.sqlite");
  const std::string lived = tesk::testing::InChild([&] {
    auto own = opslog::DB::Open(path);
    if (!own) return own.error().message();
    Sent sent;
    auto st = NotifyOps(bg, *own, DyingMailer(ses), now, std::nullopt, config, false, &sent);
    return std::string("not killed: ") + (st ? "ok" : st.error().message());
  });
  EXPECT_EQ(lived, "");
  EXPECT_EQ(fake.bodies().size(), 1u);
  Sent again;
  ASSERT_TRUE(NotifyOps(bg, *db, ses, now + std::chrono::minutes(5), std::nullopt, config, false, &again));
  EXPECT_TRUE(again.Mails.empty());
  EXPECT_EQ(fake.bodies().size(), 1u);
}

// A full disk never mails the same news twice. When the mark cannot be
// written, or the disk has too little room left for it, nothing is sent,
// and the run says so; once there is space the news go once. When a
// refused mail's mark cannot be taken back, its news stay told: the urgent
// mail does not tell them again, and the digest lists them among those
// still open.
TEST_F(NotifyOpsTest, AFullDiskNeverMailsTheSameNewsTwice) {
  const int64_t id = Raise("host-check", "backup_stale", "X", now);
  int commits = 0, failing = 0, fault = SQLITE_FULL;
  const tesk::testing::CommitFaultGuard guard([&](const std::string& file) {
    return file.ends_with("/ops.sqlite") && ++commits >= failing && commits < failing + 2 && failing > 0 ? fault
                                                                                                        : SQLITE_OK;
  });
  const auto run = [&](const std::optional<Digest>& digest, Sent* sent) {
    commits = 0;
    return NotifyOps(bg, *db, mailer, now, digest, config, false, sent);
  };

  struct Unmarked {
    bool digest;
    bool room;  // too little room left, else the mark's write failing
    std::string message;
  };
  const std::string no_room = "the operators' mail: the disk holding /data/ops/ops.sqlite has 100 KiB available (as "
                              "df shows it), less than the 1024 KiB kept so that what is sent can be recorded: "
                              "nothing was sent";
  Sent sent;
  for (const Unmarked& c : std::vector<Unmarked>{
           {false, true, no_room},
           {true, true, no_room},
           {false, false,
            "the operators' mail was not sent, as its events could not be marked told before it went: database or "
            "disk is full"}}) {
    SCOPED_TRACE(c.message);
    std::optional<tesk::testing::FreeRoomGuard> small;
    if (c.room) small.emplace([](const std::string&) { return uint64_t{100} << 10; });
    failing = c.room ? 0 : 1;  // the mark
    auto st = run(c.digest ? std::optional<Digest>(Digest{}) : std::nullopt, &sent);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNewsNotMarked));
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(sent.Mails.size(), 1u);
    EXPECT_TRUE(mailer.mails.empty());
    EXPECT_EQ(db->Unnotified(bg)->size(), 1u);
  }

  failing = 2;  // the mark taken back after SES refused the mail
  mailer.refuse = true;
  auto st = run(std::nullopt, &sent);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotSent));
  EXPECT_TRUE(base::Is(st.error(), ErrMarkKept));
  EXPECT_EQ(st.error().message(),
            "mail not sent: SES said 500; its events stay marked told: database or disk is full");
  EXPECT_TRUE(db->Unnotified(bg)->empty());

  failing = 0;
  mailer.refuse = false;
  ASSERT_TRUE(run(std::nullopt, &sent));
  EXPECT_TRUE(sent.Mails.empty());

  // Another writer holding the file past the busy wait as the mark is
  // taken back: it waits, says so once, and then takes it back.
  const int64_t other = Raise("host-check", "backup_down", "litestream", now);
  std::vector<std::string> said;
  config.Say = [&](const std::string& line) { said.push_back(line); };
  failing = 2;
  fault = SQLITE_BUSY;
  mailer.refuse = true;
  st = run(std::nullopt, &sent);
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), ErrMarkKept)) << st.error().message();
  EXPECT_EQ(said, std::vector<std::string>{
                      "the operators' mail was not sent; taking back the mark written for it waits for another run "
                      "writing /data/ops/ops.sqlite, however long that takes; stopped now, its events stay marked "
                      "told"});
  ASSERT_EQ(db->Unnotified(bg)->size(), 1u);
  EXPECT_EQ(db->Unnotified(bg)->front().ID, other);
  failing = 0;
  mailer.refuse = false;
  ASSERT_TRUE(run(Digest{}, &sent));
  ASSERT_EQ(sent.Mails.size(), 1u);
  EXPECT_EQ(sent.Alerts, 1);
  EXPECT_NE(sent.Mails[0].Text.find(base::Format("Siguen abiertos, ya avisados:\n\n#%d ", id)), std::string::npos)
      << sent.Mails[0].Text;
  EXPECT_EQ(mailer.mails.size(), 1u);
}

}  // namespace
}  // namespace tesk::notify
