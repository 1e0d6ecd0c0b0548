#include <gtest/gtest.h>

#include <filesystem>

#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

namespace fs = std::filesystem;

class FilesTest : public LedgerDirTest {};

TEST_F(FilesTest, PathNamesOnlyARealRUCAndEnvironment) {
  auto p = Path("/srv/ledgers/", "211111110015", "testing");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/srv/ledgers/211111110015.testing.sqlite");
  EXPECT_EQ(*Path("", "211111110015", "production"), "211111110015.production.sqlite");

  struct Case {
    const char* ruc;
    const char* environment;
    const char* message;
  };
  const Case cases[] = {
      {"211111110016", "testing",
       "not a RUC: \"211111110016\" must be twelve digits with a right check digit"},
      {"../../etc/x", "testing", "not a RUC: \"../../etc/x\" must be twelve digits with a right check digit"},
      {"21111111001", "testing", "not a RUC: \"21111111001\" must be twelve digits with a right check digit"},
      {"211111110015", "../x",
       "unknown DGI environment \"../x\": a ledger belongs to one of [testing production]"},
  };
  for (const auto& c : cases) {
    auto bad = Path("/srv", c.ruc, c.environment);
    ASSERT_FALSE(bad) << c.ruc;
    EXPECT_EQ(bad.error().message(), c.message);
  }
  EXPECT_TRUE(base::Is(Path("/srv", "x", "testing").error(), ErrInvalidRUC));
  EXPECT_TRUE(base::Is(Environments(dir_, "../x").error(), ErrInvalidRUC));
  EXPECT_TRUE(base::Is(ReceivingPath(dir_, "").error(), ErrInvalidRUC));
}

TEST_F(FilesTest, NameEnvironment) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/a/211111110015.testing.sqlite", "testing"},
      {"211111110015.production.sqlite", "production"},
      {"/a/x.testing.sqlite/", "testing"},
      {"/a.testing.sqlite/ledger.db", ""},
      {"/a/testing.sqlite", ""},
      {"/a/x.Testing.sqlite", ""},
      {"/a/x.production.sqlite.bak", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nameEnvironment(c.path), c.want) << c.path;
}

TEST_F(FilesTest, ListFindsOnlyLedgers) {
  touch("219999990016.testing.sqlite");
  touch("219999990016.production.sqlite");
  touch("210000000019.testing.sqlite");
  touch("219999990017.testing.sqlite");   // wrong check digit
  touch("0219999990016.testing.sqlite");  // thirteen digits
  touch("219999990016.staging.sqlite");
  touch("notes.txt");
  fs::create_directory(at("211111110015.testing.sqlite"));
  // Links are followed: to a directory or to nothing, no ledger.
  fs::create_directory_symlink(at("211111110015.testing.sqlite"), at("211111110015.production.sqlite"));
  fs::create_symlink(at("nowhere"), at("210000000019.production.sqlite"));

  auto found = List(dir_);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 3u);
  const Located want[] = {
      {"210000000019", "testing", at("210000000019.testing.sqlite")},
      {"219999990016", "testing", at("219999990016.testing.sqlite")},
      {"219999990016", "production", at("219999990016.production.sqlite")},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*found)[i].RUC, want[i].RUC);
    EXPECT_EQ((*found)[i].Environment, want[i].Environment);
    EXPECT_EQ((*found)[i].Path, want[i].Path);
  }

  auto missing = List(at("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + at("nowhere") + ": no such file or directory");
}

TEST_F(FilesTest, EnvironmentsAndTheReceivingLedger) {
  const std::string ruc = "211111110015";
  auto none = ReceivingPath(dir_, ruc);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
  EXPECT_EQ(none.error().message(), "no ledger at this path: emisor 211111110015 has none in " + dir_);
  EXPECT_TRUE(Environments(dir_, ruc)->empty());

  touch(ruc + ".testing.sqlite");
  EXPECT_EQ(*Environments(dir_, ruc), (std::vector<std::string>{"testing"}));
  EXPECT_EQ(*ReceivingPath(dir_, ruc), at(ruc + ".testing.sqlite"));

  touch(ruc + ".production.sqlite");
  EXPECT_EQ(*Environments(dir_, ruc), (std::vector<std::string>{"testing", "production"}));
  EXPECT_EQ(*ReceivingPath(dir_, ruc), at(ruc + ".production.sqlite"));
  EXPECT_TRUE(Environments(dir_, "219999990016")->empty());

  // A directory is never a ledger, whatever its name: a testing ledger
  // beside a directory named for production receives.
  fs::remove(at(ruc + ".production.sqlite"));
  fs::create_directory(at(ruc + ".production.sqlite"));
  fs::create_directory(at(ruc + ".sqlite"));
  EXPECT_EQ(*Environments(dir_, ruc), (std::vector<std::string>{"testing"}));
  EXPECT_EQ(*ReceivingPath(dir_, ruc), at(ruc + ".testing.sqlite"));
  fs::remove(at(ruc + ".sqlite"));

  touch(ruc + ".sqlite");
  const std::string want = "a ledger is named without its DGI environment: rename " + dir_ +
                           "/211111110015.sqlite to 211111110015.<environment>.sqlite";
  auto unnamed = Environments(dir_, ruc);
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(base::Is(unnamed.error(), ErrUnnamedEnvironment));
  EXPECT_EQ(unnamed.error().message(), want);
  EXPECT_EQ(ReceivingPath(dir_, ruc).error().message(), want);
}

}  // namespace
}  // namespace tesk::ledger
