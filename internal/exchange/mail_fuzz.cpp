// libFuzzer entry for the mail reader: mails come from strangers. Every
// input must give a Mail or an error, never a crash, a leak or a hang; each
// XML file found then goes through Addressee.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/exchange/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto mail = tesk::exchange::ReadMail(std::string_view(reinterpret_cast<const char*>(data), size));
  if (mail) {
    for (const auto& file : mail->files) (void)tesk::exchange::Addressee(file.data);
  }
  return 0;
}
