/*
 * Lets tests run programs or code in forked children. RunCommand and Shell go through
 * sys::RunProcess and wait for it. Start spawns a program whose output Started::Wait collects
 * later. InChild and its variants run a function in a fork and return what it wrote through a
 * pipe. WaitUntilAsleep and NoMountNamespace probe the system.
 */
#include "internal/testing/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/sys/process.hpp"
#include "internal/testing/watchdog.hpp"

namespace tesk::testing {

Ran RunCommand(const std::vector<std::string>& argv, std::string_view stdin_data) {
  sys::ProcessOptions options;
  options.stdin_data = std::string(stdin_data);
  auto run = sys::RunProcess(base::Context::Background(), argv, options);
  // A failed start gives status -1 with the error text in err.
  if (!run) return {-1, "", run.error().message()};
  return {run->exit_status, std::move(run->out), std::move(run->err)};
}

// The moved-from object keeps no pid or descriptor, so its destructor touches nothing the new one
// owns.
Started::Started(Started&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), start_error_(std::move(o.start_error_)) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
}

Started::~Started() {
  // A child still running when the object goes is killed and reaped through Wait, which also
  // drains its pipes.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

Ran Started::Wait() {
  if (pid_ <= 0) return {-1, "", start_error_};
  Ran r;
  // Both pipes are read as data comes, so a child writing much to stderr is not stuck while stdout
  // is awaited; waitpid follows only after both reach end of file.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A death by signal maps to 128 plus its number: SIGKILL gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Started Start(const std::vector<std::string>& argv) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  Started started;
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    started.start_error_ = "no pipe";
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return started;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads /dev/null as stdin and writes stdout and stderr into the pipes.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and with default handling of INT, TERM, HUP and PIPE,
  // whatever this process set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // Write ends are closed in the parent so that reads see end of file once the child exits; the
  // read ends stay with the object even when spawning failed.
  started.out_fd_ = out[0];
  started.err_fd_ = err[0];
  if (rc != 0) {
    started.start_error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return started;
  }
  started.pid_ = pid;
  return started;
}

Ran Shell(const std::string& command) { return RunCommand({"sh", "-c", command + " 2>&1"}); }

namespace {

// InChild, rescued by killing the child when `bounded` and it has not
// answered within the watchdog's limit: "hung" then.
std::string inChild(const std::function<std::string()>& fn, bool bounded) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return "no fork";
  }
  // In the child, fn's whole result goes to the pipe, and then _exit skips this process's exit
  // handlers and destructors.
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string out = fn();
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::optional<Watchdog> guard;
  if (bounded) guard.emplace([child] { ::kill(child, SIGKILL); });
  std::string out;
  char buf[4096];
  // The loop ends when the child's write end closes, at its exit or when it is killed.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  const bool rescued = guard && guard->Stop();
  ::waitpid(child, nullptr, 0);
  return rescued ? "hung" : out;
}

}  // namespace

std::string InChild(const std::function<std::string()>& fn) { return inChild(fn, false); }

std::string InChildOrHung(const std::function<std::string()>& fn) { return inChild(fn, true); }

bool WaitUntilAsleep(pid_t id) {
  const std::string path = "/proc/" + std::to_string(id) + "/stat";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const size_t name_end = stat.rfind(") ");
    // S is an interruptible sleep; any other state, or an unreadable file, polls again until a
    // minute passes.
    if (name_end != std::string::npos && stat.compare(name_end + 2, 1, "S") == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
  return InChild([&] {
    // Groups and gid are dropped before uid, since after setuid to a non-root user they could no
    // longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      return "cannot become uid " + std::to_string(uid);
    }
    return fn();
  });
}

std::string NoMountNamespace(const std::string& scratch) {
  // Root needs no namespace, so the empty answer lets the test go on.
  if (::geteuid() == 0) return "";
  // unshare -r maps the user to root in a new user namespace and -m adds a mount namespace; a
  // tmpfs mounted there shows both work.
  const Ran ran = RunCommand({"unshare", "-rm", "mount", "-t", "tmpfs", "tmpfs", scratch});
  if (ran.status == 0) return "";
  std::string why = ran.err.empty() ? "status " + std::to_string(ran.status) : ran.err;
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return "a mount namespace with a tmpfs of its own needs root here (" + why + ")";
}

}  // namespace tesk::testing
