/*
 * Parses outside XML into a libxml2 tree or a streaming reader, but only after a byte scan refuses
 * any DOCTYPE and any start tag with too many quoted values, then offers lookups by local name
 * over the tree. ParseXML and NewXMLReader both call CheckMarkup first. CheckMarkup narrows UTF-16
 * or UCS-4 input to one byte per code unit so that scanMarkup can search for ASCII markup.
 * ParseXML then takes one of two paths: parseRecording when the caller wants the root's end
 * offset, or otherwise a fresh context whose internalSubset callback stops the parser if a DOCTYPE
 * still arrives. errorText words every libxml2 failure, and the tree helpers walk children and
 * properties without expanding entity references.
 */
#include "internal/sys/xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/base/format.hpp"

namespace tesk::sys {
namespace {

// Deleter for every parser context here; the node-info sequence is cleared before the context
// itself is freed.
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
  // A null error or a null message falls back to a generic text, and trailing newlines and spaces
  // are trimmed so that the line prefix reads as one sentence.
  std::string msg = err && err->message ? err->message : "not well-formed";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  // A line that is not positive is left out, and the message is returned bare.
  if (err && err->line > 0) return base::Format("line %d: %s", err->line, msg);
  return msg;
}

// Structured error handler for the reader. It keeps in the string passed as arg only the first
// message of level XML_ERR_ERROR or worse, ignoring warnings and every later error.
void keepFirstError(void* arg, xmlError* err) {
  auto* msg = static_cast<std::string*>(arg);
  if (!msg->empty() || err == nullptr || err->level < XML_ERR_ERROR) return;
  *msg = errorText(err);
}

// ParseXML recording node positions, for the root's end offset.
base::Result<XMLDoc> parseRecording(std::string_view bytes, int flags, std::optional<size_t>& root_end) {
  // Cleared first so that a failed parse or a converted-encoding parse leaves root_end empty
  // rather than holding a stale value.
  root_end.reset();
  // The cast to int depends on ParseXML having refused sizes above INT32_MAX.
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
      xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!ctxt) return base::Fail(base::Error("XML parser: out of memory"));
  xmlCtxtUseOptions(ctxt.get(), flags);
  // Makes the parser record each node's start and end byte positions in ctxt->node_seq, which
  // xmlParserFindNodeInfo reads below and CtxtFree clears.
  ctxt->record_info = 1;
  xmlParseDocument(ctxt.get());
  // The tree is taken out of the context before any check, so the XMLDoc frees it on every return
  // path, including the failure just below.
  XMLDoc doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (!doc || !ctxt->wellFormed) return base::Fail(base::Error(errorText(xmlCtxtGetLastError(ctxt.get()))));
  // An encoder on the input buffer means libxml2 decoded the bytes, so end_pos counts positions in
  // the decoded text rather than in `bytes`; in that case root_end stays empty.
  const bool converted = ctxt->input && ctxt->input->buf && ctxt->input->buf->encoder;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root != nullptr && !converted) {
    // end_pos is the offset just past the root's end tag, for example 11 for "<a><b/></a>\n",
    // which is before the trailing newline.
    if (const xmlParserNodeInfo* info = xmlParserFindNodeInfo(ctxt.get(), root)) root_end = info->end_pos;
  }
  return doc;
}

// libxml2 strings are NUL-terminated; a null pointer becomes an empty view so that callers need
// not check.
std::string_view AsView(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The DOCTYPE is refused before anything in it is read; the pre-check in
// CheckMarkup finds it first, this stops libxml2 should it still meet one.
void refuseDOCTYPE(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  // ParseXML stores a pointer to its local flag in _private before reading, and this callback sets
  // that flag.
  auto* ctxt = static_cast<xmlParserCtxt*>(user);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

// `bytes` with each code unit as one byte (units above 0x7F as 'x'), when
// the first bytes say UTF-16 or UCS-4, as libxml2 detects them; nullopt for
// UTF-8 and every other encoding that keeps ASCII as it is.
std::optional<std::string> narrowed(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.starts_with(p); };
  using namespace std::string_view_literals;
  int width = 1;
  bool big = false;
  // The four-byte patterns are tested before the two-byte ones because the UCS-4 little-endian
  // mark FF FE 00 00 also begins with the UTF-16 mark FF FE.
  if (starts("\0\0\xFE\xFF"sv) || starts("\0\0\0<"sv)) {
    width = 4, big = true;
  } else if (starts("\xFF\xFE\0\0"sv) || starts("<\0\0\0"sv)) {
    width = 4;
  } else if (starts("\xFE\xFF"sv) || starts("\0<"sv)) {
    width = 2, big = true;
  } else if (starts("\xFF\xFE"sv) || starts("<\0"sv)) {
    width = 2;
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(b.size() / static_cast<size_t>(width));
  // Trailing bytes that do not fill a whole unit are dropped; for example, 5 bytes at width 2 give
  // 2 characters.
  for (size_t i = 0; i + static_cast<size_t>(width) <= b.size(); i += static_cast<size_t>(width)) {
    uint32_t unit = 0;
    for (int k = 0; k < width; ++k) {
      // Builds the unit most significant byte first. Big-endian takes the bytes in order, and
      // little-endian takes them from the unit's last byte back, so the little-endian pair 3C 00
      // gives 0x003C.
      const auto byte = static_cast<unsigned char>(b[i + static_cast<size_t>(big ? k : width - 1 - k)]);
      unit = (unit << 8) | byte;
    }
    // A non-ASCII unit becomes 'x', which is neither '<', '>', a quote nor a newline, so the scan
    // and lineAt see the same markup and lines.
    out += unit < 0x80 ? static_cast<char>(unit) : 'x';
  }
  return out;
}

int lineAt(std::string_view s, size_t pos) {
  return 1 + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// One pass over the markup: comments, CDATA sections and processing
// instructions are skipped whole, each start tag's quoted values counted.
// Whatever is not well-formed is left to libxml2.
std::optional<MarkupFault> scanMarkup(std::string_view s) {
  size_t i = 0;
  // Returns the offset just after the next `end` at or after `from`, or s.size() when there is
  // none, which ends the outer loop.
  auto skipPast = [&](std::string_view end, size_t from) {
    const size_t at = s.find(end, from);
    return at == std::string_view::npos ? s.size() : at + end.size();
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = s.substr(i);
    // Comments, CDATA and processing instructions are jumped over whole, so a "<!DOCTYPE" or
    // quotes inside them count for nothing.
    if (rest.starts_with("<!--")) {
      i = skipPast("-->", i + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      i = skipPast("]]>", i + 9);
    } else if (rest.starts_with("<?")) {
      i = skipPast("?>", i + 2);
    } else if (rest.starts_with("<!DOCTYPE")) {
      // A DOCTYPE ends the scan at once. The line is kept, although markupError reports only
      // ErrDOCTYPE.
      return MarkupFault{lineAt(s, i), true};
    } else if (rest.starts_with("<!") || rest.starts_with("</")) {
      // Other declarations and end tags skip just their two opening characters, and the search for
      // the next '<' resumes from there.
      i += 2;
    } else {
      // A start tag. Every quoted value up to the first unquoted '>' or '<' is counted, and each
      // value is jumped to its closing quote, so a="v>" is one value and does not end the tag.
      int values = 0;
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '>' && s[j] != '<'; ++j) {
        if (s[j] != '"' && s[j] != '\'') continue;
        const size_t close = s.find(s[j], j + 1);
        // An unclosed quote ends the scan with no fault, and the document is left to libxml2.
        if (close == std::string_view::npos) return std::nullopt;
        // Values are counted, not names, so the 257th value stops the scan and a tag with exactly
        // 256 attributes passes.
        if (++values > maxXMLAttributes) return MarkupFault{lineAt(s, i), false};
        j = close;
      }
      // i lands on the '>' or '<' that ended the tag, or on s.size(); a '<' there is found again
      // as the next markup.
      i = j;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A DOCTYPE wraps the ErrDOCTYPE sentinel so that base::Is can match it; too many attributes gives
// a line-numbered message with no sentinel.
base::Error markupError(const MarkupFault& fault) {
  if (fault.doctype) return base::Error(ErrDOCTYPE);
  return base::Error(base::Format("line %d: an element has more than %d attributes", fault.line, maxXMLAttributes));
}

}  // namespace

std::optional<MarkupFault> CheckMarkup(std::string_view bytes, bool as_utf8) {
  // With as_utf8 set, the bytes are scanned as they are even if they begin like UTF-16, the way
  // ParseXML then has libxml2 read them.
  if (!as_utf8) {
    if (auto wide = narrowed(bytes)) return scanMarkup(*wide);
  }
  return scanMarkup(bytes);
}

base::Result<XMLDoc> ParseXML(std::string_view bytes, const XMLParseOptions& options) {
  int flags = kSafeFlags;
  if (options.drop_blanks) flags |= XML_PARSE_NOBLANKS;
  // Sizes reach libxml2 as int, so anything above INT32_MAX is refused before the casts below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return base::Fail(base::Error("XML document too large"));
  }
  // libxml2 cannot even start on nothing, and says it ran out of memory.
  if (bytes.empty()) return base::Fail(base::Error("the document is empty"));
  // The scan runs before either parse path, so the recording path gets the same DOCTYPE and
  // attribute checks.
  if (auto fault = CheckMarkup(bytes, options.force_utf8)) return base::Fail(markupError(*fault));
  // With root_end set, parseRecording parses the bytes and fills the offset; the header rules out
  // combining this with force_utf8.
  if (options.root_end != nullptr) return parseRecording(bytes, flags, *options.root_end);
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return base::Fail(base::Error("XML parser: out of memory"));
  // The flag lives in this frame and reaches refuseDOCTYPE through _private; it is read only after
  // xmlCtxtReadMemory returns.
  bool doctype = false;
  ctxt->_private = &doctype;
  // Replacing the SAX internalSubset callback makes libxml2 call refuseDOCTYPE when it meets a
  // DOCTYPE in bytes that narrowed does not convert.
  ctxt->sax->internalSubset = refuseDOCTYPE;
  xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                                  nullptr, options.force_utf8 ? "UTF-8" : nullptr, flags);
  // A stopped parse may still hand back a tree, which is freed before the sentinel error is
  // returned.
  if (doctype) {
    if (doc) xmlFreeDoc(doc);
    return base::Fail(base::Error(ErrDOCTYPE));
  }
  // wellFormed is checked as well as the tree, so a tree returned from a broken document is still
  // refused.
  if (doc == nullptr || !ctxt->wellFormed) {
    if (doc) xmlFreeDoc(doc);
    return base::Fail(base::Error(errorText(xmlCtxtGetLastError(ctxt.get()))));
  }
  return XMLDoc(doc);
}

base::Result<XMLReader> NewXMLReader(std::string_view bytes, std::string* first_error) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return base::Fail(base::Error("XML document too large"));
  // Scanned as UTF-8 unless the first bytes say UTF-16 or UCS-4, the same default that ParseXML
  // uses.
  if (auto fault = CheckMarkup(bytes)) return base::Fail(markupError(*fault));
  XMLReader reader(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kSafeFlags));
  if (!reader) return base::Fail(base::Error("XML reader: out of memory"));
  // From here, libxml2 errors reach keepFirstError as the caller advances the reader, not while it
  // is created.
  xmlTextReaderSetStructuredErrorHandler(reader.get(), keepFirstError, first_error);
  return reader;
}

std::string DeclaredEncoding(std::string_view bytes) {
  // Only a UTF-8 byte order mark is stripped; UTF-16 bytes never start with "<?xml", so they yield
  // "".
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // "<?xml" must be followed by white space, so "<?xml-stylesheet ..." is not taken for a
  // declaration.
  if (!bytes.starts_with("<?xml") || bytes.size() < 6 || !space(bytes[5])) return "";
  size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return "";
  // decl holds what lies between "<?xml" and the first "?>".
  std::string_view decl = bytes.substr(5, end - 5);
  // Pseudo-attributes: name, optional blanks, '=', optional blanks, a quoted value.
  size_t i = 0;
  while (i < decl.size()) {
    while (i < decl.size() && space(decl[i])) ++i;
    size_t name_start = i;
    while (i < decl.size() && !space(decl[i]) && decl[i] != '=') ++i;
    std::string_view name = decl.substr(name_start, i - name_start);
    while (i < decl.size() && space(decl[i])) ++i;
    // A name not followed by '=' and a quoted value ends the search with "".
    if (i >= decl.size() || decl[i] != '=') return "";
    ++i;
    while (i < decl.size() && space(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "";
    char quote = decl[i++];
    size_t close = decl.find(quote, i);
    if (close == std::string_view::npos) return "";
    // The first encoding pseudo-attribute wins, and its value is returned as written, case
    // included, for example 'utf-8'.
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
  // Each match overwrites found, so the last one wins.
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
    // An empty name matches every child element; text, comments and other node types are never
    // included.
    if (n->type == XML_ELEMENT_NODE && (name.empty() || LocalName(n) == name)) out.push_back(n);
  }
  return out;
}

// Each step takes the last match, so {"N"} on <R><a:N>1</a:N><N>2</N></R> reaches the second N. An
// empty list returns parent itself.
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
  // Recursion stops once depth passes 256, so text nested deeper than that below node is left out
  // and the stack stays bounded.
  if (depth > 256) return;
  for (const xmlNode* n = node->children; n; n = n->next) {
    // Entity references, comments and processing instructions fall through both branches and add
    // nothing.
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
  // A text or CDATA node is its own content; any other node gathers its descendants' text, and an
  // element without text gives "".
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
    return std::string(AsView(node->content));
  }
  std::string out;
  AppendText(node, out, 0);
  return out;
}

std::string PathText(const xmlNode* parent, std::initializer_list<std::string_view> names) {
  // An empty names list reads parent's own text.
  return Text(Path(parent, names));
}

std::string Attr(const xmlNode* node, std::string_view name) {
  if (!node || node->type != XML_ELEMENT_NODE) return "";
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    // Namespaced attributes are skipped, so in <r a="x" p:a="other"/> only the unprefixed a
    // matches.
    if (a->ns != nullptr || AsView(a->name) != name) continue;
    std::string out;
    for (const xmlNode* n = a->children; n; n = n->next) {
      // Only text children are joined, and character and predefined references arrive as text, so
      // "x &amp; &#x41;&lt;" reads as "x & A<".
      if (n->type == XML_TEXT_NODE) out += AsView(n->content);
    }
    // The first match is returned; an empty value gives "", just as an absent attribute does.
    return out;
  }
  return "";
}

}  // namespace tesk::sys
