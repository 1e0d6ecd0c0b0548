/*
 * Runs and prints the schema and version commands, encodes the version record as JSON, and obtains
 * the schema validator, turning a missing xmllint into a failure that carries an install hint.
 * Each run function returns a record and an optional failure, and the matching writer turns that
 * record into text.
 */
#include "internal/cli/frame_commands.hpp"

#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/help.hpp"
#include "internal/cli/parse.hpp"
#include "internal/xsd/xsd.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// The field list the record encoder walks: the optional xmllint is marked kOmit, the other two
// kAlways.
template <class V, class R>
  requires RecordOf<R, VersionResult>
void Fields(V& v, R& r) {
  v("version", r.version, kAlways);
  v("dgi_schema_version", r.dgi_schema_version, kAlways);
  v("xmllint", r.xmllint, kOmit);
}

json::Value VersionResult::ToJSON() const { return base::record::Encode(*this); }

base::Result<xsd::Validator> schemaValidator() {
  auto validator = xsd::NewValidator();
  if (validator) return validator;
  if (base::Is(validator.error(), xsd::ErrXmllintNotFound)) {
    return base::Fail(Fail("xmllint_not_found", validator.error().message(), std::string(kInstallXmllint)));
  }
  return base::Fail(validator.error());
}

RunOutcome RunSchema(const base::Context&, const Invocation& inv, Streams&) {
  const Tool& tool = *inv.tool;
  // Arguments past the first are ignored. An unknown name gives a null record together with the
  // failure from UnknownCommand.
  if (inv.args.empty()) return {std::make_shared<JSONRecord>(SchemaFor(tool, nullptr)), std::nullopt};
  const Command* command = tool.Lookup(inv.args[0]);
  if (!command) return {nullptr, UnknownCommand(tool, inv.args[0])};
  return {std::make_shared<JSONRecord>(SchemaFor(tool, command)), std::nullopt};
}

void WriteSchema(Writer& w, const Record& result) {
  (void)w.Write(json::DumpIndent(result.ToJSON(), "  ") + "\n");
}

RunOutcome RunVersion(const base::Context&, const Invocation& inv, Streams&) {
  auto result = std::make_shared<VersionResult>();
  result->version = ToolVersion();
  result->dgi_schema_version = std::string(kDGISchemaVersion);
  // The client leaves xmllint unset. A server tool sets it, to an empty string when XmllintPath
  // finds none.
  if (!inv.tool->is_client()) {
    auto path = xsd::XmllintPath();
    result->xmllint = path ? *path : "";
  }
  return {result, std::nullopt};
}

void WriteVersion(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const VersionResult*>(&result);
  // Any other record type writes nothing. When xmllint is unset, as in the client, only the first
  // two lines are written.
  if (!r) return;
  (void)w.Write(base::Format("tesk %s\nDGI schemas %s\n", r->version, r->dgi_schema_version));
  if (!r->xmllint) return;
  std::string xmllint = r->xmllint->empty() ? base::Format("not found (%s)", kInstallXmllint) : *r->xmllint;
  (void)w.Write(base::Format("xmllint %s\n", xmllint));
}

namespace {

// Fixed sample values for help examples; only xmllint differs between the server and client
// examples.
std::shared_ptr<VersionResult> versionExample(std::optional<std::string> xmllint) {
  auto r = std::make_shared<VersionResult>();
  r->version = "v0.1.0";
  r->dgi_schema_version = std::string(kDGISchemaVersion);
  r->xmllint = std::move(xmllint);
  return r;
}

}  // namespace

RecordPtr VersionExample() { return versionExample("/usr/bin/xmllint"); }

RecordPtr ClientVersionExample() { return versionExample(std::nullopt); }

}  // namespace tesk::cli
