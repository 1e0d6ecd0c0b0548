/*
 * Parses a tool's command line into an Invocation. It finds the command word, or a two-word
 * command, and skips only the -o/--output value while looking. Then it fills a FlagSet with the
 * global help and output flags plus the command's own flags, whose holders point into the
 * Invocation. Flags may appear before, between and after the command words and among positionals;
 * "--" ends them. After parsing it checks the output format, the required flags and the count of
 * positional arguments, unless help was asked for. Failures come back as usage errors with a hint.
 */
#include "internal/cli/parse.hpp"

#include <array>
#include <limits>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"

namespace tesk::cli {

namespace {

// Exposed through GlobalFlags(); Parse defines the same two names and their one-letter aliases in
// every FlagSet.
constexpr std::array<GlobalFlag, 2> kGlobalFlags{{
    {"output", "o", "text|json", "Output format. Default: text when stdout is a terminal, json otherwise."},
    {"help", "h", "", "Show help for the command and exit. In json mode, prints the command's schema."},
}};

// Used as ParseInteger's own error and also appended to boolean flag errors.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Returned when a base prefix or underscore is seen, before any digit check, so "0x1F" gets this
// hint rather than a parse error.
constexpr std::string_view kNotDecimal = "write it in decimal digits (0x, 0o, 0b and _ are not read)";

// A flag as the help writes it: one dash before a one-letter name, two
// before a long one, whichever form was typed.
std::string Dashed(std::string_view name) { return (name.size() == 1 ? "-" : "--") + std::string(name); }

// Setting bit 0x20 turns an ASCII capital into its lowercase letter, e.g. 'X' (0x58) becomes 'x'
// (0x78); used only to compare against x, o and b.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// A lone "-" and the empty string count as positionals.
bool IsFlagWord(std::string_view a) { return !a.empty() && a[0] == '-' && a != "-"; }

// Only space-separated forms match; "--output=json" carries its own value, so the argument after
// it is examined normally.
bool TakesOutputValue(std::string_view a) { return a == "-o" || a == "--o" || a == "-output" || a == "--output"; }

// The index of the command word: the first argument that is not a flag,
// where only the four forms of -o skip the argument after them.
std::optional<size_t> FirstPositional(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); i++) {
    if (!IsFlagWord(args[i])) return i;
    // Together with the loop's own increment this steps over the value; a trailing -o ends the
    // loop and yields nullopt.
    if (TakesOutputValue(args[i])) i++;
  }
  return std::nullopt;
}

// Only the bare spellings count, not "--help=true"; Parse consults this only when no command word
// was found.
bool HasHelpFlag(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

std::string CommandHint(const Tool& tool, const Command& c) {
  return base::Format("run `%s help %s` for its flags and arguments", tool.name(), c.name);
}

}  // namespace

std::span<const GlobalFlag> GlobalFlags() { return kGlobalFlags; }

base::Error UsageError(std::string message, std::string hint) {
  return Fail("usage", std::move(message), std::move(hint));
}

// Accepts an optional sign and decimal digits, with leading zeros allowed ("007" is 7); "", "+"
// and "-" are parse errors, while "0x" is the decimal hint.
base::Result<int64_t> ParseInteger(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const bool prefixed = digits.size() >= 2 && digits[0] == '0' &&
                        (Lower(digits[1]) == 'x' || Lower(digits[1]) == 'o' || Lower(digits[1]) == 'b');
  if (prefixed || digits.find('_') != std::string_view::npos) {
    return base::Fail(base::Error(std::string(kNotDecimal)));
  }
  if (digits.empty()) return base::Fail(base::Error(std::string(kParseError)));
  // Accumulated as a negative number, which holds the one value more.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail(base::Error(std::string(kParseError)));
    const int d = c - '0';
    // C++ division truncates toward zero, which for a negative bound is the ceiling, so this
    // rejects exactly when n*10-d would fall below kMin. Example: with n = -922337203685477580,
    // d=8 passes and reaches kMin, and d=9 fails.
    if (n < (kMin + d) / 10) return base::Fail(base::Error(std::string(kRangeError)));
    n = n * 10 - d;
  }
  if (neg) return n;
  // "9223372036854775808" accumulates to kMin, which has no positive counterpart; with a minus
  // sign the same digits are returned as is.
  if (n == kMin) return base::Fail(base::Error(std::string(kRangeError)));
  return -n;
}

// Only these exact spellings are read, so "tRUE" or "yes" give nullopt.
std::optional<bool> ParseBoolean(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The holder is written during ParseOne, so its storage must stay alive until parsing ends;
// defining a name again replaces the earlier Def.
void FlagSet::DefineString(const std::string& name, std::string* holder) {
  defs_[name] = Def{Kind::kString, name, holder, nullptr, nullptr};
}

void FlagSet::DefineBool(const std::string& name, bool* holder) {
  defs_[name] = Def{Kind::kBool, name, nullptr, holder, nullptr};
}

void FlagSet::DefineInt(const std::string& name, int64_t* holder) {
  defs_[name] = Def{Kind::kInt, name, nullptr, nullptr, holder};
}

// Copies the Def, including its canonical name, so set_ records the full name. at() throws if the
// name is not defined yet, and a later redefinition of the name does not reach the alias.
void FlagSet::Alias(const std::string& alias, const std::string& name) { defs_[alias] = defs_.at(name); }

// Stops at the first non-flag, after "--", or on error; what was not consumed stays in rest_. set_
// is not cleared here, so flags seen over repeated calls accumulate.
base::Status FlagSet::Parse(std::span<const std::string> args) {
  rest_.assign(args.begin(), args.end());
  ended_by_dashes_ = false;
  for (;;) {
    auto seen = ParseOne();
    if (!seen) return base::Fail(seen.error());
    if (!*seen) return base::Ok();
  }
}

// Returns true after consuming one flag, false when parsing should stop, or an error. One dash and
// two dashes are treated alike.
base::Result<bool> FlagSet::ParseOne() {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes++;
    if (s.size() == 2) {  // "--" ends the flags
      rest_.erase(rest_.begin());
      ended_by_dashes_ = true;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(base::Errorf("bad flag syntax: %s", s));
  }
  rest_.erase(rest_.begin());
  ended_by_dashes_ = false;
  bool has_value = false;
  std::string value;
  // "--name=" yields an empty value that still counts as given.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = defs_.find(name);
  if (it == defs_.end()) return base::Fail(base::Errorf("flag provided but not defined: %s", Dashed(name)));
  const Def& def = it->second;
  // Bool flags never take the next argument: in "--v false", "false" stays behind as a positional.
  if (def.kind == Kind::kBool) {
    if (has_value) {
      auto b = ParseBoolean(value);
      if (!b) return base::Fail(base::Errorf("invalid boolean value %q for %s: %s", value, Dashed(name), kParseError));
      *def.b = *b;
    } else {
      *def.b = true;
    }
  } else {
    // The next argument is taken even if it looks like a flag, so "--name -x" sets name to "-x".
    if (!has_value && !rest_.empty()) {
      value = rest_.front();
      rest_.erase(rest_.begin());
      has_value = true;
      ended_by_dashes_ = value == "--";
    }
    if (!has_value) return base::Fail(base::Errorf("flag needs an argument: %s", Dashed(name)));
    if (def.kind == Kind::kString) {
      *def.s = value;
    } else {
      auto n = ParseInteger(value);
      if (!n) {
        return base::Fail(base::Errorf("invalid value %q for flag %s: %s", value, Dashed(name), n.error().message()));
      }
      *def.i = *n;
    }
  }
  // An alias records its target, e.g. "-o json" records "output".
  set_.insert(def.name);
  return true;
}

// Each round, Parse consumes flags up to a non-flag, which becomes a positional before parsing
// resumes after it. Example: [a, --x, 1, b] gives positionals [a, b] with x=1. After "--",
// everything left is positional.
base::Result<std::vector<std::string>> ParseInterspersed(FlagSet& flags, std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::vector<std::string> todo(args.begin(), args.end());
  for (;;) {
    if (auto st = flags.Parse(todo); !st) return base::Fail(st.error());
    std::vector<std::string> rest = flags.Args();
    if (rest.empty()) return positional;
    if (flags.EndedByDashes()) {
      positional.insert(positional.end(), rest.begin(), rest.end());
      return positional;
    }
    positional.push_back(rest.front());
    todo.assign(rest.begin() + 1, rest.end());
  }
}

// Independent of FlagSet: any number of dashes, the last occurrence wins, and scanning stops at
// "--". A trailing -o without a value keeps the earlier result; returns empty when none is found.
std::string ScanOutputFlag(std::span<const std::string> args) {
  std::string value;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.empty() || a[0] != '-') continue;
    std::string_view name = a;
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    std::optional<std::string_view> inline_value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "output" && name != "o") continue;
    if (inline_value) {
      value = std::string(*inline_value);
    } else if (i + 1 < args.size()) {
      value = args[i + 1];
    }
  }
  return value;
}

std::string DescribeArgs(std::span<const ArgSpec> args) {
  std::vector<std::string> parts;
  for (const auto& a : args) {
    std::string p = "<" + a.name + ">";
    if (a.repeated) p += "...";
    if (!a.required) p = "[" + p + "]";
    parts.push_back(std::move(p));
  }
  return base::Join(parts, " ");
}

base::Error UnknownCommand(const Tool& tool, std::string_view name) {
  const Tool& other = tool.Other();
  std::string prefix = std::string(name) + " ";
  bool theirs = false;
  // A match is the other tool's exact command name or the first word of one of its two-word
  // commands.
  for (const auto& c : other.commands()) {
    if (c.name == name || base::HasPrefix(c.name, prefix)) theirs = true;
  }
  std::string hint =
      theirs ? base::Format("%s is a command of %s, not of %s", name, other.name(), tool.name())
             : base::Format("run `%[1]s help` for the commands, or `%[1]s schema` for all of them as JSON", tool.name());
  return UsageError(base::Format("unknown command %q; commands: %s", name, base::Join(tool.CommandNames(), ", ")),
                    std::move(hint));
}

// Tries the first positional alone, then joined with the next positional after it. Flags between
// the two words go to before. Example: [-o, json, repo, --x, create, a] resolves "repo create"
// with before [-o, json, --x] and rest [a].
base::Result<Resolved> ResolveCommand(const Tool& tool, std::span<const std::string> args) {
  auto first = FirstPositional(args);
  if (!first) return base::Fail(ErrNoCommand);
  const std::string& word = args[*first];
  Resolved r;
  if (const Command* c = tool.Lookup(word)) {
    r.command = c;
    r.before.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(*first));
    r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(*first) + 1, args.end());
    return r;
  }
  auto after = args.subspan(*first + 1);
  if (auto next = FirstPositional(after)) {
    if (const Command* c = tool.Lookup(word + " " + after[*next])) {
      r.command = c;
      r.before.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(*first));
      r.before.insert(r.before.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(*next));
      r.rest.assign(after.begin() + static_cast<std::ptrdiff_t>(*next) + 1, after.end());
      return r;
    }
  }
  std::vector<std::string> subcommands;
  for (const auto& c : tool.commands()) {
    if (base::HasPrefix(c.name, word + " ")) subcommands.push_back(c.name);
  }
  // The word is only the first half of some commands; the hint points at the first of them in the
  // order commands() lists them.
  if (!subcommands.empty()) {
    return base::Fail(UsageError(base::Format("%s needs a subcommand: %s", word, base::Join(subcommands, ", ")),
                                 base::Format("run `%s help %s`", tool.name(), subcommands.front())));
  }
  return base::Fail(UnknownCommand(tool, word));
}

base::Result<Invocation> Parse(const Tool& tool, std::span<const std::string> args) {
  Invocation inv;
  inv.tool = &tool;
  auto word = FirstPositional(args);
  // With no command word, only a help flag is accepted, giving a help Invocation without a
  // command.
  if (!word) {
    if (HasHelpFlag(args)) {
      inv.help = true;
      return inv;
    }
    return base::Fail(UsageError(
        base::Format("no command given; commands: %s", base::Join(tool.CommandNames(), ", ")),
        base::Format("run `%[1]s help` for the commands, or `%[1]s schema` for all of them as JSON", tool.name())));
  }
  // "tool help" with nothing after it passes because ErrNoCommand is tolerated; an unknown name
  // after help still fails. Flags before "help" are not parsed.
  if (args[*word] == "help") {
    inv.help = true;
    auto r = ResolveCommand(tool, args.subspan(*word + 1));
    if (r) {
      inv.command = r->command;
    } else if (!base::Is(r.error(), ErrNoCommand)) {
      return base::Fail(r.error());
    }
    return inv;
  }
  // The span starts at the command word, so r->before holds only flags between the two command
  // words; the flags before the word are prepended at 323.
  auto r = ResolveCommand(tool, args.subspan(*word));
  if (!r) return base::Fail(r.error());
  const Command& c = *r->command;
  inv.command = &c;

  FlagSet flags;
  std::string output;
  flags.DefineBool("help", &inv.help);
  flags.Alias("h", "help");
  flags.DefineString("output", &output);
  flags.Alias("o", "output");
  // Defined after the globals, so a command flag named help, h, output or o replaces that global
  // definition. A bool default is true only for the exact text "true"; an unparseable int default
  // becomes 0. Flags of other kinds are not defined, and giving one fails as undefined.
  for (const auto& f : c.flags) {
    if (f.kind == "bool") {
      auto& v = inv.flag_values[f.name] = f.default_value == "true";
      flags.DefineBool(f.name, &std::get<bool>(v));
    } else if (f.kind == "string") {
      auto& v = inv.flag_values[f.name] = f.default_value;
      flags.DefineString(f.name, &std::get<std::string>(v));
    } else if (f.kind == "int") {
      auto& v = inv.flag_values[f.name] = ParseInteger(f.default_value).value_or(0);
      flags.DefineInt(f.name, &std::get<int64_t>(v));
    }
  }

  std::vector<std::string> flag_args(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(*word));
  flag_args.insert(flag_args.end(), r->before.begin(), r->before.end());
  flag_args.insert(flag_args.end(), r->rest.begin(), r->rest.end());
  auto positional = ParseInterspersed(flags, flag_args);
  if (!positional) {
    return base::Fail(UsageError(base::Format("%s: %s", c.name, positional.error().message()), CommandHint(tool, c)));
  }
  // given records only the command's own flags; help and output are in Set() but not in
  // flag_values.
  for (const auto& name : flags.Set()) {
    if (inv.flag_values.contains(name)) inv.given.insert(name);
  }
  // Empty means the flag was absent or given as "--output=". This check runs even when help was
  // asked for.
  if (!output.empty() && output != "text" && output != "json") {
    return base::Fail(UsageError(base::Format("unknown output format %q", output), "use --output text or --output json"));
  }
  // Help skips the required-flag and argument checks, so "cmd --help" works without them.
  if (inv.help) return inv;

  for (const auto& f : c.flags) {
    if (f.required && !inv.given.contains(f.name)) {
      return base::Fail(UsageError(base::Format("%s needs --%s", c.name, f.name), CommandHint(tool, c)));
    }
  }
  size_t required = 0;
  bool many = false;
  // Any repeated argument removes the upper bound. Example: with <src> [<dst>], three positionals
  // fail, naming the third one (index c.args.size()).
  for (const auto& a : c.args) {
    if (a.required) required++;
    if (a.repeated) many = true;
  }
  if (positional->size() < required) {
    return base::Fail(UsageError(base::Format("%s needs %s", c.name, DescribeArgs(c.args)), CommandHint(tool, c)));
  }
  if (!many && positional->size() > c.args.size()) {
    return base::Fail(UsageError(base::Format("%s: unexpected argument %q", c.name, (*positional)[c.args.size()]),
                                 CommandHint(tool, c)));
  }
  inv.args = std::move(*positional);
  return inv;
}

}  // namespace tesk::cli
