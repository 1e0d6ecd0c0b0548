/*
 * Tests the ledger's schema in two ways: by running raw SQL against a freshly created ledger, and
 * by migrating files left at an older version. In the first way, Create builds a current file, the
 * scope closes it, and sys::Database::Open reopens it so statements bypass the ledger's own
 * methods. In the second way, atVersion stops a file at an older version and rows are inserted in
 * that version's layout. That handle is closed before Open runs the remaining scripts, and the
 * result is read through LedgerAccess::db. bg_, at() and count() come from the fixture.
 */
#include "internal/ledger/schema.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"

namespace tesk::ledger {
namespace {

// Adds nothing to LedgerDirTest, so each test gets that fixture's directory and helpers.
class SchemaTest : public LedgerDirTest {};

// Fixed instant passed to Create, so every created ledger carries the same creation time.
const base::Time kNow = base::FromCivil(2026, 3, 1, 12, 0, 0, 0, 0);

// The single CAE that every cfe() row names in cae_id, so their foreign key holds. It must be
// inserted before any CFE.
constexpr const char* kCAE =
    "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) "
    "VALUES ('90000000001', 111, 'A', 1, 100, '2027-12-31', '2026-01-01T00:00:00Z')";

// A signed CFE row with the columns every version has.
std::string cfe(int id, int number, const std::string& key, const std::string& signed_on) {
  // key is spliced in unquoted, so callers pass either NULL or an already quoted literal such as
  // "'k1'". signed_on fills issue_date, signed_on and the date part of signed_at.
  return base::Format(
      "INSERT INTO cfes (id, type, series, number, cae_id, key, sale_sha256, issue_date, signed_at, "
      "signed_on, branch_code, totals, over_ui, must_send, xml) VALUES (%d, 111, 'A', %d, '90000000001', "
      "%s, 'h', '%s', '%sT12:00:00-03:00', '%s', 1, '{}', 0, 1, '<CFE/>')",
      id, number, key, signed_on, signed_on, signed_on);
}

// Each refused statement must fail with an exact message that counts as a constraint violation,
// whether a CHECK, UNIQUE, foreign key or trigger refused it. The final reads show that refused
// statements left nothing behind.
TEST_F(SchemaTest, RowsThatBreakTheRulesAreRefused) {
  {
    // The ledger is scoped so it is closed before the raw Database::Open takes the file.
    auto l = Create(at("211111110015.production.sqlite"), "production", kNow);
    ASSERT_TRUE(l) << l.error().message();
  }
  auto db = sys::Database::Open(at("211111110015.production.sqlite"));
  ASSERT_TRUE(db);
  // Seed rows: CFE 1 and 2 share a NULL key, and CFE 3 takes 'k1', which the key case below
  // collides with.
  for (const std::string& sql :
       {std::string(kCAE), cfe(1, 1, "NULL", "2026-03-01"), cfe(2, 2, "NULL", "2026-03-01"),
        cfe(3, 3, "'k1'", "2026-03-01"),
        std::string("INSERT INTO applications VALUES (1, 1, 2, '1.00', '1.00', NULL, "
                    "'a@b.uy', '2026-03-01T12:00:00Z')")}) {
    ASSERT_TRUE(db->Exec(bg_, sql)) << sql;
  }

  struct Case {
    std::string sql;
    // The messages are compared whole, so a trigger's text cannot change without changing these
    // cases.
    std::string error;  // empty: accepted
  };
  // Order matters: the reversal is inserted before it is updated or deleted. The repeated alert is
  // refused while the first is open but accepted once resolved_at is set. Two 'BS' envelopes from
  // one issuer pass while a second 'AS' one is refused.
  const Case cases[] = {
      {"UPDATE dgi_environment SET name = 'testing'", "a ledger's DGI environment never changes"},
      {"DELETE FROM dgi_environment", "a ledger's DGI environment never changes"},
      {"INSERT INTO dgi_environment VALUES (2, 'testing', 'x')", "CHECK constraint failed: id = 1"},
      {"UPDATE applications SET amount = '2.00'", "an application is never changed: reverse it"},
      {"DELETE FROM applications", "an application is never removed: reverse it"},
      {"INSERT INTO application_reversals VALUES (1, 'a@b.uy', 'x')", ""},
      {"UPDATE application_reversals SET recorded_by = 'c@d.uy'", "a reversal is never changed"},
      {"DELETE FROM application_reversals", "a reversal is never removed"},
      {cfe(4, 4, "'k1'", "2026-03-01"), "UNIQUE constraint failed: cfes.key"},
      {cfe(4, 3, "'k2'", "2026-03-01"), "UNIQUE constraint failed: cfes.type, cfes.series, cfes.number"},
      {cfe(4, 4, "NULL", "2026-03-01"), ""},  // many CFE without a key
      {"INSERT INTO cfes (id, type, series, number, cae_id, sale_sha256, issue_date, signed_at, signed_on, "
       "branch_code, totals, over_ui, must_send, xml) VALUES (9, 111, 'A', 9, '99999999999', 'h', 'd', 's', "
       "'d', "
       "1, '{}', 0, 1, x'00')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO alerts (kind, subject, audience, message, notice, opened_at, seen_at) "
       "VALUES ('cae_low', 'A', 'emisor', 'm', 'n', 't', 't')",
       ""},
      {"INSERT INTO alerts (kind, subject, audience, message, notice, opened_at, seen_at) "
       "VALUES ('cae_low', 'A', 'emisor', 'm', 'n', 't', 't')",
       "UNIQUE constraint failed: alerts.kind, alerts.subject"},
      {"UPDATE alerts SET resolved_at = 't'", ""},
      {"INSERT INTO alerts (kind, subject, audience, message, notice, opened_at, seen_at) "
       "VALUES ('cae_low', 'A', 'emisor', 'm', 'n', 't', 't')",
       ""},
      {"INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, rejections) "
       "VALUES ('219999990016', 5, 'h1', x'00', 't', 'BS', '[]')",
       ""},
      {"INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, rejections) "
       "VALUES ('219999990016', 5, 'h2', x'00', 't', 'BS', '[]')",
       ""},
      {"INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, rejections) "
       "VALUES ('219999990016', 5, 'h3', x'00', 't', 'AS', '[]')",
       ""},
      {"INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, rejections) "
       "VALUES ('219999990016', 5, 'h4', x'00', 't', 'AS', '[]')",
       "UNIQUE constraint failed: inbound_envelopes.issuer_ruc, inbound_envelopes.issuer_id"},
      {"INSERT INTO deliveries (cfe_id, address, requested_at, requested_by) VALUES (1, 'a@b.uy', 't', "
       "'robot')",
       "CHECK constraint failed: requested_by IN ('sale', 'person', 'agent')"},
  };
  // A failing case asserts rather than expects, so r.error() is never read from a success.
  for (const auto& c : cases) {
    auto r = db->Exec(bg_, c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.sql << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().message(), c.error) << c.sql;
      EXPECT_TRUE(sys::IsConstraintViolation(r.error())) << c.sql;
    }
  }
  // Checks that the environment is still "production" and that the single application and the
  // single reversal survived the refused UPDATEs and DELETEs.
  std::string name;
  ASSERT_TRUE(db->QueryRow(bg_, "SELECT name FROM dgi_environment").Scan(name));
  EXPECT_EQ(name, "production");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM applications"), 1);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM application_reversals"), 1);
}

// Only 'BE' verdicts are counted, per report, on CFE signed on the report's day and recorded
// before the report, compared as instants. Report 3's '09:00:01-03:00' is 12:00:01Z, which is
// after verdict 2's 12:00:00.5Z even though the text sorts before it.
TEST_F(SchemaTest, Version11CountsTheRejectionsEachReportKnew) {
  {
    sys::Database db = atVersion("v10.db", 10);
    const std::string rows[] = {
        kCAE,
        cfe(1, 1, "NULL", "2026-03-01"),
        cfe(2, 2, "NULL", "2026-03-01"),
        cfe(3, 3, "NULL", "2026-03-01"),
        cfe(4, 4, "NULL", "2026-03-02"),
        "INSERT INTO envelopes VALUES (1, x'00', '2026-03-01T20:00:00Z')",
        // Rejected before the first report of its day, and half a second
        // after it (earlier as text, later as an instant).
        "INSERT INTO verdicts VALUES (1, 1, 'BE', '[]', x'00', '2026-03-02T10:00:00Z')",
        "INSERT INTO verdicts VALUES (2, 1, 'BE', '[]', x'00', '2026-03-02T12:00:00.5Z')",
        "INSERT INTO verdicts VALUES (3, 1, 'AE', '[]', x'00', '2026-03-01T21:00:00Z')",
        "INSERT INTO verdicts VALUES (4, 1, 'BE', '[]', x'00', '2026-03-02T21:00:00Z')",
        "INSERT INTO reports VALUES (1, '2026-03-01', 1, x'00', '2026-03-01T23:00:00Z')",
        "INSERT INTO reports VALUES (2, '2026-03-01', 2, x'00', '2026-03-02T12:00:00Z')",
        "INSERT INTO reports VALUES (3, '2026-03-01', 3, x'00', '2026-03-02T09:00:01-03:00')",
        "INSERT INTO reports VALUES (4, '2026-03-02', 1, x'00', '2026-03-03T00:00:00Z')",
    };
    for (const auto& sql : rows) ASSERT_TRUE(db.Exec(bg_, sql)) << sql;
  }
  // Opening runs the scripts after version 10, which fill rejected_known from the rows above.
  auto l = Open(at("v10.db"));
  ASSERT_TRUE(l) << l.error().message();
  sys::Database& db = LedgerAccess::db(*l);
  // Report 1 (03-01 23:00Z) precedes both rejections, so 0. Report 2 (12:00:00Z) follows only
  // verdict 1, so 1. Report 3 (12:00:01Z) follows verdicts 1 and 2, so 2. Report 4 is for 03-02
  // and sees only CFE 4, so 1. Verdict 3 is 'AE' and never counts.
  const int64_t want[] = {0, 1, 2, 1};
  for (int id = 1; id <= 4; ++id) {
    EXPECT_EQ(count(db, base::Format("SELECT rejected_known FROM reports WHERE id = %d", id)), want[id - 1])
        << "report " << id;
  }
}

// numbers is read from each stored report's XML, with one "type series count count" entry per
// summary section, joined by "; ". A blob that is not a report gives NULL, and a report with no
// sections gives an empty string.
TEST_F(SchemaTest, Version23ReadsWhatEachReportSaysOfItsDay) {
  {
    sys::Database db = atVersion("v22.db", 22);
    const std::string rows[] = {
        "INSERT INTO reports VALUES (1, '2026-03-01', 1, CAST('<Reporte xmlns=\"http://cfe.dgi.gub.uy\"><Caratula "
        "version=\"1.0\"><RUCEmisor>219999990016</RUCEmisor></Caratula><RsmnTck><TipoComp>101</TipoComp><RsmnData>"
        "<CantDocsUtil>3</CantDocsUtil><RngDocsUtil><RDU_Item><Serie>A</Serie><NroDesde>1</NroDesde><NroHasta>3"
        "</NroHasta></RDU_Item></RngDocsUtil><RngDocsAnulados><RDA_Item><Serie>A</Serie><NroDesde>2</NroDesde>"
        "<NroHasta>2</NroHasta></RDA_Item></RngDocsAnulados></RsmnData></RsmnTck><RsmnFact><TipoComp>111"
        "</TipoComp><RsmnData><RngDocsUtil><RDU_Item><Serie>B</Serie><NroDesde>7</NroDesde><NroHasta>7"
        "</NroHasta></RDU_Item></RngDocsUtil></RsmnData></RsmnFact></Reporte>' AS BLOB), "
        "'2026-03-02T03:00:00Z', 0)",
        "INSERT INTO reports VALUES (2, '2026-03-01', 1, x'00', '2026-03-02T04:00:00Z', 0)",
        "INSERT INTO reports VALUES (3, '2026-03-02', 1, CAST('<Reporte xmlns=\"http://cfe.dgi.gub.uy\"><Caratula "
        "version=\"1.0\"/></Reporte>' AS BLOB), '2026-03-03T03:00:00Z', 0)",
    };
    for (const auto& sql : rows) ASSERT_TRUE(db.Exec(bg_, sql)) << sql;
  }
  auto l = Open(at("v22.db"));
  ASSERT_TRUE(l) << l.error().message();
  // COALESCE turns NULL into the text NULL, so report 2's missing value stays distinct from report
  // 3's empty one.
  auto rows = LedgerAccess::db(*l).Query(bg_, "SELECT id, COALESCE(numbers, 'NULL') FROM reports ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  ASSERT_TRUE(rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t id = 0;
    std::string numbers;
    if (auto st = s.Scan(id, numbers); !st) return st;
    got.push_back(base::Format("%d %s", id, numbers));
    return base::Ok();
  }));
  // Report 1's first section has range A 1–3 with 2–2 annulled, giving "101 A 3 1". Its second has
  // B 7–7 and nothing annulled, giving "111 B 1 0".
  EXPECT_EQ(got, (std::vector<std::string>{"1 101 A 3 1; 111 B 1 0", "2 NULL", "3 "}));
}

TEST_F(SchemaTest, Version25KeepsEachAnswerOnceAndEveryVerdictsBytes) {
  // Answers as DGI sent them: two queries of sobre 1 (the second a
  // different answer at another time), and sobre 2 answered with the same
  // bytes as sobre 1's first answer and, at the same time, with other bytes
  // for its last CFE. One answer is large and holds every byte value.
  std::string large;
  // 40,000 bytes cycling through 0–255, including zero bytes, so a copy that stopped at a zero
  // byte or read the blob as text would not match.
  for (int i = 0; i < 40'000; ++i) large += static_cast<char>(i % 256);
  struct Row {
    int cfe;
    int envelope;
    std::string status, ack, at;
  };
  const std::vector<Row> verdicts = {
      {1, 1, "AE", large, "2026-03-02T10:00:00Z"},
      {2, 1, "BE", large, "2026-03-02T10:00:00Z"},
      {3, 1, "AE", "<ACKCFE>later</ACKCFE>", "2026-03-02T11:00:00Z"},
      {4, 2, "AE", large, "2026-03-02T10:00:00Z"},
      {5, 2, "AE", "<ACKCFE>other</ACKCFE>", "2026-03-02T10:00:00Z"},
  };
  {
    sys::Database db = atVersion("v22.db", 22);
    ASSERT_TRUE(db.Exec(bg_, kCAE));
    for (int id = 1; id <= 8; ++id) ASSERT_TRUE(db.Exec(bg_, cfe(id, id, "NULL", "2026-03-01")));
    // Envelope 1 holds CFE 1–3, 2 holds 4–6, 3 holds 7 and 4 holds 8. Envelopes 1 and 2 have 'AS'
    // receipts, 4 a 'BS' one and 3 none.
    for (const char* sql : {"INSERT INTO envelopes VALUES (1, x'00', '2026-03-01T20:00:00Z')",
                            "INSERT INTO envelopes VALUES (2, x'00', '2026-03-01T20:00:00Z')",
                            "INSERT INTO envelopes VALUES (3, x'00', '2026-03-01T20:00:00Z')",
                            "INSERT INTO envelopes VALUES (4, x'00', '2026-03-01T20:00:00Z')",
                            "INSERT INTO envelope_cfes VALUES (1, 1, 1), (1, 2, 2), (1, 3, 3), (2, 1, 4), (2, 2, 5), "
                            "(2, 3, 6), (3, 1, 7), (4, 1, 8)",
                            "INSERT INTO envelope_receipts VALUES (1, 'AS', 1, 't', NULL, '[]', x'00', 'x'), "
                            "(2, 'AS', 2, 't', NULL, '[]', x'00', 'x'), (4, 'BS', 0, '', NULL, '[]', x'00', 'x')"}) {
      ASSERT_TRUE(db.Exec(bg_, sql)) << sql;
    }
    for (const Row& v : verdicts) {
      ASSERT_TRUE(db.Exec(bg_, "INSERT INTO verdicts VALUES (?, ?, ?, '[]', ?, ?)", v.cfe, v.envelope, v.status,
                          sys::Blob{v.ack}, v.at));
    }
  }
  auto l = Open(at("v22.db"));
  ASSERT_TRUE(l) << l.error().message();
  sys::Database& db = LedgerAccess::db(*l);
  // Four distinct answers per envelope: large and "later" for sobre 1, large and "other" for sobre
  // 2. CFE 1 and 2 share one, and sobre 2's copy of large stays separate from sobre 1's.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM verdict_acks"), 4);
  for (const Row& v : verdicts) {
    std::string status, ack, recorded_at;
    int64_t envelope = 0;
    // The join matches envelope_id as well as ack_id, so each verdict must point at an answer
    // stored for its own envelope.
    ASSERT_TRUE(db.QueryRow(bg_,
                            "SELECT v.envelope_id, v.status, a.ack, v.recorded_at FROM verdicts v "
                            "JOIN verdict_acks a ON a.id = v.ack_id AND a.envelope_id = v.envelope_id "
                            "WHERE v.cfe_id = ?",
                            v.cfe)
                    .Scan(envelope, status, ack, recorded_at));
    EXPECT_EQ(envelope, v.envelope) << v.cfe;
    EXPECT_EQ(status, v.status) << v.cfe;
    // A plain comparison is used so a mismatch does not print the 40,000-byte value.
    EXPECT_TRUE(ack == v.ack) << v.cfe;
    EXPECT_EQ(recorded_at, v.at) << v.cfe;
  }
  // What the sync has to do, found from the work lists: CFE 8 goes in a new
  // sobre (its only sobre was rejected); sobre 3 waits to be sent, sobre 2
  // for the verdict on CFE 6; the CFE accepted wait for the exchange.
  auto to_send = l->EnvelopesToSend(bg_);
  ASSERT_TRUE(to_send);
  EXPECT_EQ(*to_send, std::vector<int64_t>{3});
  auto awaiting = l->AwaitingVerdicts(bg_);
  ASSERT_TRUE(awaiting);
  EXPECT_EQ(*awaiting, (std::vector<AwaitingVerdict>{{.EnvelopeID = 2, .CFECount = 1}}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM cfes_to_send"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM cfes_to_send WHERE cfe_id = 8"), 1);
  // Four is the number of 'AE' verdicts: CFE 1, 3, 4 and 5.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM outbound_due"), 4);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM envelopes_open"), 2);
}

}  // namespace
}  // namespace tesk::ledger
