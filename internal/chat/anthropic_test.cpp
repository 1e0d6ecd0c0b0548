#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/base/json.hpp"
#include "internal/chat/chat.hpp"
#include "internal/chat/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/process.hpp"

namespace tesk::chat {
namespace {

const base::Context kBg = base::Context::Background();
const std::string kKey = "sk-ant-secret-key-0123";

using ::tesk::testing::FakeRequest;
using ::tesk::testing::FakeResponse;
using ::tesk::testing::FakeServer;

FakeResponse events(std::string body) { return {.status = 200, .content_type = "text/event-stream", .body = body}; }

FakeResponse refusal(int status, std::string_view type, std::string_view message) {
  return {.status = status,
          .content_type = "application/json",
          .body = base::Format(R"({"type":"error","error":{"type":"%s","message":"%s"}})", type, message)};
}

Anthropic client(const FakeServer& server) {
  return Anthropic(kKey, {.url = server.base_url() + "/v1/messages", .retry_wait = std::chrono::milliseconds(1)});
}

const MessageParams kParams{.Model = "claude-haiku-5-5", .MaxTokens = 4000, .Messages = {{"user", {"hola"}}}};

TEST(AnthropicTest, StreamsOneRequestWithTheKeyInItsHeader) {
  FakeServer server([](const FakeRequest&) { return events(testing::AnswerSSE("{\"requests\":[]}")); });
  auto m = Collect(kBg, client(server), kParams);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Text(), "{\"requests\":[]}");
  EXPECT_EQ(m->StopReason, "end_turn");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("x-api-key"), kKey);
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].body, RequestBody(kParams));
}

TEST(AnthropicTest, RetriesAFailedRequestTwiceAtMost) {
  struct Case {
    std::string name;
    std::vector<FakeResponse> answers;
    size_t tries;
    std::string error;  // "" for a message
  };
  const std::vector<Case> cases = {
      {"overloaded three times", {refusal(529, "overloaded_error", "Overloaded")}, 3, "529 Overloaded"},
      {"overloaded, then answered",
       {refusal(529, "overloaded_error", "Overloaded"), events(testing::AnswerSSE("{}"))},
       2,
       ""},
      {"rate limited, then answered", {refusal(429, "rate_limit_error", "slow down"), events(testing::AnswerSSE("{}"))},
       2, ""},
      {"a bad request is not retried", {refusal(400, "invalid_request_error", "max_tokens: too big")}, 1,
       "400 max_tokens: too big"},
      {"an answer without an error object", {{.status = 503, .body = "<html>down</html>"}}, 3,
       "the Messages API answered 503"},
      {"an error event in the stream is not retried",
       {events("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
               "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
               "\"message\":\"Overloaded\"}}\n\n")},
       1, "the model's stream: Overloaded"},
      {"an event that is not JSON", {events("data: {oops\n\n")}, 1, "the model's stream: an event that is not JSON"},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    FakeServer server([&](const FakeRequest&) { return c.answers[std::min(n++, c.answers.size() - 1)]; });
    auto m = Collect(kBg, client(server), kParams);
    EXPECT_EQ(server.requests().size(), c.tries) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().message().starts_with(c.error)) << c.name << ": " << m.error().message();
    EXPECT_EQ(m.error().message().find(kKey), std::string::npos) << c.name;
  }
}

TEST(AnthropicTest, NoAnswerIsTriedAgainAndTheKeyIsNeverInTheError) {
  // A port where nothing listens.
  int port = 0;
  {
    FakeServer gone([](const FakeRequest&) { return FakeResponse{}; });
    port = gone.port();
  }
  Anthropic c(kKey, {.url = base::Format("http://127.0.0.1:%d/v1/messages", port),
                     .retry_wait = std::chrono::milliseconds(1)});
  auto m = Collect(kBg, c, kParams);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), sys::ErrNoAnswer)) << m.error().message();
  EXPECT_EQ(m.error().message().find(kKey), std::string::npos);
}

TEST(AnthropicTest, TheContextEndsARequestAndTheWaitBeforeARetry) {
  // A whole answer, held until the call ended: only the deadline ends it
  // (as the call's time limit or as the context's end, whichever is seen
  // first).
  FakeServer slow([](const FakeRequest&) {
    FakeResponse r = events(testing::AnswerSSE("{}"));
    r.held = true;
    return r;
  });
  auto m = Collect(kBg.WithTimeout(std::chrono::milliseconds(200)), client(slow), kParams);
  slow.Release();
  ASSERT_FALSE(m);

  // The longest wait an answer may ask for, interrupted once the caller
  // sleeps after its request came: in that wait (or, but for a few
  // instructions, in the call just answered, which ends the same way). A
  // wait that ignored the context would end as well, only a minute later:
  // the one bound on time here, far beyond what the run takes.
  FakeServer busy([](const FakeRequest&) {
    FakeResponse r = refusal(529, "overloaded_error", "Overloaded");
    r.headers = {{"retry-after", "60"}};
    return r;
  });
  const base::Context ctx = kBg.WithCancel();
  std::thread interrupt([&, caller = ::gettid()] {
    EXPECT_TRUE(busy.WaitForRequests(1));
    EXPECT_TRUE(tesk::testing::WaitUntilAsleep(caller));
    ctx.Cancel();
  });
  const auto again = std::chrono::steady_clock::now();
  auto w = Collect(ctx, client(busy), kParams);
  interrupt.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrCanceled)) << w.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(30));
  EXPECT_EQ(busy.requests().size(), 1u);
}

TEST(AnthropicTest, AnAnswerPastEightMebibytesIsRefused) {
  FakeServer big([](const FakeRequest&) {
    std::string body = testing::AnswerSSE("x");
    body += ": " + std::string(maxStreamBytes, 'p') + "\n";
    return events(std::move(body));
  });
  auto m = Collect(kBg, client(big), kParams);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), sys::ErrTooLarge)) << m.error().message();
}

}  // namespace
}  // namespace tesk::chat
