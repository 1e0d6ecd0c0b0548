// What every command of the server tools that works on one emisor's ledger
// goes through before and after its one call into the ledger: the day
// "today" in Montevideo, opening a ledger (or its dry-run twin), the ledger's
// named errors as failures, the problems of a refused input, the sobres
// awaiting DGI's verdicts, reading an input named on the command line,
// writing a new output file, reading a JSON input strictly, the emisor's
// signing credentials, the DGI environment of a ledger with the production
// guard, and a DGI call that got no answer. Everything reaches the clock and
// the environment through the dependencies; nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/streams.hpp"
#include "internal/dgi/client.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/beside.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

// The confirmation phrase TESK_DGI_PRODUCTION must hold, byte for byte, on a
// machine allowed to create a ledger for DGI's Production or to call DGI for
// one. It is a consent switch written into the server's units on the day of
// the cutover, not a secret.
inline constexpr std::string_view kProductionPhrase = "produccion";

// The most bytes readInput takes from a file or standard input.
inline constexpr size_t kMaxInput = 64 << 20;

// The hint of an input refused with its problems listed.
inline constexpr std::string_view kFixProblemsHint =
    "fix every problem listed (data.problems in json mode) and run the same command again";

// ---- records shared by the results ----

// One problem of a refused input: the JSON path of its field in the input's
// own key names (empty for the whole document) and its English message.
struct ProblemResult {
  std::string field;
  std::string message;
};

// A sobre DGI received whose CFE still lack verdicts.
struct AwaitingVerdictResult {
  int64_t envelope_id = 0;
  int64_t cfe_count = 0;
  std::string query_after;  // Montevideo RFC 3339; left out when empty
  bool processing = false;  // left out when false
};

// The certificate a signing command used.
struct CertificateResult {
  std::string subject;  // RFC 2253 one-line form
  std::string serial;   // decimal
  std::string not_after;
};

template <class V, class R>
  requires base::record::RecordOf<R, ProblemResult>
void Fields(V& v, R& r) {
  v("field", r.field, base::record::kAlways);
  v("message", r.message, base::record::kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, AwaitingVerdictResult>
void Fields(V& v, R& r) {
  v("envelope_id", r.envelope_id, base::record::kAlways);
  v("cfe_count", r.cfe_count, base::record::kAlways);
  v("query_after", r.query_after, base::record::kOmit);
  v("processing", r.processing, base::record::kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, CertificateResult>
void Fields(V& v, R& r) {
  v("subject", r.subject, base::record::kAlways);
  v("serial", r.serial, base::record::kAlways);
  v("not_after", r.not_after, base::record::kAlways);
}

// ---- the day and the ledger ----

// The current date in Montevideo (UTC-3), AAAA-MM-DD.
std::string today(const Dependencies& deps);

// A ledger a command opened: the handle that owns the connection and, for a
// dry run, its twin, whose writes are rolled back. Dropping it closes the
// connection, on every way out of the command.
struct OpenLedger {
  ledger::Ledger owner;
  std::optional<ledger::Ledger> twin;

  // The handle to act on: the twin in a dry run.
  const ledger::Ledger& operator*() const { return twin ? *twin : owner; }
  const ledger::Ledger* operator->() const { return &**this; }
  // Closes the connection now, ignoring any error of closing; the handle is
  // used for nothing afterwards.
  void Close();
};

// Opens the ledger at `path` (ledger::Open, which refuses a missing file and
// a name of another environment, and migrates an older file); with
// `dry_run`, acts through its twin. Opened, the files beside it follow it
// (sys::Database::Open aligns them); refused for files beside it that this
// user may not open, the failure names every one of them, its lock files
// too (besideRefused). Errors go through ledgerError.
base::Result<OpenLedger> openLedger(const std::string& path, bool dry_run);

// What a file is that the server tools' commands lock beside, as their
// texts name it: a ledger, or an operations file.
inline constexpr std::string_view kLedgerFile = sys::kLedgerFile;
inline constexpr std::string_view kOperationsFile = sys::kOperationsFile;
inline constexpr std::string_view kBillingFile = sys::kBillingFile;

// Brings every lock file the commands take beside the file at `path`, a
// `beside` (kLedgerFile, kOperationsFile), to it (sys::AlignLocks), as
// sys::Database::Open already does for every database it opens for
// writing, so that a file shared with a group after its lock files were
// made serves the group's runs after its owner's (or root's) next one.
void lockFilesFollow(const std::string& path, std::string_view beside);

// `err`, the refusal of the `beside` at `path` for files beside it that
// this user may not open (sys::DiskFault::Kind::kStrayCompanion), made to
// name every such file at once, the lock files the commands take beside it
// among them; a refusal to a member of its group (sys::DiskFault::member),
// or to a user outside it (sys::DiskFault::outsider), or of its folder
// (kReadOnlyFolder), made to name the commands that make lock files in its
// folder; any other error unchanged.
base::Error besideRefused(const std::string& path, std::string_view beside, const base::Error& err);

// The refusal `code` of a command that makes a new database, the `what`
// ("ledger"), at `path`, when a symbolic link that leads to nothing or
// round in a loop stands there: a name that exists, told as what it is,
// with what to do (mount the disk it leads to, remove the link or name
// another path); nothing when no such link stands there. Nothing is ever
// made where a link leads.
std::optional<base::Error> brokenLinkAt(const std::string& path, std::string_view code, std::string_view what);

// The `ledger_not_found` refusal of the folder `dir` that the flag `flag`
// ("--ledgers") names, when this user may not look it up: a folder on the
// way that it may not enter is named, with who may let it in, as a disk's
// refusal is (sys::DiskFault, kDenied). Nothing when it can be looked up,
// or the look-up fails otherwise.
std::optional<base::Error> folderOutOfReach(std::string_view flag, const std::string& dir);

// The refusal `code` of a command that makes the new `what` ("ledger") at
// `path`, when what stands there is no regular file but a folder, a FIFO, a
// device or a socket, or a symbolic link to one: told as what it is, `not_a`
// the file the command makes ("a ledger's file"), not as a database there
// already; for a folder, the hint names one inside it (`inside`: "--ledger
// /data/emisores/210000000019.testing.sqlite"). Nothing when a regular file,
// or nothing, stands there.
std::optional<base::Error> notAFileAt(const std::string& path, std::string_view code, std::string_view not_a,
                                      std::string_view what, std::string_view inside);

// The refusal `code` of a command that makes the new `what` ("ledger") at
// `path`, when a folder on the way to it is a symbolic link that leads to
// nothing or round in a loop (`dl` of dl/L.sqlite): told as that link, with
// what to do, as brokenLinkAt tells one at the path itself; nothing when
// every folder on the way is one, or the first that is not is no such link.
std::optional<base::Error> brokenLinkOnTheWay(const std::string& path, std::string_view code, std::string_view what);

// The refusal `err` of making a new database at `path` with `command`
// ("ledger create"), when its folder does not exist or a part of it is a
// file, told as that, with what to do: check `flag`'s path ("--ledger"), or
// make the folder, as `command` makes `whose` ("the ledger's") file and not
// its folder; nothing for any other error.
std::optional<base::Error> folderMissing(const std::string& path, const base::Error& err, std::string_view command,
                                         std::string_view whose, std::string_view flag);

// The named errors of the ledger, the sync and the CFE model as failures
// whose message is the error's whole text and whose hint names the next
// step; an interrupted DGI call and every other error come back unchanged.
base::Error ledgerError(const base::Error& err);

// The `profile_incomplete` failure of a CFE signed before the profile's
// reports_since: `message` (which gives both days) naming the field, and a
// hint naming `profile_set`, the command that corrects it on this road.
base::Error beforeReports(std::string_view message, std::string_view profile_set);

// One row per sobre, in the same order; an empty list for none.
std::vector<AwaitingVerdictResult> describeAwaiting(const std::vector<ledger::AwaitingVerdict>& awaiting);

// The problems of a validation error, in order.
std::vector<ProblemResult> problemResults(const cfe::ValidationError& err);

// The hint of a sale refused with `problems`: `otherwise`, led by the cure
// of an e-Ticket whose receptor cannot be judged for want of the UI value
// of the year before (--ui-value, with INE's figure) when that problem is
// among them.
std::string refusedSaleHint(const std::vector<ProblemResult>& problems, std::string_view otherwise);

// The problems as text: "<input>: cannot use it", then "  <field>: <message>"
// per problem ("(document)" for an empty field). Outside text is escaped.
void writeProblems(Writer& w, std::string_view input, const std::vector<ProblemResult>& problems);

// ---- inputs and outputs ----

// The whole input `source` names: standard input for exactly "-", else the
// file; at most kMaxInput bytes. An unreadable input is `input_unreadable`;
// an interrupt while waiting for standard input is the context's error.
base::Result<std::string> readInput(const base::Context& ctx, const std::string& source, Streams& streams);

// The `output_exists` failure for `path`.
base::Error outputExists(const std::string& path);

// The check a command makes before any other work when it will write a new
// file at `path`: `output_exists` when something is there (symbolic links
// followed), nothing when nothing is or the look-up fails (the write itself
// then tells).
base::Status refuseExistingOutput(const std::string& path);

// Creates `path` holding `data`, mode 0644 as the umask narrows it, never
// over anything at `path` (`output_exists`, and what is there stays): the
// data goes to a temporary file beside it, linked into place. Nothing is left
// at `path` nor beside it when the call fails. Other failures come back as
// the files layer gives them.
base::Status writeNewFile(const std::string& path, std::string_view data, sys::Env& env = sys::DefaultEnv());

// The failure of a copy written after what the command made is recorded
// (the files of --out-dir): the code and message of what failed (the file
// system's error as `internal`) and a hint that starts with `recorded`, what
// stays on record, then what to do about the disk or the file in the way, if
// that is the cause, and then `write`, what writes the copy: running the
// command again would record something else and write no copy of this.
base::Error copyNotWritten(const base::Error& err, std::string_view recorded, std::string_view write);

// What writes the copies of rows of the ledger's `table` (envelopes or
// reports), each row's id with its file, from the XML on record: the
// SQLite shell's writefile, "write it with `sqlite3 -readonly ...`" ("them"
// for more than one).
std::string writeCopiesWith(const std::string& ledger, std::string_view table,
                            const std::vector<std::pair<int64_t, std::string>>& copies);

// The decoding step of readJSON, on an input already read: the one JSON
// value of `data` (json::ParseDocument), whose keys must all name fields of
// the target, at any depth. `decode` reads the value onto the target. Input
// in UTF-16, input that is not UTF-8 or opens with a byte-order mark, an
// escape of half a surrogate pair and text after the value are
// `input_malformed` naming their offset, each with its own hint (which
// names `record`, what a file holds: "sale", "profile"), before anything is
// decoded; so is a value that is null.
base::Status decodeJSON(const std::string& source, std::string_view record, std::string_view data,
                        const std::function<base::Status(const base::json::Value&)>& decode);

// What a file of each record holds, as hints name it.
inline std::string_view recordName(const cfe::Document*) { return "sale"; }
inline std::string_view recordName(const cfe::Issuer*) { return "profile"; }
inline std::string_view recordName(const cfe::Receiver*) { return "receiver"; }

// Reads the input `source` names (readInput) and decodes its one JSON
// value onto `*target` (a cfe record: the sale, the profile, a receiver), so
// that the fields the input leaves out keep their values; an unknown key at
// any depth, an empty input or any other decoding error is `input_malformed`.
template <class T>
base::Status readJSON(const base::Context& ctx, const std::string& source, Streams& streams, T* target) {
  auto data = readInput(ctx, source, streams);
  if (!data) return base::Fail(data.error());
  return decodeJSON(source, recordName(target), *data, [&](const base::json::Value& v) {
    return cfe::FromJSON(v, target, cfe::ReadOptions{.strict = true});
  });
}

// ---- credentials ----

// The password of the emisor's PKCS#12 file: TESK_CERT_PASSWORD when set
// (even empty), else the file TESK_CERT_PASSWORD_FILE names without the line
// ends at its end. `file` names the file in the hint ("--cert").
base::Result<std::string> certificatePassword(std::string_view file, const Dependencies& deps);

// The credentials of the PKCS#12 file at `path`, whose certificate must be
// valid now (both ends included). The password is asked first.
base::Result<sign::Credentials> loadCredentials(const base::Context& ctx, const std::string& path,
                                                const Dependencies& deps);

// Refuses credentials whose certificate names no RUC, or another RUC than
// `ruc`, the emisor's they are to sign for: credentials_unusable with the
// message of cert install's no_ruc or other_emisor rule. An empty `ruc`
// (a document that names no emisor) refuses only a certificate without a
// RUC. Called before anything is signed or numbered.
base::Status signsFor(const sign::Credentials& creds, std::string_view ruc);
// signsFor the RUC of the open ledger's profile (its error mapped as the
// ledger's).
base::Status signsForLedger(const base::Context& ctx, const ledger::Ledger& book, const sign::Credentials& creds);

// The credentials of the open ledger's emisor: the --cert file when
// `certs_dir` is empty, else the emisor's entry in the certificates
// directory; either way their certificate must name the emisor's RUC.
base::Result<sign::Credentials> emisorCredentials(const base::Context& ctx, const ledger::Ledger& book,
                                                  const std::string& cert_path, const std::string& certs_dir,
                                                  const Dependencies& deps);

// The certificate of `creds` as a result shows it.
CertificateResult describeCertificate(const sign::Credentials& creds);

// ---- DGI's environments ----

// Nothing for "" and the names of DGI's environments ("testing",
// "production"), compared exactly; `usage` for anything else.
base::Status checkEnvironmentName(std::string_view name, const Dependencies& deps);

// The `environment_mismatch` failure of a ledger of `belongs` asked for
// `requested`.
base::Error environmentMismatch(std::string_view belongs, std::string_view requested);

// Nothing when TESK_DGI_PRODUCTION holds exactly kProductionPhrase, else
// `production_disabled`.
base::Status checkProductionConsent(const Dependencies& deps);

// DGI's environment the open ledger belongs to: `requested` (the value of
// --env, may be empty) must name it, and when the command is about to call
// DGI (`calls_dgi`) for a production ledger, the production guard must let
// it. An error reading the ledger comes back unchanged.
base::Result<dgi::Environment> ledgerEnvironment(const base::Context& ctx, const ledger::Ledger& book,
                                                 std::string_view requested, bool calls_dgi,
                                                 const Dependencies& deps);

// A DGI call that got no answer: `dgi_unavailable` with the error's text and
// `hint` (DGI's certificate refused: what to check instead; libcurl
// missing: noHTTPClient), unless the command was interrupted (the error is
// the context's cancellation), which comes back unchanged.
base::Error dgiUnavailable(const base::Error& err, std::string_view hint);

// A call DGI refused (a SOAP client fault, dgi::Refused): `dgi_unavailable`
// with the error's text and a hint of what to check, after `done` (what
// became of the command's work, may be empty) and before "once mended, "
// and `then`.
base::Error dgiRefused(const base::Error& err, std::string_view done, std::string_view then);

// An outside call this machine cannot make, libcurl missing: `internal`,
// the error's text and what to install; `err` unchanged when it is not that.
base::Error noHTTPClient(const base::Error& err);

// How long a sender waits for another: longer than one call to DGI may
// take (120 s), so that a run waiting behind one call goes on after it.
inline constexpr std::chrono::milliseconds kSenderWait = std::chrono::seconds(150);

// The locks below are taken only by a user who may write the file they are
// beside: one who may only read it is refused before any lock is touched
// ("this user may read but not write <file>"), so that it mails and sends
// nothing it cannot record and holds no lock the file's writers wait for.
// A run that finds its lock held says so once on `err` (standard error, in
// every output mode) as it starts to wait: which lock, the commands whose
// run holds it, and that this run goes on when that one ends; and calls
// deps.lock_waiting. A lock file this user may not open fails naming every
// lock and companion file beside the file that it may not open, with what
// mends them all (besideRefused).

// The lock that makes one process at a time send the sobres and reports of
// the ledger at `ledgerPath` (sync, envelope send, envelope status, report
// send): flock on "<ledger>.lock" beside the ledger file that `ledgerPath`
// names once every symbolic link, "." and ".." in it is resolved (so that
// all names of one ledger share one lock), never on the ledger file, whose
// locks are SQLite's. Waits deps.sender_wait (kSenderWait when zero), then
// fails with dgi_unavailable saying another run is sending.
base::Result<sys::FileLock> senderLock(const base::Context& ctx, const std::string& ledgerPath,
                                       const Dependencies& deps, Writer& err);

// What the system's failure `err` to take the sender lock at `lockPath`
// means for the operator: a symbolic link in its place, a folder the command
// may not write, a lock file another user made that this one may not open
// (told with every other such file beside the ledger, or alone with its
// owner and when and how to remove it), or another file there; an error
// without the system's answer comes back unchanged.
base::Error senderLockError(const std::string& lockPath, const base::Error& err);

// What a mail lock guards: what one mailing command mails from one file.
// Each mails rows of its own, so runs of different commands never wait on
// each other.
enum class Mailing {
  Deliveries,  // a ledger's buyer mails (deliver)
  Alerts,      // a ledger's alert mails (notify)
  Month,       // a ledger's monthly mail (month mail, scheduled or with --month)
  Operations,  // an operations file's events (ops notify, urgent or digest)
  Billing,     // a billing file's notices of declined charges (billing run, billing retry)
};

// The lock that makes one run at a time of a mailing command mail from the
// ledger, the operations file or the billing file at `path`, so that each
// mail goes once: flock on "<file>.deliver.lock", "<file>.notify.lock",
// "<file>.month-mail.lock" or "<file>.billing-run.lock" beside the file that
// `path` names, found as senderLock finds it, apart from the sender lock (a
// sync holds that one through its DGI calls). A second run waits for the
// first to end, however long it mails, saying so once on `err`; only the
// context's end (Ctrl-C, SIGTERM, SIGHUP) ends the wait sooner. A dry run,
// which mails nothing, takes none (nullopt) and is refused nothing.
base::Result<std::optional<sys::FileLock>> mailLock(const base::Context& ctx, const std::string& path, Mailing what,
                                                    bool dry_run, const Dependencies& deps, Writer& err);

}  // namespace tesk::cli
