// Records and their JSON form. A record lists its fields once, in a
// `Fields(visitor, record)` function template (beside the record, found by
// argument-dependent lookup) that calls `v("key", record.member,
// Written::...)` for each; the same list drives reading and writing, so the
// omission rules live here and nowhere else. Every record that is written
// or read as JSON (the commands' results, the API's records, the sale and
// the profile) gives such a list and calls Encode and Decode.
//
// Fields may be texts, booleans, int64_t, Decimals, records, optionals and
// lists of these. An optional boolean is true, false or absent; an optional
// list tells an absent list (null, or left out) from an empty one ([]). A type of another package takes part by giving, in its own
// namespace, `json::Value RecordEncode(T)`, `bool RecordEmpty(T)` and
// `Status RecordRead(const json::Value&, T&, const std::string& path)`.
#pragma once

#include <concepts>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"

namespace tesk::base::record {

struct ReadOptions {
  // Refuse an object key that names no field of the record, at any depth.
  bool strict = false;
};

// Whether a key is always written or left out when its value is empty (the
// empty text or list, zero, false, an absent optional, or a record that
// writes no key).
// A list written kAlways is null when empty (the form of an absent list);
// kList writes it as [] instead.
enum class Written { kAlways, kOmitEmpty, kList };

inline constexpr Written kAlways = Written::kAlways;
inline constexpr Written kOmit = Written::kOmitEmpty;
inline constexpr Written kList = Written::kList;

// Whether the record type R of a Fields template (const or not) is T:
//   template <class V, class R> requires RecordOf<R, Sale> void Fields(V&, R&);
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Gathers the keys of a record in order.
struct KeyList {
  std::vector<std::string_view> keys;
  template <class T>
  void operator()(std::string_view key, T&, Written) {
    keys.push_back(key);
  }
};

template <class R>
concept Record = requires(KeyList& k, R& r) { Fields(k, r); };

class Decoder;

// Reads one member's value into the field at position `target`.
struct FieldReader {
  size_t target;
  const json::Value& value;
  Decoder& decoder;
  const std::string& path;
  Status status;
  size_t index = 0;

  template <class T>
  void operator()(std::string_view key, T& field, Written);
};

// Reads JSON values into record fields, stopping at the first error.
class Decoder {
 public:
  explicit Decoder(const ReadOptions& opts) : opts_(opts) {}

  Status Read(const json::Value& v, std::string& out, const std::string& path);
  Status Read(const json::Value& v, bool& out, const std::string& path);
  Status Read(const json::Value& v, int64_t& out, const std::string& path);
  Status Read(const json::Value& v, Decimal& out, const std::string& path);
  Status Read(const json::Value& v, std::optional<Decimal>& out,
                    const std::string& path);
  Status Read(const json::Value& v, std::optional<bool>& out, const std::string& path);

  // A type of another package, through its RecordRead.
  template <class T>
    requires requires(const json::Value& v, T& out, const std::string& path) {
      { RecordRead(v, out, path) } -> std::same_as<Status>;
    }
  Status Read(const json::Value& v, T& out, const std::string& path) {
    if (v.is_null()) return Ok();
    return RecordRead(v, out, path);
  }

  template <Record R>
  Status Read(const json::Value& v, R& out, const std::string& path) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return Wrong(path, "an object", v);
    KeyList list;
    Fields(list, out);
    for (const auto& [key, value] : v.members()) {
      auto target = Match(list.keys, key);
      if (!target) {
        if (opts_.strict) return Fail(path, Format("unknown field %q", key));
        continue;
      }
      FieldReader reader{*target, value, *this, path};
      Fields(reader, out);
      if (!reader.status) return reader.status;
    }
    return Ok();
  }

  template <Record R>
  Status Read(const json::Value& v, std::optional<R>& out, const std::string& path) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_object()) return Wrong(path, "an object", v);
    if (!out) out.emplace();
    return Read(v, *out, path);
  }

  template <class T>
  Status Read(const json::Value& v, std::vector<T>& out, const std::string& path) {
    out.clear();
    if (v.is_null()) return Ok();
    if (!v.is_array()) return Wrong(path, "an array", v);
    out.reserve(v.items().size());
    for (size_t i = 0; i < v.items().size(); ++i) {
      T item{};
      if (auto st = Read(v.items()[i], item, path + "[" + std::to_string(i) + "]"); !st) return st;
      out.push_back(std::move(item));
    }
    return Ok();
  }

  template <class T>
  Status Read(const json::Value& v, std::optional<std::vector<T>>& out, const std::string& path) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_array()) return Wrong(path, "an array", v);
    out.emplace();
    return Read(v, *out, path);
  }

  // The field a JSON key names: an exact match first, else the first key
  // equal under case folding.
  static std::optional<size_t> Match(const std::vector<std::string_view>& keys,
                                     std::string_view key);
  static std::string Join(const std::string& path, std::string_view key);
  // The error of a malformed value at `path` ("json: items[0].vat: ...").
  static std::unexpected<Error> Fail(const std::string& path, std::string_view what);
  static std::unexpected<Error> Wrong(const std::string& path, std::string_view want,
                           const json::Value& got);

 private:
  ReadOptions opts_;
};

template <class T>
void FieldReader::operator()(std::string_view key, T& field, Written) {
  if (index++ != target) return;
  status = decoder.Read(value, field, Decoder::Join(path, key));
}

json::Value Encode(const std::string& v);
json::Value Encode(bool v);
json::Value Encode(int64_t v);
json::Value Encode(const Decimal& v);
bool Empty(const std::string& v);
bool Empty(bool v);
bool Empty(int64_t v);
bool Empty(const Decimal& v);

template <Record R>
json::Value Encode(const R& r);

template <class T>
  requires requires(const T& t) { RecordEncode(t); }
json::Value Encode(const T& v) {
  return RecordEncode(v);
}
template <class T>
  requires requires(const T& t) { RecordEmpty(t); }
bool Empty(const T& v) {
  return RecordEmpty(v);
}

template <class T>
json::Value Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : json::Value();
}

// An empty list is written as null, the form of an absent list.
template <class T>
json::Value Encode(const std::vector<T>& v) {
  if (v.empty()) return json::Value();
  json::Value out = json::Value::Array();
  for (const auto& item : v) out.Push(Encode(item));
  return out;
}

// An optional list is null when absent and an array, [] included, when present.
template <class T>
json::Value Encode(const std::optional<std::vector<T>>& v) {
  if (!v) return json::Value();
  json::Value out = json::Value::Array();
  for (const auto& item : *v) out.Push(Encode(item));
  return out;
}

template <class T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}
// Left out when absent or empty alike.
template <class T>
bool Empty(const std::optional<std::vector<T>>& v) {
  return !v || v->empty();
}
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
template <Record R>
bool Empty(const R& r) {
  return Encode(r).members().empty();
}

// Writes the fields of a record into a JSON object, in order.
struct Encoder {
  json::Value object = json::Value::Object();
  template <class T>
  void operator()(std::string_view key, const T& field, Written written) {
    if (written == Written::kOmitEmpty && Empty(field)) return;
    if (written == Written::kList && Empty(field)) {
      object.Add(std::string(key), json::Value::Array());
      return;
    }
    object.Add(std::string(key), Encode(field));
  }
};

template <Record R>
json::Value Encode(const R& r) {
  Encoder e;
  Fields(e, r);
  return std::move(e.object);
}

// Reads `v` onto `*out` with the record's field list.
template <Record R>
Status Decode(const json::Value& v, R* out, const ReadOptions& opts) {
  Decoder d(opts);
  return d.Read(v, *out, "");
}

// An integer literal of `v` (an optional minus and digits, nothing else)
// between `min` and `max`, for a RecordRead of an integer-coded type.
Status ReadInteger(const json::Value& v, const std::string& path, int64_t min, int64_t max,
                         int64_t& out);

}  // namespace tesk::base::record
