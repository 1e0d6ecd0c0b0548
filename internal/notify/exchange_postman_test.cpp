/*
 * Checks the exchange postman at three depths. With a recording mailer, it checks the mail each
 * kind produces and how a failure is classified. Through the SES client against a fake SES, it
 * checks the request body and the raw MIME. Through the sync's outbox, it checks that answers that
 * are not the mail's own fault never give a sobre up, and that once SES accepts the sobre it is
 * sent exactly once.
 */
#include "internal/notify/exchange_postman.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/json.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/testing.hpp"
#include "internal/relay/exchange.hpp"

namespace tesk::notify {
namespace {

namespace json = base::json;
using relay::AnswerMail;

AnswerMail answer(std::string kind) {
  return {"intercambio@prueba.com.uy", "Empresa de Prueba S.A.", "210000000012", "recepcion@cliente.com.uy",
          "219999990015", std::move(kind), "ACK_210000000012_1.xml", "<ACKSobre/>"};
}

// The "envelope_ack" case checks the full text, including the name's point. beforePoint drops the
// point from "S.A." and the template puts it back, giving exactly one.
TEST(ExchangePostman, MailByKind) {
  struct Case {
    std::string kind;
    std::string subject;
    std::string phrase;
  } cases[] = {
      {"envelope_ack", "Acuse de recibo de su sobre, de Empresa de Prueba S.A.",
       "Adjuntamos el acuse de recibo del sobre (ACKSobre) que nos enviaron, en el formato de DGI y firmado "
       "electrónicamente por Empresa de Prueba S.A.\n\nEste correo lo manda solo el sistema de facturación "
       "electrónica, a la dirección de intercambio que figura en el padrón de DGI o a la que nos envió el sobre.\n"},
      {"cfe_ack", "Respuesta comercial a sus comprobantes, de Empresa de Prueba S.A.",
       "Adjuntamos la respuesta comercial a sus comprobantes (ACKCFE) que nos enviaron"},
      {"sobre", "Comprobantes fiscales electrónicos, de Empresa de Prueba S.A.",
       "Adjuntamos el sobre con los comprobantes fiscales electrónicos que Empresa de Prueba S.A. le emitió, en el "
       "formato de DGI y firmados electrónicamente.\n\nEste correo lo manda solo el sistema de facturación "
       "electrónica, a la dirección de intercambio que figura en el padrón de DGI. Esperamos el acuse de recibo y "
       "la respuesta comercial en esta misma dirección.\n"},
      {"annulment", "Acuse de recibo de su sobre, de Empresa de Prueba S.A.", "(ACKSobre)"},
  };
  // Keeps the last mail handed to Send. The member is mutable because Send is const.
  struct Recorder final : Mailer {
    base::Result<std::string> Send(const base::Context&, const Mail& m) const override {
      sent = m;
      return std::string("id-1");
    }
    mutable Mail sent;
  };
  auto recorder = std::make_shared<Recorder>();
  // An empty configuration set and the "testing" environment, which the expectations on
  // ConfigurationSet and Tags below check.
  const ExchangePostman postman(recorder, "", "testing");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto id = postman.MailAnswer(base::Context::Background(), answer(c.kind));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "id-1");
    const Mail& m = recorder->sent;
    EXPECT_EQ(m.From, "\"Empresa de Prueba S.A.\" <intercambio@prueba.com.uy>");
    EXPECT_EQ(m.To, std::vector<std::string>{"recepcion@cliente.com.uy"});
    EXPECT_EQ(m.ReplyTo, "");
    EXPECT_EQ(m.Subject, c.subject);
    EXPECT_NE(m.Text.find(c.phrase), std::string::npos) << m.Text;
    ASSERT_EQ(m.Attachments.size(), 1u);
    EXPECT_EQ(m.Attachments[0].Name, "ACK_210000000012_1.xml");
    EXPECT_EQ(m.Attachments[0].ContentType, "application/xml");
    EXPECT_EQ(m.Attachments[0].Data, "<ACKSobre/>");
    EXPECT_EQ(m.ConfigurationSet, "");
    // std::map orders its entries by key, so "environment" comes before "ruc" whatever order
    // exchangeMail lists them in.
    EXPECT_EQ(m.Tags, (std::map<std::string, std::string>{{"environment", "testing"}, {"ruc", "210000000012"}}));
  }
}

TEST(ExchangePostman, SentRawThroughSES) {
  FakeSES fake;
  // The real SES client pointed at the fake, so the JSON request body and the base64 raw message
  // can be inspected.
  const ExchangePostman postman(std::make_shared<SES>(NewSES(kTestAccess, fake.endpoint())), "exchange", "production");
  auto id = postman.MailAnswer(base::Context::Background(), answer("envelope_ack"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "fake-1");
  auto body = json::Parse(fake.bodies().at(0));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("FromEmailAddress")->text(), "intercambio@prueba.com.uy");
  EXPECT_EQ(body->Find("ConfigurationSetName")->text(), "exchange");
  // No ReplyTo in the mail means the key is left out of the request entirely.
  EXPECT_EQ(body->Find("ReplyToAddresses"), nullptr);
  auto raw = base::DecodeBase64(body->Find("Content")->Find("Raw")->Find("Data")->text());
  ASSERT_TRUE(raw);
  // The file name is a MIME token, so the name parameter is written unquoted.
  EXPECT_NE(raw->find("Content-Type: application/xml; name=ACK_210000000012_1.xml\r\n"), std::string::npos);

  // The mailer's refusal of the mail itself comes back unchanged.
  fake.answer(400, R"({"message":"Illegal address"})", "MessageRejected");
  id = postman.MailAnswer(base::Context::Background(), answer("sobre"));
  // A 400 MessageRejected is a refusal of this mail, not a ServiceFailure. So it is not
  // ErrMailService, yet the mail surely did not go, so it is ErrMailNotSent.
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), R"(SES 400: {"message":"Illegal address"})");
  EXPECT_FALSE(base::Is(id.error(), relay::ErrMailService));
  EXPECT_TRUE(base::Is(id.error(), relay::ErrMailNotSent));
}

// What the sync learns of a mail that failed: whose failure it is, and
// whether the mail surely did not go.
TEST(ExchangePostman, AFailureSaysWhetherTheMailMayHaveGone) {
  using Reached = ServiceFailure::Reached;
  struct Case {
    bool service;
    Reached reach;
    bool notSent;
  };
  // A plain failure, and a service failure of any reach except kMayHaveGone, are expected to be
  // ErrMailNotSent.
  const Case cases[] = {
      {false, Reached::kNotSent, true},
      {true, Reached::kNotSent, true},
      {true, Reached::kRecipientHeld, true},
      {true, Reached::kMayHaveGone, false},
  };
  for (const Case& c : cases) {
    // The trace label is the reach's number, plus 10 for a service failure, which keeps the four
    // cases apart.
    SCOPED_TRACE(static_cast<int>(c.reach) + (c.service ? 10 : 0));
    auto mailer = std::make_shared<RecordingMailer>();
    mailer->refusal = "SES: no";
    mailer->service = c.service;
    mailer->reach = c.reach;
    const ExchangePostman postman(mailer, "", "production");
    auto id = postman.MailAnswer(base::Context::Background(), answer("sobre"));
    ASSERT_FALSE(id);
    EXPECT_EQ(base::Is(id.error(), relay::ErrMailService), c.service);
    EXPECT_EQ(base::Is(id.error(), relay::ErrMailNotSent), c.notSent);
    EXPECT_EQ(id.error().message(), c.service ? "SES: no; wait" : "SES: no");
  }
}

// An exchange mail from an emisor whose name has accents, ñ and a point
// reaches strict readers as written.
TEST(ExchangePostman, ANameWithAccentsReadsAsWritten) {
  auto mailer = std::make_shared<RecordingMailer>();
  const ExchangePostman postman(mailer, "", "production");
  AnswerMail sobre = answer("sobre");
  sobre.FromName = "Panadería Ñandú S.A.";
  ASSERT_TRUE(postman.MailAnswer(base::Context::Background(), sobre));
  ASSERT_EQ(mailer->sent.size(), 1u);
  // Renders the recorded mail at a fixed time. Strict readers must then show the accented name and
  // the subject exactly as written.
  auto raw = mimeMessage(base::FromCivil(2026, 3, 2, 12, 0, 0, 0, 0), mailer->sent[0]);
  ASSERT_TRUE(raw) << raw.error().message();
  ExpectStrictReadersShow(*raw, sobre.FromName, "Comprobantes fiscales electrónicos, de Panadería Ñandú S.A.");
}

// The sync's outbox against an SES refusing the key, or against answers
// that are not SES's, for 25 hourly runs each: the sobre to a partner with
// a mailbox only is not given up, and no alert tells the emisor its buyer's
// mailbox failed. Once a 2xx carries SES's answer the sobre is sent, once.
class OutboxThroughSESTest : public ledger::SampleEmisorTest {};

TEST_F(OutboxThroughSESTest, FailuresNotTheMailsOwnGiveNoSobreUp) {
  // Every partner lookup finds an exchange mailbox, and every web-service send fails. The sobre
  // can therefore only leave by mail.
  struct Directory final : relay::Directory {
    base::Result<std::optional<dgi::Issuer>> LookupIssuer(const base::Context&, std::string_view ruc) const override {
      return std::optional<dgi::Issuer>(dgi::Issuer{.ruc = std::string(ruc), .since = "2020-01-01",
                                                    .exchange_mail = "cfe@partner.example"});
    }
  } directory;
  struct Courier final : relay::Courier {
    base::Result<exchange::Reply> Send(const base::Context&, std::string_view, exchange::Operation,
                                       std::string_view) const override {
      return base::Fail(base::Error("no web service here"));
    }
  } courier;
  cfe::Issuer emisor = cfe::samples::Emisor();
  emisor.caes.clear();
  emisor.exchange_mail = "cfe@us.example";
  const base::Time start = base::FromCivil(2026, 3, 5, 14, 0, 0, 0, 0);
  // The profile is set a day before the first run.
  ASSERT_TRUE(l_->SetProfile(bg_, emisor, start - std::chrono::hours(24)));
  ASSERT_TRUE(ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    // A single sobre row is queued at 10:00, four hours before the first run at 14:00.
    auto res = tx.Exec(bg_,
                       "INSERT INTO exchange_outbox (kind, partner_ruc, xml, file_name, created_at) VALUES ('sobre', "
                       "'210000000019', ?, 's.xml', '2026-03-05T10:00:00Z')",
                       sys::Blob{std::string_view("<s/>")});
    if (!res) return base::Fail(res.error());
    return base::Ok();
  }));
  struct Case {
    int status;
    std::string body, type;
    bool mayHaveGone;  // the answer is not SES's: the mail is held as one that may have gone
  };
  // The 403 carries SES's error type, so it is SES refusing the key: the mail is unavailable. The
  // other answers are not SES's own, so the mail may have gone. That includes a 202 with "{}" and
  // no MessageId.
  const Case cases[] = {
      {403, R"({"message":"The security token included in the request is invalid."})", "UnrecognizedClientException",
       false},
      {405, "<html><body><h1>405 Not Allowed</h1></body></html>", "", true},
      {408, "", "", true},
      {400, "<html><head><title>400 Bad Request</title></head><body><center>nginx</center></body></html>", "", true},
      {202, "{}", "", true},
  };
  FakeSES fake;
  const ExchangePostman postman(std::make_shared<SES>(NewSES(kTestAccess, fake.endpoint())), "", "production");
  int hour = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake.answer(c.status, c.body, c.type);
    // Each case runs 25 hourly outbox runs. `hour` keeps counting across cases, so every run has a
    // later time.
    for (int i = 0; i < 25; ++i, ++hour) {
      auto run = relay::SendOutbox(bg_, *l_, directory, courier, &postman, false, start + std::chrono::hours(hour));
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_TRUE(run->Alerts.empty()) << i;
      ASSERT_EQ(run->Unavailable.size(), 1u) << i;
      EXPECT_TRUE(run->Unavailable[0].starts_with(c.mayHaveGone ? relay::kExchangeMailMayHaveGone
                                                                : relay::kExchangeMailUnavailable))
          << run->Unavailable[0];
    }
    int64_t attempts = -1;
    std::optional<std::string> givenUp;
    ASSERT_TRUE(db().QueryRow(bg_, "SELECT attempts, given_up_at FROM exchange_outbox").Scan(attempts, givenUp));
    // After each case the row has no attempts counted, is not given up, and no alert was raised.
    EXPECT_EQ(attempts, 0);
    EXPECT_FALSE(givenUp);
    EXPECT_EQ(ledger::count(db(), "SELECT COUNT(*) FROM alerts"), 0);
  }

  // Once SES takes mail, it goes, and only once.
  fake.answer(202, R"({"MessageId":"0100-abc"})");
  const size_t tried = fake.bodies().size();
  for (int i = 0; i < 3; ++i, ++hour) {
    auto run = relay::SendOutbox(bg_, *l_, directory, courier, &postman, false, start + std::chrono::hours(hour));
    ASSERT_TRUE(run) << run.error().message();
    // Only the first run sends the sobre. The later two find it already sent.
    EXPECT_EQ(run->SobresSent, i == 0 ? 1 : 0);
  }
  // Exactly one more request reached the fake, which proves the sobre was not sent twice.
  EXPECT_EQ(fake.bodies().size(), tried + 1);
  std::optional<std::string> messageID;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT message_id FROM exchange_outbox").Scan(messageID));
  // SES's message id is stored on the outbox row.
  EXPECT_EQ(messageID, "0100-abc");
}

}  // namespace
}  // namespace tesk::notify
