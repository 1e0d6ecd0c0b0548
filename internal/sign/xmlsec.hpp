// What the XML signers and the verifier of package sign share: the one-time
// set-up of libxml2 and xmlsec, the namespaces and algorithm identifiers,
// the emisor's key handed to xmlsec, the capture of xmlsec's complaints,
// small DOM helpers, and the canonical forms, digests and RSA signatures
// of the signers that write their signature themselves. Internal to
// package sign; every function here may run on any thread once InitXMLSec
// has succeeded (the canonical forms and digests need no InitXMLSec).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/keys.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/owned.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::sign {

inline constexpr char kDSigNS[] = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr char kC14N[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr char kExcC14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr char kRSASHA1[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr char kSHA1[] = "http://www.w3.org/2000/09/xmldsig#sha1";
inline constexpr char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// Sets up libxml2 and xmlsec with its OpenSSL back end, once per process:
// base64 on one line, xmlsec's complaints routed to the capture below
// instead of standard error. Later calls return the first outcome.
base::Status InitXMLSec();

// Collects, on the calling thread, what xmlsec complains about while the
// value lives, so that a failed operation can say why; libxml2's own
// complaints on this thread are silenced meanwhile.
class xmlsecCapture {
 public:
  xmlsecCapture();
  ~xmlsecCapture();
  xmlsecCapture(const xmlsecCapture&) = delete;
  xmlsecCapture& operator=(const xmlsecCapture&) = delete;

  // The first complaint, or `fallback` when there was none.
  std::string First(std::string_view fallback) const;

 private:
  std::vector<std::string> messages_;
  std::vector<std::string>* outer_;
  xmlGenericErrorFunc savedFunc_;
  void* savedCtx_;
};

using dsigCtxPtr = std::unique_ptr<xmlSecDSigCtx, base::FreeWith<xmlSecDSigCtxDestroy>>;
using xmlsecKeyPtr = std::unique_ptr<xmlSecKey, base::FreeWith<xmlSecKeyDestroy>>;

// The emisor's private key as xmlsec wants it, for signing (the key store
// of the signers).
base::Result<xmlsecKeyPtr> keyStore(const Credentials& creds);
// The public key of `cert` as xmlsec wants it, for verifying.
base::Result<xmlsecKeyPtr> publicKey(const X509Certificate& cert);

// A new element `name` in namespace `ns` appended to `parent`, with no
// white space around it.
xmlNode* addChild(xmlNode* parent, xmlNs* ns, const char* name);
void setAttr(xmlNode* node, const char* name, std::string_view value);
void setText(xmlNode* node, std::string_view text);

// The element's text, or "".
std::string nodeText(const xmlNode* node);
// Whether `node` is an element named `name` in namespace `ns`.
bool isElement(const xmlNode* node, std::string_view ns, std::string_view name);

// The certificate's serial number in decimal.
std::string serialNumber(X509* cert);

// The canonical form of `doc` (XML_C14N_1_0, XML_C14N_EXCLUSIVE_1_0, ...),
// without comments, by libxml2: of the whole document when `top` is null,
// else of the subtree at `top`, which is what a same-document reference to
// it followed by the canonicalisation transform yields.
base::Result<std::string> canonicalForm(xmlDoc* doc, xmlNode* top, int mode);

// Appends an attribute value as the canonical form writes it.
void appendCanonicalAttr(std::string& out, std::string_view value);
// Appends `text` as libxml2 writes an element's content: & < > and CR as
// references.
void appendSavedText(std::string& out, std::string_view text);

// SHA-1 of `data`, and the RSA PKCS#1 v1.5 signature of its SHA-1 digest.
base::Result<std::string> sha1(std::string_view data);
base::Result<std::string> rsaSHA1(EVP_PKEY* key, std::string_view data);

}  // namespace tesk::sign
