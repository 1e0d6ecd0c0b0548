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
#include <string_view>

#include "internal/base/error.hpp"

namespace tesk::sys {

// The room that the disk holding a database must have, for this user,
// before a message whose record goes into it is sent.
inline constexpr uint64_t kRoomToRecord = uint64_t{1} << 20;

// What a refusal of RoomToRecord ends with when the caller names nothing
// else: the run it stops sent nothing.
inline constexpr std::string_view kNothingSent = "nothing was sent";

// Fails with a full disk's fault (kFull, naming `path`, ending with
// `unsent`) when the disk that holds `path` has less than kRoomToRecord
// that this user may write. The room counted is what is available to
// every user, as df shows it; on ext4, for a user who may write the blocks
// it reserves for root (root, as a rule), it is the free room less the
// clusters ext4 keeps for itself, which nobody may write, where those can
// be read (else, again, what df shows). A disk whose room cannot be read
// passes: writing the mark tells.
[[nodiscard]] base::Status RoomToRecord(const std::string& path, std::string_view unsent = kNothingSent);

// Whether the disk holding `path` (its folder's while it is not there)
// takes no new file for want of inodes, one of which each file takes: df
// shows room on it, and df -i no inode free for this user. A disk whose
// figures cannot be read is not.
bool OutOfInodes(const std::string& path);

// For tests: when set, called with the path RoomToRecord checks; a value
// stands for the disk's room available to every user, nothing for the
// disk's own. Unset with nullptr.
void SetFreeRoomHook(std::function<std::optional<uint64_t>(const std::string& path)> hook);

}  // namespace tesk::sys
