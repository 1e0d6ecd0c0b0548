// The signups of the master database: a business asking to start with the
// service, as the API server records it, and what a purge of the signups
// never confirmed removed. The operations on signups are members of DB
// (accounts.hpp); these are plain records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.hpp"

namespace tesk::accounts {

// A row of the signups.
struct Signup {
  int64_t ID = 0;
  std::string RUC;
  std::string Email;               // who asked, and who becomes the emisor's admin
  std::string Name;                // the razón social the RUT registry gave
  std::optional<bool> Electronic;  // absent when not known
  base::Time StartedAt;
  base::Time ExpiresAt;    // confirm before then, or it lapses
  base::Time ConfirmedAt;  // zero when not confirmed
  base::Time ClosedAt;     // zero when not closed
  std::string ClosedBy;    // the closer's actor; empty when not closed
  std::string Outcome;     // "done" or "discarded"; empty when not closed
  std::string Note;        // what the closer said

  // Its state at `now`: the outcome once closed; else "in_progress" once
  // confirmed; else "pending" before ExpiresAt and "lapsed" from it on.
  std::string Status(base::Time now) const;
};

// What a purge removed: counts of signups, logins and audit lines, and the
// purged signups' ids in the order purged.
struct PurgedSignups {
  int64_t Signups = 0;
  int64_t Logins = 0;
  int64_t Events = 0;
  std::vector<int64_t> IDs;
};

}  // namespace tesk::accounts
