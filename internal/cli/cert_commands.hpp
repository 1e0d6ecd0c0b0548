// `cert show` and `cert install`: the certificate an emisor signs with on
// the server, shown or replaced. In the server tools they work on the
// certificates directory (--certs; `cert install` records the replacement in
// the master database's audit log, --accounts); in the client tool they go
// through the tesk API for the emisor --ruc names. The password of a file
// being installed is read from the environment only and never printed. The
// command table plugs in these run operations, text writers and examples.
#pragma once

#include <optional>
#include <string>

#include "internal/api/contract.hpp"
#include "internal/api/emisor_records.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

struct CertShowResult : Record {
  std::string ruc;  // --ruc as given
  api::Certificate certificate;
  base::json::Value ToJSON() const override;
};

struct CertInstallResult : Record {
  std::string ruc;  // --ruc as given
  api::Certificate certificate;                // installed, or that would be
  std::optional<api::Certificate> previous;    // the one replaced; absent for a first one
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// The data of a refused certificate: the reason code and, in Spanish, what
// the emisor's people should do.
struct CertRejectedResult : Record {
  api::CertificateRejection rejection;
  base::json::Value ToJSON() const override;
};

// Three lines: the subject; its issuer and serial; its dates (the first
// ten characters of each, what there is of a shorter one) and the days
// left. Outside text is escaped.
void writeCertificate(Writer& w, const api::Certificate& c);

RunOutcome RunCertShow(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteCertShow(Writer& w, const Record& result);
RecordPtr CertShowExample();

// A refused certificate gives `certificate_rejected` beside a
// CertRejectedResult, whose text form is the notice alone.
RunOutcome RunCertInstall(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteCertInstall(Writer& w, const Record& result);
RecordPtr CertInstallExample();

}  // namespace tesk::cli
