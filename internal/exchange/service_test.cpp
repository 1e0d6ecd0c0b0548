/*
 * Tests of the exchange client against a local fake HTTP server: ServiceURL's rewriting and
 * refusals, and Send's request, signature, reply reading, refused calls, unreadable answers and
 * transport failures. Each Send case sets the fake's handler before the call, so the answer is
 * fixed before the client asks, and the fake records every request for inspection. A fresh client
 * is built per call, which is cheap since a Client holds only its credentials and options. The
 * death test runs in a child process where libcurl cannot be loaded.
 */
#include "internal/exchange/service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/format.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sys/curl_library.hpp"
#include "internal/sys/xml.hpp"
#include "internal/sys/xml_writer.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::exchange {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;
using namespace std::chrono_literals;

// Shared by every call; the only time limit a test relies on comes from the client's HTTP options.
const base::Context bg = base::Context::Background();

// The issuer's test credentials; the signature test verifies the request against this same
// certificate.
const sign::Credentials& creds() { return testing::CredsOf(testing::kIssuer); }

// Far beyond any call's time on a loaded machine: only the test of the time
// limit gives a short one, and holds the answer.
Client client() { return NewClient(creds(), sys::HTTPOptions{.timeout = 10min}); }

// A receptor's SOAP answer carrying `reply` as the escaped text of
// Dataout/xmlData.
std::string answer(std::string_view reply) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<ns:WS_eFactura_Intercambio.SOBREResponse xmlns:ns=\"http://dgi.gub.uy\"><ns:Dataout><ns:xmlData>";
  // Escaped, so the reply travels as text and the client must parse xmlData's text a second time
  // as XML: "<Respuesta>" arrives as "&lt;Respuesta&gt;".
  out += sys::Escape(reply);
  out += "</ns:xmlData></ns:Dataout></ns:WS_eFactura_Intercambio.SOBREResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return out;
}

// Values are pasted in unescaped and unchecked, so a code such as "999" or "1002" reaches the
// client exactly as written.
std::string respuesta(std::string_view code, std::string_view description = "Recibido", std::string_view detail = "") {
  return "<Respuesta><Codigo>" + std::string(code) + "</Codigo><Descripcion>" + std::string(description) +
         "</Descripcion><Detalle>" + std::string(detail) + "</Detalle></Respuesta>";
}

// Status 200 unless a case asks for a refusal.
FakeResponse xml(std::string body, int status = 200) { return FakeResponse{status, "text/xml", std::move(body)}; }

// The accepted cases trace each rule: http becomes https; a last segment naming the service in any
// case, with a trailing slash or a prefix such as aws_, is kept; "?WSDL" is dropped whatever its
// case; blanks are trimmed and the scheme's case ignored; a bare host gets the path added;
// "intercambio" earlier in the path does not count.
TEST(ServiceURL, NormalisesPublishedAddresses) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"http://h/ws", "https://h/ws/ws_efactura_intercambio"},
      {"http://h/WS_EFACTURA_INTERCAMBIO/", "https://h/WS_EFACTURA_INTERCAMBIO/"},
      {"http://h/servicio?WSDL", "https://h/servicio"},
      {"https://h/ePrueba/servlet/aws_efactura_intercambio", "https://h/ePrueba/servlet/aws_efactura_intercambio"},
      {" HTTP://h.example:8443/svc/?x=1#top\n", "https://h.example:8443/svc/ws_efactura_intercambio?x=1#top"},
      {"http://h", "https://h/ws_efactura_intercambio"},
      {"http://h/intercambio/ws", "https://h/intercambio/ws/ws_efactura_intercambio"},
  };
  // ASSERT stops at the first failing case, and the message names its input.
  for (const auto& c : cases) {
    auto got = ServiceURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  using namespace std::string_view_literals;
  // Each lacks an http or https scheme or a host, or is empty; the sv literals keep the embedded
  // NUL, so the last case carries a host with a NUL byte in it. All of them fail with the same
  // message.
  for (std::string_view bad : {"ftp://h/ws"sv, "http:///ws"sv, "http:/ws"sv, "https:h/ws"sv, "h/ws"sv, "//h/ws"sv, ""sv, "mailto:a@h"sv, "http://h\0.evil/"sv}) {
    auto got = ServiceURL(bad);
    ASSERT_FALSE(got) << bad << " gave " << *got;
    EXPECT_EQ(got.error().message(), base::Format("%q is not the URL of a web service", bad));
  }
  // %q quotes the input in double quotes, as this exact text shows.
  EXPECT_EQ(ServiceURL("ftp://h/ws").error().message(), "\"ftp://h/ws\" is not the URL of a web service");
  // Each emisor writes its own address: none makes the service log in.
  for (std::string_view withUser : {"http://user:pw@h.example/ws"sv, "https://user@h.example/ws"sv, "https://:pw@h/"sv}) {
    // A user part fails with the sentinel even when the user name is empty and only a password is
    // given.
    auto got = ServiceURL(withUser);
    ASSERT_FALSE(got) << withUser << " gave " << *got;
    EXPECT_TRUE(base::Is(got.error(), ErrCredentialsInURL)) << got.error().message();
  }
}

TEST(Send, PostsASignedRequestThatCarriesTheDocumentIntact) {
  // The fake accepts every request with code 1000, so only the request itself is under test.
  FakeServer fake([](const FakeRequest&) { return xml(answer(respuesta("1000"))); });
  // A document holding a CDATA section, whose end cannot travel inside one.
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ACKCFE><Adenda><![CDATA[a ]]> b]]></Adenda><N>]]&gt;</N></ACKCFE>";
  // The path given here must reach the server unchanged; Send does not pass it through ServiceURL.
  auto reply = client().Send(bg, fake.base_url() + "/svc/ws_efactura_intercambio", OperationCFEAck, document);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (Reply{1000, "Recibido", ""}));

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  const FakeRequest& req = seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/svc/ws_efactura_intercambio");
  EXPECT_EQ(req.Header("Content-Type"), "text/xml;charset=UTF-8");
  // The header must match exactly, quotes included: the namespace, "action/", the service name and
  // the operation, joined as shown.
  EXPECT_EQ(req.Header("SOAPAction"), "\"http://dgi.gub.uyaction/AWS_EFACTURA_INTERCAMBIO.RESPUESTACFES\"");
  EXPECT_TRUE(req.body.starts_with("<soapenv:Envelope xmlns:dgi=\"http://dgi.gub.uy\" "
                                   "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"))
      << req.body.substr(0, 200);
  EXPECT_NE(req.body.find("<dgi:WS_eFactura_Intercambio.RESPUESTACFES><dgi:Datain><dgi:xmlData><![CDATA[<?xml "),
            std::string::npos);
  // Each "]]>" in the document is split into "]]]]><![CDATA[>", so the request's CDATA wrapper is
  // not closed early; the document holds two, after "a " and after " b".
  EXPECT_NE(req.body.find("a ]]]]><![CDATA[> b]]]]><![CDATA[>"), std::string::npos);

  // Parsing the request back rejoins the CDATA pieces, and the text must equal the document byte
  // for byte.
  auto doc = sys::ParseXML(req.body);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(sys::PathText(sys::Root(*doc), {"Body", "WS_eFactura_Intercambio.RESPUESTACFES", "Datain", "xmlData"}),
            document);

  namespace st = sign::testing;
  // Runs the xmlsec1 tool on the saved request and trusts only the issuer's certificate; --id-attr
  // names the SOAP Body's Id attribute as the one the signature's reference points to. Status 0
  // means the signature verified.
  auto verified = st::Run("xmlsec1 --verify --pubkey-cert-pem " + st::CertPEM(creds().Certificate()) +
                          " --id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body " +
                          st::TempFile("request.xml", req.body));
  EXPECT_EQ(verified.status, 0) << verified.output;
}

// Received means a multiple of 1000 from 1000 on, and Rejected means one more than such a
// multiple. 999 and 1 are below 1000, and 1002 leaves remainder 2, so those three are neither, yet
// each is still returned as a reply and not as an error.
TEST(Send, ReadsEveryReplyCodeAsAReply) {
  struct {
    std::string_view code;
    bool received, rejected;
  } cases[] = {
      {"1000", true, false}, {"2000", true, false}, {"1001", false, true}, {"3001", false, true},
      {"999", false, false}, {"1", false, false},   {"1002", false, false},
  };
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  for (const auto& c : cases) {
    // The handler captures c by reference; this is sound because it only runs during the Send of
    // the same iteration.
    fake.set_handler([&](const FakeRequest&) { return xml(answer(respuesta(c.code, "d", "x"))); });
    auto reply = client().Send(bg, fake.base_url(), OperationEnvelope, "<EnvioCFE_entreEmpresas/>");
    ASSERT_TRUE(reply) << c.code << ": " << reply.error().message();
    EXPECT_EQ(std::to_string(reply->code), c.code);
    EXPECT_EQ(reply->Received(), c.received) << c.code;
    EXPECT_EQ(reply->Rejected(), c.rejected) << c.code;
  }
}

// The first answer shows that names match by local part whatever their prefix or case, that texts
// are trimmed (" 1001 " gives 1001), and that the first Respuesta and its first code are read: the
// later Codigo 2000 and the second Respuesta are ignored.
TEST(Send, ReadsRepliesWhateverTheirPrefixAndCase) {
  const std::string upper =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r:Respuestas xmlns:r=\"urn:r\"><r:Respuesta>"
      "<r:CODIGO> 1001 </r:CODIGO><r:DESCRIPCION> Rechazado </r:DESCRIPCION><r:DETALLE>firma</r:DETALLE>"
      "<r:Codigo>2000</r:Codigo></r:Respuesta><r:Respuesta><r:CODIGO>1000</r:CODIGO></r:Respuesta></r:Respuestas>";
  const std::string lower =
      "<x:respuesta xmlns:x=\"urn:x\"><x:detalle>todo bien</x:detalle><x:codigo>2000</x:codigo>"
      "<x:descripcion>Recibido</x:descripcion></x:respuesta>";
  FakeServer fake([&](const FakeRequest& r) {
    // The other path puts the children in a different order, in lower case, inside a CDATA section
    // padded with newlines.
    if (r.path == "/upper") return xml(answer(upper));
    // Some receptors put the reply in a CDATA section.
    return xml(
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Resp><Dataout>"
        "<xmlData>\n<![CDATA[" + lower + "]]>\n</xmlData></Dataout></Resp></soap:Body></soap:Envelope>");
  });
  auto a = client().Send(bg, fake.base_url() + "/upper", OperationEnvelopeAck, "<ACKSobre/>");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (Reply{1001, "Rechazado", "firma"}));
  EXPECT_TRUE(a->Rejected());
  auto b = client().Send(bg, fake.base_url() + "/lower", OperationEnvelopeAck, "<ACKSobre/>");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, (Reply{2000, "Recibido", "todo bien"}));
}

// A refusal is any fault, even one sent under 200, or any status other than 200. With no fault the
// message is the body trimmed and cut to 300 bytes plus "...": the page is 426 bytes long, so it
// is cut. The fault code " s:Server " is trimmed too.
TEST(Send, RefusedCallsAreCallErrors) {
  const std::string page = "<html><body>" + std::string(400, 'x') + "</body></html>";
  struct {
    std::string name;
    FakeResponse response;
    int status;
    std::string code, message;
  } cases[] = {
      {"404 page", xml("\n " + page, 404), 404, "", page.substr(0, 300) + "..."},
      {"fault with 500",
       xml("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
           "<faultcode> s:Server </faultcode><faultstring>Firma inválida</faultstring></s:Fault></s:Body></s:Envelope>",
           500),
       500, "s:Server", "Firma inválida"},
      {"fault with 200",
       xml("<Envelope><Body><Fault><faultstring>x</faultstring></Fault></Body></Envelope>"), 200, "", "x"},
      {"503 without body", xml("", 503), 503, "", ""},
  };
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  for (const auto& c : cases) {
    fake.set_handler([&](const FakeRequest&) { return c.response; });
    auto reply = client().Send(bg, fake.base_url(), OperationEnvelope, "<EnvioCFE_entreEmpresas/>");
    ASSERT_FALSE(reply) << c.name;
    const CallError* e = base::As<CallError>(reply.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << reply.error().message();
    EXPECT_EQ(e->http_status, c.status) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
    // The error's message is the CallError's own text, so callers see the same words whichever way
    // they read them.
    EXPECT_EQ(reply.error().message(), e->Error());
  }
  // The handler left from the loop is the last case's 503 with an empty body, hence nothing after
  // the colon.
  EXPECT_EQ(base::As<CallError>(client().Send(bg, fake.base_url(), OperationEnvelope, "<a/>").error())->Error(),
            "the service answered HTTP 503: ");
  // cases lives until the test ends, so the handler may capture it by reference.
  fake.set_handler([&](const FakeRequest&) { return cases[0].response; });
  EXPECT_EQ(client().Send(bg, fake.base_url(), OperationEnvelope, "<a/>").error().message(),
            "the service answered HTTP 404: " + page.substr(0, 300) + "...");
  fake.set_handler([&](const FakeRequest&) { return cases[1].response; });
  EXPECT_EQ(client().Send(bg, fake.base_url(), OperationEnvelope, "<a/>").error().message(),
            "the service answered HTTP 500 with SOAP fault s:Server: Firma inválida");
}

TEST(Send, AnswersWithoutAReadableReplyFail) {
  const std::string long_reply = "<Respuesta><Codigo>uno</Codigo><Detalle>" + std::string(400, 'd') + "</Detalle></Respuesta>";
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  const std::string url = fake.base_url() + "/ws";
  // None of these bodies is a refusal: each is a 200 without a fault that cannot be read as a
  // reply. Excerpts are cut as for refusals, so the 400-byte Detalle shows up as 300 bytes plus
  // "...". A Dataout in the Header does not count, and an empty reply is not XML.
  struct {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"not XML", "plain words", "the answer of " + url + " is not a SOAP message: "},
      {"no Dataout",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><r><xmlData>1</xmlData></r>"
       "</s:Body></s:Envelope>",
       "the answer of " + url + " has no Dataout/xmlData: <s:Envelope"},
      {"Dataout outside the Body", "<Envelope><Header><Dataout><xmlData>x</xmlData></Dataout></Header><Body/></Envelope>",
       "the answer of " + url + " has no Dataout/xmlData: "},
      {"reply not XML", answer("Recibido"), "the reply is not XML: "},
      {"empty reply", answer(""), "the reply is not XML: "},
      {"no Respuesta", answer("<Respuestas/>"), "the reply has no Respuesta: <Respuestas/>"},
      {"letters in Codigo", answer(long_reply),
       "the reply's Codigo is not a number: " + long_reply.substr(0, 300) + "..."},
      {"no Codigo", answer("<Respuesta><Descripcion>x</Descripcion></Respuesta>"),
       "the reply's Codigo is not a number: <Respuesta>"},
      // Read cut at 1 MiB and judged as it stands.
      {"over 1 MiB", "<Envelope><Body>" + std::string(maxReplyBytes, ' ') + "</Body></Envelope>",
       "the answer of " + url + " is not a SOAP message: "},
  };
  for (const auto& c : cases) {
    fake.set_handler([&](const FakeRequest&) { return xml(c.body); });
    auto reply = client().Send(bg, url, OperationEnvelope, "<EnvioCFE_entreEmpresas/>");
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().message().starts_with(c.want)) << c.name << ": " << reply.error().message();
    // These failures carry no CallError detail, which keeps them apart from refusals.
    EXPECT_EQ(base::As<CallError>(reply.error()), nullptr) << c.name;
  }
  // What lies beyond 1 MiB is never read.
  fake.set_handler([&](const FakeRequest&) { return xml(answer(respuesta("1000")) + std::string(maxReplyBytes, ' ') + "<more/>"); });
  // The reply ends inside the first MiB; the cut falls among the spaces before "<more/>", which
  // would make the answer malformed if it were read.
  auto cut = client().Send(bg, url, OperationEnvelope, "<EnvioCFE_entreEmpresas/>");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->code, 1000);
}

TEST(Send, NoAnswerAndUnusableAddresses) {
  std::string url;
  {
    // The server closes at the end of this scope, so its address has no one listening when the
    // call is made.
    FakeServer gone([](const FakeRequest&) { return FakeResponse{}; });
    url = gone.base_url() + "/ws";
  }
  auto none = client().Send(bg, url, OperationEnvelope, "<a/>");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("call " + url + ": ")) << none.error().message();
  EXPECT_TRUE(base::Is(none.error(), sys::ErrNoAnswer));

  FakeServer slow([](const FakeRequest&) {
    FakeResponse r{200, "text/xml", answer(respuesta("1000"))};
    r.held = true;
    return r;
  });
  // Only the timeout is set here; the fake holds its answer past 200 ms, so the call must fail
  // with ErrTimeout.
  auto timed = NewClient(creds(), {.timeout = 200ms}).Send(bg, slow.base_url(), OperationEnvelope, "<a/>");
  // Frees the held answer once the call has already given up.
  slow.Release();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), sys::ErrTimeout)) << timed.error().message();

  // The space makes the address fail to parse, so the error comes before any network call and is
  // not ErrNoAnswer.
  auto bad = client().Send(bg, "http://exa mple/ws", OperationEnvelope, "<a/>");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), sys::ErrNoAnswer)) << bad.error().message();
  EXPECT_TRUE(bad.error().message().starts_with("parse \"http://exa mple/ws\": ")) << bad.error().message();
}

// On a host without libcurl, a call and the reading of a published address
// say that the HTTP client cannot start.
TEST(SendDeathTest, WithoutLibcurlTheClientCannotStart) {
  // The threadsafe style re-runs the test binary in the child instead of forking a process that
  // has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 1 and 2 tell which check failed; on success the message goes to stderr for the
  // regex to match. ServiceURL fails with the same sentinel, so reading an address also needs the
  // HTTP library.
  EXPECT_EXIT(
      {
        sys::UseCurlLibraryFile("libtesk-absent.so.4");
        auto sent = client().Send(bg, "https://efactura.example.com.uy/ws", OperationEnvelope, "<a/>");
        auto url = ServiceURL("https://efactura.example.com.uy/ws");
        if (sent || url) tesk::testing::ExitRemovingTempDirs(1);
        if (!base::Is(sent.error(), sys::ErrNoHTTPClient) || !base::Is(url.error(), sys::ErrNoHTTPClient)) {
          tesk::testing::ExitRemovingTempDirs(2);
        }
        std::fprintf(stderr, "%s\n", sent.error().message().c_str());
        tesk::testing::ExitRemovingTempDirs(0);
      },
      ::testing::ExitedWithCode(0), "^cannot start the HTTP client: cannot load libtesk-absent.so.4: ");
}

}  // namespace
}  // namespace tesk::exchange
