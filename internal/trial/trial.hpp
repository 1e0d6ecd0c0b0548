// DGI's certification test, the Prueba de Testing: DGI must receive at least
// 50 CFE of each type of the minimum combo, all signed on one day, and then
// that day's daily report. This package makes the fictitious sales of each
// round (Plan: the originals, e-Tickets and e-Facturas; then their credit and
// debit notes, which reference originals DGI received) and judges a test day
// (Assess: what is missing and which step comes next). It is pure: the
// testing commands take its inputs from the ledger and issue its sales.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::trial {

// The minimum combo, in this order: e-Ticket, its credit and debit notes,
// e-Factura, its credit and debit notes.
inline constexpr std::array<cfe::Type, 6> combo = {cfe::ETicket,  cfe::ETicketCreditNote,  cfe::ETicketDebitNote,
                                                   cfe::EFactura, cfe::EFacturaCreditNote, cfe::EFacturaDebitNote};
// The CFE of each combo type DGI must have received on the test day.
inline constexpr int64_t MinimumReceived = 50;
// The test sales of each type a round issues unless told otherwise; the
// margin over 50 covers rejections.
inline constexpr int64_t DefaultCount = 55;

// Who the test e-Facturas and their notes are made out to unless told
// otherwise: DGI itself, with its public data.
cfe::Receiver DefaultReceiver();

// "originals" or "notes".
using Round = std::string;

// One generated test sale: the idempotency key it is issued under, and the
// sale without series and number (the ledger numbers it).
struct Sale {
  std::string Key;
  cfe::Document Document;
};

// An original DGI received, which a note may reference.
struct Original {
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;  // AAAA-MM-DD
};

// The error of a round of notes for which no original of type `Type` (101
// or 111) was received: "DGI has received no <type> to reference". Found
// with base::As through any wrapping.
struct NothingReceivedError : base::ErrorDetail {
  cfe::Type Type;
  explicit NothingReceivedError(cfe::Type type) : Type(type) {}
  std::string Error() const;
};

// The counts of the CFE of one type signed on the test day.
struct Tally {
  cfe::Type Type;
  int64_t Received = 0;  // a verdict that is not a rejection
  int64_t Rejected = 0;
  int64_t Awaiting = 0;  // in a sobre DGI did not reject, without verdict
  int64_t ToSend = 0;    // must go to DGI and no sobre DGI did not reject carries it
};

// What is known of the test day.
struct Day {
  std::vector<Tally> Tallies;  // any types, any order
  int64_t EnvelopesToSend = 0;   // sobres without DGI's receipt
  int64_t AwaitingVerdicts = 0;  // sobres DGI received whose CFE lack verdicts
  bool ReportBuilt = false;
  std::string ReportStatus;  // of the latest report: "" unanswered, "BR" rejected, "AR" received
};

struct TypeStatus : Tally {
  int64_t Missing = 0;  // max(0, 50 - Received)
};

// The next thing to do.
enum Step : int {
  StepBuildEnvelopes = 0,
  StepSendEnvelopes = 1,
  StepFetchVerdicts = 2,
  StepIssueOriginals = 3,
  StepIssueNotes = 4,
  StepBuildReport = 5,
  StepSendReport = 6,
  StepProcessReport = 7,
};

struct Status {
  std::vector<TypeStatus> Types;  // the six combo types, in combo order
  bool Passed = false;            // Next is StepProcessReport
  Step Next = StepIssueOriginals;
};

// The sales of `round` on `date` (AAAA-MM-DD), `count` (1 or more) of each
// type, in batches of one type each: round "originals" the e-Tickets then
// the e-Facturas; round "notes" the notes 102, 103, 112 and 113 referencing
// the originals of `received` of their family, in the order given (a
// NothingReceivedError when a family has none, and no batch at all). Any
// other round is an error. The e-Facturas and their notes go to `receiver`.
base::Result<std::vector<std::vector<Sale>>> Plan(std::string_view round, std::string_view date, int64_t count,
                                                  const std::vector<Original>& received, cfe::Receiver receiver);

// The e-Tickets (101) or e-Facturas (111) of round "originals".
base::Result<std::vector<Sale>> Originals(cfe::Type type, std::string_view date, int64_t count,
                                          const cfe::Receiver& receiver);

// The notes of `type` (102, 103, 112 or 113), cycling through `originals`,
// which must all be of the note's family and not be empty.
base::Result<std::vector<Sale>> Notes(cfe::Type type, std::string_view date, int64_t count,
                                      const std::vector<Original>& originals, const cfe::Receiver& receiver);

// How far the test day has come and the step that comes next.
Status Assess(const Day& day);

// The key of the sale of ordinal `n` (from 1) of `type` on `date`:
// "prueba-<date>-<type>-<n, at least three digits>".
std::string key(std::string_view date, cfe::Type type, int64_t n);

}  // namespace tesk::trial
