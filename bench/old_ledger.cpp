/*
 * Builds a ledger file at an older schema version, for benchmarks that migrate it forward. It
 * creates or truncates the file, applies only the first `version`+1 migration scripts of the
 * current schema, then inserts one CAE and `count` CFE rows in a single immediate transaction. Any
 * failure aborts the process.
 */
#include "bench/old_ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/ledger/schema.hpp"

namespace tesk::bench {

void MakeOldLedger(const std::string& path, int version, int count, std::string_view day,
                   const std::function<std::string(int)>& xml,
                   const std::function<base::Status(sys::Tx&)>& more) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  ::close(fd);
  auto db = sys::Database::Open(path);
  if (!db) std::abort();
  sys::Schema old = ledger::schema();
  // Keeping scripts 0 through `version` stops the migration there; version 3, for example, keeps
  // four scripts.
  old.scripts.resize(static_cast<size_t>(version) + 1);
  if (!sys::Migrate(*db, old)) std::abort();
  const base::Context bg = base::Context::Background();
  const std::string signed_at = std::string(day) + "T15:00:00Z";
  auto st = db->Transact(bg, sys::Begin::kImmediate, true, [&](sys::Tx& tx) -> base::Status {
    if (auto r = tx.Exec(bg,
                         "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) VALUES "
                         "('90260000001', 111, 'A', 1, 1000000, '2027-01-01', '2026-01-01T00:00:00Z')");
        !r) {
      return base::Fail(r.error());
    }
    // CFE numbers run from 1 to count, all within the CAE's range of 1 to 1000000; a count of 0
    // inserts none.
    for (int n = 1; n <= count; ++n) {
      auto r = tx.Exec(bg,
                       "INSERT INTO cfes (type, series, number, cae_id, sale_sha256, issue_date, signed_at, "
                       "signed_on, branch_code, totals, over_ui, must_send, xml) VALUES (111, 'A', ?, "
                       "'90260000001', '0', ?, ?, ?, 1, '{}', 0, 1, ?)",
                       n, day, signed_at, day, sys::Blob{xml(n)});
      if (!r) return base::Fail(r.error());
    }
    return more ? more(tx) : base::Ok();
  });
  if (!st || !db->Close()) std::abort();
}

}  // namespace tesk::bench
