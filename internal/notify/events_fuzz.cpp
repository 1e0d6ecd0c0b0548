// libFuzzer entry for parseMailEvent: the events queue is written by the
// mail service from what strangers' mail servers answered (a bounce's
// diagnostic code is theirs). Any body is read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/notify/mail_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tesk::notify::parseMailEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
