// The ops commands on an operations database in a temporary directory, run
// in this process with a fixed clock.
#include "internal/cli/ops_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cli/run.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/ops.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/notify/testing.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/filling_disk.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

const base::Context bg = base::Context::Background();

class OpsCommandTest : public ::testing::Test {
 protected:
  struct Ran {
    int status;
    std::string out, err;
  };

  Ran Run(std::vector<std::string> args, bool text = true, std::string input = "") {
    args.push_back("--ops");
    args.push_back(path);
    StringReader in(std::move(input));
    StringWriter out, err;
    Streams streams{in, out, err};
    int status = cli::Run(bg, Server(), args, text, streams, deps);
    return {status, out.str(), err.str()};
  }

  std::vector<opslog::Event> Open() {
    auto db = opslog::DB::Open(path);
    EXPECT_TRUE(db);
    auto open = db->OpenEvents(bg, "");
    EXPECT_TRUE(open);
    return open ? *open : std::vector<opslog::Event>{};
  }

  tesk::testing::TempDir dir{"tesk-ops-cli-"};
  std::string path = dir.Join("ops.sqlite");
  Dependencies deps = {
      .now = [] { return base::FromCivil(2026, 11, 7, 15, 0, 0, 0, 0); },
      .getenv = [](std::string_view) { return std::string(); },
  };
};

TEST_F(OpsCommandTest, ListAndItsRefusals) {
  path = dir.Join("missing/ops.sqlite");
  Ran missing = Run({"ops", "list"});
  EXPECT_EQ(missing.status, 5);
  EXPECT_TRUE(missing.err.ends_with(
      "\nhint: check the --ops path and that its disk is mounted; on the server the directory is /data/ops\n"))
      << missing.err;
  EXPECT_NE(missing.err.find(dir.Join("missing")), std::string::npos);
  // A folder given for the database is told as what it is.
  path = dir.path();
  Ran folder = Run({"ops", "list"});
  EXPECT_EQ(folder.status, 2);
  EXPECT_EQ(folder.err, "error: --ops " + dir.path() +
                            " is a directory, not the operation's database\nhint: give the database's file, which is "
                            "created when absent; on the server it is /data/ops/ops.sqlite\n");

  path = dir.Join("ops.sqlite");
  EXPECT_EQ(Run({"ops", "list"}).out, "no events\n");
  EXPECT_EQ(Run({"ops", "list"}, false).out, "{\"ok\":true,\"command\":\"ops list\",\"data\":{\"events\":[]}}\n");
  Ran negative = Run({"ops", "list", "--days", "-1"});
  EXPECT_EQ(negative.status, 2);
  EXPECT_EQ(negative.err, "error: --days -1 must not be negative\nhint: e.g. --days 30\n");

  // An event opened three weeks ago and closed a week later is listed only
  // with --days 0.
  {
    auto db = opslog::DB::Open(path);
    ASSERT_TRUE(db);
    const base::Time then = deps.now() - std::chrono::hours(24 * 21);
    auto e = db->Raise(bg, "unit", "", "unit_failed", "old.service", "m", "n", then);
    ASSERT_TRUE(e);
    ASSERT_TRUE(db->Resolve(bg, {e->ID}, then + std::chrono::hours(24 * 7)));
  }
  EXPECT_EQ(Run({"ops", "list"}).out, "no events\n");
  EXPECT_EQ(Run({"ops", "list", "--days", "0"}).out,
            "#1 server unit_failed (old.service) from unit, since 2026-10-17T12:00:00-03:00, resolved "
            "2026-10-24T12:00:00-03:00, not told: m\n");
  EXPECT_EQ(Run({"ops", "list", "--days", "9223372036854775807"}).status, 0);
}

TEST_F(OpsCommandTest, Raise) {
  Ran wrong = Run({"ops", "raise", "--kind", "backup_stale", "--subject", "X"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "error: unit raises no event of kind \"backup_stale\"\nhint: the kinds of unit: unit_failed\n");
  Ran blank = Run({"ops", "raise", "--source", "host-check", "--kind", " backup_stale ", "--subject", "  "});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err.substr(0, blank.err.find('\n')), "error: an event of kind backup_stale needs a subject");
  EXPECT_FALSE(std::filesystem::exists(path));

  Ran dry = Run({"ops", "raise", "--source", "host-check", "--kind", "backup_stale", "--subject", "X", "--dry-run"},
                false);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("\"events\":[{\"id\":0,\"source\":\"host-check\",\"kind\":\"backup_stale\",\"subject\":\"X\","
                         "\"audience\":\"orvalia\""),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("\"opened_at\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(dry.out.find("\"dry_run\":true"), std::string::npos);
  EXPECT_TRUE(Open().empty());

  const std::vector<std::string> raise = {"ops", "raise", "--source", "host-check", "--kind", " backup_stale",
                                          "--subject", "X", "--message", "line one\nline\x1b two"};
  Ran first = Run(raise);
  Ran second = Run(raise);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "#1 server backup_stale (X) from host-check, since 2026-11-07T12:00:00-03:00, open, not told: line one\n"
            "    line\\x1b two\n");
  EXPECT_EQ(second.out, first.out);
  auto open = Open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].Notice.starts_with("El respaldo continuo de X está atrasado: la base cambió y su copia en S3 no"));
}

TEST_F(OpsCommandTest, Report) {
  ASSERT_EQ(Run({"ops", "raise", "--source", "host-check", "--kind", "backup_down", "--subject", "litestream"}).status,
            0);
  Ran bad = Run({"ops", "report"}, true, "disk_filling\t/data\tm\noom_killed\tday\n\nno tab here\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: line 4 of the input has no tab-separated subject\nhint: kind<TAB>subject<TAB>message\n");
  ASSERT_EQ(Open().size(), 1u);  // nothing written

  Ran one = Run({"ops", "report"}, true, "disk_filling\t/data\tthe disk is 83% full\r\n   \n");
  EXPECT_EQ(one.status, 0) << one.err;
  auto open = Open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Kind, "disk_filling");
  EXPECT_EQ(open[0].Subject, "/data");
  EXPECT_EQ(open[0].Message, "the disk is 83% full");
  EXPECT_EQ(one.out.substr(0, one.out.find(':')), "#2 server disk_filling (/data) from host-check, since 2026-11-07T12");

  Ran none = Run({"ops", "report"}, true, "");
  EXPECT_EQ(none.out, "no events\n");
  EXPECT_TRUE(Open().empty());
}

TEST_F(OpsCommandTest, Review) {
  Ran zero = Run({"ops", "review", "--event", "0", "--by", "renzo", "--outcome", "ok"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "error: --event must be a number from 1 up\nhint: tesk-server ops list gives the numbers\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  Ran blank = Run({"ops", "review", "--event", "1", "--by", " ", "--outcome", "ok"});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err.substr(0, blank.err.find('\n')), "error: --by and --outcome must not be empty");

  Ran unknown = Run({"ops", "review", "--event", "99", "--by", "renzo", "--outcome", "ok"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.err, "error: no event 99 in the operation's database\nhint: tesk-server ops list --days 0 --ops " +
                             path + "\n");

  ASSERT_EQ(Run({"ops", "raise", "--kind", "unit_failed", "--subject", "a.service"}).status, 0);
  Ran reviewed = Run({"ops", "review", "--event", "1", "--by", " renzo ", "--outcome", "restarted it"});
  EXPECT_EQ(reviewed.status, 0) << reviewed.err;
  EXPECT_TRUE(reviewed.out.ends_with("\n  reviewed by renzo at 2026-11-07T12:00:00-03:00: restarted it\n"))
      << reviewed.out;
}

TEST_F(OpsCommandTest, SourceFlagFromTheServerKinds) {
  const Command* raise = Server().Lookup("ops raise");
  ASSERT_NE(raise, nullptr);
  for (const FlagSpec& f : raise->flags) {
    if (f.name != "source") continue;
    EXPECT_EQ(f.description,
              "What found it: unit (a unit failed; kinds: unit_failed) or host-check (the daily check-up; kinds: "
              "api_unreachable, oom_killed, disk_filling, aws_cli_key_expiring, backup_down, backup_stale, "
              "backup_unchecked).");
    EXPECT_EQ(f.default_value, "unit");
  }
}

// ops notify against the fake SES, with a systemctl of the test's own
// first on the PATH the dependencies give.
class OpsNotifyTest : public OpsCommandTest {
 protected:
  void SetUp() override {
    vars = {{"TESK_MAIL_FROM", "tesk@orvalia.uy"},
            {"TESK_OPS_EMAILS", " ops@orvalia.uy, ,renzo@orvalia.uy"},
            {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
            {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey},
            {"TESK_SES_ENDPOINT", ses.endpoint()},
            {"PATH", dir.Join("bin") + ":/usr/bin:/bin"}};
    deps.getenv = [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    std::filesystem::create_directories(dir.Join("bin"));
  }

  // A systemctl that records its arguments and answers `out` with `status`.
  void Systemctl(const std::string& out, int status = 0) {
    const std::string script = dir.Join("bin/systemctl");
    tesk::testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.Join("args") + "\nprintf '" + out +
                                         "'\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
  }

  int64_t Raise(const std::string& source, const std::string& kind, const std::string& subject) {
    Ran r = Run({"ops", "raise", "--source", source, "--kind", kind, "--subject", subject});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<int64_t>(Open().back().ID);
  }

  // A ledger of the sample emisor in `env` under `ledgers`, one sobre of
  // it rejected and the alert of that mirrored into the operations file.
  std::string MirroredLedger(const std::string& ledgers, const std::string& env) {
    const base::Time now = deps.now();
    std::filesystem::create_directories(ledgers);
    const std::string file = ledgers + "/219999990016." + env + ".sqlite";
    auto book = ledger::Create(file, env, now - std::chrono::hours(48));
    EXPECT_TRUE(book) << book.error().message();
    if (!book) return file;
    EXPECT_TRUE(ledger::testing::SetSampleEmisor(*book, now - std::chrono::hours(48)));
    auto rejected = ledger::testing::RejectedSobres(*book, 1, now - std::chrono::hours(2));
    EXPECT_TRUE(rejected) << rejected.error().message();
    EXPECT_TRUE(book->Close());
    Ran mirrored = Run({"notify", "--ledger", file});
    EXPECT_EQ(mirrored.status, 0) << mirrored.err;
    return file;
  }

  // A MirroredLedger of testing, then marked as of schema `version`.
  std::string LedgerOfVersion(const std::string& ledgers, int version) {
    const std::string file = MirroredLedger(ledgers, "testing");
    auto db = sys::Database::Open(file);
    EXPECT_TRUE(db) << db.error().message();
    if (db) {
      EXPECT_EQ(sqlite3_exec(db->handle(), base::Format("PRAGMA user_version = %d", version).c_str(), nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
    }
    return file;
  }

  notify::FakeSES ses;
  std::map<std::string, std::string> vars;
};

TEST_F(OpsNotifyTest, UrgentMailDigestAndSettings) {
  const int64_t stale = Raise("host-check", "backup_stale", "X");
  Ran urgent = Run({"ops", "notify"}, false);
  EXPECT_EQ(urgent.status, 0) << urgent.err;
  EXPECT_NE(urgent.out.find("\"mails\":[{\"to\":[\"ops@orvalia.uy\",\"renzo@orvalia.uy\"],\"subject\":\"tesk: El "
                            "respaldo continuo de X está atrasado\",\"text\":\"Avisos urgentes de la operación de "
                            "tesk.\\n\\n#" + std::to_string(stale) + " [servidor] "),
            std::string::npos)
      << urgent.out;
  EXPECT_NE(urgent.out.find("\"events\":1,\"dry_run\":false}"), std::string::npos) << urgent.out;
  EXPECT_EQ(ses.bodies().size(), 1u);
  EXPECT_EQ(Run({"ops", "notify"}, false).out,
            "{\"ok\":true,\"command\":\"ops notify\",\"data\":{\"mails\":[],\"events\":0,\"dry_run\":false}}\n");

  Raise("host-check", "disk_filling", "/data");
  EXPECT_EQ(Run({"ops", "notify"}).out, "nothing to tell\n");
  Ran digest = Run({"ops", "notify", "--digest"});
  EXPECT_EQ(digest.out, "mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: resumen del día, 1 nuevo y 1 abierto\n");
  Ran dry = Run({"ops", "notify", "--digest", "--dry-run"});
  EXPECT_TRUE(dry.out.starts_with("would mail to ops@orvalia.uy, renzo@orvalia.uy: tesk: resumen del día, 0 nuevos y 2 "
                                  "abiertos\n\nResumen del día de la operación de tesk.\n\nSiguen abiertos, ya "
                                  "avisados:\n\n"))
      << dry.out;
  EXPECT_EQ(ses.bodies().size(), 2u);

  // The digest with the funnel of the day before: its sources not there.
  Ran funnel = Run({"ops", "notify", "--digest", "--dry-run", "--accounts", dir.Join("gone/accounts.sqlite")});
  EXPECT_EQ(funnel.status, 0) << funnel.err;

  vars["TESK_OPS_EMAILS"] = " , ";
  Ran unset = Run({"ops", "notify"});
  EXPECT_EQ(unset.status, 5);
  EXPECT_EQ(unset.err.substr(0, unset.err.find('\n')), "error: the mail settings are not in the environment");
  // An operator's address SES cannot carry is refused before anything is
  // opened or mailed, naming the variable.
  vars["TESK_OPS_EMAILS"] = "ops@orvalia.uy, ñandú@orvalia.example";
  Ran unmailable = Run({"ops", "notify"});
  EXPECT_EQ(unmailable.status, 5);
  EXPECT_EQ(unmailable.err,
            "error: TESK_OPS_EMAILS holds \"ñandú@orvalia.example\": the part before the @ is not plain ASCII, and "
            "SES takes no such address (it has no SMTPUTF8)\nhint: in TESK_OPS_EMAILS, " +
                std::string(cfe::kMailableHint) + "\n");
  EXPECT_EQ(ses.bodies().size(), 2u);
  vars["TESK_OPS_EMAILS"] = "ops@orvalia.uy";
  vars["AWS_SECRET_ACCESS_KEY"] = "";
  EXPECT_EQ(Run({"ops", "notify"}).status, 5);
  EXPECT_EQ(Run({"ops", "notify", "--dry-run"}).status, 0);

  vars["AWS_SECRET_ACCESS_KEY"] = notify::kTestAccess.SecretAccessKey;
  Raise("host-check", "backup_down", "litestream");
  ses.answer(500, "{}", "InternalFailure");
  Ran failed = Run({"ops", "notify"});
  EXPECT_EQ(failed.status, 6);
  EXPECT_TRUE(failed.out.starts_with("could not mail to ops@orvalia.uy: ")) << failed.out;
  EXPECT_TRUE(failed.err.ends_with(
      "hint: SES is in trouble: the next runs try again; the events are mailed on the next run\n"))
      << failed.err;
  ses.answer(200, "");
  EXPECT_TRUE(Run({"ops", "notify"}).out.starts_with("mailed to ops@orvalia.uy: tesk: Litestream no está corriendo"));
}

// An operators' mail SES answered 200 {} (no MessageId) may have gone: its
// events count as told, so a second run at once mails nothing again, and
// the digest lists them as still open. It reads "may have gone", never "not
// sent"; the failure stays mail_failed (exit 6).
TEST_F(OpsNotifyTest, AMailThatMayHaveGoneIsNotMailedAgainAtOnce) {
  Raise("host-check", "backup_stale", "X");
  ses.answer(200, "{}");
  Ran first = Run({"ops", "notify"});
  EXPECT_EQ(first.status, 6);
  EXPECT_EQ(first.out,
            "may have mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: El respaldo continuo de X está atrasado\n");
  EXPECT_EQ(first.err,
            "error: mail may have gone: SES answer: no MessageId\nhint: the answer did not come from SES, or was cut: "
            "check TESK_SES_ENDPOINT (set here in place of the region's SES address; unset, mail goes to the "
            "region's) and any proxy between the host and SES; the mail may have gone; its events count "
            "as told, and the next digest lists those still open\n");
  Raise("host-check", "backup_stale", "Y");
  Ran json = Run({"ops", "notify"}, false);
  EXPECT_NE(json.out.find(R"("may_have_gone":true)"), std::string::npos) << json.out;
  Ran again = Run({"ops", "notify"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "nothing to tell\n");
  EXPECT_EQ(ses.bodies().size(), 2u);

  ses.answer(200, "");
  EXPECT_EQ(Run({"ops", "notify", "--digest"}).out,
            "mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: resumen del día, 0 nuevos y 2 abiertos\n");
  EXPECT_EQ(ses.bodies().size(), 3u);
}

// On a host without libcurl ops notify says what to install, as sync does,
// and marks no event as mailed.
TEST_F(OpsNotifyTest, WithoutLibcurlItSaysWhatToInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Raise("host-check", "backup_down", "litestream");
  auto mail = [&] {
    sys::UseCurlLibraryFile("libtesk-absent.so.4");
    Ran r = Run({"ops", "notify"});
    std::fprintf(stderr, "%d\n%s", r.status, r.err.c_str());
    auto db = opslog::DB::Open(path);
    auto unnotified = db ? db->Unnotified(bg) : base::Result<std::vector<opslog::Event>>(base::Fail(db.error()));
    tesk::testing::ExitRemovingTempDirs(unnotified && unnotified->size() == 1 ? 0 : 1);
  };
  EXPECT_EXIT(mail(), ::testing::ExitedWithCode(0),
              "^1\nerror: mail not sent: SES: [^\n]*: cannot start the HTTP client: cannot load libtesk-absent.so.4: "
              "[^\n]*\nhint: install libcurl [^\n]*\n$");
}

// One run at a time mails an operations file's events, urgent or digest:
// another waits for it to end, however long, then mails what is left; a
// dry run mails nothing and waits for none.
TEST_F(OpsNotifyTest, OneRunAtATimeMailsTheFile) {
  Raise("host-check", "backup_stale", "X");
  auto held = sys::LockFile(bg, path + ".notify.lock", path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  std::promise<void> waits;
  std::atomic<bool> told{false};
  deps.lock_waiting = [&](const std::string&, std::chrono::milliseconds) {
    if (!told.exchange(true)) waits.set_value();
  };
  Ran waited;
  std::thread waiting([&] { waited = Run({"ops", "notify", "--digest"}); });
  EXPECT_EQ(Run({"ops", "notify", "--dry-run"}).status, 0);
  // The run waits for the lock, having mailed nothing. One that never
  // says it waits fails here, after a minute, rather than hang.
  EXPECT_EQ(waits.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(ses.bodies().empty());
  *held = sys::FileLock();
  waiting.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(ses.bodies().size(), 1u);
  EXPECT_EQ(Run({"ops", "notify"}).out, "nothing to tell\n");
}

// A receptor's AS about a sobre whose BS notify --ops mirrored lands before
// the digest: given the ledgers, the digest's run asks them first and
// leaves the settled event out, mailing only the BS still standing; a
// ledger it is not given is not asked.
TEST_F(OpsNotifyTest, TheDigestLeavesOutWhatAReceptorSettledSinceTheLastMirror) {
  const base::Time now = deps.now();
  const std::string ledgers = dir.Join("emisores");
  std::filesystem::create_directories(ledgers);
  const std::string file = ledgers + "/219999990016.testing.sqlite";
  auto book = ledger::Create(file, "testing", now - std::chrono::hours(48));
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_TRUE(ledger::testing::SetSampleEmisor(*book, now - std::chrono::hours(48)));
  auto rejected = ledger::testing::RejectedSobres(*book, 2, now - std::chrono::hours(2));
  ASSERT_TRUE(rejected) << rejected.error().message();
  const std::vector<int64_t>& sobres = *rejected;
  Ran mirrored = Run({"notify", "--ledger", file});
  ASSERT_EQ(mirrored.status, 0) << mirrored.err;
  ASSERT_TRUE(ledger::testing::SettleSobre(*book, sobres[0], now));
  const auto tells = [&](const std::string& text, int64_t sobre) {
    return text.find(base::Format("rechazó el sobre %d.", sobre)) != std::string::npos;
  };

  Ran elsewhere = Run({"ops", "notify", "--digest", "--dry-run", "--ledgers", dir.Join("bin")});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_TRUE(tells(elsewhere.out, sobres[0]) && tells(elsewhere.out, sobres[1])) << elsewhere.out;

  Ran digest = Run({"ops", "notify", "--digest", "--ledgers", ledgers});
  EXPECT_EQ(digest.status, 0) << digest.err;
  EXPECT_EQ(digest.out, "mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: resumen del día, 1 nuevo y 0 abiertos\n");
  ASSERT_EQ(ses.bodies().size(), 1u);
  EXPECT_FALSE(tells(ses.bodies()[0], sobres[0])) << ses.bodies()[0];
  EXPECT_TRUE(tells(ses.bodies()[0], sobres[1])) << ses.bodies()[0];
  auto db = opslog::DB::Open(path);
  ASSERT_TRUE(db);
  auto events = db->Events(bg, base::Time{});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_FALSE((*events)[0].Open());
  EXPECT_EQ((*events)[0].NotifiedAt, now);
}

// A ledger of --ledgers that does not read (here a file of random bytes
// where one was) is left out: the digest goes with the other ledger's
// events, and the run then fails naming the file and what to check, so
// that its unit shows it: a file that may be a damaged ledger is to be
// restored as every command tells it, with nothing of it left beside the
// backup.
TEST_F(OpsNotifyTest, ALedgerThatDoesNotReadIsLeftOutAndNamed) {
  const std::string ledgers = dir.Join("emisores");
  for (const std::string env : {"testing", "production"}) MirroredLedger(ledgers, env);
  const std::string damaged = ledgers + "/219999990016.production.sqlite";
  for (const char* beside : {"-wal", "-shm"}) std::filesystem::remove(damaged + beside);
  std::string noise(8192, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  tesk::testing::WriteFile(damaged, noise);

  Ran digest = Run({"ops", "notify", "--digest", "--ledgers", ledgers});
  EXPECT_EQ(digest.status, 1) << digest.err;
  EXPECT_EQ(digest.out, "mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: resumen del día, 2 nuevos y 0 abiertos\n");
  ASSERT_EQ(ses.bodies().size(), 1u);
  EXPECT_NE(ses.bodies()[0].find("219999990016.testing"), std::string::npos) << ses.bodies()[0];
  EXPECT_TRUE(digest.err.starts_with("error: left out, as it could not be read, the ledger " + damaged + ": "))
      << digest.err;
  EXPECT_NE(digest.err.find("file is not a database"), std::string::npos) << digest.err;
  EXPECT_TRUE(digest.err.ends_with(
      "; the rest was mailed\nhint: check the path: " + damaged + " is not a database, or it is damaged; if it is "
      "the database, check the disk holding it (the system's log tells of failing reads), then, " +
      testing::NoneOpenText(damaged) + ", move " + damaged + " away together with the " +
      damaged + "-wal and " + damaged + "-shm beside it, and put its backup in its place with no -wal or -shm beside "
      "it (SQLite would write the damaged file's -wal into the backup), then run the same command again; until then "
      "its events are mailed as they stand, even those a receptor's answer settled\n"))
      << digest.err;
}

// What stands at a ledger's name in --ledgers is judged before anything
// opens it: a FIFO, a device, a link that loops, leads to nothing or
// cannot be followed is left out and named, the rest is mailed and the run
// ends at once; a folder is skipped.
TEST_F(OpsNotifyTest, WhatStandsAtALedgersNameIsJudgedBeforeAnythingOpensIt) {
  const std::string ledgers = dir.Join("emisores");
  MirroredLedger(ledgers, "testing");
  // A FIFO where a ledger whose events the digest tells was: reading it
  // would wait for a writer that never comes.
  const std::string fifo = MirroredLedger(ledgers, "production");
  for (const char* beside : {"", "-wal", "-shm"}) std::filesystem::remove(fifo + beside);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  tesk::testing::WriteFile(dir.Join("plain"), "");
  struct Case {
    std::string ruc;
    std::function<int(const std::string&)> make;
    std::string told;  // empty: skipped without a word
  };
  std::vector<Case> cases = {
      {"211111110015", [](const std::string& at) { return ::symlink("/dev/null", at.c_str()); }, "a device"},
      {"212222220011", [](const std::string& at) { return ::symlink(at.c_str(), at.c_str()); },
       "a loop of symbolic links"},
      {"213333330018", [&](const std::string& at) { return ::symlink(dir.Join("gone").c_str(), at.c_str()); },
       "a symbolic link whose target is not there"},
      {"217777770013", [&](const std::string& at) { return ::symlink(dir.Join("plain/x").c_str(), at.c_str()); },
       "a symbolic link whose target cannot be reached (stat " + ledgers +
           "/217777770013.testing.sqlite: not a directory)"},
      {"219999830019", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }, ""},
  };
  // Only root may make a device node.
  if (::geteuid() == 0) {
    cases.push_back({"216666660017", [](const std::string& at) {
                       return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3));
                     },
                     "a device"});
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(ruc::Valid(c.ruc)) << c.ruc;
    const std::string at = ledgers + "/" + c.ruc + ".testing.sqlite";
    ASSERT_EQ(c.make(at), 0) << at << ": " << std::strerror(errno);
  }
  // A ledger's file under a second name, which no command opens.
  const std::string linked = ledgers + "/214444440014.testing.sqlite";
  tesk::testing::WriteFile(dir.Join("twice"), "");
  ASSERT_EQ(::link(dir.Join("twice").c_str(), linked.c_str()), 0) << std::strerror(errno);

  // A run blocked on the FIFO is let go after a minute, failing the test:
  // the FIFO gives way to a file that is no ledger once a writer let the
  // blocked open through.
  const auto guarded = [&](const std::vector<std::string>& args) {
    auto run = std::async(std::launch::async, [&] { return Run(args); });
    if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "ops notify blocked on the FIFO";
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      std::filesystem::remove(fifo);
      tesk::testing::WriteFile(fifo, "not a ledger");
      if (writer >= 0) ::close(writer);
    }
    return run.get();
  };
  Ran digest = guarded({"ops", "notify", "--digest", "--ledgers", ledgers});
  EXPECT_EQ(digest.status, 1) << digest.err;
  EXPECT_EQ(digest.out, "mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: resumen del día, 2 nuevos y 0 abiertos\n");
  EXPECT_EQ(ses.bodies().size(), 1u);
  EXPECT_TRUE(digest.err.starts_with(base::Format("error: left out, as it could not be read, %d ledgers: ",
                                                  cases.size() + 1)))
      << digest.err;
  EXPECT_NE(digest.err.find(fifo + ": a FIFO (named pipe), not a ledger's file"), std::string::npos) << digest.err;
  for (const Case& c : cases) {
    const std::string at = ledgers + "/" + c.ruc + ".testing.sqlite";
    if (c.told.empty()) {
      EXPECT_EQ(digest.err.find(at), std::string::npos) << digest.err;
    } else {
      EXPECT_NE(digest.err.find(at + ": " + c.told + ", not a ledger's file"), std::string::npos)
          << c.told << "\n" << digest.err;
    }
  }
  EXPECT_NE(digest.err.find(linked + ": one file under 2 names (a hard link, as `cp -al` makes), which no command "
                            "opens while it has them: `tesk-server ledger show --ledger " + linked +
                            "` tells which name to keep and how to remove the others"),
            std::string::npos)
      << digest.err;
  EXPECT_NE(digest.err.find("; the rest was mailed\nhint: move what is no ledger's file out of the --ledgers "
                            "directory, and point a symbolic link named at its ledger or remove it; of a ledger's "
                            "file that has several names, each the same file and no backup, keep the one "
                            "`tesk-server ledger show --ledger <file>` tells to keep and remove the others as it "
                            "says; until then"),
            std::string::npos)
      << digest.err;

  // A run that mailed nothing does not say it mailed the rest.
  Ran nothing = guarded({"ops", "notify", "--ledgers", ledgers});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.out, "nothing to tell\n");
  EXPECT_EQ(nothing.err.find("the rest"), std::string::npos) << nothing.err;
  EXPECT_NE(nothing.err.find(fifo + ": a FIFO (named pipe), not a ledger's file\nhint: move what is no ledger's file"),
            std::string::npos)
      << nothing.err;
  EXPECT_EQ(ses.bodies().size(), 1u);
}

// A missing --ledgers is told as every command taking the ledgers'
// directory tells it, before anything is opened or mailed. A ledger of an
// older version than this tesk (after an upgrade, before the next run that
// writes it) is left out and named with what brings it up to date; one of
// a newer version (tesk rolled back after a newer one wrote it) as ledger
// list tells it: a newer tesk's, with nothing to restore.
TEST_F(OpsNotifyTest, AMissingFolderAndAnOlderOrNewerLedgerAreToldAsWhatTheyAre) {
  Raise("host-check", "backup_stale", "X");
  Ran missing = Run({"ops", "notify", "--ledgers", dir.Join("gone")});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "error: --ledgers " + dir.Join("gone") +
                             " is not a directory\nhint: pass the directory of the ledgers, /data/emisores on the "
                             "server, and check that its disk is mounted\n");
  EXPECT_TRUE(ses.bodies().empty());

  struct Case {
    std::string name;
    int version;
    std::string mend;
  };
  const Case cases[] = {
      {"older", ledger::SchemaVersion - 1,
       "a ledger of an older version than this tesk is brought up to date by the next run that writes it, such as "
       "`tesk-server sync --ledger <file>` run as the user it belongs to"},
      {"newer", ledger::SchemaVersion + 1,
       "a ledger of a newer version was written by a newer tesk: install that version on this machine"},
  };
  size_t mailed = 0;
  for (const Case& c : cases) {
    const std::string ledgers = dir.Join(c.name);
    const std::string file = LedgerOfVersion(ledgers, c.version);
    Ran digest = Run({"ops", "notify", "--digest", "--ledgers", ledgers});
    EXPECT_EQ(digest.status, 1) << c.name;
    EXPECT_EQ(ses.bodies().size(), ++mailed) << c.name;
    EXPECT_EQ(digest.err, base::Format("error: left out, as it could not be read, the ledger %s: ledger has schema "
                                       "version %d and this program reads %d; the rest was mailed\nhint: %s; until "
                                       "then its events are mailed as they stand, even those a receptor's answer "
                                       "settled\n",
                                       file, c.version, ledger::SchemaVersion, c.mend));
  }
  StringReader in;
  StringWriter out, err;
  Streams streams{in, out, err};
  const std::vector<std::string> list = {"ledger", "list", "--ledgers", dir.Join("newer")};
  EXPECT_EQ(cli::Run(bg, Server(), list, true, streams, deps), 1);
  EXPECT_EQ(err.str(), base::Format("error: %s/219999990016.testing.sqlite: ledger has schema version %d, newer than "
                                    "this program's %d; update tesk\nhint: a newer tesk wrote this file: install "
                                    "that version on this machine\n",
                                    dir.Join("newer"), ledger::SchemaVersion + 1, ledger::SchemaVersion));
}

// ops notify on a full disk: the mark that the mail goes cannot be
// written, so nothing is sent and the run says so and how to mend it; a
// refused mail whose mark cannot be taken back leaves its events told, and
// the run says that too. Neither mails anything twice.
TEST_F(OpsNotifyTest, AFullDiskMailsNothingTwiceAndSaysWhatItLeft) {
  Raise("host-check", "backup_stale", "X");
  int commits = 0, failing = 1;
  std::optional<tesk::testing::CommitFaultGuard> failing_commit(std::in_place, [&](const std::string& file) {
    return file == path && ++commits == failing ? SQLITE_FULL : SQLITE_OK;
  });
  Ran full = Run({"ops", "notify"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "could not mail to ops@orvalia.uy, renzo@orvalia.uy: tesk: El respaldo continuo de X está "
                      "atrasado\n");
  EXPECT_EQ(full.err, "error: the operators' mail was not sent, as its events could not be marked told before it "
                      "went: database or disk is full; nothing was mailed\nhint: the disk holding " +
                          path + " is full: free space on it, then run the same command again, which mails them\n");
  EXPECT_TRUE(ses.bodies().empty());

  commits = 0;
  failing = 2;
  ses.answer(500, "{}", "InternalFailure");
  Ran kept = Run({"ops", "notify"});
  EXPECT_EQ(kept.status, 6);
  EXPECT_TRUE(kept.err.ends_with("hint: SES is in trouble: the next runs try again; its events stay marked told, as "
                                 "the mark written before the mail could not be taken back: the urgent mail does "
                                 "not tell them again, and the next digest lists those still open\n"))
      << kept.err;
  failing_commit.reset();
  ses.answer(200, "");
  EXPECT_EQ(Run({"ops", "notify"}).out, "nothing to tell\n");
  EXPECT_EQ(ses.bodies().size(), 1u);  // the one SES refused
}

// The operations file's disk fills while SES holds the operators' mail, as
// another writer raises an urgent event, and stays full: the mail handed
// over went, its news marked told before it; after it no news go, in the
// urgent mail or the digest, while the disk has no room for their mark,
// each run saying so with the disk's hint; once it is freed each news goes
// once. The disk is a small tmpfs (as root), or the seams that stand for
// one.
class OpsOnAFullDiskTest : public OpsNotifyTest,
                           public ::testing::WithParamInterface<bool> {};  // a small disk, else the seams

TEST_P(OpsOnAFullDiskTest, NoNewsGoWhileTheDiskCannotTakeTheirMark) {
  tesk::testing::FillingDisk disk(GetParam(), dir.Join(""));
  if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
  path = disk.Join("ops.sqlite");
  Raise("host-check", "backup_stale", "X");
  Raise("host-check", "disk_filling", "/data");
  std::atomic<bool> raised = false;
  ses.onMail([&](size_t) {
    if (!raised.exchange(true)) {
      auto other = opslog::DB::Open(path);
      EXPECT_TRUE(other) << other.error().message();
      if (other) {
        const std::string notice = *notify::ServerNotice("host-check", "backup_down", "litestream");
        EXPECT_TRUE(other->Raise(bg, "host-check", "", "backup_down", "litestream", "", notice, deps.now()));
      }
    }
    disk.Fill();
  });
  const auto run = [&](const std::vector<std::string>& args) {
    disk.NextRun();
    return Run(args);
  };
  Ran first = run({"ops", "notify"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(ses.bodies().size(), 1u);

  const std::string said = "error: the operators' mail: the disk holding " + path + " has ";
  const std::string hint =
      " KiB available (as df shows it), less than the 1024 KiB kept so that what is sent "
      "can be recorded: nothing was sent\nhint: the disk holding " +
      path + " is full: free space on it, then run the same command again, which mails them\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ops", "notify"}, std::vector<std::string>{"ops", "notify", "--digest"}}) {
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(base::Format("%s, again %d", args.back(), again));
      Ran refused = run(args);
      EXPECT_EQ(refused.status, 1);
      EXPECT_TRUE(refused.out.starts_with("could not mail to ops@orvalia.uy, renzo@orvalia.uy: ")) << refused.out;
      EXPECT_TRUE(refused.err.starts_with(said) && refused.err.ends_with(hint)) << refused.err;
    }
  }
  EXPECT_EQ(ses.bodies().size(), 1u);

  disk.Free();
  EXPECT_EQ(run({"ops", "notify"}).out,
            "mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: Litestream no está corriendo (litestream)\n");
  EXPECT_EQ(run({"ops", "notify"}).out, "nothing to tell\n");
  EXPECT_EQ(run({"ops", "notify", "--digest"}).out,
            "mailed to ops@orvalia.uy, renzo@orvalia.uy: tesk: resumen del día, 1 nuevo y 2 abiertos\n");
  ses.onMail(nullptr);
  EXPECT_EQ(ses.bodies().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Disks, OpsOnAFullDiskTest, ::testing::Bool(),
                         [](const auto& small) { return small.param ? "SmallDisk" : "Seams"; });

TEST_F(OpsNotifyTest, FailedUnitsThatRunFineAgain) {
  const int64_t unit = Raise("unit", "unit_failed", "-x");
  Systemctl("LoadState=loaded\\nResult=exit-code\\nActiveState=inactive");
  EXPECT_EQ(Run({"ops", "notify"}).out.find("closed #"), std::string::npos);
  EXPECT_EQ(tesk::testing::ReadFile(dir.Join("args")),
            "show\n--property=ActiveState,Result,LoadState\n--\n-x\n");
  Systemctl("LoadState=loaded\\nResult=success\\nActiveState=inactive", 1);
  EXPECT_EQ(Run({"ops", "notify"}).out.find("closed #"), std::string::npos);
  Systemctl("LoadState=loaded\\nResult=success\\nActiveState=inactive");
  Ran fine = Run({"ops", "notify"});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.out, "closed #" + std::to_string(unit) + ": its unit ran fine again\nnothing to tell\n");
  EXPECT_TRUE(Open().empty());
}

}  // namespace
}  // namespace tesk::cli
