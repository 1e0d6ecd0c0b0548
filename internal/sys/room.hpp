// The room a record needs before a message goes. Every road that sends a
// mail, posts to a web service or hands a sobre to DGI commits a mark
// first and a record of the answer after it. When the disk is all but
// full the mark may fit while the record does not: the message is then
// held, and once its hold ends the next run's mark fits again (SQLite
// gives back the room of its write-ahead log when the last connection
// closes), so a disk that stays full would send it again after every
// hold. RoomToRecord refuses the send while the disk has less than a
// margin well above one record free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace tesk::sys {

// The free room, for this user, that the disk holding a database must have
// before a message whose record goes into it is sent.
inline constexpr uint64_t kRoomToRecord = uint64_t{1} << 20;

// Fails with a full disk's fault (kFull, naming `path`) when the disk that
// holds `path` has less than kRoomToRecord free for this user. A disk whose
// room cannot be read passes: writing the mark tells.
[[nodiscard]] base::Status RoomToRecord(const std::string& path);

// For tests: when set, called with the path RoomToRecord checks; a value
// stands for the disk's free room, nothing for the disk's own. Unset with
// nullptr.
void SetFreeRoomHook(std::function<std::optional<uint64_t>(const std::string& path)> hook);

}  // namespace tesk::sys
