// libFuzzer entry point for the reading of received CFE: other emisores send
// them, so any bytes must give a summary or an error, never a crash, a leak
// or a hang; what gives a summary must also give a workbook and a letter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/monthly/letter.hpp"
#include "internal/monthly/summary.hpp"
#include "internal/monthly/workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk::monthly;
  const std::vector<Received> received = {
      {"AE", std::string(reinterpret_cast<const char*>(data), size)}};
  auto summary = Build("2025-03", {}, received, true);
  if (summary) {
    (void)Spreadsheet(*summary, {"Emisor", "219999990016", false});
    (void)Text(*summary, {});
  }
  return 0;
}
