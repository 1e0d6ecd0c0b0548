/*
 * Runs the print and profile logo commands, each either on the emisor's ledger or through the API
 * when the emisor mode carries a RUC, and turns their results into records with JSON keys, text
 * output and fixed examples. print finds an issued CFE by key or by type, series and number,
 * gathers its signed XML, adenda, language, print settings and DGI environment into a Printable,
 * and renderPrint makes the PDF and writes it unless a dry run. profile logo takes an image or
 * --remove and sets or removes the logo. pagesText and footerError are also used by the preview
 * command.
 */
#include "internal/cli/print_commands.hpp"

#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/printout/logo.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kOmit;
using base::record::RecordOf;

// Every print key is written every time except out, which is marked kOmit.
template <class V, class R>
  requires RecordOf<R, PrintResult>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("type_name", r.type_name, kAlways);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("pages", r.pages, kAlways);
  v("security_code", r.security_code, kAlways);
  v("qr_url", r.qr_url, kAlways);
  v("out", r.out, kOmit);
  v("dry_run", r.dry_run, kAlways);
}

// Only dry_run is marked kAlways; the ledger, the logo and removed are kOmit.
template <class V, class R>
  requires RecordOf<R, LogoResult>
void Fields(V& v, R& r) {
  v("ledger", r.ledger, kOmit);
  v("logo", r.logo, kOmit);
  v("removed", r.removed, kOmit);
  v("dry_run", r.dry_run, kAlways);
}

json::Value PrintResult::ToJSON() const { return base::record::Encode(*this); }
json::Value LogoResult::ToJSON() const { return base::record::Encode(*this); }

// 1 gives "1 page"; 0 and 3 give "0 pages" and "3 pages".
std::string pagesText(int64_t pages) { return pages == 1 ? std::string("1 page") : base::Format("%d pages", pages); }

// ---- print ----

base::Error footerError(const base::Error& err, std::string_view where) {
  // Errors other than an incomplete footer pass through unchanged.
  if (!base::Is(err, printout::ErrFooterIncomplete)) return err;
  // `where` completes the suggested command: the ledger place, or "--ruc" with the RUC as a shell
  // word.
  return Fail("profile_incomplete", err.message(),
              base::Format("add each field the message names to the emisor's profile file and run `tesk profile set "
                           "<profile.json> %s`",
                           where));
}

base::Result<std::shared_ptr<PrintResult>> renderPrint(const Printable& p, std::string_view where,
                                                       const std::string& out, bool dry_run) {
  auto printed = printout::Render(p.signed_xml, p.settings, p.adenda, p.language, p.environment);
  if (!printed) return base::Fail(footerError(printed.error(), where));
  auto result = std::make_shared<PrintResult>();
  result->type = printed->Type.code();
  result->type_name = printed->Type.String();
  result->series = printed->Series;
  result->number = printed->Number;
  result->pages = printed->Pages;
  // The security code shown is the seal's short form; the QR link is the seal's URL.
  result->security_code = printed->Seal.ShortCode();
  result->qr_url = printed->Seal.URL;
  result->dry_run = dry_run;
  // Only a real run writes the file and records out, so WritePrint omits " to ..." on a dry run.
  if (!dry_run) {
    if (auto st = writeNewFile(out, printed->PDF); !st) return base::Fail(st.error());
    result->out = out;
  }
  return result;
}

// The CFE naming, the output path and the emisor mode are checked before any ledger is opened or
// API called.
RunOutcome RunPrint(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto named = cfeNaming(inv);
  if (!named) return {nullptr, named.error()};
  const auto& [key, type, series, number] = *named;
  const std::string out = inv.StringFlag("out");
  if (auto st = refuseExistingOutput(out); !st) return {nullptr, st.error()};
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const bool dry_run = inv.BoolFlag("dry-run");

  if (!mode->ruc.empty()) {
    auto p = remotePrintable(ctx, inv, *mode, key, type, series, number);
    if (!p) return {nullptr, p.error()};
    // The RUC is shell-quoted so the hint's command can be pasted as typed.
    auto printed = renderPrint(*p, "--ruc " + base::ShellWord(mode->ruc), out, dry_run);
    if (!printed) return {nullptr, printed.error()};
    return {*printed, std::nullopt};
  }

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  // With no key the CFE is looked up by type, series and number.
  auto issued = key.empty() ? (*book)->CFE(ctx, cfe::Type(static_cast<int>(type)), series, number)
                            : (*book)->CFEByKey(ctx, key);
  if (!issued) return {nullptr, ledgerError(issued.error())};
  auto settings = (*book)->PrintSettings(ctx);
  if (!settings) return {nullptr, ledgerError(settings.error())};
  auto environment = (*book)->DGIEnvironment(ctx);
  // A ledger without a DGI environment is accepted and prints with an empty one; any other failure
  // stops.
  if (!environment && !base::Is(environment.error(), ledger::ErrNoDGIEnvironment)) {
    return {nullptr, ledgerError(environment.error())};
  }
  const Printable p{
      .signed_xml = issued->XML,
      .adenda = issued->Adenda(),
      .language = issued->Language,
      .settings = std::move(*settings),
      .environment = environment ? *environment : std::string(),
  };
  // The ledger is closed before rendering and writing the PDF.
  book->Close();
  auto printed = renderPrint(p, kLedgerPlace, out, dry_run);
  if (!printed) return {nullptr, printed.error()};
  return {*printed, std::nullopt};
}

// The example record gives "printed <type name> A-1 to pedido-1001.pdf (1 page), security code
// Cxh4mN".
void WritePrint(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const PrintResult*>(&result);
  if (!r) return;
  std::string line = base::Format("%s %s %s-%d", r->dry_run ? "would print" : "printed", r->type_name,
                                  base::EscapeControls(r->series), r->number);
  if (!r->out.empty()) line += " to " + base::EscapeControls(r->out);
  line += base::Format(" (%s), security code %s\n", pagesText(r->pages), base::EscapeControls(r->security_code));
  (void)w.Write(line);
}

RecordPtr PrintExample() {
  auto r = std::make_shared<PrintResult>();
  r->type = 101;
  r->type_name = cfe::ETicket.String();
  r->series = "A";
  r->number = 1;
  r->pages = 1;
  r->security_code = "Cxh4mN";
  r->qr_url =
      "https://www.efactura.dgi.gub.uy/consultaQR/cfe?210000000019,101,A,1,1220.00,29/10/2026,"
      "Cxh4mNq2b8YVt0pL3eWk9RzuJ5o%3D";
  r->out = "pedido-1001.pdf";
  return r;
}

namespace {

// The print settings of emisor `ruc` through the API: its profile (an
// emisor without one is `profile_missing`) and its logo, fetched and read
// again when the emisor has one; gives the DGI environment the API named.
base::Result<printout::Settings> remotePrintSettings(const base::Context& ctx, const api::Client& client,
                                                     const std::string& ruc, std::string* environment) {
  // The emisor is fetched first; without a profile there is nothing to print with.
  auto emisor = client.Emisor(ctx, ruc);
  if (!emisor) return base::Fail(remoteError(emisor.error()));
  if (!emisor->Profile) return base::Fail(Fail("profile_missing", "emisor " + ruc + " has no profile yet"));
  std::shared_ptr<const printout::Logo> logo;
  // The logo is fetched only when the emisor reports one; otherwise settings are built with a null
  // logo.
  if (emisor->Logo) {
    auto image = client.Logo(ctx, ruc);
    if (!image) return base::Fail(remoteError(image.error()));
    auto read = printout::ReadLogo(*image);
    // The API checked the logo when it took it in: one that cannot be read now is the API's failure.
    if (!read) {
      return base::Fail(remoteError(api::Unusable(base::Errorf("the emisor's logo: %w", read.error()))));
    }
    logo = std::make_shared<const printout::Logo>(std::move(*read));
  }
  *environment = emisor->Environment;
  return printout::SettingsOf(emisor->Profile->Value, std::move(logo));
}

}  // namespace

base::Result<Printable> remotePrintable(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                                        const std::string& key, int64_t type, const std::string& series,
                                        int64_t number) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return base::Fail(remote.error());
  const api::Client& client = remote->client;
  auto found = key.empty() ? client.CFE(ctx, mode.ruc, cfe::Type(static_cast<int>(type)), series, number)
                           : client.CFEByKey(ctx, mode.ruc, key);
  if (!found) return base::Fail(remoteError(found.error()));
  // The XML is fetched by the type, series and number the found CFE reports, so a lookup by key
  // resolves to them too.
  auto signed_xml = client.SignedXML(ctx, mode.ruc, found->Type, found->Series, found->Number);
  if (!signed_xml) return base::Fail(remoteError(signed_xml.error()));
  Printable p{.signed_xml = std::move(*signed_xml), .adenda = found->Adenda, .language = found->Language};
  // This call also fills p.environment through the pointer.
  auto settings = remotePrintSettings(ctx, client, mode.ruc, &p.environment);
  if (!settings) return base::Fail(settings.error());
  p.settings = std::move(*settings);
  return p;
}

// ---- profile logo ----

namespace {

constexpr std::string_view kLogoHint =
    "use a PNG or JPEG of at most 512 KB and 2000 pixels a side; if the appearance no longer fits, shorten it with "
    "`tesk profile set`";

// A refused image, or an identification that no longer fits beside it, is
// `logo_invalid`; anything else goes through ledgerError.
base::Error logoError(const base::Error& err) {
  // Both a refused image and an identification that no longer fits share kLogoHint.
  if (base::Is(err, printout::ErrLogoInvalid) || base::Is(err, printout::ErrHeaderFull)) {
    return Fail("logo_invalid", err.message(), std::string(kLogoHint));
  }
  return ledgerError(err);
}

}  // namespace

RunOutcome RunProfileLogo(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const bool remove = inv.BoolFlag("remove");
  // Exactly one of an image and --remove is allowed: no image without --remove, or an image with
  // it, is a usage failure.
  if (inv.args.empty() != remove) {
    return {nullptr, Fail("usage", "pass either an image file or --remove", "pass the image, or --remove")};
  }
  std::string image;
  if (!remove) {
    // The image is read before the emisor mode is checked.
    auto read = readInput(ctx, inv.args.front(), streams);
    if (!read) return {nullptr, read.error()};
    image = std::move(*read);
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  if (!mode->ruc.empty()) return remoteProfileLogo(ctx, inv, *mode, image, remove);

  auto result = std::make_shared<LogoResult>();
  result->ledger = inv.StringFlag("ledger");
  result->removed = remove;
  result->dry_run = dry_run;
  auto book = openEmisorLedger(ctx, result->ledger, mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  const base::Time now = inv.deps->now();
  // Removing records no logo information in the result.
  if (remove) {
    if (auto st = (*book)->RemoveLogo(ctx, now); !st) return {nullptr, ledgerError(st.error())};
    return {result, std::nullopt};
  }
  auto set = (*book)->SetLogo(ctx, image, now);
  if (!set) return {nullptr, logoError(set.error())};
  // Bytes is the size of the file as read, not anything the ledger reports.
  result->logo = api::LogoInfo{
      .ContentType = set->ContentType,
      .Width = set->Width,
      .Height = set->Height,
      .Bytes = static_cast<int64_t>(image.size()),
      .RecordedAt = calendar::Instant(now),
  };
  return {result, std::nullopt};
}

void WriteProfileLogo(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const LogoResult*>(&result);
  if (!r) return;
  // Removal is reported first; without logo details a set is reported plainly.
  if (r->removed) {
    (void)w.Write(base::Format("%s the logo\n", r->dry_run ? "would remove" : "removed"));
    return;
  }
  const std::string_view verb = r->dry_run ? "would set" : "set";
  if (!r->logo) {
    (void)w.Write(base::Format("%s the logo\n", verb));
    return;
  }
  (void)w.Write(base::Format("%s the logo: %s, %d x %d pixels\n", verb, base::EscapeControls(r->logo->ContentType),
                             r->logo->Width, r->logo->Height));
}

RecordPtr ProfileLogoExample() {
  auto r = std::make_shared<LogoResult>();
  r->ledger = "210000000019.testing.sqlite";
  r->logo = api::LogoInfo{.ContentType = "image/png",
                          .Width = 600,
                          .Height = 240,
                          .Bytes = 18304,
                          .RecordedAt = "2026-10-29T10:15:00-03:00"};
  return r;
}

// The dry-run flag goes to the API, which answers with the emisor; its logo is kept only when
// setting.
RunOutcome remoteProfileLogo(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                             const std::string& image, bool remove) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto result = std::make_shared<LogoResult>();
  result->ledger = inv.StringFlag("ledger");
  result->removed = remove;
  result->dry_run = inv.BoolFlag("dry-run");
  auto emisor = remove ? remote->client.RemoveLogo(ctx, mode.ruc, result->dry_run)
                       : remote->client.SetLogo(ctx, mode.ruc, image, result->dry_run);
  if (!emisor) return {nullptr, remoteError(emisor.error())};
  if (!remove) result->logo = emisor->Logo;
  return {result, std::nullopt};
}

}  // namespace tesk::cli
