/*
 * Wraps file system calls for the rest of the program. Each Env method makes one system call and
 * returns 0 or the errno value. FaultEnv's versions return an injected errno on a chosen call of
 * an operation and otherwise call Env's. To write a file, the code creates a random temporary file
 * beside the target, writes it, fsyncs it, closes it and moves it into place, then syncs the
 * directory. NewFile never replaces an existing file this way, while ReplaceFile does. Errors
 * become base::Error through wrapping, which also serves the read, directory, user-name and
 * flock-based lock helpers further down.
 */
#include "internal/sys/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/sys/beside.hpp"

namespace tesk::sys {

namespace fs = std::filesystem;

// Returns errno instead of -1, so callers test the result directly with if (int err = ...).
int Env::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  *fd = ::open(path.c_str(), flags, mode);
  return *fd < 0 ? errno : 0;
}

// A short write still returns 0 and reports the count through *written; writeAll loops until the
// rest is sent.
int Env::Write(int fd, const char* data, size_t n, size_t* written) {
  const ssize_t put = ::write(fd, data, n);
  if (put < 0) return errno;
  *written = static_cast<size_t>(put);
  return 0;
}

int Env::Sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
int Env::Chmod(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }
// Retrying nothing: after EINTR the descriptor is gone on Linux.
int Env::Close(int fd) { return ::close(fd) == 0 ? 0 : errno; }
int Env::Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
int Env::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
int Env::RenameNoReplace(const std::string& from, const std::string& to) {
  // Fails with EEXIST when `to` already exists. Where RENAME_NOREPLACE is unsupported the call
  // gives EINVAL or ENOSYS, and NewFile::Commit handles those by linking instead.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}
int Env::Unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

Env& DefaultEnv() {
  static Env env;
  return env;
}

// Calls are counted per operation, starting at 1, and only the call whose count equals the fault's
// nth fails. For example, a Write fault with nth 2 passes the first write, fails the second, and
// passes the third and later ones.
int FaultEnv::injected(Op op) {
  const int call = ++calls_[op];
  auto it = faults_.find(op);
  return it != faults_.end() && it->second.nth == call ? it->second.err : 0;
}

int FaultEnv::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  if (int err = injected(Op::Open)) {
    *fd = -1;
    return err;
  }
  return Env::Open(path, flags, mode, fd);
}
int FaultEnv::Write(int fd, const char* data, size_t n, size_t* written) {
  if (int err = injected(Op::Write)) return err;
  return Env::Write(fd, data, n, written);
}
int FaultEnv::Sync(int fd) {
  if (int err = injected(Op::Sync)) return err;
  return Env::Sync(fd);
}
int FaultEnv::Close(int fd) {
  if (int err = injected(Op::Close)) {
    Env::Close(fd);  // the descriptor is gone either way, as after a real failure
    return err;
  }
  return Env::Close(fd);
}
int FaultEnv::Link(const std::string& from, const std::string& to) {
  if (int err = injected(Op::Link)) return err;
  return Env::Link(from, to);
}
int FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (int err = injected(Op::Rename)) return err;
  return Env::Rename(from, to);
}
int FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  if (int err = injected(Op::RenameNoReplace)) return err;
  return Env::RenameNoReplace(from, to);
}

namespace {

// The detail keeps the errno and path for callers to inspect. ENOENT and EEXIST also wrap
// ErrNotExist or ErrExist, so base::Is can match them whatever the message says.
base::Error wrapping(std::string message, const std::string& path, int err) {
  auto detail = std::make_shared<SystemError>();
  detail->err = err;
  detail->path = path;
  if (err == ENOENT) return base::Error::WithDetail(std::move(detail), std::move(message), {base::Error(ErrNotExist)});
  if (err == EEXIST) return base::Error::WithDetail(std::move(detail), std::move(message), {base::Error(ErrExist)});
  return base::Error::WithDetail(std::move(detail), std::move(message));
}

// A bare name has no parent and gives "."; for example "a/b/db" gives "a/b" and "db" gives ".".
std::string dirOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Writes all of `data` to `fd`.
int writeAll(Env& env, int fd, std::string_view data) {
  // After EINTR the same remainder is tried again, and each partial write drops the bytes already
  // sent. Empty data makes no write at all.
  while (!data.empty()) {
    size_t put = 0;
    const int err = env.Write(fd, data.data(), data.size(), &put);
    if (err == EINTR) continue;
    if (err != 0) return err;
    data.remove_prefix(put);
  }
  return 0;
}

// A new empty temporary file ".<name of path>.<random>.tmp" (or the
// prefix and random digits) beside `path`, open for writing, with mode
// `mode`; its path and descriptor. Nothing is left behind on failure.
struct Temp {
  std::string path;
  int fd = -1;
  std::string target;  // the file it becomes
};

// The failure of `op` on the temporary file `t`: told on its own path, and
// carrying the path of the file it becomes, the one a person named.
base::Error tempError(std::string_view op, const Temp& t, int err) {
  // The message names the temporary file, but the detail carries the target path, so a check on
  // the path matches the file a person named.
  return wrapping(base::Format("%s %s: %s", op, t.path, base::ErrnoText(err)), t.target, err);
}
base::Result<Temp> openTemp(Env& env, const std::string& path, mode_t mode, std::string_view temp_prefix = {}) {
  // With no prefix, "dir/db" gives names such as "dir/.db.123456.tmp". A given prefix is used as
  // it stands, with no ".tmp" suffix.
  const std::string prefix =
      temp_prefix.empty() ? "." + fs::path(path).filename().string() + "." : std::string(temp_prefix);
  const fs::path dir = fs::path(path).parent_path();
  Temp t;
  t.target = path;
  // O_EXCL makes the open fail with EEXIST when the random name is taken, and the loop then draws
  // another. After 100 taken names it gives up with EEXIST; any other open error stops the loop at
  // once.
  for (int attempt = 0; attempt < 100 && t.fd < 0; ++attempt) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      // Clears OpenSSL's error queue so a later OpenSSL call does not find this failure there.
      ERR_clear_error();
      return base::Fail(base::Error("no random bytes for a temporary file name"));
    }
    t.path = (dir / (prefix + std::to_string(r) + (temp_prefix.empty() ? ".tmp" : ""))).string();
    // Created 0600, so no other user can open the file while it is being written. The requested
    // mode is set afterward by fchmod.
    const int err = env.Open(t.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &t.fd);
    if (err != 0 && err != EEXIST) return base::Fail(tempError("open", t, err));
  }
  if (t.fd < 0) return base::Fail(tempError("open", t, EEXIST));
  // The mode asked of open() is narrowed by the umask; this one is not.
  if (int err = env.Chmod(t.fd, mode)) {
    env.Close(t.fd);
    env.Unlink(t.path);
    return base::Fail(tempError("chmod", t, err));
  }
  return t;
}

// Flushes and closes the temporary file `t`; on failure it is removed.
base::Status closeTemp(Env& env, Temp& t) {
  // Closes the descriptor only if it is still open, then removes the temporary file, so no failure
  // path leaves it on disk.
  auto fail = [&](std::string_view op, int err) {
    if (t.fd >= 0) env.Close(t.fd);
    t.fd = -1;
    env.Unlink(t.path);
    return base::Fail(tempError(op, t, err));
  };
  // The fsync comes before close, so the data is on disk before any rename publishes it under its
  // name.
  if (int err = env.Sync(t.fd)) return fail("sync", err);
  const int closed = env.Close(t.fd);
  // Marked closed before the result is checked, because the descriptor is released even when close
  // reports an error. Closing it again in fail could hit a descriptor reused by another open.
  t.fd = -1;
  if (closed != 0) return fail("close", closed);
  return base::Ok();
}

// A new temporary file beside `path` holding `data`, mode `mode`, flushed
// and closed; its path. Nothing is left behind on failure.
base::Result<std::string> writeTemp(Env& env, const std::string& path, std::string_view data, mode_t mode,
                                    std::string_view temp_prefix = {}) {
  auto t = openTemp(env, path, mode, temp_prefix);
  if (!t) return base::Fail(t.error());
  // On a write failure the descriptor is closed and the temporary file removed here, since
  // closeTemp is never reached.
  if (int err = writeAll(env, t->fd, data)) {
    env.Close(t->fd);
    env.Unlink(t->path);
    return base::Fail(tempError("write", *t, err));
  }
  if (auto st = closeTemp(env, *t); !st) return base::Fail(st.error());
  return t->path;
}

}  // namespace

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return wrapping(base::Format("%s %s: %s", op, path, base::ErrnoText(err)), path, err);
}

base::Error LinkError(std::string_view op, const std::string& from, const std::string& to, int err) {
  return wrapping(base::Format("%s %s %s: %s", op, from, to, base::ErrnoText(err)), to, err);
}

// An existing file at path is found only at the final rename in Commit, and the call then fails.
// On any early return, the NewFile destructor removes the temporary file.
base::Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode, Env& env) {
  auto file = NewFile::Create(path, mode, env);
  if (!file) return base::Fail(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Commit();
}

// Only the temporary file is made here; path itself is untouched until Commit.
base::Result<NewFile> NewFile::Create(const std::string& path, mode_t mode, Env& env) {
  auto t = openTemp(env, path, mode);
  if (!t) return base::Fail(t.error());
  NewFile file(env, path);
  file.temp_ = std::move(t->path);
  file.fd_ = t->fd;
  return file;
}

// The source keeps no descriptor and no temporary name, so its destructor neither closes nor
// removes what now belongs to this object.
NewFile::NewFile(NewFile&& other) noexcept
    : env_(other.env_), path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.temp_.clear();
}

NewFile::~NewFile() { discard(); }

// After it runs, fd_ is -1 and temp_ is empty, so a second call does nothing. The destructor and a
// failed Write both rely on it, so an abandoned NewFile leaves no temporary file.
void NewFile::discard() {
  if (fd_ >= 0) env_->Close(fd_);
  fd_ = -1;
  if (!temp_.empty()) env_->Unlink(temp_);
  temp_.clear();
}

base::Status NewFile::Write(std::string_view data) {
  // After a failed Write or a Commit the descriptor is -1. The error names the temporary file
  // while it exists, and the target otherwise.
  if (fd_ < 0) return base::Fail(base::Errorf("write %s: the file is closed", temp_.empty() ? path_ : temp_));
  if (int err = writeAll(*env_, fd_, data)) {
    // Copied before discard() clears the names, so the error can still name both the temporary
    // file and the target.
    const Temp t{temp_, fd_, path_};
    discard();
    return base::Fail(tempError("write", t, err));
  }
  return base::Ok();
}

base::Status NewFile::Commit() {
  if (fd_ < 0) return base::Fail(base::Errorf("rename %s: the file is closed", path_));
  // Ownership moves to t before anything can fail, so the destructor no longer touches the
  // temporary file. closeTemp removes it on failure, and the steps below remove it after the
  // rename or link.
  Temp t{temp_, fd_, path_};
  fd_ = -1;
  temp_.clear();
  if (auto st = closeTemp(*env_, t); !st) return st;
  // Moved to its name in one step, never over a file there: the file never
  // has a second name, which a crash could leave (a database under two
  // names is refused).
  std::string_view op = "rename";
  int err = env_->RenameNoReplace(t.path, path_);
  if (err == EINVAL || err == ENOSYS) {
    // A file system without such a rename: linked, which never replaces
    // either, and the temporary name removed.
    op = "link";
    err = env_->Link(t.path, path_);
    env_->Unlink(t.path);
  } else if (err != 0) {
    // A failed rename leaves the temporary file under its own name, so it is removed here.
    env_->Unlink(t.path);
  }
  // Synced on failure too, so the removal of the temporary name also reaches the disk. SyncDir's
  // own errors are ignored.
  SyncDir(dirOf(path_), *env_);
  if (err != 0) return base::Fail(LinkError(op, t.path, path_, err));
  return base::Ok();
}

// Unlike NewFile, this replaces an existing file in one rename, so a reader sees either the old
// contents or the new ones. On failure the old file is left as it was.
base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, Env& env,
                         std::string_view temp_prefix) {
  auto tmp = writeTemp(env, path, data, mode, temp_prefix);
  if (!tmp) return base::Fail(tmp.error());
  if (int err = env.Rename(*tmp, path)) {
    env.Unlink(*tmp);
    return base::Fail(LinkError("rename", *tmp, path, err));
  }
  SyncDir(dirOf(path), env);
  return base::Ok();
}

// Writes path directly, with no temporary file and no fsync, and O_EXCL makes it fail when path
// exists. A failed write closes the file but does not remove it.
base::Status WriteScratchFile(const std::string& path, std::string_view data, mode_t mode) {
  Env& env = DefaultEnv();
  int fd = -1;
  if (int err = env.Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, &fd)) {
    return base::Fail(PathError("open", path, err));
  }
  if (int err = writeAll(env, fd, data)) {
    env.Close(fd);
    return base::Fail(PathError("write", path, err));
  }
  if (int err = env.Close(fd)) return base::Fail(PathError("close", path, err));
  return base::Ok();
}

base::Status MakeDirs(const std::string& path, mode_t mode) {
  std::vector<fs::path> missing;
  // Walks up from the normalized path and collects each level that stat cannot find, stopping at
  // the first one that exists or at the root. For "a/b/c" with only "a" present, missing holds
  // a/b/c and then a/b, and mkdir runs on a/b first, then a/b/c.
  for (fs::path p = fs::path(path).lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, so a directory made meanwhile by another process is not an error.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return base::Fail(PathError("mkdir", it->string(), errno));
  }
  return base::Ok();
}

base::Status CreateEmpty(const std::string& path, mode_t mode, Env& env) {
  int fd = -1;
  if (int err = env.Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, &fd)) {
    return base::Fail(PathError("open", path, err));
  }
  if (int err = env.Close(fd)) return base::Fail(PathError("close", path, err));
  return base::Ok();
}

// Creates nothing. It checks that path's directory exists, is a directory, and allows writing and
// searching to the process's real IDs, as access() checks them. Every failure is reported as an
// open of path.
base::Status CheckCreatable(const std::string& path) {
  const std::string dir = DirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(PathError("open", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(PathError("open", path, ENOTDIR));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return base::Fail(PathError("open", path, errno));
  return base::Ok();
}

base::Status TouchFile(const std::string& path, mode_t mode, Env& env) {
  int fd = -1;
  // Without O_EXCL or O_TRUNC, an existing file is opened and left unchanged, and mode applies
  // only when the file is created.
  if (int err = env.Open(path, O_WRONLY | O_CREAT | O_CLOEXEC, mode, &fd)) {
    return base::Fail(PathError("open", path, err));
  }
  if (int err = env.Close(fd)) return base::Fail(PathError("close", path, err));
  return base::Ok();
}

// For example, "a//b/c" gives "a/b", "/c" gives "/", and "c" gives "."; trailing slashes are
// removed except for a lone root.
std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string dir = std::filesystem::path(std::string(path.substr(0, slash + 1))).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

base::Result<bool> IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one. ENOENT, and ENOTDIR from
  // a path component that is not a directory, both mean there is no directory there.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  return base::Fail(PathError("stat", path, err));
}

base::Status RemoveFile(const std::string& path, Env& env) {
  if (int err = env.Unlink(path)) return base::Fail(PathError("remove", path, err));
  return base::Ok();
}

base::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return base::Fail(PathError("stat", path, err));
}

base::Result<std::string> ResolvePath(const std::string& path) {
  // realpath given a null buffer allocates its result, and the unique_ptr frees it with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return base::Fail(PathError("resolve", path, errno));
  return std::string(resolved.get());
}

// Done on a best-effort basis: a failed open or fsync is ignored, and the caller's result does not
// depend on it.
void SyncDir(const std::string& dir, Env& env) {
  int fd = -1;
  if (env.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd) != 0) return;
  (void)env.Sync(fd);
  env.Close(fd);
}

// Polls in 50 ms slices, so a cancelled or expired context is noticed within about that time even
// while no data arrives. A result of 0 means end of file.
base::Result<size_t> ReadSome(const base::Context& ctx, int fd, const std::string& name, char* buf, size_t n) {
  for (;;) {
    if (auto st = ctx.Err(); !st) return base::Fail(base::Errorf("read %s: %w", name, st.error()));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", name, errno));
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // EAGAIN can follow a ready poll on a non-blocking descriptor, so the loop simply tries again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Fail(PathError("read", name, errno));
  }
}

base::Result<std::string> ReadFD(const base::Context& ctx, int fd, const std::string& name, size_t limit) {
  auto tooLarge = [&] { return base::Errorf("read %s: %w: more than %d bytes", name, ErrFileTooLarge, limit); };
  std::string out;
  // A regular file says its size: one over the limit is refused before a
  // byte is read, and the others are read into a buffer of their size.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limit) return base::Fail(tooLarge());
    out.reserve(static_cast<size_t>(size) + 1);
  }
  char buf[65536];
  for (;;) {
    auto n = ReadSome(ctx, fd, name, buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Written as limit - out.size() so the sum cannot overflow, because out never grows past
    // limit. For example, with a limit of 100 and 90 bytes already read, a chunk of 11 is refused.
    if (*n > limit - out.size()) return base::Fail(tooLarge());
    out.append(buf, *n);
  }
}

base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& path, size_t limit) {
  int fd = -1;
  int err;
  // Opened without waiting (a FIFO's open waits for a writer, a device's
  // for its line): the wait for input is ReadFD's, which the context ends.
  do {
    err = DefaultEnv().Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0, &fd);
  } while (err == EINTR);
  if (err != 0) return base::Fail(PathError("open", path, err));
  auto data = ReadFD(ctx, fd, path, limit);
  ::close(fd);
  return data;
}

base::Result<std::string> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the six X's in place and creates the directory with mode 0700, so pattern
  // ends up holding the path it made.
  std::string pattern = (tmp / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(PathError("mkdir", pattern, errno));
  return pattern;
}

base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is not an error for remove_all.
  fs::remove_all(path, ec);
  if (ec) return base::Fail(PathError("remove", path, ec.value()));
  return base::Ok();
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Closing the old descriptor releases the flock lock held through it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool denied(int err) { return err == EACCES || err == EPERM; }

// Whether this process, as the user it runs as, may `mode` (W_OK, R_OK)
// the file at `path`; errno tells why not.
bool mayUse(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// The name the system gives the user `uid`, when it knows one.
std::optional<std::string> knownUser(uid_t uid) {
  std::vector<char> buf;
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (LookUp(buf, [&](std::vector<char>& b) { return ::getpwuid_r(uid, &pw, b.data(), b.size(), &found); }) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// The first buffer size LookUp uses; SetLookupStart changes it.
size_t lookupStart = 16384;

// Opens the lock file at `path` of a file whose status is `guarded`: as it
// is found, read-write or, when this user may not write it, read-only; or
// made anew with the guarded file's owner and group permission bits (never
// narrowed by the umask), and, made by root, its owner and group. The
// descriptor, or the errno value of the failure.
int openLock(const std::string& path, const struct stat& guarded, int* fd) {
  // O_NOFOLLOW refuses a symbolic link at the lock path, and O_NONBLOCK keeps open() from waiting
  // on a FIFO or device.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // A file removed and made again between the calls sends the loop round
  // again; a few rounds are enough for any real race.
  for (int round = 0; round < 16; ++round) {
    *fd = ::open(path.c_str(), O_RDWR | kFlags);
    if (*fd >= 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    // flock works on a read-only descriptor, so a lock file this user may not write is still used.
    // ENOENT here means the file was removed between the two opens, so the loop starts over; any
    // other failure returns the first error.
    if (denied(err)) {
      *fd = ::open(path.c_str(), O_RDONLY | kFlags);
      if (*fd >= 0) return 0;
      if (errno == EINTR || errno == ENOENT) continue;
      return err;
    }
    if (err != ENOENT) return err;
    *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, LockMode(guarded));
    if (*fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return errno;
    }
    // Only a file this open made is changed: the umask narrowed its mode.
    struct stat st {};
    if (::fstat(*fd, &st) == 0) FollowAsLock(*fd, st, guarded);
    return 0;
  }
  // 16 rounds all lost to races end with EAGAIN.
  return EAGAIN;
}

}  // namespace

base::Error FaultError(std::string message, DiskFault fault) {
  auto detail = std::make_shared<DiskFaultError>();
  detail->fault = std::move(fault);
  return base::Error::WithDetail(std::move(detail), std::move(message));
}

// The get*_r functions return ERANGE when the buffer is too small. The buffer doubles until the
// call fits or reaches 64 MiB, and at that size the ERANGE is returned. Starting from 16384 it
// tries 16 KiB, then 32 KiB, then 64 KiB, and so on; a start of 0 becomes 1, and a buf that is not
// empty keeps its size.
int LookUp(std::vector<char>& buf, const std::function<int(std::vector<char>&)>& lookup) {
  constexpr size_t kMost = size_t{64} << 20;
  if (buf.empty()) buf.resize(std::max<size_t>(lookupStart, 1));
  for (;;) {
    const int rc = lookup(buf);
    if (rc != ERANGE || buf.size() >= kMost) return rc;
    buf.resize(std::min(buf.size() * 2, kMost));
  }
}

size_t LookupStart() { return lookupStart; }

// Returns the previous value so a test can put it back.
size_t SetLookupStart(size_t bytes) { return std::exchange(lookupStart, bytes); }

std::string UserName(uid_t uid) {
  if (auto user = knownUser(uid)) return *user;
  // An unknown user reads, for example, "uid 1234".
  return base::Format("uid %d", static_cast<int64_t>(uid));
}

bool UserNamed(uid_t uid) { return knownUser(uid).has_value(); }

std::string GroupName(gid_t gid) {
  std::vector<char> buf;
  struct group gr {};
  struct group* found = nullptr;
  if (LookUp(buf, [&](std::vector<char>& b) { return ::getgrgid_r(gid, &gr, b.data(), b.size(), &found); }) == 0 &&
      found != nullptr) {
    return found->gr_name;
  }
  return base::Format("gid %d", static_cast<int64_t>(gid));
}

// True only when writing is refused for permission (EACCES or EPERM) and reading is allowed. A
// missing file or EROFS gives false.
bool MayOnlyRead(const std::string& path) {
  if (mayUse(path, W_OK)) return false;
  return denied(errno) && mayUse(path, R_OK);
}

base::Status RefuseReadOnly(const std::string& path) {
  if (!MayOnlyRead(path)) return base::Ok();
  struct stat st {};
  // The owner is left empty when stat fails.
  const std::string owner = ::stat(path.c_str(), &st) == 0 ? UserName(st.st_uid) : std::string();
  return base::Fail(FaultError(base::Format("this user may read but not write %s", path),
                               DiskFault{DiskFault::Kind::kOnlyReads, path, owner}));
}

base::Result<FileLock> LockFile(const base::Context& ctx, const std::string& path, const std::string& guarded,
                                std::chrono::milliseconds wait, const std::function<void()>& waiting) {
  // The guarded file is stat'ed first because its mode and owner shape a newly made lock file. A
  // guarded file this user may only read is refused before any lock file is touched.
  struct stat of {};
  if (::stat(guarded.c_str(), &of) != 0) return base::Fail(PathError("stat", guarded, errno));
  if (auto st = RefuseReadOnly(guarded); !st) return base::Fail(st.error());
  int fd = -1;
  if (int err = openLock(path, of, &fd)) return base::Fail(PathError("open", path, err));
  FileLock lock(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::Fail(PathError("stat", path, errno));
  // A FIFO or device at the lock path is refused; the non-blocking open above already returned
  // without waiting on it.
  if (!S_ISREG(opened.st_mode)) return base::Fail(PathError("lock", path, EINVAL));
  const bool forever = wait == WaitForever;
  const auto until = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + wait;
  for (bool told = false;;) {
    // LOCK_NB lets the loop check the context and the deadline between tries, which come about
    // every 20 ms.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return base::Fail(PathError("lock", path, errno));
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    // The waiting callback runs at most once, after the first failed try.
    if (!std::exchange(told, true) && waiting) waiting();
    // Checked after a try, so a wait of zero still tries the lock once.
    if (!forever && std::chrono::steady_clock::now() >= until) {
      return base::Fail(base::Errorf("lock %s: %w", path, ErrLocked));
    }
    ::poll(nullptr, 0, 20);
  }
}

base::Result<std::string> OwnerOf(const std::string& path) {
  struct stat st {};
  // lstat gives a symbolic link's own owner, and the result reads, for example, "root (uid 0)".
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  const auto uid = static_cast<int64_t>(st.st_uid);
  if (auto user = knownUser(st.st_uid)) return base::Format("%s (uid %d)", *user, uid);
  return base::Format("uid %d", uid);
}

}  // namespace tesk::sys
