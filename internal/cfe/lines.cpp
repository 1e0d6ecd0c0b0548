/*
 * Checks one line of a CFE and its receptor, filing each problem on the Collector under the
 * field's path. checkItem gets the line's amount from itemAmount and checks the VAT indicator
 * against the type's list. It then checks either only the retentions of an e-Resguardo line, or
 * the texts, quantity, price and discount of any other line, with the amount's sign last.
 * checkReceiver first decides whether a missing receptor is an error, then checks its identity and
 * the texts the type requires.
 */
#include "internal/cfe/lines.hpp"

#include <algorithm>
#include <string>

#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/cfe/retentions.hpp"
#include "internal/cfe/rules.hpp"
#include "internal/cfe/totals.hpp"

namespace tesk::cfe {

namespace {

// Limits are counted in characters (runes), not bytes.
constexpr size_t kMaxItemName = 80;
constexpr size_t kMaxItemDescription = 1000;
constexpr size_t kMaxNCM = 20;
constexpr size_t kMaxUnit = 4;

// The admitted indicators as the message lists them: "none (empty)" for the
// empty word.
std::string IndicatorList(Type t) {
  std::string out;
  bool first = true;
  for (std::string_view word : indicators(t)) {
    if (!first) out += ", ";
    out += word;
    first = false;
  }
  // When the empty indicator comes first, the joined text starts with ", ". For indicators "",
  // free and reduce it becomes "none (empty), free, reduce".
  if (out.starts_with(",")) out = "none (empty)" + out;
  return out;
}

// `line` is the line's field ("items[3]"); the price's is made only for a
// problem.
void CheckUnitPrice(const Item& item, Type t, const std::string& line, Collector& add) {
  const base::Decimal& price = item.unit_price;
  const auto field = [&] { return line + ".unit_price"; };
  // The cases are exclusive and tried in order: e-Remito, free, reduce, then any other indicator
  // needs a positive price. The decimals check below runs in every case, so one price can get two
  // problems.
  if (t == ERemito) {
    if (!price.IsZero()) add.Add(field(), "an e-Remito has no prices; leave it out");
  } else if (item.vat == "free") {
    if (!price.IsZero()) add.Add(field(), "must be zero on a free line");
  } else if (item.vat == "reduce") {
    if (price.IsNegative()) add.Add(field(), "cannot be negative");
  } else if (price.Sign() <= 0) {
    add.Add(field(), "must be greater than zero");
  }
  if (price.scale() > 6) add.Add(field(), "has more than 6 decimals");
}

}  // namespace

base::Decimal itemAmount(const Item& item, Type t) {
  // Lines of these two types add nothing to the totals. Other types use lineAmount, which the
  // tests show rounding 3 × 0.333 to 1.00.
  if (t == ERemito || t == EResguardo) return base::Decimal();
  return lineAmount(item);
}

base::Decimal checkItem(const Item& item, Type t, std::string_view field, Collector& add) {
  base::Decimal amount = itemAmount(item, t);
  checkItem(item, t, field, amount, add);
  return amount;
}

void checkItem(const Item& item, Type t, std::string_view field, const base::Decimal& amount, Collector& add) {
  const std::string f(field);
  auto admitted = indicators(t);
  // The indicator is checked on every type, and the other checks go on after a mismatch.
  if (std::find(admitted.begin(), admitted.end(), item.vat) == admitted.end()) {
    add.Add(f + ".vat", "on %s must be one of %s, got %q", t, IndicatorList(t), item.vat);
  }

  if (t == EResguardo) {
    // An e-Resguardo line must carry none of the sale fields, and its checks end after the
    // retentions.
    if (!item.name.empty() || !item.description.empty() || !item.ncm.empty() || !item.unit.empty() ||
        !item.quantity.IsZero() || !item.unit_price.IsZero() || !item.discount.IsZero()) {
      add.Add(f,
              "a line of an e-Resguardo has only its retentions and vat; leave name, description, ncm, "
              "quantity, unit, unit_price and discount out");
    }
    checkRetentions(item.retentions, f + ".retentions", add);
    return;
  }

  if (!item.retentions.empty()) add.Add(f + ".retentions", "go only on an e-Resguardo (182)");
  // A name of only blanks counts as missing; the length is counted on the untrimmed name.
  if (base::TrimSpace(item.name).empty()) {
    add.Add(f + ".name", "is required");
  } else if (base::RuneCount(item.name) > kMaxItemName) {
    add.Add(f + ".name", "is longer than %d characters", kMaxItemName);
  }
  checkControl(f + ".name", item.name, add);
  if (base::RuneCount(item.description) > kMaxItemDescription) {
    add.Add(f + ".description", "is longer than %d characters", kMaxItemDescription);
  }
  if (!item.description.empty()) checkControl(f + ".description", item.description, add);
  // An ncm on a type that is not an export is one problem, and its length is then not checked.
  if (!item.ncm.empty() && !t.IsExport()) {
    add.Add(f + ".ncm", "goes only on the export types, 121 to 124");
  } else if (base::RuneCount(item.ncm) > kMaxNCM) {
    add.Add(f + ".ncm", "is longer than %d characters", kMaxNCM);
  }
  checkControl(f + ".ncm", item.ncm, add);
  // Decimals are counted as written: 1.5000 has four.
  if (item.quantity.Sign() <= 0) {
    add.Add(f + ".quantity", "must be greater than zero");
  } else if (item.quantity.scale() > 3) {
    add.Add(f + ".quantity", "has more than 3 decimals");
  }
  if (base::RuneCount(item.unit) > kMaxUnit) add.Add(f + ".unit", "is longer than %d characters", kMaxUnit);
  checkControl(f + ".unit", item.unit, add);
  CheckUnitPrice(item, t, f, add);
  // A discount is refused on a type that is not a sale and on a free line, and separately when
  // negative, so one discount can get two problems.
  if (!item.discount.IsZero() && (!t.IsSale() || item.vat == "free")) {
    add.Add(f + ".discount", "goes only on a sale's priced lines");
  }
  if (item.discount.IsNegative()) add.Add(f + ".discount", "cannot be negative");

  // The amount is negative whenever the discount exceeds quantity × price, including a negative
  // price with no discount; the problem is filed on the discount. e-Remito and e-Resguardo amounts
  // are zero and never reach it.
  if (amount.IsNegative()) add.Add(f + ".discount", "is larger than quantity × unit price");
}

void checkReceiver(const Document& doc, bool over_threshold, const base::Decimal& threshold, Collector& add) {
  const Type t = doc.type;
  if (!doc.receiver) {
    // Without a receptor, only the first branch that holds files a problem: RUC types, then
    // supported types not meant for a final consumer, then the threshold. An unsupported type
    // under the threshold files nothing.
    if (t.NeedsRUC()) {
      add.Add("receiver", "%s needs a receiver identified by RUC", t);
    } else if (t.Supported() && !t.ToFinalConsumer()) {
      add.Add("receiver", "%s needs a receiver", t);
    } else if (over_threshold) {
      add.Add("receiver",
              "required: the net amount exceeds 5000 UI (%s UYU), so the receptor must be identified",
              threshold.StringFixed(2));
    }
    // An e-Ticket under the threshold may go without a receptor.
    return;
  }
  const Receiver& r = *doc.receiver;
  // An export document may name its receptor without any identity.
  bool anonymous_export = t.IsExport() && r.doc_type.empty() && r.document.empty() && r.country.empty();
  if (!anonymous_export) checkIdentity("receiver", r.doc_type, r.country, r.document, add);
  if (t.NeedsRUC() && r.doc_type != "rut") {
    add.Add("receiver.doc_type", "%s needs a receiver identified by RUC", t);
  }
  // Name, address and city are required on RUC, export, e-Remito and e-Boleta types; the name also
  // on an e-Resguardo; department and country_name only on exports. Optional texts still keep
  // their length limits.
  const bool required = t.NeedsRUC() || t.IsExport() || t == ERemito || t.IsBoleta();
  const struct {
    TextField field;
    bool required;
  } texts[] = {
      {{"receiver.name", r.name, maxReceiverName}, required || t == EResguardo},
      {{"receiver.address", r.address, maxReceiverAddress}, required},
      {{"receiver.city", r.city, maxReceiverCity}, required},
      {{"receiver.department", r.department, maxReceiverDepartment}, t.IsExport()},
      {{"receiver.country_name", r.country_name, maxReceiverCountryName}, t.IsExport()},
  };
  for (const auto& text : texts) checkText({&text.field, 1}, text.required, add);
}

}  // namespace tesk::cfe
