// What the commands tell of the files beside a ledger: a lock file this
// user may not open stops only the commands that take it, a lock on a disk
// mounted read-only is mended by its mount, a ledger whose group its owner
// is not of is mended by that group, and a member of a ledger's group is
// given every step at once; a creation refused for a file beside the new
// database leaves that file; and what stands at a database's name (a loop
// of symbolic links, one that leads nowhere, a damaged file) is told as
// what it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/billing_commands.hpp"
#include "internal/cli/chat_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/ops_commands.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/streams.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

// Another user's mail lock, left by an older build, stops `notify` alone,
// and says so: the ledger is written by every other command. As root, a
// child takes a plain user, whom permissions stop.
TEST(BesideTextsTest, ALockThisUserMayNotOpenStopsOnlyTheCommandsThatTakeIt) {
  constexpr uid_t kUser = 1;
  tesk::testing::TempDir dir("tesk-beside-texts-");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.Join("shop");
  ASSERT_TRUE(sys::MakeDirs(folder, 0755));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  }
  const std::string ledger = folder + "/l.sqlite";
  const std::string lock = ledger + ".notify.lock";
  const auto plain = [&](const std::function<std::string()>& fn) {
    return ::geteuid() == 0 ? tesk::testing::AsUser(kUser, kUser, fn) : fn();
  };
  const std::string told = plain([&] {
    if (!sys::WriteNewFile(ledger, "", 0600) || !sys::WriteNewFile(lock, "", 0000)) return std::string("no files");
    StringWriter err;
    auto taken = mailLock(base::Context::Background(), ledger, Mailing::Alerts, false, Dependencies{}, err);
    if (taken) return std::string("taken");
    const Failure failure = FailureOf(taken.error()) ? *FailureOf(taken.error()) : InternalFailure(taken.error());
    return failure.message + "\nhint: " + failure.hint + "\n" + sys::UserName(::geteuid());
  });
  const std::string self = told.substr(told.rfind('\n') + 1);
  EXPECT_EQ(told, lock + " belongs to " + self + ", and this user may not open it, so `notify` cannot run on the "
                                                 "database " + ledger +
                      "; no other command takes it\nhint: once no command has the database open (`pgrep -af tesk` "
                      "lists the commands running), remove the lock file, which holds nothing the database needs (`rm -- " +
                      lock + "`), then run the same command again\n" + self);
}

// A lock that cannot be made on a disk mounted read-only is mended by the
// mount, not by permissions.
TEST(BesideTextsTest, ALockOnADiskMountedReadOnlyIsMendedByItsMount) {
  const std::string lock = "/mnt/ro ledgers/l.sqlite.lock";
  const base::Error onDisk = senderLockError(lock, sys::PathError("open", lock, EROFS));
  const Failure* readOnly = FailureOf(onDisk);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(readOnly->message, "the sender lock " + lock + " cannot be made or opened: " + base::ErrnoText(EROFS));
  EXPECT_EQ(readOnly->hint,
            "the disk holding /mnt/ro ledgers, where the ledger is, is mounted read-only, and the lock is a file "
            "there: mount it read-write (`findmnt -T '/mnt/ro ledgers'` shows where and how it is mounted), then run "
            "the same command again");
  const base::Error inFolder = senderLockError(lock, sys::PathError("open", lock, EACCES));
  const Failure* denied = FailureOf(inFolder);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->hint, "let the user the command runs as create and write files in /mnt/ro ledgers, where the "
                          "ledger is");
}

// Files beside a ledger whose group its owner is not of: until the owner is
// of it, removing them only moves the refusal to the other user, so the
// group comes first.
TEST(BesideTextsTest, AGroupTheOwnerIsNotOfIsMendedFirst) {
  const std::string ledger = "/data/a b.sqlite";
  sys::DiskFault removable{sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "eva", true,
                           {ledger + "-wal", ledger + "-shm"}, ledger, "shop staff", "ana"};
  EXPECT_EQ(DiskHint(sys::FaultError("refused", removable)),
            "as root, add ana to the group shop staff (`usermod -aG 'shop staff' ana`), so that the files ana's runs "
            "make beside the database take that group and ana may open those of the group's members; then, once no "
            "command has the database open (`pgrep -af tesk` lists the commands running), move the -shm out of the "
            "database's folder rather than remove it: it has no mark that tells SQLite's, so it may be another's own "
            "file, and SQLite makes its own again (`ls -l -- '/data/a b.sqlite-shm'` shows whose it is); remove the "
            "empty -wal, which holds nothing the database needs (`rm -- '/data/a b.sqlite-wal'`), then run the same "
            "command again");
  sys::DiskFault kept = removable;
  kept.removable = false;
  EXPECT_EQ(DiskHint(sys::FaultError("refused", kept)),
            "as root, add ana to the group shop staff (`usermod -aG 'shop staff' ana`), so that the files ana's runs "
            "make beside the database take that group and ana may open those of the group's members; then, once no "
            "command has the database open (`pgrep -af tesk` lists the commands running), as root, check that the "
            "-wal is SQLite's: `od -An -tx1 -N4 -- '/data/a b.sqlite-wal'` shows 37 7f 06 82 or 37 7f 06 83 when it "
            "is; if so, give it the database's owner, group and permissions, which keeps the pages it holds (`chown "
            "--reference='/data/a b.sqlite' -- '/data/a b.sqlite-wal' && chmod --reference='/data/a b.sqlite' -- "
            "'/data/a b.sqlite-wal'`); if not, move it out of the database's folder, as it may be another's own "
            "file; move the -shm out of the database's folder rather than remove it: it has no mark that tells "
            "SQLite's, so it may be another's own file, and SQLite makes its own again (`ls -l -- "
            "'/data/a b.sqlite-shm'` shows whose it is), then run the same command again");
}

// The failure an error is reported as.
Failure reported(const base::Error& err) { return FailureOf(err) ? *FailureOf(err) : InternalFailure(err); }

const std::string kServer = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";

// A member of a ledger's group, in a folder it may not write in, meets the
// ledger's files as its owner left them before sharing it: its first
// refusal names every step, in an order that can be done, each by whom may
// do it (its owner or root, never itself, for what is in the folder).
// Those steps done, and nothing else, the member writes the ledger. From
// a ledger the group may only read, and from one it may write.
TEST(BesideTextsTest, AGroupMemberIsGivenEveryStepAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a ledger's owner and a member of its group needs root";
  constexpr uid_t kOwner = 1;
  constexpr uid_t kMember = 2;
  constexpr gid_t kGroup = 65534;
  const std::string owner = sys::UserName(kOwner);
  const std::string group = sys::GroupName(kGroup);
  for (const mode_t shared : {mode_t{0640}, mode_t{0660}}) {
    SCOPED_TRACE(base::Format("a ledger of mode %o", static_cast<int64_t>(shared)));
    tesk::testing::TempDir dir("tesk-beside-texts-");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.Join("shop");
    ASSERT_TRUE(sys::MakeDirs(folder, 0755));
    ASSERT_EQ(::chown(folder.c_str(), kOwner, kGroup), 0);
    const std::string ledger = folder + "/210000000019.testing.sqlite";
    ASSERT_EQ(tesk::testing::AsUser(kOwner, kGroup, [&] {
                auto made = ledger::Create(ledger, "testing", std::chrono::system_clock::now());
                return made ? std::string("made") : made.error().message();
              }),
              "made");
    ASSERT_EQ(::chmod(ledger.c_str(), shared), 0);
    const auto opened = [&] {
      return tesk::testing::AsUser(kMember, kGroup, [&] {
        auto opened = openLedger(ledger, false);
        if (!opened) return "error: " + reported(opened.error()).hint;
        auto db = sys::Database::Open(ledger);
        auto wrote = db ? db->Exec(base::Context::Background(), "CREATE TABLE member_wrote (x)")
                        : base::Result<sys::ExecResult>(base::Fail(db.error()));
        return wrote ? std::string("written") : "not written: " + wrote.error().message();
      });
    };
    const std::string once =
        "once no command has the database open (`pgrep -af tesk` lists the commands running), ";
    const std::string steps =
        "as root or as " + owner + ", the folder's owner, move the -shm out of the database's folder rather than "
        "remove it: it has no mark that tells SQLite's, so it may be another's own file, and SQLite makes its own "
        "again (`ls -l -- " + ledger + "-shm` shows whose it is); as root or as " + owner + ", remove the empty "
        "-wal, which holds nothing the database needs (`rm -- " + ledger + "-wal`); as root or as " + owner +
        ", give this user write permission on the folder " + folder + ", where SQLite makes the files beside the "
        "database that it lacks (`ls -ld -- " + folder + "` shows its owner, group and mode), then run the same "
        "command again";
    EXPECT_EQ(opened(), shared == 0640 ? "error: run the command as " + owner + ", the user " + ledger +
                                             " belongs to; or, for the members of its group " + group +
                                             " to write it: as root or as " + owner + ", give the group read and "
                                             "write permission on it (`chmod g+rw -- " + ledger + "`); " + once +
                                             steps
                                       : "error: " + once + steps);
    // The steps, as root.
    ASSERT_EQ(::chmod(ledger.c_str(), 0660), 0);
    ASSERT_EQ(::rename((ledger + "-shm").c_str(), dir.Join("moved-shm").c_str()), 0);
    ASSERT_EQ(::unlink((ledger + "-wal").c_str()), 0);
    // The folder's step left out, the next refusal names it alone, and
    // who may do it.
    EXPECT_EQ(opened(), "error: this user may not write in the folder " + folder + ", and SQLite writes beside a "
                        "database even to read it: as root or as " + owner + ", the folder's owner, give it write "
                        "permission there (`ls -ld -- " + folder + "` shows its owner, group and mode), then run the "
                        "same command again");
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    EXPECT_EQ(opened(), "written");
  }
}

// The owner of a database meets a member's -wal that it may not read, and
// an -shm with it: the hint has root look at the -wal's first bytes before
// giving it the database's permissions, and move the -shm away. Followed
// as written, SQLite's -wal keeps the member's committed row, and a key at
// its name is moved away whole, never made readable.
TEST(BesideTextsTest, AnotherUsersWalIsSeenToBeSQLitesBeforeItIsShared) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a database's owner and a member of its group needs root";
  constexpr uid_t kOwner = 1;
  constexpr uid_t kMember = 2;
  constexpr gid_t kGroup = 65534;
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  for (const bool sqlites : {true, false}) {
    SCOPED_TRACE(sqlites ? "SQLite's -wal" : "a key at the -wal's name");
    tesk::testing::TempDir dir("tesk-beside-texts-");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.Join("shop");
    ASSERT_TRUE(sys::MakeDirs(folder, 0770));
    ASSERT_EQ(::chown(folder.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
    const std::string db = folder + "/a.db";
    const std::string wal = db + "-wal";
    const auto as = [&](uid_t uid, const std::function<std::string()>& fn) {
      return tesk::testing::AsUser(uid, kGroup, fn);
    };
    // The count of rows the owner reads, or the refusal's hint.
    const auto ownerReads = [&] {
      return as(kOwner, [&] {
        auto opened = sys::Database::Open(db);
        if (!opened) return "hint: " + reported(opened.error()).hint;
        int64_t n = 0;
        auto st = opened->QueryRow(base::Context::Background(), "SELECT count(*) FROM t").Scan(n);
        return st ? base::Format("read %d", n) : st.error().message();
      });
    };
    ASSERT_EQ(as(kOwner, [&] {
                if (!sys::TouchFile(db, 0660)) return std::string("not made");
                auto opened = sys::Database::Open(db);
                if (!opened || !opened->Exec(base::Context::Background(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)")) {
                  return std::string("not written");
                }
                return std::string("made");
              }),
              "made");
    ASSERT_EQ(::chmod(db.c_str(), 0660), 0);
    if (sqlites) {
      // The member's run, killed after its commit, leaves its row in the
      // -wal, which an older build made owner-only.
      ASSERT_EQ(::unlink(wal.c_str()), 0);
      ASSERT_EQ(::unlink((db + "-shm").c_str()), 0);
      ASSERT_EQ(as(kMember,
                   [&] {
                     auto opened = sys::Database::Open(db);
                     if (!opened) return opened.error().message();
                     auto wrote = opened->Exec(base::Context::Background(), "INSERT INTO t VALUES (2)");
                     if (!wrote) return wrote.error().message();
                     ::_exit(0);
                     return std::string();
                   }),
                "");
      for (const std::string& f : {wal, db + "-shm"}) ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::unlink(wal.c_str()), 0);
      ASSERT_EQ(::unlink((db + "-shm").c_str()), 0);
      ASSERT_TRUE(sys::WriteNewFile(wal, key, 0600));
      ASSERT_EQ(::chown(wal.c_str(), kMember, kGroup), 0);
    }
    const std::string hint = ownerReads();
    const std::string od = "`od -An -tx1 -N4 -- " + wal + "` shows 37 7f 06 82 or 37 7f 06 83 when it is; if so, ";
    ASSERT_NE(hint.find("as root, check that the -wal is SQLite's: " + od), std::string::npos) << hint;
    EXPECT_EQ(hint.find("rm --"), std::string::npos) << hint;
    // What root sees, and does as told.
    const auto looked = tesk::testing::RunCommand({"od", "-An", "-tx1", "-N4", "--", wal});
    const std::string mark = std::string(base::TrimSpace(looked.out));
    EXPECT_EQ(mark == "37 7f 06 82" || mark == "37 7f 06 83", sqlites) << mark;
    if (sqlites) {
      const size_t from = hint.find("(`chown ") + 2;
      const std::string command = hint.substr(from, hint.find("`)", from) - from);
      EXPECT_EQ(tesk::testing::Shell(command).status, 0) << command;
      ASSERT_NE(hint.find("move the -shm out of the database's folder"), std::string::npos) << hint;
      ASSERT_EQ(::rename((db + "-shm").c_str(), dir.Join("moved-shm").c_str()), 0);
      EXPECT_EQ(ownerReads(), "read 2");
    } else {
      ASSERT_EQ(::rename(wal.c_str(), dir.Join("moved-key").c_str()), 0);
      EXPECT_EQ(ownerReads(), "read 1");
      struct stat st {};
      ASSERT_EQ(::stat(dir.Join("moved-key").c_str(), &st), 0);
      EXPECT_EQ(std::make_tuple(st.st_uid, st.st_mode & 07777), std::make_tuple(kMember, mode_t{0600}));
    }
  }
}

// `ledger create` and `accounts create`, refused for a stranger's file at
// the new database's -wal's or -shm's name, remove only the file they made,
// and leave the stranger's as it was.
TEST(BesideTextsTest, ACreationRefusedForAFileBesideLeavesIt) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string profile = dir.Join("p.json");
  ASSERT_TRUE(sys::WriteNewFile(profile,
                                R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                                R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})",
                                0644));
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  struct Case {
    std::string flag;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"--ledger", {"ledger", "create", "--profile", profile}},
      {"--accounts", {"accounts", "create"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string suffix : {"-wal", "-shm"}) {
      SCOPED_TRACE(c.command[0] + " create, a key at " + suffix);
      const std::string path = dir.Join(base::Format("%d.testing.sqlite", ++n));
      ASSERT_TRUE(sys::WriteNewFile(path + suffix, key, 0600));
      std::vector<std::string> argv = {kServer};
      argv.insert(argv.end(), c.command.begin(), c.command.end());
      argv.insert(argv.end(), {c.flag, path, "-o", "text"});
      const auto ran = tesk::testing::RunCommand(argv);
      EXPECT_EQ(ran.status, 1);
      EXPECT_NE(ran.err.find(" is not opened, and it is left as it is: move it away"), std::string::npos) << ran.err;
      EXPECT_FALSE(*sys::Exists(path));
      auto held = sys::ReadFile(base::Context::Background(), path + suffix);
      EXPECT_EQ(held ? *held : held.error().message(), key);
    }
  }
}

// A loop of symbolic links at any database's name is told as what it is,
// as at a ledger's, whichever opener meets it.
TEST(BesideTextsTest, ALoopAtAnyDatabasesNameIsToldAsALoop) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string loop = dir.Join("loop.sqlite");
  std::filesystem::create_symlink("loop.sqlite", loop);
  const auto error = [](const auto& opened) { return opened ? base::Error("opened") : opened.error(); };
  const std::pair<std::string, std::function<base::Error()>> openers[] = {
      {"--ledger", [&] { return error(openLedger(loop, false)); }},
      {"--ops", [&] { return error(openOps(loop)); }},
      {"--billing", [&] { return error(openBilling(loop)); }},
      {"--chat", [&] { return error(openChat(loop)); }},
      {"--accounts", [&] { return error(openAccounts(loop, false, DefaultDependencies())); }},
  };
  for (const auto& [flag, open] : openers) {
    const Failure f = reported(open());
    EXPECT_EQ(f.message, loop + " is a symbolic link that leads round in a loop, not a database file") << flag;
    EXPECT_EQ(f.hint, "check the path: the file there is not the database the command needs, or it is damaged")
        << flag;
  }
}

// A symbolic link at --chat that leads nowhere is no chat database, as a
// missing path is not, and none is made where it leads.
TEST(BesideTextsTest, ALinkToNothingAtChatIsNotFound) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string link = dir.Join("chat.sqlite");
  const std::string target = dir.Join("unmounted.sqlite");
  std::filesystem::create_symlink(target, link);
  auto opened = openChat(link);
  ASSERT_FALSE(opened);
  const Failure f = reported(opened.error());
  EXPECT_EQ(f.code, "chat_not_found");
  EXPECT_EQ(f.message, "no chat database at " + link + ", a symbolic link to " + target + ", where there is none");
  EXPECT_FALSE(*sys::Exists(target));
}

// `ledger create` and `accounts create` on a symbolic link that leads to
// nothing, on to another that does, or round in a loop are refused as on
// any name that exists, told as the link that stands there, with what to
// do; nothing is made where it leads, in a dry run or not. The link
// removed as the hint says, the same command makes the database at its
// name. A plain file stays told as one that exists. As root, a user who
// may not remove the link is told who may.
TEST(BesideTextsTest, ACreationOnALinkThatLeadsNowhereIsToldAsTheLink) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string profile = dir.Join("p.json");
  ASSERT_TRUE(sys::WriteNewFile(profile,
                                R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                                R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})",
                                0644));
  const std::string gone = dir.Join("unmounted/data.sqlite");
  ASSERT_EQ(::symlink(gone.c_str(), dir.Join("hop").c_str()), 0);
  struct Case {
    std::string name;
    std::string target;  // of the link; empty: a plain file
    std::string told;    // after the path
    std::string hint;    // before what to do about the link
  };
  const Case cases[] = {
      {"to nothing", gone, " is a symbolic link to " + gone + ", which does not exist",
       "nothing is made where a symbolic link leads: if " + gone + " is on a disk that is not mounted, mount it, as "
       "the %s may be there; if not, "},
      {"to a link to nothing", "hop", " is a symbolic link to hop, which leads to nothing",
       "nothing is made where a symbolic link leads: if hop is on a disk that is not mounted, mount it, as the %s "
       "may be there; if not, "},
      {"a loop", "self", " is a symbolic link to self, which leads round in a loop", ""},
      {"a file", "", "", ""},
  };
  // Exit status 3 is of the refusal of a name that exists, ledger_exists
  // or accounts_exists.
  struct Command {
    std::string what;
    std::vector<std::string> argv;
  };
  const Command commands[] = {
      {"ledger", {kServer, "ledger", "create", "--profile", profile, "--ledger"}},
      {"database", {kServer, "accounts", "create", "--accounts"}},
  };
  for (const Command& command : commands) {
    for (const Case& c : cases) {
      const std::string path = dir.Join("self");
      if (c.target.empty()) {
        ASSERT_TRUE(sys::WriteNewFile(path, "", 0600));
      } else {
        ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
      }
      for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(command.argv[1] + " create on " + c.name + (dry_run ? ", a dry run" : ""));
        std::vector<std::string> argv = command.argv;
        argv.insert(argv.end(), {path, "-o", "text"});
        if (dry_run) argv.push_back("--dry-run");
        const auto ran = tesk::testing::RunCommand(argv);
        EXPECT_EQ(ran.status, 3);
        std::string message, hint;
        if (c.target.empty()) {
          message = command.what == "ledger" ? path + " already exists"
                                             : "an accounts database already exists at this path: " + path;
          hint = command.what == "ledger"
                     ? "to change the profile of an existing ledger run `tesk-server profile set`; for a new emisor "
                       "choose another path"
                     : "the database is there already: use it";
        } else {
          message = path + c.told;
          hint = (c.hint.empty() ? "" : base::Format(c.hint, command.what)) +
                 base::Format("remove the link (`rm -- %s`) and run the same command again, or name another path "
                              "for the new %s",
                              base::ShellWord(path), command.what);
        }
        EXPECT_EQ(ran.err, "error: " + message + "\nhint: " + hint + "\n");
        EXPECT_FALSE(*sys::Exists(gone));
      }
      if (c.target == gone) {
        // The hint followed: the link removed, the same command makes the
        // database at its name.
        ASSERT_EQ(tesk::testing::RunCommand({"rm", "--", path}).status, 0);
        std::vector<std::string> argv = command.argv;
        argv.push_back(path);
        const auto made = tesk::testing::RunCommand(argv);
        EXPECT_EQ(made.status, 0) << made.err;
        struct stat st {};
        EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        EXPECT_FALSE(*sys::Exists(gone));
      }
      sys::RemoveDatabase(path);
      std::filesystem::remove(path);
    }
  }

  // In a folder with the sticky bit, another user's link is for root or its
  // owner to remove, whom the hint names, as this user may not.
  if (::geteuid() != 0) return;
  constexpr uid_t kOwner = 1;
  constexpr uid_t kOther = 2;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.Join("shared");
  ASSERT_TRUE(sys::MakeDirs(shared, 0755));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/l.sqlite";
  ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kOwner, kOwner), 0);
  const std::string told = tesk::testing::AsUser(kOther, kOther, [&] {
    const auto ran = tesk::testing::RunCommand({kServer, "ledger", "create", "--profile", profile, "--ledger", link,
                                                "-o", "text"});
    const auto removed = tesk::testing::RunCommand({"rm", "--", link});
    return ran.err + (removed.status == 0 ? "removed" : "not removed");
  });
  EXPECT_EQ(told, "error: " + link + " is a symbolic link to " + gone + ", which does not exist\nhint: nothing is "
                  "made where a symbolic link leads: if " + gone + " is on a disk that is not mounted, mount it, as the "
                  "ledger may be there; if not, as root or as " + sys::UserName(kOwner) + ", the link's owner, remove "
                  "the link (`rm -- " + base::ShellWord(link) + "`) and run the same command again, or name another "
                  "path for the new ledger\nnot removed");
}

// A ledger cut short, and a file that reads as no database, are told as
// damaged, to be restored with no -wal or -shm of theirs beside the backup.
TEST(BesideTextsTest, ADamagedLedgerIsToldAsDamaged) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string ledger = dir.Join("210000000019.testing.sqlite");
  {
    auto made = ledger::Create(ledger, "testing", std::chrono::system_clock::now());
    ASSERT_TRUE(made) << made.error().message();
  }
  const std::string restore =
      "check the disk holding it (the system's log tells of failing reads), then, once no command has the database "
      "open (`pgrep -af tesk` lists the commands running), move " + ledger + " away together with the " + ledger +
      "-wal and " + ledger + "-shm beside it, and put its backup in its place with no -wal or -shm beside it (SQLite "
      "would write the damaged file's -wal into the backup), then run the same command again";
  ASSERT_EQ(::truncate(ledger.c_str(), 8192), 0);
  auto cut = openLedger(ledger, false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(reported(cut.error()).hint, ledger + " is damaged: " + restore);
  std::string noise(4096, '\x5a');
  ASSERT_EQ(::unlink(ledger.c_str()), 0);
  ASSERT_TRUE(sys::WriteNewFile(ledger, noise, 0600));
  auto none = openLedger(ledger, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(reported(none.error()).hint,
            "check the path: " + ledger + " is not a database, or it is damaged; if it is the database, " + restore);
}

}  // namespace
}  // namespace tesk::cli
