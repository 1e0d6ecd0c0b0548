// Fuzz target: a streamed answer of the model, read as server-sent events in
// two chunks split at the first byte's value and accumulated into a message,
// whose text is then read as the anonymiser's record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/assistant/assistant.hpp"
#include "internal/chat/chat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = size == 0 ? 0 : static_cast<size_t>(data[0]) % (size + 1);
  tesk::chat::Message message;
  tesk::chat::EventReader reader([&](std::string_view type, std::string_view text) {
    auto v = tesk::base::json::Parse(text);
    if (!v) return true;
    (void)message.Accumulate({std::string(type), std::move(*v)});
    return true;
  });
  if (reader.Feed(input.substr(0, split)) && reader.Feed(input.substr(split))) (void)reader.Finish();
  (void)tesk::assistant::ParseRecord(message.Text(), {"Marcadora"});
  return 0;
}
