/*
 * Exercises the operations log against a real SQLite file in a fresh temporary directory per test.
 * The fixture opens a DB in SetUp, and each test drives Raise, Report, Mirror, Settle,
 * MarkNotified, UnmarkNotified, Resolve, Redact and ReviewEvent. It then checks the outcome both
 * through the DB's own readers and through the sqlite3 command-line tool run on the same file.
 * inProcesses forks children that a pipe releases together, so several processes write one file at
 * once. Instants come from utc, so expected stamps read as calendar times.
 */
#include "internal/opslog/opslog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "internal/base/format.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::opslog {

// Reaches the sys::Database inside a DB, so the reader test can store a seen_at that the readers
// cannot parse.
struct DBAccess {
  static sys::Database& db(const DB& d) { return d.db(); }
};

namespace {

using namespace std::chrono_literals;

// An instant on the given day of March 2026 in UTC: utc(7, 12, 0) is stored as
// 2026-03-07T12:00:00Z, as the opened_at check of the Raise test shows.
base::Time utc(int day, int hour, int minute, int second = 0, int64_t nano = 0) {
  return base::FromCivil(2026, 3, day, hour, minute, second, nano, 0);
}
// Carries 0.9 s past the minute so tests can see the fraction dropped: stamps written at kNow read
// back as utc(7, 12, 0), and kNow + 1h as utc(7, 13, 0).
const base::Time kNow = utc(7, 12, 0, 0, 900000000);

// Reads the file with the sqlite3 tool rather than through DB, so checks see what is on disk; rows
// come back '|'-separated, each ending in a newline.
testing::Ran cli(const std::string& path, const std::string& sql) {
  return testing::RunCommand({"sqlite3", "-batch", path, sql});
}

// Runs `fn` in `n` child processes released together; whether all exited 0.
bool inProcesses(int n, const std::function<bool(int)>& fn) {
  // The pipe is a start gate: each child blocks reading go[0] until every write end is closed, and
  // the parent closes its ends only after the last fork, so all reads return end-of-file together.
  int go[2];
  if (::pipe(go) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)::read(go[0], &byte, 1);  // returns at the parent's close
      ::_exit(fn(i) ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal fails WIFEXITED and so counts as a failure.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

class OpslogTest : public ::testing::Test {
 protected:
  // Each test gets its own ops.sqlite; db_ is an optional so a test can replace the handle after
  // closing and reopening the file.
  void SetUp() override {
    path_ = dir_.Join("ops.sqlite");
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }

  // Raises with notice "aviso", source "unit" and an empty scope by default; a failure is recorded
  // and an empty Event returned so the test goes on.
  Event raise(std::string_view kind, std::string_view subject, std::string_view message, base::Time at,
              std::string_view source = "unit", std::string_view scope = "") {
    auto e = db_->Raise(bg_, source, scope, kind, subject, message, "aviso", at);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : Event{};
  }
  // Reads the whole log (an empty since means no cutoff) and scans it for `id`.
  Event get(int64_t id) {
    auto all = db_->Events(bg_, {});
    EXPECT_TRUE(all);
    for (const Event& e : *all) {
      if (e.ID == id) return e;
    }
    ADD_FAILURE() << "no event " << id;
    return {};
  }
  // Reduces a read to its ids in the order returned, so order checks compare plain vectors; on
  // error it records a failure and gives an empty vector.
  std::vector<int64_t> ids(const base::Result<std::vector<Event>>& events) {
    EXPECT_TRUE(events) << events.error().message();
    std::vector<int64_t> out;
    if (events) {
      for (const Event& e : *events) out.push_back(e.ID);
    }
    return out;
  }

  base::Context bg_ = base::Context::Background();
  testing::TempDir dir_{"tesk-opslog-"};
  std::string path_;
  std::optional<DB> db_;
};

TEST_F(OpslogTest, OpenMakesAnOwnerOnlyFileWithTheTableAndItsIndexes) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Closed first so the bytes read are the whole file; reopening must then leave every byte as it
  // was, showing that Open writes nothing to a file already current.
  ASSERT_TRUE(db_->Close());
  const std::string before = testing::ReadFile(path_);
  EXPECT_EQ(cli(path_, "PRAGMA user_version; PRAGMA application_id;").out, base::Format("1\n%d\n", sys::OperationsID));
  EXPECT_EQ(cli(path_, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name").out,
            "index|events_by_alert|events\nindex|events_open|events\nindex|events_unnotified|events\n"
            "table|events|events\n");
  // events_by_alert and events_open are unique partial indexes; events_unnotified is partial and
  // not unique.
  EXPECT_EQ(cli(path_, "SELECT name, \"unique\", partial FROM pragma_index_list('events') ORDER BY name").out,
            "events_by_alert|1|1\nevents_open|1|1\nevents_unnotified|0|1\n");

  auto again = DB::Open(path_);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->Close());
  EXPECT_EQ(testing::ReadFile(path_), before);
}

TEST_F(OpslogTest, RefusedFilesAndPathsAreLeftAsTheyWere) {
  // A file Open made, then bumped to user_version 2, past this program's 1.
  const std::string newer = dir_.Join("newer.sqlite");
  { ASSERT_TRUE(DB::Open(newer)); }
  ASSERT_EQ(cli(newer, "PRAGMA user_version = 2").status, 0);
  const std::string chat = dir_.Join("chat.sqlite");
  // A database with a foreign table and an application_id other than the operations one.
  ASSERT_EQ(cli(chat, "CREATE TABLE threads (id); PRAGMA application_id = 1414744899").status, 0);
  const std::string stranger = dir_.Join("stranger.sqlite");
  // The expected user_version, but no application_id and no events table.
  ASSERT_EQ(cli(stranger, "CREATE TABLE alerts (id); PRAGMA user_version = 1").status, 0);

  struct {
    std::string path;
    std::string message;
  } cases[] = {
      {newer, "operation database has schema version 2, newer than this program's 1; update tesk"},
      {chat, chat + " is not a tesk operation database"},
      {stranger, stranger + " is not a tesk operation database"},
      {dir_.Join("ops#1.sqlite"), "operation database path \"" + dir_.Join("ops#1.sqlite") + "\" must not contain ? or #"},
      {dir_.Join("no/ops.sqlite"), "the operation database's directory does not exist: " + dir_.Join("no")},
  };
  for (const auto& c : cases) {
    // Comparing the bytes before and after means a refused Open must neither create nor alter the
    // file.
    const std::string before = testing::ReadFile(c.path);
    auto db = DB::Open(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().message(), c.message);
    EXPECT_EQ(testing::ReadFile(c.path), before);
  }
  // The missing-directory refusal carries ErrNoDirectory, and Open does not create the directory.
  EXPECT_TRUE(base::Is(DB::Open(dir_.Join("no/ops.sqlite")).error(), ErrNoDirectory));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("no")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("ops#1.sqlite")));
}

// The API server may have made the file first, without an identity.
TEST_F(OpslogTest, AFileTheAPIServerMadeIsKnownByItsTableAndGivenItsIdentity) {
  const std::string made = dir_.Join("api.sqlite");
  // Schema script 1 plus user_version 1 but no application_id; Open must recognise the file by its
  // events table and stamp the identity.
  ASSERT_EQ(cli(made, std::string(schema().scripts[1]) +
                          "PRAGMA user_version = 1; INSERT INTO events (source, scope, kind, subject, audience, "
                          "message, notice, opened_at, seen_at) VALUES ('signup', '211111110015', "
                          "'signup_requested', 'signup 4', 'orvalia', 'm', 'n', '2026-03-01T10:00:00Z', "
                          "'2026-03-01T10:00:00Z')")
                .status,
            0);
  auto db = DB::Open(made);
  ASSERT_TRUE(db) << db.error().message();
  auto open = db->OpenEvents(bg_, "signup");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  // The text stamp '2026-03-01T10:00:00Z' reads back as utc(1, 10, 0).
  EXPECT_EQ((*open)[0].OpenedAt, utc(1, 10, 0));
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(cli(made, "PRAGMA application_id").out, base::Format("%d\n", sys::OperationsID));
}

TEST_F(OpslogTest, ProcessesOpeningOneNewPathAtOnceAllSucceed) {
  const std::string shared = dir_.Join("new.sqlite");
  // Six processes race to create one new file; each must open it. The final file holds version 1
  // and four schema objects, namely the table and its three indexes.
  EXPECT_TRUE(inProcesses(6, [&](int) {
    auto db = DB::Open(shared);
    if (!db) {
      // A child cannot report through gtest, so the reason goes to stderr with write(2).
      const std::string msg = db.error().message() + "\n";
      (void)::write(2, msg.data(), msg.size());
    }
    return db.has_value();
  }));
  EXPECT_EQ(cli(shared, "PRAGMA user_version; SELECT count(*) FROM sqlite_master;").out, "1\n4\n");
}

TEST_F(OpslogTest, RaiseKeepsOneOpenEventAndRefreshesIt) {
  const Event first = raise("unit_failed", "backup.service", "failed once", kNow);
  EXPECT_EQ(first.OpenedAt, utc(7, 12, 0));  // the fraction is never written
  // Encoded stamps carry a -03:00 offset: 12:00Z is written as 09:00-03:00.
  EXPECT_EQ(base::json::Dump(RecordEncode(first)),
            base::Format(R"({"id":%d,"source":"unit","kind":"unit_failed","subject":"backup.service",)"
                         R"("audience":"orvalia","message":"failed once","notice":"aviso",)"
                         R"("opened_at":"2026-03-07T09:00:00-03:00","seen_at":"2026-03-07T09:00:00-03:00"})",
                         first.ID));
  EXPECT_EQ(cli(path_, "SELECT opened_at FROM events").out, "2026-03-07T12:00:00Z\n");
  // A notification and a review are recorded first, so the refresh below can be seen to keep both.
  ASSERT_TRUE(db_->MarkNotified(bg_, {first.ID}, kNow));
  ASSERT_TRUE(db_->ReviewEvent(bg_, first.ID, "ana", "  mirando  ", kNow));

  // Same source, scope, kind and subject while open: the same row. seen_at and message are
  // refreshed, while opened_at, notified_at and the review are kept; the outcome "  mirando  " was
  // stored trimmed.
  const Event second = raise("unit_failed", "backup.service", "failed twice", kNow + 1h);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.OpenedAt, first.OpenedAt);
  EXPECT_EQ(second.SeenAt, utc(7, 13, 0));
  EXPECT_EQ(second.Message, "failed twice");
  EXPECT_EQ(second.NotifiedAt, utc(7, 12, 0));
  ASSERT_TRUE(second.Review);
  EXPECT_EQ(second.Review->Outcome, "mirando");

  // Once resolved, the same key opens a new row that nobody has been told of.
  ASSERT_TRUE(db_->Resolve(bg_, {first.ID}, kNow + 2h));
  const Event third = raise("unit_failed", "backup.service", "failed again", kNow + 3h);
  EXPECT_NE(third.ID, first.ID);
  EXPECT_EQ(third.NotifiedAt, base::Time{});

  // An empty subject is refused with a message naming both values.
  auto empty = db_->Raise(bg_, "unit", "", "k", "", "m", "n", kNow);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "an event needs a kind and a subject, got \"k\" and \"\"");
}

TEST_F(OpslogTest, ReportClosesWhatTheSourceNoLongerFinds) {
  const Event unit = raise("unit_failed", "x.service", "m", kNow);
  // Same source as the reports below but scope "other", so they must not close it.
  const Event elsewhere = raise("disk_full", "/", "m", kNow, "host-check", "other");
  const Found a{"disk_full", "/", "A", "a"}, b{"backup_stale", "ledgers", "B", "b"};

  // One event per finding, returned in the order the findings were given.
  auto first = db_->Report(bg_, "host-check", "", {a, b}, kNow);
  ASSERT_EQ(ids(first).size(), 2u);
  const int64_t id_a = (*first)[0].ID, id_b = (*first)[1].ID;

  const Found a_again{"disk_full", "/", "A2", "a2"};
  // Two findings with one kind and subject make one event, the later message ("A2") winning; b is
  // missing, so its event is resolved at kNow + 1h, read as 13:00.
  auto second = db_->Report(bg_, "host-check", "", {a, a_again}, kNow + 1h);
  EXPECT_EQ(ids(second), std::vector<int64_t>{id_a});
  EXPECT_EQ((*second)[0].Message, "A2");
  EXPECT_EQ(get(id_b).ResolvedAt, utc(7, 13, 0));

  // An empty report resolves everything open for host-check in scope "", at 14:00; the unit event
  // and the scope "other" event stay open.
  auto none = db_->Report(bg_, "host-check", "", {}, kNow + 2h);
  EXPECT_TRUE(ids(none).empty());
  EXPECT_EQ(get(id_a).ResolvedAt, utc(7, 14, 0));
  EXPECT_TRUE(get(unit.ID).Open());
  EXPECT_TRUE(get(elsewhere.ID).Open());

  // A finding without a subject fails the whole report.
  ASSERT_TRUE(db_->Report(bg_, "host-check", "", {a}, kNow + 3h));
  EXPECT_FALSE(db_->Report(bg_, "host-check", "", {Found{"k", "", "m", "n"}}, kNow + 4h));
  // Two open events: the scope "other" one, and the a that the report before reopened; the failed
  // report resolved nothing.
  EXPECT_EQ(ids(db_->OpenEvents(bg_, "host-check")).size(), 2u);
}

TEST_F(OpslogTest, MirrorFollowsTheLedgersOpenAlerts) {
  const std::string scope = "210000000019.production";
  const LedgerAlert five{5, {"report_late", "2026-03-06", "late", "atrasado"}, "orvalia", utc(6, 10, 0)};
  const LedgerAlert seven{7, {"delivery_failed", "e-Factura A-1", "bounced", "rebotó"}, "both", utc(6, 11, 0)};
  // Same source and key as alert 5 but another scope, so mirroring scope must never touch it.
  const Event other = raise("report_late", "2026-03-06", "m", kNow, "ledger", "211111110015.testing");
  const Event unit = raise("unit_failed", "x", "m", kNow);

  ASSERT_TRUE(db_->Mirror(bg_, scope, {five, seven}, kNow));
  // Open ledger events in id order: `other`, then alert 5's, then alert 7's.
  auto open = db_->OpenEvents(bg_, "ledger");
  ASSERT_EQ(ids(open).size(), 3u);
  const Event e5 = (*open)[1];
  EXPECT_EQ(e5.LedgerAlert, 5);
  EXPECT_EQ(e5.Scope, scope);
  // opened_at comes from the alert's own time and seen_at from the mirror time, floored to the
  // second.
  EXPECT_EQ(e5.OpenedAt, utc(6, 10, 0));
  EXPECT_EQ(e5.SeenAt, utc(7, 12, 0));
  EXPECT_EQ((*open)[2].Audience, "both");
  ASSERT_TRUE(db_->MarkNotified(bg_, {e5.ID}, kNow));

  // Leaving alert 5 out resolves its event; listing it again reopens that same row with its
  // notified_at kept.
  ASSERT_TRUE(db_->Mirror(bg_, scope, {seven}, kNow + 1h));
  EXPECT_EQ(get(e5.ID).ResolvedAt, utc(7, 13, 0));
  ASSERT_TRUE(db_->Mirror(bg_, scope, {five, seven}, kNow + 2h));
  EXPECT_TRUE(get(e5.ID).Open());
  EXPECT_EQ(get(e5.ID).NotifiedAt, utc(7, 12, 0));

  // Alert 5 ended and alert 9, of the same kind and subject, opened
  // between two runs.
  LedgerAlert nine = five;
  // Same kind and subject as alert 5 under a new alert id: the event of 5 ends and a new one tied
  // to 9 opens with 9's message.
  nine.ID = 9;
  nine.Found.Message = "late again";
  ASSERT_TRUE(db_->Mirror(bg_, scope, {nine, seven}, kNow + 3h)) << "mirror";
  EXPECT_FALSE(get(e5.ID).Open());
  auto after = db_->OpenEvents(bg_, "ledger");
  ASSERT_EQ(ids(after).size(), 3u);
  EXPECT_EQ((*after)[2].LedgerAlert, 9);
  EXPECT_EQ((*after)[2].Message, "late again");

  // An empty mirror closes every event of the scope at kNow + 4h (16:00), leaving the other
  // scope's ledger event and the unit event open.
  ASSERT_TRUE(db_->Mirror(bg_, scope, {}, kNow + 4h));
  EXPECT_EQ(ids(db_->OpenEvents(bg_, "")), (std::vector<int64_t>{other.ID, unit.ID}));

  // Alerts that a later answer settled: the event of one nobody was told
  // of counts as told and stays ended; one told keeps its telling; another
  // scope's alert of the same number is not touched.
  const int64_t e7 = (*open)[2].ID;
  // Settling 7 in another scope leaves this scope's event untold.
  ASSERT_TRUE(db_->Mirror(bg_, "211111110015.testing", {}, kNow + 5h, {7}));
  EXPECT_EQ(get(e7).NotifiedAt, base::Time{});
  // The untold event of 7 counts as told at kNow + 5h (17:00) and keeps its 16:00 end; the event
  // of 5 keeps its 12:00 telling.
  ASSERT_TRUE(db_->Mirror(bg_, scope, {}, kNow + 5h, {5, 7}));
  EXPECT_EQ(get(e7).NotifiedAt, utc(7, 17, 0));
  EXPECT_EQ(get(e7).ResolvedAt, utc(7, 16, 0));
  EXPECT_EQ(get(e5.ID).NotifiedAt, utc(7, 12, 0));

  // Settling on its own ends the open events of those alerts, the told one
  // keeping its telling, the untold one counting as told.
  ASSERT_TRUE(db_->Mirror(bg_, scope, {nine, seven}, kNow + 6h));
  const int64_t e9 = (*after)[2].ID;
  ASSERT_TRUE(get(e7).Open() && get(e9).Open());
  // Both end at kNow + 7h (19:00); e7 keeps its 17:00 telling, while the untold e9 takes 19:00.
  ASSERT_TRUE(db_->Settle(bg_, scope, {7, 9}, kNow + 7h));
  for (int64_t id : {e7, e9}) EXPECT_EQ(get(id).ResolvedAt, utc(7, 19, 0)) << id;
  EXPECT_EQ(get(e7).NotifiedAt, utc(7, 17, 0));
  EXPECT_EQ(get(e9).NotifiedAt, utc(7, 19, 0));
}

TEST_F(OpslogTest, MarksEndsAndReviewsKeepWhatTheyMust) {
  const Event e = raise("unit_failed", "x", "m", kNow);
  // An unknown id (99) is passed over; the second mark does not move the first, so 12:00 stands.
  ASSERT_TRUE(db_->MarkNotified(bg_, {e.ID, 99}, kNow));
  ASSERT_TRUE(db_->MarkNotified(bg_, {e.ID}, kNow + 1h));
  EXPECT_EQ(get(e.ID).NotifiedAt, utc(7, 12, 0));
  // Taking a telling back undoes only the one written at that instant.
  const Event other = raise("unit_failed", "y", "m", kNow);
  ASSERT_TRUE(db_->MarkNotified(bg_, {other.ID}, kNow + 1h));
  // Only tellings written at kNow + 1h are taken back: other's, not e's 12:00 one; the unknown 99
  // is passed over.
  ASSERT_TRUE(db_->UnmarkNotified(bg_, {e.ID, other.ID, 99}, kNow + 1h));
  EXPECT_EQ(get(e.ID).NotifiedAt, utc(7, 12, 0));
  EXPECT_EQ(get(other.ID).NotifiedAt, base::Time{});
  ASSERT_TRUE(db_->Resolve(bg_, {e.ID}, kNow + 1h));
  // A second resolve keeps the first end time, 13:00.
  ASSERT_TRUE(db_->Resolve(bg_, {e.ID, 99}, kNow + 2h));
  EXPECT_EQ(get(e.ID).ResolvedAt, utc(7, 13, 0));

  // A resolved event can still be reviewed; the review time is kNow + 3h, 15:00.
  auto reviewed = db_->ReviewEvent(bg_, e.ID, "ana", "reiniciado", kNow + 3h);
  ASSERT_TRUE(reviewed);
  EXPECT_FALSE(reviewed->Open());
  EXPECT_EQ(reviewed->Review, (Review{utc(7, 15, 0), "ana", "reiniciado"}));
  // A new review replaces the whole earlier one; its 16:00Z stamp encodes as 13:00-03:00.
  auto replaced = db_->ReviewEvent(bg_, e.ID, "luis", "ok", kNow + 4h);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Review->By, "luis");
  EXPECT_EQ(base::json::Dump(RecordEncode(*replaced->Review)),
            R"({"at":"2026-03-07T13:00:00-03:00","by":"luis","outcome":"ok"})");

  const DB dry = db_->DryRun();
  // Both id 0 and an unused id fail with ErrNotFound, on the real handle and on the dry run alike.
  for (int64_t id : {int64_t{0}, int64_t{42}}) {
    for (const DB* db : {static_cast<const DB*>(&*db_), &dry}) {
      auto missing = db->ReviewEvent(bg_, id, "ana", "x", kNow);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().message(), base::Format("event %d: event not on record", id));
      EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
    }
  }

  const Event redacted = raise("signup_requested", "signup 4", "Ana <ana@x.uy>", kNow);
  // Redact replaces message and notice and resolves the event at kNow + 5h, 17:00.
  ASSERT_TRUE(db_->Redact(bg_, {redacted.ID}, "signup purged", "solicitud borrada", kNow + 5h));
  const Event after = get(redacted.ID);
  EXPECT_EQ(after.Message, "signup purged");
  EXPECT_EQ(after.Notice, "solicitud borrada");
  EXPECT_EQ(after.ResolvedAt, utc(7, 17, 0));
}

TEST_F(OpslogTest, ReadersGiveTheirEventsOldestNumberFirst) {
  const base::Time old = base::FromCivil(2026, 2, 20, 0, 0, 0, 0, 0);
  const Event old_open = raise("a", "1", "m", old);
  const Event old_ended = raise("b", "2", "m", old);
  const Event recent_ended = raise("c", "3", "m", utc(6, 0, 0));
  const Event recent_open = raise("d", "4", "m", utc(6, 0, 0), "host-check");
  ASSERT_TRUE(db_->Resolve(bg_, {old_ended.ID, recent_ended.ID}, kNow));
  ASSERT_TRUE(db_->MarkNotified(bg_, {old_open.ID, recent_ended.ID}, kNow));

  EXPECT_EQ(ids(db_->Events(bg_, {})), (std::vector<int64_t>{old_open.ID, old_ended.ID, recent_ended.ID, recent_open.ID}));
  // The cutoff is seven days before kNow. It leaves out only old_ended, which is ended and was
  // opened and last seen on 20 February. old_open stays, still open, and so do the two events seen
  // on 6 March.
  EXPECT_EQ(ids(db_->Events(bg_, kNow - std::chrono::days(7))),
            (std::vector<int64_t>{old_open.ID, recent_ended.ID, recent_open.ID}));
  EXPECT_EQ(ids(db_->OpenEvents(bg_, "")), (std::vector<int64_t>{old_open.ID, recent_open.ID}));
  EXPECT_EQ(ids(db_->OpenEvents(bg_, "unit")), std::vector<int64_t>{old_open.ID});
  // Events never told of, whether or not they ended; old_open and recent_ended were marked above.
  EXPECT_EQ(ids(db_->Unnotified(bg_)), (std::vector<int64_t>{old_ended.ID, recent_open.ID}));

  // A stamp that does not read fails the whole read.
  auto st = DBAccess::db(*db_).Exec(bg_, "UPDATE events SET seen_at = 'soon' WHERE id = ?", recent_open.ID);
  ASSERT_TRUE(st);
  auto bad = db_->Events(bg_, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(base::Format("event %d: ", recent_open.ID)))
      << bad.error().message();
}

TEST_F(OpslogTest, ADryRunChecksEverythingAndChangesNothing) {
  const Event e = raise("unit_failed", "x", "m", kNow);
  // Closing and reopening makes `before` what is on disk, not anything pending in the handle.
  ASSERT_TRUE(db_->Close());
  const std::string before = cli(path_, "SELECT * FROM events").out;
  auto reopened = DB::Open(path_);
  ASSERT_TRUE(reopened);
  db_.emplace(std::move(*reopened));
  const DB dry = db_->DryRun();
  EXPECT_TRUE(dry.IsDryRun());

  auto raised = dry.Raise(bg_, "unit", "", "disk_full", "/", "m", "n", kNow);
  ASSERT_TRUE(raised);
  // A dry run assigns no id.
  EXPECT_EQ(raised->ID, 0);
  EXPECT_FALSE(dry.Raise(bg_, "unit", "", "", "/", "m", "n", kNow));
  auto reported = dry.Report(bg_, "unit", "", {}, kNow);
  // An empty report on a dry run returns the events it would resolve.
  EXPECT_EQ(ids(reported), std::vector<int64_t>{e.ID});
  ASSERT_TRUE(dry.Mirror(bg_, "210000000019.testing", {LedgerAlert{1, {"k", "s", "m", "n"}, "both", kNow}}, kNow));
  ASSERT_TRUE(dry.Resolve(bg_, {e.ID}, kNow));
  ASSERT_TRUE(dry.Redact(bg_, {e.ID}, "x", "y", kNow));
  ASSERT_TRUE(dry.MarkNotified(bg_, {e.ID}, kNow));
  auto review = dry.ReviewEvent(bg_, e.ID, "ana", " visto ", kNow);
  ASSERT_TRUE(review);
  // The dry-run review still trims the outcome and floors the time to 12:00; an unknown id (7)
  // still fails.
  EXPECT_EQ(review->Review, (Review{utc(7, 12, 0), "ana", "visto"}));
  EXPECT_FALSE(dry.ReviewEvent(bg_, 7, "ana", "x", kNow));

  EXPECT_EQ(cli(path_, "SELECT * FROM events").out, before);
}

// Processes raising and reporting on one file at once: every write waits
// its turn, and the one-open-event rule holds between them.
TEST_F(OpslogTest, ProcessesRaisingAndReportingAtOnceKeepOneOpenEventEach) {
  // Closed so that no connection is inherited across fork; each child opens its own.
  ASSERT_TRUE(db_->Close());
  const bool ok = inProcesses(3, [&](int i) {
    auto db = DB::Open(path_);
    if (!db) return false;
    const auto bg = base::Context::Background();
    // A number of rounds, not a time: a process started late on a loaded
    // machine still writes its share.
    for (int n = 0; n < 25; ++n) {
      const base::Time at = kNow + std::chrono::seconds(n);
      if (!db->Raise(bg, "unit", "", "unit_failed", "x.service", base::Format("from %d", i), "n", at)) return false;
      if (!db->Report(bg, "host-check", "", {Found{"disk_full", "/", "m", "n"}}, at)) return false;
      // Every fifth round an empty report resolves disk_full, so the next round opens a new event,
      // mixing openings and closings between processes.
      if (n % 5 == 4 && !db->Report(bg, "host-check", "", {}, at)) return false;
    }
    return true;
  });
  EXPECT_TRUE(ok);
  // No key has more than one open event, and all 75 unit raises refreshed a single row.
  EXPECT_EQ(cli(path_,
                "SELECT count(*) FROM (SELECT 1 FROM events WHERE resolved_at IS NULL "
                "GROUP BY source, scope, kind, subject HAVING count(*) > 1); "
                "SELECT count(*) FROM events WHERE source = 'unit'")
                .out,
            "0\n1\n");
}

}  // namespace
}  // namespace tesk::opslog
