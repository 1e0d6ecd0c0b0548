// Emisores, members and grants, and each change again through the dry-run
// twin.
#include <gtest/gtest.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/internal.hpp"
#include "internal/accounts/testing.hpp"
#include "internal/base/format.hpp"

namespace tesk::accounts {
namespace {

const base::Context bg = base::Context::Background();
// kRUC is added in SetUp; kOther starts absent and is added only where a test needs it.
constexpr std::string_view kRUC = "210000000019";
constexpr std::string_view kOther = "211111110015";

// Every test starts with one emisor added by the operator, and so with one emisor_added event.
class MembersTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ASSERT_TRUE(db->AddEmisor(bg, op, kRUC).value_or(false));
  }

  // The person `email` as the API server would make it, with its roles as
  // the database holds them now.
  Caller As(const std::string& email) {
    // Built from the rows at call time, so a Caller made before a later grant keeps the old roles.
    // Failures are EXPECTs, so an unknown address gives id 0 and no roles rather than stopping the
    // test.
    int64_t id = 0;
    EXPECT_TRUE(DBAccess::db(*db).QueryRow(bg, "SELECT id FROM users WHERE email = ?", email).Scan(id)) << email;
    std::map<std::string, Role, std::less<>> roles;
    auto rows = DBAccess::db(*db).Query(bg, "SELECT ruc, role FROM roles WHERE user_id = ?", id);
    EXPECT_TRUE(rows);
    EXPECT_TRUE(rows->ForEach([&](sys::Scanner& row) -> base::Status {
      std::string ruc, role;
      if (auto st = row.Scan(ruc, role); !st) return st;
      roles[ruc] = role;
      return base::Ok();
    }));
    return Caller::Person(id, email, roles);
  }

  // Always grants as the operator, so keepAnAdmin is skipped; a failure is recorded and an empty
  // Member returned.
  Member MustGrant(const std::string& email, std::string_view role, std::string_view ruc = kRUC,
                   std::string_view name = "") {
    auto m = db->Grant(bg, op, email, name, ruc, role);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(Member{});
  }

  void Disable(const std::string& email) { ASSERT_TRUE(db->DisableUser(bg, op, email)); }

  // Renders each event as time, actor, ruc or "-" when empty, and detail; an empty detail leaves a
  // trailing space, as in the emisor_added line.
  std::string Lines(std::string_view action) {
    std::string out;
    auto events = db->EventsByAction(bg, op, action);
    EXPECT_TRUE(events) << events.error().message();
    for (const auto& e : events.value_or(std::vector<Event>{})) {
      out += format(e.At) + " " + e.Actor + " " + (e.RUC.empty() ? "-" : e.RUC) + " " + e.Detail + "\n";
    }
    return out;
  }

  // A snapshot of every row, compared before and after a refusal to show that nothing changed.
  std::string Dump() { return testing::Dump(DBAccess::db(*db)); }

  // Reads the first column of the first row; a SQL NULL comes back as the text "NULL".
  std::string Text(const std::string& sql) {
    std::optional<std::string> v;
    auto st = DBAccess::db(*db).QueryRow(bg, sql).Scan(v);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return v.value_or("NULL");
  }
};

TEST_F(MembersTest, AddEmisorOnceWithItsLineAndRefusals) {
  auto again = db->AddEmisor(bg, op, kRUC);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Lines("emisor_added"), "2026-03-01T12:34:56Z operator:ana 210000000019 \n");

  const std::string before = Dump();
  // Each bad RUC is refused before the write; the expected message shows that ErrInvalid prints as
  // "invalid".
  for (std::string_view bad : {"21000000001", "21000000001X", "210000000018", ""}) {
    auto added = db->AddEmisor(bg, op, bad);
    ASSERT_FALSE(added) << bad;
    EXPECT_TRUE(base::Is(added.error(), ErrInvalid));
    const std::string why = bad == "210000000018" ? "its check digit should be 9" : "it must be 12 digits";
    EXPECT_EQ(added.error().message(), base::Format("RUC %q invalid: %s", bad, why));
  }
  // The grant makes the snapshot differ, which shows that the later equal snapshot really proves
  // the person's refused add wrote nothing.
  MustGrant("a@example.com", Admin);
  const std::string granted = Dump();
  auto by_person = db->AddEmisor(bg, As("a@example.com"), kOther);
  ASSERT_FALSE(by_person);
  EXPECT_EQ(by_person.error().message(), "not allowed: only Orvalia's operator adds emisores");
  EXPECT_EQ(Dump(), granted);
  EXPECT_NE(before, granted);
}

TEST_F(MembersTest, EachCallerSeesTheEmisoresItHasARoleOn) {
  ASSERT_TRUE(db->AddEmisor(bg, op, kOther));
  MustGrant("a@example.com", View, kOther);

  auto all = db->Emisores(bg, op);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].RUC, kRUC);
  EXPECT_EQ((*all)[0].AddedAt, base::FromCivil(2026, 3, 1, 12, 34, 56, 0, 0));
  EXPECT_EQ((*all)[1].RUC, kOther);

  auto mine = db->Emisores(bg, As("a@example.com"));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].RUC, kOther);

  // Emisores never looks the caller up, so a person with an id that has no row and no roles simply
  // gets an empty list.
  auto none = db->Emisores(bg, Caller::Person(99, "z@example.com", {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MembersTest, GrantAddsThePersonAndReplacesItsRole) {
  // Surrounding spaces and capitals in the address, and spaces around the name, are all removed in
  // the stored member.
  Member m = MustGrant(" A@Example.COM ", Admin, kRUC, "  Ana Olmedo ");
  EXPECT_EQ(m.Email, "a@example.com");
  EXPECT_EQ(m.Name, "Ana Olmedo");
  EXPECT_EQ(m.Role, "admin");
  EXPECT_EQ(m.GrantedAt, base::FromCivil(2026, 3, 1, 12, 34, 56, 0, 0));
  EXPECT_FALSE(m.Disabled);
  EXPECT_GT(m.UserID, 0);

  // The fixture clock drives stamp(), so the regrant's GrantedAt moves with it while
  // users.added_at stays at the first grant.
  now += std::chrono::hours(1);
  m = MustGrant("a@example.com", View);
  EXPECT_EQ(m.Role, "view");
  EXPECT_EQ(m.Name, "Ana Olmedo") << "an empty name keeps the one on record";
  EXPECT_EQ(m.GrantedAt, base::FromCivil(2026, 3, 1, 13, 34, 56, 0, 0));
  // A third grant of the same role still writes a role_granted line and replaces the name.
  m = MustGrant("a@example.com", View, kRUC, "Ana O.");
  EXPECT_EQ(m.Name, "Ana O.");

  EXPECT_EQ(Lines("role_granted"),
            "2026-03-01T12:34:56Z operator:ana 210000000019 a@example.com admin\n"
            "2026-03-01T13:34:56Z operator:ana 210000000019 a@example.com view\n"
            "2026-03-01T13:34:56Z operator:ana 210000000019 a@example.com view\n");
  EXPECT_EQ(Text("SELECT name || ' ' || added_at || ' ' || COALESCE(disabled_at, '-') FROM users"),
            "Ana O. 2026-03-01T12:34:56Z -");

  // A disabled person can be given a role and stays disabled.
  Disable("a@example.com");
  // Grant never touches disabled_at, so the flag read back stays set.
  m = MustGrant("a@example.com", Issue);
  EXPECT_TRUE(m.Disabled);
}

TEST_F(MembersTest, GrantRefusalsChangeNothing) {
  MustGrant("a@example.com", Issue);
  const Caller issuer = As("a@example.com");
  const std::string before = Dump();
  struct Case {
    Caller caller;
    std::string email, ruc, role;
    const base::Sentinel* error;
    std::string message;
  } cases[] = {
      {op, "Ana <b@example.com>", std::string(kRUC), "view", &ErrInvalid,
       "email \"ana <b@example.com>\" invalid"},
      {op, "b@localhost", std::string(kRUC), "view", &ErrInvalid, "email \"b@localhost\" invalid"},
      {op, "b@example.com", std::string(kRUC), "owner", &ErrInvalid, "role \"owner\" invalid"},
      {op, "b@example.com", std::string(kOther), "view", &ErrNoSuchEmisor,
       "no such emisor: 211111110015; the operator adds it with tesk emisor add"},
      {issuer, "b@example.com", std::string(kRUC), "view", &ErrForbidden,
       "not allowed: needs admin on emisor 210000000019"},
  };
  for (const auto& c : cases) {
    auto m = db->Grant(bg, c.caller, c.email, "", c.ruc, c.role);
    ASSERT_FALSE(m) << c.email;
    EXPECT_TRUE(base::Is(m.error(), *c.error)) << m.error().message();
    EXPECT_EQ(m.error().message(), c.message);
  }
  // Holds because every refusal either comes before the write or fails the transaction, leaving no
  // users row and no event.
  EXPECT_EQ(Dump(), before) << "no user row, no line";
}

TEST_F(MembersTest, TheLastEnabledAdminStays) {
  MustGrant("a@example.com", Admin);
  const Caller ana = As("a@example.com");
  const std::string before = Dump();

  // The caller is the only enabled admin, so keepAnAdmin sees others 0 and self 1 for both the
  // demotion and the revoke.
  auto demoted = db->Grant(bg, ana, "a@example.com", "", kRUC, Issue);
  ASSERT_FALSE(demoted);
  EXPECT_TRUE(base::Is(demoted.error(), ErrLastAdmin));
  EXPECT_EQ(demoted.error().message(),
            "would leave the emisor without an admin 210000000019; make someone else admin first");
  auto left = db->Revoke(bg, ana, "a@example.com", kRUC);
  ASSERT_FALSE(left);
  EXPECT_TRUE(base::Is(left.error(), ErrLastAdmin));
  EXPECT_EQ(Dump(), before);

  // A disabled admin does not count.
  MustGrant("b@example.com", Admin);
  Disable("b@example.com");
  EXPECT_TRUE(base::Is(db->Revoke(bg, ana, "a@example.com", kRUC).error(), ErrLastAdmin));

  // A second enabled admin lets both go through.
  MustGrant("c@example.com", Admin);
  ASSERT_TRUE(db->Grant(bg, ana, "a@example.com", "", kRUC, Issue)) << "grant itself issue";
  MustGrant("a@example.com", Admin);
  ASSERT_TRUE(db->Revoke(bg, ana, "a@example.com", kRUC)) << "revoke itself";

  // With every admin disabled, nobody is kept.
  Disable("c@example.com");
  MustGrant("d@example.com", View);
  const Caller dora = As("d@example.com");
  ASSERT_TRUE(db->Revoke(bg, dora, "d@example.com", kRUC));

  // The operator may leave an emisor without an admin.
  MustGrant("e@example.com", Admin);
  Disable("e@example.com");
  // The operator path skips keepAnAdmin in both Grant and Revoke.
  auto m = db->Grant(bg, op, "b@example.com", "", kRUC, View);
  ASSERT_TRUE(m);
  ASSERT_TRUE(db->Revoke(bg, op, "b@example.com", kRUC));
}

TEST_F(MembersTest, RevokeOwnRoleOrAsAdmin) {
  MustGrant("a@example.com", Admin);
  MustGrant("b@example.com", View);
  MustGrant("c@example.com", Issue);
  const Caller bea = As("b@example.com");

  // A view user revoking someone else needs admin and is refused.
  auto others = db->Revoke(bg, bea, "c@example.com", kRUC);
  ASSERT_FALSE(others);
  EXPECT_TRUE(base::Is(others.error(), ErrForbidden));

  // An unknown address and an emisor without that person's role both fail the same join in Revoke.
  for (auto [email, ruc] : {std::pair<std::string, std::string_view>{"z@example.com", kRUC},
                            {"c@example.com", "219999999990"}}) {
    auto none = db->Revoke(bg, op, email, ruc);
    ASSERT_FALSE(none);
    EXPECT_TRUE(base::Is(none.error(), ErrNoSuchUser));
    EXPECT_EQ(none.error().message(), "no such user: " + email + " has no role on emisor " + std::string(ruc));
  }

  // The messy address normalizes to the caller's own, so no admin right is needed.
  ASSERT_TRUE(db->Revoke(bg, bea, " B@EXAMPLE.com", kRUC));
  ASSERT_TRUE(db->Revoke(bg, As("a@example.com"), "c@example.com", kRUC));
  // The actor is the person's address, not the operator's name.
  EXPECT_EQ(Lines("role_revoked"),
            "2026-03-01T12:34:56Z b@example.com 210000000019 b@example.com\n"
            "2026-03-01T12:34:56Z a@example.com 210000000019 c@example.com\n");
  auto left = db->Members(bg, op, kRUC);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Email, "a@example.com");
  // Revoking leaves every users row in place.
  EXPECT_EQ(Text("SELECT CAST(count(*) AS TEXT) FROM users"), "3") << "people stay";
}

TEST_F(MembersTest, MembersByEmailWithTheDisabled) {
  MustGrant("c@example.com", View, kRUC, "Carla");
  MustGrant("a@example.com", Admin);
  MustGrant("b@example.com", Issue);
  Disable("b@example.com");
  auto list = db->Members(bg, op, kRUC);
  ASSERT_TRUE(list);
  std::string got;
  for (const auto& m : *list) got += m.Email + " " + m.Role + (m.Disabled ? " disabled" : "") + " " + m.Name + "\n";
  // Listed by address, not grant order; the disabled member is included and names are empty unless
  // given.
  EXPECT_EQ(got, "a@example.com admin \nb@example.com issue disabled \nc@example.com view Carla\n");

  // An unknown emisor fails the existence check, but a caller without admin is refused first, even
  // on that same emisor.
  auto unknown = db->Members(bg, op, kOther);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoSuchEmisor));
  auto stranger = db->Members(bg, As("c@example.com"), kOther);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(base::Is(stranger.error(), ErrForbidden));
}

TEST_F(MembersTest, DisableKeepsTheFirstTimeAndAddsALineEachTime) {
  MustGrant("a@example.com", Admin);
  // The capitalized address is normalized, so both calls reach the same row.
  Disable("A@example.com");
  now += std::chrono::hours(2);
  Disable("a@example.com");
  // The second call kept the first time while still logging its own line at the later time.
  EXPECT_EQ(Text("SELECT disabled_at FROM users"), "2026-03-01T12:34:56Z");
  EXPECT_EQ(Lines("user_disabled"),
            "2026-03-01T12:34:56Z operator:ana - a@example.com\n"
            "2026-03-01T14:34:56Z operator:ana - a@example.com\n");
  // Events with no emisor keep a NULL ruc, which Lines shows as "-".
  EXPECT_EQ(Text("SELECT group_concat(COALESCE(ruc, 'NULL')) FROM events WHERE action = 'user_disabled'"),
            "NULL,NULL");

  auto unknown = db->DisableUser(bg, op, "x@example.com");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoSuchUser));
  EXPECT_EQ(unknown.error().message(), "no such user: x@example.com");
  auto by_person = db->DisableUser(bg, As("a@example.com"), "a@example.com");
  ASSERT_FALSE(by_person);
  EXPECT_EQ(by_person.error().message(), "not allowed: only Orvalia's operator disables users");
}

TEST_F(MembersTest, CertificateLinesAndTheAuditLog) {
  ASSERT_TRUE(db->RecordCertificate(bg, op, kRUC, "1A2B", ""));
  // A non-empty replaced serial is appended to the detail.
  ASSERT_TRUE(db->RecordCertificate(bg, op, kRUC, "3C4D", "1A2B"));
  EXPECT_EQ(Lines("certificate_installed"),
            "2026-03-01T12:34:56Z operator:ana 210000000019 serial 1A2B\n"
            "2026-03-01T12:34:56Z operator:ana 210000000019 serial 3C4D replacing serial 1A2B\n");
  // An unknown emisor fails inside the write, and an issue-role caller lacks admin.
  EXPECT_TRUE(base::Is(db->RecordCertificate(bg, op, kOther, "1", "").error(), ErrNoSuchEmisor));
  MustGrant("a@example.com", Issue);
  EXPECT_TRUE(base::Is(db->RecordCertificate(bg, As("a@example.com"), kRUC, "1", "").error(), ErrForbidden));

  auto events = db->EventsByAction(bg, As("a@example.com"), "role_granted");
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "not allowed: only Orvalia's operator reads the audit log");
}

TEST_F(MembersTest, AStampThatDoesNotReadFailsTheRead) {
  // One stored stamp that does not parse makes the whole list fail, not just that row.
  ASSERT_TRUE(DBAccess::db(*db).Exec(bg, "UPDATE emisores SET added_at = 'yesterday'"));
  EXPECT_FALSE(db->Emisores(bg, op));
}

// Each change through the dry-run twin: the same result, every row left as
// it was.
TEST_F(MembersTest, TheDryRunTwinGivesTheSameResultAndLeavesEveryRow) {
  MustGrant("a@example.com", Admin);
  MustGrant("b@example.com", View, kRUC, "Bea");
  // The twin runs each change and, as the snapshot below checks, leaves every row as it was.
  const DB twin = db->DryRun();
  const std::string before = Dump();

  auto added = twin.AddEmisor(bg, op, kOther);
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  // The twin still sees rows on record, so a repeated add gives false.
  auto on_record = twin.AddEmisor(bg, op, kRUC);
  ASSERT_TRUE(on_record);
  EXPECT_FALSE(*on_record);

  // The twin's result carries a user id although no users row survives.
  auto granted = twin.Grant(bg, op, "n@example.com", "Nico", kRUC, Issue);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->Email, "n@example.com");
  EXPECT_EQ(granted->Name, "Nico");
  EXPECT_EQ(granted->Role, "issue");
  EXPECT_GT(granted->UserID, 0);

  const Caller ana = As("a@example.com");
  // The twin keeps the last-admin rule, and an unknown user is still an error.
  EXPECT_TRUE(base::Is(twin.Revoke(bg, ana, "a@example.com", kRUC).error(), ErrLastAdmin));
  EXPECT_TRUE(twin.Revoke(bg, op, "b@example.com", kRUC));
  EXPECT_TRUE(twin.DisableUser(bg, op, "b@example.com"));
  EXPECT_TRUE(base::Is(twin.DisableUser(bg, op, "x@example.com").error(), ErrNoSuchUser));
  EXPECT_TRUE(twin.RecordCertificate(bg, op, kRUC, "1A", ""));
  EXPECT_EQ(Dump(), before);

  // The real change gives what the twin showed.
  auto real = db->Grant(bg, op, "n@example.com", "Nico", kRUC, Issue);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->UserID, granted->UserID);
  EXPECT_EQ(real->GrantedAt, granted->GrantedAt);
  EXPECT_TRUE(db->AddEmisor(bg, op, kOther).value_or(false));
}

}  // namespace
}  // namespace tesk::accounts
