/*
 * One thread waits up to the limit for Stop; if time runs out first it sets rescued_ and calls
 * rescue with the lock released. Stop wakes and joins it.
 */
#include "internal/testing/watchdog.hpp"

#include <utility>

namespace tesk::testing {

Watchdog::Watchdog(std::function<void()> rescue, std::chrono::seconds limit) {
  thread_ = std::thread([this, rescue = std::move(rescue), limit] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return stopped_; })) return;
    rescued_ = true;
    lock.unlock();
    rescue();
  });
}

Watchdog::~Watchdog() { Stop(); }

bool Watchdog::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return rescued_;
}

}  // namespace tesk::testing
