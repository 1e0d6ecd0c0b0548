#include "internal/sys/xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "internal/base/format.hpp"

namespace tesk::sys {
namespace {

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const {
    xmlClearNodeInfoSeq(&c->node_seq);  // xmlFreeParserCtxt leaves recorded positions
    xmlFreeParserCtxt(c);
  }
};

// No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or
// XML_PARSE_HUGE: entities stay unexpanded and nothing outside the bytes is
// ever read.
constexpr int kSafeFlags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2's complaint with its line ("line 3: ...").
std::string errorText(const xmlError* err) {
  std::string msg = err && err->message ? err->message : "not well-formed";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (err && err->line > 0) return base::Format("line %d: %s", err->line, msg);
  return msg;
}

void keepFirstError(void* arg, xmlError* err) {
  auto* msg = static_cast<std::string*>(arg);
  if (!msg->empty() || err == nullptr || err->level < XML_ERR_ERROR) return;
  *msg = errorText(err);
}

// ParseXML recording node positions, for the root's end offset.
base::Result<XMLDoc> parseRecording(std::string_view bytes, int flags, std::optional<size_t>& root_end) {
  root_end.reset();
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
      xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!ctxt) return base::Fail(base::Error("XML parser: out of memory"));
  xmlCtxtUseOptions(ctxt.get(), flags);
  ctxt->record_info = 1;
  xmlParseDocument(ctxt.get());
  XMLDoc doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (!doc || !ctxt->wellFormed) return base::Fail(base::Error(errorText(xmlCtxtGetLastError(ctxt.get()))));
  const bool converted = ctxt->input && ctxt->input->buf && ctxt->input->buf->encoder;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root != nullptr && !converted) {
    if (const xmlParserNodeInfo* info = xmlParserFindNodeInfo(ctxt.get(), root)) root_end = info->end_pos;
  }
  return doc;
}

std::string_view AsView(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

}  // namespace

base::Result<XMLDoc> ParseXML(std::string_view bytes, const XMLParseOptions& options) {
  int flags = kSafeFlags;
  if (options.drop_blanks) flags |= XML_PARSE_NOBLANKS;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return base::Fail(base::Error("XML document too large"));
  }
  if (options.root_end != nullptr) return parseRecording(bytes, flags, *options.root_end);
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return base::Fail(base::Error("XML parser: out of memory"));
  xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                                  nullptr, options.force_utf8 ? "UTF-8" : nullptr, flags);
  if (doc == nullptr || !ctxt->wellFormed) {
    if (doc) xmlFreeDoc(doc);
    return base::Fail(base::Error(errorText(xmlCtxtGetLastError(ctxt.get()))));
  }
  return XMLDoc(doc);
}

base::Result<XMLReader> NewXMLReader(std::string_view bytes, std::string* first_error) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return base::Fail(base::Error("XML document too large"));
  XMLReader reader(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kSafeFlags));
  if (!reader) return base::Fail(base::Error("XML reader: out of memory"));
  xmlTextReaderSetStructuredErrorHandler(reader.get(), keepFirstError, first_error);
  return reader;
}

std::string DeclaredEncoding(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (!bytes.starts_with("<?xml") || bytes.size() < 6 || !space(bytes[5])) return "";
  size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return "";
  std::string_view decl = bytes.substr(5, end - 5);
  // Pseudo-attributes: name, optional blanks, '=', optional blanks, a quoted value.
  size_t i = 0;
  while (i < decl.size()) {
    while (i < decl.size() && space(decl[i])) ++i;
    size_t name_start = i;
    while (i < decl.size() && !space(decl[i]) && decl[i] != '=') ++i;
    std::string_view name = decl.substr(name_start, i - name_start);
    while (i < decl.size() && space(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') return "";
    ++i;
    while (i < decl.size() && space(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "";
    char quote = decl[i++];
    size_t close = decl.find(quote, i);
    if (close == std::string_view::npos) return "";
    if (name == "encoding") return std::string(decl.substr(i, close - i));
    i = close + 1;
  }
  return "";
}

std::string_view LocalName(const xmlNode* node) { return node ? AsView(node->name) : ""; }

std::string_view NamespaceURI(const xmlNode* node) {
  return node && node->ns ? AsView(node->ns->href) : "";
}

xmlNode* Root(const XMLDoc& doc) { return doc ? xmlDocGetRootElement(doc.get()) : nullptr; }

xmlNode* Child(const xmlNode* parent, std::string_view name) {
  if (!parent) return nullptr;
  for (xmlNode* n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && LocalName(n) == name) return n;
  }
  return nullptr;
}

xmlNode* LastChild(const xmlNode* parent, std::string_view name) {
  xmlNode* found = nullptr;
  if (!parent) return nullptr;
  for (xmlNode* n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && LocalName(n) == name) found = n;
  }
  return found;
}

std::vector<xmlNode*> Children(const xmlNode* parent, std::string_view name) {
  std::vector<xmlNode*> out;
  if (!parent) return out;
  for (xmlNode* n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && (name.empty() || LocalName(n) == name)) out.push_back(n);
  }
  return out;
}

xmlNode* Path(const xmlNode* parent, std::initializer_list<std::string_view> names) {
  const xmlNode* at = parent;
  for (std::string_view name : names) {
    at = LastChild(at, name);
    if (!at) return nullptr;
  }
  return const_cast<xmlNode*>(at);
}

namespace {

// Text and CDATA below `node`, in document order. Entity references are
// skipped, never expanded: a hostile DOCTYPE cannot make the text grow.
void AppendText(const xmlNode* node, std::string& out, int depth) {
  if (depth > 256) return;
  for (const xmlNode* n = node->children; n; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      out += AsView(n->content);
    } else if (n->type == XML_ELEMENT_NODE) {
      AppendText(n, out, depth + 1);
    }
  }
}

}  // namespace

std::string Text(const xmlNode* node) {
  if (!node) return "";
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
    return std::string(AsView(node->content));
  }
  std::string out;
  AppendText(node, out, 0);
  return out;
}

std::string PathText(const xmlNode* parent, std::initializer_list<std::string_view> names) {
  return Text(Path(parent, names));
}

std::string Attr(const xmlNode* node, std::string_view name) {
  if (!node) return "";
  std::string key(name);
  xmlChar* v = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(key.c_str()));
  std::string out(AsView(v));
  xmlFree(v);
  return out;
}

}  // namespace tesk::sys
