#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "internal/base/format.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/internal.hpp"

namespace tesk::certs {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// `message`, wrapping ErrNotExist when `err` is ENOENT.
base::Error pathError(const std::string& message, int err) {
  if (err == ENOENT) {
    const base::Error notExist(ErrNotExist);
    return base::Error::Wrapping(message, {&notExist});
  }
  return base::Error(message);
}

// Closes `fd`, retrying nothing: after EINTR the descriptor is gone on Linux.
int closeFD(int fd) { return ::close(fd); }

// A new temporary file ".<name of path>.<random>.tmp" in `dir` holding
// `data`, mode 0600, flushed and closed; its path. Nothing is left behind on
// failure.
base::Result<std::string> writeTemp(const std::string& dir, const std::string& path, std::string_view data) {
  const std::string prefix = "." + std::filesystem::path(path).filename().string() + ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      ERR_clear_error();
      return base::Fail(base::Error("no random bytes for a temporary file name"));
    }
    tmp = join(dir, prefix + std::to_string(r) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(osError("open", tmp, errno));
  }
  if (fd < 0) return base::Fail(osError("open", tmp, EEXIST));

  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) closeFD(fd);
    ::unlink(tmp.c_str());
    return base::Fail(osError(op, tmp, err));
  };
  // The mode asked of open() is narrowed by the umask; this one is not.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closed = closeFD(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  return tmp;
}

}  // namespace

base::Error osError(std::string_view op, const std::string& path, int err) {
  return pathError(base::Format("%s %s: %s", op, path, base::ErrnoText(err)), err);
}

base::Error linkError(std::string_view op, const std::string& from, const std::string& to, int err) {
  return pathError(base::Format("%s %s %s: %s", op, from, to, base::ErrnoText(err)), err);
}

base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      closeFD(fd);
      return base::Fail(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  closeFD(fd);
  return out;
}

base::Result<std::string> readPassword(const std::string& base) {
  auto text = readFile(base + ".password");
  if (!text) return text;
  while (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
  return text;
}

base::Status writeAtomically(const std::string& dir, const std::string& path, std::string_view data) {
  auto tmp = writeTemp(dir, path, data);
  if (!tmp) return base::Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return base::Fail(linkError("rename", *tmp, path, err));
  }
  syncDir(dir);
  return base::Ok();
}

base::Result<bool> createOnce(const std::string& dir, const std::string& path, std::string_view data) {
  auto tmp = writeTemp(dir, path, data);
  if (!tmp) return base::Fail(tmp.error());
  const int linked = ::link(tmp->c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp->c_str());
  syncDir(dir);
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return base::Fail(linkError("link", *tmp, path, err));
}

void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  closeFD(fd);
}

base::Result<dirLock> dirLock::Take(const std::string& dir) {
  const std::string path = join(dir, lockName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    closeFD(fd);
    return base::Fail(osError("lock", path, err));
  }
  return dirLock(fd);
}

dirLock::~dirLock() {
  if (fd_ >= 0) closeFD(fd_);  // closing releases the lock
}

}  // namespace tesk::certs
