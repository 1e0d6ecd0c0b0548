/*
 * Keeps chat threads, their messages and sessions, deletions, anonymised records and the doubt and
 * feedback findings in a database opened with foreign keys and secure delete. Every write goes
 * through a Write transaction of the handle. A thread is unique per user, RUC and environment.
 * Deleting it attaches its live messages to a new deletion row and closes its sessions.
 * PendingDeletions then gathers each unwiped deletion with its messages, doubts, feedback and
 * prompt version for the purge, Wipe nulls their words and links an optional record, and
 * Checkpoint empties the write-ahead log. Times are stored as UTC text by stamp and compared as
 * text in queries.
 */
#include "internal/chatlog/chatlog.hpp"

#include <algorithm>
#include <array>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"

namespace tesk::chatlog {

namespace {

// NULL for an empty text: the columns where the API server writes nothing.
std::optional<std::string_view> nullable(std::string_view s) {
  // An empty text is stored as NULL, and scanMessage reads NULL back as "", so the two round-trip
  // alike.
  if (s.empty()) return std::nullopt;
  return s;
}

// An id of 0 means none and is stored as NULL; scanMessage reads NULL back as 0.
std::optional<int64_t> nullableID(int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

// One message row, every column but id and deletion_id; the new row's id.
base::Result<int64_t> insertMessage(const base::Context& ctx, sys::Tx& tx, const Message& m) {
  // Text is bound as it is, not through nullable, so an empty text is stored as '' while a wiped
  // one is NULL. postSince relies on that difference.
  auto r = tx.Exec(ctx,
                   "INSERT INTO messages (thread_id, session_id, kind, content, text, model, stop_reason, "
                   "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, created_at, author) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   m.ThreadID, nullableID(m.SessionID), m.Kind, nullable(m.Content), m.Text, nullable(m.Model),
                   nullable(m.StopReason), m.Usage.Input, m.Usage.Output, m.Usage.CacheRead, m.Usage.CacheWrite,
                   stamp(m.CreatedAt), nullable(m.Author));
  if (!r) return base::Fail(r.error());
  return r->last_insert_id;
}

// The order of these columns must match the order of the arguments in scanMessage's Scan.
constexpr std::string_view kMessageColumns =
    "id, thread_id, session_id, kind, content, text, model, stop_reason, input_tokens, output_tokens, "
    "cache_read_tokens, cache_write_tokens, created_at, author";

// Nullable columns are scanned into optionals and mapped to empty defaults. A created_at that is
// not a UTC stamp fails the whole row.
base::Result<Message> scanMessage(sys::Scanner& row) {
  Message m;
  std::optional<int64_t> session;
  std::optional<std::string> content, text, model, stop_reason, author;
  std::string created_at;
  if (auto st = row.Scan(m.ID, m.ThreadID, session, m.Kind, content, text, model, stop_reason, m.Usage.Input,
                         m.Usage.Output, m.Usage.CacheRead, m.Usage.CacheWrite, created_at, author);
      !st) {
    return base::Fail(st.error());
  }
  auto at = parseStamp(created_at);
  if (!at) return base::Fail(at.error());
  m.SessionID = session.value_or(0);
  m.Content = content.value_or("");
  m.Text = text.value_or("");
  m.Model = model.value_or("");
  m.StopReason = stop_reason.value_or("");
  m.CreatedAt = *at;
  m.Author = author.value_or("");
  return m;
}

// The messages of deletion `deletion_id`, by id.
base::Result<std::vector<Message>> deletedMessages(const base::Context& ctx, sys::Querier& q, int64_t deletion_id) {
  auto rows = q.Query(ctx, base::Format("SELECT %s FROM messages WHERE deletion_id = ? ORDER BY id", kMessageColumns),
                      deletion_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Message> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    auto m = scanMessage(row);
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// The first column of every row of a query with one bound id.
base::Result<std::vector<std::string>> strings(const base::Context& ctx, sys::Querier& q, std::string_view sql,
                                               int64_t id) {
  auto rows = q.Query(ctx, sql, id);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    std::string s;
    if (auto st = row.Scan(s); !st) return st;
    out.push_back(std::move(s));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Marks the thread's live messages as deleted at `now`; how many.
base::Result<int64_t> deleteThread(const base::Context& ctx, sys::Tx& tx, int64_t thread_id, base::Time now) {
  // Counts live messages first. With none, for example a thread already deleted, it returns 0 and
  // adds no deletion row. Otherwise, in the caller's transaction, it inserts the deletion, points
  // every live message at it and closes open sessions. Example: 5 live messages give one deletion,
  // 5 attached messages and a result of 5; a second call then returns 0.
  int64_t live = 0;
  if (auto st = tx.QueryRow(ctx, "SELECT count(*) FROM messages WHERE thread_id = ? AND deletion_id IS NULL",
                            thread_id)
                    .Scan(live);
      !st) {
    return base::Fail(st.error());
  }
  if (live == 0) return int64_t{0};
  const std::string at = stamp(now);
  auto ins = tx.Exec(ctx, "INSERT INTO deletions (thread_id, requested_at) VALUES (?, ?)", thread_id, at);
  if (!ins) return base::Fail(ins.error());
  if (auto r = tx.Exec(ctx, "UPDATE messages SET deletion_id = ? WHERE thread_id = ? AND deletion_id IS NULL",
                       ins->last_insert_id, thread_id);
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx.Exec(ctx, "UPDATE sessions SET closed_at = ? WHERE thread_id = ? AND closed_at IS NULL", at,
                       thread_id);
      !r) {
    return base::Fail(r.error());
  }
  return live;
}

// Where each kind of finding lives and what it gives for question, missing
// text and comment. Fixed texts of this package, never outside input.
struct findingTable {
  std::string_view kind;
  // The table name and the three expressions below are spliced into readFindings' SQL text, not
  // bound. For feedback, question and missing are the literal '' and only comment comes from the
  // row.
  std::string_view table;
  std::string_view question;
  std::string_view missing;
  std::string_view comment;
};

// This order is the order readFindings appends in. After Findings' stable sort, a doubt and a
// feedback with equal times keep doubt before feedback.
constexpr std::array<findingTable, 2> kFindingTables = {{
    {"doubt", "doubts", "f.question", "f.missing", "''"},
    {"feedback", "feedback", "''", "''", "f.comment"},
}};

// A linear lookup; an unknown kind gives nullptr.
const findingTable* findingTableOf(std::string_view kind) {
  for (const auto& t : kFindingTables) {
    if (t.kind == kind) return &t;
  }
  return nullptr;
}

base::Status readFindings(const base::Context& ctx, sys::Querier& q, const findingTable& t, bool reviewed,
                          std::vector<Finding>& out) {
  // For each finding, the query joins its message and thread. Asked is the text of the latest
  // person message before the finding's message in the same thread, or '' when there is none. With
  // reviewed false, the WHERE clause keeps only findings not yet reviewed.
  const std::string sql = base::Format(
      "SELECT f.id, m.thread_id, m.id, coalesce(t.ruc, ''), t.environment, t.visitor IS NOT NULL, f.created_at, "
      "%s, %s, %s, coalesce(m.text, ''), "
      "coalesce((SELECT p.text FROM messages p WHERE p.thread_id = m.thread_id AND p.kind = 'person' "
      "AND p.id < m.id ORDER BY p.id DESC LIMIT 1), ''), "
      "f.reviewed_at, coalesce(f.reviewed_by, ''), coalesce(f.outcome, '') "
      "FROM %s f JOIN messages m ON m.id = f.message_id JOIN threads t ON t.id = m.thread_id%s ORDER BY f.id",
      t.question, t.missing, t.comment, t.table, reviewed ? "" : " WHERE f.reviewed_at IS NULL");
  auto rows = q.Query(ctx, sql);
  if (!rows) return base::Fail(rows.error());
  return rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Finding f;
    f.Kind = std::string(t.kind);
    std::string created_at;
    std::optional<std::string> reviewed_at;
    chatlog::Review review;
    if (auto st = row.Scan(f.ID, f.Thread, f.Message, f.RUC, f.Environment, f.Visitor, created_at, f.Question,
                           f.Missing, f.Comment, f.Answer, f.Asked, reviewed_at, review.By, review.Outcome);
        !st) {
      return st;
    }
    // shown falls back to the stored text when it is not a UTC stamp, so a row never fails on its
    // date.
    f.CreatedAt = shown(created_at);
    // Review is set only when reviewed_at is non-NULL.
    if (reviewed_at) {
      review.At = shown(*reviewed_at);
      f.Review = std::move(review);
    }
    out.push_back(std::move(f));
    return base::Ok();
  });
}

}  // namespace

// Queries compare stored times as text (created_at >= ?), so every stored time must come from this
// one format for the text order to follow the time order.
std::string stamp(base::Time t) { return base::FormatRFC3339(t, 0); }

base::Result<base::Time> parseStamp(std::string_view s) {
  auto parsed = base::ParseRFC3339(s);
  if (!parsed) return base::Fail(parsed.error());
  // Only stamps ending in Z or z are accepted. A valid stamp with an offset, such as +03:00, is
  // rejected even though it parsed.
  if (s.empty() || (s.back() != 'Z' && s.back() != 'z')) {
    return base::Fail(base::Errorf("parse stamp %q: not in UTC", s));
  }
  return parsed->instant;
}

std::string shown(std::string_view stored) {
  auto t = parseStamp(stored);
  if (!t) return std::string(stored);
  return calendar::Instant(*t);
}

// ---- opening and the handle ----

base::Result<DB> DB::Open(const std::string& path) {
  if (auto st = sys::PrepareFirstUse(path, "chat database", ErrNoDirectory); !st) return base::Fail(st.error());
  // Secure delete makes the database overwrite deleted content in its pages, which the wipes
  // depend on to really remove the words.
  auto db = sys::OpenMigrated(path, schema(), {.foreign_keys = true, .temp_store_memory = true, .secure_delete = true});
  if (!db) return base::Fail(db.error());
  return DB(sys::Handle(std::make_shared<sys::Database>(std::move(*db))));
}

// ---- threads and messages ----

namespace {

// This finds at most one row, because ensureThread's ON CONFLICT target makes the three columns
// unique together.
constexpr std::string_view kThreadID = "SELECT id FROM threads WHERE user_id = ? AND ruc = ? AND environment = ?";

// The person's thread, made when missing; its id.
base::Result<int64_t> ensureThread(const base::Context& ctx, sys::Tx& tx, int64_t user_id, std::string_view ruc,
                                   std::string_view environment, base::Time now) {
  // Insert-or-ignore, then select. Either way the caller gets the one thread's id, and a thread
  // that already existed keeps its first created_at.
  auto r = tx.Exec(ctx,
                   "INSERT INTO threads (user_id, ruc, environment, created_at) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (user_id, ruc, environment) DO NOTHING",
                   user_id, ruc, environment, stamp(now));
  if (!r) return base::Fail(r.error());
  int64_t id = 0;
  if (auto st = tx.QueryRow(ctx, kThreadID, user_id, ruc, environment).Scan(id); !st) return base::Fail(st.error());
  return id;
}

// A message of the service into the thread, whose open sessions it closes;
// the message's id.
base::Result<int64_t> postInto(const base::Context& ctx, sys::Tx& tx, int64_t thread_id, std::string_view text,
                               std::string_view author, base::Time now) {
  // A service post has no session and no content, so both are stored as NULL.
  const Message m{.ThreadID = thread_id,
                  .Kind = "orvalia",
                  .Text = std::string(text),
                  .CreatedAt = now,
                  .Author = std::string(author)};
  auto inserted = insertMessage(ctx, tx, m);
  if (!inserted) return base::Fail(inserted.error());
  auto r = tx.Exec(ctx, "UPDATE sessions SET closed_at = ? WHERE thread_id = ? AND closed_at IS NULL", stamp(now),
                   thread_id);
  if (!r) return base::Fail(r.error());
  return *inserted;
}

}  // namespace

base::Result<Thread> DB::EnsureThread(const base::Context& ctx, int64_t user_id, std::string_view ruc,
                                      std::string_view environment, base::Time now) const {
  Thread t{.UserID = user_id, .RUC = std::string(ruc), .Environment = std::string(environment)};
  auto st = h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto id = ensureThread(ctx, tx, user_id, ruc, environment, now);
    if (!id) return base::Fail(id.error());
    t.ID = *id;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return t;
}

base::Result<Thread> DB::FindThread(const base::Context& ctx, int64_t user_id, std::string_view ruc,
                                    std::string_view environment) const {
  Thread t{.UserID = user_id, .RUC = std::string(ruc), .Environment = std::string(environment)};
  if (auto st = db().QueryRow(ctx, kThreadID, user_id, ruc, environment).Scan(t.ID); !st) {
    // No row maps to ErrNotFound, so callers can tell a missing thread from a failed query.
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(ErrNotFound);
    return base::Fail(st.error());
  }
  return t;
}

base::Result<int64_t> DB::Post(const base::Context& ctx, int64_t thread_id, std::string_view text,
                               std::string_view author, base::Time now) const {
  int64_t id = 0;
  auto st = h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto posted = postInto(ctx, tx, thread_id, text, author, now);
    if (!posted) return base::Fail(posted.error());
    id = *posted;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return id;
}

namespace {

// The message of the service by `author` with `text` in the thread since
// `since`, or one by `author` since then whose words were wiped; 0 when
// there is none.
base::Result<int64_t> postSince(const base::Context& ctx, sys::Tx& tx, int64_t thread_id, std::string_view text,
                                std::string_view author, base::Time since) {
  // `author IS ?` matches an empty author, bound as NULL, against a NULL column, which `=` would
  // not. A wiped message matches on its author and time alone, because its text is NULL and can no
  // longer be compared. With several matches, the lowest id wins.
  int64_t id = 0;
  auto st = tx.QueryRow(ctx,
                        "SELECT id FROM messages WHERE thread_id = ? AND kind = 'orvalia' AND author IS ? AND "
                        "created_at >= ? AND (text = ? OR (text IS NULL AND deletion_id IS NOT NULL)) "
                        "ORDER BY id LIMIT 1",
                        thread_id, nullable(author), stamp(since), text)
                .Scan(id);
  // No row is not an error here; id stays 0.
  if (!st && !base::Is(st.error(), sys::ErrNoRows)) return base::Fail(st.error());
  return id;
}

// PostEach, and with `since` PostEachMissing.
base::Result<std::vector<Posted>> postEach(const sys::Handle& h, const base::Context& ctx,
                                           const std::vector<int64_t>& users, std::string_view ruc,
                                           std::string_view environment, std::string_view text,
                                           std::string_view author, std::optional<base::Time> since, base::Time now) {
  const bool dry_run = h.dry_run();
  std::vector<Posted> out;
  auto st = h.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Cleared on entry, so the returned list holds only what the last run of the callback
    // produced.
    out.clear();
    for (int64_t user : users) {
      Posted p;
      auto found = tx.QueryRow(ctx, kThreadID, user, ruc, environment).Scan(p.Thread);
      // Only ErrNoRows means no thread; any other error aborts the whole transaction.
      if (!found && !base::Is(found.error(), sys::ErrNoRows)) return found;
      // For PostEachMissing, a thread that already has a matching post since `since` is reported
      // with Had, and nothing is written for it. Only existing threads are checked.
      if (found && since) {
        auto had = postSince(ctx, tx, p.Thread, text, author, *since);
        if (!had) return base::Fail(had.error());
        if (*had != 0) {
          out.push_back(Posted{.Thread = p.Thread, .Message = *had, .Had = true});
          continue;
        }
      }
      // In a dry run, a user without a thread is reported with Thread and Message left at 0, and
      // no thread is made.
      if (!found && dry_run) {
        out.push_back(p);
        continue;
      }
      // Each user gets a savepoint. In a dry run the thread and message are written and then
      // rolled back to it, so the reported ids come from rows that were undone.
      if (auto r = tx.Exec(ctx, "SAVEPOINT post"); !r) return base::Fail(r.error());
      if (!found) {
        auto id = ensureThread(ctx, tx, user, ruc, environment, now);
        if (!id) return base::Fail(id.error());
        p.Thread = *id;
      }
      auto message = postInto(ctx, tx, p.Thread, text, author, now);
      if (!message) return base::Fail(message.error());
      p.Message = *message;
      if (dry_run) {
        // ROLLBACK TO undoes the writes but leaves the savepoint open, and the RELEASE below
        // closes it in both modes.
        if (auto r = tx.Exec(ctx, "ROLLBACK TO post"); !r) return base::Fail(r.error());
      }
      if (auto r = tx.Exec(ctx, "RELEASE post"); !r) return base::Fail(r.error());
      out.push_back(p);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace

base::Result<std::vector<Posted>> DB::PostEach(const base::Context& ctx, const std::vector<int64_t>& users,
                                               std::string_view ruc, std::string_view environment,
                                               std::string_view text, std::string_view author, base::Time now) const {
  // Posts to every user, even when an earlier post with the same text is there.
  return postEach(h_, ctx, users, ruc, environment, text, author, std::nullopt, now);
}

base::Result<std::vector<Posted>> DB::PostEachMissing(const base::Context& ctx, const std::vector<int64_t>& users,
                                                      std::string_view ruc, std::string_view environment,
                                                      std::string_view text, std::string_view author,
                                                      base::Time since, base::Time now) const {
  return postEach(h_, ctx, users, ruc, environment, text, author, since, now);
}

// Returns 0, and adds no deletion, when the thread has no live messages.
base::Result<int64_t> DB::Delete(const base::Context& ctx, int64_t thread_id, base::Time now) const {
  int64_t count = 0;
  auto st = h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto n = deleteThread(ctx, tx, thread_id, now);
    if (!n) return base::Fail(n.error());
    count = *n;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return count;
}

base::Result<int64_t> DB::DeleteIdleVisitors(const base::Context& ctx, base::Time idle_since, base::Time now) const {
  std::vector<int64_t> idle;
  {
    // Selects the visitor threads whose latest live message is older than idle_since, comparing
    // the stored text stamps.
    auto rows = db().Query(ctx,
                           "SELECT m.thread_id FROM messages m JOIN threads t ON t.id = m.thread_id "
                           "WHERE t.visitor IS NOT NULL AND m.deletion_id IS NULL "
                           "GROUP BY m.thread_id HAVING max(m.created_at) < ? ORDER BY m.thread_id",
                           stamp(idle_since));
    if (!rows) return base::Fail(rows.error());
    auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
      int64_t id = 0;
      if (auto s = row.Scan(id); !s) return s;
      idle.push_back(id);
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
  }
  // Each thread is deleted in its own transaction. A failure stops the loop, and the threads
  // already deleted stay deleted.
  for (int64_t id : idle) {
    if (auto n = Delete(ctx, id, now); !n) return base::Fail(n.error());
  }
  // The count is of threads, not of messages.
  return static_cast<int64_t>(idle.size());
}

// ---- deletions ----

base::Result<std::vector<Deletion>> DB::PendingDeletions(const base::Context& ctx) const {
  std::vector<Deletion> out;
  {
    // Only unwiped deletions are read, in id order; a requested_at that is not a UTC stamp fails
    // the whole read.
    auto rows = db().Query(ctx,
                           "SELECT d.id, d.thread_id, t.environment, d.requested_at FROM deletions d "
                           "JOIN threads t ON t.id = d.thread_id WHERE d.wiped_at IS NULL ORDER BY d.id");
    if (!rows) return base::Fail(rows.error());
    auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
      Deletion d;
      std::string requested_at;
      if (auto s = row.Scan(d.ID, d.ThreadID, d.Environment, requested_at); !s) return s;
      auto at = parseStamp(requested_at);
      if (!at) return base::Fail(at.error());
      d.RequestedAt = *at;
      out.push_back(std::move(d));
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
  }
  for (Deletion& d : out) {
    auto messages = deletedMessages(ctx, db(), d.ID);
    if (!messages) return base::Fail(messages.error());
    d.Messages = std::move(*messages);
    // Each doubt reaches the anonymiser as one text, built in SQL from its question and its
    // missing part.
    auto doubts = strings(ctx, db(),
                          "SELECT question || ' (faltó: ' || missing || ')' FROM doubts WHERE message_id IN "
                          "(SELECT id FROM messages WHERE deletion_id = ?) ORDER BY id",
                          d.ID);
    if (!doubts) return base::Fail(doubts.error());
    d.Doubts = std::move(*doubts);
    auto feedback = strings(ctx, db(),
                            "SELECT comment FROM feedback WHERE comment <> '' AND message_id IN "
                            "(SELECT id FROM messages WHERE deletion_id = ?) ORDER BY id",
                            d.ID);
    if (!feedback) return base::Fail(feedback.error());
    d.Feedback = std::move(*feedback);
    // The session with the highest id among the deletion's messages gives the prompt version. If
    // none of them had a session, max is NULL, no row matches and PromptVersion stays empty.
    auto prompt = strings(ctx, db(),
                          "SELECT prompt_version FROM sessions WHERE id = "
                          "(SELECT max(session_id) FROM messages WHERE deletion_id = ?)",
                          d.ID);
    if (!prompt) return base::Fail(prompt.error());
    if (!prompt->empty()) d.PromptVersion = std::move(prompt->front());
  }
  return out;
}

// Repeated calls are harmless. An unknown id fails with ErrNotFound, and an already-wiped deletion
// returns Ok without inserting a second record. Otherwise the record, the nulling steps and the
// wiped_at mark share one transaction, so a wipe is never seen half done.
base::Status DB::Wipe(const base::Context& ctx, int64_t deletion_id, const std::optional<Record>& record,
                      base::Time now) const {
  return h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    std::optional<std::string> wiped_at;
    if (auto st = tx.QueryRow(ctx, "SELECT wiped_at FROM deletions WHERE id = ?", deletion_id).Scan(wiped_at); !st) {
      if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(ErrNotFound);
      return st;
    }
    if (wiped_at) return base::Ok();
    const std::string at = stamp(now);
    std::optional<int64_t> record_id;
    if (record) {
      auto r = tx.Exec(ctx,
                       "INSERT INTO records (environment, prompt_version, model, messages, record, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       record->Environment, record->PromptVersion, record->Model, record->Messages, record->Body, at);
      if (!r) return base::Fail(r.error());
      record_id = r->last_insert_id;
    }
    // ?1 lets each step bind the one deletion_id once, however often the id appears in the
    // statement.
    constexpr std::string_view kSteps[] = {
        "UPDATE previews SET sale = NULL, preview = NULL "
        "WHERE message_id IN (SELECT id FROM messages WHERE deletion_id = ?1)",
        "UPDATE doubts SET context = NULL WHERE message_id IN (SELECT id FROM messages WHERE deletion_id = ?1)",
        // A session still used by a live message keeps what it is about.
        "UPDATE sessions SET context = NULL "
        "WHERE id IN (SELECT session_id FROM messages WHERE deletion_id = ?1) "
        "AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.session_id = sessions.id AND m.deletion_id IS NULL)",
        "UPDATE messages SET content = NULL, text = NULL WHERE deletion_id = ?1",
    };
    for (std::string_view sql : kSteps) {
      if (auto r = tx.Exec(ctx, sql, deletion_id); !r) return base::Fail(r.error());
    }
    // record_id stays NULL when there is no record.
    auto r = tx.Exec(ctx, "UPDATE deletions SET wiped_at = ?, record_id = ? WHERE id = ?", at, record_id,
                     deletion_id);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
}

base::Status DB::Checkpoint(const base::Context& ctx) const {
  // The checkpoint runs on a connection of its own whose waits for the
  // other connections are short, tried a few times: the database's own
  // connection would wait its whole busy timeout each time.
  constexpr int kTries = 3;
  constexpr std::chrono::milliseconds kWait{500};
  std::string path;
  // Reads the main file's path, so the separate connection opens the same database.
  if (auto st = db().QueryRow(ctx, "SELECT file FROM pragma_database_list WHERE name = 'main'").Scan(path); !st) {
    return st;
  }
  auto own = sys::Database::Open(path, {.busy_timeout = kWait});
  if (!own) return base::Fail(own.error());
  // The result starts as the not-flushed error and stays so if every try reports busy.
  base::Status out = base::Fail(base::Errorf(
      "%w: another connection kept it in use for %d tries; the next purge flushes it", ErrNotFlushed, kTries));
  for (int i = 0; i < kTries; ++i) {
    // One row: whether it was kept from completing, the log's frames and
    // those copied into the file.
    int64_t busy = 0, log = 0, copied = 0;
    // TRUNCATE empties the log once every frame is copied. A non-zero busy means another
    // connection kept the checkpoint from completing. Example: busy 1 on the first try and 0 on
    // the second gives Ok. Each try waits up to kWait for the other connections.
    auto st = own->QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)").Scan(busy, log, copied);
    if (!st) {
      out = st;
      break;
    }
    if (busy == 0) {
      out = base::Ok();
      break;
    }
  }
  // A close error is reported only when the checkpoint itself succeeded; otherwise the
  // checkpoint's error is kept.
  if (auto st = own->Close(); !st && out) return st;
  return out;
}

// ---- findings ----

base::Result<std::vector<Finding>> DB::Findings(const base::Context& ctx, bool reviewed) const {
  std::vector<Finding> out;
  for (const auto& t : kFindingTables) {
    if (auto st = readFindings(ctx, db(), t, reviewed, out); !st) return base::Fail(st.error());
  }
  // Sorted by the CreatedAt text that shown produced. The sort is stable, so equal texts keep the
  // table order and then the id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

base::Result<Review> DB::ReviewFinding(const base::Context& ctx, std::string_view kind, int64_t id,
                                       std::string_view by, std::string_view outcome, base::Time now) const {
  // An unknown kind fails before any write, and the table name comes from the fixed table, never
  // from `kind`.
  const findingTable* t = findingTableOf(kind);
  if (!t) return base::Fail(base::Errorf("%w: no findings of kind %q", ErrNotFound, kind));
  chatlog::Review review{.At = calendar::Instant(now), .By = std::string(by), .Outcome = std::string(outcome)};
  auto st = h_.Write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(ctx, base::Format("UPDATE %s SET reviewed_at = ?, reviewed_by = ?, outcome = ? WHERE id = ?",
                                       t->table),
                     review.At, review.By, review.Outcome, id);
    if (!r) return base::Fail(r.error());
    // No matching row fails the transaction, so nothing is written. Reviewing again overwrites the
    // earlier review.
    if (r->rows_affected == 0) return base::Fail(base::Errorf("%w: %s %d", ErrNotFound, kind, id));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return review;
}

// ---- spending and activity ----

base::Result<std::vector<Spend>> DB::SpendBetween(const base::Context& ctx, base::Time from, base::Time to) const {
  // Adds up the assistant messages in [from, to), grouped by whether the thread is a visitor's and
  // by model. A NULL model is grouped as ''. The query is forced onto the time index.
  auto rows = db().Query(ctx,
                         "SELECT t.visitor IS NOT NULL AS v, coalesce(m.model, '') AS mo, count(*), "
                         "sum(m.input_tokens), sum(m.output_tokens), sum(m.cache_read_tokens), "
                         "sum(m.cache_write_tokens) "
                         "FROM messages m INDEXED BY messages_by_time JOIN threads t ON t.id = m.thread_id "
                         "WHERE m.kind = 'assistant' AND m.created_at >= ? AND m.created_at < ? "
                         "GROUP BY v, mo ORDER BY v, mo",
                         stamp(from), stamp(to));
  if (!rows) return base::Fail(rows.error());
  std::vector<Spend> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Spend s;
    if (auto st = row.Scan(s.Visitor, s.Model, s.Answers, s.Usage.Input, s.Usage.Output, s.Usage.CacheRead,
                           s.Usage.CacheWrite);
        !st) {
      return st;
    }
    out.push_back(std::move(s));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<VisitorActivity> DB::VisitorActivityBetween(const base::Context& ctx, base::Time from, base::Time to,
                                                         std::string_view tool) const {
  // A content that is not JSON, or whose blocks are not objects, holds no
  // tool call rather than failing the count.
  VisitorActivity a;
  // For visitor threads with messages in [from, to), it counts four things. These are the distinct
  // threads with a person message, the person messages, the distinct threads whose assistant
  // content has a tool_use block named `tool`, and the distinct threads with a wiped assistant
  // message (NULL content). The inner CASE keeps json_extract from reading a block that is not an
  // object.
  auto st = db().QueryRow(ctx,
                          "SELECT "
                          "count(DISTINCT CASE WHEN m.kind = 'person' THEN m.thread_id END), "
                          "count(CASE WHEN m.kind = 'person' THEN 1 END), "
                          "count(DISTINCT CASE WHEN m.kind = 'assistant' AND m.content IS NOT NULL "
                          "AND CASE WHEN json_valid(m.content) THEN EXISTS (SELECT 1 FROM "
                          "json_each(m.content, '$.content') b WHERE b.type = 'object' "
                          "AND json_extract(CASE WHEN b.type = 'object' THEN b.value END, '$.type') = 'tool_use' "
                          "AND json_extract(CASE WHEN b.type = 'object' THEN b.value END, '$.name') = ?1) END "
                          "THEN m.thread_id END), "
                          "count(DISTINCT CASE WHEN m.kind = 'assistant' AND m.content IS NULL THEN m.thread_id END) "
                          "FROM messages m INDEXED BY messages_by_time JOIN threads t ON t.id = m.thread_id "
                          "WHERE t.visitor IS NOT NULL AND m.created_at >= ?2 AND m.created_at < ?3",
                          tool, stamp(from), stamp(to))
                .Scan(a.Threads, a.Messages, a.SignUps, a.Wiped);
  if (!st) return base::Fail(st.error());
  return a;
}

}  // namespace tesk::chatlog
