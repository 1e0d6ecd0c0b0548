// libFuzzer entry for the readers of CFE XML (Parse, ParseSupported,
// ReadDocument): CFE reach tesk inside sobres from other emisores. Any
// input is read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cfe/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tesk::cfe::Parse(in);
  (void)tesk::cfe::ParseSupported(in);
  (void)tesk::cfe::ReadDocument(in);
  return 0;
}
