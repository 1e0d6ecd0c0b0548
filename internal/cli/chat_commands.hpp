// The `chat` commands of the server tools, on the chat assistant's database:
// `chat purge` (idle visitors' threads deleted, then deleted histories
// recorded by the model and wiped), `chat inbox` (the doubts and thumbs down
// to review), `chat review` (mark one reviewed), `chat overdue` (one
// operations event while reviews fall behind), `chat post` (a message of the
// service into the threads of an emisor's people) and `chat spend` (what the
// model cost in a day). None of them creates the chat database. The command
// table plugs the run operations, text writers and example outputs into its
// records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/chat/chat.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"
#include "internal/opslog/opslog.hpp"

namespace tesk::cli {

// Opens the chat database at `path`: chat_not_found when nothing is there
// (the file is never made here), else chatlog's Open and its errors.
base::Result<chatlog::DB> openChat(const std::string& path);

// The findings created more than `days` × 24 hours before `now`, in their
// order; a created_at that does not read is an error.
base::Result<std::vector<chatlog::Finding>> overdueFindings(const std::vector<chatlog::Finding>& findings,
                                                            base::Time now, int64_t days);
// The one operations finding for overdue findings (not empty), the first
// being the oldest.
opslog::Found overdueEvent(const std::vector<chatlog::Finding>& overdue, int64_t days);

struct ChatPurgeResult : Record {
  chat::Purged purged;
  int64_t max_delay_days = 0;
  bool model = false;
  int64_t visitor_days = 0;
  int64_t visitors_deleted = 0;
  base::json::Value ToJSON() const override;
};

struct ChatInboxResult : Record {
  std::vector<chatlog::Finding> findings;
  base::json::Value ToJSON() const override;
};

struct ChatReviewResult : Record {
  std::string kind;
  int64_t id = 0;
  chatlog::Review review;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct ChatOverdueResult : Record {
  int64_t days = 0;
  std::vector<chatlog::Finding> overdue;
  std::optional<opslog::Event> event;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct ChatPostTarget {
  std::string email;
  int64_t thread = 0;
  int64_t message = 0;
};

struct ChatPostResult : Record {
  std::string ruc;
  std::string environment;
  std::string text;
  std::string author;
  std::vector<ChatPostTarget> posted;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct ChatSpendPart {
  int64_t answers = 0;
  int64_t fixed_answers = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  double usd = 0;
};

struct ChatSpendResult : Record {
  std::string day;
  ChatSpendPart visitors;
  ChatSpendPart emisores;
  double budget_usd = 0;
  bool over_budget = false;
  base::json::Value ToJSON() const override;
};

// Makes the model client of chat purge from the API key.
using ModelMaker = std::function<std::unique_ptr<chat::Model>(const std::string& key)>;

// chat purge with the client of the Messages API's own address.
RunOutcome RunChatPurge(const base::Context& ctx, const Invocation& inv, Streams& streams);
// chat purge with the model client `make` gives (tests hand it a client of
// a fake server).
RunOutcome RunChatPurgeWith(const base::Context& ctx, const Invocation& inv, const ModelMaker& make);
void WriteChatPurge(Writer& w, const Record& result);
RecordPtr ChatPurgeExample();

RunOutcome RunChatInbox(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteChatInbox(Writer& w, const Record& result);
RecordPtr ChatInboxExample();

RunOutcome RunChatReview(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteChatReview(Writer& w, const Record& result);
RecordPtr ChatReviewExample();

RunOutcome RunChatOverdue(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteChatOverdue(Writer& w, const Record& result);
RecordPtr ChatOverdueExample();

RunOutcome RunChatPost(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteChatPost(Writer& w, const Record& result);
RecordPtr ChatPostExample();

RunOutcome RunChatSpend(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteChatSpend(Writer& w, const Record& result);
RecordPtr ChatSpendExample();

}  // namespace tesk::cli
