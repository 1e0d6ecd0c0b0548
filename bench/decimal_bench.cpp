// Decimal arithmetic at the sizes money takes: amounts of a few digits
// with two decimals, rates with up to six.
#include <benchmark/benchmark.h>

#include "internal/base/decimal.hpp"

namespace tesk::base {
namespace {

void BM_DecimalParse(benchmark::State& state) {
  for (auto _ : state) {
    auto d = Decimal::Parse("12345.67");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecimalParse);

void BM_DecimalAdd(benchmark::State& state) {
  // 0.125 has three decimals against the two of 12345.67, so the sum has to bring both to one
  // scale. The next benchmark times the case where no scaling is needed.
  const Decimal a = Decimal::MustParse("12345.67"), b = Decimal::MustParse("0.125");
  for (auto _ : state) {
    Decimal c = a + b;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecimalAdd);

void BM_DecimalAddSameScale(benchmark::State& state) {
  const Decimal a = Decimal::MustParse("12345.67"), b = Decimal::MustParse("0.12");
  for (auto _ : state) {
    Decimal c = a + b;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecimalAddSameScale);

void BM_DecimalMul(benchmark::State& state) {
  // 999.00 × 0.22 = 219.7800, with four decimals, which is the value the rounding benchmark below
  // starts from.
  const Decimal a = Decimal::MustParse("999.00"), b = Decimal::MustParse("0.22");
  for (auto _ : state) {
    Decimal c = a * b;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecimalMul);

void BM_DecimalRound(benchmark::State& state) {
  const Decimal a = Decimal::MustParse("219.7800");
  for (auto _ : state) {
    Decimal c = a.Round(2);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecimalRound);

void BM_DecimalDiv(benchmark::State& state) {
  // 100 / 40.5 = 200 / 81, which has no finite decimal expansion, so Div has to stop at some
  // precision.
  const Decimal a = Decimal::MustParse("100"), b = Decimal::MustParse("40.5");
  for (auto _ : state) {
    auto c = a.Div(b);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecimalDiv);

void BM_DecimalString(benchmark::State& state) {
  // Four decimals, two of them trailing zeros.
  const Decimal a = Decimal::MustParse("1234.5000");
  for (auto _ : state) {
    std::string s = a.String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecimalString);

void BM_DecimalStringFixed(benchmark::State& state) {
  // Going from three decimals to two means a digit is dropped, not only padded.
  const Decimal a = Decimal::MustParse("1234.567");
  for (auto _ : state) {
    std::string s = a.StringFixed(2);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecimalStringFixed);

// A sale's line loop: quantity × price, rounded, summed.
void BM_DecimalLineTotals(benchmark::State& state) {
  // 3.5 × 123.45 = 432.075, which has three decimals before Round(2) brings it to two.
  const Decimal qty = Decimal::MustParse("3.5"), price = Decimal::MustParse("123.45");
  for (auto _ : state) {
    Decimal total;
    for (int i = 0; i < 50; ++i) total += (qty * price).Round(2);
    benchmark::DoNotOptimize(total);
  }
  // Items are counted per line, 50 in each iteration, so the reported rate is lines per second.
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_DecimalLineTotals);

}  // namespace
}  // namespace tesk::base
