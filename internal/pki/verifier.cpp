/*
 * Decides whether a certificate chains to a trust anchor at a given instant, fetching missing
 * intermediates over HTTP. Verify loads the configured roots, or the built-in DER root, into an
 * OpenSSL store. It then alternates path validation with rounds that download the CA Issuers URLs
 * of the certificates added in the round before. fetch admits only http and https URLs and keeps
 * results in a cache under mu_. download performs the GET with a capped body and sorts failures
 * into retryable errors or "no usable certificate". A downloaded body is read as a PEM block when
 * it has one, otherwise as DER.
 */
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "internal/base/format.hpp"
#include "internal/base/owned.hpp"
#include "internal/base/text.hpp"
#include "internal/pki/internal.hpp"
#include "internal/pki/pki.hpp"

namespace tesk::pki {
namespace {

using storePtr = std::unique_ptr<X509_STORE, base::FreeWith<X509_STORE_free>>;
using storeCtxPtr = std::unique_ptr<X509_STORE_CTX, base::FreeWith<X509_STORE_CTX_free>>;
using bioPtr = std::unique_ptr<BIO, base::FreeWith<BIO_free>>;
using aiaPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS, base::FreeWith<AUTHORITY_INFO_ACCESS_free>>;
using curlUrlPtr = std::unique_ptr<CURLU, base::FreeWith<curl_url_cleanup>>;

struct stackFree {
  // Drops one reference per certificate, matching the X509_up_ref done before each push in Verify.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using certStackPtr = std::unique_ptr<STACK_OF(X509), stackFree>;

// Parses exactly one DER certificate (trailing bytes refused).
Certificate parseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* start = p;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return {};
  }
  // d2i_X509 advances p past what it parsed, so a short count means trailing bytes, which are
  // refused.
  if (static_cast<size_t>(p - start) != der.size()) {
    X509_free(cert);
    return {};
  }
  return Adopt(cert);
}

// A downloaded body: the first PEM block's bytes when there is one,
// whatever its type, else the body itself as DER.
Certificate parseDownload(std::string_view body) {
  bioPtr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio allocates name, header and data, which are freed below. The block's label is not
  // checked, so a non-certificate block simply fails to parse.
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    Certificate cert = parseDER(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return cert;
  }
  // No PEM block: the error queue is cleared and the whole body is tried as DER.
  ERR_clear_error();
  return parseDER(body);
}

// The CA Issuers addresses of the certificate's Authority Information
// Access extension, in order.
std::vector<std::string> issuerURLs(X509* cert) {
  std::vector<std::string> urls;
  aiaPtr aia(static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  // A certificate without the extension gives no URLs and no error.
  if (!aia) {
    ERR_clear_error();
    return urls;
  }
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
    // Only CA Issuers entries that are URIs count; OCSP entries and other name forms are skipped.
    if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  return urls;
}

// Path validation from `cert` through `intermediates` to an anchor of
// `store`, at `at`; "" on success, else what failed.
std::string validate(X509_STORE* store, X509* cert, STACK_OF(X509) * intermediates, base::Time at) {
  storeCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, intermediates) != 1) {
    ERR_clear_error();
    return "cannot start path validation";
  }
  // Every certificate of the pool is an anchor, self-signed or not.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Floored to whole seconds, the resolution of certificate validity, so .9 s never rounds up past
  // a notAfter.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(seconds));
  const int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// The status code with its standard reason phrase ("503 Service Unavailable").
std::string statusText(int code) {
  // Only the codes download turns into errors have phrases; any other is shown as the bare number.
  static const std::map<int, std::string_view> reasons = {
      {408, "Request Timeout"},       {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},           {503, "Service Unavailable"},
      {504, "Gateway Timeout"},       {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"},         {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = reasons.find(code);
  return it == reasons.end() ? std::to_string(code) : base::Format("%d %s", code, it->second);
}

bool validURL(const std::string& url) {
  // A URL curl cannot parse means no certificate there, not a download error.
  curlUrlPtr u(curl_url());
  return u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// The name lookup found no such host (the issuer is gone, not unreachable).
bool noSuchHost(const base::Error& err) {
  // Matched on the message's ending, since the HTTP error carries curl's text for the failure.
  return base::HasSuffix(err.message(), curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
}

}  // namespace

Certificate Adopt(X509* cert) {
  if (cert == nullptr) return {};
  return Certificate(cert, X509_free);
}

Client PublicClient() {
  Client c;
  c.timeout = std::chrono::seconds(10);
  c.connect_timeout = std::chrono::seconds(5);
  c.max_redirects = 2;
  c.allow_address = sys::PublicAddress;
  return c;
}

std::unique_ptr<Verifier> NewVerifier(std::optional<CertPool> roots, std::optional<Client> client) {
  // Built with new because the constructor is private; an absent client gets PublicClient().
  return std::unique_ptr<Verifier>(new Verifier(std::move(roots), client ? std::move(*client) : PublicClient()));
}

base::Result<Certificate> Verifier::download(const base::Context& ctx, const std::string& url) const {
  if (auto st = sys::StartHTTPClient(); !st) return base::Fail(st.error());
  if (!validURL(url)) return Certificate{};
  // A longer body is cut at the cap: the call stops reading there and the
  // certificate is judged on what was kept.
  Client options = http_;
  // The body is collected into resp->body, capped at maxDownload bytes; a longer one is cut rather
  // than refused.
  options.sink = nullptr;
  options.max_body = maxDownload;
  options.cut_at_max_body = true;
  auto resp = sys::Do(ctx, {.method = "GET", .url = url}, options);
  if (!resp) {
    // A refused address or a host that does not exist means no certificate, so retrying cannot
    // help. Any other transport failure is an error, and Verify reports it as ErrUnavailable.
    if (base::Is(resp.error(), sys::ErrAddressRefused) || noSuchHost(resp.error())) return Certificate{};
    return base::Fail(resp.error());
  }
  if (resp->status == 200) return parseDownload(resp->body);
  // 5xx, 408 and 429 may pass, so they are errors; any other status, such as 404, means no usable
  // certificate.
  if (resp->status >= 500 || resp->status == 408 || resp->status == 429) {
    return base::Fail(base::Errorf("GET %s: %s", url, statusText(resp->status)));
  }
  return Certificate{};
}

base::Result<Certificate> Verifier::fetch(const base::Context& ctx, const std::string& url) {
  // Other schemes, such as ldap, give no certificate without any network call.
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) return Certificate{};
  {
    std::lock_guard lock(mu_);
    // A hit returns the stored result, including an empty one for a URL that had nothing usable.
    if (auto it = fetched_.find(url); it != fetched_.end()) return it->second;
  }
  auto got = download(ctx, url);
  // Errors are not cached, so a later Verify asks the issuer again.
  if (!got) return got;
  std::lock_guard lock(mu_);
  // The lock is released during the download, so two threads may fetch one URL and the later
  // assignment wins. Once 64 URLs are stored, entries are never evicted and new URLs are
  // downloaded every time.
  if (fetched_.size() < maxRemembered) fetched_[url] = *got;
  return got;
}

base::Status Verifier::Verify(const base::Context& ctx, X509* cert, base::Time at) {
  if (cert == nullptr) return base::Fail(base::Errorf("%w: no certificate", ErrUntrusted));
  storePtr store(X509_STORE_new());
  if (!store) return base::Fail(base::Error("cannot allocate a certificate store"));
  if (roots_) {
    for (const auto& root : *roots_) X509_STORE_add_cert(store.get(), root.get());
  } else {
    Certificate acrn = parseDER(acrnDER);
    if (!acrn) return base::Fail(base::Errorf("the built-in ACRN certificate: %w", base::Error("cannot parse it")));
    X509_STORE_add_cert(store.get(), acrn.get());
  }
  // Clears whatever adding the anchors left on the error queue, such as a duplicate certificate.
  ERR_clear_error();

  certStackPtr intermediates(sk_X509_new_null());
  std::vector<Certificate> held;  // keeps the fetched certificates alive
  std::vector<X509*> pending = {cert};
  std::optional<base::Error> fetch_error;
  std::string last_error;
  // Pass 0 validates with no intermediates. Each failing pass then downloads the issuers of
  // `pending` before the next validation, so at most 3 rounds of downloads and 4 validations
  // happen.
  for (int pass = 0;; ++pass) {
    last_error = validate(store.get(), cert, intermediates.get(), at);
    if (last_error.empty()) return base::Ok();
    // pending is empty once a round found nothing new to follow.
    if (pass == maxDepth || pending.empty()) break;
    std::vector<X509*> next;
    for (X509* c : pending) {
      for (const std::string& url : issuerURLs(c)) {
        auto got = fetch(ctx, url);
        if (!got) {
          // Only the first download error is kept; the other URLs are still tried, since one of
          // them may supply the issuer.
          if (!fetch_error) fetch_error = got.error();
          continue;
        }
        if (!*got) continue;
        // The stack takes its own reference, released by stackFree; held keeps the shared owners
        // alive for the whole call.
        X509_up_ref(got->get());
        sk_X509_push(intermediates.get(), got->get());
        held.push_back(*got);
        next.push_back(got->get());
      }
    }
    pending = std::move(next);
  }
  // A failed download outranks the validation error, so the caller learns to retry later instead
  // of treating the certificate as untrusted.
  if (fetch_error) return base::Fail(base::Errorf("%w: %s", ErrUnavailable, fetch_error->message()));
  return base::Fail(base::Errorf("%w: %s", ErrUntrusted, last_error));
}

}  // namespace tesk::pki
