// libFuzzer entry for ParseCAE: DGI's CAE files are uploaded by users. Any
// input gives a CAE file or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cfe/cae_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tesk::cfe::ParseCAE(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
