// Collections ("cobranza propia"), e-Tickets or e-Facturas documenting a
// payment for CFE issued earlier, and the applications of their amount to the
// same buyer's invoices (across currencies when one side is in pesos): the
// sale-side defaults and checks, any sale's payment methods, and the sums and
// the check of an application. Pure functions; the ledger records what passes.
#pragma once

#include <span>
#include <string>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/references.hpp"

namespace tesk::cfe {

// Failures of CheckApplication; each is wrapped with its detail.
inline constexpr base::Sentinel ErrNotApplicable{"the collection cannot be applied to it"};
inline constexpr base::Sentinel ErrOverApplied{"the amount exceeds what is left"};
inline constexpr base::Sentinel ErrRejected{"DGI rejected it"};

inline constexpr size_t maxPaymentMethods = 40;

// A CFE on either side of an application.
struct Applicable {
  Type type;
  std::string series;
  int64_t number = 0;
  Totals totals;         // as recorded: collection flag, currency, payable
  std::string receptor;  // the buyer's document; empty when it names none
  bool rejected = false;

  // "e-Factura A-12".
  std::string String() const;
};

// One application of a collection to an invoice, as the sums count it.
struct Application {
  base::Decimal amount;          // taken of the collection, in its currency
  base::Decimal invoice_amount;  // covered of the invoice, in its currency
  bool reversed = false;
  bool collection_rejected = false;
  bool invoice_rejected = false;

  // Neither reversed nor on a CFE that DGI rejected.
  bool Counts() const { return !reversed && !collection_rejected && !invoice_rejected; }
};

// What CheckApplication judges.
struct ApplicationCheck {
  Applicable collection;
  Applicable invoice;
  base::Decimal unapplied;  // what the collection has left (Unapplied)
  bool unapplied_known = false;
  Balance balance;       // the invoice's, after the applications recorded
  base::Decimal amount;  // taken of the collection, in its currency
  base::Decimal rate;    // pesos per unit of the other currency; zero when both agree
};

// The sale Build works on: a collection gets "cash" as its payment when it
// has none, non_billable on lines without a VAT indicator and, when it has
// no lines, one line per reference for the amount it collects of that CFE.
// Any other sale comes back as it is.
Document withCollectionDefaults(const Document& doc, Collector& add);
// The same, on `doc` itself.
void applyCollectionDefaults(Document& doc, Collector& add);

// The rules of a collection, run after its totals: its type, its lines'
// indicators, its references and an amount collected above zero.
void checkCollection(const Document& doc, const Totals& totals, Collector& add);

// A sale's payment methods (DGI's zona E): at most 40, each with a code up
// to 999 or none, a gloss, and an amount of cents below 10^15.
void checkPaymentMethods(std::span<const PaymentMethod> methods, Collector& add);

// What a collection has left to apply, in its own currency: its amount to
// pay less what its references give to each CFE it collects and less the
// applications that count. Not known (zero, false) when a reference is in
// another currency, or several name no amount.
struct UnappliedAmount {
  base::Decimal left;
  bool known = false;
};
UnappliedAmount Unapplied(const Totals& collection, std::span<const Reference> refs,
                          std::span<const Application> applications);

// What the application covers of the invoice, in the invoice's currency, or
// the first rule it breaks (ErrNotApplicable, ErrOverApplied or ErrRejected,
// wrapped with the detail). A conversion from pesos divides to 16 decimals
// and then rounds to cents; one to pesos multiplies and rounds to cents.
base::Result<base::Decimal> CheckApplication(const ApplicationCheck& check);

}  // namespace tesk::cfe
