// Test fixtures for package certs: a test root standing in for the national
// one, emisor certificates issued by it with chosen subjects, dates and key
// usages, and PKCS#12 files holding them, all made with OpenSSL directly.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/pki/pki.hpp"
#include "internal/sign/ossl.hpp"

namespace tesk::certs::testing {

inline constexpr const char* kRUC = "210000000019";
inline constexpr const char* kOtherRUC = "211111110015";
inline constexpr const char* kUploadPassword = "subida";

// 2026-03-01 12:00:00 UTC, the instant most tests run at.
base::Time Now();

// Keys made once per run: two RSA keys and an EC key.
EVP_PKEY* RSAKey();
EVP_PKEY* OtherRSAKey();
EVP_PKEY* ECKey();

struct CertSpec {
  // Subject attributes in certificate order (short names as OpenSSL reads them).
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "Empresa SA"},
                                                           {"serialNumber", std::string("RUC") + kRUC}};
  base::Time notBefore = Now() - std::chrono::hours(24);
  base::Time notAfter = Now() + std::chrono::hours(24 * 30);
  std::string keyUsage = "critical,digitalSignature";  // empty: no key-usage extension
  long serial = 1;
  EVP_PKEY* key = nullptr;   // the certified key; nullptr: RSAKey()
  bool selfSigned = false;   // signed by its own key instead of the test root
};

// A certificate issued by the test root (or self-signed); the same CertSpec
// gives the same bytes.
sign::x509Ptr MakeCert(const CertSpec& spec = {});

// The test root and a verifier that trusts only it.
X509* Root();
std::unique_ptr<pki::Verifier> TrustingVerifier();

// A PKCS#12 file of `key` and `cert` under `password`.
std::string P12(X509* cert, EVP_PKEY* key = nullptr, const char* password = kUploadPassword);

}  // namespace tesk::certs::testing
