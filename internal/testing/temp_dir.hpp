// A temporary directory for one test (or one test binary's fixtures): made
// in the system's temporary directory ($TMPDIR, else /tmp) and removed with
// everything in it when the value is destroyed. A directory that cannot be
// made fails the test.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tesk::testing {

class TempDir {
 public:
  // Who may reach the directory: this user alone, or every user too, for a
  // test that runs as other users. $TMPDIR may be this user's own (0700, as
  // pam_tmpdir makes it): a directory every user may reach is made mode
  // 0755 in the first of $TMPDIR and /tmp that every user may enter, each
  // folder on the way included, and fails the test when neither is.
  enum class Reach { kThisUser, kEveryUser };

  // `prefix` starts the directory's name ("tesk-ledger-").
  explicit TempDir(std::string_view prefix = "tesk-test-", Reach reach = Reach::kThisUser);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// A new directory named `prefix` and six random characters, mode 0755, in
// the first of $TMPDIR and /tmp that every user may reach (its folders on
// the way included), for a test that runs as other users: its path, or why
// there is none. The caller removes it.
base::Result<std::string> MakeSharedDir(std::string_view prefix);

// Ends this process with `status`, as std::_Exit does, once every TempDir
// alive in it is removed with what it holds. For the child of a death test
// (death_test_style "threadsafe"), which runs its test again from the
// start, so that its fixtures' folders are its own, and which would leave
// them: _Exit runs no destructor. Never for a child forked without exec,
// whose TempDirs are its parent's too.
[[noreturn]] void ExitRemovingTempDirs(int status);

// The whole file at `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes `data` to `path`, replacing it; fails the test when it cannot.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace tesk::testing
