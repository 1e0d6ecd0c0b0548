/*
 * Tests for opening, judging and checking received sobres, built on sobres and credentials from
 * exchange::testing. OpenEnvelope cases cover the carátula and CFE fields, the size limit, the S01
 * refusals and CFE that depend on the root's namespace. JudgeEnvelope cases feed opened or
 * hand-altered envelopes plus Findings and check the fixed order of the S codes. CheckEnvelopeTest
 * shares one real schema validator across the suite, created in SetUpTestSuite and closed in
 * TearDownTestSuite. It exercises the whole path with verifiers that trust or distrust the issuer,
 * including the PKI being unreachable and a cancelled context.
 */
#include "internal/exchange/received.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::exchange {
namespace {

using namespace exchange::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace st = sign::testing;

// An e-Ticket to a receptor named by a cédula.
std::string ticketToCI(int64_t number) {
  // Picks the named sample out of the representative sales. If it is missing, the loop ends and
  // the helper returns "".
  for (auto& [name, d] : cfe::samples::RepresentativeSales()) {
    if (name != "e-Ticket with prices including VAT") continue;
    d.number = number;
    // Signing time is fixed by the sample, so the factura's signed_at is a known value in the
    // tests.
    auto built = cfe::Build(d, cfe::samples::Emisor(), {.signed_at = cfe::samples::SignedAt()});
    EXPECT_TRUE(built.has_value());
    return *sign::SignCFE(built->xml, CredsOf(kIssuer));
  }
  return "";
}

// The three CFE of the usual sobre: a ticket, a factura to the receptor
// with an adenda, a ticket to a cédula.
const std::string& usualSobre() {
  // Built once and shared by every test. The adenda holds <, > and &, so the tests can see them
  // escaped in the stored bytes.
  static const std::string s =
      Sobre({{SignedTicket(1), ""}, {SignedFactura(2), "Orden 5 <urgente> & más"}, {ticketToCI(3), ""}});
  return s;
}

// Reduces rejections to their codes, so a test can compare the order of codes alone.
std::vector<std::string> codes(const std::vector<Rejection>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.code);
  return out;
}

// Opens the usual sobre and checks each carátula field, then each field of the factura, the second
// CFE.
TEST(OpenEnvelope, ReadsTheCaratulaAndEachCFE) {
  auto [env, rejections] = OpenEnvelope(usualSobre());
  ASSERT_THAT(rejections, IsEmpty());
  EXPECT_EQ(env.receiver_ruc, kReceiver);
  EXPECT_EQ(env.issuer_ruc, kIssuer);
  EXPECT_EQ(env.issuer_id, 42);
  EXPECT_EQ(env.cfe_count, 3);
  EXPECT_EQ(env.created_at, Created());
  ASSERT_TRUE(env.certificate.has_value());
  EXPECT_EQ(env.certificate->DER(), CredsOf(kIssuer).Certificate().DER());
  ASSERT_EQ(env.cfes.size(), 3u);

  const Received& factura = env.cfes[1];
  EXPECT_EQ(factura.ordinal, 2);
  ASSERT_TRUE(factura.xml.has_value());
  // The cut-out factura must verify on its own against the issuer's certificate.
  EXPECT_TRUE(sign::VerifyEnveloped(*factura.xml, CredsOf(kIssuer).Certificate()).has_value());
  EXPECT_EQ(factura.adenda, "<Adenda>Orden 5 &lt;urgente&gt; &amp; más</Adenda>");
  EXPECT_EQ(factura.type, cfe::EFactura);
  EXPECT_EQ(factura.series, "A");
  EXPECT_EQ(factura.number, 2);
  EXPECT_EQ(factura.issue_date, "2026-03-01");
  EXPECT_EQ(factura.signed_at, base::FromCivil(2026, 3, 1, 14, 5, 9, 0, 0));
  EXPECT_EQ(factura.issuer_ruc, kIssuer);
  EXPECT_EQ(factura.issuer_name, "Ejemplo S.A.");
  EXPECT_EQ(factura.receiver_ruc, kReceiver);
  EXPECT_EQ(factura.currency, "USD");
  EXPECT_FALSE(factura.total.empty());

  EXPECT_FALSE(env.cfes[0].adenda.has_value());
  EXPECT_EQ(env.cfes[0].receiver_ruc, "");
  // The third CFE's receptor is a cédula, so its receiver_ruc stays empty.
  EXPECT_EQ(env.cfes[2].receiver_ruc, "");  // a cédula is no RUC
  EXPECT_EQ(env.cfes[2].ordinal, 3);

  // Found correct, a sobre is received.
  EXPECT_THAT(JudgeEnvelope(env, kReceiver, {.partner_envelope = true}), IsEmpty());
}

// Each case either opens (empty code, three CFE) or yields exactly one rejection with an empty
// envelope.
TEST(OpenEnvelope, RefusesWhatCannotBeOpenedWithOneRejection) {
  const std::string good = usualSobre();
  // Everything after the XML declaration, so cases can prepend a declaration of their own.
  const std::string body = good.substr(good.find("?>") + 2);
  // Pads with spaces to exactly MaxBytesReceived bytes; one more space yields S07 with 2097153, 2
  // MiB plus 1, in its detail.
  std::string maxSize = good + std::string(envelope::MaxBytesReceived - good.size(), ' ');
  struct Case {
    std::string name, data, code, detail;  // code "" when the sobre opens
  };
  const std::vector<Case> cases = {
      {"exactly 2 MiB", maxSize, "", ""},
      {"one byte more", maxSize + " ", "S07", "2097153 bytes, more than 2 MiB"},
      {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body, "S01",
       "the sobre declares ISO-8859-1; DGI documents are UTF-8"},
      {"declared utf-8 in lower case", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body, "", ""},
      {"a DOCTYPE", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + body, "S01", "a sobre must not have a DOCTYPE"},
      {"no Caratula under the root", "<EnvioCFE_entreEmpresas><x><Caratula/></x></EnvioCFE_entreEmpresas>", "S01",
       "the sobre has no Caratula"},
      {"an end tag too many", "<a><Caratula/></a></a>", "S01", "not well-formed XML: unexpected end element </a>"},
  };
  for (const auto& c : cases) {
    auto [env, rejections] = OpenEnvelope(c.data);
    if (c.code.empty()) {
      EXPECT_THAT(rejections, IsEmpty()) << c.name;
      EXPECT_EQ(env.cfes.size(), 3u) << c.name;
      continue;
    }
    ASSERT_EQ(rejections.size(), 1u) << c.name;
    EXPECT_EQ(rejections[0].code, c.code) << c.name;
    EXPECT_EQ(rejections[0].detail, c.detail) << c.name;
    // A refused sobre must leave the envelope empty: no CFE and no carátula field.
    EXPECT_TRUE(env.cfes.empty() && env.issuer_ruc.empty()) << c.name;
  }
  // Cut inside a tag; elements left open at the end are the schema's to
  // find.
  auto [env, rejections] = OpenEnvelope(good.substr(0, good.rfind("</CFE_Adenda>") + 5));
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0].description, "Formato del archivo no es el indicado");
  EXPECT_THAT(rejections[0].detail, StartsWith("not well-formed XML: line "));
}

// The sobre with the DGI namespace declared only on its root: each CFE
// relies on it.
TEST(OpenEnvelope, MakesACFEThatReliesOnTheRootsNamespaceStandalone) {
  // Strips the DGI namespace from every CFE start tag and leaves it only on the root.
  const std::string decl = " xmlns=\"http://cfe.dgi.gub.uy\"";
  std::string sobre = usualSobre();
  const size_t root = sobre.find("<EnvioCFE_entreEmpresas");
  // Works on the text after the root's '<', so the root's own declaration is untouched.
  std::string rest = base::ReplaceAll(sobre.substr(root + 1), "<CFE" + decl, "<CFE");
  sobre = sobre.substr(0, root + 1) + rest;
  ASSERT_EQ(sobre.find("<CFE" + decl), std::string::npos);

  auto [env, rejections] = OpenEnvelope(sobre);
  ASSERT_THAT(rejections, IsEmpty());
  ASSERT_EQ(env.cfes.size(), 3u);
  ASSERT_TRUE(env.cfes[0].xml.has_value());
  // readCFE put the namespace back on the cut-out CFE, and the judge then finds nothing wrong.
  EXPECT_THAT(*env.cfes[0].xml, StartsWith("<CFE" + decl + " version=\"1.0\">"));
  EXPECT_EQ(env.cfes[1].number, 2);
  EXPECT_THAT(JudgeEnvelope(env, kReceiver, {.partner_envelope = true}), IsEmpty());
}

// Alters a good envelope in several ways at once to fix the order in which the codes come out.
TEST(JudgeEnvelope, GivesDGIsReasonsInTheirFixedOrder) {
  auto [env, rejections] = OpenEnvelope(usualSobre());
  ASSERT_THAT(rejections, IsEmpty());

  // Not a sobre between emisores: S01 alone, whatever else is wrong.
  auto got = JudgeEnvelope(env, "211111110015", {.partner_envelope = false, .schema_violation = "line 1, x: y"});
  EXPECT_EQ(got, (std::vector<Rejection>{{"S01", "Formato del archivo no es el indicado", "not an EnvioCFE_entreEmpresas"}}));

  // Four defects at once: a count of 4, a certificate of another RUC, the first CFE unreadable,
  // and the second CFE's issuer and receptor changed.
  Envelope bad = env;
  bad.cfe_count = 4;
  bad.certificate = CredsOf("211111110015").Certificate();
  bad.cfes[0].xml.reset();
  bad.cfes[1].issuer_ruc = "212222220011";
  bad.cfes[1].receiver_ruc = "213333330018";
  // Receiver 214444440014 is not the carátula's, which gives the first S02.
  got = JudgeEnvelope(bad, "214444440014",
                      {.partner_envelope = true, .schema_violation = "line 3, CantCFE: bad", .untrusted = "expired"});
  // CFE 1 gets no signature check, having no xml. CFE 2 and 3 fail theirs because the carátula now
  // holds another RUC's certificate.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"S04", "line 3, CantCFE: bad"},
      {"S02", "the sobre is for RUC 210000000019, and this is 214444440014's address"},
      {"S05", "the carátula says 4 and the sobre has 3"},
      {"S03", "expired"},
      {"S02", "the certificate is RUC 211111110015's and the sobre is from 219999990016"},
      {"S06", "CFE 1 cannot be read on its own"},
      {"S06", "CFE 2: "},  // signed under another certificate: the verifier's text follows
      {"S02", "CFE 2 is from RUC 212222220011 and the sobre from 219999990016"},
      {"S02", "CFE 2 is for RUC 213333330018"},
      {"S06", "CFE 3: "},
  };
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(codes(got));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].code, want[i].first) << i;
    // A detail ending in ": " is compared as a prefix, since the verifier's text follows it.
    if (want[i].second.ends_with(": ")) {
      EXPECT_THAT(got[i].detail, StartsWith(want[i].second)) << i;
    } else {
      EXPECT_EQ(got[i].detail, want[i].second) << i;
    }
  }
  EXPECT_EQ(got[3].description, "Certificado electrónico no es válido");
}

// Covers how the carátula's certificate is read and what the judge does when it is unusable or
// names no company.
TEST(JudgeEnvelope, TheCaratulasCertificate) {
  std::string sobre = usualSobre();
  const std::string b64 = base::EncodeBase64(CredsOf(kIssuer).Certificate().DER());
  auto judge = [](const std::string& data) {
    auto [env, rejections] = OpenEnvelope(data);
    EXPECT_THAT(rejections, IsEmpty());
    return JudgeEnvelope(env, kReceiver, {.partner_envelope = true});
  };
  // Broken into lines with blanks, it still reads.
  std::string wrapped;
  // Splits the base64 into 64-character lines separated by CR, LF, tab and blank, all of which
  // readCaratula strips.
  for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n\t ";
  EXPECT_THAT(judge(base::ReplaceAll(sobre, b64, wrapped)), IsEmpty());

  // Not a certificate: S03, and no CFE signature is checked.
  auto got = judge(base::ReplaceAll(sobre, b64, "bm90IGEgY2VydA=="));
  EXPECT_EQ(got, (std::vector<Rejection>{{"S03", "Certificado electrónico no es válido",
                                          "the carátula's X509Certificate is not a certificate"}}));
  got = judge(base::ReplaceAll(sobre, b64, "%%%"));
  EXPECT_EQ(codes(got), std::vector<std::string>{"S03"});

  // A certificate that names no company speaks for nobody.
  auto [env, rejections] = OpenEnvelope(Sobre({{SignedTicket(1, st::Own()), ""}}, st::Own()));
  ASSERT_THAT(rejections, IsEmpty());
  got = JudgeEnvelope(env, kReceiver, {.partner_envelope = true});
  EXPECT_EQ(got, (std::vector<Rejection>{{"S02", "No coincide RUC de Sobre, Certificado, envío o CFE",
                                          "the certificate names no RUC"}}));
}

TEST(JudgeEnvelope, CountAndCFEThatCannotBeRead) {
  // The carátula claims 4 CFE while the sobre holds 3.
  std::string sobre = base::ReplaceAll(usualSobre(), "<CantCFE>3</CantCFE>", "<CantCFE>4</CantCFE>");
  auto [env, rejections] = OpenEnvelope(sobre);
  ASSERT_THAT(rejections, IsEmpty());
  EXPECT_EQ(JudgeEnvelope(env, kReceiver, {.partner_envelope = true}),
            (std::vector<Rejection>{{"S05", "No coinciden cantidad CFE de carátula y contenido",
                                     "the carátula says 4 and the sobre has 3"}}));

  // Two CFE_Adenda, the first without its CFE, and a count of 3.
  const std::string one = Sobre({{SignedTicket(1), ""}});
  const size_t at = one.find("<CFE_Adenda>");
  // Puts a CFE_Adenda holding only an Adenda before the real one and sets the count to 3, giving
  // two parts.
  sobre = base::ReplaceAll(one.substr(0, at) + "<CFE_Adenda><Adenda>x</Adenda></CFE_Adenda>" + one.substr(at),
                           "<CantCFE>1</CantCFE>", "<CantCFE>3</CantCFE>");
  auto [env2, rejections2] = OpenEnvelope(sobre);
  ASSERT_THAT(rejections2, IsEmpty());
  ASSERT_EQ(env2.cfes.size(), 2u);
  EXPECT_EQ(env2.cfes[0].adenda, "<Adenda>x</Adenda>");
  auto got = JudgeEnvelope(env2, kReceiver, {.partner_envelope = true});
  // S05 comes before the S06 for the first part, which has an adenda but no CFE.
  ASSERT_EQ(codes(got), (std::vector<std::string>{"S05", "S06"}));
  EXPECT_EQ(got[0].detail, "the carátula says 3 and the sobre has 2");
  EXPECT_EQ(got[1].detail, "CFE 1 cannot be read on its own");
}

TEST(EnvelopeRejection, CutsALongDetailTo500Characters) {
  const std::string long600 = [] {
    std::string s;
    // Each "é" is two bytes in UTF-8, so the string is 600 characters and 1200 bytes.
    for (int i = 0; i < 600; ++i) s += "é";
    return s;
  }();
  Rejection r = EnvelopeRejection("S04", long600);
  EXPECT_EQ(base::RuneCount(r.detail), 500u);
  // The cut keeps 497 characters, 994 bytes, then "..."; the first 1000 bytes are exactly 500
  // characters and are kept whole.
  EXPECT_EQ(r.detail, long600.substr(0, 497 * 2) + "...");
  EXPECT_EQ(EnvelopeRejection("S04", long600.substr(0, 1000)).detail, long600.substr(0, 1000));

  // A default envelope for receptor "" passes the receptor and count checks, so S04 comes first
  // and shows the same cut.
  Envelope env;
  auto got = JudgeEnvelope(env, "", {.partner_envelope = true, .schema_violation = long600});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].detail, r.detail);
}

// CheckEnvelope with the real schemas and a PKI of one trusted certificate.
class CheckEnvelopeTest : public ::testing::Test {
 protected:
  // One validator serves every test of the suite; it is allocated once and freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    auto v = xsd::NewValidator();
    ASSERT_TRUE(v.has_value()) << v.error().message();
    validator_ = new xsd::Validator(*v);
  }
  static void TearDownTestSuite() {
    (void)validator_->Close();
    delete validator_;
  }
  static base::Result<EnvelopeCheck> check(std::string_view data, pki::Verifier& verifier,
                                           const base::Context& ctx = base::Context::Background()) {
    // Every check is received at 2030-01-01, with no Fecha override.
    return CheckEnvelope(ctx, data, kReceiver, *validator_, verifier, base::FromCivil(2030, 1, 1, 0, 0, 0, 0, 0));
  }
  static xsd::Validator* validator_;
};
xsd::Validator* CheckEnvelopeTest::validator_ = nullptr;

TEST_F(CheckEnvelopeTest, ReceivesAGoodSobreAndJudgesTheRest) {
  auto trusting = pki::NewVerifier(PoolOf(CredsOf(kIssuer).Certificate()));
  auto got = check(usualSobre(), *trusting);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(got->rejections, IsEmpty());
  EXPECT_EQ(got->envelope.cfes.size(), 3u);

  // A schema violation is S04 with the line, the element and the message.
  got = check(base::ReplaceAll(usualSobre(), "<Idemisor>42</Idemisor>", "<Idemisor>x</Idemisor>"), *trusting);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(codes(got->rejections), std::vector<std::string>{"S04"});
  EXPECT_THAT(got->rejections[0].detail, StartsWith("line 2, Idemisor: "));
  EXPECT_EQ(got->envelope.issuer_id, 0);

  // Another PKI: S03 with the verifier's text.
  auto other = pki::NewVerifier(PoolOf(CredsOf("211111110015").Certificate()));
  got = check(usualSobre(), *other);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(codes(got->rejections), std::vector<std::string>{"S03"});
  EXPECT_THAT(got->rejections[0].detail, StartsWith(pki::ErrUntrusted.text()));

  // A sobre to DGI is no sobre between emisores, whatever else is wrong.
  envelope::Header h{.receiver_ruc = "214444440014", .issuer_ruc = kIssuer, .id = 1, .created = Created(),
                     .certificate = CredsOf(kIssuer).Certificate()};
  const std::vector<std::string> cfes = {SignedTicket(1)};
  auto toDGI = envelope::Build(h, cfes);
  ASSERT_TRUE(toDGI.has_value());
  // Only S01 comes out, because the verifier is not asked and nothing else is judged.
  got = check(*toDGI, *other);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->rejections, (std::vector<Rejection>{{"S01", "Formato del archivo no es el indicado",
                                                      "not an EnvioCFE_entreEmpresas"}}));

  // What cannot be opened is not validated.
  got = check("<?xml version=\"1.0\" encoding=\"latin1\"?><x/>", *other);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(codes(got->rejections), std::vector<std::string>{"S01"});
}

// The Fecha is used only within 30 days before receipt, and the certificate is valid until
// 2040-01-01. A 2024 Fecha received in 2041 is judged at 2041, giving S03. A Fecha of 2039-12-25
// received 2040-01-04 is judged at 2039-12-25, inside the validity.
TEST_F(CheckEnvelopeTest, JudgesTheCertificateAtATimeWeVouchFor) {
  // The certificate is valid until 2040-01-01; the sobre's Fecha counts only
  // within the 30 days before its receipt.
  auto trusting = pki::NewVerifier(PoolOf(CredsOf(kIssuer).Certificate()));
  const std::string created = "<Fecha>2024-05-02T10:15:00-03:00</Fecha>";
  ASSERT_NE(usualSobre().find(created), std::string::npos);
  struct {
    const char* name;
    std::string fecha;
    base::Time received;
    std::vector<std::string> codes;
  } cases[] = {
      {"backdated, received a year after the certificate ended", created,
       base::FromCivil(2041, 1, 1, 0, 0, 0, 0, 0), {"S03"}},
      {"dated 10 days before the receipt, inside the validity", "<Fecha>2039-12-25T10:15:00-03:00</Fecha>",
       base::FromCivil(2040, 1, 4, 0, 0, 0, 0, 0), {}},
  };
  for (const auto& c : cases) {
    auto got = CheckEnvelope(base::Context::Background(), base::ReplaceAll(usualSobre(), created, c.fecha),
                             kReceiver, *validator_, *trusting, c.received);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(codes(got->rejections), c.codes) << c.name;
  }
}

TEST_F(CheckEnvelopeTest, NoVerdictWhenThePKIIsUnreachableOrTheContextEnds) {
  // A certificate whose issuer must be fetched from an address that does
  // not answer.
  auto ca = CertIssuedBy(kIssuer, "http://127.0.0.1:1/ca.cer");
  const sign::Credentials creds = st::MakeCreds(st::F().ownKey.get(), ca.leaf);
  const std::string sobre = Sobre({{SignedTicket(1, creds), ""}}, creds);
  pki::Client client = pki::PublicClient();
  client.allow_address = nullptr;
  auto verifier = pki::NewVerifier(PoolOf(ca.root), client);
  auto got = check(sobre, *verifier);
  // An unreachable PKI is an error carrying ErrUnavailable, not an S03 rejection.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), pki::ErrUnavailable)) << got.error().message();

  base::Context ctx = base::Context::Background().WithCancel();
  // Cancelled before the call, so the check must end in ErrCanceled rather than a verdict.
  ctx.Cancel();
  got = check(usualSobre(), *verifier, ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
}

}  // namespace
}  // namespace tesk::exchange
