/*
 * Builds the package's certificate and key values on OpenSSL. FromDER keeps both the parsed X509
 * and the exact bytes it came from. NewCredentials accepts a key only if it is an RSA private key
 * whose public part equals the certificate's RSA public key.
 */
#include "internal/sign/credentials.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tesk::sign {

base::Result<X509Certificate> X509Certificate::FromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Clears OpenSSL's per-thread error queue, so a failed parse leaves no stale entries for later
  // calls to misread.
  ERR_clear_error();
  if (x == nullptr) return base::Fail(base::Error("the certificate does not parse"));
  // d2i_X509 advances p past what it parsed, so any bytes left over mean the input held more than
  // one certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return base::Fail(base::Error("data after the certificate"));
  }
  X509Certificate c;
  c.x509_ = std::shared_ptr<X509>(x, X509_free);
  c.der_.assign(der);
  return c;
}

base::Result<Credentials> NewCredentials(EVP_PKEY* key, const X509Certificate& cert) {
  const base::Error mismatch("certificate is not for this private key");
  if (key == nullptr || cert.get() == nullptr) return base::Fail(mismatch);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA ||
      EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return base::Fail(mismatch);
  }
  // A key without its private exponent could not sign anything.
  BIGNUM* d = nullptr;
  bool isPrivate = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
  BN_clear_free(d);
  ERR_clear_error();
  if (!isPrivate) return base::Fail(mismatch);
  // The shared_ptr will call EVP_PKEY_free, so it needs its own reference; the caller's reference
  // stays the caller's.
  EVP_PKEY_up_ref(key);
  return Credentials(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), cert);
}

}  // namespace tesk::sign
