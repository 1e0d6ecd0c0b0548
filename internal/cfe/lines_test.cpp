/*
 * Table-driven tests for checkItem and checkReceiver. Each case runs the check with a fresh
 * Collector over its own vector and compares the problems filed, in order, with the expected ones.
 * Item cases also compare the returned amount, and they write fields relative to "items[2]", which
 * the loop prefixes before comparing.
 */
#include "internal/cfe/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

// Short for base::Decimal::MustParse, to keep the case tables readable.
base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

using Problems = std::vector<Problem>;

// A line named "Yerba" with the given indicator, quantity, unit price and optional discount, so
// that only those fields vary between cases.
Item Priced(std::string vat, std::string_view quantity, std::string_view price,
            std::string_view discount = "0") {
  return Item{.name = "Yerba",
              .quantity = D(quantity),
              .unit_price = D(price),
              .vat = std::move(vat),
              .discount = D(discount)};
}

TEST(CheckItem, Cases) {
  // A valid e-Resguardo line: only an indicator and one retention. Each variant below copies this
  // line or a priced line and changes one field.
  Item resguardo_line{.vat = "annul",
                      .retentions = {{.code = "2183211", .base_amount = D("100"), .amount = D("7")}}};
  // The same retention plus a quantity, which an e-Resguardo line may not carry.
  Item resguardo_priced = resguardo_line;
  resguardo_priced.quantity = D("1");
  // A priced sale line with retentions, which only an e-Resguardo may have.
  Item retaining = Priced("basic", "1", "10");
  retaining.retentions = resguardo_line.retentions;
  Item export_line = Priced("export", "1", "10");
  // 21 characters, one over the ncm limit on an export type.
  export_line.ncm = std::string(21, '1');
  Item ticket_ncm = Priced("basic", "1", "10");
  ticket_ncm.ncm = "0901";
  Item unnamed = Priced("basic", "1", "10");
  // Only blanks: trimmed to empty, so the name counts as missing.
  unnamed.name = " \t";
  Item long_texts = Priced("basic", "1", "10");
  // 79 ASCII letters and one two-byte ñ make 80 characters in 81 bytes, so passing shows the name
  // limit counts characters.
  long_texts.name = std::string(79, 'n') + "ñ";  // 80 characters pass
  long_texts.description = std::string(1001, 'd');
  // Five characters, one over the unit limit.
  long_texts.unit = "metro";

  // Worked amounts: 3 × 0.333 = 0.999 gives 1.00. 2 × 5.005 = 10.01, so a 10.01 discount leaves 0,
  // and 10.02 leaves -0.01, which files the discount problem. A quantity of 1.5000 at 10 gives 15.
  // A negative price on an e-Remito de Exportación also files that problem, since its amount is
  // negative.
  const struct {
    const char* name;
    Type type;
    Item item;
    // Suffixes such as ".discount", which the loop prefixes with "items[2]"; "" names the line
    // itself.
    Problems want;  // fields under items[2]
    const char* amount;
  } cases[] = {
      {"a priced line", ETicket, Priced("basic", "3", "0.333"), {}, "1.00"},
      {"discount equal to the price", ETicket, Priced("basic", "2", "5.005", "10.01"), {}, "0"},
      {"discount a cent larger",
       ETicket,
       Priced("basic", "2", "5.005", "10.02"),
       {{".discount", "is larger than quantity × unit price"}},
       "-0.01"},
      {"indicator not admitted, still checked on",
       ERemitoExport,
       Priced("basic", "1", "-1"),
       {{".vat", R"(on e-Remito de Exportación must be one of none (empty), free, reduce, got "basic")"},
        {".unit_price", "must be greater than zero"},
        {".discount", "is larger than quantity × unit price"}},
       "-1"},
      {"unknown indicator on an e-Factura",
       EFactura,
       Priced("", "1", "1"),
       {{".vat",
         R"(on e-Factura must be one of exempt, minimum, basic, export, non_billable, non_billable_negative, got "")"}},
       "1"},
      {"free line of price zero", EFacturaExport, Priced("free", "1", "0"), {}, "0"},
      {"free line with a price and discount",
       EFacturaExport,
       Priced("free", "1", "2", "1"),
       {{".unit_price", "must be zero on a free line"}, {".discount", "goes only on a sale's priced lines"}},
       "1"},
      {"e-Remito line without price", ERemito, Priced("", "4", "0"), {}, "0"},
      {"e-Remito line with a price",
       ERemito,
       Priced("reduce", "4", "5"),
       {{".unit_price", "an e-Remito has no prices; leave it out"}},
       "0"},
      {"reduce of price zero", ERemitoExport, Priced("reduce", "1", "0"), {}, "0"},
      {"reduce of negative price",
       ERemitoExport,
       Priced("reduce", "1", "-3"),
       {{".unit_price", "cannot be negative"}, {".discount", "is larger than quantity × unit price"}},
       "-3"},
      {"discount on a remito",
       ERemitoExport,
       Priced("", "1", "10", "1"),
       {{".discount", "goes only on a sale's priced lines"}},
       "9"},
      {"negative discount",
       ETicket,
       Priced("basic", "1", "10", "-1"),
       {{".discount", "cannot be negative"}},
       "11"},
      {"quantity zero",
       ETicket,
       Priced("basic", "0", "10"),
       {{".quantity", "must be greater than zero"}},
       "0"},
      {"quantity written with 4 decimals",
       ETicket,
       Priced("basic", "1.5000", "10"),
       {{".quantity", "has more than 3 decimals"}},
       "15"},
      {"price with 7 decimals",
       ETicket,
       Priced("basic", "1", "0.1000000"),
       {{".unit_price", "has more than 6 decimals"}},
       "0.10"},
      {"negative price with 7 decimals",
       ETicket,
       Priced("basic", "1", "-0.0000001"),
       {{".unit_price", "must be greater than zero"}, {".unit_price", "has more than 6 decimals"}},
       "0"},
      {"retentions on a sale",
       ETicket,
       retaining,
       {{".retentions", "go only on an e-Resguardo (182)"}},
       "10"},
      {"ncm on an e-Ticket",
       ETicket,
       ticket_ncm,
       {{".ncm", "goes only on the export types, 121 to 124"}},
       "10"},
      {"long ncm on an export",
       EFacturaExport,
       export_line,
       {{".ncm", "is longer than 20 characters"}},
       "10"},
      {"blank name", ETicket, unnamed, {{".name", "is required"}}, "10"},
      {"long texts",
       ETicket,
       long_texts,
       {{".description", "is longer than 1000 characters"}, {".unit", "is longer than 4 characters"}},
       "10"},
      {"e-Resguardo line", EResguardo, resguardo_line, {}, "0"},
      {"e-Resguardo line with a quantity",
       EResguardo,
       resguardo_priced,
       {{"",
         "a line of an e-Resguardo has only its retentions and vat; leave name, description, ncm, quantity, "
         "unit, "
         "unit_price and discount out"}},
       "0"},
      {"e-Resguardo line without retentions",
       EResguardo,
       Item{.vat = "basic"},
       {{".vat", R"(on e-Resguardo must be one of none (empty), annul, got "basic")"},
        {".retentions", "a line of an e-Resguardo has 1 to 5 retentions, got 0"}},
       "0"},
  };
  // Each case gets its own vector, so problems never carry over between cases. The want fields are
  // expanded before whole vectors are compared, which also checks the order of problems.
  for (const auto& c : cases) {
    Problems got;
    Collector add(got);
    // The single-result overload, which computes the amount itself and then runs every check.
    base::Decimal amount = checkItem(c.item, c.type, "items[2]", add);
    Problems want;
    for (const Problem& p : c.want) want.push_back({"items[2]" + p.field, p.message});
    EXPECT_EQ(want, got) << c.name;
    EXPECT_EQ(D(c.amount), amount) << c.name;
  }
}

TEST(CheckReceiver, ByType) {
  // An identity only, with no texts: enough on an e-Ticket, short of what an e-Factura or e-Boleta
  // needs.
  const Receiver ci{.doc_type = "ci", .document = "12345672"};
  // An identity by RUC with name, address and city: everything an e-Factura or its credit note
  // requires.
  const Receiver rut{.doc_type = "rut",
                     .document = "210000000019",
                     .name = "Cliente SA",
                     .address = "Calle 1",
                     .city = "Montevideo"};
  // The threshold passed to checkReceiver below is 32117, which the message prints with two
  // decimals.
  const std::string over =
      "required: the net amount exceeds 5000 UI (32117.00 UYU), so the receptor must be identified";
  // The cases cover each branch for a missing receptor, including an unsupported Type(999) that
  // files nothing, and the texts each family requires. An export receptor with a document but no
  // doc_type or country is not anonymous, so its identity is checked.
  const struct {
    const char* name;
    Type type;
    std::optional<Receiver> receiver;
    // Whether the e-Ticket's net is over the threshold. A receptor that is present makes it
    // irrelevant, as the cédula case over the threshold shows.
    bool over_threshold;
    Problems want;
  } cases[] = {
      {"e-Ticket without receiver", ETicket, std::nullopt, false, {}},
      {"e-Ticket without receiver over the threshold",
       ETicketOnBehalf,
       std::nullopt,
       true,
       {{"receiver", over}}},
      {"e-Factura without receiver",
       EFactura,
       std::nullopt,
       true,
       {{"receiver", "e-Factura needs a receiver identified by RUC"}}},
      {"e-Remito without receiver",
       ERemito,
       std::nullopt,
       false,
       {{"receiver", "e-Remito needs a receiver"}}},
      {"unsupported type without receiver", Type(999), std::nullopt, false, {}},
      {"e-Ticket with a cédula and no name", ETicket, ci, true, {}},
      {"e-Factura", EFacturaCreditNote, rut, false, {}},
      {"e-Factura with a cédula",
       EFactura,
       ci,
       false,
       {{"receiver.doc_type", "e-Factura needs a receiver identified by RUC"},
        {"receiver.name", "is required"},
        {"receiver.address", "is required"},
        {"receiver.city", "is required"}}},
      {"export receiver with only a name",
       EFacturaExport,
       Receiver{.name = "Buyer Inc"},
       false,
       {{"receiver.address", "is required"},
        {"receiver.city", "is required"},
        {"receiver.department", "is required"},
        {"receiver.country_name", "is required"}}},
      {"export receiver with half an identity",
       EFacturaExport,
       Receiver{.document = "X1",
                .name = "B",
                .address = "A",
                .city = "C",
                .department = "D",
                .country_name = "E"},
       false,
       {{"receiver.doc_type", R"(must be rut, ci, nie, passport, dni, nife or other, got "")"},
        {"receiver.country", "must be an ISO 3166 alpha-2 code, or 99 for a country without one"}}},
      {"e-Resguardo needs a name", EResguardo, ci, false, {{"receiver.name", "is required"}}},
      {"e-Boleta",
       EBoleta,
       Receiver{.doc_type = "ci", .document = "12345672", .name = "Vendedor"},
       false,
       {{"receiver.address", "is required"}, {"receiver.city", "is required"}}},
      {"optional texts keep their limits",
       ETicket,
       Receiver{.doc_type = "ci",
                .document = "12345672",
                .name = std::string(151, 'n'),
                .country_name = std::string(31, 'c')},
       false,
       {{"receiver.name", "is longer than 150 characters"},
        {"receiver.country_name", "is longer than 30 characters"}}},
  };
  for (const auto& c : cases) {
    // A default document with only the type and receptor set, since checkReceiver reads nothing
    // else of it.
    Document doc;
    doc.type = c.type;
    doc.receiver = c.receiver;
    Problems got;
    Collector add(got);
    // The same threshold for every case; only the branch for a missing receptor reads it.
    checkReceiver(doc, c.over_threshold, D("32117"), add);
    EXPECT_EQ(c.want, got) << c.name;
  }
}

}  // namespace
}  // namespace tesk::cfe
