// Small fixtures shared by the tests of the CFE's XML form and of Build: an
// emisor with CAEs for every type, and sales of each kind.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe::samples {

inline base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2026-03-01 14:05:09.75 UTC.
inline base::Time SignedAt() {
  return base::FromCivil(2026, 3, 1, 14, 5, 9, 750'000'000, 0);
}

inline CAE CAEFor(Type t, std::string series = "A") {
  return {.id = "90261234567", .type = t, .series = std::move(series), .from = 1, .to = 1000,
          .expires = "2027-12-31"};
}

// An emisor with a CAE of series A for each supported type.
inline Issuer Emisor() {
  Issuer i;
  i.ruc = "219999990016";
  i.name = "Ejemplo S.A.";
  i.branch_code = 1;
  i.address = "Av. 18 de Julio 1234";
  i.city = "Montevideo";
  i.department = "Montevideo";
  for (Type t : SupportedTypes) i.caes.push_back(CAEFor(t));
  return i;
}

inline Item Line(std::string name, std::string_view quantity, std::string_view price, std::string vat) {
  Item i;
  i.name = std::move(name);
  i.quantity = D(quantity);
  i.unit_price = D(price);
  i.vat = std::move(vat);
  return i;
}

// A cash e-Ticket in pesos, 2026-03-01, number 1 of series A, one line.
inline Document Ticket() {
  Document d;
  d.type = ETicket;
  d.series = "A";
  d.number = 1;
  d.issue_date = "2026-03-01";
  d.payment = "cash";
  d.items.push_back(Line("Café & medialunas", "2.000", "100.50", "basic"));
  d.items[0].description = "Dos\nunidades";
  return d;
}

}  // namespace tesk::cfe::samples
