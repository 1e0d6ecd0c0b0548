// Opening the emisor's password-protected PKCS#12 file into Credentials, and
// writing Credentials back as one. The certificates directory, the checks of
// an uploaded certificate, the commands and the back office call these; they
// keep no state between calls and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::sign {

inline constexpr base::Sentinel ErrWrongPassword{"the password does not open the PKCS#12 file"};
inline constexpr base::Sentinel ErrNoPrivateKey{"the PKCS#12 file has no private key"};
inline constexpr base::Sentinel ErrSeveralKeys{"the PKCS#12 file has more than one private key"};
inline constexpr base::Sentinel ErrKeyNotRSA{"the private key is not RSA; DGI signatures need RSA"};
inline constexpr base::Sentinel ErrKeyMismatch{"no certificate in the PKCS#12 file is for its private key"};

// How many random bytes EncodePKCS12 needs from its caller.
inline constexpr size_t EntropySize = 128;

// Opens a PKCS#12 file, DER or BER, with `password` (UTF-8; the empty text
// is a password like any other). The certificate is the first of the file,
// in file order, that is for the file's one RSA key. A wrong password is
// always ErrWrongPassword (bare when the decoder finds it, wrapped in "read
// PKCS#12: " when the BER rewrite does); a file asking for more than 2^21
// iterations of any key derivation is refused before anything is derived.
base::Result<Credentials> LoadPKCS12(std::string_view file, std::string_view password);

// Writes `creds` as a DER PKCS#12 file under `password`: the certificate in
// an encrypted bag, then the shrouded key, both PBES2 with PBKDF2-HMAC-SHA-256
// (2048 iterations, 16-byte salts) and AES-256-CBC, and an HMAC-SHA-256 MAC.
// Every salt and IV is taken from `entropy`, which must hold at least
// EntropySize bytes from a cryptographic random source; the same inputs give
// the same bytes.
base::Result<std::string> EncodePKCS12(const Credentials& creds, std::string_view password,
                                       std::string_view entropy);

}  // namespace tesk::sign
