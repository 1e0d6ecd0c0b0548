/*
 * Runs a child process and reports its exit and output, plus two helpers: the effective user's
 * name and a PATH look-up. RunProcess resolves the program with LookPath, makes three
 * close-on-exec pipes, and spawns the child with only those pipes as descriptors 0–2 and a
 * filtered environment. One poll loop then feeds standard input without blocking through
 * WriteNoSigpipe and drains standard output and standard error. It ends when both output pipes
 * reach end of file or the context ends. Pipe owns the descriptors, so every early return closes
 * them. After the loop, waitpid reaps the child.
 */
#include "internal/sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <pthread.h>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

extern char** environ;

namespace tesk::sys {
namespace {

// Whether the entry "NAME=value" of this process's environment passes to a
// child: only where to find programs, the locale, the temporary directory
// and the home directory. Secrets in the environment (passwords, keys)
// stay with the process they are for.
bool inherited(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, eq);
  return name == "PATH" || name == "LANG" || name.starts_with("LC_") || name == "TMPDIR" || name == "HOME";
}

// A directory with execute permission fails S_ISREG, so it is never taken for a program.
bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A closed end is set to -1, so the destructor never closes it twice. The poll loop treats -1 as
// "this stream is finished".
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// write(2) on a pipe whose reader is gone raises SIGPIPE, which would end
// the whole program unless it ignores the signal; the child stopping early
// must only end the feeding. Block the signal for the write and take back
// the one it raised, if any.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Standard signals do not queue: when SIGPIPE was already pending, the write's SIGPIPE merges
  // with it, and consuming it here would swallow the earlier one.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = write(fd, data, size);
  const int saved = errno;
  if (w < 0 && errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    // A zero timeout removes the pending SIGPIPE without waiting. It retries only on EINTR.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller reads errno after this returns, and sigtimedwait and pthread_sigmask may overwrite
  // it.
  errno = saved;
  return w;
}

}  // namespace

std::string UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the buffer is too small. It doubles until at least 1 MiB, e.g. 16384 → 32768 → …
  // → 1048576, then gives up.
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_name) return {};
  return found->pw_name;
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (std::string_view dir : base::Split(path, ":")) {
    // An empty PATH element means the current directory, as in a shell: "/bin::/usr/bin" tries
    // "./name" second.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return "";
}

base::Result<ProcessResult> RunProcess(const base::Context& ctx, const std::vector<std::string>& argv,
                                       const ProcessOptions& options) {
  if (argv.empty()) return base::Fail(base::Error("run: no program given"));
  const std::string program = LookPath(argv[0]);
  if (program.empty()) return base::Fail(base::Errorf("exec: %q: %w", argv[0], ErrNotFound));
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());

  Pipe in, out, err;
  // Close-on-exec keeps these ends out of any other child spawned meanwhile. dup2 in the child
  // yields descriptors 0–2 without the flag, so those survive exec.
  if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("run %s: pipe: %s", argv[0], std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // The child gets its three streams and nothing else, whatever a library
  // opened without close-on-exec (libcurl's wake-up sockets, say).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Ignored signal dispositions pass through exec, so SIGPIPE and SIGINT are reset to their
  // defaults in the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!inherited(entry)) continue;
    const std::string_view name = entry.substr(0, entry.find('='));
    // A given entry replaces an inherited one only on an exact name followed by '=':
    // "LC_TIME=POSIX" replaces LC_TIME, while "LC_TIMEX=1" does not. Given entries of other names
    // are simply added.
    const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const std::string& given) {
      return given.size() > name.size() && given.compare(0, name.size(), name) == 0 && given[name.size()] == '=';
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Errorf("exec: %q: %s", argv[0], std::strerror(rc)));
  // The parent must drop the child's ends, or reading standard output and standard error would
  // never see end of file.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  // Non-blocking, so a write into a nearly full pipe writes what fits and returns instead of
  // stalling the drain of the output pipes.
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  ProcessResult result;
  size_t written = 0;
  const std::string_view input = options.stdin_data.empty() ? options.stdin_view : options.stdin_data;
  // With nothing to feed, the child sees end of file at once.
  if (input.empty()) in.CloseEnd(1);
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    if (ctx.Done()) {
      // A grandchild may still hold the pipes open: stop reading now.
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
    if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { idx_err = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
    // Wake up now and then to notice the context's end.
    const int ready = poll(fds, static_cast<nfds_t>(n), 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = WriteNoSigpipe(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Any error other than EAGAIN or EINTR (such as EPIPE) counts all input as written, so the
      // end is closed and feeding stops.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // the child stopped reading
      if (written >= input.size()) in.CloseEnd(1);
    }
    char buf[65536];
    auto drain = [&](int idx, Pipe& p, std::string& into, size_t cap) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLERR | POLLHUP))) return;
      const ssize_t r = read(p.fd[0], buf, sizeof buf);
      if (r > 0) {
        // Bytes past the cap are read and dropped so the child never blocks on a full pipe. With
        // cap 10, 8 kept and 5 read, 2 are appended.
        const size_t room = into.size() < cap ? cap - into.size() : 0;
        into.append(buf, std::min(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        p.CloseEnd(0);
      }
    };
    drain(idx_out, out, result.out, options.max_out);
    drain(idx_err, err, result.err, options.max_err);
  }
  // Reached with input left when the loop broke early; closing gives a child still reading
  // standard input end of file before the wait.
  in.CloseEnd(1);
  int status = 0;
  // Blocks until the child exits, which includes reaping it after the SIGKILL above.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ctx.Done()) {
    auto st = ctx.Err();
    // A context that is done but reports no error is still returned as cancellation.
    return base::Fail(st ? base::Error(base::ErrCanceled) : st.error());
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    // A child killed by SIGKILL (9) gives 137.
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace tesk::sys
