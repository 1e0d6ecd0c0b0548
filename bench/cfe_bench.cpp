// Building a CFE and reading it back at the largest size DGI allows: an
// e-Ticket of 700 lines, every check, the totals and the XML.
#include <benchmark/benchmark.h>

#include "internal/base/time.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/read.hpp"

namespace tesk::cfe {
namespace {

Issuer BenchIssuer() {
  Issuer i;
  i.ruc = "219999990016";
  i.name = "Ejemplo S.A.";
  i.branch_code = 1;
  i.address = "Av. 18 de Julio 1234";
  i.city = "Montevideo";
  i.department = "Montevideo";
  i.caes = {{.id = "90261234567", .type = ETicket, .series = "A", .from = 1, .to = 1000,
             .expires = "2027-12-31"}};
  return i;
}

Document Ticket700() {
  Document d;
  d.type = ETicket;
  d.series = "A";
  d.number = 1;
  d.issue_date = "2026-03-01";
  d.payment = "cash";
  for (int i = 0; i < 700; ++i) {
    Item item;
    item.name = "Artículo " + std::to_string(i + 1);
    item.quantity = base::Decimal::MustParse("1.5");
    item.unit_price = base::Decimal::MustParse(i % 2 ? "9.99" : "12.50");
    item.vat = i % 3 ? "basic" : "minimum";
    d.items.push_back(std::move(item));
  }
  return d;
}

const Options kOptions{.signed_at = base::FromCivil(2026, 3, 1, 14, 5, 9, 0, 0)};

void BM_Build700LineTicket(benchmark::State& state) {
  const Document doc = Ticket700();
  const Issuer issuer = BenchIssuer();
  for (auto _ : state) {
    auto r = Build(doc, issuer, kOptions);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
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
