// Test support for the mail clients: fake SES, SQS and S3 services on the
// fake-server helper, for the tests of this package and of the packages and
// commands that mail or read queues (point TESK_SES_ENDPOINT,
// TESK_SQS_ENDPOINT and TESK_S3_ENDPOINT at their endpoints). Each fake
// recomputes every request's signature with the test secret and refuses a
// mismatch with 403, as AWS would, so a request whose signed form differs
// from the one sent never passes. Each is safe to use from the test's
// thread while the server answers on its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/notify/aws.hpp"
#include "internal/notify/mail.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::notify {

// A closed testing ledger at `path` (named "<RUC>.testing.sqlite") whose
// month 2026-10 holds every kind of CFE the system issues, in pesos and
// dollars, to consumers, companies and foreign buyers (one named with
// blanks after its name and characters XML escapes), with each of DGI's
// answers in turn: accepted, none yet, only in the daily report, accepted
// with observations, rejected; and one CFE dated 2026-11-01. Its profile
// mails the month's workbook to an accountant.
base::Status MakeMonthFixture(const std::string& path);

inline const AWSAccess kTestAccess{"us-east-1", "AKIDTEST", "test-secret-key"};

// A mailer in memory: keeps every mail handed to it and answers "id-1",
// "id-2", ...; refuses those to an address of `refuse` ("SES 400: refused
// <address>"), or every mail with `refusal` when it is set, as the mail's
// own failure, or as the service's (a ServiceFailure whose fix is "wait",
// reached as `reach`: kMayHaveGone keeps the mail as one that may have
// gone) when `service` is set too. `answered`, when set, is called once
// the answer is decided, before Send returns it: where a stop between the
// answer and its record comes.
class RecordingMailer : public Mailer {
 public:
  base::Result<std::string> Send(const base::Context&, const Mail& mail) const override {
    auto answer = decide(mail);
    if (answered) answered();
    return answer;
  }
  std::set<std::string> refuse;
  std::string refusal;
  bool service = false;
  ServiceFailure::Reached reach = ServiceFailure::Reached::kNotSent;
  std::function<void()> answered;
  mutable std::vector<Mail> sent;

 private:
  base::Result<std::string> decide(const Mail& mail) const {
    if (!refusal.empty() && service) {
      if (reach == ServiceFailure::Reached::kMayHaveGone) sent.push_back(mail);
      return base::Fail(base::Error::WithDetail(std::make_shared<ServiceFailure>("wait", reach), refusal));
    }
    if (!refusal.empty()) return base::Fail(base::Error(refusal));
    const std::string to = mail.To.empty() ? std::string() : mail.To.front();
    if (refuse.contains(to)) return base::Fail(base::Error("SES 400: refused " + to));
    sent.push_back(mail);
    return "id-" + std::to_string(sent.size());
  }
};

// Expects the headers of raw message `raw` to be what strict readers show
// as written: no encoded word inside a quoted string, no line over 76
// characters but one holding a single piece that cannot be folded (a
// long address or quoted name, never an encoded word), none over 998, and
// Python's email with policy.strict reading `name` as the sender's display
// name and `subject` as the subject, with no defect.
void ExpectStrictReadersShow(const std::string& raw, const std::string& name, const std::string& subject);

// Whether `req` is signed for `service` under `access` exactly as signV4
// would sign it (Host, X-Amz-Date, Authorization recomputed).
bool signatureValid(const testing::FakeRequest& req, std::string_view service,
                    const AWSAccess& access = kTestAccess);

// SES: keeps the JSON body of every accepted request and answers a fresh
// MessageId ("fake-1", "fake-2", ...) or the status and body chosen.
class FakeSES {
 public:
  explicit FakeSES(testing::FakeServerOptions options = {});
  std::string endpoint() const { return server_.base_url(); }
  // The JSON bodies of the accepted (signed) requests.
  std::vector<std::string> bodies() const;
  // Answers every later request with `status` and `body`, and SES's error
  // type `type` in its header when given; (200, "") goes back to answering
  // MessageIds.
  void answer(int status, std::string body, std::string type = "");
  // Refuses every later mail to `address` as SES's sandbox refuses an
  // address not verified: 400 MessageRejected naming it.
  void refuseUnverified(std::string address);
  // Reads every later request and hangs up without answering (`lose`
  // true), or answers again (false).
  void loseAnswers(bool lose);
  // Waits `ms` milliseconds before each later answer.
  void answerAfter(int ms);
  // Calls `arrived` as each later mail is taken, with how many were taken
  // so far (1 for the first), on the server's thread before it answers:
  // the answer waits for it to return. Lets a test act while a sender
  // waits for SES's answer.
  void onMail(std::function<void(size_t)> arrived);
  // Holds the answer to every later mail to an address holding `to` (any
  // mail when empty) until releaseAnswers(), or for a minute at most: a
  // mail under way for as long as the test needs.
  void holdAnswers(std::string to = "");
  // Lets the held answers go, and answers every later mail at once.
  void releaseAnswers();
  // Waits until the fake has received `n` signed mails in all; false when
  // a minute passed first.
  bool waitForMails(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable mails_;  // a signed mail came
  std::function<void(size_t)> arrived_;
  std::vector<std::string> bodies_;
  int status_ = 200;
  std::string body_;
  std::string type_;
  std::set<std::string> unverified_;
  bool lose_ = false;
  int delay_ms_ = 0;
  std::optional<std::string> hold_;
  int next_id_ = 1;
  testing::FakeServer server_;
};

// SQS: one in-memory queue. A receive answers at once (the long poll never
// waits) with up to MaxNumberOfMessages visible messages in the order they
// were put, each with a new receipt handle and hidden for its
// VisibilityTimeout on the fake's own clock (Advance moves it). A delete
// with a message's latest handle removes it; with an older handle of a
// message still queued it succeeds and removes nothing, as SQS does; with
// an unknown handle it is a Failed entry. Calls that name another QueueUrl,
// ask for more than 10 messages or delete more than 10 entries are refused
// with 400.
class FakeSQS {
 public:
  FakeSQS();
  // The address of every call (TESK_SQS_ENDPOINT).
  std::string endpoint() const { return server_.base_url(); }
  // The queue's URL, on AWS's host: calls reach the fake only through the
  // endpoint.
  std::string queueURL() const { return kQueueURL; }

  // Puts a message with `body` in the queue; its id ("m1", "m2", ...).
  std::string Put(std::string body);
  // Moves the queue's clock on by `d`.
  void Advance(base::Duration d);
  // Every later delete of message `id` reports a Failed entry with `code`
  // and `message`, and the message stays.
  void FailDelete(std::string id, std::string code, std::string message);
  // Answers every later call of `action` ("ReceiveMessage",
  // "DeleteMessageBatch") with `status` and `body`; status 0 answers it
  // normally again.
  void answer(std::string action, int status, std::string body);

  struct Call {
    std::string action;  // "ReceiveMessage", "DeleteMessageBatch"
    std::string body;    // the request's JSON
  };
  // The signed calls received, in order.
  std::vector<Call> calls() const;
  // The ids of the messages still queued, visible or not, in order.
  std::vector<std::string> queued() const;
  // How many connections the calls came on.
  size_t connections() const;

 private:
  struct Message {
    std::string id;
    std::string body;
    std::string handle;  // the latest receipt handle; empty before a receive
    std::set<std::string> old_handles;
    base::Duration visible_at{0};
  };
  struct Refusal {
    int status;
    std::string body;
  };
  static constexpr const char* kQueueURL = "https://sqs.us-east-1.amazonaws.com/000000000000/tesk-test";

  testing::FakeResponse handle(const testing::FakeRequest& req);
  testing::FakeResponse receive(const base::json::Value& request);
  testing::FakeResponse remove(const base::json::Value& request);

  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::map<std::string, std::pair<std::string, std::string>> fail_delete_;
  std::map<std::string, Refusal> refusals_;
  std::vector<Call> calls_;
  base::Duration clock_{0};
  int64_t next_id_ = 1;
  int64_t next_handle_ = 1;
  testing::FakeServer server_;
};

// S3: path-style objects ("/<bucket>/<key>") under the endpoint, answered
// to a signed GET that carries the empty body's hash; an unknown object is
// 404 NoSuchKey.
class FakeS3 {
 public:
  FakeS3();
  // The address of the objects (TESK_S3_ENDPOINT).
  std::string endpoint() const { return server_.base_url(); }
  // Stores `data` as the object `key` (one leading "/" dropped) of `bucket`.
  void Put(const std::string& bucket, std::string_view key, std::string data);
  // Answers every later request with `status` and `body`; status 0 serves
  // the objects again.
  void answer(int status, std::string body);
  // The objects asked for by signed requests, as "<bucket>/<key>", in order.
  std::vector<std::string> gets() const;

 private:
  testing::FakeResponse handle(const testing::FakeRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;  // by "<bucket>/<key>"
  std::optional<std::pair<int, std::string>> refusal_;
  std::vector<std::string> gets_;
  testing::FakeServer server_;
};

}  // namespace tesk::notify
