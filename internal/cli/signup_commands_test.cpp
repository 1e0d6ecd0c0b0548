// The signup commands, run in this process on files the tests build, with a
// fixed clock and the operator "ana"; rows read back with the sqlite3 CLI.
#include "internal/cli/signup_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/run.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::TempDir;

// One background context shared by every test.
const base::Context bg = base::Context::Background();
// A valid RUC that the tests give a certificate and ledgers.
constexpr std::string_view kRUC = "219999990016";

// Each test gets a fresh temporary directory with an empty master database and empty ledgers and
// certs directories.
class SignupCommandTest : public ::testing::Test {
 protected:
  struct Ran {
    int status;
    std::string out, err;
  };

  // ASSERT_TRUE stops the test if the master database cannot be created.
  void SetUp() override {
    std::filesystem::create_directories(ledgers);
    std::filesystem::create_directories(certs);
    auto db = accounts::Create(path);
    ASSERT_TRUE(db) << db.error().message();
  }

  // Drives cli::Run with the server command table and the fixed dependencies. `text` chooses text
  // output over JSON, and the exit status and both streams are returned for comparison.
  Ran Run(std::vector<std::string> args, bool text) {
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    int status = cli::Run(bg, Server(), args, text, streams, deps);
    return {status, out.str(), err.str()};
  }
  Ran Text(std::vector<std::string> args) { return Run(std::move(args), true); }
  Ran JSON(std::vector<std::string> args) { return Run(std::move(args), false); }

  // Queries go through the sqlite3 command-line program; one trailing newline is dropped so that a
  // single value compares as "0". A failing query is reported but does not stop the test.
  std::string SQL(const std::string& sql) {
    auto r = tesk::testing::RunCommand({"sqlite3", path, sql});
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
  }

  // A signup as the API server writes it; a confirmed one has its emisor
  // and its asker as admin.
  void Signup(int id, std::string_view ruc, std::string_view name, bool confirmed,
              std::string_view expires = "2026-11-20T00:00:00Z") {
    SQL(base::Format("INSERT INTO signups (id, ruc, email, name, electronic, started_at, expires_at, confirmed_at) "
                     "VALUES (%d, '%s', 's%d@example.com', '%s', NULL, '2026-11-07T13:02:11Z', '%s', %s)",
                     id, ruc, id, name, expires, confirmed ? "'2026-11-07T13:05:40Z'" : "NULL"));
    if (!confirmed) return;
    // INSERT OR IGNORE lets two confirmed signups share one emisor row.
    SQL(base::Format("INSERT OR IGNORE INTO emisores VALUES ('%s', 'x'); INSERT INTO users (email, name, added_at) "
                     "VALUES ('s%d@example.com', '', 'x'); INSERT INTO roles SELECT id, '%s', 'admin', '2026-11-07T13:05:40Z' FROM users "
                     "WHERE email = 's%d@example.com'",
                     ruc, id, ruc, id));
  }

  void Ledger(std::string_view ruc, std::string_view env) {
    // The ledger file is named after the RUC and the environment, which is how the listing comes
    // to show that environment among the emisor's ledgers.
    auto l = ledger::Create(ledgers + "/" + std::string(ruc) + "." + std::string(env) + ".sqlite", env, deps.now());
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(l->Close());
  }

  // Written in binary mode so PKCS#12 bytes pass through unchanged.
  void Write(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }

  TempDir dir{"tesk-signup-cli-"};
  std::string path = dir.Join("accounts.sqlite");
  std::string ledgers = dir.Join("emisores");
  std::string certs = dir.Join("certs");
  // The clock reads 2026-11-10T15:00Z, which is 12:00-03:00, the closed_at that the done test
  // expects. The user name becomes the "operator:" value in closed_by.
  Dependencies deps = {
      .now = [] { return base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0); },
      .getenv = [](std::string_view) { return std::string(); },
      .user_name = [] { return std::string("ana"); },
  };
};

// Covers escaping, validity checks on the RUC, a certificate without its password, and lapsed
// signups appearing only under --all.
TEST_F(SignupCommandTest, ListWithCertificatesAndLedgers) {
  const std::vector<std::string> list = {"signup", "list", "--accounts", path, "--ledgers", ledgers, "--certs", certs};
  // An empty database gives the "no signups" line in text and an empty list in JSON.
  EXPECT_EQ(Text(list).out, "no signups\n");
  EXPECT_EQ(JSON(list).out, "{\"ok\":true,\"command\":\"signup list\",\"data\":{\"signups\":[]}}\n");

  Signup(3, kRUC, "CLIENTE DE PRUEBA SRL", true);
  // A RUC that is not valid, with an ESC byte in the name: it gets no certificate even though
  // x.p12 and x.password sit where "../x" would lead, and the name prints escaped.
  Signup(4, "../x", "RARA\x1b SA", false);
  Signup(5, "211111110015", "OTRA SA", true);
  // Expiring on 2026-11-08, before the clock, this signup is lapsed and left out until --all is
  // passed.
  Signup(6, "210000000019", "VIEJA SA", false, "2026-11-08T00:00:00Z");  // lapsed
  // notAfter 2028-11-07T02:59:59Z is 2028-11-06T23:59:59-03:00, with 727 whole days left at the
  // clock.
  auto cert = certs::testing::MakeCert({.subject = {{"CN", "Cliente"}, {"serialNumber", "RUC219999990016"}},
                                        .notAfter = base::FromCivil(2028, 11, 7, 2, 59, 59, 0, 0),
                                        .serial = 0x1A2B3C});
  Write(certs + "/219999990016.p12", certs::testing::P12(cert.get()));
  Write(certs + "/219999990016.password", certs::testing::kUploadPassword);
  // Without its password file this .p12 does not count as an installed certificate.
  Write(certs + "/211111110015.p12", certs::testing::P12(cert.get()));  // its password missing
  Write(dir.Join("x.p12"), certs::testing::P12(cert.get()));              // beside "../x"
  Write(dir.Join("x.password"), certs::testing::kUploadPassword);
  Ledger("211111110015", "testing");
  Ledger("211111110015", "production");

  // Signup 6, being lapsed, is missing here.
  Ran text = Text(list);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "#3 219999990016 CLIENTE DE PRUEBA SRL, s3@example.com, in_progress, certificate until "
            "2028-11-06T23:59:59-03:00, no ledger, since 2026-11-07T10:02:11-03:00\n"
            "#4 ../x RARA\\x1b SA, s4@example.com, pending, no certificate, no ledger, since "
            "2026-11-07T10:02:11-03:00\n"
            "#5 211111110015 OTRA SA, s5@example.com, in_progress, no certificate, ledgers testing,production, since "
            "2026-11-07T10:02:11-03:00\n");
  Ran json = JSON(list);
  // electronic is NULL and closed_at is empty, so neither key appears; environments is empty and
  // is left out too.
  EXPECT_NE(json.out.find("{\"id\":3,\"ruc\":\"219999990016\",\"name\":\"CLIENTE DE PRUEBA SRL\",\"email\":"
                          "\"s3@example.com\",\"status\":\"in_progress\",\"started_at\":\"2026-11-07T10:02:11-03:00\","
                          "\"confirmed_at\":\"2026-11-07T10:05:40-03:00\",\"certificate\":{\"serial\":\"1A2B3C\","
                          "\"valid_to\":\"2028-11-06T23:59:59-03:00\",\"days_left\":727}}"),
            std::string::npos)
      << json.out;

  // A stored 0 shows as "electronic":false once the flag is known.
  SQL("UPDATE signups SET electronic = 0 WHERE id = 6");
  std::vector<std::string> all = list;
  all.push_back("--all");
  Ran every = Text(all);
  EXPECT_EQ(every.out.substr(every.out.find("#6")),
            "#6 210000000019 VIEJA SA, s6@example.com, lapsed, no certificate, no ledger, since "
            "2026-11-07T10:02:11-03:00\n");
  EXPECT_NE(JSON(all).out.find("\"status\":\"lapsed\",\"electronic\":false,"), std::string::npos);
}

// Covers a bad id, an unknown id, a missing ledger, an invalid RUC, a dry run, an unconfirmed
// signup, a signup already closed, and a note.
TEST_F(SignupCommandTest, Done) {
  auto done = [&](std::string id, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"signup", "done", "--accounts", path, "--ledgers", ledgers, "--id", id};
    args.insert(args.end(), more.begin(), more.end());
    return Text(args);
  };
  // Id 0 fails as usage with exit status 2 before any database work.
  Ran zero = done("0");
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "error: --id must be a signup's id, from 1 up\nhint: tesk-server signup list gives the ids\n");
  // An unknown id gives exit status 3, before any ledger is looked for.
  Ran unknown = done("99");
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.err,
            "error: no signup 99 in the master database\nhint: tesk-server signup list --all lists them\n");

  Signup(3, kRUC, "CLIENTE DE PRUEBA SRL", true);
  // With no ledger yet the close is refused with exit status 3 and the row stays open.
  Ran no_ledger = done("3");
  EXPECT_EQ(no_ledger.status, 3);
  EXPECT_EQ(no_ledger.err, "error: emisor 219999990016 has no ledger in " + ledgers +
                               " yet\nhint: make it with tesk-server ledger create, then close the signup\n");
  // The invalid RUC "../x" fails the same way, and still no signup is closed.
  Signup(4, "../x", "RARA SA", true);
  EXPECT_EQ(done("4").status, 3);
  EXPECT_EQ(SQL("SELECT count(*) FROM signups WHERE closed_at IS NOT NULL"), "0");

  Ledger(kRUC, "testing");
  // The dry run prints "would close" and the row stays open.
  Ran dry = done("3", {"--dry-run"});
  EXPECT_EQ(dry.out, "would close signup 3 of 219999990016 CLIENTE DE PRUEBA SRL as done; events closed: 0\n");
  EXPECT_EQ(SQL("SELECT count(*) FROM signups WHERE closed_at IS NOT NULL"), "0");
  Ran closed = done("3");
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out, "closed signup 3 of 219999990016 CLIENTE DE PRUEBA SRL as done; events closed: 0\n");
  // closed_by records the operator name from the dependencies.
  EXPECT_EQ(SQL("SELECT closed_by || ' ' || outcome FROM signups WHERE id = 3"), "operator:ana done");

  // An unconfirmed signup cannot be done; the accounts error comes back with exit status 2.
  Signup(7, kRUC, "CLIENTE DE PRUEBA SRL", false);
  Ran json = JSON({"signup", "done", "--accounts", path, "--ledgers", ledgers, "--id", "7"});
  EXPECT_EQ(json.status, 2);
  EXPECT_NE(json.out.find("\"message\":\"signup 7 was never confirmed, so it cannot be done: invalid\""),
            std::string::npos)
      << json.out;
  // Closing again fails as signup_closed with exit status 4.
  Ran again = done("3", {"--note", "otra vez"});
  EXPECT_EQ(again.status, 4);
  EXPECT_EQ(again.err, "error: the signup is closed already: signup 3 is done\nhint: tesk-server signup list --all "
                       "shows how it was closed\n");

  // Reopened directly in SQL so the JSON of a fresh close can be checked; the note " ok " comes
  // back as "ok".
  SQL("UPDATE signups SET closed_at = NULL, outcome = NULL WHERE id = 3");
  Ran note = JSON({"signup", "done", "--accounts", path, "--ledgers", ledgers, "--id", "3", "--note", " ok "});
  EXPECT_EQ(note.out,
            "{\"ok\":true,\"command\":\"signup done\",\"data\":{\"signup\":{\"id\":3,\"ruc\":\"219999990016\","
            "\"name\":\"CLIENTE DE PRUEBA SRL\",\"email\":\"s3@example.com\",\"status\":\"done\",\"started_at\":"
            "\"2026-11-07T10:02:11-03:00\",\"confirmed_at\":\"2026-11-07T10:05:40-03:00\",\"closed_at\":"
            "\"2026-11-10T12:00:00-03:00\",\"closed_by\":\"operator:ana\",\"note\":\"ok\",\"environments\":"
            "[\"testing\"]},\"events_closed\":[]}}\n");
}

// A discard revokes every role on the emisor and records the discard in the audit events.
TEST_F(SignupCommandTest, Discard) {
  Signup(4, "211111110015", "OTRA SA", true);
  // Two more users with view roles, so the discard has three roles to revoke.
  SQL("INSERT INTO users (email, name, added_at) VALUES ('b@example.com', '', 'x'), ('c@example.com', '', 'x');"
      "INSERT INTO roles SELECT id, '211111110015', 'view', '2026-11-08T00:00:00Z' FROM users WHERE email <> "
      "'s4@example.com'");
  auto discard = [&](std::string reason, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"signup", "discard", "--accounts", path, "--id", "4", "--reason", reason};
    args.insert(args.end(), more.begin(), more.end());
    return Text(args);
  };
  Ran blank = discard("  ");
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err, "error: --reason must not be empty\nhint: say why it does not go on\n");

  // Role and event counts are taken before the dry run to show it changes neither.
  const std::string before = SQL("SELECT count(*) FROM roles") + SQL("SELECT count(*) FROM events");
  Ran dry = discard("not theirs", {"--dry-run"});
  EXPECT_EQ(dry.out, "would close signup 4 of 211111110015 OTRA SA as discarded; events closed: 0\n");
  EXPECT_EQ(SQL("SELECT count(*) FROM roles") + SQL("SELECT count(*) FROM events"), before);

  // The reason is stored trimmed, as the signup_discarded audit detail shows.
  Ran done = discard(" not theirs ");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "closed signup 4 of 211111110015 OTRA SA as discarded; events closed: 0\n");
  EXPECT_EQ(SQL("SELECT count(*) FROM roles"), "0");
  EXPECT_EQ(SQL("SELECT group_concat(action || ' ' || detail, ',') FROM events"),
            "role_revoked b@example.com,role_revoked c@example.com,role_revoked s4@example.com,"
            "signup_discarded signup 4: not theirs");
}

// Covers the --days checks, a dry run, a real purge and a second run that finds nothing.
TEST_F(SignupCommandTest, Purge) {
  auto purge = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"signup", "purge", "--accounts", path};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, false);
  };
  // 0 days fails as usage with the default named in the hint.
  Ran zero = purge({"--days", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_NE(zero.out.find("\"message\":\"--days must be 1 or more\",\"hint\":\"pass a number of days; 7 when left "
                          "out\""),
            std::string::npos);
  // This many days overflows the cut-off arithmetic and fails as usage.
  Ran huge = purge({"--days", "9000000000000"});
  EXPECT_EQ(huge.status, 2) << huge.out;

  Signup(12, kRUC, "VIEJA SA", false, "2026-11-08T00:00:00Z");
  // Signup 12 started before the 2026-11-03T15:00Z cut-off. Of its three audit lines, "signup 12"
  // and "signup 12: VIEJA SA" go with it, while "signup 123" stays, so Events is 2.
  SQL("UPDATE signups SET started_at = '2026-11-01T00:00:00Z' WHERE id = 12;"
      "INSERT INTO logins (email, client, device, link_hash, started_at, expires_at, signup_id) VALUES "
      "('s12@example.com', 'portal', 'd', 'h', 't', 't', 12);"
      "INSERT INTO events (at, actor, action, ruc, detail) VALUES ('t', 'api', 'signup_started', NULL, 'signup 12'),"
      "('t', 'api', 'signup_started', NULL, 'signup 12: VIEJA SA'), ('t', 'api', 'signup_started', NULL, "
      "'signup 123')");
  // The dry run reports the counts while the signup row stays.
  Ran dry = purge({"--dry-run"});
  EXPECT_EQ(dry.out,
            "{\"ok\":true,\"command\":\"signup purge\",\"data\":{\"Signups\":1,\"Logins\":1,\"Events\":2,\"days\":7,"
            "\"events_redacted\":[],\"events_closed\":[],\"dry_run\":true}}\n");
  EXPECT_EQ(SQL("SELECT count(*) FROM signups"), "1");
  Ran done = purge({});
  EXPECT_EQ(done.out,
            "{\"ok\":true,\"command\":\"signup purge\",\"data\":{\"Signups\":1,\"Logins\":1,\"Events\":2,\"days\":7,"
            "\"events_redacted\":[],\"events_closed\":[]}}\n");
  // Left are the unrelated "signup 123" line and the audit line the purge wrote, naming its
  // cut-off.
  EXPECT_EQ(SQL("SELECT group_concat(detail, ',') FROM events"),
            "signup 123,1 signup never confirmed, started before 2026-11-03T15:00:00Z");
  // A second run finds nothing left to delete.
  EXPECT_EQ(Text({"signup", "purge", "--accounts", path}).out,
            "deleted 0 signups never confirmed in 7 days, 0 logins and 0 audit lines; redacted 0 requests and closed "
            "0\n");
}

// An operations database beside the master one, with events as the API
// server and the checks raise them.
class SignupOpsTest : public SignupCommandTest {
 protected:
  // Adds the ops directory and an empty operations database to the base fixture.
  void SetUp() override {
    SignupCommandTest::SetUp();
    std::filesystem::create_directories(dir.Join("ops"));
    auto db = opslog::DB::Open(ops);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Close());
  }

  // Raises an event opened a week ago; its id.
  int64_t Raise(std::string_view source, std::string_view scope, std::string_view kind, std::string_view subject) {
    auto db = opslog::DB::Open(ops);
    EXPECT_TRUE(db);
    auto e = db->Raise(bg, source, scope, kind, subject, "message", "aviso", base::FromCivil(2026, 11, 3, 0, 0, 0, 0, 0));
    EXPECT_TRUE(e) << e.error().message();
    return e ? e->ID : 0;
  }
  // Resolves one event on 2026-11-04, so the commands see it as already closed.
  void ResolveEvent(int64_t id) {
    auto db = opslog::DB::Open(ops);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Resolve(bg, {id}, base::FromCivil(2026, 11, 4, 0, 0, 0, 0, 0)));
  }
  std::vector<opslog::Event> Events() {
    auto db = opslog::DB::Open(ops);
    EXPECT_TRUE(db);
    auto all = db->Events(bg, base::Time{});
    EXPECT_TRUE(all);
    return all ? *all : std::vector<opslog::Event>{};
  }
  // The ids of the open events.
  std::vector<int64_t> Open() {
    std::vector<int64_t> out;
    for (const auto& e : Events()) {
      if (e.Open()) out.push_back(e.ID);
    }
    return out;
  }

  std::string ops = dir.Join("ops/ops.sqlite");
};

// Closing a signup closes the open signup-source events scoped to its RUC, whatever their kind or
// subject.
TEST_F(SignupOpsTest, ClosingASignupClosesItsOpenSignupEvents) {
  Signup(4, "211111110015", "OTRA SA", true);
  const int64_t requested = Raise("signup", "211111110015", "signup_requested", "signup 4");
  const int64_t certificate = Raise("signup", "211111110015", "certificate_uploaded", "signup 4");
  const int64_t other_ruc = Raise("signup", kRUC, "signup_requested", "signup 3");
  const int64_t chat = Raise("chat", "211111110015", "question", "x");
  const int64_t ended = Raise("signup", "211111110015", "signup_requested", "signup 2");
  ResolveEvent(ended);
  const std::vector<std::string> discard = {"signup", "discard", "--accounts", path, "--id", "4",
                                            "--reason", "not theirs", "--ops", ops};

  // The dry run names the two events it would close and leaves them open.
  std::vector<std::string> dry = discard;
  dry.push_back("--dry-run");
  Ran would = JSON(dry);
  EXPECT_EQ(would.status, 0) << would.out;
  EXPECT_NE(would.out.find(base::Format("\"events_closed\":[%d,%d],\"dry_run\":true", requested, certificate)),
            std::string::npos)
      << would.out;
  // The other RUC's request and the chat event stay open; the already-resolved request is not
  // listed.
  EXPECT_EQ(Open(), (std::vector<int64_t>{requested, certificate, other_ruc, chat}));
  EXPECT_EQ(SQL("SELECT count(*) FROM signups WHERE closed_at IS NOT NULL"), "0");

  Ran closed = Text(discard);
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out, "closed signup 4 of 211111110015 OTRA SA as discarded; events closed: 2\n");
  EXPECT_EQ(Open(), (std::vector<int64_t>{other_ruc, chat}));
}

// With --ops pointing into a missing directory, both commands fail with exit status 5 after their
// accounts change has been committed.
TEST_F(SignupOpsTest, AMissingOpsDirectoryFailsAfterTheChangeIsDone) {
  Signup(3, kRUC, "CLIENTE DE PRUEBA SRL", true);
  Ledger(kRUC, "testing");
  Ran done = Text({"signup", "done", "--accounts", path, "--ledgers", ledgers, "--id", "3", "--ops",
                   dir.Join("nowhere/ops.sqlite")});
  EXPECT_EQ(done.status, 5);
  EXPECT_TRUE(done.err.starts_with("error: ")) << done.err;
  // The signup stays done despite the failure.
  EXPECT_EQ(SQL("SELECT outcome FROM signups WHERE id = 3"), "done");

  Signup(12, "210000000019", "VIEJA SA", false, "2026-11-08T00:00:00Z");
  SQL("UPDATE signups SET started_at = '2026-11-01T00:00:00Z' WHERE id = 12");
  Ran purged = JSON({"signup", "purge", "--accounts", path, "--ops", dir.Join("nowhere/ops.sqlite")});
  EXPECT_EQ(purged.status, 5);
  EXPECT_NE(purged.out.find("\"code\":\"ops_directory_missing\""), std::string::npos) << purged.out;
  // The purged signup stays deleted despite the failure.
  EXPECT_EQ(SQL("SELECT count(*) FROM signups WHERE id = 12"), "0");
}

// Covers deleted, confirmed, pending, lapsed, unknown and already-resolved requests, plus events
// that must be passed over.
TEST_F(SignupOpsTest, PurgeRedactsTheDeletedRequestsAndClosesThoseNoLongerPending) {
  Signup(12, "210000000019", "VIEJA SA", false, "2026-11-08T00:00:00Z");  // purged
  SQL("UPDATE signups SET started_at = '2026-11-01T00:00:00Z' WHERE id = 12");
  Signup(13, kRUC, "CONFIRMADA SA", true);                                  // in_progress
  Signup(14, "211111110015", "PENDIENTE SA", false);                        // pending
  Signup(15, "212222220011", "VENCIDA SA", false, "2026-11-09T00:00:00Z");  // lapsed, too recent to purge
  const int64_t deleted = Raise("signup", "210000000019", "signup_requested", "signup 12");
  const int64_t confirmed = Raise("signup", kRUC, "signup_requested", "signup 13");
  const int64_t pending = Raise("signup", "211111110015", "signup_requested", "signup 14");
  const int64_t lapsed = Raise("signup", "212222220011", "signup_requested", "signup 15");
  // Signup 99 does not exist, so its open request counts as not pending and is closed.
  const int64_t gone = Raise("signup", "", "signup_requested", "signup 99");
  const int64_t ended = Raise("signup", kRUC, "signup_requested", "signup 130");
  ResolveEvent(ended);
  // Passed over: another kind, another source, a subject that names no signup.
  const int64_t other_kind = Raise("signup", kRUC, "certificate_uploaded", "signup 13");
  const int64_t other_source = Raise("chat", "", "signup_requested", "signup 13");
  const int64_t odd_subject = Raise("signup", "", "signup_requested", "signup 13b");

  const std::vector<std::string> purge = {"signup", "purge", "--accounts", path, "--ops", ops};
  std::vector<std::string> dry = purge;
  dry.push_back("--dry-run");
  const std::vector<opslog::Event> before = Events();
  Ran would = JSON(dry);
  // Only the deleted signup's request is redacted. The confirmed, lapsed and unknown ones are
  // closed, while the pending one stays open.
  EXPECT_EQ(would.out, base::Format("{\"ok\":true,\"command\":\"signup purge\",\"data\":{\"Signups\":1,\"Logins\":0,"
                                    "\"Events\":0,\"days\":7,\"events_redacted\":[%d],\"events_closed\":[%d,%d,%d],"
                                    "\"dry_run\":true}}\n",
                                    deleted, confirmed, lapsed, gone));
  // The dry run leaves the operations events exactly as they were.
  EXPECT_EQ(Events(), before);

  Ran done = Text(purge);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out,
            "deleted 1 signup never confirmed in 7 days, 0 logins and 0 audit lines; redacted 1 request and closed "
            "3\n");
  // Besides the pending request, only the events passed over stay open.
  EXPECT_EQ(Open(), (std::vector<int64_t>{pending, other_kind, other_source, odd_subject}));
  for (const auto& e : Events()) {
    if (e.ID != deleted) continue;
    EXPECT_EQ(e.Message, "signup 12, never confirmed, was deleted after 7 days");
    EXPECT_EQ(e.Notice, "El alta 12 nunca se confirmó y se borró a los 7 días, con su correo y su razón social.");
    // The redacted event is also resolved at the clock's time.
    EXPECT_EQ(e.ResolvedAt, deps.now());
  }
  // A later run closes nothing more and redacts nothing again.
  EXPECT_NE(JSON(purge).out.find("\"events_redacted\":[],\"events_closed\":[]"), std::string::npos);
}

}  // namespace
}  // namespace tesk::cli
