/*
 * Tests how SES bounce and complaint events are parsed and how the queue that carries them is
 * drained into per-RUC ledgers. The parse test runs a table of bodies, bare or wrapped in an SNS
 * notification, through parseMailEvent, and checks either the event it returns or the exact error
 * text. The fixture builds one production ledger with a delivery sent as "id-1". It gives
 * ReadMailEvents an opener that counts its calls and can be made to fail for one RUC, then reads
 * the delivery's status back. Each scenario fills FakeSQS with Put, answer and Advance before
 * calling read.
 */
#include "internal/notify/mail_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/format.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/testing.hpp"

namespace tesk::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kRUC = "219999990016";
const base::Time kNow = base::FromCivil(2026, 3, 3, 12, 0, 0, 0, 0);

// An SES event of `kind` about message `id`, with the tags given as JSON
// (e.g. `"ruc":["219999990016"]`) and the rest of the event.
std::string event(std::string_view kind, std::string_view id, std::string_view tags, std::string_view rest = "") {
  // The tags are spliced raw into the tags object and `rest` follows the mail object, so a
  // non-empty `rest` must begin with a comma, as kTransient does. An empty `rest` gives an event
  // with neither a bounce nor a complaint body.
  return base::Format(R"({"eventType":"%s","mail":{"messageId":"%s","tags":{%s}}%s})", kind, id, tags, rest);
}
std::string tagsOf(std::string_view env) {
  return base::Format(R"("ruc":["%s"],"environment":["%s"])", kRUC, env);
}
constexpr std::string_view kTransient =
    R"(,"bounce":{"bounceType":"Transient","bounceSubType":"General","bouncedRecipients":[{"emailAddress":"ana@cliente.example","diagnosticCode":"smtp; 452 mailbox full"}]})";

// The SNS notification carrying `message`.
std::string sns(std::string_view type, std::string_view message) {
  // The event is JSON-encoded as a string with Dump, so it travels as a string in the Message
  // field rather than as a nested object.
  return base::Format(R"({"Type":"%s","MessageId":"sns-1","Message":%s})", type,
                      base::json::Dump(base::json::Value::String(std::string(message))));
}

TEST(ParseMailEventTest, ReadsReportsAndSaysWhyOthersHoldNothing) {
  // The Detail joins bounceType and bounceSubType with a slash, then a blank and the diagnostic
  // code. With an empty code only "Permanent/General" is left, as the permanent case shows.
  const mailEvent bounce{.ruc = std::string(kRUC),
                         .environment = "production",
                         .messageID = "id-1",
                         .address = "ana@cliente.example",
                         .report = {"bounce", false, "Transient/General smtp; 452 mailbox full"}};
  struct Case {
    std::string name, body;
    std::optional<mailEvent> want;
    std::string error;
  };
  // With no environment tag the parser falls back to "testing", as the notificationType case
  // expects.
  mailEvent testing = bounce;
  testing.environment = "testing";
  mailEvent permanent = bounce;
  permanent.report = {"bounce", true, "Permanent/General"};
  // A complaint with an empty recipient list yields an empty address and the detail "no feedback
  // type".
  mailEvent complaint{.ruc = std::string(kRUC), .environment = "production", .messageID = "id-1",
                      .address = "", .report = {"complaint", false, "no feedback type"}};
  // When key names differ only in case they are still matched. The recipient's EmailAddress
  // becomes the address and ComplaintFeedbackType becomes the detail.
  mailEvent folded = complaint;
  folded.address = "ana@cliente.example";
  folded.report.Detail = "abuse";
  // An 11-digit ruc and a ruc tag with two values fail with the same text as a missing message ID.
  // For the subscription confirmation the event kind is empty, which leaves two blanks in its
  // message. A Delivery event and a bounce without bouncedRecipients are both refused as not a
  // bounce or complaint.
  const Case cases[] = {
      {"bare bounce", event("Bounce", "id-1", tagsOf("production"), kTransient), bounce, ""},
      {"inside SNS", sns("Notification", event("Bounce", "id-1", tagsOf("production"), kTransient)), bounce, ""},
      {"notificationType, no environment tag",
       base::Format(R"({"notificationType":"Bounce","mail":{"messageId":"id-1","tags":{"ruc":["%s"]}}%s})", kRUC,
                    kTransient),
       testing, ""},
      {"permanent without diagnostic code",
       event("Bounce", "id-1", tagsOf("production"),
             R"(,"bounce":{"bounceType":"Permanent","bounceSubType":"General","bouncedRecipients":[{"emailAddress":"ana@cliente.example","diagnosticCode":""}]})"),
       permanent, ""},
      {"complaint without recipients or feedback",
       event("Complaint", "id-1", tagsOf("production"), R"(,"complaint":{"complainedRecipients":[]})"), complaint,
       ""},
      {"keys in other cases",
       base::Format(R"({"EVENTTYPE":"Complaint","Mail":{"MessageID":"id-1","TAGS":{"RUC":["%s"],"Environment":)"
                    R"(["production"]}},"complaint":{"ComplaintFeedbackType":"abuse","complainedRecipients":)"
                    R"([{"EmailAddress":"ana@cliente.example"}]}})",
                    kRUC),
       folded, ""},
      {"ruc of 11 digits", event("Bounce", "id-1", R"("ruc":["21999999001"])", kTransient), std::nullopt,
       "an SES bounce event without a message ID or a ruc tag"},
      {"two rucs",
       event("Bounce", "id-1", base::Format(R"("ruc":["%s","%s"])", kRUC, kRUC), kTransient), std::nullopt,
       "an SES bounce event without a message ID or a ruc tag"},
      {"no message id", event("Complaint", "", tagsOf("production")), std::nullopt,
       "an SES complaint event without a message ID or a ruc tag"},
      {"subscription confirmation", sns("SubscriptionConfirmation", "You have chosen to subscribe"), std::nullopt,
       "an SES  event without a message ID or a ruc tag"},
      {"another environment", event("Bounce", "id-1", base::Format(R"("ruc":["%s"],"environment":["staging"])", kRUC)),
       std::nullopt, "an SES bounce event whose environment tag \"staging\" is not a DGI environment"},
      {"delivery", event("Delivery", "id-1", tagsOf("production")), std::nullopt,
       "an SES event of type \"Delivery\", not a bounce or complaint"},
      {"bounce without recipients",
       event("Bounce", "id-1", tagsOf("production"), R"(,"bounce":{"bounceType":"Permanent"})"), std::nullopt,
       "an SES event of type \"Bounce\", not a bounce or complaint"},
      {"a list", "[1]", std::nullopt, "not an SES event: the event is a JSON array, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMailEvent(c.body);
    // A wanted event prints the parser's error if it fails. Otherwise the whole error text must
    // match.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Truncated JSON: only the prefix is checked, because the JSON reader's own detail follows it.
  auto garbage = parseMailEvent("{\"eventType\":");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), ::testing::StartsWith("not an SES event: invalid JSON"));
}

// Ledgers named <RUC>.<environment>.sqlite in a temporary directory, one of
// them with a delivery sent as "id-1", and the fake queue.
class ReadMailEventsTest : public ledger::LedgerDirTest {
 protected:
  // The ledger starts 48h before kNow, and its delivery is requested and recorded as sent 24h
  // before. It is closed at the end so that each read has to open it again through the opener.
  void SetUp() override {
    LedgerDirTest::SetUp();
    auto path = ledger::Path(dir_, kRUC, "production");
    ASSERT_TRUE(path);
    auto made = ledger::Create(*path, "production", kNow - 48h);
    ASSERT_TRUE(made) << made.error().message();
    cfe_ = *ledger::testing::InsertCFE(*made, {});
    ASSERT_TRUE(made->RequestDelivery(bg_, cfe::ETicket, "A", 1, "ana@cliente.example", "sale", kNow - 24h));
    // The new delivery's id is taken as the largest id in deliveries, since the ledger holds just
    // this one.
    auto id = ledger::count(ledger::LedgerAccess::db(*made), "SELECT max(id) FROM deliveries");
    ASSERT_TRUE(made->RecordDelivery(bg_, id, kNow - 24h, "id-1", ""));
    ASSERT_TRUE(made->Close());
  }

  // Opens the ledger files by their names, counting the calls by key;
  // `refuse` fails the opening of a RUC.
  LedgerOpener opener() {
    // Each call is counted under "<ruc> <environment>" before the refusal check, so refused
    // openings count too. Errors from Path or Open are passed through unchanged.
    return [this](const base::Context&, std::string_view ruc,
                  std::string_view environment) -> base::Result<ledger::Ledger> {
      ++opened_[std::string(ruc) + " " + std::string(environment)];
      if (ruc == refuse_) return base::Fail(base::Error("disk on fire"));
      auto path = ledger::Path(dir_, ruc, environment);
      if (!path) return base::Fail(path.error());
      return ledger::Open(*path);
    };
  }
  base::Status read(EventsRead& out, bool dry_run = false) {
    return ReadMailEvents(bg_, queue_, opener(), kNow, dry_run, out);
  }
  // Joins the Status and Failure of the first delivery of cfe_ with a blank, so "sent " means a
  // sent mail with no failure recorded.
  std::string status() {
    auto l = ledger::Open(*ledger::Path(dir_, kRUC, "production"));
    EXPECT_TRUE(l);
    auto got = l->DeliveriesOf(bg_, cfe_);
    EXPECT_TRUE(got);
    return got->front().Status + " " + got->front().Failure;
  }

  // fake_ must be declared before queue_. Members are initialised in declaration order, and queue_
  // is built from fake_'s URL and endpoint.
  FakeSQS fake_;
  SQS queue_ = NewSQS(fake_.queueURL(), kTestAccess, fake_.endpoint());
  // Keyed by "<ruc> <environment>". Lets a test check how often each ledger was opened.
  std::map<std::string, int> opened_;
  // A RUC whose opening fails. Empty means none is refused.
  std::string refuse_;
  int64_t cfe_ = 0;
};

// The queue IDs m2, m3 and m4 follow the order of Put. Every message, recorded or ignored, is
// deleted, so the queue ends empty. Both id-1 reports share one opening of the production ledger.
TEST_F(ReadMailEventsTest, RecordsWhatItCanAndDeletesWhatIsDone) {
  const std::string bounce = event("Bounce", "id-1", tagsOf("production"), kTransient);
  fake_.Put(bounce);
  fake_.Put(bounce);                                                          // the same report again
  fake_.Put(event("Bounce", "id-9", tagsOf("production"), kTransient));      // no such mail
  fake_.Put(event("Bounce", "id-1", tagsOf("testing"), kTransient));         // no testing ledger
  fake_.Put("not json");

  EventsRead out;
  auto st = read(out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.Recorded, (std::vector<RecordedEvent>{
                              {std::string(kRUC), "production", "bounce", "ana@cliente.example", "id-1"}}));
  ASSERT_EQ(out.Ignored.size(), 4u);
  EXPECT_EQ(out.Ignored[0], (IgnoredEvent{"m2", "already recorded"}));
  EXPECT_EQ(out.Ignored[1].QueueMessageID, "m3");
  EXPECT_THAT(out.Ignored[1].Reason, HasSubstr("no mail of this ledger has that message ID"));
  EXPECT_EQ(out.Ignored[2], (IgnoredEvent{"m4", "no ledger for RUC 219999990016 in DGI testing"}));
  EXPECT_THAT(out.Ignored[3].Reason, ::testing::StartsWith("not an SES event: "));
  EXPECT_EQ(out.Kept, 0);
  EXPECT_TRUE(fake_.queued().empty());
  EXPECT_EQ(opened_.at(std::string(kRUC) + " production"), 1) << "one ledger opened once";
  EXPECT_EQ(status(), "bounced Transient/General smtp; 452 mailbox full");
}

// Twelve messages are queued but only one ReceiveMessage call is made, which yields ten. Since
// nothing is written, each duplicate is recorded again and the status stays "sent ".
TEST_F(ReadMailEventsTest, DryRunReadsOneBatchAndDeletesNothing) {
  for (int i = 0; i < 12; ++i) fake_.Put(event("Bounce", "id-1", tagsOf("production"), kTransient));
  EventsRead out;
  ASSERT_TRUE(read(out, true));
  EXPECT_EQ(out.Recorded.size(), 10u) << "each reading of the twin records it anew";
  EXPECT_EQ(fake_.queued().size(), 12u);
  ASSERT_EQ(fake_.calls().size(), 1u);
  EXPECT_THAT(fake_.calls()[0].body, HasSubstr("\"VisibilityTimeout\":120"));
  EXPECT_EQ(status(), "sent ");
}

// The report for the refused RUC (m1) is kept and left in the queue. The production report is
// still recorded, and the run as a whole fails.
TEST_F(ReadMailEventsTest, AFailedLedgerKeepsItsReportsAndFailsTheRun) {
  refuse_ = "210000000019";
  fake_.Put(event("Bounce", "id-1", R"("ruc":["210000000019"])", kTransient));
  fake_.Put(event("Bounce", "id-1", tagsOf("production"), kTransient));
  EventsRead out;
  auto st = read(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "1 report could not be recorded and stays in the queue, the first: disk on fire");
  EXPECT_EQ(out.Kept, 1);
  EXPECT_EQ(out.Recorded.size(), 1u);
  EXPECT_EQ(fake_.queued(), std::vector<std::string>{"m1"});

  // The queue then refuses to delete: both errors, one per line.
  fake_.Advance(121s);
  fake_.Put(event("Complaint", "id-1", tagsOf("production"), R"(,"complaint":{})"));
  fake_.answer("DeleteMessageBatch", 500, R"({"message":"try later"})");
  st = read(out);
  ASSERT_FALSE(st);
  // The delete failure comes first, then the kept-report error, joined by a newline.
  EXPECT_EQ(st.error().message(),
            "SQS DeleteMessageBatch 500: {\"message\":\"try later\"}\n1 report could not be recorded and stays in "
            "the queue, the first: disk on fire");
  EXPECT_EQ(out.Recorded.size(), 1u);
}

// Each "{}" is ignored and deleted. Fifty batches of ten take 500 messages and leave 5. A refused
// ReceiveMessage then fails the run with the SQS status.
TEST_F(ReadMailEventsTest, StopsAfterFiftyBatches) {
  for (int i = 0; i < 505; ++i) fake_.Put("{}");
  EventsRead out;
  ASSERT_TRUE(read(out));
  EXPECT_EQ(out.Ignored.size(), 500u);
  EXPECT_EQ(fake_.queued().size(), 5u);
  fake_.answer("ReceiveMessage", 400, R"({"__type":"AccessDenied"})");
  auto st = read(out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("SQS ReceiveMessage 400"));
}

}  // namespace
}  // namespace tesk::notify
