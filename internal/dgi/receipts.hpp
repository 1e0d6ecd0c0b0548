// What DGI's reception service answers: the receipt of a sobre (ACKSobre),
// of a daily report (ACKRepDiario) and the verdicts on a sobre's CFE
// (ACKCFE). Plain values made by the Client of client.hpp; a rejection by
// DGI is a receipt with DGI's code and reasons, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.hpp"

namespace tesk::dgi {

// One reason DGI gives for a rejection or an observation; each text has its
// surrounding white space removed, and an absent element reads as "".
struct Rejection {
  std::string code;         // Motivo
  std::string description;  // Glosa
  std::string detail;       // Detalle

  bool operator==(const Rejection&) const = default;
};

// DGI's ACKSobre for one sobre sent.
struct EnvelopeReceipt {
  std::string status;  // Estado as written: "AS" received, else DGI's rejection code
  std::vector<Rejection> rejections;
  // Whose sobre DGI answers: the RUC of its emisor (RUCEmisor) and the
  // emisor's number for it (IDEmisor); "" and 0 when DGI wrote none.
  std::string issuer_ruc;
  int64_t issuer_id = 0;
  int64_t reception_id = 0;  // IDReceptor
  std::string token;         // the token of the state query, as written
  base::Time query_after{};  // when to ask for the verdicts; the zero instant when DGI gave none
  int query_after_offset = 0;  // the offset east of UTC DGI wrote query_after in, in seconds
  std::string raw;           // the whole ACKSobre as received

  bool Received() const { return status == "AS"; }
};

// DGI's ACKRepDiario for one daily report sent.
struct ReportReceipt {
  std::string status;  // Estado: "AR" accepted, else DGI's rejection code
  std::vector<Rejection> rejections;
  std::string issuer_ruc;  // RUCEmisor: whose report DGI answers; "" when none
  int64_t reception_id = 0;
  std::string raw;

  bool Received() const { return status == "AR"; }
};

// DGI's verdict on one CFE of a sobre (one ACKCFE_Det).
struct CFEState {
  int ordinal = 0;  // Nro_ordinal: the CFE's place in the sobre
  int type = 0;     // TipoCFE
  std::string series;
  int64_t number = 0;
  std::string status;  // Estado as written: DGI's verdict code
  // The MotivosRechazoCF reasons, then the ObsCFC observations.
  std::vector<Rejection> rejections;
};

// DGI's answer to a state query.
struct EnvelopeStates {
  int64_t reception_id = 0;
  // Whose sobre DGI answers about: its emisor's RUC (RUCEmisor), the
  // emisor's number for it (IDEmisor) and how many CFE DGI counts in it
  // (CantenSobre); "" and 0 when DGI wrote none.
  std::string issuer_ruc;
  int64_t issuer_id = 0;
  int64_t cfe_count = 0;
  std::vector<CFEState> cfe;  // in document order
  // DGI has not finished judging the sobre: then `cfe` is empty and
  // `reception_id` is 0.
  bool pending = false;
  std::string raw;  // DGI's answer document
};

}  // namespace tesk::dgi
