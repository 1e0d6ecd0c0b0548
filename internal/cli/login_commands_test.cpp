// login, logout and whoami against a fake API on 127.0.0.1: as functions
// with test clocks and waits, and once through the built tesk.
#include "internal/cli/login_commands.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/testing.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;
using tesk::testing::TempDir;

// The fixed start instant of the test clock; deps_.now is always kT0 plus the time spent in waits.
const base::Time kT0 = base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0);

FakeResponse JSON(int status, std::string body) { return FakeResponse{status, "application/json", std::move(body)}; }

// An API refusal in the envelope the client reads; its message is "the API says <code>", which the
// unauthenticated refusal case expects verbatim.
FakeResponse APIError(int status, std::string code) {
  return JSON(status, base::Format(R"({"ok":false,"error":{"code":%q,"message":"the API says %s"}})", code, code));
}

// Gives a placeholder Failure with code "(none)" when the error carries none, so a wrong error
// shows up as a readable mismatch in the expectations.
Failure FailureIn(const base::Error& err) {
  if (const Failure* f = FailureOf(err)) return *f;
  return Failure("(none)", err.message(), "");
}

// A command's run with test clocks that move only when it waits.
class LoginTest : public ::testing::Test {
 protected:
  // Both clocks advance only inside deps_.wait, by exactly the duration asked, so a test can tell
  // how long a command waited without sleeping.
  LoginTest() {
    deps_.now = [this] { return kT0 + elapsed_; };
    deps_.steady_now = [this] { return std::chrono::steady_clock::time_point{} + elapsed_; };
    deps_.wait = [this](const base::Context& ctx, base::Duration d) -> base::Status {
      // requests_before is how many requests the fake had seen when the wait began, which proves
      // each poll follows a full wait rather than coming at once.
      waits_.push_back({d, fake_ ? fake_->requests().size() : 0});
      // cancel_at_wait_ counts waits from 1; 0 never cancels. Cancelling before the Done check
      // makes that wait return the context's error without moving the clock.
      if (cancel_at_wait_ != 0 && waits_.size() == cancel_at_wait_) ctx.Cancel();
      if (ctx.Done()) return ctx.Err();
      elapsed_ += d;
      return base::Ok();
    };
    deps_.host_name = [] { return std::string("notebook"); };
    // getenv answers only from env_, so the real environment of the test process cannot change a
    // command's behaviour.
    deps_.getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    // Points the config home into the temp dir, so a saved login lands at LoginFile().
    env_["XDG_CONFIG_HOME"] = home_.path();
  }

  // Replaces the fake, so requests() counts only what this server got.
  void Serve(FakeServer::Handler h) { fake_ = std::make_unique<FakeServer>(std::move(h)); }

  // Fills every flag of the command with its default, then the given overrides, as the tool's flag
  // parsing would, and runs it with the test dependencies.
  RunOutcome Run(std::string_view command, std::map<std::string, std::string> flags = {}) {
    Invocation inv;
    inv.tool = &Client();
    inv.command = Client().Lookup(command);
    for (const auto& f : inv.command->flags) inv.flag_values[f.name] = f.default_value;
    for (const auto& [k, v] : flags) inv.flag_values[k] = v;
    inv.deps = &deps_;
    Streams streams{in_, out_, err_};
    return inv.command->run(ctx_, inv, streams);
  }

  // Renders a result through the command's own text writer.
  std::string Text(std::string_view command, const Record& r) {
    StringWriter w;
    Client().Lookup(command)->write_text(w, r);
    return w.str();
  }

  std::string LoginFile() const { return home_.Join("tesk/login.json"); }

  // The start of a login expiring at `expires` (RFC 3339).
  static FakeResponse Started(const std::string& expires) {
    return JSON(200, base::Format(R"({"ok":true,"data":{"email":"a@b.uy","expires_at":%q,"user_code":"WXYZ-1234",)"
                                  R"("poll_secret":"poll-1"}})",
                                  expires));
  }

  struct Waited {
    base::Duration d;
    size_t requests_before;
  };

  TempDir home_{"tesk-login-"};
  std::map<std::string, std::string> env_;
  Dependencies deps_;
  base::Duration elapsed_{0};
  std::vector<Waited> waits_;
  size_t cancel_at_wait_ = 0;
  std::unique_ptr<FakeServer> fake_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  StringReader in_;
  StringWriter out_, err_;
};

// Traces a full login: one start request, three collects (pending, pending, token) and one /v1/me,
// which makes five requests in all. There are three waits, one before each collect, so wait i
// comes after i+1 requests.
TEST_F(LoginTest, ConfirmedAfterTwoPendingPolls) {
  int polls = 0;
  // An expiry with a -3h offset; the expected waiting line below uses the local clock, not the
  // offset written in the string.
  const std::string expires = base::FormatRFC3339(kT0 + std::chrono::minutes(15), -3 * 3600);
  Serve([&](const FakeRequest& r) {
    if (r.path == "/v1/login") return Started(expires);
    if (r.path == "/v1/login/collect") {
      return ++polls <= 2 ? APIError(428, "login_pending") : JSON(200, R"({"ok":true,"data":{"token":"tok-new"}})");
    }
    // The emisores come out of RUC order here, so the result's sorting by RUC is what the JSON
    // check below shows.
    return JSON(200, R"({"ok":true,"data":{"email":"A@B.uy","token":{"id":3,"kind":"cli","name":"notebook"},)"
                     R"("emisores":[{"ruc":"219999990016","role":"viewer"},{"ruc":"210000000019","role":"admin"}]}})");
  });
  // TESK_TOKEN only adds a note to the text; /v1/me is still asked with the new token, as seen[4]
  // shows.
  env_["TESK_TOKEN"] = "agent";
  // The trailing slash is given on purpose; the saved server and result use base_url() without it.
  auto ran = Run("login", {{"email", "a@b.uy"}, {"server", fake_->base_url() + "/"}});
  ASSERT_FALSE(ran.error) << ran.error->message();

  const auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body, R"({"email":"a@b.uy","client":"cli","device":"notebook"})");
  // The start request goes out without any token.
  EXPECT_EQ(seen[0].Header("Authorization"), "");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(seen[i].body, R"({"poll_secret":"poll-1"})");
  EXPECT_EQ(seen[4].path, "/v1/me");
  EXPECT_EQ(seen[4].Header("Authorization"), "Bearer tok-new");
  // Each poll comes after a full interval, never at once.
  ASSERT_EQ(waits_.size(), 3u);
  for (size_t i = 0; i < waits_.size(); ++i) {
    EXPECT_EQ(waits_[i].d, std::chrono::seconds(5));
    EXPECT_EQ(waits_[i].requests_before, i + 1);
  }

  // The hour and minute of the expiry in local time, which the waiting line prints.
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(kT0 + std::chrono::minutes(15)));
  struct tm local {};
  localtime_r(&secs, &local);
  EXPECT_EQ(err_.str(), base::Format("A link to log in was mailed to a@b.uy. Open it and confirm if the page shows "
                                     "this code:\n\n    WXYZ-1234\n\nWaiting until %02d:%02d... (if no mail comes, "
                                     "check the address: only people with a role get one)\n",
                                     local.tm_hour, local.tm_min));
  // The saved email is the API's spelling, not the typed --email.
  EXPECT_EQ(tesk::testing::ReadFile(LoginFile()),
            base::Format("{\n  \"server\": %q,\n  \"email\": \"A@B.uy\",\n  \"token\": \"tok-new\"\n}", fake_->base_url()));
  EXPECT_EQ(base::json::Dump(ran.result->ToJSON()),
            base::Format(R"({"server":%q,"email":"A@B.uy","saved":%q,"emisores":[{"ruc":"210000000019","role":"admin"},)"
                         R"({"ruc":"219999990016","role":"viewer"}]})",
                         fake_->base_url(), LoginFile()));
  EXPECT_EQ(Text("login", *ran.result),
            "logged in to " + fake_->base_url() +
                " as A@B.uy\n  210000000019  admin\n  219999990016  viewer\nnote: TESK_TOKEN is set, and wins over "
                "this login while it is\n");
}

// For an expiry already past, the wait ends at 16 minutes. For an expiry 30 minutes out, it ends
// at expiry plus a minute, 31. Either end may overshoot by less than one 5-second poll interval.
TEST_F(LoginTest, APendingLoginEndsAtTheLaterOfItsExpiryAndSixteenMinutes) {
  struct Case {
    base::Duration expires_in;
    base::Duration ends_after;
  };
  const Case cases[] = {
      {-std::chrono::minutes(1), std::chrono::minutes(16)},
      {std::chrono::minutes(30), std::chrono::minutes(31)},
  };
  for (const auto& c : cases) {
    // elapsed_ would otherwise carry over from the previous case.
    elapsed_ = base::Duration{0};
    const std::string expires = base::FormatRFC3339(kT0 + c.expires_in, 0);
    Serve([&](const FakeRequest& r) {
      return r.path == "/v1/login" ? Started(expires) : APIError(428, "login_pending");
    });
    auto ran = Run("login", {{"email", "a@b.uy"}, {"server", fake_->base_url()}});
    ASSERT_TRUE(ran.error);
    const Failure f = FailureIn(*ran.error);
    EXPECT_EQ(f.code, "login_invalid");
    EXPECT_EQ(f.message, "the login expired before it was confirmed");
    EXPECT_EQ(f.hint, "run `tesk login` again");
    EXPECT_GE(elapsed_, c.ends_after);
    EXPECT_LT(elapsed_, c.ends_after + std::chrono::seconds(5));
    // value_or(true) makes a failure to check count as the file existing.
    EXPECT_FALSE(sys::Exists(LoginFile()).value_or(true));
  }
}

TEST_F(LoginTest, Refusals) {
  struct Case {
    std::string name;
    std::string server;  // "" for the fake's
    std::string expires;
    FakeResponse poll;
    std::string code;
    std::string message;
    bool any_request;
  };
  const std::string later = base::FormatRFC3339(kT0 + std::chrono::minutes(15), 0);
  const Case cases[] = {
      {"invalid", "", later, APIError(410, "login_invalid"), "login_invalid",
       "the login expired before it was confirmed", true},
      {"unauthenticated", "", later, APIError(401, "unauthenticated"), "unauthenticated", "the API says unauthenticated",
       true},
      {"expiry", "", "soon", FakeResponse{}, "server_unavailable",
       "the tesk API answered with something unusable: the API gave an expiry that is not a time: \"soon\"", true},
      {"no token", "", later, JSON(200, R"({"ok":true,"data":{}})"), "server_unavailable",
       "the tesk API answered with something unusable: the tesk API's answer to POST /v1/login/collect holds no "
       "token",
       true},
      {"plain http", "http://example.test", later, FakeResponse{}, "usage",
       "\"http://example.test\" is not an https:// address of the tesk API", false},
  };
  for (const auto& c : cases) {
    // The handler captures c by reference; c lives through this iteration's run.
    Serve([&](const FakeRequest& r) { return r.path == "/v1/login" ? Started(c.expires) : c.poll; });
    auto ran = Run("login", {{"email", "a@b.uy"}, {"server", c.server.empty() ? fake_->base_url() : c.server}});
    ASSERT_TRUE(ran.error) << c.name;
    const Failure f = FailureIn(*ran.error);
    EXPECT_EQ(f.code, c.code) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_EQ(!fake_->requests().empty(), c.any_request) << c.name;
    EXPECT_FALSE(sys::Exists(LoginFile()).value_or(true)) << c.name;
  }
  // login_invalid leaves the tool with exit code 4.
  EXPECT_EQ(ExitCodeOf("login_invalid"), 4);

  // An interrupt while waiting ends the run with nothing saved.
  waits_.clear();
  // Cancelling at the first wait means the collect, which would hand out a token, is never asked;
  // only the start request reaches the fake.
  cancel_at_wait_ = 1;
  Serve([&](const FakeRequest& r) {
    return r.path == "/v1/login" ? Started(later) : JSON(200, R"({"ok":true,"data":{"token":"t"}})");
  });
  auto ran = Run("login", {{"email", "a@b.uy"}, {"server", fake_->base_url()}});
  ASSERT_TRUE(ran.error);
  EXPECT_TRUE(base::Is(*ran.error, base::ErrCanceled));
  EXPECT_EQ(fake_->requests().size(), 1u);
  EXPECT_FALSE(sys::Exists(LoginFile()).value_or(true));
}

TEST_F(LoginTest, Logout) {
  // Every request gets 401. For the saved-token logout below, that counts as revoked, and the
  // login file is still removed.
  Serve([](const FakeRequest&) { return APIError(401, "unauthenticated"); });
  // Without a saved login, logout succeeds; the single request counted at seen below shows this
  // run sent none.
  auto none = Run("logout");
  ASSERT_FALSE(none.error);
  EXPECT_EQ(base::json::Dump(none.result->ToJSON()), R"({"was_logged_in":false})");
  EXPECT_EQ(Text("logout", *none.result), "not logged in\n");

  ASSERT_TRUE(saveLogin(deps_, {fake_->base_url(), "ana@b.uy", "saved-token"}));
  // TESK_TOKEN is set, but logout revokes the saved token, as the Authorization header shows.
  env_["TESK_TOKEN"] = "agent-token";
  auto out = Run("logout");
  ASSERT_FALSE(out.error) << out.error->message();
  const auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/logout");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer saved-token");
  EXPECT_FALSE(sys::Exists(LoginFile()).value_or(true));
  EXPECT_EQ(base::json::Dump(out.result->ToJSON()),
            base::Format(R"({"server":%q,"email":"ana@b.uy","was_logged_in":true})", fake_->base_url()));
  EXPECT_EQ(Text("logout", *out.result), "logged out of " + fake_->base_url() + " (ana@b.uy)\n");

  // Another refusal keeps the saved login; a damaged one stays as it is.
  ASSERT_TRUE(saveLogin(deps_, {fake_->base_url(), "ana@b.uy", "saved-token"}));
  // Swaps the handler on the same fake; any refusal other than 401 fails the logout and keeps the
  // file.
  fake_->set_handler([](const FakeRequest&) { return APIError(403, "forbidden"); });
  auto refused = Run("logout");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(FailureIn(*refused.error).code, "forbidden");
  EXPECT_TRUE(sys::Exists(LoginFile()).value_or(false));
  // "[1]" is valid JSON but not a login object; the error names the file, and the file is left
  // byte for byte.
  tesk::testing::WriteFile(LoginFile(), "[1]");
  auto damaged = Run("logout");
  ASSERT_TRUE(damaged.error);
  EXPECT_TRUE(damaged.error->message().starts_with(LoginFile() + " is damaged; remove it and log in again: "));
  EXPECT_EQ(tesk::testing::ReadFile(LoginFile()), "[1]");
}

// With neither TESK_TOKEN nor a saved login, whoami fails as unauthenticated (exit 7) before
// contacting the API.
TEST_F(LoginTest, Whoami) {
  Serve([](const FakeRequest&) {
    return JSON(200, R"({"ok":true,"data":{"email":"bot@b.uy","token":{"id":7,"email":"bot@b.uy","kind":"agent",)"
                     R"("name":"ci \"nightly\"","environment":"testing","created_at":"2026-10-10T12:00:00-03:00",)"
                     R"("revoked":false},"emisores":[]}})");
  });
  auto none = Run("whoami");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(FailureIn(*none.error).code, "unauthenticated");
  EXPECT_EQ(ExitCodeOf("unauthenticated"), 7);
  EXPECT_TRUE(fake_->requests().empty());

  env_["TESK_TOKEN"] = "agent-token";
  // TESK_SERVER gives the address when the token comes from the environment.
  env_["TESK_SERVER"] = fake_->base_url();
  auto who = Run("whoami");
  ASSERT_FALSE(who.error) << who.error->message();
  const auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/me");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer agent-token");
  // whoami sends no Tesk-Environment header.
  EXPECT_EQ(seen[0].Header("Tesk-Environment"), "");
  // The quotes in the token name are escaped in the text. An environment-bound token adds the
  // ledger line, and an empty emisores list prints its own line.
  EXPECT_EQ(Text("whoami", *who.result),
            "bot@b.uy at " + fake_->base_url() +
                ", with the agent token \"ci \\\"nightly\\\"\" from TESK_TOKEN, never expiring\n"
                "  bound to DGI testing: every command with --ruc works in that ledger\n"
                "  no role on any emisor yet\n");
  EXPECT_EQ(base::json::Dump(who.result->ToJSON()),
            base::Format(R"({"server":%q,"source":"TESK_TOKEN","email":"bot@b.uy","token":{"id":7,"email":"bot@b.uy",)"
                         R"("kind":"agent","name":"ci \"nightly\"","environment":"testing",)"
                         R"("created_at":"2026-10-10T12:00:00-03:00","revoked":false},"emisores":[]})",
                         fake_->base_url()));
  // The example record is rendered like any result; the schema command shows the same example in
  // the binary test.
  EXPECT_EQ(Text("whoami", *WhoamiExample()),
            "noemi@example.com at " + std::string(kServiceAPIURL) +
                ", with the cli token \"notebook-noemi\" from login, expiring 2027-01-08T12:00:00-03:00\n"
                "  210000000019  admin\n");
}

// Runs the built binary through env. Unsetting TESK_TOKEN and TESK_SERVER keeps the caller's
// environment out, and TZ=UTC makes 12:15 at -03:00 print as 15:15.
TEST(LoginBinary, LogsInWhoamiAndLogsOut) {
  TempDir home("tesk-login-bin-");
  const std::string expires = "2026-11-10T12:15:00-03:00";
  FakeServer fake([&](const FakeRequest& r) {
    if (r.path == "/v1/login") {
      return JSON(200, base::Format(R"({"ok":true,"data":{"email":"a@b.uy","expires_at":%q,"user_code":"AB-12",)"
                                    R"("poll_secret":"p"}})",
                                    expires));
    }
    if (r.path == "/v1/login/collect") return JSON(200, R"({"ok":true,"data":{"token":"tok"}})");
    if (r.path == "/v1/logout") return JSON(200, R"({"ok":true})");
    return JSON(200, R"({"ok":true,"data":{"email":"a@b.uy","token":{"id":1,"kind":"cli","name":"n",)"
                     R"("created_at":"2026-11-10T12:00:00-03:00"},"emisores":[{"ruc":"210000000019","role":"admin"}]}})");
  });
  const std::string tool = std::string(TESK_BINARY_DIR) + "/cmd/tesk/tesk";
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "-u", "TESK_TOKEN", "-u", "TESK_SERVER", "XDG_CONFIG_HOME=" + home.path(),
                                     "TZ=UTC", tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return tesk::testing::RunCommand(argv);
  };
  auto login = run({"login", "-o", "json", "--email", "a@b.uy", "--server", fake.base_url() + "/"});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_EQ(login.err,
            "A link to log in was mailed to a@b.uy. Open it and confirm if the page shows this code:\n\n    AB-12\n\n"
            "Waiting until 15:15... (if no mail comes, check the address: only people with a role get one)\n");
  EXPECT_EQ(login.out, base::Format(R"({"ok":true,"command":"login","data":{"server":%q,"email":"a@b.uy","saved":%q,)"
                                    R"("emisores":[{"ruc":"210000000019","role":"admin"}]}})"
                                    "\n",
                                    fake.base_url(), home.Join("tesk/login.json")));

  auto who = run({"whoami", "-o", "text"});
  ASSERT_EQ(who.status, 0) << who.err;
  // No expiry on the token reads as "never expiring".
  EXPECT_EQ(who.out, "a@b.uy at " + fake.base_url() + ", with the cli token \"n\" from login, never expiring\n"
                     "  210000000019  admin\n");

  auto out = run({"logout", "-o", "text"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "logged out of " + fake.base_url() + " (a@b.uy)\n");

  auto schema = run({"schema", "whoami"});
  ASSERT_EQ(schema.status, 0);
  EXPECT_NE(schema.out.find("notebook-noemi"), std::string::npos);
}

// On a host without libcurl, a right address is not refused: the client
// says that the HTTP client cannot start and what to install.
TEST(ClientDeathTest, WithoutLibcurlACommandSaysWhatToInstall) {
  // The threadsafe style runs the death-test child by re-executing the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // Points the curl loader at a library file that does not exist, so starting the HTTP client
    // fails.
    sys::UseCurlLibraryFile("libtesk-absent.so.4");
    Dependencies d = DefaultDependencies();
    testing::SetEnvironment(d, {{"TESK_TOKEN", "agent-token"}, {"TESK_SERVER", "https://api.orvalia.example"}});
    const std::vector<std::string> runs[] = {
        {"whoami"}, {"login", "--server", "https://api.orvalia.example", "--email", "ana@example.com.uy"}};
    for (const auto& args : runs) {
      auto r = testing::RunToolRead(Client(), d, args);
      // One "code ~ message ~ hint" line per run, so the pattern below can match both runs.
      std::fprintf(stderr, "%s ~ %s ~ %s\n", r.code().c_str(), r.message().c_str(), r.errorText("hint").c_str());
    }
    // _Exit(0) ends the child at once, so its exit code is 0 and only the printed lines are
    // judged.
    std::_Exit(0);
  };
  // Exactly two lines, both internal, each naming the library and telling to install libcurl.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
      "^(internal ~ cannot start the HTTP client: cannot load libtesk-absent.so.4: [^~]* ~ install libcurl [^\n]*\n){2}$");
}

}  // namespace
}  // namespace tesk::cli
