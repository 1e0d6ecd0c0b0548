// libFuzzer entry for the month view's reader: the view comes back from the
// tesk API as JSON (month show in the client tool). Any body is read or
// refused, never a crash, and what reads writes back the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/notify/monthly_mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = tesk::base::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  tesk::notify::MonthView view;
  if (!tesk::notify::FromJSON(*v, &view)) return 0;
  tesk::notify::MonthView again;
  if (!tesk::notify::FromJSON(tesk::notify::ToJSON(view), &again) || !(again == view)) std::abort();
  return 0;
}
