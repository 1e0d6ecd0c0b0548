/*
 * Tests SES::Send against a FakeSES that each test starts and hands to NewSES by its endpoint.
 * Each test builds a Mail, sends it, and then checks what the fake was sent through fake.bodies().
 * The tests cover the JSON body, the ASCII forms of addresses and the error text. For failures
 * they also check the ServiceFailure's Reach and Fix. fake.answer(status, body, type) sets what
 * the fake answers next, and fake.loseAnswers(true) makes it drop its answers until it is reset.
 */
#include "internal/notify/ses.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/notify/testing.hpp"

namespace tesk::notify {
namespace {

namespace json = base::json;

// The smallest mail: it has no attachments, so Send takes the simple-content path. Its From
// carries a quoted display name, which the raw path reduces to the bare address.
Mail simpleMail() {
  Mail m;
  m.From = "\"Empresa\" <ventas@example.com>";
  m.To = {"cliente@example.com"};
  m.Subject = "Factura A-1";
  m.Text = "Hola";
  return m;
}

// A body that does not parse is recorded as a failure without stopping the test. An empty
// json::Value comes back so the test can carry on.
json::Value parsed(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

// The first send is compared byte for byte. That pins the compact JSON, the sorted keys (Content,
// Destination, FromEmailAddress) and that unset optional fields are left out entirely.
TEST(SES, SimpleMail) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  Mail m = simpleMail();
  auto id = ses.Send(base::Context::Background(), m);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "fake-1");
  // Reply-to, configuration set and tags are added only for the second send, so the first body
  // shows them absent.
  m.ReplyTo = "r@example.com";
  m.ConfigurationSet = "deliveries";
  m.Tags = {{"environment", "testing"}, {"ruc", "210000000012"}};
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));

  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Data travels as given, with the UTF-8 charset beside it, for both the subject and the text
  // body.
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

// One attachment turns the request into raw content. Reply-to, configuration set and tags then
// travel only inside the MIME message, not as JSON fields.
TEST(SES, RawMail) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  Mail m = simpleMail();
  m.ReplyTo = "r@example.com";
  m.Attachments = {{"sobre.xml", "application/xml", "<x/>"}};
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  json::Value body = parsed(fake.bodies().at(0));
  // In raw mode FromEmailAddress is the bare address: the display name stays inside the message's
  // own From header.
  EXPECT_EQ(body.Find("FromEmailAddress")->text(), "ventas@example.com");
  EXPECT_EQ(body.Find("ReplyToAddresses"), nullptr);
  EXPECT_EQ(body.Find("ConfigurationSetName"), nullptr);
  EXPECT_EQ(body.Find("EmailTags"), nullptr);
  // The raw message travels base64-encoded under Content.Raw.Data. It is decoded here so its
  // headers can be searched.
  auto raw = base::DecodeBase64(body.Find("Content")->Find("Raw")->Find("Data")->text());
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("Reply-To: <r@example.com>\r\n"), std::string::npos);
  EXPECT_NE(raw->find("PHgvPg==\r\n"), std::string::npos);

  // A bad address sends nothing.
  m.To = {"not an address"};
  // The address error comes from mimeMessage before any request is made, so the fake still holds
  // one body.
  auto id = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "to \"not an address\": mail: no angle-addr");
  EXPECT_EQ(fake.bodies().size(), 1u);
}

// SES has no SMTPUTF8: a domain goes in its ASCII form; an address it
// cannot carry fails, the sender's as the service's failure.
TEST(SES, AddressesGoInTheirASCIIForm) {
  // The sender and reply-to domains use upper and lower case alike. Both are expected as the same
  // lower-case ASCII domain, which shows the domain is folded before it is encoded.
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
  // The display name "Ñandú" goes as an RFC 2047 encoded word. The domain goes in its IDNA ASCII
  // form.
  EXPECT_EQ(simple.Find("FromEmailAddress")->text(), "=?utf-8?q?=C3=91and=C3=BA?= <ventas@xn--and-6ma2c.uy>");
  EXPECT_EQ(simple.Find("ReplyToAddresses")->items().at(0).text(), "r@xn--and-6ma2c.uy");
  json::Value raw = parsed(bodies[1]);
  EXPECT_EQ(raw.Find("FromEmailAddress")->text(), "ventas@xn--and-6ma2c.uy");
  // The recipient is converted on both paths: in the simple path's Destination and in the raw
  // path's Destination.
  for (const json::Value& body : {simple, raw}) {
    EXPECT_EQ(body.Find("Destination")->Find("ToAddresses")->items().at(0).text(), "compras@xn--and-6ma2c.com.uy");
  }
  auto message = base::DecodeBase64(raw.Find("Content")->Find("Raw")->Find("Data")->text());
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("To: <compras@xn--and-6ma2c.com.uy>\r\n"), std::string::npos) << *message;
  EXPECT_NE(message->find("Reply-To: <r@xn--and-6ma2c.uy>\r\n"), std::string::npos) << *message;

  // A local part that is not ASCII cannot be carried at all. For a recipient this is the mail's
  // own fault, so no ServiceFailure is attached.
  m.To = {"ñandú@example.com"};
  auto to = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(to);
  EXPECT_EQ(serviceFailure(to.error()), nullptr);
  EXPECT_TRUE(to.error().message().starts_with(R"(to "ñandú@example.com": the part before the @)"))
      << to.error().message();
  m.To = {"compras@example.com"};
  // The same fault in the sender carries a ServiceFailure, because every mail from that sender
  // would fail alike.
  m.From = "Ñandú <ñandú@example.com>";
  auto from = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(from);
  EXPECT_NE(serviceFailure(from.error()), nullptr);
  EXPECT_TRUE(from.error().message().starts_with(R"(from "ñandú@example.com": the part before the @)"))
      << from.error().message();
  // Neither refused send reached the fake: its two bodies are from the two good sends.
  EXPECT_EQ(fake.bodies().size(), 2u);
}

// A status other than 2xx is reported as "SES <status>: " followed by the answer, cut to 300
// characters.
TEST(SES, Failures) {
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  std::string doc;
  // Each "ñx" is two characters but three bytes in UTF-8. So 1,000 characters make 1,500 bytes.
  for (int i = 0; i < 500; ++i) doc += "ñx";  // 1,000 characters
  fake.answer(400, doc);
  auto id = ses.Send(base::Context::Background(), simpleMail());
  ASSERT_FALSE(id);
  // 300 characters are 150 pairs of "ñx", which are 450 bytes. The cut counts characters, not
  // bytes.
  EXPECT_EQ(id.error().message(), "SES 400: " + doc.substr(0, 450));


  // A wrong secret is refused by the service.
  SES wrong = NewSES({"us-east-1", "AKIDTEST", "other"}, fake.endpoint());
  // The fake is told to accept, yet the wrong secret still gets a 403. The fake checks the
  // signature itself, and the message must not carry the secret.
  fake.answer(200, "");
  id = wrong.Send(base::Context::Background(), simpleMail());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("SES 403: ")) << id.error().message();
  EXPECT_EQ(id.error().message().find("other"), std::string::npos);

}

// A mail that went out and got no answer, or an answer that is not SES's,
// may have gone: SES's service failure says so. One that never went out,
// as when no connection was made, did not.
TEST(SES, WhatBecameOfAMailWithoutSESsAnswer) {
  using Reached = ServiceFailure::Reached;
  // Each case arranges one way for an answer to be missing or not SES's. It then checks the
  // error's prefix, its Reach, a word of its Fix, and whether the request reached the fake.
  FakeSES fake;
  const SES ses = NewSES(kTestAccess, fake.endpoint());
  struct Case {
    std::string name;
    std::function<void()> set;
    const SES* mailer;
    base::Context ctx;
    std::string starts;
    Reached reach;
    std::string fix;  // in the fix
  };
  const base::Context bg = base::Context::Background();
  // The context is cancelled before Send, so the call fails before any request goes out
  // (kNotSent).
  const base::Context ended = bg.WithCancel();
  ended.Cancel();
  // Port 1 on loopback is used as an address where nothing listens, so the connection itself
  // fails.
  const SES nowhere = NewSES(kTestAccess, "http://127.0.0.1:1");
  // The body is captured by value because the case table outlives the call that builds each
  // setter.
  auto answer = [&](std::string body) { return [&fake, body] { fake.answer(200, body); }; };
  const Case cases[] = {
      {"not JSON", answer("<html>Portal</html>"), &ses, bg, "SES answer: ", Reached::kMayHaveGone, "proxy"},
      {"no MessageId", answer("{}"), &ses, bg, "SES answer: no MessageId", Reached::kMayHaveGone, "proxy"},
      {"an empty MessageId", answer(R"({"MessageId":""})"), &ses, bg, "SES answer: no MessageId", Reached::kMayHaveGone,
       "proxy"},
      {"a list", answer("[]"), &ses, bg, "SES answer: ", Reached::kMayHaveGone, "proxy"},
      {"cut at 64 KiB", answer(R"({"MessageId":"x","pad":")" + std::string(70000, ' ') + R"("})"), &ses, bg,
       "SES answer: longer than 65536 bytes", Reached::kMayHaveGone, "cut"},
      {"hung up", [&] { fake.loseAnswers(true); }, &ses, bg, "SES: ", Reached::kMayHaveGone, "may have gone"},
      {"no connection", [] {}, &nowhere, bg, "SES: ", Reached::kNotSent, "could not be reached"},
      {"interrupted first", [] {}, &ses, ended, "SES: ", Reached::kNotSent, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // loseAnswers is cleared right after each send, so a hung-up case cannot starve the next one.
    c.set();
    const size_t before = fake.bodies().size();
    auto id = c.mailer->Send(c.ctx, simpleMail());
    fake.loseAnswers(false);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message().starts_with(c.starts)) << id.error().message();
    const ServiceFailure* service = serviceFailure(id.error());
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->Reach, c.reach);
    EXPECT_NE(service->Fix.find(c.fix), std::string::npos) << service->Fix;
    // Only a request that went out shows up at the fake. kMayHaveGone cases add exactly one body,
    // and kNotSent cases add none.
    EXPECT_EQ(fake.bodies().size(), before + (c.reach == Reached::kMayHaveGone ? 1 : 0));
  }
  fake.answer(200, "");
  // After all the cases the same mailer still sends, so no failure left it unusable.
  EXPECT_TRUE(ses.Send(bg, simpleMail()));
}

// nginx's own page for a request it would not pass on.
constexpr const char* kNginx400 =
    "<html>\r\n<head><title>400 Bad Request</title></head>\r\n<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

// A refusal says whose failure it is: the mail's own (its recipient, its
// content) or the key's, the clock's, the account's, the sender's or SES's,
// which would refuse every other mail alike; or, from SES's sandbox, the
// account's about this mail's recipient alone. AWS's common errors are
// placed by their type whatever their status, each with a fix naming it.
// An answer naming no AWS error is not SES's, whatever its status.
TEST(SES, RefusalsTellTheMailsOwnFromTheAccounts) {
  using Reached = ServiceFailure::Reached;
  // The default Reach is kNotSent. An empty fix matches any Fix, because find("") returns 0. So
  // only the cases that give a fix check its wording.
  struct Case {
    int status;
    std::string type;  // in the header
    std::string body;
    bool service;
    Reached reach = Reached::kNotSent;
    std::string fix;  // in the fix, when given
  };
  // The sandbox's refusal lists the identities that failed. A list naming only recipients is
  // kRecipientHeld. One that also names the sender's address or domain (EXAMPLE.COM, in any case)
  // is the sender's fault.
  const std::string unverified = "Email address is not verified. The following identities failed the check in region "
                                 "US-EAST-1: ";
  std::vector<Case> cases = {
      {403, "SignatureDoesNotMatch", R"({"message":"The request signature we calculated does not match"})", true},
      {403, "AccessDeniedException", R"({"message":"User is not authorized to perform ses:SendEmail"})", true},
      {429, "TooManyRequestsException", R"({"message":"Too Many Requests"})", true},
      {400, "", R"({"__type":"LimitExceededException","message":"Daily message quota exceeded"})", true},
      {400, "AccountSuspendedException", R"({"message":"Account suspended"})", true},
      {400, "SendingPausedException", R"({"message":"Sending paused for this account"})", true},
      {400, "MailFromDomainNotVerifiedException", R"({"message":"MAIL FROM domain not verified"})", true},
      {400, "MessageRejected", R"({"message":"Email address is not verified."})", true, Reached::kNotSent, "sender"},
      {400, "MessageRejected", R"({"message":")" + unverified + R"(ventas@example.com"})", true, Reached::kNotSent,
       "sender"},
      {400, "MessageRejected", R"({"message":")" + unverified + R"(cliente@example.com, EXAMPLE.COM."})", true,
       Reached::kNotSent, "sender"},
      {400, "MessageRejected", R"({"message":")" + unverified + R"(cliente@example.com"})", true,
       Reached::kRecipientHeld, "sandbox"},
      {400, "", R"({"code":"MessageRejected","message":"Did not have authority to send from `x@b.uy`"})", true},
      {404, "NotFoundException", R"({"message":"Configuration set <x> does not exist."})", true},
      {500, "InternalFailure", "", true},
      {503, "ServiceUnavailable", "Service Unavailable", true},
      {400, "", "<ErrorResponse><Error><Code>RequestExpired</Code></Error></ErrorResponse>", true, Reached::kNotSent,
       "clock"},
      {400, "MessageRejected", R"({"message":"Illegal address"})", false},
      {400, "BadRequestException", R"({"message":"Missing final '@domain'"})", false},
      // Answers that name no AWS error are not SES's, at any status: what
      // answered stands between the host and SES, which may have the mail.
      {400, "", "refused", true, Reached::kMayHaveGone, "proxy"},
      {413, "", "", true, Reached::kMayHaveGone, "proxy"},
      {405, "", "<html><head><title>405 Method Not Allowed</title></head><body>Method Not Allowed</body></html>", true,
       Reached::kMayHaveGone, "proxy"},
      {408, "", "", true, Reached::kMayHaveGone, "proxy"},
      {400, "", kNginx400, true, Reached::kMayHaveGone, "proxy"},
      {403, "", R"({"message":"Forbidden"})", true, Reached::kMayHaveGone, "proxy"},
      {429, "", "Too Many Requests", true, Reached::kMayHaveGone, "proxy"},
      {503, "", "Service Unavailable", true, Reached::kMayHaveGone, "proxy"},
      {302, "", "", true, Reached::kMayHaveGone, "proxy"},
      {202, "", "{}", true, Reached::kMayHaveGone, "proxy"},
      {204, "", "", true, Reached::kMayHaveGone, "proxy"},
  };
  // AWS's common errors, at the statuses AWS gives them and at 400.
  const std::pair<std::string, int> common[] = {
      {"RequestExpired", 400},          {"NotAuthorized", 400},
      {"RequestAbortedException", 400}, {"RequestTimeoutException", 408},
      {"IncompleteSignature", 400},     {"AccessDeniedException", 400},
      {"InvalidSignatureException", 403}, {"ExpiredToken", 400},
      {"ExpiredTokenException", 400},   {"UnrecognizedClientException", 400},
      {"InvalidClientTokenId", 403},    {"MissingAuthenticationToken", 403},
      {"OptInRequired", 403},
  };
  // Each common error is tried at the status AWS gives it and again at 400. This shows it is
  // placed by its type alone, with a fix that names that type.
  for (const auto& [type, status] : common) {
    for (const int s : {status, 400}) cases.push_back({s, type, R"({"message":"x"})", true, Reached::kNotSent, type});
  }
  // InvalidSignatureException would name its type. An expired signature instead points the fix at
  // the clock.
  cases.push_back({400, "InvalidSignatureException", R"({"message":"Signature expired"})", true, Reached::kNotSent,
                   "clock"});
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  // Each case shares one fake and one mailer; fake.answer resets the status, body and error type
  // for the next send.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.type + " " + c.body);
    fake.answer(c.status, c.body, c.type);
    auto id = ses.Send(base::Context::Background(), simpleMail());
    ASSERT_FALSE(id);
    // Every refusal, whether it is SES's or a proxy's, is reported with its status first.
    EXPECT_TRUE(id.error().message().starts_with(base::Format("SES %d: ", c.status))) << id.error().message();
    const ServiceFailure* service = serviceFailure(id.error());
    EXPECT_EQ(service != nullptr, c.service);
    if (service) {
      EXPECT_FALSE(service->Fix.empty());
      EXPECT_EQ(service->Reach, c.reach);
      EXPECT_NE(service->Fix.find(c.fix), std::string::npos) << service->Fix;
    }
  }
  // Any 2xx carrying SES's answer took the mail.
  fake.answer(202, R"({"MessageId":"0100-abc"})");
  auto id = ses.Send(base::Context::Background(), simpleMail());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "0100-abc");
}

// A fix names the setting that replaced the region's SES address only where
// one did, saying what it does and that unset it is the region's: the
// region's own address is not at fault, and naming a setting nobody set
// sends its reader nowhere.
TEST(SES, AFixNamesTheAddressSettingOnlyWhereOneGaveTheAddress) {
  // This is the text a fix shows for the endpoint setting. It is checked by exact equality below.
  FakeSES fake;
  const std::string named = "TESK_SES_ENDPOINT (set here in place of the region's SES address; unset, mail goes to "
                            "the region's)";
  const struct {
    std::string name;
    std::function<void()> set;
    bool nowhere;  // no connection at all
    std::string fix;  // with `named` in place of "%s"
    std::string unnamed;
  } cases[] = {
      {"not SES's", [&] { fake.answer(200, "<html>Portal</html>"); }, false,
       "the answer did not come from SES, or was cut: check %s and any proxy between the host and SES; the mail may "
       "have gone",
       "the answer did not come from SES, or was cut: check any proxy between the host and SES; the mail may have "
       "gone"},
      {"no key", [&] { fake.answer(403, R"({"message":"x"})", "MissingAuthenticationToken"); }, false,
       "SES got no key with the request (MissingAuthenticationToken): check AWS_ACCESS_KEY_ID and that %s names SES",
       "SES got no key with the request (MissingAuthenticationToken): check AWS_ACCESS_KEY_ID"},
      {"not found", [&] { fake.answer(404, R"({"message":"x"})", "NotFoundException"); }, false,
       "SES does not know what the mail names: check TESK_SES_CONFIGURATION_SET and %s",
       "SES does not know what the mail names: check TESK_SES_CONFIGURATION_SET"},
      {"hung up", [&] { fake.loseAnswers(true); }, false,
       "SES did not answer once the mail had gone out, so it may have gone: check the host's network and %s",
       "SES did not answer once the mail had gone out, so it may have gone: check the host's network"},
      {"no connection", [] {}, true,
       "SES could not be reached: check the host's network, any proxy it goes through and %s; the next runs try again",
       "SES could not be reached: check the host's network and any proxy it goes through; the next runs try again"},
  };
  // Each case runs twice on a fresh mailer: with endpoint_setting set, and left empty. Only the
  // first run may name the setting.
  for (const auto& c : cases) {
    for (const bool set : {true, false}) {
      SCOPED_TRACE(c.name + (set ? " with the setting" : " without"));
      // The no-connection case goes to loopback port 1, where nothing answers.
      SES ses = NewSES(kTestAccess, c.nowhere ? "http://127.0.0.1:1" : fake.endpoint());
      if (set) ses.endpoint_setting = "TESK_SES_ENDPOINT";
      c.set();
      auto id = ses.Send(base::Context::Background(), simpleMail());
      fake.loseAnswers(false);
      ASSERT_FALSE(id);
      const ServiceFailure* service = serviceFailure(id.error());
      ASSERT_NE(service, nullptr);
      // c.fix is used as the format string, with the named setting filling its %s. The run without
      // the setting must match the separate text exactly.
      EXPECT_EQ(service->Fix, set ? base::Format(c.fix, named) : c.unnamed);
    }
  }
}

// SES writes a simple mail's headers itself from what it is handed: a
// sender or reply-to name that is not plain ASCII goes as encoded words,
// and no control character of a stored or outside text goes at all.
TEST(SES, ASimpleMailHandsSESOnlySafeHeaderText) {
  // This test checks what the simple path hands SES for it to write the headers itself.
  FakeSES fake;
  SES ses = NewSES(kTestAccess, fake.endpoint());
  Mail m = simpleMail();
  m.From = "Facturación Orvalia <avisos@orvalia.example>";
  m.ReplyTo = "\"Mesa (Ñ), \\\"ayuda\\\"\" <ayuda@orvalia.example>";
  // The subject holds a CR LF pair followed by a header-like line, and a tab. The expected result
  // turns CR LF into one space and the tab into one space.
  m.Subject = "Rechazo (Precio mal\r\nBcc: victima@example.com)\tya";
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  json::Value body = parsed(fake.bodies().at(0));
  const std::string from = body.Find("FromEmailAddress")->text();
  const std::string reply = body.Find("ReplyToAddresses")->items().at(0).text();
  const std::string subject = body.Find("Content")->Find("Simple")->Find("Subject")->Find("Data")->text();
  for (const std::string& text : {from, reply}) {
    // Every byte of the sender and reply-to text must be printable ASCII, from space to tilde.
    for (unsigned char c : text) EXPECT_TRUE(c >= ' ' && c <= '~') << text;
  }
  // Reading the address back shows that the encoding kept the names: "Facturación Orvalia", and
  // the quoted reply-to name with its escaped quotes.
  auto read = parseAddress(from);
  ASSERT_TRUE(read) << from;
  EXPECT_EQ(read->Name, "Facturación Orvalia");
  read = parseAddress(reply);
  ASSERT_TRUE(read) << reply;
  EXPECT_EQ(read->Name, "Mesa (Ñ), \"ayuda\"");
  EXPECT_EQ(subject, "Rechazo (Precio mal Bcc: victima@example.com) ya");

  // The recipients are written as the sender is.
  m.To = {"Operación Ñandú <ops@orvalia.example>", "otro@orvalia.example"};
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  const json::Value to = *parsed(fake.bodies().back()).Find("Destination")->Find("ToAddresses");
  ASSERT_EQ(to.items().size(), 2u);
  for (unsigned char c : to.items()[0].text()) EXPECT_TRUE(c >= ' ' && c <= '~') << to.items()[0].text();
  read = parseAddress(to.items()[0].text());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "Operación Ñandú");
  EXPECT_EQ(to.items()[1].text(), "otro@orvalia.example");
  // An address with no domain is refused with the recipient's prefix, and no request goes out.
  m.To = {"Orvalia <ops>"};
  auto id = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("to \"Orvalia <ops>\": ")) << id.error().message();
  m.To = {"ops@orvalia.example"};

  // A bare address goes as it is; one that does not read sends nothing.
  m.From = "avisos@orvalia.example";
  m.ReplyTo.clear();
  ASSERT_TRUE(ses.Send(base::Context::Background(), m));
  EXPECT_EQ(parsed(fake.bodies().back()).Find("FromEmailAddress")->text(), "avisos@orvalia.example");
  // A sender that does not read is refused just like a recipient. The three bodies are the first
  // send, the two-recipient send and the bare-sender send.
  m.From = "Orvalia <avisos>";
  id = ses.Send(base::Context::Background(), m);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("from \"Orvalia <avisos>\": ")) << id.error().message();
  EXPECT_EQ(fake.bodies().size(), 3u);
}

TEST(SES, DefaultEndpoint) {
  EXPECT_EQ(NewSES({"sa-east-1", "a", "b"}, "").endpoint(), "https://email.sa-east-1.amazonaws.com");
  EXPECT_EQ(NewSES(kTestAccess, "http://127.0.0.1:9/prefix").endpoint(), "http://127.0.0.1:9/prefix");
}

}  // namespace
}  // namespace tesk::notify
