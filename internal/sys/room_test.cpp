#include "internal/sys/room.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// An ext4 disk of 128 MiB with 5 % reserved for root, in an image file
// mounted through a loop device at `dir`; unmounted when the value goes,
// however the test ends.
class Ext4Disk {
 public:
  // Why it could not be made, or "". `made_with`: more options of
  // mkfs.ext4.
  std::string Mount(const std::string& image, const std::string& dir, const std::vector<std::string>& made_with) {
    if (::access("/dev/loop-control", F_OK) != 0) return "skip: this machine has no loop devices";
    testing::WriteFile(image, "");
    if (::truncate(image.c_str(), 128 << 20) != 0) return "truncate " + image;
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-m", "5"};
    mkfs.insert(mkfs.end(), made_with.begin(), made_with.end());
    mkfs.push_back(image);
    const testing::Ran made = testing::RunCommand(mkfs);
    if (made.status != 0) return "mkfs.ext4 (scripts/install-deps installs e2fsprogs): " + made.err;
    if (::mkdir(dir.c_str(), 0755) != 0) return "mkdir " + dir;
    const testing::Ran mounted = testing::RunCommand({"mount", "-o", "loop", image, dir});
    if (mounted.status != 0) return "mount -o loop: " + mounted.err;
    dir_ = dir;
    return "";
  }
  // Mounts it again with `options` ("resuid=2,resgid=3"); why it could
  // not, or "".
  std::string Remount(const std::string& options) {
    const testing::Ran ran = testing::RunCommand({"mount", "-o", "remount," + options, dir_});
    return ran.status == 0 ? "" : "mount -o remount," + options + ": " + ran.err;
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
  uint64_t kept = 0;       // the clusters ext4 keeps for itself
  uint64_t nobodys = 0;    // their bytes
  uint64_t root() const { return free - nobodys; }
};

// The disk's figures, read here on their own, its clusters `cluster` bytes
// each.
Figures figures(const std::string& dir, uint64_t cluster) {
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
          .kept = kept,
          .nobodys = kept * cluster};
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

// The plain user that fills the disks, and a user and a group no process of
// the tests is of.
constexpr uid_t kUser = 1;
constexpr gid_t kGroup = 1;
constexpr uid_t kNobodysUser = 2;
constexpr gid_t kNobodysGroup = 3;

// An ext4 disk made with `made_with`, mounted at `tmp`'s "disk" and full
// for every user but root: a plain user (kUser) filled it until it
// refused. Why it could not be made, or "" ("skip: " and why this machine
// cannot).
std::string fullForAllButRoot(Ext4Disk& disk, const testing::TempDir& tmp, const std::vector<std::string>& made_with) {
  const std::string dir = tmp.Join("disk");
  if (std::string why = disk.Mount(tmp.Join("ext4.img"), dir, made_with); !why.empty()) return why;
  const std::string users = dir + "/user";
  if (::mkdir(users.c_str(), 0755) != 0 || ::chown(users.c_str(), kUser, kGroup) != 0) return "mkdir " + users;
  const std::string filled = testing::AsUser(kUser, kGroup, [&] {
    (void)fill(users + "/filler", nullptr, 0);
    return "filled";
  });
  return filled == "filled" ? "" : filled;
}

// On an ext4 disk full for other users, root may still write the blocks
// reserved for it, less the clusters ext4 keeps for itself, each as big as
// the disk's clusters (of several blocks with bigalloc): the margin lets
// root send while that room is over it, refuses once it is under it, and
// says the figure it measured as what it is; a plain user is refused on
// what df shows available.
TEST(RoomToRecordTest, CountsRootsReserveOnExt4AndNotExt4sOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 disk needs root";
  struct Disk {
    std::string name;
    std::vector<std::string> made_with;
    uint64_t cluster;
  };
  const Disk disks[] = {
      {"clusters of one block", {"-b", "4096"}, 4096},
      {"bigalloc, clusters of 16 blocks", {"-b", "4096", "-O", "bigalloc", "-C", "65536"}, 65536},
  };
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.name);
    testing::TempDir tmp("tesk-ext4-", testing::TempDir::Reach::kEveryUser);
    Ext4Disk disk;
    if (const std::string why = fullForAllButRoot(disk, tmp, d.made_with); !why.empty()) {
      if (why.starts_with("skip: ")) GTEST_SKIP() << why.substr(6);
      FAIL() << why;
    }
    const std::string dir = tmp.Join("disk");
    const std::string file = dir + "/ledger.sqlite";
    Figures now = figures(dir, d.cluster);
    ASSERT_LT(now.available, kRoomToRecord);
    ASSERT_GT(now.root(), kRoomToRecord);
    EXPECT_TRUE(RoomToRecord(file)) << "root may still write " << kib(now.root());
    const std::string users_refusal = testing::AsUser(kUser, kGroup, [&] {
      auto st = RoomToRecord(file);
      return st ? std::string("passed") : st.error().message();
    });
    EXPECT_EQ(users_refusal, "the disk holding " + file + " has " + kib(figures(dir, d.cluster).available) +
                                 " available (as df shows it), less than the 1024 KiB kept so that what is sent can be "
                                 "recorded: nothing was sent");

    // Root's own room under the margin, though ext4's reserve keeps more
    // than the margin free: refused, and the figure is room root may
    // write.
    (void)fill(
        dir + "/root-filler", [&] { return figures(dir, d.cluster).root(); }, kRoomToRecord / 2);
    now = figures(dir, d.cluster);
    ASSERT_GE(now.free, kRoomToRecord) << "ext4's own reserve is free room nobody may write";
    ASSERT_LT(now.root(), kRoomToRecord);
    if (d.cluster > 4096) {
      ASSERT_GE(now.free - now.kept * 4096, kRoomToRecord) << "ext4's own reserve counted in blocks would pass";
    }
    auto st = RoomToRecord(file);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "the disk holding " + file + " has " + kib(now.root()) +
                  " writable with root's reserve (its free room less ext4's own reserved clusters, which nobody may "
                  "write; df shows " +
                  kib(now.available) +
                  " available), less than the 1024 KiB kept so that what is sent can be recorded: nothing was sent");
    auto fault = DiskFaultOf(st.error());
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, DiskFault::Kind::kFull);
    // What root may still write is about that figure, no less than it
    // less what files take beside their data.
    const uint64_t wrote = fill(dir + "/root-rest", nullptr, 0);
    EXPECT_LE(now.root(), wrote + 64 * 1024 + d.cluster) << "written " << kib(wrote);
  }
}

// Whether this process has CAP_SYS_RESOURCE effective: the right to write
// root's reserve whatever the mount says. Root may lack it (in a
// container, say).
bool haveSysResource() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_RESOURCE / 32].effective & (1u << (CAP_SYS_RESOURCE % 32))) != 0;
}

// Drops CAP_SYS_RESOURCE from this process's effective capabilities.
// False when it cannot.
bool dropSysResource() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Who counts root's reserve on an ext4 disk full for all but root: a
// process of root's (which may read the disk's superblock) of the mount's
// resuid and resgid given, of the group `group` alone, with
// CAP_SYS_RESOURCE or without.
class WhoCountsRootsReserveTest : public ::testing::Test {
 protected:
  struct Case {
    std::string name;
    uid_t resuid;
    gid_t resgid;
    bool resources;  // keeps CAP_SYS_RESOURCE
    gid_t group;     // the process's only group
    bool counts;
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 disk needs root";
    if (const std::string why = fullForAllButRoot(disk_, tmp_, {"-b", "4096"}); !why.empty()) {
      if (why.starts_with("skip: ")) GTEST_SKIP() << why.substr(6);
      FAIL() << why;
    }
    const Figures now = figures(dir_, 4096);
    ASSERT_LT(now.available, kRoomToRecord);
    ASSERT_GT(now.root(), kRoomToRecord);
  }

  // The case's process counts root's reserve, or is refused on what df
  // shows available, as the kernel lets it write there or refuses it.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(disk_.Remount(
                  base::Format("resuid=%d,resgid=%d", static_cast<int64_t>(c.resuid), static_cast<int64_t>(c.resgid))),
              "");
    const std::string told = testing::InChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(c.group, c.group, c.group) != 0) return std::string("no group");
      if (!c.resources && !dropSysResource()) return std::string("CAP_SYS_RESOURCE kept");
      // What the kernel lets this process write.
      const std::string probe = dir_ + "/probe";
      const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string block(4096, 'x');
      const bool wrote = fd >= 0 && ::write(fd, block.data(), block.size()) == 4096 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      ::unlink(probe.c_str());
      auto st = RoomToRecord(file_);
      return std::string(wrote ? "written; " : "refused; ") + (st ? "passed" : st.error().message());
    });
    if (c.counts) {
      EXPECT_EQ(told, "written; passed");
    } else {
      EXPECT_EQ(told, "refused; the disk holding " + file_ + " has " + kib(figures(dir_, 4096).available) +
                          " available (as df shows it), less than the 1024 KiB kept so that what is sent can be "
                          "recorded: nothing was sent");
    }
  }

  testing::TempDir tmp_{"tesk-ext4-", testing::TempDir::Reach::kEveryUser};
  Ext4Disk disk_;
  const std::string dir_ = tmp_.Join("disk");
  const std::string file_ = dir_ + "/ledger.sqlite";
};

// Of resuid, or of a resgid other than root's group (which ext4 passes
// over), counts it; neither does not.
TEST_F(WhoCountsRootsReserveTest, OfResuidOrResgid) {
  const Case cases[] = {
      {"of resuid", 0, 0, false, 0, true},
      {"of resgid", kNobodysUser, kNobodysGroup, false, kNobodysGroup, true},
      {"of neither", kNobodysUser, kNobodysGroup, false, 0, false},
      {"of root's group, resgid", kNobodysUser, 0, false, 0, false},
  };
  for (const Case& c : cases) Check(c);
}

// CAP_SYS_RESOURCE counts it whatever the mount says.
TEST_F(WhoCountsRootsReserveTest, WithCapSysResource) {
  if (!haveSysResource()) GTEST_SKIP() << "this process, though root's, lacks CAP_SYS_RESOURCE";
  Check({"with CAP_SYS_RESOURCE", kNobodysUser, kNobodysGroup, true, 0, true});
}

}  // namespace
}  // namespace tesk::sys
