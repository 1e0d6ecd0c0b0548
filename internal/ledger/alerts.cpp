/*
 * Keeps the alerts table in step with what each checking command finds. A fixed table gives every
 * alert kind its audience, whether it is an event or a lasting state, and the one source allowed
 * to raise it. Findings are tagged with that audience; recordAlerts then refreshes or opens one
 * row per finding and resolves open state alerts of that source that were not found again. Readers
 * list open, due or settled alerts. MarkNotified stamps notified_at and closes events, and
 * RestoreNotified puts back an earlier notified_at on rows still carrying a given mark.
 */
#include "internal/ledger/alerts.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/duties/duties.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/profile.hpp"

namespace tesk::ledger {

const std::map<std::string, alertKind, std::less<>>& alertKinds() {
  // Built once on first use; the transparent comparator lets kindOf look up a string_view without
  // building a string.
  static const std::map<std::string, alertKind, std::less<>> kinds = [] {
    const std::string emisor(AudienceEmisor), orvalia(AudienceOrvalia), both(AudienceBoth);
    // Event kinds close once notified (see MarkNotified); state kinds stay open while their source
    // keeps finding them.
    constexpr bool event = true, state = false;
    return std::map<std::string, alertKind, std::less<>>{
        {"report_at_risk", {orvalia, state, "sync"}},
        {"report_late", {both, state, "sync"}},
        {"report_rejected", {orvalia, state, "sync"}},
        {"envelope_rejected", {orvalia, state, "sync"}},
        {"envelope_known", {orvalia, state, "sync"}},
        {"envelope_set_aside", {orvalia, state, "sync"}},
        {"envelope_unanswered", {orvalia, state, "sync"}},
        {"cfe_rejected", {both, event, "sync"}},
        {"exchange_rejected", {orvalia, event, "outbox"}},
        {"exchange_failed", {orvalia, event, "outbox"}},
        {"exchange_unsendable", {orvalia, event, "outbox"}},
        {"sobre_undelivered", {emisor, event, "outbox"}},
        {"receptor_envelope_rejected", {orvalia, event, "exchange"}},
        {"receptor_cfe_rejected", {emisor, event, "exchange"}},
        {"cae_used_up", {both, state, "check"}},
        {"cae_running_out", {emisor, state, "check"}},
        {"cae_expiring", {emisor, state, "check"}},
        {"cae_leftover", {orvalia, state, "check"}},
        {"certificate_expiring", {both, state, "check"}},
        {"delivery_failed", {both, event, "deliver"}},
        {"delivery_bounced", {emisor, event, "mail-events"}},
        {"delivery_complaint", {orvalia, event, "mail-events"}},
        {"sobre_bounced", {emisor, event, "mail-events"}},
        {"exchange_bounced", {orvalia, event, "mail-events"}},
        {"monthly_mail_failed", {orvalia, state, "monthly"}},
        {"chat_doubt", {orvalia, event, "chat"}},
        {"chat_feedback", {orvalia, event, "chat"}},
        {"chat_model_failed", {orvalia, event, "chat"}},
    };
  }();
  return kinds;
}

namespace {

const alertKind* kindOf(std::string_view kind) {
  auto found = alertKinds().find(kind);
  // An unknown kind gives nullptr, which callers treat as no audience, or as a kind that no source
  // may raise.
  return found == alertKinds().end() ? nullptr : &found->second;
}

// The states that tell of one answer of DGI, a rejection: only the run
// that got the answer finds them (a later one sends the CFE or the day
// again), so each stays open until it was told once, whichever run or
// command recorded it and however many mails failed meanwhile.
bool closesOnceTold(std::string_view kind) { return kind == "envelope_rejected" || kind == "report_rejected"; }

}  // namespace

// Copies each finding and adds the audience from the kind table; a kind missing from the table
// gets an empty audience here, and recordAlerts later refuses it.
std::vector<Alert> withAudiences(const std::vector<duties::Alert>& found) {
  std::vector<Alert> out;
  out.reserve(found.size());
  for (const duties::Alert& a : found) {
    const alertKind* k = kindOf(a.Kind);
    out.push_back(Alert{.Kind = a.Kind,
                        .Subject = a.Subject,
                        .Audience = k != nullptr ? k->audience : "",
                        .Message = a.Message,
                        .Notice = a.Notice});
  }
  return out;
}

base::Status recordAlerts(const base::Context& ctx, sys::Tx& tx, std::string_view source,
                          const std::vector<Alert>& found, base::Time now,
                          std::span<const std::string_view> unchecked) {
  // Every row touched in this call gets one timestamp, which is also the resolved_at of anything
  // closed.
  const std::string at = alertTime(now);
  // Remembers each (kind, subject) found, so the sweep below leaves those rows open.
  std::set<std::pair<std::string, std::string>> seen;
  for (const Alert& a : found) {
    const alertKind* k = kindOf(a.Kind);
    // A source may record only its own kinds. A finding of another kind fails the call, though
    // findings earlier in the loop have already been written through tx.
    if (k == nullptr || k->source != source) {
      return base::Fail(base::Errorf("alert kind %q is not one %s raises", a.Kind, source));
    }
    seen.emplace(a.Kind, a.Subject);
    // An open row with the same kind and subject is refreshed in place, so a repeated finding
    // never opens a duplicate and keeps its opened_at and notified_at.
    auto refreshed =
        tx.Exec(ctx,
                "UPDATE alerts SET message = ?, notice = ?, seen_at = ? "
                "WHERE kind = ? AND subject = ? AND resolved_at IS NULL",
                a.Message, a.Notice, at, a.Kind, a.Subject);
    if (!refreshed) return base::Fail(refreshed.error());
    // At least one open row matched, so no new row is needed.
    if (refreshed->rows_affected > 0) continue;
    // The audience is the kind's, whoever built the finding.
    const sys::SqlArg args[] = {a.Kind, a.Subject, k->audience, a.Message, a.Notice, at, at};
    auto opened = tx.ExecArgs(ctx,
                              "INSERT INTO alerts (kind, subject, audience, message, notice, opened_at, seen_at) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?)",
                              args);
    if (!opened) return base::Fail(opened.error());
  }

  std::vector<int64_t> resolve;
  // Reads every open alert and filters in code, since each kind's source and event flag come from
  // the kind table and are not read from the alerts rows.
  auto rows = tx.Query(ctx, "SELECT id, kind, subject, notified_at IS NOT NULL FROM alerts WHERE resolved_at IS NULL");
  if (!rows) return base::Fail(rows.error());
  auto read = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t id = 0;
    std::string kind, subject;
    bool told = false;
    if (auto st = s.Scan(id, kind, subject, told); !st) return st;
    const alertKind* k = kindOf(kind);
    // Rows of other sources, and event alerts of any source, are never closed here; event alerts
    // are closed by MarkNotified when notified.
    if (k == nullptr || k->source != source || k->event) return base::Ok();
    if (seen.contains({kind, subject})) return base::Ok();
    // A rejection that has not yet been notified stays open even though this run did not find it
    // again.
    if (!told && closesOnceTold(kind)) return base::Ok();
    // Kinds the caller could not check this time keep their rows open, for example
    // certificate_expiring when Check has no certificate.
    if (std::find(unchecked.begin(), unchecked.end(), kind) != unchecked.end()) return base::Ok();
    resolve.push_back(id);
    return base::Ok();
  });
  if (!read) return base::Fail(read.error());
  // Resolving starts only after every row of the query has been read, not inside ForEach.
  for (int64_t id : resolve) {
    auto r = tx.Exec(ctx, "UPDATE alerts SET resolved_at = ? WHERE id = ?", at, id);
    if (!r) return base::Fail(r.error());
  }
  return base::Ok();
}

base::Result<std::vector<StoredAlert>> queryAlerts(const base::Context& ctx, sys::Querier& q, std::string_view where,
                                                   std::span<const sys::SqlArg> args) {
  std::string sql = "SELECT id, kind, subject, audience, message, notice, opened_at, notified_at FROM alerts ";
  // where is pasted into the SQL as given; each caller shown passes a fixed clause and binds
  // values through args.
  sql += where;
  sql += " ORDER BY id";
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<StoredAlert> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    StoredAlert a;
    std::string opened;
    std::optional<std::string> notified;
    if (auto scanned = s.Scan(a.ID, a.Kind, a.Subject, a.Audience, a.Message, a.Notice, opened, notified);
        !scanned) {
      return scanned;
    }
    // Older ledgers stored some kinds' alerts without their audience.
    if (const alertKind* k = kindOf(a.Kind); a.Audience.empty() && k != nullptr) a.Audience = k->audience;
    auto at = parseAlertTime(opened);
    if (!at) return base::Fail(at.error());
    a.OpenedAt = *at;
    // A NULL notified_at leaves the zero time, which RestoreNotified writes back as NULL.
    if (notified) {
      auto n = parseAlertTime(*notified);
      if (!n) return base::Fail(n.error());
      a.NotifiedAt = *n;
    }
    out.push_back(std::move(a));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<Alert>> Ledger::RecordAlerts(const base::Context& ctx, std::string_view source,
                                                      const std::vector<duties::Alert>& found, base::Time now) const {
  // No kind is left unchecked here, so every open state alert of the source that is missing from
  // found is resolved, even when found is empty.
  std::vector<Alert> alerts = withAudiences(found);
  auto st = write(ctx, [&](sys::Tx& tx) { return recordAlerts(ctx, tx, source, alerts, now); });
  if (!st) return base::Fail(st.error());
  return alerts;
}

base::Result<std::vector<Alert>> raiseAlerts(const base::Context& ctx, sys::Tx& tx, std::string_view source,
                                             const std::vector<duties::Alert>& found, base::Time now) {
  std::vector<Alert> alerts = withAudiences(found);
  // With no findings nothing is written; unlike RecordAlerts, an empty list resolves nothing.
  if (alerts.empty()) return alerts;
  // Every kind of the source goes unchecked: what was not looked at stays.
  std::vector<std::string_view> unchecked;
  for (const auto& [kind, k] : alertKinds()) {
    if (k.source == source) unchecked.push_back(kind);
  }
  // Since every kind of this source is unchecked, the call only opens or refreshes rows and
  // resolves none.
  if (auto st = recordAlerts(ctx, tx, source, alerts, now, unchecked); !st) return base::Fail(st.error());
  return alerts;
}

base::Result<std::vector<Alert>> Ledger::RaiseAlerts(const base::Context& ctx, std::string_view source,
                                                     const std::vector<duties::Alert>& found, base::Time now) const {
  std::vector<Alert> alerts;
  // raiseAlerts runs inside this write, and its alerts are returned only when the write as a whole
  // succeeds.
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto raised = raiseAlerts(ctx, tx, source, found, now);
    if (!raised) return base::Fail(raised.error());
    alerts = std::move(*raised);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return alerts;
}

base::Result<std::vector<StoredAlert>> Ledger::OpenAlerts(const base::Context& ctx) const {
  return queryAlerts(ctx, db(), "WHERE resolved_at IS NULL");
}

base::Result<std::vector<int64_t>> Ledger::SettledAlerts(const base::Context& ctx,
                                                         const std::vector<int64_t>& ids) const {
  std::vector<int64_t> out;
  // No ids means no query.
  if (ids.empty()) return out;
  std::vector<std::string> listed;
  for (int64_t id : ids) listed.push_back(std::to_string(id));
  // The ids go in as one JSON array bound to a single parameter, so {3, 7} becomes "[3,7]" and
  // json_each expands it; the statement text never grows with the list.
  auto rows = db().Query(ctx,
                         "SELECT id FROM alerts WHERE settled_at IS NOT NULL AND id IN (SELECT value FROM json_each(?)) "
                         "ORDER BY id",
                         "[" + base::Join(listed, ",") + "]");
  if (!rows) return base::Fail(rows.error());
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t id = 0;
    if (auto got = s.Scan(id); !got) return got;
    out.push_back(id);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<StoredAlert>> Ledger::DueAlerts(const base::Context& ctx, base::Time now,
                                                         base::Duration remind_every) const {
  // An alert is due when it was never notified, or was last notified at or before now minus
  // remind_every. With a one-day interval, one notified 25 hours ago is due and one notified 23
  // hours ago is not.
  const std::string since = alertTime(now - remind_every);
  const sys::SqlArg args[] = {since};
  return queryAlerts(ctx, db(), "WHERE resolved_at IS NULL AND (notified_at IS NULL OR notified_at <= ?)", args);
}

base::Status Ledger::MarkNotified(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now,
                                  const std::vector<int64_t>& unconfirmed) const {
  const std::string at = alertTime(now);
  const std::set<int64_t> keep_open(unconfirmed.begin(), unconfirmed.end());
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    for (int64_t id : ids) {
      std::string kind;
      // An id with no row fails the whole write, and the error names that id.
      if (auto st = tx.QueryRow(ctx, "SELECT kind FROM alerts WHERE id = ?", id).Scan(kind); !st) {
        return base::Fail(base::Errorf("alert %d: %w", id, st.error()));
      }
      const alertKind* k = kindOf(kind);
      // Event alerts close when notified unless listed in unconfirmed; state alerts only get
      // notified_at.
      const bool closes = k != nullptr && k->event && !keep_open.contains(id);
      const sys::SqlArg resolved = closes ? sys::SqlArg(at) : sys::SqlArg(nullptr);
      const sys::SqlArg args[] = {at, resolved, id};
      // COALESCE keeps an existing resolved_at, and binding NULL leaves an open alert open.
      auto r = tx.ExecArgs(ctx, "UPDATE alerts SET notified_at = ?, resolved_at = COALESCE(resolved_at, ?) WHERE id = ?",
                           args);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

base::Status Ledger::RestoreNotified(const base::Context& ctx, const std::vector<StoredAlert>& as_read,
                                     base::Time mark) const {
  const std::string at = alertTime(mark);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    for (const StoredAlert& a : as_read) {
      const std::string then = alertTime(a.NotifiedAt);  // kept alive for the statement
      // The zero time stands for never notified and is written back as NULL.
      const sys::SqlArg before = a.NotifiedAt == base::Time{} ? sys::SqlArg(nullptr) : sys::SqlArg(then);
      const sys::SqlArg args[] = {before, a.ID, at};
      // Only open rows whose notified_at still equals mark are changed, so a row notified again
      // since, or resolved meanwhile, is left as it is.
      auto r = tx.ExecArgs(
          ctx, "UPDATE alerts SET notified_at = ? WHERE id = ? AND notified_at = ? AND resolved_at IS NULL", args);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

base::Result<std::vector<Alert>> Ledger::Check(const base::Context& ctx, const CheckOptions& opts) const {
  // The CAE alerts need no count of the numbers used.
  auto usages = numbering(ctx, db(), opts.Now, false);
  if (!usages) return base::Fail(usages.error());
  std::map<cfe::Type, int64_t> issued;
  // The pace, from each day's count of CFE kept as they are issued (a day
  // and type with only annulled numbers counts none).
  auto rows = db().Query(ctx,
                         "SELECT type, SUM(cfes) FROM day_numbers WHERE date > ? GROUP BY type HAVING SUM(cfes) > 0",
                         duties::PaceSince(opts.Now));
  if (!rows) return base::Fail(rows.error());
  auto counted = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int type = 0;
    int64_t n = 0;
    if (auto st = s.Scan(type, n); !st) return st;
    // The stored integer is cast straight to cfe::Type; GROUP BY gives each type one row, so no
    // entry is overwritten.
    issued[cfe::Type(type)] = n;
    return base::Ok();
  });
  if (!counted) return base::Fail(counted.error());

  // opts.Horizon is passed on as given; only the certificate horizon has a default.
  std::vector<duties::Alert> found = duties::CAEAlerts(*usages, issued, opts.Now, opts.Horizon);
  std::vector<std::string_view> unchecked;
  if (opts.Certificate) {
    const base::Duration horizon =
        opts.CertificateHorizon != base::Duration::zero() ? opts.CertificateHorizon : duties::CertificateHorizon;
    if (auto cert = duties::CertificateAlert(*opts.Certificate, opts.Now, horizon)) found.push_back(std::move(*cert));
  } else {
    // Without a certificate, an open certificate_expiring alert is kept rather than resolved.
    unchecked.push_back("certificate_expiring");
  }
  std::vector<Alert> alerts = withAudiences(found);
  // Recorded under the source "check", so only that source's kinds are accepted and resolved.
  auto st = write(ctx, [&](sys::Tx& tx) { return recordAlerts(ctx, tx, "check", alerts, opts.Now, unchecked); });
  if (!st) return base::Fail(st.error());
  return alerts;
}

}  // namespace tesk::ledger
