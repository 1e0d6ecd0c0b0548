#include "internal/sys/record_after_send.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/sqlite.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/watchdog.hpp"

namespace tesk::sys {
namespace {

using base::Context;

// A database at `path` with one table, opened with a busy wait short
// enough that another writer outlasts it.
Database openShortWait(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  ::close(fd);
  auto db = Database::Open(path, {.busy_timeout = std::chrono::milliseconds(20)});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return std::move(*db);
}

int64_t rows(Database& db) {
  int64_t n = -1;
  EXPECT_TRUE(db.QueryRow(Context::Background(), "SELECT COUNT(*) FROM sent").Scan(n));
  return n;
}

// The record is written though the run's context ended, and tried again
// while another writer holds the file past the busy wait; any other error
// ends it at once.
TEST(RecordAfterSendTest, WritesPastAStopAndAnotherWriter) {
  testing::TempDir tmp("tesk-record-");
  const std::string path = tmp.path() + "/db.sqlite";
  Database db = openShortWait(path);
  ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE sent (id INTEGER)"));
  Database other = openShortWait(path);
  ASSERT_EQ(sqlite3_exec(other.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const Context run = Context::Background().WithCancel();
  run.CancelBySignal(SIGTERM);
  int attempts = 0;
  SetRecordAfterSendHook([&](int attempt) {
    attempts = attempt;
    // The other writer lets go only once two attempts outwaited it.
    if (attempt == 3) {
      ASSERT_EQ(sqlite3_exec(other.handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  });
  auto st = RecordAfterSend([&](const Context& ctx) -> base::Status {
    EXPECT_FALSE(ctx.Done());
    auto r = db.Exec(ctx, "INSERT INTO sent (id) VALUES (1)");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(rows(db), 1);

  attempts = 0;
  st = RecordAfterSend([&](const Context& ctx) -> base::Status {
    auto r = db.Exec(ctx, "INSERT INTO missing (id) VALUES (1)");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  SetRecordAfterSendHook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("missing"), std::string::npos) << st.error().message();
  EXPECT_EQ(attempts, 1);
}

// A record that waits for another writer says so once, naming the file and
// the message; a commit the disk refuses fails at once, as it is, and the
// seam that fails it leaves other files alone.
TEST(RecordAfterSendTest, SaysOnceThatItWaitsAndStopsAtAFullDisk) {
  testing::TempDir tmp("tesk-record-");
  const std::string path = tmp.path() + "/db.sqlite";
  Database db = openShortWait(path);
  ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE sent (id INTEGER)"));
  Database other = openShortWait(path);
  ASSERT_EQ(sqlite3_exec(other.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  SetRecordAfterSendHook([&](int attempt) {
    if (attempt == 4) {
      ASSERT_EQ(sqlite3_exec(other.handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  });
  auto insert = [&](const Context& ctx) -> base::Status {
    return db.Transact(ctx, Begin::kImmediate, true, [&](Tx& tx) -> base::Status {
      auto r = tx.Exec(ctx, "INSERT INTO sent (id) VALUES (1)");
      if (!r) return base::Fail(r.error());
      return base::Ok();
    });
  };
  std::vector<std::string> said;
  const RecordWait wait{.file = path, .message = "e-Ticket A-2 to ana@example.com",
                        .say = [&](const std::string& line) { said.push_back(line); }};
  auto st = RecordAfterSend(insert, wait);
  SetRecordAfterSendHook(nullptr);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("e-Ticket A-2 to ana@example.com"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
  EXPECT_EQ(rows(db), 1);

  int faults = 0;
  said.clear();
  {
    testing::CommitFaultGuard full([&](const std::string& file) {
      ++faults;
      return file.ends_with("/db.sqlite") ? SQLITE_FULL : SQLITE_OK;
    });
    st = RecordAfterSend(insert, wait);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(SqliteCode(st.error()), SQLITE_FULL);
  EXPECT_EQ(st.error().message(), "database or disk is full");
  EXPECT_EQ(faults, 1);
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(rows(db), 1);
}

// The wait line is said at SQLite's first busy answer, while the first
// busy wait still goes on (a run killed in it leaves the line), not once it
// gave up; the record then waits as before and is written once.
TEST(RecordAfterSendTest, SaysItWaitsAtTheFirstBusyAnswer) {
  testing::TempDir tmp("tesk-record-");
  const std::string path = tmp.path() + "/db.sqlite";
  Database db = openShortWait(path);
  ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE sent (id INTEGER)"));
  ASSERT_TRUE(db.Close());
  // The roads' own busy wait.
  auto writer = Database::Open(path);
  ASSERT_TRUE(writer) << writer.error().message();
  Database other = openShortWait(path);
  ASSERT_EQ(sqlite3_exec(other.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> said;
  int attempt = 0;
  bool writing = false;
  int said_in_attempt = 0;  // the attempt whose write was going on as the line was said; 0: between them
  SetRecordAfterSendHook([&](int n) {
    std::lock_guard<std::mutex> lock(mu);
    attempt = n;
  });
  const RecordWait wait{.file = path, .message = "sobre 3", .say = [&](const std::string& line) {
                          std::lock_guard<std::mutex> lock(mu);
                          said.push_back(line);
                          said_in_attempt = writing ? attempt : 0;
                          cv.notify_all();
                        }};
  base::Status st;
  std::thread run([&] {
    st = RecordAfterSend(
        [&](const Context& ctx) -> base::Status {
          {
            std::lock_guard<std::mutex> lock(mu);
            writing = true;
          }
          auto r = writer->Exec(ctx, "INSERT INTO sent (id) VALUES (1)");
          std::lock_guard<std::mutex> lock(mu);
          writing = false;
          if (!r) return base::Fail(r.error());
          return base::Ok();
        },
        wait);
  });
  {
    // Should the line never come, the holder lets go and the test fails.
    testing::Watchdog watchdog([&] {
      std::lock_guard<std::mutex> lock(mu);
      said.push_back("never said");
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !said.empty(); });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(said_in_attempt, 1) << "the line came once the first busy wait gave up";
  }
  ASSERT_EQ(sqlite3_exec(other.handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  run.join();
  SetRecordAfterSendHook(nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(said, std::vector<std::string>{RecordWaitLine(wait)});
  EXPECT_EQ(rows(*writer), 1);
}

}  // namespace
}  // namespace tesk::sys
