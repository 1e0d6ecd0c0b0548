#include "internal/sys/sqlite.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/lock_refusals.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/watchdog.hpp"

namespace tesk::sys {
namespace {

namespace fs = std::filesystem;
using base::Context;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // An empty file at dir/name (the wrapper never creates one).
  std::string touch(const std::string& name) {
    const std::string path = (fs::path(dir_) / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return path;
  }

  Database open(const std::string& path, DatabaseOptions opts = {}) {
    auto db = Database::Open(path, opts);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return std::move(*db);
  }

  // The test's folder moved to one every user may reach, for a test that
  // takes other users; called before anything is made in it.
  void shareWithEveryUser() {
    shared_.emplace("tesk-sqlite-", testing::TempDir::Reach::kEveryUser);
    dir_ = shared_->path();
  }

  testing::TempDir tmp_{"tesk-sqlite-"};
  std::optional<testing::TempDir> shared_;
  std::string dir_;
  Context bg_ = Context::Background();
};

TEST_F(SqliteTest, OpenAppliesTheSharedSettings) {
  Database db = open(touch("a.db"));
  std::string mode;
  int64_t sync = 0, fk = 0, temp = 0;
  ASSERT_TRUE(db.QueryRow(bg_, "PRAGMA journal_mode").Scan(mode));
  ASSERT_TRUE(db.QueryRow(bg_, "PRAGMA synchronous").Scan(sync));
  ASSERT_TRUE(db.QueryRow(bg_, "PRAGMA foreign_keys").Scan(fk));
  ASSERT_TRUE(db.QueryRow(bg_, "PRAGMA temp_store").Scan(temp));
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(sync, 2);  // FULL
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(temp, 2);  // MEMORY

  Database off = open(touch("b.db"), {.foreign_keys = false, .temp_store_memory = false});
  ASSERT_TRUE(off.QueryRow(bg_, "PRAGMA foreign_keys").Scan(fk));
  EXPECT_EQ(fk, 0);
}

TEST_F(SqliteTest, OpenNeverCreatesNorReadsAURI) {
  const std::string missing = (fs::path(dir_) / "missing.db").string();
  auto db = Database::Open(missing);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "unable to open database file: no such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  // As a URI "file:x%41.db?mode=memory" would open an in-memory database
  // named "xA.db"; as a plain path it is the file of exactly that name.
  const std::string name = "file:x%41.db?mode=memory";
  touch(name);
  {
    struct InDir {
      fs::path before = fs::current_path();
      explicit InDir(const std::string& dir) { fs::current_path(dir); }
      ~InDir() { fs::current_path(before); }
    } in_dir(dir_);
    auto opened = Database::Open(name);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_TRUE(opened->Exec(bg_, "CREATE TABLE t (x)"));
  }
  EXPECT_GT(fs::file_size(fs::path(dir_) / name), 0u);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "xA.db"));
}

TEST_F(SqliteTest, ValuesRoundTripAndEmptyIsNotNull) {
  Database db = open(touch("a.db"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  struct Case {
    SqlArg arg;
    const char* type;
  };
  const std::string empty;
  const std::vector<uint8_t> bytes = {0, 1, 255};
  const Case cases[] = {
      {SqlArg(empty), "text"},
      {SqlArg(Blob{""}), "blob"},
      {SqlArg(std::string_view{}), "text"},
      {SqlArg(bytes), "blob"},
      {SqlArg(int64_t{-7}), "integer"},
      {SqlArg(true), "integer"},
      {SqlArg(1.5), "real"},
      {SqlArg(std::optional<std::string>{}), "null"},
      {SqlArg(nullptr), "null"},
  };
  for (const auto& c : cases) {
    auto r = db.ExecArgs(bg_, "INSERT INTO t (v) VALUES (?)", std::span(&c.arg, 1));
    ASSERT_TRUE(r) << r.error().message();
    std::string type;
    ASSERT_TRUE(db.QueryRow(bg_, "SELECT typeof(v) FROM t WHERE id = ?", r->last_insert_id).Scan(type));
    EXPECT_EQ(type, c.type);
  }

  std::vector<uint8_t> got;
  ASSERT_TRUE(db.QueryRow(bg_, "SELECT v FROM t WHERE id = 4").Scan(got));
  EXPECT_EQ(got, bytes);

  // NULL only into an optional.
  std::string s;
  std::optional<std::string> opt = "x";
  auto st = db.QueryRow(bg_, "SELECT v AS value FROM t WHERE id = 9").Scan(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "sql: Scan error on column index 0, name \"value\": converting NULL to string is unsupported");
  ASSERT_TRUE(db.QueryRow(bg_, "SELECT v FROM t WHERE id = 9").Scan(opt));
  EXPECT_FALSE(opt.has_value());
}

TEST_F(SqliteTest, StatementMisuseIsRefused) {
  Database db = open(touch("a.db"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (x TEXT UNIQUE)"));
  struct Case {
    base::Status st;
    std::string message;
  };
  int64_t n = 0;
  auto exec = [&](auto... a) -> base::Status {
    auto r = db.Exec(bg_, "INSERT INTO t (x) VALUES (?)", a...);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  const Case cases[] = {
      {exec(), "sql: expected 1 arguments, got 0"},
      {exec("a", "b"), "sql: expected 1 arguments, got 2"},
      {db.QueryRow(bg_, "SELECT count(*) FROM t WHERE x = ?").Scan(n), "sql: expected 1 arguments, got 0"},
      {db.QueryRow(bg_, "SELECT 1, 2").Scan(n), "sql: expected 2 destination arguments in Scan, not 1"},
      {db.QueryRow(bg_, "SELECT 1; SELECT 2").Scan(n), "sql: a query takes exactly one statement"},
      {db.QueryRow(bg_, "SELECT x FROM t").Scan(n), "sql: no rows in result set"},
      {db.QueryRow(bg_, "SELECT 'abc'").Scan(n),
       "sql: Scan error on column index 0, name \"'abc'\": converting string to an integer is unsupported"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().message(), c.message);
  }
  EXPECT_TRUE(base::Is(db.QueryRow(bg_, "SELECT x FROM t").Scan(n).error(), ErrNoRows));

  ASSERT_TRUE(exec("a"));
  auto dup = exec("a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.x");
  EXPECT_TRUE(IsConstraintViolation(dup.error()));

  ASSERT_TRUE(db.Close());
  auto closed = db.Exec(bg_, "SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrDatabaseClosed));
}

TEST_F(SqliteTest, RowsAreReadInOrder) {
  Database db = open(touch("a.db"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  auto rows = db.Query(bg_, "SELECT x FROM t WHERE x >= ? ORDER BY x", 2);
  ASSERT_TRUE(rows);
  std::vector<int> seen;
  ASSERT_TRUE(rows->ForEach([&](Scanner& r) -> base::Status {
    int x = 0;
    if (auto st = r.Scan(x); !st) return st;
    seen.push_back(x);
    return base::Ok();
  }));
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));

  // A failing callback stops the walk and its error comes back as it is.
  auto again = db.Query(bg_, "SELECT x FROM t");
  ASSERT_TRUE(again);
  int calls = 0;
  auto st = again->ForEach([&](Scanner&) -> base::Status {
    ++calls;
    return base::Fail(base::Error("stop"));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().message(), "stop");
}

// Statements are kept prepared between calls; a kept one must come back
// with nothing of its last run: no snapshot held, no failure, no rows.
TEST_F(SqliteTest, StatementsRunAgainStartAfresh) {
  const std::string path = touch("a.db");
  Database db = open(path);
  Database other = open(path);
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (x INTEGER UNIQUE); INSERT INTO t VALUES (1), (2), (3)"));
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(db.QueryRow(bg_, "SELECT count(*) FROM t").Scan(n));
    return n;
  };

  // A row set left half read, then the same query again and a write by
  // another connection: each later read sees the latest rows.
  {
    auto rows = db.Query(bg_, "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->Next());
    auto nested = db.Query(bg_, "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(nested);
    int first = 0, second = 0;
    ASSERT_TRUE(*nested->Next());
    ASSERT_TRUE(nested->Scan(first));
    ASSERT_TRUE(*rows->Next());
    ASSERT_TRUE(rows->Scan(second));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
  }
  EXPECT_EQ(count(), 3);
  ASSERT_TRUE(other.Exec(bg_, "INSERT INTO t VALUES (4)"));
  EXPECT_EQ(count(), 4);
  auto rows = db.Query(bg_, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows->Next());
  rows->Close();
  ASSERT_TRUE(other.Exec(bg_, "INSERT INTO t VALUES (5)"));
  EXPECT_EQ(count(), 5);

  // A statement that failed runs again with new values.
  auto dup = db.Exec(bg_, "INSERT INTO t VALUES (?)", 1);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintViolation(dup.error()));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO t VALUES (?)", 6));
  EXPECT_EQ(count(), 6);

  // Texts made up on the fly do not pile up prepared statements.
  for (int i = 0; i < 500; ++i) {
    int64_t v = 0;
    ASSERT_TRUE(db.QueryRow(bg_, base::Format("SELECT %d", i)).Scan(v));
    ASSERT_EQ(v, i);
  }
  int kept = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) ++kept;
  EXPECT_LE(kept, 64);

  // A row set still open when the connection closes is read no further.
  auto open_rows = db.Query(bg_, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(open_rows);
  ASSERT_TRUE(db.Close());
  auto after = open_rows->Next();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrDatabaseClosed));
}

TEST_F(SqliteTest, TransactCommitsRollsBackAndDryRuns) {
  Database db = open(touch("a.db"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)"));
  auto insert = [&](int64_t* id) {
    return [&, id](Tx& tx) -> base::Status {
      auto r = tx.Exec(bg_, "INSERT INTO t (x) VALUES ('a')");
      if (!r) return base::Fail(r.error());
      *id = r->last_insert_id;
      return base::Ok();
    };
  };
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(db.QueryRow(bg_, "SELECT count(*) FROM t").Scan(n));
    return n;
  };

  int64_t dry = 0;
  ASSERT_TRUE(db.Transact(bg_, Begin::kImmediate, false, insert(&dry)));
  EXPECT_EQ(dry, 1);
  EXPECT_EQ(count(), 0);

  auto failed = db.Transact(bg_, Begin::kImmediate, true, [&](Tx& tx) -> base::Status {
    int64_t id = 0;
    if (auto st = insert(&id)(tx); !st) return st;
    return base::Fail(base::Error("refused"));
  });
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_EQ(count(), 0);

  int64_t real = 0;
  ASSERT_TRUE(db.Transact(bg_, Begin::kImmediate, true, insert(&real)));
  EXPECT_EQ(real, dry);  // the dry run showed the id the real write takes
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ContextEndsStatementsAndWaits) {
  const std::string path = touch("a.db");
  const tesk::testing::LockRefusals refusals;
  // Its busy wait has no end of its own in this test: only a context ends it.
  Database db = open(path, {.busy_timeout = std::chrono::hours(1)});

  Context cancelled = bg_.WithCancel();
  cancelled.Cancel();
  auto refused = db.Exec(cancelled, "CREATE TABLE t (x)");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::ErrCanceled));

  // A statement that would never end stops at the deadline.
  int64_t n = 0;
  auto st = db.QueryRow(bg_.WithTimeout(std::chrono::milliseconds(100)),
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                        "SELECT count(*) FROM c")
                .Scan(n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().message();

  // Another connection holds the write lock: a short busy timeout gives
  // SQLite's busy error, and a context's end stops a longer wait.
  Database holder = open(path);
  ASSERT_TRUE(holder.Exec(bg_, "BEGIN IMMEDIATE"));
  Database quick = open(path, {.busy_timeout = std::chrono::milliseconds(50)});
  auto busy = quick.Transact(bg_, Begin::kImmediate, true, [](Tx&) { return base::Ok(); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(SqliteCode(busy.error()), SQLITE_BUSY);
  EXPECT_EQ(busy.error().message(), "database is locked");

  // A wait that outlived its context would take the lock the watchdog lets go.
  tesk::testing::Watchdog guard([&] { (void)holder.Exec(bg_, "COMMIT"); });
  auto ended = db.Transact(bg_.WithTimeout(std::chrono::milliseconds(100)), Begin::kImmediate, true,
                           [](Tx&) { return base::Ok(); });
  ASSERT_FALSE(guard.Stop()) << "the wait outlived its context";
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrDeadlineExceeded)) << ended.error().message();

  // Once the lock is free, the waiting writer goes through: it is let go
  // after it was refused the lock.
  const int before = refusals.Count();
  std::thread release([&] {
    EXPECT_TRUE(refusals.WaitFor(before + 1));
    auto committed = holder.Exec(bg_, "COMMIT");
    EXPECT_TRUE(committed) << committed.error().message();
  });
  auto after = db.Transact(bg_, Begin::kImmediate, true, [&](Tx& tx) -> base::Status {
    auto r = tx.Exec(bg_, "CREATE TABLE t (x)");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  release.join();
  EXPECT_TRUE(after) << after.error().message();
}

// Another process making the same new file may be writing it in SQLite's
// first journal mode (switching it to WAL itself) when this one switches
// it: SQLite answers "locked" at once rather than wait, having read the
// file first, and the open waits all the same, as a statement waits.
TEST_F(SqliteTest, SwitchingANewFileToWALWaitsForAnotherWriter) {
  const std::string path = touch("new.db");
  const tesk::testing::LockRefusals refusals;
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto quick = Database::Open(path, {.busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_FALSE(quick);
  EXPECT_EQ(SqliteCode(quick.error()), SQLITE_BUSY);

  const int before = refusals.Count();
  std::thread release([&] {
    EXPECT_TRUE(refusals.WaitFor(before + 1));
    // SQLite refuses the COMMIT while the opener still holds its read lock:
    // the writer tries again until it holds, and lets go of the file
    // whatever ends it.
    int rc = SQLITE_BUSY;
    while ((rc = sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr)) == SQLITE_BUSY) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(writer);
    if (rc != SQLITE_OK) (void)sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  // No limit a loaded machine could meet: the writer lets go once this
  // open is refused, or after a minute at most.
  auto db = Database::Open(path, {.busy_timeout = std::chrono::minutes(10)});
  release.join();
  sqlite3_close(writer);
  ASSERT_TRUE(db) << db.error().message();
  std::string mode;
  ASSERT_TRUE(db->QueryRow(bg_, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
}

// A toy schema: a parent table and a child that refers to it.
Schema toySchema() {
  Schema s;
  s.name = "toy database";
  s.scripts = {
      "",
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));",
      "INSERT INTO parent (id) VALUES (1); INSERT INTO child (id, parent_id) VALUES (1, 1);",
      "CREATE TABLE marks (v INTEGER);",
  };
  return s;
}

int64_t userVersion(Database& db) {
  auto v = ReadSchemaVersion(db);
  EXPECT_TRUE(v);
  return v ? *v : -1;
}

TEST_F(SqliteTest, MigrateAppliesEachMissingVersion) {
  Database db = open(touch("a.db"));
  Schema s = toySchema();
  s.scripts.resize(3);
  ASSERT_TRUE(Migrate(db, s));
  EXPECT_EQ(userVersion(db), 2);

  // A fill runs after its version's script, inside the same transaction.
  s = toySchema();
  s.fills[3] = [](const Context& ctx, Tx& tx) -> base::Status {
    auto r = tx.Exec(ctx, "INSERT INTO marks (v) SELECT count(*) FROM child");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  ASSERT_TRUE(Migrate(db, s));
  EXPECT_EQ(userVersion(db), 3);
  int64_t mark = 0;
  ASSERT_TRUE(db.QueryRow(bg_, "SELECT v FROM marks").Scan(mark));
  EXPECT_EQ(mark, 1);

  // Newer than the program: refused, nothing changes.
  ASSERT_TRUE(db.Exec(bg_, "PRAGMA user_version = 4"));
  auto newer = Migrate(db, s);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(),
            "toy database has schema version 4, newer than this program's 3; update tesk");
  EXPECT_EQ(userVersion(db), 4);
}

TEST_F(SqliteTest, MigrateStopsAtTheFailingVersion) {
  struct Case {
    const char* name;
    std::function<void(Schema&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"script",
       [](Schema& s) {
         s.scripts[2] = "INSERT INTO parent (id) VALUES (1); INSERT INTO nowhere VALUES (1);";
       },
       "apply schema version 2: no such table: nowhere"},
      {"fill",
       [](Schema& s) {
         s.fills[2] = [](const Context&, Tx&) -> base::Status {
           return base::Fail(base::Error("no rows to read"));
         };
       },
       "fill schema version 2: no rows to read"},
      {"foreign key check",
       [](Schema& s) {
         s.foreign_keys_off = true;
         s.scripts[2] = "INSERT INTO child (id, parent_id) VALUES (1, 9);";
       },
       "schema version 2 leaves a reference to a missing row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = open(touch(std::string(c.name) + ".db"));
    Schema s = toySchema();
    c.spoil(s);
    auto st = Migrate(db, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // Version 1 stays; version 2 left nothing behind.
    EXPECT_EQ(userVersion(db), 1);
    int64_t parents = -1;
    ASSERT_TRUE(db.QueryRow(bg_, "SELECT count(*) FROM parent").Scan(parents));
    EXPECT_EQ(parents, 0);
    int64_t fk = 0;
    ASSERT_TRUE(db.QueryRow(bg_, "PRAGMA foreign_keys").Scan(fk));
    EXPECT_EQ(fk, 1);
  }
}

TEST_F(SqliteTest, MigrateWithForeignKeysOffRebuildsAReferencedTable) {
  Database db = open(touch("a.db"));
  Schema s = toySchema();
  s.foreign_keys_off = true;
  s.scripts[3] =
      "CREATE TABLE parent_v3 (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
      "INSERT INTO parent_v3 (id) SELECT id FROM parent;"
      "DROP TABLE parent;"
      "ALTER TABLE parent_v3 RENAME TO parent;";
  ASSERT_TRUE(Migrate(db, s));
  EXPECT_EQ(userVersion(db), 3);
  int64_t kept = 0;
  ASSERT_TRUE(
      db.QueryRow(bg_, "SELECT count(*) FROM child JOIN parent ON parent.id = child.parent_id").Scan(kept));
  EXPECT_EQ(kept, 1);
  // Foreign keys are on again afterwards.
  auto dangling = db.Exec(bg_, "INSERT INTO child (id, parent_id) VALUES (2, 9)");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "FOREIGN KEY constraint failed");
}


// A file made by plain SQLite (rollback journal, nothing of the wrapper's)
// with `sql` run on it.
std::string plainFile(const std::string& dir, const std::string& name, const std::string& sql) {
  const std::string path = (fs::path(dir) / name).string();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  return path;
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SqliteTest, AReadOnlyConnectionWritesNothing) {
  const std::string path = plainFile(dir_, "rollback.db", "CREATE TABLE t (x); PRAGMA user_version = 7;");
  const std::string before = bytesOf(path);
  {
    Database db = open(path, {.read_only = true});
    std::string mode;
    ASSERT_TRUE(db.QueryRow(bg_, "PRAGMA journal_mode").Scan(mode));
    EXPECT_EQ(mode, "delete");
    EXPECT_EQ(userVersion(db), 7);
    ASSERT_TRUE(db.Close());
  }
  EXPECT_EQ(bytesOf(path), before);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"rollback.db"});
}

TEST_F(SqliteTest, OpenMigratedHoldsAFileToItsKind) {
  Schema s = toySchema();
  s.application_id = 0x746f7921;
  s.version1_tables = {"child", "parent"};
  const auto migrated = [&](const std::string& path) {
    Database db = open(path, {.read_only = true});
    int64_t app = 0;
    EXPECT_TRUE(db.QueryRow(bg_, "PRAGMA application_id").Scan(app));
    return std::make_pair(userVersion(db), app);
  };

  // What the kind takes: its own files (an old one without an identity by
  // its tables), and an empty file when the kind makes files on first use.
  s.empty_file_is_new = true;
  const std::string empty = touch("empty.db");
  auto opened = OpenMigrated(empty, s);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->Close());
  EXPECT_EQ(migrated(empty), std::make_pair(int64_t{3}, int64_t{0x746f7921}));
  const std::string old = plainFile(dir_, "old.db",
                                    std::string(s.scripts[1]) + "PRAGMA user_version = 1;");
  opened = OpenMigrated(old, s);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->Close());
  EXPECT_EQ(migrated(old).first, 3);

  // What it refuses, leaving every byte (and the directory) as it was.
  struct Case {
    std::string name;
    std::string sql;  // "" for an empty file
    bool empty_is_new;
    std::string message;  // after the path
  };
  const Case cases[] = {
      {"empty-not-new.db", "", false, " is not a tesk toy database"},
      {"foreign.db", "CREATE TABLE other (x); PRAGMA user_version = 3;", true, " is not a tesk toy database"},
      {"tables-at-0.db", "CREATE TABLE parent (id);", true, " is not a tesk toy database"},
      {"other-kind.db", std::string(s.scripts[1]) + "PRAGMA user_version = 1; PRAGMA application_id = 5;", true,
       " is not a tesk toy database"},
      {"newer.db", "CREATE TABLE x (y); PRAGMA user_version = 999; PRAGMA application_id = 1953462561;", true,
       "toy database has schema version 999, newer than this program's 3; update tesk"},
      {"inspected.db", std::string(s.scripts[1]) + "PRAGMA user_version = 1;", true, "refused by inspect at 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.sql.empty() ? touch(c.name) : plainFile(dir_, c.name, c.sql);
    const std::string before = bytesOf(path);
    const auto names = namesIn(dir_);
    s.empty_file_is_new = c.empty_is_new;
    auto refused = OpenMigrated(path, s, {}, [](Querier&, int version) -> base::Status {
      if (version == 1) return base::Fail(base::Errorf("refused by inspect at %d", version));
      return base::Ok();
    });
    ASSERT_FALSE(refused);
    const std::string want = c.message.starts_with(" ") ? path + c.message : c.message;
    EXPECT_EQ(refused.error().message(), want);
    EXPECT_EQ(bytesOf(path), before);
    EXPECT_EQ(namesIn(dir_), names);
  }
}

// Removes the -wal and -shm files beside the database at `path`, as the
// last close of a connection that does not keep them does.
void dropCompanions(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// What `fn` answers when run in a child process, which may change its user
// or its view of the mounts without touching this process.
std::string inChild(const std::function<std::string()>& fn) { return tesk::testing::InChild(fn); }

// The disk's fault of the failure of opening the database at `path` and
// reading it, as "<kind> <path>", for a connection that may write and then
// for a read-only one, joined by "; ".
std::string faultOfReading(const std::string& path) {
  std::string out;
  for (bool read_only : {false, true}) {
    auto db = Database::Open(path, {.read_only = read_only});
    int64_t n = 0;
    base::Status st = db ? db->QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n) : base::Fail(db.error());
    if (!out.empty()) out += "; ";
    if (st) {
      out += "read";
    } else if (const auto fault = DiskFaultOf(st.error())) {
      const char* kinds[] = {"full", "failing", "read-only", "read-only disk", "read-only folder", "denied"};
      out += std::string(kinds[static_cast<int>(fault->kind)]) + " " + fault->path;
    } else {
      out += "no disk fault in: " + st.error().message();
    }
  }
  return out;
}

TEST_F(SqliteTest, ADatabaseWhoseFolderTakesNoFilesIsOnAReadOnlyPlace) {
  shareWithEveryUser();
  const std::string folder = (fs::path(dir_) / "ledgers").string();
  ASSERT_TRUE(MakeDirs(folder, 0755));
  const std::string path = touch("ledgers/a.db");
  {
    Database db = open(path);
    ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (x)"));
    ASSERT_TRUE(db.Close());
  }
  // Without the files a connection keeps beside it (closed by an older
  // build), SQLite must make them even to read it.
  dropCompanions(path);

  // A folder this user may not write in: as root, the child takes another
  // user, since root writes anywhere.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const std::string no_write = inChild([&] {
    if (::geteuid() == 0 && (::chown(path.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("cannot become another user");
    }
    return faultOfReading(path);
  });
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(no_write, "read-only folder " + folder + "; read-only folder " + folder);

  // A disk mounted read-only, where this machine lets a child mount one.
  const std::string mounted = inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tesk", folder.c_str(), "tmpfs", 0, nullptr) != 0) {
      return "skip: " + base::ErrnoText(errno);
    }
    {
      if (!TouchFile(path, 0600)) return "no file";
      auto db = Database::Open(path);
      if (!db || !db->Exec(Context::Background(), "CREATE TABLE t (x)") || !db->Close()) return "no database";
    }
    dropCompanions(path);
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "no remount";
    return faultOfReading(path);
  });
  if (mounted.starts_with("skip: ")) {
    GTEST_SKIP() << (::geteuid() == 0 ? "no mount of a read-only disk here: " : "mounting a read-only disk needs root: ")
                 << mounted.substr(6);
  }
  EXPECT_EQ(mounted, "read-only disk " + folder + "; read-only disk " + folder);
}

// A database this user may not open, and a folder it may not make one in,
// are denied to it, naming the file and the folder (as root, the child
// takes another user, since root opens anything).
TEST_F(SqliteTest, WhatThisUserMayNotUseIsNamed) {
  shareWithEveryUser();
  const std::string open_folder = (fs::path(dir_) / "open").string();
  const std::string closed = (fs::path(dir_) / "closed").string();
  ASSERT_TRUE(MakeDirs(open_folder, 0755));
  ASSERT_TRUE(MakeDirs(closed, 0755));
  const std::string theirs = touch("open/theirs.db");
  {
    Database db = open(theirs);
    ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (x)"));
    ASSERT_TRUE(db.Close());
  }
  dropCompanions(theirs);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  const std::string denied = inChild([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("cannot become another user");
    }
    std::string out = faultOfReading(theirs) + "; ";
    auto made = CreateEmpty((fs::path(closed) / "new.db").string(), 0600);
    const auto fault = made ? std::nullopt : DiskFaultOf(made.error());
    return out + (fault && fault->kind == DiskFault::Kind::kDenied ? "denied " + fault->path : "no denial");
  });
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
  EXPECT_EQ(denied, "denied " + theirs + "; denied " + theirs + "; denied " + closed);
}

// The name the system gives the user `uid`, as the refusals write it.
std::string nameOf(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : base::Format("uid %d", static_cast<int64_t>(uid));
}

// How opening the database at `path` for reading, then for writing, ended:
// "opened", or the disk's fault as "<kind> <owner> <path>", joined by "; ".
std::string howOpened(const std::string& path) {
  std::string out;
  for (bool read_only : {true, false}) {
    if (!out.empty()) out += "; ";
    auto db = Database::Open(path, {.read_only = read_only});
    int64_t n = 0;
    base::Status st = db ? db->QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n) : base::Fail(db.error());
    if (st) {
      out += "read " + std::to_string(n);
      continue;
    }
    const auto fault = DiskFaultOf(st.error());
    if (fault && fault->kind == DiskFault::Kind::kOthersDatabase) {
      out += "another's " + fault->owner + " " + fault->path;
    } else if (fault && fault->kind == DiskFault::Kind::kStrayCompanion) {
      out += "stray " + fault->owner;
      for (const std::string& file : fault->files) out += " " + file;
      out += fault->removable ? " removable" : "";
    } else {
      out += "failed: " + st.error().message();
    }
  }
  return out;
}

// A database of one user's that another, of its group, may only read, in a
// folder both may write in, left as a build that kept nothing beside it
// left it. As root, children take the two users.
class SharedDatabaseTest : public SqliteTest {
 protected:
  static constexpr uid_t kOwner = 1;
  static constexpr uid_t kReader = 65534;
  static constexpr gid_t kGroup = 65534;

  void SetUp() override {
    SqliteTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "taking two other users needs root";
    shareWithEveryUser();
    folder_ = (fs::path(dir_) / "shared").string();
    ASSERT_TRUE(MakeDirs(folder_, 0770));
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0770), 0);
    path_ = touch("shared/a.db");
    {
      Database db = open(path_);
      ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
      ASSERT_TRUE(db.Close());
    }
    dropCompanions(path_);
    ASSERT_EQ(::chown(path_.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  }

  // What fn answers in a child process run as `uid`, of the group.
  std::string as(uid_t uid, const std::function<std::string()>& fn) {
    return inChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(uid) != 0) {
        return std::string("cannot become another user");
      }
      return fn();
    });
  }

  // The owner's command adding a row.
  std::string ownerWrites() {
    return as(kOwner, [&] {
      auto db = Database::Open(path_);
      if (!db) return db.error().message();
      auto r = db->Exec(Context::Background(), "INSERT INTO t VALUES (1)");
      return r ? std::string("written") : r.error().message();
    });
  }

  // What the reader's read-only connection counts, or the refusal's text.
  std::string readerCounts() {
    return as(kReader, [&] {
      auto db = Database::Open(path_, {.read_only = true});
      int64_t n = 0;
      base::Status st = db ? db->QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n)
                           : base::Fail(db.error());
      return st ? "read " + std::to_string(n) : st.error().message();
    });
  }

  // Each file in the folder with its owner's name and its permissions.
  std::string files() const {
    std::string out;
    for (const std::string& name : namesIn(folder_)) {
      struct stat st {};
      if (::stat((fs::path(folder_) / name).c_str(), &st) != 0) continue;
      std::string mode;
      for (int shift : {6, 3, 0}) mode += static_cast<char>('0' + ((st.st_mode >> shift) & 7));
      out += (out.empty() ? "" : ", ") + name + " " + nameOf(st.st_uid) + " " + mode;
    }
    return out;
  }

  std::string folder_;
  std::string path_;
};

// The reader is refused a database without the files a connection keeps
// beside it, and leaves nothing; what a reader of another program leaves
// (SQLite's own read-only connection) stops the owner's writing, and both
// of its files are told at once, with whose they are.
TEST_F(SharedDatabaseTest, AReaderLeavesNothingAndStraysAreToldAtOnce) {
  const std::string owner = nameOf(kOwner);
  const std::string reader = nameOf(kReader);
  EXPECT_EQ(as(kReader, [&] { return howOpened(path_); }),
            "another's " + owner + " " + path_ + "; another's " + owner + " " + path_);
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"a.db"});
  EXPECT_EQ(readerCounts(), path_ + " belongs to " + owner +
                                " and this user may only read it: it has no -wal and -shm files beside it yet, which "
                                "SQLite would make as this user, stopping " +
                                owner + " from writing it; any command of " + owner +
                                "'s that opens the database leaves them there for its readers");

  const std::string left = as(kReader, [&] {
    sqlite3* db = nullptr;
    const bool read = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                      sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) == SQLITE_OK;
    std::string out = read ? "read" : std::string("not read: ") + sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return out;
  });
  ASSERT_EQ(left, "read");
  ASSERT_EQ(namesIn(folder_), (std::vector<std::string>{"a.db", "a.db-shm", "a.db-wal"}));
  EXPECT_EQ(as(kOwner, [&] { return howOpened(path_); }),
            "read 1; stray " + reader + " " + path_ + "-wal " + path_ + "-shm removable");
  EXPECT_EQ(ownerWrites(), path_ + "-wal belongs to " + reader + " and " + path_ + "-shm belongs to " + reader +
                               ", and this user may not write them, so the database " + path_ + " cannot be written");
  ASSERT_EQ(::unlink((path_ + "-wal").c_str()), 0);
  ASSERT_EQ(as(kOwner, [&] { return howOpened(path_); }), "read 1; stray " + reader + " " + path_ + "-shm removable");
  ASSERT_EQ(::unlink((path_ + "-shm").c_str()), 0);
  EXPECT_EQ(ownerWrites(), "written");
}

// Once a command of the owner's has opened it, the files beside it stay
// there, the owner's, emptied; the reader reads it while nothing has it open
// and leaves them as they were. Files made while the database was its
// owner's alone are told to the reader, and the owner's next command gives
// them the database's permissions and group.
TEST_F(SharedDatabaseTest, TheOwnersFilesStayForItsReaders) {
  const std::string owner = nameOf(kOwner);
  ASSERT_EQ(ownerWrites(), "written");
  const std::string kept = "a.db " + owner + " 640, a.db-shm " + owner + " 640, a.db-wal " + owner + " 640";
  EXPECT_EQ(files(), kept);
  EXPECT_EQ(fs::file_size(path_ + "-wal"), 0u);
  EXPECT_EQ(as(kReader, [&] { return howOpened(path_); }), "read 2; read 2");
  EXPECT_EQ(files(), kept);

  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_EQ(::chown((path_ + suffix).c_str(), kOwner, 0), 0);
    ASSERT_EQ(::chmod((path_ + suffix).c_str(), 0600), 0);
  }
  EXPECT_EQ(readerCounts(), path_ + " belongs to " + owner + " and this user may only read it, but not " + path_ +
                                "-wal and " + path_ + "-shm beside it, which SQLite needs to read it; any command of " +
                                owner + "'s that opens the database for writing gives them its permissions");
  EXPECT_EQ(ownerWrites(), "written");
  EXPECT_EQ(files(), kept);
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kGroup) << suffix;
  }
  EXPECT_EQ(readerCounts(), "read 3");
  // Its write is refused as SQLite refuses it, and told as a file it may
  // only read, naming whose it is.
  EXPECT_EQ(as(kReader, [&] {
              auto db = Database::Open(path_);
              auto r = db ? db->Exec(Context::Background(), "INSERT INTO t VALUES (1)") : base::Fail(db.error());
              const auto fault = r ? std::nullopt : DiskFaultOf(r.error());
              if (!fault || fault->kind != DiskFault::Kind::kOnlyReads) return std::string("not told");
              return r.error().message() + ": " + fault->owner + " " + fault->path;
            }),
            "attempt to write a readonly database: " + owner + " " + path_);
}

// A database shared with its group after use: until the owner's next
// command, a member who may write it meets the owner's -wal and -shm,
// made owner-only, and is told of them as such from its first, read-only
// look on (never that it may not use the database), SQLite's own refusal
// too; then it reads and writes.
TEST_F(SharedDatabaseTest, FilesMadeBeforeTheDatabaseWasSharedAreToldAsTheirOwners) {
  const std::string owner = nameOf(kOwner);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(ownerWrites(), "written");
  ASSERT_EQ(::chmod(path_.c_str(), 0660), 0);
  const std::string strays = "stray " + owner + " " + path_ + "-wal " + path_ + "-shm removable";
  EXPECT_EQ(as(kReader, [&] { return howOpened(path_); }), strays + "; " + strays);
  EXPECT_EQ(readerCounts(), path_ + "-wal belongs to " + owner + " and " + path_ + "-shm belongs to " + owner +
                                ", and this user may not read them, so the database " + path_ + " cannot be read");
  const std::string sqlites = as(kReader, [&] {
    auto detail = std::make_shared<SqliteError>();
    detail->code = SQLITE_CANTOPEN;
    detail->system_errno = EACCES;
    detail->path = path_;
    const auto fault = DiskFaultOf(base::Error::WithDetail(std::move(detail), "unable to open database file"));
    return fault && fault->kind == DiskFault::Kind::kStrayCompanion ? base::Join(fault->files, " ") : "not a stray";
  });
  EXPECT_EQ(sqlites, path_ + "-wal " + path_ + "-shm");
  // With the lock files its commands take beside it, every file is told at
  // once; one the member may read is no stray, nor is a missing one.
  const std::string lock = path_ + ".lock";
  const std::string readable = path_ + ".deliver.lock";
  for (const auto& [file, mode] : {std::pair{lock, 0600}, std::pair{readable, 0640}}) {
    ASSERT_TRUE(WriteNewFile(file, "", mode));
    ASSERT_EQ(::chown(file.c_str(), kOwner, kGroup), 0);
  }
  const std::string refused = as(kReader, [&] {
    auto st = RefuseStrays(path_, kLedgerFile);
    return st ? std::string("passed") : st.error().message();
  });
  EXPECT_EQ(refused, path_ + "-wal belongs to " + owner + " and " + path_ + "-shm belongs to " + owner +
                         ", and this user may not read them, so the database " + path_ + " cannot be read; " + lock +
                         " belongs to " + owner +
                         ", and this user may not open it, so `sync`, `envelope send`, `envelope status` and `report "
                         "send` cannot run on it; no other command takes it");

  ASSERT_EQ(ownerWrites(), "written");
  EXPECT_EQ(as(kReader, [&] { return howOpened(path_); }), "read 3; read 3");
}

// The owner's last connection closing after the reader has found the files
// beside the database and before SQLite opens them leaves the reader
// nothing to make: neither a connection of this program's, which keeps
// them, nor one of another program's, which removes them at its last close
// when nothing holds the database.
TEST_F(SharedDatabaseTest, TheOwnersLastCloseDuringAReadersOpenLeavesNothingOfTheReaders) {
  const std::string owner = nameOf(kOwner);
  ASSERT_EQ(ownerWrites(), "written");
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "this program's connection" : "another program's connection");
    int ready[2];
    int go[2];
    int closed[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(closed), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      char ok = 0;
      if (::setgroups(0, nullptr) == 0 && ::setgid(kGroup) == 0 && ::setuid(kOwner) == 0) {
        std::optional<Database> db;
        sqlite3* raw = nullptr;
        if (ours) {
          auto opened = Database::Open(path_);
          int64_t n = 0;
          if (opened && opened->QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n)) {
            db = std::move(*opened);
            ok = 1;
          }
        } else if (sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                   sqlite3_exec(raw, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr) == SQLITE_OK) {
          ok = 1;
        }
        (void)!::write(ready[1], &ok, 1);
        (void)!::read(go[0], &ok, 1);
        if (db) (void)db->Close();
        sqlite3_close_v2(raw);
      } else {
        (void)!::write(ready[1], &ok, 1);
      }
      (void)!::write(closed[1], "x", 1);
      ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 1);
    const std::string read = as(kReader, [&] {
      bool once = false;
      SetReaderCheckedHook([&](const std::string&) {
        if (std::exchange(once, true)) return;
        char c = 0;
        (void)!::write(go[1], "x", 1);
        (void)!::read(closed[0], &c, 1);
      });
      auto db = Database::Open(path_, {.read_only = true});
      int64_t n = 0;
      base::Status st = db ? db->QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n)
                           : base::Fail(db.error());
      return std::string(once ? "" : "no look; ") + (st ? "read " + std::to_string(n) : st.error().message());
    });
    ::waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], closed[0], closed[1]}) ::close(fd);
    EXPECT_EQ(read, ours ? "read 2" : "read 3");
    EXPECT_EQ(files(), "a.db " + owner + " 640, a.db-shm " + owner + " 640, a.db-wal " + owner + " 640");
  }
  EXPECT_EQ(ownerWrites(), "written");
}

}  // namespace
}  // namespace tesk::sys

namespace tesk::sys {
namespace {

TEST(Handle, TwinsRollBackAndOnlyTheOwnerCloses) {
  testing::TempDir tmp("tesk-handle-");
  const std::string path = tmp.Join("h.db");
  ASSERT_TRUE(CreateEmpty(path, 0600));
  auto opened = Database::Open(path);
  ASSERT_TRUE(opened);
  Handle h(std::make_shared<Database>(std::move(*opened)));
  const auto bg = base::Context::Background();
  const auto insert = [&](const Handle& on) {
    return on.Write(bg, [&](Tx& tx) -> base::Status {
      auto r = tx.Exec(bg, "INSERT INTO t VALUES (1)");
      if (!r) return base::Fail(r.error());
      return base::Ok();
    });
  };
  ASSERT_TRUE(h.db().Exec(bg, "CREATE TABLE t (x)"));
  {
    Handle twin = h.DryRun();
    EXPECT_TRUE(twin.dry_run());
    ASSERT_TRUE(insert(twin));
    ASSERT_TRUE(twin.Close());
  }
  ASSERT_TRUE(insert(h));
  int64_t n = 0;
  ASSERT_TRUE(h.db().QueryRow(bg, "SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(h.Close());
  EXPECT_TRUE(h.db().closed());
  EXPECT_TRUE(h.Close());
}

}  // namespace
}  // namespace tesk::sys
