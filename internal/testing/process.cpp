#include "internal/testing/process.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/sys/process.hpp"

namespace tesk::testing {

Ran RunCommand(const std::vector<std::string>& argv, std::string_view stdin_data) {
  sys::ProcessOptions options;
  options.stdin_data = std::string(stdin_data);
  auto run = sys::RunProcess(base::Context::Background(), argv, options);
  if (!run) return {-1, "", run.error().message()};
  return {run->exit_status, std::move(run->out), std::move(run->err)};
}

Ran Shell(const std::string& command) { return RunCommand({"sh", "-c", command + " 2>&1"}); }

std::string InChild(const std::function<std::string()>& fn) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return "no fork";
  }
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
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

bool WaitUntilAsleep(pid_t id) {
  const std::string path = "/proc/" + std::to_string(id) + "/stat";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const size_t name_end = stat.rfind(") ");
    if (name_end != std::string::npos && stat.compare(name_end + 2, 1, "S") == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
  return InChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      return "cannot become uid " + std::to_string(uid);
    }
    return fn();
  });
}

}  // namespace tesk::testing
