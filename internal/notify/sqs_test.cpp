/*
 * Tests the SQS and S3 clients against the fakes of testing.hpp, which recompute and check every
 * request's signature, so each passing call was also signed as it was sent. The SQS tests cover
 * receiving, hiding on the fake's own clock, batch deletes by receipt handle, failed entries, and
 * refused, malformed or unreachable answers. The S3 test covers path building and escaping, the
 * size limit and the error texts. The last test feeds hand-made JSON to the answer readers. Each
 * test builds its own fake and client, so no state carries from one test to another.
 */
#include "internal/notify/sqs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/notify/testing.hpp"

namespace tesk::notify {
namespace {

namespace json = base::json;

// Keeps the order of the received batch, so the entries of a delete get Ids "0", "1", "2" matching
// the messages in that order.
std::vector<std::string> handles(const std::vector<QueueMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.ReceiptHandle);
  return out;
}

TEST(SQS, ReceiveHidesAndDeleteRemoves) {
  FakeSQS fake;
  for (int i = 0; i < 12; ++i) fake.Put("{\"n\":" + std::to_string(i) + "}");
  // The queue URL names AWS's host: the call goes to the endpoint alone.
  SQS sqs = NewSQS(fake.queueURL(), kTestAccess, fake.endpoint());
  const auto ctx = base::Context::Background();

  // 300900 ms is 300.9 seconds and 25 is over the cap: the body checked below shows them sent as
  // VisibilityTimeout 300 and MaxNumberOfMessages 10.
  auto first = sqs.Receive(ctx, 25, std::chrono::milliseconds(300900));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 10u);
  // The fake numbers messages from m1, so the first put, body {"n":0}, is m1.
  EXPECT_EQ((*first)[0].ID, "m1");
  EXPECT_EQ((*first)[0].Body, "{\"n\":0}");
  EXPECT_FALSE((*first)[0].ReceiptHandle.empty());
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].action, "ReceiveMessage");
  EXPECT_EQ(fake.calls()[0].body, R"({"MaxNumberOfMessages":10,"QueueUrl":")" + fake.queueURL() +
                                      R"(","VisibilityTimeout":300,"WaitTimeSeconds":5})");

  // The ten received stay hidden for 300 seconds; the other two come next.
  auto second = sqs.Receive(ctx, 10, std::chrono::seconds(300));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  // m1 to m10 are hidden, so the second batch starts at m11, the eleventh put.
  EXPECT_EQ((*second)[0].ID, "m11");
  fake.Advance(std::chrono::seconds(299));
  // The fake hides each message until its clock reaches the receive time plus 300 seconds: at 299
  // seconds all twelve are hidden, and at 300 they show again, oldest first.
  EXPECT_TRUE(sqs.Receive(ctx, 10, std::chrono::seconds(300)).value().empty());
  fake.Advance(std::chrono::seconds(1));
  auto again = sqs.Receive(ctx, 3, std::chrono::seconds(300));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[0].ID, "m1");

  // A handle of an earlier delivery deletes nothing; the latest ones do.
  ASSERT_TRUE(sqs.Delete(ctx, {(*first)[0].ReceiptHandle}));
  // The old handle of m1 is reported as deleted, yet all twelve messages stay queued.
  EXPECT_EQ(fake.queued().size(), 12u);
  ASSERT_TRUE(sqs.Delete(ctx, handles(*again)));
  auto body = json::Parse(fake.calls().back().body);
  ASSERT_TRUE(body);
  const auto& entries = body->Find("Entries")->items();
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].Find("Id")->text(), std::to_string(i));
    EXPECT_EQ(entries[i].Find("ReceiptHandle")->text(), (*again)[i].ReceiptHandle);
  }
  // The latest handles of m1, m2 and m3 remove them, leaving m4 to m12.
  EXPECT_EQ(fake.queued().size(), 9u);
  EXPECT_EQ(fake.queued().front(), "m4");

  // Deleting none makes no call.
  const size_t calls = fake.calls().size();
  ASSERT_TRUE(sqs.Delete(ctx, {}));
  EXPECT_EQ(fake.calls().size(), calls);

  // Both actions lose nothing when repeated: the calls share a kept
  // connection, which the fake closes after its fifth request.
  EXPECT_EQ(calls, 6u);
  // The six calls are four receives and two deletes: five go on the first connection and the sixth
  // opens the second.
  EXPECT_EQ(fake.connections(), 2u);
}

TEST(SQS, FailedDeletes) {
  FakeSQS fake;
  fake.Put("a");
  fake.Put("b");
  SQS sqs = NewSQS(fake.queueURL(), kTestAccess, fake.endpoint());
  const auto ctx = base::Context::Background();
  auto got = sqs.Receive(ctx, 10, std::chrono::seconds(30));
  ASSERT_TRUE(got);
  // Only m2's delete fails, so m1 is removed and the error counts one message, in the singular.
  fake.FailDelete("m2", "InternalError", "try again");
  auto st = sqs.Delete(ctx, handles(*got));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SQS did not delete 1 message, the first: InternalError try again");
  EXPECT_EQ(fake.queued(), std::vector<std::string>{"m2"});

  // Both handles were never given out, so both fail as ReceiptHandleIsInvalid and the count is
  // plural.
  st = sqs.Delete(ctx, {"no-such-handle", "another"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("SQS did not delete 2 messages, the first: ReceiptHandleIsInvalid "))
      << st.error().message();
}

TEST(SQS, Failures) {
  FakeSQS fake;
  const auto ctx = base::Context::Background();
  SQS bad = NewSQS("not a url", kTestAccess, fake.endpoint());
  auto got = bad.Receive(ctx, 1, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "SQS queue URL \"not a url\" is not a URL");
  // An unparsable queue URL fails before any request is made, so the fake records no call.
  EXPECT_TRUE(fake.calls().empty());

  SQS sqs = NewSQS(fake.queueURL(), kTestAccess, fake.endpoint());
  fake.answer("ReceiveMessage", 500, std::string(400, 'e'));
  got = sqs.Receive(ctx, 1, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  // The 400-character body is cut to its first 300 characters in the message.
  EXPECT_EQ(got.error().message(), "SQS ReceiveMessage 500: " + std::string(300, 'e'));

  fake.answer("ReceiveMessage", 200, "[1]");
  got = sqs.Receive(ctx, 1, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  // "[1]" is valid JSON, but not the object the answer reader requires.
  EXPECT_EQ(got.error().message(), "SQS ReceiveMessage answer: json: cannot unmarshal array into an object");

  // Another queue, and a wrong secret, are refused by the service.
  fake.answer("ReceiveMessage", 0, "");
  // The queue URL only fills QueueUrl; the request still goes to the endpoint, where the fake
  // refuses a URL other than its own with 400 QueueDoesNotExist.
  got = NewSQS("https://sqs.us-east-1.amazonaws.com/1/other", kTestAccess, fake.endpoint()).Receive(ctx, 1, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("SQS ReceiveMessage 400: ")) << got.error().message();
  // A different secret gives a different signature, which the fake answers with 403.
  got = NewSQS(fake.queueURL(), {"us-east-1", "AKIDTEST", "other"}, fake.endpoint()).Receive(ctx, 1, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("SQS ReceiveMessage 403: ")) << got.error().message();

  got = NewSQS(fake.queueURL(), kTestAccess, "http://127.0.0.1:1").Receive(ctx, 1, {});
  ASSERT_FALSE(got);
  // When the endpoint cannot be reached, the error carries only the "SQS: " prefix and the
  // transport's message.
  EXPECT_TRUE(got.error().message().starts_with("SQS: ")) << got.error().message();
}

TEST(S3, GetObjects) {
  FakeS3 fake;
  fake.Put("b", "k", "hello");
  fake.Put("b", "x/../y", "dots");
  fake.Put("b", "a bñ/c", "escaped");
  // 41943040 is 40 × 1024 × 1024, the largest object Get returns; the next object, one byte
  // larger, must fail.
  fake.Put("b", "big", std::string(41943040, 'a'));
  fake.Put("b", "bigger", std::string(41943041, 'a'));
  const auto ctx = base::Context::Background();
  for (const std::string& endpoint : {fake.endpoint(), fake.endpoint() + "/"}) {
    S3 s3 = NewS3(kTestAccess, endpoint);
    // The endpoint gives the same object URL with or without a trailing slash.
    EXPECT_EQ(s3.objectURL("b", "k"), fake.endpoint() + "/b/k");
    EXPECT_EQ(s3.Get(ctx, "b", "k").value_or("?"), "hello");
    // A key's leading "/" adds no second slash, so "/k" reaches the same object as "k".
    EXPECT_EQ(s3.Get(ctx, "b", "/k").value_or("?"), "hello");
  }
  S3 s3 = NewS3(kTestAccess, fake.endpoint());
  // Sent as signed: the fake sees "/b/x/../y", not "/b/y".
  EXPECT_EQ(s3.Get(ctx, "b", "x/../y").value_or("?"), "dots");
  EXPECT_EQ(fake.gets().back(), "b/x/../y");
  // Each segment is escaped and the slashes between them are kept: the space becomes %20, and ñ
  // becomes its two UTF-8 bytes, %C3%B1.
  EXPECT_EQ(s3.objectURL("b", "a bñ/c"), fake.endpoint() + "/b/a%20b%C3%B1/c");
  EXPECT_EQ(s3.Get(ctx, "b", "a bñ/c").value_or("?"), "escaped");
  EXPECT_EQ(s3.Get(ctx, "b", "big").value_or("?").size(), 41943040u);
  auto got = s3.Get(ctx, "b", "bigger");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "S3 b/bigger is larger than 41943040 bytes");
  got = s3.Get(ctx, "b", "none");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "S3 b/none 404: <Error><Code>NoSuchKey</Code></Error>");
  fake.answer(503, std::string(310, 's'));
  got = s3.Get(ctx, "b", "/k");
  ASSERT_FALSE(got);
  // The error names the key as it was given, so "/k" shows as "b//k", and the 310-character body
  // is cut to 300.
  EXPECT_EQ(got.error().message(), "S3 b//k 503: " + std::string(300, 's'));
  got = NewS3(kTestAccess, "http://127.0.0.1:1").Get(ctx, "b", "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("S3: ")) << got.error().message();
  // With no endpoint, the bucket and the region go into the host name, virtual-hosted style, and
  // the key's leading "/" is not doubled.
  EXPECT_EQ(NewS3({"sa-east-1", "a", "b"}, "").objectURL("bucket", "/a/b"),
            "https://bucket.s3.sa-east-1.amazonaws.com/a/b");
}

TEST(SQS, AnswerReaders) {
  // No "Messages" key is an empty batch; a cut answer is an error.
  auto answer = readSQSAnswer("ReceiveMessage", "{}");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(receivedMessages(*answer).empty());
  // An empty Failed list is a successful delete.
  EXPECT_TRUE(deleteFailures(*readSQSAnswer("DeleteMessageBatch", R"({"Failed":[]})")));
  // A cut answer fails to parse and is an error, not an empty batch.
  EXPECT_FALSE(readSQSAnswer("ReceiveMessage", "{\"Messages\":"));
}

}  // namespace
}  // namespace tesk::notify
