/*
 * Checks the JSON that the api records and the Describe functions write: money rounding, how
 * totals handle currency, rate and non-billable amounts, application rate, reversal and counts,
 * reference lists, the over-credit warning and the receptor exchange. It ends with a full CFE that
 * must survive a strict decode and re-encode unchanged.
 */
#include "internal/api/records.hpp"

#include <gtest/gtest.h>

#include "internal/api/describe.hpp"
#include "internal/cfe/testing.hpp"

namespace tesk::api {
namespace {

using cfe::samples::D;

// Money rounds half away from zero to two places: 0.005 becomes 0.01, -0.005 becomes -0.01, and
// 1234.565 becomes 1234.57.
TEST(Money, TwoDecimalsRoundedHalfAwayFromZero) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"120", "120.00"}, {"0.005", "0.01"}, {"1234.565", "1234.57"}, {"-0.005", "-0.01"}, {"0", "0.00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::Dump(base::record::Encode(Money(D(c.in)))), std::string("\"") + c.out + "\"") << c.in;
  }
}

TEST(DescribeTotals, CurrencyRateAndNonBillable) {
  cfe::Totals pesos;
  pesos.total = pesos.payable = D("1220");
  pesos.vat_basic = D("220");
  pesos.net_basic = D("1000");
  pesos.lines = 1;
  // In pesos, zero omittable amounts (export, retained, fiscal_credit, non_billable) and the rate
  // are left out, while exempt and the other always-written keys show "0.00".
  EXPECT_EQ(Marshal(describeTotals(pesos)),
            R"({"currency":"UYU","exempt":"0.00","net_minimum":"0.00","net_basic":"1000.00","vat_minimum":"0.00",)"
            R"("vat_basic":"220.00","total":"1220.00","payable":"1220.00","lines":1})");

  cfe::Totals dollars = pesos;
  dollars.currency = "USD";
  Totals t = describeTotals(dollars);
  // A foreign currency with no rate still gets a zero rate, written as plain decimal "0" rather
  // than money.
  EXPECT_EQ(t.ExchangeRate, D("0"));
  EXPECT_NE(Marshal(t).find(R"("currency":"USD","exchange_rate":"0",)"), std::string::npos);
  dollars.exchange_rate = D("40.2500");
  // A rate is written as plain decimal text: 40.2500 becomes "40.25".
  EXPECT_NE(Marshal(describeTotals(dollars)).find(R"("exchange_rate":"40.25",)"), std::string::npos);

  cfe::Totals collection;
  collection.collection = true;
  collection.payable = D("1000");
  collection.export_amount = D("0.004");
  // A collection writes non_billable even at zero, and nothing is written between it and payable.
  EXPECT_NE(Marshal(describeTotals(collection)).find(R"("non_billable":"0.00","payable")"), std::string::npos);
  pesos.non_billable = D("-0.5");
  pesos.retained = D("10");
  // A negative non-billable amount keeps its sign with two decimals: -0.5 becomes "-0.50".
  EXPECT_NE(Marshal(describeTotals(pesos)).find(R"("non_billable":"-0.50","retained":"10.00","payable")"),
            std::string::npos);
}

TEST(DescribeApplication, RateReversalAndCounts) {
  ledger::Application a{.ID = 3,
                        .Collection = {.ID = 2, .Type = 111, .Series = "A", .Number = 2},
                        .Invoice = {.ID = 1, .Type = 111, .Series = "A", .Number = 1},
                        .InvoiceCurrency = "USD",
                        .Amount = D("1000"),
                        .InvoiceAmount = D("24.84"),
                        .Rate = D("40.250"),
                        .RecordedBy = "ana@example.com",
                        .RecordedAt = base::FromCivil(2026, 3, 5, 12, 0, 0, 0, 0)};
  // The collection's currency is written as UYU although none is set, 40.250 becomes "40.25", and
  // a noon instant is written as 09:00-03:00.
  EXPECT_EQ(Marshal(DescribeApplication(a)),
            R"({"id":3,"collection":{"type":111,"type_name":"e-Factura","series":"A","number":2},)"
            R"("invoice":{"type":111,"type_name":"e-Factura","series":"A","number":1},"amount":"1000.00",)"
            R"("currency":"UYU","invoice_amount":"24.84","invoice_currency":"USD","rate":"40.25",)"
            R"("recorded_by":"ana@example.com","recorded_at":"2026-03-05T09:00:00-03:00","counts":true})");

  // A zero rate is left out, and a reversal makes counts false.
  a.Rate = D("0");
  a.ReversedBy = "operator:luis";
  a.ReversedAt = base::FromCivil(2026, 3, 6, 12, 0, 0, 0, 0);
  const std::string reversed = Marshal(DescribeApplication(a));
  EXPECT_EQ(reversed.find("\"rate\""), std::string::npos);
  EXPECT_NE(reversed.find(R"("reversed_by":"operator:luis","reversed_at":"2026-03-06T09:00:00-03:00","counts":false})"),
            std::string::npos);
  a.ReversedBy.clear();
  a.ReversedAt = {};
  // With no reversal, an invoice verdict of "BE" alone still makes Counts false.
  a.InvoiceVerdict = "BE";
  EXPECT_FALSE(DescribeApplication(a).Counts);

  ledger::Applied applied;
  // Copies the application part into the Applied, then adds owed.
  static_cast<ledger::Application&>(applied) = a;
  applied.Owed = D("0");
  const std::string result = Marshal(DescribeApplied(applied, true));
  // A present zero owed is still written, dry_run appears when true, and unapplied stays absent
  // when unset.
  EXPECT_NE(result.find(R"(},"owed":"0.00","dry_run":true})"), std::string::npos) << result;
  EXPECT_EQ(Marshal(DescribeApplied(applied, false)).find("unapplied"), std::string::npos);
}

TEST(DescribeReferences, GlobalAndNamed) {
  // The list holds a global reference with only a reason, a named reference with every field, and
  // a type with no known name, which is written as "CFE type 999".
  const std::vector<ledger::NoteReference> refs{
      {.Global = true, .Reason = "descuento"},
      {.Type = 111, .Series = "A", .Number = 7, .Date = "2026-03-01", .Amount = D("100"), .Currency = "USD",
       .OnRecord = true},
      {.Type = 999, .Series = "B", .Number = 1}};
  base::json::Value list = base::json::Value::Array();
  for (const CorrectedCFE& c : describeReferences(refs)) list.Push(base::record::Encode(c));
  EXPECT_EQ(base::json::Dump(list),
            R"([{"global":true,"reason":"descuento","on_record":false},)"
            R"({"type":111,"type_name":"e-Factura","series":"A","number":7,"date":"2026-03-01","amount":"100.00",)"
            R"("currency":"USD","on_record":true},)"
            R"({"type":999,"type_name":"CFE type 999","series":"B","number":1,"on_record":false}])");
}

TEST(DescribeOvercredits, TheWarning) {
  // A credit of 800 over a balance of 700 gives one warning, written in UYU although no currency
  // is passed.
  auto w = DescribeOvercredits({{.Type = 111, .Series = "A", .Number = 1, .Balance = D("700"), .Credit = D("800")}});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(Marshal(w[0]),
            R"({"code":"credit_exceeds_balance","message":"the note credits 800.00 UYU of e-Factura A-1, whose )"
            R"(balance after its earlier notes is 700.00 UYU","type":111,"series":"A","number":1,"balance":"700.00",)"
            R"("amount":"800.00","currency":"UYU"})");
}

TEST(DescribeReceptorExchange, FromTheOutboundState) {
  // With no outbound state there is no exchange record.
  EXPECT_EQ(DescribeReceptorExchange(std::nullopt), std::nullopt);
  auto sent = DescribeReceptorExchange(ledger::OutboundState{
      .PartnerRUC = "210000000019",
      .Status = "sent",
      .SobreID = 7,
      .SentTo = "https://r.example/ws",
      .SentAt = base::FromCivil(2026, 3, 5, 12, 1, 0, 0, 0),
      .Receipt = "AS",
      .Answer = "BE",
      .AnswerRejections = {{.Code = "E02", .Description = "Precio"}}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(Marshal(*sent),
            R"({"ruc":"210000000019","status":"sent","sobre":7,"sent_to":"https://r.example/ws",)"
            R"("sent_at":"2026-03-05T09:01:00-03:00","receipt":"AS","answer":"BE",)"
            R"("answer_reasons":[{"code":"E02","description":"Precio"}]})");
  // Empty optional fields are left out, leaving only ruc and status.
  EXPECT_EQ(Marshal(*DescribeReceptorExchange(ledger::OutboundState{.PartnerRUC = "210000000019",
                                                                     .Status = "testing"})),
            R"({"ruc":"210000000019","status":"testing"})");
}

// Strict decoding must accept every key Marshal writes, and re-marshalling must give identical
// text.
TEST(CFERecord, ReadsBackWhatItWrites) {
  CFE c{.Type = 111, .TypeName = "e-Factura", .Series = "A", .Number = 1, .Totals = describeTotals(cfe::Totals{}),
        .Verdict = "AE", .Sale = SaleRecord{cfe::samples::Ticket()}, .Owed = Money(D("0")),
        .Warnings = DescribeOvercredits({{.Type = 111, .Series = "A", .Number = 1}})};
  const std::string text = Marshal(c);
  auto v = base::json::Parse(text);
  ASSERT_TRUE(v);
  CFE back;
  auto st = base::record::Decode(*v, &back, {.strict = true});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Marshal(back), text);
}

}  // namespace
}  // namespace tesk::api
