/*
 * Tests issuerName on certificates that MakeCert builds from a list of issuer entries. A table of
 * cases covers the reversed order, every short name, multi-valued names, the
 * dotted-identifier-and-hex form, each escape, UTF-8 text and an empty issuer. A certificate built
 * by hand, whose common name holds a SEQUENCE, checks the fallback to OpenSSL's form.
 */
#include "internal/sign/issuer_name.hpp"

#include <gtest/gtest.h>

#include "internal/sign/testing.hpp"

namespace tesk::sign {
namespace {

using testing::F;
using testing::MakeCert;
using testing::nameEntry;

// Entries are listed first RDN first, and each expected string is in reverse. In the multi-valued
// case, the expected output shows the entry marked true joined by "+" to the CN before it.
TEST(IssuerName, RFC4514FormWithItsOwnShortNames) {
  struct {
    const char* what;
    std::vector<nameEntry> issuer;
    const char* want;
  } cases[] = {
      {"reversed, comma escaped", {{"C", "UY"}, {"O", "Org"}, {"CN", "Firma, Test"}}, "CN=Firma\\, Test, O=Org, C=UY"},
      {"every short name",
       {{"C", "UY"},
        {"ST", "Montevideo"},
        {"L", "Centro"},
        {"street", "18 de Julio"},
        {"postalCode", "11100"},
        {"O", "Org"},
        {"OU", "Unit"},
        {"CN", "Name"},
        {"serialNumber", "RUC210000000012"}},
       "SERIALNUMBER=RUC210000000012, CN=Name, OU=Unit, O=Org, POSTALCODE=11100, STREET=18 de Julio, "
       "L=Centro, ST=Montevideo, C=UY"},
      {"multi-valued name", {{"O", "Org"}, {"CN", "a"}, {"serialNumber", "123", true}}, "CN=a+SERIALNUMBER=123, O=Org"},
      {"other types as identifier and DER",
       {{"emailAddress", "a@b"}, {"DC", "uy"}},
       "0.9.2342.19200300.100.1.25=#16027579, 1.2.840.113549.1.9.1=#1603614062"},
      {"escapes",
       {{"O", "#a+b\"c\\d<e>f;g "}, {"OU", " x"}, {"CN", "a#b"}},
       "CN=a#b, OU=\\ x, O=\\#a\\+b\\\"c\\\\d\\<e\\>f\\;g\\ "},
      {"text kept as UTF-8", {{"CN", "Dirección Nacional"}}, "CN=Dirección Nacional"},
      {"empty issuer", {}, ""},
  };
  // Each case gets a fresh certificate whose key is the fixture's own key.
  for (const auto& c : cases) {
    auto cert = MakeCert(F().ownKey.get(), c.issuer);
    EXPECT_EQ(issuerName(cert.get()), c.want) << c.what;
  }
}

TEST(IssuerName, ValueThatIsNotTextFallsBackToOpenSSLForm) {
  // A common name whose value is an empty SEQUENCE rather than a string.
  x509Ptr x(X509_new());
  X509_NAME* issuer = X509_get_issuer_name(x.get());
  X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  // Giving the entry the type V_ASN1_SEQUENCE makes the UTF-8 conversion in attribute fail, which
  // forces the fallback.
  X509_NAME_ENTRY* cn = X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_SEQUENCE,
                                                      reinterpret_cast<const unsigned char*>("\x30\x00"), 2);
  X509_NAME_add_entry(issuer, cn, -1, 0);
  X509_NAME_ENTRY_free(cn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), F().ownKey.get());
  X509_sign(x.get(), F().ownKey.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  // The signed certificate is encoded and read back through X509Certificate::FromDER, so
  // issuerName sees a parsed certificate.
  auto cert = X509Certificate::FromDER(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  ASSERT_GT(len, 0);
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  // The fallback keeps RFC 2253's last-first order but uses a bare comma and writes the non-text
  // value as # and hex.
  EXPECT_EQ(issuerName(cert->get()), "CN=#3000,O=Org");
}

}  // namespace
}  // namespace tesk::sign
