#include "internal/cli/frame_records.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/sys/process.hpp"

namespace tesk::cli {

Dependencies DefaultDependencies() {
  struct lazyVerifier {
    std::once_flag once;
    std::unique_ptr<pki::Verifier> verifier;
  };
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
  };
}

}  // namespace tesk::cli
