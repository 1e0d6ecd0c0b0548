/*
 * Tests LookupIssuer and LookupTaxpayer against a FakeServer whose handler returns canned SOAP
 * answers built by the testing helpers. Each test checks both the values read and the request
 * sent: path, SOAPAction, body and signature. The error tests swap the handler per case and match
 * each message's start. The last test runs both look-ups at once on one const Client, with the
 * handler routing by request path.
 */
#include "internal/dgi/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/base64.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/testing.hpp"
#include "internal/sys/xml.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::dgi {
namespace {

using namespace testing;

// One background context is shared by every call in these tests.
const base::Context bg = base::Context::Background();

TEST(LookupIssuer, AsksForTheListAndPicksTheEntry) {
  // 210000000011 has three entries. The first has an end date. The second's RUC is padded and its
  // " 0000-00-00 " trims to a value starting "0000", so it reads as open and replaces the first.
  // The third is also open, but an open entry already found is kept.
  const std::vector<PadronEntry> entries = {
      {"210000000011", "Uno S.A.", "2015-01-01", "2019-12-31"},
      {"  210000000011 ", "Uno S.A. (nuevo)", "01/02/2020", " 0000-00-00 "},
      {"210000000011", "Uno tercero", "2021-01-01", ""},
      {"220000000022", "Dos & Cía", "2016-05-05", "2020-01-01"},
      {"220000000022", "Dos otra vez", "2017-05-05", "2021-01-01"},
      {"230000000033", " Tres ", "2018-01-01T00:00:00", ""},
  };
  // The handler ignores the request, as DGI sends the whole list whatever RUC is asked, so every
  // case below scans the same list.
  FakeServer fake([&](const FakeRequest&) { return XMLAnswer(PadronAnswer(Base64Lines(Gzip(PadronList(entries))))); });
  Client client = FakeClient(fake);

  struct Case {
    std::string ruc;
    std::optional<Issuer> want;
  };
  // The last two RUCs find nothing. Each entry's RUC is trimmed, but the RUC asked for is compared
  // untrimmed, so an inner or leading space never matches.
  const Case cases[] = {
      // Listed first with an end and then without one: the open entry.
      {"210000000011", Issuer{"210000000011", "Uno S.A. (nuevo)", "01/02/2020", "", "cfe@example.com.uy",
                              "https://example.com.uy/ws", "tec@example.com.uy"}},
      // Both closed: the first.
      {"220000000022", Issuer{"220000000022", "Dos & Cía", "2016-05-05", "2020-01-01", "cfe@example.com.uy",
                              "https://example.com.uy/ws", "tec@example.com.uy"}},
      {"230000000033", Issuer{"230000000033", "Tres", "2018-01-01T00:00:00", "", "cfe@example.com.uy",
                              "https://example.com.uy/ws", "tec@example.com.uy"}},
      {"240000000044", std::nullopt},
      {"21000000 0011", std::nullopt},
      {" 210000000011", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = client.LookupIssuer(bg, c.ruc);
    ASSERT_TRUE(got) << c.ruc << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.ruc;
  }

  // The first request is the one for 210000000011, the first case.
  const FakeRequest req = fake.requests().at(0);
  EXPECT_EQ(req.path, "/ePrueba/ws_consultasPrueba");
  EXPECT_EQ(req.Header("SOAPAction"),
            "\"http://dgi.gub.uyaction/AWS_EFACTURA_CONSULTAS.EFACCONSULTARRUCEMISORESTRANSICIONCOMPRIMIDOPROV\"");
  auto doc = sys::ParseXML(req.body);
  ASSERT_TRUE(doc) << doc.error().message();
  const xmlNode* query =
      sys::Path(sys::Root(*doc), {"Body", "WS_eFactura_Consultas.EFACCONSULTARRUCEMISORESTRANSICIONCOMPRIMIDOPROV",
                                  "Consultarucemisores"});
  ASSERT_NE(query, nullptr) << req.body;
  std::vector<std::string> filters;
  // Checks the three filters in order: the RUC, an empty name and the fixed date.
  for (const xmlNode* f : sys::Children(query)) {
    filters.push_back(std::string(sys::LocalName(f)) + "=" + sys::Text(f));
  }
  EXPECT_EQ(filters, (std::vector<std::string>{"Filtro_eFacDocNro=210000000011", "Filtro_eFacDenominacion=",
                                               "Filtro_eFacRUCEmisorAudFchHora=2011-10-01T00:00:00-03:00"}));
  // The request body carries a signature that xmlsec verifies.
  EXPECT_TRUE(VerifyWithXmlsec(req.body).ok);

  // The RUC goes in as escaped text.
  ASSERT_TRUE(client.LookupIssuer(bg, "<&>"));
  EXPECT_NE(fake.requests().back().body.find("<dgi:Filtro_eFacDocNro>&lt;&amp;&gt;</dgi:Filtro_eFacDocNro>"),
            std::string::npos);
}

TEST(LookupIssuer, RefusesListsThatDoNotRead) {
  const std::string good = Gzip(PadronList({{"210000000011", "Uno", "2015-01-01", ""}}));
  std::string corrupt = good;
  // Two bytes are flipped mid-stream, past the header, so the failure is not "not gzip". Only the
  // "gzip: " prefix is checked, since zlib's message varies.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  // 30 MiB of zeros inside an element: some 30 KiB compressed.
  const std::string bomb = Gzip("<RucEmisoresTransicionMailProv>" + std::string(30 << 20, ' '));
  struct Case {
    std::string name;
    std::string text;  // the content of the answer's element
    std::string want;  // the error's start
  };
  // The empty text decodes to nothing, which reads as not gzip with EOF. Five bytes end inside the
  // gzip header, so they are also not gzip. Dropping the last 12 bytes cuts into the compressed
  // data after a complete header, giving a plain unexpected EOF. Unreadable XML fails with a
  // message that begins "line ".
  const Case cases[] = {
      {"not base64", "H4sI$$$$", "read the padrón: not base64: illegal base64 data at input byte 4"},
      {"no padding", "H4sIAA", "read the padrón: not base64: illegal base64 data at input byte 4"},
      {"absent", "", "read the padrón: not gzip: EOF"},
      {"not gzip", base::EncodeBase64("<RucEmisoresTransicionMailProv/>"),
       "read the padrón: not gzip: gzip: invalid header"},
      {"header cut short", base::EncodeBase64(good.substr(0, 5)), "read the padrón: not gzip: unexpected EOF"},
      {"stream cut short", base::EncodeBase64(good.substr(0, good.size() - 12)), "read the padrón: unexpected EOF"},
      {"corrupt stream", base::EncodeBase64(corrupt), "read the padrón: gzip: "},
      {"gzip bomb", Base64Lines(bomb), "read the padrón: the inflated list passes 20971520 bytes"},
      {"not XML", base::EncodeBase64(Gzip("<Ruc><Item>")), "read the padrón: line "},
  };
  // This handler is a placeholder; each case installs its own before asking.
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  for (const Case& c : cases) {
    fake.set_handler([&](const FakeRequest&) { return XMLAnswer(PadronAnswer(c.text)); });
    auto got = FakeClient(fake).LookupIssuer(bg, "210000000011");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
  }

  // A failure of the exchange itself comes back as it was.
  fake.set_handler([](const FakeRequest&) { return XMLAnswer(SOAPFault("soap:Server", "caído"), 500); });
  // The fault passes through without the "read the padrón" prefix and still carries its FaultError
  // detail.
  auto got = FakeClient(fake).LookupIssuer(bg, "210000000011");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "DGI answered HTTP 500 with SOAP fault soap:Server: caído");
  ASSERT_NE(base::As<FaultError>(got.error()), nullptr);
}

// The registry's record of the testing emisor, as DGI's data document; its
// declaration names ISO-8859-1 while its characters, once out of the SOAP
// answer, are UTF-8.
const std::string kData =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<WS_PersonaActEmpresarial xmlns=\"DGI_Modernizacion_Consolidado\">"
    "<RUT> 219999830019 </RUT>"
    "<Denominacion>   EMPRESA\n DE    PRUEBA\tS.A. </Denominacion>"
    "<NombreFantasia>Compañía</NombreFantasia><TipoEntidad> 1 </TipoEntidad>"
    "<DescripcionTipoEntidad>SOCIEDAD ANONIMA</DescripcionTipoEntidad><EstadoActividad>AA</EstadoActividad>"
    "<FechaInicioActivdad>2001-02-03</FechaInicioActivdad>"
    "<WS_DomFiscalLocPrincipal>"
    "<WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem>"
    "<Local_Sec_Nro>0</Local_Sec_Nro><Local_Nom_Fnt> Casa   central </Local_Nom_Fnt><TipoLocal_Id>1</TipoLocal_Id>"
    "<TipoLocal_Dsc>PRINCIPAL</TipoLocal_Dsc><Local_Fec_Ini>2001-02-03</Local_Fec_Ini>"
    "<Local_Fec_Canc>0000-00-00</Local_Fec_Canc><TipoDom_Id>2</TipoDom_Id><TipoDom_Des>FISCAL</TipoDom_Des>"
    "<CalOcup_id>3</CalOcup_id><Calocup_Des>PROPIETARIO</Calocup_Des><TerCod_Id>4</TerCod_Id>"
    "<Tercod_Des>URBANO</Tercod_Des><Calle_id>5</Calle_id><Calle_Nom>AV. 18 DE JULIO</Calle_Nom>"
    "<Dom_Pta_Nro>1234</Dom_Pta_Nro><Dom_Bis_Flg>N</Dom_Bis_Flg><Dom_Ap_Nro>101</Dom_Ap_Nro><Loc_Id>6</Loc_Id>"
    "<Loc_Nom>MONTEVIDEO</Loc_Nom><Dpto_Id>10</Dpto_Id><Dpto_Nom>MONTEVIDEO</Dpto_Nom><Dom_Pst_Cod>11100</Dom_Pst_Cod>"
    "<Dom_Coment>esq. Río Negro</Dom_Coment><Dom_Err_Cod>0</Dom_Err_Cod>"
    "<Contactos><WS_Domicilio.WS_DomicilioItem.Contacto><TipoCtt_Id>1</TipoCtt_Id><TipoCtt_Des>TELEFONO</TipoCtt_Des>"
    "<DomCtt_Val> 2900 0000 </DomCtt_Val></WS_Domicilio.WS_DomicilioItem.Contacto>"
    "<WS_Domicilio.WS_DomicilioItem.Contacto><TipoCtt_Id>5</TipoCtt_Id><TipoCtt_Des>CORREO</TipoCtt_Des>"
    "<DomCtt_Val>info@example.com.uy</DomCtt_Val></WS_Domicilio.WS_DomicilioItem.Contacto></Contactos>"
    "<Complementos><WS_Domicilio.WS_DomicilioItem.Complemento><Cmpl_Id>1</Cmpl_Id><Cmpl_Dsc>PISO</Cmpl_Dsc>"
    "<DomCmpl_Vlr>2</DomCmpl_Vlr></WS_Domicilio.WS_DomicilioItem.Complemento></Complementos>"
    "</WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem>"
    "<WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem><Local_Sec_Nro>1</Local_Sec_Nro>"
    "<Local_Fec_Canc>2010-10-10</Local_Fec_Canc><local_nom_fnt>ignored</local_nom_fnt>"
    "</WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem>"
    "</WS_DomFiscalLocPrincipal>"
    "<WS_PersonaActividades>"
    "<WS_PersonaActEmpresarial.WS_PersonaActividadesItem><GiroCod>62010</GiroCod>"
    "<GiroNom>Programación   informática</GiroNom><GiroFec_Ini>2001-02-03</GiroFec_Ini>"
    "</WS_PersonaActEmpresarial.WS_PersonaActividadesItem>"
    "<WS_PersonaActEmpresarial.WS_PersonaActividadesItem><GiroCod>47410</GiroCod><GiroNom>Venta</GiroNom>"
    "<GiroFec_Ini>00000000</GiroFec_Ini></WS_PersonaActEmpresarial.WS_PersonaActividadesItem>"
    "</WS_PersonaActividades></WS_PersonaActEmpresarial>";

TEST(LookupTaxpayer, ReadsTheRegistrysRecord) {
  // Blank lines around the data document are accepted.
  FakeServer fake([](const FakeRequest&) { return XMLAnswer(RegistryAnswer("\n " + kData + " \n")); });
  auto got = FakeClient(fake).LookupTaxpayer(bg, "219999830019");
  ASSERT_TRUE(got) << got.error().message();

  // The expected values show one-spacing and trimming, and that Local_Fec_Canc "0000-00-00" reads
  // as "".
  Premises main{.number = "0", .name = "Casa central", .type_id = "1", .type_name = "PRINCIPAL",
                .since = "2001-02-03", .until = "", .address_type_id = "2", .address_type_name = "FISCAL",
                .occupancy_id = "3", .occupancy_name = "PROPIETARIO", .territory_id = "4", .territory_name = "URBANO",
                .street_id = "5", .street = "AV. 18 DE JULIO", .door_number = "1234", .bis = "N", .apartment = "101",
                .city_id = "6", .city = "MONTEVIDEO", .department_id = "10", .department = "MONTEVIDEO",
                .postal_code = "11100", .comment = "esq. Río Negro", .error_code = "0",
                .contacts = {{"1", "TELEFONO", "2900 0000"}, {"5", "CORREO", "info@example.com.uy"}},
                .complements = {{"1", "PISO", "2"}}};
  // The second premises sets only its number and end date. Its lowercase local_nom_fnt does not
  // match Local_Nom_Fnt, so the name stays "".
  Premises closed{.number = "1", .until = "2010-10-10"};
  // GiroFec_Ini "00000000" begins with "0000", so it reads as "".
  const Taxpayer want{.ruc = "219999830019", .code = 0, .notice = "", .name = "EMPRESA DE PRUEBA S.A.",
                      .trade_name = "Compañía", .entity_type = "1", .entity_type_name = "SOCIEDAD ANONIMA",
                      .activity_state = "AA", .activity_since = "2001-02-03", .premises = {main, closed},
                      .activities = {{"62010", "Programación informática", "2001-02-03"}, {"47410", "Venta", ""}}};
  EXPECT_EQ(*got, want);

  const FakeRequest req = fake.requests().at(0);
  EXPECT_EQ(req.path, "/ePrueba/ws_personaGetActEmpresarialPrueba");
  EXPECT_EQ(req.Header("SOAPAction"), "\"DGI_Modernizacion_Consolidadoaction/AWS_PERSONAGETACTEMPRESARIAL.Execute\"");
  EXPECT_TRUE(req.body.starts_with("<soapenv:Envelope xmlns:dgi=\"DGI_Modernizacion_Consolidado\""));
  EXPECT_NE(req.body.find("<dgi:WS_PersonaGetActEmpresarial.Execute><dgi:Rut>219999830019</dgi:Rut>"
                          "</dgi:WS_PersonaGetActEmpresarial.Execute>"),
            std::string::npos);
  EXPECT_NE(req.body.find("<ds:SignatureValue>"), std::string::npos);
}

TEST(LookupTaxpayer, RegistryFaultsAndUnusableData) {
  FakeServer fake([](const FakeRequest&) { return FakeResponse{}; });
  auto ask = [&](FakeResponse answer) {
    fake.set_handler([answer](const FakeRequest&) { return answer; });
    return FakeClient(fake).LookupTaxpayer(bg, "219999830019");
  };

  // The first reply's code does not read; the second says "no data".
  auto got = ask(XMLAnswer(SOAPFault("", "Error", {{"ABC", "x", "y"}, {"7", "RUT  no\nexiste", ""}}), 500));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Taxpayer{.ruc = "219999830019", .code = 7, .notice = "RUT no existe"}));
  // With code 14 the notice comes from the third text, " Sin   datos ", rather than from
  // "descripción".
  got = ask(XMLAnswer(SOAPFault("", "Error", {{"14", "descripción", " Sin   datos "}}), 500));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->code, 14);
  EXPECT_EQ(got->notice, "Sin datos");

  // 13 is not among the "no data" codes.
  got = ask(XMLAnswer(SOAPFault("", "Error", {{"13", "otro", "falla"}}), 500));
  // The failure keeps the fault as a FaultError, and its message names code 13 and the third text.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "DGI answered HTTP 500: Error (code 13: falla)");
  ASSERT_NE(base::As<FaultError>(got.error()), nullptr);

  std::string other = kData;
  // Replaces the 14 characters " 219999830019 " in the data, so the record names another RUC and
  // the look-up refuses it.
  other.replace(other.find(" 219999830019 "), 14, "210000000011");
  got = ask(XMLAnswer(RegistryAnswer(other)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the RUT registry answered about RUC \"210000000011\", not 219999830019");

  // Unreadable data fails with the line number and ends with the trimmed document.
  got = ask(XMLAnswer(RegistryAnswer(" <Persona><RUT>2199 ")));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read the RUT registry's data: line 1: "));
  EXPECT_TRUE(got.error().message().ends_with(": <Persona><RUT>2199")) << got.error().message();

  // The excerpt keeps 300 characters, "<P>" plus 297 x's, then "...".
  got = ask(XMLAnswer(RegistryAnswer("<P>" + std::string(400, 'x') + "</P")));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().ends_with(": <P>" + std::string(297, 'x') + "...")) << got.error().message();
}

// Repeated for three rounds: one const Client serves an issuer look-up and a registry look-up on
// two threads at once.
TEST(Client, ServesBothLookUpsAtOnce) {
  const std::string listText = Base64Lines(Gzip(PadronList({{"219999830019", "Prueba", "2015-01-01", ""}})));
  FakeServer fake([&](const FakeRequest& req) {
    if (req.path == "/ePrueba/ws_consultasPrueba") return XMLAnswer(PadronAnswer(listText));
    return XMLAnswer(RegistryAnswer(kData));
  });
  const Client client = FakeClient(fake);
  for (int round = 0; round < 3; ++round) {
    // Both results start as values the threads must overwrite.
    base::Result<std::optional<Issuer>> issuer = std::nullopt;
    base::Result<Taxpayer> taxpayer = Taxpayer{};
    std::thread a([&] { issuer = client.LookupIssuer(bg, "219999830019"); });
    std::thread b([&] { taxpayer = client.LookupTaxpayer(bg, "219999830019"); });
    a.join();
    b.join();
    // On failure this prints "absent" when the look-up succeeded but found no entry.
    ASSERT_TRUE(issuer && *issuer) << (issuer ? "absent" : issuer.error().message());
    EXPECT_EQ((*issuer)->name, "Prueba");
    ASSERT_TRUE(taxpayer) << taxpayer.error().message();
    EXPECT_EQ(taxpayer->name, "EMPRESA DE PRUEBA S.A.");
  }
}

}  // namespace
}  // namespace tesk::dgi
