// Signups: businesses asking to start with the service, followed by the
// operators until closed, and purged when never confirmed.
#include "internal/accounts/signups.hpp"

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::accounts {

namespace {

// These spellings match the CHECK on signups.outcome in version 4. CloseSignup compares against
// them exactly, so "Done" is refused.
constexpr std::string_view kDone = "done";
constexpr std::string_view kDiscarded = "discarded";

// Returns Ok for the operator; anyone else gets ErrForbidden. `what` completes the sentence, e.g.
// "only ... operator lists signups", which the tests check word for word.
base::Status onlyTheOperator(const Caller& caller, std::string_view what) {
  if (caller.IsOperator()) return base::Ok();
  return base::Fail(base::Errorf("%w: only Orvalia's operator %s", ErrForbidden, what));
}

// Reads a stamp into `out` when there is one; the zero instant otherwise.
base::Status readStamp(const std::optional<std::string>& stamp, base::Time& out) {
  // NULL and empty both leave `out` as the caller set it, which for a new Signup is the zero Time
  // that Status reads as "not happened".
  if (!stamp || stamp->empty()) return base::Ok();
  // A stamp that does not parse fails the whole query, not just this field.
  auto t = parseStamp(*stamp);
  if (!t) return base::Fail(t.error());
  out = *t;
  return base::Ok();
}

}  // namespace

// The order of the checks matters: closed beats confirmed, and confirmed beats the deadline. Take
// ExpiresAt at March 2 00:00: if now is exactly that instant, `now < ExpiresAt` is false and the
// signup is "lapsed"; one second earlier it is "pending". A confirmed signup stays "in_progress"
// however late it is.
std::string Signup::Status(base::Time now) const {
  if (ClosedAt != base::Time{}) return Outcome;
  if (ConfirmedAt != base::Time{}) return "in_progress";
  return now < ExpiresAt ? "pending" : "lapsed";
}

// `condition` is pasted after the table name as it is, so it must be empty or start with WHERE.
// Its ? marks take `args` in order. Rows come out by id unless the condition brings its own ORDER
// BY.
base::Result<std::vector<Signup>> querySignups(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                               std::span<const sys::SqlArg> args) {
  std::string where(condition);
  // The check is a plain text search, so a condition that contains "ORDER BY" anywhere keeps its
  // own ordering.
  if (where.find("ORDER BY") == std::string::npos) where += " ORDER BY id";
  // COALESCE turns NULL text columns into empty strings so they scan straight into std::string.
  // The four stamp columns stay nullable and are scanned into optionals.
  const std::string sql =
      "SELECT id, ruc, email, name, electronic, started_at, expires_at, confirmed_at, closed_at,\n"
      "COALESCE(closed_by, ''), COALESCE(outcome, ''), COALESCE(note, '') FROM signups " +
      where;
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Signup> out;
  // Any error from Scan or readStamp stops ForEach, and the caller then gets only that error,
  // never a partial list.
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Signup s;
    std::optional<std::string> started, expires, confirmed, closed;
    if (auto r = row.Scan(s.ID, s.RUC, s.Email, s.Name, s.Electronic, started, expires, confirmed, closed, s.ClosedBy,
                          s.Outcome, s.Note);
        !r) {
      return r;
    }
    // Pairs each scanned stamp with the Time field it fills, so the four conversions share one
    // error path.
    for (auto [stamp, into] : {std::pair{&started, &s.StartedAt}, std::pair{&expires, &s.ExpiresAt},
                               std::pair{&confirmed, &s.ConfirmedAt}, std::pair{&closed, &s.ClosedAt}}) {
      if (auto r = readStamp(*stamp, *into); !r) return r;
    }
    out.push_back(std::move(s));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// A missing id becomes ErrNoSuchSignup, e.g. "no such signup: 99".
base::Result<Signup> signupByID(const base::Context& ctx, sys::Querier& q, int64_t id) {
  const sys::SqlArg args[] = {id};
  auto found = querySignups(ctx, q, "WHERE id = ?", args);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(base::Errorf("%w: %d", ErrNoSuchSignup, id));
  return std::move(found->front());
}

// With `all` it returns every row. Otherwise it keeps only "pending" and "in_progress" as judged
// by the DB's clock. A lapsed signup and a closed one both drop out.
base::Result<std::vector<Signup>> DB::Signups(const base::Context& ctx, const Caller& caller, bool all) const {
  if (auto st = onlyTheOperator(caller, "lists signups"); !st) return base::Fail(st.error());
  auto found = querySignups(ctx, h_.db(), "", {});
  // An error is returned as it is. So is the full list when `all` is set, without reading the
  // clock.
  if (!found || all) return found;
  const base::Time now = now_();
  std::erase_if(*found, [&](const Signup& s) {
    const std::string state = s.Status(now);
    return state != "pending" && state != "in_progress";
  });
  return found;
}

// The caller and outcome checks run before any transaction opens, so a refused call writes
// nothing.
base::Result<Signup> DB::CloseSignup(const base::Context& ctx, const Caller& caller, int64_t id,
                                     std::string_view outcome, std::string_view note) const {
  if (auto st = onlyTheOperator(caller, "closes signups"); !st) return base::Fail(st.error());
  if (outcome != kDone && outcome != kDiscarded) {
    return base::Fail(base::Errorf("outcome %q %w: use %s or %s", outcome, ErrInvalid, kDone, kDiscarded));
  }
  // Trimmed once, here, so a note of spaces only is stored and logged as empty.
  const std::string trimmed(base::TrimSpace(note));
  Signup closed;
  // Every read and write below happens inside one write call. Any failure returned from the
  // callback becomes the call's result, and `closed` is filled only on success.
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto signup = signupByID(ctx, tx, id);
    if (!signup) return base::Fail(signup.error());
    // A second close is refused and names the first outcome, e.g. "signup 4 is done".
    if (signup->ClosedAt != base::Time{}) {
      return base::Fail(base::Errorf("%w: signup %d is %s", ErrSignupClosed, id, signup->Outcome));
    }
    const bool confirmed = signup->ConfirmedAt != base::Time{};
    // Only a confirmed signup can be done. An unconfirmed one can only be discarded.
    if (outcome == kDone && !confirmed) {
      return base::Fail(base::Errorf("signup %d was never confirmed, so it cannot be done: %w", id, ErrInvalid));
    }
    // Discarding a confirmed signup takes away every role on that emisor, including roles of
    // disabled users. Other emisors' roles and the users themselves stay.
    if (outcome == kDiscarded && confirmed) {
      // Every role on the emisor goes, also those granted after the signup.
      auto everyone = members(ctx, tx, signup->RUC, "");
      if (!everyone) return base::Fail(everyone.error());
      auto r = tx.Exec(ctx, "DELETE FROM roles WHERE ruc = ?", signup->RUC);
      if (!r) return base::Fail(r.error());
      for (const Member& m : *everyone) {
        if (auto s = logEvent(ctx, tx, caller, "role_revoked", signup->RUC, m.Email); !s) return s;
      }
    }
    // One stamp serves both the row and the returned ClosedAt, so the two agree to the digit.
    const std::string now = stamp();
    auto r = tx.Exec(ctx, "UPDATE signups SET closed_at = ?, closed_by = ?, outcome = ?, note = ? WHERE id = ?", now,
                     caller.Actor(), outcome, trimmed, id);
    if (!r) return base::Fail(r.error());
    // The action becomes signup_done or signup_discarded, and the detail is "signup N: note". With
    // an empty note it is "signup N: ", trailing space included, and the purge's "signup N:%"
    // pattern relies on that form.
    if (auto s = logEvent(ctx, tx, caller, "signup_" + std::string(outcome), signup->RUC,
                          base::Format("signup %d: %s", id, trimmed));
        !s) {
      return s;
    }
    auto at = parseStamp(now);
    if (!at) return base::Fail(at.error());
    // The result is the row read in this transaction plus the fields just written, so no second
    // read is needed.
    closed = std::move(*signup);
    closed.ClosedAt = *at;
    closed.ClosedBy = caller.Actor();
    closed.Outcome = std::string(outcome);
    closed.Note = trimmed;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return closed;
}

// Removes signups never confirmed that both started before `before` and are past their own
// deadline at the clock's now. Closed ones are included: a discarded signup that was never
// confirmed goes too. Stamps are compared as text, so the stored stamps and format()'s output must
// share one layout.
base::Result<PurgedSignups> DB::PurgeUnconfirmedSignups(const base::Context& ctx, const Caller& caller,
                                                        base::Time before) const {
  if (auto st = onlyTheOperator(caller, "purges signups"); !st) return base::Fail(st.error());
  PurgedSignups purged;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Counts start again from zero each time the callback runs, so a retried run cannot add to an
    // earlier one.
    purged = {};
    const std::string cutoff = format(before);
    const std::string now = stamp();
    const sys::SqlArg args[] = {cutoff, now};
    auto gone = querySignups(ctx, tx, "WHERE confirmed_at IS NULL AND started_at < ? AND expires_at < ?", args);
    if (!gone) return base::Fail(gone.error());
    for (const Signup& s : *gone) {
      // Only signup_started and signup_discarded lines are removed. They must belong to this
      // signup's emisor or to none, and their detail must be exactly "signup 12" or start with
      // "signup 12:", so signup 123's lines stay.
      const std::string detail = base::Format("signup %d", s.ID);
      // "signup 12" alone or followed by ":", never "signup 123".
      auto r = tx.Exec(ctx,
                       "DELETE FROM events WHERE action IN ('signup_started', 'signup_discarded')\n"
                       "AND (ruc IS NULL OR ruc = ?) AND (detail = ? OR detail LIKE ?)",
                       s.RUC, detail, detail + ":%");
      if (!r) return base::Fail(r.error());
      purged.Events += r->rows_affected;
      // Logins pointing at the signup are removed before the signup row itself, so none is left
      // with a signup_id to a deleted row.
      r = tx.Exec(ctx, "DELETE FROM logins WHERE signup_id = ?", s.ID);
      if (!r) return base::Fail(r.error());
      purged.Logins += r->rows_affected;
      r = tx.Exec(ctx, "DELETE FROM signups WHERE id = ?", s.ID);
      if (!r) return base::Fail(r.error());
      purged.Signups += 1;
      purged.IDs.push_back(s.ID);
    }
    // An empty purge logs nothing, so running it again leaves only one signups_purged line.
    if (purged.Signups == 0) return base::Ok();
    // The empty ruc marks a line that belongs to no emisor; the test reads it back as NULL. The
    // detail reads e.g. "2 signups never confirmed, started before 2026-03-04T00:00:00Z".
    return logEvent(ctx, tx, caller, "signups_purged", "",
                    base::Format("%s never confirmed, started before %s",
                                 base::Count(purged.Signups, "signup", "signups"), cutoff));
  });
  if (!st) return base::Fail(st.error());
  return purged;
}

}  // namespace tesk::accounts
