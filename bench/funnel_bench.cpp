// The signup funnel of a week over a master database of 10,000 signups (a
// fifth of them confirmed, each emisor with a certificate on file and a
// production ledger), an operations database of 100,000 signup requests,
// and a billing database with a card for half the emisores.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/bench_support.hpp"
#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/billingdb/billingdb.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/funnel/funnel.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/sys/sqlite.hpp"

namespace {

namespace base = tesk::base;
using namespace std::chrono_literals;

const base::Context bg = base::Context::Background();

using tesk::bench::validRUC;

// Prints what failed and aborts, since a half-built fixture would leave the measurement
// meaningless.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "funnel bench: %s\n", what);
    std::abort();
  }
}

// Runs `sql` for each i below `n` in one transaction of the file at `path`.
template <class Bind>
void fill(const std::string& path, int n, std::string_view sql, Bind bind) {
  auto db = tesk::sys::Database::Open(path);
  must(db.has_value(), "open");
  // One explicit transaction wraps all rows, because SQLite would otherwise commit each insert on
  // its own.
  must(db->Exec(bg, "BEGIN").has_value(), "begin");
  for (int i = 0; i < n; ++i) must(bind(*db, sql, i), "insert");
  must(db->Exec(bg, "COMMIT").has_value(), "commit");
  must(db->Close().has_value(), "close");
}

void BM_FunnelMeasure(benchmark::State& state) {
  const tesk::bench::TempDir dir;
  const tesk::funnel::Sources src{.Accounts = dir.path + "/accounts.sqlite",
                                  .Chat = dir.path + "/chat.sqlite",
                                  .Billing = dir.path + "/billing.sqlite",
                                  .Ledgers = dir.path + "/emisores",
                                  .Certs = dir.path + "/certs",
                                  .Ops = dir.path + "/ops.sqlite"};
  std::filesystem::create_directories(src.Ledgers);
  std::filesystem::create_directories(src.Certs);
  const base::Time now = base::FromCivil(2026, 11, 8, 15, 0, 0, 0, 0);
  // Row i is dated 7·i minutes before now. A negative i gives a time after now, so at(i - 1000) is
  // 7,000 minutes after at(i), and at(i - 1) is 7 minutes after it.
  auto at = [&](int i) { return base::FormatRFC3339(now - std::chrono::minutes(i * 7), 0); };

  must(tesk::accounts::Create(src.Accounts).has_value(), "accounts");
  must(tesk::chatlog::DB::Open(src.Chat).has_value(), "chat");
  must(tesk::billingdb::Open(src.Billing).has_value(), "billing");
  must(tesk::opslog::DB::Open(src.Ops).has_value(), "ops");
  constexpr int kSignups = 10'000, kEvents = 100'000;
  fill(src.Accounts, kSignups,
       "INSERT INTO signups (id, ruc, email, name, started_at, expires_at, confirmed_at) VALUES (?, ?, 'a@x.uy', "
       "'CLIENTE SRL', ?, ?, ?)",
       [&](tesk::sys::Database& db, std::string_view sql, int i) {
         // Every fifth signup (i = 0, 5, 10, …) is confirmed, 2,000 in all.
         const bool confirmed = i % 5 == 0;
         return db.Exec(bg, sql, i + 1, validRUC(i), at(i), at(i - 1000),
                        confirmed ? std::optional<std::string>(at(i - 1)) : std::nullopt)
             .has_value();
       });
  fill(src.Accounts, kSignups / 5,
       "INSERT INTO events (at, actor, action, ruc, detail) VALUES (?, 'a@x.uy', 'certificate_installed', ?, "
       "'serial 01')",
       [&](tesk::sys::Database& db, std::string_view sql, int i) {
         // There is one certificate event per confirmed signup, dated at(i*5 - 2), which is 14
         // minutes after that signup started.
         return db.Exec(bg, sql, at(i * 5 - 2), validRUC(i * 5)).has_value();
       });
  fill(src.Ops, kEvents,
       "INSERT INTO events (source, scope, kind, subject, audience, message, notice, opened_at, seen_at, "
       "resolved_at) VALUES ('signup', '', 'signup_requested', ?, 'orvalia', 'm', 'n', ?, ?, ?)",
       [&](tesk::sys::Database& db, std::string_view sql, int i) {
         // Subjects cycle through the 10,000 signups, giving ten requests each. i / 20 puts twenty
         // events on each timestamp, reaching back 4,999 × 7 minutes, about 24 days.
         return db.Exec(bg, sql, base::Format("signup %d", i % kSignups + 1), at(i / 20), at(i / 20), at(i / 20))
             .has_value();
       });
  fill(src.Billing, kSignups / 10,
       "INSERT INTO cards (ruc, token, brand, last4, expiry_month, expiry_year, email, saved_at, saved_by) VALUES "
       "(?, 't', 'VI', '1111', 12, 2030, 'p@x.uy', ?, 'a@x.uy')",
       [&](tesk::sys::Database& db, std::string_view sql, int i) {
         // Every tenth signup gets a card, 1,000 cards in all, which is half of the confirmed
         // signups since every multiple of 10 is a multiple of 5.
         return db.Exec(bg, sql, validRUC(i * 10), at(i * 10 - 3)).has_value();
       });
  // One production ledger, copied for every emisor.
  const std::string first = src.Ledgers + "/" + validRUC(0) + ".production.sqlite";
  {
    // The ledger is made once and copied below, so the fixture does not create 2,000 ledgers from
    // scratch.
    auto l = tesk::ledger::Create(first, "production", now - 24h);
    must(l.has_value(), "ledger");
    must(l->Close().has_value(), "ledger close");
  }
  for (int i = 0; i < kSignups; i += 5) {
    // i = 0 is skipped because its file is the copy source itself, and copy_file refuses an
    // existing target by default.
    if (i > 0) std::filesystem::copy_file(first, src.Ledgers + "/" + validRUC(i) + ".production.sqlite");
    std::ofstream(src.Certs + "/" + validRUC(i) + ".p12") << "p12";
  }

  // The week ends 12 hours after now and starts 9,360 minutes before now, so signups i = 0 to
  // 1,337 fall inside it.
  const base::Time from = base::FromCivil(2026, 11, 2, 3, 0, 0, 0, 0), to = from + 7 * 24h;
  for (auto _ : state) {
    auto report = tesk::funnel::Measure(bg, src, from, to, now);
    must(report.has_value(), "measure");
    benchmark::DoNotOptimize(report);
  }
  state.counters["signups"] = kSignups;
  state.counters["events"] = kEvents;
}
// The benchmark runs exactly three iterations instead of letting the library choose the count.
BENCHMARK(BM_FunnelMeasure)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
