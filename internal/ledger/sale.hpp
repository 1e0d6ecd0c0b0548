// What a sale becomes before it is signed: the one sale building that
// issuing, drafts and previews share (priced with the ledger's exchange
// rates, its references completed from the CFE on record, numbered from a
// given CAE and built by package cfe, a note's amount filled from its own
// payable), the must-send rule, and drafts: a sale built as the next issue
// would build it, unsigned, in a read transaction that is always rolled
// back, so that a draft records nothing and blocks no writer. The Ledger
// methods Draft and Preview are declared in ledger.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/ledger/note_references.hpp"
#include "internal/ledger/profile.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// A sale that names its own series or number: the ledger assigns both.
inline constexpr base::Sentinel ErrSaleNumbered{"the ledger assigns series and number: leave them empty in the sale"};

// The CAE of a draft for which no CAE with numbers is in force: this id,
// the sale's type, series "A", numbers 1 to 1, and as expiry the last day
// an instant can hold (base::Time counts nanoseconds from 1970), so that
// it is in force on any issue date.
inline constexpr char placeholderCAEID[] = "00000000000";
inline constexpr char placeholderCAEExpiry[] = "2262-04-11";

// The placeholder CAE of `type` (above) and its number 1.
Numbered placeholderNumber(cfe::Type type);

// What Draft and Preview take.
struct PreviewRequest {
  cfe::Document Sale;  // series and number left empty
  base::Time SignedAt;  // the instant the CFE is built for, as an issue's signing instant
  base::Decimal UIValue;  // one UI in pesos; zero for cfe's own table
};

// What a sale would become if issued now.
struct Draft {
  cfe::Document Sale;  // as built: the CAE's series and the number, rate and references completed
  std::string XML;     // the CFE as built, unsigned
  cfe::Totals Totals;
  bool OverUIThreshold = false;
  bool MustSend = false;  // DGI would have to receive it in a sobre
  std::string Adenda;     // the sale's adenda joined with the profile's
  std::vector<NoteReference> References;
};

// A sale as built and the unsigned CFE cfe::Build made of it.
struct BuiltSale {
  cfe::Result Built;
  cfe::Document Sale;
};

// ErrSaleNumbered when `sale` names a series or a number.
base::Status checkUnnumbered(const cfe::Document& sale);

// Builds `sale` with number `number` of `cae`: priced (priceSale), given
// the CAE's series and the number, built against `profile` with `cae` as
// its only CAE; a note naming one CFE on record without an amount then
// takes its own payable as that amount (completed again and built again).
// The errors of pricing, completing and building (cfe's ValidationError
// with every problem) are returned.
base::Result<BuiltSale> buildSale(const base::Context& ctx, sys::Querier& q, const cfe::Issuer& profile,
                                  cfe::Document sale, const cfe::CAE& cae, int64_t number,
                                  const cfe::Options& options);

// Whether DGI must receive a CFE in a sobre (not only in the daily report):
// every CFE but an e-Ticket or its notes, and those too when over the UI
// threshold or made out to a receiver identified by a RUT.
bool mustSend(const cfe::Document& sale, bool overUIThreshold);

// The draft of `request` on `q` (a transaction the caller rolls back): the
// profile in force, the CAE and number the next issue would take (the
// placeholder CAE and number 1 when no CAE has numbers), the built sale and
// its references with whether each named CFE is on record.
base::Result<Draft> draft(const base::Context& ctx, sys::Querier& q, const PreviewRequest& request);

}  // namespace tesk::ledger
