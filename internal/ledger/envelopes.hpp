// Sobres to DGI as the ledger keeps them: which CFE still need one, how
// they are packed into numbered sobres within DGI's limits, DGI's receipt
// of each sobre and its verdict on each CFE, recorded by the CFE's place in
// the sobre. The records and named errors live here; the operations are
// methods of Ledger (ledger.hpp). Package relay makes the calls to DGI
// whose answers these record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/types.hpp"
#include "internal/ledger/issued.hpp"

namespace tesk::ledger {

// A CFE alone too large for a sobre, or a sobre the sobre builder refuses.
inline constexpr base::Sentinel ErrEnvelopeInvalid{"cannot make a sobre DGI would accept"};
// A sobre number not on record, or a sobre without the receipt a call needs.
inline constexpr base::Sentinel ErrNoSuchEnvelope{"no such sobre"};
// DGI's verdicts name a position the sobre does not have, or another CFE
// than the one at a position. The error's text is the one that says which.
inline constexpr base::Sentinel ErrVerdictsMismatch{"DGI's verdicts do not fit the sobre"};
// A receipt entered by hand for a sobre that already has one, or that DGI
// never said it already had (no S08 answer on record).
inline constexpr base::Sentinel ErrNotAnswerLost{"the sobre is not one whose first answer DGI lost"};
// A reception number entered by hand that another sobre's receipt holds.
inline constexpr base::Sentinel ErrReceptionTaken{"the reception number is another sobre's"};

// The byte budget of one sobre before the certificate is counted: DGI's
// 2,000,000 bytes less 2,048 for the caratula. Each CFE takes its signed
// XML's length plus one (its line end), and the certificate twice its DER
// length (base64 and margin).
inline constexpr int64_t envelopeBudget = 1'997'952;

// A sobre just built. The sobre itself is only on record: EnvelopeXML
// reads it back.
struct Envelope {
  int64_t ID = 0;        // its number (Idemisor) and row in envelopes
  std::string FileName;  // "Sob_<RUC>_<AAAAMMDD>_<ID>.xml"
  int64_t Size = 0;      // the sobre's length in bytes
  std::vector<CFERef> CFE;  // in sobre order, position 1 first
};

// DGI's receipt (ACKSobre) of one sobre.
struct EnvelopeReceipt {
  std::string Status;  // "AS" received, "BS" rejected whole, as DGI wrote it
  std::vector<Rejection> Rejections;  // in DGI's order
  int64_t ReceptionID = 0;            // 0 when DGI gave none
  std::string Token;                  // for the verdicts' query; empty when none
  // When DGI said the verdicts may be asked for, with the offset DGI wrote
  // it in; the zero instant when DGI gave none. Kept to the second.
  base::ParsedTime QueryAfter{};
  // The ACKSobre exactly as received; empty for a receipt entered by hand,
  // for which DGI's answer never came.
  std::string Ack;
  // Who entered the receipt by hand ("operator:<name>"); empty for DGI's.
  std::string EnteredBy;

  bool Received() const { return Status == "AS"; }
};

// The CFE waiting for a sobre that another certificate than the one at
// hand signed: a sobre carries only CFE of its own certificate.
struct WaitingCertificate {
  std::string Serial;    // the certificate's serial number, in decimal
  int64_t CFECount = 0;  // how many CFE it signed that wait
  CFERef First;          // the first of them, by id
};

// A sobre DGI says it already has, though no answer of DGI's is on record
// for it (its first answer was lost): when DGI first and last said so.
struct KnownEnvelope {
  base::Time FirstAt{};
  base::Time LastAt{};
  int64_t Answers = 0;  // how many times DGI said so
};

// DGI's reception number of a sobre whose first answer it lost, as an
// operator enters it by hand.
struct HandReceipt {
  int64_t ReceptionID = 0;
  std::string Token;  // empty when entered without; DGI cannot then be asked
  std::string By;     // who enters it ("operator:<name>")
};

// A receipt entered by hand without its token, of a sobre still awaiting
// verdicts.
struct ReceiptWithoutToken {
  int64_t EnvelopeID = 0;
  int64_t ReceptionID = 0;

  bool operator==(const ReceiptWithoutToken&) const = default;
};

// The two steps of a sobre's road that DGI answers: its posting, and the
// query for its verdicts.
inline constexpr std::string_view kStepSend = "send";
inline constexpr std::string_view kStepQuery = "query";

// A sobre whose posting or verdict query has had no usable answer from DGI
// since FirstAt: every call failed, or answered about another sobre.
struct UnansweredEnvelope {
  int64_t EnvelopeID = 0;
  std::string Step;  // kStepSend or kStepQuery
  base::Time FirstAt{};
  base::Time LastAt{};
  int64_t Failures = 0;
  std::string LastError;  // what the last failure said
  // The sobres of a higher number waiting at the same step: a run stops
  // sending, or asking, at the first sobre DGI does not answer.
  int64_t Behind = 0;
};

// A sobre DGI received some of whose CFE have no verdict yet.
struct AwaitingVerdict {
  int64_t EnvelopeID = 0;
  int CFECount = 0;            // its CFE without a verdict (from any sobre)
  base::Time QueryAfter{};     // zero when the receipt names none

  bool operator==(const AwaitingVerdict&) const = default;
};

// One verdict as DGI's ACKCFE gives it.
struct VerdictAt {
  int Ordinal = 0;  // the CFE's position in the sobre, from 1
  cfe::Type Type;   // 0 when DGI's answer names none
  std::string Series;
  int64_t Number = 0;
  std::string Status;  // "AE", "BE", "CE" or "FE"
  std::vector<Rejection> Rejections;
};

// DGI's answer to the query made with a hand receipt's number and token.
struct HandAnswer {
  int64_t CFECount = 0;  // how many CFE DGI counts in the sobre
  std::vector<VerdictAt> Verdicts;
  std::string Ack;  // the answer exactly as received
};

// A CFE on record with DGI's verdict on it; "BE" is a rejection.
struct Verdict : CFERef {
  std::string Status;
  std::vector<Rejection> Rejections;

  bool operator==(const Verdict&) const = default;
};

}  // namespace tesk::ledger
