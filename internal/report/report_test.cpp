/*
 * Checks report::Build and FileName against whole expected documents and chosen substrings. A
 * day's entries become the Reporte, with types in a fixed order, ranges sorted and cut, amounts
 * summed per issue date and branch, and each fault refused with a set message. The helpers header,
 * issued and annulled build one fixed emisor and day, so each test changes only the fields it is
 * about. build wraps Build so that a refusal fails the test and yields an empty document. One test
 * signs the report with sign::SignReport and runs xmllint against DGI's schema under
 * TESK_SOURCE_DIR, so it needs that tool on the machine.
 */
#include "internal/report/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::report {
namespace {

namespace st = sign::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test literal as a base::Decimal directly, with no parse result to unwrap.
base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

// Only the sequence varies between tests. signed_at is 02:00 of 2024-05-03 as given to FromCivil,
// and the expected caratula shows it as 2024-05-02T23:00:00-03:00.
Header header(int sequence = 1) {
  return {.issuer_ruc = "211111110015",
          .date = "2024-05-02",
          .sequence = sequence,
          .signed_at = base::FromCivil(2024, 5, 3, 2, 0, 0, 0, 0)};
}

// An issued entry of 2024-05-02, branch 1, with a basic-rate sale of
// `net` (VAT 22%).
Entry issued(int type, std::string series, int64_t number, std::string_view net = "100") {
  // The issue date and signing day both equal the header's date, so the entry passes Build's day
  // check unless a test changes them.
  Entry e;
  e.summary.type = type;
  e.summary.series = std::move(series);
  e.summary.number = number;
  e.summary.issue_date = "2024-05-02";
  e.summary.signed_on = "2024-05-02";
  e.summary.branch_code = 1;
  e.summary.totals.net_basic = D(net);
  // VAT is the net times 0.22, rounded to two places. A net of 100 gives 22.00 and a total of
  // 122.00; a net of 50000 gives 11000.00.
  e.summary.totals.vat_basic = (D(net) * D("0.22")).Round(2);
  e.summary.totals.total = e.summary.totals.net_basic + e.summary.totals.vat_basic;
  return e;
}

// The net is 999 so that an expected total would differ if an annulled number's amounts were
// added. signed_on is cleared because an annulled number needs no signing day.
Entry annulled(int type, std::string series, int64_t number) {
  Entry e = issued(type, std::move(series), number, "999");
  e.annulled = true;
  e.summary.signed_on = "";
  return e;
}

// When Build refuses, this fails the current test with Build's message and returns an empty
// string, so the caller's comparison fails too instead of reading an absent value.
std::string build(const std::vector<Entry>& entries) {
  auto r = Build(header(), entries);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "";
}

TEST(Build, WritesTheDayByTypeWithRangesAndAmounts) {
  Entry big = issued(101, "A", 3, "50000");
  big.summary.over_ui_threshold = true;
  // This entry has a basic-rate net of 0. Its expected Fac item carries no basic-rate lines, only
  // the exempt sum and the total.
  Entry exempt = issued(111, "A", 7, "0");
  exempt.summary.totals.exempt = D("10.5");
  exempt.summary.totals.total = D("10.5");
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Reporte xmlns=\"http://cfe.dgi.gub.uy\">\n"
      "  <Caratula version=\"1.0\">\n"
      "    <RUCEmisor>211111110015</RUCEmisor>\n"
      "    <FechaResumen>2024-05-02</FechaResumen>\n"
      "    <SecEnvio>1</SecEnvio>\n"
      "    <TmstFirmaEnv>2024-05-02T23:00:00-03:00</TmstFirmaEnv>\n"
      "    <CantComprobantes>4</CantComprobantes>\n"
      "  </Caratula>\n"
      "  <Rsmn_Tck>\n"
      "    <TipoComp>101</TipoComp>\n"
      "    <RsmnData>\n"
      "      <Montos>\n"
      "        <Mnts_FyT_Item>\n"
      "          <Fecha>2024-05-02</Fecha>\n"
      "          <CodSuc>1</CodSuc>\n"
      "          <TotMntIVATasaBas>50100.00</TotMntIVATasaBas>\n"
      "          <MntIVATasaBas>11022.00</MntIVATasaBas>\n"
      "          <IVATasaBas>22.000</IVATasaBas>\n"
      "          <TotMntTotal>61122.00</TotMntTotal>\n"
      "        </Mnts_FyT_Item>\n"
      "      </Montos>\n"
      "      <CantDocsUtil>3</CantDocsUtil>\n"
      "      <CantDocsMay_topeUI>1</CantDocsMay_topeUI>\n"
      "      <CantDocsAnulados>1</CantDocsAnulados>\n"
      "      <CantDocsEmi>2</CantDocsEmi>\n"
      "      <RngDocsUtil>\n"
      "        <RDU_Item>\n"
      "          <Serie>A</Serie>\n"
      "          <NroDesde>1</NroDesde>\n"
      "          <NroHasta>3</NroHasta>\n"
      "        </RDU_Item>\n"
      "      </RngDocsUtil>\n"
      "      <RngDocsAnulados>\n"
      "        <RDA_Item>\n"
      "          <Serie>A</Serie>\n"
      "          <NroDesde>2</NroDesde>\n"
      "          <NroHasta>2</NroHasta>\n"
      "        </RDA_Item>\n"
      "      </RngDocsAnulados>\n"
      "    </RsmnData>\n"
      "  </Rsmn_Tck>\n"
      "  <Rsmn_Fac>\n"
      "    <TipoComp>111</TipoComp>\n"
      "    <RsmnData>\n"
      "      <Montos>\n"
      "        <Mnts_FyT_Item>\n"
      "          <Fecha>2024-05-02</Fecha>\n"
      "          <CodSuc>1</CodSuc>\n"
      "          <TotMntNoGrv>10.50</TotMntNoGrv>\n"
      "          <TotMntTotal>10.50</TotMntTotal>\n"
      "        </Mnts_FyT_Item>\n"
      "      </Montos>\n"
      "      <CantDocsUtil>1</CantDocsUtil>\n"
      "      <CantDocsAnulados>0</CantDocsAnulados>\n"
      "      <CantDocsEmi>1</CantDocsEmi>\n"
      "      <RngDocsUtil>\n"
      "        <RDU_Item>\n"
      "          <Serie>A</Serie>\n"
      "          <NroDesde>7</NroDesde>\n"
      "          <NroHasta>7</NroHasta>\n"
      "        </RDU_Item>\n"
      "      </RngDocsUtil>\n"
      "    </RsmnData>\n"
      "  </Rsmn_Fac>\n"
      "</Reporte>\n";
  // The e-Factura comes first and the e-Ticket's numbers out of order: the
  // document keeps DGI's order of types and sorts the ranges.
  EXPECT_EQ(build({exempt, big, annulled(101, "A", 2), issued(101, "A", 1)}), want);

  // No entries: the caratula alone.
  EXPECT_EQ(build({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Reporte xmlns=\"http://cfe.dgi.gub.uy\">\n"
            "  <Caratula version=\"1.0\">\n"
            "    <RUCEmisor>211111110015</RUCEmisor>\n"
            "    <FechaResumen>2024-05-02</FechaResumen>\n"
            "    <SecEnvio>1</SecEnvio>\n"
            "    <TmstFirmaEnv>2024-05-02T23:00:00-03:00</TmstFirmaEnv>\n"
            "    <CantComprobantes>0</CantComprobantes>\n"
            "  </Caratula>\n"
            "</Reporte>\n");
}

// The numbers A 1, 2, 3, 5 and B 1 arrive out of order. The expected ranges are sorted by series
// and then by number, and the gap at A-4 splits A into 1-3 and 5-5.
TEST(Build, CutsRangesBySeriesAndGaps) {
  const std::string doc = build({issued(101, "B", 1), issued(101, "A", 5), issued(101, "A", 2), issued(101, "A", 1),
                                 issued(101, "A", 3)});
  // Writes one RDU_Item with the document's own indentation, so the substring check covers the
  // whole range list in order.
  auto item = [](std::string_view series, int from, int to) {
    return "        <RDU_Item>\n          <Serie>" + std::string(series) + "</Serie>\n          <NroDesde>" +
           std::to_string(from) + "</NroDesde>\n          <NroHasta>" + std::to_string(to) +
           "</NroHasta>\n        </RDU_Item>\n";
  };
  EXPECT_THAT(doc, HasSubstr("<RngDocsUtil>\n" + item("A", 1, 3) + item("A", 5, 5) + item("B", 1, 1) +
                             "      </RngDocsUtil>\n    </RsmnData>"));
}

TEST(Build, GroupsAmountsAndWritesEachKindOfItem) {
  // Groups by issue date first, then by branch.
  Entry a = issued(111, "A", 1), b = issued(111, "A", 2), c = issued(111, "A", 3);
  a.summary.issue_date = "2024-05-02";
  a.summary.branch_code = 1;
  b.summary.issue_date = "2024-05-01";
  b.summary.branch_code = 2;
  c.summary.issue_date = "2024-05-01";
  c.summary.branch_code = 1;
  const std::string groups = build({a, b, c});
  // Each find looks for a date followed by its branch. A missing group gives npos, the largest
  // size_t, so the chain of comparisons fails.
  const size_t first = groups.find("<Fecha>2024-05-01</Fecha>\n          <CodSuc>1<");
  const size_t second = groups.find("<Fecha>2024-05-01</Fecha>\n          <CodSuc>2<");
  const size_t third = groups.find("<Fecha>2024-05-02</Fecha>\n          <CodSuc>1<");
  EXPECT_TRUE(first < second && second < third && third != std::string::npos) << groups;

  // Minimum rate alone, and a negative sum.
  Entry minimum = issued(112, "A", 1, "0");
  minimum.summary.totals.net_minimum = D("-100");
  minimum.summary.totals.vat_minimum = D("-10");
  minimum.summary.totals.total = D("-110");
  // The remito keeps the basic-rate sale of 100 set by issued, yet its expected item has only
  // Fecha and CodSuc, so no amounts are written for type 181.
  Entry remito = issued(181, "R", 1);
  Entry resguardo = issued(182, "R", 1, "0");
  // 12.345 is expected as 12.35, with the half rounded up at two places.
  resguardo.summary.totals.retained = D("12.345");
  Entry exportInvoice = issued(121, "E", 1, "0");
  exportInvoice.summary.totals.export_amount = D("5");
  exportInvoice.summary.totals.total = D("5");
  // A boleta with a total of 0 still gets TotMntTotal 0.00, whereas the zero basic-rate sums above
  // are left out.
  Entry boleta = issued(151, "B", 1, "0");
  boleta.summary.totals.total = D("0");
  const std::string kinds = build({minimum, remito, resguardo, exportInvoice, boleta, annulled(152, "B", 1)});
  EXPECT_THAT(kinds, HasSubstr("<CodSuc>1</CodSuc>\n          <TotMntIVATasaMin>-100.00</TotMntIVATasaMin>\n"
                               "          <MntIVATasaMin>-10.00</MntIVATasaMin>\n"
                               "          <TotMntTotal>-110.00</TotMntTotal>\n"));
  EXPECT_THAT(kinds, HasSubstr("<Mnts_Rem_Item>\n          <Fecha>2024-05-02</Fecha>\n"
                               "          <CodSuc>1</CodSuc>\n        </Mnts_Rem_Item>"));
  EXPECT_THAT(kinds, HasSubstr("<CodSuc>1</CodSuc>\n          <TotMntRetenido>12.35</TotMntRetenido>\n"
                               "        </Mnts_Res_Item>"));
  EXPECT_THAT(kinds, HasSubstr("<CodSuc>1</CodSuc>\n          <TotMntExpyAsim>5.00</TotMntExpyAsim>\n"
                               "          <TotMntTotal>5.00</TotMntTotal>\n        </Mnts_FExp_Item>"));
  EXPECT_THAT(kinds, HasSubstr("<CodSuc>1</CodSuc>\n          <TotMntTotal>0.00</TotMntTotal>\n"
                               "        </Mnts_Bol_Item>"));
  // A type whose entries are all annulled has no amounts; only e-Tickets
  // count the sales over the UI threshold.
  EXPECT_THAT(kinds, HasSubstr("<TipoComp>152</TipoComp>\n    <RsmnData>\n      <CantDocsUtil>1</CantDocsUtil>\n"));
  EXPECT_THAT(kinds, Not(HasSubstr("CantDocsMay_topeUI")));
}

// Each case runs Build on its own and compares the error message, where an empty string means
// success. Several cases pass on purpose, to show where a rule stops.
TEST(Build, RefusesTheFirstFault) {
  Entry dollars = issued(111, "A", 1);
  dollars.summary.totals.currency = "USD";
  // An annulled entry in USD is accepted, because the currency is checked only for issued entries.
  Entry annulledDollars = annulled(111, "A", 1);
  annulledDollars.summary.totals.currency = "USD";
  Entry otherDay = issued(111, "A", 1);
  otherDay.summary.signed_on = "2024-05-01";
  Entry noDay = issued(111, "A", 1);
  noDay.summary.signed_on = "";
  // An empty signing day is allowed for an annulled number, but a signing day that is set is still
  // checked against the report's day.
  Entry annulledOtherDay = annulled(111, "A", 2);
  annulledOtherDay.summary.signed_on = "2024-05-01";
  // 211111110016 is the header's RUC with check digit 6 instead of 5. A header with no signed_at
  // keeps the default Time and is refused. "same number, other type" passes because a number
  // counts as listed twice only within the same type.
  struct {
    std::string name;
    Header header;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"RUC", {.issuer_ruc = "211111110016", .date = "2024-05-02", .sequence = 1}, {},
       R"(issuer RUC "211111110016" is not a valid RUC: its check digit should be 5)"},
      {"no such day", {.issuer_ruc = "211111110015", .date = "2024-02-30", .sequence = 1}, {},
       R"(report date "2024-02-30" must be AAAA-MM-DD)"},
      {"short month", {.issuer_ruc = "211111110015", .date = "2024-5-02", .sequence = 1}, {},
       R"(report date "2024-5-02" must be AAAA-MM-DD)"},
      {"sequence 0", header(0), {}, "sequence must be 1 to 99, got 0"},
      {"sequence 100", header(100), {}, "sequence must be 1 to 99, got 100"},
      {"sequence 99", header(99), {}, ""},
      {"no signing time", {.issuer_ruc = "211111110015", .date = "2024-05-02", .sequence = 1}, {},
       "the signing time of the report is missing"},
      {"type", header(), {issued(101, "A", 1), issued(199, "A", 1)}, "CFE 199 A-1: type not supported"},
      {"twice", header(), {issued(101, "A", 1), annulled(101, "A", 1)}, "CFE 101 A-1 is listed twice"},
      {"same number, other type", header(), {issued(101, "A", 1), issued(111, "A", 1)}, ""},
      {"other day", header(), {otherDay},
       "CFE 111 A-1 was signed on 2024-05-01 and belongs to that day's report, not to 2024-05-02"},
      {"annulled, other day", header(), {annulledOtherDay},
       "CFE 111 A-2 was signed on 2024-05-01 and belongs to that day's report, not to 2024-05-02"},
      {"no signing day", header(), {noDay},
       "CFE 111 A-1 is not annulled but has no signing date: summarize the CFE itself"},
      {"dollars", header(), {dollars},
       "CFE 111 A-1 is in USD: the report is in pesos, at the fiscal exchange rate ([FMT-REP] §1.B); convert its "
       "totals first"},
      {"annulled dollars", header(), {annulledDollars}, ""},
  };
  for (const auto& c : cases) {
    auto r = Build(c.header, c.entries);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
  }
}

TEST(Build, SignedReportOfEveryTypeValidates) {
  // Every type with every amount set, an annulled number and an e-Ticket
  // over the threshold, to meet each element of DGI's schema.
  std::vector<Entry> entries;
  // Twenty-one types, each issued as A-10 with every amount set and over the threshold, plus an
  // annulled A-11, so every summary element appears.
  for (int type : {101, 102, 103, 111, 112, 113, 121, 122, 123, 124, 131, 132, 133, 141, 142, 143, 151, 152, 153,
                   181, 182}) {
    Entry e = issued(type, "A", 10);
    cfe::Totals& t = e.summary.totals;
    t.exempt = D("1.10");
    t.export_amount = D("2.20");
    t.net_minimum = D("100");
    t.vat_minimum = D("10");
    t.retained = D("3");
    t.fiscal_credit = D("4");
    e.summary.over_ui_threshold = true;
    entries.push_back(e);
    entries.push_back(annulled(type, "A", 11));
  }
  auto doc = Build(header(), entries);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The signed document is the one validated, so the report is signed first with st::Own().
  auto signed_ = sign::SignReport(*doc, st::Own());
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  const std::string xsd = std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/cfe-v1.44.2/ReporteDiarioCFE.xsd";
  // xmllint exits 0 only when the file meets the schema. --nonet stops it from fetching anything
  // over the network, and its output is printed on failure.
  auto valid = st::Run("xmllint --nonet --noout --schema " + xsd + " " + st::TempFile("report.xml", *signed_));
  EXPECT_EQ(valid.status, 0) << valid.output;
}

TEST(FileName, NamesTheDayAndSequence) {
  Header h = header(7);
  // Sequence 7 is padded to 07, while 12 is written as it is.
  EXPECT_EQ(FileName(h), "Rep_211111110015_20240502_07.xml");
  h.sequence = 12;
  EXPECT_EQ(FileName(h), "Rep_211111110015_20240502_12.xml");
}

}  // namespace
}  // namespace tesk::report
