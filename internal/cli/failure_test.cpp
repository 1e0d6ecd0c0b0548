#include "internal/cli/failure.hpp"

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "internal/api/client.hpp"
#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/issue.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

TEST(FailureTest, TablesKeepTheirOrder) {
  ASSERT_EQ(ErrorCodes().size(), 59u);
  EXPECT_EQ(ErrorCodes().front().code, "usage");
  EXPECT_EQ(ErrorCodes()[1].code, "input_unreadable");
  EXPECT_EQ(ErrorCodes().back().code, "internal");
  ASSERT_EQ(ExitCodes().size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(ExitCodes()[static_cast<size_t>(i)].code, i);
}

TEST(FailureTest, ExitCodeOf) {
  struct Case {
    std::string_view code;
    int status;
  } cases[] = {
      {"usage", 2}, {"attention_needed", 4}, {"xmllint_not_found", 5}, {"server_unavailable", 6},
      {"forbidden", 7}, {"internal", 1}, {"ledger_not_found", 3}, {"no_such_code", 1}, {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCodeOf(c.code), c.status) << c.code;
}

TEST(FailureTest, FoundThroughWrapping) {
  base::Error f = Fail("not_on_record", "no such CFE", "check the key");
  EXPECT_EQ(f.message(), "no such CFE");

  base::Error wrapped = base::Errorf("open: %w", base::Errorf("read: %w", f));
  const Failure* found = FailureOf(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "not_on_record");
  EXPECT_EQ(found->message, "no such CFE");
  EXPECT_EQ(found->hint, "check the key");

  // Of two failures, the first met from the outside in.
  base::Error two = base::Errorf("%w: %w", Fail("usage", "first", ""), Fail("internal", "second", ""));
  ASSERT_NE(FailureOf(two), nullptr);
  EXPECT_EQ(FailureOf(two)->message, "first");

  EXPECT_EQ(FailureOf(base::Error("plain")), nullptr);
}

// The failure the frame reports for an error a command returned.
Failure Reported(const base::Error& err) {
  if (const Failure* f = FailureOf(err)) return *f;
  return InternalFailure(err);
}

base::Error SqliteFailed(int code, int system_errno, std::string path, std::string message) {
  auto detail = std::make_shared<sys::SqliteError>();
  detail->code = code;
  detail->extended_code = code;
  detail->system_errno = system_errno;
  detail->path = std::move(path);
  return base::Error::WithDetail(std::move(detail), std::move(message));
}

// The error of a read that signal `sig` stopped.
base::Error stoppedBy(int sig) {
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.CancelBySignal(sig);
  return base::Errorf("read -: %w", ctx.Err().error());
}

base::Error FaultOf(sys::DiskFault fault) {
  auto detail = std::make_shared<sys::DiskFaultError>();
  detail->fault = std::move(fault);
  return base::Error::WithDetail(std::move(detail), "refused");
}

// What a person's input, a service's answer or the machine's state can
// reach is told as what it is: the "bug" hint is left for the program's own
// faults.
TEST(FailureTest, NoSlipNoAnswerAndNoDiskIsABug) {
  tesk::testing::TempDir home("tesk-failure-");
  ASSERT_TRUE(sys::MakeDirs(home.Join("tesk"), 0700));
  tesk::testing::WriteFile(home.Join("tesk/login.json"), "[1]");
  Dependencies damaged = DefaultDependencies();
  testing::SetEnvironment(damaged, {{"XDG_CONFIG_HOME", home.path()}});
  Dependencies relative = DefaultDependencies();
  testing::SetEnvironment(relative, {{"HOME", "ana"}});
  api::Error before;
  before.Status = 422;
  before.Code = "before_reports";
  before.Message = "the ledger reports to DGI from a later day: it signs on 2026-10-10 and reports from 2026-11-01";

  const std::string ledger = "/data/emisores/210000000019.testing.sqlite";
  const std::string full = "the disk holding " + ledger + " is full: free space on it, then run the same command again";
  // The folder's mode unknown, root is sent to read it first.
  const std::string walChecked =
      "as root, first take the group's and others' write permission off the folder, so that no one else may put a "
      "file at the -wal's name meanwhile (`test ! -L /data/emisores && chmod go-w -- /data/emisores`, after `ls "
      "-ld -- /data/emisores` shows the mode to give it back); then check that the -wal is SQLite's and no "
      "symbolic link: `test ! -L " + ledger + "-wal && od -An -tx1 -N4 -- " + ledger + "-wal` shows 37 7f 06 82 or 37 7f 06 83 when it is; if so, give it "
      "the database's owner, group and permissions as this refusal found them, which keeps the pages it holds (`test "
      "! -L " + ledger + "-wal && chown -h 1000:1001 -- " + ledger + "-wal && chmod 660 -- " + ledger + "-wal`); if "
      "not, move it out of the database's folder, as it may be another's own file; then give the folder back the "
      "mode `ls -ld -- /data/emisores` showed";
  // `fault` as a refusal that found the database ana's (uid 1000), of the
  // group shop (gid 1001), of mode 0660.
  const auto measured = [](sys::DiskFault fault) {
    fault.database_status = sys::DiskFault::Measured{1000, 1001, 0660};
    return fault;
  };
  // The step that removes the -wal `wal`, empty when refused, only while
  // it still is.
  const auto emptyWal = [](const std::string& wal) {
    return "remove the -wal, which holds nothing the database needs while it is empty, as it was at this refusal "
           "(`find " + wal + " -maxdepth 0 -type f -empty -delete` removes it only then; if a run has written pages "
           "in it since, it is kept, and the same command run again tells what to do with it)";
  };
  const std::string restore =
      "check the disk holding it (the system's log tells of failing reads), then, " + testing::NoneOpenText(ledger) +
      ", move " + ledger + " away together with the " + ledger + "-wal and " + ledger + "-shm beside it, and put its "
      "backup in its place with no -wal or -shm beside it (SQLite would write the damaged file's -wal into the "
      "backup), then run the same command again";
  // A refusal of SQLite's own files under a second name, `linked` of
  // `files`, in the file system mounted at /data.
  const auto linked = [&](std::vector<std::string> files, std::vector<std::string> linked) {
    sys::DiskFault fault{sys::DiskFault::Kind::kForeignCompanion, files.front(), "", false, files, ledger};
    fault.linked = std::move(linked);
    fault.file_system = "/data";
    return fault;
  };
  // The database's own file under a second name, with `linked` beside
  // it, as the header of a database of kind `identity` says.
  const auto named = [&](std::vector<std::string> beside, int32_t identity, bool pages) {
    std::vector<std::string> files = {ledger};
    files.insert(files.end(), beside.begin(), beside.end());
    sys::DiskFault fault = linked(files, files);
    fault.identity = identity;
    fault.names = 2;
    fault.wal_pages = pages;
    return fault;
  };
  // The hint of a database's file under 2 names, `beside` after its name,
  // of a ledger or not, whose -wal holds pages or not.
  const auto severalNames = [&](const std::string& beside, bool isLedger, bool pages) {
    return testing::SeveralNamesHint(ledger, "/data", 2, beside, isLedger, pages);
  };
  // A -wal of another's that holds pages, in a folder of mode `mode`.
  const auto inFolderOfMode = [&](mode_t mode) {
    sys::DiskFault fault{sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "bruno", false, {ledger + "-wal"}, ledger};
    fault.folder_mode = mode;
    fault.database_status = sys::DiskFault::Measured{1000, 1001, 0660};
    return fault;
  };
  const std::string walSteps =
      "check that the -wal is SQLite's and no symbolic link: `test ! -L " + ledger + "-wal && od -An -tx1 -N4 -- " +
      ledger + "-wal` shows 37 7f 06 82 or 37 7f 06 83 when it is; if so, give it the database's owner, group and "
      "permissions as this refusal found them, which keeps the pages it holds (`test ! -L " + ledger + "-wal && chown "
      "-h 1000:1001 -- " + ledger + "-wal && chmod 660 -- " + ledger + "-wal`); if not, move it out of the database's "
      "folder, as it may be another's own file";
  // The refusal of the ledger, `owner`'s, to a member of its group shop
  // who may not write it, in a folder of `folder`'s that this user may not
  // write in: `files` stop it, `shared` of them its owner's.
  const auto member = [&](sys::DiskFault::Kind kind, std::string owner, std::string folder,
                          std::vector<std::string> files, std::vector<std::string> shared) {
    sys::DiskFault fault{kind, ledger, std::move(owner), false, std::move(files)};
    fault.member = true;
    fault.group = "shop";
    fault.folder_owner = std::move(folder);
    fault.shared = std::move(shared);
    fault.takers = {"`sync`", "`deliver`"};
    fault.database_status = sys::DiskFault::Measured{1000, 1001, 0660};
    return fault;
  };
  // `fault` in a folder of `owner`'s that this user may not write in.
  const auto inFolderOf = [](std::string owner, sys::DiskFault fault) {
    fault.folder_owner = std::move(owner);
    return fault;
  };
  struct Case {
    std::string name;
    base::Error err;
    std::string code;
    std::string hint;  // the whole hint, or its start followed by "…"
  };
  const Case cases[] = {
      {"a full disk under a file", sys::PathError("write", "/out/.a.xml.1.tmp", ENOSPC), "internal",
       "the disk holding /out/.a.xml.1.tmp is full: free space on it, then run the same command again"},
      {"a quota", sys::PathError("write", "/out/a.xml", EDQUOT), "internal", "the disk holding /out/a.xml is full…"},
      {"a failing disk", base::Errorf("copy: %w", sys::PathError("read", "/out/a.xml", EIO)), "internal",
       "the disk holding /out/a.xml failed to read or write…"},
      {"a read-only disk", sys::LinkError("link", "/out/.a", "/out/a.xml", EROFS), "internal",
       "/out/a.xml cannot be written: its disk is mounted read-only…"},
      {"SQLite's full database", SqliteFailed(SQLITE_FULL, 0, ledger, "database or disk is full"), "internal", full},
      {"SQLite's I/O error of a full disk",
       base::Errorf("read schema version: %w", SqliteFailed(SQLITE_IOERR, ENOSPC, ledger, "disk I/O error")),
       "internal", full},
      {"SQLite's I/O error", SqliteFailed(SQLITE_IOERR, 0, ledger, "disk I/O error"), "internal",
       "the disk holding " + ledger + " failed to read or write…"},
      {"SQLite's read-only file", SqliteFailed(SQLITE_READONLY, 0, ledger, "attempt to write a readonly database"),
       "internal", ledger + " cannot be written…"},
      // A file this user may not read or write, and a folder it may not
      // write in (the folder is looked at as it is: here it is missing, so
      // the file is named).
      {"SQLite's file this user may not open",
       base::Errorf("open %s: %w", ledger, SqliteFailed(SQLITE_CANTOPEN, EACCES, ledger, "unable to open database file")),
       "internal", "this user may not read or write " + ledger + ": give its owner read and write permission on it "
                       "(`ls -ld -- " + ledger + "`…"},
      {"a file this user may not create", sys::PathError("open", ledger, EACCES), "internal",
       "this user may not read or write " + ledger + "…"},
      {"a file of another's this user may not open", FaultOf({sys::DiskFault::Kind::kDenied, "/data/a b.sqlite", "ana"}),
       "internal",
       "this user may not read or write /data/a b.sqlite, which belongs to ana: as root or as ana, give a group this "
       "user is of read and write permission on it, never others (`ls -ld -- '/data/a b.sqlite'` shows its owner, "
       "group and mode), or run the command as ana, then run the same command again"},
      // Files of another user's, beside a ledger: the command names whom
      // to run as, or how to mend them.
      {"a ledger this user may only read",
       base::Errorf("open: %w", FaultOf({sys::DiskFault::Kind::kOthersDatabase, ledger, "tesk"})), "internal",
       "run the command as tesk, the user " + ledger + " belongs to"},
      {"a file this user may read but not write",
       base::Errorf("lock: %w", FaultOf({sys::DiskFault::Kind::kOnlyReads, "/data/a b.sqlite", "tesk"})), "internal",
       "run the command as tesk, the user /data/a b.sqlite belongs to, or give a group this user is of write "
       "permission on it, never others (`ls -l '/data/a b.sqlite'` shows its owner and mode), then run the same "
       "command again"},
      // What another user left beside a database: what holds nothing is
      // removed; an -shm, which has no mark to tell SQLite's by, is moved
      // away; a -wal that holds pages is kept and given the database's
      // permissions only once root has seen it is SQLite's.
      {"a reader's -shm", FaultOf({sys::DiskFault::Kind::kStrayCompanion, "/data/a b.sqlite-shm", "nobody", true}),
       "internal",
       testing::NoneOpenText("'/data/a b.sqlite'") + ", move the -shm out of the database's folder rather than remove it: it has no mark "
       "that tells SQLite's, so it may be another's own file, and SQLite makes its own again (`ls -l -- "
       "'/data/a b.sqlite-shm'` shows whose it is), then run the same command again"},
      {"a reader's -wal and -shm, told at once",
       FaultOf({sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "nobody", true, {ledger + "-wal", ledger + "-shm"}}),
       "internal",
       testing::NoneOpenText(ledger) + ", move the -shm out of the database's folder rather than remove it: it has no mark "
       "that tells SQLite's, so it may be another's own file, and SQLite makes its own again (`ls -l -- " + ledger +
           "-shm` shows whose it is); " + emptyWal(ledger + "-wal") + ", then run the same command again"},
      {"a -wal of another's that holds pages, and an -shm",
       FaultOf(measured({sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "root", false,
                         {ledger + "-wal", ledger + "-shm"}})),
       "internal", testing::NoneOpenText(ledger) + ", " + walChecked + "; move the -shm out…"},
      {"a -wal of another's that holds pages",
       FaultOf(measured({sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "root", false})), "internal",
       testing::NoneOpenText(ledger) + ", " + walChecked + ", then run the same command again"},
      // A refusal that could not find the database's owner and mode: root
      // reads them from its name, which is no symbolic link.
      {"a -wal that holds pages, beside a database not found",
       FaultOf([&] {
         sys::DiskFault fault{sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "root", false,
                              {ledger + "-wal"}, ledger};
         fault.folder_mode = 0755;
         return fault;
       }()),
       "internal",
       testing::NoneOpenText(ledger) + ", as root, check that the -wal is SQLite's and no symbolic link: `test ! -L " +
           ledger + "-wal && od -An -tx1 -N4 -- " + ledger + "-wal` shows 37 7f 06 82 or 37 7f 06 83 when it is; if "
           "so, give it the database's owner, group and permissions, which keeps the pages it holds (`test ! -L " +
           ledger +
           " && test ! -L " + ledger + "-wal && chown -h --reference=" + ledger + " -- " + ledger + "-wal && chmod "
           "--reference=" + ledger + " -- " + ledger + "-wal`); if not, move it out of the database's folder, as it "
           "may be another's own file, then run the same command again"},
      // Lock files beside, told with the -wal and -shm, are removed with
      // them: they hold nothing.
      {"lock files and a reader's -shm",
       FaultOf({sys::DiskFault::Kind::kStrayCompanion, ledger + "-shm", "nobody", true,
                {ledger + "-shm", ledger + ".lock", ledger + ".deliver.lock"}, ledger}),
       "internal",
       testing::NoneOpenText(ledger) + ", move the -shm out of the database's folder rather than remove it: it has no mark "
       "that tells SQLite's, so it may be another's own file, and SQLite makes its own again (`ls -l -- " + ledger +
           "-shm` shows whose it is); remove the lock files, which hold nothing the database needs (`rm -- " +
           ledger + ".lock " + ledger + ".deliver.lock`), then run the same command again"},
      {"a lock file and a -wal that holds pages",
       FaultOf(measured({sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "root", false,
                         {ledger + "-wal", ledger + ".notify.lock"}, ledger})),
       "internal",
       testing::NoneOpenText(ledger) + ", " + walChecked + "; remove the lock file, which holds nothing the database needs "
       "(`rm -- " + ledger + ".notify.lock`), then run the same command again"},
      // In a folder this user may not write in, its owner or root removes
      // and moves files, and lets this user make them.
      {"an -shm in a folder of another's",
       FaultOf(inFolderOf("ana", {sys::DiskFault::Kind::kStrayCompanion, ledger + "-shm", "ana", true,
                                  {ledger + "-shm", ledger + ".lock"}, ledger})),
       "internal",
       testing::NoneOpenText(ledger) + ", as root or as ana, the folder's owner, move the -shm out of the database's folder "
       "rather than remove it: it has no mark that tells SQLite's, so it may be another's own file, and SQLite makes "
       "its own again (`ls -l -- " + ledger + "-shm` shows whose it is); as root or as ana, remove the lock file, "
       "which holds nothing the database needs (`rm -- " + ledger + ".lock`); as root or as ana, give a group this "
       "user is of write permission on the folder /data/emisores, where SQLite makes the files beside the database "
       "that it lacks, never others (`ls -ld -- /data/emisores` shows its owner, group and mode), then run the same "
       "command again"},
      // A member of the database's group, who may only read it, is given
      // every step: the database's own permission first, which the files
      // beside it are then given.
      {"a member of the group of a ledger it may only read",
       FaultOf(inFolderOf("ana", measured({sys::DiskFault::Kind::kOthersDatabase, ledger, "ana", false,
                                           {ledger + "-wal", ledger + "-shm"}, "", "shop", "", false, "", true}))),
       "internal",
       "run the command as ana, the user " + ledger + " belongs to; or, for the members of its group shop to write "
       "it: as root or as ana, give the group read and write permission on it (`test ! -L " + ledger + " && chmod "
       "g+rw -- " + ledger + "`); " +
           testing::NoneOpenText(ledger) + ", " + walChecked + "; as root or as ana, the folder's owner, move the -shm "
           "out…"},
      // A member of the group of root's ledger, which it may not open, in
      // root's folder: root gives the group the ledger and root's files
      // beside it, which keeps them, then lets this user make files there.
      {"a member of the group of root's ledger",
       FaultOf(member(sys::DiskFault::Kind::kDenied, "root", "root",
                      {ledger + "-wal", ledger + "-shm", ledger + ".lock"},
                      {ledger + "-wal", ledger + "-shm", ledger + ".lock"})),
       "internal",
       "run the command as root, the user " + ledger + " belongs to; or, for the members of its group shop to write "
       "it: as root, give the group read and write permission on it and on the -wal, the -shm and the lock file "
       "beside it (`for f in " + ledger + " " + ledger + "-wal " + ledger + "-shm " + ledger + ".lock; do test -L "
       "\"$f\" || chmod g+rw -- \"$f\"; done`); as "
       "root, give a group this user is of write permission on the folder /data/emisores, where SQLite makes the "
       "files beside the database that it lacks and `sync` and `deliver` make their lock files, never others (`ls "
       "-ld -- /data/emisores` shows its owner, group and mode), then run the same command again"},
      // Another's -wal that holds pages, beside the owner's -shm, to a
      // member who may only read the ledger: the permissions first, which
      // may be given while commands run.
      {"a member who may only read a ledger, beside another's -wal",
       FaultOf(member(sys::DiskFault::Kind::kOnlyReads, "ana", "ana", {ledger + "-wal", ledger + "-shm"},
                      {ledger + "-shm"})),
       "internal",
       "run the command as ana, the user " + ledger + " belongs to; or, for the members of its group shop to write "
       "it: as root or as ana, give the group read and write permission on it and on the -shm beside it (`for f in "
       + ledger + " " + ledger + "-shm; do test -L \"$f\" || chmod g+rw -- \"$f\"; done`); " +
           testing::NoneOpenText(ledger) + ", " + walChecked + "; as root or as "
       "ana, the folder's owner, give a group this user is of write permission on the folder…"},
      // In a folder with the sticky bit, which this user may write in, only
      // a file's owner, the folder's or root may move or remove it.
      {"another's -shm and lock file in a folder with the sticky bit",
       FaultOf([&] {
         sys::DiskFault fault{sys::DiskFault::Kind::kStrayCompanion, ledger + "-shm", "bruno", true,
                              {ledger + "-shm", ledger + ".lock"}, ledger};
         fault.folder_owner = "ana";
         fault.sticky = true;
         return fault;
       }()),
       "internal",
       testing::NoneOpenText(ledger) + ", as root or as ana, the folder's owner (its sticky bit keeps others from moving or "
       "removing a file there), move the -shm out of the database's folder rather than remove it: it has no mark "
       "that tells SQLite's, so it may be another's own file, and SQLite makes its own again (`ls -l -- " + ledger +
           "-shm` shows whose it is); as root or as ana, remove the lock file, which holds nothing the database needs "
           "(`rm -- " + ledger + ".lock`), then run the same command again"},
      // What is not SQLite's at a -wal's name is moved away, never
      // removed nor given the ledger's permissions.
      {"a key at a -wal's name",
       FaultOf({sys::DiskFault::Kind::kForeignCompanion, ledger + "-wal", "", false, {ledger + "-wal"}, ledger}),
       "internal",
       "move that file out of the database's folder: it is not SQLite's and may be another's own file (`ls -l -- " +
           ledger + "-wal` shows whose), and SQLite makes its own again; then run the same command again"},
      // SQLite's own under a second name keeps what it holds: the other
      // name goes instead.
      {"a -wal under a second name",
       FaultOf(linked({ledger + "-wal"}, {ledger + "-wal"})), "internal",
       "never move the -wal away: it is SQLite's own, and a -wal holds pages the database may not have yet; remove "
       "its other name instead (`find /data -xdev -samefile " + ledger + "-wal` lists every name of it), which is "
       "safe while commands run; then run the same command again"},
      {"the -wal and -shm under a second name",
       FaultOf(linked({ledger + "-wal", ledger + "-shm"}, {ledger + "-wal", ledger + "-shm"})), "internal",
       "never move the -wal and the -shm away: they are SQLite's own, and a -wal holds pages the database may not "
       "have yet; remove each one's other name instead (`find /data -xdev -samefile " + ledger + "-wal -o -samefile " +
           ledger + "-shm` lists every name of them), which is safe while commands run; then run the same command "
           "again"},
      // The database's own file under a second name: the name beside
      // which the -wal holds pages is kept, which may be another than this
      // one, and a ledger's export makes a copy that keeps.
      {"a ledger under a second name", FaultOf(named({}, sys::LedgerID, false)), "internal",
       severalNames("", true, false)},
      {"a ledger's folder copied by `cp -al`", FaultOf(named({ledger + "-wal", ledger + "-shm"}, sys::LedgerID, true)),
       "internal", severalNames(", and so are the -wal and the -shm beside it", true, true)},
      {"another database under a second name, with its -wal",
       FaultOf(named({ledger + "-wal"}, sys::OperationsID, true)), "internal",
       severalNames(", and so is the -wal beside it", false, true)},
      // Root's steps on a -wal by its name: in a folder others may write
      // in, closed to them meanwhile and given back its very mode; in the
      // owner's own, as they are.
      {"a -wal of another's that holds pages, in a shared folder with the sticky bit",
       FaultOf(inFolderOfMode(03770)), "internal",
       testing::NoneOpenText(ledger) + ", as root, first take the group's and others' write permission off the folder, so "
           "that no one else may put a file at the -wal's name meanwhile (`test ! -L /data/emisores && chmod go-w -- "
           "/data/emisores`); then " +
           walSteps + "; then give the folder back its mode (`test ! -L /data/emisores && chmod 3770 -- "
           "/data/emisores`), then run the same command again"},
      {"a -wal of another's that holds pages, in its owner's folder", FaultOf(inFolderOfMode(0755)), "internal",
       testing::NoneOpenText(ledger) + ", as root, " + walSteps + ", then run the same command again"},
      {"a key at a -wal's name and an -shm under a second name",
       FaultOf(linked({ledger + "-wal", ledger + "-shm"}, {ledger + "-shm"})), "internal",
       "move that file out of the database's folder: it is not SQLite's and may be another's own file (`ls -l -- " +
           ledger + "-wal` shows whose), and SQLite makes its own again; never move the -shm away: it is SQLite's "
           "own, and the commands that have the database open share its index; remove its other name instead…"},
      // The owner's run began before the system listed it in the group.
      {"a ledger whose owner's login began before it joined the group",
       FaultOf({sys::DiskFault::Kind::kStrayCompanion, ledger + "-wal", "bruno", true, {ledger + "-wal"}, ledger,
                "shop staff", "ana", true}),
       "internal",
       "log in again as ana (or, for a command a systemd unit runs, restart that unit), so that its runs are of the "
       "group shop staff the system already lists ana in; then, " + testing::NoneOpenText(ledger) + ", " +
           emptyWal(ledger + "-wal") + ", then run the same command again"},
      {"a folder of another's that takes no files", FaultOf({sys::DiskFault::Kind::kReadOnlyFolder, "/data/shop", "ana"}),
       "internal",
       "this user may not write in the folder /data/shop, and SQLite writes beside a database even to read it: as "
       "root or as ana, the folder's owner, give a group this user is of write permission there, never others (`ls "
       "-ld -- /data/shop` shows its owner, group and mode), then run the same command again"},
      {"a ledger another process held past the wait",
       base::Errorf("migrate: %w", SqliteFailed(SQLITE_BUSY, 0, ledger, "database is locked")), "internal",
       "another process is writing " + ledger +
           " and held it past this command's wait of 10 s: run the same command again when that one ends"},
      {"a database path with ? or #", sys::URIMarksError("ledger", "a#b.sqlite"), "usage",
       "name the database's file without ? or #"},
      {"a signing day before reports_since",
       ledgerError(base::Errorf("%w: it signs on 2026-10-10 and reports from 2026-11-01", ledger::ErrBeforeReports)),
       "profile_incomplete", "the emisor's profile says DGI expects its daily reports from reports_since on…"},
      {"the API's before_reports", remoteError(api::MakeError(before)), "profile_incomplete",
       "the emisor's profile says DGI expects its daily reports from reports_since on…"},
      {"a damaged saved login", loadLogin(damaged).error(), "input_malformed",
       "remove " + home.Join("tesk/login.json") + " and run `tesk login --email <you>`"},
      {"a relative HOME", loginPath(relative).error(), "internal",
       "set HOME, or XDG_CONFIG_HOME, to an absolute path: the saved login lives under it"},
      {"a file that is no ledger", base::Errorf("open: %w", SqliteFailed(SQLITE_NOTADB, 0, ledger, "file is not a database")),
       "internal", "check the path: " + ledger + " is not a database, or it is damaged; if it is the database, " + restore},
      {"a damaged ledger",
       base::Errorf("read schema version: %w", SqliteFailed(SQLITE_CORRUPT, 0, ledger, "database disk image is malformed")),
       "internal", ledger + " is damaged: " + restore},
      {"a database of a later tesk", base::Errorf("open %s: %w", ledger, sys::NewerVersion(sys::Schema{.name = "ledger"}, 30)),
       "internal", "a newer tesk wrote this file: install that version on this machine"},
      {"an interrupt", base::Errorf("read -: %w", base::ErrCanceled), "internal", std::string(kInterruptedHint)},
      {"Ctrl-C", stoppedBy(SIGINT), "internal", std::string(kInterruptedHint)},
      {"systemctl stop", stoppedBy(SIGTERM), "internal", "the command was stopped by SIGTERM"},
      {"a closed terminal", stoppedBy(SIGHUP), "internal", "the command was stopped by SIGHUP"},
      {"a copy of the ledger on a full disk",
       copyNotWritten(sys::PathError("write", "/out/r.xml", ENOSPC), "the report is recorded", "write it with `x`"),
       "internal", "the report is recorded; the disk holding /out/r.xml is full: free space on it, then write it with `x`"},
  };
  for (const Case& c : cases) {
    const Failure f = Reported(c.err);
    EXPECT_EQ(f.code, c.code) << c.name;
    EXPECT_NE(f.hint, kInternalHint) << c.name;
    if (c.hint.ends_with("…")) {
      const std::string start = c.hint.substr(0, c.hint.size() - std::string_view("…").size());
      EXPECT_TRUE(f.hint.starts_with(start)) << c.name << ": " << f.hint;
    } else {
      EXPECT_EQ(f.hint, c.hint) << c.name;
    }
  }
  // The program's own faults keep the hint that says so.
  EXPECT_EQ(Reported(base::Error("unexpected")).hint, kInternalHint);
  EXPECT_EQ(Reported(SqliteFailed(SQLITE_CONSTRAINT, ENOSPC, ledger, "UNIQUE constraint failed")).hint, kInternalHint);
}

// The removal of a -wal that was empty when refused, followed later as
// quoted: it removes the -wal only while it is still empty, never one a
// run has written pages in since, nor anything through a symbolic link at
// its name; a path that begins with "-" is no option to `find`.
TEST(FailureTest, AnEmptyWalIsRemovedOnlyWhileItIsEmpty) {
  tesk::testing::TempDir dir("tesk-failure-");
  const std::string target = dir.Join("target");
  struct Case {
    std::string name;
    std::string database;  // relative to the folder
    std::function<void(const std::string& wal)> since;
    bool removed;
  };
  const Case cases[] = {
      {"still empty", "l.sqlite", [](const std::string&) {}, true},
      {"pages written since", "l.sqlite",
       [](const std::string& wal) { tesk::testing::WriteFile(wal, std::string("\x37\x7f\x06\x82", 4) + "pages"); },
       false},
      {"a symbolic link to an empty file put at its name", "l.sqlite",
       [&](const std::string& wal) {
         ASSERT_EQ(::unlink(wal.c_str()), 0);
         ASSERT_EQ(::symlink(target.c_str(), wal.c_str()), 0);
       },
       false},
      {"a name that begins with -", "-l.sqlite", [](const std::string&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wal = dir.Join(c.database + "-wal");
    ASSERT_TRUE(sys::TouchFile(wal, 0600));
    ASSERT_TRUE(sys::TouchFile(target, 0600));
    sys::DiskFault fault{sys::DiskFault::Kind::kStrayCompanion, c.database + "-wal", "ana", true,
                         {c.database + "-wal"}, c.database};
    const std::string hint = DiskHint(sys::FaultError("refused", fault));
    const size_t from = hint.find("(`find ");
    ASSERT_NE(from, std::string::npos) << hint;
    const std::string command = hint.substr(from + 2, hint.find('`', from + 2) - from - 2);
    c.since(wal);
    const auto ran = tesk::testing::Shell("cd " + base::ShellWord(dir.path()) + " && " + command);
    EXPECT_EQ(ran.status, 0) << command << "\n" << ran.out;
    struct stat st {};
    EXPECT_EQ(::lstat(wal.c_str(), &st) != 0, c.removed) << command;
    EXPECT_TRUE(std::filesystem::exists(target));
    std::filesystem::remove(wal);
  }
}

}  // namespace
}  // namespace tesk::cli
