// Test helpers: small PNG and JPEG files made in memory with libpng and
// libjpeg, the PDF checks run through qpdf and pdftotext, and zlib's
// inflate. Tests only; errors abort the test binary.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

namespace tesk::printout::testing {

// One PNG row-major pixel source: the samples of pixel (x, y), as many as
// the colour type has channels (16-bit samples as 0-65535).
using sampleFn = std::function<std::vector<unsigned>(int x, int y)>;

struct pngSpec {
  int width = 1;
  int height = 1;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  sampleFn samples;
  std::vector<png_color> palette;         // for PNG_COLOR_TYPE_PALETTE
  std::vector<png_byte> transparency;     // tRNS alphas of the palette entries
};

inline void pngWriteToString(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

inline std::string makePNG(const pngSpec& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, pngWriteToString, nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bitDepth, spec.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.transparency.empty()) {
    png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
  }
  png_write_info(png, info);
  if (spec.bitDepth < 8) png_set_packing(png);
  if (spec.bitDepth == 16) png_set_swap(png);  // rows below are little-endian 16-bit
  const int channels = png_get_channels(png, info);
  const int bytes = spec.bitDepth == 16 ? 2 : 1;
  std::vector<png_byte> row(static_cast<size_t>(spec.width) * channels * bytes);
  for (int y = 0; y < spec.height; ++y) {
    size_t i = 0;
    for (int x = 0; x < spec.width; ++x) {
      for (unsigned s : spec.samples(x, y)) {
        row[i++] = static_cast<png_byte>(s & 0xFF);
        if (bytes == 2) row[i++] = static_cast<png_byte>(s >> 8);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An RGB PNG of one colour.
inline std::string plainPNG(int width, int height) {
  return makePNG({.width = width, .height = height, .samples = [](int, int) {
                    return std::vector<unsigned>{200, 30, 40};
                  }});
}

// A JPEG of `components` channels (1 grey, 3 RGB, 4 CMYK) of one colour.
inline std::string makeJPEG(int width, int height, int components) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * components, 90);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// The width, height and number of components of a JPEG, read with libjpeg.
struct jpegInfo {
  int width = 0, height = 0, components = 0;
  bool progressive = false;
};
inline jpegInfo readJPEGInfo(const std::string& data) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  jpegInfo info{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height),
                cinfo.num_components, cinfo.progressive_mode != 0};
  jpeg_destroy_decompress(&cinfo);
  return info;
}

// zlib's inverse of deflate.
inline std::string inflate(const std::string& data, size_t expected) {
  std::string out(expected + 1, '\0');
  uLongf len = out.size();
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                      reinterpret_cast<const Bytef*>(data.data()), data.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(len);
  return out;
}

// Runs a shell command; its exit status and standard output.
struct commandResult {
  int status = -1;
  std::string output;
};
inline commandResult run(const std::string& command) {
  commandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Writes `pdf` to a file of the test's temporary directory; its path.
inline std::string writeTemp(const std::string& name, const std::string& pdf) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << pdf;
  return path;
}

}  // namespace tesk::printout::testing
