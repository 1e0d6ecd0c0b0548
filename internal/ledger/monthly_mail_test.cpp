/*
 * Checks the monthly mail log and the month's reads against a real ledger. Rows are set up with
 * the testing helpers or with raw SQL through LedgerAccess::write, and then read back through the
 * Ledger methods. The mail tests cover how an attempt is stored, whether sent or failed, and how
 * marks are replaced or dropped. The material tests cover which issued and received CFE a range or
 * an id list returns, and in what order.
 */
#include "internal/ledger/monthly_mail.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/exchange/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using MonthlyMailTest = OpenLedgerTest;

TEST_F(MonthlyMailTest, AttemptsReadBackAsRecorded) {
  // MessageID is set beside a Failure to show that rowOf drops it.
  const MonthlyMail failed{.Month = "2026-03",
                           .Final = true,
                           .RequestedBy = "schedule",
                           .Recipients = {"contador@estudio.com.uy", "otro@estudio.com.uy"},
                           .Detail = "summary and spreadsheet",
                           .TriedAt = base::FromCivil(2026, 4, 1, 10, 0, 0, 120000000, 0),
                           .MessageID = "ignored",
                           .Failure = "SES: throttled"};
  const MonthlyMail sent{.Month = "2026-03",
                         .RequestedBy = "ana@empresa.com.uy",
                         .Detail = "summary",
                         .TriedAt = base::FromCivil(2026, 4, 1, 11, 0, 0, 0, 0),
                         .MessageID = "0100018e-abc"};
  // A different month, so reading one month must leave it out.
  const MonthlyMail other{.Month = "2026-02", .RequestedBy = "schedule", .MessageID = "x"};
  // No mark is passed, so each call inserts; on a fresh ledger the rows get ids 1, 2 and 3 in this
  // order, making `sent` row 2.
  for (const MonthlyMail& m : {failed, sent, other}) ASSERT_TRUE(l_->RecordMonthlyMail(bg_, m));

  // A failure is stored without a message id, a mail sent without a failure.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM monthly_mails WHERE (message_id IS NULL) = (failure IS NULL)"), 0);
  std::string recipients;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT recipients FROM monthly_mails WHERE id = 2").Scan(recipients));
  // `sent` names no recipients, so rowOf stores the literal null.
  EXPECT_EQ(recipients, "null");

  auto march = l_->MonthlyMails(bg_, "2026-03");
  ASSERT_TRUE(march) << march.error().message();
  ASSERT_EQ(march->size(), 2u);
  // The MessageID given beside the failure was not stored, so it reads back empty.
  MonthlyMail want = failed;
  want.MessageID = "";
  EXPECT_EQ((*march)[0], want);
  EXPECT_FALSE((*march)[0].Sent());
  EXPECT_EQ((*march)[1], sent);
  EXPECT_TRUE((*march)[1].Sent());
}

// A mark becomes the attempt in its place, keeping the order recorded, or
// is taken away leaving the others as they were.
TEST_F(MonthlyMailTest, AMarkBecomesTheAttemptOrGoesAway) {
  const MonthlyMail mark{.Month = "2026-03",
                         .Final = true,
                         .RequestedBy = "schedule",
                         .Recipients = {"contador@estudio.com.uy"},
                         .TriedAt = base::FromCivil(2026, 4, 1, 10, 0, 0, 0, 0),
                         .Failure = "may have gone: handed over"};
  // The same mark is inserted twice. The first copy is later replaced by the real attempt and the
  // second is dropped.
  auto first = l_->MarkMonthlyMail(bg_, mark);
  ASSERT_TRUE(first) << first.error().message();
  auto second = l_->MarkMonthlyMail(bg_, mark);
  ASSERT_TRUE(second);
  MonthlyMail sent = mark;
  sent.Failure.clear();
  sent.MessageID = "0100018e-abc";
  // Passing the first mark updates that row in place, so it stays ahead of the second mark in id
  // order.
  ASSERT_TRUE(l_->RecordMonthlyMail(bg_, sent, std::nullopt, *first));
  auto march = l_->MonthlyMails(bg_, "2026-03");
  ASSERT_TRUE(march);
  // The second mark still carries its "may have gone" failure text.
  EXPECT_EQ(*march, (std::vector<MonthlyMail>{sent, mark}));

  ASSERT_TRUE(l_->DropMonthlyMail(bg_, *second));
  march = l_->MonthlyMails(bg_, "2026-03");
  ASSERT_TRUE(march);
  EXPECT_EQ(*march, std::vector<MonthlyMail>{sent});
}

TEST_F(MonthlyMailTest, TriedAtThatDoesNotReadFails) {
  // Raw SQL is used because rowOf would never store an unreadable tried_at.
  ASSERT_TRUE(LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(bg_,
                     "INSERT INTO monthly_mails (month, final, requested_by, recipients, detail, tried_at, message_id) "
                     "VALUES ('2026-03', 0, 'schedule', 'null', '', 'yesterday', '')");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }));
  // One unreadable row makes the whole month's read fail.
  EXPECT_FALSE(l_->MonthlyMails(bg_, "2026-03"));
}

class MonthMaterialTest : public SampleEmisorTest {};

TEST_F(MonthMaterialTest, IssuedBetweenKeepsTheRejected) {
  // Numbers 2 and 3 share one day, so a single-day range must return both.
  auto ids = testing::InsertCFEs(*l_, {{.Number = 1, .IssueDate = "2026-03-01", .XML = "<CFE n=\"1\"/>"},
                                       {.Number = 2, .IssueDate = "2026-03-02", .XML = "<CFE n=\"2\"/>"},
                                       {.Number = 3, .IssueDate = "2026-03-02", .XML = "<CFE n=\"3\"/>"},
                                       {.Number = 4, .IssueDate = "2026-03-03", .XML = "<CFE n=\"4\"/>"}});
  ASSERT_TRUE(ids) << ids.error().message();
  // Both CFE of that day go in one accepted envelope; one gets verdict "BE", which
  // Correction::Effect treats as rejected, and the other "AE".
  auto env = testing::InsertEnvelope(*l_, {(*ids)[1], (*ids)[2]});
  ASSERT_TRUE(env);
  ASSERT_TRUE(testing::InsertEnvelopeReceipt(*l_, *env, "AS"));
  ASSERT_TRUE(testing::InsertVerdict(*l_, (*ids)[1], *env, "BE"));
  ASSERT_TRUE(testing::InsertVerdict(*l_, (*ids)[2], *env, "AE"));

  // First equal to last selects one day. Its result keeps the "BE" CFE and carries each CFE's XML.
  auto day = l_->IssuedBetween(bg_, "2026-03-02", "2026-03-02");
  ASSERT_TRUE(day) << day.error().message();
  ASSERT_EQ(day->size(), 2u);
  EXPECT_EQ((*day)[0].Number, 2);
  EXPECT_EQ((*day)[0].Verdict, "BE");
  EXPECT_EQ((*day)[0].XML, "<CFE n=\"2\"/>");
  EXPECT_EQ((*day)[1].Verdict, "AE");
  auto month = l_->IssuedBetween(bg_, "2026-03-01", "2026-03-31");
  ASSERT_TRUE(month);
  EXPECT_EQ(month->size(), 4u);
}

TEST_F(MonthMaterialTest, EachIssuedBetweenReadsTheColumnsOneRowAtATime) {
  testing::CFERow named{.Number = 1, .IssueDate = "2026-03-02", .XML = "<CFE/>"};
  named.Totals.payable = base::Decimal::MustParse("12.5");
  named.MustSend = true;
  named.ReceptorName = "Ana";
  // The signed name differs from ReceptorName, with spaces, to show which column MonthCFE reads.
  named.ReceptorSignedName = " Ana ";
  named.ReceptorSignedDocument = "1234567-8";
  // Number 3 falls after the range, so only two rows come back.
  auto ids = testing::InsertCFEs(*l_, {named, {.Number = 2, .IssueDate = "2026-03-31"},
                                       {.Number = 3, .IssueDate = "2026-04-01"}});
  ASSERT_TRUE(ids) << ids.error().message();
  auto env = testing::InsertEnvelope(*l_, {(*ids)[0]});
  ASSERT_TRUE(env);
  ASSERT_TRUE(testing::InsertVerdict(*l_, (*ids)[0], *env, "AE"));

  std::vector<MonthCFE> got;
  auto st = l_->EachIssuedBetween(bg_, "2026-03-01", "2026-03-31", [&](MonthCFE& c) -> base::Status {
    got.push_back(c);
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(got.size(), 2u);
  // The signed name is read untrimmed, spaces included, and the verdict comes through the LEFT
  // JOIN.
  EXPECT_EQ(got[0], (MonthCFE{.ID = (*ids)[0], .Type = cfe::ETicket, .Series = "A", .Number = 1, .IssueDate = "2026-03-02",
                              .Totals = named.Totals, .MustSend = true, .Verdict = "AE",
                              .ReceptorName = " Ana ", .ReceptorDocument = "1234567-8"}));
  EXPECT_EQ(got[1].Number, 2);
  // The three strings join to "" only if each is empty, as COALESCE makes them for an unsigned,
  // unjudged CFE.
  EXPECT_EQ(got[1].Verdict + got[1].ReceptorName + got[1].ReceptorDocument, "");
  EXPECT_EQ(got[1].Totals, cfe::Totals{});
  // The caller's error ends the read.
  int calls = 0;
  // A callback that fails on the first row ends the walk after one call.
  st = l_->EachIssuedBetween(bg_, "2026-03-01", "2026-03-31", [&](MonthCFE&) -> base::Status {
    ++calls;
    return base::Fail(base::Error("enough"));
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 1);

  // The same rows by id, in the order asked, an unknown id skipped.
  const int64_t asked[] = {(*ids)[2], 999, (*ids)[0]};
  std::vector<MonthCFE> byID;
  st = l_->EachIssuedByID(bg_, asked, [&](MonthCFE& c) -> base::Status {
    byID.push_back(c);
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(byID.size(), 2u);
  EXPECT_EQ(byID[0].Number, 3);
  EXPECT_EQ(byID[1], got[0]);
}

TEST_F(MonthMaterialTest, ReceivedBetweenOnlyFromSobresReceived) {
  const auto& creds = exchange::testing::CredsOf("219999990016");
  exchange::Envelope env{.issuer_ruc = "219999990016", .issuer_id = 3};
  // One received CFE is dated inside the range and one after it; only the first may count.
  for (int i = 1; i <= 2; ++i) {
    env.cfes.push_back(exchange::Received{.ordinal = i,
                                          .xml = "<CFE n=\"" + std::to_string(i) + "\"/>",
                                          .type = cfe::EFactura,
                                          .series = "A",
                                          .number = i,
                                          .issue_date = i == 1 ? "2026-03-05" : "2026-04-01",
                                          .issuer_ruc = "219999990016",
                                          .total = "10"});
  }
  const base::Time at = base::FromCivil(2026, 4, 2, 12, 0, 0, 0, 0);
  ASSERT_TRUE(l_->ReceiveEnvelope(bg_, {.XML = "<a/>", .Envelope = &env, .At = at, .Credentials = &creds}));
  // A CFE kept under a sobre rejected on reception never counts.
  ASSERT_TRUE(LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    for (auto sql : {"INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, "
                     "rejections) VALUES ('219999990016', 4, 'x', x'', '2026-04-02T12:00:00Z', 'BS', '[]')",
                     "INSERT INTO inbound_cfes (envelope_id, ordinal, issuer_ruc, type, series, number, issue_date, "
                     "signed_at, total, xml) VALUES (2, 1, '219999990016', 111, 'A', 9, '2026-03-06', '', '10', "
                     "x'')"}) {
      auto r = tx.Exec(bg_, sql);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  }));

  // Only the in-range CFE of the 'AS' envelope comes back, with its XML.
  auto march = l_->ReceivedBetween(bg_, "2026-03-01", "2026-03-31");
  ASSERT_TRUE(march) << march.error().message();
  ASSERT_EQ(march->size(), 1u);
  EXPECT_EQ((*march)[0].Number, 1);
  EXPECT_EQ((*march)[0].XML, "<CFE n=\"1\"/>");
}

}  // namespace
}  // namespace tesk::ledger
