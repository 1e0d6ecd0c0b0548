// The process's user, and running a child process (xmllint, systemctl): standard input fed while
// standard output and standard error are drained, so that no pipe fills up
// and blocks either side, and the child killed as soon as the context ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tesk::sys {

// The program was not found on PATH (or could not be executed).
inline constexpr base::Sentinel ErrNotFound{"executable file not found in $PATH"};

struct ProcessResult {
  int exit_status = 0;  // the exit code, or 128 + the signal that ended it
  bool signaled = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Fed to the child's standard input.
  std::string stdin_data;
  // Fed instead when stdin_data is empty, without a copy: the bytes stay the
  // caller's and must outlive the call.
  std::string_view stdin_view;
  // Caps on what is kept of each stream (the rest is read and dropped).
  size_t max_out = 64u << 20;
  size_t max_err = 16u << 20;
  // The child's environment beyond the little it takes from this process's
  // (PATH, LANG, LC_*, TMPDIR and HOME, nothing else): entries "NAME=value"
  // given on purpose, each replacing an inherited one of its name.
  std::vector<std::string> env;
};

// The operating system's name of the process's effective user, looked up
// in the user database; empty when the look-up fails.
std::string UserName();

// Finds `name` on PATH the way a shell would ("" when missing). A name
// holding a slash is returned as it is when it is executable.
std::string LookPath(const std::string& name);

// Runs argv[0] (looked up on PATH) with the arguments and a minimal
// environment (see ProcessOptions::env); no shell is involved. The child
// holds no descriptor of this process but its standard streams. A non-zero exit is not an error: it is in the result. The
// context's end wins over every other outcome: the child is killed and the
// context's error returned.
base::Result<ProcessResult> RunProcess(const base::Context& ctx, const std::vector<std::string>& argv,
                                       const ProcessOptions& options = {});

}  // namespace tesk::sys
