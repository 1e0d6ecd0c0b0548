#include "internal/sys/xml.hpp"

#include <gtest/gtest.h>

#include "internal/sys/xml_writer.hpp"

namespace tesk::sys {
namespace {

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
  EXPECT_EQ(PathText(root, {"T"}), "x<y & z");
  EXPECT_EQ(PathText(root, {"Missing", "X"}), "");
}

TEST(ParseXML, NeverReadsExternalEntitiesOrExpandsDeclaredOnes) {
  const char* external =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<r>&x;</r>";
  auto doc = ParseXML(external);
  if (doc) {
    EXPECT_EQ(Text(Root(*doc)).find("root:"), std::string::npos);
  }

  const char* laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<r>&c;&c;&c;</r>";
  auto doc2 = ParseXML(laughs);
  if (doc2) {
    EXPECT_LT(Text(Root(*doc2)).size(), 100u);
  }
}

TEST(ParseXML, ReportsWhereADocumentBreaks) {
  auto doc = ParseXML("<a>\n<b></a>");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message().find("line 2"), std::string::npos) << doc.error().message();
  EXPECT_FALSE(ParseXML(""));
}

TEST(DeclaredEncoding, ReadsTheDeclarationOnly) {
  struct Case {
    std::string_view in, want;
  };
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
    std::optional<size_t> end = 99;
    auto doc = ParseXML(c.doc, {.root_end = &end});
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(end, c.want) << c.doc;
  }
  std::optional<size_t> end;
  auto bad = ParseXML("<a>\n<b></a>", {.root_end = &end});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), ParseXML("<a>\n<b></a>").error().message());
}

TEST(XMLWriter, CDataSplitsItsEndMarker) {
  XMLWriter w(XMLWriter::Layout::kCompact);
  w.Open("d");
  w.CData("<x>]]></x>");
  w.Close();
  EXPECT_EQ(w.str(), "<d><![CDATA[<x>]]]]><![CDATA[></x>]]></d>");
  auto doc = ParseXML(w.str());
  ASSERT_TRUE(doc);
  EXPECT_EQ(Text(Root(*doc)), "<x>]]></x>");
}

}  // namespace
}  // namespace tesk::sys
