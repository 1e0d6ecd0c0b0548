/*
 * Test support for the DGI client. It makes one self-signed RSA certificate and its credentials,
 * shared by the whole run, and builds an Environment that points at a FakeServer. Its helpers
 * write the answers DGI would send: SOAP envelopes, faults, reception acknowledgements, the
 * gzipped and base64-encoded padron list, and registry data. Reception is a fake reception service
 * whose server hands each request to answer; answer picks the operation from the SOAPAction
 * header, records the carried documents, and keeps each sobre by (ruc, id) with its reception
 * number and token under mu_, so that later status queries can find it. Tests steer it with
 * SetMode and read what it saw through the accessors.
 */
#include "internal/dgi/testing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/base/base64.hpp"
#include "internal/base/context.hpp"
#include "internal/sys/process.hpp"
#include "internal/sys/xml.hpp"
#include "internal/sys/xml_writer.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::dgi::testing {
namespace {

// Holds the credentials together with the path of a PEM copy of the same certificate, which
// VerifyWithXmlsec hands to xmlsec1.
struct made {
  sign::Credentials creds;
  std::string pem_file;
};

// A directory for the run's files, removed at exit; a TempDir, so that a
// death test's child, which makes its own, removes it too.
const std::string& tempDir() {
  // The hook reads `dir` only at exit, after this initializer has stored it. An empty path throws
  // here, on the first call, so no caller ever gets an empty directory.
  static tesk::testing::TempDir* const dir = [] {
    auto* kept = new tesk::testing::TempDir("tesk-dgi-test-");  // outlives every static, for the exit hook
    if (kept->path().empty()) throw std::runtime_error("cannot make the test's temporary directory");
    std::atexit([] { delete dir; });
    return kept;
  }();
  return dir->path();
}

// Generates a 2048-bit RSA key and a certificate signed with that key, whose subject is also its
// issuer. The DER form becomes the Credentials and the PEM form is written into the run's
// directory.
made make() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  // The certificate is valid from one hour back, so a small clock difference does not make it not
  // yet valid, until one year ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Emisor de prueba"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RUC219999830019"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());

  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer itself; its bytes are copied out before
  // OPENSSL_free releases it.
  const int len = i2d_X509(cert, &der);
  std::string der_bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  std::string pem_file = tempDir() + "/cert.pem";
  FILE* f = fopen(pem_file.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  X509_free(cert);

  auto parsed = sign::X509Certificate::FromDER(der_bytes);
  if (!parsed) throw std::runtime_error(parsed.error().message());
  auto creds = sign::NewCredentials(key, *parsed);
  EVP_PKEY_free(key);
  if (!creds) throw std::runtime_error(creds.error().message());
  return {std::move(*creds), pem_file};
}

// A function-local static, so make runs at most once, even under concurrent first calls. Creds and
// CertPEMFile therefore always describe the same certificate.
const made& once() {
  static const made m = make();
  return m;
}

}  // namespace

const sign::Credentials& Creds() { return once().creds; }
const std::string& CertPEMFile() { return once().pem_file; }

// The three service URLs share the fake server's base URL. The RUC matches the RUCReceptor that
// the fake acknowledgements write.
Environment FakeEnvironment(const FakeServer& fake) {
  const std::string base = fake.base_url();
  return {
      .name = "testing",
      .url = base + "/ePrueba/ws_eprueba",
      .query_url = base + "/ePrueba/ws_consultasPrueba",
      .rut_url = base + "/ePrueba/ws_personaGetActEmpresarialPrueba",
      .ruc = "219999830019",
      .test = true,
  };
}

Client FakeClient(const FakeServer& fake, std::chrono::milliseconds timeout) {
  return NewClient(FakeEnvironment(fake), Creds(), HTTPClient{.timeout = timeout});
}

// `element`, `inner` and `ns` go in unescaped, so `inner` must already be well-formed XML that
// uses the prefix "ns".
std::string SOAPAnswer(std::string_view element, std::string_view inner, std::string_view ns) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><ns:";
  out += element;
  out += " xmlns:ns=\"";
  out += ns;
  out += "\">";
  out += inner;
  out += "</ns:";
  out += element;
  out += "></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  return out;
}

// The document is escaped into xmlData so that the reader gets it back as text. For example,
// operation "EFACRECEPCIONSOBRE" gives the element WS_eFactura.EFACRECEPCIONSOBREResponse.
std::string ReceptionAnswer(std::string_view operation, std::string_view document) {
  std::string inner = "<ns:Dataout><ns:xmlData>";
  sys::AppendEscaped(inner, document);
  inner += "</ns:xmlData></ns:Dataout>";
  return SOAPAnswer("WS_eFactura." + std::string(operation) + "Response", inner);
}

// Each reply is a triple of code, description and detail, written as Codigo, Descripcion and
// Detalle. Every piece of text is escaped.
std::string SOAPFault(std::string_view code, std::string_view message,
                      std::initializer_list<std::array<std::string_view, 3>> replies) {
  std::string out =
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
      "<faultcode>";
  sys::AppendEscaped(out, code);
  out += "</faultcode><faultstring>";
  sys::AppendEscaped(out, message);
  out += "</faultstring><detail><GenericFault xmlns=\"DGI_Modernizacion_Consolidado\"><Respuestas>";
  for (const auto& r : replies) {
    out += "<Respuesta><Codigo>";
    sys::AppendEscaped(out, r[0]);
    out += "</Codigo><Descripcion>";
    sys::AppendEscaped(out, r[1]);
    out += "</Descripcion><Detalle>";
    sys::AppendEscaped(out, r[2]);
    out += "</Detalle></Respuesta>";
  }
  out += "</Respuestas></GenericFault></detail></soap:Fault></soap:Body></soap:Envelope>";
  return out;
}

FakeResponse XMLAnswer(std::string body, int status) {
  return FakeResponse{.status = status, .content_type = "text/xml;charset=utf-8", .body = std::move(body)};
}

// A window-bits value of 16 + MAX_WBITS asks zlib for a gzip wrapper instead of a zlib one. The
// buffer is sized from deflateBound plus some slack so that a single Z_FINISH call completes, and
// it is then cut to total_out.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Breaks the base64 text into 76-character lines, each ending in CRLF, the last one included. For
// example, 100 characters give one line of 76 and one of 24; empty input gives "".
std::string Base64Lines(std::string_view data) {
  const std::string flat = base::EncodeBase64(data);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Only the name is escaped. The RUC, dates, mail and URL are inserted as they are, and every item
// carries the same technical contact, surrounded by spaces.
std::string PadronList(const std::vector<PadronEntry>& entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RucEmisoresTransicionMailProv xmlns=\"http://dgi.gub.uy\">\n";
  for (const PadronEntry& e : entries) {
    xml += "  <RucEmisoresTransicionMailProv.RucEmisoresTransicionMailProvItem><RUC>" + e.ruc + "</RUC><DENOMINACION>" +
           sys::Escape(e.name) + "</DENOMINACION><FECHA_INICIO>" + e.since + "</FECHA_INICIO><FECHA_FIN>" + e.until +
           "</FECHA_FIN><MAIL>" + e.mail + "</MAIL><URL_WEBSERVICE>" + e.url +
           "</URL_WEBSERVICE><MAIL_CONTACTO_TECNICO> tec@example.com.uy </MAIL_CONTACTO_TECNICO>"
           "</RucEmisoresTransicionMailProv.RucEmisoresTransicionMailProvItem>\n";
  }
  return xml + "</RucEmisoresTransicionMailProv>\n";
}

std::string PadronAnswer(std::string_view text) {
  return SOAPAnswer("WS_eFactura_Consultas.EFACCONSULTARRUCEMISORESTRANSICIONCOMPRIMIDOPROVResponse",
                    "<ns:Rucemisorestransicionmailcomprimidoprov>" + std::string(text) +
                        "</ns:Rucemisorestransicionmailcomprimidoprov>");
}

// Runs list, then gzip, then base64 lines, then SOAP answer: the same layers a padron reply has
// before scanIssuers reads the inflated list.
std::string PadronAnswerOf(const std::vector<PadronEntry>& entries) {
  return PadronAnswer(Base64Lines(Gzip(PadronList(entries))));
}

// The registry's data is escaped into Data, so readTaxpayer receives it as text and parses it a
// second time.
std::string RegistryAnswer(std::string_view data) {
  return SOAPAnswer("WS_PersonaGetActEmpresarial.ExecuteResponse", "<ns:Data>" + sys::Escape(data) + "</ns:Data>",
                    "DGI_Modernizacion_Consolidado");
}

// The counter gives each request its own file (request-1.xml, request-2.xml, and so on).
// --id-attr:Id on Body lets xmlsec1 resolve the signature's reference to the Body through its Id
// attribute. The result passes only when xmlsec1 exits with status 0; its output and error text
// come back together.
verifyResult VerifyWithXmlsec(const std::string& request) {
  static int n = 0;
  const std::string file = tempDir() + "/request-" + std::to_string(++n) + ".xml";
  std::ofstream(file, std::ios::binary) << request;
  auto res = sys::RunProcess(
      base::Context::Background(),
      {"xmlsec1", "--verify", "--pubkey-cert-pem", CertPEMFile(), "--id-attr:Id",
       "http://schemas.xmlsoap.org/soap/envelope/:Body", file});
  if (!res) return {false, res.error().message()};
  return {res->exit_status == 0, res->out + res->err};
}

// A plain text search for "<name>" exactly, so a prefixed element or one with attributes is not
// found. It returns the text up to the next '<', or to the end if none follows. For example,
// "<RUCEmisor>21</RUCEmisor>" gives "21" for RUCEmisor; an absent element gives "".
std::string FirstText(std::string_view doc, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const size_t from = doc.find(open);
  if (from == std::string_view::npos) return "";
  const size_t start = from + open.size();
  return std::string(doc.substr(start, doc.find('<', start) - start));
}

namespace {

// The document a SOAP request carries in Datain/xmlData.
std::string carried(std::string_view request) {
  // Takes the first node that Children yields under Body, which is the operation element, and
  // returns its Datain/xmlData text. A request that does not parse gives "".
  auto doc = sys::ParseXML(request);
  if (!doc) return "";
  const xmlNode* body = sys::LastChild(sys::Root(*doc), "Body");
  for (const xmlNode* op : sys::Children(body)) return sys::PathText(op, {"Datain", "xmlData"});
  return "";
}

// Both IDRespuesta and IDReceptor are the reception number. `reason` is inserted as raw XML, and
// only the "AS" state gets a ParamConsulta carrying the token.
std::string ackSobre(std::string_view ruc, int64_t id, int64_t reception, std::string_view status,
                     std::string_view token, std::string_view reason) {
  std::string out = "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCReceptor>219999830019"
                    "</RUCReceptor><RUCEmisor>" + std::string(ruc) + "</RUCEmisor><IDRespuesta>" +
                    std::to_string(reception) + "</IDRespuesta><NomArch>sobre.xml</NomArch><FecHRecibido>"
                    "2026-03-04T09:00:00-03:00</FecHRecibido><IDEmisor>" + std::to_string(id) +
                    "</IDEmisor><IDReceptor>" + std::to_string(reception) +
                    "</IDReceptor><CantidadCFE>1</CantidadCFE><Tmst>2026-03-04T09:00:00-03:00</Tmst></Caratula>"
                    "<Detalle><Estado>" + std::string(status) + "</Estado>";
  if (!reason.empty()) out += "<MotivosRechazo>" + std::string(reason) + "</MotivosRechazo>";
  if (status == "AS") {
    out += "<ParamConsulta><Token>" + std::string(token) +
           "</Token><Fechahora>2000-01-01T00:00:00-03:00</Fechahora></ParamConsulta>";
  }
  return out + "</Detalle></ACKSobre>";
}

// Every CFE of `sobre`, the sobre `id` of `ruc`, accepted (rejected when
// `reject`), by position; each named with the number after its own when
// `wrong`.
std::string ackCFE(std::string_view ruc, int64_t id, int64_t reception, std::string_view sobre, bool wrong,
                   bool reject) {
  // A sobre that does not parse gives no details and a count of 0.
  std::string details;
  int ordinal = 0;
  auto doc = sys::ParseXML(sobre);
  if (doc) {
    for (const xmlNode* cfe : sys::Children(sys::Root(*doc), "CFE")) {
      for (const xmlNode* kind : sys::Children(cfe)) {
        // Inside each CFE, the first child not named Signature is taken as the document. The break
        // after it keeps the count at one detail per CFE.
        if (sys::LocalName(kind) == "Signature") continue;
        // The "0" prefix makes an empty Nro read as 0. With `wrong`, Nro 15 is answered as 16.
        details += "<ACKCFE_Det><Nro_ordinal>" + std::to_string(++ordinal) + "</Nro_ordinal><TipoCFE>" +
                   sys::PathText(kind, {"Encabezado", "IdDoc", "TipoCFE"}) + "</TipoCFE><Serie>" +
                   sys::PathText(kind, {"Encabezado", "IdDoc", "Serie"}) + "</Serie><NroCFE>" +
                   std::to_string(std::stoll("0" + sys::PathText(kind, {"Encabezado", "IdDoc", "Nro"})) +
                                  (wrong ? 1 : 0)) +
                   "</NroCFE>" +
                   (reject ? "<Estado>BE</Estado><MotivosRechazoCF><Motivo>E05</Motivo><Glosa>Firma electrónica "
                             "no es válida</Glosa></MotivosRechazoCF>"
                           : "<Estado>AE</Estado>") +
                   "</ACKCFE_Det>";
        break;
      }
    }
  }
  // CantenSobre and CantResponden both equal the number of details written.
  const std::string count = std::to_string(ordinal);
  return "<ACKCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCReceptor>219999830019"
         "</RUCReceptor><RUCEmisor>" + std::string(ruc) + "</RUCEmisor><IDRespuesta>" + std::to_string(reception) +
         "</IDRespuesta><NomArch>sobre.xml</NomArch><FecHRecibido>2026-03-04T09:00:00-03:00</FecHRecibido><IDEmisor>" +
         std::to_string(id) + "</IDEmisor><IDReceptor>" + std::to_string(reception) + "</IDReceptor><CantenSobre>" +
         count + "</CantenSobre><CantResponden>" + count + "</CantResponden><Tmst>2026-03-04T09:00:00-03:00</Tmst>"
         "</Caratula>" + details + "</ACKCFE>";
}

}  // namespace

// Every request the fake server receives goes to answer.
Reception::Reception() : server_([this](const FakeRequest& req) { return answer(req); }) {}

void Reception::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

// The carried document is read before taking the lock. The checks then run in a fixed order: down,
// refusals, padron, report, status query, faulted sobres, and finally sobre reception.
FakeResponse Reception::answer(const FakeRequest& req) {
  const std::string action = req.Header("SOAPAction");
  const std::string doc = carried(req.body);
  std::unique_lock lock(mu_);
  // An answer cut after zero bytes, so the client gets no reply at all.
  if (mode_.down) return FakeResponse{.body = "unreachable", .cut_after = 0};
  const bool report = action.find("EFACRECEPCIONREPORTE") != std::string::npos;
  const bool padron = action.find("EFACCONSULTARRUCEMISORES") != std::string::npos;
  // Any of the refusals answers with a WS-Security fault and HTTP status 500.
  if (mode_.refuse || (report && mode_.refuse_reports) || (padron && mode_.refuse_padron)) {
    return XMLAnswer(SOAPFault("SOAP-ENV:Client", "Firma de WS-Security no valida"), 500);
  }
  if (padron) return XMLAnswer(PadronAnswerOf(mode_.padron));
  // A report is recorded in both documents_ and reports_, and it takes its IDReceptor from the
  // same counter the sobres use.
  if (report) {
    documents_.push_back(doc);
    reports_.push_back(doc);
    const std::string ruc = FirstText(doc, "RUCEmisor");
    FakeResponse r = XMLAnswer(ReceptionAnswer(
        "EFACRECEPCIONREPORTE",
        "<ACKRepDiario xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula><RUCReceptor>219999830019"
        "</RUCReceptor><RUCEmisor>" + ruc + "</RUCEmisor><IDReceptor>" + std::to_string(++next_reception_) +
        "</IDReceptor></Caratula><Detalle><Estado>AR</Estado></Detalle></ACKRepDiario>"));
    r.delay_ms = mode_.report_delay_ms;
    r.held = mode_.hold_reports;
    // The callback is copied and the lock released before it runs, so it can call SetMode or the
    // accessors without deadlocking on mu_.
    const std::function<void()> answering = mode_.on_answer;
    lock.unlock();
    if (answering) answering();
    return r;
  }
  // A status query matches a kept sobre by both its IdReceptor and its Token. With judging it
  // answers code 105; otherwise it returns the ACKCFE for the stored sobre, or for another RUC and
  // id when query_about_ruc is set.
  if (action.find("EFACCONSULTARESTADOENVIO") != std::string::npos) {
    ++queries_;
    const int64_t reception = std::stoll("0" + FirstText(doc, "IdReceptor"));
    const std::string token = FirstText(doc, "Token");
    auto reply = [](std::string_view code, std::string_view description) {
      return XMLAnswer(ReceptionAnswer("EFACCONSULTARESTADOENVIO",
                                       "<Respuestas><Respuesta><codigo>" + std::string(code) + "</codigo><descripcion>" +
                                           std::string(description) + "</descripcion><detalle/></Respuesta>"
                                           "</Respuestas>"));
    };
    for (const auto& [key, t] : sobres_) {
      if (t.reception_id == reception && t.token == token) {
        if (mode_.judging) return reply("105", "En proceso");
        const bool about_other = !mode_.query_about_ruc.empty();
        return XMLAnswer(ReceptionAnswer(
            "EFACCONSULTARESTADOENVIO",
            ackCFE(about_other ? mode_.query_about_ruc : key.first, about_other ? mode_.query_about_id : key.second,
                   reception, t.sobre, mode_.wrong_verdicts, mode_.reject_cfe)));
      }
    }
    // A known token under a different IdReceptor gets code 3. Anything else gets a bare 500.
    for (const auto& [key, t] : sobres_) {
      if (!token.empty() && t.token == token) return reply("3", "El Token corresponde a otro IdReceptor");
    }
    return FakeResponse{.status = 500, .body = "unknown sobre"};
  }
  // This is checked before the document is recorded, so faulted posts never appear in Documents.
  if (mode_.fault_sobres) {
    return XMLAnswer(SOAPFault("soap:Server", "Error interno del servicio", {{"500", "Error interno", ""}}), 500);
  }
  documents_.push_back(doc);
  const std::string ruc = FirstText(doc, "RUCEmisor");
  const int64_t id = std::stoll("0" + FirstText(doc, "Idemisor"));
  // A rejected sobre uses up a reception number but is not kept in sobres_, so it cannot be
  // queried.
  if (mode_.reject_sobres) {
    return XMLAnswer(ReceptionAnswer(
        "EFACRECEPCIONSOBRE",
        ackSobre(ruc, id, ++next_reception_, "BS", "", "<Motivo>S03</Motivo><Glosa>Certificado no válido</Glosa>")));
  }
  // operator[] creates the entry on the first post. A repeated post of the same (ruc, id) keeps
  // the first reception number, token and sobre, and is answered "BS" with S08.
  taken& t = sobres_[{ruc, id}];
  const bool known = t.posts++ > 0;
  if (!known) {
    t.reception_id = ++next_reception_;
    // The token is a fixed prefix followed by the reception number; reception 3, for example, gets
    // the prefix followed by "3".
    t.token = "dG9rZW4" + std::to_string(t.reception_id);
    t.sobre = doc;
  }
  // A copy of the mode, so the rest of the answer works from one consistent state after the lock
  // is released.
  const Mode mode = mode_;
  const bool other = !mode.other_ruc.empty();
  const std::string ack =
      ackSobre(other ? mode.other_ruc : ruc, other ? mode.other_id : id, t.reception_id, known ? "BS" : "AS", t.token,
               known ? "<Motivo>S08</Motivo><Glosa>Sobre ya recibido</Glosa>" : "");
  // What answers about another sobre keeps nothing of this one.
  if (other) sobres_.erase({ruc, id});
  lock.unlock();
  FakeResponse r = XMLAnswer(ReceptionAnswer("EFACRECEPCIONSOBRE", ack));
  r.delay_ms = mode.delay_ms;
  if (mode.drop) r.cut_after = 0;
  // Hangs up only after answering a request that arrived on a connection that had already carried
  // an earlier request.
  if (mode.hang_up_kept && req.earlier_on_connection > 0) r.hang_up = true;
  if (mode.on_answer) mode.on_answer();
  return r;
}

// Registers a sobre as if it had been received, without any HTTP post. It always assigns a new
// reception number and token, even when the key already exists, and returns them so a test can
// query that sobre.
std::pair<int64_t, std::string> Reception::Hold(std::string_view ruc, int64_t id, std::string sobre) {
  std::lock_guard lock(mu_);
  taken& t = sobres_[{std::string(ruc), id}];
  ++t.posts;
  t.reception_id = ++next_reception_;
  t.token = "dG9rZW4" + std::to_string(t.reception_id);
  t.sobre = std::move(sobre);
  return {t.reception_id, t.token};
}

// Returns 0 for a sobre never posted or held. A rejected sobre, or one answered about another RUC,
// also counts 0, since neither is kept.
int Reception::Posts(std::string_view ruc, int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = sobres_.find({std::string(ruc), id});
  return it == sobres_.end() ? 0 : it->second.posts;
}

// Returns {0, ""} when the sobre is not kept.
std::pair<int64_t, std::string> Reception::Receipt(std::string_view ruc, int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = sobres_.find({std::string(ruc), id});
  if (it == sobres_.end()) return {0, ""};
  return {it->second.reception_id, it->second.token};
}

int Reception::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

// Returns a copy taken under the lock, so tests can read it while the server keeps answering.
std::vector<std::string> Reception::Documents() const {
  std::lock_guard lock(mu_);
  return documents_;
}

std::vector<std::string> Reception::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

}  // namespace tesk::dgi::testing
