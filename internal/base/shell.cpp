/*
 * Quotes a text as one POSIX shell word, bare when each byte is in a literal-safe set. The empty
 * text is never plain, so it becomes ''.
 */
#include "internal/base/shell.hpp"

#include <algorithm>

namespace tesk::base {

std::string ShellWord(std::string_view s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(s);
  std::string out = "'";
  // Each quote closes the quoting, adds an escaped quote and reopens: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tesk::base
