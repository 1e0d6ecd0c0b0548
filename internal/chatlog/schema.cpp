/*
 * Declares the chat database's schema as a chain of SQL scripts, one per version, and hands them
 * to the shared sys::Schema description that schema() returns. Version 1 creates eight tables:
 * threads, the sessions and messages under them, previews, doubts and feedback on messages, and
 * deletions tied to records. Version 2 adds review columns to doubts and feedback. Versions 3 and
 * 4 rebuild threads and messages by copying into a new table, dropping the old one and renaming,
 * because SQLite cannot change those constraints in place.
 */
#include "internal/chatlog/chatlog.hpp"

namespace tesk::chatlog {

namespace {

// Tables may name others in REFERENCES before those exist, as deletions does with records, since
// SQLite resolves foreign keys only when rows are checked. The UNIQUE triple on threads holds one
// thread per user, RUC and environment, and feedback allows one row per message.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE threads (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  ruc TEXT NOT NULL,
  environment TEXT NOT NULL CHECK (environment IN ('testing', 'production')),
  created_at TEXT NOT NULL,
  UNIQUE (user_id, ruc, environment)
);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES threads(id),
  started_at TEXT NOT NULL,
  context TEXT,
  prompt_version TEXT NOT NULL,
  model TEXT NOT NULL,
  closed_at TEXT
);
CREATE INDEX sessions_by_thread ON sessions (thread_id, id);
CREATE TABLE deletions (
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES threads(id),
  requested_at TEXT NOT NULL,
  wiped_at TEXT,
  record_id INTEGER REFERENCES records(id)
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES threads(id),
  session_id INTEGER NOT NULL REFERENCES sessions(id),
  kind TEXT NOT NULL CHECK (kind IN ('person', 'assistant', 'tool_results')),
  content TEXT,
  text TEXT,
  model TEXT,
  stop_reason TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  deletion_id INTEGER REFERENCES deletions(id)
);
CREATE INDEX messages_by_thread ON messages (thread_id, id);
CREATE INDEX messages_by_session ON messages (session_id, id);
CREATE INDEX messages_by_time ON messages (created_at);
CREATE TABLE previews (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id),
  tool_use_id TEXT NOT NULL,
  key TEXT NOT NULL,
  sale TEXT,
  preview TEXT
);
CREATE INDEX previews_by_message ON previews (message_id);
CREATE TABLE doubts (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id),
  question TEXT NOT NULL,
  context TEXT,
  missing TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE feedback (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL UNIQUE REFERENCES messages(id),
  comment TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE records (
  id INTEGER PRIMARY KEY,
  environment TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  model TEXT NOT NULL,
  messages INTEGER NOT NULL,
  record TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// The review of doubts and feedback.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE doubts ADD COLUMN reviewed_at TEXT;
ALTER TABLE doubts ADD COLUMN reviewed_by TEXT;
ALTER TABLE doubts ADD COLUMN outcome TEXT;
ALTER TABLE feedback ADD COLUMN reviewed_at TEXT;
ALTER TABLE feedback ADD COLUMN reviewed_by TEXT;
ALTER TABLE feedback ADD COLUMN outcome TEXT;
)sql";

// Threads of visitors, and of emisores with no ledger yet.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE threads_v3 (
  id INTEGER PRIMARY KEY,
  user_id INTEGER,
  ruc TEXT,
  environment TEXT NOT NULL CHECK (environment IN ('testing', 'production', '')),
  visitor TEXT UNIQUE,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, ruc, environment),
  CHECK ((visitor IS NULL) = (user_id IS NOT NULL AND ruc IS NOT NULL))
);
INSERT INTO threads_v3 (id, user_id, ruc, environment, created_at)
  SELECT id, user_id, ruc, environment, created_at FROM threads;
DROP TABLE threads;
ALTER TABLE threads_v3 RENAME TO threads;
)sql";

// Messages of the service itself, with an author and no session.
constexpr std::string_view kVersion4 = R"sql(
CREATE TABLE messages_v4 (
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES threads(id),
  session_id INTEGER REFERENCES sessions(id),
  kind TEXT NOT NULL CHECK (kind IN ('person', 'assistant', 'tool_results', 'orvalia')),
  content TEXT,
  text TEXT,
  model TEXT,
  stop_reason TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  deletion_id INTEGER REFERENCES deletions(id),
  author TEXT,
  CHECK ((kind = 'orvalia') = (session_id IS NULL))
);
INSERT INTO messages_v4 (id, thread_id, session_id, kind, content, text, model, stop_reason, input_tokens,
                         output_tokens, cache_read_tokens, cache_write_tokens, created_at, deletion_id)
  SELECT id, thread_id, session_id, kind, content, text, model, stop_reason, input_tokens,
         output_tokens, cache_read_tokens, cache_write_tokens, created_at, deletion_id FROM messages;
DROP TABLE messages;
ALTER TABLE messages_v4 RENAME TO messages;
CREATE INDEX messages_by_thread ON messages (thread_id, id);
CREATE INDEX messages_by_session ON messages (session_id, id);
CREATE INDEX messages_by_time ON messages (created_at);
)sql";

}  // namespace

// Built once by a static local's initializer, so every caller shares one Schema and concurrent
// first calls are serialized by the language.
const sys::Schema& schema() {
  static const sys::Schema s = [] {
    sys::Schema out;
    out.name = "chat database";
    out.application_id = sys::ChatID;
    // The eight tables kVersion1 creates, listed in the same order.
    out.version1_tables = {"threads",  "sessions", "deletions", "messages",
                           "previews", "doubts",   "feedback",  "records"};
    // The API server or this system, whichever comes first, makes the file.
    out.empty_file_is_new = true;
    // The entry at index n lines up with version n, so the empty first entry keeps kVersion4 at
    // index 4. kVersion3 lets visitor threads leave user_id and ruc NULL with environment ''; its
    // CHECK demands a visitor exactly when either is missing. kVersion4 makes 'orvalia' rows the
    // only ones without a session, and recreates the three message indexes the DROP removed.
    out.scripts = {"", kVersion1, kVersion2, kVersion3, kVersion4};
    // Versions 3 and 4 rebuild tables that others refer to.
    out.foreign_keys_off = true;
    return out;
  }();
  // Raising SchemaVersion without appending a script, or the reverse, stops the build here.
  static_assert(SchemaVersion == 4);
  return s;
}

}  // namespace tesk::chatlog
