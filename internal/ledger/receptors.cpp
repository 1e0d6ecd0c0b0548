/*
 * Builds a search key for buyer names, reads the receptor out of signed CFE, fills the receptor
 * columns of `cfes` for rows signed before those columns existed, and runs the Ledger's searches
 * by document and by name. `NameKey` first maps each rune to a folded lower-case letter, a point
 * or a blank, then joins runs of dotted single letters and splits what is left at the points;
 * `keyMatches` compares two such keys word by word by prefix. The fills go through `eachReceptor`,
 * which pages `allSigned` by id and passes each parsed receptor to a callback that updates one
 * row; `rekeyReceptorNames` pages the stored names instead of the XML. `IssuedToNamed` filters ids
 * by key in C++, then reads the buyers and the listed CFE for those ids through one JSON array
 * parameter.
 */
#include "internal/ledger/receptors.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/read.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"

namespace tesk::ledger {

namespace {

// The plain letters of a lower-case accented letter; nullptr when it has
// none.
const char* unaccented(char32_t r) {
  // Only lower-case letters are listed; `NameKey` lowers each rune before calling, so "É" arrives
  // here as "é". Any rune not listed, Greek letters included, gives nullptr, and the caller
  // appends it unchanged.
  switch (r) {
    case U'á': case U'à': case U'â': case U'ä': case U'ã': case U'å': return "a";
    case U'é': case U'è': case U'ê': case U'ë': return "e";
    case U'í': case U'ì': case U'î': case U'ï': return "i";
    case U'ó': case U'ò': case U'ô': case U'ö': case U'õ': case U'ø': return "o";
    case U'ú': case U'ù': case U'û': case U'ü': return "u";
    case U'ñ': return "n";
    case U'ç': return "c";
    case U'ý': case U'ÿ': return "y";
    case U'æ': return "ae";
    case U'œ': return "oe";
    case U'ß': return "ss";
    default: return nullptr;
  }
}

// Dropped without splitting a word: apostrophes, and the combining marks
// of decomposed text (U+0300 to U+036F: "n" followed by U+0303 is "ñ" as a
// PDF or another system may write it), so that the name keys as the
// composed one does.
bool dropped(char32_t r) {
  // Besides the ASCII apostrophe, this drops the backtick, U+00B4 and U+2019. Returning true makes
  // `NameKey` skip the rune without writing a blank, so "O'Neill" keys as "oneill" and not "o
  // neill".
  return r == U'\'' || r == U'`' || r == U'\u00B4' || r == U'\u2019' || (r >= 0x0300 && r <= 0x036F);
}

// Every piece between separators is kept, empty ones included: "s..a" gives "s", "", "a"; a
// trailing separator gives a final empty piece; empty input gives one empty piece.
// `abbreviationLetters` rejects on an empty piece, and `NameKey` skips them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The words of a key (written by NameKey: single blanks, or any white space).
std::vector<std::string_view> words(std::string_view key) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < key.size()) {
    size_t size = 0;
    // A whole run of white space is skipped, so leading, trailing or repeated blanks never make an
    // empty word.
    if (base::IsSpace(base::DecodeRune(key, i, &size))) {
      i += size;
      continue;
    }
    const size_t start = i;
    while (i < key.size() && !base::IsSpace(base::DecodeRune(key, i, &size))) i += size;
    out.push_back(key.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::pair<std::string, bool> abbreviationLetters(std::string_view token) {
  // A token without a point is a plain word: "sa" is not an abbreviation.
  if (token.find('.') == std::string_view::npos) return {"", false};
  // Only one trailing point is removed, so "s.a." and "s.a" both split into "s" and "a". "."
  // becomes empty and splits into a single empty piece, which is rejected below.
  if (token.ends_with('.')) token.remove_suffix(1);
  std::string letters;
  for (std::string_view piece : split(token, '.')) {
    size_t size = 0;
    if (piece.empty()) return {"", false};
    const char32_t r = base::DecodeRune(piece, 0, &size);
    // Each piece must be exactly one rune, and that rune a letter. "cia." fails because its piece
    // has three runes, and "1." fails because a digit is not a letter. The letter's UTF-8 bytes
    // are appended as they are, so "é." yields "é".
    if (size != piece.size() || !base::IsLetter(r)) return {"", false};
    letters += piece;
  }
  return {letters, true};
}

std::string NameKey(std::string_view name) {
  std::string text;
  for (size_t i = 0; i < name.size();) {
    size_t size = 0;
    // Lower-casing comes before `dropped` and `unaccented`, so upper-case accented letters fold
    // too.
    const char32_t r = base::ToLowerRune(base::DecodeRune(name, i, &size));
    i += size;
    if (dropped(r)) continue;
    // Points survive the first pass so the second can recognise abbreviations. Every other rune
    // that is not a letter or digit becomes a blank, which breaks a word.
    if (r == U'.') {
      text += '.';
    } else if (base::IsLetter(r) || base::IsDigit(r)) {
      if (const char* plain = unaccented(r)) {
        text += plain;
      } else {
        base::AppendRune(text, r);
      }
    } else {
      text += ' ';
    }
  }
  std::vector<std::string> out;
  std::string pending;
  // Consecutive abbreviation tokens collect in `pending`: "S. R. L." gives tokens "s.", "r." and
  // "l.", which become one word, "srl".
  for (std::string_view token : words(text)) {
    auto [letters, abbreviation] = abbreviationLetters(token);
    if (abbreviation) {
      pending += letters;
      continue;
    }
    // A plain token ends the run, and `pending` is pushed first to keep word order: "Juan S. A.
    // Pérez" keys as "juan sa perez".
    if (!pending.empty()) out.push_back(std::exchange(pending, ""));
    // Any remaining points split the token: "1.5" becomes "1" and "5". "s.a.juan" is not an
    // abbreviation, because its last piece has several runes, so it gives "s", "a", "juan". Empty
    // pieces are skipped, so "..." keys empty.
    for (std::string_view piece : split(token, '.')) {
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  // A run of abbreviations at the end of the name is flushed here.
  if (!pending.empty()) out.push_back(std::move(pending));
  std::string key;
  for (const std::string& w : out) {
    if (!key.empty()) key += ' ';
    key += w;
  }
  return key;
}

// Both arguments are keys. One name word may satisfy several query words, and order is ignored:
// "hnos perez hn" matches "perez hnos". The explicit empty check is needed because `all_of` over
// no query words would be true.
bool keyMatches(std::string_view nameKey, std::string_view queryKey) {
  const auto query = words(queryKey);
  if (query.empty()) return false;
  const auto name = words(nameKey);
  return std::all_of(query.begin(), query.end(), [&](std::string_view q) {
    return std::any_of(name.begin(), name.end(), [&](std::string_view w) { return w.starts_with(q); });
  });
}

std::string documentDigits(std::string_view document) {
  std::string out;
  for (char c : document) {
    // Removal is byte by byte and limited to these three characters; letters and other symbols
    // stay.
    if (c != '.' && c != '-' && c != ' ') out += c;
  }
  return out;
}

base::Result<ReceptorOf> receptorOf(std::string_view signed_xml) {
  auto parsed = cfe::Parse(signed_xml);
  if (!parsed) return base::Fail(parsed.error());
  return receptorOf(*parsed);
}

// With no receptor element, every field stays empty.
ReceptorOf receptorOf(const cfe::Parsed& parsed) {
  ReceptorOf out;
  if (!parsed.header.receiver) return out;
  const cfe::XMLReceiver& r = *parsed.header.receiver;
  out.Document = std::string(base::TrimSpace(r.document));
  // `document_ext` is used only when `document` trims to empty.
  if (out.Document.empty()) out.Document = std::string(base::TrimSpace(r.document_ext));
  out.Name = std::string(base::TrimSpace(r.name));
  // RUC is taken from `document` alone, and only when `DocType()` is "rut"; a receptor named only
  // by `document_ext` has no RUC.
  if (r.DocType() == "rut") out.RUC = std::string(base::TrimSpace(r.document));
  out.SignedName = r.name;
  // The signed fields are not trimmed, and the two raw documents are concatenated: " 1234567 " and
  // "-8" give " 1234567 -8".
  out.SignedDocument = r.document + r.document_ext;
  return out;
}

base::Result<std::vector<std::pair<int64_t, std::string>>> allSigned(const base::Context& ctx, sys::Querier& q,
                                                                     int64_t after_id, int64_t limit,
                                                                     bool with_document_only) {
  // `id > ? ORDER BY id LIMIT ?` reads one keyset page; the caller passes the last id seen to get
  // the next. Rows are copied into `out` before returning, so the caller can run updates in the
  // same transaction with no query open.
  auto rows = q.Query(ctx,
                      with_document_only
                          ? "SELECT id, xml FROM cfes WHERE id > ? AND receptor_document IS NOT NULL ORDER BY id LIMIT ?"
                          : "SELECT id, xml FROM cfes WHERE id > ? ORDER BY id LIMIT ?",
                      after_id, limit);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::pair<int64_t, std::string>> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t id = 0;
    std::string xml;
    if (auto got = s.Scan(id, xml); !got) return got;
    out.emplace_back(id, std::move(xml));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

namespace {

// How many signed CFE a fill holds in memory at once.
constexpr int64_t kFillBatch = 500;

// Calls `fill` with the receptor of every CFE of the ledger (only of those
// with a receptor's document on record when `with_document_only`), in id
// order, one batch at a time, each batch's row set closed before its writes.
base::Status eachReceptor(const base::Context& ctx, sys::Tx& tx,
                          const std::function<base::Status(int64_t, const ReceptorOf&)>& fill,
                          bool with_document_only = false) {
  // Paging starts after id 0. The loop ends only on an empty batch, so a short batch still costs
  // one more query. Any parse or fill error stops the whole fill, and a parse error carries the
  // CFE id.
  int64_t after = 0;
  for (;;) {
    auto batch = allSigned(ctx, tx, after, kFillBatch, with_document_only);
    if (!batch) return base::Fail(batch.error());
    if (batch->empty()) return base::Ok();
    for (const auto& [id, xml] : *batch) {
      auto r = receptorOf(xml);
      if (!r) return base::Fail(base::Errorf("the receptor of CFE %d: %w", id, r.error()));
      if (auto st = fill(id, *r); !st) return st;
      after = id;
    }
  }
}

// An empty value is written as SQL NULL, so a missing value never appears as ''.
sys::SqlArg orNull(const std::string& s) { return s.empty() ? sys::SqlArg(nullptr) : sys::SqlArg(s); }

}  // namespace

base::Status backfillReceptorDocuments(const base::Context& ctx, sys::Tx& tx) {
  return eachReceptor(ctx, tx, [&](int64_t id, const ReceptorOf& r) -> base::Status {
    // A CFE without a document is not updated.
    if (r.Document.empty()) return base::Ok();
    auto res = tx.Exec(ctx, "UPDATE cfes SET receptor_document = ? WHERE id = ?", r.Document, id);
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
}

base::Status backfillReceptorNames(const base::Context& ctx, sys::Tx& tx) {
  return eachReceptor(ctx, tx, [&](int64_t id, const ReceptorOf& r) -> base::Status {
    if (r.Name.empty()) return base::Ok();
    // A name such as "+++" is stored while its key is empty, so `orNull` writes the key as NULL.
    const std::string key = NameKey(r.Name);
    auto res = tx.Exec(ctx, "UPDATE cfes SET receptor_name = ?, receptor_name_key = ? WHERE id = ?", r.Name,
                       orNull(key), id);
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
}

// Recomputes the keys from the stored names without parsing any XML and rewrites only the ones
// that differ. Differences are collected while the page is read and written after its row set is
// done. A NULL stored key compares as "", so a name whose key is empty is left as it is. `after`
// advances on every row read, changed or not, and the loop ends on a page with no rows.
base::Status rekeyReceptorNames(const base::Context& ctx, sys::Tx& tx) {
  int64_t after = 0;
  for (;;) {
    std::vector<std::pair<int64_t, std::string>> stale;  // id, the name's key now
    int64_t read = 0;
    auto rows = tx.Query(ctx,
                         "SELECT id, receptor_name, receptor_name_key FROM cfes WHERE receptor_name IS NOT NULL "
                         "AND id > ? ORDER BY id LIMIT ?",
                         after, kFillBatch);
    if (!rows) return base::Fail(rows.error());
    auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
      int64_t id = 0;
      std::string name;
      std::optional<std::string> stored;
      if (auto got = s.Scan(id, name, stored); !got) return got;
      ++read;
      after = id;
      std::string key = NameKey(name);
      if (key != stored.value_or("")) stale.emplace_back(id, std::move(key));
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    if (read == 0) return base::Ok();
    for (const auto& [id, key] : stale) {
      auto res = tx.Exec(ctx, "UPDATE cfes SET receptor_name_key = ? WHERE id = ?", orNull(key), id);
      if (!res) return base::Fail(res.error());
    }
  }
}

base::Status backfillReceptorRUCs(const base::Context& ctx, sys::Tx& tx) {
  // A CFE without a receptor's document names no RUC.
  return eachReceptor(
      ctx, tx,
      [&](int64_t id, const ReceptorOf& r) -> base::Status {
        if (r.RUC.empty()) return base::Ok();
        auto res = tx.Exec(ctx, "UPDATE cfes SET receptor_ruc = ? WHERE id = ?", r.RUC, id);
        if (!res) return base::Fail(res.error());
        return base::Ok();
      },
      true);
}

base::Status backfillSignedReceptors(const base::Context& ctx, sys::Tx& tx) {
  return eachReceptor(ctx, tx, [&](int64_t id, const ReceptorOf& r) -> base::Status {
    // A row is skipped only when both signed values are empty; otherwise either one may be written
    // as NULL.
    if (r.SignedName.empty() && r.SignedDocument.empty()) return base::Ok();
    auto res = tx.Exec(ctx, "UPDATE cfes SET receptor_name_signed = ?, receptor_document_signed = ? WHERE id = ?",
                       orNull(r.SignedName), orNull(r.SignedDocument), id);
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
}

base::Result<std::vector<Listed>> Ledger::IssuedTo(const base::Context& ctx, std::string_view document,
                                                   std::string_view from, std::string_view to) const {
  std::vector<Listed> out;
  auto st = IssuedTo(ctx, document, from, to, [&](Listed& l) -> base::Status {
    out.push_back(std::move(l));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Ledger::IssuedTo(const base::Context& ctx, std::string_view document, std::string_view from,
                              std::string_view to, const ListedFn& each) const {
  // The stored document matches the query either trimmed or stripped of '.', '-' and ' '. A query
  // of "1.234.567-3" finds a stored "12345673", but a stored "1.234.567-2" is found only in its
  // own form, because stored values are not normalised. The `from` and `to` bounds compare as
  // strings with `signed_on`, and an empty bound is omitted.
  const std::string trimmed(base::TrimSpace(document));
  const std::string digits = documentDigits(trimmed);
  std::string condition = "c.receptor_document IN (?, ?)";
  std::vector<sys::SqlArg> args{trimmed, digits};
  if (!from.empty()) {
    condition += " AND c.signed_on >= ?";
    args.emplace_back(from);
  }
  if (!to.empty()) {
    condition += " AND c.signed_on <= ?";
    args.emplace_back(to);
  }
  return eachListed(ctx, db(), condition, args, each);
}

base::Result<NamedSearch> Ledger::IssuedToNamed(const base::Context& ctx, std::string_view name,
                                                std::string_view from, std::string_view to) const {
  NamedSearch out;
  auto buyers = IssuedToNamed(ctx, name, from, to, [&](Listed& l) -> base::Status {
    out.Listed.push_back(std::move(l));
    return base::Ok();
  });
  if (!buyers) return base::Fail(buyers.error());
  out.Receptors = std::move(*buyers);
  return out;
}

base::Result<std::vector<Receptor>> Ledger::IssuedToNamed(const base::Context& ctx, std::string_view name,
                                                          std::string_view from, std::string_view to,
                                                          const ListedFn& each) const {
  const std::string key = NameKey(name);
  // An empty key returns before any query is run.
  if (key.empty()) return std::vector<Receptor>{};
  // `IS NOT NULL` leaves out names whose key was empty.
  std::string condition = "receptor_name_key IS NOT NULL";
  std::vector<sys::SqlArg> args;
  if (!from.empty()) {
    condition += " AND signed_on >= ?";
    args.emplace_back(from);
  }
  if (!to.empty()) {
    condition += " AND signed_on <= ?";
    args.emplace_back(to);
  }
  // Only ids and keys are read, from the name index (which covers them);
  // the matches are put in id order here, as ordering the query by id
  // would make SQLite read the table instead.
  auto rows = db().QueryArgs(ctx, "SELECT id, receptor_name_key FROM cfes WHERE " + condition, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> matched;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t id = 0;
    std::string stored;
    if (auto got = s.Scan(id, stored); !got) return got;
    // The prefix rule runs in C++, so every keyed row inside the date bounds is read and tested.
    if (keyMatches(stored, key)) matched.push_back(id);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (matched.empty()) return std::vector<Receptor>{};
  std::sort(matched.begin(), matched.end());
  // The ids are written as one JSON array, such as "[3,7,12]", bound as a single parameter and
  // expanded by `json_each`. `array.size() > 1` is true from the second id on, so a comma comes
  // before every id except the first.
  std::string array = "[";
  for (int64_t id : matched) array += (array.size() > 1 ? "," : "") + std::to_string(id);
  array += "]";

  struct Buyer {
    Receptor r;
    std::string key;
  };
  std::vector<Buyer> buyers;
  // A buyer with a document is identified by that document, and one without by its key. The "d"
  // and "k" prefixes keep a document from colliding with an equal key.
  std::map<std::string, size_t> byIdentity;  // "d" + document, or "k" + key for a CFE without one
  auto buyerRows = db().Query(ctx,
                              "SELECT COALESCE(c.receptor_document, ''), c.receptor_name, c.receptor_name_key FROM "
                              "cfes c WHERE c.id IN (SELECT value FROM json_each(?)) ORDER BY c.id",
                              array);
  if (!buyerRows) return base::Fail(buyerRows.error());
  // Rows arrive in id order, and a later row replaces an earlier one with the same identity while
  // keeping its position. The newest CFE's name is reported: "Acme SA" followed by "ACME Sociedad
  // Anónima" under one document reports the latter.
  st = buyerRows->ForEach([&](sys::Scanner& s) -> base::Status {
    Buyer b;
    if (auto got = s.Scan(b.r.Document, b.r.Name, b.key); !got) return got;
    const std::string identity = b.r.Document.empty() ? "k" + b.key : "d" + b.r.Document;
    auto [at, added] = byIdentity.emplace(identity, buyers.size());
    if (added) {
      buyers.push_back(std::move(b));
    } else {
      buyers[at->second] = std::move(b);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // Sorted by key, then by document: "" with key "acme" comes before "210000000013" with key
  // "acme", which comes before a buyer whose key is "acme sociedad anonima".
  std::stable_sort(buyers.begin(), buyers.end(), [](const Buyer& a, const Buyer& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.r.Document < b.r.Document;
  });

  const sys::SqlArg listArgs[] = {array};
  // The listed CFE are read with the same id array, after the buyers.
  if (auto found = eachListed(ctx, db(), "c.id IN (SELECT value FROM json_each(?))", listArgs, each); !found) {
    return base::Fail(found.error());
  }
  std::vector<Receptor> out;
  // Each `Receptor` is moved out and the key is dropped.
  for (Buyer& b : buyers) out.push_back(std::move(b.r));
  return out;
}

}  // namespace tesk::ledger
