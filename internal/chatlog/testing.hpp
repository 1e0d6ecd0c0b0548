// Test support for the users of the chat database: a file written as the
// API server writes it (threads, sessions, messages, doubts, feedback,
// deletions), through the open handle's own connection, and read back with
// plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/format.hpp"
#include "internal/chatlog/chatlog.hpp"

namespace tesk::chatlog {

struct DBAccess {
  static sys::Database& db(const DB& d) { return d.db(); }
};

namespace testing {

// The API server's side of a chat file open as `db`.
class Server {
 public:
  explicit Server(const DB& db) : db_(&db) {}

  void exec(const std::string& sql) const {
    auto r = DBAccess::db(*db_).Exec(base::Context::Background(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The first column of the first row of `sql` as text ("NULL" for NULL).
  std::string one(const std::string& sql) const {
    std::optional<std::string> v;
    auto st = DBAccess::db(*db_).QueryRow(base::Context::Background(), sql).Scan(v);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
    return v.value_or("NULL");
  }
  int64_t count(const std::string& sql) const { return std::stoll(one(sql)); }

  int64_t visitor(std::string_view hex, base::Time at) const {
    exec(base::Format("INSERT INTO threads (environment, visitor, created_at) VALUES ('', '%s', '%s')", hex,
                      stamp(at)));
    return count("SELECT max(id) FROM threads");
  }
  int64_t person(int64_t user, std::string_view ruc, std::string_view env, base::Time at) const {
    exec(base::Format("INSERT INTO threads (user_id, ruc, environment, created_at) VALUES (%d, '%s', '%s', '%s')",
                      user, ruc, env, stamp(at)));
    return count("SELECT max(id) FROM threads");
  }
  int64_t session(int64_t thread, base::Time at, std::string_view prompt = "v1") const {
    exec(base::Format("INSERT INTO sessions (thread_id, started_at, context, prompt_version, model) "
                      "VALUES (%d, '%s', 'ctx', '%s', 'claude-haiku-5-5')",
                      thread, stamp(at), prompt));
    return count("SELECT max(id) FROM sessions");
  }
  // A message; `content` is its JSON ("" for NULL), `model` "" for NULL.
  int64_t message(int64_t thread, int64_t session, std::string_view kind, base::Time at, std::string_view text,
                  std::string_view content, std::string_view model = "", Usage usage = {}) const {
    auto lit = [](std::string_view s) { return s.empty() ? std::string("NULL") : sqlText(s); };
    exec(base::Format("INSERT INTO messages (thread_id, session_id, kind, content, text, model, input_tokens, "
                      "output_tokens, cache_read_tokens, cache_write_tokens, created_at) "
                      "VALUES (%d, %s, '%s', %s, %s, %s, %d, %d, %d, %d, '%s')",
                      thread, session ? std::to_string(session) : std::string("NULL"), kind, lit(content),
                      sqlText(text), lit(model), usage.Input, usage.Output, usage.CacheRead, usage.CacheWrite,
                      stamp(at)));
    return count("SELECT max(id) FROM messages");
  }
  int64_t doubt(int64_t message, base::Time at, std::string_view question, std::string_view missing) const {
    exec(base::Format("INSERT INTO doubts (message_id, question, missing, created_at) VALUES (%d, %s, %s, '%s')",
                      message, sqlText(question), sqlText(missing), stamp(at)));
    return count("SELECT max(id) FROM doubts");
  }
  int64_t feedback(int64_t message, base::Time at, std::string_view comment) const {
    exec(base::Format("INSERT INTO feedback (message_id, comment, created_at) VALUES (%d, %s, '%s')", message,
                      sqlText(comment), stamp(at)));
    return count("SELECT max(id) FROM feedback");
  }

  // `s` as an SQL text literal.
  static std::string sqlText(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }

 private:
  const DB* db_;
};

}  // namespace testing
}  // namespace tesk::chatlog
