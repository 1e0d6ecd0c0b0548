// The record of what a run learned once a message may have reached its
// recipient (a mail handed to the mail service, a chat post): written
// whatever stops the run after the send, so that the next run does not
// send it again.
#pragma once

#include <functional>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tesk::sys {

// Runs `write` on a context no signal cancels and no deadline ends, and
// runs it again for as long as it fails because another writer held the
// database past the busy wait (SQLite's busy error): the caller holds the
// lock that keeps every other run of its command from sending meanwhile,
// so waiting costs a late end, while giving up would send the message
// twice. Any other error of `write` is the result, as it is.
base::Status RecordAfterSend(const std::function<base::Status(const base::Context&)>& write);

// For tests: when set, called with the number of each attempt of
// RecordAfterSend (1 for the first) just before it. Unset with nullptr.
void SetRecordAfterSendHook(std::function<void(int attempt)> hook);

}  // namespace tesk::sys
