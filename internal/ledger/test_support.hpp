// What the ledger's own tests share: a temporary directory and ledger files
// made at an older schema version (the rest is in testing.hpp).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {

class LedgerDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tesk-ledger-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string at(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }

  // An empty file, or one holding `content`.
  std::string touch(const std::string& name, const std::string& content = "") const {
    const std::string path = at(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }

  // A database file at schema version `version`, as an older program left it.
  sys::Database atVersion(const std::string& name, int version) const {
    const std::string path = touch(name);
    auto db = sys::Database::Open(path);
    EXPECT_TRUE(db.has_value());
    sys::Schema old = schema();
    old.scripts.resize(static_cast<size_t>(version) + 1);
    auto st = sys::Migrate(*db, old);
    EXPECT_TRUE(st) << st.error().message();
    return std::move(*db);
  }

  std::string dir_;
  base::Context bg_ = base::Context::Background();
};

// A fixture with one new testing ledger open in l_, created at 2026-03-01
// 12:30 UTC.
class OpenLedgerTest : public LedgerDirTest {
 protected:
  void SetUp() override {
    LedgerDirTest::SetUp();
    auto made = Create(at("ledger.sqlite"), "testing", base::FromCivil(2026, 3, 1, 12, 30, 0, 0, 0));
    ASSERT_TRUE(made) << made.error().message();
    l_ = std::make_unique<Ledger>(std::move(*made));
  }
  void TearDown() override {
    l_.reset();
    LedgerDirTest::TearDown();
  }

  sys::Database& db() { return LedgerAccess::db(*l_); }

  std::unique_ptr<Ledger> l_;
};

// The value of a one-column, one-row query.
inline int64_t count(sys::Querier& q, const std::string& sql) {
  int64_t n = -1;
  auto st = q.QueryRow(base::Context::Background(), sql).Scan(n);
  EXPECT_TRUE(st) << sql << ": " << st.error().message();
  return n;
}

}  // namespace tesk::ledger
