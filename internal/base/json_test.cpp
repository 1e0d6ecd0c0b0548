/*
 * Checks the JSON reader and writer against tables of inputs and expected text or errors. Most
 * tests loop over a `Case` array under SCOPED_TRACE, so a failure names its input. RoundTrip
 * parses and dumps in one step, so output and error text compare as plain strings. Parse,
 * ParseFirst and ParseDocument are held to the same values and differ only in what they refuse.
 * The Value-building and MapObject tests check that writing follows member order exactly as
 * inserted.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tesk::base::json {
namespace {

// A failed parse becomes "error: " plus its message, so one EXPECT_EQ covers both outcomes; "1.50"
// parses to a number whose text stays "1.50" and dumps unchanged.
std::string RoundTrip(std::string_view text) {
  auto v = Parse(text);
  if (!v) return "error: " + v.error().message();
  return Dump(*v);
}

TEST(JSONTest, RoundTripKeepsLiteralsAndOrder) {
  struct Case {
    std::string_view in, out;
  };
  // Numbers outside int64 survive, such as "-9223372036854775809", one below INT64_MIN, because
  // the literal is kept, not converted. Duplicate keys and member order pass through. "\/" is
  // written back as "/", and '<', '>' and '&' are not escaped.
  const Case cases[] = {
      {"1.50", "1.50"},
      {"1e5", "1e5"},
      {"-0", "-0"},
      {"-0.0", "-0.0"},
      {"1E+2", "1E+2"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"0.1000000000000000000000001", "0.1000000000000000000000001"},
      {" [1.50, 2.000 , 3] ", "[1.50,2.000,3]"},
      {R"({"b": 1, "a": 2, "c": {"z": [], "y": {}}})", R"({"b":1,"a":2,"c":{"z":[],"y":{}}})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"\t\r\n[ true ,false,null ]\n", "[true,false,null]"},
      {R"("a\/b")", R"("a/b")"},
      {R"("\u00e9\u0041")", "\"\xC3\xA9" "A\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("<a href='x'>&amp;</a>")", R"("<a href='x'>&amp;</a>")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RoundTrip(c.in), c.out);
  }
}

TEST(JSONTest, NumbersKeepTheirText) {
  auto v = Parse(R"({"price": 1.50, "qty": 2.000, "n": -0, "e": 1e5})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->is_object());
  ASSERT_NE(v->Find("price"), nullptr);
  EXPECT_TRUE(v->Find("price")->is_number());
  // The literal is kept byte for byte, so "1.50" and "2.000" keep their trailing zeros and "-0"
  // keeps its sign.
  EXPECT_EQ(v->Find("price")->text(), "1.50");
  EXPECT_EQ(v->Find("qty")->text(), "2.000");
  EXPECT_EQ(v->Find("n")->text(), "-0");
  EXPECT_EQ(v->Find("e")->text(), "1e5");
}

TEST(JSONTest, StringEscapes) {
  struct Case {
    std::string_view in;  // JSON text
    std::string_view value;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
      // Lone surrogates become U+FFFD, as Go does.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->text(), c.value);
  }
}

TEST(JSONTest, InvalidUTF8BecomesReplacementCharacters) {
  struct Case {
    std::string_view in, value;
  };
  const std::string_view fffd = "\xEF\xBF\xBD";
  // Each byte of a broken sequence gets its own U+FFFD. The cut "\xE2\x82" gives two, the encoded
  // surrogate ED A0 80 gives three, and F4 90 80 80, above U+10FFFF, gives four.
  const Case cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},                                    // cut sequence
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // one per byte, as Go
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\"\xC3\xA9\"", "\xC3\xA9"},                                    // valid stays
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->text(), c.value);
  }
  // Keys too.
  auto v = Parse("{\"k\xFF\": 1}");
  ASSERT_TRUE(v.has_value());
  // Keys are repaired as string values are, so the lookup must use "k" followed by the bytes of
  // U+FFFD.
  EXPECT_NE(v->Find(std::string("k") + std::string(fffd)), nullptr);
}

TEST(JSONTest, Escaping) {
  struct Case {
    std::string_view value, quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"<>&", R"("<>&")"},
      {"a/b", R"("a/b")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    std::string out;
    AppendQuoted(out, c.value);
    EXPECT_EQ(out, c.quoted);
    // A string Value dumps with exactly the quoting AppendQuoted produces.
    EXPECT_EQ(Dump(Value::String(std::string(c.value))), c.quoted);
  }
  Value o = Value::Object();
  o.Add("<k\n>", Value::Int(-5));
  // Object keys go through the same escaping, so the newline in the key becomes \n.
  EXPECT_EQ(Dump(o), R"({"<k\n>":-5})");
}

TEST(JSONTest, DumpIndentLikeMarshalIndent) {
  auto v = Parse(R"({"a":1,"b":[true,null,"x"],"c":{},"d":[],"e":{"f":[{}]}})");
  ASSERT_TRUE(v.has_value());
  // An empty object or array stays "{}" or "[]" on one line. Each level repeats the indent string
  // once more, and a key is followed by ": ".
  EXPECT_EQ(DumpIndent(*v, "  "),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  // The indent string is used as given, so a tab works too. A scalar has no newlines at all.
  EXPECT_EQ(DumpIndent(*Parse("[1,2]"), "\t"), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(DumpIndent(Value::Int(3), "  "), "3");
  EXPECT_EQ(DumpIndent(Value::Array(), "  "), "[]");
}

TEST(JSONTest, ParseFirstIgnoresWhatFollows) {
  struct Case {
    std::string_view in;
    std::string_view dumped;
    size_t consumed;
  };
  // `consumed` counts leading white space but not trailing: "  [1,2]" takes 2 + 5 = 7 bytes, and
  // "1.50 " takes 4. A number ends at its leading zero ("01" takes 1 byte) or at the first
  // non-number character ("-0x" takes 2).
  const Case cases[] = {
      {R"({"ok":true} trailing garbage)", R"({"ok":true})", 11},
      {"  [1,2]\n[3]", "[1,2]", 7},
      {"123abc", "123", 3},
      {"01", "0", 1},
      {"\"s\"\"t\"", "\"s\"", 3},
      {"null}", "null", 4},
      {"1.50 ", "1.50", 4},
      {"{}", "{}", 2},
      {"-0x", "-0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    size_t consumed = 0;
    auto v = ParseFirst(c.in, &consumed);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(Dump(*v), c.dumped);
    EXPECT_EQ(consumed, c.consumed);
  }
  EXPECT_TRUE(ParseFirst("[1] x").has_value());
  EXPECT_FALSE(Parse("[1] x").has_value());
  // Empty, blank and unfinished input fail even here. "1.x" fails because a '.' must be followed
  // by a digit, so the number itself is invalid.
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("  ").has_value());
  EXPECT_FALSE(ParseFirst("[1,").has_value());
  EXPECT_FALSE(ParseFirst("1.x").has_value());
}

TEST(JSONTest, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string_view in, message;
  };
  // End of input carries no position, and other errors give a 1-based line and column. The column
  // counts characters, not bytes: in "\"é\" é" the second é starts at byte 5 but is reported at
  // column 5. Outside strings, a bad byte is reported as invalid UTF-8 and the byte-order mark as
  // U+FEFF.
  const Case cases[] = {
      {"", "invalid JSON: unexpected end of input"},
      {"   ", "invalid JSON: unexpected end of input"},
      {"[1,2", "invalid JSON: unexpected end of input"},
      {"{\"a\":", "invalid JSON: unexpected end of input"},
      {"\"abc", "invalid JSON: unexpected end of input"},
      {"{\n  \"a\": 1,\n    }", "invalid JSON: unexpected character '}' at line 3, column 5"},
      {"}", "invalid JSON: unexpected character '}' at line 1, column 1"},
      {"[1,]", "invalid JSON: unexpected character ']' at line 1, column 4"},
      {"[1 2]", "invalid JSON: unexpected character '2' at line 1, column 4"},
      {"{\"a\" 1}", "invalid JSON: unexpected character '1' at line 1, column 6"},
      {"{1:2}", "invalid JSON: unexpected character '1' at line 1, column 2"},
      {"tru", "invalid JSON: unexpected end of input"},
      {"trUe", "invalid JSON: unexpected character 'U' at line 1, column 3"},
      {"nul1", "invalid JSON: unexpected character '1' at line 1, column 4"},
      {"-", "invalid JSON: unexpected end of input"},
      {"-a", "invalid JSON: unexpected character 'a' at line 1, column 2"},
      {"1.", "invalid JSON: unexpected end of input"},
      {"1.e3", "invalid JSON: unexpected character 'e' at line 1, column 3"},
      {"1e+", "invalid JSON: unexpected end of input"},
      {"+1", "invalid JSON: unexpected character '+' at line 1, column 1"},
      {".5", "invalid JSON: unexpected character '.' at line 1, column 1"},
      {"01", "invalid JSON: unexpected character '1' after the value at line 1, column 2"},
      {"[1] x", "invalid JSON: unexpected character 'x' after the value at line 1, column 5"},
      {"\"a\nb\"", "invalid JSON: unexpected character U+000A in string at line 1, column 3"},
      {"\"\\x\"", "invalid JSON: unexpected character 'x' in string escape at line 1, column 3"},
      {"\"\\u12G4\"", "invalid JSON: unexpected character 'G' in string escape at line 1, column 6"},
      {"\"\xC3\xA9\" \xC3\xA9",
       "invalid JSON: unexpected character '\xC3\xA9' after the value at line 1, column 5"},
      {"[\xFF]", "invalid JSON: unexpected byte 0xFF (invalid UTF-8) at line 1, column 2"},
      {"\xEF\xBB\xBF{}", "invalid JSON: unexpected character U+FEFF at line 1, column 1"},
      {"[NaN]", "invalid JSON: unexpected character 'N' at line 1, column 2"},
      {"{'a':1}", "invalid JSON: unexpected character ''' at line 1, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    // If a bad input parses anyway, the message shows what it was read as.
    ASSERT_FALSE(v.has_value()) << Dump(*v);
    EXPECT_TRUE(Is(v.error(), ErrSyntax));
    EXPECT_EQ(v.error().message(), c.message);
  }
}

// A document a person wrote is one value, in UTF-8, with every character
// what it says: what Parse takes leniently is refused, naming its offset.
TEST(JSONTest, ADocumentIsOneValueWithNothingReadWrongly) {
  // A null `kind` means the document must be accepted and equal what Parse reads.
  struct Case {
    std::string_view in;
    const Sentinel* kind;  // nullptr: read, as Parse reads it
    std::string_view message;
  };
  const Case cases[] = {
      {" {\"name\": \"Pan \\ud83d\\ude00\"}\n", nullptr, ""},
      {"{\"a\": \"\xEF\xBF\xBD\"}", nullptr, ""},  // U+FFFD written out is a character
      {R"({"name": "Pan \ud800"})", &ErrHalfSurrogate,
       "invalid JSON: the escape \\ud800 at offset 14 (line 1, column 15) is half of a UTF-16 surrogate pair, not a "
       "character"},
      {R"(["\udc00\ud800"])", &ErrHalfSurrogate,
       "invalid JSON: the escape \\udc00 at offset 2 (line 1, column 3) is half of a UTF-16 surrogate pair, not a "
       "character"},
      {R"({"\uD800x": 1})", &ErrHalfSurrogate,
       "invalid JSON: the escape \\uD800 at offset 2 (line 1, column 3) is half of a UTF-16 surrogate pair, not a "
       "character"},
      {"{\"a\": 1}\n{\"a\": 2}\n", &ErrTextAfterValue,
       "invalid JSON: text after the value: character '{' at offset 9 (line 2, column 1)"},
      {"[1] x", &ErrTextAfterValue, "invalid JSON: text after the value: character 'x' at offset 4 (line 1, column 5)"},
      {"{\n  \"a\": 1,\n    }", &ErrSyntax, "invalid JSON: unexpected character '}' at offset 16 (line 3, column 5)"},
      {"", &ErrSyntax, "invalid JSON: unexpected end of input"},
      {"\xEF\xBB\xBF{}", &ErrByteOrderMark, "UTF-8 with a byte-order mark: bytes EF BB BF at offset 0"},
      {"{\"name\": \"a\xF1il\"}", &ErrNotUTF8, "not UTF-8: byte 0xF1 at offset 11"},
      {"{}\x80", &ErrNotUTF8, "not UTF-8: byte 0x80 at offset 2"},  // before what follows the value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseDocument(c.in);
    if (c.kind == nullptr) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(*v, *Parse(c.in));
      continue;
    }
    ASSERT_FALSE(v.has_value()) << Dump(*v);
    EXPECT_TRUE(Is(v.error(), *c.kind));
    // The encoding's faults are not the JSON's.
    EXPECT_EQ(Is(v.error(), ErrSyntax), c.kind != &ErrNotUTF8 && c.kind != &ErrByteOrderMark);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

// Exactly 10000 levels are read and round-trip. At 10001 the error points at column 10001, the
// bracket that goes past the limit.
TEST(JSONTest, DeepNesting) {
  const size_t limit = 10000;
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Dump(*v), ok);

  std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto bad = Parse(deep);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrSyntax));
  EXPECT_EQ(bad.error().message(), "invalid JSON: nesting deeper than 10000 at line 1, column 10001");

  // A hostile document far deeper than the limit, unclosed, of objects.
  std::string hostile;
  for (int i = 0; i < 200000; ++i) hostile += "{\"a\":";
  // 200000 unclosed objects must come back as an error; the test checks only that it fails.
  EXPECT_FALSE(Parse(hostile).has_value());
}

TEST(JSONTest, MapsAreWrittenWithSortedKeys) {
  std::map<std::string, Value> m;
  m["ok"] = Value::Bool(true);
  m["command"] = Value::String("x");
  m["Zeta"] = Value::Int(1);
  m["data"] = Value();
  // std::map iterates in bytewise order, so "Zeta" (0x5A) comes before the lowercase keys; a
  // default Value is written as null.
  EXPECT_EQ(Dump(MapObject(m)), R"({"Zeta":1,"command":"x","data":null,"ok":true})");
}

// `list` is filled before the next Add on `o`, since appending to `o` may reallocate its members
// and leave the reference dangling.
TEST(JSONTest, ValueBuilding) {
  Value o = Value::Object();
  o.Add("b", Value::String("x"));
  o.Add("a", Value::Int(-7));
  Value& list = o.Add("list", Value::Array());
  list.Push(Value::Bool(true));
  list.Push(Value());
  list.Push(Value::Number("1.50"));
  o.Add("a", Value::Int(8));
  EXPECT_EQ(Dump(o), R"({"b":"x","a":-7,"list":[true,null,1.50],"a":8})");
  ASSERT_NE(o.Find("a"), nullptr);
  // Add appends without replacing, so both "a" members are written and Find returns the later one,
  // 8.
  EXPECT_EQ(o.Find("a")->text(), "8");  // the last one
  EXPECT_EQ(o.Find("A"), nullptr);      // exact keys only
  EXPECT_EQ(o.Find("missing"), nullptr);
  EXPECT_EQ(Value().Find("a"), nullptr);

  EXPECT_EQ(Value().TypeName(), "null");
  EXPECT_EQ(Value::Bool(false).TypeName(), "bool");
  EXPECT_EQ(Value::Int(1).TypeName(), "number");
  EXPECT_EQ(Value::String("").TypeName(), "string");
  EXPECT_EQ(Value::Array().TypeName(), "array");
  EXPECT_EQ(o.TypeName(), "object");

  // Equality compares type, member order and literal text, so a parsed value equals the built one
  // while "1.5" and "1.50" differ.
  EXPECT_EQ(*Parse(R"({"b":"x","a":-7,"list":[true,null,1.50],"a":8})"), o);
  EXPECT_NE(*Parse("1.5"), *Parse("1.50"));
  EXPECT_EQ(Dump(Value::Int(INT64_MIN)), "-9223372036854775808");
}

}  // namespace
}  // namespace tesk::base::json
