// The exchange outbox: what this emisor owes other electronic emisores,
// one row per document (the ACKSobre and ACKCFE that answer the sobres
// they sent, the sobres of CFE to receptors), each signed and complete when
// queued. This header has the records of the rows due a try and of each
// try, of the sobres queued for receptors and of a receptor's answer to
// one, and the helpers the mail reports run inside their write. The Ledger
// methods (DueOutbox, MarkAnswerUnderWay, UnmarkAnswer, RecordAnswerAttempt,
// RecordMailReport, SkipOutbound,
// QueueSobre, SentSobre, RecordAck) are declared in ledger.hpp. Every time
// of these tables is in the alertTime form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/duties/duties.hpp"
#include "internal/exchange/acks.hpp"
#include "internal/ledger/deliveries.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// An outbox row due a try.
struct OutboxItem {
  int64_t ID = 0;
  std::string Kind;        // "envelope_ack", "cfe_ack" or "sobre"
  int64_t EnvelopeID = 0;  // the answered sobre; 0 for a sobre
  std::string PartnerRUC;
  std::string XML;
  std::string FileName;
  int64_t Attempts = 0;  // failed so far
  std::string Channel;   // how the answered sobre came: "ws" or "mail"; "ws" for a sobre
  // The From of the answered sobre's mail, given only when that sobre was
  // stored "AS" (it passed its signature and PKI checks): a sobre that did
  // not could name any RUC, and its sender's address is no place to mail a
  // signed answer to. Empty otherwise.
  std::string SenderMail;

  bool operator==(const OutboxItem&) const = default;
};

// One try of an outbox row.
struct AnswerAttempt {
  std::string SentTo;     // the service URL or "mailto:" and the address; empty when nothing was sent
  std::string Reply;      // the partner's reply as text; empty when none
  std::string Failure;    // empty when the try succeeded
  bool GivenUp = false;   // the failure gives the row up for good
  // The failure is the mail service's, not the row's: recorded as tried,
  // counted as no attempt.
  bool Uncounted = false;
  std::string MessageID;  // the mailer's id of a mail that went out
  // The alert that tells of the give-up, recorded with it.
  std::optional<duties::Alert> GiveUpAlert;

  bool operator==(const AnswerAttempt&) const = default;
};

// The failure an outbox row shows while a try of it is under way: marked
// so before the document is handed over, it stays when the run ends before
// it records the answer (a kill, a full disk), and the row then waits its
// time like a try that failed, counted as none.
inline constexpr std::string_view kAnswerUnderWay =
    "it may have gone: the run that sent it ended before it recorded the answer";

// An outbox row marked as under way, with what it held before the mark.
struct OutboxMark {
  int64_t ID = 0;
  std::string At;  // the mark's tried_at, in the alertTime form
  std::optional<std::string> TriedAt, Failure, SentTo;  // as before the mark
};

// A sobre queued for a receptor: its Idemisor (the outbox row's id) and
// file name.
struct QueuedSobre {
  int64_t ID = 0;
  std::string FileName;

  bool operator==(const QueuedSobre&) const = default;
};

// A receptor's answer to one of our sobres, as RecordAck takes it.
struct ReceivedAck {
  exchange::Ack Ack;
  std::string XML;      // the answer as received
  std::string Channel;  // "ws" or "mail"
  base::Time At;
  std::vector<duties::Alert> Alerts;
  // The alerts it settles: those still unmailed are resolved unmailed,
  // those already told are marked settled.
  std::vector<duties::AlertName> Settles;
};

// What RecordAck did with a receptor's answer.
struct AckRecorded {
  bool Replayed = false;  // the same answer was on record; nothing was written
  // The alerts recorded: none for a replay, nor for an ACKSobre "BS" about
  // a sobre the receptor had received ("AS"), which stays received, unless
  // the BS says the receptor holds another sobre under this number (S20).
  std::vector<duties::Alert> Alerts;
};

// The mail report `report` on the outbox mail `messageID`, recorded inside
// the open write `tx` with its alert under "mail-events": a bounce once per
// mail, a complaint each time. ErrNoSuchMail wrapped with the id when no
// outbox mail has it; "mail report of kind %q" for another kind. Gives
// whether something was recorded.
base::Result<bool> recordExchangeReport(const base::Context& ctx, sys::Tx& tx, std::string_view messageID,
                                        const MailReport& report, base::Time now);

// The CFE of outbox sobre `id` named in Spanish: "el comprobante e-Factura
// A-1", "los comprobantes e-Factura A-1, e-Factura A-2 y e-Factura A-3",
// or "los comprobantes del sobre %d" when none is on record.
base::Result<std::string> sobreCFENames(const base::Context& ctx, sys::Querier& q, int64_t id);

}  // namespace tesk::ledger
