// Files as every package writes and reads them: a new file written
// atomically and never over an existing one, a file replaced atomically, an
// empty file created exclusively, a file removed, a file or descriptor read
// up to a limit while watching the context, and temporary directories.
// Every operation goes through an Env, the few system calls it is built on,
// so that tests can swap in a FaultEnv that fails the n-th write, fsync,
// link or rename and see that nothing is left half done.
//
// Errors read as the operating system puts them, in lower case, after the
// operation and the path ("open a.xml: no such file or directory"); a
// missing file wraps ErrNotExist and an existing one ErrExist.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tesk::sys {

inline constexpr base::Sentinel ErrNotExist{"file does not exist"};
inline constexpr base::Sentinel ErrExist{"file already exists"};
inline constexpr base::Sentinel ErrFileTooLarge{"input too large"};

// The system calls under the files layer. Each returns 0 or the errno value
// of its failure; none retries on EINTR (the callers do).
class Env {
 public:
  virtual ~Env() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode, int* fd);
  // Writes at most `n` bytes, setting `*written`.
  virtual int Write(int fd, const char* data, size_t n, size_t* written);
  virtual int Sync(int fd);
  virtual int Chmod(int fd, mode_t mode);
  virtual int Close(int fd);
  virtual int Link(const std::string& from, const std::string& to);
  virtual int Rename(const std::string& from, const std::string& to);
  // A rename that fails with EEXIST rather than replace a file at `to`
  // (EINVAL where the file system cannot).
  virtual int RenameNoReplace(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path);
};

// The process's environment: the real system calls.
Env& DefaultEnv();

// An Env that fails the n-th call (counted from 1) of an operation with an
// errno value, and passes every other call to the real system.
class FaultEnv : public Env {
 public:
  enum class Op { Open, Write, Sync, Close, Link, Rename, RenameNoReplace };
  void FailNth(Op op, int n, int err) { faults_[op] = {n, err}; }

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int Write(int fd, const char* data, size_t n, size_t* written) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int Link(const std::string& from, const std::string& to) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;

 private:
  struct fault {
    int nth = 0;
    int err = 0;
  };
  // The errno value to fail this call of `op` with, or 0.
  int injected(Op op);
  std::map<Op, fault> faults_;
  std::map<Op, int> calls_;
};

// What the operating system answered when a call of the files layer failed:
// the errno value and the path the call was on; for a call on the hidden
// temporary file of a new or replaced file, that file's own path.
struct SystemError : base::ErrorDetail {
  int err = 0;
  std::string path;
};

// A group the system lists users in: its name, and every user of it (those
// it names and those whose own group it is), by name.
struct GroupMembers {
  std::string name;
  std::vector<std::string> members;
};

// What a failing disk did to a call of the files layer or of SQLite: it is
// full (ENOSPC, EDQUOT, SQLITE_FULL), it failed to read or write (EIO,
// SQLITE_IOERR), or it takes no writes (EROFS, SQLITE_READONLY). `path`
// names the file the call was on, empty when the error does not say.
// SQLite writes beside a database (its -wal and -shm files) even to read
// it, so a database it cannot open or write may be one whose folder takes
// no new files: the folder's disk is mounted read-only (kReadOnlyDisk), or
// this user may not write in it (kReadOnlyFolder); `path` then names the
// folder, and `owner` the folder's owner when it is not this user's (it,
// or root, may give a group of this user's write permission there);
// kReadOnlyFolder names the database too (`database`), whose group the
// folder is given (`folder`). A file or folder this user has no permission for (EACCES, EPERM)
// is kDenied: `path` names the first folder on the way that may not be
// entered, else the file's folder when it refuses to take a file, else the
// file, and `owner` whose it is when it is not this user's (behind
// another's folder that may not be entered, what may be known of it is in
// `closed`). A file this user may read but not write, which the call would write, is kOnlyReads
// (`path` the file, `owner` whose it is). Either, for a database refused
// to a member of its group, carries `member` and what goes with it, as
// kOthersDatabase does. SQLite makes
// its -wal and -shm files as the user who opens the database first, so a
// user who may read a database but not write it must not open it without
// them, nor when it may not read them (kOthersDatabase: `path` names the
// database, `owner` whose it is; when this user is of the database's
// group, `member` is set, `group` names the group, and `files`,
// `removable` and `folder_owner` tell, as for kStrayCompanion, what else
// stops the group's members writing it), and one that may write it cannot while
// one of them, or a lock file beside it, is another's that it may not
// open (kStrayCompanion: `files` names each such file, the -wal first and
// the lock files last, `path` the first of them, `owner` whose it is,
// `database` the database, and `removable` says that they hold nothing a
// database would lose: lock files, an -shm, or an empty -wal (so a -wal
// among files that are not removable holds pages); `folder_owner` names
// the owner of the database's folder when this user may not write in it,
// so that only it or root may remove or move a file there; when the
// database's group is one its owner's runs cannot give the files they make
// beside it, `group` names that group and `database_owner` the owner, and
// `relogin` says that the system lists the owner in it but the run's
// process, whose login began before, is not of it). A file at a -wal's or
// -shm's name that is not SQLite's (another kind of file, one holding
// other data) is never used nor changed and refuses the database
// (kForeignCompanion: `files` names each, `path` the first, `database` the
// database): it is to be moved away. So is SQLite's own under more than
// one name (a hard link, as `cp -al` makes), which nothing may write
// through, and the database's own file under more than one name, as SQLite
// keeps a -wal beside each name: `linked` names those of `files` (the
// database first, when it is one), `file_system` the folder the file
// system holding them is mounted at, where the other names are, and
// `identity` the database's application_id when its file was read (which
// kind of database it is); one name is kept, the one beside which the
// -wal holds pages, and the others removed, never moved away, as a -wal
// holds pages the database may not have yet. `folder_mode` is the mode of
// the database's folder as a refusal of files beside it found it (0:
// unknown), which steps that change it give back.
struct DiskFault {
  enum class Kind {
    kFull, kFailing, kReadOnly, kReadOnlyDisk, kReadOnlyFolder, kDenied, kOnlyReads, kOthersDatabase,
    kStrayCompanion, kForeignCompanion
  };
  Kind kind;
  std::string path;
  std::string owner = {};  // a user's name, or "uid N"; for the last three kinds
  bool removable = false;
  std::vector<std::string> files = {};
  std::string database = {};
  std::string group = {};
  std::string database_owner = {};
  bool relogin = false;
  std::string folder_owner = {};
  bool member = false;
  std::vector<std::string> linked = {};
  std::string file_system = {};
  int32_t identity = 0;
  mode_t folder_mode = 0;
  // To a member of the database's group (kDenied, kOnlyReads and
  // kOthersDatabase with `member` set, kStrayCompanion): `shared` names
  // those of `files` that are the database's owner's and of its group, at
  // names no other user may put another file at (the folder is root's or
  // that owner's, and no one else may write in it or its sticky bit keeps
  // each to its own files), to be given the group's read and write
  // permission by that owner (`database_owner` for kStrayCompanion, else
  // `owner`) or root rather than moved or removed; `sticky` says that this
  // user may write in the folder but its sticky bit keeps it from moving or
  // removing the others of `files`, which only their owners, the folder's
  // owner (`folder_owner`) or root may; `takers` names the commands that
  // make their lock files beside such a database ("`deliver`"), when the
  // kind of database is known.
  std::vector<std::string> shared = {};
  bool sticky = false;
  std::vector<std::string> takers = {};
  // The database's folder as the steps that give it to a group need it,
  // where this user may not write in it (`folder_owner`), when it was
  // looked at: `group` names the folder's group; `alone` says that it
  // holds nothing but the database's own files (the database, its -wal and
  // -shm, its lock files), so that the group may be let write in it, where
  // it could otherwise replace another's file (a home folder's .ssh);
  // `database_owner` and `database_group` name the database's owner and
  // group, and `owner_moves` says that that owner may move the database
  // out of the folder.
  struct Folder {
    std::string group;
    bool alone = false;
    std::string database_owner;
    std::string database_group;
    bool owner_moves = false;
  };
  std::optional<Folder> folder = {};
  // To a user who is neither the database's owner nor root, nor of the
  // database's group (kDenied, kOnlyReads, kOthersDatabase and
  // kReadOnlyFolder with `outsider` set), what a group made for the
  // database's users needs: `user` names this user, `database` the
  // database, `database_owner` its owner and `group` its group; `beside`
  // names the files beside it that are there (its -wal and -shm, its lock
  // files), given to the group with it; `common` the groups the system
  // lists both this user and the owner in, with the members it lists;
  // `relogin` says that the system lists this user in the database's group
  // already, and only this run's process, whose login began before, is not
  // of it; `unnamed` that the system knows no name for this user (`user`
  // is "uid N"), which no group may take before it has one (for
  // kStrayCompanion, for the database's owner, `database_owner`).
  bool outsider = false;
  bool unnamed = false;
  std::string user = {};
  std::vector<std::string> beside = {};
  std::vector<GroupMembers> common = {};
  // kDenied on a folder whose names the command reads (a listing), which
  // this user must be let read as well as enter.
  bool listing = false;
  // kForeignCompanion of files under more than one name: `names` is how
  // many the first of `linked` has (a `find` run by a user who may not
  // read every folder lists fewer), and `wal_pages` says that the -wal
  // beside `database` holds pages (is not empty), as what is written
  // through a name stays in the -wal beside that name alone until SQLite
  // copies it into the database: the name to keep is the one beside which
  // the -wal holds pages.
  int64_t names = 0;
  bool wal_pages = false;
  // The database's owner, group and permission bits as the refusal found
  // them, which root gives a -wal it keeps beside the database: never read
  // again from the database's name, where a member of its group may have
  // put a symbolic link or a file of its own since.
  struct Measured {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
  };
  std::optional<Measured> database_status = {};
  // kDenied behind a folder this user may not enter (`path`, another's:
  // `owner` names whose), what may be known of it, as nothing beyond it
  // can be looked at, neither the file refused nor its group. `database`
  // names the file refused when it is a database a command opens, and
  // `user` this user; to a user outside the folder's group, behind its
  // owner's home folder, `common` names the groups the system lists both
  // it and the owner in.
  struct Closed {
    std::string refused;                // the path refused behind it
    std::string group;                  // the folder's group
    mode_t mode = 0;                    // its permission bits
    bool home = false;                  // its owner's home, as the system lists the owner
    bool owners_group = false;          // its group is its owner's own group, or root's
    std::vector<std::string> members;   // every user of its group, by name
    bool of_group = false;              // this run's process is of its group
    bool listed = false;                // the system lists this user in its group
  };
  std::optional<Closed> closed = {};
};

// An error that carries its disk's fault as it is.
struct DiskFaultError : base::ErrorDetail {
  DiskFault fault;
};

// An error of `message` carrying `fault`.
base::Error FaultError(std::string message, DiskFault fault);

// Runs `lookup`, one of the system's reentrant user or group lookups
// (getpwuid_r, getgrgid_r, getpwent_r) given `buf` for the strings of
// what it finds, and runs it again on a buffer twice as large while it
// fails for its buffer's size (ERANGE), up to 64 MiB: a group of
// thousands of members, as a directory service gives, takes more than any
// size fixed beforehand. An empty `buf` is first given LookupStart()
// bytes. What the last run returned.
int LookUp(std::vector<char>& buf, const std::function<int(std::vector<char>&)>& lookup);

// The size LookUp gives an empty buffer first; a test sets a small one to
// see each lookup run again. SetLookupStart returns the size it replaces.
size_t LookupStart();
size_t SetLookupStart(size_t bytes);

// The name the system gives the user `uid`, or "uid N" when it knows none.
std::string UserName(uid_t uid);

// Whether the system knows a name for the user `uid` (a passwd entry).
bool UserNamed(uid_t uid);

// The name the system gives the group `gid`, or "gid N" when it knows none.
std::string GroupName(gid_t gid);

// Whether this process, as the user it runs as, may read the file at
// `path` but not write it.
bool MayOnlyRead(const std::string& path);

// Refuses the file at `path`, which the caller is about to write, when this
// user may read it but not write it: kOnlyReads, "this user may read but
// not write <path>", naming whose it is. A file it may write, a missing one
// and one it may not even read pass: writing it tells.
[[nodiscard]] base::Status RefuseReadOnly(const std::string& path);

// The disk's fault that `err` carries, at any depth, or nothing when it
// carries none. For SQLite's refusal to open or write a database, the
// database's folder is looked at as it is now.
std::optional<DiskFault> DiskFaultOf(const base::Error& err);

// "<op> <path>: <the system's text>", carrying a SystemError, wrapping
// ErrNotExist for ENOENT and ErrExist for EEXIST.
base::Error PathError(std::string_view op, const std::string& path, int err);

// "<op> <from> <to>: <the system's text>" for link and rename, wrapping as
// PathError does.
base::Error LinkError(std::string_view op, const std::string& from, const std::string& to, int err);

// Creates `path` holding `data` with permission bits `mode` (not narrowed by
// the umask), never over anything already at `path` (ErrExist, and what is
// there is left untouched): a temporary ".<name>.<random>.tmp" in the same
// directory is written, flushed, renamed into place by a rename that never
// replaces (so that the file never has two names; linked, then its
// temporary name removed, on a file system without one), and the directory
// flushed. The temporary file is gone however the call ends; on failure
// `path` does not exist.
[[nodiscard]] base::Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode,
                                        Env& env = DefaultEnv());

// A new file written piece by piece and put at `path` only when whole, as
// WriteNewFile does: the pieces go to a temporary file beside `path` (mode
// `mode`, not narrowed by the umask), which Commit flushes and renames into
// place, never over anything at `path` (ErrExist). A failed Write or Commit,
// or a NewFile dropped before its Commit, leaves nothing behind; after
// either, the NewFile takes no more writes.
class NewFile {
 public:
  [[nodiscard]] static base::Result<NewFile> Create(const std::string& path, mode_t mode, Env& env = DefaultEnv());
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  [[nodiscard]] base::Status Write(std::string_view data);
  [[nodiscard]] base::Status Commit();
  // The temporary file, for a writer that fills it by its name (SQLite
  // writing a copy of a database into it) before Commit; empty after
  // Commit, a failure, or a move.
  const std::string& TempPath() const { return temp_; }

 private:
  NewFile(Env& env, std::string path) : env_(&env), path_(std::move(path)) {}
  // Closes and removes the temporary file.
  void discard();

  Env* env_;
  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

// Replaces `path` (or creates it) with `data` in one step, as WriteNewFile
// does but renaming the temporary file over `path`. A `temp_prefix`
// (".login-") names the temporary file that prefix and random digits
// instead.
[[nodiscard]] base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                                       Env& env = DefaultEnv(), std::string_view temp_prefix = {});

// Creates `path` exclusively holding `data`, in place and not flushed: for
// scratch copies (a temporary directory's) that need no durability; a
// failure may leave part of the file.
[[nodiscard]] base::Status WriteScratchFile(const std::string& path, std::string_view data, mode_t mode);

// Makes the directory `path` with `mode`, and each missing parent (Go's
// MkdirAll); an existing directory is no error.
[[nodiscard]] base::Status MakeDirs(const std::string& path, mode_t mode);

// Creates `path` empty and exclusively, with permission bits `mode` as the
// umask narrows them (ErrExist when anything is there).
[[nodiscard]] base::Status CreateEmpty(const std::string& path, mode_t mode, Env& env = DefaultEnv());

// Whether this user may create the file `path`: its folder is there, is a
// folder, and takes new files. Fails as creating the file would, a
// PathError of "open" on `path` (ErrNotExist for a missing folder, ENOTDIR
// for a file in its place, EACCES or EROFS).
[[nodiscard]] base::Status CheckCreatable(const std::string& path);

// Creates `path` empty with permission bits `mode` (as the umask narrows
// them) when nothing is there; an existing file is left as it is, never
// truncated.
[[nodiscard]] base::Status TouchFile(const std::string& path, mode_t mode, Env& env = DefaultEnv());

// The directory part of `path` as Go's filepath.Dir gives it: everything
// before the last "/", cleaned; "." for a bare name, "/" for the root.
std::string DirName(std::string_view path);

// Whether `path` names a directory (symbolic links followed); a missing
// path is false, another failure of the look-up an error.
[[nodiscard]] base::Result<bool> IsDirectory(const std::string& path);

// Removes the file at `path` (ErrNotExist when there is none).
[[nodiscard]] base::Status RemoveFile(const std::string& path, Env& env = DefaultEnv());

// Whether anything is at `path` (symbolic links followed); a failure of the
// look-up other than a missing file is an error.
[[nodiscard]] base::Result<bool> Exists(const std::string& path);

// The absolute path of the file at `path` with every symbolic link, "." and
// ".." resolved, so that two names of one file give one path; PathError
// ("resolve") when a part of it is missing or cannot be read.
[[nodiscard]] base::Result<std::string> ResolvePath(const std::string& path);

// Flushes a directory's entries to stable storage; errors are ignored.
void SyncDir(const std::string& dir, Env& env = DefaultEnv());

inline constexpr size_t NoLimit = std::numeric_limits<size_t>::max();

// The whole file at `path`, failing with ErrFileTooLarge past `limit` bytes.
// Nothing waits but for the context: a FIFO or a device is opened without
// waiting, and read as ReadFD reads (a FIFO no writer opens ends only with
// the context).
[[nodiscard]] base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& path,
                                                 size_t limit = NoLimit);

// What the descriptor `fd` (not owned; `name`, like "/dev/stdin", names it
// in errors) holds up to its end, failing with ErrFileTooLarge past `limit`
// bytes. A wait for input (a pipe, a terminal) ends when the context does,
// with the context's error.
[[nodiscard]] base::Result<std::string> ReadFD(const base::Context& ctx, int fd, const std::string& name,
                                               size_t limit = NoLimit);

// At most `n` bytes from `fd` into `buf`, waiting for them while the
// context lasts; 0 at the end of the input.
[[nodiscard]] base::Result<size_t> ReadSome(const base::Context& ctx, int fd, const std::string& name, char* buf,
                                            size_t n);

// A new directory, owner-only, named `prefix` and six random characters in
// the system's temporary directory ($TMPDIR, else /tmp); its path.
[[nodiscard]] base::Result<std::string> MakeTempDir(std::string_view prefix);

// Removes `path` and everything under it; a missing path is no error.
[[nodiscard]] base::Status RemoveAll(const std::string& path);

// Another process held the lock for the whole wait.
inline constexpr base::Sentinel ErrLocked{"another process holds the lock"};

// A wait for a lock that ends only when the lock is free or the context
// ends.
inline constexpr std::chrono::milliseconds WaitForever = std::chrono::milliseconds::max();

// An exclusive advisory lock (flock) on an open file, held until the value
// is destroyed, or by the system until the process ends, however it ends.
// Move-only.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

// Takes the exclusive advisory lock of the file at `path`, the lock of the
// file at `guarded`, trying again every few milliseconds for at most `wait`
// (WaitForever: until it is free). ErrLocked when another process held it
// all that time; the context's error when it ends first. `waiting`, when
// given, is called once as the wait begins: when the first try finds the
// lock held.
//
// Only a user who may write the guarded file takes its lock: one who may
// only read it is refused before the lock file is touched (RefuseReadOnly),
// so that no such user holds a lock the file's writers wait for. Every
// other user of the guarded file takes its lock, whoever made it: made
// when missing, empty, with the guarded file's permission bits for its
// owner and group (never others'), and, made by root, given the guarded
// file's owner and group; opened read-only when this user may not write it
// (a lock needs no more). A lock file is never removed: removing one lets
// two processes lock two files. One this user cannot open at all fails
// with the system's EACCES, and OwnerOf tells whose it is.
[[nodiscard]] base::Result<FileLock> LockFile(const base::Context& ctx, const std::string& path,
                                              const std::string& guarded, std::chrono::milliseconds wait,
                                              const std::function<void()>& waiting = nullptr);

// Who owns the file at `path` (a final symbolic link not followed): the
// user's name and number, "ana (uid 1000)", or "uid 1000" when the system
// knows no name for it.
[[nodiscard]] base::Result<std::string> OwnerOf(const std::string& path);

}  // namespace tesk::sys
