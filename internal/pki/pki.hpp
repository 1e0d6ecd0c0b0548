// Trust in Uruguay's national PKI: whether a certificate that comes from
// outside (an emisor's certificate being installed, the signer of a sobre or
// an answer from another emisor) chains to the national root. Intermediate
// certificates the chain lacks are downloaded from the CA Issuers addresses
// the certificates name, from public addresses only. A Verifier may be used
// from several threads at once; its cache of downloads is behind a lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/sys/http.hpp"

typedef struct x509_st X509;

namespace tesk::pki {

// The chain cannot be built to the national root at the instant given.
inline constexpr base::Sentinel ErrUntrusted{"the certificate is not one Uruguay's PKI vouches for"};
// A download the check needed failed: try again later.
inline constexpr base::Sentinel ErrUnavailable{"cannot reach Uruguay's PKI to check the certificate"};

// A certificate shared by its holders; freed with the last of them.
using Certificate = std::shared_ptr<X509>;
// Takes ownership of `cert` (nullptr gives an empty Certificate).
Certificate Adopt(X509* cert);

// Trust anchors.
using CertPool = std::vector<Certificate>;

// How the verifier downloads: the options of every request it makes (time
// limits, redirects, the screening of dialled addresses). The verifier
// reads the body itself, so `sink` and `max_body` are not used.
using Client = sys::HTTPOptions;

// The client of a verifier given none: 10 s per request, 5 s to connect,
// at most 2 redirects (3 requests in all), public addresses only, each
// address screened after name resolution and on every redirect.
Client PublicClient();

class Verifier {
 public:
  // Passes (OK) when `cert` chains to a trust anchor, every certificate
  // valid at `at`, any extended key usage accepted. Otherwise the error
  // wraps ErrUnavailable when a download failed during the call, else
  // ErrUntrusted.
  base::Status Verify(const base::Context& ctx, X509* cert, base::Time at);

  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

 private:
  friend std::unique_ptr<Verifier> NewVerifier(std::optional<CertPool> roots, std::optional<Client> client);
  Verifier(std::optional<CertPool> roots, Client client) : roots_(std::move(roots)), http_(std::move(client)) {}

  // The certificate at `url` (empty: none usable), remembered while the
  // cache has room; an error when the issuer could not be asked.
  base::Result<Certificate> fetch(const base::Context& ctx, const std::string& url);
  base::Result<Certificate> download(const base::Context& ctx, const std::string& url) const;

  const std::optional<CertPool> roots_;  // absent: the built-in national root
  const Client http_;
  std::mutex mu_;
  std::map<std::string, Certificate> fetched_;  // guarded by mu_; empty Certificate = none usable
};

// A verifier trusting `roots` (absent: the built-in national root) and
// downloading with `client` (absent: PublicClient()).
std::unique_ptr<Verifier> NewVerifier(std::optional<CertPool> roots = std::nullopt,
                                      std::optional<Client> client = std::nullopt);

}  // namespace tesk::pki
