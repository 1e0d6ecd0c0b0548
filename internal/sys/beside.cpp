#include "internal/sys/beside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::sys {

namespace {

bool denied(int e) { return e == EACCES || e == EPERM; }

// Whether this process, as the user it runs as, may `mode` (W_OK, R_OK)
// the file at `path`; errno tells why not.
bool mayUse(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  if (items.size() < 2) return items.empty() ? std::string() : items[0];
  return base::Join({items.begin(), items.end() - 1}, ", ") + " and " + items.back();
}

// The rows of the -wal and the -shm.
constexpr const BesideFile& kLog = kBesideFiles[0];
constexpr const BesideFile& kIndex = kBesideFiles[1];
constexpr const BesideFile* kCompanions[] = {&kLog, &kIndex};

// What a file of the mode `mode` is, when no regular file: "a FIFO (a
// named pipe)".
std::string kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (a named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

// The first bytes of an -shm SQLite made: its index's version (3007000),
// in this machine's byte order.
std::string indexVersion() {
  const uint32_t version = 3007000;
  return std::string(reinterpret_cast<const char*>(&version), sizeof version);
}

// Whether the regular file open on `fd`, of `size` bytes, reads as the
// companion `row` SQLite makes: empty, or beginning with the -wal's header
// (0x377f0682 or 0x377f0683, big-endian), or, for the -shm, its index's
// version (of which SQLite may have left only the first three bytes), or
// only zeros (SQLite's, before it writes the index's header).
bool sqlitesOwn(const BesideFile& row, int fd, off_t size) {
  if (size == 0) return true;
  char head[4] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got <= 0) return false;
  const std::string_view begins(head, static_cast<size_t>(got));
  if (row.kind == BesideKind::kWriteAheadLog) {
    return begins == std::string_view("\x37\x7f\x06\x82", 4) || begins == std::string_view("\x37\x7f\x06\x83", 4);
  }
  if (indexVersion().compare(0, begins.size(), begins) == 0) return true;
  // All zeros, as far as the first MiB goes.
  char block[65536];
  for (off_t at = 0; at < std::min<off_t>(size, off_t{1} << 20);) {
    const ssize_t n = ::pread(fd, block, sizeof block, at);
    if (n <= 0) return n == 0;
    if (std::any_of(block, block + n, [](char c) { return c != 0; })) return false;
    at += n;
  }
  return true;
}

// The databases this process has open, by their file's device and inode,
// with how many connections each: SQLite holds one descriptor of an -shm
// for every connection of a process, and the locks it takes through it are
// let go of when any descriptor of that file this process has is closed.
std::mutex& openedMutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<dev_t, ino_t>, int>& opened() {
  static std::map<std::pair<dev_t, ino_t>, int> m;
  return m;
}

// Whether this process has a descriptor of the file `st` is the status of
// open: SQLite's, for an -shm. False when it cannot tell.
bool openHere(const struct stat& st) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (const struct dirent* entry = ::readdir(dir)) {
    struct stat other {};
    if (entry->d_name[0] == '.' || ::fstatat(::dirfd(dir), entry->d_name, &other, 0) != 0) continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// What is wrong with a companion of a database that SQLite may not use.
struct unusable {
  std::string what;     // as texts tell it: "a FIFO (a named pipe)"
  bool linked = false;  // SQLite's own, under more than one name
};

// What is wrong with the file at `path`, a companion `row` of a database,
// whose status without following a link is `named`: nothing when it is
// SQLite's under its one name, or when this user may not read it (the
// strays' refusal tells, and SQLite could not use it either). Its content
// is read only when `readable` (see kSharedMemory); an -shm that is not is
// one SQLite has open here, judged when it was opened.
std::optional<unusable> foreign(const BesideFile& row, const std::string& path, const struct stat& named,
                                bool readable) {
  if (!S_ISREG(named.st_mode)) return unusable{kindOf(named.st_mode)};
  const auto names = [&](nlink_t links) {
    return base::Format("the %s SQLite keeps beside the database, under %d names", row.name,
                        static_cast<int64_t>(links));
  };
  if (!readable) {
    if (named.st_nlink == 1) return std::nullopt;
    return unusable{names(named.st_nlink), true};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<unusable> out;
  if (::fstat(fd, &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    out = std::nullopt;  // replaced meanwhile: the next run sees it
  } else if (!sqlitesOwn(row, fd, st.st_size)) {
    out = unusable{"a file holding other data"};
  } else if (st.st_nlink != 1) {
    out = unusable{names(st.st_nlink), true};
  }
  ::close(fd);
  return out;
}

// The folder at which the file system holding the file at `path` is
// mounted: the highest folder above it on the same device that this user
// may look at.
std::string fileSystemOf(const std::string& path) {
  struct stat st {};
  std::string dir = DirName(path);
  if (::stat(dir.c_str(), &st) != 0) return dir;
  while (dir != "/" && dir != ".") {
    const std::string up = DirName(dir);
    struct stat above {};
    if (::stat(up.c_str(), &above) != 0 || above.st_dev != st.st_dev) break;
    dir = up;
  }
  return dir;
}

// The application_id in the header of the database file at `path`, whose
// status is `st`, which says what kind of database it is; 0 when it cannot
// be read. The file is opened only when no connection of this process has
// it open: closing a descriptor lets go of every lock this process holds
// on the file.
int32_t identityOf(const std::string& path, const struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat now {};
  unsigned char head[72] = {};
  uint32_t id = 0;
  if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head, "SQLite format 3", 16) == 0) {
    // Big-endian, at offset 68.
    id = uint32_t{head[68]} << 24 | uint32_t{head[69]} << 16 | uint32_t{head[70]} << 8 | uint32_t{head[71]};
  }
  ::close(fd);
  return static_cast<int32_t>(id);
}

// What a refusal of files under more than one name tells besides them:
// the database's application_id, when read, how many names the first of
// them has, and whether the -wal beside the database holds pages.
struct linkedNames {
  int32_t identity = 0;
  int64_t names = 0;
  bool wal_pages = false;
};

// The refusal of the database at `database` for the files `files`, its
// companions and the database itself, each told with what it is; `linked`
// names those that are SQLite's own, or the database, under more than one
// name, and `more` tells what goes with them.
base::Error foreignError(const std::string& database, const std::vector<std::string>& files,
                         const std::vector<std::string>& told, const std::vector<std::string>& linked,
                         const linkedNames& more) {
  DiskFault fault{DiskFault::Kind::kForeignCompanion, files.front()};
  fault.files = files;
  fault.database = database;
  fault.linked = linked;
  fault.identity = more.identity;
  fault.names = more.names;
  fault.wal_pages = more.wal_pages;
  if (!linked.empty()) fault.file_system = fileSystemOf(linked.front());
  const bool one = files.size() == 1;
  std::string text = base::Format("%s; the database %s is not opened, and %s left as %s", base::Join(told, "; "),
                                  database, one ? "it is" : "they are", one ? "it is" : "they are");
  if (linked.empty()) {
    text += base::Format(": move %s away (%s may be another's own file), and SQLite makes its own again",
                         one ? "it" : "them", one ? "it" : "each");
  }
  return FaultError(std::move(text), std::move(fault));
}

// Gives the companion open on `fd` (a descriptor whose closing lets go of
// no lock of SQLite's, or an O_PATH one, `opath`), whose status is `st`,
// the permissions and group of the database whose status is `db`.
void followDatabase(int fd, bool opath, const struct stat& st, const struct stat& db) {
  if (st.st_gid != db.st_gid) {
    (void)(opath ? ::fchownat(fd, "", static_cast<uid_t>(-1), db.st_gid, AT_EMPTY_PATH)
                 : ::fchown(fd, static_cast<uid_t>(-1), db.st_gid));
  }
  if ((st.st_mode & 07777) == (db.st_mode & 0777)) return;
  if (!opath) {
    (void)::fchmod(fd, db.st_mode & 0777);
    return;
  }
  // The kernel changes an O_PATH descriptor's file through its name in
  // /proc, which leads to that very file, never to whatever its name in
  // the folder has become.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  (void)::chmod(self.c_str(), db.st_mode & 0777);
}

// Whether the file whose status is `st` is one a lock may be: a regular,
// empty file of one link. A lock holds no data, so a file that holds some
// is another's, left at a lock's name, and is never changed as a lock.
bool lockLike(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 0; }

// Brings each companion of the database whose status is `db`, beside
// `resolved`, to it: only this user's, and only SQLite's (see BesideKind).
void alignCompanions(const std::string& resolved, const struct stat& db) {
  const uid_t self = ::geteuid();
  for (const BesideFile* row : kCompanions) {
    const std::string path = resolved + std::string(row->suffix);
    const bool index = row->kind == BesideKind::kSharedMemory;
    const int fd = ::open(path.c_str(), (index ? O_PATH : O_RDONLY | O_NONBLOCK | O_NOCTTY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == self &&
        (index ? openHere(st) : sqlitesOwn(*row, fd, st.st_size))) {
      followDatabase(fd, index, st, db);
    }
    ::close(fd);
  }
}

// The owner of the folder of the database at `path`, when this user may
// not write in it: only that owner, or root, may remove or move a file
// there, or let this user make one; "" when this user may.
std::string closedFolderOwner(const std::string& path) {
  const std::string dir = DirName(path);
  struct stat st {};
  if (::access(dir.c_str(), W_OK | X_OK) == 0 || !denied(errno) || ::stat(dir.c_str(), &st) != 0) return "";
  return UserName(st.st_uid);
}

// Whether no user but root and the owner of the database whose status is
// `db` may put another file at a name in the folder whose status is `dir`:
// the folder is theirs, and no one else may write in it or its sticky bit
// keeps each to its own files. A file of that owner's found there is then
// still the same file when its owner comes to change it, never a symbolic
// link another user put in its place.
bool ownersNames(const struct stat& dir, const struct stat& db) {
  return (dir.st_uid == 0 || dir.st_uid == db.st_uid) && ((dir.st_mode & S_ISVTX) != 0 || (dir.st_mode & 022) == 0);
}

// Whether the file whose status is `st`, beside the database whose status
// is `db` in the folder whose status is `dir`, is one that this user, a
// member of the database's group who is not its owner, needs only the
// group's read and write permission on: the database's owner's, of its
// group, of one name, where no other user may put another file
// (ownersNames).
bool sharedByOwner(const struct stat& st, const struct stat& db, const struct stat& dir) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == db.st_uid && st.st_gid == db.st_gid &&
         ::geteuid() != db.st_uid && ProcessInGroup(db.st_gid) && ownersNames(dir, db);
}

// What the system's entry of a user gives: its name, its own group and
// its home folder.
struct userEntry {
  std::string name;
  gid_t gid = 0;
  std::string home;
};

// The system's entry of the user `uid`, or nothing when it knows none.
std::optional<userEntry> entryOf(uid_t uid) {
  std::vector<char> buf;
  struct passwd pw {};
  struct passwd* user = nullptr;
  if (LookUp(buf, [&](std::vector<char>& b) { return ::getpwuid_r(uid, &pw, b.data(), b.size(), &user); }) != 0 ||
      user == nullptr) {
    return std::nullopt;
  }
  return userEntry{user->pw_name, user->pw_gid, user->pw_dir != nullptr ? user->pw_dir : ""};
}

// The groups the system lists the user `uid` in, its own among them;
// nothing when it knows no such user.
std::optional<std::vector<gid_t>> groupsOf(uid_t uid) {
  const auto user = entryOf(uid);
  if (!user) return std::nullopt;
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // Too few places: n now says how many it needs.
    if (static_cast<size_t>(n) <= groups.size()) return std::nullopt;
    groups.resize(static_cast<size_t>(n));
  }
}

// Every user of the group `gid` the system lists, by name, sorted: those
// it names and those whose own group it is. A directory service may list
// fewer than the group holds: its users are often left out of the
// listing of every user, and its groups' members may be too.
std::vector<std::string> membersOf(gid_t gid) {
  std::vector<std::string> members;
  std::vector<char> buf;
  struct group gr {};
  struct group* found = nullptr;
  if (LookUp(buf, [&](std::vector<char>& b) { return ::getgrgid_r(gid, &gr, b.data(), b.size(), &found); }) == 0 &&
      found != nullptr) {
    for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
  }
  ::setpwent();
  struct passwd pw {};
  struct passwd* user = nullptr;
  // An entry too large for the buffer is read again, not skipped.
  while (LookUp(buf, [&](std::vector<char>& b) { return ::getpwent_r(&pw, b.data(), b.size(), &user); }) == 0 &&
         user != nullptr) {
    if (user->pw_gid == gid) members.emplace_back(user->pw_name);
  }
  ::endpwent();
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

// The groups the system lists both the users `a` and `b` in, with their
// members.
std::vector<GroupMembers> commonGroups(uid_t a, uid_t b) {
  const auto of = groupsOf(a);
  const auto to = groupsOf(b);
  std::vector<GroupMembers> out;
  if (!of || !to) return out;
  std::vector<gid_t> seen;
  for (const gid_t gid : *of) {
    if (std::find(to->begin(), to->end(), gid) == to->end() || std::find(seen.begin(), seen.end(), gid) != seen.end()) {
      continue;
    }
    seen.push_back(gid);
    out.push_back({GroupName(gid), membersOf(gid)});
  }
  return out;
}

// Whether the folder of the database at `path` holds nothing but the
// database's own files: the database, and what stands beside it (its -wal
// and -shm, its lock files). False when its names cannot be read.
bool onlyItsFiles(const std::string& path) {
  DIR* dir = ::opendir(DirName(path).c_str());
  if (dir == nullptr) return false;
  const std::string name = path.substr(path.rfind('/') + 1);
  bool alone = true;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view found = entry->d_name;
    if (found == "." || found == ".." || found == name) continue;
    if (!found.starts_with(name) ||
        std::none_of(std::begin(kBesideFiles), std::end(kBesideFiles),
                     [&](const BesideFile& row) { return found.substr(name.size()) == row.suffix; })) {
      alone = false;
      break;
    }
  }
  ::closedir(dir);
  return alone;
}

// Whether the user `uid` may move a file of its own out of the folder
// whose status is `dir`.
bool mayMoveOutOf(uid_t uid, const struct stat& dir) {
  if (uid == 0) return true;
  const mode_t need = dir.st_uid == uid ? 0300 : InGroup(uid, dir.st_gid) ? 0030 : 0003;
  return (dir.st_mode & need) == need;
}

// Gives `fault` what the steps that give the folder of the database at
// `path`, whose status is `db`, to a group need (see DiskFault).
void judgeFolderFiles(const std::string& path, const struct stat& db, DiskFault& fault) {
  struct stat dir {};
  if (::stat(DirName(path).c_str(), &dir) != 0) return;
  fault.folder = DiskFault::Folder{GroupName(dir.st_gid), onlyItsFiles(path), UserName(db.st_uid),
                                   GroupName(db.st_gid), mayMoveOutOf(db.st_uid, dir)};
}

// Who may move or remove the files of `fault`, beside the database at
// `path`, that are not `shared`: when this user may not write in the
// folder, its owner or root, who alone may also let it (folder_owner);
// when it may, but the folder's sticky bit keeps it from moving or
// removing another's file there, as rename and unlink tell and access()
// does not, the folder's owner or root (sticky) too; and what the steps
// that give the folder to a group need (judgeFolderFiles).
void judgeFolder(const std::string& path, DiskFault& fault) {
  if (struct stat db {}; ::stat(path.c_str(), &db) == 0) judgeFolderFiles(path, db, fault);
  fault.folder_owner = closedFolderOwner(path);
  // For the steps that take write permission off the folder and give it
  // back.
  if (struct stat folder {}; ::stat(DirName(path).c_str(), &folder) == 0) fault.folder_mode = folder.st_mode & 07777;
  const uid_t self = ::geteuid();
  struct stat dir {};
  if (!fault.folder_owner.empty() || self == 0 || ::stat(DirName(path).c_str(), &dir) != 0 ||
      (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == self) {
    return;
  }
  for (const std::string& file : fault.files) {
    struct stat st {};
    if (std::find(fault.shared.begin(), fault.shared.end(), file) != fault.shared.end() ||
        ::lstat(file.c_str(), &st) != 0 || st.st_uid == self) {
      continue;
    }
    fault.sticky = true;
    fault.folder_owner = UserName(dir.st_uid);
    return;
  }
}

// A lock file named for a refusal: its path and the commands that take it.
struct lockNamed {
  std::string path;
  std::vector<std::string> takers;
};

base::Status refuseStrays(const std::string& path, int need, const std::vector<lockNamed>& locks,
                          const std::vector<std::string>& takers = {});

// Every lock file a command may take beside the database at `path`, of
// whatever kind it is: only those that are there are ever named.
std::vector<lockNamed> everyLock(const std::string& path) {
  std::vector<lockNamed> locks;
  for (const BesideFile& row : kBesideFiles) {
    const std::string lock = path + std::string(row.suffix);
    if (row.kind != BesideKind::kLock ||
        std::any_of(locks.begin(), locks.end(), [&](const lockNamed& l) { return l.path == lock; })) {
      continue;
    }
    locks.push_back({lock, Takers(row)});
  }
  return locks;
}

// Gives `fault`, a refusal of the database at `path` (resolved), whose
// status is `db`, to a member of its group who is not its owner, every
// other step the group's members need before they may write it: the files
// beside it that this user may not read and write, the lock files among
// them, and who may mend each (judgeFolder), so that one refusal gives
// every step.
void forMember(const std::string& path, const struct stat& db, DiskFault& fault) {
  fault.member = true;
  fault.group = GroupName(db.st_gid);
  fault.database_status = DiskFault::Measured{db.st_uid, db.st_gid, db.st_mode & 0777};
  if (auto strays = refuseStrays(path, R_OK | W_OK, everyLock(path)); !strays) {
    if (const auto* beside = base::As<DiskFaultError>(strays.error())) {
      fault.files = beside->fault.files;
      fault.removable = beside->fault.removable;
      fault.shared = beside->fault.shared;
    }
  }
  judgeFolder(path, fault);
}

// Gives `fault`, a refusal of the database at `path` (resolved), whose
// status is `db`, to a user who is neither its owner nor root nor of its
// group, what a group made for the database's users needs (see
// DiskFault::outsider), and who may mend its folder (judgeFolder), so that
// one refusal gives every step.
void forOutsider(const std::string& path, const struct stat& db, DiskFault& fault) {
  const uid_t self = ::geteuid();
  fault.outsider = true;
  fault.user = UserName(self);
  fault.database = path;
  fault.database_owner = UserName(db.st_uid);
  fault.group = GroupName(db.st_gid);
  // A user the system knows no name for is of no group it lists.
  fault.unnamed = !UserNamed(self);
  fault.relogin = !fault.unnamed && InGroup(self, db.st_gid);
  for (const BesideFile& row : kBesideFiles) {
    const std::string file = path + std::string(row.suffix);
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 &&
        std::find(fault.beside.begin(), fault.beside.end(), file) == fault.beside.end()) {
      fault.beside.push_back(file);
    }
  }
  if (db.st_uid != 0) fault.common = commonGroups(db.st_uid, self);
  judgeFolder(path, fault);
}

// The refusal of the database at `path` to a user who is not its owner
// and may not both read and write it: kOnlyReads when it may read it, else
// kDenied, with every step the group's members need (forMember) to a
// member of its group, and to another user every step a group made for
// the database's users needs (forOutsider). Nothing to its owner or root,
// nor for another kind of file.
std::optional<DiskFault> memberRefused(const std::string& path) {
  struct stat db {};
  if (::geteuid() == 0 || ::stat(path.c_str(), &db) != 0 || !S_ISREG(db.st_mode) || db.st_uid == ::geteuid() ||
      mayUse(path, R_OK | W_OK) || !denied(errno)) {
    return std::nullopt;
  }
  // SQLite keeps its files beside the file a symbolic link names.
  auto resolved = ResolvePath(path);
  const std::string file = resolved ? *resolved : path;
  DiskFault fault{mayUse(path, R_OK) ? DiskFault::Kind::kOnlyReads : DiskFault::Kind::kDenied, file,
                  UserName(db.st_uid)};
  if (ProcessInGroup(db.st_gid)) {
    forMember(file, db, fault);
  } else {
    forOutsider(file, db, fault);
  }
  return fault;
}

// The refusal of the database at `path`, whose status is `db`, in WAL mode,
// to one who may only read it, because of the files beside it: they are
// missing, or `unreadable` names those of them this user may not read. To
// a member of its group, what else stops the group's members writing it
// is told too, so that one refusal gives every step.
base::Error othersDatabase(const std::string& path, const struct stat& db,
                           const std::vector<std::string>& unreadable) {
  const std::string owner = UserName(db.st_uid);
  DiskFault fault{DiskFault::Kind::kOthersDatabase, path, owner};
  if (::geteuid() != db.st_uid && ProcessInGroup(db.st_gid)) {
    forMember(path, db, fault);
  } else if (::geteuid() != db.st_uid && ::geteuid() != 0) {
    forOutsider(path, db, fault);
  }
  if (unreadable.empty()) {
    const std::string dir = DirName(path);
    // SQLite would make them as this user, where it may.
    const std::string making =
        ::access(dir.c_str(), W_OK | X_OK) == 0
            ? base::Format("which SQLite would make as this user, stopping %s from writing it", owner)
            : base::Format("which SQLite needs to read it, and this user may not make them in %s", dir);
    return FaultError(base::Format("%[1]s belongs to %[2]s and this user may only read it: it has no -wal and -shm "
                                   "files beside it yet, %[3]s; any command of %[2]s's that opens the database "
                                   "leaves them there for its readers",
                                   path, owner, making),
                      std::move(fault));
  }
  return FaultError(base::Format("%[1]s belongs to %[2]s and this user may only read it, but not %[3]s beside it, "
                                 "which SQLite needs to read it; any command of %[2]s's that opens the database for "
                                 "writing gives them its permissions",
                                 path, owner, listed(unreadable)),
                    std::move(fault));
}

// Refuses, to one who opens the database at `path` needing `need` of it
// (R_OK for a read-only connection, W_OK for one that writes), the -wal and
// -shm files beside it that it may not use so, and the lock files of
// `locks` that it may neither read nor write, all of them at once, naming
// each and whose it is (kStrayCompanion). The -wal and -shm stop the
// database being read, or written; a lock file stops only the commands
// that take it. When the database's group is one its owner's runs cannot
// give the files they make beside it, nor its owner open those of the
// group's members, that is told too: to the owner when its own process is
// not of the group (with `relogin` when the system lists it there), to
// another user when a stray is the owner's, of another group, and the
// system does not list the owner in the database's. `takers`: the commands
// that make lock files beside the database, when its kind is known.
base::Status refuseStrays(const std::string& path, int need, const std::vector<lockNamed>& locks,
                          const std::vector<std::string>& takers) {
  DiskFault fault{DiskFault::Kind::kStrayCompanion, "", "", true};
  fault.database = path;
  fault.takers = takers;
  struct stat db {};
  const bool known = ::stat(path.c_str(), &db) == 0;
  if (known) fault.database_status = DiskFault::Measured{db.st_uid, db.st_gid, db.st_mode & 0777};
  struct stat dir {};
  const bool folderKnown = ::stat(DirName(path).c_str(), &dir) == 0;
  bool ownersElsewhere = false;  // a stray of the database's owner's, of another group
  const auto add = [&](const std::string& file, const struct stat& st, bool removable,
                       std::vector<std::string>& told) {
    ownersElsewhere = ownersElsewhere || (known && st.st_uid == db.st_uid && st.st_gid != db.st_gid);
    const std::string owner = UserName(st.st_uid);
    if (fault.files.empty()) {
      fault.path = file;
      fault.owner = owner;
    }
    fault.files.push_back(file);
    struct stat named {};  // a symbolic link put there since is no one's file to share
    if (known && folderKnown && ::lstat(file.c_str(), &named) == 0 && sharedByOwner(named, db, dir)) {
      fault.shared.push_back(file);
      fault.database_owner = owner;
    }
    fault.removable = fault.removable && removable;
    told.push_back(base::Format("%s belongs to %s", file, owner));
  };
  std::vector<std::string> companions;
  bool unreadable = true;
  for (const BesideFile* row : kCompanions) {
    const std::string companion = path + std::string(row->suffix);
    struct stat st {};
    if (::stat(companion.c_str(), &st) != 0 || mayUse(companion, need) || !denied(errno)) continue;
    unreadable = unreadable && (need == R_OK || (!mayUse(companion, R_OK) && denied(errno)));
    add(companion, st, row->kind == BesideKind::kSharedMemory || st.st_size == 0, companions);
  }
  std::vector<std::string> lockFiles;
  std::vector<std::string> stopped;  // the commands the lock files named stop
  for (const lockNamed& lock : locks) {
    struct stat st {};
    if (::lstat(lock.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || mayUse(lock.path, R_OK) || !denied(errno) ||
        mayUse(lock.path, W_OK)) {
      continue;
    }
    add(lock.path, st, true, lockFiles);
    for (const std::string& taker : lock.takers) {
      if (std::find(stopped.begin(), stopped.end(), taker) == stopped.end()) stopped.push_back(taker);
    }
  }
  if (fault.files.empty()) return base::Ok();
  judgeFolder(path, fault);
  const auto them = [](const std::vector<std::string>& told) { return told.size() == 1 ? "it" : "them"; };
  std::vector<std::string> sentences;
  if (!companions.empty()) {
    sentences.push_back(base::Format("%s, and this user may not %s %s, so the database %s cannot be %s",
                                     listed(companions), unreadable ? "read" : "write", them(companions), path,
                                     unreadable ? "read" : "written"));
  }
  if (!lockFiles.empty()) {
    sentences.push_back(base::Format("%s, and this user may not open %s, so %s cannot run on %s; no other command "
                                     "takes %s",
                                     listed(lockFiles), them(lockFiles), listed(stopped),
                                     companions.empty() ? "the database " + path : std::string("it"),
                                     them(lockFiles)));
  }
  bool outside = false;
  // An owner the system knows no name for is of no group it lists.
  const bool named = known && UserNamed(db.st_uid);
  if (known && ::geteuid() == db.st_uid) {
    outside = !ProcessInGroup(db.st_gid);
    fault.relogin = outside && named && InGroup(db.st_uid, db.st_gid);
  } else if (known) {
    outside = ownersElsewhere && (!named || !InGroup(db.st_uid, db.st_gid));
  }
  fault.unnamed = outside && !named;
  if (outside) {
    fault.group = GroupName(db.st_gid);
    fault.database_owner = UserName(db.st_uid);
    sentences.push_back(
        fault.relogin
            ? base::Format("the system lists %[1]s in the database's group %[2]s, but this run's process is not of "
                           "it, as its login began before %[1]s was added: the files it makes beside the database "
                           "cannot be given that group, nor may it open those of the group's members",
                           fault.database_owner, fault.group)
            : base::Format("the database's group %s is not one of its owner %s's, so the files %s's runs make "
                           "beside it cannot be given that group, nor may %s open those of the group's members",
                           fault.group, fault.database_owner, fault.database_owner, fault.database_owner));
  }
  return base::Fail(FaultError(base::Join(sentences, "; "), std::move(fault)));
}

// Why the folder of the database at `path` takes no new files, when it
// takes none: its disk is mounted read-only, or this user may not write in
// it.
std::optional<DiskFault> folderTakingNoFiles(const std::string& path) {
  const std::string dir = DirName(path);
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return DiskFault{DiskFault::Kind::kReadOnlyDisk, dir};
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    if (errno == EROFS) return DiskFault{DiskFault::Kind::kReadOnlyDisk, dir};
    if (errno == EACCES || errno == EPERM) {
      DiskFault fault{DiskFault::Kind::kReadOnlyFolder, dir};
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) fault.owner = UserName(st.st_uid);
      // The folder is given to the database's group: to a user not of it,
      // one made for the database's users.
      if (struct stat db {}; ::stat(path.c_str(), &db) == 0 && S_ISREG(db.st_mode)) {
        if (::geteuid() != 0 && db.st_uid != ::geteuid() && !ProcessInGroup(db.st_gid)) {
          forOutsider(path, db, fault);
        } else {
          fault.database = path;
          judgeFolder(path, fault);
        }
      }
      return fault;
    }
  }
  return std::nullopt;
}

// The first folder on the way to `path` that this user may not enter, when
// there is one: every folder below it is out of reach too, even to look at.
std::optional<std::string> firstClosedFolder(const std::string& path) {
  std::vector<std::string> chain;
  for (std::string dir = DirName(path);; dir = DirName(dir)) {
    chain.push_back(dir);
    if (dir == "/" || dir == ".") break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (::access(it->c_str(), X_OK) != 0 && denied(errno)) return *it;
  }
  return std::nullopt;
}

// What refused this user `path`: the first folder on the way that may not
// be entered, else its folder when that may not take a file, else the file
// itself.
std::string deniedPlace(const std::string& path) {
  if (auto closed = firstClosedFolder(path)) return *closed;
  const std::string dir = DirName(path);
  if (::access(dir.c_str(), W_OK | X_OK) != 0 && denied(errno)) return dir;
  return path;
}

// Whether the folder whose status is `dir`, at `path`, is the home folder
// the system lists for its owner, whose entry is `owner`: the folder
// itself, where it can be looked at, else its path.
bool ownersHome(const std::string& path, const struct stat& dir, const std::optional<userEntry>& owner) {
  if (!owner || owner->home.empty()) return false;
  struct stat home {};
  if (::stat(owner->home.c_str(), &home) == 0) return home.st_dev == dir.st_dev && home.st_ino == dir.st_ino;
  std::string listed = owner->home;
  while (listed.size() > 1 && listed.back() == '/') listed.pop_back();
  return listed == path;
}

// The refusal of `place` to this user, naming whose it is when another's;
// behind another's folder that may not be entered, what may be known of it
// (DiskFault::closed), `refused` the path refused behind it, a database a
// command opens when `database`.
DiskFault deniedAt(const std::string& place, const std::string& refused = "", bool database = false) {
  DiskFault fault{DiskFault::Kind::kDenied, place};
  struct stat st {};
  const uid_t self = ::geteuid();
  if (::stat(place.c_str(), &st) != 0 || st.st_uid == self) return fault;
  fault.owner = UserName(st.st_uid);
  if (refused.empty() || refused == place || !S_ISDIR(st.st_mode) || ::access(place.c_str(), X_OK) == 0 ||
      !denied(errno)) {
    return fault;
  }
  DiskFault::Closed closed;
  closed.refused = refused;
  closed.group = GroupName(st.st_gid);
  closed.mode = st.st_mode & 07777;
  const auto owner = entryOf(st.st_uid);
  closed.home = ownersHome(place, st, owner);
  closed.owners_group = st.st_gid == 0 || (owner && owner->gid == st.st_gid);
  closed.members = membersOf(st.st_gid);
  closed.of_group = ProcessInGroup(st.st_gid);
  // Not InGroup: a user the system does not know is listed in no group.
  const auto groups = groupsOf(self);
  closed.listed = groups && std::find(groups->begin(), groups->end(), st.st_gid) != groups->end();
  fault.user = UserName(self);
  if (database) fault.database = refused;
  if (closed.home && !closed.of_group && st.st_uid != 0) fault.common = commonGroups(st.st_uid, self);
  fault.closed = std::move(closed);
  return fault;
}

}  // namespace

std::string KindOf(mode_t mode) { return kindOf(mode); }

const BesideFile& LockBeside(std::string_view database, std::string_view suffix) {
  for (const BesideFile& row : kBesideFiles) {
    if (row.kind == BesideKind::kLock && row.database == database && row.suffix == suffix) return row;
  }
  return kBesideFiles[0];
}

std::vector<std::string> Takers(const BesideFile& lock) {
  std::vector<std::string> out;
  for (std::string_view command : lock.commands) {
    if (!command.empty()) out.push_back(base::Format("`%s`", command));
  }
  return out;
}

std::vector<std::string> TakersBeside(std::string_view database) {
  std::vector<std::string> out;
  for (const BesideFile& row : kBesideFiles) {
    if (row.kind != BesideKind::kLock || row.database != database) continue;
    for (std::string& taker : Takers(row)) {
      if (std::find(out.begin(), out.end(), taker) == out.end()) out.push_back(std::move(taker));
    }
  }
  return out;
}

base::Status RefuseStrays(const std::string& path, std::string_view database) {
  std::vector<lockNamed> locks;
  for (const BesideFile& row : kBesideFiles) {
    if (row.kind == BesideKind::kLock && row.database == database) {
      locks.push_back({path + std::string(row.suffix), Takers(row)});
    }
  }
  return refuseStrays(path, W_OK, locks, TakersBeside(database));
}

base::Status RefuseCompanionStrays(const std::string& path, int need) { return refuseStrays(path, need, {}); }

mode_t LockMode(const struct stat& guarded) { return (guarded.st_mode & 0060) | 0600; }

void FollowAsLock(int fd, const struct stat& st, const struct stat& guarded) {
  if (!lockLike(st)) return;
  if (::geteuid() == 0 && (st.st_uid != guarded.st_uid || st.st_gid != guarded.st_gid)) {
    (void)::fchown(fd, guarded.st_uid, guarded.st_gid);
  } else if (st.st_gid != guarded.st_gid) {
    // A member of the guarded file's group gives it that group, for the
    // others who use the file through it; anyone else cannot.
    (void)::fchown(fd, static_cast<uid_t>(-1), guarded.st_gid);
  }
  if ((st.st_mode & 07777) != LockMode(guarded)) (void)::fchmod(fd, LockMode(guarded));
}

void AlignLocks(const std::string& guarded, std::span<const std::string> locks) {
  struct stat of {};
  if (::stat(guarded.c_str(), &of) != 0) return;
  const uid_t self = ::geteuid();
  for (const std::string& lock : locks) {
    // Only a regular file is opened (a device's open may act), and what is
    // judged is the descriptor's file, the one changed: a rename in between
    // cannot swap another file in. Closing it lets go of no flock.
    struct stat named {};
    if (::lstat(lock.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (self == 0 || st.st_uid == self)) FollowAsLock(fd, st, of);
    ::close(fd);
  }
}

std::optional<DiskFault> FolderTakingNoFiles(const std::string& path) { return folderTakingNoFiles(path); }

bool InGroup(uid_t uid, gid_t gid) {
  const auto groups = groupsOf(uid);
  return !groups || std::find(groups->begin(), groups->end(), gid) != groups->end();
}

bool ProcessInGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

BesideGuard::BesideGuard(BesideGuard&& o) noexcept
    : resolved_(std::move(o.resolved_)), dev_(o.dev_), ino_(o.ino_), counted_(std::exchange(o.counted_, false)) {}

BesideGuard& BesideGuard::operator=(BesideGuard&& o) noexcept {
  if (this != &o) {
    BesideGuard gone(std::move(*this));
    resolved_ = std::move(o.resolved_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    counted_ = std::exchange(o.counted_, false);
  }
  return *this;
}

BesideGuard::~BesideGuard() {
  if (!counted_) return;
  std::lock_guard<std::mutex> hold(openedMutex());
  auto it = opened().find({dev_, ino_});
  if (it != opened().end() && --it->second <= 0) opened().erase(it);
}

base::Result<BesideGuard> BesideGuard::Judge(const std::string& path, const std::string& resolved) {
  BesideGuard guard;
  guard.resolved_ = resolved;
  // Looked at through a descriptor that opens nothing: neither a FIFO's
  // wait for a writer nor a device's own open.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ELOOP) return guard;  // SQLite tells a missing or closed file
    const base::Error kind(ErrNotThisKind);
    return base::Fail(base::Error::Wrapping(
        base::Format("%s is a symbolic link that leads round in a loop, not a database file", path), {&kind}));
  }
  struct stat db {};
  const bool seen = ::fstat(fd, &db) == 0;
  ::close(fd);
  if (!seen) return guard;
  if (!S_ISREG(db.st_mode)) {
    const base::Error kind(ErrNotThisKind);
    return base::Fail(
        base::Error::Wrapping(base::Format("%s is %s, not a database file", path, kindOf(db.st_mode)), {&kind}));
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(openedMutex());
    first = opened()[{db.st_dev, db.st_ino}]++ == 0;
  }
  guard.dev_ = db.st_dev;
  guard.ino_ = db.st_ino;
  guard.counted_ = true;
  std::vector<std::string> files;
  std::vector<std::string> told;
  std::vector<std::string> linked;
  linkedNames more;
  if (db.st_nlink > 1) {
    // SQLite keeps a -wal and an -shm beside the name it opens a file by,
    // never beside the file: through a second name (a hard link, as `cp
    // -al` makes) a connection writes its own -wal, which another name's
    // checkpoint never sees, and an old one there would be written back
    // over newer pages. So no name of such a file is opened, for reading
    // either.
    files.push_back(resolved);
    linked.push_back(resolved);
    told.push_back(base::Format("%s is one file under %d names, hard links as `cp -al` makes, not a database and "
                                "its copy: SQLite keeps a -wal beside each name, so what is written through one "
                                "would be lost to, or undone by, another",
                                resolved, static_cast<int64_t>(db.st_nlink)));
    more.names = static_cast<int64_t>(db.st_nlink);
    // Another connection of this process holds SQLite's locks on it.
    if (first) more.identity = identityOf(resolved, db);
    struct stat log {};
    const std::string wal = resolved + std::string(kLog.suffix);
    more.wal_pages = ::lstat(wal.c_str(), &log) == 0 && S_ISREG(log.st_mode) && log.st_size > 0;
  }
  for (const BesideFile* row : kCompanions) {
    const std::string companion = resolved + std::string(row->suffix);
    struct stat named {};
    if (::lstat(companion.c_str(), &named) != 0) continue;
    // Another connection of this process holds SQLite's locks on the -shm.
    const bool readable = row->kind != BesideKind::kSharedMemory || first;
    auto wrong = foreign(*row, companion, named, readable);
    if (!wrong) continue;
    files.push_back(companion);
    if (!wrong->linked) {
      told.push_back(base::Format("%s is %s, not the %s SQLite keeps beside the database", companion, wrong->what,
                                  row->name));
      continue;
    }
    // A `cp -al` copy's -wal, say: what SQLite wrote through this name
    // would change the copy, and a checkpoint would leave it pages its
    // database lacks.
    if (linked.empty()) more.names = static_cast<int64_t>(named.st_nlink);
    linked.push_back(companion);
    told.push_back(base::Format("%s is %s: the other, a hard link as `cp -al` makes, would see every write, so "
                                "nothing writes to it",
                                companion, wrong->what));
  }
  if (!files.empty()) return base::Fail(foreignError(resolved, files, told, linked, more));
  return guard;
}

void BesideGuard::Align() const {
  struct stat db {};
  if (!counted_ || ::stat(resolved_.c_str(), &db) != 0) return;
  alignCompanions(resolved_, db);
  std::vector<std::string> locks;
  for (const BesideFile& row : kBesideFiles) {
    const std::string lock = resolved_ + std::string(row.suffix);
    if (row.kind == BesideKind::kLock && std::find(locks.begin(), locks.end(), lock) == locks.end()) {
      locks.push_back(lock);
    }
  }
  AlignLocks(resolved_, locks);
}

base::Status RefuseReaderWithoutCompanions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Ok();  // SQLite tells
  bool missing = false;
  std::vector<std::string> unreadable;
  for (const BesideFile* row : kCompanions) {
    const std::string companion = path + std::string(row->suffix);
    if (!mayUse(companion, F_OK)) {
      missing = missing || errno == ENOENT;
    } else if (!mayUse(companion, R_OK) && denied(errno)) {
      unreadable.push_back(companion);
    }
  }
  if (missing) return base::Fail(othersDatabase(path, st, {}));
  if (!unreadable.empty()) return base::Fail(othersDatabase(path, st, unreadable));
  return base::Ok();
}

// Here rather than with the files layer, which knows nothing of SQLite.
std::optional<DiskFault> DiskFaultOf(const base::Error& err) {
  if (const auto* e = base::As<DiskFaultError>(err)) {
    // A database this user may only read (RefuseReadOnly, before a lock
    // beside it is taken, say), to a member of its group.
    if (e->fault.kind == DiskFault::Kind::kOnlyReads && !e->fault.member) {
      if (auto member = memberRefused(e->fault.path)) return member;
    }
    return e->fault;
  }
  auto byErrno = [](int e) -> std::optional<DiskFault::Kind> {
    switch (e) {
      case ENOSPC:
      case EDQUOT:
        return DiskFault::Kind::kFull;
      case EIO:
        return DiskFault::Kind::kFailing;
      case EROFS:
        return DiskFault::Kind::kReadOnly;
      default:
        return std::nullopt;
    }
  };
  if (const auto* e = base::As<SystemError>(err)) {
    if (auto kind = byErrno(e->err)) return DiskFault{*kind, e->path};
    if (denied(e->err) && !e->path.empty()) return deniedAt(deniedPlace(e->path), e->path);
  }
  if (const auto* e = base::As<SqliteError>(err)) {
    std::optional<DiskFault::Kind> kind;
    switch (e->code) {
      case SQLITE_FULL:
        kind = DiskFault::Kind::kFull;
        break;
      case SQLITE_IOERR:
        kind = DiskFault::Kind::kFailing;
        break;
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
        // SQLite tells of a folder that takes no files through the errno
        // of its last try, often ENOENT: the folder itself says more.
        if (!e->path.empty()) {
          if (auto closed = firstClosedFolder(e->path)) return deniedAt(*closed, e->path, true);
          // A file this user may not write, or not read, is named before
          // its folder, which may refuse too; to a member of its group,
          // with every step the group's members need.
          if (auto member = memberRefused(e->path)) return member;
          if (auto st = RefuseReadOnly(e->path); !st) return DiskFaultOf(st.error());
          if (denied(e->system_errno) && ::access(e->path.c_str(), R_OK | W_OK) != 0 && denied(errno)) {
            return deniedAt(e->path);
          }
          // Else a file beside it that this user may not open.
          if (denied(e->system_errno)) {
            if (auto st = RefuseCompanionStrays(e->path, W_OK); !st) return DiskFaultOf(st.error());
          }
          if (auto folder = folderTakingNoFiles(e->path)) return folder;
        }
        if (e->code == SQLITE_READONLY) kind = DiskFault::Kind::kReadOnly;
        break;
      default:
        return std::nullopt;
    }
    // The operating system's errno, which SQLite keeps only for these
    // codes, says more: a full disk often reaches SQLite as an I/O error,
    // a file this user may not read as one it cannot open.
    if (auto by = byErrno(e->system_errno)) kind = by;
    if (!kind && denied(e->system_errno) && !e->path.empty()) return deniedAt(deniedPlace(e->path), e->path, true);
    if (kind) return DiskFault{*kind, e->path};
  }
  return std::nullopt;
}

}  // namespace tesk::sys
