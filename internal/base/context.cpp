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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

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
  // Set once a poll has seen the deadline pass, so that Done() stays true
  // even if the wall clock is set back.
  std::atomic<bool> deadline_seen{false};

  static constexpr int64_t kNotCanceled = std::numeric_limits<int64_t>::max();
};

namespace {

static_assert(std::atomic<int64_t>::is_always_lock_free, "Cancel() must be async-signal-safe");
static_assert(std::atomic<bool>::is_always_lock_free, "Cancel() must be async-signal-safe");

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

// The earliest cancellation instant along the chain (kNotCanceled if none).
int64_t EarliestCancel(const Context::State* s) {
  int64_t earliest = Context::State::kNotCanceled;
  for (; s != nullptr; s = s->parent.get()) {
    const int64_t at = s->canceled_at.load(std::memory_order_acquire);
    if (at < earliest) earliest = at;
  }
  return earliest;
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
  const int64_t canceled = EarliestCancel(s);
  if (DeadlinePassed(s)) {
    // The deadline passed: it ended the context unless a cancellation came first.
    if (canceled < s->deadline_end) return Fail(ErrCanceled);
    return Fail(ErrDeadlineExceeded);
  }
  if (canceled != State::kNotCanceled) return Fail(ErrCanceled);
  return Ok();
}

std::optional<Time> Context::Deadline() const {
  if (state_ && state_->has_deadline) return state_->deadline;
  return std::nullopt;
}

// ---- SIGINT ----------------------------------------------------------------

namespace {

// The context the handler cancels (the binding's own, which lives as long as
// the binding), and how many handlers are running: the destructor waits for
// them to finish before the context may go away. Context::Cancel() only
// reads the context's state pointer, which nothing changes while bound.
std::atomic<const Context*> g_interrupt_context{nullptr};
std::atomic<int> g_handlers_running{0};
struct sigaction g_previous_action {};

static_assert(std::atomic<const Context*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int /*sig*/) {
  const int saved_errno = errno;
  g_handlers_running.fetch_add(1);
  if (const Context* c = g_interrupt_context.load()) c->Cancel();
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
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
  if (sigaction(SIGINT, &action, &g_previous_action) != 0) {
    // SIGINT is always a valid signal number; this cannot fail in practice.
    std::perror("tesk: sigaction(SIGINT)");
    std::abort();
  }
}

InterruptBinding::~InterruptBinding() {
  sigaction(SIGINT, &g_previous_action, nullptr);
  g_interrupt_context.store(nullptr);
  // A handler already running on another thread may still hold the pointer.
  while (g_handlers_running.load() != 0) std::this_thread::yield();
}

}  // namespace tesk::base
