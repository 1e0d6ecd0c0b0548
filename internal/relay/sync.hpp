// One scheduled run of one ledger: in a fixed order, everything that time
// and DGI's answers make due. It annuls the unused numbers of expired CAEs,
// records the central bank's rates, packs and sends the sobres DGI must
// receive, asks for the verdicts whose time has come, builds and sends the
// daily reports DGI has not accepted, accepts the received CFE whose time to
// answer ran out, and records what needs people's attention as alerts. The
// run keeps no state: the ledger says what is due, so running it again does
// nothing twice. An outside call that gets no answer is listed and left for
// the next run; nothing is retried within a run. A sobre whose posting or
// verdict query gets no usable answer for a day raises envelope_unanswered
// until DGI answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/duties/duties.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/relay/outside.hpp"
#include "internal/relay/relay.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::relay {

inline constexpr base::Sentinel ErrProfileIncomplete{"the emisor's profile is incomplete"};

// How long after DGI last said it already has a sobre (S08) the run posts
// it again: once a day, in case DGI has since found its answer.
inline constexpr base::Duration knownRepost = std::chrono::hours(24);

// Whether a sobre DGI said it already has (`known`, none when DGI never
// said so) waits at `now` for its next posting.
inline bool RepostWaits(const std::optional<ledger::KnownEnvelope>& known, base::Time now) {
  return known && now - known->LastAt < knownRepost;
}

// How long a sobre's posting or verdict query may go without a usable
// answer from DGI before the run raises envelope_unanswered for it.
inline constexpr base::Duration unansweredAlertAfter = std::chrono::hours(24);

struct SyncOptions {
  base::Time Now{};                   // the run's time: every comparison, stamp and signing time
  base::Duration WarnBefore{0};       // how long before a report's deadline it is urgent; not negative
  const RateSource* Rates = nullptr;  // none: the run skips the exchange rates
  // The ledger's file, whose disk must have room for DGI's answer before a
  // sobre or report is posted, and where to say that the record of an
  // answer waits for another writer (SendEnvelope, SendReport).
  sys::RecordWait Record;
};

// How an unanswered call of the central bank for its rates begins in
// SyncResult's Unavailable; the other entries are DGI's.
inline constexpr std::string_view kBCURatesUnavailable = "BCU rates: ";

// What one run did.
struct SyncResult {
  int64_t EnvelopesBuilt = 0;
  int64_t EnvelopesSent = 0;  // sobres whose receipt DGI gave in this run and that were recorded
  int64_t VerdictsNew = 0;
  std::vector<std::string> ReportsSent;  // days whose report DGI accepted in this run
  std::vector<ledger::Annulment> Annulled;
  std::vector<std::string> Unavailable;  // each outside call that got no answer, in order
  int64_t RatesRecorded = 0;
  int64_t Accepted = 0;  // received CFE accepted automatically
  // Every alert the run found, as recorded under "sync", with those raised
  // in the writes that recorded their facts (a CFE's rejection).
  std::vector<ledger::Alert> Alerts;
  // Each sobre and report the run posted to DGI whose answer is on record,
  // in order: "sobre 3", "report 1 of 2026-03-02".
  std::vector<std::string> Posted;
  // The first call DGI refused (ErrDGIRefused, naming the sobre or report);
  // the run sent DGI no more sobres, verdict queries or reports after it.
  // None when DGI refused nothing.
  std::optional<base::Error> Refused;
};

// One run on `book` (open for writing, not a dry run, of `client`'s
// environment) with the emisor's `creds`. Only a failing rate source and
// ErrDGIUnavailable are listed in Unavailable and let the run go on; every
// other failure ends it with that error and no result, keeping what earlier
// steps recorded with the alerts raised in the same writes (a rejected
// sobre, CFE or report, a sobre DGI already has, one set aside), but none
// of the alerts the run would record at its end. A sobre or report not
// posted for want of room on the ledger's disk (ErrNotPosted), or whose
// answer from DGI could not be recorded (ErrAnswerUnrecorded), ends the run
// so too, its error naming what the run posted before it. A call that never reached
// its service because libcurl is missing (sys::ErrNoHTTPClient), or one to
// DGI whose certificate is refused (sys::ErrCertificateRefused), is no
// silence and ends the run so too. A call DGI refused (ErrDGIRefused) is
// kept in Refused and ends the run's sobres, verdict queries and reports,
// which DGI would refuse alike (it refuses the certificate, the environment
// or the clock): the days are judged by what is on record, and the
// acceptances and alerts are done and recorded as in any run. The caller's
// run still asks DGI's padrón, which may answer, for the exchange's copies
// and answers (QueueSobres, SendOutbox), and tells every refusal once the
// rest of its run is done.
base::Result<SyncResult> Sync(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                              const sign::Credentials& creds, const SyncOptions& opts);

// The status one report day is judged by, and the alert its report raised.
struct dayReport {
  std::string Status;
  std::optional<duties::Alert> Alert;
};

// Brings the report of `date` (AAAA-MM-DD) to DGI when it needs to: an
// accepted report is left alone unless stale; a day without a report, or
// whose latest was rejected or went stale, gets a new one (none when held
// for verdicts or without an exchange rate); a report never answered is sent
// as it was built, unless the day's numbers changed since, when it is built
// again. A day DGI accepts is appended to result.ReportsSent, and a report
// posted to result.Posted; `record` is SendReport's.
base::Result<dayReport> syncReport(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                   const sign::Credentials& creds, std::string_view date, base::Time now,
                                   bool allowPending, SyncResult& result, const sys::RecordWait& record = {});

}  // namespace tesk::relay
