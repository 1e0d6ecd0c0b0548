/*
 * Collectors that share one list gather input faults, each under a prefixed field path. A
 * non-empty list becomes a base::Error whose detail holds every problem and whose message
 * summarizes the first.
 */
#include "internal/cfe/problems.hpp"

namespace tesk::cfe {

std::string ValidationError::Error() const {
  if (problems.empty()) return "";
  const Problem& first = problems.front();
  std::string out = first.field.empty() ? first.message : first.field + ": " + first.message;
  if (problems.size() > 1) {
    out += " (and " + base::Count(static_cast<int64_t>(problems.size() - 1), "more problem", "more problems") + ")";
  }
  return out;
}

base::Error NewValidationError(std::vector<Problem> problems) {
  auto detail = std::make_shared<ValidationError>(std::move(problems));
  // The message is taken before `detail` is moved into the error, so the error and its detail
  // carry the same summary.
  std::string message = detail->Error();
  return base::Error::WithDetail(std::move(detail), std::move(message));
}

const ValidationError* AsValidationError(const base::Error& err) {
  return base::As<ValidationError>(err);
}

void Collector::Append(std::string_view field, std::string message) {
  list_->push_back(Problem{Qualify(field), std::move(message)});
}

Collector Collector::Under(std::string_view prefix) const {
  return Collector(list_, Qualify(prefix));
}

std::string Collector::Qualify(std::string_view field) const {
  if (prefix_.empty()) return std::string(field);
  if (field.empty()) return prefix_;
  // Prefixes nest: Under("caes"), then Under("[2]"), then Qualify("id") gives "caes[2].id".
  if (field.front() == '[') return prefix_ + std::string(field);
  return prefix_ + "." + std::string(field);
}

base::Status Refuse(const std::vector<Problem>& problems) {
  if (problems.empty()) return base::Ok();
  return base::Fail(NewValidationError(problems));
}

}  // namespace tesk::cfe
