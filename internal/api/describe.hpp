// The describing operations: how the ledger's records become the API's
// records of records.hpp and emisor_records.hpp, the same for the API's
// answers and the server tools' local commands. DescribeCFE and its steps
// read the ledger (and write nothing); a ledger error ends them with no
// partial record. The others are pure transformations.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/api/emisor_records.hpp"
#include "internal/api/records.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/items.hpp"
#include "internal/ledger/outbound_state.hpp"
#include "internal/ledger/received.hpp"
#include "internal/ledger/sale.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::api {

// The Totals record of a CFE's totals: the currency "UYU" when empty, the
// exchange rate only for another currency, non_billable when not zero or
// the totals are a collection's.
Totals describeTotals(const cfe::Totals& totals);

// The keys of the CFE record that the stored CFE gives, with `verdict`
// (DGI's status, "" while none). The security code and QR URL come from the
// signed XML's seal; both stay empty when it cannot be read.
CFE describeCFE(const ledger::Issued& issued, std::string_view verdict);

// The MailState record of one of a CFE's deliveries: its instants as
// calendar::Instant writes them (sent_at empty while not sent).
MailState describeMail(const ledger::DeliveryState& d);

// The ReceptorExchange record of a CFE's outbound state; none for none.
std::optional<ReceptorExchange> DescribeReceptorExchange(const std::optional<ledger::OutboundState>& state);

// The exchange with the receptor of CFE `cfeID`, from the ledger.
base::Result<std::optional<ReceptorExchange>> receptorExchangeOf(const base::Context& ctx, const ledger::Ledger& l,
                                                                 int64_t cfeID);

// describeCFE, then the exchange with the receptor, then the corrections.
base::Result<CFE> describeListed(const base::Context& ctx, const ledger::Ledger& l, const ledger::Issued& issued,
                                 std::string_view verdict);

// Adds to `out` the notes and collections that reference the CFE with their
// sums, its applications with the applied sum, what it owes when every
// amount is known, what a collection has left to apply, and what a note
// references.
base::Status describeCorrections(const base::Context& ctx, const ledger::Ledger& l, const ledger::Issued& issued,
                                 CFE& out);

// One CorrectedCFE per reference, in order.
std::vector<CorrectedCFE> describeReferences(const std::vector<ledger::NoteReference>& refs);

// The whole CFE record of `issued`: its verdict and reasons, exchange,
// corrections, the sale read back from its signed XML (left out when it
// does not read) and its mails.
base::Result<CFE> DescribeCFE(const base::Context& ctx, const ledger::Ledger& l, const ledger::Issued& issued);

// The Application record of an application on record.
Application DescribeApplication(const ledger::Application& a);

// The answer to applying or reversing: the application, the standings the
// ledger gave and whether it was a dry run.
ApplicationResult DescribeApplied(const ledger::Applied& a, bool dryRun);

// One credit_exceeds_balance warning per over-credit, in order.
std::vector<Warning> DescribeOvercredits(const std::vector<ledger::Overcredit>& overcredits);

// The warnings of issuing `issued`: its over-credits, then, when the
// sale's mail_to was given up, one "mail_given_up" naming the address and
// why mail cannot carry it.
std::vector<Warning> DescribeIssueWarnings(const ledger::Issued& issued);

// The answer of an invoiced-items search for the words `q`, limited to the
// buyer `receptor` when not empty: each item as its newest line carries
// it, and the CFE it was last in.
Items DescribeItems(std::string_view q, std::string_view receptor, const ledger::FoundItems& found);

// The preview of a draft: its totals and flags, its references, and the
// detail lines of its XML as written there; `no_cae` when the XML carries
// the placeholder CAE. An XML that does not read gives no lines, and is no
// error. `sample` marks the built-in sample sale.
Preview DescribeDraft(const ledger::Draft& draft, bool sample);

// A received CFE with this emisor's answer ("accepted", "rejected" or "")
// and, once answered, where the answer's delivery stands.
Received DescribeReceived(const ledger::ReceivedCFE& r);

// The certificate as shown at `now`.
Certificate DescribeCertificate(const sign::X509Certificate& cert, base::Time now);

}  // namespace tesk::api
