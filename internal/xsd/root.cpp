/*
 * Finds a document's root element, and the local name of the start element after it, with a small
 * forward tokenizer rather than a full XML parser. readRoot first turns UTF-16 input into UTF-8
 * through fromUTF16, then loops over a Reader: text and markup are skipped, the first start tag
 * becomes the root, and end tags are matched against a stack of open names. The next start tag met
 * supplies first_child. The root's namespace is resolved only from its own xmlns attributes.
 * Reader keeps only the first error, which is the message readRoot returns when no root was found.
 */
#include "internal/xsd/root.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::xsd {
namespace {

// The fixed namespace of the xml prefix, which is bound without any declaration.
constexpr std::string_view xmlNamespace = "http://www.w3.org/XML/1998/namespace";

// A qualified name split at a colon. resolve overwrites space in place, so the same field holds a
// prefix before resolution and a namespace after.
struct Name {
  std::string space;  // the prefix as written, then its namespace once resolved
  std::string local;
};

struct Attr {
  Name name;
  std::string value;
};

// raw keeps the full qualified name because end tags are matched by their written text, not by
// resolved namespace.
struct StartTag {
  std::string raw;  // the name as written
  Name name;
  std::vector<Attr> attrs;
};

// Bytes are checked one at a time, and every byte from 0x80 up is accepted, so multibyte UTF-8
// names pass without decoding. A digit, '.' or '-' may continue a name but not start one, which is
// why "<1a/>" fails.
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-' || c >= 0x80;
}
bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits only when the colon has text on both sides. "ns0:CFE" gives {ns0, CFE}, while ":a", "a:"
// and "a" keep the whole string as the local name with an empty prefix.
Name splitName(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > s.size() - 2) return {"", std::string(s)};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// A forward reader over the bytes that counts lines and keeps the first
// syntax error.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool eof() const { return pos_ >= s_.size(); }
  int line() const { return line_; }
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

  // Records a message only on the first failure, with the line current at that moment, and always
  // returns false so callers can write "return fail(...)".
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = base::Format("XML syntax error on line %d: %s", line_, what);
    return false;
  }
  bool unexpectedEOF() { return fail("unexpected EOF"); }

  // peek and next index without bounds checks; callers test eof() first.
  char peek() const { return s_[pos_]; }
  // Every advance goes through next so that line_ counts each newline consumed, which is why skip
  // steps one byte at a time.
  char next() {
    const char c = s_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }
  // substr clamps at the end of the input, so near EOF a shorter slice simply compares unequal.
  bool lookingAt(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
  void skip(size_t n) {
    while (n-- > 0 && !eof()) next();
  }
  void skipSpace() {
    while (!eof() && isSpace(peek())) next();
  }
  // Consumes everything up to and including `end`.
  bool skipPast(std::string_view end) {
    const size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) {
      skip(s_.size() - pos_);
      return unexpectedEOF();
    }
    skip(at + end.size() - pos_);
    return true;
  }

  // Returns false without consuming when the next byte cannot start a name, so the caller reports
  // which name was expected.
  bool readName(std::string& out) {
    if (eof() || !isNameStart(static_cast<unsigned char>(peek()))) return false;
    const size_t start = pos_;
    while (!eof() && isNameByte(static_cast<unsigned char>(peek()))) next();
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Text up to the next '<' (or the end), left unread.
  void skipText() {
    while (!eof() && peek() != '<') next();
  }

  // A comment, processing instruction, CDATA section or directive, with the
  // "<" already seen and not consumed. False on a syntax error.
  bool skipMarkup() {
    if (lookingAt("<?")) return skipPast("?>");
    if (lookingAt("<!--")) {
      skip(4);
      // After "<!--", the first "--" must begin "-->"; any other "--" is an error, while a lone
      // '-' such as the one in "a -> comment" is accepted.
      const size_t at = s_.find("--", pos_);
      if (at == std::string_view::npos) {
        skip(s_.size() - pos_);
        return unexpectedEOF();
      }
      skip(at - pos_);
      if (!lookingAt("-->")) return fail(R"(invalid sequence "--" not allowed in comments)");
      skip(3);
      return true;
    }
    if (lookingAt("<![CDATA[")) return skipPast("]]>");
    // A directive such as <!DOCTYPE ...>: nested <...> and quoted text.
    skip(2);
    // Past "<!", depth counts nested '<' such as an internal subset's declarations, and quotes
    // hide brackets. So in "<!DOCTYPE x [<!ENTITY e \">\">]>" the quoted '>' is ignored, the
    // ENTITY's '>' closes depth 1, and the final '>' ends the directive.
    int depth = 0;
    char quote = 0;
    while (!eof()) {
      const char c = next();
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth == 0) return true;
        --depth;
      }
    }
    return unexpectedEOF();
  }

  // An end tag "</name>", the "<" not consumed.
  bool readEndTag(std::string& name) {
    // Skips "</"; only whitespace may come between the name and '>'.
    skip(2);
    if (!readName(name)) return fail("expected element name after </");
    skipSpace();
    if (eof()) return unexpectedEOF();
    if (next() != '>') return fail("invalid characters between </" + name + " and >");
    return true;
  }

  // A start tag, the "<" not consumed; `empty` tells "<a/>".
  bool readStartTag(StartTag& tag, bool& empty) {
    // Attributes are kept in order, with prefixes split but not resolved; resolve later searches
    // them for xmlns bindings.
    skip(1);
    if (!readName(tag.raw)) return fail("expected element name after <");
    tag.name = splitName(tag.raw);
    empty = false;
    for (;;) {
      skipSpace();
      if (eof()) return unexpectedEOF();
      const char c = peek();
      if (c == '/') {
        next();
        if (eof()) return unexpectedEOF();
        if (next() != '>') return fail("expected /> in element");
        empty = true;
        return true;
      }
      if (c == '>') {
        next();
        return true;
      }
      std::string attr;
      if (!readName(attr)) return fail("expected attribute name in element");
      skipSpace();
      if (eof()) return unexpectedEOF();
      if (next() != '=') return fail("attribute name without = in element");
      skipSpace();
      if (eof()) return unexpectedEOF();
      const char quote = next();
      if (quote != '"' && quote != '\'') return fail("unquoted or missing attribute value in element");
      std::string value;
      if (!readQuoted(quote, value)) return false;
      tag.attrs.push_back({splitName(attr), std::move(value)});
    }
  }

 private:
  // Copies the value while decoding references: the five predefined names, and decimal or "#x"
  // hexadecimal character references up to 0x10FFFF, which are appended through base::AppendRune.
  // Only a lowercase x marks hexadecimal. Anything else, or a ';' more than 32 bytes away, fails.
  // For example, "&#x2f;" appends '/'.
  bool readQuoted(char quote, std::string& value) {
    while (!eof()) {
      const char c = next();
      if (c == quote) return true;
      if (c == '<') return fail("unescaped < inside quoted string");
      if (c != '&') {
        value += c;
        continue;
      }
      const size_t semi = s_.find(';', pos_);
      if (semi == std::string_view::npos || semi - pos_ > 32) return fail("invalid character entity &");
      const std::string_view ref = s_.substr(pos_, semi - pos_);
      static const std::map<std::string_view, std::string_view> named = {
          {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
      if (auto it = named.find(ref); it != named.end()) {
        value += it->second;
      } else if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        uint32_t code = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || code > 0x10FFFF) {
          return fail("invalid character entity &" + std::string(ref) + ";");
        }
        base::AppendRune(value, static_cast<char32_t>(code));
      } else {
        return fail("invalid character entity &" + std::string(ref) + ";");
      }
      // pos_ still stands just after '&', so skipping the reference and its ';' resumes after the
      // entity.
      skip(ref.size() + 1);
    }
    return unexpectedEOF();
  }

  // The whole input, viewed and not owned. It must outlive the Reader, as the converted buffer in
  // readRoot does.
  std::string_view s_;
  size_t pos_ = 0;
  // The 1-based line of pos_, raised by next on each '\n'.
  int line_ = 1;
  std::string error_;
};

// The element's namespace from its own xmlns attributes: a default
// namespace for an unprefixed name, the bound namespace for a prefix (an
// unbound prefix stands for itself).
void resolve(Name& name, const std::vector<Attr>& attrs) {
  // A name with the xmlns prefix is itself a declaration and keeps its prefix.
  if (name.space == "xmlns") return;
  if (name.space == "xml") {
    name.space = xmlNamespace;
    return;
  }
  // Only the element's own attributes are searched. An unprefixed name with no default declaration
  // keeps an empty space.
  for (const auto& a : attrs) {
    const bool binds = name.space.empty() ? (a.name.space.empty() && a.name.local == "xmlns")
                                          : (a.name.space == "xmlns" && a.name.local == name.space);
    if (binds) {
      name.space = a.value;
      return;
    }
  }
}

// The document as UTF-8 when it is in UTF-16, which libxml2 tells by its
// byte-order mark or by "<" as its first code unit; nullopt for every
// encoding that keeps ASCII as it is. A unit that is no character reads as
// U+FFFD: this is only a first look, and xmllint judges the bytes.
std::optional<std::string> fromUTF16(std::string_view b) {
  using namespace std::string_view_literals;
  bool big = false;
  size_t at = 0;
  // A big-endian mark, or a zero byte before '<', means big endian. The little-endian mark, or '<'
  // followed by a zero byte, means little endian.
  if (b.starts_with("\xFE\xFF"sv) || b.starts_with("\0<"sv)) {
    big = true;
  } else if (!b.starts_with("\xFF\xFE"sv) && !b.starts_with("<\0"sv)) {
    return std::nullopt;
  }
  // Only a mark is skipped. When detection came from '<', that '<' is the first unit kept.
  if (!b.starts_with("<"sv) && !b.starts_with("\0"sv)) at = 2;
  const auto unit = [&](size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(b[big ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(b[big ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(b.size() / 2);
  // Reads two bytes per unit; a trailing odd byte is dropped.
  for (; at + 1 < b.size(); at += 2) {
    char32_t r = unit(at);
    // A high surrogate joins the next unit only when that unit is a low surrogate: D83C then DF5E
    // gives 0x1F35E. Otherwise each unit is passed on alone.
    if (r >= 0xD800 && r < 0xDC00 && at + 3 < b.size()) {
      const char32_t low = unit(at + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
    }
    base::AppendRune(out, r);
  }
  return out;
}

}  // namespace

base::Result<RootInfo> readRoot(std::string_view document) {
  // The converted text lives in wide until the function returns, so document may safely view it.
  const std::optional<std::string> wide = fromUTF16(document);
  if (wide) document = *wide;
  Reader r(document);
  RootInfo root;
  bool found = false;
  // Holds raw names, and is used only once the root has been found.
  std::vector<std::string> open;  // elements open after the root's start tag
  while (!r.eof()) {
    if (r.peek() != '<') {
      r.skipText();
      continue;
    }
    bool ok = true;
    if (r.lookingAt("<?") || r.lookingAt("<!")) {
      ok = r.skipMarkup();
    } else if (r.lookingAt("</")) {
      std::string name;
      ok = r.readEndTag(name);
      // An end tag before any start tag is always an error.
      if (ok && !found) ok = r.fail("unexpected end element </" + name + ">");
      if (ok && found) {
        // A mismatch after the root breaks the loop with found already set, so the root is still
        // returned with first_child empty, as for "<CFE></b><eTck/>".
        if (open.empty() || open.back() != name) {
          ok = r.fail("element <" + (open.empty() ? name : open.back()) + "> closed by </" + name + ">");
        } else {
          open.pop_back();
        }
      }
    } else {
      StartTag tag;
      bool empty = false;
      ok = r.readStartTag(tag, empty);
      // The second start tag read is the first child, whether it sits inside the root or after the
      // root has closed ("<a></a><b/>" gives b). Its local name is taken unresolved, and the scan
      // stops there.
      if (ok && found) {
        root.first_child = tag.name.local;
        return root;
      }
      if (ok) {
        resolve(tag.name, tag.attrs);
        root.space = tag.name.space;
        root.local = tag.name.local;
        // Taken after the whole start tag is consumed, so a tag spread over lines reports its last
        // line, 4 in the prefixed test case.
        root.line = r.line();
        found = true;
        // A self-closing root opens nothing, so any end tag that follows is reported as a
        // mismatch.
        if (!empty) open.push_back(tag.raw);
      }
    }
    if (!ok) break;
  }
  // Once the root is found, any later error is dropped: first_child stays empty and xmllint
  // reports the real problem.
  if (found) return root;
  if (r.failed()) return base::Fail(base::Error(r.error()));
  return base::Fail(base::Error("document has no root element"));
}

}  // namespace tesk::xsd
