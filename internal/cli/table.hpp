// The command table: every command of both tools in the help order, and
// the rule that makes each tool's own copy of a command. The records
// themselves live in the table_*.cpp files, one per group of commands;
// each group fills in its commands' run operations, text writers and
// example outputs as they are built.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/cli/command.hpp"

namespace tesk::cli {

// The names of the three commands only the client tool has.
bool IsClientOnly(std::string_view name);

// All 79 commands in the help order, as the table holds them (before any
// per-tool copy). A command whose run operation is not built yet runs
// NotBuilt.
const std::vector<Command>& AllCommands();

// The tool's copy of `command`, or nothing when the tool does not hold it.
std::optional<Command> On(const Command& command, const Tool& tool);

// Whether an example belongs to the tool's copy of a command.
bool ExampleOn(const Example& example, const Tool& tool, bool command_is_remote);

// Whether `command` works through the remote API (the client tool holds it).
bool IsRemote(const Command& command);

// The groups of the table, each in its own file.
std::vector<Command> LedgerCommands();     // ledger create, profile set, ledger show, cae *
std::vector<Command> IssueCommands();      // issue, build, sign, print, preview, profile logo
std::vector<Command> DGICommands();        // envelope *, report *, sync, check, alerts, notify, rut, testing *
std::vector<Command> RecordCommands();     // list, show, export, apply, unapply, items, received *, cert *
std::vector<Command> MailCommands();       // deliver, mail, mail-events, inbox, month *
std::vector<Command> OpsCommands();        // ops *
std::vector<Command> AccountsCommands();   // accounts create, emisor *, user *, token *, signup *, ledger list
std::vector<Command> BillingCommands();    // billing *, funnel, provider-report build
std::vector<Command> ChatCommands();       // chat *
std::vector<Command> FrameCommands();      // schema, version, validate, login, logout, whoami

}  // namespace tesk::cli
