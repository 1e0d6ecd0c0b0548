// build, sign and issue through the built tesk-server, on files and ledgers
// in a temporary directory, with a PKCS#12 file made by openssl; the signed
// files are checked by xmllint against DGI's schema and by xmlsec1. The
// reader of --ui-value is tested as a function.
#include "internal/cli/build_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;
using tesk::testing::TempDir;

// parseUIValue alone: an empty text is the zero that stands for no value given, and a positive
// decimal keeps its digits as typed.
TEST(ParseUIValueTest, EmptyOrPositiveDecimal) {
  auto none = parseUIValue("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsZero());
  auto given = parseUIValue("6.4234");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->String(), "6.4234");
  // Each bad text gives the same usage failure with the text quoted: a leading space is not
  // trimmed, "0.0000" is zero however many decimals it has, and an exponent too large to hold is
  // refused.
  for (std::string bad : {"0", "-1", "6,42", "1e999999999", " 6.4", "0.0000", "abc"}) {
    auto got = parseUIValue(bad);
    ASSERT_FALSE(got) << bad;
    const Failure* f = FailureOf(got.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, "usage");
    EXPECT_EQ(f->message, base::Format("--ui-value %q is not a positive decimal", bad));
    EXPECT_EQ(f->hint, "pass the UI as a decimal with a dot, e.g. 6.4234");
  }
}

// An e-Ticket in pesos of one line, net 1000 at the basic rate.
constexpr std::string_view kTicket = testing::kTicketSale;
// An e-Factura to a RUT, of one exempt line.
constexpr std::string_view kInvoice =
    R"({"type":111,"issue_date":"2026-10-10","payment":"cash","receiver":{"doc_type":"rut",)"
    R"("document":"211111110015","name":"Compras S.A.","address":"Calle 1","city":"Salto","department":"Salto"},)"
    R"("items":[{"name":"Servicio","quantity":"1","unit_price":"500","vat":"exempt"}]})";
// A credit note of AMOUNT on e-Ticket A-1 (whose payable is 1220).
constexpr std::string_view kNote =
    R"({"type":102,"issue_date":"2026-10-10","payment":"cash",)"
    R"("items":[{"name":"Devolución","quantity":"1","unit_price":"AMOUNT","vat":"exempt"}],)"
    R"("references":[{"type":101,"series":"A","number":1,"date":"2026-10-10","amount":"AMOUNT",)"
    R"("reason":"Devolución"}]})";

// The emisor's certificate and key in a PKCS#12 file under
// sign::testing::kPassword, and the certificate in PEM, made once by openssl
// (a small serial number: DGI's schema takes it as an xs:integer).
struct Certificate {
  // Path of the PKCS#12 file, under sign::testing::kPassword.
  std::string p12;
  // Path of the same certificate in PEM, which xmlsec1 checks signatures against.
  std::string pem;
};
const Certificate& TestCertificate() {
  // Made once per test process: the static result, and the static folder inside the lambda, keep
  // the files for every later test.
  static const Certificate made = [] {
    static TempDir dir("tesk-cfe-cli-cert-");
    Certificate c{dir.Join("empresa.p12"), dir.Join("empresa.pem")};
    const std::string key = dir.Join("empresa.key");
    // A self-signed certificate whose subject's serialNumber carries RUC210000000019, the RUC the
    // ledgers and the profile use; serial 4242 is what sign's text output reports.
    auto req = tesk::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                          "/serialNumber=RUC210000000019/CN=Empresa de Prueba S.A.", "-days", "30",
                                          "-set_serial", "4242", "-keyout", key, "-out", c.pem});
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a lambda that returns a
    // Certificate; a failed openssl run shows up when the file is used.
    EXPECT_EQ(req.status, 0) << req.err;
    auto p12 = tesk::testing::RunCommand({"openssl", "pkcs12", "-export", "-inkey", key, "-in", c.pem, "-passout",
                                          std::string("pass:") + sign::testing::kPassword, "-out", c.p12});
    EXPECT_EQ(p12.status, 0) << p12.err;
    return c;
  }();
  return made;
}

// A PKCS#12 file under sign::testing::kPassword of a certificate valid now
// whose subject is `subject`, in a fresh file named `name` of `dir`.
std::string CertificateOf(const TempDir& dir, const std::string& name,
                          std::vector<std::pair<std::string, std::string>> subject) {
  // Valid from a day before now to thirty days after, so the certificate is valid whenever the
  // tests run and only its subject differs from case to case.
  const base::Time now = std::chrono::system_clock::now();
  sign::x509Ptr cert = certs::testing::MakeCert({.subject = std::move(subject),
                                                 .notBefore = now - std::chrono::hours(24),
                                                 .notAfter = now + std::chrono::hours(24 * 30)});
  const std::string path = dir.Join(name);
  tesk::testing::WriteFile(path, certs::testing::P12(cert.get(), nullptr, sign::testing::kPassword));
  return path;
}

class CFEToolTest : public ::testing::Test {
 protected:
  using Ran = testing::ToolRan;

  // tesk-server with `args` and the certificate's password unless `env`
  // says otherwise (an empty value unsets the variable).
  Ran Server(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string_view in = {}) {
    // try_emplace leaves a value the caller gave, so {"TESK_CERT_PASSWORD", ""} still unsets the
    // password.
    env.try_emplace("TESK_CERT_PASSWORD", sign::testing::kPassword);
    // TESK_CERT_PASSWORD_FILE is always unset, so the password comes only from the variable and
    // the environment of the machine running the tests cannot supply another.
    std::vector<std::string> argv = {"env", "-u", "TESK_CERT_PASSWORD_FILE"};
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        argv.insert(argv.end(), {"-u", name});
      } else {
        argv.push_back(name + "=" + value);
      }
    }
    // The built tesk-server, found under TESK_BINARY_DIR.
    argv.push_back(std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server");
    argv.insert(argv.end(), args.begin(), args.end());
    return {tesk::testing::RunCommand(argv, in)};
  }
  // Without -o text the tool answers in JSON, which Ran reads through data(), code() and
  // message().
  Ran Text(std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "text"});
    return Server(std::move(args));
  }

  std::string File(const std::string& name, std::string_view content) {
    const std::string path = dir_.Join(name);
    tesk::testing::WriteFile(path, std::string(content));
    return path;
  }

  // A testing ledger of RUC 210000000019 with CAEs of series A for the
  // e-Ticket, its credit note and the e-Factura.
  void Created() {
    const std::string profile =
        File("perfil.json", R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                            R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})");
    Ran made = Server({"ledger", "create", "--ledger", ledger_, "--profile", profile});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    int id = 0;
    // Three ranges of numbers 1 to 1000 in series A; ++id gives the CAE ids 90260000001,
    // 90260000002 and 90260000003 to types 101, 102 and 111.
    for (std::string type : {"101", "102", "111"}) {
      Ran added = Server({"cae", "add", "--ledger", ledger_, "--id", base::Format("9026000000%d", ++id), "--type",
                          type, "--series", "A", "--from", "1", "--to", "1000", "--expires", "2028-10-08"});
      ASSERT_EQ(added.status, 0) << added.out << added.err;
    }
  }

  Ran Issue(const std::string& sale, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"issue", sale, "--ledger", ledger_, "--cert", cert_};
    args.insert(args.end(), more.begin(), more.end());
    return Server(args);
  }

  // The numbers used in the ledger, as `ledger show` counts them.
  std::string Used() {
    // The text of `ledger show`; tests search it for lines such as "2 used, next 3".
    Ran shown = Text({"ledger", "show", "--ledger", ledger_});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return shown.out;
  }

  // A signed CFE passes DGI's schema and xmlsec1 with the test certificate.
  static void ExpectSigned(const std::string& path) {
    const std::string xml = tesk::testing::ReadFile(path);
    // Two separate checks: the document against DGI's schema, then xmlsec1 verifying the signature
    // with the test certificate's PEM.
    const cfe::samples::SchemaVerdict schema = cfe::samples::ValidateCFE(xml);
    EXPECT_EQ(schema.exit_status, 0) << ::testing::PrintToString(schema.complaints);
    const auto verified = tesk::testing::RunCommand(
        {"xmlsec1", "--verify", "--pubkey-cert-pem", TestCertificate().pem, path});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }

  // Why this user may not make the mount namespace OnASmallDisk needs, or
  // "" when it may.
  std::string NoMountNamespace() {
    // The probe folder is made first, since the question is asked of a real folder in the test's
    // directory.
    const std::string probe = dir_.Join("probe");
    if (::mkdir(probe.c_str(), 0700) != 0 && errno != EEXIST) return "";
    return tesk::testing::NoMountNamespace(probe);
  }

  // Runs the shell `script` in a mount namespace of its own in which the
  // folder `disk` is a new tmpfs of `size` (as mount's size= takes it), with
  // $T the built tesk-server and the certificate's password set, and gives
  // how the script ended. What the script leaves outside `disk` stays;
  // `disk` is empty again afterwards. A test calls it once
  // NoMountNamespace() gave "".
  tesk::testing::Ran OnASmallDisk(const std::string& disk, const std::string& size, const std::string& script) {
    if (::mkdir(disk.c_str(), 0700) != 0 && errno != EEXIST) return {.err = "mkdir " + disk + " failed"};
    const std::string tool = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";
    // unshare -rm gives the shell its own user and mount namespaces, so the tmpfs is seen only by
    // the script and is gone when it ends; exit 99 tells a failed mount apart from the script's
    // own status.
    return tesk::testing::RunCommand(
        {"unshare", "-rm", "sh", "-c",
         base::Format("mount -t tmpfs -o size=%s tmpfs '%s' || exit 99\nexport T='%s' TESK_CERT_PASSWORD='%s'\n"
                      "unset TESK_CERT_PASSWORD_FILE\n%s",
                      size, disk, tool, sign::testing::kPassword, script)});
  }

  // A failure of the machine's state, told as what it is, not as a bug.
  static void ExpectInternal(const Ran& r, const std::string& hint) {
    // Status 1 and code internal, with the hint naming the machine's state.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.code(), "internal");
    EXPECT_EQ(r.errorText("hint"), hint) << r.message();
  }

  // What a run inside OnASmallDisk left in `name`.json, read as a tool's.
  Ran Left(const std::string& name) {
    Ran r;
    // Output and status come from the files Saved wrote outside the small disk; an empty status
    // file gives -1, which no expected status matches.
    r.out = tesk::testing::ReadFile(dir_.Join(name + ".json"));
    const std::string status = tesk::testing::ReadFile(dir_.Join(name + ".status"));
    r.status = status.empty() ? -1 : std::stoi(status);
    return r;
  }

  TempDir dir_{"tesk-cfe-cli-"};
  // A ledger named by RUC and environment, in the test's folder.
  std::string ledger_ = dir_.Join("210000000019.testing.sqlite");
  // Every test's --cert is the shared PKCS#12 of RUC 210000000019.
  std::string cert_ = TestCertificate().p12;
};

TEST_F(CFEToolTest, IssueNumbersSignsAndReplays) {
  Created();
  const std::string venta = File("venta.json", kTicket);
  const std::string first_out = dir_.Join("A-1.xml");
  // --key makes the issue repeatable, and --out writes the signed CFE so ExpectSigned can check
  // it.
  Ran issued = Issue(venta, {"--key", "pedido-1001", "--out", first_out, "-o", "text"});
  ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
  EXPECT_EQ(issued.out, "issued e-Ticket A-1 (" + venta + ") in DGI testing, to pay 1220.00 UYU\n");
  ExpectSigned(first_out);

  // The same key and sale: the CFE issued before, written again.
  const std::string again_out = dir_.Join("again.xml");
  // Replay: the same key and sale give back A-1 with replayed true and the same bytes, and use no
  // number.
  Ran again = Issue(venta, {"--key", "pedido-1001", "--out", again_out});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.data("replayed"), "true");
  EXPECT_EQ(again.data("number"), "1");
  EXPECT_EQ(again.data("out"), json::Dump(json::Value::String(again_out)));
  // Every amount with two decimals and currency UYU, with no exchange rate for pesos.
  EXPECT_EQ(again.data("totals"),
            R"({"currency":"UYU","exempt":"0.00","net_minimum":"0.00","net_basic":"1000.00","vat_minimum":"0.00",)"
            R"("vat_basic":"220.00","total":"1220.00","payable":"1220.00","lines":1})");
  EXPECT_EQ(again.data("environment"), R"("testing")");
  EXPECT_EQ(tesk::testing::ReadFile(again_out), tesk::testing::ReadFile(first_out));
  // A replay in a dry run says "already issued" instead of "would issue".
  Ran replay_text = Issue(venta, {"--key", "pedido-1001", "--dry-run", "-o", "text"});
  EXPECT_EQ(replay_text.out, "already issued e-Ticket A-1 (" + venta + ") in DGI testing, to pay 1220.00 UYU\n");

  // The same key with another sale.
  const std::string other = File("otra.json", base::ReplaceAll(kTicket, "1000", "999"));
  // A key already bound to another sale is refused with key_reused, status 4.
  Ran reused = Issue(other, {"--key", "pedido-1001"});
  EXPECT_EQ(reused.status, 4);
  EXPECT_EQ(reused.code(), "key_reused");

  // A dry run shows the number a real run takes, keeps nothing and writes
  // nothing; its existing --out is still refused.
  const std::string dry_out = dir_.Join("dry.xml");
  // The dry run names A-2, the number the next real run takes; the real run below takes A-2 as
  // well, showing the dry run kept nothing.
  Ran dry = Issue(venta, {"--dry-run", "--out", dry_out, "-o", "text"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would issue e-Ticket A-2 (" + venta + ") in DGI testing, to pay 1220.00 UYU\n");
  EXPECT_FALSE(*sys::Exists(dry_out));
  Ran dry_json = Issue(venta, {"--dry-run", "--out", dry_out});
  // In JSON a dry run leaves out "out", since no file was written, and data() gives "" for an
  // absent field.
  EXPECT_EQ(dry_json.data("out"), "");
  EXPECT_EQ(dry_json.data("dry_run"), "true");
  // An --out that exists is refused at status 3 even in a dry run.
  Ran dry_exists = Issue(venta, {"--dry-run", "--out", first_out});
  EXPECT_EQ(dry_exists.status, 3);
  EXPECT_EQ(dry_exists.message(), first_out + " already exists");

  Ran second = Issue(venta, {"-o", "text"});
  EXPECT_EQ(second.out, "issued e-Ticket A-2 (" + venta + ") in DGI testing, to pay 1220.00 UYU\n");
  // Two used: A-1 by the first run and A-2 by the last; the replays and the dry runs used none.
  EXPECT_NE(Used().find("e-Ticket                     A 1-1000 until 2028-10-08: 2 used, next 3"), std::string::npos)
      << Used();
}

TEST_F(CFEToolTest, IssueReportsMustSendAndOvercredits) {
  Created();
  ASSERT_EQ(Issue(File("venta.json", kTicket)).status, 0);
  const std::string factura = File("factura.json", kInvoice);
  // An e-Factura, unlike the e-Ticket above, gets a second line saying DGI must receive it in a
  // sobre.
  Ran invoiced = Issue(factura, {"-o", "text"});
  EXPECT_EQ(invoiced.status, 0) << invoiced.err;
  EXPECT_EQ(invoiced.out, "issued e-Factura A-1 (" + factura +
                              ") in DGI testing, to pay 500.00 UYU\n"
                              "  DGI must receive it in a sobre: the server's hourly tesk-server sync sends it\n");

  // A note within the balance, then one beyond what it left.
  Ran first = Issue(File("nota1.json", base::ReplaceAll(kNote, "AMOUNT", "1000")), {"-o", "text"});
  // Credit notes on e-Ticket A-1, payable 1220: the first, of 1000, leaves a balance of 220 and
  // gives no warning.
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.find("warning"), std::string::npos) << first.out;
  const std::string nota = File("nota2.json", base::ReplaceAll(kNote, "AMOUNT", "500"));
  // 500 over a balance of 220: still issued, status 0, with a warning line after the issued line;
  // the note takes A-2 of its own type 102.
  Ran noted = Issue(nota, {"-o", "text"});
  EXPECT_EQ(noted.status, 0) << noted.err;
  EXPECT_EQ(noted.out, "issued Nota de Crédito de e-Ticket A-2 (" + nota +
                           ") in DGI testing, to credit 500.00 UYU\n"
                           "  warning: the note credits 500.00 UYU of e-Ticket A-1, whose balance after its "
                           "earlier notes is 220.00 UYU\n");
  // A third note, of 300, in JSON: the balance after the earlier notes is 1220 − 1000 − 500 =
  // −280, and the warning carries it with the referenced CFE and the amount.
  Ran json_form = Issue(File("nota3.json", base::ReplaceAll(kNote, "AMOUNT", "300")));
  EXPECT_EQ(json_form.data("warnings"),
            R"([{"code":"credit_exceeds_balance","message":"the note credits 300.00 UYU of e-Ticket A-1, whose )"
            R"(balance after its earlier notes is -280.00 UYU","type":101,"series":"A","number":1,"balance":"-280.00",)"
            R"("amount":"300.00","currency":"UYU"}])");
}

// A sale whose buyer's address mail cannot carry is issued, and the
// cashier is told, beside "issued", that its mail was given up and why.
TEST_F(CFEToolTest, IssueWarnsOfAMailGivenUp) {
  Created();
  // The same e-Ticket with a mail_to whose part before the @ is not ASCII.
  const std::string sale = base::ReplaceAll(kTicket, R"("payment":"cash",)",
                                            R"("payment":"cash","mail_to":"josé@cliente.com.uy",)");
  const std::string venta = File("venta.json", sale);
  // The mail is given up but the CFE is issued, status 0, with a warning line saying why and what
  // to run instead.
  Ran text = Issue(venta, {"-o", "text"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "issued e-Ticket A-1 (" + venta +
                          ") in DGI testing, to pay 1220.00 UYU\n"
                          "  warning: not mailed to the buyer, its delivery given up: \"josé@cliente.com.uy\": the "
                          "part before the @ is not plain ASCII, and SES takes no such address (it has no SMTPUTF8); "
                          "tesk mail --to mails it to another address\n");
  // In JSON the warning is mail_given_up with the address; the number is 2, this being the second
  // e-Ticket.
  Ran json_form = Issue(File("venta2.json", sale));
  EXPECT_EQ(json_form.status, 0) << json_form.err;
  EXPECT_EQ(json_form.data("warnings"),
            R"([{"code":"mail_given_up","message":"not mailed to the buyer, its delivery given up: \"josé@)"
            R"(cliente.com.uy\": the part before the @ is not plain ASCII, and SES takes no such address (it has no )"
            R"(SMTPUTF8); tesk mail --to mails it to another address","type":101,"series":"A","number":2,)"
            R"("address":"josé@cliente.com.uy"}])");
}

TEST_F(CFEToolTest, IssueChecksInOrder) {
  Created();
  const std::string venta = File("venta.json", kTicket);
  const std::string missing = dir_.Join("missing.json");
  const std::string taken = File("taken.xml", "");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  };
  // Each case passes every check before the one it fails at; the sale file is missing in the early
  // cases, so a case that got as far as reading the sale would fail there instead. Their order: an
  // existing --out, --cert given, --ui-value, reading the sale, series or number in the sale, the
  // certificate's password, the ledger file, the certificate's RUC, and the environment asked for.
  const std::vector<Case> cases = {
      // An existing --out before anything else, in a dry run too.
      {{"issue", missing, "--ledger", ledger_, "--out", taken, "--dry-run"}, {}, 3, taken + " already exists"},
      {{"issue", missing, "--ledger", ledger_}, {}, 2, "issue needs --cert"},
      {{"issue", missing, "--ledger", ledger_, "--cert", cert_, "--ui-value", "0"}, {}, 2,
       R"(--ui-value "0" is not a positive decimal)"},
      {{"issue", missing, "--ledger", ledger_, "--cert", cert_, "--ui-value", "-1"}, {}, 2,
       R"(--ui-value "-1" is not a positive decimal)"},
      {{"issue", missing, "--ledger", ledger_, "--cert", cert_, "--ui-value", "6,42"}, {}, 2,
       R"(--ui-value "6,42" is not a positive decimal)"},
      {{"issue", missing, "--ledger", ledger_, "--cert", cert_, "--ui-value", "1e999999999"}, {}, 2,
       R"(--ui-value "1e999999999" is not a positive decimal)"},
      {{"issue", missing, "--ledger", ledger_, "--cert", cert_}, {}, 3, "read " + missing + ": open " + missing +
                                                                             ": no such file or directory"},
      {{"issue", File("numbered.json", base::ReplaceAll(kTicket, "{\"type\":101,", "{\"type\":101,\"series\":\"A\",")),
        "--ledger", ledger_, "--cert", cert_},
       {}, 4, dir_.Join("numbered.json") + ": series and number come from the ledger"},
      {{"issue", venta, "--ledger", ledger_, "--cert", dir_.Join("none.p12")},
       {{"TESK_CERT_PASSWORD", ""}},
       3,
       "TESK_CERT_PASSWORD is not set"},
      {{"issue", venta, "--ledger", dir_.Join("210000000019.production.sqlite"), "--cert", cert_}, {}, 3, ""},
      // A certificate signs only for its own RUC, as cert install has it.
      {{"issue", venta, "--ledger", ledger_, "--cert",
        CertificateOf(dir_, "otra.p12", {{"CN", "Otra S.A."}, {"serialNumber", "RUC211111110015"}})},
       {}, 3, "the certificate is for RUC 211111110015, not 210000000019"},
      {{"issue", venta, "--ledger", ledger_, "--cert", CertificateOf(dir_, "persona.p12", {{"CN", "Juana Perez"}})},
       {}, 3, "certificate \"Juana Perez\" names no RUC"},
      {{"issue", venta, "--ledger", ledger_, "--cert", cert_, "--env", "production"}, {}, 4, ""},
  };
  for (const auto& c : cases) {
    Ran r = Server(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.out;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << ::testing::PrintToString(c.args);
    }
    // None of these failures carries data.
    EXPECT_EQ(r.envelope().Find("data"), nullptr) << r.out;
  }
  // None of the failures used a number.
  EXPECT_NE(Used().find("0 used, next 1"), std::string::npos);
}

TEST_F(CFEToolTest, OutputsGoIntoAFolderThatIsThereBeforeAnythingHappens) {
  Created();
  // An issued e-Factura leaves a CFE waiting for a sobre, so `envelope build` would have work to
  // do if it got past its --out-dir.
  ASSERT_EQ(Issue(File("factura.json", kInvoice)).status, 0);  // a CFE waiting for a sobre
  const std::string venta = File("venta.json", kTicket);
  const std::string missing = dir_.Join("nodir");
  const std::string file = File("plain.txt", "");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each output's folder must exist and be a folder before anything is read or numbered: status 2,
  // usage. A path with ".." names the folder as given, without resolving it, and a dry run is
  // checked too.
  const std::vector<Case> cases = {
      {{"issue", venta, "--ledger", ledger_, "--cert", cert_, "--key", "k", "--out", missing + "/x.xml"},
       "--out " + missing + "/x.xml: the folder " + missing + " does not exist"},
      {{"issue", venta, "--ledger", ledger_, "--cert", cert_, "--key", "k", "--out", missing + "/../x.xml"},
       "--out " + missing + "/../x.xml: the folder " + missing + "/.. does not exist"},
      {{"issue", venta, "--ledger", ledger_, "--cert", cert_, "--out", file + "/x.xml", "--dry-run"},
       "--out " + file + "/x.xml: the folder " + file + " is not a folder"},
      {{"export", "--ledger", ledger_, "--out", missing + "/copia.sqlite"},
       "--out " + missing + "/copia.sqlite: the folder " + missing + " does not exist"},
      {{"envelope", "build", "--ledger", ledger_, "--cert", cert_, "--out-dir", missing},
       "--out-dir " + missing + ": the folder does not exist"},
      {{"report", "build", "--ledger", ledger_, "--cert", cert_, "--date", "2026-10-10", "--out-dir", missing},
       "--out-dir " + missing + ": the folder does not exist"},
      {{"build", venta, "--issuer", venta, "--out", missing + "/x.xml"},
       "--out " + missing + "/x.xml: the folder " + missing + " does not exist"},
  };
  for (const Case& c : cases) {
    Ran r = Server(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << r.out;
    EXPECT_EQ(r.code(), "usage");
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.envelope().Find("data"), nullptr) << r.out;
  }
  // In text form the refusal writes nothing to standard output.
  Ran text = Text({"envelope", "build", "--ledger", ledger_, "--cert", cert_, "--out-dir", missing});
  EXPECT_EQ(text.out, "");
  // Nothing was numbered, put in a sobre or copied.
  EXPECT_NE(Used().find("e-Ticket                     A 1-1000 until 2028-10-08: 0 used"), std::string::npos)
      << Used();
  // The e-Ticket range is still at 0 used, the one e-Factura still waits for a sobre, so no sobre
  // was made, and the missing folder was not made either.
  EXPECT_NE(Used().find("1 CFE to put in a sobre, 0 sobres to send"), std::string::npos) << Used();
  EXPECT_FALSE(*sys::Exists(missing));
}

// A command line of the scripts below: the tool's JSON to `name`.json and
// its exit status to `name`.status, in `dir`.
std::string Saved(const std::string& dir, const std::string& name, const std::string& args) {
  // The tool's JSON and its exit status go to files in `dir`, outside the small disk, so they
  // outlast the tmpfs; "$T" is the tesk-server the script exports.
  return base::Format("\"$T\" %s > '%s/%s.json'; echo $? > '%s/%s.status'\n", args, dir, name, dir, name);
}

TEST_F(CFEToolTest, AnOutputOnAFullDiskLeavesTheCFEIssuedAndSaysSo) {
  Created();
  const std::string venta = File("venta.json", kTicket);
  const std::string disk = dir_.Join("disk");
  const std::string issue = base::Format("issue '%s' --ledger '%s' --cert '%s'", venta, ledger_, cert_);
  if (const std::string why = NoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  // A 64k tmpfs filled by dd, which writes zeros until no space is left; both issues then write
  // their --out onto the full disk while the ledger stays in the test's folder.
  const auto ran = OnASmallDisk(disk, "64k",
                               "dd if=/dev/zero of='" + disk + "/fill' bs=1k 2>/dev/null\n" +
                                   Saved(dir_.path(), "keyed", issue + " --key pedido-1 --out '" + disk + "/a1.xml'") +
                                   Saved(dir_.path(), "unkeyed", issue + " --out '" + disk + "/a2.xml'"));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  Ran keyed = Left("keyed");
  // The CFE is issued but its file is not written: status 1, internal, with the system's "no space
  // left on device" in the message.
  EXPECT_EQ(keyed.status, 1) << keyed.out;
  EXPECT_EQ(keyed.code(), "internal");
  EXPECT_NE(keyed.message().find("no space left on device"), std::string::npos) << keyed.message();
  // With --key the hint says a rerun with the same key writes the file and uses no number.
  EXPECT_EQ(keyed.errorText("hint"),
            "e-Ticket A-1 is issued and safe in the ledger; only the file is missing: run the same command with the "
            "same --key and an --out in a folder with room to write the file, which writes it and uses no number");
  // The result still carries the number issued, and no out since no file was written.
  EXPECT_EQ(keyed.data("number"), "1");
  EXPECT_EQ(keyed.data("out"), "");
  Ran unkeyed = Left("unkeyed");
  EXPECT_EQ(unkeyed.status, 1) << unkeyed.out;
  // Without a key a rerun would take another number, so the hint says not to rerun and names the
  // commands that show and copy A-2.
  EXPECT_EQ(unkeyed.errorText("hint"),
            "e-Ticket A-2 is issued and safe in the ledger; only the file is missing: do not run the command again, "
            "which would issue another CFE; `tesk-server show --type 101 --series A --number 2 --ledger " +
                ledger_ + "` shows it, and `tesk-server export` copies the ledger with it");

  // The same key into a folder with room: the file, and no number used.
  const std::string a1 = dir_.Join("a1.xml");
  // The keyed rerun into a folder with room: A-1 replayed, and its file signed like a fresh one.
  Ran again = Issue(venta, {"--key", "pedido-1", "--out", a1});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.data("replayed"), "true");
  EXPECT_EQ(again.data("number"), "1");
  ExpectSigned(a1);
  // Two used: A-1 and A-2 from the full disk; the rerun took none.
  EXPECT_NE(Used().find("2 used, next 3"), std::string::npos) << Used();
}

TEST_F(CFEToolTest, ALedgerOnAFullDiskSaysSoAndLosesNoNumber) {
  Created();
  const std::string venta = File("venta.json", kTicket);
  const std::string disk = dir_.Join("disk");
  const std::string book = disk + "/210000000019.testing.sqlite";
  auto issue = [&](const std::string& key) {
    return base::Format("issue '%s' --ledger '%s' --cert '%s' --key %s", venta, book, cert_, key);
  };
  if (const std::string why = NoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  // The ledger itself copied onto a 3m tmpfs, then the disk filled: the first issue fails, the
  // filler is removed, and three more issues run on the same copy.
  const auto ran = OnASmallDisk(
                disk, "3m",
                "cp '" + ledger_ + "' '" + book + "'\ndd if=/dev/zero of='" + disk + "/fill' bs=1k 2>/dev/null\n" +
                    Saved(dir_.path(), "full", issue("pedido-1")) + "rm '" + disk + "/fill'\n" +
                    Saved(dir_.path(), "first", issue("pedido-1")) + Saved(dir_.path(), "second", issue("pedido-2")) +
                    Saved(dir_.path(), "again", issue("pedido-1")));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  Ran full = Left("full");
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_EQ(full.code(), "internal");
  // The hint names the disk of the ledger path given and says to run again; the result carries no
  // data.
  EXPECT_EQ(full.errorText("hint"),
            "the disk holding " + book + " is full: free space on it, then run the same command again")
      << full.message();
  EXPECT_EQ(full.envelope().Find("data"), nullptr);
  // Once space is freed, pedido-1 gets number 1, so the failed attempt lost no number; pedido-2
  // gets 2, and pedido-1 again replays 1.
  for (const auto& [name, number] : {std::pair{"first", "1"}, std::pair{"second", "2"}, std::pair{"again", "1"}}) {
    Ran r = Left(name);
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(r.data("number"), number) << name;
  }
}

TEST_F(CFEToolTest, ALedgerOnAReadOnlyDiskIsNoBug) {
  Created();
  const std::string disk = dir_.Join("disk");
  const std::string book = disk + "/210000000019.testing.sqlite";
  if (const std::string why = NoMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  // Some kernels refuse a user namespace's remount of the whole tmpfs, and
  // take that of its mount alone: either is a disk mounted read-only.
  const auto ran = OnASmallDisk(
      disk, "3m",
      "cp '" + ledger_ + "' '" + book + "'\n{ mount -o remount,ro '" + disk + "' || mount -o remount,bind,ro '" + disk +
          "'; } 2>/dev/null || exit 98\n" + Saved(dir_.path(), "show", "ledger show --ledger '" + book + "'") +
          Saved(dir_.path(), "export", "export --ledger '" + book + "' --out '" + dir_.Join("copia.sqlite") + "'"));
  // Exit 98 means neither remount form was allowed; it is a skip only when not running as root,
  // and under root the ASSERT below fails.
  if (ran.status == 98 && ::geteuid() != 0) {
    GTEST_SKIP() << "remounting a disk read-only in a user namespace needs root here";
  }
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // Both a reading command and export fail as internal with the read-only hint, since SQLite
  // writes beside the database even to read it.
  for (const std::string name : {"show", "export"}) {
    ExpectInternal(Left(name), "the disk holding the folder " + disk +
                                   " is mounted read-only, and SQLite writes beside a database even to read it: mount "
                                   "the disk read-write, then run the same command again");
  }
}

TEST_F(CFEToolTest, ALedgerAnotherProcessHoldsIsNoBug) {
  Created();
  // A second connection to the same ledger, held open by the test.
  auto held = sys::Database::Open(ledger_);
  ASSERT_TRUE(held) << held.error().message();
  Ran busy;
  // An immediate transaction holds the write lock while the issue runs inside its callback, so the
  // tool waits on it and gives up; the callback changes nothing before returning Ok.
  auto st = held->Transact(base::Context::Background(), sys::Begin::kImmediate, false, [&](sys::Tx&) {
    busy = Issue(File("venta.json", kTicket));
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(held->Close());
  ExpectInternal(busy, "another process is writing " + ledger_ +
                           " and held it past this command's wait of 10 s: run the same command again when that one "
                           "ends");
  // The refused issue used no number.
  EXPECT_NE(Used().find("0 used, next 1"), std::string::npos) << Used();
}

// A type without numbers left is told how its CAE is recorded: imported
// from DGI's file in Production, typed in with `cae add` in Testing, whose
// portal gives no file; the command the hint gives, filled in, mends it.
TEST_F(CFEToolTest, ATypeWithoutNumbersIsToldHowItsCAEIsRecorded) {
  // A profile to create ledgers that hold no CAE at all.
  const std::string profile =
      File("perfil.json", R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                          R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})");
  const std::string sale = File("venta.json", kTicket);
  const std::map<std::string, std::string> production = {{"TESK_DGI_PRODUCTION", std::string(kProductionPhrase)}};
  const struct {
    std::string environment;
    std::string hint;
  } cases[] = {
      {"testing",
       "request a CAE for the type in DGI's Testing portal, which shows it on screen and gives no file, and record "
       "it as shown with `tesk-server cae add --ledger " + ledger_ + " --type 101 --id <CAE number> --series "
       "<series> --from <first number> --to <last number> --expires <AAAA-MM-DD>`; `tesk-server ledger show` lists "
       "what is left of each"},
      {"production",
       "request a CAE for the type in DGI's portal and import it with `tesk-server cae import`; `tesk-server ledger "
       "show` lists what is left of each"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    // One ledger per environment; the testing one has ledger_'s own name, so it is the ledger the
    // CAE is added to after the loop.
    const std::string ledger = dir_.Join("210000000019." + c.environment + ".sqlite");
    Ran made = Server({"ledger", "create", "--ledger", ledger, "--env", c.environment, "--profile", profile},
                      production);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    Ran refused = Server({"issue", sale, "--ledger", ledger, "--cert", cert_}, production);
    // With no numbers for type 101 the issue is refused as no_numbers, status 4; only the hint
    // differs by environment.
    EXPECT_EQ(refused.status, 4) << refused.out;
    EXPECT_EQ(refused.code(), "no_numbers");
    EXPECT_EQ(refused.errorText("hint"), c.hint);
  }
  // The command of the Testing hint with its placeholders filled in, on the testing ledger made in
  // the loop; the issue after it succeeds.
  Ran added = Server({"cae", "add", "--ledger", ledger_, "--type", "101", "--id", "90260000001", "--series", "A",
                      "--from", "1", "--to", "1000", "--expires", "2028-10-08"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  Ran issued = Issue(sale);
  EXPECT_EQ(issued.status, 0) << issued.out << issued.err;
}

TEST_F(CFEToolTest, ASigningDayBeforeTheFirstReportDayIsTheProfilesSetting) {
  Created();
  // The same profile with reports_since 2099-01-01, after any signing day the tests run on.
  const std::string later =
      File("perfil.json", R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                          R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo",)"
                          R"("reports_since":"2099-01-01"})");
  ASSERT_EQ(Server({"profile", "set", later, "--ledger", ledger_}).status, 0);
  // Refused as profile_incomplete, status 4, naming the field and the command that sets it; no
  // number used.
  Ran refused = Issue(File("venta.json", kTicket));
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_EQ(refused.code(), "profile_incomplete");
  EXPECT_NE(refused.message().find("reports from 2099-01-01"), std::string::npos) << refused.message();
  EXPECT_NE(refused.message().find("reports_since"), std::string::npos) << refused.message();
  EXPECT_NE(refused.errorText("hint").find("`tesk-server profile set <profile.json> --ledger <file>`"),
            std::string::npos)
      << refused.errorText("hint");
  EXPECT_NE(Used().find("0 used, next 1"), std::string::npos);
}

TEST_F(CFEToolTest, IssueRefusesAnInvalidSaleWithEveryProblem) {
  Created();
  // Two problems at once, a payment neither cash nor credit and no items, so every problem must be
  // reported, not only the first.
  const std::string bad = File("mala.json", R"({"type":101,"issue_date":"2026-10-10","payment":"card","items":[]})");
  Ran refused = Issue(bad);
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.code(), "sale_invalid");
  // The message gives the count, the first problem and "(and 1 more problem)"; data carries the
  // full list, and number 0.
  EXPECT_TRUE(refused.message().starts_with(bad + ": 2 problems: payment: ")) << refused.message();
  EXPECT_TRUE(refused.message().ends_with(" (and 1 more problem)")) << refused.message();
  EXPECT_EQ(refused.data("problems"),
            R"([{"field":"payment","message":"must be cash or credit, got \"card\""},)"
            R"({"field":"items","message":"a CFE needs at least one item"}])");
  EXPECT_EQ(refused.data("number"), "0");

  // The text form lists each problem under "cannot use it" on standard output, with the message
  // and the hint on standard error.
  Ran text = Issue(bad, {"-o", "text"});
  EXPECT_EQ(text.out, bad + ": cannot use it\n  payment: must be cash or credit, got \"card\"\n"
                            "  items: a CFE needs at least one item\n");
  EXPECT_TRUE(text.err.starts_with("error: " + bad + ": 2 problems: ")) << text.err;
  EXPECT_NE(text.err.find("\nhint: fix every problem listed"), std::string::npos) << text.err;

  // A sale saved as Latin-1 is refused as it is read, not issued with
  // U+FFFD in place of its letters.
  const std::string latin1 = File("latin1.json", "{\"type\":101,\"issue_date\":\"2026-10-10\",\"payment\":\"cash\","
                                                 "\"items\":[{\"name\":\"Devoluci\xF3n de a\xF1il\",\"quantity\":\"1\","
                                                 "\"unit_price\":\"10\",\"vat\":\"basic\"}]}");
  // A file that is not UTF-8 is refused as input_malformed, status 3, naming the first bad byte
  // and its offset.
  Ran not_utf8 = Issue(latin1);
  EXPECT_EQ(not_utf8.status, 3);
  EXPECT_EQ(not_utf8.code(), "input_malformed");
  EXPECT_EQ(not_utf8.message(), latin1 + " is not UTF-8: byte 0xF3 at offset 81");

  // Nor is half an emoji escaped, and a file of two sales is not the first
  // one issued and the second dropped.
  const std::string half = File("half.json", R"({"type":101,"issue_date":"2026-10-10","payment":"cash",)"
                                             R"("items":[{"name":"Pan \ud800","quantity":"1",)"
                                             R"("unit_price":"10","vat":"basic"}]})");
  const std::string two = File("dos.json", std::string(kTicket) + "\n" + std::string(kTicket) + "\n");
  // Both refused as malformed input: a lone high surrogate escape, and a second value after the
  // first sale.
  for (const auto& [file, says] : {std::pair{half, half + ": invalid JSON: the escape \\ud800 at offset 77 "},
                                   std::pair{two, two + ": invalid JSON: text after the value: character '{' at "}}) {
    Ran read = Issue(file);
    EXPECT_EQ(read.status, 3) << file;
    EXPECT_EQ(read.code(), "input_malformed") << file;
    EXPECT_TRUE(read.message().starts_with(says)) << read.message();
  }

  // An e-Ticket of a year whose UI tesk does not know: one problem, whose
  // cure the hint gives.
  const std::string next_year =
      File("2027.json", R"({"type":101,"issue_date":"2027-01-02","payment":"cash",)"
                        R"("items":[{"name":"Café","quantity":"1","unit_price":"100","vat":"basic"}]})");
  // A 2027 issue date needs the UI at the close of 2026, which tesk does not know: one problem,
  // and the hint says to pass --ui-value.
  Ran unknown_ui = Issue(next_year);
  EXPECT_EQ(unknown_ui.status, 4);
  EXPECT_EQ(unknown_ui.message(), next_year + ": 1 problem: cannot tell whether the receptor must be identified: no "
                                              "UI value for the close of 2026; pass it in the options");
  EXPECT_EQ(unknown_ui.errorText("hint"), "pass --ui-value with INE's Unidad Indexada at the close of 2026 (its value "
                                          "in pesos) and run the same command again");

  // A sale of no type tesk issues is refused naming its type, before any
  // CAE is looked for (none of type 999 or 0 could be on record).
  const std::string cafe = R"("issue_date":"2026-10-10","payment":"cash",)"
                           R"("items":[{"name":"Café","quantity":"1","unit_price":"100","vat":"basic"}])";
  // No type key, a null type and an empty object are all "missing", and 999 is "not supported";
  // each is sale_invalid with the type problem first.
  const std::pair<std::string, std::string> untyped[] = {
      {"{" + cafe + "}", "is missing; use 101, "},
      {R"({"type":null,)" + cafe + "}", "is missing; use 101, "},
      {R"({"type":999,)" + cafe + "}", "999 is not supported; use 101, "},
      {"{}", "is missing; use 101, "},
  };
  for (const auto& [sale, says] : untyped) {
    Ran r = Issue(File("untyped.json", sale));
    EXPECT_EQ(r.status, 4) << sale << r.out;
    EXPECT_EQ(r.code(), "sale_invalid") << sale;
    auto problems = json::Parse(r.data("problems"));
    ASSERT_TRUE(problems && !problems->items().empty()) << sale << r.out;
    EXPECT_EQ(problems->items()[0].Find("field")->text(), "type") << sale;
    EXPECT_TRUE(problems->items()[0].Find("message")->text().starts_with(says)) << sale << r.out;
  }
  // Not one of these refusals used a number.
  EXPECT_NE(Used().find("0 used, next 1"), std::string::npos);
}

TEST_F(CFEToolTest, BuildMakesAnUnsignedCFEFromFiles) {
  // build needs no ledger: the issuer comes from a file made from the sample emisor.
  cfe::Issuer emisor = cfe::samples::Emisor();
  const std::string issuer = File("issuer.json", cfe::Marshal(emisor));
  // build takes series and number from the sale itself, which issue refuses.
  const std::string a1 = File("a1.json", base::ReplaceAll(kTicket, "{\"type\":101,",
                                                           "{\"type\":101,\"series\":\"A\",\"number\":1,"));
  const std::string x = dir_.Join("x.xml");
  Ran built = Text({"build", a1, "--issuer", issuer, "--out", x});
  ASSERT_EQ(built.status, 0) << built.err;
  // The text gives the totals line: net and VAT at 10% and 22%, here 1000 net at 22% and 220 VAT,
  // 1220 in all.
  EXPECT_EQ(built.out, "built e-Ticket A-1 (" + a1 + ") -> " + x +
                           ", unsigned\n"
                           "  total 1220.00 UYU: exempt 0.00, net 0.00 at 10% and 1000.00 at 22%, VAT 0.00 and "
                           "220.00; 1 line\n");

  // A dry run passes over the existing file and writes nothing.
  const std::string before = tesk::testing::ReadFile(x);
  // A dry run does not refuse the existing --out and still reports the path; the file is
  // untouched.
  Ran dry = Server({"build", a1, "--issuer", issuer, "--out", x, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(dry.data("out"), json::Dump(json::Value::String(x)));
  EXPECT_EQ(tesk::testing::ReadFile(x), before);
  // The real build refuses the existing file: output_exists, status 3.
  Ran exists = Server({"build", a1, "--issuer", issuer, "--out", x});
  EXPECT_EQ(exists.status, 3);
  EXPECT_EQ(exists.code(), "output_exists");

  for (const auto& [name, sale] : cfe::samples::RepresentativeSales()) {
    // Of the representative sales, only the one in US dollars and the collection are built here.
    if (name != "e-Factura in USD" && name != "collection") continue;
    cfe::Document d = sale;
    // A rate given with four decimals comes back as "40.25" in the totals.
    if (name == "e-Factura in USD") d.exchange_rate = cfe::samples::D("40.2500");
    const std::string file = File(name + ".json", cfe::Marshal(d));
    Ran r = Server({"build", file, "--issuer", issuer, "--out", dir_.Join(name + ".xml")});
    ASSERT_EQ(r.status, 0) << name << r.out;
    const std::string totals = r.data("totals");
    if (name == "collection") {
      // A collection shows its whole amount as non_billable, and its text says it was collected.
      EXPECT_NE(totals.find(R"("non_billable":"1220.00")"), std::string::npos) << totals;
      Ran text = Text({"build", file, "--issuer", issuer, "--out", dir_.Join("c.xml"), "--dry-run"});
      EXPECT_TRUE(text.out.starts_with("would build e-Factura Cobranza A-1 (")) << text.out;
      EXPECT_NE(text.out.find("\n  non-billable 1220.00, collected 1220.00\n"), std::string::npos) << text.out;
    } else {
      EXPECT_NE(totals.find(R"("currency":"USD","exchange_rate":"40.25",)"), std::string::npos) << totals;
    }
  }

  // A sale with problems: the problems, nothing written; a bad --ui-value
  // before the sale is read.
  Ran bad = Server({"build", File("mala.json", R"({"type":101,"series":"A","number":1,"payment":"cash","items":[]})"),
                    "--issuer", issuer, "--out", dir_.Join("bad.xml")});
  EXPECT_EQ(bad.status, 4);
  EXPECT_EQ(bad.code(), "sale_invalid");
  // A refused sale writes type_name and signed_at as empty strings, and no file.
  EXPECT_EQ(bad.data("type_name"), R"("")");
  EXPECT_EQ(bad.data("signed_at"), R"("")");
  EXPECT_NE(bad.data("problems"), "");
  EXPECT_FALSE(*sys::Exists(dir_.Join("bad.xml")));
  // --ui-value "0" fails with usage, status 2, though the sale file is missing: the value is read
  // before the sale.
  Ran ui = Server({"build", dir_.Join("missing.json"), "--issuer", issuer, "--out", dir_.Join("u.xml"), "--ui-value",
                   "0"});
  EXPECT_EQ(ui.status, 2);
}

TEST_F(CFEToolTest, SignAddsOneSignature) {
  cfe::Issuer emisor = cfe::samples::Emisor();
  // sign refuses a certificate of another RUC than the CFE's emisor, so the issuer takes the
  // certificate's RUC.
  emisor.ruc = "210000000019";  // the certificate's
  const std::string issuer = File("issuer.json", cfe::Marshal(emisor));
  const std::string a1 = File("a1.json", base::ReplaceAll(kTicket, "{\"type\":101,",
                                                           "{\"type\":101,\"series\":\"A\",\"number\":1,"));
  const std::string x = dir_.Join("x.xml");
  ASSERT_EQ(Server({"build", a1, "--issuer", issuer, "--out", x}).status, 0);

  const std::string s = dir_.Join("s.xml");
  // A dry run writes no file but reports the length the signed document has: its bytes equal the
  // real file's size.
  Ran dry = Server({"sign", x, "--cert", cert_, "--out", s, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_FALSE(*sys::Exists(s));
  Ran signed_ = Text({"sign", x, "--cert", cert_, "--out", s});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const std::string xml = tesk::testing::ReadFile(s);
  EXPECT_EQ(dry.data("bytes"), std::to_string(xml.size()));
  // The text names both paths, the length, and the certificate's subject, serial 4242 and expiry.
  EXPECT_TRUE(signed_.out.starts_with(base::Format("signed %s -> %s (%d bytes)\ncertificate CN=Empresa de Prueba S.A.,SERIALNUMBER=RUC210000000019, serial 4242, valid until ", x, s,
                                                   xml.size())))
      << signed_.out;
  ExpectSigned(s);

  // An already signed CFE, and an empty standard input read through "-", are both
  // cfe_not_signable, status 4, with a message starting with the source and a hint showing the
  // expected root element.
  for (const auto& [source, in] : std::vector<std::pair<std::string, std::string>>{{s, ""}, {"-", ""}}) {
    Ran refused = Server({"sign", source, "--cert", cert_, "--out", dir_.Join("again.xml")}, {}, in);
    EXPECT_EQ(refused.status, 4) << refused.out;
    EXPECT_EQ(refused.code(), "cfe_not_signable");
    EXPECT_TRUE(refused.message().starts_with(source + ": ")) << refused.message();
    EXPECT_NE(refused.errorText("hint").find(R"(<CFE xmlns="http://cfe.dgi.gub.uy">)"), std::string::npos);
    if (source == "-") {
      EXPECT_TRUE(refused.message().ends_with("the document is empty")) << refused.message();
    }
  }
  // A certificate of another RUC than the CFE's emisor does not sign it.
  Ran other = Server({"sign", x, "--cert",
                      CertificateOf(dir_, "otra.p12", {{"CN", "Otra S.A."}, {"serialNumber", "RUC211111110015"}}),
                      "--out", dir_.Join("o.xml")});
  // The other RUC: credentials_unusable, status 3, and no file written.
  EXPECT_EQ(other.status, 3) << other.out;
  EXPECT_EQ(other.code(), "credentials_unusable");
  EXPECT_EQ(other.message(), "the certificate is for RUC 211111110015, not 210000000019");
  EXPECT_FALSE(*sys::Exists(dir_.Join("o.xml")));
  // An unset password fails at status 3 before the missing CFE file is read.
  Ran no_password = Server({"sign", dir_.Join("missing.xml"), "--cert", cert_, "--out", dir_.Join("n.xml")},
                           {{"TESK_CERT_PASSWORD", ""}});
  EXPECT_EQ(no_password.status, 3);
  EXPECT_EQ(no_password.message(), "TESK_CERT_PASSWORD is not set");
}

}  // namespace
}  // namespace tesk::cli
