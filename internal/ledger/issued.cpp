/*
 * Reads issued CFE back from the cfes table; nothing here writes. Every read selects the fifteen
 * values of issuedColumns, or issuedColumnsNoXML to skip the signed XML, and turns each row into
 * an Issued through scanIssued, which converts the stored type code, the RFC 3339 signing time and
 * the JSON totals. Listings add DGI's verdict status as a sixteenth column, which withExtra hands
 * to the caller after scanIssued's fifteen. Unsent and Tallies share one test of "must still reach
 * DGI", built from unsentJoin and unsentCondition.
 */
#include "internal/ledger/issued.hpp"

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/json.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

// The head and tail are spliced around the XML column so both column lists keep the same fifteen
// values in the same order. The tail turns null text columns into '' so the scanner can read them
// as plain strings.
#define TESK_ISSUED_HEAD "c.id, c.type, c.series, c.number, c.issue_date, c.signed_at, c.totals, c.over_ui, c.must_send, "
#define TESK_ISSUED_TAIL \
  ", c.sale_sha256, COALESCE(c.key, ''), COALESCE(c.adenda, ''), COALESCE(c.emisor_adenda, ''), "  \
  "COALESCE(c.language, '')"
// The order here is scanIssued's Scan order. Adding, dropping or moving a column means changing
// both in step.
const std::string_view issuedColumns = TESK_ISSUED_HEAD "c.xml" TESK_ISSUED_TAIL;
// Selecting NULL leaves scanIssued's optional xml empty, so Issued::XML stays "" and the signed
// document is never loaded.
const std::string_view issuedColumnsNoXML = TESK_ISSUED_HEAD "NULL" TESK_ISSUED_TAIL;
#undef TESK_ISSUED_HEAD
#undef TESK_ISSUED_TAIL

// The derived table "live" holds each CFE id carried by some sobre that has no receipt (the LEFT
// JOIN leaves r.status NULL) or has a receipt other than 'BS'. DISTINCT makes a CFE that sits in
// two such sobres join only once, so Tallies counts it once.
const std::string_view unsentJoin =
    "LEFT JOIN (SELECT DISTINCT e.cfe_id FROM envelope_cfes e "
    "LEFT JOIN envelope_receipts r ON r.envelope_id = e.envelope_id "
    "WHERE r.status IS NULL OR r.status <> 'BS') live ON live.cfe_id = c.id";
// live.cfe_id is NULL only when the LEFT JOIN found no live sobre. Combined with must_send, that
// leaves the CFE DGI still has to receive.
const std::string_view unsentCondition = "c.must_send = 1 AND live.cfe_id IS NULL";

// The keys of a reason, as Go names a record's fields by default.
template <class V, class R>
  requires base::record::RecordOf<R, Rejection>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  // As the test's stored form shows, each key is written even when its value is empty (for example
  // "Detail":"").
  v("Code", r.Code, kAlways);
  v("Description", r.Description, kAlways);
  v("Detail", r.Detail, kAlways);
}

// A text that is not JSON fails at Parse, and a wrong shape fails at Read. Both errors pass
// through unchanged.
base::Result<std::vector<Rejection>> readRejections(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(v.error());
  std::vector<Rejection> out;
  base::record::Decoder d({});
  if (auto st = d.Read(*v, out, ""); !st) return base::Fail(st.error());
  return out;
}

// The empty list dumps as "[]". Each reason becomes an object with the three keys declared in
// Fields.
std::string rejectionsJSON(const std::vector<Rejection>& reasons) {
  base::json::Value list = base::json::Value::Array();
  for (const Rejection& r : reasons) list.Push(base::record::Encode(r));
  return base::json::Dump(list);
}

// Example: {E02, Firma, ""} and {E05, Fecha, "x"} give "E02 Firma; E05 Fecha (x)". An empty Detail
// adds no parentheses.
std::string reasonsText(const std::vector<Rejection>& rejections) {
  if (rejections.empty()) return "no reason given";
  std::string out;
  for (const Rejection& r : rejections) {
    // The separator goes only between reasons, never before the first one.
    if (!out.empty()) out += "; ";
    out += r.Code + " " + r.Description;
    if (!r.Detail.empty()) out += " (" + r.Detail + ")";
  }
  return out;
}

namespace {

// The result is plain concatenation, so `rest` must supply the FROM clause and everything after
// it.
std::string selectIssued(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += ' ';
  sql += rest;
  return sql;
}

// One CFE by a condition on "cfes c", with its XML; `missing` is the error
// when there is none.
base::Result<Issued> oneIssued(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                               std::span<const sys::SqlArg> args, const base::Error& missing,
                               std::string* sale_sha256) {
  // Conditions such as "key = ?" may leave out the "c." prefix, because cfes c is the only table
  // in this FROM.
  auto row = q.QueryRowArgs(ctx, selectIssued(issuedColumns, "FROM cfes c WHERE " + std::string(condition)), args);
  auto got = scanIssued(row, sale_sha256);
  // Only a missing row becomes `missing`. Scan failures, bad timestamps and bad totals are
  // returned as they are.
  if (!got && base::Is(got.error(), sys::ErrNoRows)) return base::Fail(missing);
  return got;
}

}  // namespace

// Example from the tests: sale adenda "Gracias" and emisor adenda "Pie" give "Gracias\nPie".
std::string Issued::Adenda() const { return cfe::JoinAdenda(SaleAdenda, EmisorAdenda); }

// The type prints as its numeric code, so e-Factura A-12 prints as "111 A-12".
std::string CFERef::String() const { return base::Format("%d %s-%d", Type.code(), Series, Number); }

base::Result<Issued> scanIssued(sys::Scanner& s, std::string* sale_sha256) {
  Issued out;
  int type = 0;
  std::string signed_at, totals, sha;
  std::optional<std::string> xml;
  // The destinations follow issuedColumns exactly. xml is optional because issuedColumnsNoXML
  // selects NULL in that position.
  auto st = s.Scan(out.ID, type, out.Series, out.Number, out.IssueDate, signed_at, totals, out.OverUIThreshold,
                   out.MustSend, xml, sha, out.Key, out.SaleAdenda, out.EmisorAdenda, out.Language);
  if (!st) return base::Fail(st.error());
  // The type is stored as its integer code and converted back to cfe::Type here.
  out.Type = type;
  // Text that is not RFC 3339, such as 'yesterday', fails the whole read instead of producing a
  // zero time.
  auto at = base::ParseRFC3339(signed_at);
  if (!at) return base::Fail(at.error());
  out.SignedAt = at->instant;
  // Totals that do not decode as JSON, such as '{', also fail the read.
  if (auto decoded = cfe::Unmarshal(totals, &out.Totals); !decoded) return base::Fail(decoded.error());
  if (xml) out.XML = std::move(*xml);
  // The hash is always scanned, but it is handed out only to callers that ask for it.
  if (sale_sha256 != nullptr) *sale_sha256 = std::move(sha);
  return out;
}

// The caller's destinations come first, so the extra columns must come after issuedColumns in the
// SELECT, as they do in readListed.
base::Status withExtra::ScanInto(std::span<const sys::ScanDest> dests) {
  std::vector<sys::ScanDest> all(dests.begin(), dests.end());
  all.insert(all.end(), extra_.begin(), extra_.end());
  return inner_.ScanInto(all);
}

base::Result<Issued> issuedByKey(const base::Context& ctx, sys::Querier& q, std::string_view key,
                                 std::string* sale_sha256) {
  const sys::SqlArg args[] = {key};
  // %q quotes the key, giving for example: no such CFE on record: no CFE was issued with key "k1".
  return oneIssued(ctx, q, "key = ?", args,
                   base::Errorf("%w: no CFE was issued with key %q", ErrNoSuchCFE, key), sale_sha256);
}

base::Result<std::vector<Issued>> queryIssued(const base::Context& ctx, sys::Querier& q, std::string_view query,
                                              std::span<const sys::SqlArg> args) {
  // The first row that fails to scan stops the loop, and the rows already read are discarded with
  // the error.
  auto rows = q.QueryArgs(ctx, query, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Issued> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    auto got = scanIssued(s);
    if (!got) return base::Fail(got.error());
    out.push_back(std::move(*got));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

namespace {

base::Status readListed(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                        std::span<const sys::SqlArg> args, bool with_xml, const ListedFn& each) {
  // The verdict comes as a sixteenth column after the fifteen. The LEFT JOIN keeps CFE that have
  // no verdict, with status ''. ORDER BY c.id lists them in the order they were recorded.
  auto rows = q.QueryArgs(ctx,
                          selectIssued(with_xml ? issuedColumns : issuedColumnsNoXML, ", COALESCE(v.status, '') FROM cfes c LEFT JOIN verdicts v "
                                                           "ON v.cfe_id = c.id WHERE " +
                                                               std::string(condition) + " ORDER BY c.id"),
                          args);
  if (!rows) return base::Fail(rows.error());
  return rows->ForEach([&](sys::Scanner& s) -> base::Status {
    std::string verdict;
    // scanIssued fills its fifteen destinations, and withExtra adds verdict as the sixteenth.
    withExtra row(s, {verdict});
    auto got = scanIssued(row);
    if (!got) return base::Fail(got.error());
    Listed l;
    // Assigning through the Issued base copies the scanned fields; Verdict is then set separately.
    static_cast<Issued&>(l) = std::move(*got);
    l.Verdict = std::move(verdict);
    // An error from `each` is returned by ForEach and ends the read.
    return each(l);
  });
}

}  // namespace

base::Result<std::vector<Listed>> listed(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                         std::span<const sys::SqlArg> args, bool with_xml) {
  std::vector<Listed> out;
  auto st = readListed(ctx, q, condition, args, with_xml, [&](Listed& l) -> base::Status {
    out.push_back(std::move(l));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status eachListed(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                        std::span<const sys::SqlArg> args, const ListedFn& each) {
  // The streaming form always leaves out the XML.
  return readListed(ctx, q, condition, args, false, each);
}

base::Result<Issued> Ledger::CFE(const base::Context& ctx, cfe::Type type, std::string_view series,
                                 int64_t number) const {
  const sys::SqlArg args[] = {type.code(), series, number};
  // %s on the type prints its name, giving for example "no such CFE on record: e-Factura A-13".
  return oneIssued(ctx, db(), "type = ? AND series = ? AND number = ?", args,
                   base::Errorf("%w: %s %s-%d", ErrNoSuchCFE, type, series, number), nullptr);
}

base::Result<Issued> Ledger::CFEByKey(const base::Context& ctx, std::string_view key) const {
  return issuedByKey(ctx, db(), key);
}

base::Result<std::vector<Listed>> Ledger::SignedOn(const base::Context& ctx, std::string_view date) const {
  const sys::SqlArg args[] = {date};
  // This compares the stored signed_on day, not the issue date. In the tests, a CFE signed at
  // 01:30 UTC on 3 March lists under "2026-03-02".
  return listed(ctx, db(), "c.signed_on = ?", args);
}

base::Status Ledger::SignedOn(const base::Context& ctx, std::string_view date, const ListedFn& each) const {
  const sys::SqlArg args[] = {date};
  return eachListed(ctx, db(), "c.signed_on = ?", args, each);
}

base::Result<std::vector<Issued>> Ledger::Unsent(const base::Context& ctx) const {
  // The XML is included, and rows are ordered by id.
  return queryIssued(ctx, db(),
                     selectIssued(issuedColumns, "FROM cfes c " + std::string(unsentJoin) + " WHERE " +
                                                     std::string(unsentCondition) + " ORDER BY c.id"));
}

// This is keyset paging: rows come in d.cfe_id order after `after`, at most `limit` of them, so
// the next page passes the last ID returned. Only CFE with verdict 'AE' that have no outbound_cfes
// row are candidates. Casting to BLOB makes SQLite's length() count bytes rather than characters.
base::Result<std::vector<OutboundCandidate>> Ledger::OutboundCandidates(const base::Context& ctx, int64_t after,
                                                                         int64_t limit) const {
  // From the work list outbound_due (the outer loop, as CROSS JOIN keeps
  // it), narrowed by the rule itself.
  auto rows = db().Query(ctx,
                         "SELECT c.id, c.type, c.series, c.number, c.issue_date, COALESCE(c.adenda, ''), "
                         "COALESCE(c.emisor_adenda, ''), COALESCE(c.receptor_ruc, ''), length(CAST(c.xml AS BLOB)) "
                         "FROM outbound_due d CROSS JOIN cfes c ON c.id = d.cfe_id CROSS JOIN verdicts v ON "
                         "v.cfe_id = c.id WHERE v.status = 'AE' AND NOT EXISTS (SELECT 1 FROM outbound_cfes o WHERE "
                         "o.cfe_id = c.id) AND d.cfe_id > ? ORDER BY d.cfe_id LIMIT ?",
                         after, limit);
  if (!rows) return base::Fail(rows.error());
  std::vector<OutboundCandidate> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    OutboundCandidate c;
    int type = 0;
    // The destinations follow the SELECT's nine columns in order.
    if (auto got = s.Scan(c.ID, type, c.Series, c.Number, c.IssueDate, c.SaleAdenda, c.EmisorAdenda, c.ReceptorRUC,
                          c.Size);
        !got) {
      return got;
    }
    c.Type = type;
    out.push_back(std::move(c));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<Issued>> Ledger::Received(const base::Context& ctx, cfe::Type type,
                                                   std::string_view date) const {
  const sys::SqlArg args[] = {type.code(), date};
  // The inner JOIN drops CFE that have no verdict, and the status test drops 'BE'. The XML is not
  // selected.
  return queryIssued(ctx, db(),
                     selectIssued(issuedColumnsNoXML,
                                  "FROM cfes c JOIN verdicts v ON v.cfe_id = c.id WHERE c.type = ? AND c.signed_on = ? "
                                  "AND v.status <> 'BE' ORDER BY c.id"),
                     args);
}

base::Result<std::vector<Tally>> Ledger::Tallies(const base::Context& ctx, std::string_view date) const {
  // The CASE branches are tried in order: any verdict decides first, then a CFE that need not be
  // sent, then the unsent test. What remains sits in a live sobre and counts as awaiting. Rows
  // come one per (type, state).
  auto rows = db().Query(ctx,
                         "SELECT c.type, CASE "
                         "WHEN v.status = 'BE' THEN 'rejected' "
                         "WHEN v.status IS NOT NULL THEN 'received' "
                         "WHEN c.must_send = 0 THEN 'report_only' "
                         "WHEN " + std::string(unsentCondition) + " THEN 'to_send' "
                         "ELSE 'awaiting' END AS state, COUNT(*) "
                         "FROM cfes c " + std::string(unsentJoin) +
                         " LEFT JOIN verdicts v ON v.cfe_id = c.id WHERE c.signed_on = ? "
                         "GROUP BY c.type, state ORDER BY c.type",
                         date);
  if (!rows) return base::Fail(rows.error());
  std::vector<Tally> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int type = 0;
    std::string state;
    int64_t n = 0;
    if (auto scanned = s.Scan(type, state, n); !scanned) return scanned;
    // Rows are ordered by type, so all states of one type arrive together. A new Tally starts only
    // when the type changes.
    if (out.empty() || out.back().Type != cfe::Type(type)) out.push_back(Tally{.Type = type});
    Tally& t = out.back();
    if (state == "rejected") {
      t.Rejected += n;
    } else if (state == "received") {
      t.Received += n;
    } else if (state == "report_only") {
      t.ReportOnly += n;
    } else if (state == "to_send") {
      t.ToSend += n;
    } else {
      // Any other state text, which can only be 'awaiting', falls here.
      t.Awaiting += n;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> Ledger::LastSigningDayBefore(const base::Context& ctx, std::string_view date) const {
  std::string day;
  // With no earlier signing day, COALESCE yields '', so the caller gets an empty string rather
  // than an error. Days compare as text, which orders correctly for the YYYY-MM-DD form.
  auto st = db().QueryRow(ctx, "SELECT COALESCE(MAX(signed_on), '') FROM cfes WHERE signed_on < ?", date).Scan(day);
  if (!st) return base::Fail(st.error());
  return day;
}

base::Result<FirstCFE> Ledger::FirstIssued(const base::Context& ctx) const {
  FirstCFE out;
  // The count and the first row come from two separate queries.
  if (auto st = db().QueryRow(ctx, "SELECT COUNT(*) FROM cfes").Scan(out.Count); !st) return base::Fail(st.error());
  // "First" means the lowest row id, not the lowest number or type. In an empty ledger the list is
  // empty, First stays unset and Count is 0.
  auto first = listed(ctx, db(), "c.id = (SELECT MIN(id) FROM cfes)");
  if (!first) return base::Fail(first.error());
  if (!first->empty()) out.First = std::move(first->front());
  return out;
}

base::Result<std::string> Ledger::VerdictOf(const base::Context& ctx, int64_t cfe_id) const {
  std::string status;
  auto st = db().QueryRow(ctx, "SELECT status FROM verdicts WHERE cfe_id = ?", cfe_id).Scan(status);
  if (!st) {
    // A CFE without a verdict yields "", not an error.
    if (base::Is(st.error(), sys::ErrNoRows)) return std::string();
    return base::Fail(st.error());
  }
  return status;
}

base::Result<std::vector<Rejection>> Ledger::VerdictReasons(const base::Context& ctx, int64_t cfe_id) const {
  std::string text;
  auto st = db().QueryRow(ctx, "SELECT rejections FROM verdicts WHERE cfe_id = ?", cfe_id).Scan(text);
  if (!st) {
    // No verdict row gives an empty list. A stored JSON null also reads back as empty, through
    // readRejections.
    if (base::Is(st.error(), sys::ErrNoRows)) return std::vector<Rejection>();
    return base::Fail(st.error());
  }
  return readRejections(text);
}

}  // namespace tesk::ledger
