// Pieces of the verifier that its tests reach directly. Internal to package
// pki.
#pragma once

#include <cstddef>
#include <string_view>

namespace tesk::pki {

// The national root's certificate (DER), generated at build time from
// acrn.pem.
extern const std::string_view acrnDER;

// Passes (at most) 3 rounds of downloads per verification.
inline constexpr int maxDepth = 3;
// Entries the download cache keeps; later URLs are downloaded each time.
inline constexpr std::size_t maxRemembered = 64;
// Bytes read of a download; a longer body is cut there.
inline constexpr std::size_t maxDownload = 65536;

}  // namespace tesk::pki
