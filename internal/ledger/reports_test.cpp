/*
 * Tests the daily report operations on a ledger with the sample emisor. They cover reading a day's
 * entries, building and signing a report, sequence numbering by receipts, days held by CFE without
 * a verdict, refusals that write nothing, and stale and outdated reports through the kept day
 * numbers. Fixture helpers insert signed CFE, received envelopes, verdicts and a USD rate; each
 * test then builds at kReportAt and checks what the ledger stored.
 */
#include "internal/ledger/reports.hpp"

#include <gtest/gtest.h>

#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sign/testing.hpp"

namespace tesk::ledger {
namespace {

namespace st = sign::testing;
using base::Decimal;

// Stamps rows recorded after the report is built.
const base::Time kNow = base::FromCivil(2026, 3, 3, 12, 0, 0, 0, 0);
// Falls on kDay, so every CFE inserted with it counts for that day.
const base::Time kSigned = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
// The morning after kDay: kDay is over, while kReportAt's own day is not.
const base::Time kReportAt = base::FromCivil(2026, 3, 3, 10, 0, 0, 0, 0);
constexpr char kDay[] = "2026-03-02";

class ReportsTest : public SampleEmisorTest {
 protected:
  // A signed CFE of the day: an e-Ticket in pesos that need not be sent,
  // or an e-Factura in USD that must.
  int64_t insert(cfe::Type type, int64_t number) {
    // Only number and issue date change, so each call with a fresh number gives a distinct CFE of
    // kDay.
    const auto sales = cfe::samples::RepresentativeSales();
    cfe::Document sale = type == cfe::ETicket ? sales[0].second : sales[2].second;
    sale.number = number;
    sale.issue_date = kDay;
    auto row = testing::SignedRow(cfe::samples::Emisor(), sale, kSigned);
    EXPECT_TRUE(row) << row.error().message();
    if (!row) return 0;
    // Set on the signed row, so the e-Factura waits for a verdict and can hold the day.
    row->MustSend = type != cfe::ETicket;
    auto id = testing::InsertCFE(*l_, *row);
    EXPECT_TRUE(id) << id.error().message();
    // 0 on failure lets callers check the ids with ASSERT_TRUE.
    return id ? *id : 0;
  }

  // DGI received sobre of `cfe_ids`; gives its number.
  int64_t received(const std::vector<int64_t>& cfe_ids) {
    // The envelope and an "AS" receipt are inserted; the id is the one verdicts name.
    auto id = testing::InsertEnvelope(*l_, cfe_ids);
    EXPECT_TRUE(id);
    EXPECT_TRUE(testing::InsertEnvelopeReceipt(*l_, *id, "AS"));
    return *id;
  }

  // The day's e-Ticket, and two e-Facturas in USD DGI received: A-1
  // accepted, A-2 rejected.
  void mixedDay() {
    const int64_t ticket = insert(cfe::ETicket, 1);
    const int64_t accepted = insert(cfe::EFactura, 1);
    const int64_t rejected = insert(cfe::EFactura, 2);
    ASSERT_TRUE(ticket && accepted && rejected);
    // Both e-Facturas share one envelope; the "BE" verdict makes the second rejected, read as
    // annulled with its USD totals.
    const int64_t sobre = received({accepted, rejected});
    ASSERT_TRUE(testing::InsertVerdict(*l_, accepted, sobre, "AE"));
    ASSERT_TRUE(testing::InsertVerdict(*l_, rejected, sobre, "BE"));
  }

  void usdRate() {
    // The only rate recorded; USD entries convert with it, and a test without it fails with
    // ErrNoExchangeRate.
    auto n = l_->RecordExchangeRates(
        bg_, {{.Currency = "USD", .Date = "2026-02-27", .Rate = Decimal::MustParse("40.1"), .Source = "bcu"}}, kNow);
    ASSERT_TRUE(n) << n.error().message();
  }

  base::Result<ReportBuild> build(std::string_view date = kDay, bool allow_pending = false) {
    // Every build signs with st::Own() at kReportAt.
    return l_->BuildReport(bg_, date, st::Own(), kReportAt, allow_pending);
  }

  Report mustBuild(std::string_view date = kDay, bool allow_pending = false) {
    auto got = build(date, allow_pending);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    // A held or failed build is recorded as a failure and gives an empty Report, so the test can
    // go on.
    EXPECT_TRUE(got->Built.has_value());
    EXPECT_TRUE(got->HeldFor.empty());
    return got->Built.value_or(Report{});
  }

  void receipt(int64_t report_id, const std::string& status) {
    // A receipt without rejections or reception id and a fixed ack.
    auto st = l_->RecordReportReceipt(bg_, report_id, {.Status = status, .Ack = "<ACKRepDiario/>"}, kNow);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::optional<ReportState> latest(std::string_view date = kDay) {
    auto got = l_->LatestReport(bg_, date);
    EXPECT_TRUE(got) << got.error().message();
    // A failed read is recorded and turns into nullopt.
    return got ? *got : std::nullopt;
  }
};

TEST_F(ReportsTest, ADayCountsRejectedAndAnnulledNumbersAndTheRestInPesos) {
  // Recorded first so the USD e-Factura can be converted.
  usdRate();
  ASSERT_NO_FATAL_FAILURE(mixedDay());
  // Annulment of type 101, series A, number 7 on kDay, written straight to the table.
  ASSERT_TRUE(LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    auto in = tx.Exec(bg_,
                      "INSERT INTO annulments (type, series, number, annulled_on, reason, recorded_at) "
                      "VALUES (101, 'A', 7, ?, 'x', ?)",
                      kDay, stamp(kNow));
    if (!in) return base::Fail(in.error());
    return base::Ok();
  }));
  // Another day's CFE stays out.
  auto other = testing::InsertCFE(*l_, {.Number = 9, .SignedAt = kSigned + std::chrono::hours(24)});
  ASSERT_TRUE(other);

  auto stored = l_->CFE(bg_, cfe::EFactura, "A", 2);
  ASSERT_TRUE(stored);
  auto d = day(bg_, LedgerAccess::db(*l_), kDay, kReportAt);
  ASSERT_TRUE(d) << d.error().message();
  // Four entries: the ticket, both e-Facturas, then the annulled number.
  ASSERT_EQ(d->Entries.size(), 4u);
  EXPECT_TRUE(d->AwaitingVerdict.empty());
  const cfe::Summary& usd = d->Entries[1].summary;
  EXPECT_FALSE(d->Entries[1].annulled);
  EXPECT_EQ(usd.totals.currency, "UYU");
  // The converted total is the stored USD total times 40.1, rounded to 2 places, with currency
  // UYU.
  EXPECT_EQ(usd.totals.total, (stored->Totals.total * Decimal::MustParse("40.1")).Round(2));
  EXPECT_TRUE(d->Entries[2].annulled);
  EXPECT_EQ(d->Entries[2].summary.totals, stored->Totals);  // as stored, in USD
  EXPECT_TRUE(d->Entries[3].annulled);
  EXPECT_EQ(d->Entries[3].summary.number, 7);
  // An annulled number has no signing day.
  EXPECT_EQ(d->Entries[3].summary.signed_on, "");

  const Report r = mustBuild();
  EXPECT_EQ(r.Date, kDay);
  EXPECT_EQ(r.Sequence, 1);
  EXPECT_EQ(r.Used, 4);
  // 2 = the rejected e-Factura plus number 7.
  EXPECT_EQ(r.Annulled, 2);
  // The sequence is padded to two digits in the file name.
  EXPECT_EQ(r.FileName, "Rep_219999990016_20260302_01.xml");
  auto signed_ = l_->LatestSignedReport(bg_, kDay);
  ASSERT_TRUE(signed_);
  EXPECT_EQ(signed_->ID, r.ID);
  EXPECT_EQ(signed_->XML, r.XML);
  // rejected_known is 1: the one "BE" verdict of the day.
  EXPECT_EQ(count(db(), "SELECT rejected_known FROM reports"), 1);

  const std::string file = st::TempFile("report.xml", r.XML);
  // xmllint checks the report against the schema and xmlsec1 checks its signature; both read the
  // signed XML from the temp file.
  auto valid = st::Run("xmllint --nonet --noout --schema " + std::string(TESK_SOURCE_DIR) +
                       "/internal/xsd/schemas/cfe-v1.44.2/ReporteDiarioCFE.xsd " + file);
  EXPECT_EQ(valid.status, 0) << valid.output;
  auto verified = st::Run("xmlsec1 --verify --pubkey-cert-pem " + st::CertPEM(st::Own().Certificate()) + " " + file);
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(ReportsTest, OnlyAnAcceptedReportMovesTheSequenceOn) {
  EXPECT_FALSE(latest().has_value());
  auto none = l_->LatestSignedReport(bg_, "2026-03-05");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoReport));
  EXPECT_EQ(none.error().message(), "no report on record of 2026-03-05");

  // A day without CFE still reports.
  const Report first = mustBuild();
  // A day without CFE still builds with sequence 1 and no entries.
  EXPECT_EQ(first.Sequence, 1);
  EXPECT_EQ(first.Used, 0);
  EXPECT_EQ(latest(), (ReportState{.Sequence = 1}));
  // A "BR" receipt records the rejection but does not advance the sequence.
  receipt(first.ID, "BR");
  EXPECT_EQ(latest(), (ReportState{.Sequence = 1, .Status = "BR"}));
  // The write that records the rejection raises its alert.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'report_rejected' AND resolved_at IS NULL"), 1);

  // Rebuilt after the rejection, the report keeps sequence 1.
  const Report again = mustBuild();
  EXPECT_EQ(again.Sequence, 1);
  const ReportReceipt accepted{.Status = "AR",
                               .Rejections = {{.Code = "R01", .Description = "Obs", .Detail = "d"}},
                               .ReceptionID = 31,
                               .Ack = "<ACKRepDiario>ok</ACKRepDiario>"};
  ASSERT_TRUE(l_->RecordReportReceipt(bg_, again.ID, accepted, kNow));
  // A second receipt for the same report is refused, and the first stays as kept.
  auto second = l_->RecordReportReceipt(bg_, again.ID, {.Status = "BR", .Ack = "x"}, kNow);
  EXPECT_FALSE(second);
  auto kept = l_->ReportReceipt(bg_, again.ID);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, accepted);
  EXPECT_TRUE((*kept)->Received());
  // An unknown report id gives nullopt, not an error.
  auto missing = l_->ReportReceipt(bg_, 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // After "AR" the next build gets sequence 2, with no receipt yet, so an empty status.
  EXPECT_EQ(mustBuild().Sequence, 2);
  EXPECT_EQ(latest(), (ReportState{.Sequence = 2}));
}

TEST_F(ReportsTest, AMustSendCFEWithoutVerdictHoldsTheDay) {
  insert(cfe::ETicket, 1);  // need not be sent: holds nothing
  insert(cfe::EFactura, 5);
  usdRate();
  // Without allow_pending the e-Factura without a verdict holds the day and nothing is stored.
  auto held = build();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(held->Built.has_value());
  EXPECT_EQ(held->HeldFor, std::vector<std::string>{"111 A-5"});
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM reports"), 0);

  // allow_pending builds with both CFE and passes on the waiting one.
  const Report r = mustBuild(kDay, true);
  EXPECT_EQ(r.Used, 2);
  EXPECT_EQ(r.AwaitingVerdict, std::vector<std::string>{"111 A-5"});
}

TEST_F(ReportsTest, ARejectionAfterTheAcceptedReportMakesItStale) {
  usdRate();
  const int64_t id = insert(cfe::EFactura, 1);
  const int64_t sobre = received({id});
  // allow_pending is needed since the e-Factura has no verdict yet.
  const Report r = mustBuild(kDay, true);
  auto stale = l_->ReportStale(bg_, kDay);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);  // never accepted
  receipt(r.ID, "AR");
  stale = l_->ReportStale(bg_, kDay);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);

  // The "BE" verdict raises the day's rejected count from 0 to 1, past the accepted report's
  // rejected_known.
  ASSERT_TRUE(l_->RecordVerdicts(bg_, sobre, {{.Ordinal = 1, .Status = "BE"}}, "<ACKCFE/>", kNow));
  stale = l_->ReportStale(bg_, kDay);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(*stale);

  // Sequence 2 since sequence 1 was accepted; the rejected CFE now counts as annulled.
  const Report next = mustBuild();
  EXPECT_EQ(next.Sequence, 2);
  EXPECT_EQ(next.Annulled, 1);
  receipt(next.ID, "AR");
  // The newly accepted report knows the rejection, so it is not stale.
  stale = l_->ReportStale(bg_, kDay);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
}

TEST_F(ReportsTest, ADayThatCannotReportWritesNothing) {
  struct Case {
    std::string date, want;
  };
  // Both dates fail the day check, and the message quotes the date as given.
  const Case cases[] = {
      {"2026-13-01", "the day cannot make a valid daily report: date \"2026-13-01\" must be AAAA-MM-DD"},
      {"5/1/2026", "the day cannot make a valid daily report: date \"5/1/2026\" must be AAAA-MM-DD"},
  };
  for (const Case& c : cases) {
    auto got = build(c.date);
    ASSERT_FALSE(got) << c.date;
    EXPECT_TRUE(base::Is(got.error(), ErrReportInvalid));
    EXPECT_EQ(got.error().message(), c.want);
  }

  // A day that is not over in Montevideo when the report is signed.
  for (const std::string date : {"2026-03-03", "2026-03-04"}) {
    // kReportAt's own day and the day after are both refused with ErrDayNotOver alone.
    auto early = build(date);
    ASSERT_FALSE(early) << date;
    EXPECT_TRUE(base::Is(early.error(), ErrDayNotOver));
    EXPECT_FALSE(base::Is(early.error(), ErrReportInvalid));
  }
  // The message names the day after the requested date.
  EXPECT_EQ(build("2026-03-03").error().message(),
            "the day is not over yet: its report can be built from 2026-03-04 00:00 (Montevideo) on");

  // A day the report builder refuses.
  ASSERT_TRUE(testing::InsertCFE(*l_, {.Type = 199, .SignedAt = base::FromCivil(2026, 3, 1, 15, 0, 0, 0, 0)}));
  // A type 199 CFE on an earlier, finished day is refused by the builder; only the message prefix
  // is checked.
  auto refused = build("2026-03-01");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrReportInvalid));
  EXPECT_EQ(refused.error().message().rfind("the day cannot make a valid daily report: CFE ", 0), 0u)
      << refused.error().message();

  // A CFE in USD without a fiscal rate leaves the day for later.
  const int64_t id = insert(cfe::EFactura, 1);
  // No rate is recorded in this test, so converting the USD e-Factura fails while the day is read,
  // and the failed write stores no report.
  received({id});
  auto got = build(kDay, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoExchangeRate)) << got.error().message();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM reports"), 0);
}

// A report keeps what it says of its day's numbers; the day gaining a CFE,
// an annulled number or a rejection since makes it outdated, and, once DGI
// accepted it, stale.
TEST_F(ReportsTest, AReportOfPartOfItsDayIsOutdated) {
  // A failed read is recorded and counts as not outdated.
  auto outdated = [&] {
    auto got = l_->LatestReportOutdated(bg_, kDay);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(false);
  };
  auto numbers = [&] {
    std::string text;
    // The latest stored report's numbers text.
    EXPECT_TRUE(db().QueryRow(bg_, "SELECT numbers FROM reports ORDER BY id DESC LIMIT 1").Scan(text));
    return text;
  };
  EXPECT_FALSE(outdated());  // no report
  ASSERT_TRUE(insert(cfe::ETicket, 1));
  const Report first = mustBuild();
  // One ticket: listed 1, annulled 0.
  EXPECT_EQ(numbers(), "101 A 1 0");
  EXPECT_EQ(reportNumbers(first.XML), "101 A 1 0");
  EXPECT_FALSE(outdated());

  ASSERT_TRUE(insert(cfe::ETicket, 4));
  // Ticket 4 came after the build, so the day's text differs. Once accepted, the report is stale
  // even with no rejection, through numbersDiffer.
  EXPECT_TRUE(outdated());
  receipt(first.ID, "AR");
  auto stale = l_->ReportStale(bg_, kDay);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(*stale);

  const Report second = mustBuild();
  EXPECT_EQ(second.Sequence, 2);
  // Two tickets listed, and reportNumbers of the stored XML gives the same text.
  EXPECT_EQ(numbers(), "101 A 2 0");
  EXPECT_EQ(reportNumbers(second.XML), numbers());
  EXPECT_FALSE(outdated());
  receipt(second.ID, "AR");
  stale = l_->ReportStale(bg_, kDay);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);

  ASSERT_TRUE(LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    auto in = tx.Exec(bg_,
                      "INSERT INTO annulments (type, series, number, annulled_on, reason, recorded_at) "
                      "VALUES (101, 'A', 7, ?, 'x', ?), (101, 'A', 8, ?, 'x', ?)",
                      kDay, stamp(kNow), kDay, stamp(kNow));
    if (!in) return base::Fail(in.error());
    return base::Ok();
  }));
  // Annulled numbers 7 and 8 make listed 4 and annulled 2, so the report is outdated again.
  EXPECT_TRUE(outdated());
  const Report third = mustBuild();
  EXPECT_EQ(numbers(), "101 A 4 2");
  EXPECT_EQ(reportNumbers(third.XML), numbers());
  // Truncated XML does not parse and gives nullopt.
  EXPECT_EQ(reportNumbers("<Reporte"), std::nullopt);
}


// Each day's numbers are kept as rows are added and filled once for a
// ledger made before they were; both agree with a count of the rows.
TEST_F(ReportsTest, TheDaysNumbersAreKeptAsRowsAreAdded) {
  // Recounts each date, type and series straight from cfes, their "BE" verdicts and annulments.
  const std::string recount =
      "SELECT date, type, series, SUM(cfes), SUM(rejected), SUM(annulled) FROM ("
      " SELECT c.signed_on AS date, c.type AS type, c.series AS series, 1 AS cfes,"
      "  (SELECT COUNT(*) FROM verdicts v WHERE v.cfe_id = c.id AND v.status = 'BE') AS rejected, 0 AS annulled"
      " FROM cfes c"
      " UNION ALL SELECT annulled_on, type, series, 0, 0, 1 FROM annulments)"
      " GROUP BY date, type, series ORDER BY date, type, series";
  const std::string kept =
      "SELECT date, type, series, cfes, rejected, annulled FROM day_numbers ORDER BY date, type, series";
  // Formats each row as one line so the two queries compare as text.
  auto rows = [&](const std::string& sql) {
    std::string out;
    auto r = db().Query(bg_, sql);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return out;
    EXPECT_TRUE(r->ForEach([&](sys::Scanner& s) -> base::Status {
      std::string date, series;
      int64_t type = 0, cfes = 0, rejected = 0, annulled = 0;
      if (auto st = s.Scan(date, type, series, cfes, rejected, annulled); !st) return st;
      out += base::Format("%s %d %s %d %d %d\n", date, type, series, cfes, rejected, annulled);
      return base::Ok();
    }));
    return out;
  };

  ASSERT_NO_FATAL_FAILURE(mixedDay());
  // A CFE the next day, and an annulment on another date in series B, must stay out of kDay's
  // counts.
  ASSERT_TRUE(testing::InsertCFE(*l_, {.Number = 9, .SignedAt = kSigned + std::chrono::hours(24)}));
  ASSERT_TRUE(db().Exec(bg_,
                        "INSERT INTO annulments (type, series, number, annulled_on, reason, recorded_at) VALUES "
                        "(101, 'A', 7, '2026-03-02', 'x', 'now'), (101, 'B', 1, '2026-03-05', 'x', 'now')"));
  const std::string expected =
      "2026-03-02 101 A 1 0 1\n2026-03-02 111 A 2 1 0\n2026-03-03 101 A 1 0 0\n2026-03-05 101 B 0 0 1\n";
  EXPECT_EQ(rows(recount), expected);
  EXPECT_EQ(rows(kept), expected);
  auto text = dayNumbers(bg_, db(), kDay);
  ASSERT_TRUE(text);
  // 101 A lists 1 CFE plus 1 annulled number with 1 annulled; 111 A lists 2 with its rejection
  // counted as annulled.
  EXPECT_EQ(*text, "101 A 2 1; 111 A 2 1");
  auto rejectedThen = rejectedOn(bg_, db(), kDay);
  ASSERT_TRUE(rejectedThen);
  // One "BE" verdict among the CFE signed on kDay.
  EXPECT_EQ(*rejectedThen, 1);

  // As a ledger of the version before them (what later versions added
  // taken out too): the migration fills them again.
  ASSERT_TRUE(db().Exec(bg_,
                        "DROP TRIGGER day_numbers_issued; DROP TRIGGER day_numbers_rejected; "
                        "DROP TRIGGER day_numbers_annulled; DROP TABLE day_numbers; "
                        "ALTER TABLE cfes DROP COLUMN signer_serial; DROP TRIGGER inbound_unanswered_received; "
                        "DROP TRIGGER inbound_unanswered_answered; DROP TABLE inbound_unanswered; "
                        "DROP TABLE envelopes_unanswered; ALTER TABLE alerts DROP COLUMN settled_at; "
                        "PRAGMA user_version = 26"));
  // With day_numbers, its triggers and later columns dropped and user_version lowered, Migrate
  // runs the later steps again and refills day_numbers from the rows.
  auto st = sys::Migrate(db(), schema());
  ASSERT_TRUE(st) << st.error().message();
  // The refilled table matches the recount.
  EXPECT_EQ(rows(kept), expected);
}

}  // namespace
}  // namespace tesk::ledger
