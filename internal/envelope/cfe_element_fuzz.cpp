// libFuzzer entry point for the reading of a CFE put into a sobre: any bytes
// must give the root element or a refusal, never a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/envelope/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (auto element = tesk::envelope::cfeElement(doc)) {
    // The element lies inside the document.
    if (element->data() < doc.data() || element->data() + element->size() > doc.data() + doc.size()) __builtin_trap();
  }
  return 0;
}
