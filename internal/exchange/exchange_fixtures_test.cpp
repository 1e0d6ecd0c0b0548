/*
 * Test fixtures for the exchange code that mint self-signed certificates naming a RUC, cache
 * credentials per RUC, sign sample CFEs, wrap them in a sobre and check documents with the xmllint
 * and xmlsec1 tools. Every certificate is signed with the one key st::F().ownKey. Builders record
 * a failure as a non-fatal test failure and return an empty string, so the test goes on and fails
 * on the empty document.
 */
#include "internal/exchange/exchange_fixtures_test.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "internal/cfe/build.hpp"
#include "internal/cfe/samples_test.hpp"
#include "internal/sign/xml_fixtures_test.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::exchange::testing {

namespace st = sign::testing;

// Each call takes the next serial from the function-local counter, which starts at 7000. Issuer
// equals subject and the certificate is signed by the key it carries. With an empty RUC the
// subject gets no serialNumber entry.
sign::X509Certificate CertNaming(std::string_view subjectRUC) {
  static int serial = 7000;
  sign::x509Ptr x(X509_new());
  // OpenSSL's version field counts from zero, so 2 marks an X.509 v3 certificate.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), 1577836800);  // 2020-01-01
  ASN1_TIME_set(X509_getm_notAfter(x.get()), 2208988800);   // 2040-01-01
  X509_NAME* name = X509_get_subject_name(x.get());
  auto add = [&](const char* field, std::string_view value) {
    // A string_view need not end in a null byte, so a std::string copy supplies the C string;
    // length -1 tells OpenSSL to measure it.
    const std::string v(value);
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                               0);
  };
  add("C", "UY");
  add("CN", "Empresa de prueba");
  if (!subjectRUC.empty()) add("serialNumber", "RUC" + std::string(subjectRUC));
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), st::F().ownKey.get());
  X509_sign(x.get(), st::F().ownKey.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows the
  // copy.
  const int len = i2d_X509(x.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return *sign::X509Certificate::FromDER(bytes);
}

// One credential per RUC for the whole test process, built on first request under the mutex.
// std::less<> lets find take the string_view without building a key. The returned reference stays
// valid because map nodes never move.
const sign::Credentials& CredsOf(std::string_view ruc) {
  static std::mutex mu;
  static std::map<std::string, sign::Credentials, std::less<>> made;
  std::lock_guard lock(mu);
  auto it = made.find(ruc);
  if (it == made.end()) {
    it = made.emplace(std::string(ruc), st::MakeCreds(st::F().ownKey.get(), CertNaming(ruc))).first;
  }
  return it->second;
}

namespace {

// d is taken by value, so setting its number leaves the caller's sample untouched.
std::string signedCFE(cfe::Document d, int64_t number, const sign::Credentials& creds) {
  d.number = number;
  auto built = cfe::Build(d, cfe::samples::Emisor(), {.signed_at = cfe::samples::SignedAt()});
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  auto signed_ = sign::SignCFE(built->xml, creds);
  EXPECT_TRUE(signed_.has_value()) << (signed_ ? "" : signed_.error().message());
  return signed_ ? *signed_ : "";
}

}  // namespace

std::string SignedTicket(int64_t number, const sign::Credentials& creds) {
  return signedCFE(cfe::samples::Ticket(), number, creds);
}

std::string SignedFactura(int64_t number, const sign::Credentials& creds) {
  for (auto& [name, d] : cfe::samples::RepresentativeSales()) {
    if (name == "e-Factura in USD") return signedCFE(d, number, creds);
  }
  ADD_FAILURE() << "no sample e-Factura";
  return "";
}

base::Time Created() { return base::FromCivil(2024, 5, 2, 13, 15, 0, 0, 0); }

std::string Sobre(const std::vector<envelope::ForReceptor>& cfes, const sign::Credentials& creds) {
  envelope::Header h{.receiver_ruc = kReceiver,
                     .issuer_ruc = kIssuer,
                     .id = 42,
                     .created = Created(),
                     .certificate = creds.Certificate()};
  auto sobre = envelope::BuildForReceptor(h, cfes);
  EXPECT_TRUE(sobre.has_value()) << (sobre ? "" : sobre.error().message());
  return sobre ? *sobre : "";
}

std::string Schema(std::string_view name) {
  return std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/cfe-v1.44.2/" + std::string(name);
}

checkResult Xmllint(std::string_view doc, std::string_view schemaName) {
  auto r = st::Run("xmllint --nonet --noout --schema " + Schema(schemaName) + " " + st::TempFile("doc.xml", doc) +
                   " 2>&1");
  return {r.status, r.output};
}

checkResult Xmlsec(std::string_view doc, const sign::X509Certificate& cert) {
  auto r = st::Run("xmlsec1 --verify --pubkey-cert-pem " + st::CertPEM(cert) + " " + st::TempFile("doc.xml", doc) +
                   " 2>&1");
  return {r.status, r.output};
}

pki::CertPool PoolOf(const sign::X509Certificate& cert) {
  return {pki::Adopt(X509_dup(cert.get()))};
}

}  // namespace tesk::exchange::testing
