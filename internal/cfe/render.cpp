/*
 * Turns a Document, its issuer, CAE range and precomputed Totals into XML text in two stages.
 * renderBody copies every field into string-only XML structures and decides by document type which
 * fields stay empty. encodeCFE then walks those structures in a fixed element order. It writes
 * required elements with Leaf and optional ones with LeafIfSet, so an empty string drops the
 * element. Money is written with two decimals and rates with three. render chains the two stages,
 * while tests call them separately to inspect the intermediate body.
 */
#include "internal/cfe/internal.hpp"

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/cae_file.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/cfe/retentions.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::cfe {
namespace {

std::string integer(int64_t v) { return std::to_string(v); }

// DGI's code of `word` as text, or "" when the table does not list it.
std::string codeText(CodeTable table, std::string_view word) {
  auto c = codeOf(table, word);
  return c ? std::to_string(*c) : std::string();
}

// 124, 181 and 182 carry neither a form of payment nor payment methods.
bool withoutPayment(Type t) { return t == ERemitoExport || t == ERemito || t == EResguardo; }

// True when at least one item's vat word equals one of `words` exactly; an empty items list gives
// false. The result decides the fallback sale mode and whether the non-billable total is written.
bool anyItemVAT(const Document& doc, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(doc.items, [&](const Item& item) {
    return std::ranges::find(words, std::string_view(item.vat)) != words.end();
  });
}

// Fills the IdDoc fields. Any field not assigned here stays an empty string, so its optional
// element is left out when encoding. The payment code is skipped for the types that withoutPayment
// lists.
void renderID(const Document& doc, XMLID& id) {
  const Type t = doc.type;
  id.type_code = integer(t.code());
  id.series = doc.series;
  id.number = integer(doc.number);
  id.internal_id = doc.internal_id;
  id.issue_date = doc.issue_date;
  id.due_date = doc.due_date;
  if (!withoutPayment(t)) id.payment_code = codeText(paymentCodes, doc.payment);
  if (doc.prices_include_vat) id.prices_include_vat = "1";
  if (doc.collection) id.collection = "1";
  // "2" is set only when a principal exists and has the certificate flag; otherwise the field
  // stays empty.
  if (doc.principal && doc.principal->no_vat_certificate) id.vat_not_up_to_date = "2";
  // The value depends on whether a principal is present: "2" with one, "1" without. The
  // PrincipalAndResale test checks both cases.
  if (doc.foreign_currency_resale) id.foreign_currency_resale = doc.principal ? "2" : "1";
  // Export terms take precedence over item indicators. With terms, the sale mode comes only from a
  // non-empty mode, so an empty mode leaves ModVenta out even when items are export lines.
  if (doc.export_terms) {
    id.sale_clause = doc.export_terms->clause;
    if (!doc.export_terms->mode.empty()) id.sale_mode = codeText(saleModeCodes, doc.export_terms->mode);
    id.transport_code = codeText(transportCodes, doc.export_terms->transport);
  } else if (anyItemVAT(doc, {"export"})) {
    id.sale_mode = "90";
  }
  if (doc.shipment) {
    id.shipment_code = codeText(shipmentCodes, doc.shipment->kind);
    if (const auto& owner = doc.shipment->owner) {
      id.third_party_goods = "1";
      // n is 0 when the owner's doc type is not in the table, and then neither document field is
      // set. Codes 1 to 3 fill DocProp, and higher codes fill DocPropExt.
      const int n = codeOf(docTypeCodes, owner->doc_type).value_or(0);
      id.owner_doc_type_code = codeText(docTypeCodes, owner->doc_type);
      // An empty owner country defaults to "UY".
      id.owner_country = owner->country.empty() ? "UY" : owner->country;
      if (n >= 1 && n <= 3) {
        id.owner_document = owner->document;
      } else if (n > 3) {
        id.owner_document_ext = owner->document;
      }
      id.owner_name = owner->name;
    }
  }
}

// Without a doc type, only the name and address fields survive, and the document, its country and
// type code are all dropped. The "ignored" case in the Receivers test shows this.
XMLReceiver renderReceiver(const Receiver& r) {
  XMLReceiver out;
  out.name = r.name;
  out.address = r.address;
  out.city = r.city;
  out.department = r.department;
  out.country_name = r.country_name;
  if (!r.doc_type.empty()) {
    // Same split as the shipment owner: codes 1 to 3 go to DocRecep, higher codes go to
    // DocRecepExt, and an unlisted type sets neither.
    const int n = codeOf(docTypeCodes, r.doc_type).value_or(0);
    out.doc_type_code = codeText(docTypeCodes, r.doc_type);
    out.country = r.country.empty() ? "UY" : r.country;
    if (n >= 1 && n <= 3) {
      out.document = r.document;
    } else if (n > 3) {
      out.document_ext = r.document;
    }
  }
  return out;
}

// `line` is the 1-based position. `line_amount` is the caller's precomputed line total, written as
// MontoItem.
XMLItem renderItem(const Item& item, size_t line, const base::Decimal& line_amount, Type t) {
  XMLItem out;
  out.line = std::to_string(line);
  if (!item.vat.empty()) out.indicator_code = codeText(vatIndicators, item.vat);
  // A resguardo line carries only its indicator and retentions. Name, quantity, unit, price and
  // amount all stay empty.
  if (t == EResguardo) {
    for (const Retention& r : item.retentions) {
      // A zero rate becomes "" so the optional Tasa element is omitted, as for code 2181234 in the
      // test. A non-zero rate such as 7.5 is written as "7.500".
      out.retentions.push_back({
          .code = r.code,
          .rate = r.rate.IsZero() ? std::string() : rateText(r.rate),
          .base_amount = moneyText(r.base_amount),
          .info = r.info,
          .amount = moneyText(r.amount),
      });
    }
    return out;
  }
  out.name = item.name;
  out.ncm = item.ncm;
  out.description = item.description;
  out.quantity = item.quantity.String();
  // A missing unit is written as "N/A" rather than omitted.
  out.unit = item.unit.empty() ? "N/A" : item.unit;
  // Only a positive discount is written; zero and negative discounts leave DescuentoMonto out.
  if (item.discount.Sign() > 0) out.discount = moneyText(item.discount);
  // Remito lines carry no unit price and no amount.
  if (t != ERemito) {
    out.unit_price = item.unit_price.String();
    out.amount = moneyText(line_amount);
  }
  return out;
}

XMLReference renderReference(const Reference& ref, size_t line, const Document& doc) {
  XMLReference out;
  out.line = std::to_string(line);
  out.reason = ref.reason;
  // A global reference carries only the line, the reason and the "1" flag. Type, series, number
  // and date are skipped.
  if (ref.global) {
    out.global = "1";
    return out;
  }
  out.type_code = integer(ref.type.code());
  out.series = ref.series;
  out.number = integer(ref.number);
  out.date = ref.date;
  // The amount is optional. When it is present, the currency falls back from the reference to the
  // document and then to "UYU". Any other currency also gets an exchange rate, formatted even when
  // unset: a USD reference with no rate shows "0.000" in the test.
  if (ref.amount) {
    out.amount = moneyText(*ref.amount);
    out.currency = !ref.currency.empty() ? ref.currency : !doc.currency.empty() ? doc.currency : "UYU";
    if (out.currency != "UYU") out.exchange_rate = rateText(ref.exchange_rate);
  }
  return out;
}

}  // namespace

// Rounds to two decimals, half away from zero in the tests: "-0.005" gives "-0.01", and "-0.001"
// gives "0.00".
std::string moneyText(const base::Decimal& d) { return d.StringFixed(2); }
std::string rateText(const base::Decimal& d) { return d.StringFixed(3); }
// Blank only for an exact zero, so optional totals drop out. A non-zero value that rounds to zero,
// such as -0.001, is still written as "0.00".
std::string amount(const base::Decimal& d) { return d.IsZero() ? std::string() : moneyText(d); }

// Adjusts totals already filled by renderBody. It adds non-billable, exchange rate and VAT rates
// when they apply, then clears or resets fields by document type. It must run after those plain
// assignments, because the remito branch wipes everything but the line count.
void renderTotals(const Document& doc, const Totals& totals, XMLTotals& out) {
  if (anyItemVAT(doc, {"non_billable", "non_billable_negative"})) {
    out.non_billable = moneyText(totals.non_billable);
  }
  if (!totals.currency.empty() && totals.currency != "UYU") {
    out.exchange_rate = rateText(totals.exchange_rate);
  }
  // A rate is written only when its net is positive; a net of -5, as in the test, leaves the rate
  // out.
  if (totals.net_minimum.Sign() > 0) out.rate_minimum = rateText(rateMinimum);
  if (totals.net_basic.Sign() > 0) out.rate_basic = rateText(rateBasic);

  const Type t = doc.type;
  if (t == ERemito) {
    // A remito keeps only the line count, and every other total is reset, including those set just
    // above.
    out = XMLTotals{.lines = out.lines};
  } else if (t == ERemitoExport) {
    // The export amount is rewritten here so it appears even when zero, replacing the blank that
    // amount() produced.
    out.export_amount = moneyText(totals.export_amount);
    out.payable.clear();
  } else if (t.IsExport()) {
    out.export_amount = moneyText(totals.export_amount);
  } else if (t == EResguardo) {
    out.total.clear();
    out.payable.clear();
    out.retained = moneyText(totals.retained);
    // Per-code totals come from retentionTotals. Fiscal credit is written once any code is seven
    // runes long and starts with "2181", such as "2181234".
    for (const RetentionTotal& r : retentionTotals(doc).codes) {
      out.retentions.push_back({.code = r.code, .amount = moneyText(r.amount)});
      if (base::RuneCount(r.code) == 7 && r.code.starts_with("2181")) {
        out.fiscal_credit = moneyText(totals.fiscal_credit);
      }
    }
  }
}

// line_amounts is matched to items by index. A missing entry gives a zero amount instead of
// failing.
XMLBody renderBody(const Document& doc, const Issuer& issuer, const CAE& cae, const Totals& totals,
                   std::span<const base::Decimal> line_amounts, base::Time signed_at) {
  XMLBody body;
  body.signed_at = calendar::Instant(signed_at);

  renderID(doc, body.header.id);

  XMLIssuer& em = body.header.issuer;
  em.ruc = issuer.ruc;
  em.name = issuer.name;
  em.trade_name = issuer.trade_name;
  em.branch_code = integer(issuer.branch_code);
  em.address = issuer.address;
  em.city = issuer.city;
  em.department = issuer.department;

  if (doc.receiver) body.header.receiver = renderReceiver(*doc.receiver);

  XMLTotals& tot = body.header.totals;
  tot.currency = totals.currency;
  tot.exempt = amount(totals.exempt);
  tot.export_amount = amount(totals.export_amount);
  tot.net_minimum = amount(totals.net_minimum);
  tot.net_basic = amount(totals.net_basic);
  tot.vat_minimum = amount(totals.vat_minimum);
  tot.vat_basic = amount(totals.vat_basic);
  tot.total = moneyText(totals.total);
  tot.payable = moneyText(totals.payable);
  tot.lines = integer(totals.lines);
  // This call must come after the plain assignments above, since it overwrites or clears them per
  // type.
  renderTotals(doc, totals, tot);

  const base::Decimal zero;
  body.items.reserve(doc.items.size());
  for (size_t i = 0; i < doc.items.size(); ++i) {
    const base::Decimal& line_amount = i < line_amounts.size() ? line_amounts[i] : zero;
    body.items.push_back(renderItem(doc.items[i], i + 1, line_amount, doc.type));
  }

  // emplace makes the payments section present even when there are no methods, so MediosPago is
  // then written empty.
  if (!withoutPayment(doc.type)) {
    XMLPayments& pay = body.payments.emplace();
    for (size_t i = 0; i < doc.payment_methods.size(); ++i) {
      const PaymentMethod& m = doc.payment_methods[i];
      pay.methods.push_back({
          .line = std::to_string(i + 1),
          .code = m.code != 0 ? integer(m.code) : std::string(),
          .gloss = m.gloss,
          .amount = moneyText(m.amount),
      });
    }
  }

  for (size_t i = 0; i < doc.references.size(); ++i) {
    body.references.push_back(renderReference(doc.references[i], i + 1, doc));
  }

  body.cae = {.id = cae.id, .from = integer(cae.from), .to = integer(cae.to), .expires = cae.expires};

  // A principal produces the fiscal complement, repeating the issuer's RUC; its country defaults
  // to "UY".
  if (const auto& p = doc.principal) {
    body.complement = XMLComplement{
        .issuer_ruc = issuer.ruc,
        .doc_type_code = codeText(docTypeCodes, p->doc_type),
        .country = p->country.empty() ? "UY" : p->country,
        .document = p->document,
        .name = p->name,
    };
  }
  return body;
}

namespace {

// Writes Encabezado in a fixed order: IdDoc, Emisor, an optional Receptor, then Totales. Leaf
// writes an element even for an empty value, while LeafIfSet omits it. The byte-for-byte test
// depends on this exact order.
void encodeHeader(sys::XMLWriter& w, const XMLHeader& h) {
  w.Open("Encabezado");

  const XMLID& id = h.id;
  w.Open("IdDoc");
  w.Leaf("TipoCFE", id.type_code);
  w.Leaf("Serie", id.series);
  w.Leaf("Nro", id.number);
  w.LeafIfSet("NroInterno", id.internal_id);
  w.Leaf("FchEmis", id.issue_date);
  w.LeafIfSet("TipoTraslado", id.shipment_code);
  w.LeafIfSet("IndPropiedad", id.third_party_goods);
  w.LeafIfSet("TipoDocProp", id.owner_doc_type_code);
  w.LeafIfSet("CodPaisProp", id.owner_country);
  w.LeafIfSet("DocProp", id.owner_document);
  w.LeafIfSet("DocPropExt", id.owner_document_ext);
  w.LeafIfSet("RznSocProp", id.owner_name);
  w.LeafIfSet("MntBruto", id.prices_include_vat);
  w.LeafIfSet("FmaPago", id.payment_code);
  w.LeafIfSet("FchVenc", id.due_date);
  w.LeafIfSet("ClauVenta", id.sale_clause);
  w.LeafIfSet("ModVenta", id.sale_mode);
  w.LeafIfSet("ViaTransp", id.transport_code);
  w.LeafIfSet("IVAalDia", id.vat_not_up_to_date);
  w.LeafIfSet("IndCobPropia", id.collection);
  w.LeafIfSet("IndCompraMEReventa", id.foreign_currency_resale);
  w.Close();

  const XMLIssuer& em = h.issuer;
  w.Open("Emisor");
  w.Leaf("RUCEmisor", em.ruc);
  w.Leaf("RznSoc", em.name);
  w.LeafIfSet("NomComercial", em.trade_name);
  w.Leaf("CdgDGISucur", em.branch_code);
  w.Leaf("DomFiscal", em.address);
  w.Leaf("Ciudad", em.city);
  w.Leaf("Departamento", em.department);
  w.Close();

  if (const auto& r = h.receiver) {
    w.Open("Receptor");
    w.LeafIfSet("TipoDocRecep", r->doc_type_code);
    w.LeafIfSet("CodPaisRecep", r->country);
    w.LeafIfSet("DocRecep", r->document);
    w.LeafIfSet("DocRecepExt", r->document_ext);
    w.LeafIfSet("RznSocRecep", r->name);
    w.LeafIfSet("DirRecep", r->address);
    w.LeafIfSet("CiudadRecep", r->city);
    w.LeafIfSet("DeptoRecep", r->department);
    w.LeafIfSet("PaisRecep", r->country_name);
    w.Close();
  }

  const XMLTotals& t = h.totals;
  w.Open("Totales");
  w.LeafIfSet("TpoMoneda", t.currency);
  w.LeafIfSet("TpoCambio", t.exchange_rate);
  w.LeafIfSet("MntNoGrv", t.exempt);
  w.LeafIfSet("MntExpoyAsim", t.export_amount);
  w.LeafIfSet("MntNetoIvaTasaMin", t.net_minimum);
  w.LeafIfSet("MntNetoIVATasaBasica", t.net_basic);
  w.LeafIfSet("MntNetoIVAOtra", t.net_other);
  w.LeafIfSet("IVATasaMin", t.rate_minimum);
  w.LeafIfSet("IVATasaBasica", t.rate_basic);
  w.LeafIfSet("MntIVATasaMin", t.vat_minimum);
  w.LeafIfSet("MntIVATasaBasica", t.vat_basic);
  w.LeafIfSet("MntIVAOtra", t.vat_other);
  w.LeafIfSet("MntTotal", t.total);
  w.LeafIfSet("MntTotRetenido", t.retained);
  w.LeafIfSet("MntTotCredFisc", t.fiscal_credit);
  w.Leaf("CantLinDet", t.lines);
  // Retention totals sit between CantLinDet and MontoNF, one RetencPercep block per code, in the
  // order renderTotals produced them.
  for (const XMLRetentionTotal& r : t.retentions) {
    w.Open("RetencPercep");
    w.Leaf("CodRet", r.code);
    w.Leaf("ValRetPerc", r.amount);
    w.Close();
  }
  w.LeafIfSet("MontoNF", t.non_billable);
  w.LeafIfSet("MntPagar", t.payable);
  w.Close();

  w.Close();
}

// Retention blocks come after the discount and before MontoItem. Resguardo lines therefore show
// only NroLinDet, IndFact and their retentions.
void encodeItem(sys::XMLWriter& w, const XMLItem& item) {
  w.Open("Item");
  w.Leaf("NroLinDet", item.line);
  w.LeafIfSet("IndFact", item.indicator_code);
  w.LeafIfSet("NomItem", item.name);
  w.LeafIfSet("NCM", item.ncm);
  w.LeafIfSet("DscItem", item.description);
  w.LeafIfSet("Cantidad", item.quantity);
  w.LeafIfSet("UniMed", item.unit);
  w.LeafIfSet("PrecioUnitario", item.unit_price);
  w.LeafIfSet("DescuentoMonto", item.discount);
  for (const XMLRetention& r : item.retentions) {
    w.Open("RetencPercep");
    w.Leaf("CodRet", r.code);
    w.LeafIfSet("Tasa", r.rate);
    w.LeafIfSet("MntSujetoaRet", r.base_amount);
    w.LeafIfSet("InfoAdicionalRet", r.info);
    w.Leaf("ValRetPerc", r.amount);
    w.Close();
  }
  w.LeafIfSet("MontoItem", item.amount);
  w.Close();
}

void encodeReference(sys::XMLWriter& w, const XMLReference& r) {
  w.Open("Referencia");
  w.Leaf("NroLinRef", r.line);
  w.LeafIfSet("IndGlobal", r.global);
  w.LeafIfSet("TpoDocRef", r.type_code);
  w.LeafIfSet("Serie", r.series);
  w.LeafIfSet("NroCFERef", r.number);
  w.LeafIfSet("RazonRef", r.reason);
  w.LeafIfSet("FechaCFEref", r.date);
  w.LeafIfSet("MntCFEref", r.amount);
  w.LeafIfSet("TpoMonedaRef", r.currency);
  w.LeafIfSet("TpoCambioRef", r.exchange_rate);
  w.Close();
}

}  // namespace

// `element` is the per-type body element name, nested inside the root CFE element.
std::string encodeCFE(std::string_view element, const XMLBody& body) {
  sys::XMLWriter w;
  // About what a CFE takes: its header and totals, and each line.
  w.Reserve(4096 + 512 * body.items.size());
  w.Declaration();
  w.Open("CFE", {{"xmlns", dgiNamespace}, {"version", "1.0"}});
  w.Open(element);
  w.Leaf("TmstFirma", body.signed_at);
  encodeHeader(w, body.header);

  w.Open("Detalle");
  for (const XMLItem& item : body.items) encodeItem(w, item);
  w.Close();

  if (const auto& pay = body.payments) {
    w.Open("MediosPago");
    for (const XMLPaymentMethod& m : pay->methods) {
      w.Open("MedioPago");
      w.Leaf("NroLinMP", m.line);
      w.LeafIfSet("CodMP", m.code);
      w.Leaf("GlosaMP", m.gloss);
      w.Leaf("ValorPago", m.amount);
      w.Close();
    }
    w.Close();
  }

  // Referencia is always opened, so a document without references writes an empty
  // <Referencia></Referencia>, as the remito test checks.
  w.Open("Referencia");
  for (const XMLReference& r : body.references) encodeReference(w, r);
  w.Close();

  w.Open("CAEData");
  w.Leaf("CAE_ID", body.cae.id);
  w.Leaf("DNro", body.cae.from);
  w.Leaf("HNro", body.cae.to);
  w.Leaf("FecVenc", body.cae.expires);
  w.Close();

  // The fiscal complement is written last, after CAEData, and only when renderBody built one from
  // a principal.
  if (const auto& c = body.complement) {
    w.Open("Compl_Fiscal");
    w.Open("Compl_Fiscal_Data");
    w.Leaf("RUCEmisor", c->issuer_ruc);
    w.Leaf("TipoDocMdte", c->doc_type_code);
    w.Leaf("Pais", c->country);
    w.Leaf("DocMdte", c->document);
    w.Leaf("NombreMdte", c->name);
    w.Close();
    w.Close();
  }

  w.Close();  // the body
  w.Close();  // CFE
  w.Newline();
  return w.Take();
}

// The shown code has no failure path: it always returns the encoded text as a value.
base::Result<std::string> render(const Document& doc, const Issuer& issuer, const CAE& cae,
                                 const Totals& totals, std::span<const base::Decimal> line_amounts,
                                 base::Time signed_at) {
  return encodeCFE(doc.type.element(), renderBody(doc, issuer, cae, totals, line_amounts, signed_at));
}

}  // namespace tesk::cfe
