/*
 * Tests the reads in issued.cpp against rows that the testing helpers insert directly (CFE,
 * sobres, receipts and verdicts), without going through issuing. The fixture's helpers record a
 * failed insert as a test failure and return id 0, so a test keeps running and fails at its own
 * checks. The tests cover state tallies, single reads with their errors, day listings, the to-do
 * lists, the first CFE and the stored form of rejection reasons.
 */
#include "internal/ledger/issued.hpp"

#include <gtest/gtest.h>

#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using testing::CFERow;

// 2 March 2026 in Montevideo, in the afternoon.
const base::Time kMarch2 = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);

class IssuedTest : public OpenLedgerTest {
 protected:
  // InsertCFE fills the fields left out of the row; the later tests rely on series "A" and XML
  // "<CFE/>".
  int64_t issue(const CFERow& row) {
    auto id = testing::InsertCFE(*l_, row);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // A sobre given no receipt stays live, so it counts as carrying its CFE to DGI.
  int64_t envelope(const std::vector<int64_t>& ids, std::string_view receipt = "") {
    auto id = testing::InsertEnvelope(*l_, ids);
    EXPECT_TRUE(id) << id.error().message();
    if (id && !receipt.empty()) {
      EXPECT_TRUE(testing::InsertEnvelopeReceipt(*l_, *id, receipt));
    }
    return id.value_or(0);
  }
  void verdict(int64_t cfe, int64_t env, std::string_view status, const std::vector<Rejection>& reasons = {}) {
    auto st = testing::InsertVerdict(*l_, cfe, env, status, reasons);
    EXPECT_TRUE(st) << st.error().message();
  }

  // This works for any record with ID, Type, Series and Number, so Issued and OutboundCandidate
  // lists compare as strings like "111 A-1".
  template <class Record>
  static std::vector<std::string> names(const std::vector<Record>& list) {
    std::vector<std::string> out;
    for (const Record& i : list) {
      out.push_back(CFERef{.ID = i.ID, .Type = i.Type, .Series = i.Series, .Number = i.Number}.String());
    }
    return out;
  }
};

// Trace: the 101 is not must-send, so it is report_only. f1 and f2 sit in a sobre without receipt,
// so they are awaiting 2. f3's only sobre has receipt 'BS', so it is to_send 1.
TEST_F(IssuedTest, TalliesCountADaysCFEByState) {
  issue({.Type = 101, .Number = 1, .SignedAt = kMarch2});
  const int64_t f1 = issue({.Type = 111, .Number = 1, .SignedAt = kMarch2, .MustSend = true});
  const int64_t f2 = issue({.Type = 111, .Number = 2, .SignedAt = kMarch2, .MustSend = true});
  const int64_t f3 = issue({.Type = 111, .Number = 3, .SignedAt = kMarch2, .MustSend = true});
  envelope({f1, f2});
  envelope({f3}, "BS");
  auto t = l_->Tallies(bg_, "2026-03-02");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (std::vector<Tally>{{.Type = 101, .ReportOnly = 1}, {.Type = 111, .ToSend = 1, .Awaiting = 2}}));

  // Sent again after the rejection (twice over): awaiting, once; verdicts
  // move them on.
  const int64_t again = envelope({f3});
  // A second live sobre for f3 checks that the DISTINCT in unsentJoin keeps it from being counted
  // twice.
  envelope({f3});
  // A verdict outranks sobre state: f1 becomes received and f2, with 'BE', becomes rejected. The
  // remaining Awaiting 1 is f3.
  verdict(f1, again, "AE");
  const int64_t received = envelope({f2}, "AS");
  verdict(f2, received, "BE");
  t = l_->Tallies(bg_, "2026-03-02");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<Tally>{{.Type = 101, .ReportOnly = 1},
                                    {.Type = 111, .Awaiting = 1, .Received = 1, .Rejected = 1}}));

  // A day with no CFE gives no rows, hence an empty list rather than zero tallies.
  t = l_->Tallies(bg_, "2026-03-03");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
}

TEST_F(IssuedTest, CFEReadsOneRecordWithItsXML) {
  cfe::Totals totals;
  totals.currency = "USD";
  totals.exchange_rate = base::Decimal::MustParse("40.123");
  totals.total = base::Decimal::MustParse("122.00");
  totals.payable = base::Decimal::MustParse("122.00");
  totals.lines = 2;
  const base::Time signedAt = base::FromCivil(2026, 3, 2, 15, 4, 5, 120000000, 0);
  // The XML holds an embedded NUL (length 12), which checks that the stored bytes come back whole.
  const int64_t id = issue({.Type = 111, .Series = "A", .Number = 12, .Key = "k2", .IssueDate = "2026-03-01",
                            .SignedAt = signedAt, .Totals = totals, .OverUI = true, .MustSend = true,
                            .XML = std::string("<CFE>\0</CFE>", 12), .Adenda = "Gracias", .EmisorAdenda = "Pie",
                            .Language = "en"});

  auto got = l_->CFE(bg_, 111, "A", 12);
  ASSERT_TRUE(got) << got.error().message();
  Issued want{.ID = id, .Type = 111, .Series = "A", .Number = 12, .IssueDate = "2026-03-01", .SignedAt = signedAt,
              .Totals = totals, .OverUIThreshold = true, .MustSend = true, .XML = std::string("<CFE>\0</CFE>", 12),
              .Key = "k2", .SaleAdenda = "Gracias", .EmisorAdenda = "Pie", .Language = "en"};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->Adenda(), "Gracias\nPie");
  std::string sha;
  auto byKey = issuedByKey(bg_, db(), "k2", &sha);
  ASSERT_TRUE(byKey);
  EXPECT_EQ(*byKey, want);
  // InsertCFE stores a hash of 64 zeros, which issuedByKey hands back through its out-parameter.
  EXPECT_EQ(sha, std::string(64, '0'));
  EXPECT_EQ((CFERef{.ID = id, .Type = 111, .Series = "A", .Number = 12}.String()), "111 A-12");

  auto missing = l_->CFE(bg_, 111, "A", 13);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchCFE));
  EXPECT_EQ(missing.error().message(), "no such CFE on record: e-Factura A-13");
  auto noKey = l_->CFEByKey(bg_, "k1");
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(base::Is(noKey.error(), ErrNoSuchCFE));
  EXPECT_EQ(noKey.error().message(), "no such CFE on record: no CFE was issued with key \"k1\"");

  // A stored row that does not read back ends the read.
  ASSERT_TRUE(db().Exec(bg_, "UPDATE cfes SET totals = '{' WHERE id = ?", id));
  // Totals of '{' fail to decode, so the read fails.
  EXPECT_FALSE(l_->CFE(bg_, 111, "A", 12));
  // The totals are repaired here so that only the bad signing time can fail this read.
  ASSERT_TRUE(db().Exec(bg_, "UPDATE cfes SET totals = '{}', signed_at = 'yesterday' WHERE id = ?", id));
  EXPECT_FALSE(l_->CFE(bg_, 111, "A", 12));
}

TEST_F(IssuedTest, SignedOnListsByMontevideoSigningDayWithoutXML) {
  // 01:30 UTC on 3 March is still 2 March in Montevideo.
  const int64_t late = issue({.Type = 101, .Number = 1, .IssueDate = "2026-03-05",
                              .SignedAt = base::FromCivil(2026, 3, 3, 1, 30, 0, 0, 0)});
  // 03:00 UTC on 3 March is already 3 March in Montevideo (UTC−3), so this CFE is left out.
  issue({.Type = 101, .Number = 2, .SignedAt = base::FromCivil(2026, 3, 3, 3, 0, 0, 0, 0)});
  const int64_t early = issue({.Type = 111, .Number = 1, .SignedAt = kMarch2, .MustSend = true});
  verdict(early, envelope({early}, "AS"), "AE");

  auto day = l_->SignedOn(bg_, "2026-03-02");
  ASSERT_TRUE(day) << day.error().message();
  ASSERT_EQ(day->size(), 2u);
  // The issue date 2026-03-05 differs from the listing day, which shows that listing goes by
  // signing day. Order is by id, and late was inserted first.
  EXPECT_EQ((*day)[0].ID, late);
  EXPECT_EQ((*day)[0].IssueDate, "2026-03-05");
  EXPECT_EQ((*day)[0].Verdict, "");
  EXPECT_EQ((*day)[1].ID, early);
  EXPECT_EQ((*day)[1].Verdict, "AE");
  for (const Listed& l : *day) EXPECT_EQ(l.XML, "");
}

TEST_F(IssuedTest, TheListsOfWhatIsLeftToDo) {
  const int64_t ticket = issue({.Type = 101, .Number = 1, .SignedAt = kMarch2});
  const int64_t sent = issue({.Type = 111, .Number = 1, .SignedAt = kMarch2, .MustSend = true});
  const int64_t bounced = issue({.Type = 111, .Number = 2, .SignedAt = kMarch2, .MustSend = true});
  const int64_t fresh = issue({.Type = 111, .Number = 3, .SignedAt = kMarch2, .MustSend = true});
  const int64_t rejected = issue({.Type = 111, .Number = 4, .SignedAt = kMarch2, .MustSend = true});
  const int64_t env = envelope({sent, rejected}, "AS");
  envelope({bounced}, "BS");
  verdict(sent, env, "AE");
  verdict(rejected, env, "BE", {{.Code = "E01", .Description = "Tipo y Nro de CFE ya fue utilizado", .Detail = ""}});
  (void)ticket;
  (void)fresh;

  // sent and rejected sit in a sobre with receipt 'AS'. bounced is only in a 'BS' sobre, and fresh
  // is in none, so only A-2 and A-3 remain. The ticket need not be sent.
  auto unsent = l_->Unsent(bg_);
  ASSERT_TRUE(unsent) << unsent.error().message();
  EXPECT_EQ(names(*unsent), (std::vector<std::string>{"111 A-2", "111 A-3"}));
  EXPECT_EQ((*unsent)[0].XML, "<CFE/>");

  // Only sent has verdict 'AE', so it is the only candidate. Recording it in outbound_cfes then
  // removes it.
  auto outbound = l_->OutboundCandidates(bg_);
  ASSERT_TRUE(outbound) << outbound.error().message();
  EXPECT_EQ(names(*outbound), std::vector<std::string>{"111 A-1"});
  ASSERT_TRUE(db().Exec(
      bg_, "INSERT INTO outbound_cfes (cfe_id, partner_ruc, skipped, recorded_at) VALUES (?, '210000000019', 'testing', 'x')",
      sent));
  outbound = l_->OutboundCandidates(bg_);
  ASSERT_TRUE(outbound);
  EXPECT_TRUE(outbound->empty());

  // rejected has 'BE', and bounced and fresh have no verdict, so the inner join and the status
  // test leave only A-1.
  auto received = l_->Received(bg_, 111, "2026-03-02");
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_EQ(names(*received), std::vector<std::string>{"111 A-1"});
  EXPECT_EQ((*received)[0].XML, "");

  auto status = l_->VerdictOf(bg_, rejected);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "BE");
  auto reasons = l_->VerdictReasons(bg_, rejected);
  ASSERT_TRUE(reasons) << reasons.error().message();
  EXPECT_EQ(*reasons,
            (std::vector<Rejection>{{.Code = "E01", .Description = "Tipo y Nro de CFE ya fue utilizado", .Detail = ""}}));

  // No verdict: the empty text and an empty list; a stored null reads as empty.
  status = l_->VerdictOf(bg_, fresh);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "");
  reasons = l_->VerdictReasons(bg_, fresh);
  ASSERT_TRUE(reasons);
  EXPECT_TRUE(reasons->empty());
  // This stores a JSON null directly, to check that it reads back as an empty list.
  ASSERT_TRUE(db().Exec(bg_, "UPDATE verdicts SET rejections = 'null' WHERE cfe_id = ?", sent));
  reasons = l_->VerdictReasons(bg_, sent);
  ASSERT_TRUE(reasons) << reasons.error().message();
  EXPECT_TRUE(reasons->empty());
}

TEST_F(IssuedTest, FirstIssued) {
  auto none = l_->FirstIssued(bg_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->First.has_value());
  EXPECT_EQ(none->Count, 0);

  // The first CFE recorded has number 5 and type 111, so "first" here follows row id only.
  const int64_t first = issue({.Type = 111, .Number = 5});
  issue({.Type = 101, .Number = 1});
  issue({.Type = 101, .Number = 2});
  auto got = l_->FirstIssued(bg_);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->First.has_value());
  EXPECT_EQ(got->First->ID, first);
  EXPECT_EQ(got->First->Number, 5);
  EXPECT_EQ(got->Count, 3);
}

TEST(Rejections, StoredAsAListWithCapitalisedKeys) {
  EXPECT_EQ(rejectionsJSON({}), "[]");
  const std::vector<Rejection> two = {{.Code = "E02", .Description = "Firma", .Detail = ""},
                                      {.Code = "E05", .Description = "Fecha", .Detail = "\"x\""}};
  const std::string text = rejectionsJSON(two);
  // The empty Detail is still written, and the quotes inside Detail are escaped.
  EXPECT_EQ(text,
            R"([{"Code":"E02","Description":"Firma","Detail":""},{"Code":"E05","Description":"Fecha","Detail":"\"x\""}])");
  auto back = readRejections(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
  // Malformed JSON is an error, not an empty list.
  EXPECT_FALSE(readRejections("{"));
}

}  // namespace
}  // namespace tesk::ledger
