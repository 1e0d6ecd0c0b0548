#include "internal/relay/sync.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/relay/testing.hpp"
#include "internal/sign/testing.hpp"

namespace tesk::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeDGI;

// 09:00 in Montevideo on 2026-03-04: the days to report are the 1st to the 3rd.
const base::Time kNow = base::FromCivil(2026, 3, 4, 12, 0, 0, 0, 0);
const base::Time kSigned = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
const base::Duration kWarn = std::chrono::hours(6);

class FakeRates final : public RateSource {
 public:
  base::Result<std::vector<bcu::Rate>> Rates(const base::Context&, const std::vector<std::string>& currencies,
                                             std::string_view from, std::string_view to) const override {
    asked.push_back(base::Format("%v %s %s", currencies, from, to));
    return answer();
  }
  std::function<base::Result<std::vector<bcu::Rate>>()> answer = [] { return std::vector<bcu::Rate>{}; };
  mutable std::vector<std::string> asked;
};

dgi::EnvelopeReceipt received(std::vector<std::string> codes = {}, std::string status = "AS") {
  dgi::EnvelopeReceipt r{.status = status, .reception_id = 88, .token = "tok", .raw = "<ACKSobre/>"};
  for (std::string& c : codes) r.rejections.push_back({.code = std::move(c), .description = "Glosa"});
  return r;
}

dgi::ReportReceipt reportAnswer(std::string status) {
  dgi::ReportReceipt r{.status = status, .reception_id = 7, .raw = "<ACKRepDiario/>"};
  if (status != "AR") r.rejections.push_back({.code = "R05", .description = "Glosa", .detail = "fila 3"});
  return r;
}

std::vector<std::string> kinds(const std::vector<ledger::Alert>& alerts) {
  std::vector<std::string> out;
  for (const ledger::Alert& a : alerts) out.push_back(a.Kind + " " + a.Subject);
  return out;
}

class SyncTest : public ledger::SampleEmisorTest {
 protected:
  void SetUp() override {
    SampleEmisorTest::SetUp();
    setReportsSince("2026-03-01");
    // DGI answers everything at once unless a test says otherwise.
    dgi_.envelopes = [](std::string_view) { return received(); };
    dgi_.queries = [this](int64_t, std::string_view) { return judged_; };
    dgi_.reports = [](std::string_view) { return reportAnswer("AR"); };
  }

  void setReportsSince(const std::string& since) {
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    emisor.reports_since = since;
    auto st = l_->SetProfile(bg_, emisor, base::FromCivil(2026, 3, 1, 13, 0, 0, 0, 0));
    ASSERT_TRUE(st) << st.error().message();
  }

  // A signed e-Ticket in pesos, by default of 2026-03-02, that must be
  // sent; its id.
  int64_t unsentTicket(int64_t number, base::Time signed_at = kSigned) {
    cfe::Document sale = cfe::samples::RepresentativeSales()[0].second;
    sale.number = number;
    sale.issue_date = calendar::Day(signed_at);
    auto row = ledger::testing::SignedRow(cfe::samples::Emisor(), sale, signed_at);
    EXPECT_TRUE(row) << row.error().message();
    row->MustSend = true;
    auto id = ledger::testing::InsertCFE(*l_, *row);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  base::Status exec(const std::string& sql) {
    return ledger::LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      auto r = tx.Exec(bg_, sql);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    });
  }

  base::Result<SyncResult> sync(base::Time now = kNow, const RateSource* rates = nullptr) {
    return Sync(bg_, *l_, dgi_, sign::testing::Own(), {.Now = now, .WarnBefore = kWarn, .Rates = rates});
  }

  FakeDGI dgi_;
  // The verdicts DGI gives: e-Ticket A-1 accepted.
  dgi::EnvelopeStates judged_{.reception_id = 88,
                              .issuer_ruc = "219999990016",
                              .issuer_id = 1,
                              .cfe_count = 1,
                              .cfe = {{.ordinal = 1, .type = 101, .series = "A", .number = 1, .status = "AE"}}};
};

TEST(ReasonsText, JoinsCodesDescriptionsAndDetails) {
  EXPECT_EQ(ledger::reasonsText({}), "no reason given");
  EXPECT_EQ(ledger::reasonsText({{"S03", "Certificado", ""}, {"S04", "Formato", "línea 2"}}),
            "S03 Certificado; S04 Formato (línea 2)");
}

TEST_F(SyncTest, ADryRunOrAnotherEnvironmentReadsNothing) {
  FakeRates rates;
  const ledger::Ledger dry = l_->DryRun();
  auto refused = Sync(bg_, dry, dgi_, sign::testing::Own(), {.Now = kNow, .Rates = &rates});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrDryRun));
  FakeDGI production(dgi::Production());
  auto other = Sync(bg_, *l_, production, sign::testing::Own(), {.Now = kNow, .Rates = &rates});
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrOtherEnvironment));
  EXPECT_TRUE(rates.asked.empty());
  EXPECT_TRUE(production.sent.empty());
}

TEST_F(SyncTest, ExpiredCAEsAreAnnulledOnlyWithACompleteProfileFromTheFirstReportDay) {
  for (const cfe::CAE& c : {cfe::CAE{.id = "90260000102", .type = cfe::ETicketCreditNote, .series = "A", .from = 1,
                                     .to = 50, .expires = "2026-03-03"},
                            cfe::CAE{.id = "90260000103", .type = cfe::ETicketDebitNote, .series = "A", .from = 1,
                                     .to = 50, .expires = "2026-03-04"}}) {
    ASSERT_TRUE(l_->AddCAE(bg_, c, base::FromCivil(2026, 3, 1, 13, 0, 0, 0, 0)));
  }
  setReportsSince("");
  auto incomplete = sync();
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(base::Is(incomplete.error(), ErrProfileIncomplete));
  EXPECT_EQ(incomplete.error().message(),
            "the emisor's profile is incomplete: reports_since, the first day DGI expects a daily report, is missing "
            "or not AAAA-MM-DD");
  EXPECT_EQ(ledger::count(db(), "SELECT count(*) FROM annulments"), 0);

  // Before the first report day they wait for it: DGI gets no report of
  // an earlier day.
  setReportsSince("2026-03-05");
  auto early = sync();
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_TRUE(early->Annulled.empty());
  EXPECT_EQ(ledger::count(db(), "SELECT count(*) FROM annulments"), 0);

  setReportsSince("2026-03-01");
  auto done = sync();
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->Annulled.size(), 1u);
  EXPECT_EQ(done->Annulled[0].CAE.id, "90260000102");
  EXPECT_EQ(done->Annulled[0].First, 1);
  EXPECT_EQ(done->Annulled[0].Last, 50);
  EXPECT_EQ(done->Annulled[0].On, "2026-03-04");
  std::string reason;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT reason FROM annulments").Scan(reason));
  EXPECT_EQ(reason, "expired");
}

TEST_F(SyncTest, ARunDoesTheDueWorkOnceAndRatesFailuresAreListed) {
  unsentTicket(1);
  FakeRates failing;
  failing.answer = [] { return base::Result<std::vector<bcu::Rate>>(base::Fail(base::Error("BCU: timed out"))); };
  auto first = sync(kNow, &failing);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(failing.asked.size(), 1u);
  EXPECT_THAT(failing.asked[0], StartsWith("[USD] "));
  EXPECT_THAT(first->Unavailable, ElementsAre("BCU rates: BCU: timed out"));
  EXPECT_EQ(first->RatesRecorded, 0);
  EXPECT_EQ(first->EnvelopesBuilt, 1);
  EXPECT_EQ(first->EnvelopesSent, 1);
  EXPECT_EQ(first->VerdictsNew, 1);
  EXPECT_THAT(first->ReportsSent, ElementsAre("2026-03-01", "2026-03-02", "2026-03-03"));
  EXPECT_TRUE(first->Alerts.empty());
  const size_t calls = dgi_.sent.size();
  EXPECT_EQ(calls, 5u);

  FakeRates rates;
  rates.answer = [] {
    return std::vector<bcu::Rate>{{"USD", "2026-03-03", base::Decimal::MustParse("39.5")}};
  };
  auto second = sync(kNow + std::chrono::minutes(1), &rates);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->RatesRecorded, 1);
  EXPECT_TRUE(second->Unavailable.empty());
  EXPECT_EQ(second->EnvelopesBuilt, 0);
  EXPECT_EQ(second->EnvelopesSent, 0);
  EXPECT_EQ(second->VerdictsNew, 0);
  EXPECT_TRUE(second->ReportsSent.empty());
  EXPECT_EQ(dgi_.sent.size(), calls);
}

TEST_F(SyncTest, ASilentDGIIsListedOncePerStep) {
  // Sobre 1 was received and waits for its verdicts; A-2 waits for a sobre.
  const int64_t sent = unsentTicket(1);
  auto env = ledger::testing::InsertEnvelope(*l_, {sent});
  ASSERT_TRUE(env);
  ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, *env, "AS"));
  unsentTicket(2);
  unsentTicket(3);
  dgi_.envelopes = nullptr;
  dgi_.queries = nullptr;
  dgi_.reports = nullptr;

  auto run = sync();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->EnvelopesBuilt, 1);
  ASSERT_EQ(run->Unavailable.size(), 3u);
  EXPECT_EQ(run->Unavailable[0], "sobre 2: no answer from DGI: no answer set");
  EXPECT_EQ(run->Unavailable[1], "sobre 1: no answer from DGI: no answer set");
  EXPECT_THAT(run->Unavailable[2], HasSubstr("of 2026-03-01: no answer from DGI"));
  EXPECT_EQ(dgi_.sent.size(), 3u);
  // The days from the silent one on are judged by the clock.
  std::vector<std::string> want;
  for (int d = 1; d <= 3; ++d) {
    const base::Time day = base::FromCivil(2026, 3, d, 3, 0, 0, 0, 0);
    if (auto a = duties::ReportAlert(day, "", kNow, kWarn)) want.push_back(a->Kind + " " + a->Subject);
  }
  EXPECT_EQ(kinds(run->Alerts), want);
}

// DGI refusing a call (a SOAP client fault) is no silence to wait out:
// whichever step meets it, the run calls DGI no more, keeps nothing
// against the sobre or report, judges the days by what is on record,
// accepts what is due and records its alerts, and gives the refusal back;
// once DGI takes the calls, the next run sends what was refused.
TEST_F(SyncTest, ARefusalEndsOnlyTheCallsToDGIAndIsSentAgainOnceMended) {
  unsentTicket(1);
  // A received CFE whose time to answer ran out.
  ASSERT_TRUE(ledger::testing::ReceiveFactura(*l_, "210000000019", 9, kNow - std::chrono::hours(24 * 19)));
  auto refused = [] { return testing::SOAPFault("SOAP-ENV:Client", "Firma de WS-Security no valida"); };
  const std::string told = ": DGI refused the call: DGI answered HTTP 500 with SOAP fault SOAP-ENV:Client: Firma de "
                           "WS-Security no valida";
  // The days judged by the clock, from `from` on (each with no report DGI took).
  const auto late = [](int from) {
    std::vector<std::string> want;
    for (int d = from; d <= 3; ++d) {
      const base::Time day = base::FromCivil(2026, 3, d, 3, 0, 0, 0, 0);
      if (auto a = duties::ReportAlert(day, "", kNow, kWarn)) want.push_back(a->Kind + " " + a->Subject);
    }
    return want;
  };
  struct Step {
    std::string name;
    std::function<void()> refuse;
    std::string want;   // what the refusal names
    size_t calls;       // the calls DGI got in the run
    int late_from;      // the first day judged by the clock
  };
  const Step steps[] = {
      {"sobre",
       [&] {
         dgi_.envelopes = [&](std::string_view) -> base::Result<dgi::EnvelopeReceipt> { return base::Fail(refused()); };
       },
       "sobre 1", 1, 1},
      {"query",
       [&] {
         dgi_.envelopes = [](std::string_view) { return received(); };
         dgi_.queries = [&](int64_t, std::string_view) -> base::Result<dgi::EnvelopeStates> {
           return base::Fail(refused());
         };
       },
       "sobre 1", 2, 1},
      {"report",
       [&] {
         dgi_.queries = [this](int64_t, std::string_view) { return judged_; };
         dgi_.reports = [&](std::string_view) -> base::Result<dgi::ReportReceipt> { return base::Fail(refused()); };
       },
       "report 1 of 2026-03-01", 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.refuse();
    dgi_.sent.clear();
    auto run = sync();
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->Refused);
    EXPECT_EQ(run->Refused->message(), step.want + told);
    EXPECT_TRUE(base::Is(*run->Refused, ErrDGIRefused));
    EXPECT_TRUE(run->Unavailable.empty());
    EXPECT_EQ(dgi_.sent.size(), step.calls);
    EXPECT_EQ(kinds(run->Alerts), late(step.late_from));
    auto open = l_->OpenAlerts(bg_);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->size(), run->Alerts.size());
    EXPECT_EQ(ledger::count(db(), "SELECT COUNT(*) FROM envelopes_unanswered"), 0);
  }
  EXPECT_EQ((*l_->LatestReport(bg_, "2026-03-01"))->Status, "");
  // The acceptance was not held by the refusals: the first run made it.
  EXPECT_EQ(ledger::count(db(), "SELECT COUNT(*) FROM inbound_unanswered"), 0);

  dgi_.reports = [](std::string_view) { return reportAnswer("AR"); };
  auto run = sync();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->Refused);
  EXPECT_THAT(run->ReportsSent, ElementsAre("2026-03-01", "2026-03-02", "2026-03-03"));
  EXPECT_TRUE(run->Unavailable.empty());
  EXPECT_TRUE(run->Alerts.empty());
}

// A refusal ends the calls of its own step too: the sobre after a refused
// one is not sent in that run.
TEST_F(SyncTest, ARefusedSobreLeavesTheStepsLaterSobresUnsent) {
  for (int64_t n : {1, 2}) ASSERT_TRUE(ledger::testing::InsertEnvelope(*l_, {unsentTicket(n)}));
  dgi_.envelopes = [](std::string_view) -> base::Result<dgi::EnvelopeReceipt> {
    return base::Fail(testing::SOAPFault("SOAP-ENV:Client", "Firma de WS-Security no valida"));
  };
  dgi_.sent.clear();
  auto run = sync();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Refused);
  EXPECT_EQ(run->EnvelopesSent, 0);
  EXPECT_EQ(dgi_.sent.size(), 1u);
}

TEST_F(SyncTest, LostAndRejectedAnswersRaiseAlerts) {
  unsentTicket(1);
  dgi_.envelopes = [](std::string_view) { return received({"S08"}); };
  dgi_.reports = [](std::string_view) { return reportAnswer("BR"); };
  auto run = sync();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->EnvelopesSent, 0);
  EXPECT_TRUE(run->ReportsSent.empty());
  std::vector<std::string> want = {"envelope_known sobre 1"};
  for (int d = 1; d <= 3; ++d) {
    const base::Time day = base::FromCivil(2026, 3, d, 3, 0, 0, 0, 0);
    const std::string date = calendar::Day(day);
    want.push_back("report_rejected " + date);
    if (auto a = duties::ReportAlert(day, "BR", kNow, kWarn)) want.push_back(a->Kind + " " + a->Subject);
  }
  EXPECT_EQ(kinds(run->Alerts), want);
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), want.size());

  // The lost answer is marked: the next runs of the day leave the sobre,
  // and its alert stays open.
  dgi_.envelopes = [](std::string_view) { return received(); };
  dgi_.reports = [](std::string_view) { return reportAnswer("AR"); };
  const size_t calls = dgi_.sent.size();
  auto next = sync(kNow + std::chrono::minutes(5));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->EnvelopesBuilt, 0);
  EXPECT_EQ(next->EnvelopesSent, 0);
  EXPECT_EQ(dgi_.sent.size(), calls + 3);  // the three reports only
  EXPECT_THAT(next->ReportsSent, ElementsAre("2026-03-01", "2026-03-02", "2026-03-03"));
  EXPECT_THAT(kinds(next->Alerts), ElementsAre("envelope_known sobre 1"));
  auto known = l_->EnvelopeKnown(bg_, 1);
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->Answers, 1);
  EXPECT_EQ((*known)->LastAt, kNow);

  // A day after DGI last said so, it goes again.
  auto later = sync(kNow + std::chrono::hours(24));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->EnvelopesSent, 1);
  for (const std::string& k : kinds(later->Alerts)) EXPECT_FALSE(k.starts_with("envelope_known")) << k;
  known = l_->EnvelopeKnown(bg_, 1);
  ASSERT_TRUE(known);
  EXPECT_FALSE(*known);
}

// DGI's verdicts naming a position sobre 1 does not have set that sobre
// aside with an alert; sobre 2 is still asked about and the run goes on.
TEST_F(SyncTest, VerdictsThatDoNotFitASobreSetOnlySoThatSobreAside) {
  setReportsSince("2026-03-09");  // no report day yet
  auto ids = ledger::testing::InsertCFEs(*l_, {{.Type = cfe::ETicket, .Number = 1, .MustSend = true},
                                               {.Type = cfe::ETicket, .Number = 2, .MustSend = true}});
  ASSERT_TRUE(ids);
  for (int64_t id : *ids) {
    auto env = ledger::testing::InsertEnvelope(*l_, {id});
    ASSERT_TRUE(env);
    ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, *env, "AS"));
  }
  int asked = 0;
  int wrong_position = 5;
  dgi_.queries = [&](int64_t, std::string_view) {
    const int n = ++asked % 2;  // sobre 1, then sobre 2
    return dgi::EnvelopeStates{.reception_id = 88,
                               .issuer_ruc = "219999990016",
                               .issuer_id = n == 1 ? 1 : 2,
                               .cfe_count = 1,
                               .cfe = {{.ordinal = n == 1 ? wrong_position : 1, .type = 101, .series = "A",
                                        .number = n == 1 ? 1 : 2, .status = "AE"}}};
  };
  auto run = sync();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(run->VerdictsNew, 1);
  ASSERT_EQ(run->Alerts.size(), 1u);
  EXPECT_EQ(run->Alerts[0].Kind, "envelope_set_aside");
  EXPECT_EQ(run->Alerts[0].Subject, "sobre 1");
  EXPECT_THAT(run->Alerts[0].Message, HasSubstr("DGI answered for CFE 5 of sobre 1, which has no such position"));
  auto first = l_->OpenAlerts(bg_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);

  // A run DGI does not answer leaves the alert as it stands.
  dgi_.queries = nullptr;
  auto silent = sync(kNow + std::chrono::minutes(30));
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_THAT(kinds(silent->Alerts), ElementsAre("envelope_set_aside sobre 1"));
  auto kept = l_->OpenAlerts(bg_);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].ID, (*first)[0].ID);
  EXPECT_EQ((*kept)[0].Message, (*first)[0].Message);

  // Asked again by the next run; once DGI's answer fits, the alert closes.
  dgi_.queries = [&](int64_t, std::string_view) {
    ++asked;
    return dgi::EnvelopeStates{.reception_id = 88,
                               .issuer_ruc = "219999990016",
                               .issuer_id = 1,
                               .cfe_count = 1,
                               .cfe = {{.ordinal = 1, .type = 101, .series = "A", .number = 1, .status = "AE"}}};
  };
  asked = 0;
  auto next = sync(kNow + std::chrono::hours(1));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(next->VerdictsNew, 1);
  EXPECT_TRUE(next->Alerts.empty());
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
}

// A query DGI leaves unanswered for more than a day raises an alert naming
// the sobre and those behind it; DGI's first answer, even "still
// processing", closes it.
TEST_F(SyncTest, AQueryUnansweredForADayIsToldUntilDGIAnswers) {
  setReportsSince("2026-03-09");  // no report day yet
  auto ids = ledger::testing::InsertCFEs(*l_, {{.Type = cfe::ETicket, .Number = 1, .MustSend = true},
                                               {.Type = cfe::ETicket, .Number = 2, .MustSend = true}});
  ASSERT_TRUE(ids);
  for (int64_t id : *ids) {
    auto env = ledger::testing::InsertEnvelope(*l_, {id});
    ASSERT_TRUE(env);
    ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, *env, "AS"));
  }
  dgi_.queries = nullptr;
  for (int hours : {0, 1, 24}) {
    SCOPED_TRACE(hours);
    auto run = sync(kNow + std::chrono::hours(hours));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_THAT(run->Unavailable, ElementsAre("sobre 1: no answer from DGI: no answer set"));
    EXPECT_TRUE(run->Alerts.empty());
  }
  auto late = sync(kNow + std::chrono::hours(25));
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_THAT(kinds(late->Alerts), ElementsAre("envelope_unanswered sobre 1"));
  EXPECT_THAT(late->Alerts[0].Message,
              StartsWith("DGI has given no usable answer to the verdict query of sobre 1 since 2026-03-04 09:00 "
                         "(Montevideo), the last failure at 2026-03-05 10:00: sobre 1: no answer from DGI: no "
                         "answer set. It is tried again every run; sobres waiting behind it: 1."));

  dgi_.queries = [](int64_t, std::string_view) { return dgi::EnvelopeStates{.pending = true}; };
  auto answered = sync(kNow + std::chrono::hours(26));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(answered->Alerts.empty());
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  auto left = l_->UnansweredEnvelopes(bg_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(SyncTest, ADayWaitingForVerdictsIsHeldUntilUrgent) {
  // Yesterday's CFE; DGI says to ask for its verdict an hour from now.
  unsentTicket(1, base::FromCivil(2026, 3, 3, 15, 0, 0, 0, 0));
  dgi_.envelopes = [](std::string_view) {
    dgi::EnvelopeReceipt r = received();
    r.query_after = kNow + std::chrono::hours(1);
    return r;
  };
  auto run = sync();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->EnvelopesSent, 1);
  EXPECT_EQ(run->VerdictsNew, 0);
  EXPECT_EQ(dgi_.sent.size(), 3u);  // the sobre and two reports: no query, no report of the 3rd
  EXPECT_THAT(run->ReportsSent, ElementsAre("2026-03-01", "2026-03-02"));
  EXPECT_TRUE(run->Alerts.empty());
  auto held = l_->LatestReport(bg_, "2026-03-03");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());

  // Urgent from 12:00 in Montevideo, six hours before its deadline: sent
  // with the CFE still pending.
  dgi_.queries = [](int64_t, std::string_view) { return dgi::EnvelopeStates{.pending = true, .raw = "105"}; };
  auto urgent = sync(base::FromCivil(2026, 3, 4, 16, 0, 0, 0, 0));
  ASSERT_TRUE(urgent) << urgent.error().message();
  EXPECT_EQ(urgent->VerdictsNew, 0);
  EXPECT_THAT(urgent->ReportsSent, ElementsAre("2026-03-03"));
}

TEST_F(SyncTest, AStaleAcceptedDayGetsTheNextSequence) {
  const int64_t id = unsentTicket(1);
  auto env = ledger::testing::InsertEnvelope(*l_, {id});
  ASSERT_TRUE(env);
  ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*l_, *env, "AS"));
  ASSERT_TRUE(ledger::testing::InsertVerdict(*l_, id, *env, "AE"));
  ASSERT_TRUE(sync());
  auto latest = l_->LatestReport(bg_, "2026-03-02");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Sequence, 1);

  // DGI rejects the day's CFE after its report was accepted (a verdict is
  // only ever added: the accepted one is taken back for the test).
  ASSERT_TRUE(exec("DELETE FROM verdicts"));
  ASSERT_TRUE(ledger::testing::InsertVerdict(*l_, id, *env, "BE", {}, base::FromCivil(2026, 3, 4, 12, 30, 0, 0, 0)));
  auto run = sync(kNow + std::chrono::hours(1));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_THAT(run->ReportsSent, ElementsAre("2026-03-02"));
  latest = l_->LatestReport(bg_, "2026-03-02");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Sequence, 2);
}

// The alerts raised with the facts the run recorded stay (here the S08
// answer's envelope_known); the run's own are not recorded.
TEST_F(SyncTest, AFailingAcceptanceKeepsTheReportsAndOnlyTheAlertsRaisedWithThem) {
  unsentTicket(1);
  dgi_.envelopes = [](std::string_view) { return received({"S08"}); };
  // A received CFE due for acceptance whose sobre's time does not read.
  ASSERT_TRUE(exec(
      "INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, rejections) "
      "VALUES ('219999990016', 1, 'x', x'', '2026-01-01T00:00:00 UTC', 'AS', '[]')"));
  ASSERT_TRUE(exec(
      "INSERT INTO inbound_cfes (envelope_id, ordinal, issuer_ruc, type, series, number, issue_date, signed_at, "
      "total, xml) VALUES (1, 1, '219999990016', 111, 'A', 9, '2026-01-01', '', '10', x'')"));
  auto run = sync();
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), HasSubstr("2026-01-01T00:00:00 UTC")) << run.error().message();
  auto latest = l_->LatestReport(bg_, "2026-03-01");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Status, "AR");
  auto open = l_->OpenAlerts(bg_);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Kind, "envelope_known");
  EXPECT_EQ((*open)[0].Subject, "sobre 1");
}

}  // namespace
}  // namespace tesk::relay
