// The JSON form of the sale (Document), the profile (Issuer), a CAE and the
// totals the ledger stores. Keys match exactly or else ignoring case, null
// leaves a field at its zero value, and decimals keep their written scale.
// Writing is stable (keys in the record's order, decimals in shortest form),
// so a sale's encoding can be hashed.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::cfe {

using ReadOptions = base::record::ReadOptions;

// A CFE type in a record: written as its code, zero is empty.
base::json::Value RecordEncode(Type v);
bool RecordEmpty(Type v);
base::Status RecordRead(const base::json::Value& v, Type& out, const std::string& path);

// Reads `v` onto `*out`: only the fields the JSON names change, so a record
// that already holds values (defaults) keeps the others; null makes an
// optional record, an optional decimal or a list absent and leaves any other
// field as it is. Integers refuse fractions and exponents; decimals come from
// a number or a string. A malformed value is an error that names its JSON
// path ("json: items[2].quantity: ..."); on error `*out` may be partly changed.
base::Status FromJSON(const base::json::Value& v, Document* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, Item* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, Receiver* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, Reference* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, Issuer* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, CAE* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, Totals* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, MonthlyMail* out, const ReadOptions& opts = {});
base::Status FromJSON(const base::json::Value& v, Appearance* out, const ReadOptions& opts = {});

base::json::Value ToJSON(const Document& r);
base::json::Value ToJSON(const Item& r);
base::json::Value ToJSON(const Receiver& r);
base::json::Value ToJSON(const Reference& r);
base::json::Value ToJSON(const Issuer& r);
base::json::Value ToJSON(const CAE& r);
base::json::Value ToJSON(const Totals& r);
base::json::Value ToJSON(const MonthlyMail& r);
base::json::Value ToJSON(const Appearance& r);

// Parses `text` as exactly one JSON value and reads it onto `*out`.
template <class T>
base::Status Unmarshal(std::string_view text, T* out, const ReadOptions& opts = {}) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  return FromJSON(*v, out, opts);
}

// The compact JSON text of `r`.
template <class T>
std::string Marshal(const T& r) {
  return base::json::Dump(ToJSON(r));
}

}  // namespace tesk::cfe
