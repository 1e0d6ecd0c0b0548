// The month summary and its workbook for a large emisor: 5,000 and 20,000
// CFE issued in the month with 2,000 received. Time and the growth of peak
// resident memory should both grow linearly with the number of CFE.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/monthly/summary.hpp"
#include "internal/monthly/testing.hpp"
#include "internal/monthly/workbook.hpp"

namespace tesk::monthly {
namespace {

struct month {
  std::vector<Issued> issued;
  std::vector<Received> received;
};

const month& Month(int issued) {
  static std::map<int, month> months;
  auto [it, fresh] = months.try_emplace(issued);
  if (fresh) it->second = {testing::ManyIssued(issued), testing::ManyReceived(2000)};
  return it->second;
}

// Runs `step` under the benchmark's loop, with the growth of peak memory
// over what was resident before as a counter.
template <class F>
void Measured(benchmark::State& state, F step) {
  malloc_trim(0);
  const double base = bench::statusMiB("VmRSS");
  bench::resetPeak();
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("failed");
      break;
    }
  }
  state.counters["peak_growth_MiB"] = bench::statusMiB("VmHWM") - base;
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 2000));
}

void BM_BuildMonth(benchmark::State& state) {
  const month& m = Month(static_cast<int>(state.range(0)));
  Measured(state, [&] {
    auto s = Build("2025-03", m.issued, m.received, true);
    benchmark::DoNotOptimize(s);
    return s.has_value();
  });
}
BENCHMARK(BM_BuildMonth)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SpreadsheetMonth(benchmark::State& state) {
  const month& m = Month(static_cast<int>(state.range(0)));
  const Summary s = *Build("2025-03", m.issued, m.received, true);
  size_t size = 0;
  Measured(state, [&] {
    auto book = Spreadsheet(s, {"Emisor S.A.", "219999990016", false});
    if (book) size = book->size();
    benchmark::DoNotOptimize(book);
    return book.has_value();
  });
  state.counters["xlsx_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SpreadsheetMonth)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::monthly
