// deliver, mail and mail-events of the server tools, run in this process on
// ledgers in a temporary directory, with the fake SES and the fake SQS on
// 127.0.0.1 and a clock the test moves.
#include "internal/cli/delivery_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/printout/testing.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/filling_disk.hpp"
#include "internal/testing/loopback.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/stop_at_answer.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context bg = base::Context::Background();
constexpr std::string_view kRUC = "219999990016";
const base::Time kSigned = base::FromCivil(2026, 3, 1, 14, 0, 0, 0, 0);

// The sample e-Ticket as `type` and `number`, with a RUC receiver when the
// type needs one.
cfe::Document sale(cfe::Type type, int64_t number) {
  cfe::Document d = cfe::samples::Ticket();
  d.type = type;
  d.number = number;
  if (!type.IsTicket()) d.receiver = cfe::samples::RUT();
  return d;
}

class DeliveryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_ = {{"TESK_MAIL_FROM", "Orvalia <no-reply@orvalia.uy>"},
             {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
             {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey},
             {"TESK_SES_ENDPOINT", ses_.endpoint()},
             {"TESK_SES_CONFIGURATION_SET", "tesk-events"},
             {"TESK_SQS_ENDPOINT", sqs_.endpoint()},
             {"TESK_SES_EVENTS_QUEUE", sqs_.queueURL()}};
    deps_.now = [this] { return now_; };
    deps_.getenv = [this](std::string_view name) {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? std::string() : it->second;
    };
  }

  testing::Ran run(std::vector<std::string> args, bool text = true) {
    if (text) args.insert(args.end(), {"-o", "text"});
    return testing::RunTool(Server(), deps_, args);
  }
  // A production ledger in `dir` with two e-Tickets due to be mailed, A-1
  // to ana@cliente.example and A-2 to luis@cliente.example; its path.
  std::string twoDueETickets(const std::string& dir) {
    const std::string l = makeLedger("production", nullptr, dir);
    issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
    issue(l, sale(cfe::ETicket, 2), "luis@cliente.example", "sale");
    return l;
  }
  // The ledger at `path` has no alert open.
  static void expectNoOpenAlerts(const std::string& path) {
    auto book = ledger::Open(path);
    ASSERT_TRUE(book);
    auto alerts = book->OpenAlerts(bg);
    ASSERT_TRUE(alerts);
    EXPECT_TRUE(alerts->empty());
  }
  testing::ToolRan runJSON(std::vector<std::string> args) {
    testing::Ran r = run(std::move(args), false);
    testing::ToolRan out;
    out.status = r.status;
    out.out = r.out;
    out.err = r.err;
    return out;
  }

  // A ledger of `environment` named for the sample emisor in `dir` (the
  // test's directory when empty), whose profile (printout's sample emisor)
  // `edit` changes.
  std::string makeLedger(std::string_view environment, const std::function<void(cfe::Issuer&)>& edit = nullptr,
                         const std::string& dir = "") {
    const std::string path = (dir.empty() ? dir_.path() : dir) + base::Format("/%s.%s.sqlite", kRUC, environment);
    auto made = ledger::Create(path, environment, kSigned - 24h);
    EXPECT_TRUE(made) << made.error().message();
    cfe::Issuer p = printout::testing::emisor();
    p.caes.clear();
    p.trade_name = "La Ejemplar";
    if (edit) edit(p);
    EXPECT_TRUE(made->SetProfile(bg, p, kSigned - 24h));
    return path;
  }
  // Records `d` in the ledger at `path` with DGI's `verdict` ("" for none;
  // an e-Ticket needs none) under `key`, and asks for its delivery to `to`
  // by `by` (none when `to` is empty); gives the CFE's id.
  int64_t issue(const std::string& path, const cfe::Document& d, const std::string& to, std::string_view by,
                std::string_view verdict = "AE", std::string key = "") {
    auto l = ledger::Open(path);
    EXPECT_TRUE(l);
    auto row = ledger::testing::SignedRow(printout::testing::emisor(), d, kSigned);
    EXPECT_TRUE(row) << row.error().message();
    row->MustSend = !d.type.IsTicket();
    row->Key = std::move(key);
    auto id = ledger::testing::InsertCFE(*l, *row);
    EXPECT_TRUE(id);
    if (!verdict.empty()) {
      auto env = ledger::testing::InsertEnvelope(*l, {*id});
      EXPECT_TRUE(env);
      EXPECT_TRUE(ledger::testing::InsertVerdict(*l, *id, *env, verdict));
    }
    if (!to.empty()) {
      EXPECT_TRUE(l->RequestDelivery(bg, d.type, d.series, d.number, to, by, kSigned));
    }
    return *id;
  }

  tesk::testing::TempDir dir_{"tesk-deliveries-"};
  notify::FakeSES ses_;
  notify::FakeSQS sqs_;
  std::map<std::string, std::string> vars_;
  base::Time now_ = kSigned + 1h;
  Dependencies deps_;
};

// The attachment `name` of the raw mail SES was asked to send in `body`.
std::string attachment(const std::string& body, std::string_view name) {
  auto request = base::json::Parse(body);
  EXPECT_TRUE(request);
  auto raw = base::DecodeBase64(request->Find("Content")->Find("Raw")->Find("Data")->text());
  EXPECT_TRUE(raw);
  const size_t header = raw->find(base::Format("filename=%s", name));
  EXPECT_NE(header, std::string::npos);
  const size_t start = raw->find("\r\n\r\n", header) + 4;
  std::string b64 = raw->substr(start, raw->find("\r\n--", start) - start);
  std::erase(b64, '\r');
  std::erase(b64, '\n');
  auto data = base::DecodeBase64(b64);
  EXPECT_TRUE(data);
  return data.value_or("");
}

TEST_F(DeliveryCommandTest, DeliverSendsTheRawMailOfAnAcceptedFactura) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::EFactura, 1), "compras@cliente.example", "sale");
  auto r = runJSON({"deliver", "--ledger", l});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.data("mails"),
            R"([{"to":["compras@cliente.example"],"from":"\"La Ejemplar\" <no-reply@orvalia.uy>",)"
            R"("subject":"e-Factura A-1 de La Ejemplar","attachments":["111-A-1.pdf","111-A-1.xml"]}])");
  EXPECT_EQ(r.data("failed"), "[]");
  EXPECT_EQ(r.data("withheld"), "[]");
  const auto bodies = ses_.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr(R"("ConfigurationSetName":"tesk-events")"));
  EXPECT_THAT(bodies[0], HasSubstr(R"({"Name":"environment","Value":"production"})"));
  const std::string pdf = printout::testing::writeTemp("delivered-111-A-1.pdf", attachment(bodies[0], "111-A-1.pdf"));
  printout::testing::expectQpdfAccepts(pdf);

  EXPECT_EQ(run({"deliver", "--ledger", l}).out, "nothing to mail\n");
}

TEST_F(DeliveryCommandTest, DeliverListsTheMailsThatWaitForDGIsVerdict) {
  const std::string l = makeLedger("production");
  const int64_t id = issue(l, sale(cfe::EFactura, 1), "compras@cliente.example", "sale", "");
  issue(l, sale(cfe::EFactura, 2), "", "", "");  // no mail asked: not listed
  const std::string waiting = R"([{"cfe":"e-Factura A-1","to":"compras@cliente.example"}])";
  const std::string line =
      "waiting for DGI's verdict: e-Factura A-1 to compras@cliente.example, mailed once DGI accepts it\n";
  for (bool dry : {true, false}) {
    std::vector<std::string> args{"deliver", "--ledger", l};
    if (dry) args.push_back("--dry-run");
    auto json = runJSON(args);
    ASSERT_EQ(json.status, 0) << json.out << json.err;
    EXPECT_EQ(json.data("waiting"), waiting) << "dry run " << dry;
    EXPECT_EQ(json.data("mails"), "[]");
    EXPECT_EQ(run(args).out, "nothing to mail now\n" + line) << "dry run " << dry;
  }
  EXPECT_TRUE(ses_.bodies().empty());

  // Once DGI accepts it, it is mailed and waits no more.
  auto book = ledger::Open(l);
  ASSERT_TRUE(book);
  auto env = ledger::testing::InsertEnvelope(*book, {id});
  ASSERT_TRUE(env);
  ASSERT_TRUE(ledger::testing::InsertVerdict(*book, id, *env, "AE"));
  auto sent = runJSON({"deliver", "--ledger", l});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.data("waiting"), "[]");
  EXPECT_EQ(ses_.bodies().size(), 1u);
}

TEST_F(DeliveryCommandTest, DeliverInTestingWithholdsAndSaysSo) {
  const std::string with = makeLedger("testing", [](cfe::Issuer& p) {
    p.testing_mail_to = {"qa1@ejemplo.com.uy", "qa2@ejemplo.com.uy"};
  });
  issue(with, sale(cfe::ETicket, 1), "buyer@cliente.example", "sale");
  auto r = run({"deliver", "--ledger", with});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "withheld e-Ticket A-1 from its buyer buyer@cliente.example (DGI Testing), testing_mail_to instead: "
            "qa1@ejemplo.com.uy, qa2@ejemplo.com.uy\n"
            "mailed to qa1@ejemplo.com.uy: PRUEBA (Testing): e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n"
            "mailed to qa2@ejemplo.com.uy: PRUEBA (Testing): e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n");
  EXPECT_EQ(ses_.bodies().size(), 2u);

  tesk::testing::TempDir other("tesk-deliveries-");
  const std::string without = makeLedger("testing", nullptr, other.path());
  issue(without, sale(cfe::ETicket, 1), "buyer@cliente.example", "sale");
  auto json = runJSON({"deliver", "--ledger", without});
  EXPECT_EQ(json.data("withheld"), R"([{"cfe":"e-Ticket A-1","to":"buyer@cliente.example","instead_to":[]}])");
  EXPECT_EQ(json.data("mails"), "[]");
  issue(without, sale(cfe::ETicket, 2), "ana@cliente.example", "sale");
  EXPECT_EQ(run({"deliver", "--ledger", without}).out,
            "withheld e-Ticket A-2 from its buyer ana@cliente.example (DGI Testing), nobody instead (no "
            "testing_mail_to)\n");
  EXPECT_EQ(ses_.bodies().size(), 2u);
}

TEST_F(DeliveryCommandTest, DeliverRetriesARefusedMailAndGivesUpAtTheFourth) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  ses_.answer(400, R"({"message":"Illegal address"})", "MessageRejected");
  for (int run_no = 1; run_no <= 4; ++run_no) {
    now_ += 1s;
    auto r = run({"deliver", "--ledger", l, "--retry-after", "1ms"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Refused: listed as failed only, never as mailed.
    EXPECT_EQ(r.out, base::Format("FAILED e-Ticket A-1 to ana@cliente.example, %s: SES 400: "
                                  "{\"message\":\"Illegal address\"}\n",
                                  run_no < 4 ? "retried later" : "given up, the emisor is alerted"));
  }
  auto book = ledger::Open(l);
  ASSERT_TRUE(book);
  auto alerts = book->OpenAlerts(bg);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ(alerts->front().Kind, "delivery_failed");
  now_ += 1s;
  EXPECT_EQ(run({"deliver", "--ledger", l, "--retry-after", "1ms"}).out, "nothing to mail\n");
}

// While SES refuses the key, or the request for the host's clock, or
// something that is not SES answers in its place (a page naming no AWS
// error), every run stops at its first mail and fails, so that the unit
// shows it; no mail is given up, and each goes on the first run after SES
// takes mail again.
TEST_F(DeliveryCommandTest, DeliverFailsAndGivesNothingUpWhileSESRefusesTheKey) {
  struct Case {
    int status;
    std::string type, body, hint;
    std::string stopped = "was not sent, nor any mail after it";
  };
  const Case cases[] = {
      {403, "SignatureDoesNotMatch", R"({"message":"The request signature we calculated does not match"})",
       "SES refused the key: check AWS_ACCESS_KEY_ID"},
      {400, "RequestExpired", R"({"message":"Request has expired."})",
       "SES refused the request as dated more than 15 minutes off its own clock (RequestExpired): set the host's "
       "clock right"},
      {405, "", "<html><head><title>405 Not Allowed</title></head><body><h1>405 Not Allowed</h1></body></html>",
       "the answer did not come from SES (it names no AWS error): check TESK_SES_ENDPOINT (set here in place of "
       "the region's SES address; unset, mail goes to the region's) and any proxy",
       "may have gone, and no mail after it was sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    tesk::testing::TempDir dir("tesk-deliveries-");
    notify::FakeSES ses;
    vars_["TESK_SES_ENDPOINT"] = ses.endpoint();
    const std::string l = twoDueETickets(dir.path());
    ses.answer(c.status, c.body, c.type);
    for (int run_no = 1; run_no <= 5; ++run_no) {
      SCOPED_TRACE(run_no);
      now_ += 2s;
      auto r = runJSON({"deliver", "--ledger", l, "--retry-after", "1s"});
      EXPECT_EQ(r.status, 6) << r.out;
      EXPECT_EQ(r.code(), "mail_failed");
      EXPECT_THAT(r.message(),
                  StartsWith(base::Format("e-Ticket A-1 to ana@cliente.example %s: SES %d: ", c.stopped, c.status)));
      EXPECT_THAT(r.errorText("hint"), StartsWith(c.hint));
      EXPECT_THAT(r.errorText("hint"), HasSubstr("no mail was given up"));
      EXPECT_THAT(r.data("failed"), HasSubstr(R"("gave_up":false)"));
      EXPECT_EQ(r.data("mails"), "[]");
    }
    EXPECT_EQ(ses.bodies().size(), 5u) << "one try a run";
    expectNoOpenAlerts(l);

    ses.answer(200, "");
    now_ += 2s;
    auto sent = run({"deliver", "--ledger", l, "--retry-after", "1s"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out,
              "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n"
              "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n");
  }
}

// Any 2xx that carries SES's answer sent the mail: each goes once, however
// many runs follow.
TEST_F(DeliveryCommandTest, DeliverTakesA2xxWithAMessageIdAsSent) {
  const std::string l = twoDueETickets(dir_.path());
  ses_.answer(202, R"({"MessageId":"x"})");
  for (int run_no = 1; run_no <= 3; ++run_no) {
    SCOPED_TRACE(run_no);
    now_ += 31min;
    auto r = run({"deliver", "--ledger", l, "--retry-after", "30m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run_no > 1 ? "nothing to mail\n"
                                : "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n"
                                  "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n");
  }
  EXPECT_EQ(ses_.bodies().size(), 2u);
}

// A mail that went out and got no answer, or an answer that is not SES's
// (a 200 without a message id, a page from something in the way), may have
// gone: the run stops there without recording it as sent or counting an
// attempt, and that mail waits --retry-after while the others go. No mail
// goes twice within --retry-after, and none is given up.
TEST_F(DeliveryCommandTest, DeliverWaitsOnAMailThatMayHaveGone) {
  struct Case {
    std::string name;
    std::function<void(notify::FakeSES&)> trouble;
    std::string cause;  // the message's, after the mail
  };
  const Case cases[] = {
      {"200 {}", [](notify::FakeSES& ses) { ses.answer(200, "{}"); }, "SES answer: no MessageId"},
      {"a proxy's page", [](notify::FakeSES& ses) { ses.answer(200, "<html>Acceso a Internet</html>"); },
       "SES answer: "},
      {"no answer", [](notify::FakeSES& ses) { ses.loseAnswers(true); }, "SES: Post "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tesk::testing::TempDir dir("tesk-deliveries-");
    notify::FakeSES ses;
    vars_["TESK_SES_ENDPOINT"] = ses.endpoint();
    const std::string l = twoDueETickets(dir.path());
    c.trouble(ses);
    const std::vector<std::string> args{"deliver", "--ledger", l, "--retry-after", "1m"};
    auto first = runJSON(args);
    EXPECT_EQ(first.status, 6) << first.out;
    EXPECT_EQ(first.code(), "mail_failed");
    EXPECT_THAT(first.message(), StartsWith("e-Ticket A-1 to ana@cliente.example may have gone, and no mail after it "
                                            "was sent: " + c.cause));
    EXPECT_THAT(first.errorText("hint"), HasSubstr("may have gone"));
    EXPECT_THAT(first.data("failed"), HasSubstr(R"("gave_up":false,"may_have_gone":true)"));
    // show and the text form say so too.
    const auto shown = run({"show", "--ledger", l, "--type", "101", "--series", "A", "--number", "1"});
    EXPECT_THAT(shown.out, HasSubstr("mail to ana@cliente.example: may have gone (SES did not confirm it), held "
                                     "before it goes again\n"));
    auto shownJSON = runJSON({"show", "--ledger", l, "--type", "101", "--series", "A", "--number", "1"});
    EXPECT_THAT(shownJSON.out, HasSubstr(R"("status":"waiting")"));
    EXPECT_THAT(shownJSON.out, HasSubstr(R"("may_have_gone":true)"));
    // Within --retry-after the mail that may have gone waits; the next goes.
    now_ += 30s;
    auto second = run(args);
    EXPECT_EQ(second.status, 6);
    EXPECT_THAT(second.out, StartsWith("MAY HAVE GONE e-Ticket A-2 to luis@cliente.example, SES did not confirm it: "
                                       "not sent again before --retry-after: " + c.cause));
    EXPECT_EQ(ses.bodies().size(), 2u);
    ses.answer(200, "");
    ses.loseAnswers(false);
    now_ += 30s;
    // The text names the mail held and when it may go again.
    const std::string held = base::Format(
        "held until %s: e-Ticket A-2 to luis@cliente.example, which may have gone, so it is not mailed again "
        "before then\n",
        calendar::Instant(now_ + 30s));
    EXPECT_EQ(run(args).out, "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n" + held);
    now_ += 30s;
    EXPECT_EQ(run(args).out, "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n");
    now_ += 1h;
    EXPECT_EQ(run(args).out, "nothing to mail\n");
    EXPECT_EQ(ses.bodies().size(), 4u);
    expectNoOpenAlerts(l);
  }
}

// A mail that never went out (no connection, or the run interrupted before
// it) goes on the very next run; one out when the run was interrupted may
// have gone, and waits --retry-after. An interrupted run reads as such.
TEST_F(DeliveryCommandTest, DeliverSendsAtOnceOnlyWhatDidNotGoOut) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  const std::vector<std::string> args{"deliver", "--ledger", l, "--retry-after", "10m"};
  vars_["TESK_SES_ENDPOINT"] = "http://127.0.0.1:1";
  auto refused = runJSON(args);
  EXPECT_EQ(refused.status, 6);
  EXPECT_THAT(refused.errorText("hint"), StartsWith("SES could not be reached: check the host's network"));
  vars_["TESK_SES_ENDPOINT"] = ses_.endpoint();

  // Interrupted while SES has the mail and answers only once the run has
  // ended: the mail was out.
  const base::Context ctx = base::Context::Background().WithCancel();
  std::promise<void> ended;
  ses_.onMail([&ctx, gone = ended.get_future().share()](size_t) {
    ctx.Cancel();
    gone.wait();
  });
  std::vector<std::string> json = args;
  testing::Ran stopped = testing::RunTool(Server(), deps_, json, {}, ctx);
  ended.set_value();
  ses_.onMail(nullptr);
  EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr(R"("code":"internal")"));
  EXPECT_THAT(stopped.out, HasSubstr(R"x("hint":"the command was interrupted (Ctrl-C); no mail was given up)x"));
  EXPECT_THAT(stopped.out, HasSubstr("context canceled"));
  EXPECT_EQ(ses_.bodies().size(), 1u);
  EXPECT_EQ(run(args).out, "nothing to mail now\nheld until 2026-03-01T12:10:00-03:00: e-Ticket A-1 to "
                           "ana@cliente.example, which may have gone, so it is not mailed again before then\n");
  now_ += 10min;
  EXPECT_EQ(run(args).out, "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n");
  EXPECT_EQ(ses_.bodies().size(), 2u);
}

// systemctl stop (SIGTERM) while SES holds the second of four mails: the
// built tesk-server ends as Ctrl-C ends it, the first mail recorded as sent
// and the second as one that may have gone, says so naming the signal, and
// still ends by SIGTERM. Run again at once, it mails the last two and
// neither of the first again.
TEST_F(DeliveryCommandTest, DeliverStoppedBySIGTERMSendsNothingTwice) {
  const std::string l = makeLedger("production");
  const std::string to[] = {"ana@cliente.example", "luis@cliente.example", "eva@cliente.example",
                            "juan@cliente.example"};
  for (int n = 1; n <= 4; ++n) issue(l, sale(cfe::ETicket, n), to[n - 1], "sale");
  const std::vector<std::string> argv = {"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "TESK_MAIL_FROM=" + vars_["TESK_MAIL_FROM"],
                                         "AWS_ACCESS_KEY_ID=" + vars_["AWS_ACCESS_KEY_ID"],
                                         "AWS_SECRET_ACCESS_KEY=" + vars_["AWS_SECRET_ACCESS_KEY"],
                                         "TESK_SES_ENDPOINT=" + ses_.endpoint(),
                                         std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server", "deliver",
                                         "--ledger", l, "--retry-after", "10m"};
  // SES has the second mail when the signal comes, and answers only once
  // the run has ended.
  std::promise<pid_t> started;
  std::promise<void> ended;
  ses_.onMail([pid = started.get_future().share(), gone = ended.get_future().share()](size_t taken) {
    if (taken != 2) return;
    if (const pid_t p = pid.get(); p > 0) ::kill(p, SIGTERM);
    gone.wait();
  });
  tesk::testing::Started deliver = tesk::testing::Start(argv);
  ASSERT_GT(deliver.pid(), 0) << deliver.Wait().err;
  started.set_value(deliver.pid());
  testing::ToolRan stopped{deliver.Wait()};
  ended.set_value();
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.code(), "internal");
  EXPECT_THAT(stopped.message(), HasSubstr("context canceled by SIGTERM"));
  EXPECT_THAT(stopped.errorText("hint"), StartsWith("the command was stopped by SIGTERM; no mail was given up"));
  EXPECT_EQ(ses_.bodies().size(), 2u);

  std::vector<std::string> again = argv;
  again.insert(again.end(), {"-o", "text"});
  const tesk::testing::Ran rerun = tesk::testing::RunCommand(again);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_THAT(rerun.out, StartsWith("mailed to eva@cliente.example: e-Ticket A-3 de La Ejemplar (101-A-3.pdf)\n"
                                    "mailed to juan@cliente.example: e-Ticket A-4 de La Ejemplar (101-A-4.pdf)\n"
                                    "held until "));
  EXPECT_TRUE(base::HasSuffix(rerun.out, ": e-Ticket A-2 to luis@cliente.example, which may have gone, so it is not "
                                         "mailed again before then\n"))
      << rerun.out;
  std::multiset<std::string> mailed;
  for (const std::string& body : ses_.bodies()) {
    mailed.insert(base::json::Parse(body)->Find("Destination")->Find("ToAddresses")->items().at(0).text());
  }
  EXPECT_EQ(mailed, std::multiset<std::string>(std::begin(to), std::end(to)));
}

// A stop that comes once SES answered, while another writer (an issue, a
// sync) holds the ledger, still records the mail: deliver run again within
// --retry-after mails each CFE once, the stopped one not again.
TEST_F(DeliveryCommandTest, DeliverStoppedAfterTheAnswerWhileAnotherWriterHoldsTheLedger) {
  const std::string l = twoDueETickets(dir_.path());
  const std::vector<std::string> args{"deliver", "--ledger", l, "--retry-after", "10m"};
  const base::Context ctx = base::Context::Background().WithCancel();
  tesk::testing::StopAtAnswer stop(ctx, l);
  ses_.onMail([&stop](size_t) { stop(); });
  std::vector<std::string> json = args;
  const testing::ToolRan stopped = testing::RunToolRead(Server(), deps_, json, {}, ctx);
  ses_.onMail(nullptr);
  EXPECT_EQ(stopped.code(), "internal") << stopped.out;
  EXPECT_THAT(stopped.errorText("hint"), StartsWith("the command was stopped by SIGTERM"));
  EXPECT_GE(stop.attempts(), 1) << stopped.out;
  EXPECT_EQ(ses_.bodies().size(), 1u);

  // The answer did not reach the stopped run: the mail may have gone, and
  // is held.
  const std::string held = "held until 2026-03-01T12:10:00-03:00: e-Ticket A-1 to ana@cliente.example, which may "
                           "have gone, so it is not mailed again before then\n";
  now_ += 1min;
  EXPECT_EQ(run(args).out, "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n" + held);
  now_ += 5min;  // within --retry-after of the stopped try
  EXPECT_EQ(run(args).out, "nothing to mail now\n" + held);
  std::multiset<std::string> mailed;
  for (const std::string& body : ses_.bodies()) {
    mailed.insert(base::json::Parse(body)->Find("Destination")->Find("ToAddresses")->items().at(0).text());
  }
  EXPECT_EQ(mailed, (std::multiset<std::string>{"ana@cliente.example", "luis@cliente.example"}));
}

// The ledger's disk full from the start: three runs mail nothing and say
// so; once space is freed, one run mails each CFE once. Full from the
// record of the first mail's answer on: the run names the mail that went
// and says it is held, in JSON and in text, and no run after it mails it
// again before --retry-after, the text form saying until when.
TEST_F(DeliveryCommandTest, DeliverOnAFullDiskMailsNoCFETwice) {
  struct Case {
    std::string name;
    int fullFrom;  // the first commit that fails
    size_t mailedFirst;
    std::string message;
    std::string freed;  // the text of the run once space is freed
  };
  const std::string ana = "e-Ticket A-1 to ana@cliente.example";
  const std::string mailedAna = "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n";
  const std::string mailedLuis = "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n";
  const Case cases[] = {
      {"full from the start", 1, 0,
       ana + " was not sent, nor any mail after it: it could not be marked as leaving first: database or disk is "
             "full; no mail went before it",
       mailedAna + mailedLuis},
      {"full from the first record", 2, 1,
       "the record of " + ana + " failed: database or disk is full; it went or may have gone, so it is held as a "
       "mail that may have gone and not sent again before its retry time, and no mail after it was sent; went this "
       "run: " + ana,
       mailedLuis + "held until 2026-03-01T12:10:00-03:00: " + ana +
           ", which may have gone, so it is not mailed again before then\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = kSigned + 1h;
    tesk::testing::TempDir dir("tesk-deliveries-");
    notify::FakeSES ses;
    vars_["TESK_SES_ENDPOINT"] = ses.endpoint();
    const std::string l = twoDueETickets(dir.path());
    const std::vector<std::string> args{"deliver", "--ledger", l, "--retry-after", "10m"};
    int commits = 0;
    bool full = false;
    std::optional<tesk::testing::CommitFaultGuard> disk;
    disk.emplace([&](const std::string&) {
      full = full || ++commits >= c.fullFrom;
      return full ? SQLITE_FULL : SQLITE_OK;
    });
    const auto first = runJSON(args);
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_EQ(first.code(), "internal");
    EXPECT_EQ(first.message(), c.message);
    const std::string then = c.mailedFirst == 0 ? "the mails that went are on record as sent"
                                                : "nor one held as a mail that may have gone before --retry-after";
    EXPECT_THAT(first.errorText("hint"),
                StartsWith("the disk holding " + l + " is full: free space on it, then run deliver again: "));
    EXPECT_THAT(first.errorText("hint"), HasSubstr(then));
    EXPECT_EQ(first.data("mails").find("ana@cliente.example") != std::string::npos, c.mailedFirst == 1)
        << first.data("mails");
    EXPECT_EQ(ses.bodies().size(), c.mailedFirst);
    for (int again = 0; again < 3; ++again) {
      now_ += 1min;
      const auto r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("could not be marked as leaving first: database or disk is full"));
    }
    EXPECT_EQ(ses.bodies().size(), c.mailedFirst) << "a full disk mailed a CFE";
    disk.reset();
    now_ += 1min;
    EXPECT_EQ(run(args).out, c.freed);
    EXPECT_EQ(ses.bodies().size(), 2u);
  }
}

// The ledger's disk fills while SES holds its answer to the mail, and stays
// full: the mail is held as one that may have gone, and neither four runs
// after each hold on the full disk nor two once space is freed mail it more
// than once more, on each road a mail takes. Each run on the full disk
// says what it did not send and which disk to free. The disk is a small
// tmpfs (as root), or the seams that stand for one.
class DeliverOnAFullDiskTest : public DeliveryCommandTest,
                               public ::testing::WithParamInterface<bool> {};  // a small disk, else the seams

TEST_P(DeliverOnAFullDiskTest, ThatStaysFullMailsACFEOnceMore) {
  struct Case {
    std::string name;
    std::string environment;
    std::string by;     // who asked for the mail
    std::string buyer;  // whom it reaches
  };
  const Case cases[] = {
      {"Production", "production", "sale", "ana@cliente.example"},
      {"a person's request in Testing", "testing", "person", "ana@cliente.example"},
      {"Testing's copy", "testing", "sale", "pruebas@emisor.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = kSigned + 1h;
    tesk::testing::TempDir folder("tesk-full-disk-");
    tesk::testing::FillingDisk disk(GetParam(), folder.path());
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    notify::FakeSES ses;
    vars_["TESK_SES_ENDPOINT"] = ses.endpoint();
    const std::string on = std::filesystem::path(disk.Join("ledger")).parent_path().string();
    const std::string l = makeLedger(
        c.environment, [](cfe::Issuer& p) { p.testing_mail_to = {"pruebas@emisor.example"}; }, on);
    issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", c.by);
    ses.onMail([&disk](size_t) { disk.Fill(); });
    const std::vector<std::string> args{"deliver", "--ledger", l, "--retry-after", "10m"};
    const std::string mail = "e-Ticket A-1 to " + c.buyer;
    disk.NextRun();
    const auto first = runJSON(args);
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_THAT(first.message(), StartsWith("the record of " + mail + " failed: "));
    for (int hold = 1; hold <= 4; ++hold) {
      SCOPED_TRACE(hold);
      now_ += 11min;
      disk.NextRun();
      const auto held = run(args);
      EXPECT_EQ(held.status, 1) << held.out;
      EXPECT_THAT(held.out, StartsWith("FAILED " + mail + ", retried later: the disk holding " + l + " has "));
      EXPECT_THAT(held.err, HasSubstr(mail + " was not sent, nor any mail after it: the disk holding " + l + " has "));
      EXPECT_THAT(held.err, HasSubstr("\nhint: the disk holding " + l + " is full: free space on it, then run "
                                      "deliver again"));
    }
    disk.Free();
    for (int freed = 1; freed <= 2; ++freed) {
      now_ += 11min;
      disk.NextRun();
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    size_t got = 0;
    for (const std::string& body : ses.bodies()) {
      got += base::json::Parse(body)->Find("Destination")->Find("ToAddresses")->items().at(0).text() == c.buyer;
    }
    EXPECT_EQ(got, 2u) << c.buyer << " got the CFE " << got << " times";
    EXPECT_EQ(ses.bodies().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, DeliverOnAFullDiskTest, ::testing::Bool(),
                         [](const auto& small) { return small.param ? "SmallDisk" : "Seams"; });

// A record that meets another writer holding the ledger says once on
// stderr that it waits, naming the ledger and the mail, and is written
// once the writer lets go.
TEST_F(DeliveryCommandTest, DeliverSaysOnceThatItsRecordWaits) {
  const std::string l = twoDueETickets(dir_.path());
  int commits = 0;
  testing::Ran r;
  {
    // The record of the first mail finds the ledger held twice, as a busy
    // wait that ran out finds it.
    tesk::testing::CommitFaultGuard busy([&](const std::string&) {
      ++commits;
      return commits == 2 || commits == 3 ? SQLITE_BUSY : SQLITE_OK;
    });
    r = run({"deliver", "--ledger", l});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n"
                   "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n");
  const std::string line =
      sys::RecordWaitLine({.file = l, .message = "e-Ticket A-1 to ana@cliente.example"}) + "\n";
  EXPECT_THAT(r.err, HasSubstr(line));
  EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
  EXPECT_EQ(ses_.bodies().size(), 2u);
  EXPECT_EQ(run({"deliver", "--ledger", l}).out, "nothing to mail\n");
}

// A proxy on 127.0.0.1 that refuses every tunnel: each CONNECT is answered
// 403 and its connection closed. It keeps the first line of each request.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = tesk::testing::ListenOnLoopback(4, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingProxy() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return base::Format("http://127.0.0.1:%d", port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string_view refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(conn, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Through a proxy that refuses the tunnel to SES the request never went
// out: the built tesk-server's run fails naming the proxy's answer and
// records nothing, so the mails go at once on the next run.
TEST_F(DeliveryCommandTest, AProxyRefusingTheTunnelSendsNothingAndRecordsNothing) {
  const std::string l = twoDueETickets(dir_.path());
  RefusingProxy proxy;
  const std::vector<std::string> argv = {"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "https_proxy=" + proxy.url(), "TESK_MAIL_FROM=" + vars_["TESK_MAIL_FROM"],
                                         "AWS_ACCESS_KEY_ID=" + vars_["AWS_ACCESS_KEY_ID"],
                                         "AWS_SECRET_ACCESS_KEY=" + vars_["AWS_SECRET_ACCESS_KEY"],
                                         // Behind the proxy only: never reached.
                                         "TESK_SES_ENDPOINT=https://127.0.0.1:9",
                                         std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server", "deliver",
                                         "--ledger", l, "--retry-after", "30m"};
  testing::ToolRan r{tesk::testing::RunCommand(argv)};
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_EQ(r.code(), "mail_failed");
  EXPECT_THAT(r.message(), StartsWith("e-Ticket A-1 to ana@cliente.example was not sent, nor any mail after it: "));
  EXPECT_THAT(r.message(), HasSubstr("CONNECT tunnel failed, response 403"));
  EXPECT_THAT(r.errorText("hint"), StartsWith("SES could not be reached: check the host's network, any proxy it goes "
                                               "through and TESK_SES_ENDPOINT (set here in place of the region's SES "
                                               "address; unset, mail goes to the region's); the next runs try again"));
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT 127.0.0.1:9 HTTP/1.1"});
  // Nothing was recorded: both mails are due now, within --retry-after.
  EXPECT_EQ(run({"deliver", "--ledger", l, "--retry-after", "30m"}).out,
            "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n"
            "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n");
}

// On a host without libcurl deliver says what to install, as sync does,
// not that SES could not be reached, and records nothing.
TEST_F(DeliveryCommandTest, WithoutLibcurlDeliverSaysWhatToInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string l = twoDueETickets(dir_.path());
  auto deliver = [&] {
    sys::UseCurlLibraryFile("libtesk-absent.so.4");
    auto r = runJSON({"deliver", "--ledger", l, "--retry-after", "30m"});
    std::fprintf(stderr, "%d %s ~ %s ~ %s\n", r.status, r.code().c_str(), r.message().c_str(),
                 r.errorText("hint").c_str());
    tesk::testing::ExitRemovingTempDirs(0);
  };
  EXPECT_EXIT(deliver(), ::testing::ExitedWithCode(0),
              "^1 internal ~ e-Ticket A-1 to ana@cliente.example was not sent, nor any mail after it: SES: [^~]*: "
              "cannot start the HTTP client: cannot load libtesk-absent.so.4: [^~]* ~ install libcurl [^\n]*\n$");
  EXPECT_EQ(run({"deliver", "--ledger", l, "--retry-after", "30m"}).out,
            "mailed to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n"
            "mailed to luis@cliente.example: e-Ticket A-2 de La Ejemplar (101-A-2.pdf)\n");
}

// SES's sandbox refusing one buyer's address holds that mail alone: the
// run mails the others and fails saying the account is in the sandbox; the
// refused mail counts no attempt and is never given up for it.
TEST_F(DeliveryCommandTest, DeliverGoesOnPastABuyerTheSandboxRefuses) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  issue(l, sale(cfe::ETicket, 2), "luis@cliente.example", "sale");
  ses_.refuseUnverified("ana@cliente.example");
  for (int run_no = 1; run_no <= 6; ++run_no) {
    SCOPED_TRACE(run_no);
    now_ += 2s;
    auto r = runJSON({"deliver", "--ledger", l, "--retry-after", "1s"});
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_EQ(r.code(), "mail_failed");
    EXPECT_THAT(r.message(), StartsWith("e-Ticket A-1 to ana@cliente.example was not sent: SES 400: "));
    EXPECT_THAT(r.message(), HasSubstr("failed the check in region US-EAST-1: ana@cliente.example"));
    EXPECT_THAT(r.errorText("hint"), StartsWith("the SES account is in its sandbox, where it mails only addresses "
                                                "verified in SES: verify the address there, or ask AWS for production "
                                                "access"));
    EXPECT_THAT(r.data("failed"), HasSubstr(R"("to":"ana@cliente.example")"));
    EXPECT_THAT(r.data("failed"), HasSubstr(R"("gave_up":false)"));
    EXPECT_EQ(r.data("mails"), run_no == 1 ? R"([{"to":["luis@cliente.example"],"from":"\"La Ejemplar\" )"
                                             R"(<no-reply@orvalia.uy>","subject":"e-Ticket A-2 de La Ejemplar",)"
                                             R"("attachments":["101-A-2.pdf"]}])"
                                           : "[]");
  }
  EXPECT_EQ(ses_.bodies().size(), 7u);
  auto book = ledger::Open(l);
  ASSERT_TRUE(book);
  auto due = book->DueDeliveries(bg, now_ + 1s, 1s);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().Address, "ana@cliente.example");
  EXPECT_EQ(due->front().Attempts, 0);
  EXPECT_TRUE(book->DueDeliveries(bg, now_ + 500ms, 1s)->empty()) << "tried within its wait";
  auto alerts = book->OpenAlerts(bg);
  ASSERT_TRUE(alerts);
  EXPECT_TRUE(alerts->empty());
}

// Two runs started together on one ledger mail each CFE once: the second
// waits for the first, however long it mails, and finds nothing left.
TEST_F(DeliveryCommandTest, TwoDeliverRunsAtOnceMailEachCFEOnce) {
  ses_.answerAfter(300);
  const std::string l = makeLedger("production");
  for (int n = 1; n <= 6; ++n) issue(l, sale(cfe::EFactura, n), base::Format("compras%d@cliente.example", n), "sale");
  testing::Ran a, b;
  std::thread other([&] { b = run({"deliver", "--ledger", l}); });
  a = run({"deliver", "--ledger", l});
  other.join();
  const testing::Ran& mailer = a.out.starts_with("mailed") ? a : b;
  const testing::Ran& later = &mailer == &a ? b : a;
  EXPECT_EQ(mailer.status, 0) << mailer.out << mailer.err;
  EXPECT_EQ(std::count(mailer.out.begin(), mailer.out.end(), '\n'), 6) << mailer.out;
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.out, "nothing to mail\n");
  std::set<std::string> to;
  for (const std::string& body : ses_.bodies()) {
    to.insert(base::json::Parse(body)->Find("Destination")->Find("ToAddresses")->items().at(0).text());
  }
  EXPECT_EQ(ses_.bodies().size(), 6u);
  EXPECT_EQ(to.size(), 6u);
}

// A deliver run that finds another mailing says so on standard error as it
// starts to wait, in either output mode, and then mails what is left.
TEST_F(DeliveryCommandTest, ARunThatWaitsForAnotherSaysSo) {
  const std::string l = twoDueETickets(dir_.path());
  auto resolved = sys::ResolvePath(l);
  ASSERT_TRUE(resolved);
  const std::string lock = *resolved + ".deliver.lock";
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "json");
    auto held = sys::LockFile(bg, lock, l, 0ms);
    ASSERT_TRUE(held) << held.error().message();
    int waits = 0;
    const size_t mailed = ses_.bodies().size();
    deps_.lock_waiting = [&](const std::string&, std::chrono::milliseconds) {
      ++waits;
      EXPECT_EQ(ses_.bodies().size(), mailed);
      *held = sys::FileLock();
    };
    testing::Ran r = run({"deliver", "--ledger", l}, text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(r.err, "waiting for the mail lock " + lock +
                         ": another run of `deliver` on this ledger holds it, and this run goes on when that one "
                         "ends\n");
    EXPECT_EQ(r.out.starts_with("{"), !text) << r.out;
  }
  EXPECT_EQ(ses_.bodies().size(), 2u);
}

// A lock file never stops a user of the ledger: root's run on another
// user's ledger leaves a lock that user takes, and a lock file that user
// may not open, which another user made, is told as such. As root, a child
// takes the ledger's owner.
TEST_F(DeliveryCommandTest, RootLeavesALockTheLedgersOwnerTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user needs root";
  constexpr uid_t kOwner = 1;
  constexpr uid_t kStranger = 3;
  tesk::testing::TempDir shared("tesk-deliveries-", tesk::testing::TempDir::Reach::kEveryUser);
  const std::string shop = shared.Join("shop");
  ASSERT_TRUE(sys::MakeDirs(shop, 0700));
  const std::string l = twoDueETickets(shop);
  for (const std::string& p : {shop, l}) ASSERT_EQ(::chown(p.c_str(), kOwner, kOwner), 0);
  const auto ownerRuns = [&] {
    return tesk::testing::AsUser(kOwner, kOwner, [&] {
      testing::Ran r = run({"deliver", "--ledger", l});
      return base::Format("%d %s%s", r.status, r.out, r.err);
    });
  };

  const testing::Ran root = run({"deliver", "--ledger", l});
  EXPECT_EQ(root.status, 0) << root.err;
  const std::string lock = l + ".deliver.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_gid, kOwner);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ownerRuns(), "0 nothing to mail\n");

  ASSERT_EQ(::chown(lock.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(ownerRuns(), "1 error: " + lock + " belongs to " + sys::UserName(kStranger) +
                             ", and this user may not open it, so `deliver` cannot run on the database " + l +
                             "; no other command takes it\nhint: " + testing::NoneOpenText(base::ShellWord(l)) +
                             ", remove the lock file, which holds nothing the database needs "
                             "(`rm -- " + base::ShellWord(lock) + "`), then run the same command again\n");
  EXPECT_EQ(ses_.bodies().size(), 2u);
}

// A profile the CFE cannot be printed with fails the run, naming the field
// it lacks, and gives nothing up.
TEST_F(DeliveryCommandTest, DeliverFailsNamingTheProfileFieldThePrintoutLacks) {
  const std::string l = makeLedger("production", [](cfe::Issuer& p) { p.regime_entry.clear(); });
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  for (bool dry : {true, false, false, false, false, false}) {
    std::vector<std::string> args{"deliver", "--ledger", l, "--retry-after", "1s"};
    if (dry) args.push_back("--dry-run");
    now_ += 2s;
    auto r = runJSON(args);
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_EQ(r.code(), "mail_failed");
    EXPECT_THAT(r.message(), HasSubstr("was not printed, nor any mail after it: "));
    EXPECT_THAT(r.message(), HasSubstr("regime_entry"));
    EXPECT_EQ(r.errorText("hint"),
              base::Format("add each field the message names to the emisor's profile file and run `tesk-server "
                           "profile set <profile.json> --ledger %s`; no mail was given up: each goes on the first "
                           "run after that, but a mail that may have gone or that SES held waits --retry-after",
                           base::ShellWord(l)));
  }
  EXPECT_TRUE(ses_.bodies().empty());
  expectNoOpenAlerts(l);
}

// Any name the profile takes is mailed, and a strict reader reads it back.
TEST_F(DeliveryCommandTest, DeliverMailsAnEmisorWhateverItsName) {
  const std::string name = "Ñandú a\\b OK S.A.";
  const std::string l = makeLedger("production", [&](cfe::Issuer& p) {
    p.name = name;
    p.trade_name.clear();
  });
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  auto r = runJSON({"deliver", "--ledger", l});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto bodies = ses_.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto request = base::json::Parse(bodies[0]);
  ASSERT_TRUE(request);
  auto raw = base::DecodeBase64(request->Find("Content")->Find("Raw")->Find("Data")->text());
  ASSERT_TRUE(raw);
  notify::ExpectStrictReadersShow(*raw, name, "e-Ticket A-1 de " + name);
}

// The dry run's mail text carries profile fields: their control characters
// come out escaped, as every other field's.
TEST_F(DeliveryCommandTest, DeliverDryRunEscapesTheMailText) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  // Written around the profile's checks, as an older tool may have left it.
  auto edited = tesk::testing::RunCommand(
      {"sqlite3", l, "UPDATE profiles SET data = json_set(data, '$.name', 'Ejemplo' || char(27) || '[2J S.A.')"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  auto dry = run({"deliver", "--ledger", l, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out.find('\x1b'), std::string::npos) << dry.out;
  EXPECT_THAT(dry.out, HasSubstr("Te enviamos el e-Ticket A-1 de Ejemplo\\x1b[2J S.A., del 01/03/2026"));
}

// A dry run's failures say what a real run would do with them, and the
// data carries no more than before.
TEST(DeliverWriterTest, ADryRunSaysWhatARealRunWouldDo) {
  DeliverResult r;
  r.dry_run = true;
  r.failed = {{"e-Ticket A-1", "ana@cliente.example", "render: bad", false, true},
              {"e-Ticket A-2", "luis@cliente.example", "render: bad", true, true},
              {"e-Ticket A-3", "eva@cliente.example", "footer incomplete", false, false}};
  StringWriter w;
  WriteDeliver(w, r);
  EXPECT_EQ(w.str(),
            "would fail e-Ticket A-1 to ana@cliente.example, a failed attempt tried again --retry-after later: "
            "render: bad\n"
            "would fail e-Ticket A-2 to luis@cliente.example at its fourth attempt, given up with an alert for the "
            "emisor: render: bad\n"
            "would fail e-Ticket A-3 to eva@cliente.example: footer incomplete\n");
  EXPECT_EQ(base::json::Dump(r.ToJSON()).find("counted"), std::string::npos);
}

TEST_F(DeliveryCommandTest, DeliverChecksItsSettingsBeforeOpeningAnything) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale");
  const std::string missing = dir_.Join("missing.production.sqlite");
  for (const char* bad : {"soon", "0s", "-5m"}) {
    auto r = runJSON({"deliver", "--ledger", missing, "--retry-after", bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.message(), base::Format("--retry-after %q is not a positive duration", bad));
  }
  // A sender set but malformed is told as such.
  vars_["TESK_MAIL_FROM"] = "no-reply at orvalia";
  auto malformed = runJSON({"deliver", "--ledger", missing, "--dry-run"});
  EXPECT_EQ(malformed.code(), "mail_unconfigured");
  EXPECT_EQ(malformed.message(),
            "TESK_MAIL_FROM holds \"no-reply at orvalia\", which is not an address: mail: no angle-addr");
  EXPECT_TRUE(malformed.errorText("hint").starts_with("correct TESK_MAIL_FROM: an address is bare"))
      << malformed.errorText("hint");
  vars_["TESK_MAIL_FROM"] = " ";
  for (bool dry : {false, true}) {
    std::vector<std::string> args{"deliver", "--ledger", missing};
    if (dry) args.push_back("--dry-run");
    auto r = runJSON(args);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.code(), "mail_unconfigured");
    EXPECT_EQ(r.message(), "the mail settings are not in the environment");
    // A dry run sends nothing: it needs no keys.
    EXPECT_EQ(r.errorText("hint"), std::string("set TESK_MAIL_FROM to an address, such as \"Orvalia "
                                               "<no-reply@orvalia.example>\"") +
                                       (dry ? "" : ", and AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
  }
  vars_["TESK_MAIL_FROM"] = "Orvalia <no-reply@orvalia.uy＠evil.example>";
  auto unmailable = runJSON({"deliver", "--ledger", missing});
  EXPECT_EQ(unmailable.code(), "mail_unconfigured");
  EXPECT_TRUE(unmailable.message().starts_with(
      "TESK_MAIL_FROM holds \"no-reply@orvalia.uy＠evil.example\": the domain is not a host name"))
      << unmailable.message();
  vars_["TESK_MAIL_FROM"] = "Orvalia <no-reply@orvalia.uy>";
  vars_.erase("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(runJSON({"deliver", "--ledger", missing}).code(), "mail_unconfigured");
  EXPECT_EQ(runJSON({"deliver", "--ledger", missing, "--dry-run"}).code(), "ledger_not_found");

  auto dry = run({"deliver", "--ledger", l, "--dry-run", "--retry-after", "90s"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, StartsWith("would mail to ana@cliente.example: e-Ticket A-1 de La Ejemplar (101-A-1.pdf)\n\n"
                                  "Hola,\n\nTe enviamos el e-Ticket A-1 de Ejemplo S.A., del 01/03/2026"));
  EXPECT_TRUE(ses_.bodies().empty());
  auto json = runJSON({"deliver", "--ledger", l, "--dry-run"});
  EXPECT_THAT(json.data("mails"), HasSubstr(R"("text":"Hola,\n\nTe enviamos)"));
  EXPECT_EQ(json.data("dry_run"), "true");
}

// A bounce of `id` reported by SES for the sample emisor; `tags` as JSON.
std::string bounce(std::string_view id, std::string_view tags, std::string_view diagnostic = "smtp; 452 full",
                   std::string_view to = "ana@cliente.example") {
  base::json::Value event = base::json::Value::Object();
  event.Add("eventType", base::json::Value::String("Bounce"));
  auto recipient = base::json::Value::Object();
  recipient.Add("emailAddress", base::json::Value::String(std::string(to)));
  recipient.Add("diagnosticCode", base::json::Value::String(std::string(diagnostic)));
  auto recipients = base::json::Value::Array();
  recipients.Push(recipient);
  auto b = base::json::Value::Object();
  b.Add("bounceType", base::json::Value::String("Transient"));
  b.Add("bounceSubType", base::json::Value::String("General"));
  b.Add("bouncedRecipients", recipients);
  const std::string text = base::json::Dump(event);
  return text.substr(0, text.size() - 1) + R"(,"bounce":)" + base::json::Dump(b) +
         base::Format(R"(,"mail":{"messageId":"%s","tags":{%s}}})", id, tags);
}
std::string tags(std::string_view env = "production") {
  return base::Format(R"("ruc":["%s"],"environment":["%s"])", kRUC, env);
}

TEST_F(DeliveryCommandTest, MailEventsRecordsABounceThatMailThenShows) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::ETicket, 1), "ana@cliente.example", "sale", "", "pedido-1001");
  issue(l, sale(cfe::ETicket, 2), "luis@cliente.example", "sale");
  ASSERT_EQ(run({"deliver", "--ledger", l}).status, 0);  // sent as fake-1 and fake-2

  sqs_.Put(bounce("fake-1", tags(), "smtp; 452 \x1b[31mfull\a"));
  const std::string sns = base::json::Dump(base::json::MapObject(
      {{"Type", base::json::Value::String("Notification")},
       {"Message", base::json::Value::String(bounce("fake-2", tags(), "", "luis\x1b@cliente.example"))}}));
  sqs_.Put(sns);
  sqs_.Put(bounce("fake-1", R"("ruc":["21999999001"])"));
  sqs_.Put(R"({"eventType":"Delivery","mail":{"messageId":"fake-1","tags":{)" + tags() + "}}}");
  sqs_.Put(bounce("fake-1", base::Format(R"("ruc":["%s"])", kRUC)));
  sqs_.Put(bounce("fake-1", tags()));
  auto r = run({"mail-events", "--ledgers", dir_.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "recorded bounce of the mail to ana@cliente.example, emisor 219999990016\n"
            "recorded bounce of the mail to luis\\x1b@cliente.example, emisor 219999990016\n"
            "ignored m3: an SES bounce event without a message ID or a ruc tag\n"
            "ignored m4: an SES event of type \"Delivery\", not a bounce or complaint\n"
            "ignored m5: no ledger for RUC 219999990016 in DGI testing\n"
            "ignored m6: already recorded\n");
  EXPECT_TRUE(sqs_.queued().empty());

  auto mail = run({"mail", "--key", "pedido-1001", "--to", "ana@otra.example", "--ledger", l});
  ASSERT_EQ(mail.status, 0) << mail.err;
  EXPECT_EQ(mail.out,
            "e-Ticket A-1 will be mailed on tesk-server deliver's next run\n"
            "  ana@cliente.example, asked 2026-03-01T11:00:00-03:00: bounced (Transient/General smtp; 452 "
            "\\x1b[31mfull\\a)\n"
            "  ana@otra.example, asked 2026-03-01T12:00:00-03:00: waiting\n");
  EXPECT_EQ(r.out.find_first_of("\x1b\a"), std::string::npos);

  EXPECT_EQ(run({"mail-events", "--ledgers", dir_.path()}).out, "no reports\n");
}

TEST_F(DeliveryCommandTest, MailEventsSettingsAndFailures) {
  const std::string l = makeLedger("production");
  for (bool dry : {false, true}) {
    vars_.erase("TESK_SES_EVENTS_QUEUE");
    std::vector<std::string> args{"mail-events", "--ledgers", dir_.path()};
    if (dry) args.push_back("--dry-run");
    auto r = runJSON(args);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.message(), "the queue's settings are not in the environment");
  }
  vars_["TESK_SES_EVENTS_QUEUE"] = sqs_.queueURL();
  auto file = runJSON({"mail-events", "--ledgers", l});
  EXPECT_EQ(file.status, 3);
  EXPECT_EQ(file.message(), "--ledgers " + l + " is not a directory");

  // A ledger of a later schema, which Open refuses: its report stays queued.
  const std::string other = dir_.Join("210000000019.production.sqlite");
  {
    auto made = ledger::Create(other, "production", kSigned);
    ASSERT_TRUE(made);
    ASSERT_TRUE(ledger::LedgerAccess::db(*made).Exec(bg, "PRAGMA user_version = 999"));
  }
  sqs_.Put(bounce("fake-1", R"("ruc":["210000000019"],"environment":["production"])"));
  sqs_.Put("{}");
  auto kept = runJSON({"mail-events", "--ledgers", dir_.path()});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.code(), "internal");
  EXPECT_THAT(kept.message(), StartsWith("1 report could not be recorded and stays in the queue, the first: "));
  EXPECT_EQ(kept.data("kept"), "1");
  EXPECT_EQ(kept.data("ignored"), R"([{"queue_message_id":"m2","reason":"an SES  event without a message ID or a ruc tag"}])");
  EXPECT_EQ(sqs_.queued(), std::vector<std::string>{"m1"});

  sqs_.answer("ReceiveMessage", 403, R"({"__type":"AccessDenied"})");
  auto refused = runJSON({"mail-events", "--ledgers", dir_.path()});
  EXPECT_EQ(refused.status, 6);
  EXPECT_EQ(refused.code(), "queue_unavailable");
  EXPECT_EQ(refused.data("recorded"), "[]");
  EXPECT_EQ(refused.data("kept"), "0");
}

TEST_F(DeliveryCommandTest, MailNamesTheCFEAndAsksForADelivery) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::ETicket, 1), "", "", "", "pedido-1001");
  issue(l, sale(cfe::EFactura, 1), "", "", "BE");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--key", "pedido-1001", "--series", "A"}, 2, "name the CFE either by --key or by --type, --series and --number"},
      {{"--type", "101", "--number", "1"}, 2, "name the CFE either by --key or by --type, --series and --number"},
      {{"--key", "pedido-1001", "--to", "nope"}, 2, "--to \"nope\" is not an email address"},
      {{"--key", "pedido-1001", "--to", "ñandú@example.com"},
       2,
       "--to \"ñandú@example.com\": the part before the @ is not plain ASCII, and SES takes no such address (it "
       "has no SMTPUTF8)"},
      {{"--key", "pedido-1001", "--to", "compras@cliente.com.uy＠evil.example"},
       2,
       "--to \"compras@cliente.com.uy＠evil.example\": the domain is not a host name (letters, digits and hyphens "
       "between single dots): its ASCII form \"cliente.com.uy@evil.example\" holds \"@\""},
      {{"--key", "pedido-1001", "--to", "user@ñandú..uy"},
       2,
       "--to \"user@ñandú..uy\": the domain is not a host name (letters, digits and hyphens between single dots): "
       "its ASCII form \"xn--and-6ma2c..uy\" has an empty label"},
      {{"--key", "pedido-9"}, 3, "no such CFE on record: no CFE was issued with key \"pedido-9\""},
      {{"--type", "111", "--series", "A", "--number", "1"}, 4, ""},
  };
  // What the mail writer would not read back as the same bare address.
  for (const cfe::samples::UnmailableLocalPart& c : cfe::samples::UnmailableLocalParts()) {
    cases.push_back({{"--key", "pedido-1001", "--to", c.address},
                     2,
                     c.is_email
                         ? base::Format("--to %q: %s: it %s", c.address, cfe::ErrLocalPartNotAtom.text(), c.fault)
                         : base::Format("--to %q is not an email address", c.address)});
  }
  for (const Case& c : cases) {
    std::vector<std::string> args{"mail", "--ledger", l, "--to", "x@example.com"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runJSON(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
  auto rejected = runJSON({"mail", "--ledger", l, "--to", "x@example.com", "--type", "111", "--series", "A",
                           "--number", "1"});
  EXPECT_EQ(rejected.code(), "dgi_rejected");
  EXPECT_EQ(rejected.message(), "e-Factura A-1: DGI rejected this CFE");

  auto dry = run({"mail", "--ledger", l, "--to", "x@example.com", "--type", "101", "--series", "a", "--number", "1",
                  "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The dry run shows the recipient as the real run records it.
  EXPECT_EQ(dry.out, "would have e-Ticket A-1 mailed\n  x@example.com, asked 2026-03-01T12:00:00-03:00: waiting\n");
  auto dry_json = runJSON({"mail", "--ledger", l, "--to", "x@example.com", "--key", "pedido-1001", "--dry-run"});
  auto asked = runJSON({"mail", "--ledger", l, "--to", "x@example.com", "--key", "pedido-1001"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.data("mails"),
            R"([{"to":"x@example.com","requested_at":"2026-03-01T12:00:00-03:00","status":"waiting",)"
            R"("requested_by":"person"}])");
  EXPECT_EQ(dry_json.data("mails"), asked.data("mails"));
  EXPECT_EQ(asked.data("series"), "\"A\"");
  EXPECT_EQ(asked.data("awaits_verdict"), "false");  // an e-Ticket needs no verdict
}

TEST_F(DeliveryCommandTest, MailSaysACFEAwaitsDGIsVerdict) {
  const std::string l = makeLedger("production");
  issue(l, sale(cfe::EFactura, 1), "", "", "");
  issue(l, sale(cfe::EFactura, 2), "", "", "AE");
  struct Case {
    int64_t number;
    bool dry_run;
    std::string first_lines;
  };
  const Case cases[] = {
      {1, false, "e-Factura A-1 awaits DGI's verdict: tesk-server deliver mails it once DGI accepts it\n"},
      {1, true, "would have e-Factura A-1 mailed\n  it awaits DGI's verdict: it is mailed once DGI accepts it\n"},
      {2, false, "e-Factura A-2 will be mailed on tesk-server deliver's next run\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"mail", "--ledger", l, "--to", "x@example.com", "--type", "111",
                                  "--series", "A", "--number", std::to_string(c.number)};
    if (c.dry_run) args.push_back("--dry-run");
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith(c.first_lines + "  x@example.com, asked ")) << c.number << " " << c.dry_run;
    EXPECT_EQ(runJSON(args).data("awaits_verdict"), c.number == 1 ? "true" : "false");
  }
}

}  // namespace
}  // namespace tesk::cli
