#include "internal/sys/record_after_send.hpp"

#include <sqlite3.h>

#include <utility>

#include "internal/sys/sqlite.hpp"

namespace tesk::sys {

namespace {

std::function<void(int)>& recordAfterSendHook() {
  static std::function<void(int)> hook;
  return hook;
}

}  // namespace

base::Status RecordAfterSend(const std::function<base::Status(const base::Context&)>& write) {
  const base::Context background = base::Context::Background();
  for (int attempt = 1;; ++attempt) {
    if (auto& hook = recordAfterSendHook()) hook(attempt);
    auto st = write(background);
    if (st || SqliteCode(st.error()) != SQLITE_BUSY) return st;
  }
}

void SetRecordAfterSendHook(std::function<void(int attempt)> hook) { recordAfterSendHook() = std::move(hook); }

}  // namespace tesk::sys
