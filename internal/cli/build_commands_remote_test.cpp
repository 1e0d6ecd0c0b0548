// The client tool's road of issue, in-process against a fake tesk API on
// 127.0.0.1 with an agent token.
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/build_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// The e-Ticket sale the client tool reads from a file; the first test's fake answer carries its
// own totals (net 1000, VAT 220), so what the tool prints comes from the API's record, not from
// the sale.
constexpr std::string_view kSale = testing::kTicketSale;

// Each test gets a fresh temporary folder and its own fake API; a test swaps the handler with
// set_handler before running the tool.
class RemoteIssueTest : public ::testing::Test {
 protected:
  // Runs the client tool in-process, its agent dependencies pointed at the fake's base URL; the
  // result carries the exit status and both streams.
  testing::Ran Run(std::vector<std::string> args) {
    return testing::RunTool(Client(), testing::AgentDependencies(fake_.base_url()), args);
  }

  tesk::testing::TempDir dir_{"tesk-remote-issue-"};
  // Until a test sets its own handler, every request gets a 500 with a plain-text body, so a
  // request a test did not mean to send fails rather than passes.
  FakeServer fake_{[](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; }};
};

TEST_F(RemoteIssueTest, IssuesThroughTheAPIAndFetchesTheSignedCFE) {
  cfe::Totals totals;
  totals.net_basic = base::Decimal(1000);
  totals.vat_basic = base::Decimal(220);
  totals.total = totals.payable = base::Decimal(1220);
  totals.lines = 1;
  // The record the fake API answers with; describeTotals puts the totals in the shape results
  // print, so 1000 net plus 220 VAT reads "to pay 1220.00 UYU".
  const api::CFE issued{.Type = cfe::ETicket, .TypeName = "e-Ticket", .Series = "A", .Number = 1,
                        .Key = "pedido-1001", .IssueDate = "2026-10-10", .SignedAt = "2026-10-10T12:30:00-03:00",
                        .Totals = describeTotals(totals)};
  // The API's envelope: ok, and the encoded record under data.
  const std::string answer = R"({"ok":true,"data":)" + base::json::Dump(base::record::Encode(issued)) + "}";
  // A POST gets the record and a Tesk-Environment header, which the text shows as "DGI
  // production"; any other request is the fetch of the signed XML that --out asks for.
  fake_.set_handler([answer](const FakeRequest& req) {
    if (req.method == "POST") {
      return FakeResponse{200, "application/json", answer, {{"Tesk-Environment", "production"}}};
    }
    return FakeResponse{200, "application/xml", "<CFE>signed</CFE>"};
  });
  const std::string sale = dir_.Join("venta.json");
  tesk::testing::WriteFile(sale, std::string(kSale));
  const std::string out = dir_.Join("y.xml");
  auto r = Run({"issue", sale, "--ruc", "210000000019", "--key", "pedido-1001", "--out", out, "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "issued e-Ticket A-1 (" + sale + ") in DGI production, to pay 1220.00 UYU\n");
  EXPECT_EQ(tesk::testing::ReadFile(out), "<CFE>signed</CFE>");
  const auto requests = fake_.requests();
  // Two requests exactly: the POST that issues, then the GET of the XML, whose path takes type
  // 101, series A and number 1 from the API's record.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/emisores/210000000019/cfes");
  auto body = base::json::Parse(requests[0].body);
  ASSERT_TRUE(body);
  // The --key reaches the API inside the request body.
  EXPECT_EQ(body->Find("key")->text(), "pedido-1001");
  EXPECT_EQ(requests[1].path, "/v1/emisores/210000000019/cfes/101/A/1/xml");

  // A dry run fetches nothing and writes nothing.
  auto dry = Run({"issue", sale, "--ruc", "210000000019", "--out", dir_.Join("z.xml"), "--dry-run"});
  // The count going from 2 to 3 shows the dry run still asks the API once but sends no fetch, and
  // no file appears.
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_FALSE(*sys::Exists(dir_.Join("z.xml")));
}

// A file holding null is no sale: nothing goes to the API.
TEST_F(RemoteIssueTest, ANullSaleIsRefusedBeforeTheAPIIsAsked) {
  const std::string sale = dir_.Join("null.json");
  tesk::testing::WriteFile(sale, "null\n");
  auto r = Run({"issue", sale, "--ruc", "210000000019", "-o", "text"});
  // Status 3, not a sale_invalid from the API: the sale is read and checked in the tool, and the
  // empty request list shows nothing went out.
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.starts_with("error: " + sale + " holds null, not a JSON object\n")) << r.err;
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RemoteIssueTest, ARefusedSaleCarriesTheProblemsTheAPIListed) {
  // A 422 carrying the API's sale_invalid error, with its problem list in data.
  fake_.set_handler([](const FakeRequest&) {
    return FakeResponse{422, "application/json",
                        R"({"ok":false,"data":{"problems":[{"field":"items","message":"a CFE needs at least one item"}]},)"
                        R"("error":{"code":"sale_invalid","message":"venta.json: 1 problems: items: a CFE needs at )"
                        R"(least one item","hint":"fix every problem listed"}})"};
  });
  const std::string sale = dir_.Join("venta.json");
  tesk::testing::WriteFile(sale, std::string(kSale));
  auto r = Run({"issue", sale, "--ruc", "210000000019", "-o", "text"});
  // Status 4; the text form prints the problems on standard output under "cannot use it", and the
  // API's message goes to standard error.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, sale + ": cannot use it\n  items: a CFE needs at least one item\n");
  EXPECT_TRUE(r.err.starts_with("error: venta.json: 1 problems: ")) << r.err;
}

// The API records the request, then the connection drops before its answer
// arrives: a retry without a key would record it twice, so the hint of such
// a failure sends the person to look first. The built client is run.
TEST_F(RemoteIssueTest, AnAnswerLostAfterTheAPIRecordedWarnsBeforeARetry) {
  fake_.set_handler([](const FakeRequest&) {
    // cut_after has the fake drop the connection part way into its answer, so the request reached
    // it but no whole answer comes back.
    return FakeResponse{.status = 200,
                        .content_type = "application/json",
                        .body = R"({"ok":true,"data":{"type":101,"series":"A","number":3}})",
                        .cut_after = 5};
  });
  const std::string sale = dir_.Join("venta.json");
  tesk::testing::WriteFile(sale, std::string(kSale));
  const std::string cae = dir_.Join("cae.xml");
  tesk::testing::WriteFile(cae, "<CAE/>");
  // The hint of a dropped connection where a retry records nothing twice: a keyed issue, a dry
  // run, and a command that only reads.
  const std::string usual = "check the connection and try again; TESK_SERVER or the saved login says which server";
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  };
  // Each case pairs a command with the hint it must give; unkeyed issue, cae import and apply each
  // name the command that shows whether the first attempt was recorded.
  const std::vector<Case> cases = {
      {{"issue", sale},
       "the tesk API may have recorded the CFE before the connection dropped: look with `tesk list --ruc "
       "210000000019`, which lists the CFE signed today, before running the same command again; with --key a retry "
       "is safe, since one key never issues a second CFE"},
      {{"issue", sale, "--key", "pedido-1001"}, usual},
      {{"issue", sale, "--dry-run"}, usual},
      {{"cae", "import", cae},
       "the tesk API may have recorded the CAE before the connection dropped: look with `tesk ledger show --ruc "
       "210000000019`, which lists the CAEs on record, before running the same command again"},
      {{"apply", "--collection", "111/A/7", "--invoice", "111/A/12", "--amount", "10"},
       "the tesk API may have recorded the application before the connection dropped: look with `tesk show --ruc "
       "210000000019` of the collection, which lists its applications, before running the same command again"},
      {{"ledger", "show"}, usual},
  };
  for (const Case& c : cases) {
    // The built client runs as a process with only the token and the server in its environment
    // (env -i), so no login or variable of the machine running the tests changes the server it
    // talks to.
    std::vector<std::string> argv = {"env", "-i", "TESK_TOKEN=agent-token", "TESK_SERVER=" + fake_.base_url(),
                                     std::string(TESK_BINARY_DIR) + "/cmd/tesk/tesk"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--ruc", "210000000019"});
    testing::ToolRan r{tesk::testing::RunCommand(argv)};
    // A dropped connection is exit status 6 with the code server_unavailable in every case; only
    // the hint differs.
    EXPECT_EQ(r.status, 6) << ::testing::PrintToString(c.args) << r.out << r.err;
    EXPECT_EQ(r.code(), "server_unavailable") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.errorText("hint"), c.hint) << ::testing::PrintToString(c.args);
  }
}

// Ctrl-C while the request is out: the API may have recorded it all the
// same, so a retry without a key is warned of as after a dropped connection.
TEST_F(RemoteIssueTest, AnInterruptWhileTheRequestIsOutWarnsBeforeARetry) {
  const std::string sale = dir_.Join("venta.json");
  tesk::testing::WriteFile(sale, std::string(kSale));
  const std::string recorded =
      "the tesk API may have recorded the CFE before the command was interrupted (Ctrl-C): look with `tesk list "
      "--ruc 210000000019`, which lists the CFE signed today, before running the same command again; with --key a "
      "retry is safe, since one key never issues a second CFE";
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  };
  const Case cases[] = {
      {{"issue", sale}, recorded},
      {{"issue", sale, "--key", "pedido-1001"}, std::string(kInterruptedHint)},
  };
  for (const Case& c : cases) {
    // A fresh cancellable context for each case: the handler cancels it as the request arrives and
    // holds its answer, so the tool sees the interruption while the request is still out.
    const base::Context ctx = base::Context::Background().WithCancel();
    fake_.set_handler([ctx](const FakeRequest&) {
      ctx.Cancel();
      return FakeResponse{.status = 200,
                          .content_type = "application/json",
                          .body = R"({"ok":true,"data":{"type":101,"series":"A","number":3}})",
                          .held = true};
    });
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--ruc", "210000000019", "-o", "json"});
    const testing::Ran ran = testing::RunTool(Client(), testing::AgentDependencies(fake_.base_url()), args, "", ctx);
    // The in-process result copied into a ToolRan to read its JSON error.
    testing::ToolRan r;
    r.status = ran.status;
    r.out = ran.out;
    // An interruption is status 1 with the code internal; with --key the hint is the plain
    // kInterruptedHint, since a keyed retry issues nothing twice.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.code(), "internal");
    EXPECT_EQ(r.errorText("hint"), c.hint) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tesk::cli
