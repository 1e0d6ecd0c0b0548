#include "internal/notify/ses.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/base64.hpp"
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
}

TEST(SES, DefaultEndpoint) {
  EXPECT_EQ(NewSES({"sa-east-1", "a", "b"}, "").endpoint(), "https://email.sa-east-1.amazonaws.com");
  EXPECT_EQ(NewSES(kTestAccess, "http://127.0.0.1:9/prefix").endpoint(), "http://127.0.0.1:9/prefix");
}

}  // namespace
}  // namespace tesk::notify
