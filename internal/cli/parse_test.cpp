/*
 * Pins the command-line parser's observable behaviour for both the client tool from Client() and
 * the server tool from Server(). Refusals are checked through FailureOf: each must be a `usage`
 * failure, and its message and hint are compared only where a case gives them non-empty.
 * Successful parses are checked through the Invocation's command, positional args, flag values and
 * set of given flags, so two spellings of one call must compare equal field by field. Number and
 * boolean reading, the early scan for -o/--output, the usage text of argument specs and
 * Tool::Spell are each checked against literal tables.
 */
#include "internal/cli/parse.hpp"

#include <gtest/gtest.h>

#include "internal/cli/failure.hpp"

namespace tesk::cli {
namespace {

using Args = std::vector<std::string>;

// The exact command list that ends the client tool's no-command and unknown-command messages; any
// change to the client tool's commands or their order must be repeated here, or the cases that
// append it fail.
const std::string kClientNames =
    "ledger show, profile set, profile logo, cae import, cert show, cert install, issue, print, preview, list, "
    "show, apply, unapply, export, rut, items, alerts, mail, month show, month spreadsheet, month mail, received "
    "list, received answer, login, logout, whoami, emisor list, user grant, user revoke, user list, token create, "
    "token list, token revoke, schema, version";

// Notable cases: "-o xml" is refused before the command word is looked at, "help nosuch" looks the
// word up as a command, after a lone "--" a flag-shaped word is a surplus positional, and a
// missing --ruc is reported before an extra argument. Single-dash long flags are reported with two
// dashes, and "--x" with one because its name has one letter.
TEST(ParseTest, UsageFailures) {
  // A case with an empty message or hint asserts only the `usage` code for that part.
  struct Case {
    const Tool& tool;
    Args args;
    std::string message;
    std::string hint;
  } cases[] = {
      {Client(), {}, "no command given; commands: " + kClientNames,
       "run `tesk help` for the commands, or `tesk schema` for all of them as JSON"},
      {Client(), {"-o", "json"}, "no command given; commands: " + kClientNames,
       "run `tesk help` for the commands, or `tesk schema` for all of them as JSON"},
      {Client(), {"-o", "xml", "version"}, "unknown output format \"xml\"", "use --output text or --output json"},
      {Client(), {"envelope", "build"}, "unknown command \"envelope\"; commands: " + kClientNames,
       "envelope is a command of tesk-server, not of tesk"},
      {Client(), {"nosuch"}, "unknown command \"nosuch\"; commands: " + kClientNames,
       "run `tesk help` for the commands, or `tesk schema` for all of them as JSON"},
      {Client(), {"help", "nosuch"}, "unknown command \"nosuch\"; commands: " + kClientNames,
       "run `tesk help` for the commands, or `tesk schema` for all of them as JSON"},
      {Server(), {"login"}, "", "login is a command of tesk, not of tesk-server"},
      {Server(), {"ledger"}, "ledger needs a subcommand: ledger create, ledger show, ledger list",
       "run `tesk-server help ledger create`"},
      {Client(), {"ledger", "create"}, "ledger needs a subcommand: ledger show", "run `tesk help ledger show`"},
      {Client(), {"--ruc", "210000000019", "issue", "sale.json"}, "", ""},  // the RUC is the command word
      {Client(), {"issue", "--ruc", "210000000019", "--", "a.json", "--dry-run"},
       "issue: unexpected argument \"--dry-run\"", "run `tesk help issue` for its flags and arguments"},
      {Client(), {"issue", "--", "a.json", "--dry-run"}, "issue needs --ruc",
       "run `tesk help issue` for its flags and arguments"},
      {Client(), {"issue", "--ruc", "1"}, "issue needs <sale>", "run `tesk help issue` for its flags and arguments"},
      {Client(), {"cae", "import", "--ruc", "1"}, "cae import needs <file>...",
       "run `tesk help cae import` for its flags and arguments"},
      {Client(), {"show", "--ruc", "1", "--type", "x"}, "show: invalid value \"x\" for flag --type: parse error",
       "run `tesk help show` for its flags and arguments"},
      {Client(), {"show", "--ruc", "1", "--type", "99999999999999999999"},
       "show: invalid value \"99999999999999999999\" for flag --type: value out of range", ""},
      {Client(), {"show", "--ruc", "1", "--number", "0x10"},
       "show: invalid value \"0x10\" for flag --number: write it in decimal digits (0x, 0o, 0b and _ are not read)",
       "run `tesk help show` for its flags and arguments"},
      {Client(), {"issue", "--nope"}, "issue: flag provided but not defined: --nope", ""},
      {Client(), {"issue", "a.json", "--ruc"}, "issue: flag needs an argument: --ruc", ""},
      {Client(), {"issue", "---ruc", "1"}, "issue: bad flag syntax: ---ruc", ""},
      {Client(), {"issue", "-=x"}, "issue: bad flag syntax: -=x", ""},
      {Client(), {"issue", "--dry-run=maybe"}, "issue: invalid boolean value \"maybe\" for --dry-run: parse error", ""},
      // A long flag is named with two dashes and a one-letter one with one,
      // however it was typed.
      {Server(), {"envelope", "status", "-reception-id", "x"},
       "envelope status: invalid value \"x\" for flag --reception-id: parse error", ""},
      {Client(), {"issue", "-nope"}, "issue: flag provided but not defined: --nope", ""},
      {Client(), {"issue", "--x"}, "issue: flag provided but not defined: -x", ""},
      {Client(), {"issue", "-dry-run=maybe"}, "issue: invalid boolean value \"maybe\" for --dry-run: parse error", ""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.tool, c.args);
    // Streaming the expected message names the failing case in the test output.
    ASSERT_FALSE(got.has_value()) << c.message;
    // FailureOf gives null for an error that is not a Failure; ASSERT_NE stops the test before
    // that null is dereferenced.
    const Failure* f = FailureOf(got.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, "usage");
    if (!c.message.empty()) {
      EXPECT_EQ(f->message, c.message);
    }
    if (!c.hint.empty()) {
      EXPECT_EQ(f->hint, c.hint) << c.message;
    }
  }
  // The RUC written before the command becomes the command word.
  auto ruc = Parse(Client(), Args{"--ruc", "210000000019", "issue", "sale.json"});
  // Calling error() directly relies on the same arguments having failed in the table above.
  EXPECT_TRUE(FailureOf(ruc.error())->message.starts_with("unknown command \"210000000019\""));
}

// The two calls put the same flags before, between and after the command's words; every field the
// invocation exposes must match.
TEST(ParseTest, FlagsAnywhereGiveTheSameInvocation) {
  auto a = Parse(Client(), Args{"issue", "sale.json", "--ruc", "210000000019", "--dry-run"});
  auto b = Parse(Client(), Args{"--dry-run", "issue", "--ruc", "210000000019", "sale.json"});
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Lookup returns the command's object, so equal pointers mean the same command was resolved.
  EXPECT_EQ(a->command, Client().Lookup("issue"));
  EXPECT_EQ(a->command, b->command);
  EXPECT_EQ(a->args, Args{"sale.json"});
  EXPECT_EQ(a->args, b->args);
  EXPECT_EQ(a->flag_values, b->flag_values);
  EXPECT_EQ(a->given, b->given);
  EXPECT_TRUE(a->BoolFlag("dry-run"));
  EXPECT_EQ(a->StringFlag("ruc"), "210000000019");
  // A flag the command defines but was not given, and a name it does not define at all, both read
  // as the empty string.
  EXPECT_EQ(a->StringFlag("key"), "");
  EXPECT_EQ(a->StringFlag("nosuch"), "");
  EXPECT_FALSE(a->help);

  // Flags between the two words of a command, and single-dash forms with "=".
  auto c =
      Parse(Server(), Args{"envelope", "-env=testing", "send", "-ledger", "x.sqlite", "-cert=c.p12", "-id", "010"});
  ASSERT_TRUE(c.has_value());
  // A two-word command's name is its words joined by one space.
  EXPECT_EQ(c->command->name, "envelope send");
  EXPECT_EQ(c->StringFlag("env"), "testing");
  // "010" gives 10 because leading zeros are read as decimal, not octal.
  EXPECT_EQ(c->IntFlag("id"), 10);
  EXPECT_TRUE(c->Given("cert"));
  // Given answers false for an unknown name rather than failing.
  EXPECT_FALSE(c->Given("nosuch"));
  // A reception number as DGI's portal may show it, with leading zeros.
  auto typed = Parse(Server(), Args{"envelope", "status", "--ledger", "x.sqlite", "--cert", "c.p12", "--id", "1",
                                    "--reception-id", "01001"});
  ASSERT_TRUE(typed.has_value());
  // The leading zero of "01001" is dropped: 1001.
  EXPECT_EQ(typed->IntFlag("reception-id"), 1001);
}

TEST(ParseTest, ValuesAndDefaults) {
  // A required flag given an empty value is satisfied; "-" is an argument;
  // a flag given twice keeps its last value; defaults fill what is not given.
  auto inv = Parse(Server(), Args{"check", "--ledger=", "--days", "5", "--days", "9"});
  ASSERT_TRUE(inv.has_value());
  // --days given twice keeps its last value, 9.
  EXPECT_EQ(inv->IntFlag("days"), 9);
  // --cert-days was not given, so 60 comes from the command's own default.
  EXPECT_EQ(inv->IntFlag("cert-days"), 60);
  EXPECT_FALSE(inv->BoolFlag("alerts-ok"));
  EXPECT_EQ(inv->StringFlag("ledger"), "");
  // An empty value after "=" still counts as given, which satisfies a required flag.
  EXPECT_TRUE(inv->Given("ledger"));

  // A lone "-" is a positional argument, not a flag.
  auto dash = Parse(Client(), Args{"issue", "-", "--ruc", "1"});
  ASSERT_TRUE(dash.has_value());
  EXPECT_EQ(dash->args, Args{"-"});

  // Positionals split by flags are gathered in their order: a, b, c.
  auto words = Parse(Client(), Args{"items", "a", "--ruc", "1", "b", "c"});
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->args, (Args{"a", "b", "c"}));

  // A default text does not count as given.
  auto missing = Parse(Server(), Args{"ledger", "create", "--profile", "p.json"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(FailureOf(missing.error())->message, "ledger create needs --ledger");
}

// Help wins over required flags and extra words: "issue -h" succeeds without --ruc, and words
// after a two-word command given to help are ignored.
TEST(ParseTest, Help) {
  struct Case {
    Args args;
    const char* command;  // null for the tool's help
  } cases[] = {
      {{"help"}, nullptr},
      {{"-h"}, nullptr},
      {{"--help", "-o", "json"}, nullptr},
      {{"help", "issue"}, "issue"},
      {{"issue", "-h"}, "issue"},  // no --ruc asked for
      {{"help", "ledger", "show", "whatever", "else"}, "ledger show"},
  };
  // A tool-wide help carries a null command; help for a command carries that command.
  for (const auto& c : cases) {
    auto inv = Parse(Client(), c.args);
    ASSERT_TRUE(inv.has_value()) << c.args[0];
    EXPECT_TRUE(inv->help);
    if (c.command) {
      ASSERT_NE(inv->command, nullptr);
      EXPECT_EQ(inv->command->name, c.command);
    } else {
      EXPECT_EQ(inv->command, nullptr);
    }
  }
}

TEST(ParseTest, Integers) {
  // The one message for every base prefix and underscore, whether or not digits follow.
  constexpr std::string_view kNotDecimal = "write it in decimal digits (0x, 0o, 0b and _ are not read)";
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;
    std::string_view error;
  } cases[] = {
      {"10", 10, ""},
      {"+5", 5, ""},
      {"-7", -7, ""},
      {"0", 0, ""},
      {"010", 10, ""},  // leading zeros are decimal
      {"01001", 1001, ""},
      {"-08", -8, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"009223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"99999999999999999999", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"+-1", std::nullopt, "parse error"},
      {"0x1F", std::nullopt, kNotDecimal},
      {"0X10", std::nullopt, kNotDecimal},
      {"-0x10", std::nullopt, kNotDecimal},
      {"0o17", std::nullopt, kNotDecimal},
      {"0b101", std::nullopt, kNotDecimal},
      {"0x", std::nullopt, kNotDecimal},
      {"1_000", std::nullopt, kNotDecimal},
      {"_1", std::nullopt, kNotDecimal},
      {"1.5", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
  };
  // Cases with a value must parse to it; the rest must fail with exactly the given message text.
  for (const auto& c : cases) {
    auto got = ParseInteger(c.text);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
  // Only these six spellings read as true and the six below as false; mixed case such as "tRUE",
  // the empty string and "2" are refused.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolean(t), true) << t;
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolean(t), false) << t;
  for (std::string_view t : {"yes", "tRUE", "", "2"}) EXPECT_EQ(ParseBoolean(t), std::nullopt) << t;
}

// The scan takes the last -o or --output before a lone "--"; a trailing "-o" with no value gives
// "", "---o" is still read, and a value is read even where it belongs to another flag.
TEST(ParseTest, ScanOutputFlag) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"version"}, ""},
      {{"-o", "json", "version"}, "json"},
      {{"version", "--output=text"}, "text"},
      {{"-o", "text", "version", "-o", "json"}, "json"},
      {{"version", "--", "-o", "json"}, ""},
      {{"-o", "json", "version", "--", "-o", "text"}, "json"},
      {{"version", "-o"}, ""},
      {{"---o", "xml", "version"}, "xml"},
      {{"--key", "-o", "json"}, "json"},  // read even where it is another flag's value
  };
  // Each case compares the scanned value with its expected text.
  for (const auto& c : cases) EXPECT_EQ(ScanOutputFlag(c.args), c.want);
}

TEST(ParseTest, DescribeArgs) {
  std::vector<ArgSpec> args = {
      {"file", "", true, false}, {"command", "", false, false}, {"words", "", false, true}, {"more", "", true, true}};
  EXPECT_EQ(DescribeArgs(args), "<file> [<command>] [<words>...] <more>...");
  // No argument specs give the empty string.
  EXPECT_EQ(DescribeArgs({}), "");
}

// The server tool rewrites a backquoted client command it also has into its own name; the client
// tool leaves the text unchanged.
TEST(ParseTest, Spell) {
  const std::string hint = "`tesk emisor list` lists the emisores; `tesk-server emisor add` adds one";
  EXPECT_EQ(Server().Spell(hint), "`tesk-server emisor list` lists the emisores; `tesk-server emisor add` adds one");
  EXPECT_EQ(Client().Spell(hint), hint);
  // Commands the server tool lacks keep the client tool's name.
  EXPECT_EQ(Server().Spell("run tesk login first"), "run tesk login first");
  // Text naming no command passes through unchanged.
  EXPECT_EQ(Server().Spell("no command here"), "no command here");
}

}  // namespace
}  // namespace tesk::cli
