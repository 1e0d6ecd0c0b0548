/*
 * Tests the Go-compatible text helpers: Quote, EscapeControls and EscapeControlLines, Count, the
 * Format printer with its verbs, flags, widths and argument indexing, and FormatArgs, which also
 * collects the arguments of each %w. Most tests build a list of Case pairs, where each Format call
 * runs while the list is built, and then compare them all in ExpectAll. Other tests loop over
 * local tables and call the helper under test directly. The locale test changes the process-wide
 * locale and restores it before it can skip.
 */
#include "internal/base/format.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tesk::base {
namespace {

// Every expected text below is what Go's fmt.Sprintf / strconv.Quote give
// for the same format and values.
struct Case {
  // Holds the produced text, computed when the initializer list is built, so every Format call in
  // a test runs before any comparison.
  std::string got;
  // Views a string literal, so it stays valid for the whole test.
  std::string_view want;
};

// The cases carry no label, so the index in the failure message is the only way to find the
// failing entry in the list.
void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
  }
}

TEST(Quote, MatchesGoStrconvQuote) {
  struct QuoteCase {
    std::string_view in;
    std::string_view want;
  };
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"it's", R"("it's")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\file)", R"("C:\\dir\\file")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x01\x1f", R"("\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"café ñandú", R"("café ñandú")"},                // printable Unicode kept
      {"日本語", R"("日本語")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},     // emoji U+1F600 kept (So)
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},              // NBSP is Zs: escaped
      {"\xC2\xAD", R"("\u00ad")"},                     // soft hyphen, Cf
      {"\xC2\x85", R"("\u0085")"},                     // NEL, a C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},                 // line separator, Zl
      {"\xE2\x80\x8B", R"("\u200b")"},                 // zero width space, Cf
      {"\xEF\xBB\xBF", R"("\ufeff")"},                 // BOM
      {"\xE3\x80\x80", R"("\u3000")"},                 // ideographic space, Zs
      {"\xCD\xB8", R"("\u0378")"},                     // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},         // language tag, Cf
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},         // noncharacter
      {"\xff", R"("\xff")"},                           // invalid bytes, lowercase hex
      {"a\xfe\xff" "b", R"("a\xfe\xffb")"},
      {"\xC3", R"("\xc3")"},                           // truncated sequence
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                   // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},            // a real U+FFFD is printable
  };
  for (const auto& c : cases) {
    // The raw input bytes go into the failure message. They may include control bytes, so the
    // message text may look odd.
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
    // The %q verb on a string must give exactly what Quote gives, so each row checks both paths.
    EXPECT_EQ(Format("%q", c.in), c.want);
  }
}

// Quotes, backslashes and printable UTF-8 are kept as they are. Only C0 controls, DEL, C1 controls
// such as U+009B and invalid bytes get escaped.
TEST(EscapeControls, EscapesOnlyWhatDrivesATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ñandú \"quoted\" \\ path/x.xml", "plain ñandú \"quoted\" \\ path/x.xml"},
      {"a\x1b[2Jb\a", "a\\x1b[2Jb\\a"},
      {"tab\there\nnew\rline", "tab\\there\\nnew\\rline"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b csi", "c1 \\u009b csi"},
      {"bad \xff byte", "bad \\xff byte"},
      {"", ""},
  };
  // The input is shown through Quote in the failure message, so the control bytes being tested
  // cannot act on the terminal showing the output.
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

TEST(EscapeControlLines, KeepsLineFeedsOnly) {
  // Even inside a CRLF pair, only the \n survives; the \r before it is escaped.
  EXPECT_EQ(EscapeControlLines("one\x1b[2J\ntwo\r\n\nthree\a"), "one\\x1b[2J\ntwo\\r\n\nthree\\a");
  EXPECT_EQ(EscapeControlLines("\n"), "\n");
  EXPECT_EQ(EscapeControlLines(""), "");
}

// Count picks the singular form only when the count is exactly 1, so 0 takes the plural form.
TEST(Count, OneIsSingular) {
  EXPECT_EQ(Count(1, "problem", "problems"), "1 problem");
  EXPECT_EQ(Count(0, "problem", "problems"), "0 problems");
  EXPECT_EQ(Count(2, "sobre", "sobres"), "2 sobres");
}

// On integer arguments, %q prints a rune literal, and surrogates, values above U+10FFFF and
// negative values all become U+FFFD. %+q escapes everything outside ASCII, and %#q uses backquotes
// only when CanBackquote allows it. The precision cuts the string before it is quoted, so %.2q of
// "abc" gives "ab".
TEST(Format, QuoteVerb) {
  ExpectAll({
      {Format("%q", 'x'), "'x'"},
      {Format("%q", U'\''), R"('\'')"},
      {Format("%q", U'"'), R"('"')"},
      {Format("%q", U'\n'), R"('\n')"},
      {Format("%q", U'\u00e9'), "'\xC3\xA9'"},
      {Format("%q", U'\u00a0'), R"('\u00a0')"},
      {Format("%q", 0x1F600), "'\xF0\x9F\x98\x80'"},
      {Format("%q", 0xD800), "'\xEF\xBF\xBD'"},        // surrogate -> U+FFFD
      {Format("%q", 0x110000), "'\xEF\xBF\xBD'"},      // beyond Unicode
      {Format("%q", -1), "'\xEF\xBF\xBD'"},
      {Format("%+q", "caf\xC3\xA9"), R"("caf\u00e9")"},
      {Format("%#q", "a\"b"), "`a\"b`"},
      {Format("%#q", "a`b"), R"("a`b")"},
      {Format("%#q", "a\nb"), R"("a\nb")"},
      {Format("%8q|%-8q|", "ab", "ab"), R"(    "ab"|"ab"    |)"},
      {Format("%.2q", "abc"), R"("ab")"},
      {Format("%q", std::vector<std::string>{"a b", ""}), R"(["a b" ""])"},
  });
}

// Width and precision count characters, not bytes. For example, "Ñandú" is 7 bytes but 5
// characters, so %-28s pads it with 23 spaces. %T uses Go's type names: char is uint8 and char32_t
// is int32.
TEST(Format, StringsAndWidths) {
  ExpectAll({
      {Format("plain text"), "plain text"},
      {Format("100%%"), "100%"},
      {Format("%5%"), "%"},
      {Format("%s and %v", "x", "y"), "x and y"},
      {Format("[%-28s]", "Ñandú"), "[Ñandú                       ]"},  // 5 characters + 23 spaces
      {Format("[%8s]", "añejo"), "[   añejo]"},
      {Format("[%-8s]", "test"), "[test    ]"},
      {Format("[%.3s]", "ñandú"), "[ñan]"},                              // characters, not bytes
      {Format("[%.200s]", "short"), "[short]"},
      {Format("[%.0s]", "abc"), "[]"},
      {Format("[%5.1s]", "xyz"), "[    x]"},
      {Format("[%.2s]", "\xff\xfe\xfd"), "[\xff\xfe]"},                  // an invalid byte counts as one
      {Format("[%05s]", "ab"), "[000ab]"},
      {Format("%x", "hi\xff"), "6869ff"},
      {Format("%X", "hi"), "6869"},
      {Format("% x", "abc"), "61 62 63"},
      {Format("%#x", "abc"), "0x616263"},
      {Format("%# x", "ab"), "0x61 0x62"},
      {Format("%T %T %T %T", "s", 1, 2.5, true), "string int float64 bool"},
      {Format("%T", std::vector<std::string>{}), "[]string"},
      {Format("%T %T", 'a', U'a'), "uint8 int32"},
      {Format("%c%c%c", U'h', 'i', 0x1F600), "hi\xF0\x9F\x98\x80"},
      {Format("%U", U'\u00e9'), "U+00E9"},
      {Format("%#U", U'x'), "U+0078 'x'"},
  });
}

// The 0 flag is ignored when - is also given. A precision of 0 prints nothing for the value 0. For
// %010d with -42, the sign comes first and zeros fill up to the width of 10.
TEST(Format, Integers) {
  ExpectAll({
      {Format("[%3d]", 5), "[  5]"},
      {Format("[%02d]", 7), "[07]"},
      {Format("[%02d]", 123), "[123]"},
      {Format("[%010d]", -42), "[-000000042]"},
      {Format("[%-7d]", 3), "[3      ]"},
      {Format("[%-07d]", 3), "[3      ]"},
      {Format("[%+d %+d]", 5, -5), "[+5 -5]"},
      {Format("[% d % d]", 5, -5), "[ 5 -5]"},
      {Format("[%.3d]", 7), "[007]"},
      {Format("[%6.3d]", -7), "[  -007]"},
      {Format("[%.0d]", 0), "[]"},
      {Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Format("%v", static_cast<size_t>(42)), "42"},
      {Format("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Format("%x", -255), "-ff"},
      {Format("%o %#o %O", 8, 8, 8), "10 010 0o10"},
      {Format("%b", 5), "101"},
      {Format("%08b", 5), "00000101"},
      {Format("%v %d", 'A', U'A'), "65 65"},                 // a byte and a rune are numbers
      {Format("%#v", 255u), "0xff"},
  });
}

// Rounding works on the exact binary value: 2.675 is stored just below 2.675, so %.2f gives 2.67.
// Exact ties such as 0.125 round to even. %v on a float32 uses the shortest text that reads back
// as that float32.
TEST(Format, Floats) {
  ExpectAll({
      // Exact binary value, rounded half to even: 2.675 is 2.67499999...
      {Format("%.2f", 2.675), "2.67"},
      {Format("%.2f", 0.125), "0.12"},
      {Format("%.2f", 0.375), "0.38"},
      {Format("%.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, 3.5), "0 2 2 4"},
      {Format("%.0f", 1234.5), "1234"},
      {Format("%f", 1.0), "1.000000"},
      {Format("%.3f", -0.0005), "-0.001"},
      {Format("%.1f", -0.04), "-0.0"},
      {Format("[%8.2f]", 3.14159), "[    3.14]"},
      {Format("[%-8.2f]", 3.14159), "[3.14    ]"},
      {Format("[%08.3f]", -3.14159), "[-003.142]"},
      {Format("[%+.1f]", 2.0), "[+2.0]"},
      {Format("%F", 1.5), "1.500000"},
      {Format("%e", 1234.5678), "1.234568e+03"},
      {Format("%E", 0.000123), "1.230000E-04"},
      {Format("%.0e", 5e10), "5e+10"},
      // %g and %v: shortest representation, exponent from 1e+21 up or below 1e-4.
      {Format("%g", 1e6), "1e+06"},
      {Format("%v", 1e6), "1e+06"},
      {Format("%v", 100000.0), "100000"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 1234567.0), "1.234567e+06"},
      {Format("%v", 0.1), "0.1"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%v", 3.0), "3"},
      {Format("%v", -2.5), "-2.5"},
      {Format("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Format("%v", 1e21), "1e+21"},
      {Format("%v", 5e-324), "5e-324"},
      {Format("%v", 1.7976931348623157e308), "1.7976931348623157e+308"},
      {Format("%v", 0.1f), "0.1"},                      // float32: shortest for float32
      {Format("%T", 0.1f), "float32"},
      {Format("%.3g", 1234.5678), "1.23e+03"},
      {Format("%.3g", 1.0), "1"},
      {Format("%.3g", 100.0), "100"},
      {Format("%G", 1e-7), "1E-07"},
      {Format("%#g", 1.0), "1.00000"},
      {Format("%v", std::copysign(0.0, -1.0)), "-0"},
      {Format("%v %v %v", HUGE_VAL, -HUGE_VAL, std::nan("")), "+Inf -Inf NaN"},
      {Format("[%05v]", HUGE_VAL), "[ +Inf]"},
      {Format("%x", 1.0), "0x1p+00"},
      {Format("%.2x", 3.14159), "0x1.92p+01"},
      {Format("%b", 1.0), "4503599627370496p-52"},
  });
}

// A slice prints as a bracketed list with the verb and width applied to each element. For example,
// %-3v gives "a  " and "b  " inside the brackets. A verb that fits no element becomes a bad-verb
// marker for each element.
TEST(Format, OtherKinds) {
  Sentinel err_named{"named failure"};
  Error err("plain failure");
  const std::vector<std::string> envs{"testing", "production"};
  const std::vector<std::string> none;
  ExpectAll({
      {Format("%v", envs), "[testing production]"},
      {Format("%s", envs), "[testing production]"},
      {Format("%v", none), "[]"},
      {Format("%5s", envs), "[testing production]"},
      {Format("%-3v|", std::vector<std::string>{"a", "b"}), "[a   b  ]|"},
      {Format("%#v", std::vector<std::string>{"a", "b"}), R"([]string{"a", "b"})"},
      {Format("%d", std::vector<std::string>{"a", "b"}), "[%!d(string=a) %!d(string=b)]"},
      {Format("%x", std::vector<std::string>{"ab", "c"}), "[6162 63]"},
      {Format("%v %t", true, false), "true false"},
      {Format("[%6v]", true), "[  true]"},
      {Format("%v", err), "plain failure"},
      {Format("%s", err_named), "named failure"},
      {Format("%q", err), R"("plain failure")"},
      {Format("%w", err), "plain failure"},            // outside Errorf, %w is %v
      {Format("%-15v|", err_named), "named failure  |"},
  });
}

struct Money {
  // This name is what %T prints for the type, and it also appears inside bad-verb markers.
  static constexpr std::string_view kTypeName = "report.Money";
  int cents;
  // For example, 1234 gives 12 and 34, printed as "12.34", and 5 gives "0.05" because of the %02d.
  std::string String() const { return Format("%d.%02d", cents / 100, cents % 100); }
};

// Has String but no kTypeName, so %T falls back to "value".
struct Plain {
  std::string String() const { return "plain"; }
};

// %d prints an enum by its underlying number, as the kHigh = 7 row shows.
enum class Level { kLow = 1, kHigh = 7 };

TEST(Format, StringersAndEnums) {
  ExpectAll({
      {Format("total %v", Money{1234}), "total 12.34"},
      {Format("[%8s]", Money{5}), "[    0.05]"},
      {Format("%T", Money{1}), "report.Money"},
      {Format("%d", Money{1}), "%!d(report.Money=0.01)"},
      {Format("%s/%T", Plain{}, Plain{}), "plain/value"},
      {Format("%d", Level::kHigh), "7"},
  });
}

// After %[n], the next plain verb takes argument n+1. A * takes the width or precision from an int
// argument, and a negative width means left-justify. Once the arguments have been reordered,
// unused ones raise no EXTRA complaint.
TEST(Format, IndexedArguments) {
  ExpectAll({
      {Format("%[2]s %[1]s", "a", "b"), "b a"},
      {Format("%[1]d %[1]q", 65), "65 'A'"},
      {Format("%[2]s %s", "a", "b", "c"), "b c"},  // after %[n] comes n+1
      {Format("%[3]s %[1]s %s", "a", "b", "c"), "c a b"},
      {Format("%[1]s", "a", "b"), "a"},            // reordered: no EXTRA complaint
      {Format("%[3]d", 1), "%!d(BADINDEX)"},
      {Format("%[0]d", 1), "%!d(BADINDEX)"},
      {Format("%[x]d", 1), "%!d(BADINDEX)"},
      {Format("%[1", 1), "%!(NOVERB)"},
      {Format("[%*d]", 5, 42), "[   42]"},
      {Format("[%-*d]", 4, 7), "[7   ]"},
      {Format("[%*d]", -4, 7), "[7   ]"},
      {Format("[%.*s]", 2, "abc"), "[ab]"},
      {Format("[%*.*f]", 8, 2, 3.14159), "[    3.14]"},
      {Format("[%[2]*[1]d]", 12, 5), "[   12]"},
      {Format("[%[3]*.[2]*[1]f]", 12.0, 2, 6), "[ 12.00]"},
      {Format("%*d", "x", 3), "%!(BADWIDTH)3"},
      {Format("%.*d", "x", 3), "%!(BADPREC)3"},
  });
}

// A verb that does not fit its argument prints as %!verb(type=value), and the value keeps the
// width. Missing arguments print MISSING, and leftover ones are listed after EXTRA as type=value
// pairs.
TEST(Format, BadVerbsAndArgumentCounts) {
  ExpectAll({
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%t", 1), "%!t(int=1)"},
      {Format("%d", true), "%!d(bool=true)"},
      {Format("%d", 1.5), "%!d(float64=1.5)"},
      {Format("%z", 3), "%!z(int=3)"},
      {Format("[%5d]", "x"), "[%!d(string=    x)]"},  // the value keeps the width, as in Go
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%s"), "%!s(MISSING)"},
      {Format("%d", 1, "x", true), "1%!(EXTRA string=x, bool=true)"},
      {Format("x", 2.5, std::vector<std::string>{"a"}), "x%!(EXTRA float64=2.5, []string=[a])"},
      {Format("%d", 1, Error("boom")), "1%!(EXTRA error=boom)"},
      {Format("%"), "%!(NOVERB)"},
      {Format("abc%-"), "abc%!(NOVERB)"},
      {Format("%!", 1), "%!!(int=1)"},
      {Format("%\xC3\xA9", 1), "%!\xC3\xA9(int=1)"},
  });
}

TEST(Format, IgnoresTheProcessLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // setlocale with nullptr can return null, so "C" is the fallback to restore.
  std::string saved = old != nullptr ? old : "C";
  bool switched = false;
  // The first of these locales that setlocale accepts is used, and the rest are not tried.
  for (const char* name : {"de_DE.UTF-8", "es_UY.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  }
  // Runs while a decimal-comma locale is active if one was found, otherwise in the unchanged
  // locale. The expected text uses dots and no grouping either way.
  EXPECT_EQ(Format("%.2f %v %g %d", 1234.5, 0.25, 1e6, 1234567), "1234.50 0.25 1e+06 1234567");
  // The locale is restored before GTEST_SKIP, which ends the test body. Otherwise later tests
  // would run in the changed process-wide locale.
  std::setlocale(LC_ALL, saved.c_str());
  // The check above has already run at this point. Skipping only reports that no decimal-comma
  // locale could be tried.
  if (!switched) GTEST_SKIP() << "no decimal-comma locale installed; checked in the C locale only";
}

// FormatArgs appends a pointer to each Arg formatted by %w, in the order the verbs appear, while
// %w itself prints like %v.
TEST(Errorf, CollectsWrappedArguments) {
  Sentinel err_a{"a"};
  Error inner("inner");
  std::vector<const Arg*> wrapped;
  // The pointers collected in wrapped point into this array, so the array must outlive wrapped.
  const Arg args[] = {Arg(inner), Arg(err_a), Arg("text")};
  EXPECT_EQ(FormatArgs("%w + %w (%s)", args, &wrapped), "inner + a (text)");
  ASSERT_EQ(wrapped.size(), 2u);
  // The test expects the address of inner itself, so the Arg must refer to the original error
  // object.
  EXPECT_EQ(wrapped[0]->error(), &inner);
  EXPECT_EQ(wrapped[1]->sentinel(), &err_a);

  // In Errorf, %w of something that is not an error is a bad verb.
  wrapped.clear();
  // The span holds only the "text" Arg, so the single %w falls on a string.
  EXPECT_EQ(FormatArgs("%w", std::span<const Arg>(args + 2, 1), &wrapped), "%!w(string=text)");
  // A %w that prints as a bad verb adds nothing to wrapped.
  EXPECT_TRUE(wrapped.empty());
}

}  // namespace
}  // namespace tesk::base
