// What the commands tell of the files beside a ledger: a lock file this
// user may not open stops only the commands that take it, a lock on a disk
// mounted read-only is mended by its mount, and a ledger whose group its
// owner is not of is mended by that group.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/streams.hpp"
#include "internal/sys/files.hpp"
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
                      "lists the commands running), remove that file, which holds nothing the database needs (`rm -- " +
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
            "command has the database open (`pgrep -af tesk` lists the commands running), remove those files, which "
            "hold nothing the database needs (`rm -- '/data/a b.sqlite-wal' '/data/a b.sqlite-shm'`), then run the "
            "same command again");
  sys::DiskFault kept = removable;
  kept.removable = false;
  EXPECT_EQ(DiskHint(sys::FaultError("refused", kept)),
            "as root, add ana to the group shop staff (`usermod -aG 'shop staff' ana`), so that the files ana's runs "
            "make beside the database take that group and ana may open those of the group's members; then, once no "
            "command has the database open (`pgrep -af tesk` lists the commands running), give those files the "
            "database's owner, group and permissions as root (`chown --reference='/data/a b.sqlite' -- "
            "'/data/a b.sqlite-wal' '/data/a b.sqlite-shm' && chmod --reference='/data/a b.sqlite' -- "
            "'/data/a b.sqlite-wal' '/data/a b.sqlite-shm'`), then run the same command again");
}

}  // namespace
}  // namespace tesk::cli
