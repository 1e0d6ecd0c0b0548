/*
 * Runs the scheduled commands sync, check, alerts and notify, each a Run function that checks its
 * flags, opens the ledger and fills a result record, paired with a Write function for the text
 * form and an Example function that builds a sample record. The Fields templates give, for each
 * result type, the keys that base::record::Encode visits and how each is kept or omitted. Sync
 * first runs relay::Sync against DGI and the central bank, then queues sobres for receptors and
 * sends the outbox, and merges what the three steps refused, missed and alerted into one
 * SyncResult. Notify mails the due alerts through SES under a per-ledger lock and turns partial
 * failures into errors that still carry the result.
 */
#include "internal/cli/scheduled_commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/bcu/bcu.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/dgi_commands.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/ops_commands.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/notify/alerts.hpp"
#include "internal/relay/exchange.hpp"
#include "internal/relay/sync.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/http.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// ---- records ----

template <class V, class R>
  requires RecordOf<R, SyncResult>
void Fields(V& v, R& r) {
  // One Fields function per result type serves every visitor V, so the keys of each record are
  // listed in one place; kAlways keeps a field even when it is zero or empty.
  v("environment", r.environment, kAlways);
  v("envelopes_built", r.envelopes_built, kAlways);
  v("envelopes_sent", r.envelopes_sent, kAlways);
  v("verdicts_new", r.verdicts_new, kAlways);
  v("reports_sent", r.reports_sent, kList);
  v("unavailable", r.unavailable, kList);
  v("refused", r.refused, kList);
  v("rates_recorded", r.rates_recorded, kAlways);
  v("accepted", r.accepted, kAlways);
  v("answers_sent", r.answers_sent, kAlways);
  v("answers_failed", r.answers_failed, kAlways);
  v("receptor_envelopes_built", r.receptor_envelopes_built, kAlways);
  v("receptor_cfes_skipped", r.receptor_cfes_skipped, kAlways);
  v("receptor_envelopes_sent", r.receptor_envelopes_sent, kAlways);
  v("receptor_envelopes_failed", r.receptor_envelopes_failed, kAlways);
  v("alerts", r.alerts, kList);
}

template <class V, class R>
  requires RecordOf<R, CheckResult>
void Fields(V& v, R& r) {
  v("alerts", r.alerts, kList);
}

// The id, the alert's five keys, then its instants.
template <class V, class R>
  requires RecordOf<R, StoredAlertResult>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  // The alert's fields go through the same visitor, so they sit at the same level as id rather
  // than in a nested object.
  Fields(v, r.alert);
  v("opened_at", r.opened_at, kAlways);
  // notified_at is empty for an alert not yet mailed, the same case WriteAlerts prints as "not
  // mailed yet".
  v("notified_at", r.notified_at, kOmit);
}

template <class V, class R>
  requires RecordOf<R, AlertsResult>
void Fields(V& v, R& r) {
  v("alerts", r.alerts, kList);
}

template <class V, class R>
  requires RecordOf<R, MailResult>
void Fields(V& v, R& r) {
  v("to", r.to, kList);
  v("subject", r.subject, kAlways);
  v("text", r.text, kAlways);
}

template <class V, class R>
  requires RecordOf<R, RefusedMailResult>
void Fields(V& v, R& r) {
  v("to", r.to, kList);
  v("subject", r.subject, kAlways);
  v("reason", r.reason, kAlways);
  v("may_have_gone", r.may_have_gone, kOmit);
}

template <class V, class R>
  requires RecordOf<R, NotifyResult>
void Fields(V& v, R& r) {
  v("mails", r.mails, kList);
  v("failed", r.failed, kList);
  v("left_out", r.left_out, kOmit);
  v("alerts", r.alerts, kAlways);
  v("recorded", r.recorded, kOmit);
  v("dry_run", r.dry_run, kAlways);
}

json::Value SyncResult::ToJSON() const { return base::record::Encode(*this); }
json::Value CheckResult::ToJSON() const { return base::record::Encode(*this); }
json::Value AlertsResult::ToJSON() const { return base::record::Encode(*this); }
json::Value NotifyResult::ToJSON() const { return base::record::Encode(*this); }

namespace {

// The five fields are copied positionally into alertResult, in the same order that remoteAlerts
// uses.
alertResult describeAlert(const ledger::Alert& a) { return {a.Kind, a.Subject, a.Audience, a.Message, a.Notice}; }

}  // namespace

// Keeps the alerts in their given order, so the text and JSON forms list them as the ledger
// returned them.
std::vector<alertResult> describeAlerts(const std::vector<ledger::Alert>& alerts) {
  std::vector<alertResult> out;
  out.reserve(alerts.size());
  for (const ledger::Alert& a : alerts) out.push_back(describeAlert(a));
  return out;
}

void writeAlerts(Writer& w, const std::vector<alertResult>& alerts) {
  std::string out;
  for (const alertResult& a : alerts) {
    out += base::Format("ALERT %s (%s): %s\n", base::EscapeControls(a.kind), base::EscapeControls(a.subject),
                        base::EscapeControls(a.message));
  }
  // Writes nothing when there are no alerts, so callers may call it unconditionally after their
  // own lines.
  if (!out.empty()) (void)w.Write(out);
}

// ---- sync ----

RunOutcome RunSync(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const std::string warn_text = inv.StringFlag("warn-before");
  auto warn = base::ParseDuration(warn_text);
  // Zero is accepted and a negative duration is rejected, as is anything ParseDuration cannot
  // read.
  if (!warn || *warn < base::Duration::zero()) {
    return {nullptr, Fail("usage", base::Format("--warn-before %q is not a duration", warn_text),
                          "e.g. --warn-before 6h")};
  }
  const std::string requested = inv.StringFlag("env");
  // The requested environment name is checked before the ledger is opened.
  if (auto st = checkEnvironmentName(requested, deps); !st) return {nullptr, st.error()};
  const std::string cert = inv.StringFlag("cert");
  const std::string certs = inv.StringFlag("certs");
  // Comparing the two emptinesses catches both mistakes at once: both flags given, or neither.
  if (cert.empty() == certs.empty()) {
    return {nullptr, Fail("usage", "give either --cert or --certs, not both nor neither",
                          "pass --cert <file>, or --certs <dir> as the server's units do")};
  }
  auto book = openLedger(inv.StringFlag("ledger"), false);
  if (!book) return {nullptr, book.error()};
  // The guard comes before any credentials are read.
  auto env = ledgerEnvironment(ctx, **book, requested, true, deps);
  if (!env) return {nullptr, ledgerError(env.error())};
  auto creds = emisorCredentials(ctx, **book, cert, certs, deps);
  if (!creds) return {nullptr, creds.error()};
  // One sender per ledger: a second run waits for this one, then finds on
  // record what it sent.
  auto sending = senderLock(ctx, inv.StringFlag("ledger"), deps, streams.Stderr);
  if (!sending) return {nullptr, sending.error()};

  // One instant is taken and shared by Sync, QueueSobres and SendOutbox, so every step of the run
  // works from the same time.
  const base::Time now = deps.now();
  const dgi::Client client = dgiClient(*env, *creds);
  const relay::ClientDGI dgi(client);
  // TESK_BCU_ENDPOINT, when set, replaces the central bank's default endpoint.
  std::string endpoint = deps.Env("TESK_BCU_ENDPOINT");
  if (endpoint.empty()) endpoint = std::string(bcu::DefaultEndpoint);
  const bcu::Client bank = bcu::NewClient(endpoint, sys::HTTPOptions{.timeout = kBCUTimeout});
  const relay::BCURates rates(bank);

  const sys::RecordWait record = dgiRecord(inv, streams);
  auto synced = relay::Sync(ctx, **book, dgi, *creds,
                            {.Now = now, .WarnBefore = *warn, .Rates = &rates, .Record = record});
  // When the sync fails, nothing is queued or sent to receptors; the error is mapped as an
  // incomplete profile, a missing HTTP client, or else a failure to send to DGI.
  if (!synced) {
    if (base::Is(synced.error(), relay::ErrProfileIncomplete)) {
      return {nullptr, Fail("profile_incomplete", synced.error().message(),
                            "add reports_since to the emisor's profile file and run `tesk-server profile set "
                            "<profile.json> --ledger <file>`")};
    }
    // Without libcurl nothing was reached, the central bank included: an
    // installation fault, not anyone's silence.
    if (base::Is(synced.error(), sys::ErrNoHTTPClient)) return {nullptr, noHTTPClient(synced.error())};
    return {nullptr, dgiSendError(synced.error())};
  }

  // After the sync, sobres are queued for receptors that are emisores and the outbox is sent, both
  // looking receptors up in DGI's padrón through the same signed client.
  const relay::ClientDirectory directory(client);
  auto queued = relay::QueueSobres(ctx, **book, directory, creds->Certificate(), env->test, now);
  if (!queued) return {nullptr, ledgerError(queued.error())};
  const exchange::Client partners = exchange::NewClient(*creds, exchange::PublicHTTP());
  const relay::ClientCourier courier(partners);
  const std::unique_ptr<relay::Postman> postman = exchangePostman(deps, env->name);
  auto outbox = relay::SendOutbox(
      ctx, **book, directory, courier, postman.get(), env->test, now,
      {.file = inv.StringFlag("ledger"),
       .say = [&](const std::string& line) { (void)streams.Stderr.Write(base::EscapeControls(line) + "\n"); }});
  // A failure here returns no result, so the sync's counts gathered so far are not reported.
  if (!outbox) return {nullptr, ledgerError(outbox.error())};

  auto result = std::make_shared<SyncResult>();
  result->environment = env->name;
  result->envelopes_built = synced->EnvelopesBuilt;
  result->envelopes_sent = synced->EnvelopesSent;
  result->verdicts_new = synced->VerdictsNew;
  result->reports_sent = synced->ReportsSent;
  // A refusal ended the sync's sobres, queries and reports, but the
  // queueing and the outbox still asked DGI's padrón: what DGI refused is
  // listed apart from what it did not answer, the sync's refusal first, then
  // each look-up refused.
  std::optional<base::Error> refusal = synced->Refused;
  if (refusal) result->refused.push_back(refusal->message());
  // Holds the messages of refused look-ups, so that an unavailable entry with the same text is not
  // listed a second time; a message refused by the outbox and also listed as unavailable shows
  // only under refused.
  std::set<std::string> lookups;
  for (const auto* looked : {&queued->Refused, &outbox->Refused}) {
    for (const base::Error& r : *looked) {
      result->refused.push_back(r.message());
      lookups.insert(r.message());
      // The refusal the run fails with is the sync's own if there is one, else the first refused
      // look-up of the queueing, else the first of the outbox.
      if (!refusal) refusal = r;
    }
  }
  // The sync's own unavailable entries are kept in full; only those from queueing and the outbox
  // are filtered.
  result->unavailable = synced->Unavailable;
  for (const auto* listed : {&queued->Unavailable, &outbox->Unavailable}) {
    for (const std::string& u : *listed) {
      if (!lookups.contains(u)) result->unavailable.push_back(u);
    }
  }
  result->rates_recorded = synced->RatesRecorded;
  result->accepted = synced->Accepted;
  result->answers_sent = outbox->Sent;
  result->answers_failed = outbox->Failed;
  result->receptor_envelopes_built = queued->Built;
  result->receptor_cfes_skipped = queued->Skipped;
  result->receptor_envelopes_sent = outbox->SobresSent;
  result->receptor_envelopes_failed = outbox->SobresFailed;
  // Alerts are gathered in the order sync, queueing, outbox.
  std::vector<ledger::Alert> alerts = synced->Alerts;
  alerts.insert(alerts.end(), queued->Alerts.begin(), queued->Alerts.end());
  alerts.insert(alerts.end(), outbox->Alerts.begin(), outbox->Alerts.end());
  result->alerts = describeAlerts(alerts);
  // The run went on past a refusal, and then fails with the first one, so
  // that its unit fails.
  if (refusal) {
    return {result, dgiRefused(*refusal,
                               "what DGI refused waits, each call listed in data.refused; the rest of the run went "
                               "on, and what it did is recorded",
                               "the next run sends what waits")};
  }
  // With no refusal, whether the run fails depends on its alerts and the --alerts-ok flag.
  return {result, attentionNeeded(result->alerts, inv.BoolFlag("alerts-ok"))};
}

void WriteSync(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const SyncResult*>(&result);
  if (!r) return;
  // base::Count picks singular or plural by the number; "reports received" is the count of entries
  // in reports_sent.
  std::string out = base::Format(
      "%s built, %d sent, %s, reports received: %d, CFE received accepted: %d, answers to other emisores sent: %d "
      "(%d failed)\n",
      base::Count(r->envelopes_built, "sobre", "sobres"), r->envelopes_sent,
      base::Count(r->verdicts_new, "new verdict", "new verdicts"), r->reports_sent.size(), r->accepted,
      r->answers_sent, r->answers_failed);
  out += base::Format("to receptors that are emisores: %s built, %d sent (%d failed), %d CFE that go to none\n",
                      base::Count(r->receptor_envelopes_built, "sobre", "sobres"), r->receptor_envelopes_sent,
                      r->receptor_envelopes_failed,
                      r->receptor_cfes_skipped);
  // Each service named for its own silence: the central bank's rates, the
  // mail service, or DGI.
  for (const std::string& u : r->unavailable) {
    // The two exchange-mail prefixes are cut from the message before it is printed, while a
    // central bank message is printed whole and only chooses the service named.
    if (u.starts_with(relay::kExchangeMailUnavailable)) {
      out += base::Format("the mail service took no exchange mail, retried next run: %s\n",
                          base::EscapeControls(u.substr(relay::kExchangeMailUnavailable.size())));
      continue;
    }
    if (u.starts_with(relay::kExchangeMailMayHaveGone)) {
      out += base::Format("an exchange mail may have gone, so it is held 50 minutes before it goes again: %s\n",
                          base::EscapeControls(u.substr(relay::kExchangeMailMayHaveGone.size())));
      continue;
    }
    const bool bank = u.starts_with(relay::kBCURatesUnavailable);
    out += base::Format("no answer from %s, retried next run: %s\n", bank ? "the central bank (BCU)" : "DGI",
                        base::EscapeControls(u));
  }
  for (const std::string& call : r->refused) {
    out += base::Format("refused by DGI, asked again next run: %s\n", base::EscapeControls(call));
  }
  (void)w.Write(out);
  // Alerts are written after the summary as a separate write, and only when there are any.
  writeAlerts(w, r->alerts);
}

// A sample record of a production run with one sobre built and sent; fields not set keep their
// defaults.
RecordPtr SyncExample() {
  auto r = std::make_shared<SyncResult>();
  r->environment = "production";
  r->envelopes_built = 1;
  r->envelopes_sent = 1;
  r->verdicts_new = 12;
  r->reports_sent = {"2026-03-01"};
  r->rates_recorded = 2;
  return r;
}

// ---- check ----

RunOutcome RunCheck(const base::Context& ctx, const Invocation& inv, Streams&) {
  const Dependencies& deps = *inv.deps;
  const int64_t days = inv.IntFlag("days");
  const int64_t cert_days = inv.IntFlag("cert-days");
  // Both horizons are in days and must be at least 1; --days 30 becomes a horizon of 720 hours.
  if (days < 1 || cert_days < 1) {
    return {nullptr,
            Fail("usage", base::Format("--days and --cert-days must be 1 or more, got %d and %d", days, cert_days))};
  }
  const std::string cert = inv.StringFlag("cert");
  const std::string certs = inv.StringFlag("certs");
  // Unlike sync, check may run with neither flag, in which case opts.Certificate stays unset.
  if (!cert.empty() && !certs.empty()) {
    return {nullptr, Fail("usage", "--cert and --certs do not go together", "pass one of them")};
  }
  ledger::CheckOptions opts{.Now = deps.now(),
                            .Horizon = std::chrono::hours(24 * days),
                            .Certificate = std::nullopt,
                            .CertificateHorizon = std::chrono::hours(24 * cert_days)};
  // The dry-run flag is passed on when the ledger is opened.
  auto book = openLedger(inv.StringFlag("ledger"), inv.BoolFlag("dry-run"));
  if (!book) return {nullptr, book.error()};
  if (!cert.empty() || !certs.empty()) {
    auto creds = emisorCredentials(ctx, **book, cert, certs, deps);
    if (!creds) return {nullptr, creds.error()};
    opts.Certificate = creds->Certificate();
  }
  // The ledger's own check produces the alerts, judged against the now, the horizons and the
  // certificate, if one was given.
  auto found = (*book)->Check(ctx, opts);
  if (!found) return {nullptr, ledgerError(found.error())};
  auto result = std::make_shared<CheckResult>();
  result->alerts = describeAlerts(*found);
  return {result, attentionNeeded(result->alerts, inv.BoolFlag("alerts-ok"))};
}

void WriteCheck(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const CheckResult*>(&result);
  if (!r) return;
  if (r->alerts.empty()) {
    (void)w.Write("all well\n");
    return;
  }
  writeAlerts(w, r->alerts);
}

namespace {

// What the daily check finds, written by its own rules, on 7 November 2026
// at 12:00 in Montevideo: the e-Factura CAE has 120 numbers left and 180
// e-Facturas were signed in the last 30 days.
std::vector<ledger::Alert> exampleCheckAlerts() {
  // The CAE spans numbers 1 to 1000; with 880 used, the next is 881 and 1000 − 880 = 120 remain.
  const duties::CAEUsage usage{
      .CAE =
          {.id = "90260000002", .type = cfe::EFactura, .series = "A", .from = 1, .to = 1000, .expires = "2028-10-08"},
      .Used = 880,
      .Next = 881,
      .Remaining = 120};
  // Alerts are built from the usage and the 180 e-Facturas over a 30-day window (24 × 30 hours),
  // then given their audiences.
  return ledger::withAudiences(duties::CAEAlerts(
      {usage}, {{cfe::EFactura, 180}}, base::FromCivil(2026, 11, 7, 15, 0, 0, 0, 0), std::chrono::hours(24 * 30)));
}

}  // namespace

RecordPtr CheckExample() {
  auto r = std::make_shared<CheckResult>();
  r->alerts = describeAlerts(exampleCheckAlerts());
  return r;
}

// ---- alerts ----

RunOutcome RunAlerts(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  // A mode naming a RUC lists the alerts from the remote server instead of a local ledger.
  if (!mode->ruc.empty()) return remoteAlerts(ctx, inv, *mode);
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
  if (!book) return {nullptr, book.error()};
  auto open = (*book)->OpenAlerts(ctx);
  if (!open) return {nullptr, ledgerError(open.error())};
  auto result = std::make_shared<AlertsResult>();
  for (const ledger::StoredAlert& a : *open) {
    result->alerts.push_back({.id = a.ID,
                              .alert = describeAlert(a),
                              .opened_at = calendar::Instant(a.OpenedAt),
                              .notified_at = calendar::Instant(a.NotifiedAt)});
  }
  return {result, std::nullopt};
}

RunOutcome remoteAlerts(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto listed = remote->client.Alerts(ctx, mode.ruc);
  if (!listed) return {nullptr, remoteError(listed.error())};
  auto result = std::make_shared<AlertsResult>();
  for (const api::Alert& a : *listed) {
    result->alerts.push_back({.id = a.ID,
                              .alert = {a.Kind, a.Subject, a.Audience, a.Message, a.Notice},
                              .opened_at = a.OpenedAt,
                              .notified_at = a.NotifiedAt});
  }
  return {result, std::nullopt};
}

void WriteAlerts(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const AlertsResult*>(&result);
  if (!r) return;
  if (r->alerts.empty()) {
    (void)w.Write("no open alerts\n");
    return;
  }
  std::string out;
  for (const StoredAlertResult& a : r->alerts) {
    // An empty notified_at is read as an alert that has not been mailed.
    const std::string mailed =
        a.notified_at.empty() ? std::string("not mailed yet") : "mailed " + base::EscapeControls(a.notified_at);
    out += base::Format("%d %s (%s), for %s, since %s, %s: %s\n", a.id, base::EscapeControls(a.alert.kind),
                        base::EscapeControls(a.alert.subject), base::EscapeControls(a.alert.audience),
                        base::EscapeControls(a.opened_at), mailed, base::EscapeControls(a.alert.message));
  }
  (void)w.Write(out);
}

RecordPtr AlertsExample() {
  auto r = std::make_shared<AlertsResult>();
  // The cast holds because CheckExample always builds a CheckResult; its first alert is reused
  // with id 7 and no notified_at.
  const auto check = std::static_pointer_cast<const CheckResult>(CheckExample());
  r->alerts.push_back({.id = 7, .alert = check->alerts.front(), .opened_at = "2026-03-02T06:00:04-03:00"});
  return r;
}

// ---- notify ----

namespace {

// The failure of a notify run that mailed, or tried to, with what becomes
// of its alerts; nothing for an error of the databases before any mail.
std::optional<base::Error> notifyFailed(const base::Error& err, const notify::Sent& sent) {
  // Some mail went or may have gone.
  const bool went = !sent.Mails.empty() || std::ranges::any_of(sent.Refused, [](const auto& r) {
    return r.MayHaveGone;
  });
  // An error in recording what was mailed fails as internal, with a disk hint when DiskHint gives
  // one and the plain hint otherwise.
  if (base::Is(err, notify::ErrUnrecorded)) {
    // The mend must not mail them again: their alerts stay marked.
    const std::string then =
        "run the same command again: the alerts of the mails that went or may have gone stay marked as mailed, and "
        "none of them is mailed again before --remind-every ends";
    std::string hint = DiskHint(err, then);
    if (hint.empty()) hint = then;
    return FailRecorded("internal", err.message(), hint);
  }
  const bool not_sent = base::Is(err, notify::ErrNotSent);
  const bool unconfirmed = base::Is(err, notify::ErrMayHaveGone);
  const bool unmarked = base::Is(err, notify::ErrUnmarked);
  // Returning nothing means the error came before any mail, and RunNotify then reports it as a
  // ledger error with no result.
  if (!not_sent && !unconfirmed && !unmarked && !sent.Stopped) return std::nullopt;
  // What becomes of the alerts, as Notify stamps them.
  std::string then;
  // Besides a refused mail, another went or may have gone: an alert in
  // both goes again in both.
  if (not_sent) {
    // Each clause starts with "; " so it can be appended to a hint that already ends in a
    // sentence.
    then += went ? "; the alerts of the mail not sent go again on the next run, in both mails when they went in both"
                 : "; the alerts are mailed on the next run";
  }
  if (unconfirmed) {
    then += not_sent ? "; the others of the mail that may have gone count as mailed and go again with the "
                       "reminder, --remind-every later"
                     : "; its alerts count as mailed and go again with the reminder, --remind-every later";
  }
  // A stopped or unmarked run gets its own clause only when no mail was refused outright, since
  // the refused-mail clause already says what happens next.
  if ((sent.Stopped || unmarked) && !not_sent) {
    then += went ? "; of the mail not sent, the alerts another mail carried reach both with the reminder, "
                   "--remind-every later, and the others go on the next run"
                 : "; the alerts are mailed on the next run";
  }
  // An unmarked failure that is not a cancellation fails as internal, with a disk hint if one
  // fits.
  if (unmarked && !base::Is(err, base::ErrCanceled)) {
    std::string hint = DiskHint(err, "run the same command again" + then);
    if (hint.empty()) hint = "run the same command again once the ledger takes writes" + then;
    return Fail("internal", err.message(), hint);
  }
  // A refusal that is the mail's own is about its addresses.
  std::string fix = "check the SES credentials and the sender's identity";
  if (not_sent) {
    // Only the addresses of mails that surely did not go are named in the fix.
    std::vector<std::string> to;
    for (const notify::RefusedMail& r : sent.Refused) {
      if (!r.MayHaveGone) to.insert(to.end(), r.Mail.To.begin(), r.Mail.To.end());
    }
    fix = base::Format("SES refused the mail to %s for its addresses: correct the one its error names, in the "
                       "emisor's alert_emails with tesk profile set or in TESK_OPS_EMAILS",
                       base::Join(to, ", "));
  }
  return mailFailed(err, fix, then);
}

}  // namespace

RunOutcome RunNotify(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const std::string remind_text = inv.StringFlag("remind-every");
  auto remind = base::ParseDuration(remind_text);
  // Unlike --warn-before, zero is rejected as well, since a reminder interval must be positive.
  if (!remind || *remind <= base::Duration::zero()) {
    return {nullptr, Fail("usage", base::Format("--remind-every %q is not a positive duration", remind_text),
                          "e.g. --remind-every 24h")};
  }
  const bool dry_run = inv.BoolFlag("dry-run");
  // Before any database is opened.
  auto settings = mailSettings(deps, dry_run);
  if (!settings) return {nullptr, settings.error()};
  const std::string ops_path = inv.StringFlag("ops");
  const notify::Config config{.From = settings->from,
                              .ReplyTo = settings->reply_to,
                              .Ops = settings->ops,
                              .RemindEvery = *remind,
                              .LedgerFile = inv.StringFlag("ledger"),
                              .OpsFile = ops_path,
                              .Say = [&streams](const std::string& line) {
                                (void)streams.Stderr.Write(base::EscapeControls(line) + "\n");
                              }};

  auto book = openLedger(inv.StringFlag("ledger"), dry_run);
  if (!book) return {nullptr, book.error()};
  // One notify run per ledger: a second would mail the alerts this one mails.
  auto mailing = mailLock(ctx, inv.StringFlag("ledger"), Mailing::Alerts, dry_run, deps, streams.Stderr);
  if (!mailing) return {nullptr, mailing.error()};
  std::optional<opslog::DB> ops;
  if (!ops_path.empty()) {
    auto opened = openOps(ops_path);
    if (!opened) return {nullptr, opened.error()};
    ops.emplace(std::move(*opened));
    // The mirror is written after the emisor's mail: a user who may only
    // read the operations database is refused before any mail, as for the
    // ledger, so that no mail goes that the run cannot record.
    if (!dry_run) {
      // Only a real run is refused over a read-only operations database; a dry run mails nothing
      // and writes nothing to it.
      if (auto st = sys::RefuseReadOnly(ops_path); !st) return {nullptr, st.error()};
    }
  }
  const notify::SES mailer = sesFromEnvironment(deps, settings->access);
  notify::Sent sent;
  // Sent is filled even when Notify fails, so the result below is built before its status is
  // looked at.
  auto st = notify::Notify(ctx, **book, mailer, ops ? &*ops : nullptr, config, deps.now(), dry_run, &sent);
  // The operations database is closed whether or not Notify succeeded.
  if (ops) (void)ops->Close();

  auto result = std::make_shared<NotifyResult>();
  for (const notify::Mail& m : sent.Mails) result->mails.push_back({m.To, m.Subject, m.Text});
  for (const notify::RefusedMail& r : sent.Refused) {
    result->failed.push_back({r.Mail.To, r.Mail.Subject, r.Reason, r.MayHaveGone});
  }
  result->left_out = describeLeftOut(sent.LeftOut);
  result->alerts = sent.Alerts;
  result->recorded = sent.Recorded;
  result->dry_run = dry_run;
  // A failure that notifyFailed recognises keeps the result alongside the error; any other failure
  // drops it.
  if (!st) {
    if (auto failed = notifyFailed(st.error(), sent)) return {result, *failed};
    return {nullptr, ledgerError(st.error())};
  }
  // A run that otherwise succeeded still fails, keeping its result, when stoppedRun reports a
  // stop.
  if (auto stopped = stoppedRun(ctx, "; the alerts it told are marked mailed, and a rerun mails none of them again")) {
    return {result, *stopped};
  }
  return {result, std::nullopt};
}

void WriteNotify(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const NotifyResult*>(&result);
  if (!r) return;
  // With nothing mailed and nothing refused, only the no-alerts line and any left-out lines are
  // written.
  if (r->mails.empty() && r->failed.empty()) {
    (void)w.Write("no alerts due\n" + leftOutLines(r->left_out, "alert_emails"));
    return;
  }
  auto recipients = [](const std::vector<std::string>& list) { return base::EscapeControls(base::Join(list, ", ")); };
  std::string out;
  for (const MailResult& m : r->mails) {
    out += base::Format("%s to %s: %s\n", r->dry_run ? "would mail" : "mailed", recipients(m.to),
                        base::EscapeControls(m.subject));
    // A dry run also prints each mail's whole text, with control characters escaped line by line.
    if (r->dry_run) out += "\n" + base::EscapeControlLines(m.text) + "\n";
  }
  for (const RefusedMailResult& f : r->failed) {
    // A refused mail that may still have been delivered is told apart from one that surely failed.
    out += base::Format("%s to %s: %s (%s)\n", f.may_have_gone ? "MAY HAVE GONE" : "FAILED", recipients(f.to),
                        base::EscapeControls(f.subject), base::EscapeControls(f.reason));
  }
  out += leftOutLines(r->left_out, "alert_emails");
  (void)w.Write(out);
}

RecordPtr NotifyExample() {
  // The check's alert as the emisor's mail tells it, written by notify.
  std::vector<ledger::StoredAlert> due;
  for (const ledger::Alert& a : exampleCheckAlerts()) {
    // Each example alert is stored with id 7 and opened at the same instant as the check example,
    // and not yet notified.
    due.push_back({a, 7, base::FromCivil(2026, 11, 7, 15, 0, 0, 0, 0), {}});
  }
  auto r = std::make_shared<NotifyResult>();
  r->mails.push_back({.to = {"avisos@empresa.com.uy"},
                      .subject = notify::emisorSubject("Empresa de Prueba S.A.", due),
                      .text = notify::emisorText("Empresa de Prueba S.A. (RUC 210000000019)", due)});
  r->alerts = static_cast<int64_t>(due.size());
  return r;
}

}  // namespace tesk::cli
