// The test support of package cfe (library tesk_cfe_testing), shared by the
// tests of the CFE's XML form, of Build, of the checks and of the signed CFE,
// and by the benchmarks: an emisor with CAEs for every type, sales of each
// kind, and a Problem shown in failure messages.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"
#include "internal/sys/process.hpp"

namespace tesk::cfe::samples {

inline base::Decimal D(std::string_view s) { return base::Decimal::MustParse(s); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What xmllint says of an unsigned CFE against DGI's CFEDGI.xsd: its exit
// status and its complaints, one a line, without "- fails to validate".
struct SchemaVerdict {
  int exit_status = -1;
  std::vector<std::string> complaints;
};
inline SchemaVerdict ValidateCFE(const std::string& xml) {
  const std::string xsd = TESK_SOURCE_DIR "/internal/xsd/schemas/cfe-v1.44.2/CFEDGI.xsd";
  auto run = sys::RunProcess(base::Context::Background(), {"xmllint", "--nonet", "--noout", "--schema", xsd, "-"},
                             {.stdin_data = xml});
  if (!run) return {.complaints = {run.error().message()}};
  SchemaVerdict out{.exit_status = run->exit_status};
  for (std::string_view line : base::Split(run->err, "\n")) {
    if (line.empty() || line == "- fails to validate") continue;
    out.complaints.emplace_back(line);
  }
  return out;
}

// 2026-03-01 14:05:09.75 UTC.
inline base::Time SignedAt() {
  return base::FromCivil(2026, 3, 1, 14, 5, 9, 750'000'000, 0);
}

inline CAE CAEFor(Type t, std::string series = "A") {
  return {.id = "90261234567", .type = t, .series = std::move(series), .from = 1, .to = 1000,
          .expires = "2027-12-31"};
}

// An emisor with a CAE of series A for each supported type.
inline Issuer Emisor() {
  Issuer i;
  i.ruc = "219999990016";
  i.name = "Ejemplo S.A.";
  i.branch_code = 1;
  i.address = "Av. 18 de Julio 1234";
  i.city = "Montevideo";
  i.department = "Montevideo";
  for (Type t : SupportedTypes) i.caes.push_back(CAEFor(t));
  return i;
}

inline Item Line(std::string name, std::string_view quantity, std::string_view price, std::string vat) {
  Item i;
  i.name = std::move(name);
  i.quantity = D(quantity);
  i.unit_price = D(price);
  i.vat = std::move(vat);
  return i;
}

// A cash e-Ticket in pesos, 2026-03-01, number 1 of series A, one line.
inline Document Ticket() {
  Document d;
  d.type = ETicket;
  d.series = "A";
  d.number = 1;
  d.issue_date = "2026-03-01";
  d.payment = "cash";
  d.items.push_back(Line("Café & medialunas", "2.000", "100.50", "basic"));
  d.items[0].description = "Dos\nunidades";
  return d;
}

// A receiver identified by its RUT, with a full address.
inline Receiver RUT() {
  return {.doc_type = "rut", .document = "210000000019", .name = "Compras S.A.", .address = "Calle 1",
          .city = "Salto", .department = "Salto"};
}

// A reference to document `number` of series A of type `t`, dated 2026-02-01.
inline Reference RefTo(Type t, int64_t number, std::optional<base::Decimal> amount = std::nullopt) {
  return {.type = t, .series = "A", .number = number, .date = "2026-02-01", .amount = amount};
}

// A representative sale of every kind the system issues.
inline std::vector<std::pair<std::string, Document>> RepresentativeSales() {
  std::vector<std::pair<std::string, Document>> out;
  auto add = [&](std::string name, Document d) { out.emplace_back(std::move(name), std::move(d)); };

  add("e-Ticket", Ticket());

  Document vat_included = Ticket();
  vat_included.prices_include_vat = true;
  vat_included.items = {Line("Menú", "1", "10.01", "basic"), Line("Pan", "3", "2.5", "minimum")};
  vat_included.receiver = Receiver{.doc_type = "ci", .document = "11111111", .name = "Ana"};
  vat_included.payment_methods = {{.code = 1, .gloss = "Efectivo", .amount = D("17.51")}};
  add("e-Ticket with prices including VAT", vat_included);

  Document factura = Ticket();
  factura.type = EFactura;
  factura.payment = "credit";
  factura.due_date = "2026-04-01";
  factura.currency = "USD";
  factura.exchange_rate = D("40.5");
  factura.internal_id = "F-1";
  factura.receiver = RUT();
  factura.items = {Line("Consultoría", "2", "1500.50", "basic"), Line("Libro", "1", "30", "minimum"),
                   Line("Timbre", "1", "5", "exempt")};
  factura.items[0].discount = D("10");
  add("e-Factura in USD", factura);

  Document credit = factura;
  credit.type = EFacturaCreditNote;
  credit.references = {RefTo(EFactura, 7, D("100"))};
  credit.references[0].exchange_rate = D("40.25");
  credit.items = {Line("Devolución", "1", "100", "basic")};
  add("e-Factura credit note", credit);

  Document debit = credit;
  debit.type = EFacturaDebitNote;
  debit.references = {{.reason = "Intereses", .global = true}};
  add("e-Factura debit note", debit);

  Document ticket_note = Ticket();
  ticket_note.type = ETicketCreditNote;
  ticket_note.references = {RefTo(ETicket, 3)};
  add("e-Ticket credit note", ticket_note);

  Document exp;
  exp.type = EFacturaExport;
  exp.series = "A";
  exp.number = 1;
  exp.issue_date = "2026-03-01";
  exp.payment = "cash";
  exp.currency = "USD";
  exp.exchange_rate = D("39.125");
  exp.receiver = Receiver{.doc_type = "other", .country = "AR", .document = "30-1", .name = "Importadora",
                          .address = "Av. 1", .city = "Buenos Aires", .department = "CABA", .country_name = "Argentina"};
  exp.export_terms = ExportTerms{.clause = "FOB", .mode = "goods", .transport = "sea"};
  exp.items = {Line("Lana", "100", "3.25", "export")};
  exp.items[0].ncm = "51011100";
  add("e-Factura Exportación", exp);

  Document exp_note = exp;
  exp_note.type = EFacturaExportCreditNote;
  exp_note.references = {RefTo(EFacturaExport, 2)};
  add("e-Factura Exportación credit note", exp_note);

  Document rem_exp = exp;
  rem_exp.type = ERemitoExport;
  rem_exp.payment.clear();
  rem_exp.shipment = Shipment{.kind = "sale"};
  rem_exp.items = {Line("Lana", "100", "0", "free")};
  add("e-Remito de Exportación", rem_exp);

  Document remito = Ticket();
  remito.type = ERemito;
  remito.payment.clear();
  remito.receiver = RUT();
  remito.shipment = Shipment{.kind = "internal",
                             .owner = Owner{.doc_type = "rut", .document = "211111110015", .name = "Dueño S.A."}};
  remito.items = {Line("Cajas", "3", "0", "")};
  add("e-Remito", remito);

  Document resguardo = Ticket();
  resguardo.type = EResguardo;
  resguardo.payment.clear();
  resguardo.receiver = RUT();
  Item retained;
  retained.retentions = {{.code = "2181234", .rate = D("7"), .base_amount = D("1000"), .amount = D("70")},
                         {.code = "1146", .rate = D("10"), .base_amount = D("200"), .info = "honorarios", .amount = D("20")}};
  resguardo.items = {retained};
  add("e-Resguardo", resguardo);

  Document boleta = Ticket();
  boleta.type = EBoleta;
  boleta.receiver = Receiver{.doc_type = "ci", .document = "11111111", .name = "Productor", .address = "Ruta 5",
                             .city = "Durazno", .department = "Durazno"};
  boleta.items = {Line("Lana sucia", "50", "4", "non_taxpayer")};
  add("e-Boleta de entrada", boleta);

  Document collection = Ticket();
  collection.type = EFactura;
  collection.collection = true;
  collection.payment.clear();
  collection.receiver = RUT();
  collection.items.clear();
  collection.references = {RefTo(EFactura, 5, D("1220"))};
  add("collection", collection);

  Document behalf = Ticket();
  behalf.type = EFacturaOnBehalf;
  behalf.receiver = RUT();
  behalf.principal = Principal{.doc_type = "rut", .document = "211111110015", .name = "Mandante S.A.",
                               .no_vat_certificate = true};
  add("e-Factura on behalf of a principal", behalf);
  return out;
}

// Addresses the mail writer does not read back as the same bare address,
// for the part before their @, with the fault MailAddress names. Every road
// that takes an address refuses each of them: those IsEmail takes
// (`is_email`) by the mail rule, the others as no email address at all.
struct UnmailableLocalPart {
  std::string address;
  bool is_email = true;
  std::string fault;  // what MailAddress says of the part before the @
};
inline const std::vector<UnmailableLocalPart>& UnmailableLocalParts() {
  static const std::vector<UnmailableLocalPart> cases = {
      {"juan.@cliente.example", true, "ends with a dot"},
      {"ana..lopez@cliente.example", true, "has two dots in a row"},
      {".ana@cliente.example", true, "starts with a dot"},
      {"a(b)@cliente.example", true, R"(holds "(")"},
      {"a:b@cliente.example", true, R"(holds ":")"},
      {R"("a b"@cliente.example)", false, R"(holds "\"")"},
  };
  return cases;
}

}  // namespace tesk::cfe::samples

namespace tesk::cfe {

inline void PrintTo(const Problem& p, std::ostream* os) { *os << "{" << p.field << ": " << p.message << "}"; }

}  // namespace tesk::cfe
