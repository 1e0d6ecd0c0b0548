// libFuzzer entry for the records the API answers with, read as the client
// reads them (unknown keys ignored): the first byte picks the record, the
// rest is its JSON. Any input is read or refused, never a crash; a record
// that reads writes JSON that reads back strictly to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/contract.hpp"
#include "internal/api/rut.hpp"

namespace {

using namespace tesk;

template <class R>
void roundTrip(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return;
  R first{};
  if (!base::record::Decode(*v, &first, {})) return;
  const std::string once = api::Marshal(first);
  auto again = base::json::Parse(once);
  if (!again) std::abort();
  R second{};
  if (!base::record::Decode(*again, &second, {.strict = true})) std::abort();
  if (api::Marshal(second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: roundTrip<api::RUT>(text); break;
    case 1: roundTrip<api::Items>(text); break;
    case 2: roundTrip<api::Preview>(text); break;
    case 3: roundTrip<api::ReceivedList>(text); break;
    case 4: roundTrip<api::CFEs>(text); break;
    case 5: roundTrip<api::Emisor>(text); break;
    case 6: roundTrip<api::Me>(text); break;
    case 7: roundTrip<api::ChatMessages>(text); break;
    case 8: roundTrip<api::SignupStarted>(text); break;
    case 9: roundTrip<api::CertificateReplacement>(text); break;
    case 10: roundTrip<api::SavedCard>(text); break;
    default: roundTrip<api::ApplicationResult>(text); break;
  }
  return 0;
}
