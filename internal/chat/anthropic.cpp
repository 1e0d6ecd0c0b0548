// The Model on Anthropic's Messages API, streamed over sys::Do.
#include <algorithm>
#include <charconv>

#include "internal/base/format.hpp"
#include "internal/base/sleep.hpp"
#include "internal/base/text.hpp"
#include "internal/chat/chat.hpp"

namespace tesk::chat {

namespace {

using base::json::Value;

// The events of an answer read whole, given one by one.
class bufferedStream final : public chat::Stream {
 public:
  bool Next() override {
    if (pos_ >= events.size()) return false;
    current_ = pos_++;
    return true;
  }
  const Event& Current() const override {
    static const Event kNone;
    return current_ < events.size() ? events[current_] : kNone;
  }
  std::optional<base::Error> Err() const override { return pos_ >= events.size() ? err : std::nullopt; }
  base::Status Close() override {
    events.clear();
    pos_ = 0;
    current_ = static_cast<size_t>(-1);
    return base::Ok();
  }

  std::vector<Event> events;
  std::optional<base::Error> err;

 private:
  size_t pos_ = 0;
  size_t current_ = static_cast<size_t>(-1);
};

constexpr size_t kMaxErrorAnswer = 64 << 10;
constexpr size_t kMaxErrorText = 300;
constexpr auto kMaxRetryAfter = std::chrono::seconds(60);

std::string memberText(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m && m->is_string() ? m->text() : std::string();
}

// The API's error object {"type":"error","error":{"type":…,"message":…}} as
// "<type>: <message>"-like text; "" when the body holds none.
std::string errorMessage(const Value& body) {
  const Value* e = body.is_object() ? body.Find("error") : nullptr;
  if (!e) return "";
  std::string message(base::TruncateRunes(base::TrimSpace(memberText(*e, "message")), kMaxErrorText));
  return message;
}

// A refusal of the API: "529 Overloaded", or the status alone.
base::Error statusError(int status, std::string_view body) {
  auto v = base::json::ParseFirst(body);
  std::string message = v ? errorMessage(*v) : "";
  if (message.empty()) return base::Errorf("the Messages API answered %d", status);
  return base::Errorf("%d %s", status, message);
}

bool retryable(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// The wait an answer asks for in Retry-After (whole seconds), when it is
// one minute or less.
std::optional<base::Duration> retryAfter(const sys::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::EqualFold(name, "retry-after")) continue;
    std::string_view v = base::TrimSpace(value);
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (ec != std::errc() || end != v.data() + v.size() || seconds < 0 ||
        seconds > std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count()) {
      return std::nullopt;
    }
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

// What one try came to.
struct Try {
  bool again = false;                 // a failure worth another try
  std::optional<base::Duration> wait;  // asked for by the answer
};

}  // namespace

std::unique_ptr<chat::Stream> Anthropic::Stream(const base::Context& ctx, const MessageParams& params) const {
  auto out = std::make_unique<bufferedStream>();
  const sys::HTTPRequest req{
      .method = "POST",
      .url = options_.url,
      .headers = {{"x-api-key", key_},
                  {"anthropic-version", "2023-06-01"},
                  {"content-type", "application/json"},
                  {"accept", "text/event-stream"}},
      .body = RequestBody(params),
  };
  // One try: the answer's events into `out`, or its failure.
  auto attempt = [&]() -> Try {
    out->events.clear();
    out->err.reset();
    int status = 0;
    sys::Headers headers;
    std::string error_body;
    size_t read = 0;
    std::optional<base::Error> stopped;
    EventReader reader([&](std::string_view type, std::string_view data) {
      auto v = base::json::Parse(data);
      if (!v) {
        stopped = base::Errorf("the model's stream: an event that is not JSON: %w", v.error());
        return false;
      }
      std::string name = memberText(*v, "type");
      if (name.empty()) name = std::string(type);
      if (name == "error") {
        std::string message = errorMessage(*v);
        stopped = base::Errorf("the model's stream: %s", message.empty() ? "an error without a message" : message);
        return false;
      }
      if (name == "ping") return true;
      out->events.push_back({std::move(name), std::move(*v)});
      return true;
    });
    sys::HTTPOptions options;
    options.timeout = requestTimeout;
    options.ca_file = options_.ca_file;
    options.head = [&](int s, const sys::Headers& h) -> size_t {
      status = s;
      headers = h;
      return s == 200 ? sys::NoBodyCap : kMaxErrorAnswer;
    };
    options.sink = [&](std::string_view chunk) {
      if (status != 200) {
        error_body.append(chunk);
        return true;
      }
      read += chunk.size();
      if (read > maxStreamBytes) {
        stopped = base::Errorf("the model's stream: %w: more than %d bytes", sys::ErrTooLarge, maxStreamBytes);
        return false;
      }
      return reader.Feed(chunk);
    };
    auto answer = sys::Do(ctx, req, options);
    if (stopped) {
      out->err = *stopped;
      return {};
    }
    if (!answer) {
      out->err = answer.error();
      // A connection that failed before any answer is tried again; one that
      // broke while the answer streamed is not.
      return {.again = status == 0 && !ctx.Done() && base::Is(answer.error(), sys::ErrNoAnswer)};
    }
    if (status == 200) {
      if (!reader.Finish() && stopped) out->err = *stopped;
      return {};
    }
    out->events.clear();
    out->err = statusError(status, error_body);
    return {.again = retryable(status), .wait = retryAfter(headers)};
  };
  base::Duration wait = options_.retry_wait;
  for (int tries = 0;; ++tries) {
    Try t = attempt();
    if (!t.again || tries >= maxRetries) break;
    if (auto st = base::Sleep(ctx, t.wait.value_or(wait)); !st) {
      out->err = st.error();
      break;
    }
    wait *= 2;
  }
  return out;
}

std::unique_ptr<Model> NewAnthropic(std::string key) {
  return std::make_unique<Anthropic>(std::move(key), AnthropicOptions{});
}

}  // namespace tesk::chat
