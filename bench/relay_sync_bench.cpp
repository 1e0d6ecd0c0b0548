// One scheduled run of a ledger holding 10,000 unsent CFE and a year of
// daily reports never sent, against an in-memory DGI that answers at once:
// 40 sobres built and sent, their verdicts asked for and recorded, 365
// reports built, signed and sent. Each iteration works on a fresh copy of
// the filled ledger.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/relay/sync.hpp"
#include "internal/relay/testing.hpp"
#include "internal/sign/testing.hpp"

namespace tesk::relay {
namespace {

constexpr int kCFE = 10'000;
constexpr int kPerSobre = 250;
const base::Time kSigned = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
const base::Time kNow = base::FromCivil(2026, 3, 3, 15, 0, 0, 0, 0);

struct filled {
  bench::TempDir tmp;
  std::string dir = tmp.path;
  std::string path = dir + "/filled.sqlite";

  filled() {
    const base::Time made = base::FromCivil(2025, 3, 1, 12, 0, 0, 0, 0);
    auto l = ledger::Create(path, "testing", made);
    if (!l || !ledger::testing::SetSampleEmisor(*l, made)) std::abort();
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    emisor.reports_since = "2025-03-03";
    if (!l->SetProfile(base::Context::Background(), emisor, made)) std::abort();
    std::vector<std::string> signed_;
    for (int n = 1; n <= kPerSobre; ++n) {
      cfe::Document sale = cfe::samples::Ticket();
      sale.number = n;
      sale.issue_date = "2026-03-02";
      auto row = ledger::testing::SignedRow(cfe::samples::Emisor(), sale, kSigned);
      if (!row) std::abort();
      signed_.push_back(row->XML);
    }
    std::vector<ledger::testing::CFERow> rows;
    for (int n = 1; n <= kCFE; ++n) {
      rows.push_back({.Number = n, .SignedAt = kSigned, .MustSend = true, .XML = signed_[(n - 1) % kPerSobre]});
    }
    if (!ledger::testing::InsertCFEs(*l, rows) || !l->Close()) std::abort();
  }
};

const filled& Filled() {
  static const filled f;
  return f;
}

// DGI receiving every sobre and accepting every CFE and report. Sobre n
// (its reception id) holds e-Tickets A-(250(n-1)+1) to A-250n.
void answerAll(testing::FakeDGI& dgi, int64_t& received) {
  dgi.envelopes = [&received](std::string_view) {
    return dgi::EnvelopeReceipt{.status = "AS", .reception_id = ++received, .token = "t", .raw = "<ACKSobre/>"};
  };
  dgi.queries = [](int64_t reception, std::string_view) {
    dgi::EnvelopeStates s{.reception_id = reception, .raw = "<ACKCFE/>"};
    for (int i = 1; i <= kPerSobre; ++i) {
      s.cfe.push_back({.ordinal = i, .type = 101, .series = "A", .number = (reception - 1) * kPerSobre + i,
                       .status = "AE"});
    }
    return s;
  };
  dgi.reports = [](std::string_view) { return dgi::ReportReceipt{.status = "AR", .raw = "<ACKRepDiario/>"}; };
}

void BM_Sync10000CFEAndAYearOfReports(benchmark::State& state) {
  const filled& f = Filled();
  const base::Context ctx = base::Context::Background();
  int copy = 0;
  SyncResult last;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = f.dir + "/copy" + std::to_string(++copy) + ".sqlite";
    std::optional<ledger::Ledger> l;
    {
      auto src = ledger::Open(f.path);
      if (!src || !src->CopyTo(ctx, path) || !src->Close()) std::abort();
      auto opened = ledger::Open(path);
      if (!opened) std::abort();
      l.emplace(std::move(*opened));
    }
    testing::FakeDGI dgi;
    int64_t received = 0;
    answerAll(dgi, received);
    state.ResumeTiming();

    auto run = Sync(ctx, *l, dgi, sign::testing::Own(), {.Now = kNow, .WarnBefore = std::chrono::hours(6)});

    state.PauseTiming();
    if (!run || run->EnvelopesSent != kCFE / kPerSobre || run->VerdictsNew != kCFE) std::abort();
    last = std::move(*run);
    (void)l->Close();
    l.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    state.ResumeTiming();
  }
  state.counters["sobres"] = static_cast<double>(last.EnvelopesSent);
  state.counters["reports"] = static_cast<double>(last.ReportsSent.size());
}
BENCHMARK(BM_Sync10000CFEAndAYearOfReports)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::relay
