// The checks a build runs on the body of a sale: each line (which also
// gives the line's amount for the totals) and the receptor, whose demands
// depend on the CFE type and, on an e-Ticket, on the UI threshold. Pure
// functions; safe on any thread.
#pragma once

#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// Checks line `item` of a CFE of type `t`, filing problems under `field`
// ("items[3]") and its keys, and returns the line's amount: quantity × unit
// price − discount in cents, or zero on an e-Remito (181) or an e-Resguardo
// (182), whose lines carry no amounts (an e-Resguardo line is only its
// retentions and indicator).
base::Decimal checkItem(const Item& item, Type t, std::string_view field, Collector& add);
// The same for a line whose amount, as itemAmount gives it, is known.
void checkItem(const Item& item, Type t, std::string_view field, const base::Decimal& amount, Collector& add);

// The amount line `item` brings to the totals of a CFE of type `t`, as
// checkItem returns it.
base::Decimal itemAmount(const Item& item, Type t);

// Checks the receptor of `doc` for its type. `over_threshold` tells that an
// e-Ticket's net exceeds `threshold` (pesos), so that it needs a receptor.
void checkReceiver(const Document& doc, bool over_threshold, const base::Decimal& threshold, Collector& add);

}  // namespace tesk::cfe
