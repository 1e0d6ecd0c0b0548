// A guard for tests whose fault would hang them rather than fail them (a
// wait that ignores its context, a call that never ends): the test runs
// as it would without it, and only when a fault keeps it waiting past the
// watchdog's limit, far beyond any run's, does the watchdog rescue it
// (lets the wait end) so that the test fails instead. A pass never depends
// on the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tesk::testing {

class Watchdog {
 public:
  // Calls `rescue` once, from a thread of its own, when `limit` passes
  // before Stop().
  explicit Watchdog(std::function<void()> rescue, std::chrono::seconds limit = std::chrono::minutes(1));
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the watchdog; whether it had to rescue the test.
  bool Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool rescued_ = false;
  std::thread thread_;
};

}  // namespace tesk::testing
