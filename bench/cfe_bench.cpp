// Building a CFE and reading it back at the largest size DGI allows: an
// e-Ticket of 700 lines, every check, the totals and the XML. The build
// reports its heap allocations beside the time.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/bench_support.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/read.hpp"
#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

// The sample emisor with only its e-Ticket CAE.
Issuer BenchIssuer() {
  Issuer i = samples::Emisor();
  i.caes = {samples::CAEFor(ETicket)};
  return i;
}

// The sample cash e-Ticket A-1 with 700 lines instead of its one.
Document Ticket700() {
  Document d = samples::Ticket();
  d.items.clear();
  for (int i = 0; i < 700; ++i) {
    d.items.push_back(samples::Line("Artículo " + std::to_string(i + 1), "1.5", i % 2 ? "9.99" : "12.50",
                                    i % 3 ? "basic" : "minimum"));
  }
  return d;
}

const Options kOptions{.signed_at = base::FromCivil(2026, 3, 1, 14, 5, 9, 0, 0)};

void BM_Build700LineTicket(benchmark::State& state) {
  const Document doc = Ticket700();
  const Issuer issuer = BenchIssuer();
  bench::InstructionCount count("build 700-line e-Ticket");
  const int64_t allocations = bench::Allocations();
  for (auto _ : state) {
    auto r = Build(doc, issuer, kOptions);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  count.Stop(state.iterations());
  state.counters["allocs"] = static_cast<double>(bench::Allocations() - allocations) /
                             static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_Build700LineTicket);

void BM_ReadDocument700LineTicket(benchmark::State& state) {
  auto built = Build(Ticket700(), BenchIssuer(), kOptions);
  if (!built) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto doc = ReadDocument(built->xml);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * built->xml.size()));
}
BENCHMARK(BM_ReadDocument700LineTicket);

}  // namespace
}  // namespace tesk::cfe
