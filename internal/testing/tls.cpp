#include "internal/testing/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/sys/files.hpp"

namespace tesk::testing {
namespace {

// Aborts instead of returning, so no caller ever gets a partly made set.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test TLS: %s\n", what.c_str());
  std::abort();
}

void extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set so that "hash" and "keyid:always" can read the subject's public key
  // and the issuer's key id; for this reason certify sets the key before any extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail(std::string("extension ") + value);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` and `key`, signed by `issuer` (itself when
// null) with `issuer_key`; an authority when `ca`.
X509* certify(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* cert = X509_new();
  // The value 2 is X.509 version 3, which the extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Valid from one hour back until 3600 × 24 × 30 = 2592000 seconds, or 30 days, ahead.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // When no issuer is given, the certificate is self-signed, so its issuer name is its own
  // subject.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
  X509_set_pubkey(cert, key);
  X509* signer = issuer != nullptr ? issuer : cert;
  extend(cert, signer, NID_subject_key_identifier, "hash");
  extend(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    extend(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    extend(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    extend(cert, signer, NID_key_usage, "critical,digitalSignature");
    extend(cert, signer, NID_ext_key_usage, "serverAuth");
    // The server certificate names both the address and the host name, so clients may connect by
    // either.
    extend(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signed with the issuer's key, or with the certificate's own key when it is self-signed.
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) fail("sign");
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The memory BIO is not NUL-terminated, so the returned length bounds the copy.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) fail("write " + path);
}

// libcurl's own bundle and directory on Debian, which the tools trust by
// default.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemDir = "/etc/ssl/certs";

// Whether `name` is a subject hash's name ("1a2b3c4d.0").
bool hashName(const std::string& name) {
  // Requires eight lowercase hex digits, a dot, then decimal digits: "1a2b3c4d.0" passes, while
  // "1A2B3C4D.0" and "ca-certificates.crt" fail.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    const char ch = name[i];
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || (i < 8 && ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// `dir` holding the system's directory's certificates and `ca`.
void hashedDir(const std::string& dir, X509* ca) {
  namespace fs = std::filesystem;
  fs::create_directory(dir);
  for (const auto& entry : fs::directory_iterator(kSystemDir)) {
    const std::string name = entry.path().filename().string();
    // Each link points to the canonical target, so a system entry that is itself a relative
    // symlink still resolves from the new directory.
    if (hashName(name)) fs::create_symlink(fs::canonical(entry.path()), fs::path(dir) / name);
  }
  char base[16];
  // The "%08lx" subject hash is the file name used by OpenSSL's hashed lookup. If a system
  // certificate already holds the same hash at .0, the authority is written at .1.
  std::snprintf(base, sizeof base, "%08lx", X509_subject_name_hash(ca));
  for (int n = 0;; ++n) {
    const fs::path path = fs::path(dir) / (std::string(base) + "." + std::to_string(n));
    if (fs::exists(path)) continue;
    write(path.string(), pem(ca));
    return;
  }
}

LocalTLS make() {
  auto dir = sys::MakeTempDir("tesk-tls-");
  if (!dir) fail(dir.error().message());
  // Leaked on purpose so that the captureless exit hook can still reach it after statics are
  // destroyed.
  static const std::string* kept = new std::string(*dir);  // outlives every static, for the exit hook
  // Registered once, because make runs only through TLS()'s static.
  std::atexit([] { std::filesystem::remove_all(*kept); });

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  EVP_PKEY* other_key = EVP_EC_gen("P-256");
  if (ca_key == nullptr || key == nullptr || other_key == nullptr) fail("make keys");
  // The serials 1, 2 and 3 keep the three certificates distinct.
  X509* ca = certify("tesk test authority", ca_key, nullptr, nullptr, true, 1);
  X509* cert = certify("127.0.0.1", key, ca, ca_key, false, 2);
  X509* other = certify("tesk other authority", other_key, nullptr, nullptr, true, 3);

  LocalTLS tls{.ca_file = *dir + "/ca.pem",
               .cert_file = *dir + "/cert.pem",
               .key_file = *dir + "/key.pem",
               .other_ca_file = *dir + "/other-ca.pem",
               .system_and_ca_file = *dir + "/system-and-ca.pem",
               .system_and_ca_dir = *dir + "/system-and-ca"};
  write(tls.ca_file, pem(ca));
  write(tls.cert_file, pem(cert));
  write(tls.other_ca_file, pem(other));
  BIO* bio = BIO_new(BIO_s_mem());
  // Written unencrypted: no cipher and no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  write(tls.key_file, std::string(data, static_cast<size_t>(n)));
  BIO_free(bio);
  std::ifstream system(kSystemBundle, std::ios::binary);
  std::ostringstream bundle;
  bundle << system.rdbuf();
  // An empty read means the bundle is missing or unreadable, and the program aborts.
  if (bundle.str().empty()) fail(std::string("read ") + kSystemBundle);
  // The newline keeps the appended PEM apart from a bundle that does not end in one.
  write(tls.system_and_ca_file, bundle.str() + "\n" + pem(ca));
  hashedDir(tls.system_and_ca_dir, ca);

  // LocalTLS holds only paths, so the objects can be freed once the files are written.
  X509_free(ca);
  X509_free(cert);
  X509_free(other);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other_key);
  return tls;
}

}  // namespace

const LocalTLS& TLS() {
  // A function-local static is initialised once even when several threads call it, so every caller
  // gets the same files.
  static const LocalTLS made = make();
  return made;
}

// A close is watched too: inotify folds an event into an identical one
// still unread, and a close between two opens keeps them apart.
FileOpens::FileOpens(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // IN_CLOSE covers both close kinds. A failure here aborts.
  if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) fail("watch " + path);
}

FileOpens::~FileOpens() { ::close(fd_); }

int FileOpens::count() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // With IN_NONBLOCK, an empty queue makes read fail, so count returns the running total; opens_
    // keeps growing across calls.
    if (n <= 0) return opens_;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if ((event->mask & IN_OPEN) != 0) ++opens_;
      // Each record is the fixed header followed by len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace tesk::testing
