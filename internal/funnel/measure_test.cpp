// Measure over real files: the four databases made by their own openers and
// filled as the API server, the chat and the billing run leave them, a
// certificates directory and ledgers made by package ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/billingdb/billingdb.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/funnel/funnel.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::funnel {
namespace {

using tesk::testing::TempDir;

// One background context, shared by every call in these tests.
const base::Context bg = base::Context::Background();

// A civil instant at a fixed offset of -10800 seconds, which is UTC−3, in 2026 and at noon unless
// an hour is given. Expected strings therefore end in "-03:00".
base::Time UY(int month, int day, int hour = 12) { return base::FromCivil(2026, month, day, hour, 0, 0, 0, -10800); }
// The text form that these helpers write into every database column.
std::string St(base::Time t) { return base::FormatRFC3339(t, 0); }

// A to F and Lapsed are used as valid RUCs. "../x" in Journey is the invalid one.
constexpr std::string_view A = "219999990016", B = "211111110015", C = "213333330018", D = "214444440014",
                           E = "215555550010", F = "216666660017", Lapsed = "210000000019";

class MeasureTest : public ::testing::Test {
 protected:
  // Each database is made once by its own opener, so its tables exist before Exec inserts rows as
  // another program would. The accounts clock is fixed at 10-01.
  void SetUp() override {
    std::filesystem::create_directories(src.Ledgers);
    std::filesystem::create_directories(src.Certs);
    auto accounts = accounts::Create(src.Accounts, [] { return UY(10, 1); });
    ASSERT_TRUE(accounts) << accounts.error().message();
    ASSERT_TRUE(accounts->Close());
    auto chat = chatlog::DB::Open(src.Chat);
    ASSERT_TRUE(chat) << chat.error().message();
    ASSERT_TRUE(chat->Close());
    auto billing = billingdb::Open(src.Billing);
    ASSERT_TRUE(billing) << billing.error().message();
    ASSERT_TRUE(billing->Close());
    auto ops = opslog::DB::Open(src.Ops);
    ASSERT_TRUE(ops) << ops.error().message();
    ASSERT_TRUE(ops->Close());
  }

  // Runs `sql` with `args` on the database at `path`, as another program.
  template <class... Args>
  void Exec(const std::string& path, std::string_view sql, const Args&... args) {
    // A separate connection, opened and closed for each statement, so that Measure later opens a
    // file with nothing of the test's held open.
    auto db = sys::Database::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto r = db->Exec(bg, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
    ASSERT_TRUE(db->Close());
  }

  // A signup as the API server writes it; zero instants are NULL.
  void Signup(int64_t id, std::string_view ruc, std::string_view name, base::Time started, base::Time confirmed,
              base::Time closed = {}, std::string_view outcome = "") {
    // Zero instants become NULL. expires_at is always seven days after the start, and closed_by is
    // set only when an outcome is given.
    auto null = [](base::Time t) { return t == base::Time{} ? std::optional<std::string>() : St(t); };
    auto out = outcome.empty() ? std::optional<std::string>() : std::string(outcome);
    Exec(src.Accounts,
         "INSERT INTO signups (id, ruc, email, name, started_at, expires_at, confirmed_at, closed_at, closed_by, "
         "outcome) VALUES (?, ?, 'x@example.com', ?, ?, ?, ?, ?, ?, ?)",
         id, ruc, name, St(started), St(started + std::chrono::hours(7 * 24)), null(confirmed), null(closed),
         outcome.empty() ? std::optional<std::string>() : std::string("operator:ana"), out);
  }

  // A detail containing "replacing" marks a replacement, which master skips when it finds the
  // first certificate.
  void CertificateInstalled(std::string_view ruc, base::Time at, std::string_view detail) {
    Exec(src.Accounts, "INSERT INTO events (at, actor, action, ruc, detail) VALUES (?, 'a@x.uy', 'certificate_installed', ?, ?)",
         St(at), ruc, detail);
  }

  // The source defaults to "signup". Any other source is dropped by operations.
  void Requested(std::string_view subject, base::Time at, std::string_view source = "signup") {
    Exec(src.Ops,
         "INSERT INTO events (source, scope, kind, subject, audience, message, notice, opened_at, seen_at) "
         "VALUES (?, '', 'signup_requested', ?, 'orvalia', 'm', 'n', ?, ?)",
         source, subject, St(at), St(at));
  }

  // With paid_at_all set, a paid attempt is also written. max(id) links it to the most recently
  // saved card.
  void Card(std::string_view ruc, base::Time saved, bool paid_at_all = false, base::Time paid = {}) {
    Exec(src.Billing,
         "INSERT INTO cards (ruc, token, brand, last4, expiry_month, expiry_year, email, saved_at, saved_by) "
         "VALUES (?, 't', 'VI', '1111', 12, 2030, 'p@x.uy', ?, 'a@x.uy')",
         ruc, St(saved));
    if (!paid_at_all) return;
    Exec(src.Billing,
         "INSERT INTO attempts (ruc, period_start, number, order_id, amount, card_id, started_at, started_by, "
         "status, settled_at) SELECT ?, '2026-11-01', 1, 'o-' || ?, '1218.78', max(id), ?, 'billing', 'paid', ? "
         "FROM cards",
         ruc, ruc, St(paid), St(paid));
  }

  // The file name is RUC.environment.sqlite under the ledgers directory. Number 2 is signed ten
  // days before number 1, so the earliest signing and the lowest number point to different
  // instants.
  void Ledger(std::string_view ruc, std::string_view env, base::Time made, base::Time first_cfe = {}) {
    auto l = ledger::Create(src.Ledgers + "/" + std::string(ruc) + "." + std::string(env) + ".sqlite", env, made);
    ASSERT_TRUE(l) << l.error().message();
    if (first_cfe != base::Time{}) {
      ASSERT_TRUE(ledger::testing::InsertCFE(*l, {.Number = 1, .SignedAt = first_cfe}));
      ASSERT_TRUE(ledger::testing::InsertCFE(*l, {.Number = 2, .SignedAt = first_cfe - std::chrono::hours(24 * 10)}));
    }
    ASSERT_TRUE(l->Close());
  }

  // A certificate on file is a RUC.p12 file in the certificates directory.
  void CertOnFile(std::string_view ruc) { tesk::testing::WriteFile(src.Certs + "/" + std::string(ruc) + ".p12", "p12"); }

  // The visitors' chat: two conversations in the span (three messages, one
  // answer offering the signup, one answer wiped) and one before it.
  void Chat() {
    // ?1 is 11-03, inside the span, and ?2 is 10-01, before it, so thread 3 falls outside the
    // span. The assistant row with NULL content is the wiped answer. Every statement is given both
    // arguments.
    const std::string sql =
        "INSERT INTO threads (id, visitor, environment, created_at) VALUES (1, 'v1', '', ?1), (2, 'v2', '', ?1), "
        "(3, 'v3', '', ?2);"
        "INSERT INTO sessions (id, thread_id, started_at, prompt_version, model) VALUES (1, 1, ?1, 'p', 'm'), "
        "(2, 2, ?1, 'p', 'm'), (3, 3, ?2, 'p', 'm');"
        "INSERT INTO messages (thread_id, session_id, kind, content, created_at) VALUES "
        "(1, 1, 'person', '{}', ?1), (1, 1, 'person', '{}', ?1), "
        "(1, 1, 'assistant', '{\"content\":[{\"type\":\"tool_use\",\"name\":\"sign_up\"}]}', ?1), "
        "(2, 2, 'person', '{}', ?1), (2, 2, 'assistant', NULL, ?1), (3, 3, 'person', '{}', ?2)";
    auto db = sys::Database::Open(src.Chat);
    ASSERT_TRUE(db);
    // The statements are split on ";" so each one runs by itself.
    for (auto stmt : base::Split(sql, ";")) {
      auto r = db->Exec(bg, stmt, St(UY(11, 3)), St(UY(10, 1)));
      ASSERT_TRUE(r) << stmt << ": " << r.error().message();
    }
    ASSERT_TRUE(db->Close());
  }

  // Every signup case of the journey, over the span of 2026-11-02 to
  // 2026-11-08.
  void Journey() {
    Chat();
    // A: confirmed before the span, everything done; its first certificate
    // came before the span and a replacement in it.
    Signup(1, A, "CLIENTE DE PRUEBA SRL", UY(10, 20), UY(10, 21));
    CertificateInstalled(A, UY(10, 22), "serial 01");
    CertificateInstalled(A, UY(11, 4), "serial 02 replacing serial 01");
    CertOnFile(A);
    Card(A, UY(11, 3), true, UY(11, 6));
    Ledger(A, "production", UY(10, 25), UY(11, 5));
    Ledger(A, "testing", UY(11, 4));  // made in the span, after the production one
    // B: started before the span, asked for again and confirmed in it; two
    // first uploads, the earlier before the span.
    Signup(2, B, "OTRA SA", UY(10, 30), UY(11, 3));
    Requested("signup 2", UY(11, 3));
    CertificateInstalled(B, UY(11, 1), "serial 0A");
    CertificateInstalled(B, UY(11, 5), "serial 0B");
    CertOnFile(B);
    Card(B, UY(11, 4));
    // C: started, asked for and confirmed in the span, certificate in it.
    Signup(3, C, "TERCERA SRL", UY(11, 4), UY(11, 4));
    Requested("signup 3", UY(11, 4));
    CertificateInstalled(C, UY(11, 5), "serial 0C");
    CertOnFile(C);
    // D: its ledger made and its signup closed done in the span.
    Signup(4, D, "CUARTA SA", UY(11, 5), UY(11, 5), UY(11, 7), "done");
    Ledger(D, "production", UY(11, 6));
    // E: pending; one that lapsed; one whose RUC names nothing.
    Signup(5, E, "QUINTA SA", UY(11, 6), {});
    Signup(6, Lapsed, "VIEJA SA", UY(10, 1), {});
    Requested("signup 6", UY(10, 1));
    // An RUC that is not valid, with a control character in its name. x.p12 lies at the
    // directory's root, where a path built from "../x" under certs would lead. Because the RUC is
    // refused before any lookup, signup 7 still waits for a certificate.
    Signup(7, "../x", "RARA\x1b SA", UY(11, 7), UY(11, 7));
    tesk::testing::WriteFile(dir.Join("x.p12"), "p12");
    // F: discarded in the span.
    Signup(8, F, "DESCARTADA SA", UY(11, 2, 0), UY(11, 2), UY(11, 8), "discarded");
    // A signup the purge deleted, a subject that is no signup, another kind.
    Requested("signup 99", UY(11, 5));
    Requested("signup abc", UY(11, 5));
    Requested("12", UY(11, 5), "unit");
  }

  // The span is 11-02 00:00 to 11-09 00:00, measured at now.
  base::Result<Report> Run() { return Measure(bg, src, UY(11, 2, 0), UY(11, 9, 0), now); }

  TempDir dir{"tesk-funnel-"};
  Sources src{.Accounts = dir.Join("accounts.sqlite"),
              .Chat = dir.Join("chat.sqlite"),
              .Billing = dir.Join("billing.sqlite"),
              .Ledgers = dir.Join("emisores"),
              .Certs = dir.Join("certs"),
              .Ops = dir.Join("ops.sqlite")};
  // Falls inside the span and after every instant that Journey writes.
  base::Time now = UY(11, 8, 15);
};

// Every path lies under a directory that does not exist. The notes come in Measure's order, and
// the check of dir/no proves that opening created nothing.
TEST_F(MeasureTest, MissingSources) {
  const Sources none{.Accounts = dir.Join("no/accounts.sqlite"),
                     .Chat = dir.Join("no/chat.sqlite"),
                     .Billing = dir.Join("no/billing.sqlite"),
                     .Ledgers = dir.Join("no/emisores"),
                     .Certs = dir.Join("no/certs"),
                     .Ops = dir.Join("no/ops.sqlite")};
  auto r = Measure(bg, none, UY(11, 2, 0), UY(11, 9, 0), now);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(Moved(*r));
  EXPECT_TRUE(r->Open.empty());
  EXPECT_EQ(r->Notes, (std::vector<std::string>{
                          "the chat's database " + none.Chat + " does not exist: its steps count zero",
                          "the master database " + none.Accounts + " does not exist: its steps count zero",
                          "the operation's database " + none.Ops + " does not exist: its steps count zero",
                          "the certificates' directory " + none.Certs + " does not exist: its steps count zero",
                          "the billing's database " + none.Billing + " does not exist: its steps count zero",
                          "the ledgers' directory " + none.Ledgers + " does not exist: its steps count zero",
                      }));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("no")));

  // Default Sources have every path empty, which produces the "was not given" notes instead.
  auto empty = Measure(bg, {}, UY(11, 2, 0), UY(11, 9, 0), now);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Notes, (std::vector<std::string>{
                              "the chat's database was not given: its steps count zero",
                              "the master database was not given: its steps count zero",
                              "the operation's database was not given: its steps count zero",
                              "the certificates' directory was not given: its steps count zero",
                              "the billing's database was not given: its steps count zero",
                              "the ledgers' directory was not given: its steps count zero",
                          }));
}

TEST_F(MeasureTest, Journey) {
  Journey();
  std::map<std::string, std::string> before;
  // Byte snapshots taken before Run, compared afterwards to show that the measure writes to no
  // source.
  for (const std::string& path : {src.Accounts, src.Chat, src.Billing, src.Ops}) before[path] = tesk::testing::ReadFile(path);
  for (const auto& entry : std::filesystem::directory_iterator(src.Ledgers)) {
    // Not an -shm, the readers' shared memory, which every reader writes.
    if (entry.path().string().ends_with("-shm")) continue;
    before[entry.path().string()] = tesk::testing::ReadFile(entry.path().string());
  }

  auto r = Run();
  ASSERT_TRUE(r) << r.error().message();
  const Steps& s = r->Steps;
  EXPECT_EQ(s.VisitorConversations, 2);
  EXPECT_EQ(s.VisitorMessages, 3);
  EXPECT_EQ(s.VisitorSignUps, 1);
  EXPECT_EQ(s.SignupsRequested, 7);  // 2, 3, 4, 5, 7, 8 and the deleted 99
  EXPECT_EQ(s.SignupsConfirmed, 5);  // 2, 3, 4, 7, 8
  EXPECT_EQ(s.Certificates, 1);      // C only
  EXPECT_EQ(s.Cards, 2);
  EXPECT_EQ(s.Ledgers, 1);           // D only
  EXPECT_EQ(s.SignupsDone, 1);
  EXPECT_EQ(s.FirstInvoices, 1);
  EXPECT_EQ(s.FirstCharges, 1);
  EXPECT_EQ(s.SignupsDiscarded, 1);

  std::vector<std::string> open;
  // Each open signup is flattened to one line, so the whole list compares at once.
  for (const OpenSignup& o : r->Open) open.push_back(base::Format("%d %s %s %s", o.ID, o.RUC, o.WaitingFor, o.Since));
  EXPECT_EQ(open, (std::vector<std::string>{
                      "1 219999990016 close 2026-10-20T12:00:00-03:00",
                      "2 211111110015 ledger 2026-10-30T12:00:00-03:00",
                      "3 213333330018 card 2026-11-04T12:00:00-03:00",
                      "5 215555550010 confirmation 2026-11-06T12:00:00-03:00",
                      "7 ../x certificate 2026-11-07T12:00:00-03:00",
                  }));
  EXPECT_EQ(r->Notes, (std::vector<std::string>{
                          "1 visitor's conversation of the span was wiped by the chat purge: whether the chat "
                          "asked for its signup is not known, and visitor_sign_ups leaves it out"}));

  // Nothing was written: every database has the bytes it had.
  for (const auto& [path, bytes] : before) EXPECT_EQ(tesk::testing::ReadFile(path), bytes) << path;

  // Without the billing database no emisor has a card.
  Sources noBilling = src;
  // An empty path skips billing rather than failing. Its note is the last one because the ledgers
  // step after it is present and adds none.
  noBilling.Billing = "";
  auto nb = Measure(bg, noBilling, UY(11, 2, 0), UY(11, 9, 0), now);
  ASSERT_TRUE(nb) << nb.error().message();
  EXPECT_EQ(nb->Steps.Cards, 0);
  EXPECT_EQ(nb->Steps.FirstCharges, 0);
  EXPECT_EQ(nb->Waiting.Card, 3);
  EXPECT_EQ(nb->Waiting.Close + nb->Waiting.Ledger, 0);
  EXPECT_EQ(nb->Notes.back(), "the billing's database was not given: its steps count zero");
}

// Starts from a working setup in which A is confirmed, so the ledgers step visits A. Each case
// breaks one source and must end the measure with that source's prefix.
TEST_F(MeasureTest, FailuresEndTheMeasure) {
  Signup(1, A, "CLIENTE DE PRUEBA SRL", UY(10, 20), UY(10, 21));
  const std::string junk = dir.Join("junk.sqlite");
  tesk::testing::WriteFile(junk, "not a database at all, not even close to one");
  struct Case {
    std::string name;
    std::function<void(Sources&)> change;
    std::string prefix;
  };
  // "chat directory" points at an existing directory: it passes present and fails on open. The two
  // ledger cases run last and share the ledgers directory, so the broken case first removes the
  // unnamed file that the previous case left behind.
  const std::vector<Case> cases = {
      {"chat", [&](Sources& s) { s.Chat = junk; }, "the chat's database: "},
      {"chat directory", [&](Sources& s) { s.Chat = s.Certs; }, "the chat's database: "},
      {"accounts", [&](Sources& s) { s.Accounts = junk; }, "the master database: "},
      {"ops", [&](Sources& s) { s.Ops = junk; }, "the operation's database: "},
      {"billing", [&](Sources& s) { s.Billing = junk; }, "the billing's database: "},
      {"unnamed ledger",
       [&](Sources&) { tesk::testing::WriteFile(src.Ledgers + "/" + std::string(A) + ".sqlite", ""); },
       "the ledgers of 219999990016: a ledger is named without its DGI environment: rename "},
      {"broken ledger",
       [&](Sources&) {
         std::filesystem::remove(src.Ledgers + "/" + std::string(A) + ".sqlite");
         tesk::testing::WriteFile(src.Ledgers + "/" + std::string(A) + ".production.sqlite", "junk");
       },
       "the production ledger of 219999990016: "},
  };
  for (const Case& c : cases) {
    Sources s = src;
    c.change(s);
    auto r = Measure(bg, s, UY(11, 2, 0), UY(11, 9, 0), now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.name << ": " << r.error().message();
  }
  // Measure's failed opens left the junk file byte for byte as it was.
  EXPECT_EQ(tesk::testing::ReadFile(junk), "not a database at all, not even close to one");
}

}  // namespace
}  // namespace tesk::funnel
