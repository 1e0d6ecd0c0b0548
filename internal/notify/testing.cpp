#include "internal/notify/testing.hpp"

#include "internal/base/format.hpp"

namespace tesk::notify {

bool signatureValid(const testing::FakeRequest& req, std::string_view service, const AWSAccess& access) {
  const std::string date = req.Header("X-Amz-Date");
  if (date.size() != 16) return false;
  auto num = [&](size_t pos, size_t n) { return std::stoi(date.substr(pos, n)); };
  const base::Time t = base::FromCivil(num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), 0, 0);
  sys::HTTPRequest again;
  again.method = req.method;
  again.url = "http://" + req.Header("Host") + req.path + (req.query.empty() ? "" : "?" + req.query);
  for (const char* name : {"Content-Type", "X-Amz-Target", "X-Amz-Content-Sha256"}) {
    again.headers.emplace_back(name, req.Header(name));
  }
  signV4(again, req.body, service, t, access.Region, access.AccessKeyID, access.SecretAccessKey);
  for (const auto& [k, v] : again.headers) {
    if (k == "Authorization") return v == req.Header("Authorization");
  }
  return false;
}

FakeSES::FakeSES()
    : server_([this](const testing::FakeRequest& req) {
        std::lock_guard lock(mu_);
        testing::FakeResponse resp;
        resp.content_type = "application/json";
        if (req.method != "POST" || req.path != "/v2/email/outbound-emails" || !signatureValid(req, "ses")) {
          resp.status = 403;
          resp.body = R"({"message":"The request signature we calculated does not match"})";
          return resp;
        }
        bodies_.push_back(req.body);
        if (status_ != 200 || !body_.empty()) {
          resp.status = status_;
          resp.body = body_;
          return resp;
        }
        resp.body = base::Format(R"({"MessageId":"fake-%d"})", next_id_++);
        return resp;
      }) {}

std::vector<std::string> FakeSES::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

void FakeSES::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

}  // namespace tesk::notify
