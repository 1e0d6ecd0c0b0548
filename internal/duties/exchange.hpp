// The rules of the exchange with other electronic emisores: how an outbox
// row (a sobre to a receptor, or an answer to a sobre received) reaches its
// partner and when it is given up, which CFE travel to their receptor and
// how they are grouped into sobres, and the alerts the receptors' answers
// raise. Pure functions of the facts given; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/duties/duties.hpp"
#include "internal/exchange/acks.hpp"

namespace tesk::duties {

// The failed try that brings an outbox row's attempts to this gives it up.
inline constexpr int MaxAnswerAttempts = 24;

// What a sobre to a receptor spends beside its CFE, and each CFE beside its
// XML and adenda element.
inline constexpr int64_t envelopeOverhead = 2048;
inline constexpr int64_t perCFEOverhead = 32;

// An outbox row as the rules see it.
struct Answer {
  int64_t ID = 0;
  std::string Kind;  // "sobre", "envelope_ack" or "cfe_ack"
  std::string PartnerRUC;
  int64_t Attempts = 0;       // failed so far
  bool ByWebService = false;  // the answered sobre came by web service; true for a sobre
  // The From of the answered sobre's mail, only when that sobre passed its
  // signature and PKI checks; empty otherwise.
  std::string SenderMail;

  bool operator==(const Answer&) const = default;
};

// What DGI's list of electronic emisores says of a RUC; the zero Partner
// when it is not listed.
struct Partner {
  bool Listed = false;
  std::string Since;  // as the list gives them
  std::string Until;  // empty while it still is an electronic emisor
  std::string ExchangeURL;
  std::string ExchangeMail;

  bool operator==(const Partner&) const = default;
};

// Where a row goes now: at most one of URL and MailTo; Failure (why it
// cannot go now) may stand beside MailTo.
struct Route {
  std::string URL;
  std::string MailTo;
  std::string Failure;

  bool operator==(const Route&) const = default;
};

// The way for `answer` to `partner`, with the emisor's exchange `mailbox`
// and whether mail can be sent where the run is. A partner with an end
// date counts as not listed. A sobre goes by web service on its first try
// and by mail afterwards when the partner has a mailbox; answers go back
// the way their sobre came when the partner has a web service.
Route RouteAnswer(const Answer& answer, const Partner& partner, std::string_view mailbox, bool mailConfigured);

// "RUC %s's exchange address %q is not a public address": the failure of a
// try whose service address is refused by the screening.
std::string notPublicAddress(std::string_view ruc, std::string_view url);

// The alert of a failed try that gives the row up (a rejection by the
// partner, or the MaxAnswerAttempts-th failure); none when it stays.
std::optional<Alert> GiveUp(const Answer& answer, std::string_view failure, bool rejected);

// A CFE that may travel to its receptor.
struct Outbound {
  int64_t CFEID = 0;
  std::string IssueDate;    // AAAA-MM-DD
  std::string ReceptorRUC;  // empty when the receptor is not identified by a RUC
  int64_t Size = 0;         // its XML plus its adenda element, in bytes

  bool operator==(const Outbound&) const = default;
};

struct PlannedSobre {
  std::string PartnerRUC;
  std::vector<int64_t> CFEIDs;  // in sobre order

  bool operator==(const PlannedSobre&) const = default;
};

// A CFE that gets no sobre: Reason is "no_ruc" (PartnerRUC empty),
// "testing", "not_electronic" or "unsendable".
struct Skip {
  int64_t CFEID = 0;
  std::string PartnerRUC;
  std::string Reason;

  bool operator==(const Skip&) const = default;
};

struct SobrePlan {
  std::vector<PlannedSobre> Sobres;  // in the order they were opened
  std::vector<Skip> Skipped;

  bool operator==(const SobrePlan&) const = default;
};

// The bytes a sobre to a receptor may spend on its CFE: 2,000,000 less
// envelopeOverhead less twice the certificate's DER length.
int64_t sobreBudget(int64_t certificateSize);

// Groups `outbound` into sobres per receptor (at most 250 CFE, within
// sobreBudget, one open sobre per RUC at a time) and skips the CFE that
// travel nowhere. A RUC missing from `partners` (not looked up) leaves its
// CFE out of the plan altogether.
SobrePlan PlanSobres(const std::vector<Outbound>& outbound, const std::map<std::string, Partner>& partners,
                     int64_t certificateSize, bool test);

// exchange_unsendable for the CFE `cfes` (named "e-Factura A-9") whose
// sobre to `partnerRUC` could not be built, for `why`.
Alert UnsendableAlert(std::string_view partnerRUC, const std::vector<std::string>& cfes, std::string_view why);

// Whether `ack` is an ACKSobre "BS" whose reasons say that the receptor
// holds another sobre under our sobre's number (S20): not that ours never
// arrived, and not a refusal that a receipt already on record outweighs.
bool HoldsAnotherSobre(const exchange::Ack& ack);

// The alerts a receptor's answer `ack` to our sobre `sent` raises: an
// ACKSobre "BS" first (told as another sobre under this number when
// HoldsAnotherSobre), then each CFE answered "BE" at a position of the
// sobre, in the answer's order.
std::vector<Alert> AckAlerts(const exchange::Ack& ack, const exchange::Sent& sent);

// The alerts that a receptor's answer `ack` to our sobre `sent` settles:
// an ACKSobre "AS" the sobre's receptor_envelope_rejected and
// sobre_undelivered, each CFE answered "AE" at a position of the sobre its
// receptor_cfe_rejected, in the answer's order.
std::vector<AlertName> AckSettles(const exchange::Ack& ack, const exchange::Sent& sent);

}  // namespace tesk::duties
