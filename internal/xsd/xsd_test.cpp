/*
 * Tests the schema validator end to end: the embedded schemas against their checksum list, the
 * private on-disk copy with its permissions and lifetime, the reports real xmllint gives for
 * sample documents, and, through a fake xmllint shell script put first on PATH, the arguments,
 * input, environment, exit statuses, cancellation and time limit of each run. The Validator
 * fixtures build one Validator in SetUp and Close it in TearDown. The fake script reads how to
 * behave from files in its own directory, so each case writes those files with behave before it
 * calls Validate.
 */
#include "internal/xsd/xsd.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/text.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/xsd/embedded.hpp"

namespace tesk::xsd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that does not exist gives an empty string, which the
// pid-polling loop in ContextEndKillsTheChild relies on.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates or creates the file. It sets the fake script's mode, status and stderr files, and it
// corrupts a schema in the private copy.
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Lowercase hex in the format of SHA256SUMS: each byte gives two digits, high nibble first, so
// 0x3f becomes "3f".
std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sampleCFE() { return readFile(fs::path(TESK_TESTDATA) / "cfe_etck.xml"); }

// Only the first occurrence is replaced. A missing pattern fails the current test but returns s
// unchanged, so the case still runs.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  // PATH is process-wide. The old value is kept so that the destructor puts it back when the scope
  // ends; an unset PATH comes back as an empty one.
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Schemas, FilesAndEmbeddedCopyMatchTheirDigests) {
  const fs::path dir = fs::path(TESK_SOURCE_DIR) / "internal/xsd/schemas";
  std::map<std::string, std::string> listed;  // path -> digest
  const std::string sums = readFile(dir / "SHA256SUMS");
  for (std::string_view line : base::Split(sums, "\n")) {
    if (line.empty()) continue;
    // Lines have the form "<digest>  <name>" with two spaces. A line without them is reported and
    // stops the test.
    const size_t sp = line.find("  ");
    ASSERT_NE(sp, std::string_view::npos) << line;
    // The "schemas/" prefix makes the keys match the paths of the embedded table, so the two maps
    // can be compared whole.
    listed["schemas/" + std::string(line.substr(sp + 2))] = std::string(line.substr(0, sp));
  }
  ASSERT_EQ(listed.size(), 24u);

  std::map<std::string, std::string> embedded;
  for (size_t i = 0; i < schemaFilesCount; ++i) {
    embedded[std::string(schemaFiles[i].path)] = sha256Hex(schemaFiles[i].data);
  }
  EXPECT_EQ(embedded, listed);
  for (const auto& [path, digest] : listed) {
    // substr(8) drops the eight characters of "schemas/", so each file in the source tree is
    // hashed as well.
    EXPECT_EQ(sha256Hex(readFile(dir / path.substr(8))), digest) << path;
  }
}

class ValidatorTest : public ::testing::Test {
 protected:
  // Uses the real xmllint from PATH and the default 60 s limit. A failure leaves validator_ empty,
  // so TearDown skips Close.
  void SetUp() override {
    auto v = NewValidator();
    ASSERT_TRUE(v) << v.error().message();
    validator_.emplace(std::move(*v));
  }
  // Close must succeed and must remove the whole directory, not only its contents.
  void TearDown() override {
    if (validator_) {
      ASSERT_TRUE(validator_->Close());
      EXPECT_FALSE(fs::exists(validator_->schema_dir()));
    }
  }
  // Tool errors fail the test, but an empty Report is still returned so the caller's comparisons
  // run and show what differs.
  Report validate(std::string_view doc) {
    auto r = validator_->Validate(base::Context::Background(), doc);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Report{};
  }
  std::optional<Validator> validator_;
};

TEST_F(ValidatorTest, CopiesTheSchemasOwnerOnly) {
  const fs::path dir = validator_->schema_dir();
  EXPECT_EQ(dir.filename().string().rfind("tesk-xsd-", 0), 0u) << dir;
  // The top directory and every schema subdirectory must be rwx for the owner only.
  for (const fs::path& p : {dir, dir / "schemas", dir / "schemas/cfe-v1.44.2", dir / "schemas/proveedores-v1.5.2"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  size_t files = 0;
  // Every regular file must be 0600, and there must be the same 24 files that SHA256SUMS lists.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  EXPECT_EQ(files, 24u);
  EXPECT_EQ(readFile(dir / "schemas/cfe-v1.44.2/version.txt"), "version: 1.44.2");
}

// The copy of the schemas is gone with the last Validator that shares it,
// Close or no Close: one that is never closed (a run that ends early, a
// test's failed assertion) leaves nothing in the temporary folder.
TEST(ValidatorCopy, GoesWithTheLastValidatorThatSharesIt) {
  std::string dir;
  {
    auto v = NewValidator();
    ASSERT_TRUE(v) << v.error().message();
    dir = v->schema_dir();
    // shared holds the same schema copy. The inner block then moves v into a Validator that is
    // destroyed at once, so one holder goes while another remains.
    std::optional<Validator> shared(*v);
    { Validator moved = std::move(*v); }
    // The holder still alive keeps the directory, and it can still validate.
    EXPECT_TRUE(fs::exists(fs::path(dir) / "schemas")) << "removed while a copy holds it";
    auto r = shared->Validate(base::Context::Background(), "<CAE xmlns=\"http://cfe.dgi.gub.uy\"/>");
    EXPECT_TRUE(r) << r.error().message();
    // Dropping the last holder removes the directory without any Close.
    shared.reset();
    EXPECT_FALSE(fs::exists(dir));
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ValidatorTest, Reports) {
  const std::string cfe = sampleCFE();
  struct Case {
    const char* name;
    std::string doc;
    Report want;
  } cases[] = {
      {"empty", "", {"unknown", "", {{1, "", "Document is empty"}}}},
      {"envelope in no namespace",
       "<?xml version=\"1.0\"?>\n<EnvioCFE version=\"1.0\"><Caratula/></EnvioCFE>",
       {"envelope",
        "",
        {{2, "EnvioCFE",
          "root element EnvioCFE is in namespace \"\"; DGI documents declare xmlns=\"http://cfe.dgi.gub.uy\""}}}},
      {"unknown root",
       "<Factura xmlns=\"http://cfe.dgi.gub.uy\"/>",
       {"unknown",
        "",
        {{1, "Factura",
          "root element Factura is not a DGI document this tool validates; expected one of CFE, EnvioCFE, "
          "EnvioCFE_entreEmpresas, Reporte, CAE, Declaracion, ACKSobre, ACKCFE, CFEs_Anulados_x_RechazoDGI in "
          "namespace http://cfe.dgi.gub.uy"}}}},
      // The 30-digit serial is refused as xs:integer by libxml2 and must be tolerated.
      {"signed CFE with a long serial", cfe, {"cfe", "eTck", {}}},
      {"the same CFE in UTF-16", [&] {
         // FF FE is the UTF-16 little-endian byte-order mark. Each byte then gets a zero high
         // byte, which is correct UTF-16 because the sample is ASCII.
         std::string wide = "\xFF\xFE";  // little endian, as Windows saves it
         // The declared encoding is changed too, so that it agrees with the bytes.
         for (char c : replaced(cfe, "encoding=\"UTF-8\"", "encoding=\"UTF-16\"")) wide += {c, '\0'};
         return wide;
       }(),
       {"cfe", "eTck", {}}},
      {"broken element",
       replaced(cfe, "<Nro>1</Nro>", "<Nro>x</Nro>"),
       {"cfe", "eTck", {{9, "Nro", "'x' is not a valid value of the atomic type 'NroCFEType'."}}}},
      {"misplaced signature element",
       replaced(cfe, "<SignatureValue>c2lnbmF0dXJl</SignatureValue>", ""),
       {"cfe", "eTck", {{63, "KeyInfo", "This element is not expected. Expected is ( ds:SignatureValue )."}}}},
      {"broken after the first child",
       "<CFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">\n<eFact>\n<TmstFirma>",
       {"cfe", "eFact", {{3, "", "Premature end of data in tag TmstFirma line 3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report got = validate(c.doc);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.variant, c.want.variant);
    // xmllint's parser errors come in a cascade; the first is the one that matters.
    if (std::string(c.name) == "broken after the first child") {
      ASSERT_FALSE(got.violations.empty());
      got.violations.resize(1);
    }
    EXPECT_EQ(got.violations, c.want.violations);
    // Valid must agree with whether any violation was expected.
    EXPECT_EQ(got.Valid(), c.want.violations.empty());
  }
}

// A bare root per kind forces xmllint to compile that kind's schema. A tool error here means a
// schema does not compile, while the empty root itself only gives violations.
TEST_F(ValidatorTest, EveryKindHasASchemaThatCompiles) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.kind);
    auto r = validator_->Validate(base::Context::Background(), "<" + k.root + " xmlns=\"http://cfe.dgi.gub.uy\"/>");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, k.kind);
    EXPECT_FALSE(r->Valid());  // an empty root lacks what every schema requires
  }
}

TEST_F(ValidatorTest, BrokenSchemaNamesOnlyItsFile) {
  // A truncated tag makes CAE.xsd unparsable in the private copy. The error must name the file
  // alone, not its temporary path.
  writeFile(fs::path(validator_->schema_dir()) / "schemas/cfe-v1.44.2/CAE.xsd", "<xs:schema");
  auto r = validator_->Validate(base::Context::Background(), "<CAE xmlns=\"http://cfe.dgi.gub.uy\"/>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("embedded schema CAE.xsd did not compile: ", 0), 0u) << r.error().message();
}

TEST(Kinds, IsAFreshCopyInTableOrder) {
  auto kinds = Kinds();
  // There are nine kinds. Changing the returned vector must not change what the next call returns.
  ASSERT_EQ(kinds.size(), 9u);
  EXPECT_EQ(kinds[0].kind, "cfe");
  EXPECT_EQ(kinds[5].root, "Declaracion");
  EXPECT_EQ(kinds[8].kind, "annulment_notice");
  kinds[0].kind = "changed";
  EXPECT_EQ(Kinds()[0].kind, "cfe");
}

TEST(Xmllint, NotOnPath) {
  tesk::testing::TempDir empty_dir("tesk-xsd-test-empty-");
  const fs::path empty = empty_dir.path();
  // PATH holds only an empty directory, so the lookup fails both directly and inside NewValidator,
  // with the sentinel reachable through base::Is.
  ScopedPath path(empty.string());
  const std::string want =
      "xmllint not found on PATH: exec: \"xmllint\": executable file not found in $PATH";
  auto p = XmllintPath();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), want);
  EXPECT_TRUE(base::Is(p.error(), ErrXmllintNotFound));
  auto v = NewValidator();
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrXmllintNotFound));
}

// A stand-in for xmllint that records its arguments, environment and input
// and then behaves as the files mode, status and stderr beside it say (not
// variables of the environment, which a child does not get).
class FakeXmllintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // The script writes its arguments one per line, its environment and its whole stdin. It then
    // copies the stderr file to stderr. In mode sleep it records its pid and execs sleep, so the
    // recorded pid belongs to the sleeping process. In mode signal it kills itself with SIGKILL;
    // otherwise it exits with the status in the status file.
    writeFile(dir_ / "xmllint",
              "#!/bin/sh\n"
              "D='" + dir_.string() + "'\n"
              "printf '%s\\n' \"$@\" > \"$D/args\"\n"
              "env > \"$D/env\"\n"
              "cat > \"$D/stdin\"\n"
              "cat \"$D/stderr\" >&2\n"
              "case \"$(cat \"$D/mode\")\" in\n"
              "  sleep) echo $$ > \"$D/pid\"; exec sleep 30 ;;\n"
              "  signal) kill -9 $$ ;;\n"
              "esac\n"
              "exit \"$(cat \"$D/status\")\"\n");
    // owner_all makes the script executable by the owner.
    fs::permissions(dir_ / "xmllint", fs::perms::owner_all);
    behave("", "0", "");
    // The fake directory comes first, so NewValidator resolves the script. The Validator keeps
    // that path after SetUp restores PATH, as the next assertion checks.
    ScopedPath path(dir_.string() + ":/usr/bin:/bin");
    auto v = NewValidator();
    ASSERT_TRUE(v) << v.error().message();
    validator_.emplace(std::move(*v));
    ASSERT_EQ(validator_->xmllint(), (dir_ / "xmllint").string());
  }
  void TearDown() override {
    if (validator_) {
      EXPECT_TRUE(validator_->Close());
    }
  }
  // The script reads these three files on each run, so a change applies to the next Validate.
  void behave(const char* mode, const char* status, const char* err) {
    writeFile(dir_ / "mode", mode);
    writeFile(dir_ / "status", status);
    writeFile(dir_ / "stderr", err);
  }
  tesk::testing::TempDir temp_{"tesk-xsd-fake-"};
  fs::path dir_;
  std::optional<Validator> validator_;
};

TEST_F(FakeXmllintTest, ArgumentsInputAndExitStatuses) {
  // 200000 spaces make the input far larger than a typical pipe buffer. The stdin check at the end
  // therefore shows that the whole document reaches the child.
  const std::string doc = "<CAE xmlns=\"http://cfe.dgi.gub.uy\">" + std::string(200000, ' ') + "</CAE>";
  struct Case {
    const char* mode;
    const char* status;
    const char* err;
    std::string error;  // "" when the run succeeds
    size_t violations;
  } cases[] = {
      {"", "0", "", "", 0},
      {"", "3", "-:1: parser warning : only a warning\n- validates\n", "", 0},
      {"", "4", "  no diagnostic line  \n", "", 1},
      {"", "5", " bad schema \n", "embedded schema CAE.xsd did not compile: bad schema", 0},
      {"", "7", "boom\n", "xmllint exited with status 7: boom", 0},
      {"signal", "0", "", "xmllint exited with status -1: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + c.mode);
    behave(c.mode, c.status, c.err);
    auto r = validator_->Validate(base::Context::Background(), doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->violations.size(), c.violations);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  const std::string schema = (fs::path(validator_->schema_dir()) / "schemas/cfe-v1.44.2/CAE.xsd").string();
  // The args and stdin files hold the last run only. A CAE root selects CAE.xsd, and "-" makes
  // xmllint read the document from stdin.
  EXPECT_EQ(readFile(dir_ / "args"), "--nonet\n--noout\n--schema\n" + schema + "\n-\n");
  EXPECT_EQ(readFile(dir_ / "stdin"), doc);

  // A document without a root is run without a schema.
  behave("", "0", "");
  auto r = validator_->Validate(base::Context::Background(), "<!-- nothing -->");
  ASSERT_TRUE(r);
  EXPECT_EQ(readFile(dir_ / "args"), "--nonet\n--noout\n-\n");
  EXPECT_EQ(r->kind, "unknown");
  EXPECT_EQ(r->violations, (std::vector<Violation>{{0, "", "document has no root element"}}));
}

TEST_F(FakeXmllintTest, SecretsOfTheEnvironmentStayOut) {
  // The variables are unset before any assertion can stop the test, so they do not leak into later
  // tests. The child must see a PATH but neither value.
  setenv("TESK_CERT_PASSWORD", "secreto", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "clave", 1);
  auto r = validator_->Validate(base::Context::Background(), "<CAE xmlns=\"http://cfe.dgi.gub.uy\"/>");
  unsetenv("TESK_CERT_PASSWORD");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(r) << r.error().message();
  const std::string env = readFile(dir_ / "env");
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("secreto"), std::string::npos) << env;
  EXPECT_EQ(env.find("clave"), std::string::npos) << env;
}

// The context ends once the stand-in runs (it wrote its pid and sleeps for
// 30 s, then passes the document: a run the context did not end passes).
TEST_F(FakeXmllintTest, ContextEndKillsTheChild) {
  behave("sleep", "0", "");
  auto ctx = base::Context::Background().WithCancel();
  // Waits at most a minute for the pid file to end in a newline, meaning the script finished
  // writing it, and only then cancels.
  std::thread cancel([&] {
    const auto until = std::chrono::steady_clock::now() + 1min;
    while (!readFile(dir_ / "pid").ends_with('\n') && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ctx.Cancel();
  });
  // Cancelling must both end the blocked Validate with ErrCanceled and kill the child before it
  // can exit 0.
  auto r = validator_->Validate(ctx, "<CFE xmlns=\"http://cfe.dgi.gub.uy\"/>");
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  const pid_t pid = std::stoi(readFile(dir_ / "pid"));
  // Signal 0 only tests whether the pid exists. A child that is not reaped would still answer, so
  // this also checks that it was waited for.
  EXPECT_NE(kill(pid, 0), 0) << "the child still runs";
}

TEST_F(FakeXmllintTest, TheTimeLimitKillsTheChild) {
  // PATH is set again because this second Validator looks up xmllint now, after SetUp restored
  // PATH.
  ScopedPath path(dir_.string() + ":/usr/bin:/bin");
  auto v = NewValidator(1500ms);
  ASSERT_TRUE(v) << v.error().message();
  behave("sleep", "0", "");
  auto r = v->Validate(base::Context::Background(), "<CFE xmlns=\"http://cfe.dgi.gub.uy\"/>");
  // This Validator is not the fixture's, so it is closed here before the assertions can return
  // early.
  EXPECT_TRUE(v->Close());
  ASSERT_FALSE(r);
  // The limit is printed as "1.5s". The error is the validator's own and is not
  // ErrDeadlineExceeded, which a context deadline would give.
  EXPECT_EQ(r.error().message(), "xmllint timed out after 1.5s");
  EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // On a loaded machine the limit may come before the stand-in wrote its pid.
  const std::string pid = readFile(dir_ / "pid");
  if (!pid.empty()) {
    EXPECT_NE(kill(std::stoi(pid), 0), 0) << "the child still runs";
  }
}

TEST_F(FakeXmllintTest, ADOCTYPEIsAViolationAndNeverReachesXmllint) {
  behave("", "0", "");
  // The entity reference &x; in an attribute and in content depends on the DOCTYPE being expanded,
  // so reaching xmllint at all would be the failure.
  const std::string root = "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\"><Caratula a=\"&x;\">&x;</Caratula></ACKSobre>";
  struct Case {
    std::string doc;
    std::string kind;
    Violation want;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE ACKSobre [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n" + root,
       "envelope_ack", {2, "", "the document declares a DOCTYPE; DGI documents have none"}},
      {"<!DOCTYPE ACKSobre [<!ENTITY % p SYSTEM \"file:///etc/hostname\"> %p;]>" + root, "envelope_ack",
       {1, "", "the document declares a DOCTYPE; DGI documents have none"}},
      {"<!DOCTYPE ACKSobre [<!ENTITY % d SYSTEM \"file:///usr/share/xml/x.dtd\"> %d; %e;]>" + root,
       "envelope_ack", {1, "", "the document declares a DOCTYPE; DGI documents have none"}},
      {"<!DOCTYPE x [<!ENTITY x SYSTEM \"/tmp/fifo\">]>\n\n<x>&x;", "unknown",
       {1, "", "the document declares a DOCTYPE; DGI documents have none"}},
      {"<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\">\n<Caratula" + [] {
         // Builds 300 distinct attributes a0 to a299, above the limit of 256 that the message
         // names.
         std::string a;
         for (int i = 0; i < 300; i++) a += " a" + std::to_string(i) + "='1'";
         return a;
       }() + "/></ACKSobre>",
       "envelope_ack", {2, "", "an element has more than 256 attributes; DGI documents have far fewer"}},
  };
  for (const auto& c : cases) {
    // The args file is removed first, so if it exists afterwards xmllint ran on this case.
    fs::remove(dir_ / "args");
    auto r = validator_->Validate(base::Context::Background(), c.doc);
    ASSERT_TRUE(r) << r.error().message();
    // The kind still comes from the root element even when the document is refused, and it is
    // unknown for the root x. The line is where the DOCTYPE or the offending element starts.
    EXPECT_EQ(r->kind, c.kind) << c.doc;
    EXPECT_EQ(r->violations, std::vector<Violation>{c.want}) << c.doc;
    EXPECT_FALSE(fs::exists(dir_ / "args")) << "xmllint ran on " << c.doc;
  }
}

}  // namespace
}  // namespace tesk::xsd
