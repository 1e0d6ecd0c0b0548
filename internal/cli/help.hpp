// Help and the command schema: each tool describes itself, in text for
// people and in JSON for programs, from the same tables that parse its
// command line, so neither can drift from the other. Everything here reads
// the tool's own copies of its commands.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// The column aligner of the help tables (Go's text/tabwriter with padding
// 3 and blanks): within a run of consecutive lines with tab-separated
// cells, each column is as wide as its widest cell, in characters, plus 3;
// the text after a line's last tab is not padded; a line without a tab
// ends the run.
class TabWriter {
 public:
  void Write(std::string_view text) { buffer_ += text; }
  // Aligns and returns everything written since the last flush.
  std::string Flush();

 private:
  std::string buffer_;
};

// `text` filled into lines of at most `width` bytes, breaking at blanks;
// a longer word stands alone on its line.
std::string Wrap(std::string_view text, size_t width);

// The help of `command` (the tool's copy), or of the whole tool when null.
void WriteHelp(const Tool& tool, Writer& w, const Command* command);
std::string OverviewText(const Tool& tool);
std::string CommandHelpText(const Tool& tool, const Command& command);

// The schema of `command`, or of the whole tool when null.
base::json::Value SchemaFor(const Tool& tool, const Command* command);
base::json::Value DescribeCommand(const Tool& tool, const Command& command);

// The build's version: the TESK_VERSION the build was given, or "dev".
std::string ToolVersion();

// The version of DGI's schema set the validator carries.
inline constexpr std::string_view kDGISchemaVersion = "1.44.2";

}  // namespace tesk::cli
