#include "internal/sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/sys/http.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/watchdog.hpp"

namespace tesk::sys {
namespace {

using namespace std::chrono_literals;

TEST(Process, FeedsInputAndDrainsBothStreamsWithoutDeadlock) {
  // 4 MiB in and out is far more than a pipe holds: a runner that writes
  // all input before reading would block forever.
  const std::string in(4u << 20, 'a');
  ProcessOptions opt{.stdin_view = in};
  auto res = RunProcess(base::Context::Background(),
                        {"sh", "-c", "tee /dev/stderr | wc -c; exit 3"}, opt);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_status, 3);
  EXPECT_EQ(res->out, std::to_string(4u << 20) + "\n");
  EXPECT_EQ(res->err.size(), 4u << 20);
}

TEST(Process, AChildThatStopsReadingOnlyEndsTheFeeding) {
  ProcessOptions opt;
  opt.stdin_data.assign(1u << 20, 'a');
  auto res = RunProcess(base::Context::Background(), {"sh", "-c", "exit 3"}, opt);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_status, 3);
}

TEST(Process, MissingProgramAndCancellation) {
  auto missing = RunProcess(base::Context::Background(), {"tesk-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // The shell leaves a grandchild that keeps the pipes open after the
  // shell is killed, and lives until the test ends it: only the
  // cancellation ends the run. The shell names it through a named pipe
  // once it runs, and the run is cancelled then.
  testing::TempDir dir("tesk-process-");
  const std::string started = dir.Join("started");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<pid_t> grandchild{0};
  std::thread canceller([&] {
    std::ifstream in(started);  // opens once the shell opens it to write
    pid_t pid = 0;
    in >> pid;
    grandchild = pid;
    ctx.Cancel();
  });
  // A run that waited for the grandchild would end when the watchdog ends it.
  testing::Watchdog guard([&] {
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
  });
  auto res = RunProcess(ctx, {"sh", "-c", "sleep 3600 & echo $! > \"$1\"; wait", "sh", started});
  const bool rescued = guard.Stop();
  // Frees the reader when the shell never opened the pipe.
  if (const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  canceller.join();
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_FALSE(rescued) << "the run waited for the grandchild";
  EXPECT_GT(grandchild, 0);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled));
}

// A child holds its three streams and nothing else of this process: not
// what an outside call keeps open, nor a descriptor opened without
// close-on-exec.
TEST(Process, AChildHoldsOnlyItsStreams) {
  testing::FakeServer fake([](const testing::FakeRequest&) { return testing::FakeResponse{}; });
  ASSERT_TRUE(Do(base::Context::Background(), {"GET", fake.base_url() + "/"}, {.timeout = 10min}));
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto res = RunProcess(base::Context::Background(), {"sh", "-c", "ls /proc/$$/fd"});
  ::close(stray);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->out, "0\n1\n2\n");
}

TEST(Process, AChildGetsAMinimalEnvironmentAndWhatIsGivenOnPurpose) {
  setenv("TESK_CERT_PASSWORD", "secreto", 1);
  setenv("LC_TIME", "C", 1);
  auto run = RunProcess(base::Context::Background(), {"env"}, {.env = {"TESK_GIVEN=1", "LC_TIME=POSIX"}});
  unsetenv("TESK_CERT_PASSWORD");
  unsetenv("LC_TIME");
  ASSERT_TRUE(run) << run.error().message();
  std::vector<std::string> names;
  for (std::string_view line : base::Split(run->out, "\n")) {
    if (line.empty()) continue;
    names.emplace_back(line.substr(0, line.find('=')));
    if (names.back() == "LC_TIME") {
      EXPECT_EQ(line, "LC_TIME=POSIX");
    }
  }
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "PATH" || n == "LANG" || n.starts_with("LC_") || n == "TMPDIR" || n == "HOME" ||
                n == "TESK_GIVEN")
        << n;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "PATH"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "LC_TIME"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "TESK_GIVEN"), 1);
}

}  // namespace
}  // namespace tesk::sys
