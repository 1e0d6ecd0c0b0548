// `rut` run in-process against a fake DGI on 127.0.0.1: a testing ledger
// of the sample emisor, its certificate in a certificates directory.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/testing.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/testing.hpp"
#include "internal/dgi/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sys/xml_writer.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

using dgi::testing::FakeRequest;
using dgi::testing::FakeResponse;
using dgi::testing::FakeServer;
using dgi::testing::XMLAnswer;

// kEmisor is the sample emisor whose ledger and certificate the fixture installs; kLooked is the
// RUC asked about, and it heads every expected text output.
constexpr std::string_view kEmisor = "219999990016";
constexpr std::string_view kLooked = "219999830019";

// A server-side SOAP fault with HTTP 500, which the command reports as DGI not answering rather
// than as a refusal.
FakeResponse silent() { return XMLAnswer(dgi::testing::SOAPFault("soap:Server", "caído"), 500); }

// The registry's answer for kLooked: the name carries a control character that the text form must
// print escaped, and the bis flag N with apartment 0 leave the domicilio as just street and
// number.
FakeResponse registryAnswer() {
  return XMLAnswer(dgi::testing::RegistryAnswer(
      base::Format("<WS_PersonaActEmpresarial><RUT>%s</RUT><Denominacion>EMPRESA\u009b DE PRUEBA S.A.</Denominacion>"
                   "<EstadoActividad>AA</EstadoActividad><FechaInicioActivdad>2001-02-03</FechaInicioActivdad>"
                   "<WS_DomFiscalLocPrincipal><WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem>"
                   "<Calle_Nom>AV ITALIA</Calle_Nom><Dom_Pta_Nro>2750</Dom_Pta_Nro><Dom_Bis_Flg>N</Dom_Bis_Flg>"
                   "<Dom_Ap_Nro>0</Dom_Ap_Nro><Loc_Nom>MONTEVIDEO</Loc_Nom><Dpto_Nom>MONTEVIDEO</Dpto_Nom>"
                   "</WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem></WS_DomFiscalLocPrincipal>"
                   "</WS_PersonaActEmpresarial>",
                   kLooked)));
}

// A fault with code 14, which the command reads as the registry having no data for the RUC ("no
// data, code 14: Sin datos").
FakeResponse noData() {
  return XMLAnswer(dgi::testing::SOAPFault("", "Error", {{"14", "descripción", "Sin datos"}}), 500);
}

// An empty list of entries means the RUC is not in the padrón.
FakeResponse padron(std::vector<dgi::testing::PadronEntry> entries) {
  return XMLAnswer(dgi::testing::PadronAnswerOf(entries));
}

// Each test gets a fresh testing ledger of the sample emisor, a certificates directory holding
// that emisor's certificate, and a fake DGI that stays silent until a test sets its handler.
class RUTCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ledger::Create(ledger_, "testing", now_);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(ledger::testing::SetSampleEmisor(*made, now_));
    certs::testing::CertSpec spec;
    // The serialNumber "RUC" plus kEmisor is what ties the generated certificate to the sample
    // emisor.
    spec.subject = {{"CN", "Empresa de Prueba"}, {"serialNumber", "RUC" + std::string(kEmisor)}};
    sign::x509Ptr cert = certs::testing::MakeCert(spec);
    auto verifier = certs::testing::TrustingVerifier();
    // Installed with a verifier that accepts the generated certificate, into the directory the
    // tests pass as --certs.
    auto installed = certs::Replace(base::Context::Background(), certs_.path(), *verifier,
                                    {.RUC = std::string(kEmisor),
                                     .PKCS12 = certs::testing::P12(cert.get()),
                                     .Password = certs::testing::kUploadPassword},
                                    now_, false);
    ASSERT_TRUE(installed) << installed.error().message();
  }

  using Ran = testing::Ran;
  // tesk-server rut with `args`, DGI's testing environment on the fake.
  Ran Run(std::vector<std::string> args, const std::string& production_phrase = "",
          const base::Context& ctx = base::Context::Background(), std::optional<dgi::Environment> dgi = {}) {
    Dependencies deps = DefaultDependencies();
    deps.now = [this] { return now_; };
    // The ledger's testing environment points at the fake unless a test passes its own
    // environment, as the interrupt test does.
    deps.environments["testing"] = dgi ? *dgi : dgi::testing::FakeEnvironment(fake_);
    // Only TESK_DGI_PRODUCTION is answered, and it is empty by default, so a production ledger has
    // no consent unless a test passes a phrase.
    deps.getenv = [production_phrase](std::string_view name) {
      return name == "TESK_DGI_PRODUCTION" ? production_phrase : std::string();
    };
    deps.lookupenv = nullptr;
    // The command name is prepended so tests pass only the arguments of `rut`.
    args.insert(args.begin(), "rut");
    return testing::RunTool(Server(), deps, args, {}, ctx);
  }
  // Runs the command in text form with answers[0] as the registry's reply and answers[1] as the
  // padrón's.
  Ran Text(const std::vector<FakeResponse>& answers) {
    fake_.set_handler([answers](const FakeRequest& req) {
      // Requests are routed by path: the padrón's path gets answers[1], and every other path gets
      // the registry's answer.
      return req.path == "/ePrueba/ws_consultasPrueba" ? answers[1] : answers[0];
    });
    return Run({std::string(kLooked), "--ledger", ledger_, "--certs", certs_.path(), "-o", "text"});
  }

  base::Time now_ = certs::testing::Now();
  tesk::testing::TempDir dir_{"tesk-rut-"};
  tesk::testing::TempDir certs_{"tesk-rut-certs-"};
  std::string ledger_ = dir_.Join(std::string(kEmisor) + ".testing.sqlite");
  // By default every request gets the silent fault, so a test that sets no handler sees both
  // services unavailable.
  FakeServer fake_{[](const FakeRequest&) { return silent(); }};
};

TEST_F(RUTCommandTest, RefusesWhatIsNotARUC) {
  // Each malformed RUC paired with the reason ruc::Fault is expected to give for it.
  const std::pair<std::string, std::string> faults[] = {
      {"210000000018", "its check digit should be 9"},
      {"21000000001", "it must be 12 digits"},
      {"21000000001A", "it must be 12 digits"},
      {"210000000060", "no check digit fits its first eleven digits"},
  };
  for (const auto& [bad, why] : faults) {
    // Without -o the failure is written as JSON on stdout, with status 2 for usage.
    Ran r = Run({bad, "--ledger", ledger_, "--certs", certs_.path()});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out, base::Format(R"({"ok":false,"command":"rut","error":{"code":"usage","message":"\"%s\" is not a )"
                                  R"(valid RUC: %s","hint":"a RUC is 12 digits, the last one its check digit"}})",
                                  bad, why) +
                         "\n");
  }
  // A valid RUC without --certs also ends with status 2, and the empty request list shows that
  // none of the runs so far reached the fake.
  Ran noCerts = Run({"210000000019", "--ledger", ledger_});
  EXPECT_EQ(noCerts.status, 2) << noCerts.out;
  EXPECT_TRUE(fake_.requests().empty());

  // A production ledger needs the machine's consent before any certificate is read.
  const std::string prod = dir_.Join(std::string(kEmisor) + ".production.sqlite");
  ASSERT_TRUE(ledger::Create(prod, "production", now_));
  // The certificates directory does not exist, so a status of 7 with production_disabled shows the
  // consent check came before any certificate was read.
  Ran refused = Run({"210000000019", "--ledger", prod, "--certs", dir_.Join("none")});
  EXPECT_EQ(refused.status, 7) << refused.out;
  EXPECT_NE(refused.out.find(R"("code":"production_disabled")"), std::string::npos) << refused.out;
}

TEST_F(RUTCommandTest, TextForms) {
  struct Case {
    std::string name;
    FakeResponse registry, padron;
    std::string want;
  };
  const std::string head = "RUC 219999830019 (testing)\n";
  const std::string silence = "DGI answered HTTP 500 with SOAP fault soap:Server: caído";
  // Each case pairs the registry's and the padrón's replies with the whole text expected; entries
  // that clear .mail and .url print no exchange lines.
  const Case cases[] = {
      {"found and listed", registryAnswer(),
       padron({{.ruc = std::string(kLooked), .name = "Prueba", .since = "2015-01-01"}}),
       head +
           "RUT registry: EMPRESA\\u009b DE PRUEBA S.A., business activity in force since 2001-02-03\n"
           "domicilio fiscal: AV ITALIA 2750, MONTEVIDEO, MONTEVIDEO\n"
           "padrón: an emisor electrónico since 2015-01-01\n"
           "exchange mailbox cfe@example.com.uy\nweb service https://example.com.uy/ws\n"},
      {"no data, not listed", noData(), padron({}),
       head + "RUT registry: no data, code 14: Sin datos\npadrón: not an emisor electrónico\n"},
      {"listed later", noData(),
       padron({{.ruc = std::string(kLooked), .since = "2026-04-01", .mail = "", .url = ""}}),
       head + "RUT registry: no data, code 14: Sin datos\n"
              "padrón: not an emisor electrónico today, it starts on 2026-04-01\n"},
      {"listed until", noData(),
       padron({{.ruc = std::string(kLooked), .since = "2015-01-01", .until = "2020-01-01", .mail = "", .url = ""}}),
       head + "RUT registry: no data, code 14: Sin datos\n"
              "padrón: not an emisor electrónico today, it stopped on 2020-01-01\n"},
      {"only the padrón", silent(), padron({}),
       head + "padrón: not an emisor electrónico\nDGI's RUT registry did not answer: " + silence + "\n"},
  };
  for (const Case& c : cases) {
    // Every case ends with status 0, even when the registry is silent, since the padrón still
    // answered.
    Ran r = Text({c.registry, c.padron});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

TEST_F(RUTCommandTest, NeitherPartAnswers) {
  // Both services get the silent fault, which makes the whole look-up fail as unavailable.
  fake_.set_handler([](const FakeRequest&) { return silent(); });
  Ran r = Run({std::string(kLooked), "--ledger", ledger_, "--certs", certs_.path()});
  EXPECT_EQ(r.status, 6);
  const std::string silence = "DGI answered HTTP 500 with SOAP fault soap:Server: caído";
  EXPECT_EQ(r.out, R"({"ok":false,"command":"rut","error":{"code":"dgi_unavailable","message":"DGI did not answer: )"
                   R"(its RUT registry: )" +
                       silence + "; its padrón: " + silence +
                       R"(","hint":"try again in a few minutes"}})"
                       "\n");
  // Exactly two requests, one per service, show that a silent service is not asked again within
  // the run.
  EXPECT_EQ(fake_.requests().size(), 2u);

  // Both asked signed with the emisor's certificate.
  fake_.set_handler([](const FakeRequest& req) {
    return req.path == "/ePrueba/ws_consultasPrueba" ? padron({}) : registryAnswer();
  });
  Ran ok = Run({std::string(kLooked), "--ledger", ledger_, "--certs", certs_.path()});
  EXPECT_EQ(ok.status, 0) << ok.out;
  // The JSON data begins with the looked-up RUC and the environment, and holds a receiver record
  // built from the registry's answer.
  EXPECT_TRUE(ok.out.starts_with(R"({"ok":true,"command":"rut","data":{"ruc":"219999830019","environment":"testing",)"))
      << ok.out;
  EXPECT_NE(ok.out.find(R"("receiver":{"doc_type":"rut","document":"219999830019",)"), std::string::npos) << ok.out;
}

// DGI refusing the look-up (a SOAP client fault: the certificate, the
// environment or the clock) is told as its refusal, with what to check,
// never as silence to wait out; a part refused beside one that answered is
// named as refused.
TEST_F(RUTCommandTest, ARefusalIsToldAsDGIs) {
  // A client-side SOAP fault, which the command reports as DGI's refusal.
  const auto refused = [] {
    return XMLAnswer(dgi::testing::SOAPFault("SOAP-ENV:Client", "Firma de WS-Security no valida"), 500);
  };
  const std::string refusal = "DGI answered HTTP 500 with SOAP fault SOAP-ENV:Client: Firma de WS-Security no valida";
  const std::string silence = "DGI answered HTTP 500 with SOAP fault soap:Server: caído";
  struct Case {
    std::string name;
    FakeResponse registry, padron;
    std::string message;
  };
  const Case cases[] = {
      {"both refused", refused(), refused(),
       "DGI refused the look-up: its RUT registry: " + refusal + "; its padrón: " + refusal},
      {"the padrón refused, the registry silent", silent(), refused(),
       "DGI refused the look-up: its RUT registry: " + silence + "; its padrón: " + refusal},
  };
  // In text form a refusal prints nothing on stdout, exits with status 6 and puts the error and
  // its hint on stderr.
  for (const Case& c : cases) {
    Ran r = Text({c.registry, c.padron});
    EXPECT_EQ(r.status, 6) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "error: " + c.message +
                         "\nhint: check that DGI takes the emisor's certificate (registered with DGI for this RUC, in "
                         "force), that the ledger's DGI environment is the one it was registered in, and this "
                         "machine's clock; once mended, run the same command again\n")
        << c.name;
  }
  // Asked again in JSON against the last case's handler, the refusal still carries the code
  // dgi_unavailable.
  Ran json = Run({std::string(kLooked), "--ledger", ledger_, "--certs", certs_.path()});
  EXPECT_NE(json.out.find(R"("code":"dgi_unavailable")"), std::string::npos) << json.out;

  // A refused registry beside a padrón that answered still ends with status 0, the refusal told on
  // the last line.
  Ran partly = Text({refused(), padron({})});
  EXPECT_EQ(partly.status, 0) << partly.err;
  EXPECT_EQ(partly.out, "RUC 219999830019 (testing)\npadrón: not an emisor electrónico\nDGI's RUT registry refused "
                        "the look-up: " + refusal + "\n");
}

// Ctrl-C while DGI's two services hold their answers ends the run as
// interrupted, not as DGI being unavailable.
TEST_F(RUTCommandTest, AnInterruptIsNoSilenceOfDGI) {
  // A listener that takes the connection but never answers, standing in for both of DGI's services
  // at once.
  tesk::testing::SilentListener dgi;
  dgi::Environment silent = dgi::testing::FakeEnvironment(fake_);
  // Each of the three URLs keeps its path, and only its base is moved from the fake to the silent
  // listener.
  for (std::string* url : {&silent.url, &silent.query_url, &silent.rut_url}) {
    *url = dgi.base_url() + url->substr(fake_.base_url().size());
  }
  base::Context ctx = base::Context::Background().WithCancel();
  // The cancel happens only once the command has dialed, so the interrupt lands while a request is
  // in flight.
  std::thread interrupt([&] {
    EXPECT_TRUE(dgi.WaitForDial());
    ctx.Cancel();
  });
  Ran r = Run({std::string(kLooked), "--ledger", ledger_, "--certs", certs_.path(), "-o", "text"}, "", ctx, silent);
  // Joined before the checks, so the cancelling thread has finished by the time the outcome is
  // read.
  interrupt.join();
  // An interrupted run ends with status 1 and the Ctrl-C hint, and its error must not say DGI did
  // not answer.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("\nhint: the command was interrupted (Ctrl-C)\n")) << r.err;
  EXPECT_EQ(r.err.find("DGI did not answer"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tesk::cli
