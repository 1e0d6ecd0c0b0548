// Reading and writing a sale-sized JSON document: a header and 50 item
// lines of 8 keys each, numbers written like 123.45.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.hpp"

namespace tesk::base::json {
namespace {

// Builds the document once: the receiver's name carries "<", "&" and accented letters and the
// notes end in an escaped newline, so string reading meets more than plain ASCII.
std::string SaleDocument() {
  std::string s = R"({"type":111,"series":"A","number":1234567,"date":"2026-03-01","currency":"UYU",)"
                  R"("receiver":{"doc_type":2,"doc":"211234560018","name":"Cliente S.A. <ventas & más>",)"
                  R"("address":"Av. 18 de Julio 1234","city":"Montevideo"},"items":[)";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) s += ",";
    // Item i gets code SKU-(1000+i), quantity (i%7+1).5 and amount (432+i).08; for i = 3 that is
    // SKU-1003, 4.5 and 435.08.
    s += R"({"code":"SKU-)" + std::to_string(1000 + i) + R"(","name":"Artículo número )" +
         std::to_string(i) + R"(","quantity":)" + std::to_string(i % 7 + 1) +
         R"(.5,"unit":"N/A","unit_price":123.45,"discount":0.00,"vat":"basic","amount":)" +
         std::to_string(432 + i) + R"(.08})";
  }
  s += R"(],"totals":{"net":21750.00,"vat":4785.00,"total":26535.00},"notes":"Gracias por su compra\n"})";
  return s;
}

void BM_JSONParseSale(benchmark::State& state) {
  const std::string doc = SaleDocument();
  for (auto _ : state) {
    auto v = Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  // Counts the document's bytes for each iteration, so the report shows parsing throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_JSONParseSale);

void BM_JSONDumpSale(benchmark::State& state) {
  // Parsed once before the loop, so only the dump is timed.
  const Value v = *Parse(SaleDocument());
  for (auto _ : state) {
    std::string s = Dump(v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_JSONDumpSale);

void BM_JSONDumpIndentSale(benchmark::State& state) {
  const Value v = *Parse(SaleDocument());
  for (auto _ : state) {
    std::string s = DumpIndent(v, "  ");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_JSONDumpIndentSale);

void BM_JSONFindInLine(benchmark::State& state) {
  const Value v = *Parse(SaleDocument());
  const Value& items = *v.Find("items");
  for (auto _ : state) {
    size_t n = 0;
    // Adds up the sizes of the 50 unit prices' text, giving the loop a result that DoNotOptimize
    // can keep.
    for (const Value& item : items.items()) n += item.Find("unit_price")->text().size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_JSONFindInLine);

}  // namespace
}  // namespace tesk::base::json
