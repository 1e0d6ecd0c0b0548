// What the sources of package base share inside it: the quoting and the
// float formatting of Go's strconv, which the printer of format.cpp uses.
// Internal to package base.
#pragma once

#include <string>
#include <string_view>

namespace tesk::base {

inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr std::string_view kLowerDigits = "0123456789abcdefx";
inline constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
inline constexpr std::string_view kLowerHex = "0123456789abcdef";

inline bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// strconv.appendQuotedWith: `s` between `quote`s, escaped as Go quotes it
// (only ASCII left bare when `ascii_only`).
void AppendQuoted(std::string& buf, std::string_view s, char quote, bool ascii_only);
// strconv.appendQuotedRuneWith.
void AppendQuotedRune(std::string& buf, char32_t r, bool ascii_only);
// strconv.CanBackquote.
bool CanBackquote(std::string_view s);
// strconv.AppendFloat(dst, v, fmt, prec, bitSize) for fmt in b e E f g G x X.
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bit_size);

}  // namespace tesk::base
