// Agent tokens: their checks before any statement, the secret shown once
// and kept only as its hash, who may make, list and revoke which tokens.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/internal.hpp"
#include "internal/accounts/testing.hpp"
#include "internal/base/format.hpp"

namespace tesk::accounts {
namespace {

const base::Context bg = base::Context::Background();
constexpr std::string_view kRUC = "210000000019";

class TokensTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ASSERT_TRUE(db->AddEmisor(bg, op, kRUC).value_or(false));
    for (const char* email : {"a@example.com", "b@example.com"}) {
      auto m = db->Grant(bg, op, email, "", kRUC, "issue");
      ASSERT_TRUE(m) << m.error().message();
    }
  }

  // A request for an agent token in testing with no RUC, role or expiry, so it covers every emisor
  // of its user, acts with the user's own role and never expires.
  AgentToken Request(std::string name = "tienda") {
    return {.Name = std::move(name), .Environment = "testing"};
  }

  // Builds a person caller from the user's real database id with the issue role on kRUC; the kind
  // defaults to "cli", and passing "agent" gives a person acting through an agent token.
  Caller Person(const std::string& email, std::string kind = "cli") {
    int64_t id = 0;
    EXPECT_TRUE(DBAccess::db(*db).QueryRow(bg, "SELECT id FROM users WHERE email = ?", email).Scan(id)) << email;
    Caller c = Caller::Person(id, email, {{std::string(kRUC), "issue"}});
    c.TokenKind = std::move(kind);
    return c;
  }

  // On failure the test is marked failed but goes on with an empty MadeToken, so later checks
  // still run and report.
  MadeToken MustCreate(const Caller& who, const std::string& email, const AgentToken& request) {
    auto made = db->CreateAgentToken(bg, who, email, request);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(MadeToken{});
  }

  // A NULL column comes back as the text "NULL", which lets the checks below tell a NULL apart
  // from an empty string.
  std::string Read(const std::string& sql) {
    std::optional<std::string> v;
    auto st = DBAccess::db(*db).QueryRow(bg, sql).Scan(v);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return v.value_or("NULL");
  }

  std::string Dump() { return testing::Dump(DBAccess::db(*db)); }

  // Every byte of the database and its write-ahead log.
  std::string Files() {
    std::string out;
    // The write-ahead log is read too, because a just-written row can sit there before it reaches
    // the main file.
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(path + suffix, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    return out;
  }
};

TEST_F(TokensTest, MadeOnceShownOnceKeptAsItsHash) {
  // Spaces and capitals in the address and the name are given on purpose: the checks below expect
  // the e-mail trimmed and lowered and the name trimmed.
  MadeToken made = MustCreate(op, " A@Example.com ", Request(" tienda "));
  // 52 characters of the lowercase base32 alphabet hold 260 bits, after the "tesk_" prefix.
  EXPECT_TRUE(RE2::FullMatch(made.Secret, "tesk_[a-z2-7]{52}")) << made.Secret;
  EXPECT_EQ(made.Made.ID, 1);
  EXPECT_EQ(made.Made.Email, "a@example.com");
  EXPECT_EQ(made.Made.Kind, "agent");
  EXPECT_EQ(made.Made.Name, "tienda");
  EXPECT_EQ(made.Made.Environment, "testing");
  EXPECT_EQ(made.Made.RUC, "");
  EXPECT_EQ(made.Made.MaxRole, "");
  EXPECT_EQ(made.Made.CreatedAt, base::FromCivil(2026, 3, 1, 12, 34, 56, 0, 0));
  EXPECT_EQ(made.Made.ExpiresAt, base::Seconds{});
  EXPECT_EQ(made.Made.LastUsedAt, base::Time{});
  EXPECT_FALSE(made.Made.Revoked);

  // Only the secret's hash is stored, and the next line pins hashSecret to SHA-256 in lowercase
  // hex.
  EXPECT_EQ(Read("SELECT secret_hash FROM tokens"), hashSecret(made.Secret));
  EXPECT_EQ(hashSecret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // A token with no expiry, RUC or role stores NULL in those columns, not an empty string or a
  // zero time.
  EXPECT_EQ(Read("SELECT COALESCE(expires_at, 'NULL') || ' ' || COALESCE(ruc, 'NULL') || ' ' || "
                 "COALESCE(max_role, 'NULL') FROM tokens"),
            "NULL NULL NULL");
  // The event's detail is the token id, the e-mail, the environment and the name, and its ruc is
  // NULL for a token that works on every emisor.
  EXPECT_EQ(Read("SELECT actor || '|' || COALESCE(ruc, 'NULL') || '|' || detail FROM events WHERE action = "
                 "'token_created'"),
            "operator:ana|NULL|1 a@example.com testing tienda");
  // The search leaves out "tesk_", so a hit can only be the random part of the secret, found in
  // either file.
  EXPECT_EQ(Files().find(made.Secret.substr(5)), std::string::npos);

  AgentToken limited = Request();
  limited.RUC = std::string(kRUC);
  limited.MaxRole = "view";
  limited.Environment = "production";
  // lastExpiry is the latest expiry that is accepted, so a limited token at that bound must still
  // be made.
  limited.Expires = lastExpiry;
  MadeToken second = MustCreate(op, "a@example.com", limited);
  EXPECT_NE(second.Secret, made.Secret);
  EXPECT_EQ(second.Made.ID, 2);
  EXPECT_EQ(second.Made.ExpiresAt, lastExpiry);
  // The expiry is stored as text to the second, and the RUC and role are kept as given.
  EXPECT_EQ(Read("SELECT expires_at || ' ' || ruc || ' ' || max_role FROM tokens WHERE id = 2"),
            "9999-12-31T00:00:00Z 210000000019 view");
  EXPECT_EQ(Read("SELECT ruc FROM events WHERE action = 'token_created' AND detail LIKE '2 %'"), "210000000019");
}

TEST_F(TokensTest, RequestsCheckedBeforeAnyStatement) {
  // Expiries are held to the second, so the fixture's clock is floored; a request expiring exactly
  // at this instant is refused, and one a second later is accepted.
  const base::Seconds now = std::chrono::floor<std::chrono::seconds>(this->now);
  struct Case {
    std::string what;
    std::string email = "a@example.com";
    std::string name = "tienda";
    std::string role;
    std::string env = "testing";
    base::Seconds expires{};
    std::string message;  // empty: accepted
  } cases[] = {
      {.what = "100 bytes", .name = std::string(100, 'x')},
      {.what = "50 two-byte letters", .name = [] { std::string n; for (int i = 0; i < 50; ++i) n += "ñ"; return n; }()},
      {.what = "the last expiry", .expires = lastExpiry},
      {.what = "a second from now", .expires = now + std::chrono::seconds(1)},
      {.what = "101 bytes", .name = std::string(101, 'x'),
       .message = "token name invalid: say what the token is for, in at most 100 characters"},
      {.what = "51 two-byte letters", .name = [] { std::string n; for (int i = 0; i < 51; ++i) n += "ñ"; return n; }(),
       .message = "token name invalid: say what the token is for, in at most 100 characters"},
      {.what = "blanks", .name = " \t ", .message = "token name invalid: say what the token is for, in at most 100 characters"},
      {.what = "role", .role = "owner", .message = "role \"owner\" invalid"},
      {.what = "environment", .env = "Testing",
       .message = "DGI environment \"Testing\" invalid: an agent token works in testing or production, chosen when it is made"},
      {.what = "no environment", .env = "",
       .message = "DGI environment \"\" invalid: an agent token works in testing or production, chosen when it is made"},
      {.what = "after the last expiry", .expires = lastExpiry + std::chrono::seconds(1),
       .message = "token expiry 9999-12-31T00:00:01Z invalid: it must be in the future and before 9999-12-31, or none "
                  "for a token that does not expire"},
      {.what = "now", .expires = now,
       .message = "token expiry 2026-03-01T12:34:56Z invalid: it must be in the future and before 9999-12-31, or none "
                  "for a token that does not expire"},
      {.what = "e-mail", .email = "a@localhost", .message = "email \"a@localhost\" invalid"},
  };
  for (const auto& c : cases) {
    // A dump is taken before each refused request and compared after it, showing that the checks
    // run before anything is written.
    const std::string before = Dump();
    auto made = db->CreateAgentToken(bg, op, c.email,
                                     {.Name = c.name, .MaxRole = c.role, .Environment = c.env, .Expires = c.expires});
    if (c.message.empty()) {
      EXPECT_TRUE(made) << c.what << ": " << made.error().message();
      continue;
    }
    ASSERT_FALSE(made) << c.what;
    EXPECT_TRUE(base::Is(made.error(), ErrInvalid)) << c.what;
    EXPECT_EQ(made.error().message(), c.message) << c.what;
    EXPECT_EQ(Dump(), before) << c.what;
  }
}

TEST_F(TokensTest, WhoMayMakeOne) {
  // A person, for itself only and logged in; through an agent token, never.
  EXPECT_TRUE(db->CreateAgentToken(bg, Person("a@example.com"), "a@example.com", Request()));
  // The same person is refused twice: once when making a token for another user, and once when it
  // acts through an agent token, even for itself.
  for (auto [who, email] : {std::pair{Person("a@example.com"), "b@example.com"},
                            std::pair{Person("a@example.com", "agent"), "a@example.com"}}) {
    auto refused = db->CreateAgentToken(bg, who, email, Request());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrForbidden));
    EXPECT_EQ(refused.error().message(), "not allowed: a person makes agent tokens for itself, logged in");
  }

  // Naming an emisor on which the user has no role gives ErrNoSuchEmisor, not ErrForbidden.
  AgentToken elsewhere = Request();
  elsewhere.RUC = "211111110015";
  auto no_role = db->CreateAgentToken(bg, op, "a@example.com", elsewhere);
  ASSERT_FALSE(no_role);
  EXPECT_TRUE(base::Is(no_role.error(), ErrNoSuchEmisor));
  EXPECT_EQ(no_role.error().message(), "no such emisor: a@example.com has no role on emisor 211111110015");

  // A disabled user and an unknown address both give ErrNoSuchUser with the same message.
  ASSERT_TRUE(db->DisableUser(bg, op, "b@example.com"));
  for (const char* email : {"b@example.com", "nobody@example.com"}) {
    auto nobody = db->CreateAgentToken(bg, op, email, Request());
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(base::Is(nobody.error(), ErrNoSuchUser));
    EXPECT_EQ(nobody.error().message(), base::Format("no such user: %s", email));
  }
  // Of all the attempts, only the one at the start of the test left a token and a token_created
  // event.
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM tokens"), "1");
  EXPECT_EQ(Read("SELECT CAST(count(*) AS TEXT) FROM events WHERE action = 'token_created'"), "1");
}

TEST_F(TokensTest, ADryRunGivesATokenAndKeepsNothing) {
  const std::string before = Dump();
  // A dry run still assigns the id the token would get and a secret of the real form, but the dump
  // stays unchanged.
  auto made = db->DryRun().CreateAgentToken(bg, op, "a@example.com", Request());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Made.ID, 1);
  EXPECT_TRUE(RE2::FullMatch(made->Secret, "tesk_[a-z2-7]{52}"));
  EXPECT_EQ(Dump(), before);
}

TEST_F(TokensTest, ListsNewestFirstAndOnlyOnesOwnToAPerson) {
  MustCreate(op, "a@example.com", Request("uno"));
  MustCreate(op, "b@example.com", Request("dos"));
  // A portal token is inserted straight into the table for user 1, with an expiry and a last use,
  // because this API only makes agent tokens.
  ASSERT_TRUE(DBAccess::db(*db)
                  .Exec(bg,
                        "INSERT INTO tokens (user_id, secret_hash, kind, name, created_at, expires_at, last_used_at) "
                        "VALUES (1, 'h', 'portal', 'portal', '2026-02-01T00:00:00Z', '2026-03-03T00:00:00Z', "
                        "'2026-02-02T10:00:00Z')"));
  auto names = [&](const Caller& who, std::string_view email) {
    auto tokens = db->Tokens(bg, who, email);
    EXPECT_TRUE(tokens) << tokens.error().message();
    std::string out;
    for (const auto& t : tokens.value_or(std::vector<Token>{})) out += base::Format("%d %s %s;", t.ID, t.Email, t.Name);
    return out;
  };
  // Listing is newest first by id. An empty e-mail lists every user's tokens, and a given address
  // is trimmed and lowered before matching.
  EXPECT_EQ(names(op, ""), "3 a@example.com portal;2 b@example.com dos;1 a@example.com uno;");
  EXPECT_EQ(names(op, " B@example.com"), "2 b@example.com dos;");
  // A person gets only its own tokens, whatever e-mail it names; it is not refused.
  EXPECT_EQ(names(Person("a@example.com"), "b@example.com"), "3 a@example.com portal;1 a@example.com uno;");
  EXPECT_EQ(names(Person("a@example.com"), ""), "3 a@example.com portal;1 a@example.com uno;");
  auto bad = db->Tokens(bg, op, "not an address");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalid));

  // tokenByID reads every column back: Environment is empty for a portal token, and the stored
  // expiry and last use come back as times.
  auto portal = tokenByID(bg, DBAccess::db(*db), 3);
  ASSERT_TRUE(portal) << portal.error().message();
  EXPECT_EQ(portal->Kind, "portal");
  EXPECT_EQ(portal->Environment, "");
  EXPECT_EQ(portal->ExpiresAt, base::Seconds{std::chrono::sys_days{std::chrono::year{2026} / 3 / 3}});
  EXPECT_EQ(portal->LastUsedAt, base::FromCivil(2026, 2, 2, 10, 0, 0, 0, 0));
  auto none = tokenByID(bg, DBAccess::db(*db), 99);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such token: 99");
}

TEST_F(TokensTest, RevokedOnceByItsOwnerOrTheOperator) {
  MustCreate(op, "a@example.com", Request());
  // An unknown id gives ErrNoSuchToken both to a person and to op.
  for (const Caller& who : {Person("b@example.com"), op}) {
    auto unknown = db->RevokeToken(bg, who, 99);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(base::Is(unknown.error(), ErrNoSuchToken));
    EXPECT_EQ(unknown.error().message(), "no such token: 99");
  }
  // Another user's token is reported as missing, with the same message as an unknown id.
  auto others = db->RevokeToken(bg, Person("b@example.com"), 1);
  ASSERT_FALSE(others);
  EXPECT_EQ(others.error().message(), "no such token: 1");

  const std::string before = Dump();
  ASSERT_TRUE(db->DryRun().RevokeToken(bg, op, 1));
  EXPECT_EQ(Dump(), before);

  // The owner revokes the token first. A second revocation an hour later still succeeds, but it
  // keeps the first revoked_at and adds no second token_revoked event.
  ASSERT_TRUE(db->RevokeToken(bg, Person("a@example.com"), 1));
  now += std::chrono::hours(1);
  ASSERT_TRUE(db->RevokeToken(bg, op, 1));
  EXPECT_EQ(Read("SELECT revoked_at FROM tokens"), "2026-03-01T12:34:56Z");
  EXPECT_EQ(Read("SELECT group_concat(actor || '|' || COALESCE(ruc, 'NULL') || '|' || detail, ',') FROM events "
                 "WHERE action = 'token_revoked'"),
            "a@example.com|NULL|1 a@example.com tienda");
  EXPECT_TRUE(tokenByID(bg, DBAccess::db(*db), 1)->Revoked);
}

}  // namespace
}  // namespace tesk::accounts
