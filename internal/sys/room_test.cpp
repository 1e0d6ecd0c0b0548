#include "internal/sys/room.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/format.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::sys {
namespace {

// Under the margin the send is refused as a full disk naming the file and
// the room it measured, as what it is, and ending with what was not sent;
// at the margin and above, or where the room cannot be read, it passes.
TEST(RoomToRecordTest, RefusesUnderTheMarginAsAFullDisk) {
  testing::TempDir dir;
  const std::string file = dir.Join("ledger.sqlite");
  struct Case {
    std::optional<uint64_t> room;
    std::string unsent;   // empty: the default
    std::string refusal;  // after "the disk holding <file> has "; empty: passes
  };
  const Case cases[] = {
      {0, "",
       "0 KiB available (as df shows it), less than the 1024 KiB kept so that what is sent can be recorded: "
       "nothing was sent"},
      {kRoomToRecord - 1, "this mail was not sent",
       "1023 KiB available (as df shows it), less than the 1024 KiB kept so that what is sent can be recorded: this "
       "mail was not sent"},
      {kRoomToRecord, "", ""},
      {uint64_t{1} << 40, "", ""},
  };
  for (const Case& c : cases) {
    testing::FreeRoomGuard guard([&](const std::string&) { return c.room; });
    auto st = c.unsent.empty() ? RoomToRecord(file) : RoomToRecord(file, c.unsent);
    ASSERT_EQ(!st, !c.refusal.empty()) << *c.room;
    if (!st) {
      auto fault = DiskFaultOf(st.error());
      ASSERT_TRUE(fault.has_value()) << st.error().message();
      EXPECT_EQ(fault->kind, DiskFault::Kind::kFull);
      EXPECT_EQ(fault->path, file);
      EXPECT_EQ(st.error().message(), "the disk holding " + file + " has " + c.refusal);
    }
  }
  EXPECT_TRUE(RoomToRecord(dir.Join("no/such/folder/x.sqlite"))) << "a disk whose room cannot be read passes";
}

// On a real small disk: room before it fills, none once it is full, and
// room again once the filler is gone.
TEST(RoomToRecordTest, ReadsTheDisksOwnRoom) {
  auto disk = testing::SmallDisk::Mount(4 * kRoomToRecord);
  if (!disk) GTEST_SKIP() << disk.error().message();
  const std::string file = disk->Join("ledger.sqlite");
  EXPECT_TRUE(RoomToRecord(file));
  disk->Fill();
  EXPECT_FALSE(RoomToRecord(file));
  disk->Free();
  EXPECT_TRUE(RoomToRecord(file));
}

// An ext4 disk of 64 MiB with 5 % reserved for root, in an image file
// mounted through a loop device at `dir`; unmounted when the value goes,
// however the test ends.
class Ext4Disk {
 public:
  // Why it could not be made, or "".
  std::string Mount(const std::string& image, const std::string& dir) {
    if (::access("/dev/loop-control", F_OK) != 0) return "skip: this machine has no loop devices";
    testing::WriteFile(image, "");
    if (::truncate(image.c_str(), 64 << 20) != 0) return "truncate " + image;
    const testing::Ran made = testing::RunCommand({"mkfs.ext4", "-q", "-m", "5", image});
    if (made.status != 0) return "mkfs.ext4 (scripts/install-deps installs e2fsprogs): " + made.err;
    if (::mkdir(dir.c_str(), 0755) != 0) return "mkdir " + dir;
    const testing::Ran mounted = testing::RunCommand({"mount", "-o", "loop", image, dir});
    if (mounted.status != 0) return "mount -o loop: " + mounted.err;
    dir_ = dir;
    return "";
  }
  ~Ext4Disk() {
    // A loop device mounted by mount(8) is let go of with the mount.
    if (!dir_.empty() && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

struct Figures {
  uint64_t available = 0;  // as df shows it
  uint64_t free = 0;       // every free block, the reserves with them
  uint64_t nobodys = 0;    // ext4's own reserved clusters
  uint64_t root() const { return free - nobodys; }
};

// The disk's figures, read here on their own (a fresh ext4 has clusters of
// one block).
Figures figures(const std::string& dir) {
  struct statvfs vfs {};
  struct stat st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  const std::string device =
      std::filesystem::read_symlink(base::Format("/sys/dev/block/%d:%d", major(st.st_dev), minor(st.st_dev)))
          .filename()
          .string();
  const uint64_t kept = std::stoull(testing::ReadFile("/sys/fs/ext4/" + device + "/reserved_clusters"));
  return {.available = uint64_t{vfs.f_bavail} * vfs.f_frsize,
          .free = uint64_t{vfs.f_bfree} * vfs.f_frsize,
          .nobodys = kept * vfs.f_frsize};
}

// Writes to `path` until the disk refuses, or until `room` is at most
// `leave`; flushed, so that the disk's figures hold what was written. The
// bytes written.
uint64_t fill(const std::string& path, const std::function<uint64_t()>& room, uint64_t leave) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::string block(1024, 'x');
  uint64_t wrote = 0;
  bool flushed = false;
  while (!room || room() > leave) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      wrote += static_cast<uint64_t>(n);
      flushed = false;
      continue;
    }
    // Delayed allocation reserves more than it writes: flushed, some of it
    // comes back.
    if (flushed) break;
    ::fsync(fd);
    flushed = true;
  }
  ::fsync(fd);
  ::close(fd);
  return wrote;
}

std::string kib(uint64_t bytes) { return base::Format("%d KiB", static_cast<long long>(bytes / 1024)); }

// On an ext4 disk full for other users, root may still write the blocks
// reserved for it, less those ext4 keeps for itself: the margin lets root
// send while that room is over it, refuses once it is under it, and says
// the figure it measured as what it is; a plain user is refused on what
// df shows available.
TEST(RoomToRecordTest, CountsRootsReserveOnExt4AndNotExt4sOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 disk needs root";
  constexpr uid_t kUser = 1;
  constexpr gid_t kGroup = 1;
  testing::TempDir tmp("tesk-ext4-");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string dir = tmp.Join("disk");
  Ext4Disk disk;
  if (const std::string why = disk.Mount(tmp.Join("ext4.img"), dir); !why.empty()) {
    if (why.starts_with("skip: ")) GTEST_SKIP() << why.substr(6);
    FAIL() << why;
  }
  const std::string file = dir + "/ledger.sqlite";
  const std::string users = dir + "/user";
  ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), kUser, kGroup), 0);

  // Full for everyone but root.
  EXPECT_EQ(testing::AsUser(kUser, kGroup,
                            [&] {
                              (void)fill(users + "/filler", nullptr, 0);
                              return "filled";
                            }),
            "filled");
  Figures now = figures(dir);
  ASSERT_LT(now.available, kRoomToRecord);
  ASSERT_GT(now.root(), kRoomToRecord);
  EXPECT_TRUE(RoomToRecord(file)) << "root may still write " << kib(now.root());
  const std::string users_refusal = testing::AsUser(kUser, kGroup, [&] {
    auto st = RoomToRecord(file);
    return st ? std::string("passed") : st.error().message();
  });
  EXPECT_EQ(users_refusal, "the disk holding " + file + " has " + kib(figures(dir).available) +
                               " available (as df shows it), less than the 1024 KiB kept so that what is sent can be "
                               "recorded: nothing was sent");

  // Root's own room under the margin, though ext4's reserve keeps more than
  // the margin free: refused, and the figure is room root may write.
  (void)fill(
      dir + "/root-filler", [&] { return figures(dir).root(); }, kRoomToRecord / 2);
  now = figures(dir);
  ASSERT_GE(now.free, kRoomToRecord) << "ext4's own reserve is free room nobody may write";
  ASSERT_LT(now.root(), kRoomToRecord);
  auto st = RoomToRecord(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the disk holding " + file + " has " + kib(now.root()) +
                                      " writable with root's reserve (its free room less ext4's own reserved "
                                      "clusters, which nobody may write; df shows " +
                                      kib(now.available) +
                                      " available), less than the 1024 KiB kept so that what is sent can be "
                                      "recorded: nothing was sent");
  auto fault = DiskFaultOf(st.error());
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->kind, DiskFault::Kind::kFull);
  // What root may still write is about that figure, no less than it less
  // what files take beside their data.
  const uint64_t wrote = fill(dir + "/root-rest", nullptr, 0);
  EXPECT_LE(now.root(), wrote + 64 * 1024) << "written " << kib(wrote);
}

}  // namespace
}  // namespace tesk::sys
