// What the server's hourly units pay per ledger for `tesk-server notify
// --ledger L` with nothing due: the whole process (start-up, mail settings,
// opening and migrating check of the ledger, reading its profile and open
// alerts), against the floor measured in the same run, the start-up of
// `tesk-server version`, which opens nothing. Reports both per run and the
// share of the run that is the command's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/base/context.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sys/process.hpp"

namespace tesk::cli {
namespace {

using clock_ = std::chrono::steady_clock;
constexpr int kRuns = 20;

// The milliseconds of kRuns runs of `argv`; -1 when one fails.
double runs(const std::vector<std::string>& argv, const sys::ProcessOptions& options) {
  const base::Context bg = base::Context::Background();
  const auto start = clock_::now();
  for (int i = 0; i < kRuns; ++i) {
    auto ran = sys::RunProcess(bg, argv, options);
    if (!ran || ran->exit_status != 0) return -1;
  }
  return std::chrono::duration<double, std::milli>(clock_::now() - start).count();
}

void BM_NotifyNothingDue(benchmark::State& state) {
  const base::Context bg = base::Context::Background();
  bench::TempDir dir;
  const std::string path = dir.path + "/219999990016.testing.sqlite";
  {
    auto l = ledger::Create(path, "testing", cfe::samples::SignedAt());
    if (!l) std::abort();
    cfe::Issuer profile = cfe::samples::Emisor();
    profile.caes.clear();
    profile.alert_emails = {"avisos@example.com"};
    if (!l->SetProfile(bg, profile, cfe::samples::SignedAt())) std::abort();
    (void)l->Close();
  }
  const sys::ProcessOptions options{.env = {"TESK_MAIL_FROM=tesk@example.com", "TESK_OPS_EMAILS=ops@example.com",
                                            "AWS_ACCESS_KEY_ID=AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY=secret",
                                            "TESK_SES_ENDPOINT=http://127.0.0.1:9"}};
  double notify = 0, floor = 0;
  for (auto _ : state) {
    notify = runs({TESK_SERVER_BINARY, "notify", "--ledger", path}, options);
    floor = runs({TESK_SERVER_BINARY, "version"}, options);
    if (notify < 0 || floor < 0) {
      state.SkipWithError("a run of tesk-server failed");
      return;
    }
    state.SetIterationTime(notify / kRuns / 1000);
  }
  state.counters["notify_ms_per_run"] = notify / kRuns;
  state.counters["startup_floor_ms"] = floor / kRuns;
  state.counters["own_ms_per_run"] = (notify - floor) / kRuns;
}
BENCHMARK(BM_NotifyNothingDue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::cli
