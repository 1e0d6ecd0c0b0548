/*
 * Tests for the relay calls SendEnvelope, QueryEnvelope, SendReport and EnterEnvelopeReceipt. Most
 * tests run against a scripted FakeDGI, and one runs through ClientDGI over a real dgi::Client
 * talking to a FakeServer. Before each test, the RelayTest fixture puts two e-Factura in sobre 1
 * of the sample emisor. Each test then swaps the fake's envelopes, queries or reports callback,
 * calls the relay, and checks what the ledger holds, through ledger reads or raw SQL counts, along
 * with how the returned error is classed and worded. Order matters: a query needs a receipt on
 * record first, and a report must be built with report() before it can be sent.
 */
#include "internal/relay/relay.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/cfe/testing.hpp"
#include "internal/dgi/query_reply.hpp"
#include "internal/dgi/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/relay/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/http.hpp"
#include "internal/testing/small_disk.hpp"

namespace tesk::relay {
namespace {

using testing::FakeDGI;

// A fixed clock handed to every relay call in place of the current time, so what gets stamped does
// not depend on when the tests run; kDay is the day report() builds a report for.
const base::Time kNow = base::FromCivil(2026, 3, 3, 12, 0, 0, 0, 0);
constexpr char kDay[] = "2026-03-02";

// The client's own error, which the relay's message must keep recognisable.
inline constexpr base::Sentinel errRefused{"connection refused"};

// Builds a receipt that names the sample emisor (its RUC, emisor id 1), reception 4417 and token
// tok, with a raw text that echoes the status so tests can compare the Ack on record. Each code
// becomes a rejection described "Glosa".
dgi::EnvelopeReceipt envelopeAnswer(const std::string& status, std::vector<std::string> codes = {}) {
  dgi::EnvelopeReceipt r{.status = status,
                         .issuer_ruc = "219999990016",
                         .issuer_id = 1,
                         .reception_id = 4417,
                         .token = "tok",
                         .raw = "<ACKSobre>" + status + "</ACKSobre>"};
  // The codes are taken by value so that each one can be moved into its rejection.
  for (std::string& c : codes) r.rejections.push_back({.code = std::move(c), .description = "Glosa"});
  // Only an AS answer carries a time after which to query. Its offset of -10800 seconds is three
  // hours behind UTC, which the receipt on record formats as -03:00.
  if (status == "AS") {
    r.query_after = base::FromCivil(2026, 3, 3, 9, 30, 0, 0, -10800);
    r.query_after_offset = -10800;
  }
  return r;
}

dgi::CFEState state(int ordinal, int type, int64_t number, const std::string& status) {
  // The series is always "A", so a verdict made from state(1, 111, 1, ...) prints as "111 A-1".
  return {.ordinal = ordinal, .type = type, .series = "A", .number = number, .status = status};
}

// DGI's verdicts `cfe` on sobre 1 of the sample emisor, which holds two CFE.
dgi::EnvelopeStates aboutSobre1(std::vector<dgi::CFEState> cfe) {
  // The reception id and cfe_count of 2 match envelopeAnswer and the two CFE inserted in SetUp, so
  // an unaltered answer fits sobre 1.
  return {.reception_id = 4417, .issuer_ruc = "219999990016", .issuer_id = 1, .cfe_count = 2, .cfe = std::move(cfe),
          .raw = "<ACKCFE/>"};
}

// DGI's coded reply to a state query, as its client gives it.
base::Error queryReply(std::string code, std::string description) {
  // The reply is attached with WithDetail beside a readable message. The cases in
  // AnEntryDGIRefusesOrStillJudgesIsToldSo expect codes 3 and 104, which arrive in the same way,
  // to lead to different errors.
  auto reply = std::make_shared<dgi::QueryReply>();
  reply->code = std::move(code);
  reply->description = std::move(description);
  std::string message = "DGI answered the query with code " + reply->code + ": " + reply->description;
  return base::Error::WithDetail(std::move(reply), std::move(message));
}

// Fixture that gives every test a sample emisor whose sobre 1 holds two CFE waiting to be sent,
// plus a fake DGI whose answers each test scripts.
class RelayTest : public ledger::SampleEmisorTest {
 protected:
  // The base SetUp must run first because it opens the ledger l_ that the inserts write to.
  void SetUp() override {
    SampleEmisorTest::SetUp();
    // Sobre 1 holds e-Factura.
    auto ids = ledger::testing::InsertCFEs(
        *l_, {{.Type = cfe::EFactura, .Number = 1, .MustSend = true}, {.Type = cfe::EFactura, .Number = 2, .MustSend = true}});
    ASSERT_TRUE(ids);
    auto sobre = ledger::testing::InsertEnvelope(*l_, *ids);
    ASSERT_TRUE(sobre);
    // Every test addresses sobre 1 by number, and the answer helpers name it, so any other id
    // stops the test here.
    ASSERT_EQ(*sobre, 1);
  }

  // A report of the day on record; gives its id.
  int64_t report() {
    // Each call builds another report of kDay. The id of a failed build is 0, so the caller goes
    // on with a failed expectation rather than reading an empty optional.
    auto built = l_->BuildReport(bg_, kDay, sign::testing::Own(), kNow, true);
    EXPECT_TRUE(built && built->Built) << (built ? "" : built.error().message());
    return built && built->Built ? built->Built->ID : 0;
  }

  // Gives nullopt both when the read fails (which also fails the test) and when no receipt exists,
  // so has_value() false means nothing was recorded for that sobre.
  std::optional<ledger::EnvelopeReceipt> onRecord(int64_t id = 1) {
    auto r = l_->EnvelopeReceipt(bg_, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  // The default environment matches the ledger's, unlike FakeDGI(dgi::Production()). The fake logs
  // each payload it is handed in sent, so the size of sent counts the calls that went out.
  FakeDGI dgi_;
};

TEST_F(RelayTest, ADryRunOrAnotherEnvironmentNeverReachesDGI) {
  // A dry-run view of the same ledger; every relay call on it must stop before touching DGI or
  // reading the ledger.
  const ledger::Ledger dry = l_->DryRun();
  // Sobre 9 and the report of a day without one are not on record: a read
  // would fail otherwise.
  auto sent = SendEnvelope(bg_, dry, dgi_, 9, kNow);
  auto queried = QueryEnvelope(bg_, dry, dgi_, 9, kNow);
  auto reported = SendReport(bg_, dry, dgi_, "2026-03-09", kNow);
  ASSERT_FALSE(sent);
  ASSERT_FALSE(queried);
  ASSERT_FALSE(reported);
  // All three calls fail with the same kind and the same exact wording.
  for (const base::Error* e : {&sent.error(), &queried.error(), &reported.error()}) {
    EXPECT_TRUE(base::Is(*e, ErrDryRun));
    EXPECT_EQ(e->message(), "cannot talk to DGI in a dry run");
  }

  // A DGI in another environment than the ledger's; each call must stop before reaching it.
  FakeDGI production(dgi::Production());
  auto other = SendEnvelope(bg_, *l_, production, 1, kNow);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrOtherEnvironment));
  // The message names both environments, the ledger's first, so an operator can see which side is
  // wrong.
  EXPECT_EQ(other.error().message(),
            "the ledger belongs to another DGI environment: the ledger belongs to DGI testing, and the call would go "
            "to production");
  // Query and report are refused too; only the send's error kind is checked in detail.
  EXPECT_FALSE(QueryEnvelope(bg_, *l_, production, 1, kNow));
  EXPECT_FALSE(SendReport(bg_, *l_, production, kDay, kNow));
  // Neither fake logged a payload, so none of the refused calls went out.
  EXPECT_TRUE(dgi_.sent.empty());
  EXPECT_TRUE(production.sent.empty());
}

TEST_F(RelayTest, SendingRecordsDGIsReceiptOnce) {
  // An AS answer carries a query-after time, so the receipt on record can be checked in full.
  dgi_.envelopes = [](std::string_view) { return envelopeAnswer("AS"); };
  auto sent = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(sent->Repeated);
  EXPECT_FALSE(sent->AnswerLost);
  // A single logged payload shows exactly one posting.
  EXPECT_EQ(dgi_.sent, std::vector<std::string>{"<EnvioCFE/>"});
  auto kept = onRecord();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, "AS");
  EXPECT_EQ(kept->ReceptionID, 4417);
  EXPECT_EQ(kept->Token, "tok");
  EXPECT_EQ(kept->Ack, "<ACKSobre>AS</ACKSobre>");
  // The receipt keeps the instant and the offset; -10800 seconds formats as -03:00.
  EXPECT_EQ(base::FormatRFC3339(kept->QueryAfter.instant, kept->QueryAfter.offset_seconds),
            "2026-03-03T09:30:00-03:00");

  // A second send of a sobre with a receipt returns that receipt marked Repeated and makes no new
  // call: sent stays at one.
  auto again = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Repeated);
  EXPECT_EQ(again->Receipt.Ack, kept->Ack);
  EXPECT_EQ(dgi_.sent.size(), 1u);

  // An unknown sobre fails with the ledger's own error kind, not a DGI one.
  auto missing = SendEnvelope(bg_, *l_, dgi_, 9, kNow);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ledger::ErrNoSuchEnvelope));
}

TEST_F(RelayTest, AnS08AnswerIsALostAnswerAndNotRecorded) {
  struct Case {
    std::string status;
    std::vector<std::string> codes;
    bool lost;
  };
  // S08 among the codes makes the answer lost, whatever the status. BS with only S03 is an
  // ordinary rejection and is recorded.
  const Case cases[] = {{"AS", {"S08"}, true}, {"BS", {"S03", "S08"}, true}, {"BS", {"S03"}, false}};
  for (const Case& c : cases) {
    // The trace is labelled by status and last code, which tells the three cases apart.
    SCOPED_TRACE(c.status + " " + c.codes.back());
    // The lambda captures c by reference; it is reassigned on each pass, so it always answers with
    // the current case.
    dgi_.envelopes = [&](std::string_view) { return envelopeAnswer(c.status, c.codes); };
    // The lost cases record no receipt, so each pass sends sobre 1 afresh instead of getting
    // Repeated.
    auto sent = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->AnswerLost, c.lost);
    EXPECT_FALSE(sent->Repeated);
    EXPECT_EQ(sent->Receipt.Status, c.status);
    EXPECT_EQ(sent->Receipt.Rejections.size(), c.codes.size());
    EXPECT_EQ(onRecord().has_value(), !c.lost);
    // Only the mark that DGI has the sobre, while no receipt is on record.
    auto known = l_->EnvelopeKnown(bg_, 1);
    ASSERT_TRUE(known);
    // The first two passes set the mark. After the third, which records a BS receipt, the mark is
    // gone, so recording a receipt clears it.
    EXPECT_EQ(known->has_value(), c.lost);
  }
  // The last pass left a receipt on record, so sobre 1 is no longer waiting to be sent.
  auto to_send = l_->EnvelopesToSend(bg_);
  ASSERT_TRUE(to_send);
  EXPECT_TRUE(to_send->empty());
}

// DGI's answer about another emisor's or another sobre's document is no
// answer: nothing is recorded, and the caller sends it again later.
TEST_F(RelayTest, AnAnswerForAnotherDocumentIsNoAnswer) {
  // (The fake fills in the sobre sent for an answer naming no emisor.)
  const struct {
    std::string ruc;
    int64_t id;
  } cases[] = {{"211111110015", 1}, {"219999990016", 7}, {"219999990016", 0}, {" ", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ruc + " " + std::to_string(c.id));
    dgi_.envelopes = [&](std::string_view) {
      dgi::EnvelopeReceipt r = envelopeAnswer("AS");
      r.issuer_ruc = c.ruc;
      r.issuer_id = c.id;
      return r;
    };
    auto sent = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
    ASSERT_FALSE(sent);
    // A foreign answer counts as DGI unavailable so the caller retries, and is also tagged
    // ErrOtherAnswer.
    EXPECT_TRUE(base::Is(sent.error(), ErrDGIUnavailable));
    EXPECT_TRUE(base::Is(sent.error(), ErrOtherAnswer));
    EXPECT_FALSE(onRecord().has_value());
  }
  // With only the sobre id changed, the message names the sobre and RUC that DGI's answer claims.
  dgi_.envelopes = [](std::string_view) {
    dgi::EnvelopeReceipt r = envelopeAnswer("AS");
    r.issuer_id = 7;
    return r;
  };
  EXPECT_EQ(SendEnvelope(bg_, *l_, dgi_, 1, kNow).error().message(),
            "sobre 1: no answer from DGI: DGI's answer is not for what was sent: it names sobre 7 of RUC "
            "\"219999990016\"; nothing recorded, sent again later");

  // A report must be built before SendReport can find one for kDay.
  report();
  dgi_.reports = [](std::string_view) { return dgi::ReportReceipt{.status = "AR", .issuer_ruc = "211111110015"}; };
  auto reported = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_FALSE(reported);
  EXPECT_TRUE(base::Is(reported.error(), ErrDGIUnavailable));
  EXPECT_EQ(reported.error().message(),
            "report 1 of 2026-03-02: no answer from DGI: DGI's answer is not for what was sent: it names RUC "
            "\"211111110015\"; nothing recorded, sent again later");
  // The report is still there, but with an empty status, because no receipt was recorded against
  // it.
  auto latest = l_->LatestReport(bg_, kDay);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Status, "");
}

TEST_F(RelayTest, AFailedCallIsUnavailableAndKeepsTheClientsError) {
  // Every kind of call fails with the client's own sentinel.
  dgi_.envelopes = [](std::string_view) -> base::Result<dgi::EnvelopeReceipt> { return base::Fail(errRefused); };
  dgi_.reports = [](std::string_view) -> base::Result<dgi::ReportReceipt> { return base::Fail(errRefused); };
  dgi_.queries = [](int64_t, std::string_view) -> base::Result<dgi::EnvelopeStates> {
    return base::Fail(errRefused);
  };
  auto sent = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(sent);
  // The relay prefixes what it was doing and "no answer from DGI", then keeps the client's message
  // whole.
  EXPECT_EQ(sent.error().message(), "sobre 1: no answer from DGI: connection refused");
  EXPECT_FALSE(onRecord().has_value());

  // A receipt on record is needed before a query is attempted; without one, QueryEnvelope fails
  // before calling.
  ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, 1, "AS"));
  auto queried = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().message(), "sobre 1: no answer from DGI: connection refused");

  report();
  auto reported = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message(), "report 1 of 2026-03-02: no answer from DGI: connection refused");
  // The wrapped error still matches both the relay's kind and the client's original sentinel.
  for (const base::Error* e : {&sent.error(), &queried.error(), &reported.error()}) {
    EXPECT_TRUE(base::Is(*e, ErrDGIUnavailable));
    EXPECT_TRUE(base::Is(*e, errRefused));
  }
}

// A call that never left (libcurl missing here, DGI's certificate refused)
// says so, not that DGI did not answer; it is still DGI unavailable to the
// caller, and is kept as no silence of DGI's.
TEST_F(RelayTest, ACallThatNeverReachedDGISaysSo) {
  // The callbacks capture failure by reference, so reassigning it changes what the next call fails
  // with.
  base::Error failure("");
  dgi_.envelopes = [&](std::string_view) -> base::Result<dgi::EnvelopeReceipt> { return base::Fail(failure); };
  dgi_.reports = [&](std::string_view) -> base::Result<dgi::ReportReceipt> { return base::Fail(failure); };
  dgi_.queries = [&](int64_t, std::string_view) -> base::Result<dgi::EnvelopeStates> { return base::Fail(failure); };
  // %w wraps the sys sentinel into the error; NeverReached is expected to recognise the result.
  const base::Error no_client = base::Errorf("Post \"https://dgi\": %w: cannot load libcurl.so.4", sys::ErrNoHTTPClient);
  const base::Error refused = base::Errorf("Post \"https://dgi\": %w: not trusted", sys::ErrCertificateRefused);
  std::vector<base::Error> got;
  for (const base::Error* e : {&no_client, &refused}) {
    failure = *e;
    auto sent = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "sobre 1: the call did not reach DGI: " + e->message());
    got.push_back(sent.error());
  }
  // failure still holds the certificate refusal from the last pass, which the query and report
  // then get.
  ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, 1, "AS"));
  auto queried = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().message(), "sobre 1: the call did not reach DGI: " + refused.message());
  got.push_back(queried.error());
  report();
  auto reported = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message(), "report 1 of 2026-03-02: the call did not reach DGI: " + refused.message());
  got.push_back(reported.error());
  for (const base::Error& e : got) {
    EXPECT_TRUE(base::Is(e, ErrDGIUnavailable)) << e.message();
    EXPECT_TRUE(NeverReached(e)) << e.message();
  }
  // Unlike a call DGI left unanswered, a call that never left adds no row to envelopes_unanswered.
  EXPECT_EQ(ledger::count(db(), "SELECT COUNT(*) FROM envelopes_unanswered"), 0);
}

// A client fault is DGI refusing the call, told with DGI's code and words,
// never as no answer, and nothing is kept against the sobre or report: DGI
// took nothing. A server fault stays DGI not answering, kept and retried.
TEST_F(RelayTest, AClientFaultIsARefusalAndRecordsNothing) {
  base::Error failure("");
  dgi_.envelopes = [&](std::string_view) -> base::Result<dgi::EnvelopeReceipt> { return base::Fail(failure); };
  dgi_.reports = [&](std::string_view) -> base::Result<dgi::ReportReceipt> { return base::Fail(failure); };
  dgi_.queries = [&](int64_t, std::string_view) -> base::Result<dgi::EnvelopeStates> { return base::Fail(failure); };
  const auto unanswered = [&] { return ledger::count(db(), "SELECT COUNT(*) FROM envelopes_unanswered"); };
  // The suffix shared by all three messages: the refusal is followed by DGI's HTTP status, fault
  // code and text.
  const std::string told = ": DGI refused the call: DGI answered HTTP 500 with SOAP fault SOAP-ENV:Client: Firma de "
                           "WS-Security no valida";

  // A Client fault code marks the fault as DGI refusing the call.
  failure = testing::SOAPFault("SOAP-ENV:Client", "Firma de WS-Security no valida");
  auto sent = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "sobre 1" + told);
  EXPECT_FALSE(onRecord().has_value());
  EXPECT_EQ(unanswered(), 0);
  const base::Error refused_send = sent.error();

  // A receipt is inserted directly so that the query is allowed to go out.
  ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, 1, "AS"));
  auto queried = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().message(), "sobre 1" + told);
  EXPECT_EQ(unanswered(), 0);

  report();
  auto reported = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message(), "report 1 of 2026-03-02" + told);
  auto latest = l_->LatestReport(bg_, kDay);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Status, "");
  // All three are refusals, not unavailability, and the dgi::FaultError can still be pulled out of
  // each.
  for (const base::Error* e : std::initializer_list<const base::Error*>{&refused_send, &queried.error(), &reported.error()}) {
    EXPECT_TRUE(base::Is(*e, ErrDGIRefused)) << e->message();
    EXPECT_FALSE(base::Is(*e, ErrDGIUnavailable)) << e->message();
    EXPECT_NE(base::As<dgi::FaultError>(*e), nullptr);
  }

  // A Server fault is treated as no answer instead.
  failure = testing::SOAPFault("soap:Server", "Error interno");
  queried = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().message(), "sobre 1: no answer from DGI: DGI answered HTTP 500 with SOAP fault soap:Server: "
                                       "Error interno");
  EXPECT_TRUE(base::Is(queried.error(), ErrDGIUnavailable));
  EXPECT_FALSE(base::Is(queried.error(), ErrDGIRefused));
  // One row: the failed query against sobre 1. The earlier refusals added none.
  EXPECT_EQ(unanswered(), 1);
}

TEST_F(RelayTest, OnlyAReceivedSobreIsQueried) {
  // With no receipt on record, the query fails before any call and tells the operator to send
  // first.
  auto unsent = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(base::Is(unsent.error(), ledger::ErrNoSuchEnvelope));
  EXPECT_EQ(unsent.error().message(), "no such sobre: sobre 1 has no answer from DGI on record; send it first");

  // A BS receipt also blocks the query, since a rejected sobre has no verdicts to ask for.
  ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, 1, "BS"));
  auto rejected = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(base::Is(rejected.error(), ledger::ErrNoSuchEnvelope));
  EXPECT_EQ(rejected.error().message(), "no such sobre: DGI rejected sobre 1 (BS), so it has no verdicts");
  // Neither refused query reached the fake.
  EXPECT_TRUE(dgi_.sent.empty());
}

TEST_F(RelayTest, QueryingRecordsTheVerdictsOnce) {
  dgi_.envelopes = [](std::string_view) { return envelopeAnswer("AS"); };
  ASSERT_TRUE(SendEnvelope(bg_, *l_, dgi_, 1, kNow));

  // Still being judged: nothing recorded.
  dgi_.queries = [](int64_t, std::string_view) { return dgi::EnvelopeStates{.pending = true, .raw = "105"}; };
  auto pending = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(pending->Processing);
  EXPECT_TRUE(pending->Verdicts.empty());
  // The query carried the reception id and token from the receipt recorded by the send, as the
  // fake logs them.
  EXPECT_EQ(dgi_.sent.back(), "4417 tok");

  // An answer that does not fit the sobre records none of its verdicts.
  dgi_.queries = [](int64_t, std::string_view) {
    return aboutSobre1({state(1, 111, 1, "AE"), state(3, 111, 3, "AE")});
  };
  auto misfit = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().message(), "DGI answered for CFE 3 of sobre 1, which has no such position");
  EXPECT_EQ(ledger::count(db(), "SELECT COUNT(*) FROM verdicts"), 0);

  dgi::EnvelopeStates judged = aboutSobre1({state(1, 111, 1, "AE"), state(2, 111, 2, "BE")});
  judged.cfe[1].rejections = {{.code = "E05", .description = "Glosa", .detail = "d"}};
  // Captured by reference, so the change to judged made below reaches the next query.
  dgi_.queries = [&](int64_t, std::string_view) { return judged; };
  auto got = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->Processing);
  ASSERT_EQ(got->Verdicts.size(), 2u);
  // A verdict prints as type, series and number.
  EXPECT_EQ(got->Verdicts[0].String(), "111 A-1");
  EXPECT_EQ(got->Verdicts[1].Status, "BE");
  EXPECT_EQ(got->Verdicts[1].Rejections,
            (std::vector<ledger::Rejection>{{.Code = "E05", .Description = "Glosa", .Detail = "d"}}));

  // Asked again, DGI's answer changes nothing on record.
  judged.cfe[1].status = "AE";
  auto again = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Verdicts, got->Verdicts);
}

// A verdict answer about another emisor's or another sobre is no answer:
// no verdict is recorded, the query is kept as unanswered, and the next
// answer about this sobre forgets it.
TEST_F(RelayTest, AVerdictAnswerAboutAnotherSobreIsNoAnswer) {
  dgi_.envelopes = [](std::string_view) { return envelopeAnswer("AS"); };
  // The sobre must have an AS receipt before its verdicts can be queried.
  ASSERT_TRUE(SendEnvelope(bg_, *l_, dgi_, 1, kNow));
  const struct {
    std::string ruc;
    int64_t id, count;
  } cases[] = {{"211111110015", 1, 2}, {"219999990016", 77, 2}, {"219999990016", 1, 3}, {"", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ruc + " " + std::to_string(c.id) + " " + std::to_string(c.count));
    dgi_.queries = [&](int64_t, std::string_view) {
      dgi::EnvelopeStates other = aboutSobre1({state(1, 111, 1, "AE"), state(2, 111, 2, "AE")});
      other.issuer_ruc = c.ruc;
      other.issuer_id = c.id;
      other.cfe_count = c.count;
      return other;
    };
    // Each failed pass adds one failure to the sobre's unanswered query.
    auto queried = QueryEnvelope(bg_, *l_, dgi_, 1, kNow + std::chrono::hours(1));
    ASSERT_FALSE(queried);
    EXPECT_TRUE(base::Is(queried.error(), ErrDGIUnavailable));
    EXPECT_TRUE(base::Is(queried.error(), ErrOtherAnswer));
    EXPECT_EQ(ledger::count(db(), "SELECT COUNT(*) FROM verdicts"), 0);
  }
  // The empty-RUC case again, this time checking the message: it quotes the reception number,
  // sobre, RUC and count DGI named.
  EXPECT_EQ(QueryEnvelope(bg_, *l_, dgi_, 1, kNow).error().message(),
            "sobre 1: no answer from DGI: DGI's answer is not for what was sent: DGI answers reception number 4417 "
            "about sobre 1 of RUC \"\", with 2 CFE; nothing recorded, asked again later");
  auto waiting = l_->UnansweredEnvelopes(bg_);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].Step, ledger::kStepQuery);
  // Five failures: the four passes plus the call just above.
  EXPECT_EQ((*waiting)[0].Failures, 5);

  // An answer covering only position 1, with the count still 2, fits the sobre. It is recorded and
  // clears the unanswered row.
  dgi_.queries = [](int64_t, std::string_view) { return aboutSobre1({state(1, 111, 1, "AE")}); };
  auto got = QueryEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Verdicts.size(), 1u);
  EXPECT_EQ(ledger::count(db(), "SELECT COUNT(*) FROM envelopes_unanswered"), 0);
}

// Every posting or query without a usable answer is kept with the sobre's
// step; DGI's first usable answer, even "still processing", forgets it.
TEST_F(RelayTest, ACallWithoutAUsableAnswerIsKeptUntilDGIAnswers) {
  // Reads the step and failure count for sobre 1, such as "send 2", or "none" when Scan finds no
  // row.
  auto step = [&] {
    std::string got;
    auto st = db().QueryRow(bg_, "SELECT step || ' ' || failures FROM envelopes_unanswered WHERE envelope_id = 1")
                  .Scan(got);
    return st ? got : std::string("none");
  };
  dgi_.envelopes = [](std::string_view) -> base::Result<dgi::EnvelopeReceipt> { return base::Fail(errRefused); };
  EXPECT_FALSE(SendEnvelope(bg_, *l_, dgi_, 1, kNow));
  EXPECT_FALSE(SendEnvelope(bg_, *l_, dgi_, 1, kNow));
  // Two refused sends leave one row counting both.
  EXPECT_EQ(step(), "send 2");
  // A lost S08 answer records no receipt but is still DGI answering, so the row goes.
  dgi_.envelopes = [](std::string_view) { return envelopeAnswer("AS", {"S08"}); };
  ASSERT_TRUE(SendEnvelope(bg_, *l_, dgi_, 1, kNow));
  EXPECT_EQ(step(), "none");

  // This AS answer is recorded, which makes querying possible.
  dgi_.envelopes = [](std::string_view) { return envelopeAnswer("AS"); };
  ASSERT_TRUE(SendEnvelope(bg_, *l_, dgi_, 1, kNow));
  dgi_.queries = [](int64_t, std::string_view) -> base::Result<dgi::EnvelopeStates> { return base::Fail(errRefused); };
  EXPECT_FALSE(QueryEnvelope(bg_, *l_, dgi_, 1, kNow));
  // The count starts again at 1, now under the query step.
  EXPECT_EQ(step(), "query 1");
  // Even "still processing" counts as an answer and clears the row.
  dgi_.queries = [](int64_t, std::string_view) { return dgi::EnvelopeStates{.pending = true}; };
  ASSERT_TRUE(QueryEnvelope(bg_, *l_, dgi_, 1, kNow));
  EXPECT_EQ(step(), "none");
}

// By hand, DGI's refusal of the token or number is no silence, nor is
// "still processing"; neither records anything.
TEST_F(RelayTest, AnEntryDGIRefusesOrStillJudgesIsToldSo) {
  // Leaves sobre 1 marked as held by DGI with no receipt, as a lost answer would.
  ASSERT_TRUE(l_->RecordEnvelopeKnown(bg_, 1, kNow));
  // A receipt typed in by hand; By records who entered it.
  const ledger::HandReceipt receipt{.ReceptionID = 4417, .Token = "tok", .By = "operator:ana"};
  const struct {
    std::function<base::Result<dgi::EnvelopeStates>()> answer;
    const base::Sentinel* is;
    std::string says;
  } cases[] = {
      {[] { return base::Fail(queryReply("3", "El Token corresponde a otro IdReceptor")); }, &ErrReceptionRefused,
       "sobre 1: DGI refuses the reception number and token: DGI answers reception number 4417 with code 3: El "
       "Token corresponde a otro IdReceptor; nothing recorded"},
      {[] { return dgi::EnvelopeStates{.pending = true}; }, &ErrStillProcessing,
       "sobre 1: DGI is still processing the sobre of reception number 4417 (code 105); nothing recorded"},
      {[] { return base::Fail(queryReply("104", "excepción")); }, &ErrDGIUnavailable,
       "sobre 1: no answer from DGI: DGI answered the query with code 104: excepción"},
  };
  // Each case answers the query that EnterEnvelopeReceipt makes with the given reception number
  // and token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    dgi_.queries = [&](int64_t, std::string_view) { return c.answer(); };
    auto entered = EnterEnvelopeReceipt(bg_, *l_, dgi_, 1, receipt, kNow);
    ASSERT_FALSE(entered);
    EXPECT_TRUE(base::Is(entered.error(), *c.is));
    // Only the code-104 reply is also DGI unavailable; the refusal and the pending answer are not.
    EXPECT_EQ(base::Is(entered.error(), ErrDGIUnavailable), c.is == &ErrDGIUnavailable);
    EXPECT_EQ(entered.error().message(), c.says);
    // None of the three outcomes records a receipt.
    EXPECT_FALSE(onRecord().has_value());
  }
}

TEST_F(RelayTest, SendingAReportRecordsItsReceiptOnce) {
  // With no report built for the day, the send fails with ErrNoReport before any call.
  auto none = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ledger::ErrNoReport));

  report();
  // The second build is the latest, and it is the one sent.
  const int64_t latest = report();
  dgi_.reports = [](std::string_view) {
    return dgi::ReportReceipt{.status = "BR", .rejections = {{.code = "R04", .description = "x"}},
                              .reception_id = 88, .raw = "<ACKRepDiario/>"};
  };
  auto sent = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->ID, latest);
  EXPECT_EQ(sent->Sequence, 1);
  EXPECT_FALSE(sent->Repeated);
  auto signed_ = l_->LatestSignedReport(bg_, kDay);
  ASSERT_TRUE(signed_);
  // The payload sent is exactly the signed XML of the latest report.
  EXPECT_EQ(dgi_.sent, std::vector<std::string>{signed_->XML});
  auto kept = l_->ReportReceipt(bg_, latest);
  ASSERT_TRUE(kept && *kept);
  // The receipt on record equals the one returned, rejections included.
  EXPECT_EQ(**kept, sent->Receipt);
  EXPECT_EQ((*kept)->ReceptionID, 88);

  // Even a rejection on record is given back without a call.
  auto again = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Repeated);
  EXPECT_EQ(again->Receipt.Status, "BR");
  EXPECT_EQ(dgi_.sent.size(), 1u);
}

// DGI's answer that the ledger cannot take (a full disk) is given beside
// the failure, which names it; nothing is on record, and a report is sent
// again by the next call. Nothing goes while the disk has no room for it.
TEST_F(RelayTest, AnAnswerThatCannotBeRecordedIsGivenBesideTheFailure) {
  // Built before the guards, so the report exists while the disk is short and while commits fail.
  const int64_t latest = report();
  dgi_.envelopes = [](std::string_view) { return envelopeAnswer("AS"); };
  dgi_.reports = [](std::string_view) { return dgi::ReportReceipt{.status = "AR", .reception_id = 88}; };
  {
    // Any path reports 1000 KiB free. Both sends stop with ErrNotPosted and neither makes a call.
    tesk::testing::FreeRoomGuard room([](const std::string&) { return std::optional<uint64_t>(1000 * 1024); });
    auto sobre = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
    ASSERT_FALSE(sobre);
    EXPECT_TRUE(base::Is(sobre.error(), ErrNotPosted));
    // Only the message prefix is checked, since the rest names the disk.
    EXPECT_EQ(sobre.error().message().rfind("sobre 1: not posted to DGI: the disk holding ", 0), 0u)
        << sobre.error().message();
    auto day = SendReport(bg_, *l_, dgi_, kDay, kNow);
    ASSERT_FALSE(day);
    EXPECT_EQ(day.error().message().rfind("report 1 of 2026-03-02: not posted to DGI: ", 0), 0u);
    EXPECT_TRUE(dgi_.sent.empty());
  }

  // Every commit now fails with SQLITE_FULL, so the calls go out but their answers cannot be
  // stored.
  tesk::testing::CommitFaultGuard full([](const std::string&) { return SQLITE_FULL; });
  auto sobre = SendEnvelope(bg_, *l_, dgi_, 1, kNow);
  ASSERT_FALSE(sobre);
  EXPECT_TRUE(base::Is(sobre.error(), ErrAnswerUnrecorded));
  EXPECT_EQ(sobre.error().message(),
            "sobre 1: DGI answered AS with reception number 4417 and token tok, but its answer could not be "
            "recorded: database or disk is full");
  // The error carries the sobre id and DGI's receipt, which is enough to enter the receipt by hand
  // later.
  const auto* beside = base::As<UnrecordedEnvelope>(sobre.error());
  ASSERT_NE(beside, nullptr);
  EXPECT_EQ(beside->ID, 1);
  EXPECT_EQ(beside->Sent.Receipt.Token, "tok");
  // The command names the sobre id, reception id and token for a by-hand entry.
  EXPECT_EQ(EnterReceiptCommand(beside->ID, beside->Sent.Receipt),
            "tesk-server envelope status --id 1 --reception-id 4417 --token tok");

  auto day = SendReport(bg_, *l_, dgi_, kDay, kNow);
  ASSERT_FALSE(day);
  EXPECT_EQ(day.error().message(),
            "report 1 of 2026-03-02: DGI answered AR with reception number 88, but its answer could not be "
            "recorded: database or disk is full");
  const auto* report = base::As<UnrecordedReport>(day.error());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Date, kDay);
  EXPECT_EQ(report->Sent.ID, latest);
  EXPECT_EQ(report->Sent.Receipt.ReceptionID, 88);
  // Both the sobre and the report reached DGI, even though neither answer was kept.
  EXPECT_EQ(dgi_.sent.size(), 2u);
  EXPECT_FALSE(onRecord().has_value());
  // Neither receipt is on record.
  EXPECT_FALSE(*l_->ReportReceipt(bg_, latest));
}

// Through DGI's own client, against the fake DGI on 127.0.0.1.
TEST_F(RelayTest, TalksToDGIThroughItsClient) {
  // The ack names reception 501 and token t1, with a query time that has no offset.
  const std::string ack =
      "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCEmisor>219999990016</RUCEmisor>"
      "<IDEmisor>1</IDEmisor><IDReceptor>501</IDReceptor></Caratula>"
      "<Detalle><Estado>AS</Estado><ParamConsulta><Token>t1</Token><Fechahora>2026-03-03T09:30:00</Fechahora>"
      "</ParamConsulta></Detalle></ACKSobre>";
  // The fake server wraps the ack in a reception answer for each request it gets.
  dgi::testing::FakeServer fake([&](const dgi::testing::FakeRequest&) {
    return dgi::testing::XMLAnswer(dgi::testing::ReceptionAnswer("EFACRECEPCIONSOBRE", ack));
  });
  const dgi::Client client = dgi::testing::FakeClient(fake);
  // ClientDGI lets the relay drive the real client, so the real encoding and parsing are
  // exercised.
  const ClientDGI through(client);
  auto sent = SendEnvelope(bg_, *l_, through, 1, kNow);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Receipt.ReceptionID, 501);
  auto kept = onRecord();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Ack, ack);
  // The query time is stored with a -03:00 offset, although the ack's own time had none.
  EXPECT_EQ(ledger::count(db(), "SELECT query_after = '2026-03-03T09:30:00-03:00' FROM envelope_receipts"), 1);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_NE(fake.requests()[0].body.find("EnvioCFE"), std::string::npos);

  // A DGI that answers with an error page: nothing recorded.
  ASSERT_TRUE(ledger::testing::InsertEnvelope(*l_, {}));
  // An HTTP 503 error page with a plain body.
  fake.set_handler([](const dgi::testing::FakeRequest&) {
    return dgi::testing::FakeResponse{.status = 503, .body = "down"};
  });
  auto down = SendEnvelope(bg_, *l_, through, 2, kNow);
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrDGIUnavailable));
  // Only the prefix is checked; the client's own wording follows it.
  EXPECT_EQ(down.error().message().rfind("sobre 2: no answer from DGI: DGI answered HTTP 503", 0), 0u)
      << down.error().message();
  EXPECT_FALSE(onRecord(2).has_value());
}

}  // namespace
}  // namespace tesk::relay
