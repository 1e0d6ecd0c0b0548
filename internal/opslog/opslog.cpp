/*
 * Keeps the operations database's `events` table in a SQLite file: opening and migrating it,
 * writing events, and reading them back as Event values. Each writer runs all its statements
 * inside one `h_.Write` call and shares private helpers: `upsert` finds the unresolved row of a
 * source, scope, kind and subject or inserts one, while `resolve` and `settle` set end stamps with
 * coalesce so a first end is kept. Readers go straight to the connection through `db()` and all
 * decode rows with `query`. Instants are written by `stamp` as whole-second UTC text, read back by
 * `unstamp`, and given in JSON with the Montevideo offset.
 */
#include "internal/opslog/opslog.hpp"

#include <algorithm>
#include <span>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"

namespace tesk::opslog {

namespace {

// The version-1 script. `events_open` allows at most one unresolved row per source, scope, kind
// and subject, which `upsert` relies on. `events_by_alert` keeps one row per ledger alert in a
// scope even after it ends, which is why Mirror tries an update before an insert.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  ledger_alert INTEGER,
  audience TEXT NOT NULL,
  message TEXT NOT NULL,
  notice TEXT NOT NULL,
  opened_at TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  resolved_at TEXT,
  notified_at TEXT,
  reviewed_at TEXT,
  reviewed_by TEXT,
  outcome TEXT
);
CREATE UNIQUE INDEX events_open ON events (source, scope, kind, subject) WHERE resolved_at IS NULL;
CREATE UNIQUE INDEX events_by_alert ON events (scope, ledger_alert) WHERE ledger_alert IS NOT NULL;
CREATE INDEX events_unnotified ON events (id) WHERE notified_at IS NULL;
)sql";

// Go's form of an instant in JSON: RFC 3339 with the fraction as needed, in
// Montevideo time; the zero instant as Go writes it.
base::json::Value instantJSON(base::Time t) {
  // The zero instant is written as a fixed UTC string rather than shifted by the offset, so an
  // unset instant always reads the same.
  if (t == base::Time{}) return base::json::Value::String("0001-01-01T00:00:00Z");
  return base::json::Value::String(base::FormatRFC3339Nano(t, calendar::Montevideo.offset_seconds));
}

// A stored stamp as the instant it names; "" is the zero instant.
base::Result<base::Time> unstamp(const std::optional<std::string>& s) {
  // Both NULL and empty map to the zero instant, which is how Event marks an unset time and how
  // `Open()` tests for an end.
  if (!s || s->empty()) return base::Time{};
  // Only the "Z" form that `stamp` writes is accepted; a stamp carrying an offset is an error, not
  // a conversion.
  if (s->back() != 'Z') return base::Fail(base::Errorf("parsing time %q: not a UTC stamp", *s));
  auto parsed = base::ParseRFC3339(*s);
  if (!parsed) return base::Fail(parsed.error());
  return parsed->instant;
}

// coalesce turns a NULL `ledger_alert` into 0 so it scans into the plain int64 field. The column
// order must match the Scan call in `query`.
constexpr std::string_view kColumns =
    "id, source, scope, kind, subject, coalesce(ledger_alert, 0), audience, message, notice, opened_at, seen_at, "
    "resolved_at, notified_at, reviewed_at, reviewed_by, outcome";

// The events matching `where` (with `args`), by id.
base::Result<std::vector<Event>> query(const base::Context& ctx, sys::Querier& q, std::string_view where,
                                       std::span<const sys::SqlArg> args = {}) {
  // `where` is pasted into the SQL text, so it must be empty or begin with a space, and its values
  // must be ? placeholders bound from `args`.
  auto rows = q.QueryArgs(ctx, base::Format("SELECT %s FROM events%s ORDER BY id", kColumns, where), args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Event> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Event e;
    std::optional<std::string> opened, seen, resolved, notified, reviewed, by, outcome;
    if (auto s = row.Scan(e.ID, e.Source, e.Scope, e.Kind, e.Subject, e.LedgerAlert, e.Audience, e.Message,
                          e.Notice, opened, seen, resolved, notified, reviewed, by, outcome);
        !s) {
      return s;
    }
    // Pairs each target field with its scanned column so the four stamps are parsed in one loop.
    // The first bad stamp ends ForEach with the event's id in the error.
    base::Time* fields[] = {&e.OpenedAt, &e.SeenAt, &e.ResolvedAt, &e.NotifiedAt};
    const std::optional<std::string>* stamps[] = {&opened, &seen, &resolved, &notified};
    for (size_t i = 0; i < 4; ++i) {
      auto t = unstamp(*stamps[i]);
      if (!t) return base::Fail(base::Errorf("event %d: %w", e.ID, t.error()));
      *fields[i] = *t;
    }
    // A Review exists only when `reviewed_at` is non-NULL. A missing `reviewed_by` or outcome
    // becomes empty, and the outcome is trimmed on read, so stored surrounding white space never
    // reaches a reader.
    if (reviewed) {
      auto at = unstamp(reviewed);
      if (!at) return base::Fail(base::Errorf("event %d: %w", e.ID, at.error()));
      e.Review = opslog::Review{*at, by.value_or(""), std::string(base::TrimSpace(outcome.value_or("")))};
    }
    out.push_back(std::move(e));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Event `id`, or "event %d: event not on record".
base::Result<Event> event(const base::Context& ctx, sys::Querier& q, int64_t id) {
  const sys::SqlArg args[] = {id};
  auto found = query(ctx, q, " WHERE id = ?", args);
  if (!found) return base::Fail(found.error());
  // No row for the id gives ErrNotFound wrapped with the id, which callers can test with
  // `base::Is`.
  if (found->empty()) return base::Fail(base::Errorf("event %d: %w", id, ErrNotFound));
  return std::move(found->front());
}

// Opens or refreshes the event of one finding; its number.
base::Result<int64_t> upsert(const base::Context& ctx, sys::Tx& tx, std::string_view source, std::string_view scope,
                             const std::string& at, const Found& f) {
  // Empty kind or subject is refused before any statement runs, so no row can have either empty
  // through this path.
  if (f.Kind.empty() || f.Subject.empty()) {
    return base::Fail(base::Errorf("an event needs a kind and a subject, got %q and %q", f.Kind, f.Subject));
  }
  int64_t id = 0;
  // Because of `events_open`, at most one row matches, and Scan takes its id.
  auto st = tx.QueryRow(ctx,
                        "SELECT id FROM events WHERE source = ? AND scope = ? AND kind = ? AND subject = ? "
                        "AND resolved_at IS NULL",
                        source, scope, f.Kind, f.Subject)
                .Scan(id);
  // A match refreshes only the message, notice and `seen_at`. `opened_at`, audience and any review
  // or telling stay as they were.
  if (st) {
    auto r = tx.Exec(ctx, "UPDATE events SET message = ?, notice = ?, seen_at = ? WHERE id = ?", f.Message, f.Notice,
                     at, id);
    if (!r) return base::Fail(r.error());
    return id;
  }
  // Only "no rows" leads to an insert; any other failure of the lookup is returned as is.
  if (!base::Is(st.error(), sys::ErrNoRows)) return base::Fail(st.error());
  // A new row gets `opened_at` and `seen_at` both equal to `at`, a fixed audience, and a NULL
  // `ledger_alert`, so it never takes part in `events_by_alert`.
  auto r = tx.Exec(ctx,
                   "INSERT INTO events (source, scope, kind, subject, audience, message, notice, opened_at, seen_at) "
                   "VALUES (?, ?, ?, ?, 'orvalia', ?, ?, ?, ?)",
                   source, scope, f.Kind, f.Subject, f.Message, f.Notice, at, at);
  if (!r) return base::Fail(r.error());
  return r->last_insert_id;
}

// Runs `sql` (taking a stamp and an id) for each of `ids`.
base::Status eachID(const base::Context& ctx, sys::Tx& tx, std::string_view sql, const std::string& at,
                    const std::vector<int64_t>& ids) {
  // Stops at the first failing statement. An id with no row updates nothing and is not an error.
  for (int64_t id : ids) {
    if (auto r = tx.Exec(ctx, sql, at, id); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

// Closes events `ids` at `at`; an ended event keeps its end.
base::Status resolve(const base::Context& ctx, sys::Tx& tx, const std::vector<int64_t>& ids, const std::string& at) {
  // coalesce keeps an earlier `resolved_at`, so closing an ended event again leaves its first end
  // unchanged.
  return eachID(ctx, tx, "UPDATE events SET resolved_at = coalesce(resolved_at, ?) WHERE id = ?", at, ids);
}

// Closes the "ledger" events of `scope` whose alerts are among `settled`
// (ledger ids); one nobody was told of counts as told.
base::Status settle(const base::Context& ctx, sys::Tx& tx, std::string_view scope, const std::vector<int64_t>& settled,
                    const std::string& at) {
  // Each alert id matches at most one row of the scope (`events_by_alert`). Filling `notified_at`
  // as well takes an untold event out of Unnotified. An alert with no event changes nothing.
  for (int64_t alert : settled) {
    auto r = tx.Exec(ctx,
                     "UPDATE events SET resolved_at = coalesce(resolved_at, ?), notified_at = coalesce(notified_at, ?) "
                     "WHERE source = 'ledger' AND scope = ? AND ledger_alert = ?",
                     at, at, scope, alert);
    if (!r) return base::Fail(base::Errorf("settle alert %d of %s: %w", alert, scope, r.error()));
  }
  return base::Ok();
}

}  // namespace

const sys::Schema& schema() {
  // Built once on the first call; later calls return the same object.
  static const sys::Schema s = [] {
    sys::Schema out;
    out.name = "operation database";
    out.application_id = sys::OperationsID;
    out.version1_tables = {"events"};
    // Made on first use, by this system or the API server.
    out.empty_file_is_new = true;
    // Scripts are indexed by version, with index 0 empty. The static_assert below makes a change
    // to SchemaVersion fail to compile until this list and the assert are revised.
    out.scripts = {"", kVersion1};
    return out;
  }();
  static_assert(SchemaVersion == 1);
  return s;
}

// Offset 0 and no fraction: whole-second UTC ending in "Z", the only form `unstamp` accepts. These
// fixed-width strings sort in time order, which the `opened_at >= ?` comparison in Events relies
// on.
std::string stamp(base::Time t) { return base::FormatRFC3339(t, 0); }

base::json::Value RecordEncode(const Review& r) {
  auto out = base::json::Value::Object();
  out.Add("at", instantJSON(r.At));
  out.Add("by", base::json::Value::String(r.By));
  out.Add("outcome", base::json::Value::String(r.Outcome));
  return out;
}

// Always false, so an encoded review is never dropped as empty.
bool RecordEmpty(const Review&) { return false; }

base::json::Value RecordEncode(const Event& e) {
  using base::json::Value;
  auto out = Value::Object();
  out.Add("id", Value::Int(e.ID));
  out.Add("source", Value::String(e.Source));
  if (!e.Scope.empty()) out.Add("scope", Value::String(e.Scope));
  out.Add("kind", Value::String(e.Kind));
  out.Add("subject", Value::String(e.Subject));
  // 0 is how `query` reports a NULL `ledger_alert`, so it means "no alert" and the key is left
  // out.
  if (e.LedgerAlert != 0) out.Add("ledger_alert", Value::Int(e.LedgerAlert));
  out.Add("audience", Value::String(e.Audience));
  out.Add("message", Value::String(e.Message));
  out.Add("notice", Value::String(e.Notice));
  out.Add("opened_at", instantJSON(e.OpenedAt));
  out.Add("seen_at", instantJSON(e.SeenAt));
  // The zero instant means unset, so the key is left out rather than written as the year-1 string.
  if (e.ResolvedAt != base::Time{}) out.Add("resolved_at", instantJSON(e.ResolvedAt));
  if (e.NotifiedAt != base::Time{}) out.Add("notified_at", instantJSON(e.NotifiedAt));
  if (e.Review) out.Add("review", RecordEncode(*e.Review));
  return out;
}

bool RecordEmpty(const Event&) { return false; }

// ---- opening ----

base::Result<DB> DB::Open(const std::string& path) {
  // The directory check and first-use preparation come before opening, so a missing directory
  // reports ErrNoDirectory instead of a SQLite open error.
  if (auto st = sys::PrepareFirstUse(path, "operation database", ErrNoDirectory); !st) return base::Fail(st.error());
  auto db = sys::OpenMigrated(path, schema(), {.foreign_keys = false, .temp_store_memory = true});
  if (!db) return base::Fail(db.error());
  // The Database is moved into a shared_ptr held by the Handle. DryRun twins made from it use the
  // same connection.
  return DB(sys::Handle(std::make_shared<sys::Database>(std::move(*db))));
}

// ---- writers ----

base::Result<Event> DB::Raise(const base::Context& ctx, std::string_view source, std::string_view scope,
                              std::string_view kind, std::string_view subject, std::string_view message,
                              std::string_view notice, base::Time now) const {
  int64_t id = 0;
  // Copies the views into owned strings because Found holds std::string.
  const Found f{std::string(kind), std::string(subject), std::string(message), std::string(notice)};
  auto st = h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto got = upsert(ctx, tx, source, scope, stamp(now), f);
    if (!got) return base::Fail(got.error());
    id = *got;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // In a dry run the inserted row is rolled back and may not exist to read, so an empty Event is
  // returned once every check has passed.
  if (h_.dry_run()) return Event{};
  return event(ctx, db(), id);
}

base::Result<std::vector<Event>> DB::Report(const base::Context& ctx, std::string_view source,
                                            std::string_view scope, const std::vector<Found>& found,
                                            base::Time now) const {
  // One stamp for the whole call, so every refreshed `seen_at` and every end written here is the
  // same instant.
  const std::string at = stamp(now);
  auto st = h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    std::vector<int64_t> seen;
    for (const Found& f : found) {
      auto id = upsert(ctx, tx, source, scope, at, f);
      if (!id) return base::Fail(id.error());
      seen.push_back(*id);
    }
    const sys::SqlArg args[] = {source, scope};
    // Read on `tx`, so it sees this call's upserts. For example, if the findings give ids 4 and 7
    // and the open rows are 4, 7 and 9, then only 9 is resolved. An empty `found` closes every
    // open event of the source and scope.
    auto open = query(ctx, tx, " WHERE resolved_at IS NULL AND source = ? AND scope = ?", args);
    if (!open) return base::Fail(open.error());
    std::vector<int64_t> stale;
    for (const Event& e : *open) {
      if (std::find(seen.begin(), seen.end(), e.ID) == seen.end()) stale.push_back(e.ID);
    }
    return resolve(ctx, tx, stale, at);
  });
  if (!st) return base::Fail(st.error());
  const sys::SqlArg args[] = {source, scope};
  // Read after the write, on the connection itself, so the result reflects whatever `Write` left
  // in the file.
  return query(ctx, db(), " WHERE resolved_at IS NULL AND source = ? AND scope = ?", args);
}

base::Status DB::Mirror(const base::Context& ctx, std::string_view scope, const std::vector<LedgerAlert>& alerts,
                        base::Time now, const std::vector<int64_t>& settled) const {
  const std::string at = stamp(now);
  return h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    // First the events whose alerts have ended, so that a new alert of the
    // same kind and subject finds no open event in its way.
    std::vector<int64_t> stale;
    {
      auto rows = tx.Query(ctx,
                           "SELECT id, ledger_alert FROM events WHERE source = 'ledger' AND scope = ? "
                           "AND resolved_at IS NULL ORDER BY id",
                           scope);
      if (!rows) return base::Fail(rows.error());
      auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
        int64_t id = 0;
        std::optional<int64_t> alert;
        if (auto s = row.Scan(id, alert); !s) return s;
        // A row with a NULL `ledger_alert`, or whose alert is not in `alerts`, counts as stale and
        // is closed.
        const bool current = alert && std::any_of(alerts.begin(), alerts.end(),
                                                   [&](const LedgerAlert& a) { return a.ID == *alert; });
        if (!current) stale.push_back(id);
        return base::Ok();
      });
      if (!st) return st;
    }
    if (auto st = resolve(ctx, tx, stale, at); !st) return st;
    for (const LedgerAlert& a : alerts) {
      // Matched by scope and alert id whatever the row's state. Setting `resolved_at` to NULL
      // reopens an ended event, while source, `opened_at`, `notified_at` and any review are kept.
      auto r = tx.Exec(ctx,
                       "UPDATE events SET kind = ?, subject = ?, audience = ?, message = ?, notice = ?, seen_at = ?, "
                       "resolved_at = NULL WHERE scope = ? AND ledger_alert = ?",
                       a.Found.Kind, a.Found.Subject, a.Audience, a.Found.Message, a.Found.Notice, at, scope, a.ID);
      if (!r) return base::Fail(base::Errorf("mirror alert %d of %s: %w", a.ID, scope, r.error()));
      // A nonzero count means the alert already had a row. Otherwise a row is made with
      // `opened_at` taken from the alert itself and `seen_at` set to now.
      if (r->rows_affected > 0) continue;
      auto ins = tx.Exec(ctx,
                         "INSERT INTO events (source, scope, kind, subject, ledger_alert, audience, message, notice, "
                         "opened_at, seen_at) VALUES ('ledger', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         scope, a.Found.Kind, a.Found.Subject, a.ID, a.Audience, a.Found.Message, a.Found.Notice,
                         stamp(a.OpenedAt), at);
      if (!ins) return base::Fail(base::Errorf("mirror alert %d of %s: %w", a.ID, scope, ins.error()));
    }
    // Runs last, so an alert that is both in `alerts` and in `settled` ends up closed and counted
    // as told.
    return settle(ctx, tx, scope, settled, at);
  });
}

base::Status DB::Settle(const base::Context& ctx, std::string_view scope, const std::vector<int64_t>& settled,
                        base::Time now) const {
  // The stamp is made once, inside the single transaction.
  return h_.Write(ctx, [&](sys::Tx& tx) { return settle(ctx, tx, scope, settled, stamp(now)); });
}

base::Status DB::Resolve(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now) const {
  return h_.Write(ctx, [&](sys::Tx& tx) { return resolve(ctx, tx, ids, stamp(now)); });
}

base::Status DB::Redact(const base::Context& ctx, const std::vector<int64_t>& ids, std::string_view message,
                        std::string_view notice, base::Time now) const {
  return h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    for (int64_t id : ids) {
      // An unknown id updates nothing. The following `resolve` keeps any earlier end because of
      // its coalesce.
      if (auto r = tx.Exec(ctx, "UPDATE events SET message = ?, notice = ? WHERE id = ?", message, notice, id); !r) {
        return base::Fail(r.error());
      }
    }
    return resolve(ctx, tx, ids, stamp(now));
  });
}

base::Status DB::MarkNotified(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now) const {
  return h_.Write(ctx, [&](sys::Tx& tx) {
    // coalesce keeps the first telling; a later mark on a told event changes nothing.
    return eachID(ctx, tx, "UPDATE events SET notified_at = coalesce(notified_at, ?) WHERE id = ?", stamp(now), ids);
  });
}

base::Status DB::UnmarkNotified(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now) const {
  return h_.Write(ctx, [&](sys::Tx& tx) {
    // Matches only rows whose `notified_at` equals `stamp(now)` exactly, which means the same
    // whole second. For example, marked at 10:00:05.7 and unmarked with now at 10:00:05.2, both
    // give "...10:00:05Z" and match.
    return eachID(ctx, tx, "UPDATE events SET notified_at = NULL WHERE notified_at = ? AND id = ?", stamp(now), ids);
  });
}

base::Result<Event> DB::ReviewEvent(const base::Context& ctx, int64_t id, std::string_view by,
                                    std::string_view outcome, base::Time now) const {
  auto st = h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Overwrites any earlier review. The outcome is stored as given and trimmed only when read.
    auto r = tx.Exec(ctx, "UPDATE events SET reviewed_at = ?, reviewed_by = ?, outcome = ? WHERE id = ?", stamp(now),
                     by, outcome, id);
    if (!r) return base::Fail(r.error());
    // No row with the id fails the Write callback with ErrNotFound, so no event is read back.
    if (r->rows_affected == 0) return base::Fail(base::Errorf("event %d: %w", id, ErrNotFound));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  auto e = event(ctx, db(), id);
  if (!e) return e;
  // In a dry run the review written above is rolled back, so the read shows none. The would-be
  // review is rebuilt here, floored to the second like `stamp` and trimmed like `query`.
  if (h_.dry_run()) {
    // The review that would have been recorded, as a reader would see it.
    e->Review = opslog::Review{std::chrono::floor<std::chrono::seconds>(now), std::string(by),
                               std::string(base::TrimSpace(outcome))};
  }
  return e;
}

// ---- readers ----

base::Result<std::vector<Event>> DB::OpenEvents(const base::Context& ctx, std::string_view source) const {
  // An empty source means every source.
  if (source.empty()) return query(ctx, db(), " WHERE resolved_at IS NULL");
  const sys::SqlArg args[] = {source};
  return query(ctx, db(), " WHERE resolved_at IS NULL AND source = ?", args);
}

base::Result<std::vector<Event>> DB::Events(const base::Context& ctx, base::Time since) const {
  // The zero instant returns every event, ended ones included.
  if (since == base::Time{}) return query(ctx, db(), "");
  const std::string from = stamp(since);
  const sys::SqlArg args[] = {from};
  // Open events of any age plus those opened at or after `since`. Because the stamps are
  // fixed-width UTC text, the text comparison is a time comparison.
  return query(ctx, db(), " WHERE resolved_at IS NULL OR opened_at >= ?", args);
}

base::Result<std::vector<Event>> DB::Unnotified(const base::Context& ctx) const {
  // Includes ended events, such as one resolved before anyone was told; Settle and MarkNotified
  // are what take rows out of this set.
  return query(ctx, db(), " WHERE notified_at IS NULL");
}

}  // namespace tesk::opslog
