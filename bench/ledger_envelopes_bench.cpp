// Packing a ledger's 10,000 unsent CFE into sobres to DGI: reading them,
// building 40 sobres of 250 signed e-Tickets and recording them in one
// write. Each iteration works on a fresh copy of the filled ledger. Besides
// the time, the counters give the sobres' total size and the growth of
// resident memory while building (its peak restarted first), which should
// stay near that size: the sobres are the result, and each CFE is read only
// for the sobre that holds it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sign/testing.hpp"

namespace tesk::ledger {
namespace {

constexpr int kCFE = 10'000;
const base::Time kSigned = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
const base::Time kNow = base::FromCivil(2026, 3, 2, 18, 0, 0, 0, 0);

// A ledger of the sample emisor holding kCFE must-send e-Tickets, written
// once to a file that each iteration copies.
struct filled {
  std::string dir;
  std::string path;

  filled() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tesk-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/filled.sqlite";
    auto l = Create(path, "testing", kNow);
    if (!l || !testing::SetSampleEmisor(*l, kNow)) std::abort();
    // 250 distinct signed tickets, each used for 40 numbers: the sobre
    // builder reads every CFE all the same.
    std::vector<std::string> signed_;
    for (int n = 1; n <= 250; ++n) {
      cfe::Document sale = cfe::samples::Ticket();
      sale.number = n;
      sale.issue_date = "2026-03-02";
      auto row = testing::SignedRow(cfe::samples::Emisor(), sale, kSigned);
      if (!row) std::abort();
      signed_.push_back(row->XML);
    }
    std::vector<testing::CFERow> rows;
    for (int n = 1; n <= kCFE; ++n) {
      rows.push_back({.Number = n, .SignedAt = kSigned, .MustSend = true, .XML = signed_[(n - 1) % 250]});
    }
    if (!testing::InsertCFEs(*l, rows) || !l->Close()) std::abort();
  }
  ~filled() { std::filesystem::remove_all(dir); }
};

const filled& Filled() {
  static const filled f;
  return f;
}

void BM_BuildEnvelopes10000(benchmark::State& state) {
  const filled& f = Filled();
  const base::Context ctx = base::Context::Background();
  const sign::Credentials& creds = sign::testing::Own();
  int copy = 0;
  double growth = 0;
  int64_t bytes = 0, sobres = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = f.dir + "/copy" + std::to_string(++copy) + ".sqlite";
    std::optional<Ledger> l;
    {
      auto src = Open(f.path);
      if (!src || !src->CopyTo(ctx, path) || !src->Close()) std::abort();
      auto opened = Open(path);
      if (!opened) std::abort();
      l.emplace(std::move(*opened));
    }
    malloc_trim(0);
    const double base = bench::statusMiB("VmRSS");
    bench::resetPeak();
    state.ResumeTiming();

    auto built = l->BuildEnvelopes(ctx, "214844360018", creds, kNow);

    state.PauseTiming();
    growth = bench::statusMiB("VmHWM") - base;
    if (!built || built->size() != kCFE / 250) std::abort();
    bytes = 0;
    for (const Envelope& e : *built) bytes += e.Size;
    sobres = static_cast<int64_t>(built->size());
    built->clear();
    (void)l->Close();
    l.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    state.ResumeTiming();
  }
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["sobres"] = static_cast<double>(sobres);
  state.counters["sobres_MiB"] = mib;
  state.counters["peak_growth_MiB"] = growth;
  state.counters["peak_per_sobre_byte"] = mib > 0 ? growth / mib : 0;
  state.counters["CFE/s"] = benchmark::Counter(kCFE, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildEnvelopes10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::ledger
