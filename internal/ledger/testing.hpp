// The ledger's test support (library tesk_ledger_testing), for this
// package's tests and the tests and benchmarks of packages that read a
// ledger: access to a handle's write transaction and connection, and rows
// put straight into the fiscal tables that the reads of issued CFE, sobres
// and verdicts look at, without issuing, signing or talking to DGI. Never
// linked into a program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

// Reaches what a Ledger keeps private.
struct LedgerAccess {
  static base::Status write(const Ledger& l, const base::Context& ctx, const sys::TxFn& fn) {
    return l.write(ctx, fn);
  }
  static sys::Database& db(const Ledger& l) { return l.db(); }
};

namespace testing {

// One row of cfes. Fields left empty get a plausible value.
struct CFERow {
  cfe::Type Type = cfe::ETicket;
  std::string Series = "A";
  int64_t Number = 1;
  // The CAE it was numbered from. Empty: the CAE on record of its type and
  // series whose range holds the number, or else a CAE of that one number
  // made for it (id 8 and ten digits, expiring 9999-12-31), which the
  // profile then lists: record real CAEs before CFE that should use them.
  std::string CAEID;
  std::string Key;         // empty: NULL
  std::string SaleSHA256;  // empty: 64 zeros
  std::string IssueDate;   // empty: the signing day
  base::Time SignedAt = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
  int64_t BranchCode = 1;
  cfe::Totals Totals;
  bool OverUI = false;
  bool MustSend = false;
  std::string XML = "<CFE/>";
  std::string Adenda, EmisorAdenda, Language;  // empty: NULL
  std::string ReceptorDocument, ReceptorName, ReceptorNameKey;  // empty: NULL
};

// Inserts `row` (signed_on is its signing day in Montevideo); gives its id.
base::Result<int64_t> InsertCFE(const Ledger& l, const CFERow& row);
// Inserts `rows` in one transaction; gives their ids in order.
base::Result<std::vector<int64_t>> InsertCFEs(const Ledger& l, const std::vector<CFERow>& rows);

// A sobre to DGI carrying `cfe_ids` in that order; gives its id.
base::Result<int64_t> InsertEnvelope(const Ledger& l, const std::vector<int64_t>& cfe_ids,
                                     base::Time at = base::FromCivil(2026, 3, 2, 16, 0, 0, 0, 0));

// DGI's receipt of sobre `envelope_id`: "AS" or "BS".
base::Status InsertEnvelopeReceipt(const Ledger& l, int64_t envelope_id, std::string_view status,
                                   base::Time at = base::FromCivil(2026, 3, 2, 16, 1, 0, 0, 0));

// DGI's verdict on CFE `cfe_id` from sobre `envelope_id` ("AE", "BE", ...),
// with its reasons.
base::Status InsertVerdict(const Ledger& l, int64_t cfe_id, int64_t envelope_id, std::string_view status,
                           const std::vector<Rejection>& reasons = {},
                           base::Time at = base::FromCivil(2026, 3, 2, 17, 0, 0, 0, 0));

}  // namespace testing
}  // namespace tesk::ledger
