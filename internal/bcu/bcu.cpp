/*
 * Builds the SOAP request for the bank's rate service, sends it over HTTP and turns the answer
 * into rates. Rates groups the asked currencies by the group in Codes() and makes one call per
 * group. call posts requestBody and passes the answer through undot before readAnswer, so
 * readAnswer only needs the short names ExecuteResponse and dato when it walks
 * Body/ExecuteResponse/Salida. Rates then keeps only the quotes whose number it asked for and
 * sorts them. Calls share nothing but the constant Codes() map.
 */
#include "internal/bcu/bcu.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/xml.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::bcu {

namespace {

constexpr std::string_view kSOAPNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kServiceNamespace = "Cotiza";
constexpr std::string_view kSOAPAction = "\"Cotizaaction/AWSBCUCOTIZACIONES.Execute\"";

// An integer element's text, white space trimmed.
base::Result<int> readInt(std::string_view what, std::string_view text) {
  text = base::TrimSpace(text);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("%s %q is not a number", what, text));
  }
  return v;
}

}  // namespace

// Built once, on first use. Each number appears once, so Rates can map a number back to exactly
// one currency code.
const std::map<std::string, Code, std::less<>>& Codes() {
  static const std::map<std::string, Code, std::less<>> codes = {
      {"USD", {2225, 2}},
      {"ARS", {501, 2}},
      {"BRL", {1001, 2}},
      {"EUR", {1111, 1}},
  };
  return codes;
}

Client NewClient(std::string endpoint, sys::HTTPOptions http) { return Client(std::move(endpoint), std::move(http)); }

// Each Close ends the most recent Open, so the first Close ends cot:Moneda and the last four end
// Entrada, Execute, Body and Envelope. The compact layout writes everything on one line, as the
// one-group test checks.
std::string requestBody(const std::vector<int>& numbers, int group, std::string_view from, std::string_view to) {
  sys::XMLWriter w(sys::XMLWriter::Layout::kCompact);
  w.Open("soapenv:Envelope", {{"xmlns:soapenv", kSOAPNamespace}, {"xmlns:cot", kServiceNamespace}});
  w.Open("soapenv:Body");
  w.Open("cot:wsbcucotizaciones.Execute");
  w.Open("cot:Entrada");
  w.Open("cot:Moneda");
  // One cot:item per number, in the caller's order; an empty list still writes cot:Moneda with no
  // items.
  for (int n : numbers) w.Leaf("cot:item", std::to_string(n));
  w.Close();
  w.Leaf("cot:FechaDesde", from);
  w.Leaf("cot:FechaHasta", to);
  w.Leaf("cot:Grupo", std::to_string(group));
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  return w.Take();
}

// Rewrites by plain text search, not by parsing, so it also works on bytes that are not XML. Only
// a dotted name right after < or </ changes, so "<a:wsbcucotizaciones.ExecuteResponse" or the name
// in bare text stays as it is.
std::string undot(std::string_view answer) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"wsbcucotizaciones.ExecuteResponse", "ExecuteResponse"},
      {"datoscotizaciones.dato", "dato"},
  };
  std::string out(answer);
  for (const auto& [dotted, shortName] : kNames) {
    for (std::string_view open : {"<", "</"}) {
      const std::string from = std::string(open) + std::string(dotted);
      const std::string to = std::string(open) + std::string(shortName);
      std::string next;
      next.reserve(out.size());
      size_t pos = 0;
      // Each search resumes after the match it replaced, so output is never searched again:
      // "<datoscotizaciones.dato>t" becomes "<dato>t".
      for (size_t hit; (hit = out.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        next.append(out, pos, hit - pos);
        next += to;
      }
      next.append(out, pos, std::string::npos);
      out = std::move(next);
    }
  }
  return out;
}

base::Result<std::vector<quote>> readAnswer(std::string_view body) {
  auto doc = sys::ParseXML(body);
  if (!doc) return base::Fail(base::Errorf("BCU answer: %w", doc.error()));
  xmlNode* root = sys::Root(*doc);
  xmlNode* salida = sys::Path(root, {"Body", "ExecuteResponse", "Salida"});
  if (salida == nullptr) {
    return base::Fail(base::Errorf("BCU answer: %s", "no Body/ExecuteResponse/Salida in the answer"));
  }
  // A missing status or codigoerror leaves 0, and a status of 0 counts as an error below. Present
  // but non-numeric, either one fails the whole answer.
  xmlNode* status_node = sys::Path(salida, {"respuestastatus", "status"});
  int status = 0;
  if (status_node != nullptr) {
    auto st = readInt("status", sys::Text(status_node));
    if (!st) return base::Fail(base::Errorf("BCU answer: %w", st.error()));
    status = *st;
  }
  int code = 0;
  if (xmlNode* n = sys::Path(salida, {"respuestastatus", "codigoerror"})) {
    auto c = readInt("codigoerror", sys::Text(n));
    if (!c) return base::Fail(base::Errorf("BCU answer: %w", c.error()));
    code = *c;
  }
  const std::string message = sys::PathText(salida, {"respuestastatus", "mensaje"});

  std::vector<quote> quotes;
  // Only the last datoscotizaciones of Salida is read, and its rows are found under the short name
  // dato that undot produced.
  std::vector<xmlNode*> datos = sys::Children(sys::LastChild(salida, "datoscotizaciones"), "dato");
  for (xmlNode* dato : datos) {
    int number = 0;
    // A dato without Moneda keeps number 0, which no code in Codes() has, so Rates drops it.
    if (xmlNode* m = sys::LastChild(dato, "Moneda")) {
      auto n = readInt("Moneda", sys::Text(m));
      if (!n) return base::Fail(base::Errorf("BCU answer: %w", n.error()));
      number = *n;
    }
    auto rate = base::Decimal::Parse(base::TrimSpace(sys::PathText(dato, {"TCC"})));
    // Unparsable, empty, zero or negative rates are skipped, not failed, so one bad row does not
    // lose the others.
    if (!rate || rate->Sign() <= 0) continue;
    quotes.push_back(quote{
        .number = number,
        .date = std::string(base::TrimSpace(sys::PathText(dato, {"Fecha"}))),
        .rate = std::move(*rate),
    });
  }
  // Tests datos, not quotes: a status other than 1 fails only when the answer had no rows at all.
  // An answer whose rows were all dropped still succeeds with an empty list. The search ignores
  // case, so "No Existe cotización" gives an empty list.
  if (status != 1 && datos.empty()) {
    if (base::ToLower(message).find("no existe") != std::string::npos) return std::vector<quote>{};
    return base::Fail(base::Errorf("BCU error %d: %s", code, message));
  }
  return quotes;
}

base::Result<std::vector<quote>> Client::call(const base::Context& ctx, const std::vector<int>& numbers, int group,
                                              std::string_view from, std::string_view to) const {
  sys::HTTPRequest req{
      .method = "POST",
      .url = endpoint_,
      .headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", std::string(kSOAPAction)}},
      .body = requestBody(numbers, group, from, to),
  };
  // A copy, so the body cap, cutting and repeat flag override the caller's options without
  // changing http_.
  sys::HTTPOptions options = http_;
  options.max_body = maxAnswerBytes;
  // An answer longer than maxAnswerBytes is truncated rather than refused here. The cut XML then
  // fails in readAnswer as "BCU answer: ".
  options.cut_at_max_body = true;
  options.sink = nullptr;
  options.may_repeat = true;  // a query of rates
  auto resp = sys::Do(ctx, req, options);
  if (!resp) return base::Fail(base::Errorf("BCU: %w", resp.error()));
  // The precision keeps the quoted body to its first 200 characters; the Failures test counts a
  // two-byte ñ as one.
  if (resp->status != 200) {
    return base::Fail(base::Errorf("BCU answered %d: %.200s", resp->status, resp->body));
  }
  return readAnswer(undot(resp->body));
}

base::Result<std::vector<Rate>> Client::Rates(const base::Context& ctx, const std::vector<std::string>& currencies,
                                              std::string_view from, std::string_view to) const {
  // std::map orders the groups by number, so group 1 is asked before group 2. Numbers keep the
  // caller's order with duplicates dropped: {USD, EUR, USD} gives {1: [1111], 2: [2225]}.
  std::map<int, std::vector<int>> groups;  // group → numbers, in the order asked
  std::map<int, std::string> currency_of;  // number → currency
  for (const std::string& c : currencies) {
    auto it = Codes().find(c);
    if (it == Codes().end()) return base::Fail(base::Errorf("the BCU's number for %s is not known", c));
    auto& numbers = groups[it->second.group];
    if (std::find(numbers.begin(), numbers.end(), it->second.number) == numbers.end()) {
      numbers.push_back(it->second.number);
    }
    currency_of[it->second.number] = c;
  }
  std::vector<Rate> rates;
  for (const auto& [group, numbers] : groups) {
    auto quotes = call(ctx, numbers, group, from, to);
    // The first failing group ends Rates, and rates already read from an earlier group are
    // discarded.
    if (!quotes) return base::Fail(quotes.error());
    for (quote& q : *quotes) {
      auto it = currency_of.find(q.number);
      // Both checks are needed: currency_of holds the numbers of every group, but a quote counts
      // only if this request asked for its number. An ARS 501 row in the answer to a USD-only
      // request is dropped.
      if (it == currency_of.end() || std::find(numbers.begin(), numbers.end(), q.number) == numbers.end()) continue;
      rates.push_back(Rate{.Currency = it->second, .Date = std::move(q.date), .Rate = std::move(q.rate)});
    }
  }
  // A stable sort by code and then by date text; for AAAA-MM-DD, text order is day order. Two
  // quotes of one currency and day keep the order of the answer.
  std::stable_sort(rates.begin(), rates.end(), [](const Rate& a, const Rate& b) {
    if (a.Currency != b.Currency) return a.Currency < b.Currency;
    return a.Date < b.Date;
  });
  return rates;
}

}  // namespace tesk::bcu
