// A program run under ptrace, for a test that stops it at a known point,
// the entry of a system call, whatever the machine's speed: there it is
// killed as `kill -9` kills it, signalled, or let go on its own.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/process.hpp"

namespace tesk::testing {

// A system call the program is about to make: its number (SYS_openat) and
// arguments.
struct Syscall {
  uint64_t nr = 0;
  std::array<uint64_t, 6> args{};
};

class Traced {
 public:
  // Starts the program at the path argv[0], traced from its first
  // instruction, with no standard input and its output kept for Wait.
  explicit Traced(const std::vector<std::string>& argv);
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;
  // Kills it when it still runs.
  ~Traced();

  // Why it could not be started or traced; empty when it was.
  const std::string& whyNot() const { return why_not_; }
  // Whether the system refused to let it be traced (a seccomp filter
  // answering EPERM, Yama's ptrace_scope 2 or 3, some sandboxes), where a
  // test that needs it skips.
  bool refused() const { return refused_; }
  // Lets it run until it is about to make a system call `at` matches, and
  // holds it there. False when it ended first (or was never traced).
  bool RunUntil(const std::function<bool(const Syscall&)>& at);
  // The path the descriptor `fd` of the held program is open on; "" when
  // it has none.
  std::string FilePath(int fd) const;
  // The text at `address` in the held program's memory: a path argument.
  std::string Text(uint64_t address) const;
  // Kills the held program where it stands (SIGKILL).
  void Kill();
  // Lets the held program go on untraced, `sig` pending for it first when
  // not 0, so that it takes the signal before anything else.
  void Release(int sig = 0);
  // Waits for it to end, killing it first when it is held: what it
  // printed and how it ended.
  Ran Wait();

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  bool ended_ = false;
  bool refused_ = false;
  int status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string why_not_;
};

}  // namespace tesk::testing
