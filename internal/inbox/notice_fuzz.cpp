// libFuzzer entry for parseNotice: the queue's messages are written by
// others. Any body must be read or refused with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/inbox/collect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tesk::inbox::parseNotice(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
