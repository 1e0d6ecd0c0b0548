// Schema validation with xmllint: one process per document, which compiles
// the schema again each time. Measures a single CFE and a full sobre of 250.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.hpp"
#include "internal/xsd/diagnostics.hpp"
#include "internal/xsd/xsd.hpp"

namespace {

using tesk::xsd::NewValidator;
using tesk::xsd::Validator;

// A signed e-Ticket that is valid against DGI's schemas (its signature is
// not checked by them); the serial number is as long as real ones.
const std::string cfeElement = R"(<CFE xmlns="http://cfe.dgi.gub.uy" version="1.0">
  <eTck>
    <TmstFirma>2024-03-01T10:00:00-03:00</TmstFirma>
    <Encabezado>
      <IdDoc>
        <TipoCFE>101</TipoCFE>
        <Serie>A</Serie>
        <Nro>1</Nro>
        <FchEmis>2024-03-01</FchEmis>
        <FmaPago>1</FmaPago>
      </IdDoc>
      <Emisor>
        <RUCEmisor>210000000017</RUCEmisor>
        <RznSoc>Ejemplo SA</RznSoc>
        <CdgDGISucur>1</CdgDGISucur>
        <DomFiscal>Calle 1</DomFiscal>
        <Ciudad>Montevideo</Ciudad>
        <Departamento>Montevideo</Departamento>
      </Emisor>
      <Totales>
        <TpoMoneda>UYU</TpoMoneda>
        <MntNetoIVATasaBasica>100.00</MntNetoIVATasaBasica>
        <IVATasaMin>10.000</IVATasaMin>
        <IVATasaBasica>22.000</IVATasaBasica>
        <MntIVATasaBasica>22.00</MntIVATasaBasica>
        <MntTotal>122.00</MntTotal>
        <CantLinDet>1</CantLinDet>
        <MntPagar>122.00</MntPagar>
      </Totales>
    </Encabezado>
    <Detalle>
      <Item>
        <NroLinDet>1</NroLinDet>
        <IndFact>3</IndFact>
        <NomItem>Producto</NomItem>
        <Cantidad>1</Cantidad>
        <UniMed>N/A</UniMed>
        <PrecioUnitario>122</PrecioUnitario>
        <MontoItem>122.00</MontoItem>
      </Item>
    </Detalle>
    <CAEData>
      <CAE_ID>90110000001</CAE_ID>
      <DNro>1</DNro>
      <HNro>1000</HNro>
      <FecVenc>2025-12-31</FecVenc>
    </CAEData>
  </eTck>
  <Signature xmlns="http://www.w3.org/2000/09/xmldsig#">
    <SignedInfo>
      <CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
      <SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>
      <Reference URI="">
        <Transforms>
          <Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
        </Transforms>
        <DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>
        <DigestValue>2jmj7l5rSw0yVb/vlWAYkK/YBwk=</DigestValue>
      </Reference>
    </SignedInfo>
    <SignatureValue>c2lnbmF0dXJl</SignatureValue>
    <KeyInfo>
      <X509Data>
        <X509IssuerSerial>
          <X509IssuerName>CN=Correo Uruguayo - CA,O=ADMINISTRACION NACIONAL DE CORREOS,C=UY</X509IssuerName>
          <X509SerialNumber>123456789012345678901234567890</X509SerialNumber>
        </X509IssuerSerial>
        <X509Certificate>Y2VydGlmaWNhdGU=</X509Certificate>
      </X509Data>
    </KeyInfo>
  </Signature>
</CFE>)";

// A standalone document: the XML declaration followed by the sample CFE, its namespace declaration
// kept.
std::string sampleCFE() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + cfeElement; }

// A sobre of `count` copies of the sample CFE after one Caratula whose CantCFE states that count;
// sampleEnvelope(250) yields 250 CFE elements, each followed by a newline, before the closing
// EnvioCFE.
std::string sampleEnvelope(int count) {
  std::string cfe = cfeElement;
  const std::string ns = " xmlns=\"http://cfe.dgi.gub.uy\"";
  // Removes the first match, the CFE root's declaration, so each copy takes the default namespace
  // that EnvioCFE declares with the same URI; the Signature's xmldsig declaration is a different
  // string and stays.
  cfe.erase(cfe.find(ns), ns.size());
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EnvioCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\">\n"
      "<Caratula version=\"1.0\"><RutReceptor>214844360018</RutReceptor><RUCEmisor>210000000017</RUCEmisor>"
      "<Idemisor>1</Idemisor><CantCFE>" +
      std::to_string(count) +
      "</CantCFE><Fecha>2024-03-01T10:00:00-03:00</Fecha>"
      "<X509Certificate>Y2VydGlmaWNhdGU=</X509Certificate></Caratula>\n";
  for (int i = 0; i < count; ++i) out += cfe + "\n";
  return out + "</EnvioCFE>\n";
}

// One validator, made before the loop, serves every iteration; if it cannot be made the benchmark
// is skipped before any iteration runs.
void runValidate(benchmark::State& state, const std::string& doc) {
  auto validator = NewValidator();
  if (!validator) {
    state.SkipWithError(validator.error().message().c_str());
    return;
  }
  const auto ctx = tesk::base::Context::Background();
  for (auto _ : state) {
    auto report = validator->Validate(ctx, doc);
    // A failed call or an invalid report ends the loop at once, reporting either the first
    // violation's message or the call's error.
    if (!report || !report->Valid()) {
      state.SkipWithError(report ? report->violations.front().message.c_str() : report.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  // Throughput is iterations times the document's size, so the single CFE and the 250-CFE sobre
  // compare in bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  (void)validator->Close();
}

void BM_ValidateCFE(benchmark::State& state) { runValidate(state, sampleCFE()); }
BENCHMARK(BM_ValidateCFE)->Unit(benchmark::kMillisecond);

// The sobre is built once, before runValidate is called, so building it is never timed.
void BM_ValidateEnvelope250(benchmark::State& state) { runValidate(state, sampleEnvelope(250)); }
BENCHMARK(BM_ValidateEnvelope250)->Unit(benchmark::kMillisecond);

// The tool's own share of the sobre's validation: reading what xmllint
// wrote, 250 refusals of a long certificate serial that are dropped.
void BM_ReadDiagnostics250(benchmark::State& state) {
  // Each line has xmllint's shape: "-" for standard input, a line number stepping by 66 from 70
  // (70, 136, 202, ...), then the refusal of the serial number as xs:integer.
  std::string text;
  for (int i = 0; i < 250; ++i) {
    text += "-:" + std::to_string(70 + 66 * i) +
            ": element X509SerialNumber: Schemas validity error : Element "
            "'{http://www.w3.org/2000/09/xmldsig#}X509SerialNumber': '123456789012345678901234567890' is not a valid "
            "value of the atomic type 'xs:integer'.\n";
  }
  // The closing line for an accepted document, which must also stay out of the violations.
  text += "- validates\n";
  tesk::bench::InstructionCount count("validate: read 250 tolerated lines");
  for (auto _ : state) {
    auto violations = tesk::xsd::parseDiagnostics(text);
    // Any violation left means a line that should be dropped was kept, so the run is marked as an
    // error.
    if (!violations.empty()) state.SkipWithError("a tolerated line was kept");
    benchmark::DoNotOptimize(violations);
  }
  // Stop gets the iteration count and 250, the number of lines read in each iteration.
  count.Stop(state.iterations(), 250);
}
BENCHMARK(BM_ReadDiagnostics250);

}  // namespace
