/*
 * Tests Check, which opens an uploaded PKCS#12 file with its password and decides whether it may
 * sign for a RUC at a given instant, and Describe, which summarizes a certificate. Accepted
 * uploads are proved by signing a test document and verifying it against the returned certificate.
 * Refusals are table-driven: each case builds its file through the testing helpers, and the test
 * requires a Rejection whose Reason, Message and Notice match, with the error's own message equal
 * to Message. Describe is checked field by field, for how DaysLeft rounds around the end of
 * validity, and for end dates past the range of instants.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/certs/certs.hpp"
#include "internal/certs/testing.hpp"
#include "internal/certs/internal.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::certs {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::MakeCert;
using testing::Now;
using testing::P12;

// One day as a duration, so validity windows read as multiples of days.
constexpr std::chrono::hours kDay{24};

// Serializes the OpenSSL certificate to DER and rebuilds it as the signing library's certificate
// type. The buffer allocated by i2d_X509 must be released with OPENSSL_free.
sign::X509Certificate wrap(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return *sign::X509Certificate::FromDER(bytes);
}

// A file holding a certificate made from the CertSpec and its key.
std::string file(const CertSpec& spec) { return P12(MakeCert(spec).get(), spec.key); }

// A default CertSpec with only its validity window set, so every other field keeps the testing
// defaults.
CertSpec withDates(base::Time notBefore, base::Time notAfter) {
  CertSpec s;
  s.notBefore = notBefore;
  s.notAfter = notAfter;
  return s;
}

// Seven days left is the boundary: exactly seven is accepted here, while the refusal table shows
// that one second less is refused as expiring soon. An empty key usage, one with non-repudiation
// only, and a window starting at this very instant are all accepted.
TEST(Check, AcceptsAFileThatCanSignForTheEmisor) {
  struct {
    const char* name;
    CertSpec spec;
  } cases[] = {
      {"digital signature only, 8 days left", withDates(Now() - kDay, Now() + 8 * kDay)},
      {"exactly 7 days left", withDates(Now() - kDay, Now() + 7 * kDay)},
      {"no key-usage extension", [] {
         CertSpec s;
         s.keyUsage = "";
         return s;
       }()},
      {"non-repudiation only", [] {
         CertSpec s;
         s.keyUsage = "critical,nonRepudiation";
         return s;
       }()},
      {"valid from this very instant", withDates(Now(), Now() + 30 * kDay)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The instant is passed explicitly, so validity is judged against the same Now() the specs
    // were built from.
    auto creds = Check(file(c.spec), testing::kUploadPassword, testing::kRUC, Now());
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    // The credentials are ready to sign.
    auto signedDoc = sign::SignCFE(testDocument, *creds);
    ASSERT_TRUE(signedDoc.has_value()) << signedDoc.error().message();
    // Verifying against the certificate Check returned ties the signature to that certificate, not
    // just to the key.
    EXPECT_TRUE(sign::VerifyEnveloped(*signedDoc, creds->Certificate()).has_value());
  }
}

// Each case triggers one refusal. The first case combines a wrong password with a certificate that
// is also expired and personal, so only the order of the checks decides which reason is reported.
TEST(Check, RefusesWithTheFirstReasonThatApplies) {
  // Dates chosen so that UTC and Montevideo fall on different days: the
  // messages give the UTC instant, the notices the Montevideo day.
  const base::Time earlyMorning = Now() - 10h;  // 2026-03-01T02:00:00Z, 28/02/2026 in Montevideo
  CertSpec personal;
  personal.subject = {{"C", "UY"}, {"CN", "Juana \"Juani\" Pérez"}};
  CertSpec other;
  other.subject = {{"CN", "Otra SA"}, {"serialNumber", std::string("RUC") + testing::kOtherRUC}};
  CertSpec encipherment;
  encipherment.keyUsage = "critical,keyEncipherment";
  CertSpec expiredAndPersonal = withDates(Now() - 30 * kDay, earlyMorning);
  expiredAndPersonal.subject = personal.subject;

  // Built once and captured by reference in the lambdas below, so they must outlive the loop.
  sign::x509Ptr own = MakeCert();
  sign::x509Ptr ec = MakeCert({.key = testing::ECKey()});
  struct {
    const char* name;
    // A function rather than bytes, so cases that need raw PKCS#12 assembly (no key, two keys) can
    // call the builders directly.
    std::function<std::string()> file;
    const char* password;
    const char* reason;
    const char* message;  // nullptr: not checked
    // nullptr also skips the exact comparison here, but every refusal must still carry a non-empty
    // notice.
    const char* notice;
  } cases[] = {
      {"wrong password wins over everything else", [&] { return file(expiredAndPersonal); }, "otra", "wrong_password",
       "the password does not open the file", nullptr},
      {"no private key", [&] { return sign::testing::BuildP12({{own.get()}, {}}, testing::kUploadPassword); },
       testing::kUploadPassword, "no_private_key", "the file has the certificate but no private key", nullptr},
      {"several keys",
       [&] {
         // One certificate with two keys must be reported as several_keys rather than
         // key_mismatch.
         return sign::testing::BuildP12({{own.get()}, {testing::RSAKey(), testing::OtherRSAKey()}},
                                        testing::kUploadPassword);
       },
       testing::kUploadPassword, "several_keys", "the file has more than one private key", nullptr},
      {"EC key", [&] { return P12(ec.get(), testing::ECKey()); }, testing::kUploadPassword, "key_not_rsa", nullptr,
       "La clave del certificado no es RSA, que es la que exige DGI para firmar comprobantes."},
      {"key of another certificate", [&] { return P12(own.get(), testing::OtherRSAKey()); },
       testing::kUploadPassword, "key_mismatch", nullptr, nullptr},
      {"not PKCS#12 at all", [] { return std::string("not a certificate"); }, testing::kUploadPassword,
       "unreadable", nullptr, nullptr},
      {"personal certificate", [&] { return file(personal); }, testing::kUploadPassword, "no_ruc",
       "certificate \"Juana \\\"Juani\\\" Pérez\" names no RUC",
       "El certificado de Juana \"Juani\" Pérez no tiene un RUC: parece el de una persona, no el de la empresa. Los "
       "comprobantes se firman con el certificado de la empresa, que lleva su RUC."},
      {"another emisor's", [&] { return file(other); }, testing::kUploadPassword, "other_emisor",
       "the certificate is for RUC 211111110015, not 210000000019",
       "El certificado es de otra empresa: de Otra SA, RUC 211111110015, y este emisor es el RUC 210000000019."},
      {"not valid yet", [&] { return file(withDates(earlyMorning + 2 * kDay, Now() + 30 * kDay)); },
       testing::kUploadPassword, "not_yet_valid", "the certificate is valid from 2026-03-03T02:00:00Z",
       "El certificado empieza a valer el 02/03/2026. Subilo desde ese día."},
      {"expired", [&] { return file(withDates(Now() - 30 * kDay, earlyMorning)); }, testing::kUploadPassword,
       "expired", "the certificate expired on 2026-03-01T02:00:00Z",
       "El certificado venció el 28/02/2026. Hace falta uno vigente: se renueva con quien lo emitió."},
      {"six days left", [&] { return file(withDates(Now() - kDay, earlyMorning + 6 * kDay)); },
       testing::kUploadPassword, "expiring_soon", "the certificate expires on 2026-03-07T02:00:00Z, within 7 days",
       "El certificado vence el 06/03/2026, en menos de 7 días. Subí el renovado."},
      {"one second short of 7 days", [&] { return file(withDates(Now() - kDay, Now() + 7 * kDay - 1s)); },
       testing::kUploadPassword, "expiring_soon", nullptr, nullptr},
      {"key encipherment only", [&] { return file(encipherment); }, testing::kUploadPassword, "key_usage",
       "the certificate's key usage allows neither digital signature nor non-repudiation", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = Check(c.file(), c.password, testing::kRUC, Now());
    ASSERT_FALSE(creds.has_value());
    // base::As recovers the Rejection from the generic error; nullptr means the failure carried no
    // reason, which fails the case.
    const Rejection* r = base::As<Rejection>(creds.error());
    ASSERT_NE(r, nullptr) << creds.error().message();
    EXPECT_EQ(r->Reason, c.reason);
    // The error's message is the Rejection's Message, so a caller that only logs the error still
    // gets the English text, while the Spanish Notice stays separate.
    EXPECT_EQ(creds.error().message(), r->Message);
    EXPECT_FALSE(r->Notice.empty());
    if (c.message != nullptr) {
      EXPECT_EQ(r->Message, c.message);
    }
    if (c.notice != nullptr) {
      EXPECT_EQ(r->Notice, c.notice);
    }
  }
}

// Two refusals must keep their cause. Unreadable input keeps the parser's detail after a fixed
// prefix, and a mismatched key keeps exactly the message LoadPKCS12 gives for the same file and
// password.
TEST(Check, KeepsTheOpeningErrorInTheMessage) {
  auto creds = Check("not a certificate", "x", testing::kRUC, Now());
  ASSERT_FALSE(creds.has_value());
  EXPECT_THAT(creds.error().message(), ::testing::StartsWith("not a PKCS#12 file tesk can read: "));
  // Longer than the prefix alone, so some detail follows it.
  EXPECT_GT(creds.error().message().size(), std::string("not a PKCS#12 file tesk can read: ").size());

  sign::x509Ptr own = MakeCert();
  const std::string mismatched = P12(own.get(), testing::OtherRSAKey());
  creds = Check(mismatched, testing::kUploadPassword, testing::kRUC, Now());
  ASSERT_FALSE(creds.has_value());
  auto opened = sign::LoadPKCS12(mismatched, testing::kUploadPassword);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(creds.error().message(), opened.error().message());
}

// Serials print as uppercase hex with no leading zero: 255 as FF, 15 as F.
TEST(Describe, ShowsTheCertificate) {
  CertSpec spec;
  spec.subject = {{"C", "UY"}, {"O", "Empresa, SA"}, {"CN", "Empresa SA"}, {"serialNumber", "RUC210000000019"}};
  spec.serial = 255;
  spec.notAfter = Now() + 23h;
  const sign::X509Certificate cert = wrap(MakeCert(spec).get());

  const Info info = Describe(cert, Now());
  // The subject is printed last RDN first, with the comma inside a value escaped.
  EXPECT_EQ(info.Subject, "SERIALNUMBER=RUC210000000019,CN=Empresa SA,O=Empresa\\, SA,C=UY");
  EXPECT_EQ(info.Issuer, "CN=Raíz de prueba,C=UY");
  EXPECT_EQ(info.RUC, "210000000019");
  EXPECT_EQ(info.Serial, "FF");
  EXPECT_EQ(info.NotBefore, spec.notBefore);
  EXPECT_EQ(info.NotAfter, spec.notAfter);

  // DaysLeft is whole days to notAfter rounded down. 23h before gives 0, 24h before gives 1, and
  // the end itself gives 0. Past the end it goes negative: 1ns and 24h after give -1, while 24h
  // plus 1ns and 36h after give -2.
  struct {
    base::Time now;
    int64_t days;
  } cases[] = {
      {spec.notAfter - 23h, 0},   {spec.notAfter - 24h, 1},  {spec.notAfter, 0},
      {spec.notAfter + 1ns, -1},  {spec.notAfter + 24h, -1}, {spec.notAfter + 36h, -2},
      {spec.notAfter + 24h + 1ns, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(cert, c.now).DaysLeft, c.days) << base::FormatRFC3339Nano(c.now);
  }

  // Reuses spec with a smaller serial and a subject without serialNumber, so RUC comes out empty.
  spec.serial = 15;
  spec.subject = {{"CN", "Persona"}};
  const Info small = Describe(wrap(MakeCert(spec).get()), Now());
  EXPECT_EQ(small.Serial, "F");
  EXPECT_EQ(small.RUC, "");
}

// The end time is set on the OpenSSL certificate after MakeCert, because CertSpec holds
// base::Time, which cannot express it. Describe must clamp NotAfter to Time::max() and keep
// DaysLeft large and positive.
TEST(Describe, CertificatesValidPastTheRangeOfInstants) {
  // Some issuers write "valid until 9999"; the end is held, not overflowed.
  CertSpec spec;
  const sign::x509Ptr x = MakeCert(spec);
  ASN1_TIME* far = ASN1_TIME_new();
  ASN1_TIME_set_string(far, "99991231235959Z");
  X509_set1_notAfter(x.get(), far);
  ASN1_TIME_free(far);
  const Info info = Describe(wrap(x.get()), Now());
  EXPECT_EQ(info.NotAfter, base::Time::max());
  // More than two hundred years of days.
  EXPECT_GT(info.DaysLeft, 365 * 200);
}

}  // namespace
}  // namespace tesk::certs
