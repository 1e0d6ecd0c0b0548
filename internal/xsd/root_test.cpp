/*
 * Tests readRoot on documents in several encodings and syntaxes. A parameterized suite checks
 * namespace, local name, first child and line on success, including UTF-16 input built by the
 * utf16 helper. FailsBeforeTheRoot checks the exact error text for inputs that break before any
 * root start tag.
 */
#include "internal/xsd/root.hpp"

#include <gtest/gtest.h>

#include "internal/base/text.hpp"

namespace tesk::xsd {
namespace {

// Expected results for one success case. line is the reader's line after the root's start tag, not
// the line where the tag begins.
struct RootCase {
  const char* name;
  std::string doc;
  std::string space, local, child;
  int line;
};

// `text` (UTF-8) in UTF-16, big or little endian, with or without the
// byte-order mark.
std::string utf16(std::string_view text, bool big, bool mark) {
  std::string out;
  // Writes one 16-bit unit in the chosen byte order.
  const auto unit = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big ? hi : lo;
    out += big ? lo : hi;
  };
  // The mark is U+FEFF written in that order, so it comes out as FE FF or FF FE, the two marks
  // fromUTF16 detects.
  if (mark) unit(0xFEFF);
  // Code points above U+FFFF are split into a high and a low surrogate, the pairing fromUTF16
  // joins back together.
  for (char32_t r : base::Runes(text)) {
    if (r < 0x10000) {
      unit(r);
    } else {
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    }
  }
  return out;
}

class ReadRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(ReadRoot, FindsRootAndFirstChild) {
  const auto& c = GetParam();
  auto got = readRoot(c.doc);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->space, c.space);
  EXPECT_EQ(got->local, c.local);
  EXPECT_EQ(got->first_child, c.child);
  EXPECT_EQ(got->line, c.line);
}

// In the ISO-8859-1 case the raw byte 0xF1 sits in text and is never decoded. The prefix case
// hides '>' in a comment's "->", in a quoted DOCTYPE entity and in CDATA, and its namespace ends
// with the '/' from "&#x2f;". The cases that break after the root still succeed, with an empty
// child.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRoot,
    ::testing::Values(
        RootCase{"DefaultNamespace",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<CFE xmlns=\"http://cfe.dgi.gub.uy\" "
                 "version=\"1.0\"><eFact>\xf1</eFact></CFE>",
                 "http://cfe.dgi.gub.uy", "CFE", "eFact", 2},
        RootCase{"PrefixAndTagOverLines",
                 "<!-- a -> comment --><!DOCTYPE x [<!ENTITY e \">\">]>\n<ns0:EnvioCFE\n  "
                 "xmlns:ns0='http://cfe.dgi.gub.uy&#x2f;'\n  version=\"1.0\">\n<!-- c --> text <?pi x?>"
                 "<![CDATA[<no>]]>\n<ns0:Caratula/>",
                 "http://cfe.dgi.gub.uy/", "EnvioCFE", "Caratula", 4},
        RootCase{"UnboundPrefixStandsForItself", "<p:CAE><x/></p:CAE>", "p", "CAE", "x", 1},
        RootCase{"NoNamespace", "<EnvioCFE version=\"1.0\"/>", "", "EnvioCFE", "", 1},
        RootCase{"ChildAfterRootClosed", "<a></a><b/>", "", "a", "b", 1},
        RootCase{"BreakAfterRootLeavesChildEmpty", "<CFE xmlns='http://cfe.dgi.gub.uy'>\n<!-- open", "http://cfe.dgi.gub.uy",
                 "CFE", "", 1},
        RootCase{"MismatchAfterRoot", "<CFE></b><eTck/>", "", "CFE", "", 1},
        RootCase{"BrokenChildTag", "<CFE>\n<eTck a=b>", "", "CFE", "", 1},
        // libxml2 reads UTF-16 by its mark, or by "<" as the first unit.
        RootCase{"UTF16LittleEndianWithMark",
                 utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!-- ñ 🍞 -->\n<CFE xmlns=\"http://cfe.dgi.gub.uy\">"
                       "<eTck/></CFE>",
                       false, true),
                 "http://cfe.dgi.gub.uy", "CFE", "eTck", 3},
        RootCase{"UTF16BigEndianWithoutMark", utf16("<ns:CFE xmlns:ns='http://cfe.dgi.gub.uy'>\n<ns:eFact>", true, false),
                 "http://cfe.dgi.gub.uy", "CFE", "eFact", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRoot, FailsBeforeTheRoot) {
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"", "document has no root element"},
      {"<?xml version=\"1.0\"?>\n<!-- only a comment -->\n", "document has no root element"},
      {"\n<!-- never closed", "XML syntax error on line 2: unexpected EOF"},
      {"</a>", "XML syntax error on line 1: unexpected end element </a>"},
      {"<CFE xmlns=\"x\"\nversion=1.0>", "XML syntax error on line 2: unquoted or missing attribute value in element"},
      {"<CFE a=\"&nope;\">", "XML syntax error on line 1: invalid character entity &nope;"},
      {"<1a/>", "XML syntax error on line 1: expected element name after <"},
  };
  for (const auto& c : cases) {
    auto got = readRoot(c.doc);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().message(), c.error) << c.doc;
  }
}

}  // namespace
}  // namespace tesk::xsd
