#include "internal/sys/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "internal/testing/fake_server.hpp"
#include "internal/testing/tls.hpp"

namespace tesk::sys {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::TLS;
using namespace std::chrono_literals;

FakeResponse portOf(const FakeRequest& r) { return FakeResponse{200, "text/plain", std::to_string(r.remote_port)}; }

TEST(HTTP, PostsAndReadsTheAnswer) {
  FakeServer fake([](const FakeRequest& r) {
    return FakeResponse{201, "text/xml", "got " + r.body, {{"X-Answer", "yes"}}};
  });
  HTTPRequest req{"POST", fake.base_url() + "/ws?x=1", {{"SOAPAction", "\"a\""}}, "<a/>"};
  auto res = Do(base::Context::Background(), req, {.timeout = 10min});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "got <a/>");
  EXPECT_EQ(res->Header("x-answer"), "yes");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/ws");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].Header("SOAPAction"), "\"a\"");
}

TEST(HTTP, TimeLimitCancellationAndCap) {
  // The answer is held until the calls ended: only the limit or the
  // interruption ends them.
  FakeServer fake([](const FakeRequest&) { return FakeResponse{.body = std::string(1000, 'x'), .held = true}; });
  HTTPRequest req{"GET", fake.base_url() + "/slow"};

  auto timed = Do(base::Context::Background(), req, {.timeout = 200ms});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), ErrNoAnswer));
  EXPECT_TRUE(base::Is(timed.error(), ErrTimeout)) << timed.error().message();

  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&, asked = fake.requests().size()] {
    EXPECT_TRUE(fake.WaitForRequests(asked + 1));
    ctx.Cancel();
  });
  auto cancelled = Do(ctx, req, {.timeout = 10min});
  canceller.join();
  fake.Release();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().message();

  fake.set_handler([](const FakeRequest&) { return FakeResponse{200, "text/plain", std::string(1000, 'x')}; });
  auto capped = Do(base::Context::Background(), req, {.timeout = 10min, .max_body = 999});
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), ErrTooLarge));
  EXPECT_TRUE(Do(base::Context::Background(), req, {.timeout = 10min, .max_body = 1000}));

  fake.set_handler([](const FakeRequest&) { return FakeResponse{404, "text/plain", std::string(1 << 20, 'y')}; });
  auto cut = Do(base::Context::Background(), req, {.timeout = 10min, .max_body = 999, .cut_at_max_body = true});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 404);
  EXPECT_EQ(cut->body, std::string(999, 'y'));
}

// The low-speed guard ends a call that stopped bringing bytes, and only
// such a call: a time limit that runs out first is still a time-out.
TEST(HTTP, AStallEndsACallWithoutTimeLimit) {
  FakeServer fake([](const FakeRequest& r) {
    FakeResponse answer{200, "text/plain", std::string(100, 'x')};
    if (r.path == "/stopped") answer.stall_after = 2;
    return answer;
  });
  auto stalled = Do(base::Context::Background(), {"GET", fake.base_url() + "/stopped"}, {.stall_window = 1s});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(base::Is(stalled.error(), ErrStalled)) << stalled.error().message();
  EXPECT_TRUE(base::Is(stalled.error(), ErrNoAnswer));
  EXPECT_FALSE(base::Is(stalled.error(), ErrTimeout));

  auto timed = Do(base::Context::Background(), {"GET", fake.base_url() + "/stopped"},
                  {.timeout = 300ms, .stall_window = 10min});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), ErrTimeout)) << timed.error().message();
  EXPECT_FALSE(base::Is(timed.error(), ErrStalled));

  auto whole = Do(base::Context::Background(), {"GET", fake.base_url() + "/whole"}, {.stall_window = 1s});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), 100u);
}

TEST(HTTP, SinkLearnsTheHeadAndMayCapTheBody) {
  FakeServer fake([](const FakeRequest& r) {
    if (r.path == "/empty") return FakeResponse{204, "text/plain", "", {{"X-Kind", "none"}}};
    return FakeResponse{r.path == "/ok" ? 200 : 500, "text/plain", std::string(100000, 'y'), {{"X-Kind", "big"}}};
  });
  struct Case {
    std::string path;
    int status;
    size_t want;
  };
  for (const Case& c : {Case{"/ok", 200, 100000}, Case{"/bad", 500, 10}, Case{"/empty", 204, 0}}) {
    int seen_status = 0;
    std::string kind, got;
    HTTPOptions opts;
    opts.head = [&](int status, const Headers& headers) {
      EXPECT_TRUE(got.empty()) << "the head comes before the body";
      seen_status = status;
      for (const auto& [k, v] : headers) {
        if (k == "X-Kind") kind = v;
      }
      return status == 200 ? NoBodyCap : size_t{10};
    };
    opts.sink = [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    };
    auto res = Do(base::Context::Background(), {"GET", fake.base_url() + c.path}, opts);
    ASSERT_TRUE(res) << c.path << ": " << res.error().message();
    EXPECT_EQ(seen_status, c.status) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(kind, c.path == "/empty" ? "none" : "big") << c.path;
    EXPECT_EQ(got.size(), c.want) << c.path;
  }
}

TEST(HTTP, ScreensAddressesAndLimitsRedirects) {
  FakeServer fake([](const FakeRequest& r) {
    if (r.path == "/end") return FakeResponse{200, "text/plain", "end"};
    int n = std::stoi(r.path.substr(1));
    return FakeResponse{302, "text/plain", "", {{"Location", "/" + (n == 1 ? std::string("end") : std::to_string(n - 1))}}};
  });
  HTTPRequest req{"GET", fake.base_url() + "/3"};
  auto refused = Do(base::Context::Background(), req, {.timeout = 10min, .allow_address = PublicAddress});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrAddressRefused));

  EXPECT_TRUE(Do(base::Context::Background(), req, {.timeout = 10min, .max_redirects = 3}));
  auto too_many = Do(base::Context::Background(), req, {.timeout = 10min, .max_redirects = 2});
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(base::Is(too_many.error(), ErrTooManyRedirects));
  auto unfollowed = Do(base::Context::Background(), req, {.timeout = 10min});
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
}

// A run reads its trust store once, however many calls it makes, and
// keeps a connection for the next call: one the fake closed (after its
// fifth request, or when it waited a second for the next) is dialled anew.
TEST(HTTP, ReadsTheTrustStoreOnceAndKeepsConnections) {
  ForgetConnections();
  FakeServer fake(portOf, {.tls = true, .keep_alive_seconds = 600});
  testing::FileOpens reads(TLS().ca_file);
  std::vector<std::string> ports;
  auto call = [&] {
    auto res =
        Do(base::Context::Background(), {"GET", fake.base_url() + "/"}, {.timeout = 10min, .ca_file = TLS().ca_file});
    ASSERT_TRUE(res) << res.error().message();
    ports.push_back(res->body);
  };
  for (int i = 0; i < 12; ++i) call();
  EXPECT_EQ(reads.count(), 1);
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 3u);
  EXPECT_EQ(ports[0], ports[4]);
  EXPECT_NE(ports[4], ports[5]);

  fake.CloseConnections();  // as a server closes an idle connection
  call();
  call();
  EXPECT_NE(ports[12], ports[11]);
  EXPECT_EQ(ports[13], ports[12]);
  EXPECT_EQ(reads.count(), 1);
}

// A certificate no trusted authority signed is refused on every call of a
// run, also after a call that trusted it left a connection to that host.
TEST(HTTP, RefusesAnUnknownAuthorityOnEveryCall) {
  ForgetConnections();
  FakeServer fake(portOf, {.tls = true});
  struct Case {
    std::string ca_file;
    bool ok;
  };
  const Case cases[] = {{TLS().other_ca_file, false}, {TLS().other_ca_file, false}, {"", false},
                        {TLS().ca_file, true},        {TLS().other_ca_file, false}, {"", false},
                        {TLS().ca_file, true},        {TLS().other_ca_file, false}, {TLS().system_and_ca_dir, true},
                        {"", false}};
  int i = 0;
  for (const Case& c : cases) {
    auto res =
        Do(base::Context::Background(), {"GET", fake.base_url() + "/"}, {.timeout = 10min, .ca_file = c.ca_file});
    EXPECT_EQ(static_cast<bool>(res), c.ok) << "call " << i;
    if (!res) {
      // Refused, not unanswered: it names the host and why.
      EXPECT_TRUE(base::Is(res.error(), ErrCertificateRefused)) << res.error().message();
      EXPECT_FALSE(base::Is(res.error(), ErrNoAnswer));
      EXPECT_NE(res.error().message().find(": certificate refused: the TLS certificate that answered for 127.0.0.1 "
                                           "is not trusted: SSL certificate problem: "),
                std::string::npos)
          << res.error().message();
    }
    ++i;
  }
}

// A certificate of another host name, from a trusted authority, is refused
// naming the host asked for (an IPv4-mapped address, which the fakes'
// certificate for 127.0.0.1 does not name).
TEST(HTTP, RefusesACertificateOfAnotherHost) {
  FakeServer fake(portOf, {.tls = true});
  const std::string url = "https://[::ffff:127.0.0.1]:" + std::to_string(fake.port()) + "/ws";
  auto res = Do(base::Context::Background(), {"POST", url, {}, "<x/>"}, {.timeout = 10min, .ca_file = TLS().ca_file});
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrCertificateRefused)) << res.error().message();
  EXPECT_EQ(res.error().message(), "Post \"" + url + "\": certificate refused: the TLS certificate that answered "
                                   "for [::ffff:127.0.0.1] is not trusted: SSL: no alternative certificate subject "
                                   "name matches target host name '::ffff:127.0.0.1'");
  EXPECT_TRUE(fake.requests().empty());
}

// A screened call neither takes a connection another call left nor leaves
// its own, so every address it reaches went through the screen.
TEST(HTTP, ScreenedCallsDialAnew) {
  ForgetConnections();
  FakeServer fake(portOf);
  const HTTPRequest req{"GET", fake.base_url() + "/"};
  int screened = 0;
  auto screen = [&](const sockaddr*, socklen_t) { return ++screened > 0; };
  auto first = Do(base::Context::Background(), req, {.timeout = 10min});
  auto checked = Do(base::Context::Background(), req, {.timeout = 10min, .allow_address = screen});
  auto after = Do(base::Context::Background(), req, {.timeout = 10min});
  ASSERT_TRUE(first && checked && after);
  EXPECT_EQ(screened, 1);
  EXPECT_NE(checked->body, first->body);
  EXPECT_NE(after->body, checked->body);
}

// A posting goes out on a connection dialled for it. libcurl sends a
// request again when a kept connection ends before answering, so against
// a server that reads a request on a kept connection and hangs up, a
// posting on a kept connection would arrive twice; one that may be
// repeated takes the kept connection. A connection that ends after a
// posting went out ends the call without an answer.
TEST(HTTP, APostingGoesOutOnce) {
  struct Case {
    std::string method;
    bool may_repeat;
    bool hang_up_always;  // else only on a connection that carried a request before
    bool ok;
    size_t arrived;
  };
  const Case cases[] = {
      {"POST", false, false, true, 1}, {"DELETE", false, false, true, 1}, {"POST", true, false, true, 2},
      {"POST", false, true, false, 1},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = c.method + (c.may_repeat ? " may repeat" : "") + (c.hang_up_always ? " hung up" : "") +
                               (tls ? " over TLS" : "");
      ForgetConnections();
      FakeServer fake(
          [&](const FakeRequest& r) {
            FakeResponse answer = portOf(r);
            answer.hang_up = r.method != "GET" && (c.hang_up_always || r.earlier_on_connection > 0);
            return answer;
          },
          {.tls = tls});
      const HTTPOptions get_options{.timeout = 10min, .ca_file = TLS().ca_file};
      auto got = Do(base::Context::Background(), {"GET", fake.base_url() + "/"}, get_options);
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      HTTPOptions options = get_options;
      options.may_repeat = c.may_repeat;
      auto sent = Do(base::Context::Background(), {c.method, fake.base_url() + "/post", {}, "order 1"}, options);
      EXPECT_EQ(static_cast<bool>(sent), c.ok) << name;
      if (!sent) {
        EXPECT_TRUE(base::Is(sent.error(), ErrNoAnswer)) << name << ": " << sent.error().message();
      }
      size_t arrived = 0;
      for (const FakeRequest& r : fake.requests()) arrived += r.path == "/post" ? 1 : 0;
      EXPECT_EQ(arrived, c.arrived) << name;
    }
  }
}

// A failed call says when none of its request went out, so that a caller
// may send it again at once: no connection, a certificate refused, a
// context ended first. A request the server read and left unanswered, or
// one held up past the time limit, went out.
TEST(HTTP, TellsARequestThatNeverWentOut) {
  ForgetConnections();
  FakeServer tls(portOf, {.tls = true});
  FakeServer silent([](const FakeRequest&) {
    FakeResponse r;
    r.hang_up = true;
    return r;
  });
  FakeServer slow([](const FakeRequest&) { return FakeResponse{.held = true}; });
  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  struct Case {
    std::string name;
    std::string url;
    base::Context ctx;
    std::string ca_file;
    bool not_sent;
    // Only the held answer meets the time limit.
    base::Duration limit = 10min;
  };
  const Case cases[] = {
      {"no connection", "http://127.0.0.1:1/", base::Context::Background(), "", true},
      {"an unknown authority", tls.base_url() + "/", base::Context::Background(), TLS().other_ca_file, true},
      {"a context that ended", silent.base_url() + "/", ended, "", true},
      {"hung up", silent.base_url() + "/", base::Context::Background(), "", false},
      {"timed out", slow.base_url() + "/", base::Context::Background(), "", false, 1s},
  };
  for (const Case& c : cases) {
    auto res = Do(c.ctx, {"POST", c.url, {}, "order 1"}, {.timeout = c.limit, .ca_file = c.ca_file});
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(base::Is(res.error(), ErrNotSent), c.not_sent) << c.name << ": " << res.error().message();
  }
}

// A screened call dials every connection it uses, each redirect's included:
// a redirect to a host an unscreened call left a connection to is screened
// too, and refused when the screen refuses that host.
TEST(HTTP, AScreenedCallScreensEveryRedirect) {
  FakeServer inside(portOf);
  FakeServer outside([&](const FakeRequest&) {
    return FakeResponse{302, "text/plain", "", {{"Location", inside.base_url() + "/private"}}};
  });
  for (bool allow_inside : {false, true}) {
    ForgetConnections();
    ASSERT_TRUE(Do(base::Context::Background(), {"GET", inside.base_url() + "/"}, {.timeout = 10min}));
    std::vector<int> screened;
    auto screen = [&](const sockaddr* addr, socklen_t) {
      const int port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
      screened.push_back(port);
      return allow_inside || port != inside.port();
    };
    auto res = Do(base::Context::Background(), {"GET", outside.base_url() + "/"},
                  {.timeout = 10min, .max_redirects = 2, .allow_address = screen});
    EXPECT_EQ(screened, (std::vector<int>{outside.port(), inside.port()})) << allow_inside;
    if (allow_inside) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrAddressRefused)) << res.error().message();
    }
  }
  size_t reached = 0;
  for (const FakeRequest& r : inside.requests()) reached += r.path == "/private" ? 1 : 0;
  EXPECT_EQ(reached, 1u);
}

// Calls from several threads at once each have their own connection.
TEST(HTTP, CallsFromSeveralThreads) {
  FakeServer fake(portOf, {.tls = true});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        const HTTPOptions options{.timeout = 10min, .ca_file = TLS().ca_file};
        if (Do(base::Context::Background(), {"GET", fake.base_url() + "/"}, options)) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
}

TEST(HTTP, PublicAddress) {
  struct Case {
    const char* ip;
    bool public_;
  } cases[] = {
      {"127.0.0.1", false}, {"10.1.2.3", false},   {"172.16.0.1", false}, {"192.168.1.1", false},
      {"169.254.1.1", false}, {"100.64.0.1", false}, {"0.0.0.0", false},  {"224.0.0.1", false},
      {"200.40.1.1", true},  {"8.8.8.8", true},     {"::1", false},       {"fe80::1", false},
      {"fc00::1", false},    {"::ffff:10.0.0.1", false}, {"::ffff:200.40.1.1", true},
      {"2800:a0::1", true},  {"ff02::1", false},   {"::", false},
      {"172.32.0.1", true},  {"172.31.255.255", false}, {"255.255.255.255", false}, {"fd12::1", false},
      {"::ffff:8.8.8.8", true}, {"2800:a4::1", true},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    socklen_t len;
    if (std::string(c.ip).find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.ip, &in6->sin6_addr), 1) << c.ip;
      len = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.ip, &in->sin_addr), 1) << c.ip;
      len = sizeof(sockaddr_in);
    }
    EXPECT_EQ(PublicAddress(reinterpret_cast<sockaddr*>(&ss), len), c.public_) << c.ip;
  }
}

}  // namespace
}  // namespace tesk::sys
