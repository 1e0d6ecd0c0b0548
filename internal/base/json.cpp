// The reader is a small RFC 8259 parser of our own rather than nlohmann's
// SAX parser, because nlohmann cannot give what the callers need: the
// literal text of integers (its number_integer callback gets only the value,
// so "-0" would come back as "0"), the number of bytes a first value took
// (ParseFirst), Go's handling of lone surrogates (U+FFFD, where nlohmann
// fails) and of invalid UTF-8 (each invalid byte becomes U+FFFD in place, so
// that error positions and byte counts still refer to the caller's text).
// A document a person wrote is read in a stricter mode (ParseDocument), which
// refuses what Go's leniency would change or drop without a word.
// It is iterative, so deep nesting cannot exhaust the stack; like Go's
// encoding/json it refuses nesting deeper than 10000.
#include "internal/base/json.hpp"

#include <cstdio>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::base::json {

namespace {

constexpr size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 sequence at s[i] as Go's utf8.DecodeRune does. Returns
// false (with *size = 1) for an invalid byte: a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF or a cut sequence. A
// U+FFFD written out in the text is valid (three bytes).
bool DecodeUTF8(std::string_view s, size_t i, char32_t* rune, size_t* size) {
  *rune = DecodeRune(s, i, size);
  return !(*rune == kReplacementChar && *size == 1);
}

// Characters an error message names by code point rather than shows:
// controls and the invisible format characters one meets in stray input.
bool IsInvisible(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  // `document`: the strict reading of ParseDocument.
  explicit Parser(std::string_view text, bool document = false) : s_(text), document_(document) {}

  // Reads one value starting at pos_ (leading white space allowed) and
  // leaves pos_ just after it.
  Result<Value> ReadValue();
  // Refuses anything but white space from pos_ to the end.
  Status ExpectEnd();

  size_t pos() const { return pos_; }

 private:
  struct Frame {
    Value container;
    std::string key;  // the key of the member being read (objects)
  };

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }

  Status ReadString(std::string& out);
  Status ReadKey(std::string& key);  // a key and its colon
  Result<Value> ReadNumber();
  Result<Value> ReadLiteral(std::string_view word, Value v);
  int ReadHex4(size_t at) const;

  // The error for the character at `at` (or the end of input), with
  // `where` ("", " in string", " after the value") before its position.
  Error Unexpected(size_t at, std::string_view where = "") const;
  Error Unexpected() const { return Unexpected(pos_); }
  // What stands at `at`: "character 'x'", "character U+000A" or "byte 0xFF
  // (invalid UTF-8)".
  std::string Describe(size_t at) const;
  // "line 3, column 5"; for a document, "offset 41 (line 3, column 5)".
  std::string Position(size_t at) const;

  std::string_view s_;
  bool document_ = false;
  size_t pos_ = 0;
};

std::string Parser::Position(size_t at) const {
  size_t line = 1, column = 1;
  size_t i = 0;
  while (i < at) {
    if (s_[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    char32_t r;
    size_t size;
    DecodeUTF8(s_, i, &r, &size);
    i += size;
    ++column;
  }
  if (document_) return Format("offset %d (line %d, column %d)", at, line, column);
  return Format("line %d, column %d", line, column);
}

std::string Parser::Describe(size_t at) const {
  char32_t r;
  size_t size;
  if (!DecodeUTF8(s_, at, &r, &size)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(s_[at]));
    return Format("byte %s (invalid UTF-8)", std::string_view(buf));
  }
  if (!IsInvisible(r)) {
    std::string what = "character '";
    AppendRune(what, r);
    return what + "'";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return Format("character %s", std::string_view(buf));
}

Error Parser::Unexpected(size_t at, std::string_view where) const {
  if (at >= s_.size()) return Errorf("%w: unexpected end of input", ErrSyntax);
  return Errorf("%w: unexpected %s%s at %s", ErrSyntax, Describe(at), where, Position(at));
}

int Parser::ReadHex4(size_t at) const {
  if (at + 4 > s_.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s_[at + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

Status Parser::ReadString(std::string& out) {
  // s_[pos_] is the opening quote.
  ++pos_;
  for (;;) {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(s_.data() + start, pos_ - start);
    if (AtEnd()) return Fail(Unexpected());
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return Fail(Unexpected(pos_, " in string"));
    if (c >= 0x80) {
      char32_t r;
      size_t size;
      if (DecodeUTF8(s_, pos_, &r, &size)) {
        out.append(s_.data() + pos_, size);
      } else {
        out += "\xEF\xBF\xBD";
      }
      pos_ += size;
      continue;
    }
    // A backslash.
    ++pos_;
    if (AtEnd()) return Fail(Unexpected());
    char e = s_[pos_];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int r = ReadHex4(pos_ + 1);
        if (r < 0) {
          // Point at the first character that is not a hex digit.
          size_t at = pos_ + 1;
          while (at < s_.size() && at < pos_ + 5 && HexValue(s_[at]) >= 0) ++at;
          return Fail(Unexpected(at, " in string escape"));
        }
        const size_t escape = pos_ - 1;  // its backslash
        pos_ += 5;
        char32_t rune = static_cast<char32_t>(r);
        if (rune >= 0xD800 && rune <= 0xDFFF) {
          // A pair only when a high surrogate is followed by an escaped
          // low one; otherwise U+FFFD, as Go does, or in a document an
          // error: the half of a character a till cut in two is no letter
          // to sign.
          int r2 = -1;
          if (rune <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            r2 = ReadHex4(pos_ + 2);
          }
          if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
            pos_ += 6;
          } else if (document_) {
            return Fail(Errorf("%w: the escape %s at %s is %w", ErrSyntax, s_.substr(escape, 6), Position(escape),
                               ErrHalfSurrogate));
          } else {
            rune = 0xFFFD;
          }
        }
        AppendRune(out, rune);
        continue;
      }
      default:
        return Fail(Unexpected(pos_, " in string escape"));
    }
    ++pos_;
  }
}

Status Parser::ReadKey(std::string& key) {
  SkipSpace();
  if (AtEnd() || s_[pos_] != '"') return Fail(Unexpected());
  if (auto st = ReadString(key); !st) return st;
  SkipSpace();
  if (AtEnd() || s_[pos_] != ':') return Fail(Unexpected());
  ++pos_;
  return Ok();
}

Result<Value> Parser::ReadNumber() {
  size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (AtEnd() || !IsDigit(s_[pos_])) return Fail(Unexpected());
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (AtEnd() || !IsDigit(s_[pos_])) return Fail(Unexpected());
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (AtEnd() || !IsDigit(s_[pos_])) return Fail(Unexpected());
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
  }
  return Value::Number(std::string(s_.substr(start, pos_ - start)));
}

Result<Value> Parser::ReadLiteral(std::string_view word, Value v) {
  for (char c : word) {
    if (AtEnd() || s_[pos_] != c) return Fail(Unexpected());
    ++pos_;
  }
  return v;
}

Result<Value> Parser::ReadValue() {
  std::vector<Frame> stack;
  for (;;) {
    // Read a value, or open a container and go round again for its first element.
    SkipSpace();
    if (AtEnd()) return Fail(Unexpected());
    Value v;
    char c = s_[pos_];
    if (c == '[' || c == '{') {
      if (stack.size() >= kMaxDepth) {
        return Fail(Errorf("%w: nesting deeper than %d at %s", ErrSyntax, kMaxDepth, Position(pos_)));
      }
      ++pos_;
      bool is_array = c == '[';
      stack.push_back({is_array ? Value::Array() : Value::Object(), {}});
      SkipSpace();
      if (!AtEnd() && s_[pos_] == (is_array ? ']' : '}')) {
        ++pos_;
        v = std::move(stack.back().container);
        stack.pop_back();
      } else {
        if (!is_array) {
          if (auto st = ReadKey(stack.back().key); !st) return Fail(st.error());
        }
        continue;
      }
    } else if (c == '"') {
      std::string text;
      if (auto st = ReadString(text); !st) return Fail(st.error());
      v = Value::String(std::move(text));
    } else if (c == '-' || IsDigit(c)) {
      auto n = ReadNumber();
      if (!n) return n;
      v = *std::move(n);
    } else if (c == 't' || c == 'f' || c == 'n') {
      auto l = c == 't'   ? ReadLiteral("true", Value::Bool(true))
               : c == 'f' ? ReadLiteral("false", Value::Bool(false))
                          : ReadLiteral("null", Value());
      if (!l) return l;
      v = *std::move(l);
    } else {
      return Fail(Unexpected());
    }

    // Hand the value to its container, closing containers as they end.
    for (;;) {
      if (stack.empty()) return v;
      Frame& top = stack.back();
      bool is_array = top.container.is_array();
      if (is_array) {
        top.container.items().push_back(std::move(v));
      } else {
        top.container.members().emplace_back(std::move(top.key), std::move(v));
        top.key.clear();
      }
      SkipSpace();
      if (AtEnd()) return Fail(Unexpected());
      char d = s_[pos_];
      if (d == ',') {
        ++pos_;
        if (!is_array) {
          if (auto st = ReadKey(top.key); !st) return Fail(st.error());
        }
        break;
      }
      if (d != (is_array ? ']' : '}')) return Fail(Unexpected());
      ++pos_;
      v = std::move(top.container);
      stack.pop_back();
    }
  }
}

Status Parser::ExpectEnd() {
  SkipSpace();
  if (AtEnd()) return Ok();
  if (document_) {
    return Fail(Errorf("%w: %w: %s at %s", ErrSyntax, ErrTextAfterValue, Describe(pos_), Position(pos_)));
  }
  return Fail(Unexpected(pos_, " after the value"));
}

// Go's MarshalIndent layout; `indent` empty with `pretty` false is compact.
void Write(std::string& out, const Value& v, bool pretty, std::string_view indent, size_t depth) {
  auto newline = [&](size_t d) {
    out.push_back('\n');
    for (size_t k = 0; k < d; ++k) out += indent;
  };
  switch (v.type()) {
    case Value::Type::kNull: out += "null"; return;
    case Value::Type::kBool: out += v.bool_value() ? "true" : "false"; return;
    case Value::Type::kNumber: out += v.text(); return;
    case Value::Type::kString: AppendQuoted(out, v.text()); return;
    case Value::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, item, pretty, indent, depth + 1);
      }
      if (pretty && !first) newline(depth);
      out.push_back(']');
      return;
    }
    case Value::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        AppendQuoted(out, key);
        out.push_back(':');
        if (pretty) out.push_back(' ');
        Write(out, item, pretty, indent, depth + 1);
      }
      if (pretty && !first) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(int64_t i) { return Number(std::to_string(i)); }

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.type_ = Type::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.type_ = Type::kObject;
  return v;
}

Value MapObject(const std::map<std::string, Value>& map) {
  Value out = Value::Object();
  for (const auto& [key, value] : map) out.Add(key, value);
  return out;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value& Value::Add(std::string key, Value v) {
  if (type_ == Type::kNull) type_ = Type::kObject;
  return members_.emplace_back(std::move(key), std::move(v)).second;
}

Value& Value::Push(Value v) {
  if (type_ == Type::kNull) type_ = Type::kArray;
  return items_.emplace_back(std::move(v));
}

std::string_view Value::TypeName() const {
  switch (type_) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "null";
}

Result<Value> Parse(std::string_view text) {
  Parser p(text);
  auto v = p.ReadValue();
  if (!v) return v;
  if (auto st = p.ExpectEnd(); !st) return Fail(st.error());
  return v;
}

Result<Value> ParseDocument(std::string_view text) {
  // The encoding first, over the whole text: a file saved in another one is
  // told as such wherever its first odd byte stands.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(Errorf("%w: bytes EF BB BF at offset 0", ErrByteOrderMark));
  for (size_t at = 0, size = 0; at < text.size(); at += size) {
    char32_t r;
    if (!DecodeUTF8(text, at, &r, &size)) {
      return Fail(Errorf("%w: byte 0x%02X at offset %d", ErrNotUTF8, static_cast<int>(static_cast<unsigned char>(text[at])),
                         at));
    }
  }
  Parser p(text, true);
  auto v = p.ReadValue();
  if (!v) return v;
  if (auto st = p.ExpectEnd(); !st) return Fail(st.error());
  return v;
}

Result<Value> ParseFirst(std::string_view text, size_t* consumed) {
  Parser p(text);
  auto v = p.ReadValue();
  if (v && consumed != nullptr) *consumed = p.pos();
  return v;
}

std::string Dump(const Value& v) {
  std::string out;
  Write(out, v, false, {}, 0);
  return out;
}

std::string DumpIndent(const Value& v, std::string_view indent) {
  std::string out;
  Write(out, v, true, indent, 0);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    size_t size;
    bool valid = DecodeUTF8(s, i, &r, &size);
    if (valid && r != 0x2028 && r != 0x2029) {
      i += size;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (!valid) {
      out += "\\ufffd";
    } else {
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
    }
    i += size;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

}  // namespace tesk::base::json
