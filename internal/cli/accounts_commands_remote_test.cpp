// The client tool's roads of the emisor, user and token commands, in-process
// against a fake tesk API on 127.0.0.1, with a saved login or an agent token.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// Wraps `data` in the success envelope the client expects, as {"ok":true,"data":...}; `data` must
// already be JSON text, because it is spliced in verbatim.
FakeResponse OK(std::string data) {
  return FakeResponse{200, "application/json", R"({"ok":true,"data":)" + std::move(data) + "}"};
}

// Builds the failure envelope with a fixed hint. `code` and `message` are spliced in raw, so they
// must hold no quote or backslash, or the body is no longer JSON.
FakeResponse APIError(int status, std::string_view code, std::string_view message) {
  return FakeResponse{status, "application/json",
                      R"({"ok":false,"error":{"code":")" + std::string(code) + R"(","message":")" +
                          std::string(message) + R"(","hint":"ask an admin"}})"};
}

// One member as the API answers a grant. Its role "owner" is not one of view, issue or admin, and
// the grant test still passes, which shows the client forwards the role without checking it.
constexpr std::string_view kMember =
    R"({"email":"a@example.com","name":"Ana","role":"owner","granted_at":"2026-10-10T12:00:00-03:00",)"
    R"("disabled":false})";

// One token as the API answers it. Its expires_at differs from the --expires the create test
// types, so the text output is seen to print the answered value.
constexpr std::string_view kToken =
    R"({"id":7,"email":"a@example.com","kind":"agent","name":"tienda","ruc":"210000000019","max_role":"issue",)"
    R"("environment":"testing","created_at":"2026-10-10T12:00:00-03:00","expires_at":"2027-04-01T00:00:00-03:00",)"
    R"("revoked":false})";

// Each test gets its own config home, environment map and fake server. Until a test sets a
// handler, the fake answers 500, so any request a test did not plan for fails.
class RemoteAccountsTest : public ::testing::Test {
 protected:
  // The saved login is written and read under this temporary config home, so tests never touch the
  // real one.
  RemoteAccountsTest() { env_["XDG_CONFIG_HOME"] = home_.path(); }

  // Built anew for every run, and getenv reads `env_` at call time, so variables set after
  // construction (UseAgentToken) are seen by the next command.
  Dependencies Deps() {
    Dependencies deps = DefaultDependencies();
    deps.getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    deps.lookupenv = nullptr;
    return deps;
  }

  // Logs in to the fake as a person.
  void LogIn() { ASSERT_TRUE(saveLogin(Deps(), {fake_.base_url(), "a@example.com", "login-token"})); }
  // Sets an agent token for the fake.
  void UseAgentToken() {
    // Both variables are set, so agent-token runs reach the fake without a saved login.
    env_["TESK_TOKEN"] = "agent-token";
    env_["TESK_SERVER"] = fake_.base_url();
  }

  // Appends `-o text`; JSON() passes no -o, and its output parses as the envelope, so JSON is the
  // default.
  testing::Ran Text(std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "text"});
    return testing::RunTool(Client(), Deps(), args);
  }
  testing::Ran JSON(std::vector<std::string> args) { return testing::RunTool(Client(), Deps(), args); }

  // The one request the fake received since the last call.
  FakeRequest Only() {
    // Fails the test unless exactly one request arrived since the previous call, then moves the
    // mark forward. It returns an empty request when there were none, so the caller can still read
    // its fields.
    auto seen = fake_.requests();
    EXPECT_EQ(seen.size(), seen_ + 1);
    seen_ = seen.size();
    return seen.empty() ? FakeRequest{} : seen.back();
  }

  tesk::testing::TempDir home_{"tesk-remote-accounts-"};
  std::map<std::string, std::string> env_;
  FakeServer fake_{[](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; }};
  size_t seen_ = 0;
};

TEST_F(RemoteAccountsTest, WithoutLoginOrTokenEveryCommandIsUnauthenticated) {
  const std::vector<std::vector<std::string>> commands = {
      {"emisor", "list"},
      {"user", "grant", "--email", "a@example.com", "--ruc", "210000000019", "--role", "view"},
      {"user", "revoke", "--email", "a@example.com", "--ruc", "210000000019"},
      {"user", "list", "--ruc", "210000000019"},
      {"token", "create", "--name", "n", "--env", "testing"},
      {"token", "list"},
      {"token", "revoke", "--id", "7"},
  };
  for (const auto& args : commands) {
    auto r = Text(args);
    EXPECT_EQ(r.status, 7) << args[0] << " " << args[1];
    EXPECT_TRUE(r.err.starts_with("error: not logged in to the tesk API\n")) << r.err;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// Text rows are RUC, role padded, environments joined by commas, then the name. A missing
// environments list leaves that column blank, and the name still starts at the same column.
TEST_F(RemoteAccountsTest, EmisorListShowsRolesEnvironmentsAndNames) {
  LogIn();
  fake_.set_handler([](const FakeRequest&) {
    return OK(R"({"emisores":[{"ruc":"210000000019","name":"Panadería Ñandú","role":"admin",)"
              R"("environments":["testing","production"]},{"ruc":"219999990016","name":"Kiosco","role":"view"}]})");
  });
  auto r = Text({"emisor", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "210000000019  admin  testing,production    Panadería Ñandú\n"
            "219999990016  view                         Kiosco\n");
  const FakeRequest req = Only();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/emisores");
  EXPECT_EQ(req.Header("Authorization"), "Bearer login-token");
  // Listing emisores sends no environment header.
  EXPECT_EQ(req.Header("Tesk-Environment"), "");

  // In JSON, a field the API left out is omitted: the second emisor has no environments key, and
  // no added_at appears at all, since only the database road fills it.
  auto json = JSON({"emisor", "list"});
  EXPECT_NE(json.out.find(R"({"ruc":"219999990016","name":"Kiosco","role":"view"})"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("added_at"), std::string::npos);

  fake_.set_handler([](const FakeRequest&) { return OK(R"({"emisores":[]})"); });
  EXPECT_EQ(Text({"emisor", "list"}).out, "no emisores\n");
}

// With TESK_TOKEN set and no login, the bearer is the agent token. The body carries --role and
// --name exactly as typed.
TEST_F(RemoteAccountsTest, UserGrantSendsTheRoleUntestedAndPrintsTheAnsweredMember) {
  UseAgentToken();
  fake_.set_handler([](const FakeRequest&) { return OK(std::string(kMember)); });
  auto r = Text({"user", "grant", "--email", "a@example.com", "--ruc", "210000000019", "--role", "owner", "--name",
                 "Ana"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "granted owner to a@example.com on emisor 210000000019\n");
  FakeRequest req = Only();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/v1/emisores/210000000019/members/a@example.com");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.body, R"({"role":"owner","name":"Ana"})");
  EXPECT_EQ(req.Header("Authorization"), "Bearer agent-token");

  // A dry run asks the API to roll back; the address travels as one segment.
  auto dry = JSON({"user", "grant", "--email", "a/b@example.com", "--ruc", "210000000019", "--role", "view",
                   "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find(R"("dry_run":true)"), std::string::npos);
  req = Only();
  EXPECT_EQ(req.query, "dry_run=true");
  EXPECT_EQ(req.target, "/v1/emisores/210000000019/members/a%2Fb@example.com?dry_run=true");
  EXPECT_EQ(req.body, R"({"role":"view"})");
}

// The API's code and message come back unchanged, and the exit status follows the code: forbidden
// 7, last_admin 4, not_on_record 3. A code the client does not know becomes "internal" with exit
// 1, keeping the message.
TEST_F(RemoteAccountsTest, TheAPIsRefusalsKeepTheirCodes) {
  UseAgentToken();
  struct Case {
    int status;
    std::string code;
    int exit;
  };
  for (const Case& c : std::vector<Case>{{403, "forbidden", 7}, {409, "last_admin", 4}, {404, "not_on_record", 3},
                                          {400, "no_such_code", 1}}) {
    // The handler is replaced on each pass, and it captures `c` by reference, so it answers with
    // the current case.
    fake_.set_handler([&](const FakeRequest&) { return APIError(c.status, c.code, "refused here"); });
    auto r = JSON({"user", "revoke", "--email", "a@example.com", "--ruc", "210000000019"});
    EXPECT_EQ(r.status, c.exit) << c.code;
    const std::string want = c.exit == 1 ? "internal" : c.code;
    EXPECT_NE(r.out.find(R"("code":")" + want + R"(","message":"refused here")"), std::string::npos) << r.out;
  }
}

TEST_F(RemoteAccountsTest, UserRevokeSendsTheAddressTrimmedInLowerCase) {
  LogIn();
  fake_.set_handler([](const FakeRequest&) { return OK("{}"); });
  auto r = Text({"user", "revoke", "--email", " A@Example.COM ", "--ruc", "210000000019", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would revoke the role of a@example.com on emisor 210000000019\n");
  const FakeRequest req = Only();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.target, "/v1/emisores/210000000019/members/a@example.com?dry_run=true");
}

// The second member's granted_at is "x", and the list still succeeds, so the client does not parse
// that field for text output.
TEST_F(RemoteAccountsTest, UserListCopiesTheAnsweredMembers) {
  LogIn();
  fake_.set_handler([](const FakeRequest&) {
    return OK(R"({"members":[{"email":"a@example.com","role":"admin","granted_at":"2026-10-10T12:00:00-03:00",)"
              R"("disabled":true},{"email":"b@example.com","name":"Bea\u0007","role":"view","granted_at":"x",)"
              R"("disabled":false}]})");
  });
  auto r = Text({"user", "list", "--ruc", "210000000019"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each row is the role padded, then the address, "(disabled)" when set, two spaces and the name.
  // The bell character in a name prints escaped as \a rather than raw.
  EXPECT_EQ(r.out, "admin  a@example.com (disabled)  \nview   b@example.com  Bea\\a\n");
  EXPECT_EQ(Only().path, "/v1/emisores/210000000019/members");

  // An empty list prints a sentence naming the RUC in text, and `[]` in JSON.
  fake_.set_handler([](const FakeRequest&) { return OK(R"({"members":[]})"); });
  EXPECT_EQ(Text({"user", "list", "--ruc", "210000000019"}).out, "nobody has a role on emisor 210000000019\n");
  EXPECT_NE(JSON({"user", "list", "--ruc", "210000000019"}).out.find(R"("members":[])"), std::string::npos);
}

// The body keeps the order name, ruc, environment, role, expires. The text shows the answered
// token, then the secret, then the warning that it is shown only this once.
TEST_F(RemoteAccountsTest, TokenCreateSendsTheFlagsAsTypedAndShowsTheSecretOnce) {
  LogIn();
  fake_.set_handler([](const FakeRequest&) {
    return OK(R"({"token":)" + std::string(kToken) + R"(,"secret":"tesk_secret"})");
  });
  auto r = Text({"token", "create", "--name", "tienda", "--ruc", "210000000019", "--role", "issue", "--env", "testing",
                 "--expires", "2027-03-31"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "made token 7 \"tienda\" for a@example.com, in DGI testing, expiring 2027-04-01T00:00:00-03:00\n"
            "tesk_secret\n"
            "This is the only time it is shown: set it as TESK_TOKEN where the program runs.\n");
  FakeRequest req = Only();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/tokens");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.body,
            R"({"name":"tienda","ruc":"210000000019","environment":"testing","role":"issue","expires":"2027-03-31"})");

  // A dry run shows no secret, whatever the API answered.
  auto dry = JSON({"token", "create", "--name", "tienda", "--env", "testing", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find(R"("secret":"","dry_run":true)"), std::string::npos) << dry.out;
  req = Only();
  EXPECT_EQ(req.query, "dry_run=true");
  EXPECT_EQ(req.body, R"({"name":"tienda","environment":"testing"})");
}

// An agent token is refused for making tokens even when a saved login exists. The refusal has exit
// 7 and happens before any request.
TEST_F(RemoteAccountsTest, AnAgentTokenCannotMakeTokensEvenBesideASavedLogin) {
  LogIn();
  UseAgentToken();
  fake_.set_handler([](const FakeRequest&) { return OK(R"({"token":)" + std::string(kToken) + R"(,"secret":"s"})"); });
  auto r = Text({"token", "create", "--name", "n", "--env", "testing"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "error: an agent token cannot make tokens\nhint: unset TESK_TOKEN and use your own login (tesk "
                   "login)\n");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RemoteAccountsTest, TokenListAndRevoke) {
  UseAgentToken();
  fake_.set_handler([](const FakeRequest& req) {
    if (req.method == "DELETE") return OK("{}");
    return OK(R"({"tokens":[)" + std::string(kToken) + "]}");
  });
  // kToken has no last-use field, and the text reads "never used".
  auto listed = Text({"token", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "7 a@example.com agent \"tienda\" (emisor 210000000019, at most issue, in DGI testing), never used, "
            "expiring 2027-04-01T00:00:00-03:00\n");
  EXPECT_EQ(Only().path, "/v1/tokens");

  auto revoked = Text({"token", "revoke", "--id", "7", "--dry-run"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "would revoke token 7\n");
  const FakeRequest req = Only();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.target, "/v1/tokens/7?dry_run=true");

  fake_.set_handler([](const FakeRequest&) { return OK(R"({"tokens":[]})"); });
  EXPECT_EQ(Text({"token", "list"}).out, "no tokens\n");
}

}  // namespace
}  // namespace tesk::cli
