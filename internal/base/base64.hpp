// Standard base64 (RFC 4648, alphabet A-Z a-z 0-9 + /, "=" padding), as
// certificates, signatures and DGI's compressed lists carry it, and the
// base32 of random ids and secrets. Decoding is
// strict about the alphabet and the padding; it skips CR and LF anywhere,
// and accepts non-zero bits left over in the last character. Pure
// functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tesk::base {

// `data` in base64 with padding, on one line.
std::string EncodeBase64(std::string_view data);

// Decodes `text`. A character outside the alphabet, missing or misplaced
// padding, or anything but line ends after the padding fails with
// "illegal base64 data at input byte N", N the offset of the fault.
Result<std::string> DecodeBase64(std::string_view text);

// `data` in RFC 4648 base32 (A-Z 2-7, or a-z 2-7 when `lower`), without
// "=" padding.
std::string EncodeBase32(std::string_view data, bool lower = false);

}  // namespace tesk::base
