// The declaration a provider of invoicing software makes to DGI month by
// month (format FMT-PROV): its software solutions and the clients that use
// them. Build checks the declaration's JSON record against the format's
// rules and writes the unsigned Declaracion with its file name; the command
// that drives it signs the XML with sign::SignProviderReport. Pure
// functions; any number may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"

namespace tesk::providerreport {

// What happened to an entry in the period (`change`): "added", "removed"
// or "unchanged". `since` is required exactly when added and `until`
// exactly when removed; both are days AAAA-MM-DD of the period.

// A part of the invoicing process that a solution covers (FMT-PROV Anexo 2).
struct Process {
  std::string change;
  std::string since;
  std::string until;
  int64_t code = 0;
};

// A software solution of the provider.
struct Solution {
  std::string change;
  std::string since;
  std::string until;
  int64_t solution_code = 0;  // FMT-PROV Anexo 1
  std::string product_code;
  std::string name;
  std::string module;
  std::vector<Process> processes;
};

// A solution a client has contracted.
struct Contract {
  std::string change;
  std::string since;
  std::string until;
  int64_t solution_code = 0;
  std::string product_code;
  std::vector<Process> processes;
};

// A client that uses the provider's solutions.
struct Client {
  std::string ruc;
  std::string kind;  // "emisor" or "provider"
  std::string change;
  std::string since;
  std::string until;
  std::vector<Contract> solutions;
};

// The declaration as its JSON form gives it.
struct Report {
  std::string provider_ruc;
  std::string period;  // the declared month, AAAA-MM
  int64_t sequence = 0;  // 1 for the period's first declaration, up to 99
  std::vector<Solution> solutions;
  std::vector<Client> clients;
  bool accept_declaration = false;
};

struct Built {
  std::string xml;        // the unsigned declaration
  std::string file_name;  // "Prov_<RUC>_<AAAAMM>_<sequence, two digits at least>.xml"
};

// Checks `report` and writes it. `now` is the present instant; a month is
// declared only once it is over. A report with faults is a
// cfe::ValidationError listing every problem, each under its JSON path
// ("clients[0].solutions[1].processes[0].code"), in the order found.
base::Result<Built> Build(base::Time now, const Report& report);

// The declaration's JSON form: the keys are the members' names
// ("provider_ruc", "solutions", "solution_code", ...), matched exactly or
// else ignoring case; since, until, module and the report's empty lists are
// left out when empty. A malformed value is an error naming its JSON path;
// with `strict`, so is a key that names no member.
base::Status FromJSON(const base::json::Value& v, Report* out, const base::record::ReadOptions& opts = {});
base::Status Unmarshal(std::string_view text, Report* out);
base::json::Value ToJSON(const Report& report);

// The unsigned Declaracion of a report without problems.
std::string render(const Report& report);

}  // namespace tesk::providerreport
