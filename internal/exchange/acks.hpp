// Reading the answers that receptors send back for the sobres this emisor
// sent them (an ACKSobre, then an ACKCFE): the answer read and its
// signature verified, its signer checked with the national PKI, and the
// judgement whether it really answers a sobre of ours from the company it
// was sent to. The inbox runs CheckAck and JudgeAck; the relay records the
// verdicts. Pure but for the verifier's cache; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/types.hpp"
#include "internal/exchange/received.hpp"
#include "internal/pki/pki.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::exchange {

// One ACKCFE_Det of an ACKCFE.
struct AckedCFE {
  int64_t ordinal = 0;  // Nro_ordinal
  cfe::Type type;       // TipoCFE; 0 when missing or not a number
  std::string series;   // Serie, trimmed; may be empty
  int64_t number = 0;   // NroCFE; 0 when missing
  std::string status;   // Estado, trimmed: "AE" or "BE"
  std::vector<Rejection> rejections;  // from its MotivosRechazoCF
};

// An answer as read. Numbers that are not numbers read as 0.
struct Ack {
  std::string kind;          // "envelope_ack" (ACKSobre) or "cfe_ack" (ACKCFE)
  std::string receiver_ruc;  // RUCReceptor: the receptor that answers
  std::string issuer_ruc;    // RUCEmisor: the emisor whose sobre is answered
  int64_t response_id = 0;   // IDRespuesta
  int64_t issuer_id = 0;     // IDEmisor: the number of the sobre answered
  int64_t receiver_id = 0;   // IDReceptor
  std::optional<base::Time> signed_at;  // Tmst; absent when unreadable
  std::string status;                   // an ACKSobre's Estado ("AS" or "BS"); "" for an ACKCFE
  std::vector<Rejection> rejections;    // an ACKSobre's reasons
  std::vector<AckedCFE> cfes;           // an ACKCFE's answers, in document order
  std::optional<sign::X509Certificate> signer;  // the certificate that signed the answer

  // The instant at which the signer's certificate is checked:
  // CertificateTimeAt(signed_at, receivedAt).
  base::Time CertificateTime(base::Time receivedAt) const;
};

// What this emisor knows of a sobre it sent: the yardstick of an answer.
struct SentCFE {
  cfe::Type type;
  std::string series;
  int64_t number = 0;
};
struct Sent {
  int64_t id = 0;             // the sobre's number (its Idemisor)
  std::string receiver_ruc;   // the RUC it was sent to
  std::vector<SentCFE> cfes;  // in the order of the sobre
};

// The largest answer ReadAck reads; the largest ACKCFE DGI's schema allows
// is about 1.3 MB.
inline constexpr size_t maxAckSize = 8u << 20;

// Reads an answer and verifies its enveloped signature against the
// certificate in its own KeyInfo, which becomes the signer. The root's
// local name decides the kind, whatever its namespace. Fails with a text
// fit to show (a plain error) when the document is larger than maxAckSize,
// is not an answer, does not say whose sobre it answers, carries an Estado
// out of its table, or its signature fails.
base::Result<Ack> ReadAck(std::string_view document);

// The inbox's verdict on a received answer.
struct AckCheck {
  std::optional<Ack> ack;  // absent when the document could not be read or is of the wrong kind
  std::string refusal;     // why the answer is set aside; "" when it is accepted
};

// Reads the answer, checks that it is of `kind` (when not empty) and checks
// its signer with the national PKI at CertificateTime(receivedAt), the
// arrival time recorded with the answer. Every fault of
// the document is a refusal; an untrusted signer is a refusal that still
// gives the Ack, so that the caller can say who sent it. Errors are only a
// cancelled context and an unreachable PKI: try again later.
base::Result<AckCheck> CheckAck(const base::Context& ctx, std::string_view data, std::string_view kind,
                                pki::Verifier& verifier, base::Time receivedAt);

// Whether `ack` answers the sobre `sent` (nullptr: no sobre of that number
// on record) that the emisor `issuerRUC` sent: "" when it fits, else the
// reason to set it aside. The answer must be signed with a certificate
// naming the RUC of the receptor that answers. Pure.
std::string JudgeAck(const Ack& ack, std::string_view issuerRUC, const Sent* sent);

}  // namespace tesk::exchange
