#include "internal/sign/soap_sign.hpp"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <utility>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sign/xmlsec.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::sign {
namespace {

constexpr char kBase64Binary[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
constexpr char kX509v3[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

bool idCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The namespace `prefix` declared on `node` itself, now bound to `href`.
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

// The document as libxml2 writes it, with the XML declaration only when the
// message had one, and without a line feed after the root that the
// message did not have.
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

// The ds:Signature before signing, with nothing between its elements.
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

// Namespace names that libxml2's canonicaliser refuses: relative
// references such as the "DGI_Modernizacion_Consolidado" of DGI's RUT
// registry, and strings that do not read as a URI at all.
bool refusedByC14N(const xmlChar* href) {
  if (href == nullptr || *href == '\0') return false;
  xmlURI* uri = xmlParseURI(reinterpret_cast<const char*>(href));
  const bool refused = uri == nullptr || uri->scheme == nullptr || *uri->scheme == '\0';
  xmlFreeURI(uri);
  return refused;
}

// A namespace name the canonicaliser refuses, and the absolute URI that
// stands in for it in the tree while xmlsec works.
struct standIn {
  std::string original;
  std::string placeholder;
};

void findRefused(xmlNode* node, std::vector<xmlNs*>& found) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlNs* ns = n->nsDef; ns; ns = ns->next) {
      if (refusedByC14N(ns->href)) found.push_back(ns);
    }
    findRefused(n->children, found);
  }
}

// Gives every namespace name in `doc` that the canonicaliser refuses an
// absolute stand-in, so that xmlsec can canonicalise the document. The
// stand-ins carry a random tag absent from `text`, the document as
// written: only namespace declarations can then hold them.
base::Result<std::vector<standIn>> renameRefusedNamespaces(xmlDoc* doc, std::string_view text) {
  std::vector<xmlNs*> refused;
  findRefused(xmlDocGetRootElement(doc), refused);
  std::vector<standIn> renamed;
  if (refused.empty()) return renamed;
  std::string tag;
  do {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      ERR_clear_error();
      return base::Fail(base::Error("sign SOAP body: no randomness"));
    }
    tag = base::Format("%x", std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  } while (text.find(tag) != std::string_view::npos);
  for (xmlNs* ns : refused) {
    const std::string original = reinterpret_cast<const char*>(ns->href);
    const standIn* s = nullptr;
    for (const auto& r : renamed) {
      if (r.original == original) s = &r;
    }
    if (s == nullptr) {
      s = &renamed.emplace_back(original, base::Format("urn:tesk-relative-ns:%d:%s", renamed.size(), tag));
    }
    xmlFree(const_cast<xmlChar*>(ns->href));
    ns->href = xmlStrdup(BAD_CAST s->placeholder.c_str());
  }
  return renamed;
}

// The namespace name `href` of the tree as the canonical form writes it.
// ParseXML leaves entities unexpanded, and libxml2 then keeps an "&" of a
// namespace declaration as the text "&#38;" (no other "&" can be there);
// the message goes out with that text, which its receiver reads as "&".
std::string c14nNamespaceName(std::string_view href) {
  std::string out;
  appendCanonicalAttr(out, base::ReplaceAll(href, "&#38;", "&"));
  return out;
}

xmlNode* dsChild(xmlNode* parent, std::string_view name) {
  for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next) {
    if (isElement(n, kDSigNS, name)) return n;
  }
  return nullptr;
}

// xmlsec has signed `body` with the stand-ins in place; the digest and
// signature value are made again over the Body's canonical form with the
// original namespace names written back, as a receiver reading the
// message canonicalises it.
base::Status resign(xmlNode* sig, xmlNode* body, const std::vector<standIn>& renamed, EVP_PKEY* key) {
  xmlNode* info = dsChild(sig, "SignedInfo");
  xmlNode* digestValue = dsChild(dsChild(info, "Reference"), "DigestValue");
  xmlNode* signatureValue = dsChild(sig, "SignatureValue");
  if (digestValue == nullptr || signatureValue == nullptr) return base::Fail(base::Error("signature lost its values"));
  auto canonical = canonicalForm(body->doc, body, XML_C14N_EXCLUSIVE_1_0);
  if (!canonical) return base::Fail(canonical.error());
  for (const auto& r : renamed) {
    *canonical =
        base::ReplaceAll(*canonical, "=\"" + r.placeholder + "\"", "=\"" + c14nNamespaceName(r.original) + "\"");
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

}  // namespace

base::Result<std::string> SignSOAP(std::string_view message, const Credentials& creds, std::string_view idSuffix) {
  for (char c : idSuffix) {
    if (!idCharacter(c)) {
      return base::Fail(base::Errorf("id suffix %q has a character a wsu:Id cannot carry", idSuffix));
    }
  }
  if (auto st = InitXMLSec(); !st) return base::Fail(st.error());
  const std::string bodyID = "id-" + std::string(idSuffix);
  const std::string tokenID = "CertId-" + std::string(idSuffix);

  auto parsed = sys::ParseXML(message);
  if (!parsed) return base::Fail(base::Errorf("parse SOAP message: %w", parsed.error()));
  xmlDoc* doc = parsed->get();
  xmlNode* envelope = sys::Root(*parsed);
  if (envelope == nullptr || sys::LocalName(envelope) != "Envelope" || sys::NamespaceURI(envelope) != SOAP11Namespace) {
    return base::Fail(base::Error("root element is not a SOAP 1.1 Envelope"));
  }
  xmlNode* header = nullptr;
  xmlNode* body = nullptr;
  for (xmlNode* n = envelope->children; n; n = n->next) {
    if (isElement(n, SOAP11Namespace, "Header")) header = n;
    if (isElement(n, SOAP11Namespace, "Body")) body = n;
  }
  if (body == nullptr) return base::Fail(base::Error("SOAP message has no Body"));
  if (header == nullptr) {
    header = xmlNewDocNode(doc, envelope->ns, BAD_CAST "Header", nullptr);
    xmlAddPrevSibling(body, header);
  }

  xmlSetNsProp(body, declare(body, "wsu", WSUNamespace), BAD_CAST "Id", BAD_CAST bodyID.c_str());
  xmlNode* security = xmlNewDocNode(doc, nullptr, BAD_CAST "Security", nullptr);
  xmlNs* wsse = xmlNewNs(security, BAD_CAST WSSENamespace, BAD_CAST "wsse");
  xmlSetNs(security, wsse);
  xmlAddChild(header, security);
  xmlNewNsProp(security, envelope->ns->prefix ? envelope->ns : nullptr, BAD_CAST "mustUnderstand", BAD_CAST "1");
  xmlNode* token = addChild(security, wsse, "BinarySecurityToken");
  setAttr(token, "EncodingType", kBase64Binary);
  setAttr(token, "ValueType", kX509v3);
  xmlNewNsProp(token, xmlNewNs(token, BAD_CAST WSUNamespace, BAD_CAST "wsu"), BAD_CAST "Id", BAD_CAST tokenID.c_str());
  setText(token, base::EncodeBase64(creds.Certificate().DER()));

  // The digest is taken from the message as it will travel: written out
  // and read back (CDATA then reads as text, which canonicalises alike).
  auto unsigned_ = serialiseMessage(doc, message);
  if (!unsigned_) return base::Fail(unsigned_.error());
  auto reread = sys::ParseXML(*unsigned_);
  if (!reread) return base::Fail(reread.error());
  xmlNode* body2 = findByWsuId(sys::Root(*reread), bodyID);
  if (body2 == nullptr) return base::Fail(base::Error("Body lost its wsu:Id on reparse"));
  xmlAddID(nullptr, reread->get(), BAD_CAST bodyID.c_str(), xmlHasNsProp(body2, BAD_CAST "Id", BAD_CAST WSUNamespace));
  // libxml2 will not canonicalise a document that declares a relative
  // namespace name, even outside what it is asked for; xmlsec signs with
  // stand-ins and the values are then made again with the real names.
  auto renamed = renameRefusedNamespaces(reread->get(), *unsigned_);
  if (!renamed) return base::Fail(renamed.error());

  auto key = keyStore(creds);
  if (!key) return base::Fail(key.error());
  dsigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return base::Fail(base::Error("xmlsec: cannot create a signature context"));
  ctx->signKey = key->release();
  // Exclusive canonicalisation makes SignedInfo's form independent of where
  // the signature sits, so it is made beside the Body and moved afterwards.
  xmlNode* sig2 = soapTemplate(reread->get(), "#" + bodyID);
  xmlAddChild(sys::Root(*reread), sig2);
  {
    xmlsecCapture capture;
    if (xmlSecDSigCtxSign(ctx.get(), sig2) < 0) {
      return base::Fail(base::Errorf("sign SOAP body: %w", base::Error(capture.First("xmlsec failed"))));
    }
  }
  if (!renamed->empty()) {
    if (auto st = resign(sig2, body2, *renamed, creds.key()); !st) {
      return base::Fail(base::Errorf("sign SOAP body: %w", st.error()));
    }
  }

  xmlNode* sig = xmlDocCopyNode(sig2, doc, 1);
  if (sig == nullptr) return base::Fail(base::Error("sign SOAP body: out of memory"));
  xmlAddChild(security, sig);
  xmlNode* keyInfo = nullptr;
  for (xmlNode* n = sig->children; n; n = n->next) {
    if (isElement(n, kDSigNS, "KeyInfo")) keyInfo = n;
  }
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

base::Result<std::string> FreshIDSuffix() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("draw a request id: no randomness"));
  }
  return base::EncodeBase32(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace tesk::sign
