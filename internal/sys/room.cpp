#include "internal/sys/room.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/sys/files.hpp"

namespace tesk::sys {

namespace {

std::function<std::optional<uint64_t>(const std::string&)>& freeRoomHook() {
  static std::function<std::optional<uint64_t>(const std::string&)> hook;
  return hook;
}

// The disk's free room for this user, or nothing when it cannot be read.
std::optional<uint64_t> freeRoom(const std::string& path) {
  if (auto& hook = freeRoomHook()) {
    if (auto room = hook(path)) return room;
  }
  // The file's own disk, or its folder's while it is not there yet.
  for (const std::string& at : {path, std::filesystem::path(path).parent_path().string()}) {
    if (at.empty()) continue;
    struct statvfs vfs {};
    int rc = 0;
    do {
      rc = ::statvfs(at.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
    if (errno != ENOENT) break;
  }
  return std::nullopt;
}

std::string kibibytes(uint64_t bytes) { return base::Format("%d KiB", static_cast<long long>(bytes / 1024)); }

}  // namespace

base::Status RoomToRecord(const std::string& path) {
  const auto room = freeRoom(path);
  if (!room || *room >= kRoomToRecord) return base::Ok();
  return base::Fail(FaultError(
      base::Format("the disk holding %s has %s free for this user, less than the %s kept so that what is sent "
                   "can be recorded: nothing was sent",
                   path, kibibytes(*room), kibibytes(kRoomToRecord)),
      DiskFault{.kind = DiskFault::Kind::kFull, .path = path}));
}

void SetFreeRoomHook(std::function<std::optional<uint64_t>(const std::string& path)> hook) {
  freeRoomHook() = std::move(hook);
}

}  // namespace tesk::sys
