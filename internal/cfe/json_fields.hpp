// The machinery behind the records' JSON form. A record lists its fields once,
// in a `Fields(visitor, record)` function template that calls
// `v("key", record.member, Written::...)` for each; the same list drives
// reading and writing. Files of this package that give a new record a JSON
// form include this header and write one such function.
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
#include "internal/base/json.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::cfe::jsonform {

// Whether a key is always written or left out when its value is empty (the
// empty text or list, zero, false, an absent optional, or a record that
// writes no key).
enum class Written { kAlways, kOmitEmpty };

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
  const base::json::Value& value;
  Decoder& decoder;
  const std::string& path;
  base::Status status;
  size_t index = 0;

  template <class T>
  void operator()(std::string_view key, T& field, Written);
};

// Reads JSON values into record fields, stopping at the first error.
class Decoder {
 public:
  explicit Decoder(const ReadOptions& opts) : opts_(opts) {}

  base::Status Read(const base::json::Value& v, std::string& out, const std::string& path);
  base::Status Read(const base::json::Value& v, bool& out, const std::string& path);
  base::Status Read(const base::json::Value& v, int64_t& out, const std::string& path);
  base::Status Read(const base::json::Value& v, Type& out, const std::string& path);
  base::Status Read(const base::json::Value& v, base::Decimal& out, const std::string& path);
  base::Status Read(const base::json::Value& v, std::optional<base::Decimal>& out,
                    const std::string& path);

  template <Record R>
  base::Status Read(const base::json::Value& v, R& out, const std::string& path) {
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return Wrong(path, "an object", v);
    KeyList list;
    Fields(list, out);
    for (const auto& [key, value] : v.members()) {
      auto target = Match(list.keys, key);
      if (!target) {
        if (opts_.strict) return Fail(path, base::Format("unknown field %q", key));
        continue;
      }
      FieldReader reader{*target, value, *this, path};
      Fields(reader, out);
      if (!reader.status) return reader.status;
    }
    return base::Ok();
  }

  template <Record R>
  base::Status Read(const base::json::Value& v, std::optional<R>& out, const std::string& path) {
    if (v.is_null()) {
      out.reset();
      return base::Ok();
    }
    if (!v.is_object()) return Wrong(path, "an object", v);
    if (!out) out.emplace();
    return Read(v, *out, path);
  }

  template <class T>
  base::Status Read(const base::json::Value& v, std::vector<T>& out, const std::string& path) {
    out.clear();
    if (v.is_null()) return base::Ok();
    if (!v.is_array()) return Wrong(path, "an array", v);
    out.reserve(v.items().size());
    for (size_t i = 0; i < v.items().size(); ++i) {
      T item{};
      if (auto st = Read(v.items()[i], item, path + "[" + std::to_string(i) + "]"); !st) return st;
      out.push_back(std::move(item));
    }
    return base::Ok();
  }

  // The field a JSON key names: an exact match first, else the first key
  // equal under case folding.
  static std::optional<size_t> Match(const std::vector<std::string_view>& keys,
                                     std::string_view key);
  static std::string Join(const std::string& path, std::string_view key);
  // The error of a malformed value at `path` ("json: items[0].vat: ...").
  static std::unexpected<base::Error> Fail(const std::string& path, std::string_view what);
  static std::unexpected<base::Error> Wrong(const std::string& path, std::string_view want,
                           const base::json::Value& got);

 private:
  ReadOptions opts_;
};

template <class T>
void FieldReader::operator()(std::string_view key, T& field, Written) {
  if (index++ != target) return;
  status = decoder.Read(value, field, Decoder::Join(path, key));
}

base::json::Value Encode(const std::string& v);
base::json::Value Encode(bool v);
base::json::Value Encode(int64_t v);
base::json::Value Encode(Type v);
base::json::Value Encode(const base::Decimal& v);
bool Empty(const std::string& v);
bool Empty(bool v);
bool Empty(int64_t v);
bool Empty(Type v);
bool Empty(const base::Decimal& v);

template <Record R>
base::json::Value Encode(const R& r);

template <class T>
base::json::Value Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : base::json::Value();
}

// An empty list is written as null, the form of an absent list.
template <class T>
base::json::Value Encode(const std::vector<T>& v) {
  if (v.empty()) return base::json::Value();
  base::json::Value out = base::json::Value::Array();
  for (const auto& item : v) out.Push(Encode(item));
  return out;
}

template <class T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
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
  base::json::Value object = base::json::Value::Object();
  template <class T>
  void operator()(std::string_view key, const T& field, Written written) {
    if (written == Written::kOmitEmpty && Empty(field)) return;
    object.Add(std::string(key), Encode(field));
  }
};

template <Record R>
base::json::Value Encode(const R& r) {
  Encoder e;
  Fields(e, r);
  return std::move(e.object);
}

// Reads `v` onto `*out` with the record's field list.
template <Record R>
base::Status Decode(const base::json::Value& v, R* out, const ReadOptions& opts) {
  Decoder d(opts);
  return d.Read(v, *out, "");
}

}  // namespace tesk::cfe::jsonform
