#include "internal/cli/table.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"

namespace tesk::cli {

namespace {

// The help order, which is the order of both tools' command lists.
constexpr std::string_view kHelpOrder[] = {
    "ledger create",
    "ledger show",
    "profile set",
    "profile logo",
    "cae import",
    "cae add",
    "cae annul",
    "cert show",
    "cert install",
    "issue",
    "print",
    "preview",
    "list",
    "show",
    "apply",
    "unapply",
    "export",
    "rut",
    "items",
    "envelope build",
    "envelope send",
    "envelope status",
    "report build",
    "report send",
    "sync",
    "check",
    "alerts",
    "notify",
    "deliver",
    "mail-events",
    "mail",
    "inbox",
    "month show",
    "month spreadsheet",
    "month mail",
    "chat purge",
    "chat inbox",
    "chat review",
    "chat overdue",
    "chat post",
    "chat spend",
    "ops list",
    "ops raise",
    "ops report",
    "ops notify",
    "ops review",
    "signup list",
    "signup done",
    "signup discard",
    "signup purge",
    "ledger list",
    "funnel",
    "billing show",
    "billing run",
    "billing retry",
    "billing cancel",
    "received list",
    "received answer",
    "testing issue",
    "testing status",
    "provider-report build",
    "login",
    "logout",
    "whoami",
    "accounts create",
    "emisor add",
    "emisor list",
    "user grant",
    "user revoke",
    "user list",
    "user disable",
    "token create",
    "token list",
    "token revoke",
    "build",
    "validate",
    "sign",
    "schema",
    "version",
};

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "tesk: broken command table: %s\n", what.c_str());
  std::abort();
}

std::vector<Command> BuildTable() {
  std::map<std::string, Command, std::less<>> byName;
  for (auto group : {LedgerCommands, IssueCommands, DGICommands, RecordCommands, MailCommands, OpsCommands,
                     AccountsCommands, BillingCommands, ChatCommands, FrameCommands}) {
    for (auto& c : group()) {
      std::string name = c.name;
      if (!byName.emplace(name, std::move(c)).second) Broken("command " + name + " defined twice");
    }
  }
  std::vector<Command> table;
  for (std::string_view name : kHelpOrder) {
    auto it = byName.find(name);
    if (it == byName.end()) Broken("command " + std::string(name) + " has no record");
    Command c = std::move(it->second);
    byName.erase(it);
    if (!c.run) c.run = [](const base::Context&, const Invocation& inv, Streams&) { return NotBuilt(inv); };
    table.push_back(std::move(c));
  }
  if (!byName.empty()) Broken("command " + byName.begin()->first + " is not in the help order");
  return table;
}

// The flag a tool shows for `flag`, or nothing when the tool drops it.
std::optional<FlagSpec> FlagOn(const FlagSpec& flag, bool client) {
  if (flag == kRemoteRUCFlag) return client ? std::optional(kClientRUCFlag) : std::nullopt;
  if (flag == kLedgerOrRUCFlag) return client ? std::nullopt : std::optional(kServerLedgerFlag);
  if (flag == kAccountsOrRemoteFlag) return client ? std::nullopt : std::optional(kServerAccountsFlag);
  if (flag == kCertsOrRemoteFlag) return client ? std::nullopt : std::optional(kServerCertsFlag);
  if (flag == kEmisorEnvFlag) return client ? kClientEnvFlag : kServerEnvFlag;
  if (flag.side == Side::kServerOnly) return client ? std::nullopt : std::optional(flag);
  return flag;
}

Tool BuildTool(std::string name, std::string description) {
  Tool tool(std::move(name), std::move(description));
  for (const auto& c : AllCommands()) {
    if (auto copy = On(c, tool)) tool.Append(std::move(*copy));
  }
  return tool;
}

}  // namespace

bool IsClientOnly(std::string_view name) { return name == "login" || name == "logout" || name == "whoami"; }

const std::vector<Command>& AllCommands() {
  static const std::vector<Command> table = BuildTable();
  return table;
}

bool IsRemote(const Command& command) {
  if (IsClientOnly(command.name) || command.name == "schema" || command.name == "version") return true;
  for (const auto& f : command.flags) {
    if (f == kRemoteRUCFlag || f == kAccountsOrRemoteFlag || f == kCertsOrRemoteFlag) return true;
  }
  return false;
}

bool ExampleOn(const Example& example, const Tool& tool, bool command_is_remote) {
  std::string line = example.command_line + " ";
  bool local = false;
  for (std::string_view mark : {"--ledger ", "--ledgers ", "--accounts ", "--certs "}) {
    if (line.find(mark) != std::string::npos) local = true;
  }
  if (tool.is_client()) return !local;
  return local || !command_is_remote || base::HasPrefix(example.command_line, "tesk schema") ||
         base::HasPrefix(example.command_line, "tesk version");
}

std::optional<Command> On(const Command& command, const Tool& tool) {
  bool client = tool.is_client();
  bool remote = IsRemote(command);
  if (client ? !remote : IsClientOnly(command.name)) return std::nullopt;

  Command copy = command;
  if (client && !command.client_description.empty()) copy.description = command.client_description;
  if (!client && !command.server_description.empty()) copy.description = command.server_description;

  copy.flags.clear();
  for (const auto& f : command.flags) {
    if (auto shown = FlagOn(f, client)) copy.flags.push_back(std::move(*shown));
  }

  copy.examples.clear();
  std::string from = "tesk " + command.name;
  std::string to = tool.name() + " " + command.name;
  for (const auto& e : command.examples) {
    if (!ExampleOn(e, tool, remote)) continue;
    Example shown = e;
    if (auto at = shown.command_line.find(from); at != std::string::npos) shown.command_line.replace(at, from.size(), to);
    copy.examples.push_back(std::move(shown));
  }
  return copy;
}

const Tool& Client() {
  static const Tool tool = BuildTool("tesk", "Electronic invoicing (CFE) for DGI Uruguay, through the tesk API of Orvalia.");
  return tool;
}

const Tool& Server() {
  static const Tool tool = BuildTool(
      "tesk-server",
      "Orvalia's electronic invoicing (CFE) server tools: the ledgers, DGI, mail and the master database.");
  return tool;
}

const Command* Tool::Lookup(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> Tool::CommandNames() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& c : commands_) names.push_back(c.name);
  return names;
}

const Tool& Tool::Other() const { return is_client() ? Server() : Client(); }

std::string Tool::Spell(std::string_view text) const {
  if (is_client() || text.find("tesk ") == std::string_view::npos) return std::string(text);
  std::string out(text);
  for (const auto& c : commands_) out = base::ReplaceAll(out, "tesk " + c.name, name_ + " " + c.name);
  return out;
}

std::string Invocation::StringFlag(std::string_view name) const {
  auto it = flag_values.find(name);
  if (it == flag_values.end()) return {};
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

bool Invocation::BoolFlag(std::string_view name) const {
  auto it = flag_values.find(name);
  if (it == flag_values.end()) return false;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return false;
}

int64_t Invocation::IntFlag(std::string_view name) const {
  auto it = flag_values.find(name);
  if (it == flag_values.end()) return 0;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  return 0;
}

RunOutcome NotBuilt(const Invocation& inv) {
  std::string tool = inv.tool ? inv.tool->name() : "tesk";
  std::string command = inv.command ? inv.command->name : "";
  return {nullptr, Fail("internal", base::Format("%s %s is not built yet", tool, command))};
}

}  // namespace tesk::cli
