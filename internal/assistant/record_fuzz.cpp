// libFuzzer entry for the readers of chat contents and of the anonymising
// model's answer: both come from outside. Every input must give a result or
// an error, never a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/assistant/assistant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto known = tesk::assistant::SensitiveStrings({input});
  (void)tesk::assistant::Transcript({{"assistant", input}, {"tool_results", input}});
  (void)tesk::assistant::ParseRecord(input, known);
  (void)tesk::assistant::Redact(input, known);
  return 0;
}
