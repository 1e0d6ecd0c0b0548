// Cancellation and deadlines for everything that waits: commands, outside
// requests, child processes and database calls. A Context is a cheap shared
// handle; children see their parent's cancellation. Safe to use from any
// thread; Cancel() and CancelBySignal() are async-signal-safe on the
// context they are called on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace tesk::base {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// What the error of a context cancelled by a signal carries besides
// ErrCanceled: which signal it was (see CancelBySignal).
struct CanceledBySignal : ErrorDetail {
  explicit CanceledBySignal(int s) : signal(s) {}
  int signal;
};

// The usual name of signal `sig`: "SIGTERM", "SIGHUP", "SIGINT"; "signal N"
// for a number the system has no name for.
std::string SignalName(int sig);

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
  // Cancel() because signal `sig` arrived: the error then names it
  // ("context canceled by SIGTERM") and carries CanceledBySignal. When
  // several come, the first names the end.
  void CancelBySignal(int sig) const;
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

// Binds the signals that stop a run, SIGINT (Ctrl-C), SIGTERM (systemctl
// stop, a shutdown, a unit's time limit) and SIGHUP (a closed terminal), to
// the cancellation of a fresh context for as long as it lives, so that each
// ends a run as Ctrl-C does; the previous handlers are restored on
// destruction. A signal that was ignored when the binding was made (SIGHUP
// under nohup) stays ignored. Only one may exist at a time.
class InterruptBinding {
 public:
  InterruptBinding();
  ~InterruptBinding();
  InterruptBinding(const InterruptBinding&) = delete;
  InterruptBinding& operator=(const InterruptBinding&) = delete;
  const Context& context() const { return ctx_; }
  // The first bound signal that arrived; 0 while none has.
  int signal() const;

 private:
  Context ctx_;
};

// Ends the process as the default action of `sig` ends it, so that its
// parent (a shell, systemd) sees it stopped by that signal: for a run that
// recorded what it had in hand after SIGTERM or SIGHUP. Should that action
// not end it, the process exits with 128 + sig, as a shell reports it.
[[noreturn]] void EndBySignal(int sig);

}  // namespace tesk::base
