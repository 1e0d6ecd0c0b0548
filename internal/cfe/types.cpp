/*
 * Implements Type's table-driven queries. A 21-row table maps each supported code to its Spanish
 * name and body element, and Find scans it linearly, returning nullptr for any other code. Note
 * families are handled by arithmetic on the last digit: a code ending in 1 is the family's
 * document, 2 a credit note, 3 a debit note. supportedList builds its message text once and reuses
 * it.
 */
#include "internal/cfe/types.hpp"

#include <algorithm>

#include "internal/base/format.hpp"

namespace tesk::cfe {

// Only Find reads this table, by code, so row order does not change any lookup.
const std::array<TypeInfo, 21> typeNames = {{
    {101, "e-Ticket", "eTck"},
    {102, "Nota de Crédito de e-Ticket", "eTck"},
    {103, "Nota de Débito de e-Ticket", "eTck"},
    {111, "e-Factura", "eFact"},
    {112, "Nota de Crédito de e-Factura", "eFact"},
    {113, "Nota de Débito de e-Factura", "eFact"},
    {121, "e-Factura Exportación", "eFact_Exp"},
    {122, "Nota de Crédito de e-Factura Exportación", "eFact_Exp"},
    {123, "Nota de Débito de e-Factura Exportación", "eFact_Exp"},
    {124, "e-Remito de Exportación", "eRem_Exp"},
    {131, "e-Ticket Venta por Cuenta Ajena", "eTck"},
    {132, "Nota de Crédito de e-Ticket Venta por Cuenta Ajena", "eTck"},
    {133, "Nota de Débito de e-Ticket Venta por Cuenta Ajena", "eTck"},
    {141, "e-Factura Venta por Cuenta Ajena", "eFact"},
    {142, "Nota de Crédito de e-Factura Venta por Cuenta Ajena", "eFact"},
    {143, "Nota de Débito de e-Factura Venta por Cuenta Ajena", "eFact"},
    {151, "e-Boleta de entrada", "eBoleta"},
    {152, "Nota de Crédito de e-Boleta de entrada", "eBoleta"},
    {153, "Nota de Débito de e-Boleta de entrada", "eBoleta"},
    {181, "e-Remito", "eRem"},
    {182, "e-Resguardo", "eResg"},
}};

namespace {

// Supported, String and element all rest on this returning nullptr for unlisted codes.
const TypeInfo* Find(int code) {
  for (const auto& info : typeNames) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

// The families whose codes ending in 2 and 3 are credit and debit notes.
bool InNoteFamily(int t) {
  // The remito, export remito and e-Resguardo are outside these ranges, so family() returns them
  // as they are.
  return (t >= 101 && t <= 103) || (t >= 111 && t <= 113) || (t >= 121 && t <= 123) ||
         (t >= 131 && t <= 133) || (t >= 141 && t <= 143) || (t >= 151 && t <= 153);
}

}  // namespace

bool Type::Supported() const { return Find(code_) != nullptr; }

std::string Type::String() const {
  if (const TypeInfo* info = Find(code_)) return std::string(info->name);
  return base::Format("CFE type %d", code_);
}

Type Type::family() const {
  if (!InNoteFamily(code_)) return *this;
  // (code − 1) % 10 is 0, 1 or 2 for codes ending in 1, 2 or 3. For 142: 141 % 10 = 1, and 142 − 1
  // = 141. For 153: 152 % 10 = 2, and 153 − 2 = 151.
  return Type(code_ - (code_ - 1) % 10);
}

bool Type::IsCreditNote() const {
  // family() != *this excludes the family's own document. For 112: family 111, and 111 % 10 = 1,
  // so it is a credit note.
  return Supported() && family() != *this && (code_ - 1) % 10 == 1;
}

bool Type::IsDebitNote() const {
  return Supported() && family() != *this && (code_ - 1) % 10 == 2;
}

// Comparing the family code lets the e-Factura notes (112, 113, 142, 143) need a RUC as their
// documents do.
bool Type::NeedsRUC() const {
  if (!Supported()) return false;
  int f = family().code();
  return f == 111 || f == 141;
}

std::string_view Type::element() const {
  const TypeInfo* info = Find(code_);
  return info ? info->element : std::string_view();
}

bool inDGITypeCodes(Type t) {
  return std::find(dgiTypeCodes.begin(), dgiTypeCodes.end(), t) != dgiTypeCodes.end();
}

const std::string& supportedList() {
  // The list is built on first call and reused. C++ makes concurrent first callers wait for that
  // single initialization.
  static const std::string list = [] {
    std::string out;
    for (size_t i = 0; i < SupportedTypes.size(); ++i) {
      // The last separator is " or " (i + 1 equals the size); every earlier one is ", ".
      if (i > 0) out += i + 1 == SupportedTypes.size() ? " or " : ", ";
      out += std::to_string(SupportedTypes[i].code());
    }
    return out;
  }();
  return list;
}

}  // namespace tesk::cfe
