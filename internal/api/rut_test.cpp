/*
 * Runs LookUpRUT against a fake DGI whose handler picks the registry's or the padrón's answer by
 * request path, and checks the record each mix of answers gives. It covers the registry's
 * description and the receiver built from it, the padrón's verdict against kToday, one part or
 * both failing, a refused certificate, and the two requests running together and being cut short
 * by cancellation. Each test builds a FakeServer, calls LookUpRUT through a FakeClient, then
 * compares the record's JSON or the error's message.
 */
#include "internal/api/rut.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/dgi/testing.hpp"
#include "internal/sys/http.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::api {
namespace {

using dgi::testing::FakeRequest;
using dgi::testing::FakeResponse;
using dgi::testing::FakeServer;
using dgi::testing::PadronEntry;
using dgi::testing::XMLAnswer;

// Shared by every test that does not cancel; CancellationEndsBothRequests derives its own
// cancellable context from it.
const base::Context bg = base::Context::Background();
constexpr std::string_view kRUC = "219999830019";
constexpr std::string_view kToday = "2026-01-15";
// dgiAnswering tells the two parts apart only by this path: a request here gets the padrón's
// answer, and a request to any other path gets the registry's.
const std::string kPadronPath = "/ePrueba/ws_consultasPrueba";

// The defaults give the full address "AV ITALIA 2750 BIS APTO 101" with postal code 11300; the
// "zeros left out" case sets door "0", bis "N", apartment "000" and postal "00000" and expects
// only "AV ITALIA" and no postal_code.
struct Premises {
  std::string street = "AV ITALIA", door = "2750", bis = "S", apartment = "101", postal = "11300";
};

// The registry's data document of a taxpayer with one premises.
std::string taxpayer(std::string_view name, std::string_view state, const Premises& p = {}) {
  // Only the text is escaped, so a name holding XML special characters still yields a well-formed
  // document.
  auto el = [](std::string_view tag, std::string_view text) {
    return "<" + std::string(tag) + ">" + sys::Escape(text) + "</" + std::string(tag) + ">";
  };
  // The address sits in a single premises item, and describeRegistry takes the first premises, so
  // the expected address comes from this item.
  return "<WS_PersonaActEmpresarial xmlns=\"DGI_Modernizacion_Consolidado\">" + el("RUT", kRUC) +
         el("Denominacion", name) + el("NombreFantasia", "Uno") + el("DescripcionTipoEntidad", "SOCIEDAD ANONIMA") +
         el("EstadoActividad", state) + el("FechaInicioActivdad", "2001-02-03") +
         "<WS_DomFiscalLocPrincipal><WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem>" + el("Calle_Nom", p.street) +
         el("Dom_Pta_Nro", p.door) + el("Dom_Bis_Flg", p.bis) + el("Dom_Ap_Nro", p.apartment) +
         el("Loc_Nom", "MONTEVIDEO") + el("Dpto_Nom", "MONTEVIDEO") + el("Dom_Pst_Cod", p.postal) +
         "</WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem></WS_DomFiscalLocPrincipal></WS_PersonaActEmpresarial>";
}

// A fault with an empty fault code, carrying a DGI code and notice, at HTTP 500. The first two
// cases expect LookUpRUT to read it as an answer without data (found false, with the code and
// notice), not as silence.
FakeResponse registryFault(std::string_view code, std::string_view notice) {
  return XMLAnswer(dgi::testing::SOAPFault("", "Error", {{code, "descripción", notice}}), 500);
}

// A soap:Server fault, which LookUpRUT treats as the part not answering; its text is the `silence`
// message in OnePartSilentOrBoth.
FakeResponse silent() { return XMLAnswer(dgi::testing::SOAPFault("soap:Server", "caído"), 500); }

// A fake DGI answering the padrón with `padron` and the registry with `registry`.
FakeServer::Handler dgiAnswering(FakeResponse registry, FakeResponse padron) {
  // Both responses are captured by value, so the handler stays valid after this function's
  // arguments are gone.
  return [registry, padron](const FakeRequest& req) { return req.path == kPadronPath ? padron : registry; };
}

// An empty list, or one without kRUC, is expected to read as listed false, electronic false.
FakeResponse listing(std::vector<PadronEntry> entries) {
  return XMLAnswer(dgi::testing::PadronAnswerOf(entries));
}

template <class R>
std::string json(const std::optional<R>& r) {
  // "absent" stands for an empty optional, so a part missing from the record can be compared as a
  // string like a present one.
  return r ? base::json::Dump(base::record::Encode(*r)) : "absent";
}

TEST(LookUpRUT, DescribesTheRegistry) {
  // The padrón always answers here, so Unanswered must stay empty and only the registry varies.
  const FakeResponse notListed = listing({});
  struct Case {
    std::string name;
    FakeResponse registry;
    std::string want;  // the registry's JSON
    std::string receiver = "absent";
  };
  // Longer than the receiver's name field: the receiver is expected to carry the first 150
  // characters and name "name" in Shortened, while Registry keeps all 160.
  const std::string name160(160, 'N');
  // Code 14 gives no "active" member and code 11 gives active false; state "AA" gives active true
  // and "BA" false. A registry answer without data leaves the receiver absent.
  const Case cases[] = {
      {"no data, code 14", registryFault("14", "Sin datos"), R"({"found":false,"code":14,"notice":"Sin datos"})"},
      {"no data, code 11", registryFault("11", "Baja"), R"({"found":false,"code":11,"notice":"Baja","active":false})"},
      {"in force, full address", XMLAnswer(dgi::testing::RegistryAnswer(taxpayer("UNO S.A.", "AA"))),
       R"({"found":true,"name":"UNO S.A.","trade_name":"Uno","entity_type":"SOCIEDAD ANONIMA","activity_state":"AA",)"
       R"("active":true,"activity_since":"2001-02-03","address":"AV ITALIA 2750 BIS APTO 101","city":"MONTEVIDEO",)"
       R"("department":"MONTEVIDEO","postal_code":"11300"})",
       R"({"doc_type":"rut","document":"219999830019","name":"UNO S.A.","address":"AV ITALIA 2750 BIS APTO 101",)"
       R"("city":"MONTEVIDEO","department":"MONTEVIDEO"})"},
      {"not in force, zeros left out",
       XMLAnswer(dgi::testing::RegistryAnswer(
           taxpayer("UNO S.A.", "BA", {.door = "0", .bis = "N", .apartment = "000", .postal = "00000"}))),
       R"({"found":true,"name":"UNO S.A.","trade_name":"Uno","entity_type":"SOCIEDAD ANONIMA","activity_state":"BA",)"
       R"("active":false,"activity_since":"2001-02-03","address":"AV ITALIA","city":"MONTEVIDEO",)"
       R"("department":"MONTEVIDEO"})",
       R"({"doc_type":"rut","document":"219999830019","name":"UNO S.A.","address":"AV ITALIA","city":"MONTEVIDEO",)"
       R"("department":"MONTEVIDEO"})"},
  };
  for (const Case& c : cases) {
    // A new fake per case, so no case sees another case's handler.
    FakeServer fake(dgiAnswering(c.registry, notListed));
    auto got = LookUpRUT(bg, dgi::testing::FakeClient(fake), kRUC, kToday);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(json(got->Registry), c.want) << c.name;
    EXPECT_EQ(json(got->Receiver), c.receiver) << c.name;
    EXPECT_TRUE(got->Shortened.empty()) << c.name;
    EXPECT_TRUE(got->Unanswered.empty()) << c.name;
  }

  FakeServer fake(dgiAnswering(XMLAnswer(dgi::testing::RegistryAnswer(taxpayer(name160, "AA"))), notListed));
  auto got = LookUpRUT(bg, dgi::testing::FakeClient(fake), kRUC, kToday);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->Receiver);
  EXPECT_EQ(got->Receiver->Value.name, std::string(150, 'N'));
  EXPECT_EQ(got->Registry->Name, name160);
  EXPECT_EQ(got->Shortened, std::vector<std::string>{"name"});
  // Shortened is written last here, because the empty Unanswered list is omitted.
  EXPECT_NE(Marshal(*got).find(R"(,"shortened":["name"]})"), std::string::npos);
}

TEST(LookUpRUT, TellsWhetherThePadronEntryIsInForce) {
  // A registry answer without data keeps the registry constant, so each case varies only the
  // padrón.
  const FakeResponse registry = registryFault("14", "Sin datos");
  struct Case {
    std::string name;
    std::vector<PadronEntry> entries;
    std::string want;
  };
  // An entry starting on kToday counts as electronic, and one starting the next day does not; an
  // entry with a past `until` is listed but not electronic; an entry under another RUC is not
  // listed. Empty mail and URL leave exchange_mail and exchange_url out of the JSON.
  const Case cases[] = {
      {"since before today", {{.ruc = std::string(kRUC), .name = "Uno", .since = "2015-01-01"}},
       R"({"listed":true,"electronic":true,"name":"Uno","since":"2015-01-01","exchange_mail":"cfe@example.com.uy",)"
       R"("exchange_url":"https://example.com.uy/ws","technical_mail":"tec@example.com.uy"})"},
      {"since today", {{.ruc = std::string(kRUC), .name = "Uno", .since = std::string(kToday), .mail = "", .url = ""}},
       R"({"listed":true,"electronic":true,"name":"Uno","since":"2026-01-15","technical_mail":"tec@example.com.uy"})"},
      {"since after today", {{.ruc = std::string(kRUC), .name = "Uno", .since = "2026-01-16", .mail = "", .url = ""}},
       R"({"listed":true,"electronic":false,"name":"Uno","since":"2026-01-16","technical_mail":"tec@example.com.uy"})"},
      {"ended", {{.ruc = std::string(kRUC), .since = "2015-01-01", .until = "2020-01-01", .mail = "", .url = ""}},
       R"({"listed":true,"electronic":false,"since":"2015-01-01","until":"2020-01-01",)"
       R"("technical_mail":"tec@example.com.uy"})"},
      {"not listed", {{.ruc = "210000000011", .name = "Otro", .since = "2015-01-01"}},
       R"({"listed":false,"electronic":false})"},
  };
  for (const Case& c : cases) {
    FakeServer fake(dgiAnswering(registry, listing(c.entries)));
    auto got = LookUpRUT(bg, dgi::testing::FakeClient(fake), kRUC, kToday);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(json(got->Padron), c.want) << c.name;
  }
}

TEST(LookUpRUT, OnePartSilentOrBoth) {
  const FakeResponse found = XMLAnswer(dgi::testing::RegistryAnswer(taxpayer("UNO S.A.", "AA")));
  const std::string silence = "DGI answered HTTP 500 with SOAP fault soap:Server: caído";

  // Only the padrón is silent: the record keeps the registry and the receiver, and names the
  // padrón in Unanswered.
  FakeServer fake(dgiAnswering(found, silent()));
  auto got = LookUpRUT(bg, dgi::testing::FakeClient(fake), kRUC, kToday);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Registry && got->Receiver);
  EXPECT_FALSE(got->Padron);
  const std::string text = Marshal(*got);
  EXPECT_TRUE(text.starts_with(R"({"ruc":"219999830019","environment":"testing","registry":{"found":true,)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"unanswered":[{"part":"padron","message":"DGI's padrón did not answer: )" + silence +
                             R"("}]})"))
      << text;

  // The same fake is reused with a new handler; now only the registry is silent, so the expected
  // JSON has no "registry" member at all.
  fake.set_handler(dgiAnswering(silent(), listing({})));
  got = LookUpRUT(bg, dgi::testing::FakeClient(fake), kRUC, kToday);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Marshal(*got), R"({"ruc":"219999830019","environment":"testing","padron":{"listed":false,"electronic":false},)"
                           R"("unanswered":[{"part":"registry","message":"DGI's RUT registry did not answer: )" +
                               silence + R"("}]})");

  // With both parts silent, no record comes back; the error joins both messages, the registry's
  // first.
  fake.set_handler(dgiAnswering(silent(), silent()));
  got = LookUpRUT(bg, dgi::testing::FakeClient(fake), kRUC, kToday);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "DGI did not answer: its RUT registry: " + silence + "; its padrón: " + silence);
}

// DGI's certificate refused (here: of an authority the machine does not
// trust) is no silence: the look-up says it did not reach DGI, and the
// refusal stays recognisable.
TEST(LookUpRUT, ARefusedCertificateIsNoSilence) {
  // The fake serves TLS with a certificate the client does not trust; an empty requests() shows
  // that the handler never received a request.
  FakeServer tls([](const FakeRequest&) { return FakeResponse{.body = "<x/>"}; }, {.tls = true});
  auto got = LookUpRUT(bg, dgi::testing::FakeClient(tls), kRUC, kToday);
  ASSERT_FALSE(got);
  // The certificate error must stay in the error chain through the wrapping, so callers can still
  // recognise it with base::Is.
  EXPECT_TRUE(base::Is(got.error(), sys::ErrCertificateRefused)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("the look-up did not reach DGI: call DGI testing: Post \""))
      << got.error().message();
  EXPECT_TRUE(tls.requests().empty());
}

// Holds every request until `want` requests are in flight at once, or until
// released.
struct Gate {
  // `arrived` counts the handler calls so far; `released` ends every wait at once.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;

  // Whether all `want` arrived before the release.
  bool Wait(int want) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // A timed-out wait_for returns its predicate, false, so Wait is false on a timeout as well as
    // on a release. The 30-second limit makes a look-up that sends one request at a time fail the
    // test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= want || released; }) && !released;
  }
  // Lets a separate thread block until `want` requests are inside the handler, without counting
  // itself as one.
  void WaitArrived(int want) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= want; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(LookUpRUT, AsksBothPartsAtOnce) {
  Gate gate;
  const FakeResponse found = XMLAnswer(dgi::testing::RegistryAnswer(taxpayer("UNO S.A.", "AA")));
  const FakeResponse listed = listing({{.ruc = std::string(kRUC), .name = "Uno", .since = "2015-01-01"}});
  FakeServer fake([&](const FakeRequest& req) {
    // Each request is held until both are in flight. If the look-up sent them one after another,
    // the first would time out, answer silent() and land in Unanswered.
    if (!gate.Wait(2)) return silent();
    return req.path == kPadronPath ? listed : found;
  });
  auto got = LookUpRUT(bg, dgi::testing::FakeClient(fake), kRUC, kToday);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Unanswered.empty()) << Marshal(*got);
  EXPECT_TRUE(got->Padron && got->Padron->Electronic);
  EXPECT_TRUE(got->Registry && got->Registry->Found);
}

TEST(LookUpRUT, CancellationEndsBothRequests) {
  Gate gate;
  FakeServer fake([&](const FakeRequest&) {
    // Three requests never arrive, so each handler stays held until Release.
    gate.Wait(3);  // never three: held until released
    return silent();
  });
  const base::Context ctx = bg.WithCancel();
  std::thread cancel([&] {
    // Cancels only once both requests are inside the handler, so the cancellation reaches requests
    // in flight rather than ones not yet sent.
    gate.WaitArrived(2);
    ctx.Cancel();
  });
  auto got = LookUpRUT(ctx, dgi::testing::FakeClient(fake), kRUC, kToday);
  // The handlers are still held after LookUpRUT returns; releasing them lets the fake's threads
  // finish now instead of after the 30-second limit.
  gate.Release();
  cancel.join();
  ASSERT_FALSE(got);
  // The interrupt itself, not DGI's silence: the caller ends the run as interrupted.
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  // The message equals the bare canceled error's, so no look-up wording has been added around it.
  EXPECT_EQ(got.error().message(), base::Error(base::ErrCanceled).message());
}

}  // namespace
}  // namespace tesk::api
