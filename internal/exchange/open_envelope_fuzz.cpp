// libFuzzer entry for OpenEnvelope: a received sobre comes from a stranger.
// Every input must open or give exactly one rejection, and each CFE made
// standalone must still read as XML without crashing the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/exchange/received.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [env, rejections] = tesk::exchange::OpenEnvelope(in);
  if (rejections.size() > 1) std::abort();
  if (!rejections.empty() && !env.cfes.empty()) std::abort();
  for (const auto& r : rejections) {
    if (r.description.empty()) std::abort();
  }
  tesk::exchange::Findings findings{.partner_envelope = true};
  (void)tesk::exchange::JudgeEnvelope(env, "219999990016", findings);
  return 0;
}
