/*
 * Tests VerifyEnveloped and VerifyDocument on documents from three sources: the package's SignCFE
 * and SignReport, xmlsec1 templates signed with the fixture keys, and edited copies of both.
 * Refusals are checked both as ErrBadSignature and by their full message, which begins "the XML
 * signature is not valid: ". Certificate dates are shown to play no part, and XSLT and XPath
 * transforms are shown to be refused.
 */
#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::sign {
namespace {

using testing::F;
using testing::Inner;
using testing::MakeCert;
using testing::MakeCreds;
using testing::Own;
using testing::TempFile;
using testing::Testdata;

// Deliberately left open: templateWith appends the Signature and the closing </CFE>.
constexpr char kCFE[] = "<CFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><eTck><MntTotal>122.00</MntTotal></eTck>";

// EXPECT rather than ASSERT, so a failed signing yields "" and the cases using it fail on their
// own.
std::string signedCFE() {
  auto s = SignCFE(Testdata("eticket.xml"), Own());
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// `tmpl`, a document holding a Signature template, signed by xmlsec1 with
// the key and certificate of `keyFile` and `certFile`.
std::string xmlsecSign(const std::string& tmpl, const std::string& keyFile, const std::string& certFile) {
  // xmlsec1 writes the signed document to this path and fails with a non-zero status, whose output
  // is shown, when signing does not succeed.
  const std::string out = TempFile("out.xml", "");
  auto r = testing::Run("xmlsec1 --sign --privkey-pem " + keyFile + "," + certFile + " --output " + out + " " +
                        TempFile("tmpl.xml", tmpl));
  EXPECT_EQ(r.status, 0) << r.output;
  return testing::ReadFile(out);
}

// The Reference covers the whole document (URI="") with the enveloped transform first, then
// `transform`. DigestValue, SignatureValue and X509Certificate are left empty for xmlsec1 to fill.
std::string templateWith(const std::string& c14n, const std::string& method, const std::string& transform,
                         const std::string& digest) {
  return std::string(kCFE) +
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"" +
         c14n + "\"/><ds:SignatureMethod Algorithm=\"" + method +
         "\"/>"
         "<ds:Reference URI=\"\"><ds:Transforms>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>" +
         transform + "</ds:Transforms><ds:DigestMethod Algorithm=\"" + digest +
         "\"/><ds:DigestValue/></ds:Reference>"
         "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data>"
         "</ds:KeyInfo></ds:Signature></CFE>";
}

TEST(VerifyEnveloped, SignatureMustBeRightForTheGivenCertificate) {
  const std::string doc = signedCFE();
  EXPECT_TRUE(VerifyEnveloped(doc, Own().Certificate()).has_value());

  // The same key under another serial number, and another key under the
  // same serial number.
  auto otherSerial = MakeCert(F().ownKey.get(), {{"CN", "x"}}, "77");
  auto otherKey = MakeCert(F().caKey.get(), {{"CN", "x"}}, "4242");
  std::string changed = base::ReplaceAll(doc, "<MntTotal>122.00</MntTotal>", "<MntTotal>123.00</MntTotal>");
  // Cuts the signature off at its KeyInfo, so there is no serial to compare and the wrong key
  // alone must cause the refusal.
  std::string noKeyInfo = doc.substr(0, doc.find("<KeyInfo>")) + "</Signature></CFE>\n";
  std::string twoValues = base::ReplaceAll(doc, "</SignatureValue>", "</SignatureValue><SignatureValue/>");
  struct {
    const char* what;
    std::string doc;
    const X509Certificate& cert;
    std::string want;  // after "the XML signature is not valid: "
  } cases[] = {
      {"another certificate", doc, otherSerial, "signed with certificate 4242, not 77"},
      {"another key", doc, otherKey, "signature value does not match the certificate's key"},
      {"a changed amount", changed, Own().Certificate(), "digest of reference \"\" does not match"},
      {"a KeyInfo without serial passes to the key check", noKeyInfo, otherKey,
       "signature value does not match the certificate's key"},
      {"two signature values", twoValues, Own().Certificate(), "a Signature needs exactly one SignatureValue"},
      {"no signature", Testdata("eticket.xml"), Own().Certificate(), "no Signature in <CFE>"},
      {"not XML", "<CFE", Own().Certificate(), "line 1: Couldn't find end of Start Tag CFE line 1"},
      {"a reference to something else",
       base::ReplaceAll(base::ReplaceAll(doc, "<Reference URI=\"\">", "<Reference URI=\"#x\">"), "<eTck>",
                        "<eTck ID=\"x\">"),
       Own().Certificate(), "no Signature references <CFE>"},
  };
  for (const auto& c : cases) {
    auto got = VerifyEnveloped(c.doc, c.cert);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(base::Is(got.error(), ErrBadSignature)) << c.what;
    EXPECT_EQ(got.error().message(), "the XML signature is not valid: " + c.want) << c.what;
  }
}

TEST(VerifyEnveloped, RootIDMustNotLeadElsewhere) {
  auto signed_ = SignReport("<Reporte xmlns=\"http://cfe.dgi.gub.uy\" ID=\"R1\"><a>1</a></Reporte>", Own());
  ASSERT_TRUE(signed_.has_value());
  ASSERT_TRUE(VerifyEnveloped(*signed_, Own().Certificate()).has_value());
  // The signed report moved inside another root of the same ID, which the
  // DTD makes the report's: the reference "#R1" must not reach it.
  size_t sig = signed_->find("<Signature ");
  std::string inner = signed_->substr(0, sig) + "</Reporte>";
  std::string signature = signed_->substr(sig, signed_->find("</Signature>") + 12 - sig);
  // The DTD makes the inner report's ID an ID of type ID as well, so "R1" would name two elements;
  // the test expects refusal because of the DOCTYPE.
  std::string wrapped =
      "<!DOCTYPE X [<!ATTLIST Reporte ID ID #IMPLIED>]><X ID=\"R1\"><b>unsigned</b>" + inner + signature + "</X>";
  auto got = VerifyEnveloped(wrapped, Own().Certificate());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the XML signature is not valid: the document declares a DOCTYPE");
  // Without a DTD, xml:id is the one attribute that names an element.
  wrapped = "<X xml:id=\"R1\" ID=\"R1\"><b>unsigned</b>" + inner + signature + "</X>";
  got = VerifyEnveloped(wrapped, Own().Certificate());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrBadSignature)) << got.error().message();
}

TEST(VerifyEnveloped, CertificateDatesAreNotJudged) {
  const std::string cfe = Testdata("eticket.xml");
  // A certificate that expired ten days ago and one valid only from ten days ahead both pass.
  for (auto [from, to] : {std::pair{-30, -10}, {10, 30}}) {
    auto cert = MakeCert(F().ownKey.get(), {{"CN", "dated"}}, "99", from, to);
    auto signed_ = SignCFE(cfe, MakeCreds(F().ownKey.get(), cert));
    ASSERT_TRUE(signed_.has_value());
    auto got = VerifyEnveloped(*signed_, cert);
    EXPECT_TRUE(got.has_value()) << from << ": " << got.error().message();
  }
}

TEST(VerifyEnveloped, AcceptsOtherSystemsAlgorithms) {
  // own.key, own.pem, ec.key and ec.pem are the fixture files that xmlsec1 signs with; the
  // matching X509 is passed to VerifyEnveloped as DER.
  const std::string dir = F().dir + "/";
  struct {
    const char* what;
    std::string tmpl;
    std::string key, cert;
    X509* x509;
  } cases[] = {
      {"RSA-SHA256, exclusive canonicalisation",
       templateWith("http://www.w3.org/2001/10/xml-exc-c14n#", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                    "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
                    "http://www.w3.org/2001/04/xmlenc#sha256"),
       dir + "own.key", dir + "own.pem", F().ownCert.get()},
      {"ECDSA-SHA384, Canonical XML 1.1 with comments, SHA-512",
       templateWith("http://www.w3.org/2006/12/xml-c14n11#WithComments",
                    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384",
                    "<ds:Transform Algorithm=\"http://www.w3.org/2006/12/xml-c14n11\"/>",
                    "http://www.w3.org/2001/04/xmlenc#sha512"),
       dir + "ec.key", dir + "ec.pem", F().ecCert.get()},
  };
  for (const auto& c : cases) {
    std::string doc = xmlsecSign(c.tmpl, c.key, c.cert);
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself, which OPENSSL_free then releases.
    int len = i2d_X509(c.x509, &der);
    auto cert = X509Certificate::FromDER(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    auto got = VerifyEnveloped(doc, *cert);
    EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
  }
}

TEST(VerifyEnveloped, RefusesTransformsThatRunCode) {
  const std::string dir = F().dir + "/";
  const std::string c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const std::string rsa = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
  const std::string sha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
  struct {
    const char* what;
    std::string transform;
  } cases[] = {
      {"XSLT",
       "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\"><xsl:stylesheet version=\"1.0\" "
       "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output method=\"text\"/>"
       "<xsl:template match=\"/\">x</xsl:template></xsl:stylesheet></ds:Transform>"},
      {"XPath",
       "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><ds:XPath>true()</ds:XPath>"
       "</ds:Transform>"},
  };
  for (const auto& c : cases) {
    std::string doc = xmlsecSign(templateWith(c14n, rsa, c.transform, sha1), dir + "own.key", dir + "own.pem");
    // Proves that xmlsec1 itself signed with the transform, so the refusal below comes from the
    // verifier's limits.
    ASSERT_NE(doc.find("</ds:SignatureValue>"), std::string::npos) << c.what;
    // VerifyDocument uses the certificate xmlsec1 placed in ds:X509Certificate; matching by local
    // name finds it despite the ds: prefix.
    auto got = VerifyDocument(doc);
    ASSERT_FALSE(got.status.has_value()) << c.what;
    EXPECT_TRUE(base::Is(got.status.error(), ErrBadSignature));
    EXPECT_NE(got.status.error().message().find("transform is disabled"), std::string::npos)
        << c.what << ": " << got.status.error().message();
  }
}

TEST(VerifyDocument, UsesTheCertificateTheSignatureCarries) {
  auto report = SignReport("<Reporte xmlns=\"http://cfe.dgi.gub.uy\"><a>1</a></Reporte>", Own());
  ASSERT_TRUE(report.has_value());
  auto good = VerifyDocument(*report);
  EXPECT_TRUE(good.status.has_value());
  ASSERT_TRUE(good.certificate.has_value());
  // A report signed with Own() carries Own()'s certificate, returned byte for byte.
  EXPECT_EQ(good.certificate->DER(), Own().Certificate().DER());

  // Another certificate put into KeyInfo: returned, and the signature fails.
  auto other = MakeCert(F().caKey.get(), {{"CN", "ca"}}, "31");
  // The carried certificate is replaced by the CA-key certificate of serial 31, base64 on one
  // line. The serial check then fails first: 4242 from the document against 31 from the carried
  // certificate.
  std::string swapped = base::ReplaceAll(*report, Inner(*report, "X509Certificate"),
                                         testing::Run("base64 -w0 " + TempFile("ca.der", other.DER())).output);
  auto bad = VerifyDocument(swapped);
  ASSERT_TRUE(bad.certificate.has_value());
  EXPECT_EQ(bad.certificate->DER(), other.DER());
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error().message(), "the XML signature is not valid: signed with certificate 4242, not 31");

  struct {
    const char* what;
    std::string doc;
    std::string want;
  } cases[] = {
      {"a signed CFE has no certificate", signedCFE(), "no certificate in KeyInfo"},
      {"certificate not base64", base::ReplaceAll(*report, "<X509Certificate>", "<X509Certificate>*"),
       "certificate: illegal base64 data at input byte 0"},
      {"certificate not DER", base::ReplaceAll(*report, Inner(*report, "X509Certificate"), "MAAA"),
       "the certificate does not parse"},
  };
  for (const auto& c : cases) {
    auto got = VerifyDocument(c.doc);
    // None of these reach a parsed certificate, so none returns one.
    EXPECT_FALSE(got.certificate.has_value()) << c.what;
    ASSERT_FALSE(got.status.has_value()) << c.what;
    EXPECT_TRUE(base::Is(got.status.error(), ErrBadSignature)) << c.what;
    EXPECT_EQ(got.status.error().message(), "the XML signature is not valid: " + c.want) << c.what;
  }
}

}  // namespace
}  // namespace tesk::sign
