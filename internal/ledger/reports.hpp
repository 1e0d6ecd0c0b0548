// Daily reports to DGI as the ledger keeps them: what one date contributes
// to its report, the report built, signed and stored with its sequence
// number, DGI's receipt of it, and whether an accepted report went stale
// because DGI rejected a CFE of its day afterwards. The records, named
// errors and the reads that run inside a caller's transaction live here;
// the operations are methods of Ledger (ledger.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/report/report.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// A date that is no day, or a day the report builder refuses.
inline constexpr base::Sentinel ErrReportInvalid{"the day cannot make a valid daily report"};
// A date without any report.
inline constexpr base::Sentinel ErrNoReport{"no report on record"};
// A day that is not over yet in Montevideo: CFE may still be signed on it,
// and a report built now would leave them out.
inline constexpr base::Sentinel ErrDayNotOver{"the day is not over yet"};

// What one date contributes to its report.
struct Day {
  // The day's CFE by id (a CFE DGI rejected marked annulled, the others in
  // pesos), then the numbers annulled for the day.
  std::vector<report::Entry> Entries;
  // The day's must-send CFE without a verdict, as "111 A-5", by id.
  std::vector<std::string> AwaitingVerdict;
};

// A report just built and stored.
struct Report {
  int64_t ID = 0;  // its row in reports
  std::string Date;
  int Sequence = 0;      // DGI's SecEnvio
  std::string FileName;  // "Rep_<RUC>_<AAAAMMDD>_<sequence>.xml"
  std::string XML;       // the signed report, as stored
  int Used = 0;          // its entries
  int Annulled = 0;      // the entries marked annulled
  // The day's CFE still without a verdict, when the build was let proceed.
  std::vector<std::string> AwaitingVerdict;
};

// What BuildReport did: a report, or none and the CFE that held the day.
struct ReportBuild {
  std::optional<Report> Built;
  std::vector<std::string> HeldFor;
};

// The latest report of a date.
struct ReportState {
  int Sequence = 0;
  std::string Status;  // its receipt's status; empty without a receipt

  bool operator==(const ReportState&) const = default;
};

// A stored report.
struct SignedReport {
  int64_t ID = 0;
  int Sequence = 0;
  std::string XML;
};

// DGI's receipt (ACKRepDiario) of one report.
struct ReportReceipt {
  std::string Status;  // "AR" accepted or "BR" rejected, as DGI wrote it
  std::vector<Rejection> Rejections;
  int64_t ReceptionID = 0;  // 0 when DGI gave none
  std::string Ack;          // the ACKRepDiario exactly as received

  bool Received() const { return Status == "AR"; }
  bool operator==(const ReportReceipt&) const = default;
};

// The entries of `date` for a report signed at `signed_at`, read on `q`.
// Totals that do not decode and conversions to pesos that fail (such as
// ErrNoExchangeRate) fail the call.
base::Result<Day> day(const base::Context& ctx, sys::Querier& q, std::string_view date, base::Time signed_at);
// The same entries handed to `each` one at a time, in the same order, the
// must-send CFE without a verdict added to `awaiting`; the first failure,
// `each`'s included, ends the reading.
base::Status forEachEntry(const base::Context& ctx, sys::Querier& q, std::string_view date, base::Time signed_at,
                          std::vector<std::string>& awaiting,
                          const std::function<base::Status(const report::Entry&)>& each);

// How many CFE signed on `date` DGI rejected ("BE"), read on `q`.
base::Result<int64_t> rejectedOn(const base::Context& ctx, sys::Querier& q, std::string_view date);

// What a report says of its day's numbers, as reports.numbers keeps it:
// per type and series, how many numbers are listed and how many of them as
// annulled, "<type> <series> <listed> <annulled>" joined by "; " in type
// then series order; "" for a day without numbers. Two reports of a day
// with the same text list the same numbers, since a day only ever gains
// CFE, annulled numbers and rejections. A built report keeps that text of
// what it lists; dayNumbers gives it for the day `date` as the ledger now
// has it, read on `q`.
base::Result<std::string> dayNumbers(const base::Context& ctx, sys::Querier& q, std::string_view date);
// The same text read from a stored report's XML (its ranges of numbers
// used and annulled); nullopt when the XML cannot be read.
std::optional<std::string> reportNumbers(std::string_view xml);
// Fills reports.numbers of the reports built before the column was, from
// their XML; a report whose XML does not read keeps NULL.
base::Status backfillReportNumbers(const base::Context& ctx, sys::Tx& tx);

}  // namespace tesk::ledger
