// The emisor's logo, kept in the ledger itself so that a copy of the ledger
// prints the same, and the print settings made from the profile in force and
// that logo. Every change adds a row to logos; the latest row is in force (a
// row without image removes the logo). The methods are on Ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/printout/printout.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// A logo as the ledger hands it out.
struct Logo {
  std::string Image;        // the file as uploaded, PNG or JPEG
  std::string ContentType;  // "image/png" or "image/jpeg"
  int64_t Width = 0;        // pixels
  int64_t Height = 0;       // pixels
  base::Time RecordedAt;

  bool operator==(const Logo&) const = default;
};

// The logo in force, or none (never set, or removed last).
base::Result<std::optional<Logo>> logoInForce(const base::Context& ctx, sys::Querier& q);

// The print settings of the profile in force (ErrNoProfile without one) and
// the logo in force, checked again by ReadLogo ("the logo on record: %w").
base::Result<printout::Settings> printSettings(const base::Context& ctx, sys::Querier& q);

// Whether the identification of `profile`, about to be recorded, fits the
// top of the printed CFE beside the logo in force: a ValidationError with
// one problem on "appearance" (wrapping printout's ErrHeaderFull) when not.
base::Status checkHeader(const base::Context& ctx, sys::Querier& q, const cfe::Issuer& profile);

}  // namespace tesk::ledger
