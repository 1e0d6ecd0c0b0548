#include "internal/testing/small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/sys/room.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::testing {

namespace {

constexpr char kFiller[] = ".filler";

// Takes a mount namespace of this process's own, once.
base::Status privateMounts() {
  static const base::Status taken = []() -> base::Status {
    if (::geteuid() != 0) return base::Fail(base::Errorf("only root may mount a small disk"));
    if (::unshare(CLONE_NEWNS) != 0) {
      return base::Fail(base::Errorf("unshare a mount namespace: %s", std::strerror(errno)));
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return base::Fail(base::Errorf("make the mounts private: %s", std::strerror(errno)));
    }
    return base::Ok();
  }();
  return taken;
}

}  // namespace

base::Result<SmallDisk> SmallDisk::Mount(uint64_t bytes) {
  if (auto st = privateMounts(); !st) return base::Fail(st.error());
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tesk-disk-XXXXXX";
  std::vector<char> name(dir.begin(), dir.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return base::Fail(base::Errorf("mkdtemp: %s", std::strerror(errno)));
  dir = name.data();
  const std::string options = base::Format("size=%d,mode=0755", static_cast<long long>(bytes));
  if (::mount("tesk-disk", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    const int err = errno;
    ::rmdir(dir.c_str());
    return base::Fail(base::Errorf("mount a tmpfs at %s: %s", dir, std::strerror(err)));
  }
  // The mount is this thread's (and the threads it starts from now on):
  // a thread started before, such as a fake server's, would find the
  // folder beneath it at the same path. Its root, held open, is the disk
  // from any thread.
  const int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    const int err = errno;
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
    return base::Fail(base::Errorf("open %s: %s", dir, std::strerror(err)));
  }
  return SmallDisk(std::move(dir), root);
}

SmallDisk::SmallDisk(SmallDisk&& other) noexcept : dir_(std::move(other.dir_)), root_(other.root_) {
  other.dir_.clear();
  other.root_ = -1;
}

SmallDisk::~SmallDisk() {
  if (dir_.empty()) return;
  ::close(root_);
  ::umount2(dir_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string SmallDisk::Join(const std::string& name) const { return dir_ + "/" + name; }

uint64_t SmallDisk::FreeRoom() const {
  struct statvfs vfs {};
  if (::fstatvfs(root_, &vfs) != 0) return 0;
  return uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
}

void SmallDisk::Fill(uint64_t leave) {
  const int fd = ::openat(root_, kFiller, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'x');
  for (;;) {
    const uint64_t room = FreeRoom();
    if (room <= leave) break;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), room - leave));
    const ssize_t wrote = ::write(fd, block.data(), n);
    if (wrote <= 0) break;
  }
  ::close(fd);
}

void SmallDisk::Free() { ::unlinkat(root_, kFiller, 0); }

CommitFaultGuard::CommitFaultGuard(std::function<int(const std::string& path)> hook) {
  sys::SetCommitFaultHook(std::move(hook));
}

CommitFaultGuard::~CommitFaultGuard() { sys::SetCommitFaultHook(nullptr); }

FreeRoomGuard::FreeRoomGuard(std::function<std::optional<uint64_t>(const std::string& path)> room) {
  sys::SetFreeRoomHook(std::move(room));
}

FreeRoomGuard::~FreeRoomGuard() { sys::SetFreeRoomHook(nullptr); }

FillingDisk::FillingDisk(uint64_t bytes, uint64_t left)
    : left_(left), room_([this](const std::string&) -> std::optional<uint64_t> {
        if (!disk_ && full_) return left_;
        return std::nullopt;
      }) {
  if (auto disk = SmallDisk::Mount(bytes)) disk_.emplace(std::move(*disk));
}

std::string FillingDisk::Place(const std::string& name, std::string elsewhere) const {
  return disk_ ? disk_->Join(name) : std::move(elsewhere);
}

void FillingDisk::Fill() {
  if (!armed_ || full_.exchange(true)) return;
  if (disk_) disk_->Fill(left_);
}

void FillingDisk::Free() {
  armed_ = false;
  full_ = false;
  if (disk_) disk_->Free();
}

}  // namespace tesk::testing
