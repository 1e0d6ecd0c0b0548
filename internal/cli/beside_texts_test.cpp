// What the commands tell of the files beside a ledger: a lock file this
// user may not open stops only the commands that take it, a lock on a disk
// mounted read-only is mended by its mount, a ledger whose group its owner
// is not of is mended by that group, and a member of a ledger's group is
// given every step at once; a creation refused for a file beside the new
// database leaves that file; and what stands at a database's name (a loop
// of symbolic links, one that leads nowhere, a damaged file) is told as
// what it is.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

// The run of `member`, of the group `group`, killed after its commit of a
// row into the table t of the database `db`, leaves the row in a new -wal,
// which an older build made owner-only (as its -shm): "" when it does, else
// what failed.
std::string membersRowLeftInTheWal(const std::string& db, uid_t member, gid_t group) {
  for (const char* beside : {"-wal", "-shm"}) {
    if (::unlink((db + beside).c_str()) != 0) return "no " + std::string(beside) + " to remove";
  }
  const std::string left = tesk::testing::AsUser(member, group, [&] {
    auto opened = sys::Database::Open(db);
    if (!opened) return opened.error().message();
    auto wrote = opened->Exec(base::Context::Background(), "INSERT INTO t VALUES (2)");
    if (!wrote) return wrote.error().message();
    ::_exit(0);
    return std::string();
  });
  if (!left.empty()) return left;
  for (const char* beside : {"-wal", "-shm"}) {
    if (::chmod((db + beside).c_str(), 0600) != 0) return "no " + std::string(beside) + " to close";
  }
  return "";
}

// Another user's mail lock, left by an older build, stops `notify` alone,
// and says so: the ledger is written by every other command. As root, a
// child takes a plain user, whom permissions stop.
TEST(BesideTextsTest, ALockThisUserMayNotOpenStopsOnlyTheCommandsThatTakeIt) {
  constexpr uid_t kUser = 1;
  tesk::testing::TempDir dir("tesk-beside-texts-", tesk::testing::TempDir::Reach::kEveryUser);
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
                      "; no other command takes it\nhint: " + testing::NoneOpenText(ledger) +
                      ", remove the lock file, which holds nothing the database needs (`rm -- " +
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
  EXPECT_EQ(denied->hint, "this user may not make files in the folder /mnt/ro ledgers, where the ledger is, and "
                          "the lock is a file there: give a group this user is of write permission there, never "
                          "others (`ls -ld -- '/mnt/ro ledgers'` shows its owner, group and mode), then run the same "
                          "command again");
}

// A lock that cannot be made on a disk that takes no new file (full, past
// this user's quota) is told as every full disk is.
TEST(BesideTextsTest, ALockOnAFullDiskIsToldAsAFullDisk) {
  const std::string lock = "/mnt/full ledgers/l.sqlite.lock";
  for (int err : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(base::ErrnoText(err));
    const base::Error refused = senderLockError(lock, sys::PathError("open", lock, err));
    const Failure* full = FailureOf(refused);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->code, "internal");
    EXPECT_EQ(full->message, "the sender lock " + lock + " cannot be made: " + base::ErrnoText(err));
    EXPECT_EQ(full->hint, "the disk holding /mnt/full ledgers is full: free space on it, then run the same command "
                          "again");
  }
}

// A disk out of inodes refuses the lock a mailing command makes at its
// first run while df shows room on it: the hint names df -i, and the run
// after one file is removed takes the lock. Needs root, which mounts the
// small disk.
TEST(BesideTextsTest, ALockOnADiskOutOfInodesNamesDfI) {
  auto disk = tesk::testing::SmallDisk::Mount(1 << 20, 16);
  if (!disk) GTEST_SKIP() << disk.error().message();
  const std::string ledger = disk->Join("l.sqlite");
  ASSERT_TRUE(sys::WriteNewFile(ledger, "", 0600));
  disk->FillInodes();
  StringWriter err;
  auto refused = mailLock(base::Context::Background(), ledger, Mailing::Deliveries, false, Dependencies{}, err);
  ASSERT_FALSE(refused);
  const Failure* full = FailureOf(refused.error());
  ASSERT_NE(full, nullptr) << refused.error().message();
  EXPECT_EQ(full->message, "the mail lock " + ledger + ".deliver.lock cannot be made: " + base::ErrnoText(ENOSPC));
  EXPECT_EQ(full->hint, "the disk holding " + disk->path() + " is full: `df` shows room on it, but `df -i " +
                            base::ShellWord(disk->path()) + "` shows no inode free, and each file takes one: remove "
                            "files on it that nothing needs, then run the same command again");
  disk->Free();
  EXPECT_TRUE(mailLock(base::Context::Background(), ledger, Mailing::Deliveries, false, Dependencies{}, err));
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
            "make beside the database take that group and ana may open those of the group's members; then, " +
                testing::NoneOpenText("'/data/a b.sqlite'") + ", move the -shm out of the "
            "database's folder rather than remove it: it has no mark that tells SQLite's, so it may be another's own "
            "file, and SQLite makes its own again (`ls -l -- '/data/a b.sqlite-shm'` shows whose it is); remove the "
            "-wal, which holds nothing the database needs while it is empty, as it was at this refusal (`find "
            "'/data/a b.sqlite-wal' -maxdepth 0 -type f -empty -delete` removes it only then; if a run has written "
            "pages in it since, it is kept, and the same command run again tells what to do with it), then run the "
            "same command again");
  sys::DiskFault kept = removable;
  kept.removable = false;
  kept.folder_mode = 02770;
  kept.database_status = sys::DiskFault::Measured{1000, 1001, 0660};
  EXPECT_EQ(DiskHint(sys::FaultError("refused", kept)),
            "as root, add ana to the group shop staff (`usermod -aG 'shop staff' ana`), so that the files ana's runs "
            "make beside the database take that group and ana may open those of the group's members; then, " +
                testing::NoneOpenText("'/data/a b.sqlite'") + ", as root, first take the "
            "group's and others' write permission off the folder, so that no one else may put a file at the -wal's "
            "name meanwhile (`test ! -L /data && chmod go-w -- /data`); then check that the -wal is SQLite's and no "
            "symbolic link: `test ! -L '/data/a b.sqlite-wal' && od -An -tx1 -N4 -- '/data/a b.sqlite-wal'` "
            "shows 37 7f 06 82 or 37 7f 06 83 when it is; if so, give it the database's owner, group and permissions as this refusal found them, "
            "which keeps the pages it holds (`test ! -L '/data/a b.sqlite-wal' && chown -h 1000:1001 -- "
            "'/data/a b.sqlite-wal' && chmod 660 -- '/data/a b.sqlite-wal'`); if not, "
            "move it out of the database's folder, as it may be another's own file; then give the folder back its "
            "mode (`test ! -L /data && chmod 2770 -- /data`); move the -shm out of the database's folder rather than "
            "remove it: it has no mark that tells SQLite's, so it may be another's own file, and SQLite makes its "
            "own again (`ls -l -- '/data/a b.sqlite-shm'` shows whose it is), then run the same command again");
  // An owner the system knows no name for is given one first, as usermod
  // takes a name.
  sys::DiskFault unnamed = removable;
  unnamed.database_owner = "uid 4242";
  unnamed.unnamed = true;
  const std::string told = DiskHint(sys::FaultError("refused", unnamed));
  EXPECT_TRUE(told.starts_with("as root, give uid 4242, the database's owner, a name (a passwd entry, as `useradd -u "
                               "4242 <name>` makes, <name> a name of your choosing) and add it to the group shop "
                               "staff (`usermod -aG 'shop staff' <name>`), so that the files its runs make beside "
                               "the database take that group and it may open those of the group's members; then, "))
      << told;
}

// The failure an error is reported as.
Failure reported(const base::Error& err) { return FailureOf(err) ? *FailureOf(err) : InternalFailure(err); }

const std::string kServer = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";

// A new emisor's profile file, p.json in `dir`, for `ledger create`; ""
// when it cannot be written.
std::string writeProfile(const tesk::testing::TempDir& dir) {
  const std::string profile = dir.Join("p.json");
  if (!sys::WriteNewFile(profile,
                         R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                         R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})",
                         0644)) {
    return "";
  }
  return profile;
}

// A member of a ledger's group meets the ledger in each state a shop that
// shares it starts in: its first refusal names every step it needs, in
// order and narrowest first, each by whom may do it: the owner or root for
// the ledger's permission and that of the files of the owner's beside it
// (never the member, who may not), the folder's owner or root for what is
// in a folder the member may not write in, or whose sticky bit keeps it
// from moving another's file there, the member itself only for what it
// may. Those steps done, as the hint says and by whom it names, and
// nothing else, the member writes the ledger and takes `deliver`'s lock,
// a file made in the ledger's folder.
TEST(BesideTextsTest, AGroupMemberIsGivenEveryStepAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a ledger's owner and a member of its group needs root";
  constexpr uid_t kRoot = 0;
  constexpr uid_t kOwner = 1;
  constexpr uid_t kMember = 2;
  constexpr uid_t kOther = 3;  // another member, whose run of an older build left its files
  constexpr gid_t kGroup = 65534;
  const std::string owner = sys::UserName(kOwner);
  const std::string group = sys::GroupName(kGroup);
  // A step: the shell command `command`, run as `as`; `told` when the hint
  // gives it in those words. Or, with `between`, a run of a command that
  // goes on between two steps, as `as`: what it fails with, "" when it
  // ran.
  struct Step {
    uid_t as;
    std::string command;
    bool told = true;
    std::function<std::string(const std::string& ledger)> between = nullptr;
  };
  // The owner's run that commits a row into owner_wrote and is killed,
  // which leaves the row in the -wal alone.
  const auto ownerCommits = [](const std::string& ledger) {
    auto opened = sys::Database::Open(ledger);
    if (!opened) return opened.error().message();
    auto wrote = opened->Exec(base::Context::Background(),
                              "CREATE TABLE owner_wrote (x); INSERT INTO owner_wrote VALUES (1)");
    if (!wrote) return wrote.error().message();
    ::_exit(0);
    return std::string();
  };
  // {L} stands for the ledger, {F} for its folder, {A} for a folder outside
  // it that takes what is moved away.
  struct State {
    std::string name;
    mode_t folder;
    uid_t folder_owner;
    std::function<void(const std::string& ledger)> shape;  // as root, from the ledger as created
    std::string hint;                                      // what the member meets first
    std::vector<Step> steps;
    std::string next;  // what the member meets after the steps
  };
  const std::string once = testing::NoneOpenText("{L}") + ", ";
  const std::string member = "error: run the command as " + owner + ", the user {L} belongs to; or, for the members "
                             "of its group " + group + " to write it: ";
  // Each name in turn, none through a symbolic link.
  const std::string shareFiles = "for f in {L} {L}-wal {L}-shm; do test -L \"$f\" || chmod g+rw -- \"$f\"; done";
  const std::string shareBeside = "for f in {L}-wal {L}-shm; do test -L \"$f\" || chmod g+rw -- \"$f\"; done";
  const std::string shareFolder = "test ! -L {F} && chmod g+rwxs -- {F}";
  const std::string shareAll = "as root or as " + owner + ", give the group read and write permission on it and on "
                               "the -wal and the -shm beside it (`" + shareFiles + "`)";
  const std::string folderStep =
      "as root or as " + owner + ", the folder's owner, give the group " + group + " write permission on the folder "
      "{F}, which holds nothing but the database's files, where SQLite makes the files beside the database that it "
      "lacks and `sync`, `envelope send`, `envelope status`, `report send`, `deliver`, `notify` and `month mail` make "
      "their lock files, and what is made there the group (`" + shareFolder + "`)";
  const std::string moveShm = "move the -shm out of the database's folder rather than remove it: it has no mark "
                              "that tells SQLite's, so it may be another's own file, and SQLite makes its own again "
                              "(`ls -l -- {L}-shm` shows whose it is)";
  const std::string again = ", then run the same command again";
  const std::string emptyWal = "remove the -wal, which holds nothing the database needs while it is empty, as it was "
                               "at this refusal (`find {L}-wal -maxdepth 0 -type f -empty -delete` removes it only "
                               "then; if a run has written pages in it since, it is kept, and the same command run "
                               "again tells what to do with it)";
  const auto modes = [](mode_t mode, std::vector<std::string> suffixes) {
    return [=](const std::string& ledger) {
      for (const std::string& suffix : suffixes) EXPECT_EQ(::chmod((ledger + suffix).c_str(), mode), 0) << suffix;
    };
  };
  const auto asCreated = [](const std::string&) {};
  const State states[] = {
      {"as ledger create leaves it, in the owner's folder", 0755, kOwner, asCreated,
       member + shareAll + "; " + folderStep + again,
       {{kOwner, shareFiles}, {kOwner, shareFolder}},
       "locked and written"},
      // The member may move and remove the owner's files here, and so put a
      // symbolic link in their place that the owner's chmod would follow:
      // the owner shares the ledger, and the member does the rest. The
      // steps are followed later, by hand: a run of the owner's that
      // committed meanwhile left its row in the -wal, which is kept.
      {"as ledger create leaves it, in a folder the group may write in", 02770, kOwner, asCreated,
       member + "as root or as " + owner + ", give the group read and write permission on it (`test ! -L {L} && "
           "chmod g+rw -- {L}`); " +
           once + moveShm + "; " + emptyWal + again,
       {{kOwner, "test ! -L {L} && chmod g+rw -- {L}"},
        {kOwner, "", false, ownerCommits},
        {kMember, "mv -- {L}-shm {A}/", false},
        {kMember, "find {L}-wal -maxdepth 0 -type f -empty -delete"}},
       "locked and written, the owner's row kept"},
      {"a ledger the group may only read", 0755, kOwner, modes(0640, {""}),
       member + shareAll + "; " + folderStep + again,
       {{kOwner, shareFiles}, {kOwner, shareFolder}},
       "locked and written"},
      {"a ledger the group may only read, its files as SQLite leaves them", 0755, kOwner,
       [&](const std::string& ledger) {
         EXPECT_EQ(::chmod(ledger.c_str(), 0640), 0);
         // The owner's next run gives them the ledger's permissions.
         EXPECT_EQ(tesk::testing::AsUser(kOwner, kGroup, [&] {
                     auto opened = openLedger(ledger, false);
                     return opened ? std::string("opened") : opened.error().message();
                   }),
                   "opened");
         struct stat st {};
         EXPECT_EQ(::stat((ledger + "-shm").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0640);
       },
       member + shareAll + "; " + folderStep + again,
       {{kOwner, shareFiles}, {kOwner, shareFolder}},
       "locked and written"},
      {"as ledger create leaves it, in a shared folder with the sticky bit", 03770, kRoot, asCreated,
       member + shareAll + again, {{kOwner, shareFiles}}, "locked and written"},
      // Told before to move the -shm and remove the -wal itself, which the
      // sticky bit refuses it.
      {"a ledger shared alone, in a shared folder with the sticky bit", 03770, kRoot, modes(0660, {""}),
       "error: as root or as " + owner + ", the database's owner, give the group read and write permission on the "
       "-wal and the -shm beside the database (`" + shareBeside + "`)" + again,
       {{kOwner, shareBeside}}, "locked and written"},
      {"another member's files, in a shared folder with the sticky bit", 03770, kRoot,
       [&](const std::string& ledger) {
         EXPECT_EQ(::chmod(ledger.c_str(), 0660), 0);
         for (const char* suffix : {"-wal", "-shm"}) {
           EXPECT_EQ(::chown((ledger + suffix).c_str(), kOther, kGroup), 0);
         }
       },
       "error: " + once + "as root (its sticky bit keeps others from moving or removing a file there), " + moveShm +
           "; as root, " + emptyWal + again,
       {{kRoot, "mv -- {L}-shm {A}/", false}, {kRoot, "find {L}-wal -maxdepth 0 -type f -empty -delete"}},
       "locked and written"},
      // The narrow route taken, the folder's step skipped: `deliver`'s
      // lock is refused, naming who may let the member make it.
      {"a ledger and its files shared, in the owner's folder", 0755, kOwner, modes(0660, {"", "-wal", "-shm"}),
       "error: this user may not make files in the folder {F}, where the ledger is, and the lock is a file "
       "there: " + folderStep + again,
       {{kOwner, shareFolder}}, "locked and written"},
      // The -shm moved away and the folder's step skipped: SQLite, which
      // makes it again, is refused, naming who may let it.
      {"a shared ledger without its -shm, in the owner's folder", 0755, kOwner,
       [](const std::string& ledger) {
         EXPECT_EQ(::chmod(ledger.c_str(), 0660), 0);
         EXPECT_EQ(::unlink((ledger + "-shm").c_str()), 0);
         EXPECT_EQ(::unlink((ledger + "-wal").c_str()), 0);
       },
       "error: this user may not write in the folder {F}, and SQLite writes beside a database even to read it: " +
           folderStep + again,
       {{kOwner, shareFolder}}, "locked and written"},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    tesk::testing::TempDir dir("tesk-beside-texts-", tesk::testing::TempDir::Reach::kEveryUser);
    const std::string folder = dir.Join("shop");
    const std::string away = dir.Join("away");
    ASSERT_TRUE(sys::MakeDirs(folder, 0755));
    ASSERT_EQ(::chown(folder.c_str(), state.folder_owner, kGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), state.folder), 0);
    ASSERT_TRUE(sys::MakeDirs(away, 0755));
    ASSERT_EQ(::chmod(away.c_str(), 01777), 0);
    const std::string ledger = folder + "/210000000019.testing.sqlite";
    ASSERT_EQ(tesk::testing::AsUser(kOwner, kGroup, [&] {
                auto made = ledger::Create(ledger, "testing", std::chrono::system_clock::now());
                return made ? std::string("made") : made.error().message();
              }),
              "made");
    state.shape(ledger);
    const auto named = [&](const std::string& text) {
      return base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(text, "{L}", ledger), "{F}", folder), "{A}", away);
    };
    // What the member's run meets as `deliver` does: the ledger opened,
    // its lock taken, a file made in the ledger's folder, and the ledger
    // written.
    const auto run = [&] {
      return tesk::testing::AsUser(kMember, kGroup, [&] {
        auto opened = openLedger(ledger, false);
        if (!opened) return "error: " + reported(opened.error()).hint;
        opened->Close();
        StringWriter err;
        auto taken = mailLock(base::Context::Background(), ledger, Mailing::Deliveries, false, Dependencies{}, err);
        if (!taken) return "error: " + reported(taken.error()).hint;
        auto db = sys::Database::Open(ledger);
        auto wrote = db ? db->Exec(base::Context::Background(), "CREATE TABLE IF NOT EXISTS member_wrote (x)")
                        : base::Result<sys::ExecResult>(base::Fail(db.error()));
        if (!wrote) return "error: " + reported(wrote.error()).hint;
        int64_t rows = 0;
        auto counted = db->QueryRow(base::Context::Background(),
                                    "SELECT count(*) FROM sqlite_master WHERE name = 'owner_wrote'")
                           .Scan(rows);
        if (!counted) return counted.error().message();
        return std::string(rows > 0 ? "locked and written, the owner's row kept" : "locked and written");
      });
    };
    const std::string hint = named(state.hint);
    const std::string first = run();
    EXPECT_EQ(first, hint);
    if (first != hint) continue;
    for (const Step& step : state.steps) {
      if (step.between) {
        EXPECT_EQ(tesk::testing::AsUser(step.as, kGroup, [&] { return step.between(ledger); }), "");
        continue;
      }
      const std::string command = named(step.command);
      if (step.told) {
        EXPECT_NE(hint.find("`" + command + "`"), std::string::npos) << command;
      }
      const auto shell = [&] {
        const auto ran = tesk::testing::Shell(command);
        return ran.status == 0 ? std::string("done") : ran.err;
      };
      EXPECT_EQ(step.as == kRoot ? shell() : tesk::testing::AsUser(step.as, kGroup, shell), "done") << command;
    }
    EXPECT_EQ(run(), named(state.next));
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
    tesk::testing::TempDir dir("tesk-beside-texts-", tesk::testing::TempDir::Reach::kEveryUser);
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
      ASSERT_EQ(membersRowLeftInTheWal(db, kMember, kGroup), "");
    } else {
      ASSERT_EQ(::unlink(wal.c_str()), 0);
      ASSERT_EQ(::unlink((db + "-shm").c_str()), 0);
      ASSERT_TRUE(sys::WriteNewFile(wal, key, 0600));
      ASSERT_EQ(::chown(wal.c_str(), kMember, kGroup), 0);
    }
    const std::string hint = ownerReads();
    const std::string od = "`test ! -L " + wal + " && od -An -tx1 -N4 -- " + wal + "` shows 37 7f 06 82 or 37 7f 06 "
                           "83 when it is; if so, ";
    ASSERT_NE(hint.find("check that the -wal is SQLite's and no symbolic link: " + od), std::string::npos) << hint;
    EXPECT_EQ(hint.find("rm --"), std::string::npos) << hint;
    // What root sees, and does as told.
    const auto looked = tesk::testing::RunCommand({"od", "-An", "-tx1", "-N4", "--", wal});
    const std::string mark = std::string(base::TrimSpace(looked.out));
    EXPECT_EQ(mark == "37 7f 06 82" || mark == "37 7f 06 83", sqlites) << mark;
    if (sqlites) {
      const size_t from = hint.find("(`test ! -L " + wal + " && chown ") + 2;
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

// The commands a hint quotes, in its order.
std::vector<std::string> quoted(const std::string& hint) {
  std::vector<std::string> out;
  for (size_t from = hint.find('`'); from != std::string::npos; from = hint.find('`', from)) {
    const size_t to = hint.find('`', from + 1);
    if (to == std::string::npos) break;
    out.push_back(hint.substr(from + 1, to - from - 1));
    from = to + 1;
  }
  return out;
}

// The one command of `commands` that starts with `start` (or holds it,
// with `within`).
std::string startingWith(const std::vector<std::string>& commands, const std::string& start, bool within = false) {
  std::string found;
  for (const std::string& c : commands) {
    if (within ? c.find(start) != std::string::npos : c.starts_with(start)) {
      EXPECT_TRUE(found.empty()) << "two commands hold " << start;
      found = c;
    }
  }
  return found;
}

// Root, told to keep a member's -wal that holds a committed row, acts on
// it by its name only while no one but the folder's owner may change what
// stands there: in a shared folder (with the sticky bit, or only setgid)
// the folder is closed to the group first and given its very mode back
// after; in the owner's own folder, which only its owner may write in,
// the steps are as they are. Followed as written, the row is kept; a
// symbolic link the member put at the -wal's name, to a file of root's
// that reads as a -wal, is refused by the steps and moved away, and
// nothing it leads to changes. One the member put at the database's name,
// to a setuid file of root's, gives the -wal nothing of it: the -wal takes
// the owner, group and permissions the database had at the refusal. One a
// writer of the folder above put at the folder's name, to a folder of
// root's, has root's steps that close and reopen the folder change nothing.
TEST(BesideTextsTest, RootsStepsOnAWalActThroughNoSymbolicLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a database's owner and a member of its group needs root";
  constexpr uid_t kOwner = 1;
  constexpr uid_t kMember = 2;
  constexpr gid_t kGroup = 65534;
  const auto as = [&](uid_t uid, const std::function<std::string()>& fn) {
    return tesk::testing::AsUser(uid, kGroup, fn);
  };
  const auto status = [](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
    return base::Format("%d:%d %o", static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid),
                        static_cast<int64_t>(st.st_mode & 07777));
  };
  enum Planted { kNothing, kAtTheWal, kAtTheDatabase, kAtTheFolder };
  for (const mode_t folderMode : {mode_t{03770}, mode_t{02770}, mode_t{0755}}) {
    for (const Planted planted : {kNothing, kAtTheWal, kAtTheDatabase, kAtTheFolder}) {
      // In the owner's own folder only its owner may put anything, and
      // root's steps leave the folder as it is; with the sticky bit, the
      // member may not move the owner's database.
      if (planted != kNothing && folderMode == 0755) continue;
      if (planted == kAtTheDatabase && folderMode == 03770) continue;
      SCOPED_TRACE(base::Format("a folder of mode %o%s", static_cast<int64_t>(folderMode),
                                planted == kAtTheWal        ? ", a symbolic link at the -wal's name"
                                : planted == kAtTheDatabase ? ", a symbolic link at the database's name"
                                : planted == kAtTheFolder   ? ", a symbolic link at the folder's name"
                                                            : ""));
      tesk::testing::TempDir dir("tesk-beside-texts-", tesk::testing::TempDir::Reach::kEveryUser);
      const std::string folder = dir.Join("shop");
      ASSERT_TRUE(sys::MakeDirs(folder, 0700));
      ASSERT_EQ(::chown(folder.c_str(), kOwner, kGroup), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
      const std::string db = folder + "/a.db";
      const std::string wal = db + "-wal";
      // A file of root's that reads as a -wal, which the link leads to.
      const std::string victim = dir.Join("root-wal");
      ASSERT_TRUE(sys::WriteNewFile(victim, std::string("\x37\x7f\x06\x82", 4) + "root's pages", 0600));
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
                  if (!opened ||
                      !opened->Exec(base::Context::Background(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)")) {
                    return std::string("not written");
                  }
                  return std::string("made");
                }),
                "made");
      ASSERT_EQ(::chmod(db.c_str(), 0660), 0);
      ASSERT_EQ(membersRowLeftInTheWal(db, kMember, kGroup), "");
      ASSERT_EQ(::chmod(folder.c_str(), folderMode), 0);
      const std::string hint = ownerReads();
      const std::vector<std::string> commands = quoted(hint);
      const std::string close = startingWith(commands, "chmod go-w -- " + base::ShellWord(folder), true);
      const std::string check = startingWith(commands, "od -An -tx1 -N4 -- " + wal, true);
      const std::string change = startingWith(commands, "chown ", true);
      const std::string reopen = startingWith(
          commands, base::Format("chmod %o -- ", static_cast<int64_t>(folderMode)) + base::ShellWord(folder), true);
      ASSERT_FALSE(check.empty()) << hint;
      ASSERT_FALSE(change.empty()) << hint;
      EXPECT_EQ(close.empty(), folderMode == 0755) << hint;
      EXPECT_EQ(reopen.empty(), folderMode == 0755) << hint;
      const std::string dbWas = status(db);
      const std::string moved = folder + "/moved.db";
      if (planted == kAtTheWal) {
        ASSERT_EQ(as(kMember,
                     [&] {
                       return ::unlink(wal.c_str()) == 0 && ::symlink(victim.c_str(), wal.c_str()) == 0
                                  ? std::string("planted")
                                  : base::ErrnoText(errno);
                     }),
                  "planted");
      } else if (planted == kAtTheDatabase) {
        ASSERT_EQ(::chmod(victim.c_str(), 04755), 0);
        ASSERT_EQ(as(kMember,
                     [&] {
                       return ::rename(db.c_str(), moved.c_str()) == 0 && ::symlink(victim.c_str(), db.c_str()) == 0
                                  ? std::string("planted")
                                  : base::ErrnoText(errno);
                     }),
                  "planted");
      }
      const std::string victimWas = status(victim);
      if (planted == kAtTheFolder) {
        // A writer of the folder above puts a symbolic link to a folder of
        // root's at the folder's name: root's steps on the folder change
        // nothing through it. The folder is then put back.
        const std::string roots = dir.Join("roots");
        const std::string parked = dir.Join("parked");
        ASSERT_TRUE(sys::MakeDirs(roots, 0700));
        ASSERT_EQ(::rename(folder.c_str(), parked.c_str()), 0);
        ASSERT_EQ(::symlink(roots.c_str(), folder.c_str()), 0);
        for (const std::string& step : {close, reopen}) {
          EXPECT_NE(tesk::testing::Shell(step).status, 0) << step;
        }
        EXPECT_EQ(status(roots), "0:0 700");
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        ASSERT_EQ(::rename(parked.c_str(), folder.c_str()), 0);
      }
      // The steps, as root, in the hint's order.
      if (!close.empty()) {
        ASSERT_EQ(tesk::testing::Shell(close).status, 0) << close;
        // Meanwhile no one else may put anything at the -wal's name.
        EXPECT_EQ(as(kMember,
                     [&] {
                       const std::string other = folder + "/other";
                       return ::symlink(victim.c_str(), other.c_str()) == 0 ? std::string("planted")
                                                                            : base::ErrnoText(errno);
                     }),
                  base::ErrnoText(EACCES));
      }
      const auto looked = tesk::testing::Shell(check);
      const std::string mark = std::string(base::TrimSpace(looked.out));
      EXPECT_EQ(mark == "37 7f 06 82" || mark == "37 7f 06 83", planted != kAtTheWal) << mark;
      if (mark == "37 7f 06 82" || mark == "37 7f 06 83") {
        EXPECT_EQ(tesk::testing::Shell(change).status, 0) << change;
        EXPECT_EQ(status(wal), dbWas);
      } else {
        // Refused as written, and moved out of the folder, as told.
        EXPECT_NE(tesk::testing::Shell(change).status, 0) << change;
        ASSERT_EQ(::rename(wal.c_str(), dir.Join("moved-wal").c_str()), 0);
      }
      if (!reopen.empty()) {
        ASSERT_EQ(tesk::testing::Shell(reopen).status, 0) << reopen;
      }
      EXPECT_EQ(status(folder), base::Format("%d:%d %o", static_cast<int64_t>(kOwner), static_cast<int64_t>(kGroup),
                                             static_cast<int64_t>(folderMode)));
      EXPECT_EQ(status(victim), victimWas);
      auto held = sys::ReadFile(base::Context::Background(), victim);
      EXPECT_EQ(held ? *held : held.error().message(), std::string("\x37\x7f\x06\x82", 4) + "root's pages");
      ASSERT_NE(hint.find("move the -shm out of the database's folder"), std::string::npos) << hint;
      ASSERT_EQ(::rename((db + "-shm").c_str(), dir.Join("moved-shm").c_str()), 0);
      if (planted == kAtTheDatabase) {
        // The owner finds its database and puts it back.
        ASSERT_EQ(::unlink(db.c_str()), 0);
        ASSERT_EQ(::rename(moved.c_str(), db.c_str()), 0);
      }
      EXPECT_EQ(ownerReads(), planted == kAtTheWal ? "read 1" : "read 2");
    }
  }
}

// The step that gives a ledger's group its permission, told to a member
// who may only read it in a folder the member may write in, is refused by
// a symbolic link the member put at the ledger's name since, and changes
// nothing it leads to; followed on the ledger itself, it gives the group
// its permission.
TEST(BesideTextsTest, TheGroupsPermissionIsGivenThroughNoSymbolicLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a ledger's owner and a member of its group needs root";
  constexpr uid_t kOwner = 1;
  constexpr uid_t kMember = 2;
  constexpr gid_t kGroup = 65534;
  tesk::testing::TempDir dir("tesk-beside-texts-", tesk::testing::TempDir::Reach::kEveryUser);
  const std::string folder = dir.Join("shop");
  ASSERT_TRUE(sys::MakeDirs(folder, 0700));
  ASSERT_EQ(::chown(folder.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
  const std::string ledger = folder + "/210000000019.testing.sqlite";
  ASSERT_EQ(tesk::testing::AsUser(kOwner, kGroup, [&] {
              auto made = ledger::Create(ledger, "testing", std::chrono::system_clock::now());
              return made ? std::string("made") : made.error().message();
            }),
            "made");
  ASSERT_EQ(::chmod(ledger.c_str(), 0640), 0);
  const std::string hint = tesk::testing::AsUser(kMember, kGroup, [&] {
    auto opened = openLedger(ledger, false);
    return opened ? std::string("opened") : reported(opened.error()).hint;
  });
  const std::string command = startingWith(quoted(hint), "chmod g+rw -- " + ledger, true);
  ASSERT_FALSE(command.empty()) << hint;
  const std::string victim = dir.Join("root.key");
  ASSERT_TRUE(sys::WriteNewFile(victim, "root's key", 0600));
  const std::string moved = folder + "/moved.sqlite";
  ASSERT_EQ(tesk::testing::AsUser(kMember, kGroup,
                                  [&] {
                                    return ::rename(ledger.c_str(), moved.c_str()) == 0 &&
                                                   ::symlink(victim.c_str(), ledger.c_str()) == 0
                                               ? std::string("planted")
                                               : base::ErrnoText(errno);
                                  }),
            "planted");
  EXPECT_NE(tesk::testing::Shell(command).status, 0) << command;
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::unlink(ledger.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), ledger.c_str()), 0);
  EXPECT_EQ(tesk::testing::Shell(command).status, 0) << command;
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// `ledger create` and `accounts create`, refused for a stranger's file at
// the new database's -wal's or -shm's name, remove only the file they made,
// and leave the stranger's as it was.
TEST(BesideTextsTest, ACreationRefusedForAFileBesideLeavesIt) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string profile = writeProfile(dir);
  ASSERT_FALSE(profile.empty());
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

// The -wal beside each name of a database that the listing `hint` gives
// shows, by the path `find` lists: its inode number and size ("" and 0
// when there is none). `from`, when not empty, is where the listing looks,
// in place of the file system the hint names.
std::map<std::string, std::pair<std::string, int64_t>> walsListed(const std::string& hint, const std::string& from) {
  std::string list = startingWith(quoted(hint), " -exec ls -lni -- {}-wal ", true);
  if (list.empty()) return {};
  if (!from.empty()) list = "find " + base::ShellWord(from) + list.substr(list.find(" -xdev "));
  std::map<std::string, std::pair<std::string, int64_t>> out;
  const std::string_view missing = "ls: cannot access '";
  const std::string shown = tesk::testing::Shell(list).out;
  for (std::string_view line : base::Split(base::TrimSpace(shown), "\n")) {
    if (line.starts_with(missing)) {
      const std::string_view wal = line.substr(missing.size(), line.rfind('\'') - missing.size());
      out[std::string(wal.substr(0, wal.size() - 4))] = {"", 0};
      continue;
    }
    // The path, which may hold spaces, is all after the time: `find` lists
    // it from a folder named by its whole path.
    const std::vector<std::string_view> fields = base::Fields(line);
    const size_t at = line.find(" /");
    if (fields.size() < 10 || at == std::string_view::npos) continue;
    const std::string_view wal = line.substr(at + 1);
    out[std::string(wal.substr(0, wal.size() - 4))] = {std::string(fields[0]), std::stoll(std::string(fields[5]))};
  }
  return out;
}

// The name that the hint of a database under several names says to keep,
// given the -wal `wals` shows beside each, the service's commands running
// on `service`: the one beside which the -wal holds pages, `service` when
// its -wal is that one, or when none holds pages; "" when the -wal beside
// more than one holds pages and they are not one file, when nothing is
// removed.
std::string nameKept(const std::map<std::string, std::pair<std::string, int64_t>>& wals, const std::string& service) {
  std::set<std::string> files;
  std::string kept;
  for (const auto& [name, wal] : wals) {
    if (wal.second == 0) continue;
    files.insert(wal.first);
    if (kept.empty() || name == service) kept = name;
  }
  if (files.size() > 1) return "";
  return kept.empty() ? service : kept;
}

// Runs the removal `hint` quotes for every path of `wals`, `kept` among
// them, as that removal is safe to run on each path `find` lists: "" when
// each ran, else what failed.
std::string removeOthers(const std::string& hint, const std::map<std::string, std::pair<std::string, int64_t>>& wals,
                         const std::string& kept) {
  const std::string removal = startingWith(quoted(hint), "<other name>-wal -maxdepth 0 ", true);
  if (removal.empty()) return "no removal in " + hint;
  for (const auto& [name, wal] : wals) {
    const std::string command = base::ReplaceAll(base::ReplaceAll(removal, "<other name>", base::ShellWord(name)),
                                                 "<the name kept>", base::ShellWord(kept));
    const auto ran = tesk::testing::Shell(command);
    if (ran.status != 0) return command + ": " + ran.out;
  }
  return "";
}

// As root, a file system of a test's own, which a hint's `find` looks
// through at once; elsewhere none, and `find` looks from the test's
// folder.
std::optional<tesk::testing::SmallDisk> rootsDisk() {
  if (::geteuid() != 0) return std::nullopt;
  auto mounted = tesk::testing::SmallDisk::Mount(uint64_t{64} << 20);
  if (!mounted) {
    ADD_FAILURE() << mounted.error().message();
    return std::nullopt;
  }
  return std::move(*mounted);
}

// A database's file under a second name, of every kind, is refused under
// either name, for reading too, and told as SQLite's own files under two
// names are (`internal`): the other name to go, which loses nothing, and,
// for a ledger, the export that makes a copy that keeps; nothing in it
// changes. A ledger's folder copied by `cp -al` is refused by `export`
// itself; its hint followed to its end, the export runs and its copy is a
// ledger of one name.
TEST(BesideTextsTest, ADatabaseUnderTwoNamesIsRefusedWhateverItsKind) {
  tesk::testing::TempDir tmp("tesk-beside-texts-");
  std::optional<tesk::testing::SmallDisk> disk = rootsDisk();
  const std::string base = disk ? disk->path() : tmp.path();
  const auto now = std::chrono::system_clock::now();
  const auto error = [](const auto& opened) { return opened ? base::Error("opened") : opened.error(); };
  const auto made = [&](const std::function<base::Error()>& open) {
    const base::Error e = open();
    return e.message() == "opened";
  };
  struct Kind {
    std::string name;
    std::function<bool(const std::string&)> make;
    std::function<base::Error(const std::string&)> open;
  };
  const Kind kinds[] = {
      {"ledger",
       [&](const std::string& p) { return bool(ledger::Create(p, "testing", now)); },
       [&](const std::string& p) { return error(openLedger(p, false)); }},
      {"ledger read-only", nullptr, [&](const std::string& p) { return error(ledger::OpenReadOnly(p)); }},
      {"ops",
       [&](const std::string& p) { return sys::TouchFile(p, 0600) && made([&] { return error(openOps(p)); }); },
       [&](const std::string& p) { return error(openOps(p)); }},
      {"billing",
       [&](const std::string& p) { return sys::TouchFile(p, 0600) && made([&] { return error(openBilling(p)); }); },
       [&](const std::string& p) { return error(openBilling(p)); }},
      {"chat",
       [&](const std::string& p) { return sys::TouchFile(p, 0600) && made([&] { return error(openChat(p)); }); },
       [&](const std::string& p) { return error(openChat(p)); }},
      {"accounts",
       [&](const std::string& p) {
         return tesk::testing::RunCommand({kServer, "accounts", "create", "--accounts", p}).status == 0;
       },
       [&](const std::string& p) { return error(openAccounts(p, false, DefaultDependencies())); }},
  };
  const std::string ledgerFile = base + "/210000000019.testing.sqlite";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const bool isLedger = kind.name.starts_with("ledger");
    const std::string path = isLedger ? ledgerFile : base + "/" + kind.name + ".sqlite";
    if (kind.make) {
      ASSERT_TRUE(kind.make(path));
    }
    const std::string other = base + "/other-" + std::to_string(&kind - kinds) + ".sqlite";
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    const auto held = [&] {
      std::string out;
      for (const std::string suffix : {"", "-wal", "-shm"}) {
        auto bytes = sys::ReadFile(base::Context::Background(), path + suffix);
        out += bytes ? *bytes : bytes.error().message();
      }
      return out;
    };
    const std::string was = held();
    for (const std::string& at : {path, other}) {
      const base::Error refused = kind.open(at);
      const Failure f = reported(refused);
      const auto fault = sys::DiskFaultOf(refused);
      ASSERT_TRUE(fault) << f.message;
      if (disk) {
        EXPECT_EQ(fault->file_system, disk->path());
      }
      EXPECT_EQ(f.code, "internal");
      EXPECT_EQ(f.message, at + " is one file under 2 names, hard links as `cp -al` makes, not a database and its "
                                "copy: SQLite keeps a -wal beside each name, so what is written through one would be "
                                "lost to, or undone by, another; the database " + at + " is not opened, and it is "
                                "left as it is");
      EXPECT_EQ(f.hint, testing::SeveralNamesHint(at, fault->file_system, 2, "", isLedger, false));
    }
    EXPECT_EQ(held(), was);
    ASSERT_EQ(::unlink(other.c_str()), 0);
    EXPECT_EQ(kind.open(path).message(), "opened");
  }

  // A ledger's folder and its `cp -al` copy.
  const std::string shop = base + "/shop";
  const std::string copy = base + "/copy";
  ASSERT_TRUE(sys::MakeDirs(shop, 0755));
  const std::string book = shop + "/210000000019.testing.sqlite";
  ASSERT_TRUE(ledger::Create(book, "testing", now));
  ASSERT_EQ(tesk::testing::RunCommand({"cp", "-al", shop, copy}).status, 0);
  const std::string out = base + "/copia.sqlite";
  const auto exported = tesk::testing::RunCommand({kServer, "export", "--ledger", book, "--out", out, "-o", "text"});
  EXPECT_EQ(exported.status, 1);
  EXPECT_FALSE(*sys::Exists(out));
  const std::string hint = reported(error(openLedger(book, false))).hint;
  EXPECT_NE(exported.err.find(hint), std::string::npos) << exported.err;
  EXPECT_NE(hint.find(book + " is one file under several names, not a database and its copy, and so are the -wal "
                             "and the -shm beside it"),
            std::string::npos)
      << hint;
  const std::string copying = startingWith(quoted(hint), "tesk-server export ");
  ASSERT_FALSE(copying.empty()) << hint;
  // The hint followed: the -wal beside each name is one file, empty, so the
  // name asked for is kept, and the others go with what is beside them.
  const auto wals = walsListed(hint, disk ? "" : base);
  const std::string copied = copy + "/210000000019.testing.sqlite";
  ASSERT_EQ(wals.size(), 2u) << hint;
  EXPECT_EQ(wals.at(book).first, wals.at(copied).first);
  EXPECT_EQ(wals.at(book).second, 0);
  ASSERT_EQ(nameKept(wals, book), book);
  ASSERT_EQ(removeOthers(hint, wals, book), "");
  for (const std::string suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(*sys::Exists(copied + suffix)) << suffix;
  // The names the hint leaves to the reader: the ledger's, kept, and the
  // copy's.
  ASSERT_EQ(copying, "tesk-server export --ledger <the name kept> --out <new file>");
  const auto ran = tesk::testing::Shell(base::Format("%s export --ledger %s --out %s", base::ShellWord(kServer),
                                                     base::ShellWord(book), base::ShellWord(out)));
  EXPECT_EQ(ran.status, 0) << ran.out;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(error(ledger::Open(out)).message(), "opened");
  EXPECT_EQ(error(openLedger(book, false)).message(), "opened");
}

// A run that commits a row into a new table `table` through the name
// `name`, as an older build did whatever names its file had, and is killed:
// the row is in the -wal beside that name alone. With no `table`, the run
// only reads, and leaves an empty -wal there. "" when it does.
std::string committedThrough(const std::string& name, const std::string& table) {
  return tesk::testing::InChild([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      return std::string("not opened");
    }
    const std::string sql = table.empty() ? std::string("SELECT count(*) FROM sqlite_master")
                                          : "CREATE TABLE " + table + " (x); INSERT INTO " + table + " VALUES (1)";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(db));
    ::_exit(0);
    return std::string();
  });
}

// Which of the tables the runs of committedThrough made the database at
// `path` holds, or why it cannot be read.
std::string rowsIn(const std::string& path) {
  auto opened = sys::Database::Open(path);
  if (!opened) return opened.error().message();
  std::vector<std::string> tables;
  auto rows = opened->Query(base::Context::Background(),
                            "SELECT name FROM sqlite_master WHERE name IN ('through_l', 'through_b') ORDER BY name");
  if (!rows) return rows.error().message();
  auto each = rows->ForEach([&](sys::Scanner& row) {
    std::string table;
    auto st = row.Scan(table);
    if (st) tables.push_back(table);
    return st;
  });
  if (!each) return each.error().message();
  return "[" + base::Join(tables, " ") + "]";
}

// Unmounts the folder `path` when the scope ends, however the test ends.
struct Unmounted {
  explicit Unmounted(std::string at) : path(std::move(at)) {}
  Unmounted(const Unmounted&) = delete;
  Unmounted& operator=(const Unmounted&) = delete;
  ~Unmounted() { ::umount2(path.c_str(), MNT_DETACH); }
  std::string path;
};

// A ledger under two names, with a killed run's row in the -wal beside one
// of them, is told to keep that name, whichever name a command was given:
// followed as written, over every path `find` lists, the hint removes the
// other name and loses the row only with the mend undone. When the -wal
// beside each name holds a row of its own, nothing is removed, and each
// name copied with its -wal into a folder of its own is read apart, with
// the row written through it. Where the names hold the same (no -wal holds
// pages, or one -wal after `cp -al`), the name the service runs on is kept,
// with a -wal beside it or none; and a folder mounted twice, which `find`
// lists twice, keeps the name kept through either path. To a user who may
// not read every folder, the hint tells how many names the file has, which
// only root's `find` lists.
TEST(BesideTextsTest, ADatabaseUnderTwoNamesKeepsTheNameWhoseWalHoldsPages) {
  tesk::testing::TempDir tmp("tesk-beside-texts-");
  std::optional<tesk::testing::SmallDisk> disk = rootsDisk();
  if (disk) {
    ASSERT_EQ(::chmod(disk->path().c_str(), 0755), 0);
  }
  const std::string base = disk ? disk->path() : tmp.path();
  const std::string from = disk ? "" : base;
  const auto error = [](const auto& opened) { return opened ? base::Error("opened") : opened.error(); };
  // The rows of committedThrough, through the service's name and the
  // other one; a run that only reads, through the other.
  const auto throughLedger = [](const std::string& ledger, const std::string&) {
    return committedThrough(ledger, "through_l");
  };
  const auto throughOther = [](const std::string&, const std::string& other) {
    return committedThrough(other, "through_b");
  };
  const auto readThroughOther = [](const std::string&, const std::string& other) {
    return committedThrough(other, "");
  };
  // The ledger's empty -wal and its -shm removed, as a hint's step removes
  // an empty -wal: the ledger then has none until a run opens it.
  const auto noWalBesideLedger = [](const std::string& ledger, const std::string&) {
    struct stat st {};
    if (::stat((ledger + "-wal").c_str(), &st) != 0 || st.st_size != 0) return std::string("no empty -wal");
    for (const char* beside : {"-wal", "-shm"}) {
      if (::unlink((ledger + beside).c_str()) != 0) return base::ErrnoText(errno);
    }
    return std::string();
  };
  using Step = std::function<std::string(const std::string& ledger, const std::string& other)>;
  struct Case {
    std::string name;
    bool copied;               // the other name by `cp -al` of the folder, else by `ln`
    std::vector<Step> before;  // what runs before the other name is made
    std::vector<Step> after;   // and after it
    bool mirrored;             // the ledger's folder mounted a second time (root only)
    std::string kept;          // "ledger", "other", or "" when nothing is removed
    std::string ledgerRows, otherRows;  // what each name holds after the steps, or apart
  };
  const Case cases[] = {
      {"ln, a row beside the first name", false, {throughLedger}, {}, false, "ledger", "[through_l]", ""},
      {"ln, a row beside the other name", false, {}, {throughOther}, false, "other", "", "[through_b]"},
      {"ln, a row beside each name", false, {throughLedger}, {throughOther}, false, "", "[through_l]",
       "[through_b]"},
      {"ln, no row, an empty -wal beside the other name alone", false, {noWalBesideLedger}, {readThroughOther}, false,
       "ledger", "[]", ""},
      {"cp -al of the folder, a row before it", true, {throughLedger}, {}, false, "ledger", "[through_l]", ""},
      {"cp -al of the folder, no row", true, {}, {}, false, "ledger", "[]", ""},
      {"ln, a row beside the first name, its folder mounted twice", false, {throughLedger}, {}, true, "ledger",
       "[through_l]", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mirrored && !disk) continue;  // mounting needs root
    const std::string shop = base + base::Format("/shop-%d", ++n);
    const std::string away = base + base::Format("/away-%d", n);
    ASSERT_TRUE(sys::MakeDirs(shop, 0755));
    if (!c.copied) {
      ASSERT_TRUE(sys::MakeDirs(away, 0755));
    }
    const std::string ledger = shop + "/210000000019.testing.sqlite";
    // A name with a space that begins with "-", as `find` lists it.
    const std::string other = c.copied ? away + "/210000000019.testing.sqlite" : away + "/-B copy.sqlite";
    ASSERT_TRUE(ledger::Create(ledger, "testing", std::chrono::system_clock::now()));
    for (const Step& step : c.before) ASSERT_EQ(step(ledger, other), "");
    if (c.copied) {
      const auto copied = tesk::testing::RunCommand({"cp", "-al", shop, away});
      ASSERT_EQ(copied.status, 0) << copied.err;
    } else {
      ASSERT_EQ(::link(ledger.c_str(), other.c_str()), 0) << base::ErrnoText(errno);
    }
    for (const Step& step : c.after) ASSERT_EQ(step(ledger, other), "");
    // The ledger's folder reached through a bind mount on the same disk,
    // as the service's unit may mount it: `find -xdev` enters it.
    const std::string mirror = base + base::Format("/mirror-%d", n);
    std::optional<Unmounted> mounted;
    if (c.mirrored) {
      ASSERT_TRUE(sys::MakeDirs(mirror, 0755));
      ASSERT_EQ(::mount(shop.c_str(), mirror.c_str(), nullptr, MS_BIND, nullptr), 0) << base::ErrnoText(errno);
      mounted.emplace(mirror);
    }
    const size_t listed = c.mirrored ? 3 : 2;
    for (const std::string& given : {other, ledger}) {
      SCOPED_TRACE("asked for " + given);
      const auto ran = tesk::testing::RunCommand({kServer, "list", "--ledger", given, "-o", "text"});
      EXPECT_EQ(ran.status, 1);
      const std::string hint = reported(error(openLedger(given, false))).hint;
      EXPECT_NE(ran.err.find(hint), std::string::npos) << ran.err;
      const auto wals = walsListed(hint, from);
      ASSERT_EQ(wals.size(), listed) << hint;
      if (c.mirrored) {
        EXPECT_NE(hint.find("; where it lists more paths than the 2 names " + given + " has, a folder is mounted twice"),
                  std::string::npos)
            << hint;
      }
      EXPECT_EQ(nameKept(wals, ledger).empty(), c.kept.empty()) << hint;
      // Whether the -wal beside the name asked for holds pages, as the
      // listing shows it.
      EXPECT_EQ(hint.find(", as beside " + given + ",") != std::string::npos, wals.at(given).second > 0) << hint;
    }
    // The hint, asked for the other name, followed: of names that hold the
    // same, the one the service runs on, where it says so.
    const std::string hint = reported(error(openLedger(other, false))).hint;
    const auto wals = walsListed(hint, from);
    const bool service = hint.find("keep the one the service's commands and units run on") != std::string::npos;
    const std::string kept = nameKept(wals, service ? ledger : other);
    if (!c.kept.empty()) {
      ASSERT_EQ(kept, c.kept == "ledger" ? ledger : other) << hint;
      ASSERT_EQ(removeOthers(hint, wals, kept), "");
      const std::string gone = kept == ledger ? other : ledger;
      for (const std::string suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(*sys::Exists(gone + suffix)) << suffix;
      EXPECT_TRUE(*sys::Exists(kept));
      // The -wal beside the name kept, as listed before: none, or the same
      // file with the same size.
      struct stat log {};
      const bool logged = ::lstat((kept + "-wal").c_str(), &log) == 0;
      EXPECT_EQ(std::make_pair(logged ? std::to_string(log.st_ino) : "", logged ? int64_t{log.st_size} : 0),
                wals.at(kept));
      EXPECT_EQ(rowsIn(kept), kept == ledger ? c.ledgerRows : c.otherRows);
      EXPECT_EQ(error(openLedger(kept, false)).message(), "opened");
      continue;
    }
    // Nothing removed: each name copied with its -wal, read apart.
    const std::vector<std::string> commands = quoted(hint);
    const std::string copying = startingWith(commands, "mkdir -- <folder> ");
    const std::string listing = startingWith(commands, "tesk-server list ");
    ASSERT_FALSE(copying.empty()) << hint;
    ASSERT_EQ(listing, "tesk-server list --ledger <folder>/<its file name>");
    for (const std::string& name : {ledger, other}) {
      const std::string file = std::filesystem::path(name).filename().string();
      const std::string folder = base + "/look-" + file;
      const std::string command = base::ReplaceAll(base::ReplaceAll(copying, "<folder>", base::ShellWord(folder)),
                                                   "<name>", base::ShellWord(name));
      const auto copied = tesk::testing::Shell(command);
      ASSERT_EQ(copied.status, 0) << command << "\n" << copied.out;
      const std::string copy = folder + "/" + file;
      EXPECT_EQ(tesk::testing::RunCommand({kServer, "list", "--ledger", copy}).status, 0) << copy;
      EXPECT_EQ(rowsIn(copy), name == ledger ? c.ledgerRows : c.otherRows) << copy;
    }
    for (const std::string& name : {ledger, other}) {
      EXPECT_EQ(wals.at(name), walsListed(hint, from).at(name)) << name;
    }
  }

  // As a plain user, who may not read a folder that holds a third name.
  if (!disk) {
    GTEST_SKIP() << "mounting a folder twice, and taking a user who may not read a folder that holds another name, "
                    "needs root";
  }
  constexpr uid_t kUser = 1;
  const std::string shop = base + "/shop-hidden";
  const std::string hidden = base + "/hidden";
  ASSERT_TRUE(sys::MakeDirs(shop, 0755));
  ASSERT_TRUE(sys::MakeDirs(hidden, 0700));
  const std::string ledger = shop + "/210000000019.testing.sqlite";
  ASSERT_TRUE(ledger::Create(ledger, "testing", std::chrono::system_clock::now()));
  ASSERT_EQ(::chmod(ledger.c_str(), 0644), 0);
  ASSERT_EQ(::link(ledger.c_str(), (shop + "/B.sqlite").c_str()), 0);
  ASSERT_EQ(::link(ledger.c_str(), (hidden + "/C.sqlite").c_str()), 0);
  const std::string hint = tesk::testing::AsUser(kUser, kUser, [&] {
    return reported(error(openLedger(ledger, false))).hint;
  });
  EXPECT_NE(hint.find("; run by this user, it lists only the names in the folders this user may read: " + ledger +
                      " has 3, and only a `find` run as root lists them all"),
            std::string::npos)
      << hint;
  EXPECT_EQ(tesk::testing::AsUser(kUser, kUser, [&] { return std::to_string(walsListed(hint, "").size()); }), "2");
  EXPECT_EQ(walsListed(hint, "").size(), 3u);
  EXPECT_EQ(reported(error(openLedger(ledger, false))).hint.find("run by this user"), std::string::npos);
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
  tesk::testing::TempDir dir("tesk-beside-texts-", tesk::testing::TempDir::Reach::kEveryUser);
  const std::string profile = writeProfile(dir);
  ASSERT_FALSE(profile.empty());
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

// `ledger create` and `accounts create` on a folder, a FIFO or a link to a
// folder are refused as on any name that exists, told as what stands
// there, not as a database to use: for a folder, with a name inside it,
// which made as the hint says makes the database. Nothing opens the FIFO.
TEST(BesideTextsTest, ACreationOnWhatIsNoFileIsToldAsWhatStandsThere) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string profile = writeProfile(dir);
  ASSERT_FALSE(profile.empty());
  const std::string folder = dir.Join("emisores");
  const std::string fifo = dir.Join("pipe.sqlite");
  const std::string linked = dir.Join("link.sqlite");
  ASSERT_TRUE(sys::MakeDirs(folder, 0755));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(folder.c_str(), linked.c_str()), 0);
  struct Command {
    std::string not_a;   // what the file made is
    std::string what;    // as the hint names it
    std::string flag;    // of its path
    std::string inside;  // the name the hint gives inside a folder
    std::vector<std::string> argv;
  };
  const Command commands[] = {
      {"a ledger's file", "ledger", "--ledger", "210000000019.testing.sqlite",
       {kServer, "ledger", "create", "--profile", profile}},
      {"an accounts database", "database", "--accounts", "accounts.sqlite", {kServer, "accounts", "create"}},
  };
  for (const Command& command : commands) {
    for (const auto& [path, kind] : {std::pair{folder, std::string("a folder")}, {fifo, "a FIFO (a named pipe)"},
                                     {linked, "a symbolic link to a folder"}}) {
      const std::string inside = path + "/" + command.inside;
      const std::string hint =
          kind == "a FIFO (a named pipe)"
              ? "name another path for the new " + command.what
              : "the new " + command.what + " is made as a file at the path given: name one inside the folder, "
                "such as `" + command.flag + " " + inside + "`, or another path";
      for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(command.argv[1] + " create on " + kind + (dry_run ? ", a dry run" : ""));
        std::vector<std::string> argv = command.argv;
        argv.insert(argv.end(), {command.flag, path, "-o", "text"});
        if (dry_run) argv.push_back("--dry-run");
        const auto ran = tesk::testing::RunCommand(argv);
        EXPECT_EQ(ran.status, 3);
        EXPECT_EQ(ran.err, "error: " + path + " is " + kind + ", not " + command.not_a + "\nhint: " + hint + "\n");
      }
    }
    // The hint followed.
    std::vector<std::string> argv = command.argv;
    argv.insert(argv.end(), {command.flag, folder + "/" + command.inside});
    const auto made = tesk::testing::RunCommand(argv);
    EXPECT_EQ(made.status, 0) << made.err;
  }
  struct stat st {};
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// `ledger create` and `accounts create` under a symbolic link that leads to
// nothing, or round in a loop, where the folder should be are told as that
// link, with what to do, not as a folder to make where the link stands;
// under a folder that is not there, or a file in its place, as that. Nothing
// is made where a link leads, in a dry run or not. Followed as written, the
// hint's commands make the folder, and the same command the database.
TEST(BesideTextsTest, ACreationUnderALinkThatLeadsNowhereIsToldAsTheLink) {
  tesk::testing::TempDir dir("tesk-beside-texts-");
  const std::string profile = writeProfile(dir);
  ASSERT_FALSE(profile.empty());
  const std::string gone = dir.Join("unmounted/emisores");
  const std::string link = dir.Join("d l");
  const std::string path = link + "/210000000019.testing.sqlite";
  struct Command {
    std::string what;
    std::vector<std::string> argv;
    std::string missing;  // the hint of a folder that is not there
  };
  const Command commands[] = {
      {"ledger", {kServer, "ledger", "create", "--profile", profile, "--ledger"},
       "ledger create makes the ledger's file, not its folder: check the --ledger path and that its disk is mounted, "
       "or make the folder first with `mkdir -p " + base::ShellWord(link) + "`"},
      {"database", {kServer, "accounts", "create", "--accounts"},
       "accounts create makes the database's file, not its folder: check the --accounts path and that its disk is "
       "mounted, or make the folder first with `mkdir -p " + base::ShellWord(link) + "`"},
  };
  struct Case {
    std::string name;
    std::function<void()> make;  // what stands at `link`
    std::string told;            // after "cannot create <path>: "
    std::string hint;            // %s: the hint of a missing folder, and of the link's what
  };
  const std::string remove = "remove the link (`rm -- " + base::ShellWord(link) + "`), make the folder in its place "
                             "(`mkdir -p " + base::ShellWord(link) + "`) and run the same command again, or name "
                             "another path for the new %[2]s";
  const Case cases[] = {
      {"a link to nothing", [&] { ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0); },
       link + " is a symbolic link to " + gone + ", which does not exist",
       "nothing is made where a symbolic link leads: if " + gone + " is on a disk that is not mounted, mount it, as "
       "the %[2]s's folder may be there; if not, " + remove},
      {"a loop", [&] { ASSERT_EQ(::symlink("d l", link.c_str()), 0); },
       link + " is a symbolic link to d l, which leads round in a loop", remove},
      {"no folder", [] {}, "the folder " + link + " does not exist", "%[1]s"},
      {"a file", [&] { ASSERT_TRUE(sys::WriteNewFile(link, "", 0600)); }, link + " is not a folder",
       "check the --%[3]s path: a part of its folder is a file"},
  };
  for (const Command& command : commands) {
    for (const Case& c : cases) {
      c.make();
      for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(command.argv[1] + " create under " + c.name + (dry_run ? ", a dry run" : ""));
        std::vector<std::string> argv = command.argv;
        argv.insert(argv.end(), {path, "-o", "text"});
        if (dry_run) argv.push_back("--dry-run");
        const auto ran = tesk::testing::RunCommand(argv);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, "error: cannot create " + path + ": " + c.told + "\nhint: " +
                               base::Format(c.hint, command.missing, command.what,
                                            command.argv[1] == "ledger" ? "ledger" : "accounts") +
                               "\n");
        EXPECT_FALSE(*sys::Exists(dir.Join("unmounted")));
        struct stat st {};
        EXPECT_NE(::lstat(path.c_str(), &st), 0);
      }
      ASSERT_TRUE(sys::RemoveAll(link));
    }
    // The hint's commands, as written, in the folder.
    ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0);
    std::vector<std::string> argv = command.argv;
    argv.insert(argv.end(), {path, "-o", "text"});
    const auto ran = tesk::testing::RunCommand(argv);
    std::vector<std::string> steps;
    for (const std::string_view part : base::Split(ran.err, "`")) {
      if (part.starts_with("rm ") || part.starts_with("mkdir ")) steps.emplace_back(part);
    }
    ASSERT_EQ(steps.size(), 2u) << ran.err;
    for (const std::string& step : steps) {
      const auto done = tesk::testing::Shell("cd " + base::ShellWord(dir.path()) + " && " + step);
      EXPECT_EQ(done.status, 0) << step << ": " << done.out;
    }
    argv.resize(argv.size() - 2);
    const auto made = tesk::testing::RunCommand(argv);
    EXPECT_EQ(made.status, 0) << made.err;
    struct stat st {};
    EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(*sys::Exists(path));
    EXPECT_FALSE(*sys::Exists(dir.Join("unmounted")));
    ASSERT_TRUE(sys::RemoveAll(link));
  }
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
      "check the disk holding it (the system's log tells of failing reads), then, " + testing::NoneOpenText(ledger) +
      ", move " + ledger + " away together with the " + ledger +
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
