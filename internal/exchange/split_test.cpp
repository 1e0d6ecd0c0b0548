/*
 * Tests of the sobre cutter and its two helpers. withDeclarations runs through a table of elements
 * and scopes, and through a URI full of markup that must come back escaped. split gets a sobre
 * that mixes prefixes, nesting, repeated elements and an empty part. childTexts gets bytes that
 * break partway through. The hostile-URI case parses its output again with sys::ParseXML to show
 * that the escaping leaves the element's structure as it was.
 */
#include "internal/exchange/split.hpp"

#include <gtest/gtest.h>

#include "internal/sys/xml.hpp"

namespace tesk::exchange {
namespace {

// Each case gives one element and the scope it was cut from. The cases show that the added
// declarations come out default first and then by prefix, a before c. A prefix nobody uses, such
// as z, adds nothing. The xml prefix is never declared even when the scope maps it. A declaration
// on a descendant does not stop the start tag from getting the outer one.
TEST(WithDeclarations, AddsWhatTheElementUsesAndDoesNotDeclare) {
  struct Case {
    std::string name, element;
    namespaceMap inScope;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"default namespace of the root", R"(<CFE version="1.0"><eTck/></CFE>)", {{"", "urn:dgi"}},
       R"(<CFE xmlns="urn:dgi" version="1.0"><eTck/></CFE>)"},
      {"own declaration wins", R"(<CFE xmlns="urn:own"><eTck/></CFE>)", {{"", "urn:dgi"}},
       R"(<CFE xmlns="urn:own"><eTck/></CFE>)"},
      {"prefixes of descendants and attributes, nothing unused",
       "<CFE>\n<a:b c:d=\"1\" xml:lang=\"es\"/></CFE>",
       {{"a", "urn:a"}, {"c", "urn:c"}, {"z", "urn:z"}, {"", "urn:dgi"}, {"xml", "urn:never"}},
       "<CFE xmlns=\"urn:dgi\" xmlns:a=\"urn:a\" xmlns:c=\"urn:c\">\n<a:b c:d=\"1\" xml:lang=\"es\"/></CFE>"},
      {"a declaration on an inner element does not count", R"(<p:CFE><p:x xmlns:p="urn:inner"/></p:CFE>)",
       {{"p", "urn:outer"}}, R"(<p:CFE xmlns:p="urn:outer"><p:x xmlns:p="urn:inner"/></p:CFE>)"},
      {"name ends at a line feed", "<CFE\nversion=\"1.0\"></CFE>", {{"", "urn:dgi"}},
       "<CFE xmlns=\"urn:dgi\"\nversion=\"1.0\"></CFE>"},
      {"empty element", "<CFE/>", {{"", "urn:dgi"}}, R"(<CFE xmlns="urn:dgi"/>)"},
      {"prefix nobody declared", "<q:CFE/>", {{"", "urn:dgi"}}, "<q:CFE/>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withDeclarations(c.element, c.inScope), c.want) << c.name;
  }
}

// The quote, angle brackets and ampersand of the URI become character references, so parsing the
// result again finds only the one child x and no injected element.
TEST(WithDeclarations, EscapesAHostileURI) {
  const std::string out = withDeclarations("<CFE><x/></CFE>", {{"", "u\"><evil/><y a=\"&"}});
  EXPECT_EQ(out, R"(<CFE xmlns="u&#34;&gt;&lt;evil/&gt;&lt;y a=&#34;&amp;"><x/></CFE>)");
  auto doc = sys::ParseXML(out);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(sys::Children(sys::Root(*doc)).size(), 1u);
}

// The sobre packs several cases into one document: two CFE in one part, a CFE nested one level
// deeper, a CFE_Adenda under another element, an empty CFE_Adenda, and a second Caratula.
TEST(Split, CutsByLocalNameAtFixedDepths) {
  const std::string sobre =
      "<?xml version='1.0' encoding='utf-8'?><!-- a comment -->"
      "<e:Root xmlns:e=\"urn:dgi\" xmlns:k=\"urn:root\">"
      "<e:Caratula><Idemisor>1</Idemisor></e:Caratula>"
      "<e:CFE_Adenda xmlns:k=\"urn:part\"><e:CFE>first</e:CFE><e:CFE>second</e:CFE><x><CFE>deep</CFE></x>"
      "<Adenda>a &amp; b</Adenda></e:CFE_Adenda>"
      "<Other><CFE_Adenda><CFE>nested, not a part</CFE></CFE_Adenda></Other>"
      "<CFE_Adenda/>"
      "<Caratula><Idemisor>2</Idemisor></Caratula>"
      "</e:Root>\n";
  auto got = split(sobre);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Of the two Caratula children of the root, the later one is the one kept.
  EXPECT_EQ(got->caratula, "<Caratula><Idemisor>2</Idemisor></Caratula>");
  ASSERT_EQ(got->cfes.size(), 2u);
  // The later of the two CFE children wins. The CFE under x is below the fixed depth, so it is
  // ignored.
  EXPECT_EQ(got->cfes[0].cfe, "<e:CFE>second</e:CFE>");
  // The adenda is a view of the raw bytes, so the entity reference stays as written.
  EXPECT_EQ(got->cfes[0].adenda, "<Adenda>a &amp; b</Adenda>");
  // The part's own declaration of k overrides the root's, and the root's e is inherited.
  EXPECT_EQ(got->cfes[0].inScope, (namespaceMap{{"e", "urn:dgi"}, {"k", "urn:part"}}));
  // The empty CFE_Adenda still counts as a part, with neither a CFE nor an Adenda. The one under
  // Other adds no part, so there are two parts in all.
  EXPECT_FALSE(got->cfes[1].cfe.has_value());
  EXPECT_FALSE(got->cfes[1].adenda.has_value());
}

// In the first call, the first A yields only its direct text, " 1 <2>&". That text joins plain
// text, CDATA and a resolved entity, and leaves out the text inside i. The later A then replaces
// it with "last", and the empty C maps to "". The unterminated D is never stored.
TEST(ChildTexts, ReadsDirectTextOfNamedChildrenAndKeepsWhatWasReadBeforeAFault) {
  auto got = childTexts("<c><A> 1 <![CDATA[<2>]]>&amp;<i>no</i></A><B>x</B><A>last</A><C/><D>never",
                        {"A", "C", "D"});
  EXPECT_EQ(got, (std::map<std::string, std::string, std::less<>>{{"A", "last"}, {"C", ""}}));
  // The undefined entity in B is a fault, so reading stops there. B is dropped and the A read
  // before it is kept.
  got = childTexts("<c><A> 1 <![CDATA[<2>]]>&amp;<i>no</i></A><B>&bad;</B></c>", {"A", "B"});
  EXPECT_EQ(got, (std::map<std::string, std::string, std::less<>>{{"A", " 1 <2>&"}}));
}

}  // namespace
}  // namespace tesk::exchange
