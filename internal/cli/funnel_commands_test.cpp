// The funnel command, run in this process with a fixed clock (12:00 of
// 2026-11-08 in Montevideo) on sources the tests build or leave out.
#include "internal/cli/funnel_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/cli/run.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::TempDir;

// Every run in these tests uses this one background context.
const base::Context bg = base::Context::Background();

// Each test gets its own temporary directory and fixed dependencies, and Run builds the argument
// list from them, so every test starts with all six sources missing.
class FunnelCommandTest : public ::testing::Test {
 protected:
  // What one run left behind: the exit status and the text written to stdout and stderr, kept
  // apart so a test can check that a failure prints nothing on stdout.
  struct Ran {
    int status;
    std::string out, err;
  };

  // `funnel` with the six sources in a directory that does not exist, then
  // `more`, whose flags replace those given before them.
  Ran Run(const std::vector<std::string>& more, bool text = true) {
    // The six source flags come first, each pointing at its own path under a directory that is
    // never created, so a test names only the sources it builds.
    std::vector<std::string> args = {"funnel"};
    for (std::string_view flag : {"accounts", "chat", "billing", "ledgers", "certs", "ops"}) {
      args.push_back("--" + std::string(flag));
      args.push_back(Source(flag));
    }
    // Walks `more` in flag-and-value pairs while the entry starts with "--" and drops any earlier
    // pair for the same flag, so {"--chat", ""} leaves only the empty chat flag. It stops at the
    // first entry that is not a flag, and at a flag with no value after it; those entries are only
    // appended.
    for (size_t i = 0; i + 1 < more.size() && more[i].starts_with("--"); i += 2) {
      for (size_t j = 1; j < args.size(); j += 2) {
        if (args[j] == more[i]) args.erase(args.begin() + static_cast<long>(j), args.begin() + static_cast<long>(j) + 2);
      }
    }
    // The new flags go last, after the defaults that remain.
    args.insert(args.end(), more.begin(), more.end());
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    // Runs the server tool's command table in this process; `text` chooses text or JSON output, as
    // the JSON case in BadDaysAreUsage shows.
    int status = cli::Run(bg, Server(), args, text, streams, deps);
    return {status, out.str(), err.str()};
  }

  // The path for each source is "gone/<flag>" under the temporary directory. NoSources checks
  // after its run that "gone" still does not exist, so reading a missing source must not create
  // it.
  std::string Source(std::string_view flag) { return dir.Join("gone/" + std::string(flag)); }

  TempDir dir{"tesk-funnel-cli-"};
  // The clock reads 15:00 UTC, which is noon in Montevideo at the -03:00 offset that the "since"
  // times show. getenv answers empty for every name, so the machine's environment cannot reach the
  // command.
  Dependencies deps = {
      .now = [] { return base::FromCivil(2026, 11, 8, 15, 0, 0, 0, 0); },
      .getenv = [](std::string_view) { return std::string(); },
  };
};

// With no flags the span is the seven Montevideo days that end on the clock's day. --until alone
// moves those seven days to end on its day, and --since alone runs from its day to the clock's.
// The late-February case checks that the count crosses the end of a month.
TEST_F(FunnelCommandTest, Spans) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "2026-11-02 to 2026-11-08"},
      {{"--until", "2026-11-07"}, "2026-11-01 to 2026-11-07"},
      {{"--until", "2026-03-02"}, "2026-02-24 to 2026-03-02"},
      {{"--since", "2026-11-05"}, "2026-11-05 to 2026-11-08"},
      {{"--since", "2026-11-08", "--until", "2026-11-08"}, "2026-11-08 to 2026-11-08"},
  };
  for (const auto& [flags, span] : cases) {
    Ran r = Run(flags);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the first line, the span heading, is compared.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "funnel from " + span + ", Montevideo days") << span;
  }
}

// Each bad span is a usage failure with status 2 and nothing on stdout. Every case gets the same
// hint: the seven days that end the day before the clock's.
TEST_F(FunnelCommandTest, BadDaysAreUsage) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--since", "2026-11-09", "--until", "2026-11-08"}, "the span starts on 2026-11-09, after it ends on 2026-11-08"},
      {{"--since", "2026-02-30"},
       "the days must be AAAA-MM-DD, such as 2026-11-08: got \"2026-02-30\" and \"2026-11-08\""},
      // An --until that is no date keeps the default first day.
      {{"--until", "ayer"}, "the days must be AAAA-MM-DD, such as 2026-11-08: got \"2026-11-02\" and \"ayer\""},
  };
  for (const auto& [flags, message] : cases) {
    Ran r = Run(flags);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + message + "\nhint: --since 2026-11-01 --until 2026-11-07\n");
  }
  // In JSON mode (text false) the same failure appears on stdout as one object with ok false and
  // the code "usage".
  Ran json = Run({"--since", "2026-11-09", "--until", "2026-11-08"}, false);
  EXPECT_EQ(json.out,
            "{\"ok\":false,\"command\":\"funnel\",\"error\":{\"code\":\"usage\",\"message\":\"the span starts on "
            "2026-11-09, after it ends on 2026-11-08\",\"hint\":\"--since 2026-11-01 --until 2026-11-07\"}}\n");
}

// An empty --chat counts as not given, so its note differs from the other five notes, which name
// their missing paths. Every count and every open signup is zero, and the status is still 0.
TEST_F(FunnelCommandTest, NoSources) {
  Ran r = Run({"--chat", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string gone = dir.Join("gone/");
  EXPECT_EQ(r.out,
            "funnel from 2026-11-02 to 2026-11-08, Montevideo days\n"
            "  visitor conversations               0\n"
            "  visitor messages                    0\n"
            "  the chat asked for the signup       0\n"
            "  signups requested                   0\n"
            "  signups confirmed                   0\n"
            "  certificates uploaded               0\n"
            "  cards saved                         0\n"
            "  ledgers made                        0\n"
            "  signups done                        0\n"
            "  first invoices in production        0\n"
            "  first charges paid                  0\n"
            "  signups discarded                   0\n"
            "open signups now: 0 waiting for confirmation, 0 for the certificate, 0 for the card, 0 for the "
            "ledger, 0 to close\n"
            "note: the chat's database was not given: its steps count zero\n"
            "note: the master database " + gone + "accounts does not exist: its steps count zero\n"
            "note: the operation's database " + gone + "ops does not exist: its steps count zero\n"
            "note: the certificates' directory " + gone + "certs does not exist: its steps count zero\n"
            "note: the billing's database " + gone + "billing does not exist: its steps count zero\n"
            "note: the ledgers' directory " + gone + "ledgers does not exist: its steps count zero\n");
  // Reading the missing sources left their directory uncreated.
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// Signup #3 is confirmed, so it waits for its certificate; signup #4 is not confirmed, so it waits
// for confirmation. #3 has "../x" as its RUC and an escape character in its name.
TEST_F(FunnelCommandTest, OpenSignupsAndAnUnnamedLedger) {
  const std::string path = dir.Join("accounts.sqlite"), ledgers = dir.Join("emisores"), certs = dir.Join("certs");
  std::filesystem::create_directories(ledgers);
  std::filesystem::create_directories(certs);
  {
    // accounts::Create makes the master database with its tables. It is closed before a plain
    // database handle inserts the rows directly.
    auto made = accounts::Create(path);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(made->Close());
    auto db = sys::Database::Open(path);
    ASSERT_TRUE(db);
    auto r = db->Exec(bg,
                      "INSERT INTO signups (id, ruc, email, name, started_at, expires_at, confirmed_at) VALUES "
                      "(3, '../x', 'a@x.uy', 'RARA\x1b SA', '2026-11-07T13:02:11Z', '2026-11-14T13:02:11Z', "
                      "'2026-11-07T13:05:40Z'), "
                      "(4, '219999990016', 'b@x.uy', 'CLIENTE', '2026-11-08T14:40:02Z', '2026-11-15T14:40:02Z', NULL)");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(db->Close());
  }
  // The expected output still lists #3 as waiting for its certificate, so a file reached from the
  // certificates' directory through "../x" does not count as that certificate.
  tesk::testing::WriteFile(dir.Join("x.p12"), "p12");  // what "../x" would name
  const std::vector<std::string> flags = {"--accounts", path, "--ledgers", ledgers, "--certs", certs};

  Ran text = Run(flags);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  signups requested                   2\n"
                          "  signups confirmed                   1\n"),
            std::string::npos)
      << text.out;
  // In text the escape is shown as \x1b, and the UTC start times are written in Montevideo time
  // with the -03:00 offset.
  EXPECT_NE(text.out.find("open signups now: 1 waiting for confirmation, 1 for the certificate, 0 for the card, "
                          "0 for the ledger, 0 to close\n"
                          "  #3 ../x RARA\\x1b SA: certificate, since 2026-11-07T10:02:11-03:00\n"
                          "  #4 219999990016 CLIENTE: confirmation, since 2026-11-08T11:40:02-03:00\n"
                          "note: the chat's database "),
            std::string::npos)
      << text.out;
  Ran json = Run(flags, false);
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"open\":[{\"id\":3,\"ruc\":\"../x\",\"name\":\"RARA\\u001b SA\",\"waiting_for\":"
                          "\"certificate\",\"since\":\"2026-11-07T10:02:11-03:00\"},"),
            std::string::npos)
      << json.out;

  // A ledger named by the RUC alone of a confirmed signup's emisor.
  {
    auto db = sys::Database::Open(path);
    ASSERT_TRUE(db);
    // Once #4 is confirmed, its RUC is looked up among the ledgers, where the file made below has
    // no environment in its name.
    ASSERT_TRUE(db->Exec(bg, "UPDATE signups SET confirmed_at = '2026-11-08T14:41:00Z' WHERE id = 4"));
    ASSERT_TRUE(db->Close());
  }
  // An empty file named with the RUC alone.
  tesk::testing::WriteFile(ledgers + "/219999990016.sqlite", "");
  Ran failed = Run(flags);
  // That name fails the whole command: status 1, no report on stdout, and an error that names the
  // file to rename and the form its new name must take.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("error: the ledgers of 219999990016: a ledger is named without its DGI "
                                     "environment: rename " + ledgers + "/219999990016.sqlite to "
                                     "219999990016.<environment>.sqlite\n"))
      << failed.err;
}

}  // namespace
}  // namespace tesk::cli
