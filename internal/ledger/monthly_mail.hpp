// The log of every attempt to mail a month's summary to the emisor's
// accountant (table monthly_mails, only added to), and the reads the summary
// is made of: the CFE issued and the CFE received in a period. The Ledger
// methods (IssuedBetween, EachIssuedBetween, ReceivedBetween,
// RecordMonthlyMail, MonthlyMails) are declared in ledger.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::ledger {

// One issued CFE as the month's summary reads it, from its row's columns
// alone: never the signed XML.
struct MonthCFE {
  int64_t ID = 0;  // its row in cfes
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;  // AAAA-MM-DD
  cfe::Totals Totals;
  bool MustSend = false;
  std::string Verdict;           // DGI's verdict status; empty when none
  std::string ReceptorName;      // RznSocRecep as signed; empty when none
  std::string ReceptorDocument;  // DocRecep followed by DocRecepExt as signed; empty when none

  bool operator==(const MonthCFE&) const = default;
};

// One attempt to mail a month's summary.
struct MonthlyMail {
  std::string Month;         // AAAA-MM
  bool Final = false;        // the month's mail proper, made once its last day was reported; it goes once
  std::string RequestedBy;   // "schedule", or who asked for it at once
  std::vector<std::string> Recipients;  // the addresses as tried
  std::string Detail;        // what went, as the mail side names it
  base::Time TriedAt{};
  std::string MessageID;     // the mail service's id, when it took the mail
  std::string Failure;       // why it did not go; empty when it went

  bool Sent() const { return Failure.empty(); }
  bool operator==(const MonthlyMail&) const = default;
};

}  // namespace tesk::ledger
