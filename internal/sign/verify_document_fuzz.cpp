// libFuzzer entry for VerifyDocument: signed sobres and answers come from
// strangers. Any input is verified or refused, never a crash; a document
// that passes names the certificate it passed with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sign/xmldsig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = tesk::sign::VerifyDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v.status && !v.certificate) std::abort();
  return 0;
}
