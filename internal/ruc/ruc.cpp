/*
 * Checks a RUC's check digit and finds the first valid RUC in a certificate subject. Valid and
 * Fault compute the same weighted sum modulo 11: Valid answers yes or no, and Fault names what is
 * wrong. InCertificate converts each text attribute of the subject to UTF-8 and hands it to
 * FirstRUC, which cuts the text into digit runs and tests each run with Valid.
 */
#include "internal/ruc/ruc.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "internal/base/text.hpp"

namespace tesk::ruc {

namespace {

// Weights for the first eleven digits, in order; the twelfth digit is the check.
constexpr int kWeights[11] = {4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};

// Only these ASN.1 string types are converted and searched; an attribute of any other type is
// skipped.
bool IsTextType(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

// The first qualifying run of digits in `text`, or empty. A run ends at any
// rune that is not a Unicode decimal digit; only runs of twelve ASCII digits
// can be a RUC.
std::string FirstRUC(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t size = 0;
    char32_t r = base::DecodeRune(text, pos, &size);
    if (!base::IsDigit(r)) {
      pos += size;
      continue;
    }
    size_t start = pos;
    bool ascii = true;
    while (pos < text.size()) {
      r = base::DecodeRune(text, pos, &size);
      if (!base::IsDigit(r)) break;
      // A non-ASCII digit still extends the run but makes it unusable, so no twelve-digit ASCII
      // part is cut out of a longer mixed run.
      if (r > 0x7F) ascii = false;
      pos += size;
    }
    std::string_view run = text.substr(start, pos - start);
    // The run's size is in bytes, which equals its digit count here because the run is all ASCII.
    if (ascii && run.size() == 12 && Valid(run)) return std::string(run);
  }
  return "";
}

}  // namespace

bool Valid(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int sum = 0;
  for (int i = 0; i < 11; ++i) sum += (s[i] - '0') * kWeights[i];
  // For example, 210000000019 gives 2·4 + 1·3 + 1·2 = 13; 13 % 11 = 2 and 11 − 2 = 9, which
  // matches the last digit. A remainder of 0 gives 11 % 11 = 0, and a remainder of 1 gives 10,
  // which no digit can be.
  int check = (11 - sum % 11) % 11;
  return check != 10 && s[11] - '0' == check;
}

std::string Fault(std::string_view s) {
  bool digits = s.size() == 12;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (!digits) return "it must be 12 digits";
  int sum = 0;
  for (int i = 0; i < 11; ++i) sum += (s[i] - '0') * kWeights[i];
  const int check = (11 - sum % 11) % 11;
  if (check == 10) return "no check digit fits its first eleven digits";
  if (s[11] - '0' != check) return "its check digit should be " + std::to_string(check);
  return "";
}

std::string InCertificate(const X509* cert) {
  if (cert == nullptr) return "";
  const X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (entry == nullptr) continue;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (data == nullptr || !IsTextType(ASN1_STRING_type(data))) continue;
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer, so the text is copied before OPENSSL_free. A
    // negative length means the conversion failed, and the attribute is skipped.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) continue;
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    // The first attribute holding a valid RUC ends the walk, so later attributes are not searched.
    std::string found = FirstRUC(text);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace tesk::ruc
