// A port of the quoting of Go's strconv (Quote, QuoteRune, CanBackquote),
// which %q and Quote print with, and of the escaping of control characters.
#include "internal/base/format.hpp"
#include "internal/base/internal.hpp"
#include "internal/base/text.hpp"

namespace tesk::base {

namespace {

// strconv.appendEscapedRune.
void AppendEscapedRune(std::string& buf, char32_t r, char quote, bool ascii_only) {
  // The quote character and backslash are checked before printability, so a '"' inside a "-quoted
  // string becomes \" although it is printable.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    buf.push_back('\\');
    AppendRune(buf, r);
    return;
  }
  // With ascii_only, only printable ASCII stays raw, and everything else falls through to an
  // escape.
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      buf.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(buf, r);
    return;
  }
  switch (r) {
    case '\a': buf += "\\a"; return;
    case '\b': buf += "\\b"; return;
    case '\f': buf += "\\f"; return;
    case '\n': buf += "\\n"; return;
    case '\r': buf += "\\r"; return;
    case '\t': buf += "\\t"; return;
    case '\v': buf += "\\v"; return;
    default: break;
  }
  // Controls without a short escape, and DEL, become two lowercase hex digits: 0x01 gives \x01.
  if (r < ' ' || r == 0x7F) {
    buf += "\\x";
    buf.push_back(kLowerHex[(r >> 4) & 0xF]);
    buf.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kReplacementChar;
  if (r < 0x10000) {
    buf += "\\u";
    for (int s = 12; s >= 0; s -= 4) buf.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    buf += "\\U";
    for (int s = 28; s >= 0; s -= 4) buf.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

// Passes each rune of `s` to `rune` (with its bytes) and writes each byte
// that is not UTF-8 as \xNN, as strconv.appendQuotedWith does.
template <class F>
void AppendRunes(std::string& buf, std::string_view s, F rune) {
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    const char32_t r = DecodeRune(s, i, &width);
    // A real U+FFFD decodes with width 3, so width 1 with U+FFFD marks a byte that is not UTF-8:
    // 0xFF is written as \xff.
    if (width == 1 && r == kReplacementChar) {
      const auto b = static_cast<unsigned char>(s[i]);
      buf += "\\x";
      buf.push_back(kLowerHex[b >> 4]);
      buf.push_back(kLowerHex[b & 0xF]);
    } else {
      rune(r, s.substr(i, width));
    }
    i += width;
  }
}

}  // namespace

// strconv.appendQuotedWith.
void AppendQuoted(std::string& buf, std::string_view s, char quote, bool ascii_only) {
  buf.push_back(quote);
  AppendRunes(buf, s, [&](char32_t r, std::string_view) { AppendEscapedRune(buf, r, quote, ascii_only); });
  buf.push_back(quote);
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendRunes(out, s, [&](char32_t r, std::string_view bytes) {
    if (r < ' ' || (r >= 0x7F && r <= 0x9F)) {
      AppendEscapedRune(out, r, '"', false);
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string EscapeControlLines(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Newlines are kept literal by escaping each line separately, and the text after the last '\n'
  // is handled after the loop: "a\n" gives "a\n".
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    out += EscapeControls(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  return out + EscapeControls(text.substr(start));
}

// strconv.appendQuotedRuneWith.
void AppendQuotedRune(std::string& buf, char32_t r, bool ascii_only) {
  buf.push_back('\'');
  // The rune is checked here too, because it does not come from decoding bytes.
  if (!ValidRune(r)) r = kReplacementChar;
  AppendEscapedRune(buf, r, '\'', ascii_only);
  buf.push_back('\'');
}

// strconv.CanBackquote.
bool CanBackquote(std::string_view s) {
  // A multibyte rune is refused only when it is the byte-order mark. A single byte that decodes to
  // U+FFFD is invalid UTF-8, and controls other than tab, '`' and DEL also rule out a raw string.
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = DecodeRune(s, i, &width);
    i += width;
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kReplacementChar) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', false);
  return out;
}

}  // namespace tesk::base
