// The ledger's test support (library tesk_ledger_testing), for this
// package's tests and the tests and benchmarks of packages that read a
// ledger: access to a handle's write transaction and connection, rows put
// straight into the fiscal tables that the reads of issued CFE, sobres and
// verdicts look at, without issuing, signing or talking to DGI; a fixture
// with a temporary directory, and ledger files made at an older schema
// version. Never linked into a program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::ledger {

// Reaches what a Ledger keeps private.
struct LedgerAccess {
  static base::Status write(const Ledger& l, const base::Context& ctx, const sys::TxFn& fn) {
    return l.write(ctx, fn);
  }
  static sys::Database& db(const Ledger& l) { return l.db(); }
};

namespace testing {

// One row of cfes. Fields left empty get a plausible value.
struct CFERow {
  cfe::Type Type = cfe::ETicket;
  std::string Series = "A";
  int64_t Number = 1;
  // The CAE it was numbered from. Empty: the CAE on record of its type and
  // series whose range holds the number, or else a CAE of that one number
  // made for it (id 8 and ten digits, expiring 9999-12-31), which the
  // profile then lists: record real CAEs before CFE that should use them.
  std::string CAEID;
  std::string Key;         // empty: NULL
  std::string SaleSHA256;  // empty: 64 zeros
  std::string IssueDate;   // empty: the signing day
  base::Time SignedAt = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);
  int64_t BranchCode = 1;
  cfe::Totals Totals;
  bool OverUI = false;
  bool MustSend = false;
  std::string XML = "<CFE/>";
  std::string Adenda, EmisorAdenda, Language;  // empty: NULL
  std::string ReceptorDocument, ReceptorName, ReceptorNameKey;  // empty: NULL
  // The receptor's RUC; unset: read from XML as issuing reads it (NULL when
  // XML does not read as a CFE); empty: NULL.
  std::optional<std::string> ReceptorRUC;
  std::string ReceptorSignedName, ReceptorSignedDocument;       // empty: NULL
};

// Inserts `row` (signed_on is its signing day in Montevideo); gives its id.
base::Result<int64_t> InsertCFE(const Ledger& l, const CFERow& row);
// Inserts `rows` in one transaction; gives their ids in order.
base::Result<std::vector<int64_t>> InsertCFEs(const Ledger& l, const std::vector<CFERow>& rows);

// A sobre to DGI carrying `cfe_ids` in that order; gives its id.
base::Result<int64_t> InsertEnvelope(const Ledger& l, const std::vector<int64_t>& cfe_ids,
                                     base::Time at = base::FromCivil(2026, 3, 2, 16, 0, 0, 0, 0));

// Records `profile` as the latest version at `at`, as it stands: no check,
// as a profile recorded before a rule it breaks came in.
base::Status InsertProfile(const Ledger& l, const cfe::Issuer& profile, base::Time at);

// DGI's receipt of sobre `envelope_id`: "AS" or "BS".
base::Status InsertEnvelopeReceipt(const Ledger& l, int64_t envelope_id, std::string_view status,
                                   base::Time at = base::FromCivil(2026, 3, 2, 16, 1, 0, 0, 0));

// DGI's verdict on CFE `cfe_id` from sobre `envelope_id` ("AE", "BE", ...),
// with its reasons.
base::Status InsertVerdict(const Ledger& l, int64_t cfe_id, int64_t envelope_id, std::string_view status,
                           const std::vector<Rejection>& reasons = {},
                           base::Time at = base::FromCivil(2026, 3, 2, 17, 0, 0, 0, 0));

// A sobre received from `issuerRUC` with its number `issuerID`, stored
// with `status` ("AS" or "BS"), come by `channel` ("ws" or "mail") from the
// address `senderMail`, with no CFE; gives its id.
base::Result<int64_t> InsertReceivedEnvelope(const Ledger& l, std::string_view issuerRUC, int64_t issuerID,
                                             std::string_view status, std::string_view channel,
                                             std::string_view senderMail);

// A sobre of one e-Factura, A-`number` of 122.00 pesos, from the emisor of
// RUC `issuerRUC` to the sample emisor (RUC 219999990016), received by
// mail at `at` and left unanswered; its ACKSobre is signed with
// sign::testing::Own().
base::Status ReceiveFactura(const Ledger& l, std::string_view issuerRUC, int64_t number, base::Time at);

// A row holding a real signed CFE: `sale` built for `emisor` at
// `signed_at` and signed with sign::testing::Own(), with the totals and the
// over-UI flag the build gives, its type, series and number, its
// receptor's columns as issuing fills them, and MustSend set. When the emisor lists no CAE, it is built under one of the sale's
// type and series that holds every number. Build and signing failures are
// returned.
base::Result<CFERow> SignedRow(const cfe::Issuer& emisor, const cfe::Document& sale, base::Time signed_at);

// Sets the sample emisor of package cfe (cfe::samples::Emisor, RUC
// 219999990016) as the profile at `now`, with CAEs of e-Ticket and of
// e-Factura, series A, 1 to 10,000, expiring 2027-12-31.
base::Status SetSampleEmisor(const Ledger& l, base::Time now);

// `count` sobres to the receptor of RUC 210000000019 queued in the outbox
// at `at` (empty: what is said of them needs no more), and the receptor's
// rejection of each recorded at `at` under "exchange" as its alert
// receptor_envelope_rejected, whose notice says "rechazó el sobre <id>.";
// gives their ids.
base::Result<std::vector<int64_t>> RejectedSobres(const Ledger& l, int count, base::Time at);

// The receptor's ACKSobre "AS" about outbox sobre `id`, received by mail at
// `at`, settling the sobre's receptor_envelope_rejected.
base::Status SettleSobre(const Ledger& l, int64_t id, base::Time at);

}  // namespace testing
}  // namespace tesk::ledger

namespace tesk::ledger {

class LedgerDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  std::string at(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }

  // An empty file, or one holding `content`.
  std::string touch(const std::string& name, const std::string& content = "") const {
    const std::string path = at(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }

  // A database file at schema version `version`, as an older program left it.
  sys::Database atVersion(const std::string& name, int version) const {
    const std::string path = touch(name);
    auto db = sys::Database::Open(path);
    EXPECT_TRUE(db.has_value());
    sys::Schema old = schema();
    old.scripts.resize(static_cast<size_t>(version) + 1);
    auto st = sys::Migrate(*db, old);
    EXPECT_TRUE(st) << st.error().message();
    return std::move(*db);
  }

  ::tesk::testing::TempDir tmp_{"tesk-ledger-"};
  std::string dir_;
  base::Context bg_ = base::Context::Background();
};

// A fixture with one new testing ledger open in l_, created at 2026-03-01
// 12:30 UTC.
class OpenLedgerTest : public LedgerDirTest {
 protected:
  void SetUp() override {
    LedgerDirTest::SetUp();
    auto made = Create(at("ledger.sqlite"), "testing", base::FromCivil(2026, 3, 1, 12, 30, 0, 0, 0));
    ASSERT_TRUE(made) << made.error().message();
    l_ = std::make_unique<Ledger>(std::move(*made));
  }
  void TearDown() override {
    l_.reset();
    LedgerDirTest::TearDown();
  }

  sys::Database& db() { return LedgerAccess::db(*l_); }

  std::unique_ptr<Ledger> l_;
};

// OpenLedgerTest with the sample emisor set at 2026-03-01 12:30 UTC (see
// testing::SetSampleEmisor).
class SampleEmisorTest : public OpenLedgerTest {
 protected:
  void SetUp() override {
    OpenLedgerTest::SetUp();
    auto st = testing::SetSampleEmisor(*l_, base::FromCivil(2026, 3, 1, 12, 30, 0, 0, 0));
    ASSERT_TRUE(st) << st.error().message();
  }
};

// The value of a one-column, one-row query.
inline int64_t count(sys::Querier& q, const std::string& sql) {
  int64_t n = -1;
  auto st = q.QueryRow(base::Context::Background(), sql).Scan(n);
  EXPECT_TRUE(st) << sql << ": " << st.error().message();
  return n;
}

}  // namespace tesk::ledger
