/*
 * Exercises the API client against a local FakeServer whose handler returns canned answers. Each
 * test drives call, callNaming, download, fetch, fetchAll or Export, then checks the requests the
 * server recorded and the status the client returned. The tests show that an answer is judged by
 * its JSON envelope ("ok", "data", "error") and not by its HTTP status. Unusable answers, a
 * missing server, cancellation, stalls and redirects all carry ErrUnreachable, while an envelope's
 * own error comes back as an Error that AsError finds. The query and path escapers, content
 * sniffing, and CheckServer's rule for which addresses may carry the token are checked as well.
 */
#include "internal/api/client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/testing/endless_server.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::api {
namespace {

// The start of the text of an answer the client cannot use.
const std::string kUnusable = std::string(ErrUnusable.text()) + ": ";

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::SilentListener;
using namespace std::string_view_literals;

// One background context is built on first use and shared by every call in this file; a
// function-local static makes that first initialisation thread-safe.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The status is independent of the body, so a test can pair an "ok":true envelope with a 500 and
// check that the envelope decides.
FakeResponse JSONAnswer(int status, std::string body, sys::Headers headers = {}) {
  return FakeResponse{status, "application/json", std::move(body), std::move(headers)};
}

// The smallest record the client can send as a JSON payload and decode from an answer's data.
struct Thing {
  std::string name;
  int64_t count = 0;
};
// Both keys are kAlways. A later check shows Thing{"n", 2} written as {"name":"n","count":2}, with
// the keys in the order of these calls.
template <class V, class R>
  requires base::record::RecordOf<R, Thing>
void Fields(V& v, R& r) {
  v("name", r.name, base::record::kAlways);
  v("count", r.count, base::record::kAlways);
}

// Three calls show that the headers follow the client and the payload. An empty token sends no
// Authorization, a client without InEnvironment sends no Tesk-Environment, and Payload::None sends
// no Content-Type and an empty body. Accept is application/json even then.
TEST(Client, HeadersFollowTheClientAndThePayload) {
  FakeServer fake([](const FakeRequest&) { return JSONAnswer(200, R"({"ok":true})"); });
  const Client bare(fake.base_url(), "");
  const Client full = Client(fake.base_url(), "tok").InEnvironment("testing");

  ASSERT_TRUE(bare.call(Bg(), "POST", "/v1/logout", {}, Payload::None(), nullptr));
  // The query is given out of order, as b then a, and comes out sorted as a=1&b=x+y, with the
  // space in "x y" written as +.
  ASSERT_TRUE(full.call(Bg(), "PUT", "/v1/x", {{"b", {"x y"}}, {"a", {"1"}}}, Payload::Of(Thing{"n", 2}), nullptr));
  ASSERT_TRUE(full.call(Bg(), "POST", "/v1/caes", {}, Payload::XML("<CAE/>"), nullptr));

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].query, "");
  // The first call went through a client with an empty token and no environment, and carried no
  // payload.
  for (const char* absent : {"Content-Type", "Authorization", "Tesk-Environment"}) {
    EXPECT_EQ(seen[0].Header(absent), "") << absent;
  }
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");

  EXPECT_EQ(seen[1].path, "/v1/x");
  EXPECT_EQ(seen[1].query, "a=1&b=x+y");
  EXPECT_EQ(seen[1].body, R"({"name":"n","count":2})");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].Header("Tesk-Environment"), "testing");

  EXPECT_EQ(seen[2].body, "<CAE/>");
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/xml");
}

// EncodeQuery sorts the keys, writes a key once for each of its values, and keeps an empty value
// as "d=". It percent-encodes & = / and each UTF-8 byte of ñ, but keeps ~. EscapeSegment escapes /
// space ? # %, but leaves $&+:=@ and -_.~ as they are, so an address in a path stays one segment.
TEST(Client, QueryAndPathEscapes) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"q", {"a&b=c", "ñ/~"}}, {"d", {""}}}), "d=&q=a%26b%3Dc&q=%C3%B1%2F~");
  EXPECT_EQ(EscapeSegment("a/b@c.uy"), "a%2Fb@c.uy");
  EXPECT_EQ(EscapeSegment("x y?#%$&+:=@-_.~"), "x%20y%3F%23%25$&+:=@-_.~");
}

// Each case pairs some leading bytes with the type that SniffContentType must give them. Text
// falls back to text/plain with utf-8, and other bytes fall back to application/octet-stream.
TEST(Client, ImagesGoWithTheirSniffedType) {
  struct Case {
    std::string bytes;
    std::string type;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv), "image/png"},
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF"sv), "image/jpeg"},
      {"GIF89a\x01\x00", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 "sv), "image/webp"},
      {std::string("BM\x36\x00\x00\x00"sv), "image/bmp"},
      {"just some text", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02\x03"sv), "application/octet-stream"},
  };
  FakeServer fake([](const FakeRequest&) { return JSONAnswer(200, R"({"ok":true})"); });
  const Client c(fake.base_url(), "t");
  for (const auto& tc : cases) {
    EXPECT_EQ(SniffContentType(tc.bytes), tc.type);
    ASSERT_TRUE(c.call(Bg(), "PUT", "/logo", {}, Payload::Image(tc.bytes), nullptr));
    // The server keeps every request, so back() is the request this case just made.
    auto seen = fake.requests();
    EXPECT_EQ(seen.back().Header("Content-Type"), tc.type);
    EXPECT_EQ(seen.back().body, tc.bytes);
  }
}

// Each case states the message expected, or "" for success, and whether the error must be
// ErrUnreachable or an API Error. A 500 with "ok":true still succeeds, even with an unknown key
// and trailing text. A non-JSON body, or an "ok" that is not a boolean, is unusable and names the
// server and its status. A refusal gives the envelope's message. Data of the wrong shape names the
// method, the path and the offending key.
TEST(Client, AnswersAreReadByTheirEnvelopeNotTheirStatus) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string error;  // "" for success
    bool unreachable = false;
    bool api_error = false;
  };
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  const std::string base = fake.base_url();
  const Case cases[] = {
      {"ok in a 500", JSONAnswer(500, R"({"ok":true,"data":{"name":"a","count":3,"extra":1}} trailing junk)"), ""},
      {"ok without data", JSONAnswer(200, R"({"ok":true})"), ""},
      {"no error", JSONAnswer(500, R"({"ok":false})"), kUnusable + "answer 500 without an error", true},
      {"html", FakeResponse{502, "text/html", "<html><body>Bad gateway</body></html>"},
       kUnusable + base + " answered 502 with something that is not the API's JSON", true},
      {"empty body", FakeResponse{200, "application/json", ""},
       kUnusable + base + " answered 200 with something that is not the API's JSON", true},
      {"ok of another type", JSONAnswer(200, R"({"ok":"yes"})"),
       kUnusable + base + " answered 200 with something that is not the API's JSON", true},
      {"refused", JSONAnswer(404, R"({"ok":false,"error":{"code":"not_on_record","message":"no such CFE"}})"),
       "no such CFE", false, true},
      {"data of the wrong shape", JSONAnswer(200, R"({"ok":true,"data":{"count":"three"}})"),
       kUnusable + "the tesk API's answer to GET /v1/thing: json: count: want an integer, got string", true},
  };
  for (const auto& tc : cases) {
    // The handler captures tc by reference, which is sound because the call that uses it ends
    // before the loop moves on.
    fake.set_handler([&](const FakeRequest&) { return tc.answer; });
    Thing out;
    auto st = Client(base, "t").call(Bg(), "GET", "/v1/thing", {}, Payload::None(), Into(&out));
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
      continue;
    }
    // A failure must be exactly one kind, either unreachable or an API Error, as each case's two
    // flags say.
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message(), tc.error) << tc.name;
    EXPECT_EQ(base::Is(st.error(), ErrUnreachable), tc.unreachable) << tc.name;
    EXPECT_EQ(AsError(st.error()) != nullptr, tc.api_error) << tc.name;
  }

  // A 500 whose envelope says ok still fills the output record from data, so the status code plays
  // no part in decoding.
  fake.set_handler([](const FakeRequest&) { return JSONAnswer(500, R"({"ok":true,"data":{"name":"a","count":3}})"); });
  Thing out;
  ASSERT_TRUE(Client(base, "t").call(Bg(), "GET", "/v1/thing", {}, Payload::None(), Into(&out)));
  EXPECT_EQ(out.name, "a");
  EXPECT_EQ(out.count, 3);
}

// An error envelope keeps its HTTP status, code, message and hint. Its data is kept as raw JSON
// text. The status's message is the envelope's message alone.
TEST(Client, AnErrorKeepsStatusHintAndData) {
  FakeServer fake([](const FakeRequest&) {
    return JSONAnswer(
        422,
        R"({"ok":false,"data":{"problems":[{"field":"items","message":"empty"}]},"error":{"code":"sale_invalid","message":"the sale is not valid","hint":"fix it"}})",
        {{"Tesk-Environment", "production"}});
  });
  // callNaming also reports the environment the answer's Tesk-Environment header named, even when
  // the call failed.
  auto named = Client(fake.base_url(), "t").callNaming(Bg(), "POST", "/v1/emisores/1/cfes", {}, Payload::None(), nullptr);
  EXPECT_EQ(named.environment, "production");
  ASSERT_FALSE(named.status);
  const Error* e = AsError(named.status.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 422);
  EXPECT_EQ(e->Code, "sale_invalid");
  EXPECT_EQ(e->Message, "the sale is not valid");
  EXPECT_EQ(e->Hint, "fix it");
  ASSERT_TRUE(e->Data);
  EXPECT_EQ(*e->Data, R"({"problems":[{"field":"items","message":"empty"}]})");
  EXPECT_EQ(named.status.error().message(), "the sale is not valid");
}

// download returns a 200's body as it stands, even an envelope that says ok:false, and sends no
// Accept header. A non-200 with an envelope becomes an Error whose Data stays empty. Any other
// non-200 is unusable.
TEST(Client, RawDownloads) {
  const std::string envelope = R"({"ok":false,"data":{"x":1},"error":{"code":"not_on_record","message":"no logo"}})";
  FakeServer fake([&](const FakeRequest& r) {
    if (r.path == "/ok") return FakeResponse{200, "application/json", envelope};
    if (r.path == "/missing") return FakeResponse{404, "application/json", envelope};
    if (r.path == "/big") return FakeResponse{200, "application/octet-stream", std::string(3000, 'z')};
    return FakeResponse{503, "text/html", "<html>down</html>"};
  });
  const Client c(fake.base_url(), "t");

  auto body = c.download(Bg(), "/ok");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, envelope);
  EXPECT_EQ(fake.requests().back().Header("Accept"), "");

  auto missing = c.download(Bg(), "/missing");
  ASSERT_FALSE(missing);
  const Error* e = AsError(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Code, "not_on_record");
  EXPECT_FALSE(e->Data);

  auto down = c.download(Bg(), "/down");
  ASSERT_FALSE(down);
  // The unusable message for a non-JSON failure names only the server and the status, "answered
  // 503", with no mention of JSON.
  EXPECT_EQ(down.error().message(), kUnusable + fake.base_url() + " answered 503");
  EXPECT_TRUE(base::Is(down.error(), ErrUnreachable));

  // An answer over the cap is no usable answer.
  auto big = c.fetchAll(Bg(), "GET", "/big", Payload::None(), 1000);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), sys::ErrTooLarge));
  EXPECT_TRUE(base::Is(big.error(), ErrUnreachable));
  // The 3000-byte body exceeds the 1000-byte cap given to fetchAll. The error is both
  // sys::ErrTooLarge and ErrUnreachable, and it names the method and the path.
  EXPECT_EQ(big.error().message(),
            kUnusable + "the tesk API's answer to GET /big: answer too large: more than 1000 bytes");

  // A failure of the caller's own stream comes back as it stands.
  Stream refuse;
  // Counting the opens proves that fetch opened the caller's stream once and then returned its
  // error message exactly, with no unusable or unreachable prefix.
  int opened = 0;
  refuse.open = [&]() -> base::Status {
    ++opened;
    return base::Fail(base::Error("output exists"));
  };
  refuse.write = [](std::string_view) { return base::Ok(); };
  auto st = c.fetch(Bg(), "GET", "/big", {}, Payload::None(), refuse);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "output exists");
  EXPECT_EQ(opened, 1);
}

TEST(Client, NoAnswerAndCancellationWrapUnreachable) {
  // Once the server's scope ends, nothing listens on its port, so the call cannot connect.
  int port = 0;
  {
    FakeServer gone([](const FakeRequest&) { return FakeResponse{}; });
    port = gone.port();
  }
  auto st = Client(base::Format("http://127.0.0.1:%d", port), "t").call(Bg(), "GET", "/v1/me", {}, Payload::None(),
                                                                        nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnreachable));
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "the tesk API could not be reached: ")) << st.error().message();

  // The answer is held until the call ended: only the interruption ends it.
  FakeServer slow([](const FakeRequest&) {
    FakeResponse r = JSONAnswer(200, R"({"ok":true})");
    r.held = true;
    return r;
  });
  // The helper thread cancels only after the server has seen the request, so the cancel lands
  // while the call is waiting on a held answer.
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread stop([&] {
    EXPECT_TRUE(slow.WaitForRequests(1));
    ctx.Cancel();
  });
  auto cancelled = Client(slow.base_url(), "t").call(ctx, "GET", "/v1/me", {}, Payload::None(), nullptr);
  // The thread is joined before Release. Release then lets the held answer go, so the server can
  // shut down.
  stop.join();
  slow.Release();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), ErrUnreachable));
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

// A server that stalls holds no call for ever: less than a byte a second
// over the window ends it as unreachable, whether nothing came, the answer
// stopped half-way or it trickles.
TEST(Client, AStalledAnswerEndsTheCall) {
  // The same record is stalled in three ways. /stopped halts after 2 bytes, /trickle uses a
  // trickle_ms of 3000, and the SilentListener is tried as a third server.
  FakeServer fake([](const FakeRequest& r) {
    FakeResponse answer = JSONAnswer(200, R"({"ok":true,"data":{"name":"a","count":3}})");
    if (r.path == "/stopped") answer.stall_after = 2;
    if (r.path == "/trickle") answer.trickle_ms = 3000;
    return answer;
  });
  SilentListener silent;
  // The call's path is empty, so each base URL is itself the URL requested, and the message quotes
  // it after Get.
  for (const std::string& server : {fake.base_url() + "/stopped", fake.base_url() + "/trickle", silent.base_url()}) {
    // The window is one second, well inside the 3000 ms trickle.
    const Client c = Client(server, "t").StallingAfter(std::chrono::seconds(1));
    Thing out;
    auto st = c.call(Bg(), "GET", "", {}, Payload::None(), Into(&out));
    ASSERT_FALSE(st) << server;
    EXPECT_TRUE(base::Is(st.error(), ErrUnreachable)) << server;
    EXPECT_TRUE(base::Is(st.error(), sys::ErrStalled)) << server;
    EXPECT_TRUE(st.error().message().starts_with(
        "the tesk API could not be reached: the tesk API stopped answering: Get \"" + server + "\""))
        << st.error().message();
  }
  // A ledger's export that keeps coming is no stall, however long it takes:
  // longer than the window here, at a hundred times the least speed.
  FakeResponse export_answer{200, "application/octet-stream",
                             std::string("SQLite format 3\0", 16) + std::string(150, 'p')};
  // The body is 16 + 150 = 166 bytes sent with a trickle_ms of 10, which is the case the comment
  // above describes as longer than the one-second window.
  export_answer.trickle_ms = 10;
  fake.set_handler([&](const FakeRequest&) { return export_answer; });
  std::string got;
  Stream into;
  into.write = [&](std::string_view chunk) {
    got.append(chunk);
    return base::Ok();
  };
  // Export for emisor "1" writes the chunks into the stream, and the pieces must join back into
  // the exact body.
  auto exported = Client(fake.base_url(), "t").StallingAfter(std::chrono::seconds(1)).Export(Bg(), "1", into);
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(got, export_answer.body);
}

// The token to a server on this machine never goes through a proxy that
// the environment names.
TEST(Client, ALoopbackServerIsReachedWithoutAProxy) {
  FakeServer api([](const FakeRequest&) { return JSONAnswer(200, R"({"ok":true})"); });
  // The proxy is a FakeServer too, so any request routed through it would show up in
  // proxy.requests().
  FakeServer proxy([](const FakeRequest&) { return JSONAnswer(200, R"({"ok":true})"); });
  const std::string proxy_url = proxy.base_url();
  // Clearing both spellings of no_proxy means the loopback exemption cannot come from the
  // environment.
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  // http_proxy is unset again before any ASSERT can return early, so the variable cannot leak into
  // later tests.
  auto st = Client(api.base_url(), "secret").call(Bg(), "GET", "/v1/me", {}, Payload::None(), nullptr);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].Header("Authorization"), "Bearer secret");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(Client, OnlyHTTPSOrLoopbackCarriesTheToken) {
  struct Case {
    std::string server;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.orvalia.example", true},  {"HTTPS://api.orvalia.example:8443/base", true},
      {"http://127.0.0.1:8080", true},        {"http://127.3.2.1", true},
      {"http://[::1]:9000", true},            {"http://localhost:9000", true},
      {"http://LocalHost", true},             {"http://10.0.0.1", false},
      {"http://api.orvalia.example", false},  {"ftp://127.0.0.1", false},
      {"not a url", false},                   {"", false},
      {"http://127.0.0.1.evil.example", false}, {"https://", false},
  };
  for (const auto& tc : cases) {
    auto st = CheckServer(tc.server);
    EXPECT_EQ(bool(st), tc.ok) << tc.server;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrInsecureServer)) << tc.server;
      EXPECT_EQ(st.error().message(), base::Format("%q is not an https:// address of the tesk API", tc.server));
    }
  }
  // An address that fails the check is refused before any connection, so the error is
  // ErrInsecureServer and not ErrUnreachable.
  auto st = Client("http://10.0.0.1", "secret").call(Bg(), "GET", "/v1/me", {}, Payload::None(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInsecureServer));
  EXPECT_FALSE(base::Is(st.error(), ErrUnreachable));
}

// On a host without libcurl, a right address is not refused: the client
// says that it cannot start.
TEST(ClientDeathTest, WithoutLibcurlTheClientCannotStart) {
  // The threadsafe style re-executes the test binary for the child, so UseCurlLibraryFile changes
  // only the child. The child exits 1 if either the check or the call succeeded, 2 if an error is
  // not ErrNoHTTPClient or is ErrInsecureServer, and 0 after printing the message that the regex
  // matches.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sys::UseCurlLibraryFile("libtesk-absent.so.4");
        auto checked = CheckServer("https://api.orvalia.example");
        auto called = Client("https://api.orvalia.example", "t").call(Bg(), "GET", "/v1/me", {}, Payload::None(),
                                                                     nullptr);
        if (checked || called) std::_Exit(1);
        for (const base::Error& e : {checked.error(), called.error()}) {
          if (!base::Is(e, sys::ErrNoHTTPClient) || base::Is(e, ErrInsecureServer)) std::_Exit(2);
        }
        std::fprintf(stderr, "%s\n", checked.error().message().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^cannot start the HTTP client: cannot load libtesk-absent.so.4: ");
}

// A 302 whose Location points at another server is not followed: that server sees no request, so
// the token never reaches it, and the answer counts as unreachable.
TEST(Client, ARedirectIsAnAnswerNotFollowed) {
  FakeServer other([](const FakeRequest&) { return JSONAnswer(200, R"({"ok":true})"); });
  FakeServer first([&](const FakeRequest&) {
    return FakeResponse{302, "text/html", "<a>moved</a>", {{"Location", other.base_url() + "/v1/me"}}};
  });
  auto st = Client(first.base_url(), "secret").call(Bg(), "GET", "/v1/me", {}, Payload::None(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnreachable));
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace tesk::api
