// The buyers' searches over a ledger of 100,000 CFE (by document, and by a
// word that a tenth of the buyers' names share), and the migration of a
// ledger left at schema version 18 with 100,000 signed CFE, whose two fills
// read every CFE's receptor back from its XML.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "bench/bench_support.hpp"
#include "bench/old_ledger.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

constexpr int kCFE = 100000;
const base::Time kNow = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);

// The buyer of the n-th CFE: 5,000 buyers, one in ten a "Comercial", a
// fifth of the CFE to consumers without a document.
std::string buyerDocument(int n) { return n % 5 == 0 ? "" : base::Format("2100%08d", n % 5000); }
std::string buyerName(int n) {
  if (n % 5 == 0) return "";
  const int b = n % 5000;
  return b % 10 == 1 ? base::Format("Comercial %d S.A.", b) : base::Format("Distribuidora %d del Este SRL", b);
}

// A ledger holding kCFE e-Facturas, a hundred a day, each with XML of a
// signed CFE's size.
class searchLedger {
 public:
  searchLedger() : ledger_(make(dir_.path + "/211111110015.testing.sqlite")) {
    // One CAE for all: a row without one gets a CAE of its own number.
    if (!LedgerAccess::db(ledger_).Exec(base::Context::Background(),
                                        "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) VALUES "
                                        "('90260000001', 111, 'A', 1, 1000000, '2027-01-01', '2026-01-01T00:00:00Z')")) {
      std::abort();
    }
    std::vector<testing::CFERow> rows;
    rows.reserve(kCFE);
    for (int n = 1; n <= kCFE; ++n) {
      const std::string name = buyerName(n);
      rows.push_back({.Type = cfe::EFactura,
                      .Number = n,
                      .CAEID = "90260000001",
                      .SignedAt = base::FromCivil(2026, 1, 1, 15, 0, 0, 0, 0) + std::chrono::minutes(n * 1440 / 1000),
                      .XML = std::string(6000, 'x'),
                      .ReceptorDocument = buyerDocument(n),
                      .ReceptorName = name,
                      .ReceptorNameKey = NameKey(name)});
    }
    if (!testing::InsertCFEs(ledger_, rows)) std::abort();
    if (!LedgerAccess::db(ledger_).Exec(base::Context::Background(), "ANALYZE")) std::abort();
  }
  const Ledger& ledger() const { return ledger_; }

 private:
  static Ledger make(const std::string& path) {
    auto l = Create(path, "testing", kNow);
    if (!l) std::abort();
    return std::move(*l);
  }
  bench::TempDir dir_;
  Ledger ledger_;
};

const searchLedger& searched() {
  static const searchLedger s;
  return s;
}

void BM_IssuedToOfABuyer(benchmark::State& state) {
  const Ledger& l = searched().ledger();
  for (auto _ : state) {
    auto found = l.IssuedTo(base::Context::Background(), " 210000001234 ", "", "");
    if (!found || found->size() != 20) std::abort();
    benchmark::DoNotOptimize(found);
  }
  state.counters["cfe_in_ledger"] = kCFE;
}
BENCHMARK(BM_IssuedToOfABuyer)->Unit(benchmark::kMillisecond);

void BM_IssuedToNamedCommonWord(benchmark::State& state) {
  const Ledger& l = searched().ledger();
  size_t listed = 0;
  for (auto _ : state) {
    auto found = l.IssuedToNamed(base::Context::Background(), "comercial", "", "");
    if (!found || found->Receptors.size() != 500) std::abort();
    listed = found->Listed.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["cfe_in_ledger"] = kCFE;
  state.counters["found"] = static_cast<double>(listed);
}
BENCHMARK(BM_IssuedToNamedCommonWord)->Unit(benchmark::kMillisecond);

// A CFE signed to the n-th buyer as far as the fills read it, padded to a
// signed CFE's size.
std::string signedTo(int n) {
  std::string receptor;
  const std::string document = buyerDocument(n), name = buyerName(n);
  if (!document.empty()) {
    receptor = "<Receptor><TipoDocRecep>2</TipoDocRecep><CodPaisRecep>UY</CodPaisRecep><DocRecep>" + document +
               "</DocRecep><RznSocRecep>" + name + "</RznSocRecep></Receptor>";
  }
  return "<CFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><eFact><TmstFirma>2026-03-02T12:00:00-03:00"
         "</TmstFirma><Encabezado><IdDoc><TipoCFE>111</TipoCFE><Serie>A</Serie><Nro>" +
         std::to_string(n) + "</Nro><FchEmis>2026-03-02</FchEmis><FmaPago>1</FmaPago></IdDoc>" + receptor +
         "</Encabezado><Detalle><Item><NroLinDet>1</NroLinDet><IndFact>3</IndFact><NomItem>" + std::string(4000, 'x') +
         "</NomItem><Cantidad>1</Cantidad><UniMed>N/A</UniMed><PrecioUnitario>100</PrecioUnitario>"
         "<MontoItem>100</MontoItem></Item></Detalle></eFact></CFE>";
}

// A ledger file left at version 18 by an older program, holding kCFE
// signed CFE; copied afresh for each run.
const std::string& version18File() {
  static bench::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.path + "/v18.sqlite";
    bench::MakeOldLedger(p, 18, kCFE, "2026-03-02", [](int n) { return signedTo(n); });
    return p;
  }();
  return path;
}

void BM_MigrateVersion18With100000CFE(benchmark::State& state) {
  const std::string& source = version18File();
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempDir dir;
    const std::string copy = dir.path + "/ledger.sqlite";
    std::filesystem::copy_file(source, copy);
    auto db = sys::Database::Open(copy);
    if (!db) std::abort();
    state.ResumeTiming();
    auto st = sys::Migrate(*db, schema());
    state.PauseTiming();
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    int64_t keyed = 0;
    if (!db->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM cfes WHERE receptor_name_key IS NOT NULL")
             .Scan(keyed) ||
        keyed != kCFE / 5 * 4) {
      std::abort();
    }
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["cfe"] = kCFE;
}
BENCHMARK(BM_MigrateVersion18With100000CFE)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tesk::ledger
