// Deliveries: the mails that take a CFE to a buyer's address. The ledger's
// side of them: requesting one, choosing what is due, withholding (with
// test copies in DGI's testing environment), recording each attempt with
// the give-up rule and its alert, and reading a CFE's deliveries with their
// status. The Ledger methods are declared in ledger.hpp; insertDelivery
// runs inside the caller's write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrRejectedCFE{"DGI rejected this CFE"};
inline constexpr base::Sentinel ErrNoSuchMail{"no mail of this ledger has that message ID"};
// A delivery was sent, given up or withheld already (by another run, when
// two run at once): what it records stays.
inline constexpr base::Sentinel ErrDeliveryNotWaiting{"not waiting to be sent"};

// Who asked for a delivery: "sale", "person" or "agent"; empty for a
// delivery recorded before requesters were kept.
using Requester = std::string;
inline constexpr std::string_view RequestedBySale = "sale";
inline constexpr std::string_view RequestedByPerson = "person";
inline constexpr std::string_view RequestedByAgent = "agent";

// The failed attempt that brings a delivery's attempts to this gives it up.
inline constexpr int64_t maxDeliveryAttempts = 4;

// A delivery to be mailed.
struct Delivery {
  int64_t ID = 0;
  Issued CFE;  // as stored, with its XML
  std::string Address;
  int64_t Attempts = 0;  // failed so far
  Requester RequestedBy;
  std::string InsteadOf;  // a test copy's withheld address; empty otherwise

  bool operator==(const Delivery&) const = default;
};

// What the recorded failure of a try that may have gone begins with.
inline constexpr std::string_view kMayHaveGoneMark = "may have gone: ";

// What the failure of a delivery marked as leaving reads after
// kMayHaveGoneMark: its mail was handed over and no answer is on record.
inline constexpr std::string_view kLeavingFailure = "handed to the mail service, and its answer was not recorded";

// A delivery's row as it stood before it was marked as leaving
// (MarkDeliveryLeaving): what a mail that never left puts back.
struct DeliveryMark {
  int64_t ID = 0;
  std::string At;  // the mark's tried_at as stored
  std::optional<std::string> TriedAt, Failure;  // as they stood before

  bool operator==(const DeliveryMark&) const = default;
};

// A waiting delivery that is not due only because its last try is newer
// than the retry wait.
struct HeldDelivery {
  Delivery Held;  // its CFE without XML
  base::Time Until;  // when it is due again
  // Its last try may have gone (Failure begins with kMayHaveGoneMark);
  // else that try failed.
  bool MayHaveGone = false;

  bool operator==(const HeldDelivery&) const = default;
};

// A delivery as people see it.
struct DeliveryState {
  std::string Address;
  base::Time RequestedAt;
  std::string Status;  // "sent", "bounced", "withheld", "failed" or "waiting"
  base::Time SentAt;   // zero when not sent
  std::string Failure;  // the bounce, else why withheld, else the last failure
  // Waiting, and its last try may have gone (the mail service took the
  // request and did not confirm it): it is not sent again before its
  // retry time. Failure then begins with kMayHaveGoneMark.
  bool MayHaveGone = false;
  Requester RequestedBy;
  std::string InsteadOf;

  bool operator==(const DeliveryState&) const = default;
};

// What the mail service reported after taking a mail.
using MailReportKind = std::string;  // "bounce" or "complaint"
struct MailReport {
  MailReportKind Kind;
  bool Permanent = false;  // a permanent bounce
  std::string Detail;

  bool operator==(const MailReport&) const = default;
};

// Adds a waiting delivery of CFE `cfeID` inside the open write `tx`; gives
// its id. An empty `insteadOf` is stored as none.
base::Result<int64_t> insertDelivery(const base::Context& ctx, sys::Tx& tx, int64_t cfeID, std::string_view address,
                                     std::string_view requestedBy, std::string_view insteadOf, base::Time now);

// Gives delivery `id` of CFE `cfe` (named for people) to `address` up at
// `now`, inside the open write `tx`, because mail cannot carry that
// address (`why`, an error of cfe::MailAddress), with its delivery_failed
// alert under "deliver", saying why and what mends it: another address of
// the buyer, or, for a test copy (`test_copy`), the profile's
// testing_mail_to.
base::Status giveUpUnmailable(const base::Context& ctx, sys::Tx& tx, int64_t id, const std::string& cfe,
                              const std::string& address, bool test_copy, const base::Error& why, base::Time now);

}  // namespace tesk::ledger
