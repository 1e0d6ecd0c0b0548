#include "internal/relay/exchange.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/exchange/received.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/relay/relay.hpp"
#include "internal/relay/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/http.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/filling_disk.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/stop_at_answer.hpp"

namespace tesk::relay {
namespace {

using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace xt = exchange::testing;

constexpr char kPartner[] = "219999990016";
constexpr char kUs[] = "219999990016";  // the sample emisor
constexpr char kReceptor[] = "210000000019";  // the buyer of the sample e-Facturas
const base::Time kNow = base::FromCivil(2026, 3, 5, 14, 0, 0, 0, 0);

class FakeDirectory final : public Directory {
 public:
  base::Result<std::optional<dgi::Issuer>> LookupIssuer(const base::Context&, std::string_view ruc) const override {
    asked.emplace_back(ruc);
    if (down.contains(std::string(ruc))) return base::Fail(base::Error("connection refused"));
    if (refusing) return base::Fail(testing::SOAPFault("SOAP-ENV:Client", "Firma de WS-Security no valida"));
    auto found = listed.find(std::string(ruc));
    if (found == listed.end()) return std::optional<dgi::Issuer>();
    return std::optional<dgi::Issuer>(found->second);
  }
  std::map<std::string, dgi::Issuer> listed;
  std::set<std::string> down;
  bool refusing = false;  // DGI refuses every look-up (a SOAP client fault)
  mutable std::vector<std::string> asked;
};

class FakeCourier final : public Courier {
 public:
  base::Result<exchange::Reply> Send(const base::Context&, std::string_view url, exchange::Operation operation,
                                     std::string_view document) const override {
    calls.push_back(std::string(operation) + " " + std::string(url) + " " + std::string(document));
    return answer(document);
  }
  std::function<base::Result<exchange::Reply>(std::string_view)> answer = [](std::string_view) {
    return exchange::Reply{.code = 2000, .description = "Recibido"};
  };
  mutable std::vector<std::string> calls;
};

class FakePostman final : public Postman {
 public:
  base::Result<std::string> MailAnswer(const base::Context&, const AnswerMail& mail) const override {
    mails.push_back(mail);
    if (onMail) onMail();
    if (!failure.empty()) {
      const base::Error err(failure);
      const base::Error named(ErrMailService);
      const base::Error unsent(ErrMailNotSent);
      std::vector<const base::Error*> wrapped{&err};
      if (service) wrapped.push_back(&named);
      if (!mayHaveGone) wrapped.push_back(&unsent);
      return base::Fail(base::Error::Wrapping(failure, wrapped));
    }
    return "msg-" + std::to_string(mails.size());
  }
  std::string failure;
  bool service = false;  // the failure is the mail service's
  bool mayHaveGone = false;  // the failure leaves the mail perhaps sent
  std::function<void()> onMail;  // called as each mail is taken, before its answer
  mutable std::vector<AnswerMail> mails;
};

dgi::Issuer partner(std::string url, std::string mail, std::string until = "") {
  return dgi::Issuer{.ruc = kPartner, .since = "2020-01-01", .until = std::move(until),
                     .exchange_mail = std::move(mail), .exchange_url = std::move(url)};
}

class OutboxRunTest : public ledger::SampleEmisorTest {
 protected:
  void SetUp() override {
    SampleEmisorTest::SetUp();
    setExchangeMail("cfe@us.example");
    directory_.listed[kPartner] = partner("https://p.example/ws", "");
  }
  void setExchangeMail(std::string mail) {
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    emisor.exchange_mail = std::move(mail);
    ASSERT_TRUE(l_->SetProfile(bg_, emisor, base::FromCivil(2026, 3, 1, 13, 0, 0, 0, 0)));
  }
  // A received sobre stored `status`, come by `channel` from `from`.
  int64_t inbound(std::string_view status = "AS", std::string_view channel = "ws", std::string_view from = "") {
    auto id = ledger::testing::InsertReceivedEnvelope(*l_, kPartner, ++issuerID_, status, channel, from);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // An outbox row of `kind` whose document is `xml`, answering `envelope`
  // (0: none), with `attempts` failed tries.
  int64_t queued(std::string_view kind, std::string_view xml, int64_t envelope = 0, int64_t attempts = 0) {
    int64_t id = 0;
    auto st = ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      return tx.QueryRow(bg_,
                         "INSERT INTO exchange_outbox (kind, partner_ruc, envelope_id, xml, file_name, created_at, "
                         "attempts) VALUES (?, ?, ?, ?, ?, '2026-03-05T10:00:00Z', ?) RETURNING id",
                         kind, kPartner, envelope == 0 ? sys::SqlArg(nullptr) : sys::SqlArg(envelope),
                         sys::Blob{xml}, std::string(xml) + ".xml", attempts)
          .Scan(id);
    });
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }
  struct Row {
    int64_t attempts = 0;
    std::string failure, sentTo, reply, triedAt;
    bool sent = false, givenUp = false;
  };
  Row row(int64_t id) {
    Row r;
    std::optional<std::string> failure, sentTo, reply, sentAt, givenUp, triedAt;
    auto st = db().QueryRow(bg_, "SELECT attempts, failure, sent_to, reply, sent_at, given_up_at, tried_at FROM "
                                 "exchange_outbox WHERE id = ?", id)
                  .Scan(r.attempts, failure, sentTo, reply, sentAt, givenUp, triedAt);
    EXPECT_TRUE(st) << st.error().message();
    r.triedAt = triedAt.value_or("");
    r.failure = failure.value_or("");
    r.sentTo = sentTo.value_or("");
    r.reply = reply.value_or("");
    r.sent = sentAt.has_value();
    r.givenUp = givenUp.has_value();
    return r;
  }
  OutboxRun run(bool test = false, base::Time now = kNow, bool withPostman = true) {
    auto got = SendOutbox(bg_, *l_, directory_, courier_, withPostman ? &postman_ : nullptr, test, now);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(OutboxRun{});
  }
  std::vector<std::string> alertLines(const std::vector<ledger::Alert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.Kind + " | " + a.Message);
    return out;
  }

  FakeDirectory directory_;
  FakeCourier courier_;
  FakePostman postman_;
  int64_t issuerID_ = 0;
};

TEST_F(OutboxRunTest, RepliesAndTheLastTry) {
  courier_.answer = [](std::string_view doc) -> base::Result<exchange::Reply> {
    if (doc.starts_with("ok")) return exchange::Reply{.code = 2000, .description = "Recibido"};
    if (doc.starts_with("reject")) return exchange::Reply{.code = 2001, .description = "Rechazado", .detail = "RUC"};
    return exchange::Reply{.code = 2002, .description = "Error interno"};
  };
  const int64_t ok = queued("sobre", "ok");
  const int64_t rejected = queued("sobre", "reject");
  const int64_t again = queued("sobre", "later", 0, 22);
  const int64_t last = queued("sobre", "later", 0, 23);
  const int64_t ackLast = queued("cfe_ack", "later-ack", inbound(), 23);

  const OutboxRun got = run();
  EXPECT_EQ(got.SobresSent, 1);
  EXPECT_EQ(got.SobresFailed, 1);
  EXPECT_EQ(got.Failed, 0);
  EXPECT_EQ(courier_.calls.size(), 5u);
  EXPECT_THAT(courier_.calls[0], StartsWith("SOBRE https://p.example/ws/ws_efactura_intercambio ok"));
  EXPECT_THAT(courier_.calls[4], StartsWith("RESPUESTACFES "));
  EXPECT_THAT(alertLines(got.Alerts),
              ElementsAre(base::Format("exchange_rejected | RUC 219999990016's service rejected sobre %d: 2001 "
                                       "Rechazado (RUC)",
                                       rejected),
                          base::Format("sobre_undelivered | sobre %d to RUC 219999990016 failed 24 times and was "
                                       "given up: 2002 Error interno",
                                       last),
                          base::Format("exchange_failed | ACKCFE %d to RUC 219999990016 failed 24 times and was "
                                       "given up: 2002 Error interno",
                                       ackLast)));
  EXPECT_TRUE(row(ok).sent);
  EXPECT_EQ(row(ok).reply, "2000 Recibido");
  EXPECT_TRUE(row(rejected).givenUp);
  EXPECT_EQ(row(rejected).attempts, 1);
  const Row later = row(again);
  EXPECT_FALSE(later.givenUp);
  EXPECT_EQ(later.attempts, 23);
  EXPECT_EQ(later.failure, "2002 Error interno");
  EXPECT_TRUE(row(last).givenUp);
  EXPECT_TRUE(row(ackLast).givenUp);
}

TEST_F(OutboxRunTest, AFailureHoldsBackItsSobreAndItsDestination) {
  courier_.answer = [](std::string_view) -> base::Result<exchange::Reply> {
    return base::Fail(base::Error("call https://p.example: timed out"));
  };
  const int64_t first = inbound(), second = inbound();
  const int64_t ack1 = queued("envelope_ack", "a1", first);
  const int64_t cfeAck1 = queued("cfe_ack", "c1", first);
  const int64_t ack2 = queued("envelope_ack", "a2", second);

  const OutboxRun got = run();
  EXPECT_EQ(courier_.calls.size(), 1u);
  EXPECT_EQ(got.Failed, 1);
  EXPECT_EQ(row(ack1).failure, "call https://p.example: timed out");
  EXPECT_EQ(row(ack1).sentTo, "https://p.example/ws/ws_efactura_intercambio");
  EXPECT_EQ(row(cfeAck1).attempts, 0);
  EXPECT_EQ(row(ack2).attempts, 0);

  // A sobre goes by its partner's service first, by its mailbox afterwards.
  directory_.listed[kPartner] = partner("https://p.example/ws", "cfe@partner.example");
  courier_.answer = [](std::string_view) { return exchange::Reply{.code = 2002, .description = "Ocupado"}; };
  const int64_t sobre = queued("sobre", "s");
  courier_.calls.clear();
  run(false, kNow + minutes(50));
  ASSERT_EQ(courier_.calls.size(), 3u);  // a reply is no failed destination
  EXPECT_THAT(courier_.calls[2], StartsWith("SOBRE "));
  EXPECT_EQ(row(sobre).attempts, 1);
  EXPECT_EQ(row(cfeAck1).attempts, 0);
  courier_.calls.clear();
  const OutboxRun later = run(false, kNow + minutes(100));
  EXPECT_EQ(courier_.calls.size(), 2u);  // the answers still go by web service
  ASSERT_EQ(postman_.mails.size(), 1u);
  EXPECT_EQ(later.SobresSent, 1);
  const AnswerMail& mail = postman_.mails[0];
  EXPECT_EQ(mail.To, "cfe@partner.example");
  EXPECT_EQ(mail.From, "cfe@us.example");
  EXPECT_EQ(mail.IssuerRUC, "219999990016");
  EXPECT_EQ(mail.Kind, "sobre");
  EXPECT_EQ(mail.FileName, "s.xml");
  EXPECT_EQ(mail.XML, "s");
  EXPECT_EQ(row(sobre).sentTo, "mailto:cfe@partner.example");
  std::string messageID;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT message_id FROM exchange_outbox WHERE id = ?", sobre).Scan(messageID));
  EXPECT_EQ(messageID, "msg-1");
}

// The mail service refusing, however long, is no try of a row's: nothing
// is given up, the run mails nothing after the refusal, the web service
// goes on, and the row refused is left as it was, due again at once. A
// partner's own mail failure still counts.
TEST_F(OutboxRunTest, TheMailServicesFailureCountsNoTry) {
  directory_.listed[kPartner] = partner("https://p.example/ws", "cfe@partner.example");
  postman_.failure = "SES 403: denied; SES refused the key";
  postman_.service = true;
  const int64_t last = queued("sobre", "s", 0, 23);  // tried before: by mail now
  const int64_t next = queued("sobre", "t", 0, 1);
  const int64_t answer = queued("envelope_ack", "a", inbound());
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const OutboxRun got = run(false, kNow + minutes(50 * i));
    ASSERT_TRUE(got.Alerts.empty());
    EXPECT_EQ(got.SobresFailed, 1);
    EXPECT_THAT(got.Unavailable, ElementsAre("exchange mail: sobre of RUC 219999990016 to cfe@partner.example: SES "
                                             "403: denied; SES refused the key"));
    ASSERT_EQ(postman_.mails.size(), static_cast<size_t>(i + 1));
  }
  const Row refused = row(last);
  EXPECT_EQ(refused.attempts, 23);
  EXPECT_FALSE(refused.givenUp);
  EXPECT_EQ(refused.failure, "");
  EXPECT_EQ(refused.triedAt, "");
  EXPECT_EQ(refused.sentTo, "");
  EXPECT_EQ(row(next).attempts, 1);
  EXPECT_EQ(row(next).failure, "");
  EXPECT_TRUE(row(answer).sent);
  // Never tried, it is due again at once, ahead of the row passed over.
  run(false, kNow + minutes(50 * 29));
  ASSERT_EQ(postman_.mails.size(), 31u);
  EXPECT_EQ(postman_.mails.back().XML, "s");

  postman_.service = false;
  postman_.failure = "SES 400: bad recipient";
  const OutboxRun counted = run(false, kNow + minutes(50 * 31));
  EXPECT_TRUE(counted.Unavailable.empty());
  EXPECT_TRUE(row(last).givenUp);
  EXPECT_EQ(row(next).attempts, 1);  // its mailbox failed in this run
  EXPECT_THAT(alertLines(counted.Alerts),
              ElementsAre(base::Format("sobre_undelivered | sobre %d to RUC 219999990016 failed 24 times and was "
                                       "given up: SES 400: bad recipient",
                                       last)));
}

// The sync is stopped as the mail service answers a sobre's mail, while
// another writer holds the ledger: the try is recorded once the writer
// lets go, and the run says it stopped. Stopped while the mail is out, the
// try is held as one that may have gone. Stopped before the mail was
// handed over, the row is left as it was. The next run mails none of them
// again before its time.
TEST_F(OutboxRunTest, AStopAsTheMailIsAnsweredStillRecordsIt) {
  directory_.listed[kPartner] = partner("", "cfe@partner.example");
  const int64_t taken = queued("sobre", "s");
  {
    const base::Context stop = bg_.WithCancel();
    tesk::testing::StopAtAnswer atAnswer(stop, at("ledger.sqlite"));
    postman_.onMail = [&] { atAnswer(); };
    auto got = SendOutbox(stop, *l_, directory_, courier_, &postman_, false, kNow);
    ASSERT_FALSE(got);
    EXPECT_TRUE(atAnswer.stopped());
    EXPECT_GE(atAnswer.attempts(), 1);
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
    EXPECT_EQ(got.error().message(),
              base::Format("stopped once sobre %d of RUC 219999990016 to cfe@partner.example went, which is on "
                           "record: context canceled by SIGTERM",
                           taken));
  }
  EXPECT_TRUE(row(taken).sent);

  // Stopped while the mail service has the next one: it may have gone.
  const base::Context again = bg_.WithCancel();
  postman_.onMail = [&] { again.CancelBySignal(SIGTERM); };
  postman_.failure = "SES: context canceled by SIGTERM; the run was interrupted before SES answered";
  postman_.service = true;
  postman_.mayHaveGone = true;
  const int64_t held = queued("sobre", "t");
  auto got = SendOutbox(again, *l_, directory_, courier_, &postman_, false, kNow);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr(" may have gone (SES: context canceled by SIGTERM;"));
  EXPECT_EQ(row(held).failure, postman_.failure);
  EXPECT_EQ(row(held).attempts, 0);

  // Stopped before the mail service had the third: it did not go.
  const base::Context before = bg_.WithCancel();
  postman_.onMail = [&] { before.CancelBySignal(SIGTERM); };
  postman_.mayHaveGone = false;
  const int64_t unsent = queued("sobre", "u");
  got = SendOutbox(before, *l_, directory_, courier_, &postman_, false, kNow + minutes(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_EQ(got.error().message(),
            base::Format("stopped before sobre %d of RUC 219999990016 to cfe@partner.example was sent; it was not "
                         "sent, nor anything after it: context canceled by SIGTERM",
                         unsent));
  EXPECT_EQ(row(unsent).triedAt, "");
  EXPECT_EQ(row(unsent).failure, "");
  EXPECT_EQ(row(unsent).attempts, 0);

  postman_.onMail = nullptr;
  postman_.failure.clear();
  run(false, kNow + minutes(49));
  ASSERT_EQ(postman_.mails.size(), 4u);
  EXPECT_EQ(postman_.mails.back().XML, "u");
  run(false, kNow + minutes(50));
  ASSERT_EQ(postman_.mails.size(), 5u);
  EXPECT_EQ(postman_.mails.back().XML, "t");
  EXPECT_TRUE(row(held).sent);
}

// A full disk before or after the second document of a run is handed
// over. Before (its mark cannot be written), it is not handed over and is
// due as before. After (its record cannot be written, nor the mark of a
// mail refused taken away), the mark holds it as one that may have gone:
// not sent again before 50 minutes pass. Either way the run ends naming it
// and the document that went before it.
TEST_F(OutboxRunTest, AFullDiskNeverSendsADocumentTwice) {
  struct Case {
    std::string name;
    bool byMail;
    // The commit that fails: the nth since the document `after` (1 or 2)
    // was handed over. The first's record comes first, then the second's
    // mark; after the second's hand-over, its record or the taking away of
    // its mark.
    int after, nth;
    bool refused;  // the mail service does not take the second mail
    std::string fate;  // what the failure says of the second document
    bool handed;  // the second document was handed over
    bool held;    // its row waits 50 minutes
  };
  const Case cases[] = {
      {"the mark of a mail", true, 1, 2, false,
       " was not sent, nor anything after it, since its try could not be put on record first", false, false},
      {"the record of a mail", true, 2, 1, false,
       " went, but its record could not be written: it is held as one that may have gone, not sent again before 50 "
       "minutes pass",
       true, true},
      {"the record of a web service call", false, 2, 1, false,
       " went, but its record could not be written: it is held as one that may have gone, not sent again before 50 "
       "minutes pass",
       true, true},
      {"taking away the mark of a refused mail", true, 2, 1, true,
       " was not sent (SES 403: denied), and its mark as under way could not be taken away, so it waits 50 minutes "
       "before it goes",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().Exec(bg_, "DELETE FROM exchange_outbox"));
    postman_ = FakePostman{};
    courier_.calls.clear();
    directory_.listed[kPartner] = c.byMail ? partner("", "cfe@partner.example") : partner("https://p.example/ws", "");
    const std::string to = c.byMail ? "cfe@partner.example" : "https://p.example/ws/ws_efactura_intercambio";
    const int64_t first = queued("sobre", "s1");
    const int64_t second = queued("sobre", "s2");
    size_t handed = 0;
    int commits = 0;  // since the hand-over `after`
    postman_.onMail = [&] {
      ++handed;
      if (c.refused && handed == 2) {
        postman_.failure = "SES 403: denied";
        postman_.service = true;
      }
    };
    courier_.answer = [&](std::string_view) -> base::Result<exchange::Reply> {
      ++handed;
      return exchange::Reply{.code = 2000, .description = "Recibido"};
    };
    const auto sendsOfSecond = [&] {
      size_t n = 0;
      for (const AnswerMail& m : postman_.mails) n += m.XML == "s2" ? 1 : 0;
      for (const std::string& call : courier_.calls) n += call.ends_with(" s2") ? 1 : 0;
      return n;
    };

    auto got = [&] {
      const tesk::testing::CommitFaultGuard full([&](const std::string&) {
        if (handed < static_cast<size_t>(c.after)) return SQLITE_OK;
        return ++commits == c.nth ? SQLITE_FULL : SQLITE_OK;
      });
      return SendOutbox(bg_, *l_, directory_, courier_, &postman_, false, kNow);
    }();
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(sys::SqliteCode(got.error()), SQLITE_FULL) << got.error().message();
      EXPECT_THAT(got.error().message(),
                  StartsWith(base::Format("sobre %d of RUC 219999990016 to %s%s; handed over before it in this run, "
                                          "and on record: sobre %d of RUC 219999990016 to %s: ",
                                          second, to, c.fate, first, to)));
    }
    EXPECT_TRUE(row(first).sent);
    EXPECT_EQ(sendsOfSecond(), c.handed ? 1u : 0u);
    EXPECT_EQ(row(second).triedAt, c.held ? "2026-03-05T14:00:00Z" : "");
    EXPECT_EQ(row(second).attempts, 0);

    // Once the disk has room: the second goes once, at once or after its hold.
    postman_.onMail = nullptr;
    postman_.failure.clear();
    run(false, kNow + minutes(49));
    EXPECT_EQ(sendsOfSecond(), 1u);
    run(false, kNow + minutes(50));
    EXPECT_EQ(sendsOfSecond(), c.held ? 2u : 1u);
    EXPECT_TRUE(row(second).sent);
  }
}

class DiskThatStaysFullTest : public OutboxRunTest, public ::testing::WithParamInterface<bool> {};

// The disk fills while the partner's service or the mail service holds its
// answer to a sobre, and stays full for the next two runs, each after the
// sobre's hold: neither hands it over again, each ends as a full disk
// naming the ledger. Once the disk is freed the sobre goes once more, and
// only once.
TEST_P(DiskThatStaysFullTest, AHeldSobreGoesAtMostOnceMore) {
  for (const bool byMail : {true, false}) {
    SCOPED_TRACE(byMail ? "by mail" : "by web service");
    tesk::testing::FillingDisk disk(GetParam(), at(""));
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    const std::string file = disk.Join(byMail ? "mail.sqlite" : "ws.sqlite");
    const auto open = [&](base::Result<ledger::Ledger> book) {
      ASSERT_TRUE(book) << book.error().message();
      l_ = std::make_unique<ledger::Ledger>(std::move(*book));
    };
    open(ledger::Create(file, "testing", base::FromCivil(2026, 3, 1, 12, 30, 0, 0, 0)));
    ASSERT_TRUE(l_);
    ASSERT_TRUE(ledger::testing::SetSampleEmisor(*l_, base::FromCivil(2026, 3, 1, 12, 30, 0, 0, 0)));
    setExchangeMail("cfe@us.example");
    directory_.listed[kPartner] = byMail ? partner("", "cfe@partner.example") : partner("https://p.example/ws", "");
    const std::string to = byMail ? "cfe@partner.example" : "https://p.example/ws/ws_efactura_intercambio";
    const int64_t sobre = queued("sobre", "s");
    size_t sends = 0;
    postman_ = FakePostman{};
    postman_.onMail = [&] {
      ++sends;
      disk.Fill();
    };
    courier_.answer = [&](std::string_view) -> base::Result<exchange::Reply> {
      ++sends;
      disk.Fill();
      return exchange::Reply{.code = 2000, .description = "Recibido"};
    };
    // Each run opens the ledger and closes it, as each sync is a process
    // of its own.
    const auto runAt = [&](int hours) {
      l_.reset();
      disk.NextRun();
      open(ledger::Open(file));
      if (!l_) return base::Result<OutboxRun>(base::Fail(base::Error("the ledger did not open")));
      return SendOutbox(bg_, *l_, directory_, courier_, &postman_, false, kNow + std::chrono::hours(hours),
                        {.file = file});
    };

    auto got = runAt(0);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(),
                StartsWith(base::Format("sobre %d of RUC 219999990016 to %s went, but its record could not be "
                                        "written: it is held",
                                        sobre, to)));
    for (int hours : {1, 2}) {
      got = runAt(hours);
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(),
                  StartsWith(base::Format("sobre %d of RUC 219999990016 to %s was not sent, nor anything after it: "
                                          "the disk holding %s has ",
                                          sobre, to, file)));
      const auto fault = sys::DiskFaultOf(got.error());
      ASSERT_TRUE(fault.has_value()) << got.error().message();
      EXPECT_EQ(fault->kind, sys::DiskFault::Kind::kFull);
      EXPECT_EQ(fault->path, file);
    }
    EXPECT_EQ(sends, 1u);

    disk.Free();
    got = runAt(3);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->SobresSent, 1);
    ASSERT_TRUE(runAt(4));
    EXPECT_EQ(sends, 2u);
    EXPECT_TRUE(row(sobre).sent);
    l_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(OnASmallDiskOrItsSeams, DiskThatStaysFullTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SmallDisk" : "Seams";
                         });

// Another writer holds the ledger past the busy wait when a mail's record
// is due: the run says so once, naming the file and the mail, waits, and
// records it.
TEST_F(OutboxRunTest, ARecordThatWaitsSaysSoOnce) {
  directory_.listed[kPartner] = partner("", "cfe@partner.example");
  const int64_t sobre = queued("sobre", "s");
  int commits = 0;
  std::vector<std::string> said;
  const sys::RecordWait wait{.file = at("ledger.sqlite"), .say = [&](const std::string& line) { said.push_back(line); }};
  auto got = [&] {
    const tesk::testing::CommitFaultGuard busy([&](const std::string&) {
      ++commits;
      return commits == 2 || commits == 3 ? SQLITE_BUSY : SQLITE_OK;
    });
    return SendOutbox(bg_, *l_, directory_, courier_, &postman_, false, kNow, wait);
  }();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SobresSent, 1);
  EXPECT_EQ(postman_.mails.size(), 1u);
  EXPECT_THAT(said, ElementsAre(sys::RecordWaitLine(
                        {.file = at("ledger.sqlite"),
                         .message = base::Format("sobre %d of RUC 219999990016 to cfe@partner.example", sobre)})));
  EXPECT_TRUE(row(sobre).sent);
}

// A run killed once the mail service took a mail, before its record: the
// mark left holds the mail, so it goes again only once its time is up.
TEST_F(OutboxRunTest, AKillAfterTheAnswerHoldsTheMail) {
  directory_.listed[kPartner] = partner("", "cfe@partner.example");
  const int64_t sobre = queued("sobre", "s");
  const std::string path = at("ledger.sqlite");
  l_.reset();  // no connection of this process crosses the fork
  const std::string out = tesk::testing::InChild([&]() -> std::string {
    auto book = ledger::Open(path);
    if (!book) return book.error().message();
    sys::SetRecordAfterSendHook([](int) { ::raise(SIGKILL); });
    auto got = SendOutbox(base::Context::Background(), *book, directory_, courier_, &postman_, false, kNow);
    return got ? "not killed" : got.error().message();
  });
  EXPECT_EQ(out, "");  // killed before it could say anything
  auto reopened = ledger::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  l_ = std::make_unique<ledger::Ledger>(std::move(*reopened));
  const Row marked = row(sobre);
  EXPECT_FALSE(marked.sent);
  EXPECT_EQ(marked.failure, ledger::kAnswerUnderWay);
  EXPECT_EQ(marked.attempts, 0);

  run(false, kNow);
  run(false, kNow + minutes(49));
  EXPECT_TRUE(postman_.mails.empty());
  run(false, kNow + minutes(50));
  EXPECT_EQ(postman_.mails.size(), 1u);
  EXPECT_TRUE(row(sobre).sent);
}

TEST_F(OutboxRunTest, RoutesThatCannotBeTaken) {
  directory_.listed[kPartner] = partner("", "cfe@partner.example");
  const int64_t answer = queued("envelope_ack", "a", inbound("AS", "mail", "from@partner.example"));
  run(false, kNow, false);
  EXPECT_EQ(row(answer).failure, "mail is not configured where tesk sync runs");
  setExchangeMail("");
  run(false, kNow + minutes(50));
  EXPECT_EQ(row(answer).failure,
            "this emisor has no exchange_mail in its profile to mail answers from; Orvalia sets it");
  EXPECT_EQ(row(answer).attempts, 2);
  EXPECT_TRUE(postman_.mails.empty());
}

TEST_F(OutboxRunTest, AFailedLookupEndsTheRunButKeepsItsAlerts) {
  courier_.answer = [](std::string_view) { return exchange::Reply{.code = 2001, .description = "Rechazado"}; };
  const int64_t rejected = queued("sobre", "s");
  directory_.listed["210000000019"] = partner("https://other.example/ws", "");
  auto st = ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
    auto res = tx.Exec(bg_, "UPDATE exchange_outbox SET partner_ruc = '210000000019' WHERE id = ?", rejected);
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
  ASSERT_TRUE(st);
  directory_.down.insert(kPartner);
  const int64_t unasked = queued("sobre", "t");
  const int64_t after = queued("sobre", "u");

  const OutboxRun got = run();
  EXPECT_THAT(got.Unavailable, ElementsAre("padrón lookup of RUC 219999990016: connection refused"));
  EXPECT_THAT(directory_.asked, ElementsAre("210000000019", "219999990016"));
  EXPECT_EQ(courier_.calls.size(), 1u);
  EXPECT_EQ(row(unasked).attempts, 0);
  EXPECT_EQ(row(after).attempts, 0);
  ASSERT_EQ(got.Alerts.size(), 1u);
  EXPECT_EQ(got.Alerts[0].Kind, "exchange_rejected");
  EXPECT_EQ(got.Alerts[0].Audience, "orvalia");
}

// Each give-up is written with its alert: a run stopped right after one,
// by a failing write or by a cancelled context, leaves the alert on record.
class StoppedOutboxRunTest : public OutboxRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedOutboxRunTest, KeepsTheAlertOfItsGiveUp) {
  const bool cancelled = GetParam();
  const base::Context ctx = bg_.WithCancel();
  const int64_t last = queued("sobre", "s", 0, 23);
  const int64_t next = queued("sobre", "t");
  courier_.answer = [&](std::string_view doc) -> base::Result<exchange::Reply> {
    if (doc == "t" && cancelled) {
      ctx.Cancel();
      return base::Fail(base::Error(base::ErrCanceled));
    }
    return exchange::Reply{.code = 2002, .description = "Error interno"};
  };
  // The second sobre goes to another partner, so it is tried in the run.
  ASSERT_TRUE(
      db().Exec(bg_, base::Format("UPDATE exchange_outbox SET partner_ruc = '210000000019' WHERE id = %d", next)));
  directory_.listed["210000000019"] = partner("https://other.example/ws", "");
  if (!cancelled) {
    // The record of its try fails, not the mark before it.
    ASSERT_TRUE(db().Exec(bg_, base::Format("CREATE TEMP TRIGGER full BEFORE UPDATE ON exchange_outbox WHEN NEW.id = "
                                            "%d AND NEW.attempts > OLD.attempts BEGIN SELECT RAISE(ABORT, 'disk I/O "
                                            "error'); END",
                                            next)));
  }
  auto got = SendOutbox(ctx, *l_, directory_, courier_, &postman_, false, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(base::Is(got.error(), base::ErrCanceled), cancelled) << got.error().message();
  EXPECT_EQ(courier_.calls.size(), 2u);
  EXPECT_TRUE(row(last).givenUp);
  EXPECT_EQ(row(next).attempts, 0);
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Kind, "sobre_undelivered");
  EXPECT_EQ((*open)[0].Subject, base::Format("sobre %d", last));
  EXPECT_EQ((*open)[0].Audience, "emisor");
}

INSTANTIATE_TEST_SUITE_P(ByAFailingWriteOrACancel, StoppedOutboxRunTest, ::testing::Bool());

TEST_F(OutboxRunTest, AnEndedPartnerGetsItsAnswersOnlyAtAVerifiedSender) {
  directory_.listed[kPartner] = partner("https://p.example/ws", "cfe@partner.example", "2026-01-31");
  const int64_t verified = queued("cfe_ack", "v", inbound("AS", "mail", "from@partner.example"));
  const int64_t forged = queued("envelope_ack", "f", inbound("BS", "mail", "victim@elsewhere.example"));
  run();
  ASSERT_EQ(postman_.mails.size(), 1u);
  EXPECT_EQ(postman_.mails[0].To, "from@partner.example");
  EXPECT_TRUE(row(verified).sent);
  EXPECT_EQ(row(forged).failure, "RUC 219999990016 has neither a web service nor a mailbox in DGI's padrón");
  EXPECT_TRUE(courier_.calls.empty());
}

TEST_F(OutboxRunTest, TestingLedgerWithholdsSobres) {
  const int64_t sobre = queued("sobre", "s");
  const int64_t answer = queued("envelope_ack", "a", inbound());
  const OutboxRun got = run(true);
  EXPECT_EQ(got.SobresWithheld, 1);
  EXPECT_EQ(got.Sent, 1);
  EXPECT_TRUE(got.Alerts.empty());
  EXPECT_TRUE(row(sobre).givenUp);
  EXPECT_EQ(row(sobre).failure, "testing: a CFE of a test environment goes to no receptor");
  EXPECT_TRUE(row(answer).sent);
  ASSERT_EQ(courier_.calls.size(), 1u);
  EXPECT_THAT(courier_.calls[0], StartsWith("RESPUESTASOBRE "));
}

TEST_F(OutboxRunTest, PrivateServiceAddressesAreRefused) {
  // The product's client screens what it dials: a partner that wrote a
  // loopback address in DGI's list gets no call.
  directory_.listed[kPartner] = partner("http://127.0.0.1:9/ws", "");
  const exchange::Client client = exchange::NewClient(sign::testing::Own(), exchange::PublicHTTP());
  const ClientCourier courier(client);
  const int64_t answer = queued("envelope_ack", "<a/>", inbound());
  auto got = SendOutbox(bg_, *l_, directory_, courier, &postman_, false, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(row(answer).failure,
            "RUC 219999990016's exchange address \"https://127.0.0.1:9/ws/ws_efactura_intercambio\" is not a public "
            "address");
  EXPECT_EQ(got->Failed, 1);
}

TEST_F(OutboxRunTest, DryRunIsRefused) {
  auto twin = l_->DryRun();
  auto got = SendOutbox(bg_, twin, directory_, courier_, &postman_, false, kNow);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrDryRun));
}

// Sobres to receptors, over real signed CFE.
class SobresTest : public ledger::SampleEmisorTest {
 protected:
  // A signed CFE of `sale` numbered `number`, accepted by DGI; its id.
  int64_t accepted(cfe::Document sale, int64_t number, std::string adenda = "") {
    sale.number = number;
    sale.issue_date = "2026-03-02";
    auto row = ledger::testing::SignedRow(cfe::samples::Emisor(), sale, base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0));
    EXPECT_TRUE(row) << row.error().message();
    row->Adenda = std::move(adenda);
    auto id = ledger::testing::InsertCFE(*l_, *row);
    EXPECT_TRUE(id) << id.error().message();
    auto envelope = ledger::testing::InsertEnvelope(*l_, {*id});
    EXPECT_TRUE(envelope);
    EXPECT_TRUE(ledger::testing::InsertVerdict(*l_, *id, *envelope, "AE"));
    return *id;
  }
  cfe::Document factura() {
    for (auto& [name, d] : cfe::samples::RepresentativeSales()) {
      if (name == "e-Factura in USD") return d;
    }
    ADD_FAILURE();
    return {};
  }
  base::Result<QueueRun> queue(bool test = false) {
    return QueueSobres(bg_, *l_, directory_, sign::testing::Own().Certificate(), test, kNow);
  }
  std::optional<ledger::OutboundState> outboundOf(int64_t id) {
    auto got = l_->OutboundOf(bg_, id);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::nullopt);
  }

  FakeDirectory directory_;
};

TEST_F(SobresTest, TestingLedgerAsksNothing) {
  const int64_t f = accepted(factura(), 1);
  const int64_t t = accepted(cfe::samples::Ticket(), 1);
  auto got = queue(true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Built, 0);
  EXPECT_EQ(got->Skipped, 2);
  EXPECT_TRUE(directory_.asked.empty());
  EXPECT_EQ(outboundOf(f), (ledger::OutboundState{.PartnerRUC = kReceptor, .Status = "testing"}));
  EXPECT_EQ(outboundOf(t), std::nullopt);  // no_ruc
  auto again = l_->OutboundCandidates(bg_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(SobresTest, QueuesValidSobresOfVerifiableCFE) {
  directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor, .since = "2020-01-01", .exchange_url = "https://r/ws"};
  const int64_t a = accepted(factura(), 1, "Entregar en portería");
  const int64_t b = accepted(factura(), 2);
  accepted(cfe::samples::Ticket(), 1);
  auto got = queue();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Built, 1);
  EXPECT_EQ(got->Skipped, 1);
  EXPECT_THAT(directory_.asked, ElementsAre(kReceptor));

  const auto state = outboundOf(a);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "waiting");
  EXPECT_EQ(outboundOf(b)->SobreID, state->SobreID);
  std::string xml, fileName;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT xml, file_name FROM exchange_outbox WHERE id = ?", state->SobreID)
                  .Scan(xml, fileName));
  EXPECT_EQ(fileName, base::Format("Sob_219999990016_20260305_%d.xml", state->SobreID));
  auto valid = xt::Xmllint(xml, "EnvioCFE_entreEmpresas.xsd");
  EXPECT_EQ(valid.status, 0) << valid.output;
  auto [opened, rejections] = exchange::OpenEnvelope(xml);
  EXPECT_TRUE(rejections.empty());
  ASSERT_EQ(opened.cfes.size(), 2u);
  for (const auto& c : opened.cfes) {
    ASSERT_TRUE(c.xml);
    auto verified = xt::Xmlsec(*c.xml, sign::testing::Own().Certificate());
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
  EXPECT_THAT(xml, HasSubstr("Entregar en portería"));

  auto sent = l_->SentSobre(bg_, state->SobreID);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->receiver_ruc, kReceptor);
  ASSERT_EQ((*sent)->cfes.size(), 2u);
  EXPECT_EQ((*sent)->cfes[1].number, 2);
  auto none = l_->SentSobre(bg_, state->SobreID + 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Nothing is queued twice.
  got = queue();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Built + got->Skipped, 0);
}

TEST_F(SobresTest, ReceptorsThatAreNotElectronicOrCannotBeAsked) {
  directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor, .since = "2026-03-03"};  // after the issue date
  const int64_t late = accepted(factura(), 1);
  auto got = queue();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(outboundOf(late)->Status, "not_electronic");

  const int64_t waits = accepted(factura(), 2);
  accepted(factura(), 3);
  directory_.down.insert(kReceptor);
  directory_.asked.clear();
  got = queue();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->Unavailable, ElementsAre("padrón lookup of RUC 210000000019: connection refused"));
  EXPECT_TRUE(got->Refused.empty());
  EXPECT_EQ(directory_.asked.size(), 1u);  // once per run
  EXPECT_EQ(outboundOf(waits), std::nullopt);
  auto candidates = l_->OutboundCandidates(bg_);
  ASSERT_TRUE(candidates);
  EXPECT_EQ(candidates->size(), 2u);

  // A look-up DGI refuses is listed as its refusal, and kept as one.
  directory_.down.clear();
  directory_.refusing = true;
  got = queue();
  ASSERT_TRUE(got) << got.error().message();
  const std::string refused =
      "padrón lookup of RUC 210000000019: DGI refused the call: DGI answered HTTP 500 with SOAP fault "
      "SOAP-ENV:Client: Firma de WS-Security no valida";
  EXPECT_THAT(got->Unavailable, ElementsAre(refused));
  ASSERT_EQ(got->Refused.size(), 1u);
  EXPECT_EQ(got->Refused[0].message(), refused);
  EXPECT_TRUE(base::Is(got->Refused[0], ErrDGIRefused));
  EXPECT_EQ(outboundOf(waits), std::nullopt);
}

// The candidates are read a page at a time; CFE for one receptor still
// pack as one plan of all of them would: a CFE set aside first does not cut
// the sobres at the page's end.
TEST_F(SobresTest, PagesOfCandidatesPackAsOnePlan) {
  directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor, .since = "2020-01-01", .exchange_url = "https://r/ws"};
  cfe::Document sale = factura();
  sale.issue_date = "2026-03-02";
  auto signed_ = ledger::testing::SignedRow(cfe::samples::Emisor(), sale, base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0));
  ASSERT_TRUE(signed_) << signed_.error().message();
  std::vector<ledger::testing::CFERow> rows = {{.Number = 1, .ReceptorRUC = ""}};  // an e-Ticket: no RUC
  for (int64_t n = 1; n <= 1000; ++n) {
    ledger::testing::CFERow r = *signed_;
    r.Number = n;
    rows.push_back(std::move(r));
  }
  ASSERT_TRUE(ledger::testing::InsertCFEs(*l_, rows));
  ASSERT_TRUE(db().Exec(bg_,
                        "INSERT INTO envelopes (id, xml, recorded_at) VALUES (1, x'', '2026-03-02T16:00:00Z');"
                        "INSERT INTO verdict_acks (id, envelope_id, ack, recorded_at) "
                        "VALUES (1, 1, x'', '2026-03-02T17:00:00Z');"
                        "INSERT INTO verdicts (cfe_id, envelope_id, status, rejections, ack_id, recorded_at) "
                        "SELECT id, 1, 'AE', '[]', 1, '2026-03-02T17:00:00Z' FROM cfes"));

  auto got = queue();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Skipped, 1);
  EXPECT_EQ(got->Built, 4);
  std::string sizes;
  auto r = db().Query(bg_,
                      "SELECT COUNT(*) FROM outbound_cfes WHERE outbox_id IS NOT NULL GROUP BY outbox_id "
                      "ORDER BY outbox_id");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t n = 0;
    if (auto st = s.Scan(n); !st) return st;
    sizes += std::to_string(n) + " ";
    return base::Ok();
  }));
  EXPECT_EQ(sizes, "250 250 250 250 ");
}

TEST_F(SobresTest, ACFETooLargeAloneIsSetAside) {
  directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor};
  const int64_t huge = accepted(factura(), 9, std::string(2'000'000, 'x'));
  const int64_t fine = accepted(factura(), 10);
  auto got = queue();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Built, 1);
  EXPECT_EQ(got->Skipped, 1);
  EXPECT_EQ(outboundOf(huge)->Status, "unsendable");
  EXPECT_EQ(outboundOf(fine)->Status, "waiting");
  ASSERT_EQ(got->Alerts.size(), 1u);
  EXPECT_EQ(got->Alerts[0].Kind, "exchange_unsendable");
  EXPECT_THAT(got->Alerts[0].Message,
              StartsWith("CFE e-Factura A-9 cannot go to their receptor RUC 210000000019 in a sobre and were set "
                         "aside: cannot make a sobre DGI would accept: the sobre to RUC 210000000019: "));
}

// The CFE set aside and their alert are one write: a failure of a later
// sobre ends the run with the alert on record.
TEST_F(SobresTest, ASetAsideKeepsItsAlertWhenTheRunFails) {
  directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor};
  const int64_t huge = accepted(factura(), 9, std::string(2'000'000, 'x'));
  const int64_t fine = accepted(factura(), 10);
  ASSERT_TRUE(db().Exec(bg_, "CREATE TEMP TRIGGER full BEFORE INSERT ON outbound_cfes WHEN NEW.outbox_id IS NOT NULL "
                             "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  auto got = queue();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("disk I/O error"));
  EXPECT_EQ(outboundOf(huge)->Status, "unsendable");
  EXPECT_EQ(outboundOf(fine), std::nullopt);
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Kind, "exchange_unsendable");
  EXPECT_EQ((*open)[0].Subject, "to 210000000019: e-Factura A-9");
}

class AcksTest : public SobresTest {
 protected:
  void SetUp() override {
    SobresTest::SetUp();
    directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor};
    first_ = accepted(factura(), 1);
    accepted(factura(), 2);
    ASSERT_TRUE(queue());
    sobre_ = outboundOf(first_)->SobreID;
  }
  exchange::Ack ack(std::string kind) {
    return exchange::Ack{.kind = std::move(kind),
                         .receiver_ruc = kReceptor,
                         .issuer_ruc = kUs,
                         .response_id = 7,
                         .issuer_id = sobre_,
                         .receiver_id = 70,
                         .signer = xt::CertNaming(kReceptor)};
  }
  // An ACKSobre of `status` with `reasons`, IDRespuesta `response`.
  exchange::Ack receipt(int64_t response, std::string status, std::vector<exchange::Rejection> reasons = {}) {
    exchange::Ack a = ack("envelope_ack");
    a.response_id = response;
    a.status = std::move(status);
    a.rejections = std::move(reasons);
    return a;
  }
  AckTaken take(const exchange::Ack& a) {
    auto got = TakeAck(bg_, *l_, a, "<ACK/>", "mail", kNow);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(AckTaken{});
  }
  int64_t count(std::string_view table) {
    int64_t n = 0;
    EXPECT_TRUE(db().QueryRow(bg_, "SELECT count(*) FROM " + std::string(table)).Scan(n));
    return n;
  }
  int64_t first_ = 0, sobre_ = 0;
};

TEST_F(AcksTest, AnswersRecordedOnceWithTheirAlerts) {
  exchange::Ack answers = ack("cfe_ack");
  answers.cfes = {{.ordinal = 1, .status = "BE", .rejections = {{"E05", "No corresponde", ""}}},
                  {.ordinal = 2, .status = "AE"}};
  AckTaken got = take(answers);
  EXPECT_EQ(got.Refusal, "");
  EXPECT_FALSE(got.Replayed);
  ASSERT_EQ(got.Alerts.size(), 1u);
  EXPECT_EQ(got.Alerts[0].Message, "RUC 210000000019 rejected e-Factura A-1 commercially: E05 No corresponde");
  got = take(answers);
  EXPECT_TRUE(got.Replayed);
  EXPECT_TRUE(got.Alerts.empty());
  EXPECT_EQ(count("outbound_acks"), 1);
  EXPECT_EQ(count("outbound_answers"), 2);
  EXPECT_EQ(outboundOf(first_)->Answer, "BE");

  const exchange::Ack rejected = receipt(8, "BS", {{"S03", "Formato", "RUC"}});
  got = take(rejected);
  ASSERT_EQ(got.Alerts.size(), 1u);
  EXPECT_EQ(got.Alerts[0].Message,
            base::Format("RUC 210000000019 rejected sobre %d with 2 CFE: S03 Formato (RUC)", sobre_));
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[1].Kind, "receptor_envelope_rejected");

  const exchange::Ack received = receipt(9, "AS");
  got = take(received);
  EXPECT_TRUE(got.Alerts.empty());
  EXPECT_EQ(outboundOf(first_)->Receipt, "AS");
}

// A receptor's later answer settles the rejection it contradicts while
// that is still unmailed; a rejection already mailed stays as it was.
TEST_F(AcksTest, LaterAnswersSettleUnmailedRejections) {
  exchange::Ack rejects = ack("cfe_ack");
  rejects.cfes = {{.ordinal = 1, .status = "BE"}, {.ordinal = 2, .status = "BE"}};
  ASSERT_EQ(take(rejects).Alerts.size(), 2u);
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open && open->size() == 2u);
  ASSERT_TRUE(l_->MarkNotified(bg_, {(*open)[1].ID}, kNow));  // e-Factura A-2's is mailed
  exchange::Ack accepts = ack("cfe_ack");
  accepts.response_id = 8;
  accepts.cfes = {{.ordinal = 1, .status = "AE"}, {.ordinal = 2, .status = "AE"}};
  EXPECT_TRUE(take(accepts).Alerts.empty());
  EXPECT_EQ(outboundOf(first_)->Answer, "AE");
  auto due = l_->DueAlerts(bg_, kNow + std::chrono::hours(48), std::chrono::hours(24));
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
  EXPECT_EQ(count("alerts WHERE resolved_at IS NOT NULL AND notified_at IS NULL AND subject = 'e-Factura A-1'"), 1);
  EXPECT_EQ(count("alerts WHERE notified_at IS NOT NULL AND subject = 'e-Factura A-2'"), 1);

  // A rejection of the sobre, then its receipt before any mail: nothing due.
  const exchange::Ack rejected = receipt(9, "BS");
  ASSERT_EQ(take(rejected).Alerts.size(), 1u);
  EXPECT_EQ(outboundOf(first_)->Receipt, "BS");
  const exchange::Ack received = receipt(10, "AS");
  EXPECT_TRUE(take(received).Alerts.empty());
  EXPECT_EQ(outboundOf(first_)->Receipt, "AS");
  due = l_->DueAlerts(bg_, kNow, std::chrono::hours(24));
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());

  // Once received, a later rejection of a copy is kept beside the receipt,
  // which stays, and raises nothing.
  const exchange::Ack copy = receipt(11, "BS", {{"S06", "Firma inválida", ""}});
  AckTaken got = take(copy);
  EXPECT_FALSE(got.Replayed);
  EXPECT_TRUE(got.Alerts.empty());
  EXPECT_EQ(count("outbound_acks WHERE status = 'BS'"), 2);
  const auto state = outboundOf(first_);
  EXPECT_EQ(state->Receipt, "AS");
  EXPECT_TRUE(state->ReceiptRejections.empty());
  open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
}

// A sobre the receptor acknowledged ("AS") is delivered, whatever its
// posting said: never posted again nor given up; an AS after a give-up
// settles its sobre_undelivered while unmailed, and the sobre reads sent.
TEST_F(AcksTest, AReceivedSobreIsDelivered) {
  directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor, .exchange_url = "https://r.example/ws"};
  FakeCourier courier;
  courier.answer = [](std::string_view) -> base::Result<exchange::Reply> {
    return base::Fail(base::Error("call https://r.example: connection reset"));
  };
  FakePostman postman;
  const auto setAttempts = [&](int64_t sobre, int attempts) {
    ASSERT_TRUE(db().Exec(bg_, base::Format("UPDATE exchange_outbox SET attempts = %d WHERE id = %d", attempts, sobre)));
  };
  const auto sendOutbox = [&](base::Time at) {
    auto got = SendOutbox(bg_, *l_, directory_, courier, &postman, false, at);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(OutboxRun{});
  };
  exchange::Ack received = receipt(7, "AS");

  // Its reply was lost, its AS came by mail: not posted again.
  setAttempts(sobre_, 23);
  take(received);
  OutboxRun got = sendOutbox(kNow);
  EXPECT_TRUE(courier.calls.empty());
  EXPECT_TRUE(got.Alerts.empty());
  EXPECT_EQ(got.SobresFailed + got.SobresSent, 0);
  EXPECT_EQ(outboundOf(first_)->Status, "sent");
  EXPECT_EQ(outboundOf(first_)->Receipt, "AS");

  // Given up before its AS came: the alert, unmailed, is settled.
  const int64_t later = accepted(factura(), 3);
  ASSERT_TRUE(queue());
  const int64_t second = outboundOf(later)->SobreID;
  setAttempts(second, 23);
  got = sendOutbox(kNow);
  EXPECT_EQ(courier.calls.size(), 1u);
  ASSERT_EQ(got.Alerts.size(), 1u);
  EXPECT_EQ(got.Alerts[0].Kind, "sobre_undelivered");
  EXPECT_EQ(outboundOf(later)->Status, "failed");
  received.issuer_id = second;
  take(received);
  EXPECT_EQ(outboundOf(later)->Status, "sent");
  auto due = l_->DueAlerts(bg_, kNow, std::chrono::hours(24));
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
}

// The receipt ("AS") recorded while the sobre's last try is under way,
// after the run listed it due: the try's failure gives it up no more, and
// no alert tells it undelivered.
TEST_F(AcksTest, AReceiptDuringTheLastTryKeepsTheSobreFromTheGiveUp) {
  directory_.listed[kReceptor] = dgi::Issuer{.ruc = kReceptor, .exchange_url = "https://r.example/ws"};
  ASSERT_TRUE(db().Exec(bg_, base::Format("UPDATE exchange_outbox SET attempts = 23 WHERE id = %d", sobre_)));
  FakeCourier courier;
  courier.answer = [&](std::string_view) -> base::Result<exchange::Reply> {
    EXPECT_TRUE(take(receipt(7, "AS")).Refusal.empty());
    return base::Fail(base::Error("call https://r.example: connection reset"));
  };
  FakePostman postman;
  auto got = SendOutbox(bg_, *l_, directory_, courier, &postman, false, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(courier.calls.size(), 1u);
  EXPECT_TRUE(got->Alerts.empty());
  EXPECT_EQ(count(base::Format("exchange_outbox WHERE id = %d AND given_up_at IS NOT NULL", sobre_)), 0);
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  EXPECT_EQ(outboundOf(first_)->Status, "sent");
  EXPECT_EQ(outboundOf(first_)->Receipt, "AS");
}

// An AS stays the receipt over a later BS, except one whose reason is S20:
// the receptor holds another sobre under our number (a copy of another
// sobre relabelled, say), which shows and is told, to be confirmed with it.
TEST_F(AcksTest, AnotherSobreUnderTheNumberAfterItsReceipt) {
  take(receipt(7, "AS"));
  const exchange::Ack copy = receipt(8, "BS", {{"S20", "Sobre enviado ya existe en los registros del receptor", ""}});
  AckTaken got = take(copy);
  ASSERT_EQ(got.Alerts.size(), 1u);
  EXPECT_EQ(got.Alerts[0].Kind, "receptor_envelope_rejected");
  EXPECT_THAT(got.Alerts[0].Notice, StartsWith(base::Format("El emisor de RUC 210000000019 dice que ya tiene otro "
                                                            "sobre con el número %d, con otro contenido",
                                                            sobre_)));
  const auto state = outboundOf(first_);
  EXPECT_EQ(state->Receipt, "BS");
  ASSERT_EQ(state->ReceiptRejections.size(), 1u);
  EXPECT_EQ(state->ReceiptRejections[0].Code, "S20");
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Audience, "orvalia");

  // Any other BS after it stays muted behind the S20 as behind the AS.
  const exchange::Ack other = receipt(9, "BS", {{"S06", "Firma inválida", ""}});
  EXPECT_TRUE(take(other).Alerts.empty());
  EXPECT_EQ(outboundOf(first_)->ReceiptRejections[0].Code, "S20");
}

// Answers come in no order: an S20 read before the AS stays told and
// shows all the same, whether still unmailed or mailed. An S20 code with
// other blanks around it is the same S20 to its alert and to the state.
TEST_F(AcksTest, AnotherSobreUnderTheNumberBeforeItsReceipt) {
  const exchange::Rejection s20{"\tS20\n", "Sobre enviado ya existe en los registros del receptor", ""};
  for (const bool mailed : {false, true}) {
    SCOPED_TRACE(mailed ? "mailed" : "unmailed");
    if (mailed) {
      // A second sobre to the same receptor.
      const int64_t cfe = accepted(factura(), 3);
      ASSERT_TRUE(queue());
      first_ = cfe;
      sobre_ = outboundOf(cfe)->SobreID;
    }
    AckTaken got = take(receipt(7, "BS", {s20}));
    ASSERT_EQ(got.Alerts.size(), 1u);
    EXPECT_EQ(got.Alerts[0].Kind, "receptor_envelope_rejected");
    const std::string subject = base::Format("sobre %d", sobre_);
    EXPECT_EQ(got.Alerts[0].Subject, subject);
    if (mailed) {
      auto open = l_->OpenAlerts(bg_);
      ASSERT_TRUE(open);
      for (const auto& a : *open) {
        if (a.Subject == subject) {
          ASSERT_TRUE(l_->MarkNotified(bg_, {a.ID}, kNow));
        }
      }
    }
    EXPECT_TRUE(take(receipt(8, "AS")).Alerts.empty());
    const auto state = outboundOf(first_);
    EXPECT_EQ(state->Status, "sent");
    EXPECT_EQ(state->Receipt, "BS");
    ASSERT_EQ(state->ReceiptRejections.size(), 1u);
    EXPECT_EQ(state->ReceiptRejections[0].Code, s20.code);
    EXPECT_EQ(count("alerts WHERE subject = '" + subject + "' AND settled_at IS NULL AND (resolved_at IS NULL OR "
                    "notified_at IS NOT NULL)"),
              1);
  }
}

TEST_F(AcksTest, AnswersThatDoNotFitRecordNothing) {
  exchange::Ack outside = ack("cfe_ack");
  outside.cfes = {{.ordinal = 3, .status = "AE"}};
  EXPECT_EQ(take(outside).Refusal, base::Format("sobre %d has 2 CFE, and the answer is about CFE 3", sobre_));
  exchange::Ack anonymous = ack("envelope_ack");
  anonymous.status = "AS";
  anonymous.signer = xt::CertNaming("");
  EXPECT_EQ(take(anonymous).Refusal,
            "the answer of RUC 210000000019 is signed with a certificate that names no RUC");
  exchange::Ack unknown = ack("envelope_ack");
  unknown.issuer_id = sobre_ + 10;
  EXPECT_THAT(take(unknown).Refusal, HasSubstr("sent no sobre numbered"));
  EXPECT_EQ(count("outbound_acks"), 0);
  EXPECT_EQ(outboundOf(first_)->Receipt, "");
}

}  // namespace
}  // namespace tesk::relay
