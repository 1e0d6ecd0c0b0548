// libFuzzer entry for the readers of the card gateway's answers: a payment,
// a page of a search and a refusal's error body. What the gateway sends is
// outside input like any other: any bytes are read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dlocal/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dlocal = tesk::dlocal;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dlocal::Payment p;
  (void)dlocal::decodeAnswer(in, p);
  dlocal::searchPage page;
  (void)dlocal::decodeAnswer(in, page);
  for (int status : {200, 401, 422, 502}) {
    if (auto err = dlocal::answerError(status, in)) (void)dlocal::CardRefusal(*err);
  }
  return 0;
}
