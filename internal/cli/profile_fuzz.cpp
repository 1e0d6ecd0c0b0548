// libFuzzer entry for the profile file that ledger create and profile set
// read: any input gives a profile with or without problems, or a refusal,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cfe/profile.hpp"
#include "internal/cli/server_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tesk::cfe::Issuer profile;
  auto read = tesk::cli::decodeJSON("perfil.json", "profile",
                                    std::string_view(reinterpret_cast<const char*>(data), size),
                                    [&](const tesk::base::json::Value& v) {
                                      return tesk::cfe::FromJSON(v, &profile, {.strict = true});
                                    });
  if (read) (void)tesk::cfe::CheckIssuer(profile);
  return 0;
}
