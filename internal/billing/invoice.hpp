// The service's own e-Factura for one month a client paid by card: the key it
// is issued under, which keeps a month from being invoiced twice however many
// runs try it, and the sale itself (999.00 net at the basic rate, paid by
// card, mailed to the card's e-mail). Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/billing/billing.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::billing {

// The emisor as the invoice's receiver, from the profile of its own
// Production ledger.
struct Receiver {
  std::string RUC;
  std::string Name;
  std::string Address;
  std::string City;
  std::string Department;
};

// "billing-<RUC>-<period start>", such as billing-211111110015-2026-11-15.
std::string InvoiceKey(std::string_view ruc, std::string_view start);

// The e-Factura (type 111, cash) to `receiver` for `period`, dated
// `issue_date`: one item of the month at the plan's net with basic VAT, paid
// by card ("Tarjeta") for the plan's total, mailed to `mail_to`. Series and
// number are left to the ledger.
cfe::Document InvoiceSale(const Receiver& receiver, const Period& period, std::string_view issue_date,
                          std::string_view mail_to);

}  // namespace tesk::billing
