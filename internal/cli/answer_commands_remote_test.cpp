// The client tool's roads of rut, received list and received answer,
// in-process against a fake tesk API on 127.0.0.1 with an agent token.
#include <gtest/gtest.h>

#include "internal/cli/answer_commands.hpp"
#include "internal/cli/testing.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::cli {
namespace {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

class RemoteAnswerCommandsTest : public ::testing::Test {
 protected:
  testing::Ran Run(std::vector<std::string> args) {
    return testing::RunTool(Client(), testing::AgentDependencies(fake_.base_url()), args);
  }
  void Answer(std::string body) {
    fake_.set_handler([body](const FakeRequest&) { return FakeResponse{200, "application/json", body}; });
  }

  FakeServer fake_{[](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; }};
};

constexpr char kRUT[] =
    R"({"ruc":"219999830019","environment":"testing","registry":{"found":false,"code":14,"notice":"Sin datos"},)"
    R"("padron":{"listed":false,"electronic":false}})";

constexpr char kReceived[] =
    R"({"id":3,"issuer_ruc":"219999830019","issuer_name":"Proveedor S.A.","type":111,"type_name":"e-Factura",)"
    R"("series":"A","number":9,"issue_date":"2026-03-01","currency":"UYU","total":"122.00",)"
    R"("received_at":"2026-03-02T09:00:00-03:00","answer_by":"2026-03-22T09:00:00-03:00",)"
    R"("accepts_at":"2026-03-20T09:00:00-03:00","answer":"rejected","reasons":[{"code":"E24",)"
    R"("description":"Diferencia precios y/o descuentos","detail":"precio"}],"answered_by":"ana@example.com",)"
    R"("answered_at":"2026-03-02T10:00:00-03:00","answer_delivery":"pending"})";

TEST_F(RemoteAnswerCommandsTest, RUTThroughTheAPI) {
  Answer(std::string(R"({"ok":true,"data":)") + kRUT + "}");
  auto r = Run({"rut", "219999830019", "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "RUC 219999830019 (testing)\nRUT registry: no data, code 14: Sin datos\npadrón: not an emisor "
            "electrónico\n");
  const FakeRequest req = fake_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/emisores/210000000019/rut/219999830019");
  EXPECT_EQ(req.Header("Authorization"), "Bearer agent-token");

  Answer(R"({"ok":false,"error":{"code":"dgi_unavailable","message":"DGI did not answer","hint":"later"}})");
  auto down = Run({"rut", "219999830019", "--ruc", "210000000019"});
  EXPECT_EQ(down.status, 6) << down.out;
  EXPECT_NE(down.out.find(R"("code":"dgi_unavailable","message":"DGI did not answer")"), std::string::npos)
      << down.out;

  auto bad = Run({"rut", "219999830018", "--ruc", "210000000019"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(RemoteAnswerCommandsTest, ReceivedThroughTheAPI) {
  Answer(std::string(R"({"ok":true,"data":{"received":[)") + kReceived + "]}}");
  auto listed = Run({"received", "list", "--unanswered", "--ruc", "210000000019"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, std::string(R"({"ok":true,"command":"received list","data":{"received":[)") + kReceived +
                            "]}}\n");
  EXPECT_EQ(fake_.requests().at(0).path, "/v1/emisores/210000000019/received");
  EXPECT_EQ(fake_.requests().at(0).query, "unanswered=true");

  Answer(R"({"ok":true,"data":{"received":[]}})");
  auto empty = Run({"received", "list", "--date", "2026-03-01", "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(empty.out, "none\n");
  EXPECT_EQ(fake_.requests().at(1).query, "date=2026-03-01");

  Answer(std::string(R"({"ok":true,"data":)") + kReceived + "}");
  auto answered = Run({"received", "answer", "--id", "3", "--reject", " e24 ", "--detail", "precio", "--dry-run",
                       "--ruc", "210000000019", "-o", "text"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out,
            "e-Factura A-9 of Proveedor S.A. (219999830019): rejected by ana@example.com (E24), waiting to be sent "
            "to its emisor\n");
  const FakeRequest req = fake_.requests().at(2);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/emisores/210000000019/received/3/answer");
  EXPECT_EQ(req.query, "dry_run=true");
  EXPECT_EQ(req.body, R"({"answer":"reject","reasons":[{"code":"E24","description":"","detail":"precio"}]})");

  // The client tool has no --cert: the API signs.
  auto withCert = Run({"received", "answer", "--id", "3", "--accept", "--cert", "x.p12", "--ruc", "210000000019"});
  EXPECT_EQ(withCert.status, 2);
  EXPECT_EQ(fake_.requests().size(), 3u);
}

}  // namespace
}  // namespace tesk::cli
