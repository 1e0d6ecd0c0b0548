#include "internal/notify/deliveries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/printout/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/stop_at_answer.hpp"

namespace tesk::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kCreated = base::FromCivil(2026, 3, 1, 12, 0, 0, 0, 0);
const base::Time kSigned = base::FromCivil(2026, 3, 1, 14, 0, 0, 0, 0);
const base::Time kNow = base::FromCivil(2026, 3, 2, 12, 0, 0, 0, 0);
constexpr std::string_view kSender = "Orvalia <no-reply@orvalia.example>";

// The e-Ticket sample (245,22 pesos, issued 2026-03-01) as `type`, `number`.
cfe::Document sale(cfe::Type type, int64_t number) {
  cfe::Document d = cfe::samples::Ticket();
  d.type = type;
  d.number = number;
  if (!type.IsTicket()) d.receiver = cfe::samples::RUT();
  return d;
}

class DeliverTest : public ledger::LedgerDirTest {
 protected:
  // A ledger of `environment` with the printout's sample emisor, changed by
  // `edit`, as its profile.
  void open(std::string_view environment, const std::function<void(cfe::Issuer&)>& edit = nullptr) {
    twin_.reset();
    l_.reset();
    const std::string name = std::to_string(++ledgers_) + "." + std::string(environment) + ".sqlite";
    path_ = at(name);
    auto made = ledger::Create(path_, environment, kCreated);
    ASSERT_TRUE(made) << made.error().message();
    l_ = std::make_unique<ledger::Ledger>(std::move(*made));
    cfe::Issuer p = printout::testing::emisor();
    p.caes.clear();
    if (edit) edit(p);
    auto st = l_->SetProfile(bg_, p, kCreated);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Issues `d` (accepted by DGI when it must be sent) in `language`, and
  // asks for its delivery to `to` by `by`; gives the CFE's id.
  int64_t issue(const cfe::Document& d, const std::string& to, std::string_view by, std::string language = "",
                bool accepted = true) {
    auto row = ledger::testing::SignedRow(printout::testing::emisor(), d, kSigned);
    EXPECT_TRUE(row) << row.error().message();
    row->MustSend = !d.type.IsTicket();
    row->Language = std::move(language);
    auto id = ledger::testing::InsertCFE(*l_, *row);
    EXPECT_TRUE(id) << id.error().message();
    if (row->MustSend && accepted) {
      auto env = ledger::testing::InsertEnvelope(*l_, {*id});
      EXPECT_TRUE(env);
      EXPECT_TRUE(ledger::testing::InsertVerdict(*l_, *id, *env, "AE"));
    }
    EXPECT_TRUE(l_->RequestDelivery(bg_, d.type, d.series, d.number, to, by, kSigned));
    return *id;
  }
  Delivered run(bool dry_run = false, base::Time at = kNow, base::Status* status = nullptr) {
    Delivered out;
    auto st = Deliver(bg_, dry_run ? twin() : *l_, mailer_,
                      {.From = std::string(kSender), .RetryAfter = 30min, .ConfigurationSet = "tesk-events"}, at,
                      dry_run, out);
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    return out;
  }
  const ledger::Ledger& twin() {
    twin_ = std::make_unique<ledger::Ledger>(l_->DryRun());
    return *twin_;
  }
  std::vector<ledger::DeliveryState> states(int64_t cfe) {
    auto got = l_->DeliveriesOf(bg_, cfe);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::vector<ledger::DeliveryState>{});
  }

  std::unique_ptr<ledger::Ledger> l_, twin_;
  std::string path_;
  int ledgers_ = 0;
  RecordingMailer mailer_;
};

std::vector<std::string> names(const Mail& m) {
  std::vector<std::string> out;
  for (const Attachment& a : m.Attachments) out.push_back(a.Name + " " + a.ContentType);
  return out;
}

TEST_F(DeliverTest, ProductionMailsEveryDueDeliveryWithoutTestMarks) {
  open("production", [](cfe::Issuer& p) { p.trade_name = "La Ejemplar"; });
  const int64_t factura = issue(sale(cfe::EFactura, 1), "compras@cliente.example", "sale");
  issue(sale(cfe::ETicket, 1), "ana@cliente.example", "agent");
  issue(sale(cfe::EFactura, 2), "espera@cliente.example", "person", "", false);  // no verdict yet

  const Delivered got = run();
  ASSERT_EQ(got.Mails.size(), 2u);
  EXPECT_TRUE(got.Failed.empty());
  EXPECT_TRUE(got.Withheld.empty());
  const std::vector<WaitingDelivery> waiting{{"e-Factura A-2", "espera@cliente.example"}};
  EXPECT_EQ(got.Waiting, waiting);
  ASSERT_EQ(mailer_.sent.size(), 2u);

  const Mail& f = got.Mails[0];
  EXPECT_EQ(f.From, "\"La Ejemplar\" <no-reply@orvalia.example>");
  EXPECT_EQ(f.ReplyTo, "");
  EXPECT_EQ(f.To, std::vector<std::string>{"compras@cliente.example"});
  EXPECT_EQ(f.Subject, "e-Factura A-1 de La Ejemplar");
  EXPECT_EQ(f.Text,
            "Hola,\n\nTe enviamos la e-Factura A-1 de Ejemplo S.A., del 01/03/2026, por un total de $ 245,22. Va "
            "adjunta en PDF, junto con el comprobante electrónico en XML.\n\nPodés verificarla en el sitio de DGI, "
            "www.efactura.dgi.gub.uy, o escaneando el código QR del PDF.\n\nEste correo se envía automáticamente y "
            "no recibe respuestas. Por consultas, comunicate con Ejemplo S.A.\n");
  EXPECT_EQ(names(f), (std::vector<std::string>{"111-A-1.pdf application/pdf", "111-A-1.xml application/xml"}));
  EXPECT_THAT(f.Attachments[0].Data, StartsWith("%PDF-"));
  EXPECT_THAT(f.Attachments[1].Data, HasSubstr("<DigestValue>"));
  EXPECT_EQ(f.ConfigurationSet, "tesk-events");
  EXPECT_EQ(f.Tags, (std::map<std::string, std::string>{{"environment", "production"}, {"ruc", "219999990016"}}));

  const Mail& t = got.Mails[1];
  EXPECT_EQ(t.Subject, "e-Ticket A-1 de La Ejemplar");
  EXPECT_EQ(names(t), std::vector<std::string>{"101-A-1.pdf application/pdf"});
  EXPECT_THAT(t.Text, HasSubstr("Te enviamos el e-Ticket A-1 de Ejemplo S.A., del 01/03/2026, por un total de $ "
                                "245,22. Va adjunto en PDF.\n\nPodés verificarlo en https://ejemplo.com.uy/verificar "
                                "con el código de seguridad que figura debajo del código QR.\n\n"));

  const auto sent = states(factura);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, "sent");
  EXPECT_EQ(sent[0].SentAt, kNow);

  // Nothing is due any more: three empty lists, and the e-Factura without
  // a verdict still waits, in a dry run too.
  const Delivered again = run(false, kNow + 1h);
  EXPECT_TRUE(again.Mails.empty() && again.Failed.empty() && again.Withheld.empty());
  EXPECT_EQ(again.Waiting, waiting);
  EXPECT_EQ(run(true, kNow + 1h).Waiting, waiting);
}

TEST_F(DeliverTest, SenderRepliesAndSecondLanguage) {
  struct Case {
    std::string mail_from, reply_to, language;
    std::string from, subject;
    bool replies;
  };
  const Case cases[] = {
      {"", "", "", "\"Ejemplo S.A.\" <no-reply@orvalia.example>", "e-Ticket A-1 de Ejemplo S.A.", false},
      {"", "ventas@ejemplo.com.uy", "en", "\"Ejemplo S.A.\" <no-reply@orvalia.example>",
       "e-Ticket A-1 de Ejemplo S.A. / e-Ticket A-1 from Ejemplo S.A.", true},
      {"facturas@ejemplo.com.uy", "", "pt", "\"Ejemplo S.A.\" <facturas@ejemplo.com.uy>",
       "e-Ticket A-1 de Ejemplo S.A.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.language);
    open("production", [&](cfe::Issuer& p) {
      p.mail_from = c.mail_from;
      p.mail_reply_to = c.reply_to;
    });
    issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale", c.language);
    const Delivered got = run();
    ASSERT_EQ(got.Mails.size(), 1u);
    const Mail& m = got.Mails[0];
    EXPECT_EQ(m.From, c.from);
    EXPECT_EQ(m.ReplyTo, c.reply_to);
    EXPECT_EQ(m.Subject, c.subject);
    EXPECT_EQ(base::HasSuffix(m.Text, "Si tenés alguna consulta, respondé este correo.\n") ||
                  base::HasSuffix(m.Text, "If you have any questions, reply to this email.\n"),
              c.replies);
    if (c.language == "en") {
      EXPECT_EQ(m.Text,
                "Hola,\n\nTe enviamos el e-Ticket A-1 de Ejemplo S.A., del 01/03/2026, por un total de $ 245,22. Va "
                "adjunto en PDF.\n\nPodés verificarlo en https://ejemplo.com.uy/verificar con el código de seguridad "
                "que figura debajo del código QR.\n\nSi tenés alguna consulta, respondé este correo.\n"
                "\n---\n\n"
                "Hello,\n\nPlease find attached the e-Ticket A-1 from Ejemplo S.A., issued on 1 March 2026, for a "
                "total of UYU 245,22, as a PDF.\n\nYou can verify it at https://ejemplo.com.uy/verificar with the "
                "security code printed under the QR code.\n\nIf you have any questions, reply to this email.\n");
    } else {
      EXPECT_THAT(m.Text, ::testing::Not(HasSubstr("---")));
    }
  }
}

// A name with accents, ñ and a final point reaches strict readers as
// written, in a bilingual subject of several encoded words, and its
// sentence ends with one point; so do names with quotes and names as long
// as a profile allows, accented or plain, in headers of lines no longer
// than a fold allows.
TEST_F(DeliverTest, ANameWithAccentsReadsAsWritten) {
  const std::string names[] = {
      "Panadería Ñandú S.A.",
      "Cooperativa \"La Unión\" de Ñandúes y Alrededores del Río",
      "\"La Unión\" Cooperativa Agraria de Productores Lecheros y Hortifrutícolas de los Departamentos de San "
      "José, Colonia y Florida - Sociedad Anónima (CUDP)",
      "Cooperativa Agraria de Productores Lecheros y Hortifruticolas de los Departamentos de San Jose, Colonia y "
      "Florida - Sociedad Anonima Cerrada (CUDPABF)",
      "Ñandú a\\b OK S.A.",
  };
  EXPECT_EQ(base::RuneCount(names[2]), 150u);
  EXPECT_EQ(base::RuneCount(names[3]), 150u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    open("testing", [&](cfe::Issuer& p) {
      p.name = name;
      p.trade_name.clear();
    });
    issue(sale(cfe::ETicket, 1), "ana@cliente.example", "person", "en");
    const Delivered got = run();
    ASSERT_EQ(got.Mails.size(), 1u);
    const Mail& m = got.Mails[0];
    if (name.ends_with('.')) {
      EXPECT_TRUE(base::HasSuffix(m.Text, "please contact " + name + "\n")) << m.Text;
      EXPECT_THAT(m.Text, HasSubstr("comunicate con " + name + "\n"));
    }
    auto raw = mimeMessage(kNow, m);
    ASSERT_TRUE(raw) << raw.error().message();
    ExpectStrictReadersShow(*raw, name,
                            "PRUEBA (Testing): e-Ticket A-1 de " + name + " / e-Ticket A-1 from " + name);
  }
}

TEST_F(DeliverTest, TestingWithholdsWhatNoPersonAskedForAndMailsTestCopies) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "run");
    open("testing", [](cfe::Issuer& p) { p.testing_mail_to = {"qa1@ejemplo.com.uy", "qa2@ejemplo.com.uy"}; });
    const int64_t bySale = issue(sale(cfe::ETicket, 1), "buyer@cliente.example", "sale");
    const int64_t byPerson = issue(sale(cfe::ETicket, 2), "ana@cliente.example", "person");
    issue(sale(cfe::ETicket, 3), "agent@cliente.example", "agent");
    issue(sale(cfe::ETicket, 4), "old@cliente.example", "");

    const Delivered got = run(dry_run);
    const std::vector<std::string> qa{"qa1@ejemplo.com.uy", "qa2@ejemplo.com.uy"};
    EXPECT_EQ(got.Withheld, (std::vector<WithheldDelivery>{{"e-Ticket A-1", "buyer@cliente.example", qa},
                                                          {"e-Ticket A-3", "agent@cliente.example", qa},
                                                          {"e-Ticket A-4", "old@cliente.example", qa}}));
    EXPECT_TRUE(got.Failed.empty());
    // The person's own mail first, then the copies in the order they were made.
    std::vector<std::string> to;
    for (const Mail& m : got.Mails) to.push_back(m.To.front());
    EXPECT_EQ(to, (std::vector<std::string>{"ana@cliente.example", "qa1@ejemplo.com.uy", "qa2@ejemplo.com.uy",
                                            "qa1@ejemplo.com.uy", "qa2@ejemplo.com.uy", "qa1@ejemplo.com.uy",
                                            "qa2@ejemplo.com.uy"}));
    for (const Mail& m : got.Mails) {
      EXPECT_THAT(m.Subject, StartsWith("PRUEBA (Testing): e-Ticket A-"));
      EXPECT_THAT(m.Text, StartsWith("PRUEBA: este comprobante es del ambiente de prueba de DGI (Testing) y no "
                                     "tiene valor fiscal."));
      EXPECT_EQ(m.Tags.at("environment"), "testing");
    }
    EXPECT_THAT(got.Mails[0].Text, ::testing::Not(HasSubstr("En Producción")));
    EXPECT_THAT(got.Mails[1].Text,
                HasSubstr("fiscal. En Producción este correo le habría llegado al comprador, a "
                          "buyer@cliente.example. En Testing los comprobantes nunca se le mandan al comprador: este "
                          "es el correo que habría recibido.\n\nHola,"));

    EXPECT_EQ(mailer_.sent.size(), dry_run ? 0u : 7u);
    mailer_.sent.clear();
    const auto held = states(bySale);
    const auto asked = states(byPerson);
    if (dry_run) {
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].Status, "waiting");
      EXPECT_EQ(asked[0].Status, "waiting");
    } else {
      ASSERT_EQ(held.size(), 3u);
      EXPECT_EQ(held[0].Status, "withheld");
      EXPECT_EQ(held[0].Failure,
                "DGI Testing: a CFE goes only to an address a person typed; mailed to the profile's testing_mail_to "
                "instead");
      EXPECT_EQ(held[1].Status, "sent");
      EXPECT_EQ(held[1].InsteadOf, "buyer@cliente.example");
      EXPECT_EQ(asked[0].Status, "sent");
    }
  }
}

TEST_F(DeliverTest, TestingWithoutTestAddressesMailsNobody) {
  open("testing");
  const int64_t id = issue(sale(cfe::ETicket, 1), "buyer@cliente.example", "sale");
  const Delivered got = run();
  EXPECT_EQ(got.Withheld,
            (std::vector<WithheldDelivery>{{"e-Ticket A-1", "buyer@cliente.example", {}}}));
  EXPECT_TRUE(got.Mails.empty());
  EXPECT_TRUE(mailer_.sent.empty());
  const auto held = states(id);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Status, "withheld");
  EXPECT_EQ(held[0].Failure,
            "DGI Testing: a CFE goes only to an address a person typed, and the profile has no testing_mail_to to "
            "mail it to instead");
}

TEST_F(DeliverTest, FailedAttemptsWaitAndTheFourthGivesUp) {
  open("production");
  const int64_t id = issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  mailer_.refusal = "SES 400: Illegal address";
  base::Time at = kNow;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    const Delivered got = run(false, at);
    EXPECT_TRUE(got.Mails.empty());  // refused: listed as failed only
    EXPECT_EQ(got.Failed, (std::vector<FailedDelivery>{{"e-Ticket A-1", "ana@cliente.example",
                                                        "SES 400: Illegal address", attempt == 4, true}}));
    EXPECT_TRUE(run(false, at + 29min).Failed.empty()) << "retried before its wait";
    at += 30min;
  }
  const auto state = states(id);
  EXPECT_EQ(state[0].Status, "failed");
  EXPECT_EQ(state[0].Failure, "SES 400: Illegal address");
  auto alerts = l_->OpenAlerts(bg_);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ(alerts->front().Kind, "delivery_failed");
  EXPECT_TRUE(run(false, at + 1h).Failed.empty());
}

// A buyer's address recorded before the address rule refused it is given
// up at once, saying why and what mends it, and stops no other mail; a
// dry run only says so.
TEST_F(DeliverTest, AnAddressMailCannotCarryIsGivenUpAtOnce) {
  open("production");
  issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  const int64_t id = issue(sale(cfe::ETicket, 2), "ana@cliente.example", "sale");
  ASSERT_TRUE(ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    auto made = ledger::insertDelivery(bg_, tx, id, "juan.@cliente.example", "sale", "", kSigned);
    if (!made) return base::Fail(made.error());
    return base::Ok();
  }));
  const std::string why =
      R"("juan.@cliente.example": the part before the @ is not ASCII letters, digits and the signs )"
      R"(!#$%&'*+-/=?^_`{|}~ between single dots: it ends with a dot)";
  const std::vector<FailedDelivery> failed = {{"e-Ticket A-2", "juan.@cliente.example", why, true, true}};
  EXPECT_EQ(run(true).Failed, failed);
  EXPECT_EQ(states(id)[1].Status, "waiting");

  const Delivered got = run();
  EXPECT_EQ(got.Mails.size(), 2u);
  EXPECT_EQ(got.Failed, failed);
  EXPECT_EQ(states(id)[1].Status, "failed");
  EXPECT_EQ(states(id)[1].Failure, why);
  auto alerts = l_->OpenAlerts(bg_);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ(alerts->front().Kind, "delivery_failed");
  EXPECT_EQ(alerts->front().Message, "cannot mail e-Ticket A-2 to juan.@cliente.example, so its delivery was given "
                                     "up at once: " + why + "; tesk mail --to mails it to another address");
  EXPECT_NE(alerts->front().Notice.find("lo que va antes de la @ lleva un signo que el correo no acepta"),
            std::string::npos)
      << alerts->front().Notice;
  EXPECT_TRUE(run(false, kNow + 1h).Failed.empty());
}

// A failure that is not the mail's own (the service's or the account's, or
// a profile the CFE cannot be printed with) would fail every mail alike:
// the run stops at the first, counts no attempt and gives nothing up, run
// after run, and the mails go once it is mended.
TEST_F(DeliverTest, AFailureNotTheMailsOwnStopsTheRunAndGivesNothingUp) {
  struct Case {
    std::string name;
    std::function<void(cfe::Issuer&)> edit;
    bool service;
    std::string reason;
  };
  const Case cases[] = {
      {"the service", nullptr, true, "SES 403: signature"},
      {"the profile", [](cfe::Issuer& p) { p.verification_url.clear(); }, false,
       "the footer data of the printed CFE is incomplete: verification_url, the emisor's page where buyers verify "
       "e-Tickets, is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("production", c.edit);
    const int64_t first = issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
    const int64_t second = issue(sale(cfe::ETicket, 2), "luis@cliente.example", "sale");
    mailer_.refusal = c.service ? "SES 403: signature" : "";
    mailer_.service = c.service;
    base::Time at = kNow;
    for (int run_no = 1; run_no <= 5; ++run_no) {
      for (const bool dry_run : {true, false}) {
        if (dry_run && c.service) continue;  // a dry run hands the service nothing
        base::Status st;
        const Delivered got = run(dry_run, at, &st);
        ASSERT_FALSE(st);
        EXPECT_TRUE(base::Is(st.error(), ErrDeliveriesStopped));
        EXPECT_EQ(serviceFailure(st.error()) != nullptr, c.service);
        EXPECT_EQ(st.error().message(),
                  base::Format("e-Ticket A-1 to ana@cliente.example %s, nor any mail after it: %s",
                               c.service ? "was not sent" : "was not printed", c.reason));
        EXPECT_TRUE(got.Mails.empty());
        EXPECT_EQ(got.Failed, (std::vector<FailedDelivery>{{"e-Ticket A-1", "ana@cliente.example", c.reason}}));
      }
      at += 1min;
    }
    EXPECT_TRUE(mailer_.sent.empty());
    for (const int64_t id : {first, second}) {
      const auto state = states(id);
      ASSERT_EQ(state.size(), 1u);
      EXPECT_EQ(state[0].Status, "waiting");
      EXPECT_EQ(state[0].Failure, "");
    }
    auto alerts = l_->OpenAlerts(bg_);
    ASSERT_TRUE(alerts);
    EXPECT_TRUE(alerts->empty());

    if (!c.service) {
      auto p = l_->Profile(bg_);
      ASSERT_TRUE(p);
      p->verification_url = printout::testing::emisor().verification_url;
      p->caes.clear();
      auto st = l_->SetProfile(bg_, *p, at);
      ASSERT_TRUE(st) << st.error().message();
    }
    mailer_.refusal.clear();
    EXPECT_EQ(run(false, at).Mails.size(), 2u);
    EXPECT_EQ(states(first)[0].Status, "sent");
    EXPECT_EQ(states(second)[0].Status, "sent");
    mailer_.sent.clear();
  }
}

// A stop that comes once SES answered, while another writer holds the
// ledger, still records what the answer said: a rerun at once mails
// nothing again, and the run names a mail that may have gone as such.
TEST_F(DeliverTest, AStopAfterTheAnswerKeepsItsRecord) {
  struct Case {
    std::string name;
    std::string refusal;  // empty: SES took the mail
    ServiceFailure::Reached reach;
    std::string status;
    bool mayHaveGone;
  };
  const Case cases[] = {
      {"taken", "", ServiceFailure::Reached::kNotSent, "sent", false},
      {"unconfirmed", "SES answer: no MessageId", ServiceFailure::Reached::kMayHaveGone, "waiting", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("production");
    const int64_t id = issue(sale(cfe::EFactura, 1), "compras@cliente.example", "sale");
    issue(sale(cfe::EFactura, 2), "otro@cliente.example", "sale");
    mailer_ = RecordingMailer{};
    mailer_.refusal = c.refusal;
    mailer_.service = !c.refusal.empty();
    mailer_.reach = c.reach;
    const base::Context stopped = base::Context::Background().WithCancel();
    testing::StopAtAnswer stop(stopped, path_);
    mailer_.answered = [&] { stop(); };
    Delivered out;
    auto st = Deliver(stopped, *l_, mailer_, {.From = std::string(kSender), .RetryAfter = 30min}, kNow, false, out);
    ASSERT_FALSE(st);  // the mail after it was not sent
    EXPECT_TRUE(base::Is(st.error(), ErrDeliveriesStopped)) << st.error().message();
    EXPECT_GE(stop.attempts(), 1);
    ASSERT_EQ(mailer_.sent.size(), 1u);
    const auto got = states(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Status, c.status);
    EXPECT_EQ(got[0].MayHaveGone, c.mayHaveGone);
    ASSERT_FALSE(out.Failed.empty());
    EXPECT_EQ(out.Failed.front().MayHaveGone, c.mayHaveGone);
    EXPECT_EQ(out.Failed.front().Address, c.mayHaveGone ? "compras@cliente.example" : "otro@cliente.example");

    mailer_.refusal.clear();
    mailer_.answered = nullptr;
    const Delivered again = run(false, kNow + 1min);
    ASSERT_EQ(mailer_.sent.size(), 2u);  // only the mail the stop kept from going
    EXPECT_EQ(mailer_.sent.back().To, std::vector<std::string>{"otro@cliente.example"});
    EXPECT_TRUE(again.Failed.empty());
  }
}

// The ledger's disk fills at a commit of the run (each mail commits its
// mark, then its record), and stays full for three more runs: no mail goes
// whose mark did not commit, a mail whose record failed is held as one
// that may have gone, and each failure names what went. Once space is
// freed, each buyer gets the CFE once.
TEST_F(DeliverTest, AFullDiskSendsNoMailTwice) {
  struct Case {
    std::string name;
    int fullFrom;          // the first commit of the run that fails
    bool refused;          // SES refuses the first mail as never sent
    size_t mailedFirst;    // mails SES took in the first run
    const base::Sentinel* kind;  // the first run's error
    std::string message;
  };
  const std::string ana = "e-Ticket A-1 to ana@cliente.example", luis = "e-Ticket A-2 to luis@cliente.example";
  const Case cases[] = {
      {"full from the start", 1, false, 0, &ErrNotMarked,
       ana + " was not sent, nor any mail after it: it could not be marked as leaving first: database or disk is "
             "full; no mail went before it"},
      {"full at the second mark", 3, false, 1, &ErrNotMarked,
       luis + " was not sent, nor any mail after it: it could not be marked as leaving first: database or disk is "
              "full; went before it: " + ana},
      {"full at the first record", 2, false, 1, &ErrNotRecorded,
       "the record of " + ana + " failed: database or disk is full; it went or may have gone, so it is held as a "
       "mail that may have gone and not sent again before its retry time, and no mail after it was sent; went this "
       "run: " + ana},
      {"full as a refused mail's mark is taken away", 2, true, 0, &ErrDeliveriesStopped,
       ana + " was not sent, nor any mail after it, and it waits its retry time since its mark could not be taken "
             "away (database or disk is full): SES 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("production");
    const int64_t first = issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
    issue(sale(cfe::ETicket, 2), "luis@cliente.example", "sale");
    mailer_ = RecordingMailer{};
    if (c.refused) {
      mailer_.refusal = "SES 503";
      mailer_.service = true;
    }
    int commits = 0;
    bool full = false;
    std::optional<testing::CommitFaultGuard> disk;
    disk.emplace([&](const std::string&) {
      full = full || ++commits >= c.fullFrom;
      return full ? SQLITE_FULL : SQLITE_OK;
    });
    base::Time at = kNow;
    for (int run_no = 1; run_no <= 4; ++run_no, at += 5min) {
      SCOPED_TRACE(run_no);
      base::Status st;
      const Delivered got = run(false, at, &st);
      ASSERT_FALSE(st);
      if (run_no == 1) {
        EXPECT_TRUE(base::Is(st.error(), *c.kind)) << st.error().message();
        EXPECT_EQ(st.error().message(), c.message);
        if (!c.refused) {
          EXPECT_EQ(sys::SqliteCode(st.error()), SQLITE_FULL);
        }
        EXPECT_EQ(mailer_.sent.size(), c.mailedFirst);
        mailer_.refusal.clear();
      } else {
        EXPECT_TRUE(base::Is(st.error(), ErrNotMarked)) << st.error().message();
      }
    }
    disk.reset();
    const size_t before = mailer_.sent.size();
    EXPECT_EQ(before, c.mailedFirst) << "the full disk sent a mail";

    // Space freed, within the hold of a mail that may have gone.
    const Delivered freed = run(false, at);
    const bool anaHeld = c.kind == &ErrNotRecorded || c.refused;
    if (anaHeld) {
      ASSERT_EQ(freed.Held.size(), 1u);
      // A mark left is read as a mail that may have gone.
      EXPECT_EQ(freed.Held[0], (HeldMail{"e-Ticket A-1", "ana@cliente.example", kNow + 30min, true}));
      EXPECT_TRUE(states(first)[0].MayHaveGone);
    }
    std::multiset<std::string> mailed;
    for (const Mail& m : mailer_.sent) mailed.insert(m.To.front());
    if (anaHeld) {
      const std::multiset<std::string> expected =
          c.refused ? std::multiset<std::string>{"luis@cliente.example"}
                    : std::multiset<std::string>{"ana@cliente.example", "luis@cliente.example"};
      EXPECT_EQ(mailed, expected);
      // Once its hold ends, the one that was not mailed goes.
      if (c.refused) {
        EXPECT_EQ(run(false, kNow + 30min).Mails.size(), 1u);
      }
    } else {
      EXPECT_EQ(mailed, (std::multiset<std::string>{"ana@cliente.example", "luis@cliente.example"}));
      EXPECT_TRUE(freed.Held.empty());
    }
  }
}

// While the ledger's disk has less room than a mail's record needs, no mail
// goes: the run stops at the first, whenever the room goes, naming the
// mails that went before it and the disk at fault; a dry run, which marks
// nothing, lists every mail. The mails not sent are due at once once
// there is room, with no attempt counted.
TEST_F(DeliverTest, NoMailGoesWhileTheLedgersDiskHasNoRoomForItsRecord) {
  struct Case {
    std::string name;
    int roomGoneAt;  // the room check that finds too little, 1 for the first
    bool dryRun;
    size_t mailed;
    std::string before;  // the message's end
  };
  const Case cases[] = {
      {"from the start", 1, false, 0, "nothing was sent; no mail went before it"},
      {"at the second mail", 2, false, 1,
       "this mail was not sent; went before it: e-Ticket A-1 to ana@cliente.example"},
      {"a dry run", 1, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("production");
    issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
    const int64_t second = issue(sale(cfe::ETicket, 2), "luis@cliente.example", "sale");
    mailer_ = RecordingMailer{};
    Delivered out;
    base::Status st;
    {
      int checks = 0;
      testing::FreeRoomGuard room([&](const std::string& path) -> std::optional<uint64_t> {
        EXPECT_EQ(path, path_);
        if (++checks < c.roomGoneAt) return std::nullopt;
        return 100 * 1024;
      });
      st = Deliver(bg_, c.dryRun ? twin() : *l_, mailer_,
                   {.From = std::string(kSender), .RetryAfter = 30min, .Wait = {.file = path_}}, kNow, c.dryRun, out);
    }
    if (c.dryRun) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(out.Mails.size(), 2u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotMarked)) << st.error().message();
    const std::string notSent =
        c.mailed == 0 ? "e-Ticket A-1 to ana@cliente.example" : "e-Ticket A-2 to luis@cliente.example";
    EXPECT_EQ(st.error().message(),
              notSent + " was not sent, nor any mail after it: the disk holding " + path_ +
                  " has 100 KiB available (as df shows it), less than the 1024 KiB kept so that what is sent can "
                  "be recorded: " +
                  c.before);
    const auto fault = sys::DiskFaultOf(st.error());
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, sys::DiskFault::Kind::kFull);
    EXPECT_EQ(fault->path, path_);
    EXPECT_EQ(mailer_.sent.size(), c.mailed);
    ASSERT_EQ(out.Failed.size(), 1u);
    EXPECT_FALSE(out.Failed[0].Counted);
    EXPECT_EQ(states(second)[0].Status, "waiting");

    const Delivered freed = run(false, kNow + 1min);
    EXPECT_EQ(freed.Mails.size(), 2 - c.mailed);
    EXPECT_TRUE(freed.Held.empty());
    EXPECT_EQ(mailer_.sent.size(), 2u);
  }
}

// A record that finds the ledger held by another writer says so once: of a
// mail the service took, that it may have reached its recipient; of one
// the service refused (the mail's own refusal, or the account holding its
// recipient), that it did not go.
TEST_F(DeliverTest, ARecordThatWaitsSaysWhatBecameOfTheMail) {
  struct Case {
    std::string name;
    std::string refusal;  // empty: SES took the mail
    bool service;
    std::string line;  // after the mail's name
  };
  const std::string didNotGo =
      " did not go; its record waits for another run writing %s, however long that takes; stopped now, it is held "
      "and not tried again before its retry time";
  const Case cases[] = {
      {"taken", "", false, ""},
      {"refused", "SES 400: MessageRejected: Illegal address", false, didNotGo},
      {"held for its recipient", "SES 400: Email address is not verified", true, didNotGo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("production");
    issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
    mailer_ = RecordingMailer{};
    mailer_.refusal = c.refusal;
    mailer_.service = c.service;
    mailer_.reach = ServiceFailure::Reached::kRecipientHeld;
    std::vector<std::string> said;
    int commits = 0;
    // The first commit is the mark; the record finds the ledger held once.
    testing::CommitFaultGuard busy([&](const std::string&) { return ++commits == 2 ? SQLITE_BUSY : SQLITE_OK; });
    Delivered out;
    (void)Deliver(bg_, *l_, mailer_,
                  {.From = std::string(kSender),
                   .RetryAfter = 30min,
                   .Wait = {.file = path_, .say = [&](const std::string& line) { said.push_back(line); }}},
                  kNow, false, out);
    const std::string mail = "e-Ticket A-1 to ana@cliente.example";
    const std::string expected = c.line.empty() ? sys::RecordWaitLine({.file = path_, .message = mail})
                                                : mail + base::Format(c.line, path_);
    EXPECT_EQ(said, std::vector<std::string>{expected});
    EXPECT_GE(commits, 3);
  }
}

// deliver killed right after SES answered, while another writer holds the
// ledger: the writer lets go, and deliver run again within the retry time
// mails nothing and says the mail is held as one that may have gone.
TEST_F(DeliverTest, AKillAfterTheAnswerLeavesTheMailHeld) {
  open("production");
  const int64_t id = issue(sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  int answered[2] = {-1, -1}, go[2] = {-1, -1};
  ASSERT_EQ(::pipe(answered), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own connection; the answer waits until the other writer holds
    // the ledger, and the kill comes as the record is tried.
    auto own = ledger::Open(path_);
    if (!own) ::_exit(2);
    RecordingMailer mailer;
    mailer.answered = [&] {
      char byte = 0;
      if (::write(answered[1], "", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
    };
    sys::SetRecordAfterSendHook([](int) { ::kill(::getpid(), SIGKILL); });
    Delivered out;
    (void)Deliver(base::Context::Background(), *own, mailer, {.From = std::string(kSender), .RetryAfter = 30min},
                  kNow, false, out);
    ::_exit(3);
  }
  // The child's ends are closed here, so that a child that ends before
  // its mail ends the read below at once. Whatever fails below, the child
  // does not outlive the test.
  ::close(answered[1]);
  ::close(go[0]);
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    ::close(answered[0]);
    ::close(go[1]);
    ::kill(child, SIGKILL);
    (void)::waitpid(child, nullptr, 0);
  });
  char byte = 0;
  ASSERT_EQ(::read(answered[0], &byte, 1), 1) << "SES never answered the child";
  auto other = sys::Database::Open(path_);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(sqlite3_exec(other->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(::write(go[1], "", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(sqlite3_exec(other->handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto left = states(id);
  EXPECT_EQ(left[0].Status, "waiting");
  EXPECT_TRUE(left[0].MayHaveGone);
  const Delivered again = run(false, kNow + 1min);
  EXPECT_TRUE(mailer_.sent.empty()) << "the buyer got the CFE twice";
  EXPECT_EQ(again.Held,
            (std::vector<HeldMail>{{"e-Ticket A-1", "ana@cliente.example", kNow + 30min, true}}));
  // Past its hold it goes again, as any mail that may have gone.
  EXPECT_EQ(run(false, kNow + 30min).Mails.size(), 1u);
}

TEST_F(DeliverTest, ErrorsEndTheRun) {
  auto made = ledger::Create(at("bare.testing.sqlite"), "testing", kCreated);
  ASSERT_TRUE(made);
  Delivered out;
  auto noProfile = Deliver(bg_, *made, mailer_, {.From = std::string(kSender), .RetryAfter = 30min}, kNow, false, out);
  ASSERT_FALSE(noProfile);
  EXPECT_TRUE(base::Is(noProfile.error(), ledger::ErrNoProfile));

  open("production");
  auto badSender = Deliver(bg_, *l_, mailer_, {.From = "Orvalia no-reply", .RetryAfter = 30min}, kNow, false, out);
  ASSERT_FALSE(badSender);
  EXPECT_THAT(badSender.error().message(), StartsWith("the sender \"Orvalia no-reply\" is not an address: "));
}

TEST(CFENameTest, NamesTypesAndCollections) {
  ledger::Issued c{.Type = cfe::EFactura, .Series = "B", .Number = 12};
  EXPECT_EQ(cfeName(c), "e-Factura B-12");
  c.Totals.collection = true;
  EXPECT_EQ(cfeName(c), "e-Factura Cobranza B-12");
  EXPECT_EQ(cfeName({.Type = cfe::Type(999), .Series = "A", .Number = 1}), "CFE type 999 A-1");
}

TEST(DeliveryTextTest, ForeignCurrencyAndDateAsStored) {
  ledger::Issued c{.Type = cfe::EFacturaCreditNote, .Series = "A", .Number = 3, .IssueDate = "2026-3-1"};
  c.Totals.currency = "USD";
  c.Totals.payable = base::Decimal::MustParse("1234.5");
  EXPECT_THAT(deliveryText(c, "Ejemplo S.A.", "", true),
              StartsWith("Hola,\n\nTe enviamos la Nota de Crédito de e-Factura A-3 de Ejemplo S.A., del 2026-3-1, "
                         "por un total de USD 1.234,50. Va adjunta en PDF, junto"));
  c.IssueDate = "2026-12-07";
  EXPECT_THAT(buyerMails().at("en").text(c, "Ejemplo S.A.", "", false),
              StartsWith("Hello,\n\nPlease find attached the Nota de Crédito de e-Factura A-3 from Ejemplo S.A., "
                         "issued on 7 December 2026, for a total of USD 1.234,50, as a PDF, together"));
}

}  // namespace
}  // namespace tesk::notify
