#include "internal/notify/ses.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace tesk::notify {

namespace json = base::json;

// The most of SES's answer read: a longer one is not SES's.
constexpr size_t kMaxAnswer = 65536;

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
std::string simpleAddress(const Address& a) { return a.Name.empty() ? a.Addr : addressString(a); }
base::Result<std::string> simpleAddress(std::string_view what, const std::string& text) {
  auto a = parseAddress(text);
  if (!a) return base::Fail(base::Errorf("%s %q: %w", what, text, a.error()));
  return simpleAddress(*a);
}

// The member `key` of SES's error document, or "".
std::string member(const base::Result<json::Value>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return "";
  const json::Value* v = doc->Find(key);
  return v && v->is_string() ? v->text() : "";
}

// The text of the first <Code> element of an XML error document, or "".
std::string xmlCode(std::string_view body) {
  const size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return "";
  const size_t start = open + 6;
  const size_t close = body.find("</Code>", start);
  return close == std::string_view::npos ? "" : std::string(body.substr(start, close - start));
}

using Reached = ServiceFailure::Reached;

// Where a refusal is placed: its fix, and what became of the mail.
struct Placement {
  std::string fix;
  Reached reach = Reached::kNotSent;
};

// The errors AWS documents as common to its services, placed by their type
// whatever the status they come with: none says anything of the mail.
struct CommonError {
  std::string_view type;
  std::string_view fix;
};
constexpr CommonError kCommonErrors[] = {
    {"RequestExpired",
     "SES refused the request as dated more than 15 minutes off its own clock (RequestExpired): set the host's "
     "clock right (NTP)"},
    {"InvalidSignatureException",
     "SES refused the request's signature (InvalidSignatureException): if SES says the signature expired, set the "
     "host's clock right (NTP); else check AWS_SECRET_ACCESS_KEY"},
    {"IncompleteSignature",
     "SES found the request's signature incomplete (IncompleteSignature): check AWS_ACCESS_KEY_ID and "
     "AWS_SECRET_ACCESS_KEY, and that no proxy changes the requests to SES"},
    {"ExpiredToken",
     "SES says the key expired (ExpiredToken): set a current key in AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
    {"ExpiredTokenException",
     "SES says the key expired (ExpiredTokenException): set a current key in AWS_ACCESS_KEY_ID and "
     "AWS_SECRET_ACCESS_KEY"},
    {"UnrecognizedClientException",
     "SES does not know the key (UnrecognizedClientException): check AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
     "(a deleted or rotated key)"},
    {"InvalidClientTokenId",
     "SES does not know the key (InvalidClientTokenId): check AWS_ACCESS_KEY_ID (a deleted or rotated key)"},
    {"MissingAuthenticationToken",
     "SES got no key with the request (MissingAuthenticationToken): check AWS_ACCESS_KEY_ID"},
    {"NotAuthorized",
     "SES says the key may not send (NotAuthorized): allow ses:SendEmail to the key's IAM user"},
    {"AccessDeniedException",
     "SES denied the key (AccessDeniedException): allow ses:SendEmail to the key's IAM user for the sender's "
     "identity"},
    {"OptInRequired",
     "the AWS account is not signed up for SES (OptInRequired): sign it up in the AWS console"},
    {"RequestAbortedException",
     "SES says the request was aborted (RequestAbortedException): the next runs try again; if it lasts, check the "
     "host's network"},
    {"RequestTimeoutException",
     "SES timed out reading the request (RequestTimeoutException): the next runs try again; if it lasts, check the "
     "host's network"},
};

constexpr std::string_view kSenderFix =
    "the sender is not an identity SES may send from: verify its domain in SES, or correct TESK_MAIL_FROM or the "
    "profile's mail_from";
constexpr std::string_view kSandboxFix =
    "the SES account is in its sandbox, where it mails only addresses verified in SES: verify the address there, or "
    "ask AWS for production access";

// Whether SES's "not verified" refusal `message` names the sender
// `sender` (its address or its domain) among the identities that failed
// the check; true too when it names none, as SES's refusal of an
// unverified sender may read.
bool namesTheSender(std::string_view message, std::string_view sender) {
  const size_t check = message.find("failed the check");
  if (check == std::string_view::npos) return true;
  const size_t colon = message.find(':', check);
  if (colon == std::string_view::npos) return true;
  const size_t at = sender.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? std::string_view() : sender.substr(at + 1);
  bool named = false;
  for (std::string_view identity : base::Split(message.substr(colon + 1), ",")) {
    identity = base::TrimSpace(identity);
    while (identity.ends_with('.')) identity.remove_suffix(1);
    if (identity.empty()) continue;
    named = true;
    if (base::EqualFold(identity, sender) || (!domain.empty() && base::EqualFold(identity, domain))) return true;
  }
  return !named;
}

// The setting that replaced the region's SES address, as a fix names it
// where the address may be at fault: what it does, and that unset it is the
// region's. Nothing is said of the region's own address.
std::string addressSetting(std::string_view setting) {
  return base::Format("%s (set here in place of the region's SES address; unset, mail goes to the region's)",
                      setting);
}

// An answer that is not SES's: something else on the way (a proxy, a
// TLS-inspecting box, a load balancer, an address set in place of the
// region's) answered after the request went out, so SES may have taken the
// mail or not.
Placement notSES(std::string_view what, std::string_view setting) {
  const std::string check = setting.empty() ? "" : addressSetting(setting) + " and ";
  return {base::Format("%s: check %sany proxy between the host and SES; the mail may have gone", what, check),
          Reached::kMayHaveGone};
}

// Where the refusal `resp` of a mail from `sender` (a bare address) is
// placed when it is not the mail's own, or nothing when it is: SES names
// its error's type in a header (or the body) and says in its message what
// it means. An answer that names no type at all is not SES's, whatever its
// status. `setting` is the SES's endpoint_setting.
std::optional<Placement> placeRefusal(const sys::HTTPResponse& resp, std::string_view sender,
                                      std::string_view setting) {
  const auto doc = json::Parse(resp.body);
  std::string type = resp.Header("x-amzn-ErrorType");
  if (type.empty()) type = member(doc, "__type");
  if (type.empty()) type = member(doc, "code");
  if (type.empty()) type = member(doc, "Code");
  if (type.empty() && !doc) type = xmlCode(resp.body);
  if (const size_t colon = type.find(':'); colon != std::string::npos) type.erase(colon);
  if (const size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  if (type.empty()) return notSES("the answer did not come from SES (it names no AWS error)", setting);
  std::string message = member(doc, "message");
  if (message.empty()) message = member(doc, "Message");
  const int status = resp.status;
  for (const CommonError& e : kCommonErrors) {
    if (type != e.type) continue;
    // Where no key reached SES, an address set in place of the region's
    // may not be SES's.
    if (type == "MissingAuthenticationToken" && !setting.empty()) {
      return Placement{base::Format("%s and that %s names SES", e.fix, addressSetting(setting))};
    }
    return Placement{std::string(e.fix)};
  }
  if (status == 401 || status == 403) {
    return Placement{
        "SES refused the key: check AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (a wrong or rotated key, or one "
        "without ses:SendEmail) and the host's clock"};
  }
  if (status == 429 || type == "TooManyRequestsException" || type == "LimitExceededException" ||
      type == "ThrottlingException") {
    return Placement{
        "SES is holding back the account's sending (its rate or daily quota): the next runs try again; if it "
        "lasts, ask AWS for a higher quota"};
  }
  if (type == "AccountSuspendedException" || type == "SendingPausedException") {
    return Placement{
        "SES has paused or suspended the account's sending: see its reputation in the SES console and resume "
        "sending there"};
  }
  if (type == "MessageRejected" && message.find("not verified") != std::string::npos) {
    if (namesTheSender(message, sender)) return Placement{std::string(kSenderFix)};
    return Placement{std::string(kSandboxFix), Reached::kRecipientHeld};
  }
  if (type == "MailFromDomainNotVerifiedException" ||
      (type == "MessageRejected" && message.find("Did not have authority to send from") != std::string::npos)) {
    return Placement{std::string(kSenderFix)};
  }
  if (status == 404 || type == "NotFoundException") {
    return Placement{setting.empty() ? std::string("SES does not know what the mail names: check "
                                                   "TESK_SES_CONFIGURATION_SET")
                                     : base::Format("SES does not know what the mail names: check "
                                                    "TESK_SES_CONFIGURATION_SET and %s",
                                                    addressSetting(setting))};
  }
  if (status >= 500 || status < 400) return Placement{"SES is in trouble: the next runs try again"};
  return std::nullopt;
}

// The failure of a call that got no answer: an interrupted run, a request
// that never went out, or one that went out and heard nothing back.
// `setting` is the SES's endpoint_setting.
Placement placeNoAnswer(const base::Error& err, std::string_view setting) {
  const bool unsent = base::Is(err, sys::ErrNotSent);
  const Reached reach = unsent ? Reached::kNotSent : Reached::kMayHaveGone;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) {
    return {"the run was interrupted before SES answered", reach};
  }
  if (base::Is(err, sys::ErrNoHTTPClient)) {
    return {"libcurl cannot be loaded on this host: install it (the libcurl4 package on Debian)"};
  }
  const std::string named = setting.empty() ? "" : addressSetting(setting);
  if (base::Is(err, sys::ErrCertificateRefused)) {
    return {base::Format("the certificate that answered for SES is not one the host trusts: check %sany proxy "
                         "between the host and SES",
                         named.empty() ? named : named + " and ")};
  }
  if (unsent) {
    return {named.empty() ? std::string("SES could not be reached: check the host's network and any proxy it goes "
                                        "through; the next runs try again")
                          : base::Format("SES could not be reached: check the host's network, any proxy it goes "
                                         "through and %s; the next runs try again",
                                         named)};
  }
  return {base::Format("SES did not answer once the mail had gone out, so it may have gone: check the host's network%s",
                       named.empty() ? named : " and " + named),
          reach};
}

}  // namespace

base::Result<std::string> SES::Send(const base::Context& ctx, const Mail& given) const {
  // SES has no SMTPUTF8: a domain goes in its ASCII form.
  auto ascii = asciiAddresses(given);
  if (!ascii) return base::Fail(ascii.error());
  const Mail& mail = *ascii ? **ascii : given;
  std::map<std::string, json::Value> req;
  auto sender = parseAddress(mail.From);
  if (!sender) return base::Fail(base::Errorf("from %q: %w", mail.From, sender.error()));
  // Parsed and written in normal form, as the sender: a display name that
  // is not plain ASCII goes as encoded words.
  json::Value to = json::Value::Array();
  for (const auto& t : mail.To) {
    auto address = simpleAddress("to", t);
    if (!address) return base::Fail(address.error());
    to.Push(json::Value::String(*address));
  }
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
    req["FromEmailAddress"] = json::Value::String(sender->Addr);
    req["Content"] = json::MapObject(
        {{"Raw", json::MapObject({{"Data", json::Value::String(base::EncodeBase64(*raw))}})}});
  } else {
    // SES writes these headers itself: a display name that is not plain
    // ASCII goes as encoded words, and no control character goes at all.
    req["FromEmailAddress"] = json::Value::String(simpleAddress(*sender));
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
  options.max_body = kMaxAnswer;
  options.cut_at_max_body = true;
  options.ca_file = ca_file;
  auto resp = sys::Do(ctx, http, options);
  auto failure = [](Placement p, std::string message, const std::vector<base::Error>& wrapped = {}) {
    return base::Fail(base::Error::WithDetail(std::make_shared<ServiceFailure>(std::move(p.fix), p.reach),
                                              std::move(message), wrapped));
  };
  if (!resp) {
    return failure(placeNoAnswer(resp.error(), endpoint_setting), base::Errorf("SES: %w", resp.error()).message(),
                   {resp.error()});
  }
  const int status = resp->status;
  if (status < 200 || status >= 300) {
    std::string message = base::Format("SES %d: %s", status, std::string(base::TruncateRunes(resp->body, 300)));
    if (auto placed = placeRefusal(*resp, sender->Addr, endpoint_setting)) {
      return failure(std::move(*placed), std::move(message));
    }
    return base::Fail(base::Error(std::move(message)));
  }
  // SES answers 200; any 2xx carrying its answer took the mail. One that
  // does not carry it came from something else on the way, or was cut.
  auto id = resp->body.size() >= kMaxAnswer
                ? base::Result<std::string>(base::Fail(base::Errorf("SES answer: longer than %d bytes", kMaxAnswer)))
                : readSESAnswer(resp->body);
  if (id) return id;
  std::string message = id.error().message();
  if (status != 200) message = base::Format("SES %d: %s", status, message);
  return failure(notSES("the answer did not come from SES, or was cut", endpoint_setting), std::move(message),
                 {id.error()});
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
  if (!id || !id->is_string() || id->text().empty()) return base::Fail(base::Error("SES answer: no MessageId"));
  return id->text();
}

}  // namespace tesk::notify
