/*
 * Decides whether an uploaded PKCS#12 file can sign for an emisor, and describes certificates for
 * display. Check opens the file with sign::LoadPKCS12 and maps opening errors to Rejections. It
 * then tests, in order, the RUC match, the validity window, the seven-day margin, the key-usage
 * bits and a test signature verified against the certificate. The first failure returns an error
 * carrying a Rejection with a stable reason, an English message and a Spanish notice. Check and
 * Describe share asTime, which turns ASN.1 times into base::Time held at its ends.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/emisor.hpp"
#include "internal/certs/internal.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sign/issuer_name.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::certs {

namespace {

// An ASN.1 time as an instant. Instants past what base::Time holds (years
// before 1678 or after 2262, as in a certificate "valid until 9999") are
// held at its ends, which keeps every comparison right.
base::Time asTime(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm fills this zeroed tm with UTC fields, whichever ASN.1 time form the
  // certificate uses.
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    // The failure leaves an entry in OpenSSL's per-thread error queue, cleared here so later
    // OpenSSL calls do not see it; the result is the unset instant.
    ERR_clear_error();
    return base::Time{};
  }
  using namespace std::chrono;
  // Days since 1970 times 86400, plus the time of day, give seconds since the epoch:
  // 1970-01-02T00:00:01 gives 86401.
  const sys_days day = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       std::chrono::day(static_cast<unsigned>(tm.tm_mday));
  const int64_t secs = day.time_since_epoch().count() * int64_t{86400} + tm.tm_hour * 3600 + tm.tm_min * 60 +
                       tm.tm_sec;
  // base::Time holds nanoseconds in an int64, so seconds at or beyond max/1e9 cannot be converted;
  // they are clamped to the ends instead of overflowing.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs >= limit) return base::Time::max();
  if (secs <= -limit) return base::Time::min();
  return base::Time(seconds(secs));
}

std::string rfc3339(base::Time t) { return base::FormatRFC3339(t, 0); }

// Day/month/year of `t` in Montevideo, as the emisor's people read dates.
std::string shownDay(base::Time t) {
  const base::Civil c = calendar::InMontevideo(t);
  return base::Format("%02d/%02d/%d", c.day, c.month, c.year);
}

// The subject's common name (the last one, when there are several).
std::string commonName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  int last = -1;
  // Starting from -1 searches from the first entry; the loop stops when no further commonName is
  // found, leaving last at the final one, or -1 when there is none.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return "";
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer; on success it is copied into the string and freed
  // with OPENSSL_free.
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  if (len < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

base::Error reject(std::string reason, std::string message, std::string notice) {
  return Rejection(std::move(reason), std::move(message), std::move(notice)).Error();
}

// The rejection for a file LoadPKCS12 could not open.
base::Error openingRejection(const base::Error& err) {
  // Each LoadPKCS12 sentinel is matched with base::Is; any other error becomes "unreadable", with
  // the original text appended to the English message.
  if (base::Is(err, sign::ErrWrongPassword)) {
    return reject("wrong_password", "the password does not open the file",
                  "El PIN o contraseña no abre el certificado. Revisá que sea el que te dio quien lo emitió, "
                  "respetando mayúsculas y minúsculas.");
  }
  if (base::Is(err, sign::ErrNoPrivateKey)) {
    return reject("no_private_key", "the file has the certificate but no private key",
                  "El archivo tiene el certificado pero no la clave privada, así que no sirve para firmar. Hace "
                  "falta el .pfx o .p12 completo, con la clave, que entrega quien emitió el certificado; si lo "
                  "tiene otro proveedor, pedile que te lo dé.");
  }
  if (base::Is(err, sign::ErrSeveralKeys)) {
    return reject("several_keys", "the file has more than one private key",
                  "El archivo tiene más de una clave privada y no se sabe con cuál firmar. Subí el archivo de un "
                  "solo certificado.");
  }
  if (base::Is(err, sign::ErrKeyNotRSA)) {
    return reject("key_not_rsa", err.message(),
                  "La clave del certificado no es RSA, que es la que exige DGI para firmar comprobantes.");
  }
  if (base::Is(err, sign::ErrKeyMismatch)) {
    return reject("key_mismatch", err.message(),
                  "La clave privada del archivo no corresponde a ninguno de sus certificados. Pedí el archivo de "
                  "nuevo a quien lo emitió.");
  }
  return reject("unreadable", "not a PKCS#12 file tesk can read: " + err.message(),
                "No es un certificado que se pueda leer. Tiene que ser el archivo .pfx o .p12 que entrega quien "
                "emite el certificado.");
}

constexpr int64_t kMinRemainingDays = 7;
// Ties the day count printed in the expiring_soon messages to MinRemaining: changing one without
// the other stops the build.
static_assert(MinRemaining == std::chrono::hours(24 * kMinRemainingDays));

}  // namespace

base::Error Rejection::Error() const {
  // The Rejection is copied into a shared detail, so the error's text is Message while base::As
  // can still recover Reason and Notice.
  return base::Error::WithDetail(std::make_shared<Rejection>(*this), Message);
}

base::Time notBefore(const sign::X509Certificate& cert) { return asTime(X509_get0_notBefore(cert.get())); }
base::Time notAfter(const sign::X509Certificate& cert) { return asTime(X509_get0_notAfter(cert.get())); }

base::Status signs(const sign::Credentials& creds) {
  // Signs the fixed testDocument and verifies the result against the same certificate, showing
  // that the key and the certificate work together.
  auto signedDoc = sign::SignCFE(testDocument, creds);
  if (!signedDoc) return base::Fail(signedDoc.error());
  return sign::VerifyEnveloped(*signedDoc, creds.Certificate());
}

base::Status NamesRUC(const sign::X509Certificate& cert, std::string_view ruc) {
  const std::string found = ruc::InCertificate(cert.get());
  // An empty result means the certificate holds no RUC; the common name then names the holder in
  // both messages.
  if (found.empty()) {
    const std::string cn = commonName(cert.get());
    return base::Fail(reject(
        "no_ruc", base::Format("certificate %q names no RUC", cn),
        base::Format("El certificado de %s no tiene un RUC: parece el de una persona, no el de la empresa. Los "
                     "comprobantes se firman con el certificado de la empresa, que lleva su RUC.",
                     cn)));
  }
  // An exact text comparison: the found RUC must equal `ruc` character for character.
  if (found != ruc) {
    return base::Fail(
        reject("other_emisor", base::Format("the certificate is for RUC %s, not %s", found, ruc),
               base::Format("El certificado es de otra empresa: de %s, RUC %s, y este emisor es el RUC %s.",
                            commonName(cert.get()), found, ruc)));
  }
  return base::Ok();
}

base::Result<sign::Credentials> Check(std::string_view pkcs12, std::string_view password, std::string_view ruc,
                                      base::Time now) {
  auto creds = sign::LoadPKCS12(pkcs12, password);
  if (!creds) return base::Fail(openingRejection(creds.error()));
  const sign::X509Certificate& cert = creds->Certificate();

  // The RUC is tested before the dates, so a certificate for another emisor is refused as
  // other_emisor even when it has also expired.
  if (auto st = NamesRUC(cert, ruc); !st) return base::Fail(st.error());

  const base::Time from = notBefore(cert), until = notAfter(cert);
  // Both ends are inclusive: a `now` equal to NotBefore or to NotAfter passes these two tests.
  if (now < from) {
    return base::Fail(reject("not_yet_valid", base::Format("the certificate is valid from %s", rfc3339(from)),
                             base::Format("El certificado empieza a valer el %s. Subilo desde ese día.",
                                          shownDay(from))));
  }
  if (now > until) {
    return base::Fail(reject(
        "expired", base::Format("the certificate expired on %s", rfc3339(until)),
        base::Format("El certificado venció el %s. Hace falta uno vigente: se renueva con quien lo emitió.",
                     shownDay(until))));
  }
  // With `now` at noon on the 1st, a NotAfter before noon on the 8th is refused as expiring_soon;
  // exactly seven days later passes.
  if (until < now + MinRemaining) {
    return base::Fail(reject(
        "expiring_soon",
        base::Format("the certificate expires on %s, within %d days", rfc3339(until), kMinRemainingDays),
        base::Format("El certificado vence el %s, en menos de %d días. Subí el renovado.", shownDay(until),
                     kMinRemainingDays)));
  }

  const uint32_t usage = X509_get_key_usage(cert.get());
  ERR_clear_error();
  const bool hasBits = usage != UINT32_MAX && usage != 0;  // UINT32_MAX: no key-usage extension
  // With key-usage bits present, either digital signature or non-repudiation is enough; a zero
  // mask is treated like a missing extension and passes.
  if (hasBits && (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0) {
    return base::Fail(
        reject("key_usage", "the certificate's key usage allows neither digital signature nor non-repudiation",
               "El certificado no está habilitado para firmar. Hace falta un certificado de firma electrónica "
               "de la empresa."));
  }

  // Reached only when every earlier test has passed; the verifier's error text goes only into the
  // English message.
  if (auto st = signs(*creds); !st) {
    return base::Fail(reject("signature_failed", "a test signature did not verify: " + st.error().message(),
                             "Una firma de prueba con el certificado no se pudo verificar. Escribinos para "
                             "revisarlo."));
  }
  return creds;
}

Info Describe(const sign::X509Certificate& cert, base::Time now) {
  Info info;
  info.Subject = sign::distinguishedName(X509_get_subject_name(cert.get()), ",");
  info.RUC = ruc::InCertificate(cert.get());
  info.Issuer = sign::distinguishedName(X509_get_issuer_name(cert.get()), ",");

  // BN_bn2hex writes upper-case digits with a leading '-' for a negative serial. Leading zeros are
  // cut but one digit is kept, so "00A1" shows as "A1" and a zero serial as "0".
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  if (hex != nullptr) {
    std::string_view digits = hex;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    info.Serial = (negative ? "-" : "") + std::string(digits);
  }
  // OPENSSL_free and BN_free accept null, so cleanup runs even when a conversion failed.
  OPENSSL_free(hex);
  BN_free(bn);
  ERR_clear_error();

  info.NotBefore = notBefore(cert);
  info.NotAfter = notAfter(cert);
  // A certificate's dates may lie at the ends of base::Time: the distance
  // saturates rather than overflow.
  int64_t left = 0;
  // Subtracts the raw tick counts with overflow detection; on overflow, `left` takes the int64 end
  // on the side of the true difference.
  if (__builtin_sub_overflow(info.NotAfter.time_since_epoch().count(), now.time_since_epoch().count(), &left)) {
    left = info.NotAfter > now ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  constexpr int64_t day = int64_t{86400} * 1'000'000'000;
  // Floor division: a `left` of -1 ns gives 0 - 1 = -1, and exactly one day ahead gives 1.
  info.DaysLeft = left / day - (left % day < 0 ? 1 : 0);
  return info;
}

}  // namespace tesk::certs
