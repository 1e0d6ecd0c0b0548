// SQLite's files as tests see or change them, below the files layer: while
// a SqliteFilePatch lives, SQLite's default file system in this process is
// a copy of "unix" whose files get the io methods its `patch` made (a sync
// that fails on demand, a lock that tells when it is refused); files
// opened meanwhile keep them after it is gone. One at a time per process.
#pragma once

#include <sqlite3.h>

#include <functional>

namespace tesk::testing {

class SqliteFilePatch {
 public:
  // `patch` changes a copy of the io methods "unix" gives a file; `name`
  // names the file system.
  SqliteFilePatch(const char* name, std::function<void(sqlite3_io_methods&)> patch);
  ~SqliteFilePatch();
  SqliteFilePatch(const SqliteFilePatch&) = delete;
  SqliteFilePatch& operator=(const SqliteFilePatch&) = delete;

  // The io methods "unix" gave a file whose methods are now `patched`: a
  // patched method does the file's own work through them.
  static const sqlite3_io_methods& Unpatched(const sqlite3_io_methods* patched);
};

}  // namespace tesk::testing
