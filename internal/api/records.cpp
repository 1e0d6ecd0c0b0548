/*
 * Writes Bytes into JSON as standard base64 text and reads that text back into Bytes.
 */
#include "internal/api/records.hpp"

#include "internal/base/base64.hpp"

namespace tesk::api {

base::json::Value RecordEncode(const Bytes& b) { return base::json::Value::String(base::EncodeBase64(b.Data)); }

// Empty data counts as empty for the omission rules.
bool RecordEmpty(const Bytes& b) { return b.Data.empty(); }

base::Status RecordRead(const base::json::Value& v, Bytes& out, const std::string& path) {
  // A null value leaves out unchanged.
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::record::Decoder::Wrong(path, "base64 text", v);
  auto data = base::DecodeBase64(v.text());
  if (!data) return base::record::Decoder::Fail(path, "not base64");
  out.Data = std::move(*data);
  return base::Ok();
}

}  // namespace tesk::api
