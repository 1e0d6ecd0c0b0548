/*
 * Checks enveloped XML-DSig signatures with libxml2 and xmlsec. VerifyEnveloped parses the
 * document and finds the Signature directly under the root. It compares any X509SerialNumber in
 * that Signature's KeyInfo with the caller's certificate, then removes the KeyInfo. It then picks
 * the Signature whose Reference names the root, checks that Signature's shape and the root's ID,
 * and lets xmlsec verify it with the certificate's public key under the limits set by restrict.
 * VerifyDocument takes the certificate from the document's own KeyInfo and hands both to
 * VerifyEnveloped; every failure from either comes back wrapped as ErrBadSignature.
 */
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <xmlsec/list.h>
#include <xmlsec/transforms.h>

#include <functional>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sign/xmlsec.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::sign {
namespace {

std::unexpected<base::Error> bad(std::string_view detail) {
  return base::Fail(base::Errorf("%w: %s", ErrBadSignature, detail));
}

// The root's first direct child Signature in the XML-DSig namespace.
xmlNode* childSignature(xmlNode* root) {
  for (xmlNode* n = root->children; n; n = n->next) {
    if (isElement(n, kDSigNS, "Signature")) return n;
  }
  return nullptr;
}

// The first element below `node`, in document order, that `match` accepts.
xmlNode* findBelow(xmlNode* node, const std::function<bool(xmlNode*)>& match) {
  // Depth first: an element's descendants are searched before its later siblings. `node` itself is
  // never tested, so a caller whose root may match must test it separately.
  for (xmlNode* n = node->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (match(n)) return n;
    if (xmlNode* found = findBelow(n, match)) return found;
  }
  return nullptr;
}

int countChildren(xmlNode* sig, std::string_view name) {
  int count = 0;
  for (xmlNode* n = sig->children; n; n = n->next) count += isElement(n, kDSigNS, name) ? 1 : 0;
  return count;
}

// Whether a Reference of the signature's SignedInfo points at the root:
// the empty URI (the whole document) or "#" and the root's ID.
bool referencesRoot(xmlNode* sig, std::string_view rootID) {
  // Every SignedInfo and every Reference in it are examined, not only the first. With an empty
  // rootID only URI="" qualifies, so a bare "#" never matches.
  for (xmlNode* info = sig->children; info; info = info->next) {
    if (!isElement(info, kDSigNS, "SignedInfo")) continue;
    for (xmlNode* ref = info->children; ref; ref = ref->next) {
      if (!isElement(ref, kDSigNS, "Reference")) continue;
      std::string uri = sys::Attr(ref, "URI");
      if (uri.empty() || (!rootID.empty() && uri == "#" + std::string(rootID))) return true;
    }
  }
  return false;
}

// The validator: only the listed algorithms, only references inside the
// document, never a KeyInfo, manifests ignored.
void restrict(xmlSecDSigCtx* ctx) {
  // Only the empty URI and same-document "#..." references may be dereferenced, so references to
  // files or other locations are refused.
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
  ctx->enabledReferenceUris =
      static_cast<xmlSecTransformUriType>(xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument);
  // Once any transform is enabled, xmlsec accepts only enabled ones; XSLT and XPath are absent
  // here, so they fail as disabled, as the tests check.
  const xmlSecTransformId c14n[] = {
      xmlSecTransformInclC14NId,   xmlSecTransformInclC14NWithCommentsId,
      xmlSecTransformInclC14N11Id, xmlSecTransformInclC14N11WithCommentsId,
      xmlSecTransformExclC14NId,   xmlSecTransformExclC14NWithCommentsId,
  };
  for (auto id : c14n) {
    xmlSecDSigCtxEnableReferenceTransform(ctx, id);
    xmlSecDSigCtxEnableSignatureTransform(ctx, id);
  }
  for (auto id : {xmlSecTransformEnvelopedId, xmlSecTransformSha1Id, xmlSecTransformSha256Id, xmlSecTransformSha384Id,
                  xmlSecTransformSha512Id}) {
    xmlSecDSigCtxEnableReferenceTransform(ctx, id);
  }
  for (auto id : {xmlSecTransformRsaSha1Id, xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id,
                  xmlSecTransformRsaSha512Id, xmlSecTransformEcdsaSha1Id, xmlSecTransformEcdsaSha256Id,
                  xmlSecTransformEcdsaSha384Id, xmlSecTransformEcdsaSha512Id}) {
    xmlSecDSigCtxEnableSignatureTransform(ctx, id);
  }
}

// Why a signature that xmlsec processed came out invalid.
std::string invalidDetail(xmlSecDSigCtx* ctx) {
  // Names the first reference whose status is not success, by its URI ("" for the whole document).
  // When every reference passed, the mismatch must lie in SignatureValue.
  xmlSecSize n = xmlSecPtrListGetSize(&ctx->signedInfoReferences);
  for (xmlSecSize i = 0; i < n; ++i) {
    auto* ref = static_cast<xmlSecDSigReferenceCtx*>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, i));
    if (ref != nullptr && ref->status != xmlSecDSigStatusSucceeded) {
      std::string uri = ref->uri ? reinterpret_cast<const char*>(ref->uri) : "";
      return base::Format("digest of reference %q does not match", uri);
    }
  }
  return "signature value does not match the certificate's key";
}

}  // namespace

base::Status VerifyEnveloped(std::string_view doc, const X509Certificate& cert) {
  if (auto st = InitXMLSec(); !st) return bad(st.error().message());
  auto parsed = sys::ParseXML(doc);
  if (!parsed) return bad(parsed.error().message());
  xmlNode* root = sys::Root(*parsed);
  if (root == nullptr) return bad("empty document");
  // Only a Signature directly under the root counts as present; its KeyInfo is the one that is
  // checked and removed below.
  xmlNode* sig = childSignature(root);
  if (sig == nullptr) return bad(base::Format("no Signature in <%s>", sys::LocalName(root)));

  if (xmlNode* keyInfo = sys::Child(sig, "KeyInfo"); keyInfo && isElement(keyInfo, kDSigNS, "KeyInfo")) {
    // The first X509SerialNumber at any depth is compared as trimmed text. For example, 4242 in
    // the document against a certificate of serial 77 gives "signed with certificate 4242, not
    // 77". Without one, only the key decides.
    if (xmlNode* serial = findBelow(keyInfo, [](xmlNode* n) { return sys::LocalName(n) == "X509SerialNumber"; })) {
      std::string found(base::TrimSpace(nodeText(serial)));
      std::string want = serialNumber(cert.get());
      if (found != want) return bad(base::Format("signed with certificate %s, not %s", found, want));
    }
    // The key is the caller's certificate, never what the document offers.
    xmlUnlinkNode(keyInfo);
    xmlFreeNode(keyInfo);
  }

  std::string rootID = sys::Attr(root, "ID");
  // The target may be any Signature at any depth: the first, in document order, whose Reference
  // names the root.
  xmlNode* target =
      findBelow(root, [&](xmlNode* n) { return isElement(n, kDSigNS, "Signature") && referencesRoot(n, rootID); });
  if (target == nullptr) return bad(base::Format("no Signature references <%s>", sys::LocalName(root)));
  // The shape is checked before xmlsec runs; a second, empty SignatureValue, for example, is
  // refused here.
  if (countChildren(target, "SignedInfo") != 1) return bad("a Signature needs exactly one SignedInfo");
  if (countChildren(target, "SignatureValue") != 1) return bad("a Signature needs exactly one SignatureValue");
  if (countChildren(target, "KeyInfo") > 1) return bad("a Signature has at most one KeyInfo");
  if (!rootID.empty()) {
    // "#ID" must lead to the root and nowhere else: an element the DTD gave
    // the same ID would otherwise be what the digest covers.
    xmlAddID(nullptr, parsed->get(), BAD_CAST rootID.c_str(), xmlHasNsProp(root, BAD_CAST "ID", nullptr));
    // xmlAddID does not replace an ID that is already registered. The lookup therefore returns
    // whichever element took "R1" first, and the document is refused unless that element is the
    // root.
    xmlAttr* id = xmlGetID(parsed->get(), BAD_CAST rootID.c_str());
    if (id == nullptr || id->parent != root) return bad(base::Format("ID %q is not the root's alone", rootID));
  }

  auto key = publicKey(cert);
  if (!key) return bad(key.error().message());
  dsigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return bad("xmlsec: cannot create a signature context");
  restrict(ctx.get());
  // The context now owns the key and frees it with itself.
  ctx->signKey = key->release();
  xmlsecCapture capture;
  // A negative result means xmlsec could not process the signature, as with a disabled transform.
  // A processed but wrong signature shows only in ctx->status.
  if (xmlSecDSigCtxVerify(ctx.get(), target) < 0) return bad(capture.First("verification failed"));
  if (ctx->status != xmlSecDSigStatusSucceeded) return bad(invalidDetail(ctx.get()));
  return base::Ok();
}

DocumentVerification VerifyDocument(std::string_view doc) {
  // Failures before the certificate parses carry no certificate. After it parses, it is returned
  // alongside VerifyEnveloped's status, whether good or bad.
  auto failed = [](base::Status status) { return DocumentVerification{std::nullopt, std::move(status)}; };
  auto parsed = sys::ParseXML(doc);
  if (!parsed) return failed(bad(parsed.error().message()));
  xmlNode* root = sys::Root(*parsed);
  // Matching uses local names only: an X509Certificate under X509Data, under KeyInfo, under
  // Signature, in any namespace and at any depth.
  auto isCertificate = [](xmlNode* n) {
    xmlNode* data = n->parent;
    xmlNode* keyInfo = data ? data->parent : nullptr;
    xmlNode* sig = keyInfo ? keyInfo->parent : nullptr;
    return sys::LocalName(n) == "X509Certificate" && sys::LocalName(data) == "X509Data" &&
           keyInfo->type == XML_ELEMENT_NODE && sys::LocalName(keyInfo) == "KeyInfo" && sig != nullptr &&
           sig->type == XML_ELEMENT_NODE && sys::LocalName(sig) == "Signature";
  };
  xmlNode* found = nullptr;
  if (root != nullptr) found = isCertificate(root) ? root : findBelow(root, isCertificate);
  if (found == nullptr) return failed(bad("no certificate in KeyInfo"));

  // parseBase64Certificate
  std::string text;
  // Base64 in XML is often wrapped over lines, so the six ASCII whitespace characters are dropped;
  // anything else is left for the decoder to refuse.
  for (char c : nodeText(found)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') text.push_back(c);
  }
  auto der = base::DecodeBase64(text);
  if (!der) return failed(bad(base::Errorf("certificate: %v", der.error()).message()));
  auto cert = X509Certificate::FromDER(*der);
  if (!cert) return failed(bad(cert.error().message()));
  return DocumentVerification{*cert, VerifyEnveloped(doc, *cert)};
}

}  // namespace tesk::sign
