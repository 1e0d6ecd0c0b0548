// The fixture of the tests of issuing, drafts and previews: a testing ledger
// with the sample emisor's profile and a CAE of series A for the e-Ticket,
// the e-Factura and their notes, sales made from package cfe's samples, and
// the checks of a signed CFE by programs that share no code with the
// signer (xmllint against DGI's schema, xmlsec1). Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/testing/process.hpp"

namespace tesk::ledger {

// 2026-03-01 14:05:09.75 UTC, 11:05 in Montevideo.
inline const base::Time kSigned = cfe::samples::SignedAt();

// A signed CFE passes DGI's schema and xmlsec1's verification with the
// test certificate (the CFE carries none).
inline void expectValidAndVerified(const std::string& xml) {
  const cfe::samples::SchemaVerdict schema = cfe::samples::ValidateCFE(xml);
  EXPECT_EQ(schema.exit_status, 0) << ::testing::PrintToString(schema.complaints);
  const std::string pem = sign::testing::CertPEM(sign::testing::Own().Certificate());
  const auto verified =
      ::tesk::testing::RunCommand({"xmlsec1", "--verify", "--pubkey-cert-pem", pem, sign::testing::TempFile("cfe.xml", xml)});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

class IssuingTest : public OpenLedgerTest {
 protected:
  void SetUp() override {
    OpenLedgerTest::SetUp();
    profile_ = cfe::samples::Emisor();
    profile_.caes.clear();
    profile_.regime_entry = "2026-01-01";
    profile_.verification_url = "https://www.example.uy/verificar";
    ASSERT_TRUE(l_->SetProfile(bg_, profile_, kSigned));
    int i = 0;
    for (cfe::Type t : {cfe::ETicket, cfe::ETicketCreditNote, cfe::EFactura, cfe::EFacturaCreditNote,
                        cfe::EFacturaDebitNote}) {
      const cfe::CAE cae{.id = base::Format("9026000000%d", ++i), .type = t, .series = "A", .from = 1,
                         .to = 100000, .expires = "2027-12-31"};
      auto added = l_->AddCAE(bg_, cae, kSigned);
      ASSERT_TRUE(added) << added.error().message();
    }
  }

  // The sample cash e-Ticket of 2026-03-01, unnumbered.
  static cfe::Document ticket() {
    cfe::Document d = cfe::samples::Ticket();
    d.series.clear();
    d.number = 0;
    return d;
  }
  // An e-Factura in pesos to a RUT of one exempt line of `payable`.
  static cfe::Document invoice(const std::string& payable) {
    cfe::Document d = ticket();
    d.type = cfe::EFactura;
    d.receiver = cfe::samples::RUT();
    d.items = {cfe::samples::Line("Servicio", "1", payable, "exempt")};
    return d;
  }
  // A credit note of `payable` naming `refs`.
  static cfe::Document creditNote(const std::string& payable, std::vector<cfe::Reference> refs) {
    cfe::Document d = invoice(payable);
    d.type = cfe::EFacturaCreditNote;
    d.references = std::move(refs);
    return d;
  }
  // A reference to e-Factura A-`number`.
  static cfe::Reference reference(int64_t number, std::optional<base::Decimal> amount = std::nullopt) {
    return {.type = cfe::EFactura, .series = "A", .number = number, .amount = std::move(amount),
            .reason = "Devolución"};
  }

  static IssueRequest request(const cfe::Document& sale, const std::string& key = "", base::Time at = kSigned) {
    return IssueRequest{.Sale = sale, .Key = key, .Credentials = sign::testing::Own(), .SignedAt = at};
  }
  base::Result<Issued> issue(const cfe::Document& sale, const std::string& key = "", base::Time at = kSigned) {
    return l_->Issue(bg_, request(sale, key, at));
  }

  cfe::Issuer profile_;
};

}  // namespace tesk::ledger
