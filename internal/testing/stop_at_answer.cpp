#include "internal/testing/stop_at_answer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <utility>

#include "internal/sys/record_after_send.hpp"

namespace tesk::testing {

StopAtAnswer::StopAtAnswer(base::Context run, std::string database)
    : run_(std::move(run)), database_(std::move(database)) {
  sys::SetRecordAfterSendHook([this](int) {
    if (!stopped_) return;
    ++attempts_;
    // The other writer lets go while the record waits for it, or before
    // it starts: either way the record meets the lock or its release.
    if (holding_.exchange(false)) releaser_ = std::thread([this] { release(); });
  });
}

StopAtAnswer::~StopAtAnswer() {
  sys::SetRecordAfterSendHook(nullptr);
  if (releaser_.joinable()) releaser_.join();
  if (holding_.exchange(false)) release();
}

void StopAtAnswer::operator()() {
  if (stopped_.exchange(true)) return;
  run_.CancelBySignal(SIGTERM);
  auto db = sys::Database::Open(database_);
  ASSERT_TRUE(db) << db.error().message();
  other_.emplace(std::move(*db));
  ASSERT_EQ(sqlite3_exec(other_->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  holding_ = true;
}

void StopAtAnswer::release() {
  EXPECT_EQ(sqlite3_exec(other_->handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace tesk::testing
