/*
 * Builds the real Dependencies: the system clock in nanoseconds, the testing and production
 * environments filed by name, a verifier made on its first call, environment lookups through
 * getenv, and the user and host names. Dependencies::Wait falls back to base::Sleep when no wait
 * is set.
 */
#include "internal/cli/frame_records.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "internal/base/sleep.hpp"
#include "internal/sys/process.hpp"

namespace tesk::cli {

Dependencies DefaultDependencies() {
  struct lazyVerifier {
    std::once_flag once;
    std::unique_ptr<pki::Verifier> verifier;
  };
  // The verifier lambda holds its lazy state through a shared_ptr, so every copy of these
  // Dependencies makes and returns the same verifier, and call_once makes it once even when first
  // calls race.
  auto lazy = std::make_shared<lazyVerifier>();
  return {
      .now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
      .environments = {{dgi::Testing().name, dgi::Testing()}, {dgi::Production().name, dgi::Production()}},
      .verifier = [lazy]() -> pki::Verifier& {
        std::call_once(lazy->once,
                       [&] { lazy->verifier = pki::NewVerifier(std::nullopt, pki::PublicClient()); });
        return *lazy->verifier;
      },
      .getenv = [](std::string_view name) {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::string(value) : std::string();
      },
      .lookupenv = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .user_name = sys::UserName,
      .host_name = [] {
        char name[256] = {};
        // Passing one byte less than the zeroed array keeps a terminating zero even when the name
        // is cut short; a failure gives empty text.
        if (::gethostname(name, sizeof name - 1) != 0) return std::string();
        return std::string(name);
      },
  };
}

base::Status Dependencies::Wait(const base::Context& ctx, base::Duration d) const {
  // A set wait takes precedence, so tests can stand in for the real clock.
  if (wait) return wait(ctx, d);
  return base::Sleep(ctx, d);
}

}  // namespace tesk::cli
