/*
 * Tests that the hand-copied limits match the schema files and that the fault messages read as
 * expected. SimpleTypes reads the facets of every named simple type in DGITypes.xsd, and
 * Declarations collects every element declaration in CFEType.xsd with its type. The first test
 * compares both with the header's tables, using Admits to decide whether another declaration of
 * the same element is at least as wide as the table's type.
 */
#include "internal/cfe/limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/base/decimal.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::cfe {
namespace {

// TESK_SOURCE_DIR must expand to a string literal, which is joined to the rest at compile time.
const std::string kSchemas = TESK_SOURCE_DIR "/internal/xsd/schemas/cfe-v1.44.2/";

// The facets of a simple type as the schema writes them.
struct Facets {
  std::string min, max;
  int total_digits = 0, fraction_digits = 0;
};

sys::XMLDoc Read(const std::string& file) {
  auto doc = sys::ParseXML(samples::ReadFile(kSchemas + file));
  EXPECT_TRUE(doc.has_value()) << file;
  // A file that fails to parse records a test failure and yields a null document. The callers then
  // return an empty result, which the tests assert against.
  return doc ? std::move(*doc) : nullptr;
}

Facets FacetsOf(const xmlNode* restriction) {
  Facets f;
  for (const xmlNode* c : sys::Children(restriction)) {
    const std::string_view name = sys::LocalName(c);
    const std::string value = sys::Attr(c, "value");
    if (name == "minInclusive") f.min = value;
    if (name == "maxInclusive") f.max = value;
    // std::stoi throws on a value that is not a number, which fails the test.
    if (name == "totalDigits") f.total_digits = std::stoi(value);
    if (name == "fractionDigits") f.fraction_digits = std::stoi(value);
  }
  return f;
}

// The named simple types of DGITypes.xsd.
std::map<std::string, Facets> SimpleTypes() {
  std::map<std::string, Facets> out;
  sys::XMLDoc doc = Read("DGITypes.xsd");
  if (!doc) return out;
  // Only simple types with a restriction child are kept, keyed by the type's name attribute.
  for (const xmlNode* t : sys::Children(sys::Root(doc), "simpleType")) {
    if (const xmlNode* r = sys::Child(t, "restriction")) out[sys::Attr(t, "name")] = FacetsOf(r);
  }
  return out;
}

// Every element declared in CFEType.xsd, with the type each declaration
// names (prefix removed), or "" for a type declared inline.
std::multimap<std::string, std::string> Declarations() {
  std::multimap<std::string, std::string> out;
  sys::XMLDoc doc = Read("CFEType.xsd");
  if (!doc) return out;
  // A generic lambda cannot name itself, so it takes itself as `self` to recurse through every
  // nested node.
  auto walk = [&](auto& self, const xmlNode* node) -> void {
    for (const xmlNode* c : sys::Children(node)) {
      if (sys::LocalName(c) == "element" && !sys::Attr(c, "name").empty()) {
        std::string type = sys::Attr(c, "type");
        // Drops the namespace prefix. With no colon, find gives npos, npos + 1 wraps to 0, and the
        // whole name is kept, including the empty one of an inline type.
        type = type.substr(type.find(':') + 1);
        out.emplace(sys::Attr(c, "name"), type);
      }
      self(self, c);
    }
  };
  walk(walk, sys::Root(doc));
  return out;
}

const SchemaType* Known(std::string_view name) {
  for (const SchemaType* t : {&montoType, &montoAdmiteNegType, &cantAdmiteNegType, &precioUnitarioType,
                              &fechaType, &fechaD2000Type, &fechaHoraType}) {
    if (t->name == name) return t;
  }
  return nullptr;
}

// Whether every value `inner` admits, `outer` admits too (decimal types).
bool Admits(const SchemaType& outer, const SchemaType& inner) {
  // Days and instants of the schema's forms compare as texts.
  auto less = [](std::string_view a, std::string_view b) {
    // Day and instant texts are told from decimals by a '-' at index 4. "2011-10-01" compares as
    // text, while "-999999999999999.99" has a '9' there and is parsed.
    if (a.size() >= 10 && a[4] == '-') return a < b;
    return base::Decimal::MustParse(a) < base::Decimal::MustParse(b);
  };
  // An empty bound in inner means unbounded, which a bounded outer cannot admit.
  // montoAdmiteNegType admits montoType (same max, lower min), but not the reverse, since 0.00 is
  // above -999999999999999.99.
  if (!outer.max.empty() && (inner.max.empty() || less(outer.max, inner.max))) return false;
  if (!outer.min.empty() && (inner.min.empty() || less(inner.min, outer.min))) return false;
  if (outer.total_digits != 0 && (inner.total_digits == 0 || inner.total_digits > outer.total_digits)) return false;
  return outer.fraction_digits == 0 || (inner.fraction_digits != 0 && inner.fraction_digits <= outer.fraction_digits);
}

// The table is the schema's: a new schema version that moves a limit fails
// here, naming the type or element to change.
TEST(SchemaLimits, TableMatchesDGIsSchema) {
  const auto types = SimpleTypes();
  ASSERT_FALSE(types.empty());
  for (const SchemaType* t : {&montoType, &montoAdmiteNegType, &cantAdmiteNegType, &precioUnitarioType,
                              &fechaType, &fechaD2000Type, &fechaHoraType}) {
    auto it = types.find(std::string(t->name));
    ASSERT_NE(it, types.end()) << t->name << " is no longer in DGITypes.xsd";
    EXPECT_EQ(it->second.min, t->min) << t->name;
    EXPECT_EQ(it->second.max, t->max) << t->name;
    EXPECT_EQ(it->second.total_digits, t->total_digits) << t->name;
    EXPECT_EQ(it->second.fraction_digits, t->fraction_digits) << t->name;
  }

  const auto declared = Declarations();
  ASSERT_FALSE(declared.empty());
  for (const SchemaElement& e : schemaElements()) {
    auto [first, last] = declared.equal_range(std::string(e.name));
    ASSERT_NE(first, last) << e.name << " is no longer in CFEType.xsd";
    for (auto it = first; it != last; ++it) {
      // A declaration with the table's type needs nothing more. Any other must be a known type at
      // least as wide, so the table holds each element's narrowest type.
      if (it->second == e.type->name) continue;
      // Another family may declare it with a wider type; never a narrower one.
      const SchemaType* other = Known(it->second);
      ASSERT_NE(other, nullptr) << e.name << " is declared as " << it->second << ", which the table lacks";
      EXPECT_TRUE(Admits(*other, *e.type)) << e.name << " is declared as " << it->second << ", narrower than "
                                           << e.type->name;
    }
  }
}

TEST(SchemaLimits, Faults) {
  EXPECT_EQ("", boundFault(base::Decimal::MustParse("999999999999999.99"), montoType));
  // 1000000000000000 is 0.01 above the maximum.
  EXPECT_EQ("must be at most 999999999999999.99", boundFault(base::Decimal::MustParse("1000000000000000"), montoType));
  EXPECT_EQ("must be at least 0.00", boundFault(base::Decimal::MustParse("-0.01"), montoType));
  EXPECT_EQ("", boundFault(base::Decimal::MustParse("-999999999999999.99"), montoAdmiteNegType));
  EXPECT_EQ("", dayFault("2050-12-31", fechaType));
  EXPECT_EQ("must be on or before 2050-12-31", dayFault("2051-01-01", fechaType));
  EXPECT_EQ("must be on or after 2000-01-01", dayFault("1999-12-31", fechaD2000Type));
}

}  // namespace
}  // namespace tesk::cfe
