// The problem list every check of a sale, a profile or a CAE fills: each
// fault under the JSON path of the field that holds it, all of them found in
// one pass, handed back as one ValidationError so that the person or agent
// who sent the input learns every fault at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/format.hpp"

namespace tesk::cfe {

// One fault: the field in the input's JSON names, list positions in
// brackets from 0 ("items[3].vat", "receiver.document"), empty for the
// document as a whole; and what is wrong, in English.
struct Problem {
  std::string field;
  std::string message;

  bool operator==(const Problem&) const = default;
};

// A refused input: every problem in the order found (at least one). Carried
// as the detail of a base::Error; find it with AsValidationError.
struct ValidationError : base::ErrorDetail {
  std::vector<Problem> problems;

  explicit ValidationError(std::vector<Problem> list) : problems(std::move(list)) {}
  // The first problem as "field: message" (or the message alone when it has
  // no field), then " (and 2 more problems)" when there are more ("(and 1
  // more problem)" for two).
  std::string Error() const;
};

// An error carrying `problems` (which must not be empty); its message is
// ValidationError::Error().
base::Error NewValidationError(std::vector<Problem> problems);
// The ValidationError that `err` carries, or nullptr.
const ValidationError* AsValidationError(const base::Error& err);

// The `add` operation the checks receive: formats a message with Go's verbs
// and appends it as a problem of a field. A collector made by Under writes to
// the same list with every field under a prefix.
class Collector {
 public:
  explicit Collector(std::vector<Problem>& list) : list_(&list) {}

  template <class... A>
  void Add(std::string_view field, std::string_view format, const A&... args) {
    Append(field, base::Format(format, args...));
  }
  // Appends an already formatted problem.
  void Append(std::string_view field, std::string message);

  // A collector that files "ruc" as "issuer.ruc", "[0].id" as "caes[0].id"
  // (for prefix "caes") and a field-less problem under the prefix itself.
  Collector Under(std::string_view prefix) const;

  const std::vector<Problem>& problems() const { return *list_; }

 private:
  Collector(std::vector<Problem>* list, std::string prefix) : list_(list), prefix_(std::move(prefix)) {}
  std::string Qualify(std::string_view field) const;

  std::vector<Problem>* list_;
  std::string prefix_;
};

// A ValidationError of `problems`, or success when there are none.
base::Status Refuse(const std::vector<Problem>& problems);

}  // namespace tesk::cfe
