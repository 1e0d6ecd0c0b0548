/*
 * Tests the tokenizer by reading whole documents and comparing each token's kind, bytes, name and
 * empty flag, while checking that consecutive tokens tile the input. One document exercises every
 * token kind, then the details a caller reads: declared encoding, resolved attribute values, name
 * parts, line() and the CDATA flag. Other tests cover clean ends without tag matching, a table of
 * malformed inputs with their exact messages, the sticky error, and UnescapeXML.
 */
#include "internal/sys/xml_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::sys {
namespace {

using Kind = XMLToken::Kind;

// A token reduced to what the tests compare; raw is cut from the document by begin and end, so
// wrong offsets show up as wrong bytes.
struct seen {
  Kind kind;
  std::string raw;   // the token's bytes, by its offsets
  std::string name;
  bool empty = false;
  bool operator==(const seen&) const = default;
};

// Lets gtest print seen values when an expectation fails; kind prints as its enum number.
std::ostream& operator<<(std::ostream& os, const seen& s) {
  return os << static_cast<int>(s.kind) << " " << s.raw << " " << s.name << " " << s.empty;
}

// Every token of `doc`, or the error that stopped the reading.
std::vector<seen> tokens(std::string_view doc, std::string* error = nullptr) {
  XMLTokenizer t(doc);
  XMLToken tok;
  std::vector<seen> out;
  // last is where the previous token ended, so the first token must start at 0 and each later one
  // where the one before it ended.
  size_t last = 0;
  while (true) {
    auto r = t.Next(tok);
    if (!r) {
      if (error) *error = r.error().message();
      break;
    }
    // false means the input ended between tokens; an error leaves the loop above with its message,
    // keeping the tokens read so far.
    if (!*r) break;
    EXPECT_EQ(tok.begin, last) << "tokens must tile the input";
    EXPECT_EQ(tok.end, t.offset());
    last = tok.end;
    out.push_back({tok.kind, std::string(doc.substr(tok.begin, tok.end - tok.begin)), std::string(tok.name), tok.empty});
  }
  return out;
}

TEST(XMLTokenizer, GivesEveryTokenWithItsBytes) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding='ISO-8859-1'?>\n"
      "<!DOCTYPE r [<!ENTITY e \"<x>\"> <!-- > -->]>"
      "<!-- a - comment -->"
      "<ns:r xmlns:ns=\"u\" a = 'x&amp;&#60;&#x3e;'>t&lt;é"
      "<![CDATA[<not> & markup]]>"
      "<e/><f\n/><?pi some data?></ns:r >\n";
  // The byte order mark is character data to the tokenizer, so it comes out as a text token ahead
  // of the declaration.
  const std::vector<seen> want = {
      {Kind::kCharData, "\xEF\xBB\xBF", ""},
      {Kind::kProcInst, "<?xml version=\"1.0\" encoding='ISO-8859-1'?>", "xml"},
      {Kind::kCharData, "\n", ""},
      {Kind::kDirective, "<!DOCTYPE r [<!ENTITY e \"<x>\"> <!-- > -->]>", ""},
      {Kind::kComment, "<!-- a - comment -->", ""},
      {Kind::kStartElement, "<ns:r xmlns:ns=\"u\" a = 'x&amp;&#60;&#x3e;'>", "ns:r"},
      {Kind::kCharData, "t&lt;é", ""},
      {Kind::kCharData, "<![CDATA[<not> & markup]]>", ""},
      {Kind::kStartElement, "<e/>", "e", true},
      {Kind::kStartElement, "<f\n/>", "f", true},
      {Kind::kProcInst, "<?pi some data?>", "pi"},
      {Kind::kEndElement, "</ns:r >", "ns:r"},
      {Kind::kCharData, "\n", ""},
  };
  std::string error;
  EXPECT_EQ(tokens(doc, &error), want);
  EXPECT_EQ(error, "");

  // The details a caller reads: the declared encoding, decoded attribute
  // values, the CDATA flag, name parts and the line.
  XMLTokenizer t(doc);
  XMLToken tok;
  // The first two reads yield the byte order mark and the declaration, whose encoding is kept as
  // written.
  ASSERT_TRUE(*t.Next(tok));
  ASSERT_TRUE(*t.Next(tok));
  EXPECT_EQ(tok.encoding, "ISO-8859-1");
  // Four more reads reach the start tag: the line feed, the DOCTYPE, the comment and ns:r.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(*t.Next(tok));
  ASSERT_EQ(tok.attrs.size(), 2u);
  EXPECT_EQ(tok.attrs[0].name, "xmlns:ns");
  EXPECT_EQ(tok.attrs[0].value, "u");
  // x&amp;&#60;&#x3e; resolves to x&<> through one named, one decimal and one hexadecimal
  // reference.
  EXPECT_EQ(tok.attrs[1].value, "x&<>");
  EXPECT_EQ(NamePrefix(tok.name), "ns");
  EXPECT_EQ(LocalPart(tok.name), "r");
  EXPECT_EQ(NamePrefix("r"), "");
  EXPECT_EQ(LocalPart("r"), "r");
  // offset() stands after the start tag, past the single line feed that follows the declaration,
  // so line() is 2.
  EXPECT_EQ(t.line(), 2);
  ASSERT_TRUE(*t.Next(tok));
  // Two more reads give the text t&lt;é and then the CDATA section, which sets cdata.
  ASSERT_TRUE(*t.Next(tok));
  EXPECT_TRUE(tok.cdata);
}

TEST(XMLTokenizer, EndsCleanlyBetweenTokens) {
  EXPECT_TRUE(tokens("").empty());
  // Unclosed elements are the caller's to notice: the input ends cleanly.
  std::string error;
  // Two start tags and no error, since the tokenizer tracks no open elements.
  EXPECT_EQ(tokens("<a><b>", &error).size(), 2u);
  EXPECT_EQ(error, "");
  // End tags are not matched to start tags.
  EXPECT_EQ(tokens("<a></b></c>", &error).size(), 3u);
  EXPECT_EQ(error, "");
}

TEST(XMLTokenizer, RefusesMalformedMarkup) {
  struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"<a", "line 1: unexpected EOF"},
      {"<a b='1'", "line 1: unexpected EOF"},
      {"<a b='1>", "line 1: unexpected EOF"},
      {"<>", "line 1: expected element name after <"},
      {"<a b>", "line 1: attribute name without = in element"},
      {"<a b=1>", "line 1: unquoted or missing attribute value in element"},
      {"<a b='<'>", "line 1: unescaped < inside attribute value"},
      {"<a b='1'c='2'>", "line 1: expected white space, > or /> after the element's name or an attribute"},
      {"<a/ >", "line 1: expected /> in element"},
      {"<a>\n</a x>", "line 2: invalid characters between </a and >"},
      {"<a>\n\n&nbsp;</a>", "line 3: invalid character entity &nbsp;"},
      {"<a>&#0;</a>", "line 1: invalid character entity &#0;"},
      {"<a>x & y</a>", "line 1: invalid character entity & y (no semicolon)"},
      {"<a>\x01</a>", "line 1: illegal character code U+0001"},
      {"<a>\xC3</a>", "line 1: invalid UTF-8"},
      {"<!-- a -- b -->", R"(line 1: invalid sequence "--" not allowed in comments)"},
      {"<!-- a", "line 1: unexpected EOF in comment"},
      {"<a><![CDATA[x", "line 1: unexpected EOF in CDATA section"},
      {"<!DOCTYPE a [", "line 1: unexpected EOF in directive"},
      {"<?xml version='1.1'?>", R"(line 1: unsupported version "1.1"; only version 1.0 is supported)"},
      {"<?pi", "line 1: unexpected EOF in processing instruction"},
      {"<?pi-x?>", ""},
      {"<?pi!?>", "line 1: expected white space after the processing instruction's target"},
  };
  // An empty expected error means the document must tokenize cleanly, as for "<?pi-x?>".
  for (const auto& c : cases) {
    std::string error;
    tokens(c.doc, &error);
    EXPECT_EQ(error, c.error) << c.doc;
  }

  // After an error the tokenizer keeps failing.
  XMLTokenizer t("<a b>");
  XMLToken tok;
  // The first call fails on the attribute without '='; the second returns the same message without
  // reading further.
  EXPECT_FALSE(t.Next(tok).has_value());
  auto again = t.Next(tok);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "line 1: attribute name without = in element");
}

TEST(UnescapeXML, ResolvesReferences) {
  EXPECT_EQ(*UnescapeXML("a&amp;b&lt;&gt;&apos;&quot;&#233;&#x1F600;"), "a&b<>'\"é\U0001F600");
  // A surrogate code point is refused even though its hexadecimal digits parse.
  EXPECT_EQ(UnescapeXML("&#xD800;").error().message(), "invalid character entity &#xD800;");
  EXPECT_EQ(UnescapeXML("&#x;").error().message(), "invalid character entity &#x;");
}

}  // namespace
}  // namespace tesk::sys
