/*
 * Checks the --month flag with monthly::Valid, turning a rejection into a usage failure that
 * quotes the input and gives an example. It also writes a month's amounts as two indented text
 * lines, adding the exported sum and the other rate's pair only when they are not zero.
 */
#include "internal/cli/month_helpers.hpp"

#include <string>

#include "internal/base/format.hpp"
#include "internal/cli/failure.hpp"
#include "internal/printout/wording.hpp"

namespace tesk::cli {

base::Status checkMonth(std::string_view month) {
  if (monthly::Valid(month)) return {};
  return base::Fail(
      Fail("usage", base::Format("--month %q is not a month AAAA-MM", month), "e.g. --month 2026-12"));
}

void writeAmounts(Writer& w, const monthly::Amounts& a) {
  using printout::Amount;
  std::string text = base::Format("  exempt %s; minimum rate net %s VAT %s; basic rate net %s VAT %s",
                                  Amount(a.exempt), Amount(a.net_minimum), Amount(a.vat_minimum),
                                  Amount(a.net_basic), Amount(a.vat_basic));
  if (!a.export_amount.IsZero()) text += base::Format("; exported %s", Amount(a.export_amount));
  // The other rate's pair is written when either of its sums is not zero, so a lone VAT of -18
  // still shows "net 0,00" beside it.
  if (!a.net_other.IsZero() || !a.vat_other.IsZero()) {
    text += base::Format("; other rate net %s VAT %s", Amount(a.net_other), Amount(a.vat_other));
  }
  text += base::Format("\n  VAT %s, total %s\n", Amount(a.VAT()), Amount(a.total));
  (void)w.Write(text);
}

}  // namespace tesk::cli
