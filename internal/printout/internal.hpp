// The blocks of a printed CFE and the page flow that places them: the
// header (issuer block, identification box, buyer, fields, column titles),
// the item rows, the trailer sections with the totals, the adenda boxes,
// the QR seal and the footer. Positions are millimetres from the page's
// top-left corner, sizes points. Internal to package printout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cfe/read.hpp"
#include "internal/cfe/types.hpp"
#include "internal/cfe/xml_records.hpp"
#include "internal/printout/pdf.hpp"
#include "internal/printout/printout.hpp"
#include "internal/printout/wording.hpp"

namespace tesk::printout {

// Where the item rows, the trailer and the adenda may go.
inline constexpr double bodyTop = 80;
inline constexpr double bodyBottom = 243;
// What prints in the places of the number, the seal and the CAE in a preview.
inline constexpr std::string_view toBeIssued = "(al emitir)";

// DGI's QR verification page, which every seal addresses.
inline constexpr std::string_view dgiQRPage = "https://www.efactura.dgi.gub.uy/consultaQR/cfe";
// DGI's site as a buyer would type it, named in the footer of every type but
// the e-Tickets 101 to 103.
inline constexpr std::string_view dgiSite = "www.efactura.dgi.gub.uy";

// The working record of one print.
struct document {
  cfe::Parsed parsed;
  cfe::Type cfeType;        // from TipoCFE
  std::string digestValue;  // trimmed; empty when unsigned
  bool preview = false;     // "(al emitir)" for the number, the seal and the CAE
  wording words;            // the second language, or none

  const cfe::XMLBody& body() const { return parsed; }
  const cfe::XMLID& id() const { return parsed.header.id; }
  const cfe::XMLTotals& totals() const { return parsed.header.totals; }
};

// Reads the XML with ParseSupported (whose error it returns unchanged).
base::Result<document> read(std::string_view xml);

// ---- header ----

// One line of the issuer block.
struct headerLine {
  double x = 0, y = 0;
  double size = 9;
  bool bold = false;
  std::string text;

  bool operator==(const headerLine&) const = default;
};

struct issuerLayout {
  std::vector<headerLine> lines;
  // What does not fit above 44 mm: the extra lines, which are not drawn,
  // and lines of the emisor's own that even 7 points cannot bring up
  // there, which are drawn all the same.
  std::vector<std::string> leftOut;
};

// The issuer block: the name, the trade name, the address and the place,
// then the settings' address and contacts while their baselines stay at or
// above 44 mm. Nothing of the emisor's own is cut: a line too wide for the
// block is set smaller, down to 7 points, then broken (inside a word wider
// than the line); the name may take more lines than its two (three with a
// logo), and when the lines would reach below 44 mm they are set smaller.
issuerLayout issuerBlock(std::string_view name, std::string_view tradeName, std::string_view address,
                         std::string_view place, const Settings& settings);

// "city, department", or the one that is given, or the city alone when both
// are the same.
std::string place(std::string_view city, std::string_view department);

// "KIND (country): document", e.g. "RUC (UY): 219999990016".
std::string receiverDocument(const cfe::XMLReceiver& receiver, const wording& words);

// A buyer identified abroad (a foreign document, name and address).
bool abroad(const std::optional<cfe::XMLReceiver>& receiver);

// One item column: its Spanish title, where its texts start (or end, when
// aligned to the right).
struct column {
  std::string_view title;
  double x;
  bool alignRight;
};

// The column set of a document's type and language.
const std::vector<column>& columnsOf(const document& doc);
// The room of the description, up to the next column less 2 (or to 198).
double descriptionWidth(const std::vector<column>& columns);

void drawTitle(const column& c, page& p, double y, std::string_view title);
// The header of one page. The buyer's lines keep to x 80 to 198 and stay
// above the first row of fields, set smaller and broken as they need.
void drawHeader(const document& doc, page& p, const Settings& settings, int pageNumber, int pages);

// ---- item rows and totals ----

struct itemRow {
  std::vector<std::vector<std::string>> cells;  // one per column, lines top to bottom
  double height = 0;

  // Draws the row with its top at `top`.
  void draw(page& p, double top, const std::vector<column>& columns) const;
};

itemRow layoutItem(const document& doc, const cfe::XMLItem& item);

struct totalLine {
  std::string label;
  std::string amount;
  bool bold = false;

  bool operator==(const totalLine&) const = default;
};

std::vector<totalLine> totalLines(const document& doc);

// ---- trailer, adenda, seal and footer ----

struct trailerSection {
  std::string title;
  std::vector<std::string> lines;
  bool legal = false;  // 12 points with a leading of 5.6; else 9 and 4.2

  double size() const { return legal ? 12 : 9; }
  double leading() const { return legal ? 5.6 : 4.2; }
};

std::vector<trailerSection> trailerSections(const document& doc);
std::string exportLine(const document& doc);
std::vector<std::string> referenceLines(const document& doc);
std::vector<std::string> paymentLines(const document& doc);

// What the page flow reserves for the trailer.
double trailerHeight(const std::vector<trailerSection>& sections, const std::vector<totalLine>& totals);
void drawTrailer(page& p, double top, const std::vector<trailerSection>& sections,
                 const std::vector<totalLine>& totals, const wording& words);

std::vector<std::string> adendaLines(std::string_view adenda);

// One adenda box.
struct adendaPart {
  double top = 0;
  std::vector<std::string> lines;
  bool continued = false;

  double height() const { return static_cast<double>(lines.size()) * 4.2 + 5 + 3; }
  void draw(page& p, const wording& words) const;
};

// The seal of a signed document.
base::Result<Seal> seal(const document& doc);
// The digest as a component of a URL's query.
std::string queryEscape(std::string_view s);

// A QR code as n × n modules, row by row from the top.
struct qrCode {
  int size = 0;
  std::vector<bool> dark;

  bool at(int row, int col) const { return dark[static_cast<size_t>(row * size + col)]; }
};
// `text` as a QR code at error-correction level M.
base::Result<qrCode> encodeQR(std::string_view text);

// The QR code and the security code; both null in a preview.
void drawSeal(page& p, const qrCode* qr, const Seal* s, const wording& words);
void drawFooter(const document& doc, page& p, const Settings& settings);

// ---- page flow ----

struct pagePlan {
  std::vector<itemRow> rows;
  bool trailer = false;
  double trailerTop = 0;
  std::vector<adendaPart> adenda;
};

// The drawn pages of a document: `mark` is the watermark (empty for none),
// `s` the seal (null in a preview, which puts the document in preview mode).
base::Result<std::vector<page>> layout(document& doc, const Settings& settings, std::string_view adenda,
                                       std::string_view mark, const Seal* s);

}  // namespace tesk::printout
