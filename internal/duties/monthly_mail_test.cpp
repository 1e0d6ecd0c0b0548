/*
 * Checks MonthlyMail's rule order by starting each case from a due state and changing one thing,
 * so every row shows which rule wins.
 */
#include "internal/duties/monthly_mail.hpp"

#include <gtest/gtest.h>

namespace tesk::duties {
namespace {

TEST(MonthlyMailTest, TheFirstRuleThatHoldsDecides) {
  // Due because there are addressees, reports start before the last day, that day's report is AR,
  // and nothing is sent or held.
  const MonthlyMailState due{.Month = "2026-10",
                             .LastDay = "2026-10-31",
                             .Addressees = 1,
                             .ReportsSince = "2026-10-01",
                             .LastDayReport = "AR"};
  struct Case {
    const char* name;
    void (*change)(MonthlyMailState&);
    MonthlyMailDecision want;
  };
  // The "sent" row resets every other field too, so Sent wins on its own; Held blocks only an AR
  // report, and once the report is cleared awaiting_report decides.
  const Case cases[] = {
      {"due", [](MonthlyMailState&) {}, {.Due = true}},
      {"reports from the last day itself", [](MonthlyMailState& s) { s.ReportsSince = "2026-10-31"; }, {.Due = true}},
      {"sent wins over everything", [](MonthlyMailState& s) { s = {.Sent = true}; }, {.Waiting = "sent"}},
      {"nobody", [](MonthlyMailState& s) { s.Addressees = 0; }, {.Waiting = "no_addressees"}},
      {"no first report day", [](MonthlyMailState& s) { s.ReportsSince.clear(); }, {.Waiting = "before_reports"}},
      {"reports from a later day", [](MonthlyMailState& s) { s.ReportsSince = "2026-11-01"; },
       {.Waiting = "before_reports"}},
      {"a try that may have gone is held", [](MonthlyMailState& s) { s.Held = true; },
       {.Waiting = "may_have_gone"}},
      {"held, but sent after all", [](MonthlyMailState& s) { s.Held = s.Sent = true; }, {.Waiting = "sent"}},
      {"held, awaiting a report sent again", [](MonthlyMailState& s) { s.Held = true, s.LastDayReport.clear(); },
       {.Waiting = "awaiting_report"}},
      {"report rejected", [](MonthlyMailState& s) { s.LastDayReport = "BR"; }, {.Waiting = "awaiting_report"}},
      {"report without receipt", [](MonthlyMailState& s) { s.LastDayReport.clear(); },
       {.Waiting = "awaiting_report"}},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy of due, so no change carries over into the next case.
    MonthlyMailState s = due;
    c.change(s);
    EXPECT_EQ(MonthlyMail(s), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tesk::duties
