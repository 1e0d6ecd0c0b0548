// The operators' notices: the server kinds, urgency, and NotifyOps over a
// real operations database with a mailer that keeps what it is given.
#include "internal/notify/ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/testing.hpp"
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
// database, still marks the news told: a run at once mails nothing again.
TEST_F(NotifyOpsTest, AStopAfterTheAnswerKeepsTheMark) {
  for (const bool unconfirmed : {false, true}) {
    SCOPED_TRACE(unconfirmed ? "unconfirmed" : "taken");
    const int64_t id = Raise("host-check", "backup_stale", unconfirmed ? "Y" : "X", now);
    RecordingMailer answering;
    if (unconfirmed) {
      answering.refusal = "the run was interrupted before SES answered";
      answering.service = true;
      answering.reach = ServiceFailure::Reached::kMayHaveGone;
    }
    const base::Context stopped = base::Context::Background().WithCancel();
    tesk::testing::StopAtAnswer stop(stopped, dir.Join("ops.sqlite"));
    answering.answered = [&] { stop(); };
    Sent sent;
    auto st = NotifyOps(stopped, *db, answering, now, std::nullopt, config, false, &sent);
    EXPECT_EQ(static_cast<bool>(st), !unconfirmed);
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrMayHaveGone)) << st.error().message();
    }
    EXPECT_GE(stop.attempts(), 1);
    EXPECT_EQ(answering.sent.size(), 1u);
    EXPECT_TRUE(Notify(false).Mails.empty());
    ASSERT_TRUE(db->Resolve(bg, {id}, now));
  }
}

}  // namespace
}  // namespace tesk::notify
