// ledger create, profile set, ledger show and the CAE commands, through the
// built tesk-server on ledger files in a temporary directory. The commands
// run with the real clock: the days of the CAE tests are taken from it.
#include "internal/cli/ledger_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/printout/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;
using tesk::testing::TempDir;

// The RUC of the sample profile; the ledger path and the CAE test file both use it.
constexpr std::string_view kRUC = "210000000019";

// Builds a profile JSON; `extra` is pasted before the closing brace, so it must begin with a
// comma, as in Profile(R"(,"caes":[])").
std::string Profile(std::string_view extra = "", std::string_view ruc = kRUC,
                    std::string_view name = "Empresa de Prueba S.A.") {
  return base::Format(
      R"({"ruc":"%s","name":"%s","branch_code":1,"address":"Av. 18 de Julio 1234","city":"Montevideo",)"
      R"("department":"Montevideo"%s})",
      ruc, name, extra);
}

// DGI's CAE file of the cfe package's tests, granted to `ruc` for `type`,
// numbered `id`.
std::string CAEFile(std::string_view ruc, int type, std::string_view id) {
  // The test file's RUC, type and number are swapped by exact text; if cae.xml held other values
  // there, ReplaceAll would leave the file as it is.
  std::string xml = tesk::testing::ReadFile(TESK_SOURCE_DIR "/internal/cfe/testdata/cae.xml");
  xml = base::ReplaceAll(xml, "<ns0:RucE>210000000019</ns0:RucE>", base::Format("<ns0:RucE>%s</ns0:RucE>", ruc));
  xml = base::ReplaceAll(xml, "<ns0:TCFE>111</ns0:TCFE>", base::Format("<ns0:TCFE>%d</ns0:TCFE>", type));
  return base::ReplaceAll(xml, "<ns0:NA>90250012345</ns0:NA>", base::Format("<ns0:NA>%s</ns0:NA>", id));
}

// Runs the built tesk-server as a separate process on ledger files in a temporary folder.
class LedgerToolTest : public ::testing::Test {
 protected:
  using Ran = testing::ToolRan;

  // tesk-server with `args`, TESK_DGI_PRODUCTION unset unless `phrase` is
  // given, standard input `in`.
  Ran Server(std::vector<std::string> args, std::optional<std::string> phrase = std::nullopt,
             std::string_view in = {}) {
    // env -u drops any TESK_DGI_PRODUCTION the test process inherits, so only a phrase given here
    // is seen; it is set after the unset.
    std::vector<std::string> argv = {"env", "-u", "TESK_DGI_PRODUCTION"};
    if (phrase) argv.push_back("TESK_DGI_PRODUCTION=" + *phrase);
    argv.push_back(std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server");
    argv.insert(argv.end(), args.begin(), args.end());
    return {tesk::testing::RunCommand(argv, in)};
  }
  // The same run with text output appended after the caller's flags.
  Ran Text(std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "text"});
    return Server(std::move(args));
  }

  // Writes `content` to a file named `name` in the test folder and returns its path.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.Join(name);
    tesk::testing::WriteFile(path, content);
    return path;
  }

  // A testing ledger of kRUC at `path` with the sample profile.
  void Created() {
    // Creates the ledger as a precondition of later steps; the ASSERT only ends this helper, so
    // tests call it first.
    Ran made = Server({"ledger", "create", "--ledger", path_, "--profile", perfil_});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  // Every CAE added here has series A; results come back as text.
  Ran AddCAE(const std::string& id, const std::string& type, const std::string& from, const std::string& to,
             const std::string& expires) {
    return Text({"cae", "add", "--ledger", path_, "--id", id, "--type", type, "--series", "A", "--from", from, "--to",
                 to, "--expires", expires});
  }

  // Every user may reach it: a test runs the tool as another user.
  TempDir dir_{"tesk-ledger-cli-", TempDir::Reach::kEveryUser};
  // dir_ is declared before these members, so it already exists when they are initialized; the
  // file name follows the RUC.environment.sqlite pattern.
  std::string path_ = dir_.Join("210000000019.testing.sqlite");
  std::string perfil_ = File("perfil.json", Profile());
};

TEST_F(LedgerToolTest, CreateOnceForItsEnvironment) {
  // A dry run reports what it would record and leaves no file behind.
  Ran dry = Text({"ledger", "create", "--ledger", path_, "--profile", perfil_, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("would record profile of RUC 210000000019")) << dry.out;
  EXPECT_FALSE(*sys::Exists(path_));

  Ran made = Text({"ledger", "create", "--ledger", path_, "--profile", perfil_});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "recorded profile of RUC 210000000019 (Empresa de Prueba S.A.), branch 1, in " + path_ +
                          "\nthe ledger belongs to DGI testing\n");
  // The created ledger is readable and writable only by its owner: mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second create fails with ledger_exists, status 3, even as a dry run.
  for (std::vector<std::string> more : {std::vector<std::string>{}, {"--dry-run"}}) {
    std::vector<std::string> args = {"ledger", "create", "--ledger", path_, "--profile", perfil_};
    args.insert(args.end(), more.begin(), more.end());
    Ran again = Server(args);
    EXPECT_EQ(again.status, 3);
    EXPECT_EQ(again.code(), "ledger_exists");
    EXPECT_EQ(again.message(), path_ + " already exists");
  }

  // The production guard comes first, before the profile file is read.
  const std::string prod = dir_.Join("210000000019.production.sqlite");
  const std::string phrase(kProductionPhrase);
  // With no phrase, and with the phrase plus a trailing newline, the production guard refuses with
  // status 7; the profile path does not exist, yet the error is the guard's.
  for (std::optional<std::string> given : {std::optional<std::string>(), std::optional(phrase + "\n")}) {
    Ran refused = Server({"ledger", "create", "--env", "production", "--ledger", prod, "--profile",
                          dir_.Join("missing.json"), "-o", "text"},
                         given);
    EXPECT_EQ(refused.status, 7);
    EXPECT_TRUE(refused.err.starts_with(
        "error: this machine is not set up to reach DGI Production, where every CFE has fiscal effect\n"))
        << refused.err;
  }
  // A dry run refuses what the real run refuses.
  for (std::vector<std::string> more : {std::vector<std::string>{}, {"--dry-run"}}) {
    // The path names production while --env defaults to testing: environment_mismatch, status 4,
    // and no file is made, in a dry run too.
    std::vector<std::string> args = {"ledger", "create", "--ledger", prod, "--profile", perfil_};
    args.insert(args.end(), more.begin(), more.end());
    Ran mismatch = Server(args);
    EXPECT_EQ(mismatch.status, 4) << ::testing::PrintToString(more);
    EXPECT_EQ(mismatch.code(), "environment_mismatch");
    EXPECT_FALSE(*sys::Exists(prod));
  }
  // The exact phrase lets a production ledger be made, and the text names DGI production.
  Ran production = Server({"ledger", "create", "--env", "production", "--ledger", prod, "--profile", perfil_, "-o",
                           "text"},
                          phrase);
  EXPECT_EQ(production.status, 0) << production.err;
  EXPECT_TRUE(production.out.ends_with("\nthe ledger belongs to DGI production\n")) << production.out;
}

// A folder that is not there, or a file in its place, is named, in a dry
// run too; the hint's command makes the folder, and then the ledger can be
// made.
TEST_F(LedgerToolTest, CreateNamesAFolderThatIsNotThere) {
  // The missing folder has a space in its name, so the hint's command must run under bash as
  // written.
  const std::string missing = dir_.Join("sin carpeta/emisores");
  const std::string path = missing + "/210000000019.testing.sqlite";
  std::string hint;
  // The dry run comes first, then the real run; both name the folder with status 1 and code
  // internal, and the hint must not call it a bug.
  for (std::vector<std::string> more : {std::vector<std::string>{"--dry-run"}, {}}) {
    std::vector<std::string> args = {"ledger", "create", "--ledger", path, "--profile", perfil_};
    args.insert(args.end(), more.begin(), more.end());
    Ran r = Server(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(more) << r.out;
    EXPECT_EQ(r.code(), "internal");
    EXPECT_EQ(r.message(), "cannot create " + path + ": the folder " + missing + " does not exist");
    hint = r.errorText("hint");
    EXPECT_EQ(hint.find("bug"), std::string::npos) << hint;
  }
  // The command lies between the backtick before "mkdir -p" and the last backtick in the hint;
  // substr takes what lies between them, without either backtick.
  const size_t open = hint.find("`mkdir -p "), close = hint.rfind('`');
  ASSERT_NE(open, std::string::npos) << hint;
  ASSERT_EQ(tesk::testing::RunCommand({"bash", "-c", hint.substr(open + 1, close - open - 1)}).status, 0) << hint;
  Ran made = Server({"ledger", "create", "--ledger", path, "--profile", perfil_});
  EXPECT_EQ(made.status, 0) << made.out;

  // An empty plain file stands where a folder should be, and the message says it is not a folder.
  const std::string file = File("plano", "");
  Ran not_folder = Server({"ledger", "create", "--ledger", file + "/x.sqlite", "--profile", perfil_, "--dry-run"});
  EXPECT_EQ(not_folder.status, 1) << not_folder.out;
  EXPECT_EQ(not_folder.message(), "cannot create " + file + "/x.sqlite: " + file + " is not a folder");
}

TEST_F(LedgerToolTest, ProfileFilesAreReadStrictly) {
  struct Case {
    std::string file;
    int status;
    std::string code;
    bool data;
  };
  // The data column tells whether the envelope carries data: only the profile with a bad RUC
  // returns problems; the other refusals have none. One listing CAEs is profile_invalid, an
  // unknown key is input_malformed, and a missing file is input_unreadable.
  const Case cases[] = {
      {File("one-cae.json", Profile(R"(,"caes":[{"id":"90260000001","type":101,"series":"A","from":1,"to":9,)"
                                    R"("expires":"2028-10-08"}])")),
       4, "profile_invalid", false},
      {File("unknown.json", Profile(R"(,"appearance":{"colour":"red"})")), 3, "input_malformed", false},
      {File("bad-ruc.json", Profile("", "210000000018")), 4, "profile_invalid", true},
      {dir_.Join("missing.json"), 3, "input_unreadable", false},
  };
  for (const auto& c : cases) {
    Ran r = Server({"ledger", "create", "--ledger", path_, "--profile", c.file});
    EXPECT_EQ(r.status, c.status) << c.file << r.out;
    EXPECT_EQ(r.code(), c.code) << c.file;
    EXPECT_EQ(r.envelope().Find("data") != nullptr, c.data) << r.out;
    // No failed create leaves a ledger, so each case starts from the same state.
    EXPECT_FALSE(*sys::Exists(path_));
  }
  Ran listed = Server({"ledger", "create", "--ledger", path_, "--profile", dir_.Join("one-cae.json")});
  EXPECT_EQ(listed.message(), dir_.Join("one-cae.json") + ": a profile must not list caes");
  Ran problems = Text({"ledger", "create", "--ledger", path_, "--profile", dir_.Join("bad-ruc.json")});
  EXPECT_TRUE(problems.out.starts_with("profile: cannot use it\n  ruc: ")) << problems.out;

  // An empty list of CAEs is no CAE.
  Ran empty = Server({"ledger", "create", "--ledger", path_, "--profile", File("empty.json", Profile(R"(,"caes":[])"))});
  EXPECT_EQ(empty.status, 0) << empty.out;
}

TEST_F(LedgerToolTest, ProfileSetKeepsTheRUCAndFitsTheLogo) {
  Created();
  // A new trade_name is accepted; profile set prints no environment line, unlike ledger create.
  Ran moved = Text({"profile", "set", File("moved.json", Profile(R"(,"trade_name":"Prueba")")), "--ledger", path_});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "recorded profile of RUC 210000000019 (Empresa de Prueba S.A.), branch 1, in " + path_ + "\n");

  // A profile of another RUC is refused, naming both RUCs.
  Ran other = Server({"profile", "set", File("other.json", Profile("", "211111110015")), "--ledger", path_});
  EXPECT_EQ(other.status, 4);
  EXPECT_EQ(other.code(), "profile_invalid");
  EXPECT_EQ(other.message(), "profile for RUC 211111110015 belongs to another emisor: this ledger is RUC 210000000019's");

  Ran env = Server({"profile", "set", perfil_, "--ledger", path_, "--env", "production"});
  EXPECT_EQ(env.status, 4);
  EXPECT_EQ(env.code(), "environment_mismatch");

  {
    // The logo is stored straight in the ledger; the inner block closes the book before the tool
    // opens the file again.
    auto book = ledger::Open(path_);
    ASSERT_TRUE(book) << book.error().message();
    auto logo = book->SetLogo(base::Context::Background(), printout::testing::plainPNG(600, 100),
                              std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    ASSERT_TRUE(logo) << logo.error().message();
  }
  const std::string crowded = File(
      "crowded.json",
      Profile(R"(,"trade_name":"Ejemplo","appearance":{"address":"Sucursal Centro, Colonia 999","phone":"2900 0000",)"
              R"("email":"ventas@ejemplo.com.uy","website":"https://www.ejemplo-de-empresa-con-nombre-largo.com.uy"})",
              kRUC, "Comercial Ejemplo Sociedad Anónima"));
  // With a 600x100 logo, a long name and four appearance lines, exactly one problem comes back, on
  // appearance, and the message starts with the file's path.
  Ran full = Server({"profile", "set", crowded, "--ledger", path_});
  EXPECT_EQ(full.status, 4) << full.out;
  EXPECT_EQ(full.code(), "profile_invalid");
  const json::Value full_envelope = full.envelope();
  const json::Value* data = full_envelope.Find("data");
  const json::Value* problems = data ? data->Find("problems") : nullptr;
  ASSERT_NE(problems, nullptr) << full.out;
  ASSERT_EQ(problems->items().size(), 1u);
  EXPECT_EQ(problems->items()[0].Find("field")->text(), "appearance");
  EXPECT_TRUE(full.message().starts_with(crowded + ": appearance: ")) << full.message();
}

// An address the mail writer would not read back as the same bare
// address refuses the profile, and the ledger keeps the one it had.
TEST_F(LedgerToolTest, ProfileSetRefusesAnAddressMailCannotCarry) {
  Created();
  // Each sample address is put second in alert_emails, so the problem is named at index 1 while
  // the first, ordinary address passes.
  for (const cfe::samples::UnmailableLocalPart& c : cfe::samples::UnmailableLocalParts()) {
    SCOPED_TRACE(c.address);
    const std::string extra = base::Format(R"(,"alert_emails":["avisos@ejemplo.com.uy",%s])",
                                           base::json::Dump(base::json::Value::String(c.address)));
    Ran refused = Server({"profile", "set", File("avisos.json", Profile(extra)), "--ledger", path_});
    EXPECT_EQ(refused.status, 4) << refused.out;
    EXPECT_EQ(refused.code(), "profile_invalid");
    EXPECT_NE(refused.message().find(base::Format("alert_emails[1]: %q", c.address)), std::string::npos)
        << refused.message();
  }
  // After every refusal the profile in force still has no alert_emails: a refused profile never
  // replaces the recorded one.
  Ran shown = Server({"ledger", "show", "--ledger", path_});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.envelope().Find("data")->Find("profile")->Find("alert_emails"), nullptr) << shown.out;
}

// A reports_since after a day with a CFE signed would leave the day out of
// DGI's reports: refused naming the day, and the ledger keeps its profile;
// an earlier day is taken.
TEST_F(LedgerToolTest, ProfileSetLeavesNoSignedDayUnreported) {
  // Writes a profile file whose reports_since is `day`, named after that day.
  const auto since = [&](std::string_view day) {
    return File(base::Format("since-%s.json", day), Profile(base::Format(R"(,"reports_since":"%s")", day)));
  };
  Ran made = Server({"ledger", "create", "--ledger", path_, "--profile", since("2026-03-16")});
  ASSERT_EQ(made.status, 0) << made.out;
  {
    auto book = ledger::Open(path_);
    ASSERT_TRUE(book) << book.error().message();
    // A CFE signed on 2026-03-16 at 15:00 becomes the first day DGI's reports must cover.
    auto signed_ = ledger::testing::InsertCFE(*book, {.SignedAt = base::FromCivil(2026, 3, 16, 15, 0, 0, 0, 0)});
    ASSERT_TRUE(signed_) << signed_.error().message();
  }
  const std::string later = since("2026-03-17");
  // 2026-03-17 is after that day, so it is refused, naming the day and the latest date allowed.
  Ran refused = Server({"profile", "set", later, "--ledger", path_});
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_EQ(refused.code(), "profile_invalid");
  EXPECT_EQ(refused.message(), later + ": reports_since: \"2026-03-17\" is after 2026-03-16, the first day with CFE "
                                       "signed or numbers annulled on record, whose report DGI must get: make it "
                                       "2026-03-16 or earlier");
  EXPECT_EQ(refused.data("problems"), R"([{"field":"reports_since","message":"\"2026-03-17\" is after 2026-03-16, )"
                                      R"(the first day with CFE signed or numbers annulled on record, whose report )"
                                      R"(DGI must get: make it 2026-03-16 or earlier"}])");
  // Reads reports_since from ledger show's profile, or an empty string when it is missing.
  const auto in_force = [&] {
    Ran shown = Server({"ledger", "show", "--ledger", path_});
    const json::Value v = shown.envelope();
    const json::Value* p = v.Find("data") ? v.Find("data")->Find("profile") : nullptr;
    return p && p->Find("reports_since") ? p->Find("reports_since")->text() : "";
  };
  EXPECT_EQ(in_force(), "2026-03-16");

  // An earlier day is taken, so the profile in force moves back to 2026-03-02.
  Ran earlier = Server({"profile", "set", since("2026-03-02"), "--ledger", path_});
  EXPECT_EQ(earlier.status, 0) << earlier.out;
  EXPECT_EQ(in_force(), "2026-03-02");
}

TEST_F(LedgerToolTest, ShowAFreshLedgerThenItsCAEs) {
  Created();
  Ran fresh = Server({"ledger", "show", "--ledger", path_});
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  const json::Value data = *fresh.envelope().Find("data");
  // A fresh ledger shows each list as an empty array, never as a missing key.
  for (std::string_view key : {"caes", "envelopes_to_send", "awaiting_verdicts"}) {
    ASSERT_NE(data.Find(key), nullptr) << key;
    EXPECT_TRUE(data.Find(key)->is_array() && data.Find(key)->items().empty()) << key;
  }
  EXPECT_EQ(data.Find("environment")->text(), "testing");
  EXPECT_EQ(data.Find("profile")->Find("caes"), nullptr);

  // A type 102 CAE for 1 to 50 shows 0 used, next 1 and 50 left.
  ASSERT_EQ(AddCAE("90260000002", "102", "1", "50", "2028-10-08").status, 0);
  Ran shown = Text({"ledger", "show", "--ledger", path_});
  EXPECT_EQ(shown.out, path_ + ": RUC 210000000019, Empresa de Prueba S.A., branch 1\n"
                               "  belongs to DGI testing\n"
                               "  CAE 90260000002 Nota de Crédito de e-Ticket  A 1-50 until 2028-10-08: 0 used, next 1, "
                               "50 left\n"
                               "0 CFE to put in a sobre, 0 sobres to send, 0 sobres awaiting DGI's verdicts\n");

  // A path with no ledger gives ledger_not_found, status 3.
  Ran none = Server({"ledger", "show", "--ledger", dir_.Join("none.testing.sqlite")});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.code(), "ledger_not_found");
}

TEST_F(LedgerToolTest, CAEsByHandAndFromDGIsFiles) {
  Created();
  Ran added = AddCAE("90260000001", "101", "1", "1000", "2028-10-08");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "CAE 90260000001, e-Ticket series A, 1 to 1000, until 2028-10-08: recorded\n");

  // from after to and a day that does not exist, February 30, give at least two problems, on from
  // and on expires.
  Ran bad = AddCAE("90260000002", "101", "10", "1", "2028-02-30");
  EXPECT_EQ(bad.status, 4);
  EXPECT_TRUE(bad.out.starts_with("CAE 90260000002: cannot use it\n  from: ")) << bad.out;
  EXPECT_NE(bad.out.find("\n  expires: "), std::string::npos) << bad.out;
  // In JSON the refused CAE is shown as the flags gave it, type name included.
  Ran bad_json = Server({"cae", "add", "--ledger", path_, "--id", "90260000002", "--type", "101", "--series", "A",
                         "--from", "10", "--to", "1", "--expires", "2028-02-30"});
  EXPECT_EQ(bad_json.code(), "cae_invalid");
  const json::Value data = *bad_json.envelope().Find("data");
  EXPECT_GE(data.Find("problems")->items().size(), 2u);
  EXPECT_EQ(json::Dump(*data.Find("cae")),
            R"({"id":"90260000002","type":101,"type_name":"e-Ticket","series":"A","from":10,"to":1,)"
            R"("expires":"2028-02-30"})");

  const std::string first = File("cae-111.xml", CAEFile(kRUC, 111, "90250000011"));
  const std::string other = File("cae-other.xml", CAEFile("211111110015", 112, "90250000012"));
  // The first file imports; the second was granted to another RUC and stops the run; the third
  // does not exist, yet the run ends with status 4 rather than 3, because it is never read.
  Ran three = Server({"cae", "import", first, other, dir_.Join("never-read.xml"), "--ledger", path_});
  EXPECT_EQ(three.status, 4);
  EXPECT_EQ(three.code(), "cae_invalid");
  EXPECT_TRUE(three.message().starts_with(other + ": CAE 90250000012 was granted to RUC 211111110015")) << three.message();
  const json::Value three_data = *three.envelope().Find("data");
  const json::Value* imported = three_data.Find("imported");
  ASSERT_EQ(imported->items().size(), 1u);
  EXPECT_EQ(imported->items()[0].Find("source")->text(), first);

  // "-" reads standard input, and the source is shown as "-"; the first file was imported above,
  // so it is already on record.
  Ran from_stdin = Server({"cae", "import", "-", "--ledger", path_, "-o", "text"}, std::nullopt,
                          tesk::testing::ReadFile(first));
  EXPECT_EQ(from_stdin.out, "-: CAE 90250000011, e-Factura series A, 1 to 5000, until 2027-06-02: already on record\n");
}

TEST_F(LedgerToolTest, AnnulWhatIsLeftOnceTheCAEExpired) {
  Created();
  const auto now = std::chrono::system_clock::now();
  // The days come from the real clock, so the CAE dates follow the day the test runs.
  const std::string today = calendar::Day(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  const std::string yesterday =
      calendar::Day(std::chrono::time_point_cast<std::chrono::nanoseconds>(now - std::chrono::hours(24)));
  ASSERT_EQ(AddCAE("90260000001", "101", "1", "100", today).status, 0);
  ASSERT_EQ(AddCAE("90260000002", "111", "5", "20", yesterday).status, 0);

  // A reason of spaces alone is a usage error, status 2, before any ledger work.
  Ran blank = Text({"cae", "annul", "--ledger", path_, "--cae", "90260000002", "--reason", "  "});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err, "error: --reason must not be empty\nhint: say why, e.g. --reason expired\n");

  // A CAE that expires today is still in force and cannot be annulled.
  Ran in_force = Server({"cae", "annul", "--ledger", path_, "--cae", "90260000001", "--reason", "expired"});
  EXPECT_EQ(in_force.status, 4);
  EXPECT_EQ(in_force.code(), "cae_in_force");
  EXPECT_EQ(in_force.message(), "CAE 90260000001 is still in force until " + today);

  Ran unknown = Server({"cae", "annul", "--ledger", path_, "--cae", "90260000009", "--reason", "expired"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.code(), "not_on_record");

  // The expired CAE's range 5 to 20 holds 16 numbers, all unused, so all are annulled and reported
  // today.
  const std::string done = "CAE 90260000002, e-Factura series A: %s 16 numbers, 5 to 20; they go in the report of " +
                           today + "\n";
  Ran dry = Text({"cae", "annul", "--ledger", path_, "--cae", "90260000002", "--reason", "expired", "--dry-run"});
  EXPECT_EQ(dry.out, base::Format(done, "would annul"));
  Ran annulled = Text({"cae", "annul", "--ledger", path_, "--cae", "90260000002", "--reason", "expired"});
  EXPECT_EQ(annulled.out, base::Format(done, "annulled"));
  // Once annulled, nothing is left, and a second annul says so.
  Ran again = Text({"cae", "annul", "--ledger", path_, "--cae", "90260000002", "--reason", "expired"});
  EXPECT_EQ(again.out, "CAE 90260000002: every number is already used or annulled\n");

  // Annulled numbers count as used: 16 used, used up and expired; the other CAE is untouched.
  Ran shown = Text({"ledger", "show", "--ledger", path_});
  EXPECT_NE(shown.out.find(base::Format("until %s: 16 used, used up, expired\n", yesterday)), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find(base::Format("until %s: 0 used, next 1, 100 left\n", today)), std::string::npos)
      << shown.out;
}

}  // namespace
}  // namespace tesk::cli

namespace tesk::cli {
namespace {

// The client tool's road gives no ledger path and no environment.
TEST(WriteProfileSetTest, TheAPIsResultNamesTheAPI) {
  // A result with no ledger and no environment is written as the API's road: "in tesk API" and no
  // environment line.
  cfe::Issuer p;
  p.ruc = "210000000019";
  p.name = "Empresa de Prueba S.A.";
  p.branch_code = 2;
  ProfileSetResult r;
  r.profile = describeProfile(p);
  StringWriter w;
  writeProfileSet(w, r);
  EXPECT_EQ(w.str(), "recorded profile of RUC 210000000019 (Empresa de Prueba S.A.), branch 2, in tesk API\n");
}

// A ledger this user may not read, and a folder it may not make one in,
// are told as such, naming the file or the folder and the fix, never as a
// bug. Root may read anything, so as root the tool runs as another user.
TEST_F(LedgerToolTest, WhatThisUserMayNotUseIsNamedWithTheFix) {
  Created();
  const std::string closed = dir_.Join("cerrada");
  // A folder with no write permission, in which no ledger can be made.
  ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
  // A folder this user may not enter, holding an open one.
  const std::string locked = dir_.Join("candado");
  const std::string inside = locked + "/abierta";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(inside.c_str(), 0777), 0);
  // Access to locked is removed only after inside is made, so the path has an open folder behind a
  // closed one.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  std::vector<std::string> argv;
  // Root could read anything, so as root the tool runs as uid and gid 65534 with no supplementary
  // groups.
  if (::geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server");
  auto run = [&](std::vector<std::string> args) -> Ran {
    std::vector<std::string> all = argv;
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-o", "json"});
    return {tesk::testing::RunCommand(all)};
  };
  struct Case {
    std::vector<std::string> args;
    std::string start;  // what the hint starts with
  };
  // As root, the files are root's and the command runs as another user,
  // who is given a group made for the ledger's users, or a group's
  // permission, never others'; as this user, its own file or folder is
  // given its owner's.
  const bool root = ::geteuid() == 0;
  // The expected start of a hint for a path this user may not use; as root it also names root as
  // the owner.
  const auto refused = [&](const std::string& named, const std::string& lacking) {
    return "this user may not read or write " + named + (root ? ", which belongs to root: as root, " : ": ") +
           lacking + " (`ls -ld -- " + named + "` shows its owner, group and mode)";
  };
  const std::string make = root ? "give a group this user is of write permission on it, never others"
                                : "give its owner write permission on it";
  // Root's folder on the way is told with its group, its owner's own.
  const std::string behind = root ? "this user may not enter the folder " + locked + ", which belongs to root and to "
                                    "its own group root, whose members are "
                                  : refused(locked, "give its owner permission to enter it");
  // Each case fails with status 1 and code internal, and its hint begins as given; a folder that
  // cannot be entered is named rather than anything below it.
  const Case cases[] = {
      {{"ledger", "show", "--ledger", path_},
       root ? "run the command as root, the user " + path_ + " belongs to; or, for nobody, who is not of its group "
              "root, to write it too, through a group for the database's users and never through others' "
              "permission: as root, make a group for the users of this database alone, with nobody in it"
            : refused(path_, "give its owner read and write permission on it")},
      {{"ledger", "create", "--ledger", closed + "/210000000019.testing.sqlite", "--profile", perfil_},
       refused(closed, make)},
      {{"ledger", "create", "--ledger", closed + "/210000000019.testing.sqlite", "--profile", perfil_, "--dry-run"},
       refused(closed, make)},
      // The first folder on the way that may not be entered, not one
      // below it, which `ls -ld` could not show either.
      {{"ledger", "show", "--ledger", inside + "/210000000019.testing.sqlite"}, behind},
      {{"ledger", "create", "--ledger", inside + "/210000000019.testing.sqlite", "--profile", perfil_}, behind},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1] << ": " << r.out << r.err;
    EXPECT_EQ(r.code(), "internal") << c.args[1];
    const std::string hint = r.errorText("hint");
    EXPECT_TRUE(hint.starts_with(c.start)) << c.args[1] << ": " << hint;
    // No hint suggests permission for others.
    EXPECT_EQ(hint.find("o+"), std::string::npos) << hint;
  }
  // Restores the modes so the ledger and folders can be reached again once the test is done.
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  EXPECT_FALSE(*sys::Exists(closed + "/210000000019.testing.sqlite"));
}

}  // namespace
}  // namespace tesk::cli
