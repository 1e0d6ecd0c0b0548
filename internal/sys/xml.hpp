// Reading outside XML (DGI's answers, CAE files, other emisores' sobres,
// received mail) into a libxml2 tree, safely: never the network, never
// external entities or a DTD, no expansion of entities beyond the
// predefined ones and character references, libxml2's size limits kept.
// Every reader of outside XML goes through ParseXML. The helpers below
// match elements by local name, whatever their prefix or namespace.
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
// tag mismatch: a line 1 and b").
base::Result<XMLDoc> ParseXML(std::string_view bytes, const XMLParseOptions& options = {});

struct XMLReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using XMLReader = std::unique_ptr<xmlTextReader, XMLReaderFree>;

// A streaming reader over `bytes` (which must outlive it), for documents too
// large for a tree (DGI's list of electronic emisores), with ParseXML's safe
// options. The first error's text, worded as ParseXML words it, is kept in
// `*first_error`, which must outlive the reader.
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
// The value of attribute `name` (no namespace), or "" when absent.
std::string Attr(const xmlNode* node, std::string_view name);

}  // namespace tesk::sys
