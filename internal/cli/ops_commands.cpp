/*
 * Runs the server's ops commands on the operations database. list, raise, report and review each
 * open it through openOps, or through its dry-run twin via openFor, act on it, and return an
 * OpsEventsResult that writeOpsEvents or ToJSON renders. opsFound checks a finding for raise's
 * flags and for each line that report reads. ops notify takes the mail lock, closes unit_failed
 * events whose units run fine again, settles the mirrored ledgers, builds an optional digest and
 * then mails, mapping each mailing failure to its own message. The Example functions build sample
 * results.
 */
#include "internal/cli/ops_commands.hpp"

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/funnel_commands.hpp"
#include "internal/cli/mail_settings.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/funnel/funnel.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/process.hpp"
#include "internal/notify/alerts.hpp"
#include "internal/notify/ops.hpp"

namespace tesk::cli {

// A directory is refused as a usage failure before anything tries to open it. If IsDirectory
// itself fails, the open is attempted anyway.
base::Result<opslog::DB> openOps(const std::string& path) {
  if (auto folder = sys::IsDirectory(path); folder && *folder) {
    return base::Fail(Fail("usage", base::Format("--ops %s is a directory, not the operation's database", path),
                           "give the database's file, which is created when absent; on the server it is "
                           "/data/ops/ops.sqlite"));
  }
  auto db = opslog::DB::Open(path);
  // A missing directory gets its own code, ops_directory_missing, keeping the library's message
  // and pointing at the disk's mount.
  if (!db && base::Is(db.error(), opslog::ErrNoDirectory)) {
    return base::Fail(Fail("ops_directory_missing", db.error().message(),
                           "check the --ops path and that its disk is mounted; on the server the directory is "
                           "/data/ops"));
  }
  // Every other open error is handed to besideRefused together with the operations file's name.
  if (!db) return base::Fail(besideRefused(path, kOperationsFile, db.error()));
  // This is reached only after a successful open, so the lock files are adjusted only for a
  // database that opened.
  lockFilesFollow(path, kOperationsFile);
  return db;
}

// Without dry_run, the opened handle is returned as is. With it, the handle moves into the
// caller's `owner`, which keeps the connection while the twin from DryRun is used.
base::Result<opslog::DB> openOps(const std::string& path, bool dry_run, std::optional<opslog::DB>& owner) {
  auto db = openOps(path);
  if (!db || !dry_run) return db;
  owner.emplace(std::move(*db));
  return owner->DryRun();
}

// The kind, subject and message are trimmed before the lookup, so a subject of spaces counts as
// empty; `source` is used as given. The kind is checked before the subject, so a bad kind with an
// empty subject reports the kind.
base::Result<opslog::Found> opsFound(std::string_view source, std::string_view kind, std::string_view subject,
                                     std::string_view message) {
  kind = base::TrimSpace(kind);
  subject = base::TrimSpace(subject);
  message = base::TrimSpace(message);
  auto notice = notify::ServerNotice(source, kind, subject);
  if (!notice) {
    std::vector<std::string> kinds;
    // The hint lists, joined by commas, every kind that ServerKinds gives for this source.
    for (const notify::ServerKind& k : notify::ServerKinds()) {
      if (k.Source == source) kinds.emplace_back(k.Kind);
    }
    return base::Fail(Fail("usage", base::Format("%s raises no event of kind %q", source, kind),
                           base::Format("the kinds of %s: %s", source, base::Join(kinds, ", "))));
  }
  if (subject.empty()) {
    return base::Fail(Fail("usage", base::Format("an event of kind %s needs a subject", kind),
                           "say what it is about, such as the unit's or the database's name"));
  }
  return opslog::Found{std::string(kind), std::string(subject), std::string(message), std::move(*notice)};
}

// "events" is always written, as [] when there are none; "dry_run" appears only when true.
base::json::Value OpsEventsResult::ToJSON() const {
  using base::json::Value;
  auto list = Value::Array();
  for (const opslog::Event& e : events) list.Push(opslog::RecordEncode(e));
  auto out = Value::Object();
  out.Add("events", std::move(list));
  if (dry_run) out.Add("dry_run", Value::Bool(true));
  return out;
}

namespace {

// Wraps the events in a result with no failure; dry_run only marks the output.
RunOutcome Events(std::vector<opslog::Event> events, bool dry_run = false) {
  auto r = std::make_shared<OpsEventsResult>();
  r->events = std::move(events);
  r->dry_run = dry_run;
  return {r, std::nullopt};
}

// The database of --ops, or its dry-run twin with --dry-run.
base::Result<opslog::DB> openFor(const Invocation& inv, std::optional<opslog::DB>& owner) {
  return openOps(inv.StringFlag("ops"), inv.BoolFlag("dry-run"), owner);
}

// ops report refuses any input line longer than 1 MiB (1 << 20 bytes).
constexpr size_t kMaxLine = 1 << 20;
// ops report reads at most 64 MiB of standard input, a limit passed to ReadAll.
constexpr size_t kMaxReport = 64 << 20;

}  // namespace

// A negative --days is a usage failure, checked before the database opens.
RunOutcome RunOpsList(const base::Context& ctx, const Invocation& inv, Streams&) {
  const int64_t days = inv.IntFlag("days");
  if (days < 0) return {nullptr, Fail("usage", base::Format("--days %d must not be negative", days), "e.g. --days 30")};
  auto db = openOps(inv.StringFlag("ops"));
  if (!db) return {nullptr, db.error()};
  // The zero instant lists every event; so does a span reaching before
  // the instants that can be held. Montevideo keeps no summer time: a
  // calendar day is 24 hours long.
  base::Time since{};
  // Worked example: --days 30 gives span = 30 × 86 400 × 10^9 = 2.592e15 ns, and the cutoff is now
  // minus that. Above about 106 751 days the product overflows int64, and the overflow checks
  // leave `since` at zero.
  constexpr int64_t kNanosPerDay = int64_t{86'400} * 1'000'000'000;
  int64_t span = 0, cutoff = 0;
  if (days > 0 && !__builtin_mul_overflow(days, kNanosPerDay, &span) &&
      !__builtin_sub_overflow(inv.deps->now().time_since_epoch().count(), span, &cutoff) && cutoff > 0) {
    since = base::Time{base::Duration(cutoff)};
  }
  auto events = db->Events(ctx, since);
  if (!events) return {nullptr, events.error()};
  return Events(std::move(*events));
}

// The finding is checked before the database opens, so a usage failure leaves the database
// untouched.
RunOutcome RunOpsRaise(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string source = inv.StringFlag("source");
  auto found = opsFound(source, inv.StringFlag("kind"), inv.StringFlag("subject"), inv.StringFlag("message"));
  if (!found) return {nullptr, found.error()};
  std::optional<opslog::DB> owner;
  auto db = openFor(inv, owner);
  if (!db) return {nullptr, db.error()};
  auto e = db->Raise(ctx, source, "", found->Kind, found->Subject, found->Message, found->Notice, inv.deps->now());
  if (!e) return {nullptr, e.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  // Under dry run, the printed event is rebuilt from the finding, with audience "orvalia" and its
  // ID and instants left at their defaults, in place of the event the twin returned.
  if (dry_run) {
    *e = opslog::Event{.Source = source,
                       .Kind = found->Kind,
                       .Subject = found->Subject,
                       .Audience = "orvalia",
                       .Message = found->Message,
                       .Notice = found->Notice};
  }
  return Events({*e}, dry_run);
}

// All of standard input is read and every line becomes a finding before the database opens, so one
// bad line ends the run with nothing written. Each line that is not blank holds kind<TAB>subject,
// optionally followed by <TAB>message.
RunOutcome RunOpsReport(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const std::string source = inv.StringFlag("source");
  auto input = ReadAll(ctx, streams.Stdin, kMaxReport);
  if (!input) return {nullptr, base::Errorf("read the input: %w", input.error())};
  std::vector<opslog::Found> findings;
  size_t number = 0;
  for (std::string_view line : base::Split(*input, "\n")) {
    // The line count includes blank lines, so the numbers in failures match the input's own line
    // numbers.
    ++number;
    // The length is checked on the raw line, before any carriage return is stripped.
    if (line.size() > kMaxLine) {
      return {nullptr, base::Errorf("read the input: line %d is longer than 1 MiB", static_cast<int64_t>(number))};
    }
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) continue;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      return {nullptr, Fail("usage",
                            base::Format("line %d of the input has no tab-separated subject", static_cast<int64_t>(number)),
                            "kind<TAB>subject<TAB>message")};
    }
    std::string_view rest = line.substr(tab + 1);
    // Only the first two tabs split the line; any later tab stays in the message. For
    // "k\ts\tm1\tm2", the subject is "s" and the message "m1\tm2". With no second tab, the subject
    // is the rest of the line and the message is empty.
    const size_t second = rest.find('\t');
    const std::string_view subject = rest.substr(0, second);
    const std::string_view message = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    auto found = opsFound(source, line.substr(0, tab), subject, message);
    if (!found) return {nullptr, found.error()};
    findings.push_back(std::move(*found));
  }
  std::optional<opslog::DB> owner;
  auto db = openFor(inv, owner);
  if (!db) return {nullptr, db.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  if (dry_run) {
    // Nothing is written: the events open before stay as they are.
    auto open = db->OpenEvents(ctx, source);
    if (!open) return {nullptr, open.error()};
    auto st = db->Report(ctx, source, "", findings, inv.deps->now());
    if (!st) return {nullptr, st.error()};
    return Events(std::move(*open), true);
  }
  // Outside dry run, the events that Report returns are what gets printed.
  auto open = db->Report(ctx, source, "", findings, inv.deps->now());
  if (!open) return {nullptr, open.error()};
  return Events(std::move(*open));
}

// by and outcome are trimmed, so blank values fail as empty. The event number and both flags are
// checked before the database opens.
RunOutcome RunOpsReview(const base::Context& ctx, const Invocation& inv, Streams&) {
  const int64_t id = inv.IntFlag("event");
  const std::string by(base::TrimSpace(inv.StringFlag("by")));
  const std::string outcome(base::TrimSpace(inv.StringFlag("outcome")));
  if (id < 1) return {nullptr, Fail("usage", "--event must be a number from 1 up", "tesk-server ops list gives the numbers")};
  if (by.empty() || outcome.empty()) {
    return {nullptr, Fail("usage", "--by and --outcome must not be empty", "say who reviewed it and what came of it")};
  }
  std::optional<opslog::DB> owner;
  auto db = openFor(inv, owner);
  if (!db) return {nullptr, db.error()};
  auto e = db->ReviewEvent(ctx, id, by, outcome, inv.deps->now());
  if (!e) {
    // A missing event becomes event_not_on_record. Its hint lists every event (--days 0) on the
    // same --ops path, quoted for the shell by ShellWord.
    if (base::Is(e.error(), opslog::ErrNotFound)) {
      return {nullptr, Fail("event_not_on_record", base::Format("no event %d in the operation's database", id),
                            "tesk-server ops list --days 0 --ops " + base::ShellWord(inv.StringFlag("ops")))};
    }
    return {nullptr, e.error()};
  }
  // dry_run only marks the printed result; under dry run the review was made on the twin.
  return Events({*e}, inv.BoolFlag("dry-run"));
}

// ---- ops notify ----

bool unitRanFine(const base::Context& ctx, const std::string& unit, const std::string& path) {
  std::string program;
  // PATH entries are searched in order, and the first executable systemctl wins; an empty entry
  // stands for the current directory. If none is found, the function returns false without running
  // anything.
  for (std::string_view dir : base::Split(path, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/systemctl";
    if (::access(candidate.c_str(), X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) return false;
  const base::Context limited = ctx.WithTimeout(std::chrono::seconds(30));
  auto ran = sys::RunProcess(limited, {program, "show", "--property=ActiveState,Result,LoadState", "--", unit});
  if (!ran || ran->exit_status != 0) return false;
  // Each KEY=VALUE line is split at its first '=', so a value may itself hold '='. Lines without
  // '=' are skipped, and a repeated key keeps its last value.
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view line : base::Split(ran->out, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(line.substr(0, eq))] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  // operator[] yields an empty string for a missing key, so a missing LoadState or Result fails
  // the check, while a missing ActiveState does not. Example: ActiveState=inactive,
  // Result=success, LoadState=loaded gives true.
  return values["LoadState"] == "loaded" && values["Result"] == "success" && values["ActiveState"] != "failed";
}

// "mails", "events" and "dry_run" are always written, "closed" only when it is not empty and
// "may_have_gone" only when true. not_sent is never written.
base::json::Value OpsNotifyResult::ToJSON() const {
  using base::json::Value;
  auto list = Value::Array();
  for (const OpsMail& m : mails) {
    auto mail = Value::Object();
    auto to = Value::Array();
    for (const std::string& a : m.to) to.Push(Value::String(a));
    mail.Add("to", std::move(to));
    mail.Add("subject", Value::String(m.subject));
    mail.Add("text", Value::String(m.text));
    list.Push(std::move(mail));
  }
  auto out = Value::Object();
  out.Add("mails", std::move(list));
  out.Add("events", Value::Int(events));
  if (!closed.empty()) {
    auto ids = Value::Array();
    for (int64_t id : closed) ids.Push(Value::Int(id));
    out.Add("closed", std::move(ids));
  }
  if (may_have_gone) out.Add("may_have_gone", Value::Bool(true));
  out.Add("dry_run", Value::Bool(dry_run));
  return out;
}

namespace {

// The ledgers of --ledgers that ops notify left out, each with why; `rest`
// says what became of the others' events ("; the rest was mailed"), or is
// empty when nothing was mailed. The hint's mends follow what was found:
// a damaged file (each told as every command tells one), another file that
// does not read, a name that holds no ledger's file, a ledger of an older
// version, one of a newer version.
base::Error unreadLedgers(const std::vector<notify::UnreadLedger>& unread, std::string_view rest) {
  std::vector<std::string> each;
  each.reserve(unread.size());
  std::vector<std::string> mends;
  bool no_file = false, linked = false, older = false, newer = false, other = false;
  // Each unread ledger is sorted into the first class it matches. A damaged file adds its own
  // DamagedHint text as a mend, one per file. Each other class only sets a flag, so its mend
  // appears once however many ledgers share it.
  for (const notify::UnreadLedger& u : unread) {
    each.push_back(base::Format("%s: %s", u.Path, u.Error.message()));
    if (base::Is(u.Error, ledger::ErrNoLedgerFile)) {
      no_file = true;
    } else if (base::Is(u.Error, ledger::ErrLinkedLedger)) {
      linked = true;
    } else if (base::Is(u.Error, ledger::ErrOlderVersion)) {
      older = true;
    } else if (base::Is(u.Error, sys::ErrNewerSchema)) {
      newer = true;
    } else if (std::string damaged = DamagedHint(u.Error); !damaged.empty()) {
      mends.push_back(std::move(damaged));
    } else {
      other = true;
    }
  }
  // One ledger reads "the ledger <path>: <error>". Several read, for example, "2 ledgers: a: …; b:
  // …", with each entry joined by "; ".
  const std::string which = unread.size() == 1 ? "the ledger " + each.front()
                                               : base::Format("%d ledgers: %s", unread.size(), base::Join(each, "; "));
  // Mends come in a fixed order: the damaged files' hints first, then other, no file, linked,
  // older and newer, whatever the order of the ledgers.
  if (other) {
    mends.emplace_back("check that each file named is an emisor's ledger this user may read, and move a file that is "
                       "no ledger out of the --ledgers directory");
  }
  if (no_file) {
    mends.emplace_back("move what is no ledger's file out of the --ledgers directory, and point a symbolic link "
                       "named at its ledger or remove it");
  }
  if (linked) {
    mends.emplace_back("of a ledger's file that has several names, each the same file and no backup, keep the one "
                       "`tesk-server ledger show --ledger <file>` tells to keep and remove the others as it says");
  }
  if (older) {
    mends.emplace_back("a ledger of an older version than this tesk is brought up to date by the next run that "
                       "writes it, such as `tesk-server sync --ledger <file>` run as the user it belongs to");
  }
  if (newer) {
    mends.emplace_back("a ledger of a newer version was written by a newer tesk: install that version on this machine");
  }
  // The hint always ends by saying what happens to those ledgers' events until they are mended.
  return Fail("internal", base::Format("left out, as it could not be read, %s%s", which, rest),
              base::Join(mends, "; ") +
                  "; until then its events are mailed as they stand, even those a receptor's answer settled");
}

// The failure of --ledgers naming no directory, as every command taking
// the ledgers' directory tells it.
std::optional<base::Error> ledgersNotADirectory(const std::string& dir) {
  // folderOutOfReach is asked first, so an unreachable directory gets its own failure. If
  // IsDirectory fails, the result is ledger_not_found as well.
  if (auto denied = folderOutOfReach("--ledgers", dir)) return denied;
  if (auto is_dir = sys::IsDirectory(dir); is_dir && *is_dir) return std::nullopt;
  return Fail("ledger_not_found", "--ledgers " + dir + " is not a directory",
              "pass the directory of the ledgers, /data/emisores on the server, and check that its disk is mounted");
}

}  // namespace

// The steps run in this order: mail settings, the --ledgers check, opening the database, the mail
// lock, closing the units that run fine again, settling the ledgers, the digest, and then the
// mailing. Any failure before the mailing returns no result.
RunOutcome RunOpsNotify(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const bool dry_run = inv.BoolFlag("dry-run");
  auto settings = mailSettings(deps, dry_run);
  if (!settings) return {nullptr, settings.error()};
  const notify::AWSAccess& access = settings->access;
  notify::OpsConfig config{.From = settings->from,
                           .ReplyTo = settings->reply_to,
                           .Ops = settings->ops,
                           .Database = inv.StringFlag("ops"),
                           .Say = [&](const std::string& line) { (void)streams.Stderr.Write(line + "\n"); }};
  const std::string ledgers = inv.StringFlag("ledgers");
  if (!ledgers.empty()) {
    // The --ledgers path is checked before the database opens or the lock is taken.
    if (auto missing = ledgersNotADirectory(ledgers)) return {nullptr, *missing};
  }
  std::optional<opslog::DB> owner;
  auto db = openFor(inv, owner);
  if (!db) return {nullptr, db.error()};
  // One ops notify run per operations file, urgent or digest (both mail its
  // untold events): a second would mail them again.
  auto mailing = mailLock(ctx, inv.StringFlag("ops"), Mailing::Operations, dry_run, deps, streams.Stderr);
  if (!mailing) return {nullptr, mailing.error()};
  const base::Time now = deps.now();
  auto result = std::make_shared<OpsNotifyResult>();
  result->dry_run = dry_run;

  // Only open events of the "unit" source are checked, and of those only unit_failed ones. All the
  // units that run fine again are closed by ID in one Resolve, with the same `now` the mailing
  // uses.
  auto units = db->OpenEvents(ctx, "unit");
  if (!units) return {nullptr, units.error()};
  const std::string path = deps.Env("PATH");
  for (const opslog::Event& e : *units) {
    if (e.Kind == "unit_failed" && unitRanFine(ctx, e.Subject, path)) result->closed.push_back(e.ID);
  }
  if (!result->closed.empty()) {
    if (auto st = db->Resolve(ctx, result->closed, now); !st) return {nullptr, st.error()};
  }
  // What a receptor's answer settled since the last mirror is not mailed as
  // open. A ledger that does not read is left out: the rest is mailed, and
  // the run then fails naming it.
  std::vector<notify::UnreadLedger> unread;
  // Without --ledgers, nothing is settled and no ledger can be unread. SettleMirrored returns the
  // ledgers it could not read instead of failing, so the run goes on to mail; only its own error
  // stops the run.
  if (!ledgers.empty()) {
    auto settled = notify::SettleMirrored(ctx, *db, ledgers, now);
    if (!settled) return {nullptr, settled.error()};
    unread = std::move(*settled);
  }

  std::optional<notify::Digest> digest;
  // --digest without --accounts leaves the digest's Funnel unset. With --accounts, the funnel is
  // measured over yesterday alone, a span of one day.
  if (inv.BoolFlag("digest")) {
    digest.emplace();
    if (!inv.StringFlag("accounts").empty()) {
      const std::string yesterday = funnel::Yesterday(now);
      auto span = funnel::Days(yesterday, yesterday);
      if (!span) return {nullptr, span.error()};
      auto report = funnel::Measure(ctx, FunnelSources(inv), span->From, span->To, now);
      if (!report) return {nullptr, report.error()};
      digest->Funnel = std::move(*report);
    }
  }

  const notify::SES mailer = sesFromEnvironment(deps, access);
  notify::Sent sent;
  auto st = notify::NotifyOps(ctx, *db, mailer, now, digest, config, dry_run, &sent);
  // The mails and the event count are copied before the status is checked, so a failed run still
  // shows what it tried to send.
  for (const notify::Mail& m : sent.Mails) result->mails.push_back({m.To, m.Subject, m.Text});
  result->events = sent.Alerts;
  if (!st) {
    // Each mailing failure keeps the partial result and sets the flag that WriteOpsNotify reads:
    // not_sent prints "could not mail" and may_have_gone prints "may have mailed".
    if (base::Is(st.error(), notify::ErrNewsNotMarked)) {
      // Nothing went: the mark is written before the one mail of the run.
      result->not_sent = true;
      // DiskHint's hint is used when it gives one; otherwise InternalFailure's hint is used.
      std::string hint = DiskHint(st.error(), "run the same command again, which mails them");
      if (hint.empty()) hint = InternalFailure(st.error()).hint;
      // A disk refused for its room says so already.
      std::string message = st.error().message();
      // A message that does not already end in "nothing was sent" gets "; nothing was mailed"
      // added.
      if (!message.ends_with("nothing was sent")) message += "; nothing was mailed";
      return {result, Fail("internal", std::move(message), hint)};
    }
    if (base::Is(st.error(), notify::ErrNotSent)) {
      result->not_sent = true;
      // ErrMarkKept, tested on the same error, picks the tail of the message: either the events
      // stay marked told, or they are mailed on the next run.
      return {result, mailFailed(st.error(), "check the SES credentials and the sender's identity",
                                 base::Is(st.error(), notify::ErrMarkKept)
                                     ? "; its events stay marked told, as the mark written before the mail could "
                                       "not be taken back: the urgent mail does not tell them again, and the next "
                                       "digest lists those still open"
                                     : "; the events are mailed on the next run")};
    }
    if (base::Is(st.error(), notify::ErrMayHaveGone)) {
      result->may_have_gone = true;
      return {result, mailFailed(st.error(), "check the SES credentials and the sender's identity",
                                 "; its events count as told, and the next digest lists those still open")};
    }
    return {result, st.error()};
  }
  // stoppedRun is asked only after a successful mailing, and its failure comes before any report
  // of unread ledgers.
  if (auto stopped = stoppedRun(ctx, "; the events it mailed are marked told, and a rerun mails none of them again")) {
    return {result, *stopped};
  }
  if (!unread.empty()) {
    // rest is empty when no mail was made, "; the rest would be mailed" under dry run, and "; the
    // rest was mailed" otherwise.
    const std::string_view rest = result->mails.empty() ? ""
                                  : dry_run              ? "; the rest would be mailed"
                                                         : "; the rest was mailed";
    return {result, unreadLedgers(unread, rest)};
  }
  return {result, std::nullopt};
}

void WriteOpsNotify(Writer& w, const Record& result) {
  // A result of another type writes nothing.
  const auto* r = dynamic_cast<const OpsNotifyResult*>(&result);
  if (!r) return;
  std::string out;
  // The closed units come first, then "nothing to tell" when there are no mails.
  for (int64_t id : r->closed) out += base::Format("closed #%d: its unit ran fine again\n", id);
  if (r->mails.empty()) out += "nothing to tell\n";
  for (const OpsMail& m : r->mails) {
    // The verb is chosen in this order: dry_run, then not_sent, then may_have_gone, and "mailed"
    // otherwise.
    const std::string_view done = r->dry_run         ? "would mail"
                                  : r->not_sent      ? "could not mail"
                                  : r->may_have_gone ? "may have mailed"
                                                     : "mailed";
    out += base::Format("%s to %s: %s\n", done, base::EscapeControls(base::Join(m.to, ", ")),
                        base::EscapeControls(m.subject));
    // Only a dry run prints each mail's full text, set off by a blank line; recipients and
    // subjects are always escaped.
    if (r->dry_run) out += base::Format("\n%s\n", m.text);
  }
  (void)w.Write(out);
}

// The example is built with notify's own helpers, so its subject and text follow their current
// wording. Dereferencing ServerNotice requires that host-check raises backup_down.
RecordPtr OpsNotifyExample() {
  // The urgent mail of one event the host's check raised, as notify writes it.
  const base::Time opened = base::FromCivil(2026, 11, 7, 15, 0, 0, 0, 0);
  const std::vector<opslog::Event> news = {{.ID = 3,
                                            .Source = "host-check",
                                            .Kind = "backup_down",
                                            .Subject = "litestream",
                                            .Audience = "orvalia",
                                            .Message = "litestream.service is inactive",
                                            .Notice = *notify::ServerNotice("host-check", "backup_down", "litestream"),
                                            .OpenedAt = opened,
                                            .SeenAt = opened}};
  auto r = std::make_shared<OpsNotifyResult>();
  r->mails.push_back({{"ops@orvalia.uy"},
                      "tesk: " + notify::opsSummary(news),
                      notify::opsDigestText(false, "", news, {}, "/data/ops/ops.sqlite")});
  r->events = 1;
  return r;
}

void writeOpsEvents(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const OpsEventsResult*>(&result);
  if (!r) return;
  // An empty result writes only "no events".
  if (r->events.empty()) {
    (void)w.Write("no events\n");
    return;
  }
  // Outside text on one line each: control characters escaped, a line feed
  // of a message shown as a line break indented under its event.
  auto shown = [](std::string_view s) {
    std::vector<std::string> lines;
    for (std::string_view line : base::Split(s, "\n")) lines.push_back(base::EscapeControls(line));
    return base::Join(lines, "\n    ");
  };
  std::string out;
  for (const opslog::Event& e : r->events) {
    // Each line reads "#id scope kind (subject) from source, since opened, state, told: message".
    // An empty scope prints as "server". Example: "#3 server backup_stale (/data/ops/ops.sqlite)
    // from host-check, since …, open, not told: the copy in S3 is 2h10m behind".
    const std::string state = e.Open() ? std::string("open") : "resolved " + calendar::Instant(e.ResolvedAt);
    // A NotifiedAt of zero is printed as "not told".
    const std::string told =
        e.NotifiedAt == base::Time{} ? std::string("not told") : "told " + calendar::Instant(e.NotifiedAt);
    out += base::Format("#%d %s %s (%s) from %s, since %s, %s, %s: %s\n", e.ID,
                        e.Scope.empty() ? std::string("server") : shown(e.Scope), shown(e.Kind), shown(e.Subject),
                        shown(e.Source), calendar::Instant(e.OpenedAt), state, told, shown(e.Message));
    // A review, when there is one, adds an indented second line with who reviewed the event, when,
    // and what came of it.
    if (e.Review) {
      out += base::Format("  reviewed by %s at %s: %s\n", shown(e.Review->By), calendar::Instant(e.Review->At),
                          shown(e.Review->Outcome));
    }
  }
  (void)w.Write(out);
}

// A single event whose ResolvedAt, NotifiedAt and Review are left at their defaults.
RecordPtr OpsEventsExample() {
  auto r = std::make_shared<OpsEventsResult>();
  const base::Time opened = base::FromCivil(2026, 11, 7, 12, 0, 0, 0, 0);
  r->events.push_back({.ID = 3,
                       .Source = "host-check",
                       .Kind = "backup_stale",
                       .Subject = "/data/ops/ops.sqlite",
                       .Audience = "orvalia",
                       .Message = "the copy in S3 is 2h10m behind",
                       .Notice = *notify::ServerNotice("host-check", "backup_stale", "/data/ops/ops.sqlite"),
                       .OpenedAt = opened,
                       .SeenAt = opened});
  return r;
}

}  // namespace tesk::cli
