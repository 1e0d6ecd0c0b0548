/*
 * Exercises the alert store through Ledger's public calls, and through recordAlerts inside
 * LedgerAccess::write, then checks the stored rows with SQL counts. AlertsTest has two helpers:
 * record runs one source's RecordAlerts, and open lists the open alerts as "kind subject". The
 * tests trace how a run refreshes or opens rows and resolves only its own states. They also show
 * that events stay open, that rejections wait to be marked, and how DueAlerts and MarkNotified
 * time reminders. CheckTest seeds a profile, three CAEs and signed CFEs, so each of Check's CAE
 * and certificate alerts can be traced by its numbers.
 */
#include "internal/ledger/alerts.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "internal/calendar/calendar.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sys/process.hpp"

namespace tesk::ledger {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A fixed instant in UTC. The stamps checked below are this plus whole hours, as
// 2026-03-11T15:00:00Z is one day later.
const base::Time kNow = base::FromCivil(2026, 3, 10, 15, 0, 0, 0, 0);
// Whole days as 24-hour spans, so kNow minus kDays(30) lands on the same clock hour thirty days
// back.
constexpr base::Duration kDays(int n) { return hours(24 * n); }

// Builds a rule finding without an audience, leaving that to the kind's table entry. The notice is
// the message after "n ", so the defaults give message "m" and notice "n m".
duties::Alert finding(const std::string& kind, const std::string& subject, const std::string& message = "m") {
  return {.Kind = kind, .Subject = subject, .Message = message, .Notice = "n " + message};
}

class AlertsTest : public OpenLedgerTest {
 protected:
  // Gives every open alert as "kind subject", in OpenAlerts' order. A failed read is reported and
  // yields an empty list.
  std::vector<std::string> open() {
    auto alerts = l_->OpenAlerts(bg_);
    EXPECT_TRUE(alerts) << alerts.error().message();
    std::vector<std::string> out;
    for (const StoredAlert& a : alerts.value_or(std::vector<StoredAlert>{})) out.push_back(a.Kind + " " + a.Subject);
    return out;
  }
  // Runs one source's RecordAlerts at `at`. A failed ASSERT_TRUE returns only from this helper, so
  // the calling test goes on after it.
  void record(const std::string& source, const std::vector<duties::Alert>& found, base::Time at = kNow) {
    auto got = l_->RecordAlerts(bg_, source, found, at);
    ASSERT_TRUE(got) << got.error().message();
  }
};

TEST_F(AlertsTest, OneFindingOnTwoRunsKeepsOneRow) {
  record("check", {finding("cae_running_out", "111", "first")});
  // The second run carries another audience: the first one stays.
  auto st = LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) {
    // Calls recordAlerts directly, because only an Alert can carry its own audience; RecordAlerts
    // takes findings without one.
    return recordAlerts(bg_, tx, "check",
                        {{.Kind = "cae_running_out", .Subject = "111", .Audience = "orvalia", .Message = "second",
                          .Notice = "segundo"}},
                        kNow + hours(24));
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts"), 1);
  std::string audience, message, notice, opened, seen;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT audience, message, notice, opened_at, seen_at FROM alerts")
                  .Scan(audience, message, notice, opened, seen));
  // The refresh took the new message and notice and moved seen_at to the second run, but kept the
  // first run's audience and opened_at.
  EXPECT_EQ(audience, "emisor");
  EXPECT_EQ(message, "second");
  EXPECT_EQ(notice, "segundo");
  EXPECT_EQ(opened, "2026-03-10T15:00:00Z");
  EXPECT_EQ(seen, "2026-03-11T15:00:00Z");

  // Twice in one call: the first opens, the second refreshes.
  record("sync", {finding("report_late", "2026-03-01", "a"), finding("report_late", "2026-03-01", "b")});
  // Two findings of one kind and subject in one call keep one row, which holds the later message
  // "b". The total of 2 is this row plus the check row above.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'report_late' AND message = 'b'"), 1);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts"), 2);
}

TEST_F(AlertsTest, AKindFromAnotherSourceRecordsNothing) {
  // The first finding is one check raises, but the second, report_late, is not, so the call fails
  // as a whole.
  auto got = l_->RecordAlerts(bg_, "check", {finding("cae_used_up", "101"), finding("report_late", "2026-03-01")},
                              kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "alert kind \"report_late\" is not one check raises");
  got = l_->RecordAlerts(bg_, "check", {finding("no_such_kind", "x")}, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "alert kind \"no_such_kind\" is not one check raises");
  // No row at all: the valid cae_used_up finding that came first was not kept either.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts"), 0);
}

TEST_F(AlertsTest, ARunResolvesOnlyItsOwnStatesNoLongerFound) {
  // Seeds open alerts from three sources at kNow: five from check, two from sync and one from
  // outbox.
  record("check", {finding("cae_used_up", "101"), finding("cae_running_out", "111"), finding("cae_expiring", "111"),
                   finding("cae_leftover", "CAE 90260000001"), finding("certificate_expiring", "Ejemplo")});
  record("sync", {finding("report_late", "2026-03-01"), finding("cfe_rejected", "111 A-1")});
  record("outbox", {finding("exchange_failed", "sobre 3")});

  // An empty check run leaves the certificate's alert open when it did not look at it.
  auto st = LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) {
    // certificate_expiring is listed as not looked at. The empty run at one hour therefore
    // resolves the four CAE alerts it did not find and leaves this one open.
    const std::string_view unchecked[] = {"certificate_expiring"};
    return recordAlerts(bg_, tx, "check", {}, kNow + hours(1), unchecked);
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(open(), (std::vector<std::string>{"certificate_expiring Ejemplo", "report_late 2026-03-01",
                                              "cfe_rejected 111 A-1", "exchange_failed sobre 3"}));
  // The same empty run without the list resolves the certificate alert too.
  record("check", {}, kNow + hours(2));
  EXPECT_EQ(open(), (std::vector<std::string>{"report_late 2026-03-01", "cfe_rejected 111 A-1",
                                              "exchange_failed sobre 3"}));
  // Events stay open across runs of their source that do not find them.
  record("sync", {}, kNow + hours(3));
  record("outbox", {}, kNow + hours(3));
  EXPECT_EQ(open(), (std::vector<std::string>{"cfe_rejected 111 A-1", "exchange_failed sobre 3"}));
  // report_late, a state, was resolved by the sync run at kNow plus three hours, 18:00.
  // cfe_rejected and exchange_failed are events and stay open.
  std::string resolved;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT resolved_at FROM alerts WHERE kind = 'report_late'").Scan(resolved));
  EXPECT_EQ(resolved, "2026-03-10T18:00:00Z");

  // Found again after its resolution: a new row.
  record("check", {finding("cae_used_up", "101")}, kNow + hours(4));
  // A finding after its resolution opens a second row rather than reopening the first, so one of
  // the two cae_used_up rows is open.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'cae_used_up'"), 2);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'cae_used_up' AND resolved_at IS NULL"), 1);
}

// A rejection is found by the one run that got DGI's answer: a later run,
// however many, closes it only once it was told. Conditions close as soon
// as a run no longer finds them, told or not.
TEST_F(AlertsTest, ARejectionClosesOnlyOnceTold) {
  // report_late and envelope_known are states the next empty run resolves; the two rejections are
  // not resolved by it.
  record("sync", {finding("envelope_rejected", "S03 Certificado"), finding("report_rejected", "2026-03-01"),
                  finding("report_late", "2026-03-02"), finding("envelope_known", "sobre 4")});
  record("sync", {}, kNow + hours(1));
  record("sync", {}, kNow + hours(2));
  EXPECT_EQ(open(), (std::vector<std::string>{"envelope_rejected S03 Certificado", "report_rejected 2026-03-01"}));
  // Found again while open, it is the same alert.
  record("sync", {finding("report_rejected", "2026-03-01", "again")}, kNow + hours(3));
  // Found again while open, report_rejected refreshes its row instead of adding one.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'report_rejected'"), 1);

  // Both open rejections are due, having never been told. due[0] is envelope_rejected, as the open
  // list after the next run shows.
  auto due = l_->DueAlerts(bg_, kNow + hours(3), hours(24));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  ASSERT_TRUE(l_->MarkNotified(bg_, {(*due)[0].ID}, kNow + hours(3)));
  // Only envelope_rejected was marked, so only it closes. It closes at this run's time, 19:00, not
  // at the marking, so marking alone does not resolve a rejection.
  record("sync", {}, kNow + hours(4));
  EXPECT_EQ(open(), std::vector<std::string>{"report_rejected 2026-03-01"});
  std::string resolved;
  ASSERT_TRUE(db().QueryRow(bg_, "SELECT resolved_at FROM alerts WHERE kind = 'envelope_rejected'").Scan(resolved));
  EXPECT_EQ(resolved, "2026-03-10T19:00:00Z");
  // Once report_rejected is marked too, the next empty run closes it and nothing is left open.
  ASSERT_TRUE(l_->MarkNotified(bg_, {(*due)[1].ID}, kNow + hours(4)));
  record("sync", {}, kNow + hours(5));
  EXPECT_TRUE(open().empty());
}

TEST_F(AlertsTest, MarkingResolvesEventsAndRemindsOfStates) {
  // cfe_rejected is an event and report_late a state; both open at kNow.
  record("sync", {finding("cfe_rejected", "111 A-1"), finding("report_late", "2026-03-01")});
  auto due = l_->DueAlerts(bg_, kNow, hours(24));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].Audience, "both");
  EXPECT_EQ((*due)[0].OpenedAt, kNow);
  EXPECT_EQ((*due)[0].NotifiedAt, base::Time{});
  // due[0] is the event: audience both, opened at kNow, and a zero NotifiedAt since it was never
  // marked.
  const int64_t event = (*due)[0].ID, state = (*due)[1].ID;

  // Marking an empty list succeeds and changes nothing.
  ASSERT_TRUE(l_->MarkNotified(bg_, {}, kNow));
  // Marking resolves the event outright. The state is only stamped and stays open, with NotifiedAt
  // at kNow plus 30 seconds.
  ASSERT_TRUE(l_->MarkNotified(bg_, {event, state}, kNow + seconds(30)));
  EXPECT_EQ(open(), std::vector<std::string>{"report_late 2026-03-01"});
  auto stored = l_->OpenAlerts(bg_);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].NotifiedAt, kNow + seconds(30));

  // Due again exactly one interval after its marking, not a second sooner.
  for (auto [at, want] : {std::pair{kNow + seconds(30) + hours(24), 1u}, {kNow + seconds(29) + hours(24), 0u}}) {
    // With a 24-hour interval, the state is due again at kNow plus 24h30s and not at 24h29s.
    due = l_->DueAlerts(bg_, at, hours(24));
    ASSERT_TRUE(due);
    EXPECT_EQ(due->size(), want);
  }

  // Id 99 does not exist. The state comes first in the list, yet its NotifiedAt below is still
  // kNow plus 30 seconds, so the failing id undoes the whole marking.
  auto unknown = l_->MarkNotified(bg_, {state, 99}, kNow + hours(30));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "alert 99: sql: no rows in result set");
  stored = l_->OpenAlerts(bg_);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].NotifiedAt, kNow + seconds(30));
}

TEST_F(AlertsTest, ADryRunGivesTheAudiencesAndKeepsNothing) {
  // DryRun fills each finding's audience from the kind table (orvalia for cae_leftover) and
  // returns it, but stores nothing.
  auto got = l_->DryRun().RecordAlerts(bg_, "check", {finding("cae_leftover", "CAE 90260000001")}, kNow);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Alert{.Kind = "cae_leftover", .Subject = "CAE 90260000001", .Audience = "orvalia",
                              .Message = "m", .Notice = "n m"}));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts"), 0);
  // Pins the table's size, so adding or removing a kind must change this count.
  EXPECT_EQ(alertKinds().size(), 28u);
}

// ---- the daily check ----

// A self-signed certificate made by openssl, valid for 90 days from now.
struct madeCertificate {
  sign::X509Certificate cert;
  // The certificate's end as read from its DER, used to build instants relative to it.
  base::Time notAfter;
};

// Runs openssl to make an EC P-256 key and a self-signed DER certificate valid for 90 days in
// `dir`, then parses it and reads its notAfter. ASN1_TIME_to_tm counts years from 1900 and months
// from zero, hence the +1900 and +1. Failures are reported without stopping the test.
madeCertificate makeCertificate(const std::string& dir) {
  const std::string path = dir + "/cert.der";
  auto run = sys::RunProcess(base::Context::Background(),
                             {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", dir + "/key.pem", "-subj", "/O=Ejemplo/CN=Comercial Ejemplo S.A.",
                              "-days", "90", "-outform", "DER", "-out", path},
                             {});
  EXPECT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_status, 0) << run->err;
  std::ifstream in(path, std::ios::binary);
  std::stringstream der;
  der << in.rdbuf();
  auto cert = sign::X509Certificate::FromDER(der.str());
  EXPECT_TRUE(cert) << cert.error().message();
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &tm), 1);
  return {*cert, base::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0)};
}

class CheckTest : public AlertsTest {
 protected:
  // Sets a profile, since Check fails without one. Then adds three CAEs and the signed CFEs from
  // which the CAE alerts are computed.
  void SetUp() override {
    AlertsTest::SetUp();
    cfe::Issuer p;
    p.ruc = "211111110015";
    p.name = "Comercial Ejemplo S.A.";
    p.branch_code = 1;
    p.address = "Av. 18 de Julio 1234";
    p.city = "Montevideo";
    p.department = "Montevideo";
    ASSERT_TRUE(l_->SetProfile(bg_, p, kNow));
    // Type 101 gets numbers 1 to 3 and type 111 gets 1 to 450. Type 112 gets 1 to 50 under a CAE
    // that expired on 2026-01-31, before kNow.
    for (const cfe::CAE& c : {
             cfe::CAE{.id = "90260000001", .type = 101, .series = "A", .from = 1, .to = 3, .expires = "2027-12-31"},
             cfe::CAE{.id = "90260000002", .type = 111, .series = "A", .from = 1, .to = 450, .expires = "2027-12-31"},
             cfe::CAE{.id = "90260000003", .type = 112, .series = "A", .from = 1, .to = 50, .expires = "2026-01-31"},
         }) {
      ASSERT_TRUE(l_->AddCAE(bg_, c, kNow));
    }
    std::vector<testing::CFERow> rows;
    // 150 e-Facturas signed in the window, 300 numbers left.
    for (int n = 1; n <= 150; ++n) rows.push_back({.Type = 111, .Number = n, .SignedAt = kNow - hours(n)});
    // An e-Ticket signed exactly 30 Montevideo days before today: outside.
    rows.push_back({.Type = 101, .Number = 1, .SignedAt = kNow - kDays(30)});
    // The credit note's CAE expired with 40 numbers left.
    for (int n = 1; n <= 10; ++n) rows.push_back({.Type = 112, .Number = n, .SignedAt = kNow - kDays(60)});
    // Inserts the rows directly. 150 e-Facturas, one per hour back from kNow, leave 300 of 450.
    // One e-Ticket is exactly 30 days back. Ten credit notes use 1 to 10, leaving 11 to 50 unused.
    auto ids = testing::InsertCFEs(*l_, rows);
    ASSERT_TRUE(ids) << ids.error().message();
  }

  // Runs Check and lists its findings as "kind subject". A failure is reported and yields an empty
  // list.
  std::vector<std::string> check(const CheckOptions& opts) {
    auto got = l_->Check(bg_, opts);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    for (const Alert& a : got.value_or(std::vector<Alert>{})) out.push_back(a.Kind + " " + a.Subject);
    return out;
  }
};

TEST_F(CheckTest, FindsTheCAEsThatWillStopIssuing) {
  // With a 61-day horizon, all three CAE alerts hold, in the order leftover, running out, used up.
  auto got = l_->Check(bg_, {.Now = kNow, .Horizon = kDays(61)});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (Alert{.Kind = "cae_leftover",
                              .Subject = "CAE 90260000003",
                              .Audience = "orvalia",
                              .Message = "CAE 90260000003 (Nota de Crédito de e-Factura, series A) expired on "
                                         "2026-01-31 with 40 numbers unused, 11 to 50: tesk sync annuls them, or tesk "
                                         "cae annul",
                              .Notice = "La constancia (CAE) 90260000003 de Nota de Crédito de e-Factura venció el "
                                        "31/01/2026 con 40 números sin usar ni anular. tesk sync debería haberlos "
                                        "anulado: revisar que esté corriendo."}));
  // 150 e-Facturas over the last 30 days is 5 a day, so 300 numbers last 60 days, which is inside
  // the 61-day horizon.
  EXPECT_EQ((*got)[1].Kind, "cae_running_out");
  EXPECT_EQ((*got)[1].Subject, "111");
  EXPECT_EQ((*got)[1].Audience, "emisor");
  EXPECT_EQ((*got)[1].Message,
            "300 numbers of e-Factura left: about 60 days at the pace of the last 30; request a new CAE in DGI's portal");
  // Type 112's only CAE has expired. The new 112 CAE added below clears this alert.
  EXPECT_EQ((*got)[2].Kind + " " + (*got)[2].Subject, "cae_used_up 112");
  EXPECT_EQ(open(), (std::vector<std::string>{"cae_leftover CAE 90260000003", "cae_running_out 111",
                                              "cae_used_up 112"}));

  // A 30-day horizon: the running-out alert no longer holds and is resolved.
  EXPECT_EQ(check({.Now = kNow, .Horizon = kDays(30)}),
            (std::vector<std::string>{"cae_leftover CAE 90260000003", "cae_used_up 112"}));
  // 60 days is not within 30, so the running-out alert leaves the findings and is resolved in the
  // store.
  EXPECT_EQ(open(), (std::vector<std::string>{"cae_leftover CAE 90260000003", "cae_used_up 112"}));

  // An e-Ticket signed 29 days ago is inside the window: one a month, the
  // last number left lasts 30 days.
  ASSERT_TRUE(testing::InsertCFE(*l_, {.Type = 101, .Number = 2, .SignedAt = kNow - kDays(29)}));
  // Number 2 of type 101, at 29 days, puts one e-Ticket in the window, so number 3 lasts 30 days.
  // That is no alert at a 30-day horizon, but one at 31.
  EXPECT_EQ(check({.Now = kNow, .Horizon = kDays(30)}),
            (std::vector<std::string>{"cae_leftover CAE 90260000003", "cae_used_up 112"}));
  EXPECT_EQ(check({.Now = kNow, .Horizon = kDays(31)}),
            (std::vector<std::string>{"cae_leftover CAE 90260000003", "cae_running_out 101", "cae_used_up 112"}));

  // Annulled, the leftover is resolved; a new CAE covers the credit notes.
  ASSERT_TRUE(l_->AnnulUnused(bg_, "90260000003", "2026-03-10", "expired", false, kNow));
  // The leftover of CAE 90260000003 is annulled and a 112 CAE for 51 to 100 is added, so nothing
  // is found. With the 30-day horizon also dropping the 101 alert, every open alert is resolved.
  ASSERT_TRUE(l_->AddCAE(
      bg_, {.id = "90260000004", .type = 112, .series = "A", .from = 51, .to = 100, .expires = "2027-12-31"}, kNow));
  EXPECT_EQ(check({.Now = kNow, .Horizon = kDays(30)}), std::vector<std::string>{});
  EXPECT_EQ(open(), std::vector<std::string>{});
}

TEST_F(CheckTest, LooksAtTheCertificateWhenGivenOne) {
  const madeCertificate made = makeCertificate(dir_);
  // The horizon Check takes when CertificateHorizon is zero. Now is set exactly this far before
  // the end, and such an end raises no alert.
  const base::Duration horizon = kDays(60);
  // Ending exactly at now plus the horizon: no alert.
  EXPECT_EQ(check({.Now = made.notAfter - horizon, .Horizon = kDays(1), .Certificate = made.cert}),
            (std::vector<std::string>{"cae_leftover CAE 90260000003", "cae_used_up 112"}));

  // One second past the end with a 10-day horizon raises certificate_expiring as the last finding,
  // for both audiences, with the certificate's CN as subject.
  auto got = l_->Check(bg_, {.Now = made.notAfter + seconds(1), .Horizon = kDays(1), .Certificate = made.cert,
                             .CertificateHorizon = kDays(10)});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(got->empty());
  const Alert& cert = got->back();
  // The message gives the end as calendar::Day's text, and the notice gives it as dayMonthYear's.
  const std::string end = calendar::Day(made.notAfter);
  const std::string endDMY = duties::dayMonthYear(end);
  EXPECT_EQ(cert, (Alert{.Kind = "certificate_expiring",
                         .Subject = "Comercial Ejemplo S.A.",
                         .Audience = "both",
                         .Message = "the signing certificate Comercial Ejemplo S.A. expires on " + end +
                                    "; renew it with the certification authority and upload the new one",
                         .Notice = "El certificado digital con el que se firman los comprobantes (Comercial Ejemplo "
                                   "S.A.) vence el " + endDMY +
                                   ". Renovalo con quien lo emitió, que pide ir en persona, y subí el nuevo en el "
                                   "portal, en Configuración, Certificado."}));

  // Without a certificate its alert stays open; with one far from its end
  // it is resolved.
  check({.Now = made.notAfter + seconds(2), .Horizon = kDays(1)});
  // Without a certificate its kind is not checked, so the open alert survives the run.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'certificate_expiring' AND resolved_at IS NULL"),
            1);
  // Ninety days before the end is beyond the 60-day default, so this run resolves the alert.
  check({.Now = made.notAfter - kDays(90), .Horizon = kDays(1), .Certificate = made.cert});
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'certificate_expiring' AND resolved_at IS NULL"),
            0);
}

TEST_F(AlertsTest, CheckNeedsAProfile) {
  // AlertsTest sets no profile, so Check fails with ErrNoProfile.
  auto got = l_->Check(bg_, {.Now = kNow, .Horizon = kDays(30)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoProfile));
}

}  // namespace
}  // namespace tesk::ledger
