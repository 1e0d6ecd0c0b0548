/*
 * Tests the ledger's file naming and look-ups against real files under the fixture's dir_, created
 * with touch, named with at, and made as directories, links, FIFOs and hard links. Each test
 * builds the files it needs, calls Path, nameEnvironment, List, Environments or ReceivingPath, and
 * checks both results and exact error messages. The left-out cases check each odd kind's wording
 * and that one bad name stops neither the other ledgers nor the listing. The permission case runs
 * only for a non-root user, since root reads the shut folder anyway.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

namespace fs = std::filesystem;

class FilesTest : public LedgerDirTest {};

TEST_F(FilesTest, PathNamesOnlyARealRUCAndEnvironment) {
  // The trailing slash of dir is cleaned away in the joined path.
  auto p = Path("/srv/ledgers/", "211111110015", "testing");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/srv/ledgers/211111110015.testing.sqlite");
  EXPECT_EQ(*Path("", "211111110015", "production"), "211111110015.production.sqlite");

  struct Case {
    const char* ruc;
    const char* environment;
    const char* message;
  };
  // The first RUC differs from the valid one only in its check digit, and the third has eleven
  // digits; path-like strings fail as a RUC or an environment before any path is built.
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
  // An empty RUC fails before any file is looked up, through every entry point.
  EXPECT_TRUE(base::Is(ReceivingPath(dir_, "").error(), ErrInvalidRUC));
}

TEST_F(FilesTest, NameEnvironment) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Only the last component counts, the dot before the environment is required, case matters, and
  // ".sqlite" must end the name.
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
  // A directory under a ledger's name is dropped, not left out, so LeftOut stays empty.
  fs::create_directory(at("211111110015.testing.sqlite"));
  // Links are followed: to a directory, no ledger; to a ledger, one.
  fs::create_directory_symlink(at("211111110015.testing.sqlite"), at("211111110015.production.sqlite"));
  // A link to a ledger counts under the link's own name and RUC.
  fs::create_symlink(at("219999990016.testing.sqlite"), at("212222220011.testing.sqlite"));

  auto found = List(dir_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->LeftOut.empty());
  ASSERT_EQ(found->Ledgers.size(), 4u);
  // Sorted by RUC; 219999990016's testing ledger comes before its production one because
  // dgienv::All lists testing first, as the message "[testing production]" shows.
  const Located want[] = {
      {"210000000019", "testing", at("210000000019.testing.sqlite")},
      {"212222220011", "testing", at("212222220011.testing.sqlite")},
      {"219999990016", "testing", at("219999990016.testing.sqlite")},
      {"219999990016", "production", at("219999990016.production.sqlite")},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(found->Ledgers[i].RUC, want[i].RUC);
    EXPECT_EQ(found->Ledgers[i].Environment, want[i].Environment);
    EXPECT_EQ(found->Ledgers[i].Path, want[i].Path);
  }

  // A missing directory is a failure with the open error, not an empty listing.
  auto missing = List(at("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + at("nowhere") + ": no such file or directory");
}

// What stands at a ledger's name is judged without opening it: what can
// hold no ledger is left out with why, beside the ledgers it does not stop.
TEST_F(FilesTest, ListLeavesOutWhatIsNoLedgersFileAndGoesOn) {
  touch("219999990016.production.sqlite");
  touch("plain");
  struct Case {
    std::string name;
    std::function<int(const std::string&)> make;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"212222220011.testing.sqlite", [](const std::string& p) { return ::symlink(p.c_str(), p.c_str()); },
       "a loop of symbolic links"},
      {"213333330018.production.sqlite",
       [&](const std::string& p) { return ::symlink(at("gone").c_str(), p.c_str()); },
       "a symbolic link whose target is not there"},
      {"217777770013.testing.sqlite",
       [&](const std::string& p) { return ::symlink(at("plain/x").c_str(), p.c_str()); },
       "a symbolic link whose target cannot be reached (stat " + at("217777770013.testing.sqlite") +
           ": not a directory)"},
      {"211111110015.testing.sqlite", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); },
       "a FIFO (named pipe)"},
      {"210000000019.testing.sqlite", [](const std::string& p) { return ::symlink("/dev/null", p.c_str()); },
       "a device"},
  };
  for (const Case& c : cases) ASSERT_EQ(c.make(at(c.name)), 0) << c.name << ": " << std::strerror(errno);

  auto found = List(dir_);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->Ledgers.size(), 1u);
  EXPECT_EQ(found->Ledgers[0].Path, at("219999990016.production.sqlite"));
  // Every odd name is left out, none is dropped, and the one real ledger still lists.
  ASSERT_EQ(found->LeftOut.size(), cases.size());
  for (const OddName& odd : found->LeftOut) {
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return at(c.name) == odd.Path; });
    ASSERT_NE(c, cases.end()) << odd.Path;
    EXPECT_EQ(odd.RUC + "." + odd.Environment + ".sqlite", c->name);
    EXPECT_TRUE(base::Is(odd.Error, ErrNoLedgerFile)) << odd.Path;
    EXPECT_EQ(odd.Error.message(), c->told + ", not a ledger's file");
  }
  EXPECT_TRUE(std::is_sorted(found->LeftOut.begin(), found->LeftOut.end(),
                             [](const OddName& a, const OddName& b) { return a.Path < b.Path; }));

  // A ledger's file under a second name (a `cp -al` copy beside it, say)
  // is no database any command opens: left out, saying what to run to
  // mend it, beside the ledger it does not stop.
  const std::string linked = at("214444440014.testing.sqlite");
  touch("214444440014.testing.sqlite");
  // copy.sqlite matches no ledger pattern and is itself skipped, but it raises the ledger's link
  // count to 2.
  ASSERT_EQ(::link(linked.c_str(), at("copy.sqlite").c_str()), 0);
  auto twice = List(dir_);
  ASSERT_TRUE(twice) << twice.error().message();
  // Only the production ledger touched earlier remains a ledger.
  ASSERT_EQ(twice->Ledgers.size(), 1u);
  const auto odd = std::find_if(twice->LeftOut.begin(), twice->LeftOut.end(),
                                [&](const OddName& o) { return o.Path == linked; });
  ASSERT_NE(odd, twice->LeftOut.end());
  EXPECT_TRUE(base::Is(odd->Error, ErrLinkedLedger));
  EXPECT_EQ(odd->Error.message(), "one file under 2 names (a hard link, as `cp -al` makes), which no command opens "
                                  "while it has them: `tesk-server ledger show --ledger " + linked +
                                      "` tells which name to keep and how to remove the others");

  // A name this user may not look at is left out too, with the look-up's
  // error; root looks anywhere.
  if (::geteuid() != 0) {
    const std::string shut = at("shut");
    fs::create_directory(shut);
    const std::string name = "219999990016.testing.sqlite";
    touch("shut/" + name);
    // Mode 0400 lets the folder be read but not searched, so its names list but the lstat of each
    // is denied, and the name is left out rather than failing List.
    ASSERT_EQ(::chmod(shut.c_str(), 0400), 0);
    auto hidden = List(shut);
    ::chmod(shut.c_str(), 0700);
    ASSERT_TRUE(hidden) << hidden.error().message();
    EXPECT_TRUE(hidden->Ledgers.empty());
    ASSERT_EQ(hidden->LeftOut.size(), 1u);
    EXPECT_EQ(hidden->LeftOut[0].Error.message(), "lstat " + shut + "/" + name + ": permission denied");
  }
}

TEST_F(FilesTest, EnvironmentsAndTheReceivingLedger) {
  const std::string ruc = "211111110015";
  // With no files, ReceivingPath fails with ErrNotFound, while Environments returns an empty list
  // and no error.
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
  // With both ledgers present, production is the receiving one.
  EXPECT_EQ(*ReceivingPath(dir_, ruc), at(ruc + ".production.sqlite"));
  // Another emisor's names are unaffected by these files.
  EXPECT_TRUE(Environments(dir_, "219999990016")->empty());

  // A directory is never a ledger, whatever its name: a testing ledger
  // beside a directory named for production receives.
  fs::remove(at(ruc + ".production.sqlite"));
  fs::create_directory(at(ruc + ".production.sqlite"));
  // Directories under both the production name and the unnamed name are ignored, so only testing
  // counts.
  fs::create_directory(at(ruc + ".sqlite"));
  EXPECT_EQ(*Environments(dir_, ruc), (std::vector<std::string>{"testing"}));
  EXPECT_EQ(*ReceivingPath(dir_, ruc), at(ruc + ".testing.sqlite"));
  fs::remove(at(ruc + ".sqlite"));

  // A file "<ruc>.sqlite" makes both calls fail, even though a testing ledger exists beside it.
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
