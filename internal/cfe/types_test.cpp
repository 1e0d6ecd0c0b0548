/*
 * Checks Type against a hand-written row for each of the 21 supported codes, then the fallbacks
 * for other codes, the family arithmetic, formatting, the supported list and DGI's 42 codes. The
 * later tests cover the code tables, the regular expressions and the constants. Rows are compared
 * in SupportedTypes order, so the two must list codes identically.
 */
#include "internal/cfe/types.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/format.hpp"
#include "internal/cfe/codes.hpp"

namespace tesk::cfe {
namespace {

// Each row holds the expected name, body element and predicate results for one code.
TEST(Type, TableOfSupportedTypes) {
  struct Row {
    int code;
    const char* name;
    const char* element;
    bool final_consumer, needs_ruc, sale, credit, debit;
  };
  const Row rows[] = {
      {101, "e-Ticket", "eTck", true, false, true, false, false},
      {102, "Nota de Crédito de e-Ticket", "eTck", true, false, true, true, false},
      {103, "Nota de Débito de e-Ticket", "eTck", true, false, true, false, true},
      {111, "e-Factura", "eFact", false, true, true, false, false},
      {112, "Nota de Crédito de e-Factura", "eFact", false, true, true, true, false},
      {113, "Nota de Débito de e-Factura", "eFact", false, true, true, false, true},
      {121, "e-Factura Exportación", "eFact_Exp", false, false, true, false, false},
      {122, "Nota de Crédito de e-Factura Exportación", "eFact_Exp", false, false, true, true, false},
      {123, "Nota de Débito de e-Factura Exportación", "eFact_Exp", false, false, true, false, true},
      {124, "e-Remito de Exportación", "eRem_Exp", false, false, false, false, false},
      {131, "e-Ticket Venta por Cuenta Ajena", "eTck", true, false, true, false, false},
      {132, "Nota de Crédito de e-Ticket Venta por Cuenta Ajena", "eTck", true, false, true, true, false},
      {133, "Nota de Débito de e-Ticket Venta por Cuenta Ajena", "eTck", true, false, true, false, true},
      {141, "e-Factura Venta por Cuenta Ajena", "eFact", false, true, true, false, false},
      {142, "Nota de Crédito de e-Factura Venta por Cuenta Ajena", "eFact", false, true, true, true, false},
      {143, "Nota de Débito de e-Factura Venta por Cuenta Ajena", "eFact", false, true, true, false, true},
      {151, "e-Boleta de entrada", "eBoleta", false, false, true, false, false},
      {152, "Nota de Crédito de e-Boleta de entrada", "eBoleta", false, false, true, true, false},
      {153, "Nota de Débito de e-Boleta de entrada", "eBoleta", false, false, true, false, true},
      {181, "e-Remito", "eRem", false, false, false, false, false},
      {182, "e-Resguardo", "eResg", false, false, false, false, false},
  };
  // Checked first, so the index i below stays inside SupportedTypes.
  ASSERT_EQ(std::size(rows), SupportedTypes.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    Type t(r.code);
    SCOPED_TRACE(r.code);
    // Requires the rows and SupportedTypes to list codes in the same order.
    EXPECT_EQ(SupportedTypes[i], t);
    EXPECT_TRUE(t.Supported());
    EXPECT_EQ(r.name, t.String());
    EXPECT_EQ(r.element, t.element());
    EXPECT_EQ(r.final_consumer, t.ToFinalConsumer());
    // maxLines depends only on whether the type goes to a final consumer.
    EXPECT_EQ(r.final_consumer ? 700 : 200, t.maxLines());
    EXPECT_EQ(r.needs_ruc, t.NeedsRUC());
    EXPECT_EQ(r.sale, t.IsSale());
    EXPECT_EQ(r.credit, t.IsCreditNote());
    EXPECT_EQ(r.debit, t.IsDebitNote());
    EXPECT_EQ(r.credit || r.debit, t.IsNote());
    EXPECT_EQ(r.code >= 131 && r.code <= 143, t.OnBehalf());
    EXPECT_EQ(r.code == 101 || r.code == 111, t.AllowsCollection());
  }
}

TEST(Type, OtherCodes) {
  // Codes just past each range (104, 125, 144, 183), zero and a negative code must all fall back.
  for (int code : {0, 100, 104, 125, 144, 183, 999, -1}) {
    Type t(code);
    SCOPED_TRACE(code);
    EXPECT_FALSE(t.Supported());
    EXPECT_EQ(base::Format("CFE type %d", code), t.String());
    EXPECT_EQ("", t.element());
    // An unsupported code is not a final-consumer type, so it gets the 200-line limit.
    EXPECT_EQ(200, t.maxLines());
    EXPECT_FALSE(t.IsSale());
    EXPECT_FALSE(t.IsNote());
    EXPECT_FALSE(t.NeedsRUC());
    EXPECT_FALSE(t.OnBehalf());
  }
  EXPECT_EQ("CFE type 999", Type(999).String());
  // Codes in a note family's range that are not issued are no notes.
  EXPECT_FALSE(Type(104).IsCreditNote());
}

TEST(Type, FamilyAndPredicates) {
  EXPECT_EQ(Type(141), Type(142).family());
  // 124 and 181 lie outside the note families and are their own family.
  EXPECT_EQ(Type(124), Type(124).family());
  EXPECT_EQ(Type(181), Type(181).family());
  EXPECT_EQ(Type(151), Type(153).family());
  EXPECT_TRUE(Type(124).IsExport());
  EXPECT_TRUE(Type(124).IsRemito());
  EXPECT_TRUE(Type(181).IsRemito());
  EXPECT_FALSE(Type(125).IsExport());
  EXPECT_TRUE(Type(152).IsBoleta());
  EXPECT_TRUE(Type(103).IsTicket());
  // 131 goes to a final consumer, but IsTicket covers only 101 to 103.
  EXPECT_FALSE(Type(131).IsTicket());
}

TEST(Type, FormatsAsNameOrCode) {
  EXPECT_EQ("e-Factura (111)", base::Format("%s (%d)", EFactura, EFactura.code()));
}

TEST(Type, SupportedListAndDGICodes) {
  EXPECT_EQ(
      "101, 102, 103, 111, 112, 113, 121, 122, 123, 124, 131, 132, 133, 141, 142, 143, 151, 152, "
      "153, 181 or 182",
      supportedList());
  // Loading into a set removes duplicates. 42 distinct entries means no supported code plus 100
  // equals another supported code.
  std::set<Type> codes(dgiTypeCodes.begin(), dgiTypeCodes.end());
  EXPECT_EQ(42u, codes.size());
  // 201, 224, 281 and 282 are supported codes plus 100; 125, 200, 225 and 283 are neither.
  for (int c : {101, 182, 201, 224, 281, 282}) EXPECT_TRUE(inDGITypeCodes(c)) << c;
  for (int c : {125, 200, 225, 283, 0}) EXPECT_FALSE(inDGITypeCodes(c)) << c;
}

TEST(Codes, Tables) {
  // codeOf maps a word to its code and returns nullopt for an unknown word, including the empty
  // one. wordOf returns empty text for a code with no word.
  EXPECT_EQ(6, codeOf(docTypeCodes, "dni"));
  EXPECT_EQ(17, codeOf(vatIndicators, "foreign_currency"));
  EXPECT_EQ(90, codeOf(saleModeCodes, "services"));
  EXPECT_EQ(8, codeOf(transportCodes, "none"));
  EXPECT_EQ(2, codeOf(shipmentCodes, "internal"));
  EXPECT_EQ(1, codeOf(paymentCodes, "cash"));
  EXPECT_EQ(std::nullopt, codeOf(vatIndicators, ""));
  EXPECT_EQ(std::nullopt, codeOf(docTypeCodes, "RUT"));
  EXPECT_EQ("non_billable_negative", wordOf(vatIndicators, 7));
  EXPECT_EQ("", wordOf(vatIndicators, 4));
}

TEST(Codes, Patterns) {
  struct Case {
    const re2::RE2& re;
    std::vector<const char*> good, bad;
  };
  // The bad lists include trailing newlines, extra characters and wrong case, so matches must
  // reject any text the pattern does not cover in full.
  const Case cases[] = {
      {seriesPattern(), {"A", "AB", "1A", "9Z"}, {"a", "ABC", "0A", "A1", "", "A\n"}},
      {countryCode(), {"UY", "99"}, {"uy", "URY", "9", "U", "9 9"}},
      {caeIDPattern(), {"90123456789"}, {"9012345678", "901234567890", "9012345678a"}},
      {resolutionPattern(), {"Res. 123/2026", "Res. 123456/2026"},
       {"Res 123/2026", "Res. 1234567/2026", "Res. 123/26", "res. 123/2026"}},
      {clausePattern(), {"FOB", "cif", "N/A", "X"}, {"ABCD", "", "N/", "F1"}},
      {retentionCodePattern(), {"1", "12345678"}, {"123456789", "", "12a"}},
      {emailPattern(), {"a@b.c", "ana.p@mail.example.com.uy", "ñ@correo.uy"},
       {"a@b", "a@b.", "@b.c", "a b@c.d", "a@b@c.d", "<a@b.c>", "a@b.c;", "\"a\"@b.c", "a@b.c\n"}},
  };
  for (const auto& c : cases) {
    for (const char* s : c.good) EXPECT_TRUE(matches(c.re, s)) << c.re.pattern() << " " << s;
    for (const char* s : c.bad) EXPECT_FALSE(matches(c.re, s)) << c.re.pattern() << " " << s;
  }
}

TEST(Codes, Constants) {
  EXPECT_EQ("9999.999", maxExchangeRate.String());
  EXPECT_EQ("1000000000000000", maxAmount.String());
  // String prints 6.169 while scale() reports 4, so String does not show the trailing zero of the
  // stored scale.
  EXPECT_EQ("6.169", uiAtYearEnd(2024)->String());
  EXPECT_EQ(4, uiAtYearEnd(2024)->scale());
  EXPECT_EQ("6.4234", uiAtYearEnd(2025)->String());
  // Only 2024 and 2025 have values; the threshold test depends on 2026 being absent.
  EXPECT_FALSE(uiAtYearEnd(2023).has_value());
  EXPECT_FALSE(uiAtYearEnd(2026).has_value());
}

}  // namespace
}  // namespace tesk::cfe
