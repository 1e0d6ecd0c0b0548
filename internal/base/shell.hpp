// Values shown inside a command line that a person pastes into a shell.
#pragma once

#include <string>
#include <string_view>

namespace tesk::base {

// `s` as one word of a POSIX shell command line, so that a line shown to be
// pasted passes exactly `s`: as it stands when it is made only of letters,
// digits and "@%+=:,./-_", else in single quotes, each ' written '\''.
std::string ShellWord(std::string_view s);

}  // namespace tesk::base
