// Exchange mail: emisores without a web service send each other sobres and
// answers as XML attachments. ReadMail reads one mail from a stranger into
// its sender, message id, subject and XML files; Addressee tells what kind
// of exchange document an XML file is and whose RUC it is for, so that the
// inbox finds the ledger that must take it. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::exchange {

// The most MIME parts a mail may have, counting the message itself and
// every container and leaf below it.
inline constexpr int maxMailParts = 100;
// The largest mail read; a larger one is refused before it is parsed.
inline constexpr size_t maxMailSize = 25u << 20;

// One XML attachment.
struct File {
  // The attachment's file name, encoded words decoded; may be empty. It is
  // the sender's text: show it, never use it as a path.
  std::string name;
  std::string data;  // decoded from its transfer encoding
};

struct Mail {
  std::string from;        // the From address without display name; "" unless it is one address
  std::string message_id;  // the Message-Id header as written, angle brackets included
  // The Subject with its encoded words decoded; "" when one of them is in
  // a charset other than UTF-8, ISO-8859-1 or US-ASCII.
  std::string subject;
  std::vector<File> files;  // the XML attachments, in order
};

// Reads one mail in Internet message format. A leaf part is an XML file
// when its name ends in ".xml" (any case) or its type is text/xml or
// application/xml; other parts are skipped. Errors: "the mail is larger
// than 26214400 bytes", "not a mail: ..." when the header cannot be read,
// "the mail has more than 100 parts" (counted on the raw mail before it is
// parsed too, so that a mail of countless tiny parts costs no memory),
// "read the mail's parts: ..." for a broken multipart body, and
// "read \"<name>\": ..." when an XML attachment cannot be decoded.
base::Result<Mail> ReadMail(std::string_view raw);

// The kind of an exchange document and the RUC it is for (trimmed, not
// checked).
struct Addressed {
  // "sobre" (EnvioCFE_entreEmpresas, for its RutReceptor), "envelope_ack"
  // (ACKSobre) or "cfe_ack" (ACKCFE), for their RUCEmisor, or "annulment"
  // (CFEs_Anulados_x_RechazoDGI, for its RUCReceptor).
  std::string kind;
  std::string ruc;

  bool operator==(const Addressed&) const = default;
};

// Reads the root and the carátula of `document`, token by token and no
// further than the carátula's end, in the encoding the document declares.
// Errors: "not XML: ..." (a DOCTYPE too), "<Root> is not a document of the
// exchange between emisores", and "the <kind> does not say whom it is for".
base::Result<Addressed> Addressee(std::string_view document);

}  // namespace tesk::exchange
