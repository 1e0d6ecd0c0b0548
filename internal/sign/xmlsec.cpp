/*
 * Support for signing and verifying with libxml2, xmlsec and OpenSSL. InitXMLSec runs the library
 * setup once per process and installs an error callback. The callback passes messages to the
 * innermost xmlsecCapture on the calling thread through the thread-local tCapture, and drops them
 * when no capture is active. keyStore and publicKey turn OpenSSL keys into owned xmlsec keys. The
 * rest are tree helpers, canonicalisation of a document or subtree, XML escaping, and SHA-1 and
 * RSA-SHA1 over bytes.
 */
#include "internal/sign/xmlsec.hpp"

#include <libxml/c14n.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstdarg>
#include <mutex>

#include "internal/base/format.hpp"

namespace tesk::sign {
namespace {

// Points at the message list of the innermost live xmlsecCapture on this thread; null means errors
// are dropped.
thread_local std::vector<std::string>* tCapture = nullptr;

const char* reasonText(int reason) {
  // xmlsec's error table ends where the message is null; a reason code not in the table gives
  // null.
  for (xmlSecSize i = 0; xmlSecErrorsGetMsg(i) != nullptr; ++i) {
    if (xmlSecErrorsGetCode(i) == reason) return xmlSecErrorsGetMsg(i);
  }
  return nullptr;
}

void onXMLSecError(const char* /*file*/, int /*line*/, const char* func, const char* /*errorObject*/,
                   const char* errorSubject, int reason, const char* msg) {
  if (tCapture == nullptr) return;
  std::string text;
  if (const char* r = reasonText(reason)) text = r;
  if (errorSubject != nullptr && *errorSubject != '\0' && std::string_view(errorSubject) != "unknown") {
    text += text.empty() ? "" : " ";
    text += base::Format("(%s)", errorSubject);
  }
  if (msg != nullptr && *msg != '\0' && std::string_view(msg) != "NULL") {
    text += text.empty() ? "" : ": ";
    text += msg;
  }
  // When no part had any text, the function name is the only clue left, so it is reported as
  // "<func> failed".
  if (text.empty() && func != nullptr) text = base::Format("%s failed", func);
  tCapture->push_back(std::move(text));
}

// libxml2 complaints met while xmlsec works (an XPointer that finds
// nothing, say) are dropped; xmlsec reports the failure itself.
void dropGenericError(void*, const char*, ...) {}

base::Status initOnce() {
  // The order matters: libxml2 first, then xmlsec, the version check, and then the crypto back
  // end, each step needing the previous one.
  xmlInitParser();
  if (xmlSecInit() < 0) return base::Fail(base::Error("xmlsec initialisation failed"));
  if (xmlSecCheckVersion() != 1) return base::Fail(base::Error("xmlsec library version mismatch"));
  if (xmlSecCryptoAppInit(nullptr) < 0) return base::Fail(base::Error("xmlsec OpenSSL initialisation failed"));
  if (xmlSecCryptoInit() < 0) return base::Fail(base::Error("xmlsec OpenSSL initialisation failed"));
  // Set last: the crypto initialisation puts the default back.
  xmlSecErrorsSetCallback(onXMLSecError);
  // Signature values and certificates on one line, and no line feeds
  // between the elements xmlsec adds.
  xmlSecBase64SetDefaultLineSize(0);
  xmlSecSetDefaultLineFeed(BAD_CAST "");
  return base::Ok();
}

}  // namespace

base::Status InitXMLSec() {
  static std::once_flag once;
  static base::Status status;
  // Only the first call runs initOnce. Its status, including a failure, is returned to every later
  // caller and is never retried.
  std::call_once(once, [] { status = initOnce(); });
  return status;
}

// Saves the outer capture and libxml2's generic error handler so the destructor can put both back.
// Captures therefore nest like scopes and must end on the thread that began them.
xmlsecCapture::xmlsecCapture() : outer_(tCapture), savedFunc_(xmlGenericError), savedCtx_(xmlGenericErrorContext) {
  tCapture = &messages_;
  xmlSetGenericErrorFunc(nullptr, dropGenericError);
}

xmlsecCapture::~xmlsecCapture() {
  tCapture = outer_;
  xmlSetGenericErrorFunc(savedCtx_, savedFunc_);
}

std::string xmlsecCapture::First(std::string_view fallback) const {
  // Returns the earliest message, which is usually the root cause, or `fallback` when nothing was
  // reported.
  return messages_.empty() ? std::string(fallback) : messages_.front();
}

namespace {

// Takes ownership of `pkey` in every case. On failure it frees the key itself, and once adopted
// the key belongs to `data`, which xmlSecKeySetValue passes on to the key.
base::Result<xmlsecKeyPtr> adopt(EVP_PKEY* pkey) {
  xmlSecKeyDataPtr data = xmlSecOpenSSLEvpKeyAdopt(pkey);
  if (data == nullptr) {
    EVP_PKEY_free(pkey);
    // Clears OpenSSL's error queue so stale errors do not show up in later reports.
    ERR_clear_error();
    return base::Fail(base::Error("xmlsec does not take the key"));
  }
  xmlsecKeyPtr key(xmlSecKeyCreate());
  if (!key || xmlSecKeySetValue(key.get(), data) < 0) {
    xmlSecKeyDataDestroy(data);
    return base::Fail(base::Error("xmlsec does not take the key"));
  }
  return key;
}

}  // namespace

base::Result<xmlsecKeyPtr> keyStore(const Credentials& creds) {
  EVP_PKEY* pkey = creds.key();
  // The extra reference is what adopt consumes, so the Credentials keep their own reference to the
  // key.
  if (pkey == nullptr || EVP_PKEY_up_ref(pkey) != 1) return base::Fail(base::Error("no signing key"));
  return adopt(pkey);
}

base::Result<xmlsecKeyPtr> publicKey(const X509Certificate& cert) {
  // X509_get_pubkey returns a new reference, which adopt then owns. A certificate with no X509
  // object is treated as one whose key does not decode.
  EVP_PKEY* pkey = cert.get() ? X509_get_pubkey(cert.get()) : nullptr;
  if (pkey == nullptr) {
    ERR_clear_error();
    return base::Fail(base::Error("the certificate's public key does not decode"));
  }
  return adopt(pkey);
}

xmlNode* addChild(xmlNode* parent, xmlNs* ns, const char* name) {
  xmlNode* n = xmlNewDocNode(parent->doc, ns, BAD_CAST name, nullptr);
  return xmlAddChild(parent, n);
}

void setAttr(xmlNode* node, const char* name, std::string_view value) {
  // The view is copied into a std::string because xmlSetProp needs a NUL-terminated value.
  xmlSetProp(node, BAD_CAST name, BAD_CAST std::string(value).c_str());
}

void setText(xmlNode* node, std::string_view text) {
  xmlNodeAddContentLen(node, reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
}

std::string nodeText(const xmlNode* node) {
  if (node == nullptr) return "";
  xmlChar* c = xmlNodeGetContent(node);
  // Gives the concatenated text of the node and all its descendants; a null node or null content
  // gives "".
  std::string out = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return out;
}

bool isElement(const xmlNode* node, std::string_view ns, std::string_view name) {
  // Matches on the namespace URI, never the prefix, so an element with no namespace never matches.
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         std::string_view(reinterpret_cast<const char*>(node->ns->href)) == ns &&
         std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

std::string serialNumber(X509* cert) {
  // Gives the serial in decimal, e.g. "4242", the form X509SerialNumber uses. A failed conversion
  // gives "".
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

namespace {

// Whether `node` (for a namespace or an attribute: its element `parent`)
// lies within the subtree at `top`; comments are left out.
int inSubtree(void* top, xmlNode* node, xmlNode* parent) {
  if (node->type == XML_COMMENT_NODE) return 0;
  // Namespace and attribute nodes are judged by their element, passed as `parent`; then the
  // ancestor chain is walked up to the root.
  const xmlNode* n = node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE ? parent : node;
  for (; n; n = n->parent) {
    if (n == top) return 1;
  }
  return 0;
}

}  // namespace

base::Result<std::string> canonicalForm(xmlDoc* doc, xmlNode* top, int mode) {
  xmlOutputBuffer* buf = xmlAllocOutputBuffer(nullptr);
  if (buf == nullptr) return base::Fail(base::Error("canonicalise: out of memory"));
  int rc;
  {
    // libxml2 reports its failures here on standard error otherwise.
    xmlsecCapture quiet;
    // With no `top` the whole document is canonicalised; otherwise only the nodes inSubtree
    // accepts. Comments are excluded either way. `mode` selects the canonicalisation variant, and
    // the capture keeps libxml2's complaints off standard error.
    rc = top == nullptr ? xmlC14NDocSaveTo(doc, nullptr, mode, nullptr, 0, buf)
                        : xmlC14NExecute(doc, inSubtree, top, mode, nullptr, 0, buf);
  }
  std::string out;
  if (rc >= 0) {
    // The output is copied before xmlOutputBufferClose frees the buffer.
    out.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
  }
  xmlOutputBufferClose(buf);
  if (rc < 0) return base::Fail(base::Error("canonicalise: libxml2 failed"));
  return out;
}

void appendSavedText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A raw carriage return would turn into a line feed when the text is parsed again, so it is
      // written as a character reference.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

// Escapes attribute values as Canonical XML does: '>' stays literal and tab, LF and CR become
// references. Example: a"b followed by a newline becomes a&quot;b&#xA;.
void appendCanonicalAttr(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

base::Result<std::string> sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("SHA-1 failed"));
  }
  // Returns the raw digest bytes (20 for SHA-1), not base64.
  return std::string(reinterpret_cast<const char*>(md), len);
}

base::Result<std::string> rsaSHA1(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  std::string out;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  bool ok = md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, data.size()) == 1;
    // The second call may write fewer bytes than that maximum, so the string is trimmed to the
    // actual length.
    out.resize(len);
  }
  if (!ok) {
    ERR_clear_error();
    return base::Fail(base::Error("RSA-SHA1 signature failed"));
  }
  return out;
}

}  // namespace tesk::sign
