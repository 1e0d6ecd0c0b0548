// The exchange inbox: other electronic emisores mail their sobres, and the
// receptors of our sobres their answers, to the exchange mailboxes of the
// emisores the service serves; the mail service stores each mail in S3 and
// puts a receipt notice on a queue. Collect empties that queue: each mail
// is fetched, its XML files read, each file's addressee found and the file
// recorded in that emisor's ledger (a sobre checked and answered with an
// ACKSobre, an answer recorded against our sobre). What cannot be taken in
// is set aside and removed; a mail whose recording failed here stays queued
// for the next run. Everything in a notice and a mail is a stranger's text.
// One run at a time, on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/inbox/queue.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/pki/pki.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/xsd/xsd.hpp"

namespace tesk::inbox {

// How many batches one run reads at most, of how many messages, hidden for
// how long while the run works on them.
inline constexpr int maxBatches = 50;
inline constexpr int batchSize = 10;
inline constexpr base::Duration visibility = std::chrono::seconds(300);

// How the inbox reaches an emisor served, by its RUC (already checked to be
// a RUC).
class Emisores {
 public:
  virtual ~Emisores() = default;
  // The ledger that receives the emisor's exchange, open for writing; an
  // error that is or wraps ledger::ErrNotFound when there is none.
  virtual base::Result<ledger::Ledger> Open(const base::Context& ctx, std::string_view ruc) const = 0;
  // The emisor's signing credentials.
  virtual base::Result<sign::Credentials> Credentials(const base::Context& ctx, std::string_view ruc) const = 0;
};

// One exchange document taken into a ledger.
struct Recorded {
  std::string RUC;       // the addressee emisor
  std::string From;      // the sender's address
  std::string FileName;  // the attachment's name
  int64_t ID = 0;        // a sobre's id in the ledger; for an answer, our sobre's id
  std::string Status;    // the sobre's status in the ledger, or the answer's own status
  bool Replayed = false;
  std::string Kind;      // "sobre", "envelope_ack" or "cfe_ack"

  bool operator==(const Recorded&) const = default;
};

// A queue message, or one file of it, set aside.
struct Ignored {
  std::string QueueMessageID;
  std::string From;      // empty when the notice could not be read
  std::string FileName;  // empty when the whole mail is set aside
  std::string Reason;

  bool operator==(const Ignored&) const = default;
};

// The JSON forms of both, as the inbox command's result lists them: the
// sender and the file name of a set-aside item are left out when empty.
template <class V, class R>
  requires base::record::RecordOf<R, Recorded>
void Fields(V& v, R& r) {
  v("ruc", r.RUC, base::record::kAlways);
  v("from", r.From, base::record::kAlways);
  v("file_name", r.FileName, base::record::kAlways);
  v("id", r.ID, base::record::kAlways);
  v("status", r.Status, base::record::kAlways);
  v("replayed", r.Replayed, base::record::kAlways);
  v("kind", r.Kind, base::record::kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Ignored>
void Fields(V& v, R& r) {
  v("queue_message_id", r.QueueMessageID, base::record::kAlways);
  v("from", r.From, base::record::kOmit);
  v("file_name", r.FileName, base::record::kOmit);
  v("reason", r.Reason, base::record::kAlways);
}

// What one run did.
struct Collected {
  std::vector<inbox::Recorded> Recorded;
  std::vector<inbox::Ignored> Ignored;
  int64_t Kept = 0;  // messages left queued because their recording failed
};

// One run over `queue` (at most maxBatches batches; in a dry run one batch,
// recorded through the ledgers' dry-run twins and nothing deleted). `now`
// is the run's time: the reception time of every document whose notice
// gives none. Every ledger opened is opened once and closed at the end.
// `out` receives the outcome, also when an error is returned: the error
// joins, one per line, the queue's error and "%d mails could not be
// recorded and stay in the queue, the first: %w" ("1 mail ... stays" for
// one).
base::Status Collect(const base::Context& ctx, const Queue& queue, const Store& store, const Emisores& emisores,
                     const xsd::Validator& validator, pki::Verifier& verifier, base::Time now, bool dryRun,
                     Collected& out);

// The parts of a receipt notice the inbox uses.
struct notice {
  std::string type;        // notificationType
  std::string source;      // the envelope sender
  std::vector<std::string> recipients;
  std::string action;      // the receipt action's type
  std::string bucket, key;
  std::string virus;       // the virus verdict's status
  std::string timestamp;   // the receipt's timestamp as written; may be empty
};

// Reads a message body: a notice, bare or inside an SNS "Notification"
// (keys matched without regard to case). An error for a body that is not
// such JSON.
base::Result<notice> parseNotice(std::string_view body);

}  // namespace tesk::inbox
