// The hourly sync of one ledger (relay's Sync, then the queuing of sobres
// for receptors, as the sync command runs them) through the DGI client,
// against a fake DGI on 127.0.0.1 that answers at once over TLS and keeps no
// request: every sobre received, every CFE and report accepted. The client
// trusts the system's store (its directory, as libcurl's own) with the
// fake's authority added, so a run pays what reading that store costs.
//
// BM_SyncFirst/N: the first run over a ledger of N must-send e-Tickets
// signed the day before, with no sobre yet: N/250 sobres built, signed and
// sent, their verdicts asked for and recorded, the day's report built and
// sent. BM_SyncNothingDue/N: a run over the same ledger once that run is
// done, with nothing left to do. Each iteration works on a fresh copy of
// the ledger. The counters give the growth of resident memory during the
// run (its peak restarted first) and the ledger's size after the run over
// its size before; `scripts/bench --instructions 'BM_Sync'` counts each
// run's instructions.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/dgi/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/relay/exchange.hpp"
#include "internal/relay/outside.hpp"
#include "internal/relay/sync.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/http.hpp"
#include "internal/testing/tls.hpp"

namespace tesk::relay {
namespace {

constexpr int kPerSobre = 250;
const base::Time kMade = base::FromCivil(2026, 3, 1, 12, 0, 0, 0, 0);
const base::Time kSigned = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
const base::Time kNow = base::FromCivil(2026, 3, 3, 15, 0, 0, 0, 0);

constexpr const char* kRUC = "219999990016";  // the sample emisor's

// The digits that follow the first `mark` of `body`, 0 for none.
int64_t numberAfter(const std::string& body, std::string_view mark) {
  int64_t n = 0;
  size_t at = body.find(mark);
  if (at == std::string::npos) return 0;
  while (at < body.size() && (body[at] < '0' || body[at] > '9')) ++at;
  while (at < body.size() && body[at] >= '0' && body[at] <= '9') n = n * 10 + (body[at++] - '0');
  return n;
}

// The fake DGI: sobre k (its reception number, in the order received) holds
// e-Tickets A-(250(k-1)+1) to A-250k, as the ledgers below number them.
class fakeDGI {
 public:
  fakeDGI() : server_([this](const tesk::testing::FakeRequest& r) { return answer(r); }, {.tls = true}) {
    server_.keep_requests(false);
  }
  const tesk::testing::FakeServer& server() const { return server_; }

 private:
  tesk::testing::FakeResponse answer(const tesk::testing::FakeRequest& r) {
    using dgi::testing::ReceptionAnswer;
    using dgi::testing::XMLAnswer;
    const std::string action = r.Header("SOAPAction");
    if (action.find("EFACRECEPCIONSOBRE") != std::string::npos) {
      const int64_t id = ++received_;
      return XMLAnswer(ReceptionAnswer(
          "EFACRECEPCIONSOBRE",
          base::Format("<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCReceptor>219999830019"
                       "</RUCReceptor><RUCEmisor>%s</RUCEmisor><IDEmisor>%d</IDEmisor><IDReceptor>%d</IDReceptor>"
                       "</Caratula><Detalle><Estado>AS</Estado><ParamConsulta><Token>t%d</Token>"
                       "<Fechahora>2026-03-01T00:00:00</Fechahora></ParamConsulta></Detalle></ACKSobre>",
                       kRUC, numberAfter(r.body, "<Idemisor>"), id, id)));
    }
    if (action.find("EFACCONSULTARESTADOENVIO") != std::string::npos) {
      // The reception number follows the first "IdReceptor" of the query.
      const int64_t id = numberAfter(r.body, "IdReceptor");
      std::string ack = base::Format(
          "<ACKCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCEmisor>%s</RUCEmisor>"
          "<IDEmisor>%d</IDEmisor><IDReceptor>%d</IDReceptor><CantenSobre>%d</CantenSobre></Caratula>",
          kRUC, id, id, kPerSobre);
      for (int i = 1; i <= kPerSobre; ++i) {
        ack += base::Format(
            "<ACKCFE_Det><Nro_ordinal>%d</Nro_ordinal><TipoCFE>101</TipoCFE><Serie>A</Serie><NroCFE>%d</NroCFE>"
            "<FechaCFE>2026-03-02</FechaCFE><Estado>AE</Estado></ACKCFE_Det>",
            i, (id - 1) * kPerSobre + i);
      }
      ack += "</ACKCFE>";
      return XMLAnswer(ReceptionAnswer("EFACCONSULTARESTADOENVIO", ack));
    }
    if (action.find("EFACRECEPCIONREPORTE") != std::string::npos) {
      return XMLAnswer(ReceptionAnswer(
          "EFACRECEPCIONREPORTE",
          base::Format("<ACKRepDiario><Caratula><RUCEmisor>%s</RUCEmisor><IDReceptor>%d</IDReceptor></Caratula>"
                       "<Detalle><Estado>AR</Estado></Detalle></ACKRepDiario>",
                       kRUC, ++reports_)));
    }
    return tesk::testing::FakeResponse{.status = 500, .body = "unknown operation"};
  }

  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> reports_{0};
  tesk::testing::FakeServer server_;
};

// One run as the sync command makes it: Sync, then the queuing of sobres
// for receptors (a testing ledger sets every CFE aside).
base::Result<SyncResult> syncOnce(const ledger::Ledger& book, const fakeDGI& fake) {
  const base::Context ctx = base::Context::Background();
  const dgi::Client client = dgi::NewClient(dgi::testing::FakeEnvironment(fake.server()), sign::testing::Own(),
                                            dgi::HTTPClient{.timeout = std::chrono::seconds(60),
                                                            .ca_file = tesk::testing::TLS().system_and_ca_dir});
  const ClientDGI dgi(client);
  auto synced = Sync(ctx, book, dgi, sign::testing::Own(), {.Now = kNow, .WarnBefore = std::chrono::hours(6)});
  if (!synced) return base::Fail(synced.error());
  const ClientDirectory directory(client);
  auto queued = QueueSobres(ctx, book, directory, sign::testing::Own().Certificate(), true, kNow);
  if (!queued) return base::Fail(queued.error());
  return synced;
}

int64_t fileSize(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

// A ledger of `n` must-send e-Tickets signed on 2026-03-02, the first day
// DGI expects a report for, none of them in a sobre yet; and the same
// ledger after one run, with nothing left to do.
struct fixture {
  bench::TempDir tmp;
  std::string due = tmp.path + "/due.sqlite";
  std::string done = tmp.path + "/done.sqlite";

  explicit fixture(int n) {
    auto l = ledger::Create(due, "testing", kMade);
    if (!l || !ledger::testing::SetSampleEmisor(*l, kMade)) std::abort();
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    emisor.reports_since = "2026-03-02";
    if (!l->SetProfile(base::Context::Background(), emisor, kMade)) std::abort();
    if (!l->AddCAE(base::Context::Background(),
                   cfe::CAE{.id = "90260000102", .type = cfe::ETicket, .series = "A", .from = 10001,
                            .to = 200000, .expires = "2027-12-31"},
                   kMade)) {
      std::abort();
    }
    std::vector<std::string> signed_;
    for (int k = 1; k <= kPerSobre; ++k) {
      cfe::Document sale = cfe::samples::Ticket();
      sale.number = k;
      sale.issue_date = "2026-03-02";
      auto row = ledger::testing::SignedRow(cfe::samples::Emisor(), sale, kSigned);
      if (!row) std::abort();
      signed_.push_back(row->XML);
    }
    std::vector<ledger::testing::CFERow> rows;
    for (int k = 1; k <= n; ++k) {
      rows.push_back({.Number = k, .SignedAt = kSigned, .MustSend = true, .XML = signed_[(k - 1) % kPerSobre]});
      if (rows.size() == 10'000 || k == n) {
        if (!ledger::testing::InsertCFEs(*l, rows)) std::abort();
        rows.clear();
      }
    }
    if (!l->Close()) std::abort();
    this->n = n;
  }

  // The ledger after one run, made on first use.
  const std::string& Done() {
    if (made) return done;
    auto src = ledger::Open(due);
    if (!src || !src->CopyTo(base::Context::Background(), done) || !src->Close()) std::abort();
    auto d = ledger::Open(done);
    if (!d) std::abort();
    fakeDGI fake;
    auto run = syncOnce(*d, fake);
    if (!run || run->VerdictsNew != n || run->ReportsSent.size() != 1 || !d->Close()) std::abort();
    made = true;
    return done;
  }

  int n = 0;
  bool made = false;
};

fixture& Fixture(int n) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<fixture>> made;
  std::lock_guard lock(mu);
  auto& f = made[n];
  if (!f) f = std::make_unique<fixture>(n);
  return *f;
}

// Runs one sync per iteration on a fresh copy of `source`; `expect` checks
// each run's result.
template <class Check>
void runSyncs(benchmark::State& state, const std::string& source, const std::string& label, int64_t units,
              Check expect) {
  const base::Context ctx = base::Context::Background();
  const std::string dir = std::filesystem::path(source).parent_path().string();
  int copy = 0;
  double growth = 0, ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = dir + "/copy" + std::to_string(++copy) + ".sqlite";
    {
      auto src = ledger::Open(source);
      if (!src || !src->CopyTo(ctx, path) || !src->Close()) std::abort();
    }
    const int64_t before = fileSize(path);
    std::optional<ledger::Ledger> l;
    {
      auto opened = ledger::Open(path);
      if (!opened) std::abort();
      l.emplace(std::move(*opened));
    }
    auto fake = std::make_unique<fakeDGI>();
    sys::ForgetConnections();
    malloc_trim(0);
    const double base = bench::statusMiB("VmRSS");
    bench::resetPeak();
    state.ResumeTiming();

    bench::InstructionCount count(label);
    auto run = syncOnce(*l, *fake);
    count.Stop(1, units);

    state.PauseTiming();
    growth = bench::statusMiB("VmHWM") - base;
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      break;
    }
    if (!expect(*run)) {
      std::fprintf(stderr, "unexpected run: built %lld, sent %lld, verdicts %lld, reports %zu, unavailable %zu%s%s\n",
                   static_cast<long long>(run->EnvelopesBuilt), static_cast<long long>(run->EnvelopesSent),
                   static_cast<long long>(run->VerdictsNew), run->ReportsSent.size(), run->Unavailable.size(),
                   run->Unavailable.empty() ? "" : ": ", run->Unavailable.empty() ? "" : run->Unavailable[0].c_str());
      std::abort();
    }
    if (!l->Close()) std::abort();
    l.reset();
    ratio = static_cast<double>(fileSize(path)) / static_cast<double>(before);
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    state.ResumeTiming();
  }
  state.counters["peak_growth_MiB"] = growth;
  state.counters["ledger_after/before"] = ratio;
}

void BM_SyncFirst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fixture& f = Fixture(n);
  runSyncs(state, f.due, "first sync of " + std::to_string(n) + " CFE", n, [n](const SyncResult& r) {
    return r.EnvelopesSent == n / kPerSobre && r.VerdictsNew == n && r.ReportsSent.size() == 1;
  });
  state.counters["sobres"] = n / kPerSobre;
}
BENCHMARK(BM_SyncFirst)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SyncNothingDue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fixture& f = Fixture(n);
  runSyncs(state, f.Done(), "sync with nothing due, " + std::to_string(n) + " CFE", 1, [](const SyncResult& r) {
    return r.EnvelopesBuilt == 0 && r.EnvelopesSent == 0 && r.VerdictsNew == 0 && r.ReportsSent.empty();
  });
}
BENCHMARK(BM_SyncNothingDue)->Arg(1'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::relay
