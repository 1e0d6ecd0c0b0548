// What each family of CFE types admits of a sale: the fields a type must
// carry or leave empty, export terms, an e-Remito's shipment, the principal
// of a sale on behalf of another, the lines of an e-Boleta de entrada, the
// VAT indicators of each type, the currencies and exchange rates a CFE takes
// and its second print language. Constant tables and pure functions.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// Second languages a CFE may also be printed in; empty means Spanish only.
inline constexpr std::array<std::string_view, 1> Languages = {"en"};

// Whether `code` is one of the 191 ISO 4217 codes (current and withdrawn,
// with UYI and UYR) a CFE admits. Exact: "usd" is not one.
bool KnownCurrency(std::string_view code);

// Empty when `rate` is an acceptable exchange rate, else what is wrong with
// it: more than zero, at most 9999.999 and no more than 3 decimals by value.
std::string checkExchangeRate(const base::Decimal& rate);

// The VAT indicators a line of `t` may carry, in the order messages list
// them; an empty word stands for a line without indicator. An unsupported
// type admits what an e-Ticket does.
std::span<const std::string_view> indicators(Type t);

// Fields a type must leave empty (payment, due date, payment methods,
// currency, prices including VAT), then checkExport and checkShipment.
// Nothing for an unsupported type.
void checkTypeFields(const Document& doc, Collector& add);
// The export terms: only, and always, on 121 to 124.
void checkExport(const Document& doc, Collector& add);
// The shipment: only, and always, on an e-Remito (181) or e-Remito de
// Exportación (124).
void checkShipment(const Document& doc, Collector& add);
// The principal of a sale on behalf of another, or of an e-Boleta de entrada
// that buys foreign currency for resale on behalf of another; `issuer` gives
// the emisor's RUC, which cannot be the principal's.
void checkPrincipal(const Document& doc, const Issuer& issuer, Collector& add);
// The lines of an e-Boleta de entrada against its seller (the receiver) and
// the purchase of foreign currency for resale.
void checkBoleta(const Document& doc, Collector& add);
// The second print language: empty or one of Languages.
void checkLanguage(const Language& language, Collector& add);

}  // namespace tesk::cfe
