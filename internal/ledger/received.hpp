// The sobres other electronic emisores send this emisor, as the ledger keeps
// them, and this emisor's commercial answers to the CFE they carry: every
// sobre is stored exactly as it came (rejected ones too), the CFE of an
// accepted one row by row, and each answer (the ACKSobre of a sobre, the
// ACKCFE of one or more of its CFE) is queued, signed and named, in the
// exchange outbox that delivers it. The Ledger methods (ReceiveEnvelope,
// AnswerReceived, AcceptDue, ReceivedCFEs, UnansweredCFEs) are declared in
// ledger.hpp; the helpers here run on a querier or a caller's transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/types.hpp"
#include "internal/exchange/received.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrAnswered{"the CFE received already has its answer"};
inline constexpr base::Sentinel ErrNoSuchReceived{"no such CFE received on record"};

// The time a receptor has to answer a CFE, counted from its reception, and
// how long before its end the CFE still unanswered is accepted on its own.
// Durations, not calendar days.
inline constexpr base::Duration answerWithin = std::chrono::hours(20 * 24);
inline constexpr base::Duration acceptMargin = std::chrono::hours(2 * 24);

// A sobre as it came in, with the judgement of its reading.
struct ReceivedEnvelope {
  std::string XML;                            // exactly as received
  const exchange::Envelope* Envelope = nullptr;  // as read; nullptr when it could not be read
  std::vector<exchange::Rejection> Rejections;   // S codes of the judgement; empty when it passed
  base::Time At{};                            // when it was received
  const sign::Credentials* Credentials = nullptr;  // to sign the ACKSobre
  std::string Channel;                        // "ws" or "mail"; empty counts as "ws"
  std::string FileName;                       // the attachment's name; empty through the web service
  std::string SenderMail;                     // the From address of its mail; empty through the web service
};

// What ReceiveEnvelope did.
struct Inbound {
  int64_t ID = 0;       // this emisor's number for the sobre (its IDReceptor)
  std::string Status;   // "AS" received, "BS" rejected
  std::vector<exchange::Rejection> Rejections;  // the reasons its ACKSobre carries
  bool Replayed = false;  // the same sobre had been received before, whatever its fate; nothing written

  bool operator==(const Inbound&) const = default;
};

// A CFE received, with this emisor's answer and that answer's delivery.
struct ReceivedCFE {
  int64_t ID = 0;
  int64_t EnvelopeID = 0;
  int Ordinal = 0;
  std::string IssuerRUC, IssuerName;
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;    // AAAA-MM-DD
  base::Time SignedAt{};    // zero when the CFE gave none
  std::string Currency;     // empty when the CFE names none
  std::string Total;        // as written in the CFE
  base::Time ReceivedAt{};
  base::Time AnswerBy{};    // ReceivedAt + answerWithin
  base::Time AcceptsAt{};   // AnswerBy - acceptMargin: from then on AcceptDue accepts it
  std::string Answer;       // "AE", "BE", or empty while unanswered
  std::vector<exchange::Rejection> Rejections;
  std::string AnsweredBy;   // a user's mail, "operator:<name>" or "auto"; empty while unanswered
  base::Time AnsweredAt{};  // zero while unanswered
  base::Time AnswerSentAt{};  // zero until the ACKCFE went
  std::string AnswerFailure;  // the last failure of sending the ACKCFE
  bool AnswerGivenUp = false;
  std::string XML;          // the CFE as signed; only from received()

  bool operator==(const ReceivedCFE&) const = default;
};

// The received CFE of "inbound_cfes c" joined with their sobre "e", their
// answer "a" and its outbox row "o", filtered and ordered by `clause`
// ("WHERE ... ORDER BY ..."), without XML.
base::Result<std::vector<ReceivedCFE>> queryReceived(const base::Context& ctx, sys::Querier& q,
                                                     std::string_view clause, std::span<const sys::SqlArg> args = {});

// Received CFE `id` with its XML; ErrNoSuchReceived naming the id.
base::Result<ReceivedCFE> received(const base::Context& ctx, sys::Querier& q, int64_t id);

// Answers `cfes` (one or more CFE of one sobre, from queryReceived) in one
// ACKCFE queued in the outbox, signed with `creds` at `now` and named
// "ME_…": accepted ("AE") without `rejections`, else rejected ("BE") with
// them, each answer recorded as given by `by`.
base::Status answer(const base::Context& ctx, sys::Tx& tx, const std::vector<ReceivedCFE>& cfes,
                    const std::vector<exchange::Rejection>& rejections, std::string_view by,
                    const sign::Credentials& creds, base::Time now);

// The stored form of a list of exchange reasons ("[]" when empty), and the
// list read back ("null" reads as empty).
std::string exchangeRejectionsJSON(const std::vector<exchange::Rejection>& reasons);
base::Result<std::vector<exchange::Rejection>> readExchangeRejections(std::string_view json);

}  // namespace tesk::ledger
