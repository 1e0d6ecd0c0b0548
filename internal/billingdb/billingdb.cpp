/*
 * Implements DB over the billing SQLite file. Private helpers build and scan rows. Each public
 * method either reads through db() or writes inside write(), which runs its lambda as one
 * immediate transaction that commits unless the lambda fails or the handle is a dry-run twin. The
 * emisor-fact writes and StartAttempt first call ensureEmisor, so later statements have an emisor
 * row to work on. Instants are stored as stamp() text floored to the second and read back through
 * unstamp(), so a NULL or unreadable stamp reads as the zero time.
 */
#include "internal/billingdb/billingdb.hpp"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"

namespace tesk::billingdb {

namespace {

// Shared by NoteFirstIssued and Cancel, which both check the day before opening a transaction; the
// message comes out as "billing: \"2026-02-30\" is not a day".
base::Error notADay(std::string_view day) { return base::Errorf("billing: %q is not a day", day); }

// Inserts the emisor's row with only its RUC, unless it is there.
base::Status ensureEmisor(const base::Context& ctx, sys::Tx& tx, std::string_view ruc) {
  // ON CONFLICT DO NOTHING lets repeat calls succeed without touching the row, so every caller can
  // run it unconditionally. Without it, the guarded UPDATEs that follow would match no row for a
  // new RUC and quietly change nothing.
  auto r = tx.Exec(ctx, "INSERT INTO emisores (ruc) VALUES (?) ON CONFLICT (ruc) DO NOTHING", ruc);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Turns an Exec result into a Status and drops the affected-row count. It is used where changing
// zero rows is not an error, as in the guarded UPDATEs that keep a first value.
base::Status done(const base::Result<sys::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The column order must match the Scan order in scanCard; callers append their WHERE clause, which
// is why the text ends with a space.
constexpr std::string_view kCardColumns =
    "SELECT id, ruc, token, brand, last4, expiry_month, expiry_year, email, saved_at, saved_by FROM cards ";

// saved_at is read as text and converted with unstamp. A Scan error is returned as it is, so
// callers can test it for sys::ErrNoRows.
base::Status scanCard(sys::Scanner& row, Card& c) {
  std::string saved_at;
  if (auto st = row.Scan(c.ID, c.RUC, c.Token, c.Brand, c.Last4, c.ExpiryMonth, c.ExpiryYear, c.Email, saved_at,
                         c.SavedBy);
      !st) {
    return st;
  }
  c.SavedAt = unstamp(saved_at);
  return base::Ok();
}

// The emisor's current card, read on `q` (the handle or a transaction).
base::Result<Card> currentCard(const base::Context& ctx, sys::Querier& q, std::string_view ruc) {
  Card c;
  // replaced_at IS NULL marks the current card, and the test shows the cards index refusing a
  // second such row for one RUC, so the single row QueryRow reads is the whole answer.
  auto row = q.QueryRow(ctx, std::string(kCardColumns) + "WHERE ruc = ? AND replaced_at IS NULL", ruc);
  if (auto st = scanCard(row, c); !st) {
    // ErrNoRows becomes a wrapped ErrNotFound naming the RUC, e.g. "not on record in the billing
    // database: no card for 211111110015"; other errors pass through unchanged.
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w: no card for %s", ErrNotFound, ruc));
    return base::Fail(st.error());
  }
  return c;
}

// The attempts that `condition` picks, by month and number.
base::Result<std::vector<Attempt>> attempts(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                            std::span<const sys::SqlArg> args) {
  // `condition` is pasted verbatim after the table name, so it must begin with WHERE and its ?
  // placeholders must match `args` in order. The ORDER BY is what lets Account group attempts
  // month by month.
  const std::string sql =
      "SELECT ruc, period_start, number, order_id, amount, card_id, started_at, started_by, status, payment_id, "
      "detail, settled_at, told_at FROM attempts " +
      std::string(condition) + " ORDER BY period_start, number";
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Attempt> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Attempt a;
    std::string amount, started_at;
    std::optional<std::string> payment_id, detail, settled_at, told_at;
    if (auto s = row.Scan(a.RUC, a.PeriodStart, a.Number, a.OrderID, amount, a.CardID, started_at, a.StartedBy,
                          a.Status, payment_id, detail, settled_at, told_at);
        !s) {
      return s;
    }
    // The amount is stored as text; a value that does not parse fails the whole read, and the
    // error names the order id.
    auto d = base::Decimal::Parse(amount);
    if (!d) return base::Fail(base::Errorf("attempt %s: amount %q: %w", a.OrderID, amount, d.error()));
    a.Amount = *d;
    a.StartedAt = unstamp(started_at);
    // Nullable columns arrive as optionals: a missing payment id or detail reads as "", and a NULL
    // settled_at or told_at reads as the zero time, which callers take as "not yet".
    a.PaymentID = payment_id.value_or("");
    a.Detail = detail.value_or("");
    a.SettledAt = unstamp(settled_at);
    a.ToldAt = unstamp(told_at);
    out.push_back(std::move(a));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// The invoices that `condition` picks, by month.
base::Result<std::vector<Invoice>> invoices(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                            std::span<const sys::SqlArg> args) {
  // Same contract for `condition` as in attempts. PrepareInvoice's ON CONFLICT (ruc, period_start)
  // needs that pair to be unique, so within one emisor ordering by month alone is total.
  const std::string sql =
      "SELECT ruc, period_start, key, sale, cfe_type, cfe_series, cfe_number, issued_at, tried_at, last_error "
      "FROM invoices " +
      std::string(condition) + " ORDER BY period_start";
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Invoice> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Invoice i;
    std::optional<int64_t> type, number;
    std::optional<std::string> series, issued_at, last_error;
    std::string tried_at;
    if (auto s = row.Scan(i.RUC, i.PeriodStart, i.Key, i.Sale, type, series, number, issued_at, tried_at,
                          last_error);
        !s) {
      return s;
    }
    // The CFE columns stay NULL until RecordInvoiceIssued fills them, so an unissued invoice reads
    // Type 0, Series "" and Number 0.
    i.Type = type.value_or(0);
    i.Series = series.value_or("");
    i.Number = number.value_or(0);
    i.IssuedAt = unstamp(issued_at);
    i.TriedAt = unstamp(tried_at);
    i.LastError = last_error.value_or("");
    out.push_back(std::move(i));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace

// Floors to the whole second before formatting, so 12:34:56.789 is stored as 12:34:56 and reads
// back without the fraction; TryTold's equality check and the tests depend on this.
std::string stamp(base::Time t) { return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), 0); }

// A missing or unparsable stamp becomes base::Time{}, the zero value the structs use for "never".
base::Time unstamp(const std::optional<std::string>& s) {
  if (!s) return base::Time{};
  auto parsed = base::ParseRFC3339(*s);
  return parsed ? parsed->instant : base::Time{};
}

// ---- the handle ----

base::Result<DB> Open(const std::string& path) {
  // The path is checked before OpenMigrated creates or migrates anything. The test shows that a
  // refused path leaves nothing on disk and that a missing parent maps to ErrNoDirectory.
  if (auto st = sys::PrepareFirstUse(path, "billing database", ErrNoDirectory); !st) return base::Fail(st.error());
  auto db = sys::OpenMigrated(path, schema(), {.temp_store_memory = false});
  if (!db) return base::Fail(db.error());
  return DB(sys::Handle(std::make_shared<sys::Database>(std::move(*db))));
}

// ---- emisores ----

base::Result<std::vector<std::string>> DB::Emisores(const base::Context& ctx) const {
  // Every RUC here got its row from ensureEmisor, so an emisor is listed once any such write
  // touched it, even with no card or attempts.
  auto rows = db().Query(ctx, "SELECT ruc FROM emisores ORDER BY ruc");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    std::string ruc;
    if (auto s = row.Scan(ruc); !s) return s;
    out.push_back(std::move(ruc));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<Emisor> DB::EmisorOf(const base::Context& ctx, std::string_view ruc) const {
  // Starting from the RUC alone means an unknown RUC gets this bare Emisor back, not an error (see
  // the ErrNoRows branch).
  Emisor e{.RUC = std::string(ruc)};
  std::optional<std::string> first, on, by, note, removed_at, removed_by;
  auto st = db().QueryRow(ctx,
                          "SELECT first_issued, cancelled_on, cancelled_by, cancel_note, cert_removed_at, "
                          "cert_removed_by FROM emisores WHERE ruc = ?",
                          ruc)
                .Scan(first, on, by, note, removed_at, removed_by);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return e;
    return base::Fail(st.error());
  }
  // NULL text columns become ""; a NULL cert_removed_at becomes the zero time.
  e.FirstIssued = first.value_or("");
  e.CancelledOn = on.value_or("");
  e.CancelledBy = by.value_or("");
  e.CancelNote = note.value_or("");
  e.CertificateRemovedAt = unstamp(removed_at);
  e.CertificateRemovedBy = removed_by.value_or("");
  return e;
}

base::Status DB::NoteFirstIssued(const base::Context& ctx, std::string_view ruc, std::string_view day) const {
  // Checked before the transaction, so a bad day writes nothing, not even the emisor row.
  if (!calendar::IsDay(day)) return base::Fail(notADay(day));
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    if (auto st = ensureEmisor(ctx, tx, ruc); !st) return st;
    // The IS NULL guard keeps the first day noted: a later call matches no row and still succeeds,
    // so 2026-11-15 followed by 2026-12-01 leaves 2026-11-15.
    return done(tx.Exec(ctx, "UPDATE emisores SET first_issued = ? WHERE ruc = ? AND first_issued IS NULL", day, ruc));
  });
}

base::Result<Emisor> DB::Cancel(const base::Context& ctx, std::string_view ruc, std::string_view day,
                                std::string_view by, std::string_view note) const {
  if (!calendar::IsDay(day)) return base::Fail(notADay(day));
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    if (auto s = ensureEmisor(ctx, tx, ruc); !s) return s;
    // Same guard as for first_issued: a second cancellation leaves the first day, operator and
    // note in place and still succeeds.
    return done(tx.Exec(ctx,
                        "UPDATE emisores SET cancelled_on = ?, cancelled_by = ?, cancel_note = ? "
                        "WHERE ruc = ? AND cancelled_on IS NULL",
                        day, by, note, ruc));
  });
  if (!st) return base::Fail(st.error());
  // A dry-run write is rolled back, so reading the row would show no cancellation; the arguments
  // are echoed instead.
  if (dry_run()) {
    return Emisor{.RUC = std::string(ruc),
                  .CancelledOn = std::string(day),
                  .CancelledBy = std::string(by),
                  .CancelNote = std::string(note)};
  }
  // The row is read again after the commit, so after a repeated cancel the caller sees the
  // earlier, stored values, not its own arguments.
  return EmisorOf(ctx, ruc);
}

base::Status DB::RecordCertificateRemoved(const base::Context& ctx, std::string_view ruc, std::string_view by,
                                          base::Time now) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    if (auto st = ensureEmisor(ctx, tx, ruc); !st) return st;
    // There is no IS NULL guard here, so each removal overwrites who and when.
    return done(tx.Exec(ctx, "UPDATE emisores SET cert_removed_at = ?, cert_removed_by = ? WHERE ruc = ?",
                        stamp(now), by, ruc));
  });
}

// ---- cards ----

base::Result<Card> DB::CardByID(const base::Context& ctx, int64_t id) const {
  Card c;
  auto row = db().QueryRow(ctx, std::string(kCardColumns) + "WHERE id = ?", id);
  if (auto st = scanCard(row, c); !st) {
    // Same mapping as in currentCard, e.g. "not on record in the billing database: card 99".
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w: card %d", ErrNotFound, id));
    return base::Fail(st.error());
  }
  return c;
}

base::Result<Card> DB::CurrentCard(const base::Context& ctx, std::string_view ruc) const {
  return currentCard(ctx, db(), ruc);
}

// ---- attempts ----

base::Status DB::StartAttempt(const base::Context& ctx, const Attempt& a, base::Time now) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    if (auto st = ensureEmisor(ctx, tx, a.RUC); !st) return st;
    // The row is inserted with status 'unknown'. The amount is written with two decimals, so
    // 1218.7 is stored as "1218.70", and started_at is floored to the second.
    auto r = tx.Exec(ctx,
                     "INSERT INTO attempts (ruc, period_start, number, order_id, amount, card_id, started_at, "
                     "started_by, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'unknown')",
                     a.RUC, a.PeriodStart, a.Number, a.OrderID, a.Amount.StringFixed(2), a.CardID, stamp(now),
                     a.StartedBy);
    if (!r) {
      // The table's only unique keys are the order id and (ruc,
      // period_start, number); a missing card is a foreign-key failure.
      const auto* detail = base::As<sys::SqliteError>(r.error());
      // Only a UNIQUE violation becomes ErrDuplicate. Foreign-key and other failures keep their
      // SQLite error, so callers can tell a missing card from a taken order.
      if (detail && detail->extended_code == SQLITE_CONSTRAINT_UNIQUE) {
        return base::Fail(base::Errorf("%w: %s", ErrDuplicate, a.OrderID));
      }
      return base::Fail(r.error());
    }
    return base::Ok();
  });
}

base::Status DB::SettleAttempt(const base::Context& ctx, std::string_view order_id, std::string_view status,
                               std::string_view payment_id, std::string_view detail, base::Time now) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    // ?1 and ?2 are numbered so each can be used twice. An empty payment id keeps the stored one,
    // and an empty detail stores NULL. settled_at is set only by the first status other than
    // unknown or pending: pending leaves it NULL, declined then sets it, and a later paid keeps
    // the declined time. status <> 'paid' leaves a paid row untouched.
    auto r = tx.Exec(ctx,
                     "UPDATE attempts SET status = ?1, "
                     "payment_id = CASE WHEN ?2 = '' THEN payment_id ELSE ?2 END, "
                     "detail = NULLIF(?3, ''), "
                     "settled_at = COALESCE(settled_at, CASE WHEN ?1 IN ('unknown', 'pending') THEN NULL ELSE ?4 END) "
                     "WHERE order_id = ?5 AND status <> 'paid'",
                     status, payment_id, detail, stamp(now), order_id);
    if (!r) return base::Fail(r.error());
    // Zero rows changed means either no such order or a paid one; the count, taken in the same
    // transaction, tells which.
    if (r->rows_affected > 0) return base::Ok();
    int64_t n = 0;
    if (auto st = tx.QueryRow(ctx, "SELECT count(*) FROM attempts WHERE order_id = ?", order_id).Scan(n); !st) {
      return st;
    }
    if (n == 0) return base::Fail(base::Errorf("%w: order %s", ErrNotFound, order_id));
    return base::Ok();  // paid already: it never changes
  });
}

base::Status DB::MarkTold(const base::Context& ctx, std::string_view order_id, base::Time now) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    // There is no existence check, so an unknown order id changes nothing and still succeeds.
    return done(tx.Exec(ctx, "UPDATE attempts SET told_at = ? WHERE order_id = ?", stamp(now), order_id));
  });
}

base::Status DB::TryTold(const base::Context& ctx, std::string_view order_id, base::Time now) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    std::optional<std::string> told;
    // The current value is read first so it can be restored exactly, NULL included.
    auto st = tx.QueryRow(ctx, "SELECT told_at FROM attempts WHERE order_id = ?", order_id).Scan(told);
    if (!st) return base::Fail(base::Is(st.error(), sys::ErrNoRows) ? base::Errorf("%w: order %s", ErrNotFound, order_id)
                                                                   : st.error());
    // A stamp that differs from the one kept, so that the page is written.
    const std::string trial = told && *told == stamp(now) ? stamp(now + std::chrono::seconds(1)) : stamp(now);
    if (auto r = tx.Exec(ctx, "UPDATE attempts SET told_at = ? WHERE order_id = ?", trial, order_id); !r) {
      return base::Fail(r.error());
    }
    // Writing the kept value back, NULL when untold, leaves the row as it was, while the first
    // write still has to reach the file when the transaction commits.
    return done(tx.Exec(ctx, "UPDATE attempts SET told_at = ? WHERE order_id = ?", told, order_id));
  });
}

base::Result<Attempt> DB::AttemptByOrder(const base::Context& ctx, std::string_view order_id) const {
  // order_id is unique in attempts, so front() is the only row that can match.
  const sys::SqlArg args[] = {order_id};
  auto found = attempts(ctx, db(), "WHERE order_id = ?", args);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(base::Errorf("%w: order %s", ErrNotFound, order_id));
  return std::move(found->front());
}

base::Result<std::vector<Attempt>> DB::Attempts(const base::Context& ctx, std::string_view ruc) const {
  const sys::SqlArg args[] = {ruc};
  return attempts(ctx, db(), "WHERE ruc = ?", args);
}

base::Result<std::vector<Attempt>> DB::Uninvoiced(const base::Context& ctx, std::string_view ruc) const {
  constexpr std::string_view kUninvoiced =
      "status = 'paid' AND NOT EXISTS (SELECT 1 FROM invoices i WHERE i.ruc = attempts.ruc "
      "AND i.period_start = attempts.period_start AND i.issued_at IS NOT NULL)";
  // An empty RUC means every emisor; the condition has no placeholder, so no args are passed.
  if (ruc.empty()) return attempts(ctx, db(), "WHERE " + std::string(kUninvoiced), {});
  // One emisor's through the index on its RUC.
  const sys::SqlArg args[] = {ruc};
  return attempts(ctx, db(), "WHERE ruc = ? AND " + std::string(kUninvoiced), args);
}

// ---- the account ----

base::Result<billing::Account> DB::Account(const base::Context& ctx, std::string_view ruc) const {
  // EmisorOf does not fail for an unknown RUC, so an emisor with no row still gets an account with
  // an empty anchor and no cancellation.
  auto e = EmisorOf(ctx, ruc);
  if (!e) return base::Fail(e.error());
  billing::Account a{.RUC = std::string(ruc), .FirstIssued = e->FirstIssued, .CancelledOn = e->CancelledOn};
  auto card = CurrentCard(ctx, ruc);
  // ErrNotFound only means there is no current card; any other error ends the call.
  if (card) {
    a.HasCard = true;
  } else if (!base::Is(card.error(), ErrNotFound)) {
    return base::Fail(card.error());
  }
  auto all = Attempts(ctx, ruc);
  if (!all) return base::Fail(all.error());
  for (Attempt& at : *all) {
    // Attempts arrive ordered by period_start and then number, so a new Charge starts whenever the
    // month changes. For example, 11-15 #1, 11-15 #2 and 12-15 #1 give two charges, holding two
    // attempts and one.
    if (a.Charges.empty() || a.Charges.back().Start != at.PeriodStart) {
      a.Charges.push_back(billing::Charge{at.PeriodStart, {}});
    }
    // Only the billing::Attempt base part of each row goes into the account.
    a.Charges.back().Attempts.push_back(static_cast<billing::Attempt&>(at));
  }
  return a;
}

// ---- invoices ----

base::Result<Invoice> DB::PrepareInvoice(const base::Context& ctx, std::string_view ruc,
                                         std::string_view period_start, std::string_view key, std::string_view sale,
                                         base::Time now) const {
  std::optional<Invoice> stored;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // The first try inserts the key and the sale. Later tries hit ON CONFLICT and change only
    // tried_at, so every retry sees the idempotency key and sale first built.
    auto r = tx.Exec(ctx,
                     "INSERT INTO invoices (ruc, period_start, key, sale, tried_at) VALUES (?, ?, ?, ?, ?) "
                     "ON CONFLICT (ruc, period_start) DO UPDATE SET tried_at = excluded.tried_at",
                     ruc, period_start, key, sale, stamp(now));
    if (!r) return base::Fail(r.error());
    const sys::SqlArg args[] = {ruc, period_start};
    // The row is read inside the same transaction, so the answer matches what was just written,
    // including a key kept from an earlier try.
    auto found = invoices(ctx, tx, "WHERE ruc = ? AND period_start = ?", args);
    if (!found) return base::Fail(found.error());
    if (!found->empty()) stored = std::move(found->front());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // In a dry run the write is rolled back, so the arguments are returned instead of the row read.
  // TriedAt goes through stamp and unstamp so it has the same whole-second precision as a stored
  // row.
  if (dry_run() || !stored) {
    return Invoice{.RUC = std::string(ruc),
                   .PeriodStart = std::string(period_start),
                   .Key = std::string(key),
                   .Sale = std::string(sale),
                   .TriedAt = unstamp(stamp(now))};
  }
  return std::move(*stored);
}

base::Status DB::RecordInvoiceIssued(const base::Context& ctx, std::string_view ruc, std::string_view period_start,
                                     int64_t type, std::string_view series, int64_t number, base::Time now) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    // issued_at IS NULL makes this happen once: later calls match nothing and still succeed. The
    // same update clears last_error.
    return done(tx.Exec(ctx,
                        "UPDATE invoices SET cfe_type = ?, cfe_series = ?, cfe_number = ?, issued_at = ?, "
                        "last_error = NULL WHERE ruc = ? AND period_start = ? AND issued_at IS NULL",
                        type, series, number, stamp(now), ruc, period_start));
  });
}

base::Status DB::RecordInvoiceFailure(const base::Context& ctx, std::string_view ruc, std::string_view period_start,
                                      std::string_view problem) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Once issued_at is set this matches nothing, so a late failure cannot attach an error to an
    // issued invoice.
    return done(tx.Exec(ctx,
                        "UPDATE invoices SET last_error = ? WHERE ruc = ? AND period_start = ? AND issued_at IS NULL",
                        problem, ruc, period_start));
  });
}

base::Result<std::vector<Invoice>> DB::Invoices(const base::Context& ctx, std::string_view ruc) const {
  const sys::SqlArg args[] = {ruc};
  return invoices(ctx, db(), "WHERE ruc = ?", args);
}

// ---- milestones ----

base::Result<std::vector<Milestones>> DB::AllMilestones(const base::Context& ctx) const {
  // Grouping cards by RUC lists only emisores that ever had a card. Stamps are fixed-format UTC
  // text, so MIN compares them in time order. MAX(replaced_at IS NULL) is 1 when any card is still
  // current. The subquery takes the earliest paid attempt's settled time, or its start when it has
  // none, and is NULL when nothing was paid.
  auto rows = db().Query(ctx,
                         "SELECT c.ruc, MIN(c.saved_at), MAX(c.replaced_at IS NULL), "
                         "(SELECT MIN(COALESCE(a.settled_at, a.started_at)) FROM attempts a "
                         "WHERE a.ruc = c.ruc AND a.status = 'paid') "
                         "FROM cards c GROUP BY c.ruc ORDER BY c.ruc");
  if (!rows) return base::Fail(rows.error());
  std::vector<Milestones> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Milestones m;
    std::optional<std::string> first_card, first_paid;
    if (auto s = row.Scan(m.RUC, first_card, m.HasCard, first_paid); !s) return s;
    m.FirstCardAt = unstamp(first_card);
    m.FirstPaidAt = unstamp(first_paid);
    out.push_back(std::move(m));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::billingdb
