// Cancellation and deadlines. A context's state is a node that links to its
// parent's; Done() walks the chain reading atomics and compares the earliest
// deadline in force with the system clock, so polling takes no lock. No
// node knows its children: a parent's end is seen by them, never the other
// way round.
//
// Which end came first: Cancel() records the wall-clock instant it was
// called at (clock_gettime and a compare-and-swap, both async-signal-safe),
// so that Err() can tell a cancellation that came before the deadline
// (ErrCanceled) from one that came after it (ErrDeadlineExceeded), the way
// Go's timer-driven contexts report it.
#include "internal/base/context.hpp"

#include <signal.h>
#include <time.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "internal/base/format.hpp"

namespace tesk::base {

struct Context::State {
  std::shared_ptr<State> parent;
  // The earliest deadline of this node and its ancestors, fixed at creation.
  bool has_deadline = false;
  Time deadline{};
  // When that deadline ended the node whose deadline it is, in nanoseconds
  // since 1970: the deadline itself, or the node's creation when it was
  // born with its deadline already passed. A cancellation before this
  // instant ended the context first.
  int64_t deadline_end = 0;
  // Nanoseconds since 1970 at which Cancel() was first called; kNotCanceled
  // while it has not been.
  std::atomic<int64_t> canceled_at{kNotCanceled};
  // The signal whose arrival cancelled the node first (CancelBySignal); 0
  // for none. Set before canceled_at, so that whoever sees the node
  // cancelled by a signal also sees which.
  std::atomic<int> canceled_by{0};
  // Set once a poll has seen the deadline pass, so that Done() stays true
  // even if the wall clock is set back.
  std::atomic<bool> deadline_seen{false};

  static constexpr int64_t kNotCanceled = std::numeric_limits<int64_t>::max();
};

namespace {

static_assert(std::atomic<int64_t>::is_always_lock_free, "Cancel() must be async-signal-safe");
static_assert(std::atomic<bool>::is_always_lock_free, "Cancel() must be async-signal-safe");
static_assert(std::atomic<int>::is_always_lock_free, "CancelBySignal() must be async-signal-safe");

// Async-signal-safe: clock_gettime and a lock-free compare-and-swap.
void CancelState(Context::State* s) {
  struct timespec ts {};
  int64_t now = 0;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
    now = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  // Keep the value apart from the "not cancelled" mark whatever the clock says.
  if (now == Context::State::kNotCanceled) --now;
  int64_t expected = Context::State::kNotCanceled;
  s->canceled_at.compare_exchange_strong(expected, now, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
}

int64_t NowNanos() { return std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

// The earliest cancellation along the chain: its instant (kNotCanceled if
// none) and the signal that made it (0 for none).
struct Cancellation {
  int64_t at = Context::State::kNotCanceled;
  int signal = 0;
};
Cancellation EarliestCancel(const Context::State* s) {
  Cancellation earliest;
  for (; s != nullptr; s = s->parent.get()) {
    const int64_t at = s->canceled_at.load(std::memory_order_acquire);
    if (at < earliest.at) earliest = {at, s->canceled_by.load(std::memory_order_acquire)};
  }
  return earliest;
}

// The error of a context that `c` cancelled.
Error CanceledError(const Cancellation& c) {
  if (c.signal == 0) return ErrCanceled;
  return Error::WithDetail(std::make_shared<CanceledBySignal>(c.signal),
                           Format("%s by %s", ErrCanceled.text(), SignalName(c.signal)), {ErrCanceled});
}

bool DeadlinePassed(Context::State* s) {
  if (!s->has_deadline) return false;
  if (s->deadline_seen.load(std::memory_order_relaxed)) return true;
  if (NowNanos() < s->deadline.time_since_epoch().count()) return false;
  s->deadline_seen.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

// Background has no state at all: it never ends and cannot be cancelled.
Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  if (state_) {
    s->has_deadline = state_->has_deadline;
    s->deadline = state_->deadline;
    s->deadline_end = state_->deadline_end;
  }
  return Context(std::move(s));
}

Context Context::WithDeadline(Time deadline) const {
  Context child = WithCancel();
  State& s = *child.state_;
  if (!s.has_deadline || deadline < s.deadline) {
    s.has_deadline = true;
    s.deadline = deadline;
    s.deadline_end = std::max(deadline.time_since_epoch().count(), NowNanos());
  }
  return child;
}

Context Context::WithTimeout(Duration d) const {
  const int64_t now = NowNanos();
  int64_t at = 0;
  if (__builtin_add_overflow(now, d.count(), &at)) {
    at = d.count() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return WithDeadline(Time(Duration(at)));
}

void Context::Cancel() const {
  if (state_) CancelState(state_.get());
}

void Context::CancelBySignal(int sig) const {
  if (!state_) return;
  // Only the first end of the node names a signal: a plain Cancel() before
  // it keeps its plain text.
  if (state_->canceled_at.load(std::memory_order_acquire) == State::kNotCanceled) {
    int none = 0;
    state_->canceled_by.compare_exchange_strong(none, sig, std::memory_order_acq_rel, std::memory_order_acquire);
  }
  CancelState(state_.get());
}

bool Context::Done() const {
  State* s = state_.get();
  if (s == nullptr) return false;
  for (const State* p = s; p != nullptr; p = p->parent.get()) {
    if (p->canceled_at.load(std::memory_order_acquire) != State::kNotCanceled) return true;
  }
  return DeadlinePassed(s);
}

Status Context::Err() const {
  State* s = state_.get();
  if (s == nullptr) return Ok();
  const Cancellation canceled = EarliestCancel(s);
  if (DeadlinePassed(s)) {
    // The deadline passed: it ended the context unless a cancellation came first.
    if (canceled.at < s->deadline_end) return Fail(CanceledError(canceled));
    return Fail(ErrDeadlineExceeded);
  }
  if (canceled.at != State::kNotCanceled) return Fail(CanceledError(canceled));
  return Ok();
}

std::optional<Time> Context::Deadline() const {
  if (state_ && state_->has_deadline) return state_->deadline;
  return std::nullopt;
}

// ---- Signals that stop a run --------------------------------------------

std::string SignalName(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return Format("signal %d", sig);
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

// The context the handler cancels (the binding's own, which lives as long as
// the binding), and how many handlers are running: the destructor waits for
// them to finish before the context may go away. Context::Cancel() only
// reads the context's state pointer, which nothing changes while bound.
std::atomic<const Context*> g_interrupt_context{nullptr};
std::atomic<int> g_handlers_running{0};
// The first signal that arrived while bound (0 for none).
std::atomic<int> g_first_signal{0};
// Each signal's action before the binding, and whether the binding put its
// own in its place (not for one that was ignored).
struct sigaction g_previous_actions[kStopSignalCount] {};
bool g_bound[kStopSignalCount] = {};

static_assert(std::atomic<const Context*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int sig) {
  const int saved_errno = errno;
  g_handlers_running.fetch_add(1);
  int none = 0;
  g_first_signal.compare_exchange_strong(none, sig);
  if (const Context* c = g_interrupt_context.load()) c->CancelBySignal(sig);
  g_handlers_running.fetch_sub(1);
  errno = saved_errno;
}

}  // namespace

InterruptBinding::InterruptBinding() : ctx_(Context::Background().WithCancel()) {
  const Context* expected = nullptr;
  if (!g_interrupt_context.compare_exchange_strong(expected, &ctx_)) {
    std::fputs("tesk: a second InterruptBinding while one exists\n", stderr);
    std::abort();
  }
  g_first_signal.store(0);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
  for (size_t i = 0; i < kStopSignalCount; ++i) {
    const int sig = kStopSignals[i];
    // These are always valid signal numbers; this cannot fail in practice.
    if (sigaction(sig, nullptr, &g_previous_actions[i]) != 0) {
      std::perror("tesk: sigaction");
      std::abort();
    }
    // Whoever started the program chose to have it ignore this one.
    g_bound[i] = g_previous_actions[i].sa_handler != SIG_IGN;
    if (g_bound[i] && sigaction(sig, &action, nullptr) != 0) {
      std::perror("tesk: sigaction");
      std::abort();
    }
  }
}

InterruptBinding::~InterruptBinding() {
  for (size_t i = 0; i < kStopSignalCount; ++i) {
    if (g_bound[i]) sigaction(kStopSignals[i], &g_previous_actions[i], nullptr);
    g_bound[i] = false;
  }
  g_interrupt_context.store(nullptr);
  // A handler already running on another thread may still hold the pointer.
  while (g_handlers_running.load() != 0) std::this_thread::yield();
}

int InterruptBinding::signal() const { return g_first_signal.load(); }

void EndBySignal(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace tesk::base
