#include "internal/billingrun/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/billingdb/testing.hpp"
#include "internal/billingrun/testing.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/lock_refusals.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::billingrun {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

constexpr const char* kEmisor = "211111110015";
constexpr const char* kIssuer = "217777770013";
constexpr const char* kOrder1 = "tesk-211111110015-20261115-1";

const base::Context bg = base::Context::Background();

// An instant of November 2026, UTC.
base::Time nov(int day, int hour, int minute = 0) { return base::FromCivil(2026, 11, day, hour, minute, 0, 0, 0); }

FakeResponse JSON(int status, std::string body) { return FakeResponse{status, "application/json", std::move(body)}; }
FakeResponse paid(const std::string& id = "D-1") {
  return JSON(200, R"({"id":")" + id + R"(","amount":1218.78,"status":"PAID"})");
}

// The card gateway: answers charges and look-ups as told, lists the
// payments filed on the days a search covers, and keeps what it received.
class Gateway {
 public:
  Gateway()
      : server_([this](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          if (r.method == "POST") {
            if (filed_on_charge_) filed_.push_back(*std::exchange(filed_on_charge_, std::nullopt));
            return charge_;
          }
          if (r.path == "/v1/payments") {
            const auto [from, end] = range(r.query);
            std::string data;
            for (const auto& [day, payment] : filed_) {
              if (from <= day && day < end) data += (data.empty() ? "" : ",") + payment;
            }
            return JSON(200, R"({"data":[)" + data + R"(],"totalPages":1})");
          }
          return lookup_;
        }) {}
  std::string url() const { return server_.base_url(); }
  void charge(FakeResponse a) {
    std::lock_guard lock(mu_);
    charge_ = std::move(a);
  }
  void lookup(FakeResponse a) {
    std::lock_guard lock(mu_);
    lookup_ = std::move(a);
  }
  // The payment (a JSON object) is filed on UTC day `day`.
  void file(std::string day, std::string payment) {
    std::lock_guard lock(mu_);
    filed_.emplace_back(std::move(day), std::move(payment));
  }
  // The next charge that comes in files the payment on `day`, whatever its
  // answer.
  void fileOnCharge(std::string day, std::string payment) {
    std::lock_guard lock(mu_);
    filed_on_charge_.emplace(std::move(day), std::move(payment));
  }
  // The days each search received covers, as "start_date end_date".
  std::vector<std::string> searches() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method != "GET" || r.path != "/v1/payments") continue;
      const auto [from, end] = range(r.query);
      out.push_back(from + " " + end);
    }
    return out;
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // The order ids of the charges received.
  std::vector<std::string> charges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method != "POST") continue;
      auto v = base::json::Parse(r.body);
      out.push_back(v && v->Find("order_id") ? v->Find("order_id")->text() : "?");
    }
    return out;
  }

 private:
  // The start_date and end_date of a search's query.
  static std::pair<std::string, std::string> range(const std::string& query) {
    auto param = [&](const std::string& name) {
      const size_t at = query.find(name + "=");
      return at == std::string::npos ? std::string("?") : query.substr(at + name.size() + 1, 10);
    };
    return {param("start_date"), param("end_date")};
  }

  mutable std::mutex mu_;
  FakeResponse charge_ = paid();
  FakeResponse lookup_ = paid();
  std::vector<std::pair<std::string, std::string>> filed_;  // day, payment
  std::optional<std::pair<std::string, std::string>> filed_on_charge_;
  FakeServer server_;
};

// The gateway's record of order kOrder1 paid as `id`.
std::string paidOrder(const std::string& id) {
  return std::string(R"({"id":")") + id + R"(","status":"PAID","order_id":")" + kOrder1 + R"("})";
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(ledgers_);
    std::filesystem::create_directory(certs_);
    auto b = billingdb::Open(dir_.Join("billing.sqlite"));
    ASSERT_TRUE(b) << b.error().message();
    db_.emplace(std::move(*b));
    auto a = accounts::Create(dir_.Join("accounts.sqlite"));
    ASSERT_TRUE(a) << a.error().message();
    people_.emplace(std::move(*a));
    auto c = chatlog::DB::Open(dir_.Join("chat.sqlite"));
    ASSERT_TRUE(c) << c.error().message();
    chat_.emplace(std::move(*c));
    auto o = opslog::DB::Open(dir_.Join("ops.sqlite"));
    ASSERT_TRUE(o) << o.error().message();
    ops_.emplace(std::move(*o));
    auto g = dlocal::Client::New(gateway_.url(), "key", "secret");
    ASSERT_TRUE(g) << g.error().message();
    client_.emplace(std::move(*g));
  }

  std::string ledgerPath(const std::string& ruc) const {
    auto p = ledger::Path(ledgers_, ruc, "production");
    EXPECT_TRUE(p);
    return *p;
  }

  // The emisor's Production ledger, its first CFE signed at `first`.
  void emisorLedger(base::Time first, const std::string& name = "Cliente S.A.") {
    auto l = ledger::Create(ledgerPath(kEmisor), "production", first - std::chrono::hours(24 * 30));
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(l->SetProfile(bg, testing::Profile(kEmisor, name), first - std::chrono::hours(24 * 30)));
    ASSERT_TRUE(ledger::testing::InsertCFE(*l, {.SignedAt = first}));
    ASSERT_TRUE(l->Close());
  }
  void renameEmisor(const std::string& name) {
    auto l = ledger::Open(ledgerPath(kEmisor));
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->SetProfile(bg, testing::Profile(kEmisor, name), nov(15, 0)));
    ASSERT_TRUE(l->Close());
  }

  // The issuer's Production ledger with a CAE of e-Facturas.
  void issuerLedger() {
    const base::Time made = base::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0);
    auto l = ledger::Create(ledgerPath(kIssuer), "production", made);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(l->SetProfile(bg, testing::Profile(kIssuer, "Dornel S.A."), made));
    auto added = l->AddCAE(bg, {.id = "90260000001", .type = cfe::EFactura, .series = "A", .from = 1, .to = 100000,
                                .expires = "2027-12-31"},
                           made);
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(l->Close());
  }
  void installIssuerCertificate() {
    auto cert = certs::testing::MakeCert({.subject = {{"CN", "Dornel"}, {"serialNumber", std::string("RUC") + kIssuer}},
                                          .notBefore = base::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0),
                                          .notAfter = base::FromCivil(2027, 12, 31, 0, 0, 0, 0, 0)});
    std::ofstream(certs_ + "/" + kIssuer + ".p12", std::ios::binary) << certs::testing::P12(cert.get());
    std::ofstream(certs_ + "/" + kIssuer + ".password") << certs::testing::kUploadPassword;
  }
  // Everything a first charge needs: both ledgers, the certificate, a card.
  void ready(base::Time first = nov(15, 13)) {
    emisorLedger(first);
    issuerLedger();
    installIssuerCertificate();
    ASSERT_TRUE(billingdb::testing::InsertCard(*db_, billingdb::testing::SampleCard(kEmisor)));
  }

  // The runner over the fixture's databases, mailing through `mailer`.
  Runner runner(const notify::Mailer& mailer) const {
    return Runner(Config{.MailFrom = "cobros@example.com", .LedgersDir = ledgers_, .CertsDir = certs_,
                         .IssuerRUC = kIssuer, .PortalURL = "https://portal.example/",
                         .BillingPath = dir_.Join("billing.sqlite"),
                         .Say = [this](const std::string& line) { said_.push_back(line); }},
                  *db_, *client_, &*people_, &*chat_, &*ops_, &mailer);
  }
  Report run(base::Time now, Options o = {}) {
    Report report;
    auto st = runner(mailer_).Run(bg, now, o, report);
    EXPECT_TRUE(st) << st.error().message();
    return report;
  }
  // The emisor's report of a run over one emisor.
  EmisorReport runOne(base::Time now, Options o = {}) {
    Report r = run(now, o);
    EXPECT_EQ(r.Emisores.size(), 1u);
    return r.Emisores.empty() ? EmisorReport{} : r.Emisores[0];
  }

  // The open operations events of the emisor, as "kind subject".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    auto open = ops_->OpenEvents(bg, "billing");
    EXPECT_TRUE(open) << open.error().message();
    if (open) {
      for (const auto& e : *open) {
        if (e.Scope == kEmisor) out.push_back(e.Kind + " " + e.Subject);
      }
    }
    return out;
  }

  void lookUpRefused(FakeResponse refusal);

  // A card that is declined, and a member of the emisor who reads the
  // chat: its user id.
  int64_t declinedWithAMember() {
    ready();
    EXPECT_TRUE(people_->AddEmisor(bg, accounts::Operator("test"), kEmisor));
    auto member = people_->Grant(bg, accounts::Operator("test"), "ana@example.com", "Ana", kEmisor, "admin");
    EXPECT_TRUE(member) << member.error().message();
    gateway_.charge(JSON(400, R"({"code":4001,"message":"Card not found"})"));
    return member ? member->UserID : 0;
  }
  // declinedWithAMember, and a first run at 15:00 whose mail SES refused:
  // the decline is untold, and posted.
  int64_t declinedUntold() {
    const int64_t user = declinedWithAMember();
    mailer_.refusal = "SES 503: throttled";
    mailer_.service = true;
    runOne(nov(15, 15));
    mailer_.refusal.clear();
    mailer_.service = false;
    return user;
  }
  // How many posts the member `user` has in the emisor's chat.
  int64_t posts(int64_t user) const {
    auto thread = chat_->FindThread(bg, user, kEmisor, "production");
    if (!thread) return 0;
    auto deleted = chat_->Delete(bg, thread->ID, nov(30, 0));  // counts them
    EXPECT_TRUE(deleted) << deleted.error().message();
    return deleted ? *deleted : -1;
  }
  base::Time toldAt() const {
    auto a = db_->AttemptByOrder(bg, kOrder1);
    EXPECT_TRUE(a) << a.error().message();
    return a ? a->ToldAt : base::Time{};
  }

  // The charges go through and their answers are lost on the way: the
  // gateway drops the connection once it sent the head of its answer.
  void chargesGoUnanswered() {
    FakeResponse lost = paid();
    lost.cut_after = 0;
    gateway_.charge(lost);
  }

  tesk::testing::TempDir dir_{"tesk-billingrun-"};
  std::string ledgers_ = dir_.Join("ledgers");
  std::string certs_ = dir_.Join("certs");
  Gateway gateway_;
  std::optional<billingdb::DB> db_;
  std::optional<accounts::DB> people_;
  std::optional<chatlog::DB> chat_;
  std::optional<opslog::DB> ops_;
  std::optional<dlocal::Client> client_;
  notify::RecordingMailer mailer_;
  mutable std::vector<std::string> said_;  // the runs' lines for the person running them
};


// A mailer that keeps each mail and gives the answer `answer` makes of
// it, with the run's context; a message id without one.
class AnsweringMailer : public notify::Mailer {
 public:
  base::Result<std::string> Send(const base::Context& ctx, const notify::Mail& mail) const override {
    sent.push_back(mail);
    if (answer) return answer(ctx);
    return "id-" + std::to_string(sent.size());
  }
  std::function<base::Result<std::string>(const base::Context&)> answer;
  mutable std::vector<notify::Mail> sent;
};

// SES's failure that leaves a mail perhaps sent, or that says it was not.
base::Error sesFailure(notify::ServiceFailure::Reached reach, const std::string& message) {
  return base::Error::WithDetail(std::make_shared<notify::ServiceFailure>("wait", reach), message);
}

TEST(Classify, JudgesAnswersAndPayments) {
  auto apiError = [](int64_t status, int64_t code, std::string message) {
    auto e = std::make_shared<dlocal::APIError>();
    e->Status = status;
    e->Code = code;
    e->Message = std::move(message);
    return base::Result<dlocal::Payment>(base::Fail(base::Error::WithDetail(e, e->Error())));
  };
  auto payment = [](std::string status, std::string detail, std::string reason) {
    dlocal::Payment p;
    p.Status = std::move(status);
    p.StatusDetail = std::move(detail);
    p.RejectedReason = std::move(reason);
    return base::Result<dlocal::Payment>(p);
  };
  struct Case {
    std::string name;
    base::Result<dlocal::Payment> answer;
    std::string status, detail;
  };
  const Case cases[] = {
      {"card refused", apiError(400, 4001, "Card not found"), "declined", "dLocal Go 400: code 4001: Card not found"},
      {"order known", apiError(422, 5009, "Duplicated order id"), "unknown",
       "dLocal Go 422: code 5009: Duplicated order id"},
      {"unanswered", base::Fail(base::Errorf("%w: status 503", dlocal::ErrUnanswered)), "unknown",
       "dLocal Go did not answer: status 503"},
      {"refused for the service", apiError(401, 3001, "Invalid credentials"), "refused",
       "dLocal Go 401: code 3001: Invalid credentials"},
      {"other error", base::Fail(base::Error("boom")), "unknown", "boom"},
      {"paid", payment("PAID", "ok", ""), "paid", ""},
      {"rejected with reason", payment("REJECTED", "x", "insufficient funds"), "declined",
       "REJECTED insufficient funds"},
      {"expired without reason", payment("EXPIRED", "too late", ""), "declined", "EXPIRED too late"},
      {"cancelled bare", payment("CANCELLED", "", ""), "declined", "CANCELLED"},
      {"pending", payment("PENDING", "waiting for the bank", ""), "pending", "waiting for the bank"},
      {"odd status", payment("AUTHORIZED", "", ""), "unknown", "dLocal answered status AUTHORIZED"},
  };
  for (const Case& c : cases) {
    const Outcome o = Classify(c.answer);
    EXPECT_EQ(o.Status, c.status) << c.name;
    EXPECT_EQ(o.Detail, c.detail) << c.name;
  }
}

TEST_F(RunTest, FirstRunChargesOnceAndInvoicesTheMonthPaid) {
  ready();
  // Paid at 22:30 in Montevideo, already the 16th in UTC.
  const EmisorReport e = runOne(nov(16, 1, 30));
  EXPECT_EQ(e.RUC, kEmisor);
  EXPECT_EQ(e.Step, "none");
  ASSERT_EQ(e.Charges.size(), 1u);
  EXPECT_EQ(e.Charges[0].OrderID, kOrder1);
  EXPECT_EQ(e.Charges[0].Status, "paid");
  EXPECT_EQ(e.Charges[0].PaymentID, "D-1");
  ASSERT_EQ(e.Invoices.size(), 1u) << ::testing::PrintToString(e.Problems);
  EXPECT_EQ(e.Invoices[0].Key, "billing-211111110015-2026-11-15");
  EXPECT_EQ(e.Invoices[0].Problem, "");
  EXPECT_EQ(e.Invoices[0].Type, 111);
  EXPECT_EQ(e.Invoices[0].Series, "A");
  EXPECT_EQ(e.Invoices[0].Number, 1);
  EXPECT_TRUE(e.Problems.empty()) << ::testing::PrintToString(e.Problems);

  const auto reqs = gateway_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer key:secret");
  EXPECT_NE(reqs[0].body.find(R"("amount":1218.78)"), std::string::npos) << reqs[0].body;

  auto issuer = ledger::OpenReadOnly(ledgerPath(kIssuer));
  ASSERT_TRUE(issuer);
  auto cfe = issuer->CFEByKey(bg, "billing-211111110015-2026-11-15");
  ASSERT_TRUE(cfe) << cfe.error().message();
  EXPECT_EQ(cfe->Totals.payable.Literal(), "1218.78");
  EXPECT_EQ(cfe->IssueDate, "2026-11-15");
  ASSERT_TRUE(issuer->Close());

  // Nothing is done twice.
  const EmisorReport again = runOne(nov(16, 2));
  EXPECT_EQ(again.Step, "none");
  EXPECT_TRUE(again.Charges.empty());
  EXPECT_TRUE(again.Invoices.empty());
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

TEST_F(RunTest, AnUnansweredChargeIsAskedAboutAndSentAgainUnderItsOwnOrderID) {
  ready();
  chargesGoUnanswered();
  EmisorReport e = runOne(nov(15, 15));
  ASSERT_EQ(e.Charges.size(), 1u);
  EXPECT_EQ(e.Charges[0].Status, "unknown");
  EXPECT_EQ(e.Step, "settle");
  ASSERT_EQ(e.Problems.size(), 1u);
  EXPECT_EQ(e.Problems[0].rfind(std::string("the outcome of ") + kOrder1 + " is not known yet: ", 0), 0u)
      << e.Problems[0];

  // Within ten minutes the run only searches.
  runOne(nov(15, 15, 9));
  EXPECT_EQ(gateway_.charges(), std::vector<std::string>{kOrder1});

  // Then the same order id goes again; the gateway knows it.
  gateway_.charge(JSON(422, R"({"code":5009,"message":"Duplicated order id"})"));
  e = runOne(nov(15, 15, 11));
  EXPECT_EQ(gateway_.charges(), (std::vector<std::string>{kOrder1, kOrder1}));
  ASSERT_EQ(e.Charges.size(), 1u);
  EXPECT_EQ(e.Charges[0].Status, "unknown");
  EXPECT_EQ(e.Charges[0].Detail.rfind("dLocal has this order_id already: ", 0), 0u) << e.Charges[0].Detail;
  EXPECT_TRUE(events().empty());

  // The gateway files the order as it answers the next resend with 5009:
  // the run searches again at once and finds it paid.
  gateway_.fileOnCharge("2026-11-15", paidOrder("D-7"));
  e = runOne(nov(15, 15, 30));
  EXPECT_EQ(gateway_.charges(), (std::vector<std::string>{kOrder1, kOrder1, kOrder1}));
  ASSERT_EQ(e.Charges.size(), 1u);
  EXPECT_EQ(e.Charges[0].Status, "paid");
  EXPECT_EQ(e.Charges[0].PaymentID, "D-7");
  EXPECT_EQ(e.Invoices.size(), 1u) << ::testing::PrintToString(e.Problems);
  EXPECT_TRUE(events().empty());
}

TEST_F(RunTest, AnUnknownChargeNeverFoundReachesTheOperators) {
  ready();
  gateway_.charge(JSON(422, R"({"code":5009,"message":"Duplicated order id"})"));
  EXPECT_EQ(runOne(nov(15, 15)).Charges.at(0).Status, "unknown");
  // An hour after its start the operators hear of it.
  runOne(nov(15, 16));
  EXPECT_EQ(events(), std::vector<std::string>{std::string("billing_charge_unknown order ") + kOrder1});
  for (const auto& id : gateway_.charges()) EXPECT_EQ(id, kOrder1);
}

TEST_F(RunTest, AChargeFiledAfterMidnightUTCIsFound) {
  ready();
  // Sent at 23:59:59Z, no answer; the gateway files it at 00:00:01Z.
  chargesGoUnanswered();
  EXPECT_EQ(runOne(base::FromCivil(2026, 11, 15, 23, 59, 59, 0, 0)).Charges.at(0).Status, "unknown");
  gateway_.file("2026-11-16", paidOrder("D-9"));

  // Past ten minutes: the search covers the day it started and the next.
  EmisorReport e = runOne(nov(16, 0, 15));
  EXPECT_EQ(gateway_.searches(), std::vector<std::string>{"2026-11-15 2026-11-18"});
  ASSERT_EQ(e.Charges.size(), 1u);
  EXPECT_EQ(e.Charges[0].Status, "paid");
  EXPECT_EQ(e.Charges[0].PaymentID, "D-9");
  ASSERT_EQ(e.Invoices.size(), 1u) << ::testing::PrintToString(e.Problems);
  EXPECT_EQ(e.Invoices[0].Problem, "");
  EXPECT_EQ(gateway_.charges(), std::vector<std::string>{kOrder1});

  // Nothing is charged or invoiced twice.
  e = runOne(nov(16, 2));
  EXPECT_TRUE(e.Charges.empty());
  EXPECT_TRUE(e.Invoices.empty());
  EXPECT_EQ(gateway_.charges(), std::vector<std::string>{kOrder1});
}

TEST_F(RunTest, AChargeResentDaysLaterIsFoundAndPaidOnce) {
  ready();
  // The gateway is down when the charge goes on the 15th and again on the
  // 16th, past ten minutes, when it goes again.
  gateway_.charge(JSON(503, "down"));
  EXPECT_EQ(runOne(nov(15, 15)).Charges.at(0).Status, "unknown");
  EXPECT_EQ(runOne(nov(16, 15)).Charges.at(0).Status, "unknown");
  // On the 17th the resend goes through, filed that day, but its answer is
  // lost; from then on the gateway answers the order id with 5009.
  chargesGoUnanswered();
  gateway_.fileOnCharge("2026-11-17", paidOrder("D-17"));
  EXPECT_EQ(runOne(nov(17, 15)).Charges.at(0).Status, "unknown");
  gateway_.charge(JSON(422, R"({"code":5009,"message":"Duplicated order id"})"));
  const std::vector<std::string> sent{kOrder1, kOrder1, kOrder1};
  EXPECT_EQ(gateway_.charges(), sent);

  // The next run searches from the first day to the day after today.
  EmisorReport e = runOne(nov(17, 16));
  EXPECT_EQ(gateway_.searches().back(), "2026-11-15 2026-11-19");
  ASSERT_EQ(e.Charges.size(), 1u);
  EXPECT_EQ(e.Charges[0].Status, "paid");
  EXPECT_EQ(e.Charges[0].PaymentID, "D-17");
  ASSERT_EQ(e.Invoices.size(), 1u) << ::testing::PrintToString(e.Problems);
  EXPECT_EQ(e.Invoices[0].Problem, "");
  EXPECT_EQ(gateway_.charges(), sent);
  EXPECT_TRUE(events().empty());

  // Nothing is charged or invoiced again.
  e = runOne(nov(18, 16));
  EXPECT_TRUE(e.Charges.empty());
  EXPECT_TRUE(e.Invoices.empty());
  EXPECT_EQ(gateway_.charges(), sent);
}

// A pending charge whose look-up is refused stays pending, and no other
// charge of the month follows.
void RunTest::lookUpRefused(FakeResponse refusal) {
  ready();
  gateway_.charge(JSON(200, R"({"id":"D-1","status":"PENDING","status_detail":"waiting"})"));
  EXPECT_EQ(runOne(nov(15, 15)).Charges.at(0).Status, "pending");
  gateway_.lookup(std::move(refusal));
  for (base::Time t : {nov(15, 16), nov(16, 16)}) {
    const EmisorReport e = runOne(t);
    EXPECT_EQ(e.Step, "settle");
    EXPECT_TRUE(e.Charges.empty());
  }
  EXPECT_EQ(gateway_.charges(), std::vector<std::string>{kOrder1});
  auto a = db_->AttemptByOrder(bg, kOrder1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "pending");
}

TEST_F(RunTest, ALookUpThrottledSettlesNothing) {
  lookUpRefused(JSON(429, R"({"code":6000,"message":"Too many requests"})"));
}
TEST_F(RunTest, ALookUpUnauthorizedSettlesNothing) {
  lookUpRefused(JSON(401, R"({"code":3001,"message":"Invalid credentials"})"));
}

TEST_F(RunTest, AResendRefusedKeepsTheOrderUnsettled) {
  ready();
  gateway_.charge(JSON(503, "busy"));
  runOne(nov(15, 15));
  gateway_.charge(JSON(429, R"({"code":6000,"message":"Too many requests"})"));
  const EmisorReport e = runOne(nov(15, 15, 11));
  EXPECT_TRUE(e.Charges.empty());
  EXPECT_TRUE(e.Problems.at(0).find("Too many requests") != std::string::npos) << e.Problems.at(0);
  runOne(nov(15, 15, 30));
  EXPECT_EQ(gateway_.charges(), (std::vector<std::string>{kOrder1, kOrder1, kOrder1}));
  auto a = db_->AttemptByOrder(bg, kOrder1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "unknown");
}

TEST_F(RunTest, ADeclineIsToldOnceByMailAndChat) {
  ready();
  ASSERT_TRUE(people_->AddEmisor(bg, accounts::Operator("test"), kEmisor));
  auto member = people_->Grant(bg, accounts::Operator("test"), "ana@example.com", "Ana", kEmisor, "admin");
  ASSERT_TRUE(member) << member.error().message();
  // A disabled member is not told.
  auto ido = people_->Grant(bg, accounts::Operator("test"), "ido@example.com", "Ido", kEmisor, "admin");
  ASSERT_TRUE(ido);
  ASSERT_TRUE(people_->DisableUser(bg, accounts::Operator("test"), "ido@example.com"));
  gateway_.charge(JSON(400, R"({"code":4001,"message":"Card not found"})"));
  mailer_.refusal = "SES 400: throttled";

  EmisorReport e = runOne(nov(15, 15));
  EXPECT_EQ(e.Step, "wait");
  EXPECT_EQ(e.RetryOn, "2026-11-16");
  EXPECT_FALSE(e.Told);
  EXPECT_NE(std::find(e.Problems.begin(), e.Problems.end(), "telling the emisor: mail: SES 400: throttled"),
            e.Problems.end())
      << ::testing::PrintToString(e.Problems);
  EXPECT_EQ(events(), std::vector<std::string>{std::string("billing_charge_failed order ") + kOrder1});

  // The next run tells again, both ways, and the one after that nobody.
  mailer_.refusal.clear();
  e = runOne(nov(15, 16));
  EXPECT_TRUE(e.Told);
  ASSERT_EQ(mailer_.sent.size(), 1u);
  EXPECT_EQ(mailer_.sent[0].To, std::vector<std::string>{"pagos@example.com"});
  EXPECT_EQ(mailer_.sent[0].From, "cobros@example.com");
  EXPECT_EQ(mailer_.sent[0].Subject, "No pudimos cobrar la facturación electrónica de noviembre de 2026");
  e = runOne(nov(15, 20));
  EXPECT_FALSE(e.Told);
  EXPECT_EQ(mailer_.sent.size(), 1u);
  EXPECT_EQ(gateway_.charges().size(), 1u);

  auto thread = chat_->FindThread(bg, member->UserID, kEmisor, "production");
  ASSERT_TRUE(thread) << thread.error().message();
  auto posts = chat_->Delete(bg, thread->ID, nov(15, 21));  // the failed run posted, the next did not again
  ASSERT_TRUE(posts);
  EXPECT_EQ(*posts, 1);
  EXPECT_FALSE(chat_->FindThread(bg, ido->UserID, kEmisor, "production"));
}

// How SES answers a decline's first mail, and what the run makes of it.
struct TellingCase {
  std::string name;
  base::Error refusal;
  bool told;  // by the first run
  std::string problem;
};

void PrintTo(const TellingCase& c, std::ostream* os) { *os << c.name; }

class TellingTest : public RunTest, public ::testing::WithParamInterface<TellingCase> {};

// A decline whose mail may have gone is told: its mail does not go again.
// One whose mail SES refused, for the mail's reason or the service's, stays
// untold, and its mail goes again. Its post goes once either way.
TEST_P(TellingTest, ADeclineIsToldAgainOnlyWhenItsMailSurelyDidNotGo) {
  const TellingCase& c = GetParam();
  const int64_t ana = declinedWithAMember();
  AnsweringMailer mailer;
  mailer.answer = [&](const base::Context&) { return base::Result<std::string>(base::Fail(c.refusal)); };
  Report r;
  ASSERT_TRUE(runner(mailer).Run(bg, nov(15, 15), {}, r));
  ASSERT_EQ(r.Emisores.size(), 1u);
  EXPECT_EQ(r.Emisores[0].Told, c.told);
  EXPECT_NE(std::find(r.Emisores[0].Problems.begin(), r.Emisores[0].Problems.end(), c.problem),
            r.Emisores[0].Problems.end())
      << ::testing::PrintToString(r.Emisores[0].Problems);
  EXPECT_EQ(toldAt() != base::Time{}, c.told);

  // The next run, with SES answering.
  mailer.answer = nullptr;
  ASSERT_TRUE(runner(mailer).Run(bg, nov(15, 16), {}, r));
  EXPECT_EQ(mailer.sent.size(), c.told ? 1u : 2u);
  EXPECT_EQ(posts(ana), 1);
  EXPECT_NE(toldAt(), base::Time{});
}

INSTANTIATE_TEST_SUITE_P(
    SESAnswers, TellingTest,
    ::testing::Values(
        TellingCase{"MayHaveGone", sesFailure(notify::ServiceFailure::Reached::kMayHaveGone, "SES: no answer"), true,
                    "telling the emisor: mail: SES: no answer; it may have gone, so it counts as told and is not "
                    "mailed again"},
        TellingCase{"ServiceRefused", sesFailure(notify::ServiceFailure::Reached::kNotSent, "SES 429: throttled"),
                    false, "telling the emisor: mail: SES 429: throttled"},
        TellingCase{"MailRefused", base::Error("SES 400: bad address"), false,
                    "telling the emisor: mail: SES 400: bad address"}),
    [](const ::testing::TestParamInfo<TellingCase>& info) { return info.param.name; });

// The run is stopped as SES answers the decline's mail, while another
// writer holds the billing file: the posts still go and the decline is
// stamped told once the writer lets go, the run says it was stopped, and
// the next run tells nobody.
TEST_F(RunTest, AStopAsTheMailIsAnsweredStillStampsTheDecline) {
  const tesk::testing::LockRefusals refusals;
  db_.reset();  // opened again, so that its locks refused are counted
  auto reopened = billingdb::Open(dir_.Join("billing.sqlite"));
  ASSERT_TRUE(reopened) << reopened.error().message();
  db_.emplace(std::move(*reopened));
  const int64_t ana = declinedWithAMember();

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("billing.sqlite").c_str(), &holder), SQLITE_OK);
  const base::Context stop = bg.WithCancel();
  AnsweringMailer mailer;
  mailer.answer = [&](const base::Context&) -> base::Result<std::string> {
    EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    stop.CancelBySignal(SIGTERM);
    return std::string("ses-1");
  };
  // The writer lets go once the run was refused the file; should that never
  // come, after a minute, failing the test rather than hanging it. A COMMIT
  // that fails is rolled back, so that the lock goes all the same.
  const int before = refusals.Count();
  std::thread writer([&] {
    EXPECT_TRUE(refusals.WaitFor(before + 1)) << "the run was never refused the file";
    if (sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "COMMIT: " << sqlite3_errmsg(holder);
      (void)sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  });
  Report r;
  auto st = runner(mailer).Run(stop, nov(15, 15), {}, r);
  writer.join();
  sqlite3_close(holder);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
  EXPECT_EQ(st.error().message().rfind(std::string(kEmisor) + ": stopped once the emisor was told of the decline of " +
                                           kOrder1 + ", which is recorded as told",
                                       0),
            0u)
      << st.error().message();
  EXPECT_GT(refusals.Count(), before) << "the stamp did not wait for the writer";
  EXPECT_NE(toldAt(), base::Time{});
  EXPECT_EQ(posts(ana), 1);

  mailer.answer = nullptr;
  const EmisorReport again = runOne(nov(15, 16));
  EXPECT_FALSE(again.Told);
  EXPECT_EQ(mailer.sent.size(), 1u);
  EXPECT_TRUE(mailer_.sent.empty());
  EXPECT_EQ(posts(ana), 0);  // counted and deleted above: none since
}

// SES refuses a decline's mail for three runs: each run mails it again,
// and no run posts it again to a member who has it.
TEST_F(RunTest, ADeclineWhoseMailSESRefusesIsMailedEachRunAndPostedOnce) {
  const int64_t ana = declinedWithAMember();
  auto bea = people_->Grant(bg, accounts::Operator("test"), "bea@example.com", "Bea", kEmisor, "admin");
  ASSERT_TRUE(bea) << bea.error().message();
  AnsweringMailer mailer;
  mailer.answer = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(sesFailure(notify::ServiceFailure::Reached::kNotSent, "SES 503: throttled"));
  };
  for (int hour : {15, 16, 17}) {
    SCOPED_TRACE(hour);
    Report r;
    ASSERT_TRUE(runner(mailer).Run(bg, nov(15, hour), {}, r));
    ASSERT_EQ(r.Emisores.size(), 1u);
    EXPECT_FALSE(r.Emisores[0].Told);
  }
  EXPECT_EQ(mailer.sent.size(), 3u);
  EXPECT_EQ(toldAt(), base::Time{});

  // SES takes it, and another writer holds the billing file past the busy
  // wait as the stamp is first tried: the run says once that it waits.
  bool answered = false;
  mailer.answer = [&](const base::Context&) -> base::Result<std::string> {
    answered = true;
    return std::string("ses-1");
  };
  {
    const tesk::testing::CommitFaultGuard busy([&](const std::string& path) {
      return std::exchange(answered, false) && path.ends_with("/billing.sqlite") ? SQLITE_BUSY : SQLITE_OK;
    });
    for (int hour : {18, 19}) {
      Report r;
      ASSERT_TRUE(runner(mailer).Run(bg, nov(15, hour), {}, r));
    }
  }
  EXPECT_EQ(mailer.sent.size(), 4u);
  EXPECT_NE(toldAt(), base::Time{});
  EXPECT_EQ(said_, std::vector<std::string>{sys::RecordWaitLine(
                       {.file = dir_.Join("billing.sqlite"),
                        .message = std::string("the notice of the decline of ") + kOrder1 + " to pagos@example.com"})});
  EXPECT_EQ(posts(ana), 1);
  EXPECT_EQ(posts(bea->UserID), 1);
}

// Fails every commit on the file whose name ends with `name` while it
// lives, as a full disk does.
tesk::testing::CommitFaultGuard fullDisk(std::string name) {
  return tesk::testing::CommitFaultGuard([name = std::move(name)](const std::string& path) {
    return path.ends_with(name) ? SQLITE_FULL : SQLITE_OK;
  });
}

// The billing file's disk is full when an untold decline is to be mailed:
// the mail waits while its stamp cannot be written, and goes once when it
// can.
TEST_F(RunTest, AFullDiskKeepsADeclinesMailUntilItsStampCanBeWritten) {
  const int64_t ana = declinedUntold();
  {
    const auto full = fullDisk("/billing.sqlite");
    for (int hour : {16, 17}) {
      Report r;
      auto st = runner(mailer_).Run(bg, nov(15, hour), {}, r);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), std::string(kEmisor) + ": the notice of the decline of " + kOrder1 +
                                          " to pagos@example.com was not mailed, as its told stamp could not be "
                                          "written first: database or disk is full");
    }
  }
  EXPECT_TRUE(mailer_.sent.empty());
  EXPECT_TRUE(runOne(nov(15, 18)).Told);
  runOne(nov(15, 19));
  EXPECT_EQ(mailer_.sent.size(), 1u);
  EXPECT_EQ(posts(ana), 1);
}

// The told stamp fails as the disk fills once the notice went: the run
// fails naming the notice and what the next run does; that run, finding
// the decline untold, posts to nobody again (and, when there is mail,
// mails it again, as nothing tells that it went).
class StampFailureTest : public RunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StampFailureTest, AStampThatFailsAfterTheNoticeWentPostsToNobodyAgain) {
  const bool by_mail = GetParam();
  const int64_t ana = declinedWithAMember();
  // The disk fills as SES answers, or as the posts are written.
  bool full = false;
  std::optional<tesk::testing::CommitFaultGuard> filling;
  filling.emplace([&](const std::string& path) {
    if (path.ends_with("/chat.sqlite") && !by_mail) full = true;
    return full && path.ends_with("/billing.sqlite") ? SQLITE_FULL : SQLITE_OK;
  });
  AnsweringMailer mailer;
  mailer.answer = [&](const base::Context&) -> base::Result<std::string> {
    full = true;
    return std::string("ses-1");
  };
  const Runner run = by_mail ? runner(mailer)
                             : Runner(Config{.LedgersDir = ledgers_, .CertsDir = certs_, .IssuerRUC = kIssuer},
                                      *db_, *client_, &*people_, &*chat_, &*ops_, nullptr);
  Report r;
  auto st = run.Run(bg, nov(15, 15), {}, r);
  filling.reset();
  ASSERT_FALSE(st);
  if (by_mail) {
    EXPECT_EQ(st.error().message(), std::string(kEmisor) + ": the notice of the decline of " + kOrder1 +
                                        " to pagos@example.com went, but the billing file could not stamp it as "
                                        "told, so the next run mails it again: database or disk is full");
    const auto* notice = base::As<UnstampedNotice>(st.error());
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->OrderID, kOrder1);
    EXPECT_EQ(notice->Stamp, "2026-11-15T15:00:00Z");
    EXPECT_EQ(sys::SqliteCode(st.error()), SQLITE_FULL);
  } else {
    EXPECT_EQ(st.error().message(), std::string(kEmisor) + ": database or disk is full");
  }
  EXPECT_EQ(toldAt(), base::Time{});
  EXPECT_TRUE(said_.empty());

  mailer.answer = nullptr;
  ASSERT_TRUE(run.Run(bg, nov(15, 16), {}, r));
  ASSERT_EQ(r.Emisores.size(), 1u);
  EXPECT_TRUE(r.Emisores[0].Told);
  EXPECT_EQ(mailer.sent.size(), by_mail ? 2u : 0u);
  EXPECT_NE(toldAt(), base::Time{});
  EXPECT_EQ(posts(ana), 1);
}

INSTANTIATE_TEST_SUITE_P(Channels, StampFailureTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "MailAndChat" : "ChatOnly";
                         });

// Killed once SES answered the decline's mail, before its stamp: the
// decline is not left untold for good, as the next run mails it again
// (nothing in the billing file can tell that it went), and that run posts
// to nobody again.
TEST_F(RunTest, AKillAfterTheMailIsAnsweredLeavesTheDeclineToBeToldAgain) {
  const int64_t ana = declinedUntold();

  int mailed[2];
  ASSERT_EQ(::pipe(mailed), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(mailed[0]);
    AnsweringMailer mailer;
    mailer.answer = [&](const base::Context&) -> base::Result<std::string> {
      if (::write(mailed[1], "m", 1) != 1) ::_exit(3);
      return std::string("ses-1");
    };
    sys::SetRecordAfterSendHook([](int) { ::raise(SIGKILL); });
    Report r;
    (void)runner(mailer).Run(bg, nov(15, 16), {}, r);
    ::_exit(2);  // not killed
  }
  ::close(mailed[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  char got[4];
  const ssize_t n = ::read(mailed[0], got, sizeof got);
  ::close(mailed[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child's status: " << status;
  EXPECT_EQ(n, 1) << "no mail was answered before the kill";
  EXPECT_EQ(toldAt(), base::Time{});

  EXPECT_TRUE(runOne(nov(15, 17)).Told);
  EXPECT_EQ(mailer_.sent.size(), 1u);
  EXPECT_EQ(posts(ana), 1);
}

TEST_F(RunTest, InvoicesWaitForTheCertificateAndAreNeverIssuedTwice) {
  emisorLedger(nov(15, 13), "Vieja S.A.");
  issuerLedger();
  ASSERT_TRUE(billingdb::testing::InsertCard(*db_, billingdb::testing::SampleCard(kEmisor)));

  EmisorReport e = runOne(nov(15, 15));
  ASSERT_EQ(e.Invoices.size(), 1u);
  EXPECT_EQ(e.Invoices[0].Problem.rfind("the issuer's certificate: ", 0), 0u) << e.Invoices[0].Problem;
  EXPECT_EQ(events(), std::vector<std::string>{"billing_invoice_failed period 2026-11-15"});

  // Installed after a change of the emisor's name: the sale first stored is
  // issued, and the finding goes.
  installIssuerCertificate();
  renameEmisor("Nueva S.A.");
  e = runOne(nov(15, 16));
  ASSERT_EQ(e.Invoices.size(), 1u);
  EXPECT_EQ(e.Invoices[0].Problem, "");
  EXPECT_EQ(e.Invoices[0].Number, 1);
  EXPECT_FALSE(e.Invoices[0].Replayed);
  EXPECT_TRUE(events().empty());
  {
    auto issuer = ledger::OpenReadOnly(ledgerPath(kIssuer));
    ASSERT_TRUE(issuer);
    auto cfe = issuer->CFEByKey(bg, "billing-211111110015-2026-11-15");
    ASSERT_TRUE(cfe);
    EXPECT_NE(cfe->XML.find("Vieja S.A."), std::string::npos);
    EXPECT_EQ(cfe->XML.find("Nueva S.A."), std::string::npos);
  }

  // Issued but not recorded as issued: the next run gets it back.
  ASSERT_TRUE(billingdb::DBAccess::db(*db_).Exec(bg, "UPDATE invoices SET issued_at = NULL"));
  e = runOne(nov(15, 17));
  ASSERT_EQ(e.Invoices.size(), 1u);
  EXPECT_TRUE(e.Invoices[0].Replayed);
  EXPECT_EQ(e.Invoices[0].Number, 1);
  auto issuer = ledger::OpenReadOnly(ledgerPath(kIssuer));
  ASSERT_TRUE(issuer);
  auto first = issuer->FirstIssued(bg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Count, 1);
}

TEST_F(RunTest, ADryRunOnlyPlans) {
  ready();
  Report r = run(nov(15, 15), {.DryRun = true});
  EXPECT_TRUE(r.DryRun);
  ASSERT_EQ(r.Emisores.size(), 1u);
  EXPECT_EQ(r.Emisores[0].Step, "charge");
  EXPECT_EQ(r.Emisores[0].PeriodStart, "2026-11-15");
  EXPECT_TRUE(r.Emisores[0].Charges.empty());
  EXPECT_TRUE(r.Emisores[0].Invoices.empty());
  EXPECT_TRUE(gateway_.requests().empty());
  auto e = db_->EmisorOf(bg, kEmisor);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->FirstIssued, "");
}

TEST_F(RunTest, OwedMonthsAreChargedAtMost24ARunAndTheIssuerNever) {
  ready(base::FromCivil(2024, 5, 15, 13, 0, 0, 0, 0));
  Report r = run(nov(15, 15));
  ASSERT_EQ(r.Emisores.size(), 1u);  // the issuer's own ledger is not billed
  EXPECT_EQ(r.Emisores[0].Charges.size(), 24u);
  EXPECT_EQ(r.Emisores[0].Step, "charge");
  r = run(nov(15, 16));
  ASSERT_EQ(r.Emisores.size(), 1u);
  EXPECT_EQ(r.Emisores[0].Charges.size(), 7u);  // 2024-05-15 to 2026-11-15: 31 months
  EXPECT_EQ(r.Emisores[0].Step, "none");
  EXPECT_EQ(gateway_.charges().size(), 31u);
}

// A Production name in the ledgers' directory that holds no ledger's file
// (a loop of symbolic links, a link to nothing) still names an emisor to
// bill, whose first-issued day cannot be noted: a problem of that emisor,
// beside the others billed as ever. A testing name names nobody to bill.
TEST_F(RunTest, AProductionNameThatHoldsNoLedgerIsAProblemOfItsEmisor) {
  ready();
  const std::string loop = ledgerPath("212222220011");
  const std::string dangling = ledgerPath("213333330018");
  std::filesystem::create_symlink(loop, loop);
  std::filesystem::create_symlink(dir_.Join("gone"), dangling);
  const std::string testing = ledgers_ + "/219999990016.testing.sqlite";
  std::filesystem::create_symlink(testing, testing);

  Report r = run(nov(15, 15));
  ASSERT_EQ(r.Emisores.size(), 3u);
  EXPECT_EQ(r.Emisores[0].RUC, kEmisor);
  EXPECT_EQ(r.Emisores[0].Step, "none");
  ASSERT_EQ(r.Emisores[0].Charges.size(), 1u);
  EXPECT_EQ(r.Emisores[0].Charges[0].Status, "paid");
  EXPECT_TRUE(r.Emisores[0].Problems.empty()) << ::testing::PrintToString(r.Emisores[0].Problems);
  const std::pair<std::string, std::string> odd[] = {
      {loop, "a loop of symbolic links"}, {dangling, "a symbolic link whose target is not there"}};
  for (size_t i = 0; i < 2; ++i) {
    const EmisorReport& e = r.Emisores[i + 1];
    EXPECT_EQ(ledgerPath(e.RUC), odd[i].first);
    EXPECT_EQ(e.Step, "not_started");
    EXPECT_EQ(e.Problems, std::vector<std::string>{"its Production ledger: " + odd[i].first + ": " + odd[i].second +
                                                   ", not a ledger's file"});
  }
}

TEST_F(RunTest, ARetryByHandAsksAboutAnUnknownAttemptFirst) {
  ready();
  gateway_.charge(JSON(503, "busy"));
  runOne(nov(15, 15));
  const EmisorReport e = runOne(nov(15, 15, 5), {.RUC = kEmisor, .ByHand = true, .By = "operator:renzo"});
  EXPECT_EQ(e.Step, "settle");
  EXPECT_TRUE(e.Charges.empty());
  EXPECT_EQ(gateway_.charges(), std::vector<std::string>{kOrder1});
  auto attempts = db_->Attempts(bg, kEmisor);
  ASSERT_TRUE(attempts);
  EXPECT_EQ(attempts->size(), 1u);
}

TEST_F(RunTest, ARetryByHandNeedsAnEmisor) {
  const Runner r(Config{.LedgersDir = ledgers_}, *db_, *client_, nullptr, nullptr, nullptr, nullptr);
  Report report;
  auto st = r.Run(bg, nov(15, 15), {.ByHand = true}, report);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "billingrun: a retry by hand is for one emisor");
}

}  // namespace
}  // namespace tesk::billingrun
