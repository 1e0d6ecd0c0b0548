// The buyers of the issued CFE: the receptor columns of cfes (document,
// name as written, and a search key of the name), how they are read from a
// signed CFE and filled for CFE signed before they existed, the name key
// with its matching rule, and the searches by document and by name words
// (the Ledger methods IssuedTo and IssuedToNamed, declared in ledger.hpp).
// The key is built from Unicode's tables, never the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cfe/read.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// One buyer as the name search reports it.
struct Receptor {
  std::string Document;  // as stored; empty when the CFE named none
  std::string Name;      // as stored

  bool operator==(const Receptor&) const = default;
};

// What the name search found: the CFE, oldest first, and their buyers.
struct NamedSearch {
  std::vector<::tesk::ledger::Listed> Listed;
  std::vector<Receptor> Receptors;
};

// The search key of a name: lower-cased, accents folded, apostrophes
// dropped, abbreviations written with points joined ("S.A." → "sa"), every
// other symbol a word break, the words joined with one blank. Empty when
// the name has no letter or digit.
std::string NameKey(std::string_view name);

// Whether `token` is an abbreviation written with points (single letters
// each followed by a point, the last point optional), and its letters.
std::pair<std::string, bool> abbreviationLetters(std::string_view token);

// Whether every word of `queryKey` is a prefix of some word of `nameKey`;
// a query without words matches nothing.
bool keyMatches(std::string_view nameKey, std::string_view queryKey);

// `document` without ".", "-" and " ".
std::string documentDigits(std::string_view document);

// The receptor of a signed CFE: its document (DocRecep, else DocRecepExt)
// and name, trimmed, and its name as signed; all empty when it names no
// receptor. RUC is the document when the receptor is named by its RUC, else
// empty. The reader's error when the CFE does not read.
struct ReceptorOf {
  std::string Document;
  std::string Name;
  std::string RUC;
  std::string SignedName;      // RznSocRecep as written, blanks kept
  std::string SignedDocument;  // DocRecep followed by DocRecepExt, as written
};
base::Result<ReceptorOf> receptorOf(std::string_view signed_xml);
// The same, of a signed CFE already read.
ReceptorOf receptorOf(const cfe::Parsed& parsed);

// One batch of the ledger's CFE with their signed XML, by id after
// `after_id`, at most `limit`, only those with a receptor's document on
// record when `with_document_only`; the row set is closed when it returns.
base::Result<std::vector<std::pair<int64_t, std::string>>> allSigned(const base::Context& ctx, sys::Querier& q,
                                                                     int64_t after_id, int64_t limit,
                                                                     bool with_document_only = false);

// The fills of the receptor columns for CFE signed before them: documents
// (schema version 19), names and keys (version 21), name and document as
// signed (version 26). A CFE that does not read fails with "the receptor of CFE
// %d: <cause>".
base::Status backfillReceptorDocuments(const base::Context& ctx, sys::Tx& tx);
base::Status backfillReceptorNames(const base::Context& ctx, sys::Tx& tx);
base::Status backfillReceptorRUCs(const base::Context& ctx, sys::Tx& tx);
base::Status backfillSignedReceptors(const base::Context& ctx, sys::Tx& tx);

}  // namespace tesk::ledger
