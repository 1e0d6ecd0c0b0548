/*
 * Builds errors by flattening the sentinel and detail lists of wrapped errors into the new one,
 * tests identity by searching that list for the sentinel's address, and adapts strerror text to
 * start in lower case.
 */
#include "internal/base/error.hpp"

#include <algorithm>
#include <cstring>

namespace tesk::base {

Error Error::Wrapping(std::string message, const std::vector<const Error*>& wrapped) {
  Error e(std::move(message));
  for (const Error* w : wrapped) {
    // Wrapped items follow the new error's own, in argument order; this copy keeps duplicates.
    e.sentinels_.insert(e.sentinels_.end(), w->sentinels_.begin(), w->sentinels_.end());
    e.details_.insert(e.details_.end(), w->details_.begin(), w->details_.end());
  }
  return e;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string message,
                        const std::vector<Error>& wrapped) {
  Error e(std::move(message));
  // The new detail goes first so As meets it before any wrapped one.
  e.details_.push_back(std::move(detail));
  for (const Error& w : wrapped) {
    e.sentinels_.insert(e.sentinels_.end(), w.sentinels_.begin(), w.sentinels_.end());
    e.details_.insert(e.details_.end(), w.details_.begin(), w.details_.end());
  }
  return e;
}

bool Is(const Error& err, const Sentinel& target) {
  const auto& s = err.sentinels();
  return std::find(s.begin(), s.end(), &target) != s.end();
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only an ASCII capital first letter is changed.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tesk::base
