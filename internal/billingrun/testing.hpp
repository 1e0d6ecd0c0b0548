// The billing run's test support (library tesk_billingrun_testing), for its
// tests and the benchmark of the run: the profile of an emisor's or the
// issuer's Production ledger, the sample emisor under another RUC and name.
// Never linked into a program.
#pragma once

#include <string>

#include "internal/cfe/records.hpp"
#include "internal/cfe/testing.hpp"

namespace tesk::billingrun::testing {

// The sample emisor as `ruc` named `name`, without CAEs.
inline cfe::Issuer Profile(const std::string& ruc, const std::string& name) {
  cfe::Issuer p = cfe::samples::Emisor();
  p.caes.clear();
  p.ruc = ruc;
  p.name = name;
  p.regime_entry = "2026-01-01";
  p.verification_url = "https://www.example.uy/verificar";
  return p;
}

}  // namespace tesk::billingrun::testing
