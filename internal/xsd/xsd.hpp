// Checking DGI documents against DGI's published XML schemas. The schemas
// are compiled into the program; a Validator copies them once into a private
// temporary directory and runs libxml2's xmllint over that copy for each
// document; the copy is gone once the last Validator holding it is. Used by
// the validate, version and schema commands and by the inbox's check of
// received sobres. A Validator is made once per run and is only read
// afterwards, so one may serve several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace tesk::xsd {

// xmllint is not on the executable search path.
inline constexpr base::Sentinel ErrXmllintNotFound{"xmllint not found on PATH"};

// How long one xmllint run may take; then it is killed and the validation
// fails.
inline constexpr base::Duration xmllintTimeout = std::chrono::seconds(60);

// DGI's CFE namespace, the target namespace of every schema a kind names.
inline constexpr std::string_view DGINamespace = "http://cfe.dgi.gub.uy";

// A kind of DGI document ("cfe", "envelope", ...), or "unknown" for a
// document whose root could not be read or is none of the nine.
using Kind = std::string;

// One row of the table of documents this package validates.
struct KindInfo {
  Kind kind;
  std::string root;         // local name of the document's root element
  std::string description;  // English, for the command schema and help
};

struct Violation {
  int line = 0;         // 1-based line of the document, 0 when unknown
  std::string element;  // local name of the element concerned, or ""
  std::string message;

  bool operator==(const Violation&) const = default;
};

// The outcome of one validation.
struct Report {
  Kind kind;
  std::string variant;  // for a CFE, its form (the root's first child: eTck, eFact...)
  std::vector<Violation> violations;  // in the order xmllint printed them

  bool Valid() const { return violations.empty(); }
};

// The kinds table, in look-up order; a fresh copy on each call.
std::vector<KindInfo> Kinds();

// The path of xmllint on PATH. The error wraps ErrXmllintNotFound.
base::Result<std::string> XmllintPath();

class Validator {
 public:
  // Validates one document. The error is only for failures of the tool
  // (xmllint could not run or did not finish within the time limit, a
  // schema did not compile, the context ended); a document that breaks its
  // schema, is not well formed or is no DGI document gives a report with
  // violations. A document with a DOCTYPE, or with an element carrying more
  // than sys::maxXMLAttributes attributes, is never handed to xmllint: that
  // is its one violation.
  base::Result<Report> Validate(const base::Context& ctx, std::string_view document) const;

  // Removes the copy of the schemas now, saying whether it could; else the
  // last Validator that shares it (a copy of this one) removes it when it
  // goes.
  base::Status Close() const;

  const std::string& xmllint() const { return xmllint_; }
  const std::string& schema_dir() const { return schema_dir_; }

 private:
  friend base::Result<Validator> NewValidator(base::Duration timeout);
  struct SchemaCopy;
  Validator(std::string xmllint, std::string schema_dir, base::Duration timeout);

  std::string xmllint_;
  std::string schema_dir_;  // private copy of the embedded schemas
  // Removes that copy when the last Validator sharing it goes, so that a
  // run that ends early, or a test's failed assertion, leaves none behind.
  std::shared_ptr<const SchemaCopy> copy_;
  base::Duration timeout_;  // of each xmllint run
};

// Finds xmllint and copies the schemas into a fresh owner-only directory
// under the system's temporary directory, which Close, or the last copy of
// the Validator to go, removes. Each xmllint run is given `timeout` (tests
// shorten it).
base::Result<Validator> NewValidator(base::Duration timeout = xmllintTimeout);

}  // namespace tesk::xsd
