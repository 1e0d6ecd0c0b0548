/*
 * Drains the exchange mailbox queue in batches. Collect receives messages and hands each to
 * Run::collectOne, which reads the receipt notice with parseNotice, fetches the stored mail and
 * passes each attached file to collectFile. collectFile finds the addressee's ledger through the
 * run's Book, then sends a sobre to the envelope check and any other kind to collectAck. Anything
 * that cannot be taken in goes to out.Ignored and its message is still deleted; a failing Status
 * leaves the message queued and counted in out.Kept. The Book keeps each ledger it opens until the
 * Run is destroyed, which happens before Collect builds its error.
 */
#include "internal/inbox/collect.hpp"

#include <functional>
#include <map>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/exchange/acks.hpp"
#include "internal/exchange/mail.hpp"
#include "internal/exchange/received.hpp"
#include "internal/notify/json_fold.hpp"
#include "internal/relay/exchange.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::inbox {

namespace {

using notify::memberFold;
using notify::textOf;

// The ledgers opened in one run, by RUC; all closed when it ends.
class Book {
 public:
  explicit Book(const Emisores& emisores) : emisores_(emisores) {}
  // Runs when the Run's scope in Collect ends; a failure to close is dropped, not reported.
  ~Book() {
    for (auto& [ruc, l] : open_) (void)l.Close();
  }
  // The ledger of `ruc`, opened on first use.
  base::Result<const ledger::Ledger*> Get(const base::Context& ctx, const std::string& ruc) {
    // A second file for the same RUC in one run reuses the open ledger, so each ledger is opened
    // at most once per run.
    auto found = open_.find(ruc);
    if (found != open_.end()) return &found->second;
    // A failed Open is not cached, so a later file for the same RUC in the same run tries again.
    auto opened = emisores_.Open(ctx, ruc);
    if (!opened) return base::Fail(opened.error());
    // Pointers into a std::map stay valid as other entries are added, so a ledger returned earlier
    // stays usable after other RUCs are opened.
    return &open_.emplace(ruc, std::move(*opened)).first->second;
  }

 private:
  const Emisores& emisores_;
  std::map<std::string, ledger::Ledger> open_;
};

// One run's state.
struct Run {
  const Store& store;
  const Emisores& emisores;
  const xsd::Validator& validator;
  pki::Verifier& verifier;
  // The reception time used when the notice gives no timestamp, or one that does not parse as RFC
  // 3339.
  base::Time now;
  // When set, every ledger write goes to the ledger's DryRun twin, and Collect deletes nothing and
  // stops after one batch.
  bool dryRun;
  // Built in Collect together with the other fields, so its ledgers live exactly as long as this
  // Run.
  Book book;
  // The caller's Collected, filled as messages are handled; it keeps what was done even when
  // Collect returns an error.
  Collected& out;

  // Returns a failure only when the message should stay queued; every set-aside outcome returns
  // Ok, so its message gets deleted.
  base::Status collectOne(const base::Context& ctx, const notify::QueueMessage& m);
  base::Status collectFile(const base::Context& ctx, const notify::QueueMessage& m, const notice& n,
                           const std::string& from, const exchange::File& file, base::Time receivedAt);
  base::Status collectAck(const base::Context& ctx, const ledger::Ledger& book, const exchange::File& file,
                          const std::string& kind, const std::string& ruc, const std::string& from,
                          base::Time receivedAt, const std::function<void(std::string)>& setAside);
};

// The reason given for any file whose addressee kind is "annulment"; such a file is set aside
// before its RUC is even checked.
constexpr std::string_view kAnnulment =
    "a notice of CFE annulled by DGI is not taken in: this system sends CFE only once DGI accepted them, and does "
    "not take others' notices yet";

// The checks run in a fixed order: parse, notice type, an S3 action with both bucket and key, then
// the virus verdict. The store is read only after all of them pass, so a virus-flagged mail is
// never fetched.
base::Status Run::collectOne(const base::Context& ctx, const notify::QueueMessage& m) {
  auto n = parseNotice(m.Body);
  if (!n) {
    out.Ignored.push_back({.QueueMessageID = m.ID, .Reason = base::Format("not an SES notice: %v", n.error())});
    return base::Ok();
  }
  if (n->type != "Received") {
    out.Ignored.push_back({.QueueMessageID = m.ID,
                           .Reason = base::Format("an SES notice of type %q, not of a mail received", n->type)});
    return base::Ok();
  }
  if (n->action != "S3" || n->bucket.empty() || n->key.empty()) {
    out.Ignored.push_back({.QueueMessageID = m.ID,
                           .Reason = base::Format("an SES notice of a mail not stored in S3 (action %q)", n->action)});
    return base::Ok();
  }
  if (n->virus == "FAIL") {
    out.Ignored.push_back({.QueueMessageID = m.ID, .From = n->source, .Reason = "SES found a virus in it"});
    return base::Ok();
  }
  // A store failure is returned, not set aside, so the message is retried on a later run.
  auto raw = store.Get(ctx, n->bucket, n->key);
  if (!raw) return base::Fail(raw.error());
  auto mail = exchange::ReadMail(*raw);
  if (!mail) {
    out.Ignored.push_back({.QueueMessageID = m.ID, .From = n->source, .Reason = mail.error().message()});
    return base::Ok();
  }
  // The mail's own From header wins, and the notice's source stands in only when the header is
  // empty.
  const std::string from = mail->from.empty() ? n->source : mail->from;
  if (mail->files.empty()) {
    out.Ignored.push_back({.QueueMessageID = m.ID, .From = from, .Reason = "the mail carries no XML file"});
    return base::Ok();
  }
  // The receipt's time comes through the trusted queue: a mail kept while
  // the PKI was unreachable is judged later as at its arrival.
  base::Time receivedAt = now;
  // A timestamp that fails to parse is ignored and `now` is kept.
  if (!n->timestamp.empty()) {
    if (auto t = base::ParseRFC3339(n->timestamp)) receivedAt = t->instant;
  }
  // The first failing file stops the loop. Files recorded before it stay recorded, and the retried
  // mail takes them in again as replays.
  for (const exchange::File& file : mail->files) {
    if (auto st = collectFile(ctx, m, *n, from, file, receivedAt); !st) return st;
  }
  return base::Ok();
}

base::Status Run::collectFile(const base::Context& ctx, const notify::QueueMessage& m, const notice& n,
                              const std::string& from, const exchange::File& file, base::Time receivedAt) {
  // Collects set-aside reasons for this file under the message's ID; it is also handed on to
  // collectAck.
  auto setAside = [&](std::string reason) {
    out.Ignored.push_back(
        {.QueueMessageID = m.ID, .From = from, .FileName = file.name, .Reason = std::move(reason)});
  };
  auto addressed = exchange::Addressee(file.data);
  if (!addressed) {
    setAside(addressed.error().message());
    return base::Ok();
  }
  const std::string& kind = addressed->kind;
  const std::string& ruc = addressed->ruc;
  // Annulments are refused first, so their RUC is never validated and no ledger is opened for
  // them.
  if (kind == "annulment") {
    setAside(std::string(kAnnulment));
    return base::Ok();
  }
  // Validating before Book::Get means no ledger is ever opened for a string that is not a RUC.
  if (!ruc::Valid(ruc)) {
    setAside(base::Format("the %s is for %q, which is not a RUC", kind, ruc));
    return base::Ok();
  }
  auto opened = book.Get(ctx, ruc);
  if (!opened) {
    // ErrNotFound marks a RUC the service does not serve, so the file is set aside. Any other open
    // error keeps the whole mail queued.
    if (base::Is(opened.error(), ledger::ErrNotFound)) {
      setAside(base::Format("the %s is for RUC %s, which Orvalia does not serve", kind, ruc));
      return base::Ok();
    }
    return base::Fail(opened.error());
  }
  // From here `book` names this RUC's ledger, not the run's Book member.
  const ledger::Ledger& book = **opened;
  auto profile = book.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  bool toMailbox = false;
  for (const std::string& r : n.recipients) {
    if (!profile->exchange_mail.empty() && base::EqualFold(r, profile->exchange_mail)) toMailbox = true;
  }
  if (!toMailbox) {
    setAside(base::Format("the %s is for RUC %s, but the mail went to %s, not to its exchange mailbox", kind, ruc,
                          base::Join(n.recipients, ", ")));
    return base::Ok();
  }
  // Every kind other than "sobre" and "annulment" is treated as an answer to one of our sobres.
  if (kind != "sobre") return collectAck(ctx, book, file, kind, ruc, from, receivedAt, setAside);

  // Missing credentials fail the whole mail rather than setting the file aside, so the mail is
  // retried once a certificate exists.
  auto creds = emisores.Credentials(ctx, ruc);
  if (!creds) return base::Fail(base::Errorf("the certificate of %s: %w", ruc, creds.error()));
  // A check error keeps the mail queued. The rejections the check finds travel in `checked` and
  // get recorded, so a rejected sobre shows up in Recorded with a status such as "BS".
  auto checked = exchange::CheckEnvelope(ctx, file.data, ruc, validator, verifier, receivedAt);
  if (!checked) return base::Fail(base::Errorf("check the sobre %s for %s: %w", file.name, ruc, checked.error()));
  const ledger::Ledger twin = book.DryRun();
  // The twin is built in both modes, but only a dry run writes through it.
  const ledger::Ledger& target = dryRun ? twin : book;
  auto got = target.ReceiveEnvelope(ctx, ledger::ReceivedEnvelope{.XML = file.data,
                                                                  .Envelope = &checked->envelope,
                                                                  .Rejections = checked->rejections,
                                                                  .At = receivedAt,
                                                                  .Credentials = &*creds,
                                                                  .Channel = "mail",
                                                                  .FileName = file.name,
                                                                  .SenderMail = from});
  if (!got) return base::Fail(base::Errorf("record the sobre %s for %s: %w", file.name, ruc, got.error()));
  // Replayed comes from the ledger and reports a sobre it had already received, as when a kept
  // mail is taken again.
  out.Recorded.push_back({.RUC = ruc,
                          .From = from,
                          .FileName = file.name,
                          .ID = got->ID,
                          .Status = got->Status,
                          .Replayed = got->Replayed,
                          .Kind = "sobre"});
  return base::Ok();
}

base::Status Run::collectAck(const base::Context& ctx, const ledger::Ledger& book, const exchange::File& file,
                             const std::string& kind, const std::string& ruc, const std::string& from,
                             base::Time receivedAt, const std::function<void(std::string)>& setAside) {
  auto checked = exchange::CheckAck(ctx, file.data, kind, verifier, receivedAt);
  if (!checked) return base::Fail(base::Errorf("check the answer %s for %s: %w", file.name, ruc, checked.error()));
  // Either a refusal text or a missing ack sets the file aside; with no ack the reason given is
  // the empty refusal.
  if (!checked->refusal.empty() || !checked->ack) {
    setAside(checked->refusal);
    return base::Ok();
  }
  const ledger::Ledger twin = book.DryRun();
  const ledger::Ledger& target = dryRun ? twin : book;
  // TakeAck can refuse an answer on its own terms as well, which is handled below like a check
  // refusal.
  auto taken = relay::TakeAck(ctx, target, *checked->ack, file.data, "mail", receivedAt);
  if (!taken) return base::Fail(base::Errorf("record the answer %s for %s: %w", file.name, ruc, taken.error()));
  if (!taken->Refusal.empty()) {
    setAside(taken->Refusal);
    return base::Ok();
  }
  const exchange::Ack& ack = *checked->ack;
  // For an answer, ID is our sobre's ID in the ledger, and Status is the answer's own status
  // rather than the sobre's.
  out.Recorded.push_back({.RUC = ruc,
                          .From = from,
                          .FileName = file.name,
                          .ID = taken->SobreID,
                          .Status = ack.status,
                          .Replayed = taken->Replayed,
                          .Kind = kind});
  return base::Ok();
}

}  // namespace

// Keys are matched without regard to case through memberFold. Members absent from the notice leave
// their fields empty; a SubscriptionConfirmation, for example, parses with an empty type.
base::Result<notice> parseNotice(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::Errorf("the body is a JSON %s, not an object", parsed->TypeName()));
  base::json::Value doc = std::move(*parsed);
  // Only a Type of "Notification" is unwrapped, once: its Message string is parsed again as JSON
  // and replaces the outer document.
  if (textOf(memberFold(&doc, "Type")) == "Notification") {
    auto inner = base::json::Parse(textOf(memberFold(&doc, "Message")));
    if (!inner) return base::Fail(base::Errorf("the SNS notification's message: %w", inner.error()));
    if (!inner->is_object()) {
      return base::Fail(base::Errorf("the SNS notification's message is a JSON %s, not an object", inner->TypeName()));
    }
    doc = std::move(*inner);
  }
  notice n;
  n.type = textOf(memberFold(&doc, "notificationType"));
  const base::json::Value* mail = memberFold(&doc, "mail");
  const base::json::Value* receipt = memberFold(&doc, "receipt");
  n.source = textOf(memberFold(mail, "source"));
  // Non-string entries in the recipients array are skipped, and a recipients value that is not an
  // array yields no recipients.
  if (const base::json::Value* rs = memberFold(receipt, "recipients"); rs != nullptr && rs->is_array()) {
    for (const auto& r : rs->items()) {
      if (r.is_string()) n.recipients.push_back(r.text());
    }
  }
  n.virus = textOf(memberFold(memberFold(receipt, "virusVerdict"), "status"));
  const base::json::Value* action = memberFold(receipt, "action");
  n.action = textOf(memberFold(action, "type"));
  n.bucket = textOf(memberFold(action, "bucketName"));
  n.key = textOf(memberFold(action, "objectKey"));
  n.timestamp = textOf(memberFold(receipt, "timestamp"));
  return n;
}

base::Status Collect(const base::Context& ctx, const Queue& queue, const Store& store, const Emisores& emisores,
                     const xsd::Validator& validator, pki::Verifier& verifier, base::Time now, bool dryRun,
                     Collected& out) {
  // Reset first, so a reused Collected holds only this run's outcome.
  out = Collected{};
  // queueErr holds the receive or delete failure that ended the loop; firstKept holds the error of
  // the first message kept queued.
  std::optional<base::Error> queueErr, firstKept;
  {
    // Scoped so the Book closes every ledger before the error is assembled and returned.
    Run run{.store = store,
            .emisores = emisores,
            .validator = validator,
            .verifier = verifier,
            .now = now,
            .dryRun = dryRun,
            .book = Book(emisores),
            .out = out};
    // At most maxBatches × batchSize = 50 × 10 = 500 messages per run.
    for (int batch = 0; batch < maxBatches; ++batch) {
      auto messages = queue.Receive(ctx, batchSize, visibility);
      if (!messages) {
        queueErr = messages.error();
        break;
      }
      // An empty batch ends the run, so an empty queue costs one Receive and no Delete.
      if (messages->empty()) break;
      std::vector<std::string> handles;
      for (const notify::QueueMessage& m : *messages) {
        // A failing message's handle is not added, so it becomes visible again once the visibility
        // timeout passes.
        if (auto st = run.collectOne(ctx, m); !st) {
          ++out.Kept;
          if (!firstKept) firstKept = st.error();
          continue;
        }
        handles.push_back(m.ReceiptHandle);
      }
      // A dry run handles one batch and deletes nothing; it breaks here even when more messages
      // wait.
      if (dryRun) break;
      // When every message in the batch was kept, Delete is skipped and the next batch is read.
      if (handles.empty()) continue;
      if (auto st = queue.Delete(ctx, handles); !st) {
        queueErr = st.error();
        break;
      }
    }
  }
  // Count chooses singular or plural: one kept mail yields "1 mail could not be recorded and stays
  // in the queue, the first: …".
  const std::optional<base::Error> keptErr =
      out.Kept > 0 ? std::optional<base::Error>(base::Errorf(
                         "%s in the queue, the first: %w",
                         base::Count(out.Kept, "mail could not be recorded and stays",
                                     "mails could not be recorded and stay"),
                         *firstKept))
                   : std::nullopt;
  // Both errors are joined on one line each, the queue's error first.
  if (queueErr && keptErr) return base::Fail(base::Errorf("%w\n%w", *queueErr, *keptErr));
  if (queueErr) return base::Fail(*queueErr);
  if (keptErr) return base::Fail(*keptErr);
  return base::Ok();
}

}  // namespace tesk::inbox
