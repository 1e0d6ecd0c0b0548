// libFuzzer entry for what the master database reads from outside: an
// e-mail address and a role as a person or the command line gives them,
// and a stamp as a row holds it. Every input must give a result or an
// error, never a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto email = tesk::accounts::normalizeEmail(input);
  // A normal form is its own normal form.
  if (email && tesk::accounts::normalizeEmail(*email).value_or("") != *email) __builtin_trap();
  (void)tesk::accounts::ParseRole(input);
  (void)tesk::accounts::parseStamp(input);
  return 0;
}
