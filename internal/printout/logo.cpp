#include "internal/printout/logo.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <optional>

// jpeglib.h needs size_t and FILE declared ahead of it.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "internal/base/format.hpp"
#include "internal/printout/pdf.hpp"

// libpng and libjpeg report errors by longjmp. Each function below that
// calls setjmp keeps only trivially destructible locals, so that a jump
// back into it skips no destructor; buffers live in the decoder records,
// which outlive the jump.

namespace tesk::printout {
namespace {

constexpr std::string_view pngType = "image/png";
constexpr std::string_view jpegType = "image/jpeg";

// ---- PNG ----

struct pngDecoder {
  std::string_view data;
  size_t pos = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message;
  std::jmp_buf jump;
  rgbaImage image;
  std::vector<png_bytep> rows;

  ~pngDecoder() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void pngError(png_structp png, png_const_charp msg) {
  auto* d = static_cast<pngDecoder*>(png_get_error_ptr(png));
  d->message = msg ? msg : "unknown error";
  std::longjmp(d->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, size_t length) {
  auto* d = static_cast<pngDecoder*>(png_get_io_ptr(png));
  if (length > d->data.size() - d->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, d->data.data() + d->pos, length);
  d->pos += length;
}

// Reads the signature and the chunks before the image data.
bool pngReadHeader(pngDecoder* d) {
  if (setjmp(d->jump)) return false;
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d, pngError, pngWarning);
  if (!d->png) {
    d->message = "out of memory";
    return false;
  }
  d->info = png_create_info_struct(d->png);
  if (!d->info) {
    d->message = "out of memory";
    return false;
  }
  png_set_read_fn(d->png, d, pngRead);
  // Let any width and height through the header, so that an oversized
  // image is refused by our own check, with the reason the user needs.
  png_set_user_limits(d->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(d->png, d->info);
  d->image.width = static_cast<int>(png_get_image_width(d->png, d->info));
  d->image.height = static_cast<int>(png_get_image_height(d->png, d->info));
  return true;
}

// Decodes the whole image as 8-bit RGBA; the header is already read.
bool pngReadImage(pngDecoder* d) {
  if (setjmp(d->jump)) return false;
  png_set_expand(d->png);             // palette → RGB, grey < 8 bits → 8, tRNS → alpha
  png_set_strip_16(d->png);           // 16-bit samples keep their high byte
  png_set_gray_to_rgb(d->png);
  png_set_add_alpha(d->png, 0xFF, PNG_FILLER_AFTER);  // opaque where there is no alpha
  png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);
  const size_t w = static_cast<size_t>(d->image.width);
  const size_t h = static_cast<size_t>(d->image.height);
  if (png_get_rowbytes(d->png, d->info) != w * 4) png_error(d->png, "unsupported pixel format");
  d->image.pix.resize(w * h * 4);
  d->rows.resize(h);
  for (size_t y = 0; y < h; ++y) d->rows[y] = d->image.pix.data() + y * w * 4;
  png_read_image(d->png, d->rows.data());
  png_read_end(d->png, nullptr);
  return true;
}

// ---- JPEG ----

struct jpegError {
  jpeg_error_mgr mgr;  // first, so that the library's pointer is ours too
  std::jmp_buf jump;
  std::string* message;
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<jpegError*>(cinfo->err);
  char buf[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, buf);
  *e->message = buf;
  std::longjmp(e->jump, 1);
}

// Warnings are silent, but data that ends early is an error: the library
// would otherwise fill the rest of the picture with grey.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) (*cinfo->err->error_exit)(cinfo);
}

void jpegOutputMessage(j_common_ptr) {}

void jpegInitErrors(jpegError* e, std::string* message) {
  jpeg_std_error(&e->mgr);
  e->mgr.error_exit = jpegErrorExit;
  e->mgr.emit_message = jpegEmitMessage;
  e->mgr.output_message = jpegOutputMessage;
  e->message = message;
}

struct jpegDecoder {
  std::string_view data;
  jpeg_decompress_struct cinfo{};
  jpegError err{};
  bool created = false;
  std::string message;
  int components = 0;
  rgbaImage image;
  std::vector<uint8_t> row;

  ~jpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool jpegReadHeader(jpegDecoder* d) {
  jpegInitErrors(&d->err, &d->message);
  d->cinfo.err = &d->err.mgr;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  jpeg_mem_src(&d->cinfo, reinterpret_cast<const unsigned char*>(d->data.data()),
               static_cast<unsigned long>(d->data.size()));
  jpeg_read_header(&d->cinfo, TRUE);
  d->image.width = static_cast<int>(d->cinfo.image_width);
  d->image.height = static_cast<int>(d->cinfo.image_height);
  d->components = d->cinfo.num_components;
  return true;
}

bool jpegReadImage(jpegDecoder* d) {
  if (setjmp(d->err.jump)) return false;
  d->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d->cinfo);
  if (d->cinfo.output_components != 3) ERREXIT(&d->cinfo, JERR_CONVERSION_NOTIMPL);
  const size_t w = d->cinfo.output_width;
  d->image.width = static_cast<int>(w);
  d->image.height = static_cast<int>(d->cinfo.output_height);
  d->image.pix.resize(w * d->cinfo.output_height * 4);
  d->row.resize(w * 3);
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    uint8_t* out = d->image.pix.data() + size_t{d->cinfo.output_scanline} * w * 4;
    JSAMPROW rows[1] = {d->row.data()};
    jpeg_read_scanlines(&d->cinfo, rows, 1);
    for (size_t x = 0; x < w; ++x) {
      out[x * 4] = d->row[x * 3];
      out[x * 4 + 1] = d->row[x * 3 + 1];
      out[x * 4 + 2] = d->row[x * 3 + 2];
      out[x * 4 + 3] = 0xFF;
    }
  }
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

struct jpegEncoder {
  jpeg_compress_struct cinfo{};
  jpegError err{};
  bool created = false;
  std::string message;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  std::vector<uint8_t> row;

  ~jpegEncoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

// Baseline JPEG, quality 90, three components, from the RGB of `image`.
bool jpegEncode(jpegEncoder* e, const rgbaImage* image) {
  jpegInitErrors(&e->err, &e->message);
  e->cinfo.err = &e->err.mgr;
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_mem_dest(&e->cinfo, &e->out, &e->outSize);
  e->cinfo.image_width = static_cast<JDIMENSION>(image->width);
  e->cinfo.image_height = static_cast<JDIMENSION>(image->height);
  e->cinfo.input_components = 3;
  e->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, 90, TRUE);
  jpeg_start_compress(&e->cinfo, TRUE);
  const size_t w = static_cast<size_t>(image->width);
  e->row.resize(w * 3);
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    const uint8_t* in = image->pix.data() + size_t{e->cinfo.next_scanline} * w * 4;
    for (size_t x = 0; x < w; ++x) {
      e->row[x * 3] = in[x * 4];
      e->row[x * 3 + 1] = in[x * 4 + 1];
      e->row[x * 3 + 2] = in[x * 4 + 2];
    }
    JSAMPROW rows[1] = {e->row.data()};
    jpeg_write_scanlines(&e->cinfo, rows, 1);
  }
  jpeg_finish_compress(&e->cinfo);
  return true;
}

// ---- checks and assembly ----

base::Error invalid(std::string_view reason) { return base::Errorf("%w: %s", ErrLogoInvalid, reason); }

base::Error unreadable(std::string_view type, const std::string& message) {
  return invalid(base::Format("the %s cannot be read: %v", type, message));
}

// The size checks that both kinds share, on the header's dimensions.
std::optional<base::Error> checkSize(int width, int height) {
  if (width > MaxLogoPixels || height > MaxLogoPixels) {
    return invalid(base::Format("it is %d x %d pixels; at most %d on either side", width, height,
                                MaxLogoPixels));
  }
  if (std::max(width, height) < MinLogoPixels) {
    return invalid(base::Format("it is %d x %d pixels; at least %d on its longer side, or it prints blurred",
                                width, height, MinLogoPixels));
  }
  return std::nullopt;
}

std::string imageDict(const rgbaImage& img, std::string_view colorSpace, std::string_view filter) {
  return base::Format("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                      "/BitsPerComponent 8 /Filter %s",
                      img.width, img.height, colorSpace, filter);
}

base::Result<Logo> readPNG(std::string_view data) {
  pngDecoder d;
  d.data = data;
  if (!pngReadHeader(&d)) return base::Fail(unreadable(pngType, d.message));
  if (auto err = checkSize(d.image.width, d.image.height)) return base::Fail(*err);
  Logo logo{.ContentType = std::string(pngType), .Width = d.image.width, .Height = d.image.height};
  if (!pngReadImage(&d)) return base::Fail(unreadable(pngType, d.message));

  rgbaImage img = downscale(d.image, logoPrintPixels);
  const size_t count = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  std::string colour(count * 3, '\0');
  std::string alpha(count, '\0');
  bool opaque = true;
  for (size_t i = 0; i < count; ++i) {
    colour[i * 3] = static_cast<char>(img.pix[i * 4]);
    colour[i * 3 + 1] = static_cast<char>(img.pix[i * 4 + 1]);
    colour[i * 3 + 2] = static_cast<char>(img.pix[i * 4 + 2]);
    alpha[i] = static_cast<char>(img.pix[i * 4 + 3]);
    if (img.pix[i * 4 + 3] != 0xFF) opaque = false;
  }
  logo.image = {imageDict(img, "/DeviceRGB", "/FlateDecode"), deflate(colour)};
  if (!opaque) logo.mask = pdfImage{imageDict(img, "/DeviceGray", "/FlateDecode"), deflate(alpha)};
  return logo;
}

base::Result<Logo> readJPEG(std::string_view data) {
  jpegDecoder d;
  d.data = data;
  if (!jpegReadHeader(&d)) return base::Fail(unreadable(jpegType, d.message));
  if (auto err = checkSize(d.image.width, d.image.height)) return base::Fail(*err);
  if (d.components == 4) return base::Fail(invalid("it is a CMYK JPEG; save it in RGB"));
  Logo logo{.ContentType = std::string(jpegType), .Width = d.image.width, .Height = d.image.height};
  if (!jpegReadImage(&d)) return base::Fail(unreadable(jpegType, d.message));

  rgbaImage img = downscale(d.image, logoPrintPixels);
  jpegEncoder e;
  if (!jpegEncode(&e, &img)) return base::Fail(base::Errorf("encode the logo: %w", base::Error(e.message)));
  logo.image = {imageDict(img, "/DeviceRGB", "/DCTDecode"),
                std::string(reinterpret_cast<const char*>(e.out), e.outSize)};
  return logo;
}

}  // namespace

base::Result<Logo> ReadLogo(std::string_view data) {
  if (data.size() > static_cast<size_t>(MaxLogoBytes)) {
    return base::Fail(invalid(
        base::Format("it is %d bytes; at most %d (%d KB)", data.size(), MaxLogoBytes, MaxLogoBytes / 1024)));
  }
  static constexpr std::string_view pngSignature = "\x89PNG\r\n\x1a\n";
  if (data.starts_with(pngSignature)) return readPNG(data);
  if (data.starts_with("\xFF\xD8\xFF")) return readJPEG(data);
  return base::Fail(invalid("it is neither a PNG nor a JPEG image"));
}

rgbaImage downscale(const rgbaImage& image, int longest) {
  const int w = image.width, h = image.height;
  const int m = std::max(w, h);
  if (m <= longest) return image;
  const double scale = static_cast<double>(longest) / m;
  const int W = std::max(1, static_cast<int>(w * scale + 0.5));
  const int H = std::max(1, static_cast<int>(h * scale + 0.5));
  rgbaImage out{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * static_cast<size_t>(H) * 4)};
  for (int y = 0; y < H; ++y) {
    const long y0 = static_cast<long>(y) * h / H;
    const long y1 = std::max(y0 + 1, static_cast<long>(y + 1) * h / H);
    for (int x = 0; x < W; ++x) {
      const long x0 = static_cast<long>(x) * w / W;
      const long x1 = std::max(x0 + 1, static_cast<long>(x + 1) * w / W);
      unsigned long sum[4] = {0, 0, 0, 0};
      for (long sy = y0; sy < y1; ++sy) {
        const uint8_t* row = image.pix.data() + (static_cast<size_t>(sy) * w + x0) * 4;
        for (long sx = x0; sx < x1; ++sx, row += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += row[c];
        }
      }
      const unsigned long n = static_cast<unsigned long>((y1 - y0) * (x1 - x0));
      uint8_t* px = out.pix.data() + (static_cast<size_t>(y) * W + x) * 4;
      for (int c = 0; c < 4; ++c) px[c] = static_cast<uint8_t>(sum[c] / n);
    }
  }
  return out;
}

}  // namespace tesk::printout
