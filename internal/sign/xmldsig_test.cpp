/*
 * Checks the enveloped signers against the exact bytes they should produce. It also checks them
 * against independent tools: xmllint for canonical form and the schema, openssl for the digest,
 * xmlsec1 for verification. It checks VerifyEnveloped on what they sign, the exact messages for
 * refused input, and concurrent use of one Credentials. withoutSignature and signatureShape split
 * a signed document into its untouched part and the Signature, with the variable values masked.
 */
#include "internal/sign/xmldsig.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/text.hpp"
#include "internal/cfe/read.hpp"
#include "internal/sign/testing.hpp"

namespace tesk::sign {
namespace {

using testing::CertPEM;
using testing::Inner;
using testing::Own;
using testing::TempFile;
using testing::Testdata;

// The CFE schema that a signed e-ticket must validate against.
constexpr char kSchema[] = TESK_SOURCE_DIR "/internal/xsd/schemas/cfe-v1.44.2/CFEDGI.xsd";

// The signed document with its Signature element replaced by "{SIG}".
std::string withoutSignature(const std::string& doc) {
  // Both searches are plain text and take the first match. If either is missing the document comes
  // back unchanged, so an unsigned output fails the comparison against a "{SIG}" expectation.
  size_t at = doc.find("<Signature ");
  size_t end = doc.find("</Signature>");
  if (at == std::string::npos || end == std::string::npos) return doc;
  // 12 is the length of "</Signature>", so the text after the closing tag is kept.
  return doc.substr(0, at) + "{SIG}" + doc.substr(end + 12);
}

// The Signature element with its digest, signature value and certificate
// replaced by D, S and C.
std::string signatureShape(const std::string& doc) {
  size_t at = doc.find("<Signature ");
  // Extracts the first Signature element, from "<Signature " through its closing tag.
  std::string sig = doc.substr(at, doc.find("</Signature>") + 12 - at);
  for (auto [name, mark] : {std::pair{"DigestValue", "D"}, {"SignatureValue", "S"}, {"X509Certificate", "C"}}) {
    std::string inner = Inner(sig, name);
    // An empty value is skipped, so a Signature without an X509Certificate keeps its shape.
    // Replacing ">value<" only touches element text, leaving the fixed markup to be compared byte
    // for byte.
    if (!inner.empty()) sig = base::ReplaceAll(sig, ">" + inner + "<", std::string(">") + mark + "<");
  }
  return sig;
}

testing::commandResult xmlsecVerify(const std::string& doc, const X509Certificate& cert,
                                    const std::string& options = "") {
  // `options` goes before the key option, for flags such as --id-attr. The certificate and the
  // document are written to fresh temp files for each call, and a status of 0 means xmlsec1
  // accepted the signature.
  return testing::Run("xmlsec1 --verify " + options + " --pubkey-cert-pem " + CertPEM(cert) + " " +
                      TempFile("signed.xml", doc));
}

// The expected SignedInfo and SignatureValue, with D and S in place of the computed values. It
// stops before KeyInfo, so both KeyInfo forms can be appended to it.
constexpr char kSignedInfoCFE[] =
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
    "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "<Reference URI=\"\"><Transforms>"
    "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
    "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></Transforms>"
    "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue>D</DigestValue>"
    "</Reference></SignedInfo><SignatureValue>S</SignatureValue>";
// The comma inside the CN is escaped as "\," in the issuer name, and the RDNs appear in reverse of
// the order MakeCert added them.
constexpr char kIssuerSerial[] =
    "<X509IssuerSerial><X509IssuerName>CN=Firma\\, Test, O=Org, C=UY</X509IssuerName>"
    "<X509SerialNumber>4242</X509SerialNumber></X509IssuerSerial></X509Data></KeyInfo></Signature>";

TEST(SignCFE, SignsAFullETicketThatValidatesAndVerifiesElsewhere) {
  const std::string unsigned_ = Testdata("eticket.xml");
  auto signed_ = SignCFE(unsigned_, Own());
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();

  // Everything but the new last child keeps its bytes.
  const size_t end = unsigned_.rfind("</CFE>");
  // The Signature must sit immediately before the root's closing tag, with every other byte
  // unchanged.
  EXPECT_EQ(withoutSignature(*signed_), unsigned_.substr(0, end) + "{SIG}" + unsigned_.substr(end));
  EXPECT_EQ(signatureShape(*signed_), std::string(kSignedInfoCFE) + "<KeyInfo><X509Data>" + kIssuerSerial);
  // 344 base64 characters encode 256 bytes (86 groups of 4), the size of a signature from a
  // 2048-bit RSA key.
  EXPECT_EQ(Inner(*signed_, "SignatureValue").size(), 344u);

  // The digest is SHA-1 of the unsigned root in Canonical XML, as xmllint
  // canonicalises it.
  auto digest =
      testing::Run("xmllint --c14n " + TempFile("unsigned.xml", unsigned_) + " | openssl dgst -sha1 -binary | base64");
  EXPECT_EQ(digest.output, Inner(*signed_, "DigestValue") + "\n");

  const std::string path = TempFile("cfe.xml", *signed_);
  // --nonet stops xmllint from fetching anything over the network while it loads the schema.
  auto schema = testing::Run(std::string("xmllint --nonet --noout --schema ") + kSchema + " " + path);
  EXPECT_EQ(schema.status, 0) << schema.output;
  auto verified = xmlsecVerify(*signed_, Own().Certificate());
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_TRUE(VerifyEnveloped(*signed_, Own().Certificate()).has_value());
}

TEST(SignCFE, ReadingTheSignedCFEFindsItsDigest) {
  auto signed_ = SignCFE(Testdata("eticket.xml"), Own());
  ASSERT_TRUE(signed_.has_value());
  auto parsed = cfe::Parse(*signed_);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->digest_value, Inner(*signed_, "DigestValue"));
  // 28 characters is the base64 form of a 20-byte SHA-1 digest (7 groups of 4).
  EXPECT_EQ(parsed->digest_value.size(), 28u);
}

TEST(SignCFE, KeepsWhatSurroundsTheRoot) {
  constexpr char kNS[] = "http://cfe.dgi.gub.uy";
  struct {
    const char* what;
    std::string doc;
    std::string want;  // the signed document with "{SIG}" for the Signature
  } cases[] = {
      {"comments, instruction and blanks outside the root, no declaration",
       std::string("<!-- a -->\n<?pi x?>\n\n<CFE xmlns=\"") + kNS +
           "\" version=\"1.0\"><eTck>x</eTck>\n</CFE>\n<!-- </CFE> -->\n\n",
       std::string("<!-- a -->\n<?pi x?>\n\n<CFE xmlns=\"") + kNS +
           "\" version=\"1.0\"><eTck>x</eTck>\n{SIG}</CFE>\n<!-- </CFE> -->\n\n"},
      {"prefixed root", std::string("<ns0:CFE xmlns:ns0=\"") + kNS + "\"><ns0:eTck/></ns0:CFE >",
       std::string("<ns0:CFE xmlns:ns0=\"") + kNS + "\"><ns0:eTck/>{SIG}</ns0:CFE >"},
      {"empty root", std::string("<CFE xmlns=\"") + kNS + "\" version=\"1.0\" />",
       std::string("<CFE xmlns=\"") + kNS + "\" version=\"1.0\" >{SIG}</CFE>"},
      {"references and entities kept as written",
       std::string("<?xml version=\"1.0\"?><CFE xmlns=\"") + kNS +
           "\"><a b=\"&#34;&#xA;\">&lt;&amp;&#39;&#xD;</a></CFE>",
       std::string("<?xml version=\"1.0\"?><CFE xmlns=\"") + kNS +
           "\"><a b=\"&#34;&#xA;\">&lt;&amp;&#39;&#xD;</a>{SIG}</CFE>"},
  };
  for (const auto& c : cases) {
    auto signed_ = SignCFE(c.doc, Own());
    ASSERT_TRUE(signed_.has_value()) << c.what << ": " << signed_.error().message();
    EXPECT_EQ(withoutSignature(*signed_), c.want) << c.what;
    EXPECT_TRUE(VerifyEnveloped(*signed_, Own().Certificate()).has_value()) << c.what;
    auto verified = xmlsecVerify(*signed_, Own().Certificate());
    EXPECT_EQ(verified.status, 0) << c.what << "\n" << verified.output;
  }
}

TEST(SignCFE, DocumentInAnotherEncodingIsWrittenWhole) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<CFE xmlns=\"http://cfe.dgi.gub.uy\"><RznSoc>Caf\xE9</RznSoc></CFE>\n";
  auto signed_ = SignCFE(doc, Own());
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  // The Latin-1 byte 0xE9 is still a single raw byte in the output, so the whole document stays in
  // its declared encoding and is not re-encoded to UTF-8.
  EXPECT_NE(signed_->find("Caf\xE9</RznSoc><Signature "), std::string::npos) << *signed_;
  EXPECT_TRUE(VerifyEnveloped(*signed_, Own().Certificate()).has_value());
  auto verified = xmlsecVerify(*signed_, Own().Certificate());
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(SignEnveloped, Refusals) {
  const std::string cfe = Testdata("eticket.xml");
  auto once = SignCFE(cfe, Own());
  ASSERT_TRUE(once.has_value());
  // A root in the wrong namespace, a root with no namespace, and a different root all get this
  // same message.
  const std::string wrongRoot = "root element is not <CFE> in namespace http://cfe.dgi.gub.uy";
  struct {
    const char* what;
    std::string doc;
    std::string want;
  } cases[] = {
      {"other namespace", "<CFE xmlns=\"http://cfe.dgi.gub.uy/x\" version=\"1.0\"/>", wrongRoot},
      {"no namespace", "<CFE version=\"1.0\"/>", wrongRoot},
      {"a daily report", "<Reporte xmlns=\"http://cfe.dgi.gub.uy\"/>", wrongRoot},
      {"not well-formed", "<CFE xmlns=\"http://cfe.dgi.gub.uy\"><a></CFE>",
       "parse CFE: line 1: Premature end of data in tag CFE line 1"},
      {"signed twice", *once, "document already has a Signature element"},
  };
  for (const auto& c : cases) {
    auto got = SignCFE(c.doc, Own());
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
  // base::Is checks the error's identity as well as its text, so callers can test for
  // ErrAlreadySigned.
  EXPECT_TRUE(base::Is(SignCFE(*once, Own()).error(), ErrAlreadySigned));
}

TEST(SignEnveloped, SignatureDeeperInTheDocumentDoesNotCount) {
  // Only a Signature that is a direct child of the root counts as already signed. This one, nested
  // in eTck, is left in place and the root is signed.
  const std::string doc =
      "<CFE xmlns=\"http://cfe.dgi.gub.uy\"><eTck><Signature "
      "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/></eTck></CFE>";
  auto signed_ = SignCFE(doc, Own());
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  EXPECT_TRUE(VerifyEnveloped(*signed_, Own().Certificate()).has_value());
}

TEST(SignEnveloped, DocumentsForDGIAndEmisoresCarryTheCertificateFirst) {
  struct {
    const char* root;
    // Each case pairs a root element name with the signer for it; SignResponse covers all three
    // response roots.
    base::Result<std::string> (*sign)(std::string_view, const Credentials&);
  } cases[] = {
      {"Reporte", SignReport},  {"Declaracion", SignProviderReport},          {"ACKSobre", SignResponse},
      {"ACKCFE", SignResponse}, {"CFEs_Anulados_x_RechazoDGI", SignResponse},
  };
  // base64 -w0 writes the DER on one line, matching the unbroken base64 the signer writes into
  // X509Certificate.
  const std::string certificate = testing::Run("base64 -w0 " + TempFile("own.der", Own().Certificate().DER())).output;
  for (const auto& c : cases) {
    std::string doc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + c.root +
                      " xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">\n  <a>1</a>\n</" + c.root + ">\n";
    auto signed_ = c.sign(doc, Own());
    ASSERT_TRUE(signed_.has_value()) << c.root << ": " << signed_.error().message();
    // In these documents X509Certificate comes before X509IssuerSerial inside one X509Data, and
    // the SignedInfo is the same as the CFE's.
    EXPECT_EQ(signatureShape(*signed_),
              std::string(kSignedInfoCFE) + "<KeyInfo><X509Data><X509Certificate>C</X509Certificate>" + kIssuerSerial)
        << c.root;
    EXPECT_EQ(Inner(*signed_, "X509Certificate"), certificate) << c.root;
    auto verified = xmlsecVerify(*signed_, Own().Certificate());
    EXPECT_EQ(verified.status, 0) << c.root << "\n" << verified.output;
  }
}

TEST(SignEnveloped, RootWithAnIDIsReferencedByIt) {
  const std::string doc = "<Reporte xmlns=\"http://cfe.dgi.gub.uy\" ID=\"R1\"><a>1</a></Reporte>";
  auto signed_ = SignReport(doc, Own());
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  EXPECT_NE(signed_->find("<Reference URI=\"#R1\">"), std::string::npos);
  EXPECT_TRUE(VerifyEnveloped(*signed_, Own().Certificate()).has_value());
  // xmlsec1 does not treat an attribute named ID as an identifier unless told, so --id-attr names
  // it for Reporte in the DGI namespace.
  auto verified = xmlsecVerify(*signed_, Own().Certificate(), "--id-attr:ID http://cfe.dgi.gub.uy:Reporte");
  EXPECT_EQ(verified.status, 0) << verified.output;

  // An ID a DTD also gives to an element inside would leave the root
  // unsigned: no document with a DOCTYPE is read at all.
  auto twice = SignReport(
      "<!DOCTYPE Reporte [<!ATTLIST a ID ID #IMPLIED>]>"
      "<Reporte xmlns=\"http://cfe.dgi.gub.uy\" ID=\"R1\"><a ID=\"R1\">1</a></Reporte>",
      Own());
  ASSERT_FALSE(twice.has_value());
  // The check is on the DOCTYPE itself, so it fails before any ID lookup could find the inner
  // element.
  EXPECT_EQ(twice.error().message(), "parse Reporte: the document declares a DOCTYPE");
}

TEST(SignResponse, Refusals) {
  struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {"<Otro xmlns=\"http://cfe.dgi.gub.uy\"/>", "<Otro> is not a response between emisores"},
      {"<ACKCFE xmlns=\"urn:other\"/>", "root element is not <ACKCFE> in namespace http://cfe.dgi.gub.uy"},
      {"<ACKSobre", "parse response: line 1: Couldn't find end of Start Tag ACKSobre line 1"},
  };
  for (const auto& c : cases) {
    auto got = SignResponse(c.doc, Own());
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_EQ(got.error().message(), c.want) << c.doc;
  }
}

TEST(SignEnveloped, ManyThreadsShareOneCredentials) {
  const std::string cfe = Testdata("eticket.xml");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto signed_ = SignCFE(cfe, Own());
        // A run counts only when both signing and verification succeed, so a failure in either
        // lowers the total.
        if (signed_ && VerifyEnveloped(*signed_, Own().Certificate())) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 5 rounds gives 20 runs.
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace tesk::sign
