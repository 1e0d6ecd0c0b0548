// A disk that fills, for the tests of what a run does when its database's
// disk is full and stays full.
//
// SmallDisk mounts a tmpfs of its own at a new folder, in a mount namespace
// that this test process takes for itself (so the mount goes when the
// process ends, however it ends, and other processes never see it). Only
// root may mount: elsewhere Mount gives the reason, and the test uses the
// free-room seam instead (FreeRoomGuard).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace tesk::testing {

class SmallDisk {
 public:
  // A tmpfs of `bytes` (rounded up to pages), or why none can be mounted.
  static base::Result<SmallDisk> Mount(uint64_t bytes);
  SmallDisk(SmallDisk&& other) noexcept;
  SmallDisk& operator=(SmallDisk&&) = delete;
  ~SmallDisk();

  // Its folder, and a path in it, as the thread that mounted it sees them
  // (and the threads that thread starts from then on).
  const std::string& path() const { return dir_; }
  std::string Join(const std::string& name) const;
  // Fills the disk with a filler file until a write finds it full (or at
  // most `leave` bytes are left free), as another program filling it would.
  // Fill, Free and FreeRoom reach the disk from any thread (a fake
  // server's handler too).
  void Fill(uint64_t leave = 0);
  // Removes the filler: the room it took is free again.
  void Free();
  // The room this user has free on the disk now.
  uint64_t FreeRoom() const;

 private:
  SmallDisk(std::string dir, int root) : dir_(std::move(dir)), root_(root) {}
  std::string dir_;
  int root_ = -1;  // the disk's root folder, open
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

// A disk that fills when the test says (from a fake server's handler too)
// and stays so until the test frees it. As root, a SmallDisk of `bytes`,
// filled until `left` bytes are free; elsewhere the free-room seam stands
// in for it: while full, every disk seems to have `left` bytes free.
class FillingDisk {
 public:
  explicit FillingDisk(uint64_t bytes, uint64_t left = 0);

  // Whether a small disk was mounted (else only the seam stands in).
  bool mounted() const { return disk_.has_value(); }
  // `name` on the small disk, else `elsewhere`.
  std::string Place(const std::string& name, std::string elsewhere) const;
  // Fills it, unless it is full already or was freed since Arm.
  void Fill();
  // Frees it: it fills no more until Arm.
  void Free();
  void Arm() { armed_ = true; }
  bool full() const { return full_; }

 private:
  std::optional<SmallDisk> disk_;
  uint64_t left_;
  std::atomic<bool> armed_ = true;
  std::atomic<bool> full_ = false;
  FreeRoomGuard room_;
};

}  // namespace tesk::testing
