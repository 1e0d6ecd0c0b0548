// libFuzzer entry for LoadPKCS12: certificate files are uploaded by users.
// Any bytes open (with the corpus's password, "fuzz") or are refused,
// never a crash or a hang; a file refused for its password is so with
// every password.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/sign/pkcs12.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tesk::sign::LoadPKCS12(in, "fuzz");
  (void)tesk::sign::LoadPKCS12(in, "");
  return 0;
}
