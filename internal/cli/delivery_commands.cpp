/*
 * Runs and writes the mail commands: deliver sends the mails a ledger has waiting through SES,
 * mail asks for one CFE to be mailed to one address, and mail-events reads SES's mail reports from
 * a queue into the emisors' ledgers. Each Run function checks its flags and environment first,
 * opens what it needs, makes one main call into notify, ledger or the API client, and fills a
 * result record. That record goes out as JSON through the Fields lists, or as text through the
 * matching Write function. Failures come back as Fail errors with a code and a hint; deliver and
 * mail-events can return their partial result beside the error.
 */
#include "internal/cli/delivery_commands.hpp"

#include <memory>
#include <utility>

#include "internal/api/describe.hpp"
#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/mail_settings.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/notify/deliveries.hpp"
#include "internal/notify/mail_events.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// The field lists name each result's JSON keys in the order they are listed; the ToJSON methods
// below encode through them, while the text writers read the same structs directly.
template <class V, class R>
  requires RecordOf<R, DeliveredMail>
void Fields(V& v, R& r) {
  v("to", r.to, kList);
  v("from", r.from, kAlways);
  v("subject", r.subject, kAlways);
  v("attachments", r.attachments, kList);
  v("text", r.text, kOmit);
}

template <class V, class R>
  requires RecordOf<R, FailedMailEntry>
void Fields(V& v, R& r) {
  v("cfe", r.cfe, kAlways);
  v("to", r.to, kAlways);
  v("reason", r.reason, kAlways);
  v("gave_up", r.gave_up, kAlways);
  v("may_have_gone", r.may_have_gone, kOmit);
}

template <class V, class R>
  requires RecordOf<R, WithheldMailEntry>
void Fields(V& v, R& r) {
  v("cfe", r.cfe, kAlways);
  v("to", r.to, kAlways);
  v("instead_to", r.instead_to, kList);
}

template <class V, class R>
  requires RecordOf<R, WaitingMailEntry>
void Fields(V& v, R& r) {
  v("cfe", r.cfe, kAlways);
  v("to", r.to, kAlways);
}

template <class V, class R>
  requires RecordOf<R, DeliverResult>
void Fields(V& v, R& r) {
  v("mails", r.mails, kList);
  v("failed", r.failed, kList);
  v("withheld", r.withheld, kList);
  v("waiting", r.waiting, kList);
  // dry_run tells a JSON reader whether the lists say what happened or what a real run would do.
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, MailCFEResult>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("type_name", r.type_name, kAlways);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("mails", r.mails, kList);
  v("awaits_verdict", r.awaits_verdict, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, RecordedEventResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("environment", r.environment, kAlways);
  v("kind", r.kind, kAlways);
  v("to", r.to, kAlways);
  v("message_id", r.message_id, kAlways);
}

template <class V, class R>
  requires RecordOf<R, IgnoredEventResult>
void Fields(V& v, R& r) {
  v("queue_message_id", r.queue_message_id, kAlways);
  v("reason", r.reason, kAlways);
}

template <class V, class R>
  requires RecordOf<R, MailEventsResult>
void Fields(V& v, R& r) {
  v("recorded", r.recorded, kList);
  v("ignored", r.ignored, kList);
  v("kept", r.kept, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

json::Value DeliverResult::ToJSON() const { return base::record::Encode(*this); }
json::Value MailCFEResult::ToJSON() const { return base::record::Encode(*this); }
json::Value MailEventsResult::ToJSON() const { return base::record::Encode(*this); }

namespace {

// Outside text (addresses, subjects, reasons) made safe for a terminal.
std::string safe(std::string_view s) { return base::EscapeControls(s); }
// Joins before escaping, so the ", " separators pass through EscapeControls with the items;
// outside text goes through safe before it reaches the text output, so a control character in an
// address or subject cannot drive the terminal.
std::string safeList(const std::vector<std::string>& list) { return safe(base::Join(list, ", ")); }

// The failure of a deliver run on ledger `ledger` stopped, or held back, by
// what is not one mail's own: the cause in the message, its fix in the
// hint. An interrupted run reads as such.
base::Error stoppedFailure(const base::Error& err, std::string_view ledger) {
  // The ledger path is quoted as a shell word so the hint can be pasted as it stands, even for a
  // path with blanks.
  const std::string profileSet =
      base::Format("run `tesk-server profile set <profile.json> --ledger %s`", base::ShellWord(ledger));
  // A footer missing profile fields is told apart; every other stopping error gets the hint about
  // the sender addresses.
  const std::string fix =
      base::Is(err, printout::ErrFooterIncomplete)
          ? "add each field the message names to the emisor's profile file and " + profileSet
          : "correct mail_from or mail_reply_to in the emisor's profile file and " + profileSet;
  // mailFailed gets the fix and a closing sentence that nothing was given up, so the operator
  // knows a rerun after the fix still sends each mail.
  return mailFailed(err, fix,
                    "; no mail was given up: each goes on the first run after that, but a mail that may have gone or "
                    "that SES held waits --retry-after");
}

// The failure of a deliver run that could not write a mail's mark before
// it went, or its answer after (notify::ErrNotMarked, ErrNotRecorded): the
// message names what went, the hint how to mend it without mailing any of
// them again.
base::Error unwrittenFailure(const base::Error& err) {
  // With ErrNotRecorded a mail may have gone without its answer written, so the rerun text
  // explains why it is not mailed again; otherwise the mails that went are on record as sent.
  const std::string then =
      base::Is(err, notify::ErrNotRecorded)
          ? "run deliver again: a mail on record as sent is not mailed again, nor one held as a mail that may have "
            "gone before --retry-after has passed since its try"
          : "run deliver again: the mails that went are on record as sent and are not mailed again, and the rest go";
  // DiskHint may build a hint of its own around `then`; when it gives none, the generic hint asks
  // to mend the cause first.
  std::string hint = DiskHint(err, then);
  if (hint.empty()) hint = "mend what the message says (a run that holds the ledger lets go as it ends), then " + then;
  // Filed as internal: the mails themselves were not at fault, writing their state was.
  return Fail("internal", err.message(), std::move(hint));
}

}  // namespace

// ---- deliver ----

RunOutcome RunDeliver(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  // Needs Run to have set inv.deps; it is dereferenced without a check.
  const Dependencies& deps = *inv.deps;
  const std::string retry_text = inv.StringFlag("retry-after");
  // A value that does not parse, or is zero or negative such as "0s" or "-5m", is a usage error
  // before anything is opened.
  auto retry = base::ParseDuration(retry_text);
  if (!retry || *retry <= base::Duration::zero()) {
    return {nullptr, Fail("usage", base::Format("--retry-after %q is not a positive duration", retry_text),
                          "e.g. --retry-after 30m")};
  }
  const bool dry_run = inv.BoolFlag("dry-run");
  const notify::AWSAccess access = awsFromEnvironment(deps);
  const std::string from = deps.Env("TESK_MAIL_FROM");
  // A dry run sends nothing and so needs no AWS keys, but it still needs a non-blank sender, since
  // the mails it shows carry From.
  if (base::TrimSpace(from).empty() || (!dry_run && (access.AccessKeyID.empty() || access.SecretAccessKey.empty()))) {
    return {nullptr, Fail("mail_unconfigured", "the mail settings are not in the environment",
                          mailSettingsHint(dry_run, false))};
  }
  // settingAddress checks the sender's form; its error goes back unchanged.
  if (auto st = settingAddress("TESK_MAIL_FROM", from); !st) return {nullptr, st.error()};
  auto book = openLedger(inv.StringFlag("ledger"), dry_run);
  if (!book) return {nullptr, book.error()};
  // One deliver run per ledger: a second would mail what this one mails.
  auto mailing = mailLock(ctx, inv.StringFlag("ledger"), Mailing::Deliveries, dry_run, deps, streams.Stderr);
  if (!mailing) return {nullptr, mailing.error()};
  const notify::SES mailer = sesFromEnvironment(deps, access);
  notify::Delivered delivered;
  // Each line the wait reports goes to stderr, keeping stdout for the result.
  const sys::RecordWait wait{.file = inv.StringFlag("ledger"),
                             .say = [&streams](const std::string& line) { (void)streams.Stderr.Write(line + "\n"); }};
  // Deliver fills `delivered` as it goes, so after an error it still holds what happened before;
  // the result below is built from it in those cases too.
  auto st = notify::Deliver(ctx, **book, mailer,
                            {.From = from,
                             .RetryAfter = *retry,
                             .ConfigurationSet = deps.Env("TESK_SES_CONFIGURATION_SET"),
                             .Wait = wait},
                            deps.now(), dry_run, delivered);
  // The ledger is closed before the result is built and before any error is shaped.
  book->Close();
  // told marks the two errors about writing a mail's state; these, a stopped run and held
  // recipients still get a result, while any other error returns only ledgerError's failure with
  // no result.
  const bool told = !st && (base::Is(st.error(), notify::ErrNotMarked) || base::Is(st.error(), notify::ErrNotRecorded));
  if (!st && !told && !base::Is(st.error(), notify::ErrDeliveriesStopped) &&
      !base::Is(st.error(), notify::ErrRecipientsHeld)) {
    return {nullptr, ledgerError(st.error())};
  }

  // Each notify list is copied into its result entries in the order Deliver produced it.
  auto result = std::make_shared<DeliverResult>();
  result->dry_run = dry_run;
  for (const notify::WithheldDelivery& w : delivered.Withheld) result->withheld.push_back({w.CFE, w.Address, w.InsteadTo});
  for (const notify::WaitingDelivery& w : delivered.Waiting) result->waiting.push_back({w.CFE, w.Address});
  for (const notify::HeldMail& h : delivered.Held) {
    result->held.push_back({h.CFE, h.Address, calendar::Instant(h.Until), h.MayHaveGone});
  }
  for (const notify::Mail& m : delivered.Mails) {
    DeliveredMail out{.to = m.To, .from = m.From, .subject = m.Subject};
    for (const notify::Attachment& a : m.Attachments) out.attachments.push_back(a.Name);
    // The body is kept only on a dry run, where it is shown for checking; a real run's result
    // lists who was mailed without the text.
    if (dry_run) out.text = m.Text;
    result->mails.push_back(std::move(out));
  }
  for (const notify::FailedDelivery& f : delivered.Failed) {
    result->failed.push_back({f.CFE, f.Address, f.Reason, f.GaveUp, f.Counted, f.MayHaveGone});
  }
  // Order matters: an unwritten mark or answer is told first, then a stopped or held run, and only
  // a run that ended without error reaches stoppedRun.
  if (told) return {result, unwrittenFailure(st.error())};
  if (!st) return {result, stoppedFailure(st.error(), inv.StringFlag("ledger"))};
  // stoppedRun, given the context, may still turn a run that finished into a failure; its suffix
  // tells the operator that a rerun mails none of the sent ones again.
  if (auto stopped = stoppedRun(ctx, "; every mail sent is on record, and a rerun sends none of them again")) {
    return {result, *stopped};
  }
  return {result, std::nullopt};
}

void WriteDeliver(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const DeliverResult*>(&result);
  // A record of another type writes nothing.
  if (!r) return;
  std::string out;
  // "now" marks a run where mails exist but wait for a verdict or a later time, against one with
  // nothing pending at all.
  if (r->mails.empty() && r->failed.empty() && r->withheld.empty()) {
    out += r->waiting.empty() && r->held.empty() ? "nothing to mail\n" : "nothing to mail now\n";
  }
  // Sections always come in this order: withheld, mailed, failed, held, waiting.
  for (const WithheldMailEntry& h : r->withheld) {
    out += base::Format("%s %s from its buyer %s (DGI Testing), %s\n", r->dry_run ? "would withhold" : "withheld",
                        safe(h.cfe), safe(h.to),
                        h.instead_to.empty() ? std::string("nobody instead (no testing_mail_to)")
                                             : "testing_mail_to instead: " + safeList(h.instead_to));
  }
  for (const DeliveredMail& m : r->mails) {
    out += base::Format("%s to %s: %s (%s)\n", r->dry_run ? "would mail" : "mailed", safeList(m.to), safe(m.subject),
                        safeList(m.attachments));
    // In a dry run the body follows its line after a blank line, with control characters escaped
    // line by line.
    if (r->dry_run) out += base::Format("\n%s\n", base::EscapeControlLines(m.text));
  }
  for (const FailedMailEntry& f : r->failed) {
    // A dry run's failure says what the real run would record: given up, counted as a failed
    // attempt, or neither, in which case no suffix is added.
    if (r->dry_run) {
      // What a real run would do.
      std::string then;
      if (f.gave_up) {
        then = " at its fourth attempt, given up with an alert for the emisor";
      } else if (f.counted) {
        then = ", a failed attempt tried again --retry-after later";
      }
      out += base::Format("would fail %s to %s%s: %s\n", safe(f.cfe), safe(f.to), then, safe(f.reason));
      continue;
    }
    // may_have_gone is checked before gave_up, so such a mail is reported as possibly sent
    // whatever its attempt count.
    if (f.may_have_gone) {
      out += base::Format("MAY HAVE GONE %s to %s, SES did not confirm it: not sent again before --retry-after: %s\n",
                          safe(f.cfe), safe(f.to), safe(f.reason));
      continue;
    }
    out += base::Format("FAILED %s to %s, %s: %s\n", safe(f.cfe), safe(f.to),
                        f.gave_up ? "given up, the emisor is alerted" : "retried later", safe(f.reason));
  }
  for (const HeldMailEntry& h : r->held) {
    out += base::Format("held until %s: %s to %s, %s\n", safe(h.until), safe(h.cfe), safe(h.to),
                        h.may_have_gone ? "which may have gone, so it is not mailed again before then"
                                        : "whose last try failed, tried again then");
  }
  for (const WaitingMailEntry& m : r->waiting) {
    out += base::Format("waiting for DGI's verdict: %s to %s, mailed once DGI accepts it\n", safe(m.cfe),
                        safe(m.to));
  }
  (void)w.Write(out);
}

// One mail and no other entries, so help shows the plainest output.
RecordPtr DeliverExample() {
  auto r = std::make_shared<DeliverResult>();
  r->mails.push_back({.to = {"compras@cliente.example"},
                      .from = "\"Ejemplo S.A.\" <no-reply@orvalia.example>",
                      .subject = "e-Factura A-12 de Ejemplo S.A.",
                      .attachments = {"111-A-12.pdf", "111-A-12.xml"}});
  return r;
}

// ---- mail ----

RunOutcome RunMail(const base::Context& ctx, const Invocation& inv, Streams&) {
  // cfeNaming gives either a key or a type, series and number; when the key is set it decides the
  // CFE in both branches below.
  auto named = cfeNaming(inv);
  if (!named) return {nullptr, named.error()};
  const std::string to = inv.StringFlag("to");
  // Two checks: IsEmail for the shape, then MailAddress for whether such an address can be mailed,
  // its message placed after "--to".
  if (!cfe::IsEmail(to)) {
    return {nullptr, Fail("usage", base::Format("--to %q is not an email address", to),
                          "e.g. --to compras@cliente.example")};
  }
  if (auto mailable = cfe::MailAddress(to); !mailable) {
    return {nullptr, Fail("usage", "--to " + mailable.error().message(), std::string(cfe::kMailableHint))};
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  auto result = std::make_shared<MailCFEResult>();
  result->dry_run = dry_run;

  // A non-empty RUC from emisorMode means the ledger is reached through the API: the request goes
  // through the remote client and its answer fills the result.
  if (!mode->ruc.empty()) {
    auto remote = remoteClient(*inv.deps, mode->environment);
    if (!remote) return {nullptr, remote.error()};
    const api::Client& client = remote->client;
    cfe::Type type(static_cast<int>(named->type));
    std::string series = named->series;
    int64_t number = named->number;
    // A key is first resolved to type, series and number, since Mail takes the numbered form.
    if (!named->key.empty()) {
      auto found = client.CFEByKey(ctx, mode->ruc, named->key);
      if (!found) return {nullptr, remoteError(found.error())};
      type = found->Type;
      series = found->Series;
      number = found->Number;
    }
    auto mailed = client.Mail(ctx, mode->ruc, type, series, number, to, dry_run);
    if (!mailed) return {nullptr, remoteError(mailed.error())};
    result->type = mailed->Type.code();
    result->type_name = mailed->TypeName;
    result->series = mailed->Series;
    result->number = mailed->Number;
    result->mails = std::move(mailed->Mails);
    // Awaits the verdict only for a CFE that must go to DGI and has no verdict yet; others go on
    // the next deliver run.
    result->awaits_verdict = mailed->MustSend && mailed->Verdict.empty();
    return {result, std::nullopt};
  }

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  // The local lookup upper-cases the series, so "a" and "A" name the same CFE.
  auto issued = named->key.empty() ? (*book)->CFE(ctx, cfe::Type(static_cast<int>(named->type)),
                                                  base::ToUpper(named->series), named->number)
                                   : (*book)->CFEByKey(ctx, named->key);
  if (!issued) return {nullptr, ledgerError(issued.error())};
  // The request is recorded as made by a person at deps' now; deliver sends it later, this command
  // sends nothing.
  auto asked = (*book)->RequestDelivery(ctx, issued->Type, issued->Series, issued->Number, to,
                                        ledger::RequestedByPerson, inv.deps->now());
  if (!asked) {
    // A CFE that DGI rejected gets its own code and a hint to issue the sale again, since that CFE
    // is not valid.
    if (base::Is(asked.error(), ledger::ErrRejectedCFE)) {
      return {nullptr, Fail("dgi_rejected", asked.error().message(),
                            "a rejected CFE is not valid: issue the sale again, which gets another number, and mail "
                            "that one")};
    }
    return {nullptr, ledgerError(asked.error())};
  }
  // The result lists every delivery of the CFE, earlier ones included, not only the one just asked
  // for.
  auto deliveries = (*book)->DeliveriesOf(ctx, issued->ID);
  if (!deliveries) return {nullptr, deliveries.error()};
  // Only a CFE that must be sent to DGI can await a verdict; for the rest awaits_verdict stays
  // false.
  if (issued->MustSend) {
    auto verdict = (*book)->VerdictOf(ctx, issued->ID);
    if (!verdict) return {nullptr, ledgerError(verdict.error())};
    result->awaits_verdict = verdict->empty();
  }
  result->type = issued->Type.code();
  result->type_name = issued->Type.String();
  result->series = issued->Series;
  result->number = issued->Number;
  for (const ledger::DeliveryState& d : *deliveries) result->mails.push_back(api::describeMail(d));
  // The twin rolled the request back: the mail a real run records is shown
  // as it would stand.
  if (dry_run) {
    // The entry mirrors what a real run records: status waiting, asked at now, requested by a
    // person.
    result->mails.push_back({.To = to,
                             .RequestedAt = calendar::Instant(inv.deps->now()),
                             .Status = "waiting",
                             .RequestedBy = std::string(ledger::RequestedByPerson)});
  }
  return {result, std::nullopt};
}

void WriteMail(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const MailCFEResult*>(&result);
  if (!r) return;
  // For example series "A" and number 1001 give "<type name> A-1001".
  const std::string cfe = base::Format("%s %s-%d", safe(r->type_name), safe(r->series), r->number);
  std::string out;
  // The headline depends on dry_run first, then awaits_verdict; a dry run tells of a pending
  // verdict on an indented line of its own.
  if (r->dry_run) {
    out = base::Format("would have %s mailed\n", cfe);
  } else if (r->awaits_verdict) {
    out = base::Format("%s awaits DGI's verdict: tesk-server deliver mails it once DGI accepts it\n", cfe);
  } else {
    out = base::Format("%s will be mailed on tesk-server deliver's next run\n", cfe);
  }
  if (r->dry_run && r->awaits_verdict) out += "  it awaits DGI's verdict: it is mailed once DGI accepts it\n";
  for (const api::MailState& m : r->mails) {
    out += base::Format("  %s, asked %s: %s", safe(m.To), safe(m.RequestedAt),
                        m.MayHaveGone ? std::string("held before it goes again") : safe(m.Status));
    if (!m.Failure.empty()) out += " (" + safe(m.Failure) + ")";
    out += "\n";
  }
  (void)w.Write(out);
}

// Two mails of one CFE, one bounced with its failure text and one still waiting, so help shows
// both forms of the line.
RecordPtr MailExample() {
  auto r = std::make_shared<MailCFEResult>();
  r->type = 101;
  r->type_name = cfe::ETicket.String();
  r->series = "A";
  r->number = 1001;
  r->mails = {{.To = "ana@cliente.example", .RequestedAt = "2026-12-01T10:15:00-03:00", .Status = "bounced",
               .SentAt = "2026-12-01T10:20:00-03:00", .Failure = "Permanent/General smtp; 550 5.1.1 user unknown",
               .RequestedBy = "sale"},
              {.To = "compras@cliente.example", .RequestedAt = "2026-12-02T09:00:00-03:00", .Status = "waiting",
               .RequestedBy = "person"}};
  return r;
}

// ---- mail-events ----

RunOutcome RunMailEvents(const base::Context& ctx, const Invocation& inv, Streams&) {
  const Dependencies& deps = *inv.deps;
  // --ledgers is the folder of every emisor's ledger; it is checked to be within reach, then to be
  // a directory, before the queue is touched.
  const std::string dir = inv.StringFlag("ledgers");
  if (auto denied = folderOutOfReach("--ledgers", dir)) return {nullptr, *denied};
  auto is_dir = sys::IsDirectory(dir);
  if (!is_dir || !*is_dir) {
    return {nullptr, Fail("ledger_not_found", "--ledgers " + dir + " is not a directory",
                          "pass the directory of the ledgers, /data/emisores on the server, and check that its disk "
                          "is mounted")};
  }
  const notify::AWSAccess access = awsFromEnvironment(deps);
  const std::string queue_url = deps.Env("TESK_SES_EVENTS_QUEUE");
  // Unlike deliver, the AWS keys are required on a dry run too.
  if (queue_url.empty() || access.AccessKeyID.empty() || access.SecretAccessKey.empty()) {
    return {nullptr, Fail("mail_unconfigured", "the queue's settings are not in the environment",
                          "set TESK_SES_EVENTS_QUEUE, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY")};
  }
  const bool dry_run = inv.BoolFlag("dry-run");
  const notify::SQS queue = sqsFromEnvironment(deps, queue_url, access);
  // The RUC and the environment were checked by the event's reader; Path
  // checks them again before they name a file.
  const notify::LedgerOpener opener = [&dir](const base::Context&, std::string_view ruc,
                                             std::string_view environment) -> base::Result<ledger::Ledger> {
    auto path = ledger::Path(dir, ruc, environment);
    if (!path) return base::Fail(path.error());
    return ledger::Open(*path);
  };
  notify::EventsRead read;
  // read is filled even when the call fails, so the result below carries what was recorded and
  // ignored before the failure.
  auto st = notify::ReadMailEvents(ctx, queue, opener, deps.now(), dry_run, read);

  auto result = std::make_shared<MailEventsResult>();
  result->dry_run = dry_run;
  result->kept = read.Kept;
  for (const notify::RecordedEvent& e : read.Recorded) {
    result->recorded.push_back({e.RUC, e.Environment, e.Kind, e.Address, e.MessageID});
  }
  for (const notify::IgnoredEvent& e : read.Ignored) result->ignored.push_back({e.QueueMessageID, e.Reason});
  if (!st) {
    // With no report kept the error is reported as the queue being unavailable; with reports kept,
    // they stay in the queue for the next run and the error is internal.
    if (read.Kept == 0) {
      return {result, Fail("queue_unavailable", st.error().message(),
                           "check TESK_SES_EVENTS_QUEUE and that the IAM user may read and delete on that queue")};
    }
    return {result, Fail("internal", st.error().message(), "the reports stay in the queue; the next run tries them again")};
  }
  return {result, std::nullopt};
}

void WriteMailEvents(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const MailEventsResult*>(&result);
  if (!r) return;
  std::string out;
  // "no reports" only when nothing was recorded, ignored or kept.
  if (r->recorded.empty() && r->ignored.empty() && r->kept == 0) out += "no reports\n";
  for (const RecordedEventResult& e : r->recorded) {
    out += base::Format("%s %s of the mail to %s, emisor %s\n", r->dry_run ? "would record" : "recorded", safe(e.kind),
                        safe(e.to), safe(e.ruc));
  }
  for (const IgnoredEventResult& e : r->ignored) {
    out += base::Format("ignored %s: %s\n", safe(e.queue_message_id), safe(e.reason));
  }
  if (r->kept > 0) {
    // base::Count picks the word by the count, e.g. kept 3 gives "3 reports kept in the queue for
    // the next run".
    out += base::Format("%s kept in the queue for the next run\n", base::Count(r->kept, "report", "reports"));
  }
  (void)w.Write(out);
}

// One recorded and one ignored event, so help shows both line forms.
RecordPtr MailEventsExample() {
  auto r = std::make_shared<MailEventsResult>();
  r->recorded.push_back({"210000000019", "production", "bounce", "compras@cliente.example",
                         "010001937a1b2c3d-5e6f7a8b-0000-0000-0000-000000000000-000000"});
  r->ignored.push_back({"5fea7756-0ea4-451a-a703-a558b933e274",
                        "an SES event of type \"Delivery\", not a bounce or complaint"});
  return r;
}

}  // namespace tesk::cli
