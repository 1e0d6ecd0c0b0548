// cert show and cert install: the server road in this process, with a
// verifier that trusts the test root given through the dependencies; the
// built tesk-server for what needs no trust (showing, the order of the first
// checks); and the client road against a fake tesk API on 127.0.0.1.
#include "internal/cli/cert_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/testing.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace ct = certs::testing;

// The emisor SetUp adds to the master database; a 12-digit RUC that the server's check accepts.
constexpr char kRUC[] = "210000000019";
// The built server tool under the build directory, run as a separate process.
const std::string kTool = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";

// A certificate of the test root for `ruc`, serial `serial`, in force from a
// day before the tests' time to `days` after it.
std::string upload(long serial, int days, std::string_view ruc = kRUC) {
  ct::CertSpec spec;
  // The subject names the emisor as "RUC" followed by its digits in serialNumber.
  spec.subject = {{"CN", "Empresa de Prueba"}, {"serialNumber", "RUC" + std::string(ruc)}};
  // The end date is `days` after the tests' fixed time, so the days left in the output equal
  // `days`.
  spec.notAfter = ct::Now() + std::chrono::hours(24 * days);
  spec.serial = serial;
  return ct::P12(ct::MakeCert(spec).get());
}

class CertInstallTest : public ::testing::Test {
 protected:
  // The master database is created with the emisor on record and closed again, so the tool opens
  // it itself. The verifier trusts the test root.
  void SetUp() override {
    auto db = accounts::Create(accounts_);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->AddEmisor(base::Context::Background(), accounts::Operator("ana"), kRUC));
    ASSERT_TRUE(db->Close());
    verifier_ = ct::TrustingVerifier();
  }

  // tesk-server cert install of `p12` (on standard input) for `ruc`.
  testing::Ran Install(const std::string& p12, std::vector<std::string> extra = {}, std::string_view ruc = kRUC) {
    Dependencies deps;
    // A fixed clock keeps the printed dates and days left stable.
    deps.now = [] { return ct::Now(); };
    // Only the certificate password is in the environment; every other name reads as empty.
    deps.getenv = [](std::string_view name) {
      return name == "TESK_CERT_PASSWORD" ? std::string(ct::kUploadPassword) : std::string();
    };
    deps.user_name = [] { return std::string("ana"); };
    // Returned by reference on each run, so a test can swap verifier_ between installs.
    deps.verifier = [this]() -> pki::Verifier& { return *verifier_; };
    // "-" makes the tool read the file from standard input; extra flags go after the fixed ones.
    std::vector<std::string> args = {"cert",   "install", "-", "--certs", certs_.path(), "--accounts", accounts_,
                                     "--ruc", std::string(ruc)};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunTool(Server(), deps, args, p12);
  }

  // The details of the audit events of installations, in order.
  std::vector<std::string> audit() {
    // Opened read-only after the tool has closed its own connection; rows come back in insertion
    // order.
    auto db = sys::Database::Open(accounts_, {.read_only = true});
    EXPECT_TRUE(db);
    std::vector<std::string> out;
    auto rows = db->Query(base::Context::Background(),
                          "SELECT detail FROM events WHERE action = 'certificate_installed' ORDER BY rowid");
    EXPECT_TRUE(rows);
    auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
      std::string d;
      if (auto scanned = row.Scan(d); !scanned) return scanned;
      out.push_back(d);
      return base::Ok();
    });
    EXPECT_TRUE(st);
    return out;
  }
  // The installed file's bytes, which tests compare before and after a run that must change
  // nothing.
  std::string installed() { return tesk::testing::ReadFile(certs_.Join(std::string(kRUC) + ".p12")); }

  tesk::testing::TempDir dir_{"tesk-cert-"};
  tesk::testing::TempDir certs_{"tesk-cert-certs-"};
  std::string accounts_ = dir_.Join("accounts.sqlite");
  std::unique_ptr<pki::Verifier> verifier_;
};

TEST_F(CertInstallTest, FirstThenReplacing) {
  // Serial 0x1A prints as "1A". Thirty days gives an end 30 days after the fixed time, and the
  // start is a day before it.
  auto first = Install(upload(0x1A, 30), {"-o", "text"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, StartsWith(base::Format("installed for emisor %s:\n", kRUC)));
  EXPECT_THAT(first.out, HasSubstr(", serial 1A\nin force from 2026-02-28 to 2026-03-31 (30 days left)\n"));
  EXPECT_THAT(first.out, Not(HasSubstr("replacing")));
  // A first install records only its own serial.
  EXPECT_EQ(audit(), std::vector<std::string>{"serial 1A"});
  const std::string p12 = certs_.Join(std::string(kRUC) + ".p12");
  // openssl opens the stored file with the password file kept beside it, checking that the pair
  // was written together.
  const auto opened = tesk::testing::RunCommand({"openssl", "pkcs12", "-info", "-noout", "-passin",
                                                 "file:" + certs_.Join(std::string(kRUC) + ".password"), "-in", p12});
  EXPECT_EQ(opened.status, 0) << opened.err;

  auto second = Install(upload(0x2B, 40), {"-o", "text"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The replaced certificate shows its serial and its end date.
  EXPECT_THAT(second.out, HasSubstr("\nreplacing serial 1A, in force until 2026-03-31\n"));
  // The second event names both serials.
  EXPECT_EQ(audit(), (std::vector<std::string>{"serial 1A", "serial 2B replacing serial 1A"}));
  // A third install in the default JSON output, kept so its output joins the password check below.
  auto json = Install(upload(0x3C, 40));
  EXPECT_EQ(json.status, 0);
  // The password given appears in no output.
  for (const auto* r : {&first, &second, &json}) {
    EXPECT_THAT(r->out + r->err, Not(HasSubstr(ct::kUploadPassword)));
  }
}

// The cases share one certificates directory and run in order. The accepted one comes last, so the
// refusals before it can check that no file exists yet.
TEST_F(CertInstallTest, Refusals) {
  struct Case {
    std::string p12;
    std::string reason;  // empty: accepted
  } cases[] = {
      {upload(1, 30, ct::kOtherRUC), "other_emisor"},
      {upload(2, 3), "expiring_soon"},
      {upload(3, 8), ""},
  };
  for (const auto& c : cases) {
    auto r = Install(c.p12);
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      continue;
    }
    // A refusal exits with status 4, writes no file and adds no audit event.
    EXPECT_EQ(r.status, 4) << r.out;
    testing::ToolRan tr{{r.status, r.out, r.err}};
    EXPECT_EQ(tr.code(), "certificate_rejected");
    EXPECT_EQ(tr.data("reason"), "\"" + c.reason + "\"");
    EXPECT_FALSE(tr.data("notice").empty());
    EXPECT_FALSE(*sys::Exists(certs_.Join(std::string(kRUC) + ".p12")));
    EXPECT_TRUE(audit().empty());
    // In text mode the notice stands alone on standard output.
    auto text = Install(c.p12, {"-o", "text"});
    auto v = base::json::Parse(r.out);
    ASSERT_TRUE(v);
    EXPECT_EQ(text.out, v->Find("data")->Find("notice")->text() + "\n");
    EXPECT_THAT(text.err, HasSubstr("data.notice says, in Spanish, what to do; nothing was changed"));
  }
}

TEST_F(CertInstallTest, UnreachablePKIChangesNothing) {
  // A first install gives the run below something that must stay unchanged.
  ASSERT_EQ(Install(upload(0x1A, 30)).status, 0);
  const std::string before = installed();
  // A certificate whose issuer must be fetched from an address that does
  // not answer.
  auto chain = exchange::testing::CertIssuedBy(kRUC, "http://127.0.0.1:1/ca.cer");
  const std::string p12 = ct::P12(chain.leaf.get(), sign::testing::F().ownKey.get());
  pki::Client client = pki::PublicClient();
  client.allow_address = nullptr;
  // Swapped in before the runs; Install reads it through deps.verifier each time.
  verifier_ = pki::NewVerifier(exchange::testing::PoolOf(chain.root), client);
  // A real run and a dry run both end in status 6 with pki_unavailable.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--dry-run"}}) {
    auto r = Install(p12, extra);
    EXPECT_EQ(r.status, 6) << r.out;
    testing::ToolRan tr{{r.status, r.out, r.err}};
    EXPECT_EQ(tr.code(), "pki_unavailable");
    EXPECT_EQ(tr.errorText("hint"), "nothing was changed; try again in a few minutes");
  }
  // Neither the installed file nor the audit log moved.
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(audit(), std::vector<std::string>{"serial 1A"});
}

TEST_F(CertInstallTest, DryRunWritesNothing) {
  ASSERT_EQ(Install(upload(0x1A, 30)).status, 0);
  const std::string before = installed();
  // A dry run still reports the certificate it would replace.
  auto r = Install(upload(0x2B, 40), {"--dry-run", "-o", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith(base::Format("would install for emisor %s:\n", kRUC)));
  EXPECT_THAT(r.out, HasSubstr("replacing serial 1A, in force until 2026-03-31\n"));
  // Yet the file and the audit log stay as they were.
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(audit(), std::vector<std::string>{"serial 1A"});
}

TEST_F(CertInstallTest, AnEmisorMissingFromTheMasterDatabase) {
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--dry-run"}}) {
    // The certificate matches the RUC given, but that emisor is not in the master database; both
    // runs give not_on_record with status 3.
    auto r = Install(upload(1, 30, ct::kOtherRUC), extra, ct::kOtherRUC);
    EXPECT_EQ(r.status, 3) << r.out;
    testing::ToolRan tr{{r.status, r.out, r.err}};
    EXPECT_EQ(tr.code(), "not_on_record");
  }
  // No file was left for that emisor.
  EXPECT_FALSE(*sys::Exists(certs_.Join(std::string(ct::kOtherRUC) + ".p12")));
}

// ---- the built tesk-server ----

testing::ToolRan server(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // env unsets both password variables so the inherited environment cannot supply one; the `env`
  // argument then adds assignments for a test.
  std::vector<std::string> argv = {"env", "-u", "TESK_CERT_PASSWORD", "-u", "TESK_CERT_PASSWORD_FILE"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(kTool);
  argv.insert(argv.end(), args.begin(), args.end());
  return {tesk::testing::RunCommand(argv)};
}

TEST(CertToolTest, Show) {
  tesk::testing::TempDir certs("tesk-cert-certs-");
  // An empty certificates directory gives not_on_record with its exact message and hint.
  auto none = server({"cert", "show", "--certs", certs.path(), "--ruc", kRUC});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.code(), "not_on_record");
  EXPECT_EQ(none.message(), base::Format("emisor %s has no certificate in %s", kRUC, certs.path()));
  EXPECT_EQ(none.errorText("hint"), "install it with tesk-server cert install");

  // Installed in force at the tests' time, long expired by now.
  auto verifier = ct::TrustingVerifier();
  // Installed at the tests' fixed time, but the built tool uses the real clock, so only the sign
  // of days_left is checked.
  ASSERT_TRUE(certs::Replace(base::Context::Background(), certs.path(), *verifier,
                             {.RUC = kRUC, .PKCS12 = upload(0x1A, 30), .Password = ct::kUploadPassword}, ct::Now(),
                             false));
  auto shown = server({"cert", "show", "--certs", certs.path(), "--ruc", kRUC});
  EXPECT_EQ(shown.status, 0) << shown.out;
  auto v = shown.envelope();
  const base::json::Value* cert = v.Find("data") ? v.Find("data")->Find("certificate") : nullptr;
  ASSERT_NE(cert, nullptr) << shown.out;
  EXPECT_EQ(cert->Find("serial")->text(), "1A");
  EXPECT_EQ(cert->Find("ruc")->text(), kRUC);
  EXPECT_THAT(base::json::Dump(*cert->Find("days_left")), StartsWith("-"));
}

// The RUC becomes a file name on the server: only a real one is taken.
TEST(CertToolTest, RefusesWhatIsNotARUC) {
  tesk::testing::TempDir dir("tesk-cert-");
  const std::string certs = dir.Join("certs");
  ASSERT_TRUE(sys::MakeDirs(certs, 0700));
  // A file sits at dir/x.p12, which is where "../x.p12" inside certs would point.
  tesk::testing::WriteFile(dir.Join("x.p12"), "not a certificate");
  for (const std::string bad : {"../x", "21000000001"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cert", "show", "--certs", certs, "--ruc", bad},
          {"cert", "install", dir.Join("x.p12"), "--certs", certs, "--accounts", dir.Join("a.sqlite"), "--ruc", bad}}) {
      // A password is set so that the RUC alone can be at fault; both commands give status 2 with
      // the same message.
      auto r = server(args, {"TESK_CERT_PASSWORD=x"});
      EXPECT_EQ(r.status, 2) << bad << r.out;
      EXPECT_EQ(r.message(), base::Format("--ruc %q is not a valid RUC: it must be 12 digits", bad));
    }
  }
}

TEST(CertToolTest, InstallChecksInOrder) {
  tesk::testing::TempDir dir("tesk-cert-");
  const std::string missing = dir.Join("missing.p12");
  // Without --accounts the flag pairing fails first, with status 2.
  auto unpaired = server({"cert", "install", missing, "--certs", dir.path(), "--ruc", kRUC});
  EXPECT_EQ(unpaired.status, 2);
  EXPECT_EQ(unpaired.message(), "--certs and --accounts go together");

  // With both flags but no password the run stops at credentials_unusable, status 3, before the
  // missing file is read.
  auto noPassword =
      server({"cert", "install", missing, "--certs", dir.path(), "--accounts", dir.Join("a.sqlite"), "--ruc", kRUC});
  EXPECT_EQ(noPassword.status, 3);
  EXPECT_EQ(noPassword.code(), "credentials_unusable");
  EXPECT_THAT(noPassword.errorText("hint"), HasSubstr("the certificate file"));

  // With a password set, the missing file is what is reported.
  auto noFile = server({"cert", "install", missing, "--certs", dir.path(), "--accounts", dir.Join("a.sqlite"),
                        "--ruc", kRUC},
                       {"TESK_CERT_PASSWORD=x"});
  EXPECT_EQ(noFile.code(), "input_unreadable");
}

// ---- the client tool ----

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

class RemoteCertTest : public ::testing::Test {
 protected:
  // The environment supplies a token, the fake server's address and a certificate password.
  testing::Ran Run(std::vector<std::string> args, std::string in = {}) {
    Dependencies deps = DefaultDependencies();
    const std::string api = fake_.base_url();
    deps.getenv = [api](std::string_view name) {
      if (name == "TESK_TOKEN") return std::string("agent-token");
      if (name == "TESK_SERVER") return api;
      if (name == "TESK_CERT_PASSWORD") return std::string("pin-1234");
      return std::string();
    };
    deps.lookupenv = nullptr;
    return testing::RunTool(Client(), deps, args, std::move(in));
  }
  // Every following request gets this one answer until it is replaced.
  void Answer(int status, std::string body) {
    fake_.set_handler([status, body](const FakeRequest&) { return FakeResponse{status, "application/json", body}; });
  }

  // The default answer is a 500 in plain text, so an unexpected request shows up as a failure.
  FakeServer fake_{[](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; }};
};

// Two slots: valid_from as text and days_left as a number.
constexpr char kCertificate[] =
    R"({"subject":"CN=Empresa","ruc":"210000000019","issuer":"CN=CA","serial":"1A","valid_from":"%s",)"
    R"("valid_to":"2027-03-01T09:00:00-03:00","days_left":%d})";

TEST_F(RemoteCertTest, ShowAndInstall) {
  // Show issues a GET on the emisor's certificate path and prints the three certificate lines.
  Answer(200, base::Format(R"({"ok":true,"data":%s})", base::Format(kCertificate, "2026-03-01T09:00:00-03:00", 365)));
  auto shown = Run({"cert", "show", "--ruc", kRUC, "-o", "text"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "CN=Empresa\nissued by CN=CA, serial 1A\nin force from 2026-03-01 to 2027-03-01 (365 days left)\n");
  EXPECT_EQ(fake_.requests().at(0).method, "GET");
  EXPECT_EQ(fake_.requests().at(0).path, std::string("/v1/emisores/") + kRUC + "/certificate");

  // An answer without the start of the validity is no certificate to show.
  Answer(200, base::Format(R"({"ok":true,"data":%s})", base::Format(kCertificate, "", 365)));
  auto unnamed = Run({"cert", "show", "--ruc", kRUC, "-o", "text"});
  // Such an answer ends in status 6 with nothing on standard output.
  EXPECT_EQ(unnamed.status, 6) << unnamed.out;
  EXPECT_EQ(unnamed.out, "");
  EXPECT_THAT(unnamed.err, StartsWith("error: the tesk API answered with something unusable: the tesk API's answer "
                                      "to GET /v1/emisores/210000000019/certificate holds no certificate: it has no "
                                      "valid_from\n"));

  // A dry-run install sends a PUT with dry_run=true in the query and prints "would install".
  Answer(200, base::Format(R"({"ok":true,"data":{"certificate":%s,"dry_run":true}})",
                           base::Format(kCertificate, "2026-03-01T09:00:00-03:00", 365)));
  auto installed = Run({"cert", "install", "-", "--ruc", kRUC, "--dry-run", "-o", "text"}, "p12 bytes");
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(installed.out, StartsWith(base::Format("would install for emisor %s:\nCN=Empresa\n", kRUC)));
  EXPECT_EQ(fake_.requests().back().method, "PUT");
  EXPECT_EQ(fake_.requests().back().query, "dry_run=true");
}

TEST_F(RemoteCertTest, ARefusalCarriesItsData) {
  // A 422 whose error is certificate_rejected and which carries data gives status 4. The reason
  // and notice pass through, and text mode prints only the notice.
  Answer(422, R"({"ok":false,"error":{"code":"certificate_rejected","message":"the certificate is for another )"
              R"(RUC","hint":"h"},"data":{"reason":"other_emisor","notice":"El certificado es de otra empresa."}})");
  auto r = Run({"cert", "install", "-", "--ruc", kRUC}, "p12 bytes");
  EXPECT_EQ(r.status, 4) << r.out;
  testing::ToolRan tr{{r.status, r.out, r.err}};
  EXPECT_EQ(tr.code(), "certificate_rejected");
  EXPECT_EQ(tr.data("reason"), "\"other_emisor\"");
  EXPECT_EQ(tr.data("notice"), "\"El certificado es de otra empresa.\"");
  auto text = Run({"cert", "install", "-", "--ruc", kRUC, "-o", "text"}, "p12 bytes");
  EXPECT_EQ(text.out, "El certificado es de otra empresa.\n");
}

}  // namespace
}  // namespace tesk::cli
