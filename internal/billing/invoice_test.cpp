/*
 * Checks the invoice key and every field InvoiceSale sets or leaves at its default. It also checks
 * that the sale survives a round trip through the CFE JSON encoding with identical bytes.
 */
#include "internal/billing/invoice.hpp"

#include <gtest/gtest.h>

#include "internal/cfe/json.hpp"

namespace tesk::billing {
namespace {

TEST(Invoice, KeyNamesTheEmisorAndTheMonth) {
  EXPECT_EQ(InvoiceKey("211111110015", "2026-11-15"), "billing-211111110015-2026-11-15");
}

TEST(Invoice, SaleBillsTheMonthAtThePlansPricePaidByCard) {
  const Receiver who{"211111110015", "Cliente S.A.", "Rincón 1", "Montevideo", "Montevideo"};
  const Period p{0, "2026-11-15", "2026-12-14"};
  const cfe::Document d = InvoiceSale(who, p, "2026-11-15", "pagos@example.com");
  EXPECT_EQ(d.type.code(), 111);
  EXPECT_EQ(d.payment, "cash");
  EXPECT_EQ(d.issue_date, "2026-11-15");
  EXPECT_FALSE(d.prices_include_vat);
  // Currency, series and number stay empty or zero. The sale does not set them.
  EXPECT_EQ(d.currency, "");
  EXPECT_EQ(d.series, "");
  EXPECT_EQ(d.number, 0);
  ASSERT_TRUE(d.receiver);
  EXPECT_EQ(d.receiver->doc_type, "rut");
  EXPECT_EQ(d.receiver->document, "211111110015");
  EXPECT_EQ(d.receiver->name, "Cliente S.A.");
  EXPECT_EQ(d.receiver->country, "");
  EXPECT_EQ(d.receiver->department, "Montevideo");
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].name, "Facturación electrónica, mes de noviembre de 2026");
  EXPECT_EQ(d.items[0].description, "Del 15/11/2026 al 14/12/2026");
  EXPECT_EQ(d.items[0].quantity.Literal(), "1");
  EXPECT_EQ(d.items[0].unit_price.Literal(), "999.00");
  EXPECT_EQ(d.items[0].vat, "basic");
  ASSERT_EQ(d.payment_methods.size(), 1u);
  // The payment method's code is not set by InvoiceSale, so it keeps its default of 0.
  EXPECT_EQ(d.payment_methods[0].code, 0);
  EXPECT_EQ(d.payment_methods[0].gloss, "Tarjeta");
  EXPECT_EQ(d.payment_methods[0].amount.Literal(), "1218.78");
  EXPECT_EQ(d.mail_to, "pagos@example.com");

  // Stored as JSON and read back, the sale encodes to the very same bytes,
  // which is what lets the issuer's ledger recognise a retry under its key.
  const std::string stored = cfe::Marshal(d);
  cfe::Document back;
  ASSERT_TRUE(cfe::Unmarshal(stored, &back));
  EXPECT_EQ(cfe::Marshal(back), stored);
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace tesk::billing
