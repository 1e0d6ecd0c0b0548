// The emisor's logo: ReadLogo both checks an uploaded image (refusing it
// with a reason the user can act on) and turns stored bytes into the image
// objects that the PDF writer embeds. PNG and JPEG only; pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::printout {

// Every refusal of ReadLogo wraps this error: "not a usable logo: <reason>".
inline constexpr base::Sentinel ErrLogoInvalid{"not a usable logo"};

// The largest upload, in bytes (512 KB).
inline constexpr int MaxLogoBytes = 524288;
// The most pixels on either side.
inline constexpr int MaxLogoPixels = 2000;
// The fewest pixels on the longer side; smaller logos print blurred.
inline constexpr int MinLogoPixels = 100;
// The longest side of the image as embedded in the PDF.
inline constexpr int logoPrintPixels = 600;

// A PDF image XObject: the entries of its stream dictionary (without "<<",
// ">>" and /Length) and the stream's bytes.
struct pdfImage {
  std::string dict;
  std::string data;
};

// A checked logo. Width and Height are the uploaded image's, before any
// scaling; image (and mask, for a PNG that is not fully opaque) are what
// the PDF embeds.
struct Logo {
  std::string ContentType;  // "image/png" or "image/jpeg"
  int Width = 0;
  int Height = 0;
  pdfImage image;
  std::optional<pdfImage> mask;
};

// Checks `data` as a logo and prepares it for printing. Refusals are
// ErrLogoInvalid with the reason; a failure of the JPEG encoder is
// "encode the logo: ..." and not a refusal.
base::Result<Logo> ReadLogo(std::string_view data);

// A picture as 8-bit non-premultiplied red, green, blue and alpha, row by
// row from the top, each row from the left.
struct rgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width × height × 4
};

// `image` scaled so that its longer side is at most `longest` pixels, each
// new pixel the mean of the source pixels it covers; unchanged when it
// already fits.
rgbaImage downscale(const rgbaImage& image, int longest);

}  // namespace tesk::printout
