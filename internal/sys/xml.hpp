// Reading outside XML (DGI's answers, CAE files, other emisores' sobres,
// received mail) into a libxml2 tree, safely: never the network, no DOCTYPE
// at all (so no external entity, no DTD and no entity but the predefined
// ones and character references), no start tag with more attributes than
// any DGI document has, libxml2's size limits kept. Every reader of outside
// XML goes through ParseXML. The helpers below match elements by local
// name, whatever their prefix or namespace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include "internal/base/error.hpp"

namespace tesk::sys {

// The document declares a DOCTYPE; no document tesk reads has one.
inline constexpr base::Sentinel ErrDOCTYPE{"the document declares a DOCTYPE"};

// The most attributes one element may carry. libxml2 checks attributes for
// duplicates in quadratic time, so a longer start tag is refused before
// libxml2 reads it.
inline constexpr int maxXMLAttributes = 256;

struct XMLDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XMLDoc = std::unique_ptr<xmlDoc, XMLDocFree>;

struct XMLParseOptions {
  // Read the bytes as UTF-8 whatever encoding the declaration names.
  bool force_utf8 = false;
  // Drop text nodes that hold only white space.
  bool drop_blanks = false;
  // When set, receives the byte offset in `bytes` just after the root
  // element's end tag (where an enveloped signature goes in), or nothing when
  // the parser converted the bytes from another encoding and offsets into
  // them mean nothing. Not with force_utf8.
  std::optional<size_t>* root_end = nullptr;
};

// Parses `bytes`. A document that is not well-formed is an error whose text
// is libxml2's first complaint with its line ("line 3: Opening and ending
// tag mismatch: a line 1 and b"). A DOCTYPE anywhere is an error wrapping
// ErrDOCTYPE; an element with more than maxXMLAttributes attributes is
// "line N: an element has more than 256 attributes". Both are found before
// libxml2 parses anything, in UTF-8, UTF-16 or UCS-4 bytes.
base::Result<XMLDoc> ParseXML(std::string_view bytes, const XMLParseOptions& options = {});

// What ParseXML refuses before libxml2 sees the bytes.
struct MarkupFault {
  int line = 1;          // where it starts
  bool doctype = false;  // a DOCTYPE; else more than maxXMLAttributes on one element
};

// The check ParseXML makes before libxml2 sees `bytes` (read as UTF-8, or
// in UTF-16 or UCS-4 when the first bytes say so and `as_utf8` is false),
// for callers that hand a document to another program. Anything else,
// well-formed or not, passes (nullopt).
std::optional<MarkupFault> CheckMarkup(std::string_view bytes, bool as_utf8 = false);

struct XMLReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using XMLReader = std::unique_ptr<xmlTextReader, XMLReaderFree>;

// A streaming reader over `bytes` (which must outlive it), for documents too
// large for a tree (DGI's list of electronic emisores), with ParseXML's safe
// options and its check before libxml2 (a DOCTYPE or an attribute flood is
// refused at once). The first error's text, worded as ParseXML words it, is
// kept in `*first_error`, which must outlive the reader.
base::Result<XMLReader> NewXMLReader(std::string_view bytes, std::string* first_error);

// The encoding named by the XML declaration at the start of `bytes` (after
// a UTF-8 byte order mark, if any), as written; "" when there is no
// declaration or it names none. Readers that accept only UTF-8 check it
// before ParseXML, which would otherwise convert from the declared encoding.
std::string DeclaredEncoding(std::string_view bytes);

// The element's local name ("Nro" for <ns0:Nro>).
std::string_view LocalName(const xmlNode* node);
// The element's namespace URI, or "".
std::string_view NamespaceURI(const xmlNode* node);
// The root element, or nullptr.
xmlNode* Root(const XMLDoc& doc);
// The first child element with local name `name`, or nullptr.
xmlNode* Child(const xmlNode* parent, std::string_view name);
// The last child element with local name `name` (a repeated single element
// reads as its last occurrence), or nullptr.
xmlNode* LastChild(const xmlNode* parent, std::string_view name);
// Every child element with local name `name`, in document order (all child
// elements when `name` is empty).
std::vector<xmlNode*> Children(const xmlNode* parent, std::string_view name = {});
// The element reached by following local names from `parent` (last
// occurrence at each step), or nullptr.
xmlNode* Path(const xmlNode* parent, std::initializer_list<std::string_view> names);
// The text content of `node` (all descendant text and CDATA), "" for nullptr.
std::string Text(const xmlNode* node);
// The text of the child reached by `names`, "" when absent.
std::string PathText(const xmlNode* parent, std::initializer_list<std::string_view> names);
// The value of attribute `name` (no namespace), or "" when absent. Entity
// references are skipped, never expanded, as in Text.
std::string Attr(const xmlNode* node, std::string_view name);

}  // namespace tesk::sys
