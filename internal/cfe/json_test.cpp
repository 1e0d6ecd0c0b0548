/*
 * Pins the exact JSON text of the records and how reading treats it: which keys are always
 * written, how decimals keep their scale yet write in shortest form, case-insensitive keys, strict
 * and lax unknown keys, the path-naming error messages, and reading onto existing values. Each
 * test reads with Unmarshal (often strict) and compares Marshal output byte for byte, so any
 * change to a field list in json.cpp shows up here.
 */
#include "internal/cfe/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tesk::cfe {
namespace {

// Reads a file from the TESK_TESTDATA directory. A missing file gives empty text, which then fails
// to parse in MustRead instead of failing here.
std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(TESK_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses EXPECT rather than ASSERT, so a failed read is reported with the input and its message. The
// test then goes on with whatever was read onto the zero record.
template <class T>
T MustRead(std::string_view text, ReadOptions opts = {}) {
  T out{};
  auto st = Unmarshal(text, &out, opts);
  EXPECT_TRUE(st.has_value()) << text << ": " << st.error().message();
  return out;
}

// Decimals are written as strings ("1" for quantity), and discount appears as "0" even when the
// input left it out.
TEST(ItemJSON, DiscountAlwaysWritten) {
  Item without = MustRead<Item>(R"({"name":"X","quantity":1,"unit_price":10})");
  Item zero = MustRead<Item>(R"({"name":"X","quantity":1,"unit_price":10,"discount":"0"})");
  EXPECT_EQ(without, zero);
  EXPECT_EQ(R"({"name":"X","quantity":"1","unit_price":"10","discount":"0"})", Marshal(without));
  EXPECT_EQ(Marshal(without), Marshal(zero));
}

TEST(ItemJSON, DecimalsKeepTheirScaleAndWriteShortest) {
  Item a = MustRead<Item>(R"({"quantity":2,"unit_price":1.50})");
  Item b = MustRead<Item>(R"({"quantity":"2.000","unit_price":"1.5"})");
  EXPECT_EQ(a.quantity, b.quantity);
  EXPECT_EQ(0, a.quantity.scale());
  EXPECT_EQ(3, b.quantity.scale());
  EXPECT_EQ(2, a.unit_price.scale());
  EXPECT_EQ(R"({"quantity":"2","unit_price":"1.5","discount":"0"})", Marshal(a));
  EXPECT_EQ(Marshal(a), Marshal(b));
  // null leaves a decimal at zero.
  Item n = MustRead<Item>(R"({"quantity":null})");
  EXPECT_TRUE(n.quantity.IsZero());
}

// Absent and null both leave the optional amount empty, and only a present zero writes
// "amount":"0".
TEST(ReferenceJSON, ZeroAmountIsNotAbsent) {
  Reference zero = MustRead<Reference>(R"({"type":111,"amount":0})");
  Reference none = MustRead<Reference>(R"({"type":111})");
  Reference null = MustRead<Reference>(R"({"type":111,"amount":null})");
  ASSERT_TRUE(zero.amount.has_value());
  EXPECT_TRUE(zero.amount->IsZero());
  EXPECT_FALSE(none.amount.has_value());
  EXPECT_FALSE(null.amount.has_value());
  EXPECT_EQ(R"({"type":111,"amount":"0"})", Marshal(zero));
  EXPECT_EQ(R"({"type":111})", Marshal(none));
}

// Strict reading of the test data must succeed. The expected text follows the field lists' order,
// drops empty omittable keys such as country, keeps a reference's zero amount, writes discount
// "20" for a decimal read with scale 1, and escapes the adenda's line feed as \n while writing
// "&", "<" and accented letters as they are.
TEST(DocumentJSON, SaleRoundTripIsStable) {
  Document d = MustRead<Document>(ReadFile("sale.json"), {.strict = true});
  EXPECT_EQ(EFactura, d.type);
  EXPECT_EQ(42, d.number);
  ASSERT_TRUE(d.receiver.has_value());
  EXPECT_EQ("Compras & Cía <SA>", d.receiver->name);
  ASSERT_EQ(2u, d.items.size());
  EXPECT_EQ(3, d.items[1].quantity.scale());
  EXPECT_EQ(1, d.items[1].discount.scale());
  ASSERT_EQ(2u, d.references.size());
  EXPECT_TRUE(d.references[1].global);
  const std::string want =
      R"({"type":111,"series":"A","number":42,"issue_date":"2025-03-14","internal_id":"F-0042",)"
      R"("payment":"credit","due_date":"2025-04-14","prices_include_vat":false,"currency":"USD",)"
      R"("exchange_rate":"39.125","receiver":{"doc_type":"rut","document":"210000000019",)"
      R"("name":"Compras & Cía <SA>","city":"Montevideo"},"items":[{"name":"Consultoría","quantity":"2",)"
      R"("unit":"h","unit_price":"1500.5","vat":"basic","discount":"0"},{"name":"Viáticos",)"
      R"("quantity":"1","unit_price":"120","vat":"exempt","discount":"20"}],"references":[{"type":111,)"
      R"("series":"A","number":7,"date":"2025-03-01","amount":"0"},{"reason":"Ajuste de precios",)"
      R"("global":true}],"payment_methods":[{"code":1,"gloss":"Transferencia","amount":"3021"}],)"
      R"("mail_to":"compras@example.com.uy","adenda":"Gracias\npor su compra","language":"en"})";
  std::string once = Marshal(d);
  EXPECT_EQ(want, once);
  // Reading the written form back gives the same encoding.
  EXPECT_EQ(once, Marshal(MustRead<Document>(once, {.strict = true})));
}

// An empty items list reads as absent and writes null. A receiver given as null stays absent, and
// an export record is kept because it carries a transport.
TEST(DocumentJSON, EmptySaleWritesTheAlwaysKeys) {
  EXPECT_EQ(R"({"type":0,"series":"","number":0,"issue_date":"","prices_include_vat":false,"items":null})",
            Marshal(Document{}));
  Document d = MustRead<Document>(R"({"items":[],"receiver":null,"export":{"transport":"sea"}})");
  EXPECT_FALSE(d.receiver.has_value());
  ASSERT_TRUE(d.export_terms.has_value());
  EXPECT_EQ("sea", d.export_terms->transport);
  EXPECT_EQ(
      R"({"type":0,"series":"","number":0,"issue_date":"","prices_include_vat":false,)"
      R"("export":{"transport":"sea"},"items":null})",
      Marshal(d));
}

// Even in strict mode, "Type", "ITEMS", "Name" and "Unit_Price" find their fields by case folding
// rather than being refused as unknown.
TEST(DocumentJSON, KeysMatchIgnoringCase) {
  Document d = MustRead<Document>(R"({"Type":101,"ITEMS":[{"Name":"x","Unit_Price":"3"}]})", {.strict = true});
  EXPECT_EQ(ETicket, d.type);
  ASSERT_EQ(1u, d.items.size());
  EXPECT_EQ("x", d.items[0].name);
  EXPECT_EQ(base::Decimal(3), d.items[0].unit_price);
}

// Lax reading skips the unknown "colour". Strict reading names the path of the record that holds
// the unknown key, which is empty at the top level, so the message there reads just "json: unknown
// field". Near misses such as "serie" are not matched.
TEST(DocumentJSON, UnknownKeys) {
  const char* text = R"({"type":101,"items":[{"name":"a"},{"name":"b","colour":"red"}]})";
  Document lax;
  EXPECT_TRUE(Unmarshal(text, &lax).has_value());
  Document strict;
  auto st = Unmarshal(text, &strict, {.strict = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(R"(json: items[1]: unknown field "colour")", st.error().message());
  st = Unmarshal(R"({"serie":"A"})", &strict, {.strict = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(R"(json: unknown field "serie")", st.error().message());
  st = Unmarshal(R"({"receiver":{"documento":"1"}})", &strict, {.strict = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(R"(json: receiver: unknown field "documento")", st.error().message());
}

// Integers refuse 5.0, 5e0 and the string "5", while decimals accept numbers and strings. Type is
// bounded by int, so 4294967296 is out of range for type but would fit number's int64. Paths join
// with "." and "[i]", down to nested lists such as items[0].retentions[0].base.
TEST(DocumentJSON, MalformedValuesNameTheirPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"([])", "json: want an object, got array"},
      {R"({"number":5.0})", "json: number: 5.0 is not an integer"},
      {R"({"number":5e0})", "json: number: 5e0 is not an integer"},
      {R"({"number":"5"})", "json: number: want an integer, got string"},
      {R"({"number":99999999999999999999})", "json: number: 99999999999999999999 is out of range"},
      {R"({"type":4294967296})", "json: type: 4294967296 is out of range"},
      {R"({"series":1})", "json: series: want a string, got number"},
      {R"({"prices_include_vat":"yes"})", "json: prices_include_vat: want true or false, got string"},
      {R"({"items":{}})", "json: items: want an array, got object"},
      {R"({"items":[{"name":"a"},7]})", "json: items[1]: want an object, got number"},
      {R"({"items":[{"quantity":true}]})",
       "json: items[0].quantity: want a decimal (a number or a string), got bool"},
      {R"({"items":[{"quantity":"2,5"}]})", R"(json: items[0].quantity: "2,5" is not a decimal)"},
      {R"({"items":[{"quantity":""}]})", R"(json: items[0].quantity: "" is not a decimal)"},
      {R"({"items":[{"retentions":[{"base":[]}]}]})",
       "json: items[0].retentions[0].base: want a decimal (a number or a string), got array"},
      {R"({"receiver":"x"})", "json: receiver: want an object, got string"},
      {R"({"shipment":{"owner":{"name":false}}})", "json: shipment.owner.name: want a string, got bool"},
      {R"({"references":[{"amount":{}}]})",
       "json: references[0].amount: want a decimal (a number or a string), got object"},
      {R"({"exchange_rate":"1e99999"})", R"(json: exchange_rate: "1e99999" is not a decimal)"},
  };
  for (const auto& c : cases) {
    Document d;
    auto st = Unmarshal(c.in, &d);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(c.want, st.error().message()) << c.in;
  }
  // Truncated text fails in the parser before any field is read, so the error is the JSON syntax
  // error and not a path message.
  Document d;
  auto st = Unmarshal(R"({"type":)", &d);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::json::ErrSyntax));
}

// Only named keys change the record, and null on a plain string leaves city as it was. This is how
// callers layer JSON over defaults.
TEST(ReceiverJSON, ReadsOntoDefaults) {
  Receiver r{.doc_type = "rut", .document = "210000000019", .name = "DGI", .city = "Montevideo"};
  ASSERT_TRUE(Unmarshal(R"({"name":"Otro","city":null})", &r, {.strict = true}).has_value());
  EXPECT_EQ("rut", r.doc_type);
  EXPECT_EQ("210000000019", r.document);
  EXPECT_EQ("Otro", r.name);
  EXPECT_EQ("Montevideo", r.city);
}

// An absent monthly_mail and an empty {} both leave the default level "spreadsheet" and write no
// key. branch_code writes 0, and an empty caes list is written as null because it is always
// written.
TEST(IssuerJSON, NestedRecordsOmittedWhenEmpty) {
  for (const char* text : {R"({"ruc":"210000000019"})", R"({"ruc":"210000000019","monthly_mail":{},"appearance":{}})"}) {
    Issuer is = MustRead<Issuer>(text, {.strict = true});
    EXPECT_EQ("spreadsheet", is.monthly_mail.Level());
    EXPECT_EQ(
        R"({"ruc":"210000000019","name":"","branch_code":0,"address":"","city":"","department":"","caes":null})",
        Marshal(is));
  }
  Issuer is = MustRead<Issuer>(
      R"({"ruc":"210000000019","caes":[{"id":"90123456789","type":101,"series":"A","from":1,"to":100,)"
      R"("expires":"2026-12-31"}],"monthly_mail":{"detail":"pdfs","include_purchases":true},)"
      R"("appearance":{"vat_up_to_date":true},"alert_emails":["a@b.uy"]})",
      {.strict = true});
  EXPECT_EQ("pdfs", is.monthly_mail.Level());
  EXPECT_EQ(
      R"({"ruc":"210000000019","name":"","branch_code":0,"address":"","city":"","department":"",)"
      R"("caes":[{"id":"90123456789","type":101,"series":"A","from":1,"to":100,"expires":"2026-12-31"}],)"
      R"("alert_emails":["a@b.uy"],"monthly_mail":{"detail":"pdfs","include_purchases":true},)"
      R"("appearance":{"vat_up_to_date":true}})",
      Marshal(is));
}

// InPesos holds for currency "UYU". Amounts parsed as "100.00" write "100", and reading the text
// back compares equal despite the lost scale. Exchange_rate and the other omittable keys stay out
// of the text.
TEST(TotalsJSON, OmittedAndAlwaysKeys) {
  Totals t;
  t.currency = "UYU";
  t.net_basic = base::Decimal::MustParse("100.00");
  t.vat_basic = base::Decimal::MustParse("22.00");
  t.total = base::Decimal::MustParse("122.00");
  t.payable = t.total;
  t.lines = 1;
  EXPECT_TRUE(t.InPesos());
  const std::string text = Marshal(t);
  EXPECT_EQ(
      R"({"currency":"UYU","exempt":"0","net_minimum":"0","net_basic":"100","vat_minimum":"0",)"
      R"("vat_basic":"22","total":"122","payable":"122","lines":1})",
      text);
  EXPECT_EQ(t, MustRead<Totals>(text, {.strict = true}));
}

}  // namespace
}  // namespace tesk::cfe
