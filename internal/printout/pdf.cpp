#include "internal/printout/pdf.hpp"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace tesk::printout {
namespace {

// The characters above U+00FF that Windows-1252 places in 0x80-0x9F.
struct highChar {
  char32_t rune;
  uint8_t byte;
};
constexpr highChar cp1252High[] = {
    {U'€', 0x80}, {U'‚', 0x82}, {U'ƒ', 0x83}, {U'„', 0x84}, {U'…', 0x85}, {U'†', 0x86},
    {U'‡', 0x87}, {U'ˆ', 0x88}, {U'‰', 0x89}, {U'Š', 0x8A}, {U'‹', 0x8B}, {U'Œ', 0x8C},
    {U'Ž', 0x8E}, {U'‘', 0x91}, {U'’', 0x92}, {U'“', 0x93}, {U'”', 0x94}, {U'•', 0x95},
    {U'–', 0x96}, {U'—', 0x97}, {U'˜', 0x98}, {U'™', 0x99}, {U'š', 0x9A}, {U'›', 0x9B},
    {U'œ', 0x9C}, {U'ž', 0x9E}, {U'Ÿ', 0x9F},
};

// The letters WinAnsi holds precomposed, by the combining mark that makes
// them from their base letter: the letter at each place of `bases`
// followed by `mark` is the letter at the same place of `composed`.
struct composition {
  char32_t mark;
  std::u32string_view bases;
  std::u32string_view composed;
};
constexpr composition kCompositions[] = {
    {U'\u0300', U"AEIOUaeiou", U"ÀÈÌÒÙàèìòù"},       // grave
    {U'\u0301', U"AEIOUYaeiouy", U"ÁÉÍÓÚÝáéíóúý"},   // acute
    {U'\u0302', U"AEIOUaeiou", U"ÂÊÎÔÛâêîôû"},       // circumflex
    {U'\u0303', U"ANOano", U"ÃÑÕãñõ"},               // tilde
    {U'\u0308', U"AEIOUYaeiouy", U"ÄËÏÖÜŸäëïöüÿ"},   // diaeresis
    {U'\u030A', U"Aa", U"Åå"},                       // ring above
    {U'\u030C', U"SZsz", U"ŠŽšž"},                   // caron
    {U'\u0327', U"Cc", U"Çç"},                       // cedilla
};

// The letter WinAnsi holds for `base` followed by the combining `mark`;
// 0 when it holds none.
char32_t composed(char32_t base, char32_t mark) {
  for (const composition& c : kCompositions) {
    if (c.mark != mark) continue;
    const size_t at = c.bases.find(base);
    return at == std::u32string_view::npos ? 0 : c.composed[at];
  }
  return 0;
}

uint8_t winAnsiByte(char32_t r) {
  if ((r >= 32 && r <= 126) || (r >= 160 && r <= 255)) return static_cast<uint8_t>(r);
  for (const auto& h : cp1252High) {
    if (h.rune == r) return h.byte;
  }
  return '?';
}

// The advance of byte `b` in thousandths of the font size.
unsigned byteWidth(uint8_t b, bool bold) {
  if (b < 32) return 0;
  return (bold ? helveticaBoldWidths : helveticaWidths)[b - 32];
}

// The width in millimetres of text whose glyphs add up to `units`
// thousandths of the font size. Every measurement goes through here, so
// that comparisons of pieces of a text agree with textWidth.
double unitsToMM(unsigned long units, double size) {
  return static_cast<double>(units) / 1000 * size / pointsPerMM;
}

// The width of WinAnsi bytes in thousandths of the font size.
unsigned long bytesUnits(std::string_view bytes, bool bold) {
  unsigned long units = 0;
  for (unsigned char b : bytes) units += byteWidth(b, bold);
  return units;
}

// The text operator for WinAnsi bytes already converted.
std::string textOperator(double x, double y, double size, bool bold, std::string_view bytes) {
  std::string out = bold ? "BT /F2 " : "BT /F1 ";
  appendFixed(out, size, 2);
  out += " Tf ";
  appendFixed(out, x * pointsPerMM, 2);
  out += ' ';
  appendFixed(out, (pageHeightMM - y) * pointsPerMM, 2);
  out += " Td (";
  out += escape(bytes);
  out += ") Tj ET\n";
  return out;
}

bool singleCharacter(std::string_view s) {
  size_t n = 0;
  base::DecodeRune(s, 0, &n);
  return n >= s.size();
}

// One zlib stream for all the pages of a print, reset between them: the
// same bytes as a fresh stream for each, without setting one up each time.
// deflateInit, deflateReset and deflate fail only on bad arguments or lack
// of memory; with a bound-sized output buffer, one Z_FINISH call completes.
class deflater {
 public:
  deflater() { deflateInit(&zs_, Z_DEFAULT_COMPRESSION); }
  ~deflater() { deflateEnd(&zs_); }
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;

  std::string operator()(std::string_view data) {
    deflateReset(&zs_);
    std::string out(deflateBound(&zs_, data.size()), '\0');
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    ::deflate(&zs_, Z_FINISH);
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
};

void appendObject(std::string& out, std::vector<size_t>& offsets, std::string_view dict) {
  offsets.push_back(out.size());
  out += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), dict);
}

void appendStream(std::string& out, std::vector<size_t>& offsets, std::string_view entries,
                  std::string_view data) {
  offsets.push_back(out.size());
  out += fmt::format("{} 0 obj\n<< {} /Length {} >>\nstream\n", offsets.size(), entries,
                     data.size());
  out += data;
  out += "\nendstream\nendobj\n";
}

}  // namespace

void appendFixed(std::string& out, double v, int places) {
  // v × 10^places is exact in a long double of 64 significant bits (a
  // double's 53 and at most 7 for 125 × 8), so rounding it to an integer is
  // the correctly rounded result fmt gives; an exact tie, where rounding
  // rules could differ, a negative or a large number are left to fmt.
  static constexpr long double kScale[] = {1, 10, 100, 1000};
  if (std::numeric_limits<long double>::digits >= 64 && places >= 0 && places <= 3 && !std::signbit(v) && v < 1e12) {
    const long double r = static_cast<long double>(v) * kScale[places];
    const long double whole = std::floor(r);
    const long double frac = r - whole;
    if (frac != 0.5L) {
      const auto n = static_cast<unsigned long long>(whole) + (frac > 0.5L ? 1 : 0);
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      std::string_view d(digits, static_cast<size_t>(end - digits));
      const auto p = static_cast<size_t>(places);
      if (d.size() <= p) {
        out += '0';
        if (p > 0) out += '.';
        out.append(p - d.size(), '0');
        out += d;
      } else {
        out += d.substr(0, d.size() - p);
        if (p > 0) {
          out += '.';
          out += d.substr(d.size() - p);
        }
      }
      return;
    }
  }
  out += fmt::format("{:.{}f}", v, places);
}

std::string composeForWinAnsi(std::string_view s) {
  // The combining marks that compose (U+0300 to U+036F) begin with 0xCC
  // or 0xCD in UTF-8: most texts have neither.
  if (s.find_first_of("\xCC\xCD") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = base::DecodeRune(s, i, &n);
    if (i + n < s.size()) {
      size_t m = 0;
      if (const char32_t c = composed(r, base::DecodeRune(s, i + n, &m)); c != 0) {
        base::AppendRune(out, c);
        i += n + m;
        continue;
      }
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string winAnsi(std::string_view s) {
  const std::string text = composeForWinAnsi(s);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = base::DecodeRune(text, i, &n);
    out.push_back(static_cast<char>(winAnsiByte(r)));
    i += n;
  }
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

double textWidth(std::string_view s, double size, bool bold) {
  return unitsToMM(bytesUnits(winAnsi(s), bold), size);
}

std::vector<std::string> wrap(std::string_view s, double size, double width, bool bold) {
  std::vector<std::string> lines;
  std::string current;
  // Composed first, so that a letter and its mark are one character that
  // no cut separates, as wide as they print.
  const std::string text = composeForWinAnsi(s);
  for (std::string_view word : base::Fields(text)) {
    std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
    if (textWidth(candidate, size, bold) <= width) {
      current = std::move(candidate);
      continue;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    current.clear();
    std::string_view rest = word;
    // A last character wider than the line on its own carries on as the
    // current line rather than leaving an empty one behind.
    while (textWidth(rest, size, bold) > width && !singleCharacter(rest)) {
      // The longest run of whole characters that fits, and at least the
      // first character: widths only grow as characters are added.
      unsigned long units = 0;
      size_t cut = 0;
      for (size_t i = 0; i < rest.size();) {
        size_t n = 0;
        char32_t r = base::DecodeRune(rest, i, &n);
        units += byteWidth(winAnsiByte(r), bold);
        if (unitsToMM(units, size) > width) break;
        i += n;
        cut = i;
      }
      if (cut == 0) base::DecodeRune(rest, 0, &cut);
      lines.emplace_back(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    current = std::string(rest);
  }
  lines.push_back(std::move(current));
  return lines;
}

void page::text(double x, double y, double size, bool bold, std::string_view s) {
  content += textOperator(x, y, size, bold, winAnsi(s));
}

void page::textRight(double x, double y, double size, bool bold, std::string_view s) {
  const std::string bytes = winAnsi(s);
  content += textOperator(x - unitsToMM(bytesUnits(bytes, bold), size), y, size, bold, bytes);
}

void page::mark(std::string_view s) {
  const std::string bytes = winAnsi(s);
  const double w = unitsToMM(bytesUnits(bytes, true), 1);
  if (w <= 0) return;  // nothing to stretch across the page
  const double size = 260 / w;
  const double theta = std::atan2(pageHeightMM, pageWidthMM);
  const double h = 0.72 * size / pointsPerMM;
  const double tx = 105 - 130 * std::cos(theta) + (h / 2) * std::sin(theta);
  const double ty = 148.5 - 130 * std::sin(theta) - (h / 2) * std::cos(theta);
  content += fmt::format("q 0.75 g BT /F2 {:.2f} Tf {:.4f} {:.4f} {:.4f} {:.4f} {:.2f} {:.2f} Tm ({}) Tj ET Q\n",
                         size, std::cos(theta), std::sin(theta), -std::sin(theta), std::cos(theta),
                         tx * pointsPerMM, ty * pointsPerMM, escape(bytes));
}

void page::rect(double x, double y, double width, double height) {
  content += fmt::format("{:.2f} w {:.2f} {:.2f} {:.2f} {:.2f} re S\n", 0.3 * pointsPerMM, x * pointsPerMM,
                         (pageHeightMM - y - height) * pointsPerMM, width * pointsPerMM,
                         height * pointsPerMM);
}

std::string fillSize(double mm) {
  std::string out;
  appendFixed(out, mm * pointsPerMM, 3);
  return out;
}

std::string fillBottom(double y, double height) {
  std::string out;
  appendFixed(out, (pageHeightMM - y - height) * pointsPerMM, 3);
  return out;
}

void page::fill(double x, double y, double width, double height) {
  fill(fillSize(x), fillBottom(y, height), fillSize(width), fillSize(height));
}

void page::fill(std::string_view x, std::string_view y, std::string_view width, std::string_view height) {
  for (std::string_view part : {x, y, width, height}) {
    content += part;
    content += ' ';
  }
  content += "re f\n";
}

void page::line(double x1, double x2, double y) {
  double py = (pageHeightMM - y) * pointsPerMM;
  content += fmt::format("{:.2f} w {:.2f} {:.2f} m {:.2f} {:.2f} l S\n", 0.2 * pointsPerMM,
                         x1 * pointsPerMM, py, x2 * pointsPerMM, py);
}

void page::logo(double x, double y, double width, double height) {
  content += fmt::format("q {:.3f} 0 0 {:.3f} {:.3f} {:.3f} cm /Logo Do Q\n", width * pointsPerMM,
                         height * pointsPerMM, x * pointsPerMM,
                         (pageHeightMM - y - height) * pointsPerMM);
}

std::string writePDF(const std::vector<page>& pages, std::string_view title, const Logo* logo) {
  const size_t n = pages.size();
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;

  appendObject(out, offsets, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) kids += ' ';
    kids += fmt::format("{} 0 R", 2 * i + 6);
  }
  appendObject(out, offsets, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  appendObject(out, offsets,
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  appendObject(out, offsets,
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  appendObject(out, offsets,
               fmt::format("<< /Title ({}) /Producer (tesk) >>", escape(winAnsi(title))));

  std::string logoResource = logo ? fmt::format(" /XObject << /Logo {} 0 R >>", 2 * n + 6) : "";
  deflater compress;
  for (size_t i = 0; i < n; ++i) {
    appendObject(out, offsets,
                 fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources "
                             "<< /Font << /F1 3 0 R /F2 4 0 R >>{} >> /Contents {} 0 R >>",
                             pageWidthMM * pointsPerMM, pageHeightMM * pointsPerMM, logoResource,
                             2 * i + 7));
    appendStream(out, offsets, "/Filter /FlateDecode", compress(pages[i].content));
  }

  if (logo) {
    std::string entries = logo->image.dict;
    if (logo->mask) entries += fmt::format(" /SMask {} 0 R", 2 * n + 7);
    appendStream(out, offsets, entries, logo->image.data);
    if (logo->mask) appendStream(out, offsets, logo->mask->dict, logo->mask->data);
  }

  size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 5 0 R >>\nstartxref\n{}\n%%EOF\n",
                     offsets.size() + 1, xref);
  return out;
}

std::string deflate(std::string_view data) { return deflater()(data); }

}  // namespace tesk::printout
