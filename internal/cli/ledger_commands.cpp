/*
 * Runs the ledger create, profile set and ledger show commands, and the JSON and text forms of
 * their results. A profile file is read and checked by readProfile. It is then recorded in a new
 * ledger, in an existing one, or through the tesk API client when a RUC is given instead of a
 * ledger. Failures that carry validation problems return the result record with those problems, so
 * the writers print them. Other failures return no record. ledger show gathers the profile, CAE
 * usage and pending sobres, either from a local ledger or from the API's emisor description, into
 * one LedgerShowResult.
 */
#include "internal/cli/ledger_commands.hpp"

#include <cerrno>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/profile.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// ---- results ----

json::Value RecordEncode(const ProfileResult& r) {
  // The profile file's own form, in the order results show it, without caes.
  static constexpr std::string_view kOrder[] = {
      "ruc",           "name",          "trade_name",      "branch_code",  "address",    "city",
      "department",    "reports_since", "alert_emails",    "mail_from",    "mail_reply_to", "exchange_mail",
      "testing_mail_to", "monthly_mail", "appearance",     "regime_entry", "verification_url",
  };
  // The issuer is encoded whole, and only the listed keys are copied, in list order. A key the
  // encoding lacks is skipped rather than written as null, and caes are never copied because they
  // are not listed.
  const json::Value all = cfe::ToJSON(r.profile);
  json::Value out = json::Value::Object();
  for (std::string_view key : kOrder) {
    if (const json::Value* v = all.Find(key)) out.Add(std::string(key), *v);
  }
  return out;
}

// A profile never counts as empty, so no record flag drops it.
bool RecordEmpty(const ProfileResult&) { return false; }

// problems switches from kOmit to kList when the API refused the profile, so a refusal still
// writes its problems under kList.
template <class V, class R>
  requires RecordOf<R, ProfileSetResult>
void Fields(V& v, R& r) {
  v("ledger", r.ledger, kOmit);
  v("environment", r.environment, kOmit);
  v("profile", r.profile, kAlways);
  v("dry_run", r.dry_run, kAlways);
  v("problems", r.problems, r.refused ? kList : kOmit);
}

template <class V, class R>
  requires RecordOf<R, LedgerShowResult>
void Fields(V& v, R& r) {
  v("ledger", r.ledger, kOmit);
  v("environment", r.environment, kOmit);
  v("profile", r.profile, kAlways);
  v("caes", r.caes, kList);
  v("cfe_to_send", r.cfe_to_send, kAlways);
  v("envelopes_to_send", r.envelopes_to_send, kList);
  v("awaiting_verdicts", r.awaiting_verdicts, kList);
}

json::Value ProfileSetResult::ToJSON() const { return base::record::Encode(*this); }
json::Value LedgerShowResult::ToJSON() const { return base::record::Encode(*this); }

// ---- shared pieces ----

namespace {

// "would <verb>" in a dry run, else the past form.
std::string_view Did(bool dry_run, std::string_view would, std::string_view did) { return dry_run ? would : did; }

// A profile refused with the problems of `err` (a validation error): the
// failure, its problems into `problems`.
base::Error profileProblems(const std::string& source, const cfe::ValidationError& err,
                            std::vector<ProblemResult>& problems) {
  // problems is replaced, not appended to. The failure's message is "source: error" with the
  // fix-problems hint.
  problems = problemResults(err);
  return Fail("profile_invalid", base::Format("%s: %s", source, err.Error()), std::string(kFixProblemsHint));
}

// The failure of recording a profile: a profile that no longer fits beside
// the logo on record is refused like one with problems; another RUC's
// profile is `profile_invalid`; anything else goes through ledgerError.
base::Error setProfileError(const base::Error& err, const std::string& source, std::vector<ProblemResult>& problems) {
  // A validation error is tested first, so it becomes a problem list even when other conditions
  // could also apply.
  if (const auto* v = cfe::AsValidationError(err)) return profileProblems(source, *v, problems);
  if (base::Is(err, ledger::ErrOtherEmisor)) {
    return Fail("profile_invalid", err.message(),
                "a profile for another RUC needs its own ledger: `tesk-server ledger create`");
  }
  return ledgerError(err);
}

// The failure of making the new ledger `path`: a folder that is missing, or
// a file where its folder should be, is named with what to do; anything
// else goes through ledgerError.
base::Error newLedgerError(const std::string& path, const base::Error& err) {
  // folderMissing returns a failure only for the folder cases. For anything else it returns
  // nothing, and ledgerError takes over.
  if (auto missing = folderMissing(path, err, "ledger create", "the ledger's", "--ledger")) return *missing;
  return ledgerError(err);
}

}  // namespace

// Reads the file, refuses caes, then checks the issuer, stopping at the first failure. Only
// CheckIssuer's validation errors fill problems; other errors pass through unchanged. The profile
// is returned with any error, so callers can still describe what was read.
ReadProfile readProfile(const base::Context& ctx, const std::string& source, Streams& streams) {
  ReadProfile out;
  if (auto st = readJSON(ctx, source, streams, &out.profile); !st) {
    out.error = st.error();
    return out;
  }
  // CAEs enter a ledger only through the cae import command, never with the profile.
  if (!out.profile.caes.empty()) {
    out.error = Fail("profile_invalid", source + ": a profile must not list caes",
                     "remove caes from the file and import DGI's CAE files with `tesk cae import`");
    return out;
  }
  if (auto st = cfe::CheckIssuer(out.profile); !st) {
    const auto* v = cfe::AsValidationError(st.error());
    out.error = v ? profileProblems(source, *v, out.problems) : st.error();
  }
  return out;
}

// Takes a copy of the issuer and empties its caes, so no result built here shows CAEs even if the
// profile carries them.
ProfileResult describeProfile(const cfe::Issuer& profile) {
  ProfileResult out{profile};
  out.profile.caes.clear();
  return out;
}

void writeProfileSet(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ProfileSetResult*>(&result);
  if (!r) return;
  // refused counts even with an empty problem list, so an API refusal never prints the success
  // line.
  if (r->refused || !r->problems.empty()) {
    writeProblems(w, "profile", r->problems);
    return;
  }
  const cfe::Issuer& p = r->profile.profile;
  // An empty ledger path means the profile went through the API and is shown as "tesk API".
  std::string out = base::Format("%s profile of RUC %s (%s), branch %d, in %s\n",
                                 Did(r->dry_run, "would record", "recorded"), base::EscapeControls(p.ruc),
                                 base::EscapeControls(p.name), p.branch_code,
                                 r->ledger.empty() ? std::string("tesk API") : base::EscapeControls(r->ledger));
  // Only ledger create sets the environment, so profile set prints this line only when the
  // environment is set.
  if (!r->environment.empty()) out += base::Format("the ledger belongs to DGI %s\n", r->environment);
  (void)w.Write(out);
}

// ---- ledger create ----

RunOutcome RunLedgerCreate(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const std::string path = inv.StringFlag("ledger");
  const std::string environment = inv.StringFlag("env");
  const bool dry_run = inv.BoolFlag("dry-run");
  // The environment must be one of the keys in deps.environments.
  if (!deps.environments.contains(environment)) {
    return {nullptr, Fail("usage", base::Format("unknown DGI environment %q", environment),
                          "use --env testing or --env production")};
  }
  // The guard comes before the profile is read.
  if (environment == "production") {
    // A refused consent returns no record.
    if (auto st = checkProductionConsent(deps); !st) return {nullptr, st.error()};
  }

  const std::string source = inv.StringFlag("profile");
  // The result is built before the read is checked, so a profile with problems returns a record. A
  // plain read failure returns none.
  ReadProfile read = readProfile(ctx, source, streams);
  auto result = std::make_shared<ProfileSetResult>();
  result->ledger = path;
  result->environment = environment;
  result->profile = describeProfile(read.profile);
  result->dry_run = dry_run;
  result->problems = read.problems;
  if (read.error) return {read.problems.empty() ? nullptr : result, read.error};

  // Anything at the path, a directory too, and in a dry run as well; a
  // symbolic link that leads nowhere, there or on the way, and what is no
  // file are told as what they are.
  if (auto link = brokenLinkAt(path, "ledger_exists", "ledger")) return {nullptr, *link};
  if (auto link = brokenLinkOnTheWay(path, "internal", "ledger")) return {nullptr, *link};
  // The ledger path for this RUC and environment is used only in the hint; if it fails, the hint
  // falls back to the given path, quoted for the shell.
  auto inside = ledger::Path(path, read.profile.ruc, environment);
  if (auto odd = notAFileAt(path, "ledger_exists", "a ledger's file", "ledger",
                            "--ledger " + base::ShellWord(inside ? *inside : path))) {
    return {nullptr, *odd};
  }
  // A failed check of the path is reported only after CheckNew, so CheckNew's account of a bad
  // folder comes first.
  auto exists = sys::DatabaseThere(path);
  if (exists && *exists) {
    return {nullptr, Fail("ledger_exists", path + " already exists",
                          "to change the profile of an existing ledger run `tesk profile set`; for a new emisor "
                          "choose another path")};
  }
  // What Create refuses before making the file, its folder's faults
  // among them, refused in a dry run too.
  if (auto st = ledger::CheckNew(path, environment); !st) return {nullptr, newLedgerError(path, st.error())};
  if (!exists) return {nullptr, exists.error()};
  // A dry run stops here, before any file is made, and returns the result it would record.
  if (dry_run) return {result, std::nullopt};

  const base::Time now = deps.now();
  auto made = ledger::Create(path, environment, now);
  if (!made) {
    // Create can still report ErrExists after the checks above; it is told as ledger_exists with a
    // shorter hint.
    if (base::Is(made.error(), ledger::ErrExists)) {
      return {nullptr, Fail("ledger_exists", made.error().message(), "choose another path")};
    }
    return {nullptr, newLedgerError(path, made.error())};
  }
  // The Close result is ignored here; the SetProfile failure is what the caller sees, mapped by
  // setProfileError, which may fill problems.
  if (auto st = made->SetProfile(ctx, read.profile, now); !st) {
    // The path is left free for the next attempt.
    (void)made->Close();
    sys::RemoveDatabase(path);
    base::Error err = setProfileError(st.error(), source, result->problems);
    return {result->problems.empty() ? nullptr : result, err};
  }
  // A failed Close returns no record even though the ledger file was made and its profile set.
  if (auto st = made->Close(); !st) return {nullptr, st.error()};
  return {result, std::nullopt};
}

// Sample result of a ledger create in the testing environment, used to show the result's form.
RecordPtr LedgerCreateExample() {
  cfe::Issuer p;
  p.ruc = "210000000019";
  p.name = "Empresa de Prueba S.A.";
  p.branch_code = 1;
  p.address = "Av. 18 de Julio 1234";
  p.city = "Montevideo";
  p.department = "Montevideo";
  auto r = std::make_shared<ProfileSetResult>();
  r->ledger = "210000000019.testing.sqlite";
  r->environment = "testing";
  r->profile = describeProfile(p);
  return r;
}

// ---- profile set ----

RunOutcome RunProfileSet(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  // The profile is read and checked locally before either road, so the API receives only a profile
  // that passed readProfile.
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const std::string source = inv.args.empty() ? std::string() : inv.args.front();
  const bool dry_run = inv.BoolFlag("dry-run");
  ReadProfile read = readProfile(ctx, source, streams);
  auto result = std::make_shared<ProfileSetResult>();
  result->ledger = inv.StringFlag("ledger");
  result->profile = describeProfile(read.profile);
  result->dry_run = dry_run;
  result->problems = read.problems;
  if (read.error) return {read.problems.empty() ? nullptr : result, read.error};
  if (!mode->ruc.empty()) return remoteProfileSet(ctx, inv, *mode, result);

  // dry_run goes to openEmisorLedger; this function makes the same calls whether or not it is set.
  // environment is left empty, so the text form prints no environment line.
  auto book = openEmisorLedger(ctx, result->ledger, mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  if (auto st = (*book)->SetProfile(ctx, read.profile, inv.deps->now()); !st) {
    base::Error err = setProfileError(st.error(), source, result->problems);
    return {result->problems.empty() ? nullptr : result, err};
  }
  return {result, std::nullopt};
}

// ---- ledger show ----

RunOutcome RunLedgerShow(const base::Context& ctx, const Invocation& inv, Streams&) {
  // ledger show never writes, so the ledger is always opened with dry_run false.
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  if (!mode->ruc.empty()) return remoteLedgerShow(ctx, inv, *mode);
  const std::string path = inv.StringFlag("ledger");
  auto book = openEmisorLedger(ctx, path, mode->environment, false);
  if (!book) return {nullptr, book.error()};
  // Each query stops the command at its first failure. Only a Profile failure goes through
  // ledgerError; the others are returned as they are.
  auto profile = (*book)->Profile(ctx);
  if (!profile) return {nullptr, ledgerError(profile.error())};
  auto environment = (*book)->DGIEnvironment(ctx);
  if (!environment) return {nullptr, environment.error()};
  // Usage is computed at deps.now(), the moment against which each CAE's expired flag is reported.
  auto numbering = (*book)->Numbering(ctx, inv.deps->now());
  if (!numbering) return {nullptr, numbering.error()};
  auto unsent = (*book)->Unsent(ctx);
  if (!unsent) return {nullptr, unsent.error()};
  auto to_send = (*book)->EnvelopesToSend(ctx);
  if (!to_send) return {nullptr, to_send.error()};
  auto awaiting = (*book)->AwaitingVerdicts(ctx);
  if (!awaiting) return {nullptr, awaiting.error()};

  auto result = std::make_shared<LedgerShowResult>();
  result->ledger = path;
  result->environment = *environment;
  result->profile = describeProfile(*profile);
  for (const auto& u : *numbering) {
    result->caes.push_back(
        {.cae = describeCAE(u.CAE), .used = u.Used, .next = u.Next, .remaining = u.Remaining, .expired = u.Expired});
  }
  // Only the number of unsent CFE is kept, not the list itself.
  result->cfe_to_send = static_cast<int64_t>(unsent->size());
  result->envelopes_to_send = *to_send;
  result->awaiting_verdicts = describeAwaiting(*awaiting);
  return {result, std::nullopt};
}

void WriteLedgerShow(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const LedgerShowResult*>(&result);
  if (!r) return;
  const cfe::Issuer& p = r->profile.profile;
  std::string out = base::Format("%s: RUC %s, %s, branch %d\n",
                                 r->ledger.empty() ? std::string("tesk API") : base::EscapeControls(r->ledger),
                                 base::EscapeControls(p.ruc), base::EscapeControls(p.name), p.branch_code);
  if (!r->environment.empty()) out += base::Format("  belongs to DGI %s\n", base::EscapeControls(r->environment));
  for (const auto& u : r->caes) {
    // next is 0 when a CAE's range is used up, giving "used up". Otherwise, for next 5 with 96
    // remaining, it reads "next 5, 96 left". ", expired" is added in either case.
    std::string left = u.next == 0 ? std::string("used up") : base::Format("next %d, %d left", u.next, u.remaining);
    if (u.expired) left += ", expired";
    // The type name is padded to 28 columns so that the series and ranges line up across CAEs.
    out += base::Format("  CAE %s %-28s %s %d-%d until %s: %d used, %s\n", base::EscapeControls(u.cae.id),
                        base::EscapeControls(u.cae.type_name), base::EscapeControls(u.cae.series), u.cae.from, u.cae.to,
                        base::EscapeControls(u.cae.expires), u.used, left);
  }
  // base::Count chooses "sobre" or "sobres" by count for the sobres still to send and those
  // awaiting verdicts.
  out += base::Format("%d CFE to put in a sobre, %s to send, %s awaiting DGI's verdicts\n", r->cfe_to_send,
                      base::Count(static_cast<int64_t>(r->envelopes_to_send.size()), "sobre", "sobres"),
                      base::Count(static_cast<int64_t>(r->awaiting_verdicts.size()), "sobre", "sobres"));
  (void)w.Write(out);
}

// ---- through the tesk API ----

RunOutcome remoteProfileSet(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                            std::shared_ptr<ProfileSetResult> result) {
  // The client is made for the mode's environment. dry_run is passed to the API, which does the
  // recording or not on its side.
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  if (auto set = remote->client.SetProfile(ctx, mode.ruc, result->profile.profile, result->dry_run); !set) {
    // A profile the API refused lists its problems as the local road does.
    auto problems = problemsOf(set.error());
    if (!problems) return {nullptr, remoteError(set.error())};
    result->problems = std::move(*problems);
    // refused makes the writer print problems and the encoder list them even when the API sent
    // none.
    result->refused = true;
    return {result, remoteError(set.error())};
  }
  return {result, std::nullopt};
}

// Builds the same LedgerShowResult as the local road from the API's emisor description. ledger is
// left empty, so the text form names the tesk API.
RunOutcome remoteLedgerShow(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto emisor = remote->client.Emisor(ctx, mode.ruc);
  if (!emisor) return {nullptr, remoteError(emisor.error())};
  // Without a profile there is nothing to show, and the hint names the RUC quoted for the shell.
  if (!emisor->Profile) {
    return {nullptr, Fail("profile_missing", "emisor " + mode.ruc + " has no profile yet",
                          "an admin sets it with `tesk profile set <profile.json> --ruc " + base::ShellWord(mode.ruc) + "`")};
  }
  auto result = std::make_shared<LedgerShowResult>();
  result->environment = emisor->Environment;
  result->profile = describeProfile(emisor->Profile->Value);
  // Lists the API leaves out are read as empty, so no CAE, sobre or verdict lines appear for them.
  for (const api::CAEUsage& u : emisor->CAEs.value_or(std::vector<api::CAEUsage>{})) {
    result->caes.push_back({.cae = caeResultOf(u), .used = u.Used, .next = u.Next, .remaining = u.Remaining,
                            .expired = u.Expired});
  }
  result->cfe_to_send = emisor->CFEToSend;
  result->envelopes_to_send = emisor->EnvelopesToSend.value_or(std::vector<int64_t>{});
  for (const api::Awaiting& a : emisor->AwaitingVerdicts.value_or(std::vector<api::Awaiting>{})) {
    // The API does not tell whether a sobre is being worked on right now.
    result->awaiting_verdicts.push_back(
        {.envelope_id = a.EnvelopeID, .cfe_count = a.CFECount, .query_after = a.QueryAfter, .processing = false});
  }
  return {result, std::nullopt};
}

}  // namespace tesk::cli
