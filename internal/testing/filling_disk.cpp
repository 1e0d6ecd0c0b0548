/*
 * Makes files act as if on a full disk between Fill and Free. Without a small disk, two seam
 * guards check the full_ and handed_ flags for files in the folder. With one, Fill and Free go to
 * SmallDisk.
 */
#include "internal/testing/filling_disk.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <utility>

namespace tesk::testing {

namespace {

// Big enough for a database and the room a record needs, small enough to
// fill at once.
constexpr uint64_t kSmallDisk = uint64_t{8} << 20;

}  // namespace

FillingDisk::FillingDisk(bool small, std::string folder)
    : folder_(std::filesystem::path(std::move(folder)).lexically_normal().string()) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  if (!small) {
    room_.emplace([this](const std::string& path) -> std::optional<uint64_t> {
      if (full_ && inFolder(path)) return 0;
      return std::nullopt;
    });
    commits_.emplace([this](const std::string& path) {
      return full_ && handed_ && inFolder(path) ? SQLITE_FULL : SQLITE_OK;
    });
    return;
  }
  auto disk = SmallDisk::Mount(kSmallDisk);
  if (!disk) {
    why_not_ = disk.error().message();
    return;
  }
  small_.emplace(std::move(*disk));
  // Join then names files on the mount, not in the folder given.
  folder_ = small_->path();
}

std::string FillingDisk::Join(const std::string& name) const { return (std::filesystem::path(folder_) / name).string(); }

// Only files directly in the folder match: for folder /d/x, /d/x/db matches and /d/x/sub/db does
// not.
bool FillingDisk::inFolder(const std::string& path) const {
  return std::filesystem::path(path).lexically_normal().parent_path() == std::filesystem::path(folder_);
}

void FillingDisk::NextRun() { handed_ = false; }

void FillingDisk::Fill() {
  handed_ = true;
  // After Free a hand-over is still noted, but the disk never fills again.
  if (freed_) return;
  full_ = true;
  if (small_) small_->Fill();
}

void FillingDisk::Free() {
  freed_ = true;
  full_ = false;
  if (small_) small_->Free();
}

}  // namespace tesk::testing
