/*
 * Exercises the received side of the ledger end to end. The ReceivedTest fixture builds sobres
 * from one fixed sender with sobre() and cfeOf() and passes them through ReceiveEnvelope via
 * receive(). It then checks the ledger's tables directly with count() and outbox(), and checks
 * each queued answer against its XSD and its signature. AcceptDue, AnswerReceived, UnansweredCFEs
 * and ReceivedCFEs then run on the rows those receptions left. The expected ids start at 1 in
 * every case, so each case assumes it begins with no sobre received and no outbox row.
 */
#include "internal/ledger/received.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/exchange/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace xt = exchange::testing;

// The sender's RUC. sobre() writes the same digits as receiver_ruc, and the expected file names,
// rejection details and error messages embed them.
constexpr char kSender[] = "219999990016";

// These credentials sign every answer, whether queued by receive(), AcceptDue or AnswerReceived,
// and expectValid() verifies against their certificate, so a signature made with anything else
// fails that check.
const sign::Credentials& creds() { return xt::CredsOf(kSender); }

// Each CFE's xml carries its number, so the CFE of one sobre differ. Every other field is fixed,
// and signed_at is the value AnswerReceivedByAPerson reads back as SignedAt.
exchange::Received cfeOf(int ordinal, int64_t number) {
  return exchange::Received{
      .ordinal = ordinal,
      .xml = "<CFE n=\"" + std::to_string(number) + "\"/>",
      .type = cfe::EFactura,
      .series = "A",
      .number = number,
      .issue_date = "2026-03-02",
      .signed_at = base::FromCivil(2026, 3, 2, 12, 0, 0, 0, 0),
      .issuer_ruc = kSender,
      .issuer_name = "Proveedor S.A.",
      .currency = "UYU",
      .total = "122.00",
  };
}

// A sobre numbered `id` by the sender, holding CFE `numbers`.
exchange::Envelope sobre(int64_t id, const std::vector<int64_t>& numbers,
                         std::optional<base::Time> created = base::FromCivil(2026, 3, 2, 13, 0, 0, 0, 0)) {
  // cfe_count follows the list, so a sobre of three numbers declares three CFE. The default
  // created time dates the answers' file names 20260302.
  exchange::Envelope e{.receiver_ruc = "219999990016", .issuer_ruc = kSender, .issuer_id = id,
                       .cfe_count = static_cast<int>(numbers.size()), .created_at = created};
  // Ordinals run from 1 in list order.
  for (size_t i = 0; i < numbers.size(); ++i) e.cfes.push_back(cfeOf(static_cast<int>(i) + 1, numbers[i]));
  return e;
}

class ReceivedTest : public SampleEmisorTest {
 protected:
  // Every sobre goes in with the one set of credentials and the file name "sobre.xml". An empty
  // channel counts as the web service, and no sender mail is given.
  base::Result<Inbound> receive(const exchange::Envelope* env, std::string xml, base::Time at,
                                std::vector<exchange::Rejection> rejections = {}, std::string channel = "") {
    return l_->ReceiveEnvelope(bg_, ReceivedEnvelope{.XML = std::move(xml),
                                                     .Envelope = env,
                                                     .Rejections = std::move(rejections),
                                                     .At = at,
                                                     .Credentials = &creds(),
                                                     .Channel = std::move(channel),
                                                     .FileName = "sobre.xml"});
  }
  struct Outbox {
    std::string kind, partner, xml, file_name;
    int64_t envelope_id = 0;
  };
  // Rows come back in id order, the order the answers were queued. A row is appended even when its
  // Scan fails, and that failure is returned to ForEach so the check on st can report it.
  std::vector<Outbox> outbox() {
    std::vector<Outbox> out;
    auto rows = db().Query(bg_, "SELECT kind, partner_ruc, xml, file_name, envelope_id FROM exchange_outbox ORDER BY id");
    EXPECT_TRUE(rows);
    auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
      Outbox o;
      auto got = s.Scan(o.kind, o.partner, o.xml, o.file_name, o.envelope_id);
      out.push_back(std::move(o));
      return got;
    });
    EXPECT_TRUE(st);
    return out;
  }
  // Both tools must exit with status 0: Xmllint checks the schema and Xmlsec checks the signature
  // against the sender's certificate. Their output is shown on failure.
  void expectValid(const std::string& doc, const std::string& schema) {
    auto valid = xt::Xmllint(doc, schema);
    EXPECT_EQ(valid.status, 0) << valid.output;
    auto verified = xt::Xmlsec(doc, creds().Certificate());
    EXPECT_EQ(verified.status, 0) << verified.output;
  }

  // One hour after the sobre's default created time, on the same day.
  const base::Time at_ = base::FromCivil(2026, 3, 2, 14, 0, 0, 0, 0);
};

TEST_F(ReceivedTest, AcceptedSobreReplayedAndNumberReused) {
  const auto env = sobre(7, {5, 6});
  auto first = receive(&env, "<sobre>one</sobre>", at_, {}, "mail");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (Inbound{.ID = 1, .Status = "AS"}));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_cfes WHERE envelope_id = 1"), 2);
  auto queued = outbox();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, "envelope_ack");
  EXPECT_EQ(queued[0].partner, kSender);
  EXPECT_EQ(queued[0].envelope_id, 1);
  // Traced: M_, then 1 for the first queued answer, Sob, the sender's RUC, the day of the sobre's
  // created time, and 7, the sender's number for the sobre.
  EXPECT_EQ(queued[0].file_name, "M_1_Sob_219999990016_20260302_7.xml");
  EXPECT_THAT(queued[0].xml, HasSubstr("<Estado>AS</Estado>"));
  expectValid(queued[0].xml, "ACKSobre.xsd");

  // The same bytes again, by either channel: the first sobre, nothing new.
  for (std::string channel : {"mail", "ws"}) {
    // Each copy arrives an hour later and through either channel, yet is still matched to envelope
    // 1, so neither time nor channel enters the match.
    auto again = receive(&env, "<sobre>one</sobre>", at_ + std::chrono::hours(1), {}, channel);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (Inbound{.ID = 1, .Status = "AS", .Replayed = true}));
  }
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_envelopes"), 1);
  EXPECT_EQ(outbox().size(), 1u);

  // The same number with other bytes: rejected with S20 alone.
  auto other = receive(&env, "<sobre>two</sobre>", at_ + std::chrono::hours(2));
  ASSERT_TRUE(other) << other.error().message();
  // S20 is the only reason given, and its detail names the sender's number and RUC. Envelope 1
  // keeps its "AS" and no CFE rows are added.
  const exchange::Rejection s20{"S20", "Sobre enviado ya existe en los registros del receptor",
                                "sobre 7 of RUC 219999990016 was received before, with other contents"};
  EXPECT_EQ(*other, (Inbound{.ID = 2, .Status = "BS", .Rejections = {s20}}));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_cfes"), 2);
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_envelopes WHERE id = 1 AND status = 'AS'"), 1);
  queued = outbox();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].envelope_id, 2);
  EXPECT_THAT(queued[1].xml, HasSubstr("<Estado>BS</Estado>"));
  expectValid(queued[1].xml, "ACKSobre.xsd");
  std::string stored;
  // Reasons are stored as a JSON array of objects with Code, Description and Detail keys.
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT rejections FROM inbound_envelopes WHERE id = 2").Scan(stored));
  EXPECT_EQ(stored,
            "[{\"Code\":\"S20\",\"Description\":\"Sobre enviado ya existe en los registros del receptor\","
            "\"Detail\":\"sobre 7 of RUC 219999990016 was received before, with other contents\"}]");
}

TEST_F(ReceivedTest, RejectedUnreadableAndUndatedSobres) {
  // Rejected by the judgement: stored with its reasons, no CFE, no replay
  // look-up, answered "BS" with the count of the CFE read.
  const auto judged = sobre(8, {1, 2, 3});
  const exchange::Rejection s05 = exchange::EnvelopeRejection("S05", "");
  // The judgement's reasons pass unchanged into the returned Inbound.
  auto rejected = receive(&judged, "<sobre>judged</sobre>", at_, {s05});
  ASSERT_TRUE(rejected) << rejected.error().message();
  EXPECT_EQ(*rejected, (Inbound{.ID = 1, .Status = "BS", .Rejections = {s05}}));
  // Unreadable: recorded, but nobody to answer.
  auto unreadable = receive(nullptr, "garbage", at_, {exchange::EnvelopeRejection("S01", "not XML")});
  ASSERT_TRUE(unreadable) << unreadable.error().message();
  EXPECT_EQ(unreadable->Status, "BS");
  // A sobre that could not be read is stored with an empty issuer RUC and issuer id 0, and it
  // queues no ACKSobre.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_envelopes WHERE id = 2 AND issuer_ruc = '' AND issuer_id = 0"),
            1);
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_cfes"), 0);
  // Without a Fecha, received at 01:00 UTC: the day in Montevideo is the 1st.
  const auto undated = sobre(7, {5}, std::nullopt);
  // This sobre has no created time, so the day in its answer's file name comes from the reception
  // time instead.
  ASSERT_TRUE(receive(&undated, "<sobre/>", base::FromCivil(2026, 3, 2, 1, 0, 0, 0, 0)));

  auto queued = outbox();
  ASSERT_EQ(queued.size(), 2u);
  // The rejected sobre stored no CFE, yet its ACKSobre still counts the three it declared.
  EXPECT_THAT(queued[0].xml, HasSubstr("<CantidadCFE>3</CantidadCFE>"));
  // The number here is 2, the second answer queued, not the sobre's IDReceptor 3, because the
  // unreadable sobre queued no answer.
  EXPECT_EQ(queued[1].file_name, "M_2_Sob_219999990016_20260301_7.xml");
}

TEST_F(ReceivedTest, CopiesOfAnySobreAreReplayedAndOversizedOnesKeepTheirHead) {
  // A rejected sobre taken again byte for byte, by mail or web service:
  // its row and its one answer, nothing new.
  const auto judged = sobre(8, {1, 2});
  const exchange::Rejection s03 = exchange::EnvelopeRejection("S03", "untrusted");
  auto first = receive(&judged, "<sobre>judged</sobre>", at_, {s03}, "mail");
  ASSERT_TRUE(first) << first.error().message();
  for (std::string channel : {"mail", "ws"}) {
    // The copy returns the first verdict, BS with its reasons, and writes nothing.
    auto again = receive(&judged, "<sobre>judged</sobre>", at_ + std::chrono::hours(1), {s03}, channel);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (Inbound{.ID = 1, .Status = "BS", .Rejections = {s03}, .Replayed = true}));
  }
  // An accepted sobre judged otherwise the second time is still its copy.
  const auto good = sobre(9, {3});
  ASSERT_TRUE(receive(&good, "<sobre>good</sobre>", at_));
  // The second judgement's S03 is ignored: the copy reports the first receipt's AS with no
  // reasons.
  auto later = receive(&good, "<sobre>good</sobre>", at_ + std::chrono::hours(2), {s03});
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, (Inbound{.ID = 2, .Status = "AS", .Replayed = true}));
  // The same bytes under another number, or from another sender, are not.
  auto renumbered = sobre(10, {1, 2});
  // The same bytes under sender number 10 make a third envelope and a third ACKSobre.
  ASSERT_TRUE(receive(&renumbered, "<sobre>judged</sobre>", at_, {s03}));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_envelopes"), 3);
  EXPECT_EQ(outbox().size(), 3u);

  // A sobre refused for its size: its digest, its size in the detail and
  // its first 64 KiB; nobody answered; a second copy adds nothing.
  int64_t pages_before = count(db(), "PRAGMA page_count");
  // 15 << 20 is 15728640 bytes of x; adding the 24-byte root tag gives the 15728664 named in the
  // detail.
  const std::string huge = "<EnvioCFE_entreEmpresas>" + std::string(15 << 20, 'x');
  const exchange::Rejection s07 = exchange::EnvelopeRejection("S07", "15728664 bytes, more than 2 MiB");
  auto big = receive(nullptr, huge, at_, {s07}, "mail");
  ASSERT_TRUE(big) << big.error().message();
  // The ledger adds, to the judgement's detail, a note on how much of the sobre it keeps.
  const std::string detail = "15728664 bytes, more than 2 MiB; only its first 65536 bytes are kept";
  EXPECT_EQ(big->Status, "BS");
  ASSERT_EQ(big->Rejections.size(), 1u);
  EXPECT_EQ(big->Rejections[0].detail, detail);
  auto again = receive(nullptr, huge, at_ + std::chrono::minutes(5), {s07}, "mail");
  ASSERT_TRUE(again) << again.error().message();
  // The copy is matched even though only the first 65536 bytes were kept, and it returns the
  // extended detail.
  EXPECT_EQ(*again, (Inbound{.ID = big->ID, .Status = "BS", .Rejections = big->Rejections, .Replayed = true}));
  std::string head, digest, reasons;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT xml, sha256, rejections FROM inbound_envelopes WHERE id = ?", big->ID)
                  .Scan(head, digest, reasons));
  EXPECT_EQ(head, huge.substr(0, 65536));
  // A SHA-256 digest written in hex is 64 characters long.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_THAT(reasons, HasSubstr(detail));
  // The database's growth, measured as pages added times page size, stays under 70 KiB, so the 15
  // MiB body was not written.
  EXPECT_LE((count(db(), "PRAGMA page_count") - pages_before) * count(db(), "PRAGMA page_size"), 70 * 1024);
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_envelopes"), 4);
  // The oversized sobre could not be read, so, like the unreadable one, it queued no answer.
  EXPECT_EQ(outbox().size(), 3u);
}

// AcceptsAt is reception plus 18 days: 20 days to answer, less the 2-day margin. Sobre 1, received
// 19 days before now, became due a day ago. Sobre 2, received 18 days before, is due exactly at
// now and still counts. Sobre 3, received an hour later than that, accepts at now plus one hour
// and stays unanswered.
TEST_F(ReceivedTest, AcceptDueAnswersEachSobreOnceAndAnswersStay) {
  const base::Time now = base::FromCivil(2026, 3, 25, 12, 0, 0, 0, 0);
  const auto two = sobre(1, {5, 6});
  const auto one = sobre(2, {7});
  const auto recent = sobre(3, {8});
  ASSERT_TRUE(receive(&two, "<a/>", now - std::chrono::hours(19 * 24)));
  ASSERT_TRUE(receive(&one, "<b/>", now - std::chrono::hours(18 * 24)));  // exactly due
  ASSERT_TRUE(receive(&recent, "<c/>", now - std::chrono::hours(18 * 24) + std::chrono::hours(1)));

  auto accepted = l_->AcceptDue(bg_, creds(), now);
  ASSERT_TRUE(accepted) << accepted.error().message();
  ASSERT_EQ(accepted->size(), 3u);
  for (const ReceivedCFE& r : *accepted) {
    EXPECT_EQ(r.Answer, "AE");
    EXPECT_EQ(r.AnsweredBy, "auto");
    EXPECT_EQ(r.AnsweredAt, now);
  }
  // CFE 5, from the earliest sobre, comes first, and CFE 7 comes third.
  EXPECT_EQ((*accepted)[0].Number, 5);
  EXPECT_EQ((*accepted)[2].Number, 7);
  // One ACKCFE is queued per sobre, not one per CFE.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM exchange_outbox WHERE kind = 'cfe_ack'"), 2);
  // The first ACKCFE's group holds the answers to both of sobre 1's CFE.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_answers GROUP BY outbox_id ORDER BY outbox_id LIMIT 1"), 2);
  auto queued = outbox();
  ASSERT_EQ(queued.size(), 5u);
  EXPECT_EQ(queued[3].kind, "cfe_ack");
  // After the three ACKSobre, the fourth queued row answers sobre 1. Its date is the sobre's
  // created day, not its reception day of 6 March.
  EXPECT_EQ(queued[3].file_name, "ME_4_Sob_219999990016_20260302_1.xml");
  expectValid(queued[3].xml, "ACKCFE_Partes.xsd");

  auto unanswered = l_->UnansweredCFEs(bg_);
  ASSERT_TRUE(unanswered);
  ASSERT_EQ(unanswered->size(), 1u);
  EXPECT_EQ((*unanswered)[0].Number, 8);
  EXPECT_EQ((*unanswered)[0].AcceptsAt, now + std::chrono::hours(1));
  // The work list holds what waits for an answer, and only that.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM inbound_unanswered"), 1);

  // Nothing is due twice.
  auto again = l_->AcceptDue(bg_, creds(), now);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // A person's answer after the automatic one is refused. The message names the CFE's type, series
  // and number, the sender's RUC, the answer given and who gave it.
  auto twice = l_->AnswerReceived(bg_, (*accepted)[0].ID, {}, "ana@empresa.com.uy", creds(), now);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrAnswered));
  EXPECT_EQ(twice.error().message(),
            "the CFE received already has its answer: e-Factura A-5 of RUC 219999990016 was accepted by auto");
}

TEST_F(ReceivedTest, AnswerReceivedByAPerson) {
  const auto env = sobre(4, {9});
  ASSERT_TRUE(receive(&env, "<a/>", at_));
  const std::vector<exchange::Rejection> reasons = {{"E21", "Mercadería en mal estado", "llegó roto"}};
  const base::Time now = at_ + std::chrono::hours(5);
  // Non-empty reasons make the answer a rejection, "BE".
  auto answered = l_->AnswerReceived(bg_, 1, reasons, "ana@empresa.com.uy", creds(), now);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->Answer, "BE");
  EXPECT_EQ(answered->Rejections, reasons);
  EXPECT_EQ(answered->AnsweredBy, "ana@empresa.com.uy");
  EXPECT_EQ(answered->AnsweredAt, now);
  EXPECT_EQ(answered->AnswerBy, at_ + answerWithin);
  EXPECT_EQ(answered->SignedAt, base::FromCivil(2026, 3, 2, 12, 0, 0, 0, 0));
  // The record returned comes without the CFE's XML.
  EXPECT_TRUE(answered->XML.empty());
  auto queued = outbox();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_THAT(queued[1].xml, HasSubstr("<Estado>BE</Estado>"));
  expectValid(queued[1].xml, "ACKCFE_Partes.xsd");

  auto again = l_->AnswerReceived(bg_, 1, {}, "otro@empresa.com.uy", creds(), now);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("was rejected by ana@empresa.com.uy"));
  // An unknown id is named in the error, after the sentinel's text.
  auto missing = l_->AnswerReceived(bg_, 99, {}, "ana@empresa.com.uy", creds(), now);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchReceived));
  EXPECT_EQ(missing.error().message(), "no such CFE received on record: 99");
}

TEST_F(ReceivedTest, ReceivedCFEsByMontevideoDay) {
  // 03:00:00.5 UTC is just after midnight in Montevideo; its stamp sorts
  // before "…T03:00:00Z" as text.
  const auto early = sobre(1, {5});
  const auto late = sobre(2, {6});
  // 03:00:00.5 UTC is 00:00:00.5 on the 2nd in Montevideo, and 02:59:59.9 UTC is 23:59:59.9 on the
  // 1st, so these two receptions, 0.6 seconds apart, fall on different days.
  ASSERT_TRUE(receive(&early, "<a/>", base::FromCivil(2026, 3, 2, 3, 0, 0, 500000000, 0)));
  ASSERT_TRUE(receive(&late, "<b/>", base::FromCivil(2026, 3, 2, 2, 59, 59, 900000000, 0)));

  auto day = l_->ReceivedCFEs(bg_, "2026-03-02");
  ASSERT_TRUE(day) << day.error().message();
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0].Number, 5);
  auto before = l_->ReceivedCFEs(bg_, "2026-03-01");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].Number, 6);
  auto empty = l_->ReceivedCFEs(bg_, "2026-03-03");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An impossible day, a month without its leading zero and an empty string are all refused, each
  // with the same message quoting the input.
  for (std::string bad : {"2026-02-30", "2026-3-1", ""}) {
    auto refused = l_->ReceivedCFEs(bg_, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "date \"" + bad + "\" must be AAAA-MM-DD");
  }
}

}  // namespace
}  // namespace tesk::ledger
