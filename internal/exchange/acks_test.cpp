/*
 * Tests the reading side of the receptor's answers. ReadAck parses a signed ACKSobre or ACKCFE
 * into an Ack. CheckAck adds the expected kind and a trust check of the signer at a chosen time.
 * JudgeAck compares an Ack with the Sent record of the sobre it claims to answer. Most documents
 * come from BuildEnvelopeAck and BuildCFEAck, or from hand-written XML signed with SignResponse,
 * so reading is checked against the writer's real output. One case is signed by the external
 * xmlsec1 tool instead.
 */
#include "internal/exchange/acks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/exchange/answers.hpp"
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

// The builders write both received_at and signed_at from this instant. It has no fraction of a
// second, so Tmst, which keeps whole seconds, reads back equal to it.
const base::Time answered = base::FromCivil(2025, 6, 1, 12, 0, 0, 0, 0);

// The default credentials are the receptor's, so the embedded certificate matches receiver_ruc.
// EXPECT_TRUE does not stop the test, and value_or returns an empty string that ReadAck then
// refuses visibly.
std::string envelopeAnswer(std::vector<Rejection> rejections, const sign::Credentials& creds = CredsOf(kReceiver)) {
  EnvelopeAck a{.receiver_ruc = kReceiver, .issuer_ruc = kIssuer, .response_id = 3, .received_at = answered,
                .issuer_id = 42, .receiver_id = 7, .cfe_count = 2, .rejections = std::move(rejections),
                .signed_at = answered, .file_name = "Sob_219999990016_20250601_42.xml"};
  auto doc = BuildEnvelopeAck(a, creds);
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return doc.value_or("");
}

// A hand-written answer signed by the receptor.
std::string signedAnswer(const std::string& unsigned_) {
  auto doc = sign::SignResponse(unsigned_, CredsOf(kReceiver));
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return doc.value_or("");
}

// The carátula is malformed on purpose: the receptor's RUC is padded with blanks, IDReceptor is
// not a number and Tmst is not a time. There is no NomArch or count either. Cases below splice it
// under either root and patch single values with ReplaceAll.
const std::string caratula =
    "<Caratula><RUCReceptor> 210000000019 </RUCReceptor><RUCEmisor>219999990016</RUCEmisor>"
    "<IDRespuesta>3</IDRespuesta><IDEmisor>42</IDEmisor><IDReceptor>x</IDReceptor><Tmst>not a time</Tmst></Caratula>";
// Both roots carry the namespace and version that answer() in answers.cpp writes.
const std::string sobreRoot = "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">";
const std::string cfeRoot = "<ACKCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">";

TEST(ReadAck, ReadsBothAnswersAndTheirSigner) {
  // One rejection makes the builder write Estado BS. The rejection is read back as code, the gloss
  // the builder wrote and the caller's detail.
  auto ack = ReadAck(envelopeAnswer({EnvelopeRejection("S05", "the carátula says 3 and the sobre has 2")}));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->kind, "envelope_ack");
  EXPECT_EQ(ack->receiver_ruc, kReceiver);
  EXPECT_EQ(ack->issuer_ruc, kIssuer);
  EXPECT_EQ(ack->response_id, 3);
  EXPECT_EQ(ack->issuer_id, 42);
  EXPECT_EQ(ack->receiver_id, 7);
  EXPECT_EQ(ack->signed_at, answered);
  EXPECT_EQ(ack->status, "BS");
  EXPECT_EQ(ack->rejections, (std::vector<Rejection>{{"S05", "No coinciden cantidad CFE de carátula y contenido",
                                                      "the carátula says 3 and the sobre has 2"}}));
  EXPECT_THAT(ack->cfes, IsEmpty());
  ASSERT_TRUE(ack->signer.has_value());
  // The signer is the certificate carried inside the signature, compared with the receptor's by
  // its DER bytes.
  EXPECT_EQ(ack->signer->DER(), CredsOf(kReceiver).Certificate().DER());

  // The second answer names no type, series or number and holds one commercial rejection, so it is
  // written as BE with only Nro_ordinal.
  CFEAck c{.receiver_ruc = kReceiver, .issuer_ruc = kIssuer, .response_id = 4, .received_at = answered,
           .issuer_id = 42, .receiver_id = 7, .cfe_count = 2,
           .answers = {{.ordinal = 1, .type = cfe::EFactura, .series = "A", .number = 9},
                       {.ordinal = 2, .rejections = {*CommercialRejection("E23", "no llegó")}}},
           .signed_at = answered, .file_name = "x.xml"};
  auto doc = BuildCFEAck(c, CredsOf(kReceiver));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ack = ReadAck(*doc);
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->kind, "cfe_ack");
  // An ACKCFE has no sobre-level Estado, so status and rejections stay empty and each CFE's state
  // is in cfes.
  EXPECT_EQ(ack->status, "");
  EXPECT_THAT(ack->rejections, IsEmpty());
  ASSERT_EQ(ack->cfes.size(), 2u);
  EXPECT_EQ(ack->cfes[0].ordinal, 1);
  EXPECT_EQ(ack->cfes[0].type, cfe::EFactura);
  EXPECT_EQ(ack->cfes[0].series, "A");
  EXPECT_EQ(ack->cfes[0].number, 9);
  EXPECT_EQ(ack->cfes[0].status, "AE");
  // BuildCFEAck omits TipoCFE when the type code is 0, so the missing element reads back as
  // Type(0).
  EXPECT_EQ(ack->cfes[1].type, cfe::Type(0));
  EXPECT_EQ(ack->cfes[1].status, "BE");
  EXPECT_EQ(ack->cfes[1].rejections,
            (std::vector<Rejection>{{"E23", "Contraprestación no recibida", "no llegó"}}));

  // Blanks around the values, a number that is none and a time that is
  // none read as trimmed text, 0 and absent.
  ack = ReadAck(signedAnswer(sobreRoot + caratula + "<Detalle><Estado>\n BS </Estado></Detalle></ACKSobre>"));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->status, "BS");
  EXPECT_EQ(ack->receiver_ruc, kReceiver);
  EXPECT_EQ(ack->receiver_id, 0);
  EXPECT_FALSE(ack->signed_at.has_value());
  // With no readable Tmst, CertificateTime falls back to the time it is given.
  EXPECT_EQ(ack->CertificateTime(answered), answered);
}

TEST(ReadAck, ReadsAnAnswerInAnotherNamespace) {
  // xmlsec1 signs the template, so that DGI's namespace is nowhere.
  const std::string tmpl =
      "<a:ACKSobre xmlns:a=\"urn:elsewhere\" version=\"1.0\">" + caratula +
      "<Detalle><Estado>AS</Estado></Detalle>"
      "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
      "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/><Reference URI=\"\"><Transforms>"
      "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>"
      "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/></Reference></SignedInfo>"
      "<SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo></Signature></a:ACKSobre>";
  const std::string out = st::TempFile("signed.xml", "");
  // xmlsec1 gets the private key and the receptor's certificate as one comma-joined --privkey-pem
  // argument and fills the template's empty DigestValue, SignatureValue and X509Certificate.
  auto r = st::Run("xmlsec1 --sign --privkey-pem " + st::KeyPEM(st::F().ownKey.get()) + "," +
                   st::CertPEM(CredsOf(kReceiver).Certificate()) + " --output " + out + " " +
                   st::TempFile("tmpl.xml", tmpl));
  ASSERT_EQ(r.status, 0) << r.output;
  // The root is a:ACKSobre in another namespace, yet the test expects it read as an envelope_ack.
  // The root's local name decides the kind.
  auto ack = ReadAck(st::ReadFile(out));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->kind, "envelope_ack");
  EXPECT_EQ(ack->status, "AS");
  EXPECT_EQ(ack->issuer_id, 42);
}

TEST(ReadAck, RefusesWhatIsNoAnswerOfOurs) {
  // Three cases share this message: IDEmisor absent, IDEmisor " 0 " (trimmed to 0, which counts as
  // absent) and RUCEmisor emptied.
  const std::string whose =
      "the answer does not say whose sobre it answers: RUCReceptor, RUCEmisor and IDEmisor are required";
  struct Case {
    std::string name, doc, err;
  };
  // Several of these documents are unsigned but still fail on a field (Estado, ACKCFE_Det, whose
  // sobre), not on the signature. Only the "unsigned" case, whose fields are all valid, reaches
  // the signature error. So field checks come before verification. The "changed after signing"
  // case edits IDReceptor from 7 to 8 in a genuinely signed answer. "over 8 MiB" appends
  // maxAckSize spaces to a valid answer, so the size alone is refused.
  const std::vector<Case> cases = {
      {"not XML", "ACKSobre", "not XML: "},
      {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ACKSobre/>", "not XML: "},
      {"another root", "<ns:Answer xmlns:ns=\"urn:x\"/>", "<Answer> is not an ACKSobre or an ACKCFE"},
      {"no IDEmisor", sobreRoot + base::ReplaceAll(caratula, "<IDEmisor>42</IDEmisor>", "") + "</ACKSobre>", whose},
      {"IDEmisor 0", sobreRoot + base::ReplaceAll(caratula, ">42<", "> 0 <") + "</ACKSobre>", whose},
      {"no RUCEmisor", cfeRoot + base::ReplaceAll(caratula, "219999990016", "") + "</ACKCFE>", whose},
      {"Estado out of the table",
       sobreRoot + caratula + "<Detalle><Estado>AE</Estado></Detalle></ACKSobre>",
       "the ACKSobre's Estado is \"AE\", neither AS nor BS"},
      {"no Estado", sobreRoot + caratula + "</ACKSobre>", "the ACKSobre's Estado is \"\", neither AS nor BS"},
      {"no ACKCFE_Det", cfeRoot + caratula + "</ACKCFE>", "the ACKCFE answers no CFE"},
      {"Estado of a CFE out of the table",
       cfeRoot + caratula +
           "<ACKCFE_Det><Nro_ordinal>1</Nro_ordinal><Estado>AE</Estado></ACKCFE_Det>"
           "<ACKCFE_Det><Nro_ordinal>2</Nro_ordinal><Estado>CE</Estado></ACKCFE_Det></ACKCFE>",
       "the ACKCFE answers CFE 2 with Estado \"CE\", neither AE nor BE"},
      {"unsigned", sobreRoot + caratula + "<Detalle><Estado>AS</Estado></Detalle></ACKSobre>",
       std::string(sign::ErrBadSignature.text())},
      {"changed after signing",
       base::ReplaceAll(envelopeAnswer({}), "<IDReceptor>7<", "<IDReceptor>8<"),
       std::string(sign::ErrBadSignature.text())},
      {"a DOCTYPE", "<!DOCTYPE ACKSobre [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" + sobreRoot + caratula +
       "</ACKSobre>", "not XML: the document declares a DOCTYPE"},
      {"150,000 attributes", "<ACKSobre" + [] {
         // Builds 150,000 empty attributes on one element, far past the parser's limit of 256
         // named in the expected error.
         std::string a;
         for (int i = 0; i < 150000; i++) a += " a" + std::to_string(i) + "=\"\"";
         return a;
       }() + "/>", "not XML: line 1: an element has more than 256 attributes"},
      {"over 8 MiB", envelopeAnswer({}) + std::string(maxAckSize, ' '), "the answer is larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ReadAck(c.doc);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Parser errors end in ": " followed by the parser's own detail, and the bad-signature text
    // may be followed by a cause. Those are matched by prefix, and every other message exactly.
    if (c.err.ends_with(": ") || c.err == sign::ErrBadSignature.text()) {
      EXPECT_THAT(got.error().message(), StartsWith(c.err)) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(CheckAck, RefusesTheWrongKindAndAnUntrustedSigner) {
  // 2030 lies inside the certificate's validity, so only trust decides the cases below.
  const base::Time now = base::FromCivil(2030, 1, 1, 0, 0, 0, 0, 0);
  // This verifier trusts only the receptor's certificate. The one built later trusts only the
  // emisor's, so the same signature becomes untrusted.
  auto trusting = pki::NewVerifier(PoolOf(CredsOf(kReceiver).Certificate()));
  const std::string doc = envelopeAnswer({});

  // An empty kind accepts either answer. "envelope_ack" must match what the document is.
  for (std::string_view kind : {"", "envelope_ack"}) {
    auto got = CheckAck(base::Context::Background(), doc, kind, *trusting, now);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->refusal, "");
    ASSERT_TRUE(got->ack.has_value());
    EXPECT_EQ(got->ack->issuer_id, 42);
  }

  // A wrong kind is a refusal inside a successful result, not an error, and no Ack is returned
  // with it.
  auto got = CheckAck(base::Context::Background(), doc, "cfe_ack", *trusting, now);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->refusal, "a cfe_ack was expected, and this is a envelope_ack");
  EXPECT_FALSE(got->ack.has_value());

  // An unreadable document is reported the same way, with ReadAck's message as the refusal.
  got = CheckAck(base::Context::Background(), "<Nope/>", "", *trusting, now);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->refusal, "<Nope> is not an ACKSobre or an ACKCFE");
  EXPECT_FALSE(got->ack.has_value());

  auto other = pki::NewVerifier(PoolOf(CredsOf(kIssuer).Certificate()));
  got = CheckAck(base::Context::Background(), doc, "", *other, now);
  ASSERT_TRUE(got.has_value());
  // The refusal starts with its own lead and then the verifier's untrusted error. Further text may
  // follow, so only the prefix is compared.
  EXPECT_THAT(got->refusal, StartsWith("the certificate that signed the answer is not valid: " +
                                       std::string(pki::ErrUntrusted.text())));
  ASSERT_TRUE(got->ack.has_value());  // to tell who sent it
  EXPECT_EQ(got->ack->receiver_ruc, kReceiver);

  // Unlike every refusal above, a cancelled context fails the call itself with ErrCanceled. This
  // holds even with the untrusting verifier.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto ended = CheckAck(ctx, doc, "", *other, now);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled)) << ended.error().message();
}

TEST(CheckAck, JudgesTheSignerAtATimeWeVouchFor) {
  // The certificate is valid from 2020-01-01 to 2040-01-01. The answer's
  // Tmst counts only from 30 days before its receipt to 5 minutes after;
  // otherwise the signer is judged at the receipt.
  auto trusting = pki::NewVerifier(PoolOf(CredsOf(kReceiver).Certificate()));
  // Builds a UTC instant with no fraction and no offset.
  auto at = [](int y, int mo, int d, int h, int mi, int s) { return base::FromCivil(y, mo, d, h, mi, s, 0, 0); };
  struct Case {
    const char* name;
    std::string tmst;
    base::Time received;
    bool trusted;
  };
  // Worked bounds: 3 December 00:00 to 2 January 00:00 is exactly 30 days and still counts, and
  // one second earlier does not. 00:03:00 on 1 January 2020 is 5 minutes after a receipt at 23:58
  // the day before and counts. At 00:03:01 the receipt, which falls before the validity, is used
  // instead, so the signer is refused. In the first case, 09:00 at -03:00 is 12:00 UTC, nine and a
  // half days before the receipt.
  const std::vector<Case> cases = {
      {"signed 10 days before the receipt, inside the validity", "2039-12-25T09:00:00-03:00",
       at(2040, 1, 4, 0, 0, 0), true},
      {"backdated into the validity, received a year after it ended", "2025-06-01T09:00:00-03:00",
       at(2041, 1, 1, 0, 0, 0), false},
      {"exactly 30 days before", "2039-12-03T00:00:00Z", at(2040, 1, 2, 0, 0, 0), true},
      {"a second more", "2039-12-02T23:59:59Z", at(2040, 1, 2, 0, 0, 0), false},
      {"5 minutes ahead of the receipt", "2020-01-01T00:03:00Z", at(2019, 12, 31, 23, 58, 0), true},
      {"a second more ahead", "2020-01-01T00:03:01Z", at(2019, 12, 31, 23, 58, 0), false},
      {"no time, received after the validity", "not a time", at(2045, 1, 1, 0, 0, 0), false},
      {"no time, received inside it", "not a time", at(2030, 1, 1, 0, 0, 0), true},
  };
  for (const auto& c : cases) {
    // Only the Tmst text changes between cases, and the receptor signs each document afresh.
    const std::string doc = signedAnswer(sobreRoot + base::ReplaceAll(caratula, "not a time", c.tmst) +
                                         "<Detalle><Estado>AS</Estado></Detalle></ACKSobre>");
    auto got = CheckAck(base::Context::Background(), doc, "envelope_ack", *trusting, c.received);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // An empty refusal means the signer was trusted at whichever time applied.
    EXPECT_EQ(got->refusal.empty(), c.trusted) << c.name << ": " << got->refusal;
  }
}

TEST(JudgeAck, FitsOnlyTheSobreItAnswers) {
  const Sent sent{.id = 42,
                  .receiver_ruc = kReceiver,
                  .cfes = {{.type = cfe::EFactura, .series = "A", .number = 1},
                           {.type = cfe::EFactura, .series = "A", .number = 2}}};
  // CFE 2 names no type, series or number and still fits. The "another type" case shows that once
  // a type is given, its series and number are compared too, and they print as 101 -0.
  const Ack base{.kind = "cfe_ack",
                 .receiver_ruc = kReceiver,
                 .issuer_ruc = kIssuer,
                 .issuer_id = 42,
                 .cfes = {{.ordinal = 1, .type = cfe::EFactura, .series = "A", .number = 1, .status = "AE"},
                          {.ordinal = 2, .status = "BE"}},
                 .signer = CredsOf(kReceiver).Certificate()};
  // Copies the fitting Ack and applies one change, so each case differs from base in a single
  // field.
  auto with = [&](auto change) {
    Ack a = base;
    change(a);
    return a;
  };
  // Replaces the answered CFE with bare AE entries at the given ordinals. They carry no type, so
  // only the ordinal checks apply.
  auto ordinals = [&](std::vector<int64_t> ords) {
    return with([&](Ack& a) {
      a.cfes.clear();
      for (int64_t o : ords) a.cfes.push_back({.ordinal = o, .status = "AE"});
    });
  };
  struct Case {
    std::string name;
    Ack ack;
    const Sent* sent;
    std::string want;
  };
  // JudgeAck returns an empty string when the answer fits, else one message for the first
  // mismatch. A null Sent means no sobre of ours has that number. A missing signer is reported
  // like a certificate naming no RUC. Ordinals count from 1, so 0 is out of range, just like 3 of
  // 2.
  const std::vector<Case> cases = {
      {"fits", base, &sent, ""},
      {"an ACKSobre", with([](Ack& a) { a.cfes.clear(); }), &sent, ""},
      {"another emisor's sobre", with([](Ack& a) { a.issuer_ruc = "211111110015"; }), &sent,
       "the answer is about a sobre of RUC 211111110015, and this is 219999990016's"},
      {"no such sobre", base, nullptr, "RUC 219999990016 sent no sobre numbered 42"},
      {"another receptor", with([](Ack& a) { a.receiver_ruc = "212222220011"; }), &sent,
       "sobre 42 went to RUC 210000000019, and the answer comes from 212222220011"},
      {"signed by another company", with([](Ack& a) { a.signer = CredsOf("212222220011").Certificate(); }), &sent,
       "the answer of RUC 210000000019 is signed with RUC 212222220011's certificate"},
      {"signed with a certificate that names no RUC", with([](Ack& a) { a.signer = CertNaming(""); }), &sent,
       "the answer of RUC 210000000019 is signed with a certificate that names no RUC"},
      {"unsigned", with([](Ack& a) { a.signer.reset(); }), &sent,
       "the answer of RUC 210000000019 is signed with a certificate that names no RUC"},
      {"CFE 1 twice", ordinals({1, 1}), &sent, "the answer answers CFE 1 of sobre 42 twice"},
      {"CFE 3 of 2", ordinals({2, 3}), &sent, "sobre 42 has 2 CFE, and the answer is about CFE 3"},
      {"CFE 0", ordinals({0}), &sent, "sobre 42 has 2 CFE, and the answer is about CFE 0"},
      {"another number", with([](Ack& a) { a.cfes[0].number = 9; }), &sent,
       "CFE 1 of sobre 42 is 111 A-1, and the answer names 111 A-9"},
      {"another type", with([](Ack& a) { a.cfes[1].type = cfe::ETicket; }), &sent,
       "CFE 2 of sobre 42 is 111 A-2, and the answer names 101 -0"},
      {"another series", with([](Ack& a) { a.cfes[0].series = "B"; }), &sent,
       "CFE 1 of sobre 42 is 111 A-1, and the answer names 111 B-1"},
  };
  for (const auto& c : cases) {
    // kIssuer is our own RUC, checked against the answer's issuer_ruc.
    EXPECT_EQ(JudgeAck(c.ack, kIssuer, c.sent), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tesk::exchange
