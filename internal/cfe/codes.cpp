/*
 * Looks up DGI codes and words in small constant tables and hands out the package's validation
 * patterns and year-end UI values. Each pattern lives in a function-local static, so it is
 * compiled on the first call and shared afterwards; every call passes it through Compile, which
 * stops the program if it failed to compile.
 */
#include "internal/cfe/codes.hpp"

#include <cstdlib>
#include <cstdio>

namespace tesk::cfe {

namespace {

// A pattern of the package's own; one that does not compile is a build
// defect and stops the program at its first use.
const re2::RE2& Compile(const re2::RE2& re) {
  // Checked on every call, not only the first, though the static itself is built once.
  if (!re.ok()) {
    std::fprintf(stderr, "cfe: pattern %s: %s\n", re.pattern().c_str(), re.error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace

// Linear scan in table order; the first entry with the word wins, and no match gives nullopt.
std::optional<int> codeOf(CodeTable table, std::string_view word) {
  for (const auto& e : table) {
    if (e.word == word) return e.code;
  }
  return std::nullopt;
}

std::string_view wordOf(CodeTable table, int code) {
  for (const auto& e : table) {
    if (e.code == code) return e.word;
  }
  return {};
}

const re2::RE2& seriesPattern() {
  static const re2::RE2 re("^(?:[A-Z]{1,2}|[1-9][A-Z])$");
  return Compile(re);
}

const re2::RE2& countryCode() {
  static const re2::RE2 re("^(?:[A-Z]{2}|99)$");
  return Compile(re);
}

const re2::RE2& caeIDPattern() {
  static const re2::RE2 re("^[0-9]{11}$");
  return Compile(re);
}

const re2::RE2& resolutionPattern() {
  static const re2::RE2 re(R"(^Res\. [0-9]{1,6}/[0-9]{4}$)");
  return Compile(re);
}

const re2::RE2& clausePattern() {
  static const re2::RE2 re("^(?:[A-Za-z]{1,3}|N/A)$");
  return Compile(re);
}

const re2::RE2& retentionCodePattern() {
  static const re2::RE2 re("^[0-9]{1,8}$");
  return Compile(re);
}

const re2::RE2& emailPattern() {
  static const re2::RE2 re(R"re(^[^@\s<>,;"]+@[^@\s<>,;"]+\.[^@\s<>,;"]+$)re");
  return Compile(re);
}

// PartialMatch may match anywhere in s; every pattern above is anchored with ^ and $, which makes
// a match cover all of s.
bool matches(const re2::RE2& re, std::string_view s) { return re2::RE2::PartialMatch(s, re); }

std::optional<base::Decimal> uiAtYearEnd(int year) {
  static const base::Decimal ui2024(mpz_class(61690), 4);
  static const base::Decimal ui2025(mpz_class(64234), 4);
  switch (year) {
    case 2024:
      return ui2024;
    case 2025:
      return ui2025;
    default:
      return std::nullopt;
  }
}

}  // namespace tesk::cfe
