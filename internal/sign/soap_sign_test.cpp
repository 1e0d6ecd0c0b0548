// Requests are written and signed in one pass. These tests write a table of
// requests both that way and the way they used to be made (written out
// whole, parsed, given their header in a tree and signed by xmlsec over a
// second parse of the message) and want the very same bytes, then check the
// new ones with xmlsec1.
#include "internal/sign/soap_sign.hpp"

#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/uri.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sign/xmlsec.hpp"
#include "internal/sys/xml.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::sign {
namespace {

using testing::Inner;
using testing::Own;
using testing::TempFile;

// ---- The reference: the signer over a tree of the whole message. ----

constexpr char kBase64Binary[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
constexpr char kX509v3[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

// Returns the namespace that binds `prefix` on `node` itself, looking only at that node's own
// declarations, not at its ancestors'. An existing declaration of the prefix is reused, and its
// name is overwritten if it differs, so the element never gets a second xmlns:prefix. Otherwise a
// new declaration is added.
xmlNs* declare(xmlNode* node, const char* prefix, const char* href) {
  for (xmlNs* ns = node->nsDef; ns; ns = ns->next) {
    if (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST prefix)) {
      if (!xmlStrEqual(ns->href, BAD_CAST href)) {
        xmlFree(const_cast<xmlChar*>(ns->href));
        ns->href = xmlStrdup(BAD_CAST href);
      }
      return ns;
    }
  }
  return xmlNewNs(node, BAD_CAST href, BAD_CAST prefix);
}

// Writes `doc` back out with libxml2. An XML declaration is written only when `original` began
// with one, possibly after a UTF-8 byte order mark. libxml2 ends its output with a line feed, and
// that is dropped unless `original` ended with one too. For example, the compact unsigned message
// has no final line feed, so none is kept.
base::Result<std::string> serialiseMessage(xmlDoc* doc, std::string_view original) {
  bool declaration = original.substr(0, 5) == "<?xml" || original.substr(0, 8) == "\xEF\xBB\xBF<?xml";
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), xmlBufferFree);
  if (!buf) return base::Fail(base::Error("serialise SOAP message: out of memory"));
  xmlSaveCtxt* save = xmlSaveToBuffer(buf.get(), "UTF-8", declaration ? 0 : XML_SAVE_NO_DECL);
  if (save == nullptr) return base::Fail(base::Error("serialise SOAP message: out of memory"));
  long written = xmlSaveDoc(save, doc);
  xmlSaveClose(save);
  if (written < 0) return base::Fail(base::Error("serialise SOAP message failed"));
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                  static_cast<size_t>(xmlBufferLength(buf.get())));
  if (!out.empty() && out.back() == '\n' && (original.empty() || original.back() != '\n')) out.pop_back();
  return out;
}

// Searches depth-first, in document order, through `node`, its following siblings and all their
// descendants. Returns the first element whose wsu:Id equals `id`, or nullptr when there is none.
// Each attribute copy is freed before the result is used.
xmlNode* findByWsuId(xmlNode* node, std::string_view id) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    xmlChar* v = xmlGetNsProp(n, BAD_CAST "Id", BAD_CAST WSUNamespace);
    bool match = v != nullptr && std::string_view(reinterpret_cast<const char*>(v)) == id;
    xmlFree(v);
    if (match) return n;
    if (xmlNode* found = findByWsuId(n->children, id)) return found;
  }
  return nullptr;
}

// Builds the unsigned ds:Signature for xmlsec to fill. Exclusive c14n is used both for SignedInfo
// and as the Reference's only transform, with RSA-SHA1 and a SHA-1 digest. The ds namespace is
// declared on Signature itself. DigestValue, SignatureValue and KeyInfo are left empty.
xmlNode* soapTemplate(xmlDoc* doc, std::string_view uri) {
  xmlNode* sig = xmlNewDocNode(doc, nullptr, BAD_CAST "Signature", nullptr);
  xmlNs* ds = xmlNewNs(sig, BAD_CAST kDSigNS, BAD_CAST "ds");
  xmlSetNs(sig, ds);
  xmlNode* info = addChild(sig, ds, "SignedInfo");
  setAttr(addChild(info, ds, "CanonicalizationMethod"), "Algorithm", kExcC14N);
  setAttr(addChild(info, ds, "SignatureMethod"), "Algorithm", kRSASHA1);
  xmlNode* ref = addChild(info, ds, "Reference");
  setAttr(ref, "URI", uri);
  setAttr(addChild(addChild(ref, ds, "Transforms"), ds, "Transform"), "Algorithm", kExcC14N);
  setAttr(addChild(ref, ds, "DigestMethod"), "Algorithm", kSHA1);
  addChild(ref, ds, "DigestValue");
  addChild(sig, ds, "SignatureValue");
  addChild(sig, ds, "KeyInfo");
  return sig;
}

bool refusedByC14N(const xmlChar* href) {
  if (href == nullptr || *href == '\0') return false;
  xmlURI* uri = xmlParseURI(reinterpret_cast<const char*>(href));
  const bool refused = uri == nullptr || uri->scheme == nullptr || *uri->scheme == '\0';
  xmlFreeURI(uri);
  return refused;
}

// Pairs a refused namespace name with the absolute urn put in its place, so that the values can be
// redone with the real name.
struct standIn {
  std::string original;
  std::string placeholder;
};

// Collects every refused declaration in the subtree depth-first, in document order; it only
// appends to `found`.
void findRefused(xmlNode* node, std::vector<xmlNs*>& found) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlNs* ns = n->nsDef; ns; ns = ns->next) {
      if (refusedByC14N(ns->href)) found.push_back(ns);
    }
    findRefused(n->children, found);
  }
}

// libxml2 will not canonicalise a document that declares a relative
// namespace name: xmlsec signs with absolute stand-ins, and the values are
// then made again with the real names.
std::vector<standIn> renameRefusedNamespaces(xmlDoc* doc) {
  // All refused declarations are gathered first and renamed afterwards, so renaming never disturbs
  // the walk.
  std::vector<xmlNs*> refused;
  findRefused(xmlDocGetRootElement(doc), refused);
  std::vector<standIn> renamed;
  for (xmlNs* ns : refused) {
    const std::string original = reinterpret_cast<const char*>(ns->href);
    const standIn* s = nullptr;
    // The same name declared on several elements gets one placeholder. Placeholders are numbered
    // by the name's first appearance, so the first is "urn:tesk-test-relative-ns:0".
    for (const auto& r : renamed) {
      if (r.original == original) s = &r;
    }
    if (s == nullptr) {
      s = &renamed.emplace_back(original, base::Format("urn:tesk-test-relative-ns:%d", renamed.size()));
    }
    // The namespace's name is replaced in place, so every element and attribute bound to it now
    // carries the placeholder.
    xmlFree(const_cast<xmlChar*>(ns->href));
    ns->href = xmlStrdup(BAD_CAST s->placeholder.c_str());
  }
  return renamed;
}

// Returns the first child element of `parent` in the xmldsig namespace with that local name; a
// null parent gives null.
xmlNode* dsChild(xmlNode* parent, std::string_view name) {
  for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next) {
    if (isElement(n, kDSigNS, name)) return n;
  }
  return nullptr;
}

// Redoes xmlsec's values over the real namespace names. The Body is canonicalised with its
// placeholders, and each quoted placeholder value is then replaced by the original name, escaped
// as canonical attribute text. The SHA-1 of that becomes the DigestValue. SignedInfo is
// canonicalised only after that, because it carries the new digest, and its RSA-SHA1 value
// replaces the SignatureValue.
base::Status resign(xmlNode* sig, xmlNode* body, const std::vector<standIn>& renamed, EVP_PKEY* key) {
  xmlNode* info = dsChild(sig, "SignedInfo");
  xmlNode* digestValue = dsChild(dsChild(info, "Reference"), "DigestValue");
  xmlNode* signatureValue = dsChild(sig, "SignatureValue");
  auto canonical = canonicalForm(body->doc, body, XML_C14N_EXCLUSIVE_1_0);
  if (!canonical) return base::Fail(canonical.error());
  for (const auto& r : renamed) {
    std::string name;
    appendCanonicalAttr(name, r.original);
    *canonical = base::ReplaceAll(*canonical, "=\"" + r.placeholder + "\"", "=\"" + name + "\"");
  }
  auto digest = sha1(*canonical);
  if (!digest) return base::Fail(digest.error());
  xmlNodeSetContent(digestValue, BAD_CAST base::EncodeBase64(*digest).c_str());
  auto signedInfo = canonicalForm(info->doc, info, XML_C14N_EXCLUSIVE_1_0);
  if (!signedInfo) return base::Fail(signedInfo.error());
  auto value = rsaSHA1(key, *signedInfo);
  if (!value) return base::Fail(value.error());
  xmlNodeSetContent(signatureValue, BAD_CAST base::EncodeBase64(*value).c_str());
  return base::Ok();
}

// The reference signer works over a tree. It parses the message, adds the Header, the Body's
// wsu:Id, wsse:Security and the token, then serialises and reparses. It signs the reparsed Body
// with xmlsec (redoing the values when namespaces were renamed) and copies the signature into the
// first tree's Security. Finally it swaps the signature's KeyInfo contents for a reference to the
// token.
base::Result<std::string> signWithXMLSec(std::string_view message, const Credentials& creds,
                                         std::string_view idSuffix) {
  if (auto st = InitXMLSec(); !st) return base::Fail(st.error());
  const std::string bodyID = "id-" + std::string(idSuffix);
  const std::string tokenID = "CertId-" + std::string(idSuffix);
  auto parsed = sys::ParseXML(message);
  if (!parsed) return base::Fail(base::Errorf("parse SOAP message: %w", parsed.error()));
  xmlDoc* doc = parsed->get();
  xmlNode* envelope = sys::Root(*parsed);
  xmlNode* header = nullptr;
  xmlNode* body = nullptr;
  // If the envelope held several Header or Body children, the last of each would be kept.
  for (xmlNode* n = envelope->children; n; n = n->next) {
    if (isElement(n, SOAP11Namespace, "Header")) header = n;
    if (isElement(n, SOAP11Namespace, "Body")) body = n;
  }
  // Messages from unsignedMessage have no Header, so one is made in the envelope's namespace and
  // placed just before the Body.
  if (header == nullptr) {
    header = xmlNewDocNode(doc, envelope->ns, BAD_CAST "Header", nullptr);
    xmlAddPrevSibling(body, header);
  }
  // wsu is declared on the Body itself, which is where the expected output shows xmlns:wsu on
  // soapenv:Body.
  xmlSetNsProp(body, declare(body, "wsu", WSUNamespace), BAD_CAST "Id", BAD_CAST bodyID.c_str());
  // Security is made without a namespace and then given a wsse declaration of its own, so
  // xmlns:wsse lands on Security and not on an ancestor.
  xmlNode* security = xmlNewDocNode(doc, nullptr, BAD_CAST "Security", nullptr);
  xmlNs* wsse = xmlNewNs(security, BAD_CAST WSSENamespace, BAD_CAST "wsse");
  xmlSetNs(security, wsse);
  xmlAddChild(header, security);
  // mustUnderstand goes in the envelope's namespace when that namespace has a prefix
  // ("soapenv:mustUnderstand"); otherwise it is an unqualified attribute.
  xmlNewNsProp(security, envelope->ns->prefix ? envelope->ns : nullptr, BAD_CAST "mustUnderstand", BAD_CAST "1");
  xmlNode* token = addChild(security, wsse, "BinarySecurityToken");
  setAttr(token, "EncodingType", kBase64Binary);
  setAttr(token, "ValueType", kX509v3);
  // The token declares wsu again, since the Body's declaration is not in scope inside the Header.
  xmlNewNsProp(token, xmlNewNs(token, BAD_CAST WSUNamespace, BAD_CAST "wsu"), BAD_CAST "Id", BAD_CAST tokenID.c_str());
  setText(token, base::EncodeBase64(creds.Certificate().DER()));

  // Serialising and parsing again means xmlsec digests the tree a receiver would get from these
  // bytes, with namespaces as parsed rather than as they were built.
  auto unsigned_ = serialiseMessage(doc, message);
  if (!unsigned_) return base::Fail(unsigned_.error());
  auto reread = sys::ParseXML(*unsigned_);
  if (!reread) return base::Fail(reread.error());
  xmlNode* body2 = findByWsuId(sys::Root(*reread), bodyID);
  if (body2 == nullptr) return base::Fail(base::Error("Body lost its wsu:Id on reparse"));
  // The Body's wsu:Id is registered as an ID in the reparsed document so that the Reference URI
  // "#id-" + suffix can be resolved to the Body.
  xmlAddID(nullptr, reread->get(), BAD_CAST bodyID.c_str(), xmlHasNsProp(body2, BAD_CAST "Id", BAD_CAST WSUNamespace));
  const std::vector<standIn> renamed = renameRefusedNamespaces(reread->get());

  auto key = keyStore(creds);
  if (!key) return base::Fail(key.error());
  dsigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return base::Fail(base::Error("xmlsec: cannot create a signature context"));
  // release hands the key over to the signature context.
  ctx->signKey = key->release();
  // The template is appended to the reparsed root. Its place does not change the Body digest,
  // since the Reference covers only the Body; it is copied into Security afterwards.
  xmlNode* sig2 = soapTemplate(reread->get(), "#" + bodyID);
  xmlAddChild(sys::Root(*reread), sig2);
  {
    // The capture holds xmlsec's error messages while signing, so the first one can be reported.
    xmlsecCapture capture;
    if (xmlSecDSigCtxSign(ctx.get(), sig2) < 0) {
      return base::Fail(base::Errorf("sign SOAP body: %w", base::Error(capture.First("xmlsec failed"))));
    }
  }
  // Only messages that had a refused namespace need their values redone; otherwise xmlsec's values
  // stand.
  if (!renamed.empty()) {
    if (auto st = resign(sig2, body2, renamed, creds.key()); !st) return base::Fail(st.error());
  }
  // The signature is deep-copied into the first document, which is the one serialised at the end.
  xmlNode* sig = xmlDocCopyNode(sig2, doc, 1);
  xmlAddChild(security, sig);
  // KeyInfo lies outside SignedInfo, so emptying whatever xmlsec wrote there and adding the token
  // reference leaves the signature valid.
  xmlNode* keyInfo = dsChild(sig, "KeyInfo");
  while (keyInfo->children) {
    xmlNode* c = keyInfo->children;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
  xmlNode* reference = addChild(addChild(keyInfo, wsse, "SecurityTokenReference"), wsse, "Reference");
  setAttr(reference, "URI", "#" + tokenID);
  setAttr(reference, "ValueType", kX509v3);
  return serialiseMessage(doc, message);
}

// ---- The requests of the table. ----

// One step of writing a request's operation element.
struct step {
  // Open and Leaf use `name`; Leaf and CData use `text`; Close uses neither.
  enum { kOpen, kClose, kLeaf, kCData } kind;
  std::string name;
  std::string text;
};

// Wraps a whole document in CDATA inside dgi:Datain/dgi:xmlData. The two Close steps end those two
// elements; the operation element is opened and closed by the callers.
std::vector<step> dataIn(std::string document) {
  return {{step::kOpen, "dgi:Datain", ""},
          {step::kOpen, "dgi:xmlData", ""},
          {step::kCData, "", std::move(document)},
          {step::kClose, "", ""},
          {step::kClose, "", ""}};
}

// One row of the table. Each row overrides only what differs from these defaults: the dgi
// namespace, the operation element and a fixed suffix.
struct request {
  std::string what;
  std::string ns = "http://dgi.gub.uy";
  std::string element = "WS_eFactura.EFACRECEPCIONSOBRE";
  std::vector<step> steps;
  std::string suffix = "K7QNB2XGMO4PLDRZ3HTY6WVEAC";
};

// The message as it used to be written before signing.
std::string unsignedMessage(const request& r) {
  // The envelope declares dgi before soapenv, the same order in which Start puts the caller's
  // namespaces before its own.
  sys::XMLWriter w(sys::XMLWriter::Layout::kCompact);
  w.Open("soapenv:Envelope", {{"xmlns:dgi", r.ns}, {"xmlns:soapenv", SOAP11Namespace}});
  w.Open("soapenv:Body");
  // The operation element is always under the dgi prefix.
  w.Open("dgi:" + r.element);
  for (const step& s : r.steps) {
    switch (s.kind) {
      case step::kOpen: w.Open(s.name); break;
      case step::kClose: w.Close(); break;
      case step::kLeaf: w.Leaf(s.name, s.text); break;
      case step::kCData: w.CData(s.text); break;
    }
  }
  // Closes the operation element, the Body and the Envelope, in that order.
  w.Close();
  w.Close();
  w.Close();
  return w.Take();
}

// Writes the same steps through SOAPRequest; it closes only the operation element and leaves the
// Body and the Envelope to Sign.
base::Result<std::string> signOnePass(const request& r, const Credentials& creds) {
  auto w = SOAPRequest::Start({{"dgi", r.ns}}, r.suffix);
  if (!w) return base::Fail(w.error());
  w->Open("dgi:" + r.element);
  for (const step& s : r.steps) {
    switch (s.kind) {
      case step::kOpen: w->Open(s.name); break;
      case step::kClose: w->Close(); break;
      case step::kLeaf: w->Leaf(s.name, s.text); break;
      case step::kCData: w->CData(s.text); break;
    }
  }
  w->Close();
  return w->Sign(creds);
}

// Signed CFE of the representative sales in one sobre-like document, with
// a line feed between them.
std::string sobre() {
  // Each representative sale is built and signed with Own. A failure is reported and the sale
  // skipped, so the other rows still run.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EnvioCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">\n"
      "<Caratula version=\"1.0\"><RutReceptor>214844360018</RutReceptor></Caratula>\n";
  for (const auto& [name, sale] : cfe::samples::RepresentativeSales()) {
    auto built = cfe::Build(sale, cfe::samples::Emisor(), {.signed_at = cfe::samples::SignedAt()});
    EXPECT_TRUE(built.has_value()) << name;
    if (!built) continue;
    auto signed_ = SignCFE(built->xml, Own());
    EXPECT_TRUE(signed_.has_value()) << name;
    if (!signed_) continue;
    std::string_view cfe = *signed_;
    // Drops each CFE's XML declaration, up to its first '>', so the sobre has only its own
    // declaration at the top.
    if (cfe.starts_with("<?xml")) cfe.remove_prefix(cfe.find('>') + 1);
    out += base::TrimSpace(cfe);
    out += '\n';
  }
  return out + "</EnvioCFE>\n";
}

// A daily report signed with Own; it is empty if signing fails, after the failure has been
// reported.
std::string report() {
  auto signed_ = SignReport(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Reporte xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">\n"
      "  <Caratula><RUCEmisor>219999830019</RUCEmisor><FechaResumen>2026-12-14</FechaResumen></Caratula>\n"
      "  <RsmnTckt><TipoComp>101</TipoComp><CantDocUtil>3</CantDocUtil></RsmnTckt>\n</Reporte>\n",
      Own());
  EXPECT_TRUE(signed_.has_value());
  return signed_ ? *signed_ : "";
}

// A long document of many lines with text to escape and characters beyond
// ASCII, so that the digest is fed in many pieces.
std::string longDocument() {
  // Its 6000 lines each hold escaped and unescaped markup characters, non-ASCII text and a "]]>",
  // so CData splits sections often and the digest is fed in many pieces.
  std::string out = "<?xml version=\"1.0\"?><Lineas>";
  for (int i = 0; i < 6000; ++i) {
    out += base::Format("\n<Item n=\"%d\" a='&amp;'>Artículo «%d» & <b>ñandú</b> 😀 > %d ]]> €</Item>", i, i, i);
  }
  return out + "\n</Lineas>";
}

// Only the RUT registry row declares a namespace name without a scheme, so it is the row where the
// reference signer uses placeholders. The empty-suffix row gives ids "id-" and "CertId-".
std::vector<request> requests() {
  return {
      {.what = "a sobre", .steps = dataIn(sobre())},
      {.what = "a daily report", .element = "WS_eFactura.EFACRECEPCIONREPORTE", .steps = dataIn(report())},
      {.what = "a long document", .steps = dataIn(longDocument())},
      {.what = "]]> at the start, inside and at the end",
       .steps = dataIn("]]><a>]]]]>x]]>]]></a>]]]>]]>")},
      {.what = "line ends: CR LF, lone CR, CR before the end and around ]]>",
       .steps = dataIn("<a>1\r\n2\r3\n\r\n]]\r>\r</a>\r")},
      {.what = "an empty document", .steps = dataIn("")},
      {.what = "a document of text alone, characters beyond ASCII", .steps = dataIn("ñ € 😀 中文 \t tab & \"'")},
      {.what = "the state query",
       .element = "WS_eFactura.EFACCONSULTARESTADOENVIO",
       .steps = dataIn("<ConsultaCFE xmlns=\"http://dgi.gub.uy\"><IdReceptor>42</IdReceptor>"
                       "<Token>a&lt;b</Token></ConsultaCFE>")},
      {.what = "the RUT registry's request, a relative namespace name",
       .ns = "DGI_Modernizacion_Consolidado",
       .element = "WS_PersonaGetActEmpresarial.Execute",
       .steps = {{step::kLeaf, "dgi:Rut", "219999830019"}}},
      {.what = "the list of emisores, an empty leaf",
       .ns = "http://dgi.gub.uy",
       .element = "WS_eFactura_Consultas.EFACCONSULTARRUCEMISORESTRANSICIONCOMPRIMIDOPROV",
       .steps = {{step::kOpen, "dgi:Consultarucemisores", ""},
                 {step::kLeaf, "dgi:Filtro_eFacDocNro", "219999830019"},
                 {step::kLeaf, "dgi:Filtro_eFacDenominacion", ""},
                 {step::kLeaf, "dgi:Filtro_eFacRUCEmisorAudFchHora", "2011-10-01T00:00:00-03:00"},
                 {step::kClose, "", ""}}},
      {.what = "leaf text to escape, a byte that is not UTF-8 and a control character",
       .steps = {{step::kLeaf, "dgi:T", "a&b<c>d\"e'f\tg\nh\ri\r\nj \xFF k \x01 l ñ ]]> m"}}},
      {.what = "nested elements, an empty operation element inside",
       .steps = {{step::kOpen, "dgi:A", ""},
                 {step::kOpen, "dgi:B", ""},
                 {step::kClose, "", ""},
                 {step::kLeaf, "dgi:C", "1"},
                 {step::kClose, "", ""}}},
      {.what = "empty operation element", .element = "Empty", .steps = {}},
      {.what = "empty suffix", .steps = dataIn("<a/>"), .suffix = ""},
  };
}

// Verifies `signed_` with xmlsec1, with the certificate carried in its
// BinarySecurityToken and the Body's wsu:Id as the ID.
testing::commandResult xmlsecVerify(const std::string& signed_) {
  // Base64-decodes the token's text into DER, turns it into PEM with openssl, and has xmlsec1
  // check the message with that certificate's key. --id-attr makes the Body's Id attribute an ID,
  // so the Reference can be resolved.
  const std::string token = Inner(signed_, "wsse:BinarySecurityToken");
  const std::string pem = TempFile("token.pem", "");
  auto conv = testing::Run("base64 -d " + TempFile("token.b64", token) + " | openssl x509 -inform DER -out " + pem);
  // A failed conversion is returned as it is, so its output shows in the test failure.
  if (conv.status != 0) return conv;
  return testing::Run(
      "xmlsec1 --verify --id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body --pubkey-cert-pem " + pem + " " +
      TempFile("soap.xml", signed_));
}

TEST(SOAPRequest, WritesWhatTheSignerOverATreeWrote) {
  for (const request& r : requests()) {
    SCOPED_TRACE(r.what);
    // Both ways of signing must give byte-identical output for every row, including the relative
    // namespace row, whose reference values were redone by resign.
    auto want = signWithXMLSec(unsignedMessage(r), Own(), r.suffix);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    auto got = signOnePass(r, Own());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *want);
    // xmlsec1 will not canonicalise a document with a relative namespace
    // name; RelativeNamespaceName checks that signature by hand.
    if (r.ns.find(':') == std::string::npos) continue;
    auto verified = xmlsecVerify(*got);
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
}

// `doc` with the token, digest and signature value replaced by C, D and S.
std::string shape(std::string doc) {
  // The fixtures' keys are made afresh on each run, so the token, digest and signature differ
  // every time; replacing them leaves only the layout to compare.
  for (auto [name, mark] :
       {std::pair{"wsse:BinarySecurityToken", "C"}, {"ds:DigestValue", "D"}, {"ds:SignatureValue", "S"}}) {
    std::string inner = Inner(doc, name);
    // Each value is replaced only where it stands whole between '>' and '<'; an empty value is
    // left alone.
    if (!inner.empty()) doc = base::ReplaceAll(doc, ">" + inner + "<", std::string(">") + mark + "<");
  }
  return doc;
}

TEST(SOAPRequest, AddsTheSecurityHeaderAndSignsTheBody) {
  // The CDATA expected below shows "]]>" split: "]]" ends the first section, and the second
  // section starts with ">".
  auto signed_ = signOnePass({.what = "",
                              .element = "Execute",
                              .steps = dataIn("<a>x & y]]></a>"),
                              .suffix = "abc"},
                             Own());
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
  // base64 -w0 writes one unbroken line, so the token must be plain base64 of the DER with no line
  // breaks.
  auto token = testing::Run("base64 -w0 " + TempFile("own.der", Own().Certificate().DER()));
  EXPECT_EQ(Inner(*signed_, "wsse:BinarySecurityToken"), token.output);
}

// Whether `signed_` carries the digest of `body`, the Body's canonical form
// written out by hand, and a signature over its SignedInfo that the
// certificate's public key accepts; checked with openssl, since xmlsec1
// refuses to canonicalise a document with a relative namespace name.
::testing::AssertionResult signsCanonicalBody(const std::string& signed_, const std::string& body,
                                              const std::string& suffix) {
  // The digest is computed with openssl over the canonical Body written by hand, not over anything
  // the code under test produced.
  auto digest = testing::Run("openssl dgst -sha1 -binary " + TempFile("body.c14n", body) + " | base64 -w0");
  if (Inner(signed_, "ds:DigestValue") != digest.output) {
    return ::testing::AssertionFailure() << "DigestValue " << Inner(signed_, "ds:DigestValue") << ", want "
                                         << digest.output;
  }
  // The canonical SignedInfo written by hand: exclusive c14n declares ds on SignedInfo and writes
  // empty elements as start and end tag pairs, unlike the self-closing tags of the message.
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
  // Extracts the public key from Own's certificate, decodes the SignatureValue and has openssl
  // check RSA-SHA1 over that canonical SignedInfo.
  auto verified = testing::Run(
      "openssl x509 -pubkey -noout -in " + testing::CertPEM(Own().Certificate()) + " > " + pub + " && base64 -d " +
      TempFile("sig.b64", Inner(signed_, "ds:SignatureValue")) + " > " + sig + " && openssl dgst -sha1 -verify " +
      pub + " -signature " + sig + " " + TempFile("signedinfo.c14n", signedInfo));
  if (verified.status != 0) return ::testing::AssertionFailure() << "SignatureValue: " << verified.output;
  return ::testing::AssertionSuccess();
}

TEST(SOAPRequest, RelativeNamespaceName) {
  auto signed_ = signOnePass({.what = "",
                              .ns = "DGI_Modernizacion_Consolidado",
                              .element = "WS_PersonaGetActEmpresarial.Execute",
                              .steps = {{step::kLeaf, "dgi:Rut", "219999830019"}},
                              .suffix = "r"},
                             Own());
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  // The relative name must reach the message unchanged; no placeholder may appear in it.
  EXPECT_NE(signed_->find("<soapenv:Envelope xmlns:dgi=\"DGI_Modernizacion_Consolidado\" "), std::string::npos);
  // In the canonical Body, exclusive c14n puts the soapenv and wsu declarations on Body and dgi on
  // the operation element, keeping the relative name as written.
  EXPECT_TRUE(signsCanonicalBody(
      *signed_,
      "<soapenv:Body xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" "
      "wsu:Id=\"id-r\"><dgi:WS_PersonaGetActEmpresarial.Execute xmlns:dgi=\"DGI_Modernizacion_Consolidado\">"
      "<dgi:Rut>219999830019</dgi:Rut></dgi:WS_PersonaGetActEmpresarial.Execute></soapenv:Body>",
      "r"));
}

TEST(SOAPRequest, Refusals) {
  // A space, a colon and a non-ASCII letter are each refused at Start, before anything is written.
  for (const char* suffix : {"a b", "a:b", "ñ"}) {
    auto got = SOAPRequest::Start({{"dgi", "http://dgi.gub.uy"}}, suffix);
    ASSERT_FALSE(got.has_value()) << suffix;
    EXPECT_EQ(got.error().message(),
              base::Format("id suffix %q has a character a wsu:Id cannot carry", std::string_view(suffix)));
  }
  // A document in CDATA must be UTF-8 text that XML allows, as a parser
  // would have it; the signer over a tree refused it too.
  for (const char* document : {"<a>\xFF</a>", "<a>\x01</a>", "\xEF\xBF\xBE", "<a>\xED\xA0\x80</a>", "ok \xC3"}) {
    const request r{.what = "", .steps = dataIn(document)};
    EXPECT_FALSE(signWithXMLSec(unsignedMessage(r), Own(), r.suffix).has_value()) << document;
    auto got = signOnePass(r, Own());
    ASSERT_FALSE(got.has_value()) << document;
    EXPECT_EQ(got.error().message(),
              "write SOAP request: the document sent holds a byte that is not UTF-8 or a character XML does not "
              "allow");
  }
  // An element left open makes Sign fail, naming that element.
  auto open = SOAPRequest::Start({{"dgi", "http://dgi.gub.uy"}}, "x");
  ASSERT_TRUE(open.has_value());
  open->Open("dgi:A");
  auto got = open->Sign(Own());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "write SOAP request: <dgi:A> is not closed");
}

}  // namespace
}  // namespace tesk::sign
