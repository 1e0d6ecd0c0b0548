// What the files of package cfe share and only they and their tests use:
// the CAE that numbers a document, and the writing of a checked, priced sale
// as DGI's unsigned CFE document (the records of xml_records.hpp filled from
// the sale, the profile, the CAE and the totals, then encoded byte for byte:
// UTF-8, declaration line, two spaces per level, empty elements as start and
// end tag). Build calls render as its last step; the signer signs these
// bytes. Pure functions; safe on any thread. No other package includes this
// header (scripts/check-includes refuses it).
#pragma once

#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/xml_records.hpp"

namespace tesk::cfe {

// The CAE that numbers a document, or why there is none.
struct FoundCAE {
  const CAE* cae = nullptr;  // points into the list given to findCAE
  std::string fault;         // empty when `cae` may number the document
};

// The first of `caes` whose type, series (exactly) and range match the
// document's; later ones are not looked at even when that one is faulty. Its
// id must be 11 digits and its expiry a date not before `issue_day` (not
// compared when the issue day is unknown: a CAE numbers CFE issued on its
// expiry day).
FoundCAE findCAE(std::span<const CAE> caes, const Document& doc, std::optional<base::Time> issue_day);

// The body of the CFE of `doc`, which Build has completed (collection
// defaults, rounding line) and found without problem. `line_amounts` holds
// one rounded amount per item, in item order.
XMLBody renderBody(const Document& doc, const Issuer& issuer, const CAE& cae, const Totals& totals,
                   std::span<const base::Decimal> line_amounts, base::Time signed_at);

// Fills the additions and type rules of the totals: MontoNF, TpoCambio, the
// two rates, and what each type keeps, drops or adds (an e-Remito keeps only
// CantLinDet, an e-Resguardo its retentions, the export types MntExpoyAsim).
void renderTotals(const Document& doc, const Totals& totals, XMLTotals& out);

// The whole document: root CFE in DGI's namespace with version 1.0 holding
// the body under `element` ("eTck", "eFact", …), then a final line feed.
std::string encodeCFE(std::string_view element, const XMLBody& body);

// The unsigned CFE of `doc` (renderBody, then encodeCFE under the type's
// element). The records always encode, so the error side is never taken
// today; it stays for a writer that could fail.
base::Result<std::string> render(const Document& doc, const Issuer& issuer, const CAE& cae,
                                 const Totals& totals, std::span<const base::Decimal> line_amounts,
                                 base::Time signed_at);

// Money text: two decimals, rounded half away from zero ("1234.50", "0.00").
std::string moneyText(const base::Decimal& d);
// Rate text: three decimals ("22.000").
std::string rateText(const base::Decimal& d);
// The money text of `d`, or "" when it is zero, so that the element is left out.
std::string amount(const base::Decimal& d);

}  // namespace tesk::cfe
