/*
 * Builds signed CFE XML that carries only a type and a references zone, and checks what
 * readNoteReferences makes of it: rows, line numbers, errors and amount parsing. A fixture issues
 * CFE through the testing helpers and writes their references as issuing does. It then checks
 * References, Corrections and the overcredit check of a new credit note against what is on record.
 * The last test migrates a version-13 database and checks which CFE types get note_references rows
 * from their stored XML.
 */
#include "internal/ledger/note_references.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

using base::Decimal;
using testing::CFERow;

// Every field is text, exactly as it goes into the XML; an empty field leaves its element out, so
// the reader sees it as absent rather than empty.
struct Ref {
  std::string line, global, type, series, number, date, amount, currency, reason;
};

// A signed CFE of `type` as far as its references go.
std::string signedWith(int type, const std::vector<Ref>& refs) {
  // Collects one <Referencia> per ref; the template below wraps them all in an outer <Referencia>,
  // so with no refs that outer element is empty.
  std::string zone;
  for (const Ref& r : refs) {
    zone += "<Referencia>";
    auto leaf = [&](const char* name, const std::string& v) {
      // Skipping empty values is what lets a test omit NroLinRef, Serie or the amount; for {"",
      // "1", ...} no NroLinRef is written and the reader numbers the row by position.
      if (!v.empty()) zone += base::Format("<%s>%s</%s>", name, v, name);
    };
    leaf("NroLinRef", r.line);
    leaf("TpoDocRef", r.type);
    leaf("IndGlobal", r.global);
    leaf("Serie", r.series);
    leaf("NroCFERef", r.number);
    leaf("RazonRef", r.reason);
    leaf("FechaCFEref", r.date);
    leaf("MntCFEref", r.amount);
    leaf("TpoMonedaRef", r.currency);
    zone += "</Referencia>";
  }
  return base::Format(
      "<CFE xmlns=\"http://cfe.dgi.gub.uy\"><eFact><Encabezado><IdDoc><TipoCFE>%d</TipoCFE></IdDoc></Encabezado>"
      "<Referencia>%s</Referencia></eFact></CFE>",
      type, zone);
}

TEST(ReadNoteReferences, ReadsTheReferencesZone) {
  auto rows = readNoteReferences(signedWith(
      112, {{"1", "", "111", "A", " 12 ", "2026-03-01", "100.50", "USD", "devolución"},
            {"", "1", "", "", "", "", "", "", "descuento"},
            {"x", "", "111", "B", "7", "", "", "", ""}}));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<noteReferenceRow>{
                       {.line = 1, .cfeType = 111, .series = "A", .number = 12, .date = "2026-03-01",
                        .amount = "100.50", .currency = "USD", .reason = "devolución"},
                       {.line = 2, .global = true, .reason = "descuento"},
                       {.line = 3, .cfeType = 111, .series = "B", .number = 7},
                   }));
  // With no NroLinRef the error counts the reference by position (1) and quotes the number text as
  // written.
  auto bad = readNoteReferences(signedWith(112, {{"", "", "111", "A", "12a"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reference 1 names CFE number \"12a\": parsing \"12a\": invalid syntax");
  // Not a signed CFE: the reader's own error is returned, not a reference error.
  EXPECT_FALSE(readNoteReferences("<CFE>"));
  // A CFE with no references reads as an empty vector, not as an error.
  rows = readNoteReferences(signedWith(111, {}));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(parseAmount(std::string("1,5")));
  // rfind(prefix, 0) == 0 checks only that the message starts with the prefix; the cause that
  // follows is not pinned.
  EXPECT_EQ(parseAmount(std::string("1,5")).error().message().rfind("note reference amount \"1,5\": ", 0), 0u);
}

class NoteReferencesTest : public OpenLedgerTest {
 protected:
  // Total and payable both take the amount; every other total keeps its default.
  static cfe::Totals pesos(const std::string& payable) {
    cfe::Totals t;
    t.total = t.payable = Decimal::MustParse(payable);
    return t;
  }
  // Issues a CFE with the references of `refs`, as issuing records them.
  int64_t issue(int type, int64_t number, const cfe::Totals& totals, const std::vector<Ref>& refs = {}) {
    const std::string xml = signedWith(type, refs);
    auto id = testing::InsertCFE(*l_, CFERow{.Type = type, .Number = number, .Totals = totals, .XML = xml});
    EXPECT_TRUE(id) << id.error().message();
    auto rows = readNoteReferences(xml);
    EXPECT_TRUE(rows);
    EXPECT_TRUE(LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) {
      return insertNoteReferences(bg_, tx, id.value_or(0), rows.value_or(std::vector<noteReferenceRow>{}));
    }));
    return id.value_or(0);
  }
  // Runs the overcredit check for a note that is never inserted; an error from overcredits fails
  // the write and shows as a failed expectation.
  std::vector<Overcredit> overcreditsOf(int type, const cfe::Totals& totals, const std::vector<Ref>& refs) {
    std::vector<Overcredit> out;
    auto rows = readNoteReferences(signedWith(type, refs));
    EXPECT_TRUE(rows);
    EXPECT_TRUE(LedgerAccess::write(*l_, bg_, [&](sys::Tx& tx) -> base::Status {
      auto got = overcredits(bg_, tx, type, totals, *rows);
      if (!got) return base::Fail(got.error());
      out = std::move(*got);
      return base::Ok();
    }));
    return out;
  }
};

TEST_F(NoteReferencesTest, ReferencesAndCorrections) {
  // Invoice A-1 is the CFE the notes name. Credit 2 names it and Z-99, which is not in the ledger.
  // Note 3 is global only. Debit 4 names A-1 with no amount and gets a "BE" verdict through an
  // envelope.
  const int64_t invoice = issue(111, 1, pesos("1000"));
  const int64_t credit = issue(112, 2, pesos("300"),
                               {{"1", "", "111", "A", "1", "2026-03-02", "300", "", "devolución"},
                                {"2", "", "111", "Z", "99", "", "", "", "de otro sistema"}});
  const int64_t global = issue(112, 3, pesos("50"), {{"1", "1", "", "", "", "", "", "", "descuento"}});
  const int64_t debit = issue(113, 4, pesos("20"), {{"", "", "111", "A", "1"}});
  auto env = testing::InsertEnvelope(*l_, {debit});
  ASSERT_TRUE(env);
  ASSERT_TRUE(testing::InsertVerdict(*l_, debit, *env, "BE"));

  auto refs = l_->References(bg_, credit);
  ASSERT_TRUE(refs) << refs.error().message();
  ASSERT_EQ(refs->size(), 2u);
  // The reference on record comes back with its amount parsed (300), currency empty and OnRecord
  // set, since A-1 is in the ledger.
  EXPECT_EQ((*refs)[0], (NoteReference{.Type = 111, .Series = "A", .Number = 1, .Date = "2026-03-02",
                                       .Amount = Decimal::MustParse("300"), .Reason = "devolución", .OnRecord = true}));
  EXPECT_FALSE((*refs)[1].OnRecord);
  EXPECT_EQ((*refs)[1].Number, 99);

  refs = l_->References(bg_, global);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<NoteReference>{{.Global = true, .Reason = "descuento"}}));
  // A global reference is stored with NULL type, series and number, not with zeros or empty text.
  EXPECT_EQ(count(db(), "SELECT count(*) FROM note_references WHERE global = 1 AND type IS NULL AND series IS NULL "
                        "AND number IS NULL"),
            1);

  // Corrections of A-1 return the credit then the debit, in note id order; the global note names
  // no CFE and is left out. Named counts every CFE the note names, on record or not, so the credit
  // gives 2.
  auto found = l_->Corrections(bg_, 111, "A", 1);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Note.ID, credit);
  EXPECT_EQ((*found)[0].Named, 2);
  EXPECT_EQ((*found)[0].Reference.Amount, Decimal::MustParse("300"));
  EXPECT_EQ((*found)[1].Note.ID, debit);
  EXPECT_EQ((*found)[1].Note.Verdict, "BE");
  EXPECT_EQ((*found)[1].Named, 1);
  // The debit's "BE" verdict makes the entry it gives A-1's balance a rejected one.
  EXPECT_TRUE((*found)[1].Effect().rejected);
  EXPECT_FALSE((*found)[1].Reference.Amount);
  (void)invoice;
}

TEST_F(NoteReferencesTest, OvercreditsOfANewCreditNote) {
  // Invoice A-1 of 1000 is already credited 300, so 700 remains; invoice A-2 of 500 serves the
  // two-CFE case.
  issue(111, 1, pesos("1000.00"));
  issue(111, 2, pesos("500.00"));
  issue(112, 3, pesos("300.00"), {{"1", "", "111", "A", "1", "", "300.00"}});
  // Crediting 800 against the 700 left gives one Overcredit carrying both figures.
  auto over = overcreditsOf(112, pesos("800.00"), {{"1", "", "111", "A", "1", "", "800.00"}});
  EXPECT_EQ(over, (std::vector<Overcredit>{{.Type = 111, .Series = "A", .Number = 1, .Currency = "",
                                           .Balance = Decimal::MustParse("700.00"),
                                           .Credit = Decimal::MustParse("800.00")}}));
  // Crediting exactly what remains (700) is not an overcredit.
  EXPECT_TRUE(overcreditsOf(112, pesos("700.00"), {{"1", "", "111", "A", "1", "", "700.00"}}).empty());
  // Without stated amounts, two CFE named: the share is unknown.
  EXPECT_TRUE(overcreditsOf(112, pesos("5000.00"), {{"1", "", "111", "A", "1"}, {"2", "", "111", "A", "2"}}).empty());
  // A debit note (113) is never checked, whatever its amount.
  EXPECT_TRUE(overcreditsOf(113, pesos("5000.00"), {{"1", "", "111", "A", "1", "", "5000.00"}}).empty());
  // A-named Z-1 is not on record, so there is no balance to exceed.
  EXPECT_TRUE(overcreditsOf(112, pesos("5000.00"), {{"1", "", "111", "Z", "1", "", "5000.00"}}).empty());
}

TEST_F(LedgerDirTest, NoteReferencesFilledFromVersion13) {
  // The CAE row must exist before the cfes rows that refer to it.
  sys::Database db = atVersion("v13.sqlite", 13);
  ASSERT_TRUE(db.Exec(bg_,
                      "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) VALUES "
                      "('90260000001', 111, 'A', 1, 1000, '2027-01-01', '2026-01-01T00:00:00Z')"));
  const Ref named{"1", "", "111", "A", "1"};
  // Every type's XML names A-1, but only the note types should be filled.
  const int types[] = {101, 102, 103, 111, 112, 113, 182};
  int64_t n = 0;
  // ++n gives each CFE its own number, 1 to 7, in id order.
  for (int type : types) {
    auto st = db.Exec(bg_,
                      "INSERT INTO cfes (type, series, number, cae_id, sale_sha256, issue_date, signed_at, "
                      "signed_on, branch_code, totals, over_ui, must_send, xml) VALUES (?, 'A', ?, "
                      "'90260000001', '0', '2026-03-02', '2026-03-02T15:00:00Z', '2026-03-02', 1, '{}', 0, 0, ?)",
                      type, ++n, sys::Blob{signedWith(type, {named})});
    ASSERT_TRUE(st) << st.error().message();
  }
  auto st = sys::Migrate(db, schema());
  ASSERT_TRUE(st) << st.error().message();
  std::string notes;
  auto rows = db.Query(bg_, "SELECT c.type FROM note_references r JOIN cfes c ON c.id = r.note_id ORDER BY c.id");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t t = 0;
    if (auto got = s.Scan(t); !got) return got;
    notes += std::to_string(t) + " ";
    return base::Ok();
  }));
  // One row per note, because each names one CFE; 101, 111 and 182 get none despite their
  // references.
  EXPECT_EQ(notes, "102 103 112 113 ");
}

}  // namespace
}  // namespace tesk::ledger
