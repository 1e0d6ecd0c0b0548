#include "internal/notify/sqs.hpp"

#include <gtest/gtest.h>

#include <map>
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

TEST(S3, GetObjects) {
  std::map<std::string, std::string> objects = {
      {"/b/k", "hello"},
      {"/b/x/../y", "dots"},
      {"/b/big", std::string(41943040, 'a')},
      {"/b/bigger", std::string(41943041, 'a')},
  };
  testing::FakeServer fake([&](const FakeRequest& req) {
    FakeResponse r = refuseUnsigned(req, "s3");
    if (r.status != 200) return r;
    auto it = objects.find(req.path);
    if (it == objects.end()) return FakeResponse{404, "application/xml", "<Error><Code>NoSuchKey</Code></Error>"};
    r.body = it->second;
    return r;
  });
  const auto ctx = base::Context::Background();
  for (const std::string& endpoint : {fake.base_url(), fake.base_url() + "/"}) {
    S3 s3 = NewS3(kTestAccess, endpoint);
    EXPECT_EQ(s3.objectURL("b", "k"), fake.base_url() + "/b/k");
    EXPECT_EQ(s3.Get(ctx, "b", "k").value_or("?"), "hello");
    EXPECT_EQ(s3.Get(ctx, "b", "/k").value_or("?"), "hello");
  }
  S3 s3 = NewS3(kTestAccess, fake.base_url());
  EXPECT_EQ(s3.Get(ctx, "b", "x/../y").value_or("?"), "dots");
  EXPECT_EQ(s3.objectURL("b", "a bñ/c"), fake.base_url() + "/b/a%20b%C3%B1/c");
  EXPECT_EQ(s3.Get(ctx, "b", "big").value_or("?").size(), 41943040u);
  auto got = s3.Get(ctx, "b", "bigger");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "S3 b/bigger is larger than 41943040 bytes");
  got = s3.Get(ctx, "b", "none");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "S3 b/none 404: <Error><Code>NoSuchKey</Code></Error>");
  EXPECT_EQ(NewS3({"sa-east-1", "a", "b"}, "").objectURL("bucket", "/a/b"),
            "https://bucket.s3.sa-east-1.amazonaws.com/a/b");
}

}  // namespace
}  // namespace tesk::notify
