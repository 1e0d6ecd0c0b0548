/*
 * Exercises the billing database against real files. Each test gets a fresh database in its own
 * temporary directory from SetUp, writes through DB, and reads back either through DB or with the
 * sqlite3 command-line tool, which sees the file apart from the handle. The cases cover opening
 * and refusing files, first-value-wins emisor facts, the single current card, recording and
 * settling attempts, the told-stamp trial, account grouping, invoices and milestones.
 */
#include "internal/billingdb/billingdb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/billingdb/testing.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::billingdb {
namespace {

using tesk::testing::ReadFile;
using tesk::testing::RunCommand;
using tesk::testing::TempDir;
using testing::InsertCard;
using testing::SampleCard;

const base::Context bg = base::Context::Background();
// kNow carries 789 ms so the tests can show stamps floored to the second: it is stored as
// 12:34:56.
const base::Time kNow = base::FromCivil(2026, 11, 15, 12, 34, 56, 789'000'000, 0);

// What the sqlite3 tool prints for `sql` on the file at `path`.
std::string sqlite3(const std::string& path, const std::string& sql) {
  // stdout and stderr are joined so tests can match both query output and error text such as a
  // UNIQUE failure.
  auto ran = RunCommand({"sqlite3", path, sql});
  return ran.out + ran.err;
}

class BillingDBTest : public ::testing::Test {
 protected:
  // Each test has a new path, so Open creates the file here and every test starts from an empty
  // database.
  void SetUp() override {
    auto opened = Open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
  }
  // Attempt `number` of RUC 211111110015's month `start` on `card`.
  Attempt attempt(int64_t card, std::string start, int64_t number) {
    Attempt a;
    a.Number = number;
    // The order id comes from billing::OrderID, so tests can rebuild it from RUC, month and number
    // when settling.
    a.OrderID = billing::OrderID("211111110015", start, number);
    a.RUC = "211111110015";
    a.PeriodStart = start;
    // Two decimals here; one test overrides this to show the stored value padded.
    a.Amount = base::Decimal::MustParse("1218.78");
    a.CardID = card;
    a.StartedBy = "run";
    return a;
  }
  int64_t card() {
    // A failed insert is reported as a failure, but the helper returns id 0 so the test still
    // reaches its own assertions.
    auto id = InsertCard(*db_, SampleCard("211111110015"));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  TempDir dir_{"tesk-billingdb-"};
  std::string path_ = dir_.Join("billing.sqlite");
  std::optional<DB> db_;
};

TEST_F(BillingDBTest, OpenMakesAnOwnerOnlyFileAtVersion1) {
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // user_version 1 is the schema version and application_id marks the kind of file. wal is the
  // journal mode, whose -wal file TryTold's test measures.
  EXPECT_EQ(sqlite3(path_, "PRAGMA user_version; PRAGMA application_id; PRAGMA journal_mode;"),
            base::Format("1\n%d\nwal\n", sys::BillingID));
  // Opening it again keeps what it holds.
  ASSERT_TRUE(db_->NoteFirstIssued(bg, "211111110015", "2026-11-15"));
  // Closed before reopening, so the second Open is a new connection that sees only what was
  // committed.
  ASSERT_TRUE(db_->Close());
  auto again = Open(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->EmisorOf(bg, "211111110015")->FirstIssued, "2026-11-15");
  // An empty file is a new database too.
  tesk::testing::WriteFile(dir_.Join("empty.sqlite"), "");
  // A zero-byte file is accepted and initialised like a missing one.
  EXPECT_TRUE(Open(dir_.Join("empty.sqlite")));
}

TEST_F(BillingDBTest, OpenRefusesWhatIsNotItsFile) {
  // Files refused whole, each left byte for byte as it was.
  const std::string newer = dir_.Join("newer.sqlite");
  // Made a real billing database first and then bumped to version 2, so only the version causes
  // the refusal.
  ASSERT_TRUE(Open(newer));
  sqlite3(newer, "PRAGMA user_version = 2;");
  const std::string ledger = dir_.Join("ledger.sqlite");
  // Same version as a billing file but another kind's application_id.
  sqlite3(ledger, base::Format("CREATE TABLE profiles (x); PRAGMA user_version = 1; PRAGMA application_id = %d;",
                               sys::LedgerID));
  const std::string stranger = dir_.Join("stranger.sqlite");
  // No application id, but a table holding data that must be neither claimed nor altered.
  sqlite3(stranger, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me');");
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {newer, "billing database has schema version 2, newer than this program's 1; update tesk"},
      {ledger, ledger + " is not a tesk billing database"},
      {stranger, stranger + " is not a tesk billing database"},
  };
  for (const Case& c : cases) {
    // The raw bytes before and after each refused Open must be identical.
    const std::string before = ReadFile(c.path);
    auto opened = Open(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_EQ(ReadFile(c.path), before) << c.path;
  }

  // Paths refused before anything is touched.
  for (std::string bad : {dir_.Join("a?mode=ro.sqlite"), dir_.Join("b#x.sqlite")}) {
    auto opened = Open(bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "billing database path " + base::Quote(bad) + " must not contain ? or #");
    // Nothing is created for a refused path.
    EXPECT_FALSE(*sys::Exists(bad));
  }
  auto missing = Open("/missing/dir/billing.sqlite");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoDirectory));
  EXPECT_EQ(missing.error().message(), "the billing database's directory does not exist: /missing/dir");
  // A regular file in place of the parent directory also counts as ErrNoDirectory.
  tesk::testing::WriteFile(dir_.Join("file"), "");
  missing = Open(dir_.Join("file/billing.sqlite"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoDirectory));
}

TEST_F(BillingDBTest, EmisorFactsKeepTheFirstValue) {
  // An unknown RUC reads back with its RUC and empty facts, not an error.
  auto unseen = db_->EmisorOf(bg, "219999830019");
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->RUC, "219999830019");
  EXPECT_EQ(unseen->FirstIssued, "");
  EXPECT_EQ(unseen->CertificateRemovedAt, base::Time{});

  // February 30 has the right shape but is not a real date, so it is refused.
  auto bad = db_->NoteFirstIssued(bg, "211111110015", "2026-02-30");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "billing: \"2026-02-30\" is not a day");
  ASSERT_TRUE(db_->NoteFirstIssued(bg, "211111110015", "2026-11-15"));
  // Succeeds but is ignored: Cancel's answer below still shows 2026-11-15.
  ASSERT_TRUE(db_->NoteFirstIssued(bg, "211111110015", "2026-12-01"));

  // A dry run answers the arguments and stores nothing.
  auto dry = db_->DryRun().Cancel(bg, "211111110015", "2027-01-10", "operator:ana", "dry");
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->CancelledOn, "2027-01-10");
  EXPECT_EQ(db_->EmisorOf(bg, "211111110015")->CancelledOn, "");

  auto first = db_->Cancel(bg, "211111110015", "2027-01-10", "operator:ana", "se muda");
  ASSERT_TRUE(first);
  // The second cancellation succeeds and returns the first one's day, operator and note.
  auto second = db_->Cancel(bg, "211111110015", "2027-02-01", "operator:luis", "otra vez");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->FirstIssued, "2026-11-15");
  EXPECT_EQ(second->CancelledOn, "2027-01-10");
  EXPECT_EQ(second->CancelledBy, "operator:ana");
  EXPECT_EQ(second->CancelNote, "se muda");
  // A day that is not in year-month-day form is refused.
  EXPECT_FALSE(db_->Cancel(bg, "211111110015", "10/01/2027", "operator:ana", ""));

  // A later removal of the certificate overwrites the earlier one.
  ASSERT_TRUE(db_->RecordCertificateRemoved(bg, "219999830019", "operator:ana", kNow));
  ASSERT_TRUE(db_->RecordCertificateRemoved(bg, "219999830019", "operator:luis", kNow + std::chrono::hours(1)));
  auto removed = db_->EmisorOf(bg, "219999830019");
  EXPECT_EQ(removed->CertificateRemovedBy, "operator:luis");
  // The removal one hour later wins, with kNow's milliseconds dropped.
  EXPECT_EQ(removed->CertificateRemovedAt, base::FromCivil(2026, 11, 15, 13, 34, 56, 0, 0));

  // Both RUCs, in RUC order, each given its row by its first write.
  EXPECT_EQ(*db_->Emisores(bg), (std::vector<std::string>{"211111110015", "219999830019"}));
}

TEST_F(BillingDBTest, CardsAndTheOneCurrentCard) {
  // Inserted with a third argument under which it is not current, as the not-found below shows;
  // CardByID still finds it by id.
  const int64_t old_id = *InsertCard(*db_, SampleCard("211111110015"), "2026-11-20T10:00:00Z");
  auto none = db_->CurrentCard(bg, "211111110015");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
  EXPECT_EQ(none.error().message(), "not on record in the billing database: no card for 211111110015");
  const int64_t id = card();
  auto current = db_->CurrentCard(bg, "211111110015");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ID, id);
  EXPECT_EQ(current->Token, "card-token-secret-0001");
  // The sample card's SavedAt comes back as stored.
  EXPECT_EQ(current->SavedAt, base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0));
  EXPECT_EQ(db_->CardByID(bg, old_id)->ID, old_id);
  auto missing = db_->CardByID(bg, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not on record in the billing database: card 99");

  // The index lets no emisor have two current cards, whoever writes them.
  ASSERT_TRUE(db_->Close());
  EXPECT_NE(sqlite3(path_,
                    "INSERT INTO cards (ruc, token, brand, last4, expiry_month, expiry_year, email, saved_at, saved_by) "
                    "VALUES ('211111110015', 't2', 'MC', '2222', 1, 2031, 'x@example.com', '2026-12-01T00:00:00Z', "
                    "'x@example.com');")
                .find("UNIQUE constraint failed: cards.ruc"),
            std::string::npos);
  // Still two rows: the second current card was refused.
  EXPECT_EQ(sqlite3(path_, "SELECT count(*) FROM cards;"), "2\n");
}

TEST_F(BillingDBTest, StartAttemptRecordsItUnknownOnce) {
  const int64_t id = card();
  Attempt a = attempt(id, "2026-11-15", 1);
  // One decimal in, to check that it is stored padded to two.
  a.Amount = base::Decimal::MustParse("1218.7");
  ASSERT_TRUE(db_->StartAttempt(bg, a, kNow));
  auto stored = db_->AttemptByOrder(bg, a.OrderID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Status, "unknown");
  EXPECT_EQ(stored->Amount.Literal(), "1218.70");
  // started_at is kNow floored to the second, and settled_at is still unset.
  EXPECT_EQ(stored->StartedAt, base::FromCivil(2026, 11, 15, 12, 34, 56, 0, 0));
  EXPECT_EQ(stored->SettledAt, base::Time{});
  // StartAttempt created the emisor row on its way.
  EXPECT_EQ(*db_->Emisores(bg), std::vector<std::string>{"211111110015"});

  // same_order reuses the order id under another month, and same_number reuses the month and
  // number under a new order id. Both are ErrDuplicate naming their own order id.
  Attempt same_order = attempt(id, "2026-12-15", 2);
  same_order.OrderID = a.OrderID;
  Attempt same_number = attempt(id, "2026-11-15", 1);
  same_number.OrderID = "tesk-other";
  for (const Attempt& dup : {same_order, same_number}) {
    auto st = db_->StartAttempt(bg, dup, kNow);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrDuplicate));
    EXPECT_EQ(st.error().message(), "the attempt is on record already: " + dup.OrderID);
  }
  // No card has id+1, so the foreign key fails, and the error is not reported as a duplicate.
  auto no_card = db_->StartAttempt(bg, attempt(id + 1, "2026-11-15", 2), kNow);
  ASSERT_FALSE(no_card);
  EXPECT_FALSE(base::Is(no_card.error(), ErrDuplicate));
  EXPECT_TRUE(sys::IsConstraintViolation(no_card.error()));
  EXPECT_EQ(db_->Attempts(bg, "211111110015")->size(), 1u);

  // The dry-run twin runs the write and keeps nothing; a cancelled command
  // writes nothing either.
  ASSERT_TRUE(db_->DryRun().StartAttempt(bg, attempt(id, "2026-11-15", 2), kNow));
  // A context cancelled before the call makes the write fail with ErrCanceled.
  const base::Context cancelled = bg.WithCancel();
  cancelled.Cancel();
  auto stopped = db_->StartAttempt(cancelled, attempt(id, "2026-11-15", 2), kNow);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled));
  // Still the single attempt: neither the dry run nor the cancelled call stored one.
  EXPECT_EQ(db_->Attempts(bg, "211111110015")->size(), 1u);
}

TEST_F(BillingDBTest, SettleAttemptNeverChangesAPaidOne) {
  const int64_t id = card();
  const Attempt a = attempt(id, "2026-11-15", 1);
  ASSERT_TRUE(db_->StartAttempt(bg, a, kNow));
  const auto at = [&](int minutes) { return kNow + std::chrono::minutes(minutes); };
  const auto settled = [&] { return *db_->AttemptByOrder(bg, a.OrderID); };

  // pending is not final, so settled_at stays NULL, checked in the file itself.
  ASSERT_TRUE(db_->SettleAttempt(bg, a.OrderID, "pending", "pay-1", "waiting", at(1)));
  EXPECT_EQ(settled().Status, "pending");
  EXPECT_EQ(settled().SettledAt, base::Time{});
  EXPECT_EQ(sqlite3(path_, "SELECT settled_at IS NULL FROM attempts;"), "1\n");

  // The first final status sets settled_at to at(2) floored to the second.
  ASSERT_TRUE(db_->SettleAttempt(bg, a.OrderID, "declined", "", "REJECTED", at(2)));
  EXPECT_EQ(settled().PaymentID, "pay-1");  // an empty id keeps the stored one
  EXPECT_EQ(settled().Detail, "REJECTED");
  const base::Time first_final = settled().SettledAt;
  EXPECT_EQ(first_final, std::chrono::floor<std::chrono::seconds>(at(2)));

  // Becoming paid takes the new payment id but keeps the first settled time.
  ASSERT_TRUE(db_->SettleAttempt(bg, a.OrderID, "paid", "pay-2", "", at(3)));
  EXPECT_EQ(settled().Status, "paid");
  EXPECT_EQ(settled().PaymentID, "pay-2");
  EXPECT_EQ(settled().Detail, "");  // an empty detail clears it
  EXPECT_EQ(settled().SettledAt, first_final);

  // The paid attempt is left alone, yet the call succeeds.
  ASSERT_TRUE(db_->SettleAttempt(bg, a.OrderID, "declined", "pay-3", "late", at(4)));
  EXPECT_EQ(settled().Status, "paid");
  EXPECT_EQ(settled().PaymentID, "pay-2");

  auto missing = db_->SettleAttempt(bg, "tesk-nope", "paid", "", "", at(5));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not on record in the billing database: order tesk-nope");
  EXPECT_EQ(db_->AttemptByOrder(bg, "tesk-nope").error().message(),
            "not on record in the billing database: order tesk-nope");

  ASSERT_TRUE(db_->MarkTold(bg, a.OrderID, at(6)));
  EXPECT_EQ(settled().ToldAt, std::chrono::floor<std::chrono::seconds>(at(6)));
  // MarkTold does not check that the order exists, so an unknown one succeeds and changes nothing.
  EXPECT_TRUE(db_->MarkTold(bg, "tesk-nope", at(6)));
}

// The trial of a told stamp writes to the file, as the stamp would, and
// leaves the row as it was: untold stays untold, a stamp stays.
TEST_F(BillingDBTest, TryToldWritesAndKeepsTheRow) {
  const Attempt a = attempt(card(), "2026-11-15", 1);
  ASSERT_TRUE(db_->StartAttempt(bg, a, kNow));
  // The WAL file grows only when a transaction writes pages, so its size shows whether TryTold
  // reached the disk.
  const auto walSize = [&] { return std::filesystem::file_size(path_ + "-wal"); };
  // First with told_at NULL, then set to kNow, which makes TryTold choose a trial stamp one second
  // later.
  for (const bool told : {false, true}) {
    SCOPED_TRACE(told ? "told" : "untold");
    if (told) {
      ASSERT_TRUE(db_->MarkTold(bg, a.OrderID, kNow));
    }
    // The checkpoint moves the WAL into the main file and empties it, so any later growth comes
    // from TryTold.
    const std::string before = sqlite3(path_, "PRAGMA wal_checkpoint(TRUNCATE); SELECT told_at FROM attempts;");
    ASSERT_EQ(walSize(), 0u);
    ASSERT_TRUE(db_->TryTold(bg, a.OrderID, kNow));
    EXPECT_GT(walSize(), 0u) << "nothing was written";
    // After another checkpoint, told_at reads the same as before.
    EXPECT_EQ(sqlite3(path_, "PRAGMA wal_checkpoint(TRUNCATE); SELECT told_at FROM attempts;"), before);
  }
  auto missing = db_->TryTold(bg, "tesk-nope", kNow);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().message();
}

TEST_F(BillingDBTest, AccountGroupsAttemptsByMonth) {
  const int64_t id = card();
  ASSERT_TRUE(db_->NoteFirstIssued(bg, "211111110015", "2026-11-15"));
  // Inserted out of order to show that Account receives them sorted by month and number.
  for (auto [start, number] : {std::pair{"2026-12-15", 1}, {"2026-11-15", 2}, {"2026-11-15", 1}}) {
    ASSERT_TRUE(db_->StartAttempt(bg, attempt(id, start, number), kNow));
  }
  ASSERT_TRUE(db_->SettleAttempt(bg, billing::OrderID("211111110015", "2026-11-15", 1), "declined", "", "", kNow));
  ASSERT_TRUE(db_->SettleAttempt(bg, billing::OrderID("211111110015", "2026-11-15", 2), "paid", "p2", "", kNow));
  auto a = db_->Account(bg, "211111110015");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->FirstIssued, "2026-11-15");
  EXPECT_TRUE(a->HasCard);
  ASSERT_EQ(a->Charges.size(), 2u);
  EXPECT_EQ(a->Charges[0].Start, "2026-11-15");
  ASSERT_EQ(a->Charges[0].Attempts.size(), 2u);
  EXPECT_EQ(a->Charges[0].Attempts[0].Number, 1);
  EXPECT_EQ(a->Charges[0].Attempts[1].PaymentID, "p2");
  // Paid because one of its attempts was settled paid.
  EXPECT_TRUE(a->Charges[0].Paid());
  EXPECT_EQ(a->Charges[1].Start, "2026-12-15");

  // The paid month is uninvoiced until its invoice is issued.
  auto open = db_->Uninvoiced(bg);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Number, 2);
  EXPECT_EQ(db_->Uninvoiced(bg, "211111110015")->size(), 1u);
  EXPECT_TRUE(db_->Uninvoiced(bg, "219999830019")->empty());
  // Preparing an invoice is not enough; only an issued one takes the month off the list.
  ASSERT_TRUE(db_->PrepareInvoice(bg, "211111110015", "2026-11-15", "k", "{}", kNow));
  EXPECT_EQ(db_->Uninvoiced(bg)->size(), 1u);
  ASSERT_TRUE(db_->RecordInvoiceIssued(bg, "211111110015", "2026-11-15", 111, "A", 7, kNow));
  EXPECT_TRUE(db_->Uninvoiced(bg)->empty());

  // A RUC with no row, card or attempts still gets an empty account.
  auto stranger = db_->Account(bg, "219999830019");
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->HasCard);
  EXPECT_TRUE(stranger->Charges.empty());
}

TEST_F(BillingDBTest, InvoicesKeepTheirFirstSaleAndIssueOnce) {
  const base::Time later = kNow + std::chrono::hours(1);
  auto first = db_->PrepareInvoice(bg, "211111110015", "2026-11-15", "billing-211111110015-2026-11-15",
                                   R"({"n":1})", kNow);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->Issued());
  // The dry run answers with its arguments, key included, not with the stored row.
  auto dry = db_->DryRun().PrepareInvoice(bg, "211111110015", "2026-11-15", "k3", "{}", later);
  EXPECT_EQ(dry->Key, "k3");
  // The retry's key and sale are ignored; only tried_at moves, to the later time floored to the
  // second.
  auto second = db_->PrepareInvoice(bg, "211111110015", "2026-11-15", "other-key", R"({"n":2})", later);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Key, "billing-211111110015-2026-11-15");
  EXPECT_EQ(second->Sale, R"({"n":1})");
  EXPECT_EQ(second->TriedAt, std::chrono::floor<std::chrono::seconds>(later));

  ASSERT_TRUE(db_->RecordInvoiceFailure(bg, "211111110015", "2026-11-15", "no CAE"));
  EXPECT_EQ((*db_->Invoices(bg, "211111110015"))[0].LastError, "no CAE");
  // Issuing also clears the last error.
  ASSERT_TRUE(db_->RecordInvoiceIssued(bg, "211111110015", "2026-11-15", 111, "A", 1043, kNow));
  // After issue, a failure is ignored and a second issue changes nothing; both calls succeed.
  ASSERT_TRUE(db_->RecordInvoiceFailure(bg, "211111110015", "2026-11-15", "late"));
  ASSERT_TRUE(db_->RecordInvoiceIssued(bg, "211111110015", "2026-11-15", 101, "B", 1, later));
  auto issued = db_->Invoices(bg, "211111110015");
  ASSERT_EQ(issued->size(), 1u);
  const Invoice& i = (*issued)[0];
  EXPECT_TRUE(i.Issued());
  EXPECT_EQ(i.Type, 111);
  EXPECT_EQ(i.Series, "A");
  EXPECT_EQ(i.Number, 1043);
  EXPECT_EQ(i.LastError, "");
  EXPECT_EQ(i.IssuedAt, std::chrono::floor<std::chrono::seconds>(kNow));
}

TEST_F(BillingDBTest, MilestonesOfEmisoresThatHadACard) {
  Card early = SampleCard("211111110015");
  // Saved earlier than the sample card and then replaced, so it sets the first-card time but is
  // not current.
  early.SavedAt = base::FromCivil(2026, 10, 1, 0, 0, 0, 0, 0);
  const int64_t id = *InsertCard(*db_, early, "2026-11-01T00:00:00Z");
  ASSERT_TRUE(InsertCard(*db_, SampleCard("211111110015")));
  // This emisor's only card is replaced, so HasCard is false for it.
  ASSERT_TRUE(InsertCard(*db_, SampleCard("219999830019"), "2026-11-01T00:00:00Z"));
  ASSERT_TRUE(db_->StartAttempt(bg, attempt(id, "2026-11-15", 1), kNow));
  ASSERT_TRUE(db_->SettleAttempt(bg, billing::OrderID("211111110015", "2026-11-15", 1), "paid", "p", "",
                                 kNow + std::chrono::minutes(1)));
  // Has only an emisor row, so it is left out of the milestones.
  ASSERT_TRUE(db_->NoteFirstIssued(bg, "210000000019", "2026-11-15"));  // never had a card
  auto all = db_->AllMilestones(bg);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].RUC, "211111110015");
  EXPECT_EQ((*all)[0].FirstCardAt, early.SavedAt);
  EXPECT_TRUE((*all)[0].HasCard);
  // The paid attempt settled at kNow plus one minute, floored to 12:35:56.
  EXPECT_EQ((*all)[0].FirstPaidAt, base::FromCivil(2026, 11, 15, 12, 35, 56, 0, 0));
  EXPECT_EQ((*all)[1].RUC, "219999830019");
  EXPECT_FALSE((*all)[1].HasCard);
  EXPECT_EQ((*all)[1].FirstPaidAt, base::Time{});
}

}  // namespace
}  // namespace tesk::billingdb
