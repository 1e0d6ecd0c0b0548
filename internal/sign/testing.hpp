// The test support of package sign (library tesk_sign_testing), for its own
// tests and those of the packages that sign or read signatures. Keys,
// certificates and PKCS#12 files made once per test run with the openssl
// command and OpenSSL's own PKCS#12 writer, a converter that turns a DER
// PKCS#12 file into BER; certificates with a chosen issuer, serial number and
// validity made in-process for the fixture keys, the emisor's test
// credentials, and files for the independent checkers (xmlsec1, xmllint) that
// the tests run. Nothing here uses the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sign/credentials.hpp"
#include "internal/sign/ossl.hpp"

namespace tesk::sign::testing {

inline constexpr const char* kPassword = "secret";

struct commandResult {
  int status;
  std::string output;  // standard output and standard error
};
// Runs a shell command line.
commandResult Run(const std::string& command);

std::string ReadFile(const std::string& path);

// Made once: an RSA key and certificate of the emisor ("own"), an RSA CA
// ("ca"), and an EC pair ("ec"), and PKCS#12 files written by `openssl
// pkcs12 -export` under kPassword unless said otherwise.
struct Fixtures {
  std::string dir;
  pkeyPtr ownKey, caKey, ecKey;
  x509Ptr ownCert, caCert, ecCert;
  std::string ownDER;       // the own certificate's DER
  std::string p12;          // own key and certificate, OpenSSL 3's defaults (PBES2, AES-256-CBC)
  std::string p12Legacy;    // the same with -legacy (RC2-40 certificates, 3DES key, SHA-1 MAC)
  std::string p12NoMAC;     // the same with -nomac
  std::string p12Empty;     // the same under the empty password
  std::string p12EC;        // the EC key and its certificate
  std::string p12CertsOnly; // -nokeys
};
const Fixtures& F();

// A PKCS#12 file written with OpenSSL's PKCS#12 functions: certificate bags
// in one encrypted safe (3DES PBE), in the order given, and shrouded key
// bags in a data safe after it (or inside the encrypted safe).
struct p12Spec {
  std::vector<X509*> certs;
  std::vector<EVP_PKEY*> keys;
  bool keysEncrypted = false;  // key bags in the encrypted safe, after the certificates
  int keyIterations = 2048;    // stated in the key bags' PBE parameters
  int macIterations = 2048;    // 0: no MAC
  // Key bags encrypted with PBES2, scrypt (N, r, p) and AES-256-CBC in
  // place of 3DES, when N is not 0; `scryptStated`, when its N is not 0,
  // replaces the parameters the bag states after it was encrypted.
  std::array<uint64_t, 3> scrypt{};
  std::array<uint64_t, 3> scryptStated{};
};
std::string BuildP12(const p12Spec& spec, const char* password = kPassword);

// The same file in BER: every constructed element with an indefinite
// length, every OCTET STRING in two pieces, the encrypted contents in
// pieces, other lengths in a longer form than needed, down through the
// AuthenticatedSafe and the plain SafeContents; the MAC is computed afresh
// over the new AuthenticatedSafe with `password`. `editMAC`, when given,
// changes the MacData element's DER just before it is written.
std::string ToBER(std::string_view der, const char* password = kPassword,
                  const std::function<std::string(std::string_view macDER)>& editMAC = nullptr);

std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);

}  // namespace tesk::sign::testing

namespace tesk::sign::testing {

// One attribute of a certificate's issuer; `sameRDN` puts it into the
// previous relative distinguished name.
struct nameEntry {
  std::string field;  // OpenSSL's short or long name ("CN", "emailAddress")
  std::string value;
  bool sameRDN = false;
};

// A certificate for `key` with the given issuer (the subject is CN=test),
// serial number (decimal) and validity in days from now, signed by `key`.
X509Certificate MakeCert(EVP_PKEY* key, const std::vector<nameEntry>& issuer, const std::string& serial = "4242",
                         int fromDays = -1, int toDays = 30);
Credentials MakeCreds(EVP_PKEY* key, const X509Certificate& cert);

// The emisor's test credentials: the fixture's own RSA key, issuer
// C=UY, O=Org, CN="Firma, Test", serial 4242.
const Credentials& Own();

// A file of package sign's testdata.
std::string Testdata(std::string_view name);
// Writes `content` to a fresh file in the fixtures directory; its path.
std::string TempFile(std::string_view name, std::string_view content);
// The certificate as a PEM file; its path.
std::string CertPEM(const X509Certificate& cert);
// The private key as a PEM file; its path.
std::string KeyPEM(EVP_PKEY* key);
// The text between the first `<name>` (or `<name ...>`) and `</name>`
// in `doc`.
std::string Inner(std::string_view doc, std::string_view name);

}  // namespace tesk::sign::testing
