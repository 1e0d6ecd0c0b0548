/*
 * Tests SearchItems on ledgers of signed e-Tickets recorded through the sale helper, which numbers
 * each ticket and lets a test amend its document or stored row. It also tests itemKey alone.
 * Bounds lowers the search's global limits for one test and puts the defaults back when it goes
 * out of scope.
 */
#include "internal/ledger/items.hpp"

#include <gtest/gtest.h>

#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using cfe::samples::Line;

// Lowers the search's bounds for one test.
class Bounds {
 public:
  Bounds(int64_t scan, int64_t shown) {
    itemsScanBound = scan;
    itemsShown = shown;
  }
  // The defaults come back even when an assertion ends the test early, and even for what a test
  // set directly, as itemsShown = 3 below.
  ~Bounds() {
    itemsScanBound = ItemsScanBound;
    itemsShown = ItemsShown;
  }
};

class ItemsTest : public OpenLedgerTest {
 protected:
  // Records a signed e-Ticket of `lines` numbered `number`; `change` may
  // amend the sale and `row` the stored row.
  int64_t sale(int64_t number, std::vector<cfe::Item> lines,
               const std::function<void(cfe::Document&)>& change = nullptr,
               const std::function<void(testing::CFERow&)>& row = nullptr) {
    cfe::Document d = cfe::samples::Ticket();
    d.number = number;
    d.items = std::move(lines);
    if (change) change(d);
    auto made = testing::SignedRow(cfe::samples::Emisor(), d, cfe::samples::SignedAt());
    EXPECT_TRUE(made) << made.error().message();
    // A failed sale returns id 0; the EXPECT above has already marked the test as failed.
    if (!made) return 0;
    // The receptor filter reads the row's ReceptorDocument column, so that column is set from the
    // document's receiver.
    if (d.receiver) made->ReceptorDocument = d.receiver->document;
    if (row) row(*made);
    auto id = testing::InsertCFE(*l_, *made);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  FoundItems search(std::string_view words, std::string_view receptor = "") {
    auto got = l_->SearchItems(bg_, words, receptor);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(FoundItems{});
  }
  static std::vector<std::string> names(const FoundItems& f) {
    std::vector<std::string> out;
    for (const InvoicedItem& i : f.Items) out.push_back(i.Line.name);
    return out;
  }
};

TEST_F(ItemsTest, ReadsTheNewestSalesAndShowsTheNewestItems) {
  Bounds bounds(5, 30);
  // Seven sales under a bound of five: sales 7 to 3 are read, and sales 2 and 1 are only counted.
  for (int64_t n = 1; n <= 7; ++n) sale(n, {Line("Item " + std::to_string(n), "1", "10", "basic")});
  FoundItems f = search("");
  EXPECT_EQ(f.Scanned, 5);
  EXPECT_EQ(f.NotScanned, 2);
  EXPECT_EQ(f.NotShown, 0);
  EXPECT_EQ(names(f), (std::vector<std::string>{"Item 7", "Item 6", "Item 5", "Item 4", "Item 3"}));
  EXPECT_EQ(f.Items[0].Last.Number, 7);
  EXPECT_EQ(f.Items[0].Last.SignedAt, cfe::samples::SignedAt());
  EXPECT_EQ(f.Items[0].Last.IssueDate, "2026-03-01");
  EXPECT_FALSE(f.Items[0].Last.Receptor);

  itemsShown = 3;
  // "item" matches every name, so only the new limit trims the list.
  f = search("item");
  EXPECT_EQ(names(f), (std::vector<std::string>{"Item 7", "Item 6", "Item 5"}));
  EXPECT_EQ(f.NotShown, 2);
}

TEST_F(ItemsTest, MergesTheLinesOfOneItem) {
  auto dollars = [](cfe::Document& d) {
    d.currency = "USD";
    d.exchange_rate = cfe::samples::D("40");
  };
  auto kilos = [](std::string name, std::string unit, std::string vat, std::string price) {
    cfe::Item i = Line(std::move(name), "1", price, std::move(vat));
    i.unit = std::move(unit);
    return i;
  };
  // Sale 1's Cafe meets sale 2's Café lines under one key, since unit, VAT and currency match.
  // Sale 2's CAFÉ adds no second count, and its minimum-rate line and sale 3's dollar line stay
  // separate items.
  sale(1, {kilos("Cafe", "kg", "basic", "90")});
  sale(2, {kilos("Café", "Kg ", "basic", "100"), kilos("CAFÉ", "kg", "basic", "100"),
           kilos("Café", "kg", "minimum", "100")});
  sale(3, {kilos("Café", "kg", "basic", "3")}, dollars);
  // The non-billable Redondeo is dropped as rounding; the basic one is kept as an ordinary item.
  sale(4, {Line("Redondeo", "1", "0.5", "non_billable"), Line("Redondeo", "1", "1", "basic"),
           Line("Té", "1", "50", "basic")},
       [](cfe::Document& d) { d.prices_include_vat = true; });

  FoundItems f = search("");
  ASSERT_EQ(f.Items.size(), 5u) << ::testing::PrintToString(names(f));
  EXPECT_EQ(f.Items[0].Line.name, "Redondeo");
  EXPECT_EQ(f.Items[0].Line.vat, "basic");
  EXPECT_TRUE(f.Items[0].PricesIncludeVAT);
  EXPECT_EQ(f.Items[1].Line.name, "Té");
  EXPECT_EQ(f.Items[2].Currency, "USD");
  EXPECT_EQ(f.Items[2].Times, 1);
  // Pesos, "kg" and basic: sales 2 (two lines, counted once) and 1; shown as
  // the newest sale writes it.
  EXPECT_EQ(f.Items[3].Line.name, "Café");
  EXPECT_EQ(f.Items[3].Line.unit_price, cfe::samples::D("100"));
  EXPECT_EQ(f.Items[3].Currency, "UYU");
  EXPECT_EQ(f.Items[3].Times, 2);
  EXPECT_EQ(f.Items[3].Last.Number, 2);
  EXPECT_FALSE(f.Items[3].PricesIncludeVAT);
  // The minimum rate's line is an item of its own.
  EXPECT_EQ(f.Items[4].Line.vat, "minimum");
  // The three Café items match; Scanned stays 4 because every sale is read whether or not its
  // lines match.
  f = search("CAFE");
  EXPECT_EQ(f.Items.size(), 3u);
  EXPECT_EQ(f.Scanned, 4);
}

TEST_F(ItemsTest, OnlySalesCount) {
  auto as = [](int type, bool collection) {
    return [=](testing::CFERow& r) {
      r.Type = type;
      r.Totals.collection = collection;
    };
  };
  auto buyer = [](cfe::Document& d) {
    d.type = cfe::EFactura;
    d.receiver = cfe::samples::RUT();
    d.receiver->name = "  Compras S.A. ";
  };
  // Type 102, a collection of type 111, type 181 and a sale DGI rejected ("BE") are all left out,
  // so only sales 5 and 6 are counted and NotScanned is 0.
  sale(1, {Line("Nota", "1", "1", "basic")}, nullptr, as(102, false));
  sale(2, {Line("Cobro", "1", "1", "basic")}, nullptr, as(111, true));
  sale(3, {Line("Remito", "1", "1", "basic")}, nullptr, as(181, false));
  const int64_t rejected = sale(4, {Line("Rechazada", "1", "1", "basic")});
  const int64_t accepted = sale(5, {Line("Aceptada", "1", "1", "basic")});
  sale(6, {Line("Esperando", "1", "1", "basic")}, buyer);
  auto env = testing::InsertEnvelope(*l_, {rejected, accepted});
  ASSERT_TRUE(env);
  ASSERT_TRUE(testing::InsertVerdict(*l_, rejected, *env, "BE"));
  ASSERT_TRUE(testing::InsertVerdict(*l_, accepted, *env, "AE"));

  FoundItems f = search("");
  EXPECT_EQ(names(f), (std::vector<std::string>{"Esperando", "Aceptada"}));
  EXPECT_EQ(f.Scanned, 2);
  EXPECT_EQ(f.NotScanned, 0);
  EXPECT_EQ(f.Items[0].Last.Verdict, "");
  EXPECT_EQ(f.Items[1].Last.Verdict, "AE");
  EXPECT_EQ(f.Items[0].Last.Receptor, (Receptor{.Document = "210000000019", .Name = "Compras S.A."}));

  // The spaced, punctuated RUC still finds sale 6 through its bare digits; another RUC finds none.
  f = search("", " 21.000.000.001-9 ");
  EXPECT_EQ(names(f), (std::vector<std::string>{"Esperando"}));
  EXPECT_EQ(search("", "210000000027").Scanned, 0);

  // Words of symbols only read nothing: a cancelled context would fail any read.
  const base::Context done = bg_.WithCancel();
  done.Cancel();
  auto none = l_->SearchItems(done, " ¡!¿? ", "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, FoundItems{});
}

TEST_F(ItemsTest, ASaleThatDoesNotReadBackEndsTheSearch) {
  // An XML that does not read back as a document fails the whole search, and the error names the
  // sale.
  sale(9, {Line("Item", "1", "1", "basic")}, nullptr, [](testing::CFERow& r) { r.XML = "<CFE/>"; });
  auto got = l_->SearchItems(bg_, "", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("the lines of e-Ticket A-9: ", 0), 0u) << got.error().message();
}

TEST(ItemKey, NamesWithoutLettersStayApart) {
  cfe::Item a = Line("***", "1", "1", "basic");
  cfe::Item b = Line(" *** ", "1", "1", "basic");
  cfe::Item c = Line("%%%", "1", "1", "basic");
  EXPECT_EQ(itemKey(a, "UYU"), itemKey(b, "UYU"));
  EXPECT_NE(itemKey(a, "UYU"), itemKey(c, "UYU"));
  // U+0001, "***", NUL, the empty unit, NUL, "basic", NUL and "UYU" make 15 bytes.
  EXPECT_EQ(itemKey(a, "UYU"), std::string("\x01***\0\0basic\0UYU", 15));
}

}  // namespace
}  // namespace tesk::ledger
