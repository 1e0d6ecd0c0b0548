// Issuing under other processes, crashes and a failing disk: numbers stay
// without gap or repeat, every key keeps one CFE, every stored CFE verifies.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/ledger/issue_testing.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/testing/sqlite_files.hpp"

namespace tesk::ledger {
namespace {

class IssueCrashTest : public IssuingTest {
 protected:
  void SetUp() override {
    IssuingTest::SetUp();
    (void)sign::testing::Own();  // made before any fork
  }

  // The n-th sale of a run, each one different.
  static cfe::Document sale(int n) {
    cfe::Document d = ticket();
    d.items[0].quantity = base::Decimal::MustParse(std::to_string(n + 1));
    return d;
  }

  // The pipes through which a forked issuer and the test take turns: the
  // child writes a byte to `done` after each sale issued; after its first
  // `free` sales it waits for a byte on `go`, writes a byte to `done` once
  // told, and issues the rest; it waits on `go` again before it ends.
  struct Turns {
    int free = 0;
    int done[2] = {-1, -1};
    int go[2] = {-1, -1};
    bool Open() { return ::pipe(done) == 0 && ::pipe(go) == 0; }
    // Closes the test's ends. It keeps the child's end of `go` open until
    // then, so that a byte sent after the child ended is no SIGPIPE.
    void Close() {
      for (int fd : {done[0], go[0], go[1]}) {
        if (fd >= 0) ::close(fd);
      }
    }
  };

  // Forks a process that opens the ledger and issues `sales` sales under
  // the keys "<prefix><n>"; it exits 0 when every issue succeeded. With
  // `turns`, it goes on only when told (Turns).
  pid_t issuer(const std::string& prefix, int sales, const Turns* turns = nullptr) {
    const std::string path = at("ledger.sqlite");
    const pid_t child = ::fork();
    if (child != 0) {
      if (turns != nullptr) ::close(turns->done[1]);
      return child;
    }
    int failures = 0;
    // Told to go on; false when the test's end closed instead.
    auto goOn = [&] {
      char byte = 0;
      return turns == nullptr || ::read(turns->go[0], &byte, 1) == 1;
    };
    if (turns != nullptr) {
      ::close(turns->done[0]);
      ::close(turns->go[1]);
    }
    auto l = Open(path);
    if (!l) ++failures;
    for (int n = 0; l && n < sales; ++n) {
      if (turns != nullptr && n == turns->free) {
        if (!goOn()) ::_exit(1);
        if (::write(turns->done[1], "", 1) != 1) ++failures;
      }
      auto issued = l->Issue(base::Context::Background(), request(sale(n), prefix + std::to_string(n)));
      if (!issued) {
        const std::string msg = issued.error().message() + "\n";
        (void)!::write(2, msg.data(), msg.size());
        ++failures;
      } else if (turns != nullptr && ::write(turns->done[1], "", 1) != 1) {
        ++failures;
      }
    }
    if (!goOn()) ::_exit(1);
    ::_exit(failures == 0 ? 0 : 1);
  }

  // Reads `n` bytes from `fd`; false when it ends first.
  static bool readBytes(int fd, int n) {
    char byte = 0;
    for (int got = 0; got < n; ++got) {
      if (::read(fd, &byte, 1) != 1) return false;
    }
    return true;
  }

  static int exitStatus(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The numbers of the e-Tickets are 1 to n, each once; every key one CFE.
  void expectNumbers1To(int64_t n) {
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM cfes"), n);
    EXPECT_EQ(count(db(), "SELECT COUNT(DISTINCT number) FROM cfes"), n);
    EXPECT_EQ(count(db(), "SELECT MIN(number) FROM cfes"), 1);
    EXPECT_EQ(count(db(), "SELECT MAX(number) FROM cfes"), n);
    EXPECT_EQ(count(db(), "SELECT COUNT(DISTINCT key) FROM cfes"), n);
  }
};

TEST_F(IssueCrashTest, TwoProcessesIssueOnOneLedger) {
  const pid_t a = issuer("a", 50), b = issuer("b", 50);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(exitStatus(a), 0);
  EXPECT_EQ(exitStatus(b), 0);
  expectNumbers1To(100);
}

// A process issuing sales is killed in the middle of its run and started
// again with the same sales and keys each time; the last run goes to its
// end. Each child issues what the ledger already holds (taken back as
// replays) and a random few sales more, reporting each, then waits; told to
// go on, it says so and issues new sales, and the kill comes after a random
// wait of up to one and a half times what a new sale last took, so that it
// lands at a random point inside a new sale rather than in the child's
// wait or among the replays. Where it lands decides nothing the test
// checks.
TEST_F(IssueCrashTest, KilledAndRestartedWithTheSameKeys) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSales = 80;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(base::Format("seed %d", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> more(0, 3);
  std::uniform_real_distribution<double> share(0, 1.5);
  // What one new sale took, as last seen; zero until seen.
  Clock::duration perSale{0};
  for (int round = 0; round < 30; ++round) {
    const auto held = static_cast<int>(count(db(), "SELECT COUNT(*) FROM cfes"));
    const int sales = std::min(held + more(random), kSales - 1);
    Turns turns{.free = sales};
    ASSERT_TRUE(turns.Open());
    const pid_t child = issuer("k", kSales, &turns);
    ASSERT_GT(child, 0);
    // The time between two reports of new sales is what the later one
    // took.
    bool reported = true;
    Clock::time_point last{};
    for (int n = 0; n < sales && reported; ++n) {
      reported = readBytes(turns.done[0], 1);
      const Clock::time_point now = Clock::now();
      if (n >= held && n > 0) perSale = now - last;
      last = now;
    }
    const bool told = ::write(turns.go[1], "", 1) == 1 && readBytes(turns.done[0], 1);
    // Bounded, and only where the kill lands: a slow machine kills later
    // in the run, never wrongly.
    const auto wait = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(perSale * share(random)), std::chrono::seconds(1));
    std::this_thread::sleep_for(wait);
    ::kill(child, SIGKILL);
    turns.Close();
    EXPECT_TRUE(reported) << "round " << round << ": the child ended before its sale " << sales + 1;
    EXPECT_TRUE(told) << "round " << round;
    EXPECT_EQ(exitStatus(child), 128 + SIGKILL) << "round " << round;
  }
  EXPECT_EQ(exitStatus(issuer("k", kSales)), 0);
  expectNumbers1To(kSales);

  auto rows = db().Query(bg_, "SELECT number, xml FROM cfes ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t number = 0;
    std::string xml;
    if (auto st = s.Scan(number, xml); !st) return st;
    auto verified = sign::VerifyEnveloped(xml, sign::testing::Own().Certificate());
    EXPECT_TRUE(verified) << "number " << number << ": " << verified.error().message();
    return base::Ok();
  }));
  const auto check = ::tesk::testing::RunCommand({"sqlite3", at("ledger.sqlite"), "PRAGMA integrity_check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
}

// xSync failing on demand in SQLite's files: SQLite's own writes do not go
// through the files layer, so its faults cannot reach them. Files opened
// while the patch lives fail their sync while `fail` is set.
struct syncFaults {
  static inline std::atomic<bool> fail{false};
  static inline std::atomic<int> failed{0};

  static int xSync(sqlite3_file* f, int flags) {
    if (fail) {
      ++failed;
      return SQLITE_IOERR_FSYNC;
    }
    return tesk::testing::SqliteFilePatch::Unpatched(f->pMethods).xSync(f, flags);
  }
  static void patch(sqlite3_io_methods& m) { m.xSync = xSync; }
};

TEST_F(IssueCrashTest, ACommitWhoseSyncFailsIsIssuedOnceByTheRerun) {
  const std::string path = at("ledger.sqlite");
  ASSERT_TRUE(issue(sale(0), "k0"));
  ASSERT_TRUE(l_->Close());
  std::optional<tesk::testing::SqliteFilePatch> faults;
  faults.emplace("tesk-sync-faults", syncFaults::patch);
  {
    auto l = Open(path);
    ASSERT_TRUE(l) << l.error().message();
    syncFaults::fail = true;
    auto failed = l->Issue(bg_, request(sale(1), "k1"));
    syncFaults::fail = false;
    EXPECT_FALSE(failed);
    EXPECT_GT(syncFaults::failed, 0);
    // The same process runs it again on the same handle.
    auto again = l->Issue(bg_, request(sale(1), "k1"));
    EXPECT_TRUE(again) << again.error().message();
    ASSERT_TRUE(l->Close());
  }
  {
    auto l = Open(path);
    ASSERT_TRUE(l) << l.error().message();
    auto rerun = l->Issue(bg_, request(sale(1), "k1"));
    ASSERT_TRUE(rerun) << rerun.error().message();
    EXPECT_EQ(rerun->Number, 2);
    auto next = l->Issue(bg_, request(sale(2), "k2"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->Number, 3);
    ASSERT_TRUE(l->Close());
  }
  faults.reset();
  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  l_ = std::make_unique<Ledger>(std::move(*reopened));
  expectNumbers1To(3);
}

}  // namespace
}  // namespace tesk::ledger
