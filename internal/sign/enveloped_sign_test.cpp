// The enveloped signers write their Signature directly; these tests sign a
// table of documents both that way and the way the signers used to, through
// xmlsec's own transforms over a template, and want the very same bytes,
// then check the new output with xmlsec1 and the package's own verifier.
#include <gtest/gtest.h>
#include <libxml/xmlsave.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sign/internal.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sign/xmlsec.hpp"

namespace tesk::sign {
namespace {

using testing::Own;

// `node` and what it holds, serialised as UTF-8 by libxml2.
base::Result<std::string> serialiseNode(xmlNode* node) {
  // Writes one node and its descendants with xmlSaveTree; the reference path gets the Signature
  // text to splice this way.
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), xmlBufferFree);
  if (!buf) return base::Fail(base::Error("serialise XML: out of memory"));
  xmlSaveCtxt* save = xmlSaveToBuffer(buf.get(), "UTF-8", 0);
  if (save == nullptr) return base::Fail(base::Error("serialise XML: out of memory"));
  long written = xmlSaveTree(save, node);
  xmlSaveClose(save);
  if (written < 0) return base::Fail(base::Error("serialise XML failed"));
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                     static_cast<size_t>(xmlBufferLength(buf.get())));
}

// The reference: xmlsec fills the template, canonicalising the document
// through the enveloped-signature transform's node set and SignedInfo where
// it stands, and libxml2 writes the Signature element.
base::Result<std::string> signWithXMLSec(std::string_view doc, std::string_view rootName, const Credentials& creds,
                                         bool withCertificate) {
  // The reference reuses parseForSigning, envelopedTemplate, addKeyInfo, splice and
  // serialiseDocument. As a result, only the way the digest and signature value are produced
  // differs from signEnveloped.
  if (auto st = InitXMLSec(); !st) return base::Fail(st.error());
  auto target = parseForSigning(doc, rootName);
  if (!target) return base::Fail(target.error());
  auto key = keyStore(creds);
  if (!key) return base::Fail(key.error());
  dsigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return base::Fail(base::Error("xmlsec: cannot create a signature context"));
  // The signature context takes over the key; release stops its former holder from freeing it as
  // well.
  ctx->signKey = key->release();
  // Built without a digest or signature value; xmlSecDSigCtxSign computes both into the template.
  xmlNode* sig = envelopedTemplate(target->root, target->uri);
  {
    // Collects error messages only while signing, so the first one can become the error text.
    xmlsecCapture capture;
    if (xmlSecDSigCtxSign(ctx.get(), sig) < 0) return base::Fail(base::Error(capture.First("xmlsec failed")));
  }
  // KeyInfo is added after signing. It lies outside SignedInfo, so it does not change what was
  // signed, and it ends up where signatureXML writes it.
  addKeyInfo(sig, creds, withCertificate);
  // The same choice as signEnveloped: splice when the root's end was recorded, otherwise write the
  // whole tree.
  if (target->rootEnd) {
    auto sigXML = serialiseNode(sig);
    if (!sigXML) return base::Fail(sigXML.error());
    if (auto out = splice(doc, *target->rootEnd, target->root, *sigXML)) return *out;
  }
  return serialiseDocument(target->doc.get());
}

// The DGI namespace as a default declaration, for the hand-written test documents.
constexpr char kNS[] = "xmlns=\"http://cfe.dgi.gub.uy\"";

// One signing case; a null creds means the package's own test credentials returned by Own().
struct signCase {
  std::string what;
  std::string doc;
  std::string root = "CFE";  // the signer: CFE, or Reporte (with the certificate)
  const Credentials* creds = nullptr;
  bool xmlsec1 = true;  // false: xmlsec1 would check the first Signature it meets, not the root's
};

// A CFE with n item lines, each holding text beyond ASCII and an escaped ampersand;
// manyLines(3000) gives the long-document case.
std::string manyLines(int n) {
  std::string doc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CFE ") + kNS + " version=\"1.0\"><Det>";
  for (int i = 1; i <= n; ++i) {
    doc += base::Format("\n  <Item NroLin=\"%d\"><Nom>Artículo %d &amp; «otro»</Nom><Precio>%d.50</Precio></Item>",
                        i, i, i);
  }
  return doc + "\n</Det></CFE>\n";
}

// The cases are the built documents for the representative sales, plus hand-written ones. Those
// cover namespace order, escaping, encodings, IDs, an empty root and an issuer name that needs
// escaping.
std::vector<signCase> cases() {
  // Static, so the certificate and credentials are made once. The issuer's organisation and common
  // name contain characters XML must escape, plus leading and trailing spaces.
  static const X509Certificate oddIssuer = testing::MakeCert(
      testing::F().ownKey.get(), {{"C", "UY"}, {"O", "Dirección & <Firma> \"Ñandú\""}, {"CN", " Año > 2026; #1 "}});
  static const Credentials oddCreds = testing::MakeCreds(testing::F().ownKey.get(), oddIssuer);
  std::vector<signCase> out;
  for (const auto& [name, sale] : cfe::samples::RepresentativeSales()) {
    auto built = cfe::Build(sale, cfe::samples::Emisor(), {.signed_at = cfe::samples::SignedAt()});
    // A sale that fails to build is reported and left out, so the remaining cases still run.
    EXPECT_TRUE(built.has_value()) << name;
    if (built) out.push_back({.what = "built " + name, .doc = built->xml});
  }
  std::vector<signCase> more = {
      {.what = "sample e-Ticket", .doc = testing::Testdata("eticket.xml")},
      {.what = "prefixed root, namespaces out of order, attributes before them",
       .doc = "<ns0:CFE version=\"1.0\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:ns0=\"http://cfe.dgi.gub.uy\" xmlns:b=\"urn:b\" xmlns:a=\"urn:a\" a:z=\"1\" b:y=\"2\">"
              "<ns0:eTck xsi:type=\"x\"><a:x/></ns0:eTck></ns0:CFE>"},
      {.what = "default and prefixed namespaces, inner redeclarations and undeclaration",
       .doc = std::string("<CFE ") + kNS + " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
              "<a xmlns=\"urn:other\"><b xmlns=\"\"><c/></b></a><ds:x xmlns:ds=\"urn:ds2\"/></CFE>"},
      {.what = "xml:* attributes on the root go into SignedInfo",
       .doc = std::string("<CFE xml:space=\"preserve\" ") + kNS +
              " xml:lang=\"es&amp;&quot;&lt;&gt;&#9;&#10;&#13;x\" xmlns:p=\"urn:p\" xml:base=\"http://x/\">"
              "<a xml:lang=\"en\"> t </a></CFE>"},
      {.what = "namespace names with & and ' in them",
       .doc = std::string("<CFE ") + kNS + " xmlns:q=\"http://x/?a=1&amp;b='c'\" xmlns:r=\"http://y/&#38;z\">"
              "<q:a/></CFE>"},
      {.what = "characters to escape in text and attributes, CR and tab",
       .doc = std::string("<CFE ") + kNS + ">\r\n\t<a b=\"&lt;&amp;&quot;&gt;&#9;&#10;&#13;'\" c='\"x\"'>"
              "&lt;&amp;&gt;\"'&#13;\t&#xD;\r\n</a>\r\n\t<b>]]&gt; a\rb</b></CFE>\r\n"},
      {.what = "characters beyond ASCII",
       .doc = std::string("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><CFE ") + kNS +
              " nombre=\"Ñandú €\"><RznSoc>Pan de campaña, café, 😀, 中文, &#x1F600;&#233;</RznSoc></CFE>"},
      {.what = "byte order mark",
       .doc = std::string("\xEF\xBB\xBF<CFE ") + kNS + "><a>ñ</a></CFE>"},
      {.what = "comments, instructions and CDATA inside and around the root",
       .doc = std::string("<?xml version=\"1.0\"?>\n<!-- a -->\n<?pi x?>\n<CFE ") + kNS +
              "><!-- in --><?pi2 y?><a><![CDATA[<&>]]></a>\n</CFE >\n<!-- after -->\n<?last?>\n"},
      {.what = "empty attribute values and empty elements",
       .doc = std::string("<CFE ") + kNS + " a=\"\"><b c=\"\"/><d></d></CFE>"},
      {.what = "empty root", .doc = std::string("<CFE ") + kNS + " version=\"1.0\" />"},
      {.what = "signature deeper inside",
       .doc = std::string("<CFE ") + kNS +
              "><a><Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><b/></Signature></a></CFE>",
       .xmlsec1 = false},
      {.what = "another encoding", .doc = std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<CFE ") +
                                          kNS + " n=\"\xD1\"><RznSoc>Caf\xE9 &amp; \xA9</RznSoc></CFE>\n"},
      {.what = "an encoding libxml2 reads through iconv",
       .doc = std::string("<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<CFE ") + kNS +
              " n=\"\x80\"><RznSoc>Caf\xE9 \x93Ñ\x94 \x85</RznSoc></CFE>\n"},
      {.what = "long document", .doc = manyLines(3000)},
      {.what = "report with certificate",
       .doc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Reporte ") + kNS +
              " version=\"1.0\">\n  <a>1</a>\n</Reporte>\n",
       .root = "Reporte"},
      {.what = "root with an ID, instruction outside",
       .doc = std::string("<?pi x?><Reporte ") + kNS + " ID=\"R1\"><!-- c --><a>1</a></Reporte>",
       .root = "Reporte"},
      {.what = "ID with characters to escape, no declared encoding",
       .doc = std::string("<Reporte ") + kNS + " ID=\"R&amp;1&lt;&gt;&quot;ñ\"><a/></Reporte>",
       .root = "Reporte"},
      {.what = "ID beyond ASCII, declared encoding",
       .doc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Reporte ") + kNS +
              " ID=\"Ñandú\"><a/></Reporte>",
       .root = "Reporte"},
      {.what = "issuer name with characters to escape", .doc = std::string("<CFE ") + kNS + "><a/></CFE>",
       .creds = &oddCreds},
      {.what = "issuer name with characters to escape, with certificate",
       .doc = std::string("<Reporte ") + kNS + "><a/></Reporte>", .root = "Reporte", .creds = &oddCreds},
  };
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Each case is signed both ways, and the two results must be identical bytes. The result must then
// pass the package's verifier, and also the certificate-based verifier when the certificate is
// embedded. xmlsec1 checks it too, unless the case is marked otherwise.
TEST(SignEnveloped, WritesWhatXMLSecWrites) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    const Credentials& creds = c.creds ? *c.creds : Own();
    // Only CFEs go without the certificate, matching SignCFE against SignReport.
    const bool withCertificate = c.root != "CFE";
    auto want = signWithXMLSec(c.doc, c.root, creds, withCertificate);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    auto got = c.root == "CFE" ? SignCFE(c.doc, creds) : SignReport(c.doc, creds);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Byte equality also checks the spliced text against libxml2's own serialisation of the
    // Signature node.
    EXPECT_EQ(*got, *want);

    EXPECT_TRUE(VerifyEnveloped(*got, creds.Certificate()).has_value());
    if (withCertificate) {
      EXPECT_TRUE(VerifyDocument(*got).status.has_value());
    }
    if (!c.xmlsec1) continue;
    // For a Reporte with an ID, xmlsec1 has to be told which attribute of that element, in the DGI
    // namespace, is the ID before it can resolve "#ID".
    std::string idAttr = c.doc.find(" ID=") != std::string::npos ? "--id-attr:ID http://cfe.dgi.gub.uy:Reporte " : "";
    auto verified = testing::Run("xmlsec1 --verify " + idAttr + "--pubkey-cert-pem " +
                                 testing::CertPEM(creds.Certificate()) + " " + testing::TempFile("signed.xml", *got));
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
}

// What xmlsec cannot canonicalise the direct signer refuses too.
TEST(SignEnveloped, RefusesWhatCannotBeCanonicalised) {
  // The namespace name "relative" is a relative URI. Both signers must fail on it, and the
  // expected message shows the failure comes from canonicalisation.
  const std::string doc = std::string("<CFE ") + kNS + " xmlns:r=\"relative\"><r:a/></CFE>";
  EXPECT_FALSE(signWithXMLSec(doc, "CFE", Own(), false).has_value());
  auto got = SignCFE(doc, Own());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "sign CFE: canonicalise: libxml2 failed");
}

}  // namespace
}  // namespace tesk::sign
