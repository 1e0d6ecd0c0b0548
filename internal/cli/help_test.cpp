/*
 * Tests the help texts and schemas of the client and server tools. These cover how Wrap and
 * TabWriter lay out text, the order of keys and the counts in each schema, and checks over every
 * command of both tools. Those checks require that help names only each tool's own commands and
 * flags, that each example parses back to its command, and that server-only failures stay out of
 * the client's help. The cross-checks build texts with OverviewText, CommandHelpText and SchemaFor
 * and scan them with the small helpers Keys, FlagsNamed and ShellWords. The sample of failures
 * runs real command lines through RunTool.
 */
#include "internal/cli/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/parse.hpp"
#include "internal/cli/testing.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;

// Returns the member names in their stored order, so comparing them with a vector also checks the
// order in which the schema added them.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.first);
  return keys;
}

TEST(HelpTest, Wrap) {
  EXPECT_EQ(Wrap("", 80), "");
  // Leading, trailing and inner runs of blanks, newlines included, become single spaces.
  EXPECT_EQ(Wrap("  a \t b\n\nc  ", 80), "a b c");
  // "aaaa bbbb" fills exactly 9 bytes; adding " cccc" would make 14, so "cccc" moves to the next
  // line.
  EXPECT_EQ(Wrap("aaaa bbbb cccc", 9), "aaaa bbbb\ncccc");
  // A word longer than the width stands alone on its line and is not cut.
  EXPECT_EQ(Wrap("a verylongword b", 5), "a\nverylongword\nb");
  // Bytes, not characters: "ñ" takes two of the nine.
  EXPECT_EQ(Wrap("ññññ bbbb", 9), "ññññ\nbbbb");

  // Sixty words spread over many lines: none may be longer than 80 bytes, and none may start or
  // end with a blank.
  std::string text;
  for (int i = 0; i < 60; i++) text += "word" + std::to_string(i) + " ";
  std::string wrapped = Wrap(text, 80);
  for (auto line : base::Split(wrapped, "\n")) {
    EXPECT_LE(line.size(), 80u);
    EXPECT_FALSE(line.starts_with(" ") || line.ends_with(" "));
  }
}

TEST(HelpTest, TabWriterAlignsRunsOfLines) {
  TabWriter tw;
  // "head" has no tab, so it gets no padding and starts no run.
  tw.Write("head\n");
  tw.Write("  a\tone\n  ñandú\ttwo\n");  // widths in characters
  tw.Write("break\n");                    // a line without a tab ends the run
  tw.Write("  bb\tx\ty\n  c\tlonger\tz\n");
  // The first run is 7 characters plus 3 wide. In the second run, the first column is "  bb" (4)
  // plus 3, which is 7, and the second is "longer" (6) plus 3, which is 9; "y" and "z" come after
  // the last tab and get no padding.
  EXPECT_EQ(tw.Flush(),
            "head\n"
            "  a       one\n"
            "  ñandú   two\n"
            "break\n"
            "  bb   x        y\n"
            "  c    longer   z\n");
  // The first flush emptied the buffer.
  EXPECT_EQ(tw.Flush(), "");
}

TEST(HelpTest, Overview) {
  std::string text = OverviewText(Client());
  EXPECT_TRUE(text.starts_with(
      "tesk: Electronic invoicing (CFE) for DGI Uruguay, through the tesk API of Orvalia.\n\nUsage:\n"
      "  tesk <command> [flags] [args]\n\nCommands:\n  ledger show         Show an emisor's profile"));
  EXPECT_TRUE(text.ends_with(
      "It never prompts.\n\n`tesk help <command>` for details; `tesk schema` for all of this as JSON.\n"));
  EXPECT_NE(text.find("\n  -o, --output text|json   Output format."), std::string::npos);
  EXPECT_NE(text.find("\n  -h, --help               Show help"), std::string::npos);
  EXPECT_NE(text.find("\n  7   Not allowed:"), std::string::npos);
  EXPECT_NE(text.find("\n  usage                     exit 2   Unknown command"), std::string::npos);
  EXPECT_NE(text.find("\n  internal                  exit 1   Anything else, as exit status 1 tells"), std::string::npos);
  size_t commands = 0;
  for (const auto& c : Client().commands()) {
    if (text.find("\n  " + c.name + " ") != std::string::npos) commands++;
  }
  // Each of the client's 35 commands appears at the start of a line in the Commands table.
  EXPECT_EQ(commands, 35u);
}

TEST(HelpTest, CommandHelp) {
  // A made-up tool with one command. Its effect has no row, so the Effect line ends after "nosuch.
  // ", and it has no arguments, so its usage line ends in a blank.
  Tool tool("tesk-server", "d");
  tool.Append({.name = "made up",
               .summary = "Do a thing",
               .description = "One.",
               .effect = "nosuch",
               .flags = {MakeBool("flag", "A switch."), MakeString("need", true, "Needed.", "x"),
                         MakeString("plain", false, "Plain.")}});
  // The bool shows its "false" default. "need" also has a default but shows only "Required.". The
  // global flags line up with the command's own flags in one run.
  EXPECT_EQ(CommandHelpText(tool, tool.commands()[0]),
            "Do a thing\n\nUsage:\n  tesk-server made up [flags] \n\nOne.\n\nEffect: nosuch. \n\nFlags:\n"
            "  --flag bool              A switch. Default: false.\n"
            "  --need string            Needed. Required.\n"
            "  --plain string           Plain.\n"
            "  -o, --output text|json   Output format. Default: text when stdout is a terminal, json otherwise.\n"
            "  -h, --help               Show help for the command and exit. In json mode, prints the command's "
            "schema.\n"
            "\nExit statuses and error codes: `tesk-server help`. Machine-readable: `tesk-server schema made up`.\n");

  std::string issue = CommandHelpText(Server(), *Server().Lookup("issue"));
  EXPECT_TRUE(issue.starts_with("Issue a CFE: number it from the ledger, sign it and record it\n\nUsage:\n"
                                "  tesk-server issue [flags] <sale>\n\n"));
  EXPECT_NE(issue.find("\nArguments:\n  <sale>   JSON file"), std::string::npos);
  EXPECT_NE(issue.find("\n  tesk-server issue venta.json --ledger 210000000019.testing.sqlite --cert empresa.p12 "
                       "--key pedido-1001\n      Issue the CFE of order 1001.\n"),
            std::string::npos);
  // The description is the text between the usage block and the Effect line; every wrapped line of
  // it must fit in 80 bytes.
  std::string description = issue.substr(issue.find("\n\n", issue.find("Usage:")) + 2);
  description = description.substr(0, description.find("\n\nEffect:"));
  for (auto line : base::Split(description, "\n")) EXPECT_LE(line.size(), 80u) << line;

  std::string validate = CommandHelpText(Server(), *Server().Lookup("validate"));
  // The kinds table sits after Flags and before Examples and lines up its three columns on its
  // own.
  size_t kinds = validate.find("\nDocument kinds (DGI schemas 1.44.2):\n  cfe                <CFE>   ");
  EXPECT_NE(kinds, std::string::npos);
  EXPECT_LT(validate.find("\nFlags:\n"), kinds);
  EXPECT_LT(kinds, validate.find("\nExamples:\n"));
  EXPECT_NE(validate.find("  annulment_notice   <CFEs_Anulados_x_RechazoDGI>   An emisor's notice"), std::string::npos);
}

TEST(HelpTest, ToolSchema) {
  json::Value s = SchemaFor(Client(), nullptr);
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"name", "version", "description", "usage", "output", "global_flags",
                                               "effects", "exit_codes", "error_codes", "commands"}));
  // The test build has no version, so the schema reports "dev".
  EXPECT_EQ(s.Find("version")->text(), "dev");
  EXPECT_EQ(s.Find("usage")->text(), "tesk <command> [flags] [args]");
  const json::Value* output = s.Find("output");
  EXPECT_EQ(Keys(*output->Find("response")), (std::vector<std::string>{"command", "data", "error", "ok"}));
  EXPECT_EQ(json::Dump(s.Find("global_flags")->items()[0]),
            R"({"name":"output","short":"o","type":"string","required":false,"enum":["text","json"],)"
            R"("description":"Output format. Default: text when stdout is a terminal, json otherwise."})");
  EXPECT_EQ(json::Dump(s.Find("global_flags")->items()[1]),
            R"({"name":"help","short":"h","type":"bool","required":false,)"
            R"("description":"Show help for the command and exit. In json mode, prints the command's schema."})");
  // Each tool lists the effects of its own commands: the server's all but
  // login.
  EXPECT_EQ(s.Find("effects")->items().size(), 7u);
  EXPECT_EQ(SchemaFor(Server(), nullptr).Find("effects")->items().size(), 15u);
  EXPECT_EQ(s.Find("exit_codes")->items().size(), 8u);
  EXPECT_EQ(json::Dump(s.Find("error_codes")->items()[0]),
            R"({"code":"usage","exit_code":2,"meaning":"Unknown command or flag, a missing or extra argument, or a bad flag value."})");
  // The client's schema lists 35 commands and the server's lists 76.
  EXPECT_EQ(s.Find("commands")->items().size(), 35u);
  EXPECT_EQ(SchemaFor(Server(), nullptr).Find("commands")->items().size(), 76u);
}

TEST(HelpTest, CommandSchema) {
  // The schema command has no example output, so its description has no output_example key; having
  // no flags, it shows "[]".
  json::Value schema = DescribeCommand(Client(), *Client().Lookup("schema"));
  EXPECT_EQ(Keys(schema), (std::vector<std::string>{"name", "summary", "description", "usage", "effect", "args",
                                                    "flags", "examples"}));
  EXPECT_EQ(schema.Find("usage")->text(), "tesk schema [flags] [<command>]");
  EXPECT_EQ(json::Dump(*schema.Find("args")),
            R"([{"name":"command","required":false,"repeated":false,"description":"Describe only this command."}])");
  EXPECT_EQ(json::Dump(*schema.Find("flags")), "[]");

  // With no arguments the JSON usage is trimmed of its trailing blank.
  EXPECT_EQ(DescribeCommand(Server(), *Server().Lookup("version")).Find("usage")->text(), "tesk-server version [flags]");

  json::Value client = DescribeCommand(Client(), *Client().Lookup("issue"));
  json::Value server = DescribeCommand(Server(), *Server().Lookup("issue"));
  // The two tools' copies of the same command differ: the client's issue starts with --ruc and the
  // server's with --ledger.
  EXPECT_EQ(client.Find("flags")->items()[0].Find("name")->text(), "ruc");
  EXPECT_EQ(server.Find("flags")->items()[0].Find("name")->text(), "ledger");
  EXPECT_EQ(json::Dump(server.Find("flags")->items().back()),
            R"({"name":"dry-run","type":"bool","required":false,"default":"false",)"
            R"("description":"Do everything except write files; data shows what would be written."})");
  EXPECT_TRUE(server.Find("examples")->items()[0].Find("command")->text().starts_with("tesk-server issue "));

  json::Value validate = DescribeCommand(Server(), *Server().Lookup("validate"));
  ASSERT_NE(validate.Find("document_kinds"), nullptr);
  // Nine document kinds, which appear only in validate's description.
  EXPECT_EQ(validate.Find("document_kinds")->items().size(), 9u);
  EXPECT_EQ(json::Dump(validate.Find("document_kinds")->items()[1]),
            R"({"kind":"envelope","root_element":"EnvioCFE","description":"A sobre: 1 to 250 signed CFE sent to DGI."})");
}

// Help and schema are read by people who have only the tools: they cite no
// document the project does not ship, and write the service's possessive
// in full.
// Every text of a tool's help and failures names a command with the name
// of a tool that has it: its own when it has the command, the other one's
// only when it lacks it. (The example outputs are records, whose texts,
// such as an assistant's answer to an emisor, keep their own words.)
TEST(HelpTest, EachToolNamesItsOwnCommands) {
  // Finds each place where either tool's name is followed by a blank and is not preceded by a
  // letter, digit, '-' or '/'. If the rest starts with one of this tool's command names as a whole
  // word, the name there must be this tool's own. Only this tool's command names are checked, so a
  // command this tool lacks may follow the other tool's name.
  const auto check = [](const Tool& tool, const std::string& text, const std::string& where) {
    const Tool& other = tool.Other();
    for (const std::string& name : {tool.name(), other.name()}) {
      const Tool& named = name == tool.name() ? tool : other;
      for (size_t at = text.find(name + " "); at != std::string::npos; at = text.find(name + " ", at + 1)) {
        // At the start of the text, the character before counts as a blank.
        const char before = at == 0 ? ' ' : text[at - 1];
        if (std::isalnum(static_cast<unsigned char>(before)) || before == '-' || before == '/') continue;
        const std::string_view rest = std::string_view(text).substr(at + name.size() + 1);
        for (const std::string& command : tool.CommandNames()) {
          if (!rest.starts_with(command)) continue;
          const char after = rest.size() > command.size() ? rest[command.size()] : ' ';
          // A letter, digit or '-' after the command name means a longer word, not this command.
          if (std::isalnum(static_cast<unsigned char>(after)) || after == '-') continue;
          EXPECT_EQ(&named, &tool) << where << ": names " << name << " " << command << " in "
                                   << text.substr(at > 60 ? at - 60 : 0, 140);
        }
      }
    }
  };
  for (const Tool* tool : {&Client(), &Server()}) {
    check(*tool, OverviewText(*tool), tool->name() + " help");
    for (const auto& c : tool->commands()) {
      check(*tool, CommandHelpText(*tool, c), tool->name() + " help " + c.name);
      // A command with no examples must have no Examples heading.
      if (c.examples.empty()) {
        EXPECT_EQ(CommandHelpText(*tool, c).find("Examples:"), std::string::npos) << tool->name() << " " << c.name;
      }
    }
  }
  // A sample of failures, whose hints name commands.
  const Dependencies deps = DefaultDependencies();
  // Each of these lines is expected to fail; the paths under /nonexistent are not expected to
  // exist.
  const std::vector<std::pair<const Tool*, std::vector<std::string>>> failures = {
      {&Server(), {"ledger", "show", "--ledger", "/nonexistent/210000000019.testing.sqlite"}},
      {&Server(), {"list", "--ledger", "/nonexistent/210000000019.testing.sqlite"}},
      {&Server(), {"profile", "set", "/nonexistent/perfil.json", "--ledger", "/nonexistent/x.sqlite"}},
      {&Server(), {"cae", "annul", "--ledger", "/nonexistent/x.sqlite", "--cae", "1", "--reason", " "}},
      {&Server(), {"login"}},
      {&Client(), {"validate", "x.xml"}},
      {&Client(), {"issue", "x.json"}},
      {&Client(), {"cae", "import", "x.xml"}},
  };
  for (const auto& [tool, args] : failures) {
    testing::Ran ran = testing::RunTool(*tool, deps, args);
    EXPECT_NE(ran.status, 0) << base::Join(args, " ");
    check(*tool, ran.out + ran.err, tool->name() + " " + base::Join(args, " "));
  }

  // The failure code table's own words, as the server tools print them.
  EXPECT_NE(OverviewText(Server()).find("set it with tesk-server profile set."), std::string::npos);
  EXPECT_NE(OverviewText(Client()).find("set it with tesk profile set."), std::string::npos);
  // A word that only begins like a command, a path and the other tool's
  // name are left as they are.
  EXPECT_EQ(Server().Spell("tesk issue, tesk mailbox, ~/tesk issue, tesk-server sync, tesk login, tesk sync."),
            "tesk-server issue, tesk mailbox, ~/tesk issue, tesk-server sync, tesk login, tesk-server sync.");
}

// The --names a text mentions.
std::vector<std::string> FlagsNamed(std::string_view text) {
  // Each "--" followed by lowercase letters and hyphens gives one name, and a "--" with none after
  // it is skipped. For example, "--dry-run does" gives "dry-run" and "--since 2026" gives "since".
  std::vector<std::string> out;
  for (size_t at = text.find("--"); at != std::string_view::npos; at = text.find("--", at + 2)) {
    size_t end = at + 2;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) || text[end] == '-')) end++;
    if (end > at + 2) out.emplace_back(text.substr(at + 2, end - at - 2));
  }
  return out;
}

// A command's effect, as its help tells it, names only the flags the
// tool's copy has and the roads it takes in that tool; a tool's list of
// effects, only the flags of its own commands.
TEST(HelpTest, EffectsTellOnlyWhatHoldsForTheCommand) {
  for (const Tool* tool : {&Client(), &Server()}) {
    std::set<std::string> all_flags;
    for (const auto& c : tool->commands()) {
      for (const auto& f : c.flags) all_flags.insert(f.name);
      const std::string help = CommandHelpText(*tool, c);
      const size_t from = help.find("\n\nEffect: ");
      ASSERT_NE(from, std::string::npos) << c.name;
      // The Effect line, from its leading "\n\nEffect: " up to the next newline.
      const std::string effect = help.substr(from, help.find('\n', from + 2) - from);
      // "\n\nEffect: " is 10 characters and ". " adds 2 more, so a length over the name plus 14
      // needs a meaning of at least 3 characters.
      EXPECT_GT(effect.size(), c.effect.size() + 14) << tool->name() << " " << c.name << ": no meaning";
      // Each flag the line names must be one of this command's flags in this tool.
      for (const std::string& flag : FlagsNamed(effect)) {
        EXPECT_TRUE(std::ranges::any_of(c.flags, [&](const FlagSpec& f) { return f.name == flag; }))
            << tool->name() << " help " << c.name << " names --" << flag << " in" << effect;
      }
    }
    const json::Value schema = SchemaFor(*tool, nullptr);
    // In the schema's list of effects, a named flag may belong to any of the tool's commands.
    for (const auto& e : schema.Find("effects")->items()) {
      for (const std::string& flag : FlagsNamed(e.Find("meaning")->text())) {
        EXPECT_TRUE(all_flags.contains(flag)) << tool->name() << " effect " << e.Find("name")->text() << ": --" << flag;
      }
    }
  }

  // For each case, `has` must appear in the command's effect text and `lacks` must not appear in
  // its Effect line.
  struct Case {
    const Tool* tool;
    std::string command, has, lacks;
  } cases[] = {
      {&Client(), "issue", "It makes the change through the tesk API. --dry-run does all", "network"},
      {&Server(), "issue", "It never contacts the network. --dry-run does all", "tesk API"},
      {&Server(), "cert show", "It reads only the inputs it is given and never contacts the network.", "tesk API"},
      {&Client(), "cert show", "It reads through the tesk API", "network"},
      {&Server(), "rut", "asks DGI over the network", "never contacts"},
      {&Server(), "build", "It never contacts the network. --dry-run does everything but write.", "tesk API"},
      {&Server(), "envelope send", "in the ledger. In Testing", "answers owed"},
      {&Server(), "sync", "answers owed them", "tesk API"},
      {&Client(), "schema", "never contacts the network", "tesk API"},
      {&Server(), "billing cancel", "Records the cancellation", "Charges"},
  };
  for (const Case& c : cases) {
    const std::string help = CommandHelpText(*c.tool, *c.tool->Lookup(c.command));
    const std::string effect = help.substr(help.find("\n\nEffect: "));
    EXPECT_NE(effect.find(c.has), std::string::npos) << c.tool->name() << " " << c.command << effect;
    // `lacks` is searched for only up to the end of the Effect line, so later help text may
    // contain it.
    EXPECT_EQ(effect.substr(0, effect.find('\n', 2)).find(c.lacks), std::string::npos)
        << c.tool->name() << " " << c.command << effect;
  }
}

// Shell words of an example's command line, the quotes taken off.
std::vector<std::string> ShellWords(std::string_view line) {
  // Splits at single spaces outside quotes; a quote starts or ends a quoted run and is dropped,
  // and there are no escapes. A quoted empty string, as in --reason "", still gives an empty word,
  // because the quote marks the word as started.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char ch : line) {
    if (quote != 0) {
      if (ch == quote) {
        quote = 0;
      } else {
        word += ch;
      }
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
      in_word = true;
    } else if (ch == ' ') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += ch;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Every example runs the command it stands under, with flags and arguments
// the tool's copy takes; and the commands people run by hand on the server
// show one.
TEST(HelpTest, ExamplesParseAgainstTheirCommand) {
  for (const Tool* tool : {&Client(), &Server()}) {
    for (const auto& c : tool->commands()) {
      for (const auto& e : c.examples) {
        std::vector<std::string> words = ShellWords(e.command_line);
        // Everything before the tool's name is ignored.
        auto at = std::ranges::find(words, tool->name());
        ASSERT_NE(at, words.end()) << tool->name() << " " << c.name << ": " << e.command_line;
        std::vector<std::string> args(at + 1, words.end());
        // What follows a pipe or a redirection is another program's.
        auto shell = std::ranges::find_if(args, [](const std::string& w) { return w == "|" || w == ">"; });
        args.erase(shell, args.end());
        // Parsing must accept the line and resolve it to the command the example stands under.
        auto parsed = Parse(*tool, args);
        ASSERT_TRUE(parsed) << tool->name() << " " << c.name << ": " << e.command_line << ": "
                            << parsed.error().message();
        EXPECT_EQ(parsed->command->name, c.name) << e.command_line;
      }
    }
  }
  // Each of these server commands must have at least one example.
  for (const char* name : {"cert show", "cert install", "envelope build", "envelope send", "envelope status",
                           "report build", "report send", "build", "sign"}) {
    EXPECT_FALSE(Server().Lookup(name)->examples.empty()) << name;
  }
}

// The client's help leaves out the failures only the server tools' own
// commands meet, with their server paths and other programs.
TEST(HelpTest, ClientListsOnlyItsOwnFailures) {
  const std::string client = OverviewText(Client());
  const std::string server = OverviewText(Server());
  const json::Value schema = SchemaFor(Client(), nullptr);
  size_t listed = 0;
  // Every code appears in the server's overview. The client's overview has exactly the codes not
  // marked server-only, and its schema lists the same number.
  for (const auto& e : ErrorCodes()) {
    const std::string line = "\n  " + std::string(e.code) + " ";
    EXPECT_NE(server.find(line), std::string::npos) << e.code;
    EXPECT_EQ(client.find(line) == std::string::npos, e.server_only) << e.code;
    listed += e.server_only ? 0 : 1;
  }
  EXPECT_EQ(schema.Find("error_codes")->items().size(), listed);
  // These strings stand for server paths and programs and must not appear in the client's
  // overview.
  for (std::string_view server_word : {"/data/", "/etc/", "tesk-api"}) {
    EXPECT_EQ(client.find(server_word), std::string::npos) << server_word;
  }
  // Their meanings name only the client's own flags, and no command of the
  // server tool.
  std::set<std::string> flags;
  for (const auto& c : Client().commands()) {
    for (const auto& f : c.flags) flags.insert(f.name);
  }
  // Each meaning in the client's schema may name only flags that some client command has.
  for (const auto& row : schema.Find("error_codes")->items()) {
    const std::string& meaning = row.Find("meaning")->text();
    for (const std::string& flag : FlagsNamed(meaning)) {
      EXPECT_TRUE(flags.contains(flag)) << row.Find("code")->text() << " names --" << flag;
    }
    EXPECT_EQ(meaning.find("tesk-server"), std::string::npos) << row.Find("code")->text();
  }
  EXPECT_NE(server.find("\n  5   A required external tool, setting or folder is missing"), std::string::npos);
}

// Each tool tells the exit statuses as they hold for it: the client has no
// ledger, enters no reception number and reaches DGI only through the tesk
// API; and no line promises what a failure of its status may not keep.
TEST(HelpTest, ExitStatusesHoldForTheirTool) {
  // Each case names a tool and a status, a phrase its meaning must contain and one it must not (an
  // empty one is skipped).
  struct Case {
    const Tool* tool;
    int status;
    std::string_view says;
    std::string_view never;
  } cases[] = {
      {&Server(), 1, "a ledger another process holds", "never means the input was wrong"},
      {&Client(), 1, "a failure of Orvalia's server that the tesk API tells as internal", "ledger"},
      {&Server(), 2, "a reception number and token DGI refuses", ""},
      {&Client(), 2, "a value the command cannot take", "reception"},
      {&Server(), 6, "The hint says whether running it again later may work", "Retrying later may work"},
      {&Client(), 6, "The hint says whether running the command again later may work", "ledger"},
      {&Server(), 7, "DGI Production", ""},
      {&Client(), 7, "the role on the emisor is short of what the command needs.", "Production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool->name()) + " " + std::to_string(c.status));
    // The row at index `status` of exit_codes is read as the row for that status, so the table
    // must run from 0 in order.
    const std::string meaning =
        SchemaFor(*c.tool, nullptr).Find("exit_codes")->items().at(c.status).Find("meaning")->text();
    EXPECT_NE(meaning.find(c.says), std::string::npos) << meaning;
    if (!c.never.empty()) {
      EXPECT_EQ(meaning.find(c.never), std::string::npos) << meaning;
    }
    // Every status is a single digit, so the column is 1 wide plus 3 of padding. The overview line
    // is the status, three spaces and the same meaning as in the schema.
    EXPECT_NE(OverviewText(*c.tool).find(base::Format("\n  %d   %s\n", c.status, meaning)), std::string::npos);
  }
}

TEST(HelpTest, TextsCiteNoDocuments) {
  for (const Tool* tool : {&Client(), &Server()}) {
    // The overview, the whole schema as JSON and every command's help, for both tools.
    std::vector<std::string> texts = {OverviewText(*tool), json::Dump(SchemaFor(*tool, nullptr))};
    for (const auto& c : tool->commands()) texts.push_back(CommandHelpText(*tool, c));
    for (const auto& text : texts) {
      // The first 60 characters identify which text failed.
      const std::string head = text.substr(0, 60);
      EXPECT_EQ(text.find("docs/"), std::string::npos) << tool->name() << ": " << head;
      EXPECT_EQ(text.find("deploy/"), std::string::npos) << tool->name() << ": " << head;
      // Every apostrophe after the service's name must begin the full possessive "'s".
      for (size_t at = text.find("Orvalia'"); at != std::string::npos; at = text.find("Orvalia'", at + 1)) {
        EXPECT_EQ(text.substr(at, 9), "Orvalia's") << tool->name() << ": " << head;
      }
    }
  }
}

}  // namespace
}  // namespace tesk::cli
