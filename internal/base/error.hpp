// Errors as values, for the whole tree. A failure is a base::Error: a
// message plus the identities of the named errors (Sentinels) and the typed
// details it wraps. Nothing in tesk throws across a package boundary; calls
// that can fail return Result<T> or Status.
//
// Errors are immutable values and safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::base {

// A named error: a fixed text with an identity. Declare one per named error
// at namespace scope (`inline constexpr Sentinel ErrNoNumbers{"no numbers left"};`)
// and test for it with Is(). Identity is the object's address, never its text.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A typed payload that an error can carry (the command frame's failure,
// say). Found again with As<T>() through any depth of wrapping.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with a message and no identity (Go's errors.New).
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The named error itself, so that `return ErrX;` works.
  Error(const Sentinel& s) : message_(s.text()), sentinels_{&s} {}  // NOLINT(google-explicit-constructor)

  // An error whose message is `message` and that carries `detail`, ahead of
  // everything `wrapped` carries.
  static Error WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string message,
                          const std::vector<Error>& wrapped = {});

  const std::string& message() const { return message_; }
  const std::vector<const Sentinel*>& sentinels() const { return sentinels_; }
  const std::vector<std::shared_ptr<const ErrorDetail>>& details() const { return details_; }

  // Builds an error with `message` that wraps every error in `wrapped`, in
  // order (what Errorf does for each %w).
  static Error Wrapping(std::string message, const std::vector<const Error*>& wrapped);

 private:
  std::string message_;
  std::vector<const Sentinel*> sentinels_;                   // outside in
  std::vector<std::shared_ptr<const ErrorDetail>> details_;  // outside in
};

// Whether `err` is, or wraps at any depth, the named error `target`.
bool Is(const Error& err, const Sentinel& target);

// The first detail of type T met when unwrapping `err` from the outside in,
// or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const auto& d : err.details()) {
    if (auto* p = dynamic_cast<const T*>(d.get())) return p;
  }
  return nullptr;
}

// A value or the error that took its place. The type is [[nodiscard]], so a
// call whose Result or Status is dropped does not compile with warnings as
// errors: every failure is handled or passed on, or dropped by a visible
// `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// The success value of a Status.
inline Status Ok() { return {}; }

// Turns an error into the unexpected side of a Result (`return Fail(err);`).
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The operating system's text for the errno value `err`, starting in lower
// case as in the rest of a message ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace tesk::base
