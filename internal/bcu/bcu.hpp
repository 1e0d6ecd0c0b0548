// The client of the central bank's (BCU's) exchange-rate web service. One
// SOAP 1.1 call per group of currencies gives the bank's closing buying
// rates, pesos per unit, of the asked currencies between two days. The
// client keeps no state between calls and never retries; the caller's
// HTTP options carry the time limit (the sync command sets 30 s).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/http.hpp"

namespace tesk::bcu {

// The bank's own service address, used when TESK_BCU_ENDPOINT is unset or
// empty.
inline constexpr std::string_view DefaultEndpoint =
    "https://cotizaciones.bcu.gub.uy/wscotizaciones/servlet/awsbcucotizaciones";

// The most bytes of an answer that are read: 1 MiB. A longer answer is cut
// there (and then fails to read as XML).
inline constexpr size_t maxAnswerBytes = 1 << 20;

// One rate as the client returns it.
struct Rate {
  std::string Currency;  // ISO 4217 code, as asked
  std::string Date;      // the day as the bank writes it, white space trimmed
  base::Decimal Rate;    // the buying rate, pesos per unit, > 0

  bool operator==(const struct Rate&) const = default;
};

// One rate as read from an answer.
struct quote {
  int number = 0;  // the bank's currency number
  std::string date;
  base::Decimal rate;
};

// The bank's number for a currency and the group it quotes it in.
struct Code {
  int number = 0;
  int group = 0;
};

// The currencies the client can ask for: USD, ARS, BRL (group 2) and EUR
// (group 1).
const std::map<std::string, Code, std::less<>>& Codes();

class Client {
 public:
  // `http` carries the time limit and the rest of the transport options;
  // the client sets the body cap itself.
  Client(std::string endpoint, sys::HTTPOptions http) : endpoint_(std::move(endpoint)), http_(std::move(http)) {}

  // The rates of `currencies` from `from` to `to` (days AAAA-MM-DD, passed
  // on as given), ordered by currency and then by date (text order). A
  // currency not in Codes() fails before any request: "the BCU's number for
  // %s is not known". One request per group; the first failure ends the
  // call and no rates are returned. No currencies: an empty list, no
  // request.
  base::Result<std::vector<Rate>> Rates(const base::Context& ctx, const std::vector<std::string>& currencies,
                                        std::string_view from, std::string_view to) const;

  // One request for `numbers` of `group`: the quotes in the answer's order.
  // Errors: "BCU: %w" (no answer), "BCU answered %d: %.200s" (a status
  // other than 200), "BCU answer: %w" (not the expected XML), "BCU error %d:
  // %s" (the service reports an error and gives no rates; an error that says
  // "no existe" is an empty list instead).
  base::Result<std::vector<quote>> call(const base::Context& ctx, const std::vector<int>& numbers, int group,
                                        std::string_view from, std::string_view to) const;

 private:
  std::string endpoint_;
  sys::HTTPOptions http_;
};

Client NewClient(std::string endpoint, sys::HTTPOptions http);

// The SOAP request body of call(), on one line.
std::string requestBody(const std::vector<int>& numbers, int group, std::string_view from, std::string_view to);

// The answer with the two dotted element names the bank writes
// ("wsbcucotizaciones.ExecuteResponse", "datoscotizaciones.dato") shortened
// to the part after their last dot, in start and end tags; nothing else
// changes.
std::string undot(std::string_view answer);

// Reads an answer body (already through undot) after a 200: the quotes, or
// an error as call() words it.
base::Result<std::vector<quote>> readAnswer(std::string_view body);

}  // namespace tesk::bcu
