/*
 * Runs the two adapters against fake SQS and S3 endpoints. One queued notice is received, its
 * stored mail is fetched, and deleting its receipt handle leaves the fake queue empty.
 */
#include "internal/inbox/queue.hpp"

#include <gtest/gtest.h>

#include "internal/notify/testing.hpp"

namespace tesk::inbox {
namespace {

// The inbox reads the real services through the clients' adapters.
TEST(Queue, OverSQSAndS3) {
  notify::FakeSQS sqs;
  notify::FakeS3 s3;
  sqs.Put("notice");
  s3.Put("mails", "abc", "raw mail");
  const SQSQueue queue(notify::NewSQS(sqs.queueURL(), notify::kTestAccess, sqs.endpoint()));
  const S3Store store(notify::NewS3(notify::kTestAccess, s3.endpoint()));
  // Calls go through Queue and Store references, so the test exercises the overrides rather than
  // the concrete classes.
  const Queue& q = queue;
  const Store& st = store;
  const auto ctx = base::Context::Background();

  auto got = q.Receive(ctx, 10, std::chrono::seconds(300));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Body, "notice");
  EXPECT_EQ(st.Get(ctx, "mails", "abc").value_or("?"), "raw mail");
  ASSERT_TRUE(q.Delete(ctx, {(*got)[0].ReceiptHandle}));
  EXPECT_TRUE(sqs.queued().empty());
}

}  // namespace
}  // namespace tesk::inbox
