/*
 * Tests the record field lists using two small records declared here: a Line nested inside a Sale,
 * whose one Fields template uses every Written mode. Each record is written with Encode and the
 * result compared as dumped JSON text, then read back with Decode to check case-folded keys and
 * unknown keys. Failed reads are checked for the path their message names. A third record covers
 * optional flags and lists: present-but-empty against absent, and whether a decode clears old
 * values.
 */
#include "internal/base/record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tesk::base::record {
namespace {

// A nested record: its amount is kOmit, so a Line holding only a name writes just that key.
struct Line {
  std::string name;
  Decimal amount;
};

struct Sale {
  int64_t number = 0;
  std::string note;
  bool paid = false;
  std::optional<Decimal> discount;
  std::optional<Line> first;
  std::vector<Line> lines;
  std::vector<std::string> tags;
};

template <class V, class R>
  requires RecordOf<R, Line>
void Fields(V& v, R& r) {
  v("name", r.name, kAlways);
  v("amount", r.amount, kOmit);
}

template <class V, class R>
  requires RecordOf<R, Sale>
void Fields(V& v, R& r) {
  v("number", r.number, kAlways);
  v("note", r.note, kOmit);
  v("paid", r.paid, kOmit);
  v("discount", r.discount, kOmit);
  v("first", r.first, kOmit);
  v("lines", r.lines, kAlways);
  v("tags", r.tags, kList);
}

std::string encoded(const Sale& s) { return json::Dump(Encode(s)); }

TEST(Record, OneFieldListWritesAndOmits) {
  Sale s;
  // A default Sale keeps only its kAlways and kList keys: number writes 0, the empty lines list
  // (kAlways) writes null and the empty tags list (kList) writes []. The empty note, the false
  // paid and the absent discount and first are all left out.
  EXPECT_EQ(encoded(s), R"({"number":0,"lines":null,"tags":[]})");

  s.number = 7;
  s.note = "x";
  s.paid = true;
  s.discount = *Decimal::Parse("0.50");
  s.first = Line{"a", {}};
  s.lines = {{"b", *Decimal::Parse("1.10")}};
  s.tags = {"t"};
  // The discount is written in its shortest form, 0.50 as "0.5", and first's zero amount is left
  // out.
  EXPECT_EQ(encoded(s),
            R"({"number":7,"note":"x","paid":true,"discount":"0.5","first":{"name":"a"},)"
            R"("lines":[{"name":"b","amount":"1.1"}],"tags":["t"]})");
}

TEST(Record, ReadsBackWhatItWrites) {
  // "NUMBER" reaches number through the case-folding match, and the unknown key "other" is skipped
  // because strict is off.
  auto v = json::Parse(R"({"NUMBER":7,"discount":"0.50","first":{"name":"a"},"lines":[{"name":"b","amount":1.10}],)"
                       R"("tags":["t"],"other":1})");
  ASSERT_TRUE(v);
  Sale s;
  ASSERT_TRUE(Decode(*v, &s, {}));
  EXPECT_EQ(s.number, 7);
  ASSERT_TRUE(s.discount);
  // A decoded Decimal keeps the literal it was read from, so both the text "0.50" and the number
  // 1.10 keep their trailing zero.
  EXPECT_EQ(s.discount->Literal(), "0.50");
  ASSERT_TRUE(s.first);
  EXPECT_EQ(s.first->name, "a");
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].amount.Literal(), "1.10");
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
}

TEST(Record, ErrorsNameTheirPath) {
  struct Case {
    std::string_view json;
    bool strict;
    std::string_view message;
  } cases[] = {
      {R"({"other":1})", true, R"(json: unknown field "other")"},
      {R"({"lines":[{"name":"a"},{"name":1}]})", false, "json: lines[1].name: want a string, got number"},
      {R"({"number":1.5})", false, "json: number: 1.5 is not an integer"},
      {R"({"number":99999999999999999999})", false, "json: number: 99999999999999999999 is out of range"},
      {R"({"discount":"x"})", false, R"(json: discount: "x" is not a decimal)"},
      {R"([])", false, "json: want an object, got array"},
  };
  // Each message names the path built while descending, with array positions in brackets; an error
  // at the root names no path.
  for (const Case& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    Sale s;
    auto st = Decode(*v, &s, {.strict = c.strict});
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// A flag that may be absent, and lists that tell absent from empty.
struct Answer {
  std::optional<bool> active;
  std::optional<std::vector<std::string>> names;
  std::optional<std::vector<Line>> lines;
};

template <class V, class R>
  requires RecordOf<R, Answer>
void Fields(V& v, R& r) {
  v("active", r.active, kOmit);
  v("names", r.names, kAlways);
  v("lines", r.lines, kOmit);
}

// An optional flag set to false is present, so it is written even under kOmit; an optional list
// written kAlways is null when absent and [] when empty.
TEST(Record, OptionalFlagsAndLists) {
  struct Case {
    Answer value;
    std::string_view json;
  } cases[] = {
      {{}, R"({"names":null})"},
      {{.active = false, .names = std::vector<std::string>{}}, R"({"active":false,"names":[]})"},
      {{.active = true, .names = std::vector<std::string>{"a"}, .lines = std::vector<Line>{{"b", {}}}},
       R"({"active":true,"names":["a"],"lines":[{"name":"b"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Dump(Encode(c.value)), c.json);
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v);
    // back starts with a stale names list, so each case checks that reading null clears an
    // optional list rather than leaving the old value.
    Answer back{.names = std::vector<std::string>{"stale"}};
    ASSERT_TRUE(Decode(*v, &back, {.strict = true})) << c.json;
    EXPECT_EQ(back.active, c.value.active) << c.json;
    EXPECT_EQ(back.names, c.value.names) << c.json;
    EXPECT_EQ(json::Dump(Encode(back)), c.json);
  }
  // An empty list marked to be left out disappears as an absent one does.
  EXPECT_EQ(json::Dump(Encode(Answer{.lines = std::vector<Line>{}})), R"({"names":null})");

  auto v = json::Parse(R"({"active":"yes"})");
  ASSERT_TRUE(v);
  Answer a;
  auto st = Decode(*v, &a, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: active: want true or false, got string");
}

}  // namespace
}  // namespace tesk::base::record
