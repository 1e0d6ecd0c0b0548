/*
 * Forwards each inbox call unchanged to the wrapped SQS or S3 client, so SQSQueue and S3Store add
 * no behaviour of their own and give back exactly the clients' results and errors.
 */
#include "internal/inbox/queue.hpp"

namespace tesk::inbox {

base::Status SQSQueue::Delete(const base::Context& ctx, const std::vector<std::string>& handles) const {
  return sqs_.Delete(ctx, handles);
}

base::Result<std::vector<notify::QueueMessage>> SQSQueue::Receive(const base::Context& ctx, int max,
                                                                  base::Duration visibility) const {
  return sqs_.Receive(ctx, max, visibility);
}

base::Result<std::string> S3Store::Get(const base::Context& ctx, const std::string& bucket,
                                       const std::string& key) const {
  return s3_.Get(ctx, bucket, key);
}

}  // namespace tesk::inbox
