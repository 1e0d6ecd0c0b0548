// The rules of the service's monthly charge to its clients, free of any
// database or network: the plan's price, the billing periods counted from an
// emisor's anchor day (its first day issuing in Production), the order id and
// description a charge carries to the card gateway, the Spanish date forms
// the notices print, and Plan, the single next thing to do for one emisor's
// account on one day. The billing run asks Plan after every action; the
// status asks it once. Pure functions; safe on any thread.
//
// Days are "AAAA-MM-DD" texts; money is exact decimals in Uruguayan pesos.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"

namespace tesk::billing {

// Declines after which the planner stops trying on its own.
inline constexpr int64_t MaxScheduledAttempts = 4;
// Days from the first decline's day to the second, third and fourth attempt.
inline constexpr std::array<int64_t, 3> RetryDays = {1, 3, 7};

// The statuses of a charge attempt.
inline constexpr std::string_view StatusUnknown = "unknown";    // recorded before sending, or outcome not known
inline constexpr std::string_view StatusPending = "pending";    // the gateway is still deciding
inline constexpr std::string_view StatusPaid = "paid";
inline constexpr std::string_view StatusDeclined = "declined";  // the card or its bank said no
inline constexpr std::string_view StatusRefused = "refused";    // the gateway refused the service's request

// The kinds of a planner's step.
inline constexpr std::string_view StepNotStarted = "not_started";
inline constexpr std::string_view StepNone = "none";
inline constexpr std::string_view StepCharge = "charge";
inline constexpr std::string_view StepNoCard = "no_card";
inline constexpr std::string_view StepSettle = "settle";
inline constexpr std::string_view StepWait = "wait";
inline constexpr std::string_view StepExhausted = "exhausted";

// The plan's price of one month.
struct Price {
  base::Decimal Net;    // 999.00
  base::Decimal VAT;    // the basic VAT on the net, rounded to two decimals: 219.78
  base::Decimal Total;  // 1218.78
};

// The price of one month: net 999.00, VAT at 22 % rounded to cents, total.
Price MonthlyPrice();

// One billing month of an emisor.
struct Period {
  int64_t Index = 0;   // 0 for the period that starts on the anchor day
  std::string Start;   // its first day
  std::string End;     // its last day: the day before the next start
  bool operator==(const Period&) const = default;
};

template <class V, class R>
  requires base::record::RecordOf<R, Period>
void Fields(V& v, R& p) {
  using base::record::kAlways;
  v("index", p.Index, kAlways);
  v("start", p.Start, kAlways);
  v("end", p.End, kAlways);
}

// One charge attempt as the planner sees it.
struct Attempt {
  int64_t Number = 0;      // 1 for a period's first attempt
  std::string OrderID;     // the order id sent to the gateway
  std::string Status;      // one of the Status* values
  base::Time StartedAt{};  // recorded just before the request was sent
  std::string PaymentID;   // the gateway's payment id; empty until known
};

// The attempts at paying one period, in ascending number.
struct Charge {
  std::string Start;  // the period's first day
  std::vector<Attempt> Attempts;
  // Whether any attempt is paid.
  bool Paid() const;
};

// An emisor's billing facts.
struct Account {
  std::string RUC;
  std::string FirstIssued;  // the anchor day; empty before its first CFE in Production
  bool HasCard = false;     // a current card is on file
  std::string CancelledOn;  // empty while it is a client
  std::vector<Charge> Charges;  // one per period with attempts, by ascending start
};

// The planner's answer: what to do next, and about which period.
struct Step {
  std::string Kind;     // one of the Step* values
  billing::Period Period;  // empty for "not_started" and "none"
  int64_t Attempt = 0;  // "charge": the number of the attempt to make
  std::string OrderID;  // "charge": its order id
  billing::Attempt Settle;  // "settle": the attempt whose outcome must be found out
  std::string RetryOn;  // "wait": the day of the next attempt
  int64_t Failed = 0;   // declined attempts of the period ("charge", "no_card", "wait", "exhausted")
};

// The period `index` counted from `anchor`: its start is the anchor's day of
// month in the month `index` months later (the month's last day when it is
// shorter), always reckoned from the anchor, never from the previous start.
// An anchor that is not a day, or a negative index: "billing: no period %d
// from %q".
base::Result<Period> PeriodAt(std::string_view anchor, int64_t index);

// The period that holds `day`; none (no error) when the day lies before the
// anchor. A day that is not a day: "billing: %q is not a day".
base::Result<std::optional<Period>> PeriodOn(std::string_view anchor, std::string_view day);

// The start of the first period that begins after `today`; empty when the
// account has no anchor, is cancelled, or its periods cannot be reckoned.
std::string NextChargeOn(const Account& account, std::string_view today);

// The next step of `account` on `today` (the Montevideo date of the caller's
// clock). `by_hand` is an operator's retry, which charges at once whatever the
// declines. The oldest unpaid period owed (started on or before today and, for
// a cancelled emisor, on or before its cancellation day) is the one planned;
// an attempt of it still "pending" or "unknown" is always settled first, so a
// month is never charged twice. Errors: the period's, or a today that is not
// a day.
base::Result<Step> Plan(const Account& account, std::string_view today, bool by_hand);

// "tesk-<RUC>-<AAAAMMDD>-<attempt>", the period start without its dashes.
std::string OrderID(std::string_view ruc, std::string_view start, int64_t attempt);

// "Facturación electrónica <RUC>, <month name of the period's start>".
std::string ChargeDescription(std::string_view ruc, const Period& period);

// "noviembre de 2026" for any day of November 2026; a text that is not a day
// comes back unchanged.
std::string MonthName(std::string_view day);

// The Montevideo date of `instant`, AAAA-MM-DD.
std::string Day(base::Time instant);

// The day as dd/mm/yyyy; a text that is not a day comes back unchanged.
std::string shortDate(std::string_view day);

// The day `n` days after `day` (before, when n is negative); a text that is
// not a day, or a result beyond what a date can hold, comes back unchanged.
std::string addDays(std::string_view day, int64_t n);

}  // namespace tesk::billing
