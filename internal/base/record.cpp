/*
 * Reads json::Values into the plain fields of records and writes them back. Each Read overload
 * leaves its field unchanged on null, resets an optional on null, and refuses a wrong JSON type
 * with "json: path: want X, got Y". Paths grow through Join as dotted key names, and Fail builds
 * every message. Integers must be digit-only literals within a range, and decimals accept a number
 * or a string. The Encode and Empty pairs give each field's JSON form and whether it counts as
 * empty.
 */
#include "internal/base/record.hpp"

#include <charconv>
#include <climits>

#include "internal/base/text.hpp"

namespace tesk::base::record {


using json::Value;

// An exact match wins over a case-insensitive one: with keys {"Name", "name"}, the key "name"
// gives index 1, not 0.
std::optional<size_t> Decoder::Match(const std::vector<std::string_view>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], key)) return i;
  }
  return std::nullopt;
}

// An empty path means top level: Join("", "sale") is "sale", and Join("sale", "total") is
// "sale.total".
std::string Decoder::Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

std::unexpected<Error> Decoder::Fail(const std::string& path, std::string_view what) {
  if (path.empty()) return base::Fail(Error("json: " + std::string(what)));
  return base::Fail(Error("json: " + path + ": " + std::string(what)));
}

std::unexpected<Error> Decoder::Wrong(const std::string& path, std::string_view want, const Value& got) {
  return Fail(path, Format("want %s, got %s", want, got.TypeName()));
}

Status Decoder::Read(const Value& v, std::string& out, const std::string& path) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Wrong(path, "a string", v);
  out = v.text();
  return Ok();
}

Status Decoder::Read(const Value& v, bool& out, const std::string& path) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return Wrong(path, "true or false", v);
  out = v.bool_value();
  return Ok();
}

Status Decoder::Read(const Value& v, std::optional<bool>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  bool b = false;
  if (auto st = Read(v, b, path); !st) return st;
  out = b;
  return Ok();
}

Status ReadInteger(const Value& v, const std::string& path, int64_t min, int64_t max, int64_t& out) {
  if (!v.is_number()) return Decoder::Wrong(path, "an integer", v);
  const std::string& lit = v.text();
  // Only an optional '-' followed by digits passes: "1.0" and "1e3" fail as "not an integer", and
  // a lone "-" has no digits. Overflow in from_chars and values outside [min, max] both fail as
  // "out of range", such as "9223372036854775808".
  size_t start = !lit.empty() && lit[0] == '-' ? 1 : 0;
  bool digits = lit.size() > start;
  for (size_t i = start; i < lit.size(); ++i) {
    if (lit[i] < '0' || lit[i] > '9') digits = false;
  }
  if (!digits) return Decoder::Fail(path, Format("%s is not an integer", lit));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  if (ec != std::errc() || end != lit.data() + lit.size() || n < min || n > max) {
    return Decoder::Fail(path, Format("%s is out of range", lit));
  }
  out = n;
  return Ok();
}

namespace {

Result<Decimal> ParseDecimal(const Value& v, const std::string& path) {
  if (!v.is_number() && !v.is_string()) return Decoder::Wrong(path, "a decimal (a number or a string)", v);
  auto d = Decimal::Parse(v.text());
  if (!d) {
    // A string is quoted in the message and a number is shown bare, so the two forms can be told
    // apart.
    if (v.is_string()) return Decoder::Fail(path, Format("%q is not a decimal", v.text()));
    return Decoder::Fail(path, Format("%s is not a decimal", v.text()));
  }
  return *d;
}

}  // namespace

Status Decoder::Read(const Value& v, int64_t& out, const std::string& path) {
  if (v.is_null()) return Ok();
  // Any int64 is accepted, and null leaves `out` as it was.
  return ReadInteger(v, path, INT64_MIN, INT64_MAX, out);
}

Status Decoder::Read(const Value& v, Decimal& out, const std::string& path) {
  if (v.is_null()) return Ok();
  auto d = ParseDecimal(v, path);
  if (!d) return base::Fail(d.error());
  out = std::move(*d);
  return Ok();
}

Status Decoder::Read(const Value& v, std::optional<Decimal>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  auto d = ParseDecimal(v, path);
  if (!d) return base::Fail(d.error());
  out = std::move(*d);
  return Ok();
}

Value Encode(const std::string& v) { return Value::String(v); }
Value Encode(bool v) { return Value::Bool(v); }
Value Encode(int64_t v) { return Value::Int(v); }
// A Decimal is written as a JSON string of its String() text, not as a JSON number.
Value Encode(const Decimal& v) { return Value::String(v.String()); }
bool Empty(const std::string& v) { return v.empty(); }
// False counts as empty, so an empty-if-omitted key for a bool appears only when it is true.
bool Empty(bool v) { return !v; }
bool Empty(int64_t v) { return v == 0; }
bool Empty(const Decimal& v) { return v.IsZero(); }


}  // namespace tesk::base::record
