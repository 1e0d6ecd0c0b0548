/*
 * Checks that the command table yields the client and server tools as intended. kRows fixes, in
 * help order, every command's effect, which tools hold it and its summary, and the first test
 * walks it against AllCommands index by index. The other tests look commands up through Client()
 * and Server() to check that a lone lookup matches the listed copy and that per-tool copies swap
 * shared flags and pick their own descriptions and examples. RecordsAreWellFormed catches
 * data-entry faults, and the last two tests build made-up Commands to check On and NotBuilt.
 */
#include "internal/cli/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"

namespace tesk::cli {
namespace {

// The help order with each command's effect, its tools and its summary, as
// the tools must come out of the table.
struct Row {
  // Compared with Command::name, and also used to look the command up in each tool.
  std::string_view name;
  // Must be one of the names Effects() declares, which RecordsAreWellFormed checks separately.
  std::string_view effect;
  // Whether the client tool must hold the command; together with server it decides every presence
  // check below.
  bool client;
  // Whether the server tool must hold the command; a row with both flags set is shared between the
  // tools.
  bool server;
  // Must equal the record's summary exactly, so editing a summary in a table file means editing it
  // here too.
  std::string_view summary;
};
// Position matters: row i is compared with AllCommands()[i]. Adding a command means inserting its
// row at the same index and updating the client and server totals the first test asserts.
constexpr Row kRows[] = {
    {"ledger create", "ledger", false, true, "Create an emisor's ledger with its profile"},
    {"ledger show", "read", true, true, "Show an emisor's profile, CAEs and what is pending with DGI"},
    {"profile set", "ledger", true, true, "Change the profile of an emisor's ledger"},
    {"profile logo", "ledger", true, true, "Set or remove the logo printed on the emisor's CFE"},
    {"cae import", "ledger", true, true, "Record the CAE files DGI granted the emisor"},
    {"cae add", "ledger", false, true, "Record a CAE typed in by hand, when there is no file from DGI"},
    {"cae annul", "ledger", false, true, "Annul the numbers of a CAE that will not be used"},
    {"cert show", "read", true, true, "Show the certificate an emisor signs with"},
    {"cert install", "certificate", true, true, "Make a .pfx or .p12 the certificate an emisor signs with"},
    {"issue", "ledger", true, true, "Issue a CFE: number it from the ledger, sign it and record it"},
    {"print", "write", true, true, "Make the PDF a buyer receives for a CFE, with its QR code"},
    {"preview", "write", true, true, "Work a sale out as issuing would, its totals and its PDF, without issuing it"},
    {"list", "read", true, true, "List the CFE signed on a day or made out to a buyer, or find one by its key"},
    {"show", "read", true, true, "Show one CFE with its sale, verdict, mails and corrections"},
    {"apply", "ledger", true, true, "Apply a collection's payment to an invoice it pays (afectar una cobranza)"},
    {"unapply", "ledger", true, true, "Undo an application of a collection to an invoice"},
    {"export", "write", true, true, "Save a copy of the emisor's whole ledger, as a SQLite file"},
    {"rut", "read", true, true, "Look a RUC up at DGI: its RUT registry and its padrón of emisores electrónicos"},
    {"items", "read", true, true, "Find the lines already invoiced: their latest price and VAT, how often and to whom"},
    {"envelope build", "ledger", false, true, "Put every CFE DGI must still receive into sobres"},
    {"envelope send", "dgi", false, true, "Send the sobres built and not yet answered by DGI"},
    {"envelope status", "dgi", false, true, "Get DGI's verdict on each CFE of the sobres it received"},
    {"report build", "ledger", false, true, "Build and sign the daily report of a day from the ledger"},
    {"report send", "dgi", false, true, "Send the daily report of a day to DGI"},
    {"sync", "dgi", false, true, "Do everything due with DGI for an emisor; meant to run every hour"},
    {"check", "ledger", false, true, "Look ahead for what will stop the emisor from issuing; meant to run daily"},
    {"alerts", "read", true, true, "List the emisor's open alerts"},
    {"notify", "email", false, true, "Tell the emisor's due alerts to whoever must act on them"},
    {"deliver", "email", false, true, "Mail each CFE to its buyer once DGI's rules allow; meant to run every few minutes"},
    {"mail-events", "ses-events", false, true, "Record SES's reports of bounced and complained mails to buyers; meant to run every few minutes"},
    {"mail", "ledger", true, true, "Have a CFE mailed to its buyer: again, or to another address"},
    {"inbox", "mail-inbox", false, true, "Take in the sobres and answers other emisores mail to the exchange mailboxes; meant to run every few minutes"},
    {"month show", "read", true, true, "Show an emisor's month for its accountant: VAT by rate in pesos, and its mail"},
    {"month spreadsheet", "write", true, true, "Write an emisor's month as a spreadsheet, one row per CFE"},
    {"month mail", "email", true, true, "Mail an emisor's month to its accountant; without --month, the one due, as the hourly run does"},
    {"chat purge", "chat", false, true, "Keep an anonymized record of each chat history people deleted, then wipe its content; meant to run daily"},
    {"chat inbox", "read", false, true, "List the doubts the assistant recorded and the 👎 people gave that Orvalia has not reviewed yet"},
    {"chat review", "chat-review", false, true, "Mark a doubt or a 👎 of the chat as reviewed, with who did and what came of it"},
    {"chat overdue", "ops", false, true, "Tell Orvalia, in the operation's database, of the chat's doubts and 👎 left unreviewed too long; meant to run daily"},
    {"chat post", "chat-post", false, true, "Put a message of Orvalia in the chat of an emisor's people"},
    {"chat spend", "read", false, true, "Show what the chat's model cost in a day, the visitors' against their daily budget"},
    {"ops list", "read", false, true, "List what Orvalia must know about how the system runs: the open events and the recent ones"},
    {"ops raise", "ops", false, true, "Record in the operation's database that something is wrong, such as a unit that failed"},
    {"ops report", "ops", false, true, "Record in the operation's database everything one run of a check found, closing what it no longer finds"},
    {"ops notify", "email", false, true, "Mail Orvalia's operators what the operation's database holds for them: the urgent at once, the rest daily"},
    {"ops review", "ops", false, true, "Mark an event of the operation's database as reviewed, with who did and what came of it"},
    {"signup list", "read", false, true, "List the businesses that signed up from the public chat, with where each stands"},
    {"signup done", "signup", false, true, "Close a signup whose emisor has its ledger: the business is set up"},
    {"signup discard", "signup", false, true, "Close a signup that does not go on, taking every role on its emisor away"},
    {"signup purge", "signup", false, true, "Delete the signups never confirmed after --days days, with their logins and audit lines; meant to run daily"},
    {"ledger list", "read", false, true, "List every emisor's ledgers with how many CFE each signed and its first one"},
    {"funnel", "read", false, true, "Count how many took each step of a client's journey in a span of days, and where each open signup waits"},
    {"billing show", "read", false, true, "Show where an emisor's billing stands: its card, its charges and Orvalia's invoices"},
    {"billing run", "billing", false, true, "Charge what each emisor owes, issue Orvalia's invoice of each month paid, and tell of what failed"},
    {"billing retry", "billing", false, true, "Charge the oldest month an emisor owes now, by hand"},
    {"billing cancel", "billing", false, true, "Cancel an emisor (la baja): stop charging after its month in course, and delete its certificate when told"},
    {"received list", "read", true, true, "List the CFE other emisores sent, and the answer to each"},
    {"received answer", "ledger", true, true, "Accept or reject a CFE another emisor sent"},
    {"testing issue", "ledger", false, true, "Issue the CFE of DGI's Prueba de Testing"},
    {"testing status", "read", false, true, "Show how far the Prueba de Testing has come and the next step"},
    {"provider-report build", "write", false, true, "Build and sign the monthly Informe de Proveedores"},
    {"login", "login", true, false, "Log in to the tesk API, to use the commands with --ruc"},
    {"logout", "login", true, false, "Log out of the tesk API: revoke the saved token and forget it"},
    {"whoami", "read", true, false, "Show who the tesk API takes you for, and your role on each emisor"},
    {"accounts create", "accounts", false, true, "Create Orvalia's master database of emisores, users, roles and tokens"},
    {"emisor add", "accounts", false, true, "Record that Orvalia serves an emisor, so roles can be given on it"},
    {"emisor list", "read", true, true, "List the emisores Orvalia serves, or yours"},
    {"user grant", "accounts", true, true, "Give a person a role on an emisor"},
    {"user revoke", "accounts", true, true, "Take a person's role on an emisor away"},
    {"user list", "read", true, true, "List who has a role on an emisor"},
    {"user disable", "accounts", false, true, "Stop a person from logging in or using tokens, on every emisor"},
    {"token create", "accounts", true, true, "Make an agent token for a person, for a program to act as it"},
    {"token list", "read", true, true, "List people's and agents' tokens, without their secrets"},
    {"token revoke", "accounts", true, true, "Revoke a token at once and for good"},
    {"build", "write", false, true, "Turn the data of a sale (JSON) into an unsigned CFE, to check it"},
    {"validate", "read", false, true, "Check DGI XML documents against the official schemas"},
    {"sign", "write", false, true, "Sign a CFE with the emisor's certificate"},
    {"schema", "read", true, true, "Describe this CLI as JSON: commands, flags, exit and error codes"},
    {"version", "read", true, true, "Show the tesk version and the DGI schema version"},
};

// Linear search over the command's flags by name. It returns a pointer into c.flags, valid while
// that command lives, or nullptr when the name is absent. The start-up completion checks
// dereference it directly, so they rely on the flag being there.
const FlagSpec* FindFlag(const Command& c, std::string_view name) {
  for (const auto& f : c.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(TableTest, ToolsComeOutOfTheTable) {
  // Asserting the sizes first keeps the indexed loop from reading past AllCommands.
  ASSERT_EQ(AllCommands().size(), std::size(kRows));
  std::vector<std::string> client, server;
  // The names are collected in kRows order, so the vector comparisons below check each tool's
  // membership and also its order.
  for (size_t i = 0; i < std::size(kRows); i++) {
    const Row& row = kRows[i];
    const Command& c = AllCommands()[i];
    EXPECT_EQ(c.name, row.name);
    EXPECT_EQ(c.effect, row.effect) << row.name;
    EXPECT_EQ(c.summary, row.summary) << row.name;
    if (row.client) client.emplace_back(row.name);
    if (row.server) server.emplace_back(row.name);
  }
  // The totals pin how many rows name each tool, 35 for the client and 76 for the server, so a row
  // whose flags flip still fails here even if both name lists change together.
  EXPECT_EQ(client.size(), 35u);
  EXPECT_EQ(server.size(), 76u);
  // CommandNames is compared as a whole vector, so an extra, missing or reordered command fails.
  EXPECT_EQ(Client().CommandNames(), client);
  EXPECT_EQ(Server().CommandNames(), server);
}

// A command looked up alone, as a tool does when it starts, is the same copy
// as the one in the tool's whole list; a command the tool does not hold, or
// no command at all, is not found.
TEST(TableTest, ACommandLookedUpAloneIsItsCopyInTheList) {
  // Runs once per tool, looking each command up both in a freshly built Tool and in the tool's
  // full list.
  for (const Tool* whole : {&Client(), &Server()}) {
    for (const auto& entry : kRows) {
      // A Tool built from the tool's own name and description with Tool::kFromTable stands for one
      // that has just started and holds nothing yet.
      Tool alone(whole->name(), whole->description(), Tool::kFromTable);
      const Command* c = alone.Lookup(entry.name);
      const Command* listed = whole->Lookup(entry.name);
      // is_client picks which column of the row says whether this tool must hold the command.
      bool held = whole->is_client() ? entry.client : entry.server;
      // ASSERT, not EXPECT, so a wrong presence stops before c or listed is dereferenced.
      ASSERT_EQ(c != nullptr, held) << whole->name() << " " << entry.name;
      ASSERT_EQ(listed != nullptr, held) << whole->name() << " " << entry.name;
      if (!held) continue;
      // The listed copy is found by scanning commands() directly, so it does not depend on Lookup
      // being right.
      auto in_list = std::find_if(whole->commands().begin(), whole->commands().end(),
                                  [&](const Command& x) { return x.name == entry.name; });
      ASSERT_NE(in_list, whole->commands().end());
      EXPECT_EQ(c->description, in_list->description) << entry.name;
      EXPECT_EQ(c->flags, in_list->flags) << entry.name;
      ASSERT_EQ(c->examples.size(), in_list->examples.size()) << entry.name;
      for (size_t i = 0; i < c->examples.size(); i++) {
        EXPECT_EQ(c->examples[i].command_line, in_list->examples[i].command_line) << entry.name;
      }
      EXPECT_EQ(c->example_output, in_list->example_output) << entry.name;
      EXPECT_EQ(c->args.size(), in_list->args.size()) << entry.name;
      // Every held command must have a run operation; one not written yet is expected to be set to
      // NotBuilt rather than left empty.
      EXPECT_TRUE(c->run) << entry.name;
      // write_text is compared only as set or not set, since its callable is not compared for
      // equality here.
      EXPECT_EQ(static_cast<bool>(c->write_text), static_cast<bool>(in_list->write_text)) << entry.name;
      // The second lookup must return the very same pointer, so lookups hand out a stable record
      // rather than a new copy each time.
      EXPECT_EQ(alone.Lookup(entry.name), c) << "a second look-up gives the same record";
    }
    // Unknown and empty names must give nullptr, not some default command.
    EXPECT_EQ(whole->Lookup("nothing"), nullptr);
    EXPECT_EQ(whole->Lookup(""), nullptr);
  }
}

// Faults of data entry that the parser or the help would only show much
// later: an unknown effect or kind, a flag twice, a repeated argument that
// is not the last, an example of another command.
TEST(TableTest, RecordsAreWellFormed) {
  // The declared effect names; a command's effect must be one of them.
  std::set<std::string_view> effects;
  for (const auto& e : Effects()) effects.insert(e.name);
  for (const auto& c : AllCommands()) {
    EXPECT_TRUE(effects.contains(c.effect)) << c.name;
    EXPECT_FALSE(c.description.empty()) << c.name;
    for (const auto& f : c.flags) {
      // A flag's kind must be exactly one of "string", "bool" or "int".
      EXPECT_TRUE(f.kind == "string" || f.kind == "bool" || f.kind == "int") << c.name << " --" << f.name;
      EXPECT_FALSE(f.description.empty()) << c.name << " --" << f.name;
      // No record may declare --help or --output itself.
      EXPECT_NE(f.name, "help");
      EXPECT_NE(f.name, "output");
    }
    // The per-tool copies are checked as well as the table, since a copy swaps shared flags and
    // could end up with one name twice.
    for (const Tool* tool : {&Client(), &Server()}) {
      const Command* copy = tool->Lookup(c.name);
      if (!copy) continue;
      std::set<std::string> seen;
      // set::insert gives false in .second when the name was already seen, so a duplicate flag
      // fails, naming the tool, command and flag.
      for (const auto& f : copy->flags) EXPECT_TRUE(seen.insert(f.name).second) << tool->name() << " " << c.name << " --" << f.name;
      for (const auto& e : copy->examples) {
        // Each example a tool keeps must contain the tool's name, a space and the command's name;
        // for ops raise on the server that is "tesk-server ops raise".
        EXPECT_NE(e.command_line.find(tool->name() + " " + c.name), std::string::npos) << e.command_line;
      }
    }
    // Only the last positional argument may be repeated. The bound i + 1 < size() leaves the last
    // argument unchecked and, with no arguments, runs zero times, where size() - 1 would wrap
    // around.
    for (size_t i = 0; i + 1 < c.args.size(); i++) EXPECT_FALSE(c.args[i].repeated) << c.name;
  }
}

// issue shows the swap of the shared emisor flags. The client's copy gets kClientRUCFlag,
// required, and kClientEnvFlag, with no --ledger or --cert. The server's gets kServerLedgerFlag,
// kServerEnvFlag and --cert, with no --ruc.
TEST(TableTest, PerToolFlags) {
  const Command* ci = Client().Lookup("issue");
  const Command* si = Server().Lookup("issue");
  ASSERT_TRUE(ci && si);
  ASSERT_NE(FindFlag(*ci, "ruc"), nullptr);
  EXPECT_EQ(*FindFlag(*ci, "ruc"), kClientRUCFlag);
  EXPECT_TRUE(FindFlag(*ci, "ruc")->required);
  EXPECT_EQ(*FindFlag(*ci, "env"), kClientEnvFlag);
  EXPECT_EQ(FindFlag(*ci, "ledger"), nullptr);
  EXPECT_EQ(FindFlag(*ci, "cert"), nullptr);
  ASSERT_NE(FindFlag(*si, "ledger"), nullptr);
  EXPECT_EQ(*FindFlag(*si, "ledger"), kServerLedgerFlag);
  EXPECT_EQ(*FindFlag(*si, "env"), kServerEnvFlag);
  EXPECT_NE(FindFlag(*si, "cert"), nullptr);
  EXPECT_EQ(FindFlag(*si, "ruc"), nullptr);

  // cert install keeps --certs and --accounts on the server only: --certs required there,
  // --accounts optional.
  const Command* cc = Client().Lookup("cert install");
  const Command* sc = Server().Lookup("cert install");
  ASSERT_TRUE(cc && sc);
  EXPECT_EQ(FindFlag(*cc, "certs"), nullptr);
  EXPECT_EQ(FindFlag(*cc, "accounts"), nullptr);
  ASSERT_NE(FindFlag(*sc, "certs"), nullptr);
  EXPECT_TRUE(FindFlag(*sc, "certs")->required);
  ASSERT_NE(FindFlag(*sc, "accounts"), nullptr);
  EXPECT_FALSE(FindFlag(*sc, "accounts")->required);

  // Tool membership follows kRows: validate is server-only and login client-only.
  EXPECT_EQ(Client().Lookup("validate"), nullptr);
  EXPECT_NE(Server().Lookup("validate"), nullptr);
  EXPECT_EQ(Server().Lookup("login"), nullptr);

  // Start-up completions.
  EXPECT_EQ(FindFlag(*Server().Lookup("testing issue"), "count")->default_value, "55");
  // ledger create's --env must default to "testing" in the server tool.
  EXPECT_EQ(FindFlag(*Server().Lookup("ledger create"), "env")->default_value, "testing");
  // sync's --cert is optional, and its help must end by asking for --cert or --certs, since either
  // one is enough.
  const FlagSpec* syncCert = FindFlag(*Server().Lookup("sync"), "cert");
  EXPECT_FALSE(syncCert->required);
  EXPECT_TRUE(syncCert->description.ends_with(" Give --cert or --certs."));
  // These defaults must match the arguments OpsSourceFlag gets in the ops table: "unit" for raise
  // and "host-check" for report.
  EXPECT_EQ(FindFlag(*Server().Lookup("ops raise"), "source")->default_value, "unit");
  EXPECT_EQ(FindFlag(*Server().Lookup("ops report"), "source")->default_value, "host-check");
  // The same --accounts is required by funnel but optional for ops notify, where the funnel is
  // only an extra of the digest.
  EXPECT_TRUE(FindFlag(*Server().Lookup("funnel"), "accounts")->required);
  EXPECT_FALSE(FindFlag(*Server().Lookup("ops notify"), "accounts")->required);
}

TEST(TableTest, PerToolDescriptionsAndExamples) {
  // month mail has a different description in each tool, checked by a phrase found only in that
  // tool's text.
  const Command* cm = Client().Lookup("month mail");
  const Command* sm = Server().Lookup("month mail");
  EXPECT_TRUE(cm->description.find("It mails --month now, through the tesk API") != std::string::npos);
  EXPECT_TRUE(sm->description.find("which tesk-server notify mails") != std::string::npos);

  // A shared command: local examples in the server tool, the others in the client.
  const Command* cl = Client().Lookup("ledger show");
  // A shared command keeps one example per tool: the client's names the emisor by --ruc, the
  // server's by a local --ledger file.
  const Command* sl = Server().Lookup("ledger show");
  ASSERT_EQ(cl->examples.size(), 1u);
  EXPECT_EQ(cl->examples[0].command_line, "tesk ledger show --ruc 210000000019");
  ASSERT_EQ(sl->examples.size(), 1u);
  EXPECT_EQ(sl->examples[0].command_line, "tesk-server ledger show --ledger 210000000019.testing.sqlite");

  // schema and version show their examples in both tools, with the tool's name.
  for (const Tool* tool : {&Client(), &Server()}) {
    // schema must show two examples in each tool; the second names one of the tool's own commands.
    const Command* schema = tool->Lookup("schema");
    ASSERT_EQ(schema->examples.size(), 2u);
    // The command it describes is one of the tool's own.
    const std::string one = schema->examples[1].command_line;
    // Asserted first, so the substr below cannot start past the end of the line.
    ASSERT_TRUE(one.starts_with(tool->name() + " schema ")) << one;
    // The offset skips the tool's name plus " schema " (8 characters). For a tool named tesk, 4 +
    // 8 = 12 leaves just the described command's name, which must then be found in the tool.
    EXPECT_NE(tool->Lookup(one.substr(tool->name().size() + 8)), nullptr) << one;
    EXPECT_EQ(tool->Lookup("version")->examples.size(), 1u);
  }
}

// An example shown alone must say what it does: "the same" of an example
// the tool leaves out reads as nothing.
TEST(TableTest, NoExampleLeansOnOneLeftOut) {
  // Only each command's first kept example is checked, since that is the one a tool may show
  // alone.
  for (const Tool* tool : {&Client(), &Server()}) {
    for (const auto& c : tool->commands()) {
      if (c.examples.empty()) continue;
      // A first example described as "The same…" would refer back to an example this tool dropped.
      EXPECT_FALSE(c.examples.front().description.starts_with("The same"))
          << tool->name() << " " << c.name << ": " << c.examples.front().description;
    }
  }
}

// A flag built from kRemoteRUCFlag but given another description is no longer the shared flag.
TEST(TableTest, AChangedSharedFlagIsNotSwapped) {
  FlagSpec ruc = kRemoteRUCFlag;
  ruc.description = "Another wording.";
  Command c{.name = "made up", .summary = "s", .description = "d", .effect = "read", .flags = {ruc, kEmisorEnvFlag}};
  // The client gets no copy of this made-up command at all.
  EXPECT_FALSE(On(c, Client()).has_value());
  auto copy = On(c, Server());
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->flags.size(), 2u);
  // The server's copy keeps the altered --ruc exactly as written, while the unchanged
  // kEmisorEnvFlag becomes kServerEnvFlag. A flag that differs from the shared one in any field is
  // left alone.
  EXPECT_EQ(copy->flags[0], ruc);
  EXPECT_EQ(copy->flags[1], kServerEnvFlag);
}

// NotBuilt turns a command without its own run operation into an error outcome with no result.
TEST(TableTest, CommandsNotBuiltSaySo) {
  // Every command of the table runs; one without a run operation says so.
  Command c{.name = "made up", .summary = "s", .description = "d", .effect = "read"};
  // The invocation only needs its tool and its command here; the message is built from the tool's
  // name and the command's name.
  Invocation inv{.tool = &Server(), .command = &c};
  RunOutcome o = NotBuilt(inv);
  EXPECT_EQ(o.result, nullptr);
  ASSERT_TRUE(o.error.has_value());
  const Failure* f = FailureOf(*o.error);
  ASSERT_NE(f, nullptr);
  // The failure has code "internal" and an empty hint. For the server tool and the command "made
  // up" its message is "tesk-server made up is not built yet".
  EXPECT_EQ(f->code, "internal");
  EXPECT_EQ(f->message, "tesk-server made up is not built yet");
  EXPECT_EQ(f->hint, "");
}

}  // namespace
}  // namespace tesk::cli
