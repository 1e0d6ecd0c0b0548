// The accountant's month on both roads: `month show` (the month view),
// `month spreadsheet` (the month's workbook to a new file) and `month mail`
// (the month mailed now with --month, or the one due, as the hourly run
// does). On the server they work on the ledger --ledger names through the
// month services of package notify; in the client tool with --ruc through
// the tesk API, which answers with the same records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/mail_settings.hpp"
#include "internal/cli/streams.hpp"
#include "internal/notify/monthly_mail.hpp"

namespace tesk::cli {

// ---- month show ----

struct MonthShowResult : Record {
  notify::MonthView view;
  // A month read from a ledger for JSON leaves its counted lines there: they
  // are read again one at a time as they are written (the ledger is held
  // open until then), so the view holds the month's sums, not its CFE.
  using LineFn = std::function<base::Status(const monthly::Line&)>;
  std::function<base::Status(const LineFn&)> counted_lines;
  base::json::Value ToJSON() const override;
  base::Status WriteJSON(Writer& w) const override;
};

RunOutcome RunMonthShow(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteMonthShow(Writer& w, const Record& result);
RecordPtr MonthShowExample();

// ---- month spreadsheet ----

struct MonthSpreadsheetResult : Record {
  std::string out;
  int64_t bytes = 0;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

RunOutcome RunMonthSpreadsheet(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteMonthSpreadsheet(Writer& w, const Record& result);
RecordPtr MonthSpreadsheetExample();

// ---- month mail ----

struct MonthMailResult : Record {
  std::string month;
  std::string waiting;                            // left out when empty
  std::optional<notify::MonthlyMailReport> mail;  // left out when no mail was made
  std::string failure;                            // left out when empty
  bool may_have_gone = false;  // the failure left the mail perhaps sent
  std::string address_field;   // the profile's field of the addressees; not written
  std::vector<leftOutResult> left_out;  // addressees mail cannot carry; left out when none
  std::vector<alertResult> alerts;                // [] when none
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

RunOutcome RunMonthMail(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteMonthMail(Writer& w, const Record& result);
RecordPtr MonthMailExample();

}  // namespace tesk::cli
