// The ledger's store of alerts: the table of the 27 alert kinds (who each is
// for, event or state, the one source that raises it), the records a rule's
// findings become, and how one source's run records what it found and
// resolves the states it no longer finds. Also the options of the daily
// check, which records the CAE and certificate alerts. The methods are on
// Ledger (ledger.hpp); recordAlerts runs inside another operation's write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/duties/duties.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// Who an alert is for: "emisor" (the emisor's people), "orvalia" (the
// service's operators) or "both".
using Audience = std::string;
inline constexpr std::string_view AudienceEmisor = "emisor";
inline constexpr std::string_view AudienceOrvalia = "orvalia";
inline constexpr std::string_view AudienceBoth = "both";

// A finding with its audience.
struct Alert {
  std::string Kind;
  std::string Subject;
  ledger::Audience Audience;
  std::string Message;
  std::string Notice;

  bool operator==(const Alert&) const = default;
};

// An alert as stored.
struct StoredAlert : Alert {
  int64_t ID = 0;
  base::Time OpenedAt;    // when it was first found
  base::Time NotifiedAt;  // when it was last marked mailed; the zero instant when never

  bool operator==(const StoredAlert&) const = default;
};

// The fixed facts of one kind of alert.
struct alertKind {
  Audience audience;
  bool event = false;  // true for an event, false for a state
  std::string source;  // the only source that may record the kind
};

// The 27 kinds by name.
const std::map<std::string, alertKind, std::less<>>& alertKinds();

// The findings of a rule with the audiences of their kinds (empty for a
// kind not in the table, which recordAlerts then refuses).
std::vector<Alert> withAudiences(const std::vector<duties::Alert>& found);

// Records, inside the open write `tx`, what one run of `source` found at
// `now`: each finding refreshes the open alert of its kind and subject or
// opens one, for its kind's audience; then every open state alert of the
// source that was not found, and whose kind is not in `unchecked`, is
// resolved, except a rejection by DGI (envelope_rejected, report_rejected)
// never told yet, which stays open until it is. A kind not in the
// table or raised by another source fails the call ("alert kind %q is not
// one %s raises"), and with it the transaction.
base::Status recordAlerts(const base::Context& ctx, sys::Tx& tx, std::string_view source,
                          const std::vector<Alert>& found, base::Time now,
                          std::span<const std::string_view> unchecked = {});

// Raises, inside the open write `tx`, what a command found for `source` at
// `now` in the same write that records the fact the alerts tell of: each
// finding refreshes its open alert or opens one, and no other alert is
// resolved. Gives the findings with their audiences.
base::Result<std::vector<Alert>> raiseAlerts(const base::Context& ctx, sys::Tx& tx, std::string_view source,
                                             const std::vector<duties::Alert>& found, base::Time now);

// The alerts of `where` (an SQL clause on alerts, with `args`), by id; one
// stored without an audience has its kind's.
base::Result<std::vector<StoredAlert>> queryAlerts(const base::Context& ctx, sys::Querier& q, std::string_view where,
                                                   std::span<const sys::SqlArg> args = {});

// What the daily check takes.
struct CheckOptions {
  base::Time Now;
  base::Duration Horizon{};  // how far ahead to look at the CAEs
  // The emisor's signing certificate; none when the check runs without one.
  std::optional<sign::X509Certificate> Certificate;
  // How far ahead to look at the certificate's end; zero for 60 days.
  base::Duration CertificateHorizon{};
};

}  // namespace tesk::ledger
