// What the summary, the workbook and the letter share inside package
// monthly, and what its tests reach: the steps of Build, the workbook's cells
// and sheets, and the small text helpers of the letter. Internal to package
// monthly; pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/cfe/read.hpp"
#include "internal/monthly/letter.hpp"
#include "internal/monthly/summary.hpp"
#include "internal/monthly/workbook.hpp"

namespace tesk::monthly {

// ---- The summary ----

// The order of the summary's type tallies.
inline constexpr std::array<int, 21> typeOrder = {111, 112, 113, 101, 102, 103, 141, 142, 143, 131, 132,
                                                  133, 121, 122, 123, 124, 151, 152, 153, 181, 182};

// `into` plus `other` × sign (1 or −1), field by field.
void add(Amounts& into, const Amounts& other, int sign);

// Each field × rate, rounded to two decimals (half away from zero) by itself.
Amounts inPesos(const Amounts& a, const base::Decimal& rate);

// The amounts of a CFE's totals; net_other and vat_other are zero.
Amounts read(const cfe::Totals& totals);

// Fixes a line's currency ("UYU", rate exactly 1, for none or pesos) and
// computes payable_pesos; a line in another currency keeps its own rate,
// which must be positive ("CFE %s is in %s without its exchange rate" with
// `label`).
base::Status setRate(Line& line, std::string_view label);

// Converts the line's amounts into `pesos` with its rate and sign (−1 for a
// credit note), and sets the effect "adds" or "subtracts".
void convert(Line& line);

// The line of one received CFE already read, and whether it counts with
// amounts the summary cannot split by rate.
struct ReceivedLine {
  Line line;
  bool unread = false;
};
base::Result<ReceivedLine> receivedLine(const cfe::Parsed& cfe, std::string_view answer);

// The line name of a received CFE's type: its Spanish name, or "CFE tipo %d".
std::string receivedName(cfe::Type type);

// The received CFE of `month`, each CFE counted once, with their warnings
// (appended to `warnings`).
base::Result<Purchases> buildPurchases(std::string_view month, const std::vector<Received>& received,
                                       std::vector<Warning>& warnings);

// The order of lines: by issue date (as text), type code, series (as
// text), number and the counterpart's document (as text).
bool lineBefore(const Line& a, const Line& b);
// Stable sort by issue date (as text), type code, series (as text), number
// and the counterpart's document (as text).
void sortLines(std::vector<Line>& lines);

// The warning of `kind` ("awaiting", "rejected", "purchases_unread",
// "purchases_rejected") naming `labels`, in English and in Spanish.
Warning warning(std::string_view kind, const std::vector<std::string>& labels);

// `singular` when n is exactly 1, else `pluralFormat` filled with n.
std::string plural(int64_t n, std::string_view singular, std::string_view pluralFormat);

// ---- The workbook ----

// The cell formats of the styles part, by index.
inline constexpr int styleNone = 0;   // default font, general format
inline constexpr int styleBold = 1;   // bold font
inline constexpr int styleMoney = 2;  // built-in format 4: thousands, two decimals
inline constexpr int styleDay = 3;    // built-in format 14: the reader's short date
inline constexpr int styleRate = 4;   // custom format 164, "0.000"

// One cell: a number cell when `number` is set (its text as it goes into the
// file), else a text cell when `text` is set, else an empty cell that writes
// nothing but keeps its column.
struct cell {
  std::string text;
  std::string number;
  int style = styleNone;
};

using row = std::vector<cell>;

// One worksheet: widths of columns 1, 2, … in characters (whole numbers),
// whether the first row stays in view, and the rows (an empty row is blank:
// it takes its number and writes nothing).
struct sheet {
  std::string name;
  std::vector<int> widths;
  bool frozen = false;
  std::vector<row> rows;
  // Rows that follow `rows`, made one at a time as the sheet is written, so
  // that a detail sheet never holds the cells of every CFE at once:
  // more_row(i, r) fills `r` (empty on entry) with row i of more_rows.
  size_t more_rows = 0;
  std::function<void(size_t, row&)> more_row;

  // Every row of the sheet, made ones included (for tests).
  std::vector<row> all() const;
};

// The cell makers.
cell text(std::string s);
cell bold(std::string s);
cell integer(int64_t n);
// Exactly two decimals, no thousands separator, styleMoney.
cell money(const base::Decimal& d);
// The day count from 1899-12-30 for a real date AAAA-MM-DD (styleDay), else
// the text unchanged (styleNone).
cell day(std::string_view s);
// The rate in plain form without trailing zeros, styleRate.
cell rate(const base::Decimal& d);

// The titles of the 18 currency and amount columns of a line row.
extern const std::array<std::string_view, 18> lineColumns;

sheet summarySheet(const Summary& summary, const Heading& heading);
sheet issuedSheet(const Summary& summary);
sheet purchasesSheet(const Purchases& purchases);
std::vector<row> rateRows(const Amounts& a);
std::string statusText(std::string_view status, std::string_view verdict);
std::string effectText(const Line& line);

// The worksheet part of a sheet, from its root start tag to its end.
std::string worksheetXML(const sheet& s);
// Appends worksheetXML(s) to `out`.
void appendWorksheet(std::string& out, const sheet& s);
// The whole workbook of `sheets` (sheet 1, 2, …) as XLSX bytes.
base::Result<std::string> workbook(const std::vector<sheet>& sheets);
// The letters of column i (1 is "A", 27 "AA").
std::string columnName(int64_t i);

// ---- The letter ----

// "$ " and the amount in printed form ("$ 1.220,00", "$ -5,00").
std::string pesos(const base::Decimal& d);
// An amount in its currency: pesos() for "UYU", else "<code> <amount>".
std::string amount(std::string_view currency, const base::Decimal& value);
// The name shown for the line's other side: its name, else its document,
// else "consumidor final".
std::string counterpart(const Line& line);
// AAAA-MM-DD as DD/MM/AAAA; a text of another length unchanged.
std::string shortDay(std::string_view date);
// The words naming the service's portal, with its address when known.
std::string portal(std::string_view address);
// Appends the block of sums by VAT rate.
void writeRates(std::string& out, const Amounts& a);

}  // namespace tesk::monthly
