/*
 * Builds AWS Signature Version 4 headers for an HTTP request. signV4 splits the URL, gathers and
 * sorts the signed headers, and rebuilds the query in canonical form. It then hashes the canonical
 * request and signs a string built from that hash, using a key derived from the secret through a
 * chain of HMACs. The helpers in the anonymous namespace do the hex, escaping and header work
 * along that path, and nothing is kept between calls.
 */
#include "internal/notify/aws.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::notify {
namespace {

// Lower-case hex, two digits per byte with the high nibble first: byte 0xA5 gives "a5".
std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 0x0F]);
  }
  return out;
}

// Value of one hex digit in either case, or -1 so callers can tell a non-digit apart.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.QueryUnescape, lenient: a bad escape stays as written.
std::string queryUnescape(std::string_view s) {
  std::string out;
  // A '%' is decoded only when two hex digits follow it, so "%4" at the end or "%zz" is copied
  // unchanged.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 &&
               unhex(s[i + 2]) >= 0) {
      // For example, "%2B" gives 2*16+11 = 43, which is '+'. An escaped plus therefore stays a
      // plus, while a bare '+' became a blank above.
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Case-insensitive lookup of the first match, or empty when the name is absent. signV4 treats an
// empty value the same as an absent one.
std::string headerValue(const sys::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// Every case variant of the name is removed before appending, so signing a request twice replaces
// X-Amz-Date and Authorization instead of duplicating them.
void setHeader(sys::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// Trims only spaces at both ends. Tabs and inner runs of blanks stay.
std::string trimBlanks(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

URLParts splitURL(std::string_view url) {
  URLParts p;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    p.scheme = std::string(url.substr(0, scheme));
    url.remove_prefix(scheme + 3);
    size_t end = url.find_first_of("/?");
    std::string_view authority = url.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    p.host = std::string(authority);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  size_t q = url.find('?');
  p.path = std::string(url.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(url.substr(q + 1));
  return p;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The key length is passed as int. len receives the digest size, which is 32 for SHA-256.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Works byte by byte with upper-case hex, so a multi-byte UTF-8 character becomes several "%XX"
// triples.
std::string awsEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0x0F]);
    }
  }
  return out;
}

void signV4(sys::HTTPRequest& req, std::string_view body, std::string_view service, base::Time t,
            std::string_view region, std::string_view access_key_id, std::string_view secret_key) {
  // Broken down at offset 0, so both stamps are UTC whatever offset t carries.
  const base::Civil c = base::ToCivil(t, 0);
  const std::string amz_date =
      base::Format("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // The first eight characters (year, month, day) feed the credential scope and the first HMAC.
  const std::string date_stamp = amz_date.substr(0, 8);
  setHeader(req.headers, "X-Amz-Date", amz_date);

  const URLParts url = splitURL(req.url);
  // std::map keeps the names sorted, as the canonical header list needs. host and x-amz-date come
  // from the URL and the computed stamp, never from req.headers.
  std::map<std::string, std::string> signed_headers{{"host", url.host}, {"x-amz-date", amz_date}};
  for (std::string_view name : {"content-type", "x-amz-target", "x-amz-content-sha256"}) {
    std::string v = headerValue(req.headers, name);
    // A header that is present but empty is left out of the signature.
    if (!v.empty()) signed_headers.emplace(std::string(name), std::move(v));
  }
  std::string canonical_headers, names;
  for (const auto& [name, value] : signed_headers) {
    // Each line ends in a newline, so the canonical request below gets a blank line between the
    // headers and the name list.
    canonical_headers += name + ":" + trimBlanks(value) + "\n";
    if (!names.empty()) names += ";";
    names += name;
  }

  // Pairs are decoded, then grouped by name so the output is sorted by name and, under one name,
  // by value. A pair without '=' gets an empty value, and empty pairs from "&&" are dropped.
  std::map<std::string, std::vector<std::string>> params;
  if (!url.query.empty()) {
    for (std::string_view pair : base::Split(url.query, "&")) {
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string key = queryUnescape(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : queryUnescape(pair.substr(eq + 1));
      params[key].push_back(std::move(value));
    }
  }
  std::string query;
  for (auto& [key, values] : params) {
    std::sort(values.begin(), values.end());
    for (const auto& v : values) {
      if (!query.empty()) query += "&";
      // Re-encoding the decoded text with awsEscape makes "+" and "%20" sign alike.
      query += awsEscape(key) + "=" + awsEscape(v);
    }
  }

  // The path is signed as written, without re-encoding, and an empty path signs as "/". The hash
  // of the body closes the request.
  const std::string canonical_request = req.method + "\n" + (url.path.empty() ? "/" : url.path) + "\n" + query +
                                        "\n" + canonical_headers + "\n" + names + "\n" + sha256Hex(body);
  const std::string scope = date_stamp + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256Hex(canonical_request);

  // The secret, prefixed with "AWS4", keys an HMAC of the date stamp. Each result then keys the
  // next HMAC, of region, service and the fixed terminator.
  std::string key = hmacSHA256("AWS4" + std::string(secret_key), date_stamp);
  key = hmacSHA256(key, region);
  key = hmacSHA256(key, service);
  key = hmacSHA256(key, "aws4_request");
  // Only the access key id, scope, signed names and hex signature go into the header. The secret
  // enters only as the first HMAC key.
  const std::string signature = hex(hmacSHA256(key, to_sign));
  setHeader(req.headers, "Authorization",
            "AWS4-HMAC-SHA256 Credential=" + std::string(access_key_id) + "/" + scope +
                ", SignedHeaders=" + names + ", Signature=" + signature);
}

}  // namespace tesk::notify
