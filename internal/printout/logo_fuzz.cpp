// libFuzzer entry point for ReadLogo: logos are uploaded by users, so any
// bytes must give a Logo or a refusal, never a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/printout/logo.hpp"
#include "internal/printout/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto logo = tesk::printout::ReadLogo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (logo) {
    // What is accepted must also embed.
    std::vector<tesk::printout::page> pages(1);
    pages[0].logo(10, 10, 40, 20);
    (void)tesk::printout::writePDF(pages, "fuzz", &*logo);
  }
  return 0;
}
