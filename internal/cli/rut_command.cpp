// `rut`: what DGI's RUT registry and its padrón say of a RUC, asked at once.
#include <memory>

#include "internal/api/rut.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/dgi_commands.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/dgi/client.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cli {

// The JSON data is the api::RUT record alone, so its keys (ruc, environment, receiver and the
// rest) sit directly under data.
base::json::Value RUTResult::ToJSON() const { return base::record::Encode(rut); }

namespace {

// Used when the emisor mode names a RUC: the look-up is asked of the remote server for that
// emisor, with no ledger opened and no certificate read here.
RunOutcome remoteRUT(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                     const std::string& other) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto found = remote->client.RUT(ctx, mode.ruc, other);
  if (!found) return {nullptr, remoteError(found.error())};
  auto result = std::make_shared<RUTResult>();
  result->rut = std::move(*found);
  return {result, std::nullopt};
}

}  // namespace

RunOutcome RunRUT(const base::Context& ctx, const Invocation& inv, Streams&) {
  // A missing argument becomes an empty string, so it goes through the same validity check and
  // usage failure as a malformed RUC.
  const std::string other = inv.args.empty() ? "" : inv.args[0];
  // Checked before the mode, the ledger or any certificate is touched, so a malformed RUC ends as
  // a usage error (status 2) without any request to DGI.
  if (!ruc::Valid(other)) {
    return {nullptr, Fail("usage", base::Format("%q is not a valid RUC: %s", other, ruc::Fault(other)),
                          "a RUC is 12 digits, the last one its check digit")};
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  // A non-empty mode RUC means the remote path; otherwise the look-up is made locally with the
  // ledger's environment and the emisor's own certificate.
  if (!mode->ruc.empty()) return remoteRUT(ctx, inv, *mode, other);

  const Dependencies& deps = *inv.deps;
  auto book = openLedger(inv.StringFlag("ledger"), false);
  if (!book) return {nullptr, book.error()};
  // The environment is settled before emisorCredentials runs, so a production ledger without the
  // machine's consent is refused before any certificate is read.
  auto env = ledgerEnvironment(ctx, **book, mode->environment, true, deps);
  if (!env) return {nullptr, ledgerError(env.error())};
  auto creds = emisorCredentials(ctx, **book, "", inv.StringFlag("certs"), deps);
  if (!creds) return {nullptr, creds.error()};
  // The ledger is closed once environment and credentials are in hand; the network look-up needs
  // only the client built from them and today's date.
  book->Close();

  const dgi::Client client = dgiClient(*env, *creds);
  auto found = api::LookUpRUT(ctx, client, other, today(deps));
  // A refusal (a SOAP client fault such as a bad signature) gets its own failure and hint; every
  // other error is reported as DGI being unavailable.
  if (!found && dgi::Refused(found.error())) {
    return {nullptr, dgiRefused(found.error(), "", "run the same command again")};
  }
  if (!found) return {nullptr, dgiUnavailable(found.error(), "try again in a few minutes")};
  auto result = std::make_shared<RUTResult>();
  result->rut = std::move(*found);
  return {result, std::nullopt};
}

// Renders a RUTResult as lines of text and writes nothing for any other record type; every string
// from DGI goes through EscapeControls before it is printed.
void WriteRUT(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const RUTResult*>(&result);
  if (!r) return;
  auto esc = [](const std::string& s) { return base::EscapeControls(s); };
  const api::RUT& rut = r->rut;
  std::string out = base::Format("RUC %s (%s)\n", esc(rut.RUC), esc(rut.Environment));
  // Three forms: a registry that found the RUC prints name, activity and domicilio; a registry
  // present but not found prints its code and notice; an absent registry prints no line, and its
  // reason appears among the Unanswered messages at the end.
  if (const auto& reg = rut.Registry; reg && reg->Found) {
    // An Active left unset counts as not in force, and the raw ActivityState is shown in
    // parentheses.
    const std::string activity =
        reg->Active.value_or(false) ? "business activity in force since " + esc(reg->ActivitySince)
                                    : "business activity not in force (" + esc(reg->ActivityState) + ")";
    out += base::Format("RUT registry: %s, %s\n", esc(reg->Name), activity);
    out += base::Format("domicilio fiscal: %s, %s, %s\n", esc(reg->Address), esc(reg->City), esc(reg->Department));
  } else if (reg) {
    out += base::Format("RUT registry: no data, code %d: %s\n", reg->Code, esc(reg->Notice));
  }
  // No padrón means no padrón lines; a listed RUC that is not electronic reads as stopped when
  // Until is set, or as not yet started on Since otherwise.
  if (const auto& p = rut.Padron) {
    if (!p->Listed) {
      out += "padrón: not an emisor electrónico\n";
    } else if (p->Electronic) {
      out += base::Format("padrón: an emisor electrónico since %s\n", esc(p->Since));
    } else if (!p->Until.empty()) {
      out += base::Format("padrón: not an emisor electrónico today, it stopped on %s\n", esc(p->Until));
    } else {
      out += base::Format("padrón: not an emisor electrónico today, it starts on %s\n", esc(p->Since));
    }
    // Exchange mailbox and web service lines appear only when DGI gave them.
    if (!p->ExchangeMail.empty()) out += base::Format("exchange mailbox %s\n", esc(p->ExchangeMail));
    if (!p->ExchangeURL.empty()) out += base::Format("web service %s\n", esc(p->ExchangeURL));
  }
  // Shortened names the fields that were cut to fit the receiver of a CFE, joined with commas.
  if (!rut.Shortened.empty()) {
    out += base::Format("cut to fit a CFE in receiver: %s\n", esc(base::Join(rut.Shortened, ", ")));
  }
  // Parts of the look-up that failed come last, each message on its own line.
  for (const api::Unanswered& u : rut.Unanswered) out += esc(u.Message) + "\n";
  (void)w.Write(out);
}

// A fixed sample record with both registry and padrón found and a receiver built from the
// registry's data.
RecordPtr RUTExample() {
  auto r = std::make_shared<RUTResult>();
  r->rut = api::RUT{
      .RUC = "219999830019",
      .Environment = "testing",
      .Registry = api::RUTRegistry{.Found = true,
                                   .Name = "EMPRESA DE PRUEBA S.A.",
                                   .EntityType = "SOCIEDAD ANONIMA",
                                   .ActivityState = "AA",
                                   .Active = true,
                                   .ActivitySince = "2001-02-03",
                                   .Address = "AV ITALIA 2750 BIS APTO 101",
                                   .City = "MONTEVIDEO",
                                   .Department = "MONTEVIDEO",
                                   .PostalCode = "11300"},
      .Padron = api::Padron{.Listed = true,
                            .Electronic = true,
                            .Name = "EMPRESA DE PRUEBA S.A.",
                            .Since = "2015-01-01",
                            .ExchangeMail = "cfe@example.com.uy",
                            .ExchangeURL = "https://example.com.uy/cfe"},
      .Receiver = api::ReceiverRecord{cfe::Receiver{.doc_type = "rut",
                                                    .document = "219999830019",
                                                    .name = "EMPRESA DE PRUEBA S.A.",
                                                    .address = "AV ITALIA 2750 BIS APTO 101",
                                                    .city = "MONTEVIDEO",
                                                    .department = "MONTEVIDEO"}}};
  return r;
}

}  // namespace tesk::cli
