/*
 * Builds the one command table that the client and server tools share, and derives each tool's
 * view of it. BuildTable collects the records from every command group and checks each against
 * kHelpOrder: it must be listed, listed with its own group, defined once, and none may be missing.
 * Any mismatch aborts the process; otherwise the records come back in help order with a default
 * runner. On() turns a table record into one tool's copy by dropping commands the tool lacks,
 * swapping descriptions, mapping or dropping flags, filtering examples and respelling "tesk
 * <command>" texts. A Tool with lazy_ set builds its full list once in commands(), while Lookup()
 * builds and caches only the named command, from its group alone.
 */
#include "internal/cli/table.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"

namespace tesk::cli {

namespace {

// The help order, which is the order of both tools' command lists, with the
// group that defines each command, so that one command can be built alone.
struct Entry {
  std::string_view name;
  std::vector<Command> (*group)();
};

// Each name should appear once: BuildTable erases a record after taking it, so a repeated name
// here is reported as having no record.
constexpr Entry kHelpOrder[] = {
    {"ledger create", LedgerCommands},
    {"ledger show", LedgerCommands},
    {"profile set", LedgerCommands},
    {"profile logo", IssueCommands},
    {"cae import", LedgerCommands},
    {"cae add", LedgerCommands},
    {"cae annul", LedgerCommands},
    {"cert show", RecordCommands},
    {"cert install", RecordCommands},
    {"issue", IssueCommands},
    {"print", IssueCommands},
    {"preview", IssueCommands},
    {"list", RecordCommands},
    {"show", RecordCommands},
    {"apply", RecordCommands},
    {"unapply", RecordCommands},
    {"export", RecordCommands},
    {"rut", DGICommands},
    {"items", RecordCommands},
    {"envelope build", DGICommands},
    {"envelope send", DGICommands},
    {"envelope status", DGICommands},
    {"report build", DGICommands},
    {"report send", DGICommands},
    {"sync", DGICommands},
    {"check", DGICommands},
    {"alerts", DGICommands},
    {"notify", DGICommands},
    {"deliver", MailCommands},
    {"mail-events", MailCommands},
    {"mail", MailCommands},
    {"inbox", MailCommands},
    {"month show", MailCommands},
    {"month spreadsheet", MailCommands},
    {"month mail", MailCommands},
    {"chat purge", ChatCommands},
    {"chat inbox", ChatCommands},
    {"chat review", ChatCommands},
    {"chat overdue", ChatCommands},
    {"chat post", ChatCommands},
    {"chat spend", ChatCommands},
    {"ops list", OpsCommands},
    {"ops raise", OpsCommands},
    {"ops report", OpsCommands},
    {"ops notify", OpsCommands},
    {"ops review", OpsCommands},
    {"signup list", AccountsCommands},
    {"signup done", AccountsCommands},
    {"signup discard", AccountsCommands},
    {"signup purge", AccountsCommands},
    {"ledger list", AccountsCommands},
    {"funnel", BillingCommands},
    {"billing show", BillingCommands},
    {"billing run", BillingCommands},
    {"billing retry", BillingCommands},
    {"billing cancel", BillingCommands},
    {"received list", RecordCommands},
    {"received answer", RecordCommands},
    {"testing issue", DGICommands},
    {"testing status", DGICommands},
    {"provider-report build", BillingCommands},
    {"login", FrameCommands},
    {"logout", FrameCommands},
    {"whoami", FrameCommands},
    {"accounts create", AccountsCommands},
    {"emisor add", AccountsCommands},
    {"emisor list", AccountsCommands},
    {"user grant", AccountsCommands},
    {"user revoke", AccountsCommands},
    {"user list", AccountsCommands},
    {"user disable", AccountsCommands},
    {"token create", AccountsCommands},
    {"token list", AccountsCommands},
    {"token revoke", AccountsCommands},
    {"build", IssueCommands},
    {"validate", FrameCommands},
    {"sign", IssueCommands},
    {"schema", FrameCommands},
    {"version", FrameCommands},
};

// Writes the reason to stderr and aborts, so a table mismatch stops the process at the first use
// of the table instead of leaving a partial table.
[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "tesk: broken command table: %s\n", what.c_str());
  std::abort();
}

// Linear scan of the help order; a name that is not listed gives nullptr.
const Entry* EntryOf(std::string_view name) {
  for (const auto& e : kHelpOrder) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A record whose group left run empty gets a runner that answers with NotBuilt's internal failure.
void SetDefaults(Command& c) {
  if (!c.run) c.run = [](const base::Context&, const Invocation& inv, Streams&) { return NotBuilt(inv); };
}

std::vector<Command> BuildTable() {
  // std::less<> lets the later find take entry.name as a string_view without building a string.
  std::map<std::string, Command, std::less<>> byName;
  for (auto group : {LedgerCommands, IssueCommands, DGICommands, RecordCommands, MailCommands, OpsCommands,
                     AccountsCommands, BillingCommands, ChatCommands, FrameCommands}) {
    for (auto& c : group()) {
      std::string name = c.name;
      const Entry* entry = EntryOf(name);
      if (!entry) Broken("command " + name + " is not in the help order");
      // Compares function pointers; the group listed in kHelpOrder must be the one that returned
      // the command, because BuildOne rebuilds the command by calling that group.
      if (entry->group != group) Broken("command " + name + " is listed with another group");
      // emplace gives false when the name is already present, which means a second group or the
      // same group defined it again.
      if (!byName.emplace(name, std::move(c)).second) Broken("command " + name + " defined twice");
    }
  }
  std::vector<Command> table;
  for (const auto& entry : kHelpOrder) {
    auto it = byName.find(entry.name);
    if (it == byName.end()) Broken("command " + std::string(entry.name) + " has no record");
    Command c = std::move(it->second);
    // Erasing each record once it is taken is what turns a repeated help-order name into the "has
    // no record" failure.
    byName.erase(it);
    SetDefaults(c);
    table.push_back(std::move(c));
  }
  return table;
}

// The table's record of one command, built with its group alone.
Command BuildOne(const Entry& entry) {
  // Calling the group builds all of its records, and only the matching one is kept; a group
  // without it falls through to Broken.
  for (auto& c : entry.group()) {
    if (c.name != entry.name) continue;
    SetDefaults(c);
    return std::move(c);
  }
  Broken("command " + std::string(entry.name) + " has no record");
}

// The flag a tool shows for `flag`, or nothing when the tool drops it.
std::optional<FlagSpec> FlagOn(const FlagSpec& flag, bool client) {
  // Five combined flags become a per-side flag, e.g. kRemoteRUCFlag shows as kClientRUCFlag on the
  // client and nothing on servers. kEmisorEnvFlag becomes one of the two env flags, server-only
  // flags vanish on the client, and every other flag passes unchanged.
  if (flag == kRemoteRUCFlag) return client ? std::optional(kClientRUCFlag) : std::nullopt;
  if (flag == kLedgerOrRUCFlag) return client ? std::nullopt : std::optional(kServerLedgerFlag);
  if (flag == kAccountsOrRemoteFlag) return client ? std::nullopt : std::optional(kServerAccountsFlag);
  if (flag == kCertsOrRemoteFlag) return client ? std::nullopt : std::optional(kServerCertsFlag);
  if (flag == kEmisorEnvFlag) return client ? kClientEnvFlag : kServerEnvFlag;
  if (flag.side == Side::kServerOnly) return client ? std::nullopt : std::optional(flag);
  return flag;
}

}  // namespace

// Only these three names are client-only; On drops them from server tools, and Spell never
// rewrites them.
bool IsClientOnly(std::string_view name) { return name == "login" || name == "logout" || name == "whoami"; }

const std::vector<Command>& AllCommands() {
  static const std::vector<Command> table = BuildTable();
  return table;
}

bool IsRemote(const Command& command) {
  // A command counts as remote when it is client-only, schema or version, or when it carries
  // kRemoteRUCFlag, kAccountsOrRemoteFlag or kCertsOrRemoteFlag.
  if (IsClientOnly(command.name) || command.name == "schema" || command.name == "version") return true;
  for (const auto& f : command.flags) {
    if (f == kRemoteRUCFlag || f == kAccountsOrRemoteFlag || f == kCertsOrRemoteFlag) return true;
  }
  return false;
}

bool ExampleOn(const Example& example, const Tool& tool, bool command_is_remote) {
  // The added space lets a mark at the very end match, so "tesk x --ledger" counts, while
  // "--ledgers" needs its own mark.
  std::string line = example.command_line + " ";
  bool local = false;
  for (std::string_view mark : {"--ledger ", "--ledgers ", "--accounts ", "--certs "}) {
    if (line.find(mark) != std::string::npos) local = true;
  }
  // The client shows only examples without these marks. Servers show marked examples, every
  // example of a non-remote command, and the schema and version examples.
  if (tool.is_client()) return !local;
  return local || !command_is_remote || base::HasPrefix(example.command_line, "tesk schema") ||
         base::HasPrefix(example.command_line, "tesk version");
}

std::optional<Command> On(const Command& command, const Tool& tool) {
  bool client = tool.is_client();
  bool remote = IsRemote(command);
  // The client keeps only remote commands; servers keep all but the three client-only ones.
  if (client ? !remote : IsClientOnly(command.name)) return std::nullopt;

  Command copy = command;
  if (client && !command.client_description.empty()) copy.description = command.client_description;
  if (!client && !command.server_description.empty()) copy.description = command.server_description;
  if (client && command.client_example_output) copy.example_output = command.client_example_output;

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
    // Only the first "tesk <name>" is renamed, e.g. on the server "tesk sync --x" becomes
    // "tesk-server sync --x".
    if (auto at = shown.command_line.find(from); at != std::string::npos) shown.command_line.replace(at, from.size(), to);
    shown.description = tool.Spell(shown.description);
    copy.examples.push_back(std::move(shown));
  }

  // The texts name the table's commands with the client tool's name; the
  // server tools name their own commands with theirs.
  copy.summary = tool.Spell(copy.summary);
  copy.description = tool.Spell(copy.description);
  for (auto& a : copy.args) a.description = tool.Spell(a.description);
  for (auto& f : copy.flags) f.description = tool.Spell(f.description);
  return copy;
}

const Tool& Client() {
  static const Tool tool("tesk", "Electronic invoicing (CFE) for DGI Uruguay, through the tesk API of Orvalia.",
                         Tool::kFromTable);
  return tool;
}

const Tool& Server() {
  static const Tool tool(
      "tesk-server",
      "Orvalia's electronic invoicing (CFE) server tools: the ledgers, DGI, mail and the master database.",
      Tool::kFromTable);
  return tool;
}

const std::vector<Command>& Tool::commands() const {
  if (!lazy_) return commands_;
  // call_once makes concurrent first calls build the list once; later calls read it without a
  // lock.
  std::call_once(lazy_->all_built, [this] {
    for (const auto& c : AllCommands()) {
      if (auto copy = On(c, *this)) lazy_->commands.push_back(std::move(*copy));
    }
  });
  return lazy_->commands;
}

const Command* Tool::Lookup(std::string_view name) const {
  if (!lazy_) {
    for (const auto& c : commands_) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  // Starting a tool builds only the command it runs: its group's records
  // and this tool's copy of it, kept for the life of the process.
  const Entry* entry = EntryOf(name);
  // An unlisted name gives nullptr without building any group.
  if (!entry) return nullptr;
  // The lock covers both the build and the insert, so two threads never build the same command at
  // once.
  std::lock_guard lock(lazy_->alone_mu);
  auto it = lazy_->alone.find(name);
  if (it == lazy_->alone.end()) {
    std::optional<Command> copy = On(BuildOne(*entry), *this);
    // A dropped command is cached as null, so repeated lookups of it return nullptr without
    // rebuilding its group.
    auto made = copy ? std::make_unique<const Command>(std::move(*copy)) : nullptr;
    it = lazy_->alone.emplace(std::string(name), std::move(made)).first;
  }
  return it->second.get();
}

std::vector<std::string> Tool::CommandNames() const {
  std::vector<std::string> names;
  // The second commands() call returns the list that the first one built.
  names.reserve(commands().size());
  for (const auto& c : commands()) names.push_back(c.name);
  return names;
}

const Tool& Tool::Other() const { return is_client() ? Server() : Client(); }

std::string Tool::Spell(std::string_view text) const {
  // The client's texts are already spelled with its name, so they come back unchanged.
  if (is_client() || text.find("tesk ") == std::string_view::npos) return std::string(text);
  // A character that continues a word or a path: "tesk" after one, or a
  // command name before one, is not the tool and its command.
  const auto inWord = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/' || c == '.';
  };
  std::string out;
  size_t from = 0;
  // Each search resumes one past the last hit, so every occurrence is checked in turn.
  for (size_t at = text.find("tesk "); at != std::string_view::npos; at = text.find("tesk ", at + 1)) {
    if (at > 0 && inWord(text[at - 1])) continue;
    const std::string_view rest = text.substr(at + 5);
    bool named = false;
    for (const Entry& e : kHelpOrder) {
      if (IsClientOnly(e.name) || !rest.starts_with(e.name)) continue;
      // The character after the name must not continue a word, except '.', so "tesk issue." at a
      // sentence end counts, while "tesk issues" does not.
      if (rest.size() > e.name.size() && inWord(rest[e.name.size()]) && rest[e.name.size()] != '.') continue;
      named = true;
      break;
    }
    if (!named) continue;
    // Copies up to "tesk" and appends the tool's name; from = at + 4 keeps the space and the
    // command, so "Run tesk sync" becomes "Run tesk-server sync".
    out.append(text.substr(from, at - from)).append(name_);
    from = at + 4;
  }
  out.append(text.substr(from));
  return out;
}

std::string Invocation::StringFlag(std::string_view name) const {
  auto it = flag_values.find(name);
  if (it == flag_values.end()) return {};
  // A missing flag and a flag holding another type both give the empty string, as in BoolFlag and
  // IntFlag, so callers cannot tell them from a default.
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
  // Falls back to "tesk" and an empty command name when the invocation lacks either.
  std::string tool = inv.tool ? inv.tool->name() : "tesk";
  std::string command = inv.command ? inv.command->name : "";
  return {nullptr, Fail("internal", base::Format("%s %s is not built yet", tool, command))};
}

}  // namespace tesk::cli
