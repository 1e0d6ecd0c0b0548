// DGI's code tables for the words a sale's JSON carries (document kinds, VAT
// indicators, export terms, shipment, payment), the patterns validation
// matches against, and the package's fixed rates, values and limits.
// Everything here is built once at start and only read afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <re2/re2.h>

#include "internal/base/decimal.hpp"
#include "internal/base/time.hpp"

namespace tesk::cfe {

// One word of a code table and DGI's number for it.
struct CodeEntry {
  std::string_view word;
  int code;
};
using CodeTable = std::span<const CodeEntry>;

// DGI's code of `word` in `table`, if listed (the empty word never is).
std::optional<int> codeOf(CodeTable table, std::string_view word);
// The word of `code` in `table`, or empty.
std::string_view wordOf(CodeTable table, int code);

// Kinds of identity document (TipoDocRecep, TipoDocProp, TipoDocMdte).
// Codes 1 to 3 are Uruguayan documents, the rest foreign.
inline constexpr std::array<CodeEntry, 7> docTypeCodes = {{
    {"nie", 1}, {"rut", 2}, {"ci", 3}, {"other", 4}, {"passport", 5}, {"dni", 6}, {"nife", 7},
}};
// VAT indicators of a line (IndFact).
inline constexpr std::array<CodeEntry, 13> vatIndicators = {{
    {"exempt", 1}, {"minimum", 2}, {"basic", 3}, {"free", 5}, {"non_billable", 6},
    {"non_billable_negative", 7}, {"reduce", 8}, {"annul", 9}, {"export", 10},
    {"non_taxpayer", 13}, {"small_taxpayer", 14}, {"imeba", 15}, {"foreign_currency", 17},
}};
// Export sale modes (ModVenta).
inline constexpr std::array<CodeEntry, 7> saleModeCodes = {{
    {"goods", 1}, {"consignment", 2}, {"revisable_price", 3}, {"exclave", 4},
    {"services", 90}, {"principal", 91}, {"other", 99},
}};
// Export transport (ViaTransp).
inline constexpr std::array<CodeEntry, 5> transportCodes = {{
    {"sea", 1}, {"air", 2}, {"land", 3}, {"none", 8}, {"other", 9},
}};
// Kinds of an e-Remito's shipment (TipoTraslado).
inline constexpr std::array<CodeEntry, 2> shipmentCodes = {{{"sale", 1}, {"internal", 2}}};
// Forms of payment (FmaPago).
inline constexpr std::array<CodeEntry, 2> paymentCodes = {{{"cash", 1}, {"credit", 2}}};

// Patterns, each matched against the whole text (RE2 syntax).
// A series: A, AB, or a digit 1-9 and a capital (1A).
const re2::RE2& seriesPattern();
// ISO 3166 alpha-2, or 99 for a country without a code.
const re2::RE2& countryCode();
// A CAE's id: 11 digits.
const re2::RE2& caeIDPattern();
// A DGI resolution as regime entry: "Res. 123/2026".
const re2::RE2& resolutionPattern();
// An export sale clause.
const re2::RE2& clausePattern();
// A retention code.
const re2::RE2& retentionCodePattern();
// local@domain.tld with none of @, white space, <, >, comma, semicolon or "
// in the parts; IsEmail adds a length limit.
const re2::RE2& emailPattern();

// Whether `re` matches the whole of `s`.
bool matches(const re2::RE2& re, std::string_view s);

// VAT rates in percent and their divisor.
inline const base::Decimal rateMinimum{10};
inline const base::Decimal rateBasic{22};
inline const base::Decimal hundred{100};
// UI amount above which an e-Ticket's receptor must be identified.
inline const base::Decimal thresholdUI{5000};
// 10^15: an amount whose absolute value reaches it has more than 15 integer digits.
inline const base::Decimal maxAmount{1'000'000'000'000'000};
inline const base::Decimal maxExchangeRate{mpz_class(9999999), 3};

// The value of one UI in pesos at the close of `year`; only 2024 and 2025
// have one.
std::optional<base::Decimal> uiAtYearEnd(int year);

// The first day a date of the model may name, 2011-10-01 at midnight UTC.
inline constexpr base::Time firstValidDay{
    std::chrono::sys_days{std::chrono::year{2011} / std::chrono::October / 1}};

// The highest number of a CFE in its series, and so of a CAE's range.
inline constexpr int64_t maxNumber = 9999999;
inline constexpr int MaxSaleAdenda = 1000;
inline constexpr int MaxSaleAdendaLines = 20;
inline constexpr int MaxEmisorAdenda = 500;
inline constexpr int MaxEmisorAdendaLines = 10;
inline constexpr int maxMonthlyRecipients = 10;
inline constexpr int maxReceiverName = 150;
inline constexpr int maxReceiverAddress = 70;
inline constexpr int maxReceiverCity = 30;
inline constexpr int maxReceiverDepartment = 30;
inline constexpr int maxReceiverCountryName = 30;

}  // namespace tesk::cfe
