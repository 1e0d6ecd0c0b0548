// The limits DGI's CFE schema (CFEDGI.xsd of version 1.44.2, whose types
// are in DGITypes.xsd and CFEType.xsd) sets on the amounts, quantities,
// prices and dates a CFE carries, copied by hand into one table, and the
// check Build runs with them, so that a CFE DGI would refuse is refused
// before a number is used. limits_test.cpp reads the schema files and
// compares: a new schema version shows there where this table must change.
// The length limits of texts are the field checks' own. Pure; any thread.
#pragma once

#include <span>
#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// One simple type of DGITypes.xsd with the facets Build checks. Bounds are
// inclusive and written as the schema writes them; empty for none; a digit
// count of 0 is none.
struct SchemaType {
  std::string_view name;
  std::string_view min;
  std::string_view max;
  int total_digits = 0;
  int fraction_digits = 0;
};

inline constexpr SchemaType montoType{"MontoType", "0.00", "999999999999999.99", 17, 2};
inline constexpr SchemaType montoAdmiteNegType{"Monto_admite_negType", "-999999999999999.99",
                                               "999999999999999.99", 17, 2};
inline constexpr SchemaType cantAdmiteNegType{"Cant_admite_negType", "", "", 17, 3};
inline constexpr SchemaType precioUnitarioType{"PrecioUnitarioType", "0.000000", "99999999999.999999", 17, 6};
inline constexpr SchemaType fechaType{"FechaType", "2011-10-01", "2050-12-31"};
inline constexpr SchemaType fechaD2000Type{"Fecha_d2000_Type", "2000-01-01", "2050-12-31"};
inline constexpr SchemaType fechaHoraType{"FechaHoraType", "2011-10-01T00:00:00-03:00",
                                          "2050-12-31T23:59:59-03:00"};

// An element of CFEType.xsd whose value Build checks against `type`. Where
// the families declare it with different types, `type` is the strictest.
struct SchemaElement {
  std::string_view name;
  const SchemaType* type;
};

// The elements Build checks, with their types.
std::span<const SchemaElement> schemaElements();

// What is wrong with `value` for `type`'s bounds: "must be at most %s" or
// "must be at least %s" with the bound, or "" when it is within them.
std::string boundFault(const base::Decimal& value, const SchemaType& type);

// The same for a valid day AAAA-MM-DD: "must be on or before %s" or "must
// be on or after %s", or "".
std::string dayFault(std::string_view day, const SchemaType& type);

// Checks what the schema refuses and the other checks let pass: dates after
// 2050-12-31 (issue, due and reference dates, the signing time), a quantity
// of more than 17 digits, a unit price, discount, line amount or reference
// amount beyond its bound, and totals that overflow once the lines are
// summed (one problem on "items", the first total found). `amounts` are the
// line amounts of checkItem, one per line.
void checkSchemaLimits(const Document& doc, const Totals& totals, std::span<const base::Decimal> amounts,
                       base::Time signed_at, Collector& add);

}  // namespace tesk::cfe
