// The helpers of the server commands, run in this process with a fixed
// clock and environment: the day, the ledger's errors as failures, inputs,
// new output files, credentials and DGI's environments.
#include "internal/cli/server_helpers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/failure.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/relay/relay.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::TempDir;

// The failure an error carries, or a failure coded "(none)".
Failure FailureIn(const base::Error& err) {
  // FailureOf yields a pointer to the Failure an error carries, or null. The fallback keeps the
  // error's own message under the code "(none)" with an empty hint, so a table can expect an error
  // that came back without a Failure. Since any hint starts with "", such a case never checks the
  // hint.
  if (const Failure* f = FailureOf(err)) return *f;
  return Failure("(none)", err.message(), "");
}

// Dependencies with a fixed clock, DGI's two environments and the
// variables of `env` (absent ones unset).
Dependencies Deps(base::Time now, std::map<std::string, std::string> env = {}) {
  // Every closure captures a copy of `now` or `env`, so the Dependencies stays usable after the
  // caller's map is gone.
  return {
      .now = [now] { return now; },
      .environments = {{dgi::Testing().name, dgi::Testing()}, {dgi::Production().name, dgi::Production()}},
      .getenv = [env](std::string_view name) {
        // getenv cannot tell an unset variable from one set to "", since both give an empty
        // string. lookupenv can, returning nullopt only for a missing key. The password cases
        // below rely on that difference.
        auto it = env.find(std::string(name));
        return it == env.end() ? std::string() : it->second;
      },
      .lookupenv = [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
  };
}

// Names in `dir`, leaving out "." and "..", in readdir's order. A directory that cannot be opened
// yields an empty list, just like an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// 02:30 UTC still belongs to the day before and 03:00 UTC starts the new one. This matches the
// -03:00 offset the certificate dates below are shown in.
TEST(TodayTest, TheDayTurnsAtThreeUTC) {
  EXPECT_EQ(today(Deps(base::FromCivil(2026, 11, 11, 2, 30, 0, 0, 0))), "2026-11-10");
  EXPECT_EQ(today(Deps(base::FromCivil(2026, 11, 11, 3, 0, 0, 0, 0))), "2026-11-11");
}

// The named error is found at any depth of %w wrapping. The message keeps every prefix the
// wrapping added, such as "send: sobre 7: ".
TEST(LedgerErrorTest, NamedErrorsThroughTheirWrappingOthersUnchanged) {
  struct Case {
    base::Error err;
    std::string code;  // "(none)": returned unchanged
    std::string message;
    std::string hint_start;
  };
  // Two levels of %w around ErrNoSuchEnvelope, so the match must look through more than one wrap.
  const base::Error wrapped_envelope =
      base::Errorf("send: %w", base::Errorf("sobre 7: %w: %s", ledger::ErrNoSuchEnvelope, "not in this ledger"));
  // The order matters: cases[6] is used again after the loop.
  const Case cases[] = {
      {wrapped_envelope, "not_on_record", "send: sobre 7: no such sobre: not in this ledger",
       "`tesk ledger show` lists the sobres pending"},
      {base::Errorf("%w of %s", ledger::ErrNoReport, "2026-11-10"), "not_on_record",
       "no report on record of 2026-11-10", "`tesk ledger show` lists the sobres pending"},
      {base::Errorf("%w: a.sqlite", ledger::ErrNotFound), "ledger_not_found", "no ledger at this path: a.sqlite",
       "check the --ledger path"},
      {base::Errorf("%w: a.testing.sqlite", ledger::ErrEnvironmentMismatch), "environment_mismatch",
       "the ledger's file name says another DGI environment than the one it belongs to: a.testing.sqlite",
       "a ledger's file is named <RUC>.<environment>.sqlite"},
      {base::Errorf("%w: no", relay::ErrOtherEnvironment), "environment_mismatch",
       "the ledger belongs to another DGI environment: no", "a ledger talks only to the DGI environment"},
      {base::Errorf("sobre 3: %w: %s", relay::ErrDGIUnavailable, "timeout"), "dgi_unavailable",
       "sobre 3: no answer from DGI: timeout", "run the same command again later"},
      {base::Errorf("sobre 3: %w: %w", relay::ErrDGIUnavailable, base::ErrCanceled), "(none)",
       "sobre 3: no answer from DGI: context canceled", ""},
      {base::Errorf("CAE 1 %w until 2026-11-11", ledger::ErrCAEInForce), "cae_in_force",
       "CAE 1 is still in force until 2026-11-11", "wait until the CAE expires"},
      {base::Errorf("CAE 2 %w", ledger::ErrCAEOverlaps), "(none)", "CAE 2 overlaps a CAE already on record", ""},
  };
  for (const auto& c : cases) {
    Failure f = FailureIn(ledgerError(c.err));
    EXPECT_EQ(f.code, c.code) << c.message;
    EXPECT_EQ(f.message, c.message);
    // For the "(none)" cases hint_start is "", so this check passes whatever the hint is.
    EXPECT_TRUE(f.hint.starts_with(c.hint_start)) << f.hint;
  }
  // cases[6] wraps both ErrDGIUnavailable and ErrCanceled. ledgerError returns it without a
  // Failure, and the cancellation must stay findable, so an interrupt is not reported as DGI being
  // down.
  EXPECT_TRUE(base::Is(ledgerError(cases[6].err), base::ErrCanceled));
}

TEST(ProblemsTest, TextNamesTheDocumentForAnEmptyField) {
  StringWriter w;
  // An empty field name is printed as "(document)". Each problem gets its own line, indented two
  // spaces under the "<what>: cannot use it" heading.
  writeProblems(w, "CAE 9", {{"", "the range is empty"}, {"items[0].vat", "unknown \"x\""}});
  EXPECT_EQ(w.str(), "CAE 9: cannot use it\n  (document): the range is empty\n  items[0].vat: unknown \"x\"\n");
}

// readJSON decodes onto the value it is given. Fields the input names are replaced, and the others
// keep what they held.
TEST(ReadJSONTest, StrictOneValueOntoWhatIsFilled) {
  StringReader none;
  StringWriter out, err;
  // This reader is empty. These streams serve only the read from a file path at the end, where the
  // reader is not used.
  Streams streams{none, out, err};
  auto ctx = base::Context::Background();

  cfe::Receiver filled;
  filled.name = "Consumidor";
  filled.document = "old";
  // The blank lines after the one value are whitespace, not "text after the value", so this input
  // is accepted.
  StringReader in("{\"document\": \"1234\"}\n\n");
  Streams with_input{in, out, err};
  ASSERT_TRUE(readJSON(ctx, "-", with_input, &filled));
  EXPECT_EQ(filled.document, "1234");
  EXPECT_EQ(filled.name, "Consumidor");

  struct Case {
    std::string input;
    std::string message_start;
    std::string hint_start = "compare it with";
  };
  const std::string utf8_hint = "save the file as UTF-8 (not Latin-1";
  const std::string utf16_hint = "save the file as UTF-8 (Notepad calls UTF-16 \"Unicode\")";
  // Every entry must fail as input_malformed. The first three check only the "-: " prefix and the
  // default hint, so the decoder's wording for them can change without breaking this test.
  const Case refused[] = {
      {"", "-: "},
      {R"({"ruc": "1", "monthly_mail": {"to": [], "cc": []}})", "-: "},
      {"[1]", "-: "},
      // null would leave the target as it was: an empty sale or receiver.
      {"null", "- holds null, not a JSON object"},
      {" null\n", "- holds null, not a JSON object"},
      // Latin-1 and a lone continuation byte, inside a string or not; a
      // U+FFFD written as such is UTF-8 and passes this check.
      {"{\"name\": \"a\xF1il\"}", "- is not UTF-8: byte 0xF1 at offset 11", utf8_hint},
      {"{\"name\": \"\xEF\xBF\xBD\"}\x80", "- is not UTF-8: byte 0x80 at offset 15", utf8_hint},
      {"\xC3({})", "- is not UTF-8: byte 0xC3 at offset 0", utf8_hint},
      // What Notepad saves as "UTF-8 with BOM".
      {"\xEF\xBB\xBF{\"ruc\": \"1\"}", "- is UTF-8 with a byte-order mark: bytes EF BB BF at offset 0",
       "save the file as UTF-8 without BOM"},
      // Half an emoji, as a till that cuts one in two writes it, alone or
      // with its halves reversed: never U+FFFD in a CFE.
      {R"({"name": "Pan \ud83d"})", "-: invalid JSON: the escape \\ud83d at offset 14 ", "write the character itself"},
      {R"({"name": "\ude00\ud83d"})", "-: invalid JSON: the escape \\ude00 at offset 10 ",
       "write the character itself"},
      // A second profile, or anything, after the first is not dropped.
      {"{\"ruc\": \"1\"}\n{\"ruc\": \"2\"}",
       "-: invalid JSON: text after the value: character '{' at offset 13 (line 2, column 1)",
       "a file holds one JSON value, one profile: put each profile in a file of its own"},
      {R"({"document": "1234"} and then anything)", "-: invalid JSON: text after the value: character 'a' at offset 21",
       "a file holds one JSON value, one profile"},
      // What Windows saves as "Unicode", with its byte-order mark or not.
      {std::string("\xFF\xFE{\0}\0", 6), "- is UTF-16, not UTF-8: bytes FF FE at offset 0", utf16_hint},
      {std::string("\xFE\xFF\0{\0}", 6), "- is UTF-16, not UTF-8: bytes FE FF at offset 0", utf16_hint},
      {std::string("{\0}\0", 4), "- is UTF-16, not UTF-8: byte 0x00 at offset 1", utf16_hint},
      {std::string("\0{\0}", 4), "- is UTF-16, not UTF-8: byte 0x00 at offset 0", utf16_hint},
  };
  // A fresh cfe::Issuer and reader for each case, so no case sees what an earlier one decoded.
  for (const auto& c : refused) {
    StringReader r(c.input);
    Streams s{r, out, err};
    cfe::Issuer target;
    auto st = readJSON(ctx, "-", s, &target);
    ASSERT_FALSE(st) << c.input;
    Failure f = FailureIn(st.error());
    EXPECT_EQ(f.code, "input_malformed") << c.input;
    EXPECT_TRUE(f.message.starts_with(c.message_start)) << f.message;
    EXPECT_TRUE(f.hint.starts_with(c.hint_start)) << f.hint;
  }

  cfe::Issuer target;
  // A path that cannot be opened is input_unreadable, not input_malformed. Its message wraps the
  // open error under "read <path>".
  auto missing = readJSON(ctx, "/nonexistent/perfil.json", streams, &target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(FailureIn(missing.error()).code, "input_unreadable");
  EXPECT_EQ(FailureIn(missing.error()).message,
            "read /nonexistent/perfil.json: open /nonexistent/perfil.json: no such file or directory");
}

// The context is canceled before the read starts. readInput then fails with no Failure attached,
// while ErrCanceled stays findable, so a caller can tell an interrupt from bad input.
TEST(ReadInputTest, AnInterruptIsNoFaultOfTheInput) {
  StringReader in("{}");
  StringWriter out, err;
  Streams streams{in, out, err};
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto got = readInput(ctx, "-", streams);
  ASSERT_FALSE(got);
  EXPECT_EQ(FailureOf(got.error()), nullptr);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

// Puts a file of its own at the final path just before the rename that
// puts the new file there.
class RaceEnv : public sys::Env {
 public:
  // The file "theirs" appears at `to` after writeNewFile has checked the path and just before its
  // rename. The test then expects the rename to fail and that file to stay untouched.
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    tesk::testing::WriteFile(to, "theirs");
    return sys::Env::RenameNoReplace(from, to);
  }
};

TEST(WriteNewFileTest, NeverOverAnythingAndNothingLeftOnFailure) {
  TempDir dir("tesk-cli-write-");
  const std::string path = dir.Join("cfe.xml");

  // A missing parent directory fails as a plain error, not as output_exists.
  auto no_dir = writeNewFile(dir.Join("missing/cfe.xml"), "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(FailureOf(no_dir.error()), nullptr) << no_dir.error().message();

  // The path is the directory itself. It counts as something already there.
  auto on_dir = writeNewFile(dir.path(), "x");
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(FailureIn(on_dir.error()).code, "output_exists");
  EXPECT_EQ(FailureIn(on_dir.error()).message, dir.path() + " already exists");

  // The first write fails with ENOSPC. The directory must then hold nothing, so whatever
  // writeNewFile created before the failed write is removed.
  sys::FaultEnv full;
  full.FailNth(sys::FaultEnv::Op::Write, 1, ENOSPC);
  ASSERT_FALSE(writeNewFile(path, "<CFE/>", full));
  EXPECT_TRUE(Entries(dir.path()).empty());
  // The same path then takes a normal write, so the failed attempt left nothing in the way.
  ASSERT_TRUE(writeNewFile(path, "<CFE/>"));
  EXPECT_EQ(tesk::testing::ReadFile(path), "<CFE/>");

  const std::string raced = dir.Join("raced.xml");
  RaceEnv race;
  auto lost = writeNewFile(raced, "ours", race);
  ASSERT_FALSE(lost);
  EXPECT_EQ(FailureIn(lost.error()).code, "output_exists");
  EXPECT_EQ(tesk::testing::ReadFile(raced), "theirs");
  // Only the two final names remain: the lost race removed its own file too.
  EXPECT_EQ(Entries(dir.path()).size(), 2u);  // cfe.xml and raced.xml, no temporary file
}

// writeNewFile asks for 0644 and the umask narrows it: 022 leaves 0644 and 077 leaves 0600. The
// umask is process-wide, so the one in force before is restored at the end.
TEST(WriteNewFileTest, ModeIs0644AsTheUmaskNarrowsIt) {
  TempDir dir("tesk-cli-write-");
  const mode_t saved = ::umask(022);
  for (auto [mask, want] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}}) {
    ::umask(mask);
    // The name holds the mask in decimal: 022 gives "out-18" and 077 gives "out-63".
    const std::string path = dir.Join(base::Format("out-%d", static_cast<int>(mask)));
    ASSERT_TRUE(writeNewFile(path, "x"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, not the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, want);
  }
  ::umask(saved);
}

// A regular file and a directory both refuse. A path whose lookup fails is let through, and the
// write itself decides.
TEST(RefuseExistingOutputTest, AnythingThereButNotAFailedLookUp) {
  TempDir dir("tesk-cli-out-");
  const std::string file = dir.Join("a.pdf");
  tesk::testing::WriteFile(file, "x");
  const std::string dangling = dir.Join("link.pdf");
  // Nothing is ever created at "nowhere", so the link is there but points at nothing, and it must
  // still pass.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string& taken : {file, dir.path()}) {
    auto st = refuseExistingOutput(taken);
    ASSERT_FALSE(st) << taken;
    EXPECT_EQ(FailureIn(st.error()).code, "output_exists");
    EXPECT_EQ(FailureIn(st.error()).message, taken + " already exists");
  }
  // Nothing there, a directory that is missing, a link to nothing: the write
  // itself tells.
  for (const std::string& free : {dir.Join("b.pdf"), dir.Join("missing/b.pdf"), dangling}) {
    EXPECT_TRUE(refuseExistingOutput(free)) << free;
  }
}

// Which source gives the password, and how line ends in the password file are handled.
TEST(CertificatePasswordTest, PrecedenceAndLineEnds) {
  TempDir dir("tesk-cli-password-");
  const std::string crlf = dir.Join("crlf");
  tesk::testing::WriteFile(crlf, "secret \r\n\r\n");
  const std::string only_ends = dir.Join("ends");
  tesk::testing::WriteFile(only_ends, "\n\r\n");
  const base::Time now = certs::testing::Now();
  struct Case {
    std::map<std::string, std::string> env;
    std::string password;
  };
  const Case cases[] = {
      // Set but empty counts, and the file is not read (it does not exist).
      {{{"TESK_CERT_PASSWORD", ""}, {"TESK_CERT_PASSWORD_FILE", dir.Join("missing")}}, ""},
      {{{"TESK_CERT_PASSWORD_FILE", crlf}}, "secret "},
      {{{"TESK_CERT_PASSWORD_FILE", only_ends}}, ""},
      {{{"TESK_CERT_PASSWORD", "a\nb "}, {"TESK_CERT_PASSWORD_FILE", crlf}}, "a\nb "},
  };
  // First case: TESK_CERT_PASSWORD set to "" wins, and the missing file named beside it raises no
  // error. Second: "secret \r\n\r\n" loses every trailing CR and LF but keeps its space, giving
  // "secret ". Third: a file of line ends alone gives "". Fourth: the variable is taken as it is,
  // inner newline and trailing space included.
  for (const auto& c : cases) {
    auto got = certificatePassword("--cert", Deps(now, c.env));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.password);
  }
  // With only the file variable set and the file missing, the failure is credentials_unusable,
  // with the read error after the "read the certificate's password: " prefix.
  auto unreadable = certificatePassword("--cert", Deps(now, {{"TESK_CERT_PASSWORD_FILE", dir.Join("missing")}}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(FailureIn(unreadable.error()).code, "credentials_unusable");
  EXPECT_TRUE(FailureIn(unreadable.error()).message.starts_with("read the certificate's password: "));
}

TEST(LoadCredentialsTest, PasswordFirstThenFileThenDates) {
  TempDir dir("tesk-cli-cert-");
  const base::Time now = certs::testing::Now();  // 2026-03-01 12:00 UTC
  // Writes a PKCS#12 file holding a new certificate valid from `from` to `to`, protected by the
  // password "pw".
  auto p12 = [&](const std::string& name, base::Time from, base::Time to) {
    auto cert = certs::testing::MakeCert({.notBefore = from, .notAfter = to});
    const std::string path = dir.Join(name);
    tesk::testing::WriteFile(path, certs::testing::P12(cert.get(), nullptr, "pw"));
    return path;
  };
  // notAfter equals now, so a certificate is still accepted at its last instant.
  const std::string good = p12("good.p12", now - std::chrono::hours(24), now);  // its last instant is now
  const std::string expired = p12("expired.p12", now - std::chrono::hours(48), now - std::chrono::hours(1));
  const std::string early = p12("early.p12", now + std::chrono::hours(1), now + std::chrono::hours(48));
  const std::map<std::string, std::string> pw = {{"TESK_CERT_PASSWORD", "pw"}};
  auto ctx = base::Context::Background();

  auto ok = loadCredentials(ctx, good, Deps(now, pw));
  ASSERT_TRUE(ok) << ok.error().message();
  CertificateResult shown = describeCertificate(*ok);
  EXPECT_EQ(shown.subject, "SERIALNUMBER=RUC210000000019,CN=Empresa SA");
  EXPECT_EQ(shown.serial, "1");
  // 12:00 UTC is shown as 09:00 at -03:00.
  EXPECT_EQ(shown.not_after, "2026-03-01T09:00:00-03:00");

  struct Case {
    std::string path;
    std::map<std::string, std::string> env;
    std::string message;
    std::string hint_start;
  };
  // The checks run in order: password, then file, then password against the file, then dates. With
  // no variable, none.p12 fails on the password before its absence is noticed. The dates are shown
  // as days: expired runs from now-48h to now-1h, that is 2026-02-27 to 2026-03-01, and early from
  // now+1h to now+48h, that is 2026-03-01 to 2026-03-03.
  const Case cases[] = {
      {dir.Join("none.p12"), {}, "TESK_CERT_PASSWORD is not set",
       "export TESK_CERT_PASSWORD with the password of the --cert file, or TESK_CERT_PASSWORD_FILE"},
      {dir.Join("none.p12"), pw, "read certificate: open " + dir.Join("none.p12") + ": no such file or directory",
       "check the --cert path"},
      {good, {{"TESK_CERT_PASSWORD", "wrong"}}, good + ": the password does not open the PKCS#12 file",
       "TESK_CERT_PASSWORD or the file TESK_CERT_PASSWORD_FILE names"},
      {expired, pw,
       "certificate SERIALNUMBER=RUC210000000019,CN=Empresa SA is valid from 2026-02-27 to 2026-03-01, not now",
       "DGI rejects signatures"},
      {early, pw,
       "certificate SERIALNUMBER=RUC210000000019,CN=Empresa SA is valid from 2026-03-01 to 2026-03-03, not now",
       "DGI rejects signatures"},
  };
  for (const auto& c : cases) {
    auto got = loadCredentials(ctx, c.path, Deps(now, c.env));
    ASSERT_FALSE(got) << c.message;
    Failure f = FailureIn(got.error());
    EXPECT_EQ(f.code, "credentials_unusable");
    EXPECT_EQ(f.message, c.message);
    EXPECT_TRUE(f.hint.starts_with(c.hint_start)) << f.hint;
  }
}

// Made uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
// return void. On a failed Create it still returns the path, so the test goes on and fails later
// where it opens the ledger.
class LedgerHelpersTest : public ::testing::Test {
 protected:
  // A ledger of `environment` with the sample emisor; its path.
  std::string Made(const std::string& name, const std::string& environment) {
    const std::string path = dir_.Join(name);
    auto l = ledger::Create(path, environment, now_);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return path;
    EXPECT_TRUE(ledger::testing::SetSampleEmisor(*l, now_));
    return path;
  }

  TempDir dir_{"tesk-cli-ledger-"};
  // A fixed clock, 2026-11-10 15:00 UTC, used both to create the ledgers and as the tests' now.
  base::Time now_ = base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0);
  base::Context ctx_ = base::Context::Background();
};

TEST_F(LedgerHelpersTest, OpenLedgerDryRunWritesNothing) {
  const std::string path = Made("219999990016.testing.sqlite", "testing");
  {
    // `true` opens the ledger as a dry run. AddCAE still reports the CAE as added.
    auto book = openLedger(path, true);
    ASSERT_TRUE(book) << book.error().message();
    auto added = (*book)->AddCAE(
        ctx_, {.id = "90260000009", .type = cfe::ETicket, .series = "B", .from = 1, .to = 9, .expires = "2027-01-01"},
        now_);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_TRUE(*added);
    // Closed inside the scope before the ledger is opened again for real.
    book->Close();
  }
  auto book = openLedger(path, false);
  ASSERT_TRUE(book);
  auto profile = (*book)->Profile(ctx_);
  ASSERT_TRUE(profile);
  // Still only the CAEs Made left, so the dry run's AddCAE stored nothing.
  EXPECT_EQ(profile->caes.size(), 2u);

  // Opening a path with no file does not create a ledger; it fails as ledger_not_found.
  auto missing = openLedger(dir_.Join("none.sqlite"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(FailureIn(missing.error()).code, "ledger_not_found");
  EXPECT_EQ(FailureIn(missing.error()).message, "no ledger at this path: " + dir_.Join("none.sqlite"));
}

TEST_F(LedgerHelpersTest, EnvironmentNamesMismatchFirstThenTheProductionGuard) {
  Dependencies deps = Deps(now_);
  // Environment names are matched exactly: "Testing" is a usage error, while "", "testing" and
  // "production" pass.
  auto testing_name = checkEnvironmentName("Testing", deps);
  ASSERT_FALSE(testing_name);
  EXPECT_EQ(FailureIn(testing_name.error()).code, "usage");
  EXPECT_EQ(FailureIn(testing_name.error()).message, "unknown DGI environment \"Testing\"");
  for (std::string_view ok : {"", "testing", "production"}) EXPECT_TRUE(checkEnvironmentName(ok, deps)) << ok;

  const std::string path = Made("219999990016.production.sqlite", "production");
  auto book = openLedger(path, false);
  ASSERT_TRUE(book);
  const std::string phrase(kProductionPhrase);
  // The test never spells out the phrase; it only pins its length.
  ASSERT_EQ(phrase.size(), 10u);
  struct Case {
    std::string requested;
    bool calls_dgi;
    std::optional<std::string> phrase;
    std::string code;  // "" when it passes
  };
  // A production ledger needs the phrase only when the command calls DGI, and the variable must
  // equal it exactly: a trailing newline or a leading space is refused. A request for testing
  // fails as environment_mismatch even without the phrase, so the mismatch is checked first.
  const Case cases[] = {
      {"", false, std::nullopt, ""},
      {"", true, std::nullopt, "production_disabled"},
      {"", true, phrase + "\n", "production_disabled"},
      {"", true, " " + phrase, "production_disabled"},
      {"", true, phrase, ""},
      {"testing", true, std::nullopt, "environment_mismatch"},
      {"production", true, phrase, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.phrase) env["TESK_DGI_PRODUCTION"] = *c.phrase;
    auto got = ledgerEnvironment(ctx_, **book, c.requested, c.calls_dgi, Deps(now_, env));
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->name, "production");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(FailureIn(got.error()).code, c.code) << c.requested << " " << c.phrase.value_or("(unset)");
  }
  // The mismatch is found without calling DGI. The hint names both ways out: leave --env out, or
  // use a ledger made for the other environment.
  auto mismatch = ledgerEnvironment(ctx_, **book, "testing", false, deps);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(FailureIn(mismatch.error()).message, "the ledger belongs to DGI production, not testing");
  EXPECT_EQ(FailureIn(mismatch.error()).hint,
            "a ledger talks only to the DGI environment it was created for; leave --env out to use it, or use a "
            "ledger created for testing");
}

TEST_F(LedgerHelpersTest, EmisorCredentialsFromTheCertificatesDirectory) {
  const std::string path = Made("219999990016.testing.sqlite", "testing");
  auto book = openLedger(path, false);
  ASSERT_TRUE(book);
  // With an empty certificate directory, the failure names the ledger's RUC and the directory, and
  // its hint gives the two file names expected there.
  auto missing = emisorCredentials(ctx_, **book, "", dir_.path(), Deps(now_));
  ASSERT_FALSE(missing);
  Failure f = FailureIn(missing.error());
  EXPECT_EQ(f.code, "credentials_unusable");
  EXPECT_TRUE(f.message.starts_with("the certificate of 219999990016 in " + dir_.path() + ": ")) << f.message;
  EXPECT_EQ(f.hint, "--certs must hold <RUC>.p12 and <RUC>.password for the ledger's RUC");
}

}  // namespace
}  // namespace tesk::cli

namespace tesk::cli {
namespace {

// A run that finds its lock held says so once on standard error as it
// starts to wait, naming the lock and the commands whose run holds it, and
// goes on once that run ends. A mail run waits however long that takes (a
// limit would fail a second run of a long mailing as a fault); a sender
// run waits its time.
TEST(LockWaitTest, TheWaitIsToldOnceAndAMailRunWaitsForTheWholeRun) {
  TempDir dir("tesk-lock-wait-");
  const std::string ledger = dir.Join("l.sqlite");
  const std::string ops = dir.Join("ops.sqlite");
  // Both files must exist before ResolvePath is called. Each lock path is the resolved path plus a
  // suffix chosen by the mailing.
  for (const std::string& file : {ledger, ops}) ASSERT_TRUE(sys::WriteNewFile(file, "", 0600));
  auto resolved = sys::ResolvePath(ledger);
  ASSERT_TRUE(resolved);
  auto resolved_ops = sys::ResolvePath(ops);
  ASSERT_TRUE(resolved_ops);
  const std::string goes_on = " holds it, and this run goes on when that one ends";
  struct Case {
    std::optional<Mailing> what;  // none: the sender lock
    std::string lock;
    std::string line;
    std::chrono::milliseconds wait;
  };
  // Deliveries, alerts and month mail each lock the ledger under a suffix of their own. The
  // operations mailing uses ".notify.lock" but on the ops file, so it never collides with the
  // ledger's alerts lock. Mail locks wait with WaitForever; the sender lock waits kSenderWait,
  // which the line gives as 150 s.
  const Case cases[] = {
      {Mailing::Deliveries, *resolved + ".deliver.lock",
       "waiting for the mail lock " + *resolved + ".deliver.lock: another run of `deliver` on this ledger" + goes_on,
       sys::WaitForever},
      {Mailing::Alerts, *resolved + ".notify.lock",
       "waiting for the mail lock " + *resolved + ".notify.lock: another run of `notify` on this ledger" + goes_on,
       sys::WaitForever},
      {Mailing::Month, *resolved + ".month-mail.lock",
       "waiting for the mail lock " + *resolved + ".month-mail.lock: another run of `month mail` on this ledger" +
           goes_on,
       sys::WaitForever},
      {Mailing::Operations, *resolved_ops + ".notify.lock",
       "waiting for the mail lock " + *resolved_ops +
           ".notify.lock: another run of `ops notify` on this operations file" + goes_on,
       sys::WaitForever},
      {std::nullopt, *resolved + ".lock",
       "waiting for the sender lock " + *resolved +
           ".lock: another run of `sync`, `envelope send`, `envelope status` or `report send` on this ledger" + goes_on +
           ", or gives up after 150 s",
       kSenderWait},
  };
  const base::Context bg = base::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    const std::string& guarded = c.what == Mailing::Operations ? ops : ledger;
    // Taken first with no wait, so the helper under test finds the lock held.
    auto held = sys::LockFile(bg, c.lock, guarded, std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error().message();
    std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;
    Dependencies deps = Deps(base::Time{});
    // The holder ends as the run starts to wait.
    deps.lock_waiting = [&](const std::string& lock, std::chrono::milliseconds wait) {
      // Records which lock and which wait the helper used. Exactly one entry is expected, so
      // lock_waiting runs once per wait. Assigning an empty FileLock to *held then lets the helper
      // take the lock.
      asked.emplace_back(lock, wait);
      *held = sys::FileLock();
    };
    StringWriter err;
    const bool taken = c.what ? mailLock(bg, guarded, *c.what, false, deps, err).has_value()
                              : senderLock(bg, guarded, deps, err).has_value();
    EXPECT_TRUE(taken);
    // Exactly one line on standard error, ending in a newline.
    EXPECT_EQ(err.str(), c.line + "\n");
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::chrono::milliseconds>>{{c.lock, c.wait}}));
  }

  // A free lock is taken without a word; a dry run takes none.
  StringWriter err;
  Dependencies deps = Deps(base::Time{});
  // Any call fails the test, because neither call below should wait.
  deps.lock_waiting = [](const std::string&, std::chrono::milliseconds) { ADD_FAILURE() << "waited"; };
  EXPECT_TRUE(mailLock(bg, ledger, Mailing::Deliveries, false, deps, err));
  auto dry = mailLock(bg, ledger, Mailing::Month, true, deps, err);
  ASSERT_TRUE(dry);
  // A dry run succeeds while holding no lock, and neither call writes to standard error.
  EXPECT_FALSE(dry->has_value());
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tesk::cli
