// A stop that comes between a mail service's answer and the record of it:
// the run's context is cancelled as SIGTERM cancels it and another
// connection takes the database's write lock, which it lets go only once
// the record is being tried (sys::RecordAfterSend's attempts), so the
// record meets both a cancelled run and another writer.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::testing {

class StopAtAnswer {
 public:
  // `run` is the context of the run under test; `database` the file its
  // record goes to.
  StopAtAnswer(base::Context run, std::string database);
  ~StopAtAnswer();
  StopAtAnswer(const StopAtAnswer&) = delete;
  StopAtAnswer& operator=(const StopAtAnswer&) = delete;

  // The seam: call it where the answer has come and the record is still
  // to be written. Only the first call acts.
  void operator()();
  // Whether the seam acted.
  bool stopped() const { return stopped_; }
  // RecordAfterSend's attempts since the seam acted.
  int attempts() const { return attempts_; }

 private:
  void release();

  base::Context run_;
  std::string database_;
  std::optional<sys::Database> other_;
  std::thread releaser_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> attempts_{0};
};

}  // namespace tesk::testing
