/*
 * Checks a software provider's report of solutions and clients for a month and renders it as the
 * XML DGI takes, with its file name. The Fields overloads list each record's JSON keys and whether
 * an empty value is written, and FromJSON, Unmarshal and ToJSON all go through them. Build runs
 * every check through checker, which files each fault under a field path such as
 * "clients[0].solutions[1].processes[2].code" into one list, and calls render only when that list
 * stays empty. render writes the cover first, then the solution and client details, turning each
 * change word into its TipoRegistro code.
 */
#include "internal/providerreport/providerreport.hpp"

#include <re2/re2.h>

#include <concepts>
#include <set>
#include <type_traits>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/cae_file.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::providerreport {

// The JSON field lists, in the order the keys are written.
using base::record::kAlways;
using base::record::kOmit;
using base::record::RecordOf;

template <class V, class R>
  requires RecordOf<R, Process>
void Fields(V& v, R& r) {
  v("change", r.change, kAlways);
  v("since", r.since, kOmit);
  v("until", r.until, kOmit);
  v("code", r.code, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Solution>
void Fields(V& v, R& r) {
  v("change", r.change, kAlways);
  v("since", r.since, kOmit);
  v("until", r.until, kOmit);
  v("solution_code", r.solution_code, kAlways);
  v("product_code", r.product_code, kAlways);
  v("name", r.name, kAlways);
  v("module", r.module, kOmit);
  v("processes", r.processes, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Contract>
void Fields(V& v, R& r) {
  v("change", r.change, kAlways);
  v("since", r.since, kOmit);
  v("until", r.until, kOmit);
  v("solution_code", r.solution_code, kAlways);
  v("product_code", r.product_code, kAlways);
  v("processes", r.processes, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Client>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("kind", r.kind, kAlways);
  v("change", r.change, kAlways);
  v("since", r.since, kOmit);
  v("until", r.until, kOmit);
  v("solutions", r.solutions, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Report>
void Fields(V& v, R& r) {
  v("provider_ruc", r.provider_ruc, kAlways);
  v("period", r.period, kAlways);
  v("sequence", r.sequence, kAlways);
  v("solutions", r.solutions, kOmit);
  v("clients", r.clients, kOmit);
  v("accept_declaration", r.accept_declaration, kAlways);
}

// Decoding follows the Fields lists above.
base::Status FromJSON(const base::json::Value& v, Report* out, const base::record::ReadOptions& opts) {
  return base::record::Decode(v, out, opts);
}

// A JSON syntax error is returned before any decoding; FromJSON runs with its default read
// options.
base::Status Unmarshal(std::string_view text, Report* out) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  return FromJSON(*v, out);
}

base::json::Value ToJSON(const Report& report) { return base::record::Encode(report); }

namespace {

constexpr std::string_view kAdded = "added", kRemoved = "removed", kUnchanged = "unchanged";

// DGI's TipoRegistro of a change, 0 for none of the three.
int changeCode(std::string_view change) {
  if (change == kAdded) return 1;
  if (change == kRemoved) return 2;
  if (change == kUnchanged) return 3;
  return 0;
}

// Solution codes are 1 to 10 or 99; process codes are 1 to 9 or 99.
bool solutionCode(int64_t c) { return (c >= 1 && c <= 10) || c == 99; }
bool processCode(int64_t c) { return (c >= 1 && c <= 9) || c == 99; }

const re2::RE2& productCodePattern() {
  // Anchored, ASCII letters and digits only, 1 to 20 of them.
  static const re2::RE2 re("^[a-zA-Z0-9]{1,20}$");
  return re;
}

constexpr std::string_view kDeclarationText =
    "Declaro que las soluciones de Software de facturación electrónica informadas no permiten la emisión de "
    "comprobantes que no cumplan con el estándar de emisión, firma y envío definidos por DGI";

// The checks, all run, each fault filed under its field.
class checker {
 public:
  // The Collector files into the caller's vector, which Build reads afterwards; period_ views the
  // Report's period, so the Report must outlive the checker.
  checker(std::vector<cfe::Problem>& problems, std::string_view period, bool periodValid)
      : add_(problems), period_(period), periodValid_(periodValid) {}

  // An entry's change and dates; F is the entry's field.
  void Change(const std::string& f, std::string_view change, std::string_view since, std::string_view until,
              bool unchangedAllowed) {
    // An unknown change, or "unchanged" where it is not allowed, gives one fault and skips the
    // dates, since which date is needed depends on the change.
    if (changeCode(change) == 0 || (change == kUnchanged && !unchangedAllowed)) {
      add_.Add(f + ".change", "must be %s, got %q",
               unchangedAllowed ? "added, removed or unchanged" : "added or removed", change);
      return;
    }
    // since is required only when added and until only when removed; "unchanged" needs neither,
    // and both must then be empty.
    Date(f + ".since", since, change == kAdded, change);
    Date(f + ".until", until, change == kRemoved, change);
  }

  // A child's change must be its parent's when the parent was added or
  // removed.
  void Follows(std::string_view parent, const std::string& f, std::string_view change) {
    // Only an added or removed parent binds its children; under an unchanged parent any change is
    // allowed. An unknown child change is left to Change, so it is not reported twice.
    if ((parent == kAdded || parent == kRemoved) && change != parent && changeCode(change) != 0) {
      add_.Add(f + ".change", "must be %s, as what it belongs to", parent);
    }
  }

  void Codes(const std::string& f, int64_t solution, std::string_view product) {
    if (!solutionCode(solution)) {
      add_.Add(f + ".solution_code", "%d is not a solution code of FMT-PROV Anexo 1 (1 to 10, 99)", solution);
    }
    if (!re2::RE2::FullMatch(product, productCodePattern())) {
      add_.Add(f + ".product_code", "%q must be 1 to 20 letters and digits", product);
    }
  }

  void Processes(const std::string& f, std::string_view parent, const std::vector<Process>& list) {
    // A count outside 1 to 99 is reported, but every listed process is still checked.
    if (list.empty() || list.size() > 99) add_.Add(f, "must list 1 to 99 processes, got %d", list.size());
    std::set<int64_t> seen;
    for (size_t i = 0; i < list.size(); ++i) {
      const Process& p = list[i];
      const std::string g = base::Format("%s[%d]", f, i);
      Change(g, p.change, p.since, p.until, false);
      Follows(parent, g, p.change);
      // The first use of a code is kept, so the second one is reported as listed twice; an invalid
      // code is not counted as seen.
      if (!processCode(p.code)) {
        add_.Add(g + ".code", "%d is not a process code of FMT-PROV Anexo 2 (1 to 9, 99)", p.code);
      } else if (!seen.insert(p.code).second) {
        add_.Add(g + ".code", "process %d is listed twice", p.code);
      }
    }
  }

  // Lets Build file its own faults into the same list.
  cfe::Collector& add() { return add_; }

 private:
  // Only the first failing rule is reported. The period check runs only when the period parsed, so
  // a bad period is reported once at "period" and not at every date; with period "2025-03",
  // "2025-04-02" fails the prefix, and "2025-03-32" passes it but fails IsDay.
  void Date(const std::string& f, std::string_view date, bool needed, std::string_view change) {
    if (needed && date.empty()) {
      add_.Add(f, "is required when %s", change);
    } else if (!needed && !date.empty()) {
      add_.Add(f, "must be empty when %s", change);
    } else if (needed && periodValid_ && !base::HasPrefix(date, std::string(period_) + "-")) {
      add_.Add(f, "%q must be a day of the period %s", date, period_);
    } else if (needed && !calendar::IsDay(date)) {
      add_.Add(f, "%q is not a date AAAA-MM-DD", date);
    }
  }

  cfe::Collector add_;
  std::string_view period_;
  bool periodValid_;
};

// Reads "AAAA-MM" with a two-digit month 01 to 12.
bool readPeriod(std::string_view s, int* year, int* month) {
  // "2025-3" fails on length and "2025-00" or "2025-13" on the month; year and month may be
  // written before a false return, so Build uses them only when it is true.
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  *year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  *month = (s[5] - '0') * 10 + (s[6] - '0');
  return *month >= 1 && *month <= 12;
}

// What a Solucion of the provider and a contracted one begin with.
template <class S>
  requires RecordOf<S, Solution> || RecordOf<S, Contract>
void writeSolutionHead(sys::XMLWriter& w, const S& s) {
  // The same head serves the provider's Solution and a client's Contract; each date is written
  // only when set.
  w.Leaf("TipoRegistro", std::to_string(changeCode(s.change)));
  w.LeafIfSet("FechaDesde", s.since);
  w.LeafIfSet("FechaHasta", s.until);
  w.Leaf("CodigoSolucion", std::to_string(s.solution_code));
  w.Leaf("CodigoProducto", s.product_code);
}

// Procesos is written even for an empty list; Build rejects such a list before render is reached.
void writeProcesses(sys::XMLWriter& w, const std::vector<Process>& list) {
  w.Open("Procesos");
  for (const Process& p : list) {
    w.Open("Proceso");
    w.Leaf("TipoRegistro", std::to_string(changeCode(p.change)));
    w.LeafIfSet("FechaDesde", p.since);
    w.LeafIfSet("FechaHasta", p.until);
    w.Leaf("CodigoProceso", std::to_string(p.code));
    w.Close();
  }
  w.Close();
}

}  // namespace

std::string render(const Report& r) {
  sys::XMLWriter w;
  w.Declaration();
  w.Open("Declaracion", {{"xmlns", cfe::dgiNamespace}, {"version", "1.0"}});
  w.Open("Caratula");
  w.Leaf("RUCProveedor", r.provider_ruc);
  // "2025-03" is written as "202503".
  w.Leaf("Periodo", base::ReplaceAll(r.period, "-", ""));
  w.Leaf("Secuencia", std::to_string(r.sequence));
  // 1 with no clients, 2 with clients and no solutions, 3 with both.
  w.Leaf("ZonaInformada", r.clients.empty() ? "1" : r.solutions.empty() ? "2" : "3");
  w.Leaf("TextoDeclaracion", kDeclarationText);
  // AcepDeclaracion is left out when the declaration is not accepted.
  if (r.accept_declaration) w.Leaf("AcepDeclaracion", "SI");
  w.Leaf("CantSolSoft", std::to_string(r.solutions.size()));
  w.Leaf("CantRUCs", std::to_string(r.clients.size()));
  w.Close();
  if (!r.solutions.empty()) {
    w.Open("DetalleSoluciones");
    for (const Solution& s : r.solutions) {
      w.Open("Solucion");
      writeSolutionHead(w, s);
      w.Leaf("NombreSW", s.name);
      w.LeafIfSet("Modulo", s.module);
      writeProcesses(w, s.processes);
      w.Close();
    }
    w.Close();
  }
  if (!r.clients.empty()) {
    w.Open("DetalleClientes");
    for (const Client& c : r.clients) {
      w.Open("Cliente");
      w.Leaf("RUCCliente", c.ruc);
      // Any kind other than "emisor" writes 2; Build lets only "emisor" and "provider" through.
      w.Leaf("TipoCliente", c.kind == "emisor" ? "1" : "2");
      w.Leaf("TipoRegistro", std::to_string(changeCode(c.change)));
      // A client's dates use FechaInicio and FechaFin, while solutions and processes use
      // FechaDesde and FechaHasta.
      w.LeafIfSet("FechaInicio", c.since);
      w.LeafIfSet("FechaFin", c.until);
      w.Open("SolucionesContratadas");
      for (const Contract& k : c.solutions) {
        w.Open("Solucion");
        writeSolutionHead(w, k);
        writeProcesses(w, k.processes);
        w.Close();
      }
      w.Close();
      w.Close();
    }
    w.Close();
  }
  w.Close();
  // The document ends with a newline after the closing Declaracion.
  w.Newline();
  return w.Take();
}

// No check returns early, so a report with several faults gets them all in one error.
base::Result<Built> Build(base::Time now, const Report& r) {
  std::vector<cfe::Problem> problems;
  int year = 0, month = 0;
  const bool periodValid = readPeriod(r.period, &year, &month);
  checker check(problems, r.period, periodValid);
  cfe::Collector& add = check.add();

  if (!ruc::Valid(r.provider_ruc))
    add.Add("provider_ruc", "%q is not a valid RUC: %s", r.provider_ruc, ruc::Fault(r.provider_ruc));
  // Today is taken in Montevideo, so a month's report is accepted from the first day of the next
  // month there.
  const base::Civil today = calendar::InMontevideo(now);
  if (!periodValid) {
    add.Add("period", "%q is not a month AAAA-MM", r.period);
  } else if (year * 12 + month < 2020 * 12 + 10) {
    add.Add("period", "must be 2020-10 or later");
  } else if (year * 12 + month >= today.year * 12 + today.month) {
    add.Add("period", "%s is not over yet: DGI takes a month's report from the next month on", r.period);
  }
  if (r.sequence < 1 || r.sequence > 99) {
    add.Add("sequence", "must be 1 for the period's first report, up to 99, got %d", r.sequence);
  }
  // The empty field path files the fault against the whole report.
  if (r.solutions.empty() && r.clients.empty()) add.Add("", "the report declares no solution and no client");
  if (r.solutions.size() > 999) add.Add("solutions", "at most 999 per report, got %d", r.solutions.size());
  if (r.clients.size() > 99999) add.Add("clients", "at most 99999 per report, got %d", r.clients.size());

  bool kept = false;
  for (size_t i = 0; i < r.solutions.size(); ++i) {
    const Solution& s = r.solutions[i];
    const std::string f = base::Format("solutions[%d]", i);
    check.Change(f, s.change, s.since, s.until, true);
    check.Codes(f, s.solution_code, s.product_code);
    // The name is trimmed and counted in characters, not bytes, so "ñ" counts one; the module is
    // not trimmed.
    const size_t nameLength = base::RuneCount(base::TrimSpace(s.name));
    if (nameLength < 1 || nameLength > 150) add.Add(f + ".name", "must have 1 to 150 characters");
    if (base::RuneCount(s.module) > 150) add.Add(f + ".module", "is longer than 150 characters");
    check.Processes(f + ".processes", s.change, s.processes);
    // Any solution added or unchanged counts as kept; only removed ones do not.
    if (s.change != kRemoved) kept = true;
  }
  if (kept && !r.accept_declaration) {
    add.Add("accept_declaration",
            "must be true when a solution is added or kept: DGI rejects the report otherwise (I07)");
  }

  for (size_t i = 0; i < r.clients.size(); ++i) {
    const Client& c = r.clients[i];
    const std::string f = base::Format("clients[%d]", i);
    if (!ruc::Valid(c.ruc)) add.Add(f + ".ruc", "%q is not a valid RUC: %s", c.ruc, ruc::Fault(c.ruc));
    if (c.kind != "emisor" && c.kind != "provider") add.Add(f + ".kind", "must be emisor or provider, got %q", c.kind);
    check.Change(f, c.change, c.since, c.until, true);
    if (c.solutions.empty() || c.solutions.size() > 99) {
      add.Add(f + ".solutions", "must list 1 to 99 solutions, got %d", c.solutions.size());
    }
    for (size_t j = 0; j < c.solutions.size(); ++j) {
      const Contract& k = c.solutions[j];
      const std::string h = base::Format("%s.solutions[%d]", f, j);
      // A contract may be unchanged; Follows then binds it to its client's change when the client
      // was added or removed.
      check.Change(h, k.change, k.since, k.until, true);
      check.Follows(c.change, h, k.change);
      check.Codes(h, k.solution_code, k.product_code);
      // The contract's change is the processes' parent, so a removed contract needs removed
      // processes.
      check.Processes(h + ".processes", k.change, k.processes);
    }
  }

  if (!problems.empty()) return base::Fail(cfe::NewValidationError(std::move(problems)));
  // The name pads the sequence to two digits: period "2025-03" and sequence 4 give "Prov_", the
  // provider RUC, then "_202503_04.xml".
  return Built{render(r), base::Format("Prov_%s_%s_%02d.xml", r.provider_ruc, base::ReplaceAll(r.period, "-", ""),
                                       r.sequence)};
}

}  // namespace tesk::providerreport
