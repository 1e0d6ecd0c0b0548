// libFuzzer entry for ReadAck: answers come from strangers. Any input must
// be read or refused with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/exchange/acks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ack = tesk::exchange::ReadAck(in);
  if (ack) {
    tesk::exchange::Sent sent{.id = ack->issuer_id, .receiver_ruc = ack->receiver_ruc, .cfes = {{}, {}}};
    (void)tesk::exchange::JudgeAck(*ack, ack->issuer_ruc, &sent);
  }
  return 0;
}
