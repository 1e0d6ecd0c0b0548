#include "internal/sys/files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/sys/beside.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/watchdog.hpp"

namespace tesk::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir("tesk-sys-files-");
    ASSERT_TRUE(made) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override { EXPECT_TRUE(RemoveAll(dir_)); }

  // The test's folder moved to one every user may reach, for a test that
  // takes other users; called before anything is made in it.
  void shareWithEveryUser() {
    EXPECT_TRUE(RemoveAll(dir_));
    shared_.emplace("tesk-sys-files-", tesk::testing::TempDir::Reach::kEveryUser);
    dir_ = shared_->path();
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::optional<tesk::testing::TempDir> shared_;
};

TEST_F(Files, WriteNewFileCreatesOnceWithItsMode) {
  ASSERT_TRUE(WriteNewFile(path("a.xml"), "first", 0644));
  EXPECT_EQ(slurp(path("a.xml")), "first");
  EXPECT_EQ(modeOf(path("a.xml")), 0644);

  auto again = WriteNewFile(path("a.xml"), "second", 0644);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrExist));
  EXPECT_EQ(slurp(path("a.xml")), "first");
  EXPECT_THAT(names(), ElementsAre("a.xml"));

  auto missing = WriteNewFile(path("no/b.xml"), "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
  EXPECT_THAT(missing.error().message(), StartsWith("open " + dir_ + "/no/.b.xml."));
}

// Each failure of a step leaves neither the file nor a temporary file, and
// says which step failed.
TEST_F(Files, AFailedStepLeavesNothingBehind) {
  struct Case {
    FaultEnv::Op op;
    int err;
    std::string_view says;
    bool no_rename = false;  // on a file system without a rename that never replaces
  } cases[] = {
      {FaultEnv::Op::Open, EACCES, "open "},
      {FaultEnv::Op::Write, ENOSPC, "write "},
      {FaultEnv::Op::Sync, EIO, "sync "},
      {FaultEnv::Op::Close, EIO, "close "},
      {FaultEnv::Op::RenameNoReplace, EPERM, "rename "},
      {FaultEnv::Op::Link, EPERM, "link ", true},
  };
  for (const Case& c : cases) {
    FaultEnv env;
    env.FailNth(c.op, 1, c.err);
    if (c.no_rename) env.FailNth(FaultEnv::Op::RenameNoReplace, 1, EINVAL);
    auto st = WriteNewFile(path("out.pdf"), "data", 0644, env);
    ASSERT_FALSE(st) << c.says;
    EXPECT_THAT(st.error().message(), StartsWith(std::string(c.says) + dir_ + "/"));
    EXPECT_THAT(st.error().message(), HasSubstr(base::ErrnoText(c.err)));
    // What failed names the file being written, not its temporary file.
    const auto* system = base::As<SystemError>(st.error());
    ASSERT_NE(system, nullptr) << c.says;
    EXPECT_EQ(system->path, path("out.pdf")) << c.says;
    EXPECT_TRUE(names().empty()) << c.says;
  }
}

// A file at the name, made since the caller looked, is kept, by the rename
// that never replaces and, on a file system without one, by the link.
TEST_F(Files, ANewFileThatFindsTheNameTakenKeepsTheExistingFile) {
  ASSERT_TRUE(WriteNewFile(path("taken"), "old", 0600));
  auto st = WriteNewFile(path("taken"), "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrExist));
  EXPECT_THAT(st.error().message(), StartsWith("rename " + dir_ + "/.taken."));
  FaultEnv noRename;
  noRename.FailNth(FaultEnv::Op::RenameNoReplace, 1, EINVAL);
  st = WriteNewFile(path("taken"), "new", 0600, noRename);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrExist));
  EXPECT_THAT(st.error().message(), StartsWith("link " + dir_ + "/.taken."));
  EXPECT_EQ(slurp(path("taken")), "old");
  EXPECT_THAT(names(), ElementsAre("taken"));

  // Without such a rename, the file is linked into place all the same.
  FaultEnv linked;
  linked.FailNth(FaultEnv::Op::RenameNoReplace, 1, EINVAL);
  ASSERT_TRUE(WriteNewFile(path("linked"), "new", 0600, linked));
  EXPECT_EQ(slurp(path("linked")), "new");
  EXPECT_THAT(names(), ElementsAre("linked", "taken"));
}

// A process killed at any moment once the new file stands at its name (a
// remote export's copy of a ledger, say) leaves it there under that one
// name, with no temporary name beside it: a database under two names is
// refused. The child stops at the first call of the files layer that finds
// the file there.
TEST_F(Files, ANewFileNeverStandsUnderTwoNames) {
  // Ends the process at its first call once `target` is there.
  class KilledOnceThere : public Env {
   public:
    explicit KilledOnceThere(std::string target) : target_(std::move(target)) {}
    int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
      stopIfThere();
      return Env::Open(path, flags, mode, fd);
    }
    int Write(int fd, const char* data, size_t n, size_t* written) override {
      stopIfThere();
      return Env::Write(fd, data, n, written);
    }
    int Sync(int fd) override {
      stopIfThere();
      return Env::Sync(fd);
    }
    int Close(int fd) override {
      stopIfThere();
      return Env::Close(fd);
    }
    int Link(const std::string& from, const std::string& to) override {
      stopIfThere();
      return Env::Link(from, to);
    }
    int RenameNoReplace(const std::string& from, const std::string& to) override {
      stopIfThere();
      return Env::RenameNoReplace(from, to);
    }
    int Unlink(const std::string& path) override {
      stopIfThere();
      return Env::Unlink(path);
    }

   private:
    void stopIfThere() const {
      struct stat st {};
      if (::lstat(target_.c_str(), &st) == 0) ::_exit(0);
    }
    std::string target_;
  };
  for (const bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "NewFile" : "WriteNewFile");
    const std::string target = path(pieces ? "copy.sqlite" : "out.pdf");
    const std::string left = tesk::testing::InChild([&] {
      KilledOnceThere env(target);
      if (!pieces) {
        auto st = WriteNewFile(target, "data", 0600, env);
        return st ? std::string("not killed") : st.error().message();
      }
      auto file = NewFile::Create(target, 0600, env);
      if (!file) return file.error().message();
      if (auto st = file->Write("data"); !st) return st.error().message();
      auto st = file->Commit();
      return st ? std::string("not killed") : st.error().message();
    });
    EXPECT_EQ(left, "");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(slurp(target), "data");
  }
  EXPECT_THAT(names(), ElementsAre("copy.sqlite", "out.pdf"));
}

TEST_F(Files, ANewFileWrittenInPiecesAppearsOnlyWhole) {
  {
    auto file = NewFile::Create(path("copy"), 0600);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->Write("one "));
    ASSERT_TRUE(file->Write("two"));
    EXPECT_FALSE(fs::exists(path("copy")));
    ASSERT_TRUE(file->Commit());
  }
  EXPECT_EQ(slurp(path("copy")), "one two");
  EXPECT_EQ(modeOf(path("copy")), 0600);

  // Dropped before its commit, or cut by a failed write: nothing is left.
  { ASSERT_TRUE(NewFile::Create(path("dropped"), 0600)->Write("part")); }
  FaultEnv env;
  env.FailNth(FaultEnv::Op::Write, 2, ENOSPC);
  auto cut = NewFile::Create(path("cut"), 0600, env);
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->Write("part"));
  EXPECT_FALSE(cut->Write("more"));
  EXPECT_FALSE(cut->Commit());
  EXPECT_THAT(names(), ElementsAre("copy"));
}

TEST_F(Files, ReplaceFileSwapsTheWholeFile) {
  ASSERT_TRUE(ReplaceFile(path("a.p12"), "first", 0600));
  ASSERT_TRUE(ReplaceFile(path("a.p12"), "second", 0600));
  EXPECT_EQ(slurp(path("a.p12")), "second");
  EXPECT_EQ(modeOf(path("a.p12")), 0600);

  FaultEnv env;
  env.FailNth(FaultEnv::Op::Sync, 1, EIO);
  auto st = ReplaceFile(path("a.p12"), "third", 0600, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(slurp(path("a.p12")), "second");
  FaultEnv rename;
  rename.FailNth(FaultEnv::Op::Rename, 1, EXDEV);
  st = ReplaceFile(path("a.p12"), "third", 0600, rename);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("rename " + dir_ + "/.a.p12."));
  EXPECT_EQ(slurp(path("a.p12")), "second");
  EXPECT_THAT(names(), ElementsAre("a.p12"));
}

TEST_F(Files, CreateEmptyAndRemoveFile) {
  ASSERT_TRUE(CreateEmpty(path("l.sqlite"), 0600));
  EXPECT_EQ(modeOf(path("l.sqlite")), 0600);
  auto again = CreateEmpty(path("l.sqlite"), 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrExist));
  EXPECT_EQ(again.error().message(), "open " + path("l.sqlite") + ": file exists");

  ASSERT_TRUE(RemoveFile(path("l.sqlite")));
  auto gone = RemoveFile(path("l.sqlite"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotExist));
}

TEST_F(Files, TouchFileCreatesOnceAndNeverTruncates) {
  ASSERT_TRUE(TouchFile(path("chat.sqlite"), 0600));
  EXPECT_EQ(modeOf(path("chat.sqlite")), 0600u);
  EXPECT_EQ(slurp(path("chat.sqlite")), "");
  { std::ofstream(path("chat.sqlite"), std::ios::binary) << "kept"; }
  ASSERT_TRUE(TouchFile(path("chat.sqlite"), 0600));
  EXPECT_EQ(slurp(path("chat.sqlite")), "kept");
  auto nowhere = TouchFile(path("missing/chat.sqlite"), 0600);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(base::Is(nowhere.error(), ErrNotExist));

  EXPECT_EQ(IsDirectory(dir_), true);
  EXPECT_EQ(IsDirectory(path("chat.sqlite")), false);
  EXPECT_EQ(IsDirectory(path("missing")), false);
  EXPECT_EQ(IsDirectory(path("chat.sqlite/x")), false);
}

TEST(DirName, AsGoGivesIt) {
  struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"chat.sqlite", "."},   {"/data/ops/ops.sqlite", "/data/ops"}, {"/ops.sqlite", "/"},
      {"a//b/c.db", "a/b"},   {"./c.db", "."},                       {"a/../b/c.db", "b"},
      {"data/", "data"},      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
}

TEST_F(Files, ReadFileUpToItsLimit) {
  ASSERT_TRUE(WriteNewFile(path("in.json"), "12345", 0600));
  auto whole = ReadFile(base::Context::Background(), path("in.json"), 5);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, "12345");

  auto over = ReadFile(base::Context::Background(), path("in.json"), 4);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrFileTooLarge));

  auto missing = ReadFile(base::Context::Background(), path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + path("none") + ": no such file or directory");
}

// Cancels `ctx` from a thread of its own once `reading` is set and the
// calling thread then sleeps in its call: join it after the call.
std::thread cancelOnceAsleep(const base::Context& ctx, const std::atomic<bool>& reading) {
  return std::thread([ctx, &reading, reader = ::gettid()] {
    while (!reading) std::this_thread::yield();
    EXPECT_TRUE(tesk::testing::WaitUntilAsleep(reader));
    ctx.Cancel();
  });
}

// A read of a pipe that nobody writes to ends when the context does, the
// context ending once the read waits.
TEST(ReadFD, AnInterruptEndsAWaitForInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> reading{false};
  std::thread canceller = cancelOnceAsleep(ctx, reading);
  // A read that ignored the context would end at the input's end.
  tesk::testing::Watchdog guard([&] { ::close(fds[1]); });
  reading = true;
  auto got = ReadFD(ctx, fds[0], "/dev/stdin");
  const bool rescued = guard.Stop();
  canceller.join();
  ASSERT_FALSE(rescued) << "the read outlived its context";
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(got.error().message(), "read /dev/stdin: context canceled");

  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  ::close(fds[1]);
  auto rest = ReadFD(base::Context::Background(), fds[0], "/dev/stdin");
  ::close(fds[0]);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "ab");
}

// A FIFO given as a file to read (a sale, a profile, a certificate) that no
// one opens to write ends with the context: its open does not wait for a
// writer, and its read waits for input only while the context lasts. The
// context ends once the read waits. A fault that waited in the open is
// rescued by opening the FIFO, and fails.
TEST_F(Files, AFIFOGivenToReadEndsWithTheContext) {
  const std::string fifo = path("sale.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> reading{false};
  std::thread canceller = cancelOnceAsleep(ctx, reading);
  int writer = -1;
  tesk::testing::Watchdog guard([&] { writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); });
  reading = true;
  auto got = ReadFile(ctx, fifo);
  const bool rescued = guard.Stop();
  canceller.join();
  if (writer >= 0) ::close(writer);
  ASSERT_FALSE(rescued) << "the open of a FIFO waited for a writer";
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(got.error().message(), "read " + fifo + ": context canceled");
}

// One holder at a time, across descriptors of one process as across
// processes; the file stays, owner-only, when the lock is let go.
TEST_F(Files, EveryNameOfAFileResolvesToOnePath) {
  ASSERT_TRUE(MakeDirs(path("sub"), 0700));
  ASSERT_TRUE(WriteNewFile(path("ledger.sqlite"), "x", 0600));
  fs::create_symlink(path("ledger.sqlite"), path("sub/link.sqlite"));
  auto real = ResolvePath(path("ledger.sqlite"));
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_TRUE(real->starts_with("/"));
  for (const std::string& name :
       {path("sub/link.sqlite"), path("sub/../ledger.sqlite"), path("sub/../sub/./link.sqlite")}) {
    auto resolved = ResolvePath(name);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, *real) << name;
  }
  auto missing = ResolvePath(path("sub/none.sqlite"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
  EXPECT_THAT(missing.error().message(), StartsWith("resolve " + path("sub/none.sqlite") + ": "));
}

TEST_F(Files, ALockFileHasOneHolderAtATime) {
  const base::Context bg = base::Context::Background();
  const std::string ledger = path("ledger.sqlite");
  ASSERT_TRUE(WriteNewFile(ledger, "", 0600));
  const std::string at = ledger + ".lock";
  int waits = 0;
  const auto waiting = [&] { ++waits; };
  {
    auto held = LockFile(bg, at, ledger, 0ms, waiting);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(modeOf(at), 0600u);
    // The wait is told once, as it begins, however long it lasts.
    auto second = LockFile(bg, at, ledger, 100ms, waiting);
    ASSERT_FALSE(second);
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(base::Is(second.error(), ErrLocked));
    EXPECT_EQ(second.error().message(), "lock " + at + ": another process holds the lock");
    base::Context canceled = bg.WithCancel();
    canceled.Cancel();
    for (const std::chrono::milliseconds wait : {std::chrono::milliseconds(10s), WaitForever}) {
      auto waiting = LockFile(canceled, at, ledger, wait);
      ASSERT_FALSE(waiting);
      EXPECT_TRUE(base::Is(waiting.error(), base::ErrCanceled));
    }

    // A child process waits for it, with no end to its wait, and takes it
    // once the holder lets go, which it does once the child sleeps in its
    // wait.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's copy of the holder's descriptor shares its lock: it is
      // closed first, as a process of its own would never have it.
      held = FileLock();
      _exit(LockFile(base::Context::Background(), at, ledger, WaitForever) ? 0 : 1);
    }
    EXPECT_TRUE(tesk::testing::WaitUntilAsleep(child));
    held = FileLock();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(LockFile(bg, at, ledger, 0ms));
  EXPECT_THAT(names(), ElementsAre("ledger.sqlite", "ledger.sqlite.lock"));
}

// A lock file is made with the owner's and group's permission bits of the
// file it guards, never others' and whatever the umask, and a file found is
// left as it is.
TEST_F(Files, ALockFileTakesTheModeOfTheFileItGuards) {
  const base::Context bg = base::Context::Background();
  const mode_t umask_was = ::umask(077);
  for (const auto& [guarded, made] : std::vector<std::pair<mode_t, mode_t>>{
           {0600, 0600}, {0640, 0640}, {0660, 0660}, {0666, 0660}, {0604, 0600}, {0400, 0600}}) {
    SCOPED_TRACE(guarded);
    const std::string ledger = path(std::to_string(guarded) + ".sqlite");
    ASSERT_TRUE(WriteNewFile(ledger, "", guarded));
    auto lock = LockFile(bg, ledger + ".lock", ledger, 0ms);
    if (guarded == 0400 && ::geteuid() != 0) {
      // Root writes the file whatever its bits; its owner, who may only
      // read it, takes no lock of it.
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message(), "this user may read but not write " + ledger);
      EXPECT_FALSE(fs::exists(ledger + ".lock"));
      continue;
    }
    EXPECT_TRUE(lock);
    EXPECT_EQ(modeOf(ledger + ".lock"), made);
  }
  ::umask(umask_was);
  const std::string ledger = path("found.sqlite");
  ASSERT_TRUE(WriteNewFile(ledger, "", 0660));
  ASSERT_TRUE(WriteNewFile(ledger + ".lock", "", 0604));
  EXPECT_TRUE(LockFile(bg, ledger + ".lock", ledger, 0ms));
  EXPECT_EQ(modeOf(ledger + ".lock"), 0604u);
  // Brought to the file it guards once its user's writer asks.
  AlignLocks(ledger, std::vector<std::string>{ledger + ".lock"});
  EXPECT_EQ(modeOf(ledger + ".lock"), 0660u);

  auto lost = LockFile(bg, path("gone.sqlite.lock"), path("gone.sqlite"), 0ms);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrNotExist));
  EXPECT_FALSE(fs::exists(path("gone.sqlite.lock")));
  ASSERT_TRUE(MakeDirs(path("dir.sqlite.lock"), 0700));
  auto folder = LockFile(bg, path("dir.sqlite.lock"), ledger, 0ms);
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), StartsWith("open " + path("dir.sqlite.lock") + ": "));
}

// The lock files made while the guarded file was its owner's alone follow
// it once it is shared: its owner's and group's bits, never others', and
// only plain files of one link, never through a symbolic link.
TEST_F(Files, LockFilesFollowTheFileTheyGuard) {
  const base::Context bg = base::Context::Background();
  const std::string ledger = path("l.sqlite");
  ASSERT_TRUE(WriteNewFile(ledger, "", 0600));
  const std::vector<std::string> locks = {ledger + ".lock", ledger + ".deliver.lock", ledger + ".linked.lock",
                                          ledger + ".link.lock", ledger + ".missing.lock"};
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(LockFile(bg, locks[i], ledger, 0ms));
  ASSERT_EQ(::link(locks[2].c_str(), path("elsewhere").c_str()), 0);
  ASSERT_TRUE(WriteNewFile(path("target"), "", 0600));
  fs::create_symlink(path("target"), locks[3]);
  for (const auto& [shared, followed] :
       std::vector<std::pair<mode_t, mode_t>>{{0660, 0660}, {0644, 0640}, {0666, 0660}, {0606, 0600}}) {
    SCOPED_TRACE(shared);
    ASSERT_EQ(::chmod(ledger.c_str(), shared), 0);
    AlignLocks(ledger, locks);
    EXPECT_EQ(modeOf(locks[0]), followed);
    EXPECT_EQ(modeOf(locks[1]), followed);
    EXPECT_EQ(modeOf(locks[2]), 0600u);
    EXPECT_EQ(modeOf(path("target")), 0600u);
  }
  EXPECT_FALSE(fs::exists(locks[4]));
}

// Every user who may write the guarded file takes its lock, whoever made
// it: root makes it its owner's and group's; a user who may only read the
// file is refused before the lock is touched, so that it holds none its
// writers wait for. One a user cannot open at all is told with its owner;
// root's taking never gives away a file it found, and root's aligning gives
// it the guarded file's owner. Children of root's take the file's owner, a
// member of its group, and a third user.
TEST_F(Files, EveryUserOfTheGuardedFileTakesItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking other users needs root";
  constexpr uid_t kOwner = 1;
  constexpr uid_t kMember = 2;
  constexpr gid_t kGroup = 65534;
  constexpr uid_t kStranger = 3;
  const base::Context bg = base::Context::Background();
  shareWithEveryUser();
  // The owner and the member are of kGroup, the stranger of its own.
  const auto takes = [&](uid_t uid, const std::string& lock, const std::string& guarded) {
    return tesk::testing::AsUser(uid, uid == kStranger ? kStranger : kGroup, [&] {
      auto held = LockFile(base::Context::Background(), lock, guarded, 0ms);
      return held ? std::string("taken") : held.error().message();
    });
  };
  const auto owner = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  };

  for (const mode_t mode : {0660, 0640}) {
    SCOPED_TRACE(mode);
    const std::string ledger = path(std::to_string(mode) + ".sqlite");
    const std::string lock = ledger + ".lock";
    ASSERT_TRUE(WriteNewFile(ledger, "", mode));
    ASSERT_EQ(::chown(ledger.c_str(), kOwner, kGroup), 0);
    ASSERT_TRUE(LockFile(bg, lock, ledger, 0ms));
    EXPECT_EQ(owner(lock), std::make_pair(kOwner, kGroup));
    EXPECT_EQ(modeOf(lock), mode);
    EXPECT_EQ(takes(kOwner, lock, ledger), "taken");
    EXPECT_EQ(takes(kMember, lock, ledger),
              mode == 0660 ? "taken" : "this user may read but not write " + ledger);
    EXPECT_EQ(takes(kStranger, lock, ledger), "open " + lock + ": " + base::ErrnoText(EACCES));
  }
  const std::string unlocked = path(std::to_string(0640) + ".sqlite");
  EXPECT_EQ(takes(kMember, unlocked + ".notify.lock", unlocked), "this user may read but not write " + unlocked);
  EXPECT_FALSE(fs::exists(unlocked + ".notify.lock"));

  // Made by a member of the group, in a folder the group writes in.
  ASSERT_TRUE(MakeDirs(path("shared"), 0770));
  ASSERT_EQ(::chown(path("shared").c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(path("shared").c_str(), 0770), 0);
  const std::string shared = path("shared/a.sqlite");
  ASSERT_TRUE(WriteNewFile(shared, "", 0660));
  ASSERT_EQ(::chown(shared.c_str(), kOwner, kGroup), 0);
  EXPECT_EQ(takes(kMember, shared + ".lock", shared), "taken");
  EXPECT_EQ(owner(shared + ".lock"), std::make_pair(kMember, kGroup));
  EXPECT_EQ(takes(kOwner, shared + ".lock", shared), "taken");

  // Another user's owner-only lock file: root takes it and leaves it be; the
  // ledger's owner is told whose it is.
  const std::string ledger = path("owners.sqlite");
  const std::string lock = ledger + ".lock";
  ASSERT_TRUE(WriteNewFile(ledger, "", 0600));
  ASSERT_EQ(::chown(ledger.c_str(), kOwner, kOwner), 0);
  ASSERT_TRUE(WriteNewFile(lock, "", 0600));
  ASSERT_EQ(::chown(lock.c_str(), kStranger, kStranger), 0);
  EXPECT_TRUE(LockFile(bg, lock, ledger, 0ms));
  EXPECT_EQ(owner(lock), std::make_pair(kStranger, gid_t{kStranger}));
  EXPECT_EQ(modeOf(lock), 0600u);
  EXPECT_EQ(takes(kOwner, lock, ledger), "open " + lock + ": " + base::ErrnoText(EACCES));
  auto whose = OwnerOf(lock);
  ASSERT_TRUE(whose) << whose.error().message();
  EXPECT_THAT(*whose, ::testing::EndsWith("(uid 3)"));
  // Aligned by the owner, whose it is not, it stays; by root, it follows.
  tesk::testing::AsUser(kOwner, kOwner, [&] {
    AlignLocks(ledger, std::vector<std::string>{lock});
    return std::string();
  });
  EXPECT_EQ(owner(lock), std::make_pair(kStranger, gid_t{kStranger}));
  AlignLocks(ledger, std::vector<std::string>{lock});
  EXPECT_EQ(owner(lock), std::make_pair(kOwner, gid_t{kOwner}));
  EXPECT_EQ(takes(kOwner, lock, ledger), "taken");
}

// Only a lock file follows the file it guards: a file that holds data at a
// lock's name (another's private key, renamed there by one who may write
// in the folder) keeps its mode, group and owner, whoever aligns the locks;
// an empty one beside it follows. Root's aligning, which may change any
// user's lock, runs when it may; the rest runs as any user.
TEST_F(Files, AFileThatHoldsDataAtALocksNameIsLeftAsItIs) {
  const std::string ledger = path("l.sqlite");
  ASSERT_TRUE(WriteNewFile(ledger, "", 0660));
  const std::string key = ledger + ".notify.lock";
  const std::string lock = ledger + ".lock";
  ASSERT_TRUE(WriteNewFile(key, "-----BEGIN PRIVATE KEY-----\n", 0600));
  ASSERT_TRUE(WriteNewFile(lock, "", 0600));
  const auto status = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::tuple<uid_t, gid_t, mode_t>(st.st_uid, st.st_gid, st.st_mode & 07777);
  };
  const auto keyWas = status(key);
  AlignLocks(ledger, std::vector<std::string>{key, lock});
  EXPECT_EQ(status(key), keyWas);
  EXPECT_EQ(modeOf(lock), 0660u);
  EXPECT_EQ(slurp(key), "-----BEGIN PRIVATE KEY-----\n");
  if (::geteuid() != 0) GTEST_SKIP() << "aligning another user's files needs root";

  // As root, with the ledger and the key of other users and groups.
  constexpr uid_t kLedgerOwner = 1;
  constexpr gid_t kLedgerGroup = 65534;
  constexpr uid_t kKeyOwner = 2;
  constexpr gid_t kKeyGroup = 2;
  ASSERT_EQ(::chown(ledger.c_str(), kLedgerOwner, kLedgerGroup), 0);
  for (const std::string& p : {key, lock}) {
    ASSERT_EQ(::chown(p.c_str(), kKeyOwner, kKeyGroup), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  }
  AlignLocks(ledger, std::vector<std::string>{key, lock});
  EXPECT_EQ(status(key), std::make_tuple(kKeyOwner, kKeyGroup, mode_t{0600}));
  EXPECT_EQ(status(lock), std::make_tuple(kLedgerOwner, kLedgerGroup, mode_t{0660}));
}

}  // namespace
}  // namespace tesk::sys
