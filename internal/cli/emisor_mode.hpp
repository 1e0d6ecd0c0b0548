// How a command on one emisor finds it: on the server through the ledger
// file --ledger names, in the client tool through --ruc and the tesk API.
// emisorMode tells the two roads apart and checks --env; openEmisorLedger
// opens the ledger of the server road with --env confirmed.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/server_helpers.hpp"

namespace tesk::cli {

struct EmisorMode {
  std::string ruc;          // the RUC of the road through the API; empty on the ledger's road
  std::string environment;  // --env: empty, "testing" or "production"
};

// Exactly one of --ledger and --ruc, and an --env that names a DGI
// environment or nothing; `usage` otherwise.
base::Result<EmisorMode> emisorMode(const Invocation& inv);

// --cert on the ledger's road, where the command signs with it: `usage`
// "<command> needs --cert" without it. The API's road signs on the server,
// and the client's copies have no --cert.
base::Status certGiven(const Invocation& inv, const EmisorMode& mode);

// The CFE a command names: by the key it was issued with, or by type,
// series and number.
struct CFENaming {
  std::string key;
  int64_t type = 0;
  std::string series;  // as typed
  int64_t number = 0;
};

// --key alone, or all of --type, --series and --number without --key (a
// zero --type or --number and an empty --series count as not given);
// `usage` "name the CFE either by --key or by --type, --series and
// --number" otherwise.
base::Result<CFENaming> cfeNaming(const Invocation& inv);

// The ledger at `path` (openLedger; its twin in a dry run), which must
// belong to `environment` when one is asked (`environment_mismatch`
// otherwise). An error reading the ledger's environment comes back
// unchanged; the ledger is closed on every failure.
base::Result<OpenLedger> openEmisorLedger(const base::Context& ctx, const std::string& path,
                                          const std::string& environment, bool dry_run);

}  // namespace tesk::cli
