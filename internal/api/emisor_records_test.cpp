/*
 * Checks that the describing operations turn ledger values into the records of emisor_records.hpp,
 * and that Marshal prints them as the API answers: empty lists as [], fields marked kOmit dropped
 * when empty or zero, money as plain decimals and instants in Montevideo time. DescribeItems and
 * DescribeReceived get hand-built ledger values. DescribeDraft gets drafts from an issuing test
 * ledger and drafts whose XML text is edited by hand. DescribeCertificate reads a certificate that
 * the openssl command line makes during the run. Most checks compare whole JSON texts, so any
 * change to field order or to an omit rule in emisor_records.hpp shows up here.
 */
#include "internal/api/emisor_records.hpp"

#include <gtest/gtest.h>

#include "internal/api/describe.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/certs.hpp"
#include "internal/ledger/issue_testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"

namespace tesk::api {
namespace {

using cfe::samples::D;

TEST(DescribeItems, ListsNeverNullAndPlainDecimals) {
  // An empty search prints no q and no receptor, since both are kOmit and empty. items stays []
  // because it is a kList field, and the three counts print as 0.
  EXPECT_EQ(Marshal(DescribeItems("", "", {})), R"({"items":[],"scanned":0,"not_scanned":0,"items_not_shown":0})");

  // The first item has no description and no discount, so its JSON leaves both out. 100.50 prints
  // as 100.5 because unit prices are plain decimal text.
  cfe::Item line{.name = "Pan", .unit = "kg", .unit_price = D("100.50"), .vat = "minimum"};
  // SignedAt is 14:05:09 UTC, which the expected JSON shows as 11:05:09-03:00, Montevideo time.
  // The ledger's NotShown comes out as items_not_shown.
  ledger::FoundItems found{
      .Items = {{.Line = line,
                 .Currency = "UYU",
                 .PricesIncludeVAT = true,
                 .Times = 2,
                 .Last = {.Type = cfe::EFactura,
                          .Series = "A",
                          .Number = 7,
                          .IssueDate = "2026-03-01",
                          .SignedAt = base::FromCivil(2026, 3, 1, 14, 5, 9, 0, 0),
                          .Receptor = ledger::Receptor{.Document = "210000000011", .Name = "Uno"}}}},
      .Scanned = 12,
      .NotScanned = 3,
      .NotShown = 1};
  // The line is a copy held by value, so editing it after the first item was built gives only the
  // second item a description and a 2.50 discount. Both then print, the discount as 2.5.
  line.description = "integral";
  line.discount = D("2.50");
  // This item's last CFE sets only a type and a number. Its empty series, dates and verdict still
  // print as "" because they are kAlways, while its absent receptor is left out.
  found.Items.push_back({.Line = line, .Currency = "USD", .Times = 1, .Last = {.Type = cfe::ETicket, .Number = 1}});
  EXPECT_EQ(Marshal(DescribeItems("pan", "210000000011", found)),
            R"({"q":"pan","receptor":"210000000011","items":[{"name":"Pan","unit":"kg","unit_price":"100.5",)"
            R"("vat":"minimum","currency":"UYU","prices_include_vat":true,"times":2,"last_cfe":{"type":111,)"
            R"("type_name":"e-Factura","series":"A","number":7,"issue_date":"2026-03-01",)"
            R"("signed_at":"2026-03-01T11:05:09-03:00","verdict":"","receptor":{"document":"210000000011",)"
            R"("name":"Uno"}}},{"name":"Pan","description":"integral","unit":"kg","unit_price":"100.5",)"
            R"("discount":"2.5","vat":"minimum","currency":"USD","prices_include_vat":false,"times":1,)"
            R"("last_cfe":{"type":101,"type_name":"e-Ticket","series":"","number":1,"issue_date":"","signed_at":"",)"
            R"("verdict":""}}],"scanned":12,"not_scanned":3,"items_not_shown":1})");
}

class DescribeDraftTest : public ledger::IssuingTest {
 protected:
  // Drafts a sale through the test ledger, with the fixed signing instant the issuing fixture
  // provides.
  ledger::Draft draft(const cfe::Document& sale) {
    auto d = l_->Draft(bg_, {.Sale = sale, .SignedAt = ledger::kSigned});
    // A failed draft is reported, and an empty Draft is returned, so the checks that follow fail
    // instead of dereferencing a missing value.
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(ledger::Draft{});
  }
};

TEST_F(DescribeDraftTest, LinesAsTheXMLHoldsThem) {
  const ledger::Draft ticket = draft(this->ticket());
  // The second argument is what the record reports as Sample: true here and false in the calls
  // below.
  const Preview p = DescribeDraft(ticket, true);
  EXPECT_FALSE(p.NoCAE);
  EXPECT_TRUE(p.Sample);
  EXPECT_EQ(p.TypeName, "e-Ticket");
  // The preview's totals are the draft's totals passed through the same describeTotals conversion.
  EXPECT_EQ(p.Totals, describeTotals(ticket.Totals));
  ASSERT_EQ(p.Lines.size(), ticket.Sale.items.size());
  EXPECT_EQ(p.Lines[0].Line, 1);
  EXPECT_EQ(p.Lines[0].Name, ticket.Sale.items[0].name);
  const std::string text = Marshal(p);
  // With a CAE in force, no_cae is false and, being kOmit, is left out. Sample, when true, prints
  // as the record's last field.
  EXPECT_EQ(text.find("\"no_cae\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"sample":true})"), std::string::npos) << text;

  // No CAE in force for e-Remitos: the placeholder.
  cfe::Document remito = cfe::samples::RepresentativeSales()[9].second;
  // The representative remito's series and number are cleared, because drafting starts from a sale
  // without them, as issueCFE describes.
  remito.series.clear();
  remito.number = 0;
  const Preview r = DescribeDraft(draft(remito), false);
  EXPECT_TRUE(r.NoCAE);
  EXPECT_NE(Marshal(r).find(R"(,"no_cae":true,)"), std::string::npos) << Marshal(r);

  struct Case {
    std::string name;
    std::string from, to;  // replaced in the XML
    std::vector<int64_t> lines;
  };
  const Case cases[] = {
      {"blanks around the number", "<NroLinDet>1</NroLinDet>", "<NroLinDet> 3 </NroLinDet>", {3}},
      {"not a number", "<NroLinDet>1</NroLinDet>", "<NroLinDet>uno</NroLinDet>", {1}},
      {"empty", "<NroLinDet>1</NroLinDet>", "<NroLinDet></NroLinDet>", {1}},
  };
  // Each case edits only the first line's NroLinDet in the draft's XML text, so the line number is
  // read from that text. Blanks are trimmed and 3 is read. A non-numeric or empty number still
  // gives 1 for that first line.
  for (const Case& c : cases) {
    ledger::Draft changed = ticket;
    const size_t at = changed.XML.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    changed.XML.replace(at, c.from.size(), c.to);
    std::vector<int64_t> got;
    for (const PreviewLine& l : DescribeDraft(changed, false).Lines) got.push_back(l.Line);
    // Only as many leading lines as the case lists are compared, so the lines after the first do
    // not affect the result.
    got.resize(c.lines.size());
    EXPECT_EQ(got, c.lines) << c.name;
  }

  ledger::Draft broken = draft(remito);
  // The XML is cut short after <eRem>. This gives no lines and no_cae false even though the sale
  // is a remito, so the flag comes from the XML rather than from the sale's type. lines still
  // prints as [].
  broken.XML = "<CFE><eRem>";
  const Preview b = DescribeDraft(broken, false);
  EXPECT_FALSE(b.NoCAE);
  const std::string btext = Marshal(b);
  EXPECT_NE(btext.find(R"("prices_include_vat":false,"lines":[])"), std::string::npos) << btext;
  EXPECT_EQ(btext.find("no_cae"), std::string::npos) << btext;
}

TEST(DescribeDraft, RetentionsAndVATWords) {
  ledger::Draft d;
  d.Sale.type = cfe::EResguardo;
  // The retention and line texts are kept exactly as written, so 1.000 and 100.0000 keep their
  // decimals. The expected JSON reads IndFact 3 as basic and leaves out ncm, description, unit,
  // discount and the retention's info, which are all kOmit and absent here.
  d.XML =
      "<CFE xmlns=\"http://cfe.dgi.gub.uy\"><eResg><Detalle><Item><NroLinDet>1</NroLinDet><IndFact>3</IndFact>"
      "<NomItem>Servicio</NomItem><Cantidad>1.000</Cantidad><PrecioUnitario>100.0000</PrecioUnitario>"
      "<RetencPercep><CodRet>2183110</CodRet><Tasa>7.00</Tasa><MntSujetoaRet>100.00</MntSujetoaRet>"
      "<ValRetPerc>7.00</ValRetPerc></RetencPercep><MontoItem>100.00</MontoItem></Item></Detalle>"
      "<CAEData><CAE_ID>90260000009</CAE_ID></CAEData></eResg></CFE>";
  const Preview p = DescribeDraft(d, false);
  ASSERT_EQ(p.Lines.size(), 1u);
  EXPECT_EQ(Marshal(p.Lines[0]),
            R"({"line":1,"name":"Servicio","quantity":"1.000","unit_price":"100.0000","vat":"basic",)"
            R"("retentions":[{"code":"2183110","rate":"7.00","base":"100.00","amount":"7.00"}],"amount":"100.00"})");
}

TEST(DescribeReceived, AnswerAndItsDelivery) {
  const base::Time at = base::FromCivil(2026, 3, 1, 13, 0, 0, 0, 0);
  // AnswerBy is 480 hours (20 days) after arrival, and AcceptsAt is 432 hours (18 days). 13:00 UTC
  // prints as 10:00-03:00. No currency is set, so the record says UYU. An unanswered CFE prints
  // answer as "" and no reasons or delivery fields.
  const ledger::ReceivedCFE unanswered{.ID = 4,
                                       .IssuerRUC = "210000000011",
                                       .IssuerName = "Uno",
                                       .Type = cfe::EFactura,
                                       .Series = "A",
                                       .Number = 9,
                                       .IssueDate = "2026-03-01",
                                       .Total = "1220.0",
                                       .ReceivedAt = at,
                                       .AnswerBy = at + std::chrono::hours(480),
                                       .AcceptsAt = at + std::chrono::hours(432)};
  EXPECT_EQ(Marshal(DescribeReceived(unanswered)),
            R"({"id":4,"issuer_ruc":"210000000011","issuer_name":"Uno","type":111,"type_name":"e-Factura",)"
            R"("series":"A","number":9,"issue_date":"2026-03-01","currency":"UYU","total":"1220.0",)"
            R"("received_at":"2026-03-01T10:00:00-03:00","answer_by":"2026-03-21T10:00:00-03:00",)"
            R"("accepts_at":"2026-03-19T10:00:00-03:00","answer":""})");

  struct Case {
    std::string name;
    std::function<void(ledger::ReceivedCFE&)> change;
    std::string tail;  // the JSON from "answer" on
  };
  // Ledger codes map to words: BE to rejected, AE to accepted, and any other code to an empty
  // answer, which still gets a pending delivery. Delivery is failed when the answer was given up,
  // sent once AnswerSentAt is set, and pending otherwise. The sent case shows answer_failure
  // dropped even though a failure was recorded.
  const Case cases[] = {
      {"rejected, given up",
       [&](ledger::ReceivedCFE& r) {
         r.Answer = "BE";
         r.Rejections = {{"E05", "No cumple validaciones", "RUC"}};
         r.AnsweredBy = "ana@example.com";
         r.AnsweredAt = at;
         r.AnswerFailure = "mail bounced";
         r.AnswerGivenUp = true;
       },
       R"("answer":"rejected","reasons":[{"code":"E05","description":"No cumple validaciones","detail":"RUC"}],)"
       R"("answered_by":"ana@example.com","answered_at":"2026-03-01T10:00:00-03:00","answer_delivery":"failed",)"
       R"("answer_failure":"mail bounced"})"},
      {"accepted, pending",
       [&](ledger::ReceivedCFE& r) {
         r.Answer = "AE";
         r.AnsweredBy = "auto";
         r.AnsweredAt = at;
       },
       R"("answer":"accepted","answered_by":"auto","answered_at":"2026-03-01T10:00:00-03:00",)"
       R"("answer_delivery":"pending"})"},
      {"accepted, sent after a failure",
       [&](ledger::ReceivedCFE& r) {
         r.Answer = "AE";
         r.AnsweredBy = "auto";
         r.AnsweredAt = at;
         r.AnswerSentAt = at + std::chrono::minutes(5);
         r.AnswerFailure = "timeout";
       },
       R"("answer":"accepted","answered_by":"auto","answered_at":"2026-03-01T10:00:00-03:00",)"
       R"("answer_delivery":"sent","answer_sent_at":"2026-03-01T10:05:00-03:00"})"},
      {"an unknown code", [&](ledger::ReceivedCFE& r) { r.Answer = "XX"; }, R"("answer":"","answer_delivery":"pending"})"},
  };
  for (const Case& c : cases) {
    ledger::ReceivedCFE r = unanswered;
    // Every case sets USD, to check that a named currency replaces the UYU default.
    r.Currency = "USD";
    c.change(r);
    const std::string text = Marshal(DescribeReceived(r));
    EXPECT_NE(text.find(R"("currency":"USD")"), std::string::npos) << c.name;
    // Only the text from accepts_at onward is compared, so each tail lists the answer fields in
    // the order the record's Fields gives them.
    EXPECT_TRUE(text.ends_with(R"("accepts_at":"2026-03-19T10:00:00-03:00",)" + c.tail)) << c.name << ": " << text;
  }
}

TEST(DescribeCertificate, DaysLeftRoundDownAndTheSerialAsOpenSSLPrintsIt) {
  const std::string key = sign::testing::TempFile("describe-key.pem", "");
  const std::string der = sign::testing::TempFile("describe-cert.der", "");
  // Makes a throwaway self-signed RSA certificate, valid for two days, whose serial is given with
  // a leading zero byte. The next command asks openssl for the serial as it prints it.
  const auto made = ::tesk::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                 key, "-subj", "/CN=Uno S.A./O=Uno", "-days", "2", "-set_serial",
                                                 "0x00ABCDEF12", "-outform", "DER", "-out", der});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto printed = ::tesk::testing::RunCommand({"openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-serial"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // The expected serial is the text after '=', with leading zeros and the line end removed. This
  // makes it comparable with the record's upper-case hexadecimal.
  std::string serial = printed.out.substr(printed.out.find('=') + 1);
  serial = serial.substr(serial.find_first_not_of('0'));
  serial = serial.substr(0, serial.find_first_of("\r\n"));

  auto bytes = sys::ReadFile(base::Context::Background(), der);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto cert = sign::X509Certificate::FromDER(*bytes);
  ASSERT_TRUE(cert) << cert.error().message();
  // Every case counts back from this NotAfter instant.
  const base::Time end = certs::Describe(*cert, base::Time{}).NotAfter;

  const struct {
    base::Duration before_end;
    int64_t days_left;
  } cases[] = {{-std::chrono::hours(12), -1}, {std::chrono::hours(36), 1}, {std::chrono::hours(12), 0}};
  for (const auto& c : cases) {
    const Certificate got = DescribeCertificate(*cert, end - c.before_end);
    EXPECT_EQ(got.DaysLeft, c.days_left) << c.days_left;
    EXPECT_EQ(got.Serial, serial);
    // The leading zero byte given to -set_serial does not appear in the record's serial.
    EXPECT_EQ(got.Serial, "ABCDEF12");
    EXPECT_EQ(got.ValidTo, calendar::Instant(end));
    // Subject and issuer are equal because the certificate signs itself.
    EXPECT_EQ(got.Subject, got.Issuer);
    EXPECT_TRUE(Marshal(got).ends_with(",\"days_left\":" + std::to_string(c.days_left) + "}"));
  }
}

}  // namespace
}  // namespace tesk::api
