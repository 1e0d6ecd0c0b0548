#include "internal/notify/ses.hpp"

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

}  // namespace

base::Result<std::string> SES::Send(const base::Context& ctx, const Mail& mail) const {
  std::map<std::string, json::Value> req;
  json::Value to = json::Value::Array();
  for (const auto& t : mail.To) to.Push(json::Value::String(t));
  req["Destination"] = json::MapObject({{"ToAddresses", to}});
  req["FromEmailAddress"] = json::Value::String(mail.From);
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
    req["Content"] = json::MapObject({{"Simple", json::MapObject({{"Body", json::MapObject({{"Text", charsetData(mail.Text)}})},
                                                                   {"Subject", charsetData(mail.Subject)}})}});
    if (!mail.ReplyTo.empty()) {
      json::Value reply = json::Value::Array();
      reply.Push(json::Value::String(mail.ReplyTo));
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
  if (!resp) return base::Fail(base::Errorf("SES: %w", resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::Errorf("SES %d: %s", resp->status, std::string(base::TruncateRunes(resp->body, 300))));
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
