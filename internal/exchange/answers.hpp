// The answers a receptor sends the emisor of a received sobre: the ACKSobre
// (the sobre received, "AS", or rejected with S codes, "BS") and the ACKCFE
// (each CFE accepted, "AE", or rejected with DGI's commercial E codes,
// "BE"), written as one line of XML in DGI's namespace and signed with the
// emisor's credentials; the check of a person's commercial answer; the
// answers' file names. The ledger fills the records and sends the bytes.
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/types.hpp"
#include "internal/exchange/received.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::exchange {

// DGI's commercial reasons for a receptor to reject a CFE, code to gloss;
// no other code is accepted.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> commercialReasons = {{
    {"E02", "Tipo y Nº de CFE ya existe en los registros"},
    {"E03", "Tipo y Nº de CFE no se corresponden con el CAE"},
    {"E04", "Firma electrónica no es válida"},
    {"E05", "No cumple validaciones de Formato comprobantes"},
    {"E06", "Importe informado en el CFE excede montos habituales"},
    {"E07", "Fecha Firma de CFE no se corresponde con fecha CAE"},
    {"E10", "Tipo de cambio no válido"},
    {"E11", "Tipo de CAE especial del CFE no se corresponde con el CAE"},
    {"E12", "Información en Zona de Referencia no existe en los registros"},
    {"E20", "Orden de compra vencida"},
    {"E21", "Mercadería en mal estado"},
    {"E22", "Proveedor inhabilitado por organismo de contralor"},
    {"E23", "Contraprestación no recibida"},
    {"E24", "Diferencia precios y/o descuentos"},
    {"E25", "Factura con error cálculos"},
    {"E26", "Diferencia con plazos"},
}};

// Most reasons in a commercial rejection of one CFE.
inline constexpr int maxCommercialReasons = 10;
// Most reasons an ACKSobre carries; further ones are left out.
inline constexpr size_t maxEnvelopeAckReasons = 30;
// Most CFE an ACKCFE answers.
inline constexpr int maxAckedCFE = 250;
// Most characters of the answered file's name (NomArch).
inline constexpr size_t maxFileName = 40;

// What an ACKSobre says.
struct EnvelopeAck {
  std::string receiver_ruc;  // the receptor that answers (this emisor)
  std::string issuer_ruc;    // the emisor that sent the sobre
  int64_t response_id = 0;   // the receptor's number for this answer
  base::Time received_at{};  // when the sobre was received
  int64_t issuer_id = 0;     // the sender's number of the sobre (Idemisor)
  int64_t receiver_id = 0;   // the receptor's own number for the sobre
  int cfe_count = 0;         // how many CFE the sobre held
  std::vector<Rejection> rejections;  // S codes; empty when the sobre is received
  base::Time signed_at{};    // when the answer is made
  std::string file_name;     // the name of the file answered
};

// The answer to one CFE of a received sobre.
struct CFEAnswer {
  int ordinal = 0;                      // position in the sobre, from 1
  cfe::Type type;                       // 0 when unknown
  std::string series;                   // may be empty
  int64_t number = 0;                   // 0 when unknown
  std::string issue_date;               // AAAA-MM-DD as the CFE gives it; may be empty
  std::optional<base::Time> signed_at;  // when the CFE was signed
  std::vector<Rejection> rejections;    // E codes; empty when the CFE is accepted
};

// What an ACKCFE says.
struct CFEAck {
  std::string receiver_ruc;
  std::string issuer_ruc;
  int64_t response_id = 0;
  base::Time received_at{};
  int64_t issuer_id = 0;
  int64_t receiver_id = 0;
  int cfe_count = 0;
  std::vector<CFEAnswer> answers;  // 1 to maxAckedCFE
  base::Time signed_at{};
  std::string file_name;
};

// One commercial reason: `code` must be a key of commercialReasons exactly
// as written; the gloss comes from the table, the detail (at most 500
// characters, possibly empty) is kept as given.
base::Result<Rejection> CommercialRejection(std::string_view code, std::string_view detail);

// Checks a person's answer to a received CFE: an acceptance has no reasons
// (the result is empty); a rejection has 1 to maxCommercialReasons, each
// checked by CommercialRejection (the caller's description is replaced by
// the table's), the first fault returned. The result keeps the given order.
base::Result<std::vector<Rejection>> CommercialAnswer(bool accept, const std::vector<Rejection>& reasons);

// The signed ACKSobre: Estado "AS" without rejections, else "BS" with the
// first maxEnvelopeAckReasons of them; the file name is cut to maxFileName
// characters. Fails only as SignResponse does.
base::Result<std::string> BuildEnvelopeAck(const EnvelopeAck& ack, const sign::Credentials& creds);

// The signed ACKCFE, one ACKCFE_Det per answer in the order given. Refuses 0
// or more than maxAckedCFE answers and an answer with more than
// maxCommercialReasons reasons, before anything is written.
base::Result<std::string> BuildCFEAck(const CFEAck& ack, const sign::Credentials& creds);

// The file names of the answers to the sobre numbered `issuerID` that the
// emisor `issuerRUC` made at `created`:
// "M_<responseID>_Sob_<issuerRUC>_<AAAAMMDD>_<issuerID>.xml" for the
// ACKSobre and "ME_…" for the ACKCFE, the day taken in Montevideo.
std::string EnvelopeAckFileName(int64_t responseID, std::string_view issuerRUC, base::Time created,
                                int64_t issuerID);
std::string CFEAckFileName(int64_t responseID, std::string_view issuerRUC, base::Time created, int64_t issuerID);

}  // namespace tesk::exchange
