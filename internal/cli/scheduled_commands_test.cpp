// sync, check, alerts and notify run in-process on a testing ledger of the
// sample emisor: DGI and the central bank at an address that refuses every
// connection, the mail service a fake SES, the tesk API a fake, all on
// 127.0.0.1.
#include "internal/cli/scheduled_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/testing.hpp"
#include "internal/duties/duties.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/relay/exchange.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/filling_disk.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// The RUC of the sample emisor. The fixture's certificates name it in their serialNumber, the
// ledger's file name starts with it, and the tests that refuse a certificate for another RUC
// compare against it.
constexpr std::string_view kEmisor = "219999990016";
// Nothing listens there: every call is refused at once.
constexpr std::string_view kRefusing = "http://127.0.0.1:9";

// The DGI environment that deps() puts under the name "testing". Its three service URLs all lie
// under kRefusing, so every sobre, verdict query and padrón look-up that sync makes fails at
// connect. sync then lists them under `unavailable` (no answer), not under `refused`, as
// SyncWithoutAnswersListsWhatWaitsAndBuildsOnce checks.
dgi::Environment refusingDGI() {
  const std::string base(kRefusing);
  return {.name = "testing",
          .url = base + "/ePrueba/ws_eprueba",
          .query_url = base + "/ePrueba/ws_consultasPrueba",
          .rut_url = base + "/ePrueba/ws_personaGetActEmpresarialPrueba",
          .ruc = "219999830019",
          .test = true};
}

// The keys of a JSON object, in order.
std::vector<std::string> keys(const base::json::Value& v) {
  // Member names in the order the object holds them. The tests compare this with a full list, so
  // the order in which a result's ToJSON writes its fields is checked along with which fields are
  // present.
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members()) out.push_back(k);
  return out;
}

// Returns "" when the key is absent, so a missing field compares as an empty string instead of
// dereferencing null. That lets a check such as data("recorded") == "" prove a field was left out.
std::string field(const base::json::Value& v, std::string_view key) {
  const base::json::Value* f = v.Find(key);
  return f ? f->text() : "";
}

// Each test gets a fresh temporary folder holding a testing ledger of the sample emisor, plus a
// separate folder with that emisor's certificate installed. Every Run reads time and environment
// variables from the fixture at call time, so a test can move now_ or edit env_ between runs.
class ScheduledCommandsTest : public ::testing::Test {
 protected:
  // `reach`: who may reach the fixture's folder.
  explicit ScheduledCommandsTest(tesk::testing::TempDir::Reach reach = tesk::testing::TempDir::Reach::kThisUser)
      : dir_("tesk-scheduled-", reach) {}

  // The steps run in order. The ledger is created, then given the sample emisor. Next a
  // certificate is made whose serialNumber names that emisor's RUC and is installed into certs_
  // through a verifier that trusts it. p12_ keeps the same file so unsentTicket signs with the
  // installed key. A failed ASSERT here ends SetUp before any test body runs.
  void SetUp() override {
    auto made = ledger::Create(ledger_, "testing", created_);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(ledger::testing::SetSampleEmisor(*made, created_));
    certs::testing::CertSpec spec;
    spec.subject = {{"CN", "Ejemplo"}, {"serialNumber", "RUC" + std::string(kEmisor)}};
    sign::x509Ptr cert = certs::testing::MakeCert(spec);
    auto verifier = certs::testing::TrustingVerifier();
    p12_ = certs::testing::P12(cert.get());
    auto installed = certs::Replace(base::Context::Background(), certs_.path(), *verifier,
                                    {.RUC = std::string(kEmisor),
                                     .PKCS12 = p12_,
                                     .Password = certs::testing::kUploadPassword},
                                    created_, false);
    ASSERT_TRUE(installed) << installed.error().message();
    // This assignment replaces the whole map. The central bank endpoint points at the refusing
    // address, so every sync records its rates as unavailable. Tests that need other variables
    // either edit this map or replace it, as NotifyTest::SetUp does.
    env_ = {{"TESK_BCU_ENDPOINT", std::string(kRefusing) + "/bcu"}, {"TESK_CERT_PASSWORD", "subida"}};
  }

  // The profile of the sample emisor with `reports_since` and `alert_emails`.
  void setProfile(const std::string& reports_since, std::vector<std::string> alert_emails = {}) {
    // `reports_since` is the field sync needs: SyncNeedsTheFirstDayToReport runs without calling
    // this and gets profile_incomplete. `alert_emails` selects who receives the emisor's part of
    // notify's mails. When the list is empty, the notify tests show only the operators' mail going
    // out.
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    emisor.reports_since = reports_since;
    emisor.alert_emails = std::move(alert_emails);
    auto st = book->SetProfile(base::Context::Background(), emisor, created_);
    ASSERT_TRUE(st) << st.error().message();
  }

  // An e-Ticket of 2026-03-02 signed with the installed certificate, which
  // DGI must receive in a sobre.
  void unsentTicket() {
    // The CFE gets a CAE whose range covers its number and is signed with the key installed in
    // SetUp. Because it is inserted with MustSend, the first sync afterwards finds exactly one CFE
    // to enclose and reports envelopes_built as 1.
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    // 15:00 UTC. now_ is 12:00 UTC, which the alert lines show as 09:00 at offset -03:00. The
    // ticket is therefore signed two days before now_, at the same local time of day plus three
    // hours.
    const base::Time signed_at = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
    cfe::Document sale = cfe::samples::RepresentativeSales()[0].second;
    sale.issue_date = calendar::Day(signed_at);
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes = {cfe::CAE{.id = "90260000101", .type = cfe::ETicket, .series = "A", .from = 1, .to = 10000,
                            .expires = "2027-12-31"}};
    auto built = cfe::Build(sale, emisor, {.signed_at = signed_at});
    ASSERT_TRUE(built) << built.error().message();
    auto creds = sign::LoadPKCS12(p12_, certs::testing::kUploadPassword);
    ASSERT_TRUE(creds) << creds.error().message();
    auto signed_ = sign::SignCFE(built->xml, *creds);
    ASSERT_TRUE(signed_) << signed_.error().message();
    ASSERT_TRUE(ledger::testing::InsertCFE(*book, {.Type = sale.type,
                                                   .Series = sale.series,
                                                   .Number = sale.number,
                                                   .IssueDate = sale.issue_date,
                                                   .SignedAt = signed_at,
                                                   .Totals = built->totals,
                                                   .OverUI = built->over_ui_threshold,
                                                   .MustSend = true,
                                                   .XML = std::move(*signed_)}));
  }

  // A PKCS#12 file of the emisor's certificate valid from `from` to `to`
  // (of another subject when given).
  std::string p12(base::Time from, base::Time to, std::vector<std::pair<std::string, std::string>> subject = {}) {
    // By default the subject is the installed certificate's subject, so only the validity window
    // differs. When `subject` is given it replaces the whole subject, which is how the tests make
    // a certificate for another RUC or one that names no RUC.
    certs::testing::CertSpec spec;
    spec.subject = {{"CN", "Ejemplo"}, {"serialNumber", "RUC" + std::string(kEmisor)}};
    if (!subject.empty()) spec.subject = std::move(subject);
    spec.notBefore = from;
    spec.notAfter = to;
    // The serial counts up from serial_'s start of 10, so the first file is cert-11.p12. Each call
    // gets its own file name and its own certificate serial, and a later file never overwrites an
    // earlier one.
    spec.serial = ++serial_;
    sign::x509Ptr cert = certs::testing::MakeCert(spec);
    const std::string path = dir_.Join(base::Format("cert-%d.p12", serial_));
    std::ofstream(path, std::ios::binary) << certs::testing::P12(cert.get());
    return path;
  }

  // Built again for every Run. The `now` lambda captures `this` and reads now_ when called, and
  // SetEnvironment copies env_ as it is at that moment. So `now_ += ...` or an edit to env_
  // between two runs affects the second run.
  Dependencies deps() const {
    Dependencies d = DefaultDependencies();
    d.now = [this] { return now_; };
    d.environments["testing"] = refusingDGI();
    testing::SetEnvironment(d, env_);
    return d;
  }

  // Defaults to the server tool. Only AlertsThroughTheAPI passes Client(), because its alerts come
  // through the tesk API instead of a ledger file.
  testing::ToolRan Run(std::vector<std::string> args, const Tool& tool = Server()) const {
    return testing::RunToolRead(tool, deps(), args);
  }

  // tesk-server alerts --ledger on the fixture's ledger, as text.
  std::string alertsText() const { return Run({"alerts", "--ledger", ledger_, "-o", "text"}).out; }

  // The creation time of the ledger, the profile and the certificate install. It is kept apart
  // from now_, the time the commands see, which is fixed and moved by the tests.
  const base::Time created_ = certs::testing::Now();
  // 09:00 in Montevideo on 2026-03-04.
  base::Time now_ = base::FromCivil(2026, 3, 4, 12, 0, 0, 0, 0);
  tesk::testing::TempDir dir_;
  tesk::testing::TempDir certs_{"tesk-scheduled-certs-"};
  // Initialised from dir_, which works only because dir_ is declared above it: members are built
  // in declaration order, not in the order of the constructor's initialiser list.
  std::string ledger_ = dir_.Join(std::string(kEmisor) + ".testing.sqlite");
  std::map<std::string, std::string> env_;
  std::string p12_;  // the installed certificate
  long serial_ = 10;
};

// ---- sync ----

TEST_F(ScheduledCommandsTest, SyncFlagsAreCheckedBeforeTheLedger) {
  // No ledger exists at this path. The usage cases that use it still fail with a usage error,
  // which proves flags are checked before the ledger is opened. The last three cases pass the flag
  // checks and stop at ledger_not_found.
  const std::string missing = dir_.Join("210000000019.testing.sqlite");
  struct Case {
    std::vector<std::string> flags;
    std::string code, message, hint;
  };
  // The same message holds for no certificate flag at all and for both flags together. The first
  // case uses the real ledger and the second a missing one, so the flag check does not depend on
  // the ledger.
  const std::string neither = "give either --cert or --certs, not both nor neither";
  const std::string neitherHint = "pass --cert <file>, or --certs <dir> as the server's units do";
  const std::vector<Case> cases = {
      {{"--ledger", ledger_}, "usage", neither, neitherHint},
      {{"--ledger", missing}, "usage", neither, neitherHint},
      {{"--ledger", missing, "--cert", "a.p12", "--certs", "d"}, "usage", neither, neitherHint},
      {{"--ledger", missing, "--certs", "d", "--warn-before", "5x"}, "usage",
       R"(--warn-before "5x" is not a duration)", "e.g. --warn-before 6h"},
      {{"--ledger", missing, "--certs", "d", "--warn-before", "-1h"}, "usage",
       R"(--warn-before "-1h" is not a duration)", "e.g. --warn-before 6h"},
      {{"--ledger", missing, "--certs", "d", "--env", "staging"}, "usage", R"(unknown DGI environment "staging")",
       "use --env testing or --env production, or leave it out to take the ledger's"},
      // Accepted durations reach the ledger.
      {{"--ledger", missing, "--certs", "d", "--warn-before", "0"}, "ledger_not_found", "", ""},
      {{"--ledger", missing, "--certs", "d", "--warn-before", "90m"}, "ledger_not_found", "", ""},
      {{"--ledger", missing, "--certs", "d", "--warn-before", "1.5h"}, "ledger_not_found", "", ""},
  };
  // Each case's flags go after "sync". Only the usage cases check the exit status 2, the message
  // and the hint. The ledger_not_found cases check only the code, since those messages name the
  // missing file.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    const std::string line = base::Join(c.flags, " ");
    EXPECT_EQ(r.code(), c.code) << line << "\n" << r.out;
    if (c.code != "usage") continue;
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.message(), c.message) << line;
    EXPECT_EQ(r.errorText("hint"), c.hint) << line;
  }
}

// A ledger created for production needs the machine's consent before sync does anything else. The
// certificate path does not exist, yet the refusal comes first with exit status 7. When `--env
// testing` is given, the mismatch with the ledger's own environment is reported instead.
TEST_F(ScheduledCommandsTest, SyncOfAProductionLedgerNeedsTheMachinesConsentFirst) {
  const std::string prod = dir_.Join("210000000019.production.sqlite");
  ASSERT_TRUE(ledger::Create(prod, "production", created_));
  // The certificate's path is never looked at.
  auto refused = Run({"sync", "--ledger", prod, "--cert", dir_.Join("none.p12")});
  EXPECT_EQ(refused.status, 7) << refused.out;
  EXPECT_EQ(refused.code(), "production_disabled");
  EXPECT_EQ(refused.message(), "this machine is not set up to reach DGI Production, where every CFE has fiscal effect");

  auto other = Run({"sync", "--ledger", prod, "--cert", dir_.Join("none.p12"), "--env", "testing"});
  EXPECT_EQ(other.code(), "environment_mismatch") << other.out;
  EXPECT_EQ(other.message(), "the ledger belongs to DGI production, not testing");
}

// With DGI and the central bank both refusing connections, the first run builds the pending sobre
// but sends nothing. The second run builds nothing new, because the sobre is kept for the next
// send. A run without --alerts-ok stops at the open alerts.
TEST_F(ScheduledCommandsTest, SyncWithoutAnswersListsWhatWaitsAndBuildsOnce) {
  setProfile("2026-03-01");
  unsentTicket();
  auto first = Run({"sync", "--ledger", ledger_, "--certs", certs_.path(), "--alerts-ok"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // `data` holds every SyncResult field, in the declaration order of the struct. The lists appear
  // as [] even when empty instead of being left out.
  const base::json::Value data = *first.envelope().Find("data");
  EXPECT_EQ(keys(data), (std::vector<std::string>{"environment", "envelopes_built", "envelopes_sent",
                                                  "verdicts_new", "reports_sent", "unavailable", "refused",
                                                  "rates_recorded", "accepted", "answers_sent", "answers_failed",
                                                  "receptor_envelopes_built", "receptor_cfes_skipped",
                                                  "receptor_envelopes_sent", "receptor_envelopes_failed", "alerts"}));
  EXPECT_EQ(field(data, "environment"), "testing");
  EXPECT_EQ(first.data("envelopes_built"), "1");
  EXPECT_EQ(first.data("envelopes_sent"), "0");
  // Nothing reached DGI, so no report went out, and none of DGI's answers counts as a refusal. The
  // unanswered calls go to `unavailable` instead.
  EXPECT_EQ(first.data("reports_sent"), "[]");
  EXPECT_EQ(first.data("refused"), "[]");
  const auto& unavailable = data.Find("unavailable")->items();
  ASSERT_FALSE(unavailable.empty());
  // At least one unavailable entry must come from the central bank, marked by its "BCU rates: "
  // prefix. DGI's entries may sit beside it in any order.
  bool bank = false;
  for (const base::json::Value& u : unavailable) bank = bank || u.text().starts_with("BCU rates: ");
  EXPECT_TRUE(bank) << first.data("unavailable");
  // The days of March past their deadline are late.
  EXPECT_FALSE(data.Find("alerts")->items().empty()) << first.out;

  // The text form starts with the counts line and then the receptor line. The unavailable entries
  // are grouped by service, and the alerts follow as "ALERT" lines.
  auto second = Run({"sync", "--ledger", ledger_, "--certs", certs_.path(), "--alerts-ok", "-o", "text"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(second.out.starts_with(
      "0 sobres built, 0 sent, 0 new verdicts, reports received: 0, CFE received accepted: 0, answers to other "
      "emisores sent: 0 (0 failed)\n"
      "to receptors that are emisores: 0 sobres built, 0 sent (0 failed), 0 CFE that go to none\n"
      "no answer from "))
      << second.out;
  EXPECT_NE(second.out.find("\nno answer from the central bank (BCU), retried next run: BCU rates: "),
            std::string::npos)
      << second.out;
  // The central bank's entry is written under its own heading and never under DGI's, even though
  // both sets of entries share the `unavailable` list.
  EXPECT_EQ(second.out.find("no answer from DGI, retried next run: BCU"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("\nALERT "), std::string::npos) << second.out;

  // Without --alerts-ok the alerts end the run, the record in data.
  auto attention = Run({"sync", "--ledger", ledger_, "--certs", certs_.path()});
  EXPECT_EQ(attention.status, 4) << attention.out;
  EXPECT_EQ(attention.code(), "attention_needed");
  const base::json::Value attentionEnvelope = attention.envelope();
  const base::json::Value* alerts = attentionEnvelope.Find("data")->Find("alerts");
  ASSERT_TRUE(alerts && !alerts->items().empty()) << attention.out;
  EXPECT_EQ(attention.message(), base::Format("%d alerts, the first: %s", static_cast<int64_t>(alerts->items().size()),
                                              field(alerts->items()[0], "message")));
  EXPECT_EQ(attention.data("envelopes_built"), "0");
}

// No profile was set, so reports_since is empty. sync stops with status 4 and profile_incomplete
// before any work, and the envelope carries no `data` at all.
TEST_F(ScheduledCommandsTest, SyncNeedsTheFirstDayToReport) {
  auto r = Run({"sync", "--ledger", ledger_, "--certs", certs_.path()});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(r.code(), "profile_incomplete");
  EXPECT_NE(r.message().find("reports_since"), std::string::npos) << r.out;
  EXPECT_EQ(r.envelope().Find("data"), nullptr) << r.out;
}

// ---- check and alerts ----

// The mail service's part of what a run could not do: a mail it did not
// take goes on the next run; one that may have gone is held 50 minutes.
TEST(WriteSyncTest, ExchangeMailsSayWhatBecameOfThem) {
  // A SyncResult with only `unavailable` set, built by hand. Each entry starts with one of relay's
  // two exchange-mail prefixes. WriteSync turns each prefix into its own sentence: retry on the
  // next run for a mail the service did not take, and a 50-minute hold for one that may have gone.
  SyncResult r;
  r.unavailable = {std::string(relay::kExchangeMailUnavailable) + "sobre of RUC 219999990016 to a@p.example: SES 403",
                   std::string(relay::kExchangeMailMayHaveGone) + "sobre of RUC 219999990016 to b@p.example: no answer"};
  StringWriter w;
  WriteSync(w, r);
  EXPECT_THAT(w.str(), ::testing::HasSubstr(
                           "\nthe mail service took no exchange mail, retried next run: sobre of RUC 219999990016 to "
                           "a@p.example: SES 403\nan exchange mail may have gone, so it is held 50 minutes before it "
                           "goes again: sobre of RUC 219999990016 to b@p.example: no answer\n"));
}

// The defaults 30 and 60 show up in the message. Both values are reported even when only one is
// out of range, so the message does not depend on which flag was wrong.
TEST_F(ScheduledCommandsTest, CheckFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::string message, hint;
  };
  const std::vector<Case> cases = {
      {{"--days", "0"}, "--days and --cert-days must be 1 or more, got 0 and 60", ""},
      {{"--cert-days", "-3"}, "--days and --cert-days must be 1 or more, got 30 and -3", ""},
      {{"--cert", "a.p12", "--certs", "d"}, "--cert and --certs do not go together", "pass one of them"},
  };
  for (const Case& c : cases) {
    // The ledger does not exist. Each case fails with status 2 on its flags alone, so check
    // validates flags before it opens anything.
    std::vector<std::string> args = {"check", "--ledger", dir_.Join("none.testing.sqlite")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.errorText("hint"), c.hint);
  }
}

// A dry run reports what check finds without recording it. A real run records the same alerts,
// with the same output. A later check that no longer finds an alert closes it.
TEST_F(ScheduledCommandsTest, CheckRecordsWhatItFindsAndADryRunDoesNot) {
  EXPECT_EQ(Run({"check", "--ledger", ledger_, "-o", "text"}).out, "all well\n");
  EXPECT_EQ(alertsText(), "no open alerts\n");

  // The CAEs end on 2027-12-31, within 700 days.
  auto dry = Run({"check", "--ledger", ledger_, "--days", "700", "--dry-run"});
  EXPECT_EQ(dry.status, 4) << dry.out;
  EXPECT_EQ(dry.code(), "attention_needed");
  const base::json::Value dryEnvelope = dry.envelope();
  const base::json::Value* found = dryEnvelope.Find("data")->Find("alerts");
  ASSERT_TRUE(found && found->items().size() == 2) << dry.out;
  EXPECT_EQ(field(found->items()[0], "kind"), "cae_expiring");
  // A check alert has these five fields. It has no id and no opened_at, which only stored alerts
  // carry.
  EXPECT_EQ(keys(found->items()[0]), (std::vector<std::string>{"kind", "subject", "audience", "message", "notice"}));
  EXPECT_EQ(alertsText(), "no open alerts\n");

  // Recording changes nothing in the output: status and text match the dry run byte for byte.
  auto real = Run({"check", "--ledger", ledger_, "--days", "700"});
  EXPECT_EQ(real.status, dry.status);
  EXPECT_EQ(real.out, dry.out);

  // --alerts-ok turns the exit status into 0. The text form is one ALERT line per alert in the
  // order `data` lists them, the format writeAlerts uses.
  auto text = Run({"check", "--ledger", ledger_, "--days", "700", "--alerts-ok", "-o", "text"});
  EXPECT_EQ(text.status, 0);
  std::string want;
  for (const base::json::Value& a : found->items()) {
    want += base::Format("ALERT %s (%s): %s\n", field(a, "kind"), field(a, "subject"), field(a, "message"));
  }
  EXPECT_EQ(text.out, want);

  // Oldest first, never mailed.
  auto listed = Run({"alerts", "--ledger", ledger_});
  EXPECT_EQ(listed.status, 0) << listed.out;
  const base::json::Value listedEnvelope = listed.envelope();
  const auto& open = listedEnvelope.Find("data")->Find("alerts")->items();
  ASSERT_EQ(open.size(), 2u) << listed.out;
  EXPECT_EQ(keys(open[0]), (std::vector<std::string>{"id", "kind", "subject", "audience", "message", "notice",
                                                     "opened_at"}));
  EXPECT_EQ(listed.data("alerts").find("notified_at"), std::string::npos);
  std::string lines;
  for (const base::json::Value& a : open) {
    lines += base::Format("%s %s (%s), for %s, since 2026-03-04T09:00:00-03:00, not mailed yet: %s\n",
                          a.Find("id")->text(), field(a, "kind"), field(a, "subject"), field(a, "audience"),
                          field(a, "message"));
  }
  EXPECT_EQ(alertsText(), lines);
  EXPECT_EQ(open[0].Find("id")->text(), "1");
  EXPECT_EQ(open[1].Find("id")->text(), "2");

  // A later look within the CAEs' time closes them.
  EXPECT_EQ(Run({"check", "--ledger", ledger_, "-o", "text"}).out, "all well\n");
  EXPECT_EQ(alertsText(), "no open alerts\n");
}

// The alert check's help shows is the one check records for an e-Factura
// CAE with 120 numbers left after 180 e-Facturas in 30 days.
TEST_F(ScheduledCommandsTest, CheckExampleIsWhatCheckRecords) {
  // A ledger of the sample emisor with no CAE but this one.
  const std::string ledger = dir_.Join("check-example.testing.sqlite");
  {
    // A second ledger made only for this test, holding the sample emisor with its CAEs removed.
    // The one CAE added next is then the only thing check can find.
    auto made = ledger::Create(ledger, "testing", created_);
    ASSERT_TRUE(made) << made.error().message();
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    ASSERT_TRUE(made->SetProfile(base::Context::Background(), emisor, created_));
  }
  // Type 111, numbers 1 to 1000. This CAE is the subject of the alert, so the example's subject is
  // "111".
  auto added = Run({"cae", "add", "--ledger", ledger, "--id", "90260000002", "--type", "111", "--series", "A",
                    "--from", "1", "--to", "1000", "--expires", "2028-10-08"});
  ASSERT_EQ(added.status, 0) << added.out;
  {
    auto book = ledger::Open(ledger);
    ASSERT_TRUE(book) << book.error().message();
    std::vector<ledger::testing::CFERow> rows;
    // Rows 701 to 880 make 180 e-Facturas. The highest number used is 880, so 1000 - 880 leaves
    // 120 numbers. 180 in 30 days is 6 a day, and 120 / 6 gives the message's "about 20 days".
    for (int64_t n = 701; n <= 880; ++n) {
      // n % 29 runs from 0 to 28, so each row is signed between 0 and 28 days before now_. All 180
      // rows fall inside the last 30 days the pace is measured over.
      rows.push_back({.Type = cfe::EFactura, .Number = n, .SignedAt = now_ - std::chrono::hours(24 * (n % 29))});
    }
    ASSERT_TRUE(ledger::testing::InsertCFEs(*book, rows));
  }
  auto checked = Run({"check", "--ledger", ledger, "--alerts-ok"});
  ASSERT_EQ(checked.status, 0) << checked.out;
  const auto example = std::static_pointer_cast<const CheckResult>(CheckExample());
  // The example's alerts must serialise to exactly what the real check recorded. If CheckExample's
  // text drifts from what check produces, this comparison fails.
  EXPECT_EQ(checked.data("alerts"), base::json::Dump(*example->ToJSON().Find("alerts")));
  EXPECT_EQ(example->alerts.at(0).subject, "111");
  EXPECT_EQ(example->alerts.at(0).message,
            "120 numbers of e-Factura left: about 20 days at the pace of the last 30; request a new CAE in DGI's "
            "portal");
}

// The certificate is checked only when --cert is given. An expired one is an error with status 3.
// One ending in 20 days, inside the default --cert-days of 60, raises certificate_expiring. A
// check without --cert leaves that alert open, and one far from its end closes it.
TEST_F(ScheduledCommandsTest, CheckLooksAtTheCertificateOnlyWhenGivenOne) {
  const base::Duration day = std::chrono::hours(24);
  auto expired = Run({"check", "--ledger", ledger_, "--cert", p12(now_ - 30 * day, now_ - day)});
  EXPECT_EQ(expired.status, 3) << expired.out;
  EXPECT_EQ(expired.code(), "credentials_unusable");

  auto ending = Run({"check", "--ledger", ledger_, "--cert", p12(now_ - day, now_ + 20 * day)});
  EXPECT_EQ(ending.status, 4) << ending.out;
  EXPECT_NE(ending.data("alerts").find(R"("kind":"certificate_expiring")"), std::string::npos) << ending.out;

  // Without a certificate nothing is said of it, and its alert stays open.
  EXPECT_EQ(Run({"check", "--ledger", ledger_, "-o", "text"}).out, "all well\n");
  EXPECT_NE(alertsText().find(" certificate_expiring ("), std::string::npos) << alertsText();

  // Far enough from its end, it closes.
  auto fine = Run({"check", "--ledger", ledger_, "--cert", p12(now_ - day, now_ + 200 * day), "-o", "text"});
  EXPECT_EQ(fine.out, "all well\n");
  EXPECT_EQ(alertsText(), "no open alerts\n");
}

// For both sync and check, a certificate for another RUC and one naming no RUC are refused with
// status 3 and credentials_unusable. The follow-up sync with the installed certificate still
// builds the one sobre, which proves the refused runs built and signed nothing.
TEST_F(ScheduledCommandsTest, ACertificateSignsOnlyForItsOwnRUC) {
  setProfile("2026-03-01");
  unsentTicket();
  const base::Duration day = std::chrono::hours(24);
  const struct {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string message;
  } cases[] = {
      {{{"CN", "Otra S.A."}, {"serialNumber", "RUC211111110015"}},
       "the certificate is for RUC 211111110015, not " + std::string(kEmisor)},
      {{{"CN", "Juana Perez"}}, "certificate \"Juana Perez\" names no RUC"},
  };
  for (const auto& c : cases) {
    const std::string cert = p12(now_ - day, now_ + 200 * day, c.subject);
    for (auto args : {std::vector<std::string>{"sync", "--ledger", ledger_, "--cert", cert, "--alerts-ok"},
                      std::vector<std::string>{"check", "--ledger", ledger_, "--cert", cert}}) {
      auto r = Run(args);
      EXPECT_EQ(r.status, 3) << r.out;
      EXPECT_EQ(r.code(), "credentials_unusable") << r.out;
      EXPECT_EQ(r.message(), c.message);
    }
  }
  // Nothing was built or signed: the sobre is still to be made.
  auto own = Run({"sync", "--ledger", ledger_, "--certs", certs_.path(), "--alerts-ok"});
  EXPECT_EQ(own.data("envelopes_built"), "1") << own.out;
}

// The ledger is a testing one. Asking for production is a mismatch error, while asking for testing
// reads it normally.
TEST_F(ScheduledCommandsTest, AlertsOfALedgerOfAnotherEnvironment) {
  auto r = Run({"alerts", "--ledger", ledger_, "--env", "production"});
  EXPECT_EQ(r.code(), "environment_mismatch") << r.out;
  EXPECT_EQ(Run({"alerts", "--ledger", ledger_, "--env", "testing", "-o", "text"}).out, "no open alerts\n");
}

TEST_F(ScheduledCommandsTest, AlertsThroughTheAPI) {
  // The fake API returns one alert that has been mailed. The text line therefore says "mailed"
  // followed by notified_at, instead of "not mailed yet".
  FakeServer api([](const FakeRequest&) {
    return FakeResponse{200, "application/json",
                        R"({"ok":true,"data":{"alerts":[{"id":4,"kind":"report_late","subject":"2026-03-01",)"
                        R"("audience":"both","message":"the report of 2026-03-01 is late","notice":"Atrasado",)"
                        R"("opened_at":"2026-03-02T18:00:00-03:00","notified_at":"2026-03-02T19:00:00-03:00"}]}})"};
  });
  env_["TESK_SERVER"] = api.base_url();
  env_["TESK_TOKEN"] = "agent-token";
  // The alert is requested by RUC and environment, not by ledger. The request path carries the
  // RUC, and the environment goes in the Tesk-Environment header.
  auto r = Run({"alerts", "--ruc", "210000000019", "--env", "testing", "-o", "text"}, Client());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "4 report_late (2026-03-01), for both, since 2026-03-02T18:00:00-03:00, mailed 2026-03-02T19:00:00-03:00: "
            "the report of 2026-03-01 is late\n");
  const FakeRequest req = api.requests().at(0);
  EXPECT_EQ(req.path, "/v1/emisores/210000000019/alerts");
  EXPECT_EQ(req.Header("Tesk-Environment"), "testing");

  // No token and no saved login.
  env_.erase("TESK_TOKEN");
  // XDG_CONFIG_HOME points at an empty folder, so no saved login can be found. With no token
  // either, the run stops with status 7 before any request: the fake still counts one.
  env_["XDG_CONFIG_HOME"] = dir_.Join("config");
  auto out = Run({"alerts", "--ruc", "210000000019"}, Client());
  EXPECT_EQ(out.status, 7) << out.out;
  EXPECT_EQ(out.message(), "not logged in to the tesk API");
  EXPECT_EQ(api.requests().size(), 1u);
}

// ---- notify ----

TEST_F(ScheduledCommandsTest, NotifyRefusesWithoutMailSettingsBeforeAnyDatabase) {
  // Every variable a real notify needs. Each case below removes or blanks one of them. A list of
  // addresses made only of blanks and commas counts as no operators.
  const std::map<std::string, std::string> complete = {{"TESK_MAIL_FROM", "tesk@x.uy"},
                                                       {"TESK_OPS_EMAILS", "ops@x.uy"},
                                                       {"AWS_ACCESS_KEY_ID", "AKID"},
                                                       {"AWS_SECRET_ACCESS_KEY", "secret"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool dry_run = false;
  };
  auto without = [&](const std::string& key) {
    auto env = complete;
    env.erase(key);
    return env;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto env = complete;
    env[key] = value;
    return env;
  };
  const std::vector<Case> cases = {
      {"no operators but blanks", with("TESK_OPS_EMAILS", " , ,")},
      {"no sender", without("TESK_MAIL_FROM")},
      {"no sender in a dry run", without("TESK_MAIL_FROM"), true},
      {"no secret key", without("AWS_SECRET_ACCESS_KEY")},
      {"no key id", without("AWS_ACCESS_KEY_ID")},
  };
  // The ledger path does not exist. Each case fails with status 5 and mail_unconfigured before any
  // database is opened. The dry-run hint leaves out the two AWS variables, which a dry run does
  // not need.
  for (const Case& c : cases) {
    env_ = c.env;
    std::vector<std::string> args = {"notify", "--ledger", dir_.Join("none.testing.sqlite")};
    if (c.dry_run) args.push_back("--dry-run");
    auto r = Run(args);
    EXPECT_EQ(r.status, 5) << c.name << ": " << r.out;
    EXPECT_EQ(r.code(), "mail_unconfigured") << c.name;
    EXPECT_EQ(r.message(), "the mail settings are not in the environment") << c.name;
    EXPECT_EQ(r.errorText("hint"),
              c.dry_run ? "set TESK_MAIL_FROM to an address, such as \"Orvalia <no-reply@orvalia.example>\", and "
                          "TESK_OPS_EMAILS to the operators' addresses"
                        : "set TESK_MAIL_FROM to an address, such as \"Orvalia <no-reply@orvalia.example>\", "
                          "TESK_OPS_EMAILS to the operators' addresses, and AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY")
        << c.name;
  }
  // A duration that is zero, negative or unparseable is rejected with status 2 before the ledger
  // is read.
  for (const std::string bad : {"0", "-1h", "daily"}) {
    auto r = Run({"notify", "--ledger", ledger_, "--remind-every", bad});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.message(), base::Format("--remind-every %q is not a positive duration", bad));
    EXPECT_EQ(r.errorText("hint"), "e.g. --remind-every 24h");
  }
  // A dry run needs no AWS keys.
  env_ = without("AWS_ACCESS_KEY_ID");
  auto dry = Run({"notify", "--ledger", ledger_, "--dry-run", "-o", "text"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(dry.out, "no alerts due\n");
}

// Every NotifyTest starts with two CAE alerts open, neither mailed. The mail variables point at a
// fake SES. The operators' list mixes blanks and empty items and is read as two addresses.
class NotifyTest : public ScheduledCommandsTest {
 protected:
  // Every user may reach the folder: a test runs as another user.
  NotifyTest() : ScheduledCommandsTest(tesk::testing::TempDir::Reach::kEveryUser) {}

  void SetUp() override {
    ScheduledCommandsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01"));
    // Two CAE alerts, for the emisor.
    ASSERT_EQ(Run({"check", "--ledger", ledger_, "--days", "700", "--alerts-ok"}).status, 0);
    // This replaces env_ wholesale, so the central bank endpoint and certificate password from the
    // base SetUp are gone. notify uses neither.
    env_ = {{"TESK_MAIL_FROM", "tesk@x.uy"},
            {"TESK_OPS_EMAILS", " a@x.uy , ,b@x.uy,"},
            {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
            {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey},
            {"TESK_SES_ENDPOINT", ses_.endpoint()}};
  }

  // Returns -1 when the database cannot be opened or read, so a failure never passes for zero
  // events.
  int64_t opsEvents() const {
    auto db = opslog::DB::Open(ops_);
    EXPECT_TRUE(db) << db.error().message();
    auto events = db->Events(base::Context::Background(), base::Time{});
    EXPECT_TRUE(events);
    return events ? static_cast<int64_t>(events->size()) : -1;
  }

  // Records `alert` under `source` in the ledger, at now_.
  void recordAlert(std::string_view source, duties::Alert alert) {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    // The alert is recorded directly with the given source at now_, as a sync or deliver run
    // would, without running those commands.
    auto recorded = book->RecordAlerts(base::Context::Background(), source, {std::move(alert)}, now_);
    ASSERT_TRUE(recorded) << recorded.error().message();
  }

  notify::FakeSES ses_;
  std::string ops_ = dir_.Join("ops.sqlite");
};

// With no AWS keys, a dry run builds the mails without sending them. The profile sets no
// alert_emails, so the only mail goes to the two operators and carries both alerts. `recorded` is
// left out because it is 0.
TEST_F(NotifyTest, ADryRunShowsTheMailsAndChangesNothing) {
  env_.erase("AWS_ACCESS_KEY_ID");
  env_.erase("AWS_SECRET_ACCESS_KEY");
  const std::string before = alertsText();
  auto json = Run({"notify", "--ledger", ledger_, "--dry-run"});
  EXPECT_EQ(json.status, 0) << json.out;
  const base::json::Value jsonEnvelope = json.envelope();
  const auto& mails = jsonEnvelope.Find("data")->Find("mails")->items();
  ASSERT_EQ(mails.size(), 1u) << json.out;
  EXPECT_EQ(base::json::Dump(*mails[0].Find("to")), R"(["a@x.uy","b@x.uy"])");
  EXPECT_EQ(json.data("alerts"), "2");
  EXPECT_EQ(json.data("recorded"), "");
  EXPECT_EQ(json.data("dry_run"), "true");

  auto text = Run({"notify", "--ledger", ledger_, "--dry-run", "-o", "text"});
  // The dry-run text is "would mail to" followed by the addresses, the subject, a blank line and
  // the body of the mail that the JSON form listed.
  EXPECT_EQ(text.out, base::Format("would mail to a@x.uy, b@x.uy: %s\n\n%s\n", field(mails[0], "subject"),
                                   field(mails[0], "text")));
  EXPECT_TRUE(ses_.bodies().empty());
  EXPECT_EQ(alertsText(), before);

  // With --ops the operators' part is counted, not written.
  ASSERT_TRUE(opslog::DB::Open(ops_));
  // With --ops the operators' part is written to the operations database instead of mailed. In a
  // dry run it is neither written nor shown, so only "no alerts due" is printed.
  auto mirrored = Run({"notify", "--ledger", ledger_, "--ops", ops_, "--dry-run", "-o", "text"});
  EXPECT_EQ(mirrored.out, "no alerts due\n");
  EXPECT_EQ(opsEvents(), 0);
  EXPECT_EQ(alertsText(), before);
}

TEST_F(NotifyTest, TheOperatorsPartGoesToTheOperationsDatabase) {
  // The operators' part of both alerts goes into the operations database as two events, and
  // nothing is mailed. The alerts are still marked as mailed at now_, so the next run finds
  // nothing due.
  auto r = Run({"notify", "--ledger", ledger_, "--ops", ops_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.data("mails"), "[]");
  EXPECT_EQ(r.data("recorded"), "2");
  EXPECT_EQ(r.data("alerts"), "2");
  EXPECT_TRUE(ses_.bodies().empty());
  EXPECT_EQ(opsEvents(), 2);
  EXPECT_NE(alertsText().find(", mailed 2026-03-04T09:00:00-03:00: "), std::string::npos) << alertsText();
  EXPECT_EQ(Run({"notify", "--ledger", ledger_, "--ops", ops_, "-o", "text"}).out, "no alerts due\n");

  // The folder of the --ops path does not exist, which is its own error code.
  auto missing = Run({"notify", "--ledger", ledger_, "--ops", dir_.Join("gone/ops.sqlite")});
  EXPECT_EQ(missing.code(), "ops_directory_missing") << missing.out;
}

// Two runs at once mail an alert once: the second waits for the first and
// finds it mailed.
TEST_F(NotifyTest, TwoRunsAtOnceMailAnAlertOnce) {
  // The fake SES delays its answer, so both runs overlap while one mail is in flight. Exactly one
  // body reaches SES, and exactly one of the two runs prints "no alerts due": the run that waited
  // found the alerts already mailed.
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  ses_.answerAfter(300);
  testing::ToolRan first, second;
  std::thread other([&] { second = Run({"notify", "--ledger", ledger_, "-o", "text"}); });
  first = Run({"notify", "--ledger", ledger_, "-o", "text"});
  other.join();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(ses_.bodies().size(), 1u);
  // The two sides differ only when one output is "no alerts due" and the other is not. The check
  // therefore fails when both runs mailed or neither did.
  EXPECT_EQ(first.out == "no alerts due\n", second.out != "no alerts due\n") << first.out << second.out;
}

TEST_F(NotifyTest, ARefusedMailLeavesItsAlertsDue) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  // SES refuses the sender. The run exits with status 6 and mail_failed. The mail is listed under
  // `failed`, never under `mails`. `alerts` is 0 because a refused mail leaves its alerts due.
  ses_.answer(400, R"({"__type":"MessageRejected","message":"Email address is not verified."})");
  auto refused = Run({"notify", "--ledger", ledger_});
  EXPECT_EQ(refused.status, 6) << refused.out;
  EXPECT_EQ(refused.code(), "mail_failed");
  EXPECT_EQ(refused.errorText("hint"),
            "the sender is not an identity SES may send from: verify its domain in SES, or correct TESK_MAIL_FROM or "
            "the profile's mail_from; the alerts are mailed on the next run");
  // The refused mail is listed apart, never as mailed.
  EXPECT_EQ(refused.data("mails"), "[]");
  EXPECT_NE(refused.data("failed").find(R"("to":["avisos@empresa.uy"])"), std::string::npos) << refused.out;
  EXPECT_NE(refused.data("failed").find(R"("reason":"SES 400: )"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.data("alerts"), "0");
  // Still refused, the next run tries the same mail again, and its text starts with FAILED and
  // contains "mailed" nowhere.
  auto text = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(text.status, 6);
  EXPECT_TRUE(text.out.starts_with("FAILED to avisos@empresa.uy: Facturación electrónica de ")) << text.out;
  EXPECT_EQ(text.out.find("mailed"), std::string::npos) << text.out;

  // Once SES accepts, the next run five minutes later sends one more body. From then on the alerts
  // wait out --remind-every. An hour later, with a 30-minute interval, the same mail goes again
  // with identical text.
  ses_.answer(200, "");
  const size_t tried = ses_.bodies().size();
  now_ += std::chrono::minutes(5);
  auto sent = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_TRUE(sent.out.starts_with("mailed to avisos@empresa.uy: ")) << sent.out;
  EXPECT_EQ(ses_.bodies().size(), tried + 1);
  // Mailed now, they wait --remind-every before going again.
  EXPECT_EQ(Run({"notify", "--ledger", ledger_, "-o", "text"}).out, "no alerts due\n");
  now_ += std::chrono::hours(1);
  EXPECT_EQ(Run({"notify", "--ledger", ledger_, "--remind-every", "30m", "-o", "text"}).out,
            sent.out);
}

// An address of alert_emails recorded before the address rule refused it
// stops no mail to the good one, and the run names it with its mend.
TEST_F(NotifyTest, AnAlertAddressMailCannotCarryIsLeftOutAndNamed) {
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book) << book.error().message();
    cfe::Issuer emisor = cfe::samples::Emisor();
    emisor.caes.clear();
    emisor.reports_since = "2026-03-01";
    emisor.alert_emails = {"avisos@empresa.uy", "juan.@cliente.example"};
    ASSERT_TRUE(ledger::testing::InsertProfile(*book, emisor, created_));
  }
  auto r = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string line =
      R"(left out juan.@cliente.example: "juan.@cliente.example": the part before the @ is not ASCII letters, )"
      R"(digits and the signs !#$%&'*+-/=?^_`{|}~ between single dots: it ends with a dot; correct alert_emails )"
      "with tesk profile set\n";
  EXPECT_TRUE(r.out.starts_with("mailed to avisos@empresa.uy: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(line)) << r.out;
  ASSERT_EQ(ses_.bodies().size(), 1u);
  EXPECT_NE(ses_.bodies()[0].find(R"("ToAddresses":["avisos@empresa.uy"])"), std::string::npos) << ses_.bodies()[0];
  EXPECT_EQ(Run({"notify", "--ledger", ledger_, "-o", "text"}).out, "no alerts due\n" + line);
  // 25 hours passes the default reminder interval, so the alerts are due again and the JSON form
  // lists the left-out address under left_out.
  now_ += std::chrono::hours(25);
  auto json = Run({"notify", "--ledger", ledger_});
  EXPECT_EQ(json.data("left_out"),
            R"([{"address":"juan.@cliente.example","reason":"\"juan.@cliente.example\": the part before the @ is )"
            R"(not ASCII letters, digits and the signs !#$%&'*+-/=?^_`{|}~ between single dots: it ends with a dot"}])");
  // A refusal that is the mail's own is told by its addresses, not as SES's.
  ses_.answer(400, R"({"message":"Illegal address"})", "BadRequestException");
  now_ += std::chrono::hours(25);
  auto refused = Run({"notify", "--ledger", ledger_});
  EXPECT_EQ(refused.code(), "mail_failed");
  EXPECT_EQ(refused.errorText("hint"),
            "SES refused the mail to avisos@empresa.uy for its addresses: correct the one its error names, in the "
            "emisor's alert_emails with tesk-server profile set or in TESK_OPS_EMAILS; the alerts are mailed on the "
            "next run");
}

// A mail SES answered 200 {} (no MessageId) may have gone: its alerts, an
// operators' one among them, count as mailed, so a second notify at once
// mails nothing again, and the reminder carries them. Nothing reads "not
// sent"; the failure stays mail_failed.
TEST_F(NotifyTest, AMailThatMayHaveGoneIsNotMailedAgainAtOnce) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  // A third alert, for the operators, beside the emisor's two. It is recorded directly with the
  // monthly source.
  ASSERT_NO_FATAL_FAILURE(recordAlert("monthly", *duties::MonthlyMailFailed("2026-02", 3, "SES 500")));
  // SES answers 200 with an empty object, so there is no MessageId. Both mails count as ones that
  // may have gone. The run fails with status 6, while all three alerts count as mailed.
  ses_.answer(200, "{}");
  auto first = Run({"notify", "--ledger", ledger_});
  EXPECT_EQ(first.status, 6) << first.out;
  EXPECT_EQ(first.code(), "mail_failed");
  EXPECT_EQ(first.message(), "mail may have gone: SES answer: no MessageId; SES answer: no MessageId");
  EXPECT_EQ(first.errorText("hint"),
            "the answer did not come from SES, or was cut: check TESK_SES_ENDPOINT (set here in place of the region's "
            "SES address; unset, mail goes to the region's) and any proxy between the host and SES; the mail may "
            "have gone; its alerts count as mailed and go again with the reminder, "
            "--remind-every later");
  EXPECT_EQ(first.data("alerts"), "3");
  EXPECT_NE(first.data("failed").find(R"("to":["a@x.uy","b@x.uy"],"subject":"tesk 219999990016: El resumen de )"),
            std::string::npos)
      << first.out;

  // Because the alerts count as mailed, a run straight afterwards sends nothing and SES still
  // holds just the two bodies.
  auto again = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "no alerts due\n");
  EXPECT_EQ(ses_.bodies().size(), 2u);

  // The reminder carries them; told in text, a day later.
  now_ += std::chrono::hours(24);
  auto reminded = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(reminded.status, 6);
  EXPECT_TRUE(reminded.out.starts_with("MAY HAVE GONE to avisos@empresa.uy: Facturación electrónica de "))
      << reminded.out;
  EXPECT_NE(reminded.out.find("\nMAY HAVE GONE to a@x.uy, b@x.uy: tesk 219999990016: El resumen de 2026-02 para el "
                              "contador no se pudo mandar 3 veces; se sigue intentando en cada corrida (SES answer: "
                              "no MessageId)\n"),
            std::string::npos)
      << reminded.out;
  EXPECT_NE(reminded.err.find("may have gone"), std::string::npos) << reminded.err;
  EXPECT_EQ((reminded.out + reminded.err).find("not sent"), std::string::npos) << reminded.out << reminded.err;
  EXPECT_EQ(ses_.bodies().size(), 4u);
}

// A one-off event's alert (a CFE DGI rejected) whose only mail may have
// gone is stamped but stays open, so alerts lists it and the reminder
// comes; a mail SES confirms closes it.
TEST_F(NotifyTest, AnEventWhoseMailMayHaveGoneStaysOpen) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  // A one-off event alert. Its mail may have gone, so it is stamped as mailed but stays open in
  // the listing until a mail is confirmed.
  ASSERT_NO_FATAL_FAILURE(recordAlert(
      "sync", {"cfe_rejected", "e-Factura A-3", "rejected", "DGI rechazó la e-Factura A-3. Emitila de nuevo."}));
  ses_.answer(200, "{}");
  // With --ops, only the emisor's part goes to SES. The operators' part goes to the database,
  // which is why two bodies reach SES across both runs.
  auto first = Run({"notify", "--ledger", ledger_, "--ops", ops_});
  EXPECT_EQ(first.code(), "mail_failed") << first.out;
  EXPECT_EQ(first.data("failed").find(R"("may_have_gone":true)") != std::string::npos, true) << first.out;
  EXPECT_NE(alertsText().find("cfe_rejected"), std::string::npos) << alertsText();
  EXPECT_EQ(Run({"notify", "--ledger", ledger_, "--ops", ops_, "-o", "text"}).out, "no alerts due\n");

  ses_.answer(200, "");
  now_ += std::chrono::hours(24);
  auto reminded = Run({"notify", "--ledger", ledger_, "--ops", ops_, "-o", "text"});
  EXPECT_EQ(reminded.status, 0) << reminded.out << reminded.err;
  EXPECT_EQ(ses_.bodies().size(), 2u);
  EXPECT_EQ(alertsText().find("cfe_rejected"), std::string::npos) << alertsText();
}

// notify --ops stopped by SIGTERM while SES holds the emisor's mail names
// it as one that may have gone, and a run at once mails the emisor nothing
// again; the operators' part is mirrored all the same.
TEST_F(NotifyTest, AStopWhileSESHoldsTheEmisorsMailSendsItOnce) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  const base::Context ctx = base::Context::Background().WithCancel();
  std::promise<void> ended;
  // On the emisor's mail, the handler cancels the run as if by SIGTERM and then blocks until
  // `ended` is set, which happens only after the run has returned. SES gives no answer while the
  // run is alive, so the cancellation is what ends the run.
  ses_.onMail([&ctx, gone = ended.get_future().share()](size_t) {
    ctx.CancelBySignal(SIGTERM);
    gone.wait();
  });
  const std::vector<std::string> args{"notify", "--ledger", ledger_, "--ops", ops_};
  const testing::ToolRan stopped = testing::RunToolRead(Server(), deps(), args, {}, ctx);
  // Releasing the handler before clearing it lets the blocked SES thread finish, so the next run
  // does not find the fake SES still held.
  ended.set_value();
  ses_.onMail(nullptr);
  // The stop is reported as internal, with the emisor's mail listed as one that may have gone.
  // Both alerts count as mailed, so the run straight after sends the emisor nothing.
  EXPECT_EQ(stopped.code(), "internal") << stopped.out;
  EXPECT_THAT(stopped.message(), ::testing::StartsWith("mail may have gone: "));
  EXPECT_THAT(stopped.errorText("hint"),
              ::testing::StartsWith("the command was stopped by SIGTERM; its alerts count as mailed and go again "
                                    "with the reminder"));
  EXPECT_NE(stopped.data("failed").find(R"("to":["avisos@empresa.uy"])"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.data("failed").find(R"("may_have_gone":true)"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.data("alerts"), "2");

  auto again = Run({"notify", "--ledger", ledger_, "--ops", ops_, "-o", "text"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "no alerts due\n");
  EXPECT_EQ(ses_.bodies().size(), 1u);
}

// Five times notify stopped by SIGTERM once SES answered the emisor's
// mail, then run again at once: the emisor got each alert once. The stop
// lands as SES answers the emisor's mail, or later, as the operators'
// mail is marked and about to go; neither is a refusal, so nothing the
// emisor had goes to it again, and the one-off alert the operators were
// not told stays open for the reminder.
TEST_F(NotifyTest, FiveStopsAfterTheEmisorsAnswerMailTheEmisorEachAlertOnce) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  // Each round records a new delivery_failed alert and stops one notify. Odd rounds cancel as SES
  // answers the emisor's mail. Even rounds cancel at the ledger's second commit, which is the mark
  // on the operators' mail.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const bool at_the_answer = i % 2 == 1;
    ASSERT_NO_FATAL_FAILURE(recordAlert("deliver", {"delivery_failed", base::Format("e-Ticket A-%d", i),
                                                    "delivery failed: 550",
                                                    base::Format("No pudimos entregar el e-Ticket A-%d.", i)}));
    const base::Context ctx = base::Context::Background().WithCancel();
    int commits = 0;
    std::optional<tesk::testing::CommitFaultGuard> stop;
    if (at_the_answer) {
      ses_.onMail([&ctx](size_t) { ctx.CancelBySignal(SIGTERM); });
    } else {
      // The second commit on the ledger is the operators' mail's mark.
      stop.emplace([&](const std::string& file) {
        // Returns SQLITE_OK, so the commit itself goes through. The guard only counts commits on
        // the ledger file and cancels the run at the second one.
        if (file.ends_with(".testing.sqlite") && ++commits == 2) ctx.CancelBySignal(SIGTERM);
        return SQLITE_OK;
      });
    }
    const size_t before = ses_.bodies().size();
    const testing::ToolRan stopped =
        testing::RunToolRead(Server(), deps(), {"notify", "--ledger", ledger_}, {}, ctx);
    ses_.onMail(nullptr);
    stop.reset();
    EXPECT_EQ(stopped.code(), "internal") << stopped.out;
    EXPECT_THAT(stopped.errorText("hint"), ::testing::StartsWith("the command was stopped by SIGTERM")) << stopped.out;
    // No `failed` entry may carry may_have_gone false. A stop is never reported as a refusal that
    // would send the emisor's mail again.
    EXPECT_EQ(stopped.data("failed").find(R"("may_have_gone":false)"), std::string::npos) << stopped.out;
    // The operators' mail, never handed to SES, is named as not sent.
    EXPECT_THAT(stopped.data("not_sent"), ::testing::StartsWith(R"([{"to":["a@x.uy","b@x.uy"],"subject":"tesk )"));
    EXPECT_EQ(ses_.bodies().size(), before + 1);

    // One minute later nothing is due. The emisor's alerts count as mailed, and the operators'
    // mail is held. The extra four minutes keep the rounds apart in time.
    now_ += std::chrono::minutes(1);
    auto again = Run({"notify", "--ledger", ledger_, "-o", "text"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out, "no alerts due\n");
    now_ += std::chrono::minutes(4);
  }
  // Each e-Ticket's alert must appear in exactly one body to the emisor across all stops and
  // reruns.
  for (int i = 1; i <= 5; ++i) {
    int mails = 0;
    for (const std::string& body : ses_.bodies()) {
      if (body.find("avisos@empresa.uy") != std::string::npos &&
          body.find(base::Format("e-Ticket A-%d.", i)) != std::string::npos) {
        ++mails;
      }
    }
    EXPECT_EQ(mails, 1) << "e-Ticket A-" << i;
  }
  // The operators were not told yet: the reminder brings them to both.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_NE(alertsText().find(base::Format("delivery_failed (e-Ticket A-%d)", i)), std::string::npos) << alertsText();
  }
  // After 24 hours the reminder finally brings the five alerts to the operators in one mail, and
  // all of them close.
  now_ += std::chrono::hours(24);
  auto reminded = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(reminded.status, 0) << reminded.out << reminded.err;
  EXPECT_THAT(reminded.out, ::testing::HasSubstr("\nmailed to a@x.uy, b@x.uy: tesk 219999990016: 5 avisos\n"));
  EXPECT_EQ(alertsText().find("delivery_failed"), std::string::npos) << alertsText();
}

// A full disk when the record after SES's answers is written: the failure
// names both mails, says they are held, and its hint's mend mails neither
// again; a ledger another writer held at the record is waited for and
// said once on standard error.
TEST_F(NotifyTest, TheRecordAfterTheAnswersFailsOrWaitsAndNothingGoesTwice) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  ASSERT_NO_FATAL_FAILURE(recordAlert("deliver", {"delivery_failed", "e-Ticket A-12", "delivery failed: 550",
                                                  "No pudimos entregar el e-Ticket A-12."}));
  int commits = 0;
  std::optional<tesk::testing::CommitFaultGuard> disk;
  // Commits one and two are the marks on the two mails. Every commit from the third on fails as a
  // full disk, so the record written after SES's answers is what fails.
  disk.emplace([&](const std::string& file) {
    if (!file.ends_with(".testing.sqlite")) return SQLITE_OK;
    return ++commits >= 3 ? SQLITE_FULL : SQLITE_OK;  // the two marks go, the record does not
  });
  auto full = Run({"notify", "--ledger", ledger_});
  disk.reset();
  // The failure names both mails and says they went or may have gone. Its hint promises nothing is
  // mailed again before --remind-every ends, and the rerun shows that: SES still holds only two
  // bodies.
  EXPECT_EQ(full.code(), "internal") << full.out;
  EXPECT_EQ(full.message(),
            "the emisor's mail to avisos@empresa.uy and the operators' mail to a@x.uy, b@x.uy went or may have gone, "
            "and the record of it could not be written: database or disk is full");
  EXPECT_THAT(full.errorText("hint"),
              ::testing::EndsWith(" is full: free space on it, then run the same command again: the alerts of the "
                                  "mails that went or may have gone stay marked as mailed, and none of them is mailed "
                                  "again before --remind-every ends"));
  EXPECT_EQ(ses_.bodies().size(), 2u);
  auto again = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(again.out, "no alerts due\n") << again.err;
  EXPECT_EQ(ses_.bodies().size(), 2u);

  // Busy once at the record: it waits, says so once, and ends well.
  now_ += std::chrono::hours(25);
  commits = 0;
  // Only the third commit returns busy, once. The record waits and then succeeds. The wait is
  // written on standard error as a single RecordWaitLine, and the run ends with status 0.
  disk.emplace([&](const std::string& file) {
    if (!file.ends_with(".testing.sqlite")) return SQLITE_OK;
    return ++commits == 3 ? SQLITE_BUSY : SQLITE_OK;
  });
  auto waited = Run({"notify", "--ledger", ledger_, "-o", "text"});
  disk.reset();
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_EQ(ses_.bodies().size(), 4u);
  EXPECT_EQ(waited.err, sys::RecordWaitLine({.file = ledger_,
                                             .message = "the emisor's mail to avisos@empresa.uy and the operators' "
                                                        "mail to a@x.uy, b@x.uy"}) +
                            "\n");
  EXPECT_EQ(Run({"notify", "--ledger", ledger_, "-o", "text"}).out, "no alerts due\n");
}

// A disk that fills while SES holds the answer to the emisor's mail, and
// stays full, whether it holds the ledger or, with --ops, the operations
// file: the mail is held; four runs after each hold on the full disk send
// nothing and say what was due and not sent and which disk to free; once
// space is freed each mail goes once more in all. The disk is a small
// tmpfs (as root), or the seams that stand for one.
class NotifyOnAFullDiskTest : public NotifyTest,
                              public ::testing::WithParamInterface<bool> {};  // a small disk, else the seams

// Each case uses a fresh folder, disk and fake SES, and starts again from the same now_. SES fills
// the disk as soon as it receives a mail, so the record after its answer cannot be written.
TEST_P(NotifyOnAFullDiskTest, ThatStaysFullMailsEachAlertOnceMore) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  // Beside the emisor's two, one for the operators too.
  ASSERT_NO_FATAL_FAILURE(recordAlert("deliver", {"delivery_failed", "e-Ticket A-12", "delivery failed: 550",
                                                  "No pudimos entregar el e-Ticket A-12."}));
  struct Case {
    std::string name;
    bool ops;
    bool ledger_on_disk;  // else the operations file is
    size_t mails;         // SES takes in all
  };
  // Without --ops, SES receives the emisor's mail twice and the operators' mail once, 3 bodies in
  // all. With --ops, the operators' part goes to the database, so only the emisor's 2 bodies reach
  // SES.
  const Case cases[] = {
      {"without --ops", false, true, 3},
      {"--ops, the ledger on the disk", true, true, 2},
      {"--ops, the operations file on the disk", true, false, 2},
  };
  const base::Time start = now_;
  const std::string fixture = ledger_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start;
    tesk::testing::TempDir folder("tesk-full-disk-");
    tesk::testing::FillingDisk disk(GetParam(), folder.path());
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    notify::FakeSES ses;
    env_["TESK_SES_ENDPOINT"] = ses.endpoint();
    // Reset on each case because the previous case may have left ledger_ pointing at a copy on its
    // disk.
    ledger_ = fixture;
    // `&c - cases` is the index of the case, 0 to 2, so each case gets its own operations file.
    std::string ops = dir_.Join(base::Format("ops-%d.sqlite", &c - cases));
    if (c.ledger_on_disk) {
      ledger_ = disk.Join(std::string(kEmisor) + ".testing.sqlite");
      auto book = ledger::Open(fixture);
      ASSERT_TRUE(book) << book.error().message();
      // The disk-held ledger is a copy of the fixture's, carrying the same three open alerts.
      ASSERT_TRUE(book->CopyTo(base::Context::Background(), ledger_));
    } else {
      ops = disk.Join("ops.sqlite");
    }
    const std::string full = c.ledger_on_disk ? ledger_ : ops;
    std::vector<std::string> args{"notify", "--ledger", ledger_, "--remind-every", "1h"};
    if (c.ops) args.insert(args.end(), {"--ops", ops});
    ses.onMail([&disk](size_t) { disk.Fill(); });
    disk.NextRun();
    const auto first = Run(args);
    EXPECT_EQ(first.code(), "internal") << first.out;
    EXPECT_THAT(first.message(), ::testing::StartsWith("the emisor's mail to avisos@empresa.uy went or may have "
                                                       "gone, and the record of it could not be written: "));
    args.insert(args.end(), {"-o", "text"});
    for (int hold = 1; hold <= 4; ++hold) {
      SCOPED_TRACE(hold);
      // 61 minutes passes the 1h reminder interval, so the alerts are due again at each hold. Yet
      // while the disk stays full, each run sends nothing, exits with status 1, and names the file
      // whose disk must be freed.
      now_ += std::chrono::minutes(61);
      disk.NextRun();
      const auto held = Run(args);
      EXPECT_EQ(held.status, 1) << held.out << held.err;
      EXPECT_THAT(held.out, ::testing::StartsWith("NOT SENT to avisos@empresa.uy: Facturación electrónica de "));
      EXPECT_THAT(held.out, ::testing::HasSubstr(" (the disk holding " + full + " has "));
      EXPECT_THAT(held.err, ::testing::HasSubstr("\nhint: the disk holding " + full +
                                                 " is full: free space on it, then run the same command again"));
    }
    disk.Free();
    now_ += std::chrono::minutes(61);
    disk.NextRun();
    // After freeing the disk, each mail goes once more. A run a minute later finds nothing due,
    // and the emisor's address has received exactly two bodies: the one held and this one.
    const auto freed = Run(args);
    EXPECT_EQ(freed.status, 0) << freed.out << freed.err;
    now_ += std::chrono::minutes(1);
    EXPECT_EQ(Run(args).out, "no alerts due\n");
    size_t to_emisor = 0;
    for (const std::string& body : ses.bodies()) {
      to_emisor += base::json::Parse(body)->Find("Destination")->Find("ToAddresses")->items().at(0).text() ==
                   "avisos@empresa.uy";
    }
    EXPECT_EQ(to_emisor, 2u) << "the emisor got its alerts " << to_emisor << " times";
    EXPECT_EQ(ses.bodies().size(), c.mails);
  }
}

// The parameter is true for a real small disk and false for the seams. Each gets a readable name
// in the test list.
INSTANTIATE_TEST_SUITE_P(Disks, NotifyOnAFullDiskTest, ::testing::Bool(),
                         [](const auto& small) { return small.param ? "SmallDisk" : "Seams"; });

// notify --ops by a user who may write the ledger but only read the
// operations database is refused before any mail, as a user who may only
// read the ledger is; its dry run still shows what it would do. As root,
// a child takes such a user.
TEST_F(NotifyTest, AUserWhoMayOnlyReadTheOperationsDatabaseMailsNothing) {
  // Running the tool as another user needs root, so the test is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user needs root";
  constexpr uid_t kUser = 1;
  constexpr gid_t kGroup = 65534;
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  // Its writer has it open: SQLite's files beside it are there, readable.
  auto writer = opslog::DB::Open(ops_);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->Events(base::Context::Background(), base::Time{}));
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(::chmod((ops_ + suffix).c_str(), 0644), 0) << suffix;
  // The folder is opened to everyone so the other user can reach the ledger and create files
  // beside it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = ledger_ + suffix;
    // The -wal and -shm files may not exist yet, so only the files present are handed to the other
    // user, making the ledger writable by that user.
    if (::access(file.c_str(), F_OK) == 0) {
      ASSERT_EQ(::chown(file.c_str(), kUser, kGroup), 0) << file;
    }
  }
  ASSERT_EQ(::chmod(ops_.c_str(), 0644), 0);
  // Returns "0" on success, otherwise the status, message and hint, so one comparison checks all
  // three.
  const auto runs = [&](std::vector<std::string> args) {
    return tesk::testing::AsUser(kUser, kGroup, [&] {
      testing::ToolRan r = Run(std::move(args));
      if (r.status == 0) return std::string("0");
      return base::Format("%d %s\nhint: %s", r.status, r.message(), r.errorText("hint"));
    });
  };
  // Told to share it through a group made for its users, never others'
  // permission, and through no symbolic link.
  const std::string user = sys::UserName(kUser);
  const std::string ops = base::ShellWord(ops_);
  // The refusal comes before any mail and its hint spells out how to share write access through a
  // dedicated group. Then the dry run succeeds, and a run without --ops mails as usual.
  EXPECT_EQ(runs({"notify", "--ledger", ledger_, "--ops", ops_}),
            "1 this user may read but not write " + ops_ + "\nhint: run the command as " + sys::UserName(0) +
                ", the user " + ops_ + " belongs to; or, for " + user + ", who is not of its group " +
                sys::GroupName(0) + ", to write it too, through a group for the database's users and never through "
                "others' permission: as root, make a group for the users of this database alone, with " + user +
                " in it (`groupadd <group> && usermod -aG <group> " + user + "`, <group> a name of your choosing), "
                "and let " + user + " log in again (or, for a command a systemd unit runs, restart that unit): a "
                "group counts for a user from its next login; as root, give the group <group> read and write "
                "permission on the database and the -wal and the -shm beside it (`for f in " + ops + " " + ops +
                "-wal " + ops + "-shm; do test -L \"$f\" || { chgrp <group> -- \"$f\" && chmod g+rw -- \"$f\"; }; "
                "done`), then run the same command again");
  EXPECT_TRUE(ses_.bodies().empty());
  EXPECT_EQ(runs({"notify", "--ledger", ledger_, "--ops", ops_, "--dry-run"}), "0");
  // Its own runs without --ops mail, as before.
  EXPECT_EQ(runs({"notify", "--ledger", ledger_}), "0");
  EXPECT_EQ(ses_.bodies().size(), 1u);
}

// When SES refuses one of an alert's two mails and takes the other, the
// hint says what the next run does: both go again.
TEST_F(NotifyTest, ARefusalBesideAMailThatWentSendsBothAgain) {
  ASSERT_NO_FATAL_FAILURE(setProfile("2026-03-01", {"avisos@empresa.uy"}));
  // A buyer's mail given up: for the emisor and the operators.
  ASSERT_NO_FATAL_FAILURE(recordAlert("deliver", {"delivery_failed", "e-Ticket A-12", "delivery failed: 550",
                                                  "No pudimos entregar el e-Ticket A-12."}));
  // SES refuses the operators' mail for an unverified address and accepts the emisor's. `alerts`
  // counts only the emisor's own two. The alert meant for both parties goes again on the next run,
  // in both mails.
  ses_.refuseUnverified("a@x.uy");
  auto refused = Run({"notify", "--ledger", ledger_});
  EXPECT_EQ(refused.code(), "mail_failed") << refused.out;
  EXPECT_THAT(refused.errorText("hint"),
              ::testing::EndsWith("; the alerts of the mail not sent go again on the next run, in both mails when "
                                  "they went in both"));
  EXPECT_EQ(refused.data("alerts"), "2");  // the emisor's own two
  // The alert for both goes again in both mails, the emisor's too.
  now_ += std::chrono::minutes(5);
  // Five minutes later the emisor's mail goes again, because its alert was in the refused
  // operators' mail too. The operators' mail fails again, so the run ends with status 6.
  auto again = Run({"notify", "--ledger", ledger_, "-o", "text"});
  EXPECT_EQ(again.status, 6) << again.out << again.err;
  EXPECT_THAT(again.out, ::testing::StartsWith("mailed to avisos@empresa.uy: Facturación electrónica de "));
  EXPECT_NE(again.out.find("\nFAILED to a@x.uy, b@x.uy: "), std::string::npos) << again.out;
}

// On a host without libcurl notify says what to install, as sync does,
// and marks no alert as mailed.
TEST_F(NotifyTest, WithoutLibcurlNotifySaysWhatToInstall) {
  // The threadsafe style re-runs the test binary to execute the statement in a child process. The
  // parent's threads are left behind, and the library swap affects only the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mail = [&] {
    // Points the loader at a library file that does not exist, so the HTTP client cannot start and
    // no mail can be sent.
    sys::UseCurlLibraryFile("libtesk-absent.so.4");
    auto r = Run({"notify", "--ledger", ledger_});
    // The status, code, message and hint are printed on one line for EXPECT_EXIT's pattern to
    // match, since the child's result is visible only through its output and exit code.
    std::fprintf(stderr, "%d %s ~ %s ~ %s\n", r.status, r.code().c_str(), r.message().c_str(),
                 r.errorText("hint").c_str());
    auto book = ledger::Open(ledger_);
    auto due = book ? book->DueAlerts(base::Context::Background(), now_, std::chrono::hours(24))
                    : base::Result<std::vector<ledger::StoredAlert>>(base::Fail(book.error()));
    // Exits 0 only if both alerts are still due with a 24h interval, which proves the failed run
    // marked none of them as mailed.
    tesk::testing::ExitRemovingTempDirs(due && due->size() == 2 ? 0 : 1);
  };
  EXPECT_EXIT(mail(), ::testing::ExitedWithCode(0),
              "^1 internal ~ mail not sent: SES: [^~]*: cannot start the HTTP client: cannot load "
              "libtesk-absent.so.4: [^~]* ~ install libcurl [^\n]*\n$");
}

}  // namespace
}  // namespace tesk::cli
