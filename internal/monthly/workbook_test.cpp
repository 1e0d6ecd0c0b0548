/*
 * Checks the month workbook end to end: each case builds a Summary with Build or by hand, renders
 * it with Spreadsheet, and reads the bytes back through testing::UnzipTest and testing::ReadZip
 * into a readBook of entry names, part texts and worksheet cells. Fixed parts are compared byte
 * for byte, worksheet cells by reference with their style, type and value, and a few raw fragments
 * pin the exact XML. Smaller cases call the cell builders, columnName, MonthName, escape,
 * statusText, effectText and worksheetXML directly. Style numbers in the expectations are the
 * cellXfs indexes: 0 plain, 1 bold, 2 money, 3 date, 4 rate.
 */
#include "internal/monthly/workbook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/monthly/internal.hpp"
#include "internal/monthly/testing.hpp"

namespace tesk::monthly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Every expected part text begins with these bytes.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

base::Decimal D(const char* s) { return base::Decimal::MustParse(s); }

// One cell as python read it back: style, type and value ("" for none).
struct readCell {
  std::string style, type, value;
  // Defaulted equality lets EXPECT_EQ compare whole cells, and the operator<< below prints them
  // when it fails.
  bool operator==(const readCell&) const = default;
};
std::ostream& operator<<(std::ostream& os, const readCell& c) {
  return os << "{s=" << c.style << " t=" << c.type << " v=" << c.value << "}";
}

// A workbook read back by python3: its entries in order, each part's text,
// and each worksheet's cells by reference.
struct readBook {
  // Entry names in archive order, which the first case checks.
  std::vector<std::string> names;
  std::map<std::string, std::string> parts;
  // Keyed by part name, then by cell reference such as "B9"; operator[] on a std::map inserts a
  // blank cell, so absent cells are checked with count().
  std::map<std::string, std::map<std::string, readCell>> cells;  // by part name
  // Stays true only while every entry reads as XML.
  bool all_xml = true;
};

// The archive must pass the unzip check with exit status 0 and ReadZip must report no "bad" value.
// Each entry must be deflated (method 8) with general flag 8 alone, the data-descriptor bit, so no
// UTF-8 bit is set for these ASCII names.
readBook Read(const std::string& bytes) {
  readBook out;
  const testing::UnzipResult unzip = testing::UnzipTest(bytes);
  EXPECT_EQ(unzip.exit_status, 0) << unzip.output;
  auto read = testing::ReadZip(bytes);
  EXPECT_TRUE(read) << read.error().message();
  // Without a reading there is nothing to collect; the empty readBook makes later expectations
  // fail instead of crash.
  if (!read) return out;
  EXPECT_TRUE(read->Find("bad")->is_null());
  for (const auto& e : read->Find("entries")->items()) {
    const std::string name = e.Find("name")->text();
    out.names.push_back(name);
    out.parts[name] = e.Find("content")->text();
    out.all_xml = out.all_xml && e.Find("xml")->bool_value();
    EXPECT_EQ(e.Find("method")->text(), "8") << name;
    EXPECT_EQ(e.Find("flags")->text(), "8") << name;
    if (const auto* cells = e.Find("cells")) {
      for (const auto& c : cells->items()) {
        auto text = [](const base::json::Value& v) { return v.is_null() ? std::string() : v.text(); };
        // Each cell item is [reference, style, type, value]; a null style, type or value becomes
        // "".
        out.cells[name][c.items()[0].text()] = {text(c.items()[1]), text(c.items()[2]), text(c.items()[3])};
      }
    }
  }
  return out;
}

// The default heading is of production, so the summary sheet has no testing notice row.
readBook Book(const Summary& s, const Heading& h = {"Emisor S.A.", "219999990016", false}) {
  auto bytes = Spreadsheet(s, h);
  EXPECT_TRUE(bytes);
  return bytes ? Read(*bytes) : readBook{};
}

// Every case's summary is of March 2025; a failed Build is reported and the case goes on with an
// empty Summary.
Summary MustBuild(const std::vector<Issued>& issued, bool purchases = false,
                  const std::vector<Received>& received = {}) {
  auto s = Build("2025-03", issued, received, purchases);
  EXPECT_TRUE(s) << s.error().message();
  return s.value_or(Summary{});
}

// Parts of the first three worksheets in sheet order: Resumen, Comprobantes and Compras recibidas.
const char* kSheet1 = "xl/worksheets/sheet1.xml";
const char* kSheet2 = "xl/worksheets/sheet2.xml";
const char* kSheet3 = "xl/worksheets/sheet3.xml";

TEST(Spreadsheet, EntriesAndFixedPartsAsTheyMustBe) {
  readBook two = Book(MustBuild({testing::IssuedCFE(cfe::EFactura, "A", 1, "2025-03-15")}));
  // The five fixed parts come first in the order workbook() writes them, then one worksheet per
  // sheet; without purchases there are two.
  EXPECT_THAT(two.names, ElementsAre("[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                     "xl/_rels/workbook.xml.rels", "xl/styles.xml", kSheet1, kSheet2));
  EXPECT_TRUE(two.all_xml);
  const std::string ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  EXPECT_EQ(two.parts["[Content_Types].xml"],
            std::string(kDeclaration) +
                R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                R"(<Default Extension="xml" ContentType="application/xml"/>)"
                R"(<Override PartName="/xl/workbook.xml" ContentType=")" + ct + R"(sheet.main+xml"/>)"
                R"(<Override PartName="/xl/styles.xml" ContentType=")" + ct + R"(styles+xml"/>)"
                R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType=")" + ct + R"(worksheet+xml"/>)"
                R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType=")" + ct + R"(worksheet+xml"/>)"
                R"(</Types>)");
  EXPECT_EQ(two.parts["_rels/.rels"],
            std::string(kDeclaration) +
                R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)"
                R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  EXPECT_EQ(two.parts["xl/workbook.xml"],
            std::string(kDeclaration) +
                R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
                R"(<sheet name="Resumen" sheetId="1" r:id="rId1"/><sheet name="Comprobantes" sheetId="2" r:id="rId2"/>)"
                R"(</sheets></workbook>)");
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Worksheet relationships take rId1 and rId2, and styles takes the next id, rId3.
  EXPECT_EQ(two.parts["xl/_rels/workbook.xml.rels"],
            std::string(kDeclaration) +
                R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                R"(<Relationship Id="rId1" Type=")" + rel + R"(worksheet" Target="worksheets/sheet1.xml"/>)"
                R"(<Relationship Id="rId2" Type=")" + rel + R"(worksheet" Target="worksheets/sheet2.xml"/>)"
                R"(<Relationship Id="rId3" Type=")" + rel + R"(styles" Target="styles.xml"/></Relationships>)");
  EXPECT_EQ(
      two.parts["xl/styles.xml"],
      std::string(kDeclaration) +
          R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1">)"
          R"(<numFmt numFmtId="164" formatCode="0.000"/></numFmts><fonts count="2"><font><sz val="11"/><name )"
          R"(val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2">)"
          R"(<fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>)"
          R"(</fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
          R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
          R"(<cellXfs count="5"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" )"
          R"(fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/><xf numFmtId="4" fontId="0" fillId="0" )"
          R"(borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" )"
          R"(xfId="0" applyNumberFormat="1"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" )"
          R"(applyNumberFormat="1"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" )"
          R"(builtinId="0"/></cellStyles></styleSheet>)");
  // The issued sheet is frozen below its title row and has set widths, so sheetViews comes before
  // cols.
  EXPECT_THAT(two.parts[kSheet2],
              HasSubstr(R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetViews>)"
                        R"(<sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" )"
                        R"(state="frozen"/></sheetView></sheetViews><cols><col min="1" max="1" width="15" )"
                        R"(customWidth="1"/><col min="2" max="2" width="28" customWidth="1"/>)"));
  // The summary sheet is not frozen: <cols> follows the root element directly.
  EXPECT_THAT(two.parts[kSheet1],
              HasSubstr(R"(main"><cols><col min="1" max="1" width="44" customWidth="1"/><col min="2" max="2" )"
                        R"(width="18" customWidth="1"/><col min="3" max="3" width="18" customWidth="1"/></cols>)"
                        R"(<sheetData><row r="1">)"));

  // With purchases on, even an empty month gets a third sheet: eight entries, sheet3 last, and
  // styles moves to rId4.
  readBook three = Book(MustBuild({}, true));
  EXPECT_EQ(three.names.size(), 8u);
  EXPECT_EQ(three.names.back(), kSheet3);
  EXPECT_THAT(three.parts["[Content_Types].xml"], HasSubstr("/xl/worksheets/sheet3.xml"));
  EXPECT_THAT(three.parts["xl/_rels/workbook.xml.rels"],
              HasSubstr(R"(<Relationship Id="rId4" Type=")" + rel + R"(styles" Target="styles.xml"/>)"));
  EXPECT_THAT(three.parts["xl/workbook.xml"], HasSubstr(R"(<sheet name="Compras recibidas" sheetId="3" r:id="rId3"/>)"));
}

TEST(Spreadsheet, SummarySheetRows) {
  // A credit note of 100 and a factura that DGI rejected with verdict BE, beside a plain
  // e-Factura.
  Issued credit = testing::IssuedCFE(cfe::EFacturaCreditNote, "A", 2, "2025-03-05", "100");
  Issued rejected = testing::IssuedCFE(cfe::EFactura, "A", 3, "2025-03-05");
  rejected.verdict = "BE";
  Summary s = MustBuild({testing::IssuedCFE(cfe::EFactura, "A", 1, "2025-03-15"), credit, rejected});
  readBook plain = Book(s);
  auto& c = plain.cells[kSheet1];
  EXPECT_EQ(c["A1"], (readCell{"1", "inlineStr", "Emisor"}));
  EXPECT_EQ(c["B3"], (readCell{"0", "inlineStr", "marzo de 2025"}));
  // In production row 4 is blank and writes no cells.
  EXPECT_EQ(c.count("A4"), 0u);  // blank row
  EXPECT_EQ(c["A5"], (readCell{"1", "inlineStr", "Ventas, en pesos"}));
  EXPECT_EQ(c["A6"], (readCell{"0", "inlineStr", "Exento o no gravado"}));
  // Label rows without an amount write no cell in C.
  EXPECT_EQ(c.count("C6"), 0u);
  EXPECT_EQ(c["B9"], (readCell{"2", "", "900.00"}));  // net basic: 1000, less 100 of the credit note
  EXPECT_EQ(c["A10"], (readCell{"1", "inlineStr", "IVA total"}));
  // The IVA total row has its amount in C only; B10 is not written at all, as the raw fragment
  // below shows.
  EXPECT_EQ(c.count("B10"), 0u);
  // 198.00 is 22% of the 900.00 net basic amount in B9.
  EXPECT_EQ(c["C10"], (readCell{"2", "", "198.00"}));
  // 1098.00 equals 900 + 198.
  EXPECT_EQ(c["B11"], (readCell{"2", "", "1098.00"}));
  EXPECT_EQ(c["A13"], (readCell{"1", "inlineStr", "Comprobantes que cuentan"}));
  EXPECT_EQ(c["A15"], (readCell{"0", "inlineStr", "Nota de Crédito de e-Factura"}));
  EXPECT_EQ(c["B15"], (readCell{"0", "", "1"}));
  // -122.00 equals 100 plus 22% of it, negative for a credit note.
  EXPECT_EQ(c["C15"], (readCell{"2", "", "-122.00"}));
  // The rejected factura is counted in this line and not summed.
  EXPECT_EQ(c["A20"].value, "Cobranzas, que no llevan IVA y no están sumadas: 0. Rechazados por DGI, que no valen: 1.");
  EXPECT_EQ(c["A22"], (readCell{"1", "inlineStr", "Atención"}));
  EXPECT_EQ(c["A23"].value, s.warnings[0].notice);
  EXPECT_THAT(plain.parts[kSheet1], HasSubstr(R"(<row r="10"><c r="A10" s="1" t="inlineStr"><is><t )"
                                              R"(xml:space="preserve">IVA total</t></is></c><c r="C10" s="2"><v>198.00</v></c></row>)"));

  // In the testing environment row 4 holds the PRUEBA notice, so every later row moves one down:
  // the sales title goes from A5 to A6 and the warning from A23 to A24.
  readBook testing = Book(s, {"Emisor S.A.", "219999990016", true});
  auto& t = testing.cells[kSheet1];
  EXPECT_EQ(t["A4"], (readCell{"1", "inlineStr", "PRUEBA"}));
  EXPECT_EQ(t["B4"].value, "Ambiente de prueba de DGI (Testing): sin valor fiscal");
  EXPECT_EQ(t["A6"].value, "Ventas, en pesos");
  EXPECT_EQ(t["A24"].value, s.warnings[0].notice);
}

TEST(Spreadsheet, EmptyMonthAndPurchases) {
  testing::CFEFields other;
  // A received CFE with amounts only at another rate: 100 net, 15 of IVA, 115 in all.
  other.totals = {{"MntNetoIVAOtra", "100"}, {"MntIVAOtra", "15"}, {"MntTotal", "115"}};
  readBook b = Book(MustBuild({}, true, {{"AE", testing::CFEXML(other)}}));
  auto& s = b.cells[kSheet1];
  EXPECT_EQ(s["A13"].value, "Comprobantes que cuentan");
  EXPECT_EQ(s["A15"].value, "Las notas de crédito restan y las de débito suman.");
  EXPECT_EQ(s["A18"].value, "Cobranzas, que no llevan IVA y no están sumadas: 0. Rechazados por DGI, que no valen: 0.");
  EXPECT_EQ(s["A20"].value, "Compras recibidas por intercambio, en pesos");
  EXPECT_EQ(s["A21"].value, "Exento o no gravado");
  // The purchases block gets an Otra tasa row because a received amount has that rate.
  EXPECT_EQ(s["A25"], (readCell{"0", "inlineStr", "Otra tasa"}));
  EXPECT_EQ(s["C25"].value, "15.00");
  EXPECT_EQ(s["A26"].value, "IVA total");
  EXPECT_EQ(s["C26"].value, "15.00");
  EXPECT_EQ(s["A28"].value,
            "Es una ayuda parcial: solo los comprobantes recibidos por intercambio; no incluye compras en papel ni "
            "las anteriores al corte.");
  // With no warnings the sheet ends at A28.
  EXPECT_EQ(s.count("A29"), 0u);  // no warnings
  EXPECT_EQ(s.count("A30"), 0u);
  // Sales without another rate have no "Otra tasa" row.
  EXPECT_EQ(s["A10"].value, "IVA total");

  // The issued sheet is its title row alone.
  std::set<std::string> rows;
  // Cuts each reference at its first digit to keep the row number; the set holds only "1", so only
  // the title row was written.
  for (const auto& [ref, cell] : b.cells[kSheet2]) rows.insert(ref.substr(ref.find_first_of("0123456789")));
  EXPECT_THAT(rows, ElementsAre("1"));
  // The title row fills all 26 columns, A to Z.
  EXPECT_EQ(b.cells[kSheet2].size(), 26u);
  EXPECT_EQ(b.cells[kSheet2]["Z1"], (readCell{"1", "inlineStr", "En el IVA"}));
  auto& p = b.cells[kSheet3];
  EXPECT_EQ(p["E1"].value, "Proveedor");
  EXPECT_EQ(p["F1"].value, "RUT del proveedor");
  EXPECT_EQ(p["Y1"].value, "Respuesta del emisor");
  EXPECT_EQ(p["Z1"].value, "En las compras");
  EXPECT_EQ(p["E2"].value, "Proveedor S.A.");
  EXPECT_EQ(p["Y2"].value, "Aceptado");
  EXPECT_EQ(p["Z2"].value, "Suma");
}

TEST(Spreadsheet, LineRows) {
  // A credit note in dollars at 39.5 pesos per dollar.
  Issued dollars = testing::IssuedCFE(cfe::EFacturaCreditNote, "A", 2, "2025-03-15");
  dollars.totals.currency = "USD";
  dollars.totals.exchange_rate = D("39.500");
  // A date without its leading zero, which day() must keep as text.
  Issued odd = testing::IssuedCFE(cfe::EFactura, "A", 1, "2025-3-15");
  Summary s = MustBuild({dollars});
  // A date that is not AAAA-MM-DD cannot come from Build (it is not of the
  // month); a summary read from elsewhere may carry one.
  auto odd_line = IssuedLine(odd);
  // IssuedLine turns the Issued into a line directly, without Build's month check, so the odd date
  // reaches the sheet.
  ASSERT_TRUE(odd_line);
  // A name with every character escape() writes as a reference, plus a control byte \x01 that must
  // be dropped.
  odd_line->counterpart.name = "A&B \"C\" 'D'\tE\nF\x01G";
  s.counted.push_back(*odd_line);
  readBook b = Book(s);
  auto& c = b.cells[kSheet2];
  EXPECT_EQ(c["A1"], (readCell{"1", "inlineStr", "Fecha"}));
  EXPECT_EQ(c["G1"].value, "Moneda");
  EXPECT_EQ(c["X1"].value, "Suma total $");
  EXPECT_EQ(c["Y1"].value, "DGI");

  // Row 2: the dollar line, as "2025-03-15" sorts before "2025-3-15".
  EXPECT_EQ(c["A2"], (readCell{"3", "", "45731"}));
  EXPECT_EQ(c["B2"].value, "Nota de Crédito de e-Factura");
  EXPECT_EQ(c["D2"], (readCell{"0", "", "2"}));
  EXPECT_EQ(c["G2"].value, "USD");
  // The rate style with the Decimal's own form: 39.500 reads as 39.5.
  EXPECT_EQ(c["H2"], (readCell{"4", "", "39.5"}));
  EXPECT_EQ(c["O2"], (readCell{"2", "", "1220.00"}));  // Total in dollars
  // 48190.00 is 1220.00 times 39.5.
  EXPECT_EQ(c["Q2"], (readCell{"2", "", "48190.00"}));  // A pagar $
  // Negative because the credit note subtracts in the month's sums.
  EXPECT_EQ(c["X2"], (readCell{"2", "", "-48190.00"}));
  EXPECT_EQ(c["Y2"].value, "Aceptado (AE)");
  EXPECT_EQ(c["Z2"].value, "Resta");
  EXPECT_THAT(b.parts[kSheet2], HasSubstr(R"(<c r="H2" s="4"><v>39.5</v></c>)"));
  EXPECT_THAT(b.parts[kSheet2], HasSubstr(R"(<c r="A2" s="3"><v>45731</v></c>)"));

  EXPECT_EQ(c["A3"], (readCell{"0", "inlineStr", "2025-3-15"}));
  // A line in pesos writes no exchange-rate cell.
  EXPECT_EQ(c.count("H3"), 0u);  // pesos: no exchange rate
  EXPECT_EQ(c["G3"].value, "UYU");
  // The control byte is gone, and every other character reads back as written.
  EXPECT_EQ(c["E3"].value, "A&B \"C\" 'D'\tE\nFG");
  EXPECT_THAT(b.parts[kSheet2],
              HasSubstr("<t xml:space=\"preserve\">A&amp;B &#34;C&#34; &#39;D&#39;&#x9;E&#xA;FG</t>"));
  int row3 = 0;
  // Counts the cells of row 3; the "13" exclusion would keep a row 13 out of the count.
  for (const auto& [ref, cell] : c) row3 += ref.ends_with("3") && !ref.ends_with("13") ? 1 : 0;
  EXPECT_EQ(row3, 25);  // 26 columns, the exchange rate empty
}

TEST(Spreadsheet, DetailSheetsHaveARowPerLine) {
  Issued rejected = testing::IssuedCFE(cfe::EFactura, "A", 3, "2025-03-05");
  rejected.verdict = "BE";
  Summary s = MustBuild({testing::IssuedCFE(cfe::EFactura, "A", 1, "2025-03-15"), rejected,
                         testing::IssuedCFE(cfe::ERemito, "R", 1, "2025-03-01")},
                        true, {{"AE", testing::CFEXML({})}});
  // all() gives the title row and one row per line, three here.
  const std::vector<row> issued = issuedSheet(s).all();
  ASSERT_EQ(issued.size(), 4u);
  for (const row& r : issued) EXPECT_EQ(r.size(), 26u);
  // Counted, collections and rejected lines sorted together by date.
  EXPECT_EQ(issued[1][2].text, "R");
  // Index 1 is the remito of 2025-03-01 (series R in column C), index 2 the rejected factura of
  // 03-05 and index 3 the factura of 03-15.
  EXPECT_EQ(issued[2][25].text, "No: rechazado por DGI");
  EXPECT_EQ(issued[3][24].text, "Aceptado (AE)");
  // The purchases sheet holds its title row and the one received CFE.
  EXPECT_EQ(purchasesSheet(*s.purchases).all().size(), 2u);
}

TEST(Spreadsheet, TextsOfStatusAndEffect) {
  // Pairs of status and DGI verdict with their text; an unknown status comes back as it is.
  const std::pair<std::pair<const char*, const char*>, const char*> statuses[] = {
      {{"accepted", "AE"}, "Aceptado (AE)"},
      {{"awaiting", ""}, "Sin respuesta todavía"},
      {{"rejected", "BE"}, "Rechazado (BE)"},
      {{"reported", ""}, "Solo en el reporte diario"},
      {{"purchase_accepted", ""}, "Aceptado"},
      {{"purchase_rejected", ""}, "Rechazado"},
      {{"purchase_unanswered", ""}, "Sin responder"},
      {{"odd", ""}, "odd"},
  };
  for (const auto& [in, want] : statuses) EXPECT_EQ(statusText(in.first, in.second), want);

  // Builds a line with only effect, status and collection set.
  auto effect = [](const char* e, const char* status, bool collection) {
    Line l;
    l.effect = e;
    l.status = status;
    l.collection = collection;
    return effectText(l);
  };
  EXPECT_EQ(effect("adds", "accepted", false), "Suma");
  EXPECT_EQ(effect("subtracts", "accepted", false), "Resta");
  // A rejected collection reads as rejected, not as a collection.
  EXPECT_EQ(effect("none", "rejected", true), "No: rechazado por DGI");
  EXPECT_EQ(effect("none", "purchase_rejected", true), "No: rechazado por el emisor");
  EXPECT_EQ(effect("none", "accepted", true), "No: cobranza, sin IVA");
  EXPECT_EQ(effect("none", "accepted", false), "No: no es una venta con IVA");
}

TEST(Spreadsheet, CellsNamesAndEscapes) {
  // 27 and 703 show the carry into one more letter; 0 gives the empty string.
  const std::pair<int64_t, const char*> columns[] = {{1, "A"},   {26, "Z"},   {27, "AA"}, {52, "AZ"},
                                                     {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {0, ""}};
  for (const auto& [i, want] : columns) EXPECT_EQ(columnName(i), want) << i;

  // Months outside 01 to 12, a one-digit month and a plain word all come back unchanged.
  const std::pair<const char*, const char*> months[] = {
      {"2025-01", "enero de 2025"},      {"2025-03", "marzo de 2025"}, {"2024-09", "septiembre de 2024"},
      {"2025-12", "diciembre de 2025"}, {"2025-13", "2025-13"},       {"2025-3", "2025-3"},
      {"marzo", "marzo"}};
  for (const auto& [in, want] : months) EXPECT_EQ(MonthName(in), want) << in;

  const std::pair<std::string, std::string> escapes[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {std::string("x\x01y\x1f\0z", 7), "xyz"},
      {"\xef\xbf\xbe\xef\xbf\xbf.", "."},  // U+FFFE, U+FFFF
      {"\xff!", "\xef\xbf\xbd!"},          // an invalid byte becomes U+FFFD
      {"ñandú €", "ñandú €"},
  };
  for (const auto& [in, want] : escapes) EXPECT_EQ(escape(in), want) << in;

  EXPECT_EQ(money(D("1220")).number, "1220.00");
  // Rounding to two decimals writes no negative zero: -0.004 is "0.00".
  EXPECT_EQ(money(D("-0.004")).number, "0.00");
  // Halves round away from zero on both signs: .895 to .90 and -2.005 to -2.01.
  EXPECT_EQ(money(D("1234567.895")).number, "1234567.90");
  EXPECT_EQ(money(D("-2.005")).number, "-2.01");
  EXPECT_EQ(rate(D("40.000")).number, "40");
  EXPECT_EQ(integer(-3).number, "-3");
  const std::pair<const char*, cell> days[] = {
      {"1899-12-31", {"", "1", styleDay}},     {"1900-01-01", {"", "2", styleDay}},
      {"2025-03-15", {"", "45731", styleDay}}, {"2024-02-30", {"2024-02-30", "", styleNone}},
      {"2025-3-15", {"2025-3-15", "", styleNone}}, {"", {"", "", styleNone}},
  };
  for (const auto& [in, want] : days) {
    const cell got = day(in);
    EXPECT_EQ(got.number, want.number) << in;
    EXPECT_EQ(got.text, want.text) << in;
    EXPECT_EQ(got.style, want.style) << in;
  }
}

TEST(Spreadsheet, WorksheetWritesNothingForBlankRowsAndEmptyCells) {
  // A sheet named x with no widths and not frozen, so neither cols nor sheetViews is written; its
  // rows are a text cell, an empty row, two empty cells before a bold one, and a row of one empty
  // cell.
  sheet s{"x", {}, false, {{text("a")}, {}, {cell{}, cell{}, bold("c")}, {cell{}}}};
  // The empty second row is left out, C3 keeps its column, and the last row is an empty element
  // since only its cell was skipped; worksheetXML writes no declaration.
  EXPECT_EQ(worksheetXML(s),
            R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
            R"(<row r="1"><c r="A1" s="0" t="inlineStr"><is><t xml:space="preserve">a</t></is></c></row>)"
            R"(<row r="3"><c r="C3" s="1" t="inlineStr"><is><t xml:space="preserve">c</t></is></c></row>)"
            R"(<row r="4"></row></sheetData></worksheet>)");
}

}  // namespace
}  // namespace tesk::monthly
