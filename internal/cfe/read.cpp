/*
 * Reads a CFE XML document into raw text records, then into a Document. Parsing refuses declared
 * encodings other than UTF-8 and XML versions other than 1.0. It takes the root's first child
 * element as the body, copies each known element's text into the record field that a Leaf table
 * names, and keeps the digest of a dsig Signature among the root's children. ReadDocument then
 * converts in steps: identification, principal, currency, receiver, items, and payments with
 * references. Numbers go through a NumberReader that keeps the first failure.
 */
#include "internal/cfe/read.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <libxml/tree.h>

#include "internal/base/decimal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/cae_file.hpp"
#include "internal/cfe/rules.hpp"
#include "internal/cfe/totals.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::cfe {

// ---- codes ----------------------------------------------------------------

namespace {

// Reads an optional sign and decimal digits; nothing on anything else or
// out of int64's range. `out_of_range` tells the two failures apart.
std::optional<int64_t> readInt(std::string_view s, bool* out_of_range) {
  *out_of_range = false;
  // Example: "-12" sets negative and accumulates 0, -1, -12, which is returned as is; "12"
  // accumulates the same -12 and is negated at the end. A lone sign or empty input is invalid
  // syntax.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulated as a negative number, whose range is the wider one.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int digit = s[i] - '0';
    // Guards v*10 - digit >= kMin without overflowing; the division truncates toward zero, which
    // rounds the bound up. With v = -922337203685477580, digit 8 gives a bound equal to v and v
    // becomes kMin, while digit 9 gives -922337203685477579 and is out of range.
    if (v < (kMin + digit) / 10) {
      // Keep scanning: a later non-digit makes it a syntax error instead.
      *out_of_range = true;
      continue;
    }
    v = v * 10 - digit;
  }
  if (*out_of_range) return std::nullopt;
  if (!negative) {
    // kMin has no positive counterpart: "9223372036854775808" accumulates to exactly kMin and is
    // out of range, while the same digits after "-" are returned.
    if (v == kMin) {
      *out_of_range = true;
      return std::nullopt;
    }
    v = -v;
  }
  return v;
}

// A code too large for int becomes Type(0) instead of being cut down by the cast.
Type asType(int64_t v) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return Type(0);
  return Type(static_cast<int>(v));
}

}  // namespace

// Surrounding whitespace is ignored; empty, malformed or out-of-range text gives 0, so callers
// cannot tell those from a real 0.
int64_t code(std::string_view text) {
  bool out_of_range = false;
  return readInt(base::TrimSpace(text), &out_of_range).value_or(0);
}

std::string meaning(CodeTable table, std::string_view text) {
  const int64_t c = code(text);
  if (c < std::numeric_limits<int>::min() || c > std::numeric_limits<int>::max()) return "";
  return std::string(wordOf(table, static_cast<int>(c)));
}

base::Result<int64_t> parseInteger(std::string_view name, std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // Empty or all-space text reads as 0, not as an error, which is how absent elements read.
  if (s.empty()) return 0;
  bool out_of_range = false;
  if (auto v = readInt(s, &out_of_range)) return *v;
  // The cause names the trimmed text and which failure readInt reported, wrapped under the element
  // name, as in: read Nro: parsing "x": invalid syntax.
  base::Error cause(base::Format("parsing %q: %s", s, out_of_range ? "value out of range" : "invalid syntax"));
  return base::Fail(base::Errorf("read %s: %w", name, cause));
}

cfe::Type XMLID::Type() const { return asType(code(type_code)); }
bool XMLID::IsCollection() const { return code(collection) == 1; }
bool XMLID::PrincipalLacksVAT() const {
  const int64_t c = code(vat_not_up_to_date);
  return c == 2 || c == 3;
}
std::string XMLID::Payment() const { return meaning(paymentCodes, payment_code); }
std::string XMLID::SaleModeName() const { return meaning(saleModeCodes, sale_mode); }
std::string XMLID::Transport() const { return meaning(transportCodes, transport_code); }
std::string XMLID::ShipmentKind() const { return meaning(shipmentCodes, shipment_code); }
std::string XMLID::OwnerDocType() const { return meaning(docTypeCodes, owner_doc_type_code); }
std::string XMLReceiver::DocType() const { return meaning(docTypeCodes, doc_type_code); }
std::string XMLComplement::DocType() const { return meaning(docTypeCodes, doc_type_code); }
std::string XMLItem::VAT() const { return meaning(vatIndicators, indicator_code); }
cfe::Type XMLReference::Type() const { return asType(code(type_code)); }

const std::vector<XMLPaymentMethod>& XMLBody::PaymentMethods() const {
  // The function-local static gives a lasting empty list to refer to when the body had no
  // MediosPago, so the returned reference is valid either way.
  static const std::vector<XMLPaymentMethod> none;
  return payments ? payments->methods : none;
}

// ---- Parse ----------------------------------------------------------------

namespace {

// The element's own character data (text and CDATA directly inside it).
std::string ownText(const xmlNode* node) {
  // Only direct text and CDATA children are joined, in order; text inside nested elements,
  // comments and processing instructions are left out.
  std::string out;
  for (const xmlNode* n = node->children; n; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
      out += reinterpret_cast<const char*>(n->content);
    }
  }
  return out;
}

// Child elements of `node`, in document order.
template <class F>
void eachChild(const xmlNode* node, F&& f) {
  // A null node, such as the missing root of an empty document, yields no children.
  if (!node) return;
  for (const xmlNode* n = node->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) f(sys::LocalName(n), n);
  }
}

// The text fields of a record by element name.
template <class R>
struct Leaf {
  std::string_view name;
  // A pointer to the record's string member, so one readLeaves serves every record type.
  std::string R::*field;
};

// Sets each leaf of `out` named by `leaves` from the children of `node`;
// a later occurrence replaces an earlier one. Other children go to `other`.
template <class R, size_t N, class F>
void readLeaves(const xmlNode* node, R& out, const std::array<Leaf<R>, N>& leaves, F&& other) {
  // The first leaf with a matching name takes the child and ends the search; a child that no leaf
  // names goes to `other`.
  eachChild(node, [&](std::string_view name, const xmlNode* child) {
    for (const auto& leaf : leaves) {
      if (leaf.name == name) {
        out.*leaf.field = ownText(child);
        return;
      }
    }
    other(name, child);
  });
}

template <class R, size_t N>
void readLeaves(const xmlNode* node, R& out, const std::array<Leaf<R>, N>& leaves) {
  readLeaves(node, out, leaves, [](std::string_view, const xmlNode*) {});
}

// Each table's size must match its entries, and more entries would not compile. Two tables may
// share an element name, such as Serie or CodRet, because each table applies only to its own
// record.
const std::array<Leaf<XMLID>, 21> idLeaves = {{
    {"TipoCFE", &XMLID::type_code},
    {"Serie", &XMLID::series},
    {"Nro", &XMLID::number},
    {"NroInterno", &XMLID::internal_id},
    {"FchEmis", &XMLID::issue_date},
    {"TipoTraslado", &XMLID::shipment_code},
    {"IndPropiedad", &XMLID::third_party_goods},
    {"TipoDocProp", &XMLID::owner_doc_type_code},
    {"CodPaisProp", &XMLID::owner_country},
    {"DocProp", &XMLID::owner_document},
    {"DocPropExt", &XMLID::owner_document_ext},
    {"RznSocProp", &XMLID::owner_name},
    {"MntBruto", &XMLID::prices_include_vat},
    {"FmaPago", &XMLID::payment_code},
    {"FchVenc", &XMLID::due_date},
    {"ClauVenta", &XMLID::sale_clause},
    {"ModVenta", &XMLID::sale_mode},
    {"ViaTransp", &XMLID::transport_code},
    {"IVAalDia", &XMLID::vat_not_up_to_date},
    {"IndCobPropia", &XMLID::collection},
    {"IndCompraMEReventa", &XMLID::foreign_currency_resale},
}};

const std::array<Leaf<XMLIssuer>, 7> issuerLeaves = {{
    {"RUCEmisor", &XMLIssuer::ruc},
    {"RznSoc", &XMLIssuer::name},
    {"NomComercial", &XMLIssuer::trade_name},
    {"CdgDGISucur", &XMLIssuer::branch_code},
    {"DomFiscal", &XMLIssuer::address},
    {"Ciudad", &XMLIssuer::city},
    {"Departamento", &XMLIssuer::department},
}};

const std::array<Leaf<XMLReceiver>, 9> receiverLeaves = {{
    {"TipoDocRecep", &XMLReceiver::doc_type_code},
    {"CodPaisRecep", &XMLReceiver::country},
    {"DocRecep", &XMLReceiver::document},
    {"DocRecepExt", &XMLReceiver::document_ext},
    {"RznSocRecep", &XMLReceiver::name},
    {"DirRecep", &XMLReceiver::address},
    {"CiudadRecep", &XMLReceiver::city},
    {"DeptoRecep", &XMLReceiver::department},
    {"PaisRecep", &XMLReceiver::country_name},
}};

const std::array<Leaf<XMLTotals>, 18> totalsLeaves = {{
    {"TpoMoneda", &XMLTotals::currency},
    {"TpoCambio", &XMLTotals::exchange_rate},
    {"MntNoGrv", &XMLTotals::exempt},
    {"MntExpoyAsim", &XMLTotals::export_amount},
    {"MntNetoIvaTasaMin", &XMLTotals::net_minimum},
    {"MntNetoIVATasaBasica", &XMLTotals::net_basic},
    {"MntNetoIVAOtra", &XMLTotals::net_other},
    {"IVATasaMin", &XMLTotals::rate_minimum},
    {"IVATasaBasica", &XMLTotals::rate_basic},
    {"MntIVATasaMin", &XMLTotals::vat_minimum},
    {"MntIVATasaBasica", &XMLTotals::vat_basic},
    {"MntIVAOtra", &XMLTotals::vat_other},
    {"MntTotal", &XMLTotals::total},
    {"MntTotRetenido", &XMLTotals::retained},
    {"MntTotCredFisc", &XMLTotals::fiscal_credit},
    {"CantLinDet", &XMLTotals::lines},
    {"MontoNF", &XMLTotals::non_billable},
    {"MntPagar", &XMLTotals::payable},
}};

const std::array<Leaf<XMLRetentionTotal>, 2> retentionTotalLeaves = {{
    {"CodRet", &XMLRetentionTotal::code},
    {"ValRetPerc", &XMLRetentionTotal::amount},
}};

const std::array<Leaf<XMLItem>, 10> itemLeaves = {{
    {"NroLinDet", &XMLItem::line},
    {"IndFact", &XMLItem::indicator_code},
    {"NomItem", &XMLItem::name},
    {"NCM", &XMLItem::ncm},
    {"DscItem", &XMLItem::description},
    {"Cantidad", &XMLItem::quantity},
    {"UniMed", &XMLItem::unit},
    {"PrecioUnitario", &XMLItem::unit_price},
    {"DescuentoMonto", &XMLItem::discount},
    {"MontoItem", &XMLItem::amount},
}};

const std::array<Leaf<XMLRetention>, 5> retentionLeaves = {{
    {"CodRet", &XMLRetention::code},
    {"Tasa", &XMLRetention::rate},
    {"MntSujetoaRet", &XMLRetention::base_amount},
    {"InfoAdicionalRet", &XMLRetention::info},
    {"ValRetPerc", &XMLRetention::amount},
}};

const std::array<Leaf<XMLPaymentMethod>, 4> paymentLeaves = {{
    {"NroLinMP", &XMLPaymentMethod::line},
    {"CodMP", &XMLPaymentMethod::code},
    {"GlosaMP", &XMLPaymentMethod::gloss},
    {"ValorPago", &XMLPaymentMethod::amount},
}};

const std::array<Leaf<XMLReference>, 10> referenceLeaves = {{
    {"NroLinRef", &XMLReference::line},
    {"IndGlobal", &XMLReference::global},
    {"TpoDocRef", &XMLReference::type_code},
    {"Serie", &XMLReference::series},
    {"NroCFERef", &XMLReference::number},
    {"RazonRef", &XMLReference::reason},
    {"FechaCFEref", &XMLReference::date},
    {"MntCFEref", &XMLReference::amount},
    {"TpoMonedaRef", &XMLReference::currency},
    {"TpoCambioRef", &XMLReference::exchange_rate},
}};

const std::array<Leaf<XMLCAE>, 4> caeLeaves = {{
    {"CAE_ID", &XMLCAE::id},
    {"DNro", &XMLCAE::from},
    {"HNro", &XMLCAE::to},
    {"FecVenc", &XMLCAE::expires},
}};

const std::array<Leaf<XMLComplement>, 5> complementLeaves = {{
    {"RUCEmisor", &XMLComplement::issuer_ruc},
    {"TipoDocMdte", &XMLComplement::doc_type_code},
    {"Pais", &XMLComplement::country},
    {"DocMdte", &XMLComplement::document},
    {"NombreMdte", &XMLComplement::name},
}};

// The header reads into `h`; a repeated single element is read again over
// what the earlier one gave, its record started afresh.
void readHeader(const xmlNode* node, XMLHeader& h) {
  eachChild(node, [&](std::string_view name, const xmlNode* child) {
    if (name == "IdDoc") {
      h.id = {};
      readLeaves(child, h.id, idLeaves);
    } else if (name == "Emisor") {
      h.issuer = {};
      readLeaves(child, h.issuer, issuerLeaves);
    } else if (name == "Receptor") {
      // emplace() replaces any earlier receiver, the same fresh start that assignment gives the
      // other records.
      readLeaves(child, h.receiver.emplace(), receiverLeaves);
    } else if (name == "Totales") {
      // Resetting also empties the retention list, so a repeated Totales does not add its
      // RetencPercep entries to the earlier ones.
      h.totals = {};
      readLeaves(child, h.totals, totalsLeaves, [&](std::string_view n, const xmlNode* c) {
        if (n == "RetencPercep") readLeaves(c, h.totals.retentions.emplace_back(), retentionTotalLeaves);
      });
    }
  });
}

XMLItem readItem(const xmlNode* node) {
  XMLItem item;
  readLeaves(node, item, itemLeaves, [&](std::string_view n, const xmlNode* c) {
    if (n == "RetencPercep") readLeaves(c, item.retentions.emplace_back(), retentionLeaves);
  });
  return item;
}

void readBody(const xmlNode* node, XMLBody& b) {
  eachChild(node, [&](std::string_view name, const xmlNode* child) {
    // Only these six children of the body are read; a repeated TmstFirma, Encabezado or CAEData
    // replaces the earlier one.
    if (name == "TmstFirma") {
      b.signed_at = ownText(child);
    } else if (name == "Encabezado") {
      b.header = {};
      readHeader(child, b.header);
    } else if (name == "Detalle") {
      // Items are never cleared, so the Item entries of several Detalle elements accumulate in one
      // list.
      eachChild(child, [&](std::string_view n, const xmlNode* c) {
        if (n == "Item") b.items.push_back(readItem(c));
      });
    } else if (name == "MediosPago") {
      // A repeated MediosPago reuses the existing record, so its methods are added to the earlier
      // ones instead of replacing them.
      XMLPayments& pay = b.payments ? *b.payments : b.payments.emplace();
      eachChild(child, [&](std::string_view n, const xmlNode* c) {
        if (n == "MedioPago") readLeaves(c, pay.methods.emplace_back(), paymentLeaves);
      });
    } else if (name == "Referencia") {
      // References sit in Referencia children of the outer Referencia element; like items, they
      // accumulate across repeats.
      eachChild(child, [&](std::string_view n, const xmlNode* c) {
        if (n == "Referencia") readLeaves(c, b.references.emplace_back(), referenceLeaves);
      });
    } else if (name == "CAEData") {
      b.cae = {};
      readLeaves(child, b.cae, caeLeaves);
    } else if (name == "Compl_Fiscal") {
      eachChild(child, [&](std::string_view n, const xmlNode* c) {
        // emplace() replaces any earlier data, so the last Compl_Fiscal_Data read is the one kept.
        if (n == "Compl_Fiscal_Data") readLeaves(c, b.complement.emplace(), complementLeaves);
      });
    }
  });
}

// The DigestValue of a Signature element, "" when it has none.
std::string digestOf(const xmlNode* signature) {
  const xmlNode* d = sys::Path(signature, {"SignedInfo", "Reference", "DigestValue"});
  return d ? ownText(d) : std::string();
}

base::Result<Parsed> readCFE(const xmlDoc* doc) {
  const char* version = reinterpret_cast<const char*>(doc->version);
  // A null version is accepted; any declared version other than "1.0" is refused before anything
  // is read.
  if (version && std::string_view(version) != "1.0") {
    return base::Fail(base::Errorf(
        "read CFE: %w", base::Error(base::Format("unsupported version %q; only version 1.0 is supported", version))));
  }
  Parsed p;
  bool first = true;
  // With no root element, xmlDocGetRootElement gives null, so this yields an empty Parsed with an
  // empty family, which parseBuilt refuses.
  eachChild(xmlDocGetRootElement(doc), [&](std::string_view name, const xmlNode* child) {
    // The root's first child element is the body, whatever its name; the name is kept as the
    // family for parseBuilt to judge.
    if (first) {
      first = false;
      p.family = std::string(name);
      readBody(child, p);
    }
    // Checked for every child, the first included; once a Signature in the dsig namespace yields a
    // non-empty digest, later ones are ignored.
    if (p.digest_value.empty() && name == "Signature" && sys::NamespaceURI(child) == dsigNamespace) {
      p.digest_value = digestOf(child);
    }
  });
  return p;
}

base::Status onlyUTF8(std::string_view encoding) {
  // The match ignores case, so "utf-8" passes; no declaration counts as UTF-8, and labels such as
  // "UTF8" are refused.
  if (!encoding.empty() && !base::EqualFold(encoding, "UTF-8")) {
    return base::Fail(base::Errorf(
        "read CFE: %w", base::Error(base::Format("encoding %q declared, but only UTF-8 is read", encoding))));
  }
  return base::Ok();
}

base::Result<Parsed> parseCFE(std::string_view bytes) {
  // Only UTF-8 is read: a document in another encoding would have to be
  // converted, and what the signature covers is its bytes as they are.
  if (auto st = onlyUTF8(sys::DeclaredEncoding(bytes)); !st) return base::Fail(st.error());
  auto doc = sys::ParseXML(bytes, {.force_utf8 = true});
  if (!doc) return base::Fail(base::Errorf("read CFE: %w", doc.error()));
  return readCFE(doc->get());
}

constexpr std::array<std::string_view, 7> families = {"eTck", "eFact", "eFact_Exp", "eRem",
                                                      "eRem_Exp", "eResg", "eBoleta"};

// Parse, and a body of one of the seven families.
base::Result<Parsed> parseBuilt(std::string_view bytes) {
  auto p = parseCFE(bytes);
  if (!p) return p;
  if (std::ranges::find(families, std::string_view(p->family)) == families.end()) {
    return base::Fail(base::Error(
        "not a CFE of the supported types: no eTck, eFact, eFact_Exp, eRem, eRem_Exp, eResg or eBoleta "
        "element"));
  }
  return p;
}

}  // namespace

base::Result<Parsed> Parse(std::string_view bytes) { return parseCFE(bytes); }

// For a tree parsed elsewhere, the check uses the encoding the parser recorded instead of the raw
// declaration; a null encoding counts as none declared.
base::Result<Parsed> ParseTree(const xmlDoc* doc) {
  if (auto st = onlyUTF8(doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : ""); !st) {
    return base::Fail(st.error());
  }
  return readCFE(doc);
}

base::Result<Parsed> ParseSupported(std::string_view bytes) {
  auto p = parseBuilt(bytes);
  if (!p) return p;
  if (!p->header.id.Type().Supported()) {
    return base::Fail(base::Errorf("CFE type %d is not supported", code(p->header.id.type_code)));
  }
  return p;
}

// ---- ReadDocument ---------------------------------------------------------

namespace {

// Reads numbers, remembering the first failure; after it every number
// reads as zero.
class NumberReader {
 public:
  // After the first failure every call returns 0 without parsing, so the error kept is the one met
  // first.
  int64_t Integer(std::string_view name, std::string_view text) {
    if (err_) return 0;
    auto v = parseInteger(name, text);
    if (!v) {
      err_ = v.error();
      return 0;
    }
    return *v;
  }

  base::Decimal Decimal(std::string_view name, std::string_view text) {
    // Empty text gives a default Decimal without an error, just as parseInteger gives 0.
    if (err_ || text.empty()) return {};
    auto v = base::Decimal::Parse(text);
    if (!v) {
      err_ = base::Errorf("read %s: %w", name, v.error());
      return {};
    }
    return *v;
  }

  const std::optional<base::Error>& error() const { return err_; }

 private:
  std::optional<base::Error> err_;
};

// DGI's code of a document kind, 0 for an unknown or empty one.
int docCode(std::string_view word) { return codeOf(docTypeCodes, word).value_or(0); }

// Whether `last` is the rounding line `line` that Build appends.
bool isRoundingLine(const Item& last, const Item& line) {
  // A match needs the same name, VAT word, quantity and unit price, plus an empty description and
  // unit and a zero discount; NCM and retentions are not compared.
  return last.name == line.name && last.vat == line.vat && last.quantity == line.quantity &&
         last.unit_price == line.unit_price && last.description.empty() && last.unit.empty() &&
         last.discount.IsZero();
}

// The identification: type, number, dates, payment and the kind's own terms.
base::Status readIdentification(const XMLID& id, NumberReader& num, Document& doc) {
  // Type and number are checked at once, because what follows depends on the type; an unreadable
  // TipoCFE stops the read here with its parse error.
  doc.type = asType(num.Integer("TipoCFE", id.type_code));
  if (num.error()) return base::Fail(*num.error());
  doc.number = num.Integer("Nro", id.number);
  if (num.error()) return base::Fail(*num.error());
  const Type t = doc.type;
  doc.series = id.series;
  doc.issue_date = id.issue_date;
  doc.internal_id = id.internal_id;
  doc.due_date = id.due_date;
  // Only the exact text "1" means prices include VAT; absent or any other value means they do not.
  doc.prices_include_vat = id.prices_include_vat == "1";
  doc.payment = id.Payment();
  doc.collection = code(id.collection) == 1;

  // A FmaPago with no word is refused for supported types other than the two remitos and the
  // resguardo; the message shows its code, 0 when unreadable.
  if (doc.payment.empty() && t.Supported() && t != ERemitoExport && t != ERemito && t != EResguardo) {
    return base::Fail(base::Errorf("FmaPago %d is neither cash (1) nor credit (2)", code(id.payment_code)));
  }

  if (t.IsExport()) {
    doc.export_terms = ExportTerms{
        .clause = id.sale_clause, .mode = id.SaleModeName(), .transport = id.Transport()};
  }
  // Shipment data exists only on the two remito types, and the owner is read only when
  // IndPropiedad is exactly "1".
  if (t == ERemito || t == ERemitoExport) {
    Shipment& s = doc.shipment.emplace();
    s.kind = id.ShipmentKind();
    if (id.third_party_goods == "1") {
      Owner& o = s.owner.emplace();
      o.doc_type = id.OwnerDocType();
      o.country = id.owner_country;
      o.document = id.owner_document + id.owner_document_ext;
      o.name = id.owner_name;
      // With a document code of 3 or less, the 0 of an unknown type included, "UY" is dropped from
      // the country, as readPrincipal and readReceiver also do.
      if (o.country == "UY" && docCode(o.doc_type) <= 3) o.country.clear();
    }
  }
  const int64_t resale = code(id.foreign_currency_resale);
  doc.foreign_currency_resale = resale == 1 || resale == 2;
  return base::Ok();
}

// The principal a sale is made on behalf of, if any.
base::Status readPrincipal(const Parsed& p, Document& doc) {
  // A principal exists only when the body had Compl_Fiscal_Data, and its document type must map to
  // a word.
  if (const auto& c = p.complement) {
    Principal& pr = doc.principal.emplace();
    pr.doc_type = c->DocType();
    if (pr.doc_type.empty()) {
      return base::Fail(
          base::Errorf("TipoDocMdte %d is not a document type tesk writes", code(c->doc_type_code)));
    }
    pr.country = c->country;
    pr.document = c->document;
    pr.name = c->name;
    pr.no_vat_certificate = p.header.id.PrincipalLacksVAT();
    if (pr.country == "UY" && docCode(pr.doc_type) <= 3) pr.country.clear();
  }
  return base::Ok();
}

// The receiver, if any.
base::Status readReceiver(const Parsed& p, Document& doc) {
  const Type t = doc.type;
  if (const auto& r = p.header.receiver) {
    Receiver& rc = doc.receiver.emplace();
    rc.doc_type = r->DocType();
    rc.country = r->country;
    rc.name = r->name;
    rc.address = r->address;
    rc.city = r->city;
    rc.department = r->department;
    rc.country_name = r->country_name;
    // A type with no word is refused unless the CFE is an export one and TipoDocRecep itself is
    // absent. Example: such an export receiver passes; docCode of the empty word is 0, so its
    // document comes from DocRecep and "UY" is dropped.
    if (rc.doc_type.empty() && (!r->doc_type_code.empty() || !t.IsExport())) {
      return base::Fail(
          base::Errorf("TipoDocRecep %d is not a document type tesk issues to", code(r->doc_type_code)));
    }
    const int n = docCode(rc.doc_type);
    rc.document = n > 3 ? r->document_ext : r->document;
    if (n <= 3 && rc.country == "UY") rc.country.clear();
  }
  return base::Ok();
}

// The lines, without the rounding line Build appends.
base::Status readItems(const Parsed& p, NumberReader& num, Document& doc) {
  const Type t = doc.type;
  // The VAT words this type may carry; each line's word must be among them.
  const auto allowed = indicators(t);
  doc.items.reserve(p.items.size());
  for (const XMLItem& x : p.items) {
    Item& item = doc.items.emplace_back();
    item.name = x.name;
    item.ncm = x.ncm;
    item.description = x.description;
    item.unit = x.unit == "N/A" ? std::string() : x.unit;
    // Numbers that fail here are only remembered by `num`; the read goes on, and ReadDocument
    // reports them at the end.
    item.quantity = num.Decimal("Cantidad", x.quantity);
    item.unit_price = num.Decimal("PrecioUnitario", x.unit_price);
    item.discount = num.Decimal("DescuentoMonto", x.discount);
    item.vat = x.VAT();
    const bool unknown = !x.indicator_code.empty() && item.vat.empty();
    // Both an IndFact code with no word and a word this type does not allow are refused. The
    // message names the line and code numbers, 0 where unreadable, and the type.
    if (unknown || std::ranges::find(allowed, std::string_view(item.vat)) == allowed.end()) {
      return base::Fail(base::Errorf("item %d has IndFact %d, which tesk does not issue on %s",
                                     code(x.line), code(x.indicator_code), t));
    }
    for (const XMLRetention& xr : x.retentions) {
      item.retentions.push_back({
          .code = xr.code,
          .rate = num.Decimal("Tasa", xr.rate),
          .base_amount = num.Decimal("MntSujetoaRet", xr.base_amount),
          .info = xr.info,
          .amount = num.Decimal("ValRetPerc", xr.amount),
      });
    }
  }

  if (!doc.items.empty()) {
    // The rounding line the other lines call for, if the last one is it.
    cfe::Item last = std::move(doc.items.back());
    doc.items.pop_back();
    auto line = roundingLine(doc);
    if (!line || !isRoundingLine(last, *line)) doc.items.push_back(std::move(last));
  }
  return base::Ok();
}

// The payment methods and the references.
void readPaymentsAndReferences(const Parsed& p, NumberReader& num, Document& doc) {
  const XMLTotals& tot = p.header.totals;
  // Codes and amounts go through `num`, so a bad one is reported by ReadDocument at the end.
  for (const XMLPaymentMethod& m : p.PaymentMethods()) {
    doc.payment_methods.push_back({
        .code = num.Integer("CodMP", m.code),
        .gloss = m.gloss,
        .amount = num.Decimal("ValorPago", m.amount),
    });
  }

  for (const XMLReference& x : p.references) {
    Reference& ref = doc.references.emplace_back();
    ref.reason = x.reason;
    ref.global = x.global == "1";
    // A global reference keeps only its reason and the flag; type, number, series, date and amount
    // are not read for it.
    if (ref.global) continue;
    ref.type = asType(num.Integer("TpoDocRef", x.type_code));
    ref.number = num.Integer("NroCFERef", x.number);
    ref.series = x.series;
    ref.date = x.date;
    // Amount, currency and rate are read only when MntCFEref is present. The currency is kept only
    // when it differs from the document's TpoMoneda, but the rate is read whenever the reference
    // currency is not "UYU": a USD reference on a USD sale keeps no currency yet reads
    // TpoCambioRef.
    if (!x.amount.empty()) {
      ref.amount = num.Decimal("MntCFEref", x.amount);
      if (x.currency != tot.currency) ref.currency = x.currency;
      if (x.currency != "UYU") ref.exchange_rate = num.Decimal("TpoCambioRef", x.exchange_rate);
    }
  }
}

}  // namespace

base::Result<Document> ReadDocument(std::string_view bytes) {
  auto parsed = parseBuilt(bytes);
  if (!parsed) return base::Fail(parsed.error());
  const Parsed& p = *parsed;
  NumberReader num;
  Document doc;
  // The steps run in this order because readReceiver and readItems use doc.type, and readItems
  // calls roundingLine on whatever has been filled so far, currency and receiver included.
  if (auto ok = readIdentification(p.header.id, num, doc); !ok) return base::Fail(ok.error());
  if (auto ok = readPrincipal(p, doc); !ok) return base::Fail(ok.error());
  // A currency is kept only when it is present and not "UYU"; otherwise doc.currency and the
  // exchange rate stay as Document leaves them.
  if (const XMLTotals& tot = p.header.totals; !tot.currency.empty() && tot.currency != "UYU") {
    doc.currency = tot.currency;
    doc.exchange_rate = num.Decimal("TpoCambio", tot.exchange_rate);
  }
  if (auto ok = readReceiver(p, doc); !ok) return base::Fail(ok.error());
  // A refused IndFact returns here even when a number failed earlier in `num`, so that refusal is
  // reported ahead of the number error.
  if (auto ok = readItems(p, num, doc); !ok) return base::Fail(ok.error());
  readPaymentsAndReferences(p, num, doc);
  if (num.error()) return base::Fail(*num.error());
  return doc;
}

}  // namespace tesk::cfe
