/*
 * Runs Collect end to end against an in-memory queue and store, ledgers in a temporary directory
 * and test credentials. CollectTest's SetUp creates the receiver's ledger with kMailbox as its
 * exchange mailbox and a verifier that trusts only the issuer's certificate. deliver stores a mail
 * and queues its notice; collect starts a new queue run and calls Collect at kNow. ReceiptTest
 * adds our ledger as the issuer, with sobre 42 sent to the receiver, and the receiver's two
 * answers to it. Many tests collect twice to check that a retried mail replays without writing
 * anything twice.
 */
#include "internal/inbox/collect.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/exchange/answers.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/inbox/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::inbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace xt = exchange::testing;

// Passed to every Collect as the run's time and to each ledger created here.
const base::Time kNow = base::FromCivil(2024, 5, 2, 14, 0, 0, 0, 0);
// The receiver's exchange mailbox; default recipients spell it in a different case so the match is
// shown to ignore case.
constexpr char kMailbox[] = "cfe@compras.example";

using testing::MemQueue;
using testing::MemStore;

// Ledgers in a directory and the credentials of the RUCs given.
class DirEmisores final : public Emisores {
 public:
  // Opens ledgers by RUC under `dir`, and hands out credentials only for RUCs listed in withCerts.
  explicit DirEmisores(std::string dir) : dir_(std::move(dir)) {}
  base::Result<ledger::Ledger> Open(const base::Context&, std::string_view ruc) const override {
    // Logs every RUC looked up, so tests can assert which ledgers Collect tried to open.
    opened.emplace_back(ruc);
    auto path = ledger::ReceivingPath(dir_, ruc);
    if (!path) return base::Fail(path.error());
    return ledger::Open(*path);
  }
  base::Result<sign::Credentials> Credentials(const base::Context&, std::string_view ruc) const override {
    // Any RUC not in withCerts fails here, which Collect treats as a failed record that keeps the
    // mail queued.
    if (!withCerts.contains(std::string(ruc))) return base::Fail(base::Errorf("no certificate for %s", ruc));
    return xt::CredsOf(ruc);
  }
  std::set<std::string> withCerts;
  // Mutable because Open is const in the Emisores interface.
  mutable std::vector<std::string> opened;

 private:
  std::string dir_;
};

std::string mailWith(std::string_view from, const std::vector<std::pair<std::string, std::string>>& files) {
  return testing::MailWith(from, kMailbox, files);
}

std::string noticeOf(std::string_view key, std::vector<std::string> recipients = {"CFE@Compras.example"},
                     std::string_view virus = "PASS") {
  return testing::NoticeOf(key, recipients, virus);
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receiver gets credentials and a ledger; the verifier trusts the issuer's certificate
    // alone, so answers signed by the receiver are refused until trustBoth.
    emisores_ = std::make_unique<DirEmisores>(tmp_.path());
    emisores_->withCerts.insert(xt::kReceiver);
    makeLedger(xt::kReceiver, kMailbox);
    auto v = xsd::NewValidator();
    ASSERT_TRUE(v) << v.error().message();
    validator_ = std::make_unique<xsd::Validator>(std::move(*v));
    verifier_ = pki::NewVerifier(xt::PoolOf(xt::CredsOf(xt::kIssuer).Certificate()));
  }
  void makeLedger(std::string_view ruc, std::string mailbox) {
    auto st = testing::MakeLedger(tmp_.path(), ruc, std::move(mailbox), kNow);
    ASSERT_TRUE(st) << st.error().message();
  }
  // One signed factura with that number, addressed to xt::kReceiver; tests readdress it by
  // replacing that RUC in its text.
  std::string sobre(int64_t number) { return xt::Sobre({{xt::SignedFactura(number), ""}}); }
  // Puts a mail with `files` in the store and its notice in the queue; the message id.
  std::string deliver(const std::vector<std::pair<std::string, std::string>>& files,
                      std::vector<std::string> recipients = {"CFE@Compras.example"}) {
    // A fresh key for each delivery keeps mails in the store from overwriting one another.
    const std::string key = "k" + std::to_string(++keys_);
    store_.objects["mails/" + key] = mailWith("ventas@proveedor.example", files);
    return queue_.Put(noticeOf(key, std::move(recipients)));
  }
  // `out` is reset by Collect itself, so tests can pass the same Collected across runs.
  base::Status collect(Collected& out, bool dryRun = false) {
    queue_.NewRun();
    return Collect(bg_, queue_, store_, *emisores_, *validator_, *verifier_, kNow, dryRun, out);
  }
  // The national PKI vouches for both emisores' certificates.
  void trustBoth() {
    pki::CertPool both = xt::PoolOf(xt::CredsOf(xt::kIssuer).Certificate());
    for (auto& c : xt::PoolOf(xt::CredsOf(xt::kReceiver).Certificate())) both.push_back(c);
    // Replaces the verifier so receiver-signed answers pass the certificate check.
    verifier_ = pki::NewVerifier(both);
  }
  int64_t outboxRows(std::string_view ruc) { return testing::OutboxRows(tmp_.path(), ruc); }

  ::tesk::testing::TempDir tmp_{"tesk-inbox-"};
  base::Context bg_ = base::Context::Background();
  MemQueue queue_;
  MemStore store_;
  std::unique_ptr<DirEmisores> emisores_;
  std::unique_ptr<xsd::Validator> validator_;
  std::unique_ptr<pki::Verifier> verifier_;
  int keys_ = 0;
};

TEST_F(CollectTest, EmptyQueue) {
  Collected out;
  ASSERT_TRUE(collect(out));
  // One Receive returns an empty batch and ends the run before any Delete.
  EXPECT_EQ(queue_.receives, 1);
  EXPECT_EQ(queue_.deletes, 0);
  EXPECT_TRUE(out.Recorded.empty() && out.Ignored.empty());
  EXPECT_EQ(out.Kept, 0);
}

// The same sobre mailed twice is recorded once: the second run reports a replay and no second
// ACKSobre is queued.
TEST_F(CollectTest, ASobreIsRecordedAndAnsweredOnce) {
  deliver({{"Sob_1.xml", sobre(1)}});
  Collected out;
  auto st = collect(out);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(out.Recorded.size(), 1u);
  EXPECT_EQ(out.Recorded[0], (Recorded{.RUC = xt::kReceiver, .From = "ventas@proveedor.example",
                                       .FileName = "Sob_1.xml", .ID = 1, .Status = "AS", .Kind = "sobre"}));
  EXPECT_TRUE(queue_.messages.empty());
  EXPECT_EQ(outboxRows(xt::kReceiver), 1);  // its ACKSobre

  deliver({{"Sob_1.xml", sobre(1)}});
  ASSERT_TRUE(collect(out));
  ASSERT_EQ(out.Recorded.size(), 1u);
  EXPECT_TRUE(out.Recorded[0].Replayed);
  EXPECT_EQ(outboxRows(xt::kReceiver), 1);
}

TEST_F(CollectTest, AnAnswerToOurSobre) {
  // The receptor takes in our sobre 42 and answers it with its ACKSobre.
  deliver({{"Sob_42.xml", sobre(1)}});
  Collected out;
  ASSERT_TRUE(collect(out));
  // The first collect has the receiver take in the sobre and queue its ACKSobre, which is read
  // back here as the answer to send.
  auto ack = testing::AnswerWaiting(tmp_.path(), xt::kReceiver);
  ASSERT_TRUE(ack) << ack.error().message();
  // We are the sender, and our ledger has sobre 42 to that receptor.
  makeLedger(xt::kIssuer, "intercambio@proveedor.example");
  auto sent = testing::SentSobre(tmp_.path(), xt::kIssuer, xt::kReceiver, 42);
  ASSERT_TRUE(sent) << sent.error().message();
  // Mailed to the issuer's mailbox; deliver still writes the ventas@ sender into the mail.
  deliver({{"M_42.xml", *ack}}, {"intercambio@proveedor.example"});

  // Signed by a certificate the national PKI does not vouch for: set aside.
  Collected refused;
  ASSERT_TRUE(collect(refused));
  ASSERT_EQ(refused.Ignored.size(), 1u);
  // A check refusal is set aside with an Ok status, not kept in the queue.
  EXPECT_THAT(refused.Ignored[0].Reason, StartsWith("the certificate that signed the answer is not valid: "));

  trustBoth();
  deliver({{"M_42.xml", *ack}}, {"intercambio@proveedor.example"});
  auto st = collect(out);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(out.Recorded.size(), 1u);
  // ID 42 is our sobre's ID in the issuer's ledger, and Status is the answer's own "AS".
  EXPECT_EQ(out.Recorded[0], (Recorded{.RUC = xt::kIssuer, .From = "ventas@proveedor.example", .FileName = "M_42.xml",
                                       .ID = 42, .Status = "AS", .Kind = "envelope_ack"}));
}

// Our sobre 42 to the receptor and the receptor's two answers about it: "AS"
// to the sobre, "BS" to a copy with one amount changed that someone else
// mailed it.
class ReceiptTest : public CollectTest {
 protected:
  // The real sobre and an altered copy are taken in by the receiver, their two answers saved, and
  // only then is the issuer's ledger created with sobre 42.
  void SetUp() override {
    CollectTest::SetUp();
    trustBoth();
    const std::string real = sobre(1);
    std::string copy = real;
    const size_t total = copy.find("<MntPagar>");
    ASSERT_NE(total, std::string::npos);
    // "<MntPagar>" is 10 characters, so this puts "1" right before the amount's digits, changing
    // the amount in the copy.
    copy.insert(total + 10, "1");
    deliver({{"Sob_42.xml", real}});
    deliver({{"Sob_42.xml", copy}});
    Collected out;
    auto st = collect(out);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(out.Recorded.size(), 2u);
    // Delivery order is kept: the real sobre is received ("AS") and the copy rejected ("BS").
    EXPECT_EQ(out.Recorded[0].Status + out.Recorded[1].Status, "ASBS");
    // Answer 0 belongs to the real sobre and answer 1 to the copy.
    for (int64_t nth : {0, 1}) {
      auto ack = testing::AnswerWaiting(tmp_.path(), xt::kReceiver, nth);
      ASSERT_TRUE(ack) << ack.error().message();
      (nth == 0 ? received_ : rejected_) = *ack;
    }
    makeLedger(xt::kIssuer, "intercambio@proveedor.example");
    auto sent = testing::SentSobre(tmp_.path(), xt::kIssuer, xt::kReceiver, 42);
    ASSERT_TRUE(sent) << sent.error().message();
    cfe_ = *sent;
  }
  // Takes in the receptor's answer `ack`, mailed to our exchange mailbox.
  void answer(const std::string& ack, std::string_view kind = "envelope_ack") {
    deliver({{"M_42.xml", ack}}, {"intercambio@proveedor.example"});
    Collected out;
    auto st = collect(out);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(out.Recorded.size(), 1u) << (out.Ignored.empty() ? "" : out.Ignored[0].Reason);
    EXPECT_EQ(out.Recorded[0].Kind, kind);
  }
  // Where our ledger shows the sobre's CFE stands with the receptor.
  ledger::OutboundState outbound() {
    auto path = ledger::ReceivingPath(tmp_.path(), xt::kIssuer);
    EXPECT_TRUE(path);
    // Read-only, so inspecting our ledger does not interfere with the runs that write to it.
    auto l = ledger::OpenReadOnly(*path);
    EXPECT_TRUE(l) << l.error().message();
    auto state = l->OutboundOf(bg_, cfe_);
    EXPECT_TRUE(state && *state);
    return state && *state ? **state : ledger::OutboundState{};
  }
  int64_t alerts(const std::string& where) {
    return testing::LedgerNumber(tmp_.path(), xt::kIssuer, "SELECT count(*) FROM alerts " + where);
  }

  std::string received_, rejected_;
  int64_t cfe_ = 0;
};

// A "BS" arriving after the receipt leaves the receipt at "AS" and raises no alert, though both
// answers are stored.
TEST_F(ReceiptTest, ARejectedCopyAfterTheReceipt) {
  answer(received_);
  answer(rejected_);
  EXPECT_EQ(outbound().Receipt, "AS");
  EXPECT_EQ(alerts(""), 0);
  EXPECT_EQ(testing::LedgerNumber(tmp_.path(), xt::kIssuer, "SELECT count(*) FROM outbound_acks"), 2);
}

// A "BS" first raises an open alert; the later "AS" resolves it before it is mailed.
TEST_F(ReceiptTest, ARejectedCopyBeforeTheReceipt) {
  answer(rejected_);
  EXPECT_EQ(outbound().Receipt, "BS");
  EXPECT_EQ(alerts("WHERE kind = 'receptor_envelope_rejected' AND resolved_at IS NULL"), 1);
  answer(received_);
  EXPECT_EQ(outbound().Receipt, "AS");
  // Resolved unmailed: nothing is left for the alert mailing.
  EXPECT_EQ(alerts("WHERE resolved_at IS NULL OR notified_at IS NOT NULL"), 0);
}

// The receptor rejects our CFE commercially, then accepts it before the
// alert is mailed: the alert is resolved unmailed.
TEST_F(ReceiptTest, ACommercialRejectionThenAnAcceptance) {
  auto reason = exchange::CommercialRejection("E21", "");
  ASSERT_TRUE(reason) << reason.error().message();
  // The first pass rejects (response 5) and the second accepts (response 6). The single alert for
  // e-Factura A-1 stays one row, open after the first pass and resolved after the second.
  for (bool rejects : {true, false}) {
    const exchange::CFEAck ack{.receiver_ruc = xt::kReceiver,
                               .issuer_ruc = xt::kIssuer,
                               .response_id = rejects ? 5 : 6,
                               .received_at = xt::Created(),
                               .issuer_id = 42,
                               .receiver_id = 1,
                               .cfe_count = 1,
                               .answers = {{.ordinal = 1,
                                            .type = cfe::EFactura,
                                            .series = "A",
                                            .number = 1,
                                            .rejections = rejects ? std::vector{*reason}
                                                                  : std::vector<exchange::Rejection>{}}},
                               .signed_at = kNow,
                               .file_name = "Sob_42.xml"};
    auto signed_ = exchange::BuildCFEAck(ack, xt::CredsOf(xt::kReceiver));
    ASSERT_TRUE(signed_) << signed_.error().message();
    answer(*signed_, "cfe_ack");
    EXPECT_EQ(alerts("WHERE kind = 'receptor_cfe_rejected' AND subject = 'e-Factura A-1'"), 1);
    EXPECT_EQ(alerts("WHERE resolved_at IS NULL"), rejects ? 1 : 0);
    EXPECT_EQ(outbound().Answer, rejects ? "BE" : "AE");
  }
  EXPECT_EQ(alerts("WHERE notified_at IS NOT NULL"), 0);
}

// Every message here is set aside rather than kept, so all of them are deleted. Ignored follows
// queue order, and the files of one mail follow file order.
TEST_F(CollectTest, MailsSetAside) {
  const std::string notJSON = queue_.Put("hello");
  const std::string confirmation = queue_.Put(R"({"Type":"SubscriptionConfirmation","Message":"x"})");
  const std::string virus = queue_.Put(noticeOf("nowhere", {kMailbox}, "FAIL"));
  // A mail with no attachment.
  store_.objects["mails/plain"] = "From: a@b.example\r\nSubject: hi\r\n\r\nno files\r\n";
  const std::string plain = queue_.Put(noticeOf("plain"));
  const std::string elsewhere = deliver({{"Sob_1.xml", sobre(1)}}, {"ventas@compras.example"});
  // A served emisor with an empty exchange mailbox, which no recipient can match.
  makeLedger("219999990016", "");  // no exchange mailbox: takes in nothing by mail
  std::string other = sobre(2);
  // Readdresses the sobre by replacing the receiver's twelve-digit RUC in its text.
  other.replace(other.find(xt::kReceiver), 12, "219999990016");
  const std::string noMailbox = deliver({{"Sob_2.xml", other}});
  std::string unserved = sobre(3);
  unserved.replace(unserved.find(xt::kReceiver), 12, "211111110015");
  std::string notRUC = sobre(4);
  notRUC.replace(notRUC.find(xt::kReceiver), 12, "12345");
  const std::string files = deliver({{"Sob_3.xml", unserved}, {"Sob_4.xml", notRUC}});
  // The sender writes SNS's envelope too: a notice inside one reads the same.
  store_.objects["mails/wrapped"] = mailWith("x@y.example", {});
  // %q writes the inner notice as a JSON string, the way SNS nests a message.
  const std::string wrapped = queue_.Put(base::Format(R"({"Type":"Notification","Message":%q})", noticeOf("wrapped")));

  Collected out;
  auto st = collect(out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(out.Recorded.empty());
  std::vector<std::string> lines;
  for (const Ignored& i : out.Ignored) lines.push_back(i.QueueMessageID + "|" + i.From + "|" + i.FileName + "|" + i.Reason);
  EXPECT_THAT(lines[0], StartsWith(notJSON + "|||not an SES notice: "));
  // The confirmation has no notificationType member, so its type reads as empty.
  EXPECT_EQ(lines[1], confirmation + "|||an SES notice of type \"\", not of a mail received");
  // The sender comes from the notice's source, because a virus-flagged mail is never fetched.
  EXPECT_EQ(lines[2], virus + "|bounces@proveedor.example||SES found a virus in it");
  EXPECT_EQ(lines[3], plain + "|a@b.example||the mail carries no XML file");
  EXPECT_EQ(lines[4], elsewhere + "|ventas@proveedor.example|Sob_1.xml|the sobre is for RUC 210000000019, but the "
                                  "mail went to ventas@compras.example, not to its exchange mailbox");
  EXPECT_EQ(lines[5], noMailbox + "|ventas@proveedor.example|Sob_2.xml|the sobre is for RUC 219999990016, but the "
                                  "mail went to CFE@Compras.example, not to its exchange mailbox");
  EXPECT_EQ(lines[6], files + "|ventas@proveedor.example|Sob_3.xml|the sobre is for RUC 211111110015, which Orvalia "
                              "does not serve");
  EXPECT_EQ(lines[7], files + "|ventas@proveedor.example|Sob_4.xml|the sobre is for \"12345\", which is not a RUC");
  EXPECT_EQ(lines[8], wrapped + "|x@y.example||the mail carries no XML file");
  EXPECT_EQ(lines.size(), 9u);
  // Fetched: plain, elsewhere, noMailbox, files and wrapped. notJSON, confirmation and the virus
  // mail stop before the store is read.
  EXPECT_EQ(store_.gets, 5);  // not for the virus
  EXPECT_THAT(emisores_->opened, ::testing::Not(::testing::Contains("12345")));
  EXPECT_TRUE(queue_.messages.empty());
}

// One mail carries a sobre that records and one whose addressee lacks credentials. The mail is
// kept whole, and the recorded sobre stays recorded.
TEST_F(CollectTest, AFailedRecordKeepsTheMail) {
  makeLedger("219999990016", kMailbox);  // served, but without its certificate
  std::string other = sobre(2);
  other.replace(other.find(xt::kReceiver), 12, "219999990016");
  deliver({{"Sob_1.xml", sobre(1)}, {"Sob_2.xml", other}});
  Collected out;
  auto st = collect(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "1 mail could not be recorded and stays in the queue, the first: the certificate of 219999990016: no "
            "certificate for 219999990016");
  EXPECT_EQ(out.Kept, 1);
  ASSERT_EQ(out.Recorded.size(), 1u);
  EXPECT_EQ(queue_.messages.size(), 1u);
  EXPECT_EQ(queue_.deletes, 0);

  // The next run takes the whole mail again; the queue then fails too.
  queue_.receiveFailure = "the queue is down";
  // The next Receive still returns the kept mail, then the queue fails, so both errors are
  // reported.
  queue_.failAfter = 1;
  st = collect(out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("the queue is down\n1 mail could not be recorded"));
  ASSERT_EQ(out.Recorded.size(), 1u);
  // The sobre already recorded in the first run is taken again as a replay.
  EXPECT_TRUE(out.Recorded[0].Replayed);
}

// A rejected sobre is recorded, not set aside. When its mail is retried, the ledger shows one
// envelope row and one ACKSobre, with the second run marked as a replay.
TEST_F(CollectTest, AMailTakenAgainChangesNothing) {
  // A sobre rejected (its carátula counts one CFE too many) beside a file
  // that fails to record: the mail stays queued and is taken twice.
  makeLedger("219999990016", kMailbox);  // served, but without its certificate
  std::string other = sobre(2);
  other.replace(other.find(xt::kReceiver), 12, "219999990016");
  std::string miscounted = sobre(1);
  const size_t count = miscounted.find("<CantCFE>1</CantCFE>");
  ASSERT_NE(count, std::string::npos);
  // "<CantCFE>1</CantCFE>" is 20 characters, replaced whole by the same tag declaring 2.
  miscounted.replace(count, 20, "<CantCFE>2</CantCFE>");
  deliver({{"Sob_1.xml", miscounted}, {"Sob_2.xml", other}});
  for (bool again : {false, true}) {
    Collected out;
    ASSERT_FALSE(collect(out));
    EXPECT_EQ(out.Kept, 1);
    ASSERT_EQ(out.Recorded.size(), 1u);
    EXPECT_EQ(out.Recorded[0].Status, "BS");
    EXPECT_EQ(out.Recorded[0].Replayed, again);
  }
  EXPECT_EQ(testing::LedgerNumber(tmp_.path(), xt::kReceiver, "SELECT count(*) FROM inbound_envelopes"), 1);
  EXPECT_EQ(outboxRows(xt::kReceiver), 1);
}

TEST_F(CollectTest, AnOversizedSobreKeepsItsHeadOnly) {
  // 3 MiB after the carátula that names a served RUC: refused for its size.
  const std::string big = sobre(1) + "<!--" + std::string(3 << 20, 'x') + "-->";
  const auto bytes = [&] {
    return testing::LedgerNumber(tmp_.path(), xt::kReceiver, "PRAGMA page_count") *
           testing::LedgerNumber(tmp_.path(), xt::kReceiver, "PRAGMA page_size");
  };
  const int64_t before = bytes();
  for (bool again : {false, true}) {
    deliver({{"Sob_1.xml", big}});
    Collected out;
    auto st = collect(out);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(out.Recorded.size(), 1u);
    EXPECT_EQ(out.Recorded[0].Status, "BS");
    EXPECT_EQ(out.Recorded[0].Replayed, again);
  }
  // Across both runs the ledger file grows by at most 70 KiB, so the trailing comment is never
  // stored.
  EXPECT_LE(bytes() - before, 70 * 1024);
  EXPECT_EQ(testing::LedgerNumber(tmp_.path(), xt::kReceiver,
                                  "SELECT count(*) FROM inbound_envelopes WHERE length(xml) = 65536 AND "
                                  "rejections LIKE '%S07%only its first 65536 bytes are kept%'"),
            1);
  // The oversized sobre is recorded with "BS", yet no ACKSobre is queued.
  EXPECT_EQ(outboxRows(xt::kReceiver), 0);  // nobody to answer
}

TEST_F(CollectTest, DryRunWritesAndDeletesNothing) {
  // Twelve deliveries, more than one batch of batchSize 10.
  for (int i = 0; i < 12; ++i) deliver({{"Sob.xml", sobre(1)}});
  Collected out;
  auto st = collect(out, true);
  ASSERT_TRUE(st) << st.error().message();
  // Only the first batch of 10 is handled; the twins keep the outbox empty and the queue keeps all
  // 12 messages.
  EXPECT_EQ(out.Recorded.size(), 10u);
  EXPECT_EQ(queue_.receives, 1);
  EXPECT_EQ(queue_.deletes, 0);
  EXPECT_EQ(queue_.messages.size(), 12u);
  EXPECT_EQ(outboxRows(xt::kReceiver), 0);
}

}  // namespace
}  // namespace tesk::inbox
