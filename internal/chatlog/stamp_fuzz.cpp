// libFuzzer entry for the reader of the stamps the chat database holds: the
// API server writes most of them. Every input must read as a stamp or fail
// cleanly, and be shown either way, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/chatlog/chatlog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto t = tesk::chatlog::parseStamp(input)) (void)tesk::chatlog::stamp(*t);
  (void)tesk::chatlog::shown(input);
  return 0;
}
