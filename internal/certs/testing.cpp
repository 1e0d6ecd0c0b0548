/*
 * Builds the certificate fixtures with OpenSSL: keys generated once per process, a self-signed CA
 * root, and leaf certificates described by a CertSpec and issued by that root unless selfSigned is
 * set. The root and the leaves share the fixed instant Now(), so validity windows do not depend on
 * the clock. TrustingVerifier wraps the same root in a pki verifier, and P12 packs a leaf and its
 * key through sign::testing.
 */
#include "internal/certs/testing.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "internal/sign/testing.hpp"

namespace tesk::certs::testing {

namespace {

time_t seconds(base::Time t) {
  // Floors to whole seconds, so ASN1 times drop sub-second parts and always round toward the past,
  // including before the epoch.
  return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

void addExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  // The extension is built in the context `ctx`, which supplies the subject and issuer that "hash"
  // and "keyid:always" are computed from.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  // Inside a void helper, ASSERT_NE only returns from this function; the caller keeps building the
  // certificate.
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(x, ext, -1);
  // X509_add_ext stores its own copy, so the temporary extension is freed here.
  X509_EXTENSION_free(ext);
}

// RSA, whose signatures are deterministic: the same CertSpec gives the same
// certificate bytes.
EVP_PKEY* rootKey() {
  // The function-local static generates the key once per process and keeps it for the whole run.
  static EVP_PKEY* k = EVP_RSA_gen(2048);
  return k;
}

}  // namespace

base::Time Now() {
  using namespace std::chrono;
  // A fixed instant keeps every validity window, and so every date check, the same from one run to
  // the next.
  return sys_days(year(2026) / 3 / 1) + hours(12);
}

EVP_PKEY* RSAKey() {
  static EVP_PKEY* k = EVP_RSA_gen(2048);
  return k;
}
EVP_PKEY* OtherRSAKey() {
  static EVP_PKEY* k = EVP_RSA_gen(2048);
  return k;
}
EVP_PKEY* ECKey() {
  static EVP_PKEY* k = EVP_EC_gen("P-256");
  return k;
}

X509* Root() {
  static X509* root = [] {
    X509* x = X509_new();
    // The value 2 selects X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("UY"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Raíz de prueba"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    // The root is valid from a year before Now() until five years after, which covers every leaf
    // the default CertSpec makes.
    ASN1_TIME_set(X509_getm_notBefore(x), seconds(Now() - std::chrono::hours(24 * 365)));
    ASN1_TIME_set(X509_getm_notAfter(x), seconds(Now() + std::chrono::hours(24 * 365 * 5)));
    X509_set_pubkey(x, rootKey());
    X509V3_CTX ctx;
    // Issuer and subject are both `x`, the self-issued case.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    addExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x, &ctx, NID_subject_key_identifier, "hash");
    X509_sign(x, rootKey(), EVP_sha256());
    return x;
  }();
  return root;
}

sign::x509Ptr MakeCert(const CertSpec& spec) {
  EVP_PKEY* key = spec.key != nullptr ? spec.key : RSAKey();
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [type, value] : spec.subject) {
    X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  // A self-signed leaf names itself as issuer; any other leaf names the root's subject, so that
  // its chain leads to Root().
  X509_set_issuer_name(x, spec.selfSigned ? name : X509_get_subject_name(Root()));
  ASN1_TIME_set(X509_getm_notBefore(x), seconds(spec.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), seconds(spec.notAfter));
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  // The context's issuer decides which key identifier the authority-key-identifier extension
  // copies.
  X509V3_set_ctx(&ctx, spec.selfSigned ? x : Root(), x, nullptr, nullptr, 0);
  addExt(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
  if (!spec.keyUsage.empty()) addExt(x, &ctx, NID_key_usage, spec.keyUsage);
  if (!spec.selfSigned) addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  // The certificate is signed by its own key only when selfSigned is set; otherwise by the root's
  // key, so the root can verify it.
  X509_sign(x, spec.selfSigned ? key : rootKey(), EVP_sha256());
  return sign::x509Ptr(x);
}

std::unique_ptr<pki::Verifier> TrustingVerifier() {
  // Takes an extra reference before handing the shared static root to pki::Adopt, so the static
  // pointer stays valid afterwards.
  X509_up_ref(Root());
  return pki::NewVerifier(pki::CertPool{pki::Adopt(Root())});
}

std::string P12(X509* cert, EVP_PKEY* key, const char* password) {
  return sign::testing::BuildP12({{cert}, {key != nullptr ? key : RSAKey()}}, password);
}

}  // namespace tesk::certs::testing
