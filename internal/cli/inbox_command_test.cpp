// `inbox` against the fake SQS and S3 on 127.0.0.1: run in-process where
// the sobres' signatures must be trusted (the verifier, trusting the test
// roots, comes through the dependencies), and as the built tesk-server for
// the settings, the order of the checks and the text of set-aside mails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/testing.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/inbox/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace xt = exchange::testing;
namespace it = inbox::testing;

// The certificates are issued by the test root, in force around this time.
const base::Time kNow = certs::testing::Now();
constexpr char kMailbox[] = "cfe@compras.example";
constexpr char kOther[] = "211111110015";  // a second emisor served
constexpr char kOtherMailbox[] = "cfe@otra.example";
constexpr char kSender[] = "ventas@proveedor.example";

// A sobre from the sample emisor to `ruc` holding one e-Factura numbered
// `number`.
std::string sobreFor(std::string_view ruc, int64_t number) {
  // The sobre is built for the sample receiver and then retargeted if needed.
  std::string s = xt::Sobre({{xt::SignedFactura(number), ""}});
  // Overwrites 12 characters starting where the receiver's RUC first appears; a shorter ruc such
  // as "12345" leaves a value that is not a RUC, which MailsSetAside relies on.
  if (ruc != xt::kReceiver) s.replace(s.find(xt::kReceiver), 12, ruc);
  return s;
}

// The names in `dir` that start with "tesk-xsd-".
std::vector<std::string> schemaCopies(const std::string& dir) {
  // Called after each built-tool run to confirm the schema validator left no copies in TMPDIR.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tesk-xsd-")) out.push_back(name);
  }
  return out;
}

// Runs the command in-process against fake SQS and S3, with two served emisors, each with its own
// ledger, exchange mailbox and installed certificate.
class InboxCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [ruc, mailbox] : {std::pair{xt::kReceiver, kMailbox}, std::pair{kOther, kOtherMailbox}}) {
      auto st = it::MakeLedger(ledgers_.path(), ruc, mailbox, kNow);
      ASSERT_TRUE(st) << st.error().message();
    }
    install(xt::kReceiver);
    install(kOther);
    // At first only the sample emisor's signer is trusted, so answers signed under the installed
    // certificates are set aside until a test calls trust(true).
    trust(false);
  }

  // Installs a certificate for `ruc` in the certificates directory.
  void install(std::string_view ruc) {
    certs::testing::CertSpec spec;
    spec.subject = {{"CN", "Emisor"}, {"serialNumber", "RUC" + std::string(ruc)}};
    // In force from a day before kNow to sixty days after, so every run at kNow finds it valid.
    spec.notBefore = kNow - std::chrono::hours(24);
    spec.notAfter = kNow + std::chrono::hours(24 * 60);
    sign::x509Ptr cert = certs::testing::MakeCert(spec);
    // Installs with certs::testing::TrustingVerifier rather than verifier_, so what trust() sets
    // does not affect installing.
    auto installed = certs::Replace(base::Context::Background(), certs_.path(), *certs::testing::TrustingVerifier(),
                                    {.RUC = std::string(ruc),
                                     .PKCS12 = certs::testing::P12(cert.get()),
                                     .Password = certs::testing::kUploadPassword},
                                    kNow, false);
    ASSERT_TRUE(installed) << installed.error().message();
  }
  // The verifier trusts the sample emisor's certificate, which signs the
  // sobres, and with `answers` the root of the certificates installed,
  // which sign our answers.
  void trust(bool answers) {
    pki::CertPool pool = xt::PoolOf(xt::CredsOf(xt::kIssuer).Certificate());
    if (answers) {
      // The pool adopts the root, so its reference count is raised first and the test library
      // keeps its own reference.
      X509_up_ref(certs::testing::Root());
      pool.push_back(pki::Adopt(certs::testing::Root()));
    }
    // Replaces the verifier; Run reaches it through deps.verifier on each run, so a trust() call
    // between runs takes effect on the next one.
    verifier_ = pki::NewVerifier(std::move(pool));
  }

  // Stores a mail from kSender to `to` with `files` and queues its notice;
  // the message's id.
  std::string deliver(const std::vector<std::pair<std::string, std::string>>& files,
                      const std::vector<std::string>& to = {"CFE@Compras.example"}) {
    // Each mail gets a fresh key (k1, k2, ...) in the mails bucket, so delivering the same files
    // twice makes two distinct mails.
    const std::string key = "k" + std::to_string(++keys_);
    // The stored mail is addressed to the first recipient only, while the notice lists them all.
    // The default recipient differs from kMailbox only in letter case, and the first test still
    // records its sobre.
    s3_.Put("mails", key, it::MailWith(kSender, to[0], files));
    return sqs_.Put(it::NoticeOf(key, to));
  }

  std::map<std::string, std::string> environment() const {
    return {{"TESK_INBOX_QUEUE", sqs_.queueURL()},
            {"TESK_SQS_ENDPOINT", sqs_.endpoint()},
            {"TESK_S3_ENDPOINT", s3_.endpoint()},
            {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
            {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey}};
  }

  // tesk-server inbox run in-process with `extra` flags.
  testing::Ran Run(std::vector<std::string> extra = {}) {
    // Clock, environment and verifier are all supplied here, so the run reads no real clock,
    // process environment or system trust store.
    Dependencies deps;
    deps.now = [] { return kNow; };
    deps.getenv = [vars = environment()](std::string_view name) {
      auto found = vars.find(std::string(name));
      return found == vars.end() ? std::string() : found->second;
    };
    // Captures this rather than the current pointer, so a verifier swapped by trust() is the one
    // seen.
    deps.verifier = [this]() -> pki::Verifier& { return *verifier_; };
    std::vector<std::string> args = {"inbox", "--ledgers", ledgers_.path(), "--certs", certs_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Without -o the output is JSON, which the tests parse for the data and error fields.
    return testing::RunTool(Server(), deps, args);
  }
  testing::Ran Text(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-o", "text"});
    return Run(std::move(extra));
  }

  // The rows of the exchange outbox of `ruc`'s ledger.
  int64_t outboxRows(std::string_view ruc) { return it::OutboxRows(ledgers_.path(), ruc); }
  // Counts every DeleteMessageBatch call the fake SQS has received, across all runs of the test.
  int deletes() const {
    int n = 0;
    for (const auto& c : sqs_.calls()) n += c.action == "DeleteMessageBatch";
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  ::tesk::testing::TempDir ledgers_{"tesk-inbox-ledgers-"};
  ::tesk::testing::TempDir certs_{"tesk-inbox-certs-"};
  notify::FakeSQS sqs_;
  notify::FakeS3 s3_;
  std::unique_ptr<pki::Verifier> verifier_;
  // Number of mails delivered so far; feeds the S3 keys.
  int keys_ = 0;
};

// The same sobre arrives twice: the first run records it and queues one answer, and the second
// marks it replayed and adds no outbox row.
TEST_F(InboxCommandTest, RecordsASobreOnceAndAnswersIt) {
  deliver({{"Sob_1.xml", sobreFor(xt::kReceiver, 1)}});
  auto r = Text();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, base::Format("recorded sobre Sob_1.xml from %s for %s: AS\n", kSender, xt::kReceiver));
  EXPECT_TRUE(sqs_.queued().empty());
  EXPECT_EQ(outboxRows(xt::kReceiver), 1);  // the ACKSobre waiting to go

  deliver({{"Sob_1.xml", sobreFor(xt::kReceiver, 1)}});
  // JSON this time: replayed is true and the empty ignored list shows as [].
  r = Run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto v = base::json::Parse(r.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::Dump(*v->Find("data")),
            base::Format(R"({"recorded":[{"ruc":"%s","from":"%s","file_name":"Sob_1.xml","id":1,"status":"AS",)"
                         R"("replayed":true,"kind":"sobre"}],"ignored":[],"kept":0,"dry_run":false})",
                         xt::kReceiver, kSender));
  EXPECT_EQ(outboxRows(xt::kReceiver), 1);
}

// One mail to both mailboxes carries a sobre for each emisor; both are recorded and the mail goes
// in a single batch delete.
TEST_F(InboxCommandTest, OneMailForTwoEmisores) {
  deliver({{"Sob_1.xml", sobreFor(xt::kReceiver, 1)}, {"Sob_2.xml", sobreFor(kOther, 2)}},
          {kMailbox, kOtherMailbox});
  auto r = Text();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith(base::Format("recorded sobre Sob_1.xml from %s for %s: AS\nrecorded sobre Sob_2.xml "
                                             "from %s for %s: ",
                                             kSender, xt::kReceiver, kSender, kOther)));
  EXPECT_EQ(deletes(), 1);
  EXPECT_TRUE(sqs_.queued().empty());
  EXPECT_EQ(outboxRows(xt::kReceiver), 1);
  EXPECT_EQ(outboxRows(kOther), 1);
}

TEST_F(InboxCommandTest, AnAnswerToOurSobre) {
  // The receptor takes in a sobre of the sample emisor and answers it.
  deliver({{"Sob_42.xml", sobreFor(xt::kReceiver, 1)}});
  // This run leaves the receptor's answer waiting in its ledger, and that answer is then mailed
  // back to the issuer.
  ASSERT_EQ(Run().status, 0);
  auto ack = it::AnswerWaiting(ledgers_.path(), xt::kReceiver);
  ASSERT_TRUE(ack) << ack.error().message();
  // The sample emisor is served too, and its ledger sent that sobre as 42.
  ASSERT_TRUE(it::MakeLedger(ledgers_.path(), xt::kIssuer, "intercambio@proveedor.example", kNow));
  ASSERT_TRUE(it::SentSobre(ledgers_.path(), xt::kIssuer, xt::kReceiver, 42));
  // Its signer's root is not one the verifier trusts: set aside.
  const std::string id = deliver({{"M_42.xml", *ack}}, {"intercambio@proveedor.example"});
  auto r = Text();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith(base::Format("ignored %s (%s M_42.xml): the certificate that signed the answer is not "
                                             "valid: ",
                                             id, kSender)));

  // Trusting the installed certificates' root lets the same answer be recorded as an envelope_ack
  // for sobre 42.
  trust(true);
  deliver({{"M_42.xml", *ack}}, {"intercambio@proveedor.example"});
  r = Text();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, base::Format("recorded envelope_ack M_42.xml from %s to sobre 42 of %s\n", kSender, xt::kIssuer));
}

TEST_F(InboxCommandTest, AMailThatCannotBeRecordedStaysQueued) {
  // The second sobre's emisor is served but its certificate is missing.
  std::filesystem::remove(certs_.Join(std::string(kOther) + ".p12"));
  const std::string id = deliver({{"Sob_1.xml", sobreFor(xt::kReceiver, 1)}, {"Sob_2.xml", sobreFor(kOther, 2)}},
                                 {kMailbox, kOtherMailbox});
  auto r = Text();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, base::Format("recorded sobre Sob_1.xml from %s for %s: AS\n1 mail kept in the queue for the next "
                                "run\n",
                                kSender, xt::kReceiver));
  EXPECT_THAT(r.err, HasSubstr(base::Format("1 mail could not be recorded and stays in the queue, the first: the "
                                            "certificate of %s: ",
                                            kOther)));
  EXPECT_THAT(r.err, HasSubstr("the mails stay in the queue; the next run tries them again"));
  // The mail's id is still queued and no delete was sent.
  EXPECT_THAT(sqs_.queued(), ElementsAre(id));
  EXPECT_EQ(deletes(), 0);

  // The next run, once the mail shows again, records the first sobre as
  // already held; a failing delete of another mail's batch is told first.
  sqs_.Advance(std::chrono::seconds(301));
  // A mail with no files is set aside, and its batch delete is the call answered with 500.
  deliver({});
  sqs_.answer("DeleteMessageBatch", 500, R"({"__type":"InternalFailure","message":"down"})");
  r = Run();
  EXPECT_EQ(r.status, 1);
  auto v = base::json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(v->Find("error")->Find("code")->text(), "internal");
  const std::string message = v->Find("error")->Find("message")->text();
  // The delete failure comes first and the kept-mail line follows a newline; the second check
  // guards against a plural "1 mails".
  EXPECT_THAT(message, HasSubstr("\n1 mail could not be recorded"));
  EXPECT_FALSE(message.starts_with("1 mails")) << message;
  const base::json::Value& data = *v->Find("data");
  ASSERT_EQ(data.Find("recorded")->items().size(), 1u);
  EXPECT_TRUE(data.Find("recorded")->items()[0].Find("replayed")->bool_value());
  // The first sobre is held already, but the mail as a whole is still kept.
  EXPECT_EQ(base::json::Dump(*data.Find("kept")), "1");
}

// --dry-run reports what it would record, yet writes no outbox row and deletes nothing, so the
// mail stays queued.
TEST_F(InboxCommandTest, DryRunRecordsAndDeletesNothing) {
  deliver({{"Sob_1.xml", sobreFor(xt::kReceiver, 1)}});
  auto r = Text({"--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, base::Format("would record sobre Sob_1.xml from %s for %s: AS\n", kSender, xt::kReceiver));
  EXPECT_EQ(deletes(), 0);
  EXPECT_EQ(sqs_.queued().size(), 1u);
  EXPECT_EQ(outboxRows(xt::kReceiver), 0);
  // The mail is still queued, so this JSON run sees it again and reports dry_run as true.
  r = Run({"--dry-run"});
  auto v = base::json::Parse(r.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::Dump(*v->Find("data")->Find("dry_run")), "true");
}

// ---- the built tesk-server ----

class InboxToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the sample receiver has a ledger here; no certificates are installed.
    ASSERT_TRUE(it::MakeLedger(ledgers_.path(), xt::kReceiver, kMailbox, kNow));
  }

  // tesk-server inbox with only `vars` in its environment (PATH and
  // TMPDIR besides, unless given) and `extra` flags.
  testing::ToolRan Server(std::map<std::string, std::string> vars, std::vector<std::string> extra = {}) {
    // emplace keeps a PATH or TMPDIR already in vars, which is how the no-xmllint case replaces
    // PATH.
    vars.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    vars.emplace("TMPDIR", tmp_.path());
    // env -i clears the inherited environment, so the binary sees only vars.
    std::vector<std::string> argv = {"env", "-i"};
    for (const auto& [k, v] : vars) argv.push_back(k + "=" + v);
    argv.push_back(std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server");
    argv.insert(argv.end(), {"inbox", "--ledgers", ledgers_.path(), "--certs", certs_.path()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    testing::ToolRan r{tesk::testing::RunCommand(argv)};
    // Every run, passing or failing, must leave no tesk-xsd- copy in TMPDIR.
    EXPECT_THAT(schemaCopies(tmp_.path()), ::testing::IsEmpty());
    return r;
  }
  std::map<std::string, std::string> settings() const {
    return {{"TESK_INBOX_QUEUE", sqs_.queueURL()},
            {"TESK_SQS_ENDPOINT", sqs_.endpoint()},
            {"TESK_S3_ENDPOINT", s3_.endpoint()},
            {"AWS_ACCESS_KEY_ID", notify::kTestAccess.AccessKeyID},
            {"AWS_SECRET_ACCESS_KEY", notify::kTestAccess.SecretAccessKey}};
  }

  ::tesk::testing::TempDir tmp_{"tesk-inbox-tmp-"};
  ::tesk::testing::TempDir ledgers_{"tesk-inbox-ledgers-"};
  ::tesk::testing::TempDir certs_{"tesk-inbox-certs-"};
  notify::FakeSQS sqs_;
  notify::FakeS3 s3_;
};

// An empty queue costs exactly one SQS call and prints the no-mail line.
TEST_F(InboxToolTest, AnEmptyQueue) {
  auto r = Server(settings(), {"-o", "text"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "no mail\n");
  const auto calls = sqs_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "ReceiveMessage");
}

// What fails before any request to AWS, in the order of the checks.
TEST_F(InboxToolTest, SettingsAreCheckedFirst) {
  ::tesk::testing::TempDir emptyPath{"tesk-inbox-path-"};
  const std::string missing = certs_.Join("none");
  auto noSecret = settings();
  noSecret.erase("AWS_SECRET_ACCESS_KEY");
  auto noXmllint = settings();
  noXmllint["PATH"] = emptyPath.path();
  // The first case has both a bad --certs and no secret and expects the directory error, showing
  // directories are checked first; the second lacks only the secret; the third has every setting
  // but no xmllint on PATH.
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> flags;
    int status;
    std::string code, message;
  } cases[] = {
      {"no certificates directory", noSecret, {"--certs", missing}, 3, "ledger_not_found",
       missing + " is not a directory"},
      {"no secret key", noSecret, {}, 5, "mail_unconfigured", "the inbox queue's settings are not in the environment"},
      {"no xmllint", noXmllint, {}, 5, "xmllint_not_found", "xmllint not found on PATH"},
  };
  for (const auto& c : cases) {
    auto r = Server(c.vars, c.flags);
    EXPECT_EQ(r.status, c.status) << c.name << r.out << r.err;
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_THAT(r.message(), StartsWith(c.message)) << c.name;
  }
  // None of the three runs reached the queue.
  EXPECT_TRUE(sqs_.calls().empty());
}

// An access-denied ReceiveMessage keeps nothing, so the code is queue_unavailable, with kept 0 and
// recorded [] still in the data.
TEST_F(InboxToolTest, TheQueueRefusing) {
  sqs_.answer("ReceiveMessage", 400,
              R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"not authorized to receive"})");
  auto r = Server(settings());
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_EQ(r.code(), "queue_unavailable");
  EXPECT_THAT(r.message(), HasSubstr("not authorized to receive"));
  EXPECT_EQ(r.data("kept"), "0");
  EXPECT_EQ(r.data("recorded"), "[]");
}

// Queues, in order: a body that is not JSON, a subscription confirmation, a notice with a failed
// virus verdict, a mail without files, one mail with two unusable sobres, and a sobre sent to an
// address that is not its emisor's mailbox.
TEST_F(InboxToolTest, MailsSetAside) {
  const std::string notJSON = sqs_.Put("hello");
  const std::string confirmation = sqs_.Put(R"({"Type":"SubscriptionConfirmation","Message":"x"})");
  const std::string virus = sqs_.Put(it::NoticeOf("infected", {kMailbox}, "FAIL"));
  s3_.Put("mails", "plain", "From: a@b.example\r\nSubject: hi\r\n\r\nno files\r\n");
  const std::string plain = sqs_.Put(it::NoticeOf("plain", {kMailbox}));
  std::string unserved = sobreFor("211111110015", 3);
  std::string notRUC = sobreFor("12345", 4);
  s3_.Put("mails", "files",
          it::MailWith(kSender, kMailbox, {{"Sob_3\x1b[2J\a.xml", unserved}, {"Sob_4.xml", notRUC}}));
  const std::string files = sqs_.Put(it::NoticeOf("files", {kMailbox}));
  s3_.Put("mails", "elsewhere", it::MailWith(kSender, "ventas@compras.example", {{"Sob_1.xml", sobreFor(xt::kReceiver, 1)}}));
  const std::string elsewhere = sqs_.Put(it::NoticeOf("elsewhere", {"ventas@compras.example"}));

  auto r = Server(settings(), {"-o", "text"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines;
  for (auto line : base::Split(r.out, "\n")) lines.emplace_back(line);
  // Seven ignored lines, two of them for the two-file mail, plus the empty string after the final
  // newline.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("ignored " + notJSON + " (): not an SES notice: "));
  EXPECT_EQ(lines[1], "ignored " + confirmation + " (): an SES notice of type \"\", not of a mail received");
  // The infected mail's line still names a sender, though its object is never read from S3.
  EXPECT_EQ(lines[2], "ignored " + virus + " (bounces@proveedor.example): SES found a virus in it");
  EXPECT_EQ(lines[3], "ignored " + plain + " (a@b.example): the mail carries no XML file");
  // The escape sequence and bell in the file name appear as \x1b and \a, not as raw bytes.
  EXPECT_EQ(lines[4], base::Format("ignored %s (%s Sob_3\\x1b[2J\\a.xml): the sobre is for RUC 211111110015, which "
                                   "Orvalia does not serve",
                                   files, kSender));
  EXPECT_EQ(lines[5], base::Format("ignored %s (%s Sob_4.xml): the sobre is for \"12345\", which is not a RUC", files,
                                   kSender));
  EXPECT_EQ(lines[6], base::Format("ignored %s (%s Sob_1.xml): the sobre is for RUC %s, but the mail went to "
                                   "ventas@compras.example, not to its exchange mailbox",
                                   elsewhere, kSender, xt::kReceiver));
  EXPECT_EQ(lines[7], "");
  EXPECT_THAT(s3_.gets(), ::testing::Not(::testing::Contains("mails/infected")));
  // Every set-aside message is removed from the queue.
  EXPECT_TRUE(sqs_.queued().empty());
}

}  // namespace
}  // namespace tesk::cli
