#include "internal/sys/room.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/beside.hpp"
#include "internal/sys/files.hpp"

namespace tesk::sys {

namespace {

std::function<std::optional<uint64_t>(const std::string&)>& freeRoomHook() {
  static std::function<std::optional<uint64_t>(const std::string&)> hook;
  return hook;
}

// What the margin measured on a disk.
struct Room {
  uint64_t bytes = 0;
  // Whether `bytes` counts ext4's reserve for root, which this user may
  // write: then `available` is what df shows, which leaves it out.
  bool reserve = false;
  uint64_t available = 0;
};

// The number a file of the kernel's holds ("1310\n"), or nothing.
std::optional<uint64_t> readNumber(const std::string& path) {
  auto text = ReadFile(base::Context::Background(), path, 4096);
  if (!text) return std::nullopt;
  const std::string_view digits = base::TrimSpace(*text);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return n;
}

// The value of the line "<key>=<value>" of `text`, one option a line, as
// /proc/fs/ext4/<device>/options lists them.
std::optional<uint64_t> option(std::string_view text, std::string_view key) {
  for (std::string_view line : base::Split(text, "\n")) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    const std::string_view digits = line.substr(key.size() + 1);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  return std::nullopt;
}

bool mayUseResources() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_RESOURCE / 32].effective & (1u << (CAP_SYS_RESOURCE % 32))) != 0;
}

// Whether ext4 lets this user write the blocks it reserves for root, as
// the mount's options (resuid, resgid) and the user's rights say.
bool mayWriteRootsReserve(const std::string& options) {
  const auto uid = option(options, "resuid"), gid = option(options, "resgid");
  if (!uid || !gid) return false;
  return ::geteuid() == *uid || (*gid != 0 && ProcessInGroup(static_cast<gid_t>(*gid))) || mayUseResources();
}

// The size of ext4's clusters on the block device `dev`, each `block`
// bytes, read from its superblock (only root may read the device, and
// only it needs this); nothing when it cannot be read.
std::optional<uint64_t> clusterBytes(dev_t dev, const std::string& sys_block, uint64_t block) {
  auto uevent = ReadFile(base::Context::Background(), sys_block + "/uevent", 4096);
  if (!uevent) return std::nullopt;
  std::string node;
  for (std::string_view line : base::Split(*uevent, "\n")) {
    if (line.starts_with("DEVNAME=")) node = "/dev/" + std::string(line.substr(8));
  }
  struct stat st {};
  if (node.empty() || ::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) {
    return std::nullopt;
  }
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char sb[1024];
  ssize_t got = 0;
  do {
    got = ::pread(fd, sb, sizeof sb, 1024);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof sb)) return std::nullopt;
  const auto le32 = [&](size_t at) {
    return uint32_t{sb[at]} | uint32_t{sb[at + 1]} << 8 | uint32_t{sb[at + 2]} << 16 | uint32_t{sb[at + 3]} << 24;
  };
  constexpr uint32_t kBigalloc = 0x200;  // s_feature_ro_compat: clusters of several blocks
  const uint32_t log_block = le32(0x18), log_cluster = le32(0x1c), ro_compat = le32(0x64);
  const uint32_t magic = uint32_t{sb[0x38]} | uint32_t{sb[0x39]} << 8;
  if (magic != 0xef53 || log_block > 6 || (uint64_t{1024} << log_block) != block) return std::nullopt;
  if ((ro_compat & kBigalloc) == 0) return block;
  if (log_cluster < log_block || log_cluster > 30) return std::nullopt;
  return uint64_t{1024} << log_cluster;
}

// The room this user may write on the ext4 disk that holds `at`, counting
// the blocks ext4 reserves for root when it may write them (root, as a
// rule): its free room less the clusters ext4 keeps for itself, which
// nobody may write. Nothing where that cannot be known (another file
// system, no sysfs, a superblock this user may not read), or where this
// user may not write root's reserve.
std::optional<uint64_t> roomWithRootsReserve(const std::string& at, const struct statvfs& vfs) {
  if (vfs.f_bfree <= vfs.f_bavail) return std::nullopt;
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return std::nullopt;
  const std::string sys_block = base::Format("/sys/dev/block/%d:%d", major(st.st_dev), minor(st.st_dev));
  std::error_code ec;
  const std::string device = std::filesystem::read_symlink(sys_block, ec).filename().string();
  if (ec || device.empty()) return std::nullopt;
  auto options = ReadFile(base::Context::Background(), "/proc/fs/ext4/" + device + "/options", 4096);
  if (!options || !mayWriteRootsReserve(*options)) return std::nullopt;
  const auto kept = readNumber("/sys/fs/ext4/" + device + "/reserved_clusters");
  if (!kept) return std::nullopt;
  const auto cluster = clusterBytes(st.st_dev, sys_block, vfs.f_frsize);
  if (!cluster) return std::nullopt;
  const uint64_t free = uint64_t{vfs.f_bfree} * uint64_t{vfs.f_frsize};
  const uint64_t nobodys = *kept * *cluster;
  return free > nobodys ? free - nobodys : 0;
}

// The figures of the disk holding `path`, the file's own or its folder's
// while it is not there yet, and where they were read; nothing when they
// cannot be read.
std::optional<std::pair<std::string, struct statvfs>> diskFigures(const std::string& path) {
  for (const std::string& at : {path, std::filesystem::path(path).parent_path().string()}) {
    if (at.empty()) continue;
    struct statvfs vfs {};
    int rc = 0;
    do {
      rc = ::statvfs(at.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return std::pair{at, vfs};
    if (errno != ENOENT) break;
  }
  return std::nullopt;
}

// The disk's room for this user, or nothing when it cannot be read.
std::optional<Room> freeRoom(const std::string& path) {
  if (auto& hook = freeRoomHook()) {
    if (auto room = hook(path)) return Room{.bytes = *room};
  }
  const auto figures = diskFigures(path);
  if (!figures) return std::nullopt;
  const auto& [at, vfs] = *figures;
  const uint64_t available = uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
  // Only below the margin is root's reserve worth looking at.
  if (available < kRoomToRecord) {
    if (auto with = roomWithRootsReserve(at, vfs); with && *with > available) {
      return Room{.bytes = *with, .reserve = true, .available = available};
    }
  }
  return Room{.bytes = available};
}

std::string kibibytes(uint64_t bytes) { return base::Format("%d KiB", static_cast<long long>(bytes / 1024)); }

}  // namespace

base::Status RoomToRecord(const std::string& path, std::string_view unsent) {
  const auto room = freeRoom(path);
  if (!room || room->bytes >= kRoomToRecord) return base::Ok();
  const std::string measured = room->reserve
                                   ? base::Format(
                                         "%s writable with root's reserve (its free room less ext4's own reserved "
                                         "clusters, which nobody may write; df shows %s available)",
                                         kibibytes(room->bytes), kibibytes(room->available))
                                   : base::Format("%s available (as df shows it)", kibibytes(room->bytes));
  return base::Fail(
      FaultError(base::Format("the disk holding %s has %s, less than the %s kept so that what is sent can be "
                              "recorded: %s",
                              path, measured, kibibytes(kRoomToRecord), unsent),
                 DiskFault{.kind = DiskFault::Kind::kFull, .path = path}));
}

bool OutOfInodes(const std::string& path) {
  const auto figures = diskFigures(path);
  if (!figures) return false;
  const struct statvfs& vfs = figures->second;
  // A file system that counts no inodes (btrfs) shows none at all.
  return vfs.f_files > 0 && vfs.f_favail == 0 && vfs.f_bavail > 0;
}

void SetFreeRoomHook(std::function<std::optional<uint64_t>(const std::string& path)> hook) {
  freeRoomHook() = std::move(hook);
}

}  // namespace tesk::sys
