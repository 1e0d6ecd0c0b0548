#include "internal/cli/frame_records.hpp"

namespace tesk::cli {

const std::map<std::string, dgi::Environment>& environments() {
  static const std::map<std::string, dgi::Environment> all = {
      {dgi::Testing().name, dgi::Testing()},
      {dgi::Production().name, dgi::Production()},
  };
  return all;
}

pki::Verifier& certificateVerifier() {
  static const std::unique_ptr<pki::Verifier> verifier = pki::NewVerifier(std::nullopt, pki::PublicClient());
  return *verifier;
}

}  // namespace tesk::cli
