// testing issue and testing status run in-process on a testing ledger of
// the sample emisor, with DGI's answers put straight into the ledger.
#include "internal/cli/certification_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

// Names the ledger file and goes into the certificate's serialNumber after "RUC", so the
// certificate made here belongs to the same emisor as the ledger.
constexpr std::string_view kEmisor = "219999990016";

// Each test gets a fresh temporary directory holding a testing ledger created at now_, the sample
// emisor set on it, CAE ranges for four types and a certificate file.
class CertificationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ledger::Create(ledger_, "testing", now_);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(ledger::testing::SetSampleEmisor(*made, now_));
    // Adds a series A range, 1 to 10000, for each of these four types, which is where the notes
    // round draws its numbers.
    for (int type : {102, 103, 112, 113}) {
      auto added = made->AddCAE(base::Context::Background(),
                                cfe::CAE{.id = base::Format("90260000%d", type), .type = cfe::Type(type),
                                         .series = "A", .from = 1, .to = 10000, .expires = "2027-12-31"},
                                now_);
      ASSERT_TRUE(added) << added.error().message();
    }
    certs::testing::CertSpec spec;
    spec.subject = {{"CN", "Ejemplo"}, {"serialNumber", "RUC" + std::string(kEmisor)}};
    sign::x509Ptr cert = certs::testing::MakeCert(spec);
    // Writes the certificate as a PKCS#12 file. The commands read its password through getenv,
    // which Run stubs.
    std::ofstream(cert_, std::ios::binary) << certs::testing::P12(cert.get());
  }

  // Runs the tool in-process with a clock of now_ plus later_, so a test moves time by setting
  // later_. Every environment variable but TESK_CERT_PASSWORD reads as empty.
  testing::ToolRan Run(std::vector<std::string> args) const {
    Dependencies deps = DefaultDependencies();
    deps.now = [this] { return now_ + later_; };
    deps.getenv = [](std::string_view name) {
      return name == "TESK_CERT_PASSWORD" ? std::string(certs::testing::kUploadPassword) : std::string();
    };
    deps.lookupenv = nullptr;
    testing::Ran ran = testing::RunTool(Server(), deps, args);
    testing::ToolRan out;
    out.status = ran.status;
    out.out = ran.out;
    out.err = ran.err;
    return out;
  }

  // Adds -o text so out holds the text writer's output. Extra flags such as --count go after the
  // fixed ones.
  testing::ToolRan Issue(const std::string& round, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"testing", "issue", "--round", round, "--ledger", ledger_, "--cert", cert_,
                                     "-o", "text"};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  std::string Status() const {
    return Run({"testing", "status", "--ledger", ledger_, "-o", "text"}).out;
  }

  // DGI received sobre of the CFE of `type` signed today, and accepted them.
  void acceptAll(cfe::Type type) {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    // Picks the unsent CFE of one type, places them all in a single envelope, then records that
    // envelope's receipt and a verdict for each CFE. The assertion fails if that type had nothing
    // to send.
    auto unsent = book->Unsent(base::Context::Background());
    ASSERT_TRUE(unsent);
    std::vector<int64_t> ids;
    for (const ledger::Issued& c : *unsent) {
      if (c.Type == type) ids.push_back(c.ID);
    }
    ASSERT_FALSE(ids.empty());
    auto env = ledger::testing::InsertEnvelope(*book, ids, now_);
    ASSERT_TRUE(env) << env.error().message();
    ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*book, *env, "AS", now_));
    for (int64_t id : ids) ASSERT_TRUE(ledger::testing::InsertVerdict(*book, id, *env, "AE", {}, now_));
  }

  // 2026-03-01 09:00 in Montevideo.
  const base::Time now_ = certs::testing::Now();
  base::Duration later_{0};  // how far the commands' clock is past now_
  // The day of now_, used wherever a command takes --date.
  const std::string day_ = "2026-03-01";
  tesk::testing::TempDir dir_{"tesk-certification-"};
  std::string ledger_ = dir_.Join(std::string(kEmisor) + ".testing.sqlite");
  std::string cert_ = dir_.Join("empresa.p12");
};

// Each case is valid except for the flag under test, so its error shows which check runs first.
// The first case has both a bad round and a zero count, and only the round is reported.
TEST_F(CertificationCommandsTest, IssueChecksItsFlagsInOrder) {
  const std::string prod = dir_.Join(std::string(kEmisor) + ".production.sqlite");
  ASSERT_TRUE(ledger::Create(prod, "production", now_));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{"--round", "Originals", "--count", "0", "--ledger", ledger_, "--cert", cert_}, 2, "usage",
       R"(--round must be originals or notes, got "Originals")"},
      {{"--round", "notes", "--count", "0", "--ledger", ledger_, "--cert", cert_}, 2, "usage",
       "--count must be 1 or more, got 0"},
      {{"--round", "originals", "--ledger", prod, "--cert", dir_.Join("none.p12")}, 3, "credentials_unusable", ""},
      {{"--round", "originals", "--ledger", prod, "--cert", cert_}, 4, "environment_mismatch",
       "the ledger belongs to DGI production, not testing"},
      {{"--round", "originals", "--ledger", ledger_, "--cert", cert_, "--receiver", dir_.Join("none.json")}, 3,
       "input_unreadable", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"testing", "issue"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    const std::string line = base::Join(c.args, " ");
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.out;
    EXPECT_EQ(r.code(), c.code) << line;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << line;
    }
  }
  auto prodBook = ledger::Open(prod);
  ASSERT_TRUE(prodBook);
  // The production ledger still holds no CFE, so none of the refused runs signed anything.
  EXPECT_EQ(ledger::count(ledger::LedgerAccess::db(*prodBook), "SELECT count(*) FROM cfes"), 0);
}

TEST_F(CertificationCommandsTest, OriginalsIssueOnceAndGoOnFromACount) {
  // Without --count, a round plans 55 sales per type. A dry run lists them without number ranges.
  auto dry = Issue("originals", {"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  const std::string next = base::Format("next: tesk-server envelope build --ledger %s --cert %s\n", ledger_, cert_);
  EXPECT_EQ(dry.out, "e-Ticket                     would issue 55\n"
                     "e-Factura                    would issue 55\n" + next);
  // After the dry run, status still shows nothing received and nothing to send, so the dry run
  // left no CFE behind.
  EXPECT_NE(Status().find("e-Ticket                     received   0, missing 50, rejected 0, awaiting 0, to send 0"),
            std::string::npos)
      << Status();

  // A first real run of 50 takes numbers 1 to 50 for each type.
  auto fifty = Issue("originals", {"--count", "50"});
  EXPECT_EQ(fifty.status, 0) << fifty.out;
  EXPECT_EQ(fifty.out, "e-Ticket                     issued 50 (1 to 50)\n"
                       "e-Factura                    issued 50 (1 to 50)\n" + next);
  // Rerunning the default round issues only the 5 that remain, 51 to 55, and counts the earlier 50
  // as already issued.
  auto more = Issue("originals");
  EXPECT_EQ(more.out, "e-Ticket                     issued 5 (51 to 55), 50 already issued\n"
                      "e-Factura                    issued 5 (51 to 55), 50 already issued\n" + next);
  // Without -o text the JSON data is checked. With nothing new, issued is 0, and first and last
  // are left out.
  auto again = Run({"testing", "issue", "--round", "originals", "--ledger", ledger_, "--cert", cert_});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.data("types"),
            R"([{"type":101,"type_name":"e-Ticket","issued":0,"already_issued":55},)"
            R"({"type":111,"type_name":"e-Factura","issued":0,"already_issued":55}])");
  EXPECT_EQ(again.data("date"), "\"2026-03-01\"");

  // Every test CFE goes to DGI in a sobre, e-Tickets included.
  auto status = Run({"testing", "status", "--ledger", ledger_});
  // All 55 are waiting to be sent and 50 are still missing, because DGI has received none yet.
  EXPECT_NE(status.data("types").find(R"("type":101,"type_name":"e-Ticket","received":0,"missing":50,)"
                                      R"("rejected":0,"awaiting":0,"to_send":55})"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.data("next"),
            base::Format(R"("tesk-server envelope build --ledger %s --cert <file>")", ledger_));
}

// From 2027 the built-in table has no UI for the close of 2026, so the
// test's e-Tickets, which have no receptor, need --ui-value; the refusal
// names it and keeps the problem's text.
TEST_F(CertificationCommandsTest, AYearWithoutItsUINeedsUIValue) {
  certs::testing::CertSpec spec;
  spec.subject = {{"CN", "Ejemplo"}, {"serialNumber", "RUC" + std::string(kEmisor)}};
  // The certificate is kept valid for 400 days, so the jump of the clock below does not expire it.
  spec.notAfter = now_ + std::chrono::hours(24 * 400);
  std::ofstream(cert_, std::ios::binary | std::ios::trunc) << certs::testing::P12(certs::testing::MakeCert(spec).get());
  // Moves the commands' clock 307 days and 3 hours forward, into the next year.
  later_ = std::chrono::hours(24 * 307 + 3);  // 2027-01-02 12:00 in Montevideo

  auto refused =
      Run({"testing", "issue", "--round", "originals", "--count", "1", "--ledger", ledger_, "--cert", cert_});
  // Status 4 with sale_invalid. The message begins with the refused sale's key and keeps the
  // problem's own text.
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_EQ(refused.code(), "sale_invalid");
  EXPECT_EQ(refused.message(), "prueba-2027-01-02-101-001: cannot tell whether the receptor must be identified: no "
                               "UI value for the close of 2026; pass it in the options");
  EXPECT_EQ(refused.errorText("hint"),
            "pass --ui-value with INE's Unidad Indexada at the close of 2026 (its value in pesos) and run the same "
            "command again");

  // With --ui-value, one of each original type is issued, numbered 1.
  auto issued = Issue("originals", {"--count", "1", "--ui-value", "6.9"});
  EXPECT_EQ(issued.status, 0) << issued.out << issued.err;
  EXPECT_EQ(issued.out, base::Format("e-Ticket                     issued 1 (1 to 1)\n"
                                     "e-Factura                    issued 1 (1 to 1)\n"
                                     "next: tesk-server envelope build --ledger %s --cert %s\n",
                                     ledger_, cert_));
  // A decimal comma is a usage error, status 2.
  EXPECT_EQ(Issue("originals", {"--ui-value", "6,9"}).status, 2);
}

TEST_F(CertificationCommandsTest, AReceiverFileKeepsDGIsDataItLeavesOut) {
  const std::string file = dir_.Join("receptor.json");
  // The file gives only the document and name. The XML checked below must also carry the
  // receptor's address and document type.
  std::ofstream(file) << R"({"document":"210000000019","name":"Compras S.A."})";
  auto r = Issue("originals", {"--count", "1", "--receiver", file});
  ASSERT_EQ(r.status, 0) << r.out;
  auto book = ledger::Open(ledger_);
  ASSERT_TRUE(book);
  std::string xml;
  // Reads the XML of the e-Factura, type 111, straight from the ledger's database.
  ASSERT_TRUE(ledger::LedgerAccess::db(*book)
                  .QueryRow(base::Context::Background(), "SELECT xml FROM cfes WHERE type = 111")
                  .Scan(xml));
  for (const char* want : {"<DocRecep>210000000019</DocRecep>", "<RznSocRecep>Compras S.A.</RznSocRecep>",
                           "<DirRecep>Av. Daniel Fernández Crespo 1534</DirRecep>", "<TipoDocRecep>2</TipoDocRecep>"}) {
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
  }

  // Opening the stream truncates the file, so it now holds only the misspelled key "nombre".
  std::ofstream(file) << R"({"document":"210000000019","nombre":"Compras S.A."})";
  auto bad =
      Run({"testing", "issue", "--round", "originals", "--ledger", ledger_, "--cert", cert_, "--receiver", file});
  // The misspelled key makes the receiver file malformed, so the run stops with input_malformed.
  EXPECT_EQ(bad.code(), "input_malformed") << bad.out;
}

TEST_F(CertificationCommandsTest, NotesNeedBothFamiliesReceived) {
  // Issues 3 of each original type and has DGI accept only the e-Tickets.
  ASSERT_EQ(Issue("originals", {"--count", "3"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(acceptAll(cfe::ETicket));
  auto pending = Run({"testing", "issue", "--round", "notes", "--ledger", ledger_, "--cert", cert_});
  EXPECT_EQ(pending.status, 4) << pending.out;
  EXPECT_EQ(pending.code(), "verdicts_pending");
  EXPECT_EQ(pending.message(), "DGI has received no e-Factura signed today yet");
  EXPECT_EQ(pending.errorText("hint"),
            "issue and send the originals first; `tesk-server testing status` says which step is next");
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    // The refused notes run signed nothing: the ledger still holds 3 e-Tickets and 3 e-Facturas.
    EXPECT_EQ(ledger::count(ledger::LedgerAccess::db(*book), "SELECT count(*) FROM cfes"), 6);
  }

  ASSERT_NO_FATAL_FAILURE(acceptAll(cfe::EFactura));
  auto notes = Issue("notes", {"--count", "4"});
  EXPECT_EQ(notes.status, 0) << notes.out;
  // With both original types accepted, --count 4 gives 4 of each of the four note types, each
  // numbered from 1. The next line is cut off before comparing.
  EXPECT_EQ(notes.out.substr(0, notes.out.find("next: ")),
            "Nota de Crédito de e-Ticket  issued 4 (1 to 4)\n"
            "Nota de Débito de e-Ticket   issued 4 (1 to 4)\n"
            "Nota de Crédito de e-Factura issued 4 (1 to 4)\n"
            "Nota de Débito de e-Factura  issued 4 (1 to 4)\n");
}

TEST_F(CertificationCommandsTest, StatusOfAFreshLedgerAndItsFlags) {
  auto fresh = Run({"testing", "status", "--ledger", ledger_});
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  // A fresh ledger has not passed, has no report, and its next step is the originals round.
  EXPECT_EQ(fresh.data("passed"), "false");
  EXPECT_EQ(fresh.data("report"), "null");
  EXPECT_EQ(fresh.data("next"),
            base::Format(R"("tesk-server testing issue --round originals --ledger %s --cert <file>")", ledger_));
  EXPECT_EQ(Status(), base::Format("Prueba de Testing of 2026-03-01\n"
                                   "  e-Ticket                     received   0, missing 50, rejected 0, awaiting 0, "
                                   "to send 0\n"
                                   "  Nota de Crédito de e-Ticket  received   0, missing 50, rejected 0, awaiting 0, "
                                   "to send 0\n"
                                   "  Nota de Débito de e-Ticket   received   0, missing 50, rejected 0, awaiting 0, "
                                   "to send 0\n"
                                   "  e-Factura                    received   0, missing 50, rejected 0, awaiting 0, "
                                   "to send 0\n"
                                   "  Nota de Crédito de e-Factura received   0, missing 50, rejected 0, awaiting 0, "
                                   "to send 0\n"
                                   "  Nota de Débito de e-Factura  received   0, missing 50, rejected 0, awaiting 0, "
                                   "to send 0\n"
                                   "report: not built\n"
                                   "next: tesk-server testing issue --round originals --ledger %s --cert <file>\n",
                                   ledger_));

  // Another day's test cannot be issued on: testing issue signs today's.
  auto past = Run({"testing", "status", "--ledger", ledger_, "--date", "2026-02-28"});
  // A past day gets the advice to start again today rather than a command for that day.
  EXPECT_EQ(past.data("next"),
            base::Format(R"("2026-02-28 is over, and the test's CFE are all signed on the day testing issue runs: )"
                         R"(start the test again today with tesk-server testing issue --round originals --ledger %s )"
                         R"(--cert <file>")",
                         ledger_));

  // An impossible day is refused with status 2 and the flag quoted as given.
  auto bad = Run({"testing", "status", "--ledger", ledger_, "--date", "2026-02-30"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.message(), R"(--date "2026-02-30" must be AAAA-MM-DD)");
}

// A test day with 50 of each combo type received and its report rejected.
TEST_F(CertificationCommandsTest, StatusOfADayWhoseReportDGIRejected) {
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    std::vector<ledger::testing::CFERow> rows;
    // Inserts 50 signed CFE of each of the six types, all marked to be sent.
    for (cfe::Type type : {101, 102, 103, 111, 112, 113}) {
      for (int64_t n = 1; n <= 50; ++n) {
        rows.push_back({.Type = type, .Number = n, .SignedAt = now_, .MustSend = true});
      }
    }
    auto ids = ledger::testing::InsertCFEs(*book, rows);
    ASSERT_TRUE(ids) << ids.error().message();
    // Puts every inserted CFE into one envelope, then records its receipt and a verdict for each.
    auto env = ledger::testing::InsertEnvelope(*book, *ids, now_);
    ASSERT_TRUE(env);
    ASSERT_TRUE(ledger::testing::InsertEnvelopeReceipt(*book, *env, "AS", now_));
    for (int64_t id : *ids) ASSERT_TRUE(ledger::testing::InsertVerdict(*book, id, *env, "AE", {}, now_));
  }
  // The day's report is built once the day is over: until then the step
  // says when it can run.
  const std::string build =
      base::Format("tesk-server report build --date 2026-03-01 --ledger %s --cert <file>\n", ledger_);
  // At 09:00 on the same day, the report step names the next day as the earliest time it can run.
  EXPECT_NE(Status().find("report: not built\nnext: after 00:00 Montevideo time on 2026-03-02, once 2026-03-01 is "
                          "over: " + build),
            std::string::npos)
      << Status();
  // A clock 24 hours later puts the day behind, so asking with --date gives the build command
  // itself.
  later_ = std::chrono::hours(24);
  const std::string over = Run({"testing", "status", "--ledger", ledger_, "--date", day_, "-o", "text"}).out;
  EXPECT_NE(over.find("report: not built\nnext: " + build), std::string::npos) << over;
  // Without --date, the test day before today comes first while it still
  // awaits a step, not a new test today.
  const std::string after_midnight = Status();
  // Without --date, the day before is shown, because its report still needs building.
  EXPECT_TRUE(after_midnight.starts_with("Prueba de Testing of 2026-03-01\n")) << after_midnight;
  EXPECT_NE(after_midnight.find("report: not built\nnext: " + build), std::string::npos) << after_midnight;
  // Builds the report, then resets the clock so status looks at the test day itself.
  ASSERT_EQ(Run({"report", "build", "--date", day_, "--ledger", ledger_, "--cert", cert_}).status, 0);
  later_ = {};
  // A built report with no receipt shows as unanswered, and the next step is to send it.
  EXPECT_NE(Status().find("report: sequence 1, not answered by DGI\nnext: tesk-server report send --date 2026-03-01"),
            std::string::npos)
      << Status();
  {
    auto book = ledger::Open(ledger_);
    ASSERT_TRUE(book);
    auto report = book->LatestSignedReport(base::Context::Background(), day_);
    ASSERT_TRUE(report) << report.error().message();
    // Records a rejecting receipt for the latest signed report.
    ASSERT_TRUE(book->RecordReportReceipt(base::Context::Background(), report->ID, {.Status = "BR"}, now_));
  }
  later_ = std::chrono::hours(24);
  auto rejected = Run({"testing", "status", "--ledger", ledger_, "--date", day_, "-o", "text"});
  // After a rejection, the next step is to build the report again.
  EXPECT_NE(rejected.out.find("report: sequence 1, rejected\nnext: " + build), std::string::npos) << rejected.out;
  later_ = {};
  // The table shows the 50 accepted CFE of each type as received, with none missing.
  EXPECT_NE(Status().find("e-Ticket                     received  50, missing  0, rejected 0"), std::string::npos);
}

}  // namespace
}  // namespace tesk::cli
