/*
 * Builds, sends and queries DGI sobres (envelopes of CFE) and daily reports from the ledger, and
 * renders each outcome as text and as JSON. Each Run* function checks its flags, opens the ledger,
 * calls a ledger or relay operation, fills a shared result record and returns it with an optional
 * failure whose hint names the next command to run. The matching Write* function turns that record
 * into text, and the Fields overloads list the keys that base::record::Encode writes for ToJSON.
 * Commands that talk to DGI go through openForDGI, which holds the ledger's sender lock for the
 * whole run and hands the relay a RecordWait that speaks on stderr.
 */
#include "internal/cli/dgi_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/duties/duties.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/ledger/envelopes.hpp"
#include "internal/ledger/reports.hpp"
#include "internal/relay/relay.hpp"
#include "internal/relay/sync.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// Every DGI call made by these commands goes through a client built here, with the HTTP timeout
// fixed to kDGITimeout.
dgi::Client dgiClient(const dgi::Environment& env, const sign::Credentials& creds) {
  return dgi::NewClient(env, creds, dgi::HTTPClient{.timeout = kDGITimeout});
}

// The lambda keeps a reference to `streams`, so the returned wait must not outlive them; each line
// it says is written to stderr with its control characters escaped and a newline added.
sys::RecordWait dgiRecord(const Invocation& inv, Streams& streams) {
  return {.file = inv.StringFlag("ledger"),
          .message = "",
          .say = [&streams](const std::string& line) {
            (void)streams.Stderr.Write(base::EscapeControls(line) + "\n");
          }};
}

base::Error dgiSendError(const base::Error& err) {
  // Only an unrecorded DGI answer gets the hint below; every other error goes through ledgerError
  // as it is.
  if (!base::Is(err, relay::ErrAnswerUnrecorded)) return ledgerError(err);
  // This is the next step when the error names no sobre, as for a report send, whose repeat sends
  // the report again.
  std::string then = "run the same command again, which sends the report again: DGI's answer is not on record";
  // When the error names a sobre, the hint points to entering its receipt by hand; an empty
  // command from EnterReceiptCommand leaves only the resend advice.
  if (const auto* sobre = base::As<relay::UnrecordedEnvelope>(err)) {
    const std::string enter = relay::EnterReceiptCommand(sobre->ID, sobre->Sent.Receipt);
    then = enter.empty() ? "run the same command again, which posts the sobre again: DGI's answer is not on record"
                         : "enter DGI's answer with " + enter + ", so that the sobre is not posted again";
  }
  // DiskHint may give a hint of its own built around `then`; the generic one is used only when it
  // gives none.
  std::string hint = DiskHint(err, then);
  if (hint.empty()) hint = "mend what the message says, then " + then;
  return Fail("internal", err.message(), std::move(hint));
}

// ---- records ----

template <class V, class R>
  requires RecordOf<R, RejectionResult>
void Fields(V& v, R& r) {
  // The visitor is called once per member with its JSON key and a policy (kAlways, kOmit or kList)
  // that tells the encoder how to treat it; the requires clause picks the overload for the record
  // type R stands for.
  v("code", r.code, kAlways);
  v("description", r.description, kAlways);
  v("detail", r.detail, kOmit);
}

template <class V, class R>
  requires RecordOf<R, BuiltEnvelopeResult>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  v("file_name", r.file_name, kAlways);
  v("out", r.out, kOmit);
  v("cfe_count", r.cfe_count, kAlways);
  v("first_cfe", r.first_cfe, kAlways);
  v("last_cfe", r.last_cfe, kAlways);
  v("bytes", r.bytes, kAlways);
}

template <class V, class R>
  requires RecordOf<R, EnvelopeBuildResult>
void Fields(V& v, R& r) {
  // The rows are the BuiltEnvelopeResult records, encoded through their own overload above.
  v("envelopes", r.envelopes, kList);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, SentEnvelopeResult>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  v("status", r.status, kAlways);
  v("received", r.received, kAlways);
  v("repeated", r.repeated, kAlways);
  v("reception_id", r.reception_id, kOmit);
  v("query_after", r.query_after, kOmit);
  // Each rejection row is encoded through the RejectionResult overload.
  v("rejections", r.rejections, kList);
}

template <class V, class R>
  requires RecordOf<R, EnvelopeSendResult>
void Fields(V& v, R& r) {
  v("environment", r.environment, kAlways);
  v("envelopes", r.envelopes, kList);
}

template <class V, class R>
  requires RecordOf<R, CFEStateResult>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("status", r.status, kAlways);
  v("accepted", r.accepted, kAlways);
  v("rejections", r.rejections, kList);
}

template <class V, class R>
  requires RecordOf<R, EnvelopeStatesResult>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  // Each CFE row is encoded through the CFEStateResult overload.
  v("cfe", r.cfe, kList);
}

template <class V, class R>
  requires RecordOf<R, SetAsideResult>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  v("reason", r.reason, kAlways);
}

template <class V, class R>
  requires RecordOf<R, EnvelopeStatusResult>
void Fields(V& v, R& r) {
  v("environment", r.environment, kAlways);
  v("entered_by_hand", r.entered_by_hand, kOmit);
  v("envelopes", r.envelopes, kList);
  v("not_yet", r.not_yet, kList);
  // Set-aside sobres are listed through the SetAsideResult overload.
  v("set_aside", r.set_aside, kOmit);
}

template <class V, class R>
  requires RecordOf<R, ReportBuildResult>
void Fields(V& v, R& r) {
  v("date", r.date, kAlways);
  v("sequence", r.sequence, kAlways);
  v("file_name", r.file_name, kAlways);
  v("out", r.out, kOmit);
  v("used", r.used, kAlways);
  v("annulled", r.annulled, kAlways);
  v("bytes", r.bytes, kAlways);
  v("dry_run", r.dry_run, kAlways);
  // The CFE counted as issued while still waiting for DGI's verdict.
  v("awaiting_verdict", r.awaiting_verdict, kList);
}

template <class V, class R>
  requires RecordOf<R, ReportSendResult>
void Fields(V& v, R& r) {
  v("date", r.date, kAlways);
  v("sequence", r.sequence, kAlways);
  v("environment", r.environment, kAlways);
  v("status", r.status, kAlways);
  v("received", r.received, kAlways);
  v("repeated", r.repeated, kAlways);
  v("reception_id", r.reception_id, kOmit);
  v("rejections", r.rejections, kList);
}

// Each ToJSON encodes through the Fields overload that matches its record type.
json::Value EnvelopeBuildResult::ToJSON() const { return base::record::Encode(*this); }
json::Value EnvelopeSendResult::ToJSON() const { return base::record::Encode(*this); }
json::Value EnvelopeStatusResult::ToJSON() const { return base::record::Encode(*this); }
json::Value ReportBuildResult::ToJSON() const { return base::record::Encode(*this); }
json::Value ReportSendResult::ToJSON() const { return base::record::Encode(*this); }

// Copies code, description and detail of each ledger rejection, in order; no rejections give an
// empty vector.
std::vector<RejectionResult> rejectionResults(const std::vector<ledger::Rejection>& rejections) {
  std::vector<RejectionResult> out;
  out.reserve(rejections.size());
  for (const auto& r : rejections) out.push_back({r.Code, r.Description, r.Detail});
  return out;
}

// One line per rejection: indent, code, description and ": detail" when there is one, all escaped;
// the text goes out in a single Write, and nothing is written when the list is empty.
void writeRejections(Writer& w, std::string_view indent, const std::vector<RejectionResult>& rejections) {
  std::string out;
  for (const auto& r : rejections) {
    out += base::Format("%s%s %s", indent, base::EscapeControls(r.code), base::EscapeControls(r.description));
    if (!r.detail.empty()) out += ": " + base::EscapeControls(r.detail);
    out += "\n";
  }
  if (!out.empty()) (void)w.Write(out);
}

namespace {

// Appended to a status line when the answer came from the ledger instead of a new post.
constexpr std::string_view kAnsweredBefore = " (answered before, not resent)";

// The verb the build writers use, so a dry run never claims it built anything.
std::string_view Did(bool dry_run) { return dry_run ? "would build" : "built"; }

// The path of `name` under `dir`, cleaned.
std::string Under(const std::string& dir, const std::string& name) {
  // lexically_normal works on the text only and never touches the disk: "out/./" with "a.xml"
  // gives "out/a.xml".
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// The opening of the commands that call DGI: the --env name, the
// certificate, the ledger (never a dry run) and its environment with the
// production guard, in this order, and last the ledger's sender lock, so
// that no two runs talk to DGI for one ledger at a time.
struct DGIRun {
  // The signing certificate read from --cert.
  sign::Credentials creds;
  // The ledger, opened for writing.
  OpenLedger book;
  // The environment the ledger is bound to, checked against --env.
  dgi::Environment env;
  // Held as long as the DGIRun lives; callers keep the run alive until the command ends, so the
  // lock spans every call to DGI.
  sys::FileLock sending;
};

// Each step returns at its first failure, so the sender lock is taken only once the name,
// certificate, ledger, environment and signer all pass; `true` asks ledgerEnvironment for its
// production guard.
base::Result<DGIRun> openForDGI(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const std::string requested = inv.StringFlag("env");
  if (auto st = checkEnvironmentName(requested, deps); !st) return base::Fail(st.error());
  auto creds = loadCredentials(ctx, inv.StringFlag("cert"), deps);
  if (!creds) return base::Fail(creds.error());
  auto book = openLedger(inv.StringFlag("ledger"), false);
  if (!book) return base::Fail(book.error());
  auto env = ledgerEnvironment(ctx, **book, requested, true, deps);
  if (!env) return base::Fail(ledgerError(env.error()));
  if (auto st = signsForLedger(ctx, **book, *creds); !st) return base::Fail(st.error());
  auto sending = senderLock(ctx, inv.StringFlag("ledger"), deps, streams.Stderr);
  if (!sending) return base::Fail(sending.error());
  // Everything is moved into the run, the lock included.
  return DGIRun{std::move(*creds), std::move(*book), std::move(*env), std::move(*sending)};
}

// What frees sobre `id`, whose first answer DGI lost.
std::string enterReceiptHint(int64_t id) {
  // The --id in the command is the ledger's sobre id, so the hint can be pasted as it is.
  return base::Format("ask DGI for the sobre's reception number and token, then enter them with tesk-server envelope "
                      "status --id %d --reception-id <number> --token <token>",
                      id);
}

// The sobres `ids` DGI already has though their first answers were lost,
// in the order met.
base::Error answersLost(const std::vector<int64_t>& ids) {
  // One id gives a singular message; several are joined with ", " in the order given, e.g. 4 and 7
  // give "sobres 4, 7: ...".
  std::string message;
  if (ids.size() == 1) {
    message = base::Format("sobre %d: DGI already has this sobre, but its first answer was lost", ids.front());
  } else {
    std::string list;
    for (const int64_t id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
    message = base::Format("sobres %s: DGI already has these sobres, but their first answers were lost", list);
  }
  // Only the first sobre gets a full command in the hint; for the others the hint says "likewise".
  std::string hint = "do not build another sobre with these CFE; " + enterReceiptHint(ids.front());
  if (ids.size() > 1) hint += ", and likewise for the others";
  return Fail("envelope_known", std::move(message), std::move(hint));
}

}  // namespace

// ---- envelope build ----

RunOutcome RunEnvelopeBuild(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Unlike the DGI commands, building opens no sender lock and honours --dry-run; `false` skips
  // ledgerEnvironment's production guard.
  const Dependencies& deps = *inv.deps;
  const std::string requested = inv.StringFlag("env");
  const std::string out_dir = inv.StringFlag("out-dir");
  const bool dry_run = inv.BoolFlag("dry-run");
  if (auto st = checkEnvironmentName(requested, deps); !st) return {nullptr, st.error()};
  auto creds = loadCredentials(ctx, inv.StringFlag("cert"), deps);
  if (!creds) return {nullptr, creds.error()};
  auto book = openLedger(inv.StringFlag("ledger"), dry_run);
  if (!book) return {nullptr, book.error()};
  auto env = ledgerEnvironment(ctx, **book, requested, false, deps);
  if (!env) return {nullptr, ledgerError(env.error())};
  if (auto st = signsForLedger(ctx, **book, *creds); !st) return {nullptr, st.error()};

  // The sobres are built for the ledger environment's RUC and signed with the --cert credentials.
  auto built = (*book)->BuildEnvelopes(ctx, env->ruc, *creds, deps.now());
  if (!built) {
    const base::Error& err = built.error();
    // A CFE signed with another certificate is also an invalid sobre: it is
    // told apart first.
    if (base::Is(err, envelope::ErrOtherCertificate)) {
      return {nullptr, Fail("envelope_invalid", err.message(),
                            "every CFE of a sobre must be signed with the certificate given in --cert")};
    }
    // Any other invalid sobre points the operator to the message; what is left is reported as a
    // ledger error.
    if (base::Is(err, ledger::ErrEnvelopeInvalid)) {
      return {nullptr, Fail("envelope_invalid", err.message(),
                            "a CFE on record cannot go in a sobre to DGI; write to Orvalia with the message")};
    }
    return {nullptr, ledgerError(err)};
  }

  // One row per built sobre; a sobre with no CFE gets empty first and last numbers.
  auto result = std::make_shared<EnvelopeBuildResult>();
  result->dry_run = dry_run;
  for (const ledger::Envelope& e : *built) {
    result->envelopes.push_back({.id = e.ID,
                                 .file_name = e.FileName,
                                 .cfe_count = static_cast<int64_t>(e.CFE.size()),
                                 .first_cfe = e.CFE.empty() ? std::string() : e.CFE.front().String(),
                                 .last_cfe = e.CFE.empty() ? std::string() : e.CFE.back().String(),
                                 .bytes = e.Size});
  }
  // No copies are written in a dry run, nor without --out-dir, so `out` stays empty.
  if (!out_dir.empty() && !dry_run) {
    // The sobres stay recorded, every one listed: the files are only copies,
    // each read back in its turn.
    for (auto row = result->envelopes.begin(); row != result->envelopes.end(); ++row) {
      const std::string out = Under(out_dir, row->file_name);
      // Each copy is the sobre's XML read back from the ledger, not the built data in memory.
      auto xml = (*book)->EnvelopeXML(ctx, row->id);
      // The result goes back with the failure, so the rows already copied still show their `out`.
      if (!xml) return {result, ledgerError(xml.error())};
      if (auto st = writeNewFile(out, *xml); !st) {
        // The failing row and every row after it lack a copy: with three sobres and a failure on
        // the second, the second and the third are handed to writeCopiesWith.
        std::vector<std::pair<int64_t, std::string>> missing;
        for (auto left = row; left != result->envelopes.end(); ++left) {
          missing.emplace_back(left->id, Under(out_dir, left->file_name));
        }
        return {result, copyNotWritten(st.error(),
                                       "the sobres listed are recorded and go to DGI with `tesk-server envelope "
                                       "send` as usual; only the copies in --out-dir are missing",
                                       writeCopiesWith(inv.StringFlag("ledger"), "envelopes", missing))};
      }
      // `out` is set only after the file was written, so a row with `out` has a copy on disk.
      row->out = out;
    }
  }
  return {result, std::nullopt};
}

void WriteEnvelopeBuild(Writer& w, const Record& result) {
  // A record of another type writes nothing.
  const auto* r = dynamic_cast<const EnvelopeBuildResult*>(&result);
  if (!r) return;
  if (r->envelopes.empty()) {
    (void)w.Write("no CFE waiting to be sent\n");
    return;
  }
  std::string out;
  for (const auto& e : r->envelopes) {
    // e.g. "built sobre 3 (f.xml): 2 CFE from A-1 to A-2, 900 bytes", with every ledger string
    // escaped.
    out += base::Format("%s sobre %d (%s): %d CFE from %s to %s, %d bytes\n", Did(r->dry_run), e.id,
                        base::EscapeControls(e.file_name), e.cfe_count, base::EscapeControls(e.first_cfe),
                        base::EscapeControls(e.last_cfe), e.bytes);
  }
  (void)w.Write(out);
}

// ---- envelope send ----

RunOutcome RunEnvelopeSend(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  auto run = openForDGI(ctx, inv, streams);
  if (!run) return {nullptr, run.error()};
  const ledger::Ledger& book = *run->book;

  std::vector<int64_t> ids;
  // --id 0 means every sobre the ledger has waiting; any other value sends that one sobre alone.
  const bool every = inv.IntFlag("id") == 0;
  if (!every) {
    ids.push_back(inv.IntFlag("id"));
  } else {
    auto to_send = book.EnvelopesToSend(ctx);
    if (!to_send) return {nullptr, to_send.error()};
    ids = std::move(*to_send);
  }

  // The client and the relay wrapper live only for this command, inside the sender lock held by
  // `run`.
  const dgi::Client client = dgiClient(run->env, run->creds);
  const relay::ClientDGI dgi(client);
  auto result = std::make_shared<EnvelopeSendResult>();
  result->environment = run->env.name;
  int rejected = 0;
  // `stopped` tells the writer that a failure ended the run, so an empty list is not printed as
  // "no sobre waiting"; the rows gathered so far go back with the error.
  const auto stop = [&](base::Error err) {
    result->stopped = true;
    return RunOutcome{result, std::move(err)};
  };
  // The sobres DGI already has whose first answer was lost: without --id
  // they do not stop the others, and one DGI said so of within a day is
  // passed over, as the sync does; the command still ends naming them.
  std::vector<int64_t> lost;
  // The sobres posted, whose answers are on record, which a failure that
  // ends the posts names.
  std::vector<std::string> posted;
  // Built once and reused for every sobre of the loop.
  const sys::RecordWait record = dgiRecord(inv, streams);
  for (const int64_t id : ids) {
    // Only without --id is a sobre DGI is known to have checked before posting; RepostWaits true
    // means it is skipped and counted as lost, with no post.
    if (every) {
      auto known = book.EnvelopeKnown(ctx, id);
      if (!known) return stop(ledgerError(known.error()));
      if (relay::RepostWaits(*known, inv.deps->now())) {
        lost.push_back(id);
        continue;
      }
    }
    // Each send is given its own current time, since one run can post many sobres.
    auto sent = relay::SendEnvelope(ctx, book, dgi, id, inv.deps->now(), record);
    // PostedBefore adds the sobres already posted in this run to the error, so the failure also
    // says which answers are on record.
    if (!sent) return stop(dgiSendError(relay::PostedBefore(sent.error(), posted)));
    // A repeated send reused a recorded answer and posted nothing, so it is not named as posted.
    if (!sent->Repeated) posted.push_back(base::Format("sobre %d", id));
    // A lost answer gets no row; the sobre is named by the failure at the end.
    if (sent->AnswerLost) {
      lost.push_back(id);
      continue;
    }
    const ledger::EnvelopeReceipt& receipt = sent->Receipt;
    result->envelopes.push_back({.id = id,
                                 .status = receipt.Status,
                                 .received = receipt.Received(),
                                 .repeated = sent->Repeated,
                                 .reception_id = receipt.ReceptionID,
                                 .query_after = calendar::Instant(receipt.QueryAfter.instant),
                                 .rejections = rejectionResults(receipt.Rejections)});
    // A sobre counts as rejected when DGI's receipt says it was not received.
    if (!receipt.Received()) ++rejected;
  }
  // Lost answers outrank rejections: the run ends with envelope_known even when some sobres were
  // also rejected.
  if (!lost.empty()) return stop(answersLost(lost));
  // With no rejection the command succeeds, an empty `ids` included.
  if (rejected == 0) return {result, std::nullopt};
  // With 1 of 3 rows rejected, the message counts that 1 against the 3 sobres listed; the listed
  // rows are still written.
  return {result, Fail("dgi_rejected",
                       base::Format("DGI rejected %d of %s", rejected,
                                    base::Count(static_cast<int64_t>(result->envelopes.size()), "sobre", "sobres")),
                       "fix what the rejection codes in data say (see FMT-RESP); the CFE of a rejected sobre go in "
                       "the next tesk-server envelope build")};
}

void WriteEnvelopeSend(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const EnvelopeSendResult*>(&result);
  if (!r) return;
  // With no rows, a stopped run writes nothing and leaves the failure to speak.
  if (r->envelopes.empty()) {
    if (!r->stopped) (void)w.Write("no sobre waiting to be sent\n");
    return;
  }
  for (const auto& e : r->envelopes) {
    std::string out = base::Format("sobre %d: DGI %s answered %s%s\n", e.id, base::EscapeControls(r->environment),
                                   base::EscapeControls(e.status), e.repeated ? kAnsweredBefore : "");
    // The reception id and the time to ask for verdicts mean something only for a sobre DGI
    // received.
    if (e.received) {
      out += base::Format("  reception id %d; verdicts from %s with tesk-server envelope status\n", e.reception_id,
                          e.query_after);
    }
    (void)w.Write(out);
    // Rejections follow the sobre's line, indented two spaces.
    writeRejections(w, "  ", e.rejections);
  }
}

// ---- envelope status ----

namespace {

// Why sobre `id` cannot be asked about, told with the road that frees it:
// DGI already has it but its first answer was lost, or its reception number
// was entered by hand without the token.
base::Status askable(const base::Context& ctx, const ledger::Ledger& book, int64_t id) {
  // A sobre DGI already has whose first answer was lost is tested first; it needs an entry by
  // hand, not a query.
  auto known = book.EnvelopeKnown(ctx, id);
  if (!known) return base::Fail(ledgerError(known.error()));
  if (*known) {
    return base::Fail(Fail("not_on_record",
                           base::Format("sobre %d has no answer from DGI on record: DGI already has it, but its "
                                        "first answer was lost",
                                        id),
                           enterReceiptHint(id)));
  }
  auto receipt = book.EnvelopeReceipt(ctx, id);
  if (!receipt) return base::Fail(ledgerError(receipt.error()));
  // A receipt with an EnteredBy but no token was entered by hand from the reception number alone,
  // and DGI cannot be queried without the token.
  if (*receipt && (*receipt)->Token.empty() && !(*receipt)->EnteredBy.empty()) {
    return base::Fail(Fail("not_on_record",
                           base::Format("sobre %d: its reception number %d was entered by hand without its token, "
                                        "so DGI cannot be asked for its verdicts",
                                        id, (*receipt)->ReceptionID),
                           base::Format("enter the token DGI gave with tesk-server envelope status --id %d "
                                        "--reception-id %d --token <token>",
                                        id, (*receipt)->ReceptionID)));
  }
  return base::Ok();
}

// A failure of entering a receipt by hand for sobre `id`.
base::Error enteringError(const base::Error& err, int64_t id) {
  // Raised when the sobre is not in a state that takes a hand entry; the hint says which sobres
  // take which entry.
  if (base::Is(err, ledger::ErrNotAnswerLost)) {
    return Fail("not_on_record", err.message(),
                "a reception number alone is entered only for a sobre DGI answered S08 to (envelope_known), and with "
                "its token for any sobre whose answer from DGI is not on record; either replaces only one entered "
                "without its token; tesk-server envelope send sends the others");
  }
  // These mean the number or token given do not fit this sobre; nothing was recorded, so the
  // operator only checks what DGI gave.
  if (base::Is(err, ledger::ErrReceptionTaken) || base::Is(err, relay::ErrNotThisSobre) ||
      base::Is(err, relay::ErrReceptionRefused)) {
    return Fail("usage", err.message(),
                base::Format("nothing was recorded; check the reception number and token DGI gave for sobre %d", id));
  }
  // The entry is checked against DGI's verdicts, which do not exist until DGI is done.
  if (base::Is(err, relay::ErrStillProcessing)) {
    return Fail("dgi_unavailable", err.message(),
                "DGI has not judged the sobre yet, so its answer cannot be checked against it: run the same command "
                "again later");
  }
  return ledgerError(err);
}

// The failure of sobres whose verdicts did not fit them, `alerts` being
// their envelope_set_aside alerts.
base::Error setAside(const std::vector<SetAsideResult>& sobres) {
  std::string message;
  for (const SetAsideResult& s : sobres) {
    message += (message.empty() ? "" : "; ") + duties::VerdictsMismatchAlert(s.id, s.reason).Message;
  }
  return Fail("dgi_unavailable",
              base::Format("%s set aside (envelope_set_aside): %s",
                           base::Count(static_cast<int64_t>(sobres.size()), "sobre", "sobres"), message),
              "nothing was recorded for a sobre set aside, whose CFE stay without a verdict; `tesk-server alerts` "
              "lists its alert, which the sync keeps open and closes once DGI's verdicts fit the sobre; if DGI "
              "keeps answering so, take its answer and the sobre up with DGI");
}

}  // namespace

RunOutcome RunEnvelopeStatus(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  // DGI's reception number of a sobre whose first answer it lost, as DGI
  // gave it to the operator, with the token when DGI gave one: the sobre's
  // receipt, entered by hand.
  const bool entering = inv.given.contains("reception-id");
  const int64_t id = inv.IntFlag("id");
  const int64_t reception = inv.IntFlag("reception-id");
  // A token pasted with blanks around it is the same token.
  const std::string token(base::TrimSpace(inv.StringFlag("token")));
  // A token is meaningful only as part of a hand entry.
  if (inv.given.contains("token") && !entering) {
    return {nullptr, Fail("usage", "--token goes with --reception-id",
                          "pass --id <sobre> --reception-id <DGI's number> --token <DGI's token>")};
  }
  // A token given but blank once trimmed is refused instead of being taken as a number entered
  // alone.
  if (inv.given.contains("token") && token.empty()) {
    return {nullptr, Fail("usage", "--token is empty",
                          "pass the token DGI gave with the reception number, or leave --token out to enter the "
                          "number alone")};
  }
  // A hand entry needs a sobre and a positive reception number: --id 5 --reception-id -1 is
  // refused before the ledger is opened.
  if (entering && (id == 0 || reception <= 0)) {
    return {nullptr, Fail("usage", "--reception-id needs the sobre's --id, and a positive number",
                          "pass --id <sobre> --reception-id <DGI's number> --token <DGI's token>")};
  }

  // Every query may close a sobre's alert (a usable answer ends its
  // unanswered wait; an entry ends envelope_known) or open one: the command
  // waits for a sync under way, whose alerts, worked out before, would
  // otherwise open again what the query closes.
  auto run = openForDGI(ctx, inv, streams);
  if (!run) return {nullptr, run.error()};
  const ledger::Ledger& book = *run->book;
  // Taken once for the hand entry and for sorting out the waits; each query below reads the clock
  // again.
  const base::Time now = inv.deps->now();
  const dgi::Client client = dgiClient(run->env, run->creds);
  const relay::ClientDGI dgi(client);

  auto result = std::make_shared<EnvelopeStatusResult>();
  result->environment = run->env.name;
  int judged = 0;
  int rejected = 0;
  // Adds one row per sobre with one entry per verdict, and counts judged and rejected CFE across
  // all the sobres of the run.
  const auto add = [&](int64_t sobre, const std::vector<ledger::Verdict>& verdicts) {
    EnvelopeStatesResult row{.id = sobre, .cfe = {}};
    for (const ledger::Verdict& v : verdicts) {
      // Only status "BE" counts as not accepted; any other status is accepted.
      const bool accepted = v.Status != "BE";
      row.cfe.push_back({.type = v.Type.code(),
                         .series = v.Series,
                         .number = v.Number,
                         .status = v.Status,
                         .accepted = accepted,
                         .rejections = rejectionResults(v.Rejections)});
      ++judged;
      if (!accepted) ++rejected;
    }
    result->envelopes.push_back(std::move(row));
  };

  std::vector<int64_t> ask;
  if (entering) {
    // The receipt records which operator entered it, from operatorCaller.
    const ledger::HandReceipt receipt{
        .ReceptionID = reception, .Token = token, .By = operatorCaller(*inv.deps).Actor()};
    auto entered = relay::EnterEnvelopeReceipt(ctx, book, dgi, id, receipt, now);
    // On failure no result is returned, so nothing is listed.
    if (!entered) return {nullptr, enteringError(entered.error(), id)};
    // Marks the hand entry for the writer whether or not verdicts came back.
    result->entered_by_hand = id;
    // Without a token DGI cannot be asked about the sobre.
    if (!token.empty()) add(id, entered->Verdicts);
  } else if (id != 0) {
    // A single --id is checked before any query, so a sobre that cannot be asked fails at once
    // with its own hint.
    if (auto st = askable(ctx, book, id); !st) return {nullptr, st.error()};
    ask.push_back(id);
  } else {
    auto awaiting = book.AwaitingVerdicts(ctx);
    if (!awaiting) return {nullptr, awaiting.error()};
    std::vector<ledger::AwaitingVerdict> later;
    for (const auto& a : *awaiting) {
      // A zero QueryAfter means no wait was set; one still ahead defers the sobre: at 10:00 a
      // sobre due at 10:05 goes to `later` and is not asked.
      if (a.QueryAfter != base::Time{} && a.QueryAfter > now) {
        later.push_back(a);
      } else {
        ask.push_back(a.EnvelopeID);
      }
    }
    // The deferred sobres become not_yet rows; sobres still processing are added after them by the
    // loop below.
    result->not_yet = describeAwaiting(later);
  }

  // The sobres whose verdicts do not fit them: set aside as the sync sets
  // them, each alert raised at once, and the others still asked. Each
  // sobre's outcome is recorded, raised and listed before a later sobre's
  // failure ends the run.
  for (const int64_t sobre : ask) {
    // Each query reads the clock again, since the queries of one run follow each other.
    auto queried = relay::QueryEnvelope(ctx, book, dgi, sobre, inv.deps->now());
    if (!queried && base::Is(queried.error(), ledger::ErrVerdictsMismatch)) {
      // The mismatch is kept with its message, and the loop moves on to the next sobre.
      result->set_aside.push_back({.id = sobre, .reason = queried.error().message()});
      continue;
    }
    if (!queried) {
      // Any other failure ends the run; the rows gathered so far go back with it.
      result->stopped = true;
      return {result, ledgerError(queried.error())};
    }
    if (queried->Processing) {
      // A sobre DGI has not judged yet gets no verdicts; it is listed as still processing, with no
      // query time.
      result->not_yet.push_back({.envelope_id = sobre, .cfe_count = 0, .query_after = "", .processing = true});
      continue;
    }
    add(sobre, queried->Verdicts);
  }
  // Set-aside sobres outrank rejections; set_aside_told keeps the writer from listing them again,
  // since the failure message already names each one.
  if (!result->set_aside.empty()) {
    result->stopped = true;
    result->set_aside_told = true;
    return {result, setAside(result->set_aside)};
  }
  if (rejected == 0) return {result, std::nullopt};
  // The count is of CFE, not sobres: 2 rejected among 10 verdicts gives "DGI rejected 2 of 10
  // CFE".
  return {result, Fail("dgi_rejected", base::Format("DGI rejected %d of %d CFE", rejected, judged),
                       "a rejected CFE has no fiscal validity; fix what its codes say and issue the sale again, which "
                       "gets a new number")};
}

void WriteEnvelopeStatus(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const EnvelopeStatusResult*>(&result);
  if (!r) return;
  // A nonzero value is a hand entry, since --id 0 is refused in that mode.
  if (r->entered_by_hand != 0) {
    // Entered with its token, the sobre was asked about at once and is listed.
    const bool asked = std::any_of(r->envelopes.begin(), r->envelopes.end(),
                                   [&](const auto& e) { return e.id == r->entered_by_hand; });
    (void)w.Write(asked ? base::Format("sobre %d: DGI's reception number and token entered by hand, and its "
                                       "verdicts asked for\n",
                                       r->entered_by_hand)
                        : base::Format("sobre %d: DGI's reception number entered by hand without its token: the "
                                       "sobre is not posted again, but its CFE get no verdict, and their mails wait, "
                                       "until the token is entered with tesk-server envelope status --id %d "
                                       "--reception-id <number> --token <token>\n",
                                       r->entered_by_hand, r->entered_by_hand));
  }
  for (const auto& e : r->envelopes) {
    (void)w.Write(base::Format("sobre %d in DGI %s: %s\n", e.id, base::EscapeControls(r->environment),
                               base::Count(static_cast<int64_t>(e.cfe.size()), "verdict", "verdicts")));
    for (const auto& c : e.cfe) {
      // Only CFE not accepted, or accepted but with rejections, get a line; a sobre whose CFE were
      // all accepted cleanly shows just its count.
      if (c.accepted && c.rejections.empty()) continue;
      (void)w.Write(base::Format("  type %d %s-%d: %s\n", c.type, base::EscapeControls(c.series), c.number,
                                 base::EscapeControls(c.status)));
      // Rejection lines are indented under their CFE line.
      writeRejections(w, "     ", c.rejections);
    }
  }
  std::string out;
  // Set-aside sobres are written here only when the failure has not already told them.
  if (!r->set_aside_told) {
    for (const auto& a : r->set_aside) {
      out += base::Format("sobre %d set aside (envelope_set_aside), nothing recorded: %s\n", a.id,
                          base::EscapeControls(a.reason));
    }
  }
  for (const auto& n : r->not_yet) {
    // A processing sobre has no query time, so it gets its own wording.
    out += n.processing ? base::Format("sobre %d: DGI is still processing it; ask again later\n", n.envelope_id)
                        : base::Format("sobre %d: verdicts not before %s\n", n.envelope_id, n.query_after);
  }
  // The "nothing awaits" line appears only when nothing else was written, no hand entry was made
  // and the run was not stopped, so a failure is never hidden behind it.
  if (out.empty() && r->envelopes.empty() && r->entered_by_hand == 0 && !r->stopped) {
    out = "no sobre awaits a verdict from DGI\n";
  }
  if (!out.empty()) (void)w.Write(out);
}

// ---- report build ----

RunOutcome RunReportBuild(const base::Context& ctx, const Invocation& inv, Streams&) {
  const Dependencies& deps = *inv.deps;
  const std::string date = inv.StringFlag("date");
  const std::string out_dir = inv.StringFlag("out-dir");
  const bool dry_run = inv.BoolFlag("dry-run");
  // The certificate comes first, before the date is looked at.
  auto creds = loadCredentials(ctx, inv.StringFlag("cert"), deps);
  if (!creds) return {nullptr, creds.error()};
  // The date is checked for its AAAA-MM-DD shape only after the certificate loaded.
  if (!calendar::IsDay(date)) return {nullptr, Fail("usage", base::Format("--date %q must be AAAA-MM-DD", date))};
  // Building a report opens no sender lock and asks no environment; a dry run opens the ledger for
  // reading.
  auto book = openLedger(inv.StringFlag("ledger"), dry_run);
  if (!book) return {nullptr, book.error()};
  if (auto st = signsForLedger(ctx, **book, *creds); !st) return {nullptr, st.error()};

  // --allow-pending lets the report count CFE that still wait for DGI's verdict.
  auto built = (*book)->BuildReport(ctx, date, *creds, deps.now(), inv.BoolFlag("allow-pending"));
  if (!built) {
    if (base::Is(built.error(), ledger::ErrDayNotOver)) {
      return {nullptr, Fail("usage", base::Format("--date %s: %s", date, built.error().message()),
                            "a day is reported once it is over; the hourly tesk-server sync builds and sends it "
                            "by itself")};
    }
    if (base::Is(built.error(), ledger::ErrReportInvalid)) {
      return {nullptr, Fail("report_invalid", built.error().message(),
                            "the message names the CFE or rule; this is likely a bug in tesk, report it")};
    }
    return {nullptr, ledgerError(built.error())};
  }
  // No report was built because CFE of the day still wait: the message gives how many and the
  // first of them, or an empty name when the list is empty.
  if (!built->Built) {
    const std::vector<std::string>& held = built->HeldFor;
    return {nullptr,
            Fail("verdicts_pending",
                 base::Format("CFE of the day still lack DGI's verdict: %d, the first %s", held.size(),
                              held.empty() ? std::string() : held.front()),
                 "run `tesk-server envelope status` until DGI judged them, or pass --allow-pending and send a "
                 "corrected report if DGI rejects one")};
  }

  const ledger::Report& report = *built->Built;
  auto result = std::make_shared<ReportBuildResult>();
  result->date = report.Date;
  result->sequence = report.Sequence;
  result->file_name = report.FileName;
  result->used = report.Used;
  result->annulled = report.Annulled;
  // The size counted is that of the report's XML, the same bytes written to --out-dir.
  result->bytes = static_cast<int64_t>(report.XML.size());
  result->dry_run = dry_run;
  result->awaiting_verdict = report.AwaitingVerdict;
  // As for sobres, the copy is skipped in a dry run and without --out-dir.
  if (!out_dir.empty() && !dry_run) {
    result->out = Under(out_dir, report.FileName);
    // The report stays recorded: the file is only a copy.
    if (auto st = writeNewFile(result->out, report.XML); !st) {
      // The copy command is built while `out` still holds the path, which is then cleared so the
      // record claims no copy.
      const std::string write = writeCopiesWith(inv.StringFlag("ledger"), "reports", {{report.ID, result->out}});
      result->out.clear();
      return {result, copyNotWritten(st.error(),
                                     "the report is recorded and goes to DGI with `tesk-server report send` as usual; "
                                     "only its copy in --out-dir is missing",
                                     write)};
    }
  }
  return {result, std::nullopt};
}

void WriteReportBuild(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ReportBuildResult*>(&result);
  if (!r) return;
  std::string out = base::Format("%s report %d of %s (%s): %s used, %d annulled\n", Did(r->dry_run),
                                 r->sequence, base::EscapeControls(r->date), base::EscapeControls(r->file_name),
                                 base::Count(r->used, "number", "numbers"), r->annulled);
  if (!r->awaiting_verdict.empty()) {
    out += base::Format("  %d CFE counted as issued without DGI's verdict yet\n", r->awaiting_verdict.size());
  }
  (void)w.Write(out);
}

// ---- report send ----

RunOutcome RunReportSend(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  auto run = openForDGI(ctx, inv, streams);
  if (!run) return {nullptr, run.error()};
  const std::string date = inv.StringFlag("date");
  // A report not yet answered that no longer lists the day as the ledger
  // has it (built before the day was over) would tell DGI something false.
  auto latest = run->book->LatestReport(ctx, date);
  // Only the day's latest report is checked, and only while it has no answer.
  if (!latest) return {nullptr, ledgerError(latest.error())};
  // An empty Status means DGI's answer to that report is not on record.
  if (*latest && (*latest)->Status.empty()) {
    auto outdated = run->book->LatestReportOutdated(ctx, date);
    if (!outdated) return {nullptr, ledgerError(outdated.error())};
    if (*outdated) {
      return {nullptr,
              Fail("report_invalid",
                   base::Format("report %d of %s no longer lists the day's numbers as the ledger has them: it was "
                                "built before the day's last CFE or annulments",
                                (*latest)->Sequence, date),
                   base::Format("run tesk-server report build --date %s, which builds it again with the same "
                                "sequence, then tesk-server report send",
                                base::ShellWord(date)))};
    }
  }
  const dgi::Client client = dgiClient(run->env, run->creds);
  const relay::ClientDGI dgi(client);
  // The sender lock from `run` is still held, so no other run sends for this ledger while this
  // report goes out.
  auto sent = relay::SendReport(ctx, *run->book, dgi, date, inv.deps->now(), dgiRecord(inv, streams));
  // An unrecorded answer gets the hint to run the same command again.
  if (!sent) return {nullptr, dgiSendError(sent.error())};

  auto result = std::make_shared<ReportSendResult>();
  result->date = date;
  result->sequence = sent->Sequence;
  result->environment = run->env.name;
  result->status = sent->Receipt.Status;
  result->received = sent->Receipt.Received();
  result->repeated = sent->Repeated;
  result->reception_id = sent->Receipt.ReceptionID;
  result->rejections = rejectionResults(sent->Receipt.Rejections);
  // A report DGI received ends without failure; any other status is a rejection that still returns
  // the filled result.
  if (result->received) return {result, std::nullopt};
  return {result, Fail("dgi_rejected",
                       base::Format("DGI rejected report %d of %s with status %s", result->sequence, date,
                                    result->status),
                       "fix what the rejection codes in data say, then run tesk-server report build and tesk-server "
                       "report send again")};
}

void WriteReportSend(Writer& w, const Record& result) {
  // A record of another type writes nothing.
  const auto* r = dynamic_cast<const ReportSendResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("report %d of %s: DGI %s answered %s%s\n", r->sequence, base::EscapeControls(r->date),
                             base::EscapeControls(r->environment), base::EscapeControls(r->status),
                             r->repeated ? kAnsweredBefore : ""));
  // The rejections follow the report line, indented two spaces.
  writeRejections(w, "  ", r->rejections);
}

}  // namespace tesk::cli
