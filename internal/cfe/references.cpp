/*
 * Checks the references a sale makes to other CFE and works out what notes and collections do to
 * the CFE they name. checkReferences walks every reference and files each problem under
 * "references[i]", passing the type rules to checkReferenceType, which asks referableTypes what
 * the sale may name, and the currency rules to checkAmountCurrency. CompleteReferences and
 * FillNoteAmount each copy the references and amend only the copy, using the ledger's records
 * keyed by the reference's position. Corrected sums the shares of notes and collections into a
 * Balance, and CreditExceeds runs it over the earlier corrections before weighing one credit note
 * against what is left.
 */
#include "internal/cfe/references.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/cfe/rules.hpp"

namespace tesk::cfe {
namespace {

// True when any field that names a particular CFE is set. An amount counts once present, even at
// zero, while currency and exchange rate are not looked at.
bool identifiesCFE(const Reference& ref) {
  return ref.type.code() != 0 || ref.number != 0 || !ref.series.empty() || !ref.date.empty() || ref.amount.has_value();
}

// Called only for a reference that has an amount. The branches exclude each other, so each
// reference gets at most one currency or rate problem. A peso sale whose reference names no
// currency resolves to UYU and needs no rate.
void checkAmountCurrency(const Document& doc, const Reference& ref, const std::string& prefix, Collector& add) {
  const std::string currency = referenceCurrency(ref, doc);
  if (!KnownCurrency(currency)) {
    // The message quotes the reference's own currency as written. Matching is exact, so a
    // lower-case "usd" is refused.
    add.Add(prefix + ".currency", "%q is not a currency a CFE admits", ref.currency);
  } else if (currency == "UYU") {
    if (!ref.exchange_rate.IsZero()) add.Add(prefix + ".exchange_rate", "goes only with a currency other than UYU");
  } else if (ref.exchange_rate.IsZero()) {
    add.Add(prefix + ".exchange_rate", "is required: the exchange rate of the referenced CFE, in %s", currency);
  } else if (std::string fault = checkExchangeRate(ref.exchange_rate); !fault.empty()) {
    add.Append(prefix + ".exchange_rate", std::move(fault));
  }
}

}  // namespace

std::string orPesos(std::string_view currency) { return currency.empty() ? std::string("UYU") : std::string(currency); }

std::string referenceCurrency(const Reference& ref, const Document& doc) {
  if (!ref.currency.empty()) return ref.currency;
  return orPesos(doc.currency);
}

// Checks run in a fixed order, and the expected problem lists depend on it. Going over the 40
// limit adds one problem but does not stop the loop: every reference is still checked one by one.
void checkReferences(const Document& doc, Collector& add) {
  if (doc.type.IsNote() && doc.references.empty()) {
    add.Add("references", "%s must reference the CFE it corrects", doc.type);
  }
  if (doc.references.size() > maxReferences) {
    add.Add("references", "at most 40 references, got %d", doc.references.size());
  }
  for (size_t i = 0; i < doc.references.size(); ++i) {
    const Reference& ref = doc.references[i];
    const std::string prefix = base::Format("references[%d]", i);
    // Counts characters rather than bytes, so 90 "é" pass even though their UTF-8 form takes 180
    // bytes.
    if (base::RuneCount(ref.reason) > maxReferenceReason) {
      add.Add(prefix + ".reason", "is longer than 90 characters");
    }
    checkControl(prefix + ".reason", ref.reason, add);
    // A global reference gets only the reason checks. Type, series, number, repeats, date and
    // amount are skipped for it.
    if (ref.global) {
      if (base::TrimSpace(ref.reason).empty()) add.Add(prefix + ".reason", "a global reference must give the reason");
      if (identifiesCFE(ref)) {
        add.Add(prefix, "a global reference cannot identify a CFE; leave type, series, number, date and amount empty");
      }
      continue;
    }
    // A sale of a type that is not supported gets no type check at all, so a sale of code 199 may
    // name code 5.
    if (doc.type.Supported()) checkReferenceType(doc, ref, prefix, add);
    if (!matches(seriesPattern(), ref.series)) add.Add(prefix + ".series", "%q is not valid", ref.series);
    if (ref.number < 1 || ref.number > maxNumber) add.Add(prefix + ".number", "must be 1 to 9999999");
    // Only earlier positions are scanned, so the first occurrence passes and each later one is
    // reported. Dates and amounts are not compared, so "10.00" and "10.000" on the same series and
    // number still repeat.
    const bool repeated = std::any_of(doc.references.begin(), doc.references.begin() + static_cast<ptrdiff_t>(i),
                                      [&ref](const Reference& earlier) {
                                        return !earlier.global && earlier.type == ref.type &&
                                               earlier.series == ref.series && earlier.number == ref.number;
                                      });
    if (repeated) add.Add(prefix, "references the same CFE as an earlier line");
    if (!ref.date.empty() && !parseDate(ref.date)) add.Add(prefix + ".date", "%q must be a date AAAA-MM-DD", ref.date);
    if (ref.amount) {
      // scale() is the written number of decimals, so "10.000" is refused even though it equals
      // 10.
      if (ref.amount->IsNegative() || ref.amount->scale() > 2) {
        add.Add(prefix + ".amount", "must be zero or more, with at most 2 decimals");
      }
      checkAmountCurrency(doc, ref, prefix, add);
    } else if (!ref.currency.empty() || !ref.exchange_rate.IsZero()) {
      add.Add(prefix, "currency and exchange_rate go only with an amount");
    }
  }
}

std::optional<std::vector<Type>> referableTypes(const Document& doc) {
  const Type t = doc.type;
  if (t == EResguardo) return std::nullopt;
  // Notes and collections may name only their own family: the family code and the two after it. A
  // debit note of e-Factura (113) has family 111, so it gets 111, 112 and 113, and a collection on
  // an e-Ticket may not name an e-Remito.
  if (t.IsNote() || doc.collection) {
    const int first = t.family().code();
    return std::vector<Type>{Type(first), Type(first + 1), Type(first + 2)};
  }
  switch (t.code()) {
    case 101:
      return std::vector<Type>{ETicket, ETicketCreditNote, ETicketDebitNote, ERemito};
    case 111:
      return std::vector<Type>{EFactura, EFacturaCreditNote, EFacturaDebitNote, ERemito};
    case 131:
      return std::vector<Type>{ETicketOnBehalf, ETicketOnBehalfCreditNote, ETicketOnBehalfDebitNote, ERemito};
    case 141:
      return std::vector<Type>{EFacturaOnBehalf, EFacturaOnBehalfCreditNote, EFacturaOnBehalfDebitNote, ERemito};
    case 121:
      return std::vector<Type>{EFacturaExport, EFacturaExportCreditNote, EFacturaExportDebitNote, ERemitoExport};
    case 124:
      return std::vector<Type>{EFacturaExport, ERemitoExport};
    case 151:
      return std::vector<Type>{EBoleta, EBoletaCreditNote, EBoletaDebitNote};
    case 181:
      return std::vector<Type>{ETicket, EFactura, ERemito};
    // An unlisted code gets an empty list, which admits no type.
    default:
      return std::vector<Type>{};
  }
}

void checkReferenceType(const Document& doc, const Reference& ref, std::string_view field, Collector& add) {
  const std::string at(field);
  const std::optional<std::vector<Type>> allowed = referableTypes(doc);
  if (!allowed) {
    if (!inDGITypeCodes(ref.type)) add.Add(at + ".type", "%d is not a CFE type of DGI's table", ref.type.code());
  } else if (std::find(allowed->begin(), allowed->end(), ref.type) == allowed->end()) {
    std::vector<std::string> names;
    for (Type t : *allowed) names.push_back(base::Format("%d (%s)", t.code(), t));
    add.Add(at + ".type", "%s references one of %s, got %d", doc.type, base::Join(names, ", "), ref.type.code());
  }
  // This is checked even when the type itself was refused. The sale side counts only for e-Remito,
  // so an export remito may give an amount when it names an export invoice, but not when it names
  // another export remito.
  if (ref.amount && (doc.type == ERemito || ref.type == ERemito || ref.type == ERemitoExport)) {
    add.Add(at + ".amount", "a reference to or from a remito carries no amount");
  }
}

// Works on a copy of `refs`. Global references, references without an amount and positions without
// a record are left untouched. Empty fields are filled from the record, a value already given is
// kept and compared, and the copy is returned filled even when the status carries problems.
CompletedReferences CompleteReferences(std::span<const Reference> refs, const RecordedByPosition& recorded) {
  CompletedReferences out{.references = {refs.begin(), refs.end()}, .status = base::Ok()};
  std::vector<Problem> problems;
  Collector add(problems);
  for (size_t i = 0; i < out.references.size(); ++i) {
    Reference& ref = out.references[i];
    auto record = recorded.find(i);
    if (ref.global || !ref.amount || record == recorded.end()) continue;
    const RecordedCFE& cfe = record->second;
    const std::string prefix = base::Format("references[%d]", i);
    const std::string currency = orPesos(cfe.currency);
    if (ref.currency.empty()) {
      ref.currency = currency;
    } else if (ref.currency != currency) {
      add.Add(prefix + ".currency", "the referenced CFE is in %s", currency);
    }
    // A peso record has no rate to compare, so a rate given on a peso reference stays as written.
    if (currency != "UYU") {
      if (ref.exchange_rate.IsZero()) {
        ref.exchange_rate = cfe.exchange_rate;
      } else if (ref.exchange_rate != cfe.exchange_rate) {
        add.Add(prefix + ".exchange_rate", "the referenced CFE's exchange rate is %s", cfe.exchange_rate.String());
      }
    }
    if (ref.date.empty()) {
      ref.date = cfe.issue_date;
    } else if (ref.date != cfe.issue_date) {
      add.Add(prefix + ".date", "the referenced CFE is dated %s", cfe.issue_date);
    }
    // A record whose amount to pay is zero or less sets no cap.
    if (cfe.payable.Sign() > 0 && *ref.amount > cfe.payable) {
      add.Add(prefix + ".amount", "is more than the referenced CFE's amount to pay, %s", cfe.payable.StringFixed(2));
    }
  }
  out.status = Refuse(problems);
  return out;
}

// Fills only a note with exactly one reference, looked up at position 0, whose currency matches
// the record's (both defaulting to UYU). A `payable` equal to the record's amount fills; one a
// cent more does not. `filled` tells whether the copy was amended.
FilledReferences FillNoteAmount(const Document& note, const base::Decimal& payable,
                                const RecordedByPosition& recorded) {
  FilledReferences out{.references = note.references};
  if (!note.type.IsNote() || out.references.size() != 1) return out;
  Reference& ref = out.references.front();
  auto record = recorded.find(0);
  if (ref.global || ref.amount || record == recorded.end()) return out;
  if (orPesos(record->second.currency) != orPesos(note.currency)) return out;
  if (payable.IsNegative() || payable > record->second.payable) return out;
  ref.amount = payable;
  out.filled = true;
  return out;
}

std::optional<base::Decimal> Correction::Share(std::string_view currency) const {
  if (amount) return *amount;
  // For example, a note of 50 that names one CFE in the same currency gives a share of 50. If it
  // names two CFE, its share is unknown.
  if (named == 1 && orPesos(note_currency) == orPesos(currency)) return payable;
  return std::nullopt;
}

// Collections are tested before notes, so a collection counts as one whatever its type. An entry
// that is neither a note nor a collection adds nothing. Trace: payable 1000, credit 300 gives
// remaining 700, a debit of 50 makes it 750, and a collection of 120 leaves owed 630.
Balance Corrected(const Totals& totals, std::span<const Correction> corrections) {
  Balance b;
  b.remaining = totals.payable;
  for (const Correction& c : corrections) {
    if (c.rejected) continue;
    const std::optional<base::Decimal> share = c.Share(totals.currency);
    if (c.collection) {
      if (share) {
        b.collected += *share;
      } else {
        ++b.untold_collections;
      }
    } else if (c.note_type.IsNote()) {
      if (!share) {
        ++b.untold;
      } else if (c.note_type.IsCreditNote()) {
        b.credited += *share;
        b.remaining -= *share;
      } else {
        b.debited += *share;
        b.remaining += *share;
      }
    }
  }
  b.owed = b.remaining - b.collected;
  return b;
}

// `before` leaves out the note itself. The note's own `rejected` flag is not read. Any earlier
// note of unknown share blocks the verdict. For example, payable 100 and an earlier credit of 30
// leave 70, so a credit of 80 exceeds.
CreditCheck CreditExceeds(const Totals& totals, std::span<const Correction> earlier, const Correction& note) {
  CreditCheck out{.before = Corrected(totals, earlier)};
  const std::optional<base::Decimal> share = note.Share(totals.currency);
  if (share) out.share = *share;
  out.exceeds = note.note_type.IsCreditNote() && share && out.before.untold == 0 && *share > out.before.remaining;
  return out;
}

}  // namespace tesk::cfe
