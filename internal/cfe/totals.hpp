// Every amount of a CFE, in exact decimals and the way DGI totals it: each
// line's amount, the nets and VAT by rate, total, non-billable sum and amount
// payable; the "Redondeo" line that evens out what rounding rate by rate
// leaves off a total whose prices include VAT; the UI threshold above which an
// e-Ticket's receptor must be identified. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// Name of the non-billable line withRounding appends.
inline constexpr std::string_view roundingLineName = "Redondeo";

// Quantity × unit price − discount, rounded half away from zero to cents.
base::Decimal lineAmount(const Item& item);

// The totals of `doc` from its lines' amounts (`amounts[i]` of items[i]; the
// line check gives zero for the lines of an e-Remito and an e-Resguardo).
// With prices including VAT each rate's gross sum is turned into its net;
// the VAT of each rate is computed once on that net.
Totals computeTotals(const Document& doc, std::span<const base::Decimal> amounts);

// The net in pesos: Net(), or Net() × exchange rate rounded to cents when
// the totals are in another currency with a rate.
base::Decimal netInPesos(const Totals& totals);

// 5000 UI in pesos, rounded to cents, at `ui_value` when it is not zero, else
// at the UI of the close of the year before `issue_day` (a day as parseDate
// gives it). Nothing when neither gives a value.
std::optional<base::Decimal> uiThreshold(base::Time issue_day, const base::Decimal& ui_value);

// The line that makes the amount payable of a document whose prices include
// VAT equal the sum of its priced lines, when rounding the nets and VAT rate
// by rate leaves the total off by at most a cent per rate present. Nothing
// otherwise, and never for a collection.
std::optional<Item> roundingLine(const Document& doc);

// Appends to `doc`, the sale a build works on, the rounding line it needs,
// if any: its amount to `amounts` (each line's, as itemAmount gives it) and
// its sums to `totals` (computeTotals of `doc` and `amounts`). True when it
// appended the line.
bool appendRoundingLine(Document& doc, std::vector<base::Decimal>& amounts, Totals& totals);

struct Rounded {
  Document document;
  bool added = false;  // whether the rounding line was appended
};
// A copy of `doc` with its rounding line, if it needs one, after the last line.
Rounded withRounding(const Document& doc);

}  // namespace tesk::cfe
