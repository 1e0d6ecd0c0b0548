// The client tool's roads of ledger show, profile set and cae import,
// in-process against a fake tesk API on 127.0.0.1 with an agent token.
#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/cli/ledger_commands.hpp"
#include "internal/cli/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// A profile with every key the client's profile set sends and no caes key, so the local strict
// read accepts it; the show answers below embed the same text as the API's profile.
constexpr std::string_view kProfile =
    R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,"address":"Av. 18 de Julio 1234",)"
    R"("city":"Montevideo","department":"Montevideo"})";

// Every fake answer is JSON; the content type is what the client reads to parse the tesk API's
// envelope.
FakeResponse JSONAnswer(int status, std::string body) { return FakeResponse{status, "application/json", std::move(body)}; }

// Each test gets its own temporary folder and fake server; until a test sets a handler, any
// request is answered 500 in plain text, so a command that calls the API unexpectedly fails
// visibly.
class RemoteLedgerCommandsTest : public ::testing::Test {
 protected:
  // Runs the client tool in-process with the agent's dependencies aimed at the fake's base URL;
  // the requests then carry the agent token checked below as "Bearer agent-token".
  testing::Ran Run(std::vector<std::string> args) {
    return testing::RunTool(Client(), testing::AgentDependencies(fake_.base_url()), args);
  }
  // Replaces the handler with one that gives the same answer to every request; status and body are
  // captured by value, so the lambda outlives this call.
  void Answer(int status, std::string body) {
    fake_.set_handler([status, body](const FakeRequest&) { return JSONAnswer(status, body); });
  }

  tesk::testing::TempDir dir_{"tesk-remote-ledger-"};
  FakeServer fake_{[](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; }};
};

// The first awaiting verdict carries "processing":true, which the expected output below leaves
// out: the command copies only envelope_id, cfe_count and query_after.
TEST_F(RemoteLedgerCommandsTest, LedgerShowCopiesTheEmisorAndNeverClaimsASobreIsBeingWorkedOn) {
  Answer(200, std::string(R"({"ok":true,"data":{"ruc":"210000000019","role":"admin","environment":"testing",)"
                          R"("environments":["testing"],"profile":)") +
                  std::string(kProfile) +
                  R"(,"caes":[{"id":"90260000001","type":102,"type_name":"Nota de Crédito de e-Ticket",)"
                  R"("series":"A","from":1,"to":10,"expires":"2026-01-01","used":10,"next":0,"remaining":0,)"
                  R"("expired":true}],"cfe_to_send":3,"envelopes_to_send":[4],"awaiting_verdicts":[)"
                  R"({"envelope_id":5,"cfe_count":2,"query_after":"2026-10-10T12:00:00-03:00","processing":true},)"
                  R"({"envelope_id":6,"cfe_count":1}]}})");
  auto r = Run({"ledger", "show", "--ruc", "210000000019", "--env", "testing"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto env = base::json::Parse(r.out);
  ASSERT_TRUE(env) << r.out;
  const base::json::Value& data = *env->Find("data");
  // The API's road has no ledger path, and an empty ledger is left out of the result.
  EXPECT_EQ(data.Find("ledger"), nullptr);
  EXPECT_EQ(data.Find("environment")->text(), "testing");
  EXPECT_EQ(data.Find("profile")->Find("name")->text(), "Empresa de Prueba S.A.");
  EXPECT_EQ(base::json::Dump(*data.Find("caes")),
            R"([{"id":"90260000001","type":102,"type_name":"Nota de Crédito de e-Ticket","series":"A","from":1,)"
            R"("to":10,"expires":"2026-01-01","used":10,"next":0,"remaining":0,"expired":true}])");
  EXPECT_EQ(base::json::Dump(*data.Find("envelopes_to_send")), "[4]");
  EXPECT_EQ(base::json::Dump(*data.Find("awaiting_verdicts")),
            R"([{"envelope_id":5,"cfe_count":2,"query_after":"2026-10-10T12:00:00-03:00"},)"
            R"({"envelope_id":6,"cfe_count":1}])");
  // The fake keeps every request in order; index 0 is the JSON run above.
  const FakeRequest req = fake_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/emisores/210000000019");
  EXPECT_EQ(req.Header("Tesk-Environment"), "testing");
  EXPECT_EQ(req.Header("Authorization"), "Bearer agent-token");

  // Second run, without --env: the check at the end shows no Tesk-Environment header is sent then.
  // In the text, envelopes_to_send [4] gives one "sobre to send" and the two awaiting entries give
  // "2 sobres".
  auto text = Run({"ledger", "show", "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(text.out,
            "tesk API: RUC 210000000019, Empresa de Prueba S.A., branch 1\n"
            "  belongs to DGI testing\n"
            "  CAE 90260000001 Nota de Crédito de e-Ticket  A 1-10 until 2026-01-01: 10 used, used up, expired\n"
            "3 CFE to put in a sobre, 1 sobre to send, 2 sobres awaiting DGI's verdicts\n");
  EXPECT_EQ(fake_.requests().at(1).Header("Tesk-Environment"), "");
}

// An emisor answer with no profile key is turned into profile_missing, exit status 4, with a hint
// naming this RUC.
TEST_F(RemoteLedgerCommandsTest, LedgerShowOfAnEmisorWithoutProfileOrRows) {
  Answer(200, R"({"ok":true,"data":{"ruc":"210000000019","role":"admin","environment":"testing"}})");
  auto r = Run({"ledger", "show", "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "error: emisor 210000000019 has no profile yet\nhint: an admin sets it with `tesk profile set "
                   "<profile.json> --ruc 210000000019`\n");

  // An answer without rows prints empty lists, never missing ones.
  Answer(200, std::string(R"({"ok":true,"data":{"ruc":"210000000019","profile":)") + std::string(kProfile) + "}}");
  auto empty = Run({"ledger", "show", "--ruc", "210000000019"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find(R"("caes":[],"cfe_to_send":0,"envelopes_to_send":[],"awaiting_verdicts":[])"),
            std::string::npos)
      << empty.out;

  // The API's 403 maps to exit status 7, and its message and hint are printed as given.
  Answer(403, R"({"ok":false,"error":{"code":"forbidden","message":"no role on emisor 210000000019","hint":"ask"}})");
  auto refused = Run({"ledger", "show", "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(refused.status, 7);
  EXPECT_EQ(refused.err, "error: no role on emisor 210000000019\nhint: ask\n");
}

// The profile file is read and checked locally before a PUT carries it; the sent body is the
// checked profile, not the raw file.
TEST_F(RemoteLedgerCommandsTest, ProfileSetSendsTheCheckedProfile) {
  const std::string path = dir_.Join("perfil.json");
  tesk::testing::WriteFile(path, std::string(kProfile));
  Answer(200, R"({"ok":true,"data":{"ruc":"210000000019","role":"admin"}})");
  auto r = Run({"profile", "set", path, "--ruc", "210000000019", "--env", "testing", "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "recorded profile of RUC 210000000019 (Empresa de Prueba S.A.), branch 1, in tesk API\n");
  FakeRequest req = fake_.requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/v1/emisores/210000000019/profile");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.Header("Tesk-Environment"), "testing");
  auto sent = base::json::Parse(req.body);
  ASSERT_TRUE(sent) << req.body;
  EXPECT_EQ(sent->Find("name")->text(), "Empresa de Prueba S.A.");

  // A dry run is the same PUT with dry_run=true in the query, and the text says "would record".
  auto dry = Run({"profile", "set", path, "--ruc", "210000000019", "--dry-run", "-o", "text"});
  EXPECT_EQ(dry.out, "would record profile of RUC 210000000019 (Empresa de Prueba S.A.), branch 1, in tesk API\n");
  EXPECT_EQ(fake_.requests().at(1).query, "dry_run=true");

  // A profile the API refuses for its problems prints them as the local road does.
  Answer(422, R"({"ok":false,"data":{"problems":[{"field":"appearance","message":"does not fit beside the logo"}]},)"
              R"("error":{"code":"profile_invalid","message":"profile: 1 problems","hint":"fix every problem"}})");
  // The API's problems go to standard output as the local road prints them, while its error and
  // hint go to standard error.
  auto refused = Run({"profile", "set", path, "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.out, "profile: cannot use it\n  appearance: does not fit beside the logo\n");
  EXPECT_EQ(refused.err, "error: profile: 1 problems\nhint: fix every problem\n");

  // A profile refused here never reaches the API.
  tesk::testing::WriteFile(path, R"({"ruc":"210000000019","caes":[{"id":"1"}]})");
  // The three requests so far are the recorded PUT, the dry-run PUT and the refused PUT; a profile
  // listing caes fails the local read with status 4, so no fourth request is made.
  EXPECT_EQ(Run({"profile", "set", path, "--ruc", "210000000019"}).status, 4);
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(RemoteLedgerCommandsTest, CAEImportStopsAtTheFirstRefusedFile) {
  std::vector<std::string> files;
  for (const char* name : {"uno.xml", "dos.xml", "tres.xml"}) {
    files.push_back(dir_.Join(name));
    tesk::testing::WriteFile(files.back(), std::string("<CAE>") + name + "</CAE>");
  }
  // Only the body naming dos is refused; uno.xml is accepted and tres.xml must never be sent,
  // which the count of 2 requests proves.
  fake_.set_handler([](const FakeRequest& req) {
    if (req.body.find("dos") != std::string::npos) {
      return JSONAnswer(422, R"({"ok":false,"error":{"code":"cae_invalid","message":"the CAE belongs to RUC )"
                             R"(219999830019","hint":"pass this emisor's CAE files"}})");
    }
    return JSONAnswer(200, R"({"ok":true,"data":{"cae":{"id":"90260000001","type":101,"type_name":"e-Ticket",)"
                           R"("series":"A","from":1,"to":1000,"expires":"2028-10-08","used":0,"next":1,)"
                           R"("remaining":1000},"added":true}})");
  });
  auto r = Run({"cae", "import", files[0], files[1], files[2], "--ruc", "210000000019"});
  EXPECT_EQ(r.status, 4) << r.err;
  auto env = base::json::Parse(r.out);
  ASSERT_TRUE(env) << r.out;
  // The imported row shows only the CAE's own keys: the used, next and remaining the API answered
  // are dropped because the row is a CAEResult.
  EXPECT_EQ(base::json::Dump(*env->Find("data")),
            R"({"imported":[{"source":")" + files[0] +
                R"(","cae":{"id":"90260000001","type":101,"type_name":"e-Ticket","series":"A","from":1,"to":1000,)"
                R"("expires":"2028-10-08"},"added":true}],"dry_run":false})");
  EXPECT_EQ(env->Find("error")->Find("code")->text(), "cae_invalid");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/emisores/210000000019/caes");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/xml");
  EXPECT_EQ(requests[0].body, "<CAE>uno.xml</CAE>");

  // A file that cannot be read ends the run beside the rows before it; a
  // dry run asks the API to roll back.
  auto missing = Run({"cae", "import", files[0], dir_.Join("nada.xml"), "--ruc", "210000000019", "--dry-run",
                      "-o", "text"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.out, files[0] + ": CAE 90260000001, e-Ticket series A, 1 to 1000, until 2028-10-08: would record\n");
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_EQ(fake_.requests().back().query, "dry_run=true");
}

}  // namespace
}  // namespace tesk::cli
