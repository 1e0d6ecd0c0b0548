// The check of an emisor's profile, run whenever a profile is set or stored
// and again inside every build, so that no CFE is built from a profile that
// DGI or the printer would refuse. The profile's CAEs are checked elsewhere
// (when added, and the one a build numbers with). Pure functions.
#pragma once

#include "internal/base/error.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// Nothing when `profile` passes; otherwise a ValidationError with every
// problem, its fields relative to the profile ("ruc", "appearance.adenda").
// The addresses the system mails must be ones mail can carry
// (MailAddress).
base::Status CheckIssuer(const Issuer& profile);

// The same checks for a build: problems go to `add` under "issuer."
// ("issuer.ruc", "issuer.alert_emails[2]"). Whether mail can carry its
// addresses is not checked: a profile on record builds sales whatever
// they are.
void checkIssuer(const Issuer& profile, Collector& add);

}  // namespace tesk::cfe
