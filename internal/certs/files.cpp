/*
 * Thin wrappers over package sys that give the certificates directory its file operations:
 * whole-file reads, a password read with its line ending cut, atomic 0600 replacement, creation
 * that never overwrites, and an exclusive flock on the directory's lock file. readPassword builds
 * on readFile. dirLock owns its descriptor, and the lock lasts exactly as long as that descriptor
 * is open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/format.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/internal.hpp"
#include "internal/sys/files.hpp"

namespace tesk::certs {

base::Result<std::string> readFile(const std::string& path) {
  return sys::ReadFile(base::Context::Background(), path);
}

base::Result<std::string> readPassword(const std::string& base) {
  auto text = readFile(base + ".password");
  if (!text) return text;
  while (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
  return text;
}

base::Status writeAtomically(const std::string& path, std::string_view data) {
  return sys::ReplaceFile(path, data, 0600);
}

base::Result<bool> createOnce(const std::string& path, std::string_view data) {
  auto st = sys::WriteNewFile(path, data, 0600);
  if (st) return true;
  // An existing file is a normal outcome and returns false; any other write error is passed on.
  if (base::Is(st.error(), sys::ErrExist)) return false;
  return base::Fail(st.error());
}

base::Result<dirLock> dirLock::Take(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / std::filesystem::path(lockName)).string();
  // The lock file is created on first use and never removed; O_CLOEXEC keeps child processes from
  // inheriting the descriptor, and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sys::PathError("open", path, errno));
  // Blocks until the lock is free, and retries when a signal interrupts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // errno is saved first so that close cannot overwrite it before the error is built.
    const int err = errno;
    ::close(fd);
    return base::Fail(sys::PathError("lock", path, err));
  }
  return dirLock(fd);
}

// A moved-from value holds -1 and closes nothing, so only the last owner releases the lock.
dirLock::~dirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tesk::certs
