// The master database's test support (library tesk_accounts_testing), for
// this package's tests and those of the commands: files at an older schema
// version, a dump of every row to compare before and after a change, and a
// fixture with a new database, a clock the test moves and the operator.
// Never linked into a program.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/schema.hpp"
#include "internal/base/time.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::accounts::testing {

// Makes a master database at `path` (a new file) at schema `version`,
// with `then` run on it afterwards (rows put in as an older program left
// them), and closes it.
inline void MakeAtVersion(const std::string& path, int version, const std::string& then = "") {
  ASSERT_TRUE(sys::CreateEmpty(path, 0600).has_value());
  auto db = sys::Database::Open(path, {.foreign_keys = false});
  ASSERT_TRUE(db.has_value()) << db.error().message();
  sys::Schema older = schema();
  older.scripts.resize(static_cast<size_t>(version) + 1);
  auto st = sys::Migrate(*db, older);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  if (!then.empty()) {
    // As an older program may have left them: unchecked references too.
    auto r = db->Exec(base::Context::Background(), "PRAGMA foreign_keys = OFF; " + then);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  ASSERT_TRUE(db->Close().has_value());
}

// Every row of every table of the connection, one line per row, tables by
// name and rows by rowid.
inline std::string Dump(sys::Database& db) {
  std::string out;
  auto append = [](void* arg, int n, char** values, char**) -> int {
    auto* text = static_cast<std::string*>(arg);
    for (int i = 0; i < n; ++i) *text += std::string(values[i] ? values[i] : "NULL") + "|";
    *text += "\n";
    return 0;
  };
  std::string tables;
  auto names = [](void* arg, int, char** values, char**) -> int {
    *static_cast<std::string*>(arg) += std::string(values[0]) + "\n";
    return 0;
  };
  sqlite3_exec(db.handle(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", names, &tables,
               nullptr);
  size_t from = 0;
  while (from < tables.size()) {
    size_t end = tables.find('\n', from);
    std::string table = tables.substr(from, end - from);
    from = end + 1;
    out += "[" + table + "]\n";
    sqlite3_exec(db.handle(), ("SELECT * FROM \"" + table + "\" ORDER BY rowid").c_str(), append, &out, nullptr);
  }
  return out;
}

// A new master database in a temporary directory, stamped by a clock that
// stands at `now` until the test moves it, and the operator "ana".
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Join("accounts.sqlite");
    auto made = Create(path, [this] { return now; });
    ASSERT_TRUE(made.has_value()) << made.error().message();
    db = std::make_unique<DB>(std::move(*made));
  }

  tesk::testing::TempDir dir{"tesk-accounts-"};
  std::string path;
  base::Time now = base::FromCivil(2026, 3, 1, 12, 34, 56, 789'000'000, 0);
  std::unique_ptr<DB> db;
  Caller op = Operator("ana");
};

}  // namespace tesk::accounts::testing
