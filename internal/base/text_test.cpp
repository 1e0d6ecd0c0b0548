/*
 * Table-driven tests of the UTF-8 and text helpers, against the values stated as Go's. Each test
 * pairs inputs with expected outputs and checks invalid bytes as well as valid text: decoding and
 * encoding, validity and counting, character classes, case mapping and folding, trimming and
 * splitting, and replacing. A last test checks that the compiled Unicode tables are sorted and do
 * not overlap, which the lookup code relies on.
 */
#include "internal/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/unicode_tables.hpp"

namespace tesk::base {
namespace {

// Expected values are those of Go's unicode/utf8, unicode and strings
// packages (Unicode 15.0.0, Go 1.21 and later).

std::vector<std::string> Strings(const std::vector<std::string_view>& v) {
  // Copies the views into owned strings, so results compare against vectors of strings and print
  // readably on failure.
  return {v.begin(), v.end()};
}

TEST(Text, DecodeRune) {
  struct Case {
    std::string_view s;
    char32_t rune;
    size_t size;
  };
  // Valid sequences of one to four bytes come first, then each way a sequence can fail: a stray
  // continuation, overlong leads, a surrogate, values past U+10FFFF, a bad lead and cut-off input.
  // Every failure reports size 1, while a real U+FFFD decodes with size 3.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00e9', 2},
      {"\xE2\x82\xAC", U'\u20ac', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\x80", kReplacementChar, 1},              // stray continuation byte
      {"\xC0\xAF", kReplacementChar, 1},          // overlong '/'
      {"\xC1\xBF", kReplacementChar, 1},
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", kReplacementChar, 1},  // overlong, four bytes
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xED\x9F\xBF", U'\uD7FF', 3},
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
      {"\xE2\x82", kReplacementChar, 1},          // truncated
      {"\xE2\x82" "a", kReplacementChar, 1},
      {"\xEF\xBF\xBD", kReplacementChar, 3},      // a real U+FFFD
  };
  for (const auto& c : cases) {
    // size starts at 99 so a path that never sets it would show.
    size_t size = 99;
    EXPECT_EQ(DecodeRune(c.s, 0, &size), c.rune) << Quote(c.s);
    EXPECT_EQ(size, c.size) << Quote(c.s);
  }
  size_t size = 99;
  EXPECT_EQ(DecodeRune("ab", 1, &size), U'b');
  EXPECT_EQ(size, 1u);
  // A position at the end gives size 0, the one case where a caller's loop would not advance.
  EXPECT_EQ(DecodeRune("ab", 2, &size), kReplacementChar);
  EXPECT_EQ(size, 0u);
}

TEST(Text, AppendRune) {
  struct Case {
    char32_t r;
    std::string_view want;
  };
  const Case cases[] = {
      {U'a', "a"},
      {0, std::string_view("\0", 1)},
      {U'\u00e9', "\xC3\xA9"},
      {U'\u20ac', "\xE2\x82\xAC"},
      {U'\U0001F600', "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Starting from "x" checks that AppendRune appends instead of replacing what is there.
    std::string out = "x";
    AppendRune(out, c.r);
    EXPECT_EQ(out, "x" + std::string(c.want)) << static_cast<uint32_t>(c.r);
  }
}

TEST(Text, ValidityAndCounts) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("héllo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("a\xFF"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  EXPECT_FALSE(ValidUTF8("\xE2\x82"));

  // Each invalid byte becomes one U+FFFD (as Go's encoding/json decodes),
  // unlike strings.ToValidUTF8, which replaces a whole run with one.
  EXPECT_EQ(ToValidUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A cut-off three-byte sequence gives two replacements, one for each of its bytes.
  EXPECT_EQ(ToValidUTF8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");

  EXPECT_EQ(Runes("a\xC3\xA9\xFF"), (std::u32string{U'a', U'\u00e9', kReplacementChar}));
  EXPECT_EQ(Runes(""), std::u32string());

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(RuneCount("\xFF\xFE"), 2u);          // each invalid byte is one rune
  EXPECT_EQ(RuneCount("\xE2\x82"), 2u);
  // A four-byte rune counts once, and the '!' after it is the second rune.
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80!"), 2u);

  // Three runes of a text starting with a two-byte rune take four bytes, so the cut falls on a
  // rune boundary.
  EXPECT_EQ(TruncateRunes("\xC3\xB1" "and\xC3\xBA", 3), "\xC3\xB1" "an");
  EXPECT_EQ(TruncateRunes("abc", 10), "abc");
  EXPECT_EQ(TruncateRunes("abc", 0), "");
  // Each invalid byte counts as one rune here too.
  EXPECT_EQ(TruncateRunes("\xFF\xFE" "a", 2), "\xFF\xFE");
}

TEST(Text, CharacterClasses) {
  struct Case {
    char32_t r;
    bool space, print, graphic, letter, digit, control;
  };
  // Rows cover ASCII, C0 and C1 controls, the different kinds of space, format characters, which
  // fall in no class, digits outside ASCII, unassigned and private-use code points, and a rune new
  // in the pinned Unicode version.
  const Case cases[] = {
      // rune        space  print  graph  letter digit  control
      {U'a',         false, true,  true,  true,  false, false},
      {U'Z',         false, true,  true,  true,  false, false},
      {U'7',         false, true,  true,  false, true,  false},
      {U'_',         false, true,  true,  false, false, false},
      {U' ',         true,  true,  true,  false, false, false},
      {U'\t',        true,  false, false, false, false, true},
      {U'\n',        true,  false, false, false, false, true},
      {U'\v',        true,  false, false, false, false, true},
      {U'\f',        true,  false, false, false, false, true},
      {U'\r',        true,  false, false, false, false, true},
      {0x00,         false, false, false, false, false, true},
      {0x1F,         false, false, false, false, false, true},
      {0x7F,         false, false, false, false, false, true},
      {0x85,         true,  false, false, false, false, true},   // NEL
      {0x9F,         false, false, false, false, false, true},
      {0xA0,         true,  false, true,  false, false, false},  // NBSP: Zs
      {0xAD,         false, false, false, false, false, false},  // soft hyphen: Cf
      {U'\u00e9',    false, true,  true,  true,  false, false},
      {U'\u00df',    false, true,  true,  true,  false, false},
      {U'\u01c5',    false, true,  true,  true,  false, false},  // Lt
      {U'\u0416',    false, true,  true,  true,  false, false},
      {U'\u4e2d',    false, true,  true,  true,  false, false},
      {U'\u0301',    false, true,  true,  false, false, false},  // combining mark
      {U'\u00b2',    false, true,  true,  false, false, false},  // No, not Nd
      {U'\u2167',    false, true,  true,  false, false, false},  // Nl
      {U'\u0663',    false, true,  true,  false, true,  false},  // Arabic-Indic three
      {U'\uff11',    false, true,  true,  false, true,  false},  // fullwidth one
      {U'\u1680',    true,  false, true,  false, false, false},
      {U'\u2000',    true,  false, true,  false, false, false},
      {U'\u200a',    true,  false, true,  false, false, false},
      {U'\u200b',    false, false, false, false, false, false},  // ZWSP: Cf, not space
      {U'\u180e',    false, false, false, false, false, false},  // Mongolian vowel separator: Cf
      {U'\u2028',    true,  false, false, false, false, false},  // Zl
      {U'\u2029',    true,  false, false, false, false, false},  // Zp
      {U'\u202f',    true,  false, true,  false, false, false},
      {U'\u205f',    true,  false, true,  false, false, false},
      {U'\u3000',    true,  false, true,  false, false, false},
      {U'\ufeff',    false, false, false, false, false, false},
      {U'\U0001F600', false, true, true,  false, false, false},  // emoji: So
      {0x0378,       false, false, false, false, false, false},  // unassigned
      {0xE000,       false, false, false, false, false, false},  // private use
      {0xE0001,      false, false, false, false, false, false},
      {0x1FAE8,      false, true,  true,  false, false, false},  // new in Unicode 15.0
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the rune's code point in hex.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsSpace(c.r), c.space);
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsControl(c.r), c.control);
  }
}

TEST(Text, SimpleCaseMapping) {
  struct Case {
    char32_t r, lower, upper;
  };
  // Only one-to-one mappings apply: runes whose full mapping needs several runes (ß upper, ŉ, ﬀ)
  // stay unchanged, and title-case ǅ maps down and up to its pair.
  const Case cases[] = {
      {U'A', U'a', U'A'},
      {U'z', U'z', U'Z'},
      {U'1', U'1', U'1'},
      {U'\u00c9', U'\u00e9', U'\u00c9'},  // É
      {U'\u00f1', U'\u00f1', U'\u00d1'},  // ñ
      {U'\u00df', U'\u00df', U'\u00df'},  // ß has no simple upper case
      {U'\u1e9e', U'\u00df', U'\u1e9e'},  // ẞ
      {U'\u0130', U'i', U'\u0130'},       // İ: simple lower case is plain i
      {U'\u0131', U'\u0131', U'I'},       // ı
      {U'\u01c4', U'\u01c6', U'\u01c4'},  // Ǆ
      {U'\u01c5', U'\u01c6', U'\u01c4'},  // ǅ (title case)
      {U'\u03a3', U'\u03c3', U'\u03a3'},  // Σ
      {U'\u03c2', U'\u03c2', U'\u03a3'},  // final ς
      {U'\u017f', U'\u017f', U'S'},       // long s
      {U'\u212a', U'k', U'\u212a'},       // Kelvin sign
      {U'\u1f80', U'\u1f80', U'\u1f88'},  // ᾀ -> ᾈ (simple, not "ἈΙ")
      {U'\u1fb3', U'\u1fb3', U'\u1fbc'},
      {U'\u0149', U'\u0149', U'\u0149'},  // ŉ: upper case only as two runes
      {U'\ufb00', U'\ufb00', U'\ufb00'},  // ﬀ
      {U'\u0416', U'\u0436', U'\u0416'},
      {U'\u10d0', U'\u10d0', U'\u1c90'},  // Georgian
      {U'\u13a0', U'\uab70', U'\u13a0'},  // Cherokee
      {U'\U00010400', U'\U00010428', U'\U00010400'},  // Deseret
      {U'\U0001F600', U'\U0001F600', U'\U0001F600'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.r));
    EXPECT_EQ(ToLowerRune(c.r), c.lower);
    EXPECT_EQ(ToUpperRune(c.r), c.upper);
  }
  EXPECT_EQ(ToLower("\xC3\x81RBOL \xC3\x91" "and\xC3\xBA"), "\xC3\xA1rbol \xC3\xB1" "and\xC3\xBA");
  // ß has no simple upper case, so it passes through while the ASCII letters around it change.
  EXPECT_EQ(ToUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");
  EXPECT_EQ(ToUpper("abc"), "ABC");
  EXPECT_EQ(ToLower(""), "");
  // An invalid byte becomes U+FFFD, as strings.Map does.
  EXPECT_EQ(ToLower("A\xFF"), "a\xEF\xBF\xBD");
  // The cut-off sequence gives two U+FFFD, and the 'a' after it is still upper-cased.
  EXPECT_EQ(ToUpper("\xE2\x82" "a"), "\xEF\xBF\xBD\xEF\xBF\xBD" "A");
}

TEST(Text, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"intercambio", "INTERCAMBIO", true},
      {"wsdl", "WSDL", true},
      {"Respuesta", "respuesta", true},
      {"\xC3\x89" "cole", "\xC3\xA9" "COLE", true},           // École
      {"\xC3\x91" "and\xC3\xBA", "\xC3\xB1" "AND\xC3\x9A", true},
      {"k", "\xE2\x84\xAA", true},                            // Kelvin sign
      {"s", "\xC5\xBF", true},                                // long s
      {"S", "\xC5\xBF", true},
      {"\xCF\x83", "\xCF\x82", true},                         // σ ς
      {"\xCE\xA3", "\xCF\x82", true},                         // Σ ς
      {"\xC3\x9F", "\xE1\xBA\x9E", true},                     // ß ẞ
      {"stra\xC3\x9F" "e", "STRASSE", false},                 // simple folding only
      {"i", "\xC4\xB0", false},                               // İ folds only in Turkic
      {"I", "\xC4\xB1", false},                               // ı
      {"\xC7\x84", "\xC7\x85", true},                         // Ǆ ǅ
      {"\xC7\x85", "\xC7\x86", true},                         // ǅ ǆ
      {"\xE1\xBE\x80", "\xE1\xBE\x88", true},                 // ᾀ ᾈ
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},                 // Cherokee
      {"a", "ab", false},
      {"ab", "a", false},
      {"", "", true},
      {"a", "b", false},
      {"\xFF", "\xFE", true},                                 // both decode as U+FFFD
      {"\xFF", "\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    // Each pair is also checked in reverse, since folding must be symmetric.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
  // θ, ϑ and ϴ all compare equal, a fold set of more than two runes.
  EXPECT_TRUE(EqualFoldRune(U'\u03b8', U'\u03d1'));  // θ ϑ
  EXPECT_TRUE(EqualFoldRune(U'\u03f4', U'\u03d1'));  // ϴ ϑ
  EXPECT_TRUE(EqualFoldRune(U'\u0345', U'\u1fbe'));  // ypogegrammeni, prosgegrammeni
  EXPECT_FALSE(EqualFoldRune(U'a', U'\u00e1'));
}

TEST(Text, TrimSpaceAndFields) {
  struct Case {
    std::string_view in, trimmed;
    std::vector<std::string> fields;
  };
  // Expected fields are owned strings, compared through Strings. The cases cover Unicode spaces at
  // both ends, NEL between fields, ZWSP that is no space, and an invalid byte or cut-off sequence
  // that stays inside a field.
  const std::vector<Case> cases = {
      {"", "", {}},
      {"   ", "", {}},
      {"  \t hola mundo \n", "hola mundo", {"hola", "mundo"}},
      {"a  b\t\tc", "a  b\t\tc", {"a", "b", "c"}},
      {"\xC2\xA0x\xC2\xA0", "x", {"x"}},                             // NBSP
      {"\xE3\x80\x80x y\xE2\x80\xA8", "x y", {"x", "y"}},            // U+3000, U+2028
      {"a\xC2\x85" "b", "a\xC2\x85" "b", {"a", "b"}},                // NEL
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},  // ZWSP is no space
      {" \xFF ", "\xFF", {"\xFF"}},
      {"x \xC2", "x \xC2", {"x", "\xC2"}},                          // a cut sequence at the end
      {"\v\f\r", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << Quote(c.in);
    EXPECT_EQ(Strings(Fields(c.in)), c.fields) << Quote(c.in);
  }
}

TEST(Text, SplitJoinReplace) {
  struct SplitCase {
    std::string_view s, sep;
    std::vector<std::string> want;
  };
  // With an empty separator, the empty text gives no pieces; with any other separator, it gives
  // one empty piece.
  const std::vector<SplitCase> splits = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"abc", "x", {"abc"}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"abc", "", {"a", "b", "c"}},
      {"\xC3\xB1x", "", {"\xC3\xB1", "x"}},
      {"a\xFF" "b", "", {"a", "\xFF", "b"}},  // invalid bytes sliced one by one (Go 1.21+)
      {"", "", {}},
  };
  for (const auto& c : splits) {
    EXPECT_EQ(Strings(Split(c.s, c.sep)), c.want) << Quote(c.s) << " by " << Quote(c.sep);
  }

  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  // An empty part still gets separators on both sides.
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(Join({"x", "y"}, ""), "xy");

  EXPECT_TRUE(HasPrefix("tesk-server", "tesk"));
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_FALSE(HasPrefix("ab", "abc"));
  EXPECT_TRUE(HasSuffix("file.xml", ".xml"));
  // HasSuffix compares bytes, so a different case does not match.
  EXPECT_FALSE(HasSuffix("file.xml", ".XML"));

  struct ReplaceCase {
    std::string_view s, from, to, want;
  };
  // An empty from puts to around every rune, and even the empty text gives one copy of it.
  const ReplaceCase replaces[] = {
      {"aaa", "a", "b", "bbb"},
      {"aaaa", "aa", "a", "aa"},
      {"hello world", "o", "0", "hell0 w0rld"},
      {"abc", "x", "y", "abc"},
      {"abc", "b", "", "ac"},
      {"", "a", "b", ""},
      {"abc", "", "-", "-a-b-c-"},
      {"\xC3\xB1", "", "-", "-\xC3\xB1-"},
      {"", "", "-", "-"},
  };
  for (const auto& c : replaces) {
    EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << Quote(c.s);
  }
}

TEST(UnicodeTables, SortedAndDisjoint) {
  // The expected values in these tests are pinned to this Unicode version.
  EXPECT_STREQ(unicode::kUnicodeVersion, "15.0.0");
  for (auto table : {unicode::kPrintRanges, unicode::kLetterRanges, unicode::kDigitRanges,
                     unicode::kZsRanges}) {
    ASSERT_FALSE(table.empty());
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_LE(table[i].lo, table[i].hi);
      if (i > 0) {
        // hi + 1 < next lo means ranges are sorted, never overlap and never touch, so adjacent
        // ranges must already have been merged.
        EXPECT_LT(table[i - 1].hi + 1, table[i].lo) << "ranges not merged or unsorted";
      }
    }
  }
  for (auto table : {unicode::kLowerMap, unicode::kUpperMap, unicode::kFoldMap}) {
    ASSERT_FALSE(table.empty());
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_LE(table[i].lo, table[i].hi);
      // Map entries step through their range by 1 or 2, and entries may not overlap.
      EXPECT_TRUE(table[i].stride == 1 || table[i].stride == 2);
      if (i > 0) {
        EXPECT_LT(table[i - 1].hi, table[i].lo);
      }
    }
  }
}

}  // namespace
}  // namespace tesk::base

namespace tesk::base {
namespace {

TEST(RemoveSpace, DropsEveryUnicodeSpaceAndKeepsTheRest) {
  EXPECT_EQ(RemoveSpace(" QUJD\r\nREVG\t\u00a0Rw==\u3000"), "QUJDREVGRw==");
  // Spaces are dropped while the invalid byte is kept as it stands.
  EXPECT_EQ(RemoveSpace("ñ \xff x"), "ñ\xffx");
  EXPECT_EQ(RemoveSpace(""), "");
}

}  // namespace
}  // namespace tesk::base
