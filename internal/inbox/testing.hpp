// Test support for the exchange inbox and its command: an in-memory queue
// and store, the raw mails other emisores send (XML files attached in
// base64), the mail service's receipt notices of them, and a receiving
// ledger with its exchange mailbox. Used by the package's tests, the
// command's tests and the benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/inbox/queue.hpp"

namespace tesk::inbox::testing {

// An in-memory queue: every message is handed out once per run (the
// visibility time the run asks for is not kept), deleted by its handle.
class MemQueue final : public Queue {
 public:
  base::Status Delete(const base::Context& ctx, const std::vector<std::string>& handles) const override;
  base::Result<std::vector<notify::QueueMessage>> Receive(const base::Context& ctx, int max,
                                                          base::Duration visibility) const override;
  // Queues a message with `body`; its id ("m1", "m2", ...).
  std::string Put(std::string body);
  // Starts a new run: every message queued is handed out again and the
  // counts start from zero.
  void NewRun();

  mutable std::vector<notify::QueueMessage> messages;
  mutable std::set<std::string> handed;
  mutable int receives = 0, deletes = 0;
  // When not empty, the receives after the first `failAfter` of a run (and
  // every delete) fail with this text.
  std::string receiveFailure, deleteFailure;
  int failAfter = 0;

 private:
  int next_ = 0;
};

// An in-memory store of objects by "<bucket>/<key>".
class MemStore final : public Store {
 public:
  base::Result<std::string> Get(const base::Context& ctx, const std::string& bucket,
                                const std::string& key) const override;
  std::map<std::string, std::string> objects;
  mutable int gets = 0;
};

// A MIME mail from `from` to `to` with `files` (name, XML) attached in
// base64.
std::string MailWith(std::string_view from, std::string_view to,
                     const std::vector<std::pair<std::string, std::string>>& files);

// The receipt notice of the mail stored as the object `key` of bucket
// "mails", sent to `recipients`, with the virus verdict `virus`.
std::string NoticeOf(std::string_view key, const std::vector<std::string>& recipients,
                     std::string_view virus = "PASS");

// Creates a testing ledger for `ruc` in `dir` whose profile is the sample
// emisor's with that RUC, no CAE and `mailbox` as its exchange mailbox
// (none when empty).
base::Status MakeLedger(const std::string& dir, std::string_view ruc, std::string mailbox, base::Time now);

// The number `query` gives (a count, a pragma) on `ruc`'s ledger in `dir`;
// -1 when the ledger cannot be read.
int64_t LedgerNumber(const std::string& dir, std::string_view ruc, const std::string& query);

// How many rows the exchange outbox of `ruc`'s ledger in `dir` holds; -1
// when the ledger cannot be read.
int64_t OutboxRows(const std::string& dir, std::string_view ruc);

// The ACKSobre waiting in the exchange outbox of `ruc`'s ledger in `dir`
// (the answer to the sobre it took in, the `nth` from 0 when it took in
// several); an error when there is none.
base::Result<std::string> AnswerWaiting(const std::string& dir, std::string_view ruc, int64_t nth = 0);

// Records in `ruc`'s ledger in `dir` that it sent `partner` the sobre `id`
// holding one CFE, so that an answer to it can be taken in; gives the CFE's
// id.
base::Result<int64_t> SentSobre(const std::string& dir, std::string_view ruc, std::string_view partner, int64_t id);

}  // namespace tesk::inbox::testing
