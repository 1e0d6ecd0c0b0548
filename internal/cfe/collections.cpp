/*
 * Fills in a collection's defaults and lines, checks collections and payment methods, and works
 * out what a collection has left and what an application of it covers. Problems with a sale go to
 * the Collector and checking goes on; CheckApplication instead stops at the first rule broken and
 * returns it as an error. Unapplied gives the collection's side in its own currency,
 * Balance::WithApplications the invoice's side in the invoice's, and CheckApplication compares an
 * application against both.
 */
#include "internal/cfe/collections.hpp"

#include "internal/base/format.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"

namespace tesk::cfe {
namespace {

constexpr size_t kMaxGloss = 100;

bool nonBillable(std::string_view vat) { return vat == "non_billable" || vat == "non_billable_negative"; }

// Wraps the sentinel with %w so base::Is finds it, giving messages such as "the collection cannot
// be applied to it: <detail>".
template <class... A>
base::Error fault(const base::Sentinel& named, std::string_view format, const A&... args) {
  return base::Errorf("%w: %s", named, base::Format(format, args...));
}

}  // namespace

std::string Applicable::String() const { return base::Format("%s %s-%d", type, series, number); }

Document withCollectionDefaults(const Document& doc, Collector& add) {
  Document out = doc;
  applyCollectionDefaults(out, add);
  return out;
}

// Only a collection is touched. Lines without an indicator are filled first, so lines built from
// references below set non_billable themselves. A reference whose amount is missing, zero or
// negative, or whose currency differs from the sale's, yields a problem and no line; global
// references are skipped silently.
void applyCollectionDefaults(Document& doc, Collector& add) {
  if (!doc.collection) return;
  if (doc.payment.empty()) doc.payment = "cash";
  for (Item& item : doc.items) {
    if (item.vat.empty()) item.vat = "non_billable";
  }
  // Given lines are kept as they are; references become lines only when there are none.
  if (!doc.items.empty()) return;
  const std::string sale_currency = orPesos(doc.currency);
  for (size_t i = 0; i < doc.references.size(); ++i) {
    const Reference& ref = doc.references[i];
    if (ref.global) continue;
    // The index counts global references too, so it points into the sale's own references array.
    const std::string prefix = base::Format("references[%d]", i);
    if (!ref.amount || ref.amount->Sign() <= 0) {
      add.Add(prefix + ".amount",
              "a collection without items collects the amount of each reference: give the amount paid, more than "
              "zero, or the items");
      continue;
    }
    const std::string currency = referenceCurrency(ref, doc);
    if (currency != sale_currency) {
      add.Add(prefix + ".currency",
              "the referenced CFE is in %s and the collection in %s: give the items, in the collection's currency",
              currency, sale_currency);
      continue;
    }
    // One unit at the reference's amount: e-Factura A-12 for 300 becomes the line "e-Factura A
    // 12", quantity 1, unit price 300.
    doc.items.push_back(Item{.name = base::Format("%s %s %d", ref.type, ref.series, ref.number),
                             .quantity = base::Decimal(1),
                             .unit_price = *ref.amount,
                             .vat = "non_billable"});
  }
}

void checkCollection(const Document& doc, const Totals& totals, Collector& add) {
  if (!doc.collection) return;
  // A type that is not supported gets no message here.
  if (doc.type.Supported() && !doc.type.AllowsCollection()) {
    add.Add("collection", "only an e-Ticket (101) or an e-Factura (111) documents a collection, not a %s", doc.type);
  }
  for (size_t i = 0; i < doc.items.size(); ++i) {
    if (!nonBillable(doc.items[i].vat)) {
      add.Add(base::Format("items[%d].vat", i),
              "a collection has only non_billable or non_billable_negative items, got %q", doc.items[i].vat);
    }
  }
  if (doc.references.empty()) add.Add("references", "a collection must reference the CFE it collects");
  // The amount rule is skipped when there are no lines, since then nothing summed can be judged.
  if (!doc.items.empty() && totals.non_billable.Sign() <= 0) {
    add.Add("items", "a collection must collect more than zero");
  }
}

void checkPaymentMethods(std::span<const PaymentMethod> methods, Collector& add) {
  // Too many methods is reported once, and each method is still checked.
  if (methods.size() > maxPaymentMethods) {
    add.Add("payment_methods", "at most 40 payment methods, got %d", methods.size());
  }
  for (size_t i = 0; i < methods.size(); ++i) {
    const PaymentMethod& m = methods[i];
    const std::string prefix = base::Format("payment_methods[%d]", i);
    // Zero is accepted, as a code left out.
    if (m.code < 0 || m.code > 999) add.Add(prefix + ".code", "must be 1 to 999, or left out, got %d", m.code);
    const TextField gloss[] = {{prefix + ".gloss", m.gloss, kMaxGloss}};
    checkText(gloss, true, add);
    // ChangesWhenRounded lets trailing zeros through: 1.000 passes, 1.005 does not.
    if (m.amount.ChangesWhenRounded(2)) add.Add(prefix + ".amount", "has more than 2 decimals");
    // The bound is on the absolute value, so -10^15 fails and -999999999999999.99 passes.
    if (m.amount.Abs() >= maxAmount) add.Add(prefix + ".amount", "has more than 15 integer digits");
  }
}

UnappliedAmount Unapplied(const Totals& collection, std::span<const Reference> refs,
                          std::span<const Application> applications) {
  const std::string currency = orPesos(collection.currency);
  size_t named = 0;
  for (const Reference& ref : refs) named += ref.global ? 0 : 1;
  base::Decimal left = collection.payable;
  for (const Reference& ref : refs) {
    if (ref.global) continue;
    // An empty currency on a reference is taken as the collection's own.
    const bool same_currency = ref.currency.empty() || ref.currency == currency;
    if (ref.amount) {
      if (!same_currency) return {};
      left -= *ref.amount;
    } else if (named == 1 && same_currency) {
      left = base::Decimal();
    } else {
      // Otherwise this reference's share cannot be told, so the result is zero and not known.
      return {};
    }
  }
  // Applications are taken in the collection's currency: payable 1000, references of 300 and 100
  // and one counting application of 100 leave 500.
  for (const Application& a : applications) {
    if (a.Counts()) left -= a.amount;
  }
  return {.left = left, .known = true};
}

Balance Balance::WithApplications(std::span<const Application> applications) const {
  Balance out = *this;
  // Applied is summed afresh from the list given, so calling this again on its own result does not
  // count an application twice. Remaining 1000, collected 200 and counting applications of 100 and
  // 200 give owed 500.
  out.applied = base::Decimal();
  for (const Application& a : applications) {
    if (a.Counts()) out.applied += a.invoice_amount;
  }
  out.owed = out.remaining - out.collected - out.applied;
  return out;
}

base::Result<base::Decimal> CheckApplication(const ApplicationCheck& check) {
  const Applicable& col = check.collection;
  const Applicable& inv = check.invoice;
  // The order of the checks decides which error comes back: the kind of each side, then rejection,
  // buyer, amount, rate and conversion, what is left, then what is owed. A rejected CFE that is
  // not a collection is reported as not a collection.
  if (!col.totals.collection || !col.type.AllowsCollection()) {
    return base::Fail(
        fault(ErrNotApplicable, "%s is not a collection (cobranza): only a collection's payment is applied", col));
  }
  if (!inv.type.AllowsCollection() || inv.totals.collection) {
    return base::Fail(
        fault(ErrNotApplicable, "%s is not an invoice: a collection is applied to an e-Ticket or an e-Factura", inv));
  }
  for (const Applicable* side : {&col, &inv}) {
    if (side->rejected) return base::Fail(base::Errorf("%s: %w, so it is void", *side, ErrRejected));
  }
  // An empty receptor on the collection fails even when the invoice's is empty too.
  if (col.receptor.empty() || col.receptor != inv.receptor) {
    return base::Fail(fault(ErrNotApplicable,
                            "%s is made out to %q and %s to %q: a payment is applied only to the same buyer's invoices",
                            col, col.receptor, inv, inv.receptor));
  }
  const base::Decimal& amount = check.amount;
  // Trailing zeros pass: 10.000 is accepted and, in one currency, returned as given.
  if (amount.Sign() <= 0 || amount.ChangesWhenRounded(2)) {
    return base::Fail(
        fault(ErrNotApplicable, "the amount must be more than zero, with at most 2 decimals, got %s", amount.String()));
  }
  const std::string from = orPesos(col.totals.currency);
  const std::string to = orPesos(inv.totals.currency);
  if (from == to && !check.rate.IsZero()) {
    return base::Fail(fault(ErrNotApplicable, "%s and %s are both in %s: give no rate", col, inv, from));
  }
  base::Decimal covered = amount;
  if (from != to) {
    if (from != "UYU" && to != "UYU") {
      return base::Fail(fault(
          ErrNotApplicable, "%s is in %s and %s in %s: an application converts only between pesos and another currency",
          col, from, inv, to));
    }
    if (check.rate.Sign() <= 0) {
      return base::Fail(fault(ErrNotApplicable,
                              "%s is in %s and %s in %s: give the rate agreed with the buyer, in pesos per %s", col,
                              from, inv, to, from == "UYU" ? to : from));
    }
    if (from == "UYU") {
      // Pesos to another currency: 100 UYU at 3 gives 33.3333… to 16 places, then 33.33.
      auto quotient = amount.Div(check.rate, 16);
      if (!quotient) return base::Fail(quotient.error());
      covered = quotient->Round(2);
    } else {
      // Another currency to pesos: 100 USD at 40.5 gives 4050.00.
      covered = (amount * check.rate).Round(2);
    }
  }
  // 0.01 UYU at 40 is 0.00025, which rounds to 0.00 and is refused.
  if (covered.Sign() <= 0) {
    return base::Fail(fault(ErrNotApplicable, "%s %s at %s covers less than a cent of %s", amount.String(), from,
                            check.rate.String(), inv));
  }
  if (!check.unapplied_known) {
    return base::Fail(fault(ErrNotApplicable,
                            "what %s has left to apply cannot be told: it references a CFE in another currency, or "
                            "several without an amount for each",
                            col));
  }
  // Compared in the collection's currency, before conversion; the owed check below is in the
  // invoice's, after it.
  if (amount > check.unapplied) {
    return base::Fail(fault(ErrOverApplied, "%s has %s %s left to apply, and the application takes %s %s", col,
                            check.unapplied.StringFixed(2), from, amount.StringFixed(2), from));
  }
  if (check.balance.untold > 0 || check.balance.untold_collections > 0) {
    return base::Fail(
        fault(ErrNotApplicable,
              "what %s owes cannot be told: a note or a collection names it without saying how much of it", inv));
  }
  if (covered > check.balance.owed) {
    return base::Fail(fault(ErrOverApplied, "%s owes %s %s, and the application covers %s %s", inv,
                            check.balance.owed.StringFixed(2), to, covered.StringFixed(2), to));
  }
  return covered;
}

}  // namespace tesk::cfe
