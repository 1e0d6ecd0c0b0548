#include "internal/api/records.hpp"

namespace tesk::api {

base::json::Value RecordEncode(const SaleRecord& s) { return cfe::ToJSON(s.Document); }

bool RecordEmpty(const SaleRecord&) { return false; }

base::Status RecordRead(const base::json::Value& v, SaleRecord& out, const std::string& path) {
  if (auto st = cfe::FromJSON(v, &out.Document); !st) {
    return base::Fail(base::Errorf("%s: %w", path.empty() ? std::string("sale") : path, st.error()));
  }
  return base::Ok();
}

base::Status RecordRead(const base::json::Value& v, std::optional<SaleRecord>& out, const std::string& path) {
  SaleRecord s;
  if (auto st = RecordRead(v, s, path); !st) return st;
  out = std::move(s);
  return base::Ok();
}

}  // namespace tesk::api
