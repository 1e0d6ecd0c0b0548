// What Build refuses so that the signed CFE is the document recorded:
// control characters in its texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/cfe/build.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/samples_test.hpp"

namespace tesk::cfe {
namespace {

Options Opts() { return {.signed_at = samples::SignedAt()}; }

// The sale of that name among the representative ones.
Document Sale(std::string_view name) {
  for (auto& [n, d] : samples::RepresentativeSales()) {
    if (n == name) return d;
  }
  ADD_FAILURE() << "no sale " << name;
  return {};
}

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
  for (const Case& c : cases) {
    Document d = Sale(c.sale);
    Issuer p = samples::Emisor();
    c.edit(d, p);
    EXPECT_EQ(std::vector<Problem>{Problem(c.field, "has control characters; only line breaks and tabs may go")},
              Problems(d, p))
        << c.field;
  }
}

TEST(Build, LineBreaksAndTabsMayGo) {
  Document d = samples::Ticket();
  d.items[0].name = "Café\tcon leche";
  d.adenda = "Entrega:\tmañana\nGracias";
  EXPECT_EQ(std::vector<Problem>{}, Problems(d));
}

}  // namespace
}  // namespace tesk::cfe
