// Totals of the largest sale a build takes: a 700-line e-Ticket with prices
// including VAT, over both rates, as a build computes them (rounding line,
// line amounts, totals).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/cfe/totals.hpp"

namespace tesk::cfe {
namespace {

Document LargeTicket() {
  Document doc;
  doc.type = ETicket;
  doc.prices_include_vat = true;
  for (int i = 0; i < 700; ++i) {
    Item item;
    item.name = "Artículo " + std::to_string(i);
    item.quantity = base::Decimal(mpz_class(1 + i % 7) * 1000 + i % 1000, 3);  // 1.000 to 7.999
    item.unit_price = base::Decimal(mpz_class(1999 + 37 * i), 2);
    item.vat = i % 3 == 0 ? "minimum" : "basic";
    if (i % 10 == 0) item.discount = base::Decimal(mpz_class(50), 2);
    doc.items.push_back(std::move(item));
  }
  return doc;
}

void BM_TotalsOf700LineTicket(benchmark::State& state) {
  const Document doc = LargeTicket();
  std::vector<base::Decimal> amounts;
  for (auto _ : state) {
    Rounded r = withRounding(doc);
    amounts.clear();
    for (const Item& item : r.document.items) amounts.push_back(lineAmount(item));
    Totals t = computeTotals(r.document, amounts);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(doc.items.size()));
}
BENCHMARK(BM_TotalsOf700LineTicket);

// The totals alone, from line amounts already computed.
void BM_ComputeTotals700(benchmark::State& state) {
  const Document doc = LargeTicket();
  std::vector<base::Decimal> amounts;
  for (const Item& item : doc.items) amounts.push_back(lineAmount(item));
  for (auto _ : state) {
    Totals t = computeTotals(doc, amounts);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ComputeTotals700);

}  // namespace
}  // namespace tesk::cfe
