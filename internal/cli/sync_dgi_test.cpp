// The road of a ledger's CFE to DGI through the commands, against a fake of
// DGI's reception service on 127.0.0.1 that remembers the sobres it took
// and answers S08 to a sobre posted again, with a clock the test moves: a
// daily report never leaves out a CFE of its day, one process at a time
// sends a ledger's sobres, DGI's answer must be for the sobre sent, a sobre
// whose first answer was lost can be left, and one sobre's or CFE's trouble
// stops only that sobre or CFE. Every document DGI receives validates
// against DGI's schemas.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/testing.hpp"
#include "internal/dgi/testing.hpp"
#include "internal/duties/duties.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/xsd/xsd.hpp"

namespace tesk::cli {
namespace {

constexpr std::string_view kEmisor = "219999990016";

// 10:00 Montevideo on 2026-03-02 plus `hours`.
base::Time day2(int hour, int minute = 0) { return base::FromCivil(2026, 3, 2, hour + 3, minute, 0, 0, 0); }

class SyncDGITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(newLedger(ledger_, "testing"));
    certA_ = p12(11);
    certB_ = p12(12);
  }
  void TearDown() override {
    // Every document DGI received is one of DGI's, as its schemas say.
    auto validator = xsd::NewValidator();
    ASSERT_TRUE(validator) << validator.error().message();
    for (const std::string& doc : dgi_.Documents()) {
      auto report = validator->Validate(bg_, doc);
      ASSERT_TRUE(report) << report.error().message();
      EXPECT_TRUE(report->Valid()) << doc.substr(0, 300);
      EXPECT_NE(report->kind, "unknown");
    }
  }

  // A ledger at `path` of DGI's `environment`, of the sample emisor without
  // CAEs, whose daily reports start on 2026-03-02.
  void newLedger(const std::string& path, std::string_view environment) {
    auto made = ledger::Create(path, environment, day2(8));
    ASSERT_TRUE(made) << made.error().message();
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    emisor.reports_since = "2026-03-02";
    ASSERT_TRUE(made->SetProfile(bg_, emisor, day2(8)));
  }

  // A PKCS#12 file of a certificate naming the emisor's RUC, of `serial`.
  std::string p12(long serial) {
    certs::testing::CertSpec spec;
    spec.subject = {{"CN", "Ejemplo"}, {"serialNumber", "RUC" + std::string(kEmisor)}};
    spec.notBefore = day2(0) - std::chrono::hours(24 * 30);
    spec.notAfter = day2(0) + std::chrono::hours(24 * 365);
    spec.serial = serial;
    sign::x509Ptr cert = certs::testing::MakeCert(spec);
    const std::string path = dir_.Join(base::Format("cert-%d.p12", serial));
    std::ofstream(path, std::ios::binary) << certs::testing::P12(cert.get());
    return path;
  }

  // e-Ticket A-`number` signed at `at` with the certificate in `cert`;
  // DGI receives it in a sobre when `must_send`, else in the report only.
  void ticket(int64_t number, base::Time at, const std::string& cert, bool must_send) {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    cfe::Document sale = cfe::samples::RepresentativeSales()[0].second;
    sale.type = cfe::ETicket;
    auto id = insertSigned(*book, sale, number, at, cert, must_send);
    ASSERT_TRUE(id) << id.error().message();
  }
  // `sale` as A-`number` of its type signed at `at` with the certificate
  // in `cert`, inserted in `book`; its id.
  base::Result<int64_t> insertSigned(const ledger::Ledger& book, cfe::Document sale, int64_t number, base::Time at,
                                     const std::string& cert, bool must_send) {
    sale.series = "A";
    sale.number = number;
    sale.issue_date = calendar::Day(at);
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes = {cfe::CAE{.id = "90260000101", .type = sale.type, .series = "A", .from = 1, .to = 10000,
                            .expires = "2027-12-31"}};
    auto built = cfe::Build(sale, emisor, {.signed_at = at});
    if (!built) return base::Fail(built.error());
    std::ifstream in(cert, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto creds = sign::LoadPKCS12(bytes, certs::testing::kUploadPassword);
    if (!creds) return base::Fail(creds.error());
    auto signed_ = sign::SignCFE(built->xml, *creds);
    if (!signed_) return base::Fail(signed_.error());
    return ledger::testing::InsertCFE(book, {.Type = sale.type,
                                             .Series = sale.series,
                                             .Number = number,
                                             .IssueDate = sale.issue_date,
                                             .SignedAt = at,
                                             .Totals = built->totals,
                                             .OverUI = built->over_ui_threshold,
                                             .MustSend = must_send,
                                             .XML = std::move(*signed_)});
  }

  Dependencies deps() const {
    Dependencies d = DefaultDependencies();
    d.now = [this] { return now_; };
    d.environments["testing"] = env_ ? *env_ : dgi_.environment();
    d.sender_wait = sender_wait_;
    testing::SetEnvironment(d, {{"TESK_BCU_ENDPOINT", "http://127.0.0.1:9/bcu"},
                                {"TESK_CERT_PASSWORD", certs::testing::kUploadPassword}});
    return d;
  }
  testing::ToolRan Run(std::vector<std::string> args) const {
    return testing::RunToolRead(Server(), deps(), args);
  }
  // Runs `args` with the first write to the ledger once DGI answered (the
  // record of its answer) failing with SQLite's `fault`.
  testing::ToolRan runFailingAtTheAnswer(const std::vector<std::string>& args, int fault) {
    std::atomic<bool> answered{false};
    dgi_.SetMode({.on_answer = [&] { answered = true; }});
    testing::ToolRan ran;
    {
      tesk::testing::CommitFaultGuard failing(
          [&](const std::string&) { return answered.exchange(false) ? fault : SQLITE_OK; });
      ran = Run(args);
    }
    dgi_.SetMode({});
    return ran;
  }
  testing::ToolRan Sync(const std::string& cert) const {
    return Run({"sync", "--ledger", ledger_, "--cert", cert, "--alerts-ok"});
  }
  void earlyReport(bool accepted);
  // Sobres 1 to `count`, one e-Ticket each, whose first answers DGI lost:
  // each is marked S08 by the end.
  void lostSobres(int count);
  testing::ToolRan Enter(int64_t id, int64_t reception, const std::string& token = "") const {
    std::vector<std::string> args{"envelope",       "status", "--ledger", ledger_, "--cert", certA_, "--id",
                                  std::to_string(id), "--reception-id", std::to_string(reception)};
    if (!token.empty()) args.insert(args.end(), {"--token", token});
    return Run(args);
  }
  // The receipt of sobre `id` on record: its reception number and token,
  // or -1 and "" when there is none.
  std::pair<int64_t, std::string> receiptOf(int64_t id) const {
    auto book = ledger::Open(ledger_);
    EXPECT_TRUE(book);
    auto receipt = book->EnvelopeReceipt(bg_, id);
    EXPECT_TRUE(receipt);
    if (!receipt || !*receipt) return {-1, ""};
    return {(*receipt)->ReceptionID, (*receipt)->Token};
  }
  std::string xmlOf(int64_t id) const {
    auto book = ledger::Open(ledger_);
    EXPECT_TRUE(book);
    auto xml = book->EnvelopeXML(bg_, id);
    EXPECT_TRUE(xml);
    return xml ? *xml : "";
  }

  // The kinds and subjects of the alerts a run printed.
  static std::vector<std::string> alerts(const testing::ToolRan& r) {
    std::vector<std::string> out;
    auto v = base::json::Parse(r.out);
    if (!v || !v->Find("data")) return out;
    for (const auto& a : v->Find("data")->Find("alerts")->items()) {
      out.push_back(a.Find("kind")->text() + " " + a.Find("subject")->text());
    }
    return out;
  }
  static bool has(const std::vector<std::string>& list, std::string_view prefix) {
    for (const auto& s : list) {
      if (s.starts_with(prefix)) return true;
    }
    return false;
  }

  // The alerts open in the ledger of `kind`.
  std::vector<ledger::StoredAlert> openAlerts(std::string_view kind) const {
    std::vector<ledger::StoredAlert> out;
    auto book = ledger::Open(ledger_);
    EXPECT_TRUE(book) << book.error().message();
    if (!book) return out;
    auto open = book->OpenAlerts(bg_);
    EXPECT_TRUE(open) << open.error().message();
    if (!open) return out;
    for (ledger::StoredAlert& a : *open) {
      if (a.Kind == kind) out.push_back(std::move(a));
    }
    return out;
  }

  base::Context bg_ = base::Context::Background();
  tesk::testing::TempDir dir_{"tesk-sync-dgi-"};
  std::string ledger_ = dir_.Join(std::string(kEmisor) + ".testing.sqlite");
  std::string certA_, certB_;
  base::Time now_ = day2(10, 5);
  std::chrono::milliseconds sender_wait_{0};
  dgi::testing::Reception dgi_;
  std::optional<dgi::Environment> env_;  // DGI elsewhere than dgi_
};

// Three e-Tickets DGI receives only in the report, signed at 10:00, 15:00
// and 16:00 of 2026-03-02; a report of the day that lists only the first,
// as the road before this one let a report be built at 10:05, unanswered or
// accepted: the next day's sync sends DGI a report of all three.
void SyncDGITest::earlyReport(bool accepted) {
  ticket(1, day2(10), certA_, false);
  auto early = Run({"report", "build", "--ledger", ledger_, "--cert", certA_, "--date", "2026-03-02"});
  EXPECT_EQ(early.code(), "usage") << early.out;
  EXPECT_EQ(early.message(),
            "--date 2026-03-02: the day is not over yet: its report can be built from 2026-03-03 00:00 "
            "(Montevideo) on");
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    auto creds = sign::LoadPKCS12(tesk::testing::ReadFile(certA_), certs::testing::kUploadPassword);
    ASSERT_TRUE(creds);
    auto built = book->BuildReport(bg_, "2026-03-02", *creds, base::FromCivil(2026, 3, 3, 3, 30, 0, 0, 0), false);
    ASSERT_TRUE(built && built->Built) << (built ? "held" : built.error().message());
    if (accepted) {
      ASSERT_TRUE(book->RecordReportReceipt(bg_, built->Built->ID, {.Status = "AR", .Ack = "<ACKRepDiario/>"},
                                            base::FromCivil(2026, 3, 3, 3, 31, 0, 0, 0)));
    }
  }
  ticket(2, day2(15), certA_, false);
  ticket(3, day2(16), certA_, false);
  now_ = base::FromCivil(2026, 3, 3, 12, 0, 0, 0, 0);
  auto send = Run({"report", "send", "--ledger", ledger_, "--cert", certA_, "--date", "2026-03-02"});
  EXPECT_EQ(send.code(), accepted ? "" : "report_invalid") << send.out;
  EXPECT_TRUE(dgi_.Reports().empty());

  now_ = base::FromCivil(2026, 3, 3, 13, 0, 0, 0, 0);
  auto synced = Sync(certA_);
  EXPECT_EQ(synced.status, 0) << synced.out;
  EXPECT_EQ(synced.data("reports_sent"), R"(["2026-03-02"])");
  const std::vector<std::string> reports = dgi_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("<CantComprobantes>3</CantComprobantes>"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(base::Format("<SecEnvio>%d</SecEnvio>", accepted ? 2 : 1)), std::string::npos);
  // DGI has the day as it is: the next run sends nothing.
  now_ += std::chrono::hours(1);
  EXPECT_EQ(Sync(certA_).data("reports_sent"), "[]");
  EXPECT_EQ(dgi_.Reports().size(), 1u);
}

TEST_F(SyncDGITest, AnUnansweredReportOfPartOfTheDayIsBuiltAgain) { earlyReport(false); }
TEST_F(SyncDGITest, AnAcceptedReportOfPartOfTheDayIsCorrected) { earlyReport(true); }

TEST_F(SyncDGITest, OneSenderPerLedger) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  // One run first, so that both below start with the HTTP client loaded.
  dgi_.SetMode({.delay_ms = 1500});
  ASSERT_EQ(Sync(certA_).status, 0);
  ticket(2, day2(11), certA_, true);
  testing::ToolRan first, second;
  std::thread a([&] { first = Sync(certA_); });
  std::thread b([&] { second = Sync(certA_); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 1);
  EXPECT_EQ(dgi_.Posts(kEmisor, 2), 1);
  EXPECT_FALSE(has(alerts(first), "envelope_known"));
  EXPECT_FALSE(has(alerts(second), "envelope_known"));

  // A sender that waits longer than it may says another run is sending.
  ticket(3, day2(11), certA_, true);
  sender_wait_ = std::chrono::milliseconds(50);
  auto held = sys::LockFile(bg_, ledger_ + ".lock", ledger_, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  auto blocked = Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(blocked.code(), "dgi_unavailable") << blocked.out;
  EXPECT_TRUE(blocked.message().starts_with("another run is sending this ledger's sobres and reports to DGI"));
  EXPECT_EQ(Sync(certA_).code(), "dgi_unavailable");
  // Entering a receipt by hand waits for the sender too: a sync under way
  // would open again the alert the entry closes.
  EXPECT_EQ(Enter(3, 4242, "tok").code(), "dgi_unavailable");
  EXPECT_EQ(dgi_.Posts(kEmisor, 3), 0);
  *held = sys::FileLock();
  EXPECT_EQ(Sync(certA_).status, 0);
  EXPECT_EQ(dgi_.Posts(kEmisor, 3), 1);
}

TEST_F(SyncDGITest, ASobreWhoseFirstAnswerWasLostIsPostedOnceADayUntilItsNumberIsEntered) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  dgi_.SetMode({.drop = true});
  auto dropped = Sync(certA_);
  EXPECT_EQ(dropped.status, 0) << dropped.out;
  EXPECT_NE(dropped.data("unavailable").find("sobre 1: no answer from DGI"), std::string::npos);
  dgi_.SetMode({});

  // From the first S08 on, the sobre is posted again at most once a day and
  // its alert stays open.
  const struct {
    base::Duration later;
    int posts;
  } runs[] = {{std::chrono::hours(1), 2}, {std::chrono::hours(2), 2}, {std::chrono::hours(20), 2},
              {std::chrono::hours(25), 3}, {std::chrono::hours(26), 3}};
  for (const auto& run : runs) {
    now_ = day2(11) + run.later;
    auto r = Sync(certA_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dgi_.Posts(kEmisor, 1), run.posts);
    EXPECT_TRUE(has(alerts(r), "envelope_known sobre 1")) << r.out;
  }

  // The operator enters the number and token DGI gave: the receipt is on
  // record, DGI is asked for the verdicts and the alert closes.
  const auto [reception, token] = dgi_.Receipt(kEmisor, 1);
  auto entered = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "--id", "1", "--reception-id",
                      std::to_string(reception), "--token", token});
  EXPECT_EQ(entered.status, 0) << entered.out;
  EXPECT_EQ(entered.data("entered_by_hand"), "1");
  EXPECT_EQ(entered.data("envelopes"), R"([{"id":1,"cfe":[{"type":101,"series":"A","number":1,"status":"AE",)"
                                       R"("accepted":true,"rejections":[]}]}])");
  EXPECT_EQ(dgi_.Queries(), 1);
  auto again = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "--id", "1", "--reception-id", "7"});
  EXPECT_EQ(again.code(), "not_on_record");
  auto open = Run({"alerts", "--ledger", ledger_});
  EXPECT_EQ(open.out.find("envelope_known"), std::string::npos) << open.out;
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    auto receipt = book->EnvelopeReceipt(bg_, 1);
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ((*receipt)->Ack, "");
    EXPECT_EQ((*receipt)->ReceptionID, reception);
    EXPECT_FALSE((*receipt)->EnteredBy.empty());
  }
  now_ += std::chrono::hours(1);
  auto after = Sync(certA_);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_FALSE(has(alerts(after), "envelope_known"));
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 3);
}

// DGI may read a sobre on a connection that carried a request before and
// close it without a word: each sobre still reaches DGI once in the run.
TEST_F(SyncDGITest, ASobreIsPostedOnceWhenDGIClosesAKeptConnection) {
  now_ = day2(11);
  for (int i = 1; i <= 3; ++i) {
    ticket(i, day2(10, i), certA_, true);
    ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
  }
  dgi_.SetMode({.hang_up_kept = true});
  auto synced = Sync(certA_);
  EXPECT_EQ(synced.status, 0) << synced.out;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(dgi_.Posts(kEmisor, i), 1) << "sobre " << i;
  EXPECT_FALSE(has(alerts(synced), "envelope_known")) << synced.out;
}

// On a host without libcurl, a send and a sync (in the timer's mode too)
// say that the HTTP client cannot start and what to install, not that DGI
// or the central bank did not answer, and nothing is kept as DGI's silence.
TEST_F(SyncDGITest, WithoutLibcurlASendOrASyncSaysWhatToInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
  auto send = [this] {
    sys::UseCurlLibraryFile("libtesk-absent.so.4");
    for (const std::string command : {"envelope send", "sync"}) {
      auto ran = command == "sync" ? Sync(certA_) : Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_});
      std::fprintf(stderr, "%d %s ~ %s ~ %s\n", ran.status, ran.code().c_str(), ran.message().c_str(),
                   ran.errorText("hint").c_str());
    }
    auto book = ledger::Open(ledger_);
    const int64_t kept =
        book ? ledger::count(ledger::LedgerAccess::db(*book), "SELECT COUNT(*) FROM envelopes_unanswered") : -1;
    tesk::testing::ExitRemovingTempDirs(static_cast<int>(dgi_.Posts(kEmisor, 1) + kept));
  };
  EXPECT_EXIT(send(), ::testing::ExitedWithCode(0),
              "^(1 internal ~ [^~]*: cannot start the HTTP client: cannot load libtesk-absent.so.4: [^~]* ~ install "
              "libcurl [^\n]*\n){2}$");
}

// DGI whose certificate is refused (here: of an authority the machine does
// not trust) is no silence: the sync fails, also in the timer's mode, naming
// the host, and nothing is kept as an unanswered sobre.
TEST_F(SyncDGITest, ARefusedCertificateFailsTheRunNamingTheHost) {
  tesk::testing::FakeServer tls([](const tesk::testing::FakeRequest&) { return tesk::testing::FakeResponse{.body = "<x/>"}; },
                          {.tls = true});
  env_ = dgi::testing::FakeEnvironment(tls);
  ticket(1, day2(10), certA_, true);
  now_ = base::FromCivil(2026, 3, 3, 15, 30, 0, 0, 0);
  for (const std::string command : {"sync", "envelope send"}) {
    SCOPED_TRACE(command);
    auto ran = command == "sync" ? Sync(certA_) : Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_});
    EXPECT_EQ(ran.code(), "dgi_unavailable") << ran.out;
    EXPECT_NE(ran.message().find(": certificate refused: the TLS certificate that answered for 127.0.0.1 is not "
                                 "trusted: SSL certificate problem: "),
              std::string::npos)
        << ran.message();
    EXPECT_TRUE(ran.errorText("hint").starts_with("nothing reached DGI: the certificate that answered must be valid"))
        << ran.errorText("hint");
  }
  EXPECT_TRUE(tls.requests().empty());
  auto book = ledger::Open(ledger_);
  ASSERT_TRUE(book);
  EXPECT_EQ(ledger::count(ledger::LedgerAccess::db(*book), "SELECT COUNT(*) FROM envelopes_unanswered"), 0);
  EXPECT_EQ(ledger::count(ledger::LedgerAccess::db(*book), "SELECT COUNT(*) FROM alerts"), 0);
}

// A query by hand during a sync waits for it: the sync's alerts, worked out
// before the query, never open again what the query closed.
TEST_F(SyncDGITest, AQueryByHandDuringASyncLeavesNoStaleAlert) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  // DGI answers the query about another emisor's sobre: no usable answer.
  dgi_.SetMode({.query_about_ruc = "211111110015", .query_about_id = 77});
  ASSERT_EQ(Sync(certA_).data("envelopes_sent"), "1");
  // More than a day later the day's report is due, and DGI holds its
  // answer until the operator's query below waits for the sync.
  now_ = base::FromCivil(2026, 3, 3, 15, 30, 0, 0, 0);
  dgi_.SetMode({.hold_reports = true, .query_about_ruc = "211111110015", .query_about_id = 77});
  testing::ToolRan synced;
  std::thread sync([&] { synced = Sync(certA_); });
  // The sync has read its unanswered sobre and waits for the report's
  // answer when the operator asks, and DGI answers the query.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (dgi_.Reports().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(dgi_.Reports().empty()) << "the sync sent no report";
  dgi_.SetMode({});
  Dependencies asking = deps();
  asking.lock_waiting = [&](const std::string&, std::chrono::milliseconds) { dgi_.ReleaseReports(); };
  auto asked = testing::RunToolRead(Server(), asking, {"envelope", "status", "--ledger", ledger_, "--cert", certA_});
  dgi_.ReleaseReports();
  sync.join();
  EXPECT_EQ(dgi_.Reports().size(), 1u);
  EXPECT_TRUE(has(alerts(synced), "envelope_unanswered sobre 1")) << synced.out;
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_EQ(asked.data("envelopes"), R"([{"id":1,"cfe":[{"type":101,"series":"A","number":1,"status":"AE",)"
                                     R"("accepted":true,"rejections":[]}]}])");
  EXPECT_TRUE(openAlerts("envelope_unanswered").empty());
}

// DGI's verdicts that do not fit read from envelope status as from the
// sync: the sobre is set aside under its alert, the others are still asked.
TEST_F(SyncDGITest, EnvelopeStatusSetsAsideVerdictsThatDoNotFit) {
  now_ = day2(11);
  for (int i = 1; i <= 2; ++i) {
    ticket(i, day2(10, i), certA_, true);
    ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
  }
  ASSERT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_}).status, 0);
  dgi_.SetMode({.wrong_verdicts = true});
  auto asked = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(asked.code(), "dgi_unavailable") << asked.out;
  EXPECT_EQ(dgi_.Queries(), 2);
  EXPECT_TRUE(asked.message().starts_with("2 sobres set aside (envelope_set_aside): DGI's verdicts on sobre 1 do not "
                                          "fit it, so none is recorded: "))
      << asked.message();
  EXPECT_NE(asked.message().find("; DGI's verdicts on sobre 2 do not fit it"), std::string::npos);
  EXPECT_TRUE(asked.errorText("hint").starts_with("nothing was recorded for a sobre set aside"));
  std::vector<ledger::StoredAlert> open = openAlerts("envelope_set_aside");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].Subject, "sobre 2");

  // One sobre alike, and the sync keeps the same alerts.
  auto one = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "--id", "2", "-o", "text"});
  EXPECT_EQ(one.status, 6);
  EXPECT_EQ(one.out, "");
  EXPECT_TRUE(one.err.starts_with("error: 1 sobre set aside (envelope_set_aside): DGI's verdicts on sobre 2 ")) << one.err;
  now_ += std::chrono::hours(1);
  auto synced = Sync(certA_);
  EXPECT_TRUE(has(alerts(synced), "envelope_set_aside sobre 2")) << synced.out;
  std::vector<ledger::StoredAlert> kept = openAlerts("envelope_set_aside");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ID, open[0].ID);
  EXPECT_EQ(kept[1].ID, open[1].ID);
}

// A CFE DGI rejects is alerted as the sync alerts it, whichever road learns
// of it (a plain envelope status, one with --id, a reception number entered
// by hand with its token, the sync), and once: no later sync, nor a mailing
// in between, opens it again.
TEST_F(SyncDGITest, ARejectionLearnedByHandIsAlertedOnce) {
  lostSobres(1);
  for (int i = 2; i <= 3; ++i) {
    ticket(i, day2(10, 10 + i), certA_, true);
    ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
    ASSERT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "--id", std::to_string(i)}).status, 0);
  }
  dgi_.SetMode({.reject_cfe = true});
  const auto [reception, token] = dgi_.Receipt(kEmisor, 1);
  const testing::ToolRan asked[] = {
      Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "--id", "2"}),
      Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_}),
      Enter(1, reception, token),
  };
  for (const testing::ToolRan& r : asked) {
    EXPECT_EQ(r.code(), "dgi_rejected") << r.out;
    EXPECT_EQ(r.message(), "DGI rejected 1 of 1 CFE");
  }
  // The control: a sobre the sync sends and asks about.
  ticket(4, day2(10, 20), certA_, true);
  now_ = day2(12);
  auto synced = Sync(certA_);
  EXPECT_EQ(synced.status, 0) << synced.out;
  EXPECT_EQ(synced.data("verdicts_new"), "1");
  std::vector<std::string> found = alerts(synced);
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const auto& a) { return a.starts_with("cfe_rejected"); }), 1)
      << synced.out;
  EXPECT_TRUE(has(found, "cfe_rejected 101 A-4")) << synced.out;

  const auto told = [&] {
    std::vector<ledger::StoredAlert> open = openAlerts("cfe_rejected");
    EXPECT_EQ(open.size(), 4u);
    for (const ledger::StoredAlert& a : open) {
      const int64_t number = a.Subject.back() - '0';
      const duties::Alert want = duties::CFERejectedAlert(base::Format("101 A-%d", number), cfe::ETicket, "A", number,
                                                          "E05 Firma electrónica no es válida");
      EXPECT_EQ(a.Subject, want.Subject);
      EXPECT_EQ(a.Audience, "both");
      EXPECT_EQ(a.Message, want.Message);
      EXPECT_EQ(a.Notice, want.Notice);
    }
    return open;
  };
  const std::vector<ledger::StoredAlert> open = told();
  now_ += std::chrono::hours(1);
  EXPECT_FALSE(has(alerts(Sync(certA_)), "cfe_rejected"));
  EXPECT_EQ(told(), open);

  // Mailed, they are over, and a sync opens none again.
  std::vector<int64_t> ids;
  for (const ledger::StoredAlert& a : open) ids.push_back(a.ID);
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    ASSERT_TRUE(book->MarkNotified(bg_, ids, now_));
  }
  now_ += std::chrono::hours(1);
  EXPECT_EQ(Sync(certA_).status, 0);
  EXPECT_TRUE(openAlerts("cfe_rejected").empty());
}

// An earlier sobre's outcome is recorded, alerted and told before a later
// sobre's failure ends envelope status: here sobre 1's verdicts do not fit,
// and DGI does not know sobre 2's reception number.
TEST_F(SyncDGITest, AnEarlierSobreSetAsideIsToldWhenALaterOneFails) {
  now_ = day2(11);
  for (int i = 1; i <= 2; ++i) {
    ticket(i, day2(10, i), certA_, true);
    ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
  }
  ASSERT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "--id", "1"}).status, 0);
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    ASSERT_TRUE(book->RecordEnvelopeReceipt(
        bg_, 2, {.Status = "AS", .ReceptionID = 999, .Token = "dW5rbm93bg", .Ack = "<ACKSobre/>"}, now_));
  }
  dgi_.SetMode({.wrong_verdicts = true});
  auto asked = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(asked.code(), "dgi_unavailable") << asked.out;
  EXPECT_TRUE(asked.message().starts_with("sobre 2: no answer from DGI: ")) << asked.message();
  EXPECT_EQ(dgi_.Queries(), 2);
  const std::string set_aside = asked.data("set_aside");
  EXPECT_TRUE(set_aside.starts_with(R"([{"id":1,"reason":"DGI's answer for CFE 1 of sobre 1 names 101 A-2)"))
      << set_aside;
  std::vector<ledger::StoredAlert> open = openAlerts("envelope_set_aside");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Subject, "sobre 1");

  auto text = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "-o", "text"});
  EXPECT_EQ(text.status, 6);
  EXPECT_TRUE(text.out.starts_with("sobre 1 set aside (envelope_set_aside), nothing recorded: DGI's answer for CFE 1 "
                                   "of sobre 1 names 101 A-2"))
      << text.out;
  EXPECT_TRUE(text.err.starts_with("error: sobre 2: no answer from DGI: ")) << text.err;
  ASSERT_EQ(openAlerts("envelope_set_aside").size(), 1u);
}

// What the commands by hand print tells what happened: a send that could
// not reach DGI is no "nothing waiting", and a status with nothing to ask
// says so.
TEST_F(SyncDGITest, TheTextOfASendOrStatusSaysWhatHappened) {
  now_ = day2(11);
  auto none = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "-o", "text"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no sobre awaits a verdict from DGI\n");
  ticket(1, day2(10), certA_, true);
  ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
  dgi_.SetMode({.down = true});
  auto failed = Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "-o", "text"});
  EXPECT_EQ(failed.status, 6);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("error: sobre 1: no answer from DGI: ")) << failed.err;
  dgi_.SetMode({});
  auto sent = Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "-o", "text"});
  EXPECT_TRUE(sent.out.starts_with("sobre 1: DGI testing answered AS\n")) << sent.out;
  EXPECT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "-o", "text"}).out,
            "no sobre waiting to be sent\n");
}

void SyncDGITest::lostSobres(int count) {
  now_ = day2(11);
  for (int i = 1; i <= count; ++i) {
    ticket(i, day2(10, i), certA_, true);
    ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
    dgi_.SetMode({.drop = true});
    EXPECT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "--id", std::to_string(i)}).code(),
              "dgi_unavailable");
  }
  dgi_.SetMode({});
  auto marked = Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(marked.code(), "envelope_known") << marked.out;
  for (int i = 1; i <= count; ++i) EXPECT_EQ(dgi_.Posts(kEmisor, i), 2);
}

// Without --id, a sobre DGI said it already has within the day is passed
// over, the others go, and the command still ends naming it.
TEST_F(SyncDGITest, EnvelopeSendPassesOverASobreDGIAlreadyHas) {
  lostSobres(1);
  ticket(2, day2(10, 30), certA_, true);
  ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0);
  now_ = day2(12);
  auto sent = Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(sent.code(), "envelope_known") << sent.out;
  EXPECT_EQ(sent.status, 4);
  EXPECT_EQ(sent.message(), "sobre 1: DGI already has this sobre, but its first answer was lost");
  EXPECT_NE(sent.errorText("hint").find("envelope status --id 1 --reception-id <number> --token <token>"),
            std::string::npos);
  EXPECT_NE(sent.data("envelopes").find(R"({"id":2,"status":"AS","received":true)"), std::string::npos) << sent.out;
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 2);
  EXPECT_EQ(dgi_.Posts(kEmisor, 2), 1);

  // With --id it is posted as asked; without, once the day has passed.
  EXPECT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "--id", "1"}).code(), "envelope_known");
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 3);
  now_ = day2(12) + std::chrono::hours(25);
  EXPECT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_}).code(), "envelope_known");
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 4);
  EXPECT_EQ(dgi_.Posts(kEmisor, 2), 1);
}

// A reception number is recorded only for the sobre DGI's answer is about.
TEST_F(SyncDGITest, AWrongReceptionNumberIsNeverRecorded) {
  lostSobres(3);
  const auto [r1, t1] = dgi_.Receipt(kEmisor, 1);
  const auto [r2, t2] = dgi_.Receipt(kEmisor, 2);
  ASSERT_EQ(Enter(1, r1, t1).status, 0);

  // Sobre 3 meets wrong numbers: one that is sobre 1's receipt, one DGI
  // gave sobre 2, one of another emisor's sobre holding the same CFE, and
  // one of a sobre with this number holding another CFE. Then DGI is still
  // judging it.
  const auto [other_r, other_t] = dgi_.Hold("211111110015", 3, xmlOf(3));
  const auto [moved_r, moved_t] = dgi_.Hold(kEmisor, 3, xmlOf(2));
  const struct {
    int64_t reception;
    std::string token, code, says;
  } wrong[] = {
      {r1, t1, "usage", "sobre 3: the reception number is another sobre's: " + std::to_string(r1) +
                            " is already the receipt of sobre 1"},
      {r2, t2, "usage", "about sobre 2 of RUC \"219999990016\", with 1 CFE; nothing recorded"},
      {other_r, other_t, "usage", "about sobre 3 of RUC \"211111110015\", with 1 CFE; nothing recorded"},
      {moved_r, moved_t, "usage", "names 101 A-2, but the sobre has 101 A-3 there; nothing recorded"},
      // Sobre 1's token with sobre 2's number: DGI refuses it, and asking
      // again would not change that.
      {r2, t1, "usage", "sobre 3: DGI refuses the reception number and token: DGI answers reception number " +
                            std::to_string(r2) + " with code 3: El Token corresponde a otro IdReceptor; nothing "
                            "recorded"},
  };
  for (const auto& w : wrong) {
    auto r = Enter(3, w.reception, w.token);
    EXPECT_EQ(r.code(), w.code) << r.out;
    EXPECT_NE(r.message().find(w.says), std::string::npos) << r.message();
    EXPECT_EQ(receiptOf(3).first, -1);
  }
  const auto [r3, t3] = dgi_.Hold(kEmisor, 3, xmlOf(3));
  dgi_.SetMode({.judging = true});
  auto judging = Enter(3, r3, t3);
  EXPECT_EQ(judging.code(), "dgi_unavailable") << judging.out;
  EXPECT_EQ(judging.message(), base::Format("sobre 3: DGI is still processing the sobre of reception number %d "
                                            "(code 105); nothing recorded",
                                            r3));
  EXPECT_EQ(receiptOf(3).first, -1);
  dgi_.SetMode({});

  auto entered = Enter(3, r3, t3);
  EXPECT_EQ(entered.status, 0) << entered.out;
  EXPECT_EQ(receiptOf(3), std::make_pair(r3, t3));
  EXPECT_EQ(entered.data("envelopes"), R"([{"id":3,"cfe":[{"type":101,"series":"A","number":3,"status":"AE",)"
                                       R"("accepted":true,"rejections":[]}]}])");
  // Sobre 2 still takes its own number.
  EXPECT_EQ(Enter(2, r2, t2).status, 0);
  EXPECT_EQ(receiptOf(2), std::make_pair(r2, t2));
}

// A number entered without its token keeps the sobre's alert open, naming
// the command, until the token is entered; the verdicts are then asked.
TEST_F(SyncDGITest, AReceiptEnteredWithoutItsTokenIsCompleted) {
  lostSobres(1);
  const auto [reception, token] = dgi_.Receipt(kEmisor, 1);
  const struct {
    std::vector<std::string> flags;
    std::string code, says;
  } refused[] = {
      {{"--token", token}, "usage", "--token goes with --reception-id"},
      {{"--id", "1", "--reception-id", "0", "--token", token}, "usage", "--reception-id needs the sobre's --id"},
      {{"--id", "1", "--reception-id", std::to_string(reception), "--token", " "}, "usage", "--token is empty"},
      {{"--id", "1"}, "not_on_record", "sobre 1 has no answer from DGI on record"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args{"envelope", "status", "--ledger", ledger_, "--cert", certA_};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    auto ran = Run(args);
    EXPECT_EQ(ran.code(), r.code) << ran.out;
    EXPECT_TRUE(ran.message().starts_with(r.says)) << ran.message();
  }
  auto marked = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "--id", "1"});
  EXPECT_NE(marked.errorText("hint").find("--reception-id <number> --token <token>"), std::string::npos);
  EXPECT_EQ(dgi_.Queries(), 0);

  // A mistyped number without a token is entered, then entered again.
  EXPECT_EQ(Enter(1, reception + 1).status, 0);
  auto bare = Enter(1, reception);
  EXPECT_EQ(bare.status, 0) << bare.out;
  EXPECT_EQ(receiptOf(1), std::make_pair(reception, std::string()));
  now_ += std::chrono::hours(1);
  auto synced = Sync(certA_);
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 2);
  EXPECT_EQ(dgi_.Queries(), 0);
  EXPECT_TRUE(has(alerts(synced), "envelope_known sobre 1")) << synced.out;
  EXPECT_NE(synced.data("alerts").find(
                base::Format("envelope status --id 1 --reception-id %d --token <token>", reception)),
            std::string::npos);
  auto unasked = Run({"envelope", "status", "--ledger", ledger_, "--cert", certA_, "--id", "1"});
  EXPECT_EQ(unasked.code(), "not_on_record") << unasked.out;
  EXPECT_NE(unasked.errorText("hint").find("--token <token>"), std::string::npos);

  // Pasted with blanks around it, the token is the same.
  auto completed = Enter(1, reception, " " + token + "\t");
  EXPECT_EQ(completed.status, 0) << completed.out;
  EXPECT_EQ(completed.data("envelopes"), R"([{"id":1,"cfe":[{"type":101,"series":"A","number":1,"status":"AE",)"
                                         R"("accepted":true,"rejections":[]}]}])");
  EXPECT_EQ(receiptOf(1), std::make_pair(reception, token));
  EXPECT_EQ(Run({"alerts", "--ledger", ledger_}).out.find("envelope_known"), std::string::npos);
  now_ += std::chrono::hours(1);
  EXPECT_FALSE(has(alerts(Sync(certA_)), "envelope_known"));
  // A receipt with its token is never replaced.
  EXPECT_EQ(Enter(1, reception + 1).code(), "not_on_record");
}

TEST_F(SyncDGITest, AnAnswerForAnotherSobreIsNoAnswer) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  const struct {
    std::string ruc;
    int64_t id;
  } others[] = {{"211111110015", 1}, {std::string(kEmisor), 2}};
  for (const auto& other : others) {
    dgi_.SetMode({.other_ruc = other.ruc, .other_id = other.id});
    auto r = Sync(certA_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.data("envelopes_sent"), "0");
    EXPECT_NE(r.data("unavailable").find("DGI's answer is not for what was sent"), std::string::npos) << r.out;
  }
  dgi_.SetMode({});
  auto r = Sync(certA_);
  EXPECT_EQ(r.data("envelopes_sent"), "1") << r.out;
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 1);
}

// DGI's verdicts about another emisor's sobre holding the same CFE are no
// answer: nothing is recorded and the query is kept as unanswered.
TEST_F(SyncDGITest, VerdictsAboutAnotherEmisorsSobreAreNoAnswer) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  dgi_.SetMode({.query_about_ruc = "211111110015", .query_about_id = 77});
  auto r = Sync(certA_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.data("envelopes_sent"), "1");
  EXPECT_EQ(r.data("verdicts_new"), "0");
  EXPECT_NE(r.data("unavailable").find("about sobre 77 of RUC \\\"211111110015\\\", with 1 CFE"), std::string::npos)
      << r.out;
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    EXPECT_EQ(ledger::count(ledger::LedgerAccess::db(*book), "SELECT COUNT(*) FROM verdicts"), 0);
    auto waits = book->UnansweredEnvelopes(bg_);
    ASSERT_TRUE(waits);
    ASSERT_EQ(waits->size(), 1u);
    EXPECT_EQ((*waits)[0].EnvelopeID, 1);
    EXPECT_EQ((*waits)[0].Step, ledger::kStepQuery);
  }
  dgi_.SetMode({});
  now_ += std::chrono::hours(1);
  r = Sync(certA_);
  EXPECT_EQ(r.data("verdicts_new"), "1") << r.out;
  auto book = ledger::Open(ledger_);
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->UnansweredEnvelopes(bg_)->empty());
}

// The commands run by hand record and forget a sobre's failures as the sync
// does: a failed envelope send, left so for a day, then the receipt entered
// by hand leave nothing open.
TEST_F(SyncDGITest, AFailedSendThenAnEntryByHandLeaveNothingOpen) {
  lostSobres(1);
  dgi_.SetMode({.drop = true});
  EXPECT_EQ(Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "--id", "1"}).code(), "dgi_unavailable");
  now_ += std::chrono::hours(25);
  auto late = Run({"sync", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(late.code(), "attention_needed") << late.out;
  EXPECT_TRUE(has(alerts(late), "envelope_unanswered sobre 1")) << late.out;
  dgi_.SetMode({});

  const auto [reception, token] = dgi_.Receipt(kEmisor, 1);
  auto entered = Enter(1, reception, token);
  EXPECT_EQ(entered.status, 0) << entered.out;
  EXPECT_TRUE(openAlerts("envelope_unanswered").empty());
  EXPECT_TRUE(openAlerts("envelope_known").empty());
  auto book = ledger::Open(ledger_);
  ASSERT_TRUE(book);
  EXPECT_EQ(ledger::count(ledger::LedgerAccess::db(*book), "SELECT COUNT(*) FROM envelopes_unanswered"), 0);
}

TEST_F(SyncDGITest, ACFEOfAnotherCertificateWaitsForItsOwnSobre) {
  ticket(1, day2(10), certA_, true);
  ticket(2, day2(10, 30), certB_, true);
  // 12:30 in Montevideo: the day's report goes, though CFE 101 A-1 has no
  // verdict yet.
  now_ = base::FromCivil(2026, 3, 3, 15, 30, 0, 0, 0);
  auto synced = Run({"sync", "--ledger", ledger_, "--cert", certB_});
  EXPECT_EQ(synced.code(), "attention_needed") << synced.out;
  EXPECT_EQ(synced.data("envelopes_sent"), "1");
  EXPECT_EQ(synced.data("reports_sent"), R"(["2026-03-02"])");
  const std::string alerts_json = synced.data("alerts");
  EXPECT_NE(alerts_json.find(R"("kind":"envelope_set_aside","subject":"CFE 101 A-1")"), std::string::npos)
      << alerts_json;
  EXPECT_NE(alerts_json.find("certificate of serial 11"), std::string::npos);
  EXPECT_NE(alerts_json.find("tesk-server envelope build --cert"), std::string::npos);

  auto built = Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_, "-o", "text"});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_TRUE(built.out.starts_with("built sobre 2 (Sob_219999990016_20260303_2.xml): 1 CFE from 101 A-1 to 101 A-1"))
      << built.out;
  auto sent = Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(dgi_.Posts(kEmisor, 2), 1);
  now_ += std::chrono::hours(1);
  EXPECT_FALSE(has(alerts(Sync(certB_)), "envelope_set_aside"));
}

// DGI refusing the request's signature (a SOAP client fault) is told as
// DGI's refusal with its code and words, never as no answer: the command
// that meets it fails at once, the sync included (exit 6, so that its unit
// fails), with what to check; nothing is recorded, and once DGI takes the
// calls the sobre and the report go.
TEST_F(SyncDGITest, ACallDGIRefusesFailsTheCommandAndIsSentOnceMended) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  auto built = Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  dgi_.SetMode({.refuse = true});
  const std::string refused =
      "DGI refused the call: DGI answered HTTP 500 with SOAP fault SOAP-ENV:Client: Firma de WS-Security no valida";

  auto send = Run({"envelope", "send", "--ledger", ledger_, "--cert", certA_, "-o", "text"});
  EXPECT_EQ(send.status, 6) << send.out << send.err;
  EXPECT_NE(send.err.find("error: sobre 1: " + refused + "\n"), std::string::npos) << send.err;
  EXPECT_EQ(send.err.find("no answer"), std::string::npos) << send.err;
  EXPECT_NE(send.err.find("hint: DGI took nothing, and nothing was recorded: check that DGI takes the emisor's "
                          "certificate"),
            std::string::npos)
      << send.err;
  EXPECT_EQ(send.err.find("later"), std::string::npos) << send.err;

  auto sync = Sync(certA_);
  EXPECT_EQ(sync.status, 6) << sync.out;
  EXPECT_EQ(sync.code(), "dgi_unavailable");
  EXPECT_EQ(sync.message(), "sobre 1: " + refused);
  EXPECT_EQ(receiptOf(1).first, -1);
  EXPECT_TRUE(openAlerts("envelope_unanswered").empty());

  // A day later, still refused: nothing was kept to tell as unanswered.
  now_ = day2(11) + std::chrono::hours(25);
  sync = Run({"sync", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(sync.code(), "dgi_unavailable") << sync.out;
  auto report = Run({"report", "send", "--ledger", ledger_, "--cert", certA_, "--date", "2026-03-02"});
  EXPECT_EQ(report.code(), "not_on_record") << report.out;
  built = Run({"report", "build", "--ledger", ledger_, "--cert", certA_, "--date", "2026-03-02", "--allow-pending"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  report = Run({"report", "send", "--ledger", ledger_, "--cert", certA_, "--date", "2026-03-02"});
  EXPECT_EQ(report.status, 6) << report.out;
  EXPECT_EQ(report.message(), "report 1 of 2026-03-02: " + refused);
  EXPECT_TRUE(openAlerts("envelope_unanswered").empty());

  dgi_.SetMode({});
  sync = Sync(certA_);
  EXPECT_EQ(sync.status, 0) << sync.out;
  EXPECT_EQ(sync.data("envelopes_sent"), "1");
  EXPECT_EQ(sync.data("reports_sent"), R"(["2026-03-02"])");
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 1);
}

// DGI refusing one kind of call ends the run's sobres, queries and reports,
// not the rest: with the daily reports refused, one sync of a production
// ledger still asks DGI's padrón and queues the copy of a CFE DGI accepted
// for a receptor it lists, accepts a received CFE whose time to answer ran
// out and records its alerts, then fails with the refusal, whose hint does
// not say nothing was recorded. A padrón look-up DGI refuses fails the run
// so too. Each call refused is listed in data.refused and in the text, apart
// from what DGI did not answer.
TEST_F(SyncDGITest, ARefusalStopsOnlyWhatNeedsDGI) {
  const std::string prod = dir_.Join(std::string(kEmisor) + ".production.sqlite");
  ASSERT_NO_FATAL_FAILURE(newLedger(prod, "production"));
  {
    auto book = ledger::Open(prod);
    ASSERT_TRUE(book) << book.error().message();
    cfe::Document sale = cfe::samples::Ticket();
    sale.type = cfe::EFactura;
    sale.receiver = cfe::samples::RUT();
    auto id = insertSigned(*book, sale, 1, day2(10), certA_, true);
    ASSERT_TRUE(id) << id.error().message();
    auto sobre = ledger::testing::InsertEnvelope(*book, {*id});
    ASSERT_TRUE(sobre) << sobre.error().message();
    ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*book, *sobre, "AS"));
    ASSERT_TRUE(ledger::testing::InsertVerdict(*book, *id, *sobre, "AE"));
    now_ = day2(11) + std::chrono::hours(48);
    ASSERT_TRUE(ledger::testing::ReceiveFactura(*book, "210000000019", 5, now_ - std::chrono::hours(24 * 19)));
  }
  Dependencies d = deps();
  dgi::Environment production = dgi_.environment();
  production.name = "production";
  production.test = false;
  d.environments["production"] = production;
  testing::SetEnvironment(d, {{"TESK_BCU_ENDPOINT", "http://127.0.0.1:9/bcu"},
                              {"TESK_CERT_PASSWORD", certs::testing::kUploadPassword},
                              {"TESK_DGI_PRODUCTION", std::string(kProductionPhrase)}});
  const auto sync = [&](const std::string& output) {
    return testing::RunToolRead(Server(), d, {"sync", "--ledger", prod, "--cert", certA_, "-o", output});
  };
  const std::string refused =
      "DGI refused the call: DGI answered HTTP 500 with SOAP fault SOAP-ENV:Client: Firma de WS-Security no valida";
  // The receptor is listed, and takes its mail at its exchange mailbox.
  const std::vector<dgi::testing::PadronEntry> padron = {
      {.ruc = "210000000019", .name = "Compras S.A.", .since = "2015-01-01", .url = ""}};

  dgi_.SetMode({.refuse_reports = true, .padron = padron});
  auto run = sync("json");
  EXPECT_EQ(run.status, 6) << run.out;
  EXPECT_EQ(run.code(), "dgi_unavailable");
  EXPECT_EQ(run.message(), "report 1 of 2026-03-02: " + refused);
  const std::string hint = run.errorText("hint");
  EXPECT_EQ(hint.find("nothing was recorded"), std::string::npos) << hint;
  EXPECT_NE(hint.find("check that DGI takes the emisor's certificate"), std::string::npos) << hint;
  EXPECT_EQ(run.data("refused"), "[\"report 1 of 2026-03-02: " + refused + "\"]");
  EXPECT_EQ(run.data("unavailable").find("DGI refused"), std::string::npos) << run.out;
  EXPECT_EQ(run.data("receptor_envelopes_built"), "1");
  EXPECT_EQ(run.data("accepted"), "1") << run.out;
  EXPECT_EQ(run.data("reports_sent"), "[]");
  EXPECT_NE(run.data("alerts").find(R"("kind":"report_late","subject":"2026-03-02")"), std::string::npos)
      << run.data("alerts");
  auto book = ledger::OpenReadOnly(prod);
  ASSERT_TRUE(book) << book.error().message();
  auto open = book->OpenAlerts(bg_);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Kind, "report_late");
  ASSERT_TRUE(book->Close());
  EXPECT_TRUE(dgi_.Reports().empty());

  // An hour later DGI takes the reports but refuses the padrón's look-ups:
  // the copy and the answer wait, listed as refused, and the run fails.
  now_ += std::chrono::hours(1);
  dgi_.SetMode({.refuse_padron = true, .padron = padron});
  const std::string lookup = "padrón lookup of RUC 210000000019: " + refused;
  run = sync("json");
  EXPECT_EQ(run.status, 6) << run.out;
  EXPECT_EQ(run.message(), lookup);
  EXPECT_EQ(run.data("reports_sent"), R"(["2026-03-02","2026-03-03"])");
  EXPECT_NE(run.data("refused").find("lookup of RUC 210000000019: DGI refused the call"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.data("unavailable").find("DGI refused"), std::string::npos) << run.out;

  // Both refused in one run: the report's refusal, then the padrón's, which
  // the run still asked; the text lists each.
  now_ += std::chrono::hours(24);
  dgi_.SetMode({.refuse_reports = true, .refuse_padron = true, .padron = padron});
  run = sync("text");
  EXPECT_EQ(run.status, 6) << run.err;
  const std::string report = "refused by DGI, asked again next run: report 1 of 2026-03-04: " + refused + "\n";
  const size_t at = run.out.find("\n" + report);
  EXPECT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\n" + report + "refused by DGI, asked again next run: " + lookup + "\n"), at) << run.out;
  EXPECT_EQ(run.out.find("no answer from DGI"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("error: report 1 of 2026-03-04: " + refused + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("each call listed in data.refused"), std::string::npos) << run.err;
}

TEST_F(SyncDGITest, ASobreDGIGivesNoUsableAnswerForADayIsTold) {
  // DGI faults on every sobre and accepts the reports; sobre 2 waits behind
  // sobre 1.
  dgi_.SetMode({.fault_sobres = true});
  ticket(1, day2(10), certA_, true);
  const base::Time first = day2(11);
  now_ = first;
  auto r = Sync(certA_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.data("unavailable").find("sobre 1: no answer from DGI"), std::string::npos) << r.out;
  ticket(2, day2(11, 30), certA_, true);
  for (int hours : {1, 23, 24}) {
    SCOPED_TRACE(hours);
    now_ = first + std::chrono::hours(hours);
    r = Sync(certA_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(has(alerts(r), "envelope_unanswered")) << r.out;
  }
  EXPECT_EQ(dgi_.Posts(kEmisor, 2), 0);

  now_ = first + std::chrono::hours(25);
  r = Run({"sync", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(r.code(), "attention_needed") << r.out;
  EXPECT_EQ(alerts(r), std::vector<std::string>{"envelope_unanswered sobre 1"}) << r.out;
  std::vector<ledger::StoredAlert> open = openAlerts("envelope_unanswered");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Subject, "sobre 1");
  EXPECT_EQ(open[0].Audience, "orvalia");
  EXPECT_TRUE(open[0].Message.starts_with(
      "DGI has given no usable answer to the posting of sobre 1 since 2026-03-02 11:00 (Montevideo), the last "
      "failure at 2026-03-03 12:00: sobre 1: no answer from DGI: "))
      << open[0].Message;
  EXPECT_NE(open[0].Message.find("sobres waiting behind it: 1."), std::string::npos) << open[0].Message;

  // The first usable answer closes it.
  dgi_.SetMode({});
  now_ += std::chrono::hours(1);
  r = Sync(certA_);
  EXPECT_EQ(r.data("envelopes_sent"), "2") << r.out;
  EXPECT_FALSE(has(alerts(r), "envelope_unanswered"));
  EXPECT_TRUE(openAlerts("envelope_unanswered").empty());
}

TEST_F(SyncDGITest, ASetAsideSobreKeepsItsAlertThroughARunDGIDoesNotAnswer) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  dgi_.SetMode({.wrong_verdicts = true});
  auto r = Sync(certA_);
  EXPECT_EQ(r.data("envelopes_sent"), "1") << r.out;
  EXPECT_TRUE(has(alerts(r), "envelope_set_aside sobre 1")) << r.out;
  std::vector<ledger::StoredAlert> open = openAlerts("envelope_set_aside");
  ASSERT_EQ(open.size(), 1u);
  const int64_t id = open[0].ID;

  // Unreachable, then answering what does not fit again: the same alert.
  for (bool down : {true, false}) {
    SCOPED_TRACE(down);
    dgi_.SetMode({.wrong_verdicts = !down, .down = down});
    now_ += std::chrono::hours(1);
    r = Sync(certA_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(alerts(r), "envelope_set_aside sobre 1")) << r.out;
    open = openAlerts("envelope_set_aside");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].ID, id);
  }
  EXPECT_NE(r.data("unavailable"), "[]");

  // Verdicts that fit close it.
  dgi_.SetMode({});
  now_ += std::chrono::hours(1);
  r = Sync(certA_);
  EXPECT_EQ(r.data("verdicts_new"), "1") << r.out;
  EXPECT_FALSE(has(alerts(r), "envelope_set_aside"));
  EXPECT_TRUE(openAlerts("envelope_set_aside").empty());
}

TEST_F(SyncDGITest, AllNamesOfALedgerShareOneSender) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  dgi_.SetMode({.delay_ms = 1500});
  ASSERT_EQ(Sync(certA_).status, 0);
  // A symbolic link to the ledger, reached through "..".
  ASSERT_TRUE(sys::MakeDirs(dir_.Join("names/sub"), 0700));
  const std::string link = dir_.Join("names/" + std::string(kEmisor) + ".testing.sqlite");
  std::filesystem::create_symlink(ledger_, link);
  const std::string through = dir_.Join("names/sub/../" + std::string(kEmisor) + ".testing.sqlite");

  ticket(2, day2(11), certA_, true);
  testing::ToolRan first, second;
  std::thread a([&] { first = Sync(certA_); });
  std::thread b([&] { second = Run({"sync", "--ledger", through, "--cert", certA_, "--alerts-ok"}); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 1);
  EXPECT_EQ(dgi_.Posts(kEmisor, 2), 1);
  EXPECT_FALSE(has(alerts(first), "envelope_known"));
  EXPECT_FALSE(has(alerts(second), "envelope_known"));
  EXPECT_FALSE(std::filesystem::exists(link + ".lock"));

  // What stands where the lock must be is named, with what to do.
  dgi_.SetMode({});
  sender_wait_ = std::chrono::milliseconds(50);
  auto resolved = sys::ResolvePath(ledger_);
  ASSERT_TRUE(resolved) << resolved.error().message();
  const std::string lock = *resolved + ".lock";
  ASSERT_TRUE(sys::RemoveFile(lock));
  std::filesystem::create_symlink(dir_.Join("elsewhere"), lock);
  auto planted = Run({"sync", "--ledger", link, "--cert", certA_});
  EXPECT_EQ(planted.code(), "internal") << planted.out;
  EXPECT_EQ(planted.message(),
            "the sender lock " + lock + " is a symbolic link, and a lock is never taken through one");
  EXPECT_EQ(planted.errorText("hint"), "remove " + lock + "; the next run makes it again as a plain file");
  ASSERT_TRUE(sys::RemoveFile(lock));
  ASSERT_TRUE(sys::MakeDirs(lock, 0700));
  auto folder = Run({"sync", "--ledger", ledger_, "--cert", certA_});
  EXPECT_EQ(folder.code(), "internal") << folder.out;
  EXPECT_TRUE(folder.message().starts_with("the sender lock " + lock + " cannot be taken: ")) << folder.message();
  // A lock file the sender may not open, and a folder it may not write in
  // (the tests may run as root, whom permissions do not stop).
  const base::Error found = senderLockError(lock, sys::PathError("open", lock, EACCES));
  const Failure* denied = FailureOf(found);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->code, "internal");
  EXPECT_EQ(denied->message, "the sender lock " + lock + " belongs to " + *sys::OwnerOf(lock) +
                                 ", and the user the command runs as may not open it: " + base::ErrnoText(EACCES));
  EXPECT_EQ(denied->hint, "it holds no data: once no run of `sync`, `envelope send`, `envelope status` or `report "
                          "send` is going on the ledger (each has the lock file open as it runs or waits for it; " +
                              testing::OpenedByText(base::ShellWord(lock)) + "), remove it (`rm -- " +
                              base::ShellWord(lock) + "`, as its owner or root); the next run makes it again, for "
                          "every user who may write the ledger");
  ASSERT_TRUE(sys::RemoveAll(lock));
  const base::Error err = senderLockError(lock, sys::PathError("open", lock, EACCES));
  denied = FailureOf(err);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->message, "the sender lock " + lock + " cannot be made or opened: " + base::ErrnoText(EACCES));
  EXPECT_EQ(denied->hint, "this user may not make files in the folder " + sys::DirName(lock) + ", where the ledger "
                          "is, and the lock is a file there: give a group this user is of write permission there, "
                          "never others (`ls -ld -- " +
                              base::ShellWord(sys::DirName(lock)) + "` shows its owner, group and mode), then run "
                              "the same command again");
  EXPECT_EQ(dgi_.Posts(kEmisor, 3), 0);
}

// The words of the command a hint gives to enter DGI's answer by hand
// ("... with tesk-server envelope status --id 1 ..., so that ..."), run on
// the fixture's ledger.
std::vector<std::string> enterCommandOf(const std::string& hint, const std::string& ledger, const std::string& cert) {
  const std::string from = "with tesk-server ";
  const size_t start = hint.find(from);
  const size_t end = hint.find(", so that", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  std::vector<std::string> args;
  std::istringstream words(hint.substr(start + from.size(), end - start - from.size()));
  for (std::string w; words >> w;) args.push_back(w);
  args.insert(args.end(), {"--ledger", ledger, "--cert", cert});
  return args;
}

// A sync stopped by SIGTERM once DGI answered a sobre, while another run
// holds the ledger, still records DGI's receipt once that run lets go; run
// again, it posts the sobre no more and opens no envelope_known alert.
TEST_F(SyncDGITest, ASyncStoppedOnceDGIAnsweredKeepsDGIsReceipt) {
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  base::Context ctx = base::Context::Background().WithCancel();
  // The other writer takes the ledger as DGI answers; the stop comes as the
  // record is first tried, and the other writer lets go meanwhile.
  std::optional<sys::Database> other;
  std::atomic<bool> holding{false};
  dgi_.SetMode({.on_answer = [&] {
    auto db = sys::Database::Open(ledger_);
    ASSERT_TRUE(db) << db.error().message();
    other.emplace(std::move(*db));
    ASSERT_EQ(sqlite3_exec(other->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    holding = true;
  }});
  const auto release = [&] {
    if (holding.exchange(false)) {
      EXPECT_EQ(sqlite3_exec(other->handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  };
  std::thread releaser;
  struct Hook {
    explicit Hook(std::function<void(int)> f) { sys::SetRecordAfterSendHook(std::move(f)); }
    ~Hook() { sys::SetRecordAfterSendHook(nullptr); }
  };
  std::optional<testing::ToolRan> stopped;
  {
    const Hook atRecord([&](int attempt) {
      if (attempt != 1 || !holding) return;
      ctx.CancelBySignal(SIGTERM);
      releaser = std::thread(release);
    });
    stopped = testing::RunToolRead(Server(), deps(), {"sync", "--ledger", ledger_, "--cert", certA_}, {}, ctx);
  }
  if (releaser.joinable()) releaser.join();
  release();  // a run that never tried the record
  EXPECT_EQ(stopped->code(), "internal") << stopped->out;
  EXPECT_TRUE(stopped->errorText("hint").starts_with("the command was stopped by SIGTERM")) << stopped->out;
  EXPECT_EQ(receiptOf(1), dgi_.Receipt(kEmisor, 1));

  dgi_.SetMode({});
  now_ += std::chrono::hours(1);
  auto again = Sync(certA_);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 1);
  EXPECT_FALSE(has(alerts(again), "envelope_known")) << again.out;
  EXPECT_TRUE(openAlerts("envelope_known").empty());
}

// DGI's receipt of a sobre, by the sync or envelope send: another writer
// holding the ledger past the busy wait is waited for, said once on
// standard error with DGI's reception number and token and the command that
// enters them; a full disk fails the run naming them, with that command as
// its hint, and once it is run no sync posts the sobre again.
TEST_F(SyncDGITest, DGIsReceiptOfASobreIsKeptOrNamedWithTheCommandThatEntersIt) {
  const struct {
    std::string road;
    int fault;
  } cases[] = {{"sync", SQLITE_BUSY}, {"sync", SQLITE_FULL}, {"envelope send", SQLITE_BUSY},
               {"envelope send", SQLITE_FULL}};
  int64_t sobre = 0;
  for (const auto& c : cases) {
    const std::string name = c.road + (c.fault == SQLITE_FULL ? ", full disk" : ", busy");
    ++sobre;
    ticket(sobre, day2(10), certA_, true);
    now_ = day2(11) + std::chrono::minutes(sobre);
    std::vector<std::string> args{"sync", "--ledger", ledger_, "--cert", certA_};
    if (c.road == "envelope send") {
      ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0) << name;
      args = {"envelope", "send", "--ledger", ledger_, "--cert", certA_};
    }
    const testing::ToolRan ran = runFailingAtTheAnswer(args, c.fault);
    const auto [reception, token] = dgi_.Receipt(kEmisor, sobre);
    const std::string answer =
        base::Format("sobre %d: DGI answered AS with reception number %d and token %s", sobre, reception, token);
    const std::string enter =
        base::Format("tesk-server envelope status --id %d --reception-id %d --token %s", sobre, reception, token);
    if (c.fault == SQLITE_BUSY) {
      EXPECT_EQ(ran.status, 0) << name << ran.out;
      EXPECT_EQ(ran.err, answer + "; its record waits for another run writing " + ledger_ +
                             ", however long that takes; stopped before it is written, enter them with " + enter +
                             ", so that the sobre is not posted again\n")
          << name;
      EXPECT_EQ(receiptOf(sobre), std::make_pair(reception, token)) << name;
    } else {
      EXPECT_EQ(ran.code(), "internal") << name << ran.out;
      EXPECT_EQ(ran.message(), answer + ", but its answer could not be recorded: database or disk is full") << name;
      const std::string hint = ran.errorText("hint");
      EXPECT_TRUE(hint.ends_with(" is full: free space on it, then enter DGI's answer with " + enter +
                                 ", so that the sobre is not posted again"))
          << name << ": " << hint;
      EXPECT_EQ(receiptOf(sobre).first, -1) << name;
      auto entered = Run(enterCommandOf(hint, ledger_, certA_));
      EXPECT_EQ(entered.status, 0) << name << entered.out;
      EXPECT_EQ(receiptOf(sobre), std::make_pair(reception, token)) << name;
    }
    now_ += std::chrono::hours(1);
    auto next = Sync(certA_);
    EXPECT_EQ(next.status, 0) << name << next.out;
    EXPECT_EQ(dgi_.Posts(kEmisor, sobre), 1) << name;
    EXPECT_TRUE(openAlerts("envelope_known").empty()) << name;
  }
}

// DGI's receipt of a daily report, by the sync or report send: a wait for
// another writer is said once with DGI's reception number; a full disk
// fails the run naming it, and the next sync sends the report again, as no
// command enters a report's receipt.
TEST_F(SyncDGITest, DGIsReceiptOfAReportIsKeptOrTheReportIsSentAgain) {
  const struct {
    std::string road;
    int fault;
  } cases[] = {{"sync", SQLITE_BUSY}, {"sync", SQLITE_FULL}, {"report send", SQLITE_BUSY},
               {"report send", SQLITE_FULL}};
  int day = 1;
  for (const auto& c : cases) {
    const std::string name = c.road + (c.fault == SQLITE_FULL ? ", full disk" : ", busy");
    ++day;
    const std::string date = base::Format("2026-03-%02d", day);
    now_ = base::FromCivil(2026, 3, day + 1, 15, 0, 0, 0, 0);
    std::vector<std::string> args{"sync", "--ledger", ledger_, "--cert", certA_};
    if (c.road == "report send") {
      ASSERT_EQ(Run({"report", "build", "--ledger", ledger_, "--cert", certA_, "--date", date}).status, 0) << name;
      args = {"report", "send", "--ledger", ledger_, "--cert", certA_, "--date", date};
    }
    const testing::ToolRan ran = runFailingAtTheAnswer(args, c.fault);
    const size_t sent = dgi_.Reports().size();
    // The fake numbers its answers from 5001, and takes no sobre here.
    const std::string answer = base::Format("report 1 of %s: DGI answered AR with reception number %d", date,
                                            5000 + static_cast<int64_t>(sent));
    if (c.fault == SQLITE_BUSY) {
      EXPECT_EQ(ran.status, 0) << name << ran.out;
      EXPECT_EQ(ran.err, answer + "; its record waits for another run writing " + ledger_ +
                             ", however long that takes; stopped before it is written, the next run sends the report "
                             "again\n")
          << name;
    } else {
      EXPECT_EQ(ran.code(), "internal") << name << ran.out;
      EXPECT_EQ(ran.message(), answer + ", but its answer could not be recorded: database or disk is full") << name;
      EXPECT_TRUE(ran.errorText("hint").ends_with(
          " is full: free space on it, then run the same command again, which sends the report again: DGI's answer "
          "is not on record"))
          << name << ": " << ran.errorText("hint");
    }
    now_ += std::chrono::hours(1);
    auto next = Sync(certA_);
    EXPECT_EQ(next.status, 0) << name << next.out;
    EXPECT_EQ(next.data("reports_sent"), c.fault == SQLITE_FULL ? "[\"" + date + "\"]" : "[]") << name;
    EXPECT_EQ(dgi_.Reports().size(), sent + (c.fault == SQLITE_FULL ? 1 : 0)) << name;
  }
}

// While the ledger's disk has too little room to record DGI's answer,
// nothing more is posted, by any road: the failure names the sobre or report
// not posted and what the run posted before it, with the disk's hint; once
// there is room, each goes once.
TEST_F(SyncDGITest, NothingIsPostedWhileTheDiskCannotRecordTheAnswer) {
  const struct {
    std::string road;
    bool report;
  } cases[] = {{"sync", false}, {"envelope send", false}, {"sync", true}, {"report send", true}};
  int64_t sobre = 0;
  int day = 1;
  for (const auto& c : cases) {
    const std::string name = c.road + (c.report ? ", report" : ", sobres");
    std::vector<std::string> args{"sync", "--ledger", ledger_, "--cert", certA_};
    std::string refused, before;
    if (c.report) {
      ++day;
      const std::string date = base::Format("2026-03-%02d", day);
      now_ = base::FromCivil(2026, 3, day + 1, 15, 0, 0, 0, 0);
      if (c.road == "report send") {
        ASSERT_EQ(Run({"report", "build", "--ledger", ledger_, "--cert", certA_, "--date", date}).status, 0);
        args = {"report", "send", "--ledger", ledger_, "--cert", certA_, "--date", date};
      }
      refused = "report 1 of " + date;
    } else {
      // Two sobres: the first goes, the second finds the disk full.
      ticket(++sobre, day2(10), certA_, true);
      ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0) << name;
      ticket(++sobre, day2(10), certA_, true);
      if (c.road == "envelope send") {
        ASSERT_EQ(Run({"envelope", "build", "--ledger", ledger_, "--cert", certA_}).status, 0) << name;
        args = {"envelope", "send", "--ledger", ledger_, "--cert", certA_};
      }
      refused = base::Format("sobre %d", sobre);
      before = base::Format("; posted to DGI before it in this run, with DGI's answers on record: sobre %d",
                            sobre - 1);
      now_ = day2(11) + std::chrono::minutes(sobre);
    }
    const size_t reports = dgi_.Reports().size();
    testing::ToolRan ran;
    {
      int checks = 0;
      tesk::testing::FreeRoomGuard room([&](const std::string&) -> std::optional<uint64_t> {
        if (!c.report && ++checks == 1) return std::nullopt;
        return 512 * 1024;
      });
      ran = Run(args);
    }
    EXPECT_EQ(ran.code(), "internal") << name << ran.out;
    EXPECT_EQ(ran.message(), refused + ": not posted to DGI: the disk holding " + ledger_ +
                                 " has 512 KiB available (as df shows it), less than the 1024 KiB kept so that what "
                                 "is sent can be recorded: it was not posted, nor anything after it" +
                                 before)
        << name;
    EXPECT_EQ(ran.errorText("hint"),
              "the disk holding " + ledger_ + " is full: free space on it, then run the same command again")
        << name;
    EXPECT_EQ(dgi_.Reports().size(), reports) << name;
    if (!c.report) {
      EXPECT_EQ(dgi_.Posts(kEmisor, sobre - 1), 1) << name;
      EXPECT_EQ(dgi_.Posts(kEmisor, sobre), 0) << name;
    }

    now_ += std::chrono::hours(1);
    auto freed = Sync(certA_);
    EXPECT_EQ(freed.status, 0) << name << freed.out;
    EXPECT_EQ(dgi_.Reports().size(), reports + (c.report ? 1 : 0)) << name;
    if (!c.report) {
      EXPECT_EQ(dgi_.Posts(kEmisor, sobre - 1), 1) << name;
      EXPECT_EQ(dgi_.Posts(kEmisor, sobre), 1) << name;
    }
  }
}

// The same on a disk of its own that another program fills, as root.
TEST_F(SyncDGITest, NothingIsPostedWhileASmallDiskIsFull) {
  auto disk = tesk::testing::SmallDisk::Mount(16 << 20);
  if (!disk) GTEST_SKIP() << disk.error().message();
  ledger_ = disk->Join(std::string(kEmisor) + ".testing.sqlite");
  ASSERT_NO_FATAL_FAILURE(newLedger(ledger_, "testing"));
  ticket(1, day2(10), certA_, true);
  now_ = day2(11);
  disk->Fill(512 * 1024);
  auto full = Sync(certA_);
  EXPECT_EQ(full.code(), "internal") << full.out;
  EXPECT_TRUE(full.message().starts_with("sobre 1: not posted to DGI: the disk holding " + ledger_ + " has "))
      << full.message();
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 0);
  disk->Free();
  now_ += std::chrono::hours(1);
  EXPECT_EQ(Sync(certA_).status, 0);
  EXPECT_EQ(dgi_.Posts(kEmisor, 1), 1);
}

}  // namespace
}  // namespace tesk::cli
