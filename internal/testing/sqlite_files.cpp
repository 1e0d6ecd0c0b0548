#include "internal/testing/sqlite_files.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tesk::testing {

namespace {

// The state is the process's: SQLite's methods carry no pointer of ours.
// The method tables live as long as the process, for the files that
// outlive a patch.
struct patched {
  struct methods {
    int patch = 0;  // which patch made the copy
    const sqlite3_io_methods* original = nullptr;
    std::unique_ptr<sqlite3_io_methods> copy;
  };
  static inline sqlite3_vfs* unix = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline std::mutex mu;
  static inline int current = 0;
  static inline std::function<void(sqlite3_io_methods&)> patch;
  static inline std::vector<methods> made;

  static int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    const int rc = unix->xOpen(unix, name, f, flags, out);
    if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
    std::lock_guard lock(mu);
    for (const methods& m : made) {
      if (m.patch == current && m.original == f->pMethods) {
        f->pMethods = m.copy.get();
        return rc;
      }
    }
    auto copy = std::make_unique<sqlite3_io_methods>(*f->pMethods);
    patch(*copy);
    made.push_back({current, f->pMethods, std::move(copy)});
    f->pMethods = made.back().copy.get();
    return rc;
  }
};

}  // namespace

SqliteFilePatch::SqliteFilePatch(const char* name, std::function<void(sqlite3_io_methods&)> patch) {
  std::lock_guard lock(patched::mu);
  ++patched::current;
  patched::patch = std::move(patch);
  patched::unix = sqlite3_vfs_find("unix");
  patched::vfs = *patched::unix;
  patched::vfs.zName = name;
  patched::vfs.pNext = nullptr;
  patched::vfs.xOpen = patched::xOpen;
  sqlite3_vfs_register(&patched::vfs, 1);
}

SqliteFilePatch::~SqliteFilePatch() {
  sqlite3_vfs_register(patched::unix, 1);
  sqlite3_vfs_unregister(&patched::vfs);
}

const sqlite3_io_methods& SqliteFilePatch::Unpatched(const sqlite3_io_methods* patched_methods) {
  std::lock_guard lock(patched::mu);
  for (const auto& m : patched::made) {
    if (m.copy.get() == patched_methods) return *m.original;
  }
  return *patched_methods;  // a file opened before any patch
}

}  // namespace tesk::testing
