/*
 * Tests the profile and CAE operations of Ledger on a ledger opened by OpenLedgerTest: profile
 * versions and their refusals, importing DGI files and adding CAEs, choosing the next number,
 * counting use, annulling unused numbers, and the logo checks tied to the profile in force.
 * Helpers build a default emisor and CAE values. ProfileTest wraps setting, adding, issuing and
 * asking for the next number with assertions, so each test reads as a sequence of ledger states.
 * One test builds a fresh ledger file per case to keep its cases apart.
 */
#include "internal/ledger/profile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/format.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/printout/testing.hpp"

namespace tesk::ledger {
namespace {

// Recording time passed to every write, so the writes share one recorded_at.
const base::Time kNow = base::FromCivil(2026, 3, 1, 12, 30, 0, 0, 0);

// A complete emisor with no CAEs listed. setProfile asserts that it is accepted, and the RUC can
// be swapped to test refusals.
cfe::Issuer emisor(const std::string& ruc = "211111110015") {
  cfe::Issuer p;
  p.ruc = ruc;
  p.name = "Comercial Ejemplo S.A.";
  p.branch_code = 1;
  p.address = "Av. 18 de Julio 1234";
  p.city = "Montevideo";
  p.department = "Montevideo";
  p.regime_entry = "2012-06-01";
  p.verification_url = "https://ejemplo.com.uy/verificar";
  return p;
}

// The default expiry is later than kNow, so a CAE is in force unless a test gives another day.
cfe::CAE cae(const std::string& id, int type, const std::string& series, int64_t from, int64_t to,
             const std::string& expires = "2027-12-31") {
  return {.id = id, .type = type, .series = series, .from = from, .to = to, .expires = expires};
}

// DGI's CAE file of the CFE model's tests: CAE 90250012345, e-Factura A
// 1 to 5000, granted to RUC 210000000019.
std::string caeFile() {
  // Read in binary so the text reaches ParseCAE byte for byte.
  std::ifstream in(TESK_SOURCE_DIR "/internal/cfe/testdata/cae.xml", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProfileTest : public OpenLedgerTest {
 protected:
  // A failed ASSERT leaves only this helper, so tests call it at top level and rely on its failure
  // being reported.
  void setProfile(const std::string& ruc = "211111110015") {
    auto st = l_->SetProfile(bg_, emisor(ruc), kNow);
    ASSERT_TRUE(st) << st.error().message();
  }
  void add(const cfe::CAE& c) {
    auto added = l_->AddCAE(bg_, c, kNow);
    ASSERT_TRUE(added) << added.error().message();
    // `add` expects a new record, so it must not be used to re-add a CAE already on record.
    EXPECT_TRUE(*added);
  }
  void issue(int type, const std::string& series, int64_t number) {
    auto id = testing::InsertCFE(*l_, {.Type = type, .Series = series, .Number = number});
    ASSERT_TRUE(id) << id.error().message();
  }
  // The next number of `type` for a sale of `date`, as "<CAE id> <number>",
  // or the error's text.
  std::string next(int type, const std::string& date) {
    auto p = l_->Profile(bg_);
    if (!p) return p.error().message();
    // CAEs come from Profile, so expired ones and their stored order reach nextNumber as they
    // would in issuing.
    auto n = nextNumber(bg_, db(), p->caes, type, date);
    if (!n) return n.error().message();
    return n->CAE.id + " " + std::to_string(n->Number);
  }
};

TEST_F(ProfileTest, NextNumberTakesTheFirstCAEInForceWithNumbersLeft) {
  setProfile();
  add(cae("90260000001", 101, "A", 1, 100));
  add(cae("90260000002", 101, "A", 101, 200));
  EXPECT_EQ(next(101, "2026-03-01"), "90260000001 1");
  // 100 is the last of the first range. Numbers 1..99 stay unused, but the next number moves to
  // the second CAE.
  issue(101, "A", 100);
  // Numbers below the highest used are never given again.
  EXPECT_EQ(next(101, "2026-03-01"), "90260000002 101");

  // Series B was recorded first; series A is used first all the same.
  add(cae("90260000011", 111, "B", 1, 100));
  add(cae("90260000012", 111, "A", 1, 100));
  // Series A is given out before series B, though B was recorded first, because the sort is on
  // type, series and first.
  EXPECT_EQ(next(111, "2026-03-01"), "90260000012 1");

  // A CAE is in force on its expiry day, not the day after.
  add(cae("90260000021", 102, "A", 1, 100, "2025-03-01"));
  // Expiry 2025-03-01: the same day is in force, and the next day finds no CAE.
  EXPECT_EQ(next(102, "2025-03-01"), "90260000021 1");
  EXPECT_EQ(next(102, "2025-03-02"), "no CAE in force has numbers left for Nota de Crédito de e-Ticket");
  // An empty date skips the expiry check; the error comes from having no CAE of that type.
  EXPECT_EQ(next(181, ""), "no CAE in force has numbers left for e-Remito");

  // The next number follows the highest used, whether a CFE or an
  // annulment holds it.
  add(cae("90260000031", 112, "A", 1, 100));
  issue(112, "A", 5);
  for (int n : {10, 11}) {
    ASSERT_TRUE(db().Exec(bg_,
                          "INSERT INTO annulments (type, series, number, annulled_on, reason, recorded_at) "
                          "VALUES (112, 'A', ?, '2026-03-01', 'test', '2026-03-01T00:00:00Z')",
                          n));
  }
  // CFE 5 and annulments 10 and 11 give a maximum of 11, so the next is 12; 6..9 are never given.
  EXPECT_EQ(next(112, "2026-03-01"), "90260000031 12");
  issue(112, "A", 20);
  // CFE 20 is now the highest, so the next is 21.
  EXPECT_EQ(next(112, "2026-03-01"), "90260000031 21");

  auto p = l_->Profile(bg_);
  ASSERT_TRUE(p);
  auto none = nextNumber(bg_, db(), p->caes, 102, "2025-03-02");
  ASSERT_FALSE(none);
  // The sentinel itself must match, not just the message text.
  EXPECT_TRUE(base::Is(none.error(), ErrNoNumbers));
}

TEST_F(ProfileTest, NumberingCountsUsedAndAnnulledNumbers) {
  // Before any profile, Numbering fails with ErrNoProfile.
  EXPECT_TRUE(base::Is(l_->Numbering(bg_, kNow).error(), ErrNoProfile));
  setProfile();
  add(cae("90260000002", 111, "A", 1, 10, "2026-03-01"));
  add(cae("90260000001", 101, "A", 1, 50, "2026-12-31"));
  issue(101, "A", 1);
  issue(101, "A", 2);
  issue(101, "A", 7);
  // The CAE of type 111 expires on the annulment day, so it is still in force and needs in_force
  // true; all of 1..10 get annulled.
  auto annulled = l_->AnnulUnused(bg_, "90260000002", "2026-03-01", "test", true, kNow);
  ASSERT_TRUE(annulled) << annulled.error().message();

  // 02:59 UTC on 2 March is still 1 March by the ledger's calendar, the expiry day itself.
  auto onExpiryDay = l_->Numbering(bg_, base::FromCivil(2026, 3, 2, 2, 59, 0, 0, 0));  // 1 March in Montevideo
  ASSERT_TRUE(onExpiryDay) << onExpiryDay.error().message();
  ASSERT_EQ(onExpiryDay->size(), 2u);
  // Type 101 comes first though recorded second. CFE 1, 2 and 7 give Used 3, Next 8 and Remaining
  // 43.
  EXPECT_EQ((*onExpiryDay)[0], (duties::CAEUsage{.CAE = cae("90260000001", 101, "A", 1, 50, "2026-12-31"),
                                                 .Used = 3, .Next = 8, .Remaining = 43, .Expired = false}));
  // Annulled numbers count as used. The full range leaves Next and Remaining at 0.
  EXPECT_EQ((*onExpiryDay)[1], (duties::CAEUsage{.CAE = cae("90260000002", 111, "A", 1, 10, "2026-03-01"),
                                                 .Used = 10, .Next = 0, .Remaining = 0, .Expired = false}));
  // One minute later the day is 2 March, after the expiry of the type 111 CAE.
  auto dayAfter = l_->Numbering(bg_, base::FromCivil(2026, 3, 2, 3, 0, 0, 0, 0));
  ASSERT_TRUE(dayAfter);
  EXPECT_TRUE((*dayAfter)[1].Expired);
  EXPECT_FALSE((*dayAfter)[0].Expired);
}

TEST_F(ProfileTest, ImportCAERecordsDGIsFileOnce) {
  auto before = l_->ImportCAE(bg_, caeFile(), kNow);
  ASSERT_FALSE(before);
  // Without a profile there is no RUC to compare, so the import is refused.
  EXPECT_EQ(before.error().message(), "the emisor's profile is not set");

  setProfile("210000000019");
  auto dry = l_->DryRun().ImportCAE(bg_, caeFile(), kNow);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_TRUE(*dry);
  // A dry run reports that the CAE would be added but leaves the table empty.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM caes"), 0);

  cfe::CAE read;
  auto first = l_->ImportCAE(bg_, caeFile(), kNow, &read);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read, cae("90250012345", 111, "A", 1, 5000, "2027-06-02"));
  auto again = l_->ImportCAE(bg_, caeFile(), kNow);
  ASSERT_TRUE(again) << again.error().message();
  // The second import of the same file reports false, and only one row holds a document.
  EXPECT_FALSE(*again);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM caes WHERE document IS NOT NULL"), 1);
  auto p = l_->Profile(bg_);
  ASSERT_TRUE(p);
  // The imported CAE is the only one the profile now lists.
  EXPECT_EQ(p->caes, std::vector<cfe::CAE>{read});

  auto unusable = l_->ImportCAE(bg_, "<CAE/>", kNow);
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(base::Is(unusable.error(), ErrUnusableCAE));
  // The message is the wrapper's text followed by the parser's own.
  EXPECT_TRUE(unusable.error().message().starts_with("not a CAE tesk can use: not a CAE (root"))
      << unusable.error().message();
}

TEST_F(ProfileTest, ImportCAERefusesAnotherEmisorsFile) {
  setProfile("211111110015");
  cfe::CAE read;
  auto other = l_->ImportCAE(bg_, caeFile(), kNow, &read);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrOtherEmisor));
  EXPECT_EQ(other.error().message(),
            "CAE 90250012345 was granted to RUC 210000000019 and belongs to another emisor: this ledger is RUC "
            "211111110015's");
  // `read` holds the file's CAE even though the import was refused.
  EXPECT_EQ(read.id, "90250012345");
  // Nothing is recorded for a file of another RUC.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM caes"), 0);
}

TEST_F(ProfileTest, AddCAERefusesOverlapsAndBadFields) {
  setProfile();
  add(cae("90260000001", 111, "A", 1, 100));
  struct Case {
    cfe::CAE c;
    std::string want;
  };
  // Each case meets the record 1..100 differently: sharing the number 100, lying inside it, and
  // reusing its id with a shorter range.
  const Case cases[] = {
      {cae("90260000002", 111, "A", 100, 200), "CAE 90260000002 overlaps a CAE already on record: 90260000001"},
      {cae("90260000003", 111, "A", 1, 1), "CAE 90260000003 overlaps a CAE already on record: 90260000001"},
      {cae("90260000001", 111, "A", 1, 99), "CAE 90260000001 overlaps a CAE already on record: 90260000001"},
  };
  for (const Case& c : cases) {
    auto got = l_->AddCAE(bg_, c.c, kNow);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(base::Is(got.error(), ErrCAEOverlaps));
  }
  // An id like "123" fails CheckCAE as a validation problem on "id", before any overlap check.
  auto bad = l_->AddCAE(bg_, cae("123", 111, "A", 1, 10), kNow);
  ASSERT_FALSE(bad);
  ASSERT_NE(cfe::AsValidationError(bad.error()), nullptr);
  EXPECT_EQ(cfe::AsValidationError(bad.error())->problems.front().field, "id");

  // The very same CAE again adds nothing; another series is no overlap.
  auto same = l_->AddCAE(bg_, cae("90260000001", 111, "A", 1, 100), kNow);
  ASSERT_TRUE(same);
  // The very same CAE adds nothing and is not an error.
  EXPECT_FALSE(*same);
  add(cae("90260000004", 111, "B", 1, 100));
  // Both CAEs added by AddCAE carry no document.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM caes WHERE document IS NULL"), 2);
}

TEST_F(ProfileTest, SetProfileKeepsVersionsOfOneRUC) {
  setProfile("211111110015");
  cfe::Issuer renamed = emisor("211111110015");
  renamed.name = "Comercial Ejemplo Dos S.A.";
  ASSERT_TRUE(l_->SetProfile(bg_, renamed, kNow));
  // A second version of the same RUC is kept beside the first, and the newer one is in force.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM profiles"), 2);
  auto p = l_->Profile(bg_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Comercial Ejemplo Dos S.A.");

  // Once a profile exists, a different RUC is refused.
  auto other = l_->SetProfile(bg_, emisor("210000000019"), kNow);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrOtherEmisor));
  EXPECT_EQ(other.error().message(),
            "profile for RUC 210000000019 belongs to another emisor: this ledger is RUC 211111110015's");

  cfe::Issuer listing = emisor();
  listing.caes.push_back(cae("90260000001", 111, "A", 1, 100));
  auto withCAEs = l_->SetProfile(bg_, listing, kNow);
  ASSERT_FALSE(withCAEs);
  EXPECT_EQ(withCAEs.error().message(), "the profile must not list CAEs; import DGI's CAE files instead");

  cfe::Issuer invalid = emisor();
  invalid.ruc = "211111110016";
  // This RUC fails CheckIssuer on "ruc", and no version is added, so the count stays 2.
  auto refused = l_->SetProfile(bg_, invalid, kNow);
  ASSERT_FALSE(refused);
  ASSERT_NE(cfe::AsValidationError(refused.error()), nullptr);
  EXPECT_EQ(cfe::AsValidationError(refused.error())->problems.front().field, "ruc");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM profiles"), 2);
}

// A first report day after a day with CFE signed or numbers annulled
// would leave that day out of DGI's reports for good: refused, naming the
// day, and the profile in force stays; that day or an earlier one is taken.
TEST_F(ProfileTest, ReportsSinceNeverLeavesOutADayOnRecord) {
  setProfile();
  add(cae("90260000001", 101, "A", 1, 100));
  add(cae("90260000002", 111, "A", 1, 100));
  // The CFE signed on 2026-03-16 makes that the first day on record, which every refusal below
  // names.
  ASSERT_TRUE(testing::InsertCFE(*l_, {.Type = 101, .Number = 1, .SignedAt = base::FromCivil(2026, 3, 16, 15, 0, 0, 0, 0)}));
  const struct {
    std::string since;
    std::string first;  // the day the refusal names; empty when taken
  } cases[] = {
      {"2026-03-17", "2026-03-16"}, {"2026-03-16", ""}, {"2026-04-01", "2026-03-16"}, {"2026-03-01", ""}, {"", ""},
      {"2026-03-16", ""},
  };
  // Tracks the last accepted value, so after a refusal the profile in force must still carry it.
  std::string in_force;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    cfe::Issuer p = emisor();
    p.reports_since = c.since;
    auto st = l_->SetProfile(bg_, p, kNow);
    if (c.first.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      in_force = c.since;
    } else {
      ASSERT_FALSE(st);
      const cfe::ValidationError* v = cfe::AsValidationError(st.error());
      ASSERT_NE(v, nullptr) << st.error().message();
      EXPECT_EQ(v->problems, (std::vector<cfe::Problem>{
                                 {.field = "reports_since",
                                  .message = base::Format("\"%s\" is after %s, the first day with CFE signed or "
                                                          "numbers annulled on record, whose report DGI must get: "
                                                          "make it %s or earlier",
                                                          c.since, c.first, c.first)}}));
    }
    auto p_now = l_->Profile(bg_);
    ASSERT_TRUE(p_now);
    EXPECT_EQ(p_now->reports_since, in_force);
  }

  // Numbers annulled on an earlier day count as that day's.
  cfe::Issuer p = emisor();
  p.reports_since = "2026-03-01";
  ASSERT_TRUE(l_->SetProfile(bg_, p, kNow));
  // Annulled with reports_since 2026-03-01, the numbers keep 2026-03-10. That is now the first day
  // on record, earlier than the CFE's.
  ASSERT_TRUE(l_->AnnulUnused(bg_, "90260000002", "2026-03-10", "closing", true, kNow));
  p.reports_since = "2026-03-11";
  auto st = l_->SetProfile(bg_, p, kNow);
  ASSERT_FALSE(st);
  // 2026-03-11 is after the annulment day, so it is refused, naming 2026-03-10.
  EXPECT_NE(st.error().message().find("is after 2026-03-10, the first day"), std::string::npos) << st.error().message();
  EXPECT_EQ(l_->Profile(bg_)->reports_since, "2026-03-01");
}

TEST_F(ProfileTest, AnnulUnusedAnnulsWhatAnExpiredCAELeft) {
  // 30 February is no day. The date is refused before the CAE is looked up, even without a
  // profile.
  auto badDate = l_->AnnulUnused(bg_, "90260000001", "2025-02-30", "expired", false, kNow);
  ASSERT_FALSE(badDate);
  EXPECT_EQ(badDate.error().message(), "annulment date \"2025-02-30\" must be AAAA-MM-DD");
  // The CAE lookup comes before the profile is read, so a ledger without a profile still reports
  // the unknown CAE.
  auto unknown = l_->AnnulUnused(bg_, "90260000001", "2025-03-01", "expired", false, kNow);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoSuchCAE));
  EXPECT_EQ(unknown.error().message(), "no such CAE on record: 90260000001");

  setProfile();
  add(cae("90260000001", 111, "A", 1, 500, "2026-12-31"));
  // On its expiry day the CAE is in force, so the annulment is refused without in_force.
  auto inForce = l_->AnnulUnused(bg_, "90260000001", "2026-12-31", "expired", false, kNow);
  ASSERT_FALSE(inForce);
  EXPECT_TRUE(base::Is(inForce.error(), ErrCAEInForce));
  EXPECT_EQ(inForce.error().message(), "CAE 90260000001 is still in force until 2026-12-31");

  add(cae("90260000002", 101, "A", 1, 50, "2026-02-27"));
  for (int n = 1; n <= 20; ++n) issue(101, "A", n);
  // Expired on 2026-02-27 with 1..20 issued, the remaining 21..50 are annulled: 30 numbers dated
  // on the given day.
  auto annulled = l_->AnnulUnused(bg_, "90260000002", "2026-03-01", "expired", false, kNow);
  ASSERT_TRUE(annulled) << annulled.error().message();
  EXPECT_EQ(*annulled, (Annulment{.CAE = cae("90260000002", 101, "A", 1, 50, "2026-02-27"), .First = 21, .Last = 50,
                                  .On = "2026-03-01"}));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM annulments WHERE annulled_on = '2026-03-01' AND reason = 'expired'"),
            30);
  EXPECT_EQ(count(db(), "SELECT MIN(number) FROM annulments"), 21);
  EXPECT_EQ(count(db(), "SELECT MAX(number) FROM annulments"), 50);

  // Used up to its end: nothing left, nothing recorded.
  auto nothing = l_->AnnulUnused(bg_, "90260000002", "2026-03-02", "expired", false, kNow);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(nothing->First, 0);
  EXPECT_EQ(nothing->Last, 0);
  EXPECT_EQ(nothing->On, "2026-03-02");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM annulments"), 30);

  // Asked to, it annuls a CAE still in force; a dry run records nothing.
  auto dry = l_->DryRun().AnnulUnused(bg_, "90260000001", "2026-03-01", "closing", true, kNow);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->First, 1);
  EXPECT_EQ(dry->Last, 500);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM annulments"), 30);
}

// DGI gets no report of a day before reports_since: numbers annulled
// earlier are dated on it, so that its first report carries them, and the
// CAE must have expired by then unless annulled in force.
TEST_F(ProfileTest, AnnulledBeforeTheFirstReportDayGoInItsReport) {
  // Each case is run against its own ledger, with one CAE 1..50 and no numbers used.
  struct Case {
    std::string name, since, date, expires;
    bool in_force;
    std::string on;  // the day the numbers are annulled on; "" when refused
  } cases[] = {
      {"no first report day", "", "2026-03-01", "2026-02-27", false, "2026-03-01"},
      {"before it", "2026-03-10", "2026-03-01", "2026-02-27", false, "2026-03-10"},
      {"on it", "2026-03-10", "2026-03-10", "2026-02-27", false, "2026-03-10"},
      {"after it", "2026-03-10", "2026-03-12", "2026-02-27", false, "2026-03-12"},
      {"in force today, expired by then", "2026-03-10", "2026-03-01", "2026-03-09", false, "2026-03-10"},
      {"in force on it", "2026-03-10", "2026-03-01", "2026-03-10", false, ""},
      {"in force, allowed", "2026-03-10", "2026-03-01", "2027-12-31", true, "2026-03-10"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file per case, so the same CAE id can be recorded each time.
    auto made = Create(at(base::Format("case-%d.sqlite", ++n)), "testing", kNow);
    ASSERT_TRUE(made) << made.error().message();
    cfe::Issuer p = emisor();
    p.reports_since = c.since;
    ASSERT_TRUE(made->SetProfile(bg_, p, kNow));
    ASSERT_TRUE(made->AddCAE(bg_, cae("90260000001", 101, "A", 1, 50, c.expires), kNow));

    auto annulled = made->AnnulUnused(bg_, "90260000001", c.date, "expired", c.in_force, kNow);
    sys::Database& book = LedgerAccess::db(*made);
    if (c.on.empty()) {
      ASSERT_FALSE(annulled);
      EXPECT_EQ(annulled.error().message(), "CAE 90260000001 is still in force until " + c.expires);
      EXPECT_EQ(count(book, "SELECT COUNT(*) FROM annulments"), 0);
      continue;
    }
    ASSERT_TRUE(annulled) << annulled.error().message();
    EXPECT_EQ(annulled->On, c.on);
    // All 50 numbers carry the day the case expects.
    EXPECT_EQ(count(book, "SELECT COUNT(*) FROM annulments WHERE annulled_on = '" + c.on + "'"), 50);
  }
}

// Adds profiles and images for checking whether the printed header fits beside a logo.
class LogoTest : public ProfileTest {
 protected:
  // A profile whose extra lines fit the header without a logo, but not
  // beside a wide one.
  static cfe::Issuer crowded() {
    cfe::Issuer p = emisor();
    p.name = "Comercial Ejemplo Sociedad Anónima";
    p.trade_name = "Ejemplo";
    p.appearance = {.address = "Sucursal Centro, Colonia 999",
                    .phone = "2900 0000",
                    .email = "ventas@ejemplo.com.uy",
                    .website = "https://www.ejemplo-de-empresa-con-nombre-largo.com.uy"};
    return p;
  }
  // Images of given pixel sizes: a wide one that crowds the header and a square one.
  const std::string wide_ = printout::testing::plainPNG(600, 100);
  const std::string square_ = printout::testing::plainPNG(200, 200);
};

TEST_F(LogoTest, SetLogoChecksTheHeaderOfTheProfileInForce) {
  // The logo is accepted before any profile is set, and its type and size are read from the image.
  auto first = l_->SetLogo(bg_, wide_, kNow);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ContentType, "image/png");
  EXPECT_EQ(first->Width, 600);
  EXPECT_EQ(first->Height, 100);

  // A profile that no longer fits beside the logo in force.
  auto refused = l_->SetProfile(bg_, crowded(), kNow);
  ASSERT_FALSE(refused);
  const cfe::ValidationError* v = cfe::AsValidationError(refused.error());
  ASSERT_NE(v, nullptr) << refused.error().message();
  ASSERT_EQ(v->problems.size(), 1u);
  EXPECT_EQ(v->problems[0].field, "appearance");
  EXPECT_TRUE(v->problems[0].message.starts_with("the emisor's identification does not fit the top of the printed CFE"))
      << v->problems[0].message;
  EXPECT_TRUE(base::Is(refused.error(), printout::ErrHeaderFull));

  ASSERT_TRUE(l_->RemoveLogo(bg_, kNow));
  // With the logo removed, the same profile fits.
  ASSERT_TRUE(l_->SetProfile(bg_, crowded(), kNow));
  auto tooWide = l_->SetLogo(bg_, wide_, kNow + std::chrono::seconds(1));
  ASSERT_FALSE(tooWide);
  // The wide logo is now refused against the crowded profile, and the print settings keep no logo.
  EXPECT_TRUE(base::Is(tooWide.error(), printout::ErrHeaderFull));
  auto settings = l_->PrintSettings(bg_);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->Logo, nullptr);

  auto bad = l_->SetLogo(bg_, "GIF89a", kNow);
  ASSERT_FALSE(bad);
  // Data that is not an image the printout accepts is refused as ErrLogoInvalid.
  EXPECT_TRUE(base::Is(bad.error(), printout::ErrLogoInvalid));
}

TEST_F(LogoTest, RemoveLogoAddsARowEachTime) {
  // Print settings need a profile.
  EXPECT_TRUE(base::Is(l_->PrintSettings(bg_).error(), ErrNoProfile));
  setProfile();
  auto set = l_->SetLogo(bg_, square_, kNow);
  ASSERT_TRUE(set) << set.error().message();
  auto in = logoInForce(bg_, db());
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->has_value());
  EXPECT_EQ((*in)->Image, square_);
  // The logo in force holds the exact image and its recording time.
  EXPECT_EQ((*in)->RecordedAt, kNow);
  auto settings = l_->PrintSettings(bg_);
  ASSERT_TRUE(settings);
  ASSERT_NE(settings->Logo, nullptr);
  EXPECT_EQ(settings->Logo->Width, 200);
  EXPECT_EQ(settings->RegimeEntry, "2012-06-01");

  ASSERT_TRUE(l_->RemoveLogo(bg_, kNow));
  ASSERT_TRUE(l_->RemoveLogo(bg_, kNow));
  // Each set and each removal adds a row: one set and two removals make 3.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM logos"), 3);
  settings = l_->PrintSettings(bg_);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Logo, nullptr);
  ASSERT_TRUE(l_->SetLogo(bg_, square_, kNow));
  settings = l_->PrintSettings(bg_);
  ASSERT_TRUE(settings);
  // A new set after removals brings a logo back into force.
  EXPECT_NE(settings->Logo, nullptr);
}

}  // namespace
}  // namespace tesk::ledger
