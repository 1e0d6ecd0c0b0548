/*
 * Checks XML documents against DGI's schema. Each argument, or standard input for "-", is read
 * through a byte cap and passed to one validator built once for the run. Each document's kind,
 * variant and violations become a DocumentResult; the list of violations is cut at
 * --max-violations while the full count is kept. If any document fails, the run returns the filled
 * result together with an `invalid_document` failure, so both the report and the failure are
 * printed. The Fields templates give the JSON shape that base::record::Encode writes,
 * WriteValidate gives the text form, and ValidateExample is a sample of the output.
 */
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_commands.hpp"
#include "internal/cli/help.hpp"
#include "internal/cli/parse.hpp"
#include "internal/sys/files.hpp"
#include "internal/xsd/xsd.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

namespace {

// The most bytes of one document validate reads (DGI's limit for a sobre
// is 2 MB).
constexpr size_t maxDocument = 20'000'000;

// The whole document an argument names: standard input for "-", else the
// file (a pipe such as <(cmd) or /dev/stdin too), read through the cap
// while the context lasts; a regular file larger than the cap is refused
// before it is read. Errors read as the operating system puts them, in
// lower case ("open a.xml: no such file or directory").
base::Result<std::string> ReadDocument(const base::Context& ctx, const std::string& arg, Streams& streams) {
  // Standard input is read through the same cap as files.
  if (arg == "-") return ReadAll(ctx, streams.Stdin, maxDocument);
  return sys::ReadFile(ctx, arg, maxDocument);
}

}  // namespace

// A violation's element is left out of the JSON when empty; line and message are always written.
template <class V, class R>
  requires RecordOf<R, ViolationResult>
void Fields(V& v, R& r) {
  v("line", r.line, kAlways);
  v("element", r.element, kOmit);
  v("message", r.message, kAlways);
}

// variant is left out when empty; violations is written as a list.
template <class V, class R>
  requires RecordOf<R, DocumentResult>
void Fields(V& v, R& r) {
  v("source", r.source, kAlways);
  v("kind", r.kind, kAlways);
  v("variant", r.variant, kOmit);
  v("valid", r.valid, kAlways);
  v("violation_count", r.violation_count, kAlways);
  v("violations", r.violations, kList);
}

template <class V, class R>
  requires RecordOf<R, ValidateResult>
void Fields(V& v, R& r) {
  v("valid", r.valid, kAlways);
  v("dgi_schema_version", r.dgi_schema_version, kAlways);
  v("documents", r.documents, kList);
}

// Encode walks the Fields templates above, so the JSON keys and omissions are defined there.
json::Value ValidateResult::ToJSON() const { return base::record::Encode(*this); }

RunOutcome RunValidate(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const int64_t limit = inv.IntFlag("max-violations");
  if (limit < 0) {
    return {nullptr, UsageError(base::Format("--max-violations must be 0 or more, got %d", limit),
                                "use 0 to list every violation")};
  }
  // Standard input holds one document, so "-" may appear at most once.
  int64_t stdin_count = 0;
  for (const auto& arg : inv.args) stdin_count += arg == "-";
  if (stdin_count >= 2) {
    return {nullptr, UsageError(base::Format("stdin (-) given %d times", stdin_count),
                                "pass - once; stdin holds one document")};
  }

  // One validator serves every argument; `closer` stays alive to the end of the run, through each
  // early return below.
  auto validator = schemaValidator();
  if (!validator) return {nullptr, validator.error()};
  CloseValidator closer{*validator};

  auto result = std::make_shared<ValidateResult>();
  result->dgi_schema_version = std::string(kDGISchemaVersion);
  int64_t invalid = 0;
  // The first unreadable document ends the whole run with no result, even if earlier documents
  // were already checked.
  for (const auto& arg : inv.args) {
    auto document = ReadDocument(ctx, arg, streams);
    // An interrupt is no fault of the input: the run ends as interrupted.
    if (!document && ctx.Done()) {
      return {nullptr, base::Errorf("read %s: %w", arg, document.error())};
    }
    if (!document) {
      // If the context has ended by now, its error is returned in place of input_unreadable.
      if (auto st = ctx.Err(); !st) return {nullptr, st.error()};
      return {nullptr, Fail("input_unreadable", base::Format("read %s: %v", arg, document.error()),
                            base::Is(document.error(), sys::ErrFileTooLarge)
                                ? "DGI's documents are far smaller (a sobre is at most 2 MB); check what the argument names"
                                : "check the path; use - to read the document from stdin")};
    }
    auto report = validator->Validate(ctx, *document);
    // A failure of the validator itself, as opposed to a violation, ends the run as an error.
    if (!report) return {nullptr, base::Errorf("validate %s: %w", arg, report.error())};

    DocumentResult d;
    d.source = arg;
    d.kind = report->kind;
    d.variant = report->variant;
    d.valid = report->Valid();
    // violation_count is taken before the cut, so it always holds the full number.
    d.violation_count = static_cast<int64_t>(report->violations.size());
    for (const auto& v : report->violations) {
      // With limit 3 and 5 violations, 3 are kept and violation_count stays 5; the text writer
      // then prints "... and 2 more".
      if (limit > 0 && static_cast<int64_t>(d.violations.size()) == limit) break;
      d.violations.push_back({v.line, v.element, v.message});
    }
    if (!d.valid) {
      result->valid = false;
      invalid++;
    }
    result->documents.push_back(std::move(d));
  }

  // With every document valid there is no failure. Otherwise, for example 1 invalid of 3, the
  // message reads "1 of 3 documents does not conform to DGI schema ..." along with the full
  // result.
  if (result->valid) return {result, std::nullopt};
  return {result, Fail("invalid_document",
                       base::Format("%d of %s %s to DGI schema %s", invalid,
                                    base::Count(static_cast<int64_t>(result->documents.size()), "document",
                                                "documents"),
                                    invalid == 1 ? "does not conform" : "do not conform", kDGISchemaVersion),
                       "each violation gives the line and element; fix them and run the same command again")};
}

void WriteValidate(Writer& w, const Record& result) {
  // A record of any other type writes nothing.
  const auto* r = dynamic_cast<const ValidateResult*>(&result);
  if (!r) return;
  std::string out;
  for (const auto& d : r->documents) {
    // The variant follows the kind when present, for example "cfe eTck".
    std::string kind = d.variant.empty() ? d.kind : d.kind + " " + d.variant;
    // The file name and what xmllint said of the document are outside text.
    out += base::Format("%-8s %s  (%s)\n", d.valid ? "valid" : "invalid", base::EscapeControls(d.source),
                        base::EscapeControls(kind));
    for (const auto& v : d.violations) {
      std::string where = base::Format("line %d", v.line);
      if (!v.element.empty()) where += ", " + base::EscapeControls(v.element);
      out += base::Format("  %s: %s\n", where, base::EscapeControls(v.message));
    }
    // Shows how many violations the --max-violations cut left out.
    auto shown = static_cast<int64_t>(d.violations.size());
    if (shown < d.violation_count) {
      out += base::Format("  ... and %d more (--max-violations 0 lists all)\n", d.violation_count - shown);
    }
  }
  (void)w.Write(out);
}

// One invalid document with one violation, shown as sample output.
RecordPtr ValidateExample() {
  auto r = std::make_shared<ValidateResult>();
  r->valid = false;
  r->dgi_schema_version = std::string(kDGISchemaVersion);
  r->documents.push_back({
      .source = "cfe.xml",
      .kind = "cfe",
      .variant = "eTck",
      .valid = false,
      .violation_count = 1,
      .violations = {{15, "FchEmis", "This element is not expected. Expected is ( Nro )."}},
  });
  return r;
}

}  // namespace tesk::cli
