// Every kind of CFE that Build writes, signed with SignCFE, checked by
// programs that share no code with the signer: xmllint against DGI's
// schema and xmlsec1's own verification.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/context.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/read.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/process.hpp"

namespace tesk::sign {
namespace {

constexpr char kSchema[] = TESK_SOURCE_DIR "/internal/xsd/schemas/cfe-v1.44.2/CFEDGI.xsd";

// What xmllint says about the document against DGI's schema.
sys::ProcessResult validate(const std::string& doc) {
  auto run = sys::RunProcess(base::Context::Background(), {"xmllint", "--nonet", "--noout", "--schema", kSchema, "-"},
                             {.stdin_data = doc});
  EXPECT_TRUE(run.has_value()) << run.error().message();
  return run.value_or(sys::ProcessResult{.exit_status = -1});
}

// What `xmlsec1 --verify` says about the document with `certPEM` as the key.
sys::ProcessResult xmlsecVerify(const std::string& doc, const std::string& certPEM) {
  auto run = sys::RunProcess(base::Context::Background(),
                             {"xmlsec1", "--verify", "--pubkey-cert-pem", certPEM, testing::TempFile("cfe.xml", doc)});
  EXPECT_TRUE(run.has_value()) << run.error().message();
  return run.value_or(sys::ProcessResult{.exit_status = -1});
}

// The test credentials carry serial number 4242: libxml2 refuses an
// xs:integer of more than 24 digits (X509SerialNumber), which real
// certificates' serials can reach, and here the schema must have nothing
// at all to say.
TEST(SignedCFE, EveryRepresentativeSaleValidatesAndVerifiesElsewhere) {
  const Credentials& creds = testing::Own();
  const std::string certPEM = testing::CertPEM(creds.Certificate());
  std::string first;
  for (const auto& [name, sale] : cfe::samples::RepresentativeSales()) {
    SCOPED_TRACE(name);
    auto built = cfe::Build(sale, cfe::samples::Emisor(), {.signed_at = cfe::samples::SignedAt()});
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto signed_ = SignCFE(built->xml, creds);
    ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
    if (first.empty()) first = *signed_;

    auto schema = validate(*signed_);
    EXPECT_EQ(0, schema.exit_status) << schema.err;
    EXPECT_EQ("- validates\n", schema.err) << *signed_;

    auto verified = xmlsecVerify(*signed_, certPEM);
    EXPECT_EQ(0, verified.exit_status) << verified.out << verified.err;

    // Reading it back gives the body of the unsigned CFE and the digest.
    auto unsigned_ = cfe::Parse(built->xml);
    auto parsed = cfe::Parse(*signed_);
    ASSERT_TRUE(unsigned_.has_value()) << unsigned_.error().message();
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(testing::Inner(*signed_, "DigestValue"), parsed->digest_value);
    EXPECT_EQ(28u, parsed->digest_value.size());
    parsed->digest_value.clear();
    EXPECT_EQ(*unsigned_, *parsed);
  }

  // xmlsec1 does check: a changed signed CFE or another certificate fails.
  ASSERT_FALSE(first.empty());
  std::string changed = first;
  changed.replace(changed.find("<RznSoc>") + 8, 1, "X");
  EXPECT_NE(0, xmlsecVerify(changed, certPEM).exit_status);
  const X509Certificate other = testing::MakeCert(testing::F().caKey.get(), {{"CN", "Otra"}});
  EXPECT_NE(0, xmlsecVerify(first, testing::CertPEM(other)).exit_status);
}

}  // namespace
}  // namespace tesk::sign
