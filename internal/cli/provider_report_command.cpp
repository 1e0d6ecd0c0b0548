// `provider-report build`: the software provider's monthly declaration to
// DGI, checked, signed with the provider's own certificate and written.
#include <filesystem>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/certs/certs.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/providerreport/providerreport.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::cli {

using base::record::kAlways;
using base::record::kOmit;
using base::record::RecordOf;

template <class V, class R>
  requires RecordOf<R, ProviderReportResult>
void Fields(V& v, R& r) {
  v("source", r.source, kAlways);
  v("period", r.period, kAlways);
  v("sequence", r.sequence, kAlways);
  v("file_name", r.file_name, kAlways);
  v("out", r.out, kOmit);
  v("solutions", r.solutions, kAlways);
  v("clients", r.clients, kAlways);
  v("dry_run", r.dry_run, kAlways);
  v("problems", r.problems, kOmit);
}

base::json::Value ProviderReportResult::ToJSON() const { return base::record::Encode(*this); }

// Steps run in a fixed order: read the input, decode it, validate it with Build, load the
// credentials, check the RUC, sign, then write. Because validation comes before credentials, a
// malformed declaration is reported even when the certificate file is missing or has no password.
// Each failure returns at once, so no file is written unless every step succeeds.
RunOutcome RunProviderReport(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const std::string source = inv.args.empty() ? "" : inv.args[0];
  auto data = readInput(ctx, source, streams);
  if (!data) return {nullptr, data.error()};
  providerreport::Report report;
  // Strict decoding refuses keys the report does not define. In the tests, an input carrying
  // "extra":1 fails as input_malformed with status 3.
  if (auto st = decodeJSON(source, "provider's report", *data,
                           [&](const base::json::Value& v) {
                             return providerreport::FromJSON(v, &report, {.strict = true});
                           });
      !st) {
    return {nullptr, st.error()};
  }

  // The result is filled before Build runs, so a declaration that fails validation still reports
  // its period, sequence and counts alongside its problems.
  auto result = std::make_shared<ProviderReportResult>();
  result->source = source;
  result->period = report.period;
  result->sequence = report.sequence;
  result->solutions = static_cast<int64_t>(report.solutions.size());
  result->clients = static_cast<int64_t>(report.clients.size());
  result->dry_run = inv.BoolFlag("dry-run");

  auto built = providerreport::Build(deps.now(), report);
  if (!built) {
    // Only validation errors turn into a result carrying problems. Any other Build error is
    // returned with no result. The message counts the problems, e.g. "r.json: 1 problem: period…".
    const auto* invalid = cfe::AsValidationError(built.error());
    if (!invalid) return {nullptr, built.error()};
    result->problems = problemResults(*invalid);
    return {result, Fail("provider_report_invalid",
                         base::Format("%s: %s: %v", source,
                                      base::Count(static_cast<int64_t>(result->problems.size()), "problem", "problems"),
                                      built.error()),
                         std::string(kFixProblemsHint))};
  }

  auto creds = loadCredentials(ctx, inv.StringFlag("cert"), deps);
  if (!creds) return {nullptr, creds.error()};
  // A declaration is signed only by its own provider.
  const std::string certRUC = certs::Describe(creds->Certificate(), deps.now()).RUC;
  // A certificate that names no RUC gives an empty certRUC and passes this check. Only a differing
  // RUC is refused.
  if (!certRUC.empty() && certRUC != report.provider_ruc) {
    return {nullptr, Fail("credentials_unusable",
                          base::Format("the certificate's RUC is %q, not the report's provider_ruc %s", certRUC,
                                       report.provider_ruc),
                          "--cert must be the provider's own certificate: its RUC must be the report's provider_ruc")};
  }
  // Signing happens before the dry-run return, so a dry run still needs usable credentials and a
  // matching RUC.
  auto signed_xml = sign::SignProviderReport(built->xml, *creds);
  if (!signed_xml) return {nullptr, signed_xml.error()};
  result->file_name = built->file_name;
  // A dry run returns before out is set. The empty out is left out of the JSON and leaves "in …"
  // off the text line.
  if (result->dry_run) return {result, std::nullopt};

  // An --out-dir such as "…/out/" joined with the file name is normalized, so the reported path
  // has no doubled or dotted parts.
  const std::string path =
      (std::filesystem::path(inv.StringFlag("out-dir")) / built->file_name).lexically_normal().string();
  // writeNewFile refuses a path that already exists, so a second build of the same period and
  // sequence fails with output_exists and leaves the first file as it was.
  if (auto st = writeNewFile(path, *signed_xml); !st) return {nullptr, st.error()};
  result->out = path;
  return {result, std::nullopt};
}

// Problems take precedence over the summary line. Otherwise the output reads like "built Informe
// de Proveedores 2026-09, sequence 1: 1 solution, 1 client, in <path>".
void WriteProviderReport(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ProviderReportResult*>(&result);
  if (!r) return;
  if (!r->problems.empty()) {
    writeProblems(w, r->source, r->problems);
    return;
  }
  std::string out = base::Format("%s Informe de Proveedores %s, sequence %d: %s, %s",
                                 r->dry_run ? "would build" : "built", base::EscapeControls(r->period), r->sequence,
                                 base::Count(r->solutions, "solution", "solutions"),
                                 base::Count(r->clients, "client", "clients"));
  if (!r->out.empty()) out += ", in " + base::EscapeControls(r->out);
  (void)w.Write(out + "\n");
}

// A fixed sample result. Its file name follows the same Prov_<RUC>_<yyyymm>_<two-digit sequence>
// shape the tests expect.
RecordPtr ProviderReportExample() {
  auto r = std::make_shared<ProviderReportResult>();
  r->source = "informe-2026-09.json";
  r->period = "2026-09";
  r->sequence = 1;
  r->file_name = "Prov_210000000019_202609_01.xml";
  r->out = "informes/Prov_210000000019_202609_01.xml";
  r->solutions = 1;
  r->clients = 1;
  return r;
}

}  // namespace tesk::cli
