// Test fixtures for the XML signature tests: certificates with a chosen
// issuer, serial number and validity made in-process for the fixture keys,
// the emisor's test credentials, and files for the independent checkers
// (xmlsec1, xmllint) that the tests run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/sign/credentials.hpp"
#include "internal/sign/fixtures_test.hpp"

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
