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

// ---- SIGINT ------------------------------------------------------------------

std::atomic<int> g_previous_calls{0};
extern "C" void CountingHandler(int) { g_previous_calls.fetch_add(1); }

struct sigaction Current(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now;
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_previous_calls = 0;
    struct sigaction counting {};
    counting.sa_handler = CountingHandler;
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = SA_RESTART;
    ASSERT_EQ(0, sigaction(SIGINT, &counting, &saved_));
  }
  void TearDown() override { sigaction(SIGINT, &saved_, nullptr); }

  struct sigaction saved_ {};
};

TEST_F(InterruptTest, SigintCancelsAndPreviousHandlerComesBack) {
  const auto term_before = Current(SIGTERM);
  {
    InterruptBinding binding;
    const Context& ctx = binding.context();
    Context child = ctx.WithTimeout(1h);
    ExpectErr(ctx, nullptr);
    EXPECT_FALSE(ctx.Deadline().has_value());

    // Bound without SA_RESTART, and only SIGINT.
    EXPECT_EQ(0, Current(SIGINT).sa_flags & SA_RESTART);
    EXPECT_EQ(term_before.sa_handler, Current(SIGTERM).sa_handler);

    ASSERT_EQ(0, raise(SIGINT));
    ExpectErr(ctx, &ErrCanceled);
    ExpectErr(child, &ErrCanceled);
    EXPECT_EQ(0, g_previous_calls.load());
    ASSERT_EQ(0, raise(SIGINT));  // a second interrupt is harmless
    ExpectErr(ctx, &ErrCanceled);
  }
  // The previous handler is back, flags and all.
  EXPECT_EQ(reinterpret_cast<void*>(CountingHandler), reinterpret_cast<void*>(Current(SIGINT).sa_handler));
  EXPECT_NE(0, Current(SIGINT).sa_flags & SA_RESTART);
  ASSERT_EQ(0, raise(SIGINT));
  EXPECT_EQ(1, g_previous_calls.load());

  // A new binding has a fresh context.
  InterruptBinding again;
  ExpectErr(again.context(), nullptr);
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
  ExpectErr(binding.context(), &ErrCanceled);
}

}  // namespace
}  // namespace tesk::base
