// Rewriting BER-encoded PKCS#12 files into DER, with the file's integrity
// MAC checked over the bytes as read and renewed over the rewrite, and the
// iteration cap that keeps an uploaded file from pinning the server.
// Internal to package sign: LoadPKCS12 runs every file through derPKCS12,
// EncodePKCS12 borrows the MAC's key derivation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sign/ber.hpp"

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
