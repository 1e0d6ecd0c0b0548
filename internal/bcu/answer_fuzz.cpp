// libFuzzer entry for the reader of the central bank's answers: any bytes
// go through undot and the reader, and are read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/bcu/bcu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tesk::bcu::readAnswer(tesk::bcu::undot(in));
  return 0;
}
