/*
 * Runs the server tool's signup commands: listing signups with their ledgers and installed
 * certificate, closing one signup as done or discarded, and purging signups never confirmed. Each
 * Run function opens the master database named by --accounts, acts as the operator through
 * operatorCaller, and returns a Record. The command table either encodes that Record as JSON
 * through the Fields visitors or prints it with the matching Write function. The accounts change
 * is made first; only after it, and only when --ops is given, is the operations database opened to
 * resolve or redact related events, so a failure there leaves the accounts change in place. The
 * Example functions build fixed records that show the shape of each output.
 */
#include "internal/cli/signup_commands.hpp"

#include <charconv>
#include <memory>
#include <unordered_set>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/certs.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/ops_commands.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// The visit order is the key order of the encoded object, as the expected JSON in the tests shows:
// serial, valid_to, days_left.
template <class V, class R>
  requires RecordOf<R, SignupCertificate>
void Fields(V& v, R& r) {
  v("serial", r.serial, kAlways);
  v("valid_to", r.valid_to, kAlways);
  v("days_left", r.days_left, kAlways);
}

// kOmit fields are dropped when unset or empty: a null electronic, an empty closed_at, no
// certificate and no environments leave no key, as the listing test's JSON shows; kAlways keys
// appear even when empty.
template <class V, class R>
  requires RecordOf<R, SignupResult>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  v("ruc", r.ruc, kAlways);
  v("name", r.name, kAlways);
  v("email", r.email, kAlways);
  v("status", r.status, kAlways);
  v("electronic", r.electronic, kOmit);
  v("started_at", r.started_at, kAlways);
  v("confirmed_at", r.confirmed_at, kOmit);
  v("closed_at", r.closed_at, kOmit);
  v("closed_by", r.closed_by, kOmit);
  v("note", r.note, kOmit);
  v("certificate", r.certificate, kOmit);
  v("environments", r.environments, kOmit);
}

// kList keeps the key as [] when there are no signups, which is what `signup list` prints on an
// empty database.
template <class V, class R>
  requires RecordOf<R, SignupListResult>
void Fields(V& v, R& r) {
  v("signups", r.signups, kList);
}

// events_closed is encoded as [] when nothing was closed, while dry_run disappears when false, so
// only a dry run carries "dry_run":true.
template <class V, class R>
  requires RecordOf<R, SignupCloseResult>
void Fields(V& v, R& r) {
  v("signup", r.signup, kAlways);
  v("events_closed", r.events_closed, kList);
  v("dry_run", r.dry_run, kOmit);
}

// The counts go under capitalised keys, which the purge tests match exactly, so renaming these
// fields changes the JSON that callers read.
template <class V, class R>
  requires RecordOf<R, SignupPurgeResult>
void Fields(V& v, R& r) {
  v("Signups", r.Signups, kAlways);
  v("Logins", r.Logins, kAlways);
  v("Events", r.Events, kAlways);
  v("days", r.days, kAlways);
  v("events_redacted", r.events_redacted, kList);
  v("events_closed", r.events_closed, kList);
  v("dry_run", r.dry_run, kOmit);
}

// Encode walks whichever Fields overload the requires clause picks for the record's type.
json::Value SignupListResult::ToJSON() const { return base::record::Encode(*this); }
json::Value SignupCloseResult::ToJSON() const { return base::record::Encode(*this); }
json::Value SignupPurgeResult::ToJSON() const { return base::record::Encode(*this); }

// Status is worked out at `now`, so the same row reads pending before its expiry and lapsed after
// it. The certificate and environments are left empty for the caller to fill.
SignupResult describeSignup(const accounts::Signup& s, base::Time now) {
  return {
      .id = s.ID,
      .ruc = s.RUC,
      .name = s.Name,
      .email = s.Email,
      .status = s.Status(now),
      .electronic = s.Electronic,
      .started_at = calendar::Instant(s.StartedAt),
      .confirmed_at = calendar::Instant(s.ConfirmedAt),
      .closed_at = calendar::Instant(s.ClosedAt),
      .closed_by = s.ClosedBy,
      .note = s.Note,
  };
}

namespace {

// A failure with no record, its error mapped through accountsError.
RunOutcome Failed(const base::Error& err) { return {nullptr, accountsError(err)}; }

// The tests expect this failure to end the command with exit status 3.
base::Error NoSuchSignup(int64_t id) {
  return Fail("signup_not_on_record", base::Format("no signup %d in the master database", id),
              "tesk-server signup list --all lists them");
}

// The signup id of a signup_requested event's subject, "signup <id>";
// nothing for any other subject.
std::optional<int64_t> RequestedSignup(std::string_view subject) {
  // Trace: "signup 13" gives 13; "signup 13b", "signup -1", "signup " and "Signup 13" give
  // nothing.
  constexpr std::string_view kPrefix = "signup ";
  if (!subject.starts_with(kPrefix)) return std::nullopt;
  subject.remove_prefix(kPrefix.size());
  // The digits-only check rejects signs and trailing text that from_chars alone would parse part
  // of, such as the "-1" in "signup -1" or the 13 in "signup 13b".
  if (subject.empty() || subject.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t id = 0;
  // A run of digits too long for int64_t fails here with result_out_of_range and yields nothing.
  auto [end, ec] = std::from_chars(subject.data(), subject.data() + subject.size(), id);
  if (ec != std::errc() || end != subject.data() + subject.size()) return std::nullopt;
  return id;
}

}  // namespace

// Any other accounts error falls through to the generic accountsError mapping.
base::Error signupError(const base::Error& err, int64_t id) {
  if (base::Is(err, accounts::ErrNoSuchSignup)) return NoSuchSignup(id);
  if (base::Is(err, accounts::ErrSignupClosed)) {
    return Fail("signup_closed", err.message(), "tesk-server signup list --all shows how it was closed");
  }
  return accountsError(err);
}

// ---- signup list ----

RunOutcome RunSignupList(const base::Context& ctx, const Invocation& inv, Streams&) {
  // The dry-run argument, which close and purge take from --dry-run, is false for a listing.
  auto db = openAccounts(inv.StringFlag("accounts"), false, *inv.deps);
  if (!db) return {nullptr, db.error()};
  // Without --all the listing leaves out lapsed signups; the listing test shows the expired signup
  // only once --all is passed.
  auto signups = (*db)->Signups(ctx, operatorCaller(*inv.deps), inv.BoolFlag("all"));
  if (!signups) return Failed(signups.error());
  const base::Time now = inv.deps->now();
  const std::string ledgers = inv.StringFlag("ledgers");
  const std::string certs_dir = inv.StringFlag("certs");
  auto result = std::make_shared<SignupListResult>();
  for (const auto& s : *signups) {
    SignupResult r = describeSignup(s, now);
    // The API server stores the RUC unchecked: one that is not valid names
    // no file, so it has no ledger and no certificate.
    if (ruc::Valid(s.RUC)) {
      // One failing ledger lookup aborts the whole listing rather than leaving that signup's
      // ledgers blank.
      auto environments = ledger::Environments(ledgers, s.RUC);
      if (!environments) return {nullptr, environments.error()};
      r.environments = std::move(*environments);
      // No value means no certificate is installed for the RUC; in the tests, a .p12 without its
      // .password file counts as none.
      if (auto cert = certs::Installed(certs_dir, s.RUC)) {
        // days_left is rounded down from now: from 2026-11-10T15:00Z to 2028-11-07T02:59:59Z is
        // 727 days and about 12 hours, so 727.
        const certs::Info info = certs::Describe(*cert, now);
        r.certificate = SignupCertificate{
            .serial = info.Serial, .valid_to = calendar::Instant(info.NotAfter), .days_left = info.DaysLeft};
      }
    }
    result->signups.push_back(std::move(r));
  }
  return {result, std::nullopt};
}

// A record of another type prints nothing.
void WriteSignupList(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const SignupListResult*>(&result);
  if (!r) return;
  // An empty listing gets its own line instead of no output.
  if (r->signups.empty()) {
    (void)w.Write("no signups\n");
    return;
  }
  std::string out;
  // Every stored string goes through EscapeControls, so a name holding an ESC byte prints as
  // "\x1b" and cannot drive the terminal.
  for (const auto& s : r->signups) {
    const std::string cert =
        s.certificate ? "certificate until " + base::EscapeControls(s.certificate->valid_to) : "no certificate";
    const std::string ledgers =
        s.environments.empty() ? "no ledger" : "ledgers " + base::EscapeControls(base::Join(s.environments, ","));
    // Gives lines such as "#5 <ruc> <name>, <email>, in_progress, no certificate, ledgers
    // testing,production, since <started_at>".
    out += base::Format("#%d %s %s, %s, %s, %s, %s, since %s\n", s.id, base::EscapeControls(s.ruc),
                        base::EscapeControls(s.name), base::EscapeControls(s.email), base::EscapeControls(s.status),
                        cert, ledgers, base::EscapeControls(s.started_at));
  }
  (void)w.Write(out);
}

namespace {

// Shared by the list and done examples so both show the same signup.
SignupResult ExampleSignup() {
  return {.id = 3,
          .ruc = "219999990016",
          .name = "CLIENTE DE PRUEBA SRL",
          .email = "compras@clientedeprueba.com.uy",
          .status = "in_progress",
          .started_at = "2026-11-07T10:02:11-03:00",
          .confirmed_at = "2026-11-07T10:05:40-03:00"};
}

}  // namespace

// The listing example adds a certificate to the shared signup.
RecordPtr SignupListExample() {
  auto r = std::make_shared<SignupListResult>();
  SignupResult s = ExampleSignup();
  s.certificate = SignupCertificate{.serial = "1A2B3C", .valid_to = "2028-11-06T23:59:59-03:00", .days_left = 729};
  r->signups.push_back(std::move(s));
  return r;
}

// ---- signup done and signup discard ----

RunOutcome closeSignup(const base::Context& ctx, const Invocation& inv, std::string_view outcome,
                       std::string_view note, const SignupReadiness& ready) {
  // The id is checked before any database is opened; 0 or a negative id is a usage failure, which
  // the tests see as exit status 2.
  const int64_t id = inv.IntFlag("id");
  if (id < 1) {
    return {nullptr, Fail("usage", "--id must be a signup's id, from 1 up", "tesk-server signup list gives the ids")};
  }
  const bool dry_run = inv.BoolFlag("dry-run");
  // dry_run is handed to openAccounts, and the close below still runs against what it returns; the
  // tests see no row change after a dry run while the output says "would close".
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  const accounts::Caller op = operatorCaller(*inv.deps);
  // Closed signups are included so that closing one again reaches CloseSignup and fails as
  // signup_closed rather than as an unknown id. If two rows shared an id, the last one would win.
  auto all = (*db)->Signups(ctx, op, true);
  if (!all) return Failed(all.error());
  const accounts::Signup* stored = nullptr;
  for (const auto& s : *all) {
    if (s.ID == id) stored = &s;
  }
  if (stored == nullptr) return {nullptr, NoSuchSignup(id)};
  std::vector<std::string> environments;
  // The readiness check runs before the close, so a failing check such as a missing ledger leaves
  // the signup open.
  if (ready) {
    auto found = ready(*stored);
    if (!found) return {nullptr, found.error()};
    environments = std::move(*found);
  }
  auto closed = (*db)->CloseSignup(ctx, op, id, outcome, note);
  if (!closed) return {nullptr, signupError(closed.error(), id)};
  const base::Time now = inv.deps->now();
  auto result = std::make_shared<SignupCloseResult>();
  result->signup = describeSignup(*closed, now);
  // The environments come from the readiness check, so they stay empty for a discard, which passes
  // no check.
  result->signup.environments = std::move(environments);
  result->dry_run = dry_run;
  // The close is committed: a failure from here on leaves it done.
  if (const std::string path = inv.StringFlag("ops"); !path.empty()) {
    // openOps receives the dry-run flag as well; the tests see the events left unchanged after a
    // dry run.
    std::optional<opslog::DB> owner;
    auto ops = openOps(path, dry_run, owner);
    if (!ops) return {nullptr, ops.error()};
    auto open = ops->OpenEvents(ctx, "signup");
    if (!open) return {nullptr, open.error()};
    // Events are matched on scope equal to the closed signup's RUC, not on their subject. Any open
    // signup-source event of that emisor therefore closes, whatever its kind, including a
    // certificate_uploaded event in the tests.
    for (const auto& e : *open) {
      if (e.Scope == closed->RUC) result->events_closed.push_back(e.ID);
    }
    // Resolve is called only when there is something to close.
    if (!result->events_closed.empty()) {
      if (auto st = ops->Resolve(ctx, result->events_closed, now); !st) return {nullptr, st.error()};
    }
  }
  return {result, std::nullopt};
}

RunOutcome RunSignupDone(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string ledgers = inv.StringFlag("ledgers");
  // The lambda holds `ledgers` by reference; closeSignup calls it before returning, while
  // `ledgers` is still in scope.
  auto ready = [&](const accounts::Signup& s) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> environments;
    // A RUC that is not valid names no file: it has no ledger.
    if (ruc::Valid(s.RUC)) {
      auto found = ledger::Environments(ledgers, s.RUC);
      if (!found) return base::Fail(found.error());
      environments = std::move(*found);
    }
    // A RUC that is not valid, such as "../x", also ends here as ledger_not_found.
    if (environments.empty()) {
      return base::Fail(Fail("ledger_not_found", "emisor " + s.RUC + " has no ledger in " + ledgers + " yet",
                             "make it with tesk-server ledger create, then close the signup"));
    }
    return environments;
  };
  // A signup closes as done only when its emisor has at least one ledger, and those environments
  // are reported.
  return closeSignup(ctx, inv, "done", inv.StringFlag("note"), ready);
}

RunOutcome RunSignupDiscard(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Surrounding spaces are trimmed, so a reason of only spaces counts as empty.
  const std::string reason(base::TrimSpace(inv.StringFlag("reason")));
  if (reason.empty()) return {nullptr, Fail("usage", "--reason must not be empty", "say why it does not go on")};
  // A null readiness check: a discard needs no ledger.
  return closeSignup(ctx, inv, "discarded", reason, nullptr);
}

// The status printed is the one after the close, for example "done" or "discarded".
void writeSignupClose(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const SignupCloseResult*>(&result);
  if (!r) return;
  const SignupResult& s = r->signup;
  (void)w.Write(base::Format("%s signup %d of %s %s as %s; events closed: %d\n",
                             r->dry_run ? "would close" : "closed", s.id, base::EscapeControls(s.ruc),
                             base::EscapeControls(s.name), base::EscapeControls(s.status),
                             static_cast<int64_t>(r->events_closed.size())));
}

// A done close with its ledger environment and two events closed.
RecordPtr SignupDoneExample() {
  auto r = std::make_shared<SignupCloseResult>();
  r->signup = ExampleSignup();
  r->signup.status = "done";
  r->signup.closed_at = "2026-11-10T09:12:00-03:00";
  r->signup.closed_by = "operator:renzo";
  r->signup.note = "testing ledger";
  r->signup.environments = {"testing"};
  r->events_closed = {41, 44};
  return r;
}

// A discard: no environments, since a discard checks no ledger.
RecordPtr SignupDiscardExample() {
  auto r = std::make_shared<SignupCloseResult>();
  r->signup = {.id = 4,
               .ruc = "211111110015",
               .name = "OTRA SA",
               .email = "alguien@example.com",
               .status = "discarded",
               .started_at = "2026-11-07T11:00:00-03:00",
               .confirmed_at = "2026-11-07T11:03:00-03:00",
               .closed_at = "2026-11-08T09:00:00-03:00",
               .closed_by = "operator:renzo",
               .note = "the business says it is not theirs"};
  r->events_closed = {45};
  return r;
}

// ---- signup purge ----

RunOutcome RunSignupPurge(const base::Context& ctx, const Invocation& inv, Streams&) {
  // When --days is left out it defaults to 7, as the hint says and the tests rely on.
  const int64_t days = inv.IntFlag("days");
  if (days < 1) {
    return {nullptr, Fail("usage", "--days must be 1 or more", "pass a number of days; 7 when left out")};
  }
  // The cut-off goes back whole days of 24 hours (Montevideo keeps no
  // summer time); one beyond the instants that can be held is refused.
  constexpr int64_t kNanosPerDay = int64_t{86'400} * 1'000'000'000;
  int64_t span = 0, cutoff_ns = 0;
  const base::Time now = inv.deps->now();
  // 106,751 days is the most the multiplication holds (9,223,286,400,000,000,000 ns); the tests'
  // 9,000,000,000,000 days overflows it and fails as usage. The subtraction guards the step below
  // the earliest instant.
  if (__builtin_mul_overflow(days, kNanosPerDay, &span) ||
      __builtin_sub_overflow(now.time_since_epoch().count(), span, &cutoff_ns)) {
    return {nullptr, Fail("usage", base::Format("--days %d goes back past any date", days),
                          "pass a number of days; 7 when left out")};
  }
  // With the tests' clock of 2026-11-10T15:00Z and 7 days, the cut-off is 2026-11-03T15:00Z, the
  // instant named in the purge's audit line.
  const base::Time cutoff{base::Duration(cutoff_ns)};
  const bool dry_run = inv.BoolFlag("dry-run");
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  // In the tests, a signup started on 2026-11-01 and never confirmed is deleted, together with its
  // login and the audit lines about it.
  auto purged = (*db)->PurgeUnconfirmedSignups(ctx, operatorCaller(*inv.deps), cutoff);
  if (!purged) return Failed(purged.error());
  auto result = std::make_shared<SignupPurgeResult>();
  // The deleted ids in purged->IDs are not copied into the result; they go only to followRequests.
  result->Signups = purged->Signups;
  result->Logins = purged->Logins;
  result->Events = purged->Events;
  result->days = days;
  result->dry_run = dry_run;
  // The purge is committed: a failure from here on leaves it done.
  if (const std::string path = inv.StringFlag("ops"); !path.empty()) {
    // The open signups are read after the purge, so deleted ones are absent from this list and
    // count as not pending.
    auto open = (*db)->Signups(ctx, operatorCaller(*inv.deps), false);
    if (!open) return Failed(open.error());
    if (auto st = followRequests(ctx, path, purged->IDs, dry_run, *result, *open, now); !st) {
      return {nullptr, st.error()};
    }
  }
  return {result, std::nullopt};
}

// All results are appended to `result`. A failure partway keeps the redactions already made, and
// nothing is resolved.
base::Status followRequests(const base::Context& ctx, const std::string& path, const std::vector<int64_t>& deleted,
                            bool dry_run, SignupPurgeResult& result, const std::vector<accounts::Signup>& open,
                            base::Time now) {
  std::optional<opslog::DB> owner;
  auto ops = openOps(path, dry_run, owner);
  if (!ops) return base::Fail(ops.error());
  // The set of deleted signup ids.
  const std::unordered_set<int64_t> gone(deleted.begin(), deleted.end());
  std::unordered_set<int64_t> pending;
  // Only signups reading "pending" at `now` keep their request open; confirmed, lapsed and absent
  // ones do not.
  for (const auto& s : open) {
    if (s.Status(now) == "pending") pending.insert(s.ID);
  }
  // A zero time, as the tests also pass, reads every event.
  auto events = ops->Events(ctx, base::Time{});
  if (!events) return base::Fail(events.error());
  for (const opslog::Event& e : *events) {
    if (e.Source != "signup" || e.Kind != "signup_requested") continue;
    const auto id = RequestedSignup(e.Subject);
    if (!id) continue;
    // A deleted signup's request is redacted whether it is open or not. The tests see Redact also
    // resolve it at `now`, so it is not added to events_closed. On a later run its id is no longer
    // among the deleted ones, so nothing is redacted again.
    if (gone.contains(*id)) {
      result.events_redacted.push_back(e.ID);
      const std::string message =
          base::Format("signup %d, never confirmed, was deleted after %s", *id, base::Count(result.days, "day", "days"));
      const std::string notice =
          base::Format("El alta %d nunca se confirmó y se borró a los %s, con su correo y su razón social.", *id,
                       base::Count(result.days, "día", "días"));
      if (auto st = ops->Redact(ctx, {e.ID}, message, notice, now); !st) return st;
    } else if (e.Open() && !pending.contains(*id)) {
      result.events_closed.push_back(e.ID);
    }
  }
  // An empty list skips the Resolve call.
  if (result.events_closed.empty()) return base::Ok();
  return ops->Resolve(ctx, result.events_closed, now);
}

void WriteSignupPurge(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const SignupPurgeResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format(
      "%s %s never confirmed in %s, %s and %s; redacted %s and closed %d\n", r->dry_run ? "would delete" : "deleted",
      base::Count(r->Signups, "signup", "signups"), base::Count(r->days, "day", "days"),
      base::Count(r->Logins, "login", "logins"), base::Count(r->Events, "audit line", "audit lines"),
      base::Count(static_cast<int64_t>(r->events_redacted.size()), "request", "requests"),
      static_cast<int64_t>(r->events_closed.size())));
}

// The numbers are illustrative and need not match one another.
RecordPtr SignupPurgeExample() {
  auto r = std::make_shared<SignupPurgeResult>();
  r->Signups = 2;
  r->Logins = 2;
  r->Events = 3;
  r->days = 7;
  r->events_redacted = {51, 53};
  r->events_closed = {60};
  return r;
}

}  // namespace tesk::cli
