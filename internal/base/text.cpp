/*
 * UTF-8 decoding, encoding, character classes and string helpers with Go's rules. DecodeRune is
 * the core: each scanning loop walks the text through it and advances by the size it reports. An
 * invalid byte decodes as U+FFFD with size 1, so every loop makes progress. The class and case
 * functions answer ASCII directly and look other runes up in the compiled unicode tables.
 */
#include "internal/base/text.hpp"

#include "internal/base/unicode_tables.hpp"

namespace tesk::base {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr unsigned char kRuneSelf = 0x80;

// Continuation bytes have the bit pattern 10xxxxxx in their top two bits.
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Go's utf8.DecodeLastRuneInString.
char32_t DecodeLastRune(std::string_view s, size_t* size) {
  size_t end = s.size();
  if (end == 0) {
    *size = 0;
    return kReplacementChar;
  }
  size_t start = end - 1;
  auto b = static_cast<unsigned char>(s[start]);
  if (b < kRuneSelf) {
    *size = 1;
    return b;
  }
  // The backward scan stops at most four bytes from the end, the length of the longest sequence.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  size_t n = 0;
  char32_t r = DecodeRune(s, start, &n);
  // The decoded sequence must end exactly at the end of the text; otherwise only the last byte
  // counts, as one invalid rune. For "a\x80" the scan backs up to 'a', which decodes with size 1
  // and ends one byte early, so the result is U+FFFD with size 1.
  if (start + n != end) {
    *size = 1;
    return kReplacementChar;
  }
  *size = n;
  return r;
}

// Appends the mapped runes of s; each invalid byte becomes U+FFFD (what Go's
// strings.Map, and so strings.ToLower/ToUpper, do).
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes go through f directly; for the case mappers used here an ASCII rune maps to
    // ASCII, so the narrowing cast keeps it whole.
    if (b < kRuneSelf) {
      out.push_back(static_cast<char>(f(b)));
      ++i;
      continue;
    }
    size_t n = 0;
    // An invalid byte decodes as U+FFFD and is then mapped, so the output is always valid UTF-8
    // even when the input is not.
    char32_t r = DecodeRune(s, i, &n);
    AppendRune(out, f(r));
    i += n;
  }
  return out;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t pos, size_t* size) {
  size_t n = s.size();
  if (pos >= n) {
    *size = 0;
    return kReplacementChar;
  }
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < kRuneSelf) {
    *size = 1;
    return b0;
  }
  // Reading past the end gives -1, which fails every byte range check below, so a cut-off sequence
  // is invalid with size 1.
  auto at = [&](size_t k) -> int {
    return pos + k < n ? static_cast<unsigned char>(s[pos + k]) : -1;
  };
  // The accepted range of the second byte, as in Go's utf8 "acceptRanges".
  int lo = 0x80, hi = 0xBF, len = 0;
  char32_t r = 0;
  // The lead byte fixes the length and gives its payload bits: 5 for two bytes, 4 for three, 3 for
  // four. Leads C0 and C1 could only start overlong forms, and leads from F5 up would go beyond
  // U+10FFFF, so all of these fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    // Narrowing the second byte's range refuses overlong forms (after E0 and F0), surrogates
    // (after ED) and values above U+10FFFF (after F4), so later bytes need no such checks.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *size = 1;
    return kReplacementChar;
  }
  int b1 = at(1);
  if (b1 < lo || b1 > hi) {
    *size = 1;
    return kReplacementChar;
  }
  // E2 82 AC gives r = 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = U+20AC.
  r = (r << 6) | static_cast<char32_t>(b1 & 0x3F);
  for (int k = 2; k < len; ++k) {
    int b = at(static_cast<size_t>(k));
    if (b < 0x80 || b > 0xBF) {
      *size = 1;
      return kReplacementChar;
    }
    r = (r << 6) | static_cast<char32_t>(b & 0x3F);
  }
  *size = static_cast<size_t>(len);
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Surrogates and values above U+10FFFF become U+FFFD, which then takes the three-byte branch.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x800) {
    // U+00E9 gives 0xC0 | (0xE9 >> 6) = C3, then 0x80 | (0xE9 & 0x3F) = A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      ++i;
      continue;
    }
    size_t n = 0;
    DecodeRune(s, i, &n);
    if (n == 1) return false;  // every valid multi-byte rune takes 2 or more
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < kRuneSelf) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    size_t n = 0;
    DecodeRune(s, i, &n);
    // A non-ASCII byte that decodes with size 1 is invalid, so each such byte gets its own U+FFFD;
    // a cut-off E2 82 becomes two of them.
    if (n == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  // Each rune takes at least one byte, so the byte length bounds the rune count.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    out.push_back(DecodeRune(s, i, &n));
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // count grows in the loop header, so both the ASCII path and the multi-byte path count one rune.
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      ++i;
      continue;
    }
    size_t n = 0;
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // An invalid byte counts as one rune. The result is a view into s, so it lives only as long as
  // s's storage.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t size = 0;
    DecodeRune(s, i, &size);
    i += size;
  }
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are the typographic spaces; U+200B, just past the range, is not a
      // space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  // ASCII space is the only space IsPrint admits; IsGraphic takes the other spaces from the Zs
  // table.
  if (r == ' ') return true;
  return unicode::InRanges(unicode::kPrintRanges, r);
}

bool IsGraphic(char32_t r) {
  return unicode::InRanges(unicode::kPrintRanges, r) || unicode::InRanges(unicode::kZsRanges, r);
}

bool IsLetter(char32_t r) {
  // OR-ing 0x20 maps ASCII upper case onto lower case, so one range test covers both; '@' (0x40)
  // becomes 0x60, which lies outside 'a'..'z'.
  if (r < kRuneSelf) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return unicode::InRanges(unicode::kLetterRanges, r);
}

bool IsDigit(char32_t r) {
  if (r < kRuneSelf) return r >= '0' && r <= '9';
  return unicode::InRanges(unicode::kDigitRanges, r);
}

// C0 controls, DEL and the C1 controls, decided by arithmetic without a table.
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

char32_t ToLowerRune(char32_t r) {
  // ASCII upper and lower case letters differ by 32.
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return unicode::MapRune(unicode::kLowerMap, r);
}

char32_t ToUpperRune(char32_t r) {
  if (r < kRuneSelf) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return unicode::MapRune(unicode::kUpperMap, r);
}

bool EqualFoldRune(char32_t a, char32_t b) {
  if (a == b) return true;
  // Two runes are equal under folding when the fold table maps both to the same rune.
  return unicode::MapRune(unicode::kFoldMap, a) == unicode::MapRune(unicode::kFoldMap, b);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    char32_t r = DecodeRune(s, start, &n);
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = 0;
    // The trailing side decodes backwards over the part still kept, so a multi-byte space is
    // removed whole. The end > start guard keeps the two scans from crossing when the text is all
    // space.
    char32_t r = DecodeLastRune(s.substr(0, end), &n);
    if (!IsSpace(r)) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means "not inside a field". A field opens at the first non-space rune and closes at the
  // next space, so runs of spaces yield no empty fields.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The last field has no space after it to close it, so it is added here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n = 0, m = 0;
    // Both texts are walked by rune, since a folded pair may differ in byte length: 'k' is one
    // byte and the Kelvin sign three.
    char32_t ra = DecodeRune(a, i, &n);
    char32_t rb = DecodeRune(b, j, &m);
    if (!EqualFoldRune(ra, rb)) return false;
    i += n;
    j += m;
  }
  // Both texts must be used up; a match on a prefix alone is false.
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }

std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // Go's explode: one piece per UTF-8 sequence (or invalid byte); "" gives none.
    for (size_t i = 0; i < s.size();) {
      size_t n = 0;
      DecodeRune(s, i, &n);
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  // With a non-empty separator, n matches give n+1 pieces, so "" gives one empty piece and a
  // trailing separator gives an empty last piece. The pieces are views into s.
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t total = 0;
  // The reserve counts one separator more than the result holds.
  for (const auto& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts `to` at the start and after each UTF-8 sequence.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t n = 0;
      DecodeRune(s, i, &n);
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    // Matches are found left to right without overlap: "aaaa" with "aa" replaced by "a" gives
    // "aa".
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string RemoveSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    const char32_t r = DecodeRune(s, i, &size);
    // The original bytes are copied, so an invalid byte is kept as it is, not turned into U+FFFD
    // as ToLower does.
    if (!IsSpace(r)) out.append(s.substr(i, size));
    i += size;
  }
  return out;
}

}  // namespace tesk::base
