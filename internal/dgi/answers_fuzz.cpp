// libFuzzer entry for the readers of DGI's answers: the SOAP envelope of
// every call, the three reception answers, the RUT registry's data and the
// list of electronic emisores. What DGI's address sends is outside input
// like any other: any bytes are read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dgi/soap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dgi = tesk::dgi;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 500}) {
    auto soap = dgi::readSOAP(status, in, "WS_PersonaGetActEmpresarial.ExecuteResponse");
    if (soap) (void)dgi::readTaxpayer(soap->element, "210000000019");
  }
  (void)dgi::readEnvelopeReceipt(std::string(in));
  (void)dgi::readReportReceipt(std::string(in));
  (void)dgi::readEnvelopeStates(std::string(in));
  (void)dgi::scanIssuers(in, "210000000019");
  return 0;
}
