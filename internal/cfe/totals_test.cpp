/*
 * Tests the price arithmetic of a CFE: rounding each line's amount, summing totals by VAT rate,
 * appending the rounding line that reconciles gross prices with computed totals, converting
 * currency, summing an e-Resguardo's retentions, and checking the threshold in pesos. Priced
 * replays a build's order of steps: withRounding, then lineAmount per line, then computeTotals.
 * The golden test then takes a second path through itemAmount and appendRoundingLine on the same
 * input. It requires both paths to give the same lines and the same totals.
 */
#include "internal/cfe/totals.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "internal/cfe/checks.hpp"
#include "internal/cfe/lines.hpp"

namespace tesk::cfe {
namespace {

base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

// Builds a line with a fixed name from a VAT word, quantity, unit price and optional discount. The
// discount defaults to "0", so most cases pass only three arguments.
Item Line(std::string vat, std::string_view quantity, std::string_view price,
          std::string_view discount = "0") {
  Item i;
  i.name = "x";
  i.vat = std::move(vat);
  i.quantity = D(quantity);
  i.unit_price = D(price);
  i.discount = D(discount);
  return i;
}

// What a build does with the lines: the rounding line, each line's amount,
// then the totals.
Totals Priced(const Document& doc, Document* completed = nullptr) {
  // withRounding hands back a copy that may carry an extra rounding line. Amounts are taken from
  // that copy so the rounding line gets its own entry and the vector stays one to one with the
  // items.
  Rounded r = withRounding(doc);
  std::vector<base::Decimal> amounts;
  for (const Item& i : r.document.items) amounts.push_back(lineAmount(i));
  // Callers that pass nullptr only want the totals; the others can inspect the appended line.
  if (completed) *completed = r.document;
  return computeTotals(r.document, amounts);
}

TEST(LineAmount, RoundsHalfAwayFromZero) {
  const struct {
    const char *quantity, *price, *discount, *want;
  } cases[] = {
      {"3", "0.333", "0", "1.00"},                                     // 0.999 rounds up
      {"1", "0.005", "0", "0.01"},   {"1", "0.005", "0.01", "-0.01"},  // -0.005 goes away from zero
      {"1", "0.00499", "0", "0.00"}, {"2.5", "10", "1.25", "23.75"},
  };
  for (const auto& c : cases) {
    base::Decimal got = lineAmount(Line("basic", c.quantity, c.price, c.discount));
    // Comparing Literal() text also checks the scale: "1.00" is expected, not "1".
    EXPECT_EQ(c.want, got.Literal()) << c.quantity << " × " << c.price << " − " << c.discount;
  }
}

// The worked cases of DGI's totals: prices with and without VAT, the
// rounding line both ways and with two rates, and an export remito.
TEST(Totals, Golden) {
  struct Case {
    const char* name;
    Type type;
    bool prices_include_vat;
    bool collection;
    std::vector<Item> lines;
    // Expected totals.
    const char *exempt, *export_amount, *net_minimum, *net_basic, *vat_minimum, *vat_basic, *total,
        *non_billable, *payable;
    // Counts lines after any rounding line is added, so the gross 10.01 case has one input line
    // and expects 2.
    int64_t lines_count;
    // The appended rounding line, if any: indicator and unit price.
    const char* rounding_vat;
    // Both fields are nullptr when no line is appended; the loop then expects the items back
    // unchanged.
    const char* rounding_price;
  };
  // Worked traces: gross 10.01 at the basic rate gives net 8.20 and VAT 1.80, so 10.00, one cent
  // short; a non_billable line of 0.01 makes payable 10.01. Gross 0.08 gives 0.07 + 0.02 = 0.09,
  // one cent over, so a negative line. Two rates: 0.65 + 0.07 and 0.16 + 0.04 make 0.92 against
  // 0.90 written. A collection skips the line. A reduce line subtracts: 100 − 30 = 70 export and
  // nothing payable. The non_billable 3 and negative 1 give 2, annul and free add nothing, and
  // payable is 10 + 2.
  const Case cases[] = {
      {"two basic lines, net prices",
       ETicket,
       false,
       false,
       {Line("basic", "1", "10.00"), Line("basic", "1", "10.00")},
       "0",
       "0",
       "0",
       "20.00",
       "0",
       "4.40",
       "24.40",
       "0",
       "24.40",
       2,
       nullptr,
       nullptr},
      {"gross 100.00 divides evenly",
       ETicket,
       true,
       false,
       {Line("basic", "1", "100.00")},
       "0",
       "0",
       "0",
       "81.97",
       "0",
       "18.03",
       "100.00",
       "0",
       "100.00",
       1,
       nullptr,
       nullptr},
      {"three gross 0.05",
       ETicket,
       true,
       false,
       {Line("basic", "1", "0.05"), Line("basic", "1", "0.05"), Line("basic", "1", "0.05")},
       "0",
       "0",
       "0",
       "0.12",
       "0",
       "0.03",
       "0.15",
       "0",
       "0.15",
       3,
       nullptr,
       nullptr},
      {"gross 10.01 is a cent short",
       ETicket,
       true,
       false,
       {Line("basic", "1", "10.01")},
       "0",
       "0",
       "0",
       "8.20",
       "0",
       "1.80",
       "10.00",
       "0.01",
       "10.01",
       2,
       "non_billable",
       "0.01"},
      {"gross 0.08 is a cent over",
       ETicket,
       true,
       false,
       {Line("basic", "1", "0.08")},
       "0",
       "0",
       "0",
       "0.07",
       "0",
       "0.02",
       "0.09",
       "-0.01",
       "0.08",
       2,
       "non_billable_negative",
       "0.01"},
      {"two rates, two cents over",
       EFactura,
       true,
       false,
       {Line("minimum", "1", "0.71"), Line("basic", "1", "0.19")},
       "0",
       "0",
       "0.65",
       "0.16",
       "0.07",
       "0.04",
       "0.92",
       "-0.02",
       "0.90",
       3,
       "non_billable_negative",
       "0.02"},
      {"a collection never gets the line",
       ETicket,
       true,
       true,
       {Line("basic", "1", "10.01")},
       "0",
       "0",
       "0",
       "8.20",
       "0",
       "1.80",
       "10.00",
       "0",
       "10.00",
       1,
       nullptr,
       nullptr},
      {"off by more than the tolerance",
       ETicket,
       true,
       false,
       {Line("basic", "1", "10.00"), Line("imeba", "1", "5.00")},
       "5.00",
       "0",
       "0",
       "8.20",
       "0",
       "1.80",
       "15.00",
       "0",
       "15.00",
       2,
       nullptr,
       nullptr},
      {"exempt and export lines count as charged",
       ETicket,
       true,
       false,
       {Line("exempt", "1", "5.00"), Line("export", "2", "1.50"), Line("basic", "1", "10.01")},
       "5.00",
       "3.00",
       "0",
       "8.20",
       "0",
       "1.80",
       "18.00",
       "0.01",
       "18.01",
       4,
       "non_billable",
       "0.01"},
      {"export remito: reduce lines",
       ERemitoExport,
       false,
       false,
       {Line("", "1", "100"), Line("reduce", "1", "30")},
       "0",
       "70",
       "0",
       "0",
       "0",
       "0",
       "70",
       "0",
       "0",
       2,
       nullptr,
       nullptr},
      {"non-billable lines of the sale",
       ETicket,
       false,
       false,
       {Line("exempt", "1", "10"), Line("non_billable", "1", "3"), Line("non_billable_negative", "1", "1"),
        Line("annul", "1", "7"), Line("free", "1", "9")},
       "10",
       "0",
       "0",
       "0",
       "0",
       "0",
       "10",
       "2",
       "12",
       5,
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc;
    doc.type = c.type;
    doc.prices_include_vat = c.prices_include_vat;
    doc.collection = c.collection;
    doc.items = c.lines;
    // Receives the document Priced built, including any rounding line.
    Document completed;
    Totals t = Priced(doc, &completed);
    EXPECT_EQ(D(c.exempt), t.exempt);
    EXPECT_EQ(D(c.export_amount), t.export_amount);
    EXPECT_EQ(D(c.net_minimum), t.net_minimum);
    EXPECT_EQ(D(c.net_basic), t.net_basic);
    EXPECT_EQ(D(c.vat_minimum), t.vat_minimum);
    EXPECT_EQ(D(c.vat_basic), t.vat_basic);
    EXPECT_EQ(D(c.total), t.total);
    EXPECT_EQ(D(c.non_billable), t.non_billable);
    EXPECT_EQ(D(c.payable), t.payable);
    EXPECT_EQ(c.lines_count, t.lines);
    EXPECT_EQ(c.collection, t.collection);
    // The cases set no currency, so the totals come out in pesos with a zero rate.
    EXPECT_EQ("UYU", t.currency);
    EXPECT_TRUE(t.exchange_rate.IsZero());
    // A build's way, on its one copy with the amounts it computed: the
    // same lines, and the totals computeTotals gives of them.
    Document built = doc;
    // itemAmount takes the type as well, unlike lineAmount; the checks that follow require both to
    // give the same amounts for these cases.
    std::vector<base::Decimal> amounts;
    for (const Item& i : built.items) amounts.push_back(itemAmount(i, built.type));
    Totals sums = computeTotals(built, amounts);
    // The return value says whether a line was added. It must agree with the case's expectation of
    // a rounding line.
    EXPECT_EQ(appendRoundingLine(built, amounts, sums), c.rounding_vat != nullptr);
    EXPECT_EQ(completed.items, built.items);
    // Recomputing over the extended items and amounts must reproduce sums, so appendRoundingLine
    // keeps amounts and sums in step with the line it adds.
    EXPECT_EQ(computeTotals(built, amounts), sums);
    EXPECT_EQ(t, sums);
    // The caller's document is untouched.
    EXPECT_EQ(c.lines.size(), doc.items.size());
    if (c.rounding_vat == nullptr) {
      EXPECT_EQ(c.lines, completed.items);
      continue;
    }
    // ASSERT rather than EXPECT, so back() below is never called on too short a vector.
    ASSERT_EQ(c.lines.size() + 1, completed.items.size());
    // The expected line is a default Item with the name "Redondeo", quantity 1, and the indicator
    // and price of the case.
    Item want;
    want.name = "Redondeo";
    want.quantity = base::Decimal(1);
    want.unit_price = D(c.rounding_price);
    want.vat = c.rounding_vat;
    EXPECT_EQ(want, completed.items.back());
  }
}

// The lines of an e-Remito count nothing in its totals; its rounding line
// is still judged on the prices written on them.
TEST(Totals, RoundingLineOfAnUnpricedType) {
  // An e-Remito's amounts are all zero, yet gross 10.01 still yields a rounding line, because
  // roundingLine judges the written prices.
  Document doc;
  doc.type = ERemito;
  doc.prices_include_vat = true;
  doc.items = {Line("basic", "1", "10.01")};
  ASSERT_TRUE(roundingLine(doc).has_value());
  std::vector<base::Decimal> amounts(doc.items.size());
  Totals sums = computeTotals(doc, amounts);
  Document built = doc;
  EXPECT_TRUE(appendRoundingLine(built, amounts, sums));
  EXPECT_EQ(*roundingLine(doc), built.items.back());
  EXPECT_EQ(amounts.size(), built.items.size());
  // The appended line gets a zero amount, keeping amounts one to one with items.
  EXPECT_TRUE(amounts.back().IsZero());
  // Adding a zero-amount line leaves the totals unchanged.
  EXPECT_EQ(computeTotals(built, amounts), sums);
}

TEST(Totals, CurrencyAndRetentions) {
  Document doc;
  doc.type = EFactura;
  doc.currency = "USD";
  doc.exchange_rate = D("40.5");
  doc.items = {Line("exempt", "1", "100.00")};
  Totals usd = Priced(doc);
  EXPECT_EQ("USD", usd.currency);
  EXPECT_EQ(D("40.5"), usd.exchange_rate);
  EXPECT_EQ(D("100.00"), usd.Net());
  // The net in pesos is 100.00 × 40.5 = 4050.00.
  EXPECT_EQ("4050.00", netInPesos(usd).Literal());

  // In pesos a stray rate is not carried, and the net is not converted.
  doc.currency = "UYU";
  // The document still holds the rate 40.5, but a peso document drops it to zero.
  Totals uyu = Priced(doc);
  EXPECT_EQ("UYU", uyu.currency);
  EXPECT_TRUE(uyu.exchange_rate.IsZero());
  EXPECT_EQ(D("100"), netInPesos(uyu));
  usd.exchange_rate = base::Decimal();
  // With a zero rate, netInPesos returns the net as is, whatever the currency says.
  EXPECT_EQ(D("100"), netInPesos(usd));

  // An e-Resguardo totals its retentions and has nothing payable.
  Document resguardo;
  resguardo.type = EResguardo;
  Item a, b;
  // The 2181001 retention (12.5) goes to fiscal_credit. The 1234 retentions give retained 3 − 1 =
  // 2, because the annul line's retention counts negative.
  a.retentions = {{.code = "2181001", .amount = D("12.5")}, {.code = "1234", .amount = D("3")}};
  b.vat = "annul";
  b.retentions = {{.code = "1234", .amount = D("1")}};
  resguardo.items = {a, b};
  // One zero amount per item; the e-Resguardo's totals come from retentions, not amounts.
  const base::Decimal zero[] = {base::Decimal(), base::Decimal()};
  Totals r = computeTotals(resguardo, zero);
  EXPECT_EQ(D("2"), r.retained);
  EXPECT_EQ(D("12.5"), r.fiscal_credit);
  EXPECT_TRUE(r.total.IsZero());
  EXPECT_TRUE(r.payable.IsZero());
  // Retentions count only on an e-Resguardo.
  resguardo.type = EFactura;
  EXPECT_TRUE(computeTotals(resguardo, zero).retained.IsZero());
}

TEST(UIThreshold, ByYearAndOption) {
  const struct {
    const char* issue_date;
    const char* option;
    const char* want;  // nullptr: unknown
  } cases[] = {
      {"2026-03-10", "0", "32117.00"},
      {"2026-01-01", "0", "32117.00"},
      {"2025-12-31", "0", "30845.00"},
      {"2027-01-05", "0", nullptr},
      {"2027-01-05", "7", "35000.00"},
      {"2026-03-10", "7", "35000.00"},  // the option wins over the table
      {"2026-03-10", "6.42345", "32117.25"},
  };
  for (const auto& c : cases) {
    auto day = parseDate(c.issue_date);
    ASSERT_TRUE(day) << c.issue_date;
    auto got = uiThreshold(*day, D(c.option));
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.issue_date;
    } else {
      ASSERT_TRUE(got) << c.issue_date;
      EXPECT_EQ(c.want, got->Literal()) << c.issue_date << " " << c.option;
    }
  }
  // Over the threshold means strictly above it.
  base::Decimal threshold = *uiThreshold(*parseDate("2026-03-10"), base::Decimal());
  // 32117.00 exactly is not over the threshold; one cent more is.
  Totals t;
  t.exempt = D("32117.00");
  EXPECT_FALSE(netInPesos(t) > threshold);
  t.exempt = D("32117.01");
  EXPECT_TRUE(netInPesos(t) > threshold);
}

TEST(Totals, Converted) {
  Totals t;
  t.currency = "USD";
  t.exchange_rate = D("40.5");
  t.exempt = D("0.01");
  t.export_amount = D("0.01");
  t.net_basic = D("81.97");
  t.vat_basic = D("18.03");
  t.total = D("100.02");
  t.non_billable = D("-0.01");
  t.retained = D("1.5");
  t.fiscal_credit = D("2");
  t.payable = D("100.01");
  t.lines = 4;
  t.collection = true;

  // A rate of 1 leaves every amount unchanged, but the currency becomes UYU and the rate is
  // cleared.
  Totals same = t.Converted(base::Decimal(1));
  EXPECT_EQ("UYU", same.currency);
  EXPECT_TRUE(same.exchange_rate.IsZero());
  Totals want = t;
  want.currency = "UYU";
  want.exchange_rate = base::Decimal();
  EXPECT_EQ(want, same);

  // Each amount is rounded on its own: 0.005 and 0.005 make 0.01 each, while
  // the total 0.01 × 0.5 stays a cent.
  Totals small;
  small.exempt = D("0.01");
  small.export_amount = D("0.01");
  small.total = D("0.02");
  small.non_billable = D("-0.01");
  Totals half = small.Converted(D("0.5"));
  EXPECT_EQ(D("0.01"), half.exempt);
  EXPECT_EQ(D("0.01"), half.export_amount);
  EXPECT_EQ(D("0.01"), half.total);
  // −0.01 × 0.5 = −0.005, which rounds away from zero to −0.01.
  EXPECT_EQ(D("-0.01"), half.non_billable);
  // Converted multiplies by the rate and keeps two decimals: 100 × 40.5 = 4050.00.
  EXPECT_EQ(D("4050.00"), [] {
    Totals x;
    x.exempt = D("100");
    return x.Converted(D("40.5")).exempt;
  }());
}

}  // namespace
}  // namespace tesk::cfe
