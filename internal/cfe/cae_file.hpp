// CAEs, the numbering ranges DGI authorises: reading the signed CAE file
// DGI hands out, and checking a CAE an operator typed in by hand. The ledger
// stores the CAEs that pass and compares the file's RUC with the emisor's.
// Pure functions of their input; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// DGI's CFE namespace, the target namespace of its published schemas.
inline constexpr std::string_view dgiNamespace = "http://cfe.dgi.gub.uy";
// W3C's XML Signature namespace.
inline constexpr std::string_view dsigNamespace = "http://www.w3.org/2000/09/xmldsig#";

// A CAE read from DGI's file, with the emisor's RUC the file names.
struct CAEFile {
  CAE cae;
  std::string ruc;
};

// Reads DGI's CAE file (root CAE in DGI's namespace, UTF-8 only). A file
// that cannot be read, or whose root is not DGI's CAE, fails with "not a CAE
// (root <CAE xmlns=\"…\">): " and the wrapped cause; otherwise every field
// problem is listed in one plain error, "CAE <NA>: p1; p2; …". Nothing in
// the file is fetched or expanded: no DTD, no external entity.
base::Result<CAEFile> ParseCAE(std::string_view bytes);

// Checks a CAE typed in by hand; a ValidationError names its JSON fields
// (id, type, series, from, expires). Unlike DGI's file, the id need not
// begin with 90. The expiry must be a date no later than 2050-12-31, the
// last day DGI's schema lets a CFE be dated.
base::Status CheckCAE(const CAE& cae);

}  // namespace tesk::cfe
