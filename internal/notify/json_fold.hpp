// How the mail service's notices are read: as JSON objects whose key names
// match without regard to case, the last of equal names winning, the way
// Go's decoder fills a record. Used by the readers of the events queue and
// of the exchange inbox's receipt notices; pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace tesk::notify {

// The member of `object` whose key equals `key` under case folding (the
// last such), or nullptr; nullptr too when `object` is null or no object.
inline const base::json::Value* memberFold(const base::json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const base::json::Value* found = nullptr;
  for (const auto& [k, v] : object->members()) {
    if (base::EqualFold(k, key)) found = &v;
  }
  return found;
}

// The text of `v`, or "" when it is absent or not a text.
inline std::string textOf(const base::json::Value* v) { return v != nullptr && v->is_string() ? v->text() : ""; }

}  // namespace tesk::notify
