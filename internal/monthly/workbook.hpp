// The month workbook: the XLSX file an emisor's accountant gets for one month,
// written by this system itself from a month Summary: the sheet "Resumen"
// (the month's sums), "Comprobantes" (one row per CFE issued) and, when the
// summary carries purchases, "Compras recibidas". Amounts and dates are cells
// of their kind, so a spreadsheet program shows them in the reader's own
// forms and can add them up. Built in memory; pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/monthly/summary.hpp"

namespace tesk::monthly {

// The emisor as the workbook and the letter name it.
struct Heading {
  std::string name;      // the legal name of the emisor's profile
  std::string ruc;
  bool testing = false;  // the ledger is of a DGI environment other than production
};

// The workbook of `summary` as XLSX bytes. Fails only when the archive
// cannot be written (ErrZipTooLarge); data never makes it fail.
base::Result<std::string> Spreadsheet(const Summary& summary, const Heading& heading);

// "marzo de 2025" for "2025-03"; a text that is not AAAA-MM with a month 01
// to 12 comes back unchanged.
std::string MonthName(std::string_view month);

// `s` made safe for XML text and attribute values: characters XML 1.0
// cannot hold dropped (an invalid UTF-8 byte becomes U+FFFD first and
// stays), then & < > " ' tab LF CR written as references.
std::string escape(std::string_view s);

}  // namespace tesk::monthly
