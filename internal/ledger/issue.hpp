// Issuing: one sale becomes one signed CFE of the ledger, numbered from the
// emisor's CAEs, built, signed and recorded with its totals, references,
// receptor and adendas, and a delivery when the sale names a mail address,
// all in one write transaction. Issuing is idempotent by a key the caller
// chooses: the same key with the same sale gives back the CFE issued before,
// recognised by the SHA-256 of the sale's JSON. The Ledger method Issue is
// declared in ledger.hpp.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrKeyReused{"idempotency key already used for a different sale"};
inline constexpr base::Sentinel ErrBeforeReports{"the ledger reports to DGI from a later day"};

// What Issue takes. Credentials has no empty value, so a request is made
// with it: IssueRequest{.Sale = ..., .Credentials = creds, ...}.
struct IssueRequest {
  cfe::Document Sale;  // series and number left empty
  std::string Key;     // the caller's idempotency key; empty for none
  sign::Credentials Credentials;
  base::Time SignedAt;    // written into the CFE; its Montevideo date is the signing day
  base::Decimal UIValue;  // one UI in pesos; zero for cfe's own table
  bool SendAll = false;   // every CFE must reach DGI in a sobre
};

// The hash that recognises a sale under its key: SHA-256 of the sale's
// compact JSON (cfe::Marshal, keys in the record's order), in 64 lowercase
// hexadecimal digits. The bytes hashed must never change: every retry of a
// sale issued before a change would be refused as ErrKeyReused.
std::string saleHash(const cfe::Document& sale);

}  // namespace tesk::ledger
