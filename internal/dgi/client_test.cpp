/*
 * Drives a Client against a local FakeServer and checks both sides of each exchange. On the
 * request side, it checks what DGI would receive: path, headers, the CDATA-wrapped document, and a
 * WS-Security signature that xmlsec verifies. On the answer side, it checks how each receipt,
 * fault, timeout, refused connection or oversized body becomes a result or an error. Each test
 * builds its own server; set_handler swaps the answer between cases, and fake.requests() returns
 * the requests that arrived so far. The data uses DGI's element names, with and without namespace
 * prefixes, to show that the readers match on local names.
 */
#include "internal/dgi/client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/dgi/query_reply.hpp"
#include "internal/dgi/testing.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/sys/xml.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::dgi {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const base::Context bg = base::Context::Background();

// A sobre holding a CDATA section: its "]]>" cannot travel inside one.
constexpr std::string_view kSobre =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<EnvioCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula>x</Caratula>"
    "<CFE><Adenda><![CDATA[a <b> ]]></Adenda><Nota>]]&gt;]]&gt;</Nota></CFE></EnvioCFE>\n";

// RUCEmisor carries spaces and Token carries spaces and an escaped ampersand. The test expects the
// RUC trimmed but the token kept as sent, unescaped, spaces included.
constexpr std::string_view kACKSobre =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">"
    "<Caratula><RUCReceptor>219999830019</RUCReceptor><RUCEmisor> 219999990016 </RUCEmisor>"
    "<IDEmisor>41</IDEmisor><IDReceptor>9876543210</IDReceptor></Caratula>"
    "<Detalle><Estado>AS</Estado><ParamConsulta><Token> tok&amp;1 </Token>"
    "<Fechahora>2024-05-02T10:15:00</Fechahora></ParamConsulta></Detalle></ACKSobre>";

// Pins both environments' names, services, DGI's RUC and test flag, then checks that a client
// built on a fake reports the fake's environment unchanged.
TEST(Environments, AddressDGIsServices) {
  const Environment& p = Production();
  EXPECT_EQ(p.name, "production");
  EXPECT_EQ(p.url, "https://efactura.dgi.gub.uy/efactura/ws_efactura");
  EXPECT_EQ(p.query_url, "https://efactura.dgi.gub.uy:6440/efactura/ws_consultas");
  EXPECT_EQ(p.rut_url, "https://efactura.dgi.gub.uy:6475/efactura/ws_personaGetActEmpresarial");
  EXPECT_EQ(p.ruc, "214844360018");
  EXPECT_FALSE(p.test);
  const Environment& t = Testing();
  EXPECT_EQ(t.name, "testing");
  EXPECT_EQ(t.url, "https://efactura.dgi.gub.uy:6443/ePrueba/ws_eprueba");
  EXPECT_EQ(t.query_url, "https://efactura.dgi.gub.uy:6460/ePrueba/ws_consultasPrueba");
  EXPECT_EQ(t.rut_url, "https://efactura.dgi.gub.uy:6470/ePrueba/ws_personaGetActEmpresarialPrueba");
  EXPECT_EQ(t.ruc, "219999830019");
  EXPECT_TRUE(t.test);
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  EXPECT_EQ(FakeClient(fake).Environment(), FakeEnvironment(fake));
}

// One test covers the whole send path: the parsed receipt, the HTTP request, the CDATA wrapping, a
// signature that verifies, and a fresh id on a second send.
TEST(SendEnvelope, PostsASignedRequestAndReadsTheReceipt) {
  FakeServer fake([](const FakeRequest&) { return XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", kACKSobre)); });
  auto r = FakeClient(fake).SendEnvelope(bg, kSobre);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Received());
  EXPECT_EQ(r->status, "AS");
  EXPECT_EQ(r->reception_id, 9876543210);
  EXPECT_EQ(r->issuer_ruc, "219999990016");
  EXPECT_EQ(r->issuer_id, 41);
  EXPECT_EQ(r->token, " tok&1 ");
  EXPECT_EQ(base::FormatRFC3339(r->query_after), "2024-05-02T13:15:00Z");
  EXPECT_EQ(r->query_after_offset, -10800);  // a zone-less time is Montevideo's
  EXPECT_EQ(r->raw, kACKSobre);
  EXPECT_TRUE(r->rejections.empty());

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  const FakeRequest& req = seen[0];
  EXPECT_EQ(req.method, "POST");
  // The fake environment keeps the testing service's path, so the request lands on the reception
  // operation.
  EXPECT_EQ(req.path, "/ePrueba/ws_eprueba");
  EXPECT_EQ(req.Header("Content-Type"), "text/xml;charset=UTF-8");
  EXPECT_EQ(req.Header("SOAPAction"), "\"http://dgi.gub.uyaction/AWS_EFACTURA.EFACRECEPCIONSOBRE\"");
  EXPECT_TRUE(req.body.starts_with(
      "<soapenv:Envelope xmlns:dgi=\"http://dgi.gub.uy\" xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"))
      << req.body.substr(0, 200);
  EXPECT_NE(req.body.find("<dgi:WS_eFactura.EFACRECEPCIONSOBRE><dgi:Datain><dgi:xmlData><![CDATA[<?xml version="),
            std::string::npos);
  // "]]>" of the sobre is split across CDATA sections; together they give
  // the sobre back unchanged.
  EXPECT_NE(req.body.find("a <b> ]]]]><![CDATA[></Adenda><Nota>]]&gt;]]&gt;</Nota>"), std::string::npos);
  // Parsing the request back and reading xmlData proves the split CDATA sections join into the
  // original sobre byte for byte.
  auto doc = sys::ParseXML(req.body);
  ASSERT_TRUE(doc) << doc.error().message();
  const xmlNode* op = sys::Path(sys::Root(*doc), {"Body", "WS_eFactura.EFACRECEPCIONSOBRE"});
  EXPECT_EQ(sys::PathText(op, {"Datain", "xmlData"}), kSobre);
  EXPECT_NE(sys::Path(sys::Root(*doc), {"Header", "Security", "Signature"}), nullptr);

  auto verified = VerifyWithXmlsec(req.body);
  EXPECT_TRUE(verified.ok) << verified.output;
  // The check itself is sound: a changed Body fails it.
  std::string tampered = req.body;
  // The 12 characters "<Caratula>x<" sit inside the signed Body; changing one of them must break
  // the signature.
  tampered.replace(tampered.find("<Caratula>x<"), 12, "<Caratula>y<");
  EXPECT_FALSE(VerifyWithXmlsec(tampered).ok);

  // Each request carries a fresh identifier.
  ASSERT_TRUE(FakeClient(fake).SendEnvelope(bg, kSobre));
  // Takes 40 bytes from the first wsu:Id, enough to cover the generated suffix, so the two
  // requests can be told apart.
  auto id = [](const std::string& body) {
    const size_t at = body.find("wsu:Id=\"id-");
    return body.substr(at, 40);
  };
  seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(id(seen[0].body), id(seen[1].body));
}

// A rejected sobre with prefixed elements. Estado BS is not Received, the missing ParamConsulta
// leaves the token empty and the time zero, and each MotivosRechazo becomes one trimmed Rejection,
// with "" for a missing Detalle.
TEST(SendEnvelope, ReadsRejectionsAndAnswersWithoutQueryParameters) {
  const std::string ack =
      "<ns0:ACKSobre xmlns:ns0=\"http://cfe.dgi.gub.uy\"><ns0:Caratula><ns0:IDReceptor>12</ns0:IDReceptor>"
      "</ns0:Caratula><ns0:Detalle><ns0:Estado>BS</ns0:Estado>"
      "<ns0:MotivosRechazo><ns0:Motivo> S03 </ns0:Motivo><ns0:Glosa>Firma inválida</ns0:Glosa></ns0:MotivosRechazo>"
      "<ns0:MotivosRechazo><ns0:Motivo>S08</ns0:Motivo><ns0:Glosa>x</ns0:Glosa><ns0:Detalle> d </ns0:Detalle>"
      "</ns0:MotivosRechazo></ns0:Detalle></ns0:ACKSobre>";
  FakeServer fake([&](const FakeRequest&) { return XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", ack)); });
  auto r = FakeClient(fake).SendEnvelope(bg, kSobre);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Received());
  EXPECT_EQ(r->status, "BS");
  EXPECT_EQ(r->reception_id, 12);
  EXPECT_EQ(r->token, "");
  EXPECT_EQ(r->query_after, base::Time{});
  EXPECT_EQ(r->rejections, (std::vector<Rejection>{{"S03", "Firma inválida", ""}, {"S08", "x", "d"}}));
}

TEST(SendReport, ReadsTheReceiptAndPostsToItsOperation) {
  const std::string ack =
      "<ACKRepDiario><Caratula><RUCEmisor>219999990016</RUCEmisor><IDReceptor> 77 </IDReceptor></Caratula>"
      "<Detalle><Estado>BR</Estado>"
      "<MotivosRechazo><Motivo>R01</Motivo><Glosa>g</Glosa></MotivosRechazo></Detalle></ACKRepDiario>";
  // The answer wraps the receipt in CDATA with surrounding newlines, and the SOAPAction is echoed
  // in a trailing comment that the reader must ignore.
  FakeServer fake([&](const FakeRequest& req) {
    // DGI may as well answer in CDATA.
    return XMLAnswer(SOAPAnswer("WS_eFactura.EFACRECEPCIONREPORTEResponse",
                                "<Dataout><xmlData>\n<![CDATA[" + ack + "]]>\n</xmlData></Dataout>") +
                     "<!--" + req.Header("SOAPAction") + "-->");
  });
  auto r = FakeClient(fake).SendReport(bg, "<Reporte/>");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "BR");
  EXPECT_FALSE(r->Received());
  EXPECT_EQ(r->reception_id, 77);
  EXPECT_EQ(r->issuer_ruc, "219999990016");
  EXPECT_EQ(r->rejections, (std::vector<Rejection>{{"R01", "g", ""}}));
  // raw holds the receipt without the CDATA markers or the newlines around them.
  EXPECT_EQ(r->raw, ack);
  EXPECT_EQ(fake.requests().at(0).Header("SOAPAction"), "\"http://dgi.gub.uyaction/AWS_EFACTURA.EFACRECEPCIONREPORTE\"");
}

// Every way an answer fails, and the error it gives.
TEST(Post, TellsEveryFailedAnswerApart) {
  // 400 filler characters push the page past the 300-byte excerpt, so the HTML case checks the cut
  // and the trailing "...".
  const std::string page = "<html><body>" + std::string(400, 'z') + "</body></html>";
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string want;
    // Zero marks an error that must carry no FaultError. For the other cases, the detail's status
    // must match and its Error() must equal the whole message.
    int fault_status = 0;  // a FaultError with this status is expected when set
  };
  const Case cases[] = {
      {"fault without code, one reply",
       XMLAnswer(SOAPFault("", " Error de validación ", {{" 14 ", "desc", " detalle "}}), 500),
       "DGI answered HTTP 500: Error de validación (code 14: detalle)", 500},
      {"fault with code, two replies",
       XMLAnswer(SOAPFault("soap:Server", "boom", {{"1", "a", "x"}, {"2", "b", ""}}), 500),
       "DGI answered HTTP 500 with SOAP fault soap:Server: boom (code 1: x) (code 2: )", 500},
      {"fault with status 200", XMLAnswer(SOAPFault("Client", "bad")),
       "DGI answered HTTP 200 with SOAP fault Client: bad", 200},
      {"HTML page", FakeResponse{503, "text/html", "\n  " + page + "\n"},
       "DGI answered HTTP 503: " + page.substr(0, 300) + "...", 503},
      {"empty 404", FakeResponse{404, "text/plain", ""}, "DGI answered HTTP 404: ", 404},
      {"SOAP answer with status 502", XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", kACKSobre), 502), "", 502},
      {"not XML", FakeResponse{200, "text/plain", "hola"}, "DGI response is not a SOAP message: "},
      {"other operation", XMLAnswer(ReceptionAnswer("EFACRECEPCIONREPORTE", kACKSobre)),
       "DGI response has <WS_eFactura.EFACRECEPCIONREPORTEResponse>, want <WS_eFactura.EFACRECEPCIONSOBREResponse>"},
      {"no Body", XMLAnswer("<Envelope><Head/></Envelope>"),
       "DGI response has <>, want <WS_eFactura.EFACRECEPCIONSOBREResponse>"},
      {"empty xmlData", XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", "  \n ")), "DGI response has an empty xmlData"},
      {"no Dataout", XMLAnswer(SOAPAnswer("WS_eFactura.EFACRECEPCIONSOBREResponse", "")),
       "DGI response has an empty xmlData"},
      {"ACKSobre not XML", XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", "<ACKSobre>")), "read ACKSobre: "},
      {"IDReceptor not a number",
       XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE",
                                 "<ACKSobre><Caratula><IDReceptor>12a</IDReceptor></Caratula></ACKSobre>")),
       "read ACKSobre: IDReceptor \"12a\" is not an integer"},
      {"no Estado",
       XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", "<ACKSobre><Detalle><Estado></Estado></Detalle></ACKSobre>")),
       "ACKSobre has no Estado: <ACKSobre><Detalle><Estado></Estado></Detalle></ACKSobre>"},
      {"bad Fechahora",
       XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE",
                                 "<ACKSobre><Detalle><Estado>AS</Estado><ParamConsulta><Fechahora>ayer</Fechahora>"
                                 "</ParamConsulta></Detalle></ACKSobre>")),
       "read ACKSobre Fechahora: "},
  };
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  for (const Case& c : cases) {
    fake.set_handler([&](const FakeRequest&) { return c.answer; });
    auto r = FakeClient(fake).SendEnvelope(bg, kSobre);
    ASSERT_FALSE(r) << c.name;
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with(c.want)) << c.name << ": " << msg;
    const FaultError* fault = base::As<FaultError>(r.error());
    if (c.fault_status == 0) {
      EXPECT_EQ(fault, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(fault, nullptr) << c.name;
    EXPECT_EQ(fault->http_status, c.fault_status) << c.name;
    EXPECT_EQ(fault->Error(), msg) << c.name;
  }
  // Separate from the table: checks that code, message and each reply's fields are stored trimmed,
  // not only shown that way in the message.
  fake.set_handler([](const FakeRequest&) { return XMLAnswer(SOAPFault("", " Error ", {{" 14 ", " D ", " d "}}), 500); });
  auto r = FakeClient(fake).SendEnvelope(bg, kSobre);
  ASSERT_FALSE(r);
  const FaultError* fault = base::As<FaultError>(r.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->code, "");
  EXPECT_EQ(fault->message, "Error");
  EXPECT_EQ(fault->replies, (std::vector<FaultReply>{{"14", "D", "d"}}));
}

// Only a client fault is DGI refusing the request; a server fault, or a
// status without a fault, is DGI failing to answer.
TEST(Post, AClientFaultIsARefusal) {
  // Each pair is a faultcode and whether it must count as a refusal. A prefix is allowed, but only
  // "Client" or a "Client." subcode after the last colon counts.
  const std::pair<std::string, bool> cases[] = {
      {"SOAP-ENV:Client", true}, {"Client", true},          {"soap:Client.Authentication", true},
      {"soap:Server", false},    {"Server.Client", false},  {"SOAP-ENV:Clientes", false},
      {"", false},               {"soap:Server.Busy", false},
  };
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  for (const auto& [code, refused] : cases) {
    fake.set_handler([&](const FakeRequest&) { return XMLAnswer(SOAPFault(code, "Firma de WS-Security no valida"), 500); });
    auto r = FakeClient(fake).SendEnvelope(bg, kSobre);
    ASSERT_FALSE(r) << code;
    const FaultError* fault = base::As<FaultError>(r.error());
    ASSERT_NE(fault, nullptr) << code;
    EXPECT_EQ(fault->Refused(), refused) << code;
  }
  // The word Client in a page that is not a fault must not count: a status without a fault is
  // never a refusal.
  fake.set_handler([](const FakeRequest&) { return FakeResponse{503, "text/html", "<html>Client</html>"}; });
  auto r = FakeClient(fake).SendEnvelope(bg, kSobre);
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<FaultError>(r.error()), nullptr);
  EXPECT_FALSE(base::As<FaultError>(r.error())->Refused());
}

TEST(Post, NoExchangeIsACallError) {
  // The answer is held until the calls ended: only the limit or the
  // interruption ends them.
  FakeServer fake([](const FakeRequest&) { return FakeResponse{.body = "late", .held = true}; });

  // A 200 ms limit against an answer that is never sent must end in ErrTimeout under the "call DGI
  // testing" prefix.
  auto timed = FakeClient(fake, 200ms).SendEnvelope(bg, kSobre);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().message().starts_with("call DGI testing: ")) << timed.error().message();
  EXPECT_TRUE(base::Is(timed.error(), sys::ErrTimeout));

  auto ctx = bg.WithCancel();
  // The thread waits until this call's request reaches the fake, counted from the requests already
  // seen, so the cancel interrupts a call in flight rather than one not yet sent.
  std::thread canceller([&, asked = fake.requests().size()] {
    EXPECT_TRUE(fake.WaitForRequests(asked + 1));
    ctx.Cancel();
  });
  auto cancelled = FakeClient(fake, 10min).SendEnvelope(ctx, kSobre);
  canceller.join();
  // Release frees the held answer only after the canceller has joined, so the fake's held handler
  // can finish.
  fake.Release();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().message().starts_with("call DGI testing: ")) << cancelled.error().message();
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));

  // Nobody listening.
  Environment env = FakeEnvironment(fake);
  // Nothing is expected to listen on port 1, so the connection fails and gives sys::ErrNoAnswer
  // rather than a timeout.
  env.url = "http://127.0.0.1:1/ePrueba/ws_eprueba";
  auto refused = NewClient(env, Creds(), HTTPClient{.timeout = 10min}).SendEnvelope(bg, kSobre);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), sys::ErrNoAnswer)) << refused.error().message();

  // A URL that cannot be requested is the request's own error.
  env.url = "ht tp://nowhere";
  auto malformed = NewClient(env, Creds(), HTTPClient{.timeout = 10min}).SendEnvelope(bg, kSobre);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message().starts_with("parse \"ht tp://nowhere\": ")) << malformed.error().message();
}

TEST(Post, AnswersAreReadUpTo20MiB) {
  // The filler alone equals maxResponseBytes; the SOAP wrapping pushes the answer past the limit,
  // which must give ErrTooLarge under "read DGI response".
  const std::string huge = ReceptionAnswer("EFACRECEPCIONSOBRE", std::string(maxResponseBytes, 'x'));
  FakeServer fake([&](const FakeRequest&) { return XMLAnswer(huge); });
  auto r = FakeClient(fake).SendEnvelope(bg, kSobre);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read DGI response: ")) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), sys::ErrTooLarge));
}

TEST(QueryEnvelope, SendsTheQueryAndReadsTheVerdicts) {
  const std::string ack =
      "<ACKCFE xmlns=\"http://cfe.dgi.gub.uy\"><Caratula><RUCEmisor> 219999990016 </RUCEmisor>"
      "<IDEmisor>7</IDEmisor><IDReceptor>555</IDReceptor><CantenSobre>2</CantenSobre></Caratula>"
      "<ACKCFE_Det><Nro_ordinal>1</Nro_ordinal><TipoCFE>111</TipoCFE><Serie>A</Serie><NroCFE>42</NroCFE>"
      "<Estado>AE</Estado></ACKCFE_Det>"
      "<ACKCFE_Det><Nro_ordinal>2</Nro_ordinal><TipoCFE>101</TipoCFE><Serie>B</Serie><NroCFE>9000000000</NroCFE>"
      "<Estado>BE</Estado>"
      "<MotivosRechazoCF><Motivo>E01</Motivo><Glosa>uno</Glosa></MotivosRechazoCF>"
      "<ObsCFC><Motivo>O1</Motivo><Glosa>obs</Glosa></ObsCFC>"
      "<MotivosRechazoCF><Motivo>E02</Motivo><Glosa>dos</Glosa><Detalle>d</Detalle></MotivosRechazoCF>"
      "</ACKCFE_Det></ACKCFE>";
  // The second ACKCFE_Det interleaves ObsCFC between two MotivosRechazoCF, and its NroCFE does not
  // fit in 32 bits, so the test checks 64-bit reading.
  FakeServer fake([&](const FakeRequest&) { return XMLAnswer(ReceptionAnswer("EFACCONSULTARESTADOENVIO", ack)); });
  auto r = FakeClient(fake).QueryEnvelope(bg, 555, "a&b<c");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->pending);
  EXPECT_EQ(r->reception_id, 555);
  EXPECT_EQ(r->issuer_ruc, "219999990016");
  EXPECT_EQ(r->issuer_id, 7);
  EXPECT_EQ(r->cfe_count, 2);
  EXPECT_EQ(r->raw, ack);
  ASSERT_EQ(r->cfe.size(), 2u);
  EXPECT_EQ(r->cfe[0].ordinal, 1);
  EXPECT_EQ(r->cfe[0].type, 111);
  EXPECT_EQ(r->cfe[0].series, "A");
  EXPECT_EQ(r->cfe[0].number, 42);
  EXPECT_EQ(r->cfe[0].status, "AE");
  EXPECT_TRUE(r->cfe[0].rejections.empty());
  EXPECT_EQ(r->cfe[1].number, 9000000000);
  // Rejections come out with both MotivosRechazoCF first and the ObsCFC last, not in document
  // order.
  EXPECT_EQ(r->cfe[1].rejections,
            (std::vector<Rejection>{{"E01", "uno", ""}, {"E02", "dos", "d"}, {"O1", "obs", ""}}));

  const FakeRequest req = fake.requests().at(0);
  EXPECT_EQ(req.Header("SOAPAction"), "\"http://dgi.gub.uyaction/AWS_EFACTURA.EFACCONSULTARESTADOENVIO\"");
  auto doc = sys::ParseXML(req.body);
  ASSERT_TRUE(doc);
  // The token "a&b<c" must arrive escaped inside the ConsultaCFE document, with the reception id
  // as IdReceptor.
  EXPECT_EQ(sys::PathText(sys::Root(*doc), {"Body", "WS_eFactura.EFACCONSULTARESTADOENVIO", "Datain", "xmlData"}),
            "<ConsultaCFE xmlns=\"http://dgi.gub.uy\"><IdReceptor>555</IdReceptor>"
            "<Token>a&amp;b&lt;c</Token></ConsultaCFE>");
}

TEST(QueryEnvelope, PlainRepliesAndUnreadableAnswers) {
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  // Installs a handler that answers with `document` inside the query's response, then runs one
  // query against it.
  auto answer = [&](std::string document) {
    fake.set_handler([document](const FakeRequest&) {
      return XMLAnswer(ReceptionAnswer("EFACCONSULTARESTADOENVIO", document));
    });
    return FakeClient(fake).QueryEnvelope(bg, 1, "t");
  };
  // Code 105 with spaces around it reads as pending, so reception_id stays 0, no CFE entries are
  // read, and raw keeps the reply unchanged.
  const std::string pending =
      "<Respuestas><Respuesta><codigo> 105 </codigo><descripcion>En proceso</descripcion></Respuesta></Respuestas>";
  auto r = answer(pending);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->pending);
  EXPECT_EQ(r->reception_id, 0);
  EXPECT_TRUE(r->cfe.empty());
  EXPECT_EQ(r->raw, pending);

  r = answer("<x:Respuestas xmlns:x=\"u\"><x:Respuesta><x:codigo>104</x:codigo>"
             "<x:descripcion> Token inválido </x:descripcion></x:Respuesta></x:Respuestas>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DGI answered the query with code 104: Token inválido");
  // The code travels with the error; only a refusal of the token or number
  // is one that asking again cannot change.
  const struct {
    std::string code;
    bool refusal;
  } replies[] = {{"104", false}, {" 3 ", true}, {"4", true}, {"1", true}, {"13", false}, {"99", false}};
  for (const auto& c : replies) {
    r = answer("<Respuestas><Respuesta><codigo>" + c.code + "</codigo><descripcion>D</descripcion></Respuesta>"
               "</Respuestas>");
    ASSERT_FALSE(r);
    const auto* reply = base::As<QueryReply>(r.error());
    ASSERT_NE(reply, nullptr) << c.code;
    EXPECT_EQ(reply->code, base::TrimSpace(c.code));
    EXPECT_EQ(reply->description, "D");
    EXPECT_EQ(reply->Refusal(), c.refusal) << c.code;
  }

  // A non-numeric TipoCFE must fail the whole answer, with the field named and its text quoted.
  r = answer("<ACKCFE><ACKCFE_Det><TipoCFE>e-Ticket</TipoCFE></ACKCFE_Det></ACKCFE>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read ACKCFE: TipoCFE \"e-Ticket\" is not an integer");

  r = answer("<ACKCFE><Caratula>");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read ACKCFE: ")) << r.error().message();
}

// On a host without libcurl, a call to DGI says that the HTTP client cannot
// start, not that memory ran out.
TEST(PostDeathTest, WithoutLibcurlTheClientCannotStart) {
  // The threadsafe style runs the child in a fresh process, so swapping the libcurl file there
  // leaves the parent's HTTP client untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits through ExitRemovingTempDirs with 0 only on ErrNoHTTPClient and prints the
  // message to stderr, which the pattern then matches against the expected prefix.
  EXPECT_EXIT(
      {
        sys::UseCurlLibraryFile("libtesk-absent.so.4");
        auto r = NewClient(Testing(), Creds(), {.timeout = 1s}).SendEnvelope(bg, kSobre);
        if (r || !base::Is(r.error(), sys::ErrNoHTTPClient)) tesk::testing::ExitRemovingTempDirs(1);
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        tesk::testing::ExitRemovingTempDirs(0);
      },
      ::testing::ExitedWithCode(0), "^cannot start the HTTP client: cannot load libtesk-absent.so.4: ");
}

}  // namespace
}  // namespace tesk::dgi
