// The test support of package printout (library tesk_printout_testing):
// small PNG and JPEG files made in memory with libpng and libjpeg, the PDF
// checks run through qpdf, pdftotext and zbarimg, and zlib's inflate; the texts,
// rectangles and fills of a page read back from its content stream in
// millimetres, a small e-Factura as the print's working record, and real
// signed CFE made with Build and SignCFE under a throw-away key. Tests only;
// errors abort the test binary.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/records.hpp"
#include "internal/printout/internal.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/testing/temp_dir.hpp"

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

// Writes `pdf` to the file `name` in a temporary folder of this run; its
// path.
inline std::string writeTemp(const std::string& name, const std::string& pdf) {
  // A folder of this run's own, never a file another run or another user
  // left under the same name.
  static const ::tesk::testing::TempDir dir("tesk-printout-");
  std::string path = dir.Join(name);
  ::tesk::testing::WriteFile(path, pdf);
  return path;
}

// The text of page `n` (from 1) of the PDF, or of all pages for 0.
inline std::string pdfText(const std::string& path, int n = 0) {
  const std::string range = n ? " -f " + std::to_string(n) + " -l " + std::to_string(n) : "";
  auto r = run("pdftotext -enc UTF-8" + range + " '" + path + "' -");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

inline void expectQpdfAccepts(const std::string& path) {
  auto r = run("qpdf --check '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("No syntax or stream encoding errors"));
}

// What zbarimg reads on page 1 rendered at 300 dpi.
inline std::string decodeQR(const std::string& path) {
  const std::string png = path + "-page";
  auto r = run("pdftoppm -r 300 -png -f 1 -l 1 '" + path + "' '" + png + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  // zbarimg may complain on standard error about the desktop bus; only its
  // standard output is the code.
  auto z = run("{ zbarimg -q --raw '" + png + "-1.png' 2>/dev/null; }");
  EXPECT_EQ(z.status, 0) << z.output;
  std::string out = z.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tesk::printout::testing

namespace tesk::printout::testing {

// A text as the page draws it: its baseline start in millimetres from the
// page's top-left corner, its size and weight, and the text in UTF-8.
struct drawn {
  double x = 0, y = 0, size = 0;
  bool bold = false;
  std::string text;
};

// A rectangle (outline or fill) in millimetres, top-left corner first.
struct box {
  double x = 0, y = 0, width = 0, height = 0;
};

inline std::string fromWinAnsi(std::string_view bytes) {
  static const std::pair<unsigned char, const char*> high[] = {
      {0x80, "€"}, {0x85, "…"}, {0x91, "‘"}, {0x92, "’"}, {0x93, "“"},
      {0x94, "”"}, {0x95, "•"}, {0x96, "–"}, {0x97, "—"},
  };
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0xA0) {
      base::AppendRune(out, c);
    } else {
      const char* s = "?";
      for (const auto& [b, u] : high) {
        if (b == c) s = u;
      }
      out += s;
    }
  }
  return out;
}

inline std::vector<std::string> contentLines(const page& p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = p.content.find('\n'); nl != std::string::npos; nl = p.content.find('\n', start)) {
    out.push_back(p.content.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Every text of the page, in drawing order (the watermark left out).
inline std::vector<drawn> texts(const page& p) {
  std::vector<drawn> out;
  for (const auto& l : contentLines(p)) {
    int font = 0;
    double size = 0, x = 0, y = 0;
    int used = 0;
    if (std::sscanf(l.c_str(), "BT /F%d %lf Tf %lf %lf Td (%n", &font, &size, &x, &y, &used) != 4 || used == 0) {
      continue;
    }
    const std::string_view rest = std::string_view(l).substr(static_cast<size_t>(used));
    std::string bytes;
    for (size_t i = 0; i + 1 < rest.size() && rest.substr(i) != ") Tj ET"; ++i) {
      if (rest[i] == '\\') ++i;
      bytes.push_back(rest[i]);
    }
    out.push_back({x / pointsPerMM, pageHeightMM - y / pointsPerMM, size, font == 2, fromWinAnsi(bytes)});
  }
  return out;
}

// The texts equal to `text`.
inline std::vector<drawn> textsEqual(const page& p, std::string_view text) {
  std::vector<drawn> out;
  for (auto& d : texts(p)) {
    if (d.text == text) out.push_back(d);
  }
  return out;
}

// The only text equal to `text`, or a failed expectation and nothing.
inline std::optional<drawn> only(const page& p, std::string_view text) {
  auto all = textsEqual(p, text);
  EXPECT_EQ(all.size(), 1u) << "texts \"" << text << "\"";
  if (all.size() != 1) return std::nullopt;
  return all[0];
}

// Whether some text of the page contains `part`.
inline bool anyTextHas(const page& p, std::string_view part) {
  for (const auto& d : texts(p)) {
    if (d.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The filled rectangles ("re f") or the outlines ("re S") of the page.
inline std::vector<box> boxes(const page& p, bool filled) {
  std::vector<box> out;
  for (const auto& l : contentLines(p)) {
    double x = 0, y = 0, w = 0, h = 0, width = 0;
    const bool ok = filled ? l.ends_with(" re f") && std::sscanf(l.c_str(), "%lf %lf %lf %lf re f", &x, &y, &w, &h) == 4
                           : l.ends_with(" re S") &&
                                 std::sscanf(l.c_str(), "%lf w %lf %lf %lf %lf re S", &width, &x, &y, &w, &h) == 5;
    if (!ok) continue;
    const double k = pointsPerMM;
    out.push_back({x / k, pageHeightMM - (y + h) / k, w / k, h / k});
  }
  return out;
}

// The y of every horizontal rule of the page.
inline std::vector<double> rules(const page& p) {
  std::vector<double> out;
  for (const auto& l : contentLines(p)) {
    double w = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (std::sscanf(l.c_str(), "%lf w %lf %lf m %lf %lf l S", &w, &x1, &y1, &x2, &y2) == 5) {
      out.push_back(pageHeightMM - y1 / pointsPerMM);
    }
  }
  return out;
}

// ---- CFE fixtures ----

// An e-Factura A-1 of RUC 219999990016 on credit to a buyer with a RUC:
// one line of 1000 at the basic rate, payable 1220.00, signed on the 1st of
// March 2025 at 01:30 in Montevideo.
inline document factura() {
  document d;
  d.cfeType = cfe::EFactura;
  d.parsed.family = "eFact";
  d.parsed.signed_at = "2025-03-01T01:30:00-03:00";
  auto& h = d.parsed.header;
  h.id = {.type_code = "111", .series = "A", .number = "1", .issue_date = "2025-03-01", .payment_code = "2"};
  h.issuer = {.ruc = "219999990016", .name = "Ejemplo S.A.", .address = "Av. 18 de Julio 1234",
              .city = "Montevideo", .department = "Montevideo"};
  h.receiver = cfe::XMLReceiver{.doc_type_code = "2", .country = "UY", .document = "210000000012",
                                .name = "Cliente S.A.", .address = "Rambla 1", .city = "Montevideo",
                                .department = "Montevideo"};
  h.totals = {.currency = "UYU", .net_basic = "1000.00", .rate_minimum = "10.000", .rate_basic = "22.000",
              .vat_basic = "220.00", .total = "1220.00", .lines = "1", .payable = "1220.00"};
  d.parsed.items = {{.line = "1", .indicator_code = "3", .name = "Servicio", .quantity = "1", .unit_price = "1000",
                     .amount = "1000.00"}};
  d.parsed.cae = {.id = "90251234567", .from = "1", .to = "1000", .expires = "2026-12-31"};
  d.parsed.digest_value = d.digestValue = "ab+/cd==";
  return d;
}

// Settings that print every type: an entry date and a verification page.
inline Settings settings() {
  Settings s;
  s.RegimeEntry = "2012-06-01";
  s.VerificationURL = "https://ejemplo.com.uy/verificar";
  return s;
}

// The emisor of the built CFE, with a CAE of series A for every type.
inline cfe::Issuer emisor() {
  cfe::Issuer i;
  i.ruc = "219999990016";
  i.name = "Ejemplo S.A.";
  i.branch_code = 1;
  i.address = "Av. 18 de Julio 1234";
  i.city = "Montevideo";
  i.department = "Montevideo";
  i.regime_entry = "2012-06-01";
  i.verification_url = "https://ejemplo.com.uy/verificar";
  for (cfe::Type t : cfe::SupportedTypes) {
    i.caes.push_back({.id = "90251234567", .type = t, .series = "A", .from = 1, .to = 1000, .expires = "2026-12-31"});
  }
  return i;
}

// A throw-away RSA key and certificate to sign with.
inline const sign::Credentials& credentials() {
  static const sign::Credentials creds = [] {
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("printout test"), -1, -1, 0);
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x.get(), &der);
    auto cert = sign::X509Certificate::FromDER(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    return *sign::NewCredentials(key.get(), *cert);
  }();
  return creds;
}

// The unsigned CFE of `sale`, numbered A-1 unless it says otherwise, from
// emisor(); empty (with a failed expectation) when Build refuses it.
inline std::string built(cfe::Document sale, base::Time signedAt) {
  if (sale.series.empty()) sale.series = "A";
  if (sale.number == 0) sale.number = 1;
  auto r = cfe::Build(sale, emisor(), cfe::Options{.signed_at = signedAt});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->xml : std::string();
}

inline std::string signedXML(std::string_view unsignedXML) {
  auto s = sign::SignCFE(unsignedXML, credentials());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : std::string();
}

// 01:30 of the 1st of March 2025 in Montevideo.
inline base::Time marchFirst() { return base::FromCivil(2025, 3, 1, 1, 30, 0, 0, -10800); }

}  // namespace tesk::printout::testing
