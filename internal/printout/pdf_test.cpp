#include "internal/printout/pdf.hpp"

#include <cmath>
#include <regex>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/base/text.hpp"
#include "internal/printout/logo.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::printout {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace tesk::printout::testing;

TEST(WinAnsi, OneBytePerCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ñ–€", "\xF1\x96\x80"},
      {"Año: 5 • Œuvre™", "A\xF1o: 5 \x95 \x8Cuvre\x99"},
      {"\xC2\xA0\xC2\xAD\xC3\xBF", "\xA0\xAD\xFF"},  // NBSP, soft hyphen, ÿ stay themselves
      {"a→b λ", "a?b ?"},                           // arrows and Greek have no byte
      {"tab\there\x7F", "tab?here?"},                 // control characters and DEL
      {"\xC2\x81\xC2\x9D", "??"},                     // C1 controls, even where 1252 has holes
      {"bad\xFFutf8\xE2\x82", "bad?utf8??"},          // each invalid byte is one "?"
  };
  for (const auto& c : cases) EXPECT_EQ(winAnsi(c.in), c.want) << c.in;
}

// A letter sent decomposed (the letter, then its combining mark) prints as
// the precomposed letter wherever WinAnsi holds it: every character of
// Windows-1252 in the form Python's unicodedata decomposes it to becomes
// its one byte.
TEST(WinAnsi, ALetterAndItsMarkBecomeOneByte) {
  auto r = run(
      "python3 -c 'import sys, unicodedata\n"
      "for b in list(range(0x20, 0x7F)) + list(range(0x80, 0x100)):\n"
      "  try: c = bytes([b]).decode(\"cp1252\")\n"
      "  except UnicodeDecodeError: continue\n"
      "  sys.stdout.buffer.write(b\"%02X \" % b + unicodedata.normalize(\"NFD\", c).encode() + b\"\\n\")'");
  ASSERT_EQ(r.status, 0) << r.output;
  size_t lines = 0, decomposed = 0;
  for (std::string_view line : base::Split(base::TrimSpace(r.output), "\n")) {
    const std::string nfd(line.substr(3));
    const char byte = static_cast<char>(std::stoi(std::string(line.substr(0, 2)), nullptr, 16));
    EXPECT_EQ(winAnsi(nfd), std::string(1, byte)) << line;
    ++lines;
    if (base::RuneCount(nfd) > 1) ++decomposed;
  }
  EXPECT_EQ(lines, 95u + 27 + 96);
  EXPECT_EQ(decomposed, 58u);

  struct Case {
    std::string in, want;
  } cases[] = {
      {"Jose\u0301 N\u0303u\u0301n\u0303ez", "Jos\xE9 \xD1\xFA\xF1" "ez"},
      {"S\u030Ce\u0308", "\x8A\xEB"},                 // to the bytes above U+00FF too
      {"e\u0323 x\u0301 \u00E9\u0301", "e? x? \xE9?"},  // no such letter: the mark stays "?"
      {"\u0301a e\u0301\u0301", "?a \xE9?"},           // a mark composes once, with the letter before it
      {"\xFF\u0301 e\xCC", "?? e?"},                    // invalid bytes stay themselves
  };
  for (const auto& c : cases) EXPECT_EQ(winAnsi(c.in), c.want) << c.in;

  // Measured and wrapped as the letters they print as, never cut apart.
  EXPECT_EQ(textWidth("Jose\u0301", 10, false), textWidth("José", 10, false));
  EXPECT_THAT(wrap("Jose\u0301 N\u0303u\u0301n\u0303ez", 10, 0.1, false),
              ElementsAre("J", "o", "s", "é", "Ñ", "ú", "ñ", "e", "z"));
}

TEST(PageOperations, ExactOperators) {
  page p;
  p.text(12, 20, 9, false, "a(b)\\c");
  p.text(0, 297, 10.5, true, "ñ");
  p.rect(10, 20, 30, 40);
  p.fill(1, 2, 3, 4);
  p.line(10, 200, 100);
  p.logo(12, 10, 40, 20);
  EXPECT_EQ(p.content,
            "BT /F1 9.00 Tf 34.02 785.20 Td (a\\(b\\)\\\\c) Tj ET\n"
            "BT /F2 10.50 Tf 0.00 0.00 Td (\xF1) Tj ET\n"
            "0.85 w 28.35 671.81 85.04 113.39 re S\n"
            "2.835 824.882 8.504 11.339 re f\n"
            "0.57 w 28.35 558.43 m 566.93 558.43 l S\n"
            "q 113.386 0 0 56.693 34.016 756.850 cm /Logo Do Q\n");
}

TEST(PageOperations, TextRightEndsAtX) {
  const std::string s = "Total a pagar $ 1.234,56";
  page right, left;
  right.textRight(198, 50, 9, true, s);
  left.text(198 - textWidth(s, 9, true), 50, 9, true, s);
  EXPECT_EQ(right.content, left.content);
  // A text 50 mm wide ending at 198 starts at 148: 50 mm at 10 points is
  // 50·k·100 thousandths, made of "W" (944) and "i" (222).
  std::string fifty;
  unsigned units = 0;
  const unsigned target = static_cast<unsigned>(std::lround(50 * pointsPerMM * 100));
  while (units + 944 <= target) fifty += 'W', units += 944;
  while (units + 222 <= target) fifty += 'i', units += 222;
  page p;
  p.textRight(198, 10, 10, false, fifty);
  ASSERT_THAT(p.content, ::testing::StartsWith("BT /F1 10.00 Tf "));
  EXPECT_NEAR(std::stod(p.content.substr(16)) / pointsPerMM, 148, 0.05);
}

TEST(TextWidth, StandardMetrics) {
  EXPECT_NEAR(textWidth("Total", 10, false), 22.23 / pointsPerMM, 1e-9);
  EXPECT_NEAR(textWidth("Total", 10, false), 7.842, 5e-4);
  EXPECT_NEAR(textWidth("Total", 10, true), 23.89 / pointsPerMM, 1e-9);
  EXPECT_NEAR(textWidth("Total", 10, true), 8.428, 5e-4);

  struct Case {
    std::string s;
    unsigned regular, bold;
  } cases[] = {
      {" ", 278, 278},   {"0", 556, 556},   {"9", 556, 556},      {"A", 667, 722},
      {"a", 556, 556},   {"i", 222, 278},   {"W", 944, 944},      {"@", 1015, 975},
      {"•", 350, 350},   {"ñ", 556, 611},   {"\xC2\xA0", 278, 278}, {"\xC2\xAD", 333, 333},
      {"\x7F", 556, 611},  // DEL prints as "?"
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(textWidth(c.s, 1000 * pointsPerMM, false), c.regular, 1e-9) << c.s;
    EXPECT_NEAR(textWidth(c.s, 1000 * pointsPerMM, true), c.bold, 1e-9) << c.s;
  }
  // The codes without a glyph have no width.
  for (int b : {127, 129, 141, 143, 144, 157}) {
    EXPECT_EQ(helveticaWidths[b - 32], 0) << b;
    EXPECT_EQ(helveticaBoldWidths[b - 32], 0) << b;
  }
}

TEST(Wrap, Lines) {
  const double unoDos = textWidth("uno dos", 10, false);
  const double uno = textWidth("uno", 10, false);
  EXPECT_THAT(wrap("", 10, 50, false), ElementsAre(""));
  EXPECT_THAT(wrap(" \t\xC2\xA0 ", 10, 50, false), ElementsAre(""));
  EXPECT_THAT(wrap("uno dos tres", 10, unoDos, false), ElementsAre("uno dos", "tres"));
  EXPECT_THAT(wrap("  uno\tdos\n\n tres ", 10, unoDos, false), ElementsAre("uno dos", "tres"));
  EXPECT_THAT(wrap("uno\xC2\xA0" "dos", 10, 100, false), ElementsAre("uno dos"));
  // A word that fits exactly stays whole.
  EXPECT_THAT(wrap("uno", 10, uno, false), ElementsAre("uno"));
}

TEST(Wrap, LongWordsAreCutBetweenCharacters) {
  const double width = textWidth("ññññ", 10, false);  // room for four ñ
  auto lines = wrap("x ñññññññññ fin", 10, width, false);
  EXPECT_THAT(lines, ElementsAre("x", "ññññ", "ññññ", "ñ fin"));
  for (const auto& l : lines) EXPECT_LE(textWidth(l, 10, false), width) << l;

  // Narrower than any character: one character per line, never empty.
  EXPECT_THAT(wrap("añb", 10, 0.1, false), ElementsAre("a", "ñ", "b"));
  // An invalid byte is a character of its own and is kept as it was.
  EXPECT_THAT(wrap("a\xFF", 10, 0.1, false), ElementsAre("a", "\xFF"));
}

TEST(PageOperations, Watermark) {
  page p;
  p.mark("SIN VALOR");
  std::smatch m;
  std::regex re(
      R"(q 0\.75 g BT /F2 (\d+\.\d\d) Tf 0\.5773 0\.8165 -0\.8165 0\.5773 (-?\d+\.\d\d) (-?\d+\.\d\d) Tm \(SIN VALOR\) Tj ET Q\n)");
  ASSERT_TRUE(std::regex_match(p.content, m, re)) << p.content;
  const double size = std::stod(m[1]);
  EXPECT_NEAR(size * textWidth("SIN VALOR", 1, true), 260, 0.1);
  // The text's middle, half a capital height above its baseline, is the page's centre.
  const double theta = std::atan2(297.0, 210.0);
  const double h = 0.72 * size / pointsPerMM;
  const double tx = std::stod(m[2]) / pointsPerMM, ty = std::stod(m[3]) / pointsPerMM;
  EXPECT_NEAR(tx + 130 * std::cos(theta) - h / 2 * std::sin(theta), 105, 0.01);
  EXPECT_NEAR(ty + 130 * std::sin(theta) + h / 2 * std::cos(theta), 148.5, 0.01);

  page empty;
  empty.mark("");
  EXPECT_EQ(empty.content, "");
}

// The objects' numbers in file order and the offsets the xref table gives.
void expectConsistentXref(const std::string& pdf, int objects) {
  const size_t xref = pdf.rfind("\nxref\n") + 1;
  ASSERT_NE(xref, 0u);
  EXPECT_THAT(pdf.substr(xref), ::testing::StartsWith("xref\n0 " + std::to_string(objects + 1) +
                                                      "\n0000000000 65535 f \n"));
  size_t entry = pdf.find("65535 f \n", xref) + 9;
  for (int i = 1; i <= objects; ++i, entry += 20) {
    const size_t off = std::stoul(pdf.substr(entry, 10));
    EXPECT_EQ(pdf.substr(entry + 10, 10), " 00000 n \n");
    EXPECT_EQ(pdf.compare(off, std::to_string(i).size() + 6, std::to_string(i) + " 0 obj"), 0)
        << "object " << i;
  }
  EXPECT_THAT(pdf.substr(entry), ::testing::StartsWith("trailer\n<< /Size " + std::to_string(objects + 1) +
                                                       " /Root 1 0 R /Info 5 0 R >>\nstartxref\n" +
                                                       std::to_string(xref) + "\n%%EOF\n"));
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
}

TEST(WritePDF, TwoPagesWithoutLogo) {
  std::vector<page> pages(2);
  pages[0].text(20, 30, 12, true, "Factura (copia) Año 2025 – 1.220,00 €");
  pages[0].line(10, 200, 35);
  pages[0].rect(10, 40, 190, 20);
  pages[0].fill(10, 70, 5, 5);
  pages[0].mark("SIN VALOR");
  pages[1].text(20, 30, 10, false, "Página 2 de 2");

  const std::string pdf = writePDF(pages, "e-Factura (A-1)", nullptr);
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("2 0 obj\n<< /Type /Pages /Kids [6 0 R 8 0 R] /Count 2 >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("5 0 obj\n<< /Title (e-Factura \\(A-1\\)) /Producer (tesk) >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] "
                             "/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents 7 0 R >>\n"));
  EXPECT_THAT(pdf, HasSubstr("/Contents 9 0 R"));
  EXPECT_THAT(pdf, HasSubstr("9 0 obj\n<< /Filter /FlateDecode /Length "));
  EXPECT_THAT(pdf, ::testing::Not(HasSubstr("10 0 obj")));
  EXPECT_THAT(pdf, ::testing::Not(HasSubstr("/XObject")));
  expectConsistentXref(pdf, 9);

  const std::string path = writeTemp("two_pages.pdf", pdf);
  expectQpdfAccepts(path);
  const std::string text = pdfText(path);
  EXPECT_THAT(text, HasSubstr("Factura (copia) Año 2025 – 1.220,00 €"));
  EXPECT_THAT(text, HasSubstr("Página 2 de 2"));
  // The watermark runs diagonally, and comes out in pieces.
  std::string joined;
  for (char c : text) if (c != '\n' && c != ' ') joined += c;
  EXPECT_THAT(joined, HasSubstr("SINVALOR"));
  auto info = run("pdfinfo '" + path + "'");
  EXPECT_THAT(info.output, HasSubstr("e-Factura (A-1)"));
  EXPECT_THAT(info.output, HasSubstr("tesk"));
}

TEST(WritePDF, LogoWithMask) {
  // A PNG with a transparent corner gets a soft mask.
  auto png = makePNG({.width = 200,
                      .height = 100,
                      .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
                      .samples = [](int x, int y) {
                        return std::vector<unsigned>{0, 80, 160, x < 20 && y < 20 ? 0u : 255u};
                      }});
  auto logo = ReadLogo(png);
  ASSERT_TRUE(logo) << logo.error().message();
  ASSERT_TRUE(logo->mask);

  std::vector<page> pages(2);
  pages[0].logo(12, 10, 40, 20);
  pages[0].text(60, 20, 12, true, "Con logo");
  pages[1].text(60, 20, 12, true, "Sin dibujo");
  const std::string pdf = writePDF(pages, "logo", &*logo);

  expectConsistentXref(pdf, 11);
  EXPECT_THAT(pdf, HasSubstr("/Resources << /Font << /F1 3 0 R /F2 4 0 R >> /XObject << /Logo 10 0 R >> >> "
                             "/Contents 7 0 R"));
  EXPECT_THAT(pdf, HasSubstr("/Resources << /Font << /F1 3 0 R /F2 4 0 R >> /XObject << /Logo 10 0 R >> >> "
                             "/Contents 9 0 R"));
  EXPECT_THAT(pdf, HasSubstr("10 0 obj\n<< " + logo->image.dict + " /SMask 11 0 R /Length "));
  EXPECT_THAT(pdf, HasSubstr("11 0 obj\n<< " + logo->mask->dict + " /Length "));

  const std::string path = writeTemp("logo.pdf", pdf);
  expectQpdfAccepts(path);
  EXPECT_THAT(pdfText(path), HasSubstr("Con logo"));
  auto images = run("pdfimages -list '" + path + "'");
  EXPECT_THAT(images.output, HasSubstr("smask"));
}

TEST(WritePDF, JpegLogoWithoutMask) {
  auto logo = ReadLogo(makeJPEG(300, 120, 3));
  ASSERT_TRUE(logo) << logo.error().message();
  std::vector<page> pages(1);
  pages[0].logo(12, 10, 50, 20);
  const std::string pdf = writePDF(pages, "jpeg", &*logo);
  expectConsistentXref(pdf, 8);
  EXPECT_THAT(pdf, HasSubstr("8 0 obj\n<< " + logo->image.dict + " /Length "));
  EXPECT_THAT(pdf, ::testing::Not(HasSubstr("/SMask")));
  expectQpdfAccepts(writeTemp("jpeg.pdf", pdf));
}

TEST(Deflate, RoundTrips) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "BT /F1 9.00 Tf " + std::to_string(i) + " Td (x) Tj ET\n";
  const std::string z = deflate(data);
  EXPECT_LT(z.size(), data.size() / 4);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);  // zlib header, no preset dictionary
  EXPECT_EQ(inflate(z, data.size()), data);
  EXPECT_EQ(inflate(deflate(""), 0), "");
}

// The fixed-point numbers of the content streams read as fmt writes them,
// ties, tiny, negative and large values included.
TEST(AppendFixed, WritesWhatFmtWrites) {
  std::vector<double> values = {0,     -0.0,   0.005, 0.015, 0.125,  2.675, 1.0005, 999.9995, 1e-300,
                                -1.25, -0.001, 1e11,  1e12,  1e300,  841.89, 595.28, 0.3 * pointsPerMM};
  std::mt19937_64 random(27);
  std::uniform_real_distribution<double> mm(0, 300);
  for (int i = 0; i < 20000; ++i) values.push_back(mm(random) * pointsPerMM);
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<double>(random() % 100000) / 1000);
  for (double v : values) {
    for (int places : {0, 1, 2, 3, 4}) {
      std::string got;
      appendFixed(got, v, places);
      ASSERT_EQ(fmt::format("{:.{}f}", v, places), got) << v << " " << places;
    }
  }
}

}  // namespace
}  // namespace tesk::printout
