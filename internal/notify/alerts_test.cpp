#include "internal/notify/alerts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/ops.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/testing.hpp"
#include "internal/printout/testing.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/stop_at_answer.hpp"

namespace tesk::notify {
namespace {

using namespace std::chrono_literals;

const base::Time kOpened = base::FromCivil(2026, 3, 7, 14, 5, 0, 0, 0);
const base::Time kNow = kOpened + 1h;

const duties::Alert kFailed{"delivery_failed", "e-Ticket A-12", "delivery of e-Ticket A-12 failed: 550",
                            "No pudimos entregar el e-Ticket A-12 al comprador. Revisá su correo."};
const duties::Alert kBounced{"delivery_bounced", "e-Ticket A-13", "bounced", "El correo del e-Ticket A-13 rebotó."};
const duties::Alert kComplaint{"delivery_complaint", "e-Ticket A-14", "complaint", "Queja por el e-Ticket A-14."};
// Alerts of a state, for both and for the operators: open until mended.
const duties::Alert kExpiring{"certificate_expiring", "certificado", "expires in 20 days",
                              "El certificado vence en 20 días. Renovalo."};
const duties::Alert kLeftover{"cae_leftover", "CAE 1", "leftover", "Sobran números."};

class AlertMailTest : public ledger::OpenLedgerTest {
 protected:
  void SetUp() override {
    OpenLedgerTest::SetUp();
    setProfile({"avisos@ejemplo.com.uy"});
    auto ops = opslog::DB::Open(at("ops.sqlite"));
    ASSERT_TRUE(ops) << ops.error().message();
    ops_.emplace(std::move(*ops));
  }

  void setProfile(std::vector<std::string> alert_emails) {
    cfe::Issuer p = printout::testing::emisor();
    p.caes.clear();
    p.alert_emails = std::move(alert_emails);
    auto st = l_->SetProfile(bg_, p, kOpened - 24h);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Removes every alert, for the next case of a table.
  void clearAlerts() {
    ASSERT_TRUE(ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      auto r = tx.Exec(bg_, "DELETE FROM alerts");
      if (!r) return base::Fail(r.error());
      return base::Ok();
    }));
  }
  void record(std::string_view source, const std::vector<duties::Alert>& found, base::Time at = kOpened) {
    auto r = l_->RecordAlerts(bg_, source, found, at);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<std::string> dueKinds(base::Time at = kNow) {
    auto due = l_->DueAlerts(bg_, at, config_.RemindEvery);
    EXPECT_TRUE(due);
    std::vector<std::string> out;
    for (const auto& a : *due) out.push_back(a.Kind);
    return out;
  }
  base::Status notify(bool with_ops = false, bool dry_run = false, base::Time at = kNow) {
    return Notify(bg_, *l_, mailer_, with_ops ? &*ops_ : nullptr, config_, at, dry_run, &sent_);
  }

  RecordingMailer mailer_;
  Config config_{.From = "Orvalia <avisos@orvalia.uy>", .Ops = {"ops@orvalia.uy"}, .RemindEvery = 24h};
  std::optional<opslog::DB> ops_;
  Sent sent_;
};

// An alert's subject is its notice's first sentence, which may quote
// another emisor's free text; SES writes the headers of an alert mail
// itself from what it is handed: an accented sender's name goes as encoded
// words and no line break of anyone's text reaches a header.
TEST_F(AlertMailTest, SESGetsOnlySafeHeaderText) {
  record("exchange", {{"receptor_cfe_rejected", "e-Factura A-7", "rejected",
                       "El receptor rechazó la e-Factura A-7 (Precio mal\r\nBcc: victima@example.com). Revisá."}});
  config_.From = "Facturación Orvalia <avisos@orvalia.example>";
  config_.ReplyTo = "Mesa de Ayuda Ñ <ayuda@orvalia.example>";
  FakeSES fake;
  const SES ses = NewSES(kTestAccess, fake.endpoint());
  ASSERT_TRUE(Notify(bg_, *l_, ses, nullptr, config_, kNow, false, &sent_));
  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto request = base::json::Parse(bodies[0]);
  ASSERT_TRUE(request);
  const std::string from = request->Find("FromEmailAddress")->text();
  const std::string reply = request->Find("ReplyToAddresses")->items().at(0).text();
  for (const std::string& text : {from, reply}) {
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; })) << text;
  }
  EXPECT_EQ(parseAddress(from)->Name, "Facturación Orvalia");
  EXPECT_EQ(parseAddress(reply)->Name, "Mesa de Ayuda Ñ");
  EXPECT_EQ(request->Find("Content")->Find("Simple")->Find("Subject")->Find("Data")->text(),
            "Facturación electrónica de Ejemplo S.A.: El receptor rechazó la e-Factura A-7 (Precio mal Bcc: "
            "victima@example.com)");
}

TEST_F(AlertMailTest, OneAlertForBothGoesInBothMails) {
  record("deliver", {kFailed});
  ASSERT_TRUE(notify());
  ASSERT_EQ(sent_.Mails.size(), 2u);
  EXPECT_EQ(mailer_.sent.size(), 2u);
  const Mail& emisor = sent_.Mails[0];
  EXPECT_EQ(emisor.From, "Orvalia <avisos@orvalia.uy>");
  EXPECT_EQ(emisor.To, std::vector<std::string>{"avisos@ejemplo.com.uy"});
  EXPECT_EQ(emisor.Subject, "Facturación electrónica de Ejemplo S.A.: No pudimos entregar el e-Ticket A-12 al comprador");
  EXPECT_EQ(emisor.Text,
            "Hola,\n\nSobre la facturación electrónica de Ejemplo S.A. (RUC 219999990016):\n\n"
            "1. No pudimos entregar el e-Ticket A-12 al comprador. Revisá su correo.\n\n"
            "Cuando esté resuelto el aviso se cierra solo. Mientras siga, te lo vamos a recordar una vez por día.\n\n"
            "Este correo lo manda el sistema de facturación electrónica de Orvalia. Si tenés dudas, respondé este "
            "correo.\n");
  const Mail& ops = sent_.Mails[1];
  EXPECT_EQ(ops.To, std::vector<std::string>{"ops@orvalia.uy"});
  EXPECT_EQ(ops.Subject, "tesk 219999990016: No pudimos entregar el e-Ticket A-12 al comprador");
  EXPECT_EQ(ops.Text,
            "Avisos de Ejemplo S.A. (RUC 219999990016).\n\n"
            "1. No pudimos entregar el e-Ticket A-12 al comprador. Revisá su correo.\n"
            "   [delivery_failed, para both, abierto el 07/03/2026 14:05 UTC] delivery of e-Ticket A-12 failed: 550\n\n"
            "En el servidor, tesk-server alerts --ledger <registro> los lista.\n");
  EXPECT_EQ(sent_.Alerts, 1);
  EXPECT_EQ(sent_.Recorded, 0);
  EXPECT_TRUE(dueKinds().empty());
}

TEST_F(AlertMailTest, AnEmisorWithoutAlertAddressesHasItsAlertsToldToTheOperators) {
  setProfile({});
  record("mail-events", {kBounced, kComplaint});
  record("deliver", {kFailed});
  ASSERT_TRUE(notify());
  ASSERT_EQ(sent_.Mails.size(), 1u);
  EXPECT_EQ(sent_.Mails[0].Subject, "tesk 219999990016: 3 avisos");
  EXPECT_TRUE(sent_.Mails[0].Text.starts_with(
      "Avisos de Ejemplo S.A. (RUC 219999990016).\nEl emisor no tiene alert_emails en su perfil: los avisos que le "
      "tocan a él llegan acá.\n\n1. El correo del e-Ticket A-13 rebotó.\n   [delivery_bounced, para emisor, "))
      << sent_.Mails[0].Text;
  EXPECT_EQ(sent_.Alerts, 3);
}

// An address of alert_emails recorded before the address rule refused it
// stops no mail to the others: it is left out, and both mails name it with
// what mends it; with none left, the operators take the emisor's alerts.
TEST_F(AlertMailTest, AnAlertAddressMailCannotCarryIsLeftOutAndNamed) {
  cfe::Issuer p = printout::testing::emisor();
  p.caes.clear();
  p.alert_emails = {"avisos@ejemplo.com.uy", "juan.@cliente.example"};
  ASSERT_TRUE(ledger::testing::InsertProfile(*l_, p, kOpened - 1h));
  record("deliver", {kFailed});
  ASSERT_TRUE(notify());
  const std::string why =
      R"("juan.@cliente.example": the part before the @ is not ASCII letters, digits and the signs )"
      R"(!#$%&'*+-/=?^_`{|}~ between single dots: it ends with a dot)";
  EXPECT_EQ(sent_.LeftOut, (std::vector<LeftOutAddress>{{"juan.@cliente.example", why}}));
  ASSERT_EQ(mailer_.sent.size(), 2u);
  EXPECT_EQ(mailer_.sent[0].To, std::vector<std::string>{"avisos@ejemplo.com.uy"});
  EXPECT_THAT(mailer_.sent[0].Text,
              ::testing::HasSubstr("Este correo no fue a juan.@cliente.example: el correo no puede llevar esa "
                                   "dirección tal como está escrita. Corregila en alert_emails del perfil (tesk "
                                   "profile set).\n\n"));
  EXPECT_THAT(mailer_.sent[1].Text,
              ::testing::HasSubstr("Quedó fuera de alert_emails juan.@cliente.example, que se corrige con tesk "
                                   "profile set: " + why + "\n"));
  EXPECT_EQ(sent_.Alerts, 1);
  EXPECT_TRUE(dueKinds().empty());

  p.alert_emails = {"juan.@cliente.example", "ana..lopez@cliente.example"};
  ASSERT_TRUE(ledger::testing::InsertProfile(*l_, p, kOpened));
  record("mail-events", {kBounced});
  mailer_.sent.clear();
  ASSERT_TRUE(notify());
  ASSERT_EQ(mailer_.sent.size(), 1u);
  EXPECT_EQ(mailer_.sent[0].To, std::vector<std::string>{"ops@orvalia.uy"});
  EXPECT_TRUE(mailer_.sent[0].Text.starts_with(
      "Avisos de Ejemplo S.A. (RUC 219999990016).\nNinguna dirección de alert_emails del perfil del emisor se "
      "puede usar: los avisos que le tocan a él llegan acá.\nQuedó fuera de alert_emails juan.@cliente.example"))
      << mailer_.sent[0].Text;
  EXPECT_EQ(sent_.LeftOut.size(), 2u);
  EXPECT_EQ(sent_.Alerts, 1);
}

TEST_F(AlertMailTest, AnAlertToldBeforeCarriesTheReminder) {
  record("check", {{"cae_running_out", "CAE 90251234567", "low", "Quedan pocos números. Pedí otro CAE."}});
  ASSERT_TRUE(notify());
  ASSERT_EQ(sent_.Mails.size(), 1u);
  EXPECT_EQ(sent_.Mails[0].Subject, "Facturación electrónica de Ejemplo S.A.: Quedan pocos números");
  EXPECT_EQ(sent_.Mails[0].Text.find("Recordatorio"), std::string::npos);

  ASSERT_TRUE(notify(false, false, kNow + 12h));
  EXPECT_TRUE(sent_.Mails.empty());  // not due again yet
  ASSERT_TRUE(notify(false, false, kNow + 24h));
  ASSERT_EQ(sent_.Mails.size(), 1u);
  EXPECT_NE(sent_.Mails[0].Text.find("1. Quedan pocos números. Pedí otro CAE.\n"
                                     "   Recordatorio: lo avisamos por primera vez el 07/03/2026.\n\n"),
            std::string::npos)
      << sent_.Mails[0].Text;
}

TEST_F(AlertMailTest, ARefusedMailLeavesItsAlertsDue) {
  record("mail-events", {kBounced, kComplaint});
  record("deliver", {kFailed});
  mailer_.refuse = {"ops@orvalia.uy"};
  auto st = notify();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mail not sent: SES 400: refused ops@orvalia.uy");
  EXPECT_TRUE(base::Is(st.error(), ErrNotSent));
  // The refused one is listed apart, with its reason.
  ASSERT_EQ(sent_.Mails.size(), 1u);
  EXPECT_EQ(sent_.Mails[0].To, std::vector<std::string>{"avisos@ejemplo.com.uy"});
  ASSERT_EQ(sent_.Refused.size(), 1u);
  EXPECT_EQ(sent_.Refused[0].Mail.To, std::vector<std::string>{"ops@orvalia.uy"});
  EXPECT_EQ(sent_.Refused[0].Reason, "SES 400: refused ops@orvalia.uy");
  EXPECT_EQ(sent_.Alerts, 1);  // the bounce, for the emisor alone
  EXPECT_EQ(dueKinds(), (std::vector<std::string>{"delivery_complaint", "delivery_failed"}));

  mailer_.refuse = {"avisos@ejemplo.com.uy", "ops@orvalia.uy"};
  st = notify();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "mail not sent: SES 400: refused avisos@ejemplo.com.uy; SES 400: refused ops@orvalia.uy");
  EXPECT_TRUE(sent_.Mails.empty());
  EXPECT_EQ(sent_.Refused.size(), 2u);
  EXPECT_EQ(sent_.Alerts, 0);
}

// A mail SES may have taken without saying so (its answer is not SES's)
// counts as sent: its alerts are told, so a run at once mails nothing
// again, and the reminder carries them. It reads "may have gone", never
// "not sent", and keeps the fix of what SES answered.
TEST_F(AlertMailTest, AMailThatMayHaveGoneCountsAsTold) {
  record("check", {kExpiring, kLeftover});
  FakeSES fake;
  const SES ses = NewSES(kTestAccess, fake.endpoint());
  fake.answer(200, "{}");
  auto st = Notify(bg_, *l_, ses, nullptr, config_, kNow, false, &sent_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mail may have gone: SES answer: no MessageId; SES answer: no MessageId");
  EXPECT_TRUE(base::Is(st.error(), ErrMayHaveGone));
  EXPECT_FALSE(base::Is(st.error(), ErrNotSent));
  EXPECT_TRUE(mayHaveGone(st.error()));
  EXPECT_TRUE(sent_.Mails.empty());
  ASSERT_EQ(sent_.Refused.size(), 2u);
  EXPECT_TRUE(sent_.Refused[0].MayHaveGone);
  EXPECT_TRUE(sent_.Refused[1].MayHaveGone);
  EXPECT_EQ(sent_.Alerts, 2);
  EXPECT_TRUE(dueKinds().empty());

  ASSERT_TRUE(Notify(bg_, *l_, ses, nullptr, config_, kNow + 1min, false, &sent_));
  EXPECT_TRUE(sent_.Mails.empty());
  EXPECT_TRUE(sent_.Refused.empty());
  EXPECT_EQ(fake.bodies().size(), 2u);

  fake.answer(200, "");
  ASSERT_TRUE(Notify(bg_, *l_, ses, nullptr, config_, kNow + 24h, false, &sent_));
  ASSERT_EQ(sent_.Mails.size(), 2u);
  for (const Mail& m : sent_.Mails) {
    EXPECT_THAT(m.Text, ::testing::HasSubstr("Recordatorio: lo avisamos por primera vez el 07/03/2026.")) << m.Text;
  }
}

// Beside a refused mail, one that may have gone is told apart: the refused
// one's alerts stay due, the other's count as told.
TEST_F(AlertMailTest, ARefusedMailAndOneThatMayHaveGoneAreToldApart) {
  record("check", {kExpiring, kLeftover});
  FakeSES fake;
  const SES ses = NewSES(kTestAccess, fake.endpoint());
  fake.refuseUnverified("avisos@ejemplo.com.uy");
  fake.answer(200, "{}");
  auto st = Notify(bg_, *l_, ses, nullptr, config_, kNow, false, &sent_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::MatchesRegex("mail not sent: SES 400: .*avisos@ejemplo.com.uy.*; mail may have gone: SES "
                                      "answer: no MessageId"));
  EXPECT_TRUE(base::Is(st.error(), ErrNotSent));
  EXPECT_TRUE(base::Is(st.error(), ErrMayHaveGone));
  EXPECT_FALSE(mayHaveGone(st.error()));  // the refusal's fix goes along
  ASSERT_EQ(sent_.Refused.size(), 2u);
  EXPECT_FALSE(sent_.Refused[0].MayHaveGone);
  EXPECT_TRUE(sent_.Refused[1].MayHaveGone);
  EXPECT_EQ(sent_.Alerts, 1);
  EXPECT_EQ(dueKinds(), std::vector<std::string>{"certificate_expiring"});
}

// An event's alert whose mail may have gone is stamped but stays open, so
// the reminder tells it again; once a mail of it is confirmed, it closes.
TEST_F(AlertMailTest, AnEventWhoseMailMayHaveGoneWaitsTheReminder) {
  const duties::Alert rejected{"cfe_rejected", "e-Factura A-3", "rejected by DGI",
                               "DGI rechazó la e-Factura A-3. Emitila de nuevo."};
  record("sync", {rejected});
  mailer_.refusal = "SES answer: no MessageId";
  mailer_.service = true;
  mailer_.reach = ServiceFailure::Reached::kMayHaveGone;
  auto st = notify(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrMayHaveGone));
  EXPECT_EQ(sent_.Alerts, 1);
  EXPECT_TRUE(dueKinds().empty());
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().Kind, "cfe_rejected");

  mailer_ = RecordingMailer{};
  EXPECT_EQ(dueKinds(kNow + 24h), std::vector<std::string>{"cfe_rejected"});
  ASSERT_TRUE(notify(true, false, kNow + 24h));
  ASSERT_EQ(mailer_.sent.size(), 1u);
  EXPECT_THAT(mailer_.sent[0].Text, ::testing::HasSubstr("Recordatorio"));
  open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
}

// A stop once SES answered the emisor's mail, with another writer holding
// the ledger, still mirrors the operators' part and stamps the alerts (with
// the operations database), and tries no operators' mail (without it): a
// rerun at once mails the emisor nothing again, and the run names a mail
// that may have gone as such.
TEST_F(AlertMailTest, AStopAfterTheEmisorsMailKeepsItsRecord) {
  struct Case {
    std::string name;
    bool with_ops;
    bool unconfirmed;  // SES's answer is not a MessageId
  };
  const Case cases[] = {
      {"ops database, mail unconfirmed", true, true},
      {"ops database, mail taken", true, false},
      {"operators' mail, mail taken", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clearAlerts());
    record("deliver", {kFailed});        // both
    record("mail-events", {kComplaint});  // the operators'
    mailer_ = RecordingMailer{};
    if (c.unconfirmed) {
      mailer_.refusal = "the run was interrupted before SES answered";
      mailer_.service = true;
      mailer_.reach = ServiceFailure::Reached::kMayHaveGone;
    }
    const base::Context stopped = base::Context::Background().WithCancel();
    testing::StopAtAnswer stop(stopped, at("ledger.sqlite"));
    mailer_.answered = [&] { stop(); };
    auto st = Notify(stopped, *l_, mailer_, c.with_ops ? &*ops_ : nullptr, config_, kNow, false, &sent_);
    EXPECT_TRUE(stop.stopped());
    EXPECT_GE(stop.attempts(), 1);
    ASSERT_EQ(mailer_.sent.size(), 1u);  // the emisor's only
    EXPECT_EQ(mailer_.sent[0].To, std::vector<std::string>{"avisos@ejemplo.com.uy"});
    if (c.unconfirmed) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrMayHaveGone)) << st.error().message();
      ASSERT_EQ(sent_.Refused.size(), 1u);
      EXPECT_TRUE(sent_.Refused[0].MayHaveGone);
    } else if (!c.with_ops) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
      EXPECT_EQ(st.error().message(),
                "the operators' mail to ops@orvalia.uy was not sent: context canceled by SIGTERM");
      EXPECT_TRUE(sent_.Stopped);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    if (c.with_ops) {
      EXPECT_EQ(sent_.Recorded, 2);
      EXPECT_TRUE(dueKinds().empty());
    } else {
      // The operators' own alert goes on the next run; the one the
      // emisor's mail carried reaches them with the reminder.
      EXPECT_EQ(dueKinds(), std::vector<std::string>{"delivery_complaint"});
    }

    mailer_ = RecordingMailer{};
    EXPECT_TRUE(notify(c.with_ops, false, kNow + 1min));
    for (const Mail& m : mailer_.sent) EXPECT_NE(m.To, std::vector<std::string>{"avisos@ejemplo.com.uy"});
  }
}

// A mailer whose answer to each mail (1 for the first) `answer` gives;
// keeps the mails it took.
class ScriptedMailer : public Mailer {
 public:
  base::Result<std::string> Send(const base::Context&, const Mail& mail) const override {
    auto answer = answers(++calls, mail);
    if (answer) sent.push_back(mail);
    return answer;
  }
  std::function<base::Result<std::string>(size_t, const Mail&)> answers;
  mutable size_t calls = 0;
  mutable std::vector<Mail> sent;
};

// A stop after SES took the emisor's mail is never the operators' mail
// refused, whether the run sees it before that mail or the mailer meets it
// as it hands that mail over: the emisor is not mailed again, the
// operators' own alert goes on the next run, and the one-off alert both
// were to get stays open until the reminder brings it to both.
TEST_F(AlertMailTest, AStopAfterTheEmisorsAnswerIsNoRefusal) {
  struct Case {
    std::string name;
    bool met_by_the_mailer;  // else seen before the operators' mail
  };
  for (const Case& c : {Case{"met by the mailer", true}, Case{"seen before the operators' mail", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clearAlerts());
    record("deliver", {kFailed});         // both, one-off
    record("mail-events", {kBounced});    // the emisor's
    record("mail-events", {kComplaint});  // the operators'
    const base::Context run = base::Context::Background().WithCancel();
    ScriptedMailer mailer;
    mailer.answers = [&](size_t n, const Mail&) -> base::Result<std::string> {
      if (n == 1 && !c.met_by_the_mailer) run.CancelBySignal(SIGTERM);
      if (n == 2) {
        run.CancelBySignal(SIGTERM);
        return base::Fail(base::Error::WithDetail(std::make_shared<ServiceFailure>("wait"),
                                                  "the run was interrupted before SES answered"));
      }
      return std::string("id");
    };
    auto st = Notify(run, *l_, mailer, nullptr, config_, kNow, false, &sent_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
    EXPECT_FALSE(base::Is(st.error(), ErrNotSent)) << st.error().message();
    EXPECT_EQ(st.error().message(), "the operators' mail to ops@orvalia.uy was not sent: context canceled by SIGTERM");
    EXPECT_TRUE(sent_.Stopped);
    EXPECT_TRUE(sent_.Refused.empty());
    EXPECT_EQ(mailer.sent.size(), 1u);
    EXPECT_EQ(dueKinds(), std::vector<std::string>{"delivery_complaint"});
    auto open = l_->OpenAlerts(bg_);
    ASSERT_TRUE(open);
    std::vector<std::string> kinds;
    for (const auto& a : *open) kinds.push_back(a.Kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"delivery_failed", "delivery_complaint"}));

    // At once: the operators' own alert, and nothing to the emisor.
    mailer_ = RecordingMailer{};
    ASSERT_TRUE(notify(false, false, kNow + 1min));
    ASSERT_EQ(mailer_.sent.size(), 1u);
    EXPECT_EQ(mailer_.sent[0].To, std::vector<std::string>{"ops@orvalia.uy"});
    EXPECT_THAT(mailer_.sent[0].Text, ::testing::HasSubstr("delivery_complaint"));
    EXPECT_THAT(mailer_.sent[0].Text, ::testing::Not(::testing::HasSubstr("delivery_failed")));
    // The reminder brings the one-off alert to both, and closes it.
    mailer_ = RecordingMailer{};
    ASSERT_TRUE(notify(false, false, kNow + 24h));
    ASSERT_EQ(mailer_.sent.size(), 2u);
    for (const Mail& m : mailer_.sent) EXPECT_THAT(m.Text, ::testing::HasSubstr("e-Ticket A-12")) << m.To[0];
    open = l_->OpenAlerts(bg_);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
  }
}

// Who got which alert in `mails`: "<first address> <the alert's CFE>".
std::vector<std::string> told(const std::vector<Mail>& mails) {
  std::vector<std::string> out;
  for (const Mail& m : mails) {
    for (const char* cfe : {"A-12", "A-13", "A-14"}) {
      if (m.Text.find(base::Format("e-Ticket %s", cfe)) != std::string::npos) out.push_back(m.To[0] + " " + cfe);
    }
  }
  return out;
}

// A full disk never sends a mail twice. Failing at the first mail's mark,
// nothing goes and everything stays due; at the second mail's mark, the
// first went and is held, and the second does not go; at the record after
// both, both went and are held. A rerun at once mails nothing held, and
// after the hold each held alert goes once more, with the reminder.
TEST_F(AlertMailTest, AFullDiskNeverSendsAMailTwice) {
  const std::string emisor = "avisos@ejemplo.com.uy ", ops = "ops@orvalia.uy ";
  struct Case {
    std::string name;
    int first_failing_commit;  // of the ledger, 1 for the first
    size_t taken;              // mails SES took
    std::string message;
    const base::Sentinel* named;
    std::vector<std::string> at_once, after_hold;
  };
  const Case cases[] = {
      {"at the emisor's mark", 1, 0,
       "the emisor's mail to avisos@ejemplo.com.uy was not sent: its alerts could not be marked as mailed before it: "
       "database or disk is full; the operators' mail to ops@orvalia.uy was not sent either",
       &ErrUnmarked, {emisor + "A-12", emisor + "A-13", ops + "A-12", ops + "A-14"}, {}},
      {"at the operators' mark", 2, 1,
       "the emisor's mail to avisos@ejemplo.com.uy went or may have gone, and the record of it could not be "
       "written: database or disk is full; the operators' mail to ops@orvalia.uy was not sent: its alerts could "
       "not be marked as mailed before it: database or disk is full",
       &ErrUnrecorded, {ops + "A-14"}, {emisor + "A-12", emisor + "A-13", ops + "A-12"}},
      {"at the record", 3, 2,
       "the emisor's mail to avisos@ejemplo.com.uy and the operators' mail to ops@orvalia.uy went or may have "
       "gone, and the record of it could not be written: database or disk is full",
       &ErrUnrecorded, {}, {emisor + "A-12", emisor + "A-13", ops + "A-12", ops + "A-14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clearAlerts());
    record("deliver", {kFailed});
    record("mail-events", {kBounced});
    record("mail-events", {kComplaint});
    mailer_ = RecordingMailer{};
    int commits = 0;
    base::Status st;
    {
      testing::CommitFaultGuard full([&](const std::string& file) {
        if (!file.ends_with("ledger.sqlite")) return SQLITE_OK;
        return ++commits >= c.first_failing_commit ? SQLITE_FULL : SQLITE_OK;
      });
      st = notify();
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(base::Is(st.error(), *c.named));
    EXPECT_FALSE(base::Is(st.error(), ErrNotSent));
    EXPECT_EQ(mailer_.sent.size(), c.taken);

    // The disk freed.
    mailer_ = RecordingMailer{};
    ASSERT_TRUE(notify(false, false, kNow + 1min));
    EXPECT_EQ(told(mailer_.sent), c.at_once);
    mailer_ = RecordingMailer{};
    ASSERT_TRUE(notify(false, false, kNow + 25h));
    EXPECT_EQ(told(mailer_.sent), c.after_hold);
    auto open = l_->OpenAlerts(bg_);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
  }
}

// The ledger's disk with less room than a record needs: the mail the
// margin stops is not sent, nor any after it, and the refusal says that
// nothing was sent only while no mail of the run went before it.
TEST_F(AlertMailTest, TheMarginsRefusalSaysWhatWasNotSent) {
  const std::string ledger = at("ledger.sqlite");
  const std::string margin = "the disk holding " + ledger +
                             " has 100 KiB available (as df shows it), less than the 1024 KiB kept so that what is "
                             "sent can be recorded: ";
  struct Case {
    std::string name;
    int room_gone_at;  // the room check that finds too little, 1 for the first
    size_t taken;
    std::string message;
  };
  const Case cases[] = {
      {"at the emisor's mail", 1, 0,
       "the emisor's mail to avisos@ejemplo.com.uy was not sent: " + margin +
           "nothing was sent; the operators' mail to ops@orvalia.uy was not sent either"},
      {"at the operators' mail", 2, 1,
       "the operators' mail to ops@orvalia.uy was not sent: " + margin + "this mail was not sent"},
  };
  config_.LedgerFile = ledger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clearAlerts());
    record("deliver", {kFailed});
    mailer_ = RecordingMailer{};
    base::Status st;
    {
      int checks = 0;
      testing::FreeRoomGuard room([&](const std::string& path) -> std::optional<uint64_t> {
        EXPECT_EQ(path, ledger);
        if (++checks < c.room_gone_at) return std::nullopt;
        return 100 * 1024;
      });
      st = notify();
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(base::Is(st.error(), ErrUnmarked));
    EXPECT_EQ(mailer_.sent.size(), c.taken);
  }
}

// With the operations database full, the mirror after the emisor's mail
// fails naming that mail, which a rerun does not send again.
TEST_F(AlertMailTest, AFullOperationsDatabaseNamesTheEmisorsMail) {
  record("deliver", {kFailed});
  base::Status st;
  {
    testing::CommitFaultGuard full(
        [](const std::string& file) { return file.ends_with("ops.sqlite") ? SQLITE_FULL : SQLITE_OK; });
    st = notify(true);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the emisor's mail to avisos@ejemplo.com.uy went or may have gone, and the record of it could not be "
            "written: database or disk is full");
  EXPECT_TRUE(base::Is(st.error(), ErrUnrecorded));
  EXPECT_EQ(mailer_.sent.size(), 1u);
  ASSERT_TRUE(notify(true, false, kNow + 1min));
  EXPECT_EQ(mailer_.sent.size(), 1u);
  EXPECT_EQ(sent_.Recorded, 1);

  // Its disk left with less room than a record needs: the emisor's next
  // mail is not sent, and the mirror that fails after it is told beside it.
  record("mail-events", {kBounced});
  const std::string ops = at("ops.sqlite");
  config_.LedgerFile = at("ledger.sqlite");
  config_.OpsFile = ops;
  {
    testing::FreeRoomGuard room([&](const std::string& path) -> std::optional<uint64_t> {
      if (path == ops) return 64 * 1024;
      return std::nullopt;
    });
    testing::CommitFaultGuard full(
        [](const std::string& file) { return file.ends_with("ops.sqlite") ? SQLITE_FULL : SQLITE_OK; });
    st = notify(true, false, kNow + 2min);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the emisor's mail to avisos@ejemplo.com.uy was not sent: the disk holding " + ops +
                " has 64 KiB available (as df shows it), less than the 1024 KiB kept so that what is sent can be "
                "recorded: nothing was sent; the operators' part was not mirrored into " +
                ops + ": database or disk is full");
  EXPECT_TRUE(base::Is(st.error(), ErrUnmarked));
  EXPECT_EQ(mailer_.sent.size(), 1u);
  ASSERT_EQ(sent_.NotSent.size(), 1u);
  EXPECT_EQ(sent_.NotSent[0].Mail.To, std::vector<std::string>{"avisos@ejemplo.com.uy"});
  EXPECT_EQ(dueKinds(kNow + 3min), std::vector<std::string>{"delivery_bounced"});
}

// A record that finds its file held by another writer says so once, and
// says that a mail may have reached its recipient only of one the service
// took: taking back the mark of a mail SES refused, or the stamps and the
// mirror of a run that mailed nothing, are told as what they are.
TEST_F(AlertMailTest, ARecordThatWaitsSaysWhatItHolds) {
  const std::string ledger = at("ledger.sqlite"), ops = at("ops.sqlite");
  struct Case {
    std::string name;
    duties::Alert alert;
    std::string refusal;  // empty: SES takes the mail
    bool with_ops;
    std::string busy;  // the file held at its first commit after the mark
    std::string line;
  };
  const Case cases[] = {
      {"taken", kBounced, "", false, ledger,
       sys::RecordWaitLine({.file = ledger, .message = "the emisor's mail to avisos@ejemplo.com.uy"})},
      {"refused", kBounced, "SES 403: SignatureDoesNotMatch", false, ledger,
       "the emisor's mail to avisos@ejemplo.com.uy was not sent; taking back the mark written for it waits for "
       "another run writing " + ledger + ", however long that takes; stopped now, its alerts stay marked as mailed "
       "and wait --remind-every"},
      {"mirrored, no mail", kComplaint, "", true, ops,
       "no alert mail of this run went; the record of the alerts it told waits for another run writing " + ops +
           ", however long that takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clearAlerts());
    record("mail-events", {c.alert});
    mailer_ = RecordingMailer{};
    mailer_.refusal = c.refusal;
    mailer_.service = !c.refusal.empty();
    std::vector<std::string> said;
    config_.LedgerFile = ledger;
    config_.OpsFile = ops;
    config_.Say = [&](const std::string& line) { said.push_back(line); };
    int commits = 0;
    {
      testing::CommitFaultGuard busy([&](const std::string& file) {
        if (!file.ends_with(c.busy.substr(c.busy.rfind('/')))) return SQLITE_OK;
        // On the ledger the first commit is the mail's mark.
        return ++commits == (c.busy == ledger ? 2 : 1) ? SQLITE_BUSY : SQLITE_OK;
      });
      (void)notify(c.with_ops);
    }
    config_.Say = nullptr;
    EXPECT_EQ(said, std::vector<std::string>{c.line});
  }
}

TEST_F(AlertMailTest, WithTheOperationsDatabaseTheOperatorsPartIsMirrored) {
  record("check", {{"cae_leftover", "CAE 1", "leftover", "Sobran números."}}, kOpened - 48h);
  ASSERT_TRUE(l_->MarkNotified(bg_, {1}, kOpened - 1h));  // told an hour ago: not due
  record("mail-events", {kBounced, kComplaint});
  record("deliver", {kFailed});
  mailer_.refuse = {"ops@orvalia.uy"};

  ASSERT_TRUE(notify(true));
  ASSERT_EQ(sent_.Mails.size(), 1u);
  EXPECT_EQ(sent_.Mails[0].To, std::vector<std::string>{"avisos@ejemplo.com.uy"});
  EXPECT_EQ(sent_.Recorded, 3);  // every open alert for the operators, told or not
  EXPECT_EQ(sent_.Alerts, 3);
  EXPECT_TRUE(dueKinds().empty());
  auto events = ops_->OpenEvents(bg_, "ledger");
  ASSERT_TRUE(events);
  std::vector<std::string> kinds;
  for (const auto& e : *events) {
    EXPECT_EQ(e.Scope, "219999990016.testing");
    kinds.push_back(e.Kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"cae_leftover", "delivery_complaint", "delivery_failed"}));

  // No due alert: no mail, and the open ones are still mirrored.
  ASSERT_TRUE(notify(true, false, kNow + 1h));
  EXPECT_TRUE(sent_.Mails.empty());
  EXPECT_EQ(sent_.Alerts, 0);
  EXPECT_EQ(sent_.Recorded, 1);  // the single events closed when told
  auto left = ops_->OpenEvents(bg_, "ledger");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Kind, "cae_leftover");
}

// An answer that settles an alert already mirrored for the operators
// settles the mirror too while nobody was told of it: a receptor's BS
// followed by its AS never reaches the operators' digest as a sobre that
// did not arrive; a BS left standing does.
TEST_F(AlertMailTest, ASettledAlertsMirrorStaysOutOfTheDigest) {
  auto sobres = ledger::testing::RejectedSobres(*l_, 2, kOpened);
  ASSERT_TRUE(sobres) << sobres.error().message();
  ASSERT_TRUE(notify(true));
  ASSERT_EQ(sent_.Recorded, 2);
  ASSERT_TRUE(dueKinds().empty());  // told, by their mirror

  const std::string settled = base::Format("sobre %d", (*sobres)[0]);
  ASSERT_TRUE(ledger::testing::SettleSobre(*l_, (*sobres)[0], kNow + 1h));
  ASSERT_TRUE(notify(true, false, kNow + 2h));

  RecordingMailer ops_mailer;
  Sent digest;
  ASSERT_TRUE(NotifyOps(bg_, *ops_, ops_mailer, kNow + 3h, Digest{}, OpsConfig{.From = "tesk@orvalia.uy",
                                                                                  .Ops = {"ops@orvalia.uy"}},
                        false, &digest));
  ASSERT_EQ(digest.Mails.size(), 1u);
  EXPECT_EQ(digest.Alerts, 1);
  EXPECT_THAT(digest.Mails[0].Text, ::testing::HasSubstr(base::Format("rechazó el sobre %d.", (*sobres)[1])));
  EXPECT_THAT(digest.Mails[0].Text, ::testing::Not(::testing::HasSubstr(base::Format("el sobre %d.", (*sobres)[0]))));
  auto events = ops_->Events(bg_, {});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Subject, settled);
  EXPECT_FALSE((*events)[0].Open());
}

TEST_F(AlertMailTest, WithoutOperatorAddressesTheirPartCountsAsTold) {
  config_.Ops.clear();
  record("mail-events", {kComplaint});
  ASSERT_TRUE(notify());
  EXPECT_TRUE(sent_.Mails.empty());
  EXPECT_EQ(sent_.Alerts, 1);
  EXPECT_TRUE(dueKinds().empty());
}

TEST_F(AlertMailTest, ADryRunBuildsTheMailsAndChangesNothing) {
  record("deliver", {kFailed});
  mailer_.refuse = {"avisos@ejemplo.com.uy", "ops@orvalia.uy"};
  for (bool with_ops : {false, true}) {
    ASSERT_TRUE(notify(with_ops, true)) << with_ops;
    EXPECT_EQ(sent_.Mails.size(), with_ops ? 1u : 2u);
    EXPECT_TRUE(sent_.Refused.empty());
    EXPECT_EQ(sent_.Alerts, 1);
    EXPECT_EQ(sent_.Recorded, with_ops ? 1 : 0);
  }
  EXPECT_TRUE(mailer_.sent.empty());
  EXPECT_EQ(dueKinds(), std::vector<std::string>{"delivery_failed"});
  auto events = ops_->Events(bg_, {});
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

TEST(AlertRouting, FollowsTheAudienceAndTheContacts) {
  struct {
    std::string audience;
    bool has_contacts, to_emisor, to_ops;
  } cases[] = {
      {"emisor", true, true, false},  {"emisor", false, false, true}, {"orvalia", true, false, true},
      {"orvalia", false, false, true}, {"both", true, true, true},    {"both", false, false, true},
      {"other", true, true, true},
  };
  for (const auto& c : cases) {
    const Routing r = route(c.audience, c.has_contacts);
    EXPECT_EQ(r.toEmisor, c.to_emisor) << c.audience << c.has_contacts;
    EXPECT_EQ(r.toOps, c.to_ops) << c.audience << c.has_contacts;
  }
}

TEST(AlertSummary, IsTheNoticesFirstSentenceOrACount) {
  ledger::StoredAlert a;
  a.Notice = "Sin punto final";
  EXPECT_EQ(summary({a}), "Sin punto final");
  a.Notice = "Venció el certificado.";
  EXPECT_EQ(summary({a}), "Venció el certificado.");
  a.Notice = "Uno. Dos. Tres.";
  EXPECT_EQ(summary({a}), "Uno");
  EXPECT_EQ(summary({a, a, a}), "3 avisos");
  EXPECT_EQ(summary({}), "0 avisos");
}

}  // namespace
}  // namespace tesk::notify
