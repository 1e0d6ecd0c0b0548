#include "internal/notify/exchange_postman.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/json.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/testing.hpp"

namespace tesk::notify {
namespace {

namespace json = base::json;
using relay::AnswerMail;

AnswerMail answer(std::string kind) {
  return {"intercambio@prueba.com.uy", "Empresa de Prueba S.A.", "210000000012", "recepcion@cliente.com.uy",
          "219999990015", std::move(kind), "ACK_210000000012_1.xml", "<ACKSobre/>"};
}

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
  struct Recorder final : Mailer {
    base::Result<std::string> Send(const base::Context&, const Mail& m) const override {
      sent = m;
      return std::string("id-1");
    }
    mutable Mail sent;
  };
  auto recorder = std::make_shared<Recorder>();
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
    EXPECT_EQ(m.Tags, (std::map<std::string, std::string>{{"environment", "testing"}, {"ruc", "210000000012"}}));
  }
}

TEST(ExchangePostman, SentRawThroughSES) {
  FakeSES fake;
  const ExchangePostman postman(std::make_shared<SES>(NewSES(kTestAccess, fake.endpoint())), "exchange", "production");
  auto id = postman.MailAnswer(base::Context::Background(), answer("envelope_ack"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "fake-1");
  auto body = json::Parse(fake.bodies().at(0));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("FromEmailAddress")->text(), "intercambio@prueba.com.uy");
  EXPECT_EQ(body->Find("ConfigurationSetName")->text(), "exchange");
  EXPECT_EQ(body->Find("ReplyToAddresses"), nullptr);
  auto raw = base::DecodeBase64(body->Find("Content")->Find("Raw")->Find("Data")->text());
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("Content-Type: application/xml; name=ACK_210000000012_1.xml\r\n"), std::string::npos);

  // The mailer's refusal comes back unchanged.
  fake.answer(400, "bad");
  id = postman.MailAnswer(base::Context::Background(), answer("sobre"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "SES 400: bad");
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
  auto raw = mimeMessage(base::FromCivil(2026, 3, 2, 12, 0, 0, 0, 0), mailer->sent[0]);
  ASSERT_TRUE(raw) << raw.error().message();
  ExpectStrictReadersShow(*raw, sobre.FromName, "Comprobantes fiscales electrónicos, de Panadería Ñandú S.A.");
}

}  // namespace
}  // namespace tesk::notify
