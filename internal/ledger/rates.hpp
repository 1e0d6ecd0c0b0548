// The central bank's closing rates as the ledger keeps them, and the two
// uses of them: the fiscal rate that prices a sale in a foreign currency
// given without a rate (with the sale's references completed from the CFE
// on record), and the conversion of a CFE's totals to pesos for the daily
// report. The helpers read through a querier, so they work inside their
// caller's transaction; the Ledger methods are declared in ledger.hpp.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/references.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrNoExchangeRate{"no exchange rate on record for the currency and day"};

// How far before a day its fiscal rate may have closed.
inline constexpr int maxRateAgeDays = 10;
inline constexpr base::Duration maxRateAge = std::chrono::hours(24 * maxRateAgeDays);

// One closing rate: pesos per unit of Currency on the business day Date.
struct ExchangeRate {
  std::string Currency;  // ISO 4217, such as "USD"
  std::string Date;      // AAAA-MM-DD
  base::Decimal Rate;    // greater than zero
  std::string Source;    // "bcu" for the central bank's, else who recorded it

  bool operator==(const ExchangeRate&) const = default;
};

// The fiscal rate of `currency` on `date` (AAAA-MM-DD): the latest on
// record that closed before that day and no more than maxRateAgeDays
// before it. None wraps ErrNoExchangeRate ("...: USD before 2026-03-20").
base::Result<ExchangeRate> fiscalRate(const base::Context& ctx, sys::Querier& q, std::string_view currency,
                                      std::string_view date);

// Prices `sale` in place: a sale in a known foreign currency without a rate
// takes the fiscal rate of its issue date rounded to three decimals (its
// failure followed by "; give the sale's exchange_rate"); then its
// references are completed from the CFE on record they name, which `found`
// receives by position (also when completing fails).
base::Status priceSale(const base::Context& ctx, sys::Querier& q, cfe::Document& sale,
                       cfe::RecordedByPosition* found = nullptr);

// The totals of the CFE `summary` in pesos for the daily report signed at
// `signedAt`: its own rate, except for a CFE that is no note nor
// e-Resguardo and is not dated after the report's day, which takes the
// fiscal rate of its issue date (its own still, when there is none and the
// central bank does not quote its currency).
base::Result<cfe::Totals> inPesos(const base::Context& ctx, sys::Querier& q, const cfe::Summary& summary,
                                  base::Time signedAt);

}  // namespace tesk::ledger
