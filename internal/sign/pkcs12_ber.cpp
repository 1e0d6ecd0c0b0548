/*
 * Turns a PKCS#12 file that may be in BER into DER, enforcing the iteration and scrypt bounds
 * before anything is derived. derPKCS12 reads the PFX, its AuthenticatedSafe and each plain
 * SafeContents with readBER, rewrites the SafeContents as DER, joins encrypted content given in
 * pieces, and runs checkIterations over all of it. If no BER form was seen, the input comes back
 * unchanged. Otherwise the MAC is checked over the original AuthenticatedSafe bytes, with a key
 * from pkcs12KDF over bmpPassword, and only when it matches is the AuthenticatedSafe re-encoded
 * and its MAC renewed over the new bytes.
 */
#include "internal/sign/internal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sign/pkcs12.hpp"

namespace tesk::sign {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;

// The MAC digests a BER file may use; readMAC refuses any other.
const EVP_MD* macHash(std::string_view oid) {
  if (oid == "1.3.14.3.2.26") return EVP_sha1();
  if (oid == "2.16.840.1.101.3.4.2.1") return EVP_sha256();
  if (oid == "2.16.840.1.101.3.4.2.2") return EVP_sha384();
  if (oid == "2.16.840.1.101.3.4.2.3") return EVP_sha512();
  return nullptr;
}

bool sameOID(const berElement& e, std::string_view dotted) {
  // A valid identifier has exactly one encoding, so comparing contents is
  // comparing the decoded identifiers; a malformed one matches nothing.
  return e.Is(kUniversal, kTagOID) && !e.constructed && decodeOID(e).has_value() &&
         e.value == oidContents(dotted);
}

}  // namespace

// Expects SEQUENCE { OID, [0] { content } } exactly. Any other child count, identifier or wrapper
// shape gives nullptr, so callers skip or refuse it.
berElement* explicitContent(berElement& ci, std::string_view contentType) {
  if (!ci.Is(kUniversal, kTagSequence) || ci.children.size() != 2) return nullptr;
  if (!sameOID(ci.children[0], contentType)) return nullptr;
  berElement& wrapper = ci.children[1];
  if (!wrapper.Is(kContextSpecific, 0) || !wrapper.constructed || wrapper.children.size() != 1) {
    return nullptr;
  }
  return &wrapper.children[0];
}

berElement* contentOf(berElement& ci, std::string_view contentType) {
  berElement* c = explicitContent(ci, contentType);
  if (c == nullptr || !c->Is(kUniversal, kTagOctetString) || c->constructed) return nullptr;
  return c;
}

namespace {

Error tooManyIterations() {
  return Errorf("the PKCS#12 file asks for more than %d iterations", maxIterations);
}

// scrypt's parameters (salt, N, r, p, optional key length), the second
// child of an AlgorithmIdentifier whose first is id-scrypt: their cost is
// bounded by N, r and p together, which the salt-then-count rule alone does
// not see.
base::Status checkScrypt(const berElement& params) {
  const auto& c = params.children;
  if (!params.Is(kUniversal, kTagSequence) || c.size() < 4) return base::Ok();  // the decoder refuses it
  int64_t v[3];
  for (size_t i = 0; i < 3; ++i) {
    if (!c[i + 1].Is(kUniversal, kTagInteger)) return base::Ok();
    auto n = decodeInt64(c[i + 1]);
    // A value that does not fit in 64 bits, or is below 1, is refused. This also keeps the
    // divisors below from being zero.
    if (!n || *n < 1) return Fail(tooManyIterations());
    v[i] = *n;
  }
  // Since r ≤ maxScryptWork / n, the product n × r cannot overflow in the second test. Example: N
  // = 2^21, r = 8 passes the first test (limit 8) and leaves p at most 1.
  const int64_t n = v[0], r = v[1], p = v[2];
  // Each quotient test stands for a product that could overflow.
  if (r > maxScryptWork / n || p > maxScryptWork / (n * r)) return Fail(tooManyIterations());
  // Memory as OpenSSL counts it, 128 × r × (N + 2 + p) bytes, so that no
  // file passes here and then fails in OpenSSL as if its password were wrong.
  if (n + 2 + p > maxScryptMemory / 128 / r) {
    // Example: N = 2^15, r = 8, p = 1 gives a limit of 33554432 / 128 / 8 = 32768, and N + 2 + p =
    // 32771 exceeds it, so it is refused. N = 2^14 passes.
    return Fail(Errorf("the PKCS#12 file asks for more than %d bytes of memory", maxScryptMemory));
  }
  return base::Ok();
}

}  // namespace

// Recurses through every child, so parameters nested at any depth are checked. scrypt's N comes
// after its salt, so the scan below also bounds N by maxIterations.
base::Status checkIterations(const berElement& e) {
  if (e.Is(kUniversal, kTagSequence) && e.children.size() == 2 && sameOID(e.children[0], oidScrypt)) {
    if (auto st = checkScrypt(e.children[1]); !st) return st;
  }
  if (e.Is(kUniversal, kTagSequence)) {
    for (size_t i = 1; i < e.children.size(); ++i) {
      // Any INTEGER right after an OCTET STRING counts, wherever the pair sits. An INTEGER that
      // does not decode is treated as too many. Example: a count of 2048 passes; 3000000 fails.
      if (!e.children[i].Is(kUniversal, kTagInteger) ||
          !e.children[i - 1].Is(kUniversal, kTagOctetString)) {
        continue;
      }
      auto n = decodeInt64(e.children[i]);
      if (!n || *n > maxIterations) return Fail(tooManyIterations());
    }
  }
  for (const auto& c : e.children) {
    if (auto st = checkIterations(c); !st) return st;
  }
  return base::Ok();
}

// MacData is SEQUENCE { DigestInfo, salt, iterations (default 1) }. The returned digest points
// into macData, so macData must outlive the result; derPKCS12 later overwrites that value through
// it.
base::Result<macParams> readMAC(berElement& macData) {
  if (!macData.Is(kUniversal, kTagSequence) || macData.children.size() < 2) {
    return Fail(Error("not a PKCS#12 file: its MacData is not a SEQUENCE"));
  }
  berElement& info = macData.children[0];
  if (!info.Is(kUniversal, kTagSequence) || info.children.size() != 2 ||
      !info.children[0].Is(kUniversal, kTagSequence) || info.children[0].children.empty() ||
      !info.children[1].Is(kUniversal, kTagOctetString)) {
    return Fail(Error("not a PKCS#12 file: its MAC is not a DigestInfo"));
  }
  auto oid = decodeOID(info.children[0].children[0]);
  if (!oid) return Fail(Errorf("the MAC's algorithm: %w", oid.error()));
  const EVP_MD* hash = macHash(*oid);
  if (hash == nullptr) {
    return Fail(Errorf("a PKCS#12 file in BER with a MAC by %s, which tesk does not read", *oid));
  }
  const berElement& salt = macData.children[1];
  if (!salt.Is(kUniversal, kTagOctetString)) {
    return Fail(Error("not a PKCS#12 file: its MAC salt is not an OCTET STRING"));
  }
  int64_t iterations = 1;
  if (macData.children.size() > 2) {
    auto n = decodeInt64(macData.children[2]);
    if (!n) return Fail(Errorf("the MAC's iterations: %w", n.error()));
    iterations = *n;
  }
  if (iterations < 1 || iterations > maxIterations) {
    return Fail(Errorf("the MAC asks for %d iterations; at most %d are accepted", iterations,
                       maxIterations));
  }
  return macParams{&info.children[1], hash, salt.value, iterations};
}

// Example: "é" gives 00 E9 followed by 00 00. An empty password gives just the two zero bytes.
base::Result<std::string> bmpPassword(std::string_view password) {
  std::string out;
  out.reserve(2 * password.size() + 2);
  for (size_t i = 0; i < password.size();) {
    size_t n = 0;
    char32_t r = base::DecodeRune(password, i, &n);
    i += n;
    // Characters above U+FFFF are refused, since the output has no surrogate pairs.
    if (r > 0xFFFF) return Fail(Error("the password has a character PKCS#12 cannot carry"));
    out.push_back(static_cast<char>(r >> 8));
    out.push_back(static_cast<char>(r & 0xff));
  }
  out.append(2, '\0');
  return out;
}

base::Result<std::string> pkcs12KDF(const EVP_MD* hash, std::string_view bmpPass,
                                    std::string_view salt, int64_t iterations, uint8_t id,
                                    size_t size) {
  // Copies are made because PKCS12_key_gen_uni takes non-const pointers. The password copy is
  // cleansed on both the failing and the succeeding path.
  std::string pass(bmpPass), s(salt), out(size, '\0');
  if (PKCS12_key_gen_uni(reinterpret_cast<unsigned char*>(pass.data()), static_cast<int>(pass.size()),
                         reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size()), id,
                         static_cast<int>(iterations), static_cast<int>(size),
                         reinterpret_cast<unsigned char*>(out.data()), hash) != 1) {
    OPENSSL_cleanse(pass.data(), pass.size());
    return Fail(Error("the PKCS#12 key derivation failed"));
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return out;
}

base::Result<std::string> hmac(const EVP_MD* hash, std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(hash, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    // HMAC returns nullptr when it fails.
    return Fail(Error("computing the PKCS#12 MAC failed"));
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

base::Result<std::string> derPKCS12(std::string_view file, std::string_view password) {
  // One flag is shared by every readBER call and by the joining of pieces below, so a BER form
  // anywhere forces the rewrite.
  bool sawBER = false;
  auto top = readBER(file, 0, sawBER);
  if (!top) return Fail(top.error());
  berElement& pfx = top->element;
  // The PFX is SEQUENCE { version, authSafe ContentInfo, MacData }. Bytes after it are refused.
  if (!top->rest.empty() || !pfx.Is(kUniversal, kTagSequence) || pfx.children.size() < 2) {
    return Fail(Error("not a PKCS#12 file"));
  }
  berElement* authSafe = contentOf(pfx.children[1], oidData);
  if (authSafe == nullptr) return Fail(Error("not a password-protected PKCS#12 file"));
  // The MAC covers the AuthenticatedSafe exactly as it arrived, so these bytes are kept before
  // anything is rewritten.
  const std::string original = authSafe->value;

  auto readSafes = readBER(original, 0, sawBER);
  if (!readSafes) return Fail(readSafes.error());
  berElement& safes = readSafes->element;
  if (!readSafes->rest.empty() || !safes.Is(kUniversal, kTagSequence)) {
    return Fail(Error("not a PKCS#12 file: its AuthenticatedSafe is not a SEQUENCE"));
  }

  for (berElement& ci : safes.children) {
    // Bags inside the OCTET STRING are not part of the outer tree. They are parsed, checked here,
    // and replaced in place by their DER.
    if (berElement* data = contentOf(ci, oidData)) {
      auto bags = readBER(data->value, 0, sawBER);
      if (!bags) return Fail(bags.error());
      if (!bags->rest.empty()) return Fail(Error("not a PKCS#12 file: data after a SafeContents"));
      if (auto st = checkIterations(bags->element); !st) return Fail(st.error());
      data->value = bags->element.der();
      continue;
    }
    berElement* enc = explicitContent(ci, oidEncryptedData);
    // For EncryptedData, the third child of the EncryptedContentInfo is the [0] encryptedContent.
    // ContentInfos of other types, or of another shape, are left as they are.
    if (enc == nullptr || enc->children.size() < 2 || enc->children[1].children.size() < 3) continue;
    berElement& content = enc->children[1].children[2];
    // A primitive [0] is already in one piece and stays as it is.
    if (!content.Is(kContextSpecific, 0) || !content.constructed) continue;
    std::string joined;
    for (const auto& piece : content.children) {
      if (!piece.Is(kUniversal, kTagOctetString)) {
        return Fail(Error("not a PKCS#12 file: encrypted content in pieces that are not OCTET STRINGs"));
      }
      joined += piece.value;
    }
    content.constructed = false;
    content.children.clear();
    content.value = std::move(joined);
    // A constructed [0] is not DER, so joining it counts as a rewrite.
    sawBER = true;
  }

  if (auto st = checkIterations(pfx); !st) return Fail(st.error());
  if (auto st = checkIterations(safes); !st) return Fail(st.error());
  // Nothing outside DER was seen, so the original bytes go to the decoder untouched and no MAC is
  // needed here.
  if (!sawBER) return std::string(file);

  // A rewrite must renew the MAC, so a file without MacData cannot be rewritten.
  if (pfx.children.size() < 3) return Fail(Error("the PKCS#12 file has no MAC"));
  auto mac = readMAC(pfx.children[2]);
  if (!mac) return Fail(mac.error());
  auto pass = bmpPassword(password);
  if (!pass) return Fail(pass.error());
  // ID 3 asks RFC 7292's derivation for MAC key material. The key is as long as the digest.
  auto key = pkcs12KDF(mac->hash, *pass, mac->salt, mac->iterations, 3,
                       static_cast<size_t>(EVP_MD_get_size(mac->hash)));
  OPENSSL_cleanse(pass->data(), pass->size());
  if (!key) return Fail(key.error());
  auto sum = hmac(mac->hash, *key, original);
  if (!sum) return Fail(sum.error());
  const std::string& want = mac->digest->value;
  // The lengths are compared first because CRYPTO_memcmp compares a fixed count, in constant time.
  if (sum->size() != want.size() || CRYPTO_memcmp(sum->data(), want.data(), want.size()) != 0) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail(ErrWrongPassword);
  }

  // Re-encoding from the rewritten tree and renewing the MAC with the same key, salt and count
  // lets the decoder verify the new file with the same password.
  authSafe->value = safes.der();
  auto renewed = hmac(mac->hash, *key, authSafe->value);
  OPENSSL_cleanse(key->data(), key->size());
  if (!renewed) return Fail(renewed.error());
  mac->digest->value = std::move(*renewed);
  return pfx.der();
}

}  // namespace tesk::sign
