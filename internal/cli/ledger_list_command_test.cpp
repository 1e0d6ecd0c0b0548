// ledger list, run in this process on a directory of ledgers the tests
// build: which files count as ledgers, their order, what each row says, the
// migration of an older ledger on the way, and the first failure stopping
// the listing.
#include "internal/cli/ledger_list_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/run.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

const base::Context bg = base::Context::Background();
const base::Time kNow = base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0);

class LedgerListTest : public ::testing::Test {
 protected:
  struct Ran {
    int status;
    std::string out, err;
  };

  Ran Run(std::vector<std::string> args, bool text) {
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    Dependencies deps{.now = [] { return kNow; }, .getenv = [](std::string_view) { return std::string(); }};
    int status = cli::Run(bg, Server(), args, text, streams, deps);
    return {status, out.str(), err.str()};
  }
  Ran List(bool text = true) { return Run({"ledger", "list", "--ledgers", dir.path()}, text); }

  // Runs the server tool's command `args` in this process, as text, with
  // the settings of mail and payments in its environment:
  // "<first two words>: <status>\n" and what it wrote to standard error in
  // `told`; what it wrote to standard output.
  static std::string Told(const std::vector<std::string>& args, std::string& told) {
    static const std::map<std::string, std::string, std::less<>> kVars = {
        {"DLOCAL_API_URL", "http://127.0.0.1:9"},
        {"DLOCAL_API_KEY", "k"},
        {"DLOCAL_SECRET_KEY", "s"},
        {"TESK_MAIL_FROM", "tesk@orvalia.uy"},
        {"TESK_OPS_EMAILS", "ops@orvalia.uy"},
        {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
        {"AWS_SECRET_ACCESS_KEY", "secret"},
    };
    Dependencies deps{.now = [] { return kNow; }, .getenv = [](std::string_view name) {
                        auto it = kVars.find(name);
                        return it == kVars.end() ? std::string() : it->second;
                      }};
    StringReader in;
    StringWriter stdout_, stderr_;
    Streams streams{in, stdout_, stderr_};
    const int status = cli::Run(bg, Server(), args, true, streams, deps);
    told += base::Format("%s %s: %d\n%s", args[0], args[1], status, stderr_.str());
    return stdout_.str();
  }

  // What `fn` answers as a user whom permissions stop: this one, or, as
  // root, a plain user in a child.
  static std::string Plain(const std::function<std::string()>& fn) {
    return ::geteuid() == 0 ? tesk::testing::AsUser(kUser, kUser, fn) : fn();
  }
  static constexpr uid_t kUser = 1;

  ledger::Ledger Make(const std::string& name, std::string_view env) {
    auto made = ledger::Create(dir.Join(name), env, kNow);
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }

  tesk::testing::TempDir dir{"tesk-ledger-list-"};
};

TEST_F(LedgerListTest, ANonDirectoryIsNotFound) {
  tesk::testing::WriteFile(dir.Join("file"), "x");
  for (const std::string& path : {dir.Join("file"), dir.Join("nowhere")}) {
    Ran r = Run({"ledger", "list", "--ledgers", path}, true);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "error: --ledgers " + path +
                         " is not a directory\nhint: check the path and that its disk is mounted; on the server it is "
                         "/data/emisores\n");
  }
}

TEST_F(LedgerListTest, AnEmptyDirectoryHasNoLedgers) {
  EXPECT_EQ(List().out, "no ledgers\n");
  EXPECT_EQ(List(false).out, "{\"ok\":true,\"command\":\"ledger list\",\"data\":{\"ledgers\":[]}}\n");
}

TEST_F(LedgerListTest, ListsEachLedgerWithItsNameCountAndFirstCFE) {
  {
    // The emisor's production ledger, with two CFE and DGI's verdict on the first.
    ledger::Ledger l = Make("219999990016.production.sqlite", "production");
    ASSERT_TRUE(ledger::testing::SetSampleEmisor(l, kNow));
    auto ids = ledger::testing::InsertCFEs(
        l, {{.Type = cfe::EFactura, .Number = 1, .SignedAt = base::FromCivil(2026, 10, 31, 12, 41, 2, 0, 0)},
            {.Type = cfe::ETicket, .Number = 2, .SignedAt = base::FromCivil(2026, 11, 1, 12, 0, 0, 0, 0)}});
    ASSERT_TRUE(ids) << ids.error().message();
    auto envelope = ledger::testing::InsertEnvelope(l, {(*ids)[0]});
    ASSERT_TRUE(envelope);
    ASSERT_TRUE(ledger::testing::InsertVerdict(l, (*ids)[0], *envelope, "AE"));
  }
  {
    // Its testing ledger, without profile or CFE.
    ledger::Ledger l = Make("219999990016.testing.sqlite", "testing");
  }
  {
    // A ledger an older program left at version 21.
    tesk::testing::WriteFile(dir.Join("210000000019.testing.sqlite"), "");
    auto db = sys::Database::Open(dir.Join("210000000019.testing.sqlite"));
    ASSERT_TRUE(db);
    sys::Schema old = ledger::schema();
    old.scripts.resize(22);
    ASSERT_TRUE(sys::Migrate(*db, old));
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO dgi_environment VALUES (1, 'testing', '2026-01-01T00:00:00Z')"));
  }
  // Not ledgers: named by the RUC alone, a wrong check digit, a directory.
  tesk::testing::WriteFile(dir.Join("211111110015.sqlite"), "");
  tesk::testing::WriteFile(dir.Join("210000000018.testing.sqlite"), "");
  std::filesystem::create_directory(dir.Join("211111110015.testing.sqlite"));

  Ran text = List();
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "210000000019 testing    : 0 CFE, none issued\n"
            "219999990016 testing    : 0 CFE, none issued\n"
            "219999990016 production Ejemplo S.A.: 2 CFE, first 111 A-1 on 2026-10-31T09:41:02-03:00\n");
  auto version = tesk::testing::RunCommand({"sqlite3", dir.Join("210000000019.testing.sqlite"), "PRAGMA user_version"});
  EXPECT_EQ(version.out, std::to_string(ledger::SchemaVersion) + "\n");

  Ran json = List(false);
  EXPECT_NE(json.out.find("{\"ruc\":\"219999990016\",\"environment\":\"testing\",\"cfes\":0},{\"ruc\":\"219999990016\","
                          "\"environment\":\"production\",\"name\":\"Ejemplo S.A.\",\"cfes\":2,\"first\":{\"type\":111,"
                          "\"series\":\"A\",\"number\":1,\"signed_at\":\"2026-10-31T09:41:02-03:00\",\"verdict\":\"AE\"}}"),
            std::string::npos)
      << json.out;
}

// A name that holds no ledger's file (a loop of symbolic links, a link to
// nothing) is named beside the list, which still lists every ledger.
TEST_F(LedgerListTest, ANameThatHoldsNoLedgerIsNamedBesideTheList) {
  { ledger::Ledger ok = Make("219999990016.production.sqlite", "production"); }
  const std::string loop = dir.Join("212222220011.production.sqlite");
  const std::string dangling = dir.Join("213333330018.testing.sqlite");
  std::filesystem::create_symlink(loop, loop);
  std::filesystem::create_symlink(dir.Join("gone"), dangling);

  Ran text = List();
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "219999990016 production : 0 CFE, none issued\n"
                      "left out " + loop + ": a loop of symbolic links, not a ledger's file\n"
                      "left out " + dangling + ": a symbolic link whose target is not there, not a ledger's file\n");
  Ran json = List(false);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"ledgers\":[{\"ruc\":\"219999990016\",\"environment\":\"production\",\"cfes\":0}],"
                          "\"left_out\":[{\"path\":\"" + loop + "\",\"reason\":\"a loop of symbolic links, not a "
                          "ledger's file\"},{\"path\":\"" + dangling + "\",\"reason\":\"a symbolic link whose target "
                          "is not there, not a ledger's file\"}]}"),
            std::string::npos)
      << json.out;

  // Nothing but names left out: no ledgers, and why.
  std::filesystem::remove(dir.Join("219999990016.production.sqlite"));
  EXPECT_EQ(List().out, "no ledgers\nleft out " + loop + ": a loop of symbolic links, not a ledger's file\nleft out " +
                            dangling + ": a symbolic link whose target is not there, not a ledger's file\n");
}

// A ledgers folder this user may not read is named as itself by every
// command that lists it, not as the folder above, which takes no file of
// this user's: the folder given its owner's read permission, as the hint
// says to its owner, lists. As root, a child takes a plain user, whom
// permissions stop, and who owns the folders.
TEST_F(LedgerListTest, AFolderThisUserMayNotReadIsNamedAsItself) {
  tesk::testing::TempDir shared("tesk-ledger-list-", tesk::testing::TempDir::Reach::kEveryUser);
  const std::string work = shared.Join("work");
  const std::string above = shared.Join("above");
  const std::string ledgers = above + "/emisores";
  ASSERT_TRUE(sys::MakeDirs(work, 0700));
  ASSERT_TRUE(sys::MakeDirs(ledgers, 0700));
  if (::geteuid() == 0) {
    for (const std::string& folder : {work, above, ledgers}) ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::chmod(ledgers.c_str(), 0), 0);
  ASSERT_EQ(::chmod(above.c_str(), 0555), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"ledger", "list", "--ledgers", ledgers},
      {"billing", "run", "--dry-run", "--billing", work + "/billing.sqlite", "--accounts", work + "/accounts.sqlite",
       "--ledgers", ledgers, "--certs", work, "--issuer", "217777770013"},
      {"ops", "notify", "--dry-run", "--ops", work + "/ops.sqlite", "--ledgers", ledgers},
  };
  const std::string told = Plain([&] {
    if (!accounts::Create(work + "/accounts.sqlite")) return std::string("no accounts database");
    std::string out;
    for (const auto& args : commands) Told(args, out);
    // The hint followed, on the folder it names.
    if (::chmod(ledgers.c_str(), 0700) != 0) return std::string("no chmod");
    const std::string listed = Told(commands[0], out);
    return out + listed;
  });
  for (const std::string& folder : {above, ledgers}) ::chmod(folder.c_str(), 0755);
  std::string want;
  for (const auto& args : commands) {
    want += base::Format("%s %s: 1\nerror: open %s: permission denied\nhint: this user may not read or write %s: give "
                         "its owner permission to read and enter it (`ls -ld -- %s` shows its owner, group and mode), "
                         "then run the same command again\n",
                         args[0], args[1], ledgers, ledgers, ledgers);
  }
  EXPECT_EQ(told, want + "ledger list: 0\nno ledgers\n");
}

// A ledgers folder behind one this user may not enter is told by every
// command that takes --ledgers as that folder on the way, with who may let
// this user enter it, not as no directory on a disk perhaps not mounted:
// let in as the hint says, it lists. As root, a child takes a plain user,
// and the folder on the way is root's.
TEST_F(LedgerListTest, AFolderOnTheWayThisUserMayNotEnterIsNamed) {
  tesk::testing::TempDir shared("tesk-ledger-list-", tesk::testing::TempDir::Reach::kEveryUser);
  const std::string work = shared.Join("work");
  const std::string closed = shared.Join("closed");
  const std::string ledgers = closed + "/emisores";
  ASSERT_TRUE(sys::MakeDirs(work, 0700));
  ASSERT_TRUE(sys::MakeDirs(ledgers, 0755));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(work.c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"ledger", "list", "--ledgers", ledgers},
      {"ops", "notify", "--dry-run", "--ops", work + "/ops.sqlite", "--ledgers", ledgers},
      {"mail-events", "--ledgers", ledgers, "--dry-run"},
      {"inbox", "--ledgers", ledgers, "--certs", work, "--dry-run"},
  };
  std::string told = Plain([&] {
    std::string out;
    for (const auto& args : commands) Told(args, out);
    return out;
  });
  // The hint followed: root lets a group of the plain user's in, never
  // others, or this user gives itself, the owner, entry.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(closed.c_str(), 0, kUser), 0);
  }
  ASSERT_EQ(::chmod(closed.c_str(), 0710), 0);
  told += Plain([&] {
    std::string out;
    const std::string listed = Told(commands[0], out);
    return out + listed;
  });
  const bool root = ::geteuid() == 0;
  // Root's folder belongs to root's own group, named with its members as
  // `getent` shows them.
  std::string members;
  if (root) {
    const auto ran = tesk::testing::Shell(
        "{ getent group 0 | cut -d: -f4 | tr , '\\n'; getent passwd | awk -F: '$4 == 0 { print $1 }'; } | grep . | "
        "sort -u");
    std::vector<std::string> names;
    for (std::string_view name : base::Split(base::TrimSpace(ran.out), "\n")) names.emplace_back(name);
    members = names.size() < 2 ? base::Join(names, "")
                               : base::Join({names.begin(), names.end() - 1}, ", ") + " and " + names.back();
  }
  std::string want;
  for (const auto& args : commands) {
    want += base::Format(
        "%s %s: 3\nerror: --ledgers %s cannot be reached: stat %s: permission denied\nhint: %s (`ls -ld -- %s` shows "
        "its owner, group and mode)%s, then run the same command again\n",
        args[0], args[1], ledgers, ledgers,
        root ? base::Format("this user may not enter the folder %s, which belongs to root and to its own group root, "
                            "whose members are %s (`getent group root` names them, but for those whose own group it "
                            "is): as root, give a group this user is of permission to enter it, never others",
                            closed, members)
             : "this user may not read or write " + closed + ": give its owner permission to enter it",
        closed, root ? ", or run the command as root" : "");
  }
  EXPECT_EQ(told, want + "ledger list: 0\nno ledgers\n");
}

TEST_F(LedgerListTest, TheFirstLedgerThatCannotBeOpenedStopsTheListing) {
  { ledger::Ledger ok = Make("210000000019.testing.sqlite", "testing"); }
  { ledger::Ledger l = Make("219999990016.testing.sqlite", "testing"); }
  std::filesystem::rename(dir.Join("219999990016.testing.sqlite"), dir.Join("219999990016.production.sqlite"));
  Ran r = List();
  EXPECT_EQ(r.status, 4) << r.err;  // environment_mismatch
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("219999990016.production.sqlite is named for production, and the ledger belongs to testing"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tesk::cli
