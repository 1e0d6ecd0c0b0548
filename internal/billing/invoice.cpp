/*
 * Builds the service's own invoice for a paid month. InvoiceKey names the emisor and the period
 * start, and InvoiceSale fills an e-Factura document from the receiver, the period and the plan's
 * price. Series and number stay at their defaults.
 */
#include "internal/billing/invoice.hpp"

#include "internal/base/format.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::billing {

std::string InvoiceKey(std::string_view ruc, std::string_view start) {
  return base::Format("billing-%s-%s", ruc, start);
}

cfe::Document InvoiceSale(const Receiver& receiver, const Period& period, std::string_view issue_date,
                          std::string_view mail_to) {
  // The price is taken once, so the item's unit price and the card payment come from the same
  // Price.
  const Price price = MonthlyPrice();
  cfe::Document d;
  d.type = cfe::EFactura;
  d.payment = "cash";
  d.issue_date = std::string(issue_date);
  // The unit price below is the net, so prices are marked as excluding VAT. The payment then
  // carries the total, VAT included.
  d.prices_include_vat = false;
  d.receiver = cfe::Receiver{.doc_type = "rut",
                             .document = receiver.RUC,
                             .name = receiver.Name,
                             .address = receiver.Address,
                             .city = receiver.City,
                             .department = receiver.Department};
  // The month is named after the period's start, so a period from 15/11 to 14/12 is invoiced as
  // November.
  d.items = {cfe::Item{.name = "Facturación electrónica, mes de " + MonthName(period.Start),
                       .description = base::Format("Del %s al %s", shortDate(period.Start), shortDate(period.End)),
                       .quantity = base::Decimal::MustParse("1"),
                       .unit_price = price.Net,
                       .vat = "basic"}};
  d.payment_methods = {cfe::PaymentMethod{.gloss = "Tarjeta", .amount = price.Total}};
  d.mail_to = std::string(mail_to);
  return d;
}

}  // namespace tesk::billing
