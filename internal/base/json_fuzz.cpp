// libFuzzer entry for the JSON reader: sales, profiles and answers come
// from outside. Any input is read or refused, never a crash; what is read
// writes back as JSON that reads again to the same text, and the strict
// reading of a document agrees with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = tesk::base::json;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(in);
  if (v) {
    const std::string once = json::Dump(*v);
    auto again = json::Parse(once);
    if (!again || json::Dump(*again) != once) std::abort();
    (void)json::DumpIndent(*v, "  ");
  }
  // A document is read as Parse reads it, or refused; never taken where
  // Parse refuses.
  auto document = json::ParseDocument(in);
  if (document && (!v || *document != *v)) std::abort();
  size_t consumed = 0;
  if (json::ParseFirst(in, &consumed) && consumed > in.size()) std::abort();
  return 0;
}
