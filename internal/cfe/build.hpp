// Build: the one way a numbered sale and the emisor's profile become an
// unsigned CFE. It runs every check of the sale, the profile and the CAE in
// a fixed order, always all of them, totals the sale and writes the XML only
// when nothing was found wrong. Called by the ledger when it issues and by
// the command that builds without a ledger. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// The unsigned CFE of `document`, its totals and whether an e-Ticket's net
// exceeds the UI threshold; or a ValidationError with every problem in the
// order the checks run. Build chooses no number: the document carries the
// series and number its caller took, and `profile.caes` must hold a CAE that
// authorises them on the issue date. Neither input is changed.
base::Result<Result> Build(const Document& document, const Issuer& profile, const Options& options);

// The year whose closing UI value the problem `message` asks for, when it
// is Build's problem of an e-Ticket without a receptor whose UI threshold is
// unknown (the built-in table has no value for that year and the options
// gave none); nothing for any other message.
std::optional<int> UnknownUIYear(std::string_view message);

}  // namespace tesk::cfe
