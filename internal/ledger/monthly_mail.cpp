/*
 * Supplies the month's summary with the CFE issued and received in a date range, and logs each
 * attempt to mail that summary. Issued CFE come either as a whole listed vector, or streamed to a
 * callback from summary columns alone. The streamed form reads by date range or by a list of ids;
 * both share kMonthColumns and eachMonthCFE. Attempts pass through rowOf into monthly_mails.
 * MarkMonthlyMail inserts a placeholder and returns its id. A later RecordMonthlyMail with that
 * mark overwrites it in place, or DropMonthlyMail deletes it. Either way the attempt keeps its
 * place in id order, which MonthlyMails reads back.
 */
#include "internal/ledger/monthly_mail.hpp"

#include <algorithm>
#include <optional>

#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cfe/json.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/received.hpp"

namespace tesk::ledger {

base::Result<std::vector<Listed>> Ledger::IssuedBetween(const base::Context& ctx, std::string_view first,
                                                        std::string_view last) const {
  const sys::SqlArg args[] = {first, last};
  // Both bounds are inclusive, and AAAA-MM-DD text sorts in date order, so first equal to last
  // selects a single day.
  return listed(ctx, db(), "c.issue_date >= ? AND c.issue_date <= ?", args, true);
}

namespace {

// The column order must match the Scan in eachMonthCFE. COALESCE turns a missing verdict or an
// unsigned receptor into "" so they scan as plain strings.
constexpr std::string_view kMonthColumns =
    "SELECT c.id, c.type, c.series, c.number, c.issue_date, c.totals, c.must_send, COALESCE(v.status, ''), "
    "COALESCE(c.receptor_name_signed, ''), COALESCE(c.receptor_document_signed, '') ";

// Hands each row of `rows` (kMonthColumns) to `each` as a MonthCFE.
base::Status eachMonthCFE(sys::Rows& rows, const std::function<base::Status(MonthCFE&)>& each) {
  // One MonthCFE is reused for every row and handed to `each` by reference, so a callback must
  // copy whatever it keeps.
  MonthCFE c;
  std::string totals;
  return rows.ForEach([&](sys::Scanner& s) -> base::Status {
    int type = 0;
    if (auto st = s.Scan(c.ID, type, c.Series, c.Number, c.IssueDate, totals, c.MustSend, c.Verdict, c.ReceptorName,
                         c.ReceptorDocument);
        !st) {
      return st;
    }
    c.Type = type;
    // Totals is reset before decoding, so nothing from the previous row's totals can survive into
    // this one.
    c.Totals = cfe::Totals{};
    if (auto decoded = cfe::Unmarshal(totals, &c.Totals); !decoded) return base::Fail(decoded.error());
    // A failing status from `each` stops the walk; the test sees exactly one call.
    return each(c);
  });
}

}  // namespace

base::Status Ledger::EachIssuedBetween(const base::Context& ctx, std::string_view first, std::string_view last,
                                       const std::function<base::Status(MonthCFE&)>& each) const {
  auto rows = db().Query(ctx,
                         std::string(kMonthColumns) +
                             "FROM cfes c LEFT JOIN verdicts v ON v.cfe_id = c.id "
                             "WHERE c.issue_date >= ? AND c.issue_date <= ? ORDER BY c.id",
                         first, last);
  if (!rows) return base::Fail(rows.error());
  return eachMonthCFE(*rows, each);
}

base::Status Ledger::EachIssuedByID(const base::Context& ctx, std::span<const int64_t> ids,
                                    const std::function<base::Status(MonthCFE&)>& each) const {
  // Ids go as a JSON array text bound to one parameter and expanded by json_each, in batches of
  // 500. For example, 1200 ids make three queries of 500, 500 and 200.
  constexpr size_t kBatch = 500;
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    std::string list = "[";
    for (size_t i = at; i < std::min(ids.size(), at + kBatch); ++i) {
      // List size above 1 means an id already follows '[', so a comma goes before every id but the
      // first.
      if (list.size() > 1) list += ',';
      list += std::to_string(ids[i]);
    }
    list += ']';
    // ORDER BY j.key returns rows in the order the ids were given. An id with no cfes row yields
    // nothing, and a repeated id yields its row again.
    auto rows = db().Query(ctx,
                           std::string(kMonthColumns) +
                               "FROM json_each(?) j CROSS JOIN cfes c ON c.id = j.value "
                               "LEFT JOIN verdicts v ON v.cfe_id = c.id ORDER BY j.key",
                           list);
    if (!rows) return base::Fail(rows.error());
    // Batches run in turn, so the order across all ids matches the span.
    if (auto st = eachMonthCFE(*rows, each); !st) return st;
  }
  return base::Ok();
}

base::Result<std::vector<ReceivedCFE>> Ledger::ReceivedBetween(const base::Context& ctx, std::string_view first,
                                                               std::string_view last) const {
  const sys::SqlArg args[] = {first, last};
  // Only inbound CFE whose envelope has status 'AS' are kept; the e alias comes from
  // queryReceived's query.
  auto found = queryReceived(ctx, db(),
                             "WHERE e.status = 'AS' AND c.issue_date >= ? AND c.issue_date <= ? ORDER BY c.id", args);
  if (!found) return base::Fail(found.error());
  for (ReceivedCFE& r : *found) {
    // The XML is filled by one extra query per CFE after the list is read.
    auto st = db().QueryRow(ctx, "SELECT xml FROM inbound_cfes WHERE id = ?", r.ID).Scan(r.XML);
    if (!st) return base::Fail(st.error());
  }
  return found;
}

namespace {

// The columns of `mail` as monthly_mails stores them: its recipients as a
// JSON list, and its message id or its failure, never both.
struct monthlyRow {
  std::string recipients;
  std::optional<std::string> message_id, failure;
};

monthlyRow rowOf(const MonthlyMail& mail) {
  base::json::Value list = base::json::Value::Array();
  for (const std::string& r : mail.Recipients) list.Push(base::json::Value::String(r));
  monthlyRow row;
  // An attempt that never named anyone is stored as the literal null.
  row.recipients = mail.Recipients.empty() ? "null" : base::json::Dump(list);
  // A non-empty Failure decides: message_id stays NULL even if MessageID was set. Otherwise
  // message_id is stored, even when empty, and failure stays NULL.
  if (mail.Failure.empty()) {
    row.message_id = mail.MessageID;
  } else {
    row.failure = mail.Failure;
  }
  return row;
}

constexpr std::string_view kInsertMonthly =
    "INSERT INTO monthly_mails (month, final, requested_by, recipients, detail, tried_at, message_id, failure) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

base::Result<std::vector<Alert>> Ledger::RecordMonthlyMail(const base::Context& ctx, const MonthlyMail& mail,
                                                           const std::optional<std::vector<duties::Alert>>& found,
                                                           int64_t mark) const {
  const monthlyRow r = rowOf(mail);
  // Alerts are worked out before the transaction and returned as given. With `found` empty, none
  // are recorded and an empty vector is returned.
  std::vector<Alert> alerts = found ? withAudiences(*found) : std::vector<Alert>{};
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // A mark of 0 inserts a new row. Any other mark rewrites every column of row `mark`, keeping
    // its id and hence its place in the month's order.
    auto row = mark == 0 ? tx.Exec(ctx, kInsertMonthly, mail.Month, mail.Final, mail.RequestedBy, r.recipients,
                                   mail.Detail, stamp(mail.TriedAt), r.message_id, r.failure)
                         : tx.Exec(ctx,
                                   "UPDATE monthly_mails SET month = ?, final = ?, requested_by = ?, recipients = ?, "
                                   "detail = ?, tried_at = ?, message_id = ?, failure = ? WHERE id = ?",
                                   mail.Month, mail.Final, mail.RequestedBy, r.recipients, mail.Detail,
                                   stamp(mail.TriedAt), r.message_id, r.failure, mark);
    if (!row) return base::Fail(row.error());
    if (!found) return base::Ok();
    // The alerts are recorded in the same transaction as the attempt, so both are stored or
    // neither.
    return recordAlerts(ctx, tx, "monthly", alerts, mail.TriedAt);
  });
  if (!st) return base::Fail(st.error());
  return alerts;
}

base::Result<int64_t> Ledger::MarkMonthlyMail(const base::Context& ctx, const MonthlyMail& mail) const {
  const monthlyRow r = rowOf(mail);
  int64_t id = 0;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto row = tx.Exec(ctx, kInsertMonthly, mail.Month, mail.Final, mail.RequestedBy, r.recipients, mail.Detail,
                       stamp(mail.TriedAt), r.message_id, r.failure);
    if (!row) return base::Fail(row.error());
    // The new id is taken inside the transaction, right after the insert, and becomes the mark
    // callers pass back.
    id = row->last_insert_id;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return id;
}

base::Status Ledger::DropMonthlyMail(const base::Context& ctx, int64_t mark) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto row = tx.Exec(ctx, "DELETE FROM monthly_mails WHERE id = ?", mark);
    if (!row) return base::Fail(row.error());
    return base::Ok();
  });
}

base::Result<std::vector<MonthlyMail>> Ledger::MonthlyMails(const base::Context& ctx, std::string_view month) const {
  // COALESCE turns the NULL side of message_id or failure into "", matching MonthlyMail's
  // empty-string convention.
  auto rows = db().Query(ctx,
                         "SELECT month, final, requested_by, recipients, detail, tried_at, COALESCE(message_id, ''), "
                         "COALESCE(failure, '') FROM monthly_mails WHERE month = ? ORDER BY id",
                         month);
  if (!rows) return base::Fail(rows.error());
  std::vector<MonthlyMail> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    MonthlyMail m;
    std::string recipients, tried_at;
    auto got = s.Scan(m.Month, m.Final, m.RequestedBy, recipients, m.Detail, tried_at, m.MessageID, m.Failure);
    if (!got) return got;
    auto v = base::json::Parse(recipients);
    if (!v) return base::Fail(v.error());
    base::record::Decoder d({});
    // Reads the recipients JSON into the vector; a stored "null" comes back as an empty list, as
    // the round-trip test shows.
    if (auto read = d.Read(*v, m.Recipients, ""); !read) return base::Fail(read.error());
    // A tried_at that is not RFC 3339 fails the whole read, not just its row.
    auto t = base::ParseRFC3339(tried_at);
    if (!t) return base::Fail(t.error());
    m.TriedAt = t->instant;
    out.push_back(std::move(m));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::ledger
