// The ledger's two reads that the API's answers lean on most: the items
// search over a ledger of 10,000 sales (each search reads the newest 500
// back from their signed CFE), and the whole CFE record of every CFE of a
// day of 5,000. The sales are real signed e-Tickets: 50 different ones,
// each stored under 200 numbers, so that the fixture signs 50 times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/api/describe.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::api {
namespace {

constexpr int kSales = 10000;
constexpr int kKinds = 50;
const base::Time kDayOne = base::FromCivil(2026, 3, 1, 15, 0, 0, 0, 0);
const base::Time kDayTwo = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);

// A ledger of the sample emisor holding kSales e-Tickets: numbers 1 to
// 5,000 signed on 1 March, the others on 2 March, a second apart.
class tenThousandSales {
 public:
  tenThousandSales() : ledger_(open(dir_.path + "/219999990016.testing.sqlite")) {
    const std::vector<std::string> goods = {"Caja de cartón", "Cinta adhesiva", "Etiqueta térmica", "Bolsa kraft",
                                            "Film stretch", "Precinto"};
    std::vector<ledger::testing::CFERow> kinds;
    for (int k = 0; k < kKinds; ++k) {
      cfe::Document sale = cfe::samples::Ticket();
      sale.items.clear();
      for (int i = 0; i < 3; ++i) {
        const std::string& good = goods[(k + i) % goods.size()];
        sale.items.push_back(cfe::samples::Line(good + " " + std::to_string(k % 10 + i), std::to_string(i + 1),
                                                std::to_string(10 + k) + ".50", "basic"));
      }
      auto row = ledger::testing::SignedRow(cfe::samples::Emisor(), sale, kDayOne);
      if (!row) std::abort();
      kinds.push_back(std::move(*row));
    }
    std::vector<ledger::testing::CFERow> rows;
    rows.reserve(kSales);
    for (int n = 1; n <= kSales; ++n) {
      ledger::testing::CFERow row = kinds[n % kKinds];
      row.Number = n;
      row.SignedAt = (n <= kSales / 2 ? kDayOne : kDayTwo) + std::chrono::seconds(n);
      row.IssueDate.clear();
      rows.push_back(std::move(row));
    }
    if (!ledger::testing::InsertCFEs(ledger_, rows)) std::abort();
  }
  const ledger::Ledger& ledger() const { return ledger_; }

 private:
  static ledger::Ledger open(const std::string& path) {
    auto l = ledger::Create(path, "testing", kDayOne);
    if (!l || !ledger::testing::SetSampleEmisor(*l, kDayOne)) std::abort();
    return std::move(*l);
  }
  bench::TempDir dir_;
  ledger::Ledger ledger_;
};

const tenThousandSales& sales() {
  static const tenThousandSales s;
  return s;
}

void BM_SearchItemsOf10000Sales(benchmark::State& state) {
  const ledger::Ledger& l = sales().ledger();
  const std::string words = state.range(0) == 0 ? "" : "caja";
  for (auto _ : state) {
    auto found = l.SearchItems(base::Context::Background(), words, "");
    if (!found || found->Scanned != ledger::ItemsScanBound) std::abort();
    benchmark::DoNotOptimize(found);
  }
  state.counters["sales_read"] = static_cast<double>(ledger::ItemsScanBound);
  state.counters["per_sale"] = benchmark::Counter(static_cast<double>(ledger::ItemsScanBound),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  state.SetLabel(words.empty() ? "every item" : "words: caja");
}
BENCHMARK(BM_SearchItemsOf10000Sales)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DescribeCFEOfADayOf5000(benchmark::State& state) {
  const ledger::Ledger& l = sales().ledger();
  const base::Context bg = base::Context::Background();
  for (auto _ : state) {
    auto day = l.SignedOn(bg, "2026-03-02");
    if (!day || day->size() != kSales / 2) std::abort();
    for (const ledger::Listed& issued : *day) {
      auto described = DescribeCFE(bg, l, issued);
      if (!described) std::abort();
      benchmark::DoNotOptimize(described);
    }
  }
  state.counters["cfe"] = kSales / 2;
  state.counters["per_cfe"] = benchmark::Counter(kSales / 2.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_DescribeCFEOfADayOf5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::api
