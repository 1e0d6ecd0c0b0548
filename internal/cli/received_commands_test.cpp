// received list and received answer run in-process on a testing ledger of
// the sample emisor that received one sobre of two CFE.
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/testing.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

// The receiving emisor, which matches the certificate subject written in SetUp, and the emisor
// that sent the sobre.
constexpr char kEmisor[] = "219999990016";
constexpr char kSender[] = "210000000019";

// The issuer name carries a BEL byte to exercise escaping. Currency is left empty, yet the listing
// expected below reads "UYU".
exchange::Received cfeOf(int ordinal, int64_t number) {
  return exchange::Received{.ordinal = ordinal,
                            .xml = "<CFE n=\"" + std::to_string(number) + "\"/>",
                            .type = cfe::EFactura,
                            .series = "A",
                            .number = number,
                            .issue_date = "2026-03-02",
                            .signed_at = base::FromCivil(2026, 3, 2, 12, 0, 0, 0, 0),
                            .issuer_ruc = kSender,
                            .issuer_name = "Proveedor\x07 S.A.",
                            .currency = "",
                            .total = "122.00"};
}

// Each test gets a fresh testing ledger that has received one sobre holding CFE numbers 11 and 12.
// Ledger ids 1 and 2 follow that order.
class ReceivedCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ledger::Create(ledger_, "testing", now_);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(ledger::testing::SetSampleEmisor(*made, now_));
    exchange::Envelope e{.receiver_ruc = kEmisor, .issuer_ruc = kSender, .issuer_id = 7, .cfe_count = 2,
                         .created_at = now_ - std::chrono::hours(1)};
    e.cfes = {cfeOf(1, 11), cfeOf(2, 12)};
    // Received at now_ (2026-03-02T09:00), the expected rows show accepts_at 18 days later (03-20)
    // and answer_by 20 days later (03-22).
    auto in = made->ReceiveEnvelope(base::Context::Background(),
                                    ledger::ReceivedEnvelope{.XML = "<sobre/>",
                                                             .Envelope = &e,
                                                             .At = now_,
                                                             .Credentials = &exchange::testing::CredsOf(kEmisor),
                                                             .FileName = "sobre.xml"});
    ASSERT_TRUE(in) << in.error().message();

    certs::testing::CertSpec spec;
    // The serialNumber is "RUC" followed by the emisor's RUC, tying the .p12 to this ledger's
    // emisor.
    spec.subject = {{"CN", "Empresa de Prueba"}, {"serialNumber", std::string("RUC") + kEmisor}};
    cert_ = certs::testing::MakeCert(spec);
    tesk::testing::WriteFile(p12_, certs::testing::P12(cert_.get()));
  }

  using Ran = testing::Ran;
  // Fixes the clock at now_ and serves only TESK_CERT_PASSWORD from the environment. The user name
  // noemi becomes the answer's actor.
  Ran Run(std::vector<std::string> args) {
    Dependencies deps = DefaultDependencies();
    deps.now = [this] { return now_; };
    deps.getenv = [](std::string_view name) {
      return name == "TESK_CERT_PASSWORD" ? std::string(certs::testing::kUploadPassword) : std::string();
    };
    deps.lookupenv = nullptr;
    deps.user_name = [] { return std::string("noemi"); };
    return testing::RunTool(Server(), deps, args);
  }
  Ran List(std::vector<std::string> more) {
    std::vector<std::string> args = {"received", "list", "--ledger", ledger_};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  Ran Answer(std::vector<std::string> more) {
    std::vector<std::string> args = {"received", "answer", "--ledger", ledger_, "--cert", p12_};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  // The ACKCFE documents queued in the outbox.
  std::vector<std::string> queuedAnswers() {
    // Each XML is taken as one output line, so a document is counted once only if it holds no
    // newline.
    auto out = tesk::testing::RunCommand(
        {"sqlite3", ledger_, "SELECT xml FROM exchange_outbox WHERE file_name LIKE 'ME_%' ORDER BY id"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<std::string> docs;
    for (std::string_view line : base::Split(out.out, "\n")) {
      if (!line.empty()) docs.emplace_back(line);
    }
    return docs;
  }

  base::Time now_ = certs::testing::Now() + std::chrono::hours(24);  // 2026-03-02 09:00 in Montevideo
  tesk::testing::TempDir dir_{"tesk-received-"};
  std::string ledger_ = dir_.Join(std::string(kEmisor) + ".testing.sqlite");
  std::string p12_ = dir_.Join("emisor.p12");
  sign::x509Ptr cert_;
};

TEST_F(ReceivedCommandsTest, ListsByDayOrUnanswered) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string out;
  };
  // Row 1 as JSON, still open, with "answer":"". Its dates follow from now_.
  const std::string row11 =
      R"({"id":1,"issuer_ruc":"210000000019","issuer_name":"Proveedor\u0007 S.A.","type":111,"type_name":"e-Factura",)"
      R"("series":"A","number":11,"issue_date":"2026-03-02","currency":"UYU","total":"122.00",)"
      R"("received_at":"2026-03-02T09:00:00-03:00","answer_by":"2026-03-22T09:00:00-03:00",)"
      R"("accepts_at":"2026-03-20T09:00:00-03:00","answer":""})";
  // The cases are an impossible day, conflicting flags (both exit 2), a day with nothing, the
  // default day 2026-03-02 and the unanswered listing without a date.
  const Case cases[] = {
      {{"--date", "2026-02-30"}, 2,
       R"({"ok":false,"command":"received list","error":{"code":"usage","message":"--date \"2026-02-30\" is not )"
       R"(AAAA-MM-DD","hint":"e.g. --date 2026-10-12"}})"},
      {{"--date", "2026-10-12", "--unanswered"}, 2,
       R"({"ok":false,"command":"received list","error":{"code":"usage","message":"--date and --unanswered do not )"
       R"(go together","hint":"pass --date or --unanswered"}})"},
      {{"--date", "2026-03-01"}, 0, R"({"ok":true,"command":"received list","data":{"date":"2026-03-01","received":[]}})"},
      {{}, 0, R"({"ok":true,"command":"received list","data":{"date":"2026-03-02","received":[)" + row11 + ","},
      {{"--unanswered"}, 0, R"({"ok":true,"command":"received list","data":{"received":[)" + row11 + ","},
  };
  for (const Case& c : cases) {
    Ran r = List(c.flags);
    EXPECT_EQ(r.status, c.status) << r.out;
    // A prefix match, since row 12 follows row 1 in the output.
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }

  // The text form shows the BEL escaped as \a and the unanswered state from accepts_at.
  Ran text = List({"-o", "text"});
  EXPECT_EQ(text.out,
            "1  e-Factura A-11 of Proveedor\\a S.A. (210000000019), UYU 122.00: unanswered; accepted on its own at "
            "2026-03-20T09:00:00-03:00\n"
            "2  e-Factura A-12 of Proveedor\\a S.A. (210000000019), UYU 122.00: unanswered; accepted on its own at "
            "2026-03-20T09:00:00-03:00\n");
  EXPECT_EQ(List({"--date", "2026-03-01", "-o", "text"}).out, "none\n");
}

// The ledger and certificate paths do not exist. Each refusal must come from the flag checks
// alone, with exit 2 and "error:"/"hint:" on stderr.
TEST_F(ReceivedCommandsTest, RefusesAnswersBeforeTheLedger) {
  struct Case {
    std::vector<std::string> args;
    std::string message, hint;
  };
  const std::string codesHint =
      "e.g. --reject E24 or --reject E24,E26, up to 10 codes; tesk help received answer lists them";
  const Case cases[] = {
      {{"--reject", "E24,"},
       R"("" is not a reason a receptor may reject a CFE with; use E02 to E07, E10 to E12 or E20 to E26)", codesHint},
      {{"--reject", "E02,E03,E04,E05,E06,E07,E10,E11,E12,E20,E21"}, "a rejection has from 1 to 10 reasons, not 11",
       codesHint},
      {{"--accept", "--detail", "x"}, "an acceptance has no detail", "--detail goes with --reject"},
      {{"--accept", "--reject", "E24"}, "pass either --accept or --reject", "pass --accept, or --reject with the codes"},
      {{}, "pass either --accept or --reject", "pass --accept, or --reject with the codes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"received", "answer", "--id", "1", "--ledger", dir_.Join("none.testing.sqlite"),
                                     "--cert", dir_.Join("none.p12"), "-o", "text"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "error: " + c.message + "\nhint: " + c.hint + "\n");
  }
  // A 501-character detail is refused with exit 2.
  Ran longDetail = Answer({"--id", "1", "--reject", "E24", "--detail", std::string(501, 'x')});
  EXPECT_EQ(longDetail.status, 2) << longDetail.out;
  // Without --cert the command stops before answering, with the certGiven message.
  Ran noCert = Run({"received", "answer", "--id", "1", "--accept", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(noCert.status, 2);
  EXPECT_EQ(noCert.err,
            "error: received answer needs --cert\nhint: pass --cert with the emisor's PKCS#12 file (.p12 or .pfx), "
            "which signs what the command makes; its password comes from TESK_CERT_PASSWORD, or from the file "
            "TESK_CERT_PASSWORD_FILE names\n");
  // No refusal queued anything in the outbox.
  EXPECT_TRUE(queuedAnswers().empty());
}

TEST_F(ReceivedCommandsTest, AnswersOnceSignedAndQueued) {
  // A dry run reports the acceptance as if it were made, but queues nothing and leaves CFE 1
  // unanswered.
  Ran dry = Answer({"--id", "1", "--accept", "--dry-run", "-o", "text"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "e-Factura A-11 of Proveedor\\a S.A. (210000000019): accepted by operator:noemi, waiting to be sent to its "
            "emisor\n");
  EXPECT_TRUE(queuedAnswers().empty());
  EXPECT_NE(List({"--unanswered"}).out.find(R"("id":1,)"), std::string::npos);

  // Lower case and spaces are normalised. The descriptions of the reasons are filled in by the
  // ledger path, between code and detail.
  Ran rejected = Answer({"--id", "2", "--reject", " e24, e26 ", "--detail", "precio"});
  EXPECT_EQ(rejected.status, 0) << rejected.out;
  EXPECT_NE(rejected.out.find(R"("answer":"rejected","reasons":[{"code":"E24","description":)"), std::string::npos)
      << rejected.out;
  EXPECT_NE(rejected.out.find(R"(","detail":"precio"},{"code":"E26","description":)"), std::string::npos)
      << rejected.out;
  EXPECT_TRUE(rejected.out.ends_with(R"(","detail":"precio"}],"answered_by":"operator:noemi",)"
                                     R"("answered_at":"2026-03-02T09:00:00-03:00","answer_delivery":"pending"}})"
                                     "\n"))
      << rejected.out;

  // The real acceptance. With the rejection before it, two signed answers are now queued, and each
  // must verify against the emisor's certificate.
  Ran accepted = Answer({"--id", "1", "--accept", "-o", "text"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out,
            "e-Factura A-11 of Proveedor\\a S.A. (210000000019): accepted by operator:noemi, waiting to be sent to its "
            "emisor\n");
  const std::vector<std::string> docs = queuedAnswers();
  ASSERT_EQ(docs.size(), 2u);
  unsigned char* der = nullptr;
  // Converts the certificate to DER to load it. OPENSSL_free releases the buffer i2d_X509
  // allocated.
  const int n = i2d_X509(cert_.get(), &der);
  auto cert = sign::X509Certificate::FromDER(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  ASSERT_TRUE(cert);
  for (const std::string& doc : docs) {
    auto verified = exchange::testing::Xmlsec(doc, *cert);
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
  EXPECT_EQ(List({"--unanswered", "-o", "text"}).out, "none\n");

  // A second answer to CFE 1 is refused with exit 4. An unknown id gives exit 3 and points to the
  // listing.
  Ran again = Answer({"--id", "1", "--reject", "E24"});
  EXPECT_EQ(again.status, 4) << again.out;
  EXPECT_NE(again.out.find(R"("code":"already_answered")"), std::string::npos) << again.out;
  Ran missing = Answer({"--id", "99", "--accept", "-o", "text"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err,
            "error: no such CFE received on record: 99\nhint: `tesk-server received list` gives each CFE received its id\n");
}

TEST_F(ReceivedCommandsTest, OneSyncAcceptedIsAnswered) {
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    // Nineteen days after now_ is past accepts_at (18 days) but before answer_by (20 days), so
    // both CFE are accepted on their own.
    auto due = book->AcceptDue(base::Context::Background(), exchange::testing::CredsOf(kEmisor),
                               now_ + std::chrono::hours(24 * 19));
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(due->size(), 2u);
  }
  EXPECT_EQ(List({"--unanswered", "-o", "text"}).out, "none\n");
  // A CFE accepted on its own counts as answered, so the operator can no longer answer it: exit 4.
  Ran again = Answer({"--id", "1", "--accept", "-o", "text"});
  EXPECT_EQ(again.status, 4) << again.err;
  EXPECT_TRUE(again.err.starts_with("error: ")) << again.err;
}

// Runs describeAnswer on bare records, with no ledger, covering sent, failed and pending delivery
// and the unanswered case.
TEST(DescribeAnswerTest, SaysWhereTheAnswerStands) {
  const api::Received rejected{.Answer = "rejected",
                               .Reasons = {{.Code = "E01"}, {.Code = "E02"}},
                               .AnsweredBy = "ana@example.com",
                               .AnswerDelivery = "sent",
                               .AnswerSentAt = "2026-03-03T10:00:00-03:00"};
  EXPECT_EQ(describeAnswer(rejected),
            "rejected by ana@example.com (E01, E02), sent to its emisor at 2026-03-03T10:00:00-03:00");
  api::Received accepted = rejected;
  accepted.Answer = "accepted";
  accepted.AnswerDelivery = "failed";
  accepted.AnswerFailure = "no mailbox";
  EXPECT_EQ(describeAnswer(accepted), "accepted by ana@example.com, not delivered to its emisor: no mailbox");
  accepted.AnswerDelivery = "pending";
  EXPECT_EQ(describeAnswer(accepted), "accepted by ana@example.com, waiting to be sent to its emisor");
  // Unanswered, whatever the delivery fields hold.
  api::Received open = rejected;
  open.Answer.clear();
  open.AcceptsAt = "2026-03-20T10:00:00-03:00";
  EXPECT_EQ(describeAnswer(open), "unanswered; accepted on its own at 2026-03-20T10:00:00-03:00");
}

}  // namespace
}  // namespace tesk::cli
