/*
 * Runs Client against a FakeServer whose handler returns canned answers and records every request.
 * Each test then reads fake.requests() to check what went on the wire: the charge's JSON and
 * headers, how failures sort into APIError or ErrUnanswered, path escaping, the page limit of
 * FindOrder, the rules of CardRefusal and the URL checks of New.
 */
#include "internal/dlocal/dlocal.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::dlocal {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// A background context, never cancelled, shared by the calls that do not test cancellation.
const base::Context bg = base::Context::Background();

FakeResponse JSON(int status, std::string body) { return FakeResponse{status, "application/json", std::move(body)}; }

// `suffix` is appended to the fake's URL so a test can check that a trailing "/" is dropped.
Client clientOf(const FakeServer& fake, std::string suffix = "") {
  auto c = Client::New(fake.base_url() + suffix, "k", "s");
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// The answer carries an unknown "extra" member, which reading must ignore.
TEST(Client, ChargeSendsTheSixKeysWithABareAmount) {
  FakeServer fake([](const FakeRequest&) {
    return JSON(200, R"({"id":"D-4-1","amount":1218.78,"status":"PAID","order_id":"tesk-211111110015-20261115-1",)"
                     R"("merchant_checkout_token":"m","extra":{"ignored":true}})");
  });
  const ChargeRequest req{.CardToken = "CV-tok",
                          .Amount = base::Decimal::MustParse("1218.78"),
                          .OrderID = "tesk-211111110015-20261115-1",
                          .Description = "Facturación electrónica 211111110015, noviembre de 2026"};
  // One client built with "/" and one without must both send to /v1/payments, so two requests are
  // recorded.
  for (std::string suffix : {"", "/"}) {
    auto p = clientOf(fake, suffix).Charge(bg, req);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ID, "D-4-1");
    EXPECT_EQ(p->Amount.Literal(), "1218.78");
    EXPECT_EQ(p->Status, "PAID");
    EXPECT_EQ(p->CheckoutToken, "m");
  }
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const FakeRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/payments");
    EXPECT_EQ(r.Header("Authorization"), "Bearer k:s");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The body holds six keys in a fixed order, with the amount as a bare number and no
    // notification_url because it is empty.
    EXPECT_EQ(r.body,
              R"({"amount":1218.78,"card_token":"CV-tok","country":"UY","currency":"UYU",)"
              R"("description":"Facturación electrónica 211111110015, noviembre de 2026",)"
              R"("order_id":"tesk-211111110015-20261115-1"})");
  }
  // A notification URL is the seventh key; an amount of fewer decimals is
  // written with two.
  ChargeRequest more = req;
  // "999" must go out as 999.00, and the non-empty notification URL adds the seventh key.
  more.Amount = base::Decimal::MustParse("999");
  more.NotificationURL = "https://api.example/v1/billing/dlocal";
  ASSERT_TRUE(clientOf(fake).Charge(bg, more));
  auto sent = base::json::Parse(fake.requests().back().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->members().size(), 7u);
  EXPECT_EQ(sent->Find("amount")->text(), "999.00");
  EXPECT_EQ(sent->Find("notification_url")->text(), "https://api.example/v1/billing/dlocal");
}

// Each case gets a fresh fake that returns its answer. 4xx cases must give an APIError with that
// exact text, while 5xx and unreadable 2xx cases must give ErrUnanswered. No case's text may
// contain "Bearer".
TEST(Client, TellsTheKindsOfFailureApart) {
  struct Case {
    std::string name;
    FakeResponse answer;
    bool unanswered;
    int64_t status, code;  // of an APIError
    std::string message;   // the error's whole text, or its start when unanswered
  };
  // A body just over 1 MiB is cut at the limit, and the cut JSON no longer parses.
  const std::string big = R"({"id":")" + std::string(1 << 20, 'a') + R"("})";
  // The "odd error body" sends the code as a string. The expected text shows that neither the code
  // nor the message is then read.
  const Case cases[] = {
      {"duplicate order", JSON(422, R"({"code":5009,"message":"Duplicated order id","param":"order_id"})"), false,
       422, 5009, "dLocal Go 422: code 5009: Duplicated order id (order_id)"},
      {"html refusal", FakeResponse{401, "text/html", "<html>Unauthorized</html>"}, false, 401, 0,
       "dLocal Go 401: code 0: "},
      {"odd error body", JSON(400, R"({"code":"5000","message":"bad"})"), false, 400, 0, "dLocal Go 400: code 0: "},
      {"server error", JSON(502, "bad gateway"), true, 0, 0, "dLocal Go did not answer: status 502"},
      {"not json", JSON(200, "<html>ok</html>"), true, 0, 0, "dLocal Go did not answer: the answer is not its JSON: "},
      {"wrong types", JSON(200, R"({"id":7})"), true, 0, 0, "dLocal Go did not answer: the answer is not its JSON: "},
      {"cut at 1 MiB", JSON(200, big), true, 0, 0, "dLocal Go did not answer: the answer is not its JSON: "},
  };
  for (const Case& c : cases) {
    FakeServer fake([&](const FakeRequest&) { return c.answer; });
    auto p = clientOf(fake).Payment(bg, "D-1");
    ASSERT_FALSE(p) << c.name;
    const base::Error& err = p.error();
    EXPECT_EQ(base::Is(err, ErrUnanswered), c.unanswered) << c.name;
    const APIError* api = base::As<APIError>(err);
    if (c.unanswered) {
      EXPECT_EQ(api, nullptr) << c.name;
      // Only the start of an unanswered error is compared, because the parser's own text follows
      // it.
      EXPECT_EQ(err.message().substr(0, c.message.size()), c.message) << c.name;
    } else {
      ASSERT_NE(api, nullptr) << c.name;
      EXPECT_EQ(api->Status, c.status) << c.name;
      EXPECT_EQ(api->Code, c.code) << c.name;
      EXPECT_EQ(err.message(), c.message) << c.name;
    }
    EXPECT_EQ(err.message().find("Bearer"), std::string::npos) << c.name;
  }

  // The time limit, and a cancelled command: the outcome is unknown.
  {
    // The answer is held until the call ended: only the limit ends it.
    FakeServer slow([](const FakeRequest&) {
      FakeResponse r = JSON(200, "{}");
      r.held = true;
      return r;
    });
    auto c = Client::New(slow.base_url(), "k", "s", sys::HTTPOptions{.timeout = std::chrono::milliseconds(100)});
    ASSERT_TRUE(c);
    auto late = c->Payment(bg, "D-1");
    ASSERT_FALSE(late);
    EXPECT_TRUE(base::Is(late.error(), ErrUnanswered));
    EXPECT_NE(late.error().message().find("timed out"), std::string::npos) << late.error().message();
    // This context is cancelled before the call, so the call ends with "context canceled" even
    // though the client keeps its default 30 s limit.
    const base::Context cancelled = bg.WithCancel();
    cancelled.Cancel();
    auto stopped = clientOf(slow).Payment(cancelled, "D-1");
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(base::Is(stopped.error(), ErrUnanswered));
    EXPECT_NE(stopped.error().message().find("context canceled"), std::string::npos) << stopped.error().message();
  }

  // No answer at all.
  std::string gone;
  {
    // The server is destroyed at the end of this scope, so its URL has nothing listening, and the
    // connection failure must not show the secret key.
    FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
    gone = fake.base_url();
  }
  auto c = Client::New(gone, "key-a", "secret-b");
  ASSERT_TRUE(c);
  auto p = c->Payment(bg, "D-1");
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrUnanswered));
  EXPECT_EQ(p.error().message().find("secret-b"), std::string::npos);
}

TEST(Client, PaymentLooksUpAnEscapedIDAndReadsLeniently) {
  // The answer writes "ID", "Amount" as a quoted string and "STATUS". The expectations below
  // require them to be read into the fields all the same.
  FakeServer fake([](const FakeRequest& r) {
    if (r.path == "/v1/payments/blank") return JSON(200, " \n");
    return JSON(200, R"({"ID":"D/1","Amount":"1218.78","STATUS":"REJECTED","rejected_reason":"INSUFFICIENT_AMOUNT"})");
  });
  auto p = clientOf(fake).Payment(bg, "D/1 x?");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ID, "D/1");
  EXPECT_EQ(p->Amount.Literal(), "1218.78");
  EXPECT_EQ(p->Status, "REJECTED");
  EXPECT_EQ(p->RejectedReason, "INSUFFICIENT_AMOUNT");
  const FakeRequest sent = fake.requests().front();
  EXPECT_EQ(sent.method, "GET");
  // The fake hands the path decoded: the "?" arrived escaped, in the path.
  EXPECT_EQ(sent.path, "/v1/payments/D/1 x?");
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.Header("Content-Type"), "");

  // A body of only whitespace gives an empty payment, not an error.
  auto empty = clientOf(fake).Payment(bg, "blank");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->ID, "");
  EXPECT_TRUE(empty->Amount.IsZero());
}

TEST(Client, FindOrderReadsAtMostFiftyPagesADay) {
  int64_t total = 80;
  std::string match_on_page;
  // `total` and `match_on_page` are captured by reference so each part of the test can change
  // them. With an empty match_on_page, "page=&" never occurs, so no page matches.
  FakeServer fake([&](const FakeRequest& r) {
    const bool matching = r.query.find("page=" + match_on_page + "&") != std::string::npos;
    return JSON(200, base::Format(R"({"data":[{"id":"a","order_id":"tesk-other"}%s],"totalPages":%d})",
                                  matching ? R"(,{"id":"b","order_id":"tesk-1"})" : "", total));
  });
  Client c = clientOf(fake);
  // TotalPages 80 exceeds one day's limit, so exactly pages 0 through 49 are read: 50 requests.
  auto none = c.FindOrder(bg, "tesk-1", "2026-11-30", "2026-11-30");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 50u);
  EXPECT_EQ(reqs.front().path, "/v1/payments");
  EXPECT_EQ(reqs.front().query, "country=UY&end_date=2026-12-01&page=0&size=20&start_date=2026-11-30");
  EXPECT_EQ(reqs.back().query, "country=UY&end_date=2026-12-01&page=49&size=20&start_date=2026-11-30");

  // With TotalPages 1 only page 0 is read, and end_date crosses into 2027.
  total = 1;
  ASSERT_TRUE(c.FindOrder(bg, "tesk-1", "2026-12-31", "2026-12-31"));
  EXPECT_EQ(fake.requests().size(), 51u);
  EXPECT_EQ(fake.requests().back().query, "country=UY&end_date=2027-01-01&page=0&size=20&start_date=2026-12-31");

  // A range of days is one search, read to 50 pages for each of its days.
  total = 200;
  // Three days with TotalPages 200 read pages 0 through 149, so the count rises from 51 to 201.
  ASSERT_TRUE(c.FindOrder(bg, "tesk-1", "2026-12-30", "2027-01-01"));
  EXPECT_EQ(fake.requests().size(), 51u + 150u);
  EXPECT_EQ(fake.requests().back().query, "country=UY&end_date=2027-01-02&page=149&size=20&start_date=2026-12-30");

  total = 80;
  match_on_page = "2";
  // The order is on page 2, so the search stops after three requests (201 + 3 = 204). 2024 is a
  // leap year, so the day after 2024-02-28 is 2024-02-29.
  auto found = c.FindOrder(bg, "tesk-1", "2024-02-28", "2024-02-28");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->ID, "b");
  EXPECT_EQ(fake.requests().size(), 204u);
  EXPECT_NE(fake.requests().back().query.find("end_date=2024-02-29"), std::string::npos);

  // Each bad day is refused in either position, and the count stays 204 because nothing is sent.
  for (std::string bad : {"2026-02-30", "2026-1-01", "", "2026-11-30T00:00"}) {
    for (const auto& [from, to] : {std::pair{bad, std::string("2026-11-30")}, std::pair{std::string("2026-11-30"), bad}}) {
      auto refused = c.FindOrder(bg, "tesk-1", from, to);
      ASSERT_FALSE(refused) << bad;
      EXPECT_EQ(refused.error().message(), "dlocal: " + base::Quote(bad) + " is not a day");
    }
  }
  auto backwards = c.FindOrder(bg, "tesk-1", "2026-12-01", "2026-11-30");
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().message(), "dlocal: the search ends on 2026-11-30, before it starts on 2026-12-01");
  EXPECT_EQ(fake.requests().size(), 204u);

  // A failing page ends the search with its error.
  fake.set_handler([](const FakeRequest&) { return JSON(503, ""); });
  auto failed = c.FindOrder(bg, "tesk-1", "2026-11-30", "2026-12-02");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrUnanswered));
}

TEST(Client, CardRefusalIsTheCardsFaultOnly) {
  struct Case {
    int64_t code;
    std::string message;
    bool card;
  };
  // Codes 4001 and 4002 count whatever their message. Code 5000 counts only when "card" appears in
  // any case, and other codes never count, even when their message says "card".
  const Case cases[] = {
      {4001, "Card not found", true},   {4002, "", true},  {5000, "Invalid CARD number", true},
      {5000, "Invalid request", false}, {5009, "card", false}, {3001, "card", false},
  };
  for (const Case& c : cases) {
    auto detail = std::make_shared<APIError>();
    detail->Status = 400;
    detail->Code = c.code;
    detail->Message = c.message;
    EXPECT_EQ(CardRefusal(base::Error::WithDetail(detail, detail->Error())), c.card) << c.code << c.message;
  }
  // An error without an APIError detail is never a card refusal.
  EXPECT_FALSE(CardRefusal(base::Errorf("%w: status 502", ErrUnanswered)));
}

TEST(Client, SendsItsKeysOnlyOverTLS) {
  // Accepted: https to any host with the scheme in any case, and plain http only to loopback
  // names, with or without a port or IPv6 brackets.
  for (std::string ok : {"https://api.dlocalgo.example", "HTTPS://pay.example.com/base/", "http://127.0.0.1:8080",
                         "http://localhost:9", "http://[::1]:8080", "http://LOCALHOST"}) {
    EXPECT_TRUE(Client::New(ok, "k", "s")) << ok;
  }
  // Refused: plain http to other hosts (a private address included), other schemes, no scheme, and
  // https with an empty host. Each refusal's message says "is not https".
  for (std::string bad : {"http://pay.example.com", "http://127.0.0.1.example.com", "ftp://127.0.0.1", "",
                          "pay.example.com", "https://", "http://10.0.0.1"}) {
    auto c = Client::New(bad, "k", "s");
    ASSERT_FALSE(c) << bad;
    EXPECT_NE(c.error().message().find("is not https"), std::string::npos);
  }
}

}  // namespace
}  // namespace tesk::dlocal
