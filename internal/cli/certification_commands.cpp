/*
 * Runs the two certification-test commands against a ledger and turns each into a Record.
 * RunTestingIssue checks its flags, the credentials and the ledger's environment in that order. It
 * then asks trial::Plan for batches of sales and issues each sale through the ledger, counting new
 * and repeated ones per batch. RunTestingStatus counts the ledger's unsent envelopes and awaited
 * verdicts, has trial::Assess judge a test day, and lets nextText phrase the next step as a
 * command. Each Write function prints its record as text, and ToJSON encodes the same record
 * through the Fields overloads below.
 */
#include "internal/cli/certification_commands.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cli/build_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/ledger/issue.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/trial/trial.hpp"

namespace tesk::cli {

using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// Lists one batch's JSON fields in output order. first and last use kOmit, so a batch with no new
// numbers, such as a dry run or a rerun where every sale was issued before, leaves them out.
template <class V, class R>
  requires RecordOf<R, TestingIssueTypeResult>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("type_name", r.type_name, kAlways);
  v("issued", r.issued, kAlways);
  v("already_issued", r.already_issued, kAlways);
  v("first", r.first, kOmit);
  v("last", r.last, kOmit);
}

// types is a kList field, so a run that planned no batch still encodes it as a list rather than
// dropping it.
template <class V, class R>
  requires RecordOf<R, TestingIssueResult>
void Fields(V& v, R& r) {
  v("date", r.date, kAlways);
  v("round", r.round, kAlways);
  v("dry_run", r.dry_run, kAlways);
  v("types", r.types, kList);
  v("next", r.next, kAlways);
}

template <class V, class R>
  requires RecordOf<R, TestingStatusTypeResult>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("type_name", r.type_name, kAlways);
  v("received", r.received, kAlways);
  v("missing", r.missing, kAlways);
  v("rejected", r.rejected, kAlways);
  v("awaiting", r.awaiting, kAlways);
  v("to_send", r.to_send, kAlways);
}

// The report's DGI status code goes out as stored; WriteTestingStatus is where the codes are put
// into words for text output.
template <class V, class R>
  requires RecordOf<R, TestingReportResult>
void Fields(V& v, R& r) {
  v("sequence", r.sequence, kAlways);
  v("status", r.status, kAlways);
}

// report is kAlways, so a day without a report still carries the key, which encodes as null on a
// fresh ledger.
template <class V, class R>
  requires RecordOf<R, TestingStatusResult>
void Fields(V& v, R& r) {
  v("date", r.date, kAlways);
  v("passed", r.passed, kAlways);
  v("types", r.types, kList);
  v("envelopes_to_send", r.envelopes_to_send, kAlways);
  v("awaiting_verdicts", r.awaiting_verdicts, kAlways);
  v("report", r.report, kAlways);
  v("next", r.next, kAlways);
}

// Encode finds the matching Fields overload through the RecordOf constraint, so JSON and text
// output share the same record.
base::json::Value TestingIssueResult::ToJSON() const { return base::record::Encode(*this); }
base::json::Value TestingStatusResult::ToJSON() const { return base::record::Encode(*this); }

// ---- testing issue ----

RunOutcome RunTestingIssue(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  // The checks run in a fixed order, so the first bad flag is the one reported: round, count, UI
  // value, receiver file, credentials, ledger, environment. The round match is exact, so
  // "Originals" is refused.
  const std::string round = inv.StringFlag("round");
  if (round != "originals" && round != "notes") {
    return {nullptr, Fail("usage", base::Format("--round must be originals or notes, got %q", round),
                          "use --round originals, then --round notes")};
  }
  const int64_t count = inv.IntFlag("count");
  // Rejects zero and negatives before anything is opened. The count reaches trial::Plan, and a
  // count of 50 gives 50 sales per type.
  if (count < 1) return {nullptr, Fail("usage", base::Format("--count must be 1 or more, got %d", count))};
  // A malformed UI value, such as one written with a decimal comma, stops the run as a usage error
  // before any ledger is touched.
  auto ui = parseUIValue(inv.StringFlag("ui-value"));
  if (!ui) return {nullptr, ui.error()};
  // Sales go to trial's default receiver unless --receiver names a JSON file that replaces it. A
  // file that cannot be read or parsed ends the run with readJSON's error.
  cfe::Receiver receiver = trial::DefaultReceiver();
  if (const std::string file = inv.StringFlag("receiver"); !file.empty()) {
    if (auto st = readJSON(ctx, file, streams, &receiver); !st) return {nullptr, st.error()};
  }
  const std::string ledger_path = inv.StringFlag("ledger");
  const std::string cert = inv.StringFlag("cert");
  // Credentials load before the ledger opens, so a missing certificate is reported even when the
  // ledger is of the wrong environment.
  auto creds = loadCredentials(ctx, cert, deps);
  if (!creds) return {nullptr, creds.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  // dry_run reaches openLedger too. A dry run leaves the CFE numbers unused, so the next real run
  // still starts at 1.
  auto book = openLedger(ledger_path, dry_run);
  if (!book) return {nullptr, book.error()};

  // Its fictitious sales would be fiscal records anywhere but in Testing.
  auto environment = (*book)->DGIEnvironment(ctx);
  if (!environment) return {nullptr, environment.error()};
  // Any environment other than "testing", production included, is refused before a CFE is signed.
  if (*environment != "testing") {
    return {nullptr, Fail("environment_mismatch",
                          base::Format("the ledger belongs to DGI %s, not testing", *environment),
                          "the Prueba de Testing runs only with a ledger created for Testing (tesk-server ledger "
                          "create --env testing)")};
  }
  if (auto st = signsForLedger(ctx, **book, *creds); !st) return {nullptr, st.error()};
  // The day is read once, so every sale of the run is planned for it and the received originals
  // are looked up on it, even if the clock passes midnight partway through.
  const std::string day = today(deps);

  std::vector<trial::Original> received;
  // Notes refer back to originals, so only the notes round gathers today's e-Tickets and
  // e-Facturas that DGI received and hands them to Plan. The originals round passes an empty list.
  if (round == "notes") {
    for (cfe::Type type : {cfe::ETicket, cfe::EFactura}) {
      auto found = (*book)->Received(ctx, type, day);
      if (!found) return {nullptr, found.error()};
      for (const ledger::Issued& c : *found) received.push_back({c.Type, c.Series, c.Number, c.IssueDate});
    }
  }
  auto batches = trial::Plan(round, day, count, received, receiver);
  if (!batches) {
    // Plan reports through NothingReceivedError which original type is still unreceived. For
    // example, with e-Tickets accepted and e-Facturas not, the message names e-Factura and nothing
    // is issued.
    if (const auto* nothing = base::As<trial::NothingReceivedError>(batches.error())) {
      return {nullptr, Fail("verdicts_pending",
                            base::Format("DGI has received no %s signed today yet", nothing->Type.String()),
                            "issue and send the originals first; `tesk-server testing status` says which step is "
                            "next")};
    }
    return {nullptr, batches.error()};
  }

  auto result = std::make_shared<TestingIssueResult>();
  result->date = day;
  result->round = round;
  result->dry_run = dry_run;
  // ShellWord quotes both paths so the printed command can be pasted as is. Unlike status, the
  // next step here carries the real certificate path, since this command was given one.
  result->next = base::Format("tesk-server envelope build --ledger %s --cert %s", base::ShellWord(ledger_path),
                              base::ShellWord(cert));
  for (const std::vector<trial::Sale>& batch : *batches) {
    TestingIssueTypeResult entry;
    // A batch holds one type, read from its first sale. An empty batch keeps type 0 and an empty
    // name.
    if (!batch.empty()) {
      entry.type = batch.front().Document.type.code();
      entry.type_name = batch.front().Document.type.String();
    }
    for (const trial::Sale& sale : batch) {
      // Each sale is signed at the moment it is issued. SendAll marks every test CFE to go to DGI
      // in an envelope, e-Tickets included.
      auto issued = (*book)->Issue(ctx, ledger::IssueRequest{.Sale = sale.Document,
                                                            .Key = sale.Key,
                                                            .Credentials = *creds,
                                                            .SignedAt = deps.now(),
                                                            .UIValue = *ui,
                                                            .SendAll = true});
      if (!issued) {
        // A reused key and a replayed issue both count as already issued. A rerun therefore issues
        // only what is left: after a run with --count 50, a run of 55 issues 5 new ones, numbered
        // 51 to 55, and reports 50 already issued.
        if (base::Is(issued.error(), ledger::ErrKeyReused)) {
          ++entry.already_issued;
          continue;
        }
        // An invalid sale stops the run. The sale's key and the problems found are reported, and
        // the result holds only the batches finished before it.
        if (const cfe::ValidationError* invalid = cfe::AsValidationError(issued.error())) {
          return {result, Fail("sale_invalid", base::Format("%s: %s", sale.Key, invalid->Error()),
                               refusedSaleHint(problemResults(*invalid),
                                               "check the profile and the --receiver file; the generated sales "
                                               "themselves are tested to be valid"))};
        }
        return {result, issueError(issued.error(), *environment, sale.Document.type, ledger_path)};
      }
      if (issued->Replayed) {
        ++entry.already_issued;
        continue;
      }
      ++entry.issued;
      // first is set by the first new number and last by each one after, so together they span the
      // numbers issued in this run. A dry run leaves both at 0.
      if (!dry_run) {
        if (entry.first == 0) entry.first = issued->Number;
        entry.last = issued->Number;
      }
    }
    result->types.push_back(std::move(entry));
  }
  return {result, std::nullopt};
}

// Prints nothing for a record of any other type.
void WriteTestingIssue(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const TestingIssueResult*>(&result);
  if (!r) return;
  std::string out;
  for (const TestingIssueTypeResult& t : r->types) {
    // The name is padded to 28 columns so the counts line up, giving lines like "e-Ticket"
    // followed by "issued 50 (1 to 50)".
    out += base::Format("%-28s %s %d", t.type_name, r->dry_run ? "would issue" : "issued", t.issued);
    // The number range appears only when something new was really issued.
    if (t.issued > 0 && !r->dry_run) out += base::Format(" (%d to %d)", t.first, t.last);
    if (t.already_issued > 0) out += base::Format(", %d already issued", t.already_issued);
    out += "\n";
  }
  out += base::Format("next: %s\n", r->next);
  (void)w.Write(out);
}

// A sample result of a full originals round: 55 of each type, numbered from 1.
RecordPtr TestingIssueExample() {
  auto r = std::make_shared<TestingIssueResult>();
  r->date = "2026-10-10";
  r->round = "originals";
  r->types = {{.type = 101, .type_name = "e-Ticket", .issued = 55, .first = 1, .last = 55},
              {.type = 111, .type_name = "e-Factura", .issued = 55, .first = 1, .last = 55}};
  r->next = "tesk-server envelope build --ledger 210000000019.testing.sqlite --cert empresa.p12";
  return r;
}

// ---- testing status ----

namespace {

// When the next step of a test day can run.
struct NextWhen {
  std::string today;       // today in Montevideo, AAAA-MM-DD
  base::Time verdicts{};   // when DGI may first be asked for the awaited verdicts; zero when now
};

// What to run for `step` of the test day `day` on the ledger at `ledger`,
// and, when it cannot run yet, from when.
std::string nextText(trial::Step step, const std::string& ledger, const std::string& day, const NextWhen& when) {
  const std::string l = base::ShellWord(ledger);
  switch (step) {
    case trial::StepBuildEnvelopes:
      return base::Format("tesk-server envelope build --ledger %s --cert <file>", l);
    case trial::StepSendEnvelopes:
      return base::Format("tesk-server envelope send --ledger %s --cert <file>", l);
    case trial::StepFetchVerdicts: {
      const std::string run = base::Format("tesk-server envelope status --ledger %s --cert <file>", l);
      // A zero time means some awaited verdict can already be asked for, so the plain command is
      // returned.
      if (when.verdicts == base::Time{}) return run;
      // Hour and minute come from Montevideo civil time; the date comes from calendar::Day.
      const base::Civil at = calendar::InMontevideo(when.verdicts);
      return base::Format("DGI's verdicts may be asked for from %s %02d:%02d (Montevideo) on: then %s",
                          calendar::Day(when.verdicts), at.hour, at.minute, run);
    }
    case trial::StepIssueOriginals:
    case trial::StepIssueNotes: {
      // The test's CFE are all signed on one day, the day testing issue runs.
      const bool notes = step == trial::StepIssueNotes && day == when.today;
      const std::string run = base::Format("tesk-server testing issue --round %s --ledger %s --cert <file>",
                                           notes ? "notes" : "originals", l);
      if (day == when.today) return run;
      // Days are zero-padded AAAA-MM-DD strings, so comparing the strings orders them by date.
      if (day < when.today) {
        return base::Format("%s is over, and the test's CFE are all signed on the day testing issue runs: start "
                            "the test again today with %s",
                            day, run);
      }
      return base::Format("the test's CFE are all signed on the day testing issue runs: on %s, %s", day, run);
    }
    case trial::StepBuildReport: {
      const std::string run =
          base::Format("tesk-server report build --date %s --ledger %s --cert <file>", day, l);
      if (day < when.today) return run;
      // The report of a day is built once the day is over.
      std::string after = day;
      // The day after is the day's start plus 24 hours. If StartOfDay fails, the text falls back
      // to naming the day itself.
      if (auto start = calendar::StartOfDay(day)) after = calendar::Day(*start + std::chrono::hours(24));
      return base::Format("after 00:00 Montevideo time on %s, once %s is over: %s", after, day, run);
    }
    case trial::StepSendReport:
      return base::Format("tesk-server report send --date %s --ledger %s --cert <file>", day, l);
    // StepProcessReport, and any step not listed here, falls through to the portal instruction
    // after the switch.
    case trial::StepProcessReport:
      break;
  }
  return "in DGI's Testing portal, Consulta, Envíos realizados: run \"Procesar Reporte\" on this report and check it "
         "turns \"Reporte Procesado\"";
}

// A test day as the ledger has it, and how far it has come.
struct AssessedDay {
  std::string day;
  bool signed_any = false;  // a CFE was signed that day
  // The input built for trial::Assess; the ledger-wide envelope and verdict counts go in alongside
  // the day's own tallies.
  trial::Day state;
  std::optional<ledger::ReportState> report;
  // trial::Assess's judgement of state, including whether the day passed and which step comes
  // next.
  trial::Status assessed;
};

// Reads one day's tallies and latest report and builds its assessment. to_send and awaiting are
// ledger-wide counts passed in from outside, so both days assessed in one status run see the same
// counts.
base::Result<AssessedDay> assessDay(const base::Context& ctx, const ledger::Ledger& book, const std::string& day,
                                    int64_t to_send, int64_t awaiting) {
  auto tallies = book.Tallies(ctx, day);
  if (!tallies) return base::Fail(tallies.error());
  auto report = book.LatestReport(ctx, day);
  if (!report) return base::Fail(report.error());
  // A day signed something exactly when it has any tallies. The report is moved in before
  // ReportBuilt and ReportStatus are read from it.
  AssessedDay out{.day = day, .signed_any = !tallies->empty(), .report = std::move(*report)};
  out.state = trial::Day{.EnvelopesToSend = to_send,
                         .AwaitingVerdicts = awaiting,
                         .ReportBuilt = out.report.has_value(),
                         .ReportStatus = out.report ? out.report->Status : ""};
  for (const ledger::Tally& t : *tallies) {
    out.state.Tallies.push_back(
        {.Type = t.Type, .Received = t.Received, .Rejected = t.Rejected, .Awaiting = t.Awaiting, .ToSend = t.ToSend});
  }
  out.assessed = trial::Assess(out.state);
  return out;
}

}  // namespace

RunOutcome RunTestingStatus(const base::Context& ctx, const Invocation& inv, Streams&) {
  const Dependencies& deps = *inv.deps;
  // With --date the asked day stays fixed. Without it, status may fall back to an earlier day
  // below.
  const bool dated = !inv.StringFlag("date").empty();
  const std::string asked = dated ? inv.StringFlag("date") : today(deps);
  // IsDay also refuses well-formed but impossible days, such as a 30th of February.
  if (!calendar::IsDay(asked)) return {nullptr, Fail("usage", base::Format("--date %q must be AAAA-MM-DD", asked))};
  const std::string ledger_path = inv.StringFlag("ledger");
  // Status never runs as a dry run.
  auto book = openLedger(ledger_path, false);
  if (!book) return {nullptr, book.error()};

  auto to_send = (*book)->EnvelopesToSend(ctx);
  if (!to_send) return {nullptr, to_send.error()};
  auto awaiting = (*book)->AwaitingVerdicts(ctx);
  if (!awaiting) return {nullptr, awaiting.error()};
  const auto to_send_n = static_cast<int64_t>(to_send->size());
  const auto awaiting_n = static_cast<int64_t>(awaiting->size());
  auto found = assessDay(ctx, **book, asked, to_send_n, awaiting_n);
  if (!found) return {nullptr, found.error()};
  // Today without CFE, the test day before it may still await a step of its
  // own (its report, built once the day is over): that step comes before
  // starting again, which would issue the test's CFE once more.
  if (!dated && !found->signed_any) {
    // An empty string means no CFE was signed on any earlier day.
    auto before = (*book)->LastSigningDayBefore(ctx, asked);
    if (!before) return {nullptr, before.error()};
    if (!before->empty()) {
      auto earlier = assessDay(ctx, **book, *before, to_send_n, awaiting_n);
      if (!earlier) return {nullptr, earlier.error()};
      const trial::Step step = earlier->assessed.Next;
      // The earlier day replaces today only while its own next step is something other than
      // issuing again. For example, after midnight, a day whose CFE were all accepted but whose
      // report is unbuilt is the one shown.
      if (step != trial::StepIssueOriginals && step != trial::StepIssueNotes) found = std::move(earlier);
    }
  }
  const std::string& day = found->day;
  const trial::Day& state = found->state;
  const std::optional<ledger::ReportState>& report = found->report;
  const trial::Status& assessed = found->assessed;

  auto result = std::make_shared<TestingStatusResult>();
  result->date = day;
  result->passed = assessed.Passed;
  for (const trial::TypeStatus& t : assessed.Types) {
    result->types.push_back({.type = t.Type.code(),
                             .type_name = t.Type.String(),
                             .received = t.Received,
                             .missing = t.Missing,
                             .rejected = t.Rejected,
                             .awaiting = t.Awaiting,
                             .to_send = t.ToSend});
  }
  result->envelopes_to_send = state.EnvelopesToSend;
  result->awaiting_verdicts = state.AwaitingVerdicts;
  // Left empty when the day has no report, which encodes as null.
  if (report) result->report = TestingReportResult{report->Sequence, report->Status};
  // Asked before their time, DGI only says it is still judging.
  NextWhen when{.today = today(deps)};
  const base::Time now = deps.now();
  // A verdict that has no query time, or whose time has passed, means the verdicts can be asked
  // for now, so the search stops at zero. Otherwise the earliest time is kept: with times of 10:00
  // and 09:30 both still ahead, the text says 09:30.
  for (const ledger::AwaitingVerdict& a : *awaiting) {
    if (a.QueryAfter == base::Time{} || a.QueryAfter <= now) {
      when.verdicts = base::Time{};
      break;
    }
    if (when.verdicts == base::Time{} || a.QueryAfter < when.verdicts) when.verdicts = a.QueryAfter;
  }
  // when.today is always the real today, even when an earlier day was chosen above, so nextText
  // can tell that day is over.
  result->next = nextText(assessed.Next, ledger_path, day, when);
  return {result, std::nullopt};
}

void WriteTestingStatus(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const TestingStatusResult*>(&result);
  if (!r) return;
  std::string out = base::Format("Prueba de Testing of %s\n", r->date);
  for (const TestingStatusTypeResult& t : r->types) {
    // Fixed-width counts keep the columns aligned across types, as in "received   0, missing 50".
    out += base::Format("  %-28s received %3d, missing %2d, rejected %d, awaiting %d, to send %d\n", t.type_name,
                        t.received, t.missing, t.rejected, t.awaiting, t.to_send);
  }
  std::string report = "not built";
  if (r->report) {
    const std::string& status = r->report->status;
    // Maps "AR" to received and "BR" to rejected, and shows an empty status as unanswered. Any
    // other code is printed as it is.
    const std::string words = status.empty()  ? "not answered by DGI"
                              : status == "AR" ? "received"
                              : status == "BR" ? "rejected"
                                               : status;
    report = base::Format("sequence %d, %s", r->report->sequence, words);
  }
  out += base::Format("report: %s\nnext: %s\n", report, r->next);
  (void)w.Write(out);
}

RecordPtr TestingStatusExample() {
  auto r = std::make_shared<TestingStatusResult>();
  r->date = "2026-10-10";
  // e-Tickets and e-Facturas count as the received originals with 55 each. Every other combo type
  // shows 50 missing.
  for (cfe::Type t : trial::combo) {
    const bool original = t == cfe::ETicket || t == cfe::EFactura;
    r->types.push_back({.type = t.code(),
                        .type_name = t.String(),
                        .received = original ? 55 : 0,
                        .missing = original ? 0 : 50});
  }
  r->next = "tesk-server testing issue --round notes --ledger 210000000019.testing.sqlite --cert <file>";
  return r;
}

}  // namespace tesk::cli
