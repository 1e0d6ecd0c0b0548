/*
 * Implements the CLI's month commands: show, spreadsheet and mail. Each has a Run function that
 * returns a result record or a failure, a Write function that prints the record as text, and an
 * Example record. Each Run first reads the emisor mode: a non-empty ruc sends the request to the
 * remote tesk API; otherwise the local ledger is opened, used and closed. For JSON, month show can
 * put off reading its counted lines until the result is written, keeping the ledger open in a
 * shared handle the result captures. Month mail checks the mail settings, takes a per-ledger mail
 * lock, sends the named or the due month, and maps each notify error to a failure with its own
 * code and hint.
 */
#include "internal/cli/month_commands.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/month_helpers.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/scheduled_commands.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/monthly/letter.hpp"
#include "internal/monthly/mail_names.hpp"
#include "internal/notify/alerts.hpp"
#include "internal/notify/mail.hpp"
#include "internal/printout/printout.hpp"
#include "internal/printout/wording.hpp"
#include "internal/sys/http.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// All three spreadsheet fields are always written, so a dry run still reports the path and the
// size it would have written.
template <class V, class R>
  requires RecordOf<R, MonthSpreadsheetResult>
void Fields(V& v, R& r) {
  v("out", r.out, kAlways);
  v("bytes", r.bytes, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

// month and dry_run are always present, and the other fields are left out when empty.
// address_field is not listed, so it appears only in the text output.
template <class V, class R>
  requires RecordOf<R, MonthMailResult>
void Fields(V& v, R& r) {
  v("month", r.month, kAlways);
  v("waiting", r.waiting, kOmit);
  v("mail", r.mail, kOmit);
  v("failure", r.failure, kOmit);
  v("may_have_gone", r.may_have_gone, kOmit);
  v("left_out", r.left_out, kOmit);
  v("alerts", r.alerts, kList);
  v("dry_run", r.dry_run, kAlways);
}

json::Value MonthShowResult::ToJSON() const {
  // With no deferred lines, the view is encoded as it stands: a remote view, or a text run.
  if (!counted_lines) return notify::ToJSON(view);
  // Fills a copy of the view with every counted line, read back through the callback, before
  // encoding it. This builds the whole list in memory, which WriteJSON avoids.
  notify::MonthView whole = view;
  (void)counted_lines([&](const monthly::Line& line) -> base::Status {
    whole.Summary.counted.push_back(line);
    return base::Ok();
  });
  return notify::ToJSON(whole);
}

// Streams the counted lines into the view's dumped text instead of holding them all. It finds the
// first "counted":[ and has WriteJSONWithItems write each line's JSON right after the bracket.
// Example: for {"summary":{"counted":[],...} the items go between [ and ]. If there are no
// deferred lines, or the key is missing, the text is written unchanged.
base::Status MonthShowResult::WriteJSON(Writer& w) const {
  // The view's own text, its counted lines written where its empty list
  // stands (the first "counted" key: the summary's, before its purchases').
  constexpr std::string_view kCounted = "\"counted\":[";
  const std::string text = json::Dump(notify::ToJSON(view));
  const size_t at = text.find(kCounted);
  if (!counted_lines || at == std::string::npos) return w.Write(text);
  return WriteJSONWithItems(w, text, at + kCounted.size(), [&](const JSONItemFn& put) {
    return counted_lines([&](const monthly::Line& line) { return put(json::Dump(monthly::ToJSON(line))); });
  });
}
json::Value MonthSpreadsheetResult::ToJSON() const { return base::record::Encode(*this); }
json::Value MonthMailResult::ToJSON() const { return base::record::Encode(*this); }

namespace {

// The month of --month, checked.
base::Result<std::string> monthFlag(const Invocation& inv) {
  std::string month = inv.StringFlag("month");
  // The checkMonth error is passed on as it is, so the caller's failure names the bad month.
  if (auto st = checkMonth(month); !st) return base::Fail(st.error());
  return month;
}

// Joins a list for the text output and escapes its control characters, so an address cannot move
// the terminal cursor.
std::string joined(const std::vector<std::string>& list) { return base::EscapeControls(base::Join(list, ", ")); }

// An example summary's sums: 1,000 net at the basic rate, its VAT.
monthly::Amounts exampleAmounts() {
  return {.net_basic = base::Decimal::MustParse("1000"),
          .vat_basic = base::Decimal::MustParse("220"),
          .total = base::Decimal::MustParse("1220")};
}

}  // namespace

// ---- month show ----

RunOutcome RunMonthShow(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  auto month = monthFlag(inv);
  if (!month) return {nullptr, month.error()};
  auto result = std::make_shared<MonthShowResult>();
  // Remote mode asks the API for the month and decodes its view into the result. No deferred lines
  // are set, so the JSON shows the view as received.
  if (!mode->ruc.empty()) {
    auto remote = remoteClient(*inv.deps, mode->environment);
    if (!remote) return {nullptr, remote.error()};
    auto answer = remote->client.Month(ctx, mode->ruc, *month);
    if (!answer) return {nullptr, remoteError(answer.error())};
    if (auto st = notify::FromJSON(*answer, &result->view); !st) {
      // A view the API sent but that does not decode is reported as an unusable answer from the
      // API, not as a ledger error.
      return {nullptr,
              remoteError(api::Unusable(base::Errorf("the tesk API's month view: %w", st.error())))};
    }
    return {result, std::nullopt};
  }
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
  if (!book) return {nullptr, book.error()};
  // The text shows the sums, tallies and warnings, never a line of its own;
  // the JSON's lines are read again as they are written.
  std::vector<int64_t> counted;
  // ViewMonth collects the ids of the counted lines only when JSON is asked for. The text output
  // never prints a line, so it gets nullptr.
  auto view = notify::ViewMonth(ctx, **book, *month, inv.deps->now(), true, inv.json ? &counted : nullptr);
  if (!view) {
    // Every early return closes the ledger first. Only the JSON path below keeps it open.
    book->Close();
    return {nullptr, ledgerError(view.error())};
  }
  result->view = std::move(*view);
  if (!inv.json) {
    book->Close();
    return {result, std::nullopt};
  }
  // The ledger moves into a shared_ptr that the callback captures, so it stays open while the
  // result lives, and the lines are read by id only when written. The callback uses a background
  // context because the writing happens after this Run has returned.
  auto open = std::make_shared<OpenLedger>(std::move(*book));
  result->counted_lines = [open, ids = std::move(counted)](const MonthShowResult::LineFn& each) {
    return notify::EachCountedLine(base::Context::Background(), **open, ids, each);
  };
  return {result, std::nullopt};
}

void WriteMonthShow(Writer& w, const Record& result) {
  // A record of another type writes nothing.
  const auto* r = dynamic_cast<const MonthShowResult*>(&result);
  if (!r) return;
  const monthly::Summary& s = r->view.Summary;
  (void)w.Write(base::Format("%s, in pesos (credit notes subtract):\n", base::EscapeControls(s.month)));
  writeAmounts(w, s.sales);
  std::string text;
  for (const monthly::TypeCount& t : s.types) {
    text += base::Format("  %s: %d, total %s\n", base::EscapeControls(t.name), t.count, printout::Amount(t.pesos.total));
  }
  text += base::Format("collections, not summed: %d; rejected by DGI, void: %d\n",
                       static_cast<int64_t>(s.collections.size()), static_cast<int64_t>(s.rejected.size()));
  (void)w.Write(text);
  // Purchases are printed only when the view has them, with their count and their own totals.
  if (s.purchases) {
    (void)w.Write(base::Format("received through the exchange (partial), %d CFE:\n",
                               static_cast<int64_t>(s.purchases->counted.size())));
    writeAmounts(w, s.purchases->totals);
  }
  text.clear();
  for (const monthly::Warning& warning : s.warnings) {
    text += base::Format("WARNING %s: %s\n", base::EscapeControls(warning.kind), base::EscapeControls(warning.message));
  }
  const notify::MonthMailView& mail = r->view.Mail;
  // Its last try may have gone: the mail is held a day before it goes again.
  const bool unconfirmed = !mail.Sent && !mail.Attempts.empty() &&
                           mail.Attempts.back().Failure.starts_with(notify::kMonthMayHaveGone);
  const std::string report =
      r->view.LastDayReport.empty() ? "none yet" : base::EscapeControls(r->view.LastDayReport);
  // A sent month's mail goes nowhere any more: it says whom it reached,
  // and names an addressee added or corrected since, which it never did.
  // A view that lists no attempt that went tells only that it went.
  std::vector<std::string> reached;
  // Collects the recipients of final attempts with no failure, and only for a sent mail. Each
  // address is kept once, in the order of first appearance.
  for (const notify::MonthMailAttempt& a : mail.Attempts) {
    if (!mail.Sent || !a.Final || !a.Failure.empty()) continue;
    for (const std::string& to : a.Recipients) {
      if (std::ranges::find(reached, to) == reached.end()) reached.push_back(to);
    }
  }
  // With nobody reached, one line gives the state and the current addressees. Otherwise the line
  // names whom it reached, and each addressee neither reached nor left out gets a line saying how
  // to mail them.
  if (reached.empty()) {
    text += base::Format("mail to the accountant: %s; goes to %s; last day's report: %s\n",
                         mail.Sent ? "sent" : unconfirmed ? "may have gone (SES did not confirm it)" : "not sent",
                         mail.Addressees.empty() ? "nobody" : joined(mail.Addressees), report);
  } else {
    text += base::Format("mail to the accountant: sent; went to %s; last day's report: %s\n", joined(reached),
                         report);
    for (const std::string& to : mail.Addressees) {
      const bool left_out = std::ranges::any_of(mail.LeftOut, [&](const auto& a) { return a.Address == to; });
      if (left_out || std::ranges::find(reached, to) != reached.end()) continue;
      text += base::Format("  %s never got it: month mail --month %s mails the month to every addressee, again to "
                           "those who got it\n",
                           base::EscapeControls(to), base::EscapeControls(s.month));
    }
  }
  // Every attempt is listed, in the order the view holds, with "sent" for those with no failure.
  for (const notify::MonthMailAttempt& a : mail.Attempts) {
    text += base::Format("  tried %s, %s, by %s, to %s: %s\n", base::EscapeControls(a.TriedAt),
                         a.Final ? "final" : "preliminary", base::EscapeControls(a.RequestedBy),
                         a.Recipients.empty() ? "nobody" : joined(a.Recipients),
                         a.Failure.empty() ? "sent" : base::EscapeControls(a.Failure));
  }
  for (const notify::LeftOutAddress& a : mail.LeftOut) {
    // Each left-out address is labelled by the profile field that holds it: monthly_mail.to when
    // it is among the monthly settings, otherwise testing_mail_to.
    const bool monthly = std::ranges::find(mail.Settings.to, a.Address) != mail.Settings.to.end();
    text += leftOutLines(describeLeftOut({a}), monthly ? "monthly_mail.to" : "testing_mail_to");
  }
  (void)w.Write(text);
}

// A sent month with one e-Factura and one final attempt by the schedule. MonthMailExample builds
// its mail from this summary.
RecordPtr MonthShowExample() {
  auto r = std::make_shared<MonthShowResult>();
  notify::MonthView& v = r->view;
  v.Summary.month = "2026-12";
  v.Summary.sales = exampleAmounts();
  v.Summary.types = {{.type = cfe::EFactura, .name = cfe::Type(cfe::EFactura).String(), .count = 1,
                      .pesos = exampleAmounts()}};
  v.Summary.purchases = monthly::Purchases{};
  v.Ended = true;
  v.LastDayReport = "AR";
  v.Mail.Settings = {.to = {"contador@estudio.example.com"}};
  v.Mail.Addressees = {"contador@estudio.example.com"};
  v.Mail.Sent = true;
  v.Mail.Attempts = {{.Final = true,
                      .RequestedBy = "schedule",
                      .Recipients = {"contador@estudio.example.com"},
                      .Detail = "spreadsheet",
                      .TriedAt = "2027-01-01T13:00:00Z"}};
  return r;
}

// ---- month spreadsheet ----

RunOutcome RunMonthSpreadsheet(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const std::string out = inv.StringFlag("out");
  auto month = monthFlag(inv);
  if (!month) return {nullptr, month.error()};
  // An existing output file is refused before the workbook is fetched or built, so no work is done
  // for a write that would fail.
  if (auto st = refuseExistingOutput(out); !st) return {nullptr, st.error()};

  std::string workbook;
  if (!mode->ruc.empty()) {
    auto remote = remoteClient(*inv.deps, mode->environment);
    if (!remote) return {nullptr, remote.error()};
    auto bytes = remote->client.MonthSpreadsheet(ctx, mode->ruc, *month);
    if (!bytes) return {nullptr, remoteError(bytes.error())};
    workbook = std::move(*bytes);
  } else {
    auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
    if (!book) return {nullptr, book.error()};
    auto made = notify::MonthSpreadsheet(ctx, **book, *month);
    // The ledger is closed before a build error is examined, so every path releases it.
    book->Close();
    if (!made) return {nullptr, ledgerError(made.error())};
    workbook = std::move(*made);
  }
  auto result = std::make_shared<MonthSpreadsheetResult>();
  result->out = out;
  // The size is taken from the bytes in hand, so a dry run reports the same count a real run would
  // write.
  result->bytes = static_cast<int64_t>(workbook.size());
  result->dry_run = inv.BoolFlag("dry-run");
  if (result->dry_run) return {result, std::nullopt};
  // A workbook not written leaves nothing to report: the failure says why.
  if (auto st = writeNewFile(out, workbook); !st) return {nullptr, st.error()};
  return {result, std::nullopt};
}

void WriteMonthSpreadsheet(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const MonthSpreadsheetResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s %d bytes to %s\n", r->dry_run ? "would write" : "wrote", r->bytes,
                             base::EscapeControls(r->out)));
}

RecordPtr MonthSpreadsheetExample() {
  auto r = std::make_shared<MonthSpreadsheetResult>();
  // The byte count matches the spreadsheet attachment in MonthMailExample.
  r->out = "diciembre.xlsx";
  r->bytes = 18432;
  return r;
}

// ---- month mail ----

namespace {

// What becomes of a mail that may have gone.
constexpr std::string_view kHeldADay = "; the attempt is on record, and the mail is held a day before it goes again";

// What a run stopped once the mail of `month` was handed to SES leaves:
// the mail may have gone, and its try holds it until `until`, after which
// `then` mails it.
std::string heldByStop(std::string_view month, base::Time until, std::string_view then) {
  return base::Format("; the mail of %s was handed to SES and may have gone: its try is on record and holds the mail "
                      "until %s, after which %s (tesk month show --month %s lists the tries)",
                      month, calendar::Instant(until), then, month);
}

// The month mail's settings of the environment: a sender that reads as one
// address and, unless a dry run, both AWS keys; the sender and a reply-to
// ones mail can carry.
base::Result<notify::MonthlyConfig> monthlyConfig(const Dependencies& deps, bool dry_run,
                                                  notify::AWSAccess* access) {
  // Each value is trimmed of spaces, so a setting made only of spaces counts as unset.
  notify::MonthlyConfig config{.From = std::string(base::TrimSpace(deps.Env("TESK_MAIL_FROM"))),
                               .ReplyTo = std::string(base::TrimSpace(deps.Env("TESK_MAIL_REPLY_TO"))),
                               .PortalURL = std::string(base::TrimSpace(deps.Env("TESK_PORTAL_URL")))};
  *access = awsFromEnvironment(deps);
  const bool keys = !access->AccessKeyID.empty() && !access->SecretAccessKey.empty();
  // Fails when the sender is missing, or when a real run lacks either key. Example: a dry run with
  // TESK_MAIL_FROM set and no keys passes.
  if (config.From.empty() || (!dry_run && !keys)) {
    return base::Fail(Fail("mail_unconfigured", "the mail settings are not in the environment",
                           mailSettingsHint(dry_run, false)));
  }
  // The sender is always checked as an address, and the reply-to only when it is set. The first
  // bad one ends the check.
  if (auto st = settingAddress("TESK_MAIL_FROM", config.From); !st) return base::Fail(st.error());
  if (!config.ReplyTo.empty()) {
    if (auto st = settingAddress("TESK_MAIL_REPLY_TO", config.ReplyTo); !st) {
      return base::Fail(st.error());
    }
  }
  return config;
}

RunOutcome remoteMonthMail(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                           const std::string& month, bool dry_run) {
  // Remote mode needs an explicit month. Which month is due is left to the server.
  if (month.empty()) {
    return {nullptr, Fail("usage", "--ruc needs --month",
                          "pass --month AAAA-MM; the month that is due goes on its own from the server")};
  }
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto answer = remote->client.MailMonth(ctx, mode.ruc, month, dry_run);
  if (!answer) return {nullptr, remoteError(answer.error())};
  notify::MonthlyMailReport report;
  // A report that does not decode is reported as an unusable API answer, like the month view in
  // show.
  if (auto st = base::record::Decode(*answer, &report, {}); !st) {
    return {nullptr, remoteError(api::Unusable(base::Errorf("the tesk API's mail report: %w", st.error())))};
  }
  auto result = std::make_shared<MonthMailResult>();
  result->month = month;
  result->mail = std::move(report);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

}  // namespace

RunOutcome RunMonthMail(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const std::string month = inv.StringFlag("month");
  const bool dry_run = inv.BoolFlag("dry-run");
  // An empty month is allowed: it means the month that is due. Only a given month is checked.
  if (!month.empty()) {
    if (auto st = checkMonth(month); !st) return {nullptr, st.error()};
  }
  // Remote mode returns before the environment is read, so it needs no mail settings or AWS keys.
  if (!mode->ruc.empty()) return remoteMonthMail(ctx, inv, *mode, month, dry_run);

  notify::AWSAccess access;
  // The settings are checked before the ledger is opened, so a bad environment fails without
  // touching the ledger.
  auto config = monthlyConfig(deps, dry_run, &access);
  if (!config) return {nullptr, config.error()};
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  // One month mail run per ledger: a second would mail the month again.
  auto mailing = mailLock(ctx, inv.StringFlag("ledger"), Mailing::Month, dry_run, deps, streams.Stderr);
  if (!mailing) return {nullptr, mailing.error()};
  const notify::SES mailer = sesFromEnvironment(deps, access);
  config->LedgerFile = inv.StringFlag("ledger");
  // Progress lines go to stderr with their control characters escaped, keeping stdout for the
  // result.
  config->Say = [&streams](const std::string& line) {
    (void)streams.Stderr.Write(base::EscapeControls(line) + "\n");
  };
  std::optional<notify::MonthlySent> sent;
  // With no month the due month is sent. Otherwise the named month is sent, recorded as asked by
  // "cli".
  auto st = month.empty() ? notify::SendDueMonthly(ctx, **book, mailer, *config, deps.now(), dry_run, &sent)
                          : notify::SendMonthly(ctx, **book, mailer, *config, month, "cli", deps.now(), dry_run, &sent);
  // The ledger is closed before the outcome is read, on success and on failure alike.
  book->Close();

  auto result = std::make_shared<MonthMailResult>();
  result->dry_run = dry_run;
  base::Time held_until{};
  // The send can fill in `sent` even when it fails. The result is built from it first, so failures
  // that return the result carry what was tried.
  if (sent) {
    held_until = sent->HeldUntil;
    result->month = sent->Month;
    result->waiting = sent->Waiting;
    result->failure = sent->Failure;
    result->may_have_gone = sent->Refusal && notify::mayHaveGone(*sent->Refusal);
    if (sent->Mail) result->mail = notify::ReportOf(*sent, dry_run);
    result->address_field = sent->AddressField;
    result->left_out = describeLeftOut(sent->LeftOut);
    result->alerts = describeAlerts(sent->Alerts);
  }
  // The order of the checks matters. ErrMayHaveGone is tested before ErrCanceled, so a stop after
  // the handoff reports the hold, not "nothing was mailed".
  if (!st) {
    const base::Error& err = st.error();
    if (base::Is(err, notify::ErrNoAddressees)) {
      return {nullptr, Fail("monthly_mail_unset", err.message(),
                            "add recipients to the profile's monthly_mail (tesk profile set); in DGI's Testing the "
                            "mail goes to testing_mail_to instead, which must have one")};
    }
    if (base::Is(err, notify::ErrMonthlyMailUnrecorded)) {
      // The mail is held by the try written before it: running again sends
      // nothing before the hold ends.
      constexpr std::string_view then =
          "run the same command again: the held mail does not go again before its hold ends";
      // DiskHint can return nothing, and then a generic fix that ends with the same instruction is
      // used.
      std::string fix = DiskHint(err, then);
      if (fix.empty()) fix = base::Format("mend what the message names, then %s", then);
      return {nullptr, Fail("internal", err.message(), std::move(fix))};
    }
    if (base::Is(err, notify::ErrMayHaveGone)) {
      if (base::Is(err, base::ErrCanceled)) {
        // Stopped once the mail was handed over: its try holds it.
        return {result, Fail("internal", err.message(),
                             InterruptedHint(err) +
                                 heldByStop(result->month, held_until,
                                            base::Format("tesk month mail --month %s mails it", result->month)))};
      }
      // A mail that may have gone, without a stop, returns the result with a mail_failed failure
      // saying the mail is held a day.
      return {result, mailFailed(err, "check the SES credentials", kHeldADay)};
    }
    if (base::Is(err, base::ErrCanceled)) {
      // Stopped before the mail was handed over: none of it is on record.
      return {nullptr, Fail("internal", err.message(),
                            InterruptedHint(err) +
                                (month.empty() ? "; nothing was mailed and no try is on record: the next run mails "
                                                 "the month when it is due"
                                               : base::Format("; nothing was mailed and no try is on record: tesk "
                                                              "month mail --month %s mails it",
                                                              month)))};
    }
    if (base::Is(err, notify::ErrMonthlyMailUnmarked)) {
      return {nullptr, Fail("internal", err.message(), InternalFailure(err).hint)};
    }
    if (base::Is(err, notify::ErrNotSent)) {
      // What the mailer's placement says of the failure, as notify tells it.
      // A refusal that is the mail's own is about its addresses.
      const std::string fix =
          result->mail && result->mail->To.empty()
              ? base::Format("correct the profile's %s with tesk profile set: mail can carry none of its addresses",
                             result->address_field)
              : base::Format("SES refused the mail to %s for its addresses: correct the one its error names in the "
                             "profile's %s with tesk profile set",
                             result->mail ? joined(result->mail->To) : std::string(), result->address_field);
      return {result, mailFailed(err, fix, "; the attempt is on record")};
    }
    // A held mail sends nothing now and leaves no result. The fix names the month twice.
    if (base::Is(err, notify::ErrMonthlyMailHeld)) {
      return {nullptr, Fail("mail_failed", err.message(),
                            base::Format("nothing was mailed now; once the hold ends, tesk month mail --month %s "
                                         "mails it again (tesk month show --month %s lists the tries)",
                                         month, month))};
    }
    if (base::Is(err, sys::ErrNoHTTPClient)) return {nullptr, noHTTPClient(err)};
    if (base::Is(err, printout::ErrFooterIncomplete)) {
      return {nullptr, Fail("profile_incomplete", err.message(),
                            "the PDFs need regime_entry, and verification_url for e-Tickets, in the profile; or set "
                            "monthly_mail.detail to spreadsheet")};
    }
    return {nullptr, ledgerError(err)};
  }
  // stoppedRun yields a failure only for a run that was stopped. Its suffix depends on whether the
  // mail may have gone, which decides whether the hold or the list of tries is named.
  if (auto stopped = stoppedRun(ctx, result->may_have_gone
                                         ? heldByStop(result->month, held_until, "the next run mails the month")
                                         : base::Format("; what the run did is on record: tesk month show --month "
                                                        "%s lists its tries",
                                                        result->month))) {
    return {result, *stopped};
  }
  // Left-out addresses count only on a real run that built a mail. They become a mail_failed
  // failure, each named with its reason.
  if (!dry_run && result->mail && !result->left_out.empty()) {
    // The others got the mail; those left out are told as a failure, so
    // that a scheduled run does not end as done.
    std::vector<std::string> named;
    for (const leftOutResult& a : result->left_out) named.push_back(a.address + " (" + a.reason + ")");
    return {result, Fail("mail_failed",
                         base::Format("the mail of %s left out %s", result->month, base::Join(named, "; ")),
                         base::Format("correct the profile's %s with tesk profile set; then tesk month mail "
                                      "--month %s mails the month to every addressee, again to those who got it "
                                      "(tesk month show --month %s names those left out until then)",
                                      result->address_field, result->month, result->month))};
  }
  // Alerts are checked last and turn a run that otherwise succeeded into attention_needed, unless
  // --alerts-ok is set.
  if (auto attention = attentionNeeded(result->alerts, inv.BoolFlag("alerts-ok"))) return {result, *attention};
  return {result, std::nullopt};
}

void WriteMonthMail(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const MonthMailResult*>(&result);
  if (!r) return;
  std::string text;
  // The branches go from most to least specific: nothing to mail, may have gone, nobody mailed,
  // SES refused, then success.
  if (!r->mail) {
    text = base::Format("nothing to mail for %s: %s\n", base::EscapeControls(r->month), base::EscapeControls(r->waiting));
  } else if (r->may_have_gone) {
    text = base::Format("the mail of %s may have gone, but SES did not confirm it%s: %s\n",
                        base::EscapeControls(r->month), kHeldADay, base::EscapeControls(r->failure));
  } else if (!r->failure.empty() && r->mail->To.empty()) {
    text = base::Format("nobody was mailed the summary of %s: %s\n", base::EscapeControls(r->month),
                        base::EscapeControls(r->failure));
  } else if (!r->failure.empty()) {
    text = base::Format("SES did not take the mail of %s, tried again next run: %s\n", base::EscapeControls(r->month),
                        base::EscapeControls(r->failure));
  } else {
    const notify::MonthlyMailReport& m = *r->mail;
    text = base::Format("%s to %s: %s\n", r->dry_run ? "would mail" : "mailed", joined(m.To),
                        base::EscapeControls(m.Subject));
    for (const notify::MonthlyMailAttachment& a : m.Attachments) {
      text += base::Format("  attached %s (%d bytes)\n", base::EscapeControls(a.Name), a.Bytes);
    }
    // Only a dry run prints the letter's text, after a blank line, with controls escaped line by
    // line.
    if (r->dry_run) text += "\n" + base::EscapeControlLines(m.Text) + "\n";
  }
  // Left-out lines and alerts follow whichever branch was taken.
  if (!r->left_out.empty()) text += leftOutLines(r->left_out, r->address_field);
  (void)w.Write(text);
  writeAlerts(w, r->alerts);
}

RecordPtr MonthMailExample() {
  // The month of month show's example, in the letter the mail writes.
  const auto shown = std::static_pointer_cast<const MonthShowResult>(MonthShowExample());
  monthly::Summary summary = shown->view.Summary;
  // Keeps one counted line so the letter's summary agrees with the single e-Factura its types
  // count.
  summary.counted.resize(1);  // the one e-Factura its types count
  monthly::Letter letter;
  letter.heading.name = "Empresa de Prueba S.A.";
  letter.heading.ruc = "210000000019";
  letter.detail = "spreadsheet";
  auto r = std::make_shared<MonthMailResult>();
  r->month = "2026-12";
  r->mail = notify::MonthlyMailReport{
      .Final = true,
      .Detail = "spreadsheet",
      .To = {"contador@estudio.example.com"},
      .Subject = monthly::Subject(summary, letter),
      .Text = monthly::Text(summary, letter),
      .Attachments = {{.Name = monthly::SpreadsheetName("210000000019", "2026-12"), .Bytes = 18432}}};
  return r;
}

}  // namespace tesk::cli
