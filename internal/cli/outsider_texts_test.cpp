// What a user outside a ledger's group is told. On Debian and Ubuntu each
// user's main group is its own, so a ledger is left in its owner's own
// group: another user's first refusal names every step at once, each by
// whom may do it, and none grants more than a group made for the ledger's
// users. The steps done as the hint writes them, by whom it names, after a
// run of the owner's in between, let that user issue and list, the owner
// still works, and nothing is open to others. Behind the owner's home
// folder closed to others, the ledger moves out of the home, which is
// never opened to a group.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/beside.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

const std::string kServer = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";

// The commands a hint quotes, in its order.
std::vector<std::string> quotedIn(const std::string& hint) {
  std::vector<std::string> out;
  for (size_t from = hint.find('`'); from != std::string::npos;) {
    const size_t to = hint.find('`', from + 1);
    if (to == std::string::npos) break;
    out.push_back(hint.substr(from + 1, to - from - 1));
    from = hint.find('`', to + 1);
  }
  return out;
}

// That `hint` is `told`, or, where `told` begins or ends with "…", holds
// each piece between the marks, in its order.
void expectTold(const std::string& hint, std::string_view told) {
  if (!told.starts_with("…") && !told.ends_with("…")) {
    EXPECT_EQ(hint, told);
    return;
  }
  size_t at = 0;
  while (!told.empty()) {
    if (told.starts_with("…")) told.remove_prefix(std::string_view("…").size());
    const size_t end = told.find("…");
    const std::string piece(told.substr(0, end));
    told = end == std::string_view::npos ? std::string_view() : told.substr(end);
    if (piece.empty()) continue;
    const size_t found = hint.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin: " << hint;
    at = found + piece.size();
  }
}

// A user's runs: as `uid` of its own group `gid`, and of `joined` too once
// it is of the group made for the ledger (the tests make no group: a group
// of the system's that neither user is of stands for it, and a user's
// "log in again" is its runs taking that group).
struct Runner {
  uid_t uid;
  gid_t gid;
  gid_t joined = 0;

  // The words that start its run: none in a run of its own already.
  std::vector<std::string> argv(bool of) const {
    if (::geteuid() != 0) return {};
    return {"setpriv", base::Format("--reuid=%d", static_cast<int64_t>(uid)),
            base::Format("--regid=%d", static_cast<int64_t>(gid)),
            of ? base::Format("--groups=%d", static_cast<int64_t>(joined)) : std::string("--clear-groups")};
  }
};

// Every user the system lists in the group `gid`, sorted, as `getent`
// shows them: those it names and those whose own group it is.
std::vector<std::string> everyMember(gid_t gid) {
  const auto ran =
      tesk::testing::Shell(base::Format("{ getent group %[1]d | cut -d: -f4 | tr , '\\n'; getent "
                                        "passwd | awk -F: '$4 == %[1]d { print $1 }'; } | "
                                        "grep . | sort -u",
                                        static_cast<int64_t>(gid)));
  std::vector<std::string> members;
  for (std::string_view name : base::Split(base::TrimSpace(ran.out), "\n")) members.emplace_back(name);
  return members;
}

// Each fact of a refusal to a user outside the database's group changes
// its steps: a login that began before the system listed the user in the
// group is begun again, and the group it is of is given what it lacks; a
// group they share is never the one used, even one the system lists them
// alone in, or no one in, as a directory service may list fewer than it
// holds; nothing is changed through a symbolic link; an owner the system
// knows no name for is named by its number, and this user, when it knows
// none, is told to be given one first; and the folder of a database this
// user may read and write is given as the database is.
TEST(OutsiderTextsTest, EachStateOfAnOutsiderIsToldItsOwnSteps) {
  const std::string db = "/data/shop/l.sqlite";
  const auto outsider = [&](sys::DiskFault::Kind kind, std::string_view path) {
    sys::DiskFault fault{kind, std::string(path), "ana"};
    fault.outsider = true;
    fault.user = "eva";
    fault.database = db;
    fault.database_owner = "ana";
    fault.group = "ana";
    fault.beside = {db + "-wal"};
    fault.folder_owner = "ana";
    fault.folder_mode = 0755;
    fault.folder = sys::DiskFault::Folder{"ana", true, "ana", "ana", true};
    return fault;
  };
  const std::string lead = "run the command as ana, the user /data/shop/l.sqlite belongs to; or, for eva, who is "
                           "not of its group ana, to write it too, through a group for the database's users and "
                           "never through others' permission: ";
  const std::string again = ", then run the same command again";
  struct Case {
    std::string name;
    sys::DiskFault fault;
    std::string told;  // the whole hint, or what it holds followed by "…"
  };
  sys::DiskFault relogin = outsider(sys::DiskFault::Kind::kDenied, db);
  relogin.relogin = true;
  relogin.group = "shop";
  relogin.folder->group = "shop";
  relogin.folder->database_group = "shop";
  sys::DiskFault duo = outsider(sys::DiskFault::Kind::kOnlyReads, db);
  duo.common = {{"duo", {"ana", "eva"}}};
  sys::DiskFault unlisted = outsider(sys::DiskFault::Kind::kOnlyReads, db);
  unlisted.common = {{"big", {}}};
  sys::DiskFault many = outsider(sys::DiskFault::Kind::kDenied, db);
  many.common = {{"staff", {"ana", "eva", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"}}};
  sys::DiskFault unnamedUser = outsider(sys::DiskFault::Kind::kDenied, db);
  unnamedUser.unnamed = true;
  unnamedUser.user = "uid 4242";
  sys::DiskFault open = outsider(sys::DiskFault::Kind::kOthersDatabase, db);
  open.folder_owner.clear();
  open.folder_mode = 0777;
  sys::DiskFault unnamed = outsider(sys::DiskFault::Kind::kDenied, db);
  unnamed.database_owner = unnamed.folder->database_owner = unnamed.folder_owner = "uid 1234";
  unnamed.folder->alone = false;
  sys::DiskFault own{sys::DiskFault::Kind::kReadOnlyFolder, "/data/shop"};
  own.database = db;
  own.folder = sys::DiskFault::Folder{"eva", false, "eva", "eva", true};
  const Case cases[] = {
      {"a login begun before the system listed the user in the group", relogin,
       base::ReplaceAll(lead, "group ana", "group shop") + "log in again as eva (or, for a command a systemd unit runs, restart that unit): the system lists eva "
           "in the database's group shop already, but this run's process is not of it, as its login began before; "
           "as root or as ana, give the group shop read and write permission on the database and the -wal beside "
           "it (`for f in /data/shop/l.sqlite /data/shop/l.sqlite-wal; do test -L \"$f\" || chmod g+rw -- \"$f\"; "
           "done`); as root or as ana, the folder's owner, give the group shop write permission "
           "on the folder /data/shop, which holds nothing but the database's files, where SQLite makes the files "
           "beside the database that it lacks, and what is made there the group (`test ! -L /data/shop && chmod g+rwxs "
           "-- /data/shop`)" +
           again},
      {"a group the owner and the user alone share", duo,
       "…with ana and eva in it (`groupadd <group> && usermod -aG <group> ana && usermod -aG <group> eva`, <group> a "
       "name of your choosing), and let each log in again (or, for a command a systemd unit runs, restart that "
       "unit): a group counts for a user from its next login; the group duo they share is no group for it, though "
       "the system lists no other user in it: it may hold users the system does not list, as a directory service "
       "may leave them out (`getent group duo` names those it lists, but for those whose own group it is); as root, "
       "or as ana once logged in again, give the group <group>…"},
      {"a group they share whose members the system does not list", unlisted,
       "…a group counts for a user from its next login; the group big they share is no group for it, though the "
       "system lists no other user in it: it may hold users the system does not list, as a directory service may "
       "leave them out (`getent group big` names those it lists, but for those whose own group it is); as root…"},
      {"a group they share with many others", many,
       "…a group counts for a user from its next login; the group staff they share is no group for it, as it holds "
       "others too: the system lists ana, eva, u1, u2, u3, u4, u5, u6 and 3 others in it (`getent group staff` "
       "names them, but for those whose own group it is, and a directory service may list fewer); as root…"},
      {"a user the system knows no name for", unnamedUser,
       "run the command as ana, the user /data/shop/l.sqlite belongs to; or, for uid 4242, a user the system knows "
       "no name for, who is not of its group ana, to write it too: as root, give uid 4242 a name first (a passwd "
       "entry, as `useradd -u 4242 <name>` makes, <name> a name of your choosing), as a group takes its users by "
       "name; then, as that user, run the same command again, which tells every step that lets it write the "
       "database through a group for the database's users and never through others' permission"},
      {"a folder every user may write in", open,
       "…(`for f in /data/shop/l.sqlite /data/shop/l.sqlite-wal; do test -L \"$f\" || { chgrp <group> -- \"$f\" "
       "&& chmod g+rw -- \"$f\"; }; done`)" +
           again},
      {"an owner the system knows no name for, in a folder that holds more", unnamed,
       "…groupadd <group> && useradd -u 1234 <name> && usermod -aG <group> <name> && usermod -aG <group> eva`, <group> a "
       "name of your choosing, and <name> one for uid 1234, which the system knows no name for)…(`mkdir -m 0700 -- <folder> && test ! -L <folder> "
       "&& chown 1234:<group> -- <folder> && chmod 2770 -- <folder>`…"},
      {"a folder of a database this user may write", [&] {
         sys::DiskFault folder = outsider(sys::DiskFault::Kind::kReadOnlyFolder, "/data/shop");
         return folder;
       }(),
       "this user may not write in the folder /data/shop, and SQLite writes beside a database even to read it: " +
           lead + "…"},
      {"this user's own folder", own,
       "this user may not write in the folder /data/shop, and SQLite writes beside a database even to read it: give "
       "its owner write permission on it (`test ! -L /data/shop && chmod u+wx -- /data/shop`)" + again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hint = DiskHint(sys::FaultError("refused", c.fault));
    expectTold(hint, c.told);
    for (const std::string& command : quotedIn(hint)) {
      EXPECT_EQ(command.find("o+"), std::string::npos) << command;
    }
  }
}

// Behind another's folder this user may not enter, nothing beyond can be
// looked at: behind the owner's home folder, which is never opened to a
// group, a database is moved out into a folder of its own, every step at
// once, and another file is named outside the home; behind another folder,
// its group is named with its members, and to a member that group.
TEST(OutsiderTextsTest, EachStateBehindAFolderThisUserMayNotEnterIsToldItsOwnSteps) {
  const std::string db = "/home/ana/l.sqlite";
  const auto behind = [&](std::string folder, std::string refused, bool home) {
    sys::DiskFault fault{sys::DiskFault::Kind::kDenied, std::move(folder), "ana"};
    fault.user = "eva";
    fault.closed = sys::DiskFault::Closed{std::move(refused), "ana", 0700, home, true, {"ana"}, false, false};
    return fault;
  };
  const std::string again = ", then run the same command again";
  struct Case {
    std::string name;
    sys::DiskFault fault;
    std::string told;  // the whole hint, or what it holds followed by "…"
  };
  sys::DiskFault home = behind("/home/ana", db, true);
  home.database = db;
  sys::DiskFault rootHome = behind("/root", "/root/l.sqlite", true);
  rootHome.owner = "root";
  rootHome.database = "/root/l.sqlite";
  sys::DiskFault shared = behind("/srv/shop", "/srv/shop/l.sqlite", false);
  shared.database = "/srv/shop/l.sqlite";
  shared.closed->group = "shop";
  shared.closed->owners_group = false;
  shared.closed->members = {"ana", "leo"};
  sys::DiskFault entering = shared;
  entering.closed->mode = 0750;
  sys::DiskFault member = shared;
  member.closed->of_group = member.closed->listed = true;
  sys::DiskFault relogin = shared;
  relogin.closed->listed = true;
  relogin.closed->mode = 0710;
  sys::DiskFault unknown = home;
  unknown.user = "uid 4321";
  const Case cases[] = {
      {"a database behind the owner's home folder", home,
       "this user may not enter the folder /home/ana, the home folder of ana, so it may not reach the database "
       "/home/ana/l.sqlite, and a home folder is never opened to a group, which could then read every file of ana's "
       "that others may read: run the command as ana; or, for eva to write it too, move the database out of the home "
       "into a folder of its own for a group made for the database's users: as root, make a group for the users of "
       "this database alone, with ana and eva in it (`groupadd <group> && usermod -aG <group> ana && usermod -aG "
       "<group> eva`, <group> a name of your choosing), and let each log in again (or, for a command a systemd unit "
       "runs, restart that unit): a group counts for a user from its next login; as root, make a folder for the "
       "database alone that the group's members may reach (`mkdir -m 0700 -- <folder> && test ! -L <folder> && chown ana:<group> -- "
       "<folder> && chmod 2770 -- <folder>`, <folder> a new path of your choosing, outside /home/ana: mkdir refuses "
       "one that exists, whose files the group could then replace); " + testing::NoneOpenText("/home/ana/l.sqlite") +
       ", as root or as ana, move the database with its -wal and -shm into it "
       "(`mv -- /home/ana/l.sqlite /home/ana/l.sqlite-wal /home/ana/l.sqlite-shm <folder>/`; one that is not there "
       "is told missing, and the others are moved), and name <folder>/l.sqlite in every command from then on; as "
       "root, or as ana once logged in again, give the group <group> read and write permission on the database and "
       "on its -wal and -shm there (`for f in <folder>/l.sqlite <folder>/l.sqlite-wal <folder>/l.sqlite-shm; do "
       "test -L \"$f\" || { chgrp <group> -- \"$f\" && chmod g+rw -- \"$f\"; }; done`; one that is not there is told "
       "missing, and the others are given it)" + again},
      {"root's database behind root's home folder", rootHome,
       "…with eva in it (`groupadd <group> && usermod -aG <group> eva`…chown root:<group> -- <folder>…as root, move "
       "the database…as root, give the group <group>…"},
      {"another file behind the owner's home folder", behind("/home/ana", "/home/ana/perfil.json", true),
       "this user may not enter the folder /home/ana, the home folder of ana, so it may not reach "
       "/home/ana/perfil.json; a home folder is never opened to a group, which could then read every file of ana's "
       "that others may read: run the command as ana, or name a path outside /home/ana that this user may reach "
       "(for a file the command reads, a copy of it that ana or root puts there)" + again},
      {"a user the system does not list", unknown,
       "this user may not enter the folder /home/ana, the home folder of ana; this user, uid 4321, is one the system "
        "knows no name for, which no group can take in: run the command as ana; or, as root, give uid 4321 a name "
        "first (a passwd entry, as `useradd -u 4321 <name>` makes, <name> a name of your choosing); then, as that "
        "user, run the same command again, which tells every step that lets it reach the file"},
      {"a folder of a group that may not enter it", shared,
       "this user may not enter the folder /srv/shop, which belongs to ana and to the group shop, whose members are "
       "ana and leo (`getent group shop` names them, but for those whose own group it is); the group may not enter "
       "it either: as root, if eva belongs with them, add eva to the group shop (`usermod -aG shop eva`) and let eva "
       "log in again (or, for a command a systemd unit runs, restart that unit); as root or as ana, give the group "
       "shop permission to enter it, never others (`test ! -L /srv/shop && chmod g+x -- /srv/shop`), or run the command as ana" + again},
      {"a folder of a group that may enter it", entering,
       "…(`getent group shop` names them, but for those whose own group it is): as root, if eva belongs with them, "
       "add eva to the group shop (`usermod -aG shop eva`) and let eva log in again (or, for a command a systemd "
       "unit runs, restart that unit), or run the command as ana" + again},
      {"a member of the folder's group", member,
       "this user may not enter the folder /srv/shop, which belongs to ana and to the group shop, whose members are "
       "ana and leo (`getent group shop` names them, but for those whose own group it is); this user is of that "
       "group, which may not enter it: as root or as ana, give the group shop permission to enter it, never others "
       "(`test ! -L /srv/shop && chmod g+x -- /srv/shop`), or run the command as ana" + again},
      {"a login begun before the system listed the user in the folder's group", relogin,
       "…; the system lists this user in that group, but this run's process is not of it, as its login began before: "
       "log in again as eva (or, for a command a systemd unit runs, restart that unit), or run the command as ana" +
           again},
      {"a folder of its owner's own group", behind("/srv/shop", "/srv/shop/l.sqlite", false),
       "this user may not enter the folder /srv/shop, which belongs to ana and to its own group ana, whose members "
       "are ana (`getent group ana` names them, but for those whose own group it is): as root or as ana, give a "
       "group this user is of permission to enter it, never others (`ls -ld -- /srv/shop` shows its owner, group and "
       "mode), or run the command as ana" + again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hint = DiskHint(sys::FaultError("refused", c.fault));
    for (const std::string& command : quotedIn(hint)) {
      EXPECT_EQ(command.find("o+"), std::string::npos) << command;
      // Nothing is done to the home folder itself.
      if (c.fault.closed->home) {
        EXPECT_EQ(command.find(c.fault.path + " "), std::string::npos) << command;
        EXPECT_FALSE(command.ends_with(c.fault.path)) << command;
      }
    }
    expectTold(hint, c.told);
  }
}

TEST(OutsiderTextsTest, AUserOutsideTheGroupIsGivenEveryStepAtOnceAndNothingOpensToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a ledger's owner and another user needs root";
  constexpr uid_t kRoot = 0;
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kCloud = 1000;
  constexpr uid_t kSync = 4;  // whose own group is nogroup, as nobody's
  for (const uid_t uid : {kNobody, kCloud, kSync}) {
    if (::getpwuid(uid) == nullptr) GTEST_SKIP() << "needs the system's user of uid " << uid;
  }
  // The group that stands for the one the hint has root make.
  const struct group* made = ::getgrnam("staff");
  if (made == nullptr) GTEST_SKIP() << "needs the system's group staff, which stands for the group made";
  const gid_t kMade = made->gr_gid;
  const std::string madeName = made->gr_name;
  for (const uid_t uid : {kNobody, kCloud, kSync}) {
    if (sys::InGroup(uid, kMade)) GTEST_SKIP() << "needs the group staff to hold none of the users it takes";
  }
  const Runner user{kNobody, 65534, kMade};
  // A step: the shell command `command`, as the hint quotes it, run as
  // `as` with "<group>" and "<folder>" given; with `joins`, root's command
  // that makes the group, whose work the users' runs taking it stand for.
  struct Step {
    uid_t as;
    std::string command;
    bool joins = false;
  };
  // {L} stands for the ledger, {F} for its folder, {O} and {U} for the
  // owner and the user, {G} for the owner's group.
  struct State {
    std::string name;
    Runner owner;
    uid_t folder_owner;
    bool home;  // the folder holds the owner's .profile and .ssh
    std::string hint;
    std::vector<Step> steps;
    bool moved;  // the ledger is at <folder> after the steps
    mode_t mode = 0755;  // the folder's
    // Where the commands see the folder, when it is the owner's home as
    // the system lists it: the test's folder mounted there, in a mount
    // namespace of each command's own.
    std::string mounted = {};
  };
  const std::string lead = "run the command as {O}, the user {L} belongs to; or, for {U}, who is not of its group "
                           "{G}, to write it too, through a group for the database's users and never through "
                           "others' permission: ";
  const std::string makeGroup = "as root, make a group for the users of this database alone, with {O} and {U} in it "
                                "(`groupadd <group> && usermod -aG <group> {O} && usermod -aG <group> {U}`, <group> "
                                "a name of your choosing), and let each log in again (or, for a command a systemd "
                                "unit runs, restart that unit): a group counts for a user from its next login";
  const std::string files = "give the group <group> read and write permission on the database and the -wal and the "
                            "-shm beside it (`for f in {L} {L}-wal {L}-shm; do test -L \"$f\" || { chgrp <group> "
                            "-- \"$f\" && chmod g+rw -- \"$f\"; }; done`)";
  const std::string folder = "give the group <group> write permission on the folder {F}, which holds nothing but "
                             "the database's files, where SQLite makes the files beside the database that it lacks "
                             "and `sync`, `envelope send`, `envelope status`, `report send`, `deliver`, `notify` and "
                             "`month mail` make their lock files, and what is made there the group (`test ! -L {F} "
                             "&& chgrp <group> -- {F} && chmod g+rwxs -- {F}`)";
  const std::string again = ", then run the same command again";
  const Step grouped{kRoot, "groupadd <group> && usermod -aG <group> {O} && usermod -aG <group> {U}", true};
  const std::string chgrpFiles =
      "for f in {L} {L}-wal {L}-shm; do test -L \"$f\" || { chgrp <group> -- \"$f\" && chmod g+rw -- \"$f\"; }; done";
  const std::string chgrpFolder = "test ! -L {F} && chgrp <group> -- {F} && chmod g+rwxs -- {F}";
  const std::string giveMoved = "for f in <folder>/210000000019.testing.sqlite <folder>/210000000019.testing.sqlite-wal "
                                "<folder>/210000000019.testing.sqlite-shm; do test -L \"$f\" || { chgrp <group> -- "
                                "\"$f\" && chmod g+rw -- \"$f\"; }; done";
  // The group nogroup, which nobody and sync share with others.
  std::vector<std::string> shared = everyMember(65534);
  if (shared.size() > 8) {
    const size_t others = shared.size() - 8;
    shared.resize(8);
    shared.push_back(base::Format("%d others", static_cast<int64_t>(others)));
  }
  const std::string sharedNames = base::Join({shared.begin(), shared.end() - 1}, ", ") + " and " + shared.back();
  const std::string cloudsHome = ::getpwuid(kCloud)->pw_dir;
  const State states[] = {
      {"the owner's own group, the ledger alone in the owner's folder", {kCloud, kCloud, kMade}, kCloud, false,
       lead + makeGroup + "; as root, or as {O} once logged in again, " + files + "; as root, or as {O}, the "
           "folder's owner, once logged in again, " + folder + again,
       {grouped, {kCloud, chgrpFiles}, {kCloud, chgrpFolder}}, false},
      // A home folder given to a group would let it replace the owner's
      // .ssh: the ledger moves to a folder of its own.
      {"the owner's own group, the ledger in the owner's home folder", {kCloud, kCloud, kMade}, kCloud, true,
       lead + makeGroup + "; as root, or as {O} once logged in again, " + files + "; the folder {F} holds other "
           "files than the database's, which a group let write there could replace (in a home folder, the owner's "
           ".ssh, whose keys ssh then refuses): rather, as root, make a folder for the database alone that the "
           "group's members may reach (`mkdir -m 0700 -- <folder> && test ! -L <folder> && chown {O}:<group> -- "
           "<folder> && chmod 2770 -- <folder>`, <folder> a new path of your choosing: mkdir refuses one that exists, whose files the group "
           "could then replace); " + testing::NoneOpenText("{L}") + ", "
           "as root or as {O}, move the database with its -wal and -shm into it (`mv -- {L} {L}-wal {L}-shm "
           "<folder>/`; one that is not there is told missing, and the others are moved), and name "
           "<folder>/210000000019.testing.sqlite in every command from then on" + again,
       {grouped,
        {kCloud, chgrpFiles},
        {kRoot, "mkdir -m 0700 -- <folder> && test ! -L <folder> && chown {O}:<group> -- <folder> && chmod 2770 -- "
                "<folder>"},
        {kCloud, "mv -- {L} {L}-wal {L}-shm <folder>/"}},
       true},
      // A group they share that others are of too is named with them, and
      // is not the one used.
      {"a group the owner and the user share with others", {kSync, 4, kMade}, kSync, false,
       lead + makeGroup + "; the group nogroup they share is no group for it, as it holds others too: the system "
           "lists " + sharedNames + " in it (`getent group nogroup` names them, but for those whose own group it is, "
           "and a directory service may list fewer); as root, or as {O} once logged in again, " + files + "; as root, or as {O}, the folder's owner, once "
           "logged in again, " + folder + again,
       {grouped, {kSync, chgrpFiles}, {kSync, chgrpFolder}}, false},
      {"root's ledger, alone in root's folder", {kRoot, kRoot, kMade}, kRoot, false,
       lead + "as root, make a group for the users of this database alone, with {U} in it (`groupadd <group> && "
           "usermod -aG <group> {U}`, <group> a name of your choosing), and let {U} log in again (or, for a "
           "command a systemd unit runs, restart that unit): a group counts for a user from its next login; as "
           "root, " + files + "; as root, " + folder + again,
       {{kRoot, "groupadd <group> && usermod -aG <group> {U}", true}, {kRoot, chgrpFiles}, {kRoot, chgrpFolder}},
       false},
      // The owner's home folder as Debian makes it, closed to others, is
      // never opened: the ledger moves out of it, all steps told at once.
      {"the owner's own group, the ledger in the owner's closed home folder", {kCloud, kCloud, kMade}, kCloud, true,
       "this user may not enter the folder {F}, the home folder of {O}, so it may not reach the database {L}, and a "
       "home folder is never opened to a group, which could then read every file of {O}'s that others may read: run "
       "the command as {O}; or, for {U} to write it too, move the database out of the home into a folder of its own "
       "for a group made for the database's users: " + makeGroup + "; as root, make a folder for the database alone "
       "that the group's members may reach (`mkdir -m 0700 -- <folder> && test ! -L <folder> && chown {O}:<group> -- <folder> && chmod "
       "2770 -- <folder>`, <folder> a new path of your choosing, outside {F}: mkdir refuses one that exists, whose "
       "files the group could then replace); " + testing::NoneOpenText("{L}") + ", as root or as {O}, move the database with its -wal and -shm into it (`mv -- {L} {L}-wal "
       "{L}-shm <folder>/`; one that is not there is told missing, and the others are moved), and name "
       "<folder>/210000000019.testing.sqlite in every command from then on; as root, or as {O} once logged in "
       "again, give the group <group> read and write permission on the database and on its -wal and -shm there (`" +
           giveMoved + "`; one that is not there is told missing, and the others are given it)" + again,
       {grouped,
        {kRoot, "mkdir -m 0700 -- <folder> && test ! -L <folder> && chown {O}:<group> -- <folder> && chmod 2770 -- <folder>"},
        {kCloud, "mv -- {L} {L}-wal {L}-shm <folder>/"},
        {kCloud, giveMoved}},
       true, 0700, cloudsHome},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    tesk::testing::TempDir dir("tesk-outsider-texts-", tesk::testing::TempDir::Reach::kEveryUser);
    if (tesk::testing::AsUser(user.uid, user.gid, [&] {
          return ::access(dir.path().c_str(), X_OK) == 0 ? std::string() : std::string("closed");
        }) != "") {
      GTEST_SKIP() << "needs a temporary folder other users may enter, where " << dir.path() << " is not";
    }
    // What every run reads: the profile, a sale and the certificate.
    const std::string profile = dir.Join("perfil.json");
    tesk::testing::WriteFile(profile,
                             R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                             R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})");
    const std::string sale = dir.Join("venta.json");
    tesk::testing::WriteFile(sale, std::string(testing::kTicketSale));
    const base::Time now = std::chrono::system_clock::now();
    sign::x509Ptr cert =
        certs::testing::MakeCert({.subject = {{"CN", "Empresa de Prueba S.A."}, {"serialNumber", "RUC210000000019"}},
                                  .notBefore = now - std::chrono::hours(24),
                                  .notAfter = now + std::chrono::hours(24 * 30)});
    const std::string p12 = dir.Join("empresa.p12");
    tesk::testing::WriteFile(p12, certs::testing::P12(cert.get(), nullptr, sign::testing::kPassword));
    for (const std::string& f : {profile, sale, p12}) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    const std::string shop = dir.Join(state.home ? "home" : "shop");
    const std::string alone = dir.Join("ledger-alone");
    ASSERT_TRUE(sys::MakeDirs(shop, 0755));
    ASSERT_EQ(::chown(shop.c_str(), state.folder_owner, state.owner.gid), 0);
    ASSERT_EQ(::chmod(shop.c_str(), state.mode), 0);
    // The words that start a command where the folder is mounted.
    std::vector<std::string> within;
    if (!state.mounted.empty()) {
      within = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                "mount --bind -- \"$0\" \"$1\" && shift && exec \"$@\"", shop, state.mounted};
      std::vector<std::string> tried = within;
      tried.emplace_back("true");
      if (tesk::testing::RunCommand(tried).status != 0) {
        GTEST_SKIP() << "needs a mount namespace of its own with a folder mounted on " << state.mounted;
      }
    }
    const std::string ssh = shop + "/.ssh";
    if (state.home) {
      ASSERT_TRUE(sys::MakeDirs(ssh, 0700));
      tesk::testing::WriteFile(ssh + "/authorized_keys", "ssh-ed25519 AAAA owner\n");
      tesk::testing::WriteFile(shop + "/.profile", "");
      const std::string whose = base::Format("%d:%d", static_cast<int64_t>(state.owner.uid),
                                             static_cast<int64_t>(state.owner.gid));
      ASSERT_EQ(tesk::testing::RunCommand({"chmod", "600", "--", ssh + "/authorized_keys"}).status, 0);
      ASSERT_EQ(tesk::testing::RunCommand({"chown", "-R", whose, "--", ssh, shop + "/.profile"}).status, 0);
    }
    // As the commands name it, and as this process reaches it.
    std::string ledger = (state.mounted.empty() ? shop : state.mounted) + "/210000000019.testing.sqlite";
    const std::string here = shop + "/210000000019.testing.sqlite";
    // `runner`'s run of tesk-server with `args` on the ledger, of the group
    // made when `of`: "ran", or its hint.
    const auto run = [&](const Runner& runner, bool of, std::vector<std::string> args) {
      std::vector<std::string> argv = within;
      for (std::string& word : runner.argv(of)) argv.push_back(std::move(word));
      argv.insert(argv.end(), {"env", "HOME=" + dir.path(),
                               "TESK_CERT_PASSWORD=" + std::string(sign::testing::kPassword), kServer});
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), {"--ledger", ledger, "-o", "json"});
      const testing::ToolRan ran{tesk::testing::RunCommand(argv)};
      return ran.status == 0 ? std::string("ran") : "error: " + ran.errorText("hint") + ran.err;
    };
    const auto issue = [&](const Runner& runner, bool of, const std::string& key) {
      return run(runner, of, {"issue", sale, "--cert", p12, "--key", key});
    };
    // The CFE issued with `key`, as `runner` lists them: how many.
    const auto listed = [&](const Runner& runner, bool of, const std::string& key) {
      std::vector<std::string> argv = within;
      for (std::string& word : runner.argv(of)) argv.push_back(std::move(word));
      argv.insert(argv.end(), {kServer, "list", "--key", key, "--ledger", ledger, "-o", "json"});
      const testing::ToolRan ran{tesk::testing::RunCommand(argv)};
      if (ran.status != 0) return "error: " + ran.errorText("hint");
      const base::json::Value envelope = ran.envelope();
      const base::json::Value* data = envelope.Find("data");
      const base::json::Value* cfes = data != nullptr ? data->Find("cfes") : nullptr;
      return cfes ? base::Format("%d listed", static_cast<int64_t>(cfes->items().size())) : ran.out;
    };
    ASSERT_EQ(run(state.owner, false, {"ledger", "create", "--profile", profile}), "ran");
    ASSERT_EQ(run(state.owner, false,
                  {"cae", "add", "--id", "90260000001", "--type", "101", "--series", "A", "--from", "1", "--to", "1000",
                   "--expires", "2028-10-08"}),
              "ran");
    ASSERT_EQ(issue(state.owner, false, "before"), "ran");
    const auto named = [&](std::string text) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{L}", ledger},
                                        {"{F}", state.mounted.empty() ? shop : state.mounted},
                                        {"{O}", sys::UserName(state.owner.uid)},
                                        {"{U}", sys::UserName(user.uid)},
                                        {"{G}", sys::GroupName(state.owner.gid)}}) {
        text = base::ReplaceAll(text, mark, value);
      }
      return text;
    };
    // The user's first refusals, to write and to read.
    const std::string hint = named(state.hint);
    const std::string first = issue(user, false, "user");
    EXPECT_EQ(first, "error: " + hint);
    if (first != "error: " + hint) continue;
    EXPECT_EQ(listed(user, false, "before"), "error: " + hint);
    // No step grants others anything.
    for (const std::string& command : quotedIn(hint)) {
      EXPECT_EQ(command.find("o+"), std::string::npos) << command;
      EXPECT_EQ(command.find("a+"), std::string::npos) << command;
      EXPECT_EQ(command.find("666"), std::string::npos) << command;
    }
    // A run of the owner's in between, whose commit stays in the -wal: its
    // connection is not the last to close (another stays open, and is
    // killed), so nothing copies the -wal into the database.
    EXPECT_EQ(tesk::testing::AsUser(state.owner.uid, state.owner.gid, [&] {
                // The owner reaches its folder where it is, as only root
                // may mount it elsewhere.
                ledger = here;
                within.clear();
                auto open = sys::Database::Open(ledger);
                if (!open) return open.error().message();
                const std::string ran = issue(state.owner, false, "between");
                if (ran != "ran") return ran;
                ::_exit(0);
                return std::string();
              }),
              "");
    struct stat wal {};
    ASSERT_EQ(::stat((here + "-wal").c_str(), &wal), 0);
    ASSERT_GT(wal.st_size, 0);
    struct stat home {}, keys {};
    ASSERT_EQ(::stat(shop.c_str(), &home), 0);
    if (state.home) {
      ASSERT_EQ(::stat((ssh + "/authorized_keys").c_str(), &keys), 0);
    }
    // The steps, as the hint writes them and by whom it names.
    for (const Step& step : state.steps) {
      const std::string command = named(step.command);
      EXPECT_NE(hint.find("`" + command + "`"), std::string::npos) << command;
      if (step.joins) continue;
      const std::string done = base::ReplaceAll(base::ReplaceAll(command, "<group>", madeName), "<folder>", alone);
      std::vector<std::string> argv = within;
      if (step.as != kRoot) {
        for (std::string& word : Runner{step.as, state.owner.gid, kMade}.argv(true)) argv.push_back(std::move(word));
      }
      argv.insert(argv.end(), {"sh", "-c", done});
      const auto ran = tesk::testing::RunCommand(argv);
      EXPECT_EQ(ran.status, 0) << done << ": " << ran.err;
      // Run again, or on a folder that was there, the folder's step
      // changes nothing: no folder of another's is given to the group.
      if (command.starts_with("mkdir")) {
        struct stat made {}, again {};
        ASSERT_EQ(::stat(alone.c_str(), &made), 0);
        ASSERT_EQ(::chmod(alone.c_str(), 0700), 0);
        EXPECT_NE(tesk::testing::RunCommand(argv).status, 0) << done;
        ASSERT_EQ(::stat(alone.c_str(), &again), 0);
        EXPECT_EQ(again.st_mode & 07777, 0700u) << done;
        ASSERT_EQ(::chmod(alone.c_str(), made.st_mode & 07777), 0);
      }
    }
    if (state.moved) ledger = alone + "/210000000019.testing.sqlite";
    // The user issues and lists; the owner still does; what the run in
    // between committed is there.
    EXPECT_EQ(issue(user, true, "user"), "ran");
    for (const char* key : {"before", "between", "user"}) EXPECT_EQ(listed(user, true, key), "1 listed") << key;
    EXPECT_EQ(issue(state.owner, true, "after"), "ran");
    for (const char* key : {"user", "after"}) EXPECT_EQ(listed(state.owner, true, key), "1 listed") << key;
    // Nothing is open to others: the ledger's files give them nothing, its
    // folder no writing.
    const std::string kept = sys::DirName(ledger);
    const auto entries = tesk::testing::Shell("find " + base::ShellWord(kept) + " -maxdepth 1 -printf '%m %p\\n'");
    for (const std::string_view found : base::Split(base::TrimSpace(entries.out), "\n")) {
      const std::string line(found);
      const mode_t mode = static_cast<mode_t>(std::stoul(line.substr(0, line.find(' ')), nullptr, 8));
      const std::string path = line.substr(line.find(' ') + 1);
      if (path == kept) {
        EXPECT_EQ(mode & 0002, 0) << line;
      } else if (path.find("/210000000019.testing.sqlite") != std::string::npos) {
        EXPECT_EQ(mode & 0007, 0) << line;
      }
    }
    // The folder gives others no more than it did; the owner's home folder
    // and its .ssh are as they were.
    struct stat after {};
    ASSERT_EQ(::stat(shop.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0007, home.st_mode & 0007);
    if (state.home) {
      EXPECT_EQ(std::make_tuple(after.st_gid, after.st_mode), std::make_tuple(home.st_gid, home.st_mode));
      ASSERT_EQ(::stat((ssh + "/authorized_keys").c_str(), &after), 0);
      EXPECT_EQ(std::make_tuple(after.st_uid, after.st_gid, after.st_mode),
                std::make_tuple(keys.st_uid, keys.st_gid, keys.st_mode));
    }
  }
}

// The outsider's steps on the database, the files beside it and its folder
// change nothing through a symbolic link that stands at a name when they
// are followed, whoever put it there since the refusal (in a folder only
// the owner may write in, the owner; at the folder's name, a writer of the
// folder above): followed as root, a link at one name leaves what it leads
// to as it was, and neither it nor a name that is missing stops the steps
// for the other names.
TEST(OutsiderTextsTest, TheGroupsStepsActThroughNoSymbolicLinkAndMendTheOtherNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a database's owner and another user, and following root's steps, needs root";
  constexpr uid_t kOwner = 1000;
  constexpr uid_t kNobody = 65534;
  if (::getpwuid(kOwner) == nullptr || ::getpwuid(kNobody) == nullptr) {
    GTEST_SKIP() << "needs the system's users of uid 1000 and 65534";
  }
  const struct group* made = ::getgrnam("staff");
  if (made == nullptr) GTEST_SKIP() << "needs the system's group staff, which stands for the group made";
  const gid_t kMade = made->gr_gid;
  const gid_t kOwnerGroup = ::getpwuid(kOwner)->pw_gid;
  enum Planted { kAtTheDatabase, kAtTheWal, kShmMissing, kAtTheFolder };
  for (const Planted planted : {kAtTheDatabase, kAtTheWal, kShmMissing, kAtTheFolder}) {
    SCOPED_TRACE(planted == kAtTheDatabase ? "a symbolic link at the database's name"
                 : planted == kAtTheWal    ? "a symbolic link at the -wal's name"
                 : planted == kShmMissing  ? "the -shm missing"
                                           : "a symbolic link at the folder's name");
    tesk::testing::TempDir dir("tesk-outsider-texts-", tesk::testing::TempDir::Reach::kEveryUser);
    if (tesk::testing::AsUser(kNobody, kNobody, [&] {
          return ::access(dir.path().c_str(), X_OK) == 0 ? std::string() : std::string("closed");
        }) != "") {
      GTEST_SKIP() << "needs a temporary folder other users may enter, where " << dir.path() << " is not";
    }
    const std::string shop = dir.Join("shop");
    ASSERT_TRUE(sys::MakeDirs(shop, 0755));
    ASSERT_EQ(::chown(shop.c_str(), kOwner, kOwnerGroup), 0);
    const std::string db = shop + "/a.db";
    // The owner's run leaves the -wal and -shm beside the database: its
    // connection is not closed.
    ASSERT_EQ(tesk::testing::AsUser(kOwner, kOwnerGroup, [&] {
                if (auto st = sys::TouchFile(db, 0600); !st) return st.error().message();
                auto opened = sys::Database::Open(db);
                if (!opened) return opened.error().message();
                auto r = opened->Exec(base::Context::Background(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
                if (!r) return r.error().message();
                ::_exit(0);
                return std::string();
              }),
              "");
    const std::string hint = tesk::testing::AsUser(kNobody, kNobody, [&] {
      auto opened = sys::Database::Open(db);
      return opened ? std::string("opened") : DiskHint(opened.error());
    });
    std::string files, folder;
    for (const std::string& command : quotedIn(hint)) {
      if (command.find("chmod g+rw -- ") != std::string::npos) files = command;
      if (command.find("chmod g+rwxs -- " + shop) != std::string::npos) folder = command;
    }
    ASSERT_FALSE(files.empty()) << hint;
    ASSERT_FALSE(folder.empty()) << hint;
    // What a link leads to: a file and a folder of root's alone.
    const std::string key = dir.Join("root.key");
    ASSERT_TRUE(sys::WriteNewFile(key, "root's key", 0600));
    const std::string roots = dir.Join("roots");
    ASSERT_TRUE(sys::MakeDirs(roots, 0700));
    const auto status = [](const std::string& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
      return base::Format("%d:%d %o", static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid),
                          static_cast<int64_t>(st.st_mode & 07777));
    };
    const std::string keyWas = status(key);
    const std::string rootsWas = status(roots);
    std::vector<std::string> others = {db, db + "-wal", db + "-shm"};
    const std::string parked = dir.Join("parked");
    switch (planted) {
      case kAtTheDatabase:
      case kAtTheWal: {
        const std::string at = planted == kAtTheDatabase ? db : db + "-wal";
        ASSERT_EQ(::rename(at.c_str(), parked.c_str()), 0);
        ASSERT_EQ(::symlink(key.c_str(), at.c_str()), 0);
        others.erase(std::find(others.begin(), others.end(), at));
        break;
      }
      case kShmMissing:
        ASSERT_EQ(::unlink((db + "-shm").c_str()), 0);
        others.pop_back();
        break;
      case kAtTheFolder:
        ASSERT_EQ(::rename(shop.c_str(), parked.c_str()), 0);
        ASSERT_EQ(::symlink(roots.c_str(), shop.c_str()), 0);
        others.clear();
        break;
    }
    // As root, with the group made.
    for (const std::string& step : {files, folder}) {
      tesk::testing::Shell(base::ReplaceAll(step, "<group>", "staff"));
    }
    EXPECT_EQ(status(key), keyWas);
    EXPECT_EQ(status(roots), rootsWas);
    for (const std::string& f : others) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_gid, kMade) << f;
      EXPECT_EQ(st.st_mode & 0060, 0060u) << f;
    }
    if (planted != kAtTheFolder) {
      struct stat st {};
      ASSERT_EQ(::stat(shop.c_str(), &st), 0);
      EXPECT_EQ(std::make_tuple(st.st_gid, st.st_mode & 07777), std::make_tuple(kMade, mode_t{02775}));
    }
  }
}

}  // namespace
}  // namespace tesk::cli
