#include "internal/base/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tesk::base {
namespace {

using namespace std::chrono_literals;

Time Now() { return Time(std::chrono::system_clock::now().time_since_epoch()); }

void ExpectErr(const Context& ctx, const Sentinel* want) {
  Status err = ctx.Err();
  if (want == nullptr) {
    EXPECT_TRUE(err.has_value()) << err.error().message();
    EXPECT_FALSE(ctx.Done());
    return;
  }
  EXPECT_TRUE(ctx.Done());
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(Is(err.error(), *want)) << err.error().message();
  EXPECT_EQ(want->text(), err.error().message());
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  ExpectErr(bg, nullptr);
  EXPECT_FALSE(bg.Deadline().has_value());
  bg.Cancel();  // Background cannot be cancelled (Go gives it no cancel function).
  ExpectErr(bg, nullptr);
  ExpectErr(Context::Background(), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();

  grandchild.Cancel();
  ExpectErr(grandchild, &ErrCanceled);
  ExpectErr(child, nullptr);
  ExpectErr(root, nullptr);

  child.Cancel();
  ExpectErr(child, &ErrCanceled);
  ExpectErr(root, nullptr);
  ExpectErr(sibling, nullptr);

  root.Cancel();
  ExpectErr(root, &ErrCanceled);
  ExpectErr(sibling, &ErrCanceled);
  ExpectErr(sibling.WithCancel(), &ErrCanceled);  // born ended
  root.Cancel();                                   // idempotent
  ExpectErr(root, &ErrCanceled);
}

TEST(Context, CopiesShareTheirState) {
  Context a = Context::Background().WithCancel();
  Context b = a;
  b.Cancel();
  ExpectErr(a, &ErrCanceled);
}

TEST(Context, PassedDeadline) {
  Context ctx = Context::Background().WithDeadline(Now() - 1s);
  ExpectErr(ctx, &ErrDeadlineExceeded);
  ExpectErr(ctx.WithCancel(), &ErrDeadlineExceeded);
  ExpectErr(ctx.WithTimeout(1h), &ErrDeadlineExceeded);
  // Cancelled after the deadline passed: the deadline ended it first.
  ctx.Cancel();
  ExpectErr(ctx, &ErrDeadlineExceeded);
  ExpectErr(Context::Background().WithTimeout(-1s), &ErrDeadlineExceeded);
  ExpectErr(Context::Background().WithTimeout(0s), &ErrDeadlineExceeded);
}

TEST(Context, ParentsDeadlineReachesChild) {
  Context parent = Context::Background().WithDeadline(Now() - 1s);
  Context child = parent.WithTimeout(1h);
  ExpectErr(child, &ErrDeadlineExceeded);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(parent.Deadline(), child.Deadline());
}

// Calls `cancel(deadline)` with a deadline a short margin ahead, until the
// call ended before that deadline (on a busy machine it may not have: the
// margin doubles each time).
void CancelBefore(const std::function<void(Time deadline)>& cancel) {
  for (Duration margin = 30ms;; margin *= 2) {
    const Time deadline = Now() + margin;
    cancel(deadline);
    if (Now() < deadline) return;
  }
}

TEST(Context, CancelBeforeTheDeadlineStaysCanceled) {
  std::optional<Context> ctx;
  bool live = false;
  CancelBefore([&](Time deadline) {
    ctx = Context::Background().WithDeadline(deadline);
    live = !ctx->Done();
    ctx->Cancel();
  });
  EXPECT_TRUE(live);
  ExpectErr(*ctx, &ErrCanceled);
  while (Now() <= *ctx->Deadline()) std::this_thread::sleep_for(5ms);
  ExpectErr(*ctx, &ErrCanceled);
  // A child born of an ended parent ends as its parent did, whatever its
  // own deadline (Go's propagateCancel).
  ExpectErr(ctx->WithTimeout(-1s), &ErrCanceled);
  ExpectErr(ctx->WithCancel(), &ErrCanceled);
}

TEST(Context, ParentCanceledBeforeChildsDeadline) {
  std::optional<Context> child;
  CancelBefore([&](Time deadline) {
    Context parent = Context::Background().WithCancel();
    child = parent.WithDeadline(deadline);
    parent.Cancel();
  });
  while (Now() <= *child->Deadline()) std::this_thread::sleep_for(5ms);
  ExpectErr(*child, &ErrCanceled);
}

TEST(Context, DeadlineIsTheEarliest) {
  const Time now = Now();
  Context a = Context::Background().WithDeadline(now + 1h);
  Context later = a.WithDeadline(now + 2h);
  Context earlier = a.WithDeadline(now + 1min);
  ASSERT_TRUE(a.Deadline().has_value());
  EXPECT_EQ(now + 1h, *a.Deadline());
  EXPECT_EQ(now + 1h, *later.Deadline());
  EXPECT_EQ(now + 1min, *earlier.Deadline());
  EXPECT_EQ(now + 1min, *earlier.WithCancel().Deadline());
  EXPECT_FALSE(Context::Background().WithCancel().Deadline().has_value());
  ExpectErr(later, nullptr);
  // The child's earlier deadline does not reach the parent.
  ExpectErr(a.WithDeadline(now - 1s), &ErrDeadlineExceeded);
  ExpectErr(a, nullptr);

  Context timeout = Context::Background().WithTimeout(1h);
  ASSERT_TRUE(timeout.Deadline().has_value());
  EXPECT_GT(*timeout.Deadline(), now + 59min);
  EXPECT_LT(*timeout.Deadline(), Now() + 61min);
  // No overflow for a timeout beyond the representable range.
  Context forever = Context::Background().WithTimeout(Duration::max());
  EXPECT_EQ(Time::max(), *forever.Deadline());
  ExpectErr(forever, nullptr);
}

TEST(Context, CancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  Context child = ctx.WithTimeout(1h);
  std::thread t([ctx] { ctx.Cancel(); });
  t.join();
  ExpectErr(child, &ErrCanceled);
}

// The error of `ctx`, which signal `sig` ended: still ErrCanceled, with a
// text and a detail that name the signal.
void ExpectStoppedBy(const Context& ctx, int sig, std::string_view name) {
  EXPECT_TRUE(ctx.Done());
  Status err = ctx.Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(Is(err.error(), ErrCanceled));
  EXPECT_EQ(err.error().message(), "context canceled by " + std::string(name));
  const auto* by = As<CanceledBySignal>(err.error());
  ASSERT_NE(by, nullptr);
  EXPECT_EQ(by->signal, sig);
}

TEST(Context, CancelBySignalNamesTheFirstEnd) {
  Context ctx = Context::Background().WithCancel();
  Context child = ctx.WithTimeout(1h);
  ctx.CancelBySignal(SIGTERM);
  ExpectStoppedBy(ctx, SIGTERM, "SIGTERM");
  ExpectStoppedBy(child, SIGTERM, "SIGTERM");
  ctx.CancelBySignal(SIGHUP);  // a later one changes nothing
  ExpectStoppedBy(child, SIGTERM, "SIGTERM");

  // A plain cancellation before it keeps its plain text.
  Context plain = Context::Background().WithCancel();
  plain.Cancel();
  plain.CancelBySignal(SIGTERM);
  ExpectErr(plain, &ErrCanceled);

  // A signal after the deadline: the deadline ended it.
  Context late = Context::Background().WithTimeout(-1s);
  late.CancelBySignal(SIGTERM);
  ExpectErr(late, &ErrDeadlineExceeded);

  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGHUP), "SIGHUP");
}

// ---- Signals that stop a run ----------------------------------------------

std::atomic<int> g_previous_calls{0};
extern "C" void CountingHandler(int) { g_previous_calls.fetch_add(1); }

struct sigaction Current(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Each stop signal with a counting handler (SA_RESTART) in place of what
// the test run had; put back afterwards.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_previous_calls = 0;
    struct sigaction counting {};
    counting.sa_handler = CountingHandler;
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = SA_RESTART;
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(0, sigaction(kStopSignals[i], &counting, &saved_[i]));
  }
  void TearDown() override {
    for (size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &saved_[i], nullptr);
  }

  struct sigaction saved_[3] {};
};

TEST_F(InterruptTest, EachStopSignalCancelsAndPreviousHandlersComeBack) {
  const struct {
    int sig;
    std::string_view name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  const auto usr1_before = Current(SIGUSR1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_previous_calls = 0;
    {
      InterruptBinding binding;
      const Context& ctx = binding.context();
      Context child = ctx.WithTimeout(1h);
      ExpectErr(ctx, nullptr);
      EXPECT_EQ(binding.signal(), 0);
      EXPECT_FALSE(ctx.Deadline().has_value());

      // Bound without SA_RESTART, and nothing else.
      for (int sig : kStopSignals) EXPECT_EQ(0, Current(sig).sa_flags & SA_RESTART) << sig;
      EXPECT_EQ(usr1_before.sa_handler, Current(SIGUSR1).sa_handler);

      ASSERT_EQ(0, raise(c.sig));
      ExpectStoppedBy(ctx, c.sig, c.name);
      ExpectStoppedBy(child, c.sig, c.name);
      EXPECT_EQ(binding.signal(), c.sig);
      EXPECT_EQ(0, g_previous_calls.load());
      // Another stop signal is harmless and names nothing new.
      ASSERT_EQ(0, raise(c.sig == SIGINT ? SIGTERM : SIGINT));
      ExpectStoppedBy(ctx, c.sig, c.name);
      EXPECT_EQ(binding.signal(), c.sig);
    }
    // The previous handlers are back, flags and all.
    for (int sig : kStopSignals) {
      EXPECT_EQ(reinterpret_cast<void*>(CountingHandler), reinterpret_cast<void*>(Current(sig).sa_handler)) << sig;
      EXPECT_NE(0, Current(sig).sa_flags & SA_RESTART) << sig;
    }
    ASSERT_EQ(0, raise(c.sig));
    EXPECT_EQ(1, g_previous_calls.load());
  }

  // A new binding has a fresh context and has seen no signal.
  InterruptBinding again;
  ExpectErr(again.context(), nullptr);
  EXPECT_EQ(again.signal(), 0);
}

// A signal ignored when the binding is made (SIGHUP under nohup) stays
// ignored: it ends nothing, and is still ignored afterwards.
TEST_F(InterruptTest, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(0, sigaction(SIGHUP, &ignore, nullptr));
  {
    InterruptBinding binding;
    EXPECT_EQ(SIG_IGN, Current(SIGHUP).sa_handler);
    ASSERT_EQ(0, raise(SIGHUP));
    ExpectErr(binding.context(), nullptr);
    EXPECT_EQ(binding.signal(), 0);
    ASSERT_EQ(0, raise(SIGTERM));  // the others still end the run
    ExpectStoppedBy(binding.context(), SIGTERM, "SIGTERM");
  }
  EXPECT_EQ(SIG_IGN, Current(SIGHUP).sa_handler);
  EXPECT_EQ(reinterpret_cast<void*>(CountingHandler), reinterpret_cast<void*>(Current(SIGTERM).sa_handler));
}

// After a run that SIGTERM or SIGHUP stopped, the process ends by that
// signal, whatever handler or mask it has then.
TEST(EndBySignal, TheProcessEndsByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          InterruptBinding binding;
          raise(sig);
          if (binding.signal() != sig) _exit(3);
          sigset_t blocked;
          sigemptyset(&blocked);
          sigaddset(&blocked, sig);
          pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
          EndBySignal(binding.signal());
        },
        ::testing::KilledBySignal(sig), "");
  }
}

TEST_F(InterruptTest, BlockingCallReturnsEINTR) {
  InterruptBinding binding;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::atomic<bool> finished{false};
  std::atomic<int> read_errno{0};
  std::atomic<ssize_t> read_result{0};
  std::thread reader([&] {
    char c;
    ssize_t n = read(fds[0], &c, 1);  // nothing is ever written
    read_errno = errno;
    read_result = n;
    finished = true;
  });
  // Interrupt the reader until its read returns (the first signal may come
  // before it is blocked).
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!finished && std::chrono::steady_clock::now() < until) {
    pthread_kill(reader.native_handle(), SIGINT);
    std::this_thread::sleep_for(10ms);
  }
  if (!finished) {
    // A read that the signal does not end: unblock it and fail rather
    // than hang.
    ASSERT_EQ(1, write(fds[1], "x", 1));
  }
  reader.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(-1, read_result.load());
  EXPECT_EQ(EINTR, read_errno.load());
  ExpectStoppedBy(binding.context(), SIGINT, "SIGINT");
}

}  // namespace
}  // namespace tesk::base
