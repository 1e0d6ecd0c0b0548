// libFuzzer entry for the API's answers: any body read as an envelope (into
// a CFE record and as bare JSON) gives a record, an Error or an error, never
// a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/api/client.hpp"
#include "internal/api/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk;
  const api::Client client("http://127.0.0.1:1", "");
  sys::HTTPResponse answer;
  answer.status = 200;
  answer.body.assign(reinterpret_cast<const char*>(data), size);
  api::CFE cfe;
  (void)client.decodeAnswer(answer, api::Into(&cfe));
  base::json::Value raw;
  (void)client.decodeAnswer(answer, api::Into(&raw));
  return 0;
}
