/*
 * Test helpers for the XML signature tests. MakeCert builds and signs an X.509 certificate in
 * memory with a chosen issuer, serial and validity, and Own caches credentials built from it.
 * TempFile, CertPEM and KeyPEM write data to files for the external commands the tests run and
 * return the paths. Inner pulls element text out of a document by plain string search, without
 * parsing it.
 */
#include "internal/sign/xml_fixtures_test.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>

namespace tesk::sign::testing {

X509Certificate MakeCert(EVP_PKEY* key, const std::vector<nameEntry>& issuer, const std::string& serial, int fromDays,
                         int toDays) {
  x509Ptr x(X509_new());
  // Version value 2 makes this an X.509 v3 certificate.
  X509_set_version(x.get(), 2);
  BIGNUM* bn = nullptr;
  // BN_dec2bn reads `serial` as a decimal number, so "4242" becomes the integer 4242.
  BN_dec2bn(&bn, serial.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Offsets are in seconds (86400 per day) from now; the default fromDays of -1 backdates
  // notBefore by one day.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(fromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(toDays) * 86400);
  X509_NAME* in = X509_get_issuer_name(x.get());
  for (const auto& e : issuer) {
    // With set 0 each entry starts a new RDN; -1 joins the previous RDN. Entries are added in the
    // given order, so {C, O, CN} prints as "CN=…, O=…, C=UY" in RFC 2253 form.
    EXPECT_EQ(
        X509_NAME_add_entry_by_txt(in, e.field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.value.c_str()), -1, -1, e.sameRDN ? -1 : 0),
        1)
        << e.field;
  }
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_pubkey(x.get(), key);
  // The issuer is not derived from the subject, so the certificate is signed by `key` but is not
  // self-issued.
  X509_sign(x.get(), key, EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return *X509Certificate::FromDER(bytes);
}

Credentials MakeCreds(EVP_PKEY* key, const X509Certificate& cert) { return *NewCredentials(key, cert); }

const Credentials& Own() {
  static const Credentials creds =
      MakeCreds(F().ownKey.get(), MakeCert(F().ownKey.get(), {{"C", "UY"}, {"O", "Org"}, {"CN", "Firma, Test"}}));
  return creds;
}

std::string Testdata(std::string_view name) { return ReadFile(std::string(TESK_TESTDATA) + "/" + std::string(name)); }

std::string TempFile(std::string_view name, std::string_view content) {
  static std::atomic<int> counter{0};
  // The atomic counter prefix gives each call a distinct path, even when several threads pass the
  // same name.
  std::string path = F().dir + "/" + std::to_string(counter++) + "-" + std::string(name);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string CertPEM(const X509Certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return TempFile("cert.pem", pem);
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Null cipher and callback arguments write the private key unencrypted, so the external tools
  // can read it without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return TempFile("key.pem", pem);
}

std::string Inner(std::string_view doc, std::string_view name) {
  const std::string open = "<" + std::string(name);
  // The bare tag is tried first, and the tag with attributes only when no bare tag exists.
  // Example: Inner("<a x=\"1\">hi</a>", "a") finds "<a " at 0, the '>' at 8, "</a>" at 11, and
  // returns "hi".
  size_t at = doc.find(open + ">");
  if (at == std::string_view::npos) at = doc.find(open + " ");
  if (at == std::string_view::npos) return "";
  size_t start = doc.find('>', at) + 1;
  size_t end = doc.find("</" + std::string(name) + ">", start);
  // A missing closing tag gives "", the same result as a missing element.
  return end == std::string_view::npos ? "" : std::string(doc.substr(start, end - start));
}

}  // namespace tesk::sign::testing
