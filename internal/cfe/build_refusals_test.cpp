// What Build refuses so that the signed CFE is the document recorded and
// one DGI accepts: control characters in its texts, values beyond the
// limits of DGI's schema.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sys/process.hpp"

namespace tesk::cfe {
namespace {

// The sample signing time, within the schema's range, so no signing-time problem appears unless a
// case sets one.
Options Opts() { return {.signed_at = samples::SignedAt()}; }

// The sale of that name among the representative ones.
Document Sale(std::string_view name) {
  // Returns a copy, so a test edits its own document and the shared samples stay unchanged.
  for (auto& [n, d] : samples::RepresentativeSales()) {
    if (n == name) return d;
  }
  // An unknown name fails the test and returns an empty Document rather than aborting.
  ADD_FAILURE() << "no sale " << name;
  return {};
}

// An empty vector means either that Build succeeded or that it failed without a ValidationError.
// The second case is flagged by the EXPECT below.
std::vector<Problem> Problems(const Document& d, const Issuer& profile = samples::Emisor(),
                              const Options& options = Opts()) {
  auto r = Build(d, profile, options);
  if (r) return {};
  const ValidationError* v = AsValidationError(r.error());
  EXPECT_NE(nullptr, v) << r.error().message();
  return v ? v->problems : std::vector<Problem>{};
}

// Each text that goes into the XML refuses a control character with one
// problem on its field: the XML would carry U+FFFD where the ledger keeps
// the character.
TEST(Build, RefusesControlCharactersInEveryTextOfTheCFE) {
  const std::string bad = "A\u0001B";
  struct Case {
    std::string sale;
    std::function<void(Document&, Issuer&)> edit;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"e-Ticket", [&](Document& d, Issuer&) { d.items[0].name = bad; }, "items[0].name"},
      {"e-Ticket", [&](Document& d, Issuer&) { d.items[0].description = "x\x7f"; }, "items[0].description"},
      {"e-Ticket", [&](Document& d, Issuer&) { d.items[0].unit = "k\rg"; }, "items[0].unit"},
      {"e-Factura Exportación", [&](Document& d, Issuer&) { d.items[0].ncm = "51\u0085"; }, "items[0].ncm"},
      {"e-Factura in USD", [&](Document& d, Issuer&) { d.internal_id = bad; }, "internal_id"},
      {"e-Factura in USD", [&](Document& d, Issuer&) { d.receiver->name = bad; }, "receiver.name"},
      {"e-Factura in USD", [&](Document& d, Issuer&) { d.receiver->address = bad; }, "receiver.address"},
      {"e-Factura in USD", [&](Document& d, Issuer&) { d.receiver->city = bad; }, "receiver.city"},
      {"e-Factura Exportación", [&](Document& d, Issuer&) { d.receiver->document = bad; }, "receiver.document"},
      {"e-Factura Exportación", [&](Document& d, Issuer&) { d.receiver->department = bad; },
       "receiver.department"},
      {"e-Factura Exportación", [&](Document& d, Issuer&) { d.receiver->country_name = bad; },
       "receiver.country_name"},
      {"e-Factura debit note", [&](Document& d, Issuer&) { d.references[0].reason = bad; }, "references[0].reason"},
      {"e-Ticket with prices including VAT", [&](Document& d, Issuer&) { d.payment_methods[0].gloss = bad; },
       "payment_methods[0].gloss"},
      {"e-Remito", [&](Document& d, Issuer&) { d.shipment->owner->name = bad; }, "shipment.owner.name"},
      {"e-Factura on behalf of a principal", [&](Document& d, Issuer&) { d.principal->name = bad; },
       "principal.name"},
      {"e-Resguardo", [&](Document& d, Issuer&) { d.items[0].retentions[1].info = bad; },
       "items[0].retentions[1].info"},
      {"e-Ticket", [&](Document&, Issuer& p) { p.name = bad; }, "issuer.name"},
      {"e-Ticket", [&](Document&, Issuer& p) { p.trade_name = bad; }, "issuer.trade_name"},
      {"e-Ticket", [&](Document&, Issuer& p) { p.address = bad; }, "issuer.address"},
      {"e-Ticket", [&](Document&, Issuer& p) { p.city = bad; }, "issuer.city"},
      {"e-Ticket", [&](Document&, Issuer& p) { p.department = bad; }, "issuer.department"},
  };
  // Each case starts from a fresh sale and emisor, so one case's edit cannot leak into the next.
  for (const Case& c : cases) {
    Document d = Sale(c.sale);
    Issuer p = samples::Emisor();
    c.edit(d, p);
    // Expecting exactly one problem also proves that a control character in one field triggers no
    // other check.
    EXPECT_EQ(std::vector<Problem>{Problem(c.field, "has control characters; only line breaks and tabs may go")},
              Problems(d, p))
        << c.field;
  }
}

TEST(Build, LineBreaksAndTabsMayGo) {
  // Tabs and a line break go both in an item name and in the adenda, and Build must accept both.
  Document d = samples::Ticket();
  d.items[0].name = "Café\tcon leche";
  d.adenda = "Entrega:\tmañana\nGracias";
  EXPECT_EQ(std::vector<Problem>{}, Problems(d));
}

using samples::D;

// An emisor whose CAEs number CFE up to DGI's schema's last day.
Issuer LongLivedEmisor() {
  Issuer p = samples::Emisor();
  // A far expiry keeps findCAE from raising an expiry fault for the late issue dates below, so
  // each case shows only the schema problem it is testing.
  for (CAE& c : p.caes) c.expires = "2099-12-31";
  return p;
}

// An e-Factura in pesos with one exempt line of `quantity` × `price`.
Document Factura(std::string_view quantity, std::string_view price) {
  // The USD sale is reused for its receptor and other fields, but its items are replaced by a
  // single exempt line.
  Document d = Sale("e-Factura in USD");
  d.items = {samples::Line("Mercadería", quantity, price, "exempt")};
  return d;
}

// Each value DGI's schema refuses is refused by Build with one problem on
// its field, naming the schema's limit, so that no number is spent on a CFE
// DGI would reject.
TEST(Build, RefusesWhatDGIsSchemaRefuses) {
  const std::string at_most = "must be at most 999999999999999.99";
  struct Case {
    std::string name;
    Document sale;
    std::vector<Problem> want;
    Options options = Opts();
  };
  std::vector<Case> cases;
  {
    // The net, 999999998000000.000001, is within the limit, and only adding basic VAT pushes
    // MntTotal past it.
    Document d = Factura("999999999", "999999.999999");
    d.items[0].vat = "basic";
    cases.push_back({"total over the limit once VAT is added", d,
                     {{"items", "add up to MntTotal 1219999998778780.00, which " + at_most +
                                    ": issue them in more than one CFE"}}});
  }
  {
    Document d = Factura("1", "10");
    d.due_date = "2051-01-01";
    // The due date is one day past the schema's last day. The issue date stays within range, so it
    // is the only problem.
    cases.push_back({"due date", d, {{"due_date", R"("2051-01-01" must be on or before 2050-12-31)"}}});
  }
  {
    Document d = Factura("1", "10");
    d.issue_date = "2051-01-01";
    // The due date is cleared so that the issue date is the only date out of range.
    d.due_date.clear();
    cases.push_back({"issue date", d, {{"issue_date", R"("2051-01-01" must be on or before 2050-12-31)"}}});
  }
  {
    Document d = Sale("e-Factura credit note");
    d.references[0].amount = D("99999999999999999");
    cases.push_back({"reference amount", d, {{"references[0].amount", at_most}}});
  }
  {
    Document d = Sale("e-Factura credit note");
    d.references[0].date = "2060-01-01";
    cases.push_back({"reference date", d, {{"references[0].date", R"("2060-01-01" must be on or before 2050-12-31)"}}});
  }
  // 15 integer digits plus 3 decimals make 18 digits, one more than allowed.
  cases.push_back({"quantity of 18 digits", Factura("123456789012345.678", "0.01"),
                   {{"items[0].quantity", "has more than 17 digits"}}});
  // The unit price has 12 integer digits, where at most 11 are allowed.
  cases.push_back({"unit price", Factura("1", "123456789012.5"),
                   {{"items[0].unit_price", "must be at most 99999999999.999999"}}});
  {
    Document d = Factura("10000000", "99999999999");
    // The discount equals quantity × price, so the line nets to zero. Only the discount is
    // refused, unlike the next case.
    d.items[0].discount = D("999999999990000000");
    cases.push_back({"discount", d, {{"items[0].discount", at_most}}});
  }
  // With no discount, 10000000 × 99999999999 breaks the line limit and, as the only line, the
  // MntNoGrv total as well: two problems.
  cases.push_back({"line amount", Factura("10000000", "99999999999"),
                   {{"items[0]", "quantity × unit price − discount is 999999999990000000.00, and it " + at_most},
                    {"items", "add up to MntNoGrv 999999999990000000.00, which " + at_most +
                                  ": issue them in more than one CFE"}}});
  cases.push_back({"signing time",
                   Factura("1", "10"),
                   {{"", "the signing time (TmstFirma) 2051-01-01T00:00:00-03:00 must be from "
                         "2011-10-01T00:00:00-03:00 to 2050-12-31T23:59:59-03:00"}},
                   {.signed_at = base::FromCivil(2051, 1, 1, 3, 0, 0, 0, 0)}});
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Problems(c.sale, LongLivedEmisor(), c.options)) << c.name;
  }
}

// The largest values the schema allows build into a CFE that DGI's schema
// accepts (all but the signature, which signing adds).
TEST(Build, TheSchemasLargestValuesPass) {
  // The schema validation needs xmllint, so the test is skipped on machines without it.
  if (sys::LookPath("xmllint").empty()) GTEST_SKIP() << "xmllint is not installed";
  // One nanosecond before the signing time refused above, so it is the latest instant the schema
  // still accepts.
  const Options last_second = {.signed_at = base::FromCivil(2051, 1, 1, 2, 59, 59, 999'999'999, 0)};

  Document total = Factura("99999999999999999", "0.01");  // 17 digits; 999999999999999.99 in all
  total.issue_date = "2050-12-31";
  total.due_date = "2050-12-31";
  Document note = Sale("e-Factura credit note");
  note.issue_date = "2050-12-31";
  // A single line at the largest unit price the schema allows.
  note.items = {samples::Line("Ajuste", "1", "99999999999.999999", "basic")};
  note.references[0].amount = D("999999999999999.99");
  note.references[0].date = "2050-12-31";

  for (const Document& d : {total, note}) {
    auto r = Build(d, LongLivedEmisor(), last_second);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> complaints;
    for (const std::string& line : samples::ValidateCFE(r->xml).complaints) {
      // Matched as a substring of xmllint's message: only the complaint about the missing
      // Signature element is ignored, and every other complaint is kept.
      if (!line.contains("Expected is ( {http://www.w3.org/2000/09/xmldsig#}Signature )")) complaints.push_back(line);
    }
    EXPECT_EQ(std::vector<std::string>{}, complaints) << r->xml;
  }
}

}  // namespace
}  // namespace tesk::cfe
