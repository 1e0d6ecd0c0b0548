// A raw XML tokenizer that reports where each token lies in the input, for
// the code that must cut elements out of a document byte for byte (signed
// CFE into and out of sobres) or sniff a document's root. libxml2's readers
// do not give exact byte offsets. It resolves no namespaces, matches no end
// tag to its start tag and expands no entity; it checks the syntax of each
// token. One tokenizer reads one input on one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::sys {

struct XMLTokenAttr {
  std::string_view name;  // as written, prefix included ("xmlns:ds")
  std::string value;      // with character and predefined entity references resolved
};

struct XMLToken {
  enum class Kind {
    kStartElement,  // <a ...> or the empty-element tag <a .../>
    kEndElement,    // </a>
    kCharData,      // text, or one CDATA section
    kComment,       // <!-- ... -->
    kProcInst,      // <?target ...?>, the XML declaration included
    kDirective,     // <!DOCTYPE ...> and any other <!...> markup declaration
  };
  Kind kind = Kind::kCharData;
  // The token's bytes are input[begin, end).
  size_t begin = 0;
  size_t end = 0;
  // An element's name as written (prefix included), or a PI's target.
  std::string_view name;
  // A start tag's attributes, in document order.
  std::vector<XMLTokenAttr> attrs;
  // A start tag written as an empty-element tag: no end tag follows it.
  bool empty = false;
  // Character data that is a CDATA section.
  bool cdata = false;
  // For the XML declaration (<?xml ...?>): the encoding it names as written,
  // "" when it names none. The caller decides which encodings it accepts.
  std::string_view encoding;
};

// The part of a qualified name before the colon ("" without one), and the
// part after it.
std::string_view NamePrefix(std::string_view qname);
std::string_view LocalPart(std::string_view qname);

class XMLTokenizer {
 public:
  explicit XMLTokenizer(std::string_view input) : in_(input) {}

  // Reads the next token into `tok`: true when one was read, false at the
  // end of the input between tokens. Malformed markup, and input that ends
  // inside a token, is an error ("line 3: ..."); after it every call fails
  // the same way.
  base::Result<bool> Next(XMLToken& tok);

  // The byte offset just after the last token read.
  size_t offset() const { return pos_; }
  // The 1-based line the tokenizer stands on (at offset()).
  int line();

 private:
  base::Status StartTag(XMLToken& tok);
  base::Status EndTag(XMLToken& tok);
  base::Status Comment(XMLToken& tok);
  base::Status CData(XMLToken& tok);
  base::Status Directive(XMLToken& tok);
  base::Status ProcInst(XMLToken& tok);
  base::Status CharData(XMLToken& tok);
  bool Name(std::string_view* out);
  void SkipSpace();
  base::Error Syntax(std::string_view what, size_t at);

  std::string_view in_;
  size_t pos_ = 0;
  size_t line_pos_ = 0;  // line() has counted line feeds up to here
  int line_ = 1;
  std::string failed_;  // the error, once one occurred
};

// Resolves the character references and the five predefined entity
// references of raw character data or an attribute value; checks that the
// text is valid UTF-8 made of characters XML allows. The error says what is
// wrong ("invalid character entity &nbsp;").
base::Result<std::string> UnescapeXML(std::string_view raw);

}  // namespace tesk::sys
