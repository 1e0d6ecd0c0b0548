// A disk that fills as a message is handed over and stays full until it is
// freed, for the tests that run a road again and again on it.
//
// As root it is a small disk of the test's own (SmallDisk), which Fill
// fills. Elsewhere the seams stand in for it: while it is full the files in
// its folder seem to have no room for a record (FreeRoomGuard), and each
// commit on them after a hand-over of the same run fails as a full disk's
// (CommitFaultGuard). So it goes on the small disk too, where the room
// SQLite gives back as a database closes takes the next run's mark but not
// the record after its hand-over.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "internal/testing/small_disk.hpp"

namespace tesk::testing {

class FillingDisk {
 public:
  // A small disk when `small` (whyNot says why none could be had), else the
  // seams over the existing folder `folder`.
  FillingDisk(bool small, std::string folder);
  FillingDisk(const FillingDisk&) = delete;
  FillingDisk& operator=(const FillingDisk&) = delete;

  // Why no small disk could be had; empty when one was.
  const std::string& whyNot() const { return why_not_; }
  // `name` on the disk.
  std::string Join(const std::string& name) const;
  // A run starts: nothing was handed over in it yet.
  void NextRun();
  // A message is handed over and, unless it was freed, the disk fills
  // (again, whatever room was given back since). Safe from a fake
  // service's thread.
  void Fill();
  // The room the filling took is free again, for good.
  void Free();

 private:
  bool inFolder(const std::string& path) const;

  std::string folder_;
  std::string why_not_;
  std::atomic<bool> full_{false};
  std::atomic<bool> handed_{false};  // a message was handed over in this run
  std::atomic<bool> freed_{false};
  std::optional<SmallDisk> small_;
  std::optional<FreeRoomGuard> room_;
  std::optional<CommitFaultGuard> commits_;
};

}  // namespace tesk::testing
