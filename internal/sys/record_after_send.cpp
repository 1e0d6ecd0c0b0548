#include "internal/sys/record_after_send.hpp"

#include <sqlite3.h>

#include <utility>

#include "internal/base/format.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::sys {

namespace {

std::function<void(int)>& recordAfterSendHook() {
  static std::function<void(int)> hook;
  return hook;
}

}  // namespace

std::string RecordWaitLine(const RecordWait& wait) {
  if (!wait.line.empty()) return wait.line;
  return base::Format(
      "%s may have reached its recipient; its record waits for another run writing %s, however long that "
      "takes; stopped now, it is held as one that may have gone and not sent again before its hold ends",
      wait.message.empty() ? std::string("the message") : wait.message, wait.file);
}

base::Status RecordAfterSend(const std::function<base::Status(const base::Context&)>& write,
                             const RecordWait& wait) {
  const base::Context background = base::Context::Background();
  bool said = false;
  const auto say = [&] {
    if (!said && wait.say) wait.say(RecordWaitLine(wait));
    said = true;
  };
  // Said as soon as the record has to wait, not once the busy wait gave
  // up: a run killed meanwhile leaves the line.
  const BusyNotice waits(say);
  for (int attempt = 1;; ++attempt) {
    if (auto& hook = recordAfterSendHook()) hook(attempt);
    auto st = write(background);
    if (st || SqliteCode(st.error()) != SQLITE_BUSY) return st;
    // A busy answer SQLite gives without waiting (a snapshot that went
    // stale) is told here.
    say();
  }
}

void SetRecordAfterSendHook(std::function<void(int attempt)> hook) { recordAfterSendHook() = std::move(hook); }

}  // namespace tesk::sys
