// References between CFE and what notes do to the CFE they name: the rules
// a sale's references meet, their completion from what the ledger recorded of
// the named CFE, a note's amount filled from its own total, and the sums of
// credits, debits and collections that make a CFE's balance. Pure functions:
// the ledger reads its records and hands them in.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

inline constexpr size_t maxReferences = 40;
inline constexpr size_t maxReferenceReason = 90;

// What the ledger recorded of a CFE that a reference names.
struct RecordedCFE {
  std::string currency;         // empty for pesos
  base::Decimal exchange_rate;  // zero for pesos
  std::string issue_date;       // AAAA-MM-DD
  base::Decimal payable;        // its amount to pay
};

// Recorded CFE by the position of the reference that names them in the
// sale's list (from 0, global references counted). A position without an
// entry names a CFE that is not on record, or was not looked up.
using RecordedByPosition = std::map<size_t, RecordedCFE>;

// A currency as written, "UYU" (pesos) when left empty.
std::string orPesos(std::string_view currency);

// The currency a reference is in: its own, else the sale's, else "UYU".
std::string referenceCurrency(const Reference& ref, const Document& doc);

// The rules of a sale's references (count, reasons, global references, the
// types the sale may name, series, numbers, repeats, dates, amounts and
// their currency), in that order, filed under "references[i]…".
void checkReferences(const Document& doc, Collector& add);

// The types `doc` may reference; nothing for an e-Resguardo, which may name
// any code of DGI's table. An empty list admits no type.
std::optional<std::vector<Type>> referableTypes(const Document& doc);

// Checks the type of `ref`, at the field path `field` ("references[2]"),
// against what `doc` may reference, and that no remito side carries an
// amount.
void checkReferenceType(const Document& doc, const Reference& ref, std::string_view field, Collector& add);

// The references with an amount completed from the record of the CFE they
// name (currency, exchange rate, date), and a ValidationError when any of
// them contradicts its record or asks for more than the CFE's amount to
// pay. The list comes back also with the error.
struct CompletedReferences {
  std::vector<Reference> references;
  base::Status status;
};
CompletedReferences CompleteReferences(std::span<const Reference> refs, const RecordedByPosition& recorded);

// A note whose single reference gives no amount gets its own amount to pay
// (`payable`, as Build computed it) on that reference, when the CFE it names
// is on record in the note's currency and owes at least that much.
struct FilledReferences {
  std::vector<Reference> references;
  bool filled = false;
};
FilledReferences FillNoteAmount(const Document& note, const base::Decimal& payable, const RecordedByPosition& recorded);

// One note or collection that names a CFE, as the ledger lists them for it.
struct Correction {
  Type note_type;
  bool collection = false;
  base::Decimal payable;                // its own amount to pay
  std::string note_currency;            // empty for pesos
  std::optional<base::Decimal> amount;  // what its reference gives for the CFE
  int64_t named = 0;                    // how many CFE it names (not global)
  bool rejected = false;                // DGI rejected it

  // Its share of a CFE in `currency`: the amount its reference gives, else
  // its whole amount to pay when it names only that CFE in the same currency
  // (empty is "UYU" on both sides), else unknown.
  std::optional<base::Decimal> Share(std::string_view currency) const;
};

struct Application;

// What a CFE amounts to after its notes, collections and applications, in
// the CFE's currency. Sums are exact.
struct Balance {
  base::Decimal credited;   // credit notes' shares
  base::Decimal debited;    // debit notes' shares
  base::Decimal remaining;  // amount to pay − credited + debited
  int64_t untold = 0;       // notes whose share is unknown
  base::Decimal collected;  // collections' shares
  base::Decimal applied;    // what applications of collections cover
  base::Decimal owed;       // what the buyer still owes
  int64_t untold_collections = 0;

  // The balance with `applied` the sum of what the counting applications
  // cover of the invoice, and `owed` = remaining − collected − applied.
  Balance WithApplications(std::span<const Application> applications) const;

  bool operator==(const Balance&) const = default;
};

// The balance of a CFE with `totals` after `corrections` (those DGI
// rejected are skipped); `applied` is zero and `owed` = remaining − collected.
Balance Corrected(const Totals& totals, std::span<const Correction> corrections);

// Whether a credit note takes more than what the CFE has left after the
// notes recorded before it.
struct CreditCheck {
  Balance before;       // Corrected with `earlier`
  base::Decimal share;  // the note's share, zero when unknown
  bool exceeds = false;
};
// Exceeds only for a credit note of known share, when no earlier note's
// share is unknown and the share is more than the remaining amount.
CreditCheck CreditExceeds(const Totals& totals, std::span<const Correction> earlier, const Correction& note);

}  // namespace tesk::cfe
