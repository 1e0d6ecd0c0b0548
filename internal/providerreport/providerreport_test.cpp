/*
 * Tests Build, Unmarshal and ToJSON against one fixed declaration read from JSON. Each test takes
 * a fresh Report from base(), changes it, and builds it at a fixed instant. The main test compares
 * the exact XML and file name. It then signs the XML, validates it against the published XSD with
 * xmllint, and checks that ToJSON writes the JSON back byte for byte. The other tests take the
 * problem list out of the failed result with problems() and compare it field by field, in order.
 */
#include "internal/providerreport/providerreport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/cfe/problems.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::providerreport {
namespace {

namespace st = sign::testing;
using cfe::Problem;
using ::testing::HasSubstr;
using ::testing::Not;

// 10 April 2025, noon in Montevideo.
const base::Time kNow = base::FromCivil(2025, 4, 10, 15, 0, 0, 0, 0);

// The starting report has one of each change kind: an added solution with its since, an unchanged
// solution with one removed and one added process, and an added client with one contract. The name
// holds an ampersand and quotes, and the module is not ASCII, to exercise escaping. Keys follow
// member order, and empty since, until and module are left out, so the round trip in
// WritesTheDeclaration matches exactly.
constexpr char kJSON[] =
    R"({"provider_ruc":"219999990016","period":"2025-03","sequence":1,"solutions":[)"
    R"({"change":"added","since":"2025-03-05","solution_code":3,"product_code":"TESK1","name":"tesk & \"co\"",)"
    R"("module":"Facturación","processes":[{"change":"added","since":"2025-03-05","code":1}]},)"
    R"({"change":"unchanged","solution_code":99,"product_code":"X2","name":"Otro","processes":[)"
    R"({"change":"removed","until":"2025-03-20","code":4},{"change":"added","since":"2025-03-21","code":9}]}],)"
    R"("clients":[{"ruc":"211111110015","kind":"emisor","change":"added","since":"2025-03-10","solutions":[)"
    R"({"change":"added","since":"2025-03-10","solution_code":3,"product_code":"TESK1","processes":[)"
    R"({"change":"added","since":"2025-03-10","code":1}]}]}],"accept_declaration":true})";

// EXPECT rather than ASSERT, since gtest's ASSERT only works in functions returning void. A parse
// failure fails the test but still returns whatever was read.
Report base() {
  Report r;
  auto st = Unmarshal(kJSON, &r);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return r;
}

// Returns an empty list when Build succeeded. A failure that is not a ValidationError fails the
// test and also yields an empty list, so a case that wants problems fails its comparison too.
std::vector<Problem> problems(const base::Result<Built>& r) {
  if (r) return {};
  const cfe::ValidationError* v = cfe::AsValidationError(r.error());
  EXPECT_NE(v, nullptr) << r.error().message();
  return v ? v->problems : std::vector<Problem>{};
}

TEST(Build, WritesTheDeclaration) {
  auto built = Build(kNow, base());
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The RUC, the period without its dash, and sequence 1 padded to "01".
  EXPECT_EQ(built->file_name, "Prov_219999990016_202503_01.xml");
  // ZonaInformada is 3 here because both solutions and clients are declared. TipoRegistro is 1 for
  // added, 2 for removed and 3 for unchanged. FechaDesde or FechaHasta appears only for added or
  // removed entries, and a client's since is written as FechaInicio. CantSolSoft is 2 and CantRUCs
  // is 1. The quote in the name becomes &#34;.
  EXPECT_EQ(built->xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Declaracion xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">\n"
            "  <Caratula>\n"
            "    <RUCProveedor>219999990016</RUCProveedor>\n"
            "    <Periodo>202503</Periodo>\n"
            "    <Secuencia>1</Secuencia>\n"
            "    <ZonaInformada>3</ZonaInformada>\n"
            "    <TextoDeclaracion>Declaro que las soluciones de Software de facturación electrónica informadas no "
            "permiten la emisión de comprobantes que no cumplan con el estándar de emisión, firma y envío definidos "
            "por DGI</TextoDeclaracion>\n"
            "    <AcepDeclaracion>SI</AcepDeclaracion>\n"
            "    <CantSolSoft>2</CantSolSoft>\n"
            "    <CantRUCs>1</CantRUCs>\n"
            "  </Caratula>\n"
            "  <DetalleSoluciones>\n"
            "    <Solucion>\n"
            "      <TipoRegistro>1</TipoRegistro>\n"
            "      <FechaDesde>2025-03-05</FechaDesde>\n"
            "      <CodigoSolucion>3</CodigoSolucion>\n"
            "      <CodigoProducto>TESK1</CodigoProducto>\n"
            "      <NombreSW>tesk &amp; &#34;co&#34;</NombreSW>\n"
            "      <Modulo>Facturación</Modulo>\n"
            "      <Procesos>\n"
            "        <Proceso>\n"
            "          <TipoRegistro>1</TipoRegistro>\n"
            "          <FechaDesde>2025-03-05</FechaDesde>\n"
            "          <CodigoProceso>1</CodigoProceso>\n"
            "        </Proceso>\n"
            "      </Procesos>\n"
            "    </Solucion>\n"
            "    <Solucion>\n"
            "      <TipoRegistro>3</TipoRegistro>\n"
            "      <CodigoSolucion>99</CodigoSolucion>\n"
            "      <CodigoProducto>X2</CodigoProducto>\n"
            "      <NombreSW>Otro</NombreSW>\n"
            "      <Procesos>\n"
            "        <Proceso>\n"
            "          <TipoRegistro>2</TipoRegistro>\n"
            "          <FechaHasta>2025-03-20</FechaHasta>\n"
            "          <CodigoProceso>4</CodigoProceso>\n"
            "        </Proceso>\n"
            "        <Proceso>\n"
            "          <TipoRegistro>1</TipoRegistro>\n"
            "          <FechaDesde>2025-03-21</FechaDesde>\n"
            "          <CodigoProceso>9</CodigoProceso>\n"
            "        </Proceso>\n"
            "      </Procesos>\n"
            "    </Solucion>\n"
            "  </DetalleSoluciones>\n"
            "  <DetalleClientes>\n"
            "    <Cliente>\n"
            "      <RUCCliente>211111110015</RUCCliente>\n"
            "      <TipoCliente>1</TipoCliente>\n"
            "      <TipoRegistro>1</TipoRegistro>\n"
            "      <FechaInicio>2025-03-10</FechaInicio>\n"
            "      <SolucionesContratadas>\n"
            "        <Solucion>\n"
            "          <TipoRegistro>1</TipoRegistro>\n"
            "          <FechaDesde>2025-03-10</FechaDesde>\n"
            "          <CodigoSolucion>3</CodigoSolucion>\n"
            "          <CodigoProducto>TESK1</CodigoProducto>\n"
            "          <Procesos>\n"
            "            <Proceso>\n"
            "              <TipoRegistro>1</TipoRegistro>\n"
            "              <FechaDesde>2025-03-10</FechaDesde>\n"
            "              <CodigoProceso>1</CodigoProceso>\n"
            "            </Proceso>\n"
            "          </Procesos>\n"
            "        </Solucion>\n"
            "      </SolucionesContratadas>\n"
            "    </Cliente>\n"
            "  </DetalleClientes>\n"
            "</Declaracion>\n");

  // The signed form is what the schema checks. --nonet keeps xmllint from fetching anything over
  // the network, and exit status 0 means the document is valid.
  auto signed_ = sign::SignProviderReport(built->xml, st::Own());
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  const std::string xsd =
      std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/proveedores-v1.5.2/DeclaracionType.xsd";
  auto valid = st::Run("xmllint --nonet --noout --schema " + xsd + " " + st::TempFile("declaration.xml", *signed_));
  EXPECT_EQ(valid.status, 0) << valid.output;

  // The JSON form writes back as it was read.
  EXPECT_EQ(base::json::Dump(ToJSON(base())), kJSON);
}

// With no solution the zone is 2 and DetalleSoluciones is dropped, so DetalleClientes follows
// Caratula directly. accept_declaration may then be false, and AcepDeclaracion is left out.
TEST(Build, OnlyClients) {
  Report r = base();
  r.solutions.clear();
  r.accept_declaration = false;
  // A sequence of two digits is written as is: "_12".
  r.sequence = 12;
  auto built = Build(kNow, r);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_THAT(built->xml, HasSubstr("<ZonaInformada>2</ZonaInformada>\n"));
  EXPECT_THAT(built->xml, HasSubstr("<CantSolSoft>0</CantSolSoft>\n    <CantRUCs>1</CantRUCs>\n  </Caratula>\n"
                                    "  <DetalleClientes>\n"));
  EXPECT_THAT(built->xml, Not(HasSubstr("AcepDeclaracion")));
  EXPECT_EQ(built->file_name, "Prov_219999990016_202503_12.xml");
  r.sequence = 7;
  // The result is dereferenced unchecked, so this relies on the build succeeding. Sequence 7 is
  // padded to "_07".
  EXPECT_THAT(Build(kNow, r)->file_name, testing::EndsWith("_07.xml"));

  Report solutionsOnly = base();
  solutionsOnly.clients.clear();
  // With solutions only the zone is 1.
  EXPECT_THAT(Build(kNow, solutionsOnly)->xml, HasSubstr("<ZonaInformada>1</ZonaInformada>\n"));
}

// A month is accepted only once it is over by Montevideo's clock. The earliest accepted month is
// 2020-10, and a month must be written AAAA-MM with a month from 01 to 12.
TEST(Build, ChecksThePeriodAgainstNow) {
  struct {
    std::string period;
    base::Time now;
    std::string problem;
  } cases[] = {
      {"2025-03", kNow, ""},
      {"2025-04", kNow, "2025-04 is not over yet: DGI takes a month's report from the next month on"},
      {"2026-01", kNow, "2026-01 is not over yet: DGI takes a month's report from the next month on"},
      // 1 April 02:00 UTC is still 31 March in Montevideo.
      {"2025-03", base::FromCivil(2025, 4, 1, 2, 0, 0, 0, 0),
       "2025-03 is not over yet: DGI takes a month's report from the next month on"},
      {"2020-10", kNow, ""},
      {"2020-09", kNow, "must be 2020-10 or later"},
      {"2025-3", kNow, R"("2025-3" is not a month AAAA-MM)"},
      {"2025-13", kNow, R"("2025-13" is not a month AAAA-MM)"},
  };
  for (const auto& c : cases) {
    Report r = base();
    r.period = c.period;
    std::string got;
    // Only the problem under "period" is kept; problems on other fields are ignored. An empty
    // string means the period passed.
    for (const Problem& p : problems(Build(c.now, r))) {
      if (p.field == "period") got = p.message;
    }
    EXPECT_EQ(got, c.problem) << c.period;
  }
}

// Each case changes a fresh base report and expects exactly the listed problems, in order. An
// empty list means the build succeeds.
TEST(Build, ListsEveryProblemUnderItsField) {
  using Edit = std::function<void(Report&)>;
  // 151 ASCII bytes is one character over the limit. 150 two-byte "é" make 300 bytes, so the
  // module's limit is counted in characters, not bytes.
  const std::string longModule(151, 'm');
  std::string accented150;
  for (int i = 0; i < 150; ++i) accented150 += "é";
  struct {
    std::string name;
    Edit edit;
    std::vector<Problem> want;
  } cases[] = {
      {"header", [](Report& r) { r.provider_ruc = "219999990019"; r.sequence = 100; },
       {{"provider_ruc", R"("219999990019" is not a valid RUC: its check digit should be 6)"},
        {"sequence", "must be 1 for the period's first report, up to 99, got 100"}}},
      {"empty", [](Report& r) { r.solutions.clear(); r.clients.clear(); },
       {{"", "the report declares no solution and no client"}}},
      {"since before the period", [](Report& r) { r.solutions[0].since = "2025-02-28"; },
       {{"solutions[0].since", R"("2025-02-28" must be a day of the period 2025-03)"}}},
      {"since not a day", [](Report& r) { r.solutions[0].since = "2025-03-32"; },
       {{"solutions[0].since", R"("2025-03-32" is not a date AAAA-MM-DD)"}}},
      {"removed with a since", [](Report& r) { r.solutions[0].change = "removed"; },
       {{"solutions[0].since", "must be empty when removed"},
        {"solutions[0].until", "is required when removed"},
        {"solutions[0].processes[0].change", "must be removed, as what it belongs to"}}},
      {"unknown change", [](Report& r) { r.solutions[0].change = "new"; },
       {{"solutions[0].change", R"(must be added, removed or unchanged, got "new")"}}},
      {"process unchanged", [](Report& r) { r.solutions[1].processes[0] = {.change = "unchanged", .code = 4}; },
       {{"solutions[1].processes[0].change", R"(must be added or removed, got "unchanged")"}}},
      {"process twice", [](Report& r) { r.solutions[1].processes[1].code = 4; },
       {{"solutions[1].processes[1].code", "process 4 is listed twice"}}},
      {"codes",
       [](Report& r) {
         // Each code is checked on its own, so all three faults are reported together.
         r.solutions[0].solution_code = 11;
         r.solutions[0].product_code = "TESK-1";
         r.solutions[0].processes[0].code = 10;
       },
       {{"solutions[0].solution_code", "11 is not a solution code of FMT-PROV Anexo 1 (1 to 10, 99)"},
        {"solutions[0].product_code", R"("TESK-1" must be 1 to 20 letters and digits)"},
        {"solutions[0].processes[0].code", "10 is not a process code of FMT-PROV Anexo 2 (1 to 9, 99)"}}},
      {"no processes", [](Report& r) { r.solutions[0].processes.clear(); },
       {{"solutions[0].processes", "must list 1 to 99 processes, got 0"}}},
      {"blank name, long module",
       [&](Report& r) {
         // Spaces, a tab and a no-break space count as blank, so the name is reported as having no
         // characters.
         r.solutions[0].name = " \t\u00a0";
         r.solutions[0].module = longModule;
         r.solutions[1].module = accented150;  // 300 bytes, 150 characters: accepted
       },
       {{"solutions[0].name", "must have 1 to 150 characters"},
        {"solutions[0].module", "is longer than 150 characters"}}},
      {"not accepted", [](Report& r) { r.accept_declaration = false; },
       {{"accept_declaration",
         "must be true when a solution is added or kept: DGI rejects the report otherwise (I07)"}}},
      {"all removed, not accepted",
       [](Report& r) {
         // Every solution is replaced by a consistent removed one. Its since is empty, its until
         // is a day of the period, and its process is removed too. So the only rule in play is
         // acceptance, which binds only while a solution is added or kept.
         r.accept_declaration = false;
         for (Solution& s : r.solutions) {
           s = {.change = "removed", .until = "2025-03-31", .solution_code = 3, .product_code = "P", .name = "n",
                .processes = {{.change = "removed", .until = "2025-03-31", .code = 1}}};
         }
       },
       {}},
      {"client",
       [](Report& r) {
         // The contract's since is cleared together with the change to unchanged. That leaves only
         // the rule that an added client's contracts must be added, instead of a since problem as
         // well.
         r.clients[0].ruc = "1";
         r.clients[0].kind = "partner";
         r.clients[0].solutions[0].change = "unchanged";
         r.clients[0].solutions[0].since = "";
       },
       {{"clients[0].ruc", R"("1" is not a valid RUC: it must be 12 digits)"},
        {"clients[0].kind", R"(must be emisor or provider, got "partner")"},
        {"clients[0].solutions[0].change", "must be added, as what it belongs to"}}},
      {"client without solutions", [](Report& r) { r.clients[0].solutions.clear(); },
       {{"clients[0].solutions", "must list 1 to 99 solutions, got 0"}}},
      {"client unchanged is free", [](Report& r) {
         // An unchanged client may carry a removed contract; only an added or removed client binds
         // its contracts' change.
         r.clients[0].change = "unchanged";
         r.clients[0].since = "";
         r.clients[0].solutions[0] = {.change = "removed", .until = "2025-03-31", .solution_code = 3,
                                      .product_code = "P",
                                      .processes = {{.change = "removed", .until = "2025-03-31", .code = 1}}};
       },
       {}},
  };
  for (const auto& c : cases) {
    Report r = base();
    c.edit(r);
    // The case name labels any failing comparison.
    EXPECT_EQ(problems(Build(kNow, r)), c.want) << c.name;
  }
}

TEST(Unmarshal, NamesTheFieldOfAMalformedValue) {
  Report r;
  // A code given as a string where a number is wanted fails, and the error names the full path of
  // the value.
  auto st = Unmarshal(R"({"solutions":[{"processes":[{"code":"4"}]}]})", &r);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("solutions[0].processes[0].code"));
  // The same report is reused after the failed read. The key differs from "provider_ruc" only in
  // case, so it is matched ignoring case when not in strict mode.
  EXPECT_TRUE(Unmarshal(R"({"Provider_RUC":"219999990016"})", &r).has_value());
  EXPECT_EQ(r.provider_ruc, "219999990016");
}

}  // namespace
}  // namespace tesk::providerreport
