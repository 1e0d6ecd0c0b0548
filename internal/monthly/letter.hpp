// The text of the accountant's monthly mail: its subject and its plain-text
// body, in Spanish, from a month Summary and the Letter the monthly mail
// fills. The body gives the month's sales by VAT rate and per CFE type, warns
// of what may still change, lists or counts the collections, gives the
// purchases when they were asked for, says what is attached and who sends
// it. Every input yields a text; pure and safe on any thread.
#pragma once

#include <string>

#include "internal/monthly/summary.hpp"
#include "internal/monthly/workbook.hpp"

namespace tesk::monthly {

// What shapes the letter besides the summary.
struct Letter {
  Heading heading;
  bool preliminary = false;    // DGI has not accepted the report of the month's last day
  bool collections = false;    // list the collections one by one
  std::string detail;          // what goes with the mail: "summary", "spreadsheet" or "pdfs"
  bool pdfs_left_out = false;  // the PDFs were asked for and left out for their size
  std::string portal_url;      // the service's web portal, possibly empty
  bool no_pdfs = false;        // the PDFs were asked for and the month has none
};

// "Resumen de marzo de 2025 de <name>" ("Resumen preliminar de …" when
// preliminary), with "PRUEBA (Testing): " in front for a testing ledger.
std::string Subject(const Summary& summary, const Letter& letter);

// The body; every line ends in a single line feed.
std::string Text(const Summary& summary, const Letter& letter);

}  // namespace tesk::monthly
