// The record of what a run learned once a message may have reached its
// recipient (a mail handed to the mail service, a chat post): written
// whatever stops the run after the send, so that the next run does not
// send it again.
//
// Every road marks a message as one that may have gone, and commits that
// mark, before it hands the message over: a kill, a full disk or another
// writer that keeps the record from being written then leaves the mark,
// which holds the message for the road's hold instead of sending it again.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tesk::sys {

// What a record waiting for another writer tells the person running the
// command, once: the database it waits for and the message whose record
// it holds ("e-Ticket A-2 to ana@example.com"). `say` takes the line (the
// run's standard error); null says nothing. A record that is not of a
// message that may have reached its recipient (one the service refused,
// or none at all) gives its own `line`, which is said in place of the
// message's.
struct RecordWait {
  std::string file;
  std::string message;
  std::function<void(const std::string& line)> say;
  std::string line;
};

// Runs `write` on a context no signal cancels and no deadline ends, and
// runs it again for as long as it fails because another writer held the
// database past the busy wait (SQLite's busy error): the caller holds the
// lock that keeps every other run of its command from sending meanwhile,
// so waiting costs a late end, while giving up would send the message
// twice. The first time it finds the database held, as soon as SQLite
// first answers busy and before it waits, it says so on `wait.say`. Any
// other error of `write` is the result, as it is.
base::Status RecordAfterSend(const std::function<base::Status(const base::Context&)>& write,
                             const RecordWait& wait = {});

// The line RecordAfterSend says as it starts to wait: `wait.line` when
// given, else that the message may have reached its recipient.
std::string RecordWaitLine(const RecordWait& wait);

// For tests: when set, called with the number of each attempt of
// RecordAfterSend (1 for the first) just before it. Unset with nullptr.
void SetRecordAfterSendHook(std::function<void(int attempt)> hook);

}  // namespace tesk::sys
