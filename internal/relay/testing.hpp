// The test support of package relay (library tesk_relay_testing): an
// in-memory DGI whose answers a test sets call by call and which counts the
// calls it took, for relay's tests and those of the runs that use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dgi/client.hpp"
#include "internal/relay/relay.hpp"

namespace tesk::relay::testing {

// DGI's SOAP fault `code` with `message` at HTTP 500, as DGI's client gives it.
inline base::Error SOAPFault(std::string code, std::string message) {
  auto fault = std::make_shared<dgi::FaultError>();
  fault->http_status = 500;
  fault->code = std::move(code);
  fault->message = std::move(message);
  std::string text = fault->Error();
  return base::Error::WithDetail(std::move(fault), std::move(text));
}

// A DGI of `env` answering with the functions set; an unset function
// answers "no answer set". Every call is counted in `calls` and its
// document or reception id and token kept in `sent`. An answer that names
// no emisor is completed, as DGI writes it, with the RUCEmisor (and, for a
// sobre, the Idemisor) of the document sent.
class FakeDGI final : public DGI {
 public:
  explicit FakeDGI(dgi::Environment environment = dgi::Testing()) : env(std::move(environment)) {}

  const dgi::Environment& Environment() const override { return env; }
  base::Result<dgi::EnvelopeReceipt> SendEnvelope(const base::Context&, std::string_view envelope) const override {
    sent.emplace_back(envelope);
    if (!envelopes) return base::Fail(base::Error("no answer set"));
    auto answer = envelopes(envelope);
    if (answer && answer->issuer_ruc.empty()) {
      answer->issuer_ruc = First(envelope, "RUCEmisor");
      answer->issuer_id = std::stoll("0" + First(envelope, "Idemisor"));
    }
    return answer;
  }
  base::Result<dgi::EnvelopeStates> QueryEnvelope(const base::Context&, int64_t reception_id,
                                                  std::string_view token) const override {
    sent.push_back(std::to_string(reception_id) + " " + std::string(token));
    if (!queries) return base::Fail(base::Error("no answer set"));
    return queries(reception_id, token);
  }
  base::Result<dgi::ReportReceipt> SendReport(const base::Context&, std::string_view report) const override {
    sent.emplace_back(report);
    if (!reports) return base::Fail(base::Error("no answer set"));
    auto answer = reports(report);
    if (answer && answer->issuer_ruc.empty()) answer->issuer_ruc = First(report, "RUCEmisor");
    return answer;
  }

  // The text of the first element `name` in `doc`; "" when there is none.
  static std::string First(std::string_view doc, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const size_t from = doc.find(open);
    if (from == std::string_view::npos) return "";
    const size_t start = from + open.size();
    return std::string(doc.substr(start, doc.find('<', start) - start));
  }

  dgi::Environment env;
  std::function<base::Result<dgi::EnvelopeReceipt>(std::string_view)> envelopes;
  std::function<base::Result<dgi::EnvelopeStates>(int64_t, std::string_view)> queries;
  std::function<base::Result<dgi::ReportReceipt>(std::string_view)> reports;
  // What each call was given, in order: the document, or "<reception id> <token>".
  mutable std::vector<std::string> sent;
};

}  // namespace tesk::relay::testing
