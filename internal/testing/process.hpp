// Child processes in tests: a program run with given arguments and
// standard input, or a shell command line, with what it printed and its
// exit status. For the independent checkers the tests run (openssl,
// xmlsec1, xmllint, qpdf) and for the built tools.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::testing {

struct Ran {
  int status = -1;  // the exit code, 128 + the signal that ended it, or -1 when it could not run
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with `stdin_data` on standard input.
Ran RunCommand(const std::vector<std::string>& argv, std::string_view stdin_data = {});

// A program running beside the test (for a test that signals it), started
// by Start; Wait gives what it printed and how it ended. One never waited
// for is killed when the value goes.
class Started {
 public:
  Started(Started&& o) noexcept;
  Started& operator=(Started&&) = delete;
  ~Started();
  // The process's id; -1 when it could not start.
  pid_t pid() const { return pid_; }
  // Reads what it prints until it ends, then gives that and its status.
  Ran Wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string start_error_;
  Started() = default;
  friend Started Start(const std::vector<std::string>& argv);
};

// Starts argv[0] (looked up on PATH) with the arguments, this process's
// environment, no standard input, no signal blocked and the default action
// for SIGINT, SIGTERM, SIGHUP and SIGPIPE, whatever this process has.
Started Start(const std::vector<std::string>& argv);

// Runs `command` through sh -c with standard error joined to standard
// output in `out`.
Ran Shell(const std::string& command);

// Runs `fn` in a child process forked from this one (its memory, none of
// its other threads) and gives what it returned.
std::string InChild(const std::function<std::string()>& fn);

// InChild for a call whose fault would block it for good: "hung" when the
// child has not answered within a watchdog's limit (a minute), the child
// then killed, so that the test fails instead of hanging.
std::string InChildOrHung(const std::function<std::string()>& fn);

// Waits until the thread or process `id` sleeps in a blocking call (its
// state in /proc reads "S"), so that a test interrupts a wait, or lets go
// what it waits for, once the wait has begun: the thread announces that it
// goes into the call, or the process does nothing else that sleeps, and
// the test waits for it to sleep there. False when a minute passed first.
bool WaitUntilAsleep(pid_t id);

// InChild with the child as the user `uid` of the group `gid` and of no
// other; "cannot become uid N" when it cannot (only root can). A test that
// takes other users skips unless run as root, with a reason that says it
// "needs root": scripts/test runs it again through sudo where it may, and
// names it otherwise.
std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& fn);

// Why this user may not make a mount namespace of its own (`unshare -rm`)
// with a tmpfs mounted on the empty folder `scratch`, or "" when it may.
// Some machines refuse it to a user who is not root: a test that needs one
// skips with this reason, which says it "needs root". Root's refusal is no
// reason to skip but the test's failure: "" for root.
std::string NoMountNamespace(const std::string& scratch);

}  // namespace tesk::testing
