// The three calls a ledger makes to DGI's web services: send a sobre, ask
// for the verdicts of a sobre DGI received, and send the latest daily report
// of a date. Each refuses a dry-run ledger and a DGI client of another
// environment first, never sends what already has an answer on record,
// records DGI's answer in the ledger, and wraps every failure of the DGI
// call around ErrDGIUnavailable, so that the scheduled run can tell a DGI
// that did not answer from every other failure; but a call DGI refused (a
// SOAP client fault) is ErrDGIRefused, which no waiting mends. DGI is reached through the
// small interface DGI, which dgi::Client fills through ClientDGI and tests
// fill with a fake. One call at a time per ledger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/dgi/client.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sys/record_after_send.hpp"

namespace tesk::relay {

inline constexpr base::Sentinel ErrDGIUnavailable{"no answer from DGI"};
inline constexpr base::Sentinel ErrDryRun{"cannot talk to DGI in a dry run"};
inline constexpr base::Sentinel ErrOtherEnvironment{"the ledger belongs to another DGI environment"};
// DGI refused the call itself with a SOAP client fault (its WS-Security
// signature, the certificate, the request's form): DGI took nothing, and
// the same call is refused until its cause is mended. Not ErrDGIUnavailable:
// nothing is recorded as unanswered, and a sync sends DGI no more sobres,
// verdict queries or reports after it.
inline constexpr base::Sentinel ErrDGIRefused{"DGI refused the call"};
// DGI answered about another emisor's sobre or report than the one sent.
// Such an answer is no answer: it is recorded nowhere, and the error also
// wraps ErrDGIUnavailable, so the sobre or report is sent again later.
inline constexpr base::Sentinel ErrOtherAnswer{"DGI's answer is not for what was sent"};
// Whether a failed call never reached DGI through no doing of DGI's:
// libcurl is missing here, or the certificate that answered is refused.
// Such a failure is no silence of DGI's to wait out: it is not kept as an
// unanswered call, and it ends a sync.
bool NeverReached(const base::Error& err);
// DGI's answer to the query made with a reception number entered by hand
// is about another sobre, or does not fit the sobre it is entered for.
inline constexpr base::Sentinel ErrNotThisSobre{"DGI's answer for the reception number is not about this sobre"};
// DGI refuses the reception number or token entered by hand (the token is
// malformed, or another number's or RUC's): asking again cannot change it.
inline constexpr base::Sentinel ErrReceptionRefused{"DGI refuses the reception number and token"};
// DGI has not judged the sobre of the reception number entered by hand yet,
// so its answer cannot be checked against the sobre.
inline constexpr base::Sentinel ErrStillProcessing{"DGI is still processing the sobre"};

// A sobre or report was not posted to DGI: the disk holding the ledger has
// too little room left for DGI's answer (sys::RoomToRecord), whose fault the
// error carries.
inline constexpr base::Sentinel ErrNotPosted{"not posted to DGI"};
// DGI answered a sobre or a report, but its answer could not be written to
// the ledger. The error names the answer (the status, DGI's reception number
// and token) and carries it (UnrecordedEnvelope, UnrecordedReport).
inline constexpr base::Sentinel ErrAnswerUnrecorded{"its answer could not be recorded"};

// The calls of DGI's client that the ledger makes, for one DGI environment
// and the emisor's credentials. Each answers what DGI said, or the error of
// the call, whatever its cause.
class DGI {
 public:
  virtual ~DGI() = default;
  virtual const dgi::Environment& Environment() const = 0;
  virtual base::Result<dgi::EnvelopeReceipt> SendEnvelope(const base::Context& ctx,
                                                          std::string_view envelope) const = 0;
  virtual base::Result<dgi::EnvelopeStates> QueryEnvelope(const base::Context& ctx, int64_t reception_id,
                                                          std::string_view token) const = 0;
  virtual base::Result<dgi::ReportReceipt> SendReport(const base::Context& ctx, std::string_view report) const = 0;
};

// DGI through `client`, which must outlive it.
class ClientDGI final : public DGI {
 public:
  explicit ClientDGI(const dgi::Client& client) : client_(client) {}
  const dgi::Environment& Environment() const override { return client_.Environment(); }
  base::Result<dgi::EnvelopeReceipt> SendEnvelope(const base::Context& ctx, std::string_view envelope) const override {
    return client_.SendEnvelope(ctx, envelope);
  }
  base::Result<dgi::EnvelopeStates> QueryEnvelope(const base::Context& ctx, int64_t reception_id,
                                                  std::string_view token) const override {
    return client_.QueryEnvelope(ctx, reception_id, token);
  }
  base::Result<dgi::ReportReceipt> SendReport(const base::Context& ctx, std::string_view report) const override {
    return client_.SendReport(ctx, report);
  }

 private:
  const dgi::Client& client_;
};

// The outcome of sending one sobre.
struct SentEnvelope {
  ledger::EnvelopeReceipt Receipt;  // the one on record, or the one DGI just gave
  bool Repeated = false;            // it was on record; nothing was sent
  // DGI says it already has the sobre (a rejection coded "S08"): its first
  // answer was lost. This answer is not recorded as a receipt.
  bool AnswerLost = false;
};

// The outcome of asking for a sobre's verdicts.
struct QueriedEnvelope {
  std::vector<ledger::Verdict> Verdicts;  // every verdict from the sobre, in sobre order
  bool Processing = false;                // DGI has not judged it yet; nothing recorded
  // The alerts raised with what was recorded (cfe_rejected for each
  // rejection recorded now), in the same write.
  std::vector<ledger::Alert> Raised;
};

// The outcome of sending one daily report.
struct SentReport {
  int64_t ID = 0;  // the report's row
  int Sequence = 0;
  ledger::ReportReceipt Receipt;  // the one on record, or the one DGI just gave
  bool Repeated = false;          // it was on record; nothing was sent
};

// DGI's answer to sobre ID that could not be recorded, beside the failure
// (ErrAnswerUnrecorded): what SendEnvelope would have given.
struct UnrecordedEnvelope final : base::ErrorDetail {
  int64_t ID = 0;
  SentEnvelope Sent;
};

// DGI's answer to the report of Date that could not be recorded, beside
// the failure (ErrAnswerUnrecorded): what SendReport would have given.
struct UnrecordedReport final : base::ErrorDetail {
  std::string Date;
  SentReport Sent;
};

// The command that enters DGI's `receipt` of sobre `id` by hand, when the
// ledger lost it: DGI received the sobre and gave a reception number and a
// token; "" for any other answer, which the next posting asks for again.
std::string EnterReceiptCommand(int64_t id, const ledger::EnvelopeReceipt& receipt);

// `err`, which ended a run's posts to DGI (ErrNotPosted,
// ErrAnswerUnrecorded), naming the sobres and reports the run posted before
// it, whose answers are on record (`posted`: "sobre 3", "report 1 of
// 2026-03-02"); any other error as it is.
base::Error PostedBefore(const base::Error& err, const std::vector<std::string>& posted);

// Whether `book` may reach DGI through `client`: ErrDryRun itself for a
// dry run (before anything is read); ErrOtherEnvironment, naming both, when
// the ledger belongs to another environment than the client's.
base::Status checkReach(const base::Context& ctx, const ledger::Ledger& book, const DGI& client);

// Sends sobre `id` to DGI and records DGI's receipt at `now`. A receipt on
// record is given back as Repeated without a call. Nothing is posted while
// the disk holding `record.file` has too little room to record the answer
// (ErrNotPosted, with the disk's fault). DGI's receipt is written whatever
// stops the run once it came, waiting for as long as another writer holds
// the ledger (sys::RecordAfterSend), which is said once on `record.say`
// with a line of its own naming the sobre, DGI's reception number and token
// and the command that enters them; a receipt that still cannot be written
// fails with ErrAnswerUnrecorded, naming them, with the answer beside it
// (UnrecordedEnvelope); an answer with "S08" is
// given back as AnswerLost and recorded only as the sobre's mark
// (RecordEnvelopeKnown), never as its receipt. A failed call wraps
// ErrDGIUnavailable and the client's error: "sobre %d: no answer from DGI: %s";
// so does an answer naming another emisor or sobre (ErrOtherAnswer). Such a
// failure is recorded as the posting's (RecordUnanswered), unless the call
// never reached DGI (NeverReached: sys::ErrNoHTTPClient,
// sys::ErrCertificateRefused), which reads "sobre %d: the call did not reach
// DGI: %s" instead; DGI's answer forgets the sobre's failures
// (ClearUnanswered). A SOAP client fault is ErrDGIRefused instead, "sobre
// %d: DGI refused the call: %s", and records nothing.
// ErrNoSuchEnvelope for a number not on record.
base::Result<SentEnvelope> SendEnvelope(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                        int64_t id, base::Time now, const sys::RecordWait& record = {});

// Asks DGI for the verdicts of sobre `id`, which DGI must have received
// with a token to ask with (ErrNoSuchEnvelope otherwise), records them at `now` and gives every
// verdict from the sobre. A sobre DGI is still judging gives Processing.
// Only an answer about this sobre counts: its emisor's RUC, its number and
// its count of CFE; one about another is ErrOtherAnswer. Failed calls as
// SendEnvelope's, and recorded or forgotten as its are, at the query's
// step; verdicts of this sobre that do not fit its CFE fail the call
// (ErrVerdictsMismatch), record none, and set the sobre aside: its
// envelope_set_aside alert is raised at once, by whichever road asked.
base::Result<QueriedEnvelope> QueryEnvelope(const base::Context& ctx, const ledger::Ledger& book,
                                            const DGI& client, int64_t id, base::Time now);

// Enters by hand DGI's reception number of sobre `id`, whose first answer
// DGI lost or the ledger could not record (the latter with its token), as
// `receipt` gives it, at `now`; the ledger's checks
// (CanEnterEnvelopeReceipt) come before any call. Without a token the
// receipt is recorded as it is and nothing is asked. With one, DGI is asked
// first, and the receipt is recorded with the verdicts only when DGI's
// answer is about this sobre: its emisor's RUC and number, its count of CFE
// and each CFE at its position (ErrNotThisSobre, naming what the answer is
// about, otherwise); gives every verdict from the sobre. A token or number
// DGI refuses is ErrReceptionRefused, naming DGI's code and words; a sobre
// DGI is still judging is ErrStillProcessing; a failed call wraps
// ErrDGIUnavailable. Nothing is recorded on any failure; an entry forgets
// the sobre's failures (ClearUnanswered).
base::Result<QueriedEnvelope> EnterEnvelopeReceipt(const base::Context& ctx, const ledger::Ledger& book,
                                                   const DGI& client, int64_t id, const ledger::HandReceipt& receipt,
                                                   base::Time now);

// Sends the latest report of `date` to DGI and records DGI's receipt at
// `now`. A receipt on record is given back as Repeated without a call.
// The room before the post and the record after DGI's answer are as
// SendEnvelope's, the line said while it waits naming the report and DGI's
// reception number; a receipt that cannot be written fails with
// ErrAnswerUnrecorded beside the answer (UnrecordedReport), and the next
// call sends the report again.
// ErrNoReport for a date without reports; a failed call wraps
// ErrDGIUnavailable: "report %d of %s: no answer from DGI: %s" (or "the call
// did not reach DGI", as SendEnvelope's), and so does
// an answer naming another emisor (ErrOtherAnswer); a refused one is
// ErrDGIRefused, as SendEnvelope's.
base::Result<SentReport> SendReport(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                    std::string_view date, base::Time now, const sys::RecordWait& record = {});

}  // namespace tesk::relay
