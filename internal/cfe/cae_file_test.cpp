/*
 * Tests ParseCAE and CheckCAE against DGI's CAE fixture in the test data. fixture reads the file
 * once and shares it across the run. edited returns a copy with one exact substring replaced, and
 * fails the test if that substring is missing or occurs twice, so each case changes only what it
 * names. The cases cover the schema accepting the fixture, refusal of wrong encodings and roots,
 * the order and wording of field problems, entities never being expanded, and CheckCAE's per-field
 * problems and bounds.
 */
#include "internal/cfe/cae_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/sys/process.hpp"

namespace tesk::cfe {
namespace {

std::string readFile(const std::string& path) {
  // Binary mode reads the bytes with no newline translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string& fixture() {
  // A static local, read on first use and then shared by every test.
  static const std::string text = readFile(TESK_TESTDATA "/cae.xml");
  return text;
}

// The fixture with `from` (which must occur once) replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
  std::string text = fixture();
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A second occurrence would make the edit ambiguous, so it fails the test.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  // On a miss the fixture is returned unchanged, after the failure reported above.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ParseCAE, ReadsDGIsFileWhichItsSchemaAccepts) {
  // Runs xmllint with --nonet against the bundled CAE schema, feeding it the fixture on stdin;
  // exit status 0 means the schema accepts the file.
  auto run = sys::RunProcess(
      base::Context::Background(),
      {"xmllint", "--nonet", "--noout", "--schema", TESK_SOURCE_DIR "/internal/xsd/schemas/cfe-v1.44.2/CAE.xsd", "-"},
      {.stdin_data = fixture()});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_status, 0) << run->err;

  auto got = ParseCAE(fixture());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ruc, "210000000019");
  EXPECT_EQ(
      got->cae,
      (CAE{.id = "90250012345", .type = EFactura, .series = "A", .from = 1, .to = 5000, .expires = "2027-06-02"}));
}

TEST(ParseCAE, RefusesWhatIsNotDGIsCAE) {
  const std::string prefix = "not a CAE (root <CAE xmlns=\"http://cfe.dgi.gub.uy\">): ";
  struct Case {
    std::string name, bytes, cause;
  };
  const Case cases[] = {
      {"latin-1", edited("encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""), "CAE must be UTF-8, it declares ISO-8859-1"},
      {"utf-16 named", edited("encoding=\"UTF-8\"", "encoding='UTF-16'"), "CAE must be UTF-8, it declares UTF-16"},
      {"no namespace",
       edited("<ns0:CAE xmlns:ns0=\"http://cfe.dgi.gub.uy\" version=\"1.0\">",
              "<ns0:CAE xmlns:ns0=\"urn:other\" version=\"1.0\">"),
       "expected element <CAE> in name space http://cfe.dgi.gub.uy but have urn:other"},
      {"bare root", "<CAE version=\"1.0\"/>",
       "expected element <CAE> in name space http://cfe.dgi.gub.uy but have no name space"},
      {"other root", "<CFE xmlns=\"http://cfe.dgi.gub.uy\"/>", "expected element type <CAE> but have <CFE>"},
      {"broken", "<CAE xmlns=\"http://cfe.dgi.gub.uy\">", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseCAE(c.bytes);
    ASSERT_FALSE(got) << c.name;
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with(prefix)) << c.name << ": " << msg;
    // Broken or empty input fails in the XML parser, so for those cases only the prefix is
    // checked.
    if (!c.cause.empty()) {
      EXPECT_EQ(msg, prefix + c.cause) << c.name;
    }
  }
}

TEST(ParseCAE, ReadsUTF8DeclaredInAnyCaseOrNotAtAll) {
  // Lower-case utf-8, no declaration at all, and a UTF-8 byte order mark all read.
  for (const std::string& bytes :
       {edited("encoding=\"UTF-8\"", "encoding=\"utf-8\""), edited("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", ""),
        "\xEF\xBB\xBF" + fixture()}) {
    auto got = ParseCAE(bytes);
    EXPECT_TRUE(got) << got.error().message();
  }
}

TEST(ParseCAE, ListsEveryProblemInOrder) {
  // Every field is wrong. FA 2011-09-30 counts as not a date, so days before 2011-10-01 do not
  // parse, and with both dates unparsed no FVD-before-FA problem appears.
  const std::string bad =
      "<CAE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.00\">"
      "<DA><RucE>210000000018</RucE><TCFE>x111</TCFE><Serie>a</Serie><DNro>0</DNro><HNro>10</HNro>"
      "<TA>e</TA><NA></NA><FA>2011-09-30</FA><FVD>2025-02-30</FVD><CAEEspecial>2</CAEEspecial></DA></CAE>";
  auto got = ParseCAE(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "CAE : version \"1.00\" is not 1.0; it has no DGI signature; RucE \"210000000018\" is not a valid RUC: its "
            "check digit should be 9; "
            "TCFE \"x111\" is not a supported type (101, 102, 103, 111, 112, 113, 121, 122, 123, 124, 131, 132, "
            "133, 141, 142, 143, 151, 152, 153, 181 or 182); Serie \"a\" is not a series; "
            "range DNro \"0\" to HNro \"10\" is not 1 ≤ DNro ≤ HNro ≤ 9999999; "
            "TA \"e\" is not E, the code for emisores electrónicos; "
            "NA \"\" is not an 11-digit authorization number starting with 90; "
            "FA \"2011-09-30\" is not a date AAAA-MM-DD; FVD \"2025-02-30\" is not a date AAAA-MM-DD; "
            "it is a special CAE (CAEEspecial 2), which tesk does not support yet");
  // ParseCAE's error is a plain error, not a ValidationError with fields.
  EXPECT_EQ(AsValidationError(got.error()), nullptr);
}

TEST(ParseCAE, FieldCases) {
  struct Case {
    std::string name, from, to;
    std::string problem;  // "" when the file passes
  };
  const Case cases[] = {
      {"version 1", "uy\" version=\"1.0\"", "uy\" version=\"1\"", "version \"1\" is not 1.0"},
      {"no version", "uy\" version=\"1.0\"", "uy\"", "version \"\" is not 1.0"},
      {"signature in another namespace", "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">",
       "<Signature xmlns=\"urn:x\">", "it has no DGI signature"},
      {"range of one", "<ns0:HNro>5000<", "<ns0:HNro>1<", ""},
      {"leading zeros and blanks", "<ns0:HNro>5000<", "<ns0:HNro>\n  0005000<", ""},
      {"HNro too big", "<ns0:HNro>5000<", "<ns0:HNro>10000000<",
       "range DNro \"1\" to HNro \"10000000\" is not 1 ≤ DNro ≤ HNro ≤ 9999999"},
      {"HNro unreadable", "<ns0:HNro>5000<", "<ns0:HNro>mil<",
       "range DNro \"1\" to HNro \"mil\" is not 1 ≤ DNro ≤ HNro ≤ 9999999"},
      {"unsupported type", "<ns0:TCFE>111<", "<ns0:TCFE>211<",
       "TCFE \"211\" is not a supported type (101, 102, 103, 111, 112, 113, 121, 122, 123, 124, 131, 132, 133, "
       "141, 142, 143, 151, 152, 153, 181 or 182)"},
      {"FVD equal to FA", "<ns0:FVD>2027-06-02<", "<ns0:FVD>2025-06-02<", ""},
      {"FVD before FA", "<ns0:FVD>2027-06-02<", "<ns0:FVD>2025-06-01<", "FVD 2025-06-01 is before FA 2025-06-02"},
      {"NA not from DGI", "<ns0:NA>90250012345<", "<ns0:NA>12250012345<",
       "NA \"12250012345\" is not an 11-digit authorization number starting with 90"},
      {"empty CAEEspecial", "</ns0:FVD>", "</ns0:FVD><ns0:CAEEspecial/>",
       "it is a special CAE (CAEEspecial ), which tesk does not support yet"},
      {"field in another namespace", "<ns0:Serie>A</ns0:Serie>", "<Serie xmlns=\"urn:x\">A</Serie>",
       "Serie \"\" is not a series"},
      {"unknown element", "</ns0:FVD>", "</ns0:FVD><ns0:CausalCAEEsp>1</ns0:CausalCAEEsp>", ""},
  };
  // Cases with an empty problem must parse; the others must fail with exactly that one problem.
  for (const auto& c : cases) {
    auto got = ParseCAE(edited(c.from, c.to));
    if (c.problem.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // The message opens with NA as written, whatever it is.
    std::string na = c.name == "NA not from DGI" ? "12250012345" : "90250012345";
    EXPECT_EQ(got.error().message(), "CAE " + na + ": " + c.problem) << c.name;
  }
}

TEST(ParseCAE, NeverReadsOrExpandsEntities) {
  // An external entity naming a local file, and entities that would grow
  // without bound if expanded: either refused or read as nothing.
  const std::string doctypes[] = {
      "<!DOCTYPE CAE [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>",
      "<!DOCTYPE CAE SYSTEM \"file:///etc/hostname\">",
      "<!DOCTYPE CAE [<!ENTITY a \"2100000000\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY x \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>",
  };
  for (const std::string& doctype : doctypes) {
    // Each doctype goes right after the XML declaration, and RucE becomes a reference to entity x.
    std::string bytes = edited("?>\n", "?>\n" + doctype);
    bytes = std::string(base::ReplaceAll(bytes, "<ns0:RucE>210000000019<", "<ns0:RucE>&x;<"));
    auto got = ParseCAE(bytes);
    ASSERT_FALSE(got) << doctype;
    const std::string& msg = got.error().message();
    // Either the parser refuses the document, or &x; reads as nothing and RucE fails as empty;
    // nothing from the entity reaches the message.
    EXPECT_TRUE(msg.starts_with("not a CAE") ||
                msg.starts_with("CAE 90250012345: RucE \"\" is not a valid RUC: it must be 12 digits"))
        << msg;
    // A short message shows that the nested entities were not expanded into it.
    EXPECT_LT(msg.size(), 400u) << msg;
  }
}

TEST(CheckCAE, Cases) {
  const CAE good{.id = "12345678901", .type = ETicket, .series = "1A", .from = 7, .to = 7, .expires = "2026-12-31"};
  // The id need not begin with 90 here, and a range of a single number passes.
  EXPECT_TRUE(CheckCAE(good));

  CAE bad{.id = "9012345678", .type = Type(104), .series = "ABC", .from = 10, .to = 9, .expires = "31/12/2026"};
  auto got = CheckCAE(bad);
  ASSERT_FALSE(got);
  const ValidationError* v = AsValidationError(got.error());
  ASSERT_NE(v, nullptr);
  const std::vector<Problem> want = {
      {"id", "\"9012345678\" is not an 11-digit authorization number"},
      {"type",
       "104 is not a supported type (101, 102, 103, 111, 112, 113, 121, 122, 123, 124, 131, 132, 133, 141, "
       "142, 143, 151, 152, 153, 181 or 182)"},
      {"series", "\"ABC\" is not a series: one or two capital letters, or a digit and a letter"},
      {"from", "range 10 to 9 is not 1 ≤ from ≤ to ≤ 9999999"},
      {"expires", "\"31/12/2026\" is not a date AAAA-MM-DD"},
  };
  // Problems come in check order, one for each field.
  EXPECT_EQ(v->problems, want);

  struct Range {
    int64_t from, to;
    bool ok;
  };
  // From 0 fails, 1 to 9999999 passes, and a to of 10000000 fails.
  for (const Range& r : {Range{0, 5, false}, Range{1, 9999999, true}, Range{1, 10000000, false}}) {
    CAE c = good;
    c.from = r.from;
    c.to = r.to;
    EXPECT_EQ(CheckCAE(c).has_value(), r.ok) << r.from << " " << r.to;
  }
  CAE early = good;
  early.expires = "2011-09-30";
  // An expiry of 2011-09-30 is refused.
  EXPECT_FALSE(CheckCAE(early));

  // No CFE may be dated after DGI's schema's last day.
  CAE last = good;
  last.expires = "2050-12-31";
  EXPECT_TRUE(CheckCAE(last));
  CAE late = good;
  late.expires = "2051-01-01";
  auto refused = CheckCAE(late);
  ASSERT_FALSE(refused);
  ASSERT_NE(AsValidationError(refused.error()), nullptr);
  // Past 2050-12-31 the date still parses but is refused under expires, with dayFault's message.
  EXPECT_EQ(AsValidationError(refused.error())->problems,
            (std::vector<Problem>{{"expires", "\"2051-01-01\" must be on or before 2050-12-31"}}));
}

}  // namespace
}  // namespace tesk::cfe
