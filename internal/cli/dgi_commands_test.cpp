// The sobre and daily-report commands, run in this process on real ledger
// files against a fake DGI on 127.0.0.1, which the commands reach through
// the environments of their dependencies. The clock is the real one: the
// test certificate is valid from the start of the run for 30 days.
#include "internal/cli/dgi_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/run.hpp"
#include "internal/dgi/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;
namespace st = sign::testing;
using dgi::testing::FakeRequest;
using dgi::testing::FakeResponse;
using dgi::testing::FakeServer;
using dgi::testing::ReceptionAnswer;
using dgi::testing::XMLAnswer;
using tesk::testing::TempDir;

// The emisor's RUC: the test certificate names it in its serialNumber, ACKCFE writes it as
// RUCEmisor, and the ledger's file name begins with it.
constexpr std::string_view kRUC = "219999990016";

// The real clock cut to nanoseconds as a base::Time; the commands see it through Deps, plus
// later_.
base::Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// DGI's receipt of a sobre: `status`, reception id `id`, verdicts from
// `after` (a zone-less Montevideo time), and rejections as (code, glosa,
// detail).
std::string ACKSobre(std::string_view status, int64_t id, std::string_view after,
                     std::vector<std::array<std::string, 3>> reasons = {}) {
  // The reception id goes in IDReceptor and the status in Estado; @RUC@ and @ID@ are left for
  // FakeDGI to fill from the request being answered.
  std::string out = base::Format(
      "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCReceptor>219999830019</RUCReceptor>"
      "<RUCEmisor>@RUC@</RUCEmisor><IDEmisor>@ID@</IDEmisor><IDReceptor>%d</IDReceptor></Caratula>"
      "<Detalle><Estado>%s</Estado>",
      id, status);
  // One MotivosRechazo per reason; its Detalle is written only when the third text is non-empty,
  // so an empty one gives a result with no detail and no ": detail" in text.
  for (const auto& r : reasons) {
    out += base::Format("<MotivosRechazo><Motivo>%s</Motivo><Glosa>%s</Glosa>", r[0], r[1]);
    if (!r[2].empty()) out += base::Format("<Detalle>%s</Detalle>", r[2]);
    out += "</MotivosRechazo>";
  }
  // ParamConsulta only when `after` is given, with the token "tok<id>"; with "" the result has no
  // query_after and the text shows no verdicts line, as sobre 2 of the send test shows.
  if (!after.empty()) {
    out += base::Format("<ParamConsulta><Token>tok%d</Token><Fechahora>%s</Fechahora></ParamConsulta>", id, after);
  }
  // Closes the Detalle opened in the format above, then the root.
  return out + "</Detalle></ACKSobre>";
}

// DGI's verdicts on the emisor's sobre `sobre`, of `count` CFE: one
// ACKCFE_Det per (ordinal, type, series, number, status).
struct Det {
  // Written as Nro_ordinal, the CFE's place in the sobre.
  int ordinal;
  int type;
  // Written as NroCFE; the series is always "A".
  int64_t number;
  // "AE" or "BE"; only "BE" gets a reason attached.
  std::string status;
};
// `id` is DGI's reception id (IDReceptor), `sobre` the emisor's sobre id (IDEmisor), `count`
// CantenSobre; RUCEmisor is kRUC itself, not a placeholder.
std::string ACKCFE(int64_t id, int64_t sobre, int64_t count, const std::vector<Det>& dets) {
  std::string out = base::Format(
      "<ACKCFE xmlns=\"http://cfe.dgi.gub.uy\"><Caratula><RUCEmisor>%s</RUCEmisor><IDEmisor>%d</IDEmisor>"
      "<IDReceptor>%d</IDReceptor><CantenSobre>%d</CantenSobre></Caratula>",
      kRUC, sobre, id, count);
  for (const Det& d : dets) {
    out += base::Format(
        "<ACKCFE_Det><Nro_ordinal>%d</Nro_ordinal><TipoCFE>%d</TipoCFE><Serie>A</Serie><NroCFE>%d</NroCFE>"
        "<Estado>%s</Estado>",
        d.ordinal, d.type, d.number, d.status);
    // Each rejected CFE carries the same reason, which the status test expects as "E05 Firma
    // inválida: nodo 3" under "type 111 A-2: BE".
    if (d.status == "BE") {
      out += "<MotivosRechazoCF><Motivo>E05</Motivo><Glosa>Firma inválida</Glosa><Detalle>nodo 3</Detalle>"
             "</MotivosRechazoCF>";
    }
    out += "</ACKCFE_Det>";
  }
  return out + "</ACKCFE>";
}

// DGI's receipt of a daily report with reception id 77, which the repeated report send shows as
// reception_id 77.
std::string ACKReport(std::string_view status) {
  std::string out = base::Format(
      "<ACKRepDiario xmlns=\"http://cfe.dgi.gub.uy\"><Caratula><RUCEmisor>@RUC@</RUCEmisor>"
      "<IDReceptor>77</IDReceptor></Caratula>"
      "<Detalle><Estado>%s</Estado>",
      status);
  // Any status but "AR" gets one reason, R05, with no Detalle, so its result has code and
  // description only.
  if (status != "AR") out += "<MotivosRechazo><Motivo>R05</Motivo><Glosa>Fecha errónea</Glosa></MotivosRechazo>";
  return out + "</Detalle></ACKRepDiario>";
}

// A fake DGI answering each of its three operations from a list, in order;
// an operation without answers left answers HTTP 503. Its answers name the
// emisor (@RUC@) and sobre (@ID@) of the request they answer.
class FakeDGI {
 public:
  // The server's handler runs on the server's own thread while the test queues answers, so both
  // sides take mu_.
  FakeDGI()
      : server_([this](const FakeRequest& req) {
          std::lock_guard lock(mu_);
          // The three operations are tried in queue_'s fixed order; the first whose name appears
          // in the SOAPAction header answers.
          for (auto& [operation, answers] : queue_) {
            if (req.Header("SOAPAction").find(operation) == std::string::npos) continue;
            // A known operation with no answer left falls to the 503 below, as does a SOAPAction
            // naming none of the three.
            if (answers.empty()) break;
            FakeResponse r = answers.front();
            // Answers are used first in, first out, so those queued with Sobre and SobreFails come
            // back in the order they were pushed.
            answers.erase(answers.begin());
            // Both placeholders take the first RUCEmisor and Idemisor texts of the request body,
            // so a receipt names the emisor and sobre that were actually sent.
            r.body = base::ReplaceAll(base::ReplaceAll(r.body, "@RUC@", dgi::testing::FirstText(req.body, "RUCEmisor")), "@ID@",
                                      dgi::testing::FirstText(req.body, "Idemisor"));
            return r;
          }
          // A 503 is how the tests make DGI unavailable: report send with nothing queued ends with
          // dgi_unavailable and exit 6.
          return FakeResponse{.status = 503, .body = "Service Unavailable"};
        }) {}

  // The ACK is wrapped in the operation's reception answer and served as an XML response.
  void Sobre(std::string ack) { push("EFACRECEPCIONSOBRE", XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", ack))); }
  // A 503 pushed into the queue, unlike an empty queue, lets earlier answers come first and later
  // ones after it.
  void SobreFails() { push("EFACRECEPCIONSOBRE", FakeResponse{.status = 503, .body = "down"}); }
  void Query(std::string ack) {
    push("EFACCONSULTARESTADOENVIO", XMLAnswer(ReceptionAnswer("EFACCONSULTARESTADOENVIO", ack)));
  }
  void Report(std::string ack) {
    push("EFACRECEPCIONREPORTE", XMLAnswer(ReceptionAnswer("EFACRECEPCIONREPORTE", ack)));
  }
  // The next sobre's answer waits until Release() or the fake's end.
  void Held() { push("EFACRECEPCIONSOBRE", FakeResponse{.status = 503, .body = "late", .held = true}); }
  // Frees answers held by Held(), which AnInterruptDuringACallEndsTheRun calls after its cancel.
  void Release() { server_.Release(); }
  // How many requests of `operation` came.
  size_t Calls(std::string_view operation) const {
    // Counts every request the server logged, whatever was answered, 503s included.
    size_t n = 0;
    // Each matching request adds the bool true, i.e. 1.
    for (const auto& r : server_.requests()) n += r.Header("SOAPAction").find(operation) != std::string::npos;
    return n;
  }
  // The fake environment is built from this server, and tests read its logged request bodies.
  const FakeServer& server() const { return server_; }

 private:
  // Appends to the named operation's list; a name outside the three is dropped.
  void push(const std::string& operation, FakeResponse r) {
    std::lock_guard lock(mu_);
    for (auto& [op, answers] : queue_) {
      if (op == operation) answers.push_back(std::move(r));
    }
  }

  // Guards queue_ between the handler's thread and the test's.
  std::mutex mu_;
  // Entries are fixed at three and never added or removed; push and the handler only change their
  // answer lists.
  std::vector<std::pair<std::string, std::vector<FakeResponse>>> queue_ = {
      {"EFACRECEPCIONSOBRE", {}}, {"EFACCONSULTARESTADOENVIO", {}}, {"EFACRECEPCIONREPORTE", {}}};
  // Declared after mu_ and queue_, so it is constructed after them and destroyed before them,
  // while its handler uses both.
  FakeServer server_;
};

// What one in-process run returned: exit status and what went to standard output and standard
// error.
struct Ran {
  int status;
  std::string out;
  std::string err;

  // The whole JSON output; a parse failure fails the test (showing both streams) and yields an
  // empty value.
  json::Value envelope() const {
    auto v = json::Parse(out);
    EXPECT_TRUE(v) << out << err;
    return v ? *v : json::Value();
  }
  // The error object's `key` as text, or "" when there is no error or no such key, so "" for
  // "hint" means no hint was given.
  std::string error(std::string_view key) const {
    const json::Value v = envelope();
    const json::Value* e = v.Find("error");
    return e && e->Find(key) ? e->Find(key)->text() : "";
  }
  const json::Value* data(const json::Value& v) const { return v.Find("data"); }
};

class DGICommandsTest : public ::testing::Test {
 protected:
  // Builds the certificate, writes it as a PKCS#12 file at cert_ for the commands' --cert, loads
  // the same bytes for Issue's signing, then creates the testing ledger.
  void SetUp() override {
    // The emisor's test certificate, naming its RUC: a small serial number,
    // as DGI's schemas can hold.
    sign::x509Ptr cert = certs::testing::MakeCert({.subject = {{"CN", "Empresa de Prueba"},
                                                               {"serialNumber", "RUC" + std::string(kRUC)}},
                                                   .notBefore = Now() - std::chrono::hours(24),
                                                   .notAfter = Now() + std::chrono::hours(24 * 30),
                                                   .serial = 4242,
                                                   .key = st::F().ownKey.get(),
                                                   .selfSigned = true});
    // The file holds the certificate and st::F().ownKey, the key the certificate was made with.
    const std::string p12 = st::BuildP12({.certs = {cert.get()}, .keys = {st::F().ownKey.get()}});
    tesk::testing::WriteFile(cert_, p12);
    // The same password reaches the commands as TESK_CERT_PASSWORD through Deps.
    auto creds = sign::LoadPKCS12(p12, st::kPassword);
    ASSERT_TRUE(creds) << creds.error().message();
    creds_ = std::make_unique<sign::Credentials>(std::move(*creds));
    // The test's own handle on the ledger at path_, which the commands open again by path.
    book_ = Made(path_, "testing");
  }

  // A new ledger at `path` for environment `env`, with the sample emisor set; failures are
  // reported as test failures.
  std::unique_ptr<ledger::Ledger> Made(const std::string& path, const std::string& env) {
    auto made = ledger::Create(path, env, Now());
    EXPECT_TRUE(made) << made.error().message();
    auto l = std::make_unique<ledger::Ledger>(std::move(*made));
    auto set = ledger::testing::SetSampleEmisor(*l, Now());
    EXPECT_TRUE(set) << set.error().message();
    return l;
  }

  // Issues an e-Factura of today on `book`.
  void Issue(const ledger::Ledger& book) {
    // A sample ticket made an e-Factura for the sample RUT receiver; with series cleared and
    // number 0, the tests' first CFE comes out as 111 A-1.
    cfe::Document sale = cfe::samples::Ticket();
    sale.type = cfe::EFactura;
    sale.series.clear();
    sale.number = 0;
    sale.receiver = cfe::samples::RUT();
    sale.issue_date = calendar::Day(Now());
    // Signed with the test's credentials at the real time; an ASSERT here only leaves this helper.
    auto issued = book.Issue(bg_, {.Sale = sale, .Credentials = *creds_, .SignedAt = Now()});
    ASSERT_TRUE(issued) << issued.error().message();
  }

  // emplace keeps a password the caller already put in `env`; the commands' clock is the real one
  // plus later_.
  Dependencies Deps(std::map<std::string, std::string> env) const {
    env.emplace("TESK_CERT_PASSWORD", st::kPassword);
    return {
        .now = [this] { return Now() + later_; },
        .environments = {{"testing", dgi::testing::FakeEnvironment(dgi_.server())},
                         {"production", dgi::Production()}},
        .getenv = [env](std::string_view name) {
          // getenv gives "" for a name not in the map, while lookupenv below tells absent from
          // empty with nullopt.
          auto it = env.find(std::string(name));
          return it == env.end() ? std::string() : it->second;
        },
        .lookupenv = [env](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
    };
  }

  // tesk-server with `args` in this process, JSON output unless "-o text"
  // is among them.
  Ran Server(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             const base::Context& ctx = base::Context::Background()) {
    // Standard input is empty and both outputs are captured; cli::Server() is the command tree run
    // with `args`.
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    const Dependencies deps = Deps(std::move(env));
    const int status = cli::Run(ctx, cli::Server(), args, false, streams, deps);
    return {status, out.str(), err.str()};
  }
  // Appends "-o text" after the caller's arguments.
  Ran Text(std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "text"});
    return Server(std::move(args));
  }

  // The ids of sobres the ledger still holds as waiting to go to DGI; a ledger error fails the
  // test and gives [].
  std::vector<int64_t> ToSend() const {
    auto ids = book_->EnvelopesToSend(bg_);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids.value_or(std::vector<int64_t>{});
  }

  // Builds a sobre of what waits, which must succeed.
  void Built() {
    // No --out-dir: the sobre is only recorded in the ledger.
    Ran r = Server({"envelope", "build", "--ledger", path_, "--cert", cert_});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  base::Context bg_ = base::Context::Background();
  // Each test gets its own folder for the ledger, certificate and outputs.
  TempDir dir_{"tesk-dgi-cli-"};
  // Named "<RUC>.<environment>.sqlite", the same form the production ledger of ChecksComeInOrder
  // uses.
  std::string path_ = dir_.Join(std::string(kRUC) + ".testing.sqlite");
  std::string cert_ = dir_.Join("empresa.p12");
  std::unique_ptr<sign::Credentials> creds_;
  std::unique_ptr<ledger::Ledger> book_;
  FakeDGI dgi_;
  // Set to 24 hours in ReportBuildWaitsForVerdictsUnlessAllowed so that today counts as over for
  // the commands.
  base::Duration later_{0};  // how far the commands' clock is ahead of the real one
};

// An XSD of the schema set kept in the source tree, for xmllint.
std::string Schema(std::string_view name) {
  return std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/cfe-v1.44.2/" + std::string(name);
}

// The command between backticks at the end of `hint`, run by the shell,
// writes `data` to `path`.
void ExpectWrites(const std::string& hint, const std::string& path, const std::string& data) {
  // Searching from size()-2 skips the closing backtick, so `open` is the opening one: for "...
  // `cmd`" the substring below is "cmd".
  const size_t open = hint.rfind("`", hint.size() - 2);
  // Checks the hint ends in a backticked command before cutting it out.
  ASSERT_TRUE(hint.ends_with("`") && open != std::string::npos) << hint;
  // Runs the command through a shell, as a user pasting it would.
  const auto ran = st::Run(hint.substr(open + 1, hint.size() - open - 2));
  EXPECT_EQ(ran.status, 0) << ran.output;
  // The file must then hold exactly `data`.
  EXPECT_EQ(tesk::testing::ReadFile(path), data);
}

TEST(WriteRejectionsTest, OneLinePerReasonWithOutsideTextEscaped) {
  StringWriter w;
  // A newline is escaped as \n and ESC as \x1b; an empty detail gives no ": ", the indent starts
  // each line.
  writeRejections(w, "  ", {{"S03", "Firma\ninválida", ""}, {"S04", "Formato", "línea\x1b[2"}});
  EXPECT_EQ(w.str(), "  S03 Firma\\ninválida\n  S04 Formato: línea\\x1b[2\n");
  StringWriter none;
  // No rejections write nothing, and none convert to [].
  writeRejections(none, "  ", {});
  EXPECT_EQ(none.str(), "");
  EXPECT_TRUE(rejectionResults({}).empty());
}

TEST_F(DGICommandsTest, EnvelopeBuildDescribesWritesAndRecordsEachSobre) {
  // On an empty ledger the text form says so and the run succeeds.
  Ran nothing = Text({"envelope", "build", "--ledger", path_, "--cert", cert_});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "no CFE waiting to be sent\n");
  Ran empty = Server({"envelope", "build", "--ledger", path_, "--cert", cert_});
  // The JSON form keeps envelopes as [] and states dry_run false.
  EXPECT_EQ(empty.out, R"({"ok":true,"command":"envelope build","data":{"envelopes":[],"dry_run":false}})" "\n");

  Issue(*book_);
  const std::string out_dir = dir_.Join("out");
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  // Sob_<RUC>_<day without dashes>_<sobre id>.xml, e.g. for 2024-05-02
  // "Sob_219999990016_20240502_1.xml".
  const std::string name =
      base::Format("Sob_%s_%s_1.xml", kRUC, base::ReplaceAll(calendar::Day(Now()), "-", ""));

  // A dry run describes the sobre it would build but writes no copy and records nothing: no out
  // field, no file and nothing waiting.
  Ran dry = Server({"envelope", "build", "--ledger", path_, "--cert", cert_, "--out-dir", out_dir, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  const json::Value dry_data = *dry.envelope().Find("data");
  EXPECT_EQ(dry_data.Find("dry_run")->bool_value(), true);
  const json::Value& described = dry_data.Find("envelopes")->items().at(0);
  EXPECT_EQ(described.Find("file_name")->text(), name);
  EXPECT_EQ(described.Find("out"), nullptr);
  EXPECT_FALSE(*sys::Exists(out_dir + "/" + name));
  EXPECT_TRUE(ToSend().empty());

  // The real build writes the copy and records sobre 1, which now waits to be sent.
  Ran built = Text({"envelope", "build", "--ledger", path_, "--cert", cert_, "--out-dir", out_dir});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string xml = tesk::testing::ReadFile(out_dir + "/" + name);
  // The reported size is that of the file written.
  EXPECT_EQ(built.out, base::Format("built sobre 1 (%s): 1 CFE from 111 A-1 to 111 A-1, %d bytes\n", name, xml.size()));
  EXPECT_EQ(ToSend(), std::vector<int64_t>{1});
  // The ledger's stored XML and the copy are the same bytes.
  EXPECT_EQ(*book_->EnvelopeXML(bg_, 1), xml);

  // --nonet keeps xmllint from fetching anything while checking against the local schema.
  auto valid = st::Run("xmllint --nonet --noout --schema " + Schema("EnvioCFE.xsd") + " " + out_dir + "/" + name);
  EXPECT_EQ(valid.status, 0) << valid.output;
  // The sobre has no signature of its own: its CFE, cut out byte for byte,
  // verify each on its own.
  const size_t from = xml.find("<CFE ");
  // to + 6 reaches past "</CFE>", six characters, so the cut is the whole first CFE.
  const size_t to = xml.find("</CFE>", from);
  ASSERT_NE(to, std::string::npos);
  const std::string cut = st::TempFile("cut.xml", xml.substr(from, to + 6 - from));
  // Checked against the test certificate alone, outside the sobre.
  auto verified = st::Run("xmlsec1 --verify --pubkey-cert-pem " + st::CertPEM(creds_->Certificate()) + " " + cut);
  EXPECT_EQ(verified.status, 0) << verified.output;

  // A file of the next sobre's name in the way: the sobre is recorded all
  // the same, and the failure says which file.
  Issue(*book_);
  const std::string second = base::ReplaceAll(name, "_1.xml", "_2.xml");
  // Something not ours already at sobre 2's copy path.
  tesk::testing::WriteFile(out_dir + "/" + second, "mine");
  Ran blocked = Server({"envelope", "build", "--ledger", path_, "--cert", cert_, "--out-dir", out_dir});
  // Exit 3 with output_exists, yet sobre 2 is recorded and waits, as ToSend below shows.
  EXPECT_EQ(blocked.status, 3);
  EXPECT_EQ(blocked.error("code"), "output_exists");
  EXPECT_EQ(blocked.error("message"), out_dir + "/" + second + " already exists");
  // The sobre recorded is listed, without a copy.
  const json::Value got = blocked.envelope();
  const json::Value* listed = got.Find("data")->Find("envelopes");
  ASSERT_EQ(listed->items().size(), 1u);
  EXPECT_EQ(listed->items()[0].Find("id")->text(), "2");
  EXPECT_EQ(listed->items()[0].Find("out"), nullptr);
  const std::string hint = blocked.error("hint");
  // The path inside the SQL is quoted with '\'' so the single-quoted shell word survives a quote
  // in it; the copy command is last, in backticks.
  EXPECT_EQ(hint, "the sobres listed are recorded and go to DGI with `tesk-server envelope send` as usual; only the "
                  "copies in --out-dir are missing; choose another path, or move the existing file away first, then "
                  "write it with `sqlite3 -readonly " + path_ + " 'SELECT writefile('\\''" + out_dir + "/" + second +
                  "'\\'', xml) FROM envelopes WHERE id = 2'`");
  // The file in the way is left as it was.
  EXPECT_EQ(tesk::testing::ReadFile(out_dir + "/" + second), "mine");
  EXPECT_EQ(ToSend(), (std::vector<int64_t>{1, 2}));
  // What the hint says writes the copy once the file in the way is gone.
  ASSERT_TRUE(sys::RemoveFile(out_dir + "/" + second));
  ExpectWrites(hint, out_dir + "/" + second, *book_->EnvelopeXML(bg_, 2));

  // Built sobres hold their CFE: nothing waits any more.
  Ran again = Text({"envelope", "build", "--ledger", path_, "--cert", cert_});
  EXPECT_EQ(again.out, "no CFE waiting to be sent\n");
}

// A sobre whose copy finds its folder's disk full is recorded all the same;
// the failure names the file asked for, and the hint's command, pasted into
// a shell, writes the copy and runs nothing the folder's name holds.
TEST_F(DGICommandsTest, ACopyHintOnAFullDiskWritesTheCopyAndNothingElse) {
  // Only runs where a mount namespace can be made; otherwise skipped with the reason.
  Issue(*book_);
  const std::string disk = dir_.Join("disk");
  // A folder name holding a command substitution, which must reach both the tool and the hint's
  // command as text and never run.
  const std::string folder = disk + "/o$(touch PWNED)";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  if (const std::string why = tesk::testing::NoMountNamespace(disk); !why.empty()) GTEST_SKIP() << why;
  // The built binary itself, run as a separate process inside the namespace.
  const std::string tool = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";
  // In a mount namespace of its own: a tmpfs too small for the sobre, then
  // room on it again, and the hint's command run by bash from this folder.
  const std::string script = base::Format(
      "mount -t tmpfs -o size=64k tmpfs '%s' || exit 99\n"
      "mkdir '%s' && dd if=/dev/zero of='%s/fill' bs=1k 2>/dev/null\n"
      "cd '%s' && TESK_CERT_PASSWORD='%s' '%s' envelope build --ledger '%s' --cert '%s' --out-dir '%s' > built.json\n"
      "rm '%s/fill'\n"
      "python3 -c 'import json,sys; h=json.load(sys.stdin)[\"error\"][\"hint\"]; "
      "print(h[h.rindex(\"`\", 0, len(h) - 1) + 1:-1])' < built.json > pasted\n"
      "bash -c \"$(cat pasted)\" && cat '%s'/Sob_*.xml > copy.xml; ls -A '%s' > listing\n",
      disk, folder, disk, dir_.path(), st::kPassword, tool, path_, cert_, folder, disk, folder, folder);
  // unshare -r maps the user to root and -m gives a mount namespace, so mount works without
  // privileges and the tmpfs goes away with the script.
  const auto ran = tesk::testing::RunCommand({"unshare", "-rm", "sh", "-c", script});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  // The JSON the tool wrote, read with Ran's helpers.
  Ran built{1, tesk::testing::ReadFile(dir_.Join("built.json")), ""};
  EXPECT_EQ(built.error("code"), "internal");
  const std::string message = built.error("message");
  EXPECT_TRUE(message.starts_with("write " + folder + "/Sob_")) << message;
  EXPECT_NE(message.find("no space left on device"), std::string::npos) << message;
  // The message names the file asked for, not a temporary name.
  EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
  EXPECT_NE(built.error("hint").find("sqlite3 -readonly " + path_ + " 'SELECT writefile('\\''" + folder + "/Sob_"),
            std::string::npos)
      << built.error("hint");
  // After the pasted command the copy equals the ledger's sobre 1.
  EXPECT_EQ(tesk::testing::ReadFile(dir_.Join("copy.xml")), *book_->EnvelopeXML(bg_, 1));
  // Nothing named PWNED appeared beside the ledger or in the folder: the substitution never ran.
  EXPECT_FALSE(*sys::Exists(dir_.Join("PWNED")));
  EXPECT_EQ(tesk::testing::ReadFile(dir_.Join("listing")).find("PWNED"), std::string::npos);
  // The sobre was recorded despite the failed copy.
  EXPECT_EQ(ToSend(), std::vector<int64_t>{1});
}

// Every value a hint shows in a command line reaches the shell as it is.
TEST(ShellWordTest, AnyValueReachesTheShellAsItIs) {
  // Quotes, substitutions, a leading dash, an empty value, non-ASCII, a backslash, a tab, a tilde
  // and a glob must each print back unchanged.
  const std::string values[] = {"plain/path-1.sqlite", "Mis Documentos/L.sqlite", "it's", "$(touch x)", "`id`",
                                "a\"b", "a;b", "-leading", "", "ñandú", "a\\b", "tab\there", "~home", "*"};
  for (const std::string& v : values) {
    // printf %s prints its argument as it is, so any quoting left over or any expansion shows in
    // the output.
    const auto echoed = tesk::testing::RunCommand({"bash", "-c", "printf %s " + base::ShellWord(v)});
    EXPECT_EQ(echoed.status, 0) << v;
    EXPECT_EQ(echoed.out, v) << base::ShellWord(v);
  }
  // A path of plain characters is left unquoted.
  EXPECT_EQ(base::ShellWord("/srv/tesk/219999990016.testing.sqlite"), "/srv/tesk/219999990016.testing.sqlite");
  // A single quote closes the quoted part, is escaped, then a new quoted part opens.
  EXPECT_EQ(base::ShellWord("it's"), "'it'\\''s'");
}

TEST_F(DGICommandsTest, ChecksComeInOrderAndProductionNeedsConsent) {
  // A second ledger for production, with one CFE issued and its handle closed before the commands
  // open it.
  const std::string prod = dir_.Join(std::string(kRUC) + ".production.sqlite");
  auto production = Made(prod, "production");
  Issue(*production);
  production.reset();

  // Building calls no DGI: it works on a production ledger without consent.
  Ran built = Text({"envelope", "build", "--ledger", prod, "--cert", cert_});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_TRUE(built.out.starts_with("built sobre 1 (")) << built.out;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code;
  };
  // Never created; used only where the bad environment name fails first.
  const std::string missing = dir_.Join(std::string(kRUC) + ".missing.sqlite");
  // Each case fails at its first check: usage 2, unusable certificate or unknown ledger 3,
  // environment mismatch 4, and the production guard 7 only after certificate and ledger passed.
  const Case cases[] = {
      {{"envelope", "send", "--ledger", prod, "--cert", cert_}, 7, "production_disabled"},
      {{"envelope", "status", "--ledger", prod, "--cert", cert_}, 7, "production_disabled"},
      {{"report", "send", "--ledger", prod, "--cert", cert_, "--date", "2026-03-02"}, 7, "production_disabled"},
      // The certificate and the ledger come before the guard.
      {{"envelope", "send", "--ledger", prod, "--cert", dir_.Join("none.p12")}, 3, "credentials_unusable"},
      {{"envelope", "send", "--ledger", dir_.Join("210000000019.production.sqlite"), "--cert", cert_}, 3,
       "ledger_not_found"},
      {{"envelope", "send", "--ledger", prod, "--cert", cert_, "--env", "testing"}, 4, "environment_mismatch"},
      {{"envelope", "build", "--ledger", prod, "--cert", cert_, "--env", "testing"}, 4, "environment_mismatch"},
      // The name of the environment comes first of all.
      {{"envelope", "send", "--ledger", missing, "--cert", dir_.Join("none.p12"), "--env", "Testing"}, 2, "usage"},
      {{"envelope", "build", "--ledger", path_, "--cert", cert_, "--env", "Testing"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran r = Server(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.error("code"), c.code);
  }
  // The text form of the refusal explains what production means and refers to no documentation
  // path.
  Ran refused = Text({"envelope", "send", "--ledger", prod, "--cert", cert_});
  EXPECT_TRUE(refused.err.starts_with(
      "error: this machine is not set up to reach DGI Production, where every CFE has fiscal effect\n"))
      << refused.err;
  EXPECT_EQ(refused.err.find("docs/"), std::string::npos);
}

TEST_F(DGICommandsTest, EnvelopeSendRecordsEachAnswerAndListsRejections) {
  Ran none = Text({"envelope", "send", "--ledger", path_, "--cert", cert_});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no sobre waiting to be sent\n");

  // Two sobres of one CFE each.
  for (int i = 0; i < 2; ++i) {
    Issue(*book_);
    Built();
  }
  // Answers are taken in order: sobre 1 gets AS with a query time, sobre 2 gets BS with two
  // reasons and none.
  dgi_.Sobre(ACKSobre("AS", 9001, "2024-05-02T10:15:00"));
  dgi_.Sobre(ACKSobre("BS", 9002, "", {{"S03", "Firma\tinválida", ""}, {"S05", "Formato", "línea 2"}}));
  Ran sent = Text({"envelope", "send", "--ledger", path_, "--cert", cert_});
  // One rejection makes the whole run exit 4, with every answer still listed.
  EXPECT_EQ(sent.status, 4);
  // The query time is shown with DGI's -03:00 offset added; the tab in a reason is escaped.
  EXPECT_EQ(sent.out,
            "sobre 1: DGI testing answered AS\n"
            "  reception id 9001; verdicts from 2024-05-02T10:15:00-03:00 with tesk-server envelope status\n"
            "sobre 2: DGI testing answered BS\n"
            "  S03 Firma\\tinválida\n"
            "  S05 Formato: línea 2\n");
  EXPECT_TRUE(sent.err.starts_with("error: DGI rejected 1 of 2 sobres\nhint: fix what the rejection codes")) << sent.err;
  EXPECT_EQ(dgi_.Calls("EFACRECEPCIONSOBRE"), 2u);
  // A rejected sobre no longer waits either: both answers are on record.
  EXPECT_TRUE(ToSend().empty());

  // Answered sobres are not sent again.
  Ran again = Server({"envelope", "send", "--ledger", path_, "--cert", cert_, "--id", "1"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(json::Dump(*again.envelope().Find("data")),
            R"({"environment":"testing","envelopes":[{"id":1,"status":"AS","received":true,"repeated":true,)"
            R"("reception_id":9001,"query_after":"2024-05-02T10:15:00-03:00","rejections":[]}]})");
  Ran repeated = Text({"envelope", "send", "--ledger", path_, "--cert", cert_, "--id", "2"});
  EXPECT_EQ(repeated.status, 4);
  EXPECT_TRUE(repeated.out.starts_with("sobre 2: DGI testing answered BS (answered before, not resent)\n"))
      << repeated.out;
  EXPECT_EQ(dgi_.Calls("EFACRECEPCIONSOBRE"), 2u);

  // An id the ledger lacks is exit 3, not_on_record.
  Ran unknown = Server({"envelope", "send", "--ledger", path_, "--cert", cert_, "--id", "99"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.error("code"), "not_on_record");
}

TEST_F(DGICommandsTest, EnvelopeSendStopsAtTheFirstCallWithoutAnswer) {
  for (int i = 0; i < 3; ++i) {
    Issue(*book_);
    Built();
  }
  // Sobre 1 is received, sobre 2 gets a 503, and sobre 3 is never called: two requests in all.
  dgi_.Sobre(ACKSobre("AS", 9001, "2024-05-02T10:15:00"));
  dgi_.SobreFails();
  Ran r = Server({"envelope", "send", "--ledger", path_, "--cert", cert_});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.error("code"), "dgi_unavailable");
  EXPECT_EQ(r.error("hint"), "run the same command again later: what DGI already answered is not sent again");
  const json::Value v = r.envelope();
  // The failure carries the answers recorded before it, here sobre 1's only.
  const auto& listed = v.Find("data")->Find("envelopes")->items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Find("id")->text(), "1");
  EXPECT_EQ(dgi_.Calls("EFACRECEPCIONSOBRE"), 2u);
  // Sobres 2 and 3 still wait for the next run.
  EXPECT_EQ(ToSend(), (std::vector<int64_t>{2, 3}));

  // DGI already has sobre 2 and lost its first answer: no receipt recorded,
  // and sobre 3 still goes.
  dgi_.Sobre(ACKSobre("BS", 0, "", {{"S08", "Sobre ya recibido", ""}}));
  dgi_.Sobre(ACKSobre("AS", 9003, "2024-05-02T10:15:00"));
  Ran known = Text({"envelope", "send", "--ledger", path_, "--cert", cert_});
  EXPECT_EQ(known.status, 4);
  // Sobre 2 shows only in the error, so the output starts with sobre 3.
  EXPECT_TRUE(known.out.starts_with("sobre 3: DGI testing answered AS\n")) << known.out;
  EXPECT_EQ(known.err,
            "error: sobre 2: DGI already has this sobre, but its first answer was lost\n"
            "hint: do not build another sobre with these CFE; ask DGI for the sobre's reception number and token, "
            "then enter them with tesk-server envelope status --id 2 --reception-id <number> --token <token>\n");
  // Sobre 2 still waits, for a receipt entered by hand.
  EXPECT_EQ(ToSend(), (std::vector<int64_t>{2}));
}

TEST_F(DGICommandsTest, EnvelopeStatusAsksWhenItIsTimeAndListsRejectedCFE) {
  // Sobre 1 holds two CFE and sobre 2 one.
  Issue(*book_);
  Issue(*book_);
  Built();
  Issue(*book_);
  Built();
  // Sobre 1's verdicts are not due before 2099, and sobre 2 is rejected whole.
  dgi_.Sobre(ACKSobre("AS", 9001, "2099-01-01T00:00:00"));
  dgi_.Sobre(ACKSobre("BS", 9002, "", {{"S03", "Firma", ""}}));
  ASSERT_EQ(Server({"envelope", "send", "--ledger", path_, "--cert", cert_}).status, 4);

  // Before the query time the run asks nothing and lists sobre 1 as not yet due.
  Ran early = Text({"envelope", "status", "--ledger", path_, "--cert", cert_});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(early.out, "sobre 1: verdicts not before 2099-01-01T00:00:00-03:00\n");
  EXPECT_EQ(dgi_.Calls("EFACCONSULTARESTADOENVIO"), 0u);

  // --id asks before the time; DGI is still judging.
  dgi_.Query("<Respuestas><Respuesta><codigo>105</codigo><descripcion>En proceso</descripcion></Respuesta>"
             "</Respuestas>");
  Ran processing = Server({"envelope", "status", "--ledger", path_, "--cert", cert_, "--id", "1"});
  EXPECT_EQ(processing.status, 0) << processing.out;
  EXPECT_EQ(json::Dump(*processing.envelope().Find("data")),
            R"({"environment":"testing","envelopes":[],"not_yet":[{"envelope_id":1,"cfe_count":0,"processing":true}]})");

  // Two verdicts for sobre 1: A-1 accepted, A-2 rejected.
  dgi_.Query(ACKCFE(9001, 1, 2, {{1, 111, 1, "AE"}, {2, 111, 2, "BE"}}));
  Ran judged = Text({"envelope", "status", "--ledger", path_, "--cert", cert_, "--id", "1"});
  EXPECT_EQ(judged.status, 4);
  // Only the rejected CFE is listed, with its reason under it.
  EXPECT_EQ(judged.out,
            "sobre 1 in DGI testing: 2 verdicts\n"
            "  type 111 A-2: BE\n"
            "     E05 Firma inválida: nodo 3\n");
  EXPECT_TRUE(judged.err.starts_with("error: DGI rejected 1 of 2 CFE\n")) << judged.err;

  // A sobre rejected whole has no verdicts to ask for and is not_on_record; only the two --id 1
  // queries reached DGI.
  Ran whole = Server({"envelope", "status", "--ledger", path_, "--cert", cert_, "--id", "2"});
  EXPECT_EQ(whole.status, 3);
  EXPECT_EQ(whole.error("code"), "not_on_record");
  EXPECT_EQ(dgi_.Calls("EFACCONSULTARESTADOENVIO"), 2u);
}

TEST_F(DGICommandsTest, ReportBuildChecksTheCertificateThenTheDate) {
  const std::string broken = dir_.Join("broken.p12");
  tesk::testing::WriteFile(broken, "not a certificate");
  struct Case {
    std::string cert;
    std::string date;
    int status;
    std::string message;
  };
  // A broken certificate fails with 3 even with a bad date, so the certificate is checked first;
  // the date errors are usage with no hint.
  const Case cases[] = {
      {broken, "2026-02-30", 3, ""},
      {cert_, "2026-02-30", 2, "--date \"2026-02-30\" must be AAAA-MM-DD"},
      {cert_, "02/03/2026", 2, "--date \"02/03/2026\" must be AAAA-MM-DD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    Ran r = Server({"report", "build", "--ledger", path_, "--cert", c.cert, "--date", c.date});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error("message"), c.message);
      EXPECT_EQ(r.error("hint"), "");
    }
  }
}

TEST_F(DGICommandsTest, ReportBuildWaitsForVerdictsUnlessAllowed) {
  const std::string today = calendar::Day(Now());
  const std::string yesterday = calendar::Day(Now() - std::chrono::hours(24));
  // A day with no CFE still gets report 1, with nothing used or annulled.
  Ran quiet = Text({"report", "build", "--ledger", path_, "--cert", cert_, "--date", yesterday});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, base::Format("built report 1 of %s (Rep_%s_%s_01.xml): 0 numbers used, 0 annulled\n",
                                    yesterday, kRUC, base::ReplaceAll(yesterday, "-", "")));

  Issue(*book_);
  Built();
  // Today is not over: CFE may still be signed on it.
  Ran early = Server({"report", "build", "--ledger", path_, "--cert", cert_, "--date", today});
  EXPECT_EQ(early.status, 2);
  EXPECT_EQ(early.error("code"), "usage");
  EXPECT_EQ(early.error("message"),
            base::Format("--date %s: the day is not over yet: its report can be built from %s 00:00 (Montevideo) on",
                         today, calendar::Day(Now() + std::chrono::hours(24))));
  EXPECT_FALSE(*book_->LatestReport(bg_, today));

  // Moves the commands' clock a day ahead so today is over.
  later_ = std::chrono::hours(24);
  // The one CFE of today has no verdict yet, so the build is held with exit 4, naming the count
  // and the first.
  Ran held = Server({"report", "build", "--ledger", path_, "--cert", cert_, "--date", today});
  EXPECT_EQ(held.status, 4);
  EXPECT_EQ(held.error("code"), "verdicts_pending");
  EXPECT_EQ(held.error("message"), "CFE of the day still lack DGI's verdict: 1, the first 111 A-1");

  const std::string out_dir = dir_.Join("reports");
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  // A dry run, even allowed, writes no copy and reports no out.
  Ran dry = Server(
      {"report", "build", "--ledger", path_, "--cert", cert_, "--date", today, "--allow-pending", "--dry-run",
       "--out-dir", out_dir});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(dry.envelope().Find("data")->Find("out"), nullptr);

  // --allow-pending builds anyway and says how many CFE were counted without a verdict.
  Ran allowed = Text({"report", "build", "--ledger", path_, "--cert", cert_, "--date", today, "--allow-pending",
                      "--out-dir", out_dir});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  const std::string name = base::Format("Rep_%s_%s_01.xml", kRUC, base::ReplaceAll(today, "-", ""));
  EXPECT_EQ(allowed.out, base::Format("built report 1 of %s (%s): 1 number used, 0 annulled\n"
                                      "  1 CFE counted as issued without DGI's verdict yet\n",
                                      today, name));
  auto valid =
      st::Run("xmllint --nonet --noout --schema " + Schema("ReporteDiarioCFE.xsd") + " " + out_dir + "/" + name);
  EXPECT_EQ(valid.status, 0) << valid.output;
  auto latest = book_->LatestReport(bg_, today);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Sequence, 1);

  // Built again into the same folder, its copy is in the way: the report is
  // recorded, and the hint writes the copy once the old file is gone.
  Ran blocked = Server({"report", "build", "--ledger", path_, "--cert", cert_, "--date", today, "--allow-pending",
                        "--out-dir", out_dir});
  EXPECT_EQ(blocked.status, 3) << blocked.out;
  EXPECT_EQ(blocked.error("code"), "output_exists");
  EXPECT_EQ(blocked.envelope().Find("data")->Find("out"), nullptr);
  auto rebuilt = book_->LatestSignedReport(bg_, today);
  ASSERT_TRUE(rebuilt);
  // Report ids count every report on the ledger: yesterday's 1, today's first 2, this one 3; the
  // dry run recorded none.
  EXPECT_EQ(rebuilt->ID, 3);
  const std::string hint = blocked.error("hint");
  EXPECT_TRUE(hint.starts_with("the report is recorded and goes to DGI with `tesk-server report send` as usual; only "
                               "its copy in --out-dir is missing; choose another path, or move the existing file "
                               "away first, then write it with `sqlite3 "))
      << hint;
  ASSERT_TRUE(sys::RemoveFile(out_dir + "/" + name));
  ExpectWrites(hint, out_dir + "/" + name, rebuilt->XML);
}

TEST_F(DGICommandsTest, ReportSendRecordsTheAnswerOnce) {
  const std::string day = calendar::Day(Now() - std::chrono::hours(24));
  // Nothing to send before a report of that day is built.
  Ran missing = Server({"report", "send", "--ledger", path_, "--cert", cert_, "--date", day});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.error("code"), "not_on_record");
  ASSERT_EQ(Server({"report", "build", "--ledger", path_, "--cert", cert_, "--date", day}).status, 0);

  // No answer: nothing recorded, and the next run sends the same report.
  Ran down = Server({"report", "send", "--ledger", path_, "--cert", cert_, "--date", day});
  EXPECT_EQ(down.status, 6);
  EXPECT_EQ(down.error("code"), "dgi_unavailable");
  EXPECT_EQ(down.envelope().Find("data"), nullptr);

  dgi_.Report(ACKReport("BR"));
  Ran rejected = Text({"report", "send", "--ledger", path_, "--cert", cert_, "--date", day});
  EXPECT_EQ(rejected.status, 4);
  EXPECT_EQ(rejected.out, base::Format("report 1 of %s: DGI testing answered BR\n  R05 Fecha errónea\n", day));
  EXPECT_TRUE(rejected.err.starts_with(base::Format("error: DGI rejected report 1 of %s with status BR\n", day)));
  // Both calls carried the one report on record.
  ASSERT_EQ(dgi_.Calls("EFACRECEPCIONREPORTE"), 2u);
  auto report = book_->LatestSignedReport(bg_, day);
  ASSERT_TRUE(report) << report.error().message();
  // Each request body holds 300 bytes of the recorded report from its Caratula on, so both calls
  // carried the same report.
  for (const FakeRequest& req : dgi_.server().requests()) {
    EXPECT_NE(req.body.find(report->XML.substr(report->XML.find("<Caratula"), 300)), std::string::npos);
  }

  // The recorded rejection comes back as repeated, without a request: reception id 77 and R05
  // without detail.
  Ran again = Server({"report", "send", "--ledger", path_, "--cert", cert_, "--date", day});
  EXPECT_EQ(again.status, 4);
  EXPECT_EQ(json::Dump(*again.envelope().Find("data")),
            base::Format(R"({"date":"%s","sequence":1,"environment":"testing","status":"BR","received":false,)"
                         R"("repeated":true,"reception_id":77,"rejections":[{"code":"R05","description":)"
                         R"("Fecha errónea"}]})",
                         day));
  EXPECT_EQ(dgi_.Calls("EFACRECEPCIONREPORTE"), 2u);

  // A corrected report goes next, and DGI receives it.
  ASSERT_EQ(Server({"report", "build", "--ledger", path_, "--cert", cert_, "--date", day}).status, 0);
  dgi_.Report(ACKReport("AR"));
  Ran received = Text({"report", "send", "--ledger", path_, "--cert", cert_, "--date", day});
  EXPECT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(received.out, base::Format("report 1 of %s: DGI testing answered AR\n", day));

  // A date in another form finds no report rather than a usage error.
  Ran other_form = Server({"report", "send", "--ledger", path_, "--cert", cert_, "--date", "02/03/2026"});
  EXPECT_EQ(other_form.error("code"), "not_on_record");
}

// Ctrl-C while DGI holds the call: the run ends at once as interrupted, not
// as DGI being unavailable.
TEST_F(DGICommandsTest, AnInterruptDuringACallEndsTheRun) {
  Issue(*book_);
  Built();
  // The sobre's request will get no answer until Release.
  dgi_.Held();
  base::Context ctx = base::Context::Background().WithCancel();
  // Waits until the server has logged one more request than before, i.e. the send is in flight,
  // then cancels the run's context.
  std::thread interrupt([&, asked = dgi_.server().requests().size()] {
    EXPECT_TRUE(dgi_.server().WaitForRequests(asked + 1));
    ctx.Cancel();
  });
  Ran r = Server({"envelope", "send", "--ledger", path_, "--cert", cert_, "-o", "text"}, {}, ctx);
  // Joined before Release, so the cancel came while the answer was still held.
  interrupt.join();
  dgi_.Release();
  // Exit 1 with the interrupt hint, not dgi_unavailable, and the sobre still waits.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("\nhint: the command was interrupted (Ctrl-C)\n")) << r.err;
  EXPECT_EQ(ToSend(), std::vector<int64_t>{1});
}

}  // namespace
}  // namespace tesk::cli
