// What the exchange inbox reads: the queue of the mail service's receipt
// notices (one long poll, one batch delete) and the store that keeps each
// received mail as one object. The inbox sees them only through these two
// interfaces, so its tests can give fakes; SQSQueue and S3Store are the
// real ones over the SQS and S3 clients.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/notify/sqs.hpp"

namespace tesk::inbox {

class Queue {
 public:
  virtual ~Queue() = default;
  // Deletes the messages of `handles` (those of one received batch).
  virtual base::Status Delete(const base::Context& ctx, const std::vector<std::string>& handles) const = 0;
  // Receives at most `max` messages, hidden from other readers for `visibility`.
  virtual base::Result<std::vector<notify::QueueMessage>> Receive(const base::Context& ctx, int max,
                                                                  base::Duration visibility) const = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The bytes of the object `key` of `bucket`.
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& bucket,
                                        const std::string& key) const = 0;
};

// The SQS client as the inbox's queue.
class SQSQueue final : public Queue {
 public:
  explicit SQSQueue(notify::SQS sqs) : sqs_(std::move(sqs)) {}
  base::Status Delete(const base::Context& ctx, const std::vector<std::string>& handles) const override;
  base::Result<std::vector<notify::QueueMessage>> Receive(const base::Context& ctx, int max,
                                                          base::Duration visibility) const override;

 private:
  notify::SQS sqs_;
};

// The S3 client as the inbox's store.
class S3Store final : public Store {
 public:
  explicit S3Store(notify::S3 s3) : s3_(std::move(s3)) {}
  base::Result<std::string> Get(const base::Context& ctx, const std::string& bucket,
                                const std::string& key) const override;

 private:
  notify::S3 s3_;
};

}  // namespace tesk::inbox
