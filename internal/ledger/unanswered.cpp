// The sobres DGI leaves without a usable answer: when their posting or
// verdict query first and last failed, so that one left so for a day is
// told (the sync raises its alert).
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/ledger/envelopes.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

namespace {

// How much of a failure's text is kept: DGI's faults may be long.
constexpr size_t kErrorRunes = 500;

}  // namespace

base::Status Ledger::RecordUnanswered(const base::Context& ctx, int64_t id, std::string_view step,
                                      std::string_view why, base::Time now) const {
  const std::string at = alertTime(now);
  const std::string valid = base::ToValidUTF8(why);
  const std::string text(base::TruncateRunes(valid, kErrorRunes));
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(ctx,
                     "INSERT INTO envelopes_unanswered (envelope_id, step, first_at, last_at, failures, last_error) "
                     "VALUES (?1, ?2, ?3, ?3, 1, ?4) ON CONFLICT (envelope_id) DO UPDATE SET "
                     "first_at = CASE WHEN step = excluded.step THEN first_at ELSE excluded.first_at END, "
                     "failures = CASE WHEN step = excluded.step THEN failures + 1 ELSE 1 END, "
                     "step = excluded.step, last_at = excluded.last_at, last_error = excluded.last_error",
                     id, step, at, text);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
}

base::Status Ledger::ClearUnanswered(const base::Context& ctx, int64_t id, base::Time now) const {
  // Most answers find nothing to forget: they take no write lock.
  int64_t held = 0;
  if (auto st = db().QueryRow(ctx, "SELECT COUNT(*) FROM envelopes_unanswered WHERE envelope_id = ?", id).Scan(held);
      !st) {
    return st;
  }
  if (held == 0) return base::Ok();
  const std::string at = alertTime(now);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(ctx, "DELETE FROM envelopes_unanswered WHERE envelope_id = ?", id);
    if (!r) return base::Fail(r.error());
    auto closed = tx.Exec(ctx,
                          "UPDATE alerts SET resolved_at = ? WHERE kind = 'envelope_unanswered' AND subject = ? "
                          "AND resolved_at IS NULL",
                          at, base::Format("sobre %d", id));
    if (!closed) return base::Fail(closed.error());
    return base::Ok();
  });
}

base::Result<std::vector<UnansweredEnvelope>> Ledger::UnansweredEnvelopes(const base::Context& ctx) const {
  // A sobre still unsent waits behind an unsent one of a lower number; one
  // DGI received, behind a received one.
  auto rows = db().Query(
      ctx,
      "SELECT u.envelope_id, u.step, u.first_at, u.last_at, u.failures, u.last_error, "
      "CASE u.step WHEN 'send' THEN (SELECT COUNT(*) FROM envelopes_open o WHERE o.envelope_id > u.envelope_id "
      "AND NOT EXISTS (SELECT 1 FROM envelope_receipts x WHERE x.envelope_id = o.envelope_id)) "
      "ELSE (SELECT COUNT(*) FROM envelopes_open o JOIN envelope_receipts x ON x.envelope_id = o.envelope_id "
      "AND x.status = 'AS' WHERE o.envelope_id > u.envelope_id) END "
      "FROM envelopes_unanswered u JOIN envelopes_open o ON o.envelope_id = u.envelope_id "
      "LEFT JOIN envelope_receipts r ON r.envelope_id = u.envelope_id "
      "WHERE (u.step = 'send' AND r.envelope_id IS NULL) OR (u.step = 'query' AND r.status = 'AS') "
      "ORDER BY u.envelope_id");
  if (!rows) return base::Fail(rows.error());
  std::vector<UnansweredEnvelope> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    UnansweredEnvelope u;
    std::string first, last;
    if (auto scanned = s.Scan(u.EnvelopeID, u.Step, first, last, u.Failures, u.LastError, u.Behind); !scanned) {
      return scanned;
    }
    auto first_at = parseAlertTime(first);
    if (!first_at) return base::Fail(first_at.error());
    auto last_at = parseAlertTime(last);
    if (!last_at) return base::Fail(last_at.error());
    u.FirstAt = *first_at;
    u.LastAt = *last_at;
    out.push_back(std::move(u));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::ledger
