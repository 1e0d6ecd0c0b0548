/*
 * Implements the test fakes of the mail clients: SES, SQS and S3 servers on the fake-server
 * helper, whose handlers run on the server's thread. Each handler first rebuilds the request
 * through signatureValid, which recomputes its AWS signature. Each fake's setters and readers take
 * the same mutex its handler takes, so a setting changes every later answer. Around the fakes sit
 * a ledger fixture holding one month of signed CFEs with every DGI verdict in turn, and a header
 * check that also runs Python's strict email parser over a raw message.
 */
#include "internal/notify/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/process.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::notify {

base::Status MakeMonthFixture(const std::string& path) {
  const base::Context ctx = base::Context::Background();
  // The ledger is created and its profile set at the same instant, noon of 2026-10-01, before any
  // CFE is inserted.
  auto l = ledger::Create(path, "testing", base::FromCivil(2026, 10, 1, 12, 0, 0, 0, 0));
  if (!l) return base::Fail(l.error());
  cfe::Issuer profile = cfe::samples::Emisor();
  profile.caes.clear();
  profile.reports_since = "2026-10-01";
  profile.monthly_mail = {.to = {"contador@example.com"}, .detail = "spreadsheet"};
  profile.testing_mail_to = {"pruebas@example.com"};
  if (auto st = l->SetProfile(ctx, profile, base::FromCivil(2026, 10, 1, 12, 0, 0, 0, 0)); !st) return st;

  std::vector<std::pair<std::string, cfe::Document>> sales = cfe::samples::RepresentativeSales();
  cfe::Document named = cfe::samples::Ticket();
  named.receiver = cfe::Receiver{.doc_type = "ci", .document = "11111111", .name = "Ana & \"Bea\" <O'Neil>  "};
  sales.emplace_back("a buyer named with blanks after the name", named);
  cfe::Document next_month = cfe::samples::Ticket();
  next_month.issue_date = "2026-11-01";
  sales.emplace_back("dated in the next month", next_month);

  // Verdicts cycle by the sale's index: 0 is accepted, 1 has none, 2 is only in the daily report,
  // 3 is accepted with observations, 4 is rejected, and 5 starts the cycle again.
  const std::vector<std::string> verdicts = {"AE", "", "report", "CE", "BE"};
  int day = 1;
  for (size_t i = 0; i < sales.size(); ++i) {
    cfe::Document sale = sales[i].second;
    sale.series = "A";
    // Numbers run 1, 2, 3, ... in series A, in the order of the samples.
    sale.number = static_cast<int64_t>(i) + 1;
    // The sale meant for the next month keeps its 2026-11-01 date; every other sale gets a day of
    // October.
    if (sale.issue_date != "2026-11-01") sale.issue_date = base::Format("2026-10-%02d", day);
    // The day moves on by three and wraps through day % 28, so it stays between 1 and 30: 28
    // becomes 3, 30 becomes 5, 29 becomes 4.
    day = day % 28 + 3;
    // Signing times spread over 1 to 20 October at 15:00, cycling every twenty sales.
    const base::Time signed_at = base::FromCivil(2026, 10, 1 + static_cast<int>(i % 20), 15, 0, 0, 0, 0);
    auto row = ledger::testing::SignedRow(profile, sale, signed_at);
    // The sample's description is prefixed so that a failure names the sale that caused it.
    if (!row) return base::Fail(base::Errorf("%s: %w", sales[i].first, row.error()));
    const std::string& verdict = verdicts[i % verdicts.size()];
    // Rows only in the daily report are stored with MustSend false; all others with true.
    row->MustSend = verdict != "report";
    auto id = ledger::testing::InsertCFE(*l, *row);
    if (!id) return base::Fail(id.error());
    // Rows with no verdict, and rows only in the report, get no envelope.
    if (verdict.empty() || verdict == "report") continue;
    // The envelope, its "AS" receipt and the verdict each need the id made in the step before, so
    // the order is fixed.
    auto envelope = ledger::testing::InsertEnvelope(*l, {*id}, signed_at);
    if (!envelope) return base::Fail(envelope.error());
    if (auto st = ledger::testing::InsertEnvelopeReceipt(*l, *envelope, "AS"); !st) return st;
    if (auto st = ledger::testing::InsertVerdict(*l, *id, *envelope, verdict); !st) return st;
  }
  return l->Close();
}

namespace json = base::json;
using testing::FakeRequest;
using testing::FakeResponse;

namespace {

// The path as the client wrote it: the helper hands it over unescaped, and
// the clients escape each segment as awsEscape does.
std::string escapedPath(std::string_view path) {
  std::string out;
  for (std::string_view segment : base::Split(path, "/")) {
    // The empty segment before a leading "/" adds nothing; later empty segments keep their slash.
    // So "/b/a bñ/c" becomes "/b/a%20b%C3%B1/c", and "/b//k" stays "/b//k".
    if (!out.empty() || !segment.empty()) out += "/";
    out += awsEscape(segment);
  }
  // A path of "" or "/" leaves out empty and gives "/".
  return out.empty() ? "/" : out;
}

FakeResponse jsonAnswer(int status, std::string body) {
  return {status, "application/x-amz-json-1.0", std::move(body), {}, 0};
}

FakeResponse sqsError(std::string_view code, std::string_view message) {
  json::Value err = json::MapObject({{"__type", json::Value::String(std::string(code))},
                                     {"message", json::Value::String(std::string(message))}});
  // Every SQS error is a 400 with "__type" and "message" in its JSON body.
  return jsonAnswer(400, json::Dump(err));
}

// AWS's refusal of a request whose signature does not match.
FakeResponse signatureRefusal() {
  return {403,
          "application/json",
          R"({"message":"The request signature we calculated does not match"})",
          {{"x-amzn-ErrorType", "InvalidSignatureException:http://internal.amazon.com/"}},
          0};
}

std::string text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  // A missing key, a value that is not a string, or an input that is not an object all give "".
  return v && v->is_string() ? v->text() : "";
}

int64_t number(const json::Value& obj, std::string_view key, int64_t fallback) {
  const json::Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  if (!v || !v->is_number()) return fallback;
  int64_t n = fallback;
  // On a parse failure from_chars leaves n at the fallback; "1.5" reads as 1, because parsing
  // stops at the '.'.
  std::from_chars(v->text().data(), v->text().data() + v->text().size(), n);
  return n;
}

}  // namespace

bool signatureValid(const FakeRequest& req, std::string_view service, const AWSAccess& access) {
  const std::string date = req.Header("X-Amz-Date");
  // X-Amz-Date has the form YYYYMMDDTHHMMSSZ; any other length fails here, before the digits are
  // read.
  if (date.size() != 16) return false;
  auto num = [&](size_t pos, size_t n) { return std::stoi(date.substr(pos, n)); };
  // The signing time comes from the request itself, so the fake accepts a request signed at any
  // time.
  const base::Time t = base::FromCivil(num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), 0, 0);
  sys::HTTPRequest again;
  again.method = req.method;
  // The path arrives unescaped and is escaped again as the clients escape it, so a signed path
  // that differs from the one sent gives a different signature.
  again.url = "http://" + req.Header("Host") + escapedPath(req.path) + (req.query.empty() ? "" : "?" + req.query);
  // Only these headers and the Host in the URL are carried over to the rebuilt request that is
  // signed again.
  for (const char* name : {"Content-Type", "X-Amz-Target", "X-Amz-Content-Sha256"}) {
    again.headers.emplace_back(name, req.Header(name));
  }
  signV4(again, req.body, service, t, access.Region, access.AccessKeyID, access.SecretAccessKey);
  for (const auto& [k, v] : again.headers) {
    // The first Authorization header signV4 added decides; if it added none, the request is
    // refused.
    if (k == "Authorization") return v == req.Header("Authorization");
  }
  return false;
}

FakeSES::FakeSES(testing::FakeServerOptions options)
    : server_([this](const FakeRequest& req) {
        // Requests that are refused here are never recorded and do not wake waitForMails.
        if (req.method != "POST" || req.path != "/v2/email/outbound-emails" || !signatureValid(req, "ses")) {
          return signatureRefusal();
        }
        std::function<void(size_t)> arrived;
        size_t taken = 0;
        {
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body);
          mails_.notify_all();
          // The callback and the count are copied under the lock, and the callback runs after the
          // lock is released. It may then call the fake's own setters, which lock the same
          // non-recursive mutex.
          arrived = arrived_;
          taken = bodies_.size();
        }
        if (arrived) arrived(taken);
        // The lock is taken again after the callback, so settings the callback changed already
        // apply to this answer.
        std::lock_guard lock(mu_);
        FakeResponse resp;
        resp.content_type = "application/json";
        resp.delay_ms = delay_ms_;
        resp.hang_up = lose_;
        std::string unverified;
        if (auto request = json::Parse(req.body); request && request->is_object()) {
          const json::Value* destination = request->Find("Destination");
          const json::Value* to = destination && destination->is_object() ? destination->Find("ToAddresses") : nullptr;
          for (const json::Value& a : to && to->is_array() ? to->items() : std::vector<json::Value>{}) {
            if (a.is_string() && unverified_.contains(a.text())) unverified = a.text();
            // If several addresses are unverified, the last one named is reported. An empty hold_
            // holds every mail, since find("") returns 0.
            if (a.is_string() && hold_ && a.text().find(*hold_) != std::string::npos) resp.held = true;
          }
        }
        // A refusal of an unverified address comes before any answer chosen with answer().
        if (!unverified.empty()) {
          resp.status = 400;
          resp.headers.emplace_back("x-amzn-ErrorType", "MessageRejected:http://internal.amazon.com/");
          resp.body = json::Dump(json::MapObject(
              {{"message", json::Value::String("Email address is not verified. The following identities failed the "
                                               "check in region US-EAST-1: " +
                                               unverified)}}));
          return resp;
        }
        // (200, "") is the normal answer; any other status, or any body, gives the chosen answer.
        if (status_ != 200 || !body_.empty()) {
          resp.status = status_;
          resp.body = body_;
          if (!type_.empty()) resp.headers.emplace_back("x-amzn-ErrorType", type_ + ":http://internal.amazon.com/");
          return resp;
        }
        // The ids count only normal answers, so refused mails do not use up a "fake-N".
        resp.body = base::Format(R"({"MessageId":"fake-%d"})", next_id_++);
        return resp;
      }, options) {}

void FakeSES::onMail(std::function<void(size_t)> arrived) {
  std::lock_guard lock(mu_);
  arrived_ = std::move(arrived);
}

std::vector<std::string> FakeSES::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

void FakeSES::answer(int status, std::string body, std::string type) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  type_ = std::move(type);
}

void FakeSES::refuseUnverified(std::string address) {
  std::lock_guard lock(mu_);
  unverified_.insert(std::move(address));
}

void FakeSES::loseAnswers(bool lose) {
  std::lock_guard lock(mu_);
  lose_ = lose;
}

void FakeSES::answerAfter(int ms) {
  std::lock_guard lock(mu_);
  delay_ms_ = ms;
}

void FakeSES::holdAnswers(std::string to) {
  std::lock_guard lock(mu_);
  hold_ = std::move(to);
}

void FakeSES::releaseAnswers() {
  {
    std::lock_guard lock(mu_);
    // hold_ is cleared before the server lets held answers go, so a mail taken in between is not
    // held again.
    hold_.reset();
  }
  server_.Release();
}

bool FakeSES::waitForMails(size_t n) const {
  std::unique_lock lock(mu_);
  // The count covers every accepted mail since the fake was built, not only those taken after this
  // call, and notify_all in the handler wakes the wait.
  return mails_.wait_for(lock, std::chrono::minutes(1), [&] { return bodies_.size() >= n; });
}

FakeSQS::FakeSQS() : server_([this](const FakeRequest& req) { return handle(req); }) {}

std::string FakeSQS::Put(std::string body) {
  std::lock_guard lock(mu_);
  Message m;
  m.id = "m" + std::to_string(next_id_++);
  m.body = std::move(body);
  // A message is visible at the clock's present time, so one put after Advance can be received at
  // once.
  m.visible_at = clock_;
  messages_.push_back(std::move(m));
  return messages_.back().id;
}

size_t FakeSQS::connections() const {
  std::set<int> ports;
  // Distinct client ports stand for distinct connections, since each kept connection keeps its
  // port.
  for (const FakeRequest& r : server_.requests()) ports.insert(r.remote_port);
  return ports.size();
}

void FakeSQS::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  clock_ += d;
}

void FakeSQS::FailDelete(std::string id, std::string code, std::string message) {
  std::lock_guard lock(mu_);
  // A later call for the same id replaces the earlier code and message.
  fail_delete_[std::move(id)] = {std::move(code), std::move(message)};
}

void FakeSQS::answer(std::string action, int status, std::string body) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    refusals_.erase(action);
  } else {
    refusals_[std::move(action)] = {status, std::move(body)};
  }
}

std::vector<FakeSQS::Call> FakeSQS::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeSQS::queued() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& m : messages_) ids.push_back(m.id);
  return ids;
}

FakeResponse FakeSQS::handle(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  // The whole call runs under the lock, so receives and deletes see a consistent queue.
  if (req.method != "POST" || !signatureValid(req, "sqs")) return signatureRefusal();
  if (req.path != "/") return sqsError("com.amazonaws.sqs#InvalidAddress", "SQS calls go to \"/\"");
  const std::string target = req.Header("X-Amz-Target");
  if (!base::HasPrefix(target, "AmazonSQS.") ||
      req.Header("Content-Type") != "application/x-amz-json-1.0") {
    return sqsError("com.amazonaws.sqs#InvalidAction", "not an SQS JSON call");
  }
  // "AmazonSQS.ReceiveMessage" gives the action "ReceiveMessage".
  const std::string action = target.substr(std::string_view("AmazonSQS.").size());
  // The call is recorded before any canned answer or QueueUrl check, so calls() also lists refused
  // calls.
  calls_.push_back({action, req.body});
  // A canned answer skips the parsing of the body and the QueueUrl check.
  if (auto it = refusals_.find(action); it != refusals_.end()) return jsonAnswer(it->second.status, it->second.body);
  auto request = json::Parse(req.body);
  if (!request || !request->is_object()) return sqsError("com.amazonaws.sqs#InvalidParameterValue", "not JSON");
  if (text(*request, "QueueUrl") != kQueueURL) {
    return sqsError("com.amazonaws.sqs#QueueDoesNotExist", "The specified queue does not exist.");
  }
  if (action == "ReceiveMessage") return receive(*request);
  if (action == "DeleteMessageBatch") return remove(*request);
  return sqsError("com.amazonaws.sqs#InvalidAction", "unknown action " + action);
}

FakeResponse FakeSQS::receive(const json::Value& request) {
  // Without the fields, a receive takes one message and hides it for 30 seconds.
  const int64_t max = number(request, "MaxNumberOfMessages", 1);
  if (max < 1 || max > 10) {
    return sqsError("com.amazonaws.sqs#InvalidParameterValue", "MaxNumberOfMessages must be 1 to 10");
  }
  const base::Duration hidden = std::chrono::seconds(number(request, "VisibilityTimeout", 30));
  json::Value list = json::Value::Array();
  for (auto& m : messages_) {
    if (static_cast<int64_t>(list.items().size()) == max) break;
    // A message is visible once visible_at is at most the clock: hidden at 300 seconds, with 299
    // passed, and shown again when 300 have passed.
    if (m.visible_at > clock_) continue;
    if (!m.handle.empty()) m.old_handles.insert(m.handle);
    // Each delivery makes a new handle, such as "rh-m1-1", and keeps the one before among
    // old_handles, so an earlier delivery's delete can still be recognised.
    m.handle = base::Format("rh-%s-%d", m.id, next_handle_++);
    m.visible_at = clock_ + hidden;
    list.Push(json::MapObject({{"Body", json::Value::String(m.body)},
                               {"MessageId", json::Value::String(m.id)},
                               {"ReceiptHandle", json::Value::String(m.handle)}}));
  }
  json::Value answer = json::Value::Object();
  // An empty batch leaves out "Messages" entirely.
  if (!list.items().empty()) answer.Add("Messages", list);
  return jsonAnswer(200, json::Dump(answer));
}

FakeResponse FakeSQS::remove(const json::Value& request) {
  const json::Value* entries = request.Find("Entries");
  // An empty or oversized batch refuses the whole request with 400, before any entry is looked at.
  if (!entries || !entries->is_array() || entries->items().empty()) {
    return sqsError("com.amazonaws.sqs#EmptyBatchRequest", "There should be at least one entry in the request.");
  }
  if (entries->items().size() > 10) {
    return sqsError("com.amazonaws.sqs#TooManyEntriesInBatchRequest", "Maximum number of entries per request are 10.");
  }
  json::Value successful = json::Value::Array();
  json::Value failed = json::Value::Array();
  for (const auto& entry : entries->items()) {
    const std::string id = text(entry, "Id");
    const std::string handle = text(entry, "ReceiptHandle");
    auto fail = [&](const std::string& code, const std::string& message) {
      failed.Push(json::MapObject({{"Code", json::Value::String(code)},
                                   {"Id", json::Value::String(id)},
                                   {"Message", json::Value::String(message)},
                                   {"SenderFault", json::Value::Bool(true)}}));
    };
    auto it = std::find_if(messages_.begin(), messages_.end(), [&](const Message& m) {
      // An empty handle never matches, so it fails as an invalid handle.
      return !handle.empty() && (m.handle == handle || m.old_handles.contains(handle));
    });
    if (it == messages_.end()) {
      fail("ReceiptHandleIsInvalid", "The input receipt handle \"" + handle + "\" is not a valid receipt handle.");
      continue;
    }
    // FailDelete is checked before removal, so the message stays even when the handle given is its
    // latest.
    if (auto f = fail_delete_.find(it->id); f != fail_delete_.end()) {
      fail(f->second.first, f->second.second);
      continue;
    }
    // Only the latest handle erases; an older one is still reported successful and leaves the
    // message queued.
    if (it->handle == handle) messages_.erase(it);
    successful.Push(json::MapObject({{"Id", json::Value::String(id)}}));
  }
  return jsonAnswer(200, json::Dump(json::MapObject({{"Failed", failed}, {"Successful", successful}})));
}

FakeS3::FakeS3() : server_([this](const FakeRequest& req) { return handle(req); }) {}

void FakeS3::Put(const std::string& bucket, std::string_view key, std::string data) {
  // Only one leading "/" is dropped, so "/k" and "k" are stored as the same object, while "//k" is
  // stored as "/k".
  if (base::HasPrefix(key, "/")) key.remove_prefix(1);
  std::lock_guard lock(mu_);
  objects_[bucket + "/" + std::string(key)] = std::move(data);
}

void FakeS3::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    refusal_.reset();
  } else {
    refusal_.emplace(status, std::move(body));
  }
}

std::vector<std::string> FakeS3::gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}

FakeResponse FakeS3::handle(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  // Every request must be a GET whose content hash is that of an empty body and whose signature
  // matches; any other gets 403 SignatureDoesNotMatch.
  if (req.method != "GET" || req.Header("X-Amz-Content-Sha256") != sha256Hex("") || !signatureValid(req, "s3")) {
    return {403, "application/xml", "<Error><Code>SignatureDoesNotMatch</Code></Error>", {}, 0};
  }
  // The path arrives unescaped, so "/b/x/../y" is looked up as "b/x/../y", with no dot segments
  // resolved.
  const std::string object = req.path.substr(1);
  // The object is recorded before a canned refusal is applied, so gets() also lists refused
  // requests.
  gets_.push_back(object);
  if (refusal_) return {refusal_->first, "application/xml", refusal_->second, {}, 0};
  auto it = objects_.find(object);
  if (it == objects_.end()) return {404, "application/xml", "<Error><Code>NoSuchKey</Code></Error>", {}, 0};
  return {200, "application/octet-stream", it->second, {}, 0};
}

void ExpectStrictReadersShow(const std::string& raw, const std::string& name, const std::string& subject) {
  // The head runs up to the first blank line, or is the whole message if there is none.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  // A quote followed at once by "=?" marks an encoded word placed inside a quoted string.
  EXPECT_EQ(head.find("\"=?"), std::string::npos) << head;
  for (std::string_view line : base::Split(head, "\r\n")) {
    EXPECT_LE(line.size(), 998u);
    if (line.size() <= 76) continue;
    // A longer line holds one piece a fold cannot split: no encoded word,
    // and no blank outside a quoted string after the header's name.
    EXPECT_EQ(line.find("=?"), std::string_view::npos) << line;
    const std::string_view piece = line.starts_with(' ') ? line.substr(1) : line.substr(line.find(": ") + 2);
    bool quoted = false;
    for (size_t i = 0; i < piece.size(); ++i) {
      // Inside quotes, a backslash escapes the next character, so an escaped quote does not end
      // the quoted string.
      if (piece[i] == '\\' && quoted) {
        ++i;
      } else if (piece[i] == '"') {
        quoted = !quoted;
      } else {
        EXPECT_TRUE(piece[i] != ' ' || quoted) << line;
      }
    }
  }
  // Python reads the raw message on stdin and prints the sender's display name, the subject, and
  // the sum of the defects found in From, Subject and To.
  auto read = tesk::testing::RunCommand(
      {"python3", "-c",
       "import sys, email, email.policy\n"
       "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.strict)\n"
       "f, s = m['From'], m['Subject']\n"
       "print(f.addresses[0].display_name)\n"
       "print(str(s))\n"
       "print(len(f.defects) + len(s.defects) + len(m['To'].defects))\n"},
      raw);
  // All three lines must match exactly, the count being 0, and stderr and the head are shown when
  // they do not.
  EXPECT_EQ(read.out, name + "\n" + subject + "\n0\n") << read.err << head;
}

}  // namespace tesk::notify
