// The month's printed CFE: the archive of 100 and of 1,000 PDFs (time per
// PDF, peak memory), and the monthly mail of a month of 20,000 CFE whose
// detail asks for the PDFs, which stops printing once they cannot fit in
// the mail: its time and the growth of peak memory, which the month's load
// and the attachment limit bound, not the month's PDFs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/monthly_mail.hpp"

namespace tesk::notify {
namespace {

const base::Time kSigned = base::FromCivil(2026, 3, 10, 15, 0, 0, 0, 0);
const base::Time kApril = base::FromCivil(2026, 4, 1, 13, 0, 0, 0, 0);

// Takes every mail and keeps none.
class NullMailer : public Mailer {
 public:
  base::Result<std::string> Send(const base::Context&, const Mail&) const override { return std::string("id"); }
};

// A testing ledger at `path` whose month 2026-03 holds `n` e-Tickets (one
// real signed CFE recorded under `n` numbers), mailed with `detail`.
ledger::Ledger monthLedger(const std::string& path, int n, const std::string& detail) {
  const base::Context ctx = base::Context::Background();
  auto l = ledger::Create(path, "testing", kSigned);
  if (!l) std::abort();
  cfe::Issuer p = cfe::samples::Emisor();
  p.caes.clear();
  p.regime_entry = "2026-01-01";
  p.verification_url = "https://ejemplo.com.uy/verificar";
  p.monthly_mail = {.to = {"contador@example.com"}, .detail = detail};
  p.testing_mail_to = {"pruebas@example.com"};
  if (!l->SetProfile(ctx, p, kSigned)) std::abort();
  const cfe::CAE cae{.id = "90260000101", .type = cfe::ETicket, .series = "A", .from = 1, .to = 99999,
                     .expires = "2027-12-31"};
  if (!l->AddCAE(ctx, cae, kSigned)) std::abort();
  cfe::Document sale = cfe::samples::Ticket();
  sale.issue_date = "2026-03-10";
  auto row = ledger::testing::SignedRow(p, sale, kSigned);
  if (!row) std::abort();
  std::vector<ledger::testing::CFERow> rows(static_cast<size_t>(n), *row);
  for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)].Number = i + 1;
  if (!ledger::testing::InsertCFEs(*l, rows)) std::abort();
  return std::move(*l);
}

void BM_MonthPDFs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::TempDir dir;
  ledger::Ledger l = monthLedger(dir.path + "/219999990016.testing.sqlite", n, "pdfs");
  const base::Context ctx = base::Context::Background();
  malloc_trim(0);
  const double base = bench::statusMiB("VmRSS");
  bench::resetPeak();
  size_t bytes = 0;
  for (auto _ : state) {
    auto archive = MonthPDFs(ctx, l, "2026-03");
    if (!archive) {
      state.SkipWithError(archive.error().message().c_str());
      break;
    }
    bytes = archive->size();
    benchmark::DoNotOptimize(archive);
  }
  state.SetItemsProcessed(state.iterations() * n);  // PDFs per second
  state.counters["archive_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_growth_MiB"] = bench::statusMiB("VmHWM") - base;
}
BENCHMARK(BM_MonthPDFs)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MonthlyMailOfManyPDFs(benchmark::State& state) {
  bench::TempDir dir;
  ledger::Ledger l = monthLedger(dir.path + "/219999990016.testing.sqlite", 20000, "pdfs");
  const base::Context ctx = base::Context::Background();
  const NullMailer mailer;
  malloc_trim(0);
  const double base = bench::statusMiB("VmRSS");
  bench::resetPeak();
  bool left_out = false;
  for (auto _ : state) {
    std::optional<MonthlySent> sent;
    auto st = SendMonthly(ctx, l, mailer, {.From = "no-reply@example.com"}, "2026-03", "cli", kApril, true, &sent);
    if (!st || !sent) {
      state.SkipWithError("the monthly mail failed");
      break;
    }
    left_out = sent->PDFsLeftOut;
    benchmark::DoNotOptimize(sent);
  }
  state.counters["pdfs_left_out"] = left_out ? 1 : 0;
  state.counters["peak_growth_MiB"] = bench::statusMiB("VmHWM") - base;
}
BENCHMARK(BM_MonthlyMailOfManyPDFs)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tesk::notify
