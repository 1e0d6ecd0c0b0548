/*
 * Turns queued SES bounce and complaint reports into ledger records. parseMailEvent unwraps an SNS
 * envelope when there is one, reads the mail's message ID and its ruc and environment tags, and
 * builds one report. ReadMailEvents receives batches and hands each message to a handler, which
 * opens the tagged ledger through a Ledgers shared by the whole run and records the report there.
 * Only messages the handler calls done are deleted from the queue. A failed recording leaves its
 * message queued and is counted, and the queue's error and the kept count are joined only after
 * the block closing every ledger ends.
 */
#include "internal/notify/mail_events.hpp"

#include <map>
#include <optional>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/notify/json_fold.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::notify {

namespace {

using base::json::Value;

// The one text of tag `name` in the mail's tags; none when the tag is
// absent or holds another number of values.
std::optional<std::string> oneTag(const Value* tags, std::string_view name) {
  // memberFold matches key names without regard to case; a tag holding two values, such as
  // ["a","b"], counts as absent.
  const Value* values = memberFold(tags, name);
  if (values == nullptr || !values->is_array() || values->items().size() != 1) return std::nullopt;
  const Value& v = values->items().front();
  if (!v.is_string()) return std::nullopt;
  return v.text();
}

// The first element of the list `v`, or nullptr.
const Value* first(const Value* v) {
  if (v == nullptr || !v->is_array() || v->items().empty()) return nullptr;
  return &v->items().front();
}

// The ledgers opened in one run, by "<RUC> <environment>"; all closed when
// the run ends, on every path.
class Ledgers {
 public:
  explicit Ledgers(const LedgerOpener& opener) : opener_(opener) {}
  // Close's result is dropped; the destructor runs when the block in ReadMailEvents ends, before
  // any error is composed.
  ~Ledgers() {
    for (auto& [key, l] : open_) (void)l.Close();
  }
  Ledgers(const Ledgers&) = delete;
  Ledgers& operator=(const Ledgers&) = delete;

  base::Result<const ledger::Ledger*> Get(const base::Context& ctx, const std::string& ruc,
                                          const std::string& environment) {
    // Keyed like "<ruc> production", so one RUC's testing and production ledgers are opened
    // separately.
    const std::string key = ruc + " " + environment;
    if (auto found = open_.find(key); found != open_.end()) return &found->second;
    // A failed open is not cached, so each later message for that key tries again.
    auto opened = opener_(ctx, ruc, environment);
    if (!opened) return base::Fail(opened.error());
    // A std::map node never moves, so pointers returned earlier stay valid after later emplaces.
    return &open_.emplace(key, std::move(*opened)).first->second;
  }

 private:
  const LedgerOpener& opener_;
  std::map<std::string, ledger::Ledger> open_;
};

}  // namespace

base::Result<mailEvent> parseMailEvent(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return base::Fail(base::Errorf("not an SES event: %v", parsed.error()));
  Value doc = std::move(*parsed);
  // An SNS envelope carries the SES event as a JSON text in Message, which is parsed a second time
  // and replaces doc.
  if (doc.is_object() && textOf(memberFold(&doc, "Type")) == "Notification") {
    const Value* message = memberFold(&doc, "Message");
    if (message == nullptr || !message->is_string()) {
      return base::Fail(base::Errorf("not an SES event: the SNS notification's message is not a text"));
    }
    auto inner = base::json::Parse(message->text());
    if (!inner) return base::Fail(base::Errorf("not an SES event: %v", inner.error()));
    doc = std::move(*inner);
  }
  // A null document passes here and then fails at the message-ID check below.
  if (!doc.is_object() && !doc.is_null()) {
    return base::Fail(base::Errorf("not an SES event: the event is a JSON %s, not an object", doc.TypeName()));
  }

  std::string kind = textOf(memberFold(&doc, "eventType"));
  // Either key may name the kind; eventType wins when both are present.
  if (kind.empty()) kind = textOf(memberFold(&doc, "notificationType"));
  const Value* mail = memberFold(&doc, "mail");
  const Value* tags = memberFold(mail, "tags");
  mailEvent e;
  e.messageID = textOf(memberFold(mail, "messageId"));
  e.ruc = oneTag(tags, "ruc").value_or("");
  if (e.messageID.empty() || !ruc::Valid(e.ruc)) {
    return base::Fail(base::Errorf("an SES %s event without a message ID or a ruc tag", base::ToLower(kind)));
  }
  // A missing environment tag means testing; a present tag with any other value is refused.
  e.environment = oneTag(tags, "environment").value_or("testing");
  if (e.environment != "testing" && e.environment != "production") {
    return base::Fail(base::Errorf("an SES %s event whose %s tag %q is not a DGI environment", base::ToLower(kind),
                                   "environment", e.environment));
  }

  const Value* bounce = memberFold(&doc, "bounce");
  const Value* complaint = memberFold(&doc, "complaint");
  // Only the first bounced recipient is reported. Type "Permanent", subtype "General" and no
  // diagnostic code give "Permanent/General ", which is trimmed to "Permanent/General".
  if (kind == "Bounce" && bounce != nullptr && bounce->is_object()) {
    if (const Value* to = first(memberFold(bounce, "bouncedRecipients")); to != nullptr) {
      const std::string type = textOf(memberFold(bounce, "bounceType"));
      e.address = textOf(memberFold(to, "emailAddress"));
      const std::string detail = type + "/" + textOf(memberFold(bounce, "bounceSubType")) + " " +
                                 textOf(memberFold(to, "diagnosticCode"));
      e.report = {.Kind = "bounce", .Permanent = type == "Permanent", .Detail = std::string(base::TrimSpace(detail))};
      return e;
    }
  }
  if (kind == "Complaint" && complaint != nullptr && complaint->is_object()) {
    // A complaint without recipients is still recorded, with an empty address.
    e.address = textOf(memberFold(first(memberFold(complaint, "complainedRecipients")), "emailAddress"));
    std::string feedback = textOf(memberFold(complaint, "complaintFeedbackType"));
    e.report = {.Kind = "complaint", .Permanent = false,
                .Detail = feedback.empty() ? std::string("no feedback type") : std::move(feedback)};
    return e;
  }
  return base::Fail(base::Errorf("an SES event of type %q, not a bounce or complaint", kind));
}

base::Status ReadMailEvents(const base::Context& ctx, const MailEventQueue& queue, const LedgerOpener& opener,
                            base::Time now, bool dryRun, EventsRead& out) {
  out = EventsRead{};
  std::optional<base::Error> queueErr, firstKept;
  {
    Ledgers ledgers(opener);
    // Whether message `m` is done: recorded, or nothing to record.
    auto handle = [&](const QueueMessage& m) -> bool {
      // Returning false keeps the message's receipt out of the delete list, so the message returns
      // to the queue for a later run.
      auto keep = [&](base::Error err) {
        ++out.Kept;
        if (!firstKept) firstKept = std::move(err);
        return false;
      };
      // A body that holds nothing to record will never hold anything, so it is ignored and
      // deleted.
      auto e = parseMailEvent(m.Body);
      if (!e) {
        out.Ignored.push_back({m.ID, e.error().message()});
        return true;
      }
      auto opened = ledgers.Get(ctx, e->ruc, e->environment);
      if (!opened) {
        // No ledger for the tagged RUC is final, so the message is ignored; any other opening
        // error keeps it.
        if (base::Is(opened.error(), ledger::ErrNotFound)) {
          out.Ignored.push_back({m.ID, "no ledger for RUC " + e->ruc + " in DGI " + e->environment});
          return true;
        }
        return keep(opened.error());
      }
      // The twin is made on every run but written only in a dry run.
      const ledger::Ledger twin = (*opened)->DryRun();
      const ledger::Ledger& target = dryRun ? twin : **opened;
      auto recorded = target.RecordMailReport(ctx, e->messageID, e->report, now);
      if (!recorded) {
        if (base::Is(recorded.error(), ledger::ErrNoSuchMail)) {
          out.Ignored.push_back({m.ID, recorded.error().message()});
          return true;
        }
        return keep(recorded.error());
      }
      // False means this report was already recorded, as happens when the queue delivers a message
      // twice.
      if (*recorded) {
        out.Recorded.push_back({.RUC = e->ruc,
                                .Environment = e->environment,
                                .Kind = e->report.Kind,
                                .Address = e->address,
                                .MessageID = e->messageID});
      } else {
        out.Ignored.push_back({m.ID, "already recorded"});
      }
      return true;
    };

    // The loop ends at an empty batch, a queue error, the batch cap, or after one batch in a dry
    // run.
    for (int batch = 0; batch < maxEventBatches; ++batch) {
      auto messages = queue.Receive(ctx, eventBatchSize, eventVisibility);
      if (!messages) {
        queueErr = messages.error();
        break;
      }
      if (messages->empty()) break;
      std::vector<std::string> done;
      for (const QueueMessage& m : *messages) {
        if (handle(m)) done.push_back(m.ReceiptHandle);
      }
      if (dryRun) break;
      // A batch whose messages were all kept deletes nothing, yet reading goes on.
      if (done.empty()) continue;
      if (auto st = queue.Delete(ctx, done); !st) {
        queueErr = st.error();
        break;
      }
    }
  }
  std::optional<base::Error> keptErr;
  // Kept is above zero only after keep has stored firstKept, so *firstKept is set.
  if (out.Kept > 0) {
    keptErr = base::Errorf("%s in the queue, the first: %w",
                           base::Count(out.Kept, "report could not be recorded and stays",
                                       "reports could not be recorded and stay"),
                           *firstKept);
  }
  // When both failed, the queue's error comes first and the kept count follows on the next line.
  if (queueErr && keptErr) return base::Fail(base::Errorf("%w\n%w", *queueErr, *keptErr));
  if (queueErr) return base::Fail(*queueErr);
  if (keptErr) return base::Fail(*keptErr);
  return base::Ok();
}

}  // namespace tesk::notify
