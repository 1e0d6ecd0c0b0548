/*
 * Fills a fixed e-Factura on credit to a RUC buyer with two lines and an adenda; only the issue
 * date varies, and the series and number stay unset for the caller.
 */
#include "internal/printout/sample.hpp"

namespace tesk::printout {

cfe::Document SampleSale(std::string_view issueDate) {
  cfe::Document d;
  d.type = cfe::EFactura;
  d.issue_date = std::string(issueDate);
  d.payment = "credit";
  d.receiver = cfe::Receiver{
      .doc_type = "rut",
      .document = "219999990016",
      .name = "Cliente de Ejemplo S.A.",
      .address = "Av. Ejemplo 1234",
      .city = "Montevideo",
      .department = "Montevideo",
  };
  // The two lines use different VAT rates, basic and minimum, so both rates appear on the
  // printout.
  d.items = {
      cfe::Item{.name = "Servicio de ejemplo", .quantity = 1, .unit_price = 1000, .vat = "basic"},
      cfe::Item{.name = "Producto de ejemplo", .quantity = 2, .unit_price = 250, .vat = "minimum"},
  };
  d.adenda = "Ejemplo de adenda del comprobante: un número de pedido, una dirección de entrega.";
  return d;
}

}  // namespace tesk::printout
