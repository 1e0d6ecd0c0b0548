/*
 * Mounts a tmpfs at a new folder every user may reach, records the device number of its root, and
 * checks that number before any filling, so that writes never reach the disk under the folder.
 * Fill appends to one filler file and FillInodes makes numbered empty files; Free unlinks both.
 * Destroying the value lazily unmounts the tmpfs and removes the folder. Each guard sets a hook of
 * package sys in its constructor and clears it in its destructor.
 */
#include "internal/testing/small_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
#include "internal/testing/temp_dir.hpp"

namespace tesk::testing {

namespace {

constexpr char kFiller[] = ".filler";

}  // namespace

base::Result<SmallDisk> SmallDisk::Mount(uint64_t bytes, uint64_t inodes) {
  // Checked before the folder is made, so a refusal leaves nothing behind.
  if (::geteuid() != 0) return base::Fail(base::Errorf("mounting a small disk needs root"));
  // Where every user may reach it, as the tests that take other users
  // need, whatever $TMPDIR's mode.
  auto made = MakeSharedDir("tesk-disk-");
  if (!made) return base::Fail(made.error());
  std::string dir = std::move(*made);
  // For example, Mount(1048576, 16) gives "size=1048576,mode=0755,nr_inodes=16"; with inodes 0 the
  // option is left out and tmpfs uses its own count.
  std::string options = base::Format("size=%d,mode=0755", static_cast<long long>(bytes));
  if (inodes != 0) options += base::Format(",nr_inodes=%d", static_cast<long long>(inodes));
  if (::mount("tesk-disk", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    // Saved first, since rmdir may overwrite errno.
    const int err = errno;
    ::rmdir(dir.c_str());
    return base::Fail(base::Errorf("mount a tmpfs at %s: %s", dir, std::strerror(err)));
  }
  // The root's st_dev, taken right after the mount, is the tmpfs's own device, which mounted()
  // compares against later.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
    return base::Fail(base::Errorf("stat %s: %s", dir, std::strerror(err)));
  }
  return SmallDisk(std::move(dir), st.st_dev);
}

// Clearing the moved-from path makes its destructor return at once, so only one value unmounts the
// folder.
SmallDisk::SmallDisk(SmallDisk&& other) noexcept : dir_(std::move(other.dir_)), device_(other.device_) {
  other.dir_.clear();
}

bool SmallDisk::mounted() const {
  struct stat st {};
  // Where the mount is gone or not visible, stat sees the underlying disk's device, which differs
  // from device_, so this is false.
  return !dir_.empty() && ::stat(dir_.c_str(), &st) == 0 && st.st_dev == device_;
}

SmallDisk::~SmallDisk() {
  if (dir_.empty()) return;
  ::umount2(dir_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string SmallDisk::Join(const std::string& name) const { return dir_ + "/" + name; }

uint64_t SmallDisk::FreeRoom() const {
  struct statvfs vfs {};
  if (!mounted()) return 0;
  if (::statvfs(dir_.c_str(), &vfs) != 0) return 0;
  // f_bavail counts the blocks free to a user who is not root; for example, 200 blocks of 4096
  // bytes give 819200.
  return uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
}

void SmallDisk::Fill(uint64_t leave) {
  // Never the disk under the folder, should the small one not be there.
  if (!mounted()) {
    ADD_FAILURE() << "the small disk at " << dir_ << " is not mounted: nothing filled";
    return;
  }
  const std::string path = Join(kFiller);
  // O_APPEND makes a second Fill grow the same file. A failed open fills nothing and reports
  // nothing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'x');
  for (;;) {
    const uint64_t room = FreeRoom();
    if (room <= leave) break;
    // For example, room 8192 and leave 5000 give n = min(4096, 3192) = 3192.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), room - leave));
    const ssize_t wrote = ::write(fd, block.data(), n);
    // A write that fails or writes nothing, as on a full disk, ends the loop.
    if (wrote <= 0) break;
  }
  ::close(fd);
}

void SmallDisk::FillInodes() {
  if (!mounted()) {
    ADD_FAILURE() << "the small disk at " << dir_ << " is not mounted: nothing filled";
    return;
  }
  // Bounded, should the disk have been mounted with no count of inodes.
  for (int n = 0; n < 100000; ++n) {
    // O_EXCL makes a name that is already taken end the loop, just as running out of inodes does.
    const int fd = ::open(Join(kFiller + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
}

void SmallDisk::Free() {
  ::unlink(Join(kFiller).c_str());
  // Unlinks .filler0, .filler1 and so on, stopping at the first name missing, so it relies on the
  // unbroken numbering from 0 that FillInodes makes.
  for (int n = 0; ::unlink(Join(kFiller + std::to_string(n)).c_str()) == 0; ++n) {
  }
}

CommitFaultGuard::CommitFaultGuard(std::function<int(const std::string& path)> hook) {
  sys::SetCommitFaultHook(std::move(hook));
}

// Clears the hook, so later tests run without the fault.
CommitFaultGuard::~CommitFaultGuard() { sys::SetCommitFaultHook(nullptr); }

FreeRoomGuard::FreeRoomGuard(std::function<std::optional<uint64_t>(const std::string& path)> room) {
  sys::SetFreeRoomHook(std::move(room));
}

// Clears the seam, so disks report their own free room again.
FreeRoomGuard::~FreeRoomGuard() { sys::SetFreeRoomHook(nullptr); }

}  // namespace tesk::testing
