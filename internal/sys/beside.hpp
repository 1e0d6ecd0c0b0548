// The files that stand beside a database: SQLite's -wal and -shm, and the
// lock files that commands take beside some kinds of database. Each is
// judged, told and aligned here, by one rule: only a file that is what it
// should be (SQLite's own, or an empty lock) is ever changed, through a
// descriptor of the file itself, and a file of the database's own name
// that no database could be (a FIFO, a device, a folder) is refused before
// anything opens it. Database::Open calls these for every database.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/sys/files.hpp"

namespace tesk::sys {

// The kinds of database that commands take locks beside, as texts name them.
inline constexpr std::string_view kLedgerFile = "ledger";
inline constexpr std::string_view kOperationsFile = "operations file";
inline constexpr std::string_view kBillingFile = "billing file";

// What a file beside a database is, which says how it is judged and aligned:
//   - kWriteAheadLog, the "-wal": SQLite's, when empty or beginning with
//     its header; stops the database itself when this user may not use it;
//     given the database's permissions and group, when this user's, through
//     a descriptor of it (SQLite takes no lock on it).
//   - kSharedMemory, the "-shm": SQLite's, when empty, zeroed or beginning
//     with its index's version; stops the database as the -wal does; SQLite
//     holds its locks on it through its own descriptor, which any other
//     descriptor's closing lets go of, so it is read only while no
//     connection of this process has the database, and changed only
//     through an O_PATH descriptor, once SQLite holds it open here.
//   - kLock: a lock file, when regular, empty and of one link; stops only
//     the commands that take it; given the database's owner and group
//     permission bits (never others') and group, and, by root, its owner,
//     whoever made it when root aligns, else only this user's own.
// A file of any other kind, or of more than one link, at one of these
// names is never changed; at a -wal's or -shm's name it refuses the
// database, as SQLite would otherwise use it.
enum class BesideKind { kWriteAheadLog, kSharedMemory, kLock };

struct BesideFile {
  std::string_view suffix;  // after the database's resolved path
  BesideKind kind;
  std::string_view name;      // as texts name it: "write-ahead log", "sender lock", "mail lock"
  std::string_view database;  // the database it stands beside (kLedgerFile, ...); empty: every one
  std::array<std::string_view, 4> commands;  // those whose runs take a lock, the rest empty
};

// Everything that stands beside a database. A new lock is a row more.
inline constexpr BesideFile kBesideFiles[] = {
    {"-wal", BesideKind::kWriteAheadLog, "write-ahead log", "", {}},
    {"-shm", BesideKind::kSharedMemory, "shared-memory index", "", {}},
    {".lock", BesideKind::kLock, "sender lock", kLedgerFile, {"sync", "envelope send", "envelope status", "report send"}},
    {".deliver.lock", BesideKind::kLock, "mail lock", kLedgerFile, {"deliver"}},
    {".notify.lock", BesideKind::kLock, "mail lock", kLedgerFile, {"notify"}},
    {".month-mail.lock", BesideKind::kLock, "mail lock", kLedgerFile, {"month mail"}},
    {".notify.lock", BesideKind::kLock, "mail lock", kOperationsFile, {"ops notify"}},
    {".billing-run.lock", BesideKind::kLock, "mail lock", kBillingFile, {"billing run", "billing retry"}},
};

// The lock of `suffix` beside a `database` (kLedgerFile, ...): a row of
// kBesideFiles, the first when there is none (a caller's mistake).
const BesideFile& LockBeside(std::string_view database, std::string_view suffix);

// The commands that take the lock `lock`, each as texts name it: "`deliver`".
std::vector<std::string> Takers(const BesideFile& lock);

// The commands that take a lock beside a `database` (kLedgerFile, ...),
// each once, as Takers names them.
std::vector<std::string> TakersBeside(std::string_view database);

// Refuses, to a user about to write the database at `path` (resolved), a
// `database` (kLedgerFile, ...), every -wal and -shm beside it that it may
// not write and every lock file commands take beside such a database that
// it may neither read nor write: all of them in one kStrayCompanion
// failure, the lock files last, naming each and whose it is, and what each
// stops: the -wal and -shm the database, a lock file only the commands that
// take it. When the database's group is one its owner's runs cannot give
// the files they make, that is told too: an owner the system does not list
// in the group, or, listed, whose run began before it was (`relogin`). To
// a member of the database's group, those that are its owner's and need
// only the group's permission are told so (DiskFault::shared), and, in a
// folder whose sticky bit keeps this user from moving the others, who may
// (DiskFault::sticky). Nothing when there is none.
base::Status RefuseStrays(const std::string& path, std::string_view database);

// Brings the lock files `locks` of the file at `guarded` to it, as a kLock
// row says (only an empty regular file of one link, as the descriptor
// opened on it, never through a symbolic link, finds it). A missing file,
// and what cannot be changed, are left as they are.
void AlignLocks(const std::string& guarded, std::span<const std::string> locks);

// Gives the lock file just made on `fd`, whose status is `st`, what a lock
// of the file whose status is `guarded` has (see kLock). The permission bits
// a new lock file is made with are LockMode's.
void FollowAsLock(int fd, const struct stat& st, const struct stat& guarded);
mode_t LockMode(const struct stat& guarded);

// Why the folder of the database at `path` takes no new files, when it
// takes none: its disk is mounted read-only (kReadOnlyDisk), or this user
// may not write in it (kReadOnlyFolder, with what the steps that give it to
// a group need).
std::optional<DiskFault> FolderTakingNoFiles(const std::string& path);

// Whether the user `uid` is of the group `gid`: its own group, or one the
// system lists it in. A user the system does not know is taken to be, as
// nothing says otherwise.
bool InGroup(uid_t uid, gid_t gid);

// Whether this process is of the group `gid` (its groups were fixed when
// its login began: a user added to a group since is not, until it logs in
// again).
bool ProcessInGroup(gid_t gid);

// What a file of the mode `mode` is, as texts tell what stands where a
// regular file should: "a folder", "a FIFO (a named pipe)".
std::string KindOf(mode_t mode);

// What Database::Open does beside the database at `path` (as given; its
// -wal and -shm beside `resolved`, the file every symbolic link in `path`
// leads to), before and after SQLite opens it. One value per connection,
// which lives as long as it does: while it lives, this process counts the
// database as open here.
class BesideGuard {
 public:
  BesideGuard() = default;
  BesideGuard(BesideGuard&& o) noexcept;
  BesideGuard& operator=(BesideGuard&& o) noexcept;
  BesideGuard(const BesideGuard&) = delete;
  BesideGuard& operator=(const BesideGuard&) = delete;
  ~BesideGuard();

  // Before SQLite opens the database: refuses a `path` that is no regular
  // file (a FIFO, a device, a folder, a socket, a loop of symbolic links),
  // wrapping ErrNotThisKind and naming what it is, so that nothing waits on
  // it; then any -wal or -shm that is not SQLite's (another kind of file,
  // one holding other data), as a kForeignCompanion naming each and saying
  // to move it away, and any that is SQLite's under more than one name, and
  // the database's file itself when it has more than one name (under any
  // of them, for reading too, as SQLite keeps a -wal beside each name),
  // told so in the same refusal. A missing database is left to SQLite to
  // tell.
  [[nodiscard]] static base::Result<BesideGuard> Judge(const std::string& path, const std::string& resolved);

  // Once a connection that writes has opened the database (and made its
  // -wal and -shm): gives those this user owns the database's permissions
  // and group, and every lock file of kBesideFiles beside it its lock's,
  // each only when it is what its row says.
  void Align() const;

 private:
  std::string resolved_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool counted_ = false;
};

// The refusal of the database at `path`, in WAL mode, to one who may only
// read it, because of the files beside it: both must be there and readable
// to this user, else SQLite would make or fail to open them. Nothing when
// both are.
base::Status RefuseReaderWithoutCompanions(const std::string& path);

// Refuses, to one who opens the database at `path` needing `need` of it
// (R_OK for a read-only connection, W_OK for one that writes), the -wal and
// -shm files beside it that it may not use so (RefuseStrays without locks).
base::Status RefuseCompanionStrays(const std::string& path, int need);

}  // namespace tesk::sys
