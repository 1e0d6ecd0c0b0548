/*
 * Produces enveloped XML-DSig signatures (RSA-SHA1, inclusive C14N 1.0) for DGI documents without
 * having libxml2 rewrite the document. parseForSigning parses the text, checks the root and
 * registers its ID. signEnveloped then digests the canonical document or the root's subtree,
 * writes SignedInfo twice as text (once as libxml2 would save it, once in canonical form) and
 * signs the canonical form. splice then inserts the serialised Signature before the root's end
 * tag, so every other byte stays as given. When splicing is not possible, envelopedTemplate and
 * addKeyInfo build the same Signature as nodes and serialiseDocument writes the whole tree.
 */
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/sign/internal.hpp"
#include "internal/sign/issuer_name.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sign/xmlsec.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::sign {
namespace {

// The root's name as it appears in its tags, prefixed when it has a namespace prefix, e.g.
// "ns0:CFE"; splice matches the root's tags against it.
std::string qualifiedName(const xmlNode* node) {
  std::string name(sys::LocalName(node));
  if (node->ns && node->ns->prefix) name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
  return name;
}

// A null libxml2 string reads as empty.
std::string_view view(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// An attribute value as libxml2 writes it; in a document that names no
// encoding it writes every character beyond ASCII as a reference.
void appendSavedAttr(std::string& out, std::string_view value, bool asciiOnly) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\t': out += "&#9;"; continue;
      case '\n': out += "&#10;"; continue;
      case '\r': out += "&#13;"; continue;
      default: break;
    }
    // Bytes below 0x80 are always copied as they are; bytes beyond ASCII are copied too whenever
    // the document declares an encoding.
    if (c < 0x80 || !asciiOnly) {
      out += static_cast<char>(c);
      continue;
    }
    // libxml2 has checked the bytes: a well-formed UTF-8 sequence.
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    uint32_t cp = c & (0x3F >> extra);
    // The bound on i keeps a sequence that is cut off at the end of the value from reading past
    // it.
    for (int k = 0; k < extra && i + 1 < value.size(); ++k) cp = (cp << 6) | (value[++i] & 0x3F);
    out += base::Format("&#x%X;", cp);
  }
}

// An element of SignedInfo with one Algorithm attribute, and nothing
// inside: `<name Algorithm="..."/>` as written, `<name ...></name>` in
// canonical form.
void algorithm(std::string& saved, std::string& canonical, std::string_view name, std::string_view uri) {
  // Both forms open the same way; only the close differs, because canonical XML never uses
  // empty-element tags.
  for (std::string* out : {&saved, &canonical}) {
    out->append("<").append(name).append(" Algorithm=\"").append(uri).append("\"");
  }
  saved.append("/>");
  canonical.append("></").append(name).append(">");
}

struct signedInfo {
  std::string saved;      // as it goes into the document
  std::string canonical;  // what the signature value signs
};

// SignedInfo of the signature that becomes the root's last child, with
// the digest value `digest`. In its canonical form SignedInfo carries every
// namespace in scope where it stands (the XML-DSig one as the default of
// Signature, the prefixed ones the root declares) and the root's xml:*
// attributes, as inclusive canonicalisation of a subset wants. The root's
// namespace names are written as libxml2's canonicaliser writes them,
// which is as it keeps them (it checks them against the URI syntax while
// canonicalising the document first).
signedInfo makeSignedInfo(const xmlNode* root, std::string_view uri, bool asciiOnly, std::string_view digest) {
  signedInfo info;
  info.saved = "<SignedInfo>";
  // The canonical form declares the XML-DSig namespace as the default, because that is how
  // Signature declares it in the saved document.
  info.canonical = base::Format("<SignedInfo xmlns=\"%s\"", kDSigNS);
  std::vector<const xmlNs*> namespaces;
  // Only the root's own declarations are collected, since the root is the document element and
  // nothing above it can declare more. The xml prefix is skipped, and the root's default namespace
  // is left out because Signature redeclares the default.
  for (const xmlNs* ns = root->nsDef; ns; ns = ns->next) {
    if (ns->prefix != nullptr && view(ns->prefix) != "xml") namespaces.push_back(ns);
  }
  // Canonical XML orders namespace declarations by prefix, so they are sorted whatever their order
  // in the source, e.g. a, b, ns0, xsi.
  std::ranges::sort(namespaces, {}, [](const xmlNs* ns) { return view(ns->prefix); });
  for (const xmlNs* ns : namespaces) {
    info.canonical.append(" xmlns:").append(view(ns->prefix)).append("=\"").append(view(ns->href)).append("\"");
  }
  // A canonicalised subset inherits xml:* attributes from its ancestors, so the root's xml:*
  // attributes go onto SignedInfo, sorted by local name.
  std::vector<const xmlAttr*> inherited;
  for (const xmlAttr* a = root->properties; a; a = a->next) {
    if (a->ns != nullptr && view(a->ns->href) == view(XML_XML_NAMESPACE)) inherited.push_back(a);
  }
  std::ranges::sort(inherited, {}, [](const xmlAttr* a) { return view(a->name); });
  for (const xmlAttr* a : inherited) {
    // The attribute's text with entity references substituted; it is freed once it has been
    // written.
    xmlChar* value = xmlNodeListGetString(root->doc, a->children, 1);
    info.canonical.append(" xml:").append(view(a->name)).append("=\"");
    appendCanonicalAttr(info.canonical, view(value));
    info.canonical.append("\"");
    xmlFree(value);
  }
  info.canonical.append(">");

  // Element and transform order must match envelopedTemplate exactly. The fallback path and the
  // xmlsec reference in the tests build the tree from that function, and any difference would
  // change what is signed.
  algorithm(info.saved, info.canonical, "CanonicalizationMethod", kC14N);
  algorithm(info.saved, info.canonical, "SignatureMethod", kRSASHA1);
  info.saved.append("<Reference URI=\"");
  // The URI is escaped differently in each form: as libxml2 saves an attribute, and as canonical
  // XML writes one.
  appendSavedAttr(info.saved, uri, asciiOnly);
  info.canonical.append("<Reference URI=\"");
  appendCanonicalAttr(info.canonical, uri);
  for (std::string* out : {&info.saved, &info.canonical}) out->append("\"><Transforms>");
  algorithm(info.saved, info.canonical, "Transform", kEnveloped);
  algorithm(info.saved, info.canonical, "Transform", kC14N);
  for (std::string* out : {&info.saved, &info.canonical}) out->append("</Transforms>");
  algorithm(info.saved, info.canonical, "DigestMethod", kSHA1);
  for (std::string* out : {&info.saved, &info.canonical}) {
    out->append("<DigestValue>").append(digest).append("</DigestValue></Reference></SignedInfo>");
  }
  return info;
}

// `<name>text</name>` as libxml2 writes it (`<name/>` when empty).
void appendElement(std::string& out, std::string_view name, std::string_view text) {
  // Mirrors libxml2's serialisation of an element holding only text, so the spliced text is byte
  // for byte what the tree path would write.
  out.append("<").append(name);
  if (text.empty()) {
    out.append("/>");
    return;
  }
  out.append(">");
  appendSavedText(out, text);
  out.append("</").append(name).append(">");
}

// The whole Signature element as it goes into the document.
std::string signatureXML(const signedInfo& info, std::string_view value, const Credentials& creds,
                         bool withCertificate) {
  // Must stay in step with envelopedTemplate plus addKeyInfo, element for element, so that both
  // paths of signEnveloped write the same Signature.
  const X509Certificate& cert = creds.Certificate();
  std::string out = base::Format("<Signature xmlns=\"%s\">", kDSigNS);
  out.append(info.saved);
  appendElement(out, "SignatureValue", value);
  out.append("<KeyInfo><X509Data>");
  if (withCertificate) appendElement(out, "X509Certificate", base::EncodeBase64(cert.DER()));
  out.append("<X509IssuerSerial>");
  appendElement(out, "X509IssuerName", issuerName(cert.get()));
  appendElement(out, "X509SerialNumber", serialNumber(cert.get()));
  out.append("</X509IssuerSerial></X509Data></KeyInfo></Signature>");
  return out;
}

}  // namespace

// `original` with `signature` put in as the root's last child, or nothing
// when the recorded end does not fall on the root's end tag.
std::optional<std::string> splice(std::string_view original, size_t rootEnd, const xmlNode* root,
                                  std::string_view signature) {
  // rootEnd is the offset just past the root's closing '>'. If that position does not hold '>', it
  // cannot be a tag end, so splice gives up.
  if (rootEnd < 2 || rootEnd > original.size() || original[rootEnd - 1] != '>') return std::nullopt;
  // The last '<' before that '>' opens the root's end tag, or its start tag when the root is
  // written as an empty element.
  size_t lt = original.rfind('<', rootEnd - 1);
  if (lt == std::string_view::npos) return std::nullopt;
  const std::string name = qualifiedName(root);
  // The name must be followed by whitespace, '/' or '>', so a root named CFE does not match a tag
  // named CFEx. The '\0' test is needed because strchr also finds the string's terminator.
  auto nameEndsAt = [&](size_t at) {
    size_t end = at + name.size();
    return original.substr(at, name.size()) == name && end < original.size() && original[end] != '\0' &&
           std::strchr(" \t\r\n/>", original[end]) != nullptr;
  };
  std::string out;
  out.reserve(original.size() + signature.size() + name.size() + 3);
  // Usual case, "...</CFE >": the signature goes just before "</", which leaves the end tag,
  // including any space inside it, as written.
  if (original.substr(lt, 2) == "</" && nameEndsAt(lt + 2)) {
    out.append(original.substr(0, lt)).append(signature).append(original.substr(lt));
    return out;
  }
  // <Root .../>: the root had nothing inside.
  if (original[rootEnd - 2] == '/' && nameEndsAt(lt + 1)) {
    out.append(original.substr(0, rootEnd - 2)).append(">").append(signature);
    out.append("</").append(name).append(">").append(original.substr(rootEnd));
    return out;
  }
  // Any other tag at the recorded end is not the root's, and the caller falls back to writing the
  // whole document.
  return std::nullopt;
}

base::Result<std::string> serialiseDocument(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  // Keeps the document's declared encoding, and writes UTF-8 when none is declared.
  const char* encoding = doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8";
  xmlDocDumpMemoryEnc(doc, &mem, &size, encoding);
  if (mem == nullptr) return base::Fail(base::Error("serialise XML failed"));
  std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  return out;
}

// The tree form of the Signature that makeSignedInfo writes as text. It is added as the root's
// last child with its own default namespace, and returned so that KeyInfo can follow
// SignatureValue.
xmlNode* envelopedTemplate(xmlNode* root, std::string_view uri, std::string_view digest, std::string_view value) {
  xmlNode* sig = xmlNewDocNode(root->doc, nullptr, BAD_CAST "Signature", nullptr);
  xmlNs* ns = xmlNewNs(sig, BAD_CAST kDSigNS, nullptr);
  xmlSetNs(sig, ns);
  xmlAddChild(root, sig);
  xmlNode* info = addChild(sig, ns, "SignedInfo");
  setAttr(addChild(info, ns, "CanonicalizationMethod"), "Algorithm", kC14N);
  setAttr(addChild(info, ns, "SignatureMethod"), "Algorithm", kRSASHA1);
  xmlNode* ref = addChild(info, ns, "Reference");
  setAttr(ref, "URI", uri);
  xmlNode* transforms = addChild(ref, ns, "Transforms");
  setAttr(addChild(transforms, ns, "Transform"), "Algorithm", kEnveloped);
  setAttr(addChild(transforms, ns, "Transform"), "Algorithm", kC14N);
  setAttr(addChild(ref, ns, "DigestMethod"), "Algorithm", kSHA1);
  setText(addChild(ref, ns, "DigestValue"), digest);
  setText(addChild(sig, ns, "SignatureValue"), value);
  return sig;
}

void addKeyInfo(xmlNode* sig, const Credentials& creds, bool withCertificate) {
  xmlNs* ns = sig->ns;
  xmlNode* data = addChild(addChild(sig, ns, "KeyInfo"), ns, "X509Data");
  const X509Certificate& cert = creds.Certificate();
  if (withCertificate) setText(addChild(data, ns, "X509Certificate"), base::EncodeBase64(cert.DER()));
  xmlNode* issuerSerial = addChild(data, ns, "X509IssuerSerial");
  setText(addChild(issuerSerial, ns, "X509IssuerName"), issuerName(cert.get()));
  setText(addChild(issuerSerial, ns, "X509SerialNumber"), serialNumber(cert.get()));
}

base::Result<envelopedTarget> parseForSigning(std::string_view doc, std::string_view rootName) {
  envelopedTarget t;
  auto parsed = sys::ParseXML(doc, {.root_end = &t.rootEnd});
  if (!parsed) return base::Fail(base::Errorf("parse %s: %w", rootName, parsed.error()));
  t.doc = std::move(*parsed);
  t.root = xmlDocGetRootElement(t.doc.get());
  if (t.root == nullptr || sys::LocalName(t.root) != rootName || sys::NamespaceURI(t.root) != DGINamespace) {
    return base::Fail(base::Errorf("root element is not <%s> in namespace %s", rootName, DGINamespace));
  }
  // Only a Signature directly under the root counts as already signed; a Signature deeper in the
  // document is just content.
  for (xmlNode* n = t.root->children; n; n = n->next) {
    if (isElement(n, kDSigNS, "Signature")) return base::Fail(ErrAlreadySigned);
  }
  // A root ID attribute makes the reference "#ID", which limits the digest to the root's subtree;
  // without one the reference stays "", the whole document.
  if (xmlAttr* id = xmlHasNsProp(t.root, BAD_CAST "ID", nullptr)) {
    std::string value = sys::Attr(t.root, "ID");
    t.uri = "#" + value;
    // Registers the attribute as an XML ID so the reference can be resolved. The lookup that
    // follows confirms the ID leads back to the root, and signing fails otherwise.
    xmlAddID(nullptr, t.doc.get(), BAD_CAST value.c_str(), id);
    xmlAttr* found = xmlGetID(t.doc.get(), BAD_CAST value.c_str());
    if (found == nullptr || found->parent != t.root) {
      return base::Fail(
          base::Errorf("sign %s: %w", rootName, base::Error(base::Format("ID %q is not the root's alone", value))));
    }
  }
  return t;
}

// The digest covers the document as it is before the signature goes in,
// which is what the enveloped-signature transform leaves of it: all of it
// for the reference "", the root's subtree for "#ID"; comments left out
// either way.
base::Result<std::string> signEnveloped(std::string_view doc, std::string_view rootName, const Credentials& creds,
                                        bool withCertificate, sys::XMLDoc* tree) {
  auto target = parseForSigning(doc, rootName);
  if (!target) return base::Fail(target.error());
  envelopedTarget& t = *target;
  if (creds.key() == nullptr) return base::Fail(base::Error("no signing key"));
  // A null node canonicalises the whole document; passing the root limits canonicalisation to its
  // subtree.
  auto canonical = canonicalForm(t.doc.get(), t.uri.empty() ? nullptr : t.root, XML_C14N_1_0);
  if (!canonical) return base::Fail(base::Errorf("sign %s: %w", rootName, canonical.error()));
  auto digest = sha1(*canonical);
  if (!digest) return base::Fail(base::Errorf("sign %s: %w", rootName, digest.error()));
  const std::string digestValue = base::EncodeBase64(*digest);
  // With no declared encoding, libxml2 writes characters beyond ASCII as references, and the URI
  // spliced into SignedInfo has to be written the same way.
  const bool asciiOnly = t.doc->encoding == nullptr;
  const signedInfo info = makeSignedInfo(t.root, t.uri, asciiOnly, digestValue);
  auto value = rsaSHA1(creds.key(), info.canonical);
  if (!value) return base::Fail(base::Errorf("sign %s: %w", rootName, value.error()));
  const std::string signatureValue = base::EncodeBase64(*value);

  std::optional<std::string> out;
  // Splicing keeps every byte outside the Signature as the caller gave it. It needs a root end
  // recorded at parse time and a matching tag at that position.
  if (t.rootEnd) out = splice(doc, *t.rootEnd, t.root, signatureXML(info, signatureValue, creds, withCertificate));
  if (!out) {
    // A document in another encoding: libxml2 writes it whole.
    addKeyInfo(envelopedTemplate(t.root, t.uri, digestValue, signatureValue), creds, withCertificate);
    auto whole = serialiseDocument(t.doc.get());
    if (!whole) return base::Fail(whole.error());
    out = std::move(*whole);
  }
  // A caller asking for the tree gets the parsed document. On the splice path that tree does not
  // contain the Signature; on the fallback path it does.
  if (tree != nullptr) *tree = std::move(t.doc);
  return std::move(*out);
}

// CFEs are signed without the certificate in KeyInfo; reports, declarations and responses carry
// it.
base::Result<std::string> SignCFE(std::string_view doc, const Credentials& creds, sys::XMLDoc* tree) {
  return signEnveloped(doc, "CFE", creds, false, tree);
}

base::Result<std::string> SignReport(std::string_view doc, const Credentials& creds) {
  return signEnveloped(doc, "Reporte", creds, true);
}

base::Result<std::string> SignProviderReport(std::string_view doc, const Credentials& creds) {
  return signEnveloped(doc, "Declaracion", creds, true);
}

// The root's local name decides which responses are accepted. signEnveloped then checks the DGI
// namespace and signs under that name, parsing the document a second time.
base::Result<std::string> SignResponse(std::string_view doc, const Credentials& creds) {
  auto parsed = sys::ParseXML(doc);
  if (!parsed) return base::Fail(base::Errorf("parse response: %w", parsed.error()));
  xmlNode* root = sys::Root(*parsed);
  if (root == nullptr) return base::Fail(base::Error("empty response"));
  std::string_view name = sys::LocalName(root);
  if (name != "ACKSobre" && name != "ACKCFE" && name != "CFEs_Anulados_x_RechazoDGI") {
    return base::Fail(base::Errorf("<%s> is not a response between emisores", name));
  }
  return signEnveloped(doc, std::string(name), creds, true);
}

}  // namespace tesk::sign
