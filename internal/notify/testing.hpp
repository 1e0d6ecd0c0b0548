// Test support for the mail clients: a check that a request a fake AWS
// service received carries a valid signature under the test secret, and a
// fake SES on the fake-server helper that keeps each request's JSON body
// and answers a MessageId or a chosen status and body.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/notify/aws.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::notify {

inline const AWSAccess kTestAccess{"us-east-1", "AKIDTEST", "test-secret-key"};

// Whether `req` is signed for `service` under `access` exactly as signV4
// would sign it (Host, X-Amz-Date, Authorization recomputed).
bool signatureValid(const testing::FakeRequest& req, std::string_view service,
                    const AWSAccess& access = kTestAccess);

class FakeSES {
 public:
  FakeSES();
  std::string endpoint() const { return server_.base_url(); }
  // The JSON bodies of the accepted (signed) requests.
  std::vector<std::string> bodies() const;
  // Answers every later request with `status` and `body`.
  void answer(int status, std::string body);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  int status_ = 200;
  std::string body_;
  int next_id_ = 1;
  testing::FakeServer server_;
};

}  // namespace tesk::notify
