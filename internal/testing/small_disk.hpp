// A disk that fills, for the tests of what a run does when its database's
// disk is full and stays full.
//
// SmallDisk mounts a tmpfs of its own at a new folder, unmounted and
// removed when the value is destroyed; it fills only that tmpfs, never the
// disk under the folder (a thread or process that does not see the mount
// fills nothing and fails the test). Only root may mount: elsewhere Mount
// gives the reason, and the test uses the free-room seam instead
// (FreeRoomGuard).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace tesk::testing {

class SmallDisk {
 public:
  // A tmpfs of `bytes` (rounded up to pages), and of `inodes` inodes (the
  // folder's own among them) when not 0, or why none can be mounted.
  static base::Result<SmallDisk> Mount(uint64_t bytes, uint64_t inodes = 0);
  SmallDisk(SmallDisk&& other) noexcept;
  SmallDisk& operator=(SmallDisk&&) = delete;
  ~SmallDisk();

  const std::string& path() const { return dir_; }
  std::string Join(const std::string& name) const;
  // Fills the disk with a filler file until a write finds it full (or at
  // most `leave` bytes are left free), as another program filling it would.
  void Fill(uint64_t leave = 0);
  // Takes every inode left with empty files, as many small files would:
  // the disk then takes no new file, with room left on it.
  void FillInodes();
  // Removes the filler, and the files FillInodes made: the room and the
  // inodes they took are free again.
  void Free();
  // The room this user has free on the disk now.
  uint64_t FreeRoom() const;

 private:
  SmallDisk(std::string dir, dev_t device) : dir_(std::move(dir)), device_(device) {}
  // Whether the folder is still the tmpfs mounted for it.
  bool mounted() const;
  std::string dir_;
  dev_t device_ = 0;
};

// Sets the commit-fault hook of package sys for one scope and unsets it
// when the scope ends, however the test ends (a failed ASSERT included).
class CommitFaultGuard {
 public:
  explicit CommitFaultGuard(std::function<int(const std::string& path)> hook);
  ~CommitFaultGuard();
  CommitFaultGuard(const CommitFaultGuard&) = delete;
  CommitFaultGuard& operator=(const CommitFaultGuard&) = delete;
};

// Sets the free-room seam of package sys for one scope: `room` is the
// free room every disk seems to have (nothing: the disk's own). Unset
// when the scope ends.
class FreeRoomGuard {
 public:
  explicit FreeRoomGuard(std::function<std::optional<uint64_t>(const std::string& path)> room);
  ~FreeRoomGuard();
  FreeRoomGuard(const FreeRoomGuard&) = delete;
  FreeRoomGuard& operator=(const FreeRoomGuard&) = delete;
};

}  // namespace tesk::testing
