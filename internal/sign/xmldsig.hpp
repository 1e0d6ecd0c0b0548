// Enveloped XML signatures of the documents an emisor hands to DGI and to
// other emisores (CFE, daily report, provider declaration, the answers
// between emisores), in the one form DGI's systems accept, and their
// verification on documents other emisores send. Stateless: any number of
// documents may be signed or verified at once with the same Credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::sign {

// The namespace of DGI's CFE schemas, which every signed document's root
// element is in.
inline constexpr char DGINamespace[] = "http://cfe.dgi.gub.uy";

inline constexpr base::Sentinel ErrAlreadySigned{"document already has a Signature element"};
// Every verification failure wraps this, followed by ": " and the detail.
inline constexpr base::Sentinel ErrBadSignature{"the XML signature is not valid"};

// The signers take the document's bytes and give them back with a
// Signature appended as the root's last child: inclusive Canonical XML 1.0,
// RSA-SHA1, the XML-DSig namespace as the default namespace of Signature,
// no white space between its elements, and a KeyInfo holding the issuer and
// serial number of the certificate (and, where DGI wants it, the
// certificate itself first). Everything outside the new Signature keeps its
// bytes. The root must be the named element in DGINamespace; a root that
// already has a Signature child is refused with ErrAlreadySigned.
//
// <CFE>, no certificate. `tree`, when given, receives the CFE as the signer
// read it (sys::ParseXML's tree of `doc`), for a caller that reads the CFE
// too: the Signature is in it only when the document was written whole.
base::Result<std::string> SignCFE(std::string_view doc, const Credentials& creds, sys::XMLDoc* tree = nullptr);
base::Result<std::string> SignReport(std::string_view doc, const Credentials& creds);          // <Reporte>
base::Result<std::string> SignProviderReport(std::string_view doc, const Credentials& creds);  // <Declaracion>
// <ACKSobre>, <ACKCFE> or <CFEs_Anulados_x_RechazoDGI>, by the root.
base::Result<std::string> SignResponse(std::string_view doc, const Credentials& creds);

// Checks that the signature that is a direct child of the root is valid
// for `cert`, and nothing else: the certificate's dates and issuer are the
// caller's to judge. Whatever KeyInfo the document carries is ignored but
// for a serial number, which must be the certificate's. Accepted:
// Canonical XML 1.0 and 1.1 and exclusive canonicalisation (with or without
// comments), the enveloped-signature transform, SHA-1/256/384/512 digests,
// RSA and ECDSA signatures; any other transform (XPath, XSLT, …) is
// refused, and the reference must be the root. Every failure is
// ErrBadSignature with its detail.
base::Status VerifyEnveloped(std::string_view doc, const X509Certificate& cert);

struct DocumentVerification {
  // The certificate the signature carries; absent when none could be read.
  std::optional<X509Certificate> certificate;
  base::Status status;
};
// Verifies a document against the certificate in its own
// Signature/KeyInfo/X509Data/X509Certificate, and returns that certificate
// also when the signature fails, so that the caller can name the signer.
DocumentVerification VerifyDocument(std::string_view doc);

}  // namespace tesk::sign
