// Sobres that other electronic emisores send this emisor as buyer: opened
// into the carátula and the CFE (each cut out byte for byte and made
// standalone, so that its signature checks on its own) and judged against
// DGI's reasons for rejecting a sobre between emisores, the S codes. Nothing
// is stored or sent here; every function may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/types.hpp"
#include "internal/pki/pki.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/xsd/xsd.hpp"

namespace tesk::exchange {

// One reason to reject a sobre or a CFE, as every verdict of the exchange
// between emisores carries it and the ledger stores it.
struct Rejection {
  std::string code;         // DGI's code: "S01".."S20" for a sobre, "E02".."E26" for a CFE
  std::string description;  // DGI's gloss of the code, from the code's table
  std::string detail;       // what exactly was found; may be empty

  bool operator==(const Rejection&) const = default;
};

// Most characters (code points) in a detail this package makes; a longer
// one keeps its first 497 characters followed by "...".
inline constexpr size_t maxDetail = 500;

// DGI's reasons for rejecting a sobre between emisores, code to gloss. The
// judge raises S01 to S07; S20 (a sobre number already recorded with other
// contents) is the ledger's.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> envelopeReasons = {{
    {"S01", "Formato del archivo no es el indicado"},
    {"S02", "No coincide RUC de Sobre, Certificado, envío o CFE"},
    {"S03", "Certificado electrónico no es válido"},
    {"S04", "No cumple validaciones según Formato de sobre"},
    {"S05", "No coinciden cantidad CFE de carátula y contenido"},
    {"S06", "No coinciden certificado de sobre y comprobantes"},
    {"S07", "Sobre enviado supera el tamaño máximo admitido"},
    {"S20", "Sobre enviado ya existe en los registros del receptor"},
}};

// The rejection of a sobre with `code` (a key of envelopeReasons) and its
// gloss, the detail cut to maxDetail characters.
Rejection EnvelopeRejection(std::string_view code, std::string_view detail);

// One CFE of a received sobre. All fields but ordinal and adenda stay empty
// when xml is absent.
struct Received {
  int ordinal = 0;                    // position in the sobre, from 1
  std::optional<std::string> xml;     // the CFE element made standalone; absent when missing or unreadable
  std::optional<std::string> adenda;  // the Adenda element's exact bytes, tags included
  cfe::Type type;                     // TipoCFE; 0 when not a number
  std::string series;                 // Serie, trimmed
  int64_t number = 0;                 // Nro; 0 when not a number
  std::string issue_date;             // FchEmis, trimmed, as written
  std::optional<base::Time> signed_at;  // TmstFirma; absent when unreadable
  std::string issuer_ruc;             // Emisor/RUCEmisor, trimmed
  std::string issuer_name;            // Emisor/RznSoc, trimmed
  // Receptor/DocRecep, trimmed, only when the receptor is identified by
  // its RUT; empty otherwise.
  std::string receiver_ruc;
  std::string currency;               // TpoMoneda, trimmed; may be empty
  std::string total;                  // MntPagar, trimmed, as written
};

// A time a document claims for itself (a sobre's Fecha, an answer's Tmst)
// is written by its sender and signed by nobody we trust, so it counts only
// within claimWindowBefore before the moment of receipt and claimWindowAfter
// after it.
inline constexpr std::chrono::hours claimWindowBefore{30 * 24};
inline constexpr std::chrono::minutes claimWindowAfter{5};

// The instant at which a stranger's certificate is judged: `claimed` when it
// lies within the window around `receivedAt`, else (also when absent)
// `receivedAt`, the arrival time recorded with the document, so that a
// check retried later reaches the same verdict.
base::Time CertificateTimeAt(const std::optional<base::Time>& claimed, base::Time receivedAt);

// A received sobre as read from its carátula, with its CFE.
struct Envelope {
  std::string receiver_ruc;  // RutReceptor, trimmed
  std::string issuer_ruc;    // RUCEmisor, trimmed
  int64_t issuer_id = 0;     // Idemisor, the sender's number of the sobre; 0 when not a number
  int cfe_count = 0;         // CantCFE; 0 when not a number
  std::optional<base::Time> created_at;  // Fecha; absent when unreadable
  // X509Certificate with its white space removed, decoded and parsed;
  // absent when either step fails.
  std::optional<sign::X509Certificate> certificate;
  std::vector<Received> cfes;  // one per CFE_Adenda, in document order

  // The instant at which the sobre's certificate is checked:
  // CertificateTimeAt(created_at, receivedAt).
  base::Time CertificateTime(base::Time receivedAt) const;
};

// What the schema and the PKI said of a sobre, for the judge.
struct Findings {
  bool partner_envelope = false;  // the root is an EnvioCFE_entreEmpresas
  std::string schema_violation;   // the first violation of DGI's schema; "" when none
  std::string untrusted;          // why the certificate is not trusted; "" when it is or was not checked
};

// Reads a sobre of at most 2 MiB (envelope::MaxBytesReceived). The list is
// empty when the sobre could be read, and then says nothing of its
// correctness; otherwise it holds exactly one rejection, S07 (too large) or
// S01 (a declared encoding other than UTF-8, a DOCTYPE, XML that is not
// well-formed, no Caratula), and the envelope is empty.
std::pair<Envelope, std::vector<Rejection>> OpenEnvelope(std::string_view data);

// Every reason to reject an opened sobre for the receptor `receiverRUC`, in
// DGI's order: not a sobre between emisores (S01, alone), the schema (S04),
// the receptor (S02), the count of CFE (S05), the carátula's certificate
// (S03, and S02 for its RUC), then each CFE (S06 for one that cannot be read
// or whose signature fails, S02 for its RUCs). Empty when the sobre is
// received. Pure: reads nothing but its arguments.
std::vector<Rejection> JudgeEnvelope(const Envelope& envelope, std::string_view receiverRUC,
                                     const Findings& findings);

// A verdict on a received sobre.
struct EnvelopeCheck {
  Envelope envelope;  // empty when the sobre could not be opened
  std::vector<Rejection> rejections;
};

// The whole check of a received sobre: open it, validate it against DGI's
// schemas, check the carátula's certificate with the national PKI at
// CertificateTime(receivedAt), judge. `receivedAt` is the arrival time
// recorded with the sobre (not the clock of a later retry). An error means that no verdict could be
// reached (the validator could not run, the context ended, the PKI could not
// be reached) and the sobre must be checked again later; every defect of the
// sobre itself is a rejection.
base::Result<EnvelopeCheck> CheckEnvelope(const base::Context& ctx, std::string_view data,
                                          std::string_view receiverRUC, const xsd::Validator& validator,
                                          pki::Verifier& verifier, base::Time receivedAt);

}  // namespace tesk::exchange
