// Where a CFE's exchange with its receptor stands, as the outbound tables
// record it: skipped for good (and why), or carried by an outbox sobre that
// is waiting, sent or given up, with the receptor's acknowledgement of the
// sobre and latest answer about the CFE. The Ledger method
// OutboundOf, declared in ledger.hpp, reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// A CFE's exchange with its receptor.
struct OutboundState {
  std::string PartnerRUC;
  // "sent" (also when the receptor acknowledged it, "AS", whatever its
  // posting said), "failed" (given up), "waiting", or the reason it was
  // skipped ("testing", "not_electronic", "unsendable").
  std::string Status;
  int64_t SobreID = 0;  // the outbox sobre carrying it; 0 when skipped
  std::string SentTo;   // the service URL or "mailto:" address of the last try
  base::Time SentAt;    // zero until the sobre went out
  std::string Failure;  // the last failure
  std::string Reply;    // the receptor service's reply to the last try
  // "BS" of the latest ACKSobre saying that the receptor holds another
  // sobre under this number (S20), whenever it was read; else "AS" when one
  // received the sobre; else "BS" of the latest one; empty when none.
  std::string Receipt;
  std::vector<Rejection> ReceiptRejections;
  std::string Answer;  // "AE" or "BE" of the latest answer about the CFE; empty when none
  std::vector<Rejection> AnswerRejections;

  bool operator==(const OutboundState&) const = default;
};

// What the receptor's ACKSobres on record say of our outbox sobre.
struct SobreAcks {
  bool Received = false;  // one received it ("AS")
  // One says the receptor holds another sobre under its number (S20,
  // duties::HoldsAnotherSobre): which sobre it holds is in doubt, whatever
  // any "AS" read before or after says.
  bool Another = false;
  // The one that stands: the latest S20, else the latest "AS", else the
  // latest; "" and none when there is none.
  std::string Status;
  std::vector<Rejection> Rejections;
};

// The ACKSobres on record about outbox sobre `id`, read through `q` (the
// connection, or a write in progress). A stored list of reasons that does
// not read fails the call.
base::Result<SobreAcks> sobreAcks(const base::Context& ctx, sys::Querier& q, int64_t id);

}  // namespace tesk::ledger
