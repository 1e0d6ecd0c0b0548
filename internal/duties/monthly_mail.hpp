// The due rule of the scheduled monthly mail: from where a month's mail
// stands, whether the hourly run mails it now or why it waits. Its one
// caller is the monthly mail of package notify. Pure and safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tesk::duties {

// Where the mail of one month stands.
struct MonthlyMailState {
  std::string Month;          // AAAA-MM
  std::string LastDay;        // the month's last day, AAAA-MM-DD
  int64_t Addressees = 0;     // how many addresses get the mail
  std::string ReportsSince;   // the profile's first report day; empty when not set
  std::string LastDayReport;  // the receipt status of the latest report of LastDay; empty for none
  bool Sent = false;          // the month's mail is done
  bool Held = false;          // a final try that may have gone waits its day before the mail goes again

  bool operator==(const MonthlyMailState&) const = default;
};

struct MonthlyMailDecision {
  bool Due = false;
  // Why not, when not due: "sent", "no_addressees", "before_reports",
  // "awaiting_report" or "may_have_gone".
  std::string Waiting;

  bool operator==(const MonthlyMailDecision&) const = default;
};

// The first that holds: the mail is done (wait "sent"); nobody gets it
// ("no_addressees"); no first report day, or the last day before it
// ("before_reports"); DGI accepted the last day's report ("AR"): due, but
// while a try that may have gone is held ("may_have_gone"); otherwise wait
// "awaiting_report".
MonthlyMailDecision MonthlyMail(const MonthlyMailState& state);

}  // namespace tesk::duties
