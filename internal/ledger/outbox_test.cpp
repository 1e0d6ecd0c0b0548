/*
 * Tests the outbox methods of Ledger on a sample emisor's database. The fixture writes received
 * envelopes, outbox rows (optionally already sent by mail under a message id) and outbound_cfes
 * placements directly through LedgerAccess::write. The tests then check DueOutbox with a 50-minute
 * retry, the mark and unmark bracket around a try, mail reports on deliveries and on outbox mails,
 * and sobreCFENames. Every time is counted from kNow.
 */
#include "internal/ledger/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using std::chrono::minutes;
using ::testing::HasSubstr;

// The partner RUC used for every envelope, outbox row and placement; it appears in the alert
// messages about outbox mails.
constexpr char kPartner[] = "219999990016";
// The tests' reference time, 14:00 UTC. A try recorded 50 minutes later reads back as 14:50:00Z.
const base::Time kNow = base::FromCivil(2026, 3, 5, 14, 0, 0, 0, 0);

class OutboxTest : public SampleEmisorTest {
 protected:
  // A received sobre stored with `status`, come by `channel` from `from`.
  int64_t inbound(std::string_view status = "AS", std::string_view channel = "ws", std::string_view from = "") {
    // Incrementing issuerID_ gives each inserted envelope its own issuer id.
    auto id = testing::InsertReceivedEnvelope(*l_, kPartner, ++issuerID_, status, channel, from);
    EXPECT_TRUE(id) << id.error().message();
    // The EXPECT reports a failed insert, and value_or(0) lets the test go on with id 0.
    return id.value_or(0);
  }
  // An outbox row of `kind`, answering `envelope` (0: none).
  int64_t queued(std::string_view kind, int64_t envelope = 0, std::string_view messageID = "") {
    int64_t id = 0;
    auto st = LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      return tx.QueryRow(bg_,
                         "INSERT INTO exchange_outbox (kind, partner_ruc, envelope_id, xml, file_name, created_at, "
                         "sent_at, sent_to, message_id) VALUES (?, ?, ?, x'3c612f3e', 'f.xml', '2026-03-05T10:00:00Z', "
                         "?, ?, ?) RETURNING id",
                         kind, kPartner, envelope == 0 ? sys::SqlArg(nullptr) : sys::SqlArg(envelope),
                         messageID.empty() ? sys::SqlArg(nullptr) : sys::SqlArg("2026-03-05T11:00:00Z"),
                         messageID.empty() ? sys::SqlArg(nullptr) : sys::SqlArg("mailto:cfe@partner.example"),
                         messageID.empty() ? sys::SqlArg(nullptr) : sys::SqlArg(messageID))
          .Scan(id);
    });
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }
  // CFE `cfes` placed in outbox sobre `sobre`, in order.
  void place(int64_t sobre, const std::vector<int64_t>& cfes) {
    auto st = LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      for (size_t i = 0; i < cfes.size(); ++i) {
        auto res = tx.Exec(bg_,
                           "INSERT INTO outbound_cfes (cfe_id, partner_ruc, outbox_id, ordinal, recorded_at) VALUES "
                           "(?, ?, ?, ?, '2026-03-05T10:00:00Z')",
                           cfes[i], kPartner, sobre, static_cast<int64_t>(i + 1));
        if (!res) return base::Fail(res.error());
      }
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // Every check uses a 50-minute retryAfter and keeps only the ids, in DueOutbox's order.
  std::vector<int64_t> dueIDs(base::Time now) {
    auto due = l_->DueOutbox(bg_, now, minutes(50));
    EXPECT_TRUE(due) << due.error().message();
    std::vector<int64_t> ids;
    for (const auto& o : due.value_or(std::vector<OutboxItem>{})) ids.push_back(o.ID);
    return ids;
  }
  // Formats each open alert as "kind | subject | message".
  std::vector<std::string> alerts() {
    auto open = l_->OpenAlerts(bg_);
    EXPECT_TRUE(open);
    std::vector<std::string> out;
    for (const auto& a : *open) out.push_back(a.Kind + " | " + a.Subject + " | " + a.Message);
    return out;
  }
  int64_t issuerID_ = 0;
};

// One "AS" and one "BS" envelope come by mail. The "BS" one names a sender, but that sender must
// not come back as SenderMail.
TEST_F(OutboxTest, DueRowsAndTheirTries) {
  const int64_t mailAS = inbound("AS", "mail", "from@partner.example");
  const int64_t mailBS = inbound("BS", "mail", "forger@evil.example");
  const int64_t a = queued("envelope_ack", mailAS);
  const int64_t b = queued("cfe_ack", mailBS);
  const int64_t c = queued("sobre");

  auto due = l_->DueOutbox(bg_, kNow, minutes(50));
  ASSERT_TRUE(due) << due.error().message();
  ASSERT_EQ(due->size(), 3u);
  EXPECT_EQ((*due)[0], (OutboxItem{.ID = a, .Kind = "envelope_ack", .EnvelopeID = mailAS, .PartnerRUC = kPartner,
                                   .XML = "<a/>", .FileName = "f.xml", .Channel = "mail",
                                   .SenderMail = "from@partner.example"}));
  // A sobre that failed its checks could name anyone: its sender is no route.
  EXPECT_EQ((*due)[1].Channel, "mail");
  EXPECT_EQ((*due)[1].SenderMail, "");
  EXPECT_EQ((*due)[2].Channel, "ws");
  EXPECT_EQ((*due)[2].EnvelopeID, 0);

  // a fails and is counted (attempts 1), b is given up and never due again, and c succeeds and is
  // never due again.
  ASSERT_TRUE(l_->RecordAnswerAttempt(bg_, a, {.SentTo = "https://p/ws", .Failure = "timed out"}, kNow));
  ASSERT_TRUE(l_->RecordAnswerAttempt(bg_, b, {.Failure = "2001 no", .GivenUp = true}, kNow));
  ASSERT_TRUE(l_->RecordAnswerAttempt(bg_, c, {.SentTo = "mailto:x@p", .MessageID = "m-1"}, kNow));
  // All three were tried at 14:00, so at +49 minutes none is due, and at +50 only a, the failed
  // one, is due.
  EXPECT_EQ(dueIDs(kNow + minutes(49)), std::vector<int64_t>{});
  EXPECT_EQ(dueIDs(kNow + minutes(50)), std::vector<int64_t>{a});

  std::string failure, sentTo;
  int64_t attempts = 0;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT attempts, failure, sent_to FROM exchange_outbox WHERE id = ?", a)
                  .Scan(attempts, failure, sentTo));
  EXPECT_EQ(attempts, 1);
  // A success after a failure keeps attempts at 1, clears failure and sets sent_at to the time of
  // the success.
  ASSERT_TRUE(l_->RecordAnswerAttempt(bg_, a, {.SentTo = "https://p/ws", .Reply = "2000 ok"}, kNow + minutes(50)));
  std::optional<std::string> failureAfter, sentAt;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT attempts, failure, sent_at FROM exchange_outbox WHERE id = ?", a)
                  .Scan(attempts, failureAfter, sentAt));
  EXPECT_EQ(attempts, 1);  // counts failures only
  EXPECT_EQ(failureAfter, std::nullopt);
  EXPECT_EQ(sentAt, "2026-03-05T14:50:00Z");
  EXPECT_EQ(dueIDs(kNow + minutes(500)), std::vector<int64_t>{});

  // No row has id 99, so the update affects nothing and the call fails.
  auto unknown = l_->RecordAnswerAttempt(bg_, 99, {.Failure = "x"}, kNow);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "outbox row 99 is not on record");
}

// A row marked as under way waits its time like a try that failed,
// counted as none; the mark taken away leaves it as it was, but never
// undoes a try recorded after it.
TEST_F(OutboxTest, AMarkHoldsARowUntilTakenAway) {
  // Marks a fresh sobre row and checks that it waits 50 minutes like a failed try.
  const int64_t a = queued("sobre");
  auto mark = l_->MarkAnswerUnderWay(bg_, a, "mailto:x@p", kNow);
  ASSERT_TRUE(mark) << mark.error().message();
  EXPECT_EQ(dueIDs(kNow + minutes(49)), std::vector<int64_t>{});
  EXPECT_EQ(dueIDs(kNow + minutes(50)), std::vector<int64_t>{a});
  std::optional<std::string> failure, triedAt, sentTo;
  int64_t attempts = -1;
  const auto read = [&] {
    ASSERT_TRUE(db().QueryRow(bg_, "SELECT attempts, failure, tried_at, sent_to FROM exchange_outbox WHERE id = ?", a)
                    .Scan(attempts, failure, triedAt, sentTo));
  };
  read();
  // The mark adds no attempt, but it stores kAnswerUnderWay and the target.
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(failure, std::string(kAnswerUnderWay));
  EXPECT_EQ(sentTo, "mailto:x@p");

  // Unmarking puts the NULLs back, so the row is due again at kNow.
  ASSERT_TRUE(l_->UnmarkAnswer(bg_, *mark));
  read();
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(triedAt, std::nullopt);
  EXPECT_EQ(sentTo, std::nullopt);
  EXPECT_EQ(dueIDs(kNow), std::vector<int64_t>{a});

  // A second mark is followed by a success, so the later unmark matches nothing and the sent state
  // stays.
  mark = l_->MarkAnswerUnderWay(bg_, a, "mailto:x@p", kNow);
  ASSERT_TRUE(mark);
  ASSERT_TRUE(l_->RecordAnswerAttempt(bg_, a, {.SentTo = "mailto:x@p", .MessageID = "m-1"}, kNow));
  ASSERT_TRUE(l_->UnmarkAnswer(bg_, *mark));
  read();
  EXPECT_EQ(triedAt, "2026-03-05T14:00:00Z");
  EXPECT_EQ(sentTo, "mailto:x@p");
  EXPECT_EQ(dueIDs(kNow + minutes(500)), std::vector<int64_t>{});
  // Marking a row that is already sent fails.
  auto again = l_->MarkAnswerUnderWay(bg_, a, "mailto:x@p", kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), base::Format("outbox row %d is not waiting to be sent", a));
}

// One CFE is delivered to two addresses under message ids "m-perm" and "m-temp".
TEST_F(OutboxTest, MailReportsOnDeliveries) {
  testing::CFERow row{.Type = cfe::EFactura, .Number = 7};
  auto cfeID = testing::InsertCFE(*l_, row);
  ASSERT_TRUE(cfeID) << cfeID.error().message();
  for (std::string_view id : {"m-perm", "m-temp"}) {
    auto st = LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      auto d = insertDelivery(bg_, tx, *cfeID, id == "m-perm" ? "buyer@example.com" : "other@example.com", "sale", "",
                              kNow);
      if (!d) return base::Fail(d.error());
      auto res = tx.Exec(bg_, "UPDATE deliveries SET sent_at = ?, message_id = ? WHERE id = ?", alertTime(kNow), id, *d);
      if (!res) return base::Fail(res.error());
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  auto got = l_->RecordMailReport(bg_, "m-perm", {.Kind = "bounce", .Permanent = true, .Detail = "no such user"}, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  // A repeated bounce on the same delivery records nothing and returns false.
  got = l_->RecordMailReport(bg_, "m-perm", {.Kind = "bounce", .Permanent = true, .Detail = "no such user"}, kNow);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  got = l_->RecordMailReport(bg_, "m-perm", {.Kind = "complaint", .Detail = "abuse"}, kNow);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // A second complaint on a delivery also returns false, because complained_at is already set.
  got = l_->RecordMailReport(bg_, "m-perm", {.Kind = "complaint", .Detail = "abuse"}, kNow);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  ASSERT_TRUE(l_->RecordMailReport(bg_, "m-temp", {.Kind = "bounce", .Detail = "mailbox full"}, kNow));

  auto states = l_->DeliveriesOf(bg_, *cfeID);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].Status, "bounced");
  EXPECT_EQ((*states)[0].Failure, "no such user");

  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  // Only the permanent bounce, the first complaint and the temporary bounce raised alerts; the
  // repeats added none.
  ASSERT_EQ(open->size(), 3u);
  EXPECT_EQ((*open)[0].Kind, "delivery_bounced");
  EXPECT_EQ((*open)[0].Subject, "e-Factura A-7 to buyer@example.com");
  EXPECT_EQ((*open)[0].Message, "the mail of e-Factura A-7 to buyer@example.com bounced: no such user");
  EXPECT_THAT((*open)[0].Notice, HasSubstr("rebotó: la dirección no existe o no recibe correo."));
  EXPECT_EQ((*open)[1].Kind, "delivery_complaint");
  EXPECT_EQ((*open)[1].Message,
            "the buyer buyer@example.com marked the mail of e-Factura A-7 as spam (abuse): complaints over 0.1% can "
            "get SES sending paused");
  // This alert is for a non-permanent bounce, so its notice gives the "for now" cause.
  EXPECT_EQ((*open)[2].Notice,
            "El correo con el comprobante e-Factura A-7 a other@example.com rebotó: el servidor del comprador no lo "
            "aceptó por ahora (por ejemplo, la casilla está llena). Revisá la dirección con el comprador y reenvialo "
            "desde el portal, o hacéselo llegar de otra forma.");

  // An unknown kind fails even when the message id belongs to a known delivery.
  auto bad = l_->RecordMailReport(bg_, "m-temp", {.Kind = "delivery"}, kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mail report of kind \"delivery\"");
  // An id found in neither deliveries nor the outbox gives ErrNoSuchMail.
  auto unknown = l_->RecordMailReport(bg_, "nobody", {.Kind = "bounce"}, kNow);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoSuchMail));
  EXPECT_EQ(unknown.error().message(), "no mail of this ledger has that message ID: nobody");
}

TEST_F(OutboxTest, MailReportsOnOutboxMails) {
  std::vector<testing::CFERow> rows;
  for (int64_t n = 1; n <= 3; ++n) rows.push_back({.Type = cfe::EFactura, .Number = n});
  auto cfes = testing::InsertCFEs(*l_, rows);
  ASSERT_TRUE(cfes);
  const int64_t sobre = queued("sobre", 0, "m-sobre");
  const int64_t ack = queued("cfe_ack", inbound("AS", "mail", "x@p"), "m-ack");
  // Three CFEs are placed in the sobre so that the bounce notice uses the plural list.
  place(sobre, *cfes);

  auto got = l_->RecordMailReport(bg_, "m-sobre", {.Kind = "bounce", .Detail = "550 unknown"}, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  got = l_->RecordMailReport(bg_, "m-sobre", {.Kind = "bounce", .Detail = "550 unknown"}, kNow);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // The ack's mail bounces once, which raises an exchange_bounced alert.
  ASSERT_TRUE(l_->RecordMailReport(bg_, "m-ack", {.Kind = "bounce", .Detail = "full"}, kNow));
  for (int i = 0; i < 2; ++i) {
    // Each complaint on an outbox mail returns true, at a distinct minute.
    got = l_->RecordMailReport(bg_, "m-ack", {.Kind = "complaint", .Detail = "spam"}, kNow + minutes(i));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);  // every complaint counts
  }
  std::optional<std::string> sentAt;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT sent_at FROM exchange_outbox WHERE id = ?", sobre).Scan(sentAt));
  EXPECT_TRUE(sentAt);  // a bounced mail stays sent

  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  // The test expects the two complaints on the ack to show as one open alert.
  ASSERT_EQ(open->size(), 3u);
  EXPECT_EQ((*open)[0].Kind, "sobre_bounced");
  EXPECT_EQ((*open)[0].Message, base::Format("the mail of sobre %d to RUC 219999990016's exchange mailbox "
                                             "cfe@partner.example bounced: 550 unknown",
                                             sobre));
  EXPECT_THAT((*open)[0].Notice,
              HasSubstr("la copia electrónica de los comprobantes e-Factura A-1, e-Factura A-2 y e-Factura A-3: el "
                        "correo rebotó en la casilla de intercambio que tiene declarada ante DGI, cfe@partner.example."));
  EXPECT_EQ((*open)[1].Kind, "exchange_bounced");
  EXPECT_EQ((*open)[1].Subject, base::Format("answer %d", ack));
  EXPECT_EQ((*open)[2].Kind, "delivery_complaint");
  // The complaint's subject adds the mailbox without its "mailto:" prefix.
  EXPECT_EQ((*open)[2].Subject, base::Format("answer %d to cfe@partner.example", ack));

  auto bad = l_->RecordMailReport(bg_, "m-ack", {.Kind = "delivery"}, kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mail report of kind \"delivery\"");
}

// Covers the three wordings: no CFE placed, one CFE, and two CFEs.
TEST_F(OutboxTest, SobreCFENames) {
  std::vector<testing::CFERow> rows;
  for (int64_t n = 1; n <= 3; ++n) rows.push_back({.Type = cfe::EFactura, .Number = n});
  auto cfes = testing::InsertCFEs(*l_, rows);
  ASSERT_TRUE(cfes);
  const int64_t none = queued("sobre"), one = queued("sobre"), two = queued("sobre");
  place(one, {(*cfes)[0]});
  place(two, {(*cfes)[1], (*cfes)[2]});
  // A sobre with no placements falls back to naming itself by its number.
  EXPECT_EQ(*sobreCFENames(bg_, db(), none), base::Format("los comprobantes del sobre %d", none));
  EXPECT_EQ(*sobreCFENames(bg_, db(), one), "el comprobante e-Factura A-1");
  EXPECT_EQ(*sobreCFENames(bg_, db(), two), "los comprobantes e-Factura A-2 y e-Factura A-3");
}

}  // namespace
}  // namespace tesk::ledger
