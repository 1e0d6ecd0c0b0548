/*
 * Holds clients for two AWS services, each sending requests signed with signV4 under an AWSAccess
 * and the `now` clock. SQS posts JSON to the queue's host, naming the action in X-Amz-Target, and
 * Receive and Delete both go through call. call checks for a 200 answer and hands the body to
 * readSQSAnswer. receivedMessages and deleteFailures then read what they need from the answer,
 * tolerating any shape. S3 fetches one object by GET, with an empty-payload hash, and builds its
 * URL with objectURL.
 */
#include "internal/notify/sqs.hpp"

#include <algorithm>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::notify {

namespace json = base::json;

namespace {

// 41,943,040 = 40 × 1024 × 1024 bytes, the largest object Get returns.
constexpr size_t kMaxObject = 41943040;

// Returns the string at `key`, or an empty string when `obj` is not an object, the key is missing
// or the value is not a string. Outside answers of any shape can be read without failing.
std::string field(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  return v && v->is_string() ? v->text() : std::string();
}

}  // namespace

SQS::SQS(std::string queue_url, AWSAccess access, std::string endpoint)
    : queue_url_(std::move(queue_url)), access_(std::move(access)), endpoint_(std::move(endpoint)) {}

SQS NewSQS(std::string queue_url, AWSAccess access, std::string endpoint) {
  return SQS(std::move(queue_url), std::move(access), std::move(endpoint));
}

// Sends one SQS action and returns its answer as a JSON object. Failures come as "SQS: %w" when
// there is no answer, "SQS <action> <status>: <first 300 characters>" for a status other than 200,
// or readSQSAnswer's error.
base::Result<json::Value> SQS::call(const base::Context& ctx, const std::string& action,
                                    const json::Value& request) const {
  sys::HTTPRequest http;
  http.method = "POST";
  http.body = json::Dump(request);
  const URLParts queue = splitURL(queue_url_);
  if (queue.scheme.empty() || queue.host.empty()) {
    return base::Fail(base::Errorf("SQS queue URL %q is not a URL", queue_url_));
  }
  http.url = (endpoint_.empty() ? queue.scheme + "://" + queue.host : endpoint_) + "/";
  // The headers are set before signV4 is called, so the signing sees the content type and the
  // target.
  http.headers = {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "AmazonSQS." + action}};
  signV4(http, http.body, "sqs", now(), access_.Region, access_.AccessKeyID, access_.SecretAccessKey);
  sys::HTTPOptions options;
  options.timeout = std::chrono::seconds(30);
  options.max_body = 4194304;
  options.cut_at_max_body = true;
  // Both actions lose nothing when they reach SQS twice (a receive repeated
  // hides a batch until its visibility timeout, a delete repeated changes
  // nothing), so a run's calls share one kept connection.
  options.may_repeat = true;
  auto resp = sys::Do(ctx, http, options);
  if (!resp) return base::Fail(base::Errorf("SQS: %w", resp.error()));
  // Only 200 counts as success. Any other status, 2xx included, becomes an error carrying the
  // action and the answer cut to 300 characters.
  if (resp->status != 200) {
    return base::Fail(base::Errorf("SQS %s %d: %s", action, resp->status,
                                   std::string(base::TruncateRunes(resp->body, 300))));
  }
  return readSQSAnswer(action, resp->body);
}

// Rejects a body that is not JSON, and one that parses to something other than an object. For
// example "[]" for ReceiveMessage gives "SQS ReceiveMessage answer: json: cannot unmarshal <type>
// into an object".
base::Result<json::Value> readSQSAnswer(std::string_view action, std::string_view body) {
  auto answer = json::Parse(body);
  if (!answer) return base::Fail(base::Errorf("SQS %s answer: %w", action, answer.error()));
  if (!answer->is_object()) {
    return base::Fail(base::Errorf("SQS %s answer: json: cannot unmarshal %s into an object", action,
                                   answer->TypeName()));
  }
  return answer;
}

// A missing or non-array Messages gives an empty list, which is how a receive that found nothing
// in its wait looks. A malformed entry still yields a message, with empty fields.
std::vector<QueueMessage> receivedMessages(const json::Value& answer) {
  std::vector<QueueMessage> out;
  const json::Value* list = answer.is_object() ? answer.Find("Messages") : nullptr;
  if (list && list->is_array()) {
    for (const auto& m : list->items()) {
      out.push_back({field(m, "MessageId"), field(m, "ReceiptHandle"), field(m, "Body")});
    }
  }
  return out;
}

// An answer with no Failed list, or an empty one, is success. Otherwise only the count and the
// first failure's Code and Message are reported, as in "SQS did not delete 3 messages, the first:
// ...".
base::Status deleteFailures(const json::Value& answer) {
  const json::Value* failed = answer.is_object() ? answer.Find("Failed") : nullptr;
  if (!failed || !failed->is_array() || failed->items().empty()) return base::Ok();
  const json::Value& first = failed->items().front();
  return base::Fail(base::Errorf("SQS did not delete %s, the first: %s %s",
                                 base::Count(static_cast<int64_t>(failed->items().size()), "message", "messages"),
                                 field(first, "Code"), field(first, "Message")));
}

// max is capped at 10 per call, the most SQS takes. The visibility is cut down to whole seconds
// (1,500 ms becomes 1). WaitTimeSeconds 5 lets SQS hold the call for up to five seconds while the
// queue is empty.
base::Result<std::vector<QueueMessage>> SQS::Receive(const base::Context& ctx, int max,
                                                     base::Duration visibility) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(visibility).count();
  auto answer = call(ctx, "ReceiveMessage",
                     json::MapObject({{"MaxNumberOfMessages", json::Value::Int(std::min(max, 10))},
                                      {"QueueUrl", json::Value::String(queue_url_)},
                                      {"VisibilityTimeout", json::Value::Int(seconds)},
                                      {"WaitTimeSeconds", json::Value::Int(5)}}));
  if (!answer) return base::Fail(answer.error());
  return receivedMessages(*answer);
}

// An empty list makes no call. Each entry's Id is its index ("0", "1", ...), which is unique
// within the batch.
base::Status SQS::Delete(const base::Context& ctx, const std::vector<std::string>& handles) const {
  if (handles.empty()) return base::Ok();
  json::Value entries = json::Value::Array();
  for (size_t i = 0; i < handles.size(); ++i) {
    entries.Push(json::MapObject({{"Id", json::Value::String(std::to_string(i))},
                                  {"ReceiptHandle", json::Value::String(handles[i])}}));
  }
  auto answer = call(ctx, "DeleteMessageBatch",
                     json::MapObject({{"Entries", entries}, {"QueueUrl", json::Value::String(queue_url_)}}));
  if (!answer) return base::Fail(answer.error());
  return deleteFailures(*answer);
}

S3::S3(AWSAccess access, std::string endpoint) : access_(std::move(access)), endpoint_(std::move(endpoint)) {}

S3 NewS3(AWSAccess access, std::string endpoint) { return S3(std::move(access), std::move(endpoint)); }

std::string S3::objectURL(const std::string& bucket, const std::string& key) const {
  std::string_view k = key;
  if (base::HasPrefix(k, "/")) k.remove_prefix(1);
  std::string path;
  for (std::string_view segment : base::Split(k, "/")) path += "/" + awsEscape(segment);
  if (endpoint_.empty()) return "https://" + bucket + ".s3." + access_.Region + ".amazonaws.com" + path;
  std::string_view e = endpoint_;
  if (base::HasSuffix(e, "/")) e.remove_suffix(1);
  return std::string(e) + "/" + bucket + path;
}

// Returns the object's bytes. Failures come as "S3: %w" when there is no answer, "S3
// <bucket>/<key> <status>: ..." for a status other than 200, or a size error.
base::Result<std::string> S3::Get(const base::Context& ctx, const std::string& bucket, const std::string& key) const {
  sys::HTTPRequest http;
  http.method = "GET";
  http.url = objectURL(bucket, key);
  // A GET has no body, so the header carries the hash of the empty payload, and signV4 signs that
  // same empty payload.
  http.headers = {{"X-Amz-Content-Sha256", sha256Hex("")}};
  signV4(http, "", "s3", now(), access_.Region, access_.AccessKeyID, access_.SecretAccessKey);
  sys::HTTPOptions options;
  options.timeout = std::chrono::seconds(60);
  // Reading one byte past the limit lets an object of exactly kMaxObject bytes through, while a
  // larger one shows up at the size check below.
  options.max_body = kMaxObject + 1;
  options.cut_at_max_body = true;
  // The path goes out exactly as objectURL escaped it, matching the request that was signed.
  options.path_as_is = true;
  auto resp = sys::Do(ctx, http, options);
  if (!resp) return base::Fail(base::Errorf("S3: %w", resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::Errorf("S3 %s/%s %d: %s", bucket, key, resp->status,
                                   std::string(base::TruncateRunes(resp->body, 300))));
  }
  if (resp->body.size() > kMaxObject) {
    return base::Fail(base::Errorf("S3 %s/%s is larger than %d bytes", bucket, key, static_cast<int64_t>(kMaxObject)));
  }
  return std::move(resp->body);
}

}  // namespace tesk::notify
