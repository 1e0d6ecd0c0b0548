/*
 * Tests the answer builders and the commercial checks in answers.cpp. It compares exact output
 * strings, validates the documents with Xmllint against the published schemas and verifies their
 * signatures with Xmlsec. The instants are chosen so that UTC and Montevideo fall on different
 * days or hours, which exposes the offset handling in Tmst, FecHRecibido and file names.
 */
#include "internal/exchange/answers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::exchange {
namespace {

using namespace exchange::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Gives an empty string on success, so error cases and success compare as one string.
std::string errorOf(const base::Result<std::string>& r) { return r ? "" : r.error().message(); }

// 2025-03-31 23:30 UTC: in Montevideo still the 31st, at 20:30.
const base::Time lateOnTheLastDay = base::FromCivil(2025, 3, 31, 23, 30, 0, 250'000'000, 0);

TEST(CommercialRejection, OnlyTheTablesCodesAsWritten) {
  struct Case {
    std::string code, detail, err;
  };
  const std::string quoteErr =
      " is not a reason a receptor may reject a CFE with; use E02 to E07, E10 to E12 or E20 to E26";
  // The case-sensitive "e05" and the padded " E05" fail, showing that the code is matched exactly
  // as written. "E01" with a 501-character detail reports the code, not the length.
  const std::vector<Case> cases = {
      {"E05", "", ""},
      {"E26", std::string(500, 'x'), ""},
      {"E05", std::string(499, 'x') + "ñ", ""},
      {"E05", std::string(501, 'x'), "the detail of a rejection has at most 500 characters"},
      {"e05", "", "\"e05\"" + quoteErr},
      {" E05", "", "\" E05\"" + quoteErr},
      {"E01", std::string(501, 'x'), "\"E01\"" + quoteErr},  // the code is checked first
      {"S01", "", "\"S01\"" + quoteErr},
  };
  for (const auto& c : cases) {
    auto got = CommercialRejection(c.code, c.detail);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.code << ": " << got.error().message();
      EXPECT_EQ(got->code, c.code);
      EXPECT_EQ(got->detail, c.detail);
    } else {
      ASSERT_FALSE(got.has_value()) << c.code;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // The description comes from the table even though the caller gave none.
  EXPECT_EQ(CommercialRejection("E21", "")->description, "Mercadería en mal estado");
}

TEST(CommercialAnswer, AcceptsWithoutReasonsRejectsWithOneToTen) {
  // The "made up" description must not survive. The expected result holds the table's gloss
  // instead.
  const Rejection e05{"E05", "made up", "falta el RUT"};
  const Rejection e21{"E21", "", ""};
  EXPECT_THAT(CommercialAnswer(true, {}).value(), IsEmpty());

  auto got = CommercialAnswer(false, {e21, e05});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Rejection>{{"E21", "Mercadería en mal estado", ""},
                                          {"E05", "No cumple validaciones de Formato comprobantes", "falta el RUT"}}));

  struct Case {
    bool accept;
    std::vector<Rejection> reasons;
    std::string err;
  };
  const std::vector<Case> cases = {
      {true, {e05}, "an acceptance has no reasons"},
      {false, {}, "a rejection has from 1 to 10 reasons, not 0"},
      {false, std::vector<Rejection>(11, e05), "a rejection has from 1 to 10 reasons, not 11"},
      {false, {e05, {"e21", "", ""}},
       "\"e21\" is not a reason a receptor may reject a CFE with; use E02 to E07, E10 to E12 or E20 to E26"},
  };
  for (const auto& c : cases) {
    auto r = CommercialAnswer(c.accept, c.reasons);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// The response id is larger than 32 bits, which shows it is written in full. signed_at one minute
// after receipt makes Tmst 20:31 while FecHRecibido stays 20:30.
EnvelopeAck envelopeAck(std::vector<Rejection> rejections) {
  return {.receiver_ruc = kReceiver,
          .issuer_ruc = kIssuer,
          .response_id = 9'999'999'999,
          .received_at = lateOnTheLastDay,
          .issuer_id = 42,
          .receiver_id = 7,
          .cfe_count = 3,
          .rejections = std::move(rejections),
          .signed_at = lateOnTheLastDay + std::chrono::minutes(1),
          .file_name = "Sob_219999990016_20240502_42_recibidos_ok.xml"};  // 45 characters
}

// Counts exact opening tags only, so "<MotivosRechazo>" does not also match "<MotivosRechazoCF>".
// Searching again from at + 1 finds every occurrence.
int count(std::string_view doc, std::string_view element) {
  int n = 0;
  const std::string open = "<" + std::string(element) + ">";
  for (size_t at = doc.find(open); at != std::string_view::npos; at = doc.find(open, at + 1)) ++n;
  return n;
}

TEST(BuildEnvelopeAck, OneSignedLineThatDGIsSchemaAndXmlsecAccept) {
  const sign::Credentials& creds = CredsOf(kReceiver);
  auto received = BuildEnvelopeAck(envelopeAck({}), creds);
  ASSERT_TRUE(received.has_value()) << errorOf(received);
  EXPECT_THAT(*received, StartsWith(
      "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCReceptor>210000000019</RUCReceptor>"
      "<RUCEmisor>219999990016</RUCEmisor><IDRespuesta>9999999999</IDRespuesta>"
      "<NomArch>Sob_219999990016_20240502_42_recibidos_o</NomArch>"
      "<FecHRecibido>2025-03-31T20:30:00-03:00</FecHRecibido><IDEmisor>42</IDEmisor><IDReceptor>7</IDReceptor>"
      "<CantidadCFE>3</CantidadCFE><Tmst>2025-03-31T20:31:00-03:00</Tmst></Caratula>"
      "<Detalle><Estado>AS</Estado></Detalle><Signature"));
  // No newline anywhere, the signature included.
  EXPECT_EQ(received->find('\n'), std::string::npos);

  std::vector<Rejection> many;
  // Odd i gives S02 and even i gives S06, so the first two reasons are S02 then S06. Reason 1 has
  // no detail, and reason 31 is past the limit of 30.
  for (int i = 1; i <= 31; ++i) {
    many.push_back(EnvelopeRejection(i % 2 ? "S02" : "S06", i == 1 ? "" : "motivo <" + std::to_string(i) + ">"));
  }
  auto rejected = BuildEnvelopeAck(envelopeAck(many), creds);
  ASSERT_TRUE(rejected.has_value()) << errorOf(rejected);
  EXPECT_EQ(count(*rejected, "MotivosRechazo"), 30);
  // One <Detalle> is the ACKSobre's own wrapper. The other 29 are the details of reasons 2 to 30.
  EXPECT_EQ(count(*rejected, "Detalle"), 1 + 29);  // the first reason has no detail
  EXPECT_THAT(*rejected, HasSubstr("<Estado>BS</Estado><MotivosRechazo><Motivo>S02</Motivo>"
                                   "<Glosa>No coincide RUC de Sobre, Certificado, envío o CFE</Glosa></MotivosRechazo>"
                                   "<MotivosRechazo><Motivo>S06</Motivo>"));
  // The detail's angle brackets are escaped by the writer.
  EXPECT_THAT(*rejected, HasSubstr("<Detalle>motivo &lt;30&gt;</Detalle>"));
  EXPECT_THAT(*rejected, Not(HasSubstr("motivo &lt;31")));

  for (const std::string* doc : {&*received, &*rejected}) {
    // Both the accepted and the rejected answer must pass the schema and the signature check.
    auto valid = Xmllint(*doc, "ACKSobre.xsd");
    EXPECT_EQ(valid.status, 0) << valid.output;
    auto verified = Xmlsec(*doc, creds.Certificate());
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
}

CFEAck cfeAck(std::vector<CFEAnswer> answers) {
  return {.receiver_ruc = kReceiver,
          .issuer_ruc = kIssuer,
          .response_id = 8,
          .received_at = lateOnTheLastDay,
          .issuer_id = 42,
          .receiver_id = 7,
          .cfe_count = 3,
          .answers = std::move(answers),
          .signed_at = lateOnTheLastDay,
          .file_name = "Sob_219999990016_20240502_42.xml"};
}

TEST(BuildCFEAck, CountsTheAnswersAndLeavesOutWhatIsUnknown) {
  const sign::Credentials& creds = CredsOf(kReceiver);
  auto reasons = CommercialAnswer(false, {{"E21", "", "cajas rotas"}, {"E24", "", ""}});
  ASSERT_TRUE(reasons.has_value());
  // The first answer is full. The second carries two checked reasons, so the table's glosses are
  // filled in. The third has only an ordinal. This gives CantCFEAceptados 2 (the first and third)
  // and CantCFERechazados 1.
  const std::vector<CFEAnswer> answers = {
      {.ordinal = 1, .type = cfe::ETicket, .series = "A", .number = 1, .issue_date = "2026-03-01",
       .signed_at = lateOnTheLastDay},
      {.ordinal = 2, .type = cfe::EFactura, .series = "A", .number = 2, .rejections = *reasons},
      {.ordinal = 3},
  };
  auto doc = BuildCFEAck(cfeAck(answers), creds);
  ASSERT_TRUE(doc.has_value()) << errorOf(doc);
  EXPECT_THAT(*doc, StartsWith("<ACKCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula>"));
  // The expected text shows that the third answer holds just Nro_ordinal and Estado: TipoCFE,
  // Serie, NroCFE, FechaCFE and TmstCFE are all omitted when unknown.
  EXPECT_THAT(*doc, HasSubstr("<IDReceptor>7</IDReceptor><CantenSobre>3</CantenSobre><CantResponden>3</CantResponden>"
                              "<CantCFEAceptados>2</CantCFEAceptados><CantCFERechazados>1</CantCFERechazados>"
                              "<Tmst>2025-03-31T20:30:00-03:00</Tmst></Caratula>"
                              "<ACKCFE_Det><Nro_ordinal>1</Nro_ordinal><TipoCFE>101</TipoCFE><Serie>A</Serie>"
                              "<NroCFE>1</NroCFE><FechaCFE>2026-03-01</FechaCFE>"
                              "<TmstCFE>2025-03-31T20:30:00-03:00</TmstCFE><Estado>AE</Estado></ACKCFE_Det>"
                              "<ACKCFE_Det><Nro_ordinal>2</Nro_ordinal><TipoCFE>111</TipoCFE><Serie>A</Serie>"
                              "<NroCFE>2</NroCFE><Estado>BE</Estado><MotivosRechazoCF><Motivo>E21</Motivo>"
                              "<Glosa>Mercadería en mal estado</Glosa><Detalle>cajas rotas</Detalle>"
                              "</MotivosRechazoCF><MotivosRechazoCF><Motivo>E24</Motivo>"
                              "<Glosa>Diferencia precios y/o descuentos</Glosa></MotivosRechazoCF></ACKCFE_Det>"
                              "<ACKCFE_Det><Nro_ordinal>3</Nro_ordinal><Estado>AE</Estado></ACKCFE_Det><Signature"));
  auto valid = Xmllint(*doc, "ACKCFE_Partes.xsd");
  EXPECT_EQ(valid.status, 0) << valid.output;
  auto verified = Xmlsec(*doc, creds.Certificate());
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(BuildCFEAck, RefusesAnswersOutOfBounds) {
  const Rejection e05 = *CommercialRejection("E05", "");
  struct Case {
    std::vector<CFEAnswer> answers;
    std::string err;
  };
  // In the third case both CFE 2 and CFE 3 exceed 10 reasons, and only the first one met (CFE 2,
  // with 11) is reported.
  const std::vector<Case> cases = {
      {{}, "an ACKCFE answers from 1 to 250 CFE, not 0"},
      {std::vector<CFEAnswer>(251, CFEAnswer{.ordinal = 1}), "an ACKCFE answers from 1 to 250 CFE, not 251"},
      {{{.ordinal = 1}, {.ordinal = 2, .rejections = std::vector<Rejection>(11, e05)},
        {.ordinal = 3, .rejections = std::vector<Rejection>(12, e05)}},
       "CFE 2 of the sobre has 11 reasons to reject it; the format holds 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(BuildCFEAck(cfeAck(c.answers), CredsOf(kReceiver))), c.err);
  }
  // Exactly 250 answers is allowed. All of them repeat ordinal 1, and the builder does not object
  // to that.
  EXPECT_TRUE(BuildCFEAck(cfeAck(std::vector<CFEAnswer>(250, CFEAnswer{.ordinal = 1})), CredsOf(kReceiver)));
}

TEST(AnswerFileNames, TakeTheSobresDayInMontevideo) {
  const base::Time created = base::FromCivil(2025, 3, 2, 1, 0, 0, 0, 0);  // 1 March, 22:00 in Montevideo
  // 01:00 UTC on 2 March is 22:00 on 1 March in Montevideo, hence 20250301. The 10-digit sobre
  // number is printed unchanged.
  EXPECT_EQ(EnvelopeAckFileName(5, kIssuer, created, 9'999'999'999),
            "M_5_Sob_219999990016_20250301_9999999999.xml");
  EXPECT_EQ(CFEAckFileName(6, kIssuer, created, 42), "ME_6_Sob_219999990016_20250301_42.xml");
  // A stranger's carátula cannot make the name reach another directory.
  EXPECT_EQ(EnvelopeAckFileName(7, "../../etc/x", created, 1), "M_7_Sob_______etc_x_20250301_1.xml");
}

}  // namespace
}  // namespace tesk::exchange
