// The chat database: the one SQLite file holding the chat assistant's
// threads, sessions, messages, previews, doubts, feedback, deletions and
// anonymised records. The service's API server writes the conversation and
// usually creates the file; the server tools open it here to post the
// service's messages, delete and wipe histories, review doubts and feedback,
// sum what the model cost and measure visitors' activity. A DB holds one
// connection, used from one thread at a time; the package starts no threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::chatlog {

inline constexpr base::Sentinel ErrNotFound{"not on record"};
inline constexpr base::Sentinel ErrNoDirectory{"the chat database's directory does not exist"};
inline constexpr base::Sentinel ErrNotFlushed{"the wiped chat text is not yet flushed out of the database's log"};

// The latest schema version.
inline constexpr int SchemaVersion = 4;

// The schema: its five scripts, index 0 empty, and how a chat file is known.
const sys::Schema& schema();

// One person's chat on one emisor in one DGI environment, or a visitor's.
struct Thread {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string RUC;
  std::string Environment;
  bool Visitor = false;

  bool operator==(const Thread&) const = default;
};

// Token counts of one answer or of a sum.
struct Usage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;

  bool operator==(const Usage&) const = default;
};

struct Message {
  int64_t ID = 0;
  int64_t ThreadID = 0;
  int64_t SessionID = 0;  // 0 for none (a message of the service)
  std::string Kind;       // "person", "assistant", "tool_results" or "orvalia"
  std::string Content;    // raw JSON; empty for none (the service's, or wiped)
  std::string Text;
  std::string Model;
  std::string StopReason;
  chatlog::Usage Usage;
  base::Time CreatedAt;
  std::string Author;

  bool operator==(const Message&) const = default;
};

// One post of PostEach: its thread and message.
struct Posted {
  int64_t Thread = 0;
  int64_t Message = 0;
  // PostEachMissing: the thread had the post already, and Message is it.
  bool Had = false;

  bool operator==(const Posted&) const = default;
};

// A deleted history waiting to be wiped.
struct Deletion {
  int64_t ID = 0;
  int64_t ThreadID = 0;
  std::string Environment;  // its thread's
  base::Time RequestedAt;
  std::vector<Message> Messages;
  std::vector<std::string> Doubts;    // "<question> (faltó: <missing>)"
  std::vector<std::string> Feedback;  // the comments that are not empty
  std::string PromptVersion;          // of the latest session among its messages'
};

// An anonymised record of a deleted history, to keep.
struct Record {
  int64_t ID = 0;
  std::string Environment;
  std::string PromptVersion;
  std::string Model;
  int64_t Messages = 0;
  std::string Body;  // raw JSON, stored as given
  base::Time CreatedAt;
};

struct Review {
  std::string At;  // RFC 3339 in Montevideo time
  std::string By;
  std::string Outcome;

  bool operator==(const Review&) const = default;
};

template <class V, class R>
  requires base::record::RecordOf<R, Review>
void Fields(V& v, R& r) {
  using namespace base::record;
  v("at", r.At, kAlways);
  v("by", r.By, kAlways);
  v("outcome", r.Outcome, kAlways);
}

// A doubt or a thumbs-down to review.
struct Finding {
  std::string Kind;  // "doubt" or "feedback"
  int64_t ID = 0;
  int64_t Thread = 0;
  int64_t Message = 0;  // the assistant's message it is on
  std::string RUC;      // empty for a visitor
  std::string Environment;
  bool Visitor = false;
  std::string CreatedAt;  // as shown: Montevideo time, or the stored text
  std::string Question;
  std::string Missing;
  std::string Comment;
  std::string Asked;   // the person's last words before the answer
  std::string Answer;  // the assistant's text
  std::optional<chatlog::Review> Review;

  bool operator==(const Finding&) const = default;
};

template <class V, class R>
  requires base::record::RecordOf<R, Finding>
void Fields(V& v, R& r) {
  using namespace base::record;
  v("kind", r.Kind, kAlways);
  v("id", r.ID, kAlways);
  v("thread", r.Thread, kAlways);
  v("message", r.Message, kAlways);
  v("ruc", r.RUC, kAlways);
  v("environment", r.Environment, kAlways);
  v("visitor", r.Visitor, kOmit);
  v("created_at", r.CreatedAt, kAlways);
  v("question", r.Question, kOmit);
  v("missing", r.Missing, kOmit);
  v("comment", r.Comment, kOmit);
  v("asked", r.Asked, kOmit);
  v("answer", r.Answer, kOmit);
  v("review", r.Review, kOmit);
}

// What the model cost over a span, for one visitor flag and model.
struct Spend {
  bool Visitor = false;
  std::string Model;  // empty for answers written without the model
  int64_t Answers = 0;
  chatlog::Usage Usage;

  bool operator==(const Spend&) const = default;
};

struct VisitorActivity {
  int64_t Threads = 0;   // visitor threads where someone wrote
  int64_t Messages = 0;  // visitors' messages
  int64_t SignUps = 0;   // threads where the assistant called the sign-up tool
  int64_t Wiped = 0;     // threads with a wiped answer

  bool operator==(const VisitorActivity&) const = default;
};

// The open chat database, a sys::Handle: move-only, closed by Close or the
// destructor; DryRun gives a twin over the same connection whose writes run
// and are rolled back (reporting what they computed), which must not outlive
// the handle it came from. Every operation runs its statements on `ctx`.
class DB {
 public:
  // Opens the chat database at `path`, creating the file (empty, owner-only,
  // never truncating one) when its directory exists, and migrates it to
  // SchemaVersion. Refused: a path holding "?" or "#", a missing directory
  // (ErrNoDirectory), a file of another kind, a newer version.
  static base::Result<DB> Open(const std::string& path);

  // Closes the connection (also the twin's). Does nothing on a twin.
  base::Status Close() { return h_.Close(); }
  DB DryRun() const { return DB(h_.DryRun()); }

  // The person's thread on the emisor and environment, made at `now` when
  // missing.
  base::Result<Thread> EnsureThread(const base::Context& ctx, int64_t user_id, std::string_view ruc,
                                    std::string_view environment, base::Time now) const;
  // That thread, or ErrNotFound.
  base::Result<Thread> FindThread(const base::Context& ctx, int64_t user_id, std::string_view ruc,
                                  std::string_view environment) const;
  // Posts a message of the service into thread `thread_id` and closes the
  // thread's open sessions; the new message's id.
  base::Result<int64_t> Post(const base::Context& ctx, int64_t thread_id, std::string_view text,
                             std::string_view author, base::Time now) const;
  // Posts one message of the service into the thread of each of `users` on
  // the emisor and environment, making the threads that are missing, in one
  // transaction: a failure leaves nothing of the run. Each post's thread and
  // message, in the order of `users`. On the dry-run twin each post is
  // undone once its ids are read (so every post shows the message id it
  // took alone), and a user without a thread gets thread 0 and message 0
  // with no thread made.
  base::Result<std::vector<Posted>> PostEach(const base::Context& ctx, const std::vector<int64_t>& users,
                                             std::string_view ruc, std::string_view environment,
                                             std::string_view text, std::string_view author, base::Time now) const;
  // PostEach for the users whose thread lacks the post: a message of the
  // service by `author` with `text` made at or after `since`, or one of its
  // messages since then whose words a deletion wiped (a person who deleted
  // a post does not get it again). Those who have it get Had and its id, and
  // no new message. So a post whose run may be repeated reaches each user
  // at most once.
  base::Result<std::vector<Posted>> PostEachMissing(const base::Context& ctx, const std::vector<int64_t>& users,
                                                    std::string_view ruc, std::string_view environment,
                                                    std::string_view text, std::string_view author, base::Time since,
                                                    base::Time now) const;
  // Deletes the thread's live messages at `now`; how many (0: nothing to
  // delete, and no deletion recorded).
  base::Result<int64_t> Delete(const base::Context& ctx, int64_t thread_id, base::Time now) const;
  // Deletes every visitor thread whose latest live message is older than
  // `idle_since`, each in its own transaction; how many threads.
  base::Result<int64_t> DeleteIdleVisitors(const base::Context& ctx, base::Time idle_since, base::Time now) const;
  // The deletions not wiped yet, by id, each with its messages, doubts,
  // feedback and prompt version.
  base::Result<std::vector<Deletion>> PendingDeletions(const base::Context& ctx) const;
  // Wipes the content of deletion `deletion_id` for good, keeping `record`
  // when given; a deletion wiped already is left alone. ErrNotFound when
  // there is no such deletion.
  base::Status Wipe(const base::Context& ctx, int64_t deletion_id, const std::optional<Record>& record,
                    base::Time now) const;
  // Copies the write-ahead log into the file and empties it, so that no
  // older page stays in either. Tried a few times within seconds while
  // another connection's reader or writer keeps it from completing, then
  // ErrNotFlushed: the log still holds what it held.
  base::Status Checkpoint(const base::Context& ctx) const;
  // The doubts and feedback not reviewed yet (all of them when `reviewed`),
  // by creation time, doubts ahead of feedback at equal times.
  base::Result<std::vector<Finding>> Findings(const base::Context& ctx, bool reviewed) const;
  // Records a review of the doubt or feedback `id` (`kind` "doubt" or
  // "feedback"), replacing an earlier one; ErrNotFound for another kind or a
  // missing row.
  base::Result<chatlog::Review> ReviewFinding(const base::Context& ctx, std::string_view kind, int64_t id,
                                              std::string_view by, std::string_view outcome, base::Time now) const;
  // The assistant's answers created in [from, to), by visitor flag (people
  // first) and model.
  base::Result<std::vector<Spend>> SpendBetween(const base::Context& ctx, base::Time from, base::Time to) const;
  // The activity in visitor threads in [from, to); a sign-up is an answer
  // calling the tool `tool`.
  base::Result<VisitorActivity> VisitorActivityBetween(const base::Context& ctx, base::Time from, base::Time to,
                                                       std::string_view tool) const;

 private:
  friend struct DBAccess;  // tests reach the connection
  explicit DB(sys::Handle h) : h_(std::move(h)) {}
  sys::Database& db() const { return h_.db(); }

  sys::Handle h_;
};

// An instant as the chat database stores it: UTC to the whole second,
// "2026-11-04T18:20:00Z".
std::string stamp(base::Time t);
// A stored stamp read back; anything else is an error.
base::Result<base::Time> parseStamp(std::string_view s);
// A stored stamp as shown to people: Montevideo time with its offset; text
// that is no stamp is shown as stored.
std::string shown(std::string_view stored);

}  // namespace tesk::chatlog
