// provider-report build run in-process: the declaration checked, signed
// with the provider's own certificate and written once.
#include <filesystem>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

// The RUC the test declarations name as provider. Only a certificate with this RUC has its PEM
// saved for verification.
constexpr char kProvider[] = "219999990016";

// Builds a one-solution, one-client declaration with sequence 1. Every "since" date is built from
// the period, e.g. "2026-09-05" and "2026-09-10" for "2026-09". The provider is substituted into
// provider_ruc.
std::string report(std::string_view period = "2026-09", std::string_view provider = kProvider) {
  return base::Format(
      R"({"provider_ruc":"%s","period":"%s","sequence":1,"solutions":[{"change":"added","since":"%s-05",)"
      R"("solution_code":3,"product_code":"TESK1","name":"tesk","processes":[{"change":"added","since":"%s-05",)"
      R"("code":1}]}],"clients":[{"ruc":"211111110015","kind":"emisor","change":"added","since":"%s-10",)"
      R"("solutions":[{"change":"added","since":"%s-10","solution_code":3,"product_code":"TESK1","processes":[)"
      R"({"change":"added","since":"%s-10","code":1}]}]}],"accept_declaration":true})",
      provider, period, period, period, period, period, period);
}

class ProviderReportTest : public ::testing::Test {
 protected:
  // A PKCS#12 file of a certificate naming `ruc` ("" for none), in force now.
  std::string p12(const std::string& name, const std::string& ruc) {
    // The certificate is valid from a day before now_ to thirty days after, so it is in force at
    // the fixed clock.
    certs::testing::CertSpec spec;
    spec.subject = {{"CN", "Orvalia"}};
    if (!ruc.empty()) spec.subject.push_back({"serialNumber", "RUC" + ruc});
    spec.notBefore = now_ - std::chrono::hours(24);
    spec.notAfter = now_ + std::chrono::hours(24 * 30);
    sign::x509Ptr cert = certs::testing::MakeCert(spec);
    // Only the provider's certificate is exported to pem_, so xmlsec1 can later verify the written
    // file against it. The other certificates leave pem_ untouched.
    if (ruc == kProvider) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, cert.get());
      char* bytes = nullptr;
      const long n = BIO_get_mem_data(bio, &bytes);
      tesk::testing::WriteFile(pem_, std::string(bytes, n));
      BIO_free(bio);
    }
    const std::string path = dir_.Join(name);
    tesk::testing::WriteFile(path, certs::testing::P12(cert.get()));
    return path;
  }

  // Passing password as false makes getenv return "" for TESK_CERT_PASSWORD, so loading the
  // certificate fails. Every other variable always reads as empty.
  testing::Ran Run(std::vector<std::string> more, bool password = true, std::string in = {}) {
    Dependencies deps = DefaultDependencies();
    deps.now = [this] { return now_; };
    deps.getenv = [password](std::string_view name) {
      return password && name == "TESK_CERT_PASSWORD" ? std::string(certs::testing::kUploadPassword) : std::string();
    };
    deps.lookupenv = nullptr;
    std::vector<std::string> args = {"provider-report", "build"};
    args.insert(args.end(), more.begin(), more.end());
    return testing::RunTool(Server(), deps, args, std::move(in));
  }

  // A fixed clock set in mid-October 2026, after the September period the valid declarations
  // cover.
  base::Time now_ = base::FromCivil(2026, 10, 15, 12, 0, 0, 0, 0);
  tesk::testing::TempDir dir_{"tesk-provider-"};
  std::string pem_ = dir_.Join("provider.pem");
  // The trailing slash checks that the command's path joining still yields exactly wanted_.
  std::string out_ = dir_.Join("out") + "/";
  std::string wanted_ = dir_.Join("out/Prov_219999990016_202609_01.xml");
};

// Runs in sequence: a dry run writes nothing, a real run writes a file that must pass the
// signature check and the schema, and a rerun reading from stdin must not overwrite it.
TEST_F(ProviderReportTest, SignsAndWritesOnce) {
  ASSERT_TRUE(sys::MakeDirs(dir_.Join("out"), 0755));
  const std::string input = dir_.Join("r.json");
  tesk::testing::WriteFile(input, report());
  const std::string cert = p12("provider.p12", kProvider);

  auto dry = Run({input, "--cert", cert, "--out-dir", out_, "--dry-run", "-o", "text"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would build Informe de Proveedores 2026-09, sequence 1: 1 solution, 1 client\n");
  EXPECT_FALSE(*sys::Exists(wanted_));

  auto made = Run({input, "--cert", cert, "--out-dir", out_, "-o", "text"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "built Informe de Proveedores 2026-09, sequence 1: 1 solution, 1 client, in " + wanted_ + "\n");
  const std::string written = tesk::testing::ReadFile(wanted_);
  auto verified = tesk::testing::RunCommand({"xmlsec1", "--verify", "--pubkey-cert-pem", pem_, wanted_});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  auto valid = tesk::testing::RunCommand(
      {"xmllint", "--nonet", "--noout", "--schema",
       std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/proveedores-v1.5.2/DeclaracionType.xsd", wanted_});
  EXPECT_EQ(valid.status, 0) << valid.err;

  // The rerun passes "-" with the report as stdin. It gets status 3 and output_exists, and the
  // earlier bytes stay in place.
  auto again = Run({"-", "--cert", cert, "--out-dir", out_}, true, report());
  EXPECT_EQ(again.status, 3);
  EXPECT_NE(again.out.find(R"("code":"output_exists")"), std::string::npos) << again.out;
  EXPECT_EQ(tesk::testing::ReadFile(wanted_), written);

  // Without the password, even a dry run cannot sign.
  auto noPassword = Run({input, "--cert", cert, "--out-dir", out_, "--dry-run"}, false);
  EXPECT_EQ(noPassword.status, 3);
  EXPECT_NE(noPassword.out.find(R"("code":"credentials_unusable")"), std::string::npos) << noPassword.out;
}

// A declaration for 2026-10 is expected to fail on its period with status 4. The certificate path
// does not exist and there is no password, so the refusal must come from validation alone.
TEST_F(ProviderReportTest, RefusedBeforeAnyCertificate) {
  std::filesystem::create_directories(out_);
  const std::string input = dir_.Join("r.json");
  tesk::testing::WriteFile(input, report("2026-10"));
  auto r = Run({input, "--cert", dir_.Join("missing.p12"), "--out-dir", out_}, false);
  EXPECT_EQ(r.status, 4);
  // The data section still carries the period, the counts and an empty file_name. There is no
  // "out" key because nothing was written.
  const std::string prefix =
      R"({"ok":false,"command":"provider-report build","data":{"source":")" + input +
      R"(","period":"2026-10","sequence":1,"file_name":"","solutions":1,"clients":1,"dry_run":false,)"
      R"("problems":[{"field":"period",)";
  EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
  EXPECT_NE(r.out.find(R"("error":{"code":"provider_report_invalid","message":")" + input + ": 1 problem: period"),
            std::string::npos)
      << r.out;
  auto text = Run({input, "--cert", dir_.Join("missing.p12"), "--out-dir", out_, "-o", "text"}, false);
  // In text mode the problems come under a "cannot use it" line, with each field indented.
  EXPECT_TRUE(text.out.starts_with(input + ": cannot use it\n  period: ")) << text.out;

  // This input is refused as malformed before any certificate is read, with status 3 rather than
  // 4.
  auto unknown = Run({"-", "--cert", dir_.Join("missing.p12"), "--out-dir", out_}, false,
                     R"({"provider_ruc":"219999990016","extra":1})");
  EXPECT_EQ(unknown.status, 3) << unknown.out;
  EXPECT_NE(unknown.out.find(R"("code":"input_malformed")"), std::string::npos) << unknown.out;
}

TEST_F(ProviderReportTest, OnlyTheProvidersOwnCertificateSigns) {
  ASSERT_TRUE(sys::MakeDirs(dir_.Join("out"), 0755));
  const std::string input = dir_.Join("r.json");
  tesk::testing::WriteFile(input, report());
  const std::string other = p12("other.p12", "211111110015");
  // A certificate for another RUC is refused the same way whether or not --dry-run is given, and
  // no file appears.
  for (bool dry : {true, false}) {
    std::vector<std::string> args = {input, "--cert", other, "--out-dir", out_, "-o", "text"};
    if (dry) args.push_back("--dry-run");
    auto r = Run(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "error: the certificate's RUC is \"211111110015\", not the report's provider_ruc 219999990016\n"
              "hint: --cert must be the provider's own certificate: its RUC must be the report's provider_ruc\n");
    EXPECT_FALSE(*sys::Exists(wanted_));
  }
  // A certificate that names no RUC passes the provider check, so the build succeeds and writes
  // the file.
  auto unnamed = Run({input, "--cert", p12("unnamed.p12", ""), "--out-dir", out_});
  EXPECT_EQ(unnamed.status, 0) << unnamed.out;
  EXPECT_TRUE(*sys::Exists(wanted_));
}

}  // namespace
}  // namespace tesk::cli
