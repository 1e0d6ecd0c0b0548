/*
 * Tests ReadLogo and downscale through the refusal messages users see and through the PDF image
 * objects it builds, inflating or parsing their bytes to check pixels, sizes and the mask. Fixture
 * images come from plainPNG, makePNG and makeJPEG, plus a hand-built PNG header with no image
 * data. Most refusal checks go through refusal, which also asserts that each failure wraps
 * ErrLogoInvalid.
 */
#include "internal/printout/logo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::printout {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tesk::printout::testing;

// Gives "accepted" for a logo ReadLogo takes, otherwise its message. Any failure that does not
// wrap ErrLogoInvalid, such as an encoder failure, also fails the calling test.
std::string refusal(const std::string& data) {
  auto logo = ReadLogo(data);
  if (logo) return "accepted";
  EXPECT_TRUE(base::Is(logo.error(), ErrLogoInvalid)) << logo.error().message();
  return logo.error().message();
}

// The trailing blank lets the result be spliced straight into an expected dictionary string.
std::string dims(int w, int h) { return base::Format("/Width %d /Height %d ", w, h); }

// The limit counts the upload's total size, so zero padding after the image's end counts toward
// it. Exactly MaxLogoBytes is accepted, and one byte more is refused with the byte count in the
// message.
TEST(ReadLogo, SizeLimit) {
  std::string png = plainPNG(120, 60);
  png.resize(MaxLogoBytes, '\0');  // bytes after IEND are not read
  auto logo = ReadLogo(png);
  ASSERT_TRUE(logo) << logo.error().message();

  png.push_back('\0');
  EXPECT_EQ(refusal(png), "not a usable logo: it is 524289 bytes; at most 524288 (512 KB)");
}

// The kind is chosen from the leading bytes. A GIF, an empty input and a PNG signature short of
// its last byte all get the same reason.
TEST(ReadLogo, KindFromTheFirstBytes) {
  EXPECT_EQ(refusal("GIF89a\x01\x00\x01\x00"), "not a usable logo: it is neither a PNG nor a JPEG image");
  EXPECT_EQ(refusal(""), "not a usable logo: it is neither a PNG nor a JPEG image");
  EXPECT_EQ(refusal("\x89PNG\r\n\x1a"), "not a usable logo: it is neither a PNG nor a JPEG image");

  auto png = ReadLogo(plainPNG(150, 100));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->ContentType, "image/png");
  auto jpeg = ReadLogo(makeJPEG(150, 100, 3));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->ContentType, "image/jpeg");
}

// Both limits are inclusive and hold alike for PNG and JPEG. 2000 on a side is accepted, 2001 on
// either side is not, and 100 × 10 passes because only the longer side must reach MinLogoPixels.
TEST(ReadLogo, PixelLimits) {
  struct Case {
    int w, h;
    std::string want;
  } cases[] = {
      {2000, 2000, "accepted"},
      {2001, 50, "not a usable logo: it is 2001 x 50 pixels; at most 2000 on either side"},
      {50, 2001, "not a usable logo: it is 50 x 2001 pixels; at most 2000 on either side"},
      {99, 99, "not a usable logo: it is 99 x 99 pixels; at least 100 on its longer side, or it prints blurred"},
      {100, 10, "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(plainPNG(c.w, c.h)), c.want) << c.w << "x" << c.h;
    EXPECT_EQ(refusal(makeJPEG(c.w, c.h, 3)), c.want) << "jpeg " << c.w << "x" << c.h;
  }
}

// A PNG signature and header for width × height, then the start of an
// empty image data chunk: enough for the header to be read.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
  // Big-endian 32-bit value, the byte order PNG uses for lengths, dimensions and CRCs.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // A PNG chunk is length, type, body and then a CRC-32 taken over the type and body only.
  auto chunk = [&](const std::string& type, const std::string& body) {
    std::string typed = type + body;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
    return be32(body.size()) + typed + be32(static_cast<uint32_t>(crc));
  };
  // The IDAT chunk is empty, so only the dimensions can be judged and any pixel read must fail.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT", "");
}

// 3000000 × 1 gets the size reason even though no pixel data exists. This shows the limits are
// checked from the header, before any decoding or allocation for the pixels.
TEST(ReadLogo, HugeDimensionsGetTheSizeReason) {
  EXPECT_EQ(refusal(pngHeaderOnly(3000000, 1)),
            "not a usable logo: it is 3000000 x 1 pixels; at most 2000 on either side");
  // A header that passes both limits reaches the decoder and gets a read refusal naming the
  // content type.
  EXPECT_EQ(refusal(pngHeaderOnly(10, 99)),
            "not a usable logo: it is 10 x 99 pixels; at least 100 on its longer side, or it prints blurred");
  // The header is sound; the data is missing.
  EXPECT_THAT(refusal(pngHeaderOnly(200, 100)), StartsWith("not a usable logo: the image/png cannot be read: "));
}

// The longer side is cut to logoPrintPixels and the shorter side scaled in proportion: 1200 × 300
// gives 600 × 150 and 300 × 1500 gives 120 × 600. 1999 × 1 keeps a height of 1, and 500 × 500
// already fits, so it is left unchanged.
TEST(ReadLogo, ScaledToPrintSize) {
  struct Case {
    int w, h, printW, printH;
  } cases[] = {{1200, 300, 600, 150}, {500, 500, 500, 500}, {1999, 1, 600, 1}, {300, 1500, 120, 600}};
  for (const auto& c : cases) {
    auto logo = ReadLogo(plainPNG(c.w, c.h));
    ASSERT_TRUE(logo) << logo.error().message();
    // Width and Height report the upload, not the embedded size.
    EXPECT_EQ(logo->Width, c.w);
    EXPECT_EQ(logo->Height, c.h);
    EXPECT_EQ(logo->image.dict, "/Type /XObject /Subtype /Image " + dims(c.printW, c.printH) +
                                    "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode");
    const size_t pixels = static_cast<size_t>(c.printW) * c.printH;
    // The image stream holds 3 bytes per pixel, red, green and blue, with alpha kept out of it.
    std::string rgb = inflate(logo->image.data, pixels * 3);
    ASSERT_EQ(rgb.size(), pixels * 3);
    EXPECT_EQ(rgb.substr(0, 3), "\xC8\x1E\x28");  // 200, 30, 40 survive averaging
    EXPECT_FALSE(logo->mask);
  }
}

// Whether a mask is built depends on the decoded pixels, not on whether the file can carry alpha.
// An opaque RGBA image and a palette whose transparent entry is never used both get none, while a
// single alpha of 254 is enough to get one.
TEST(ReadLogo, MaskOnlyWhenSomePixelIsTransparent) {
  struct Case {
    std::string name;
    pngSpec spec;
    bool mask;
  } cases[] = {
      {"opaque RGBA",
       {.width = 100, .height = 100, .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
        .samples = [](int, int) { return std::vector<unsigned>{1, 2, 3, 255}; }},
       false},
      {"one pixel at 254",
       {.width = 100, .height = 100, .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
        .samples = [](int x, int y) { return std::vector<unsigned>{1, 2, 3, x == 99 && y == 99 ? 254u : 255u}; }},
       true},
      {"palette using a transparent entry",
       {.width = 100, .height = 100, .colorType = PNG_COLOR_TYPE_PALETTE,
        .samples = [](int x, int) { return std::vector<unsigned>{x == 0 ? 1u : 0u}; },
        .palette = {{10, 20, 30}, {40, 50, 60}}, .transparency = {255, 0}},
       true},
      {"palette whose transparent entry is unused",
       {.width = 100, .height = 100, .colorType = PNG_COLOR_TYPE_PALETTE,
        .samples = [](int, int) { return std::vector<unsigned>{0}; },
        .palette = {{10, 20, 30}, {40, 50, 60}}, .transparency = {255, 0}},
       false},
      {"grey with alpha, 16 bits",
       {.width = 100, .height = 100, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA, .bitDepth = 16,
        .samples = [](int, int) { return std::vector<unsigned>{0x1234, 0x8000}; }},
       true},
  };
  for (const auto& c : cases) {
    auto logo = ReadLogo(makePNG(c.spec));
    ASSERT_TRUE(logo) << c.name << ": " << logo.error().message();
    ASSERT_EQ(logo->mask.has_value(), c.mask) << c.name;
    if (c.mask) {
      // The mask is one grey byte per pixel, at the same printed size as the image.
      EXPECT_EQ(logo->mask->dict, "/Type /XObject /Subtype /Image " + dims(100, 100) +
                                      "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode")
          << c.name;
    }
  }
}

TEST(ReadLogo, PixelsAsEightBitRGB) {
  // Palette, grey, 16-bit samples (high byte kept) and alpha all end up as
  // red, green, blue plus a separate alpha.
  auto palette = ReadLogo(makePNG({.width = 100, .height = 1, .colorType = PNG_COLOR_TYPE_PALETTE,
                                   .samples = [](int x, int) { return std::vector<unsigned>{x == 0 ? 1u : 0u}; },
                                   .palette = {{10, 20, 30}, {40, 50, 60}},
                                   .transparency = {255, 7}}));
  ASSERT_TRUE(palette);
  std::string rgb = inflate(palette->image.data, 300);
  // Pixel 0 uses palette entry 1 (40, 50, 60) and pixel 1 uses entry 0 (10, 20, 30).
  EXPECT_EQ(rgb.substr(0, 6), std::string("\x28\x32\x3C\x0A\x14\x1E", 6));
  // The transparency list {255, 7} gives entry 1 alpha 7 and entry 0 alpha 255, so the mask starts
  // 7, 255.
  EXPECT_EQ(inflate(palette->mask->data, 100).substr(0, 2), "\x07\xFF");

  auto grey16 = ReadLogo(makePNG({.width = 100, .height = 1, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA,
                                  .bitDepth = 16,
                                  .samples = [](int, int) { return std::vector<unsigned>{0x12FF, 0x80FF}; }}));
  ASSERT_TRUE(grey16);
  // Only the high byte 0x12 of the grey sample 0x12FF is kept, repeated into red, green and blue;
  // the alpha 0x80FF likewise becomes 0x80.
  EXPECT_EQ(inflate(grey16->image.data, 300).substr(0, 3), "\x12\x12\x12");
  EXPECT_EQ(inflate(grey16->mask->data, 100).substr(0, 1), "\x80");

  auto grey1 = ReadLogo(makePNG({.width = 100, .height = 1, .colorType = PNG_COLOR_TYPE_GRAY, .bitDepth = 1,
                                 .samples = [](int x, int) { return std::vector<unsigned>{x % 2 ? 1u : 0u}; }}));
  ASSERT_TRUE(grey1);
  // At 1 bit, sample 0 becomes black and sample 1 becomes full white, 255, not 1.
  EXPECT_EQ(inflate(grey1->image.data, 300).substr(0, 6), std::string("\0\0\0\xFF\xFF\xFF", 6));
  EXPECT_FALSE(grey1->mask);
}

// A JPEG is decoded and encoded again as a 3-component baseline image, even when the upload is
// grey. Its dictionary names DCTDecode, not FlateDecode.
TEST(ReadLogo, JpegIsEncodedAgainInRGB) {
  auto grey = ReadLogo(makeJPEG(400, 300, 1));
  ASSERT_TRUE(grey) << grey.error().message();
  EXPECT_EQ(grey->image.dict, "/Type /XObject /Subtype /Image " + dims(400, 300) +
                                  "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode");
  auto info = readJPEGInfo(grey->image.data);
  EXPECT_EQ(info.width, 400);
  EXPECT_EQ(info.height, 300);
  EXPECT_EQ(info.components, 3);
  EXPECT_FALSE(info.progressive);
  EXPECT_FALSE(grey->mask);

  // Large JPEGs are scaled like PNGs, here 1800 × 900 to 600 × 300, while Width keeps the upload's
  // 1800.
  auto big = ReadLogo(makeJPEG(1800, 900, 3));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->Width, 1800);
  info = readJPEGInfo(big->image.data);
  EXPECT_EQ(info.width, 600);
  EXPECT_EQ(info.height, 300);
}

TEST(ReadLogo, BrokenImages) {
  // A 4-component JPEG gets its own refusal instead of a read error.
  EXPECT_EQ(refusal(makeJPEG(200, 100, 4)), "not a usable logo: it is a CMYK JPEG; save it in RGB");

  // Cut inside the image data, after a sound header.
  std::string png = makePNG({.width = 300, .height = 300, .samples = [](int x, int y) {
                               return std::vector<unsigned>{unsigned(x * y) & 255u, unsigned(x) & 255u, 7};
                             }});
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  EXPECT_THAT(refusal(png.substr(0, idat + 200)), StartsWith("not a usable logo: the image/png cannot be read: "));
  // Without its closing chunk.
  EXPECT_THAT(refusal(png.substr(0, png.size() - 12)), StartsWith("not a usable logo: the image/png cannot be read: "));
  // A header that is not a PNG header.
  EXPECT_THAT(refusal(std::string("\x89PNG\r\n\x1a\n") + "garbage garbage garbage"),
              StartsWith("not a usable logo: the image/png cannot be read: "));
  // A corrupted data checksum.
  std::string bad = png;
  // Flips bits inside the compressed data, so the decoder's integrity check fails even though the
  // chunk layout is intact.
  bad[idat + 100] ^= 0x55;
  EXPECT_THAT(refusal(bad), StartsWith("not a usable logo: the image/png cannot be read: "));

  std::string jpeg = makeJPEG(300, 300, 3);
  EXPECT_THAT(refusal(jpeg.substr(0, jpeg.size() / 2)), StartsWith("not a usable logo: the image/jpeg cannot be read: "));
  EXPECT_THAT(refusal(jpeg.substr(0, 40)), StartsWith("not a usable logo: the image/jpeg cannot be read: "));
  EXPECT_THAT(refusal("\xFF\xD8\xFF"), StartsWith("not a usable logo: the image/jpeg cannot be read: "));
}

// Each output pixel averages every channel of the source block it covers, alpha included. Column
// block 2-4 sums 10+20+31+200+201+255 = 717, and 717 / 6 = 119.5, which is stored as 119.
TEST(Downscale, MeansOfCoveredPixels) {
  // 5 × 2 to longest 2: the new width is 2 and the height 1 (0.8 + 0.5);
  // columns 0-1 and 2-4 of both rows, means rounded down.
  rgbaImage img{5, 2, {}};
  const uint8_t values[2][5] = {{0, 1, 10, 20, 31}, {3, 4, 200, 201, 255}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 4; ++c) img.pix.push_back(c == 3 ? 255 : values[y][x]);
  rgbaImage out = downscale(img, 2);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  EXPECT_EQ(out.pix, (std::vector<uint8_t>{2, 2, 2, 255, 119, 119, 119, 255}));

  // A limit equal to the longer side returns the pixels unchanged.
  EXPECT_EQ(downscale(img, 5).pix, img.pix);
  // Upscaling never happens; 3 × 1 to longest 1 keeps one pixel.
  rgbaImage row{3, 1, {9, 9, 9, 9, 0, 0, 0, 0, 3, 3, 3, 3}};
  // Alpha is averaged like the colours, without premultiplying: (9+0+3) / 3 = 4 in all four
  // channels.
  EXPECT_EQ(downscale(row, 1).pix, (std::vector<uint8_t>{4, 4, 4, 4}));
}

}  // namespace
}  // namespace tesk::printout
