// The client tool's roads of list, show, export, apply, unapply and items,
// in-process against a fake tesk API on 127.0.0.1 with an agent token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/list_commands.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// The path every answer key and checked request starts with; Run always passes --ruc 210000000019,
// which the client puts into it.
const std::string kEmisor = "/v1/emisores/210000000019";

// Each test then gives only a status and an envelope text; the content type is always JSON here.
FakeResponse JSONAnswer(int status, std::string body) { return FakeResponse{status, "application/json", std::move(body)}; }

// The success envelope around `data`, the shape the fake gives for show, apply, unapply and items.
std::string OK(const base::json::Value& data) { return R"({"ok":true,"data":)" + base::json::Dump(data) + "}"; }

// A list answer holding `c` alone.
std::string OneCFE(const api::CFE& c) {
  // Built by hand rather than through OK because the list answer's data is an object whose `cfes`
  // array holds the one encoded record.
  return R"({"ok":true,"data":{"cfes":[)" + base::json::Dump(base::record::Encode(c)) + "]}}";
}

// e-Factura A-12, sent to its receptor and acknowledged.
api::CFE Factura() {
  // Net 1000 plus basic VAT 220 makes 1220 total and payable, the 1220.00 the list row and the
  // show text print.
  cfe::Totals totals;
  totals.net_basic = base::Decimal(1000);
  totals.vat_basic = base::Decimal(220);
  totals.total = totals.payable = base::Decimal(1220);
  totals.lines = 1;
  // The receptor exchange is what ends the list row with "to RUC 219999990016: sent, receipt
  // accepted".
  return api::CFE{.Type = cfe::EFactura,
                  .TypeName = "e-Factura",
                  .Series = "A",
                  .Number = 12,
                  .Key = "pedido-1001",
                  .IssueDate = "2026-10-10",
                  .SignedAt = "2026-10-10T12:30:00-03:00",
                  .Totals = describeTotals(totals),
                  .Verdict = "AE",
                  .ReceptorExchange = api::ReceptorExchange{.RUC = "219999990016", .Status = "sent", .Receipt = "accepted"}};
}

class RemoteListCommandsTest : public ::testing::Test {
 protected:
  RemoteListCommandsTest() {
    // Answers are chosen by "METHOD path" alone, so the query plays no part in which one comes
    // back; the tests check it afterward through fake_.requests().
    fake_.set_handler([this](const FakeRequest& r) {
      auto it = answers_.find(r.method + " " + r.path);
      if (it == answers_.end()) {
        // Any request with no answer set gets this 404 with code not_on_record, which the show and
        // export tests rely on for status 3 and the message and hint printed back.
        return JSONAnswer(404, R"({"ok":false,"error":{"code":"not_on_record","message":"no such thing","hint":"look"}})");
      }
      return it->second;
    });
  }
  testing::Ran Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--ruc", "210000000019"});
    return testing::RunTool(Client(), deps_, args);
  }

  // Built with an empty base URL because the fake server's URL is read only in SetUp, which
  // replaces these dependencies.
  Dependencies deps_ = testing::AgentDependencies("");
  tesk::testing::TempDir dir_{"tesk-remote-list-"};
  std::map<std::string, FakeResponse> answers_;
  // Replaced by the constructor's handler at once; it only lets the FakeServer be built before the
  // fixture's map is in use.
  FakeServer fake_{[](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; }};

  void SetUp() override { deps_ = testing::AgentDependencies(fake_.base_url()); }
};

TEST_F(RemoteListCommandsTest, ListAsksForWhatItsFlagsName) {
  answers_["GET " + kEmisor + "/cfes"] = JSONAnswer(200, OneCFE(Factura()));
  // One expected row for every case: each asks the same path, and the answer is chosen without its
  // query.
  const std::string row =
      "e-Factura                    A-12           1220.00  2026-10-10T12:30:00-03:00  AE  key pedido-1001  to RUC "
      "219999990016: sent, receipt accepted\n";
  struct Case {
    std::vector<std::string> args;
    // What the client sends: keys in sorted order, a space as '+', blanks trimmed off the
    // receptor, and with no flags the tool's own today as the date.
    std::string query;
  } cases[] = {
      {{"--date", "2026-10-10"}, "date=2026-10-10"},
      {{}, "date=" + today(deps_)},
      {{"--key", "pedido 1001"}, "key=pedido+1001"},
      {{"--receptor", " 219999990016 ", "--from", "2026-10-01"}, "from=2026-10-01&receptor=219999990016"},
      {{"--receptor-name", "cliente", "--to", "2026-10-31"}, "receptor_name=cliente&to=2026-10-31"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list", "-o", "text"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << c.query << r.err;
    EXPECT_EQ(r.out, row) << c.query;
    // Only the last request is checked, since each case makes exactly one call.
    EXPECT_EQ(fake_.requests().back().query, c.query);
  }
  // Flags refused here never reach the API.
  EXPECT_EQ(Run({"list", "--key", "k", "--from", "2026-10-01"}).status, 2);
  // Five cases made five calls; the refused run above added none.
  EXPECT_EQ(fake_.requests().size(), std::size(cases));

  // The JSON row is the local road's.
  auto json = Run({"list", "--date", "2026-10-10"});
  // Checks the start of the JSON row in its field order, the order the local list writes.
  EXPECT_NE(json.out.find(R"("data":{"date":"2026-10-10","cfes":[{"type":111,"type_name":"e-Factura","series":"A",)"
                          R"("number":12,"key":"pedido-1001","issue_date":"2026-10-10",)"),
            std::string::npos)
      << json.out;
}

TEST_F(RemoteListCommandsTest, ListByNameShowsTheBuyersAndAnEmptyAnswerPrintsAnEmptyList) {
  answers_["GET " + kEmisor + "/cfes"] =
      JSONAnswer(200, R"({"ok":true,"data":{"receptor_name":"cliente","receptors":[{"document":"219999990016",)"
                      R"("name":"Cliente S.A."},{"name":"Cliente de mostrador"}],"cfes":[]}})");
  auto r = Run({"list", "--receptor-name", "cliente", "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no CFE the text still names each buyer matched; a buyer with no document prints as "no
  // document".
  EXPECT_EQ(r.out, "no CFE made out to a buyer named \"cliente\"\n2 buyers match \"cliente\":\nbuyer 219999990016: "
                   "Cliente S.A.\nbuyer no document: Cliente de mostrador\n");

  // A null `cfes` is read as an empty list, so the JSON still shows "cfes":[].
  answers_["GET " + kEmisor + "/cfes"] = JSONAnswer(200, R"({"ok":true,"data":{"cfes":null}})");
  auto none = Run({"list", "--date", "2026-10-11"});
  EXPECT_EQ(none.out, R"({"ok":true,"command":"list","data":{"date":"2026-10-11","cfes":[]}})"
                      "\n");

  // A key that names no CFE, or more than one, is no usable answer.
  auto unknown = Run({"list", "--key", "nada", "-o", "text"});
  EXPECT_EQ(unknown.status, 6);
  EXPECT_EQ(unknown.err.substr(0, unknown.err.find('\n')),
            "error: the tesk API answered with something unusable: 0 CFE for one key");
}

TEST_F(RemoteListCommandsTest, ShowByKeyAsksForTheWholeCFEByItsName) {
  answers_["GET " + kEmisor + "/cfes"] = JSONAnswer(200, OneCFE(Factura()));
  api::CFE whole = Factura();
  // The whole record carries a security code the list answer lacks, so the text's last line proves
  // it came from the second request.
  whole.SecurityCode = "AbC123";
  answers_["GET " + kEmisor + "/cfes/111/A/12"] = JSONAnswer(200, OK(base::record::Encode(whole)));

  auto r = Run({"show", "--key", "pedido-1001", "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "e-Factura A-12 of 2026-10-10, signed 2026-10-10T12:30:00-03:00: 1220.00 UYU to pay, AE\nkey "
                   "pedido-1001\nsecurity code AbC123\n");
  auto requests = fake_.requests();
  // Show by key takes two calls: the list by key to learn type, series and number, then the CFE by
  // that name.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "key=pedido-1001");
  EXPECT_EQ(requests[1].path, kEmisor + "/cfes/111/A/12");

  // By name: one call, the series upper-cased; the JSON is the API's record.
  auto named = Run({"show", "--type", "111", "--series", "a", "--number", "12"});
  EXPECT_EQ(named.out, R"({"ok":true,"command":"show","data":)" + base::json::Dump(base::record::Encode(whole)) +
                           "}\n");
  // The named show adds one request to the two before it.
  EXPECT_EQ(fake_.requests().size(), 3u);

  auto missing = Run({"show", "--type", "111", "--series", "A", "--number", "13", "-o", "text"});
  EXPECT_EQ(missing.status, 3);
  // The 404's message and hint are printed as the command's own error, and not_on_record becomes
  // status 3.
  EXPECT_EQ(missing.err, "error: no such thing\nhint: look\n");
}

TEST_F(RemoteListCommandsTest, ApplyAndUnapplySendTheCheckedFlags) {
  const api::NamedCFE collection{.Type = cfe::EFactura, .TypeName = "e-Factura", .Series = "A", .Number = 7};
  api::NamedCFE invoice = collection;
  invoice.Number = 12;
  // DryRun makes the text say "would have applied", and an Owed of 0 gives its second line.
  api::ApplicationResult applied{.Application = {.ID = 3,
                                                 .Collection = collection,
                                                 .Invoice = invoice,
                                                 .Amount = base::Decimal(20000),
                                                 .Currency = "UYU",
                                                 .InvoiceAmount = base::Decimal(20000),
                                                 .InvoiceCurrency = "UYU",
                                                 .RecordedBy = "ana@empresa.com.uy",
                                                 .RecordedAt = "2026-10-10T12:30:00-03:00",
                                                 .Counts = true},
                                 .Owed = base::record::Money(base::Decimal(0)),
                                 .DryRun = true};
  answers_["POST " + kEmisor + "/cfes/111/A/12/applications"] = JSONAnswer(200, OK(base::record::Encode(applied)));
  // The collection's blanks and lower-case series are accepted; the body below shows them
  // normalized to type 111, series "A", number 7.
  auto r = Run({"apply", "--collection", " 111 / a / 7 ", "--invoice", "111/A/12", "--amount", "20000", "--dry-run",
                "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would have applied application 3: 20000.00 UYU of e-Factura A-7 to e-Factura A-12, covering "
                   "20000.00 UYU\nthe invoice owes 0.00 UYU\n");
  FakeRequest req = fake_.requests().back();
  // The dry run travels as a query parameter, not in the body.
  EXPECT_EQ(req.query, "dry_run=true");
  auto body = base::json::Parse(req.body);
  ASSERT_TRUE(body) << req.body;
  EXPECT_EQ(base::json::Dump(*body->Find("collection")), R"({"type":111,"series":"A","number":7})");
  // The amount goes as the text typed, "20000", not reformatted with two decimals.
  EXPECT_EQ(body->Find("amount")->text(), "20000");

  // Refused flags never reach the API; the API's refusal is the command's.
  EXPECT_EQ(Run({"apply", "--collection", "111/A/7", "--invoice", "111//12", "--amount", "1"}).status, 2);
  // An exponent too large for a decimal is refused locally with usage status 2.
  EXPECT_EQ(Run({"apply", "--collection", "111/A/7", "--invoice", "111/A/12", "--amount", "1e999999999"}).status, 2);
  // Only the dry-run apply reached the API; both refused runs stopped before any request.
  EXPECT_EQ(fake_.requests().size(), 1u);
  answers_["POST " + kEmisor + "/cfes/111/A/12/applications"] = JSONAnswer(
      422, R"({"ok":false,"error":{"code":"application_exceeds","message":"more than the invoice owes","hint":"h"}})");
  // The API's 422 refusal becomes the command's status 4.
  EXPECT_EQ(Run({"apply", "--collection", "111/A/7", "--invoice", "111/A/12", "--amount", "1"}).status, 4);

  applied.Application.ReversedBy = "ana@empresa.com.uy";
  applied.Application.ReversedAt = "2026-10-10T12:40:00-03:00";
  applied.Application.Counts = false;
  applied.DryRun = false;
  // Unapply is a DELETE on the application's id, with nothing in the query.
  answers_["DELETE " + kEmisor + "/applications/3"] = JSONAnswer(200, OK(base::record::Encode(applied)));
  auto undone = Run({"unapply", "--id", "3", "-o", "text"});
  ASSERT_EQ(undone.status, 0) << undone.err;
  EXPECT_TRUE(undone.out.starts_with("undid application 3: 20000.00 UYU of e-Factura A-7")) << undone.out;
  EXPECT_EQ(fake_.requests().back().query, "");
  EXPECT_EQ(Run({"unapply", "--id", "0"}).status, 2);
  // Three requests in all: the dry-run apply, the refused apply and the unapply; the id 0 never
  // left the client.
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(RemoteListCommandsTest, ItemsSendsTheWordsAndTheReceptor) {
  answers_["GET " + kEmisor + "/items"] = JSONAnswer(200, R"({"ok":true,"data":{"q":"consultoria",)"
                                                         R"("items":[],"scanned":4}})");
  // Words given as separate arguments are trimmed and joined by one space, sent as q with '+'; the
  // receptor is trimmed as well.
  auto r = Run({"items", " consultoria", "mensual ", "--receptor", " 219999990016 ", "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no item found, the text still reports how many sales were read, taken from `scanned`.
  EXPECT_EQ(r.out, "no item found among the 4 sales read\n");
  EXPECT_EQ(fake_.requests().back().query, "q=consultoria+mensual&receptor=219999990016");
  EXPECT_EQ(Run({"items"}).status, 0);
  EXPECT_EQ(fake_.requests().back().query, "");
  // Words with no letters or digits are refused before any request, so the count stays at two.
  EXPECT_EQ(Run({"items", "!!"}).status, 2);
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// Sorted so the comparison with an expected list does not depend on the order the directory
// yields.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RemoteListCommandsTest, ExportPutsTheWholeDownloadInPlaceOrNothing) {
  // A body that begins with SQLite's 16-byte header and runs to 16 + 99984 = 100000 bytes, the
  // count the text reports.
  const std::string ledger = std::string("SQLite format 3\0", 16) + std::string(99984, 'L');
  answers_["GET " + kEmisor + "/export"] = FakeResponse{200, "application/octet-stream", ledger};
  const std::string out = dir_.Join("copia.sqlite");
  auto r = Run({"export", "--out", out, "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exported 100000 bytes to " + out + "\n");
  EXPECT_EQ(tesk::testing::ReadFile(out), ledger);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The copy is created owner-only, 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing path is refused before anything is asked, also in a dry run.
  EXPECT_EQ(Run({"export", "--out", out}).status, 3);
  EXPECT_EQ(Run({"export", "--out", dir_.Join("nueva.sqlite"), "--dry-run"}).status, 0);
  // Both the taken path and the dry run stop before any request, so only the first export reached
  // the server.
  EXPECT_EQ(fake_.requests().size(), 1u);

  // Cut short: no file at all, and the cut is the API's.
  FakeResponse cut{200, "application/octet-stream", ledger};
  // The fake sends 40000 of the 100000 bytes and then cuts the connection.
  cut.cut_after = 40000;
  answers_["GET " + kEmisor + "/export"] = cut;
  auto broken = Run({"export", "--out", dir_.Join("cortada.sqlite"), "-o", "text"});
  EXPECT_EQ(broken.status, 6);
  EXPECT_TRUE(broken.err.starts_with("error: the tesk API could not be reached: the export was cut: ")) << broken.err;
  // Neither the cut download nor any temporary file is left; only the earlier copy is in the
  // folder.
  EXPECT_EQ(NamesIn(dir_.path()), std::vector<std::string>{"copia.sqlite"});

  // What is not a ledger is not put in place.
  answers_["GET " + kEmisor + "/export"] = FakeResponse{200, "text/html", "<html>maintenance</html>"};
  auto page = Run({"export", "--out", dir_.Join("pagina.sqlite")});
  EXPECT_EQ(page.status, 6);
  // A text/html body is reported with code server_unavailable and status 6, and nothing is placed.
  EXPECT_NE(page.out.find(R"("code":"server_unavailable")"), std::string::npos) << page.out;
  EXPECT_EQ(NamesIn(dir_.path()), std::vector<std::string>{"copia.sqlite"});

  // The API's refusal comes before any file is made.
  answers_.erase("GET " + kEmisor + "/export");
  // With no answer set the 404 comes back as status 3, and no file, temporary or final, is made.
  auto refused = Run({"export", "--out", dir_.Join("x.sqlite")});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(NamesIn(dir_.path()), std::vector<std::string>{"copia.sqlite"});
}

TEST_F(RemoteListCommandsTest, ExportLeavesAFileThatAppearedMeanwhileAsItWas) {
  const std::string out = dir_.Join("copia.sqlite");
  // Someone takes the name after the command looked and before the body
  // arrives: the body is never written. (A name taken during the copy is
  // refused by the link, as sys tests.)
  fake_.set_handler([out](const FakeRequest&) {
    // The file is written before the answer goes out, so the name is taken after the client
    // checked it and before any body arrives.
    tesk::testing::WriteFile(out, "mine");
    return FakeResponse{200, "application/octet-stream", std::string("SQLite format 3\0", 16) + std::string(984, 'L')};
  });
  auto early = Run({"export", "--out", out, "-o", "text"});
  EXPECT_EQ(early.status, 3);
  EXPECT_EQ(early.err, "error: " + out + " already exists\nhint: choose another path, or move the existing file "
                                         "away first\n");
  // The refusal leaves the file that took the name with its own content.
  EXPECT_EQ(tesk::testing::ReadFile(out), "mine");
  EXPECT_EQ(NamesIn(dir_.path()), std::vector<std::string>{"copia.sqlite"});
}

}  // namespace
}  // namespace tesk::cli
