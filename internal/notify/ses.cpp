#include "internal/notify/ses.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace tesk::notify {

namespace json = base::json;

SES::SES(AWSAccess access, std::string endpoint) : access_(std::move(access)), endpoint_(std::move(endpoint)) {
  if (endpoint_.empty()) endpoint_ = "https://email." + access_.Region + ".amazonaws.com";
}

SES NewSES(AWSAccess access, std::string endpoint) { return SES(std::move(access), std::move(endpoint)); }

namespace {

json::Value charsetData(const std::string& data) {
  return json::MapObject({{"Charset", json::Value::String("UTF-8")}, {"Data", json::Value::String(data)}});
}

// An address of a simple mail as SES writes it into the header: a display
// name in its normal form (encoded words for one that is not plain ASCII),
// a bare address as it is.
base::Result<std::string> simpleAddress(std::string_view what, const std::string& text) {
  auto a = parseAddress(text);
  if (!a) return base::Fail(base::Errorf("%s %q: %w", what, text, a.error()));
  return a->Name.empty() ? a->Addr : addressString(*a);
}

// The member `key` of SES's error document, or "".
std::string member(const base::Result<json::Value>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return "";
  const json::Value* v = doc->Find(key);
  return v && v->is_string() ? v->text() : "";
}

// What to do about SES's refusal `status` when it is not the mail's own,
// or nothing when it is: SES names its error's type in a header (or the
// body) and says in its message what it means.
std::optional<std::string> accountFix(const sys::HTTPResponse& resp) {
  const auto doc = json::Parse(resp.body);
  std::string type = resp.Header("x-amzn-ErrorType");
  if (type.empty()) type = member(doc, "__type");
  if (type.empty()) type = member(doc, "code");
  if (type.empty()) type = member(doc, "Code");
  if (const size_t colon = type.find(':'); colon != std::string::npos) type.erase(colon);
  if (const size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  std::string message = member(doc, "message");
  if (message.empty()) message = member(doc, "Message");
  const int status = resp.status;
  if (status == 401 || status == 403) {
    return "SES refused the key: check AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (a wrong or rotated key, or one "
           "without ses:SendEmail) and the host's clock";
  }
  if (status == 429 || type == "TooManyRequestsException" || type == "LimitExceededException" ||
      type == "ThrottlingException") {
    return "SES is holding back the account's sending (its rate or daily quota): the next runs try again; if it "
           "lasts, ask AWS for a higher quota";
  }
  if (type == "AccountSuspendedException" || type == "SendingPausedException") {
    return "SES has paused or suspended the account's sending: see its reputation in the SES console and resume "
           "sending there";
  }
  if (type == "MailFromDomainNotVerifiedException" ||
      (type == "MessageRejected" && (message.find("not verified") != std::string::npos ||
                                     message.find("Did not have authority to send from") != std::string::npos))) {
    return "the sender is not an identity SES may send from: verify its domain in SES, or correct TESK_MAIL_FROM or "
           "the profile's mail_from";
  }
  if (status == 404 || type == "NotFoundException") {
    return "SES does not know what the mail names: check TESK_SES_CONFIGURATION_SET and TESK_SES_ENDPOINT";
  }
  if (status >= 500 || status < 400) return "SES is in trouble: the next runs try again";
  return std::nullopt;
}

}  // namespace

base::Result<std::string> SES::Send(const base::Context& ctx, const Mail& given) const {
  // SES has no SMTPUTF8: a domain goes in its ASCII form.
  auto ascii = asciiAddresses(given);
  if (!ascii) return base::Fail(ascii.error());
  const Mail& mail = *ascii ? **ascii : given;
  std::map<std::string, json::Value> req;
  json::Value to = json::Value::Array();
  for (const auto& t : mail.To) to.Push(json::Value::String(t));
  req["Destination"] = json::MapObject({{"ToAddresses", to}});
  if (!mail.ConfigurationSet.empty()) req["ConfigurationSetName"] = json::Value::String(mail.ConfigurationSet);
  if (!mail.Tags.empty()) {
    json::Value tags = json::Value::Array();
    for (const auto& [name, value] : mail.Tags) {
      tags.Push(json::MapObject({{"Name", json::Value::String(name)}, {"Value", json::Value::String(value)}}));
    }
    req["EmailTags"] = tags;
  }
  const base::Time now_time = now();
  if (!mail.Attachments.empty()) {
    auto raw = mimeMessage(now_time, mail);
    if (!raw) return base::Fail(raw.error());
    // mimeMessage parsed From already: this cannot fail.
    auto from = parseAddress(mail.From);
    if (!from) return base::Fail(from.error());
    req["FromEmailAddress"] = json::Value::String(from->Addr);
    req["Content"] = json::MapObject(
        {{"Raw", json::MapObject({{"Data", json::Value::String(base::EncodeBase64(*raw))}})}});
  } else {
    // SES writes these headers itself: a display name that is not plain
    // ASCII goes as encoded words, and no control character goes at all.
    auto from = simpleAddress("from", mail.From);
    if (!from) return base::Fail(from.error());
    req["FromEmailAddress"] = json::Value::String(*from);
    req["Content"] = json::MapObject(
        {{"Simple", json::MapObject({{"Body", json::MapObject({{"Text", charsetData(mail.Text)}})},
                                     {"Subject", charsetData(headerText(mail.Subject))}})}});
    if (!mail.ReplyTo.empty()) {
      auto reply_to = simpleAddress("reply-to", mail.ReplyTo);
      if (!reply_to) return base::Fail(reply_to.error());
      json::Value reply = json::Value::Array();
      reply.Push(json::Value::String(*reply_to));
      req["ReplyToAddresses"] = reply;
    }
  }

  sys::HTTPRequest http;
  http.method = "POST";
  http.url = endpoint_ + "/v2/email/outbound-emails";
  http.body = json::Dump(json::MapObject(req));
  http.headers = {{"Content-Type", "application/json"}};
  signV4(http, http.body, "ses", now_time, access_.Region, access_.AccessKeyID, access_.SecretAccessKey);

  sys::HTTPOptions options;
  options.timeout = std::chrono::seconds(30);
  options.max_body = 65536;
  options.cut_at_max_body = true;
  options.ca_file = ca_file;
  auto resp = sys::Do(ctx, http, options);
  if (!resp) {
    return base::Fail(base::Error::WithDetail(
        std::make_shared<ServiceFailure>("SES did not answer: check the host's network and TESK_SES_ENDPOINT; the "
                                         "next runs try again"),
        base::Errorf("SES: %w", resp.error()).message(), {resp.error()}));
  }
  if (resp->status != 200) {
    const std::string message =
        base::Format("SES %d: %s", resp->status, std::string(base::TruncateRunes(resp->body, 300)));
    if (auto fix = accountFix(*resp)) {
      return base::Fail(base::Error::WithDetail(std::make_shared<ServiceFailure>(std::move(*fix)), message));
    }
    return base::Fail(base::Error(message));
  }
  return readSESAnswer(resp->body);
}

base::Result<std::string> readSESAnswer(std::string_view body) {
  auto answer = json::Parse(body);
  if (!answer) return base::Fail(base::Errorf("SES answer: %w", answer.error()));
  if (!answer->is_object()) {
    return base::Fail(base::Errorf("SES answer: json: cannot unmarshal %s into an object", answer->TypeName()));
  }
  const json::Value* id = answer->Find("MessageId");
  if (id && !id->is_string() && !id->is_null()) {
    return base::Fail(base::Errorf("SES answer: json: cannot unmarshal %s into MessageId of type string", id->TypeName()));
  }
  return id && id->is_string() ? id->text() : std::string();
}

}  // namespace tesk::notify
