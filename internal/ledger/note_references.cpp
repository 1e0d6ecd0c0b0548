/*
 * Turns the references a note carries in its signed XML into rows of note_references. It reads
 * those rows back two ways: from a referenced CFE to the notes that correct it (corrections), and
 * from a note to what it names (references). readNoteReferences parses the XML, and
 * insertNoteReferences writes the rows inside the caller's transaction. backfillNoteReferences
 * replays both steps over the stored CFE of the listed types. overcredits puts each named CFE's
 * stored totals beside its earlier corrections and asks cfe::CreditExceeds whether a new credit
 * note would exceed what remains. Correction::Effect converts a stored correction into the input
 * that check needs.
 */
#include "internal/ledger/note_references.hpp"

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/read.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

namespace {

// Empty text is stored as NULL, so an absent attribute stays NULL and parseAmount later reads it
// as no amount.
sys::SqlArg orNull(const std::string& s) { return s.empty() ? sys::SqlArg(nullptr) : sys::SqlArg(s); }

// An integer as written, trimmed; the conversion's error otherwise (an
// empty text included).
base::Result<int64_t> integer(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  // An empty text gets its own error here, in the same "parsing …: invalid syntax" form, rather
  // than going on to the conversion.
  if (s.empty()) return base::Fail(base::Error(base::Format("parsing %q: invalid syntax", s)));
  auto v = cfe::parseInteger("", s);
  if (!v) {
    // parseInteger names the field first ("read : "); keep the cause.
    const std::string m = v.error().message();
    // Only what follows the first ": " is kept, so the message carries the cause without the empty
    // field name parseInteger put in front.
    const size_t at = m.find(": ");
    return base::Fail(base::Error(at == std::string::npos ? m : m.substr(at + 2)));
  }
  return *v;
}

}  // namespace

// Only a verdict of exactly "BE" marks the note as rejected. The amount is the one written on the
// reference, while currency and totals are the note's own.
cfe::Correction Correction::Effect() const {
  return cfe::Correction{
      .note_type = Note.Type,
      .collection = Note.Totals.collection,
      .payable = Note.Totals.payable,
      .note_currency = Note.Totals.currency,
      .amount = Reference.Amount,
      .named = Named,
      .rejected = Note.Verdict == "BE",
  };
}

base::Result<std::vector<noteReferenceRow>> readNoteReferences(std::string_view signed_xml) {
  auto parsed = cfe::Parse(signed_xml);
  if (!parsed) return base::Fail(parsed.error());
  return readNoteReferences(*parsed);
}

base::Result<std::vector<noteReferenceRow>> readNoteReferences(const cfe::Parsed& parsed) {
  std::vector<noteReferenceRow> out;
  // The 1-based position is the line used whenever the reference's own line attribute does not
  // parse.
  int64_t position = 0;
  for (const cfe::XMLReference& ref : parsed.references) {
    ++position;
    // A reference is global only when its trimmed text is exactly "1".
    noteReferenceRow row{.line = position,
                         .global = base::TrimSpace(ref.global) == "1",
                         .date = ref.date,
                         .amount = ref.amount,
                         .currency = ref.currency,
                         .reason = ref.reason};
    // An unreadable line falls back to the position silently, whereas an unreadable number fails
    // the whole note.
    if (auto line = integer(ref.line)) row.line = *line;
    // Global references name no CFE, so type, series and number are left unset and stored as NULL.
    if (!row.global) {
      row.cfeType = ref.Type();
      row.series = ref.series;
      auto number = integer(ref.number);
      if (!number) {
        return base::Fail(base::Errorf("reference %d names CFE number %q: %w", row.line, ref.number, number.error()));
      }
      row.number = *number;
    }
    out.push_back(std::move(row));
  }
  return out;
}

base::Status insertNoteReferences(const base::Context& ctx, sys::Tx& tx, int64_t noteID,
                                  const std::vector<noteReferenceRow>& rows) {
  for (const noteReferenceRow& r : rows) {
    // The order of these arguments must match the column list in the INSERT.
    const sys::SqlArg args[] = {
        noteID,
        r.line,
        r.global,
        r.global ? sys::SqlArg(nullptr) : sys::SqlArg(r.cfeType.code()),
        r.global ? sys::SqlArg(nullptr) : sys::SqlArg(r.series),
        r.global ? sys::SqlArg(nullptr) : sys::SqlArg(r.number),
        orNull(r.date),
        orNull(r.amount),
        orNull(r.currency),
        r.reason,
    };
    auto res = tx.ExecArgs(ctx,
                           "INSERT INTO note_references (note_id, line, global, type, series, number, date, amount, "
                           "currency, reason)\n\t\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           args);
    if (!res) return base::Fail(res.error());
  }
  return base::Ok();
}

base::Status backfillNoteReferences(const base::Context& ctx, sys::Tx& tx) {
  std::vector<std::pair<int64_t, std::string>> notes;
  {
    // All rows are gathered in this block, so the result set is gone before the inserts start on
    // the same transaction.
    auto rows = tx.Query(ctx, "SELECT id, xml FROM cfes WHERE type IN (?, ?, ?, ?) ORDER BY id", 102, 103, 112, 113);
    if (!rows) return base::Fail(rows.error());
    auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
      int64_t id = 0;
      std::string xml;
      if (auto got = s.Scan(id, xml); !got) return got;
      notes.emplace_back(id, std::move(xml));
      return base::Ok();
    });
    if (!st) return st;
  }
  for (const auto& [id, xml] : notes) {
    auto rows = readNoteReferences(xml);
    // One note whose references do not read stops the backfill, and the error names the CFE id.
    if (!rows) return base::Fail(base::Errorf("the references of CFE %d: %w", id, rows.error()));
    if (auto st = insertNoteReferences(ctx, tx, id, *rows); !st) return st;
  }
  return base::Ok();
}

base::Result<std::optional<base::Decimal>> parseAmount(const std::optional<std::string>& text) {
  // No text means no amount. Text that does not parse as a decimal is an error naming that text.
  if (!text) return std::optional<base::Decimal>{};
  auto d = base::Decimal::Parse(*text);
  if (!d) return base::Fail(base::Errorf("note reference amount %q: %w", *text, d.error()));
  return std::optional<base::Decimal>(std::move(*d));
}

base::Result<std::vector<Correction>> corrections(const base::Context& ctx, sys::Querier& q, cfe::Type cfeType,
                                                  std::string_view series, int64_t number) {
  // The subquery counts the note's own non-global references into Named. A note naming the same
  // CFE on two lines yields two Corrections, ordered by note id and then line.
  const std::string sql =
      "SELECT " + std::string(issuedColumnsNoXML) +
      ", COALESCE(v.status, ''), r.date, r.amount, r.currency, r.reason,\n\t\t(SELECT COUNT(*) FROM note_references "
      "n WHERE n.note_id = r.note_id AND n.global = 0)\n\t\tFROM note_references r JOIN cfes c ON c.id = r.note_id "
      "LEFT JOIN verdicts v ON v.cfe_id = c.id\n\t\tWHERE r.global = 0 AND r.type = ? AND r.series = ? AND r.number "
      "= ? ORDER BY c.id, r.line";
  auto rows = q.Query(ctx, sql, cfeType.code(), series, number);
  if (!rows) return base::Fail(rows.error());
  std::vector<Correction> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    Correction c;
    std::optional<std::string> date, amount, currency;
    // The extra columns are scanned after the issued ones, in the order the SELECT lists them.
    withExtra extra(s, {c.Note.Verdict, date, amount, currency, c.Reference.Reason, c.Named});
    auto issued = scanIssued(extra);
    if (!issued) return base::Fail(issued.error());
    static_cast<Issued&>(c.Note) = std::move(*issued);
    auto parsed = parseAmount(amount);
    if (!parsed) return base::Fail(parsed.error());
    // The reference's identity comes from the arguments, since the WHERE fixed it to them.
    c.Reference.Type = cfeType;
    c.Reference.Series = std::string(series);
    c.Reference.Number = number;
    c.Reference.Date = date.value_or("");
    c.Reference.Currency = currency.value_or("");
    c.Reference.Amount = std::move(*parsed);
    c.Reference.OnRecord = true;
    out.push_back(std::move(c));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<NoteReference>> references(const base::Context& ctx, sys::Querier& q, int64_t noteID) {
  // COALESCE gives global references type 0, series "" and number 0. Their EXISTS compares NULLs,
  // so OnRecord comes out false.
  auto rows = q.Query(ctx,
                      "SELECT r.global, COALESCE(r.type, 0), COALESCE(r.series, ''), COALESCE(r.number, 0), r.date, "
                      "r.amount,\n\t\tr.currency, r.reason, EXISTS (SELECT 1 FROM cfes c WHERE c.type = r.type AND "
                      "c.series = r.series AND c.number = r.number) FROM note_references r WHERE r.note_id = ? ORDER "
                      "BY r.line",
                      noteID);
  if (!rows) return base::Fail(rows.error());
  std::vector<NoteReference> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    NoteReference r;
    int type = 0;
    std::optional<std::string> date, amount, currency;
    if (auto got = s.Scan(r.Global, type, r.Series, r.Number, date, amount, currency, r.Reason, r.OnRecord); !got) {
      return got;
    }
    auto parsed = parseAmount(amount);
    if (!parsed) return base::Fail(parsed.error());
    r.Type = type;
    r.Date = date.value_or("");
    r.Currency = currency.value_or("");
    r.Amount = std::move(*parsed);
    out.push_back(std::move(r));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<Overcredit>> overcredits(const base::Context& ctx, sys::Tx& tx, cfe::Type noteType,
                                                  const cfe::Totals& totals,
                                                  const std::vector<noteReferenceRow>& rows) {
  std::vector<Overcredit> out;
  // Notes that are not credit notes return an empty list without any query.
  if (!noteType.IsCreditNote()) return out;
  int64_t named = 0;
  // The same count of named CFE that corrections derives per stored note, given here for the new
  // note.
  for (const noteReferenceRow& r : rows) named += r.global ? 0 : 1;
  for (const noteReferenceRow& r : rows) {
    if (r.global) continue;
    std::string stored;
    // Runs in the caller's transaction, so it sees what that transaction has written so far.
    auto st = tx.QueryRow(ctx, "SELECT totals FROM cfes WHERE type = ? AND series = ? AND number = ?",
                          r.cfeType.code(), r.series, r.number)
                  .Scan(stored);
    if (!st) {
      // A named CFE not in cfes is skipped, not reported.
      if (base::Is(st.error(), sys::ErrNoRows)) continue;
      return base::Fail(st.error());
    }
    cfe::Totals credited;
    if (auto decoded = cfe::Unmarshal(stored, &credited); !decoded) return base::Fail(decoded.error());
    auto earlier = corrections(ctx, tx, r.cfeType, r.series, r.number);
    if (!earlier) return base::Fail(earlier.error());
    std::vector<cfe::Correction> effects;
    for (const Correction& c : *earlier) effects.push_back(c.Effect());
    // An empty amount text becomes no amount, matching the NULL that orNull would store for it.
    auto amount = parseAmount(r.amount.empty() ? std::nullopt : std::optional<std::string>(r.amount));
    if (!amount) return base::Fail(amount.error());
    const cfe::Correction note{.note_type = noteType,
                               .payable = totals.payable,
                               .note_currency = totals.currency,
                               .amount = *amount,
                               .named = named};
    const cfe::CreditCheck check = cfe::CreditExceeds(credited, effects, note);
    // The entry reports the remaining balance before this note and the share this note would take
    // from it.
    if (check.exceeds) {
      out.push_back(Overcredit{.Type = r.cfeType,
                               .Series = r.series,
                               .Number = r.number,
                               .Currency = credited.currency,
                               .Balance = check.before.remaining,
                               .Credit = check.share});
    }
  }
  return out;
}

base::Result<std::vector<Correction>> Ledger::Corrections(const base::Context& ctx, cfe::Type cfeType,
                                                          std::string_view series, int64_t number) const {
  // Reads through db(), outside any write transaction.
  return corrections(ctx, db(), cfeType, series, number);
}

base::Result<std::vector<NoteReference>> Ledger::References(const base::Context& ctx, int64_t noteID) const {
  return references(ctx, db(), noteID);
}

}  // namespace tesk::ledger
