/*
 * Tests the XML writer's escaping and its two layouts, and ParseXML's refusals, error text, root
 * end offset and local-name helpers. One test feeds the writer's CDATA output back through
 * ParseXML to check that the two agree.
 */
#include "internal/sys/xml.hpp"

#include <gtest/gtest.h>

#include "internal/sys/xml_writer.hpp"

namespace tesk::sys {
namespace {

// Markup characters and quotes become references, and tab, newline and carriage return become
// hexadecimal character references. A control byte, an invalid byte or U+FFFE becomes U+FFFD (EF
// BF BD), while other UTF-8 passes unchanged.
TEST(Escape, EscapesWhatXMLNeedsAndNothingElse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A & B <c> \"d\" 'e'", "A &amp; B &lt;c&gt; &#34;d&#34; &#39;e&#39;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"ñandú €", "ñandú €"},
      {std::string("x\x01y"), "x\xEF\xBF\xBDy"},
      {std::string("x\xFFy"), "x\xEF\xBF\xBDy"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE is not an XML character
      {"/;=", "/;="},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

// An element opened and closed with nothing inside is written as a start and end tag pair, never
// as <x/>, and each nesting level adds two spaces.
TEST(XMLWriter, IndentsAndWritesEmptyElementsWithEndTags) {
  XMLWriter w;
  w.Declaration();
  w.Open("CFE", {{"xmlns", "http://cfe.dgi.gub.uy"}, {"version", "1.0"}});
  w.Open("eTck");
  w.Leaf("TmstFirma", "2026-03-01T11:05:09-03:00");
  w.Open("MediosPago");
  w.Close();
  w.Open("Detalle");
  w.Open("Item");
  w.Leaf("NomItem", "Pan & vino");
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  w.Newline();
  EXPECT_EQ(w.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<CFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">\n"
            "  <eTck>\n"
            "    <TmstFirma>2026-03-01T11:05:09-03:00</TmstFirma>\n"
            "    <MediosPago></MediosPago>\n"
            "    <Detalle>\n"
            "      <Item>\n"
            "        <NomItem>Pan &amp; vino</NomItem>\n"
            "      </Item>\n"
            "    </Detalle>\n"
            "  </eTck>\n"
            "</CFE>\n");
}

// The compact layout writes the same empty-element pair, with no indentation or newlines.
TEST(XMLWriter, CompactLayoutHasNoLineEnds) {
  XMLWriter w(XMLWriter::Layout::kCompact);
  w.Open("ACKSobre");
  w.Leaf("Estado", "AS");
  w.Open("Vacio");
  w.Close();
  w.Close();
  EXPECT_EQ(w.str(), "<ACKSobre><Estado>AS</Estado><Vacio></Vacio></ACKSobre>");
}

TEST(ParseXML, ReadsByLocalNameInAnyNamespace) {
  auto doc = ParseXML(
      "<?xml version=\"1.0\"?><a:R xmlns:a=\"urn:x\"><a:N>1</a:N><N>2</N>"
      "<T><![CDATA[x<y]]> &amp; z</T></a:R>");
  ASSERT_TRUE(doc) << doc.error().message();
  xmlNode* root = Root(*doc);
  EXPECT_EQ(LocalName(root), "R");
  EXPECT_EQ(NamespaceURI(root), "urn:x");
  EXPECT_EQ(Text(Child(root, "N")), "1");
  EXPECT_EQ(PathText(root, {"N"}), "2");  // a repeated element reads as its last
  EXPECT_EQ(Children(root, "N").size(), 2u);
  // The CDATA gives "x<y", and the text after it gives " & z" with the reference resolved.
  EXPECT_EQ(PathText(root, {"T"}), "x<y & z");
  // A missing first step stops Path, so X is never looked up.
  EXPECT_EQ(PathText(root, {"Missing", "X"}), "");
}

// UTF-16 little-endian bytes of an ASCII text.
std::string utf16le(std::string_view ascii) {
  // Each character is followed by a zero byte, with no byte order mark; the test below adds one
  // where it wants one.
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(ParseXML, RefusesEveryDOCTYPE) {
  const std::string doctypes[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file:///etc/hostname\"> %p;]><r/>",
      "<!DOCTYPE r SYSTEM \"/etc/hostname\"><r/>",
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>",
      "<!-- <!DOCTYPE in a comment is none --><!DOCTYPE r><r/>",
  };
  // Each body is also tried in UTF-16 with a declaration but no mark, and with a mark but no
  // declaration.
  for (const std::string& body : doctypes) {
    for (const std::string& doc : {"<?xml version=\"1.0\"?>" + body, utf16le("<?xml version=\"1.0\"?>" + body),
                                   "\xFF\xFE" + utf16le(body)}) {
      auto got = ParseXML(doc);
      ASSERT_FALSE(got) << body;
      EXPECT_TRUE(base::Is(got.error(), ErrDOCTYPE)) << got.error().message();
      // The message is the sentinel's text alone, with no line prefix.
      EXPECT_EQ(got.error().message(), "the document declares a DOCTYPE");
    }
  }
  // The libxml2 hook alone, behind the scan: an encoding the scan does not read.
  auto ebcdic = ParseXML("\x4C\x6F\xA7\x94\x93\x40\xA5\x85\x99\xA2\x89\x96\x95\x7E\x7F\xF1\x4B\xF0\x7F"
                         "\x40\x85\x95\x83\x96\x84\x89\x95\x87\x7E\x7F\x89\x82\x94\xF0\xF3\xF7\x7F\x6F\x6E"
                         "\x4C\x5A\xC4\xD6\xC3\xE3\xE8\xD7\xC5\x40\x99\x6E\x4C\x99\x61\x6E");
  ASSERT_FALSE(ebcdic);
  // The hook path yields the same sentinel as the scan path.
  EXPECT_TRUE(base::Is(ebcdic.error(), ErrDOCTYPE)) << ebcdic.error().message();
  // Markup that only looks like a DOCTYPE is read.
  auto cdata = ParseXML("<r a='x'><!-- <!DOCTYPE y> --><![CDATA[<!DOCTYPE x>]]><?pi <!DOCTYPE?></r>");
  ASSERT_TRUE(cdata) << cdata.error().message();
  // The root's text is the CDATA alone, because comments and the processing instruction add
  // nothing.
  EXPECT_EQ(Text(Root(*cdata)), "<!DOCTYPE x>");
}

TEST(ParseXML, RefusesMoreAttributesThanAnyDocumentHas) {
  auto tag = [](int n, std::string_view quote) {
    std::string out = "<r>\n<e";
    for (int i = 0; i < n; i++) out += " a" + std::to_string(i) + "=" + std::string(quote) + "v>" + std::string(quote);
    return out + "/></r>";
  };
  EXPECT_TRUE(ParseXML(tag(maxXMLAttributes, "\"")));
  for (const std::string& doc : {tag(maxXMLAttributes + 1, "\""), tag(150000, "'"), utf16le(tag(300, "\""))}) {
    auto got = ParseXML(doc);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "line 2: an element has more than 256 attributes");
  }
  // Quotes in text and in comments are no attributes.
  EXPECT_TRUE(ParseXML("<r>" + std::string(1000, '"') + "<!--" + std::string(1000, '\'') + "--></r>"));
}

TEST(Attr, ReadsTheValueWithoutEntities) {
  auto doc = ParseXML("<r a=\"x &amp; &#x41;&lt;\" p:a=\"other\" xmlns:p=\"urn:p\" b=\"\"/>");
  ASSERT_TRUE(doc) << doc.error().message();
  const xmlNode* root = Root(*doc);
  // &amp;, &#x41; and &lt; come back as '&', 'A' and '<', and p:a is not matched.
  EXPECT_EQ(Attr(root, "a"), "x & A<");
  EXPECT_EQ(Attr(root, "b"), "");
  EXPECT_EQ(Attr(root, "c"), "");
  EXPECT_EQ(Attr(nullptr, "a"), "");
}

TEST(ParseXML, ReportsWhereADocumentBreaks) {
  auto doc = ParseXML("<a>\n<b></a>");
  ASSERT_FALSE(doc);
  // Only the line is checked, not libxml2's wording.
  EXPECT_NE(doc.error().message().find("line 2"), std::string::npos) << doc.error().message();
  EXPECT_FALSE(ParseXML(""));
}

TEST(DeclaredEncoding, ReadsTheDeclarationOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Cases cover a mark, single quotes, blanks around '=', and newlines and tabs as separators. An
  // encoding attribute on an element, after the root, or in another processing instruction does
  // not count.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "ISO-8859-1"},
      {"\xEF\xBB\xBF<?xml version='1.0' encoding = 'utf-8' standalone='yes'?><a/>", "utf-8"},
      {"<?xml\n version=\"1.0\"\n\tencoding=\"latin1\"?>", "latin1"},
      {"<?xml version=\"1.0\"?><a encoding=\"x\"/>", ""},
      {"<a/><?xml version=\"1.0\" encoding=\"x\"?>", ""},
      {"<?xml-stylesheet encoding=\"x\"?><a/>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeclaredEncoding(c.in), c.want) << c.in;
}

TEST(ParseXML, RecordsWhereTheRootEnds) {
  // Offsets count bytes from the document start: 21 for the declaration, 1 for the newline and 4
  // for <a/> give 26.
  struct Case {
    std::string_view doc;
    std::optional<size_t> want;
  } cases[] = {
      {"<a><b/></a>\n", 11},
      {"<?xml version=\"1.0\"?>\n<a/>", 26},
      // Offsets into converted bytes would point at the wrong place.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe1</a>", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starting at 99 shows that ParseXML clears the offset, so the converted document ends up with
    // no value.
    std::optional<size_t> end = 99;
    auto doc = ParseXML(c.doc, {.root_end = &end});
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(end, c.want) << c.doc;
  }
  std::optional<size_t> end;
  auto bad = ParseXML("<a>\n<b></a>", {.root_end = &end});
  ASSERT_FALSE(bad);
  // The recording path words a broken document exactly as the plain path does.
  EXPECT_EQ(bad.error().message(), ParseXML("<a>\n<b></a>").error().message());
}

TEST(XMLWriter, CDataSplitsItsEndMarker) {
  XMLWriter w(XMLWriter::Layout::kCompact);
  w.Open("d");
  w.CData("<x>]]></x>");
  w.Close();
  // The writer closes the section after "]]" and opens a new one before ">", so "]]>" never
  // appears inside a section, and parsing joins the pieces back together.
  EXPECT_EQ(w.str(), "<d><![CDATA[<x>]]]]><![CDATA[></x>]]></d>");
  auto doc = ParseXML(w.str());
  ASSERT_TRUE(doc);
  EXPECT_EQ(Text(Root(*doc)), "<x>]]></x>");
}

}  // namespace
}  // namespace tesk::sys
