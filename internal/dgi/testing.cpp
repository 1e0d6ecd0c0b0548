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
#include "internal/sys/xml_writer.hpp"
#include "internal/sys/files.hpp"

namespace tesk::dgi::testing {
namespace {

struct made {
  sign::Credentials creds;
  std::string pem_file;
};

// A directory for the run's files, removed at exit.
const std::string& tempDir() {
  static const std::string* dir = [] {
    auto made = sys::MakeTempDir("tesk-dgi-test-");
    if (!made) throw std::runtime_error(made.error().message());
    auto* kept = new std::string(*made);  // outlives every static, for the exit hook
    std::atexit([] { std::filesystem::remove_all(tempDir()); });
    return kept;
  }();
  return *dir;
}

made make() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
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

const made& once() {
  static const made m = make();
  return m;
}

}  // namespace

const sign::Credentials& Creds() { return once().creds; }
const std::string& CertPEMFile() { return once().pem_file; }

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

std::string ReceptionAnswer(std::string_view operation, std::string_view document) {
  std::string inner = "<ns:Dataout><ns:xmlData>";
  sys::AppendEscaped(inner, document);
  inner += "</ns:xmlData></ns:Dataout>";
  return SOAPAnswer("WS_eFactura." + std::string(operation) + "Response", inner);
}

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

std::string Base64Lines(std::string_view data) {
  const std::string flat = base::EncodeBase64(data);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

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

std::string PadronAnswerOf(const std::vector<PadronEntry>& entries) {
  return PadronAnswer(Base64Lines(Gzip(PadronList(entries))));
}

std::string RegistryAnswer(std::string_view data) {
  return SOAPAnswer("WS_PersonaGetActEmpresarial.ExecuteResponse", "<ns:Data>" + sys::Escape(data) + "</ns:Data>",
                    "DGI_Modernizacion_Consolidado");
}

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

}  // namespace tesk::dgi::testing
