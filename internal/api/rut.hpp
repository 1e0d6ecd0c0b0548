// What DGI says of a RUC, in one record: its entry in the RUT registry
// (name, fiscal address, whether its business activity is in force), its
// entry in DGI's list of electronic emisores (the padrón), and the receiver
// a sale to it would carry. LookUpRUT asks both at once through one DGI
// client; the server tools' `rut` command and the remote API's look-ups
// answer its record, and nothing is recorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/registry.hpp"

namespace tesk::api {

// The registry's answer.
struct RUTRegistry {
  bool Found = false;  // the registry gave the taxpayer's data
  int64_t Code = 0;    // DGI's code of an answer without data
  std::string Notice;
  std::string Name;
  std::string TradeName;
  std::string EntityType;
  std::string ActivityState;
  std::optional<bool> Active;  // absent for an answer without data under an unknown code
  std::string ActivitySince;
  std::string Address;
  std::string City;
  std::string Department;
  std::string PostalCode;

  bool operator==(const RUTRegistry&) const = default;
};

// The padrón's answer.
struct Padron {
  bool Listed = false;
  bool Electronic = false;  // an electronic emisor today
  std::string Name;
  std::string Since;
  std::string Until;
  std::string ExchangeMail;
  std::string ExchangeURL;
  std::string TechnicalMail;

  bool operator==(const Padron&) const = default;
};

// A part of DGI that did not answer: "registry" or "padron".
struct Unanswered {
  std::string Part;
  std::string Message;

  bool operator==(const Unanswered&) const = default;
};

struct RUT {
  std::string RUC;
  std::string Environment;  // "testing" or "production"
  std::optional<RUTRegistry> Registry;
  std::optional<::tesk::api::Padron> Padron;
  std::optional<ReceiverRecord> Receiver;  // from a registry entry that was found
  std::vector<std::string> Shortened;      // the receiver's fields cut to fit a CFE
  std::vector<::tesk::api::Unanswered> Unanswered;

  bool operator==(const RUT&) const = default;
};

// Asks DGI's RUT registry and its padrón about `ruc` (12 digits, checked by
// the caller) at the same time, through `client`, and describes both;
// `today` (AAAA-MM-DD in Montevideo) tells whether the padrón's entry is in
// force. One part silent is named in `unanswered`; both silent is an error
// ("DGI did not answer: its RUT registry: …; its padrón: …") and no record,
// unless the calls never left (sys::ErrNoHTTPClient,
// sys::ErrCertificateRefused): "the look-up did not reach DGI: …", wrapping
// the registry's error. A part DGI refused (a SOAP client fault) is told
// as refused, not silent: "DGI's padrón refused the look-up: …" in
// `unanswered`, and, both failing, "DGI refused the look-up: its RUT
// registry: …; its padrón: …", wrapping a refused part's error first
// (dgi::Refused).
// The client's requests must be safe to make from two threads at once; the
// context's cancellation reaches both, and a part cut short by it ends the
// look-up with the context's own error, unchanged.
base::Result<RUT> LookUpRUT(const base::Context& ctx, const dgi::Client& client, std::string_view ruc,
                            std::string_view today);

// The registry's record as the RUT record shows it: an answer without data
// by its code and notice, else the taxpayer's names, activity and the
// address of its first premises.
RUTRegistry describeRegistry(const dgi::Taxpayer& taxpayer);

template <class V, class R>
  requires base::record::RecordOf<R, RUTRegistry>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("found", r.Found, kAlways);
  v("code", r.Code, kOmit);
  v("notice", r.Notice, kOmit);
  v("name", r.Name, kOmit);
  v("trade_name", r.TradeName, kOmit);
  v("entity_type", r.EntityType, kOmit);
  v("activity_state", r.ActivityState, kOmit);
  v("active", r.Active, kOmit);
  v("activity_since", r.ActivitySince, kOmit);
  v("address", r.Address, kOmit);
  v("city", r.City, kOmit);
  v("department", r.Department, kOmit);
  v("postal_code", r.PostalCode, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, Padron>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("listed", r.Listed, kAlways);
  v("electronic", r.Electronic, kAlways);
  v("name", r.Name, kOmit);
  v("since", r.Since, kOmit);
  v("until", r.Until, kOmit);
  v("exchange_mail", r.ExchangeMail, kOmit);
  v("exchange_url", r.ExchangeURL, kOmit);
  v("technical_mail", r.TechnicalMail, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, Unanswered>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("part", r.Part, kAlways);
  v("message", r.Message, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, RUT>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("ruc", r.RUC, kAlways);
  v("environment", r.Environment, kAlways);
  v("registry", r.Registry, kOmit);
  v("padron", r.Padron, kOmit);
  v("receiver", r.Receiver, kOmit);
  v("shortened", r.Shortened, kOmit);
  v("unanswered", r.Unanswered, kOmit);
}

}  // namespace tesk::api
