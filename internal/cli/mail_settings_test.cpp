/*
 * Tests how the mail settings are read from the environment: AWS access and regional endpoints,
 * endpoint overrides aimed at fakes of SQS, S3 and SES, the exchange postman, the address checks
 * on sender, reply-to and operator lists, and the failure raised for alerts. Each test builds a
 * Dependencies whose getenv reads only a map, so the real environment never leaks in. Failures are
 * checked through FailureOf for their code, the start of their message and their hint, since the
 * tail of a parse message comes from the mail parser.
 */
#include "internal/cli/mail_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/failure.hpp"
#include "internal/notify/testing.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;

// Dependencies whose environment is `vars` alone.
Dependencies withEnvironment(std::map<std::string, std::string> vars) {
  // The lambda owns the map by move. A name missing from it reads as an empty string, so an unset
  // variable and one set to "" look the same to every reader tested here.
  Dependencies deps;
  deps.getenv = [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  return deps;
}

// Both AWS keys, taken from notify's test access. mailSettings needs them outside a dry run, and
// exchangePostman needs both before it builds a postman, so each environment below starts from
// this pair.
std::map<std::string, std::string> keys() {
  return {{"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
          {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey}};
}

// The region falls back to us-east-1 when it is unset or empty. The keys pass through exactly as
// given, and empty when absent.
TEST(MailSettings, AWSAccess) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string region;
  } cases[] = {
      {{}, "us-east-1"},
      {{{"AWS_REGION", ""}}, "us-east-1"},
      {{{"AWS_REGION", "sa-east-1"}, {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "sa-east-1"},
  };
  for (const auto& c : cases) {
    const notify::AWSAccess access = awsFromEnvironment(withEnvironment(c.vars));
    EXPECT_EQ(access.Region, c.region);
    // Only the third case sets the keys, so the first two expect empty strings here.
    EXPECT_EQ(access.AccessKeyID, c.vars.contains("AWS_ACCESS_KEY_ID") ? "AKID" : "");
    EXPECT_EQ(access.SecretAccessKey, c.vars.contains("AWS_SECRET_ACCESS_KEY") ? "s" : "");
  }
  // No environment at all reads as an empty one.
  EXPECT_EQ(awsFromEnvironment(Dependencies{}).Region, "us-east-1");

  // The braces fill the region, the key id and the secret in that order, as the endpoint checked
  // below shows with sa-east-1.
  const notify::AWSAccess access{"sa-east-1", "a", "b"};
  // The fixes of the mailer's failures name TESK_SES_ENDPOINT only where it
  // is set: the region's own address is not at fault.
  const notify::SES region = sesFromEnvironment(withEnvironment({{"TESK_SES_ENDPOINT", ""}}), access);
  EXPECT_EQ(region.endpoint(), "https://email.sa-east-1.amazonaws.com");
  EXPECT_EQ(region.endpoint_setting, "");
  const notify::SES set = sesFromEnvironment(withEnvironment({{"TESK_SES_ENDPOINT", "http://127.0.0.1:9"}}), access);
  EXPECT_EQ(set.endpoint(), "http://127.0.0.1:9");
  EXPECT_EQ(set.endpoint_setting, "TESK_SES_ENDPOINT");
  // With no S3 override the object URL is host-style: bucket "b" becomes a subdomain of the
  // regional S3 host, and key "k" becomes the path.
  EXPECT_EQ(s3FromEnvironment(withEnvironment({}), access).objectURL("b", "k"),
            "https://b.s3.sa-east-1.amazonaws.com/k");
}

// TESK_SQS_ENDPOINT and TESK_S3_ENDPOINT point the clients at the fakes.
TEST(MailSettings, QueueAndStoreEndpoints) {
  // The fakes are filled before the clients exist, so the checks below read back exactly one
  // message and one object.
  notify::FakeSQS sqs;
  notify::FakeS3 s3;
  sqs.Put("notice");
  s3.Put("mails", "k", "mail");
  auto vars = keys();
  vars["TESK_SQS_ENDPOINT"] = sqs.endpoint();
  // The trailing slash checks that an S3 endpoint written with one still reaches the same object.
  vars["TESK_S3_ENDPOINT"] = s3.endpoint() + "/";
  const Dependencies deps = withEnvironment(vars);
  const notify::AWSAccess access = awsFromEnvironment(deps);
  const auto ctx = base::Context::Background();
  // The one message put above must come back, and the error message is printed if the call fails.
  auto got = sqsFromEnvironment(deps, sqs.queueURL(), access).Receive(ctx, 10, std::chrono::seconds(300));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Body, "notice");
  // value_or gives a visible "?" when the object is missing, so the comparison fails instead of
  // the test throwing.
  EXPECT_EQ(s3FromEnvironment(deps, access).Get(ctx, "mails", "k").value_or("?"), "mail");
}

TEST(MailSettings, ExchangePostman) {
  // Without both keys the sync gets no postman.
  EXPECT_EQ(exchangePostman(withEnvironment({{"AWS_ACCESS_KEY_ID", "AKID"}}), "testing"), nullptr);
  EXPECT_EQ(exchangePostman(withEnvironment({{"AWS_SECRET_ACCESS_KEY", "s"}}), "testing"), nullptr);

  notify::FakeSES ses;
  auto vars = keys();
  vars["TESK_SES_ENDPOINT"] = ses.endpoint();
  const relay::AnswerMail mail{"intercambio@prueba.com.uy", "Empresa de Prueba S.A.", "210000000012",
                                "recepcion@cliente.com.uy",  "219999990015",           "envelope_ack",
                                "ACK.xml",                   "<ACKSobre/>"};
  const auto ctx = base::Context::Background();
  // The first postman runs in "testing" with no configuration set, and the second in "production"
  // with TESK_SES_CONFIGURATION_SET. The fake keeps each request body in the order sent.
  auto postman = exchangePostman(withEnvironment(vars), "testing");
  ASSERT_NE(postman, nullptr);
  ASSERT_TRUE(postman->MailAnswer(ctx, mail));
  vars["TESK_SES_CONFIGURATION_SET"] = "exchange";
  postman = exchangePostman(withEnvironment(vars), "production");
  ASSERT_TRUE(postman->MailAnswer(ctx, mail));

  const auto bodies = ses.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto first = json::Parse(bodies[0]);
  auto second = json::Parse(bodies[1]);
  ASSERT_TRUE(first && second);
  // A configuration set appears in the request only when the variable is set. The second body must
  // also carry an environment tag whose value is the name passed to exchangePostman.
  EXPECT_EQ(first->Find("ConfigurationSetName"), nullptr);
  EXPECT_EQ(second->Find("ConfigurationSetName")->text(), "exchange");
  const json::Value tags = *second->Find("EmailTags");
  // Looks for the exact tag object among the EmailTags items, and prints the whole body when it is
  // missing.
  EXPECT_NE(std::find(tags.items().begin(), tags.items().end(),
                      json::MapObject({{"Name", json::Value::String("environment")},
                                       {"Value", json::Value::String("production")}})),
            tags.items().end())
      << bodies[1];
}

// The operators' addresses are read as the sender is: each an address,
// bare or with a display name (which may hold a comma inside quotes);
// a piece that is not one, or that mail cannot carry, names itself and
// its variable.
TEST(MailSettings, TheOperatorsAddressesReadAsTheSenders) {
  // Builds an environment with both keys, a sender that reads well by default, an empty reply-to
  // and the given operator list. Each case changes only what it tests.
  auto with = [](std::string ops, std::string from = "Orvalia <no-reply@orvalia.example>", std::string reply = "") {
    auto vars = keys();
    vars["TESK_MAIL_FROM"] = std::move(from);
    vars["TESK_MAIL_REPLY_TO"] = std::move(reply);
    vars["TESK_OPS_EMAILS"] = std::move(ops);
    return withEnvironment(vars);
  };
  // Spaces at either end are trimmed, the empty piece between the two commas is skipped, and a
  // comma inside a quoted display name does not split the piece. That leaves three entries, each
  // kept as written.
  auto read = mailSettings(with(R"( ops@orvalia.example, "Pérez, Ana" <ana@orvalia.example>,,Guardia Ñandú <g@orvalia.example> )"),
                           false);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->ops, (std::vector<std::string>{"ops@orvalia.example", R"("Pérez, Ana" <ana@orvalia.example>)",
                                                 "Guardia Ñandú <g@orvalia.example>"}));
  // A domain that is not plain ASCII goes in its ASCII form.
  EXPECT_TRUE(mailSettings(with("ops@ñandú.example", "no-reply@ñandú.example", "r@ñandú.example"), false));
  struct Case {
    std::string ops, from, reply, message;
  };
  // The first four cases cannot be parsed: their message is the variable, the quoted piece and
  // "which is not an address: mail: ", followed by the parser's own text. The rest parse, but mail
  // cannot carry them, and the message says why.
  const Case cases[] = {
      {"ops@orvalia.example, ops at orvalia", "no-reply@orvalia.example", "",
       "TESK_OPS_EMAILS holds \"ops at orvalia\", which is not an address: mail: "},
      {"Pérez, Ana <ana@orvalia.example>", "no-reply@orvalia.example", "",
       "TESK_OPS_EMAILS holds \"Pérez\", which is not an address: mail: "},
      {"ops@orvalia.example", "Orvalia <no-reply>", "",
       "TESK_MAIL_FROM holds \"Orvalia <no-reply>\", which is not an address: mail: "},
      {"ops@orvalia.example", "no-reply@orvalia.example", "respuestas",
       "TESK_MAIL_REPLY_TO holds \"respuestas\", which is not an address: mail: "},
      // Addresses that read but that mail cannot carry.
      {"ops@orvalia.example, ñandú@orvalia.example", "no-reply@orvalia.example", "",
       "TESK_OPS_EMAILS holds \"ñandú@orvalia.example\": the part before the @ is not plain ASCII, and SES takes no "
       "such address (it has no SMTPUTF8)"},
      {"Guardia <ops@orvalia.example＠evil.example>", "no-reply@orvalia.example", "",
       "TESK_OPS_EMAILS holds \"ops@orvalia.example＠evil.example\": the domain is not a host name (letters, digits "
       "and hyphens between single dots): its ASCII form \"orvalia.example@evil.example\" holds \"@\""},
      {"ops@orvalia.example", "Orvalia <ñandú@orvalia.example>", "",
       "TESK_MAIL_FROM holds \"ñandú@orvalia.example\": the part before the @ is not plain ASCII"},
      {"ops@orvalia.example", "no-reply@orvalia.example", "r@orvalia.example，x＠evil.example",
       "TESK_MAIL_REPLY_TO holds \"r@orvalia.example，x＠evil.example\": the domain is not a host name"},
  };
  for (const Case& c : cases) {
    auto bad = mailSettings(with(c.ops, c.from, c.reply), false);
    ASSERT_FALSE(bad) << c.ops;
    const Failure* f = FailureOf(bad.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, "mail_unconfigured");
    EXPECT_TRUE(f->message.starts_with(c.message)) << f->message;
    // A failure to parse gets a hint beginning "correct TESK_", and an address that parses but
    // cannot be carried gets one beginning "in TESK_". The two rules are checked together.
    const bool reads = f->message.find("which is not an address") != std::string::npos;
    EXPECT_EQ(f->hint.starts_with("in TESK_"), !reads) << f->hint;
    if (reads) {
      EXPECT_TRUE(f->hint.starts_with("correct TESK_")) << f->hint;
    }
  }
  // With the second argument true, an address that cannot be carried gets the hint "in
  // TESK_OPS_EMAILS, " followed by cfe::kMailableHint.
  auto ops = mailSettings(with("ñandú@orvalia.example"), true);
  ASSERT_FALSE(ops);
  EXPECT_EQ(FailureOf(ops.error())->hint, "in TESK_OPS_EMAILS, " + std::string(cfe::kMailableHint));
}

// No setting takes an address the mail writer would not read back as the
// same bare address, bare or with a display name: a quoted part before the
// @ would reach SES unquoted, another mailbox.
TEST(MailSettings, NoSettingTakesAnAddressTheWriterWouldNotReadBack) {
  // Each sample local part is tried bare and inside a display name, in each of the three variables
  // in turn. The other two variables keep valid values, so the failure can only come from the
  // sample.
  for (const cfe::samples::UnmailableLocalPart& c : cfe::samples::UnmailableLocalParts()) {
    for (const std::string& text : {c.address, "Juan <" + c.address + ">"}) {
      for (const std::string_view name : {"TESK_MAIL_FROM", "TESK_MAIL_REPLY_TO", "TESK_OPS_EMAILS"}) {
        SCOPED_TRACE(std::string(name) + " " + text);
        auto vars = keys();
        vars["TESK_MAIL_FROM"] = "no-reply@orvalia.example";
        vars["TESK_OPS_EMAILS"] = "ops@orvalia.example";
        vars[std::string(name)] = text;
        auto bad = mailSettings(withEnvironment(vars), false);
        ASSERT_FALSE(bad);
        const Failure* f = FailureOf(bad.error());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->code, "mail_unconfigured");
        // The expected prefix quotes the text with %q, exactly as the failure message quotes the
        // setting.
        EXPECT_TRUE(f->message.starts_with(base::Format("%s holds %q, which is not an address: mail: ", name, text)))
            << f->message;
      }
    }
  }
  auto vars = keys();
  // A quoted local part inside angle brackets gets a message and hint of its own, checked here in
  // full.
  vars["TESK_MAIL_FROM"] = R"(Orvalia <"no reply"@orvalia.example>)";
  vars["TESK_OPS_EMAILS"] = "ops@orvalia.example";
  auto quoted = mailSettings(withEnvironment(vars), false);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(FailureOf(quoted.error())->message,
            R"(TESK_MAIL_FROM holds "Orvalia <\"no reply\"@orvalia.example>", which is not an address: mail: )"
            R"(the part before the @ is quoted; only a bare one is carried)");
  EXPECT_EQ(FailureOf(quoted.error())->hint,
            R"(correct TESK_MAIL_FROM: an address is bare (no-reply@orvalia.example) or a display name and the )"
            R"(address in <> ("Orvalia <no-reply@orvalia.example>"), nothing quoted before its @)");
}

TEST(MailSettings, AttentionNeeded) {
  // Three alerts, so the message counts three and quotes only the first alert's message.
  const std::vector<alertResult> alerts = {
      {"cae_low", "CAE 101", "emisor", "CAE 101 has 5 numbers left", "Quedan 5 números"},
      {"report_late", "2026-11-01", "emisor", "late", "tarde"},
      {"cert_expiring", "cert", "emisor", "expiring", "vence"},
  };
  auto err = attentionNeeded(alerts, false);
  ASSERT_TRUE(err);
  const Failure* f = FailureOf(*err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "attention_needed");
  // attention_needed maps to exit code 4, which sets it apart from plain failures.
  EXPECT_EQ(ExitCodeOf(f->code), 4);
  EXPECT_EQ(f->message, "3 alerts, the first: CAE 101 has 5 numbers left");
  EXPECT_EQ(f->hint, "each alert in data.alerts says what to do; the next run clears what was fixed");
  // With the second argument true, or with no alerts at all, attentionNeeded returns no error.
  EXPECT_FALSE(attentionNeeded(alerts, true));
  EXPECT_FALSE(attentionNeeded({}, false));
  EXPECT_FALSE(attentionNeeded({}, true));

  // A zero-valued alertResult still encodes all five fields as empty strings, so every field is
  // always written.
  EXPECT_EQ(json::Dump(base::record::Encode(alertResult{})),
            R"({"kind":"","subject":"","audience":"","message":"","notice":""})");
}

}  // namespace
}  // namespace tesk::cli
