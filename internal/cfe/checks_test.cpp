/*
 * Unit tests of the field checks, plus the Collector, ValidationError and Refuse helpers they
 * report through. Each test builds inputs, runs one function and compares whole results: problem
 * lists, messages, or the returned value. MailAddress cases also pin error sentinels and exact
 * messages, including samples shared through the testing header.
 */
#include "internal/cfe/checks.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

TEST(ValidationError, Text) {
  auto one = NewValidationError({{"number", "must be 1 to 9999999"}});
  EXPECT_EQ("number: must be 1 to 9999999", one.message());
  auto three = NewValidationError({{"", "the sale is empty"}, {"items", "x"}, {"type", "y"}});
  // The message is the first problem plus a count of the rest.
  EXPECT_EQ("the sale is empty (and 2 more problems)", three.message());
  EXPECT_EQ("number: must be 1 to 9999999 (and 1 more problem)",
            NewValidationError({{"number", "must be 1 to 9999999"}, {"", "x"}}).message());
  const ValidationError* v = AsValidationError(three);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(3u, v->problems.size());
  EXPECT_EQ("items", v->problems[1].field);
  // Recognised through wrapping, as callers hand it on.
  auto wrapped = base::Errorf("issue: %w", three);
  // base::Is and AsValidationError must see through %w wrapping.
  ASSERT_NE(nullptr, AsValidationError(wrapped));
  EXPECT_EQ(nullptr, AsValidationError(base::Error("other")));
}

TEST(Collector, PrefixesFields) {
  std::vector<Problem> list;
  Collector add(list);
  add.Add("ruc", "%q is not a valid RUC", "1");
  Collector issuer = add.Under("issuer");
  issuer.Add("ruc", "bad");
  // An empty field under a prefix records the prefix alone.
  issuer.Add("", "whole");
  issuer.Under("caes").Add("[0].id", "is %d", 5);
  const std::vector<Problem> want = {{"ruc", R"("1" is not a valid RUC)"},
                                     {"issuer.ruc", "bad"},
                                     {"issuer", "whole"},
                                     {"issuer.caes[0].id", "is 5"}};
  EXPECT_EQ(want, list);
  // An empty problem list means acceptance.
  EXPECT_TRUE(Refuse({}).has_value());
  EXPECT_EQ(R"(ruc: "1" is not a valid RUC (and 3 more problems))", Refuse(list).error().message());
}

TEST(IsEmail, LengthLimitInBytes) {
  std::string domain = "@example.com";
  std::string ok = std::string(254 - domain.size(), 'a') + domain;
  ASSERT_EQ(254u, ok.size());
  EXPECT_TRUE(IsEmail(ok));
  EXPECT_FALSE(IsEmail("a" + ok));
  // IsEmail accepts a non-ASCII local part that MailAddress later refuses, so passing IsEmail is
  // not enough to be mailed.
  EXPECT_TRUE(IsEmail("josé@correo.com.uy"));
  EXPECT_FALSE(IsEmail("jose@correo"));
}

// Mail (SES has no SMTPUTF8) carries a domain that is not plain ASCII in
// its ASCII form, and no address with other letters before the @ or a
// domain that does not come out a host name.
TEST(MailAddress, Cases) {
  // Each case gives the expected output when err is null, and otherwise the sentinel the error
  // must wrap. Invalid UTF-8 or a NUL after a non-ASCII letter fails the ASCII conversion, while a
  // NUL in a plain ASCII domain is a host-name fault. A full-width dot maps to ".", and upper case
  // comes out lower.
  const struct {
    std::string in, out;
    const base::Sentinel* err;
  } cases[] = {
      {"ventas@example.com", "ventas@example.com", nullptr},
      {"ventas@ñandú.com.uy", "ventas@xn--and-6ma2c.com.uy", nullptr},
      {"ventas@ÑANDÚ.uy", "ventas@xn--and-6ma2c.uy", nullptr},
      {"ñandú@example.com", "", &ErrLocalPartNotASCII},
      {"ñandú@ñandú.uy", "", &ErrLocalPartNotASCII},
      {"x@☃.uy", "", &ErrDomainNotASCII},
      {"x@ñ\xff.uy", "", &ErrDomainNotASCII},
      {std::string("x@ñ\0.uy", 8), "", &ErrDomainNotASCII},
      {"compras@xn--and-6ma2c.com.uy", "compras@xn--and-6ma2c.com.uy", nullptr},
      {"ventas@ñandú．uy", "ventas@xn--and-6ma2c.uy", nullptr},
      {"ventas@Mi-Empresa.com.uy", "ventas@Mi-Empresa.com.uy", nullptr},
      {"ana.lopez+facturas@cliente.example", "ana.lopez+facturas@cliente.example", nullptr},
      {"o'neil_{x}|y~#$%&*/=?^`@cliente.example", "o'neil_{x}|y~#$%&*/=?^`@cliente.example", nullptr},
      // The ASCII form is held to the rule of a plain domain: a character
      // that maps to a delimiter is refused, not carried.
      {"compras@cliente.com.uy＠evil.example", "", &ErrDomainNotHostName},
      {"x@a.com，victim＠b.example", "", &ErrDomainNotHostName},
      {"x@ex﹟a.com", "", &ErrDomainNotHostName},
      {"x@ex＜a＞.com", "", &ErrDomainNotHostName},
      {"x@a　b.com", "", &ErrDomainNotHostName},
      {"x@ñandú_a.uy", "", &ErrDomainNotHostName},
      {"user@ñandú..uy", "", &ErrDomainNotHostName},
      {"user@ñandú.uy.", "", &ErrDomainNotHostName},
      {"a@b..uy", "", &ErrDomainNotHostName},
      {"a@.b.uy", "", &ErrDomainNotHostName},
      {"a@b.uy.", "", &ErrDomainNotHostName},
      {"a@ex#a.com", "", &ErrDomainNotHostName},
      {"a@", "", &ErrDomainNotHostName},
      {std::string("a@b\0.uy", 7), "", &ErrDomainNotHostName},
  };
  // value_or("refused") makes an unexpected refusal show up as a mismatch rather than an
  // exception.
  for (const auto& c : cases) {
    auto got = MailAddress(c.in);
    if (c.err == nullptr) {
      EXPECT_EQ(got.value_or("refused"), c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().message();
    }
  }
  for (const samples::UnmailableLocalPart& c : samples::UnmailableLocalParts()) {
    auto got = MailAddress(c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_TRUE(base::Is(got.error(), ErrLocalPartNotAtom)) << got.error().message();
    EXPECT_EQ(got.error().message(), base::Format("%q: %s: it %s", c.address, ErrLocalPartNotAtom.text(), c.fault));
    // Samples disagree on IsEmail, so refusal by MailAddress does not depend on IsEmail's verdict.
    EXPECT_EQ(IsEmail(c.address), c.is_email) << c.address;
  }
  EXPECT_EQ(MailAddress("juan.@cliente.example").error().message(),
            R"("juan.@cliente.example": the part before the @ is not ASCII letters, digits and the signs )"
            R"(!#$%&'*+-/=?^_`{|}~ between single dots: it ends with a dot)");
  EXPECT_EQ(MailAddress("ñandú@example.com").error().message(),
            R"("ñandú@example.com": the part before the @ is not plain ASCII, and SES takes no such address (it )"
            R"(has no SMTPUTF8))");
  // The text after "(punycode):" comes from idn2_strerror.
  EXPECT_EQ(MailAddress("x@☃.uy").error().message(),
            R"("x@☃.uy": the domain has no ASCII form (punycode): string contains a disallowed character)");
  EXPECT_EQ(MailAddress("compras@cliente.com.uy＠evil.example").error().message(),
            R"("compras@cliente.com.uy＠evil.example": the domain is not a host name (letters, digits and hyphens )"
            R"(between single dots): its ASCII form "cliente.com.uy@evil.example" holds "@")");
  EXPECT_EQ(MailAddress("a@b..uy").error().message(),
            R"("a@b..uy": the domain is not a host name (letters, digits and hyphens between single dots): it has )"
            R"(an empty label)");
}

TEST(JoinAdenda, Cases) {
  EXPECT_EQ("", JoinAdenda("", ""));
  EXPECT_EQ("", JoinAdenda("  \r\n", "\t "));
  EXPECT_EQ("A\nB", JoinAdenda("A\r\n", " B "));
  EXPECT_EQ("B", JoinAdenda("", "B"));
  // A CR LF inside a text stays as a single LF; only the ends are trimmed.
  EXPECT_EQ("línea 1\nlínea 2\nEmisor", JoinAdenda("línea 1\r\nlínea 2", "Emisor\n"));
}

TEST(FitReceiver, CutsToLimits) {
  Receiver r;
  r.name = std::string(149, 'n') + " x";  // 151 characters, the 150th a blank
  r.city = "Montevideo";
  r.country_name = std::string(40, 'c');
  auto fit = FitReceiver(r);
  EXPECT_EQ(std::string(149, 'n'), fit.receiver.name);
  EXPECT_EQ(std::vector<std::string>{"name"}, fit.cut);
  // country_name is not among the fitted fields, so 40 characters pass untouched.
  EXPECT_EQ(r.country_name, fit.receiver.country_name);

  // Characters, not bytes, and every field in order.
  Receiver u;
  // Exactly 70 characters is at the limit and is not cut.
  u.address = std::string(70, 'x');
  // Thirty-one characters but more bytes: the cut keeps 30 characters, so the two-byte "Ñ"
  // survives whole.
  u.city = "Ñ" + std::string(29, 'x') + "ñ";
  u.department = std::string(31, 'd');
  auto fu = FitReceiver(u);
  EXPECT_EQ("Ñ" + std::string(29, 'x'), fu.receiver.city);
  EXPECT_EQ((std::vector<std::string>{"city", "department"}), fu.cut);

  // Trailing spaces of a field that is not cut are kept, so the fitted receiver equals the input.
  Receiver fine{.doc_type = "ci", .document = "12345672", .name = "Ana  "};
  auto same = FitReceiver(fine);
  EXPECT_EQ(fine, same.receiver);
  EXPECT_TRUE(same.cut.empty());
}

TEST(ParseDate, Cases) {
  // 2011-10-01 is the first accepted day, as the last check shows, and 2024-02-29 is a real leap
  // day.
  for (const char* s : {"2011-10-01", "2024-02-29", "2099-12-31"}) EXPECT_TRUE(parseDate(s).has_value()) << s;
  for (const char* s : {"2011-09-30", "2024-02-30", "2024-2-03", "2024-02-03 ", " 2024-02-03", "", "03/02/2024"}) {
    EXPECT_FALSE(parseDate(s).has_value()) << s;
  }
  EXPECT_EQ(firstValidDay, *parseDate("2011-10-01"));
}

TEST(ValidCI, Cases) {
  // 1.234.567-2: weights 2,9,8,7,6,3,4 over 1234567 sum to 148, check 2.
  EXPECT_TRUE(validCI("12345672"));
  // Seven digits are padded with a leading zero: 0765432-? sum
  // 0*2+7*9+6*8+5*7+4*6+3*3+2*4 = 187, check 3.
  EXPECT_TRUE(validCI("7654323"));
  EXPECT_TRUE(validCI("07654323"));
  // A wrong check digit, punctuation, nine digits, six digits, an empty string and a letter are
  // all refused.
  for (const char* s : {"12345673", "1.234.567-2", "1234567-2", "123456720", "123456", "", "1234567a"}) {
    EXPECT_FALSE(validCI(s)) << s;
  }
}

TEST(CheckText, RequiredLengthAndControlCharacters) {
  std::vector<Problem> list;
  Collector add(list);
  // City has 7 characters against 6, department exactly its limit, and tab and line feed pass in
  // address. Gloss breaks both the length and control rules.
  const TextField fields[] = {{"name", " \t", 5},        {"city", "ñandúes", 6},     {"unit", "", 4},
                              {"department", "Salto", 5}, {"address", "a\tb\nc", 9}, {"gloss", "ñ\x01", 1}};
  checkText(fields, true, add);
  // The empty "unit" checked again as optional adds nothing, which the want list confirms.
  checkText(std::span(fields).subspan(2, 1), false, add);
  const std::vector<Problem> want = {{"name", "is required"},
                                     {"city", "is longer than 6 characters"},
                                     {"unit", "is required"},
                                     {"gloss", "is longer than 1 characters"},
                                     {"gloss", "has control characters; only line breaks and tabs may go"}};
  EXPECT_EQ(want, list);
}

TEST(CheckAdenda, Cases) {
  struct Case {
    std::string text;
    size_t chars, lines;
    std::vector<std::string> want;
  };
  // "\xc2\x85" is U+0085, a C1 control. Invalid UTF-8 hides the line and control faults that
  // follow it. The last case breaks all three rules, in the order length, lines, control.
  const Case cases[] = {
      {"", 10, 1, {}},
      {"uno\r\ndos\r\n", 10, 2, {}},  // CR LF counts as one character; the trailing break is trimmed
      {"uno\ndos\ntres", 12, 2, {"has 3 lines; at most 2"}},
      {"ñandú", 4, 1, {"is 5 characters long; at most 4"}},
      {"a\tb", 10, 1, {}},
      {"a\rb", 10, 1, {"has control characters; only line breaks and tabs may go"}},
      {"a\xc2\x85" "b", 10, 1, {"has control characters; only line breaks and tabs may go"}},
      {"bad \xff\nx\ny\x01", 1, 1, {"is not valid UTF-8"}},
      {"abcdef\n\n\x7f", 3, 1,
       {"is 9 characters long; at most 3", "has 3 lines; at most 1",
        "has control characters; only line breaks and tabs may go"}},
  };
  for (const auto& c : cases) {
    std::vector<Problem> list;
    Collector add(list);
    checkAdenda("adenda", c.text, c.chars, c.lines, add);
    std::vector<std::string> got;
    for (const auto& p : list) {
      EXPECT_EQ("adenda", p.field);
      got.push_back(p.message);
    }
    EXPECT_EQ(c.want, got) << c.text;
  }
}

TEST(CheckIdentity, Cases) {
  struct Case {
    const char* kind;
    const char* country;
    const char* document;
    int code;
    std::vector<Problem> want;
  };
  const std::string long21(21, '1');
  // "RUT" in upper case is unknown, giving code 0, so the foreign 20-character limit applies. "uy"
  // in lower case fails the country pattern. nie is Uruguayan (code 1), so 13 characters exceed
  // 12. A passport with no country fails the pattern.
  const Case cases[] = {
      {"rut", "", "210000000019", 2, {}},
      {"ci", "", "12345672", 3, {}},
      {"ci", "AR", "12345672", 3, {{"receiver.country", "must be UY for ci"}}},
      {"rut", "UY", "210000000018", 2,
       {{"receiver.document", R"("210000000018" is not a valid RUC: its check digit should be 9)"}}},
      {"ci", "UY", "1.234.567-2", 3,
       {{"receiver.document",
         R"("1.234.567-2" is not a valid cédula: 7 or 8 digits with their check digit, no dots or dash)"}}},
      {"nie", "", "1234567890123", 1, {{"receiver.document", "is longer than 12 characters"}}},
      {"passport", "", "AB123", 5,
       {{"receiver.country", "must be an ISO 3166 alpha-2 code, or 99 for a country without one"}}},
      {"passport", "99", long21.c_str(), 5, {{"receiver.document", "is longer than 20 characters"}}},
      {"dni", "UY", "30111222", 6, {{"receiver.country", "a DNI must be from AR, BR, CL or PY"}}},
      {"dni", "AR", "30111222", 6, {}},
      {"other", "US", "", 4, {{"receiver.document", "is required"}}},
      {"RUT", "uy", long21.c_str(), 0,
       {{"receiver.doc_type", R"(must be rut, ci, nie, passport, dni, nife or other, got "RUT")"},
        {"receiver.country", "must be an ISO 3166 alpha-2 code, or 99 for a country without one"},
        {"receiver.document", "is longer than 20 characters"}}},
  };
  for (const auto& c : cases) {
    std::vector<Problem> list;
    Collector add(list);
    EXPECT_EQ(c.code, checkIdentity("receiver", c.kind, c.country, c.document, add)) << c.kind;
    EXPECT_EQ(c.want, list) << c.kind << " " << c.country << " " << c.document;
  }
  std::vector<Problem> list;
  Collector add(list);
  // A dotted prefix is kept as given in front of the field name.
  checkIdentity("shipment.owner", "passport", "", "X", add);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("shipment.owner.country", list[0].field);
}

}  // namespace
}  // namespace tesk::cfe
