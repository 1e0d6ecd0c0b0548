// The emisor's signing identity: its RSA key and the certificate Uruguay's
// PKI issued for it. Every signer of DGI documents and SOAP requests takes a
// Credentials; they come from LoadPKCS12 (pkcs12.hpp) or NewCredentials.
// Values are immutable and may be shared by any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tesk::sign {

// A parsed X.509 certificate together with the DER bytes it was read from.
// Copies share the parsed object, which is only ever read.
class X509Certificate {
 public:
  // Parses a certificate from its DER bytes.
  static base::Result<X509Certificate> FromDER(std::string_view der);

  // The certificate's DER bytes.
  const std::string& DER() const { return der_; }
  // The parsed certificate, owned by this value; read it with OpenSSL's
  // X509_get0_* functions and never free or change it.
  X509* get() const { return x509_.get(); }

 private:
  std::shared_ptr<X509> x509_;
  std::string der_;
};

class Credentials {
 public:
  // The certificate issued for the key.
  const X509Certificate& Certificate() const { return cert_; }
  // The RSA private key, for the signers of this package; read-only.
  EVP_PKEY* key() const { return key_.get(); }

 private:
  friend base::Result<Credentials> NewCredentials(EVP_PKEY* key, const X509Certificate& cert);
  Credentials(std::shared_ptr<EVP_PKEY> key, X509Certificate cert)
      : key_(std::move(key)), cert_(std::move(cert)) {}

  std::shared_ptr<EVP_PKEY> key_;
  X509Certificate cert_;
};

// Pairs an RSA private key with its certificate. Fails with "certificate is
// not for this private key" unless the certificate's public key is RSA and
// equals the public part of `key`. Takes its own reference to `key`.
base::Result<Credentials> NewCredentials(EVP_PKEY* key, const X509Certificate& cert);

}  // namespace tesk::sign
