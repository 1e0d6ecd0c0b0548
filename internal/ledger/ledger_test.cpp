/*
 * Tests for the ledger: creating and opening ledger files, read-only opening, dry runs, writes
 * through LedgerAccess, copying, and the stamp text form of times. Most tests run in the
 * LedgerDirTest fixture, whose directory dir_ is checked to see what files a call leaves behind.
 * Refusals are checked by their exact message, by the error kind `base::Is` finds in them, and by
 * the file being left byte for byte as it was. The tests that use several processes fork children
 * and use pipes to order their steps, and each child ends with `_exit` and its status.
 */
#include "internal/ledger/ledger.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/testing/lock_refusals.hpp"
#include "internal/testing/small_disk.hpp"

namespace tesk::ledger {
namespace {

namespace fs = std::filesystem;

// A fixed time with nanoseconds and a zero offset, so that CreatedAt must give back all nine
// fractional digits to compare equal.
const base::Time kNow = base::FromCivil(2026, 3, 1, 12, 30, 0, 123456789, 0);

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission bits of st_mode, so a regular file made owner-only gives 0600. A
// failed stat counts as a test failure and gives 0, because st starts zeroed.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<int>(st.st_mode & 0777);
}

class LedgerTest : public LedgerDirTest {};

// One ledger is made, checked, reopened for writing and then reopened read-only, so the file must
// still pass Open after Close.
TEST_F(LedgerTest, CreateMakesAnOwnerOnlyLedgerAtTheCurrentVersion) {
  const std::string path = at("211111110015.production.sqlite");
  auto l = Create(path, "production", kNow);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(modeOf(path), 0600);

  sys::Database& db = LedgerAccess::db(*l);
  // user_version holds the schema version; a new ledger starts at the current one, with no
  // migration left to run.
  EXPECT_EQ(count(db, "PRAGMA user_version"), SchemaVersion);
  EXPECT_EQ(count(db, "SELECT count(*) FROM dgi_environment"), 1);
  // SQLite's own tables and automatic indexes are left out, so these counts cover only the
  // schema's declared objects and must change with any migration that adds or drops one.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            35);
  EXPECT_EQ(
      count(db,
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
      16);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 19);
  // application_id is what later tells a ledger from another SQLite file;
  // OpenLeavesWhatItRefusesByteForByte relies on it.
  EXPECT_EQ(count(db, "PRAGMA application_id"), sys::LedgerID);
  std::string mode;
  ASSERT_TRUE(db.QueryRow(bg_, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");

  auto env = l->DGIEnvironment(bg_);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "production");
  auto created = l->CreatedAt(bg_);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, kNow);
  ASSERT_TRUE(l->Close());

  auto again = Open(path);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->Close());

  auto ro = OpenReadOnly(path);
  ASSERT_TRUE(ro) << ro.error().message();
  // The refusal comes from SQLite itself, and its message passes through write unchanged.
  auto refused = LedgerAccess::write(*ro, bg_, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(bg_, "INSERT INTO profiles (data, recorded_at) VALUES ('{}', 'x')");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "attempt to write a readonly database");
}

TEST_F(LedgerTest, CreateRefusesAndLeavesNoFile) {
  struct Case {
    std::string name;
    std::string environment;
    std::string message;  // "%s" stands for the path
  };
  // Environment names are matched exactly, so "Production" is unknown. A path holding ? or # is
  // refused whatever the environment.
  const Case cases[] = {
      {"211111110015.production.sqlite", "testing",
       "the ledger's file name says another DGI environment than the one it belongs to: %s is named for "
       "production, and the ledger would belong to testing"},
      {"211111110015.testing.sqlite", "production",
       "the ledger's file name says another DGI environment than the one it belongs to: %s is named for "
       "testing, and the ledger would belong to production"},
      {"ledger.db", "Production",
       "unknown DGI environment \"Production\": a ledger belongs to one of [testing production]"},
      {"a#b.testing.sqlite", "testing", "ledger path \"%s\" must not contain ? or #"},
      {"a?mode=memory", "testing", "ledger path \"%s\" must not contain ? or #"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at(c.name);
    auto l = Create(path, c.environment, kNow);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), base::ReplaceAll(c.message, "%s", path));
    // A refused create must not leave a half-made file.
    EXPECT_FALSE(fs::exists(path));
  }
  // The whole directory stays empty: no journal, log or other file is left beside the refused
  // paths either.
  EXPECT_TRUE(fs::is_empty(dir_));

  // An existing file of any content blocks Create, and its bytes stay untouched.
  const std::string existing = touch("211111110015.testing.sqlite", "not a ledger");
  auto l = Create(existing, "testing", kNow);
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), ErrExists));
  EXPECT_EQ(l.error().message(), "a ledger already exists at this path: " + existing);
  EXPECT_EQ(contentOf(existing), "not a ledger");
}

TEST_F(LedgerTest, ANameWithoutEnvironmentChecksNothing) {
  // "%" is part of the name: the file is opened by its plain path.
  for (const char* name : {"ledger.db", "x%41.sqlite"}) {
    // Neither name holds a known environment part, so creating it as production passes and
    // reopening it reads production back.
    SCOPED_TRACE(name);
    const std::string path = at(name);
    auto l = Create(path, "production", kNow);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(l->Close());
    auto opened = Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened->DGIEnvironment(bg_), "production");
  }
  // Had the path been read as a URI, %41 would have been decoded and the file made as xA.sqlite.
  EXPECT_FALSE(fs::exists(at("xA.sqlite")));
}

TEST_F(LedgerTest, AFailedCreateCanBeRunAgain) {
  // A directory where the write-ahead log must go makes the migration fail
  // after the file was made.
  const std::string path = at("211111110015.testing.sqlite");
  fs::create_directory(path + "-wal");
  auto failed = Create(path, "testing", kNow);
  ASSERT_FALSE(failed);
  // The file was already made when the migration failed, and Create removes it again.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(path + "-wal"));  // not ours to remove

  fs::remove(path + "-wal");
  auto l = Create(path, "testing", kNow);
  // Nothing left by the failed attempt stops a second Create at the same path.
  EXPECT_TRUE(l) << l.error().message();
}

TEST_F(LedgerTest, OpenRefusals) {
  {
    auto l = Create(at("new.testing.sqlite"), "testing", kNow);
    ASSERT_TRUE(l);
    // Moves the ledger one version past this program's, to stand for a ledger written by a newer
    // program.
    ASSERT_TRUE(LedgerAccess::db(*l).Exec(bg_, base::Format("PRAGMA user_version = %d", SchemaVersion + 1)));
  }
  atVersion("old.testing.sqlite", SchemaVersion - 1);
  touch("a#b.sqlite");

  struct Case {
    std::string name;
    bool read_only;
    std::string message;  // "%s" stands for the path
  };
  // A writable Open brings an older ledger up to date, so only the read-only case refuses the
  // older file. A newer file is refused in both modes, each with its own message.
  const Case cases[] = {
      {"missing.testing.sqlite", false, "no ledger at this path: %s"},
      {"missing.testing.sqlite", true, "no ledger at this path: %s"},
      {"a#b.sqlite", false, "ledger path \"%s\" must not contain ? or #"},
      {"a#b.sqlite", true, "ledger path \"%s\" must not contain ? or #"},
      {"new.testing.sqlite", false,
       base::Format("ledger has schema version %d, newer than this program's %d; update tesk", SchemaVersion + 1,
                    SchemaVersion)},
      {"new.testing.sqlite", true,
       base::Format("ledger has schema version %d and this program reads %d", SchemaVersion + 1, SchemaVersion)},
      {"old.testing.sqlite", true,
       base::Format("ledger has schema version %d and this program reads %d", SchemaVersion - 1, SchemaVersion)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.read_only ? " read-only" : ""));
    const std::string path = at(c.name);
    auto l = c.read_only ? OpenReadOnly(path) : Open(path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), base::ReplaceAll(c.message, "%s", path));
  }
  // A missing file is told apart by ErrNotFound rather than by its message.
  EXPECT_TRUE(base::Is(Open(at("missing.testing.sqlite")).error(), ErrNotFound));
  // Read-only, an older ledger is told from a newer one: the next run that
  // writes it brings it up to date.
  EXPECT_TRUE(base::Is(OpenReadOnly(at("old.testing.sqlite")).error(), ErrOlderVersion));
  EXPECT_FALSE(base::Is(OpenReadOnly(at("new.testing.sqlite")).error(), ErrOlderVersion));

  // Neither refusal touched the files' versions.
  auto newer = sys::Database::Open(at("new.testing.sqlite"));
  auto older = sys::Database::Open(at("old.testing.sqlite"));
  ASSERT_TRUE(newer && older);
  EXPECT_EQ(count(*newer, "PRAGMA user_version"), SchemaVersion + 1);
  EXPECT_EQ(count(*older, "PRAGMA user_version"), SchemaVersion - 1);
}

// A file made by plain SQLite, in rollback-journal mode, with `sql` run on
// it (nothing of the program's own opening).
void plainSQL(const std::string& path, const std::string& sql) {
  // A void helper, so a failed ASSERT here returns only from the helper, and the test goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Sorted, so a comparison does not depend on the order the directory lists its entries.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LedgerTest, OpenLeavesWhatItRefusesByteForByte) {
  // A ledger of a future version, one in WAL mode and one a copy in
  // rollback mode, whose header must not be switched to WAL.
  {
    auto l = Create(at("future.testing.sqlite"), "testing", kNow);
    ASSERT_TRUE(l);
    // The copy is taken before the version is raised; plainSQL then raises the copy's version as
    // well.
    ASSERT_TRUE(l->CopyTo(bg_, at("future-copy.sqlite")));
    ASSERT_TRUE(LedgerAccess::db(*l).Exec(bg_, "PRAGMA user_version = 999"));
  }
  plainSQL(at("future-copy.sqlite"), "PRAGMA user_version = 999");
  // Another program's database, the master database given by mistake, and
  // empty files named like ledgers.
  plainSQL(at("foreign.sqlite"), "CREATE TABLE notes (x); PRAGMA user_version = 3;");
  plainSQL(at("master.sqlite"),
           base::Format("CREATE TABLE users (id); PRAGMA user_version = 4; PRAGMA application_id = %d;",
                        sys::MasterID));
  touch("211111110015.testing.sqlite");
  touch("plain.sqlite");
  // A ledger from before the environment was recorded, with a profile
  // (so testing) but named for production.
  {
    // Version 12 records no environment. Its one profile makes it a testing ledger, which
    // disagrees with the production in its name.
    sys::Database old = atVersion("211111110015.production.sqlite", 12);
    ASSERT_TRUE(old.Exec(bg_, "INSERT INTO profiles (data, recorded_at) VALUES ('{}', '2025-01-01T00:00:00Z')"));
  }

  struct Case {
    std::string name;
    std::string message, read_only_message;  // "%s" stands for the path
  };
  // Another program's database, the master database and an empty file all get this one message, in
  // both modes.
  const std::string notALedger = "%s is not a tesk ledger";
  const std::string future =
      base::Format("ledger has schema version 999, newer than this program's %d; update tesk", SchemaVersion);
  const std::string futureReadOnly =
      base::Format("ledger has schema version 999 and this program reads %d", SchemaVersion);
  const Case cases[] = {
      {"future.testing.sqlite", future, futureReadOnly},
      {"future-copy.sqlite", future, futureReadOnly},
      {"foreign.sqlite", notALedger, notALedger},
      {"master.sqlite", notALedger, notALedger},
      {"211111110015.testing.sqlite", notALedger, notALedger},
      {"plain.sqlite", notALedger, notALedger},
      {"211111110015.production.sqlite",
       "the ledger's file name says another DGI environment than the one it belongs to: %s is named for "
       "production, and the ledger belongs to testing",
       base::Format("ledger has schema version 12 and this program reads %d", SchemaVersion)},
  };
  // Reading a file in WAL mode, SQLite may leave its shared-memory and
  // (empty) log files beside it, as any reader does; beside a file in
  // rollback mode nothing appears.
  const auto othersThanLogs = [&] {
    auto names = namesIn(dir_);
    std::erase_if(names, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
    return names;
  };
  for (const auto& c : cases) {
    const std::string path = at(c.name);
    const std::string before = contentOf(path);
    // In the SQLite header, byte 18 is 2 for WAL mode. A file of 19 bytes or fewer, such as an
    // empty one, counts as rollback mode.
    const bool wal = before.size() > 19 && before[18] == 2;
    const auto names = namesIn(dir_);
    const auto others = othersThanLogs();
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(c.name + (read_only ? " read-only" : ""));
      auto l = read_only ? OpenReadOnly(path) : Open(path);
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().message(), base::ReplaceAll(read_only ? c.read_only_message : c.message, "%s", path));
      // Compared as whole strings, so one changed header byte (the journal mode or the version)
      // fails the test.
      EXPECT_TRUE(contentOf(path) == before);
      // Beside a WAL file, only the -wal and -shm names may come and go; beside any other file,
      // the directory listing must not change at all.
      if (wal) {
        EXPECT_EQ(othersThanLogs(), others);
      } else {
        EXPECT_EQ(namesIn(dir_), names);
      }
    }
  }
}

TEST_F(LedgerTest, OpenReadOnlyOpensALedgerInAnyJournalMode) {
  auto l = Create(at("211111110015.testing.sqlite"), "testing", kNow);
  ASSERT_TRUE(l);
  const std::string copy = at("copy.sqlite");
  // CopyTo writes the copy in rollback mode, as the "delete" journal mode read below shows.
  ASSERT_TRUE(l->CopyTo(bg_, copy));
  const std::string before = contentOf(copy);
  {
    auto ro = OpenReadOnly(copy);
    ASSERT_TRUE(ro) << ro.error().message();
    EXPECT_EQ(*ro->DGIEnvironment(bg_), "testing");
    std::string mode;
    ASSERT_TRUE(LedgerAccess::db(*ro).QueryRow(bg_, "PRAGMA journal_mode").Scan(mode));
    EXPECT_EQ(mode, "delete");
  }
  // Opening read-only did not switch the copy's header to WAL.
  EXPECT_TRUE(contentOf(copy) == before);

  { sys::Database old = atVersion("old.sqlite", SchemaVersion - 1); }
  // Puts the older ledger in rollback mode, so the refusal below can only come from its version.
  plainSQL(at("old.sqlite"), "PRAGMA journal_mode = DELETE");
  auto old = OpenReadOnly(at("old.sqlite"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), base::Format("ledger has schema version %d and this program reads %d",
                                                SchemaVersion - 1, SchemaVersion));
}

// Processes that open one old ledger at once each find it migrated or
// migrate it; each version is applied once. The file predates identities,
// so it is known by its tables.
TEST_F(LedgerTest, ProcessesMigrateALedgerTogether) {
  const std::string path = at("shared.sqlite");
  {
    sys::Database db = atVersion("shared.sqlite", 21);
    // A zero application_id stands for a file from before identities, which Open must then know by
    // its tables.
    ASSERT_TRUE(db.Exec(bg_, "PRAGMA application_id = 0"));
  }
  constexpr int kProcesses = 8;
  // Used as a start gate: each child blocks reading it until the parent closes the write end and
  // the read sees end of file, so all children open at about the same time.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)::read(go[0], &byte, 1);  // returns at the parent's close
      auto l = Open(path);
      if (!l) {
        const std::string msg = l.error().message() + "\n";
        (void)::write(2, msg.data(), msg.size());
      }
      ::_exit(l ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  // Every child must exit 0: none may fail on a migration that another process is running or has
  // already run.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto l = Open(path);
  ASSERT_TRUE(l) << l.error().message();
  // After all the opens, the ledger stands at the current version.
  EXPECT_EQ(count(LedgerAccess::db(*l), "PRAGMA user_version"), SchemaVersion);
}

TEST_F(LedgerTest, AnOldLedgerBelongsToTestingFromItsFirstProfile) {
  for (const char* name : {"with.testing.sqlite", "with.production.sqlite"}) {
    // Profile versions are given in insertion order, so the 2025-05-02 row gets version 1 although
    // the other row's time is earlier.
    sys::Database db = atVersion(name, 12);
    ASSERT_TRUE(db.Exec(bg_,
                        "INSERT INTO profiles (data, recorded_at) VALUES "
                        "('{}', '2025-05-02T10:00:00.5Z'), ('{}', '2025-01-01T00:00:00Z')"));
  }
  atVersion("without.testing.sqlite", 12);
  atVersion("without.db", 12);

  auto l = Open(at("with.testing.sqlite"));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(count(LedgerAccess::db(*l), "PRAGMA user_version"), SchemaVersion);
  EXPECT_EQ(*l->DGIEnvironment(bg_), "testing");
  // CreatedAt is the recorded time of the profile with version 1, half second included, not the
  // earliest time recorded.
  EXPECT_EQ(*l->CreatedAt(bg_), base::FromCivil(2025, 5, 2, 10, 0, 0, 500000000, 0));

  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"with.production.sqlite",
       "the ledger's file name says another DGI environment than the one it belongs to: %s is named for "
       "production, and the ledger belongs to testing"},
      {"without.testing.sqlite",
       "the ledger's file name says another DGI environment than the one it belongs to: %s is named for "
       "testing, and the ledger records no DGI environment"},
  };
  // Each refusal carries ErrEnvironmentMismatch as well as its message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = Open(at(c.name));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrEnvironmentMismatch));
    EXPECT_EQ(refused.error().message(), base::ReplaceAll(c.message, "%s", at(c.name)));
  }

  // A name with no environment part is not checked, so a version-12 ledger without profiles still
  // opens and migrates.
  auto unnamed = Open(at("without.db"));
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  auto none = unnamed->DGIEnvironment(bg_);
  ASSERT_FALSE(none);
  // Such a ledger has no environment, and CreatedAt fails with the same error.
  EXPECT_TRUE(base::Is(none.error(), ErrNoDGIEnvironment));
  EXPECT_TRUE(base::Is(unnamed->CreatedAt(bg_).error(), ErrNoDGIEnvironment));
}

// Records a profile and gives the version it got.
sys::TxFn addProfile(const std::string& data, int64_t* version) {
  return [data, version](sys::Tx& tx) -> base::Status {
    const auto ctx = base::Context::Background();
    auto st = tx.QueryRow(ctx, "INSERT INTO profiles (data, recorded_at) VALUES (?, ?) RETURNING version",
                          data, stamp(kNow))
                  .Scan(*version);
    return st;
  };
}

TEST_F(LedgerTest, ADryRunReturnsWhatItWroteAndKeepsNothing) {
  auto l = Create(at("ledger.db"), "testing", kNow);
  ASSERT_TRUE(l);
  // The twin reaches the same database as l, but what it writes is rolled back.
  Ledger twin = l->DryRun();
  EXPECT_TRUE(twin.IsDryRun());
  EXPECT_FALSE(l->IsDryRun());

  int64_t dry = 0;
  ASSERT_TRUE(LedgerAccess::write(twin, bg_, addProfile("dry", &dry)));
  // The first profile gets version 1, and after the rollback the real ledger still has no rows.
  EXPECT_EQ(dry, 1);
  EXPECT_EQ(count(LedgerAccess::db(*l), "SELECT count(*) FROM profiles"), 0);

  // The twin closes nothing; the real write takes the id the dry run showed.
  ASSERT_TRUE(twin.Close());
  int64_t real = 0;
  ASSERT_TRUE(LedgerAccess::write(*l, bg_, addProfile("real", &real)));
  // The rolled-back dry run used up nothing, so the real insert gets the same version, 1.
  EXPECT_EQ(real, dry);
  EXPECT_EQ(count(LedgerAccess::db(*l), "SELECT count(*) FROM profiles"), 1);

  // A failing write keeps nothing either, and its error comes back as it is.
  auto failed = LedgerAccess::write(*l, bg_, [](sys::Tx& tx) -> base::Status {
    int64_t v = 0;
    // The insert succeeds and the body then fails, so the whole transaction is rolled back, insert
    // included.
    if (auto st = addProfile("lost", &v)(tx); !st) return st;
    return base::Fail(base::Error("refused"));
  });
  EXPECT_EQ(failed.error().message(), "refused");
  auto cancelled = bg_.WithCancel();
  cancelled.Cancel();
  int64_t v = 0;
  // A context cancelled before the call gives ErrCanceled, and the profile count stays at 1.
  EXPECT_TRUE(base::Is(LedgerAccess::write(*l, cancelled, addProfile("x", &v)).error(), base::ErrCanceled));
  EXPECT_EQ(count(LedgerAccess::db(*l), "SELECT count(*) FROM profiles"), 1);
}

TEST_F(LedgerTest, TwoProcessesWriteOneAfterTheOther) {
  const std::string path = at("211111110015.testing.sqlite");
  // The ledger returned here is a temporary, so it is gone before the fork and each process opens
  // its own.
  ASSERT_TRUE(Create(path, "testing", kNow));  // closed again before the fork

  // The parent tells the child when it holds the write lock (go), and
  // the child tells the parent when it was refused the lock (waits).
  int go[2], waits[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(waits), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(waits[0]);
    // Set up before Open, so that the lock refusal met inside write can be reported on the waits
    // pipe.
    tesk::testing::LockRefusals refusals;
    auto l = Open(path);
    char byte = 0;
    // Exit status 2 marks a failed open or start, kept apart from 1 for a failed write.
    if (!l || ::read(go[0], &byte, 1) != 1) ::_exit(2);
    // The other process holds the write lock now: this waits for it.
    refusals.Tell(waits[1]);
    int64_t version = 0;
    ::_exit(LedgerAccess::write(*l, base::Context::Background(), addProfile("child", &version)) ? 0 : 1);
  }
  ::close(go[0]);
  ::close(waits[1]);
  auto l = Open(path);
  ASSERT_TRUE(l) << l.error().message();
  int64_t mine = 0;
  auto st = LedgerAccess::write(*l, bg_, [&](sys::Tx& tx) -> base::Status {
    if (auto s = addProfile("parent", &mine)(tx); !s) return s;
    // Sent inside the transaction, after the insert, while this process holds the write lock.
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    char byte = 0;
    // The parent keeps the lock until the child reports being refused, so the child's write can
    // only finish after this commit.
    EXPECT_EQ(::read(waits[0], &byte, 1), 1) << "the child did not wait";
    return base::Ok();
  });
  ::close(go[1]);
  ::close(waits[0]);
  ASSERT_TRUE(st) << st.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent committed first and got version 1, so the child's row must be version 2.
  EXPECT_EQ(mine, 1);
  std::string data;
  ASSERT_TRUE(LedgerAccess::db(*l).QueryRow(bg_, "SELECT data FROM profiles WHERE version = 2").Scan(data));
  EXPECT_EQ(data, "child");
}

TEST_F(LedgerTest, CopyToWritesAnOwnerOnlyCopyToANewFile) {
  auto l = Create(at("211111110015.testing.sqlite"), "testing", kNow);
  ASSERT_TRUE(l);
  int64_t v = 0;
  ASSERT_TRUE(LedgerAccess::write(*l, bg_, addProfile("kept", &v)));

  const std::string copy = at("copy.sqlite");
  ASSERT_TRUE(l->CopyTo(bg_, copy));
  EXPECT_EQ(modeOf(copy), 0600);
  auto opened = Open(copy);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened->DGIEnvironment(bg_), "testing");
  EXPECT_EQ(count(LedgerAccess::db(*opened), "SELECT count(*) FROM profiles"), 1);

  const std::string existing = touch("existing.sqlite", "mine");
  auto refused = l->CopyTo(bg_, existing);
  ASSERT_FALSE(refused);
  // The copy never replaces an existing file; it fails with sys::ErrExist and the file keeps its
  // bytes.
  EXPECT_EQ(refused.error().message(), "create " + existing + ": file exists");
  EXPECT_TRUE(base::Is(refused.error(), sys::ErrExist));
  EXPECT_EQ(contentOf(existing), "mine");

  // A relative name that would read as a URI is still a file name.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // Given as a relative path from dir_, this name must be made as a file with exactly these
  // characters, not read as a URI.
  auto uri = l->CopyTo(bg_, "file:uri.sqlite?mode=memory");
  fs::current_path(before);
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_GT(fs::file_size(at("file:uri.sqlite?mode=memory")), 0u);
}

// A copy that fails on the way, stopped or refused as the disk refuses
// it, or whose name another file takes meanwhile, leaves nothing at its
// name nor beside it (no temporary file, no journal of SQLite's); a file
// that took the name is left as it was.
TEST_F(LedgerTest, ACopyThatFailsLeavesNothing) {
  auto l = Create(at("211111110015.testing.sqlite"), "testing", kNow);
  ASSERT_TRUE(l);
  const std::string folder = at("copies");
  ASSERT_TRUE(fs::create_directory(folder));
  const std::string copy = folder + "/copy.sqlite";

  struct Case {
    std::string name;
    sys::FaultEnv::Op op;
    int err;
  };
  const Case cases[] = {
      {"the temporary file not made", sys::FaultEnv::Op::Open, ENOSPC},
      {"the copy not flushed", sys::FaultEnv::Op::Sync, EIO},
      {"the copy not moved to its name", sys::FaultEnv::Op::RenameNoReplace, EIO},
  };
  // In each case the fault env makes one step of the copy fail with the given errno, and that
  // errno must come back inside a SystemError.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::FaultEnv env;
    env.FailNth(c.op, 1, c.err);
    auto st = l->CopyTo(bg_, copy, env);
    ASSERT_FALSE(st);
    const auto* failed = base::As<sys::SystemError>(st.error());
    ASSERT_NE(failed, nullptr) << st.error().message();
    EXPECT_EQ(failed->err, c.err);
    // Whichever step failed, the folder ends empty, with no temporary file and no SQLite journal.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
  }

  const base::Context stopped = bg_.WithCancel();
  stopped.Cancel();
  // A context cancelled beforehand stops the copy, and again nothing is left.
  EXPECT_FALSE(l->CopyTo(stopped, copy));
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{});

  // Another file put at the name while the copy was made.
  struct Taker : sys::Env {
    int RenameNoReplace(const std::string& from, const std::string& to) override {
      if (!sys::WriteNewFile(to, "theirs", 0600)) return EIO;
      return Env::RenameNoReplace(from, to);
    }
  } taker;
  auto taken = l->CopyTo(bg_, copy, taker);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), sys::ErrExist)) << taken.error().message();
  // The other file keeps its content, and the copy's temporary file is gone, leaving that file
  // alone in the folder.
  EXPECT_EQ(contentOf(copy), "theirs");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"copy.sqlite"});
}

// A disk that fills as SQLite writes the copy: its failure, and nothing
// left on the disk. Needs root, which mounts the small disk.
TEST_F(LedgerTest, ACopyThatFillsItsDiskLeavesNothing) {
  // 64 << 10 is 65536 bytes, a disk too small for the copy. Without the rights to mount it, the
  // test is skipped.
  auto disk = ::tesk::testing::SmallDisk::Mount(64 << 10);
  if (!disk) GTEST_SKIP() << disk.error().message();
  auto l = Create(at("211111110015.testing.sqlite"), "testing", kNow);
  ASSERT_TRUE(l);
  auto st = l->CopyTo(bg_, disk->Join("copy.sqlite"));
  ASSERT_FALSE(st);
  // The disk error reaches the caller as SQLite's SQLITE_FULL code.
  EXPECT_EQ(sys::SqliteCode(st.error()), SQLITE_FULL) << st.error().message();
  EXPECT_EQ(namesIn(disk->path()), std::vector<std::string>{});
}

TEST(StampTest, UTCWithTheFractionTrimmed) {
  struct Case {
    int64_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, "2026-03-01T12:30:00Z"},
      {500000000, "2026-03-01T12:30:00.5Z"},
      {1, "2026-03-01T12:30:00.000000001Z"},
      {123456780, "2026-03-01T12:30:00.12345678Z"},
  };
  for (const auto& c : cases) {
    // A time at offset -10800 seconds (three hours west), 09:30 local, is stamped as 12:30 UTC.
    // Trailing zeros of the fraction are dropped: 123456780 ns gives .12345678, 500000000 gives
    // .5, and 0 gives no fraction at all.
    EXPECT_EQ(stamp(base::FromCivil(2026, 3, 1, 9, 30, 0, c.nanos, -10800)), c.want);
  }
}

}  // namespace
}  // namespace tesk::ledger
