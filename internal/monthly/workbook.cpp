// The workbook's cells, its XML parts and its container.
#include "internal/monthly/workbook.hpp"

#include <chrono>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/monthly/internal.hpp"
#include "internal/monthly/zip.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::monthly {
namespace {

// Starts every part of the package: part() puts it before each fixed part and workbook() before
// each worksheet, while worksheetXML leaves it out.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// kMain is the default namespace of the worksheet, workbook and styles roots; kContentTypes
// belongs to [Content_Types].xml; kPackageRelationships is the namespace of both .rels parts;
// kRelationships is the prefix of every relationship Type and the namespace bound to r: in
// workbook.xml.
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The order of the cellXfs entries fixes the style numbers cells carry in their s attribute: 0
// plain, 1 the bold font, 2 built-in number format 4, 3 built-in date format 14, 4 the custom
// format 164 with three decimals. Ids below 164 are the built-in formats in SpreadsheetML, so the
// one custom format takes 164. Each count attribute must equal its number of child elements, so
// adding an xf means raising the count too.
constexpr std::string_view kStyles =
    R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.000"/></numFmts>)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="5"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>)"
    R"(<xf numFmtId="4" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)";

// Freezes the first row: ySplit=1 leaves one row above the split and the scrolling pane starts at
// A2. It goes before <cols>, as the schema orders a worksheet's children.
constexpr std::string_view kFrozen =
    R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" )"
    R"(state="frozen"/></sheetView></sheetViews>)";

// Spanish month names, indexed by month number minus one in MonthName.
constexpr std::array<std::string_view, 12> kMonths = {"enero",  "febrero", "marzo",      "abril",
                                                      "mayo",   "junio",   "julio",      "agosto",
                                                      "septiembre", "octubre", "noviembre", "diciembre"};

// Whether XML 1.0 text can hold the character (tab, LF, CR, and everything
// from U+0020 but U+FFFE and U+FFFF; surrogates never decode).
bool xmlChar(char32_t r) { return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r != 0xFFFE && r != 0xFFFF); }

void appendNumber(std::string& out, int64_t n) { out += std::to_string(n); }

// A part: the declaration, a line feed and the root element.
std::string part(std::string_view root) {
  std::string out(kDeclaration);
  out += root;
  return out;
}

}  // namespace

// Decodes `s` one code point at a time, copies only those xmlChar accepts into `kept`, then lets
// sys::Escape write the references; for "x\x01y" the control byte is dropped and "xy" comes back.
// Advancing by the decoded size keeps a multi-byte character whole.
std::string escape(std::string_view s) {
  std::string kept;
  kept.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, i, &size);
    // An invalid byte decodes as U+FFFD and stays (as U+FFFD).
    if (xmlChar(r)) base::AppendRune(kept, r);
    i += size;
  }
  return sys::Escape(kept);
}

// Column letters for a 1-based index, built from the right in base 26 with no zero digit: for 28,
// (28-1)%26=1 gives B and (28-1)/26 leaves 1, whose (1-1)%26=0 gives A, so "AB". Zero or a
// negative index gives the empty string.
std::string columnName(int64_t i) {
  std::string out;
  while (i > 0) {
    out.insert(out.begin(), static_cast<char>('A' + (i - 1) % 26));
    i = (i - 1) / 26;
  }
  return out;
}

std::string MonthName(std::string_view month) {
  if (!Valid(month)) return std::string(month);
  // The two month digits are read only after Valid has passed, which the kMonths index needs:
  // "2025-03" gives 3, kMonths[2] "marzo" and "marzo de 2025".
  const int m = (month[5] - '0') * 10 + (month[6] - '0');
  return base::Format("%s de %s", kMonths[static_cast<size_t>(m - 1)], month.substr(0, 4));
}

// A cell carries either text or a number string, and appendWorksheet picks the inline string or
// the <v> form by which one is non-empty; the style indexes the cellXfs of kStyles.
cell text(std::string s) { return {std::move(s), "", styleNone}; }
cell bold(std::string s) { return {std::move(s), "", styleBold}; }
cell integer(int64_t n) { return {"", std::to_string(n), styleNone}; }
// Money always has two decimals, so 1220 becomes "1220.00"; a rate keeps the Decimal's own form,
// so 40.000 becomes "40".
cell money(const base::Decimal& d) { return {"", d.StringFixed(2), styleMoney}; }
cell rate(const base::Decimal& d) { return {"", d.String(), styleRate}; }

// A valid AAAA-MM-DD becomes a date serial, the days since 1899-12-30, in the date style, so
// 2025-03-15 is 45731; anything IsDay refuses, such as "2024-02-30", stays a text cell with the
// original characters.
cell day(std::string_view s) {
  if (!calendar::IsDay(s)) return text(std::string(s));
  using namespace std::chrono;
  // The fixed digit positions are read only after IsDay has accepted the text.
  const int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const unsigned m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  const unsigned d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
  const auto serial = sys_days(year(y) / month(m) / d) - sys_days(year(1899) / December / 30);
  return {"", std::to_string(serial.count()), styleDay};
}

// Materializes every row: a copy of the stored rows, then more_rows made ones in order, each
// filled by more_row into a fresh row at the end.
std::vector<row> sheet::all() const {
  std::vector<row> out = rows;
  for (size_t i = 0; i < more_rows; ++i) more_row(i, out.emplace_back());
  return out;
}

std::string worksheetXML(const sheet& s) {
  std::string out;
  appendWorksheet(out, s);
  return out;
}

void appendWorksheet(std::string& out, const sheet& s) {
  // About 40 bytes a cell (26 in a made row): one allocation for most sheets.
  size_t cells = 26 * s.more_rows;
  for (const row& r : s.rows) cells += r.size();
  // Reserves on top of what `out` already holds, since workbook() calls this with the declaration
  // already in place.
  out.reserve(out.size() + 512 + 40 * cells);
  // No declaration here: worksheetXML returns the bare root and workbook() puts kDeclaration in
  // front.
  out += base::Format("<worksheet xmlns=\"%s\">", kMain);
  if (s.frozen) out += kFrozen;
  if (!s.widths.empty()) {
    out += "<cols>";
    // Entry i of widths becomes a <col> spanning only column i+1, as <col> is 1-based.
    for (size_t i = 0; i < s.widths.size(); ++i) {
      out += base::Format("<col min=\"%d\" max=\"%d\" width=\"%d\" customWidth=\"1\"/>", i + 1, i + 1, s.widths[i]);
    }
    out += "</cols>";
  }
  out += "<sheetData>";
  // Writes one row under its 1-based number from the 0-based index. A row with no cells is left
  // out entirely, so row numbers keep their gaps; a row whose cells are all empty still writes an
  // empty <row> element.
  auto write = [&](size_t index, const row& cells) {
    if (cells.empty()) return;
    const std::string number = std::to_string(index + 1);
    out += "<row r=\"";
    out += number;
    out += "\">";
    for (size_t c = 0; c < cells.size(); ++c) {
      const cell& x = cells[c];
      // Empty cells are skipped, but the column letter comes from the position c, so later cells
      // keep their columns: {empty, empty, "c"} writes only C.
      if (x.number.empty() && x.text.empty()) continue;
      out += "<c r=\"";
      out += columnName(static_cast<int64_t>(c + 1));
      out += number;
      out += "\" s=\"";
      appendNumber(out, x.style);
      // When a cell has both, the number wins and the text is not written.
      if (!x.number.empty()) {
        out += "\"><v>";
        out += x.number;
        out += "</v></c>";
      } else {
        // xml:space="preserve" keeps leading and trailing spaces and line breaks of the text.
        out += "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
        out += escape(x.text);
        out += "</t></is></c>";
      }
    }
    out += "</row>";
  };
  for (size_t r = 0; r < s.rows.size(); ++r) write(r, s.rows[r]);
  // One row buffer is reused for every made row, so the made rows are never all in memory at once;
  // clear() empties the previous row before each fill.
  row made;
  for (size_t i = 0; i < s.more_rows; ++i) {
    made.clear();
    s.more_row(i, made);
    // Made rows are numbered after the stored rows.
    write(s.rows.size() + i, made);
  }
  out += "</sheetData></worksheet>";
}

// Sheet n (1-based) becomes part xl/worksheets/sheetN.xml with sheetId n and relationship rIdN,
// and styles takes the next id, so with two sheets the styles relationship is rId3.
base::Result<std::string> workbook(const std::vector<sheet>& sheets) {
  std::string overrides, entries, relationships;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const size_t n = i + 1;
    overrides += base::Format(
        "<Override PartName=\"/xl/worksheets/sheet%d.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        n);
    entries += base::Format("<sheet name=\"%s\" sheetId=\"%d\" r:id=\"rId%d\"/>", escape(sheets[i].name), n, n);
    relationships += base::Format(
        "<Relationship Id=\"rId%d\" Type=\"%s/worksheet\" Target=\"worksheets/sheet%d.xml\"/>", n, kRelationships, n);
  }
  relationships +=
      base::Format("<Relationship Id=\"rId%d\" Type=\"%s/styles\" Target=\"styles.xml\"/>", sheets.size() + 1,
                   kRelationships);

  ZipWriter zip;
  auto put = [&](std::string_view name, const std::string& content) { return zip.Deflated(name, content); };
  // Written in this order, before any worksheet, so [Content_Types].xml is the archive's first
  // entry.
  const std::string fixed[][2] = {
      {"[Content_Types].xml",
       base::Format("<Types xmlns=\"%s\">"
                    "<Default Extension=\"rels\" "
                    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                    "<Override PartName=\"/xl/workbook.xml\" "
                    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                    "<Override PartName=\"/xl/styles.xml\" "
                    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                    "%s</Types>",
                    kContentTypes, overrides)},
      {"_rels/.rels",
       base::Format("<Relationships xmlns=\"%s\"><Relationship Id=\"rId1\" Type=\"%s/officeDocument\" "
                    "Target=\"xl/workbook.xml\"/></Relationships>",
                    kPackageRelationships, kRelationships)},
      {"xl/workbook.xml",
       base::Format("<workbook xmlns=\"%s\" xmlns:r=\"%s\"><sheets>%s</sheets></workbook>", kMain, kRelationships,
                    entries)},
      {"xl/_rels/workbook.xml.rels",
       base::Format("<Relationships xmlns=\"%s\">%s</Relationships>", kPackageRelationships, relationships)},
      {"xl/styles.xml", base::Format("<styleSheet xmlns=\"%s\">%s</styleSheet>", kMain, kStyles)},
  };
  for (const auto& [name, root] : fixed) {
    // The first part the ZipWriter refuses ends the workbook with its error.
    if (auto st = put(name, part(root)); !st) return base::Fail(st.error());
  }
  for (size_t i = 0; i < sheets.size(); ++i) {
    // The worksheet is appended after the declaration in the same string instead of being built
    // apart and copied behind it.
    std::string content(kDeclaration);
    appendWorksheet(content, sheets[i]);
    if (auto st = put(base::Format("xl/worksheets/sheet%d.xml", i + 1), content); !st) return base::Fail(st.error());
  }
  // Finish adds the central directory after all parts and can still fail on the size limit.
  return zip.Finish();
}

// The push order sets the numbers: Resumen is sheet1, Comprobantes sheet2, and Compras recibidas
// sheet3 only when the summary has purchases.
base::Result<std::string> Spreadsheet(const Summary& summary, const Heading& heading) {
  std::vector<sheet> sheets;
  sheets.push_back(summarySheet(summary, heading));
  sheets.push_back(issuedSheet(summary));
  if (summary.purchases) sheets.push_back(purchasesSheet(*summary.purchases));
  return workbook(sheets);
}

}  // namespace tesk::monthly
