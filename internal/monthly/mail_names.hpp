// What the monthly mail takes from an emisor's profile and how its
// attachments are named: who gets the mail of a ledger, the file names of
// the workbook and of the archive of PDFs, and the size limit the two share.
// Pure and safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cfe/records.hpp"

namespace tesk::monthly {

// The most the workbook and the archive of PDFs may weigh together in one
// mail (10 MiB).
inline constexpr int64_t MaxAttachmentBytes = 10485760;

// Who gets the month's mail from a ledger: nobody when the profile's
// monthly_mail names no one; in DGI's production environment the addresses
// it names; in any other, the profile's testing_mail_to instead, whatever it
// holds, so an accountant never gets a mail of a testing ledger.
std::vector<std::string> Addressees(const cfe::Issuer& profile, bool production);

// "resumen-<ruc>-<month>.xlsx".
std::string SpreadsheetName(std::string_view ruc, std::string_view month);

// "comprobantes-<ruc>-<month>.zip".
std::string PDFsName(std::string_view ruc, std::string_view month);

// Whether a workbook and an archive of these sizes may go together: at most
// MaxAttachmentBytes between them.
bool PDFsFit(int64_t workbook_bytes, int64_t archive_bytes);

}  // namespace tesk::monthly
