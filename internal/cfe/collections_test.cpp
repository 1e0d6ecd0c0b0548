/*
 * Exercises the collection functions against fixed cases: the defaults and lines built from
 * references, the collection and payment-method checks, what a collection has left, an invoice's
 * balance after applications, and each rule of CheckApplication. Problems are compared as whole
 * ordered lists, so both the order of the checks and the exact messages are tested; each failure
 * of CheckApplication is also checked to match its own sentinel and neither of the other two.
 */
#include "internal/cfe/collections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::cfe {
namespace {

// Parses a decimal literal for the fixtures.
base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

using Problems = std::vector<Problem>;

// Lists the problems one per line for a failing expectation's output.
std::string Show(const Problems& list) {
  std::string out;
  for (const Problem& p : list) out += "\n  {" + p.field + ": " + p.message + "}";
  return out;
}

// A reference to type, series and number; leaving out amount leaves the reference's amount unset,
// the case of a reference that names no amount.
Reference Ref(Type type, std::string series, int64_t number, std::optional<std::string_view> amount = {}) {
  Reference r{.type = type, .series = std::move(series), .number = number};
  if (amount) r.amount = D(*amount);
  return r;
}

// Six references: 0 and 2 become lines; 1 is global and skipped; 3 is in USD against an unset, so
// peso, sale currency; 4 has amount 0 and 5 none, both reported under .amount. The debit note's
// line takes its type's own name.
TEST(WithCollectionDefaults, LinesFromReferences) {
  Reference usd = Ref(EFactura, "A", 14, "50");
  usd.currency = "USD";
  const Document sale{
      .type = EFactura,
      .collection = true,
      .references = {Ref(EFactura, "A", 12, "300"), Reference{.reason = "x", .global = true},
                     Ref(EFacturaDebitNote, "B", 3, "200"), usd, Ref(EFactura, "A", 15, "0"), Ref(EFactura, "A", 16)}};
  Problems problems;
  Collector add(problems);
  const Document got = withCollectionDefaults(sale, add);
  EXPECT_EQ(got.payment, "cash");
  const std::vector<Item> want = {
      Item{.name = "e-Factura A 12", .quantity = D("1"), .unit_price = D("300"), .vat = "non_billable"},
      Item{
          .name = "Nota de Débito de e-Factura B 3", .quantity = D("1"), .unit_price = D("200"), .vat = "non_billable"},
  };
  EXPECT_EQ(got.items, want);
  const std::string no_amount =
      "a collection without items collects the amount of each reference: give the amount paid, more than zero, or "
      "the items";
  const Problems want_problems = {
      {"references[3].currency",
       "the referenced CFE is in USD and the collection in UYU: give the items, in the collection's currency"},
      {"references[4].amount", no_amount},
      {"references[5].amount", no_amount},
  };
  EXPECT_EQ(problems, want_problems) << Show(problems);
}

// With lines present the references are not read, so the -5 amount brings no problem; line a gets
// non_billable, b keeps basic, and the given payment credit stays.
TEST(WithCollectionDefaults, KeepsLinesAndLeavesOtherSales) {
  Document sale{.type = ETicket,
                .payment = "credit",
                .collection = true,
                .items = {Item{.name = "a"}, Item{.name = "b", .vat = "basic"}},
                .references = {Ref(ETicket, "A", 1, "-5")}};
  Problems problems;
  Collector add(problems);
  const Document got = withCollectionDefaults(sale, add);
  EXPECT_EQ(got.payment, "credit");
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].vat, "non_billable");
  EXPECT_EQ(got.items[1].vat, "basic");
  EXPECT_TRUE(problems.empty()) << Show(problems);

  // Not a collection: the sale comes back equal even with no lines, and nothing is reported.
  sale.collection = false;
  sale.items.clear();
  EXPECT_EQ(withCollectionDefaults(sale, add), sale);
  EXPECT_TRUE(problems.empty()) << Show(problems);
}

TEST(CheckCollection, Cases) {
  const Totals collected{.non_billable = D("10")};
  const Item line{.name = "x", .vat = "non_billable"};
  struct Case {
    std::string name;
    Document doc;
    Totals totals;
    Problems want;
  };
  // The e-Remito case shows both problems at once and the format's literal "a e-Remito"; the
  // no-lines case passes with zero totals, since the amount rule needs lines; a sale that is not a
  // collection is not checked at all.
  const Case cases[] = {
      {"good",
       Document{.type = EFactura, .collection = true, .items = {line}, .references = {Ref(EFactura, "A", 1)}},
       collected,
       {}},
      {"on an e-Remito, without references",
       Document{.type = ERemito, .collection = true, .items = {line}},
       collected,
       {{"collection", "only an e-Ticket (101) or an e-Factura (111) documents a collection, not a e-Remito"},
        {"references", "a collection must reference the CFE it collects"}}},
      {"billable line, nothing collected",
       Document{.type = ETicket,
                .collection = true,
                .items = {line, Item{.name = "y", .vat = "basic"}},
                .references = {Ref(ETicket, "A", 1)}},
       Totals{.non_billable = D("0")},
       {{"items[1].vat", "a collection has only non_billable or non_billable_negative items, got \"basic\""},
        {"items", "a collection must collect more than zero"}}},
      {"no lines: nothing about the amount",
       Document{.type = ETicket, .collection = true, .references = {Ref(ETicket, "A", 1)}},
       Totals{},
       {}},
      {"not a collection", Document{.type = ERemito, .items = {Item{.vat = "basic"}}}, Totals{}, {}},
  };
  for (const auto& c : cases) {
    Problems got;
    Collector add(got);
    checkCollection(c.doc, c.totals, add);
    EXPECT_EQ(got, c.want) << c.name << Show(got);
  }
}

TEST(CheckPaymentMethods, Cases) {
  // Code 0 stands for a left-out code and passes; 1000 and -1 fail. 1.000 has only zeros past the
  // cents and passes, 1.005 fails. -10^15 reaches the limit, -999999999999999.99 stays below it. A
  // gloss of one space counts as missing, 101 characters as too long.
  const std::vector<PaymentMethod> methods = {
      {.code = 0, .gloss = "Efectivo", .amount = D("1.000")},
      {.code = 1000, .gloss = "Tarjeta", .amount = D("1.005")},
      {.code = -1, .gloss = " ", .amount = D("-1000000000000000")},
      {.code = 999, .gloss = std::string(101, 'g'), .amount = D("-999999999999999.99")},
  };
  Problems got;
  Collector add(got);
  checkPaymentMethods(methods, add);
  const Problems want = {
      {"payment_methods[1].code", "must be 1 to 999, or left out, got 1000"},
      {"payment_methods[1].amount", "has more than 2 decimals"},
      {"payment_methods[2].code", "must be 1 to 999, or left out, got -1"},
      {"payment_methods[2].gloss", "is required"},
      {"payment_methods[2].amount", "has more than 15 integer digits"},
      {"payment_methods[3].gloss", "is longer than 100 characters"},
  };
  EXPECT_EQ(got, want) << Show(got);

  // 41 methods: the count is reported first, then the last method's empty gloss at index 40, which
  // shows each method is still checked.
  std::vector<PaymentMethod> many(41, PaymentMethod{.code = 1, .gloss = "x"});
  many.back().gloss = "";
  got.clear();
  checkPaymentMethods(many, add);
  const Problems want_many = {{"payment_methods", "at most 40 payment methods, got 41"},
                              {"payment_methods[40].gloss", "is required"}};
  EXPECT_EQ(got, want_many) << Show(got);
}

TEST(Unapplied, Cases) {
  // Every case starts from 1000 payable in pesos.
  const Totals pesos{.payable = D("1000"), .collection = true};
  Reference usd = Ref(EFactura, "A", 3, "300");
  usd.currency = "USD";
  Reference uyu_written = Ref(EFactura, "A", 4, "100");
  uyu_written.currency = "UYU";
  const Reference global{.reason = "x", .global = true};
  const Application counts{.amount = D("100"), .invoice_amount = D("100")};
  const Application reversed{.amount = D("7"), .reversed = true};
  const Application rejected{.amount = D("9"), .invoice_rejected = true};
  struct Case {
    std::string name;
    std::vector<Reference> refs;
    std::vector<Application> applications;
    UnappliedAmount want;
  };
  // One named reference without amount plus a global one: all 1000 taken, 0 left. Amounts 300 and
  // 200: 500 left. 300 and 100 written as UYU, then one counting application of 100: 500, with the
  // reversed 7 and rejected 9 left out. A USD reference, or two named without amounts: not known,
  // left zero.
  const Case cases[] = {
      {"one reference without amount takes it all", {Ref(EFactura, "A", 1), global}, {}, {D("0"), true}},
      {"amounts given", {Ref(EFactura, "A", 1, "300"), Ref(EFactura, "A", 2, "200")}, {}, {D("500"), true}},
      {"after applications",
       {Ref(EFactura, "A", 1, "300"), uyu_written},
       {counts, reversed, rejected},
       {D("500"), true}},
      {"a reference in another currency", {usd}, {}, {D("0"), false}},
      {"two without amounts", {Ref(EFactura, "A", 1), Ref(EFactura, "A", 2)}, {}, {D("0"), false}},
  };
  for (const auto& c : cases) {
    const UnappliedAmount got = Unapplied(pesos, c.refs, c.applications);
    EXPECT_EQ(got.known, c.want.known) << c.name;
    EXPECT_EQ(got.left, c.want.left) << c.name << ": " << got.left.String();
  }
}

TEST(WithApplications, OnlyCountingApplicationsCover) {
  // Remaining 1000 less collected 200 less the counting 100 and 200 gives 500 owed; the reversed
  // 50 and the 60 on a rejected collection are not counted, and untold_collections stays as it
  // was.
  const Balance before{.remaining = D("1000"), .collected = D("200"), .owed = D("800"), .untold_collections = 1};
  const std::vector<Application> applications = {
      {.amount = D("5"), .invoice_amount = D("100")},
      {.amount = D("5"), .invoice_amount = D("200")},
      {.amount = D("5"), .invoice_amount = D("50"), .reversed = true},
      {.amount = D("5"), .invoice_amount = D("60"), .collection_rejected = true},
  };
  const Balance got = before.WithApplications(applications);
  Balance want = before;
  want.applied = D("300");
  want.owed = D("500");
  EXPECT_EQ(got, want);
}

TEST(CheckApplication, Cases) {
  // The base case applies 100 USD of a 1000 USD collection to a peso invoice owing 9000, same
  // buyer, at 40.5 pesos per dollar.
  const Applicable usd_collection{.type = ETicket,
                                  .series = "A",
                                  .number = 5,
                                  .totals = Totals{.currency = "USD", .payable = D("1000"), .collection = true},
                                  .receptor = "12345672"};
  const Applicable peso_invoice{
      .type = EFactura, .series = "B", .number = 12, .totals = Totals{.payable = D("9000")}, .receptor = "12345672"};
  ApplicationCheck base{.collection = usd_collection,
                        .invoice = peso_invoice,
                        .unapplied = D("1000"),
                        .unapplied_known = true,
                        .balance = Balance{.owed = D("9000")},
                        .amount = D("100"),
                        .rate = D("40.5")};
  struct Case {
    std::string name;
    ApplicationCheck check;
    std::string covered;  // when it passes
    const base::Sentinel* named = nullptr;
    std::string message;
  };
  std::vector<Case> cases;
  // The pointer into cases is used at once, before the next push_back can move the elements.
  auto add = [&cases](std::string name, ApplicationCheck check) {
    cases.push_back(Case{.name = std::move(name), .check = std::move(check)});
    return &cases.back();
  };
  auto passes = [&](std::string name, ApplicationCheck check, std::string covered) {
    add(std::move(name), std::move(check))->covered = std::move(covered);
  };
  auto fails = [&](std::string name, ApplicationCheck check, const base::Sentinel& named, std::string message) {
    Case* c = add(std::move(name), std::move(check));
    c->named = &named;
    c->message = std::move(message);
  };

  // 100 × 40.5 = 4050, rounded to cents.
  passes("dollars to pesos", base, "4050.00");
  ApplicationCheck c = base;
  c.collection.totals.currency = "";
  c.invoice.totals.currency = "USD";
  c.rate = D("3");
  // 100 pesos / 3 = 33.3333… to 16 places, rounded to 33.33.
  passes("pesos to dollars divides to 16 places, then to cents", c, "33.33");
  // 0.01 / 40 = 0.00025, which is 0.00 at cents and is refused.
  c.amount = D("0.01");
  c.rate = D("40");
  fails("less than a cent", c, ErrNotApplicable,
        "the collection cannot be applied to it: 0.01 UYU at 40 covers less than a cent of e-Factura B-12");
  c.amount = D("100");
  // No rate between different currencies; the message asks for pesos per USD, the side that is not
  // in pesos.
  c.rate = D("0");
  fails("no rate", c, ErrNotApplicable,
        "the collection cannot be applied to it: e-Ticket A-5 is in UYU and e-Factura B-12 in USD: give the rate "
        "agreed with the buyer, in pesos per USD");
  c = base;
  // UYU written out and the invoice's empty currency both resolve to pesos.
  c.collection.totals.currency = "UYU";
  c.rate = D("40");
  fails("both in pesos with a rate", c, ErrNotApplicable,
        "the collection cannot be applied to it: e-Ticket A-5 and e-Factura B-12 are both in UYU: give no rate");
  c.rate = D("0");
  // Same currency returns the amount unconverted, so its literal keeps all three decimals.
  c.amount = D("10.000");
  passes("same currency: the amount itself", c, "10.000");
  c = base;
  c.invoice.totals.currency = "EUR";
  fails("no pesos on either side", c, ErrNotApplicable,
        "the collection cannot be applied to it: e-Ticket A-5 is in USD and e-Factura B-12 in EUR: an application "
        "converts only between pesos and another currency");
  c = base;
  // Not a collection and rejected: the kind is checked before rejection.
  c.collection.totals.collection = false;
  c.collection.rejected = true;
  fails("not a collection comes first", c, ErrNotApplicable,
        "the collection cannot be applied to it: e-Ticket A-5 is not a collection (cobranza): only a collection's "
        "payment is applied");
  c = base;
  c.collection.type = ERemito;
  fails("a collection on another type", c, ErrNotApplicable,
        "the collection cannot be applied to it: e-Remito A-5 is not a collection (cobranza): only a collection's "
        "payment is applied");
  c = base;
  c.invoice.totals.collection = true;
  fails("applied to a collection", c, ErrNotApplicable,
        "the collection cannot be applied to it: e-Factura B-12 is not an invoice: a collection is applied to an "
        "e-Ticket or an e-Factura");
  c = base;
  // Both rejected and different buyers: the collection's rejection is reported first, and
  // ErrRejected's message puts the CFE in front of the sentinel rather than after it.
  c.collection.rejected = true;
  c.invoice.rejected = true;
  c.invoice.receptor = "other";
  fails("rejected collection", c, ErrRejected, "e-Ticket A-5: DGI rejected it, so it is void");
  c.collection.rejected = false;
  fails("rejected invoice", c, ErrRejected, "e-Factura B-12: DGI rejected it, so it is void");
  c = base;
  // Both receptors empty still fail, since an empty receptor on the collection is refused
  // outright.
  c.collection.receptor = "";
  c.invoice.receptor = "";
  fails("no receptor", c, ErrNotApplicable,
        "the collection cannot be applied to it: e-Ticket A-5 is made out to \"\" and e-Factura B-12 to \"\": a "
        "payment is applied only to the same buyer's invoices");
  // Zero, a third decimal and a negative amount each fail; the expected text uses the Decimal's
  // own String.
  for (const char* amount : {"0", "0.001", "-1"}) {
    c = base;
    c.amount = D(amount);
    fails(std::string("amount ") + amount, c, ErrNotApplicable,
          std::string("the collection cannot be applied to it: the amount must be more than zero, with at most 2 "
                      "decimals, got ") +
              D(amount).String());
  }
  c = base;
  // Both the collection's left and the invoice's balance are unknown; only the first is reported,
  // since it is checked first.
  c.unapplied_known = false;
  c.balance.untold = 1;
  fails("left to apply unknown", c, ErrNotApplicable,
        "the collection cannot be applied to it: what e-Ticket A-5 has left to apply cannot be told: it references a "
        "CFE in another currency, or several without an amount for each");
  c = base;
  // 99.99 left against 100 taken; the message prints both with two decimals.
  c.unapplied = D("99.99");
  fails("more than left", c, ErrOverApplied,
        "the amount exceeds what is left: e-Ticket A-5 has 99.99 USD left to apply, and the application takes 100.00 "
        "USD");
  c.unapplied = D("100");
  // Exactly what is left passes that rule, so the next one, the invoice's untold collections,
  // fails.
  c.balance.untold_collections = 1;
  fails("what is owed unknown", c, ErrNotApplicable,
        "the collection cannot be applied to it: what e-Factura B-12 owes cannot be told: a note or a collection "
        "names it without saying how much of it");
  c = base;
  // Pesos on both sides: 50.01 against 50 owed fails, and exactly 50 passes and comes back as
  // given.
  c.collection.totals.currency = "";
  c.rate = D("0");
  c.amount = D("50.01");
  c.balance.owed = D("50");
  fails("more than owed", c, ErrOverApplied,
        "the amount exceeds what is left: e-Factura B-12 owes 50.00 UYU, and the application covers 50.01 UYU");
  c.amount = D("50");
  passes("exactly what is owed", c, "50");

  // A passing case compares the covered amount's literal text; a failing one compares the message
  // and requires its own sentinel and neither of the other two.
  for (const Case& k : cases) {
    auto got = CheckApplication(k.check);
    if (!k.named) {
      ASSERT_TRUE(got) << k.name << ": " << got.error().message();
      EXPECT_EQ(got->Literal(), k.covered) << k.name;
      continue;
    }
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().message(), k.message) << k.name;
    EXPECT_TRUE(base::Is(got.error(), *k.named)) << k.name;
    for (const base::Sentinel* other : {&ErrNotApplicable, &ErrOverApplied, &ErrRejected}) {
      if (other != k.named) {
        EXPECT_FALSE(base::Is(got.error(), *other)) << k.name;
      }
    }
  }
}

}  // namespace
}  // namespace tesk::cfe
