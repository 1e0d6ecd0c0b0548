/*
 * Table tests for the profile check: each case edits a valid profile and compares the whole
 * ordered problem list CheckIssuer reports, field by field and message by message. Further tests
 * run shared unmailable samples through every mailed field and show that a build skips the mail
 * check. The last test shows that a build files the same problems, in the same order, under
 * "issuer." after those its list already holds.
 */
#include "internal/cfe/profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/testing.hpp"

namespace tesk::cfe {
namespace {

using Problems = std::vector<Problem>;

// A profile that passes every check: a RUC with a correct check digit and the four required texts,
// with every optional field left empty.
Issuer Valid() {
  Issuer p;
  p.ruc = "210000000019";
  p.name = "Comercial Ejemplo S.A.";
  p.address = "Av. 18 de Julio 1234";
  p.city = "Montevideo";
  p.department = "Montevideo";
  return p;
}

// Turns CheckIssuer's status into a problem list, empty on success. An error that carries no
// ValidationError becomes one problem with field "?", so it still fails the comparison visibly.
Problems Check(const Issuer& p) {
  auto status = CheckIssuer(p);
  if (status) return {};
  const ValidationError* v = AsValidationError(status.error());
  return v ? v->problems : Problems{{"?", status.error().message()}};
}

std::vector<std::string> Addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("a" + std::to_string(i) + "@example.com");
  return out;
}

TEST(CheckIssuer, Cases) {
  // U+00A0 is a space to Unicode but not one of the ASCII blanks verification_url looks for, so it
  // passes there and is refused in appearance.website.
  const std::string nbsp = "\u00a0";
  // Every mailability problem ends with this hint after a semicolon, as the expected messages
  // below spell out.
  const std::string hint(kMailableHint);
  // Each case has a name for failure output, an edit to the profile and the problems expected in
  // order; an empty list means the profile must pass.
  const struct {
    const char* name;
    std::function<void(Issuer&)> change;
    Problems want;
  } cases[] = {
      {"a plain profile passes", [](Issuer&) {}, {}},
      {"wrong check digit",
       [](Issuer& p) { p.ruc = "210000000018"; },
       {{"ruc", R"("210000000018" is not a valid RUC: its check digit should be 9)"}}},
      {"required texts",
       [](Issuer& p) {
         // A lone space counts as missing, and 31 characters is one over the city limit; both are
         // reported, in the order of the required texts.
         p.name = " ";
         p.city = std::string(31, 'c');
       },
       {{"name", "is required"}, {"city", "is longer than 30 characters"}}},
      {"trade name",
       [](Issuer& p) { p.trade_name = std::string(31, 't'); },
       {{"trade_name", "is longer than 30 characters"}}},
      {"branch 9999", [](Issuer& p) { p.branch_code = 9999; }, {}},
      {"branch 10000",
       [](Issuer& p) { p.branch_code = 10000; },
       {{"branch_code", "must be the 1 to 4 digit code DGI gave the branch, got 10000"}}},
      {"branch -1",
       [](Issuer& p) { p.branch_code = -1; },
       {{"branch_code", "must be the 1 to 4 digit code DGI gave the branch, got -1"}}},
      {"regime entry by resolution", [](Issuer& p) { p.regime_entry = "Res. 123/2026"; }, {}},
      {"regime entry by date", [](Issuer& p) { p.regime_entry = "2015-03-01"; }, {}},
      {"regime entry before the first day",
       [](Issuer& p) { p.regime_entry = "2011-09-30"; },
       {{"regime_entry",
         R"("2011-09-30" is neither a date AAAA-MM-DD nor a resolution such as "Res. 123/2026")"}}},
      {"mail addresses",
       [](Issuer& p) {
         // The valid first entry and mail_reply_to give nothing, so only four problems are
         // expected; the empty list entry is reported even though CheckEmail skips empty
         // addresses.
         p.alert_emails = {"ok@example.com", "no"};
         p.testing_mail_to = {""};
         p.mail_from = "x@y";
         p.mail_reply_to = "r@example.com";
         p.exchange_mail = "a b@example.com";
       },
       {{"alert_emails[1]", R"("no" is not an email address)"},
        {"testing_mail_to[0]", R"("" is not an email address)"},
        {"mail_from", R"("x@y" is not an email address)"},
        {"exchange_mail", R"("a b@example.com" is not an email address)"}}},
      {"mail addresses mail cannot carry",
       [](Issuer& p) {
         // Each address here passes as an email address but is refused as one mail cannot carry.
         // mail_reply_to has no expected problem because its domain has an ASCII form, and
         // appearance.email has none because it is never mailed.
         p.alert_emails = {"x@☃.uy"};
         p.testing_mail_to = {"compras@cliente.com.uy＠evil.example"};
         p.mail_from = "ñandú@example.com";
         p.mail_reply_to = "r@ñandú.uy";          // written as xn--and-6ma2c.uy
         p.exchange_mail = "intercambio@b..uy";
         p.appearance.email = "josé@correo.uy";  // printed, never mailed
       },
       {{"alert_emails[0]",
         R"("x@☃.uy": the domain has no ASCII form (punycode): string contains a disallowed character; )" + hint},
        {"testing_mail_to[0]",
         R"("compras@cliente.com.uy＠evil.example": the domain is not a host name (letters, digits and hyphens )"
         R"(between single dots): its ASCII form "cliente.com.uy@evil.example" holds "@"; )" + hint},
        {"mail_from",
         R"("ñandú@example.com": the part before the @ is not plain ASCII, and SES takes no such address (it has )"
         R"(no SMTPUTF8); )" + hint},
        {"exchange_mail",
         R"("intercambio@b..uy": the domain is not a host name (letters, digits and hyphens between single dots): )"
         R"(it has an empty label; )" + hint}}},
      {"ten monthly addresses", [](Issuer& p) { p.monthly_mail.to = Addresses(10); }, {}},
      {"eleven monthly addresses",
       [](Issuer& p) { p.monthly_mail.to = Addresses(11); },
       {{"monthly_mail.to", "lists 11 addresses; at most 10"}}},
      {"eleven with one invalid",
       [](Issuer& p) {
         // Eleven addresses with the fifth malformed: the count problem comes first, then the one
         // for index 4.
         p.monthly_mail.to = Addresses(11);
         p.monthly_mail.to[4] = "bad";
       },
       {{"monthly_mail.to", "lists 11 addresses; at most 10"},
        {"monthly_mail.to[4]", R"("bad" is not an email address)"}}},
      {"detail in capitals",
       [](Issuer& p) { p.monthly_mail.detail = "PDFS"; },
       {{"monthly_mail.detail", R"("PDFS" is none of summary, spreadsheet or pdfs)"}}},
      {"detail pdfs", [](Issuer& p) { p.monthly_mail.detail = "pdfs"; }, {}},
      {"reports since",
       [](Issuer& p) { p.reports_since = "2026-02-30"; },
       {{"reports_since", R"("2026-02-30" is not a date AAAA-MM-DD)"}}},
      {"verification address with a non-breaking space",
       [&](Issuer& p) { p.verification_url = "https://x/" + nbsp; },
       {}},
      {"verification address with a tab",
       [](Issuer& p) { p.verification_url = "https://x/\t"; },
       {{"verification_url", "must be a web address without spaces, of at most 100 characters"}}},
      {"verification address of 101 characters",
       [](Issuer& p) { p.verification_url = std::string(101, 'u'); },
       {{"verification_url", "must be a web address without spaces, of at most 100 characters"}}},
      {"website with a non-breaking space",
       [&](Issuer& p) { p.appearance.website = "www.x" + nbsp + ".uy"; },
       {{"appearance.website", "must be a web address without spaces, of at most 60 characters"}}},
      {"website with a control character",
       [](Issuer& p) { p.appearance.website = "www.x.uy\x7f"; },
       {{"appearance.website", "must be a web address without spaces, of at most 60 characters"}}},
      {"appearance address with a line feed",
       [](Issuer& p) { p.appearance.address = "Calle 1\nPiso 2"; },
       {{"appearance.address", "must be one line, without control characters"}}},
      {"long phone with a C1 control",
       [](Issuer& p) { p.appearance.phone = std::string(30, '9') + "\u0085"; },
       {{"appearance.phone", "is longer than 30 characters"},
        {"appearance.phone", "must be one line, without control characters"}}},
      {"appearance e-mail",
       [](Issuer& p) { p.appearance.email = "info"; },
       {{"appearance.email", R"("info" is not an email address)"}}},
      {"adenda of 11 lines",
       [](Issuer& p) { p.appearance.adenda = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11"; },
       {{"appearance.adenda", "has 11 lines; at most 10"}}},
  };
  // Every case starts from a fresh Valid(), so no edit leaks into the next case.
  for (const auto& c : cases) {
    Issuer p = Valid();
    c.change(p);
    EXPECT_EQ(c.want, Check(p)) << c.name;
  }
}

// Every address the system mails to or from is refused when the mail
// writer would not read it back as the same bare address; the addresses of
// the address to show are only printed.
TEST(CheckIssuer, AddressesTheMailWriterWouldNotReadBack) {
  // Each sample goes into every mailed field at once, with a good address beside it in the lists,
  // so the index in the field path is checked too.
  for (const samples::UnmailableLocalPart& c : samples::UnmailableLocalParts()) {
    SCOPED_TRACE(c.address);
    Issuer p = Valid();
    p.alert_emails = {"avisos@cliente.example", c.address};
    p.testing_mail_to = {c.address};
    p.mail_from = p.mail_reply_to = p.exchange_mail = c.address;
    p.monthly_mail.to = {c.address, "contador@estudio.example"};
    p.appearance.email = c.address;
    // A sample that is not an email address at all gets the plain format message; one that is gets
    // the local-part fault and the hint.
    const std::string why = c.is_email ? base::Format("%q: %s: it %s; %s", c.address, ErrLocalPartNotAtom.text(),
                                                      c.fault, kMailableHint)
                                       : base::Format("%q is not an email address", c.address);
    Problems want = {{"alert_emails[1]", why}, {"testing_mail_to[0]", why}, {"mail_from", why},
                     {"mail_reply_to", why},   {"exchange_mail", why},      {"monthly_mail.to[0]", why}};
    // appearance.email is checked only as an address, so it appears only for samples that are not
    // addresses at all.
    if (!c.is_email) want.push_back({"appearance.email", why});
    EXPECT_EQ(want, Check(p));
  }
}

// A profile on record builds sales whatever mail makes of its addresses:
// only setting one checks that mail can carry them.
TEST(CheckIssuer, ABuildTakesAddressesMailCannotCarry) {
  // The single problem from CheckIssuer shows that the mail check is what refuses this address;
  // the build's list must stay empty.
  Issuer p = Valid();
  p.mail_from = "ñandú@example.com";
  ASSERT_EQ(Check(p).size(), 1u);
  Problems build;
  Collector add(build);
  checkIssuer(p, add);
  EXPECT_TRUE(build.empty());
}

TEST(CheckIssuer, EveryProblemInOrderUnderIssuerInABuild) {
  // Apart from four faults the profile is empty, so every required text is missing and the
  // expected list runs through the checks in their order.
  Issuer p;
  p.ruc = "1";
  p.branch_code = 10000;
  p.appearance.adenda = std::string(501, 'a');
  p.monthly_mail.detail = "all";
  const Problems relative = {
      {"ruc", R"("1" is not a valid RUC: it must be 12 digits)"},
      {"name", "is required"},
      {"address", "is required"},
      {"city", "is required"},
      {"department", "is required"},
      {"branch_code", "must be the 1 to 4 digit code DGI gave the branch, got 10000"},
      {"monthly_mail.detail", R"("all" is none of summary, spreadsheet or pdfs)"},
      {"appearance.adenda", "is 501 characters long; at most 500"},
  };
  EXPECT_EQ(relative, Check(p));

  // The build list starts with an unrelated problem, which must stay first and untouched, with the
  // profile's problems after it.
  Problems build = {{"type", "earlier"}};
  Collector add(build);
  checkIssuer(p, add);
  ASSERT_EQ(relative.size() + 1, build.size());
  for (size_t i = 0; i < relative.size(); ++i) {
    // The messages are the same and each field gains the prefix "issuer."; the index is offset by
    // one for the earlier entry.
    EXPECT_EQ("issuer." + relative[i].field, build[i + 1].field);
    EXPECT_EQ(relative[i].message, build[i + 1].message);
  }
}

}  // namespace
}  // namespace tesk::cfe
