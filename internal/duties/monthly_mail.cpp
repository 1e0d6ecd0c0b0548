/*
 * Decides from where a month's mail stands whether it is due now, or else names the first reason
 * it waits.
 */
#include "internal/duties/monthly_mail.hpp"

namespace tesk::duties {

MonthlyMailDecision MonthlyMail(const MonthlyMailState& state) {
  if (state.Sent) return {.Waiting = "sent"};
  if (state.Addressees == 0) return {.Waiting = "no_addressees"};
  // Days are AAAA-MM-DD strings, so comparing them as strings orders them by date.
  if (state.ReportsSince.empty() || state.LastDay < state.ReportsSince) return {.Waiting = "before_reports"};
  if (state.LastDayReport == "AR") return state.Held ? MonthlyMailDecision{.Waiting = "may_have_gone"}
                                                     : MonthlyMailDecision{.Due = true};
  return {.Waiting = "awaiting_report"};
}

}  // namespace tesk::duties
