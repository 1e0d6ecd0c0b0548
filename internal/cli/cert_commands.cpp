/*
 * Runs `cert show` and `cert install` for one emisor's signing certificate. The server tools work
 * on a certificates directory and the client tool goes through the remote API client;
 * `inv.tool->is_client()` chooses between them. Local results come from `certs::Installed` or
 * `certs::Replace` and are described with `api::DescribeCertificate` against the dependencies'
 * clock, while remote ones arrive already described. Each run returns a RunOutcome that pairs a
 * result record with an optional failure. The Fields visitors give the JSON form, and the Write
 * functions the text form. A refused certificate yields a CertRejectedResult beside the failure,
 * so its reason and notice reach the output.
 */
#include "internal/cli/cert_commands.hpp"

#include <memory>
#include <utility>

#include "internal/api/describe.hpp"
#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/certs/certs.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/pki/pki.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cli {

using base::record::kAlways;
using base::record::kOmit;
using base::record::RecordOf;

// Both fields are always present in the JSON.
template <class V, class R>
  requires RecordOf<R, CertShowResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("certificate", r.certificate, kAlways);
}

template <class V, class R>
  requires RecordOf<R, CertInstallResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("certificate", r.certificate, kAlways);
  // Omitted when nothing was replaced, i.e. on an emisor's first certificate.
  v("previous", r.previous, kOmit);
  v("dry_run", r.dry_run, kAlways);
}

base::json::Value CertShowResult::ToJSON() const { return base::record::Encode(*this); }
base::json::Value CertInstallResult::ToJSON() const { return base::record::Encode(*this); }
// Only the rejection is encoded, so reason and notice become the data object's own fields
// (data.reason, data.notice).
base::json::Value CertRejectedResult::ToJSON() const { return base::record::Encode(rejection); }

namespace {

// The date part of an RFC 3339 instant: its first ten characters, or what
// there is of a shorter text (an API answer may carry an empty one).
std::string datePart(const std::string& instant) { return base::EscapeControls(instant.substr(0, 10)); }

// The server road takes the RUC into a file name: only a real RUC may go
// there.
std::optional<base::Error> invalidRUC(const std::string& ruc) {
  // ruc::Fault supplies the reason after the colon, e.g. "it must be 12 digits".
  if (ruc::Valid(ruc)) return std::nullopt;
  return Fail("usage", base::Format("--ruc %q is not a valid RUC: %s", ruc, ruc::Fault(ruc)),
              "give the emisor's RUC: 12 digits, the last one its check digit");
}

RunOutcome remoteCertShow(const base::Context& ctx, const Invocation& inv, const std::string& ruc) {
  // Certificate commands carry no environment, so the client is built with an empty one.
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  auto cert = remote->client.Certificate(ctx, ruc);
  if (!cert) return {nullptr, remoteError(cert.error())};
  auto result = std::make_shared<CertShowResult>();
  result->ruc = ruc;
  result->certificate = std::move(*cert);
  return {result, std::nullopt};
}

// The refusal of a certificate as the command reports it: the failure, and
// its reason and notice as data.
RunOutcome rejected(const certs::Rejection& r) {
  // The rejection's message becomes the failure message, while its reason and notice travel as
  // data.
  auto data = std::make_shared<CertRejectedResult>();
  data->rejection = {.Reason = r.Reason, .Notice = r.Notice};
  return {data, Fail("certificate_rejected", r.Message,
                     "data.notice says, in Spanish, what to do; nothing was changed")};
}

RunOutcome remoteCertInstall(const base::Context& ctx, const Invocation& inv, const std::string& ruc,
                             std::string pkcs12, std::string password, bool dryRun) {
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  // The file bytes and password move into the request; dryRun asks the server not to keep the
  // change.
  auto replaced = remote->client.ReplaceCertificate(ctx, ruc, std::move(pkcs12), std::move(password), dryRun);
  if (!replaced) {
    const base::Error failure = remoteError(replaced.error());
    // Every failure is remoteError's mapping. A CertRejectedResult joins it only when the API
    // error is certificate_rejected and its data parses and decodes; otherwise no record is
    // returned.
    const api::Error* e = api::AsError(replaced.error());
    if (e == nullptr || e->Code != "certificate_rejected" || !e->Data) return {nullptr, failure};
    auto data = std::make_shared<CertRejectedResult>();
    auto parsed = base::json::Parse(*e->Data);
    if (!parsed || !base::record::Decode(*parsed, &data->rejection, {})) return {nullptr, failure};
    return {data, failure};
  }
  auto result = std::make_shared<CertInstallResult>();
  result->ruc = ruc;
  result->certificate = std::move(replaced->Certificate);
  result->previous = std::move(replaced->Previous);
  result->dry_run = dryRun;
  return {result, std::nullopt};
}

}  // namespace

// DaysLeft goes through base::Count, so a negative value prints as a negative count of days.
void writeCertificate(Writer& w, const api::Certificate& c) {
  (void)w.Write(base::Format("%s\nissued by %s, serial %s\nin force from %s to %s (%s left)\n",
                             base::EscapeControls(c.Subject), base::EscapeControls(c.Issuer),
                             base::EscapeControls(c.Serial), datePart(c.ValidFrom), datePart(c.ValidTo),
                             base::Count(c.DaysLeft, "day", "days")));
}

RunOutcome RunCertShow(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string ruc = inv.StringFlag("ruc");
  // In the client tool the RUC goes to the API unchecked; only the local road validates it before
  // it reaches a path.
  if (inv.tool->is_client()) return remoteCertShow(ctx, inv, ruc);
  if (auto err = invalidRUC(ruc)) return {nullptr, *err};

  const std::string dir = inv.StringFlag("certs");
  auto cert = certs::Installed(dir, ruc);
  if (!cert) {
    // A missing file is not_on_record; any other failure to read the installed certificate is
    // credentials_unusable.
    if (base::Is(cert.error(), certs::ErrNotInstalled)) {
      return {nullptr, Fail("not_on_record", base::Format("emisor %s has no certificate in %s", ruc, dir),
                            "install it with tesk-server cert install")};
    }
    return {nullptr, Fail("credentials_unusable", base::Format("the certificate of %s in %s: %v", ruc, dir, cert.error()),
                          "install it again with tesk-server cert install")};
  }
  auto result = std::make_shared<CertShowResult>();
  result->ruc = ruc;
  result->certificate = api::DescribeCertificate(*cert, inv.deps->now());
  return {result, std::nullopt};
}

void WriteCertShow(Writer& w, const Record& result) {
  // Any other record type writes nothing.
  if (const auto* r = dynamic_cast<const CertShowResult*>(&result)) writeCertificate(w, r->certificate);
}

RunOutcome RunCertInstall(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const std::string ruc = inv.StringFlag("ruc");
  const bool dryRun = inv.BoolFlag("dry-run");
  const bool server = !inv.tool->is_client();
  if (server) {
    // Given compares presence, not values: both flags or neither. This check precedes the RUC
    // check, the password and the input read.
    if (inv.Given("certs") != inv.Given("accounts")) {
      return {nullptr, Fail("usage", "--certs and --accounts go together",
                            "on the server pass both --certs and --accounts; elsewhere, neither")};
    }
    if (auto err = invalidRUC(ruc)) return {nullptr, *err};
  }
  // The password comes before the input file, so a missing password is reported even when the file
  // is missing too.
  auto password = certificatePassword("certificate", deps);
  if (!password) return {nullptr, password.error()};
  auto pkcs12 = readInput(ctx, inv.args.at(0), streams);
  if (!pkcs12) return {nullptr, pkcs12.error()};
  if (!server) return remoteCertInstall(ctx, inv, ruc, std::move(*pkcs12), std::move(*password), dryRun);

  auto db = openAccounts(inv.StringFlag("accounts"), dryRun, deps);
  if (!db) return {nullptr, db.error()};
  const base::Time now = deps.now();
  const accounts::Caller caller = operatorCaller(deps);
  // The hook handed to certs::Replace records the installed serial and the replaced one (empty for
  // a first) in the master database's audit log. It captures db, caller and ruc by reference, so
  // it lives only for this call.
  const certs::RecordHook record = [&](const certs::Replacement& r) {
    const std::string previous = r.Previous ? certs::Describe(*r.Previous, now).Serial : "";
    return (*db)->RecordCertificate(ctx, caller, ruc, certs::Describe(r.Installed, now).Serial, previous);
  };
  auto replaced = certs::Replace(ctx, inv.StringFlag("certs"), deps.verifier(),
                                 {.RUC = ruc, .PKCS12 = std::move(*pkcs12), .Password = std::move(*password)}, now,
                                 dryRun, record);
  if (!replaced) {
    // A refusal returns its data beside certificate_rejected, and an unreachable PKI says nothing
    // changed. Everything else is mapped by accountsError.
    if (const auto* r = base::As<certs::Rejection>(replaced.error())) return rejected(*r);
    if (base::Is(replaced.error(), pki::ErrUnavailable)) {
      return {nullptr, Fail("pki_unavailable", replaced.error().message(),
                            "nothing was changed; try again in a few minutes")};
    }
    return {nullptr, accountsError(replaced.error())};
  }
  auto result = std::make_shared<CertInstallResult>();
  result->ruc = ruc;
  result->certificate = api::DescribeCertificate(replaced->Installed, now);
  // Set only when certs::Replace reports a replaced certificate, which keeps the JSON's previous
  // field omitted for a first install.
  if (replaced->Previous) result->previous = api::DescribeCertificate(*replaced->Previous, now);
  result->dry_run = dryRun;
  return {result, std::nullopt};
}

void WriteCertInstall(Writer& w, const Record& result) {
  // A refusal is checked first and prints only the escaped notice.
  if (const auto* refused = dynamic_cast<const CertRejectedResult*>(&result)) {
    (void)w.Write(base::EscapeControls(refused->rejection.Notice) + "\n");
    return;
  }
  const auto* r = dynamic_cast<const CertInstallResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s for emisor %s:\n", r->dry_run ? "would install" : "installed",
                             base::EscapeControls(r->ruc)));
  writeCertificate(w, r->certificate);
  // The replacing line appears only when a previous certificate existed.
  if (r->previous) {
    (void)w.Write(base::Format("replacing serial %s, in force until %s\n", base::EscapeControls(r->previous->Serial),
                               datePart(r->previous->ValidTo)));
  }
}

namespace {

api::Certificate exampleCertificate() {
  return {.Subject = "SERIALNUMBER=RUC210000000019,CN=EMPRESA DE PRUEBA S.A.,O=EMPRESA DE PRUEBA S.A.,C=UY",
          .RUC = "210000000019",
          .Issuer = "CN=Autoridad Certificadora de Prueba,O=Prueba,C=UY",
          .Serial = "3A1F09C2",
          .ValidFrom = "2026-03-01T09:00:00-03:00",
          .ValidTo = "2028-03-01T09:00:00-03:00",
          .DaysLeft = 442};
}

}  // namespace

RecordPtr CertShowExample() {
  auto r = std::make_shared<CertShowResult>();
  r->ruc = "210000000019";
  r->certificate = exampleCertificate();
  return r;
}

RecordPtr CertInstallExample() {
  auto r = std::make_shared<CertInstallResult>();
  r->ruc = "210000000019";
  r->certificate = exampleCertificate();
  api::Certificate previous = exampleCertificate();
  previous.Serial = "1B77E2";
  previous.ValidFrom = "2024-03-01T09:00:00-03:00";
  previous.ValidTo = "2026-03-01T09:00:00-03:00";
  // The replaced example is past its end, hence a negative day count.
  previous.DaysLeft = -288;
  r->previous = previous;
  return r;
}

}  // namespace tesk::cli
