/*
 * Keeps the emisor's profile and the CAE number ranges DGI granted it in the ledger database, and
 * hands out numbers from those ranges. Each profile version is stored as marshalled data and the
 * newest one is in force; CAEs live in their own table and are attached to the decoded profile on
 * every read. A range's next number always follows the highest number a CFE used or an annulment
 * took, so lower gaps are never filled. nextNumber, numbering and AnnulUnused all derive it that
 * way. Changes run inside `write`'s transaction and check the profile in force before inserting.
 */
#include "internal/ledger/profile.hpp"

#include <algorithm>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/cae_file.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/profile.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/logo.hpp"

namespace tesk::ledger {

namespace {

// The column order must match the Scan order in scanCAE.
constexpr std::string_view kSelectCAE = "SELECT id, type, series, first, last, expires FROM caes";

// The numbers of a CAE's range used by CFE or annulled, as one list. Binds
// type, series, first and last twice.
#define TESK_USED_NUMBERS                                                       \
  "SELECT number FROM cfes WHERE type = ? AND series = ? AND number BETWEEN ? AND ?" \
  " UNION ALL "                                                                 \
  "SELECT number FROM annulments WHERE type = ? AND series = ? AND number BETWEEN ? AND ?"

// Counts the rows of both tables together. A range 1..50 with CFE 1, 2 and 7 and no annulments
// gives a count of 3 and a maximum of 7.
constexpr std::string_view kUsedCountAndMax = "SELECT COUNT(*), MAX(number) FROM (" TESK_USED_NUMBERS ")";
// Yields any one used number of the range, with no order. annul only needs to know that one exists
// and to name it.
constexpr std::string_view kFirstUsed = TESK_USED_NUMBERS " LIMIT 1";
#undef TESK_USED_NUMBERS

// The highest number of a range used by a CFE and the highest annulled, each
// found by its own index from the top (a maximum over the union of both
// would read every number used). Binds type, series, first and last twice.
constexpr std::string_view kUsedMax =
    "SELECT (SELECT MAX(number) FROM cfes WHERE type = ? AND series = ? AND number BETWEEN ? AND ?), "
    "(SELECT MAX(number) FROM annulments WHERE type = ? AND series = ? AND number BETWEEN ? AND ?)";

// The type is scanned as an int and then assigned to the CAE. The scan's status is returned after
// that assignment, so on failure `c` may be partly filled and callers must check the status.
base::Status scanCAE(sys::Scanner& s, cfe::CAE& c) {
  int type = 0;
  auto st = s.Scan(c.id, type, c.series, c.from, c.to, c.expires);
  c.type = type;
  return st;
}

// The highest number of `c`'s range used or annulled; none when none is.
base::Result<std::optional<int64_t>> highestUsed(const base::Context& ctx, sys::Querier& q, const cfe::CAE& c,
                                                 int64_t from, int64_t to) {
  std::optional<int64_t> issued, annulled;
  const int type = c.type.code();
  // The eight binds follow kUsedMax: type, series, from and to for the cfes subquery, then the
  // same four for annulments. Each MAX is NULL, read as nullopt, when its table holds no number in
  // the range.
  auto st = q.QueryRow(ctx, kUsedMax, type, c.series, from, to, type, c.series, from, to).Scan(issued, annulled);
  if (!st) return base::Fail(st.error());
  if (!issued) return annulled;
  if (!annulled) return issued;
  // Both present: with a CFE at 5 and annulments at 10 and 11, the highest is 11.
  return std::optional<int64_t>(std::max(*issued, *annulled));
}

// The first number of `c` not used yet: the one after the highest used or
// annulled, or the range's first.
base::Result<int64_t> firstUnused(const base::Context& ctx, sys::Querier& q, const cfe::CAE& c) {
  auto max = highestUsed(ctx, q, c, c.from, c.to);
  if (!max) return base::Fail(max.error());
  // The result can pass `c.to`. For range 1..100 with 100 used it is 101, so callers compare it
  // with `c.to` before taking it.
  return max->has_value() ? **max + 1 : c.from;
}

// Records CAE `c` with its file (or none), unless one on record shares its
// id or a number of its type and series.
base::Status insertCAE(const base::Context& ctx, sys::Tx& tx, const cfe::CAE& c,
                       const std::optional<sys::Blob>& document, const std::string& recorded_at) {
  std::string found;
  // Two ranges [first, last] and [from, to] share a number exactly when first <= to and last >=
  // from. For example, the record 1..100 and the new 100..200 meet at 100. A matching id is a
  // conflict whatever its range.
  auto st = tx.QueryRow(ctx, "SELECT id FROM caes WHERE id = ? OR (type = ? AND series = ? AND first <= ? AND last >= ?)",
                        c.id, c.type.code(), c.series, c.to, c.from)
                .Scan(found);
  // A row found means a conflict, and the message names the first id the query returned.
  if (st) return base::Fail(base::Errorf("CAE %s %w: %s", c.id, ErrCAEOverlaps, found));
  // Only "no rows" lets the insert go ahead; any other failure is passed up.
  if (!base::Is(st.error(), sys::ErrNoRows)) return st;
  // Without a file the document column is NULL, which is how AddCAE records CAEs.
  const sys::SqlArg doc = document ? sys::SqlArg(*document) : sys::SqlArg(nullptr);
  const sys::SqlArg args[] = {c.id, c.type.code(), c.series, c.from, c.to, c.expires, doc, recorded_at};
  auto r = tx.ExecArgs(ctx,
                       "INSERT INTO caes (id, type, series, first, last, expires, document, recorded_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Records `c` unless the very same CAE is on record: whether it was added.
base::Result<bool> addCAE(const base::Context& ctx, sys::Tx& tx, const cfe::CAE& c,
                          const std::optional<sys::Blob>& document, const std::string& recorded_at) {
  auto known = caeByID(ctx, tx, c.id);
  // An identical CAE returns false and writes nothing, so importing the same file again changes
  // nothing. The same id with other fields goes on to insertCAE, which refuses it as an overlap by
  // id.
  if (known && *known == c) return false;
  // ErrNoSuchCAE is the normal case for a new CAE; any other failure stops here.
  if (!known && !base::Is(known.error(), ErrNoSuchCAE)) return base::Fail(known.error());
  if (auto st = insertCAE(ctx, tx, c, document, recorded_at); !st) return base::Fail(st.error());
  return true;
}

// Annuls first..last of `type` and `series` on `date`, none of them used yet.
base::Status annul(const base::Context& ctx, sys::Tx& tx, cfe::Type type, const std::string& series, int64_t first,
                   int64_t last, std::string_view date, std::string_view reason, const std::string& recorded_at) {
  const int code = type.code();
  int64_t used = 0;
  // A single number of the range already used by a CFE or annulled refuses the whole annulment, so
  // no number is annulled twice or annulled after being issued.
  auto st = tx.QueryRow(ctx, kFirstUsed, code, series, first, last, code, series, first, last).Scan(used);
  if (st) return base::Fail(base::Errorf("%s %s-%d is already used", type, series, used));
  if (!base::Is(st.error(), sys::ErrNoRows)) return st;
  // The recursive CTE yields first, first+1, …, last, one row each. Annulling 21..50 inserts 30
  // rows, all with the same day, reason and time.
  auto r = tx.Exec(ctx,
                   "WITH RECURSIVE numbers(number) AS (SELECT ? UNION ALL SELECT number + 1 FROM numbers WHERE "
                   "number < ?) "
                   "INSERT INTO annulments (type, series, number, annulled_on, reason, recorded_at) "
                   "SELECT ?, ?, number, ?, ?, ? FROM numbers",
                   first, last, code, series, date, reason, recorded_at);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// A first report day later than a day already signed would leave that
// day's CFE and annulled numbers out of DGI's reports for good: the first
// day with either on record is the latest `since` may be.
base::Status checkReportsSince(const base::Context& ctx, sys::Querier& q, const std::string& since) {
  // An empty reports_since sets no first report day, so there is nothing to check.
  if (since.empty()) return base::Ok();
  std::optional<std::string> first;
  // MIN gives NULL, read as nullopt, when day_numbers is empty, and then any day is accepted.
  if (auto st = q.QueryRow(ctx, "SELECT MIN(date) FROM day_numbers").Scan(first); !st) return st;
  // AAAA-MM-DD strings compare in calendar order. The first day itself is accepted: with
  // 2026-03-16 on record, "2026-03-16" passes and "2026-03-17" fails.
  if (!first || since <= *first) return base::Ok();
  return base::Fail(cfe::NewValidationError(
      {{.field = "reports_since",
        .message = base::Format("%q is after %s, the first day with CFE signed or numbers annulled on record, whose "
                                "report DGI must get: make it %s or earlier",
                                since, *first, *first)}}));
}

// The day numbers annulled on `date` are dated on: `date`, or the profile's
// reports_since when that is later. DGI gets no report of a day before it,
// so annulled earlier they would never reach DGI; its first report carries
// them. A ledger without a profile, or a profile without the day, keeps
// `date`.
base::Result<std::string> annulmentDay(const base::Context& ctx, sys::Querier& q, std::string_view date) {
  auto p = profile(ctx, q);
  // A missing profile is not an error here. Any other failure is.
  if (!p && !base::Is(p.error(), ErrNoProfile)) return base::Fail(p.error());
  // Example: `date` 2026-03-01 with reports_since 2026-03-10 gives 2026-03-10. An empty
  // reports_since never compares greater, so `date` is kept.
  if (p && date < p->reports_since) return p->reports_since;
  return std::string(date);
}

}  // namespace

base::Result<cfe::Issuer> profile(const base::Context& ctx, sys::Querier& q) {
  std::string data;
  // The highest version is the profile in force; older versions stay in the table.
  auto st = q.QueryRow(ctx, "SELECT data FROM profiles ORDER BY version DESC LIMIT 1").Scan(data);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(ErrNoProfile);
    return base::Fail(st.error());
  }
  cfe::Issuer issuer;
  if (auto decoded = cfe::Unmarshal(data, &issuer); !decoded) return base::Fail(decoded.error());
  // CAEs in the stored data are dropped, and only the caes table supplies them, expired ones
  // included.
  issuer.caes.clear();
  auto rows = q.Query(ctx, std::string(kSelectCAE) + " ORDER BY type, series, first");
  if (!rows) return base::Fail(rows.error());
  auto read = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    cfe::CAE c;
    if (auto scanned = scanCAE(s, c); !scanned) return scanned;
    issuer.caes.push_back(std::move(c));
    return base::Ok();
  });
  if (!read) return base::Fail(read.error());
  return issuer;
}

base::Result<cfe::CAE> caeByID(const base::Context& ctx, sys::Querier& q, std::string_view id) {
  cfe::CAE c;
  // The row is handed straight to scanCAE, so a missing id surfaces as ErrNoRows from the scan and
  // is turned into ErrNoSuchCAE.
  auto row = q.QueryRow(ctx, std::string(kSelectCAE) + " WHERE id = ?", id);
  if (auto st = scanCAE(row, c); !st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w: %s", ErrNoSuchCAE, id));
    return base::Fail(st.error());
  }
  return c;
}

base::Result<Numbered> nextNumber(const base::Context& ctx, sys::Querier& q, const std::vector<cfe::CAE>& caes,
                                  cfe::Type type, std::string_view issue_date) {
  // Sorts pointers into `caes`, so the caller's vector is left as it is and must outlive the loop.
  // stable_sort keeps the input order among equal keys.
  std::vector<const cfe::CAE*> order;
  for (const cfe::CAE& c : caes) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const cfe::CAE* a, const cfe::CAE* b) {
    return std::tie(a->type, a->series, a->from) < std::tie(b->type, b->series, b->from);
  });
  for (const cfe::CAE* c : order) {
    if (c->type != type) continue;
    // The comparison is on strings, so a CAE expiring 2025-03-01 still serves a sale of
    // 2025-03-01. An empty date skips the check.
    if (!issue_date.empty() && c->expires < issue_date) continue;
    auto next = firstUnused(ctx, q, *c);
    if (!next) return base::Fail(next.error());
    // The first CAE with room wins. A range whose highest used number is its last is passed over
    // for the next one, so range 1..100 with 100 used gives 101 of the next range.
    if (*next <= c->to) return Numbered{.CAE = *c, .Number = *next};
  }
  return base::Fail(base::Errorf("%w for %s", ErrNoNumbers, type));
}

base::Status Ledger::SetProfile(const base::Context& ctx, const cfe::Issuer& issuer, base::Time now) const {
  // CAEs only enter through ImportCAE or AddCAE, which check overlaps that a profile list would
  // bypass.
  if (!issuer.caes.empty()) {
    return base::Fail(base::Error("the profile must not list CAEs; import DGI's CAE files instead"));
  }
  // Validation runs before the transaction opens, so a refused profile never touches the database.
  if (auto st = cfe::CheckIssuer(issuer); !st) return st;
  const std::string data = cfe::Marshal(issuer);
  const std::string recorded_at = stamp(now);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto current = profile(ctx, tx);
    if (current && current->ruc != issuer.ruc) {
      return base::Fail(
          base::Errorf("profile for RUC %s %w: this ledger is RUC %s's", issuer.ruc, ErrOtherEmisor, current->ruc));
    }
    // ErrNoProfile is accepted here, which is how the first profile gets set. A different RUC is
    // refused only once a profile exists.
    if (!current && !base::Is(current.error(), ErrNoProfile)) return base::Fail(current.error());
    // Both checks read through `tx`, so they see the same state the insert commits to.
    if (auto st = checkReportsSince(ctx, tx, issuer.reports_since); !st) return st;
    if (auto st = checkHeader(ctx, tx, issuer); !st) return st;
    // Every accepted call adds a version row, even for an unchanged profile.
    auto r = tx.Exec(ctx, "INSERT INTO profiles (data, recorded_at) VALUES (?, ?)", data, recorded_at);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
}

base::Result<cfe::Issuer> Ledger::Profile(const base::Context& ctx) const { return profile(ctx, db()); }

base::Result<bool> Ledger::ImportCAE(const base::Context& ctx, std::string_view document, base::Time now,
                                     cfe::CAE* read) const {
  // The file is parsed outside the transaction. Wrapping with both %w keeps ErrUnusableCAE and the
  // parser's own error matchable.
  auto file = cfe::ParseCAE(document);
  if (!file) return base::Fail(base::Errorf("%w: %w", ErrUnusableCAE, file.error()));
  // `read` is filled before the RUC check, so a caller learns which CAE a refused file held.
  if (read != nullptr) *read = file->cae;
  const cfe::CAE& c = file->cae;
  const std::string recorded_at = stamp(now);
  bool added = false;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto current = profile(ctx, tx);
    // With no profile, ErrNoProfile is returned as it is, and its message is the whole error text.
    if (!current) return base::Fail(current.error());
    if (file->ruc != current->ruc) {
      return base::Fail(base::Errorf("CAE %s was granted to RUC %s and %w: this ledger is RUC %s's", c.id, file->ruc,
                                     ErrOtherEmisor, current->ruc));
    }
    // The file's text is stored as the CAE's document.
    auto got = addCAE(ctx, tx, c, sys::Blob{document}, recorded_at);
    if (!got) return base::Fail(got.error());
    added = *got;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return added;
}

base::Result<bool> Ledger::AddCAE(const base::Context& ctx, const cfe::CAE& cae, base::Time now) const {
  // Only the fields are checked here; overlaps are checked inside the transaction.
  if (auto st = cfe::CheckCAE(cae); !st) return base::Fail(st.error());
  const std::string recorded_at = stamp(now);
  bool added = false;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Only the profile's existence is checked here. A CAE given without a file carries no RUC to
    // compare.
    if (auto current = profile(ctx, tx); !current) return base::Fail(current.error());
    auto got = addCAE(ctx, tx, cae, std::nullopt, recorded_at);
    if (!got) return base::Fail(got.error());
    added = *got;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return added;
}

base::Result<std::vector<duties::CAEUsage>> numbering(const base::Context& ctx, sys::Querier& q, base::Time now,
                                                      bool count_used) {
  auto p = profile(ctx, q);
  if (!p) return base::Fail(p.error());
  // The calendar day of `now` that expiry is judged against.
  const std::string today = calendar::Day(now);
  std::vector<duties::CAEUsage> out;
  out.reserve(p->caes.size());
  for (const cfe::CAE& c : p->caes) {
    duties::CAEUsage u{.CAE = c};
    std::optional<int64_t> max;
    if (count_used) {
      const int type = c.type.code();
      // One query gives both the count and the maximum, with the same binds as kUsedMax.
      auto st = q.QueryRow(ctx, kUsedCountAndMax, type, c.series, c.from, c.to, type, c.series, c.from, c.to)
                    .Scan(u.Used, max);
      if (!st) return base::Fail(st.error());
    } else {
      auto highest = highestUsed(ctx, q, c, c.from, c.to);
      if (!highest) return base::Fail(highest.error());
      max = *highest;
    }
    // Example: used 1, 2 and 7 in 1..50 gives max 7, Next 8 and Remaining 50 − 8 + 1 = 43. When
    // the range is full, Next and Remaining keep their defaults.
    const int64_t next = max ? *max + 1 : c.from;
    if (next <= c.to) {
      u.Next = next;
      u.Remaining = c.to - next + 1;
    }
    // A CAE is expired only after its expiry day, matching nextNumber.
    u.Expired = c.expires < today;
    out.push_back(std::move(u));
  }
  return out;
}

base::Result<std::vector<duties::CAEUsage>> Ledger::Numbering(const base::Context& ctx, base::Time now) const {
  return numbering(ctx, db(), now, true);
}

base::Result<std::vector<cfe::CAE>> Ledger::ExpiredUnused(const base::Context& ctx, base::Time now) const {
  // Used is not needed here, so only the top of each range is read.
  auto usage = numbering(ctx, db(), now, false);
  if (!usage) return base::Fail(usage.error());
  std::vector<cfe::CAE> out;
  for (duties::CAEUsage& u : *usage) {
    // Only CAEs that are past expiry and still have numbers left, that is, the ones AnnulUnused
    // would act on.
    if (u.Expired && u.Remaining > 0) out.push_back(std::move(u.CAE));
  }
  return out;
}

base::Result<Annulment> Ledger::AnnulUnused(const base::Context& ctx, std::string_view id, std::string_view date,
                                            std::string_view reason, bool in_force, base::Time now) const {
  // The date is checked before any database access, so a bad date fails even without a profile or
  // CAE.
  if (!calendar::IsDay(date)) return base::Fail(base::Errorf("annulment date %q must be AAAA-MM-DD", date));
  const std::string recorded_at = stamp(now);
  Annulment result;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto c = caeByID(ctx, tx, id);
    if (!c) return base::Fail(c.error());
    auto on = annulmentDay(ctx, tx, date);
    if (!on) return base::Fail(on.error());
    // Expiry is judged against the possibly later day from annulmentDay. Example: expires
    // 2026-03-09, date 2026-03-01, reports_since 2026-03-10: the numbers are dated 2026-03-10,
    // which is after expiry, so the annulment is allowed.
    if (!in_force && !(c->expires < *on)) {
      return base::Fail(base::Errorf("CAE %s %w until %s", c->id, ErrCAEInForce, c->expires));
    }
    // Set before the range check, so a CAE with nothing left still reports its CAE and day, with
    // First and Last at 0.
    result = Annulment{.CAE = *c, .On = std::move(*on)};
    auto first = firstUnused(ctx, tx, *c);
    if (!first) return base::Fail(first.error());
    // Every number is already used or annulled: success, with nothing recorded.
    if (*first > c->to) return base::Ok();
    result.First = *first;
    result.Last = c->to;
    // annul checks again that no number in First..Last is used, within the same transaction.
    return annul(ctx, tx, c->type, c->series, result.First, result.Last, result.On, reason, recorded_at);
  });
  if (!st) return base::Fail(st.error());
  return result;
}

}  // namespace tesk::ledger
