// Reading CFE documents back: this system's own signed CFE (to print them,
// sum them, find a note's references) and those other emisores send. Parse
// fills the records of xml_records.hpp, matching elements by local name in
// any namespace; ReadDocument turns a signed CFE back into the sale it was
// built from. Holds no state; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <libxml/tree.h>

#include "internal/base/error.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/xml_records.hpp"

namespace tesk::cfe {

// A CFE read from its XML: the body's fields, the local name of the body
// element and the digest value of the document's signature.
struct Parsed : XMLBody {
  // The local name of the first element inside the root ("eTck", "eFact", …).
  std::string family;
  // The DigestValue of the first XML-DSig Signature inside the root that
  // has one, as written; empty when there is none.
  std::string digest_value;

  bool operator==(const Parsed&) const = default;
};

// Reads any document shaped like a CFE. The bytes must be well-formed XML
// 1.0 in UTF-8 (a declaration naming another encoding or version is
// refused); the root's name and namespace are not checked. Elements the
// records do not name, and attributes, are ignored; a repeated single
// element keeps its last occurrence. Errors read "read CFE: <cause>". A root
// without elements gives an empty Parsed.
base::Result<Parsed> Parse(std::string_view bytes);
// Parse of a document another reader has already read with sys::ParseXML:
// the same record and the same refusals (the encoding it declared, kept
// in the tree, and its version).
base::Result<Parsed> ParseTree(const xmlDoc* doc);

// Parse, then a body of the seven CFE families ("not a CFE of the supported
// types: …") whose TipoCFE is one of the supported types ("CFE type %d is not
// supported").
base::Result<Parsed> ParseSupported(std::string_view bytes);

// The sale a signed CFE was built from. What the document does not carry
// (adenda, mail address, language, totals) stays empty, a "UY" beside a
// Uruguayan document is dropped (the writer puts it back), and a trailing
// rounding line that Build would add again is left out. Fails on a body of
// another family, a form of payment, document kind or VAT indicator this
// system does not issue, and on the first number that does not read.
base::Result<Document> ReadDocument(std::string_view bytes);

// The text trimmed and read as a decimal integer (sign and leading zeros
// allowed); 0 when empty, not an integer or out of range.
int64_t code(std::string_view text);
// The word of `table` whose code is code(text); "" when none.
std::string meaning(CodeTable table, std::string_view text);
// The text trimmed; "" gives 0, anything else must be an integer, else
// "read <name>: <cause>".
base::Result<int64_t> parseInteger(std::string_view name, std::string_view text);

}  // namespace tesk::cfe
