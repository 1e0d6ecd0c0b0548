// The master database's file, opening, migration, stamps, addresses, roles
// and callers.
#include "internal/accounts/accounts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/accounts/internal.hpp"
#include "internal/accounts/schema.hpp"
#include "internal/accounts/testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::accounts {
namespace {

using testing::Dump;
using testing::MakeAtVersion;
using tesk::testing::ReadFile;
using tesk::testing::TempDir;
using tesk::testing::WriteFile;

// The one background context that every query in these tests uses.
const base::Context bg = base::Context::Background();

// Reads one integer; v stays -1 if the scan fails, and the failure is reported without stopping
// the test.
int64_t Int(sys::Database& db, const std::string& sql) {
  int64_t v = -1;
  auto st = db.QueryRow(bg, sql).Scan(v);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  return v;
}

// A NULL comes back as the text "NULL" so that a comparison can tell it from an empty string.
std::string Text(sys::Database& db, const std::string& sql) {
  std::optional<std::string> v;
  auto st = db.QueryRow(bg, sql).Scan(v);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  return v.value_or("NULL");
}

TEST(CreateTest, MakesAnOwnerOnlyFileAtTheLatestVersionWithNoRows) {
  TempDir dir;
  const std::string path = dir.Join("accounts.sqlite");
  auto made = Create(path);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, which must be owner read and write and
  // nothing else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sys::Database& db = DBAccess::db(*made);
  // 4 is the latest schema version; a new version has to change this, the migration test and the
  // newer-file case below.
  EXPECT_EQ(Int(db, "PRAGMA user_version"), 4);
  EXPECT_EQ(Int(db, "PRAGMA application_id"), sys::MasterID);
  // WAL, synchronous 2 (FULL) and temp_store 2 (MEMORY) come from how the connection is opened,
  // not from the schema.
  EXPECT_EQ(Text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Int(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Int(db, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(Int(db, "PRAGMA temp_store"), 2);   // MEMORY
  // group_concat over the sorted names turns the whole set of tables into one string, so any extra
  // or missing table fails the comparison.
  EXPECT_EQ(Text(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                     "ORDER BY name)"),
            "emisores events logins roles signups tokens users");
  EXPECT_EQ(Text(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                     "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "logins_by_email signups_by_ruc tokens_by_user");
  // Version 3 put environment between max_role and created_at.
  EXPECT_EQ(Text(db, "SELECT group_concat(name, ' ') FROM pragma_table_info('tokens')"),
            "id user_id secret_hash kind name ruc max_role environment created_at expires_at last_used_at "
            "revoked_at");
  EXPECT_EQ(Text(db, "SELECT group_concat(name, ' ') FROM pragma_table_info('logins')"),
            "id email user_id client device link_hash poll_hash user_code started_at expires_at confirmed_at "
            "token_id signup_id");
  // Dump's output holding no '|' is taken to mean that no table has a row.
  EXPECT_EQ(Dump(db).find('|'), std::string::npos) << "no rows";
}

TEST(CreateTest, RefusesWhatIsThereAndLeavesNothingWhenItFails) {
  TempDir dir;
  const std::string file = dir.Join("accounts.sqlite");
  WriteFile(file, "someone's data");
  const std::string subdir = dir.Join("sub");
  ASSERT_TRUE(sys::MakeDirs(subdir, 0700));

  // A plain file and a directory both count as something already at the path.
  for (const std::string& path : {file, subdir}) {
    auto made = Create(path);
    ASSERT_FALSE(made) << path;
    EXPECT_TRUE(base::Is(made.error(), ErrExists));
    EXPECT_EQ(made.error().message(), "an accounts database already exists at this path: " + path);
  }
  // The foreign file keeps its bytes after the refusal.
  EXPECT_EQ(ReadFile(file), "someone's data");

  // No file may exist after these refusals, because the name is checked before CreateEmpty runs.
  for (std::string name : {"a?b.sqlite", "a#b.sqlite"}) {
    auto made = Create(dir.Join(name));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "accounts path \"" + dir.Join(name) + "\" must not contain ? or #");
    EXPECT_FALSE(*sys::Exists(dir.Join(name)));
  }
  // A missing parent directory fails with some other error, not ErrExists.
  auto missing = Create(dir.Join("no/such/dir/accounts.sqlite"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), ErrExists));
}

TEST(OpenTest, RefusesWithoutChangingAByte) {
  TempDir dir;
  const std::string ledger_kind = dir.Join("ledger.sqlite");
  {
    // A SQLite file with another application_id and its own user_version must be refused rather
    // than migrated.
    ASSERT_TRUE(sys::CreateEmpty(ledger_kind, 0600));
    auto db = sys::Database::Open(ledger_kind);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(bg, "CREATE TABLE cfes (id INTEGER); PRAGMA application_id = 1414745932; "
                             "PRAGMA user_version = 22"));
    ASSERT_TRUE(db->Close());
  }
  const std::string stranger = dir.Join("stranger.sqlite");
  {
    ASSERT_TRUE(sys::CreateEmpty(stranger, 0600));
    // A plain SQLite file with neither id nor version set, holding one row.
    auto db = sys::Database::Open(stranger, {.read_only = false});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(bg, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x')"));
    ASSERT_TRUE(db->Close());
  }
  const std::string empty = dir.Join("empty.sqlite");
  // Unlike Create, Open does not take a zero-byte file as a new database: it is refused.
  WriteFile(empty, "");
  const std::string newer = dir.Join("newer.sqlite");
  // A valid version-4 file whose user_version is then raised to 5, beyond the program's latest.
  MakeAtVersion(newer, 4, "PRAGMA user_version = 5");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {ledger_kind, ledger_kind + " is not a tesk accounts database"},
      {stranger, stranger + " is not a tesk accounts database"},
      {empty, empty + " is not a tesk accounts database"},
      {newer, "accounts database has schema version 5, newer than this program's 4; update tesk"},
  };
  for (const auto& c : cases) {
    // The bytes read before and after the attempt show that a refused Open writes nothing.
    const std::string before = ReadFile(c.path);
    auto db = Open(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().message(), c.error);
    EXPECT_EQ(ReadFile(c.path), before) << c.path;
  }

  const std::string missing = dir.Join("missing.sqlite");
  auto db = Open(missing);
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::Is(db.error(), ErrNotFound));
  EXPECT_EQ(db.error().message(), "no accounts database at this path: " + missing);
  // Open makes nothing at a missing path.
  EXPECT_FALSE(*sys::Exists(missing));

  // The file itself is opened by its plain path, but such a name is refused.
  const std::string marked = dir.Join("a#b.sqlite");
  // A well-formed version-4 file, so only the # in its name causes the refusal.
  MakeAtVersion(marked, 4);
  db = Open(marked);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "accounts path \"" + marked + "\" must not contain ? or #");
}

TEST(OpenTest, MigratesAnOlderFileGivingOldAgentTokensTesting) {
  TempDir dir;
  const std::string path = dir.Join("accounts.sqlite");
  // Rows in the version-2 column order, which has no environment column in tokens.
  MakeAtVersion(path, 2,
                "INSERT INTO users VALUES (1, 'a@example.com', 'Ana', '2025-01-01T00:00:00Z', NULL);"
                "INSERT INTO tokens VALUES (1, 1, 'h1', 'portal', 'web', NULL, NULL, '2025-01-01T00:00:00Z', "
                "'2025-02-01T00:00:00Z', NULL, NULL);"
                "INSERT INTO tokens VALUES (2, 1, 'h2', 'agent', 'shop', NULL, 'issue', '2025-01-01T00:00:00Z', "
                "NULL, NULL, NULL);"
                "INSERT INTO logins VALUES (1, 'a@example.com', 1, 'portal', 'pc', 'l1', NULL, NULL, "
                "'2025-01-01T00:00:00Z', '2025-01-01T00:15:00Z', '2025-01-01T00:01:00Z', 1);");
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  sys::Database& conn = DBAccess::db(*db);
  EXPECT_EQ(Int(conn, "PRAGMA user_version"), 4);
  // Migration gives the old agent token the environment "testing" and leaves the portal token
  // NULL; COALESCE prints NULL as text so both show.
  EXPECT_EQ(Text(conn, "SELECT group_concat(id || ':' || kind || ':' || COALESCE(environment, 'NULL') || ':' || "
                       "COALESCE(expires_at, 'NULL'), ' ') FROM tokens"),
            "1:portal:NULL:2025-02-01T00:00:00Z 2:agent:testing:NULL");
  EXPECT_EQ(Int(conn, "SELECT token_id FROM logins WHERE id = 1"), 1);
  EXPECT_EQ(Int(conn, "PRAGMA foreign_keys"), 1);
  // After migration foreign keys are on and no row points at a missing one.
  EXPECT_EQ(Int(conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

TEST(OpenTest, AVersionThatLeavesABrokenReferenceIsRefusedAndTheFileStaysBefore) {
  TempDir dir;
  const std::string path = dir.Join("accounts.sqlite");
  // A role for user 7, who does not exist, so the foreign-key check made when reaching version 3
  // fails.
  MakeAtVersion(path, 2,
                "INSERT INTO emisores VALUES ('210000000019', '2025-01-01T00:00:00Z');"
                "INSERT INTO roles VALUES (7, '210000000019', 'admin', '2025-01-01T00:00:00Z');");
  auto db = Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "schema version 3 leaves a reference to a missing row");
  auto raw = sys::Database::Open(path, {.read_only = true});
  ASSERT_TRUE(raw);
  // The file is still at version 2 with no environment column: no part of the failed migration is
  // kept.
  EXPECT_EQ(Int(*raw, "PRAGMA user_version"), 2);
  EXPECT_EQ(Text(*raw, "SELECT group_concat(name, ' ') FROM pragma_table_info('tokens')").find("environment"),
            std::string::npos);
}

TEST(StampTest, UTCToTheSecondWithTheFractionDropped) {
  // The 789 ms are dropped, not rounded.
  EXPECT_EQ(format(base::FromCivil(2026, 3, 1, 12, 34, 56, 789'000'000, 0)), "2026-03-01T12:34:56Z");
  // 09:34:56 in Montevideo is 12:34:56 UTC.
  EXPECT_EQ(format(base::FromCivil(2026, 3, 1, 9, 34, 56, 999'999'999, -10800)), "2026-03-01T12:34:56Z");
  EXPECT_EQ(nullStamp(base::Time{}), std::nullopt);
  EXPECT_EQ(nullStamp(base::FromCivil(2026, 3, 1, 0, 0, 0, 0, 0)), "2026-03-01T00:00:00Z");
  auto back = parseStamp("2026-03-01T12:34:56Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, base::FromCivil(2026, 3, 1, 12, 34, 56, 0, 0));
  // A space in place of T is not accepted.
  EXPECT_FALSE(parseStamp("2026-03-01 12:34:56"));
}

TEST(NormalizeEmailTest, ABareAddressTrimmedAndInLowerCase) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {" A@Example.COM ", "a@example.com"},
      {"\u00a0ana.o+x@mail.example.uy\t", "ana.o+x@mail.example.uy"},
      {"ÁNGEL@EXAMPLE.COM", "ángel@example.com"},
      {"a@b.c@d", ""},
      {"Ana <a@example.com>", ""},
      {"<a@example.com>", ""},
      {"a@example.com (Ana)", ""},
      {"a@localhost", ""},
      {"a.b@localhost", ""},
      {"a@", ""},
      {"", ""},
      {"a b@example.com", ""},
      {"a@example.com, b@example.com", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeEmail(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalid));
      // The refusal quotes the input as trimmed and lowered, not as given.
      EXPECT_EQ(got.error().message(),
                base::Format("email %q invalid", base::ToLower(base::TrimSpace(c.in))));
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(RoleTest, ParseRankAndCallers) {
  for (std::string_view r : {"view", "issue", "admin"}) {
    auto got = ParseRole(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r);
  }
  // Wrong case, an unknown name, the empty text and a leading space are all refused.
  for (std::string_view r : {"Admin", "owner", "", " view"}) {
    auto got = ParseRole(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalid));
    EXPECT_EQ(got.error().message(), base::Format("role %q invalid: use view, issue or admin", r));
  }

  const Caller op = Operator("ana");
  EXPECT_TRUE(op.IsOperator());
  EXPECT_EQ(op.Actor(), "operator:ana");
  // An operator is admin even on a RUC with no record.
  EXPECT_EQ(op.Role("219999999990"), "admin");
  EXPECT_TRUE(op.Can("219999999990", Admin));
  EXPECT_TRUE(op.require("anything", Admin));

  const Caller person = Caller::Person(3, "b@example.com", {{"210000000019", "issue"}});
  EXPECT_FALSE(person.IsOperator());
  EXPECT_EQ(person.Actor(), "b@example.com");
  EXPECT_EQ(person.Role("210000000019"), "issue");
  // A RUC the person has no role on gives the empty role.
  EXPECT_EQ(person.Role("219999999990"), "");
  EXPECT_TRUE(person.Can("210000000019", View));
  EXPECT_TRUE(person.Can("210000000019", Issue));
  EXPECT_FALSE(person.Can("210000000019", Admin));
  EXPECT_FALSE(person.Can("219999999990", View));
  auto refused = person.require("210000000019", Admin);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrForbidden));
  EXPECT_EQ(refused.error().message(), "not allowed: needs admin on emisor 210000000019");
}

// The tests below use the open handle db that testing::Fixture holds.
class WriteTest : public testing::Fixture {};

TEST_F(WriteTest, ATwinRollsBackAndAFailureLeavesNothing) {
  sys::Database& conn = DBAccess::db(*db);
  // The twin writes through the same connection as db, so the count below reads what it left.
  const DB twin = db->DryRun();
  ASSERT_TRUE(DBAccess::write(twin, bg, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(bg, "INSERT INTO emisores VALUES ('210000000019', 'x')");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }));
  // The twin's fn succeeded, yet its insert was rolled back.
  EXPECT_EQ(Int(conn, "SELECT count(*) FROM emisores"), 0);

  auto failed = DBAccess::write(*db, bg, [&](sys::Tx& tx) -> base::Status {
    // Written, then undone with the transaction that fails.
    EXPECT_TRUE(tx.Exec(bg, "INSERT INTO emisores VALUES ('210000000019', 'x')"));
    return base::Fail(base::Error("stop"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stop");
  // fn's own error comes back unchanged, and its insert was rolled back with it.
  EXPECT_EQ(Int(conn, "SELECT count(*) FROM emisores"), 0);
}

}  // namespace
}  // namespace tesk::accounts
