// UTF-8 text helpers with Go's semantics: a rune is a code point, and each
// invalid byte counts as one rune (U+FFFD). Character classes come from a
// Unicode table compiled into the program, never from the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the rune at s[pos]; sets `size` to the bytes it took (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t pos, size_t* size);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and out-of-range).
void AppendRune(std::string& out, char32_t r);
// Whether `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);
// `s` with every invalid byte replaced by U+FFFD: one U+FFFD per byte, as
// Go's encoding/json decodes strings (Go's strings.ToValidUTF8 would replace a
// whole run of invalid bytes by one).
std::string ToValidUTF8(std::string_view s);
// The runes of `s`.
std::u32string Runes(std::string_view s);

size_t RuneCount(std::string_view s);
// The first `n` runes of `s` (all of it when shorter).
std::string_view TruncateRunes(std::string_view s, size_t n);

// Unicode classes as Go's unicode package defines them.
bool IsSpace(char32_t r);   // unicode.IsSpace
bool IsPrint(char32_t r);   // unicode.IsPrint: L, M, N, P, S and ASCII space
bool IsGraphic(char32_t r); // unicode.IsGraphic: IsPrint plus the Zs spaces
bool IsLetter(char32_t r);  // category L
bool IsDigit(char32_t r);   // category Nd
bool IsControl(char32_t r); // category Cc
// Unicode simple case mapping (unicode.ToLower / unicode.ToUpper).
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Whether a and b are equal under Unicode simple case folding (the rune
// comparison of strings.EqualFold, through unicode.SimpleFold's orbits).
bool EqualFoldRune(char32_t a, char32_t b);

// strings.TrimSpace / strings.Fields with Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Fields(std::string_view s);
// `s` without any Unicode white space (base64 text broken into lines, say).
std::string RemoveSpace(std::string_view s);
// strings.EqualFold: equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// strings.ToLower / ToUpper with simple case mapping.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Small byte-string helpers.
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace tesk::base
