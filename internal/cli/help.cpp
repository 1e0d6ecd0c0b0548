/*
 * Builds a tool's help text and its JSON schema from the tool's command, flag, effect, exit-status
 * and error-code tables. Tables of text go into a TabWriter, whose Flush splits the buffer into
 * lines of tab-ended cells and lines them up through the recursive Format and WriteLines pair;
 * prose goes through Wrap at 80 bytes. Holds picks which sentences of an effect apply, by command
 * name, required flag and whether the tool's copy goes through the API. Server-only error codes
 * are left out of the client's overview and schema, and a row's client wording, when there is one,
 * replaces the general meaning spelled for the tool.
 */
#include "internal/cli/help.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/parse.hpp"
#include "internal/xsd/xsd.hpp"

namespace tesk::cli {

namespace json = base::json;

namespace {

// These spaces follow the widest cell of each column, so a column is its widest cell plus 3
// characters.
constexpr size_t kPadding = 3;
// The byte width for wrapped prose, such as this output paragraph and each command's description.
constexpr size_t kWidth = 80;

// This is one line in the source; OverviewText wraps it at kWidth.
constexpr std::string_view kOutputParagraph =
    "In json mode stdout carries exactly one JSON object for every outcome, errors included: {\"ok\", "
    "\"command\", \"data\", \"error\": {\"code\", \"message\", \"hint\"}}. In text mode results go to stdout and "
    "errors to stderr. It never prompts.";

// A cell's width is counted in characters with RuneCount, not in bytes, so "ñandú" is 5 wide.
struct Cell {
  std::string text;
  size_t width;
};
using Line = std::vector<Cell>;  // the tab-terminated cells, then the text after the last tab

// Writes lines [line0, line1) and pads each cell that has a column width up to that width. Cells
// past the known widths, such as the text after the last tab, get no padding. The subtraction is
// clamped, so a cell wider than its column gets no padding instead of wrapping around.
void WriteLines(const std::vector<Line>& lines, size_t line0, size_t line1, const std::vector<size_t>& widths,
                std::string& out) {
  for (size_t i = line0; i < line1; i++) {
    const Line& line = lines[i];
    for (size_t j = 0; j < line.size(); j++) {
      out += line[j].text;
      if (j < widths.size()) out.append(widths[j] - std::min(widths[j], line[j].width), ' ');
    }
    // A newline follows every line except the last one of the whole buffer. The buffer ends in
    // '\n', so its last line is empty and the output keeps the final newline: "a\n" splits into
    // "a" and "", which are written back as "a\n".
    if (i + 1 < lines.size()) out += '\n';
  }
}

// Lines up column widths.size() of lines [line0, line1) and, through recursion, every column to
// its right. Each run of consecutive lines that have a tab-ended cell in this column gets one
// width. Lines before, between and after those runs are written with the outer widths only.
void Format(const std::vector<Line>& lines, size_t line0, size_t line1, std::vector<size_t>& widths,
            std::string& out) {
  size_t column = widths.size();
  for (size_t current = line0; current < line1; current++) {
    // This column's cell ends in a tab only when the line has at least column + 2 cells; a line
    // with fewer cannot start a run.
    if (column + 1 >= lines[current].size()) continue;
    // The lines before the run are written first, with the outer widths, so the output stays in
    // order.
    WriteLines(lines, line0, current, widths, out);
    line0 = current;
    size_t width = 0;
    for (; current < line1; current++) {
      if (column + 1 >= lines[current].size()) break;
      // For "  a\tone" and "  ñandú\ttwo" the widest cell is 7 characters, so the column is 10
      // wide and "  a" gets 7 spaces.
      width = std::max(width, lines[current][column].width + kPadding);
    }
    widths.push_back(width);
    // The run is lined up for the next column with this width pushed, then the width is popped so
    // the next run starts from the outer widths.
    Format(lines, line0, current, widths, out);
    widths.pop_back();
    line0 = current;
  }
  // Whatever follows the last run goes out with the outer widths.
  WriteLines(lines, line0, line1, widths, out);
}

// Required takes precedence over a default: a required flag that also has a default shows only "
// Required.".
std::string FlagNote(const FlagSpec& f) {
  if (f.required) return " Required.";
  if (!f.default_value.empty()) return " Default: " + f.default_value + ".";
  return "";
}

// The global flags go into the same writer as the lines written before them, so in a command's
// help they share the column of that command's own flags.
void WriteGlobalFlags(TabWriter& tw) {
  for (const auto& g : GlobalFlags()) {
    tw.Write(base::Format("  -%s, --%s %s\t%s\n", g.short_name, g.name, g.values, g.description));
  }
}

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

// Whether the tool's copy of a command goes through the tesk API: every
// command of the client does, but schema and version, which only describe
// the tool.
bool ThroughAPI(const Tool& tool, const Command& c) {
  return tool.is_client() && c.name != "schema" && c.name != "version";
}

bool HasFlag(const Command& c, std::string_view name) {
  return std::ranges::any_of(c.flags, [&](const FlagSpec& f) { return f.name == name; });
}

// A part holds when its only and except names and its required flag match the command, and its
// road matches whether the tool's copy goes through the API; kAny always matches.
bool Holds(const EffectPart& part, const Tool& tool, const Command& c) {
  if (!part.only.empty() && c.name != part.only) return false;
  if (!part.except.empty() && c.name == part.except) return false;
  if (!part.flag.empty() && !HasFlag(c, part.flag)) return false;
  switch (part.road) {
    case EffectPart::Road::kAny:
      return true;
    case EffectPart::Road::kLocal:
      return !ThroughAPI(tool, c);
    case EffectPart::Road::kRemote:
      return ThroughAPI(tool, c);
  }
  // This is reached only for a road value outside the three cases.
  return false;
}

// What the effect means for one command of the tool: the sentences that
// hold for it.
std::string EffectTextOf(const Tool& tool, const Command& c) {
  // An effect name with no row, such as "nosuch", gives an empty text, so the help's Effect line
  // ends right after the name.
  const EffectRow* effect = EffectNamed(c.effect);
  if (!effect) return "";
  std::vector<std::string> said;
  for (const EffectPart& part : effect->parts) {
    if (Holds(part, tool, c)) said.emplace_back(part.text);
  }
  // The sentences that hold are joined with single spaces and passed through the tool's Spell.
  return tool.Spell(base::Join(said, " "));
}

// What the effect means in the tool's list of effects: each sentence that
// holds for one of the tool's commands of that effect, told in general;
// of the roads, only the tool's own (the client's schema and version do
// not make its commands local).
std::string EffectTextIn(const Tool& tool, const EffectRow& effect) {
  std::vector<std::string> said;
  // The client skips the local parts and the server skips the remote ones.
  const EffectPart::Road other = tool.is_client() ? EffectPart::Road::kLocal : EffectPart::Road::kRemote;
  for (const EffectPart& part : effect.parts) {
    if (part.road == other) continue;
    // A part is told when at least one of the tool's commands with this effect holds it; its
    // general wording is used when it has one, otherwise its text.
    const bool holds = std::ranges::any_of(
        tool.commands(), [&](const Command& c) { return c.effect == effect.name && Holds(part, tool, c); });
    if (holds) said.emplace_back(part.general.empty() ? part.text : part.general);
  }
  return tool.Spell(base::Join(said, " "));
}

json::Value FlagSchema(const FlagSpec& f) {
  json::Value v = json::Value::Object();
  v.Add("name", Str(f.name));
  v.Add("type", Str(f.kind));
  v.Add("required", json::Value::Bool(f.required));
  // An empty default leaves the key out rather than writing "".
  if (!f.default_value.empty()) v.Add("default", Str(f.default_value));
  v.Add("description", Str(f.description));
  return v;
}

}  // namespace

std::string TabWriter::Flush() {
  std::vector<Line> lines;
  // The buffer is split at each '\n' and each line at each '\t'; every cell except a line's last
  // one ended in a tab.
  for (std::string_view rest = buffer_;;) {
    size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    Line line;
    for (;;) {
      size_t tab = text.find('\t');
      std::string_view cell = text.substr(0, tab);
      // The text after the last tab, or a whole line that has no tab, becomes the line's final
      // cell, which may be empty.
      line.push_back({std::string(cell), base::RuneCount(cell)});
      if (tab == std::string_view::npos) break;
      text.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The buffer is cleared so the next flush returns only newer text; a flush with nothing written
  // returns "".
  buffer_.clear();
  std::string out;
  std::vector<size_t> widths;
  Format(lines, 0, lines.size(), widths, out);
  return out;
}

// Runs of the six ASCII blanks collapse, lines break only between words, and lengths are bytes.
// Example: for "aaaa bbbb cccc" at 9, "aaaa bbbb" is exactly 9, and adding " cccc" would make 14,
// so "cccc" starts a new line.
std::string Wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string current;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) i++;
    // Only trailing blanks were left, so there is no word to add.
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    // A word is never split: on an empty line it is taken even when it is longer than width.
    if (!current.empty() && current.size() + 1 + word.size() > width) {
      lines.push_back(std::move(current));
      current.clear();
    }
    if (!current.empty()) current += ' ';
    current += word;
  }
  // Empty or all-blank text gives "".
  if (!current.empty()) lines.push_back(std::move(current));
  return base::Join(lines, "\n");
}

namespace {

// A failure code's or an exit status's meaning as `tool` tells it.
template <class Row>
std::string MeaningOn(const Tool& tool, const Row& row) {
  // A row's client wording, when the row has one, is used as it stands without Spell; otherwise
  // the general meaning is spelled for the tool.
  if (tool.is_client() && !row.client_meaning.empty()) return std::string(row.client_meaning);
  return tool.Spell(row.meaning);
}

}  // namespace

std::string OverviewText(const Tool& tool) {
  // %[1]s takes the tool's name from the one argument each time it appears.
  std::string out = base::Format("%[1]s: %[2]s\n\nUsage:\n  %[1]s <command> [flags] [args]\n", tool.name(),
                                 tool.description());
  TabWriter tw;
  // Each heading has no tab, so it ends the previous section's run, and every section lines up its
  // own columns.
  tw.Write("\nCommands:\n");
  for (const auto& c : tool.commands()) tw.Write(base::Format("  %s\t%s\n", c.name, c.summary));
  tw.Write("\nGlobal flags:\n");
  WriteGlobalFlags(tw);
  tw.Write("\nExit statuses:\n");
  for (const auto& e : ExitCodes()) tw.Write(base::Format("  %d\t%s\n", e.code, MeaningOn(tool, e)));
  tw.Write("\nError codes (error.code in json mode):\n");
  for (const auto& e : ErrorCodes()) {
    // Server-only codes are left out of the client's list, the same as in its schema.
    if (e.server_only && tool.is_client()) continue;
    tw.Write(base::Format("  %s\texit %d\t%s\n", e.code, e.exit_code, MeaningOn(tool, e)));
  }
  out += tw.Flush();
  // The output paragraph is prose, not a table, so it is wrapped and added after the writer is
  // flushed.
  out += base::Format("\nOutput:\n%s\n", Wrap(kOutputParagraph, kWidth));
  out += base::Format("\n`%[1]s help <command>` for details; `%[1]s schema` for all of this as JSON.\n", tool.name());
  return out;
}

std::string CommandHelpText(const Tool& tool, const Command& c) {
  // For a command with no arguments DescribeArgs adds nothing, and the usage line ends in a space.
  std::string out = base::Format("%s\n\nUsage:\n  %s %s [flags] %s\n\n", c.summary, tool.name(), c.name,
                                 DescribeArgs(c.args));
  // When no sentence holds for the command, the line still ends in ". ".
  out += base::Format("%s\n\nEffect: %s. %s\n", Wrap(c.description, kWidth), c.effect, EffectTextOf(tool, c));
  TabWriter tw;
  if (!c.args.empty()) {
    tw.Write("\nArguments:\n");
    for (const auto& a : c.args) {
      tw.Write(base::Format("  %s\t%s\n", DescribeArgs(std::span(&a, 1)), a.description));
    }
  }
  tw.Write("\nFlags:\n");
  for (const auto& f : c.flags) {
    tw.Write(base::Format("  --%s %s\t%s%s\n", f.name, f.kind, f.description, FlagNote(f)));
  }
  // These are written right after the command's flags with no heading between, so both sets line
  // up in one column.
  WriteGlobalFlags(tw);
  out += tw.Flush();
  // Only validate lists document kinds. Its flags were flushed first, so the kinds table follows
  // them and gets its own widths.
  if (c.name == "validate") {
    tw.Write(base::Format("\nDocument kinds (DGI schemas %s):\n", kDGISchemaVersion));
    for (const auto& k : xsd::Kinds()) tw.Write(base::Format("  %s\t<%s>\t%s\n", k.kind, k.root, k.description));
    out += tw.Flush();
  }
  // No heading without an example under it.
  if (!c.examples.empty()) out += "\nExamples:\n";
  // Each example prints its command line, then its description on the next line, indented six
  // spaces.
  for (const auto& e : c.examples) out += base::Format("  %s\n      %s\n", e.command_line, e.description);
  out += base::Format("\nExit statuses and error codes: `%[1]s help`. Machine-readable: `%[1]s schema %[2]s`.\n",
                      tool.name(), c.name);
  return out;
}

// The result of the write is discarded.
void WriteHelp(const Tool& tool, Writer& w, const Command* command) {
  (void)w.Write(command ? CommandHelpText(tool, *command) : OverviewText(tool));
}

json::Value DescribeCommand(const Tool& tool, const Command& c) {
  json::Value v = json::Value::Object();
  v.Add("name", Str(c.name));
  v.Add("summary", Str(c.summary));
  v.Add("description", Str(c.description));
  // The usage is trimmed, so a command with no arguments has no trailing space here, unlike the
  // usage in its text help.
  v.Add("usage", Str(base::TrimSpace(tool.name() + " " + c.name + " [flags] " + DescribeArgs(c.args))));
  v.Add("effect", Str(c.effect));
  json::Value args = json::Value::Array();
  for (const auto& a : c.args) {
    json::Value arg = json::Value::Object();
    arg.Add("name", Str(a.name));
    arg.Add("required", json::Value::Bool(a.required));
    arg.Add("repeated", json::Value::Bool(a.repeated));
    arg.Add("description", Str(a.description));
    args.Push(std::move(arg));
  }
  v.Add("args", std::move(args));
  json::Value flags = json::Value::Array();
  for (const auto& f : c.flags) flags.Push(FlagSchema(f));
  v.Add("flags", std::move(flags));
  json::Value examples = json::Value::Array();
  for (const auto& e : c.examples) {
    json::Value ex = json::Value::Object();
    ex.Add("command", Str(e.command_line));
    ex.Add("description", Str(e.description));
    examples.Push(std::move(ex));
  }
  v.Add("examples", std::move(examples));
  // The key appears only when the command has an example builder and that builder returns a
  // record.
  if (c.example_output) {
    if (RecordPtr example = c.example_output()) v.Add("output_example", example->ToJSON());
  }
  if (c.name == "validate") {
    json::Value kinds = json::Value::Array();
    for (const auto& k : xsd::Kinds()) {
      json::Value kind = json::Value::Object();
      kind.Add("kind", Str(k.kind));
      kind.Add("root_element", Str(k.root));
      kind.Add("description", Str(k.description));
      kinds.Push(std::move(kind));
    }
    v.Add("document_kinds", std::move(kinds));
  }
  return v;
}

// The top-level keys are added in this order, and the tool-schema test checks that order.
json::Value SchemaFor(const Tool& tool, const Command* command) {
  if (command) return DescribeCommand(tool, *command);
  json::Value v = json::Value::Object();
  v.Add("name", Str(tool.name()));
  v.Add("version", Str(ToolVersion()));
  v.Add("description", Str(tool.description()));
  v.Add("usage", Str(tool.name() + " <command> [flags] [args]"));

  json::Value output = json::Value::Object();
  json::Value formats = json::Value::Array();
  formats.Push(Str("text"));
  formats.Push(Str("json"));
  output.Add("formats", std::move(formats));
  output.Add("default", Str("text when stdout is a terminal, json otherwise"));
  json::Value response = json::Value::Object();  // a map: keys in alphabetical order
  response.Add("command", Str("the command that ran; empty when none was recognised"));
  response.Add("data",
               Str("the command's result; may accompany error (validate returns the violations with invalid_document)"));
  response.Add("error", Str("present when ok is false: code (see error_codes), message, and hint with the next step"));
  response.Add("ok", Str("true exactly when the exit status is 0"));
  output.Add("response", std::move(response));
  v.Add("output", std::move(output));

  json::Value globals = json::Value::Array();
  for (const auto& g : GlobalFlags()) {
    json::Value f = json::Value::Object();
    f.Add("name", Str(g.name));
    if (!g.short_name.empty()) f.Add("short", Str(g.short_name));
    // A global flag without values is a switch. One with values is a string limited to its
    // '|'-separated choices, so "text|json" gives the enum ["text","json"].
    f.Add("type", Str(g.values.empty() ? "bool" : "string"));
    f.Add("required", json::Value::Bool(false));
    if (!g.values.empty()) {
      json::Value values = json::Value::Array();
      for (auto part : base::Split(g.values, "|")) values.Push(Str(part));
      f.Add("enum", std::move(values));
    }
    f.Add("description", Str(g.description));
    globals.Push(std::move(f));
  }
  v.Add("global_flags", std::move(globals));

  json::Value effects = json::Value::Array();
  for (const auto& e : Effects()) {
    // A tool lists the effects of its own commands.
    std::string meaning = EffectTextIn(tool, e);
    // An effect that holds for none of the tool's commands is dropped, which leaves the client
    // with 7 effects and the server with 15.
    if (meaning.empty()) continue;
    json::Value row = json::Value::Object();
    row.Add("name", Str(e.name));
    row.Add("meaning", Str(meaning));
    effects.Push(std::move(row));
  }
  v.Add("effects", std::move(effects));

  json::Value exits = json::Value::Array();
  for (const auto& e : ExitCodes()) {
    json::Value row = json::Value::Object();
    row.Add("code", json::Value::Int(e.code));
    row.Add("meaning", Str(MeaningOn(tool, e)));
    exits.Push(std::move(row));
  }
  v.Add("exit_codes", std::move(exits));

  json::Value errors = json::Value::Array();
  for (const auto& e : ErrorCodes()) {
    if (e.server_only && tool.is_client()) continue;
    json::Value row = json::Value::Object();
    row.Add("code", Str(e.code));
    row.Add("exit_code", json::Value::Int(e.exit_code));
    row.Add("meaning", Str(MeaningOn(tool, e)));
    errors.Push(std::move(row));
  }
  v.Add("error_codes", std::move(errors));

  json::Value commands = json::Value::Array();
  for (const auto& c : tool.commands()) commands.Push(DescribeCommand(tool, c));
  v.Add("commands", std::move(commands));
  return v;
}

std::string ToolVersion() {
#ifdef TESK_VERSION
  std::string_view version = TESK_VERSION;
#else
  std::string_view version;
#endif
  // A build without TESK_VERSION, with an empty one or with "(devel)" reports "dev".
  if (version.empty() || version == "(devel)") return "dev";
  return std::string(version);
}

}  // namespace tesk::cli
