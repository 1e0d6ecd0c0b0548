/*
 * Splits an XML document into tokens that tile the input byte for byte, checking each token's
 * syntax and characters without resolving namespaces, matching end tags or expanding entities.
 * Next looks at the bytes at pos_ and picks one per-kind reader. That reader either advances pos_
 * past its token or returns a Syntax error prefixed with the 1-based line of the fault. scanText
 * is the shared character check: character data is only validated, while attribute values and
 * UnescapeXML also get their references resolved. The first error is kept in failed_ so every
 * later Next returns it again, and line() counts line feeds lazily from where it last stopped.
 */
#include "internal/sys/xml_tokens.hpp"

#include <algorithm>
#include <charconv>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::sys {
namespace {

// The Char production of XML 1.0: tab, line feed, carriage return and the Unicode ranges that
// leave out other C0 controls, surrogates, U+FFFE and U+FFFF.
bool xmlChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every byte 0x80 and above is accepted, so any non-ASCII UTF-8 sequence passes as a name
// character without its code point being checked.
bool nameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool nameChar(unsigned char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Checks the characters of `raw` and, when `out` is given, appends the text
// with its references resolved. The error text is the complaint alone;
// `at`, when given, receives the offset in `raw` of the fault.
base::Status scanText(std::string_view raw, std::string* out, size_t* at = nullptr) {
  size_t i = 0;
  auto fail = [&](std::string what) {
    if (at) *at = i;
    return base::Fail(base::Error(std::move(what)));
  };
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '&') {
      // For text "x & y" no semicolon follows, and the message quotes at most 16 bytes from the
      // '&': "invalid character entity & y (no semicolon)".
      const size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) {
        return fail(base::Format("invalid character entity %s (no semicolon)",
                                 raw.substr(i, std::min<size_t>(raw.size() - i, 16))));
      }
      const std::string_view ref = raw.substr(i + 1, semi - i - 1);
      char32_t r = 0;
      bool ok = true;
      if (ref == "lt") {
        r = '<';
      } else if (ref == "gt") {
        r = '>';
      } else if (ref == "amp") {
        r = '&';
      } else if (ref == "apos") {
        r = '\'';
      } else if (ref == "quot") {
        r = '"';
      } else if (ref.size() > 1 && ref[0] == '#') {
        std::string_view digits = ref.substr(1);
        int base = 10;
        if (digits[0] == 'x') {
          digits.remove_prefix(1);
          base = 16;
        }
        uint32_t v = 0;
        // from_chars must consume every digit without overflow and the value must be an XML
        // character, so "&#0;" and "&#xD800;" are both refused.
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
        ok = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && xmlChar(v);
        r = v;
      } else {
        ok = false;
      }
      if (!ok) return fail(base::Format("invalid character entity &%s;", ref));
      // The resolved character is appended as UTF-8 and scanning resumes after the ';', so
      // "&amp;lt;" yields "&lt;" and is not resolved a second time.
      if (out) base::AppendRune(*out, r);
      i = semi + 1;
      continue;
    }
    // ASCII fast path: a control byte other than tab, LF or CR fails here, byte 0x01 being
    // reported as "U+0001".
    if (c < 0x80) {
      if (!xmlChar(c)) return fail(base::Format("illegal character code U+%04X", c));
      if (out) out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t size = 0;
    // A replacement character reported with size 1 counts as invalid UTF-8; valid sequences are
    // copied as their original bytes.
    const char32_t r = base::DecodeRune(raw, i, &size);
    if (r == base::kReplacementChar && size == 1) return fail("invalid UTF-8");
    if (!xmlChar(r)) return fail(base::Format("illegal character code U+%04X", static_cast<uint32_t>(r)));
    if (out) out->append(raw.substr(i, size));
    i += size;
  }
  return base::Ok();
}

// The value of the pseudo-attribute `name` in the XML declaration's
// content, or "" when it is absent.
std::string_view pseudoAttr(std::string_view inst, std::string_view name) {
  // Reads a key, optional spaces, '=', optional spaces and a quoted value in turn, skipping pairs
  // whose key differs; any text out of this shape ends the search with "", so a pseudo-attribute
  // after a malformed one is not found.
  size_t i = 0;
  while (i < inst.size()) {
    while (i < inst.size() && isSpace(inst[i])) ++i;
    const size_t start = i;
    while (i < inst.size() && inst[i] != '=' && !isSpace(inst[i])) ++i;
    const std::string_view key = inst.substr(start, i - start);
    while (i < inst.size() && isSpace(inst[i])) ++i;
    if (i >= inst.size() || inst[i] != '=') return {};
    ++i;
    while (i < inst.size() && isSpace(inst[i])) ++i;
    if (i >= inst.size() || (inst[i] != '"' && inst[i] != '\'')) return {};
    const char quote = inst[i++];
    // A value runs to the next quote of the same kind, so the other kind may appear inside it.
    const size_t close = inst.find(quote, i);
    if (close == std::string_view::npos) return {};
    if (key == name) return inst.substr(i, close - i);
    i = close + 1;
  }
  return {};
}

}  // namespace

// Only the first colon counts: "a:b:c" has prefix "a" here and local part "b:c" from LocalPart,
// both views into qname.
std::string_view NamePrefix(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string_view LocalPart(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

base::Result<std::string> UnescapeXML(std::string_view raw) {
  std::string out;
  // Reserving raw.size() is enough: each reference is at least as long as the UTF-8 it becomes
  // ("&#9;" is 4 bytes for 1) and other bytes are copied one for one.
  out.reserve(raw.size());
  if (auto st = scanText(raw, &out); !st) return base::Fail(st.error());
  return out;
}

// Counts only the line feeds between the last counted position and pos_, so repeated calls cost
// only the input read since the previous call; this relies on pos_ never moving backwards, and
// every reader only advances it.
int XMLTokenizer::line() {
  line_ += static_cast<int>(std::count(in_.begin() + static_cast<ptrdiff_t>(line_pos_),
                                       in_.begin() + static_cast<ptrdiff_t>(pos_), '\n'));
  line_pos_ = pos_;
  return line_;
}

// Counts from the input's start on each call instead of using line()'s cache, and clamps at to the
// input's end so EOF errors placed at in_.size() name the last line.
base::Error XMLTokenizer::Syntax(std::string_view what, size_t at) {
  at = std::min(at, in_.size());
  const int line = 1 + static_cast<int>(std::count(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at), '\n'));
  return base::Error(base::Format("line %d: %s", line, what));
}

base::Result<bool> XMLTokenizer::Next(XMLToken& tok) {
  // The stored message is returned as a fresh error each time, so a caller looping on Next cannot
  // step past malformed input.
  if (!failed_.empty()) return base::Fail(base::Error(failed_));
  if (pos_ >= in_.size()) return false;
  // tok is reused across calls, so every field a reader may leave unset is cleared first;
  // otherwise a text token would keep the previous start tag's name or attributes.
  tok.name = {};
  tok.attrs.clear();
  tok.empty = false;
  tok.cdata = false;
  tok.encoding = {};
  tok.begin = pos_;
  const std::string_view rest = in_.substr(pos_);
  base::Status st;
  if (rest[0] != '<') {
    st = CharData(tok);
  } else if (rest.starts_with("</")) {
    st = EndTag(tok);
  } else if (rest.starts_with("<?")) {
    st = ProcInst(tok);
  } else if (rest.starts_with("<!--")) {
    st = Comment(tok);
  } else if (rest.starts_with("<![CDATA[")) {
    st = CData(tok);
  } else if (rest.starts_with("<!")) {
    st = Directive(tok);
  } else {
    st = StartTag(tok);
  }
  if (!st) {
    failed_ = st.error().message();
    return base::Fail(st.error());
  }
  // end equals offset() and the next token begins there, which is what lets callers cut tokens out
  // by begin and end.
  tok.end = pos_;
  return true;
}

void XMLTokenizer::SkipSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// Digits, '-' and '.' may follow but not start a name; pos_ stays unchanged when no name starts
// here.
bool XMLTokenizer::Name(std::string_view* out) {
  const size_t start = pos_;
  if (pos_ >= in_.size() || !nameStart(static_cast<unsigned char>(in_[pos_]))) return false;
  while (pos_ < in_.size() && nameChar(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  *out = in_.substr(start, pos_ - start);
  return true;
}

base::Status XMLTokenizer::StartTag(XMLToken& tok) {
  tok.kind = XMLToken::Kind::kStartElement;
  ++pos_;
  if (!Name(&tok.name)) {
    return base::Fail(Syntax(pos_ >= in_.size() ? "unexpected EOF" : "expected element name after <", pos_));
  }
  while (true) {
    // before records pos_ ahead of SkipSpace: if nothing was skipped, as in "<a b='1'c='2'>", pos_
    // == before and the next attribute is refused.
    const size_t before = pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return base::Fail(Syntax("unexpected EOF", pos_));
    if (in_[pos_] == '/') {
      ++pos_;
      if (pos_ >= in_.size()) return base::Fail(Syntax("unexpected EOF", pos_));
      if (in_[pos_] != '>') return base::Fail(Syntax("expected /> in element", pos_));
      ++pos_;
      tok.empty = true;
      return base::Ok();
    }
    if (in_[pos_] == '>') {
      ++pos_;
      return base::Ok();
    }
    if (pos_ == before) return base::Fail(Syntax("expected white space, > or /> after the element's name or an attribute", pos_));
    XMLTokenAttr attr;
    if (!Name(&attr.name)) return base::Fail(Syntax("expected attribute name in element", pos_));
    SkipSpace();
    if (pos_ >= in_.size()) return base::Fail(Syntax("unexpected EOF", pos_));
    if (in_[pos_] != '=') return base::Fail(Syntax("attribute name without = in element", pos_));
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return base::Fail(Syntax("unexpected EOF", pos_));
    const char quote = in_[pos_];
    if (quote != '"' && quote != '\'') return base::Fail(Syntax("unquoted or missing attribute value in element", pos_));
    const size_t start = ++pos_;
    // The value ends at the next matching quote anywhere in the input; when there is none the EOF
    // error is placed at the input's end.
    const size_t close = in_.find(quote, start);
    if (close == std::string_view::npos) return base::Fail(Syntax("unexpected EOF", in_.size()));
    const std::string_view raw = in_.substr(start, close - start);
    // The raw '<' check runs before references are resolved, so an escaped "&lt;" is still allowed
    // in a value.
    if (const size_t lt = raw.find('<'); lt != std::string_view::npos) {
      return base::Fail(Syntax("unescaped < inside attribute value", start + lt));
    }
    attr.value.reserve(raw.size());
    size_t at = 0;
    // scanText's offset is relative to the value, so start is added to point into the input for
    // the line number.
    if (auto st = scanText(raw, &attr.value, &at); !st) return base::Fail(Syntax(st.error().message(), start + at));
    pos_ = close + 1;
    tok.attrs.push_back(std::move(attr));
  }
}

base::Status XMLTokenizer::EndTag(XMLToken& tok) {
  tok.kind = XMLToken::Kind::kEndElement;
  // Skips "</"; white space may follow the name but not precede it, so "</ns:r >" is accepted and
  // "</ a>" fails for lack of a name.
  pos_ += 2;
  if (!Name(&tok.name)) {
    return base::Fail(Syntax(pos_ >= in_.size() ? "unexpected EOF" : "expected element name after </", pos_));
  }
  SkipSpace();
  if (pos_ >= in_.size()) return base::Fail(Syntax("unexpected EOF", pos_));
  if (in_[pos_] != '>') {
    return base::Fail(Syntax(base::Format("invalid characters between </%s and >", tok.name), pos_));
  }
  ++pos_;
  return base::Ok();
}

base::Status XMLTokenizer::Comment(XMLToken& tok) {
  tok.kind = XMLToken::Kind::kComment;
  pos_ += 4;
  // The first "--" after the opening must be the terminator: "<!-- a -- b -->" fails at the inner
  // pair, and a "--" that ends the input counts as EOF.
  const size_t dashes = in_.find("--", pos_);
  if (dashes == std::string_view::npos || dashes + 2 >= in_.size()) {
    return base::Fail(Syntax("unexpected EOF in comment", in_.size()));
  }
  if (in_[dashes + 2] != '>') {
    return base::Fail(Syntax(R"(invalid sequence "--" not allowed in comments)", dashes));
  }
  pos_ = dashes + 3;
  return base::Ok();
}

base::Status XMLTokenizer::CData(XMLToken& tok) {
  tok.kind = XMLToken::Kind::kCharData;
  tok.cdata = true;
  pos_ += 9;
  // The section ends at the first "]]>"; its body is only checked, and tok carries no copy of it.
  const size_t close = in_.find("]]>", pos_);
  if (close == std::string_view::npos) return base::Fail(Syntax("unexpected EOF in CDATA section", in_.size()));
  // Inside CDATA '&' is a plain character: check the characters alone.
  const std::string_view body = in_.substr(pos_, close - pos_);
  // Every byte goes through DecodeRune because '&' and '<' need no treatment here; the error
  // offset pos_ + i is the byte that failed.
  for (size_t i = 0; i < body.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(body, i, &size);
    if ((r == base::kReplacementChar && size == 1) || !xmlChar(r)) {
      return base::Fail(Syntax("illegal character in CDATA section", pos_ + i));
    }
    i += size;
  }
  pos_ = close + 3;
  return base::Ok();
}

base::Status XMLTokenizer::Directive(XMLToken& tok) {
  tok.kind = XMLToken::Kind::kDirective;
  pos_ += 2;
  // depth counts '<' against '>' so nested declarations in an internal subset do not close the
  // directive early. In "<!DOCTYPE r [<!ENTITY e \"<x>\"> <!-- > -->]>" depth goes 1, 2 at
  // <!ENTITY, back to 1 at its '>', and 0 at the final '>', the quoted "<x>" and the comment being
  // skipped whole.
  int depth = 1;
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c == '"' || c == '\'') {
      const size_t close = in_.find(c, pos_ + 1);
      // An unclosed quote, like an unclosed comment below, leaves the loop and reports EOF.
      if (close == std::string_view::npos) break;
      pos_ = close + 1;
      continue;
    }
    // Tested before the '<' count below, so a comment's '<' does not raise depth and its '>' does
    // not lower it.
    if (in_.substr(pos_).starts_with("<!--")) {
      const size_t close = in_.find("-->", pos_ + 4);
      if (close == std::string_view::npos) break;
      pos_ = close + 3;
      continue;
    }
    ++pos_;
    if (c == '<') {
      ++depth;
    } else if (c == '>' && --depth == 0) {
      return base::Ok();
    }
  }
  return base::Fail(Syntax("unexpected EOF in directive", in_.size()));
}

base::Status XMLTokenizer::ProcInst(XMLToken& tok) {
  tok.kind = XMLToken::Kind::kProcInst;
  pos_ += 2;
  // "<?pi-x?>" is accepted because '-' is a name character, while "<?pi!?>" fails the white-space
  // check below.
  if (!Name(&tok.name)) {
    return base::Fail(Syntax(pos_ >= in_.size() ? "unexpected EOF" : "expected target name after <?", pos_));
  }
  // The content runs to the first "?>"; an instruction with no content, as in "<?pi?>", needs no
  // white space.
  const size_t close = in_.find("?>", pos_);
  if (close == std::string_view::npos) return base::Fail(Syntax("unexpected EOF in processing instruction", in_.size()));
  if (close != pos_ && !isSpace(in_[pos_])) {
    return base::Fail(Syntax("expected white space after the processing instruction's target", pos_));
  }
  const std::string_view inst = in_.substr(pos_, close - pos_);
  // Only the XML declaration is inspected: a missing version passes, any other than "1.0" is
  // refused, and encoding is a view into the input that stays "" when absent or malformed.
  if (tok.name == "xml") {
    const std::string_view version = pseudoAttr(inst, "version");
    if (!version.empty() && version != "1.0") {
      return base::Fail(Syntax(base::Format("unsupported version %q; only version 1.0 is supported", version), pos_));
    }
    tok.encoding = pseudoAttr(inst, "encoding");
  }
  pos_ = close + 2;
  return base::Ok();
}

base::Status XMLTokenizer::CharData(XMLToken& tok) {
  tok.kind = XMLToken::Kind::kCharData;
  // Text runs to the next '<' or the input's end and is validated without being resolved (out is
  // nullptr); a byte order mark before the declaration becomes such a token of its own.
  size_t close = in_.find('<', pos_);
  if (close == std::string_view::npos) close = in_.size();
  size_t at = 0;
  if (auto st = scanText(in_.substr(pos_, close - pos_), nullptr, &at); !st) {
    return base::Fail(Syntax(st.error().message(), pos_ + at));
  }
  pos_ = close;
  return base::Ok();
}

}  // namespace tesk::sys
