/*
 * Tests the rate client end to end against a fake HTTP server. answer builds a reply with the
 * bank's dotted element names, so undot and readAnswer run as they do for a real answer. xml wraps
 * that reply in a response, and client points a Client at the server's /cot path. Each test checks
 * both what Rates returns and, through server.requests(), what was sent, including that nothing
 * goes out when a currency is unknown or none is asked.
 */
#include "internal/bcu/bcu.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::bcu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of a fake answer; tcc goes in verbatim, so tests can send empty or non-numeric rates.
struct Dato {
  std::string fecha;
  int moneda;
  std::string tcc;
};

// Status 1 writes codigoerror 0 and any other status writes 33, so a failing answer reads "BCU
// error 33: <mensaje>". Fecha gets a space on each side, so every test also exercises the trimming
// of dates.
std::string answer(const std::vector<Dato>& datos, int status = 1, const std::string& mensaje = "") {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<wsbcucotizaciones.ExecuteResponse xmlns=\"Cotiza\"><Salida><respuestastatus><status>" +
      std::to_string(status) + "</status><codigoerror>" + (status == 1 ? "0" : "33") + "</codigoerror><mensaje>" +
      mensaje + "</mensaje></respuestastatus><datoscotizaciones>";
  for (const Dato& d : datos) {
    s += "<datoscotizaciones.dato><Fecha> " + d.fecha + " </Fecha><Moneda>" + std::to_string(d.moneda) +
         "</Moneda><TCC>" + d.tcc + "</TCC></datoscotizaciones.dato>";
  }
  return s + "</datoscotizaciones></Salida></wsbcucotizaciones.ExecuteResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

testing::FakeResponse xml(std::string body, int status = 200) {
  return {.status = status, .content_type = "text/xml", .body = std::move(body)};
}

// Passes empty HTTPOptions; call sets the body cap on its own copy.
Client client(const testing::FakeServer& server) { return NewClient(server.base_url() + "/cot", {}); }

// The handler tells the two requests apart by the Grupo element in the body. The group-2 answer
// carries an ARS row that must be dropped, because only USD was asked for in that group.
TEST(Rates, OneRequestPerGroupWithTheNumbersInOrder) {
  testing::FakeServer server([](const testing::FakeRequest& r) {
    if (r.body.find("<cot:Grupo>1</cot:Grupo>") != std::string::npos) {
      return xml(answer({{"2026-03-03", 1111, "44.1"}, {"2026-03-02", 1111, "44.0"}}));
    }
    return xml(answer({{"2026-03-03", 2225, "39.6"}, {"2026-03-02", 2225, "39.5"}, {"2026-03-02", 501, "0.04"}}));
  });
  auto rates = client(server).Rates(base::Context::Background(), {"USD", "EUR"}, "2026-03-02", "2026-03-03");
  ASSERT_TRUE(rates) << rates.error().message();
  // Ordered by currency, then day, whatever the answers' order; the ARS
  // quote was not asked for.
  EXPECT_THAT(*rates, ElementsAre(Rate{"EUR", "2026-03-02", base::Decimal::MustParse("44.0")},
                                  Rate{"EUR", "2026-03-03", base::Decimal::MustParse("44.1")},
                                  Rate{"USD", "2026-03-02", base::Decimal::MustParse("39.5")},
                                  Rate{"USD", "2026-03-03", base::Decimal::MustParse("39.6")}));

  // The check does not depend on the order of the two requests, only that each group was sent once
  // with its own currency number.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  bool group1 = false, group2 = false;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/cot");
    EXPECT_EQ(r.Header("SOAPAction"), "\"Cotizaaction/AWSBCUCOTIZACIONES.Execute\"");
    EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=utf-8");
    if (r.body.find("<cot:Grupo>1</cot:Grupo>") != std::string::npos) {
      group1 = true;
      EXPECT_THAT(r.body, HasSubstr("<cot:Moneda><cot:item>1111</cot:item></cot:Moneda>"));
    } else {
      group2 = true;
      EXPECT_THAT(r.body, HasSubstr("<cot:Moneda><cot:item>2225</cot:item></cot:Moneda>"));
    }
  }
  EXPECT_TRUE(group1 && group2);
}

// USD, ARS and BRL share group 2, so one request carries all three numbers in the order asked.
// Comparing the whole body also pins the one-line layout and the element order.
TEST(Rates, OneGroupIsOneRequestOnOneLine) {
  testing::FakeServer server([](const testing::FakeRequest&) { return xml(answer({})); });
  auto rates = client(server).Rates(base::Context::Background(), {"USD", "ARS", "BRL"}, "2026-03-02", "2026-03-04");
  ASSERT_TRUE(rates) << rates.error().message();
  EXPECT_TRUE(rates->empty());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:cot=\"Cotiza\">"
            "<soapenv:Body><cot:wsbcucotizaciones.Execute><cot:Entrada>"
            "<cot:Moneda><cot:item>2225</cot:item><cot:item>501</cot:item><cot:item>1001</cot:item></cot:Moneda>"
            "<cot:FechaDesde>2026-03-02</cot:FechaDesde><cot:FechaHasta>2026-03-04</cot:FechaHasta>"
            "<cot:Grupo>2</cot:Grupo></cot:Entrada></cot:wsbcucotizaciones.Execute></soapenv:Body>"
            "</soapenv:Envelope>");
}

// CHF fails in the grouping loop before any request, and an empty currency list forms no groups,
// so the server must see zero requests over both calls.
TEST(Rates, UnknownCurrencyOrNoneSendsNothing) {
  testing::FakeServer server([](const testing::FakeRequest&) { return xml(answer({})); });
  auto rates = client(server).Rates(base::Context::Background(), {"USD", "CHF"}, "2026-03-02", "2026-03-02");
  ASSERT_FALSE(rates);
  EXPECT_EQ(rates.error().message(), "the BCU's number for CHF is not known");
  auto none = client(server).Rates(base::Context::Background(), {}, "2026-03-02", "2026-03-02");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(Rates, Failures) {
  // 150 'a', a two-byte ñ and 300 'b'. Two hundred characters end after 49 'b', while a cut at 200
  // bytes would keep only 48, so the expected text tells the two apart.
  const std::string long_body = std::string(150, 'a') + "ñ" + std::string(300, 'b');
  struct Case {
    std::string name;
    testing::FakeResponse response;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  // The last case appends a 2 MiB comment to a valid answer, so the 1 MiB cut falls inside the
  // comment and leaves XML that does not parse.
  const std::vector<Case> cases = {
      {"status 500: the first 200 characters",
       xml(long_body, 500),
       "BCU answered 500: " + std::string(150, 'a') + "ñ" + std::string(49, 'b')},
      {"service error without rates", xml(answer({}, 0, "Fecha invalida")), "BCU error 33: Fecha invalida"},
      {"not the expected XML", xml("<html>busy</html>"), "BCU answer: ", true},
      {"over 1 MiB is cut and does not read",
       xml(answer({{"2026-03-02", 2225, "39.5"}}) + "<!--" + std::string(2 << 20, 'x') + "-->"),
       "BCU answer: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures c by reference, and c lives in cases, which outlives each server.
    testing::FakeServer server([&](const testing::FakeRequest&) { return c.response; });
    auto rates = client(server).Rates(base::Context::Background(), {"USD"}, "2026-03-02", "2026-03-02");
    ASSERT_FALSE(rates);
    if (c.prefix) {
      EXPECT_THAT(rates.error().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(rates.error().message(), c.want);
    }
  }
}

// The server is destroyed at the end of the inner block, so nothing answers at its URL and the
// request itself fails, giving the "BCU: " prefix.
TEST(Rates, NoAnswer) {
  std::string url;
  {
    testing::FakeServer gone([](const testing::FakeRequest&) { return xml(""); });
    url = gone.base_url();
  }
  auto rates = NewClient(url, {}).Rates(base::Context::Background(), {"EUR"}, "2026-03-02", "2026-03-02");
  ASSERT_FALSE(rates);
  EXPECT_THAT(rates.error().message(), StartsWith("BCU: "));
}

// The capital E in "Existe" checks that the message is lower-cased before the "no existe" search.
TEST(Rates, NoRatesForTheDaysIsAnEmptyList) {
  testing::FakeServer server(
      [](const testing::FakeRequest&) { return xml(answer({}, 0, "No Existe cotización para esa fecha")); });
  auto rates = client(server).Rates(base::Context::Background(), {"USD"}, "2026-03-01", "2026-03-01");
  ASSERT_TRUE(rates) << rates.error().message();
  EXPECT_TRUE(rates->empty());
}

// 0, empty, -1 and x are each dropped without an error; " 39.7 " is trimmed before parsing and is
// the only rate kept.
TEST(Rates, DropsRatesThatAreNotPositive) {
  testing::FakeServer server([](const testing::FakeRequest&) {
    return xml(answer({{"2026-03-02", 2225, "0"},
                       {"2026-03-03", 2225, ""},
                       {"2026-03-04", 2225, "-1"},
                       {"2026-03-05", 2225, "x"},
                       {"2026-03-06", 2225, " 39.7 "}}));
  });
  auto rates = client(server).Rates(base::Context::Background(), {"USD"}, "2026-03-02", "2026-03-06");
  ASSERT_TRUE(rates) << rates.error().message();
  EXPECT_THAT(*rates, ElementsAre(Rate{"USD", "2026-03-06", base::Decimal::MustParse("39.7")}));
}

// The input holds each form that must stay: a prefixed name (a:), the undotted datoscotizaciones,
// and the dotted name as bare text. Only the tags that start with < or </ and the exact dotted
// name change, and an attribute after the name survives.
TEST(Undot, ShortensOnlyTheTwoDottedNames) {
  EXPECT_EQ(undot("<a:wsbcucotizaciones.ExecuteResponse><wsbcucotizaciones.ExecuteResponse x=\"1\">"
                  "<datoscotizaciones.dato>t</datoscotizaciones.dato><datoscotizaciones>"
                  "</wsbcucotizaciones.ExecuteResponse>wsbcucotizaciones.ExecuteResponse"),
            "<a:wsbcucotizaciones.ExecuteResponse><ExecuteResponse x=\"1\">"
            "<dato>t</dato><datoscotizaciones>"
            "</ExecuteResponse>wsbcucotizaciones.ExecuteResponse");
}

}  // namespace
}  // namespace tesk::bcu
