// Cancellation and deadlines for everything that waits: commands, outside
// requests, child processes and database calls. A Context is a cheap shared
// handle; children see their parent's cancellation. Safe to use from any
// thread; Cancel() is async-signal-safe on the context it is called on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace tesk::base {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // A context that never ends (Go's context.Background()).
  static Context Background();

  // A child that ends when this one does or when its own Cancel() is called.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or at this one's, if earlier).
  Context WithDeadline(Time deadline) const;
  Context WithTimeout(Duration d) const;

  void Cancel() const;
  // Whether the context (or an ancestor) was cancelled or its deadline passed.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(), else Ok().
  Status Err() const;
  // The earliest deadline in force, if any.
  std::optional<Time> Deadline() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Binds SIGINT (and no other signal) to the cancellation of a fresh context
// for as long as it lives; the previous handler is restored on destruction.
// Only one may exist at a time.
class InterruptBinding {
 public:
  InterruptBinding();
  ~InterruptBinding();
  InterruptBinding(const InterruptBinding&) = delete;
  InterruptBinding& operator=(const InterruptBinding&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace tesk::base
