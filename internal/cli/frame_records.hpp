// What the command frame keeps for every command that needs it: DGI's
// environments by name, and the national-PKI verifier that checks an
// uploaded certificate. Both are made on first use, so a command that needs
// neither pays nothing for them; safe to call from any thread.
#pragma once

#include <map>
#include <string>

#include "internal/dgi/client.hpp"
#include "internal/pki/pki.hpp"

namespace tesk::cli {

// DGI's two environments filed by their names, "testing" and "production".
const std::map<std::string, dgi::Environment>& environments();

// The verifier of `cert install`: it trusts only the built-in national root
// and fetches missing intermediates with the PKI's public-address client.
pki::Verifier& certificateVerifier();

}  // namespace tesk::cli
