#include "internal/notify/mail.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"

namespace tesk::notify {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Atoms are the address rule's (cfe::IsAtext): UTF-8 stands in them, as
// RFC 6532 allows.
bool isAtext(unsigned char c, bool dot) { return (dot && c == '.') || cfe::IsAtext(c); }

// A quoted part before the @ ("a b"@x.uy) is not read: SES would take the
// address without its quotes, which names another mailbox.
constexpr base::Sentinel ErrQuotedLocalPart{"mail: the part before the @ is quoted; only a bare one is carried"};

bool isVchar(unsigned char c) { return c >= '!' && c <= '~'; }
bool isWSP(unsigned char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of `word` when it is an RFC 2047 encoded word ("=?charset?q?
// text?=" or "?b?") in UTF-8, US-ASCII or ISO-8859-1, as UTF-8; nothing
// when it is not a well-formed encoded word (it is then a plain word); an
// error for another charset or for text that is not UTF-8.
base::Result<std::optional<std::string>> decodeEncodedWord(std::string_view word) {
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return std::nullopt;
  const std::string_view inner = word.substr(2, word.size() - 4);
  const size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return std::nullopt;
  std::string charset = base::ToLower(inner.substr(0, q1));
  if (const size_t star = charset.find('*'); star != std::string::npos) charset.erase(star);  // RFC 2231 language
  const char encoding = static_cast<char>(inner[q1 + 1] | 0x20);
  const std::string_view text = inner.substr(q1 + 3);
  std::string raw;
  if (encoding == 'b') {
    auto bytes = base::DecodeBase64(text);
    if (!bytes) return std::nullopt;
    raw = std::move(*bytes);
  } else if (encoding == 'q') {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        raw.push_back(' ');
      } else if (text[i] == '=') {
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        raw.push_back(text[i]);
      }
    }
  } else {
    return std::nullopt;
  }
  if (charset == "iso-8859-1") {
    std::string utf8;
    for (unsigned char c : raw) base::AppendRune(utf8, c);
    raw = std::move(utf8);
  } else if (charset != "utf-8" && charset != "us-ascii") {
    return base::Fail(base::Errorf("mail: charset not supported: %q", charset));
  }
  if (!base::ValidUTF8(raw)) return base::Fail(base::Error("mail: invalid utf-8 in encoded word"));
  return std::optional<std::string>(std::move(raw));
}

// A small reader of RFC 5322 addresses, after Go's net/mail.
class AddrParser {
 public:
  explicit AddrParser(std::string_view s) : s_(s) {}

  base::Result<Address> parseSingle() {
    skipSpace();
    if (s_.empty()) return base::Fail(base::Error("mail: no address"));
    auto a = parseAddress();
    if (!a) return a;
    skipSpace();
    if (!s_.empty()) return base::Fail(base::Errorf("mail: expected single address, got %q", std::string(s_)));
    return a;
  }

 private:
  base::Result<Address> parseAddress() {
    // A bare addr-spec first.
    {
      AddrParser probe(s_);
      if (auto spec = probe.consumeAddrSpec(); spec) {
        probe.skipSpace();
        if (probe.s_.empty()) {
          s_ = probe.s_;
          return Address{"", *spec};
        }
      } else if (base::Is(spec.error(), ErrQuotedLocalPart)) {
        return base::Fail(spec.error());
      }
    }
    std::string name;
    if (s_.empty() || s_.front() != '<') {
      auto phrase = consumePhrase();
      if (!phrase) return base::Fail(phrase.error());
      name = *phrase;
    }
    skipSpace();
    if (s_.empty()) return base::Fail(base::Error("mail: no angle-addr"));
    if (s_.front() != '<') return base::Fail(base::Error("mail: no angle-addr"));
    s_.remove_prefix(1);
    auto spec = consumeAddrSpec();
    if (!spec) return base::Fail(spec.error());
    if (s_.empty() || s_.front() != '>') return base::Fail(base::Error("mail: unclosed angle-addr"));
    s_.remove_prefix(1);
    return Address{name, *spec};
  }

  base::Result<std::string> consumeAddrSpec() {
    skipSpace();
    if (!s_.empty() && s_.front() == '"') {
      auto q = consumeQuoted();
      if (!q) return q;
      return base::Fail(!s_.empty() && s_.front() == '@' ? base::Error(ErrQuotedLocalPart)
                                                         : base::Error("mail: missing @ in addr-spec"));
    }
    auto local = consumeAtom(true);
    if (!local) return base::Fail(base::Error("mail: missing @ in addr-spec"));
    if (s_.empty() || s_.front() != '@') return base::Fail(base::Error("mail: missing @ in addr-spec"));
    s_.remove_prefix(1);
    skipSpace();
    if (s_.empty()) return base::Fail(base::Error("mail: no domain in addr-spec"));
    auto d = consumeAtom(true);
    if (!d) return base::Fail(base::Error("mail: invalid domain in addr-spec"));
    return *local + "@" + *d;
  }

  // A dot-atom (dot) or atom; no empty labels in a dot-atom.
  base::Result<std::string> consumeAtom(bool dot) {
    size_t i = 0;
    while (i < s_.size() && isAtext(static_cast<unsigned char>(s_[i]), dot)) ++i;
    if (i == 0) return base::Fail(base::Error("mail: invalid string"));
    std::string atom(s_.substr(0, i));
    if (dot && cfe::DotAtomFault(atom)) return base::Fail(base::Error("mail: invalid string"));
    if (!base::ValidUTF8(atom)) return base::Fail(base::Error("mail: invalid utf-8 in address"));
    s_.remove_prefix(i);
    return atom;
  }

  base::Result<std::string> consumeQuoted() {
    s_.remove_prefix(1);  // the opening quote
    std::string out;
    while (true) {
      if (s_.empty()) return base::Fail(base::Error("mail: unclosed quoted-string"));
      char c = s_.front();
      s_.remove_prefix(1);
      if (c == '"') break;
      if (c == '\\') {
        if (s_.empty()) return base::Fail(base::Error("mail: unclosed quoted-string"));
        c = s_.front();
        s_.remove_prefix(1);
      }
      const auto u = static_cast<unsigned char>(c);
      if (!isVchar(u) && !isWSP(u) && u < 0x80) return base::Fail(base::Error("mail: bad character in quoted-string"));
      out.push_back(c);
    }
    if (!base::ValidUTF8(out)) return base::Fail(base::Error("mail: invalid utf-8 in quoted-string"));
    return out;
  }

  // A display name: words, quoted strings, and RFC 2047 encoded words
  // decoded (adjacent encoded words join without the blank between them).
  base::Result<std::string> consumePhrase() {
    std::vector<std::string> words;
    bool previous_encoded = false;
    while (true) {
      skipSpace();
      if (s_.empty()) break;
      if (s_.front() == '"') {
        auto q = consumeQuoted();
        if (!q) return q;
        words.push_back(*q);
        previous_encoded = false;
        continue;
      }
      auto a = consumeAtom(true);
      if (!a) break;
      auto decoded = decodeEncodedWord(*a);
      if (!decoded) return base::Fail(decoded.error());
      if (decoded->has_value() && previous_encoded) {
        words.back() += **decoded;
      } else {
        words.push_back(decoded->has_value() ? **decoded : *a);
      }
      previous_encoded = decoded->has_value();
    }
    if (words.empty()) return base::Fail(base::Error("mail: missing word in phrase"));
    return base::Join(words, " ");
  }

  void skipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n')) {
      s_.remove_prefix(1);
    }
  }

  std::string_view s_;
};

bool needsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

// Go's mime word encoders, charset "utf-8".
constexpr size_t kMaxContentLen = 75 - 2 - 5 - 3 - 2;  // "=?" "utf-8" "?q?" "?="
// The longest header line the message writes where it can fold: RFC 2047's
// limit for a line holding encoded words, within RFC 5322's 78 for any.
constexpr size_t kMaxHeaderLine = 76;
// The longest line RFC 5322 allows at all.
constexpr size_t kMaxLine = 998;

// The room for the encoded text of a word of at most `chars` characters.
size_t contentRoom(size_t chars) {
  return chars > 75 - kMaxContentLen + 12 ? std::min(kMaxContentLen, chars - (75 - kMaxContentLen)) : 12;
}

std::string bEncodeWord(std::string_view s, size_t first) {
  size_t room = contentRoom(first);
  std::string out = "=?utf-8?b?";
  size_t current = 0, last = 0;
  if ((s.size() + 2) / 3 * 4 > room) {
    for (size_t i = 0; i < s.size();) {
      size_t n = 0;
      base::DecodeRune(s, i, &n);
      if (n == 0) n = 1;
      if (current + n <= room / 4 * 3) {
        current += n;
      } else {
        out += base::EncodeBase64(s.substr(last, i - last));
        out += "?= =?utf-8?b?";
        last = i;
        current = n;
        room = kMaxContentLen;
      }
      i += n;
    }
  }
  out += base::EncodeBase64(s.substr(last));
  out += "?=";
  return out;
}

// Whether the Q-encoded word of `text` may stand in a phrase: an encoded
// word there holds only letters, digits and "!*+-/=_" (RFC 2047 section
// 5(3)), so every other ASCII character of the text but those Q-encoding
// writes as "=XX" or "_" (a blank, "=", "?", "_") rules it out.
bool qFitsPhrase(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!*+-/ =?_").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// `text` as RFC 2047 words in UTF-8 for a phrase: Q-encoded when every
// character it keeps as it is may stand in a phrase's encoded word,
// B-encoded otherwise; the first word at most `first_word` characters.
std::string encodedWords(std::string_view text, size_t first_word) {
  if (!qFitsPhrase(text)) return bEncodeWord(text, first_word);
  std::string out = qEncodeWord(text, first_word);
  // A text with nothing Q-encoding would encode comes back as it is.
  return out.starts_with("=?") ? out : bEncodeWord(text, first_word);
}

// The run of words `text` (split at single blanks) as encoded words that
// break only after a blank, each blank inside the word before the break:
// a reader that keeps the blank between two encoded words in a phrase
// (Python's email) shows one more blank there, never a word cut in two. A
// word too long for one encoded word is still cut. The first encoded word
// at most `first_word` characters.
std::string encodedRun(std::string_view text, size_t first_word) {
  std::vector<std::string> words;
  std::string piece;  // the words of the encoded word being filled
  const std::vector<std::string_view> parts = base::Split(text, " ");
  auto room = [&] { return words.empty() ? first_word : size_t{75}; };
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string word(parts[i]);
    if (i + 1 < parts.size()) word += ' ';
    if (!piece.empty() && encodedWords(piece + word, room()).find("?= =?") != std::string::npos) {
      words.push_back(encodedWords(piece, room()));
      piece.clear();
    }
    piece += word;
  }
  words.push_back(encodedWords(piece, room()));
  return base::Join(words, " ");
}

// A word of a display name that can be written as it is: an atom of ASCII
// that no reader takes for an encoded word.
bool plainWord(std::string_view word) {
  if (word.empty() || word.find("=?") != std::string_view::npos) return false;
  for (unsigned char c : word) {
    if (c >= 0x80 || !isAtext(c, false)) return false;
  }
  return true;
}

// The display name `name`, which is not all printable ASCII, as a phrase:
// its plain words as they are, each run of other words as encoded words.
// The blank between two encoded words is not part of the name (RFC 2047
// section 6.2), but some readers, Python's email among them, keep it in a
// phrase: encoded words meet only where a run is longer than one word
// holds. A name with other blanks than single ones between words is
// encoded whole, so that they stay as they are.
std::string encodedPhrase(std::string_view name, size_t first_word) {
  if (name.starts_with(' ') || name.ends_with(' ') || name.find("  ") != std::string_view::npos ||
      name.find('\t') != std::string_view::npos) {
    return encodedRun(name, first_word);
  }
  std::vector<std::string> tokens;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    tokens.push_back(encodedRun(run, tokens.empty() ? first_word : 75));
    run.clear();
  };
  for (std::string_view word : base::Split(name, " ")) {
    if (plainWord(word)) {
      flush();
      tokens.emplace_back(word);
    } else {
      if (!run.empty()) run += ' ';
      run += word;
    }
  }
  flush();
  return base::Join(tokens, " ");
}

std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool isDotAtom(std::string_view s) { return !cfe::DotAtomFault(s); }

bool isTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7F || isTSpecial(c)) return false;
  }
  return true;
}

std::string writeParam(std::string_view attribute, std::string_view text) {
  const std::string value = headerText(text);
  std::string b = "; ";
  b += base::ToLower(attribute);
  if (needsEncoding(value)) {
    b += "*=utf-8''";
    for (unsigned char ch : value) {
      if (ch <= ' ' || ch >= 0x7F || ch == '*' || ch == '\'' || ch == '%' || isTSpecial(ch)) {
        b.push_back('%');
        b.push_back(kUpperHex[ch >> 4]);
        b.push_back(kUpperHex[ch & 0x0F]);
      } else {
        b.push_back(static_cast<char>(ch));
      }
    }
    return b;
  }
  b.push_back('=');
  if (isToken(value)) {
    b += value;
  } else {
    b += quoteString(value);
  }
  return b;
}

std::string rfc1123z(base::Time sent) {
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sent));
  std::tm local{};
  localtime_r(&secs, &local);
  const long off = local.tm_gmtoff;
  const base::Civil c = base::ToCivil(sent, static_cast<int>(off));
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long abs_off = off < 0 ? -off : off;
  return base::Format("%s, %02d %s %04d %02d:%02d:%02d %s%02d%02d", kDays[c.weekday], c.day,
                      kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, off < 0 ? "-" : "+",
                      static_cast<int>(abs_off / 3600), static_cast<int>(abs_off % 3600 / 60));
}

std::string newBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The system's random source cannot fail on a working host; stop
    // rather than write a guessable boundary.
    std::abort();
  }
  std::string out;
  for (unsigned char b : raw) {
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 0x0F]);
  }
  return out;
}

void writeBase64Lines(std::string& out, std::string_view data) {
  const std::string enc = base::EncodeBase64(data);
  size_t i = 0;
  for (; i + 76 <= enc.size(); i += 76) {
    out.append(enc, i, 76);
    out += "\r\n";
  }
  if (i < enc.size() || enc.empty()) {
    out.append(enc, i, std::string::npos);
    out += "\r\n";
  }
}

}  // namespace

base::Result<Address> parseAddress(std::string_view text) { return AddrParser(text).parseSingle(); }

std::vector<std::string> mailableAddresses(const std::vector<std::string>& stored,
                                           std::vector<LeftOutAddress>* left_out) {
  std::vector<std::string> out;
  for (const std::string& a : stored) {
    if (!cfe::IsEmail(a)) {
      left_out->push_back({a, base::Format("%q is not an email address", a)});
    } else if (auto mailable = cfe::MailAddress(a); !mailable) {
      left_out->push_back({a, mailable.error().message()});
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::string_view beforePoint(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

std::string headerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t r = base::DecodeRune(text, i, &n);
    if (n == 0) n = 1;
    if (base::IsControl(r) || r == 0x2028 || r == 0x2029) {
      out.push_back(' ');
      // CR LF is one line break, one blank.
      if (r == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++n;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string addressString(const Address& a, size_t first_word) {
  std::string s = "<";
  const size_t at = a.Addr.rfind('@');
  const std::string_view local = std::string_view(a.Addr).substr(0, at == std::string::npos ? a.Addr.size() : at);
  const std::string_view domain = at == std::string::npos ? std::string_view() : std::string_view(a.Addr).substr(at);
  s += isDotAtom(local) ? std::string(local) : quoteString(local);
  s += domain;
  s += ">";
  if (a.Name.empty()) return s;
  const std::string name = headerText(a.Name);
  // A quoted name that looks like an encoded word is decoded by common
  // readers: such a name is encoded.
  if (!needsEncoding(name) && name.find("=?") == std::string::npos) return quoteString(name) + " " + s;
  return encodedPhrase(name, first_word) + " " + s;
}

std::string qEncodeWord(std::string_view s, size_t first_word) {
  if (!needsEncoding(s) && s.find("=?") == std::string_view::npos) return std::string(s);
  std::string out = "=?utf-8?q?";
  size_t room = contentRoom(first_word);
  size_t current = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t rune_len = 1, enc_len = 1;
    if (!(b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_')) {
      base::DecodeRune(s, i, &rune_len);
      if (rune_len == 0) rune_len = 1;
      enc_len = 3 * rune_len;
    }
    if (current + enc_len > room) {
      out += "?= =?utf-8?q?";
      current = 0;
      room = kMaxContentLen;
    }
    for (size_t k = i; k < i + rune_len; ++k) {
      const auto c = static_cast<unsigned char>(s[k]);
      if (c == ' ') {
        out.push_back('_');
      } else if (isVchar(c) && c != '=' && c != '?' && c != '_') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('=');
        out.push_back(kUpperHex[c >> 4]);
        out.push_back(kUpperHex[c & 0x0F]);
      }
    }
    current += enc_len;
    i += rune_len;
  }
  out += "?=";
  return out;
}

std::string quotedPrintable(std::string_view text) {
  constexpr size_t kLineMax = 76;
  std::string out, line;
  bool cr = false;
  auto flush = [&] {
    out += line;
    line.clear();
  };
  auto crlf = [&] {
    line += "\r\n";
    flush();
  };
  auto soft_break = [&] {
    line.push_back('=');
    crlf();
  };
  auto encode = [&](unsigned char b) {
    if (kLineMax - 1 - line.size() < 3) soft_break();
    line.push_back('=');
    line.push_back(kUpperHex[b >> 4]);
    line.push_back(kUpperHex[b & 0x0F]);
    cr = false;
  };
  auto check_last = [&] {
    if (!line.empty() && isWSP(static_cast<unsigned char>(line.back()))) {
      const auto b = static_cast<unsigned char>(line.back());
      line.pop_back();
      encode(b);
    }
  };
  for (unsigned char b : text) {
    if (b == '\n' || b == '\r') {
      if (cr && b == '\n') {
        cr = false;
        continue;
      }
      cr = b == '\r';
      check_last();
      crlf();
      continue;
    }
    if ((b >= '!' && b <= '~' && b != '=') || isWSP(b)) {
      if (line.size() == kLineMax - 1) soft_break();
      line.push_back(static_cast<char>(b));
      cr = false;
      continue;
    }
    encode(b);
  }
  check_last();
  flush();
  return out;
}

std::string formatMediaType(std::string_view type, std::string_view param, std::string_view value) {
  const size_t slash = type.find('/');
  std::string t;
  if (slash == std::string_view::npos ? isToken(type)
                                      : isToken(type.substr(0, slash)) && isToken(type.substr(slash + 1))) {
    t = base::ToLower(type);
  } else {
    // A media type that is not one (parameters, blanks) is sent as plain
    // bytes rather than as an empty header.
    t = "application/octet-stream";
  }
  return t + writeParam(param, value);
}

namespace {

// The room for the first word of header `name`'s value: what its first
// line leaves after "<name>: ".
size_t firstWordRoom(std::string_view name) { return kMaxHeaderLine - name.size() - 2; }

// How a header's value may be folded.
enum class fold {
  text,        // free text (the subject): at any blank
  structured,  // addresses and media types: at blanks outside quoted strings
};

// The pieces of `value` between the blanks where `how` prefers a fold. In a
// structured value a quote opens or closes a quoted string only outside
// encoded words, whose text may hold quotes of its own.
std::vector<std::string_view> foldWords(std::string_view value, fold how) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ' ' && !quoted) {
      words.push_back(value.substr(start, i - start));
      start = i + 1;
    } else if (how == fold::text) {
      continue;
    } else if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (i == start && value.substr(i).starts_with("=?")) {
      i = std::min(value.find(' ', i), value.size()) - 1;  // an encoded word holds no blank
    }
  }
  words.push_back(value.substr(start));
  return words;
}

// Header `name` with `value`, ended by CR LF, folded (CR LF before a blank)
// wherever its line would pass kMaxHeaderLine characters. Folds go
// between the words `how` names, so that a word longer than that (a long
// address, a long quoted name) stands on a line of its own. A word too
// long for any line is folded at its own blanks: RFC 5322 allows it inside
// a quoted string, though some readers then keep the fold in the name.
// Readers unfold the value as it was.
std::string foldedHeader(std::string_view name, std::string_view value, fold how = fold::structured) {
  std::string out = std::string(name) + ": ";
  size_t line = out.size();
  bool first = true;
  for (std::string_view word : foldWords(value, how)) {
    std::vector<std::string_view> pieces{word};
    if (word.size() + 1 > kMaxLine) pieces = base::Split(word, " ");
    for (std::string_view piece : pieces) {
      if (!first) {
        // Never before an empty piece, so that no line is only white space.
        if (!piece.empty() && line + 1 + piece.size() > kMaxHeaderLine) {
          out += "\r\n";
          line = 0;
        }
        out += ' ';
        ++line;
      }
      out += piece;
      line += piece.size();
      first = false;
    }
  }
  return out + "\r\n";
}

}  // namespace

base::Result<std::string> mimeMessage(base::Time sent, const Mail& mail) {
  auto from = parseAddress(mail.From);
  if (!from) return base::Fail(base::Errorf("from %q: %w", mail.From, from.error()));
  std::vector<std::string> to;
  for (const auto& t : mail.To) {
    auto a = parseAddress(t);
    if (!a) return base::Fail(base::Errorf("to %q: %w", t, a.error()));
    // Only the first address opens the header's first line.
    to.push_back(to.empty() ? addressString(*a, firstWordRoom("To")) : addressString(*a));
  }
  std::string reply_to;
  if (!mail.ReplyTo.empty()) {
    auto a = parseAddress(mail.ReplyTo);
    if (!a) return base::Fail(base::Errorf("reply-to %q: %w", mail.ReplyTo, a.error()));
    reply_to = addressString(*a, firstWordRoom("Reply-To"));
  }
  const std::string boundary = newBoundary();

  std::string out;
  size_t size = 1024 + mail.Text.size() * 3;
  for (const auto& a : mail.Attachments) size += a.Data.size() / 3 * 4 + a.Data.size() / 57 * 2 + 512;
  out.reserve(size);
  auto header = [&](std::string_view name, std::string_view value) { out += foldedHeader(name, value); };
  header("From", addressString(*from, firstWordRoom("From")));
  header("To", base::Join(to, ", "));
  if (!reply_to.empty()) header("Reply-To", reply_to);
  out += foldedHeader("Subject", qEncodeWord(headerText(mail.Subject), firstWordRoom("Subject")), fold::text);
  header("Date", rfc1123z(sent));
  header("MIME-Version", "1.0");
  header("Content-Type", "multipart/mixed; boundary=" + boundary);
  out += "\r\n";

  out += "--" + boundary + "\r\n";
  header("Content-Transfer-Encoding", "quoted-printable");
  header("Content-Type", "text/plain; charset=utf-8");
  out += "\r\n";
  out += quotedPrintable(mail.Text);
  for (const auto& a : mail.Attachments) {
    out += "\r\n--" + boundary + "\r\n";
    header("Content-Disposition", "attachment" + writeParam("filename", a.Name));
    header("Content-Transfer-Encoding", "base64");
    header("Content-Type", formatMediaType(a.ContentType, "name", a.Name));
    out += "\r\n";
    writeBase64Lines(out, a.Data);
  }
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

namespace {

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The address `text` with its domain in ASCII, in its normal form; `text`
// unchanged when its address needs no change or does not read (the
// writer names that fault).
base::Result<std::string> asciiAddress(const std::string& text) {
  auto a = parseAddress(text);
  if (!a) return text;
  auto addr = cfe::MailAddress(a->Addr);
  if (!addr) return base::Fail(addr.error());
  if (*addr == a->Addr) return text;
  a->Addr = std::move(*addr);
  const std::string written = addressString(*a);
  // A bare address stays bare: "<addr>" without its brackets.
  return a->Name.empty() ? written.substr(1, written.size() - 2) : written;
}

}  // namespace

base::Result<std::optional<Mail>> asciiAddresses(const Mail& mail) {
  if (plainASCII(mail.From) && plainASCII(mail.ReplyTo) &&
      std::all_of(mail.To.begin(), mail.To.end(), [](const std::string& t) { return plainASCII(t); })) {
    return std::nullopt;
  }
  Mail out = mail;
  for (auto [what, sender] : {std::pair{"from", &out.From}, std::pair{"reply-to", &out.ReplyTo}}) {
    if (plainASCII(*sender)) continue;
    auto a = asciiAddress(*sender);
    if (!a) {
      return base::Fail(base::Error::WithDetail(
          std::make_shared<ServiceFailure>("mail cannot go from that address: correct TESK_MAIL_FROM, "
                                           "TESK_MAIL_REPLY_TO, or the profile's mail_from, mail_reply_to or "
                                           "exchange_mail"),
          base::Format("%s %v", what, a.error()), {a.error()}));
    }
    *sender = std::move(*a);
  }
  for (std::string& to : out.To) {
    if (plainASCII(to)) continue;
    auto a = asciiAddress(to);
    if (!a) return base::Fail(base::Errorf("to %w", a.error()));
    to = std::move(*a);
  }
  return std::optional<Mail>(std::move(out));
}

}  // namespace tesk::notify
