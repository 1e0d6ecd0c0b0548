// The client tool against a broken or hostile tesk API on 127.0.0.1, one
// mode of the fake per case: an answer that holds nothing, a download that
// is not what it claims, an answer too large or of the wrong shape, and a
// server that stops answering. None is a success, none leaves a file, and
// each is server_unavailable (exit 6) with the connection hint.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

constexpr std::string_view kSale = testing::kTicketSale;
constexpr std::string_view kProfile =
    R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
    R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})";
constexpr std::string_view kCFE = R"({"type":101,"type_name":"e-Ticket","series":"A","number":1})";
const std::string kEmisor = "/v1/emisores/210000000019";
constexpr std::string_view kConnectionHint =
    "check the connection and try again; TESK_SERVER or the saved login says which server";
constexpr std::string_view kUnusable = "the tesk API answered with something unusable: ";
constexpr std::string_view kUnusableHint =
    "the server answered, so the connection works: check that TESK_SERVER or the saved login names the tesk API; if "
    "it does, try again later, and report it with the exact command if it lasts";

FakeResponse JSON(std::string body) { return FakeResponse{200, "application/json", std::move(body)}; }
FakeResponse OK(std::string_view data) { return JSON(R"({"ok":true,"data":)" + std::string(data) + "}"); }

class HostileAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_ = testing::AgentDependencies(fake_.base_url());
    tesk::testing::WriteFile(sale_, std::string(kSale));
  }
  // The client tool with `args` and --ruc, its JSON envelope read.
  testing::ToolRan Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--ruc", "210000000019", "-o", "json"});
    return testing::RunToolRead(Client(), deps_, args);
  }
  // Expects the run to have failed as server_unavailable whose message
  // holds `detail`: an answer it cannot use, or, when nothing `answered`,
  // no answer.
  void ExpectUnavailable(const testing::ToolRan& r, std::string_view detail, std::string_view name,
                         bool answered = true) {
    EXPECT_EQ(r.status, 6) << name << ": " << r.out;
    EXPECT_EQ(r.code(), "server_unavailable") << name;
    EXPECT_TRUE(r.message().starts_with(answered ? kUnusable : "the tesk API could not be reached: "))
        << name << ": " << r.message();
    EXPECT_NE(r.message().find(detail), std::string::npos) << name << ": " << r.message();
    // When the CFE was issued before its download failed, the hint says so
    // (and how to fetch the file again) instead.
    const std::string hint = r.errorText("hint");
    if (hint.find("is issued and safe in the ledger") == std::string::npos) {
      EXPECT_EQ(hint, answered ? kUnusableHint : kConnectionHint) << name;
    }
  }

  Dependencies deps_;
  tesk::testing::TempDir dir_{"tesk-hostile-api-"};
  const std::string sale_ = dir_.Join("venta.json");
  // By "METHOD /path"; a raw download (no Accept) takes "METHOD /path raw"
  // first.
  std::map<std::string, FakeResponse> answers_;
  FakeServer fake_{[this](const FakeRequest& r) {
    const std::string key = r.method + " " + r.path;
    auto it = r.Header("Accept").empty() ? answers_.find(key + " raw") : answers_.end();
    if (it == answers_.end()) it = answers_.find(key);
    return it == answers_.end() ? FakeResponse{404, "text/plain", "none"} : it->second;
  }};
};

// An ok answer without the record, or without what names it, reports no
// success and fetches and writes nothing.
TEST_F(HostileAPITest, AnAnswerThatHoldsNoRecordIsNoSuccess) {
  struct Case {
    std::string name;
    std::string data;
    std::string detail;
  };
  const Case cases[] = {
      {"data null", "null", "the tesk API's answer to POST " + kEmisor + "/cfes holds no CFE"},
      {"no number", R"({"type":101,"type_name":"e-Ticket","series":"A"})", "holds no CFE: it has no number"},
  };
  const std::string out = dir_.Join("zz.xml");
  for (const Case& tc : cases) {
    answers_["POST " + kEmisor + "/cfes"] = OK(tc.data);
    answers_["GET " + kEmisor + "/cfes/101/A/0/xml"] = FakeResponse{200, "application/xml", "<CFE/>"};
    const size_t before = fake_.requests().size();
    auto r = Run({"issue", sale_, "--key", "zz", "--out", out});
    ExpectUnavailable(r, tc.detail, tc.name);
    EXPECT_FALSE(*sys::Exists(out)) << tc.name;
    EXPECT_EQ(fake_.requests().size(), before + 1) << tc.name;  // nothing fetched
  }

  answers_["GET /v1/me"] = OK(R"({"token":{"id":3,"kind":"agent"},"emisores":[]})");
  auto who = testing::RunToolRead(Client(), deps_, {"whoami", "-o", "json"});
  ExpectUnavailable(who, "the tesk API's answer to GET /v1/me holds no user: it has no email", "whoami");
}

// An API that answers every call with an empty record: no command takes
// it for what it asked, and login keeps the saved login it had.
TEST_F(HostileAPITest, AnEmptyRecordIsNoSuccess) {
  fake_.set_handler([](const FakeRequest&) { return OK("{}"); });
  const std::string cae = dir_.Join("cae.xml");
  tesk::testing::WriteFile(cae, "<CAE/>");
  const std::string profile = dir_.Join("perfil.json");
  tesk::testing::WriteFile(profile, std::string(kProfile));
  const std::string p12 = dir_.Join("nuevo.p12");
  tesk::testing::WriteFile(p12, "PKCS#12 bytes");
  struct Case {
    std::vector<std::string> args;  // --ruc follows, but for login and token list
    std::string detail;
  };
  const Case cases[] = {
      {{"cert", "install", p12}, "PUT " + kEmisor + "/certificate holds no certificate: it has no certificate.serial"},
      {{"cert", "show"}, "GET " + kEmisor + "/certificate holds no certificate: it has no serial"},
      {{"rut", "219999830019"}, "/rut/219999830019 holds no RUT record: it has no ruc"},
      {{"month", "show", "--month", "2026-09"}, "GET " + kEmisor + "/months/2026-09 holds no month view: it has no "
                                                "summary.month"},
      {{"alerts"}, "GET " + kEmisor + "/alerts holds no list of alerts: it has no alerts"},
      {{"token", "list"}, "GET /v1/tokens holds no list of tokens: it has no tokens"},
      {{"user", "list"}, "GET " + kEmisor + "/members holds no list of members: it has no members"},
      {{"cae", "import", cae}, "POST " + kEmisor + "/caes holds no CAE: it has no cae.id"},
      {{"apply", "--collection", "111/A/7", "--invoice", "111/A/12", "--amount", "1"},
       "/cfes/111/A/12/applications holds no application: it has no application.id"},
      {{"unapply", "--id", "3"},
       "DELETE " + kEmisor + "/applications/3 holds no application: it has no application.id"},
      {{"received", "answer", "--id", "3", "--accept"}, "/received/3/answer holds no received CFE: it has no id"},
      {{"month", "mail", "--month", "2026-09"}, "/months/2026-09/mail holds no mail report: it has no recipients"},
      {{"user", "grant", "--email", "a@example.com", "--role", "view"}, "holds no member: it has no email"},
      {{"profile", "set", profile}, "PUT " + kEmisor + "/profile holds no emisor: it has no ruc"},
      {{"ledger", "show"}, "GET " + kEmisor + " holds no emisor: it has no ruc"},
      {{"token", "create", "--name", "tienda", "--env", "testing"}, "POST /v1/tokens holds no token: it has no secret"},
      {{"login", "--email", "a@b.uy", "--server", fake_.base_url()},
       "POST /v1/login holds no login: it has no poll_secret"},
  };
  // A person's saved login, which token create needs.
  testing::SetEnvironment(deps_, {{"XDG_CONFIG_HOME", dir_.Join("config")}, {"TESK_CERT_PASSWORD", "clave"}});
  ASSERT_TRUE(saveLogin(deps_, {fake_.base_url(), "ana@example.com", "saved-token"}));
  for (const Case& tc : cases) {
    std::vector<std::string> args = tc.args;
    if ((args[0] != "login" && args[0] != "token") || args[1] == "create") {
      args.insert(args.end(), {"--ruc", "210000000019"});
    }
    args.insert(args.end(), {"-o", "json"});
    auto r = testing::RunToolRead(Client(), deps_, args);
    EXPECT_EQ(r.status, 6) << args[0] << ": " << r.out;
    EXPECT_EQ(r.code(), "server_unavailable") << args[0];
    EXPECT_EQ(r.message().find(kUnusable), 0u) << args[0] << ": " << r.message();
    EXPECT_NE(r.message().find(tc.detail), std::string::npos) << args[0] << ": " << r.message();
  }
  auto kept = loadLogin(deps_);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->token, "saved-token");
}

// Nor is a list whose rows are not named, or an emisor whose profile is
// not; a list written as null is an empty one.
TEST_F(HostileAPITest, AListedRowMustBeNamed) {
  answers_["GET " + kEmisor + "/alerts"] = OK(R"({"alerts":[{"kind":"cert_expiring","message":"x"}]})");
  ExpectUnavailable(Run({"alerts"}), "holds no list of alerts: it has no id", "alerts");
  answers_["GET " + kEmisor + "/alerts"] = OK(R"({"alerts":null})");
  auto none = Run({"alerts"});
  EXPECT_EQ(none.status, 0) << none.out;
  EXPECT_EQ(none.data("alerts"), "[]");
  answers_["GET " + kEmisor + "/received"] = OK(R"({"received":[{"id":4},{"issuer_ruc":"219999830019"}]})");
  ExpectUnavailable(Run({"received", "list", "--unanswered"}), "holds no list of received CFE: it has no id",
                    "received list");
  answers_["GET " + kEmisor + "/members"] = OK(R"({"members":[{"name":"Ana"}]})");
  ExpectUnavailable(Run({"user", "list"}), "holds no list of members: it has no email", "user list");
  answers_["GET " + kEmisor] = OK(R"({"ruc":"210000000019","profile":{"name":"Empresa"}})");
  ExpectUnavailable(Run({"ledger", "show"}), "holds no emisor: it has no profile.ruc", "profile without RUC");
}

// A download that is not what its command writes leaves no file; the CFE
// issued is still reported beside the failure.
TEST_F(HostileAPITest, ADownloadIsWhatItClaimsOrNoFile) {
  answers_["POST " + kEmisor + "/cfes"] = OK(kCFE);
  answers_["GET " + kEmisor + "/cfes/101/A/1/xml"] = JSON(R"({"ok":true,"data":null})");
  const std::string xml = dir_.Join("a.xml");
  auto issued = Run({"issue", sale_, "--key", "k1", "--out", xml});
  ExpectUnavailable(issued, "/cfes/101/A/1/xml is not a signed CFE", "signed XML answered with JSON");
  EXPECT_EQ(issued.data("number"), "1");
  EXPECT_FALSE(*sys::Exists(xml));

  answers_["POST " + kEmisor + "/cfes/preview"] =
      OK(R"({"type":111,"type_name":"e-Factura","issue_date":"2026-03-01","totals":{"currency":"UYU",)"
         R"("total":"1770.00","payable":"1770.00","lines":2},"lines":[],"sample":true})");
  answers_["POST " + kEmisor + "/cfes/preview raw"] = FakeResponse{200, "text/html", "<html>maintenance</html>"};
  const std::string pdf = dir_.Join("vista.pdf");
  auto previewed = Run({"preview", "--out", pdf});
  ExpectUnavailable(previewed, "/cfes/preview is not a PDF", "PDF answered with HTML");
  EXPECT_FALSE(*sys::Exists(pdf));

  answers_["GET " + kEmisor + "/months/2026-09/spreadsheet"] = FakeResponse{200, "text/html", "<html/>"};
  const std::string book = dir_.Join("setiembre.xlsx");
  auto month = Run({"month", "spreadsheet", "--month", "2026-09", "--out", book});
  ExpectUnavailable(month, "/months/2026-09/spreadsheet is not a workbook", "workbook answered HTML");
  EXPECT_FALSE(*sys::Exists(book));
}

// Too large and of the wrong shape: no usable answer either, not a bug of
// the tool.
TEST_F(HostileAPITest, AnAnswerTooLargeOrOfTheWrongShape) {
  answers_["POST " + kEmisor + "/cfes"] = OK(kCFE);
  answers_["GET " + kEmisor + "/cfes/101/A/1/xml"] =
      FakeResponse{200, "application/xml", "<CFE>" + std::string(70 << 20, 'x')};
  const std::string xml = dir_.Join("grande.xml");
  auto large = Run({"issue", sale_, "--key", "k2", "--out", xml});
  ExpectUnavailable(large, "/cfes/101/A/1/xml: answer too large: more than 67108864 bytes", "70 MB");
  EXPECT_FALSE(*sys::Exists(xml));
  answers_.clear();

  answers_["GET " + kEmisor] = OK(R"({"ruc":210000000019,"role":"admin"})");
  auto shape = Run({"ledger", "show"});
  ExpectUnavailable(shape, "the tesk API's answer to GET " + kEmisor + ": json: ruc: want a string, got number",
                    "wrong shape");
}

// A server that stops sending, or trickles a byte every 3 s, holds the
// tool only for the guard's window (one second here).
TEST_F(HostileAPITest, AStalledServerEndsTheRun) {
  const std::string emisor = R"({"ok":true,"data":{"ruc":"210000000019","role":"admin"}})";
  FakeResponse stopped = JSON(emisor);
  stopped.stall_after = 2;
  FakeResponse trickle = JSON(emisor);
  trickle.trickle_ms = 3000;
  deps_.api_stall_window = std::chrono::seconds(1);
  for (const auto& [name, answer] : {std::pair{"stopped", stopped}, {"trickle", trickle}}) {
    answers_["GET " + kEmisor] = answer;
    auto r = Run({"ledger", "show"});
    ExpectUnavailable(r, "the tesk API stopped answering", name, false);
  }
}

// A refusal whose data lists no problem keeps the result in JSON, with an
// empty list of problems; its text says the input was not used.
TEST_F(HostileAPITest, ARefusalWithoutProblemsKeepsTheResult) {
  answers_["POST " + kEmisor + "/cfes"] =
      FakeResponse{422, "application/json",
                   R"({"ok":false,"data":{},"error":{"code":"sale_invalid","message":"the sale is not valid"}})"};
  auto r = Run({"issue", sale_, "--key", "k3", "--dry-run"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(r.code(), "sale_invalid");
  EXPECT_EQ(r.data("source"), base::Format("%q", sale_));
  EXPECT_EQ(r.data("key"), R"("k3")");
  EXPECT_EQ(r.data("type"), "101");
  EXPECT_EQ(r.data("dry_run"), "true");
  EXPECT_EQ(r.data("problems"), "[]");

  auto text = testing::RunTool(Client(), deps_, {"issue", sale_, "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(text.status, 4);
  EXPECT_EQ(text.out, sale_ + ": cannot use it\n");

  const std::string profile = dir_.Join("perfil.json");
  tesk::testing::WriteFile(profile, std::string(kProfile));
  answers_["PUT " + kEmisor + "/profile"] =
      FakeResponse{422, "application/json",
                   R"({"ok":false,"data":{"note":"x"},"error":{"code":"profile_invalid","message":"refused"}})"};
  auto refused = Run({"profile", "set", profile});
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_EQ(refused.code(), "profile_invalid");
  EXPECT_EQ(refused.data("problems"), "[]");
  EXPECT_NE(refused.data("profile"), "");
}

}  // namespace
}  // namespace tesk::cli
