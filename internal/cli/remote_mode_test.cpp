// The saved login, the choice of server and token, the local-or-remote
// rule of the emisor commands and the API client's errors as failures, run
// in this process against fakes on 127.0.0.1 and a temporary configuration
// directory.
#include "internal/cli/remote_mode.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sys/http.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;
using tesk::testing::TempDir;

// Gives the Failure carried by `err`, or a Failure coded "(none)" holding the bare message, so a
// code comparison on a plain error fails with a readable value.
Failure FailureIn(const base::Error& err) {
  if (const Failure* f = FailureOf(err)) return *f;
  return Failure("(none)", err.message(), "");
}

// getenv reads only the given map, so the real process environment never reaches a test; a name
// not in the map reads as empty, like an unset variable.
Dependencies Deps(std::map<std::string, std::string> env) {
  Dependencies deps;
  // The map is captured by value, so the lambda stays valid after Deps returns.
  deps.getenv = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  return deps;
}

// Lists a directory's names without "." and "..", in readdir order; a directory that will not open
// gives an empty list. Used to prove that no temporary file is left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Keeps only the permission bits; a failed stat gives 0, which matches no expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(SavedLogin, PathFollowsTheConfigurationDirectory) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;  // "" for an error
    std::string error;
  };
  // The second case shows an empty XDG_CONFIG_HOME treated as unset, so HOME/.config is used; the
  // last shows both variables absent.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/ana"}}, "/cfg/tesk/login.json", ""},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/ana"}}, "/home/ana/.config/tesk/login.json", ""},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/ana"}}, "", "path in $XDG_CONFIG_HOME is relative"},
      {{}, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    auto path = loginPath(Deps(c.env));
    if (c.path.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), c.error);
    } else {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(SavedLogin, WrittenForItsOwnerAloneAndReadBack) {
  TempDir home("tesk-login-");
  // Only XDG_CONFIG_HOME is set, pointing into the temporary directory, so the real configuration
  // is never touched.
  const auto deps = Deps({{"XDG_CONFIG_HOME", home.Join("config")}});
  // Before any save, the missing file loads as an empty optional, not an error.
  auto none = loadLogin(deps);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  auto path = saveLogin(deps, {"https://api.orvalia.example", "ana@example.com", "tok-1"});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, home.Join("config/tesk/login.json"));
  // The exact bytes: keys in Fields order, two-space indent, and no final newline.
  EXPECT_EQ(tesk::testing::ReadFile(*path),
            "{\n  \"server\": \"https://api.orvalia.example\",\n  \"email\": \"ana@example.com\",\n  \"token\": "
            "\"tok-1\"\n}");
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(ModeOf(home.Join("config/tesk")), 0700u);
  // Only login.json remains, so the ".login-" temporary was renamed away.
  EXPECT_EQ(Entries(home.Join("config/tesk")), std::vector<std::string>{"login.json"});

  // A write that fails leaves the earlier login and no temporary file.
  sys::FaultEnv faulty;
  // The first write through the FaultEnv fails with ENOSPC, aborting the replacement part-way.
  faulty.FailNth(sys::FaultEnv::Op::Write, 1, ENOSPC);
  auto failed = saveLogin(deps, {"https://other.example", "bob@example.com", "tok-2"}, faulty);
  ASSERT_FALSE(failed);
  // The failed save removed its temporary file and left login.json in place.
  EXPECT_EQ(Entries(home.Join("config/tesk")), std::vector<std::string>{"login.json"});
  auto kept = loadLogin(deps);
  ASSERT_TRUE(kept && *kept);
  // The earlier token survives the failed save.
  EXPECT_EQ((*kept)->token, "tok-1");

  // An unknown key beside the three known ones still loads.
  tesk::testing::WriteFile(*path, R"({"server":"https://a.example","email":"e@x.uy","token":"t","extra":[1]})");
  auto extra = loadLogin(deps);
  ASSERT_TRUE(extra && *extra) << (extra ? "" : extra.error().message());
  EXPECT_EQ((*extra)->email, "e@x.uy");

  // An array, truncated JSON and an empty file each count as damage, and each message starts with
  // the path.
  for (const char* damaged : {R"(["https://a.example"])", "{\"server\":", ""}) {
    tesk::testing::WriteFile(*path, damaged);
    auto read = loadLogin(deps);
    ASSERT_FALSE(read) << damaged;
    EXPECT_TRUE(read.error().message().starts_with(*path + " is damaged; remove it and log in again: "))
        << read.error().message();
  }
}

class RemoteClientTest : public ::testing::Test {
 protected:
  // The fake answers every request with the same successful body, so these tests only inspect what
  // was sent.
  RemoteClientTest() : fake_([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"ok":true,"data":{"email":"ana@example.com"}})"};
  }) {}

  void SaveLogin(const std::string& server, const std::string& token) {
    // Saves through the real saveLogin into this test's configuration directory.
    auto st = saveLogin(Deps({{"XDG_CONFIG_HOME", home_.path()}}), {server, "ana@example.com", token});
    ASSERT_TRUE(st) << st.error().message();
  }
  std::map<std::string, std::string> Env(std::map<std::string, std::string> more) {
    // Every environment gets the test's configuration directory, so remoteClient finds the login
    // saved there.
    more["XDG_CONFIG_HOME"] = home_.path();
    return more;
  }

  TempDir home_{"tesk-remote-"};
  FakeServer fake_;
};

TEST_F(RemoteClientTest, TokenFromTheEnvironmentOrTheSavedLogin) {
  SaveLogin(fake_.base_url(), "saved-token");
  struct Case {
    std::map<std::string, std::string> env;
    std::string server;
    std::string source;
  };
  // Case 1 trims TESK_SERVER's trailing slashes. Cases 2 and 3 show an empty or absent TESK_TOKEN
  // using the saved login and ignoring TESK_SERVER, even one on a dead port. Case 4 falls back on
  // kServiceAPIURL.
  const Case cases[] = {
      {{{"TESK_TOKEN", "agent"}, {"TESK_SERVER", fake_.base_url() + "//"}}, fake_.base_url(), "TESK_TOKEN"},
      {{{"TESK_TOKEN", ""}, {"TESK_SERVER", "http://127.0.0.1:1"}}, fake_.base_url(), "login"},
      {{{"TESK_SERVER", "http://127.0.0.1:1"}}, fake_.base_url(), "login"},
      {{{"TESK_TOKEN", "agent"}}, std::string(kServiceAPIURL), "TESK_TOKEN"},
  };
  for (const auto& c : cases) {
    auto made = remoteClient(Deps(Env(c.env)), "testing");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->client.Server(), c.server);
    EXPECT_EQ(made->source, c.source);
    EXPECT_EQ(made->client.Environment(), "testing");
  }
  // An empty environment name must send no Tesk-Environment value, and the saved token goes out as
  // a bearer token.
  auto made = remoteClient(Deps(Env({})), "");
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->client.call(base::Context::Background(), "GET", "/v1/me", {}, api::Payload::None(), nullptr));
  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer saved-token");
  EXPECT_EQ(seen[0].Header("Tesk-Environment"), "");
}

TEST_F(RemoteClientTest, NoLoginIsUnauthenticatedBeforeAnyRequest) {
  auto made = remoteClient(Deps(Env({{"TESK_SERVER", fake_.base_url()}})), "");
  ASSERT_FALSE(made);
  const Failure f = FailureIn(made.error());
  EXPECT_EQ(f.code, "unauthenticated");
  EXPECT_EQ(f.message, "not logged in to the tesk API");
  EXPECT_EQ(f.hint, "run `tesk login --email <you>`; an agent sets TESK_TOKEN to a token from `tesk token create`");
  // Nothing reached the fake: the missing login is found before any request is sent.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RemoteClientTest, OnlyHTTPSOrLoopbackServers) {
  const std::string port = std::to_string(fake_.port());
  struct Case {
    std::string server;
    bool refused;
  };
  // Refused are plain http to a non-loopback host, another scheme and an unparseable URL. Accepted
  // are loopback by IPv4, IPv6 and name, and any https server.
  const Case cases[] = {
      {"http://10.0.0.1", true},
      {"ftp://127.0.0.1/", true},
      {"not a url", true},
      {"http://127.0.0.1:" + port, false},
      {"http://[::1]:" + port, false},
      {"http://localhost:" + port, false},
      {"https://api.orvalia.example", false},
  };
  for (const auto& c : cases) {
    auto made = remoteClient(Deps(Env({{"TESK_TOKEN", "secret-agent"}, {"TESK_SERVER", c.server}})), "");
    ASSERT_EQ(!made, c.refused) << c.server;
    if (!c.refused) continue;
    const Failure f = FailureIn(made.error());
    EXPECT_EQ(f.code, "usage") << c.server;
    std::string shown = c.server;
    while (shown.ends_with("/")) shown.pop_back();
    EXPECT_EQ(f.message, base::Format("%q is not an https:// address of the tesk API", shown));
    EXPECT_EQ(f.hint, kInsecureServerHint);
    // The agent's token must not appear anywhere in the error text.
    EXPECT_EQ(made.error().message().find("secret-agent"), std::string::npos);
  }
  // The same refusal from a saved login, and from a client made by hand.
  SaveLogin("http://10.0.0.1", "saved");
  auto saved = remoteClient(Deps(Env({})), "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(FailureIn(saved.error()).code, "usage");
  auto sent = api::NewClient("http://10.0.0.1", "t").call(base::Context::Background(), "GET", "/v1/me", {},
                                                          api::Payload::None(), nullptr);
  ASSERT_FALSE(sent);
  EXPECT_EQ(FailureIn(remoteError(sent.error())).code, "usage");
  // localhost answers through the fake.
  auto local = remoteClient(Deps(Env({{"TESK_TOKEN", "a"}, {"TESK_SERVER", "http://localhost:" + port}})), "");
  ASSERT_TRUE(local);
  auto st = local->client.call(base::Context::Background(), "GET", "/v1/me", {}, api::Payload::None(), nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

// A build left with its reserved default address says so when that address
// answers nothing, and how to name the API; another server's silence is
// the usual server_unavailable.
TEST(RemoteError, TheBuiltInAddressThatReachesNoOne) {
  const std::string builtIn(kServiceAPIURL);
  // The check below looks only for ".example"; a build whose address lacks it skips this test.
  if (builtIn.find(".example") == std::string::npos) GTEST_SKIP() << "built for " << builtIn;
  // An unreachable error quoting the built-in URL, shaped like a failed login request.
  const base::Error nowhere = base::Errorf("%w: Post \"%s/v1/logins\": no such host", api::ErrUnreachable, builtIn);
  const Failure f = FailureIn(remoteError(nowhere));
  EXPECT_EQ(f.code, "server_unavailable");
  EXPECT_EQ(f.message, "this build of tesk names no tesk API: its built-in address " + builtIn + " reaches no one (" +
                           nowhere.message() + ")");
  EXPECT_EQ(f.hint,
            "name the tesk API: tesk login --server https://<API>, TESK_SERVER beside TESK_TOKEN, or build tesk with "
            "cmake -DTESK_API_URL=https://<API>");
  // A host under ".com.uy" ends in none of the reserved names, so it gets the ordinary unreachable
  // message.
  const Failure other = FailureIn(remoteError(
      base::Errorf("%w: Post \"https://api.example.com.uy/v1/logins\": no such host", api::ErrUnreachable)));
  EXPECT_EQ(other.message.find("names no tesk API"), std::string::npos);
}

TEST(RemoteError, APIErrorsBecomeFailures) {
  // Builds an api::Error with status 400 and the given code, hint and optional data text.
  auto api_error = [](std::string code, std::string hint, std::optional<std::string> data = std::nullopt) {
    api::Error e;
    e.Status = 400;
    e.Code = std::move(code);
    e.Message = "the API's message";
    e.Hint = std::move(hint);
    e.Data = std::move(data);
    return api::MakeError(std::move(e));
  };
  struct Case {
    std::string name;
    base::Error err;
    std::string code;
    std::string message;
    std::string hint;
    int exit;
  };
  const base::Error unreachable = base::Errorf("%w: answer 500 without an error", api::ErrUnreachable);
  // The exit column ties each resulting code to ExitCodeOf: a kept table code 4, `internal` 1,
  // `unauthenticated` 7, `server_unavailable` 6. The "get: " prefix shows outer wrapping kept in
  // the message.
  const Case cases[] = {
      {"kept code", api_error("sale_invalid", "fix it"), "sale_invalid", "the API's message", "fix it", 4},
      {"outside the table", api_error("not_a_code", "wait"), "internal", "the API's message", "wait", 1},
      {"the emisor's first report day", api_error("before_reports", "wait"), "profile_incomplete",
       "the API's message (reports_since in the emisor's profile)",
       "the emisor's profile says DGI expects its daily reports from reports_since on, so no CFE is signed before "
       "that day; if the day is wrong, correct reports_since with `tesk profile set <profile.json> --ruc <RUC>`",
       4},
      {"pending login", api_error("login_pending", "poll"), "internal", "the API's message", "poll", 1},
      {"unauthenticated", api_error("unauthenticated", "theirs"), "unauthenticated", "the API's message",
       "log in again with `tesk login --email <you>`, or set TESK_TOKEN to a token in force", 7},
      {"unreachable", base::Errorf("get: %w", unreachable), "server_unavailable",
       "get: the tesk API could not be reached: answer 500 without an error",
       "check the connection and try again; TESK_SERVER or the saved login says which server", 6},
      {"unusable", api::Unusable(base::Errorf("answer 500 without an error")), "server_unavailable",
       "the tesk API answered with something unusable: answer 500 without an error",
       "the server answered, so the connection works: check that TESK_SERVER or the saved login names the tesk API; "
       "if it does, try again later, and report it with the exact command if it lasts",
       6},
      {"another's certificate",
       base::Errorf("%w: Get \"https://api.example\": %w: the TLS certificate that answered for api.example is not "
                    "trusted",
                    api::ErrUnreachable, sys::ErrCertificateRefused),
       "server_unavailable",
       "the tesk API could not be reached: Get \"https://api.example\": certificate refused: the TLS certificate "
       "that answered for api.example is not trusted",
       "the certificate that answered is not the tesk API's: check that TESK_SERVER or the saved login names the "
       "tesk API, and that no proxy on this network stands in for it",
       6},
  };
  for (const auto& c : cases) {
    const base::Error got = remoteError(c.err);
    const Failure f = FailureIn(got);
    EXPECT_EQ(f.code, c.code) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_EQ(f.hint, c.hint) << c.name;
    EXPECT_EQ(ExitCodeOf(f.code), c.exit) << c.name;
  }
  // An interrupt stays the interrupt; another error stays itself.
  const base::Error cancelled =
      base::Errorf("%w: %w", api::ErrUnreachable, base::Errorf("Get \"x\": %w", base::ErrCanceled));
  EXPECT_EQ(FailureOf(remoteError(cancelled)), nullptr);
  EXPECT_TRUE(base::Is(remoteError(cancelled), base::ErrCanceled));
  // An error unknown to remoteError keeps its message and gains no Failure.
  EXPECT_EQ(remoteError(base::Error("json: bad")).message(), "json: bad");
  EXPECT_EQ(FailureOf(remoteError(base::Error("json: bad"))), nullptr);

  // Problems: a list, an empty list, or none.
  auto problems = problemsOf(remoteError(
      api_error("sale_invalid", "", R"({"problems":[{"field":"items","message":"empty","x":1},{"field":"","message":"m"}]})")));
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->size(), 2u);
  EXPECT_EQ((*problems)[0].field, "items");
  EXPECT_EQ((*problems)[1].message, "m");
  // Data without a `problems` key gives an empty list, not nullopt.
  auto empty = problemsOf(api_error("profile_invalid", "", R"({"other":1})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // No data, array data and a non-API error all give nullopt.
  EXPECT_FALSE(problemsOf(api_error("forbidden", "")));
  EXPECT_FALSE(problemsOf(api_error("forbidden", "", "[1,2]")));
  EXPECT_FALSE(problemsOf(base::Error("plain")));
}

TEST(RemoteError, RolesSortedByRUC) {
  // Given out of order; the result must ascend by RUC.
  auto roles = describeRoles({{"219999990016", "admin"}, {"210000000019", "viewer"}, {"215555550014", "issuer"}});
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].ruc, "210000000019");
  EXPECT_EQ(roles[0].role, "viewer");
  EXPECT_EQ(roles[1].ruc, "215555550014");
  EXPECT_EQ(roles[2].ruc, "219999990016");
}

TEST(EmisorMode, RoadAndEnvironment) {
  struct Case {
    std::map<std::string, std::string> flags;
    std::string ruc;  // "" with an error
    std::string error;
  };
  // Exactly one of --ruc and --ledger must be given, and an empty --ruc counts as missing. The
  // environment name is case-sensitive, so "Testing" is refused as `usage`.
  const Case cases[] = {
      {{{"ruc", "210000000019"}, {"env", "production"}}, "210000000019", ""},
      {{{"ledger", "a.sqlite"}}, "", ""},
      {{{"ruc", "210000000019"}, {"env", "Testing"}}, "", "unknown DGI environment \"Testing\""},
      {{{"ruc", ""}}, "", "give either --ledger (local) or --ruc (through the tesk API), not both nor neither"},
      {{{"ruc", "210000000019"}, {"ledger", "a.sqlite"}}, "",
       "give either --ledger (local) or --ruc (through the tesk API), not both nor neither"},
  };
  for (const auto& c : cases) {
    Invocation inv;
    // Only flag_values is filled; emisorMode reads nothing else from this Invocation.
    for (const auto& [name, value] : c.flags) inv.flag_values[name] = value;
    auto mode = emisorMode(inv);
    if (!c.error.empty()) {
      ASSERT_FALSE(mode) << c.error;
      EXPECT_EQ(FailureIn(mode.error()).code, "usage");
      EXPECT_EQ(FailureIn(mode.error()).message, c.error);
      continue;
    }
    ASSERT_TRUE(mode) << mode.error().message();
    EXPECT_EQ(mode->ruc, c.ruc);
  }
}

TEST(EmisorMode, OpenLedgerChecksItsEnvironment) {
  TempDir dir("tesk-emisor-mode-");
  const std::string path = dir.Join("219999990016.testing.sqlite");
  {
    // Creates a ledger for the testing environment; the inner scope closes it before the opens
    // below.
    auto l = ledger::Create(path, "testing", base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0));
    ASSERT_TRUE(l) << l.error().message();
  }
  const auto ctx = base::Context::Background();
  auto open = openEmisorLedger(ctx, path, "testing", false);
  ASSERT_TRUE(open) << open.error().message();
  open->Close();

  // Opening for another environment must fail with environment_mismatch.
  auto mismatch = openEmisorLedger(ctx, path, "production", false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(FailureIn(mismatch.error()).code, "environment_mismatch");
  EXPECT_EQ(FailureIn(mismatch.error()).message, "the ledger belongs to DGI testing, not production");
  // The ledger was closed: it opens again for writing.
  auto again = openEmisorLedger(ctx, path, "", false);
  ASSERT_TRUE(again);

  // A path with no file must give ledger_not_found rather than a new ledger.
  auto missing = openEmisorLedger(ctx, dir.Join("210000000019.testing.sqlite"), "", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(FailureIn(missing.error()).code, "ledger_not_found");
  EXPECT_TRUE(FailureIn(missing.error()).message.starts_with("no ledger at this path: "))
      << FailureIn(missing.error()).message;
}

}  // namespace
}  // namespace tesk::cli
