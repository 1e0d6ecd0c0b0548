// The operations database under the load of the server's writers: 4 and 8
// processes raising, reporting and mirroring on one file for 10 seconds.
// Reports the writes per second of all of them together and the writes that
// failed (a busy file past the 10-second timeout counts there; there should
// be none).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/base/format.hpp"
#include "internal/opslog/opslog.hpp"

namespace {

using namespace std::chrono_literals;

struct Counts {
  std::atomic<int64_t> writes{0};
  std::atomic<int64_t> failures{0};
};

// One writer's loop: a raise, a report of two findings and a mirror of
// three alerts of its own ledger, over and over until `until`.
void writer(const std::string& path, int n, std::chrono::steady_clock::time_point until, Counts& counts) {
  auto db = tesk::opslog::DB::Open(path);
  if (!db) {
    counts.failures++;
    return;
  }
  const auto bg = tesk::base::Context::Background();
  const std::string scope = tesk::base::Format("2100000000%02d.production", n);
  auto now = tesk::base::FromCivil(2026, 3, 7, 12, 0, 0, 0, 0);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    now += 1s;
    const bool raised = db->Raise(bg, "unit", "", "unit_failed", tesk::base::Format("unit-%d.service", i % 7),
                                  "failed", "falló", now)
                            .has_value();
    const bool reported = db->Report(bg, "host-check", "",
                                     {{"disk_full", "/", "full", "lleno"},
                                      {"backup_stale", tesk::base::Format("db-%d", i % 3), "stale", "viejo"}},
                                     now)
                              .has_value();
    std::vector<tesk::opslog::LedgerAlert> alerts;
    for (int a = 0; a < 3; ++a) {
      alerts.push_back({.ID = (i + a) % 5 + 1, .Found = {"report_late", tesk::base::Format("day %d", (i + a) % 5), "late", "atrasado"},
                        .Audience = "both", .OpenedAt = now});
    }
    const bool mirrored = db->Mirror(bg, scope, alerts, now).has_value();
    counts.writes += 3;
    counts.failures += !raised + !reported + !mirrored;
  }
}

void BM_OpslogWriters(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const tesk::bench::TempDir dir;
  const std::string path = dir.path + "/ops.sqlite";
  auto* counts = static_cast<Counts*>(
      ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (counts) Counts;
  for (auto _ : state) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<pid_t> children;
    for (int n = 0; n < processes; ++n) {
      const pid_t child = ::fork();
      if (child == 0) {
        writer(path, n, until, *counts);
        ::_exit(0);
      }
      children.push_back(child);
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
  }
  state.counters["writes_per_second"] = benchmark::Counter(static_cast<double>(counts->writes.load()) / 10.0);
  state.counters["failures"] = static_cast<double>(counts->failures.load());
  ::munmap(counts, sizeof(Counts));
}
BENCHMARK(BM_OpslogWriters)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
