// The commands of the command-line frame itself: `schema` (the tool, or one
// command, described as JSON), `version` (the build, the DGI schema set it
// carries and the xmllint it would run) and `validate` (DGI documents checked
// against DGI's schemas by xmllint). The command table plugs these run
// operations and text writers into its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"
#include "internal/xsd/xsd.hpp"

namespace tesk::cli {

// How to get xmllint: the hint of `xmllint_not_found`, and what `version`
// prints in place of a missing path.
inline constexpr std::string_view kInstallXmllint =
    "install libxml2's xmllint: it ships with macOS; on Debian or Ubuntu run `apt-get install libxml2-utils`, on "
    "Alpine `apk add libxml2-utils`";

// The schema validator of a command: xmllint missing from the PATH is
// `xmllint_not_found` with the validator's text and kInstallXmllint; any
// other failure comes back unchanged.
base::Result<xsd::Validator> schemaValidator();

// Removes the validator's copy of the schemas however the run ends.
struct CloseValidator {
  const xsd::Validator& validator;
  ~CloseValidator() { (void)validator.Close(); }
};

// What `version` reports; `xmllint` is empty when none is on the PATH, and
// absent from the client's, which validates nothing.
struct VersionResult : Record {
  std::string version;
  std::string dgi_schema_version;
  std::optional<std::string> xmllint;

  base::json::Value ToJSON() const override;
};

struct ViolationResult {
  int64_t line = 0;
  std::string element;  // left out of the JSON when empty
  std::string message;
};

// One checked document, under the argument that named it ("-" for stdin).
struct DocumentResult {
  std::string source;
  std::string kind;     // a document kind, or "unknown"
  std::string variant;  // for a CFE, which CFE; left out of the JSON when empty
  bool valid = false;
  int64_t violation_count = 0;             // every violation found
  std::vector<ViolationResult> violations;  // the first --max-violations of them (all for 0)
};

// What `validate` reports: `valid` when every document is.
struct ValidateResult : Record {
  bool valid = true;
  std::string dgi_schema_version;
  std::vector<DocumentResult> documents;  // in the order of the arguments

  base::json::Value ToJSON() const override;
};

// `schema`: the whole tool, or the one command its argument names exactly.
RunOutcome RunSchema(const base::Context& ctx, const Invocation& inv, Streams& streams);
// The schema as JSON indented by two blanks, then a line end.
void WriteSchema(Writer& w, const Record& result);

// `version`: never fails; a missing xmllint leaves its path empty.
RunOutcome RunVersion(const base::Context& ctx, const Invocation& inv, Streams& streams);
// Three lines; the first word is "tesk" in both tools.
void WriteVersion(Writer& w, const Record& result);
RecordPtr VersionExample();
RecordPtr ClientVersionExample();

// `validate`: each argument's document checked in turn. An invalid document
// gives the whole result together with the failure `invalid_document`; an
// unreadable argument ends the run with `input_unreadable` and no result.
RunOutcome RunValidate(const base::Context& ctx, const Invocation& inv, Streams& streams);
// One line per document, then its violations shown, then how many were left
// out.
void WriteValidate(Writer& w, const Record& result);
RecordPtr ValidateExample();

}  // namespace tesk::cli
