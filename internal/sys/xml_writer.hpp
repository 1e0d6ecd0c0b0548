// The writer of the XML documents tesk produces itself (CFE, sobres,
// reports, answers, SOAP requests), whose bytes are fixed: an element per
// line indented two spaces per level (or everything on one line), text-only
// elements on one line, empty elements as a start tag followed by an end
// tag, never self-closing. libxml2's serialiser writes other bytes, so these
// documents never go through it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesk::sys {

// Whether XML 1.0 allows the character (production Char).
bool IsXMLChar(char32_t r);

// Appends `s` escaped as XML text or attribute value: & < > " ' tab LF CR
// as references (&amp; &lt; &gt; &#34; &#39; &#x9; &#xA; &#xD;), each byte
// that is not valid UTF-8 and each character XML does not allow as U+FFFD;
// nothing else is escaped.
void AppendEscaped(std::string& out, std::string_view s);
std::string Escape(std::string_view s);

using XMLAttrs = std::vector<std::pair<std::string_view, std::string_view>>;

class XMLWriter {
 public:
  enum class Layout { kIndented, kCompact };
  explicit XMLWriter(Layout layout = Layout::kIndented) : layout_(layout) {}

  // The declaration line <?xml version="1.0" encoding="UTF-8"?> (and, when
  // indented, a line feed).
  void Declaration();
  // Opens an element; attribute values are escaped.
  void Open(std::string_view name, const XMLAttrs& attrs = {});
  // Closes the innermost open element.
  void Close();
  // An element holding only `text` (escaped).
  void Leaf(std::string_view name, std::string_view text);
  // A leaf written only when `text` is not empty.
  void LeafIfSet(std::string_view name, std::string_view text) {
    if (!text.empty()) Leaf(name, text);
  }
  // `text` as the open element's text in CDATA sections, so that a whole
  // document travels unescaped; a "]]>" inside is split across two
  // sections.
  void CData(std::string_view text);
  // Room for `n` bytes in all, so that a large document is written into one
  // buffer.
  void Reserve(size_t n) { out_.reserve(n); }
  // Appends a line feed (the final one of an indented document).
  void Newline() { out_ += '\n'; }

  size_t depth() const { return stack_.size(); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void StartLine();

  Layout layout_;
  std::string out_;
  struct Open_ {
    std::string name;
    bool has_children = false;
  };
  std::vector<Open_> stack_;
};

}  // namespace tesk::sys
