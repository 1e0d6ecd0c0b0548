// The sample sale that the preview command prints when it is given no sale
// of its own: an e-Factura on credit with two lines and an adenda.
#pragma once

#include <string_view>

#include "internal/cfe/records.hpp"

namespace tesk::printout {

// The sample e-Factura dated `issueDate` (AAAA-MM-DD, as given): no series,
// no number, pesos, prices without VAT.
cfe::Document SampleSale(std::string_view issueDate);

}  // namespace tesk::printout
