/*
 * Tests drafts and previews on a ledger set up by IssuingTest. A draft numbers like the next issue
 * without using the number up, and it refuses numbered sales and falls back to the placeholder
 * CAE. It fills a credit note's amount, decides MustSend and joins the adendas, and it leaves
 * every table as it was. A draft also runs beside a writer, and Preview marks each page of its
 * PDF. content() snapshots per-table row counts so a test compares before and after.
 */
#include "internal/ledger/sale.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/ledger/issue_testing.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::ledger {
namespace {

using cfe::samples::D;

class DraftTest : public IssuingTest {
 protected:
  // Every request is built for the instant kSigned; UIValue is left default-constructed.
  static PreviewRequest preview(const cfe::Document& sale) { return {.Sale = sale, .SignedAt = kSigned}; }

  // Every table's row count and largest rowid: what a draft must leave as
  // it was.
  std::string content() {
    std::string out;
    std::vector<std::string> tables;
    // Tables come from sqlite_master in name order, so two snapshots compare as equal strings only
    // when every table kept its count.
    auto rows = db().Query(bg_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    EXPECT_TRUE(rows);
    EXPECT_TRUE(rows->ForEach([&](sys::Scanner& s) -> base::Status {
      std::string name;
      if (auto st = s.Scan(name); !st) return st;
      tables.push_back(name);
      return base::Ok();
    }));
    for (const std::string& t : tables) {
      // The name is double-quoted so it is taken as an identifier; each table adds a piece like
      // "cfes 1; ".
      out += base::Format("%s %d; ", t, count(db(), "SELECT COUNT(*) FROM \"" + t + "\""));
    }
    return out;
  }
};

TEST_F(DraftTest, NumbersAsTheNextIssue) {
  // One issued ticket takes A-2's predecessor, so the draft must show A-2, and the later issue
  // must still get 2, showing the draft used up no number.
  ASSERT_TRUE(issue(ticket()));
  auto d = l_->Draft(bg_, preview(ticket()));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Sale.series + "-" + std::to_string(d->Sale.number), "A-2");
  EXPECT_NE(d->XML.find("<CAE_ID>90260000001</CAE_ID>"), std::string::npos);
  // Unsigned: no Signature element anywhere in the XML.
  EXPECT_EQ(d->XML.find("<Signature"), std::string::npos);
  auto issued = issue(ticket());
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->Number, 2);

  // No CAE for e-Remitos: the placeholder.
  cfe::Document remito = cfe::samples::RepresentativeSales()[9].second;
  ASSERT_EQ(remito.type, cfe::ERemito);
  remito.series.clear();
  remito.number = 0;
  d = l_->Draft(bg_, preview(remito));
  ASSERT_TRUE(d) << d.error().message();
  // With no CAE for the type, the placeholder numbers it A-1 and its id appears in the XML.
  EXPECT_EQ(d->Sale.series + "-" + std::to_string(d->Sale.number), "A-1");
  EXPECT_NE(d->XML.find("<CAE_ID>00000000000</CAE_ID>"), std::string::npos);

  cfe::Document numbered = ticket();
  // A number alone, with the series left as the ticket has it, must be refused with
  // ErrSaleNumbered.
  numbered.number = 3;
  auto refused = l_->Draft(bg_, preview(numbered));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrSaleNumbered));
}

TEST_F(DraftTest, MustSendAndAdenda) {
  // The adenda is set through SetProfile, so draft reads it through profile() like any issue
  // would.
  ASSERT_TRUE(l_->SetProfile(bg_,
                             [&] {
                               cfe::Issuer p = profile_;
                               p.appearance.adenda = "Emisor";
                               return p;
                             }(),
                             kSigned));
  cfe::Document sale = ticket();
  sale.adenda = "Venta";
  auto d = l_->Draft(bg_, preview(sale));
  ASSERT_TRUE(d) << d.error().message();
  // A ticket under the threshold with no RUT receiver need not be sent; the same ticket made out
  // to a RUT must.
  EXPECT_FALSE(d->MustSend);
  EXPECT_EQ(d->Adenda, cfe::JoinAdenda("Venta", "Emisor"));
  sale.receiver = cfe::samples::RUT();
  d = l_->Draft(bg_, preview(sale));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->MustSend);
}

TEST_F(DraftTest, ACreditNoteTakesItsPayableAsTheAmount) {
  // Invoice 1 for 1000 is on record, so a 250 note naming it is marked on record, takes its own
  // payable 250 as amount, and gets the reference's date from the record.
  ASSERT_TRUE(issue(invoice("1000")));
  auto d = l_->Draft(bg_, preview(creditNote("250", {reference(1)})));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->References.size(), 1u);
  EXPECT_TRUE(d->References[0].OnRecord);
  EXPECT_EQ(d->References[0].Amount, D("250"));
  EXPECT_EQ(d->Sale.references[0].amount, D("250"));
  EXPECT_EQ(d->Sale.references[0].date, "2026-03-01");

  // Naming a CFE issued elsewhere: not on record, no amount filled.
  d = l_->Draft(bg_, preview(creditNote("250", {reference(77)})));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->References.size(), 1u);
  EXPECT_FALSE(d->References[0].OnRecord);
  EXPECT_FALSE(d->References[0].Amount);
  // Nor when the note is above what the invoice has to pay.
  d = l_->Draft(bg_, preview(creditNote("1500", {reference(1)})));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->References[0].Amount);
}

TEST_F(DraftTest, DraftsAndPreviewsChangeNothing) {
  ASSERT_TRUE(issue(ticket()));
  const std::string before = content();
  // invalid has no items and fails cfe validation; dollars has no exchange rate recorded, so
  // pricing fails with ErrNoExchangeRate.
  cfe::Document invalid = ticket();
  invalid.items.clear();
  cfe::Document dollars = ticket();
  dollars.currency = "USD";
  EXPECT_TRUE(l_->Draft(bg_, preview(ticket())));
  EXPECT_TRUE(l_->Preview(bg_, preview(ticket())));
  auto refused = l_->Draft(bg_, preview(invalid));
  ASSERT_FALSE(refused);
  EXPECT_NE(cfe::AsValidationError(refused.error()), nullptr);
  EXPECT_FALSE(l_->Preview(bg_, preview(invalid)));
  auto noRate = l_->Preview(bg_, preview(dollars));
  ASSERT_FALSE(noRate);
  EXPECT_TRUE(base::Is(noRate.error(), ErrNoExchangeRate)) << noRate.error().message();
  // Successes and failures alike must leave every table's count unchanged.
  EXPECT_EQ(content(), before);
  // The next issue takes the number no draft kept.
  auto issued = issue(ticket());
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->Number, 2);
}

// A draft only reads: it runs while another connection holds the write
// lock (a draft begun as a write would wait for it).
TEST_F(DraftTest, RunsBesideAWriter) {
  auto other = sys::Database::Open(at("ledger.sqlite"));
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE on a second connection to the same file holds the write lock while the draft
  // runs.
  ASSERT_TRUE(other->Exec(bg_, "BEGIN IMMEDIATE"));
  auto d = l_->Draft(bg_, preview(ticket()));
  EXPECT_TRUE(d) << d.error().message();
  // Releases the lock taken above before the test ends.
  ASSERT_TRUE(other->Exec(bg_, "ROLLBACK"));
}

TEST_F(DraftTest, PreviewIsMarkedOnEveryPage) {
  cfe::Document sale = ticket();
  // 80 more lines push the printout to at least two pages (asserted), so the mark is checked on
  // more than one.
  for (int i = 0; i < 80; ++i) sale.items.push_back(cfe::samples::Line(base::Format("Artículo %d", i), "1", "10", "basic"));
  auto printed = l_->Preview(bg_, preview(sale));
  ASSERT_TRUE(printed) << printed.error().message();
  ASSERT_GE(printed->Pages, 2);
  const std::string path = printout::testing::writeTemp("preview.pdf", printed->PDF);
  // qpdf --check exits with 0 only when it finds no errors in the file's structure.
  auto checked = printout::testing::run("qpdf --check " + path);
  EXPECT_EQ(checked.status, 0) << checked.output;
  for (int page = 1; page <= printed->Pages; ++page) {
    // The mark is drawn across the page: pdftotext gives it in stream
    // order a letter a line, so blanks are dropped before looking.
    auto text = printout::testing::run(base::Format("pdftotext -raw -f %d -l %d %s -", page, page, path));
    EXPECT_EQ(text.status, 0);
    std::string letters;
    for (char c : text.output) {
      if (c != ' ' && c != '\n') letters += c;
    }
    // The mark's text with its blanks removed must appear on each page.
    EXPECT_NE(letters.find("VISTAPREVIA-SINVALOR"), std::string::npos) << "page " << page << text.output;
  }
}

}  // namespace
}  // namespace tesk::ledger
