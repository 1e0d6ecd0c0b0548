#include "internal/notify/sqs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.hpp"
#include "internal/notify/testing.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::notify {
namespace {

namespace json = base::json;
using testing::FakeRequest;
using testing::FakeResponse;

FakeResponse refuseUnsigned(const FakeRequest& req, std::string_view service) {
  FakeResponse r;
  if (!signatureValid(req, service)) r.status = 403;
  return r;
}

TEST(SQS, ReceiveAndDelete) {
  testing::FakeServer fake([](const FakeRequest& req) {
    FakeResponse r = refuseUnsigned(req, "sqs");
    if (r.status != 200) return r;
    r.content_type = "application/x-amz-json-1.0";
    if (req.Header("X-Amz-Target") == "AmazonSQS.ReceiveMessage") {
      r.body = R"({"Messages":[{"MessageId":"m1","ReceiptHandle":"h1","Body":"{\"a\":1}"}]})";
    } else if (req.body.find("\"bad\"") != std::string::npos) {
      r.body = R"({"Successful":[],"Failed":[{"Id":"0","Code":"ReceiptHandleIsInvalid","Message":"bad handle"}]})";
    } else {
      r.body = R"({"Successful":[]})";
    }
    return r;
  });
  SQS sqs = NewSQS("https://sqs.us-east-1.amazonaws.com/123/inbox", kTestAccess, fake.base_url());
  auto got = sqs.Receive(base::Context::Background(), 25, std::chrono::milliseconds(300900));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "m1");
  EXPECT_EQ((*got)[0].ReceiptHandle, "h1");
  EXPECT_EQ((*got)[0].Body, "{\"a\":1}");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(reqs[0].Header("X-Amz-Target"), "AmazonSQS.ReceiveMessage");
  EXPECT_EQ(reqs[0].body, R"({"MaxNumberOfMessages":10,"QueueUrl":"https://sqs.us-east-1.amazonaws.com/123/inbox",)"
                          R"("VisibilityTimeout":300,"WaitTimeSeconds":5})");

  ASSERT_TRUE(sqs.Delete(base::Context::Background(), {}));
  EXPECT_EQ(fake.requests().size(), 1u);
  ASSERT_TRUE(sqs.Delete(base::Context::Background(), {"a", "b", "c"}));
  auto body = json::Parse(fake.requests().back().body);
  ASSERT_TRUE(body);
  const auto& entries = body->Find("Entries")->items();
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i].Find("Id")->text(), std::to_string(i));
  auto st = sqs.Delete(base::Context::Background(), {"bad"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SQS did not delete 1 messages, the first: ReceiptHandleIsInvalid bad handle");
}

TEST(SQS, Failures) {
  testing::FakeServer fake([](const FakeRequest&) { return FakeResponse{500, "text/plain", std::string(400, 'e')}; });
  SQS bad = NewSQS("not a url", kTestAccess, fake.base_url());
  auto got = bad.Receive(base::Context::Background(), 1, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "SQS queue URL \"not a url\" is not a URL");
  EXPECT_TRUE(fake.requests().empty());

  SQS sqs = NewSQS("https://sqs.us-east-1.amazonaws.com/123/q", kTestAccess, fake.base_url());
  got = sqs.Receive(base::Context::Background(), 1, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "SQS ReceiveMessage 500: " + std::string(300, 'e'));
}

}  // namespace
}  // namespace tesk::notify
