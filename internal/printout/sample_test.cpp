/*
 * Checks that SampleSale equals, field for field, the sale decoded in strict mode from a JSON
 * document, and that the issue date is copied as given.
 */
#include "internal/printout/sample.hpp"

#include <gtest/gtest.h>

#include "internal/cfe/json.hpp"

namespace tesk::printout {
namespace {

// The sample is the sale a user would write as this JSON, and nothing more.
TEST(SampleSale, IsThisSale) {
  const char* sale = R"({
    "type": 111,
    "issue_date": "2025-03-01",
    "payment": "credit",
    "receiver": {"doc_type": "rut", "document": "219999990016", "name": "Cliente de Ejemplo S.A.",
                 "address": "Av. Ejemplo 1234", "city": "Montevideo", "department": "Montevideo"},
    "items": [
      {"name": "Servicio de ejemplo", "quantity": 1, "unit_price": 1000, "vat": "basic"},
      {"name": "Producto de ejemplo", "quantity": 2, "unit_price": 250, "vat": "minimum"}
    ],
    "adenda": "Ejemplo de adenda del comprobante: un número de pedido, una dirección de entrega."
  })";
  cfe::Document want;
  // Strict decoding makes unexpected or misnamed JSON keys fail, instead of letting the comparison
  // pass with fields left at their defaults.
  auto st = cfe::Unmarshal(sale, &want, {.strict = true});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(SampleSale("2025-03-01"), want);
  // A different date changes only issue_date, copied unchanged.
  EXPECT_EQ(SampleSale("2026-12-31").issue_date, "2026-12-31");
}

}  // namespace
}  // namespace tesk::printout
