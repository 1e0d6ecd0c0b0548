// The commands of the printed CFE: `print` (the PDF a buyer receives for a
// CFE on record), `preview` (what a sale would become, its totals and its
// PDF, without issuing it) and `profile logo` (the image printed in the
// top-left corner). Each runs on the ledger --ledger names in the server
// tools and through the tesk API with --ruc in the client tool, and both
// roads give the same result record. The print of a CFE on record goes
// through one renderer, renderPrint, whichever road collected its parts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/contract.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/streams.hpp"
#include "internal/printout/printout.hpp"

namespace tesk::cli {

// ---- print ----

// The place a hint names for the emisor's profile on the ledger's road.
inline constexpr std::string_view kLedgerPlace = "--ledger <file>";

// "1 page", or "%d pages".
std::string pagesText(int64_t pages);

// What the renderer prints, collected from the ledger or from the API.
struct Printable {
  std::string signed_xml;  // the CFE's signed XML exactly as stored (or served)
  std::string adenda;      // the sale's adenda and the emisor's, joined
  cfe::Language language;  // "" for Spanish only, "en" for Spanish and English
  printout::Settings settings;
  std::string environment;  // "testing", "production", or "" when the ledger records none
};

struct PrintResult : Record {
  int64_t type = 0;
  std::string type_name;
  std::string series;
  int64_t number = 0;
  int64_t pages = 0;
  std::string security_code;  // the first 6 characters of the seal's code
  std::string qr_url;
  std::string out;  // left out unless the file was written
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// The failure of a printout whose footer lacks its data: `profile_incomplete`
// with the error's text, the hint naming `where` as the place to set the
// profile. Any other error comes back unchanged.
base::Error footerError(const base::Error& err, std::string_view where);

// Prints `p` (printout::Render; every page marked as a test unless the
// environment is "production") and, unless `dry_run`, writes the PDF to the
// new file `out`. A footer that lacks its data is `profile_incomplete`, its
// hint naming `where` ("--ledger <file>", or "--ruc " and the RUC) as the
// place to set the profile; writing fails as writeNewFile does, without a
// record; any other error of Render comes back unchanged.
base::Result<std::shared_ptr<PrintResult>> renderPrint(const Printable& p, std::string_view where,
                                                       const std::string& out, bool dry_run);

RunOutcome RunPrint(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WritePrint(Writer& w, const Record& result);
RecordPtr PrintExample();

// The parts of the CFE named by `key`, or by `type`, `series` and `number`,
// through the tesk API: the CFE's record, its signed XML, and the emisor's
// profile and logo (`profile_missing` without a profile; a logo ReadLogo
// refuses is "the emisor's logo: %w"). API errors go through remoteError.
base::Result<Printable> remotePrintable(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                                        const std::string& key, int64_t type, const std::string& series,
                                        int64_t number);

// ---- preview ----

struct PreviewResult : Record {
  std::string source;    // the sale argument as typed, or "sample"
  api::Preview preview;  // its keys stand at the top level
  int64_t pages = 0;     // left out when no PDF was made
  std::string out;       // left out unless the file was written
  bool dry_run = false;
  std::vector<ProblemResult> problems;  // left out when empty
  base::json::Value ToJSON() const override;
};

RunOutcome RunPreview(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WritePreview(Writer& w, const Record& result);
RecordPtr PreviewExample();

// The road of `preview` through the tesk API: the totals of `request` (its
// sale left out for the API's own sample), then with `out` its PDF; the
// problems of a refused sale go beside the API's failure in `result`.
RunOutcome remotePreview(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                         const api::PreviewRequest& request, const std::string& out,
                         std::shared_ptr<PreviewResult> result);

// ---- profile logo ----

struct LogoResult : Record {
  std::string ledger;  // the --ledger path; left out when empty (the API's road)
  std::optional<api::LogoInfo> logo;  // the logo set; left out when none
  bool removed = false;  // left out when false
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

RunOutcome RunProfileLogo(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteProfileLogo(Writer& w, const Record& result);
RecordPtr ProfileLogoExample();

// The road of `profile logo` through the tesk API: `image` is set, or with
// `remove` the logo is taken away; the API checks the image and answers the
// emisor after the change.
RunOutcome remoteProfileLogo(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                             const std::string& image, bool remove);

}  // namespace tesk::cli
