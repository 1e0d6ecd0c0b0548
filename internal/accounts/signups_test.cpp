// Signups: their state at an instant, the operator's list, closing one
// (and what discarding takes away), and the purge of those never confirmed.
#include <gtest/gtest.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/internal.hpp"
#include "internal/accounts/testing.hpp"
#include "internal/base/format.hpp"

namespace tesk::accounts {
namespace {

// A single background context shared by every call in these tests.
const base::Context bg = base::Context::Background();
// The emisor the fixture adds in SetUp, and the default emisor of each signup the tests write.
constexpr std::string_view kRUC = "210000000019";

// An instant on the given day of March 2026 at the given hour and second, with minutes always 0.
// For example, At(10, 13) is the same instant the database stamps as 2026-03-10T13:00:00Z.
base::Time At(int day, int hour = 0, int second = 0) { return base::FromCivil(2026, 3, day, hour, 0, second, 0, 0); }

// The first two cases sit on either side of the deadline; the other three show that being
// confirmed or closed overrides the clock.
TEST(SignupStatusTest, ClosedConfirmedPendingLapsed) {
  const base::Time deadline = At(2);
  struct Case {
    Signup s;
    base::Time now;
    std::string want;
  } cases[] = {
      {{.ExpiresAt = deadline}, deadline, "lapsed"},
      {{.ExpiresAt = deadline}, deadline - std::chrono::seconds(1), "pending"},
      {{.ExpiresAt = deadline, .ConfirmedAt = At(1)}, At(20), "in_progress"},
      {{.ExpiresAt = deadline, .ConfirmedAt = At(1), .ClosedAt = At(3), .Outcome = "done"}, At(20), "done"},
      {{.ExpiresAt = deadline, .ClosedAt = At(1), .Outcome = "discarded"}, At(20), "discarded"},
  };
  // Each case's expected state is streamed with any failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(c.s.Status(c.now), c.want) << c.want;
}

class SignupsTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // The clock stands at March 10, 12:00, which lies between the deadlines the tests write.
    now = At(10, 12);
    // The emisor must exist before any role or token can refer to its ruc.
    ASSERT_TRUE(db->AddEmisor(bg, op, kRUC).value_or(false));
  }

  // A signup as the API server writes it; `confirmed` empty for none.
  void Signup(int id, std::string_view started, std::string_view expires, std::string_view confirmed = "",
              std::string_view ruc = kRUC) {
    // An empty `confirmed` is bound as NULL, the way an unconfirmed signup is stored.
    std::optional<std::string> c;
    if (!confirmed.empty()) c = std::string(confirmed);
    // Writes straight through the connection, not through DB's methods, with a fixed name and
    // electronic = 1 so Electronic reads back as true.
    auto r = DBAccess::db(*db).Exec(bg,
                                    "INSERT INTO signups (id, ruc, email, name, electronic, started_at, expires_at, "
                                    "confirmed_at) VALUES (?, ?, ?, 'CLIENTE SRL', 1, ?, ?, ?)",
                                    id, ruc, base::Format("s%d@example.com", id), started, expires, c);
    ASSERT_TRUE(r) << r.error().message();
  }

  void Exec(const std::string& sql) {
    auto r = DBAccess::db(*db).Exec(bg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Reads the first column of the first row, and gives "NULL" when that value is NULL, e.g.
  // group_concat over no rows.
  std::string Read(const std::string& sql) {
    std::optional<std::string> v;
    auto st = DBAccess::db(*db).QueryRow(bg, sql).Scan(v);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return v.value_or("NULL");
  }

  // Ids in list order, each followed by a space, so "2 3 " means signups 2 and 3.
  std::string IDs(bool all) {
    auto found = db->Signups(bg, op, all);
    EXPECT_TRUE(found) << found.error().message();
    std::string out;
    for (const auto& s : found.value_or(std::vector<accounts::Signup>{})) out += base::Format("%d ", s.ID);
    return out;
  }

  std::string Dump() { return testing::Dump(DBAccess::db(*db)); }

  // An admin of the emisor who is still not the operator, so any refusal comes from the operator
  // check and not from missing rights.
  Caller person = Caller::Person(1, "a@example.com", {{std::string(kRUC), "admin"}});
};

TEST_F(SignupsTest, TheOperatorListsTheOpenOnesOrAll) {
  // Expires exactly at now (March 10, 12:00), so it is lapsed, not pending.
  Signup(1, "2026-03-01T00:00:00Z", "2026-03-10T12:00:00Z");                          // lapsed at now
  Signup(2, "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z");                          // pending
  // Confirmed but past its deadline: it stays in the open list because confirmation wins over the
  // clock.
  Signup(3, "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", "2026-03-01T01:00:00Z");  // in progress
  Signup(4, "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z");
  // Signup 4 was never confirmed, which is why discarding it is allowed.
  ASSERT_TRUE(db->CloseSignup(bg, op, 4, "discarded", "no"));
  // The open list drops 1 (lapsed) and 4 (discarded); the full list keeps them, ordered by id.
  EXPECT_EQ(IDs(false), "2 3 ");
  EXPECT_EQ(IDs(true), "1 2 3 4 ");

  auto one = db->Signups(bg, op, true);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->front().Email, "s1@example.com");
  EXPECT_EQ(one->front().Electronic, std::optional<bool>(true));
  EXPECT_EQ(one->front().StartedAt, At(1));
  EXPECT_EQ(one->front().ConfirmedAt, base::Time{});

  // All three operator-only calls must refuse this admin with ErrForbidden.
  for (auto refused : {db->Signups(bg, person, true).error(), db->CloseSignup(bg, person, 2, "done", "").error(),
                       db->PurgeUnconfirmedSignups(bg, person, At(9)).error()}) {
    EXPECT_TRUE(base::Is(refused, ErrForbidden)) << refused.message();
  }
  EXPECT_EQ(db->Signups(bg, person, true).error().message(), "not allowed: only Orvalia's operator lists signups");
}

TEST_F(SignupsTest, ClosingRefusals) {
  Signup(3, "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z");
  Signup(4, "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z", "2026-03-09T01:00:00Z");
  // Closing 4 once makes the second case below meet ErrSignupClosed.
  ASSERT_TRUE(db->CloseSignup(bg, op, 4, "done", "testing ledger"));
  // Every refusal below must leave every table exactly as this snapshot shows.
  const std::string before = Dump();
  struct Case {
    int64_t id;
    std::string outcome;
    const base::Sentinel& named;
    std::string message;
  } cases[] = {
      {3, "done", ErrInvalid, "signup 3 was never confirmed, so it cannot be done: invalid"},
      {4, "discarded", ErrSignupClosed, "the signup is closed already: signup 4 is done"},
      {99, "done", ErrNoSuchSignup, "no such signup: 99"},
      {3, "Done", ErrInvalid, "outcome \"Done\" invalid: use done or discarded"},
  };
  for (const auto& c : cases) {
    auto r = db->CloseSignup(bg, op, c.id, c.outcome, "x");
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(base::Is(r.error(), c.named)) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(Dump(), before);
}

// The shared clock moves during this test, so the events of the discard can be told apart from
// earlier ones by `at`.
TEST_F(SignupsTest, DiscardingAConfirmedSignupTakesEveryRoleAway) {
  Signup(4, "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z", "2026-03-09T01:00:00Z");
  // Its asker, and two granted after the signup, one of them disabled.
  for (const char* email : {"s4@example.com", "c@example.com", "b@example.com"}) {
    ASSERT_TRUE(db->Grant(bg, op, email, "", kRUC, "admin"));
  }
  // A disabled user still loses the role and still gets a role_revoked line.
  ASSERT_TRUE(db->DisableUser(bg, op, "c@example.com"));
  // A second emisor, inserted raw, whose role for b must survive the discard.
  Exec("INSERT INTO emisores (ruc, added_at) VALUES ('211111110015', 'x')");
  ASSERT_TRUE(db->Grant(bg, op, "b@example.com", "", "211111110015", "view"));

  const std::string before = Dump();
  // A dry run reports success yet leaves every row as it was.
  ASSERT_TRUE(db->DryRun().CloseSignup(bg, op, 4, "discarded", "  "));
  EXPECT_EQ(Dump(), before);

  now = At(10, 13);
  auto closed = db->CloseSignup(bg, op, 4, "discarded", "  ");
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Outcome, "discarded");
  EXPECT_EQ(closed->Note, "");
  // ClosedBy is the caller's actor, "operator:" followed by the operator's name.
  EXPECT_EQ(closed->ClosedBy, "operator:ana");
  EXPECT_EQ(closed->ClosedAt, At(10, 13));
  EXPECT_EQ(closed->Status(now), "discarded");
  EXPECT_EQ(closed->Email, "s4@example.com");
  // Only b's view role on the second emisor remains.
  EXPECT_EQ(Read("SELECT group_concat(ruc, ' ') FROM roles"), "211111110015");
  // One role_revoked line per member, then signup_discarded with detail "signup 4: ", the trailing
  // space coming from the empty trimmed note.
  EXPECT_EQ(Read("SELECT group_concat(action || ':' || detail, ',') FROM (SELECT action, detail FROM events WHERE "
                 "at = '2026-03-10T13:00:00Z' ORDER BY id)"),
            "role_revoked:b@example.com,role_revoked:c@example.com,role_revoked:s4@example.com,"
            "signup_discarded:signup 4: ");
  EXPECT_EQ(Read("SELECT closed_at || ' ' || closed_by || ' ' || outcome || ' [' || note || ']' FROM signups"),
            "2026-03-10T13:00:00Z operator:ana discarded []");
  // Discarding takes roles away, never users: all three remain.
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM users"), "3");

  // Never confirmed: closed, no role touched.
  Signup(5, "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z", "", "211111110015");
  // An unconfirmed signup on the second emisor: it is discarded without touching roles, and its
  // note is trimmed in the event.
  ASSERT_TRUE(db->CloseSignup(bg, op, 5, "discarded", " not theirs "));
  EXPECT_EQ(Read("SELECT group_concat(ruc, ' ') FROM roles"), "211111110015");
  EXPECT_EQ(Read("SELECT detail FROM events WHERE action = 'signup_discarded' ORDER BY id DESC LIMIT 1"),
            "signup 5: not theirs");
}

TEST_F(SignupsTest, PurgeTakesOnlyTheNeverConfirmedPastTheirDeadline) {
  auto purge = [&](base::Time before) {
    auto r = db->PurgeUnconfirmedSignups(bg, op, before);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(PurgedSignups{});
  };
  // With the cutoff at March 4, 12 and 126 are purged. 123's deadline is still ahead at now, 124
  // is confirmed, and 125 started after the cutoff.
  Signup(12, "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z");
  Signup(123, "2026-03-01T00:00:00Z", "2026-03-11T00:00:00Z");                         // deadline ahead
  Signup(124, "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", "2026-03-01T01:00:00Z");  // confirmed
  Signup(125, "2026-03-05T00:00:00Z", "2026-03-06T00:00:00Z");                         // after the cutoff
  Signup(126, "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z");
  ASSERT_TRUE(db->CloseSignup(bg, op, 126, "discarded", "spam"));
  // These lines test the matching: another emisor's "signup 12" stays, "signup 123" must not count
  // as 12's, and signup_confirmed lines are never removed.
  Exec("INSERT INTO events (at, actor, action, ruc, detail) VALUES "
       "('t', 'api', 'signup_started', '210000000019', 'signup 12'),"
       "('t', 'api', 'signup_started', NULL, 'signup 12: CLIENTE SRL'),"
       "('t', 'api', 'signup_started', '211111110015', 'signup 12'),"
       "('t', 'api', 'signup_started', '210000000019', 'signup 123'),"
       "('t', 'api', 'signup_started', '210000000019', 'signup 123: x'),"
       "('t', 'api', 'signup_confirmed', '210000000019', 'signup 12'),"
       "('t', 'api', 'signup_started', '210000000019', 'signup 126')");
  // One login per signup; only 12's goes, and 123's stays with its signup.
  Exec("INSERT INTO logins (email, client, device, link_hash, started_at, expires_at, signup_id) VALUES "
       "('s12@example.com', 'portal', 'd', 'h1', 't', 't', 12), ('s123@example.com', 'portal', 'd', 'h2', 't', 't', "
       "123)");

  const std::string before = Dump();
  PurgedSignups dry;
  {
    // A dry run must report the same ids and counts as the real purge while changing nothing.
    auto r = db->DryRun().PurgeUnconfirmedSignups(bg, op, At(4));
    ASSERT_TRUE(r);
    dry = *r;
  }
  EXPECT_EQ(Dump(), before);

  PurgedSignups got = purge(At(4));
  EXPECT_EQ(got.Signups, 2);
  EXPECT_EQ(got.Logins, 1);
  // 12's line with the emisor's ruc and its NULL-ruc line, plus 126's start and the discard that
  // CloseSignup wrote.
  EXPECT_EQ(got.Events, 4);  // 12's two, 126's start and its discard
  EXPECT_EQ(got.IDs, (std::vector<int64_t>{12, 126}));
  EXPECT_EQ(dry.IDs, got.IDs);
  EXPECT_EQ(dry.Events, got.Events);
  EXPECT_EQ(Read("SELECT group_concat(id, ' ') FROM signups"), "123 124 125");
  EXPECT_EQ(Read("SELECT group_concat(signup_id, ' ') FROM logins"), "123");
  // Left over: 12's line on the other emisor, 123's two lines and 12's signup_confirmed line.
  EXPECT_EQ(Read("SELECT group_concat(COALESCE(ruc, '-') || ':' || detail, ',') FROM events WHERE actor = 'api'"),
            "211111110015:signup 12,210000000019:signup 123,210000000019:signup 123: x,210000000019:signup 12");
  EXPECT_EQ(Read("SELECT actor || '|' || COALESCE(ruc, 'NULL') || '|' || detail FROM events WHERE action = "
                 "'signups_purged'"),
            "operator:ana|NULL|2 signups never confirmed, started before 2026-03-04T00:00:00Z");

  // A second purge finds nothing, counts zero and adds no signups_purged line.
  PurgedSignups none = purge(At(4));
  EXPECT_EQ(none.Signups + none.Logins + none.Events, 0);
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM events WHERE action = 'signups_purged'"), "1");
}

}  // namespace
}  // namespace tesk::accounts
