/*
 * Tests the recipient rule in both environments, including its empty cases, and the attachment
 * names and the size limit right at its edge.
 */
#include "internal/monthly/mail_names.hpp"

#include <gtest/gtest.h>

namespace tesk::monthly {
namespace {

TEST(MailNamesTest, AddresseesNeverReachTheAccountantFromATestingLedger) {
  cfe::Issuer p;
  p.testing_mail_to = {"pruebas@example.com"};
  EXPECT_TRUE(Addressees(p, true).empty());  // nobody named: nobody, in either environment
  EXPECT_TRUE(Addressees(p, false).empty());
  p.monthly_mail.to = {"contador@example.com", "socio@example.com"};
  EXPECT_EQ(Addressees(p, true), p.monthly_mail.to);
  EXPECT_EQ(Addressees(p, false), std::vector<std::string>{"pruebas@example.com"});
  // Here monthly_mail.to is still set, yet a testing ledger with an empty testing_mail_to mails
  // nobody.
  p.testing_mail_to.clear();
  EXPECT_TRUE(Addressees(p, false).empty());
}

TEST(MailNamesTest, NamesAndTheSizeLimit) {
  EXPECT_EQ(SpreadsheetName("210000000019", "2026-10"), "resumen-210000000019-2026-10.xlsx");
  EXPECT_EQ(PDFsName("210000000019", "2026-10"), "comprobantes-210000000019-2026-10.zip");
  // 307200 + (10485760 − 307200) equals the limit exactly, so it fits; the next check adds one
  // byte and fails.
  EXPECT_TRUE(PDFsFit(307200, 10485760 - 307200));
  EXPECT_FALSE(PDFsFit(307200, 10485760 - 307200 + 1));
  EXPECT_TRUE(PDFsFit(0, 0));
}

}  // namespace
}  // namespace tesk::monthly
