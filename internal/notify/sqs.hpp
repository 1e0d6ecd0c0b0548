// The SQS and S3 clients, signed with signV4: the reader of the mail
// service's events and the exchange inbox see a queue (one long poll, one
// batch delete) and a store (one object by bucket and key) through them.
// Neither keeps state that changes: calls may run at the same time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/notify/aws.hpp"

namespace tesk::notify {

struct QueueMessage {
  std::string ID;             // SQS's message id
  std::string ReceiptHandle;  // deletes this delivery of the message
  std::string Body;
};

// A queue of the mail service's bounce and complaint events.
class MailEventQueue {
 public:
  virtual ~MailEventQueue() = default;
  virtual base::Status Delete(const base::Context& ctx, const std::vector<std::string>& handles) const = 0;
  virtual base::Result<std::vector<QueueMessage>> Receive(const base::Context& ctx, int max,
                                                          base::Duration visibility) const = 0;
};

class SQS final : public MailEventQueue {
 public:
  // One queue: `queue_url`; `endpoint` (empty: the queue URL's own scheme
  // and host) is where every call goes.
  SQS(std::string queue_url, AWSAccess access, std::string endpoint);

  // Deletes the messages of `handles` (at most ten, of one batch) in one
  // call; none makes no call. "SQS did not delete 2 messages, the first:
  // %s %s" ("1 message") when SQS reports failed entries.
  base::Status Delete(const base::Context& ctx, const std::vector<std::string>& handles) const override;
  // One long poll of at most 5 seconds for at most min(max, 10) messages,
  // hidden from other readers for the whole seconds of `visibility`.
  base::Result<std::vector<QueueMessage>> Receive(const base::Context& ctx, int max,
                                                  base::Duration visibility) const override;

  // One call of `action` with `request`: the answer's JSON. Errors: "SQS
  // queue URL %q is not a URL", "SQS: %w", "SQS %s answer: %w", "SQS %s %d:
  // %.300s".
  base::Result<base::json::Value> call(const base::Context& ctx, const std::string& action,
                                       const base::json::Value& request) const;

  std::function<base::Time()> now = [] { return base::Time(std::chrono::system_clock::now()); };

 private:
  std::string queue_url_;
  AWSAccess access_;
  std::string endpoint_;
};

SQS NewSQS(std::string queue_url, AWSAccess access, std::string endpoint);

class S3 {
 public:
  // `endpoint` empty: S3's own virtual-hosted addresses; else path-style
  // addresses under it.
  S3(AWSAccess access, std::string endpoint);

  // The bytes of one object of at most 41,943,040 bytes. Errors: "S3: %w",
  // "S3 %s/%s is larger than %d bytes", "S3 %s/%s %d: %.300s".
  base::Result<std::string> Get(const base::Context& ctx, const std::string& bucket, const std::string& key) const;
  // The address of an object (the path sent is the path signed).
  std::string objectURL(const std::string& bucket, const std::string& key) const;

  std::function<base::Time()> now = [] { return base::Time(std::chrono::system_clock::now()); };

 private:
  AWSAccess access_;
  std::string endpoint_;
};

S3 NewS3(AWSAccess access, std::string endpoint);

// The readers of SQS's answers, which come from outside: the JSON object of
// a 200 answer to `action` ("SQS %s answer: %w" when it is none); the
// messages of a ReceiveMessage answer, in order (none without "Messages");
// the failed entries of a DeleteMessageBatch answer as "SQS did not delete
// 2 messages, the first: %s %s" ("1 message").
base::Result<base::json::Value> readSQSAnswer(std::string_view action, std::string_view body);
std::vector<QueueMessage> receivedMessages(const base::json::Value& answer);
base::Status deleteFailures(const base::json::Value& answer);

}  // namespace tesk::notify
