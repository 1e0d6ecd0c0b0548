/*
 * Carries out the operator's chat commands: purge, inbox, review, overdue, post and spend. Each
 * Run function checks its flags first and fails with a usage error before opening anything. It
 * then opens the chat database through openChat, and the accounts or ops database where needed. It
 * returns a RunOutcome that pairs a Record subclass with an optional failure. The matching Write
 * function renders that record as text, ToJSON gives its JSON form, and the Example function
 * builds a fixed sample of it. Commands with --dry-run call the same database method on DryRun()
 * of the open handle instead of on the handle moved out of its Result.
 */
#include "internal/cli/chat_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "internal/accounts/accounts.hpp"
#include "internal/assistant/assistant.hpp"
#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/ops_commands.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cli {

using base::json::Value;

namespace {

// Hint attached to every usage failure that dayCount returns.
constexpr std::string_view kDaysHint = "pass a number of days; 7 when left out";
// One day of 86,400 seconds in nanoseconds, which is 86,400,000,000,000. The literal is built as
// int64_t so that the product cannot overflow int.
constexpr int64_t kNanosPerDay = int64_t{86'400} * 1'000'000'000;
// Upper limit for --text, counted in runes by RuneCount and not in bytes.
constexpr size_t kMaxPost = 4000;

// `days` × 24 hours, when that and `now` less it are instants there can be.
std::optional<base::Duration> daySpan(int64_t days, base::Time now) {
  // The multiplication overflows from 106,752 days on, because INT64_MAX is about 9.22e18 ns and
  // that many days is just over it. The subtraction fails when now less the span would fall before
  // the earliest representable instant. The value in `since` is computed only for that check.
  int64_t span = 0, since = 0;
  if (__builtin_mul_overflow(days, kNanosPerDay, &span) ||
      __builtin_sub_overflow(now.time_since_epoch().count(), span, &since)) {
    return std::nullopt;
  }
  return base::Duration(span);
}

// A day count flag: 1 or more, and few enough for a date.
base::Result<base::Duration> dayCount(const Invocation& inv, std::string_view flag, base::Time now) {
  // Counts below 1 are rejected before daySpan runs, so daySpan only ever sees positive days.
  // Callers get the span back, not the count, and read the count again through IntFlag when they
  // need it.
  const int64_t days = inv.IntFlag(flag);
  if (days < 1) return base::Fail(Fail("usage", base::Format("--%s must be 1 or more", flag), std::string(kDaysHint)));
  auto span = daySpan(days, now);
  if (!span) {
    return base::Fail(Fail("usage", base::Format("--%s %d is more days than a date can hold", flag, days),
                           std::string(kDaysHint)));
  }
  return *span;
}

// A float as Go's JSON encoder writes it: the shortest text that reads
// back, in plain decimals between 1e-6 and 1e21.
Value jsonFloat(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero stays fixed, giving "0". A magnitude such as 0.1302 prints as "0.1302", while 1e-7 or
  // 1e21 switch to scientific notation. to_chars without a precision writes the shortest text that
  // reads back as the same double.
  const auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  // The buffer holds any fixed value below 1e21, so this branch only guards against to_chars
  // reporting an error.
  if (ec != std::errc()) return Value::Int(0);
  return Value::Number(std::string(buf, end));
}

// Keeps the findings' order. An empty list encodes as an empty JSON array.
Value findingsJSON(const std::vector<chatlog::Finding>& findings) {
  Value list = Value::Array();
  for (const chatlog::Finding& f : findings) list.Push(base::record::Encode(f));
  return list;
}

// Empty text shows as "none yet". Anything else has its control characters escaped before it
// reaches the terminal.
std::string orNone(std::string_view s) { return s.empty() ? "none yet" : base::EscapeControls(s); }

}  // namespace

// ---- shared ----

base::Result<chatlog::DB> openChat(const std::string& path) {
  constexpr std::string_view kHint = "check the --chat path and that its disk is mounted; tesk-api --chat makes it";
  struct stat st {};
  // lstat looks at the path itself without following a link, so a missing path fails here before
  // any open is attempted.
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(Fail("chat_not_found", "no chat database at " + path, std::string(kHint)));
  }
  // A symbolic link that leads nowhere (its disk not mounted, say) is no
  // database either: opening would make one where it leads.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code err;
    // The error_code form does not throw. If the link cannot be read, the target prints as an
    // empty string.
    const std::string target = std::filesystem::read_symlink(path, err).string();
    return base::Fail(Fail("chat_not_found",
                           base::Format("no chat database at %s, a symbolic link to %s, where there is none", path,
                                        target),
                           std::string(kHint)));
  }
  // Failures from Open are passed up unchanged.
  return chatlog::DB::Open(path);
}

// Keeps the findings created strictly before now less `days`. With days 7, a finding made exactly
// 7 × 24 hours before now is not overdue, and one made a second earlier is.
base::Result<std::vector<chatlog::Finding>> overdueFindings(const std::vector<chatlog::Finding>& findings,
                                                            base::Time now, int64_t days) {
  std::vector<chatlog::Finding> out;
  auto span = daySpan(days, now);
  // When the span does not fit, nothing can be that old, so the result is an empty list rather
  // than a failure.
  if (!span) return out;  // no finding is that old
  const base::Time limit = now - *span;
  for (const chatlog::Finding& f : findings) {
    auto at = base::ParseRFC3339(f.CreatedAt);
    // A single unparsable CreatedAt fails the whole call. The error names that finding's kind and
    // id.
    if (!at) return base::Fail(base::Errorf("%s %d: created_at %q: %w", f.Kind, f.ID, f.CreatedAt, at.error()));
    if (at->instant < limit) out.push_back(f);
  }
  return out;
}

// The list must not be empty, because front() is read. RunChatOverdue calls this only when there
// is at least one overdue finding.
opslog::Found overdueEvent(const std::vector<chatlog::Finding>& overdue, int64_t days) {
  const size_t n = overdue.size();
  // The first finding's CreatedAt cut to 10 runes, which is the date part of an RFC 3339 stamp.
  const std::string oldest(base::TruncateRunes(overdue.front().CreatedAt, 10));
  // Message is the English text and Notice the Spanish one. Count picks the singular or plural
  // wording from n and days, and n == 1 also changes the phrasing before the date.
  return opslog::Found{
      .Kind = "chat_review_overdue",
      .Subject = "chat",
      .Message =
          base::Format("%s unreviewed for more than %s, the oldest from %s",
                       base::Count(static_cast<int64_t>(n), "doubt or thumbs down", "doubts and thumbs down"),
                       base::Count(days, "day", "days"), oldest),
      .Notice = base::Format("Hay %s o 👎 del asistente sin revisar hace más de %s; %s del %s. Verlas con "
                             "tesk-server chat inbox y marcar cada una con tesk-server chat review.",
                             base::Count(static_cast<int64_t>(n), "duda", "dudas"), base::Count(days, "día", "días"),
                             n == 1 ? "es" : "la más vieja es", oldest),
  };
}

// ---- chat purge ----

Value ChatPurgeResult::ToJSON() const {
  // Starts from the encoded purge summary and adds the four run fields beside its keys.
  Value out = base::record::Encode(purged);
  out.Add("max_delay_days", Value::Int(max_delay_days));
  out.Add("model", Value::Bool(model));
  out.Add("visitor_days", Value::Int(visitor_days));
  out.Add("visitors_deleted", Value::Int(visitors_deleted));
  return out;
}

RunOutcome RunChatPurge(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Wires in the real model maker. RunChatPurgeWith takes the maker as a parameter so that another
  // caller can pass a different one.
  return RunChatPurgeWith(ctx, inv, [](const std::string& key) { return chat::NewAnthropic(key); });
}

RunOutcome RunChatPurgeWith(const base::Context& ctx, const Invocation& inv, const ModelMaker& make) {
  // Both day flags are checked before the database opens, so a bad flag changes nothing.
  const base::Time now = inv.deps->now();
  auto max_delay = dayCount(inv, "max-delay-days", now);
  if (!max_delay) return {nullptr, max_delay.error()};
  auto idle = dayCount(inv, "visitor-days", now);
  if (!idle) return {nullptr, idle.error()};
  auto db = openChat(inv.StringFlag("chat"));
  if (!db) return {nullptr, db.error()};
  // Visitors idle since before now less --visitor-days are deleted first. If Purge fails later,
  // they stay deleted and their count is still reported.
  auto deleted = db->DeleteIdleVisitors(ctx, now - *idle, now);
  if (!deleted) return {nullptr, deleted.error()};
  std::unique_ptr<chat::Model> model;
  // With no key in the environment, no model is made and Purge receives a null pointer. The
  // `model` field records whether a model was present, including when the maker returned none.
  if (const std::string key = inv.deps->Env("ANTHROPIC_API_KEY"); !key.empty()) model = make(key);
  auto result = std::make_shared<ChatPurgeResult>();
  auto st = chat::Purge(ctx, *db, model.get(), now, *max_delay, result->purged);
  // Records the raw flag counts, not the spans derived from them.
  result->max_delay_days = inv.IntFlag("max-delay-days");
  result->model = model != nullptr;
  result->visitor_days = inv.IntFlag("visitor-days");
  result->visitors_deleted = *deleted;
  // The result goes back even on failure, so the caller still sees what was purged.
  if (!st) {
    // Everything due is wiped; only the log still holds the old pages,
    // which the next purge flushes: no fault of the program.
    if (st.error().message().starts_with(chatlog::ErrNotFlushed.text())) {
      return {result, Fail("internal", st.error().message(),
                           "another process kept the chat database in use; the histories listed are wiped, and the "
                           "next purge flushes their old text out of the database's log")};
    }
    return {result, st.error()};
  }
  return {result, std::nullopt};
}

void WriteChatPurge(Writer& w, const Record& result) {
  // A record of any other type produces no output.
  const auto* r = dynamic_cast<const ChatPurgeResult*>(&result);
  if (!r) return;
  // Reports only the sizes of the three purge lists, then one line for each waiting deletion.
  std::string out = base::Format("idle visitors deleted %d, recorded and wiped %d, wiped without a record %d, waiting %d\n",
                                 r->visitors_deleted, r->purged.Recorded.size(), r->purged.Unrecorded.size(),
                                 r->purged.Waiting.size());
  for (const chat::Waiting& wt : r->purged.Waiting) {
    out += base::Format("deletion %d waits, wiped by %s: %s\n", wt.Deletion, wt.WipeBy, base::EscapeControls(wt.Reason));
  }
  (void)w.Write(out);
}

RecordPtr ChatPurgeExample() {
  auto r = std::make_shared<ChatPurgeResult>();
  r->purged.Recorded = {12};
  r->purged.Waiting = {{13, "2026-11-11T10:30:00-03:00", "the model failed: 529 Overloaded"}};
  r->max_delay_days = 7;
  r->model = true;
  r->visitor_days = 7;
  r->visitors_deleted = 2;
  return r;
}

// ---- chat inbox ----

Value ChatInboxResult::ToJSON() const {
  Value out = Value::Object();
  out.Add("findings", findingsJSON(findings));
  return out;
}

// A failure from openChat returns no record. A failure from Findings returns the empty result
// alongside the error.
RunOutcome RunChatInbox(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto db = openChat(inv.StringFlag("chat"));
  if (!db) return {nullptr, db.error()};
  auto result = std::make_shared<ChatInboxResult>();
  // --all is passed straight to Findings.
  auto findings = db->Findings(ctx, inv.BoolFlag("all"));
  if (!findings) return {result, findings.error()};
  result->findings = std::move(*findings);
  return {result, std::nullopt};
}

void WriteChatInbox(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ChatInboxResult*>(&result);
  if (!r) return;
  // An empty inbox prints a single line, not an empty output.
  if (r->findings.empty()) {
    (void)w.Write("nothing to review\n");
    return;
  }
  std::string out;
  for (const chatlog::Finding& f : r->findings) {
    out += base::Format("%s %d, %s %s, thread %d, message %d, %s\n", f.Kind, f.ID, base::EscapeControls(f.RUC),
                        base::EscapeControls(f.Environment), f.Thread, f.Message, base::EscapeControls(f.CreatedAt));
    // Doubts show the question and what was missing. Every other kind shows its comment instead.
    if (f.Kind == "doubt") {
      out += base::Format("  question: %s\n  missing: %s\n", base::EscapeControls(f.Question),
                          base::EscapeControls(f.Missing));
    } else {
      out += base::Format("  comment: %s\n", orNone(f.Comment));
    }
    out += base::Format("  asked: %s\n  answer: %s\n", orNone(f.Asked), orNone(f.Answer));
    // The review line appears only once the finding has a review.
    if (f.Review) {
      out += base::Format("  reviewed by %s at %s: %s\n", base::EscapeControls(f.Review->By),
                          base::EscapeControls(f.Review->At), base::EscapeControls(f.Review->Outcome));
    }
  }
  (void)w.Write(out);
}

RecordPtr ChatInboxExample() {
  auto r = std::make_shared<ChatInboxResult>();
  r->findings.push_back({.Kind = "feedback",
                         .ID = 1,
                         .Thread = 1,
                         .Message = 8,
                         .RUC = "210000000019",
                         .Environment = "testing",
                         .CreatedAt = "2026-11-04T11:12:09-03:00",
                         .Comment = "No me dejó exportar el mes a Excel.",
                         .Asked = "¿Cómo exporto las ventas de octubre?",
                         .Answer = "Todavía no puedo exportar: probá con tesk month spreadsheet."});
  return r;
}

// ---- chat review ----

Value ChatReviewResult::ToJSON() const {
  Value out = Value::Object();
  out.Add("kind", Value::String(kind));
  out.Add("id", Value::Int(id));
  out.Add("review", base::record::Encode(review));
  // The dry_run key appears only when it is true. A real run omits it.
  if (dry_run) out.Add("dry_run", Value::Bool(true));
  return out;
}

RunOutcome RunChatReview(const base::Context& ctx, const Invocation& inv, Streams&) {
  const int64_t doubt = inv.IntFlag("doubt"), feedback = inv.IntFlag("feedback");
  // Exactly one of the two must be at least 1. Both set, say --doubt 3 --feedback 2, gives true ==
  // true. Neither set gives false == false. Either way the usage failure follows.
  if ((doubt >= 1) == (feedback >= 1)) {
    return {nullptr, Fail("usage", "give one of --doubt or --feedback, with an id from 1 up",
                          "tesk-server chat inbox lists the ids")};
  }
  const std::string kind = doubt >= 1 ? "doubt" : "feedback";
  const int64_t id = doubt >= 1 ? doubt : feedback;
  // Both values are trimmed, so text made only of spaces is treated as empty and rejected.
  const std::string by(base::TrimSpace(inv.StringFlag("by")));
  const std::string outcome(base::TrimSpace(inv.StringFlag("outcome")));
  if (by.empty() || outcome.empty()) {
    return {nullptr,
            Fail("usage", "--by and --outcome must not be empty", "say who reviewed it and what came of it")};
  }
  const std::string path = inv.StringFlag("chat");
  auto db = openChat(path);
  if (!db) return {nullptr, db.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  // A dry run calls ReviewFinding on db->DryRun(). Otherwise the database is moved into the
  // temporary, so `db` must not be used after this line.
  auto review = (dry_run ? db->DryRun() : std::move(*db)).ReviewFinding(ctx, kind, id, by, outcome, inv.deps->now());
  if (!review) {
    // A missing finding becomes finding_not_on_record. Its hint lists every finding, reviewed ones
    // included, from the same database path.
    if (base::Is(review.error(), chatlog::ErrNotFound)) {
      return {nullptr, Fail("finding_not_on_record", base::Format("no %s %d in the chat database", kind, id),
                            "tesk-server chat inbox --all --chat " + path)};
    }
    return {nullptr, review.error()};
  }
  auto result = std::make_shared<ChatReviewResult>();
  result->kind = kind;
  result->id = id;
  result->review = std::move(*review);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteChatReview(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ChatReviewResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s %s %d: %s, %s\n", r->dry_run ? "would mark reviewed" : "reviewed", r->kind, r->id,
                             base::EscapeControls(r->review.By), base::EscapeControls(r->review.Outcome)));
}

RecordPtr ChatReviewExample() {
  auto r = std::make_shared<ChatReviewResult>();
  r->kind = "feedback";
  r->id = 1;
  r->review = {"2026-11-04T15:20:00-03:00", "renzo", "prompt v4 (5.5, 5.6), cases exportar-01 to 03"};
  return r;
}

// ---- chat overdue ----

Value ChatOverdueResult::ToJSON() const {
  Value out = Value::Object();
  out.Add("days", Value::Int(days));
  out.Add("overdue", findingsJSON(overdue));
  // With no event opened, "event" is still present as a JSON null.
  out.Add("event", event ? opslog::RecordEncode(*event) : Value());
  if (dry_run) out.Add("dry_run", Value::Bool(true));
  return out;
}

RunOutcome RunChatOverdue(const base::Context& ctx, const Invocation& inv, Streams&) {
  const base::Time now = inv.deps->now();
  // dayCount only validates here and its span is dropped. The count is read again because
  // overdueFindings and overdueEvent take days, not a Duration.
  if (auto span = dayCount(inv, "days", now); !span) return {nullptr, span.error()};
  const int64_t days = inv.IntFlag("days");
  auto chat_db = openChat(inv.StringFlag("chat"));
  if (!chat_db) return {nullptr, chat_db.error()};
  // Passes false, the value that --all left off gives in inbox.
  auto findings = chat_db->Findings(ctx, false);
  if (!findings) return {nullptr, findings.error()};
  auto overdue = overdueFindings(*findings, now, days);
  if (!overdue) return {nullptr, overdue.error()};
  // The ops database opens only after the chat side has succeeded.
  auto ops = openOps(inv.StringFlag("ops"));
  if (!ops) return {nullptr, ops.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  std::vector<opslog::Found> found;
  // When nothing is overdue, Report still runs, with an empty list for this source and scope.
  if (!overdue->empty()) found.push_back(overdueEvent(*overdue, days));
  auto open = (dry_run ? ops->DryRun() : std::move(*ops))
                  .Report(ctx, opslog::SourceChatReview, "chat", found, now);
  if (!open) return {nullptr, open.error()};
  auto result = std::make_shared<ChatOverdueResult>();
  result->days = days;
  result->overdue = std::move(*overdue);
  // Only the first event that Report returns is kept in the result.
  if (!open->empty()) result->event = open->front();
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteChatOverdue(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ChatOverdueResult*>(&result);
  if (!r) return;
  if (r->overdue.empty()) {
    (void)w.Write(base::Format("nothing unreviewed for more than %s\n", base::Count(r->days, "day", "days")));
    return;
  }
  std::string out =
      base::Format("%d unreviewed for more than %s, the oldest from %s\n", r->overdue.size(),
                   base::Count(r->days, "day", "days"), base::EscapeControls(r->overdue.front().CreatedAt));
  if (r->event) out += base::Format("event %d open\n", r->event->ID);
  (void)w.Write(out);
}

RecordPtr ChatOverdueExample() {
  auto r = std::make_shared<ChatOverdueResult>();
  r->days = 7;
  r->overdue.push_back({.Kind = "doubt",
                        .ID = 4,
                        .Thread = 3,
                        .Message = 21,
                        .RUC = "210000000019",
                        .Environment = "production",
                        .CreatedAt = "2026-11-02T10:04:51-03:00",
                        .Question = "¿Qué tasa de IVA lleva un servicio de transporte?",
                        .Missing = "la tasa del transporte de pasajeros"});
  const opslog::Found f = overdueEvent(r->overdue, 7);
  const base::Time opened = base::FromCivil(2026, 11, 10, 12, 0, 0, 0, 0);
  r->event = opslog::Event{.ID = 9,
                           .Source = std::string(opslog::SourceChatReview),
                           .Scope = "chat",
                           .Kind = f.Kind,
                           .Subject = f.Subject,
                           .Audience = "orvalia",
                           .Message = f.Message,
                           .Notice = f.Notice,
                           .OpenedAt = opened,
                           .SeenAt = opened};
  return r;
}

// ---- chat post ----

Value ChatPostResult::ToJSON() const {
  Value out = Value::Object();
  out.Add("ruc", Value::String(ruc));
  out.Add("environment", Value::String(environment));
  out.Add("text", Value::String(text));
  out.Add("author", Value::String(author));
  Value list = Value::Array();
  for (const ChatPostTarget& t : posted) {
    Value item = Value::Object();
    item.Add("email", Value::String(t.email));
    item.Add("thread", Value::Int(t.thread));
    item.Add("message", Value::Int(t.message));
    list.Push(std::move(item));
  }
  out.Add("posted", std::move(list));
  if (dry_run) out.Add("dry_run", Value::Bool(true));
  return out;
}

RunOutcome RunChatPost(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string ruc = inv.StringFlag("ruc");
  // Validation runs in a fixed order: RUC, then text, then environment. Only after all three pass
  // is the accounts database opened.
  if (!ruc::Valid(ruc)) {
    return {nullptr, Fail("usage", base::Format("--ruc %q is not a valid RUC: %s", ruc, ruc::Fault(ruc)),
                          "12 digits, the last one its check digit")};
  }
  const std::string text(base::TrimSpace(inv.StringFlag("text")));
  // The length is counted in runes after trimming. A text of 4,000 accented letters passes even
  // though it takes more bytes than that.
  if (const size_t n = base::RuneCount(text); n < 1 || n > kMaxPost) {
    return {nullptr,
            Fail("usage", base::Format("--text must have 1 to %d characters", kMaxPost), "write the message in --text")};
  }
  const std::string environment = inv.StringFlag("environment");
  // An empty environment is allowed, as the hint explains.
  if (environment != "" && environment != "testing" && environment != "production") {
    return {nullptr,
            Fail("usage", "--environment must be testing or production", "leave it out for an emisor in alta")};
  }
  const std::string accounts_path = inv.StringFlag("accounts");
  const accounts::Caller caller = operatorCaller(*inv.deps);
  std::vector<accounts::Member> targets;
  // The email is trimmed and lowercased. It is then compared exactly with each member's stored
  // Email.
  const std::string email = base::ToLower(base::TrimSpace(inv.StringFlag("email")));
  {
    // The accounts handle lives only inside this block, so it is released before the chat database
    // opens.
    auto adb = openAccounts(accounts_path, false, *inv.deps);
    if (!adb) return {nullptr, adb.error()};
    auto members = (*adb)->Members(ctx, caller, ruc);
    if (!members) return {nullptr, accountsError(members.error())};
    for (accounts::Member& m : *members) {
      // Disabled members are never targets. With no --email, every enabled member of the emisor is
      // a target.
      if (!m.Disabled && (email.empty() || m.Email == email)) targets.push_back(std::move(m));
    }
  }
  // The message adds " is <email>" only when an email narrowed the search. The hint quotes both
  // values with ShellWord so that it can be pasted into a shell.
  if (targets.empty()) {
    return {nullptr, Fail("not_on_record",
                          base::Format("no enabled person with a role on emisor %s%s", ruc,
                                       email.empty() ? "" : " is " + email),
                          "tesk-server user list --accounts " + base::ShellWord(accounts_path) + " --ruc " +
                              base::ShellWord(ruc))};
  }
  auto db = openChat(inv.StringFlag("chat"));
  if (!db) return {nullptr, db.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  auto result = std::make_shared<ChatPostResult>();
  result->ruc = ruc;
  result->environment = environment;
  result->text = text;
  result->author = caller.Actor();
  result->dry_run = dry_run;
  // User ids follow the order of the targets. The loop below pairs the i-th posted entry with the
  // i-th target's email, so PostEach must return one entry per user, in the same order.
  std::vector<int64_t> users;
  for (const accounts::Member& m : targets) users.push_back(m.UserID);
  // Same dry-run pattern as in review: with --dry-run the call goes to DryRun(), otherwise the
  // database is moved in.
  auto posted = (dry_run ? db->DryRun() : std::move(*db))
                    .PostEach(ctx, users, ruc, environment, text, result->author, inv.deps->now());
  if (!posted) return {nullptr, posted.error()};
  for (size_t i = 0; i < targets.size(); ++i) {
    result->posted.push_back({targets[i].Email, (*posted)[i].Thread, (*posted)[i].Message});
  }
  return {result, std::nullopt};
}

void WriteChatPost(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ChatPostResult*>(&result);
  if (!r) return;
  std::string out;
  for (const ChatPostTarget& t : r->posted) {
    out += base::Format("%s %s, thread %d, message %d\n", r->dry_run ? "would post to" : "posted to",
                        base::EscapeControls(t.email), t.thread, t.message);
  }
  (void)w.Write(out);
}

RecordPtr ChatPostExample() {
  auto r = std::make_shared<ChatPostResult>();
  r->ruc = "211111110015";
  r->text = "Hola, soy Renzo de Orvalia. Ya vimos tu certificado: te escribimos mañana para elegir el día de corte.";
  r->author = "operator:renzo";
  r->posted.push_back({"ana@example.com", 7, 120});
  return r;
}

// ---- chat spend ----

namespace {

// The token counts go out as integers. The dollar amount goes through jsonFloat.
Value spendPartJSON(const ChatSpendPart& p) {
  Value out = Value::Object();
  out.Add("answers", Value::Int(p.answers));
  out.Add("fixed_answers", Value::Int(p.fixed_answers));
  out.Add("input_tokens", Value::Int(p.input_tokens));
  out.Add("output_tokens", Value::Int(p.output_tokens));
  out.Add("cache_read_input_tokens", Value::Int(p.cache_read_input_tokens));
  out.Add("cache_creation_input_tokens", Value::Int(p.cache_creation_input_tokens));
  out.Add("usd", jsonFloat(p.usd));
  return out;
}

// The budget's text read as a number of dollars above 0; none otherwise.
std::optional<double> readBudget(std::string_view text) {
  std::string_view digits = text;
  // A single leading '+' is dropped because from_chars does not accept it. Text that still starts
  // with a sign after that, such as "-1", "++1" or "+-1", is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed, so "2.5x" fails. "inf" and "nan" parse but fail isfinite, and
  // !(v > 0) rejects zero. For example, "+2.5" yields 2.5 and "0" yields nothing.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

}  // namespace

Value ChatSpendResult::ToJSON() const {
  Value out = Value::Object();
  out.Add("day", Value::String(day));
  out.Add("visitors", spendPartJSON(visitors));
  out.Add("emisores", spendPartJSON(emisores));
  out.Add("budget_usd", jsonFloat(budget_usd));
  out.Add("over_budget", Value::Bool(over_budget));
  return out;
}

RunOutcome RunChatSpend(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string budget_text = inv.StringFlag("budget-usd");
  const auto budget = readBudget(budget_text);
  if (!budget) {
    return {nullptr, Fail("usage", base::Format("--budget-usd %q is not more than 0", budget_text),
                          "a number of dollars, such as 1 or 2.5")};
  }
  std::string day = inv.StringFlag("day");
  // When --day is left out, the day that now falls on is used.
  if (day.empty()) day = calendar::Day(inv.deps->now());
  std::optional<base::Time> from;
  // The day must both pass IsDay and have a start. A failure at either step leaves `from` empty
  // and leads to the usage failure below.
  if (calendar::IsDay(day)) {
    if (auto start = calendar::StartOfDay(day)) from = *start;
  }
  int64_t to_ns = 0;
  // The window ends 24 hours after the start of the day. An overflow in that sum is reported as a
  // bad day, the same way as text that is not a day.
  if (!from || __builtin_add_overflow(from->time_since_epoch().count(), kNanosPerDay, &to_ns)) {
    return {nullptr, Fail("usage", base::Format("--day %q is not a day", day), "AAAA-MM-DD, such as 2026-11-07")};
  }
  auto db = openChat(inv.StringFlag("chat"));
  if (!db) return {nullptr, db.error()};
  auto rows = db->SpendBetween(ctx, *from, base::Time(base::Duration(to_ns)));
  if (!rows) return {nullptr, rows.error()};
  auto result = std::make_shared<ChatSpendResult>();
  result->day = day;
  result->budget_usd = *budget;
  for (const chatlog::Spend& s : *rows) {
    // Rows marked Visitor add to the visitors' part, and all others add to the emisores' part.
    ChatSpendPart& p = s.Visitor ? result->visitors : result->emisores;
    (s.Model.empty() ? p.fixed_answers : p.answers) += s.Answers;
    p.input_tokens += s.Usage.Input;
    p.output_tokens += s.Usage.Output;
    p.cache_read_input_tokens += s.Usage.CacheRead;
    p.cache_creation_input_tokens += s.Usage.CacheWrite;
    p.usd += assistant::AnswerCostUSD(
        s.Model, {s.Usage.Input, s.Usage.Output, s.Usage.CacheRead, s.Usage.CacheWrite});
  }
  // Only the visitors' spend is compared with the budget, and reaching it exactly counts as over.
  // With a budget of 1, a spend of 1.0 is over and 0.9999 is not.
  result->over_budget = result->visitors.usd >= result->budget_usd;
  return {result, std::nullopt};
}

void WriteChatSpend(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ChatSpendResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s visitors USD %.4f of %.2f in %s, %d without the model%s\n"
                             "%s emisores USD %.4f in %s\n",
                             r->day, r->visitors.usd, r->budget_usd,
                             base::Count(r->visitors.answers, "answer", "answers"), r->visitors.fixed_answers,
                             r->over_budget ? ", past the budget: answering without the model" : "", r->day,
                             r->emisores.usd, base::Count(r->emisores.answers, "answer", "answers")));
}

RecordPtr ChatSpendExample() {
  auto r = std::make_shared<ChatSpendResult>();
  r->day = "2026-11-07";
  r->visitors = {140, 0, 61000, 152000, 2100000, 230000, 0.1302};
  r->emisores = {36, 0, 20000, 41000, 1300000, 90000, 0.0457};
  r->budget_usd = 1;
  return r;
}

}  // namespace tesk::cli
