// What the files of package sign share and only they and their tests use:
// the BER reader under the PKCS#12 code, the PKCS#12 structures read with it,
// and the enveloped signing that every signer of xmldsig.hpp runs. No other
// package includes this header (scripts/check-includes refuses it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::sign {

// Deepest nesting the reader accepts: the outermost element is at depth 0.
inline constexpr int maxBERDepth = 40;

// Identifier classes (the top two bits of the identifier octet).
inline constexpr int kUniversal = 0;
inline constexpr int kContextSpecific = 2;

// Universal tags used by the PKCS#12 code.
inline constexpr uint32_t kTagInteger = 2;
inline constexpr uint32_t kTagOctetString = 4;
inline constexpr uint32_t kTagNull = 5;
inline constexpr uint32_t kTagOID = 6;
inline constexpr uint32_t kTagSequence = 16;
inline constexpr uint32_t kTagSet = 17;

// One parsed element. A primitive element keeps its contents in `value`; a
// constructed one its elements in `children`. Strings that arrived in pieces
// are joined into one primitive element while reading.
struct berElement {
  int cls = kUniversal;
  uint32_t tag = 0;
  bool constructed = false;
  std::string value;
  std::vector<berElement> children;

  bool Is(int c, uint32_t t) const { return cls == c && tag == t; }
  // The element's DER encoding: children in their order (a SET is not
  // re-sorted), lengths in the fewest octets.
  std::string der() const;
};

struct berRead {
  berElement element;
  std::string_view rest;  // the bytes after the element
};

// Reads one element from the front of `in` at nesting `depth`. Sets
// `sawBER` whenever it meets a form that DER does not allow (an indefinite
// length, a non-minimal length, a string in pieces); never clears it.
base::Result<berRead> readBER(std::string_view in, int depth, bool& sawBER);

// Builders for the DER that this package writes itself.
berElement berSequence(std::vector<berElement> children);
berElement berSet(std::vector<berElement> children);
// A constructed context-specific [n] holding `children` (EXPLICIT tagging).
berElement berExplicit(uint32_t n, std::vector<berElement> children);
berElement berPrimitive(int cls, uint32_t tag, std::string value);
berElement berOctets(std::string value);
berElement berInteger(int64_t v);
berElement berNull();
// An OBJECT IDENTIFIER from its dotted form ("1.2.840.113549.1.7.1"); the
// text must be a valid identifier (these are constants of the code).
berElement berOID(std::string_view dotted);

// The contents octets of an OBJECT IDENTIFIER in dotted form.
std::string oidContents(std::string_view dotted);
// Decodes an element as an OBJECT IDENTIFIER into dotted form.
base::Result<std::string> decodeOID(const berElement& e);
// Decodes an element as an INTEGER that fits in a signed 64-bit number
// (DER rules: not empty, minimally encoded).
base::Result<int64_t> decodeInt64(const berElement& e);

}  // namespace tesk::sign

typedef struct evp_md_st EVP_MD;

namespace tesk::sign {

// The most iterations of any key derivation a PKCS#12 file may ask for (2^21).
inline constexpr int64_t maxIterations = 2097152;
// scrypt's work, N × r × p, may be at most that of N = 2^21 with the usual
// block size 8 and one lane; its memory, 128 × r × (N + 2 + p) bytes as
// OpenSSL counts it, at most 32 MiB (OpenSSL's own default bound).
inline constexpr int64_t maxScryptWork = maxIterations * 8;
inline constexpr int64_t maxScryptMemory = int64_t{32} << 20;

inline constexpr std::string_view oidScrypt = "1.3.6.1.4.1.11591.4.11";

inline constexpr std::string_view oidData = "1.2.840.113549.1.7.1";
inline constexpr std::string_view oidEncryptedData = "1.2.840.113549.1.7.6";

// The DER form of a PKCS#12 file: the input itself when it is DER already
// (after the structural and iteration checks), else a DER rewrite whose MAC
// was checked with `password` over the original bytes and then renewed.
// A MAC that does not match is ErrWrongPassword.
base::Result<std::string> derPKCS12(std::string_view file, std::string_view password);

// The content of a ContentInfo of type `contentType` (dotted OID): the single
// child of its [0], or nullptr when `ci` is not such a ContentInfo.
berElement* explicitContent(berElement& ci, std::string_view contentType);
// explicitContent whose result is also an OCTET STRING, else nullptr.
berElement* contentOf(berElement& ci, std::string_view contentType);

// Fails when an element anywhere under `e` (itself included) is an
// iteration count above maxIterations: an INTEGER that follows an OCTET
// STRING in a SEQUENCE, the salt-then-count pattern of MacData, of PKCS#12
// PBE parameters and of PBKDF2 parameters (and scrypt's N); or scrypt
// parameters whose work exceeds maxScryptWork or whose memory exceeds
// maxScryptMemory. Nothing is derived before this check has passed.
base::Status checkIterations(const berElement& e);

struct macParams {
  berElement* digest;  // the DigestInfo's OCTET STRING
  const EVP_MD* hash;
  std::string salt;
  int64_t iterations;
};
// Reads a MacData element.
base::Result<macParams> readMAC(berElement& macData);

// The password as PKCS#12 PBE and MAC key derivation take it: UTF-16
// big-endian (a malformed byte read as U+FFFD) followed by two zero bytes.
base::Result<std::string> bmpPassword(std::string_view password);

// The key derivation of RFC 7292, appendix B.2, over the BMP password bytes.
base::Result<std::string> pkcs12KDF(const EVP_MD* hash, std::string_view bmpPass,
                                    std::string_view salt, int64_t iterations, uint8_t id,
                                    size_t size);

// HMAC of `data` with `hash` and `key`.
base::Result<std::string> hmac(const EVP_MD* hash, std::string_view key, std::string_view data);

}  // namespace tesk::sign

namespace tesk::sign {

// What the signers above share: `rootName` is the expected root element,
// `withCertificate` puts X509Certificate in KeyInfo. The signature is
// written directly: the document is canonicalised once by libxml2 and
// SignedInfo is put together as text in both its written and its canonical
// form, giving the same bytes that xmlsec gives from the template below.
// `tree`, when given, receives the document's tree.
base::Result<std::string> signEnveloped(std::string_view doc, std::string_view rootName, const Credentials& creds,
                                        bool withCertificate, sys::XMLDoc* tree = nullptr);

// A document read for an enveloped signature: its root is the named
// element in DGI's namespace without a Signature child yet, and `uri` is
// the reference to the root ("" or "#" and its ID, which names the root
// alone).
struct envelopedTarget {
  sys::XMLDoc doc;
  xmlNode* root = nullptr;
  std::optional<size_t> rootEnd;  // see sys::XMLParseOptions
  std::string uri;
};
base::Result<envelopedTarget> parseForSigning(std::string_view doc, std::string_view rootName);

// The Signature element appended to `root`, every element in the XML-DSig
// namespace as the default namespace, nothing between the elements, with
// the given digest and signature values (empty: left for xmlsec to fill);
// addKeyInfo appends its KeyInfo.
xmlNode* envelopedTemplate(xmlNode* root, std::string_view uri, std::string_view digest = "",
                           std::string_view value = "");
void addKeyInfo(xmlNode* sig, const Credentials& creds, bool withCertificate);

// `original` with `signature` put in as the root's last child, or nothing
// when the recorded end `rootEnd` does not fall on the root's end tag.
std::optional<std::string> splice(std::string_view original, size_t rootEnd, const xmlNode* root,
                                  std::string_view signature);
// The whole document as libxml2 writes it, in its own encoding.
base::Result<std::string> serialiseDocument(xmlDoc* doc);

}  // namespace tesk::sign
