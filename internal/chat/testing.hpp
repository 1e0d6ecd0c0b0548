// Test support for the users of the chat purge: a model that answers from a
// script, and the streamed answers of the Messages API as server-sent
// events for a fake server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/chat/chat.hpp"

namespace tesk::chat::testing {

// The events of an answer whose text is `text`, stopped for `stop`.
inline std::vector<Event> AnswerEvents(std::string_view text, std::string_view stop = "end_turn") {
  auto parse = [](const std::string& s) { return *base::json::Parse(s); };
  std::string quoted;
  base::json::AppendQuoted(quoted, text);
  return {
      {"message_start", parse(R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":)"
                              R"("assistant","model":"claude-haiku-5-5","content":[],"stop_reason":null,)"
                              R"("usage":{"input_tokens":120,"output_tokens":1}}})")},
      {"content_block_start",
       parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")},
      {"content_block_delta", parse(base::Format(
                                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":%s}})",
                                  quoted))},
      {"content_block_stop", parse(R"({"type":"content_block_stop","index":0})")},
      {"message_delta", parse(base::Format(R"({"type":"message_delta","delta":{"stop_reason":"%s"},)"
                                           R"("usage":{"output_tokens":42}})",
                                           stop))},
      {"message_stop", parse(R"({"type":"message_stop"})")},
  };
}

// The same answer as the API streams it.
inline std::string AnswerSSE(std::string_view text, std::string_view stop = "end_turn") {
  std::string out = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  for (const Event& e : AnswerEvents(text, stop)) {
    out += base::Format("event: %s\ndata: %s\n\n", e.Type, base::json::Dump(e.Data));
  }
  return out;
}

// A model that gives, for each request in turn, the next scripted answer
// (its events, then an error or none); the last answer repeats. It keeps
// the requests it was given.
class ScriptedModel final : public Model {
 public:
  struct Answer {
    std::vector<Event> events;
    std::optional<base::Error> err;
  };
  explicit ScriptedModel(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  std::unique_ptr<chat::Stream> Stream(const base::Context&, const MessageParams& params) const override {
    std::lock_guard lock(mu_);
    requests_.push_back(params);
    const Answer& a = answers_[std::min(next_, answers_.size() - 1)];
    ++next_;
    return std::make_unique<scripted>(a);
  }
  std::vector<MessageParams> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  class scripted final : public chat::Stream {
   public:
    explicit scripted(Answer a) : a_(std::move(a)) {}
    bool Next() override {
      if (pos_ >= a_.events.size()) return false;
      cur_ = pos_++;
      return true;
    }
    const Event& Current() const override { return a_.events[cur_]; }
    std::optional<base::Error> Err() const override { return pos_ >= a_.events.size() ? a_.err : std::nullopt; }
    base::Status Close() override { return base::Ok(); }

   private:
    Answer a_;
    size_t pos_ = 0, cur_ = 0;
  };

  std::vector<Answer> answers_;
  mutable std::mutex mu_;
  mutable size_t next_ = 0;
  mutable std::vector<MessageParams> requests_;
};

}  // namespace tesk::chat::testing
