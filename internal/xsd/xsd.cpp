/*
 * Validates a DGI XML document by running xmllint on it with the schema chosen by its root
 * element. NewValidator locates xmllint and writes the embedded schema files into a new temporary
 * directory shared by a Validator and its copies. Validate reads the root with readRoot, rejects
 * markup flagged by sys::CheckMarkup before xmllint sees it, maps the root's local name to a row
 * of kinds, and checks the namespace. It then sends the document on stdin to xmllint with that
 * row's schema, and xmllint's exit status decides between no violations, parsed diagnostics and an
 * error.
 */
#include "internal/xsd/xsd.hpp"

#include <filesystem>
#include <limits>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/process.hpp"
#include "internal/sys/xml.hpp"
#include "internal/xsd/diagnostics.hpp"
#include "internal/xsd/embedded.hpp"
#include "internal/xsd/root.hpp"

namespace tesk::xsd {
namespace {

namespace fs = std::filesystem;

// One supported document kind: the public kind name, the local name its root must have, the text
// Kinds returns, and its schema file.
struct kindRow {
  std::string_view kind;
  std::string_view root;
  std::string_view description;
  std::string_view schemaFile;  // relative to the embedded tree, "/" separated
};

// Validate looks rows up by the root's local name. Each schemaFile must name a file in the
// embedded tree, since copyTree writes only those.
constexpr kindRow kinds[] = {
    {"cfe", "CFE", "A single CFE (e-Ticket, e-Factura, e-Remito, e-Resguardo and their notes).",
     "schemas/cfe-v1.44.2/CFEDGI.xsd"},
    {"envelope", "EnvioCFE", "A sobre: 1 to 250 signed CFE sent to DGI.", "schemas/cfe-v1.44.2/EnvioCFE.xsd"},
    {"partner_envelope", "EnvioCFE_entreEmpresas", "A sobre sent to another electronic emisor.",
     "schemas/cfe-v1.44.2/EnvioCFE_entreEmpresas.xsd"},
    {"daily_report", "Reporte", "The reporte diario of the CFE used in a day.",
     "schemas/cfe-v1.44.2/ReporteDiarioCFE.xsd"},
    {"cae", "CAE", "The constancia de autorización (CAE) DGI issues for a numbering range.",
     "schemas/cfe-v1.44.2/CAE.xsd"},
    {"provider_report", "Declaracion",
     "The monthly Informe de Proveedores a software provider sends DGI (schema 1.5.2).",
     "schemas/proveedores-v1.5.2/DeclaracionType.xsd"},
    {"envelope_ack", "ACKSobre", "An emisor's acknowledgment of a sobre another emisor sent it.",
     "schemas/cfe-v1.44.2/ACKSobre.xsd"},
    {"cfe_ack", "ACKCFE", "An emisor's acceptance or rejection of the CFE another emisor sent it.",
     "schemas/cfe-v1.44.2/ACKCFE_Partes.xsd"},
    {"annulment_notice", "CFEs_Anulados_x_RechazoDGI",
     "An emisor's notice to another that DGI rejected CFE it had sent it.",
     "schemas/cfe-v1.44.2/CFEs_Anulados_x_RechazoDGI.xsd"},
};

// The host path of a "/"-separated path inside the schema directory.
std::string hostPath(const std::string& dir, std::string_view rel) {
  // make_preferred converts '/' to the host separator; on a system that uses '/' the path is
  // unchanged.
  return (fs::path(dir) / fs::path(std::string(rel)).make_preferred()).string();
}

// Writes the embedded tree under `dir`, parents before children.
base::Status copyTree(const std::string& dir) {
  // MakeDirs is called for every file, so each target's parent exists before the file is written,
  // whatever the order.
  for (size_t i = 0; i < schemaFilesCount; ++i) {
    const EmbeddedFile& f = schemaFiles[i];
    const std::string target = hostPath(dir, f.path);
    // Each missing parent directory, owner-only.
    if (auto st = sys::MakeDirs(fs::path(target).parent_path().string(), 0700); !st) return st;
    // Files are written 0600 inside 0700 directories, so only the owner can read or replace the
    // schemas xmllint loads.
    if (auto st = sys::WriteScratchFile(target, f.data, 0600); !st) return st;
  }
  return base::Ok();
}

// Runs xmllint over `document`, with `schema` when it is not empty.
base::Result<std::vector<Violation>> runXmllint(const base::Context& ctx, const std::string& xmllint,
                                                base::Duration timeout, const std::string& schema,
                                                std::string_view document) {
  // --nonet keeps xmllint off the network, and "-" makes it read the document from stdin, so this
  // code never writes the document to a file.
  std::vector<std::string> argv = {xmllint, "--nonet", "--noout"};
  if (!schema.empty()) {
    argv.push_back("--schema");
    argv.push_back(schema);
  }
  argv.push_back("-");
  sys::ProcessOptions options;
  options.stdin_view = document;
  options.max_out = 0;  // there is none with --noout
  // Standard error is kept whole, because it carries every violation.
  options.max_err = std::numeric_limits<size_t>::max();
  // The timeout bounds only this run. The outer ctx is checked first, so a cancellation from the
  // caller is reported as such and not as a timeout.
  const base::Context limited = ctx.WithTimeout(timeout);
  auto run = sys::RunProcess(limited, argv, options);
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  if (limited.Done()) {
    return base::Fail(base::Errorf("xmllint timed out after %s", base::FormatDuration(timeout)));
  }
  if (!run) return base::Fail(base::Errorf("run xmllint: %w", run.error()));

  // A process ended by a signal maps to -1 and lands in the default case.
  const int status = run->signaled ? -1 : run->exit_status;
  switch (status) {
    case 0:
      return std::vector<Violation>{};
    // For these statuses the diagnostics go through parseDiagnostics, which falls back to the
    // whole trimmed output when no line parses.
    case 1:
    case 3:
    case 4:
      return parseDiagnostics(run->err);
    case 5: {
      // Only the schema's file name is reported: when there is no '/', find_last_of returns npos,
      // and npos + 1 wraps to 0, keeping the whole string.
      const std::string_view file = std::string_view(schema).substr(schema.find_last_of('/') + 1);
      return base::Fail(base::Errorf("embedded schema %s did not compile: %s", file, base::TrimSpace(run->err)));
    }
    default:
      return base::Fail(base::Errorf("xmllint exited with status %d: %s", status, base::TrimSpace(run->err)));
  }
}

}  // namespace

// Copies the table into owned strings for the caller.
std::vector<KindInfo> Kinds() {
  std::vector<KindInfo> out;
  for (const auto& k : kinds) out.push_back({std::string(k.kind), std::string(k.root), std::string(k.description)});
  return out;
}

base::Result<std::string> XmllintPath() {
  std::string path = sys::LookPath("xmllint");
  if (path.empty()) {
    // The error wraps ErrXmllintNotFound, for callers that test for it, and adds a lookup message
    // in the form of an exec failure.
    base::Error lookup = base::Errorf("exec: %q: %w", "xmllint", sys::ErrNotFound);
    return base::Fail(base::Errorf("%w: %s", ErrXmllintNotFound, lookup.message()));
  }
  return path;
}

// Owns the temporary schema directory. Validator copies share it through copy_, and the directory
// is removed, with errors ignored, when the last owner is destroyed.
struct Validator::SchemaCopy {
  explicit SchemaCopy(std::string d) : dir(std::move(d)) {}
  SchemaCopy(const SchemaCopy&) = delete;
  SchemaCopy& operator=(const SchemaCopy&) = delete;
  ~SchemaCopy() { (void)sys::RemoveAll(dir); }
  std::string dir;
};

// copy_ is initialized from schema_dir_, so schema_dir_ must be declared before copy_ in the
// class.
Validator::Validator(std::string xmllint, std::string schema_dir, base::Duration timeout)
    : xmllint_(std::move(xmllint)),
      schema_dir_(std::move(schema_dir)),
      copy_(std::make_shared<const SchemaCopy>(schema_dir_)),
      timeout_(timeout) {}

base::Result<Validator> NewValidator(base::Duration timeout) {
  auto xmllint = XmllintPath();
  if (!xmllint) return base::Fail(xmllint.error());

  // If the copy fails, the partial directory is removed here, since no Validator owns it yet.
  auto dir = sys::MakeTempDir("tesk-xsd-");
  if (!dir) return base::Fail(base::Errorf("create schema directory: %w", dir.error()));
  if (auto st = copyTree(*dir); !st) {
    (void)sys::RemoveAll(*dir);
    return base::Fail(base::Errorf("copy embedded schemas: %w", st.error()));
  }
  return Validator(std::move(*xmllint), std::move(*dir), timeout);
}

// Removes the directory now and returns any error; the SchemaCopy destructor calls RemoveAll again
// later and ignores its result.
base::Status Validator::Close() const {
  return sys::RemoveAll(schema_dir_);
}

base::Result<Report> Validator::Validate(const base::Context& ctx, std::string_view document) const {
  // The root is read before the markup check, so even a DOCTYPE or attribute-count rejection can
  // name the kind when the root parsed.
  auto root = readRoot(document);
  // What must never reach xmllint: a DOCTYPE would have it read any local
  // file or expand entities without end.
  if (auto fault = sys::CheckMarkup(document)) {
    Kind kind = "unknown";
    for (const auto& k : kinds) {
      if (root && k.root == root->local) kind = k.kind;
    }
    return Report{std::move(kind),
                  "",
                  {{fault->line, "",
                    fault->doctype ? "the document declares a DOCTYPE; DGI documents have none"
                                   : base::Format("an element has more than %d attributes; DGI documents have "
                                                  "far fewer",
                                                  sys::maxXMLAttributes)}}};
  }
  if (!root) {
    auto violations = runXmllint(ctx, xmllint_, timeout_, "", document);
    if (!violations) return base::Fail(violations.error());
    if (violations->empty()) violations->push_back({0, "", root.error().message()});
    return Report{"unknown", "", std::move(*violations)};
  }

  const kindRow* row = nullptr;
  for (const auto& k : kinds) {
    if (k.root == root->local) {
      row = &k;
      break;
    }
  }
  // An unknown root is reported as a violation, not an error, and the message lists every
  // supported root name.
  if (row == nullptr) {
    std::vector<std::string> roots;
    for (const auto& k : kinds) roots.emplace_back(k.root);
    return Report{"unknown",
                  "",
                  {{root->line, root->local,
                    base::Format("root element %s is not a DGI document this tool validates; expected one of %s in "
                                 "namespace %s",
                                 root->local, base::Join(roots, ", "), DGINamespace)}}};
  }
  // The local name matched, so the kind is known, but the namespace must equal DGI's exactly.
  if (root->space != DGINamespace) {
    return Report{std::string(row->kind),
                  "",
                  {{root->line, root->local,
                    base::Format("root element %s is in namespace %q; DGI documents declare xmlns=%q", root->local,
                                 root->space, DGINamespace)}}};
  }

  // Only a cfe report carries the first child's local name, such as eFact; every other kind leaves
  // it empty.
  Report report{std::string(row->kind), row->kind == "cfe" ? root->first_child : "", {}};
  auto violations = runXmllint(ctx, xmllint_, timeout_, hostPath(schema_dir_, row->schemaFile), document);
  if (!violations) return base::Fail(violations.error());
  report.violations = std::move(*violations);
  return report;
}

}  // namespace tesk::xsd
