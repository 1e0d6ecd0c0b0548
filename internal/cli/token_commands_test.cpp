// The token commands: through the built tesk-server for the secret it
// prints and the hash it keeps, and run in this process, with a fixed clock
// and user, for their checks, roads, texts and failures.
#include "internal/cli/token_commands.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/cli/run.hpp"
#include "internal/notify/aws.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::TempDir;

// Background context shared by every call in this file; no test here cancels it.
const base::Context bg = base::Context::Background();
// The one emisor that MakeAccounts registers: tokens scoped to it pass the role check, while
// tokens for another RUC (211111110015 below) are refused.
constexpr std::string_view kRUC = "210000000019";

// A master database at `path` with emisor kRUC and a@example.com its issuer.
void MakeAccounts(const std::string& path) {
  auto db = accounts::Create(path);
  ASSERT_TRUE(db) << db.error().message();
  // The operator is named "ana", the same name the fixture's user_name returns, so fixture rows
  // and command rows come from the same actor.
  const accounts::Caller op = accounts::Operator("ana");
  ASSERT_TRUE(db->AddEmisor(bg, op, kRUC));
  auto granted = db->Grant(bg, op, "a@example.com", "", kRUC, "issue");
  ASSERT_TRUE(granted) << granted.error().message();
}

// Every byte of the file at `path`, "" when there is none.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the built server binary as a separate process, so the printed text, the stored hash and the
// bytes on disk are all checked as another program would see them.
TEST(TokenToolTest, TheSecretIsShownOnceAndKeptAsItsHash) {
  TempDir dir("tesk-token-cli-");
  // TESK_BINARY_DIR is the build directory set at compile time; the server tool sits at
  // cmd/tesk-server/tesk-server under it.
  const std::string tool = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";
  const std::string path = dir.Join("accounts.sqlite");
  MakeAccounts(path);

  std::vector<std::string> secrets;
  // i is also the expected token ID, because the database starts with no tokens: the first run
  // makes token 1 and the second makes token 2.
  for (int i = 1; i <= 2; ++i) {
    auto r = tesk::testing::RunCommand({tool, "token", "create", "--accounts", path, "--email", "a@example.com",
                                        "--name", "tienda", "--env", "testing", "-o", "text"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string secret;
    // Format puts i into the pattern, the dots are escaped for RE2, and the single group captures
    // the whole secret ("tesk_" followed by 52 characters from a-z and 2-7) into `secret`.
    ASSERT_TRUE(RE2::FullMatch(r.out,
                               base::Format("made token %d \"tienda\" for a@example\\.com, in DGI testing, never "
                                            "expiring\\n(tesk_[a-z2-7]{52})\\nThis is the only time it is shown: set "
                                            "it as TESK_TOKEN where the program runs\\.\\n",
                                            i),
                               &secret))
        << r.out;
    auto hash = tesk::testing::RunCommand(
        {"sqlite3", path, base::Format("SELECT secret_hash FROM tokens WHERE id = %d", i)});
    EXPECT_EQ(hash.out, notify::sha256Hex(secret) + "\n");
    secrets.push_back(secret);
  }
  EXPECT_NE(secrets[0], secrets[1]);
  // With SQLite's write-ahead log, recent writes can sit in the -wal and -shm files and not yet in
  // the main file, so all three are searched.
  const std::string files = Bytes(path) + Bytes(path + "-wal") + Bytes(path + "-shm");
  // substr(5) drops the "tesk_" prefix so that only the random part is searched for; the prefix
  // alone could appear anywhere in the files.
  for (const auto& s : secrets) EXPECT_EQ(files.find(s.substr(5)), std::string::npos);
  auto audit = tesk::testing::RunCommand(
      {"sqlite3", path, "SELECT detail FROM events WHERE action = 'token_created' ORDER BY id LIMIT 1"});
  EXPECT_EQ(audit.out, "1 a@example.com testing tienda\n");
}

// Runs a tool in this process at 12:00 in Montevideo on 10 October 2026 as
// the operator "ana".
class TokenCommandTest : public ::testing::Test {
 protected:
  struct Ran {
    int status;
    std::string out, err;
  };

  // Runs the tool inside this test process with string streams and the fixture's deps, so the
  // clock, environment and user come from the fixture. `text` picks text output; false gives the
  // JSON envelope.
  Ran Run(const Tool& tool, std::vector<std::string> args, bool text) {
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    int status = cli::Run(bg, tool, args, text, streams, deps);
    return {status, out.str(), err.str()};
  }
  Ran Text(std::vector<std::string> args) { return Run(Server(), std::move(args), true); }
  Ran JSON(std::vector<std::string> args) { return Run(Server(), std::move(args), false); }

  std::vector<std::string> Create(std::vector<std::string> more) {
    std::vector<std::string> args = {"token", "create", "--accounts", path, "--email", "a@example.com",
                                     "--name",  "tienda", "--env",     "testing"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string Read(const std::string& sql) {
    auto r = tesk::testing::RunCommand({"sqlite3", path, sql});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
  }

  TempDir dir{"tesk-token-cli-"};
  std::string path = dir.Join("accounts.sqlite");
  // 15:00:00.250 UTC is 12:00 in Montevideo (UTC-3); the created_at values in the results drop the
  // fraction, for example 2026-10-10T12:00:00-03:00. getenv returns "" for every name, so no
  // TESK_TOKEN or other variable reaches the commands.
  Dependencies deps = {
      .now = [] { return base::FromCivil(2026, 10, 10, 15, 0, 0, 250'000'000, 0); },
      .getenv = [](std::string_view) { return std::string(); },
      .user_name = [] { return std::string("ana"); },
  };
};

TEST_F(TokenCommandTest, FlagsAreCheckedBeforeAnythingIsOpened) {
  // The file does not exist: every refusal comes before it is looked for.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"token", "create", "--accounts", path, "--email", "a@example.com", "--name", "tienda", "--env", "Testing"},
       "error: unknown DGI environment \"Testing\"\nhint: use --env testing or --env production\n"},
      {Create({"--expires", "2027-02-30"}),
       "error: --expires \"2027-02-30\" is not a date AAAA-MM-DD\nhint: e.g. --expires 2027-03-31\n"},
      {Create({"--expires", "31/03/2027"}),
       "error: --expires \"31/03/2027\" is not a date AAAA-MM-DD\nhint: e.g. --expires 2027-03-31\n"},
      {Create({"--role", "Admin"}), "error: role \"Admin\" invalid: use view, issue or admin\n"},
      {{"token", "create", "--accounts", path, "--name", "tienda", "--env", "testing"},
       "error: with --accounts, --email says whose token it is\nhint: e.g. --email noemi@example.com\n"},
      {{"token", "create", "--accounts", "", "--email", "a@example.com", "--name", "n", "--env", "testing"},
       "error: --email is for Orvalia, with --accounts\nhint: drop --email: through the API you make tokens for "
       "yourself\n"},
      {{"token", "revoke", "--accounts", path, "--id", "abc"},
       "error: --id \"abc\" is not a token ID\nhint: `tesk-server token list` gives the IDs\n"},
      {{"token", "revoke", "--accounts", path, "--id", "0"},
       "error: --id \"0\" is not a token ID\nhint: `tesk-server token list` gives the IDs\n"},
      {{"token", "revoke", "--accounts", path, "--id", "-3"},
       "error: --id \"-3\" is not a token ID\nhint: `tesk-server token list` gives the IDs\n"},
  };
  // Text mode is used, so each refusal appears as "error:" and "hint:" lines on stderr and not as
  // an envelope.
  for (const auto& c : cases) {
    Ran r = Text(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(*sys::Exists(path));
}

// Covers the dry run, how --expires maps a Montevideo day to a UTC instant, the bounds on that
// instant, and refusals for a missing role or user.
TEST_F(TokenCommandTest, CreateLocallyWithItsExpiryAndDryRun) {
  MakeAccounts(path);
  Ran dry = Text(Create({"--dry-run"}));
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would make token \"tienda\" for a@example.com, in DGI testing, never expiring\n");
  // The JSON dry run still shows id 1 and the fixed creation instant. expires_at and last_used_at
  // are left out because they are empty, and secret is written as "".
  Ran dry_json = JSON(Create({"--dry-run", "--ruc", std::string(kRUC), "--role", "view"}));
  EXPECT_EQ(dry_json.out,
            "{\"ok\":true,\"command\":\"token create\",\"data\":{\"token\":{\"id\":1,\"email\":\"a@example.com\","
            "\"kind\":\"agent\",\"name\":\"tienda\",\"ruc\":\"210000000019\",\"max_role\":\"view\",\"environment\":"
            "\"testing\",\"created_at\":\"2026-10-10T12:00:00-03:00\",\"revoked\":false},\"secret\":\"\","
            "\"dry_run\":true}}\n");
  // Neither dry run stored a row.
  EXPECT_EQ(Read("SELECT count(*) FROM tokens"), "0");

  // Today in Montevideo: it works until the day ends there.
  Ran today = Text(Create({"--expires", "2026-10-10"}));
  EXPECT_EQ(today.status, 0) << today.err;
  EXPECT_EQ(today.out.substr(0, today.out.find('\n')),
            "made token 1 \"tienda\" for a@example.com, in DGI testing, expiring 2026-10-11T00:00:00-03:00");
  // The stored instant is the next Montevideo midnight in UTC: 2026-10-11T00:00-03:00 is
  // 2026-10-11T03:00:00Z.
  EXPECT_EQ(Read("SELECT expires_at FROM tokens"), "2026-10-11T03:00:00Z");

  const std::string refusal =
      "error: token expiry %s invalid: it must be in the future and before 9999-12-31, or none for a token that "
      "does not expire\n";
  // 2026-10-09 ends at 2026-10-10T03:00:00Z, before the clock's 15:00Z, so it is in the past.
  // 9999-12-31 ends at 10000-01-01T03:00:00Z, beyond the upper bound. Both are refused with the
  // UTC stamp shown.
  for (auto [day, stamp] : {std::pair{"2026-10-09", "2026-10-10T03:00:00Z"},
                            std::pair{"9999-12-31", "10000-01-01T03:00:00Z"}}) {
    Ran r = Text(Create({"--expires", day}));
    EXPECT_EQ(r.status, 2) << day;
    EXPECT_EQ(r.err, base::Format(refusal, stamp));
  }
  // The last day whose next midnight is not after 9999-12-31 00:00 UTC.
  Ran last = Text(Create({"--expires", "9999-12-29"}));
  EXPECT_EQ(last.status, 0) << last.err;

  Ran no_role = Text(Create({"--ruc", "211111110015"}));
  EXPECT_EQ(no_role.status, 3);
  EXPECT_EQ(no_role.err.substr(0, no_role.err.find('\n')),
            "error: no such emisor: a@example.com has no role on emisor 211111110015");
  Ran nobody = Text({"token", "create", "--accounts", path, "--email", "x@example.com", "--name", "n", "--env",
                     "production"});
  EXPECT_EQ(nobody.status, 3);
  EXPECT_EQ(nobody.err.substr(0, nobody.err.find('\n')), "error: no such user: x@example.com");
  // Two rows: the token expiring 2026-10-10 and the one expiring 9999-12-29. The dry runs and the
  // refusals stored nothing.
  EXPECT_EQ(Read("SELECT count(*) FROM tokens"), "2");
}

// Lists from an empty database, makes two tokens, then revokes one and checks that revoking again
// gives the same result without a second event.
TEST_F(TokenCommandTest, ListAndRevokeLocally) {
  MakeAccounts(path);
  EXPECT_EQ(Text({"token", "list", "--accounts", path}).out, "no tokens\n");
  EXPECT_EQ(JSON({"token", "list", "--accounts", path}).out,
            "{\"ok\":true,\"command\":\"token list\",\"data\":{\"tokens\":[]}}\n");

  // Token 1 is scoped to kRUC with the issue role at most. Token 2 covers every emisor and expires
  // at the end of 2026-12-31 in Montevideo, shown as 2027-01-01T00:00:00-03:00.
  ASSERT_EQ(Text(Create({"--ruc", std::string(kRUC), "--role", "issue"})).status, 0);
  ASSERT_EQ(Text(Create({"--expires", "2026-12-31"})).status, 0);
  // 18:00Z is listed as "used 2026-10-10T15:00:00-03:00" in Montevideo time.
  Read("UPDATE tokens SET last_used_at = '2026-10-10T18:00:00Z' WHERE id = 2");
  EXPECT_EQ(Text({"token", "list", "--accounts", path, "--email", "A@example.com"}).out,
            "2 a@example.com agent \"tienda\" (every emisor, in DGI testing), used 2026-10-10T15:00:00-03:00, "
            "expiring 2027-01-01T00:00:00-03:00\n"
            "1 a@example.com agent \"tienda\" (emisor 210000000019, at most issue, in DGI testing), never used, "
            "never expiring\n");
  EXPECT_EQ(Text({"token", "list", "--accounts", path, "--email", "b@example.com"}).out, "no tokens\n");

  Ran dry = Text({"token", "revoke", "--accounts", path, "--id", "1", "--dry-run"});
  EXPECT_EQ(dry.out, "would revoke token 1\n");
  EXPECT_EQ(Read("SELECT count(*) FROM tokens WHERE revoked_at IS NOT NULL"), "0");
  for (int i = 0; i < 2; ++i) {
    Ran r = JSON({"token", "revoke", "--accounts", path, "--id", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "{\"ok\":true,\"command\":\"token revoke\",\"data\":{\"id\":1,\"dry_run\":false}}\n");
  }
  EXPECT_EQ(Read("SELECT count(*) FROM events WHERE action = 'token_revoked'"), "1");
  EXPECT_EQ(Text({"token", "revoke", "--accounts", path, "--id", "1"}).out, "revoked token 1\n");
  const std::string listed = Text({"token", "list", "--accounts", path}).out;
  // find("\n1 ") skips token 2's line. A revoked token shows "revoked" where the expiry would be.
  EXPECT_EQ(listed.substr(listed.find("\n1 ") + 1),
            "1 a@example.com agent \"tienda\" (emisor 210000000019, at most issue, in DGI testing), never used, "
            "revoked\n");

  // An ID with a valid form that matches no token exits 3, with a hint pointing to token list.
  Ran unknown = Text({"token", "revoke", "--accounts", path, "--id", "99"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.err, "error: no such token: 99\nhint: `tesk-server token list` lists the tokens with their IDs\n");
}

// The client tool, with TESK_TOKEN set, takes the API road. It refuses with exit 7 before any
// request, so no server is needed.
TEST_F(TokenCommandTest, AnAgentTokenCannotMakeTokens) {
  deps.getenv = [](std::string_view name) { return name == "TESK_TOKEN" ? std::string("tesk_x") : std::string(); };
  Ran r = Run(Client(), {"token", "create", "--name", "n", "--env", "testing"}, true);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "error: an agent token cannot make tokens\nhint: unset TESK_TOKEN and use your own login (tesk "
                   "login)\n");
  // Its flags are still checked first.
  EXPECT_EQ(Run(Client(), {"token", "create", "--name", "n", "--env", "prod"}, true).status, 2);
}

// Calls the writer directly: the newline in the name is escaped as \n. With no RUC it shows "every
// emisor"; with no environment nothing is shown; with no last use it shows "never used"; and
// "revoked" replaces the expiry even though expires_at is set.
TEST(TokenWriterTest, ControlCharactersFromOutsideAreEscaped) {
  TokenListResult r;
  r.tokens.push_back({.id = 3, .email = "a@example.com", .kind = "portal", .name = "x\ny", .created_at = "c",
                      .expires_at = "2026-11-09T00:00:00-03:00", .revoked = true});
  StringWriter w;
  WriteTokenList(w, r);
  EXPECT_EQ(w.str(), "3 a@example.com portal \"x\\ny\" (every emisor), never used, revoked\n");
}

}  // namespace
}  // namespace tesk::cli
