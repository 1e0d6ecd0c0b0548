/*
 * Tests of the ledger's sobre operations, driven through Ledger on a sample emisor's database:
 * packing must-send CFE into numbered sobres within the byte budget and by signing certificate,
 * DGI's receipts and the resending after a whole rejection, the failures kept for sobres DGI does
 * not answer, verdicts recorded by position, receipts entered by hand, and the alerts these writes
 * raise. EnvelopesTest supplies helpers that insert rows, build sobres with the test certificate
 * at kNow and record plain receipts. VerdictsTest adds a sobre 1 of two e-Factura that DGI
 * received. Results are checked through Ledger's readers and by querying the tables with
 * count(db(), ...).
 */
#include "internal/ledger/envelopes.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/format.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/duties/duties.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::ledger {
namespace {

namespace st = sign::testing;

// One fixed instant for building and recording; it and kSigned both fall on the date the expected
// sobre file name carries.
const base::Time kNow = base::FromCivil(2026, 3, 2, 18, 0, 0, 0, 0);
const base::Time kSigned = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
constexpr char kDGI[] = "214844360018";  // stands for DGI's RUC

// The signed e-Ticket number `n` of the sample emisor, made once per number.
const std::string& signedTicket(int64_t n) {
  // Signing is slow, so each number is signed once for the whole test program; references into a
  // std::map stay valid as later numbers are added.
  static std::map<int64_t, std::string> made;
  // try_emplace adds an empty entry only for a new number, and added says whether it still has to
  // be signed.
  auto [at, added] = made.try_emplace(n);
  if (added) {
    cfe::Document sale = cfe::samples::Ticket();
    sale.number = n;
    sale.issue_date = "2026-03-02";
    auto row = testing::SignedRow(cfe::samples::Emisor(), sale, kSigned);
    EXPECT_TRUE(row) << row.error().message();
    if (row) at->second = row->XML;
  }
  return at->second;
}

// Built sobres are checked with xmllint against EnvioCFE.xsd from this schema directory in the
// source tree.
std::string schema(std::string_view name) {
  return std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/cfe-v1.44.2/" + std::string(name);
}

class EnvelopesTest : public SampleEmisorTest {
 protected:
  // A must-send e-Ticket row; `xml` replaces the signed CFE when given.
  testing::CFERow ticket(int64_t n, const std::string& xml = "") {
    // An empty xml counts as "not given", so this helper cannot insert a row whose XML is empty;
    // MustSend marks the row as needing a sobre.
    return {.Number = n, .SignedAt = kSigned, .MustSend = true, .XML = xml.empty() ? signedTicket(n) : xml};
  }

  std::vector<int64_t> insert(const std::vector<testing::CFERow>& rows) {
    // The ids come back in the order of rows; on failure the test is marked failed and an empty
    // vector is returned.
    auto ids = testing::InsertCFEs(*l_, rows);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : std::vector<int64_t>{};
  }

  // Always the test certificate and kNow, and no out-parameter for CFE of other certificates.
  base::Result<std::vector<Envelope>> build() { return l_->BuildEnvelopes(bg_, kDGI, st::Own(), kNow); }

  std::vector<Envelope> mustBuild() {
    auto built = build();
    EXPECT_TRUE(built) << built.error().message();
    return built ? std::move(*built) : std::vector<Envelope>{};
  }

  void receipt(int64_t id, const std::string& status) {
    // A receipt with only a status and a non-empty Ack; ASSERT in a helper ends just the helper,
    // not the test.
    auto st = l_->RecordEnvelopeReceipt(bg_, id, {.Status = status, .Ack = "<ACKSobre/>"}, kNow);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The budget of one sobre signed with the test certificate.
  static int64_t budget() {
    // The header counts the certificate twice its DER length, so with a 1,000-byte DER the budget
    // would be 1,995,952.
    return envelopeBudget - 2 * static_cast<int64_t>(st::Own().Certificate().DER().size());
  }
};

// The signed ticket `n` padded after its root element, where a sobre drops
// it, to exactly `size` bytes.
std::string paddedTo(int64_t n, int64_t size) {
  std::string xml = signedTicket(n) + "\n<!--";
  // "\n<!--" is appended first and "-->" last, so fill makes the total exactly size: a 5,000-byte
  // ticket padded to 6,000 gets 6,000 - 5,005 - 3 = 992 x's. size must be at least the ticket's
  // length plus 8.
  const int64_t fill = size - static_cast<int64_t>(xml.size()) - 3;
  EXPECT_GE(fill, 0);
  xml.append(static_cast<size_t>(fill), 'x');
  return xml + "-->";
}

TEST_F(EnvelopesTest, NothingToSendBuildsNothing) {
  // A row not marked MustSend needs no sobre: the call succeeds with an empty list and writes no
  // envelopes row.
  insert({{.Number = 1, .MustSend = false}});
  auto built = build();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(built->empty());
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM envelopes"), 0);
}

TEST_F(EnvelopesTest, PacksTwoHundredFiftyToASobreNumberedAfterTheHighest) {
  // An empty sobre 1 with a receipt, so new sobres must be numbered after it rather than from 1.
  auto earlier = testing::InsertEnvelope(*l_, {});
  ASSERT_TRUE(earlier);
  receipt(*earlier, "AS");
  std::vector<testing::CFERow> rows;
  for (int n = 1; n <= 251; ++n) rows.push_back(ticket(n));
  rows.push_back({.Number = 252, .SignedAt = kSigned, .MustSend = false});
  const std::vector<int64_t> ids = insert(rows);

  const std::vector<Envelope> built = mustBuild();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].ID, 2);
  EXPECT_EQ(built[1].ID, 3);
  // 250 CFE fill a sobre; the 251st starts sobre 3, and row 252, not must-send, goes nowhere.
  ASSERT_EQ(built[0].CFE.size(), 250u);
  ASSERT_EQ(built[1].CFE.size(), 1u);
  EXPECT_EQ(built[0].CFE.front(), (CFERef{.ID = ids[0], .Type = cfe::ETicket, .Series = "A", .Number = 1}));
  EXPECT_EQ(built[1].CFE.front().String(), "101 A-251");
  // The RUC here is the sample emisor's, and the trailing number is the sobre's ID.
  EXPECT_EQ(built[0].FileName, "Sob_219999990016_20260302_2.xml");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM envelope_cfes WHERE envelope_id = 2"), 250);
  // This count() reads the single value the query returns, here a cfe_id: position 1 of sobre 3 is
  // the 251st row inserted.
  EXPECT_EQ(count(db(), "SELECT cfe_id FROM envelope_cfes WHERE envelope_id = 3 AND ordinal = 1"), ids[250]);

  auto to_send = l_->EnvelopesToSend(bg_);
  ASSERT_TRUE(to_send);
  // Only sobres 2 and 3: sobre 1 already has a receipt.
  EXPECT_EQ(*to_send, (std::vector<int64_t>{2, 3}));
  for (const Envelope& e : built) {
    auto stored = l_->EnvelopeXML(bg_, e.ID);
    ASSERT_TRUE(stored) << stored.error().message();
    // The stored sobre's length must equal the Size the build reported.
    EXPECT_EQ(static_cast<int64_t>(stored->size()), e.Size);
    auto valid = st::Run("xmllint --nonet --noout --schema " + schema("EnvioCFE.xsd") + " " +
                         st::TempFile("sobre.xml", *stored));
    // Only the first 2,000 characters of xmllint's output are shown on failure.
    EXPECT_EQ(valid.status, 0) << valid.output.substr(0, 2000);
  }
  // Packed CFE wait for their sobres' receipts: nothing more to build.
  EXPECT_TRUE(mustBuild().empty());
}

TEST_F(EnvelopesTest, ARunningSizeEqualToTheBudgetStillFits) {
  struct Case {
    int64_t over;  // bytes beyond the budget
    size_t sobres;
  };
  // A running size equal to the budget gives one sobre; one byte over gives two.
  const Case cases[] = {{0, 1}, {1, 2}};
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.over);
    // Each CFE counts its length plus one.
    const int64_t first = budget() / 2;
    const int64_t a = ++n, b = ++n;
    insert({ticket(a, paddedTo(a, first - 1)), ticket(b, paddedTo(b, budget() - first - 1 + c.over))});
    const std::vector<Envelope> built = mustBuild();
    ASSERT_EQ(built.size(), c.sobres);
    EXPECT_EQ(built.front().CFE.front().Number, a);
    EXPECT_EQ(built.back().CFE.back().Number, b);
    // Receipts let the packed CFE stop waiting, so the next case builds only its own pair; n keeps
    // growing so numbers never repeat.
    for (const Envelope& e : built) receipt(e.ID, "AS");
  }
}

// A CFE another certificate signed waits for a sobre of that certificate:
// the serial issuing stored tells, or for a CFE signed before it was
// stored, the signature in its XML.
TEST_F(EnvelopesTest, ACFEOfAnotherCertificateWaitsForItsOwnSobre) {
  const sign::Credentials other =
      st::MakeCreds(st::F().ownKey.get(), st::MakeCert(st::F().ownKey.get(), {{"CN", "Other"}}, "777"));
  cfe::Document sale = cfe::samples::Ticket();
  sale.number = 2;
  sale.issue_date = "2026-03-02";
  cfe::Issuer emisor = cfe::samples::Emisor();
  // A CAE covering numbers 1 to 9 so that ticket 2 can be built for the other signer.
  emisor.caes = {cfe::CAE{.id = "90260000000", .type = sale.type, .series = sale.series, .from = 1, .to = 9,
                          .expires = "2099-12-31"}};
  auto unsigned_ = cfe::Build(sale, emisor, {.signed_at = kSigned});
  ASSERT_TRUE(unsigned_) << unsigned_.error().message();
  auto foreign = sign::SignCFE(unsigned_->xml, other);
  ASSERT_TRUE(foreign) << foreign.error().message();
  // Row 2 starts with the test certificate's signature; the loop swaps in the foreign XML.
  const std::vector<int64_t> ids = insert({ticket(1), ticket(2, signedTicket(2)), ticket(3, signedTicket(3))});
  ASSERT_EQ(ids.size(), 3u);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored serial" : "serial read from the XML");
    // First pass stores serial 777 in signer_serial; second pass stores NULL.
    ASSERT_TRUE(db().Exec(bg_, "UPDATE cfes SET xml = ?, signer_serial = ? WHERE id = ?", sys::Blob{*foreign},
                          stored ? sys::SqlArg("777") : sys::SqlArg(nullptr), ids[1]));
    if (!stored) {
      // Clears every row's serial, so the ledger must read each signer from the XML signature, own
      // tickets included.
      ASSERT_TRUE(db().Exec(bg_, "UPDATE cfes SET signer_serial = NULL"));
    }
    // Given the certificate at hand, only the other signer's CFE are reported: one group, serial
    // 777, one CFE, number 2.
    auto waiting = l_->WaitingForOtherCertificates(bg_, st::Own().Certificate());
    ASSERT_TRUE(waiting) << waiting.error().message();
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0].Serial, "777");
    EXPECT_EQ((*waiting)[0].CFECount, 1);
    EXPECT_EQ((*waiting)[0].First.Number, 2);
  }
  std::vector<WaitingCertificate> others;
  // The out-parameter gets the same groups the build found, while the sobre takes tickets 1 and 3
  // and skips 2.
  auto built = l_->BuildEnvelopes(bg_, kDGI, st::Own(), kNow, &others);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->size(), 1u);
  ASSERT_EQ((*built)[0].CFE.size(), 2u);
  EXPECT_EQ((*built)[0].CFE[0].Number, 1);
  EXPECT_EQ((*built)[0].CFE[1].Number, 3);
  ASSERT_EQ(others.size(), 1u);  // as the building found them
  EXPECT_EQ(others[0].Serial, "777");
  EXPECT_EQ(others[0].First.Number, 2);
}

TEST_F(EnvelopesTest, ACFEAloneOverTheBudgetFailsTheWholeCall) {
  // The e-Factura's XML is budget + 6 bytes and counts budget + 7, over the budget by itself; the
  // two tickets that would fit get no sobre either.
  insert({ticket(1), ticket(2),
          {.Type = cfe::EFactura, .Number = 1, .SignedAt = kSigned, .MustSend = true,
           .XML = "<CFE/>" + std::string(static_cast<size_t>(budget()), ' ')}});
  auto built = build();
  ASSERT_FALSE(built);
  EXPECT_TRUE(base::Is(built.error(), ErrEnvelopeInvalid));
  EXPECT_EQ(built.error().message(),
            "cannot make a sobre DGI would accept: CFE 111 A-1 alone is larger than a sobre may be");
  // Nothing is written: no sobre row and no sobre members.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM envelopes"), 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM envelope_cfes"), 0);
}

TEST_F(EnvelopesTest, ASobreTheBuilderRefusesRollsBackTheCall) {
  // "<CFE/>" is small enough to fit, but the sobre builder refuses it.
  insert({ticket(1), ticket(2, "<CFE/>")});
  auto built = build();
  ASSERT_FALSE(built);
  EXPECT_TRUE(base::Is(built.error(), ErrEnvelopeInvalid));
  // rfind at position 0 checks a prefix: the message names sobre 1, its CFE range and the failing
  // CFE's place, 2 of 2, followed by the builder's own error.
  EXPECT_EQ(built.error().message().rfind(
                "cannot make a sobre DGI would accept: sobre 1, with CFE 101 A-1 to 101 A-2: CFE 2 of 2: ", 0),
            0u)
      << built.error().message();
  // The sobre number is not kept either, since the call rolls back.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM envelopes"), 0);
}

TEST_F(EnvelopesTest, OnlyAWholeRejectionSendsTheCFEAgain) {
  insert({ticket(1), ticket(2)});
  ASSERT_EQ(mustBuild().size(), 1u);

  receipt(1, "BS");
  // A second receipt for the same sobre is accepted by the call but does not replace the first.
  receipt(1, "AS");  // the first receipt stays
  auto kept = l_->EnvelopeReceipt(bg_, 1);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Status, "BS");

  // A "BS" receipt makes both CFE need a sobre again; they go into a new sobre 2, not back into 1.
  const std::vector<Envelope> again = mustBuild();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].ID, 2);
  EXPECT_EQ(again[0].CFE.size(), 2u);
  receipt(2, "AS");
  // After an "AS" receipt nothing waits to be built or sent.
  EXPECT_TRUE(mustBuild().empty());
  auto to_send = l_->EnvelopesToSend(bg_);
  ASSERT_TRUE(to_send);
  EXPECT_TRUE(to_send->empty());
}

TEST_F(EnvelopesTest, AnUnansweredSobreKeepsItsFirstFailureWhileAtTheSameStep) {
  // Three sobres, one ticket each, built one at a time so they are numbered 1, 2 and 3.
  for (int64_t n : {1, 2, 3}) {
    insert({ticket(n)});
    ASSERT_EQ(mustBuild().size(), 1u);
  }
  const base::Time t1 = kNow + std::chrono::hours(1), t2 = kNow + std::chrono::hours(2);
  auto listed = [&] {
    auto u = l_->UnansweredEnvelopes(bg_);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : std::vector<UnansweredEnvelope>{};
  };
  // Two send failures of sobre 1 and one of sobre 2; the list comes in sobre order.
  ASSERT_TRUE(l_->RecordUnanswered(bg_, 1, kStepSend, "fault", kNow));
  ASSERT_TRUE(l_->RecordUnanswered(bg_, 1, kStepSend, "time-out", t1));
  ASSERT_TRUE(l_->RecordUnanswered(bg_, 2, kStepSend, "fault", t1));
  std::vector<UnansweredEnvelope> u = listed();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].EnvelopeID, 1);
  EXPECT_EQ(u[0].Step, kStepSend);
  // FirstAt stays at the first failure, while LastAt and LastError follow the latest one.
  EXPECT_EQ(u[0].FirstAt, kNow);
  EXPECT_EQ(u[0].LastAt, t1);
  EXPECT_EQ(u[0].Failures, 2);
  EXPECT_EQ(u[0].LastError, "time-out");
  // Sobres 2 and 3 wait behind sobre 1 at the send step, and only sobre 3 behind sobre 2.
  EXPECT_EQ(u[0].Behind, 2);
  EXPECT_EQ(u[1].Behind, 1);

  // Received, sobre 1 is past its posting; its query's failures start anew.
  receipt(1, "AS");
  u = listed();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].EnvelopeID, 2);
  // A failure at another step starts a new record: FirstAt t2, one failure, and Behind 0 because
  // no higher sobre has a receipt yet.
  ASSERT_TRUE(l_->RecordUnanswered(bg_, 1, kStepQuery, "fault", t2));
  u = listed();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].Step, kStepQuery);
  EXPECT_EQ(u[0].FirstAt, t2);
  EXPECT_EQ(u[0].Failures, 1);
  EXPECT_EQ(u[0].Behind, 0);

  // Clearing removes sobre 1's record and leaves sobre 2's.
  ASSERT_TRUE(l_->ClearUnanswered(bg_, 1, t2));
  u = listed();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].EnvelopeID, 2);
}

TEST_F(EnvelopesTest, ReceiptsReadBackAsRecorded) {
  insert({ticket(1)});
  ASSERT_EQ(mustBuild().size(), 1u);
  // Before any receipt the call succeeds with an empty optional, not an error.
  auto none = l_->EnvelopeReceipt(bg_, 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // DGI's time kept to the second, in the offset DGI wrote it in.
  const base::Time after = base::FromCivil(2026, 3, 2, 13, 15, 0, 250'000'000, -10800);
  const ledger::EnvelopeReceipt given{.Status = "AS",
                                      .Rejections = {{.Code = "S01", .Description = "Glosa", .Detail = "x"}},
                                      .ReceptionID = 7712,
                                      .Token = "tok",
                                      .QueryAfter = {.instant = after, .offset_seconds = -10800},
                                      .Ack = "<ACKSobre>\xC3\xB1</ACKSobre>"};
  ASSERT_TRUE(l_->RecordEnvelopeReceipt(bg_, 1, given, kNow));
  // Stored as text with the fraction dropped and the offset DGI wrote.
  EXPECT_EQ(count(db(), "SELECT query_after = '2026-03-02T13:15:00-03:00' FROM envelope_receipts"), 1);
  auto got = l_->EnvelopeReceipt(bg_, 1);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  const ledger::EnvelopeReceipt& r = **got;
  EXPECT_EQ(r.Status, "AS");
  EXPECT_TRUE(r.Received());
  EXPECT_EQ(r.Rejections, given.Rejections);
  EXPECT_EQ(r.ReceptionID, 7712);
  EXPECT_EQ(r.Token, "tok");
  // The read-back instant loses the 250 ms.
  EXPECT_EQ(r.QueryAfter.instant, after - std::chrono::milliseconds(250));
  EXPECT_EQ(r.QueryAfter.offset_seconds, -10800);
  EXPECT_EQ(r.Ack, given.Ack);

  // Without a time and a reception number: NULL and 0, read back as none.
  insert({ticket(2)});
  ASSERT_EQ(mustBuild().size(), 1u);
  // Reception number 0 and no QueryAfter: the row holds reception_id 0, NULL query_after and '[]'
  // for the rejections.
  ASSERT_TRUE(l_->RecordEnvelopeReceipt(bg_, 2, {.Status = "BS", .Ack = "<ACKSobre/>"}, kNow));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM envelope_receipts WHERE envelope_id = 2 AND query_after IS NULL "
                        "AND reception_id = 0 AND rejections = '[]'"),
            1);
  auto bare = l_->EnvelopeReceipt(bg_, 2);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->QueryAfter.instant, base::Time{});
  EXPECT_TRUE((*bare)->Rejections.empty());

  // Sobre 9 was never built.
  auto missing = l_->EnvelopeXML(bg_, 9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchEnvelope));
  // The error's text is the sentinel's followed by the sobre number.
  EXPECT_EQ(missing.error().message(), "no such sobre: 9");
}

class VerdictsTest : public EnvelopesTest {
 protected:
  // Sobre 1 holds e-Factura 1 and 2, has reception number 5, and may be queried from 17:00 at
  // offset zero.
  void SetUp() override {
    // The base SetUp has to run first so that l_ exists for the inserts.
    EnvelopesTest::SetUp();
    // Sobre 1 holds e-Factura, and DGI received it.
    ids_ = insert({{.Type = cfe::EFactura, .Number = 1, .MustSend = true},
                   {.Type = cfe::EFactura, .Number = 2, .MustSend = true}});
    auto id = testing::InsertEnvelope(*l_, ids_);
    ASSERT_TRUE(id);
    const base::Time after = base::FromCivil(2026, 3, 2, 17, 0, 0, 0, 0);
    ASSERT_TRUE(l_->RecordEnvelopeReceipt(
        bg_, *id, {.Status = "AS", .ReceptionID = 5, .QueryAfter = {.instant = after}, .Ack = "<ACKSobre/>"}, kNow));
  }

  // Builds one verdict; status "AE" unless given, and the int type is converted to cfe::Type.
  VerdictAt at(int ordinal, int type, const std::string& series, int64_t number, const std::string& status = "AE") {
    return {.Ordinal = ordinal, .Type = type, .Series = series, .Number = number, .Status = status};
  }

  std::vector<int64_t> ids_;
};

TEST_F(VerdictsTest, AWrongPositionOrCFERecordsNoneOfTheCall) {
  struct Case {
    std::string name;
    std::vector<VerdictAt> verdicts;
    std::string want;
  };
  // In the first two cases one verdict fits its position, yet that one is not recorded either.
  const Case cases[] = {
      {"no such position", {at(1, 111, "A", 1), at(3, 111, "A", 3)},
       "DGI answered for CFE 3 of sobre 1, which has no such position"},
      {"another series", {at(2, 111, "A", 2), at(1, 111, "B", 1)},
       "DGI's answer for CFE 1 of sobre 1 names 111 B-1, but the sobre has 111 A-1 there"},
      {"another number", {at(2, 111, "A", 1)},
       "DGI's answer for CFE 2 of sobre 1 names 111 A-1, but the sobre has 111 A-2 there"},
      {"another type", {at(1, 101, "A", 1)},
       "DGI's answer for CFE 1 of sobre 1 names 101 A-1, but the sobre has 111 A-1 there"},
  };
  for (const Case& c : cases) {
    // Each case fails as a whole and leaves the verdicts table empty.
    auto st = l_->RecordVerdicts(bg_, 1, c.verdicts, "<ACKCFE/>", kNow);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM verdicts"), 0) << c.name;
  }
}

TEST_F(VerdictsTest, VerdictsAreRecordedByPositionAndTheFirstStays) {
  // Both CFE of sobre 1 wait, with the QueryAfter its receipt named.
  auto awaiting = l_->AwaitingVerdicts(bg_);
  ASSERT_TRUE(awaiting) << awaiting.error().message();
  EXPECT_EQ(*awaiting, (std::vector<AwaitingVerdict>{
                           {.EnvelopeID = 1, .CFECount = 2, .QueryAfter = base::FromCivil(2026, 3, 2, 17, 0, 0, 0, 0)}}));

  // A verdict naming no CFE is taken for the one at its position.
  const std::vector<Rejection> why = {{.Code = "E01", .Description = "Tipo", .Detail = ""}};
  // Type 0, empty series and number 0 name no CFE, so the verdict applies to whatever sits at
  // position 2.
  VerdictAt rejected = at(2, 0, "", 0, "BE");
  rejected.Rejections = why;
  ASSERT_TRUE(l_->RecordVerdicts(bg_, 1, {rejected}, "<ACKCFE>1</ACKCFE>", kNow));
  awaiting = l_->AwaitingVerdicts(bg_);
  ASSERT_TRUE(awaiting);
  ASSERT_EQ(awaiting->size(), 1u);
  // Only A-1 is still waiting.
  EXPECT_EQ((*awaiting)[0].CFECount, 1);

  // The second answer gives A-2 "AE", but its earlier "BE" stays; A-1 gets its first verdict here.
  ASSERT_TRUE(l_->RecordVerdicts(bg_, 1, {at(1, 111, "A", 1), at(2, 111, "A", 2, "AE")}, "<ACKCFE>2</ACKCFE>", kNow));
  // Each answer is kept once, with the verdicts it brought; one that brings
  // none is not kept.
  ASSERT_TRUE(l_->RecordVerdicts(bg_, 1, {at(1, 111, "A", 1)}, "<ACKCFE>3</ACKCFE>", kNow));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM verdict_acks"), 2);
  // Each verdict points at the answer that first brought it: A-1 at answer 2, A-2 at answer 1.
  for (const auto& [cfe, ack] : {std::pair{ids_[0], "<ACKCFE>2</ACKCFE>"}, std::pair{ids_[1], "<ACKCFE>1</ACKCFE>"}}) {
    std::string stored;
    ASSERT_TRUE(db().QueryRow(bg_, "SELECT a.ack FROM verdicts v JOIN verdict_acks a ON a.id = v.ack_id "
                                   "WHERE v.cfe_id = ?", cfe)
                    .Scan(stored));
    EXPECT_EQ(stored, ack);
  }
  // Listed in sobre order, each with its status and rejections.
  auto verdicts = l_->Verdicts(bg_, 1);
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  ASSERT_EQ(verdicts->size(), 2u);
  EXPECT_EQ((*verdicts)[0].String(), "111 A-1");
  EXPECT_EQ((*verdicts)[0].Status, "AE");
  EXPECT_EQ((*verdicts)[1].ID, ids_[1]);
  EXPECT_EQ((*verdicts)[1].Status, "BE");  // the first verdict stays
  EXPECT_EQ((*verdicts)[1].Rejections, why);
  awaiting = l_->AwaitingVerdicts(bg_);
  ASSERT_TRUE(awaiting);
  EXPECT_TRUE(awaiting->empty());
}

// Sobre 2, whose first answer DGI lost, takes a receipt by hand only with
// a number no other sobre holds and, with a token, an answer that fits it;
// one entered without a token is replaced until the token comes.
TEST_F(VerdictsTest, AReceiptEnteredByHandFitsItsSobre) {
  // Sobre 2 holds e-Factura 3 and 4; DGI says it already has the sobre, and its envelope_known
  // alert is open.
  const auto more = insert({{.Type = cfe::EFactura, .Number = 3, .MustSend = true},
                            {.Type = cfe::EFactura, .Number = 4, .MustSend = true}});
  ASSERT_TRUE(testing::InsertEnvelope(*l_, more));
  ASSERT_TRUE(l_->RecordEnvelopeKnown(bg_, 2, kNow));
  ASSERT_TRUE(l_->RecordAlerts(bg_, "sync", {duties::EnvelopeKnownAlert(2)}, kNow));
  const auto receipts = [&] { return count(db(), "SELECT COUNT(*) FROM envelope_receipts WHERE envelope_id = 2"); };
  const auto alertOpen = [&] {
    return count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'envelope_known' AND resolved_at IS NULL");
  };
  const HandReceipt bare{.ReceptionID = 6, .By = "operator:ana"};
  const HandAnswer fits{.CFECount = 2, .Verdicts = {at(1, 111, "A", 3), at(2, 111, "A", 4)}, .Ack = "<ACKCFE/>"};

  const struct {
    std::string name;
    HandReceipt receipt;
    HandAnswer answer;
    std::string want;
  } refused[] = {
      {"another sobre's number", {.ReceptionID = 5, .Token = "t"}, fits,
       "sobre 2: the reception number is another sobre's: 5 is already the receipt of sobre 1"},
      {"another count", {.ReceptionID = 6, .Token = "t"}, {.CFECount = 3, .Verdicts = fits.Verdicts},
       "DGI's answer counts 3 CFE in its sobre, but sobre 2 has 2"},
      {"another CFE", {.ReceptionID = 6, .Token = "t"}, {.CFECount = 2, .Verdicts = {at(2, 111, "A", 2)}},
       "DGI's answer for CFE 2 of sobre 2 names 111 A-2, but the sobre has 111 A-4 there"},
  };
  for (const auto& r : refused) {
    auto st = l_->EnterEnvelopeReceipt(bg_, 2, r.receipt, &r.answer, kNow);
    ASSERT_FALSE(st) << r.name;
    EXPECT_EQ(st.error().message(), r.want) << r.name;
    EXPECT_EQ(receipts(), 0) << r.name;
  }
  // The check alone, with no write, refuses number 5 the same way.
  EXPECT_TRUE(base::Is(l_->CanEnterEnvelopeReceipt(bg_, 2, {.ReceptionID = 5}).error(), ErrReceptionTaken));

  // Two tokenless entries: the second, with number 6, replaces the first, with number 7.
  ASSERT_TRUE(l_->EnterEnvelopeReceipt(bg_, 2, {.ReceptionID = 7, .By = "operator:ana"}, nullptr, kNow));
  ASSERT_TRUE(l_->EnterEnvelopeReceipt(bg_, 2, bare, nullptr, kNow));
  auto tokenless = l_->ReceiptsWithoutToken(bg_);
  ASSERT_TRUE(tokenless) << tokenless.error().message();
  EXPECT_EQ(*tokenless, (std::vector<ReceiptWithoutToken>{{.EnvelopeID = 2, .ReceptionID = 6}}));
  // Without a token the alert stays open, and sobre 2 does not wait for verdicts, since DGI cannot
  // be asked.
  EXPECT_EQ(alertOpen(), 1);
  auto awaiting = l_->AwaitingVerdicts(bg_);
  ASSERT_TRUE(awaiting);
  ASSERT_EQ(awaiting->size(), 1u);
  EXPECT_EQ((*awaiting)[0].EnvelopeID, 1);

  // With the token and a fitting answer the tokenless receipt is replaced, both verdicts are
  // recorded and the alert is resolved.
  ASSERT_TRUE(l_->EnterEnvelopeReceipt(bg_, 2, {.ReceptionID = 6, .Token = "t6", .By = "operator:ana"}, &fits, kNow));
  auto receipt = l_->EnvelopeReceipt(bg_, 2);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->ReceptionID, 6);
  EXPECT_EQ((*receipt)->Token, "t6");
  auto verdicts = l_->Verdicts(bg_, 2);
  ASSERT_TRUE(verdicts);
  EXPECT_EQ(verdicts->size(), 2u);
  EXPECT_EQ(alertOpen(), 0);
  EXPECT_TRUE(l_->ReceiptsWithoutToken(bg_)->empty());
  // Neither a receipt with its token nor DGI's own is replaced.
  for (int64_t id : {1, 2}) {
    // Sobre 1 has DGI's receipt and sobre 2 now has one with its token, so both refuse a new
    // entry.
    EXPECT_TRUE(base::Is(l_->EnterEnvelopeReceipt(bg_, id, {.ReceptionID = 8}, nullptr, kNow).error(),
                         ErrNotAnswerLost));
  }
}

// A sobre DGI never answered S08 for (its receipt came, but could not be
// recorded) takes a receipt by hand only with DGI's answer about it, asked
// with the token: a number alone, or a token DGI was not asked with, is
// refused.
TEST_F(VerdictsTest, AReceiptWithoutAnS08AnswerIsEnteredOnlyWithDGIsAnswer) {
  // Sobre 2 has no S08 answer on record, since RecordEnvelopeKnown is never called for it.
  const auto more = insert({{.Type = cfe::EFactura, .Number = 3, .MustSend = true}});
  ASSERT_TRUE(testing::InsertEnvelope(*l_, more));
  const HandAnswer fits{.CFECount = 1, .Verdicts = {at(1, 111, "A", 3)}, .Ack = "<ACKCFE/>"};
  // The check refuses a number alone but lets one with a token through.
  EXPECT_TRUE(base::Is(l_->CanEnterEnvelopeReceipt(bg_, 2, {.ReceptionID = 6}).error(), ErrNotAnswerLost));
  EXPECT_TRUE(l_->CanEnterEnvelopeReceipt(bg_, 2, {.ReceptionID = 6, .Token = "t6"}));
  for (const HandReceipt& r : {HandReceipt{.ReceptionID = 6}, HandReceipt{.ReceptionID = 6, .Token = "t6"}}) {
    // Entering still needs DGI's answer; without it both entries fail with the same message.
    auto refused = l_->EnterEnvelopeReceipt(bg_, 2, r, nullptr, kNow);
    ASSERT_FALSE(refused) << r.Token;
    EXPECT_EQ(refused.error().message(),
              "the sobre is not one whose first answer DGI lost: DGI has not answered S08 (it already has the sobre) "
              "for sobre 2");
  }
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM envelope_receipts WHERE envelope_id = 2"), 0);

  // With the token and an answer that fits its single CFE, the receipt and verdict are recorded.
  ASSERT_TRUE(l_->EnterEnvelopeReceipt(bg_, 2, {.ReceptionID = 6, .Token = "t6", .By = "operator:ana"}, &fits, kNow));
  auto receipt = l_->EnvelopeReceipt(bg_, 2);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->ReceptionID, 6);
  EXPECT_EQ(l_->Verdicts(bg_, 2)->size(), 1u);
  auto toSend = l_->EnvelopesToSend(bg_);
  ASSERT_TRUE(toSend);
  // With a receipt, sobre 2 no longer waits to be sent.
  EXPECT_TRUE(toSend->empty());
}

// Whatever road DGI's answer comes by, the write that records what it
// tells raises its alert, once: a rejected CFE, a sobre rejected as a whole,
// a sobre DGI already has.
TEST_F(VerdictsTest, EachRejectionIsAlertedByTheWriteThatRecordsIt) {
  const auto open = [&](std::string_view kind) {
    return count(db(), base::Format("SELECT COUNT(*) FROM alerts WHERE kind = '%s' AND resolved_at IS NULL", kind));
  };
  VerdictAt rejected = at(2, 0, "", 0, "BE");
  rejected.Rejections = {{.Code = "E05", .Description = "Firma", .Detail = "vencida"}};
  // RecordVerdicts returns the alerts it raised: only A-2's rejection, shown as code, description
  // and detail in parentheses.
  auto raised = l_->RecordVerdicts(bg_, 1, {at(1, 111, "A", 1), rejected}, "<ACKCFE/>", kNow);
  ASSERT_TRUE(raised) << raised.error().message();
  const duties::Alert want = duties::CFERejectedAlert("111 A-2", cfe::EFactura, "A", 2, "E05 Firma (vencida)");
  const Alert told{
      .Kind = want.Kind, .Subject = want.Subject, .Audience = "both", .Message = want.Message, .Notice = want.Notice};
  EXPECT_EQ(*raised, std::vector<Alert>{told});
  auto stored = l_->OpenAlerts(bg_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The stored alert matches the returned one field for field.
  EXPECT_EQ(static_cast<const Alert&>((*stored)[0]), told);

  // Mailed, the event is over; the same answer again raises nothing.
  ASSERT_TRUE(l_->MarkNotified(bg_, {(*stored)[0].ID}, kNow));
  raised = l_->RecordVerdicts(bg_, 1, {at(1, 111, "A", 1), rejected}, "<ACKCFE/>", kNow);
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->empty());
  // The alerts table still has one row: the repeated answer adds no verdict and no alert.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts"), 1);

  // A sobre rejected as a whole, and one DGI already has.
  const auto more = insert({{.Type = cfe::EFactura, .Number = 3, .MustSend = true}});
  ASSERT_TRUE(testing::InsertEnvelope(*l_, more));
  // Sobres 2 and 3 both hold e-Factura 3, one for each kind of alert.
  ASSERT_TRUE(testing::InsertEnvelope(*l_, more));
  ASSERT_TRUE(l_->RecordEnvelopeReceipt(
      bg_, 2, {.Status = "BS", .Rejections = {{.Code = "S02", .Description = "Firma"}}, .Ack = "<ACKSobre/>"}, kNow));
  ASSERT_TRUE(l_->RecordEnvelopeKnown(bg_, 3, kNow));
  EXPECT_EQ(open("envelope_rejected"), 1);
  EXPECT_EQ(open("envelope_known"), 1);
  // The whole-sobre rejection's subject is DGI's code and description.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM alerts WHERE kind = 'envelope_rejected' AND subject = 'S02 Firma'"), 1);
}

TEST_F(VerdictsTest, AVerdictFromAnEarlierSobreCountsForEverySobre) {
  // A-1 gets "AE" from sobre 1.
  ASSERT_TRUE(l_->RecordVerdicts(bg_, 1, {at(1, 111, "A", 1)}, "<ACKCFE/>", kNow));
  // Sobre 2 holds A-1 again and A-3; DGI received it without a time.
  const std::vector<int64_t> third = insert({{.Type = cfe::EFactura, .Number = 3, .MustSend = true}});
  auto second = testing::InsertEnvelope(*l_, {ids_[0], third[0]});
  ASSERT_TRUE(second);
  // The receipt has no QueryAfter, so sobre 2 waits with a zero time.
  ASSERT_TRUE(testing::InsertEnvelopeReceipt(*l_, *second, "AS"));

  auto awaiting = l_->AwaitingVerdicts(bg_);
  ASSERT_TRUE(awaiting);
  ASSERT_EQ(awaiting->size(), 2u);
  // Sobre 1 waits only for A-2, and sobre 2 only for A-3, since A-1 already has its verdict from
  // sobre 1.
  EXPECT_EQ((*awaiting)[0].CFECount, 1);
  EXPECT_EQ((*awaiting)[1], (AwaitingVerdict{.EnvelopeID = 2, .CFECount = 1}));

  // The "BE" for A-1 is not recorded: A-1 keeps the "AE" it got from sobre 1.
  ASSERT_TRUE(l_->RecordVerdicts(bg_, 2, {at(1, 111, "A", 1, "BE"), at(2, 111, "A", 3)}, "<ACKCFE/>", kNow));
  auto verdicts = l_->Verdicts(bg_, 2);
  ASSERT_TRUE(verdicts);
  // Sobre 2 lists only the verdict recorded from its own answer, A-3.
  ASSERT_EQ(verdicts->size(), 1u);
  EXPECT_EQ((*verdicts)[0].String(), "111 A-3");
  auto first = l_->VerdictOf(bg_, ids_[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "AE");
}

}  // namespace
}  // namespace tesk::ledger
