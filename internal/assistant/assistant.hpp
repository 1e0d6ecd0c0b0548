// The rules the service applies to its chat assistant's records before any of
// their text leaves the service, and the price list of the model API: the
// personal strings a history holds, redaction of text, the transcript of a
// history with a tally of the tools used, the text handed to the anonymising
// model and the reading of its answer, and the cost of a model answer.
//
// Everything here is a pure function over text and JSON. The patterns and
// tables are built once, on first use, and only read afterwards, so every
// function is safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"

namespace tesk::assistant {

// One message of a chat history as Transcript takes it.
struct TranscriptMessage {
  // The stored message kind: "person", "assistant", "tool_results", ...
  std::string kind;
  // The message as the model got it: a JSON object whose member "content"
  // is the list of content blocks; empty for a message that has none.
  std::string content;
};

// The tally of one tool over one history.
struct ToolUse {
  std::string name;
  int64_t calls = 0;     // tool-use blocks naming it
  int64_t failures = 0;  // failed tool results answering a use of it
  std::vector<std::string> codes;  // distinct error codes of those failures, sorted

  bool operator==(const ToolUse&) const = default;
};

template <class V, class R>
  requires base::record::RecordOf<R, ToolUse>
void Fields(V& v, R& r) {
  using namespace base::record;
  v("name", r.name, kAlways);
  v("calls", r.calls, kAlways);
  v("failures", r.failures, kAlways);
  v("codes", r.codes, kOmit);
}

// The anonymised record of one deleted history.
struct Record {
  std::vector<std::string> requests;    // what the person asked for
  std::vector<std::string> unanswered;  // what the assistant could not answer with certainty
  std::vector<std::string> problems;    // what went wrong
  std::vector<std::string> feedback;    // the thumbs-down comments, reworded

  bool operator==(const Record&) const = default;
};

// Every list is written, as [] when empty.
template <class V, class R>
  requires base::record::RecordOf<R, Record>
void Fields(V& v, R& r) {
  using namespace base::record;
  v("requests", r.requests, kList);
  v("unanswered", r.unanswered, kList);
  v("problems", r.problems, kList);
  v("feedback", r.feedback, kList);
}

// The token usage of one model answer.
struct Tokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
};

// The sorted, distinct personal strings found in the raw JSON contents of a
// history's messages: string values under the personal member names, "name"
// under the members naming a person or company, each company name also
// without its legal form; JSON objects held in strings are searched too.
// Contents that are not JSON are skipped.
std::vector<std::string> SensitiveStrings(const std::vector<std::string>& contents);

// `text` with e-mail addresses replaced by "[correo]", then each known
// string of four or more characters (longest first, any letter case) by
// "[dato]", then each run of three or more digits (with separators) by
// "[número]". `known` is not changed.
std::string Redact(std::string_view text, const std::vector<std::string>& known);

// `text` with every occurrence of `old` (compared in lower case) replaced by
// `replacement`; outside the matches the text keeps its own letters. When
// lower-casing changes the text's length in bytes, only the exact `old` and
// its lower-case form are replaced.
std::string ReplaceFold(std::string_view text, std::string_view old, std::string_view replacement);

struct TranscriptResult {
  std::string text;            // one line per text block and tool result
  std::vector<ToolUse> tools;  // sorted by name
};

// The transcript of a history's messages in their order, and the tally of
// the tools the assistant used. Messages that do not parse give nothing.
TranscriptResult Transcript(const std::vector<TranscriptMessage>& messages);

// The error code of a tool result's content (a JSON string or a list of
// objects with "text" members, holding {"error":{"code":...}}); empty when
// none can be read.
std::string ErrorCodeOf(const base::json::Value& content);

// The text the anonymising model receives: the redacted transcript, doubts
// and thumbs-down comments under Spanish Markdown headings.
std::string AnonymizerInput(std::string_view transcript, const std::vector<std::string>& doubts,
                            const std::vector<std::string>& comments,
                            const std::vector<std::string>& known);

// The JSON schema of a Record, for the model's structured output.
base::json::Value RecordSchema();

// The model's answer read into a Record, each item redacted and trimmed and
// empty items dropped. Fails with "the anonymizer's answer is not the
// record's JSON: ..." (and an empty record) when the answer is not one.
base::Result<Record> ParseRecord(std::string_view answer, const std::vector<std::string>& known);

// The cost in US dollars of one answer of `model`, and whether the model is
// in the price list (a cost of 0 when it is not).
std::pair<double, bool> CostUSD(std::string_view model, const Tokens& tokens);

// The cost in US dollars of one answer: 0 for an empty model name; a model
// not in the price list is priced as "claude-haiku-5-5".
double AnswerCostUSD(std::string_view model, const Tokens& tokens);

}  // namespace tesk::assistant
