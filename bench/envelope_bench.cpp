// Building the largest sobre: 250 signed e-Tickets whose lines bring the
// sobre just under DGI's 2,000,000 bytes. Each CFE is cut out of its
// document, parsed once for its checks and copied once into a buffer of the
// sobre's exact size. Besides the time, the counters give the sobre's size
// and the growth of resident memory while building (its peak is restarted
// first, so the fixture's own making does not count); the growth should stay
// close to the sobre's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::envelope {
namespace {

struct fixture {
  std::shared_ptr<EVP_PKEY> key;
  std::optional<sign::Credentials> creds;
  Header header;
  std::vector<std::string> cfes;
};

// A signed e-Ticket numbered `number` with `lines` lines.
std::string ticket(const sign::Credentials& creds, int64_t number, int lines) {
  cfe::Issuer emisor = cfe::samples::Emisor();
  emisor.ruc = "219999990016";
  cfe::Document d = cfe::samples::Ticket();
  d.number = number;
  d.items.clear();
  for (int i = 0; i < lines; ++i) {
    d.items.push_back(cfe::samples::Line("Artículo de prueba número " + std::to_string(i), "3", "125.75", "basic"));
  }
  auto built = cfe::Build(d, emisor, {.signed_at = cfe::samples::SignedAt()});
  return *sign::SignCFE(built->xml, creds);
}

const fixture& Fixture() {
  static const fixture f = [] {
    fixture out;
    out.key = bench::rsaKey();
    out.creds = bench::selfSigned(out.key.get());
    out.header = {.receiver_ruc = "214844360018",
                  .issuer_ruc = "219999990016",
                  .id = 1,
                  .created = cfe::samples::SignedAt(),
                  .certificate = out.creds->Certificate()};
    // As many lines as keep 250 CFE (numbered up to 250) under the limit,
    // with room for the caratula.
    const size_t one = ticket(*out.creds, 100, 1).size(), two = ticket(*out.creds, 100, 2).size();
    const size_t budget = (MaxBytes - 4000) / MaxCFE;
    const int lines = 1 + static_cast<int>((budget - one) / (two - one));
    for (int i = 1; i <= MaxCFE; ++i) out.cfes.push_back(ticket(*out.creds, i, lines));
    return out;
  }();
  return f;
}

void BM_BuildSobre250(benchmark::State& state) {
  const fixture& f = Fixture();
  size_t size = 0;
  // Hand freed memory back first, so that resident memory follows what
  // the build holds.
  malloc_trim(0);
  const double base = bench::statusMiB("VmRSS");
  bench::resetPeak();
  bench::InstructionCount count("sobre of 250 CFE");
  for (auto _ : state) {
    auto sobre = Build(f.header, f.cfes);
    if (!sobre) {
      state.SkipWithError(sobre.error().message().c_str());
      break;
    }
    size = sobre->size();
    benchmark::DoNotOptimize(sobre);
  }
  count.Stop(state.iterations(), static_cast<int64_t>(f.cfes.size()));
  const double peak = bench::statusMiB("VmHWM");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["sobre_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["peak_growth_MiB"] = peak - base;
}
BENCHMARK(BM_BuildSobre250)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::envelope
