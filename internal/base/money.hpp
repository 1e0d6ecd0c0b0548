// Money in the records of record.hpp: a decimal written as JSON text with
// exactly two decimals, rounded half away from zero ("120.00", "1234.57",
// "-0.01"), never a JSON number; a key left out when empty disappears when
// the amount is zero. Read back from a decimal text or number. An exchange
// rate is not money: it stays a plain Decimal field (shortest text).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"

namespace tesk::base::record {

struct Money {
  Decimal value;

  Money() = default;
  Money(Decimal v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const Money&) const = default;
};

inline json::Value RecordEncode(const Money& m) { return json::Value::String(m.value.StringFixed(2)); }
inline bool RecordEmpty(const Money& m) { return m.value.IsZero(); }
inline Status RecordRead(const json::Value& v, Money& out, const std::string& path) {
  Decoder d({});
  return d.Read(v, out.value, path);
}
// An optional amount: present (also when zero) whenever the key is.
inline Status RecordRead(const json::Value& v, std::optional<Money>& out, const std::string& path) {
  Money m;
  if (auto st = RecordRead(v, m, path); !st) return st;
  out = std::move(m);
  return Ok();
}

}  // namespace tesk::base::record
