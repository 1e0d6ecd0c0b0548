// Issuing 1,000 five-line e-Tickets on a ledger in one process, each built,
// signed with a real RSA-2048 key (loaded once) and committed on its own,
// against its two floors measured in the same run, one unit of each after
// each CFE issued (so that a change of the machine's load falls on all
// three alike): 1,000 bare RSA-2048 SHA-1 signatures, and 1,000 bare
// commits of one small row on a database file set up as a ledger is (WAL,
// synchronous FULL). Reports CFE a second,
// the floor's rate (one signature plus one commit a CFE) and the share of
// it reached (the target is at least 0.6), each floor per unit, and the
// peak resident memory after the first half and after the whole run: the
// second must not grow with the CFE issued.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_support.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {
namespace {

using clock_ = std::chrono::steady_clock;
constexpr int kSales = 1000;

double millisSince(clock_::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_::now() - start).count();
}

// A new ledger at `path` with the sample emisor and a CAE for e-Tickets.
Ledger newLedger(const std::string& path) {
  const base::Context bg = base::Context::Background();
  auto l = Create(path, "testing", cfe::samples::SignedAt());
  if (!l) std::abort();
  cfe::Issuer p = cfe::samples::Emisor();
  p.caes.clear();
  if (!l->SetProfile(bg, p, cfe::samples::SignedAt())) std::abort();
  const cfe::CAE cae{.id = "90260000001", .type = cfe::ETicket, .series = "A", .from = 1, .to = 1000000,
                     .expires = "2027-12-31"};
  if (!l->AddCAE(bg, cae, cfe::samples::SignedAt())) std::abort();
  return std::move(*l);
}

// One bare RSA-2048 SHA-1 signature of `data`.
void rsaOnce(EVP_PKEY* key, const std::string& data) {
  unsigned char sig[512];
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = sizeof sig;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    std::abort();
  }
  benchmark::DoNotOptimize(sig);
}

// A new database file in `dir`, opened as a ledger is, with one table of
// small rows.
sys::Database commitsDatabase(const std::string& dir) {
  const std::string path = dir + "/commits.sqlite";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  ::close(fd);
  auto db = sys::Database::Open(path);
  if (!db || !db->Exec(base::Context::Background(), "CREATE TABLE t (n INTEGER PRIMARY KEY, x TEXT NOT NULL)")) {
    std::abort();
  }
  return std::move(*db);
}

// One write transaction of one small row.
void commitOnce(sys::Database& db) {
  const base::Context bg = base::Context::Background();
  auto st = db.Transact(bg, sys::Begin::kImmediate, true, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(bg, "INSERT INTO t (x) VALUES (?)", "a row");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  if (!st) std::abort();
}

void BM_Issue1000Sales(benchmark::State& state) {
  const base::Context bg = base::Context::Background();
  const auto key = bench::rsaKey();
  const sign::Credentials creds = bench::selfSigned(key.get());
  cfe::Document sale = cfe::samples::Ticket();
  sale.series.clear();
  sale.number = 0;
  sale.items.push_back(cfe::samples::Line("Medialuna de grasa", "6", "18.00", "basic"));
  sale.items.push_back(cfe::samples::Line("Agua mineral 500 ml", "3", "55.00", "basic"));
  sale.items.push_back(cfe::samples::Line("Pan de campaña", "1.250", "120.00", "minimum"));
  sale.items.push_back(cfe::samples::Line("Diario del día", "1", "60.00", "exempt"));
  double issue = 0, rsa = 0, commit = 0, peak_half = 0, peak_end = 0;
  for (auto _ : state) {
    bench::TempDir dir;
    Ledger l = newLedger(dir.path + "/219999990016.testing.sqlite");
    sys::Database commits = commitsDatabase(dir.path);
    const std::string cfeSized(1500, 'x');
    issue = rsa = commit = 0;
    bench::resetPeak();
    for (int i = 0; i < kSales; ++i) {
      if (i == kSales / 2) peak_half = bench::statusMiB("VmHWM");
      auto start = clock_::now();
      auto issued = l.Issue(bg, IssueRequest{.Sale = sale,
                                             .Key = "sale-" + std::to_string(i),
                                             .Credentials = creds,
                                             .SignedAt = cfe::samples::SignedAt()});
      issue += millisSince(start);
      if (!issued) {
        state.SkipWithError(issued.error().message().c_str());
        return;
      }
      start = clock_::now();
      rsaOnce(key.get(), cfeSized);
      rsa += millisSince(start);
      start = clock_::now();
      commitOnce(commits);
      commit += millisSince(start);
    }
    peak_end = bench::statusMiB("VmHWM");
    state.SetIterationTime(issue / 1000);
    (void)commits.Close();
    (void)l.Close();
  }
  state.counters["issue_ms_per_cfe"] = issue / kSales;
  state.counters["rsa_floor_ms"] = rsa / kSales;
  state.counters["commit_floor_ms"] = commit / kSales;
  state.counters["ratio_to_floors"] = issue / (rsa + commit);
  state.counters["cfe_per_second"] = kSales * 1000.0 / issue;
  state.counters["floor_per_second"] = kSales * 1000.0 / (rsa + commit);
  state.counters["share_of_floor_rate"] = (rsa + commit) / issue;
  state.counters["peak_MiB_at_500"] = peak_half;
  state.counters["peak_MiB_at_1000"] = peak_end;
}
BENCHMARK(BM_Issue1000Sales)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tesk::ledger
