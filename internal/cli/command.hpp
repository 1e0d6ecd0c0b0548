// The records of the command table: a command with its arguments, flags,
// examples, run operation and text writer; the two tools derived from the
// table (the client `tesk` and the server tools `tesk-server`); and one
// parsed command line, the invocation. The table and the tools are built
// once, on first use, and read-only afterwards, so any thread may read them.
//
// The shape of a command, so that cli stays thin as it grows: its flags are
// read from the invocation, then it makes one call into its package (the
// clock, DGI's environments and the verifier come from the invocation's
// dependencies, never from statics or environment variables), and it
// returns one result record that writes itself as JSON through base's field
// lists, with a text writer beside it. The table_*.cpp files hold only
// descriptions and wiring, no domain logic; a command's run operation and
// writers live in a file of their own (validate.cpp, frame_commands.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// A command's result: any record that writes itself as JSON in its own key
// order. Text writers find their own record type with dynamic_cast.
class Record {
 public:
  virtual ~Record() = default;
  virtual base::json::Value ToJSON() const = 0;
  // Writes the compact text of ToJSON() to `w`; a long record may write it
  // piece by piece instead of building the whole value first.
  virtual base::Status WriteJSON(Writer& w) const;
};
using RecordPtr = std::shared_ptr<const Record>;

// For a long record's WriteJSON: writes `text`, the record's compact JSON
// with an empty array whose "[" ends at `at`, with the items `items` hands
// to its argument written into that array, in pieces of about 64 KiB.
using JSONItemFn = std::function<base::Status(std::string_view item)>;
base::Status WriteJSONWithItems(Writer& w, std::string_view text, size_t at,
                                const std::function<base::Status(const JSONItemFn&)>& items);

// A record that is already a JSON value (example outputs, the schema).
class JSONRecord : public Record {
 public:
  explicit JSONRecord(base::json::Value v) : value_(std::move(v)) {}
  base::json::Value ToJSON() const override { return value_; }
  const base::json::Value& value() const { return value_; }

 private:
  base::json::Value value_;
};

// A positional argument of a command.
struct ArgSpec {
  std::string name;
  std::string description;
  bool required = false;
  bool repeated = false;  // the last argument takes any number of values
};

// On which tools a flag exists.
enum class Side : int { kBoth = 0, kServerOnly = 1 };

// A flag, written without dashes. Two flags are the same flag when all six
// fields are equal: that is how the per-tool copy recognises a shared record.
struct FlagSpec {
  std::string name;
  std::string kind;           // "string", "bool" or "int"
  std::string default_value;  // as text: "", "false", "7", "6h"
  bool required = false;
  std::string description;
  Side side = Side::kBoth;

  bool operator==(const FlagSpec&) const = default;
};

struct Example {
  std::string command_line;  // written with the client tool's name
  std::string description;
};

struct Invocation;
class Tool;
struct Dependencies;

// What a run operation gives back: a result record, an error, both or none.
struct RunOutcome {
  RecordPtr result;
  std::optional<base::Error> error;
};

using RunFn = std::function<RunOutcome(const base::Context&, const Invocation&, Streams&)>;
using WriteTextFn = std::function<void(Writer&, const Record&)>;
// Makes a command's example output; called only when help or the schema
// shows it, so that starting a tool builds none of them.
using ExampleFn = RecordPtr (*)();

struct Command {
  std::string name;     // one word, or two separated by one blank
  std::string summary;  // one line
  std::string description;
  std::string client_description;  // replaces description in the client's copy when not empty
  std::string server_description;  // replaces description in the server's copy when not empty
  std::string effect;              // one of the 16 effects
  std::vector<ArgSpec> args;
  std::vector<FlagSpec> flags;  // in the order the help lists them
  std::vector<Example> examples;
  ExampleFn example_output = nullptr;  // may be null
  ExampleFn client_example_output = nullptr;  // replaces example_output in the client's copy when not null
  RunFn run;                 // null until the command is built
  WriteTextFn write_text;    // may be null
};

// One tool: its name, description and its own copies of its commands, in
// the help order. The two tools of the table make their copies on first
// use: looking up one command builds that command alone, and only what
// needs the whole list (help, the schema, error hints) builds all of them.
class Tool {
 public:
  struct FromTable {};
  static constexpr FromTable kFromTable{};

  // A tool holding only the commands appended to it.
  Tool(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  // A tool whose commands are the table's copies for it (see On).
  Tool(std::string name, std::string description, FromTable)
      : name_(std::move(name)), description_(std::move(description)), lazy_(std::make_unique<Lazy>()) {}

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<Command>& commands() const;
  bool is_client() const { return name_ == "tesk"; }

  // The tool's command named exactly `name`, or nullptr. The record lives
  // as long as the tool.
  const Command* Lookup(std::string_view name) const;
  // The names of the tool's commands in its order.
  std::vector<std::string> CommandNames() const;
  // The other tool.
  const Tool& Other() const;
  // `text` with the server tool's name in place of the client tool's name
  // wherever that name, a blank and one of this tool's commands stand; the
  // client tool returns it unchanged.
  std::string Spell(std::string_view text) const;

  // Adds a command to a tool that does not come from the table.
  void Append(Command c) { commands_.push_back(std::move(c)); }

 private:
  // What a tool of the table builds on first use.
  struct Lazy {
    std::once_flag all_built;
    std::vector<Command> commands;
    std::mutex alone_mu;
    std::map<std::string, std::unique_ptr<const Command>, std::less<>> alone;  // null: not this tool's
  };

  std::string name_;
  std::string description_;
  std::vector<Command> commands_;  // of a tool not from the table
  std::unique_ptr<Lazy> lazy_;     // of a tool from the table
};

// The client tool `tesk` and the server tools `tesk-server`.
const Tool& Client();
const Tool& Server();

using FlagValue = std::variant<std::string, bool, int64_t>;

// One parsed command line.
struct Invocation {
  const Tool* tool = nullptr;
  const Command* command = nullptr;  // null for the help of a whole tool
  std::vector<std::string> args;
  // Every flag of the command's copy, by name, with its value (its default
  // when not given).
  std::map<std::string, FlagValue, std::less<>> flag_values;
  // The names of the flags given on the command line.
  std::set<std::string, std::less<>> given;
  bool help = false;
  // The result goes out as JSON, not as text (set by Run).
  bool json = false;
  // What the command gets from outside (the clock, DGI's environments, the
  // verifier); set by Run, null only in tests that parse without running.
  const Dependencies* deps = nullptr;

  // A flag's value by name; a name the command does not define, or of
  // another kind, reads as "", false or 0.
  std::string StringFlag(std::string_view name) const;
  bool BoolFlag(std::string_view name) const;
  int64_t IntFlag(std::string_view name) const;
  // Whether the flag was written on the command line.
  bool Given(std::string_view name) const { return given.contains(name); }
};

// The failure of a command whose run operation is not built yet:
// `internal`, "<tool> <command> is not built yet", no hint.
RunOutcome NotBuilt(const Invocation& inv);

}  // namespace tesk::cli
