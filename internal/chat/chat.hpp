// The purge of the chat histories people deleted, and the client of the
// language model it uses. For each pending deletion of the chat database the
// purge has the model write an anonymised record of what the history was
// about (from a transcript redacted before it leaves the service, and
// redacted again when it comes back), stores it and wipes the history's
// content in one transaction; when no record can be had the deletion waits,
// and once its maximum delay has run out it is wiped without one.
//
// The model is reached through Anthropic's Messages API, streamed:
// `Model` hides the client, so the purge runs on any implementation of it.
// `Anthropic` is the real one; it sends its key only in the API's header,
// only over TLS to the API's own address, and the key appears in no error.
// One thread: nothing here starts threads, and a Stream is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/sys/http.hpp"

namespace tesk::chat {

// The model the anonymiser asks, the cheapest of the price list.
inline constexpr std::string_view AnonymizerModel = "claude-haiku-5-5";
inline constexpr int64_t anonymizerMaxTokens = 4000;
// The delay after which a deletion is wiped without a record, when the
// caller gives none.
inline constexpr base::Duration DefaultMaxDelay = std::chrono::hours(7 * 24);
// The time limit of one request, and the retries of a failed one.
inline constexpr base::Duration requestTimeout = std::chrono::seconds(300);
inline constexpr int maxRetries = 2;
// The most bytes of one streamed answer that are read.
inline constexpr size_t maxStreamBytes = size_t{8} << 20;
// The Messages API's address: the only one the real client reaches.
inline constexpr std::string_view MessagesURL = "https://api.anthropic.com/v1/messages";

// ---- the request ----

// One message of the conversation handed to the model: a role ("user" or
// "assistant") and its text blocks.
struct MessageParam {
  std::string Role;
  std::vector<std::string> Text;
};

// What a request asks; what is left empty is not sent.
struct MessageParams {
  std::string Model;
  int64_t MaxTokens = 0;
  std::vector<std::string> System;  // text blocks
  std::vector<MessageParam> Messages;
  std::string Effort;                       // output configuration: "low", ...
  std::optional<base::json::Value> Schema;  // structured output: the answer's JSON schema
};

// The JSON body of a streamed request for `params` ("stream": true).
std::string RequestBody(const MessageParams& params);

// ---- the answer ----

// One event of a streamed answer: its type ("message_start",
// "content_block_delta", ...) and its JSON data.
struct Event {
  std::string Type;
  base::json::Value Data;
};

struct ContentBlock {
  std::string Type;  // "text", "tool_use", "thinking", ...
  std::string Text;  // a text block's text (a thinking block's thinking)
  std::string ID;
  std::string Name;
  std::string Input;  // a tool use's input, as the JSON text streamed

  bool operator==(const ContentBlock&) const = default;
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheCreationInputTokens = 0;

  bool operator==(const Usage&) const = default;
};

// A message as the stream's events build it.
struct Message {
  std::string ID;
  std::string Model;
  std::string Role;
  std::vector<ContentBlock> Content;
  std::string StopReason;
  std::string StopSequence;
  chat::Usage Usage;

  // Adds one event of the stream: the start replaces the message, a block's
  // start adds a block, a delta extends the block it names, the message's
  // delta sets the stop reason and usage; other events change nothing. An
  // event that does not fit (a delta for a missing block, data of the wrong
  // shape) is an error and changes nothing.
  base::Status Accumulate(const Event& e);
  // The text of every text block, joined with nothing between them.
  std::string Text() const;
};

// Reads server-sent events as their bytes arrive and gives each complete
// event's type and data text to `on_event` (a false return stops it). Lines
// end in CR, LF or CRLF (also split across chunks); comments and fields
// other than "event" and "data" are skipped; an event without data is none.
class EventReader {
 public:
  using Handler = std::function<bool(std::string_view type, std::string_view data)>;
  explicit EventReader(Handler on_event) : on_event_(std::move(on_event)) {}

  // Reads one chunk; false once the handler stopped the reading.
  bool Feed(std::string_view chunk);
  // The end of the stream: a last line without its end is taken, an event
  // not ended by a blank line is dropped (as the standard says).
  bool Finish();

 private:
  bool line(std::string_view l);

  Handler on_event_;
  std::string partial_;
  bool after_cr_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
};

// The events of one streamed answer.
class Stream {
 public:
  virtual ~Stream() = default;
  // Advances to the next event; false at the end or on an error.
  virtual bool Next() = 0;
  // The event Next advanced to.
  virtual const Event& Current() const = 0;
  // The error that ended the stream, if any.
  virtual std::optional<base::Error> Err() const = 0;
  // Ends the stream and frees what it holds.
  virtual base::Status Close() = 0;
};

// The language model as the purge sees it.
class Model {
 public:
  virtual ~Model() = default;
  // Starts one streamed Messages request; a failure to start shows as the
  // stream's Err.
  virtual std::unique_ptr<chat::Stream> Stream(const base::Context& ctx, const MessageParams& params) const = 0;
};

// How the client reaches the API and paces its retries.
struct AnthropicOptions {
  std::string url{MessagesURL};
  // The wait before the first retry, doubled for the next; an answer's
  // Retry-After of up to a minute is waited instead.
  base::Duration retry_wait = std::chrono::milliseconds(500);
  // The trusted roots (PEM) in place of the system's.
  std::string ca_file;
};

// The Model on Anthropic's Messages API. Each Stream call sends one
// request with a 300-second limit, retried at most twice when no answer
// came or the API answered 408, 409, 429 or 5xx before any event; the
// streamed answer is read through the HTTP client's sink as it arrives, up
// to 8 MiB, and its events are then given one by one. The context ends a
// request at once, and a wait between tries too.
class Anthropic final : public Model {
 public:
  Anthropic(std::string key, AnthropicOptions options) : key_(std::move(key)), options_(std::move(options)) {}
  std::unique_ptr<chat::Stream> Stream(const base::Context& ctx, const MessageParams& params) const override;

 private:
  std::string key_;
  AnthropicOptions options_;
};

// The client of the Messages API's own address with `key`.
std::unique_ptr<Model> NewAnthropic(std::string key);

// Runs one streamed request to its end: the accumulated message, or the
// stream's error unchanged ("the model's stream: %w" when an event does not
// fit, "the model's stream ended without a message" when no event gave an
// id or a stop reason). `on_text`, when given, gets each piece of text as
// its event is read.
base::Result<Message> Collect(const base::Context& ctx, const Model& model, const MessageParams& params,
                              const std::function<void(std::string_view)>& on_text = nullptr);

// ---- the purge ----

// The anonymiser's instructions, in Spanish.
std::string_view anonymizerInstructions();

// The record to keep for one deletion: the model's answer read, redacted
// again, and stored with the history's tool tallies. Errors: "the model
// failed: %w", "the model stopped with %s", or the answer's reading error.
base::Result<chatlog::Record> anonymize(const base::Context& ctx, const Model& model, const chatlog::Deletion& d);

struct Waiting {
  int64_t Deletion = 0;
  std::string WipeBy;  // RFC 3339 in Montevideo time
  std::string Reason;

  bool operator==(const Waiting&) const = default;
};

template <class V, class R>
  requires base::record::RecordOf<R, Waiting>
void Fields(V& v, R& r) {
  using namespace base::record;
  v("deletion", r.Deletion, kAlways);
  v("wipe_by", r.WipeBy, kAlways);
  v("reason", r.Reason, kAlways);
}

// The outcome of one purge.
struct Purged {
  std::vector<int64_t> Recorded;    // recorded and wiped, in the order done
  std::vector<int64_t> Unrecorded;  // wiped without a record
  std::vector<chat::Waiting> Waiting;
};

template <class V, class R>
  requires base::record::RecordOf<R, Purged>
void Fields(V& v, R& r) {
  using namespace base::record;
  v("recorded", r.Recorded, kList);
  v("unrecorded", r.Unrecorded, kList);
  v("waiting", r.Waiting, kList);
}

// The reason of a deletion left waiting without a model.
inline constexpr std::string_view NoKeyReason = "no Anthropic API key: the record is not written";

// Purges the pending deletions of `db` in the order of their ids: each is
// recorded (with `model`, which may be null) and wiped, or wiped without a
// record once `max_delay` (DefaultMaxDelay when zero or less) since its
// request has passed at `now`, or left waiting. Reading the deletions or a
// wipe failing ends the purge with that error; `out` then holds what was
// done. Then the write-ahead log is checkpointed into the file and
// emptied, so no wiped text stays in either; when another connection keeps
// it from that, the purge fails with chatlog::ErrNotFlushed (joined after a
// wipe's error), `out` still holding what was done.
base::Status Purge(const base::Context& ctx, const chatlog::DB& db, const Model* model, base::Time now,
                   base::Duration max_delay, Purged& out);

}  // namespace tesk::chat
