/*
 * Implements the inbox test doubles and fixtures. MemQueue and MemStore keep messages and objects
 * in memory and count their calls. MailWith and NoticeOf build a raw mail and the receipt notice
 * that points at its stored object. The ledger helpers create a testing ledger, read numbers or
 * waiting answers from the ledger at ReceivingPath, and seed a sent sobre; each reports -1 or an
 * error when that ledger cannot be opened.
 */
#include "internal/inbox/testing.hpp"

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::inbox::testing {

base::Status MemQueue::Delete(const base::Context&, const std::vector<std::string>& handles) const {
  // The count rises even when the delete then fails, so tests can see attempted deletes.
  ++deletes;
  // A set deleteFailure fails the delete before anything is removed, so every message of the batch
  // stays queued.
  if (!deleteFailure.empty()) return base::Fail(base::Error(deleteFailure));
  for (const auto& h : handles) {
    // Removes every message carrying that handle; an unknown handle removes nothing and is not an
    // error.
    std::erase_if(messages, [&](const notify::QueueMessage& m) { return m.ReceiptHandle == h; });
  }
  return base::Ok();
}

base::Result<std::vector<notify::QueueMessage>> MemQueue::Receive(const base::Context&, int max,
                                                                  base::Duration) const {
  ++receives;
  // receives already counts this call, so with failAfter = 2 the first two receives of a run
  // succeed and the third fails.
  if (!receiveFailure.empty() && receives > failAfter) return base::Fail(base::Error(receiveFailure));
  std::vector<notify::QueueMessage> out;
  for (const auto& m : messages) {
    // Stops once the batch holds max messages; a max of 0 gives an empty batch at once.
    if (static_cast<int>(out.size()) == max) break;
    // The insert succeeds only for a handle not yet handed out in this run. A message therefore
    // comes out once per run even if it is never deleted, and messages beyond max wait for the
    // next receive.
    if (handed.insert(m.ReceiptHandle).second) out.push_back(m);
  }
  return out;
}

std::string MemQueue::Put(std::string body) {
  // next_ only ever grows, so ids and handles stay unique after deletes; the third Put gives id m3
  // and handle h3.
  const std::string id = "m" + std::to_string(++next_);
  messages.push_back({.ID = id, .ReceiptHandle = "h" + std::to_string(next_), .Body = std::move(body)});
  return id;
}

void MemQueue::NewRun() {
  // Clearing handed lets every message still queued be received again; messages, next_ and the
  // failure settings are kept.
  handed.clear();
  receives = 0;
  deletes = 0;
}

base::Result<std::string> MemStore::Get(const base::Context&, const std::string& bucket,
                                        const std::string& key) const {
  ++gets;
  // The key is bucket and key joined by a slash, so bucket "mails" and key "abc" are looked up as
  // "mails/abc".
  auto found = objects.find(bucket + "/" + key);
  // A missing object is an error, and gets still counts the miss.
  if (found == objects.end()) return base::Fail(base::Errorf("no object %s/%s", bucket, key));
  return found->second;
}

std::string MailWith(std::string_view from, std::string_view to,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // Only From and To vary in the headers; every part shares the literal boundary "b", which the
  // final "--b--" line closes.
  std::string m = base::Format("From: Proveedor <%s>\r\nTo: %s\r\nSubject: CFE\r\nMessage-ID: <1@x>\r\nMIME-Version: "
                               "1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n",
                               from, to);
  for (const auto& [name, xml] : files) {
    // Each file becomes one text/xml part whose body is the whole XML in base64 on a single line.
    m += base::Format("--b\r\nContent-Type: text/xml; name=\"%s\"\r\nContent-Transfer-Encoding: base64\r\n\r\n%s\r\n",
                      name, base::EncodeBase64(xml));
  }
  return m + "--b--\r\n";
}

std::string NoticeOf(std::string_view key, const std::vector<std::string>& recipients, std::string_view virus) {
  std::string rs;
  // Each recipient goes through %q and the results are joined by commas, with none before the
  // first; an empty list leaves the recipients array empty.
  for (const auto& r : recipients) rs += (rs.empty() ? "" : ",") + base::Format("%q", r);
  // The bucket is always "mails", so tests must put the mail into MemStore under that bucket and
  // `key`.
  return base::Format(R"({"notificationType":"Received","mail":{"source":"bounces@proveedor.example"},)"
                      R"("receipt":{"recipients":[%s],"virusVerdict":{"status":"%s"},)"
                      R"("action":{"type":"S3","bucketName":"mails","objectKey":"%s"}}})",
                      rs, virus, key);
}

base::Status MakeLedger(const std::string& dir, std::string_view ruc, std::string mailbox, base::Time now) {
  // The path is built for the "testing" environment; if it cannot be built or the ledger cannot be
  // created, the call fails.
  auto path = ledger::Path(dir, ruc, "testing");
  if (!path) return base::Fail(path.error());
  auto made = ledger::Create(*path, "testing", now);
  if (!made) return base::Fail(made.error());
  // The sample issuer is copied and then changed, so only the RUC, the CAEs and the mailbox differ
  // from the sample.
  cfe::Issuer emisor = cfe::samples::Emisor();
  emisor.caes.clear();
  emisor.ruc = std::string(ruc);
  emisor.exchange_mail = std::move(mailbox);
  if (auto st = made->SetProfile(base::Context::Background(), emisor, now); !st) return st;
  // A failed close is returned as the call's error.
  return made->Close();
}

int64_t LedgerNumber(const std::string& dir, std::string_view ruc, const std::string& query) {
  auto path = ledger::ReceivingPath(dir, ruc);
  // Each failure (no path, no ledger, failed query or scan) becomes -1, so a query that itself
  // yields -1 looks the same.
  if (!path) return -1;
  auto l = ledger::OpenReadOnly(*path);
  if (!l) return -1;
  int64_t n = -1;
  // Only the first column of the first row is read, and it must scan into an integer.
  if (!ledger::LedgerAccess::db(*l).QueryRow(base::Context::Background(), query).Scan(n)) return -1;
  return n;
}

int64_t OutboxRows(const std::string& dir, std::string_view ruc) {
  return LedgerNumber(dir, ruc, "SELECT count(*) FROM exchange_outbox");
}

base::Result<std::string> AnswerWaiting(const std::string& dir, std::string_view ruc, int64_t nth) {
  auto path = ledger::ReceivingPath(dir, ruc);
  if (!path) return base::Fail(path.error());
  auto l = ledger::OpenReadOnly(*path);
  if (!l) return base::Fail(l.error());
  std::string ack;
  auto st = ledger::LedgerAccess::db(*l)
                .QueryRow(base::Context::Background(),
                          "SELECT xml FROM exchange_outbox WHERE kind = 'envelope_ack' ORDER BY id LIMIT 1 OFFSET ?", nth)
                .Scan(ack);
  if (!st) return base::Fail(st.error());
  return ack;
}

base::Result<int64_t> SentSobre(const std::string& dir, std::string_view ruc, std::string_view partner, int64_t id) {
  auto path = ledger::ReceivingPath(dir, ruc);
  if (!path) return base::Fail(path.error());
  // Opened writable, unlike the reading helpers, because it inserts rows.
  auto l = ledger::Open(*path);
  if (!l) return base::Fail(l.error());
  // The CFE is an e-Factura addressed to partner; its id ties it to the outbound_cfes row below.
  auto cfe = ledger::testing::InsertCFE(*l, {.Type = cfe::EFactura, .ReceptorRUC = std::string(partner)});
  if (!cfe) return base::Fail(cfe.error());
  const base::Context ctx = base::Context::Background();
  // Both rows go in one write. The outbox row takes the caller's id so that outbound_cfes can
  // point at it, with the CFE as ordinal 1.
  auto st = ledger::LedgerAccess::write(*l, ctx, [&](sys::Tx& tx) -> base::Status {
    auto res = tx.Exec(ctx,
                       "INSERT INTO exchange_outbox (id, kind, partner_ruc, xml, created_at) VALUES (?, 'sobre', ?, "
                       "x'', '2024-05-02T13:15:00Z')",
                       id, std::string(partner));
    if (!res) return base::Fail(res.error());
    res = tx.Exec(ctx,
                  "INSERT INTO outbound_cfes (cfe_id, partner_ruc, outbox_id, ordinal, recorded_at) VALUES (?, ?, ?, 1, "
                  "'2024-05-02T13:15:00Z')",
                  *cfe, std::string(partner), id);
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // Close errors are reported, not dropped.
  if (auto closed = l->Close(); !closed) return base::Fail(closed.error());
  return *cfe;
}

}  // namespace tesk::inbox::testing
