/*
 * Runs the inbox command. It first checks that the ledgers and certificates directories can be
 * listed and entered. It then reads the queue URL and AWS keys from the environment and builds the
 * SQS and S3 clients and the schema validator. Only then does it hand them, with a
 * DirectoryEmisores, to inbox::Collect for one pass over the queue. Collect's recorded and ignored
 * lists and its kept count are moved into an InboxResult, returned beside a failure whose code
 * depends on whether any mail was kept; WriteInbox turns that result into text lines, and
 * InboxExample builds a fixed result of the same shape.
 */
#include "internal/cli/inbox_command.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/certs/certs.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_commands.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/mail_settings.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/inbox/queue.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

namespace {

using base::record::kAlways;
using base::record::kList;
using base::record::RecordOf;

constexpr std::string_view kDirectoriesHint =
    "pass the directories of the ledgers and the certificates, /data/emisores and /data/certs on the server, and "
    "check that their disk is mounted";

// The `ledger_not_found` failure when `path`, which the flag `flag` names,
// is not a directory this process may list and enter; one behind a folder
// this user may not enter names that folder.
std::optional<base::Error> notADirectory(std::string_view flag, const std::string& path) {
  // An unreachable parent folder is reported first, by name, before the plain directory test below
  // can give the generic failure.
  if (auto denied = folderOutOfReach(flag, path)) return denied;
  auto dir = sys::IsDirectory(path);
  // A failed IsDirectory, a path that is not a directory, or a missing read or search permission
  // all fall through to ledger_not_found; R_OK lets the directory be listed and X_OK lets files
  // inside it be opened.
  if (dir && *dir && ::access(path.c_str(), R_OK | X_OK) == 0) return std::nullopt;
  return Fail("ledger_not_found", path + " is not a directory", std::string(kDirectoriesHint));
}

// The emisores served, as the two directories hold them: the ledger that
// receives each one's exchange in `ledgers`, its certificate in `certs`.
class DirectoryEmisores final : public inbox::Emisores {
 public:
  // now is fixed once per run, so every certificate loaded during the run is checked against the
  // same instant.
  DirectoryEmisores(std::string ledgers, std::string certs, base::Time now)
      : ledgers_(std::move(ledgers)), certs_(std::move(certs)), now_(now) {}

  base::Result<ledger::Ledger> Open(const base::Context&, std::string_view ruc) const override {
    auto path = ledger::ReceivingPath(ledgers_, ruc);
    // A ruc that ReceivingPath refuses is passed back as its error, and no ledger is opened.
    if (!path) return base::Fail(path.error());
    return ledger::Open(*path);
  }
  base::Result<sign::Credentials> Credentials(const base::Context&, std::string_view ruc) const override {
    // The context is not used; the certificate is looked up by ruc in certs_ with the run's fixed
    // time.
    return certs::Load(certs_, ruc, now_);
  }

 private:
  std::string ledgers_;
  std::string certs_;
  base::Time now_;
};

}  // namespace

// Record visitor used by base::record::Encode: recorded and ignored are written as lists, so empty
// ones appear as [], and kept and dry_run are always written, even as 0 or false.
template <class V, class R>
  requires RecordOf<R, InboxResult>
void Fields(V& v, R& r) {
  v("recorded", r.recorded, kList);
  v("ignored", r.ignored, kList);
  v("kept", r.kept, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

base::json::Value InboxResult::ToJSON() const { return base::record::Encode(*this); }

RunOutcome RunInbox(const base::Context& ctx, const Invocation& inv, Streams&) {
  const Dependencies& deps = *inv.deps;
  const std::string ledgers = inv.StringFlag("ledgers");
  const std::string certsDir = inv.StringFlag("certs");
  const bool dryRun = inv.BoolFlag("dry-run");
  // --ledgers is checked before --certs, and both before the environment is read, so a bad
  // directory is reported even when the queue settings are also missing.
  for (const auto& [flag, dir] : {std::pair{"--ledgers", &ledgers}, std::pair{"--certs", &certsDir}}) {
    if (auto err = notADirectory(flag, *dir)) return {nullptr, *err};
  }

  const std::string queueURL = deps.Env("TESK_INBOX_QUEUE");
  const notify::AWSAccess access = awsFromEnvironment(deps);
  // All three values must be non-empty; the endpoints are not checked here.
  if (queueURL.empty() || access.AccessKeyID.empty() || access.SecretAccessKey.empty()) {
    return {nullptr, Fail("mail_unconfigured", "the inbox queue's settings are not in the environment",
                          "set TESK_INBOX_QUEUE, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY")};
  }
  // Building the clients sends no request; the tests expect no SQS call when a later check, such
  // as the validator, fails.
  const inbox::SQSQueue queue(sqsFromEnvironment(deps, queueURL, access));
  const inbox::S3Store store(s3FromEnvironment(deps, access));

  auto validator = schemaValidator();
  // A missing schema tool ends the run here, before anything is taken from the queue.
  if (!validator) return {nullptr, validator.error()};
  // Releases the validator on every return path below; the built-tool tests check that no schema
  // copies are left behind in TMPDIR.
  CloseValidator closer{*validator};

  const base::Time now = deps.now();
  const DirectoryEmisores emisores(ledgers, certsDir, now);
  pki::Verifier& verifier = deps.verifier();

  inbox::Collected collected;
  // The result is filled even when Collect fails, so what one pass did get done is reported beside
  // the error.
  const base::Status st = inbox::Collect(ctx, queue, store, emisores, *validator, verifier, now, dryRun, collected);
  auto result = std::make_shared<InboxResult>();
  result->recorded = std::move(collected.Recorded);
  result->ignored = std::move(collected.Ignored);
  result->kept = collected.Kept;
  result->dry_run = dryRun;
  if (st) return {result, std::nullopt};
  // With nothing kept, the failure is the queue's own: a refused ReceiveMessage gives kept 0 and
  // queue_unavailable. With one or more mails kept, some mail could not be recorded and the code
  // is internal.
  if (result->kept == 0) {
    return {result, Fail("queue_unavailable", st.error().message(),
                         "check TESK_INBOX_QUEUE and that the IAM user may read and delete on that queue and read "
                         "its bucket")};
  }
  return {result, Fail("internal", st.error().message(), "the mails stay in the queue; the next run tries them again")};
}

void WriteInbox(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const InboxResult*>(&result);
  // Any other Record type writes nothing.
  if (!r) return;
  // A dry run that finds nothing prints the same line.
  if (r->recorded.empty() && r->ignored.empty() && r->kept == 0) {
    (void)w.Write("no mail\n");
    return;
  }
  // Everything but the kind and the counts came in a stranger's mail.
  auto esc = [](std::string_view s) { return base::EscapeControls(s); };
  const char* verb = r->dry_run ? "would record" : "recorded";
  std::string out;
  for (const inbox::Recorded& d : r->recorded) {
    // Replayed marks a document the ledger already held, such as the same sobre delivered a second
    // time.
    const char* again = d.Replayed ? ", already on record" : "";
    // Sobre lines give the receiving RUC and the status. Other kinds, such as envelope_ack, give
    // the number of the sobre they answer and its RUC, e.g. "recorded envelope_ack M_42.xml from
    // ... to sobre 42 of ...".
    if (d.Kind == "sobre") {
      out += base::Format("%s sobre %s from %s for %s: %s%s\n", verb, esc(d.FileName), esc(d.From), esc(d.RUC),
                          esc(d.Status), again);
    } else {
      out += base::Format("%s %s %s from %s to sobre %d of %s%s\n", verb, esc(d.Kind), esc(d.FileName), esc(d.From),
                          d.ID, esc(d.RUC), again);
    }
  }
  for (const inbox::Ignored& i : r->ignored) {
    // TrimSpace drops the joining space when From or FileName is empty, so a message with neither
    // prints ().
    const std::string who = std::string(base::TrimSpace(i.From + " " + i.FileName));
    out += base::Format("ignored %s (%s): %s\n", esc(i.QueueMessageID), esc(who), esc(i.Reason));
  }
  if (r->kept > 0) {
    // Count chooses the singular for 1, giving "1 mail kept in the queue for the next run".
    out += base::Format("%s kept in the queue for the next run\n", base::Count(r->kept, "mail", "mails"));
  }
  (void)w.Write(out);
}

// A fixed result for the command table: one recorded line of each form, sobre and answer, plus one
// ignored mail.
RecordPtr InboxExample() {
  auto r = std::make_shared<InboxResult>();
  r->recorded.push_back({.RUC = "210000000019",
                         .From = "facturacion@proveedor.com.uy",
                         .FileName = "Sob_219999990016_20261214_17.xml",
                         .ID = 17,
                         .Status = "AS",
                         .Kind = "sobre"});
  r->recorded.push_back({.RUC = "210000000019",
                         .From = "cfe@cliente.com.uy",
                         .FileName = "ACK_Sob_210000000019_20261213_42.xml",
                         .ID = 42,
                         .Status = "AS",
                         .Kind = "envelope_ack"});
  r->ignored.push_back({.QueueMessageID = "5f1c2a9e-3b7d-4e21-9a0f-6c8d2e4b7a13",
                        .From = "ofertas@tienda.example",
                        .Reason = "the mail carries no XML file"});
  return r;
}

}  // namespace tesk::cli
