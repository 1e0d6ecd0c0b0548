#include "internal/cli/emisor_mode.hpp"

#include "internal/base/format.hpp"
#include "internal/cli/failure.hpp"

namespace tesk::cli {

base::Result<EmisorMode> emisorMode(const Invocation& inv) {
  const std::string path = inv.StringFlag("ledger");
  EmisorMode mode{inv.StringFlag("ruc"), inv.StringFlag("env")};
  // Equal emptiness means both flags or neither were given: `--ledger a.db --ruc 123` gives false
  // == false and fails, as does giving neither.
  if (path.empty() == mode.ruc.empty()) {
    return base::Fail(Fail("usage", "give either --ledger (local) or --ruc (through the tesk API), not both nor neither",
                           "on the server pass --ledger <file>; anywhere else, --ruc <RUC> after tesk login"));
  }
  if (!mode.environment.empty() && mode.environment != "testing" && mode.environment != "production") {
    return base::Fail(Fail("usage", base::Format("unknown DGI environment %q", mode.environment),
                           "use --env testing or --env production"));
  }
  return mode;
}

base::Status certGiven(const Invocation& inv, const EmisorMode& mode) {
  if (!mode.ruc.empty() || !inv.StringFlag("cert").empty()) return base::Ok();
  return base::Fail(Fail("usage", base::Format("%s needs --cert", inv.command->name),
                         "pass --cert with the emisor's PKCS#12 file (.p12 or .pfx), which signs what the command "
                         "makes; its password comes from TESK_CERT_PASSWORD, or from the file "
                         "TESK_CERT_PASSWORD_FILE names"));
}

base::Result<CFENaming> cfeNaming(const Invocation& inv) {
  CFENaming n{inv.StringFlag("key"), inv.IntFlag("type"), inv.StringFlag("series"), inv.IntFlag("number")};
  const bool any_part = n.type != 0 || !n.series.empty() || n.number != 0;
  const bool all_parts = n.type != 0 && !n.series.empty() && n.number != 0;
  // With --key, any one part is an error; without it, all three are needed: `--type 101 --series
  // A` with no --number leaves all_parts false and fails.
  if (n.key.empty() ? !all_parts : any_part) {
    return base::Fail(Fail("usage", "name the CFE either by --key or by --type, --series and --number",
                           "pass --key, or all of --type, --series and --number"));
  }
  return n;
}

base::Result<OpenLedger> openEmisorLedger(const base::Context& ctx, const std::string& path,
                                          const std::string& environment, bool dry_run) {
  auto book = openLedger(path, dry_run);
  // A failed open, or an empty environment, returns as it stands; the ledger's environment is read
  // only when one was asked for.
  if (!book || environment.empty()) return book;
  auto belongs = book->owner.DGIEnvironment(ctx);
  if (!belongs) return base::Fail(belongs.error());
  if (*belongs != environment) return base::Fail(environmentMismatch(*belongs, environment));
  return book;
}

}  // namespace tesk::cli
