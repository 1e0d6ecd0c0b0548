// The exchange with other electronic emisores, from the scheduled run and
// the mail inbox: the sobres of the CFE DGI accepted queued for receptors
// that are electronic emisores (QueueSobres), the exchange outbox delivered
// by web service or mail with its give-up rules (SendOutbox), and a
// receptor's answer judged against the sobre it names and recorded
// (TakeAck). One ledger at a time; every write is its own transaction, so a
// run that stops midway keeps what it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/duties/exchange.hpp"
#include "internal/exchange/acks.hpp"
#include "internal/exchange/service.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/relay/outside.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/record_after_send.hpp"

namespace tesk::relay {

// How long after a failed try an outbox row is due again.
inline constexpr base::Duration OutboxRetryAfter = std::chrono::minutes(50);

// How an entry of OutboxRun::Unavailable about the mail service begins:
// a mail it did not take, due again on the next run; or one that may have
// gone, held OutboxRetryAfter before it goes again.
inline constexpr std::string_view kExchangeMailUnavailable = "exchange mail: ";
inline constexpr std::string_view kExchangeMailMayHaveGone = "exchange mail that may have gone: ";

// What one outbox run did.
struct OutboxRun {
  int64_t Sent = 0;            // answers sent
  int64_t Failed = 0;          // answers that failed and stay
  int64_t SobresSent = 0;
  int64_t SobresFailed = 0;
  int64_t SobresWithheld = 0;  // sobres given up because the ledger is of DGI's testing environment
  std::vector<std::string> Unavailable;  // what could not be asked
  std::vector<ledger::Alert> Alerts;     // as recorded under "outbox"
  // The look-up of DGI's list that DGI refused (ErrDGIRefused), also
  // listed in Unavailable; empty when none.
  std::vector<base::Error> Refused;
};

// Delivers the outbox rows of `book` that are due at `now`, each tried at
// most once: partners looked up once per run, a row given up when the
// partner rejects it or at its 24th failed try, the later answers of a
// received sobre held back after one of them fails, a destination that
// failed not tried again, sobres withheld when `test` (a ledger of DGI's
// testing environment). `postman` is null when mail is not set up where the
// run is. A mail the service did not take for its own or the account's
// reason (ErrMailService) counts no try against its row, gives nothing up,
// is listed in Unavailable and ends the mailing for the run; web service
// tries go on. A sobre whose receipt ("AS") is on record is delivered and
// never tried again. Each row's try is recorded in one write with the
// alert of its give-up, so a run stopped at any point (a failed look-up of
// DGI's list, listed in Unavailable and ending the loop; a failing ledger
// write, returned; a cancelled context) leaves every give-up beside its
// alert.
// Each document is marked as under way (MarkAnswerUnderWay) before it is
// handed over, and not handed over when the mark cannot be written, nor
// while the disk holding wait's file (the ledger's) lacks the room of its
// record (sys::RoomToRecord); a document that surely did not leave (a mail
// not sent, the run stopped before the hand-over) has its mark taken away,
// or held when that fails.
// A try that reached the partner or may have (a reply, a mail that left)
// is recorded though the context ended meanwhile, and while another writer
// holds the ledger, which `wait` tells once (its file and say; the message
// is set per document); the run then ends, naming it. When that record
// fails the mark stays, so the document waits OutboxRetryAfter, and the
// error names every document of the run that went. ErrDryRun for a dry run.
base::Result<OutboxRun> SendOutbox(const base::Context& ctx, const ledger::Ledger& book, const Directory& directory,
                                   const Courier& courier, const Postman* postman, bool test, base::Time now,
                                   const sys::RecordWait& wait = {});

// "%d %s" of the reply's code and description, then " (detail)" when there
// is a detail.
std::string describeReply(const exchange::Reply& reply);

// What one queuing of sobres did.
struct QueueRun {
  int64_t Built = 0;    // sobres queued
  int64_t Skipped = 0;  // CFE that got a skip
  std::vector<std::string> Unavailable;  // look-ups of DGI's list that failed
  std::vector<ledger::Alert> Alerts;     // as recorded under "outbox"
  // The look-ups of DGI's list that DGI refused (ErrDGIRefused), each also
  // listed in Unavailable.
  std::vector<base::Error> Refused;
};

// Queues the sobres of the CFE DGI accepted that never went toward their
// receptor, signed under `certificate`: each receptor's RUC looked up once
// (none when `test`), the plan of duties::PlanSobres, its skips recorded,
// and a sobre the builder refuses set aside as "unsendable" with its alert
// in the same write.
// A RUC that could not be looked up waits for the next run. ErrDryRun for a
// dry run; other failures end the run with the sobres queued so far kept.
base::Result<QueueRun> QueueSobres(const base::Context& ctx, const ledger::Ledger& book, const Directory& directory,
                                   const sign::X509Certificate& certificate, bool test, base::Time now);

// What became of a receptor's answer.
struct AckTaken {
  std::string Refusal;  // why it does not answer our sobre; empty when taken
  int64_t SobreID = 0;  // the sobre it names
  bool Replayed = false;  // the same answer was on record
  // Raised; empty when refused or replayed, and for an ACKSobre "BS" about
  // a sobre the receptor had received.
  std::vector<duties::Alert> Alerts;
};

// Judges the answer `ack` (read from `xml`, come by `channel`) against the
// sobre it names and records it at `now` with its alerts, resolving the
// unmailed rejections it settles. A refused answer records nothing.
base::Result<AckTaken> TakeAck(const base::Context& ctx, const ledger::Ledger& book, const exchange::Ack& ack,
                               std::string_view xml, std::string_view channel, base::Time now);

}  // namespace tesk::relay
