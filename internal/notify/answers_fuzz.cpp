// libFuzzer entry for the readers of the AWS services' answers: SES's
// answer to a sent mail and SQS's answers to a receive and a batch delete.
// What those addresses send (or a fake in their place) is outside input:
// any bytes are read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/notify/ses.hpp"
#include "internal/notify/sqs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace notify = tesk::notify;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)notify::readSESAnswer(in);
  if (auto answer = notify::readSQSAnswer("ReceiveMessage", in)) {
    (void)notify::receivedMessages(*answer);
    (void)notify::deleteFailures(*answer);
  }
  return 0;
}
