// Applications of collections to the invoices they pay: records of this
// system that never reach DGI, only added, never changed; undoing one adds
// its reversal. This header has what an application reads back as, the
// standings computed from the ledger's rows (what a collection has left to
// apply, what an invoice still owes), and the reads that run on a querier
// (the connection or the write in course). The rules of what may be applied
// are the CFE model's (cfe::CheckApplication); the Ledger methods Apply,
// ReverseApplication, Applications and Unapplied are declared in ledger.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/collections.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/references.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrNoSuchApplication{"no such application on record"};

// What Apply takes. The two CFE are found by type, series and number.
struct ApplyRequest {
  CFERef Collection;
  CFERef Invoice;
  base::Decimal Amount;  // taken of the collection, in its currency
  base::Decimal Rate;    // pesos per unit of the other currency; zero when both CFE are in one
  std::string By;        // a user's e-mail, or "operator:" and the operator's name
  base::Time Now;
};

// One application as read back, with both CFE and its reversal, if any.
struct Application {
  int64_t ID = 0;
  CFERef Collection;
  CFERef Invoice;
  std::string CollectionCurrency;  // as the stored totals give it; empty for pesos when they name none
  std::string InvoiceCurrency;
  std::string CollectionVerdict;  // DGI's status; empty while there is none
  std::string InvoiceVerdict;
  base::Decimal Amount;
  base::Decimal InvoiceAmount;
  base::Decimal Rate;  // zero when none was agreed
  std::string RecordedBy;
  base::Time RecordedAt;
  std::string ReversedBy;  // empty when not reversed
  base::Time ReversedAt;   // the zero instant when not reversed

  // The entry the CFE model's sums take: it counts only when neither
  // reversed nor on a CFE that DGI rejected.
  cfe::Application Effect() const;
  bool operator==(const Application&) const = default;
};

// What Apply and ReverseApplication answer: the application with the
// standings after it, each absent when it cannot be told.
struct Applied : Application {
  std::optional<base::Decimal> Owed;       // what the invoice still owes
  std::optional<base::Decimal> Unapplied;  // what the collection has left to apply

  bool operator==(const Applied&) const = default;
};

// A CFE on either side of an application, with its id; prints as the
// CFE model's Applicable ("e-Factura A-12").
struct applicableCFE : cfe::Applicable {
  int64_t id = 0;
};

// The applications of "applications a" meeting `condition` (with `args`),
// by id, with their CFE ("c" the collection, "i" the invoice) and
// reversals ("r"). An unreadable amount, rate, time or totals is an error.
base::Result<std::vector<Application>> applications(const base::Context& ctx, sys::Querier& q,
                                                    std::string_view condition, std::span<const sys::SqlArg> args);

// The CFE `ref` names by type, series and number, as the check judges it;
// ErrNoSuchCFE naming it ("no such CFE on record: e-Factura A-12").
base::Result<applicableCFE> applicable(const base::Context& ctx, sys::Querier& q, const CFERef& ref);

// What collection `collectionID` with `totals` has left to apply, after
// what its references give the CFE they name and its counting
// applications; not known when its references do not tell.
base::Result<cfe::UnappliedAmount> unappliedOf(const base::Context& ctx, sys::Querier& q, int64_t collectionID,
                                               const cfe::Totals& totals);

// The balance of invoice `invoiceID` after its notes and collections, with
// the applications that count.
base::Result<cfe::Balance> balanceOf(const base::Context& ctx, sys::Querier& q, int64_t invoiceID,
                                     const cfe::Applicable& invoice);

// Application `id` with the collection's unapplied and the invoice's owed
// amount; ErrNoSuchApplication ("no such application on record: 99").
base::Result<Applied> appliedWithStanding(const base::Context& ctx, sys::Querier& q, int64_t id);

}  // namespace tesk::ledger
