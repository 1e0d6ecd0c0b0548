// The hourly billing run at the size of a busy service, run whole through
// the command frame: `billing run` over 1,000 emisores with a CFE in
// Production and a card on file, 990 of them with the month paid and
// invoiced already, 10 due, against a fake card gateway on 127.0.0.1 that
// answers each request in 200 ms. BM_BillingRunDue times the run that
// charges and invoices the 10 (the billing database and the issuer's ledger
// put back before each); BM_BillingRunNothingDue times the runs after it,
// which must send the gateway nothing. The gateway's requests of each run
// are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/billingdb/billingdb.hpp"
#include "internal/billingrun/testing.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/run.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/fake_server.hpp"

namespace {

namespace base = tesk::base;
namespace cli = tesk::cli;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const base::Context bg = base::Context::Background();
// Five days into every emisor's first month, which started on 15 November.
const base::Time kFirst = base::FromCivil(2026, 11, 15, 13, 0, 0, 0, 0);
const base::Time kNow = base::FromCivil(2026, 11, 20, 15, 0, 0, 0, 0);
constexpr const char* kIssuer = "217777770013";
constexpr int kEmisores = 1000, kDue = 10;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "billing bench: %s\n", what);
  std::abort();
}

// Everything the run reads, made once: the ledgers, the issuer's
// certificate, the accounts database, and the billing database as it stands
// before the run (kept aside in pristine.sqlite).
struct Fixture {
  tesk::bench::TempDir dir;
  std::string ledgers = dir.path + "/emisores", certs = dir.path + "/certs";
  std::string accounts = dir.path + "/accounts.sqlite", billing = dir.path + "/billing.sqlite";
  std::string pristine = dir.path + "/pristine.sqlite", issuer = dir.path + "/issuer.sqlite";
  std::atomic<int> requests{0};
  tesk::testing::FakeServer gateway{[this](const tesk::testing::FakeRequest&) {
    ++requests;
    return tesk::testing::FakeResponse{200, "application/json", R"({"id":"D-1","amount":1218.78,"status":"PAID"})",
                                       {}, 200};
  }};

  Fixture() {
    fs::create_directories(ledgers);
    fs::create_directories(certs);
    check(tesk::accounts::Create(accounts).has_value(), "accounts");
    makeLedgers();
    makeIssuer();
    makeBilling();
  }

  void makeLedgers() {
    const std::string one = dir.path + "/one.sqlite";
    auto l = tesk::ledger::Create(one, "production", kFirst - 720h);
    check(l.has_value(), "ledger");
    const auto profile = tesk::billingrun::testing::Profile(tesk::bench::validRUC(0), "Cliente S.A.");
    check(l->SetProfile(bg, profile, kFirst - 720h).has_value(), "profile");
    check(tesk::ledger::testing::InsertCFE(*l, {.SignedAt = kFirst}).has_value(), "cfe");
    check(l->Close().has_value(), "ledger close");
    for (int i = 0; i < kEmisores; ++i) {
      fs::copy_file(one, ledgers + "/" + tesk::bench::validRUC(i) + ".production.sqlite");
    }
  }

  // The issuer's Production ledger with a CAE of e-Facturas (kept aside and
  // put back before each timed run), and its certificate.
  void makeIssuer() {
    const base::Time made = base::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0);
    auto l = tesk::ledger::Create(issuer, "production", made);
    check(l.has_value(), "issuer ledger");
    check(l->SetProfile(bg, tesk::billingrun::testing::Profile(kIssuer, "Dornel S.A."), made).has_value(),
          "issuer profile");
    check(l->AddCAE(bg,
                    {.id = "90260000001", .type = tesk::cfe::EFactura, .series = "A", .from = 1, .to = 100000,
                     .expires = "2027-12-31"},
                    made)
              .has_value(),
          "issuer CAE");
    check(l->Close().has_value(), "issuer close");
    auto cert = tesk::certs::testing::MakeCert({.subject = {{"CN", "Dornel"}, {"serialNumber", std::string("RUC") + kIssuer}},
                                                .notBefore = made,
                                                .notAfter = base::FromCivil(2027, 12, 31, 0, 0, 0, 0, 0)});
    std::ofstream(certs + "/" + kIssuer + ".p12", std::ios::binary) << tesk::certs::testing::P12(cert.get());
    std::ofstream(certs + "/" + kIssuer + ".password") << tesk::certs::testing::kUploadPassword;
  }

  // A card for every emisor; the month of all but the last kDue paid and
  // invoiced.
  void makeBilling() {
    check(tesk::billingdb::Open(pristine).has_value(), "billing");
    auto db = tesk::sys::Database::Open(pristine);
    check(db.has_value(), "billing open");
    const std::string first = tesk::billingdb::stamp(kFirst), paid = tesk::billingdb::stamp(kFirst + 5min);
    check(db->Exec(bg, "BEGIN").has_value(), "begin");
    for (int i = 0; i < kEmisores; ++i) {
      const std::string ruc = tesk::bench::validRUC(i);
      check(db->Exec(bg, "INSERT INTO emisores (ruc, first_issued) VALUES (?, '2026-11-15')", ruc).has_value(),
            "emisor");
      check(db->Exec(bg,
                     "INSERT INTO cards (id, ruc, token, brand, last4, expiry_month, expiry_year, email, saved_at, "
                     "saved_by) VALUES (?, ?, 'card-token', 'VI', '1111', 12, 2030, 'pagos@example.com', ?, "
                     "'admin@example.com')",
                     i + 1, ruc, first)
                .has_value(),
            "card");
      if (i >= kEmisores - kDue) continue;
      check(db->Exec(bg,
                     "INSERT INTO attempts (ruc, period_start, number, order_id, amount, card_id, started_at, "
                     "started_by, status, payment_id, settled_at) VALUES (?, '2026-11-15', 1, ?, '1218.78', ?, ?, "
                     "'run', 'paid', ?, ?)",
                     ruc, "tesk-" + ruc + "-20261115-1", i + 1, first, base::Format("D-%d", i), paid)
                .has_value(),
            "attempt");
      check(db->Exec(bg,
                     "INSERT INTO invoices (ruc, period_start, key, sale, cfe_type, cfe_series, cfe_number, "
                     "issued_at, tried_at) VALUES (?, '2026-11-15', ?, '{}', 111, 'A', ?, ?, ?)",
                     ruc, "billing-" + ruc + "-2026-11-15", i + 1, paid, paid)
                .has_value(),
            "invoice");
    }
    check(db->Exec(bg, "COMMIT").has_value(), "commit");
    check(db->Close().has_value(), "billing close");
  }

  // The billing database and the issuer's ledger as before the first run.
  void reset() const {
    const std::string issuerLedger = ledgers + "/" + kIssuer + ".production.sqlite";
    for (const std::string& path : {billing, issuerLedger}) {
      for (const char* side : {"-wal", "-shm"}) fs::remove(path + side);
    }
    fs::copy_file(pristine, billing, fs::copy_options::overwrite_existing);
    fs::copy_file(issuer, issuerLedger, fs::copy_options::overwrite_existing);
  }

  // One `billing run`; its exit status.
  int run() const {
    cli::StringReader in;
    cli::StringWriter out, err;
    cli::Streams streams{in, out, err};
    const std::map<std::string, std::string> env = {{"DLOCAL_API_URL", gateway.base_url()},
                                                    {"DLOCAL_API_KEY", "key"},
                                                    {"DLOCAL_SECRET_KEY", "secret"}};
    cli::Dependencies deps{.now = [] { return kNow; },
                           .getenv =
                               [&](std::string_view name) {
                                 auto it = env.find(std::string(name));
                                 return it == env.end() ? std::string() : it->second;
                               },
                           .user_name = [] { return std::string("bench"); }};
    const std::vector<std::string> args = {"billing", "run", "--billing", billing, "--accounts", accounts,
                                           "--ledgers", ledgers, "--certs", certs, "--issuer", kIssuer};
    const int status = cli::Run(bg, cli::Server(), args, false, streams, deps);
    if (status != 0 || out.str().find("\"problems\"") != std::string::npos) {
      std::fprintf(stderr, "%s%s", out.str().c_str(), err.str().c_str());
    }
    return status;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BillingRunDue(benchmark::State& state) {
  Fixture& f = fixture();
  int requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    const int before = f.requests;
    state.ResumeTiming();
    check(f.run() == 0, "billing run");
    requests = f.requests - before;
  }
  check(requests == kDue, "one charge for each emisor due");
  state.counters["emisores"] = kEmisores;
  state.counters["gateway_requests"] = requests;
}
BENCHMARK(BM_BillingRunDue)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BillingRunNothingDue(benchmark::State& state) {
  Fixture& f = fixture();
  f.reset();
  check(f.run() == 0, "billing run");
  const int before = f.requests;
  for (auto _ : state) check(f.run() == 0, "billing run");
  const int requests = f.requests - before;
  check(requests == 0, "no gateway request once nothing is due");
  state.counters["emisores"] = kEmisores;
  state.counters["gateway_requests"] = requests;
}
BENCHMARK(BM_BillingRunNothingDue)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
