/*
 * Builds the string form of an X.509 distinguished name that X509IssuerName uses.
 * distinguishedName walks the name's entries in order and turns each into "type=value" through
 * attribute: a short name from shortName with an escaped UTF-8 value, or else the dotted
 * identifier and the hex of the value's DER, which valueDER cuts out of the entry with skipHeader.
 * Entries that share an RDN set index form one group, and the groups are written last first. If
 * any entry cannot be written this way, the OpenSSL error queue is cleared and opensslForm's RFC
 * 2253 print is returned instead.
 */
#include "internal/sign/issuer_name.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tesk::sign {
namespace {

// Covers only the nine attribute types written by short name; nullptr sends attribute to the
// dotted-identifier form.
const char* shortName(int nid) {
  switch (nid) {
    case NID_countryName:
      return "C";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_commonName:
      return "CN";
    case NID_serialNumber:
      return "SERIALNUMBER";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "ST";
    case NID_streetAddress:
      return "STREET";
    case NID_postalCode:
      return "POSTALCODE";
    default:
      return nullptr;
  }
}

std::string escapeValue(std::string_view v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    char c = v[k];
    bool escape = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escape = true;
        break;
      case ' ':
        escape = k == 0 || k == v.size() - 1;
        break;
      case '#':
        escape = k == 0;
        break;
      default:
        break;
    }
    if (escape) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Skips the tag and length of the DER element at the front of `der`;
// false when they do not fit.
bool skipHeader(std::string_view& der) {
  // Reads the length from der[1], so it expects a one-octet tag.
  if (der.size() < 2) return false;
  size_t len = static_cast<unsigned char>(der[1]), pos = 2;
  // In the long form the low seven bits count the length octets. Zero (indefinite) and more than
  // four are refused. Example: 0x82 0x01 0x00 gives k = 2, len = 256, pos = 4.
  if (len & 0x80) {
    size_t k = len & 0x7f;
    if (k == 0 || k > 4 || der.size() < 2 + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    pos += k;
  }
  // Subtracting pos instead of adding len cannot overflow. pos never exceeds the size, by the
  // check above.
  if (der.size() - pos < len) return false;
  der = der.substr(pos, len);
  return true;
}

// The DER of the attribute's value: the entry is SEQUENCE { type, value }.
std::optional<std::string> valueDER(const X509_NAME_ENTRY* e) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME_ENTRY(e, &der);
  if (len <= 0) return std::nullopt;
  std::string entry(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  std::string_view body = entry;
  // The first skip enters the entry's SEQUENCE. The second skips the OID in a copy, and the OID's
  // end is where the value's full DER begins, tag and length included.
  if (!skipHeader(body)) return std::nullopt;
  std::string_view oid = body;
  if (!skipHeader(oid)) return std::nullopt;
  size_t oidEnd = static_cast<size_t>(oid.data() + oid.size() - body.data());
  return std::string(body.substr(oidEnd));
}

// nullopt when the value does not convert to UTF-8 or the identifier does not fit the buffer;
// either one makes distinguishedName fall back to OpenSSL's form.
std::optional<std::string> attribute(const X509_NAME_ENTRY* e) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
  if (const char* name = shortName(OBJ_obj2nid(obj))) {
    unsigned char* utf8 = nullptr;
    // Returns a negative length for a value it cannot convert, such as the SEQUENCE in the test.
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (len < 0) return std::nullopt;
    std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return std::string(name) + "=" + escapeValue(value);
  }
  char oid[128];
  int n = OBJ_obj2txt(oid, sizeof oid, obj, 1);
  // A result that fills the buffer may be cut short, so it is refused instead of written
  // truncated.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof oid) return std::nullopt;
  auto der = valueDER(e);
  if (!der) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string out = std::string(oid) + "=#";
  // Two lower-case hex digits per byte, high nibble first.
  for (unsigned char c : *der) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Empty when no memory BIO can be made. Otherwise it returns OpenSSL's RFC 2253 print, which joins
// names with a bare comma, as the test expects.
std::string opensslForm(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  return out;
}

}  // namespace

std::string issuerName(X509* cert) { return distinguishedName(X509_get_issuer_name(cert), ", "); }

std::string distinguishedName(const X509_NAME* name, std::string_view separator) {
  std::vector<std::vector<std::string>> rdns;
  // Consecutive entries with the same set index form one multi-valued RDN joined by "+". An empty
  // name yields "".
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    auto attr = attribute(e);
    if (!attr) {
      ERR_clear_error();
      return opensslForm(name);
    }
    int set = X509_NAME_ENTRY_set(e);
    if (rdns.empty() || set != lastSet) rdns.emplace_back();
    rdns.back().push_back(std::move(*attr));
    lastSet = set;
  }
  std::string out;
  // Walking the groups in reverse puts the last RDN first, so an issuer listed C, O, CN comes out
  // as CN, O, C.
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += separator;
    for (size_t j = 0; j < it->size(); ++j) {
      if (j > 0) out += "+";
      out += (*it)[j];
    }
  }
  return out;
}

}  // namespace tesk::sign
