// libFuzzer entry for the mail address reader and the raw message: the
// addresses of a mail come from sales and profiles, which people type.
// Any text is read or refused, never a crash; an address that reads is
// written in its normal form, which reads back as the same name (made fit
// for a header) and address, and a mail to it gets its raw message. The
// mail's addresses in their ASCII form, when they have one, read back as
// plain ASCII addresses: a domain whose ASCII form holds a delimiter
// (full-width "＜" becomes "<") has none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/notify/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace notify = tesk::notify;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto address = notify::parseAddress(in);
  if (!address) return 0;
  notify::Mail mail;
  mail.From = notify::addressString(*address);
  auto again = notify::parseAddress(mail.From);
  if (!again || again->Name != notify::headerText(address->Name) || again->Addr != address->Addr) __builtin_trap();
  mail.To = {std::string(in)};
  mail.Subject = std::string(in);
  mail.Text = std::string(in);
  mail.Attachments = {{std::string(in), std::string(in), std::string(in)}};
  (void)notify::mimeMessage(tesk::base::Time{}, mail);
  auto ascii = notify::asciiAddresses(mail);
  if (ascii && *ascii) {
    for (const std::string& a : {(*ascii)->From, (*ascii)->To.front()}) {
      auto read = notify::parseAddress(a);
      if (!read) __builtin_trap();
      for (char c : read->Addr) {
        if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
      }
    }
  }
  return 0;
}
