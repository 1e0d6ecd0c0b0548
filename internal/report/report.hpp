// DGI's daily report (Reporte): for one emisor and one day, per CFE type,
// how many numbers were used, issued and annulled, their ranges and the
// day's amounts per issue date and branch. The ledger gathers the entries,
// signs the document with sign::SignReport and the sync sends it. Pure
// functions; any number may run at once.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::report {

// The caratula of one report.
struct Header {
  std::string issuer_ruc;
  std::string date;         // the day reported, AAAA-MM-DD
  int sequence = 0;         // the report's number for that day, 1 to 99
  base::Time signed_at{};   // the signing time written in the caratula
};

// One number of the day: a CFE signed that day (issued), or a number
// annulled, whose amounts are not added and which needs no signing day.
// Totals of an issued CFE must already be in pesos.
struct Entry {
  cfe::Summary summary;
  bool annulled = false;
};

// The unsigned Reporte of `entries`, or the first fault found: a header
// that is not valid, an entry of a type DGI's report has no summary for,
// signed on another day, issued without a signing day or not in pesos, or
// a number listed twice.
base::Result<std::string> Build(const Header& header, std::span<const Entry> entries);

// Build, taking the entries one at a time: a day of any size is held as its
// numbers and its sums per issue date and branch, not as its entries.
class Builder {
 public:
  explicit Builder(Header header);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Takes one entry, or refuses it for the faults Build names (a number
  // listed twice is found by Finish).
  base::Status Add(const Entry& e);
  // The unsigned Reporte of the entries taken, as Build writes it.
  base::Result<std::string> Finish();

 private:
  struct taken;
  Header header_;
  std::unique_ptr<taken> taken_;
};

// "Rep_<RUC>_<AAAAMMDD>_<sequence, two digits at least>.xml", for a header
// that Build accepts.
std::string FileName(const Header& header);

}  // namespace tesk::report
