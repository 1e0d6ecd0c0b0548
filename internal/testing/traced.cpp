/*
 * Starts a program under ptrace, steps it from one system call entry to the next until a predicate
 * picks one, and then lets a test inspect, kill, signal or release it. The child marks itself
 * traced and stops before execv, so the options are set before the program's first instruction.
 * Its standard output and error go to two memfds that Wait reads back from offset zero. Every
 * method shares pid_, ended_ (set once the child is seen to end) and held_ (set while it sits at a
 * chosen entry), and Wait is what reaps it.
 */
#include "internal/testing/traced.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace tesk::testing {

namespace {

// What the descriptor `fd` holds, from its start.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  // pread from an advancing offset ignores the descriptor's shared position, which the child's
  // writes moved; EINTR retries the same offset, and zero or an error ends the text.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The exit status of the child whose PTRACE_TRACEME the system refused.
constexpr int kRefused = 126;

int waitFor(pid_t pid, int* status) {
  int rc = 0;
  do {
    rc = ::waitpid(pid, status, __WALL);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Traced::Traced(const std::vector<std::string>& argv) {
  out_fd_ = ::memfd_create("traced-out", MFD_CLOEXEC);
  err_fd_ = ::memfd_create("traced-err", MFD_CLOEXEC);
  // Both memfds exist before the fork so the child can dup2 them onto 1 and 2; MFD_CLOEXEC closes
  // the originals at exec while the dup2 copies stay open.
  if (argv.empty() || out_fd_ < 0 || err_fd_ < 0) {
    why_not_ = "no program, or no memfd for its output";
    return;
  }
  // The argument pointers are built before fork, so the child needs no allocation before execv,
  // which needs the trailing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    why_not_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    // Only calls safe after fork in a process with threads, until exec.
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out_fd_, 1) < 0 || ::dup2(err_fd_, 2) < 0) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    // A refused PTRACE_TRACEME exits with kRefused so the parent can tell it from other failures;
    // the SIGSTOP that follows gives the parent a stop before execv.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kRefused);
    ::raise(SIGSTOP);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  int status = 0;
  // The first wait must find that stop; an exit instead means the child never got there, and exit
  // status kRefused sets refused_.
  if (waitFor(pid_, &status) != pid_ || !WIFSTOPPED(status)) {
    ended_ = true;
    status_ = status;
    refused_ = WIFEXITED(status) && WEXITSTATUS(status) == kRefused;
    why_not_ = refused_ ? "the system refuses ptrace here (PTRACE_TRACEME failed)" : "the program could not be traced";
    return;
  }
  // TRACESYSGOOD marks syscall stops as SIGTRAP|0x80 for RunUntil, TRACEEXEC makes the exec an
  // event stop, and EXITKILL kills the child if the tracer goes away.
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, options) != 0) {
    refused_ = errno == EPERM;
    why_not_ = std::string("ptrace: ") + std::strerror(errno);
    Kill();
  }
}

Traced::~Traced() {
  if (pid_ > 0 && !ended_) {
    Kill();
    (void)Wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Traced::RunUntil(const std::function<bool(const Syscall&)>& at) {
  if (pid_ <= 0 || ended_) return false;
  // deliver carries a signal seen at a signal stop into the next PTRACE_SYSCALL, so the program
  // still gets its own signals.
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver) != 0) return false;
    deliver = 0;
    int status = 0;
    if (waitFor(pid_, &status) != pid_) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ended_ = true;
      status_ = status;
      return false;
    }
    const int sig = WSTOPSIG(status);
    // Only syscall entries reach `at`; exit stops and failed queries simply resume.
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) continue;
      if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
      Syscall call{.nr = info.entry.nr};
      std::copy(std::begin(info.entry.args), std::end(info.entry.args), call.args.begin());
      if (at(call)) return held_ = true;
      continue;
    }
    // An event of the tracing itself (the exec), not a signal for it.
    if (sig == SIGTRAP && (status >> 16) != 0) continue;
    deliver = sig;
  }
}

std::string Traced::FilePath(int fd) const {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Traced::Text(uint64_t address) const {
  const std::string mem = "/proc/" + std::to_string(pid_) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char c = 0;
  // One byte at a time, up to a zero byte, an unreadable address or 4096 bytes, so a string next
  // to an unmapped page still returns what was read.
  for (uint64_t at = address; out.size() < 4096 && ::pread(fd, &c, 1, static_cast<off_t>(at)) == 1 && c != '\0'; ++at) {
    out.push_back(c);
  }
  ::close(fd);
  return out;
}

void Traced::Kill() {
  if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
  held_ = false;
}

void Traced::Release(int sig) {
  if (pid_ <= 0 || ended_) return;
  // Queued while it is held, taken as soon as it runs again.
  if (sig != 0) ::syscall(SYS_tgkill, pid_, pid_, sig);
  ::ptrace(PTRACE_DETACH, pid_, nullptr, 0);
  held_ = false;
}

Ran Traced::Wait() {
  Ran r;
  if (pid_ <= 0) {
    r.err = why_not_;
    return r;
  }
  // Never a wait for one held for good.
  if (held_) Kill();
  if (!ended_) {
    int status = 0;
    if (waitFor(pid_, &status) == pid_) status_ = status;
    ended_ = true;
  }
  // An exit gives its code, a death by signal 128 plus the signal: SIGKILL (9) gives 137.
  r.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  r.out = readAll(out_fd_);
  r.err = readAll(err_fd_);
  return r;
}

}  // namespace tesk::testing
