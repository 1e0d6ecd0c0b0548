/*
 * Works out a CFE's amounts from its lines' amounts, given in the order of its items.
 * computeTotals sorts each amount by its VAT word into sums, turns the gross minimum and basic
 * sums into nets when prices include VAT, and computes VAT once per rate on those nets. The
 * rounding helpers compare the sum of the priced lines with that total and make a non-billable
 * line for a small gap. appendRoundingLine changes a caller's document, amounts and totals
 * together, so the three must match when it is called; roundingLine and withRounding recompute the
 * amounts themselves.
 */
#include "internal/cfe/totals.hpp"

#include "internal/cfe/codes.hpp"
#include "internal/cfe/retentions.hpp"

namespace tesk::cfe {

namespace {

// The factors that take a price including VAT to its net: 1.10 and 1.22.
const base::Decimal& grossMinimumFactor() {
  // (100 + rate) / 100 to cents, built on the first call and kept in a function-local static.
  static const base::Decimal f = *(hundred + rateMinimum).Div(hundred, 2);
  return f;
}
const base::Decimal& grossBasicFactor() {
  static const base::Decimal f = *(hundred + rateBasic).Div(hundred, 2);
  return f;
}

// Divided to cents; the divisor is one of the non-zero factors above.
base::Decimal Net(const base::Decimal& gross, const base::Decimal& factor) { return *gross.Div(factor, 2); }

// Net × rate / 100, rounded to cents once on the whole net of a rate, not line by line.
base::Decimal Vat(const base::Decimal& net, const base::Decimal& rate) {
  return *(net * rate).Div(hundred, 2);
}

}  // namespace

base::Decimal lineAmount(const Item& item) {
  base::Decimal gross = item.quantity * item.unit_price;
  // The discount comes off before rounding: 2 × 1500.50 − 10 gives 2991.00.
  if (!item.discount.IsZero()) gross -= item.discount;
  return gross.Round(2);
}

Totals computeTotals(const Document& doc, std::span<const base::Decimal> amounts) {
  Totals t;
  base::Decimal minimum, basic;
  // Stops at the shorter of items and amounts; lines beyond it still count in t.lines.
  for (size_t i = 0; i < doc.items.size() && i < amounts.size(); ++i) {
    const std::string& vat = doc.items[i].vat;
    const base::Decimal& a = amounts[i];
    // An empty or "free" word counts only on an e-Remito de Exportación, as export.
    if (vat.empty() || vat == "free") {
      if (doc.type == ERemitoExport) t.export_amount += a;
    } else if (vat == "reduce") {
      // "reduce" lowers the export amount.
      t.export_amount -= a;
    } else if (vat == "exempt" || vat == "imeba" || vat == "non_taxpayer" || vat == "small_taxpayer" ||
               vat == "foreign_currency") {
      t.exempt += a;
    } else if (vat == "export") {
      t.export_amount += a;
    } else if (vat == "minimum") {
      minimum += a;
    } else if (vat == "basic") {
      basic += a;
    } else if (vat == "non_billable") {
      t.non_billable += a;
    } else if (vat == "non_billable_negative") {
      t.non_billable -= a;
    }
    // "annul" and unknown words count nowhere.
  }
  // The gross sum of each rate is divided once, so the nets plus VAT can miss the charged sum by
  // cents.
  if (doc.prices_include_vat) {
    minimum = Net(minimum, grossMinimumFactor());
    basic = Net(basic, grossBasicFactor());
  }
  t.net_minimum = minimum;
  t.net_basic = basic;
  t.vat_minimum = Vat(minimum, rateMinimum);
  t.vat_basic = Vat(basic, rateBasic);
  t.lines = static_cast<int64_t>(doc.items.size());
  t.collection = doc.collection;
  t.total = t.Net() + t.vat_minimum + t.vat_basic;
  // The non-billable sum stays out of the total and only enters what a sale makes payable.
  if (doc.type.IsSale()) t.payable = t.total + t.non_billable;
  if (doc.type == EResguardo) {
    RetentionSums sums = retentionTotals(doc);
    t.retained = sums.retained;
    t.fiscal_credit = sums.fiscal_credit;
  }
  t.currency = "UYU";
  // Pesos are the default; the exchange rate is kept only for another currency.
  if (!doc.currency.empty() && doc.currency != "UYU") {
    t.currency = doc.currency;
    t.exchange_rate = doc.exchange_rate;
  }
  return t;
}

base::Decimal Totals::Net() const { return exempt + export_amount + net_minimum + net_basic; }

Totals Totals::Converted(const base::Decimal& rate) const {
  auto in_pesos = [&](const base::Decimal& v) { return (v * rate).Round(2); };
  Totals out = *this;
  out.currency = "UYU";
  out.exchange_rate = base::Decimal();
  // Each amount is converted and rounded separately, so the converted total may differ by cents
  // from the sum of its converted parts.
  for (base::Decimal* v :
       {&out.exempt, &out.export_amount, &out.net_minimum, &out.net_basic, &out.vat_minimum, &out.vat_basic,
        &out.total, &out.non_billable, &out.retained, &out.fiscal_credit, &out.payable}) {
    *v = in_pesos(*v);
  }
  return out;
}

base::Decimal netInPesos(const Totals& totals) {
  // A zero rate leaves the net unconverted.
  if (totals.InPesos() || totals.exchange_rate.IsZero()) return totals.Net();
  return (totals.Net() * totals.exchange_rate).Round(2);
}

std::optional<base::Decimal> uiThreshold(base::Time issue_day, const base::Decimal& ui_value) {
  std::optional<base::Decimal> ui;
  if (!ui_value.IsZero()) {
    ui = ui_value;
  } else {
    // Falls back to the UI of the year before the issue day's year; when that gives nothing, so
    // does this function.
    ui = uiAtYearEnd(base::ToCivil(issue_day, 0).year - 1);
  }
  if (!ui) return std::nullopt;
  return (thresholdUI * *ui).Round(2);
}

namespace {

// The rounding line of a sale whose prices include VAT, from its lines'
// amounts and the total computed of them.
std::optional<Item> roundingFor(const Document& doc, std::span<const base::Decimal> amounts,
                                const base::Decimal& total) {
  base::Decimal charged, minimum, basic;
  for (size_t i = 0; i < doc.items.size() && i < amounts.size(); ++i) {
    const Item& item = doc.items[i];
    const base::Decimal& a = amounts[i];
    // Other words, such as non-billable ones, stay out of what was charged.
    if (item.vat == "exempt" || item.vat == "export") {
      charged += a;
    } else if (item.vat == "minimum") {
      minimum += a;
    } else if (item.vat == "basic") {
      basic += a;
    }
  }
  const base::Decimal cent(mpz_class(1), 2);
  base::Decimal tolerance;
  // One cent of tolerance per rate present: zero, one or two cents.
  if (!minimum.IsZero()) tolerance += cent;
  if (!basic.IsZero()) tolerance += cent;

  // For one basic line of 10.01 with VAT included: net 8.20, VAT 1.80, total 10.00, so the
  // difference is 0.01 and a "non_billable" line of 0.01 follows.
  base::Decimal difference = charged + minimum + basic - total;
  if (difference.IsZero() || difference.Abs() > tolerance) return std::nullopt;
  Item line;
  line.name = std::string(roundingLineName);
  line.quantity = base::Decimal(1);
  line.unit_price = difference.Abs();
  line.vat = difference.IsNegative() ? "non_billable_negative" : "non_billable";
  return line;
}

}  // namespace

std::optional<Item> roundingLine(const Document& doc) {
  // Amounts are recomputed here with lineAmount, whatever a caller holds.
  if (!doc.prices_include_vat || doc.collection) return std::nullopt;
  std::vector<base::Decimal> amounts;
  amounts.reserve(doc.items.size());
  for (const Item& item : doc.items) amounts.push_back(lineAmount(item));
  return roundingFor(doc, amounts, computeTotals(doc, amounts).total);
}

bool appendRoundingLine(Document& doc, std::vector<base::Decimal>& amounts, Totals& totals) {
  if (!doc.prices_include_vat || doc.collection) return false;
  // The lines of an e-Remito and an e-Resguardo count nothing in their
  // totals, while their rounding is judged on the amounts written on them.
  const bool unpriced = doc.type == ERemito || doc.type == EResguardo;
  // For unpriced documents the caller's amounts are zeros, so roundingLine judges on the written
  // amounts.
  std::optional<Item> line = unpriced ? roundingLine(doc) : roundingFor(doc, amounts, totals.total);
  if (!line) return false;
  doc.items.push_back(std::move(*line));
  if (unpriced) {
    // The new line counts zero, like the other lines, and the totals are rebuilt in full.
    amounts.emplace_back();
    totals = computeTotals(doc, amounts);
    return true;
  }
  // A non-billable line: it moves the non-billable sum, what is payable
  // and the count of lines, as computeTotals would.
  const Item& added = doc.items.back();
  // The total does not change, since non-billable amounts never enter it.
  const base::Decimal& a = amounts.emplace_back(lineAmount(added));
  if (added.vat == "non_billable") {
    totals.non_billable += a;
  } else {
    totals.non_billable -= a;
  }
  if (doc.type.IsSale()) totals.payable = totals.total + totals.non_billable;
  totals.lines = static_cast<int64_t>(doc.items.size());
  return true;
}

Rounded withRounding(const Document& doc) {
  // The document is copied, so `doc` itself is left unchanged.
  Rounded out{doc, false};
  if (auto line = roundingLine(doc)) {
    out.document.items.push_back(std::move(*line));
    out.added = true;
  }
  return out;
}

}  // namespace tesk::cfe
