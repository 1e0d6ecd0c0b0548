// JSON values, reading and writing. Numbers keep their literal text, so a
// decimal read as 1.50 still has two decimals; objects keep their members
// in order (records write their keys in their own order; a map is written
// with sorted keys by inserting them sorted). Reading turns invalid UTF-8
// into U+FFFD. Writing is compact, like Go's encoder with HTML escaping off:
// '<', '>' and '&' stay as they are, U+2028 and U+2029 and control
// characters are escaped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::base::json {

inline constexpr Sentinel ErrSyntax{"invalid JSON"};

// What ParseDocument refuses that Parse lets through. An escape of half a
// UTF-16 surrogate pair and text after the value also wrap ErrSyntax; the
// two encoding faults do not, their texts reading "not UTF-8: byte 0xF1 at
// offset 11" and "UTF-8 with a byte-order mark: bytes EF BB BF at offset 0".
inline constexpr Sentinel ErrNotUTF8{"not UTF-8"};
inline constexpr Sentinel ErrByteOrderMark{"UTF-8 with a byte-order mark"};
inline constexpr Sentinel ErrHalfSurrogate{"half of a UTF-16 surrogate pair, not a character"};
inline constexpr Sentinel ErrTextAfterValue{"text after the value"};

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  static Value Bool(bool b);
  // A number from its literal text, written back as it stands. The caller
  // vouches that `literal` is a valid JSON number.
  static Value Number(std::string literal);
  static Value Int(int64_t v);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool bool_value() const { return bool_; }
  // The number's literal text, or the string's text.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The member named exactly `key` (the last one when repeated), or nullptr.
  const Value* Find(std::string_view key) const;
  // Appends a member to an object (no check for repeats) and returns it.
  Value& Add(std::string key, Value v);
  // Appends an item to an array and returns it.
  Value& Push(Value v);

  // A name for error messages: "null", "bool", "number", "string", "array", "object".
  std::string_view TypeName() const;

  bool operator==(const Value& o) const = default;

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// An object holding the entries of `map` with their keys sorted bytewise,
// the order in which Go writes a map.
Value MapObject(const std::map<std::string, Value>& map);

// Reads exactly one JSON value; anything but white space after it is an
// error. Errors wrap ErrSyntax and say what is wrong and where
// ("invalid JSON: unexpected character '}' at line 3, column 5").
Result<Value> Parse(std::string_view text);
// Reads a document a person wrote (a sale, a profile), where a character
// read wrongly or a value dropped unseen would be signed into a CFE or
// lost: exactly one value, as Parse, and nothing it would take silently:
// a leading byte-order mark, a byte that is not UTF-8 (anywhere, looked for
// before the JSON), an escape of a lone or reversed surrogate (Parse makes
// them U+FFFD) and anything but white space after the value. Positions are
// byte offsets from 0 (with line and column), and what the errors wrap
// tells these cases apart.
Result<Value> ParseDocument(std::string_view text);
// Reads the first JSON value of `text` and ignores whatever follows it;
// `consumed`, when given, receives the bytes it took.
Result<Value> ParseFirst(std::string_view text, size_t* consumed = nullptr);

// Compact text of `v`, without a trailing newline.
std::string Dump(const Value& v);
// Indented text of `v` (each level indented by `indent`), like Go's
// json.MarshalIndent with an empty prefix; no trailing newline.
std::string DumpIndent(const Value& v, std::string_view indent);
// Appends the quoted JSON form of the string `s`.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace tesk::base::json
