// A busy emisor's month read from its ledger, each command run whole through
// the command frame of the server tools: `month show` (text and JSON) and
// `month spreadsheet` of 10,000 and 100,000 CFE, and `list` and `export` of
// the same ledgers. Each reports the growth of peak resident memory over
// what was resident before it ran, and `list` its output's size beside it;
// `scripts/bench --instructions 'Ledger/10000'` counts the instructions of
// the month's commands at 10,000 CFE. Also the migration that brings a
// ledger of 10,000 signed CFE and their verdicts from schema version 22 to
// the current one, which whatever command opens it first runs.
//
// The ledger's month 2026-03 alternates e-Tickets to a final consumer and
// e-Facturas to a company (real signed CFE, each recorded under many
// numbers), all signed on 2026-03-10 so that `list --date` lists them all.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/old_ledger.hpp"
#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/run.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sys/sqlite.hpp"

namespace {

namespace base = tesk::base;
namespace cli = tesk::cli;
namespace ledger = tesk::ledger;
namespace cfe = tesk::cfe;

const base::Context bg = base::Context::Background();
const base::Time kSigned = base::FromCivil(2026, 3, 10, 15, 0, 0, 0, 0);
const base::Time kApril = base::FromCivil(2026, 4, 2, 13, 0, 0, 0, 0);

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "month ledger bench: %s\n", what);
  std::abort();
}

// Counts what is written and keeps none of it.
class CountingWriter : public cli::Writer {
 public:
  base::Status Write(std::string_view data) override {
    bytes += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t bytes = 0;
};

// Runs a command of the server tools at kApril; the bytes it wrote to
// standard output, or -1 when it failed.
int64_t runServer(const std::vector<std::string>& args) {
  cli::StringReader in;
  CountingWriter out;
  cli::StringWriter err;
  cli::Streams streams{in, out, err};
  cli::Dependencies deps{.now = [] { return kApril; },
                         .getenv = [](std::string_view) { return std::string(); },
                         .user_name = [] { return std::string("bench"); }};
  const int status = cli::Run(bg, cli::Server(), args, false, streams, deps);
  if (status != 0) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return -1;
  }
  return out.bytes;
}

// The ledgers, one per size, made once for the whole run and removed at its
// end.
struct Ledgers {
  tesk::bench::TempDir dir;
  std::map<int, std::string> paths;
};

Ledgers& ledgers() {
  static Ledgers all;
  return all;
}

// The path of a closed testing ledger whose month 2026-03 holds `n` CFE.
const std::string& monthLedger(int n) {
  Ledgers& all = ledgers();
  auto [it, fresh] = all.paths.try_emplace(n);
  if (!fresh) return it->second;
  std::filesystem::create_directories(all.dir.path + "/" + std::to_string(n));
  it->second = all.dir.path + "/" + std::to_string(n) + "/219999990016.testing.sqlite";
  auto l = ledger::Create(it->second, "testing", kSigned);
  check(l.has_value(), "ledger");
  cfe::Issuer p = cfe::samples::Emisor();
  p.caes.clear();
  p.regime_entry = "2026-01-01";
  p.verification_url = "https://ejemplo.com.uy/verificar";
  p.monthly_mail = {.to = {"contador@example.com"}, .detail = "spreadsheet"};
  p.testing_mail_to = {"pruebas@example.com"};
  check(l->SetProfile(bg, p, kSigned).has_value(), "profile");
  for (cfe::Type t : {cfe::ETicket, cfe::EFactura}) {
    const cfe::CAE cae{.id = base::Format("9026000%04d", t.code()), .type = t, .series = "A", .from = 1,
                       .to = 999999, .expires = "2027-12-31"};
    check(l->AddCAE(bg, cae, kSigned).has_value(), "CAE");
  }
  std::vector<ledger::testing::CFERow> kinds;
  for (cfe::Type t : {cfe::ETicket, cfe::EFactura}) {
    cfe::Document sale = cfe::samples::Ticket();
    sale.type = t;
    sale.issue_date = "2026-03-10";
    if (t == cfe::EFactura) sale.receiver = cfe::samples::RUT();
    auto row = ledger::testing::SignedRow(p, sale, kSigned);
    check(row.has_value(), "signed CFE");
    kinds.push_back(std::move(*row));
  }
  constexpr int kBatch = 2000;
  for (int from = 0; from < n; from += kBatch) {
    std::vector<ledger::testing::CFERow> rows;
    for (int i = from; i < n && i < from + kBatch; ++i) {
      rows.push_back(kinds[static_cast<size_t>(i % 2)]);
      rows.back().Number = i / 2 + 1;
    }
    check(ledger::testing::InsertCFEs(*l, rows).has_value(), "CFE");
  }
  check(l->Close().has_value(), "close");
  return it->second;
}

// Runs `args` under the loop with `monthLedger(n)` after "--ledger", with
// the growth of peak memory as a counter and, with `label`, the loop's
// instructions for scripts/bench --instructions.
void Measured(benchmark::State& state, const std::string& label, std::vector<std::string> args,
              const std::string& out = "") {
  const int n = static_cast<int>(state.range(0));
  args.insert(args.end(), {"--ledger", monthLedger(n)});
  if (!out.empty()) args.insert(args.end(), {"--out", out});
  malloc_trim(0);
  const double base = tesk::bench::statusMiB("VmRSS");
  tesk::bench::resetPeak();
  int64_t bytes = 0;
  int64_t iterations = 0;
  {
    tesk::bench::InstructionCount count(label + " " + std::to_string(n));
    for (auto _ : state) {
      bytes = runServer(args);
      if (!out.empty()) std::filesystem::remove(out);
      if (bytes < 0) {
        state.SkipWithError("the command failed");
        break;
      }
      ++iterations;
    }
    count.Stop(iterations, n);
  }
  const double peak = tesk::bench::statusMiB("VmHWM") - base;
  state.counters["peak_growth_MiB"] = peak;
  state.counters["output_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (bytes > 0) state.counters["peak_per_output"] = peak * 1024.0 * 1024.0 / static_cast<double>(bytes);
  state.SetItemsProcessed(iterations * n);
}

void BM_MonthShowLedger(benchmark::State& state) {
  Measured(state, "month show (text)", {"month", "show", "--month", "2026-03", "-o", "text"});
}
void BM_MonthShowJSONLedger(benchmark::State& state) {
  Measured(state, "month show (JSON)", {"month", "show", "--month", "2026-03", "-o", "json"});
}
void BM_MonthSpreadsheetLedger(benchmark::State& state) {
  Measured(state, "month spreadsheet", {"month", "spreadsheet", "--month", "2026-03"},
           ledgers().dir.path + "/month.xlsx");
}
void BM_ListLedger(benchmark::State& state) {
  Measured(state, "list (JSON)", {"list", "--date", "2026-03-10", "-o", "json"});
}
void BM_ListTextLedger(benchmark::State& state) {
  Measured(state, "list (text)", {"list", "--date", "2026-03-10", "-o", "text"});
}
void BM_ExportLedger(benchmark::State& state) {
  Measured(state, "export", {"export"}, ledgers().dir.path + "/copy.sqlite");
}

BENCHMARK(BM_MonthShowLedger)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MonthShowJSONLedger)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MonthSpreadsheetLedger)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListLedger)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListTextLedger)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportLedger)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A ledger file left at schema version 22 by an older program, holding
// 10,000 signed CFE (half e-Tickets, half e-Facturas to a company) sent in
// 40 sobres of 250, each CFE with DGI's verdict and, as that version kept
// it, its sobre's whole ACKCFE (about 33 KB); copied afresh for each run and
// brought to the current version.
void BM_MigrateVersion22With10000CFE(benchmark::State& state) {
  constexpr int kCFE = 10000;
  const tesk::bench::TempDir dir;
  const std::string source = dir.path + "/v22.sqlite";
  {
    cfe::Issuer p = cfe::samples::Emisor();
    p.caes.clear();
    std::vector<std::string> xmls;
    for (cfe::Type t : {cfe::ETicket, cfe::EFactura}) {
      cfe::Document sale = cfe::samples::Ticket();
      sale.type = t;
      if (t == cfe::EFactura) sale.receiver = cfe::samples::RUT();
      auto row = ledger::testing::SignedRow(p, sale, kSigned);
      check(row.has_value(), "signed CFE");
      xmls.push_back(row->XML);
    }
    // Each sobre's receipt, and each CFE's verdict with the whole ACKCFE.
    const auto sobres = [&](tesk::sys::Tx& tx) -> base::Status {
      std::string ack = "<ACKCFE>";
      for (int i = 1; i <= 250; ++i) {
        ack += base::Format("<ACKCFE_Det><Nro_ordinal>%d</Nro_ordinal><TipoCFE>111</TipoCFE><Serie>A</Serie>"
                            "<NroCFE>%d</NroCFE><FechaCFE>2026-03-10</FechaCFE><Estado>AE</Estado></ACKCFE_Det>",
                            i, i);
      }
      ack += "</ACKCFE>";
      for (int e = 1; e <= kCFE / 250; ++e) {
        auto r = tx.Exec(bg, "INSERT INTO envelopes (id, xml, recorded_at) VALUES (?, x'', '2026-03-10T16:00:00Z')",
                         e);
        if (!r) return base::Fail(r.error());
        r = tx.Exec(bg,
                    "INSERT INTO envelope_receipts (envelope_id, status, reception_id, rejections, ack, recorded_at) "
                    "VALUES (?, 'AS', ?, '[]', x'', '2026-03-10T16:00:00Z')",
                    e, e);
        if (!r) return base::Fail(r.error());
        for (int i = 1; i <= 250; ++i) {
          const int cfe = (e - 1) * 250 + i;
          auto v = tx.Exec(bg, "INSERT INTO envelope_cfes (envelope_id, ordinal, cfe_id) VALUES (?, ?, ?)", e, i, cfe);
          if (!v) return base::Fail(v.error());
          v = tx.Exec(bg,
                      "INSERT INTO verdicts (cfe_id, envelope_id, status, rejections, ack, recorded_at) "
                      "VALUES (?, ?, 'AE', '[]', ?, '2026-03-10T17:00:00Z')",
                      cfe, e, tesk::sys::Blob{ack});
          if (!v) return base::Fail(v.error());
        }
      }
      return base::Ok();
    };
    tesk::bench::MakeOldLedger(
        source, 22, kCFE, "2026-03-10", [&](int n) { return xmls[static_cast<size_t>(n % 2)]; }, sobres);
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string copy = dir.path + "/ledger.sqlite";
    std::filesystem::remove(copy);
    std::filesystem::copy_file(source, copy);
    auto db = tesk::sys::Database::Open(copy);
    check(db.has_value(), "open copy");
    state.ResumeTiming();
    auto st = tesk::sys::Migrate(*db, ledger::schema());
    state.PauseTiming();
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["cfe"] = kCFE;
  state.counters["verdicts"] = kCFE;
}
BENCHMARK(BM_MigrateVersion22With10000CFE)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
