// The references of the CFE the ledger signed (a note's to the CFE it
// corrects, a collection's to the invoices it collects), one row each in
// note_references so that what names a CFE is found without reading XML:
// how the rows are read from a signed CFE, written at issue and filled for
// notes signed before the table existed; the corrections on record of a
// CFE, the references of one note, and the check that a new credit note
// credits no more than what remains of the CFE it names. The Ledger
// methods Corrections and References are declared in ledger.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/cfe/read.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/references.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// One reference as read from a signed CFE, texts as written.
struct noteReferenceRow {
  int64_t line = 0;  // NroLinRef, else the position from 1
  bool global = false;
  cfe::Type cfeType;  // not global only
  std::string series;
  int64_t number = 0;
  std::string date, amount, currency, reason;

  bool operator==(const noteReferenceRow&) const = default;
};

// One reference as the ledger hands it out.
struct NoteReference {
  bool Global = false;  // names no CFE
  cfe::Type Type;       // 0 for a global reference
  std::string Series;
  int64_t Number = 0;
  std::string Date;                     // empty when not given
  std::optional<base::Decimal> Amount;  // in the named CFE's currency
  std::string Currency;
  std::string Reason;
  bool OnRecord = false;  // the named CFE is in this ledger

  bool operator==(const NoteReference&) const = default;
};

// One reference on record naming a CFE, with the CFE that makes it.
struct Correction {
  Listed Note;
  NoteReference Reference;
  int64_t Named = 0;  // how many CFE the note names

  // The entry the balance of the named CFE takes.
  cfe::Correction Effect() const;
};

// The references of a signed CFE in document order; the reader's error, or
// "reference %d names CFE number %q: <cause>".
base::Result<std::vector<noteReferenceRow>> readNoteReferences(std::string_view signed_xml);
// The same, of a signed CFE already read.
base::Result<std::vector<noteReferenceRow>> readNoteReferences(const cfe::Parsed& parsed);

// Writes `rows` as the references of CFE `noteID`.
base::Status insertNoteReferences(const base::Context& ctx, sys::Tx& tx, int64_t noteID,
                                  const std::vector<noteReferenceRow>& rows);

// The fill of note_references for the notes (102, 103, 112, 113) signed
// before the table existed; "the references of CFE %d: <cause>".
base::Status backfillNoteReferences(const base::Context& ctx, sys::Tx& tx);

// The references on record naming the CFE, by note id then line.
base::Result<std::vector<Correction>> corrections(const base::Context& ctx, sys::Querier& q, cfe::Type cfeType,
                                                  std::string_view series, int64_t number);

// The references of CFE `noteID`, in line order.
base::Result<std::vector<NoteReference>> references(const base::Context& ctx, sys::Querier& q, int64_t noteID);

// A stored amount: none for NULL, else the decimal; "note reference amount
// %q: <cause>".
base::Result<std::optional<base::Decimal>> parseAmount(const std::optional<std::string>& text);

// The CFE on record that a credit note of `noteType` and `totals`, with the
// references `rows`, credits beyond what remains of them; none for any
// other type.
base::Result<std::vector<Overcredit>> overcredits(const base::Context& ctx, sys::Tx& tx, cfe::Type noteType,
                                                  const cfe::Totals& totals,
                                                  const std::vector<noteReferenceRow>& rows);

}  // namespace tesk::ledger
