#include "internal/testing/lock_refusals.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tesk::testing {

namespace {

// The refusals of the process: SQLite's methods carry no pointer of ours.
struct refusals {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int count = 0;
  static inline std::atomic<int> tell{-1};

  static void refused() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
    if (const int fd = tell; fd >= 0) (void)::write(fd, "", 1);
  }
  static int xLock(sqlite3_file* f, int level) {
    const int rc = SqliteFilePatch::Unpatched(f->pMethods).xLock(f, level);
    if (rc == SQLITE_BUSY) refused();
    return rc;
  }
  // Only the write lock of a file in WAL mode (its first lock): a reader
  // may be refused others and take another at once.
  static int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    const int rc = SqliteFilePatch::Unpatched(f->pMethods).xShmLock(f, offset, n, flags);
    if (rc == SQLITE_BUSY && offset == 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0) refused();
    return rc;
  }
  static void patch(sqlite3_io_methods& m) {
    m.xLock = xLock;
    if (m.iVersion >= 2 && m.xShmLock != nullptr) m.xShmLock = xShmLock;
  }
};

}  // namespace

LockRefusals::LockRefusals() : patch_("tesk-lock-refusals", refusals::patch) {}

LockRefusals::~LockRefusals() { refusals::tell = -1; }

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
