// The tokens of the master database: what an agent token is made with and
// a token as listed. A token lets a program or a person act on the
// service's API in a user's name; its secret is shown once, when it is
// made, and only its SHA-256 is stored. The operations on tokens are
// members of DB (accounts.hpp); these are plain records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/time.hpp"

namespace tesk::accounts {

// What an agent token is made with.
struct AgentToken {
  std::string Name;         // what the token is for
  std::string RUC;          // the one emisor it works on; empty: every emisor of its user
  std::string MaxRole;      // the highest role it acts with; empty: its user's role on each emisor
  std::string Environment;  // "testing" or "production", for good
  // When it stops working; the zero instant: never. To the second, so that
  // the latest expiry allowed (lastExpiry) can be held.
  base::Seconds Expires{};
};

// A token as listed.
struct Token {
  int64_t ID = 0;
  std::string Email;        // its user's
  std::string Kind;         // "portal", "cli" or "agent"
  std::string Name;
  std::string RUC;          // empty when it has none
  std::string MaxRole;      // empty when it has none
  std::string Environment;  // empty for portal and cli tokens
  base::Time CreatedAt;
  base::Seconds ExpiresAt{};  // zero when it never expires
  base::Time LastUsedAt;      // zero when never used
  bool Revoked = false;
};

// No agent token may expire after 9999-12-31 00:00:00 UTC.
inline constexpr base::Seconds lastExpiry{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}};

// The values of the API server's login flow, which nothing here uses.
inline constexpr std::chrono::minutes loginLifetime{15};
inline constexpr std::chrono::minutes collectGrace{2};
inline constexpr int loginsPerHour = 5;
inline constexpr std::chrono::days portalTokenLifetime{30};
inline constexpr std::chrono::days cliTokenLifetime{90};

}  // namespace tesk::accounts
