#include "internal/api/rut.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/sign/xmlsec.hpp"
#include "internal/sys/http.hpp"

namespace tesk::api {

namespace {

// Whether `s` holds a character other than "0" and blank: DGI fills an
// unknown door, apartment or postal code with zeros.
bool meaningful(std::string_view s) {
  return s.find_first_not_of("0 ") != std::string_view::npos;
}

std::string address(const dgi::Premises& p) {
  std::vector<std::string_view> parts{p.street};
  if (meaningful(p.door_number)) parts.push_back(p.door_number);
  if (!p.bis.empty() && p.bis != "N" && !p.bis.starts_with('0')) parts.push_back("BIS");
  std::string apartment;
  if (meaningful(p.apartment)) {
    apartment = "APTO " + p.apartment;
    parts.push_back(apartment);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return std::string(base::TrimSpace(out));
}

Padron describePadron(const std::optional<dgi::Issuer>& entry, std::string_view today) {
  if (!entry) return Padron{};
  const dgi::Issuer& e = *entry;
  // Days compare as text: DGI writes them AAAA-MM-DD.
  const bool started = e.since.empty() || !(e.since > today);
  return Padron{.Listed = true,
                .Electronic = e.until.empty() && started,
                .Name = e.name,
                .Since = e.since,
                .Until = e.until,
                .ExchangeMail = e.exchange_mail,
                .ExchangeURL = e.exchange_url,
                .TechnicalMail = e.technical_mail};
}

}  // namespace

RUTRegistry describeRegistry(const dgi::Taxpayer& t) {
  RUTRegistry out;
  if (t.code != 0) {
    out.Code = t.code;
    out.Notice = t.notice;
    if (t.code == 10 || t.code == 11 || t.code == 12) out.Active = false;
    return out;
  }
  out.Found = true;
  out.Name = t.name;
  out.TradeName = t.trade_name;
  out.EntityType = t.entity_type_name;
  out.ActivityState = t.activity_state;
  out.Active = t.activity_state == "AA";
  out.ActivitySince = t.activity_since;
  if (!t.premises.empty()) {
    const dgi::Premises& p = t.premises.front();
    out.Address = address(p);
    out.City = p.city;
    out.Department = p.department;
    if (meaningful(p.postal_code)) out.PostalCode = p.postal_code;
  }
  return out;
}

base::Result<RUT> LookUpRUT(const base::Context& ctx, const dgi::Client& client, std::string_view ruc,
                            std::string_view today) {
  // libxml2 and xmlsec are set up once, here, before two threads use them.
  if (auto st = sign::InitXMLSec(); !st) return base::Fail(st.error());

  // Each task writes only its own cell; joining both is the only synchronisation.
  std::optional<base::Result<dgi::Taxpayer>> registry;
  std::optional<base::Result<std::optional<dgi::Issuer>>> padron;
  try {
    std::jthread asksRegistry([&] { registry.emplace(client.LookupTaxpayer(ctx, ruc)); });
    std::jthread asksPadron([&] { padron.emplace(client.LookupIssuer(ctx, ruc)); });
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("look up RUC %s: start a task: %s", ruc, e.what()));
  }
  // A task that could not start left its cell empty; the other has finished.
  if (!registry) registry.emplace(base::Fail(base::Error("the look-up was not started")));
  if (!padron) padron.emplace(base::Fail(base::Error("the look-up was not started")));

  // An interrupt is no silence of DGI: the look-up ends as interrupted.
  if ((!*registry || !*padron) && ctx.Done()) return base::Fail(ctx.Err().error());

  RUT out{.RUC = std::string(ruc), .Environment = client.Environment().name};
  if (!*registry && !*padron) {
    // A look-up that never left (libcurl missing here, DGI's certificate
    // refused) failed both parts alike: said as it is, and kept
    // recognisable for the hint that mends it.
    if (const base::Error& first = registry->error();
        base::Is(first, sys::ErrNoHTTPClient) || base::Is(first, sys::ErrCertificateRefused)) {
      return base::Fail(base::Errorf("the look-up did not reach DGI: %w", first));
    }
    // DGI refusing the request (a SOAP client fault) is no silence: told
    // so, carrying the refusal first for dgi::Refused.
    const base::Error& reg = registry->error();
    const base::Error& pad = padron->error();
    if (dgi::Refused(reg) || dgi::Refused(pad)) {
      const bool first = dgi::Refused(reg);
      return base::Fail(base::Error::Wrapping(
          base::Format("DGI refused the look-up: its RUT registry: %s; its padrón: %s", reg.message(), pad.message()),
          {first ? &reg : &pad, first ? &pad : &reg}));
    }
    return base::Fail(base::Errorf("DGI did not answer: its RUT registry: %s; its padrón: %s", reg.message(),
                                   pad.message()));
  }
  // A part that failed: refused by DGI, or silent.
  auto failed = [](std::string_view part, const base::Error& err) {
    if (dgi::Refused(err)) return base::Format("DGI's %s refused the look-up: %s", part, err.message());
    return base::Format("DGI's %s did not answer: %s", part, err.message());
  };
  if (!*registry) {
    out.Unanswered.push_back({.Part = "registry", .Message = failed("RUT registry", registry->error())});
  } else {
    out.Registry = describeRegistry(**registry);
    if (out.Registry->Found) {
      cfe::FittedReceiver fitted = cfe::FitReceiver(cfe::Receiver{.doc_type = "rut",
                                                                  .document = out.RUC,
                                                                  .name = out.Registry->Name,
                                                                  .address = out.Registry->Address,
                                                                  .city = out.Registry->City,
                                                                  .department = out.Registry->Department});
      out.Receiver = ReceiverRecord{std::move(fitted.receiver)};
      out.Shortened = std::move(fitted.cut);
    }
  }
  if (!*padron) {
    out.Unanswered.push_back({.Part = "padron", .Message = failed("padrón", padron->error())});
  } else {
    out.Padron = describePadron(**padron, today);
  }
  return out;
}

}  // namespace tesk::api
