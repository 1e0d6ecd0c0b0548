// The ledger's heaviest reads and writes of its numbering and issued CFE:
// annulling what an unused CAE of the widest range leaves (9,999,999 rows in
// one statement; reports the write-ahead log's growth beside the time), and
// the tallies and list of a day with 10,000 CFE.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

// The 10,000 rows below are signed kNow plus n seconds, so the last one falls at 17:46:40 and
// every row stays on 2026-03-02.
const base::Time kNow = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);

// Gives 0 when stat fails, as for a write-ahead log not yet created, so the growth is then counted
// from zero.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// A new ledger with a profile at `path`.
Ledger newLedger(const std::string& path) {
  auto l = Create(path, "testing", kNow);
  if (!l) std::abort();
  cfe::Issuer p;
  p.ruc = "211111110015";
  p.name = "Comercial Ejemplo S.A.";
  p.branch_code = 1;
  p.address = "Av. 18 de Julio 1234";
  p.city = "Montevideo";
  p.department = "Montevideo";
  if (!l->SetProfile(base::Context::Background(), p, kNow)) std::abort();
  return std::move(*l);
}

// Only AnnulUnused is timed: the ledger, its CAE of range 1 to 9,999,999 with nothing issued, and
// the checks and close all run paused; the CAE expired on 2026-02-28, before kNow.
void BM_AnnulUnusedWidestCAE(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  int64_t wal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempDir dir;
    const std::string path = dir.path + "/211111110015.testing.sqlite";
    Ledger l = newLedger(path);
    const cfe::CAE widest{.id = "90250000001", .type = 101, .series = "A", .from = 1, .to = 9999999,
                          .expires = "2026-02-28"};
    if (!l.AddCAE(ctx, widest, kNow)) std::abort();
    // Read after AddCAE, so the reported growth is only the annulment's own write.
    const int64_t before = fileSize(path + "-wal");
    state.ResumeTiming();
    auto annulled = l.AnnulUnused(ctx, widest.id, "2026-03-02", "expired", false, kNow);
    state.PauseTiming();
    // Aborts unless the annulment reached the range's last number.
    if (!annulled || annulled->Last != 9999999) std::abort();
    wal = fileSize(path + "-wal") - before;
    (void)l.Close();
    state.ResumeTiming();
  }
  state.counters["wal_MiB"] = static_cast<double>(wal) / (1024.0 * 1024.0);
  state.counters["rows"] = 9999999;
}
BENCHMARK(BM_AnnulUnusedWidestCAE)->Iterations(1)->Unit(benchmark::kSecond);

// A ledger holding 10,000 CFE signed on 2 March: e-Tickets reported only,
// e-Facturas sent in sobres of 100, some with verdicts, some rejected.
class dayOf10000 {
 public:
  // Odd n becomes e-Ticket (n+1)/2 and even n e-Factura n/2, so each type is numbered 1 to 5,000;
  // n = 7 gives e-Ticket 4 and n = 8 e-Factura 4.
  dayOf10000() : ledger_(newLedger(dir_.path + "/211111110015.testing.sqlite")) {
    std::vector<testing::CFERow> rows;
    for (int n = 1; n <= 10000; ++n) {
      const bool factura = n % 2 == 0;
      rows.push_back({.Type = factura ? 111 : 101, .Number = factura ? n / 2 : (n + 1) / 2,
                      .SignedAt = kNow + std::chrono::seconds(n), .MustSend = factura,
                      .XML = std::string(6000, 'x')});
    }
    auto ids = testing::InsertCFEs(ledger_, rows);
    if (!ids) std::abort();
    std::vector<int64_t> facturas;
    // Rows alternate starting with an e-Ticket, so the odd positions of the returned ids are taken
    // as the e-Facturas.
    for (size_t i = 1; i < ids->size(); i += 2) facturas.push_back((*ids)[i]);
    // With 5,000 e-Facturas the bound is 2,500, giving 25 sobres of 100 from the first half; the
    // other 2,500 get no sobre.
    for (size_t first = 0; first + 100 <= facturas.size() / 2; first += 100) {
      std::vector<int64_t> batch(facturas.begin() + first, facturas.begin() + first + 100);
      auto env = testing::InsertEnvelope(ledger_, batch);
      if (!env || !testing::InsertEnvelopeReceipt(ledger_, *env, "AS")) std::abort();
      for (int64_t id : batch) {
        // An id divisible by 7 gets BE and any other AE.
        if (!testing::InsertVerdict(ledger_, id, *env, id % 7 == 0 ? "BE" : "AE")) std::abort();
      }
    }
  }
  const Ledger& ledger() const { return ledger_; }

 private:
  bench::TempDir dir_;
  Ledger ledger_;
};

const dayOf10000& day() {
  // Built on the first call and shared by both benchmarks below, so the 10,000 inserts are never
  // timed.
  static const dayOf10000 d;
  return d;
}

void BM_TalliesOfADay(benchmark::State& state) {
  const Ledger& l = day().ledger();
  for (auto _ : state) {
    auto t = l.Tallies(base::Context::Background(), "2026-03-02");
    // Aborts unless exactly two tallies come back, one entry for each of the two CFE types
    // inserted.
    if (!t || t->size() != 2) std::abort();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TalliesOfADay)->Unit(benchmark::kMillisecond);

void BM_SignedOnADay(benchmark::State& state) {
  const Ledger& l = day().ledger();
  for (auto _ : state) {
    auto list = l.SignedOn(base::Context::Background(), "2026-03-02");
    if (!list || list->size() != 10000) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SignedOnADay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::ledger
