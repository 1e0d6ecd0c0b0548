// DGI's CFE document as records: one struct per element of the document
// this system writes (render, in internal.hpp) and reads back (read.hpp), in the order of
// the elements. Every field is the element's text exactly as it stands in
// the document; numbers stay decimal text. The accessors turn DGI's codes
// back into the words of a sale. Plain values; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cfe/types.hpp"

namespace tesk::cfe {

// IdDoc: the CFE's identification and the terms of the sale.
struct XMLID {
  std::string type_code;              // TipoCFE
  std::string series;                 // Serie
  std::string number;                 // Nro
  std::string internal_id;            // NroInterno
  std::string issue_date;             // FchEmis
  std::string shipment_code;          // TipoTraslado
  std::string third_party_goods;      // IndPropiedad
  std::string owner_doc_type_code;    // TipoDocProp
  std::string owner_country;          // CodPaisProp
  std::string owner_document;         // DocProp
  std::string owner_document_ext;     // DocPropExt
  std::string owner_name;             // RznSocProp
  std::string prices_include_vat;     // MntBruto
  std::string payment_code;           // FmaPago
  std::string due_date;               // FchVenc
  std::string sale_clause;            // ClauVenta
  std::string sale_mode;              // ModVenta
  std::string transport_code;         // ViaTransp
  std::string vat_not_up_to_date;     // IVAalDia
  std::string collection;             // IndCobPropia
  std::string foreign_currency_resale;  // IndCompraMEReventa

  // The code of TipoCFE as a type (0 when unreadable).
  cfe::Type Type() const;
  // IndCobPropia is 1.
  bool IsCollection() const;
  // IVAalDia is 2 or 3: the principal is not up to date with VAT.
  bool PrincipalLacksVAT() const;
  // The words of FmaPago, ModVenta, ViaTransp, TipoTraslado and TipoDocProp;
  // empty for an absent or unknown code.
  std::string Payment() const;
  std::string SaleModeName() const;
  std::string Transport() const;
  std::string ShipmentKind() const;
  std::string OwnerDocType() const;

  bool operator==(const XMLID&) const = default;
};

// Emisor.
struct XMLIssuer {
  std::string ruc;          // RUCEmisor
  std::string name;         // RznSoc
  std::string trade_name;   // NomComercial
  std::string branch_code;  // CdgDGISucur
  std::string address;      // DomFiscal
  std::string city;         // Ciudad
  std::string department;   // Departamento

  bool operator==(const XMLIssuer&) const = default;
};

// Receptor.
struct XMLReceiver {
  std::string doc_type_code;  // TipoDocRecep
  std::string country;        // CodPaisRecep
  std::string document;       // DocRecep
  std::string document_ext;   // DocRecepExt
  std::string name;           // RznSocRecep
  std::string address;        // DirRecep
  std::string city;           // CiudadRecep
  std::string department;     // DeptoRecep
  std::string country_name;   // PaisRecep

  // The word of TipoDocRecep, empty when unknown.
  std::string DocType() const;

  bool operator==(const XMLReceiver&) const = default;
};

// RetencPercep of the totals: one retention code's sum.
struct XMLRetentionTotal {
  std::string code;    // CodRet
  std::string amount;  // ValRetPerc

  bool operator==(const XMLRetentionTotal&) const = default;
};

// Totales.
struct XMLTotals {
  std::string currency;       // TpoMoneda
  std::string exchange_rate;  // TpoCambio
  std::string exempt;         // MntNoGrv
  std::string export_amount;  // MntExpoyAsim
  std::string net_minimum;    // MntNetoIvaTasaMin
  std::string net_basic;      // MntNetoIVATasaBasica
  std::string net_other;      // MntNetoIVAOtra
  std::string rate_minimum;   // IVATasaMin
  std::string rate_basic;     // IVATasaBasica
  std::string vat_minimum;    // MntIVATasaMin
  std::string vat_basic;      // MntIVATasaBasica
  std::string vat_other;      // MntIVAOtra
  std::string total;          // MntTotal
  std::string retained;       // MntTotRetenido
  std::string fiscal_credit;  // MntTotCredFisc
  std::string lines;          // CantLinDet
  std::vector<XMLRetentionTotal> retentions;  // RetencPercep
  std::string non_billable;   // MontoNF
  std::string payable;        // MntPagar

  bool operator==(const XMLTotals&) const = default;
};

// Encabezado.
struct XMLHeader {
  XMLID id;                              // IdDoc
  XMLIssuer issuer;                      // Emisor
  std::optional<XMLReceiver> receiver;   // Receptor
  XMLTotals totals;                      // Totales

  bool operator==(const XMLHeader&) const = default;
};

// RetencPercep of an item.
struct XMLRetention {
  std::string code;         // CodRet
  std::string rate;         // Tasa
  std::string base_amount;  // MntSujetoaRet
  std::string info;         // InfoAdicionalRet
  std::string amount;       // ValRetPerc

  bool operator==(const XMLRetention&) const = default;
};

// Item of Detalle.
struct XMLItem {
  std::string line;            // NroLinDet
  std::string indicator_code;  // IndFact
  std::string name;            // NomItem
  std::string ncm;             // NCM
  std::string description;     // DscItem
  std::string quantity;        // Cantidad
  std::string unit;            // UniMed
  std::string unit_price;      // PrecioUnitario
  std::string discount;        // DescuentoMonto
  std::vector<XMLRetention> retentions;  // RetencPercep
  std::string amount;          // MontoItem

  // The word of IndFact in vatIndicators, empty when unknown.
  std::string VAT() const;

  bool operator==(const XMLItem&) const = default;
};

// MedioPago.
struct XMLPaymentMethod {
  std::string line;    // NroLinMP
  std::string code;    // CodMP
  std::string gloss;   // GlosaMP
  std::string amount;  // ValorPago

  bool operator==(const XMLPaymentMethod&) const = default;
};

// MediosPago.
struct XMLPayments {
  std::vector<XMLPaymentMethod> methods;

  bool operator==(const XMLPayments&) const = default;
};

// The inner Referencia.
struct XMLReference {
  std::string line;           // NroLinRef
  std::string global;         // IndGlobal
  std::string type_code;      // TpoDocRef
  std::string series;         // Serie
  std::string number;         // NroCFERef
  std::string reason;         // RazonRef
  std::string date;           // FechaCFEref
  std::string amount;         // MntCFEref
  std::string currency;       // TpoMonedaRef
  std::string exchange_rate;  // TpoCambioRef

  // The code of TpoDocRef as a type (0 when unreadable).
  cfe::Type Type() const;

  bool operator==(const XMLReference&) const = default;
};

// CAEData.
struct XMLCAE {
  std::string id;       // CAE_ID
  std::string from;     // DNro
  std::string to;       // HNro
  std::string expires;  // FecVenc

  bool operator==(const XMLCAE&) const = default;
};

// Compl_Fiscal_Data: the principal of a sale on behalf of another.
struct XMLComplement {
  std::string issuer_ruc;     // RUCEmisor
  std::string doc_type_code;  // TipoDocMdte
  std::string country;        // Pais
  std::string document;       // DocMdte
  std::string name;           // NombreMdte

  // The word of TipoDocMdte, empty when unknown.
  std::string DocType() const;

  bool operator==(const XMLComplement&) const = default;
};

// The body of a CFE (the element named by its type: eTck, eFact, …).
struct XMLBody {
  std::string signed_at;                     // TmstFirma
  XMLHeader header;                          // Encabezado
  std::vector<XMLItem> items;                // Detalle/Item
  std::optional<XMLPayments> payments;       // MediosPago
  std::vector<XMLReference> references;      // Referencia/Referencia
  XMLCAE cae;                                // CAEData
  std::optional<XMLComplement> complement;   // Compl_Fiscal/Compl_Fiscal_Data

  // The MedioPago records; empty when MediosPago is absent.
  const std::vector<XMLPaymentMethod>& PaymentMethods() const;

  bool operator==(const XMLBody&) const = default;
};

}  // namespace tesk::cfe
