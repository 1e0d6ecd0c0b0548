/*
 * Builds the exchange tests' fixtures on top of the sign and cfe fixtures. Certificates are
 * assembled directly with OpenSSL, and one set of credentials per RUC is kept for the whole
 * process. Signed CFE come from the cfe sample documents, and sobres come from
 * envelope::BuildForReceptor. xmllint and xmlsec1 are run as external commands over temporary
 * files. A failure inside a builder is reported through a nonfatal gtest check, and the builder
 * then returns an empty string, so the calling test keeps running and fails on its own assertions.
 */
#include "internal/exchange/testing.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <map>
#include <mutex>

#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::exchange::testing {

namespace st = sign::testing;

namespace {

// What makeCert should put into one certificate. When no issuer key is given, the certificate is
// signed with the certified key itself.
struct certRequest {
  std::string cn;
  std::string ruc;              // in the subject's serial number when not empty
  EVP_PKEY* key = nullptr;      // the certified key
  const sign::X509Certificate* issuer = nullptr;  // nullptr: self-signed
  EVP_PKEY* issuerKey = nullptr;
  bool ca = false;
  std::string caIssuers;        // the CA Issuers address, when not empty
};

// The serial counter is static and atomic, so every certificate made in the process gets its own
// serial, even when tests run on several threads; the first is 7000. A version value of 2 means
// X.509 v3, which the extensions below require. The validity bounds are fixed Unix seconds.
sign::X509Certificate makeCert(const certRequest& req) {
  static std::atomic<int> serial{7000};
  sign::x509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), 1577836800);  // 2020-01-01
  ASN1_TIME_set(X509_getm_notAfter(x.get()), 2208988800);   // 2040-01-01
  X509_NAME* name = X509_get_subject_name(x.get());
  // A length of -1 makes OpenSSL take the string up to its terminating NUL. A location of -1
  // appends the entry after those already there.
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  };
  add("C", "UY");
  add("CN", req.cn);
  if (!req.ruc.empty()) add("serialNumber", "RUC" + req.ruc);
  // A self-signed certificate names itself as its issuer, and any other names its issuer's
  // subject.
  X509_set_issuer_name(x.get(), req.issuer ? X509_get_subject_name(req.issuer->get()) : name);
  X509_set_pubkey(x.get(), req.key);
  X509V3_CTX ctx;
  // The extension context needs the issuing certificate, which is the certificate itself when
  // self-signed, so that the extensions are worked out against the right issuer.
  X509V3_set_ctx(&ctx, req.issuer ? req.issuer->get() : x.get(), x.get(), nullptr, nullptr, 0);
  auto ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  if (req.ca) ext(NID_basic_constraints, "critical,CA:TRUE");
  if (!req.caIssuers.empty()) ext(NID_info_access, "caIssuers;URI:" + req.caIssuers);
  // The certificate is signed with SHA-256 by the issuer's key when one is given, and otherwise by
  // its own key.
  X509_sign(x.get(), req.issuerKey ? req.issuerKey : req.key, EVP_sha256());
  unsigned char* der = nullptr;
  // The certificate is encoded to DER and read back, which turns OpenSSL's object into a
  // sign::X509Certificate. The OpenSSL buffer is released once it has been copied into bytes.
  const int len = i2d_X509(x.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return *sign::X509Certificate::FromDER(bytes);
}

}  // namespace

// It is self-signed and certifies the sign fixtures' own key.
sign::X509Certificate CertNaming(std::string_view subjectRUC) {
  return makeCert({.cn = "Empresa de prueba", .ruc = std::string(subjectRUC), .key = st::F().ownKey.get()});
}

// Three levels are built, each signed by the key certified one level up. The root certifies the CA
// key and signs itself. The intermediate certifies the EC key and is signed with the CA key. The
// leaf certifies the own key and is signed with the EC key. Root must be built before
// intermediate, and intermediate before leaf, since each takes the address of the one above.
Chain CertIssuedBy(std::string_view subjectRUC, std::string_view caIssuers) {
  Chain c;
  c.root = makeCert({.cn = "Raíz de prueba", .key = st::F().caKey.get(), .ca = true});
  c.intermediate = makeCert({.cn = "Intermedia de prueba",
                             .key = st::F().ecKey.get(),
                             .issuer = &c.root,
                             .issuerKey = st::F().caKey.get(),
                             .ca = true});
  c.leaf = makeCert({.cn = "Empresa de prueba",
                     .ruc = std::string(subjectRUC),
                     .key = st::F().ownKey.get(),
                     .issuer = &c.intermediate,
                     .issuerKey = st::F().ecKey.get(),
                     .caIssuers = std::string(caIssuers)});
  return c;
}

// The mutex guards the map across threads. References into a std::map stay valid as new RUCs are
// added, so the returned reference can be kept. The std::less<> comparator lets find take the
// string_view without building a string.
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

// The sample document is given the requested number. It is then built for the sample emisor at the
// samples' fixed signing time and signed with `creds`.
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

// The factura is looked up by name among the sample sales. If no sample has that name, the test is
// failed and an empty string comes back.
std::string SignedFactura(int64_t number, const sign::Credentials& creds) {
  for (auto& [name, d] : cfe::samples::RepresentativeSales()) {
    if (name == "e-Factura in USD") return signedCFE(d, number, creds);
  }
  ADD_FAILURE() << "no sample e-Factura";
  return "";
}

base::Time Created() { return base::FromCivil(2024, 5, 2, 13, 15, 0, 0, 0); }

// The header is fixed apart from the certificate, so sobres built in different tests differ only
// in their CFE and their credentials.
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

// TESK_SOURCE_DIR roots the path at the source tree, so it does not depend on where the tests run.
std::string Schema(std::string_view name) {
  return std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/cfe-v1.44.2/" + std::string(name);
}

// --nonet keeps xmllint from fetching anything over the network. Standard error is merged into the
// output, so the validation messages come back with the status.
checkResult Xmllint(std::string_view doc, std::string_view schemaName) {
  auto r = st::Run("xmllint --nonet --noout --schema " + Schema(schemaName) + " " + st::TempFile("doc.xml", doc) +
                   " 2>&1");
  return {r.status, r.output};
}

checkResult Xmlsec(std::string_view doc, const sign::X509Certificate& cert) {
  // The certificate is given to xmlsec1 as the key to verify with.
  auto r = st::Run("xmlsec1 --verify --pubkey-cert-pem " + st::CertPEM(cert) + " " + st::TempFile("doc.xml", doc) +
                   " 2>&1");
  return {r.status, r.output};
}

// X509_dup makes a separate copy, so the pool owns its own object and does not share the caller's.
pki::CertPool PoolOf(const sign::X509Certificate& cert) {
  return {pki::Adopt(X509_dup(cert.get()))};
}

}  // namespace tesk::exchange::testing
