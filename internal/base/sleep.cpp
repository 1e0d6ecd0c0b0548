#include "internal/base/sleep.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tesk::base {

Status Sleep(const Context& ctx, Duration d) {
  // The context has no way to wake a sleeper, so the wait looks at it often.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.Done()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return Ok();
    std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(20)));
  }
  return ctx.Err();
}

}  // namespace tesk::base
