// The master database's commands: through the built tesk-server for the
// file they make and the operator they name, and run in this process, with
// a fixed clock and user, for each command's roads, texts and failures.
#include "internal/cli/accounts_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/accounts/testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/run.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/process.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;
using tesk::testing::TempDir;

// A RUC that passes the check digit. Changing its last digit, as in 210000000018, is refused with
// exit 2.
constexpr std::string_view kRUC = "210000000019";

// What sqlite3 prints for `sql` on the file at `path`, without the last
// line end.
std::string SQL(const std::string& path, const std::string& sql) {
  // Needs the sqlite3 command on PATH. Only one trailing line end is removed, so multi-row output
  // keeps its inner ones.
  auto r = tesk::testing::RunCommand({"sqlite3", path, sql});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

// Runs the built server binary, so its real operator name and file creation are used. The new file
// must be mode 0600, at schema version 4, in WAL mode, with exactly these seven tables.
TEST(AccountsToolTest, CreateThenGrantAsTheLoggedInOperator) {
  TempDir dir("tesk-accounts-cli-");
  const std::string tool = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";
  const std::string path = dir.Join("accounts.sqlite");

  auto made = tesk::testing::RunCommand({tool, "accounts", "create", "--accounts", path, "-o", "text"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "created " + path + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SQL(path, "PRAGMA user_version"), "4");
  EXPECT_EQ(SQL(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(SQL(path, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                      "ORDER BY name)"),
            "emisores events logins roles signups tokens users");

  // Creating again fails with exit 3 and accounts_exists, also as a dry run, so a dry run still
  // checks the path. No -o means the output is the JSON envelope.
  for (std::vector<std::string> again : {std::vector<std::string>{}, {"--dry-run"}}) {
    std::vector<std::string> args = {tool, "accounts", "create", "--accounts", path};
    args.insert(args.end(), again.begin(), again.end());
    auto r = tesk::testing::RunCommand(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, base::Format("{\"ok\":false,\"command\":\"accounts create\",\"error\":{\"code\":"
                                  "\"accounts_exists\",\"message\":\"an accounts database already exists at this "
                                  "path: %s\",\"hint\":\"the database is there already: use it\"}}\n",
                                  path));
  }

  ASSERT_EQ(tesk::testing::RunCommand({tool, "emisor", "add", "--accounts", path, "--ruc", std::string(kRUC)}).status,
            0);
  // The address is trimmed and lowercased before it is stored. The event's actor is "operator:"
  // plus the login name of whoever runs the test.
  auto granted = tesk::testing::RunCommand({tool, "user", "grant", "--accounts", path, "--email", " A@Example.COM ",
                                            "--ruc", std::string(kRUC), "--role", "admin", "-o", "text"});
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.out, "granted admin to a@example.com on emisor 210000000019\n");
  const std::string login = sys::UserName();
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(SQL(path, "SELECT actor || '|' || ruc || '|' || detail FROM events WHERE action = 'role_granted'"),
            "operator:" + login + "|210000000019|a@example.com admin");
}

// Runs the server tools in this process, stamping at 12:00 in Montevideo
// on 10 October 2026 as the operator "ana".
class AccountsCommandTest : public ::testing::Test {
 protected:
  struct Ran {
    int status;
    std::string out, err;
    json::Value envelope() const {
      auto v = json::Parse(out);
      EXPECT_TRUE(v) << out;
      return v ? *v : json::Value();
    }
  };

  // Runs the server command table in this process, with in-memory streams and the fixture's deps.
  // `text` selects text output, and otherwise the output is the JSON envelope.
  Ran Server(std::vector<std::string> args, bool text = false) {
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    int status = cli::Run(base::Context::Background(), cli::Server(), args, text, streams, deps);
    return {status, out.str(), err.str()};
  }

  // The command's text form and its exit status.
  Ran Text(std::vector<std::string> args) { return Server(std::move(args), true); }

  // Makes the database through accounts::Create directly, not through the command, so tests of
  // other commands do not depend on `accounts create`.
  void Created() {
    auto made = accounts::Create(path);
    ASSERT_TRUE(made) << made.error().message();
  }

  void AddEmisor() { ASSERT_EQ(Text({"emisor", "add", "--accounts", path, "--ruc", std::string(kRUC)}).status, 0); }

  // The one value `sql` reads from the database, as text.
  std::string Read(const std::string& sql) {
    // Opens the database read-only and expects one row with one column. A SQL NULL comes back as
    // the text "NULL".
    auto db = sys::Database::Open(path, {.read_only = true});
    EXPECT_TRUE(db) << db.error().message();
    std::optional<std::string> v;
    auto st = db->QueryRow(base::Context::Background(), sql).Scan(v);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return v.value_or("NULL");
  }

  TempDir dir{"tesk-accounts-cli-"};
  std::string path = dir.Join("accounts.sqlite");
  Dependencies deps = {
      .now = [] { return base::FromCivil(2026, 10, 10, 15, 0, 0, 250'000'000, 0); },
      .getenv = [](std::string_view) { return std::string(); },
      .user_name = [] { return std::string("ana"); },
  };
};

// A dry-run create succeeds with exit 0 but makes no file. A folder as path is exit 3 with a hint
// naming a file inside it. A missing parent folder is exit 1, and that folder is not created.
TEST_F(AccountsCommandTest, CreateRefusesWhatIsThereAlsoInADryRun) {
  Ran dry = Server({"accounts", "create", "--accounts", path, "--dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, "{\"ok\":true,\"command\":\"accounts create\",\"data\":{\"accounts\":\"" + path +
                         "\",\"dry_run\":true}}\n");
  EXPECT_FALSE(*sys::Exists(path));
  EXPECT_EQ(Text({"accounts", "create", "--accounts", path, "--dry-run"}).out, "would create " + path + "\n");

  Ran on_dir = Text({"accounts", "create", "--accounts", dir.path()});
  EXPECT_EQ(on_dir.status, 3);
  EXPECT_EQ(on_dir.err, "error: " + dir.path() + " is a folder, not an accounts database\nhint: the new database is "
                            "made as a file at the path given: name one inside the folder, such as `--accounts " +
                            dir.Join("accounts.sqlite") + "`, or another path\n");

  Ran no_dir = Text({"accounts", "create", "--accounts", dir.Join("none/accounts.sqlite")});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_FALSE(*sys::Exists(dir.Join("none")));
}

// A dry-run add writes no row. Adding twice gives exit 0 with added false and the "was on record
// already" text, and only the first add logs an emisor_added event.
TEST_F(AccountsCommandTest, EmisorAddOnceWithItsCheckAndDryRun) {
  Created();
  Ran dry = Text({"emisor", "add", "--accounts", path, "--ruc", std::string(kRUC), "--dry-run"});
  EXPECT_EQ(dry.out, "would add emisor 210000000019\n");
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM emisores"), "0");

  Ran added = Text({"emisor", "add", "--accounts", path, "--ruc", std::string(kRUC)});
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.out, "added emisor 210000000019\n");
  Ran again = Server({"emisor", "add", "--accounts", path, "--ruc", std::string(kRUC)});
  EXPECT_EQ(again.out,
            "{\"ok\":true,\"command\":\"emisor add\",\"data\":{\"ruc\":\"210000000019\",\"added\":false,"
            "\"dry_run\":false}}\n");
  EXPECT_EQ(Text({"emisor", "add", "--accounts", path, "--ruc", std::string(kRUC)}).out,
            "emisor 210000000019 was on record already\n");
  EXPECT_EQ(Read("SELECT group_concat(at || ' ' || actor, ',') FROM events WHERE action = 'emisor_added'"),
            "2026-10-10T15:00:00Z operator:ana");

  Ran bad = Text({"emisor", "add", "--accounts", path, "--ruc", "210000000018"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: RUC \"210000000018\" invalid: its check digit should be 9\n");
}

// With no emisores, text and JSON both say so. After one add, added_at shows the Montevideo time
// of the fixed clock.
TEST_F(AccountsCommandTest, EmisorListLocally) {
  Created();
  Ran none = Text({"emisor", "list", "--accounts", path});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no emisores\n");
  EXPECT_EQ(Server({"emisor", "list", "--accounts", path}).out,
            "{\"ok\":true,\"command\":\"emisor list\",\"data\":{\"emisores\":[]}}\n");

  AddEmisor();
  EXPECT_EQ(Text({"emisor", "list", "--accounts", path}).out, "210000000019  added 2026-10-10T12:00:00-03:00\n");
  EXPECT_EQ(Server({"emisor", "list", "--accounts", path}).out,
            "{\"ok\":true,\"command\":\"emisor list\",\"data\":{\"emisores\":[{\"ruc\":\"210000000019\","
            "\"added_at\":\"2026-10-10T12:00:00-03:00\"}]}}\n");
}

// Checks run in order: the role first (a bad role with a missing file reports the role), then that
// the file exists (without creating it), then that the emisor exists (leaving users empty), then
// the address.
TEST_F(AccountsCommandTest, GrantChecksTheRoleFirstThenTheFileThenTheRest) {
  const std::string missing = dir.Join("missing.sqlite");
  auto grant = [&](const std::string& accounts, const std::string& email, const std::string& role,
                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"user", "grant", "--accounts", accounts, "--email", email,
                                     "--ruc", std::string(kRUC), "--role", role};
    args.insert(args.end(), more.begin(), more.end());
    return Text(args);
  };
  Ran role = grant(missing, "a@example.com", "Admin");
  EXPECT_EQ(role.status, 2);
  EXPECT_EQ(role.err, "error: role \"Admin\" invalid: use view, issue or admin\n");

  Ran no_file = grant(missing, "a@example.com", "admin");
  EXPECT_EQ(no_file.status, 3);
  EXPECT_EQ(no_file.err, "error: no accounts database at this path: " + missing +
                             "\nhint: check the --accounts path and that its disk is mounted; only `tesk-server "
                             "accounts create` makes one\n");
  EXPECT_FALSE(*sys::Exists(missing));

  Created();
  Ran no_emisor = grant(path, "a@example.com", "admin");
  EXPECT_EQ(no_emisor.status, 3);
  EXPECT_EQ(no_emisor.err,
            "error: no such emisor: 210000000019; the operator adds it with tesk-server emisor add\n"
            "hint: `tesk-server emisor list` lists the emisores; `tesk-server emisor add` adds one\n");
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM users"), "0");

  AddEmisor();
  // A display-name form and a host without a dot are both exit 2. The message quotes the address
  // lowercased.
  for (std::string bad : {"Ana <a@example.com>", "a@localhost"}) {
    Ran r = grant(path, bad, "admin");
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err, base::Format("error: email %q invalid\n", base::ToLower(bad)));
  }

  // A dry-run grant prints "would grant", and the event query below shows it logged nothing.
  Ran dry = grant(path, "b@example.com", "view", {"--dry-run", "--name", "Bea"});
  EXPECT_EQ(dry.out, "would grant view to b@example.com on emisor 210000000019\n");
  Ran granted = grant(path, " A@Example.COM ", "admin");
  EXPECT_EQ(granted.status, 0);
  EXPECT_EQ(granted.out, "granted admin to a@example.com on emisor 210000000019\n");
  EXPECT_EQ(Read("SELECT group_concat(actor || '|' || ruc || '|' || detail, ',') FROM events WHERE action = "
                 "'role_granted'"),
            "operator:ana|210000000019|a@example.com admin");

  // --name " Carla " is stored trimmed. granted_at is printed in Montevideo time.
  Ran json = Server({"user", "grant", "--accounts", path, "--email", "c@example.com", "--ruc", std::string(kRUC),
                     "--role", "issue", "--name", " Carla "});
  EXPECT_EQ(json.out,
            "{\"ok\":true,\"command\":\"user grant\",\"data\":{\"ruc\":\"210000000019\",\"member\":{\"email\":"
            "\"c@example.com\",\"name\":\"Carla\",\"role\":\"issue\",\"granted_at\":\"2026-10-10T12:00:00-03:00\","
            "\"disabled\":false},\"dry_run\":false}}\n");
}

TEST_F(AccountsCommandTest, UserListRevokeAndDisable) {
  Created();
  AddEmisor();
  Ran nobody = Text({"user", "list", "--accounts", path, "--ruc", std::string(kRUC)});
  EXPECT_EQ(nobody.out, "nobody has a role on emisor 210000000019\n");
  EXPECT_EQ(Server({"user", "list", "--accounts", path, "--ruc", std::string(kRUC)}).out,
            "{\"ok\":true,\"command\":\"user list\",\"data\":{\"ruc\":\"210000000019\",\"members\":[]}}\n");
  // Listing an emisor not on record is exit 3.
  Ran unknown_emisor = Text({"user", "list", "--accounts", path, "--ruc", "211111110015"});
  EXPECT_EQ(unknown_emisor.status, 3);

  // The second grant passes an empty --name, and the list below shows it with no name.
  for (auto [email, role, name] : {std::tuple{"a@example.com", "admin", "Ana Olmedo"},
                                   std::tuple{"b@example.com", "view", ""}}) {
    std::vector<std::string> args = {"user", "grant", "--accounts", path, "--email", email, "--ruc",
                                     std::string(kRUC), "--role", role, "--name", name};
    ASSERT_EQ(Text(args).status, 0);
  }

  Ran disabled = Text({"user", "disable", "--accounts", path, "--email", " B@example.com"});
  EXPECT_EQ(disabled.status, 0);
  EXPECT_EQ(disabled.out, "disabled b@example.com\n");
  // The clock moves a day on. The real second disable keeps the first disabled_at but logs a
  // second user_disabled event, and the dry run in between logs none, hence the count of 2.
  deps.now = [] { return base::FromCivil(2026, 10, 11, 15, 0, 0, 0, 0); };
  EXPECT_EQ(Server({"user", "disable", "--accounts", path, "--email", "b@example.com", "--dry-run"}).out,
            "{\"ok\":true,\"command\":\"user disable\",\"data\":{\"email\":\"b@example.com\",\"dry_run\":true}}\n");
  ASSERT_EQ(Text({"user", "disable", "--accounts", path, "--email", "b@example.com"}).status, 0);
  EXPECT_EQ(Read("SELECT disabled_at FROM users WHERE email = 'b@example.com'"), "2026-10-10T15:00:00Z");
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM events WHERE action = 'user_disabled'"), "2");
  // An unknown address is exit 3 with a hint pointing to `user list`.
  Ran nobody_there = Text({"user", "disable", "--accounts", path, "--email", "x@example.com"});
  EXPECT_EQ(nobody_there.status, 3);
  EXPECT_EQ(nobody_there.err,
            "error: no such user: x@example.com\nhint: `tesk-server user list --ruc <RUC>` lists who has a role on "
            "an emisor\n");

  // The role padded to six, the name last.
  ASSERT_EQ(Text({"user", "grant", "--accounts", path, "--email", "a@example.com", "--ruc", std::string(kRUC),
                  "--role", "admin", "--name", "Ána Olmedo"})
                .status,
            0);
  EXPECT_EQ(Text({"user", "list", "--accounts", path, "--ruc", std::string(kRUC)}).out,
            "admin  a@example.com  Ána Olmedo\n"
            "view   b@example.com (disabled)  \n");

  // Revoking trims and lowercases the address. A second revoke of the same member is exit 3.
  Ran revoked = Text({"user", "revoke", "--accounts", path, "--email", " B@Example.com ", "--ruc", std::string(kRUC)});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.out, "revoked the role of b@example.com on emisor 210000000019\n");
  Ran again = Text({"user", "revoke", "--accounts", path, "--email", "b@example.com", "--ruc", std::string(kRUC)});
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(again.err.substr(0, again.err.find('\n')),
            "error: no such user: b@example.com has no role on emisor 210000000019");
  // The operator may take the last admin away.
  Ran last = Server({"user", "revoke", "--accounts", path, "--email", "a@example.com", "--ruc", std::string(kRUC),
                     "--dry-run"});
  EXPECT_EQ(last.out,
            "{\"ok\":true,\"command\":\"user revoke\",\"data\":{\"ruc\":\"210000000019\",\"email\":\"a@example.com\","
            "\"dry_run\":true}}\n");
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM roles"), "1");
}

// With user_name empty, the operator is taken from USER. With USER empty too, it is "unknown".
// Events read in id order show the emisor add, then the grant.
TEST_F(AccountsCommandTest, TheOperatorIsTheUserElseUSERElseUnknown) {
  Created();
  deps.user_name = [] { return std::string(); };
  deps.getenv = [](std::string_view name) { return name == "USER" ? std::string("bob") : std::string(); };
  AddEmisor();
  deps.getenv = [](std::string_view) { return std::string(); };
  ASSERT_EQ(Text({"user", "grant", "--accounts", path, "--email", "a@example.com", "--ruc", std::string(kRUC),
                  "--role", "view"})
                .status,
            0);
  EXPECT_EQ(Read("SELECT group_concat(actor, ' ') FROM events ORDER BY id"), "operator:bob operator:unknown");
}

// A file whose schema version is newer than the program's is exit 1 (internal), with the two
// versions in the message.
TEST_F(AccountsCommandTest, AFileTheProgramCannotUseIsInternal) {
  accounts::testing::MakeAtVersion(path, 4, "PRAGMA user_version = 5");
  Ran newer = Text({"emisor", "list", "--accounts", path});
  EXPECT_EQ(newer.status, 1);
  EXPECT_EQ(newer.err.substr(0, newer.err.find('\n')),
            "error: accounts database has schema version 5, newer than this program's 4; update tesk");
}

// The rows the tesk API answers carry the caller's role, the environments
// and the name; widths count characters, not bytes.
TEST(EmisorListWriterTest, RowsWithARole) {
  // Environments are padded to one column in characters, not bytes. "producción" has 10 characters
  // and 11 bytes, and the name column still lines up with the 18-character "testing,production".
  EmisorListResult r;
  r.emisores = {
      {.ruc = "210000000019", .name = "Almacén Ñandú", .role = "admin", .environments = {"testing", "production"}},
      {.ruc = "211111110015", .name = "Bar", .role = "view", .environments = {"producción"}},
      {.ruc = "219999999990", .role = "issue"},
  };
  StringWriter w;
  WriteEmisorList(w, r);
  EXPECT_EQ(w.str(),
            "210000000019  admin  testing,production    Almacén Ñandú\n"
            "211111110015  view   producción            Bar\n"
            "219999999990  issue                        \n");
  // Empty fields (name, environments, added_at) are omitted from each emisor's JSON.
  EXPECT_EQ(base::json::Dump(r.ToJSON()),
            "{\"emisores\":[{\"ruc\":\"210000000019\",\"name\":\"Almacén Ñandú\",\"role\":\"admin\","
            "\"environments\":[\"testing\",\"production\"]},{\"ruc\":\"211111110015\",\"name\":\"Bar\","
            "\"role\":\"view\",\"environments\":[\"producción\"]},{\"ruc\":\"219999999990\",\"role\":\"issue\"}]}");
}

// Each named accounts error must become a Failure with the matching code, the whole error text as
// message, and the exit status of that code. Forbidden and signup-closed must stay plain errors.
TEST(AccountsErrorTest, NamedErrorsBecomeFailures) {
  struct Case {
    base::Error err;
    std::string code;  // empty: unchanged
    int status;
  } cases[] = {
      {base::Errorf("%w: /x", accounts::ErrNotFound), "accounts_not_found", 3},
      {base::Errorf("%w: /x", accounts::ErrExists), "accounts_exists", 3},
      {base::Errorf("role %q %w", "x", accounts::ErrInvalid), "usage", 2},
      {base::Errorf("%w: 1", accounts::ErrNoSuchEmisor), "not_on_record", 3},
      {base::Errorf("%w: a", accounts::ErrNoSuchUser), "not_on_record", 3},
      {base::Errorf("%w: 7", accounts::ErrNoSuchToken), "not_on_record", 3},
      {base::Errorf("%w 1; make someone else admin first", accounts::ErrLastAdmin), "last_admin", 4},
      {base::Errorf("%w: needs admin on emisor 1", accounts::ErrForbidden), "", 1},
      {base::Error(accounts::ErrSignupClosed), "", 1},
  };
  for (const auto& c : cases) {
    base::Error got = accountsError(c.err);
    const Failure* f = FailureOf(got);
    if (c.code.empty()) {
      EXPECT_EQ(f, nullptr) << c.err.message();
      continue;
    }
    ASSERT_NE(f, nullptr) << c.err.message();
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->message, c.err.message());
    EXPECT_EQ(ExitCodeOf(f->code), c.status);
    // Every mapped failure carries a hint except usage, which has none.
    EXPECT_EQ(f->hint.empty(), c.code == "usage");
  }
}

}  // namespace
}  // namespace tesk::cli
