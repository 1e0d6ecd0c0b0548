#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <optional>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/sign/internal.hpp"
#include "internal/sign/issuer_name.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sign/xmlsec.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::sign {
namespace {

std::string qualifiedName(const xmlNode* node) {
  std::string name(sys::LocalName(node));
  if (node->ns && node->ns->prefix) name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
  return name;
}

// `original` with `signature` put in as the root's last child, or nothing
// when the recorded end does not fall on the root's end tag.
std::optional<std::string> splice(std::string_view original, size_t rootEnd, const xmlNode* root,
                                  std::string_view signature) {
  if (rootEnd < 2 || rootEnd > original.size() || original[rootEnd - 1] != '>') return std::nullopt;
  size_t lt = original.rfind('<', rootEnd - 1);
  if (lt == std::string_view::npos) return std::nullopt;
  const std::string name = qualifiedName(root);
  auto nameEndsAt = [&](size_t at) {
    size_t end = at + name.size();
    return original.substr(at, name.size()) == name && end < original.size() && original[end] != '\0' &&
           std::strchr(" \t\r\n/>", original[end]) != nullptr;
  };
  std::string out;
  out.reserve(original.size() + signature.size() + name.size() + 3);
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
  return std::nullopt;
}

base::Result<std::string> serialiseDocument(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  const char* encoding = doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8";
  xmlDocDumpMemoryEnc(doc, &mem, &size, encoding);
  if (mem == nullptr) return base::Fail(base::Error("serialise XML failed"));
  std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  return out;
}

// The Signature element before signing: every element in the XML-DSig
// namespace as the default namespace, nothing between the elements.
xmlNode* envelopedTemplate(xmlNode* root, std::string_view uri) {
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
  addChild(ref, ns, "DigestValue");
  addChild(sig, ns, "SignatureValue");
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

}  // namespace

base::Result<std::string> signEnveloped(std::string_view doc, std::string_view rootName, const Credentials& creds,
                                        bool withCertificate) {
  if (auto st = InitXMLSec(); !st) return base::Fail(st.error());
  // Where the root ends, so that the signature goes into the document's own
  // bytes.
  std::optional<size_t> rootEnd;
  auto parsed = sys::ParseXML(doc, {.root_end = &rootEnd});
  if (!parsed) return base::Fail(base::Errorf("parse %s: %w", rootName, parsed.error()));
  xmlNode* root = xmlDocGetRootElement(parsed->get());
  if (root == nullptr || sys::LocalName(root) != rootName || sys::NamespaceURI(root) != DGINamespace) {
    return base::Fail(base::Errorf("root element is not <%s> in namespace %s", rootName, DGINamespace));
  }
  for (xmlNode* n = root->children; n; n = n->next) {
    if (isElement(n, kDSigNS, "Signature")) return base::Fail(ErrAlreadySigned);
  }
  auto key = keyStore(creds);
  if (!key) return base::Fail(key.error());
  dsigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return base::Fail(base::Error("xmlsec: cannot create a signature context"));
  ctx->signKey = key->release();

  std::string uri;
  if (xmlAttr* id = xmlHasNsProp(root, BAD_CAST "ID", nullptr)) {
    std::string value = sys::Attr(root, "ID");
    uri = "#" + value;
    xmlAddID(nullptr, parsed->get(), BAD_CAST value.c_str(), id);
    xmlAttr* found = xmlGetID(parsed->get(), BAD_CAST value.c_str());
    if (found == nullptr || found->parent != root) {
      return base::Fail(
          base::Errorf("sign %s: %w", rootName, base::Error(base::Format("ID %q is not the root's alone", value))));
    }
  }
  xmlNode* sig = envelopedTemplate(root, uri);
  {
    xmlsecCapture capture;
    if (xmlSecDSigCtxSign(ctx.get(), sig) < 0) {
      return base::Fail(base::Errorf("sign %s: %w", rootName, base::Error(capture.First("xmlsec failed"))));
    }
  }
  addKeyInfo(sig, creds, withCertificate);

  if (rootEnd) {
    auto sigXML = serialiseNode(sig);
    if (!sigXML) return base::Fail(sigXML.error());
    if (auto out = splice(doc, *rootEnd, root, *sigXML)) return *out;
  }
  // A document in another encoding: libxml2 writes it whole.
  return serialiseDocument(parsed->get());
}

base::Result<std::string> SignCFE(std::string_view doc, const Credentials& creds) {
  return signEnveloped(doc, "CFE", creds, false);
}

base::Result<std::string> SignReport(std::string_view doc, const Credentials& creds) {
  return signEnveloped(doc, "Reporte", creds, true);
}

base::Result<std::string> SignProviderReport(std::string_view doc, const Credentials& creds) {
  return signEnveloped(doc, "Declaracion", creds, true);
}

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
