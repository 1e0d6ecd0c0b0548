// The effects every command declares and the flag records that many
// commands share. Shared flags are copied field by field into the commands
// that use them; the per-tool copy of a command recognises the first eleven
// by equality of all six fields and turns them into each tool's own form.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command.hpp"

namespace tesk::cli {

// One sentence of an effect's meaning, and the commands it holds for: a
// command's help tells only the sentences that hold for its own flags and
// the tool it is in, so that no help names a flag or a road the command
// lacks.
struct EffectPart {
  enum class Road {
    kAny,
    kLocal,   // the command works here, without the tesk API
    kRemote,  // the command goes through the tesk API
  };
  std::string_view text;
  Road road = Road::kAny;
  std::string_view flag;    // when set, only for a command with this flag
  std::string_view only;    // when set, only for this command
  std::string_view except;  // when set, not for this command
  // The sentence as a tool's list of effects tells it, for a sentence that
  // holds for one command (`only`); the text when empty.
  std::string_view general;
};

struct EffectRow {
  std::string_view name;
  std::vector<EffectPart> parts;
};

// The 16 effects, in the order the schema lists them.
std::span<const EffectRow> Effects();
// The effect `name`, or nullptr when there is no such effect.
const EffectRow* EffectNamed(std::string_view name);

// The shared records that take part in the per-tool swap.
extern const FlagSpec kRemoteRUCFlag;
extern const FlagSpec kClientRUCFlag;
extern const FlagSpec kLedgerOrRUCFlag;
extern const FlagSpec kServerLedgerFlag;
extern const FlagSpec kEmisorEnvFlag;
extern const FlagSpec kClientEnvFlag;
extern const FlagSpec kServerEnvFlag;
extern const FlagSpec kAccountsOrRemoteFlag;
extern const FlagSpec kServerAccountsFlag;
extern const FlagSpec kCertsOrRemoteFlag;
extern const FlagSpec kServerCertsFlag;

// Ordinary shared records.
extern const FlagSpec kLedgerFlag;
extern const FlagSpec kEnvFlag;
extern const FlagSpec kDateFlag;
extern const FlagSpec kCertFlag;
extern const FlagSpec kCertsFlag;
extern const FlagSpec kDryRunFlag;
extern const FlagSpec kUiValueFlag;
extern const FlagSpec kMonthFlag;
extern const FlagSpec kAlertsOKFlag;
extern const FlagSpec kAccountsFlag;
extern const FlagSpec kEmailFlag;
extern const FlagSpec kRucFlag;
extern const FlagSpec kBillingFlag;
extern const FlagSpec kChatFlag;
extern const FlagSpec kOpsFlag;
extern const FlagSpec kLedgersFlag;
extern const FlagSpec kSignupCertsFlag;
extern const FlagSpec kSignupOpsFlag;

// The three flags of a command on one emisor: --ledger in the server tools,
// --ruc in the client, and --env in each tool's wording.
std::vector<FlagSpec> EmisorFlags();

// A command's own flags, on both tools.
FlagSpec MakeString(std::string name, bool required, std::string description, std::string default_value = "");
FlagSpec MakeBool(std::string name, std::string description, std::string default_value = "false");
FlagSpec MakeInt(std::string name, std::string default_value, bool required, std::string description);

// `flags` followed by `more`.
std::vector<FlagSpec> With(std::vector<FlagSpec> flags, std::initializer_list<FlagSpec> more);

// The four flags that name one CFE on record: --key, or --type, --series
// and --number.
std::vector<FlagSpec> CFENameFlags();

// `flag` with another `required` mark (such a copy is an ordinary flag).
FlagSpec Required(FlagSpec flag, bool required);
// `flag` in the server tools only.
FlagSpec ServerOnly(FlagSpec flag);

// The description of an emisor's profile file, for `ledger create --profile`
// and the argument of `profile set`.
extern const std::string kProfileFlagDescription;

// The --source flag of the operations commands with `default_source`
// ("unit" or "host-check").
FlagSpec OpsSourceFlag(std::string default_source);
// The five source flags of the back office (accounts, chat, billing,
// ledgers, certs), required or not.
std::vector<FlagSpec> FunnelSourceFlags(bool required);
// The nine flags the billing run and retry share.
std::vector<FlagSpec> BillingRunFlags();

// The service's own addresses, defaults of a few flags (login --server, the
// billing run's links) and the API an agent token reaches without
// TESK_SERVER. Build settings (TESK_API_URL, TESK_PORTAL_URL): a build for
// the real service names them; the defaults reach no one.
extern const std::string_view kServiceAPIURL;
extern const std::string_view kServicePortalURL;

}  // namespace tesk::cli
