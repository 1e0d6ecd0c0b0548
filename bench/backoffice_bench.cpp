// Two back-office commands of the server tools at the size of a busy
// service, run whole through the command frame: `ledger list` over 1,000
// ledgers (500 emisores, each with a testing and a production ledger holding
// a profile and CFE), and `signup purge --ops` over a master database of
// 10,000 signups and an operations database of 100,000 events, a tenth of
// the signups purged and their requests redacted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/cli/run.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/sys/sqlite.hpp"

namespace {

namespace base = tesk::base;
namespace cli = tesk::cli;
using namespace std::chrono_literals;

const base::Context bg = base::Context::Background();
const base::Time kNow = base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0);

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "backoffice bench: %s\n", what);
  std::abort();
}

// Runs a command of the server tools as the operator "bench" at kNow; its
// exit status.
int runServer(const std::vector<std::string>& args) {
  cli::StringReader in;
  cli::StringWriter out, err;
  cli::Streams streams{in, out, err};
  cli::Dependencies deps{.now = [] { return kNow; },
                         .getenv = [](std::string_view) { return std::string(); },
                         .user_name = [] { return std::string("bench"); }};
  const int status = cli::Run(bg, cli::Server(), args, false, streams, deps);
  if (status != 0) std::fprintf(stderr, "%s%s", out.str().c_str(), err.str().c_str());
  return status;
}

// A closed ledger at `path` with the sample profile and 20 CFE, DGI's
// verdict on the first.
void makeLedger(const std::string& path, std::string_view environment) {
  auto l = tesk::ledger::Create(path, environment, kNow - 720h);
  check(l.has_value(), "ledger");
  check(tesk::ledger::testing::SetSampleEmisor(*l, kNow - 720h).has_value(), "profile");
  std::vector<tesk::ledger::testing::CFERow> rows;
  for (int n = 1; n <= 20; ++n) rows.push_back({.Number = n, .SignedAt = kNow - 700h + n * 1h});
  auto ids = tesk::ledger::testing::InsertCFEs(*l, rows);
  check(ids.has_value(), "cfes");
  auto envelope = tesk::ledger::testing::InsertEnvelope(*l, {ids->front()});
  check(envelope.has_value(), "sobre");
  check(tesk::ledger::testing::InsertVerdict(*l, ids->front(), *envelope, "AE").has_value(), "verdict");
  check(l->Close().has_value(), "ledger close");
}

void BM_LedgerList1000(benchmark::State& state) {
  const tesk::bench::TempDir dir;
  const std::string ledgers = dir.path + "/emisores";
  std::filesystem::create_directories(ledgers);
  const std::string testing = dir.path + "/testing.sqlite", production = dir.path + "/production.sqlite";
  makeLedger(testing, "testing");
  makeLedger(production, "production");
  constexpr int kEmisores = 500;
  for (int i = 0; i < kEmisores; ++i) {
    const std::string ruc = tesk::bench::validRUC(i);
    std::filesystem::copy_file(testing, ledgers + "/" + ruc + ".testing.sqlite");
    std::filesystem::copy_file(production, ledgers + "/" + ruc + ".production.sqlite");
  }
  for (auto _ : state) check(runServer({"ledger", "list", "--ledgers", ledgers}) == 0, "ledger list");
  state.counters["ledgers"] = 2 * kEmisores;
}
BENCHMARK(BM_LedgerList1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs `bind(db, i)` for each i below `n` in one transaction of the file at
// `path`.
template <class Bind>
void insertEach(const std::string& path, int n, Bind bind) {
  auto db = tesk::sys::Database::Open(path);
  check(db.has_value(), "open");
  check(db->Exec(bg, "BEGIN").has_value(), "begin");
  for (int i = 0; i < n; ++i) check(bind(*db, i), "insert");
  check(db->Exec(bg, "COMMIT").has_value(), "commit");
  check(db->Close().has_value(), "close");
}

void BM_SignupPurgeOps100k(benchmark::State& state) {
  const tesk::bench::TempDir dir;
  const std::string accounts = dir.path + "/accounts.sqlite", ops = dir.path + "/ops.sqlite";
  auto stamp = [](base::Time t) { return base::FormatRFC3339(t, 0); };
  check(tesk::accounts::Create(accounts).has_value(), "accounts");
  check(tesk::opslog::DB::Open(ops).has_value(), "ops");
  // Signups: a tenth started 10 days ago and never confirmed (purged, each
  // with its login), a tenth confirmed, a tenth lapsed but recent, the rest
  // pending.
  constexpr int kSignups = 10'000, kEvents = 100'000;
  insertEach(accounts, kSignups, [&](tesk::sys::Database& db, int i) {
    const int kind = i % 10;
    const base::Time started = kind == 0 ? kNow - 240h : kNow - 48h;
    const base::Time expires = kind == 0 ? kNow - 216h : kind == 2 ? kNow - 24h : kNow + 24h;
    const std::optional<std::string> confirmed =
        kind == 1 ? std::optional<std::string>(stamp(started + 1h)) : std::nullopt;
    return db.Exec(bg,
                   "INSERT INTO signups (id, ruc, email, name, started_at, expires_at, confirmed_at) VALUES "
                   "(?, ?, 'a@x.uy', 'CLIENTE SRL', ?, ?, ?)",
                   i + 1, tesk::bench::validRUC(i), stamp(started), stamp(expires), confirmed)
               .has_value();
  });
  insertEach(accounts, kSignups / 10, [&](tesk::sys::Database& db, int i) {
    return db.Exec(bg,
                   "INSERT INTO logins (email, client, device, link_hash, started_at, expires_at, signup_id) VALUES "
                   "('a@x.uy', 'portal', 'd', ?, 't', 't', ?)",
                   base::Format("h%d", i), i * 10 + 1)
               .has_value();
  });
  // Events: the open request of every signup, then the history of the
  // ledgers, the units and the host checks, ended.
  insertEach(ops, kEvents, [&](tesk::sys::Database& db, int i) {
    const std::string at = stamp(kNow - 240h + i * 1s);
    if (i < kSignups) {
      return db.Exec(bg,
                     "INSERT INTO events (source, scope, kind, subject, audience, message, notice, opened_at, "
                     "seen_at) VALUES ('signup', ?, 'signup_requested', ?, 'orvalia', 'm', 'n', ?, ?)",
                     tesk::bench::validRUC(i), base::Format("signup %d", i + 1), at, at)
                 .has_value();
    }
    return db.Exec(bg,
                   "INSERT INTO events (source, scope, kind, subject, audience, message, notice, opened_at, seen_at, "
                   "resolved_at) VALUES ('ledger', ?, 'report_late', ?, 'both', 'late', 'atrasado', ?, ?, ?)",
                   tesk::bench::validRUC(i % 500) + ".production", base::Format("day %d", i), at, at, at)
               .has_value();
  });

  const std::string work = dir.path + "/work";
  std::filesystem::create_directories(work);
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* name : {"accounts.sqlite", "ops.sqlite"}) {
      for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(work + "/" + name + side);
      std::filesystem::copy_file(dir.path + "/" + name, work + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    state.ResumeTiming();
    check(runServer({"signup", "purge", "--accounts", work + "/accounts.sqlite", "--ops", work + "/ops.sqlite"}) == 0,
          "signup purge");
  }
  state.counters["events"] = kEvents;
  state.counters["purged"] = kSignups / 10;
}
BENCHMARK(BM_SignupPurgeOps100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
