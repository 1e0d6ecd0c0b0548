// The locks SQLite is refused in this process, for tests that must know a
// connection waits for another's write before they let the other go. While
// a LockRefusals lives, the files SQLite opens count each lock refused (a
// write lock another connection or process holds, which starts the busy
// wait), and keep counting after it is gone. One at a time per process,
// as every SqliteFilePatch.
#pragma once

#include "internal/testing/sqlite_files.hpp"

namespace tesk::testing {

class LockRefusals {
 public:
  LockRefusals();
  ~LockRefusals();
  LockRefusals(const LockRefusals&) = delete;
  LockRefusals& operator=(const LockRefusals&) = delete;

  // The locks refused so far.
  int Count() const;
  // Waits until `n` locks in all were refused; false when a minute passed
  // first (a fault that would otherwise hang the test).
  bool WaitFor(int n) const;
  // Writes a byte to `fd` at each later refusal: a forked child tells its
  // parent through a pipe that it waits.
  void Tell(int fd);

 private:
  SqliteFilePatch patch_;
};

}  // namespace tesk::testing
