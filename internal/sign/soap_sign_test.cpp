#include "internal/sign/soap_sign.hpp"

#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/sign/testing.hpp"

namespace tesk::sign {
namespace {

using testing::Inner;
using testing::Own;
using testing::TempFile;

constexpr char kRequest[] =
    "<soapenv:Envelope xmlns:dgi=\"http://dgi.gub.uy\" xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soapenv:Body><dgi:Execute><dgi:Datain><dgi:xmlData><![CDATA[<a>x & y]]]]><![CDATA[></a>]]></dgi:xmlData>"
    "</dgi:Datain></dgi:Execute></soapenv:Body></soapenv:Envelope>";

// Verifies `signed_` with xmlsec1, with the certificate carried in its
// BinarySecurityToken and the Body's wsu:Id as the ID.
testing::commandResult xmlsecVerify(const std::string& signed_) {
  const std::string token = Inner(signed_, "wsse:BinarySecurityToken");
  const std::string pem = TempFile("token.pem", "");
  auto conv = testing::Run("base64 -d " + TempFile("token.b64", token) + " | openssl x509 -inform DER -out " + pem);
  if (conv.status != 0) return conv;
  return testing::Run(
      "xmlsec1 --verify --id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body --pubkey-cert-pem " + pem + " " +
      TempFile("soap.xml", signed_));
}

// `doc` with the token, digest and signature value replaced by C, D and S.
std::string shape(std::string doc) {
  for (auto [name, mark] :
       {std::pair{"wsse:BinarySecurityToken", "C"}, {"ds:DigestValue", "D"}, {"ds:SignatureValue", "S"}}) {
    std::string inner = Inner(doc, name);
    if (!inner.empty()) doc = base::ReplaceAll(doc, ">" + inner + "<", std::string(">") + mark + "<");
  }
  return doc;
}

TEST(SignSOAP, AddsTheSecurityHeaderAndSignsTheBody) {
  auto signed_ = SignSOAP(kRequest, Own(), "abc");
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  EXPECT_EQ(
      shape(*signed_),
      "<soapenv:Envelope xmlns:dgi=\"http://dgi.gub.uy\" xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soapenv:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-secext-1.0.xsd\" soapenv:mustUnderstand=\"1\">"
      "<wsse:BinarySecurityToken xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-utility-1.0.xsd\" EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-soap-message-security-1.0#Base64Binary\" ValueType=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-x509-token-profile-1.0#X509v3\" wsu:Id=\"CertId-abc\">C</wsse:BinarySecurityToken>"
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
      "<ds:Reference URI=\"#id-abc\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "</ds:Transforms><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
      "<ds:DigestValue>D</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>S</ds:SignatureValue>"
      "<ds:KeyInfo><wsse:SecurityTokenReference><wsse:Reference URI=\"#CertId-abc\" "
      "ValueType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3\"/>"
      "</wsse:SecurityTokenReference></ds:KeyInfo></ds:Signature></wsse:Security></soapenv:Header>"
      "<soapenv:Body xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" "
      "wsu:Id=\"id-abc\"><dgi:Execute><dgi:Datain><dgi:xmlData><![CDATA[<a>x & y]]]]><![CDATA[></a>]]></dgi:xmlData>"
      "</dgi:Datain></dgi:Execute></soapenv:Body></soapenv:Envelope>");
  auto token = testing::Run("base64 -w0 " + TempFile("own.der", Own().Certificate().DER()));
  EXPECT_EQ(Inner(*signed_, "wsse:BinarySecurityToken"), token.output);
  auto verified = xmlsecVerify(*signed_);
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(SignSOAP, FitsTheEnvelopeItIsGiven) {
  struct {
    const char* what;
    std::string message;
    std::string suffix;
    std::vector<std::string> want;  // pieces of the signed message, in order
  } cases[] = {
      {"existing Header keeps its children first",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header><h>1</h></s:Header>"
       "<s:Body><p/></s:Body></s:Envelope>",
       "x",
       {"<s:Header><h>1</h><wsse:Security ", " s:mustUnderstand=\"1\">", "</wsse:Security></s:Header><s:Body "}},
      {"default namespace: Header and mustUnderstand without prefix",
       "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><p>1</p></Body></Envelope>",
       "x",
       {"<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Header><wsse:Security ",
        " mustUnderstand=\"1\">", "</wsse:Security></Header><Body "}},
      {"Body attributes stay, its wsu:Id is replaced",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
       "<s:Body a=\"1\" wsu:Id=\"old\"><p/></s:Body></s:Envelope>",
       "n",
       {"<s:Body xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" "
        "a=\"1\" wsu:Id=\"id-n\"><p/></s:Body>"}},
      {"empty suffix, declaration kept",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<s:Body><p/></s:Body></s:Envelope>\n",
       "",
       {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope ", "wsu:Id=\"CertId-\"", "URI=\"#id-\"",
        "URI=\"#CertId-\"", "wsu:Id=\"id-\"", "</s:Envelope>\n"}},
  };
  for (const auto& c : cases) {
    auto signed_ = SignSOAP(c.message, Own(), c.suffix);
    ASSERT_TRUE(signed_.has_value()) << c.what << ": " << signed_.error().message();
    size_t at = 0;
    for (const auto& piece : c.want) {
      size_t found = signed_->find(piece, at);
      ASSERT_NE(found, std::string::npos) << c.what << ": no " << piece << " in\n" << *signed_;
      at = found + piece.size();
    }
    auto verified = xmlsecVerify(*signed_);
    EXPECT_EQ(verified.status, 0) << c.what << "\n" << verified.output;
  }
}

TEST(SignSOAP, CDATABodyDigestsLikeItsEscapedText) {
  const std::string escaped =
      base::ReplaceAll(kRequest, "<![CDATA[<a>x & y]]]]><![CDATA[></a>]]>", "&lt;a&gt;x &amp; y]]&gt;&lt;/a&gt;");
  auto a = SignSOAP(kRequest, Own(), "same");
  auto b = SignSOAP(escaped, Own(), "same");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->find("<![CDATA[<a>x & y]]]]><![CDATA[></a>]]>"), std::string::npos);
  EXPECT_EQ(Inner(*a, "ds:DigestValue"), Inner(*b, "ds:DigestValue"));
}

// Whether `signed_` carries the digest of `body`, the Body's canonical form
// written out by hand, and a signature over its SignedInfo that the
// certificate's public key accepts; checked with openssl, since xmlsec1
// refuses to canonicalise a document with a relative namespace name.
::testing::AssertionResult signsCanonicalBody(const std::string& signed_, const std::string& body,
                                              const std::string& suffix) {
  auto digest = testing::Run("openssl dgst -sha1 -binary " + TempFile("body.c14n", body) + " | base64 -w0");
  if (Inner(signed_, "ds:DigestValue") != digest.output) {
    return ::testing::AssertionFailure() << "DigestValue " << Inner(signed_, "ds:DigestValue") << ", want "
                                         << digest.output;
  }
  const std::string signedInfo =
      "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></ds:CanonicalizationMethod>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"></ds:SignatureMethod>"
      "<ds:Reference URI=\"#id-" + suffix + "\"><ds:Transforms>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></ds:Transform></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"></ds:DigestMethod>"
      "<ds:DigestValue>" + digest.output + "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
  const std::string pub = TempFile("pub.pem", "");
  const std::string sig = TempFile("sig.bin", "");
  auto verified = testing::Run(
      "openssl x509 -pubkey -noout -in " + testing::CertPEM(Own().Certificate()) + " > " + pub + " && base64 -d " +
      TempFile("sig.b64", Inner(signed_, "ds:SignatureValue")) + " > " + sig + " && openssl dgst -sha1 -verify " +
      pub + " -signature " + sig + " " + TempFile("signedinfo.c14n", signedInfo));
  if (verified.status != 0) return ::testing::AssertionFailure() << "SignatureValue: " << verified.output;
  return ::testing::AssertionSuccess();
}

TEST(SignSOAP, RelativeNamespaceNames) {
  constexpr char kWsu[] =
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"";
  struct {
    const char* what;
    std::string message;
    std::vector<std::string> kept;  // as written in the signed message
    std::string body;               // the Body's canonical form
  } cases[] = {
      {"the RUT registry's request",
       "<soapenv:Envelope xmlns:dgi=\"DGI_Modernizacion_Consolidado\" "
       "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
       "<dgi:WS_PersonaGetActEmpresarial.Execute><dgi:Rut>219999830019</dgi:Rut>"
       "</dgi:WS_PersonaGetActEmpresarial.Execute></soapenv:Body></soapenv:Envelope>",
       {"<soapenv:Envelope xmlns:dgi=\"DGI_Modernizacion_Consolidado\" "},
       "<soapenv:Body xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" " + std::string(kWsu) +
           " wsu:Id=\"id-r\"><dgi:WS_PersonaGetActEmpresarial.Execute xmlns:dgi=\"DGI_Modernizacion_Consolidado\">"
           "<dgi:Rut>219999830019</dgi:Rut></dgi:WS_PersonaGetActEmpresarial.Execute></soapenv:Body>"},
      {"default and attribute namespaces, a name to escape, one outside the Body",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:h=\"rel/h\"><s:Header><h:x/>"
       "</s:Header><s:Body><p xmlns=\"rel\" xmlns:q='a&amp;\"b' q:at=\"1\"><c xmlns=\"rel\">t</c>"
       "<d xmlns=\"urn:abs\"/><e xmlns=\"../up\"/></p></s:Body></s:Envelope>",
       {" xmlns:h=\"rel/h\"><s:Header><h:x/><wsse:Security ", "<p xmlns=\"rel\" xmlns:q='a&#38;\"b' q:at=\"1\">"},
       "<s:Body xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" " + std::string(kWsu) +
           " wsu:Id=\"id-r\"><p xmlns=\"rel\" xmlns:q=\"a&amp;&quot;b\" q:at=\"1\"><c>t</c>"
           "<d xmlns=\"urn:abs\"></d><e xmlns=\"../up\"></e></p></s:Body>"},
  };
  for (const auto& c : cases) {
    auto signed_ = SignSOAP(c.message, Own(), "r");
    ASSERT_TRUE(signed_.has_value()) << c.what << ": " << signed_.error().message();
    for (const auto& piece : c.kept) EXPECT_NE(signed_->find(piece), std::string::npos) << c.what << "\n" << *signed_;
    EXPECT_EQ(signed_->find("urn:tesk"), std::string::npos) << c.what << "\n" << *signed_;
    EXPECT_TRUE(signsCanonicalBody(*signed_, c.body, "r")) << c.what;
  }
}

TEST(SignSOAP, Refusals) {
  struct {
    std::string message;
    std::string suffix;
    std::string want;
  } cases[] = {
      {kRequest, "a b", "id suffix \"a b\" has a character a wsu:Id cannot carry"},
      {kRequest, "a:b", "id suffix \"a:b\" has a character a wsu:Id cannot carry"},
      {kRequest, "ñ", "id suffix \"ñ\" has a character a wsu:Id cannot carry"},
      {"<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body/></e:Envelope>", "x",
       "root element is not a SOAP 1.1 Envelope"},
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header/><Body/></s:Envelope>", "x",
       "SOAP message has no Body"},
      {"<s:Envelope", "x", "parse SOAP message: line 1: Couldn't find end of Start Tag Envelope line 1"},
  };
  for (const auto& c : cases) {
    auto got = SignSOAP(c.message, Own(), c.suffix);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tesk::sign
