#include "internal/testing/lock_refusals.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tesk::testing {

namespace {

// The state is the process's: SQLite's methods carry no pointer of ours.
// The method tables live as long as the process, for the files that
// outlive a LockRefusals.
struct refusals {
  static inline sqlite3_vfs* unix = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int count = 0;
  static inline std::atomic<int> tell{-1};
  // unix's io methods and the same with the lock methods replaced.
  static inline std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>> methods;

  static const sqlite3_io_methods* original(const sqlite3_io_methods* patched) {
    std::lock_guard lock(mu);
    for (const auto& [orig, copy] : methods) {
      if (copy.get() == patched) return orig;
    }
    return nullptr;
  }
  static void refused() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
    if (const int fd = tell; fd >= 0) (void)::write(fd, "", 1);
  }
  static int xLock(sqlite3_file* f, int level) {
    const int rc = original(f->pMethods)->xLock(f, level);
    if (rc == SQLITE_BUSY) refused();
    return rc;
  }
  // Only the write lock of a file in WAL mode (its first lock): a reader
  // may be refused others and take another at once.
  static int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    const int rc = original(f->pMethods)->xShmLock(f, offset, n, flags);
    if (rc == SQLITE_BUSY && offset == 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0) refused();
    return rc;
  }
  static int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    const int rc = unix->xOpen(unix, name, f, flags, out);
    if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
    std::lock_guard lock(mu);
    for (const auto& [orig, copy] : methods) {
      if (orig == f->pMethods) {
        f->pMethods = copy.get();
        return rc;
      }
    }
    auto copy = std::make_unique<sqlite3_io_methods>(*f->pMethods);
    copy->xLock = xLock;
    if (copy->iVersion >= 2 && copy->xShmLock != nullptr) copy->xShmLock = xShmLock;
    methods.emplace_back(f->pMethods, std::move(copy));
    f->pMethods = methods.back().second.get();
    return rc;
  }
};

}  // namespace

LockRefusals::LockRefusals() {
  refusals::unix = sqlite3_vfs_find("unix");
  refusals::vfs = *refusals::unix;
  refusals::vfs.zName = "tesk-lock-refusals";
  refusals::vfs.pNext = nullptr;
  refusals::vfs.xOpen = refusals::xOpen;
  sqlite3_vfs_register(&refusals::vfs, 1);
}

LockRefusals::~LockRefusals() {
  refusals::tell = -1;
  sqlite3_vfs_register(refusals::unix, 1);
  sqlite3_vfs_unregister(&refusals::vfs);
}

int LockRefusals::Count() const {
  std::lock_guard lock(refusals::mu);
  return refusals::count;
}

bool LockRefusals::WaitFor(int n) const {
  std::unique_lock lock(refusals::mu);
  return refusals::cv.wait_for(lock, std::chrono::minutes(1), [n] { return refusals::count >= n; });
}

void LockRefusals::Tell(int fd) { refusals::tell = fd; }

}  // namespace tesk::testing
