// The client tool's road of mail, in-process against a fake tesk API on
// 127.0.0.1 with an agent token.
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/delivery_commands.hpp"
#include "internal/cli/testing.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// Each test runs the client tool in-process against one fake server, whose handler a test swaps
// with set_handler; the server keeps every request it got, in order, for the checks after the run.
class RemoteMailTest : public ::testing::Test {
 protected:
  testing::Ran Run(std::vector<std::string> args) {
    return testing::RunTool(Client(), testing::AgentDependencies(fake_.base_url()), args);
  }

  // Until a test sets its own handler, every request is answered 500 in plain text, so a call the
  // test did not expect makes the run fail.
  FakeServer fake_{[](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; }};
};

// Wraps `data` in the success envelope the fake API answers with, such as
// {"ok":true,"data":{"cfes":[...]}}.
std::string answer(const base::json::Value& data) { return R"({"ok":true,"data":)" + base::json::Dump(data) + "}"; }

TEST_F(RemoteMailTest, ByKeyFindsTheCFEThenAsksTheAPIToMailIt) {
  api::CFE found{.Type = cfe::ETicket, .TypeName = "e-Ticket", .Series = "A", .Number = 7, .Key = "pedido-1001"};
  api::CFE mailed = found;
  mailed.Mails = {{.To = "ana@cliente.example", .RequestedAt = "2026-12-01T10:15:00-03:00", .Status = "bounced",
                   .SentAt = "2026-12-01T10:20:00-03:00", .Failure = "Permanent/General 550 \x1b[2J"},
                  {.To = "x@example.com", .RequestedAt = "2026-12-02T09:00:00-03:00", .Status = "waiting",
                   .RequestedBy = "person"}};
  auto list = base::json::Value::Object();
  auto items = base::json::Value::Array();
  items.Push(base::record::Encode(found));
  list.Add("cfes", items);
  const std::string by_key = answer(list);
  const std::string after = answer(base::record::Encode(mailed));
  // The GET is the lookup by key and gets the list; the other request, the POST asking for the
  // mail, gets the CFE with its two mails.
  fake_.set_handler([=](const FakeRequest& req) {
    return FakeResponse{200, "application/json", req.method == "GET" ? by_key : after};
  });

  auto r = Run({"mail", "--ruc", "210000000019", "--key", "pedido-1001", "--to", "x@example.com", "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The failure reason carries an ESC byte, and the text form prints it escaped as \x1b, so no
  // control character reaches the terminal.
  EXPECT_EQ(r.out,
            "e-Ticket A-7 will be mailed on tesk-server deliver's next run\n"
            "  ana@cliente.example, asked 2026-12-01T10:15:00-03:00: bounced (Permanent/General 550 \\x1b[2J)\n"
            "  x@example.com, asked 2026-12-02T09:00:00-03:00: waiting\n");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/emisores/210000000019/cfes?key=pedido-1001");
  EXPECT_EQ(requests[1].method, "POST");
  // The mail request names the CFE by the type code, series and number of the CFE found, not by
  // its key.
  EXPECT_EQ(requests[1].target, "/v1/emisores/210000000019/cfes/101/A/7/mail");
  EXPECT_EQ(requests[1].body, R"({"to":"x@example.com"})");

  // By number, in a dry run: one call, with the dry-run query.
  auto dry = Run({"mail", "--ruc", "210000000019", "--type", "101", "--series", "a", "--number", "7", "--to",
                  "x@example.com", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // `--series a` was given in lower case and the path carries "A"; the third request is the only
  // one this run made.
  EXPECT_EQ(fake_.requests().back().target, "/v1/emisores/210000000019/cfes/101/A/7/mail?dry_run=true");
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(RemoteMailTest, TheAPIsRefusalIsTheFailure) {
  fake_.set_handler([](const FakeRequest&) {
    return FakeResponse{422, "application/json",
                        R"({"ok":false,"error":{"code":"dgi_rejected","message":"e-Factura A-1: DGI rejected this )"
                        R"(CFE","hint":"issue it again"}})"};
  });
  auto r = Run({"mail", "--ruc", "210000000019", "--type", "111", "--series", "A", "--number", "1", "--to",
                "x@example.com"});
  // The API's 422 refusal ends the run with status 4, and its error code comes through unchanged
  // in the JSON output.
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find(R"("code":"dgi_rejected")"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tesk::cli
