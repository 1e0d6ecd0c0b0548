// What the month commands share on both roads: the check of --month and the
// month's VAT amounts in their text form.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cli/streams.hpp"
#include "internal/monthly/summary.hpp"

namespace tesk::cli {

// None for a month written exactly AAAA-MM (01 to 12); otherwise the usage
// failure `--month "<month>" is not a month AAAA-MM`, hint "e.g. --month
// 2026-12".
base::Status checkMonth(std::string_view month);

// The amounts as two indented lines, every sum as printed CFE write it
// ("1.220,00"): exempt, net and VAT at the minimum and basic rates, then the
// exported sum and the other rate's when they are not zero; then the VAT
// and the total. Write errors are ignored.
void writeAmounts(Writer& w, const monthly::Amounts& a);

}  // namespace tesk::cli
