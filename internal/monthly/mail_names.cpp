/*
 * Derives the monthly mail's recipients from an issuer profile, names its two attachments from a
 * RUC and a month, and checks whether both attachments fit in one mail.
 */
#include "internal/monthly/mail_names.hpp"

#include "internal/base/format.hpp"

namespace tesk::monthly {

std::vector<std::string> Addressees(const cfe::Issuer& profile, bool production) {
  // This is checked before the environment, so with no one named even a testing ledger mails
  // nobody, whatever testing_mail_to holds.
  if (profile.monthly_mail.to.empty()) return {};
  return production ? profile.monthly_mail.to : profile.testing_mail_to;
}

std::string SpreadsheetName(std::string_view ruc, std::string_view month) {
  return base::Format("resumen-%s-%s.xlsx", ruc, month);
}

std::string PDFsName(std::string_view ruc, std::string_view month) {
  return base::Format("comprobantes-%s-%s.zip", ruc, month);
}

bool PDFsFit(int64_t workbook_bytes, int64_t archive_bytes) {
  return workbook_bytes + archive_bytes <= MaxAttachmentBytes;
}

}  // namespace tesk::monthly
