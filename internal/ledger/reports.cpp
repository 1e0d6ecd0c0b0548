/*
 * Builds, signs and stores each day's report, and reads back its state, its receipt and whether it
 * still matches the day. forEachEntry is the one path that reads a day. It takes the CFE signed on
 * the date in id order, marks rejected ones annulled and converts the rest to pesos, then adds the
 * date's annulled numbers. day collects those entries, and BuildReport feeds them to
 * report::Builder inside one write transaction. Each stored report keeps the rejection count and
 * numbers text it was built against, which ReportStale and LatestReportOutdated later compare with
 * rejectedOn and dayNumbers.
 */
#include "internal/ledger/reports.hpp"

#include <charconv>
#include <chrono>
#include <functional>
#include <map>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/json.hpp"
#include "internal/duties/duties.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/profile.hpp"
#include "internal/ledger/rates.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::ledger {

namespace {

// One CFE of the day as read, before its totals are converted.
struct dayRow {
  // The entry handed on; its annulled flag is set from verdict, never read from the row.
  report::Entry entry;
  bool must_send = false;
  // Verdict status from the LEFT JOIN, nullopt when the CFE has none; with must_send it decides
  // whether the CFE holds the day.
  std::optional<std::string> verdict;
};

// Per type and series: numbers listed, and how many of them annulled.
using numberCounts = std::map<std::pair<int, std::string>, std::pair<int64_t, int64_t>>;

// Map iteration runs in key order, type then series, so equal counts always give equal text:
// {(101,"A"):(2,1),(111,"A"):(2,1)} gives "101 A 2 1; 111 A 2 1", and an empty map gives "".
std::string numbersText(const numberCounts& counts) {
  std::string out;
  for (const auto& [key, n] : counts) {
    if (!out.empty()) out += "; ";
    out += base::Format("%d %s %d %d", key.first, key.second, n.first, n.second);
  }
  return out;
}

// Adds what the rows of `sql` on `date` count: type, series, listed, annulled.
base::Status countRows(const base::Context& ctx, sys::Querier& q, std::string_view sql, std::string_view date,
                       numberCounts& counts) {
  // Rows add onto entries already in the map, so several rows with the same type and series sum
  // into one.
  auto rows = q.Query(ctx, sql, date);
  if (!rows) return base::Fail(rows.error());
  return rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int type = 0;
    std::string series;
    int64_t listed = 0, annulled = 0;
    // A scan failure stops ForEach and becomes the returned status.
    if (auto scanned = s.Scan(type, series, listed, annulled); !scanned) return scanned;
    auto& n = counts[{type, series}];
    n.first += listed;
    n.second += annulled;
    return base::Ok();
  });
}

// The ranges' sizes of the items of `parent`'s `element`, added by series.
bool addRanges(const xmlNode* parent, std::string_view element, std::string_view item, int type, bool annulled,
               numberCounts& counts) {
  // Each range counts to - from + 1 numbers; NroDesde 7 and NroHasta 8 count 2.
  for (const xmlNode* list : sys::Children(parent, element)) {
    for (const xmlNode* r : sys::Children(list, item)) {
      int64_t from = 0, to = 0;
      const std::string from_text = sys::PathText(r, {"NroDesde"}), to_text = sys::PathText(r, {"NroHasta"});
      auto [p1, e1] = std::from_chars(from_text.data(), from_text.data() + from_text.size(), from);
      auto [p2, e2] = std::from_chars(to_text.data(), to_text.data() + to_text.size(), to);
      // An empty or non-numeric bound, or a range running backwards, makes the whole XML
      // unreadable, not just this range.
      if (e1 != std::errc() || e2 != std::errc() || to < from) return false;
      // The series is trimmed of spaces before it becomes a key, so padding in the XML does not
      // split one series into two.
      auto& n = counts[{type, std::string(base::TrimSpace(sys::PathText(r, {"Serie"})))}];
      (annulled ? n.second : n.first) += to - from + 1;
    }
  }
  return true;
}

}  // namespace

// Example: one type 101 CFE and one annulled number in series A, plus two type 111 CFE in series A
// of which one rejected, give "101 A 2 1; 111 A 2 1".
base::Result<std::string> dayNumbers(const base::Context& ctx, sys::Querier& q, std::string_view date) {
  // An annulled number is listed as well as annulled; a CFE DGI rejected
  // is listed and counts as annulled.
  numberCounts counts;
  if (auto st = countRows(ctx, q,
                          "SELECT type, series, cfes + annulled, rejected + annulled FROM day_numbers "
                          "WHERE date = ?",
                          date, counts);
      !st) {
    return base::Fail(st.error());
  }
  return numbersText(counts);
}

std::optional<std::string> reportNumbers(std::string_view xml) {
  auto doc = sys::ParseXML(xml);
  // XML that does not parse gives nullopt, which callers take as numbers unknown.
  if (!doc) return std::nullopt;
  numberCounts counts;
  for (const xmlNode* summary : sys::Children(sys::Root(*doc))) {
    const std::string code = sys::PathText(summary, {"TipoComp"});
    // Root children without TipoComp text are skipped rather than failing the read.
    if (code.empty()) continue;
    int type = 0;
    // A type that is not an integer makes the XML unreadable.
    if (auto [p, e] = std::from_chars(code.data(), code.data() + code.size(), type); e != std::errc()) {
      return std::nullopt;
    }
    // A summary may hold several RsmnData; all of them add into the same counts.
    for (const xmlNode* data : sys::Children(summary, "RsmnData")) {
      if (!addRanges(data, "RngDocsUtil", "RDU_Item", type, false, counts) ||
          !addRanges(data, "RngDocsAnulados", "RDA_Item", type, true, counts)) {
        return std::nullopt;
      }
    }
  }
  return numbersText(counts);
}

base::Status backfillReportNumbers(const base::Context& ctx, sys::Tx& tx) {
  std::vector<std::pair<int64_t, std::string>> found;
  // Only rows still NULL are read, so a second run touches just the reports whose XML did not read
  // before.
  auto rows = tx.Query(ctx, "SELECT id, xml FROM reports WHERE numbers IS NULL ORDER BY id");
  if (!rows) return base::Fail(rows.error());
  // All ids and texts are gathered before any UPDATE runs, so the table is not written while its
  // rows are still being read.
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t id = 0;
    std::string xml;
    if (auto scanned = s.Scan(id, xml); !scanned) return scanned;
    // Unreadable XML is skipped and keeps NULL, which numbersDiffer takes as not differing.
    if (auto numbers = reportNumbers(xml)) found.emplace_back(id, std::move(*numbers));
    return base::Ok();
  });
  if (!st) return st;
  for (const auto& [id, numbers] : found) {
    auto set = tx.Exec(ctx, "UPDATE reports SET numbers = ? WHERE id = ?", numbers, id);
    if (!set) return base::Fail(set.error());
  }
  return base::Ok();
}

base::Status forEachEntry(const base::Context& ctx, sys::Querier& q, std::string_view date, base::Time signed_at,
                          std::vector<std::string>& awaiting,
                          const std::function<base::Status(const report::Entry&)>& each) {
  // The LEFT JOIN keeps CFE without a verdict; ORDER BY c.id fixes the order every caller sees.
  auto rows = q.Query(ctx,
                      "SELECT c.type, c.series, c.number, c.issue_date, c.signed_on, c.branch_code, c.totals, "
                      "c.over_ui, c.must_send, v.status FROM cfes c LEFT JOIN verdicts v ON v.cfe_id = c.id "
                      "WHERE c.signed_on = ? ORDER BY c.id",
                      date);
  if (!rows) return base::Fail(rows.error());
  // r and totals live outside the callback and are reused for every row.
  dayRow r;
  std::string totals;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    // Reset per row so fields the scan does not set, such as entry.annulled, start from defaults
    // instead of the previous CFE's values.
    r = dayRow{};
    cfe::Summary& sum = r.entry.summary;
    int type = 0;
    if (auto scanned = s.Scan(type, sum.series, sum.number, sum.issue_date, sum.signed_on, sum.branch_code, totals,
                              sum.over_ui_threshold, r.must_send, r.verdict);
        !scanned) {
      return scanned;
    }
    sum.type = type;
    // Totals that do not decode end the whole read with that failure.
    if (auto decoded = cfe::Unmarshal(totals, &sum.totals); !decoded) return decoded;
    // A must-send CFE without a verdict is only noted here; it is still handed to each like the
    // others.
    if (r.must_send && !r.verdict) {
      awaiting.push_back(CFERef{.Type = sum.type, .Series = sum.series, .Number = sum.number}.String());
    }
    // A nullopt verdict compares unequal to "BE", so a CFE without a verdict is not annulled.
    r.entry.annulled = r.verdict == "BE";
    // A rejected CFE keeps its stored totals in its own currency. Only the others are converted,
    // at the report's signed_at, and a failed conversion ends the reading.
    if (!r.entry.annulled) {
      auto pesos = inPesos(ctx, q, sum, signed_at);
      if (!pesos) return base::Fail(pesos.error());
      sum.totals = std::move(*pesos);
    }
    return each(r.entry);
  });
  if (!st) return st;

  // Read only after every CFE was handed on, so annulled numbers always follow the CFE, ordered by
  // type, series and number.
  auto annulled = q.Query(ctx,
                          "SELECT type, series, number FROM annulments WHERE annulled_on = ? "
                          "ORDER BY type, series, number",
                          date);
  if (!annulled) return base::Fail(annulled.error());
  return annulled->ForEach([&](sys::Scanner& s) -> base::Status {
    // Only type, series and number are filled; the rest of the summary keeps defaults, such as an
    // empty signed_on.
    report::Entry e{.annulled = true};
    int type = 0;
    if (auto scanned = s.Scan(type, e.summary.series, e.summary.number); !scanned) return scanned;
    e.summary.type = type;
    return each(e);
  });
}

base::Result<Day> day(const base::Context& ctx, sys::Querier& q, std::string_view date, base::Time signed_at) {
  Day out;
  // forEachEntry appends the waiting CFE straight into out.AwaitingVerdict.
  auto st = forEachEntry(ctx, q, date, signed_at, out.AwaitingVerdict, [&](const report::Entry& e) -> base::Status {
    out.Entries.push_back(e);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<int64_t> rejectedOn(const base::Context& ctx, sys::Querier& q, std::string_view date) {
  int64_t n = 0;
  // COALESCE turns a date without day_numbers rows into 0 instead of NULL.
  auto st = q.QueryRow(ctx, "SELECT COALESCE(SUM(rejected), 0) FROM day_numbers WHERE date = ?", date).Scan(n);
  if (!st) return base::Fail(st.error());
  return n;
}

base::Result<ReportBuild> Ledger::BuildReport(const base::Context& ctx, std::string_view date,
                                              const sign::Credentials& creds, base::Time signed_at,
                                              bool allow_pending) const {
  // Checked first so the comparison below only ever sees well-formed dates.
  if (!calendar::IsDay(date)) {
    return base::Fail(base::Errorf("%w: date %q must be AAAA-MM-DD", ErrReportInvalid, date));
  }
  // Zero-padded AAAA-MM-DD strings sort like their days, so this refuses signed_at's own day and
  // every later one.
  if (std::string(date) >= calendar::Day(signed_at)) {
    // Start of date plus 36 hours falls mid-way through the following day, so the message names
    // the day after date, far from either edge.
    return base::Fail(base::Errorf("%w: its report can be built from %s 00:00 (Montevideo) on", ErrDayNotOver,
                                   calendar::Day(*calendar::StartOfDay(date) + std::chrono::hours(36))));
  }
  ReportBuild out;
  // The sequence, entries, rejection count, numbers and insert all run in one write transaction,
  // so they reflect the same state of the ledger.
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Reset so nothing from an earlier run of this body stays in the result.
    out = ReportBuild{};
    auto emisor = profile(ctx, tx);
    if (!emisor) return base::Fail(emisor.error());
    // Only an accepted report moves the sequence on.
    int sequence = 0;
    // With no accepted report this gives 1. If the report with sequence 1 came back 'BR', the next
    // build is 1 again, and once sequence 1 is accepted, 2.
    auto seq = tx.QueryRow(ctx,
                           "SELECT COALESCE(MAX(r.sequence), 0) + 1 FROM reports r "
                           "JOIN report_receipts rr ON rr.report_id = r.id WHERE r.date = ? AND rr.status = 'AR'",
                           date)
                   .Scan(sequence);
    if (!seq) return seq;

    // The day is read once and held as the report's numbers and sums.
    const report::Header header{
        .issuer_ruc = emisor->ruc, .date = std::string(date), .sequence = sequence, .signed_at = signed_at};
    report::Builder builder(header);
    std::vector<std::string> awaiting;
    int used = 0, annulled = 0;
    // used counts every entry added, annulled ones included; a refusal by Add is wrapped as
    // ErrReportInvalid.
    auto read = forEachEntry(ctx, tx, date, signed_at, awaiting, [&](const report::Entry& e) -> base::Status {
      if (auto added = builder.Add(e); !added) return base::Fail(base::Errorf("%w: %w", ErrReportInvalid, added.error()));
      ++used;
      if (e.annulled) ++annulled;
      return base::Ok();
    });
    if (!read) return read;
    // Every entry is read before this check, so HeldFor lists all waiting CFE. Returning Ok here
    // ends the transaction with nothing written and Built empty.
    if (!awaiting.empty() && !allow_pending) {
      out.HeldFor = std::move(awaiting);
      return base::Ok();
    }

    // Signing happens after Finish, so the signature covers the finished report.
    auto unsigned_ = builder.Finish();
    if (!unsigned_) return base::Fail(base::Errorf("%w: %w", ErrReportInvalid, unsigned_.error()));
    auto signed_ = sign::SignReport(*unsigned_, creds);
    if (!signed_) return base::Fail(signed_.error());
    // Stored as rejected_known; ReportStale later compares it with the count then.
    auto rejected = rejectedOn(ctx, tx, date);
    if (!rejected) return base::Fail(rejected.error());
    // What the report lists, as the day's kept numbers have it.
    auto numbers = dayNumbers(ctx, tx, date);
    if (!numbers) return base::Fail(numbers.error());

    // The signed XML is stored as a blob, and recorded_at is the signing time, not the wall clock.
    auto in = tx.Exec(ctx,
                      "INSERT INTO reports (date, sequence, xml, recorded_at, rejected_known, numbers) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      date, sequence, sys::Blob{*signed_}, stamp(signed_at), *rejected, *numbers);
    if (!in) return base::Fail(in.error());

    // FileName comes from the same header, so its sequence matches the stored one.
    Report r{.ID = in->last_insert_id, .Date = std::string(date), .Sequence = sequence,
             .FileName = report::FileName(header), .XML = std::move(*signed_)};
    r.Used = used;
    r.Annulled = annulled;
    // When allow_pending let the build go on, the waiting CFE are passed on with the report.
    r.AwaitingVerdict = std::move(awaiting);
    out.Built = std::move(r);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::optional<ReportState>> Ledger::LatestReport(const base::Context& ctx, std::string_view date) const {
  ReportState s;
  // Highest id means the last report built, accepted or not. The LEFT JOIN with COALESCE gives an
  // empty status to a report without a receipt.
  auto st = db().QueryRow(ctx,
                          "SELECT r.sequence, COALESCE(rr.status, '') FROM reports r "
                          "LEFT JOIN report_receipts rr ON rr.report_id = r.id WHERE r.date = ? "
                          "ORDER BY r.id DESC LIMIT 1",
                          date)
                .Scan(s.Sequence, s.Status);
  if (!st) {
    // A date without reports is nullopt, not an error.
    if (base::Is(st.error(), sys::ErrNoRows)) return std::nullopt;
    return base::Fail(st.error());
  }
  return s;
}

base::Result<SignedReport> Ledger::LatestSignedReport(const base::Context& ctx, std::string_view date) const {
  SignedReport r;
  auto st = db().QueryRow(ctx, "SELECT id, sequence, xml FROM reports WHERE date = ? ORDER BY id DESC LIMIT 1", date)
                .Scan(r.ID, r.Sequence, r.XML);
  if (!st) {
    // Wrapped so callers can test for ErrNoReport; the message reads "no report on record of
    // <date>".
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w of %s", ErrNoReport, date));
    return base::Fail(st.error());
  }
  return r;
}

base::Result<std::optional<ledger::ReportReceipt>> Ledger::ReportReceipt(const base::Context& ctx,
                                                                         int64_t report_id) const {
  ledger::ReportReceipt r;
  std::optional<int64_t> reception_id;
  std::string rejections;
  // Optional because the column may be NULL when no reception id was given.
  auto st = db().QueryRow(ctx, "SELECT status, reception_id, rejections, ack FROM report_receipts WHERE report_id = ?",
                          report_id)
                .Scan(r.Status, reception_id, rejections, r.Ack);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return std::nullopt;
    return base::Fail(st.error());
  }
  // A NULL reception id becomes 0.
  r.ReceptionID = reception_id.value_or(0);
  // The stored rejections are decoded here; text that does not decode fails the call.
  auto reasons = readRejections(rejections);
  if (!reasons) return base::Fail(reasons.error());
  r.Rejections = std::move(*reasons);
  return r;
}

base::Status Ledger::RecordReportReceipt(const base::Context& ctx, int64_t report_id,
                                         const ledger::ReportReceipt& receipt, base::Time now) const {
  // Encoded before the transaction so its body only writes.
  const std::string rejections = rejectionsJSON(receipt.Rejections);
  const std::string recorded_at = stamp(now);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto in = tx.Exec(ctx,
                      "INSERT INTO report_receipts (report_id, status, reception_id, rejections, ack, recorded_at) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      report_id, receipt.Status, receipt.ReceptionID, rejections, sys::Blob{receipt.Ack}, recorded_at);
    if (!in) return base::Fail(in.error());
    // A rejected report is told by the write that records its receipt.
    if (receipt.Received()) return base::Ok();
    // Any status other than "AR" reaches this point and raises an alert in the same transaction as
    // the receipt, so both are kept or neither.
    std::string date;
    int64_t sequence = 0;
    if (auto st = tx.QueryRow(ctx, "SELECT date, sequence FROM reports WHERE id = ?", report_id).Scan(date, sequence);
        !st) {
      return st;
    }
    // Date and sequence read above name the report in the alert, with DGI's status and reasons.
    auto raised = raiseAlerts(
        ctx, tx, "sync", {duties::ReportRejectedAlert(date, sequence, receipt.Status, reasonsText(receipt.Rejections))},
        now);
    if (!raised) return base::Fail(raised.error());
    return base::Ok();
  });
}

namespace {

// Whether the stored `numbers` of a report of `date` differ from the day as
// the ledger now has it; a report whose numbers are unknown (its XML did
// not read) is taken as it is.
base::Result<bool> numbersDiffer(const base::Context& ctx, sys::Querier& q, std::string_view date,
                                 const std::optional<std::string>& numbers) {
  // Numbers unknown (NULL) never count as differing.
  if (!numbers) return false;
  auto now = dayNumbers(ctx, q, date);
  if (!now) return base::Fail(now.error());
  // The whole text is compared, so any change of count in any type and series differs.
  return *now != *numbers;
}

}  // namespace

base::Result<bool> Ledger::ReportStale(const base::Context& ctx, std::string_view date) const {
  int64_t known = 0;
  std::optional<std::string> numbers;
  // Only the latest accepted report matters; a day with none is not stale.
  auto st = db().QueryRow(ctx,
                          "SELECT r.rejected_known, r.numbers FROM reports r "
                          "JOIN report_receipts rr ON rr.report_id = r.id "
                          "WHERE r.date = ? AND rr.status = 'AR' ORDER BY r.id DESC LIMIT 1",
                          date)
                .Scan(known, numbers);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return false;
    return base::Fail(st.error());
  }
  auto now = rejectedOn(ctx, db(), date);
  if (!now) return base::Fail(now.error());
  // Checked before numbers, so a later rejection is caught even when the report's numbers are
  // NULL. Built with 0 rejections and then one rejected gives 0 < 1, stale.
  if (known < *now) return true;
  return numbersDiffer(ctx, db(), date, numbers);
}

base::Result<bool> Ledger::LatestReportOutdated(const base::Context& ctx, std::string_view date) const {
  std::optional<std::string> numbers;
  // Takes the latest report whatever its receipt, unlike ReportStale.
  auto st = db().QueryRow(ctx, "SELECT numbers FROM reports WHERE date = ? ORDER BY id DESC LIMIT 1", date)
                .Scan(numbers);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return false;
    return base::Fail(st.error());
  }
  return numbersDiffer(ctx, db(), date, numbers);
}

}  // namespace tesk::ledger
