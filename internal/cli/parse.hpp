// Command-line parsing: the arguments after the program's name become one
// invocation of one command of one tool, or a `usage` failure. Commands are
// one or two words; flags may stand before, between and after the words,
// and a lone "--" ends them. The flag parser accepts and refuses exactly the
// forms of Go's flag package, with its error texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"

namespace tesk::cli {

// The global flags of every command.
struct GlobalFlag {
  std::string_view name;
  std::string_view short_name;
  std::string_view values;  // the allowed values joined by "|"; empty for a boolean flag
  std::string_view description;
};
std::span<const GlobalFlag> GlobalFlags();

// What resolveCommand tells parse when the arguments hold no command word.
inline constexpr base::Sentinel ErrNoCommand{"no command"};

// The failure `usage` with `message` and `hint`.
base::Error UsageError(std::string message, std::string hint);

// The value of the last -o/--output before a lone "--", or "".
std::string ScanOutputFlag(std::span<const std::string> args);

// The invocation the arguments make of a command of `tool`, or a `usage`
// failure.
base::Result<Invocation> Parse(const Tool& tool, std::span<const std::string> args);

struct Resolved {
  const Command* command = nullptr;
  std::vector<std::string> before;  // the flags before and between the command's words
  std::vector<std::string> rest;    // the arguments after its last word
};

// The command the arguments name; ErrNoCommand, or a `usage` failure.
base::Result<Resolved> ResolveCommand(const Tool& tool, std::span<const std::string> args);

// The `usage` failure for a command `name` that `tool` does not have,
// pointing to the other tool when it has it.
base::Error UnknownCommand(const Tool& tool, std::string_view name);

// The usage form of arguments: "<file>...", "[command]", "[<words>...]".
std::string DescribeArgs(std::span<const ArgSpec> args);

// A set of named flags of three kinds, each with a holder for its value,
// parsed until the first argument that is not a flag.
class FlagSet {
 public:
  void DefineString(const std::string& name, std::string* holder);
  void DefineBool(const std::string& name, bool* holder);
  void DefineInt(const std::string& name, int64_t* holder);
  // Registers `alias` for the flag already defined as `name`.
  void Alias(const std::string& alias, const std::string& name);

  // Parses flags from the front of `args`; the rest is Args(). Errors carry
  // Go's flag package texts ("flag provided but not defined: -x").
  base::Status Parse(std::span<const std::string> args);
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the last argument the parser took was exactly "--".
  bool EndedByDashes() const { return ended_by_dashes_; }
  // The names (as defined, not aliases) of the flags set so far.
  const std::set<std::string>& Set() const { return set_; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Def {
    Kind kind;
    std::string name;
    std::string* s = nullptr;
    bool* b = nullptr;
    int64_t* i = nullptr;
  };
  base::Result<bool> ParseOne();

  std::map<std::string, Def, std::less<>> defs_;
  std::vector<std::string> rest_;
  std::set<std::string> set_;
  bool ended_by_dashes_ = false;
};

// A signed 64-bit whole number in decimal digits, with an optional sign;
// leading zeros are decimal too ("010" is 10). A base prefix (0x, 0o, 0b)
// or an underscore is refused saying that only decimal is read; anything
// else fails with "parse error" or "value out of range".
base::Result<int64_t> ParseInteger(std::string_view s);

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> ParseBoolean(std::string_view s);

// The positional arguments among `args`, parsing the flags wherever they
// stand, until a lone "--" ends them.
base::Result<std::vector<std::string>> ParseInterspersed(FlagSet& flags, std::span<const std::string> args);

}  // namespace tesk::cli
