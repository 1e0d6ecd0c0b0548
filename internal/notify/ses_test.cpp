#include "internal/notify/ses.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/notify/testing.hpp"

namespace tesk::notify {
namespace {

namespace json = base::json;

Mail simpleMail() {
  Mail m;
  m.From = "\"Empresa\" <ventas@example.com>";
  m.To = {"cliente@example.com"};
  m.Subject = "Factura A-1";
  m.Text = "Hola";
  return m;
}

json::Value parsed(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

TEST(SES, SimpleMail) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  Mail m = simpleMail();
  auto id = ses.Send(base::Context::Background(), m);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "fake-1");
  m.ReplyTo = "r@example.com";
  m.ConfigurationSet = "deliveries";
  m.Tags = {{"environment", "testing"}, {"ruc", "210000000012"}};
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));

  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0],
            R"({"Content":{"Simple":{"Body":{"Text":{"Charset":"UTF-8","Data":"Hola"}},)"
            R"("Subject":{"Charset":"UTF-8","Data":"Factura A-1"}}},)"
            R"("Destination":{"ToAddresses":["cliente@example.com"]},)"
            R"("FromEmailAddress":"\"Empresa\" <ventas@example.com>"})");
  json::Value second = parsed(bodies[1]);
  ASSERT_NE(second.Find("ReplyToAddresses"), nullptr);
  EXPECT_EQ(second.Find("ReplyToAddresses")->items().at(0).text(), "r@example.com");
  EXPECT_EQ(second.Find("ConfigurationSetName")->text(), "deliveries");
  EXPECT_EQ(second.Find("EmailTags")->items().size(), 2u);
  // The secret never travels.
  EXPECT_EQ(bodies[1].find(kTestAccess.SecretAccessKey), std::string::npos);
}

TEST(SES, RawMail) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  Mail m = simpleMail();
  m.ReplyTo = "r@example.com";
  m.Attachments = {{"sobre.xml", "application/xml", "<x/>"}};
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  json::Value body = parsed(fake.bodies().at(0));
  EXPECT_EQ(body.Find("FromEmailAddress")->text(), "ventas@example.com");
  EXPECT_EQ(body.Find("ReplyToAddresses"), nullptr);
  EXPECT_EQ(body.Find("ConfigurationSetName"), nullptr);
  EXPECT_EQ(body.Find("EmailTags"), nullptr);
  auto raw = base::DecodeBase64(body.Find("Content")->Find("Raw")->Find("Data")->text());
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("Reply-To: <r@example.com>\r\n"), std::string::npos);
  EXPECT_NE(raw->find("PHgvPg==\r\n"), std::string::npos);

  // A bad address sends nothing.
  m.To = {"not an address"};
  auto id = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "to \"not an address\": mail: no angle-addr");
  EXPECT_EQ(fake.bodies().size(), 1u);
}

// SES has no SMTPUTF8: a domain goes in its ASCII form; an address it
// cannot carry fails, the sender's as the service's failure.
TEST(SES, AddressesGoInTheirASCIIForm) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  Mail m = simpleMail();
  m.From = "Ñandú <ventas@ÑANDÚ.uy>";
  m.To = {"compras@ñandú.com.uy"};
  m.ReplyTo = "r@ñandú.uy";
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  m.Attachments = {{"sobre.xml", "application/xml", "<x/>"}};
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  json::Value simple = parsed(bodies[0]);
  EXPECT_EQ(simple.Find("FromEmailAddress")->text(), "=?utf-8?q?=C3=91and=C3=BA?= <ventas@xn--and-6ma2c.uy>");
  EXPECT_EQ(simple.Find("ReplyToAddresses")->items().at(0).text(), "r@xn--and-6ma2c.uy");
  json::Value raw = parsed(bodies[1]);
  EXPECT_EQ(raw.Find("FromEmailAddress")->text(), "ventas@xn--and-6ma2c.uy");
  for (const json::Value& body : {simple, raw}) {
    EXPECT_EQ(body.Find("Destination")->Find("ToAddresses")->items().at(0).text(), "compras@xn--and-6ma2c.com.uy");
  }
  auto message = base::DecodeBase64(raw.Find("Content")->Find("Raw")->Find("Data")->text());
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("To: <compras@xn--and-6ma2c.com.uy>\r\n"), std::string::npos) << *message;
  EXPECT_NE(message->find("Reply-To: <r@xn--and-6ma2c.uy>\r\n"), std::string::npos) << *message;

  m.To = {"ñandú@example.com"};
  auto to = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(to);
  EXPECT_EQ(serviceFailure(to.error()), nullptr);
  EXPECT_TRUE(to.error().message().starts_with(R"(to "ñandú@example.com": the part before the @)"))
      << to.error().message();
  m.To = {"compras@example.com"};
  m.From = "Ñandú <ñandú@example.com>";
  auto from = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(from);
  EXPECT_NE(serviceFailure(from.error()), nullptr);
  EXPECT_TRUE(from.error().message().starts_with(R"(from "ñandú@example.com": the part before the @)"))
      << from.error().message();
  EXPECT_EQ(fake.bodies().size(), 2u);
}

TEST(SES, Failures) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  std::string doc;
  for (int i = 0; i < 500; ++i) doc += "ñx";  // 1,000 characters
  fake.answer(400, doc);
  auto id = ses.Send(base::Context::Background(), simpleMail());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "SES 400: " + doc.substr(0, 450));

  fake.answer(200, "not json");
  id = ses.Send(base::Context::Background(), simpleMail());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("SES answer: ")) << id.error().message();

  // A wrong secret is refused by the service.
  SES wrong = NewSES({"us-east-1", "AKIDTEST", "other"}, fake.endpoint());
  fake.answer(200, "");
  id = wrong.Send(base::Context::Background(), simpleMail());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("SES 403: ")) << id.error().message();
  EXPECT_EQ(id.error().message().find("other"), std::string::npos);

  // No answer at all.
  SES nowhere = NewSES(kTestAccess, "http://127.0.0.1:1");
  id = nowhere.Send(base::Context::Background(), simpleMail());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("SES: ")) << id.error().message();
  EXPECT_NE(serviceFailure(id.error()), nullptr);
}

// A refusal says whose failure it is: the mail's own (its recipient, its
// content) or the key's, the account's, the sender's or SES's, which would
// refuse every other mail alike.
TEST(SES, RefusalsTellTheMailsOwnFromTheAccounts) {
  struct Case {
    int status;
    std::string type;  // in the header
    std::string body;
    bool service;
  };
  const Case cases[] = {
      {403, "SignatureDoesNotMatch", R"({"message":"The request signature we calculated does not match"})", true},
      {403, "", R"({"message":"User is not authorized to perform ses:SendEmail"})", true},
      {429, "TooManyRequestsException", R"({"message":"Too Many Requests"})", true},
      {400, "", R"({"__type":"LimitExceededException","message":"Daily message quota exceeded"})", true},
      {400, "AccountSuspendedException", R"({"message":"Account suspended"})", true},
      {400, "SendingPausedException", R"({"message":"Sending paused for this account"})", true},
      {400, "MailFromDomainNotVerifiedException", R"({"message":"MAIL FROM domain not verified"})", true},
      {400, "MessageRejected",
       R"({"message":"Email address is not verified. The following identities failed the check: a@b.uy"})", true},
      {400, "", R"({"code":"MessageRejected","message":"Did not have authority to send from `x@b.uy`"})", true},
      {404, "NotFoundException", R"({"message":"Configuration set <x> does not exist."})", true},
      {500, "InternalFailure", "", true},
      {503, "", "Service Unavailable", true},
      {400, "MessageRejected", R"({"message":"Illegal address"})", false},
      {400, "BadRequestException", R"({"message":"Missing final '@domain'"})", false},
      {400, "", "refused", false},
      {413, "", "", false},
  };
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    fake.answer(c.status, c.body, c.type);
    auto id = ses.Send(base::Context::Background(), simpleMail());
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message().starts_with(base::Format("SES %d: ", c.status))) << id.error().message();
    const ServiceFailure* service = serviceFailure(id.error());
    EXPECT_EQ(service != nullptr, c.service);
    if (service) {
      EXPECT_FALSE(service->Fix.empty());
    }
  }
}

// SES writes a simple mail's headers itself from what it is handed: a
// sender or reply-to name that is not plain ASCII goes as encoded words,
// and no control character of a stored or outside text goes at all.
TEST(SES, ASimpleMailHandsSESOnlySafeHeaderText) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  Mail m = simpleMail();
  m.From = "Facturación Orvalia <avisos@orvalia.example>";
  m.ReplyTo = "\"Mesa (Ñ), \\\"ayuda\\\"\" <ayuda@orvalia.example>";
  m.Subject = "Rechazo (Precio mal\r\nBcc: victima@example.com)\tya";
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  json::Value body = parsed(fake.bodies().at(0));
  const std::string from = body.Find("FromEmailAddress")->text();
  const std::string reply = body.Find("ReplyToAddresses")->items().at(0).text();
  const std::string subject = body.Find("Content")->Find("Simple")->Find("Subject")->Find("Data")->text();
  for (const std::string& text : {from, reply}) {
    for (unsigned char c : text) EXPECT_TRUE(c >= ' ' && c <= '~') << text;
  }
  auto read = parseAddress(from);
  ASSERT_TRUE(read) << from;
  EXPECT_EQ(read->Name, "Facturación Orvalia");
  read = parseAddress(reply);
  ASSERT_TRUE(read) << reply;
  EXPECT_EQ(read->Name, "Mesa (Ñ), \"ayuda\"");
  EXPECT_EQ(subject, "Rechazo (Precio mal Bcc: victima@example.com) ya");

  // A bare address goes as it is; one that does not read sends nothing.
  m.From = "avisos@orvalia.example";
  m.ReplyTo.clear();
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  EXPECT_EQ(parsed(fake.bodies().at(1)).Find("FromEmailAddress")->text(), "avisos@orvalia.example");
  m.From = "Orvalia <avisos>";
  auto id = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("from \"Orvalia <avisos>\": ")) << id.error().message();
  EXPECT_EQ(fake.bodies().size(), 2u);
}

TEST(SES, DefaultEndpoint) {
  EXPECT_EQ(NewSES({"sa-east-1", "a", "b"}, "").endpoint(), "https://email.sa-east-1.amazonaws.com");
  EXPECT_EQ(NewSES(kTestAccess, "http://127.0.0.1:9/prefix").endpoint(), "http://127.0.0.1:9/prefix");
}

}  // namespace
}  // namespace tesk::notify
