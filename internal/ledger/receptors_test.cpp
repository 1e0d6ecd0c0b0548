/*
 * Tests name folding, abbreviation detection, key matching, `documentDigits`, reading the
 * receptor, the two ledger searches and the migration fills. The unit tests run case tables
 * straight through the functions. `ReceptorsTest` inserts rows into an open ledger with keys
 * computed by `NameKey`, as the search expects them. `ReceptorFillTest` builds a file at an older
 * schema version with raw INSERTs, migrates it with `sys::Migrate` and reads single columns back
 * as strings. `signedTo` builds the minimal signed XML read both by `receptorOf` and by the fills.
 */
#include "internal/ledger/receptors.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using testing::CFERow;

TEST(NameKey, FoldsNamesTheWayPeopleWriteThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"Pérez & Cía. S.A.", "perez cia sa"},
      {"O'Neill S. R. L.", "oneill srl"},
      {"José D’Angelo", "jose dangelo"},
      {"Ana`s Caf\u00B4e", "anas cafe"},
      {"S. R. L.", "srl"},
      {"ACME S.R.L.", "acme srl"},
      {"Acme SRL", "acme srl"},
      {"Juan S. A. Pérez", "juan sa perez"},
      {"Müller-Lüdenscheidt GmbH", "muller ludenscheidt gmbh"},
      {"Straße", "strasse"},
      {"Œuvre", "oeuvre"},
      {"ÆGIR Ñandú ÇA", "aegir nandu ca"},
      // Decomposed, as text pasted from a PDF: each combining mark goes.
      {"N\u0303u\u0301n\u0303ez", "nunez"},
      {"Jose\u0301 N\u0303U\u0301N\u0303EZ", "jose nunez"},
      {"Ñ\u0301", "n"},
      {"A.B.C. 123", "abc 123"},
      {"1.5 kg", "1 5 kg"},
      {"S.A.juan", "s a juan"},
      {"Αθήνα", "αθήνα"},
      {"\t(Foo)/bar,  baz ", "foo bar baz"},
      {"...", ""},
      {"&-/", ""},
      {"", ""},
  };
  // The name is streamed into the failure message so a failing case can be identified.
  for (const auto& [name, key] : cases) EXPECT_EQ(NameKey(name), key) << name;
}

TEST(NameKey, AbbreviationLetters) {
  struct Case {
    std::string token, letters;
    bool abbreviation;
  };
  // "s..a" fails on its empty piece, "." reduces to one empty piece, "cia." has a multi-rune piece
  // and "sa" has no point.
  const Case cases[] = {
      {"s.a.", "sa", true}, {"s.a", "sa", true},  {"a.", "a", true},  {"é.", "é", true}, {"cia.", "", false},
      {"1.", "", false},    {"s..a", "", false},  {".", "", false},   {"sa", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abbreviationLetters(c.token), std::make_pair(c.letters, c.abbreviation)) << c.token;
  }
}

TEST(NameKey, MatchesEveryQueryWordAsAPrefix) {
  struct Case {
    std::string name, words;
    bool match;
  };
  // The query goes through `NameKey` too, so "S.A.S." becomes "sas" and matches both the dotted
  // and the plain name. "este sa" fails against "Farmacia Este" because no name word starts with
  // "sa". "pérez" folds and so matches "PEREZ".
  const Case cases[] = {
      {"Distribuidora del Este S.A.S.", "dist este", true},
      {"Distribuidora del Este S.A.S.", "este sa", true},
      {"Distribuidora del Este S.A.S.", "S.A.S.", true},
      {"Distribuidora del Este SAS", "S.A.S.", true},
      {"Farmacia Este", "este sa", false},
      {"Farmacia Este", "este", true},
      {"PEREZ HNOS", "pérez", true},
      {"PEREZ HNOS", "hnos perez hn", true},
      {"PEREZ HNOS", "", false},
      {"PEREZ HNOS", "perezz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyMatches(NameKey(c.name), NameKey(c.words)), c.match) << c.name << " / " << c.words;
  }
  // The outer blanks go along with the points and the dash.
  EXPECT_EQ(documentDigits(" 1.234.567-2 "), "12345672");
}

// A signed CFE as far as its receptor goes.
std::string signedTo(const std::string& document, const std::string& name, const std::string& ext = "",
                     const std::string& doc_type = "2") {
  std::string r;
  // With all three values empty there is no `Receptor` element, and `receptorOf` returns every
  // field empty.
  if (!document.empty() || !name.empty() || !ext.empty()) {
    r = "<Receptor><TipoDocRecep>" + doc_type + "</TipoDocRecep>";
    // The blanks around `DocRecep` and the newline after the name test the trimming of `Document`
    // and `Name` and the keeping of the signed fields. With the default `doc_type`, the first test
    // expects RUC to equal the document.
    if (!document.empty()) r += "<DocRecep> " + document + " </DocRecep>";
    if (!ext.empty()) r += "<DocRecepExt>" + ext + "</DocRecepExt>";
    if (!name.empty()) r += "<RznSocRecep> " + name + "\n</RznSocRecep>";
    r += "</Receptor>";
  }
  return "<CFE xmlns=\"http://cfe.dgi.gub.uy\"><eFact><Encabezado><IdDoc><TipoCFE>111</TipoCFE></IdDoc>" + r +
         "</Encabezado></eFact></CFE>";
}

TEST(ReceptorOf, ReadsTheSignedReceptor) {
  auto r = receptorOf(signedTo("219999990016", "Acme SA"));
  ASSERT_TRUE(r) << r.error().message();
  // The three fields are joined with "|" so one comparison checks them all.
  EXPECT_EQ(r->Document + "|" + r->Name + "|" + r->RUC, "219999990016|Acme SA|219999990016");
  r = receptorOf(signedTo("", "Foreign Ltd", "AB123"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Document + "|" + r->Name + "|" + r->RUC, "AB123|Foreign Ltd|");
  r = receptorOf(signedTo("12345672", "Ana", "", "3"));  // a cédula names no RUC
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Document + "|" + r->Name + "|" + r->RUC, "12345672|Ana|");
  r = receptorOf(signedTo("", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Document + "|" + r->Name + "|" + r->RUC, "||");
  // Malformed XML makes `receptorOf` fail.
  EXPECT_FALSE(receptorOf("<CFE><unclosed>"));
}

class ReceptorsTest : public OpenLedgerTest {
 protected:
  int64_t issue(int64_t number, const std::string& document, const std::string& name,
                base::Time at = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0)) {
    // The row carries the key `NameKey` computes, so `IssuedToNamed` can find it.
    auto id = testing::InsertCFE(*l_, CFERow{.Type = cfe::EFactura,
                                             .Number = number,
                                             .SignedAt = at,
                                             .ReceptorDocument = document,
                                             .ReceptorName = name,
                                             .ReceptorNameKey = NameKey(name)});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  static std::vector<int64_t> ids(const std::vector<Listed>& list) {
    std::vector<int64_t> out;
    for (const Listed& l : list) out.push_back(l.ID);
    return out;
  }
  // An empty `from` or `till` leaves that end of the range open.
  std::vector<int64_t> to(const std::string& document, const std::string& from = "", const std::string& till = "") {
    auto got = l_->IssuedTo(bg_, document, from, till);
    EXPECT_TRUE(got) << got.error().message();
    return got ? ids(*got) : std::vector<int64_t>{};
  }
};

TEST_F(ReceptorsTest, IssuedToFindsADocumentAsWritten) {
  const int64_t ruc = issue(1, "219999990016", "Acme SA");
  const int64_t pointed = issue(2, "1.234.567-2", "Juan");
  const int64_t bare = issue(3, "12345673", "Ana");
  const int64_t late = issue(4, "219999990016", "Acme SA", base::FromCivil(2026, 3, 4, 1, 30, 0, 0, 0));
  // The padded query is trimmed. Both CFE with that document are expected in the order they were
  // issued.
  EXPECT_EQ(to(" 219999990016 "), (std::vector<int64_t>{ruc, late}));
  EXPECT_EQ(to("1.234.567-2"), std::vector<int64_t>{pointed});
  // "12345672" does not find the stored "1.234.567-2": only the query gets a stripped form, not
  // the stored value.
  EXPECT_EQ(to("12345672"), std::vector<int64_t>{});
  EXPECT_EQ(to("12345673"), std::vector<int64_t>{bare});
  // "1.234.567-3" strips to "12345673" and finds the bare document.
  EXPECT_EQ(to("1.234.567-3"), std::vector<int64_t>{bare});
  // 01:30 UTC on the 4th is the 3rd in Montevideo.
  EXPECT_EQ(to("219999990016", "2026-03-03", "2026-03-03"), std::vector<int64_t>{late});
  EXPECT_EQ(to("219999990016", "2026-03-04", ""), std::vector<int64_t>{});
  EXPECT_EQ(to("219999990016", "", "2026-03-02"), std::vector<int64_t>{ruc});
}

TEST_F(ReceptorsTest, IssuedToNamedMergesBuyersByIdentity) {
  // `a1` and `a2` share a document and merge into one buyer under `a2`'s name. `c1` and `c2` have
  // no document and both key "acme", so they merge under "acme". `r2` has a document of its own.
  // "Farmacia Este" does not match, and "+++" has a NULL key. All five matches are listed in id
  // order.
  const int64_t a1 = issue(1, "219999990016", "Acme SA");
  const int64_t a2 = issue(2, "219999990016", "ACME Sociedad Anónima");
  const int64_t c1 = issue(3, "", "Acme");
  const int64_t r2 = issue(4, "210000000013", "ACME");
  const int64_t c2 = issue(5, "", "acme");
  issue(6, "", "Farmacia Este");
  issue(7, "", "+++");
  auto got = l_->IssuedToNamed(bg_, "acme", "", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(got->Listed), (std::vector<int64_t>{a1, a2, c1, r2, c2}));
  EXPECT_EQ(got->Receptors, (std::vector<Receptor>{{"", "acme"},
                                                   {"210000000013", "ACME"},
                                                   {"219999990016", "ACME Sociedad Anónima"}}));

  got = l_->IssuedToNamed(bg_, "este sa", "", "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Listed.empty());
  EXPECT_TRUE(got->Receptors.empty());

  // Every CFE here was signed before this lower bound.
  got = l_->IssuedToNamed(bg_, "acme", "2026-03-03", "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Listed.empty());

  // Words without letters find nothing without reading: a closed ledger
  // would fail any read.
  ASSERT_TRUE(db().Exec(bg_, "DROP INDEX cfes_by_receptor_name; ALTER TABLE cfes RENAME TO gone"));
  got = l_->IssuedToNamed(bg_, "+++ ...", "", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Listed.empty());
  EXPECT_TRUE(got->Receptors.empty());
  EXPECT_FALSE(l_->IssuedToNamed(bg_, "acme", "", ""));
}

TEST_F(ReceptorsTest, SearchesUseTheReceptorIndexes) {
  std::vector<CFERow> rows;
  // There are 3000 rows: a name on every third, with 500 distinct, and documents drawn from 700
  // values. `ANALYZE` gives the planner statistics of this data.
  for (int i = 1; i <= 3000; ++i) {
    // Most CFE are e-Tickets to consumers without a name.
    const std::string name = i % 3 == 0 ? base::Format("Cliente %d SA", i % 500) : "";
    rows.push_back(CFERow{.Type = cfe::EFactura,
                          .Number = i,
                          .SignedAt = base::FromCivil(2026, 1, 1 + i % 60, 15, 0, 0, 0, 0),
                          .ReceptorDocument = base::Format("2100000%05d", i % 700),
                          .ReceptorName = name,
                          .ReceptorNameKey = NameKey(name)});
  }
  ASSERT_TRUE(testing::InsertCFEs(*l_, rows));
  ASSERT_TRUE(db().Exec(bg_, "ANALYZE"));
  auto plan = [&](const std::string& sql, std::span<const sys::SqlArg> args) {
    auto r = db().QueryArgs(bg_, "EXPLAIN QUERY PLAN " + sql, args);
    EXPECT_TRUE(r);
    std::string all;
    if (!r) return all;
    EXPECT_TRUE(r->ForEach([&](sys::Scanner& s) -> base::Status {
      // `EXPLAIN QUERY PLAN` rows have four columns, and only the detail text is kept, one line
      // per row.
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      if (auto st = s.Scan(id, parent, unused, detail); !st) return st;
      all += detail + "\n";
      return base::Ok();
    }));
    return all;
  };
  const sys::SqlArg byDocument[] = {"210000000013", "210000000013", "2026-01-01", "2026-02-01"};
  const std::string documents = plan(
      "SELECT c.id FROM cfes c WHERE c.receptor_document IN (?, ?) AND c.signed_on >= ? AND c.signed_on <= ? "
      "ORDER BY c.id",
      byDocument);
  // The trailing blank tells `cfes_by_receptor` apart from `cfes_by_receptor_name`.
  EXPECT_NE(documents.find("cfes_by_receptor "), std::string::npos) << documents;
  const sys::SqlArg byName[] = {"2026-01-05", "2026-01-06"};
  // This query mirrors the first one `IssuedToNamed` runs.
  const std::string named = plan(
      "SELECT id, receptor_name_key FROM cfes WHERE receptor_name_key IS NOT NULL AND signed_on >= ? AND "
      "signed_on <= ?",
      byName);
  EXPECT_NE(named.find("cfes_by_receptor_name"), std::string::npos) << named;
}

// Brings a file made at `version` with `xmls` signed to the current schema.
class ReceptorFillTest : public LedgerDirTest {
 protected:
  sys::Database migrated(int version, const std::vector<std::string>& xmls) {
    sys::Database db = atVersion(base::Format("v%d.sqlite", version), version);
    // Each CFE inserted below names this `cae_id`. The XML is stored as a blob, and `sys::Migrate`
    // then runs every fill from `version` on.
    EXPECT_TRUE(db.Exec(bg_,
                        "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) VALUES "
                        "('90260000001', 111, 'A', 1, 1000, '2027-01-01', '2026-01-01T00:00:00Z')"));
    int64_t n = 0;
    for (const std::string& xml : xmls) {
      ++n;
      auto st = db.Exec(bg_,
                        "INSERT INTO cfes (type, series, number, cae_id, sale_sha256, issue_date, signed_at, "
                        "signed_on, branch_code, totals, over_ui, must_send, xml) VALUES (111, 'A', ?, "
                        "'90260000001', '0', '2026-03-02', '2026-03-02T15:00:00Z', '2026-03-02', 1, '{}', 0, 0, ?)",
                        n, sys::Blob{xml});
      EXPECT_TRUE(st) << st.error().message();
    }
    auto st = sys::Migrate(db, schema());
    EXPECT_TRUE(st) << st.error().message();
    return db;
  }
  std::string column(sys::Database& db, const std::string& sql) {
    std::string out;
    auto rows = db.Query(bg_, sql);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    EXPECT_TRUE(rows->ForEach([&](sys::Scanner& s) -> base::Status {
      std::optional<std::string> v;
      if (auto got = s.Scan(v); !got) return got;
      // NULL is shown as "NULL", and each value is followed by ";".
      out += (v ? *v : "NULL") + ";";
      return base::Ok();
    }));
    return out;
  }
};

TEST_F(ReceptorFillTest, DocumentsFromVersion18) {
  // The second CFE has no receptor, so both of its columns stay NULL. The third's document comes
  // from `DocRecepExt`. Migrating from this version fills the keys as well.
  sys::Database db = migrated(18, {signedTo("219999990016", "Acme SA"), signedTo("", ""), signedTo("", "X", "AB1")});
  EXPECT_EQ(column(db, "SELECT receptor_document FROM cfes ORDER BY id"), "219999990016;NULL;AB1;");
  EXPECT_EQ(column(db, "SELECT receptor_name_key FROM cfes ORDER BY id"), "acme sa;NULL;x;");
}

TEST_F(ReceptorFillTest, NamesFromVersion20) {
  sys::Database db = migrated(20, {signedTo("219999990016", "Acme SA"), signedTo("1", "+++"), signedTo("", "")});
  // At this version the document fill does not run, so every document stays NULL. "+++" keeps its
  // name while its key is NULL.
  EXPECT_EQ(column(db, "SELECT receptor_document FROM cfes ORDER BY id"), "NULL;NULL;NULL;");
  EXPECT_EQ(column(db, "SELECT receptor_name FROM cfes ORDER BY id"), "Acme SA;+++;NULL;");
  EXPECT_EQ(column(db, "SELECT receptor_name_key FROM cfes ORDER BY id"), "acme sa;NULL;NULL;");
}

// A ledger of version 22 keyed a decomposed name with a blank for each
// combining mark; version 24 keys it again from the stored name.
TEST_F(ReceptorFillTest, NameKeysMadeAgainFromVersion22) {
  sys::Database db = atVersion("v22.sqlite", 22);
  ASSERT_TRUE(db.Exec(bg_,
                      "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) VALUES "
                      "('90260000001', 111, 'A', 1, 1000, '2027-01-01', '2026-01-01T00:00:00Z')"));
  // The second stored key has a blank for each combining mark, and the migration must rewrite it
  // to "jose nunez". "+++" stays NULL. The fourth row, inserted below, has no name, so it is never
  // read.
  const std::pair<std::string, std::optional<std::string>> stored[] = {
      {"Jos\u00e9 \u00d1\u00fa\u00f1ez", "jose nunez"},
      {"Jose\u0301 N\u0303u\u0301n\u0303ez", "jose n u n ez"},
      {"+++", std::nullopt},
  };
  int64_t n = 0;
  for (const auto& [name, key] : stored) {
    auto st = db.Exec(bg_,
                      "INSERT INTO cfes (type, series, number, cae_id, sale_sha256, issue_date, signed_at, "
                      "signed_on, branch_code, totals, over_ui, must_send, xml, receptor_name, receptor_name_key) "
                      "VALUES (111, 'A', ?, '90260000001', '0', '2026-03-02', '2026-03-02T15:00:00Z', '2026-03-02', "
                      "1, '{}', 0, 0, '<CFE/>', ?, ?)",
                      ++n, name, key ? sys::SqlArg(*key) : sys::SqlArg(nullptr));
    ASSERT_TRUE(st) << st.error().message();
  }
  ASSERT_TRUE(db.Exec(bg_,
                      "INSERT INTO cfes (type, series, number, cae_id, sale_sha256, issue_date, signed_at, "
                      "signed_on, branch_code, totals, over_ui, must_send, xml) VALUES (111, 'A', 4, "
                      "'90260000001', '0', '2026-03-02', '2026-03-02T15:00:00Z', '2026-03-02', 1, '{}', 0, 0, "
                      "'<CFE/>')"));
  auto st = sys::Migrate(db, schema());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(column(db, "SELECT receptor_name_key FROM cfes ORDER BY id"), "jose nunez;jose nunez;NULL;NULL;");
  // The file ends at the current `SchemaVersion`.
  EXPECT_EQ(column(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"),
            std::to_string(SchemaVersion) + ";");
}

TEST_F(ReceptorFillTest, RUCsOfTheReceptorsNamedByRUC) {
  // Only the CFE with the default document type gets a RUC. The type "3" cédula, the
  // `DocRecepExt`-only receptor and the empty receptor all stay NULL.
  sys::Database db = migrated(18, {signedTo("219999990016", "Acme SA"), signedTo("12345672", "Ana", "", "3"),
                                   signedTo("", "X", "AB1"), signedTo("", "")});
  EXPECT_EQ(column(db, "SELECT receptor_ruc FROM cfes ORDER BY id"), "219999990016;NULL;NULL;NULL;");
}

TEST_F(ReceptorFillTest, SignedNamesAndDocumentsFromVersion22) {
  // Kept as signed, blanks around them and both documents included; the
  // trimmed columns of versions 19 and 21 stay as they were.
  sys::Database db = migrated(22, {signedTo("219999990016", "Acme &amp; Cía"), signedTo("", ""),
                                   signedTo("1234567", "", "-8"), signedTo("", "X")});
  // "&amp;" reads as "&", and the blanks and newline around the name are kept. The signed document
  // is " 1234567 " followed by "-8". `receptor_name` stays NULL because its fill does not run from
  // this version.
  EXPECT_EQ(column(db, "SELECT receptor_name_signed FROM cfes ORDER BY id"), " Acme & Cía\n;NULL;NULL; X\n;");
  EXPECT_EQ(column(db, "SELECT receptor_document_signed FROM cfes ORDER BY id"),
            " 219999990016 ;NULL; 1234567 -8;NULL;");
  EXPECT_EQ(column(db, "SELECT receptor_name FROM cfes ORDER BY id"), "NULL;NULL;NULL;NULL;");
}

TEST_F(ReceptorFillTest, AnUnreadableCFEStopsTheMigration) {
  sys::Database db = atVersion("bad.sqlite", 18);
  ASSERT_TRUE(db.Exec(bg_,
                      "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) VALUES "
                      "('90260000001', 111, 'A', 1, 1000, '2027-01-01', '2026-01-01T00:00:00Z');"
                      "INSERT INTO cfes (type, series, number, cae_id, sale_sha256, issue_date, signed_at, "
                      "signed_on, branch_code, totals, over_ui, must_send, xml) VALUES (111, 'A', 1, "
                      "'90260000001', '0', '2026-03-02', '2026-03-02T15:00:00Z', '2026-03-02', 1, '{}', 0, 0, "
                      "'<CFE><open>')"));
  // The unreadable XML stops the migration, and the error names the fill's schema version and the
  // CFE id.
  auto st = sys::Migrate(db, schema());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("fill schema version 19: the receptor of CFE 1: read CFE"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace tesk::ledger
