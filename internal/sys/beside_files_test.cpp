// The files kept beside a database among users: what each one this user may
// not open stops, the cause when the database's group is not its owner's,
// a database reached through a symbolic link, a file of a kind made on
// first use that this user may only read, and what else may stand at a
// database's name or at its -wal's or -shm's.
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/format.hpp"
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

  // Every user may reach it: the tests take a plain user as root.
  tesk::testing::TempDir tmp_{"tesk-beside-", tesk::testing::TempDir::Reach::kEveryUser};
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

// The owner's run from a login begun before the system listed it in the
// database's group (the admin's `usermod -aG` done meanwhile) is told that,
// not that its owner is not of the group.
TEST_F(BesideFilesTest, AnOwnerListedInTheGroupSinceItsLoginIsToldSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking the owner and a member of its group needs root";
  constexpr uid_t kOwner = kUser;
  constexpr uid_t kMember = 2;
  constexpr gid_t kElsewhere = 65534;  // the only group of the owner's old login
  ASSERT_TRUE(InGroup(kOwner, kUserGroup)) << "uid 1's own group is gid 1";
  ASSERT_EQ(plain([&] { return made(path_); }), "made");
  ASSERT_EQ(::chmod(folder_.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0660), 0);
  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_EQ(::chown((path_ + suffix).c_str(), kMember, kUserGroup), 0);
    ASSERT_EQ(::chmod((path_ + suffix).c_str(), 0660), 0);
  }
  const std::string told = tesk::testing::AsUser(kOwner, kElsewhere, [&] {
    auto st = RefuseStrays(path_, "");
    const auto fault = st ? std::nullopt : DiskFaultOf(st.error());
    if (!fault) return std::string("passed");
    return st.error().message() + (fault->relogin ? "\nrelogin " : "\n") + fault->group;
  });
  const std::string owner = UserName(kOwner);
  const std::string member = UserName(kMember);
  const std::string group = GroupName(kUserGroup);
  EXPECT_EQ(told, path_ + "-wal belongs to " + member + " and " + path_ + "-shm belongs to " + member +
                      ", and this user may not read them, so the database " + path_ + " cannot be read; the system "
                      "lists " + owner + " in the database's group " + group + ", but this run's process is not of "
                      "it, as its login began before " + owner + " was added: the files it makes beside the database "
                      "cannot be given that group, nor may it open those of the group's members\nrelogin " + group);

  // An owner the system knows no name for is listed in no group: no login
  // of its mends that, and it is told so.
  constexpr uid_t kUnnamed = 4242;
  ASSERT_EQ(::getpwuid(kUnnamed), nullptr) << "this system names uid 4242";
  ASSERT_EQ(::chown(folder_.c_str(), kUnnamed, kUserGroup), 0);
  ASSERT_EQ(::chown(path_.c_str(), kUnnamed, kUserGroup), 0);
  EXPECT_EQ(tesk::testing::AsUser(kUnnamed, kElsewhere, [&] {
              auto st = RefuseStrays(path_, "");
              const auto fault = st ? std::nullopt : DiskFaultOf(st.error());
              if (!fault) return std::string("passed");
              return std::string(fault->relogin ? "relogin " : "") + (fault->unnamed ? "unnamed " : "") +
                     fault->database_owner;
            }),
            "unnamed uid 4242");
}

// A reader of a database without its -wal and -shm in a folder it may not
// write in is told that it may not make them there, not that SQLite would.
TEST_F(BesideFilesTest, AReaderWhoMayNotMakeTheFilesIsToldSo) {
  const std::string read = plain([&] {
    if (std::string m = made(path_); m != "made") return m;
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    ::chmod(path_.c_str(), 0440);
    ::chmod(folder_.c_str(), 0555);
    std::string out = counts(path_, true);
    ::chmod(folder_.c_str(), 0755);
    return out;
  });
  const std::string self = UserName(::geteuid() == 0 ? kUser : ::geteuid());
  EXPECT_EQ(read, path_ + " belongs to " + self + " and this user may only read it: it has no -wal and -shm files "
                      "beside it yet, which SQLite needs to read it, and this user may not make them in " + folder_ +
                      "; any command of " + self + "'s that opens the database leaves them there for its readers");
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

// What stands at a database's name or beside it, as the one function that
// opens every database meets it, for writing and for reading: nothing that
// would make SQLite wait (a FIFO, a device) or that is no database file is
// opened, and nothing at the -wal's or -shm's name that is not SQLite's is
// used or changed; each is refused before SQLite opens the database, named
// with what it is, and left as it was. A hard link at the database's name
// is the database under a second name, refused too; a key there is told as
// SQLite tells it. Each case
// runs in a child that is killed, failing the case, if it hangs. As the
// plain user, and as root, who alone may make the device.
TEST_F(BesideFilesTest, WhatStandsAtADatabasesNameOrBesideItIsJudged) {
  enum class Thing { kFifo, kDevice, kFolder, kLoop, kKey, kHardLink };
  struct Kind {
    Thing thing;
    std::string at_name;    // what the database's name is told as
    std::string companion;  // what a -wal or -shm is told as
  };
  const Kind kinds[] = {
      {Thing::kFifo, "a FIFO (a named pipe)", "a FIFO (a named pipe)"},
      {Thing::kDevice, "a character device", "a character device"},
      {Thing::kFolder, "a folder", "a folder"},
      {Thing::kLoop, "a symbolic link that leads round in a loop", "a symbolic link"},
      {Thing::kKey, "", "a file holding other data"},
      {Thing::kHardLink, "", "a file holding other data"},
  };
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  const bool root = ::geteuid() == 0;
  const std::vector<uid_t> runners = root ? std::vector<uid_t>{kUser, 0} : std::vector<uid_t>{::geteuid()};
  // How the database at `path` opened for writing, then for reading.
  const auto opened = [](const std::string& path) {
    std::string out;
    for (const bool read_only : {false, true}) {
      auto db = Database::Open(path, {.read_only = read_only});
      int64_t n = 0;
      base::Status st = db ? db->QueryRow(Context::Background(), "SELECT count(*) FROM sqlite_master").Scan(n)
                           : base::Fail(db.error());
      out += std::string(out.empty() ? "" : " | ") + (st ? "opened" : st.error().message());
    }
    return out;
  };
  // The status of what is at `path`, and what it holds when a file.
  const auto state = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("gone");
    std::string out = base::Format("%o %d:%d %d", static_cast<int64_t>(st.st_mode), static_cast<int64_t>(st.st_uid),
                                   static_cast<int64_t>(st.st_gid), static_cast<int64_t>(st.st_nlink));
    if (S_ISREG(st.st_mode)) {
      auto held = ReadFile(Context::Background(), path);
      out += " " + (held ? *held : held.error().message());
    }
    return out;
  };
  int n = 0;
  for (const uid_t runner : runners) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      for (const Kind& kind : kinds) {
        if (kind.thing == Thing::kDevice && !root) continue;
        const std::string dir = folder_ + "/" + std::to_string(++n);
        SCOPED_TRACE(base::Format("as uid %d, %s at %s", static_cast<int64_t>(runner), kind.companion,
                                  suffix.empty() ? "the database's name" : suffix));
        ASSERT_TRUE(MakeDirs(dir, 0755));
        const std::string db = dir + "/a.db";
        const std::string thing = db + suffix;
        if (!suffix.empty() || kind.thing == Thing::kHardLink) {
          const std::string made_at = suffix.empty() ? dir + "/b.db" : db;
          ASSERT_EQ(made(made_at), "made");
          ASSERT_EQ(::chmod(made_at.c_str(), 0660), 0);
          ::unlink(thing.c_str());
        }
        ASSERT_TRUE(WriteNewFile(dir + "/k.pem", key, 0600));
        switch (kind.thing) {
          case Thing::kFifo:
            ASSERT_EQ(::mkfifo(thing.c_str(), 0600), 0);
            break;
          case Thing::kDevice:
            ASSERT_EQ(::mknod(thing.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
            break;
          case Thing::kFolder:
            ASSERT_TRUE(MakeDirs(thing, 0700));
            break;
          case Thing::kLoop:
            fs::create_symlink(fs::path(thing).filename(), thing);
            break;
          case Thing::kKey:
            ASSERT_TRUE(fs::copy_file(dir + "/k.pem", thing));
            break;
          case Thing::kHardLink:
            ASSERT_EQ(::link((suffix.empty() ? dir + "/b.db" : dir + "/k.pem").c_str(), thing.c_str()), 0);
            break;
        }
        if (runner != ::geteuid()) {
          for (const auto& entry : fs::directory_iterator(dir)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), runner, kUserGroup), 0);
          }
          ASSERT_EQ(::chown(dir.c_str(), runner, kUserGroup), 0);
        }
        const std::string was = state(thing);
        const std::string got = tesk::testing::InChildOrHung([&] {
          if (runner != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(kUserGroup) != 0 ||
                                        ::setuid(runner) != 0)) {
            return std::string("cannot become a plain user");
          }
          return opened(db);
        });
        std::string want;
        if (!suffix.empty()) {
          const std::string told = thing + " is " + kind.companion + ", not the " +
                                   (suffix == "-wal" ? "write-ahead log" : "shared-memory index") +
                                   " SQLite keeps beside the database; the database " + db +
                                   " is not opened, and it is left as it is: move it away (it may be another's own "
                                   "file), and SQLite makes its own again";
          want = told + " | " + told;
        } else if (kind.thing == Thing::kKey) {
          want = "file is not a database | file is not a database";
        } else if (kind.thing == Thing::kHardLink) {
          const std::string told = db + " is one file under 2 names, hard links as `cp -al` makes, not a database "
                                   "and its copy: SQLite keeps a -wal beside each name, so what is written through "
                                   "one would be lost to, or undone by, another; the database " + db +
                                   " is not opened, and it is left as it is";
          want = told + " | " + told;
        } else {
          want = db + " is " + kind.at_name + ", not a database file | " + db + " is " + kind.at_name +
                 ", not a database file";
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(state(thing), was);
      }
    }
  }
  if (!root) GTEST_SKIP() << "a device at a database's name, which only root may make, needs root";
}

// A -wal that holds a committed row, with a second name in a `cp -al`
// copy of the folder: SQLite's own, refused so that nothing writes through
// the copy's name, and left as it is. The mend its hint gives, the other
// name removed, keeps the row.
TEST_F(BesideFilesTest, SQLitesOwnWalUnderTwoNamesKeepsItsRow) {
  const std::string wal = path_ + "-wal";
  const std::string copied = tmp_.Join("copy");
  ASSERT_TRUE(MakeDirs(copied, 0755));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(copied.c_str(), kUser, kUserGroup), 0);
  }
  const std::string other = copied + "/a.db-wal";
  // A run killed after its commit, which leaves the row in the -wal
  // alone, and a copy of the folder made then: the -wal's bytes.
  const auto killedAndCopied = [&](int row) -> std::optional<std::string> {
    const std::string left = tesk::testing::InChild([&] {
      auto db = Database::Open(path_);
      if (!db || !db->Exec(Context::Background(), "INSERT INTO t VALUES (?)", row)) return std::string("not written");
      ::_exit(0);
      return std::string();
    });
    auto held = ReadFile(Context::Background(), wal);
    if (!left.empty() || !held || held->empty() || ::link(wal.c_str(), other.c_str()) != 0) return std::nullopt;
    return *held;
  };
  const std::string told = plain([&] {
    if (std::string m = made(path_); m != "made") return m;
    auto held = killedAndCopied(2);
    if (!held) return std::string("no frames to link");
    auto db = Database::Open(path_);
    const auto fault = db ? std::nullopt : DiskFaultOf(db.error());
    if (!fault || fault->kind != DiskFault::Kind::kForeignCompanion) return "untold: " + counts(path_, false);
    // Where `find` looks for the other name: a folder above both.
    const auto under = [&](const std::string& f) {
      return fault->file_system == "/" || f.starts_with(fault->file_system + "/");
    };
    std::string out = db.error().message() + "\n" + base::Join(fault->linked, " ") +
                      (under(wal) && under(other) ? " found from its file system\n" : " out of reach\n");
    auto kept = ReadFile(Context::Background(), wal);
    out += kept && *kept == *held ? "kept\n" : "changed\n";
    // The other name removed, as its hint says.
    ::unlink(other.c_str());
    return out + counts(path_, false);
  });
  EXPECT_EQ(told, wal + " is the write-ahead log SQLite keeps beside the database, under 2 names: the other, a hard "
                        "link as `cp -al` makes, would see every write, so nothing writes to it; the database " +
                        path_ + " is not opened, and it is left as it is\n" + wal +
                        " found from its file system\nkept\nread 2");
}

// A database's file under a second name, a hard link beside it or a `cp
// -al` copy of its folder (with the -wal that holds a committed row, and
// the -shm), is refused under every name, for writing and for reading,
// before SQLite opens it: nothing is written, replayed into it or made
// beside either name. Its other names removed, as its refusal says, it
// opens with every row.
TEST_F(BesideFilesTest, ADatabaseUnderTwoNamesIsRefusedUnderEveryName) {
  const std::string copies = tmp_.Join("copies");
  ASSERT_TRUE(MakeDirs(copies, 0755));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(copies.c_str(), kUser, kUserGroup), 0);
  }
  const std::string linked = folder_ + "/b.db";
  const std::string copy = copies + "/db";
  const std::string told = plain([&] {
    if (std::string m = made(path_); m != "made") return m;
    const std::string left = tesk::testing::InChild([&] {
      auto db = Database::Open(path_);
      if (!db || !db->Exec(Context::Background(), "INSERT INTO t VALUES (2)")) return std::string("not written");
      ::_exit(0);
      return std::string();
    });
    if (!left.empty()) return left;
    // Every file of the folders, by name, with its links and bytes.
    const auto files = [&] {
      std::string out;
      for (const std::string& dir : {folder_, copy}) {
        if (!fs::exists(dir)) continue;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
          auto held = ReadFile(Context::Background(), name);
          out += base::Format("%s %d %s\n", name, static_cast<int64_t>(fs::hard_link_count(name)),
                              held ? *held : held.error().message());
        }
      }
      return out;
    };
    std::string out;
    const auto tried = [&](const std::string& at) {
      const std::string was = files();
      out += at + ":";
      for (const bool read_only : {false, true}) {
        auto db = Database::Open(at, {.read_only = read_only});
        const auto fault = db ? std::nullopt : DiskFaultOf(db.error());
        // With how many names the database has, and whether the -wal
        // beside the name asked for holds pages.
        out += db ? " opened"
                  : (fault && fault->kind == DiskFault::Kind::kForeignCompanion
                         ? base::Format(" %s (%d names%s)", base::Join(fault->linked, ","), fault->names,
                                        fault->wal_pages ? ", pages beside" : "")
                         : " untold: " + db.error().message());
      }
      out += files() == was ? "\n" : " changed\n";
    };
    if (::link(path_.c_str(), linked.c_str()) != 0) return std::string("not linked");
    tried(path_);
    tried(linked);
    ::unlink(linked.c_str());
    const auto copied = tesk::testing::RunCommand({"cp", "-al", folder_, copy});
    if (copied.status != 0) return copied.err;
    tried(path_);
    tried(copy + "/a.db");
    // The copy's names removed.
    if (!RemoveAll(copy)) return out + "copy kept";
    auto db = Database::Open(path_, {.read_only = true});
    std::string checked;
    int64_t n = 0;
    if (!db || !db->QueryRow(Context::Background(), "PRAGMA integrity_check").Scan(checked) ||
        !db->QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n)) {
      return out + "not read";
    }
    return out + base::Format("%s, read %d", checked, n);
  });
  const std::string companions = path_ + "-wal," + path_ + "-shm";
  const std::string copied = copy + "/a.db," + copy + "/a.db-wal," + copy + "/a.db-shm";
  const std::string pages = " (2 names, pages beside)";
  const std::string none = " (2 names)";
  EXPECT_EQ(told, path_ + ": " + path_ + pages + " " + path_ + pages + "\n" + linked + ": " + linked + none + " " +
                      linked + none + "\n" + path_ + ": " + path_ + "," + companions + pages + " " + path_ + "," +
                      companions + pages + "\n" + copy + "/a.db: " + copied + pages + " " + copied + pages +
                      "\nok, read 2");
}

// The -wal and -shm in every state SQLite leaves them (empty; the -shm cut
// to its first three bytes, or zeroed before its index is written; both
// as a run leaves them) are SQLite's, and the database opens through them.
TEST_F(BesideFilesTest, WhatSQLiteLeavesBesideADatabaseIsItsOwn) {
  const std::string shm = path_ + "-shm";
  // The first three bytes of its index's version, in this machine's order.
  const uint32_t version = 3007000;
  const std::string index(reinterpret_cast<const char*>(&version), 3);
  const std::string left = plain([&] {
    if (std::string m = made(path_); m != "made") return m;
    std::string out = counts(path_, false);
    for (const std::string& held : {index, std::string(32768, '\0'), std::string()}) {
      if (!RemoveFile(shm) || !WriteNewFile(shm, held, 0644)) return out + "; not replaced";
      out += "; " + counts(path_, false);
    }
    if (!RemoveFile(path_ + "-wal") || !WriteNewFile(path_ + "-wal", "", 0644)) return out + "; not replaced";
    return out + "; " + counts(path_, true);
  });
  EXPECT_EQ(left, "read 1; read 1; read 1; read 1; read 1");
}

// A member of a folder's group who may rename the owner's files there puts
// the owner's key at its ledger's -wal's name: the owner's next run, which
// opens the ledger for writing, leaves the key's mode, group and bytes as
// they were, refusing the ledger until the key is moved away; then the
// files SQLite makes take the ledger's group.
TEST_F(BesideFilesTest, AKeyAtTheWalsNameKeepsItsModeAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder shared by an owner and a member of its group needs root";
  constexpr uid_t kOwner = kUser;
  constexpr uid_t kMember = 2;
  constexpr gid_t kGroup = 65534;
  const std::string owner_made = tesk::testing::AsUser(kOwner, kGroup, [&] { return made(path_); });
  ASSERT_EQ(owner_made, "made");
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(::unlink((path_ + suffix).c_str()), 0);
  ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0770), 0);
  ASSERT_EQ(::chown(path_.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0660), 0);
  const std::string key = folder_ + "/k.pem";
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  ASSERT_TRUE(WriteNewFile(key, secret, 0600));
  ASSERT_EQ(::chown(key.c_str(), kOwner, kUserGroup), 0);
  const std::string wal = path_ + "-wal";
  ASSERT_EQ(tesk::testing::AsUser(kMember, kGroup, [&] {
              return ::rename(key.c_str(), wal.c_str()) == 0 ? std::string("renamed") : base::ErrnoText(errno);
            }),
            "renamed");
  const auto status = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::tuple<uid_t, gid_t, mode_t>(st.st_uid, st.st_gid, st.st_mode & 07777);
  };
  const std::string opened = tesk::testing::AsUser(kOwner, kGroup, [&] {
    auto db = Database::Open(path_);
    const auto fault = db ? std::nullopt : DiskFaultOf(db.error());
    return db ? std::string("opened")
              : (fault && fault->kind == DiskFault::Kind::kForeignCompanion ? "" : "untold: ") + db.error().message();
  });
  EXPECT_EQ(opened, wal + " is a file holding other data, not the write-ahead log SQLite keeps beside the database; "
                          "the database " + path_ + " is not opened, and it is left as it is: move it away (it may "
                          "be another's own file), and SQLite makes its own again");
  EXPECT_EQ(status(wal), std::make_tuple(kOwner, kUserGroup, mode_t{0600}));
  auto held = ReadFile(Context::Background(), wal);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, secret);

  ASSERT_EQ(::rename(wal.c_str(), key.c_str()), 0);
  EXPECT_EQ(tesk::testing::AsUser(kOwner, kGroup, [&] { return counts(path_, false); }), "read 1");
  EXPECT_EQ(status(wal), std::make_tuple(kOwner, kGroup, mode_t{0660}));
  EXPECT_EQ(status(path_ + "-shm"), std::make_tuple(kOwner, kGroup, mode_t{0660}));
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

// A user outside a database's group, whatever stops it (the database it
// may not read, or only read, the files beside it, the folder), is given
// what the steps of a group made for the database's users need: its own
// name and the owner's, the files beside the database that are there,
// the groups the system lists both in with their members, whether the
// system lists it in the database's group already (a login begun before),
// and whether the folder, which it may not write in, holds nothing but the
// database's files.
TEST_F(BesideFilesTest, AUserOutsideTheGroupIsGivenWhatAGroupForTheDatabaseNeeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a database's owner and a user outside its group needs root";
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kSync = 4;  // whose own group is nogroup, as nobody's
  if (::getpwuid(kSync) == nullptr || ::getpwuid(kNobody) == nullptr || !InGroup(kSync, 65534) ||
      !InGroup(kNobody, 65534) || InGroup(kNobody, kUserGroup)) {
    GTEST_SKIP() << "needs the system's users sync and nobody of the group nogroup, and nobody of no group of uid 1's";
  }
  // What the refusal of `open` (as nobody, or `uid`, of the group `gid`)
  // gives.
  const auto facts = [&](gid_t gid, const std::function<base::Status()>& open, uid_t uid = 65534) {
    return tesk::testing::AsUser(uid, gid, [&] {
      auto st = open();
      if (st) return std::string("opened");
      const auto f = DiskFaultOf(st.error());
      if (!f) return "no fault: " + st.error().message();
      std::vector<std::string> beside, common;
      for (const std::string& b : f->beside) beside.push_back(b.substr(path_.size()));
      for (const GroupMembers& g : f->common) common.push_back(g.name + ": " + base::Join(g.members, " "));
      return base::Format("%d outsider %d, %s not of %s of %s%s%s; beside [%s]; shared [%s]; folder %s%s%s",
                          static_cast<int64_t>(f->kind), int64_t{f->outsider ? 1 : 0}, f->user, f->group,
                          f->database_owner, f->relogin ? ", listed in it" : "", f->unnamed ? ", unnamed" : "",
                          base::Join(beside, " "), base::Join(common, "; "),
                          f->folder_owner, f->folder && f->folder->alone ? ", alone" : "",
                          f->folder && f->folder->owner_moves ? ", the owner moves" : "");
    });
  };
  const auto writes = [&] {
    auto db = Database::Open(path_);
    if (!db) return base::Status(base::Fail(db.error()));
    auto r = db->Exec(Context::Background(), "INSERT INTO t VALUES (2)");
    return r ? base::Ok() : base::Status(base::Fail(r.error()));
  };
  const auto reads = [&] {
    auto db = Database::Open(path_, {.read_only = true});
    return db ? base::Ok() : base::Status(base::Fail(db.error()));
  };
  const auto modes = [&](mode_t database, mode_t beside) {
    ASSERT_EQ(::chmod(path_.c_str(), database), 0);
    for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(::chmod((path_ + suffix).c_str(), beside), 0);
  };
  if (tesk::testing::AsUser(kNobody, 65534, [&] {
        return ::access(folder_.c_str(), X_OK) == 0 ? std::string() : std::string("closed");
      }) != "") {
    GTEST_SKIP() << "needs a temporary folder other users may enter, where " << folder_ << " is not";
  }
  ASSERT_EQ(plain([&] { return made(path_); }), "made");
  const std::string owner = UserName(kUser);
  const std::string group = GroupName(kUserGroup);
  const std::string nobody = UserName(kNobody);
  const std::string lead = " outsider 1, " + nobody + " not of ";
  // Made as ledger create leaves it: owner-only, in the owner's folder.
  modes(0600, 0600);
  EXPECT_EQ(facts(65534, writes), base::Format("%d", static_cast<int64_t>(DiskFault::Kind::kDenied)) + lead + group +
                                      " of " + owner + "; beside [-wal -shm]; shared []; folder " + owner +
                                      ", alone, the owner moves");
  // A user the system knows no name for is of no group it lists.
  EXPECT_EQ(facts(4242, writes, 4242), base::Format("%d", static_cast<int64_t>(DiskFault::Kind::kDenied)) +
                                           " outsider 1, uid 4242 not of " + group + " of " + owner +
                                           ", unnamed; beside [-wal -shm]; shared []; folder " + owner +
                                           ", alone, the owner moves");
  // One the user may only read, and the files beside it too, or not them.
  modes(0644, 0644);
  EXPECT_EQ(facts(65534, writes), base::Format("%d", static_cast<int64_t>(DiskFault::Kind::kOnlyReads)) + lead + group +
                                      " of " + owner + "; beside [-wal -shm]; shared []; folder " + owner +
                                      ", alone, the owner moves");
  modes(0644, 0600);
  EXPECT_EQ(facts(65534, reads), base::Format("%d", static_cast<int64_t>(DiskFault::Kind::kOthersDatabase)) + lead +
                                     group + " of " + owner + "; beside [-wal -shm]; shared []; folder " + owner +
                                     ", alone, the owner moves");
  // The system lists nobody in the database's group, its run is not of it.
  ASSERT_EQ(::chown(path_.c_str(), kUser, 65534), 0);
  modes(0600, 0600);
  EXPECT_EQ(facts(kUserGroup + 1, writes), base::Format("%d", static_cast<int64_t>(DiskFault::Kind::kDenied)) + lead +
                                               GroupName(65534) + " of " + owner + ", listed in it; beside [-wal "
                                               "-shm]; shared []; folder " + owner + ", alone, the owner moves");
  // Open to all but in a folder that holds more and takes no files: the
  // folder's refusal, with what the group needs.
  ASSERT_EQ(::chown(path_.c_str(), kUser, kUserGroup), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(::unlink((path_ + suffix).c_str()), 0);
  tesk::testing::WriteFile(folder_ + "/notes.txt", "");
  EXPECT_EQ(facts(65534, writes), base::Format("%d", static_cast<int64_t>(DiskFault::Kind::kReadOnlyFolder)) + lead +
                                      group + " of " + owner + "; beside []; shared []; folder " + owner +
                                      ", the owner moves");
  // sync and nobody share nogroup, with every other user of it.
  ASSERT_EQ(::unlink((folder_ + "/notes.txt").c_str()), 0);
  ASSERT_EQ(::chown(path_.c_str(), kSync, kUserGroup), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  std::vector<std::string> members;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == 65534) members.emplace_back(pw->pw_name);
  }
  ::endpwent();
  if (const struct group* gr = ::getgrgid(65534)) {
    for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  const std::string shared = base::Format("%d", static_cast<int64_t>(DiskFault::Kind::kDenied)) + lead + group +
                             " of " + UserName(kSync) + "; beside []; shared [" + GroupName(65534) + ": " +
                             base::Join(members, " ") + "]; folder " + owner + ", alone";
  EXPECT_EQ(facts(65534, writes), shared);
  // Every lookup given too small a buffer first, as a group of thousands
  // of members is, finds the same.
  const size_t was = SetLookupStart(1);
  EXPECT_EQ(facts(65534, writes), shared);
  SetLookupStart(was);
}

// A user's or group's entry larger than the buffer a lookup is first given
// is looked up again with a larger one, never taken for one the system
// does not know: a name is not shown as its number, nor a user taken to be
// of every group.
TEST(Lookups, AnEntryLargerThanTheFirstBufferIsLookedUpAgain) {
  const uid_t uid = ::geteuid();
  const struct passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) GTEST_SKIP() << "needs a user the system has a name for, where uid " << uid << " is not";
  const std::string user = pw->pw_name;
  const gid_t gid = pw->pw_gid;
  const struct group* gr = ::getgrgid(gid);
  if (gr == nullptr) GTEST_SKIP() << "needs a group the system has a name for, where gid " << gid << " is not";
  const std::string group = gr->gr_name;
  constexpr gid_t kNoOnes = 54321;  // a group no user here is of
  const auto looked = [&] {
    return std::make_tuple(UserName(uid), UserNamed(uid), GroupName(gid), InGroup(uid, gid), InGroup(uid, kNoOnes));
  };
  EXPECT_EQ(looked(), std::make_tuple(user, true, group, true, false));
  const size_t was = SetLookupStart(1);
  const auto small = looked();
  SetLookupStart(was);
  EXPECT_EQ(small, std::make_tuple(user, true, group, true, false));
}

// Behind another's folder this user may not enter, what may be known of
// it is carried: its group and members, whether this user is of that
// group, and whether the file refused is a database (SQLite's refusal) or
// not (the files layer's); a user the system does not list is in no group.
TEST_F(BesideFilesTest, WhatMayBeKnownOfAFolderThisUserMayNotEnterIsCarried) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a folder's owner and other users needs root";
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kUnlisted = 54321;
  if (::getpwuid(kNobody) == nullptr || ::getpwuid(kUnlisted) != nullptr || InGroup(kNobody, kUserGroup)) {
    GTEST_SKIP() << "needs the system's user nobody, of no group of uid 1's, and no user of uid " << kUnlisted;
  }
  if (tesk::testing::AsUser(kNobody, 65534, [&] {
        return ::access(folder_.c_str(), X_OK) == 0 ? std::string() : std::string("closed");
      }) != "") {
    GTEST_SKIP() << "needs a temporary folder other users may enter, where " << folder_ << " is not";
  }
  ASSERT_EQ(plain([&] { return made(path_); }), "made");
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  // The refusal of the database, or of a file beside it read as any file,
  // as `uid` of the group `gid`.
  const auto facts = [&](uid_t uid, gid_t gid, bool database) {
    return tesk::testing::AsUser(uid, gid, [&] {
      base::Error err("none");
      if (database) {
        auto db = Database::Open(path_);
        if (db) return std::string("opened");
        err = db.error();
      } else {
        auto read = ReadFile(Context::Background(), folder_ + "/notes.txt");
        if (read) return std::string("read");
        err = read.error();
      }
      const auto f = DiskFaultOf(err);
      if (!f || !f->closed) return "no closed folder: " + err.message();
      const DiskFault::Closed& c = *f->closed;
      return base::Format("%d %s of %s, %s; group %s [%s]%s%s%s%s; database %s", static_cast<int64_t>(f->kind),
                          f->path == folder_ ? "folder" : f->path, f->owner, f->user, c.group,
                          base::Join(c.members, " "), c.home ? ", home" : "", c.owners_group ? ", its owner's" : "",
                          c.of_group ? ", of it" : "", c.listed ? ", listed" : "",
                          f->database.empty() ? "-" : f->database == path_ ? "it" : f->database);
    });
  };
  const std::string owner = UserName(kUser);
  const std::string group = GroupName(kUserGroup);
  std::vector<std::string> members;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == kUserGroup) members.emplace_back(pw->pw_name);
  }
  ::endpwent();
  if (const struct group* gr = ::getgrgid(kUserGroup)) {
    for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  const std::string lead = base::Format("%d folder of %s, ", static_cast<int64_t>(DiskFault::Kind::kDenied), owner);
  const std::string of = "; group " + group + " [" + base::Join(members, " ") + "], its owner's";
  const struct {
    uid_t uid;
    gid_t gid;
    bool database;
    std::string told;
  } cases[] = {
      {kNobody, 65534, true, lead + UserName(kNobody) + of + "; database it"},
      {kNobody, 65534, false, lead + UserName(kNobody) + of + "; database -"},
      // Of the folder's group, which may not enter it.
      {kNobody, kUserGroup, true, lead + UserName(kNobody) + of + ", of it; database it"},
      {kUnlisted, kUnlisted, true, lead + "uid 54321" + of + "; database it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Format("uid %d of %d", static_cast<int64_t>(c.uid), static_cast<int64_t>(c.gid)));
    EXPECT_EQ(facts(c.uid, c.gid, c.database), c.told);
  }
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
}

}  // namespace
}  // namespace tesk::sys
