// The CFE types this system issues: DGI's integer code of each kind of
// document with its Spanish name, its family and the predicates the rest of
// the system asks of it. Constant data; safe on any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tesk::cfe {

// DGI's code of a CFE type. Any integer may be held (a reference can name
// codes this system does not issue); Supported tells the 21 it issues. In
// messages a Type formats with %s as its Spanish name; pass code() to %d.
class Type {
 public:
  static constexpr std::string_view kTypeName = "cfe.Type";

  constexpr Type() = default;
  constexpr Type(int code) : code_(code) {}  // NOLINT(google-explicit-constructor)

  constexpr int code() const { return code_; }
  constexpr bool operator==(const Type&) const = default;
  constexpr auto operator<=>(const Type&) const = default;

  // One of the 21 codes this system issues.
  bool Supported() const;
  // The Spanish name ("e-Factura"), or "CFE type %d" for any other code.
  std::string String() const;

  bool IsTicket() const { return code_ >= 101 && code_ <= 103; }
  // The e-Ticket families, own or on behalf of a third party.
  bool ToFinalConsumer() const {
    return (code_ >= 101 && code_ <= 103) || (code_ >= 131 && code_ <= 133);
  }
  // Sales on behalf of a third party (131 to 143).
  bool OnBehalf() const { return Supported() && code_ >= 131 && code_ <= 143; }
  bool IsBoleta() const { return code_ >= 151 && code_ <= 153; }
  // The e-Factura Exportación family and the e-Remito de Exportación.
  bool IsExport() const { return code_ >= 121 && code_ <= 124; }
  bool IsRemito() const { return code_ == 181 || code_ == 124; }
  // A supported type that is neither a remito nor an e-Resguardo.
  bool IsSale() const { return Supported() && !IsRemito() && code_ != 182; }
  // Only an e-Ticket or an e-Factura may document a collection.
  bool AllowsCollection() const { return code_ == 101 || code_ == 111; }
  // The document of a family with notes (the code ending in 1); for any
  // other code the code itself.
  Type family() const;
  // Codes ending in 2 (credit) or 3 (debit) of the six families with notes.
  bool IsCreditNote() const;
  bool IsDebitNote() const;
  bool IsNote() const { return IsCreditNote() || IsDebitNote(); }
  // The receptor must be identified by a RUC (e-Factura families).
  bool NeedsRUC() const;
  // The body element of DGI's CFE document ("eTck"); empty when unsupported.
  std::string_view element() const;
  // The most lines a CFE of the type may have.
  int maxLines() const { return ToFinalConsumer() ? 700 : 200; }

 private:
  int code_ = 0;
};

inline constexpr Type ETicket{101};
inline constexpr Type ETicketCreditNote{102};
inline constexpr Type ETicketDebitNote{103};
inline constexpr Type EFactura{111};
inline constexpr Type EFacturaCreditNote{112};
inline constexpr Type EFacturaDebitNote{113};
inline constexpr Type EFacturaExport{121};
inline constexpr Type EFacturaExportCreditNote{122};
inline constexpr Type EFacturaExportDebitNote{123};
inline constexpr Type ERemitoExport{124};
inline constexpr Type ETicketOnBehalf{131};
inline constexpr Type ETicketOnBehalfCreditNote{132};
inline constexpr Type ETicketOnBehalfDebitNote{133};
inline constexpr Type EFacturaOnBehalf{141};
inline constexpr Type EFacturaOnBehalfCreditNote{142};
inline constexpr Type EFacturaOnBehalfDebitNote{143};
inline constexpr Type EBoleta{151};
inline constexpr Type EBoletaCreditNote{152};
inline constexpr Type EBoletaDebitNote{153};
inline constexpr Type ERemito{181};
inline constexpr Type EResguardo{182};

// The 21 types this system issues, in code order.
inline constexpr std::array<Type, 21> SupportedTypes = {
    ETicket,         ETicketCreditNote,         ETicketDebitNote,
    EFactura,        EFacturaCreditNote,        EFacturaDebitNote,
    EFacturaExport,  EFacturaExportCreditNote,  EFacturaExportDebitNote,
    ERemitoExport,   ETicketOnBehalf,           ETicketOnBehalfCreditNote,
    ETicketOnBehalfDebitNote, EFacturaOnBehalf, EFacturaOnBehalfCreditNote,
    EFacturaOnBehalfDebitNote, EBoleta,         EBoletaCreditNote,
    EBoletaDebitNote, ERemito,                  EResguardo,
};

// One row of the table of supported types.
struct TypeInfo {
  int code;
  std::string_view name;     // Spanish, UTF-8
  std::string_view element;  // body element of the CFE document
};

// Code to Spanish name and body element, in the order of SupportedTypes.
extern const std::array<TypeInfo, 21> typeNames;

// The codes of DGI's table of CFE types, which a reference may name: each
// supported code and each of them plus 100 (42 in all).
inline constexpr std::array<Type, 42> dgiTypeCodes = [] {
  std::array<Type, 42> out{};
  for (size_t i = 0; i < SupportedTypes.size(); ++i) {
    out[i] = SupportedTypes[i];
    out[i + SupportedTypes.size()] = Type(SupportedTypes[i].code() + 100);
  }
  return out;
}();

// Whether DGI's table of CFE types holds `t`.
bool inDGITypeCodes(Type t);

// "101, 102, …, 181 or 182": the supported codes as messages list them.
const std::string& supportedList();

}  // namespace tesk::cfe

template <>
struct std::hash<tesk::cfe::Type> {
  size_t operator()(tesk::cfe::Type t) const noexcept { return std::hash<int>()(t.code()); }
};
