// The signing certificates the service keeps for its emisores: the checks an
// uploaded PKCS#12 file must pass before it may sign anything, the way a
// certificate is shown to people, and the certificates directory (one
// `<RUC>.p12` and one `<RUC>.password` per emisor). Called by the server
// tools and the back office, on the caller's thread; Replace and Remove of
// several processes on one directory are serialised by a lock file in it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/pki/pki.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::certs {

// ---------------------------------------------------------------------------
// Checks of an uploaded certificate

// A refused upload. It travels as the detail of a base::Error whose text is
// Message; callers find it with base::As<Rejection>(err) and show Notice to
// the emisor's people.
struct Rejection : base::ErrorDetail {
  std::string Reason;   // stable code for programs ("wrong_password", …)
  std::string Message;  // English, for operators and logs
  std::string Notice;   // Spanish, tells the emisor what to do

  Rejection(std::string reason, std::string message, std::string notice)
      : Reason(std::move(reason)), Message(std::move(message)), Notice(std::move(notice)) {}
  // The error that carries this rejection.
  base::Error Error() const;
};

// What is shown of a certificate.
struct Info {
  std::string Subject;  // RFC 2253 one-line form, most specific attribute first
  std::string RUC;      // empty when the subject names none
  std::string Issuer;
  std::string Serial;   // upper-case hexadecimal, no prefix or leading zeros
  base::Time NotBefore;
  base::Time NotAfter;
  // Whole days from now to NotAfter, rounded towards minus infinity: 0 in
  // the last day, -1 in the first day after expiry.
  int64_t DaysLeft = 0;
};

// The least validity an uploaded certificate must still have.
inline constexpr base::Duration MinRemaining = std::chrono::hours(24 * 7);

// Opens `pkcs12` with `password` and decides whether it can sign for the
// emisor `ruc` at `now`: the credentials ready for signing, or an error
// carrying a Rejection (and never any other kind of error). The first
// failing test decides, in this order: the opening (wrong_password,
// no_private_key, several_keys, key_not_rsa, key_mismatch, unreadable),
// no_ruc, other_emisor, not_yet_valid, expired, expiring_soon, key_usage,
// signature_failed. Writes nothing.
base::Result<sign::Credentials> Check(std::string_view pkcs12, std::string_view password, std::string_view ruc,
                                      base::Time now);

// What is shown of `cert` at `now`.
Info Describe(const sign::X509Certificate& cert, base::Time now);

// ---------------------------------------------------------------------------
// The certificates directory

inline constexpr base::Sentinel ErrNotInstalled{"the emisor has no certificate on the server"};
// Every operation refuses a RUC that is not twelve digits with a right check
// digit before it names any file, so that no RUC can point outside the
// directory.
inline constexpr base::Sentinel ErrInvalidRUC{"not a valid RUC"};

// A certificate a person uploaded for an emisor.
struct Upload {
  std::string RUC;       // the emisor it is meant for
  std::string PKCS12;    // the uploaded file
  std::string Password;  // the password that opens it; never stored nor shown
};

struct Replacement {
  sign::X509Certificate Installed;
  // The certificate installed before; absent when there was none or it could
  // not be read.
  std::optional<sign::X509Certificate> Previous;
};

// Records a replacement (an audit line, say). Its error undoes a real
// replacement and is returned as it stands.
using RecordHook = std::function<base::Status(const Replacement&)>;

// The emisor's credentials for signing at `now`. A missing file is an error
// wrapping sys::ErrNotExist (the text is the system's, e.g. "open <path>: no
// such file or directory"); errors of reading and decoding are returned as they
// are; outside the certificate's validity (both ends included) the error is
// "valid from <NotBefore> to <NotAfter>"; a certificate that names no RUC or
// another RUC than `ruc` is refused as cert install refuses it.
base::Result<sign::Credentials> Load(const std::string& dir, std::string_view ruc, base::Time now);

// The installed certificate, whatever its dates; ErrNotInstalled when either
// of the emisor's two files is missing.
base::Result<sign::X509Certificate> Installed(const std::string& dir, std::string_view ruc);

// Whether the emisor's `.p12` file exists, without reading it.
base::Result<bool> OnFile(const std::string& dir, std::string_view ruc);

// Checks `upload` (Check, then Uruguay's PKI through `verifier`) and
// installs it, re-encoded under the emisor's own password, which is made on
// the first installation and kept afterwards. The new file is proved by
// reading it back and signing with it, then `record` (when given) is called;
// a failure of either puts the previous certificate back. A refusal is an
// error carrying a Rejection (reason "untrusted" when the PKI does not vouch
// for the certificate); the verifier's other errors come back as they are.
// A dry run checks and calls `record` but writes nothing and takes no lock.
base::Result<Replacement> Replace(const base::Context& ctx, const std::string& dir, pki::Verifier& verifier,
                                  const Upload& upload, base::Time now, bool dryRun,
                                  const RecordHook& record = nullptr);

// The outcome of Remove: the file names removed (or, in a dry run, that
// would be), also those removed before a failure.
struct Removal {
  std::vector<std::string> Names;
  base::Status Status;
};

// Deletes the emisor's `.p12`, `.password` and leftover backups, in that
// order, the backups oldest first. A dry run deletes nothing and takes no
// lock.
Removal Remove(const std::string& dir, std::string_view ruc, bool dryRun);

}  // namespace tesk::certs
