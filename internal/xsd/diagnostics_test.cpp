/*
 * Table-driven tests of parseDiagnostics: each case pairs raw xmllint standard error with the
 * exact violations expected. The cases cover namespace stripping, the ds: rewrite, parser echo and
 * caret lines, warnings, the long X509SerialNumber exemption, an oversized line number and output
 * with no recognizable line. Each generated test takes its name from the case, so gtest reports
 * failures case by case.
 */
#include "internal/xsd/diagnostics.hpp"

#include <gtest/gtest.h>

namespace tesk::xsd {
namespace {

// One case. The name labels the generated test, so it must be a valid gtest identifier and unique
// in the suite. want is compared whole with ==, so the order and every field of each Violation
// count.
struct DiagCase {
  const char* name;
  std::string stderr_text;
  std::vector<Violation> want;
};

// Parameterized fixture; it is instantiated once below under the prefix Cases.
class ParseDiagnostics : public ::testing::TestWithParam<DiagCase> {};

TEST_P(ParseDiagnostics, Violations) {
  EXPECT_EQ(parseDiagnostics(GetParam().stderr_text), GetParam().want);
}

// Namespaces in the braced form xmllint uses when it quotes element names. They are concatenated
// into the inputs so that each case carries the text parseDiagnostics must strip or rewrite.
const std::string dgi = "{http://cfe.dgi.gub.uy}";
const std::string dsig = "{http://www.w3.org/2000/09/xmldsig#}";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDiagnostics,
    ::testing::Values(
        DiagCase{"SchemaErrorNamespacesRemoved",
                 "-:12: element Foo: Schemas validity error : Element '" + dgi + "Foo': This element is not expected. " +
                     "Expected is one of ( " + dgi + "NroInterno, " + dgi + "FchEmis ).\n- fails to validate\n",
                 {{12, "Foo", "This element is not expected. Expected is one of ( NroInterno, FchEmis )."}}},
        DiagCase{"SignatureElementWrittenDs",
                 "-:13: element KeyInfo: Schemas validity error : Element '" + dsig +
                     "KeyInfo': This element is not expected. Expected is ( " + dsig + "SignatureValue ).\r\n",
                 {{13, "KeyInfo", "This element is not expected. Expected is ( ds:SignatureValue )."}}},
        DiagCase{"ParserErrorWithEchoAndCaret",
                 "-:1: parser error : Opening and ending tag mismatch: b line 1 and a\n<a><b></a>\n          ^\n",
                 {{1, "", "Opening and ending tag mismatch: b line 1 and a"}}},
        DiagCase{"ElementTakenFromMessage",
                 "-:4: Schemas validity error : Element '" + dsig + "Reference': missing.\n",
                 {{4, "Reference", "missing."}}},
        DiagCase{"WarningsAloneAreValid", "-:2: namespace warning : xmlns: URI x is not absolute\n- validates\n", {}},
        DiagCase{"LongSerialIgnoredShortKept",
                 "-:9: element X509SerialNumber: Schemas validity error : Element '" + dsig +
                     "X509SerialNumber': '1234567890123456789012345' is not a valid value of the atomic type "
                     "'xs:integer'.\n"
                     "-:10: element X509SerialNumber: Schemas validity error : Element '" + dsig +
                     "X509SerialNumber': '12x' is not a valid value of the atomic type 'xs:integer'.\n",
                 {{10, "X509SerialNumber", "'12x' is not a valid value of the atomic type 'xs:integer'."}}},
        DiagCase{"LongSerialsAloneAreValidInEveryNaming",
                 "-:9: element X509SerialNumber: Schemas validity error : Element '" + dsig +
                     "X509SerialNumber': '1234567890123456789012345' is not a valid value of the atomic type "
                     "'xs:integer'.\r\n"
                     "-:19: element X509SerialNumber: Schemas validity error : Element 'ds:X509SerialNumber': "
                     "'12345678901234567890123456789' is not a valid value of the atomic type 'xs:integer'.\n"
                     "-:29: element X509SerialNumber: Schemas validity error : Element '" + dgi +
                     "X509SerialNumber': '1234567890123456789012345' is not a valid value of the atomic type "
                     "'xs:integer'.\n- fails to validate\n",
                 {}},
        DiagCase{"SerialsOf24DigitsOrOnOtherElementsKept",
                 "-:9: element X509SerialNumber: Schemas validity error : Element '" + dsig +
                     "X509SerialNumber': '123456789012345678901234' is not a valid value of the atomic type "
                     "'xs:integer'.\n"
                     "-:10: element Nro: Schemas validity error : Element '" + dgi +
                     "Nro': '1234567890123456789012345' is not a valid value of the atomic type 'xs:integer'.\n",
                 {{9, "X509SerialNumber", "'123456789012345678901234' is not a valid value of the atomic type 'xs:integer'."},
                  {10, "Nro", "'1234567890123456789012345' is not a valid value of the atomic type 'xs:integer'."}}},
        DiagCase{"LineNumberThatDoesNotFit", "-:99999999999: parser error : Broken\n", {{0, "", "Broken"}}},
        DiagCase{"NothingUnderstoodGivesWholeOutput", "\n  I/O error : cannot read\nsomething else \n",
                 {{0, "", "I/O error : cannot read\nsomething else"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tesk::xsd
