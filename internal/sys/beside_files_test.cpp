// The files kept beside a database among users: what each one this user may
// not open stops, the cause when the database's group is not its owner's,
// a database reached through a symbolic link, and a file of a kind made on
// first use that this user may only read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/sys/beside.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::sys {
namespace {

namespace fs = std::filesystem;
using base::Context;

inline constexpr base::Sentinel kNoDirectory{"no directory"};

class BesideFilesTest : public ::testing::Test {
 protected:
  // A plain user when the tests run as root, whom permissions do not stop.
  static constexpr uid_t kUser = 1;
  static constexpr gid_t kUserGroup = 1;

  void SetUp() override {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    folder_ = tmp_.Join("db");
    ASSERT_TRUE(MakeDirs(folder_, 0755));
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(folder_.c_str(), kUser, kUserGroup), 0);
    }
    path_ = folder_ + "/a.db";
  }

  // What `fn` answers as a user whom permissions stop: this one, or, as
  // root, kUser in a child.
  static std::string plain(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return fn();
    return tesk::testing::AsUser(kUser, kUserGroup, fn);
  }

  // A database at `path` with one row, its -wal and -shm left beside it.
  static std::string made(const std::string& path) {
    if (auto st = TouchFile(path, 0644); !st) return st.error().message();
    auto db = Database::Open(path);
    if (!db) return db.error().message();
    auto r = db->Exec(Context::Background(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    if (!r) return r.error().message();
    auto st = db->Close();
    return st ? "made" : st.error().message();
  }

  // How a connection on `path` (read-only or not) fared: the count of its
  // rows, or the refusal's text.
  static std::string counts(const std::string& path, bool read_only) {
    auto db = Database::Open(path, {.read_only = read_only});
    if (!db) return db.error().message();
    int64_t n = 0;
    auto st = db->QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n);
    return st ? "read " + std::to_string(n) : st.error().message();
  }

  tesk::testing::TempDir tmp_{"tesk-beside-"};
  std::string folder_;
  std::string path_;
};

// A lock file this user may not open stops only the commands that take it,
// and is told so; the -wal and -shm stop the database, read or written as
// this user may not use them; all of them in one failure.
TEST_F(BesideFilesTest, EachFileIsToldWithWhatItStops) {
  const std::string told = plain([&] {
    if (std::string m = made(path_); m != "made") return m;
    const std::string self = UserName(::geteuid());
    for (const std::string& lock : {path_ + ".lock", path_ + ".notify.lock"}) {
      if (!WriteNewFile(lock, "", 0000)) return std::string("no lock");
    }
    std::string out;
    const auto refused = [&](std::string_view when) {
      auto st = RefuseStrays(path_, kLedgerFile);
      out += std::string(when) + ": " + (st ? "passed" : st.error().message()) + "\n";
      if (!st) {
        const auto fault = DiskFaultOf(st.error());
        if (fault) out += base::Join(fault->files, " ") + (fault->removable ? " removable\n" : "\n");
      }
    };
    refused("locks");
    // The database itself opens and takes writes.
    out += "opened: " + counts(path_, false) + "\n";
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((path_ + suffix).c_str(), 0400);
    refused("readable");
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((path_ + suffix).c_str(), 0000);
    refused("closed");
    return out + self;
  });
  const std::string self = told.substr(told.rfind('\n') + 1);
  const std::string locks = path_ + ".lock belongs to " + self + " and " + path_ + ".notify.lock belongs to " + self +
                            ", and this user may not open them, so `sync`, `envelope send`, `envelope status`, `report send` and "
                            "`notify` cannot run on ";
  const std::string companions = path_ + "-wal belongs to " + self + " and " + path_ + "-shm belongs to " + self;
  const std::string files = path_ + "-wal " + path_ + "-shm " + path_ + ".lock " + path_ + ".notify.lock removable\n";
  EXPECT_EQ(told, "locks: " + locks + "the database " + path_ + "; no other command takes them\n" + path_ + ".lock " +
                      path_ + ".notify.lock removable\nopened: read 1\nreadable: " + companions +
                      ", and this user may not write them, so the database " + path_ + " cannot be written; " + locks +
                      "it; no other command takes them\n" + files + "closed: " + companions +
                      ", and this user may not read them, so the database " + path_ + " cannot be read; " + locks +
                      "it; no other command takes them\n" + files + self);
}

// A database shared with a group its owner is not of: the owner's runs
// cannot give the files they make beside it that group, nor open those of
// the group's members. Either one, meeting the other's, is told that
// cause; one whose stray is only owner-only (shared after use) is not.
TEST_F(BesideFilesTest, AGroupItsOwnerIsNotOfIsToldAsTheCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking the owner and a member of another group needs root";
  constexpr uid_t kOwner = kUser;
  constexpr uid_t kMember = 2;
  constexpr gid_t kGroup = 65534;
  ASSERT_FALSE(InGroup(kOwner, kGroup)) << "this system lists uid 1 in group 65534";
  ASSERT_EQ(plain([&] { return made(path_); }), "made");
  ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0770), 0);
  ASSERT_EQ(::chown(path_.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0660), 0);
  const auto filesOf = [&](uid_t uid, gid_t gid, mode_t mode) {
    for (const char* suffix : {"-wal", "-shm"}) {
      ASSERT_EQ(::chown((path_ + suffix).c_str(), uid, gid), 0);
      ASSERT_EQ(::chmod((path_ + suffix).c_str(), mode), 0);
    }
  };
  const auto refusal = [&](uid_t uid, gid_t gid) {
    return tesk::testing::AsUser(uid, gid, [&] {
      auto st = RefuseStrays(path_, "");
      if (st) return std::string("passed");
      const auto fault = DiskFaultOf(st.error());
      return st.error().message() + "\n" + (fault ? fault->group + " " + fault->database_owner : "no fault");
    });
  };
  const std::string owner = UserName(kOwner);
  const std::string group = GroupName(kGroup);
  const auto strays = [&](uid_t whose, std::string_view verb) {
    return path_ + "-wal belongs to " + UserName(whose) + " and " + path_ + "-shm belongs to " + UserName(whose) +
           ", and this user may not " + std::string(verb) + " them, so the database " + path_ + " cannot be " +
           (verb == "read" ? "read" : "written");
  };
  const std::string cause = "; the database's group " + group + " is not one of its owner " + owner +
                            "'s, so the files " + owner + "'s runs make beside it cannot be given that group, nor "
                            "may " + owner + " open those of the group's members\n" + group + " " + owner;

  // The member's files, which the owner's run may not open.
  filesOf(kMember, kGroup, 0660);
  EXPECT_EQ(refusal(kOwner, kUserGroup), strays(kMember, "read") + cause);
  // The owner's, which could not be given the group, to the member.
  filesOf(kOwner, kUserGroup, 0660);
  EXPECT_EQ(refusal(kMember, kGroup), strays(kOwner, "read") + cause);
  // Made owner-only before the database was shared with a group its owner
  // is of: its next run mends them.
  filesOf(kOwner, kGroup, 0600);
  EXPECT_EQ(refusal(kMember, kGroup), strays(kOwner, "read") + "\n ");
}

// A reader reaching a database through a symbolic link finds the -wal and
// -shm where SQLite keeps them, beside the file the link names, and a
// refusal names that file.
TEST_F(BesideFilesTest, AReaderThroughASymbolicLinkLooksBesideTheFileItNames) {
  const std::string links = tmp_.Join("links");
  ASSERT_TRUE(MakeDirs(links, 0755));
  const std::string link = links + "/a.db";
  fs::create_symlink(path_, link);
  const std::string read = plain([&] {
    if (std::string m = made(path_); m != "made") return m;
    // This user may only read it now, as a member of its group may.
    ::chmod(path_.c_str(), 0440);
    std::string out = counts(link, true) + "; " + counts(link, false);
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    return out + "; " + counts(link, true);
  });
  const std::string self = UserName(::geteuid() == 0 ? kUser : ::geteuid());
  EXPECT_EQ(read, "read 1; read 1; " + path_ + " belongs to " + self +
                      " and this user may only read it: it has no -wal and -shm files beside it yet, which SQLite "
                      "would make as this user, stopping " + self + " from writing it; any command of " + self +
                      "'s that opens the database leaves them there for its readers");
}

// A file of a kind made on first use that this user may only read is read:
// readying it opens nothing for writing, and only a write is refused, as a
// file this user may only read. A missing file is still made, owner-only.
TEST_F(BesideFilesTest, AFileMadeOnFirstUseThatThisUserMayOnlyReadIsRead) {
  const std::string done = plain([&] {
    if (auto st = PrepareFirstUse(path_, "toy database", kNoDirectory); !st) return st.error().message();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600 || st.st_size != 0) return std::string("made?");
    if (std::string m = made(path_); m != "made") return m;
    ::chmod(path_.c_str(), 0440);
    std::string out;
    auto ready = PrepareFirstUse(path_, "toy database", kNoDirectory);
    out += ready ? "ready" : ready.error().message();
    out += "; " + counts(path_, false);
    auto db = Database::Open(path_);
    if (!db) return out + "; " + db.error().message();
    Handle h(std::make_shared<Database>(std::move(*db)));
    auto w = h.DryRun().Write(Context::Background(), [](Tx& tx) -> base::Status {
      auto r = tx.Exec(Context::Background(), "INSERT INTO t VALUES (2)");
      return r ? base::Ok() : base::Fail(r.error());
    });
    const auto fault = w ? std::nullopt : DiskFaultOf(w.error());
    out += fault && fault->kind == DiskFault::Kind::kOnlyReads ? "; write refused" : "; write not refused";
    return out;
  });
  EXPECT_EQ(done, "ready; read 1; write refused");
}

}  // namespace
}  // namespace tesk::sys
