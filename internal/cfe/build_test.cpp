/*
 * Tests Build, which turns a sale Document and an Issuer profile into the unsigned CFE XML with
 * its totals, or refuses it with a list of problems. The helpers Problems, Show and HasProblem
 * turn a refused result into its problem list, print that list for failure messages and look for
 * one exact field and message. Most tests start from samples::Ticket and samples::Emisor, change
 * one thing and pass Opts so the signing time is set. Tests that pass Options{} instead also get
 * the field-less signing-time problem. The schema test needs xmllint on the path and is skipped
 * without it.
 */
#include "internal/cfe/build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/internal.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/read.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cfe/totals.hpp"
#include "internal/sys/process.hpp"

namespace tesk::cfe {
namespace {

using samples::D;
using samples::RefTo;
using samples::RepresentativeSales;
using samples::RUT;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Options carrying only the sample signing time; without it Build adds the field-less problem that
// the signing time is missing, as MissingSigningTimeLeadsTheMessage shows.
Options Opts() { return {.signed_at = samples::SignedAt()}; }

// The problems of a refused build (none when it passed).
std::vector<Problem> Problems(const base::Result<Result>& r) {
  // A build that succeeded has no problems to report.
  if (r) return {};
  // A refusal must carry a ValidationError. Any other error fails the calling test here and yields
  // an empty list, so the test can go on.
  const ValidationError* v = AsValidationError(r.error());
  EXPECT_NE(nullptr, v) << r.error().message();
  return v ? v->problems : std::vector<Problem>{};
}

std::string Show(const std::vector<Problem>& problems) {
  std::string s;
  // One indented "field: message" line per problem, so a field-less problem prints as ": message".
  for (const Problem& p : problems) s += "  " + p.field + ": " + p.message + "\n";
  return s;
}

bool HasProblem(const std::vector<Problem>& problems, std::string_view field, std::string_view message) {
  for (const Problem& p : problems) {
    // Both field and message must match exactly; a substring is not enough.
    if (p.field == field && p.message == message) return true;
  }
  return false;
}

TEST(Build, TicketGivesTheUnsignedCFE) {
  auto r = Build(samples::Ticket(), samples::Emisor(), Opts());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(samples::ReadFile(TESK_TESTDATA "/eticket_unsigned.xml"), r->xml);
  EXPECT_EQ(D("245.22"), r->totals.payable);
  EXPECT_EQ(1, r->totals.lines);
  EXPECT_FALSE(r->over_ui_threshold);
}

// DGI's schema accepts every kind of CFE Build writes; the signature is
// the one element it still lacks.
TEST(Build, EveryTypeIsValidForDGIsSchemaButTheSignature) {
  // xmllint does the schema check; the test is skipped rather than failed where it is not
  // installed.
  if (sys::LookPath("xmllint").empty()) GTEST_SKIP() << "xmllint is not installed";
  for (const auto& [name, sale] : RepresentativeSales()) {
    auto r = Build(sale, samples::Emisor(), Opts());
    ASSERT_TRUE(r.has_value()) << name << ":\n" << Show(Problems(r));
    const samples::SchemaVerdict verdict = samples::ValidateCFE(r->xml);
    // Exit status 3 with exactly one complaint, the missing Signature element, is what every
    // representative sale must give.
    EXPECT_EQ(3, verdict.exit_status) << name;
    EXPECT_THAT(verdict.complaints,
                ElementsAre(HasSubstr("Missing child element(s). Expected is ( "
                                      "{http://www.w3.org/2000/09/xmldsig#}Signature ).")))
        << name << "\n" << r->xml;
    // And it reads back as the sale it was built from.
    EXPECT_TRUE(ReadDocument(r->xml).has_value()) << name;
  }
}

TEST(Build, UnsupportedTypeStillRunsEveryCheck) {
  Document d = samples::Ticket();
  // Type 999 is unsupported, and the empty payment lets the test see that the later checks still
  // run.
  d.type = Type(999);
  d.payment = "";
  auto problems = Problems(Build(d, samples::Emisor(), Opts()));
  // The type problem comes first; the supported list it quotes starts with 101, 102 and ends with
  // 181 or 182.
  EXPECT_EQ(Problem("type", "999 is not supported; use " + supportedList()), problems.at(0));
  EXPECT_THAT(supportedList(), AllOf(StartsWith("101, 102, "), HasSubstr("181 or 182")));
  EXPECT_TRUE(HasProblem(problems, "payment", R"(must be cash or credit, got "")")) << Show(problems);
  EXPECT_TRUE(HasProblem(problems, "issuer.caes", "no CAE authorises type 999, series A, number 1")) << Show(problems);
  // No problem about items is raised even though the type is unknown.
  for (const Problem& p : problems) EXPECT_NE("items", p.field) << p.message;
  // A sale that gives no type (or null) reads as type 0.
  d.type = Type(0);
  // Type 0 is reported as missing rather than as unsupported.
  EXPECT_EQ(Problem("type", "is missing; use " + supportedList()), Problems(Build(d, samples::Emisor(), Opts())).at(0));
}

// Every check runs whatever the earlier ones found, and the problems come
// out in the order of the checks.
TEST(Build, ProblemsInCheckOrder) {
  Document d = samples::Ticket();
  d.type = EFactura;
  d.series = "a";
  d.number = 0;
  d.issue_date = "2026-02-30";
  d.internal_id = std::string(51, 'x');
  d.payment = "";
  d.due_date = "mañana";
  d.currency = "UYU";
  d.exchange_rate = D("1");
  d.mail_to = "nobody";
  d.language = "fr";
  d.items.clear();
  // Options{} leaves the signing time unset, which produces the field-less problem expected after
  // language.
  auto r = Build(d, samples::Emisor(), Options{});
  std::vector<std::string> fields;
  for (const Problem& p : Problems(r)) fields.push_back(p.field);
  // A field-less problem keeps its place; receiver checks follow the lines.
  const std::vector<std::string> head = {"series", "number", "issue_date", "internal_id", "payment", "due_date",
                                         "exchange_rate", "mail_to", "language", "", "issuer.caes", "items"};
  // Only the leading fields are compared, since problems after items, such as the receiver checks,
  // are not fixed here.
  ASSERT_GE(fields.size(), head.size()) << Show(Problems(r));
  EXPECT_EQ(head, std::vector<std::string>(fields.begin(), fields.begin() + head.size())) << Show(Problems(r));
  const auto problems = Problems(r);
  EXPECT_TRUE(HasProblem(problems, "", "the signing time (TmstFirma) is missing"));
  // UYU with a rate of 1 is refused, because a rate goes only with another currency.
  EXPECT_TRUE(HasProblem(problems, "exchange_rate", "goes only with a currency other than UYU"));
  // February 30 does not exist, so the date fails even though it is after 2011-10-01.
  EXPECT_TRUE(HasProblem(problems, "issue_date", R"("2026-02-30" must be a date AAAA-MM-DD from 2011-10-01 on)"));
  EXPECT_TRUE(HasProblem(problems, "due_date", R"("mañana" must be a date AAAA-MM-DD)"));
  EXPECT_TRUE(HasProblem(problems, "series",
                         R"("a" must be one or two capital letters, or a digit and a letter, like A, AB or 1A)"));
  EXPECT_TRUE(HasProblem(problems, "number", "must be 1 to 9999999, got 0"));
  EXPECT_TRUE(HasProblem(problems, "mail_to", R"("nobody" is not an email address)"));
  EXPECT_TRUE(HasProblem(problems, "internal_id", "is longer than 50 characters"));
  // No number 0 of series "a" is authorised; the issue date being invalid
  // does not stop the search.
  EXPECT_TRUE(HasProblem(problems, "issuer.caes", "no CAE authorises type 111, series a, number 0"));
}

TEST(Build, MissingSigningTimeLeadsTheMessage) {
  auto r = Build(samples::Ticket(), samples::Emisor(), Options{});
  ASSERT_FALSE(r.has_value());
  // Without a signing time the build fails, and the whole error message is the signing-time
  // problem.
  EXPECT_EQ("the signing time (TmstFirma) is missing", r.error().message());
}

TEST(Build, CurrencyAndRate) {
  const struct {
    const char *currency, *rate, *field, *message;
  } cases[] = {
      {"USD", "0", "exchange_rate", "is required for a CFE in USD: how many pesos one USD is worth"},
      {"UYU", "1", "exchange_rate", "goes only with a currency other than UYU"},
      {"", "1", "exchange_rate", "goes only with a currency other than UYU"},
      {"usd", "40", "currency", R"("usd" is not a currency a CFE admits: an ISO 4217 code such as USD, or UYI or UYR)"},
  };
  // Each case changes only the currency and rate and expects exactly that one problem: USD with
  // rate 0, a rate with UYU or with no currency, and a lower-case code.
  for (const auto& c : cases) {
    Document d = samples::Ticket();
    d.currency = c.currency;
    d.exchange_rate = D(c.rate);
    auto problems = Problems(Build(d, samples::Emisor(), Opts()));
    EXPECT_EQ((std::vector<Problem>{{c.field, c.message}}), problems) << c.currency << "\n" << Show(problems);
  }
  // A USD sale at 10000 pesos per dollar with a receiver identified by CI gives a single problem,
  // on exchange_rate.
  Document d = samples::Ticket();
  d.receiver = Receiver{.doc_type = "ci", .document = "11111111", .name = "Ana", .address = "Calle 1",
                        .city = "Salto", .department = "Salto"};
  d.currency = "USD";
  d.exchange_rate = D("10000");
  auto problems = Problems(Build(d, samples::Emisor(), Opts()));
  ASSERT_EQ(1u, problems.size()) << Show(problems);
  EXPECT_EQ("exchange_rate", problems[0].field);
}

TEST(Build, FindsTheFirstMatchingCAE) {
  const Document d = samples::Ticket();  // A 1 on 2026-03-01
  // Builds a CAE for numbers from..10 with the given id and expiry; the defaults, series A and
  // ETicket, match the ticket.
  auto cae = [](std::string id, std::string expires, int64_t from = 1, std::string series = "A", Type t = ETicket) {
    return CAE{.id = std::move(id), .type = t, .series = std::move(series), .from = from, .to = 10, .expires = std::move(expires)};
  };
  // The issue day findCAE compares expiries against: the ticket's own date.
  const std::optional<base::Time> day = parseDate("2026-03-01");
  const struct {
    const char* name;
    std::vector<CAE> caes;
    std::string fault;
    size_t index;  // of the CAE found
  } cases[] = {
      {"expires on the issue day", {cae("90261234567", "2026-03-01")}, "", 0},
      {"expired the day before", {cae("90261234567", "2026-02-28")},
       "CAE 90261234567 expired on 2026-02-28, before the issue date", 0},
      {"the first match wins, even expired",
       {cae("90261234567", "2026-02-28"), cae("90261234568", "2027-01-01")},
       "CAE 90261234567 expired on 2026-02-28, before the issue date", 0},
      {"others are skipped",
       {cae("1", "x", 2), cae("1", "x", 1, "B"), cae("1", "x", 1, "A", EFactura), cae("90261234568", "2027-01-01")}, "", 3},
      {"series matches exactly", {cae("90261234567", "2027-01-01", 1, "a")},
       "no CAE authorises type 101, series A, number 1", 0},
      {"short id", {cae("9026123456", "2027-01-01")}, R"(CAE "9026123456" must be 11 digits)", 0},
      {"bad expiry", {cae("90261234567", "31/12/2027")}, R"(CAE 90261234567 has an invalid expiry date "31/12/2027")", 0},
      {"none", {}, "no CAE authorises type 101, series A, number 1", 0},
  };
  // A "no CAE" fault leaves cae null; any other fault, and success, points at the CAE found, so an
  // expired or malformed CAE is returned together with its fault. In the skip case the first three
  // CAEs miss on range, series or type, so their id "1" and expiry "x" are never checked.
  for (const auto& c : cases) {
    FoundCAE f = findCAE(c.caes, d, day);
    EXPECT_EQ(c.fault, f.fault) << c.name;
    if (c.fault.starts_with("no CAE")) {
      EXPECT_EQ(nullptr, f.cae) << c.name;
    } else {
      EXPECT_EQ(&c.caes[c.index], f.cae) << c.name;
    }
  }
  // With an unknown issue day the expiry is not compared.
  std::vector<CAE> old = {cae("90261234567", "2020-01-01")};
  EXPECT_EQ("", findCAE(old, d, std::nullopt).fault);

  Issuer profile = samples::Emisor();
  // Through Build, the first matching CAE's expiry is the only problem, even though a later CAE
  // would be valid.
  profile.caes = {cae("90261234567", "2026-02-28"), cae("90261234568", "2027-01-01")};
  auto problems = Problems(Build(d, profile, Opts()));
  EXPECT_EQ((std::vector<Problem>{{"issuer.caes", "CAE 90261234567 expired on 2026-02-28, before the issue date"}}),
            problems)
      << Show(problems);
}

TEST(Build, UIThreshold) {
  Document small = samples::Ticket();
  auto r = Build(small, samples::Emisor(), Opts());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->over_ui_threshold);

  Document big = samples::Ticket();
  // A single item of 40000 with no identified receiver is refused, with a message that quotes
  // 32117.00.
  big.items = {samples::Line("Equipo", "1", "40000", "basic")};
  auto problems = Problems(Build(big, samples::Emisor(), Opts()));
  ASSERT_EQ(1u, problems.size()) << Show(problems);
  EXPECT_THAT(problems[0].message, HasSubstr("32117.00"));

  big.receiver = Receiver{.doc_type = "ci", .document = "11111111", .name = "Ana", .address = "Calle 1",
                          .city = "Salto", .department = "Salto"};
  // With a receiver identified by CI the same sale builds and is flagged as over the threshold.
  r = Build(big, samples::Emisor(), Opts());
  ASSERT_TRUE(r.has_value()) << Show(Problems(r));
  EXPECT_TRUE(r->over_ui_threshold);

  // No UI value for the close of 2026 is built in.
  Document next_year = samples::Ticket();
  // Moving to 2027 needs CAEs that expire later, so that only the UI problem remains.
  next_year.issue_date = "2027-03-01";
  Issuer profile = samples::Emisor();
  for (CAE& c : profile.caes) c.expires = "2028-01-01";
  EXPECT_EQ((std::vector<Problem>{{"", "cannot tell whether the receptor must be identified: no UI value for the "
                                       "close of 2026; pass it in the options"}}),
            Problems(Build(next_year, profile, Opts())));
  // UnknownUIYear reads the year back out of that exact message; an empty year, a year with
  // trailing text, or any other message gives nothing.
  EXPECT_EQ(UnknownUIYear(Problems(Build(next_year, profile, Opts())).at(0).message), 2026);
  for (std::string_view other : {"", "a CFE needs at least one item",
                                 "cannot tell whether the receptor must be identified: no UI value for the close "
                                 "of ; pass it in the options",
                                 "cannot tell whether the receptor must be identified: no UI value for the close "
                                 "of 2026x; pass it in the options"}) {
    EXPECT_EQ(UnknownUIYear(other), std::nullopt) << other;
  }
  next_year.receiver = big.receiver;
  next_year.items = big.items;
  // With an identified receiver the sale builds even without the UI value, and is then not
  // flagged.
  r = Build(next_year, profile, Opts());
  ASSERT_TRUE(r.has_value()) << Show(Problems(r));
  EXPECT_FALSE(r->over_ui_threshold);
  Options with_ui = Opts();
  // Passing the UI value lets the 2027 sale be judged against the threshold.
  with_ui.ui_value = D("7");
  r = Build(next_year, profile, with_ui);
  ASSERT_TRUE(r.has_value()) << Show(Problems(r));
  EXPECT_TRUE(r->over_ui_threshold);  // 40000 > 5000 × 7
}

// 700 e-Ticket lines with prices including VAT whose rounding needs a 701st.
Document TicketNeedingRounding(size_t lines) {
  Document d = samples::Ticket();
  d.prices_include_vat = true;
  // Items 1 to lines − 1 cost 1 each and the last costs 10.01, all with VAT included; LineLimits
  // asserts that withRounding adds a line for them.
  d.items.assign(lines - 1, samples::Line("Caramelo", "1", "1", "basic"));
  d.items.push_back(samples::Line("Menú", "1", "10.01", "basic"));
  return d;
}

TEST(Build, LineLimits) {
  // Keeps only the messages whose field is items and ignores every other problem.
  auto itemsProblems = [](const Document& d) {
    std::vector<std::string> out;
    for (const Problem& p : Problems(Build(d, samples::Emisor(), Opts()))) {
      if (p.field == "items") out.push_back(p.message);
    }
    return out;
  };
  Document at_limit = TicketNeedingRounding(700);
  // At 700 items the rounding line would be the 701st, so the message explains the rounding
  // instead of giving a plain count.
  ASSERT_TRUE(withRounding(at_limit).added);
  EXPECT_THAT(itemsProblems(at_limit),
              ElementsAre("e-Ticket allows at most 700 lines, and these 700 items need one more, \"Redondeo\", for what "
                          "DGI's rounding of their prices with VAT leaves off the total: take an item out or issue "
                          "them in two CFE"));
  Document over = TicketNeedingRounding(701);
  ASSERT_TRUE(withRounding(over).added);
  // At 701 items the plain count is reported instead.
  EXPECT_THAT(itemsProblems(over), ElementsAre("e-Ticket allows at most 700 items, got 701"));

  Document factura = samples::Ticket();
  factura.type = EFactura;
  factura.receiver = RUT();
  // e-Factura's limit is 200: 201 items are refused and, after the resize, 200 build.
  factura.items.assign(201, samples::Line("x", "1", "1", "basic"));
  EXPECT_THAT(itemsProblems(factura), ElementsAre("e-Factura allows at most 200 items, got 201"));
  factura.items.resize(200);
  auto r = Build(factura, samples::Emisor(), Opts());
  EXPECT_TRUE(r.has_value()) << Show(Problems(r));
}

TEST(Build, RemitoReduceLineNeedsAReference) {
  Document d = samples::Ticket();
  d.type = ERemito;
  d.payment.clear();
  d.receiver = RUT();
  d.shipment = Shipment{.kind = "sale"};
  d.items = {samples::Line("Cajas", "1", "0", "reduce")};
  // The problem expected when a line with vat reduce has no reference to an e-Remito.
  const Problem step31{"references", "a line with vat reduce must come with a reference to the e-Remito it adjusts"};

  // A global reference names no e-Remito, so it does not satisfy the rule.
  d.references = {{.reason = "Ajuste", .global = true}};
  auto problems = Problems(Build(d, samples::Emisor(), Opts()));
  EXPECT_TRUE(HasProblem(problems, step31.field, step31.message)) << Show(problems);

  // A reference to e-Remito number 3 does satisfy it.
  d.references = {RefTo(ERemito, 3)};
  problems = Problems(Build(d, samples::Emisor(), Opts()));
  EXPECT_FALSE(HasProblem(problems, step31.field, step31.message)) << Show(problems);
}

TEST(Build, LeavesTheCallersRecordsAlone) {
  // Three items whose rounding needs a fourth line. The copy taken before the call checks that
  // Build leaves the caller's document unchanged.
  Document d = TicketNeedingRounding(3);
  d.collection = false;
  const Document before = d;
  auto r = Build(d, samples::Emisor(), Opts());
  ASSERT_TRUE(r.has_value()) << Show(Problems(r));
  EXPECT_EQ(before, d);
  EXPECT_THAT(r->xml, HasSubstr("<NomItem>Redondeo</NomItem>"));
  // The Redondeo line appears in the XML and counts in totals.lines, making 4.
  EXPECT_EQ(4, r->totals.lines);
}

}  // namespace
}  // namespace tesk::cfe
