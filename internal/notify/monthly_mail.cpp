#include "internal/notify/monthly_mail.hpp"

#include <algorithm>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/json.hpp"
#include "internal/duties/duties.hpp"
#include "internal/duties/monthly_mail.hpp"
#include "internal/monthly/letter.hpp"
#include "internal/monthly/mail_names.hpp"
#include "internal/monthly/workbook.hpp"
#include "internal/monthly/zip.hpp"
#include "internal/notify/alerts.hpp"
#include "internal/printout/printout.hpp"
#include "internal/sys/http.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/room.hpp"

namespace tesk::notify {

namespace json = base::json;

namespace {

constexpr std::string_view kSpreadsheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kSchedule = "schedule";
// How long a mail that may have gone is held before it goes again.
constexpr base::Duration kHold = std::chrono::hours(24);

// What the try written before the send says after "may have gone: ", for
// as long as no answer replaces it.
constexpr std::string_view kUnanswered = "handed to SES, and no answer of SES's is on record (the run ended, or "
                                         "the record failed)";

// Whether attempt `a` was recorded as one whose mail may have gone.
bool unconfirmed(const ledger::MonthlyMail& a) { return a.Failure.starts_with(kMonthMayHaveGone); }

// The latest of `attempts` tried as `final` whose mail may have gone and
// which holds that mail at `now`, if any.
const ledger::MonthlyMail* holding(const std::vector<ledger::MonthlyMail>& attempts, bool final, base::Time now) {
  const ledger::MonthlyMail* found = nullptr;
  for (const ledger::MonthlyMail& a : attempts) {
    if (a.Final == final && unconfirmed(a) && now < a.TriedAt + kHold) found = &a;
  }
  return found;
}

// The scheduled run's alerts of the source "monthly" (none for a person's
// mail, which `failures` tells by its absence): monthly_mail_failed once
// its failed tries, this one's `failure` among them, are enough; none when
// the mail went or may have gone.
std::optional<std::vector<duties::Alert>> runAlerts(std::string_view month, std::optional<int> failures,
                                                    const std::string& failure, bool may_have_gone) {
  if (!failures) return std::nullopt;
  std::vector<duties::Alert> found;
  if (!failure.empty() && !may_have_gone) {
    if (auto alert = duties::MonthlyMailFailed(month, *failures + 1, failure)) found.push_back(std::move(*alert));
  }
  return found;
}

base::Error badMonth(std::string_view month) { return base::Errorf("month %q must be AAAA-MM", month); }

// The ledger's profile and DGI environment name, either error unchanged.
struct profileAndEnvironment {
  cfe::Issuer profile;
  std::string environment;
  bool production() const { return environment == "production"; }
};

base::Result<profileAndEnvironment> readProfileAndEnvironment(const base::Context& ctx, const ledger::Ledger& l) {
  auto profile = l.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  auto environment = l.DGIEnvironment(ctx);
  if (!environment) return base::Fail(environment.error());
  return profileAndEnvironment{std::move(*profile), std::move(*environment)};
}

monthly::Heading headingOf(const profileAndEnvironment& pe) {
  return {.name = pe.profile.name, .ruc = pe.profile.ruc, .testing = !pe.production()};
}

// DGI's receipt status of the latest report of `day`; empty for none.
base::Result<std::string> lastReportStatus(const base::Context& ctx, const ledger::Ledger& l, std::string_view day) {
  auto latest = l.LatestReport(ctx, day);
  if (!latest) return base::Fail(latest.error());
  return *latest ? (*latest)->Status : std::string();
}

// Whether DGI accepted the latest report of `day`.
base::Result<bool> reportReceived(const base::Context& ctx, const ledger::Ledger& l, std::string_view day) {
  auto status = lastReportStatus(ctx, l, day);
  if (!status) return base::Fail(status.error());
  return *status == "AR";
}

// The archive of the month's PDFs; `*pdfs` (when given) counts them. With
// `budget` above zero, stops as soon as the PDFs so far weigh more than it
// and gives none: the archive could not go, so the month is never rendered
// whole only to be dropped.
base::Result<std::optional<std::string>> monthPDFs(const base::Context& ctx, const ledger::Ledger& l,
                                                   std::string_view month, int64_t budget, size_t* pdfs = nullptr) {
  if (!monthly::Valid(month)) return base::Fail(badMonth(month));
  auto settings = l.PrintSettings(ctx);
  if (!settings) return base::Fail(settings.error());
  auto environment = l.DGIEnvironment(ctx);
  if (!environment) return base::Fail(environment.error());
  const auto [first, last] = monthly::Days(month);
  auto issued = l.IssuedBetween(ctx, first, last);
  if (!issued) return base::Fail(issued.error());

  monthly::ZipWriter zip;
  int64_t weight = 0;
  for (ledger::Listed& c : *issued) {
    if (c.Verdict == "BE") continue;
    auto printed = printout::Render(c.XML, *settings, c.Adenda(), c.Language, *environment);
    if (!printed) {
      return base::Fail(base::Errorf("CFE %s %s-%d: %w", c.Type.String(), c.Series, c.Number, printed.error()));
    }
    std::string().swap(c.XML);  // done with it: only the PDFs accumulate
    weight += static_cast<int64_t>(printed->PDF.size());
    if (budget > 0 && weight > budget) return std::optional<std::string>();
    if (auto st = zip.Stored(base::Format("%d-%s-%d.pdf", c.Type.code(), c.Series, c.Number), printed->PDF); !st) {
      return base::Fail(st.error());
    }
    if (pdfs) ++*pdfs;
  }
  auto archive = zip.Finish();
  if (!archive) return base::Fail(archive.error());
  return std::optional<std::string>(std::move(*archive));
}

// The mail of `month` to `addressees`, shared by both senders; unless a dry
// run, sent and recorded as asked for by `by` at `now`. For the schedule,
// `failures` counts its failed tries before this one, and the try is
// recorded with the run's alert (monthly_mail_failed once they are enough,
// none when the mail went) in one write. The try is written before the
// mail is handed over, as one that may have gone, and becomes what SES
// answered after it; a mail that never left (the run stopped before the
// handover, a host that cannot send) leaves no try.
base::Status sendMonthly(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer,
                         const MonthlyConfig& config, const profileAndEnvironment& pe, std::string_view month,
                         const std::vector<std::string>& addressees, bool final, std::string_view by,
                         base::Time now, bool dry_run, std::optional<MonthlySent>* sent,
                         std::optional<int> failures = std::nullopt) {
  const cfe::MonthlyMail& settings = pe.profile.monthly_mail;
  auto summary = LoadMonth(ctx, l, month, settings.include_purchases);
  if (!summary) return base::Fail(summary.error());
  monthly::Letter letter{.heading = headingOf(pe),
                         .preliminary = !final,
                         .collections = settings.include_collections,
                         .detail = settings.Level(),
                         .portal_url = config.PortalURL};

  std::vector<Attachment> attachments;
  if (letter.detail != "summary") {
    auto workbook = monthly::Spreadsheet(*summary, letter.heading);
    if (!workbook) return base::Fail(workbook.error());
    attachments.push_back({.Name = monthly::SpreadsheetName(pe.profile.ruc, month),
                           .ContentType = std::string(kSpreadsheetType),
                           .Data = std::move(*workbook)});
  }
  if (letter.detail == "pdfs") {
    const auto workbook_bytes = static_cast<int64_t>(attachments.front().Data.size());
    size_t pdfs = 0;
    auto archive =
        monthPDFs(ctx, l, month, std::max<int64_t>(monthly::MaxAttachmentBytes - workbook_bytes, 1), &pdfs);
    if (!archive) return base::Fail(archive.error());
    if (*archive && pdfs == 0) {
      // An empty archive says nothing: the text says there are no PDFs.
      letter.detail = "spreadsheet";
      letter.no_pdfs = true;
    } else if (*archive && monthly::PDFsFit(workbook_bytes, static_cast<int64_t>((*archive)->size()))) {
      attachments.push_back({.Name = monthly::PDFsName(pe.profile.ruc, month),
                             .ContentType = "application/zip",
                             .Data = std::move(**archive)});
    } else {
      letter.detail = "spreadsheet";
      letter.pdfs_left_out = true;
    }
  }

  MonthlySent& out = sent->emplace();
  out.Month = std::string(month);
  out.Final = final;
  out.Detail = letter.detail;
  out.PDFsLeftOut = letter.pdfs_left_out;
  out.AddressField = pe.production() ? "monthly_mail.to" : "testing_mail_to";
  std::vector<std::string> to = mailableAddresses(addressees, &out.LeftOut);
  out.Mail = Mail{.From = config.From,
                  .ReplyTo = config.ReplyTo,
                  .To = std::move(to),
                  .Subject = monthly::Subject(*summary, letter),
                  .Text = monthly::Text(*summary, letter),
                  .Attachments = std::move(attachments)};
  if (dry_run) return {};

  ledger::MonthlyMail attempt{.Month = out.Month,
                              .Final = final,
                              .RequestedBy = std::string(by),
                              .Recipients = out.Mail->To,
                              .Detail = out.Detail,
                              .TriedAt = now};
  if (out.Mail->To.empty()) {
    // Every address was left out: nothing goes to the mail service, and the
    // try fails as the mail's own, naming them, and counts as one.
    std::vector<std::string> reasons;
    for (const LeftOutAddress& a : out.LeftOut) reasons.push_back(a.Reason);
    out.Refusal = base::Errorf("mail can carry none of the addresses of %s, so it went to nobody: %s; correct %s "
                               "with tesk profile set",
                               out.AddressField, base::Join(reasons, "; "), out.AddressField);
    out.Failure = out.Refusal->message();
    attempt.Failure = out.Failure;
    const std::optional<std::vector<duties::Alert>> found = runAlerts(month, failures, out.Failure, false);
    auto recorded = l.RecordMonthlyMail(ctx, attempt, found);
    if (!recorded) return base::Fail(recorded.error());
    if (found) out.Alerts = std::move(*recorded);
    return {};
  }

  // The try is on record before the mail is handed over, as one that may
  // have gone: a run killed or a record failing after the send leaves it,
  // and it holds the mail a day instead of mailing it again.
  const std::string what = base::Format("the mail of %s to %s", out.Month, base::Join(out.Mail->To, ", "));
  // A disk all but full may take the try and then not the record of SES's
  // answer: the mail would be held, and sent again after every hold while
  // the disk stays so. It is not sent until the disk has room.
  if (auto room = sys::RoomToRecord(config.LedgerFile); !room) {
    const base::Error kind(ErrMonthlyMailUnmarked);
    return base::Fail(
        base::Error::Wrapping(base::Format("%s: %s", what, room.error().message()), {&kind, &room.error()}));
  }
  attempt.Failure = std::string(kMonthMayHaveGone) + std::string(kUnanswered);
  auto mark = l.MarkMonthlyMail(ctx, attempt);
  if (!mark) {
    const base::Error kind(ErrMonthlyMailUnmarked);
    return base::Fail(base::Error::Wrapping(
        base::Format("%s was not sent: its try could not be written before it went: %s", what, mark.error().message()),
        {&kind, &mark.error()}));
  }
  const base::Time held_until = now + kHold;
  const auto unrecorded = [&](std::string_view did, const base::Error& err) {
    const base::Error kind(ErrMonthlyMailUnrecorded);
    return base::Error::Wrapping(
        base::Format("%s, but its record failed: %s; the try written before it stays, as one that may have gone, "
                     "and holds the month's mail until %s",
                     did, err.message(), calendar::Instant(held_until)),
        {&kind, &err});
  };

  auto id = mailer.Send(ctx, *out.Mail);
  if (!id && !mayHaveGone(id.error()) &&
      (base::Is(id.error(), sys::ErrNoHTTPClient) || base::Is(id.error(), base::ErrCanceled))) {
    // The mail never left: no mail can leave this host, or the run was
    // stopped before the mail was handed over. Its try is taken away
    // again, so that the month's mail is due as before and a stop never
    // counts as a failed try.
    if (auto dropped = l.DropMonthlyMail(base::Context::Background(), *mark); !dropped) {
      return base::Fail(unrecorded(what + " was not sent", dropped.error()));
    }
    if (base::Is(id.error(), sys::ErrNoHTTPClient)) return base::Fail(id.error());
    return base::Fail(base::Errorf("%s was not sent, and no try of it is on record: %w", what, id.error()));
  }
  if (id) {
    attempt.MessageID = std::move(*id);
    attempt.Failure.clear();
  } else {
    out.Failure = id.error().message();
    out.Refusal = id.error();
  }
  // A try that may have gone is no failure: it stays one that may have
  // gone, which holds the mail a day.
  const bool may_have_gone = out.Refusal && mayHaveGone(*out.Refusal);
  if (out.Refusal) attempt.Failure = may_have_gone ? std::string(kMonthMayHaveGone) + out.Failure : out.Failure;
  if (may_have_gone) out.HeldUntil = held_until;
  const std::optional<std::vector<duties::Alert>> settled = runAlerts(month, failures, out.Failure, may_have_gone);
  base::Result<std::vector<ledger::Alert>> recorded = std::vector<ledger::Alert>{};
  auto recordIt = [&](const base::Context& record) -> base::Status {
    recorded = l.RecordMonthlyMail(record, attempt, settled, *mark);
    if (!recorded) return base::Fail(recorded.error());
    return base::Ok();
  };
  // The wait names the end of the hold that the try written before the
  // send keeps should the run stop, and, of a mail SES refused, that it
  // reached nobody.
  const bool refused = out.Refusal && !may_have_gone;
  const sys::RecordWait wait{
      .file = config.LedgerFile,
      .message = what,
      .say = config.Say,
      .line = base::Format("%s %s; its record waits for another run writing %s, however long that takes; stopped "
                           "now, the try written before it stays, as one that may have gone, and holds the month's "
                           "mail until %s",
                           what, refused ? "did not go" : "may have reached its recipient", config.LedgerFile,
                           calendar::Instant(held_until))};
  if (auto st = sys::RecordAfterSend(recordIt, wait); !st) {
    const std::string did = !out.Refusal    ? what + " went"
                            : may_have_gone ? what + " may have gone"
                                            : base::Format("%s was not sent (%s)", what, out.Failure);
    return base::Fail(unrecorded(did, st.error()));
  }
  if (settled) out.Alerts = std::move(*recorded);
  return {};
}

json::Value stringList(const std::vector<std::string>& list) {
  json::Value out = json::Value::Array();
  for (const std::string& s : list) out.Push(json::Value::String(s));
  return out;
}

}  // namespace

json::Value ToJSON(const MonthView& view) {
  json::Value mail = json::Value::Object();
  mail.Add("settings", cfe::ToJSON(view.Mail.Settings));
  mail.Add("addressees", stringList(view.Mail.Addressees));
  if (!view.Mail.LeftOut.empty()) {
    json::Value left_out = json::Value::Array();
    for (const LeftOutAddress& a : view.Mail.LeftOut) {
      json::Value item = json::Value::Object();
      item.Add("address", json::Value::String(a.Address));
      item.Add("reason", json::Value::String(a.Reason));
      left_out.Push(std::move(item));
    }
    mail.Add("left_out", std::move(left_out));
  }
  mail.Add("sent", json::Value::Bool(view.Mail.Sent));
  json::Value attempts = json::Value::Array();
  for (const MonthMailAttempt& a : view.Mail.Attempts) attempts.Push(base::record::Encode(a));
  mail.Add("attempts", std::move(attempts));

  json::Value out = json::Value::Object();
  out.Add("summary", monthly::ToJSON(view.Summary));
  out.Add("ended", json::Value::Bool(view.Ended));
  out.Add("last_day_report", json::Value::String(view.LastDayReport));
  out.Add("mail", std::move(mail));
  return out;
}

base::Status FromJSON(const json::Value& v, MonthView* out) {
  if (!v.is_object()) return base::Fail(base::Error("the month view is not a JSON object"));
  *out = MonthView{};
  if (const json::Value* s = v.Find("summary")) {
    if (auto st = monthly::FromJSON(*s, &out->Summary); !st) return st;
  }
  if (const json::Value* e = v.Find("ended"); e && e->is_bool()) out->Ended = e->bool_value();
  if (const json::Value* r = v.Find("last_day_report"); r && r->is_string()) out->LastDayReport = r->text();
  const json::Value* mail = v.Find("mail");
  if (mail == nullptr || !mail->is_object()) return {};
  if (const json::Value* s = mail->Find("settings"); s && s->is_object()) {
    if (auto st = cfe::FromJSON(*s, &out->Mail.Settings); !st) return st;
  }
  if (const json::Value* a = mail->Find("addressees"); a && a->is_array()) {
    for (const json::Value& item : a->items()) out->Mail.Addressees.push_back(item.text());
  }
  if (const json::Value* a = mail->Find("left_out"); a && a->is_array()) {
    for (const json::Value& item : a->items()) {
      if (!item.is_object()) continue;
      LeftOutAddress left;
      if (const json::Value* f = item.Find("address"); f && f->is_string()) left.Address = f->text();
      if (const json::Value* f = item.Find("reason"); f && f->is_string()) left.Reason = f->text();
      out->Mail.LeftOut.push_back(std::move(left));
    }
  }
  if (const json::Value* s = mail->Find("sent"); s && s->is_bool()) out->Mail.Sent = s->bool_value();
  if (const json::Value* a = mail->Find("attempts"); a && a->is_array()) {
    for (const json::Value& item : a->items()) {
      MonthMailAttempt attempt;
      if (auto st = base::record::Decode(item, &attempt, {}); !st) return st;
      out->Mail.Attempts.push_back(std::move(attempt));
    }
  }
  return {};
}

MonthlyMailReport ReportOf(const MonthlySent& sent, bool dry_run) {
  MonthlyMailReport r{.Final = sent.Final, .Detail = sent.Detail, .PDFsLeftOut = sent.PDFsLeftOut, .DryRun = dry_run};
  if (!sent.Mail) return r;
  r.To = sent.Mail->To;
  r.Subject = sent.Mail->Subject;
  r.Text = sent.Mail->Text;
  for (const Attachment& a : sent.Mail->Attachments) {
    r.Attachments.push_back({.Name = a.Name, .Bytes = static_cast<int64_t>(a.Data.size())});
  }
  return r;
}

namespace {

// Moves the row `c` into `issued`, whose texts' room is used again.
void moveInto(ledger::MonthCFE& c, monthly::Issued& issued) {
  issued.type = c.Type;
  issued.series = std::move(c.Series);
  issued.number = c.Number;
  issued.issue_date = std::move(c.IssueDate);
  issued.totals = std::move(c.Totals);
  issued.verdict = std::move(c.Verdict);
  issued.must_send = c.MustSend;
  issued.receptor.name = std::move(c.ReceptorName);
  issued.receptor.document = std::move(c.ReceptorDocument);
}

}  // namespace

base::Result<monthly::Summary> LoadMonth(const base::Context& ctx, const ledger::Ledger& l, std::string_view month,
                                         bool with_purchases, bool keep_counted, std::vector<int64_t>* counted_ids) {
  // Each counted line's place in the summary's order, with its row.
  std::vector<std::pair<monthly::LineOrder, int64_t>> places;
  int64_t current = 0;
  monthly::Builder::CountedFn on_counted;
  if (counted_ids != nullptr) {
    on_counted = [&](const monthly::Line& line) { places.emplace_back(monthly::LineOrder::Of(line), current); };
  }
  auto builder = monthly::Builder::Start(month, keep_counted, std::move(on_counted));
  if (!builder) return base::Fail(badMonth(month));
  const auto [first, last] = monthly::Days(month);
  monthly::Issued issued;
  auto st = l.EachIssuedBetween(ctx, first, last, [&](ledger::MonthCFE& c) -> base::Status {
    current = c.ID;
    moveInto(c, issued);
    return builder->Add(issued);
  });
  if (!st) return base::Fail(st.error());
  if (counted_ids != nullptr) {
    std::stable_sort(places.begin(), places.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    counted_ids->clear();
    counted_ids->reserve(places.size());
    for (const auto& [order, id] : places) counted_ids->push_back(id);
  }
  std::vector<monthly::Received> received;
  if (with_purchases) {
    auto in = l.ReceivedBetween(ctx, first, last);
    if (!in) return base::Fail(in.error());
    received.reserve(in->size());
    for (ledger::ReceivedCFE& c : *in) received.push_back({.answer = std::move(c.Answer), .xml = std::move(c.XML)});
  }
  return std::move(*builder).Finish(received, with_purchases);
}

base::Result<MonthView> ViewMonth(const base::Context& ctx, const ledger::Ledger& l, std::string_view month,
                                  base::Time now, bool sums_only, std::vector<int64_t>* counted_ids) {
  auto pe = readProfileAndEnvironment(ctx, l);
  if (!pe) return base::Fail(pe.error());
  auto summary = LoadMonth(ctx, l, month, true, !sums_only, sums_only ? counted_ids : nullptr);
  if (!summary) return base::Fail(summary.error());
  MonthView view{.Summary = std::move(*summary), .Ended = monthly::Of(now) > month};
  auto status = lastReportStatus(ctx, l, monthly::Days(month).second);
  if (!status) return base::Fail(status.error());
  view.LastDayReport = std::move(*status);
  view.Mail.Settings = pe->profile.monthly_mail;
  view.Mail.Addressees = monthly::Addressees(pe->profile, pe->production());
  (void)mailableAddresses(view.Mail.Addressees, &view.Mail.LeftOut);
  auto attempts = l.MonthlyMails(ctx, month);
  if (!attempts) return base::Fail(attempts.error());
  for (const ledger::MonthlyMail& a : *attempts) {
    if (a.Final && a.Sent()) view.Mail.Sent = true;
    view.Mail.Attempts.push_back({.Final = a.Final,
                                  .RequestedBy = a.RequestedBy,
                                  .Recipients = a.Recipients,
                                  .Detail = a.Detail,
                                  .TriedAt = base::FormatRFC3339(a.TriedAt),
                                  .Failure = a.Failure});
  }
  return view;
}

base::Status EachCountedLine(const base::Context& ctx, const ledger::Ledger& l, std::span<const int64_t> ids,
                             const std::function<base::Status(const monthly::Line&)>& each) {
  monthly::Issued issued;
  return l.EachIssuedByID(ctx, ids, [&](ledger::MonthCFE& c) -> base::Status {
    moveInto(c, issued);
    auto line = monthly::IssuedLine(issued);
    if (!line) return base::Fail(line.error());
    return each(*line);
  });
}

base::Result<std::string> MonthSpreadsheet(const base::Context& ctx, const ledger::Ledger& l,
                                           std::string_view month) {
  auto pe = readProfileAndEnvironment(ctx, l);
  if (!pe) return base::Fail(pe.error());
  auto summary = LoadMonth(ctx, l, month, true);
  if (!summary) return base::Fail(summary.error());
  return monthly::Spreadsheet(*summary, headingOf(*pe));
}

base::Result<std::string> MonthPDFs(const base::Context& ctx, const ledger::Ledger& l, std::string_view month) {
  auto archive = monthPDFs(ctx, l, month, 0);
  if (!archive) return base::Fail(archive.error());
  return std::move(**archive);
}

base::Status SendMonthly(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer,
                         const MonthlyConfig& config, std::string_view month, std::string_view by, base::Time now,
                         bool dry_run, std::optional<MonthlySent>* sent) {
  sent->reset();
  if (!monthly::Valid(month)) return base::Fail(badMonth(month));
  auto pe = readProfileAndEnvironment(ctx, l);
  if (!pe) return base::Fail(pe.error());
  const std::vector<std::string> addressees = monthly::Addressees(pe->profile, pe->production());
  if (addressees.empty()) return base::Fail(ErrNoAddressees);
  auto final = reportReceived(ctx, l, monthly::Days(month).second);
  if (!final) return base::Fail(final.error());
  auto attempts = l.MonthlyMails(ctx, month);
  if (!attempts) return base::Fail(attempts.error());
  if (const ledger::MonthlyMail* held = holding(*attempts, *final, now)) {
    const base::Error kind(ErrMonthlyMailHeld);
    return base::Fail(base::Error::Wrapping(
        base::Format("the mail of %s may have gone at %s and is held until %s, so that nobody gets it twice: %s",
                     month, calendar::Instant(held->TriedAt), calendar::Instant(held->TriedAt + kHold),
                     held->Failure.substr(kMonthMayHaveGone.size())),
        {&kind}));
  }
  if (auto st = sendMonthly(ctx, l, mailer, config, *pe, month, addressees, *final, by, now, dry_run, sent); !st) {
    return st;
  }
  if (const auto& refusal = (*sent)->Refusal) {
    return base::Fail(base::Errorf("%w: %w", mayHaveGone(*refusal) ? ErrMayHaveGone : ErrNotSent, *refusal));
  }
  return {};
}

base::Status SendDueMonthly(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer,
                            const MonthlyConfig& config, base::Time now, bool dry_run,
                            std::optional<MonthlySent>* sent) {
  sent->reset();
  auto pe = readProfileAndEnvironment(ctx, l);
  if (!pe) return base::Fail(pe.error());
  const std::string month = monthly::Previous(now);
  const std::string last_day = monthly::Days(month).second;
  auto attempts = l.MonthlyMails(ctx, month);
  if (!attempts) return base::Fail(attempts.error());
  duties::MonthlyMailState state{.Month = month, .LastDay = last_day, .ReportsSince = pe->profile.reports_since};
  int failures = 0;
  for (const ledger::MonthlyMail& a : *attempts) {
    if (!a.Final) continue;
    if (a.Sent()) state.Sent = true;
    if (!a.Sent() && a.RequestedBy == kSchedule && !unconfirmed(a)) ++failures;
  }
  state.Held = holding(*attempts, true, now) != nullptr;
  const std::vector<std::string> addressees = monthly::Addressees(pe->profile, pe->production());
  state.Addressees = static_cast<int64_t>(addressees.size());
  auto status = lastReportStatus(ctx, l, last_day);
  if (!status) return base::Fail(status.error());
  state.LastDayReport = std::move(*status);

  const duties::MonthlyMailDecision decision = duties::MonthlyMail(state);
  if (decision.Due) {
    // The try and the run's alert are one write.
    return sendMonthly(ctx, l, mailer, config, *pe, month, addressees, true, kSchedule, now, dry_run, sent,
                       failures);
  }
  sent->emplace(MonthlySent{.Month = month, .Waiting = decision.Waiting});
  if (dry_run) return {};
  auto recorded = l.RecordAlerts(ctx, "monthly", {}, now);
  if (!recorded) return base::Fail(recorded.error());
  (*sent)->Alerts = std::move(*recorded);
  return {};
}

}  // namespace tesk::notify
